#pragma once
// The page side of the bridge, run in the document before any of its own scripts.

namespace vm::gtk {
extern const char* const kPageBridgeScript;
// Reports the first contentful paint; added only when start-up is traced.
extern const char* const kStartupPaintScript;
}  // namespace vm::gtk
