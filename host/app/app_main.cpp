// vellumark-desktop: the notebook's window. It takes no command-line arguments.
#include "app/run.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/startup_trace.h"

int main() {
  vm::startup_mark("main");
  return vm::run(vm::make_gtk_shell(), vm::embedded_web_assets());
}
