#pragma once
// The scripts the window runs in the page before the document's own, built from
// web/bridge/ by the same step as the bundle (tools/web_assets.cmake) and compiled in:
//   "page-bridge.js"    defines window.__vellumark, the page side of the bridge;
//   "startup-paint.js"  reports the first contentful paint (only when start-up is traced).

#include <string_view>

namespace vm::gtk {

// The script's text; empty when the build holds no such script.
std::string_view embedded_page_script(std::string_view file_name);

}  // namespace vm::gtk
