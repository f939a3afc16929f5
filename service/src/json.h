#pragma once
// The JSON type of the service (key order kept as written, so answers read in
// a stable order) and the readers handlers use on request bodies. A reader
// that meets a wrong type throws ApiError 400 naming the field.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/utf8.h"

namespace vms {

using Json = nlohmann::ordered_json;

// Body fields: absent or null gives the fallback; any other wrong type is a 400.
std::string json_string(const Json& body, const char* field, const std::string& fallback = "");
std::optional<std::string> json_optional_string(const Json& body, const char* field);
bool json_bool(const Json& body, const char* field, bool fallback);
std::optional<int64_t> json_optional_int(const Json& body, const char* field);
// A list of texts; absent or null gives an empty list.
std::vector<std::string> json_string_list(const Json& body, const char* field);

// Stored JSON text back to a value; a damaged value reads as `fallback`.
Json json_from_text(const std::string& text, Json fallback = nullptr);
std::string json_text(const Json& value);

// Trimmed of ASCII white space.
std::string trim(std::string_view s);
// Trimmed, inner white space runs collapsed to one space.
std::string collapse_spaces(std::string_view s);
// Lower-case of ASCII letters only.
std::string ascii_lower(std::string_view s);
// Unicode code points of UTF-8 text (invalid bytes count one each).
inline size_t utf8_length(std::string_view s) { return vm::utf8::length(s); }

// A time on the wire ("2025-03-04T19:05:00.123Z"), or null when there is none.
Json iso_or_null(const std::optional<int64_t>& ms);

}  // namespace vms
