// vellumark-cmd: runs the host's native commands from a terminal through the same
// command table as the desktop.
//
//   vellumark-cmd COMMAND '{"json":"args"}'   one command; result on stdout, exit 0,
//                                              or the error sentence on stderr, exit 1
//   vellumark-cmd                              one JSON request per line on stdin:
//                                              {"id":1,"command":"...","args":{...}}
//                                              answered as {"id":1,"ok":...} or
//                                              {"id":1,"error":"..."}; async commands
//                                              may overlap, as in the desktop.

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/command_registry.h"

namespace {

using vm::Json;

// Byte content is printed as an array of integers, the bridge's documented form.
Json printable(const Json& value) {
  // Binary values become integer arrays. Objects and arrays are walked recursively, so binary
  // nested at any depth is converted too.
  if (value.is_binary()) {
    Json arr = Json::array();
    for (auto b : value.get_binary()) arr.push_back(static_cast<int>(b));
    return arr;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = printable(it.value());
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(printable(item));
    return out;
  }
  return value;
}

std::string dump(const Json& value) {
  // Compact output. replace puts U+FFFD in place of invalid UTF-8 instead of throwing during dump.
  return printable(value).dump(-1, ' ', false, Json::error_handler_t::replace);
}

vm::CommandContext make_context(vm::HostServices& services) {
  // The context's second field gets a callback that ignores its arguments and returns null.
  return vm::CommandContext{services, [](const Json&, std::string_view) { return nullptr; }};
}

int run_one(const vm::CommandTable& table, vm::HostServices& services, const std::string& name,
            const std::string& args_text) {
  Json args = Json::object();
  // Missing argument text leaves an empty object.
  if (!args_text.empty()) {
    // With exceptions off, bad input yields a discarded value instead of throwing.
    args = Json::parse(args_text, nullptr, false);
    if (args.is_discarded()) {
      std::cerr << "The arguments are not valid JSON." << std::endl;
      return 1;
    }
  }
  auto ctx = make_context(services);
  auto result = table.run(name, args, ctx);
  if (!result.ok()) {
    std::cerr << result.error() << std::endl;
    return 1;
  }
  std::cout << dump(*result) << std::endl;
  return 0;
}

int run_stream(const vm::CommandTable& table, vm::HostServices& services) {
  std::mutex out_mutex;  // guards std::cout and `running`
  std::condition_variable idle;
  int running = 0;
  std::vector<std::thread> workers;

  // The line is built before locking, so only the write is serialized and lines from parallel
  // workers never interleave.
  auto answer = [&](const Json& id, const vm::CommandResult& result) {
    Json line = {{"id", id}};
    if (result.ok())
      line["ok"] = printable(*result);
    else
      line["error"] = result.error();
    std::lock_guard lock(out_mutex);
    std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
  };

  std::string text;
  while (std::getline(std::cin, text)) {
    // Blank lines are skipped without an answer.
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json request = Json::parse(text, nullptr, false);
    // The id is echoed as given, or null when absent, so even a rejected line can be matched to
    // its request.
    Json id = request.is_object() && request.contains("id") ? request["id"] : Json(nullptr);
    if (!request.is_object() || !request.contains("command") || !request["command"].is_string()) {
      answer(id, vm::fail("Each line must be a JSON object with a command."));
      continue;
    }
    std::string name = request["command"].get<std::string>();
    Json args = request.value("args", Json::object());
    const vm::CommandSpec* entry = table.find(name);
    // Only async commands get a thread of their own. Other commands, and names the table does not
    // find, run inline and answer in input order.
    if (entry && entry->thread == vm::CommandThread::Async) {
      {
        std::lock_guard lock(out_mutex);
        // Counted before the thread exists, so the final wait cannot miss it.
        ++running;
      }
      // id, name and args are copied because the loop replaces them on the next line. The table,
      // services and answer are captured by reference and live until after the joins.
      workers.emplace_back([&, id, name, args] {
        auto ctx = make_context(services);
        answer(id, table.run(name, args, ctx));
        std::lock_guard lock(out_mutex);
        --running;
        idle.notify_all();
      });
    } else {
      auto ctx = make_context(services);
      answer(id, table.run(name, args, ctx));
    }
  }
  {
    std::unique_lock lock(out_mutex);
    // Waits for every worker to finish answering. The join below then reclaims each thread.
    idle.wait(lock, [&] { return running == 0; });
  }
  for (auto& w : workers) w.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto services = vm::make_host_services();
  auto table = vm::build_command_table();
  if (argc >= 2) {
    std::string name = argv[1];
    if (name == "--help" || name == "-h") {
      std::cout << "usage: vellumark-cmd COMMAND '{\"json\":\"args\"}'\n"
                   "       vellumark-cmd   (one JSON request per line on standard input)\n"
                   "commands:\n";
      for (const auto& n : table.names()) std::cout << "  " << n << "\n";
      return 0;
    }
    // Without a second argument the command runs with an empty object.
    return run_one(table, services, name, argc >= 3 ? argv[2] : "");
  }
  // With no command named, requests are read from standard input until it ends.
  return run_stream(table, services);
}
