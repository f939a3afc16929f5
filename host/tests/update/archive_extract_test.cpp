/*
 * Builds tar archives in a temporary folder and runs extract_update_archive on them, checking what
 * lands in the destination and which error prefix comes back. The fixture's make and
 * fresh_destination share one counter, so every archive and output folder in a test gets its own
 * name. The tests cover a valid release in each compression, hostile paths and links, size and
 * entry limits, and damaged input.
 */
#include "update/archive_extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "archive_builder.h"
#include "temp_folder.h"

namespace vm::update {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntrySpec;
using testing::Compression;
using testing::read_text;
using testing::release_entries;
using testing::TempFolder;
using testing::write_archive;

class ArchiveExtractTest : public ::testing::Test {
 protected:
  // Both helpers bump count_, so a make followed by fresh_destination gives archive-1.tar and then
  // out-2.
  fs::path make(const std::vector<ArchiveEntrySpec>& entries, Compression c = Compression::xz) {
    fs::path p = dir_ / ("archive-" + std::to_string(++count_) + ".tar");
    write_archive(p, entries, c);
    return p;
  }
  fs::path fresh_destination() {
    fs::path d = dir_ / ("out-" + std::to_string(++count_));
    fs::create_directories(d);
    return d;
  }
  TempFolder dir_;
  int count_ = 0;
};

TEST_F(ArchiveExtractTest, UnpacksAReleaseUnderItsTopFolderInEveryCompression) {
  for (Compression c : {Compression::none, Compression::xz, Compression::zstd, Compression::gzip}) {
    auto entries = release_entries("0.3.200");
    // Relative symlinks and a hard link that stay inside the top folder must be allowed, and
    // reading through them must reach the notes.
    entries.push_back({"vellumark-desktop-0.3.200/share/latest", ArchiveEntrySpec::symlink, "notes.txt"});
    entries.push_back({"vellumark-desktop-0.3.200/bin/up", ArchiveEntrySpec::symlink, "../share/notes.txt"});
    entries.push_back({"vellumark-desktop-0.3.200/share/copy", ArchiveEntrySpec::hardlink,
                       "vellumark-desktop-0.3.200/share/notes.txt"});
    // 04777 asks for set-user-ID and for write by everyone; the check below expects 0755, which is
    // 04777 with the set-user-ID bit and the group and other write bits removed.
    entries.push_back({"vellumark-desktop-0.3.200/bin/setuid", ArchiveEntrySpec::file, "x", 04777});
    fs::path out = fresh_destination();
    Status s = extract_update_archive(make(entries, c), out);
    ASSERT_TRUE(s.ok()) << s.error();
    // The top folder is not kept: vellumark-desktop-0.3.200/share/notes.txt ends up as
    // out/share/notes.txt.
    EXPECT_EQ(read_text(out / "share/notes.txt"), "release 0.3.200\n");
    EXPECT_EQ(read_text(out / "share/latest"), "release 0.3.200\n");
    EXPECT_EQ(read_text(out / "bin/up"), "release 0.3.200\n");
    EXPECT_EQ(read_text(out / "share/copy"), "release 0.3.200\n");
    struct stat st {};
    ASSERT_EQ(::stat((out / "bin/vellumark-desktop").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    ASSERT_EQ(::stat((out / "bin/setuid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "no set-user bit, nothing writable by others";
  }
}

TEST_F(ArchiveExtractTest, RefusesHostileArchivesAndWritesNothingOutside) {
  const std::string top = "vellumark-desktop-0.3.200/";
  struct Case {
    const char* name;
    std::vector<ArchiveEntrySpec> extra;
    const char* error_start;
  };
  // error_start is matched only as a prefix of the error, so the message may carry detail after
  // it. In the link-through-link case, a points to ., so a/a is still the top folder and all three
  // .. steps climb above it. The write-through case would land inside, but it writes via the link
  // share/out and is refused for that.
  const std::vector<Case> cases = {
      {"absolute path", {{"/tmp/vm-escape-absolute", ArchiveEntrySpec::file, "x"}}, kArchiveUnsafe},
      {"dot-dot", {{top + "../vm-escape-dotdot", ArchiveEntrySpec::file, "x"}}, kArchiveUnsafe},
      {"dot-dot deep inside",
       {{top + "bin/../../vm-escape-deep", ArchiveEntrySpec::file, "x"}},
       kArchiveUnsafe},
      {"symlink absolute", {{top + "bin/evil", ArchiveEntrySpec::symlink, "/etc/passwd"}}, kArchiveUnsafe},
      {"symlink climbing out",
       {{top + "bin/evil", ArchiveEntrySpec::symlink, "../../outside"}},
       kArchiveUnsafe},
      {"symlink climbing through another link",
       {{top + "a", ArchiveEntrySpec::symlink, "."}, {top + "b", ArchiveEntrySpec::symlink, "a/a/../../.."}},
       kArchiveUnsafe},
      {"file written through a link",
       {{top + "share/out", ArchiveEntrySpec::symlink, "."},
        {top + "share/out/x", ArchiveEntrySpec::file, "x"}},
       kArchiveUnsafe},
      {"hard link to an absolute path",
       {{top + "bin/h", ArchiveEntrySpec::hardlink, "/etc/passwd"}},
       kArchiveUnsafe},
      {"hard link climbing out",
       {{top + "bin/h", ArchiveEntrySpec::hardlink, top + "../outside"}},
       kArchiveUnsafe},
      {"hard link to another top folder",
       {{top + "bin/h", ArchiveEntrySpec::hardlink, "elsewhere/file"}},
       kArchiveUnsafe},
      {"character device", {{top + "dev-null", ArchiveEntrySpec::char_device, ""}}, kArchiveUnsafe},
      {"named pipe", {{top + "pipe", ArchiveEntrySpec::fifo, ""}}, kArchiveUnsafe},
      {"second top folder", {{"another/file", ArchiveEntrySpec::file, "x"}}, kArchiveLayout},
      {"a file at the top", {{"loose-file", ArchiveEntrySpec::file, "x"}}, kArchiveLayout},
      {"an entry replacing an earlier file",
       {{top + "share/notes.txt", ArchiveEntrySpec::symlink, "../bin"}},
       kArchiveUnsafe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = release_entries("0.3.200");
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    // The destination sits two levels down in its own nest folder, so an entry that climbs one or
    // two levels would land in nest/a or in nest, where the walk below finds it.
    fs::path nest = dir_ / ("nest-" + std::to_string(++count_));
    fs::path out = nest / "a" / "b";
    fs::create_directories(out);
    Status s = extract_update_archive(make(entries), out);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().rfind(c.error_start, 0), 0u) << s.error();
    // Nothing appeared beside the destination or above it.
    size_t outside = 0;
    for (const auto& e : fs::recursive_directory_iterator(nest)) {
      // Any path that does not start with the destination counts as outside, except nest/a, which
      // is only the destination's parent.
      if (e.path().string().rfind(out.string(), 0) != 0 && e.path() != nest / "a") ++outside;
    }
    EXPECT_EQ(outside, 0u);
    // An absolute path would write outside nest altogether, so that file is checked for directly.
    EXPECT_FALSE(fs::exists("/tmp/vm-escape-absolute"));
  }
}

TEST_F(ArchiveExtractTest, RefusesMoreContentThanTheCap) {
  auto entries = release_entries("0.3.200");
  // 3 << 20 is 3145728 bytes, against a cap of 1 << 20, which is 1048576.
  entries.push_back(
      {"vellumark-desktop-0.3.200/share/big", ArchiveEntrySpec::file, std::string(3 << 20, '\0')});
  ExtractLimits limits;
  limits.max_total_bytes = 1 << 20;
  Status s = extract_update_archive(make(entries), fresh_destination(), limits);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), kArchiveTooLarge);

  // Many small files count together.
  auto many = release_entries("0.3.200");
  // Each 40000-byte file is under the cap on its own, but 40 of them total 1600000 bytes, so the
  // refusal shows the sizes are added up.
  for (int i = 0; i < 40; ++i)
    many.push_back({"vellumark-desktop-0.3.200/share/f" + std::to_string(i), ArchiveEntrySpec::file,
                    std::string(40000, 'x')});
  s = extract_update_archive(make(many), fresh_destination(), limits);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), kArchiveTooLarge);

  ExtractLimits few;
  // release_entries yields five entries, so a limit of three is exceeded.
  few.max_entries = 3;
  s = extract_update_archive(make(release_entries("0.3.200")), fresh_destination(), few);
  EXPECT_EQ(s.error(), kArchiveTooLarge);
}

TEST_F(ArchiveExtractTest, RefusesDamagedArchives) {
  // The truncated case keeps only the first half of this valid xz archive.
  fs::path good = make(release_entries("0.3.200", std::string(200000, 'q')));
  std::string bytes = read_text(good);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"truncated", bytes.substr(0, bytes.size() / 2)},
      {"not an archive", "hello, this is not a tar archive at all, just some words"},
      {"empty", ""},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    fs::path p = dir_ / (std::string("damaged-") + std::to_string(++count_));
    testing::write_text(p, content);
    Status s = extract_update_archive(p, fresh_destination());
    ASSERT_FALSE(s.ok());
    // Input that yields no usable entries can be reported either as damaged or as missing the
    // release layout, and both are accepted.
    EXPECT_TRUE(s.error() == kArchiveDamaged || s.error() == kArchiveLayout) << s.error();
  }
}

}  // namespace
}  // namespace vm::update
