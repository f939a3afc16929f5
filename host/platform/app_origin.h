#pragma once
// The private origin the window serves the notebook's document under, and one
// request of the page to it with its answer. The origin never changes: the
// webview's local storage is keyed by it.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vm {

inline constexpr std::string_view kAppScheme = "vellumark-app";
inline constexpr std::string_view kAppOrigin = "vellumark-app://notebook";

// One request of the page to the app origin.
struct WebRequest {
  std::string method;  // "GET", "POST"
  std::string path;    // with the query, if any
  std::vector<uint8_t> body;
};

struct WebResponse {
  int status = 200;
  std::string mime;
  std::vector<uint8_t> body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The URL of a path under the app origin.
std::string app_url(std::string_view path);
// Whether a URL belongs to the app origin (scheme and host exactly).
bool is_app_url(std::string_view url);

}  // namespace vm
