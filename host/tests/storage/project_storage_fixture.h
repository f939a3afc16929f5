/*
 * Each test gets its own empty Documents folder, and the storage commands run against it through a
 * CommandTable and CommandContext. SetUp must run before any helper: it builds the folder, points
 * services_.documents_dir at it and registers the commands, and TearDown deletes the folder with
 * everything the test left in it. call and call_error check the outcome with a non-fatal
 * expectation and then return an empty value, so a failing test keeps running and reports every
 * mismatch. rows and exec open their own SqliteConnection to the team's database on each call,
 * separate from any connection the commands use.
 */
#pragma once
// A temporary Documents folder and the storage commands, called the way the page
// calls them: JSON arguments in, a JSON result or an error sentence out.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/command_table.h"
#include "storage/sqlite_connection.h"
#include "storage/storage_commands.h"

namespace vm::testing_support {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string instead of stopping the test.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Parent folders are made first, so one call can place a file deep in a tree; an existing file is
// truncated.
inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Every entry below `root`, as paths relative to it, sorted.
inline std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  // A missing root gives an empty list instead of letting the iterator throw.
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    out.push_back(fs::relative(entry.path(), root).string());
  // Directory iteration order is unspecified, so sorting makes the lists comparable.
  std::sort(out.begin(), out.end());
  return out;
}

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter is shared by every test in the process; together with the pid it keeps folder
    // names apart across tests and across test processes running at once.
    static int counter = 0;
    docs_ = fs::temp_directory_path() /
            ("vellumark-storage-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    // Clears anything left under the same name by an earlier run that did not reach TearDown.
    fs::remove_all(docs_);
    fs::create_directories(docs_);
    services_.documents_dir = docs_;
    register_storage_commands(table_);
  }
  void TearDown() override { fs::remove_all(docs_); }

  CommandResult run(const std::string& name, const Json& args) {
    // The context's callback ignores its arguments and always returns nullptr.
    CommandContext ctx{services_, [](const Json&, std::string_view) { return nullptr; }};
    return table_.run(name, args, ctx);
  }

  Json call(const std::string& name, const Json& args) {
    auto result = run(name, args);
    // A failed command yields a null Json, so later checks on its fields fail as well instead of
    // crashing.
    EXPECT_TRUE(result.ok()) << name << ": " << (result.ok() ? "" : result.error());
    return result.ok() ? *result : Json();
  }

  std::string call_error(const std::string& name, const Json& args) {
    auto result = run(name, args);
    EXPECT_FALSE(result.ok()) << name << " succeeded: " << (result.ok() ? result->dump() : "");
    return result.ok() ? std::string() : result.error();
  }

  fs::path project_dir(const std::string& slug = "spring-musical") const {
    return docs_ / "Vellumark Projects" / slug;
  }
  fs::path database_path(const std::string& slug = "spring-musical") const {
    return project_dir(slug) / "tallowbook.sqlite3";
  }

  // Rows of a query on the team's database, every column as text ("NULL" for null).
  std::vector<std::vector<std::string>> rows(const std::string& sql,
                                             const std::string& slug = "spring-musical") {
    std::vector<std::vector<std::string>> out;
    // A fresh connection on each call reads only what has been written to the database file.
    auto db = SqliteConnection::open(database_path(slug));
    if (!db) {
      ADD_FAILURE() << db.error();
      return out;
    }
    auto stmt = db->prepare(sql);
    if (!stmt) {
      ADD_FAILURE() << sql << ": " << stmt.error();
      return out;
    }
    while (true) {
      auto row = stmt->step();
      if (!row) {
        ADD_FAILURE() << row.error();
        break;
      }
      // The step result holds false once no rows remain.
      if (!*row) break;
      std::vector<std::string> columns;
      for (int i = 0; i < stmt->column_count(); ++i)
        columns.push_back(stmt->column_is_null(i) ? std::string("NULL") : stmt->column_text(i));
      out.push_back(std::move(columns));
    }
    return out;
  }

  Status exec(const std::string& sql, const std::string& slug = "spring-musical") {
    auto db = SqliteConnection::open(database_path(slug));
    if (!db) return fail(db.error());
    return db->exec(sql.c_str());
  }

  // This name slugs to "spring-musical", the default slug of project_dir and database_path.
  static constexpr const char* kTeam = "Spring Musical";
  fs::path docs_;
  HostServices services_;
  CommandTable table_;
};

}  // namespace vm::testing_support
