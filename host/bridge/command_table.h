#pragma once
// The table of named native commands the front end (and vellumark-cmd) can call.
//
// A command takes one JSON object of camel-case arguments and returns one JSON
// value or a user-readable error sentence. Byte content (audio) is carried inside
// the host as a JSON binary value (Json::binary_t); the transports turn it into
// whatever travels fastest and back, so handlers never see the wire form.

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/support.h"
#include "bridge/host_services.h"

namespace vm {

enum class CommandThread {
  Main,   // runs to completion on the main thread, one at a time, in arrival order
  Async,  // runs on a worker of the async runtime; several may be in flight
};

// A one-call stream the page passes as an argument; the host sends messages on it
// while the command runs. Safe to call from any thread.
class ReplyChannel {
 public:
  virtual ~ReplyChannel() = default;
  virtual void send(const Json& message) = 0;
};

struct CommandContext {
  HostServices& services;
  // Looks up the reply channel the page passed as argument `name`; null when absent.
  std::function<std::shared_ptr<ReplyChannel>(const Json& args, std::string_view name)> reply_channel;
};

using CommandResult = Result<Json>;
using CommandHandler = std::function<CommandResult(const Json& args, CommandContext& ctx)>;

struct CommandSpec {
  std::string name;
  CommandThread thread;
  CommandHandler handler;
};

class CommandTable {
 public:
  void add(std::string name, CommandThread thread, CommandHandler handler);
  const CommandSpec* find(std::string_view name) const;
  std::vector<std::string> names() const;

  // Looks the command up and runs it on the calling thread. Handlers that throw are
  // caught here so that no failure ever ends the process.
  CommandResult run(std::string_view name, const Json& args, CommandContext& ctx) const;

 private:
  std::map<std::string, CommandSpec, std::less<>> commands_;
};

std::string unknown_command_error(std::string_view name);

// Argument readers. Each fails with a sentence naming the argument and the command,
// so a handler can read all of its arguments before it does anything.
Result<std::string> arg_string(const Json& args, std::string_view name, std::string_view command);
// A string, null or absent (absent and null give nullopt).
Result<std::optional<std::string>> arg_optional_string(const Json& args, std::string_view name,
                                                       std::string_view command);
Result<Json> arg_object(const Json& args, std::string_view name, std::string_view command);
Result<int64_t> arg_integer(const Json& args, std::string_view name, std::string_view command);
Result<std::optional<int64_t>> arg_optional_integer(const Json& args, std::string_view name,
                                                    std::string_view command);
Result<uint64_t> arg_unsigned(const Json& args, std::string_view name, std::string_view command,
                              uint64_t max);
// Bytes given either as a JSON binary value or as an array of integers 0-255.
Result<std::vector<uint8_t>> bytes_from_json(const Json& value, std::string_view name,
                                             std::string_view command);

// Wraps bytes for a result record.
Json bytes_to_json(std::vector<uint8_t> bytes);

}  // namespace vm
