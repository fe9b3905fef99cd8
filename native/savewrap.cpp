// savewrap: runs a command of the backup family as user 0 (see launcher.h).
#include <unistd.h>

#include "launcher.h"

int main(int argc, char** argv) {
  static const launcher::Identity kSavewrap = {
      "savewrap",
      "XMDA   T: -> savewrap",
      "XMDA   T: <- savewrap",
      "XMDA   T: <- abnormal exit",
      "usage: savewrap <command> <options>",
  };
  // environ rather than a third argument of main: the loader may already have
  // removed entries from it.
  return launcher::Run(kSavewrap, argc, argv, environ);
}
