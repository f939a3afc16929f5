/*
 * Inflates zlib-compressed embedded text, returning an empty string on null data, a zero size, an
 * inflate error or a result whose size differs from raw_size.
 */
#include "third_party_notices.h"

#include <zlib.h>

namespace vm {

std::string unpack_text(const CompressedText& packed) {
  if (!packed.data || packed.raw_size == 0) return {};
  std::string text(packed.raw_size, '\0');
  uLongf size = static_cast<uLongf>(text.size());
  if (uncompress(reinterpret_cast<Bytef*>(text.data()), &size, packed.data,
                 static_cast<uLong>(packed.size)) != Z_OK ||
      size != text.size())
    return {};
  return text;
}

}  // namespace vm
