/*
 * Checks how the embedded web bundle is served and which origins the app accepts. Test files are
 * zlib-compressed into EmbeddedAsset entries, each holding a path, the packed bytes, their packed
 * length and the unpacked size. serve_web_asset is then asked for request paths and must return a
 * status, a MIME type, the unpacked body and a Content-Security-Policy header first. The later
 * tests check that is_app_url accepts only the app scheme and host, and that service_origin and
 * loopback_service_url reduce a service URL to an origin or a loopback URL, or refuse it. They
 * also check that content_security_policy names each expected directive.
 */
#include "bridge/web_assets.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "bridge/content_security_policy.h"

namespace vm {
namespace {

// Owns a packed file's path and bytes for as long as the EmbeddedAsset entries that point into
// them; size is the length before compression.
struct PackedFile {
  std::string path;
  std::vector<unsigned char> data;
  size_t size;
};

// Compresses at zlib level 9 into a buffer first sized by compressBound, the worst case, then
// shrinks it to the length compress2 wrote back into n.
PackedFile pack(std::string path, const std::string& text) {
  uLongf n = compressBound(text.size());
  std::vector<unsigned char> out(n);
  compress2(out.data(), &n, reinterpret_cast<const Bytef*>(text.data()), text.size(), 9);
  out.resize(n);
  return {std::move(path), std::move(out), text.size()};
}

// Copies the body byte for byte into a string so it compares directly with the expected text.
std::string body_text(const WebResponse& r) { return std::string(r.body.begin(), r.body.end()); }

TEST(WebAssets, ServesBundleFilesDecompressedWithThePolicyHeader) {
  // The 3000 repeated bytes compress well below their size, so that entry's packed length and
  // unpacked size differ widely.
  std::vector<PackedFile> files = {pack("index.html", "<!doctype html><p>hi</p>"),
                                   pack("app.js", "export {};"),
                                   pack("assets/message-received.mp3", std::string(3000, 'm'))};
  std::vector<EmbeddedAsset> assets;
  // Entries only borrow the path and data pointers from files, so files must stay unchanged in
  // size and place while assets is in use.
  for (auto& f : files) assets.push_back({f.path.c_str(), f.data.data(), f.data.size(), f.size});
  const std::string csp = "default-src 'self'";

  // An empty path and "/" both resolve to index.html, and a query string is dropped before lookup.
  // A path climbing with ".." is not found, and the 404 body names the path without its leading
  // slash.
  struct Case {
    const char* path;
    int status;
    const char* mime;
    std::string body;
  } cases[] = {
      {"/index.html", 200, "text/html", "<!doctype html><p>hi</p>"},
      {"/", 200, "text/html", "<!doctype html><p>hi</p>"},
      {"", 200, "text/html", "<!doctype html><p>hi</p>"},
      {"/app.js", 200, "text/javascript", "export {};"},
      {"/assets/message-received.mp3?v=1", 200, "audio/mpeg", std::string(3000, 'm')},
      {"/missing.js", 404, "text/plain", "Not found: missing.js"},
      {"/../index.html", 404, "text/plain", "Not found: ../index.html"},
  };
  for (const auto& c : cases) {
    WebResponse r = serve_web_asset(assets, c.path, csp);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.mime, c.mime) << c.path;
    EXPECT_EQ(body_text(r), c.body) << c.path;
    // Every response, 404s included, must carry the policy as its first header.
    ASSERT_FALSE(r.headers.empty());
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Security-Policy", csp})) << c.path;
  }

  // A damaged entry answers 500 instead of serving garbage.
  files[1].data[files[1].data.size() / 2] ^= 0x55;
  // Flipping one byte in the middle of the compressed stream damages it. The entry is pointed at
  // that same buffer again, and the server must answer 500 rather than a body.
  assets[1].data = files[1].data.data();
  EXPECT_EQ(serve_web_asset(assets, "/app.js", csp).status, 500);
}

// The origin must match whole. A bare origin, a path, a query or a fragment are accepted; a longer
// host, another host, the scheme nested inside another URL, another scheme and about:blank are
// refused.
TEST(WebAssets, OnlyTheAppOriginCounts) {
  EXPECT_EQ(app_url("index.html"), "vellumark-app://notebook/index.html");
  for (const char* url : {"vellumark-app://notebook", "vellumark-app://notebook/index.html",
                          "vellumark-app://notebook?invite=abc", "vellumark-app://notebook#x"})
    EXPECT_TRUE(is_app_url(url)) << url;
  for (const char* url : {"vellumark-app://notebook.evil.example/", "vellumark-app://other/index.html",
                          "https://vellumark-app://notebook/", "vellumark://invite/abc", "about:blank"})
    EXPECT_FALSE(is_app_url(url)) << url;
}

TEST(ContentSecurityPolicy, ServiceBaseUrlMustBeHttpsUnlessLoopback) {
  struct Case {
    const char* url;
    const char* origin;  // null: refused
  } cases[] = {
      {"https://api.vellumark.app/v1", "https://api.vellumark.app"},
      {"https://api.vellumark.app:8443", "https://api.vellumark.app:8443"},
      {"HTTPS://Api.Vellumark.App/", "https://api.vellumark.app"},
      {"http://127.0.0.1:8787", "http://127.0.0.1:8787"},
      {"http://localhost:8787/", "http://localhost:8787"},
      {"http://[::1]:8787/api", "http://[::1]:8787"},
      {"http://api.vellumark.app", nullptr},
      {"http://127.0.0.1.evil.example", nullptr},
      {"http://localhost@evil.example", nullptr},
      {"ftp://127.0.0.1", nullptr},
      {"https://", nullptr},
  };
  for (const auto& c : cases) {
    auto origin = service_origin(c.url);
    if (c.origin) {
      ASSERT_TRUE(origin.ok()) << c.url << ": " << origin.error();
      EXPECT_EQ(*origin, c.origin) << c.url;
    } else {
      EXPECT_FALSE(origin.ok()) << c.url;
    }
  }
}

// Unlike service_origin, the result keeps the path with trailing slashes trimmed, and https on
// loopback is taken. A non-loopback host, a user part, a query, a fragment, another scheme and the
// empty string are all refused.
TEST(ContentSecurityPolicy, RunTimeServiceUrlOnlyOnThisComputer) {
  struct Case {
    const char* url;
    const char* taken;  // nullptr: refused
  } cases[] = {
      {"http://127.0.0.1:41234", "http://127.0.0.1:41234"},
      {"http://127.0.0.1:41234/", "http://127.0.0.1:41234"},
      {"HTTP://LOCALHOST:9/api//", "http://localhost:9/api"},
      {"http://[::1]:8787", "http://[::1]:8787"},
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443"},
      {"https://api.vellumark.app", nullptr},
      {"http://192.168.1.4:8787", nullptr},
      {"http://127.0.0.1.example.com:8787", nullptr},
      {"http://user@127.0.0.1:8787", nullptr},
      {"http://127.0.0.1:8787/?next=1", nullptr},
      {"http://127.0.0.1:8787#x", nullptr},
      {"ftp://127.0.0.1:21", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto url = loopback_service_url(c.url);
    if (c.taken) {
      ASSERT_TRUE(url.ok()) << c.url << ": " << url.error();
      EXPECT_EQ(*url, c.taken) << c.url;
    } else {
      EXPECT_FALSE(url.ok()) << c.url;
    }
  }
}

// Directives are found as substrings. The trailing semicolons on script-src and connect-src pin
// those source lists to end there, so no further source can follow.
TEST(ContentSecurityPolicy, NamesEveryDirectiveAndOnlyTheServiceAsNetworkOrigin) {
  std::string csp = content_security_policy("https://api.vellumark.app");
  for (const char* directive :
       {"default-src 'self'", "script-src 'self';", "style-src 'self' 'unsafe-inline'",
        "img-src 'self' data: blob:", "media-src 'self' blob: data:",
        "connect-src 'self' https://api.vellumark.app;", "object-src 'none'", "base-uri 'none'",
        "frame-ancestors 'none'", "worker-src 'none'", "form-action 'none'"})
    EXPECT_NE(csp.find(directive), std::string::npos) << directive;
  // Neither eval nor any wildcard may appear anywhere in the policy.
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
  EXPECT_EQ(csp.find("*"), std::string::npos);
}

}  // namespace
}  // namespace vm
