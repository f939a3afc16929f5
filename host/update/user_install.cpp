/*
 * Manages the per-user installation: versions live under ROOT/versions, with the links current and
 * previous, and the code installs, rolls back and locates it. install_release unpacks into a
 * hidden staging folder, checks that the program is there, renames the folder to its version name
 * and then moves the current link. Only that last step changes what the launcher starts. Link
 * moves go through replace_link, and linked_version reads the links back as folder names, which
 * both the install and the cleanup use to decide what to keep.
 */
#include "user_install.h"

#include <sodium.h>
#include <unistd.h>

#include <system_error>

#include "version.h"

namespace vm::update {

namespace fs = std::filesystem;

namespace {

// Calls sodium_init once, then turns 6 random bytes into 12 lowercase hex characters, e.g. bytes
// 0x0a 0xf3 begin "0af3".
std::string random_suffix() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  unsigned char bytes[6];
  randombytes_buf(bytes, sizeof bytes);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Points `name` at `target` by renaming a fresh link over it: readers see either the
// old link or the new one, never none.
Status replace_link(const fs::path& root, const std::string& name, const fs::path& target) {
  std::error_code ec;
  // A hidden, randomly suffixed name keeps the new link from clashing with an existing entry.
  fs::path fresh = root / ("." + name + "." + random_suffix());
  fs::create_symlink(target, fresh, ec);
  if (ec) return fail("Could not switch the installed version: " + ec.message() + ".");
  // On POSIX the rename replaces the existing link in one step, which is what keeps the swap
  // atomic for readers.
  fs::rename(fresh, root / name, ec);
  if (ec) {
    fs::remove(fresh);
    return fail("Could not switch the installed version: " + ec.message() + ".");
  }
  return ok_status();
}

// Besides passing parse_version, the name must contain no '/', so the folder cannot reach outside
// versions.
bool version_folder_name_ok(std::string_view version) {
  return parse_version(version).has_value() && version.find('/') == std::string_view::npos;
}

// Removes versions other than the current and previous ones, and staging folders left
// by an install that did not finish. A version that cannot be removed just stays.
void remove_stale_versions(const fs::path& root) {
  // If a link is missing or does not point under versions, it protects nothing. Leftover
  // ".incoming-" folders match neither name and are removed.
  auto current = linked_version(root, "current");
  auto previous = linked_version(root, "previous");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root / "versions", ec)) {
    std::string name = entry.path().filename().string();
    if ((current && name == *current) || (previous && name == *previous)) continue;
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

}  // namespace

std::optional<std::string> linked_version(const fs::path& root, std::string_view link_name) {
  std::error_code ec;
  fs::path target = fs::read_symlink(root / link_name, ec);
  if (ec) return std::nullopt;
  // Only a target of the form "versions/NAME" counts, e.g. "versions/0.3.200" gives "0.3.200"; an
  // absolute target or one elsewhere gives nullopt.
  if (target.parent_path() != "versions") return std::nullopt;
  return target.filename().string();
}

Status install_release(const fs::path& root, const fs::path& archive, std::string_view version,
                       const ExtractLimits& limits, const InstallStepHook& hook) {
  if (!version_folder_name_ok(version)) return fail("The update's version is not a valid version.");
  auto current = linked_version(root, "current");
  // Reinstalling the current version fails before anything is written, so the folder in use is
  // never replaced.
  if (current && *current == version)
    return fail("Version " + std::string(version) + " is already installed.");

  std::error_code ec;
  fs::create_directories(root / "versions", ec);
  if (ec) return fail("Could not prepare the installation folder: " + ec.message() + ".");
  // Gives names such as "versions/.incoming-0.3.200-0af3..."; the suffix keeps this staging folder
  // apart from leftover ones.
  const fs::path staging = root / "versions" / (".incoming-" + std::string(version) + "-" + random_suffix());
  const fs::path placed = root / "versions" / std::string(version);
  bool moved_into_place = false;
  // Removes the staging folder, and removes the version folder only while moved_into_place says
  // this install put it there.
  auto abandon = [&](const std::string& why) -> Status {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    if (moved_into_place) fs::remove_all(placed, ignored);
    return fail(why);
  };

  fs::create_directory(staging, ec);
  if (ec) return fail("Could not prepare the installation folder: " + ec.message() + ".");
  if (Status s = extract_update_archive(archive, staging, limits); !s) return abandon(s.error());
  // Both checks are needed: access with X_OK alone would also accept a searchable directory.
  if (::access((staging / kProgramInRelease).c_str(), X_OK) != 0 ||
      !fs::is_regular_file(staging / kProgramInRelease))
    return abandon(kArchiveLayout);
  if (hook) {
    if (Status s = hook("unpacked"); !s) return abandon(s.error());
  }

  // A folder of this version can be left from an earlier install that was rolled
  // back from; it is not current (checked above), so it is replaced.
  if (fs::exists(fs::symlink_status(placed))) {
    fs::remove_all(placed, ec);
    if (ec) return abandon("Could not replace the earlier copy of version " + std::string(version) + ".");
  }
  fs::rename(staging, placed, ec);
  if (ec) return abandon("Could not place the update: " + ec.message() + ".");
  moved_into_place = true;
  if (hook) {
    if (Status s = hook("placed"); !s) return abandon(s.error());
  }

  if (Status s = replace_link(root, "current", fs::path("versions") / std::string(version)); !s)
    return abandon(s.error());
  // From here the new version is current; the rest only tidies up.
  moved_into_place = false;
  // previous moves only when a different version was current; its failure is ignored because the
  // new version is already current.
  if (current && *current != version) (void)replace_link(root, "previous", fs::path("versions") / *current);
  remove_stale_versions(root);
  return ok_status();
}

// Moves current to the previous version first, then points previous at the old current. Without a
// current link, previous is left naming the version that just became current.
Status roll_back(const fs::path& root) {
  auto current = linked_version(root, "current");
  auto previous = linked_version(root, "previous");
  std::error_code ec;
  if (!previous || !fs::is_directory(root / "versions" / *previous, ec))
    return fail("There is no earlier version to go back to.");
  VM_TRY(switched, replace_link(root, "current", fs::path("versions") / *previous));
  (void)switched;
  if (current) (void)replace_link(root, "previous", fs::path("versions") / *current);
  return ok_status();
}

// The check is only a lexical one plus the current link, e.g.
// "/opt/x/versions/0.3.200/bin/vellumark-desktop" gives "/opt/x" when "/opt/x/current" is a
// symlink; the version folder's name itself is not checked.
std::optional<fs::path> installation_root_of(const fs::path& program) {
  // program = ROOT/versions/V/bin/vellumark-desktop
  fs::path bin = program.parent_path();
  fs::path version_dir = bin.parent_path();
  fs::path versions = version_dir.parent_path();
  if (bin.filename() != "bin" || versions.filename() != "versions") return std::nullopt;
  fs::path root = versions.parent_path();
  std::error_code ec;
  if (!fs::is_symlink(root / "current", ec)) return std::nullopt;
  return root;
}

// The path runs through the current link, so it names whichever version the link names when it is
// opened.
fs::path current_program(const fs::path& root) { return root / "current" / kProgramInRelease; }

}  // namespace vm::update
