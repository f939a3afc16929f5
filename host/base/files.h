#pragma once
// Writing files so that a crash never leaves half of one.

#include <filesystem>
#include <string_view>

#include "base/support.h"

namespace vm {

// Writes a file so that readers see either the old content or the new, never a part:
// the bytes go to a file beside it and are renamed over it. With `flush`, the bytes
// reach the disk before the rename, so a power cut cannot leave an empty file either.
// Failure: "Could not write {path}: {error}".
Status write_file_atomically(const std::filesystem::path& path, std::string_view content, bool flush = true);

}  // namespace vm
