#include "archive_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vm::update {

namespace fs = std::filesystem;

namespace {

struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// The path's parts with "." dropped; nullopt for an absolute path, an empty one or
// any "..": an archive has no business naming a parent.
std::optional<std::vector<std::string>> relative_parts(const std::string& path) {
  if (path.empty() || path[0] == '/') return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts, size_t from) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

// A link target relative to the link's own folder must not climb above the release
// folder. `depth` is how many folders below the release folder the link sits. Climbing
// is allowed only at the start ("../../share/x"): after a name, ".." could climb out
// through another link ("a -> ." then "b -> a/a/../.."), which text alone cannot tell.
bool symlink_stays_inside(const std::string& target, size_t depth) {
  if (target.empty() || target[0] == '/') return false;
  size_t climbs = 0;
  bool named = false;
  size_t start = 0;
  while (start <= target.size()) {
    size_t slash = target.find('/', start);
    std::string part = target.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") {
      if (named || ++climbs > depth) return false;
    } else if (!part.empty() && part != ".") {
      named = true;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

Status unsafe(const std::string& name, const char* why) {
  return fail(std::string(kArchiveUnsafe) + " (" + name + ": " + why + ").");
}

}  // namespace

Status extract_update_archive(const fs::path& archive_path, const fs::path& requested,
                              const ExtractLimits& limits) {
  std::error_code ec;
  if (!fs::is_directory(requested, ec) || !fs::is_empty(requested, ec))
    return fail("The update folder " + requested.string() + " is not an empty folder.");
  // The disk writer refuses to pass through any link on the way, including links in
  // the destination's own path (a home folder that is a link), so it gets the real path.
  const fs::path destination = fs::canonical(requested, ec);
  if (ec) return fail("The update folder " + requested.string() + " is not an empty folder.");

  std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
  archive_read_support_format_tar(reader.get());
  archive_read_support_filter_none(reader.get());
  archive_read_support_filter_xz(reader.get());
  archive_read_support_filter_zstd(reader.get());
  archive_read_support_filter_gzip(reader.get());
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
    return fail(kArchiveDamaged);

  std::unique_ptr<archive, WriterDeleter> writer(archive_write_disk_new());
  // Our own checks come first; these make the disk writer refuse the same things
  // again, and in particular never write through a link made earlier in the archive.
  archive_write_disk_set_options(
      writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                        ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);

  std::optional<std::string> top;
  std::set<std::string> written;  // an entry may not replace an earlier one
  uint64_t total = 0;
  uint64_t entries = 0;
  archive_entry* entry = nullptr;
  while (true) {
    int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(kArchiveDamaged);
    if (++entries > limits.max_entries) return fail(kArchiveTooLarge);

    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    auto parts = relative_parts(name);
    if (!parts) return unsafe(name, "it names a place outside the release folder");
    if (parts->empty()) continue;  // "./"
    if (!top) top = (*parts)[0];
    if ((*parts)[0] != *top) return fail(kArchiveLayout);

    const char* hardlink = archive_entry_hardlink(entry);
    mode_t type = archive_entry_filetype(entry);
    if (!hardlink && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      return unsafe(name, "only files, folders and links are allowed");
    if (parts->size() == 1) {
      if (type != AE_IFDIR || hardlink) return fail(kArchiveLayout);
      continue;  // the top folder itself: its content goes into the destination
    }
    const size_t depth = parts->size() - 2;  // folders between the release folder and this entry
    fs::path out = destination / joined(*parts, 1);
    if (!written.insert(joined(*parts, 1)).second && !(type == AE_IFDIR && !hardlink))
      return unsafe(name, "it replaces an earlier entry");

    if (hardlink) {
      auto target = relative_parts(hardlink);
      if (!target || target->size() < 2 || (*target)[0] != *top)
        return unsafe(name, "its hard link points outside the release folder");
      archive_entry_set_hardlink(entry, (destination / joined(*target, 1)).c_str());
    } else if (type == AE_IFLNK) {
      const char* link = archive_entry_symlink(entry);
      if (!link || !symlink_stays_inside(link, depth))
        return unsafe(name, "its link points outside the release folder");
    } else if (type == AE_IFREG) {
      if (archive_entry_size_is_set(entry) &&
          static_cast<uint64_t>(archive_entry_size(entry)) > limits.max_total_bytes)
        return fail(kArchiveTooLarge);
    }

    archive_entry_set_pathname(entry, out.c_str());
    // Plain permissions only: no set-user or set-group bits, nothing writable by others.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    archive_entry_set_uid(entry, getuid());
    archive_entry_set_gid(entry, getgid());
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      std::string why = archive_error_string(writer.get()) ? archive_error_string(writer.get()) : "";
      return unsafe(name, why.empty() ? "it could not be written" : why.c_str());
    }
    if (type == AE_IFREG && !hardlink) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      while (true) {
        int d = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d != ARCHIVE_OK && d != ARCHIVE_WARN) return fail(kArchiveDamaged);
        total += size;
        if (total > limits.max_total_bytes) return fail(kArchiveTooLarge);
        if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
          return fail("Could not write the update to " + destination.string() + ".");
      }
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
      return fail("Could not write the update to " + destination.string() + ".");
  }
  if (!top) return fail(kArchiveLayout);
  if (archive_write_close(writer.get()) != ARCHIVE_OK)
    return fail("Could not write the update to " + destination.string() + ".");
  return ok_status();
}

}  // namespace vm::update
