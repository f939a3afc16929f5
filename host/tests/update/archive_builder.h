/*
 * write_archive turns a list of ArchiveEntrySpec values into a tar file through libarchive. It
 * takes each path, kind, mode and link target exactly as given, so absolute paths, .. steps,
 * devices and pipes all reach the archive. release_entries supplies the layout the installer
 * accepts, and tests append entries to it to build the cases they need.
 */
#pragma once
// Builds tar archives entry by entry, so a test can make any archive it needs, including
// hostile ones a normal packer would never write.

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace vm::update::testing {

// content is the data of a regular file, the target of a symlink, or the archive path of an
// earlier entry for a hardlink; the other kinds ignore it.
struct ArchiveEntrySpec {
  std::string path;
  enum Kind { file, folder, symlink, hardlink, char_device, fifo } kind = file;
  std::string content;  // file content, or the link target
  unsigned mode = 0644;
};

enum class Compression { none, xz, zstd, gzip };

inline void write_archive(const std::filesystem::path& out, const std::vector<ArchiveEntrySpec>& entries,
                          Compression compression = Compression::xz) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  switch (compression) {
    case Compression::none:
      break;
    case Compression::xz:
      archive_write_add_filter_xz(a);
      break;
    case Compression::zstd:
      archive_write_add_filter_zstd(a);
      break;
    case Compression::gzip:
      archive_write_add_filter_gzip(a);
      break;
  }
  if (archive_write_open_filename(a, out.c_str()) != ARCHIVE_OK)
    throw std::runtime_error("cannot open archive");
  for (const auto& entry : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, entry.path.c_str());
    // The mode goes in unfiltered, so a mode of 04777 puts the set-user-ID bit into the archive.
    archive_entry_set_perm(e, entry.mode);
    // One fixed mtime for every entry keeps archives built from the same specs alike.
    archive_entry_set_mtime(e, 1700000000, 0);
    switch (entry.kind) {
      case ArchiveEntrySpec::file:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(entry.content.size()));
        break;
      case ArchiveEntrySpec::folder:
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case ArchiveEntrySpec::symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, entry.content.c_str());
        break;
      // A hard link is a regular entry of size 0 naming its target, e.g.
      // vellumark-desktop-0.3.200/share/notes.txt, and it carries no data of its own.
      case ArchiveEntrySpec::hardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, entry.content.c_str());
        archive_entry_set_size(e, 0);
        break;
      case ArchiveEntrySpec::char_device:
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_rdev(e, makedev(1, 3));
        break;
      case ArchiveEntrySpec::fifo:
        archive_entry_set_filetype(e, AE_IFIFO);
        break;
    }
    archive_write_header(a, e);
    // Only non-empty regular files get a data block, and its length equals the size already set in
    // the header.
    if (entry.kind == ArchiveEntrySpec::file && !entry.content.empty())
      archive_write_data(a, entry.content.data(), entry.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// A release laid out as the installer expects, with the program printing its version.
inline std::vector<ArchiveEntrySpec> release_entries(const std::string& version,
                                                     const std::string& extra = "") {
  // For 0.3.200 the program text is #!/bin/sh, then echo 0.3.200, then extra; callers use extra to
  // make the archive larger.
  const std::string top = "vellumark-desktop-" + version + "/";
  return {
      {top, ArchiveEntrySpec::folder, "", 0755},
      {top + "bin/", ArchiveEntrySpec::folder, "", 0755},
      {top + "bin/vellumark-desktop", ArchiveEntrySpec::file, "#!/bin/sh\necho " + version + "\n" + extra,
       0755},
      {top + "share/", ArchiveEntrySpec::folder, "", 0755},
      {top + "share/notes.txt", ArchiveEntrySpec::file, "release " + version + "\n", 0644},
  };
}

}  // namespace vm::update::testing
