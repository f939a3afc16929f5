#pragma once
// Trimming text.

#include <string_view>

namespace vm {

// Without leading and trailing ASCII white space (space, tab, line feed, carriage
// return, form feed, vertical tab): for tool output, URLs, key files and device names.
std::string_view trim_ascii_space(std::string_view text);

// Without leading and trailing Unicode white space: for names a person typed.
std::string_view trim_whitespace(std::string_view text);

// Unicode's White_Space property.
bool is_unicode_whitespace(char32_t code_point);

}  // namespace vm
