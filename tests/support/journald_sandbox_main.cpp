// journald-sandbox: runs one command beside a private systemd-journald, for
// shell tests.
//   journald-sandbox JOURNAL_DIR COMMAND [ARG...]
// Enters a mount namespace of its own, starts journald there with its
// journal in JOURNAL_DIR, runs COMMAND (which sees JOURNAL_DIR in the
// environment variable JOURNAL_DIR), lets journald write everything out and
// stops it. Read the result afterwards with
//   journalctl --directory JOURNAL_DIR -o json ...
// Exit status: COMMAND's; 77 when the sandbox cannot run here (a test
// skips then); 125 on a usage error.
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "journald_sandbox.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: journald-sandbox JOURNAL_DIR COMMAND [ARG...]\n");
    return 125;
  }
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    fprintf(stderr, "journald-sandbox: no mount namespace of our own: %s\n", strerror(errno));
    return 77;
  }
  zul_test::JournaldSandbox journald(argv[1]);
  std::string why;
  if (!journald.Start(&why)) {
    fprintf(stderr, "journald-sandbox: %s\n", why.c_str());
    return 77;
  }
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("JOURNAL_DIR", journald.journal_dir().c_str(), 1);
    execvp(argv[2], argv + 2);
    fprintf(stderr, "journald-sandbox: cannot run %s: %s\n", argv[2], strerror(errno));
    _exit(127);
  }
  int status = 0;
  while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  journald.Sync();
  journald.Stop();
  if (pid < 0) return 125;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
