/*
 * Picks where a team's project folder lives under the Documents folder and lays it out.
 * team_name_key normalizes a name so spellings of one production compare equal; project_slug turns
 * it into an ASCII folder name. choose_project_dir uses both, with the teamName read from each
 * candidate's manifest, to choose between the plain slug folder and the slug-plus-digest folder
 * across the current and earlier project roots. prepare_project_folder creates the subfolders and
 * rewrites the manifest, keeping any identity already there; ensure_project_folder does the same
 * and then creates or upgrades the database; project_folder_info reports the paths.
 */
#include "storage/project.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "common/utf8.h"
#include "storage/sqlite.h"

namespace vm {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAudioDir = "audio";
constexpr const char* kNotesDir = "notes";
constexpr const char* kOutboxDir = "outbox";
constexpr const char* kServerMirrorAudioDir = "server-mirror/audio-clips";
constexpr const char* kServerMirrorNotesDir = "server-mirror/notes";

// Lower-case only: callers map upper-case through lower_case first.
bool is_ascii_alnum(char32_t cp) { return (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9'); }

// Full lower-case mapping, reduced to what the slug can see: only two characters
// outside ASCII lower-case to something that contains an ASCII letter.
std::u32string lower_case(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return std::u32string(1, cp + ('a' - 'A'));
  // Worked example: "İstanbul" slugs to "i-stanbul", since the combining dot is not alphanumeric
  // and becomes a separator.
  if (cp == 0x0130) return U"i\u0307";  // LATIN CAPITAL LETTER I WITH DOT ABOVE
  if (cp == 0x212A) return U"k";        // KELVIN SIGN
  return std::u32string(1, cp);
}

std::string system_error_text(const std::error_code& ec) { return ec.message(); }

// create_directories also succeeds when the folder already exists.
Status create_folder(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail("Could not create " + path_to_text(path) + ": " + system_error_text(ec));
  return ok_status();
}

// nullopt when the file cannot be opened or a read fails; an empty file gives "".
std::optional<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buffer.str();
}

// Eight hex digits of a digest of the name's key: enough to tell productions
// apart in a folder name; a clash is caught by the manifest check.
std::string short_digest(std::string_view key) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

// Whose project a folder holds, by the team name in its manifest.
enum class Owner { nobody, this_production, another_production };

// A missing folder, a missing or unparsable manifest, or one without a string teamName all count
// as nobody, even when the folder exists. Names are compared by key, so " blue  team" owns a
// folder whose manifest says "Blue Team"; other_name is set only for another production.
Owner folder_owner(const fs::path& folder, std::string_view key, std::string& other_name) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) return Owner::nobody;
  auto text = read_text_file(folder / kManifestFile);
  if (!text) return Owner::nobody;
  nlohmann::json manifest = nlohmann::json::parse(*text, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object() || !manifest.contains("teamName") ||
      !manifest["teamName"].is_string())
    return Owner::nobody;
  const std::string name = manifest["teamName"].get<std::string>();
  if (team_name_key(name) == key) return Owner::this_production;
  other_name = name;
  return Owner::another_production;
}

}  // namespace

// NFKC case folding with default-ignorable characters dropped, so full-width or upper-case letters
// compare equal to plain lower-case ones.
std::string team_name_key(std::string_view name) {
  std::string trimmed(trim_whitespace(name));
  utf8proc_uint8_t* folded = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(trimmed.data()),
                   static_cast<utf8proc_ssize_t>(trimmed.size()), &folded,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT |
                                                  UTF8PROC_CASEFOLD | UTF8PROC_IGNORE));
  std::string key;
  if (length < 0) {
    // On invalid UTF-8 the trimmed bytes are kept, and the loop below copies undecodable bytes
    // through unchanged.
    key = trimmed;  // not UTF-8: the bytes as typed
  } else {
    key.assign(reinterpret_cast<const char*>(folded), static_cast<size_t>(length));
    std::free(folded);
  }
  // One space wherever the name had a run of white space.
  std::string out;
  for (size_t i = 0; i < key.size();) {
    utf8::Decoded d = utf8::decode(key, i);
    if (d.valid && is_unicode_whitespace(d.code_point)) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.append(key, i, d.length);
    }
    i += d.length;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string default_database_file() { return "tallowbook.sqlite3"; }

namespace {

// The slug's letters and digits, or "" when the name has none.
std::string slug_letters(std::string_view name) {
  std::string out;
  bool previous_was_separator = false;
  // Each code point is lower-cased, then anything not ASCII alphanumeric, "é" included, acts as a
  // separator. Worked example: "Café Noir!" builds "caf-noir-", which the trim makes "caf-noir".
  for (size_t i = 0; i < name.size();) {
    utf8::Decoded d = utf8::decode(name, i);
    i += d.length;
    for (char32_t cp : lower_case(d.code_point)) {
      if (is_ascii_alnum(cp)) {
        out.push_back(static_cast<char>(cp));
        previous_was_separator = false;
      } else {
        if (!out.empty() && !previous_was_separator) out.push_back('-');
        previous_was_separator = true;
      }
    }
  }
  size_t begin = out.find_first_not_of('-');
  if (begin == std::string::npos) return {};
  size_t end = out.find_last_not_of('-');
  return out.substr(begin, end - begin + 1);
}

}  // namespace

std::string project_slug(std::string_view name) {
  std::string slug = slug_letters(name);
  // A name with no ASCII letters or digits, such as "!!!" or one wholly outside ASCII, gets this
  // fixed slug.
  return slug.empty() ? "untitled-production" : slug;
}

// All seven string keys and all three integer keys must be present with those types, and the
// integers must fit in int64; a float such as 1.0 fails. databaseFile may be absent but must be a
// string when present. Only projectId and createdAtUnixMs are returned.
std::optional<ManifestIdentity> read_manifest_identity(std::string_view text) {
  nlohmann::json manifest = nlohmann::json::parse(text, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) return std::nullopt;
  auto has = [&](const char* key, bool integer) {
    auto it = manifest.find(key);
    if (it == manifest.end()) return false;
    if (!integer) return it->is_string();
    return it->is_number_integer() &&
           (!it->is_number_unsigned() || it->get<uint64_t>() <= uint64_t(INT64_MAX));
  };
  for (const char* key : {"audioDir", "notesDir", "outboxDir", "projectId", "serverMirrorAudioDir",
                          "serverMirrorNotesDir", "teamName"})
    if (!has(key, false)) return std::nullopt;
  for (const char* key : {"createdAtUnixMs", "schemaVersion", "updatedAtUnixMs"})
    if (!has(key, true)) return std::nullopt;
  if (manifest.contains("databaseFile") && !manifest["databaseFile"].is_string()) return std::nullopt;
  return ManifestIdentity{manifest["projectId"].get<std::string>(),
                          manifest["createdAtUnixMs"].get<int64_t>()};
}

std::string manifest_text(const ManifestIdentity& identity, std::string_view team_name,
                          int64_t updated_at_unix_ms) {
  // ordered_json keeps this insertion order; databaseFile is always the default name, whatever an
  // earlier manifest held.
  nlohmann::ordered_json manifest;
  manifest["audioDir"] = kAudioDir;
  manifest["createdAtUnixMs"] = identity.created_at_unix_ms;
  manifest["databaseFile"] = default_database_file();
  manifest["notesDir"] = kNotesDir;
  manifest["outboxDir"] = kOutboxDir;
  manifest["projectId"] = identity.project_id;
  manifest["schemaVersion"] = kManifestSchemaVersion;
  manifest["serverMirrorAudioDir"] = kServerMirrorAudioDir;
  manifest["serverMirrorNotesDir"] = kServerMirrorNotesDir;
  manifest["teamName"] = std::string(team_name);
  manifest["updatedAtUnixMs"] = updated_at_unix_ms;
  return manifest.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Result<fs::path> choose_project_dir(const fs::path& documents_dir, std::string_view team) {
  const std::string slug = project_slug(team);
  const std::string key = team_name_key(team);
  // A slug of no letters or digits names no production: every such name
  // would share it. Those, and names whose slug folder another production
  // holds, get the slug with a digest of the name.
  const bool distinct = !slug_letters(team).empty();
  const std::string unique = slug + "-" + short_digest(key);
  std::string other;
  // Folders made by earlier releases stay where they are until a current one appears.
  for (const char* root : {kProjectsRoot, kEarlierProjectsRoot}) {
    const fs::path plain = documents_dir / root / slug;
    std::error_code ec;
    const Owner owner = folder_owner(plain, key, other);
    // The plain folder is taken when its manifest names this production, or when the name has
    // letters and the folder exists without a readable owner.
    if (owner == Owner::this_production || (distinct && owner == Owner::nobody && fs::exists(plain, ec)))
      return plain;
    const fs::path digest = documents_dir / root / unique;
    // The digest folder is taken when it exists and is not held by another production.
    if (folder_owner(digest, key, other) != Owner::another_production && fs::exists(digest, ec))
      return digest;
  }
  const fs::path root = documents_dir / kProjectsRoot;
  // Reached only when no candidate folder was taken in either root; new folders always go under
  // the current root.
  if (distinct && folder_owner(root / slug, key, other) == Owner::nobody) return root / slug;
  if (folder_owner(root / unique, key, other) != Owner::another_production) return root / unique;
  // `other` was set by the folder_owner call just before, which found another production.
  return fail("The project folder " + path_to_text(root / unique) + " holds the production " + other +
              "; rename or move it to open " + std::string(team) + ".");
}

Result<ProjectFolder> prepare_project_folder(const fs::path& documents_dir, std::string_view team_name) {
  std::string team(trim_whitespace(team_name));
  if (team.empty()) return fail("Production team is required.");
  // An empty documents folder means resolve_documents_dir found none.
  if (documents_dir.empty()) return fail("unknown path");
  VM_TRY(project_dir, choose_project_dir(documents_dir, team));

  ProjectFolder folder;
  folder.project_dir = project_dir;
  folder.notes_dir = project_dir / kNotesDir;
  folder.audio_dir = project_dir / kAudioDir;
  folder.outbox_dir = project_dir / kOutboxDir;
  folder.server_mirror_audio_dir = project_dir / kServerMirrorAudioDir;
  folder.server_mirror_notes_dir = project_dir / kServerMirrorNotesDir;
  folder.database_path = project_dir / default_database_file();
  folder.manifest_path = project_dir / kManifestFile;
  for (const fs::path* dir : {&folder.project_dir, &folder.notes_dir, &folder.audio_dir, &folder.outbox_dir,
                              &folder.server_mirror_audio_dir, &folder.server_mirror_notes_dir}) {
    if (auto created = create_folder(*dir); !created) return fail(created.error());
  }

  int64_t now = now_unix_ms();
  // Worked example: at now 1234 a new project gets the id "project-1234".
  ManifestIdentity identity{"project-" + std::to_string(now), now};
  bool identity_kept = false;
  if (auto text = read_text_file(folder.manifest_path)) {
    // A manifest that fails any check in read_manifest_identity is replaced with a fresh identity,
    // so the project id changes.
    if (auto kept = read_manifest_identity(*text)) {
      identity = *kept;
      identity_kept = true;
    }
  }
  // Every storage command rewrites the manifest on the main thread. When only the
  // update time moves, the rename alone is enough: a crash leaves the old or the new
  // file, and a lost update time is harmless. A new identity is flushed to disk.
  if (auto written =
          write_file_atomically(folder.manifest_path, manifest_text(identity, team, now), !identity_kept);
      !written)
    return fail(written.error());
  folder.project_id = identity.project_id;
  return folder;
}

Result<ProjectFolder> ensure_project_folder(const fs::path& documents_dir, std::string_view team_name) {
  VM_TRY(folder, prepare_project_folder(documents_dir, team_name));
  // A database failure leaves the folders and manifest already written in place.
  if (auto database = ensure_sqlite_database(folder.database_path); !database) return fail(database.error());
  return std::move(folder);
}

// Full paths of the project's parts, keys in insertion order.
nlohmann::ordered_json project_folder_info(const ProjectFolder& folder) {
  nlohmann::ordered_json info;
  info["audioDir"] = path_to_text(folder.audio_dir);
  info["databasePath"] = path_to_text(folder.database_path);
  info["manifestPath"] = path_to_text(folder.manifest_path);
  info["notesDir"] = path_to_text(folder.notes_dir);
  info["outboxDir"] = path_to_text(folder.outbox_dir);
  info["projectId"] = folder.project_id;
  info["projectDir"] = path_to_text(folder.project_dir);
  info["serverMirrorAudioDir"] = path_to_text(folder.server_mirror_audio_dir);
  info["serverMirrorNotesDir"] = path_to_text(folder.server_mirror_notes_dir);
  return info;
}

}  // namespace vm
