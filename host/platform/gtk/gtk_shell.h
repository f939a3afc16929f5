#pragma once
// The Linux desktop shell: a GTK 3 window holding a WebKitGTK webview. This header
// stays free of GTK so the host's entry can include it.

#include <memory>

#include "platform/platform.h"

namespace vm {

std::unique_ptr<DesktopShell> make_gtk_shell();

}  // namespace vm
