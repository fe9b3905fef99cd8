/*
 * Starts xtrdump as a child whose output comes back through a pipe, and gives tests bounded ways
 * to wait for that output. The id of each forked child goes into a list kept in this file, which
 * the cleanup walks later, so a test may wait for a child itself or leave it to the cleanup.
 * Reading appends to the caller's string, so successive waits build one transcript.
 */
#include "xtrdump_test_util.h"

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace xtr_test {

const char kXtrdump[] = ZUL_BIN_DIR "/xtrdump";

namespace {
std::vector<pid_t> started;
}  // namespace

void KillStartedXtrdumps() {
  for (pid_t pid : started) {
    // Only a child not reaped yet: a reaped one's id may be anyone's now.
    if (waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  started.clear();
}

pid_t StartXtrdump(const std::vector<std::string>& args, int* out_fd) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    setpgid(0, 0);  // a job of its own, so job-control stops reach it
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[1]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kXtrdump));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kXtrdump, argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and stdio buffers that fork
    // copied from the test.
    _exit(127);
  }
  // While the parent held this write end, the pipe would not report end of file after the child
  // ends.
  close(fds[1]);
  *out_fd = fds[0];
  if (pid > 0) started.push_back(pid);
  return pid;
}

ChildResult RunXtrdump(const std::vector<std::string>& args) {
  int fd;
  pid_t pid = StartXtrdump(args, &fd);
  return WaitChild(pid, fd, 20000);
}

bool ReadUntil(int fd, std::string* out, const std::string& want, int timeout_ms) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (out->find(want) != std::string::npos) return true;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed > timeout_ms) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof(buf));
      if (n <= 0) return out->find(want) != std::string::npos;
      out->append(buf, static_cast<size_t>(n));
    }
  }
}

bool WaitFor(const std::function<bool()>& cond, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 5) {
    if (cond()) return true;
    usleep(5000);
  }
  // A last look, so a condition met during the final sleep still counts.
  return cond();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    // Text after the last newline is a line too: "a\nb" gives two lines, "a\n" only one.
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

}  // namespace xtr_test
