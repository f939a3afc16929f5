// vellumark-desktop: the notebook's window. Its arguments are links to open
// (vellumark://invite/TOKEN and the like), as the desktop entry passes them.
#include <string>
#include <vector>

#include "app/run.h"
#include "app/third_party_notices.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/startup_trace.h"

int main(int argc, char** argv) {
  vm::startup_mark("main");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return vm::run(vm::make_gtk_shell(), vm::embedded_web_assets(), std::move(args),
                 [] { return vm::unpack_text(vm::embedded_third_party_notices()); });
}
