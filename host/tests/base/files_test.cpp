/*
 * Tests write_file_atomically against a fresh scratch folder per test, which is emptied before and
 * after, so counting its entries shows exactly what the writes leave behind. They check that a
 * file is replaced whole, that no side file lingers, and that a failed write reports the path and
 * keeps whatever was there.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace vm {
namespace {

namespace fs = std::filesystem;

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the folder name keeps test processes that run in parallel out of each
    // other's folders.
    dir_ = fs::temp_directory_path() / ("vm-files-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path dir_;
};

TEST_F(AtomicWrite, ReplacesTheFileWholeAndLeavesNothingBeside) {
  fs::path file = dir_ / "manifest.json";
  // Both flush settings must give the same end state.
  for (bool flush : {true, false}) {
    ASSERT_TRUE(write_file_atomically(file, "first", flush).ok());
    ASSERT_TRUE(write_file_atomically(file, std::string(100000, 'x'), flush).ok());
    EXPECT_EQ(read(file), std::string(100000, 'x'));
  }
  // One entry means only the target is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(AtomicWrite, FailureNamesThePathAndKeepsTheOldContent) {
  auto missing = write_file_atomically(dir_ / "gone" / "a.txt", "x");
  ASSERT_FALSE(missing.ok());
  // The message is "Could not write <path>: " followed by the system's reason.
  EXPECT_EQ(missing.error(),
            "Could not write " + (dir_ / "gone" / "a.txt").string() + ": No such file or directory");

  // A folder in the way: the rename fails, and nothing is left beside it.
  fs::create_directories(dir_ / "taken" / "inside");
  // A non-empty folder sits at the target path.
  EXPECT_FALSE(write_file_atomically(dir_ / "taken", "x").ok());
  EXPECT_TRUE(fs::is_directory(dir_ / "taken"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace vm
