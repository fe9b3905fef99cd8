// loadwrap: runs a command of the restore family as user 0 (see launcher.h).
#include <unistd.h>

#include "launcher.h"

int main(int argc, char** argv) {
  static const launcher::Identity kLoadwrap = {
      "loadwrap",
      "XMDA   T: -> loadwrap",
      "XMDA   T: <- loadwrap",
      "XMDA   T: <- abnormal exit",
      "usage: loadwrap <command> <options>",
  };
  // environ rather than a third argument of main: the loader may already have
  // removed entries from it.
  return launcher::Run(kLoadwrap, argc, argv, environ);
}
