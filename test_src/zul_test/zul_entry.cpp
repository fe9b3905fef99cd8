// zul_test: reads the options and runs the program (zul_loop).

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "zul_loop.h"
#include "zul_options.h"

namespace {

// A descriptor among 0-2 that is closed at start would be taken by the
// server socket or the script file, and its input or output mixed with the
// protocol's.
void openMissingStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one, as the lower ones are open.
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) {
      if (opened >= 0) ::close(opened);
      std::_Exit(kSocketFailureStatus);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  openMissingStandardDescriptors();
  // A write on a connection the server has closed must fail, not kill us: the
  // receive path notices the close and ends the program with its message.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);

  ZulOptions options;
  std::string error;
  if (!parseOptions(argc, argv, std::getenv("ZUL_HOST"), std::getenv("ZUL_PORT"), options, error)) {
    std::cerr << "zul_test: " << error << "\nTry 'zul_test --help' for more information."
              << std::endl;
    std::exit(kUsageStatus);
  }
  if (options.help) {
    std::cout << usageText() << std::flush;
    std::exit(0);
  }
  if (options.version) {
    std::cout << versionText() << std::flush;
    std::exit(0);
  }
  int status = runProgram(options);
  std::cout << std::flush;
  // Like every way out of the program, without destroying the client.
  std::exit(status);
}
