// vellumark-desktop: the notebook's window. It takes no command-line arguments.
#include "platform/gtk/gtk_shell.h"
#include "run.h"

int main() { return vm::run(vm::make_gtk_shell(), vm::embedded_web_assets()); }
