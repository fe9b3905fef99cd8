// svcwrap: runs a daemon command as user 0 (see launcher.h).
#include <unistd.h>

#include "launcher.h"

int main(int argc, char** argv) {
  static const launcher::Identity kSvcwrap = {
      "svcwrap",
      "XDAE   T: -> svcwrap",
      "XDAE   T: <- svcwrap",
      "XDAE   T: <- abnormal exit",
      "usage: svcwrap <command> <options>",
  };
  // environ rather than a third argument of main: the loader may already have
  // removed entries from it.
  return launcher::Run(kSvcwrap, argc, argv, environ);
}
