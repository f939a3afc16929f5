// The notices of the link probe, which exists only to learn which shared libraries
// the desktop loads before its own notices are written.
#include "app/third_party_notices.h"

namespace vm {
CompressedText embedded_third_party_notices() { return {}; }
}  // namespace vm
