#pragma once
// Unpacks a downloaded update archive (tar, optionally xz, zstd or gzip compressed) into
// an empty folder, refusing anything that could write outside it or smuggle in
// something other than plain files, folders and links that stay inside.

#include <cstdint>
#include <filesystem>

#include "base/support.h"

namespace vm::update {

struct ExtractLimits {
  uint64_t max_total_bytes = 2ull << 30;  // uncompressed file content
  uint64_t max_entries = 200000;
};

// Every entry must sit under one top-level folder, which is dropped: its content lands
// directly in `destination` (which must exist and be empty). On failure the caller
// removes the destination; nothing outside it has been touched.
Status extract_update_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                              const ExtractLimits& limits = {});

inline constexpr const char* kArchiveUnsafe = "The update archive contains an unsafe entry";
inline constexpr const char* kArchiveTooLarge = "The update archive unpacks to more than this app allows.";
inline constexpr const char* kArchiveDamaged = "The update archive is damaged or incomplete.";
inline constexpr const char* kArchiveLayout = "The update archive is not laid out as a Vellumark release.";

}  // namespace vm::update
