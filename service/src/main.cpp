// vellumark-team-service: `serve` runs the team service; every other command
// administers a data directory directly.

#include <pthread.h>
#include <signal.h>

#include <filesystem>
#include <iostream>
#include <thread>

#include "admin_commands.h"
#include "clock.h"
#include "database.h"
#include "engine_factory.h"
#include "note_store.h"
#include "processing.h"
#include "retention.h"
#include "server.h"
#include "store_migration.h"

namespace {

void print_usage(std::ostream& out) {
  out << "Usage:\n"
         "  vellumark-team-service serve --data-dir DIR | --database sqlite:DIR|POSTGRESQL-URL [--data-dir DIR]\n"
         "                              [--port N] [--host ADDRESS] [--tls-cert FILE --tls-key FILE]\n"
         "                              [--mail log|none] [--allow-origin ORIGIN] [--tags-need-manage-team]\n"
         "                              [--transcription-engine pocketsphinx|command|fixture|unavailable]\n"
         "                              [--transcription-command PROGRAM] [--transcription-fixtures DIR]\n"
         "                              [--transcription-default-text TEXT] [--transcription-tempos "
         "RATE,...]\n";
  for (const auto& command : vms::admin_commands())
    out << "  vellumark-team-service " << command.usage << "\n";
  out << "  vellumark-team-service " << vms::kMigrationUsage << "\n"
      << "Every command takes --database sqlite:DIR or a PostgreSQL connection string instead of --data-dir DIR.\n"
         "With PostgreSQL, --data-dir names this machine's own folder (mail log copy, releases, speech models).\n";
}

// Where the data is (--database, else sqlite:<--data-dir>) and the folder for
// this machine's own files (--data-dir, else the SQLite folder, else a
// folder under the temporary directory).
struct Where {
  vms::StoreLocation store;
  std::filesystem::path local_dir;
};

// Sets problem and returns nothing when neither --database nor --data-dir is given, or when the
// location does not parse. For example, --data-dir /srv/x alone becomes store sqlite:/srv/x with
// /srv/x as the local folder.
std::optional<Where> where_from(const vms::AdminArgs& args, const std::string& command, std::string& problem) {
  Where w;
  const std::string database = args.option("database"), data_dir = args.option("data-dir");
  if (database.empty() && data_dir.empty()) {
    problem = command + " needs --data-dir DIR or --database URL.";
    return std::nullopt;
  }
  auto store = vms::parse_store_location(database.empty() ? "sqlite:" + data_dir : database, problem);
  if (!store) return std::nullopt;
  w.store = *store;
  w.local_dir = !data_dir.empty()                           ? std::filesystem::path(data_dir)
                : w.store.kind == vms::StoreKind::sqlite ? w.store.sqlite_dir
                                                            : std::filesystem::temp_directory_path() /
                                                                  "vellumark-team-service";
  // The chosen local folder is created whichever way it was picked.
  std::filesystem::create_directories(w.local_dir);
  return w;
}

// Opens the store; a database that cannot be reached is one plain sentence.
std::unique_ptr<vms::Database> open_store(const Where& where) {
  try {
    return vms::open_database(where.store);
  } catch (const vms::StorageUnavailable& e) {
    std::cerr << "vellumark-team-service: could not reach the database: " << e.what() << "\n";
    return nullptr;
  }
}

int serve(const std::vector<std::string>& argv) {
  // Describes serve to the shared argument parser, so its options are checked the same way as the
  // admin commands' are.
  vms::AdminCommand serve_command{"serve", "", {"tags-need-manage-team"}, nullptr};
  vms::AdminArgs args;
  std::string problem;
  std::optional<Where> where;
  if (!vms::parse_admin_args(serve_command, argv, args, problem) || !(where = where_from(args, "serve", problem))) {
    std::cerr << problem << "\n";
    print_usage(std::cerr);
    // Exit code 2 marks a usage error and 1 a runtime failure, as in the rest of main.
    return 2;
  }
  int port = 0;
  try {
    // Text that is not a number makes stoi throw; it is mapped to -1 so the range check below
    // reports it. Port 0 is allowed.
    port = std::stoi(args.option("port", "8787"));
  } catch (...) {
    port = -1;
  }
  if (port < 0 || port > 65535) {
    std::cerr << "--port must be a number from 0 to 65535.\n";
    return 2;
  }
  std::vector<double> tempos;
  if (!vm::transcription::parse_tempo_variants(args.option("transcription-tempos"), tempos, problem)) {
    std::cerr << "--transcription-tempos: " << problem << "\n";
    return 2;
  }
  const std::string host = args.option("host", "127.0.0.1");

  // Signals are taken by one waiting thread, so the server stops cleanly.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before any thread starts, so threads created later inherit the mask, and only sigwait
  // receives SIGINT and SIGTERM.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto db = open_store(*where);
  if (!db) return 1;
  vms::SystemClock clock;
  vms::Context context{*db, clock, where->local_dir, {}};
  context.settings.tags_need_manage_team = args.flag("tags-need-manage-team");
  context.settings.mail_provider = args.option("mail", "log");
  if (context.settings.mail_provider != "log" && context.settings.mail_provider != "none") {
    std::cerr << "--mail must be log or none.\n";
    return 2;
  }
  if (!args.option("allow-origin").empty())
    context.settings.allowed_origins.push_back(args.option("allow-origin"));

  try {
    vms::fill_missing_note_wire_texts(*db);
  } catch (const std::exception& e) {
    // Listings rebuild a missing text from the row; this only saves them the work.
    std::cerr << "vellumark-team-service: could not fill in kept note texts: " << e.what() << "\n";
  }

  vms::Server server(context);
  vms::register_all_routes(server);
  // bind gives back the port actually bound, or a negative value; with --port 0, the returned port
  // is the one announced.
  int bound = server.bind(host, port, args.option("tls-cert"), args.option("tls-key"));
  if (bound < 0) {
    std::cerr << "Could not listen on " << host << ":" << port << ".\n";
    return 1;
  }
  // https is announced whenever a certificate was given or the host is not a loopback address.
  bool tls = !args.option("tls-cert").empty() || !vms::is_loopback_host(host);
  std::cout << "Vellumark team service listening on " << (tls ? "https" : "http") << "://" << host << ":"
            << bound << std::endl;

  // Clip processing runs beside the server for as long as it serves.
  vm::transcription::EngineSettings engine;
  engine.engine = args.option("transcription-engine");
  if (!args.option("transcription-command").empty()) engine.command = {args.option("transcription-command")};
  engine.fixtures_dir = args.option("transcription-fixtures");
  engine.fixture_default_text = args.option("transcription-default-text");
  engine.work_dir = where->local_dir / "speech-models";
  engine.tempo_variants = tempos;
  vms::ClipProcessor processor(context, vm::transcription::make_engine(engine));
  processor.start();
  vms::RetentionSweeper sweeper(context);
  sweeper.start();

  // The waiter is the only place signals are taken; a SIGINT or SIGTERM stops the server, which
  // makes serve() return.
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    server.stop();
  });
  server.serve();
  // Wake the waiter if the server ended on its own.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  // Background workers are stopped only after the server and the waiter are done.
  processor.stop();
  sweeper.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // No command is a usage error (exit 2, printed to stderr), while an explicit help request prints
  // to stdout and exits 0.
  if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "help") {
    print_usage(argc < 2 ? std::cerr : std::cout);
    return argc < 2 ? 2 : 0;
  }
  const std::string name = argv[1];
  std::vector<std::string> rest(argv + 2, argv + argc);
  // Any exception from a command is reported as one line with exit 1.
  try {
    if (name == "serve") return serve(rest);
    if (name == vms::kMigrationCommand) return vms::run_store_migration(rest, std::cout, std::cerr);
    for (const auto& command : vms::admin_commands()) {
      if (command.name != name) continue;
      vms::AdminArgs args;
      std::string problem;
      std::optional<Where> where;
      if (!vms::parse_admin_args(command, rest, args, problem) || !(where = where_from(args, name, problem))) {
        std::cerr << problem << "\nUsage: vellumark-team-service " << command.usage << "\n";
        return 2;
      }
      auto db = open_store(*where);
      if (!db) return 1;
      vms::SystemClock clock;
      vms::Context context{*db, clock, where->local_dir, {}};
      // Admin commands take --mail without the log-or-none check that serve applies.
      context.settings.mail_provider = args.option("mail", "log");
      return command.run(args, context, std::cout, std::cerr);
    }
  } catch (const std::exception& e) {
    std::cerr << "vellumark-team-service: " << e.what() << "\n";
    return 1;
  }
  // Reached only when the name matches neither serve, the migration command nor any admin command.
  std::cerr << "Unknown command " << name << ".\n";
  print_usage(std::cerr);
  return 2;
}
