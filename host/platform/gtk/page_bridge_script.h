#pragma once
// The page side of the bridge, run in the document before any of its own scripts.

namespace vm::gtk {
extern const char* const kPageBridgeScript;
}  // namespace vm::gtk
