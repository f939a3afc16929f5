/*
 * Serves bundled, zlib-compressed files by request path, inflating the matching asset and labeling
 * it with a type chosen from its file suffix. Every response, success or error, carries the given
 * content security policy and forbids caching.
 */
#include "bridge/web_assets.h"

#include <zlib.h>

namespace vm {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

WebResponse text_response(int status, std::string text, const std::string& csp) {
  WebResponse r;
  r.status = status;
  r.mime = "text/plain";
  r.body.assign(text.begin(), text.end());
  r.headers = {{"Content-Security-Policy", csp}, {"Cache-Control", "no-store"}};
  return r;
}

}  // namespace

const char* mime_type_for(std::string_view name) {
  static const std::pair<std::string_view, const char*> kTypes[] = {
      {".html", "text/html"},   {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},     {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},    {".jpg", "image/jpeg"},        {".ico", "image/x-icon"},
      {".wav", "audio/wav"},    {".mp3", "audio/mpeg"},        {".webm", "audio/webm"},
      {".woff2", "font/woff2"}, {".txt", "text/plain"},        {".md", "text/markdown"},
  };
  // The first matching suffix wins and the match is case-sensitive, so "logo.PNG" falls to
  // application/octet-stream.
  for (const auto& [ext, type] : kTypes)
    if (ends_with(name, ext)) return type;
  return "application/octet-stream";
}

WebResponse serve_web_asset(std::span<const EmbeddedAsset> assets, std::string_view path,
                            const std::string& csp) {
  // Query and fragment are dropped, then leading slashes: "/app.js?v=2" looks up "app.js", and "/"
  // becomes the entry document.
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) path = kEntryDocument;
  for (const auto& asset : assets) {
    if (path != asset.path) continue;
    WebResponse r;
    r.mime = mime_type_for(asset.path);
    r.body.resize(asset.size);
    uLongf length = static_cast<uLongf>(asset.size);
    // The buffer is sized to the stored length and inflation must fill it exactly; an empty asset
    // skips zlib and is served with an empty body.
    if (asset.size > 0 &&
        (uncompress(r.body.data(), &length, asset.data, static_cast<uLong>(asset.compressed_size)) != Z_OK ||
         length != asset.size))
      return text_response(500, "The bundled file " + std::string(path) + " is damaged.", csp);
    r.headers = {{"Content-Security-Policy", csp}, {"Cache-Control", "no-store"}};
    return r;
  }
  return text_response(404, "Not found: " + std::string(path), csp);
}

}  // namespace vm
