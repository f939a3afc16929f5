#pragma once
// The third-party notices document (Markdown), generated at build time from what
// the desktop contains and compiled in compressed (tools/third_party_notices.mjs).

#include <cstddef>
#include <string>

namespace vm {

struct CompressedText {
  const unsigned char* data = nullptr;
  size_t size = 0;
  size_t raw_size = 0;
};

// Defined by the generated source that only the desktop program links.
CompressedText embedded_third_party_notices();

// The text, or an empty one when it cannot be unpacked.
std::string unpack_text(const CompressedText& packed);

}  // namespace vm
