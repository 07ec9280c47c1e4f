// The executable: the shell on the GTK backend.
#include <string>
#include <vector>

#include "framework/gtk.h"
#include "shell.h"

int main(int argc, char** argv) {
  return kvshell::start_shell(fw::make_gtk_backend(), std::vector<std::string>(argv, argv + argc));
}
