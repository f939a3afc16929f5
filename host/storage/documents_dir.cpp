/*
 * Finds the Documents folder through an environment lookup, trying in order: the
 * VELLUMARK_DOCUMENTS_DIR override, an absolute XDG_DOCUMENTS_DIR, the user-dirs.dirs file under
 * XDG_CONFIG_HOME or ~/.config, then ~/Documents. Without HOME only the first two can answer. The
 * overload without arguments reads the process environment.
 */
#include "storage/documents_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vm {

namespace {

// Unset and empty variables are treated alike.
std::optional<std::string> non_empty(const EnvironmentLookup& env, const std::string& name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// The user-dirs file's shell-like quoting: backslash escapes the next character.
std::string unquote(const std::string& quoted) {
  // Worked example: a\"b gives a"b; a lone trailing backslash is kept as is.
  std::string out;
  for (size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '\\' && i + 1 < quoted.size()) ++i;
    out.push_back(quoted[i]);
  }
  return out;
}

}  // namespace

std::optional<std::filesystem::path> documents_dir_from_user_dirs(const std::string& text,
                                                                  const std::filesystem::path& home) {
  std::istringstream lines(text);
  std::string line;
  std::optional<std::filesystem::path> found;
  // Later matching lines override earlier ones, since the loop keeps going after a match.
  while (std::getline(lines, line)) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    static const std::string kKey = "XDG_DOCUMENTS_DIR=";
    if (line.compare(start, kKey.size(), kKey) != 0) continue;
    std::string value = line.substr(start + kKey.size());
    size_t end = value.find_last_not_of(" \t\r");
    value = end == std::string::npos ? "" : value.substr(0, end + 1);
    // The value must be wrapped in double quotes; an unquoted or half-quoted entry is skipped.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = unquote(value.substr(1, value.size() - 2));
    if (value.rfind("$HOME", 0) == 0) {
      std::string rest = value.substr(5);
      // "$HOME" gives home and "$HOME/Docs" gives home/Docs, but "$HOMEDocs" is skipped; other
      // relative values are ignored.
      if (!rest.empty() && rest.front() != '/') continue;
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      found = rest.empty() ? home : home / rest;
    } else if (!value.empty() && value.front() == '/') {
      found = std::filesystem::path(value);
    }
  }
  return found;
}

std::filesystem::path resolve_documents_dir(const EnvironmentLookup& env) {
  if (auto forced = non_empty(env, "VELLUMARK_DOCUMENTS_DIR")) return *forced;
  auto home = non_empty(env, "HOME");
  // Used only when absolute, and even when HOME is unset.
  if (auto xdg = non_empty(env, "XDG_DOCUMENTS_DIR"); xdg && xdg->front() == '/') return *xdg;
  if (home) {
    std::filesystem::path config_home = std::filesystem::path(*home) / ".config";
    if (auto xdg_config = non_empty(env, "XDG_CONFIG_HOME"); xdg_config && xdg_config->front() == '/')
      config_home = *xdg_config;
    std::ifstream file(config_home / "user-dirs.dirs");
    if (file) {
      std::stringstream text;
      text << file.rdbuf();
      // A documents entry that points at the home folder itself means "none set".
      auto dir = documents_dir_from_user_dirs(text.str(), *home);
      if (dir && *dir != std::filesystem::path(*home)) return *dir;
    }
    return std::filesystem::path(*home) / "Documents";
  }
  // No HOME and no absolute XDG value: the empty path, which prepare_project_folder refuses.
  return {};
}

std::filesystem::path resolve_documents_dir() {
  return resolve_documents_dir([](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace vm
