#pragma once
// The host's JSON value: records cross the command boundary, and are written to
// disk, with their keys in the order they were built.

#include <nlohmann/json.hpp>

namespace vm {

using Json = nlohmann::ordered_json;
using OrderedJson = nlohmann::ordered_json;

}  // namespace vm
