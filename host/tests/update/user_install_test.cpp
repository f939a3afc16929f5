/*
 * Tests installing releases under a root folder that keeps unpacked copies in "versions" and
 * points "current" and "previous" at them. They cover rolling back, refusing a repeat install,
 * failures that leave no trace, and finding the root from a program path. Each test builds real
 * release archives with `archive_of` inside a temporary folder, installs them in order, and then
 * inspects the links, the version folders and the text of the running program.
 */
#include "update/user_install.h"

#include <gtest/gtest.h>

#include "archive_builder.h"
#include "temp_folder.h"

namespace vm::update {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntrySpec;
using testing::read_text;
using testing::release_entries;
using testing::TempFolder;
using testing::write_archive;

class UserInstallTest : public ::testing::Test {
 protected:
  // Writes a fresh archive on each call, so the same version can be offered several times within
  // one test.
  fs::path archive_of(const std::string& version) {
    fs::path p = dir_ / ("vellumark-desktop-" + version + ".tar.xz");
    write_archive(p, release_entries(version));
    return p;
  }
  // Returns the current program's file text. The tests search this text for the "echo <version>"
  // line to tell which release is running.
  std::string running_version() { return read_text(current_program(root_)); }
  std::vector<std::string> version_folders() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ / "versions"))
      names.push_back(e.path().filename().string());
    // Sorting makes the comparisons with expected lists independent of the order in which the
    // directory is iterated.
    std::sort(names.begin(), names.end());
    return names;
  }
  TempFolder dir_;
  // Declared after `dir_`, so it is built from the temporary folder that already exists.
  fs::path root_ = dir_ / "desktop";
};

TEST_F(UserInstallTest, EachInstallSwitchesCurrentAndKeepsOnePrevious) {
  ASSERT_TRUE(install_release(root_, archive_of("0.3.199"), "0.3.199").ok());
  EXPECT_NE(running_version().find("echo 0.3.199"), std::string::npos);
  EXPECT_FALSE(linked_version(root_, "previous"));

  ASSERT_TRUE(install_release(root_, archive_of("0.3.200"), "0.3.200").ok());
  EXPECT_NE(running_version().find("echo 0.3.200"), std::string::npos);
  EXPECT_EQ(linked_version(root_, "previous"), "0.3.199");

  ASSERT_TRUE(install_release(root_, archive_of("0.3.201"), "0.3.201").ok());
  EXPECT_EQ(linked_version(root_, "current"), "0.3.201");
  EXPECT_EQ(linked_version(root_, "previous"), "0.3.200");
  // After three installs the oldest copy, 0.3.199, is gone, because it is neither current nor
  // previous.
  EXPECT_EQ(version_folders(), (std::vector<std::string>{"0.3.200", "0.3.201"}));

  // Rolling back swaps the two links, so the version rolled back from becomes "previous".
  ASSERT_TRUE(roll_back(root_).ok());
  EXPECT_EQ(linked_version(root_, "current"), "0.3.200");
  EXPECT_EQ(linked_version(root_, "previous"), "0.3.201");

  // Updating again to the version rolled back from replaces its old copy.
  ASSERT_TRUE(install_release(root_, archive_of("0.3.201"), "0.3.201").ok());
  EXPECT_EQ(linked_version(root_, "current"), "0.3.201");
  EXPECT_EQ(linked_version(root_, "previous"), "0.3.200");

  // A repeat install of the running version is refused with this message.
  EXPECT_EQ(install_release(root_, archive_of("0.3.201"), "0.3.201").error(),
            "Version 0.3.201 is already installed.");
}

TEST_F(UserInstallTest, AFailureHalfWayLeavesTheOldVersionCurrent) {
  ASSERT_TRUE(install_release(root_, archive_of("0.3.199"), "0.3.199").ok());
  ASSERT_TRUE(install_release(root_, archive_of("0.3.200"), "0.3.200").ok());
  const auto before = version_folders();

  // The callback fails exactly when the install reports the named step. After either step, the
  // links, the version folders and the running program must match the state before.
  for (const char* step : {"unpacked", "placed"}) {
    SCOPED_TRACE(step);
    Status s =
        install_release(root_, archive_of("0.3.201"), "0.3.201", {}, [&](std::string_view at) -> Status {
          if (at == step) return fail("The disk is full.");
          return ok_status();
        });
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "The disk is full.");
    EXPECT_EQ(linked_version(root_, "current"), "0.3.200");
    EXPECT_EQ(linked_version(root_, "previous"), "0.3.199");
    EXPECT_EQ(version_folders(), before) << "nothing of the failed install is left";
    EXPECT_NE(running_version().find("echo 0.3.200"), std::string::npos);
  }

  // Archives that unpack badly fail the same way.
  fs::path hostile = dir_ / "hostile.tar.xz";
  auto entries = release_entries("0.3.201");
  // An extra link with an absolute target outside the release, which the extractor must refuse.
  entries.push_back({"vellumark-desktop-0.3.201/bin/x", ArchiveEntrySpec::symlink, "/etc/passwd"});
  write_archive(hostile, entries);
  fs::path no_program = dir_ / "no-program.tar.xz";
  // A well-formed archive that lacks the release's program.
  write_archive(no_program, {{"vellumark-desktop-0.3.201/", ArchiveEntrySpec::folder, "", 0755},
                             {"vellumark-desktop-0.3.201/readme", ArchiveEntrySpec::file, "hi"}});
  fs::path truncated = dir_ / "truncated.tar.xz";
  std::string bytes = read_text(archive_of("0.3.201"));
  // Dropping the last 40 bytes leaves the compressed stream incomplete.
  testing::write_text(truncated, bytes.substr(0, bytes.size() - 40));
  for (const fs::path& bad : {hostile, no_program, truncated}) {
    SCOPED_TRACE(bad.filename().string());
    EXPECT_FALSE(install_release(root_, bad, "0.3.201").ok());
    EXPECT_EQ(linked_version(root_, "current"), "0.3.200");
    EXPECT_EQ(version_folders(), before);
  }
  // A version string that climbs out with ".." is refused before anything is installed.
  EXPECT_FALSE(install_release(root_, archive_of("0.3.201"), "../0.3.201").ok());
}

TEST_F(UserInstallTest, FindsTheInstallationFromTheRunningProgram) {
  ASSERT_TRUE(install_release(root_, archive_of("0.3.199"), "0.3.199").ok());
  // The root is recovered from a program lying at versions/<version>/bin inside it.
  EXPECT_EQ(installation_root_of(root_ / "versions/0.3.199/bin/vellumark-desktop"), root_);
  EXPECT_FALSE(installation_root_of("/usr/bin/vellumark-desktop"));
  EXPECT_FALSE(installation_root_of(dir_ / "build/host/vellumark-desktop"));
  // With only one install done, "previous" is unset, so a rollback has nothing to go to.
  EXPECT_EQ(roll_back(root_).error(), "There is no earlier version to go back to.");
}

}  // namespace
}  // namespace vm::update
