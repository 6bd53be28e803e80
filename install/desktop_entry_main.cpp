// Build tool: prints the desktop entry that starts the executable given as the only argument.
#include <cstdio>

#include "install/install.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: varek_desktop_entry <executable>\n", stderr);
    return 2;
  }
  auto entry = install::desktop_entry(argv[1]);
  if (!entry) {
    std::fprintf(stderr, "%s\n", entry.error().c_str());
    return 1;
  }
  std::fputs(entry->c_str(), stdout);
  return 0;
}
