/*
 * Keeps named command handlers in a sorted map and runs one by name, checking the arguments and
 * capturing exceptions. Its argument readers turn a missing or mistyped value into a sentence
 * naming the argument and the command. Handlers registered with add are later found by run, which
 * passes them either the given object or a shared empty one.
 */
#include "bridge/command_table.h"

#include <exception>

namespace vm {

namespace {

std::string missing(std::string_view name, std::string_view command) {
  return "Command " + std::string(command) + " is missing its argument " + std::string(name) + ".";
}

std::string wrong_type(std::string_view name, std::string_view command, std::string_view type) {
  return "Command " + std::string(command) + " needs its argument " + std::string(name) + " as " +
         std::string(type) + ".";
}

// Yields null both for an absent key and for args that are not an object, so every reader reports
// such a case as a missing argument.
const Json* lookup(const Json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(name));
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

void CommandTable::add(std::string name, CommandThread thread, CommandHandler handler) {
  CommandSpec entry{name, thread, std::move(handler)};
  // A second add under the same name replaces the first entry.
  commands_.insert_or_assign(std::move(name), std::move(entry));
}

const CommandSpec* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

// Names come out in the map's sorted order, not in order of registration.
std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  for (const auto& [name, entry] : commands_) out.push_back(name);
  return out;
}

std::string unknown_command_error(std::string_view name) {
  return "Unknown command " + std::string(name) + ".";
}

CommandResult CommandTable::run(std::string_view name, const Json& args, CommandContext& ctx) const {
  const CommandSpec* entry = find(name);
  if (!entry) return fail(unknown_command_error(name));
  // Null args count as no arguments; an array, string or number is refused before the handler
  // runs.
  if (!args.is_null() && !args.is_object())
    return fail("Command " + std::string(name) + " needs its arguments as a JSON object.");
  // One static empty object is passed for null args, so handlers can always index an object.
  static const Json kEmpty = Json::object();
  try {
    // Any exception becomes the failure result: a handler throwing std::runtime_error("disk full")
    // for command save yields "Command save failed: disk full.".
    return entry->handler(args.is_null() ? kEmpty : args, ctx);
  } catch (const std::exception& e) {
    return fail("Command " + std::string(name) + " failed: " + e.what());
  } catch (...) {
    return fail("Command " + std::string(name) + " failed.");
  }
}

Result<std::string> arg_string(const Json& args, std::string_view name, std::string_view command) {
  const Json* v = lookup(args, name);
  if (!v || v->is_null()) return fail(missing(name, command));
  if (!v->is_string()) return fail(wrong_type(name, command, "a string"));
  return v->get<std::string>();
}

Result<std::optional<std::string>> arg_optional_string(const Json& args, std::string_view name,
                                                       std::string_view command) {
  const Json* v = lookup(args, name);
  // Absent and null both give an empty optional; only a present non-string value fails.
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return fail(wrong_type(name, command, "a string or null"));
  return std::optional<std::string>(v->get<std::string>());
}

Result<Json> arg_object(const Json& args, std::string_view name, std::string_view command) {
  const Json* v = lookup(args, name);
  if (!v || v->is_null()) return fail(missing(name, command));
  if (!v->is_object()) return fail(wrong_type(name, command, "an object"));
  return *v;
}

Result<int64_t> arg_integer(const Json& args, std::string_view name, std::string_view command) {
  const Json* v = lookup(args, name);
  if (!v || v->is_null()) return fail(missing(name, command));
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(v->get<uint64_t>());
  return fail(wrong_type(name, command, "an integer"));
}

Result<std::optional<int64_t>> arg_optional_integer(const Json& args, std::string_view name,
                                                    std::string_view command) {
  const Json* v = lookup(args, name);
  if (!v || v->is_null()) return std::optional<int64_t>{};
  // The value is present and not null here, so arg_integer applies the same type checks and
  // messages.
  VM_TRY(value, arg_integer(args, name, command));
  return std::optional<int64_t>(value);
}

Result<uint64_t> arg_unsigned(const Json& args, std::string_view name, std::string_view command,
                              uint64_t max) {
  const Json* v = lookup(args, name);
  if (!v || v->is_null()) return fail(missing(name, command));
  std::string type = "an integer from 0 to " + std::to_string(max);
  // Floating-point numbers fail here even when whole, such as 3.0.
  if (!v->is_number_integer()) return fail(wrong_type(name, command, type));
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > max) return fail(wrong_type(name, command, type));
    return u;
  }
  // A signed value is accepted only from 0 to max: with max 100, both -1 and 101 fail with "an
  // integer from 0 to 100".
  int64_t i = v->get<int64_t>();
  if (i < 0 || static_cast<uint64_t>(i) > max) return fail(wrong_type(name, command, type));
  return static_cast<uint64_t>(i);
}

Result<std::vector<uint8_t>> bytes_from_json(const Json& value, std::string_view name,
                                             std::string_view command) {
  // Binary values are copied out whole; any other non-array is refused.
  if (value.is_binary()) return std::vector<uint8_t>(value.get_binary().begin(), value.get_binary().end());
  if (!value.is_array()) return fail(wrong_type(name, command, "bytes"));
  std::vector<uint8_t> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_number_integer()) return fail(wrong_type(name, command, "bytes"));
    int64_t b = item.get<int64_t>();
    // Each element must be an integer in 0-255: [1, 256] fails at 256, and an empty array gives
    // empty bytes.
    if (b < 0 || b > 255) return fail(wrong_type(name, command, "bytes"));
    out.push_back(static_cast<uint8_t>(b));
  }
  return out;
}

Json bytes_to_json(std::vector<uint8_t> bytes) { return Json::binary(std::move(bytes)); }

}  // namespace vm
