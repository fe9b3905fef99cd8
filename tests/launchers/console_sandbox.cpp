/*
 * Builds a throwaway console directory on a tmpfs and runs programs in it as a chosen user.
 * Unavailable() is asked first, then Mount() enters the private namespaces and makes the
 * subdirectories, which WriteFile() and CopyFile() fill. RunAs() and SpawnAndWait() share one
 * child path, BecomeAndExec(), and report an exit status or 128 plus the signal number. RunAs()
 * polls with a limit and collects output through unlinked temporary files, while SpawnAndWait()
 * blocks and discards it.
 */
#include "console_sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#ifndef ZUL_CONSOLE_DIR
#error "ZUL_CONSOLE_DIR must name the console directory of the file services"
#endif

namespace console_sandbox {
namespace {

std::string MountPoint() {
  // Trailing slashes go, so "/a/b/" becomes "/a/b"; the size check keeps a lone "/" from becoming
  // empty.
  std::string dir = ConsoleDir();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string ReadFd(int fd) {
  std::string text;
  // The child wrote through a duplicate of this descriptor, which shares its offset, so reading
  // would otherwise start at the end.
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

// Child side of a start: never returns.
[[noreturn]] void BecomeAndExec(uid_t uid, const std::string& cwd, int out_fd, int err_fd,
                                const char* path, char* const argv[], char* const envp[],
                                int (*prepare)() = nullptr) {
  // Done while still root, so uid itself needs no access to the path. Statuses 120 to 124 each
  // name the kind of step that failed, though a program may also exit with one of them.
  if (chdir(cwd.c_str()) != 0) _exit(120);
  if (out_fd >= 0 && dup2(out_fd, 1) < 0) _exit(121);
  if (err_fd >= 0 && dup2(err_fd, 2) < 0) _exit(121);
  if (uid != 0) {
    // Groups go first: after setuid() the process no longer has the privilege to change them.
    if (setgroups(0, nullptr) != 0 || setgid(kNogroup) != 0 || setuid(uid) != 0) _exit(122);
  }
  if (prepare != nullptr && prepare() != 0) _exit(124);
  execve(path, argv, envp);
  // _exit() skips the exit handlers and stdio buffers inherited from the parent, which would
  // otherwise run or be flushed twice.
  _exit(123);
}

// Waits for pid at most 30 seconds, then kills it.
int WaitBounded(pid_t pid) {
  int wstatus = 0;
  const timespec pause = {0, 2 * 1000 * 1000};
  // 15000 rounds of 2 ms make the 30 seconds.
  for (int i = 0; i < 15000; ++i) {
    const pid_t r = waitpid(pid, &wstatus, WNOHANG);
    // A child ended by SIGKILL (9) gives 137.
    if (r == pid) return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    if (r < 0 && errno != EINTR) return -1;
    nanosleep(&pause, nullptr);
  }
  kill(pid, SIGKILL);
  // Reaps the killed child so that no zombie stays; a timeout is reported as -1 all the same.
  waitpid(pid, &wstatus, 0);
  return -1;
}

// The result borrows the strings' storage, so they must outlive it unchanged. The closing null is
// what execve() needs, and an empty input yields just that null.
std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> ptrs;
  for (const std::string& s : strings) ptrs.push_back(const_cast<char*>(s.c_str()));
  ptrs.push_back(nullptr);
  return ptrs;
}

}  // namespace

std::string ConsoleDir() { return ZUL_CONSOLE_DIR; }

std::string Unavailable() {
  if (getuid() != 0 || geteuid() != 0) return "needs to run as root";
  std::ifstream uid_map("/proc/self/uid_map");
  unsigned long inside = 1, outside = 1, count = 0;
  if (!(uid_map >> inside >> outside >> count) || inside != 0 || outside != 0 ||
      count != 4294967295UL) {
    return "needs root of the initial user namespace (set-user-ID root must mean root)";
  }
  if (ConsoleDir().empty() || ConsoleDir()[0] != '/') return "console directory is not absolute";
  return "";
}

std::string EnterPrivateNamespaces() {
  // Once per process: a trace segment attached in one IPC namespace must not
  // be used from another.
  static const std::string error = []() -> std::string {
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) {
      return std::string("cannot enter private namespaces: ") + strerror(errno);
    }
    // A new mount namespace keeps the propagation of the old one, so on shared mounts a later
    // mount would still show outside.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("cannot make the mounts private: ") + strerror(errno);
    }
    return "";
  }();
  return error;
}

bool MakeDirs(const std::string& dir, mode_t mode) {
  // For "/a/b" this stops at 2 and 4, making "/a" and then "/a/b"; starting at 1 skips the root.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  // mkdir() is subject to the umask and leaves an existing directory as it is, so owner and mode
  // are set again, for the last directory only.
  return chown(dir.c_str(), 0, 0) == 0 && chmod(dir.c_str(), mode) == 0;
}

std::string Mount() {
  const std::string error = EnterPrivateNamespaces();
  if (!error.empty()) return error;
  const std::string point = MountPoint();
  // The mount point itself is the only trace left outside the namespace.
  struct stat st;
  if (stat(point.c_str(), &st) != 0 && !MakeDirs(point, 0755)) {
    return "cannot create " + point + ": " + strerror(errno);
  }
  // Deliberately without MS_NOSUID: the launchers are installed here.
  if (mount("zul-console", point.c_str(), "tmpfs", MS_NODEV, "mode=0755") != 0) {
    return "cannot mount a tmpfs on " + point + ": " + strerror(errno);
  }
  for (const char* sub : {"bin", "sbin", "out"}) {
    if (!MakeDirs(ConsoleDir() + sub, 0755)) return std::string("cannot create ") + sub;
  }
  return "";
}

// Detaching works even while files below are still in use.
void Unmount() { umount2(MountPoint().c_str(), MNT_DETACH); }

bool WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  // close() stands first so that the descriptor is released even after a failed or short write.
  return close(fd) == 0 && ok && chown(path.c_str(), 0, 0) == 0 && chmod(path.c_str(), mode) == 0;
}

bool CopyFile(const std::string& src, const std::string& dst, mode_t mode) {
  std::ifstream in(src, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  // A new file replaces the old one, so a copy still being executed cannot make the open fail.
  unlink(dst.c_str());
  return WriteFile(dst, content.str(), mode);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

RunResult RunAs(uid_t uid, const std::string& path, const std::vector<std::string>& argv,
                const std::vector<std::string>& env, const std::string& cwd, int (*prepare)()) {
  RunResult result;
  char out_name[] = "/tmp/zul-launcher-out-XXXXXX";
  char err_name[] = "/tmp/zul-launcher-err-XXXXXX";
  // Files rather than pipes: the parent reads only after the wait, and a full pipe would block the
  // child until the timeout.
  const int out_fd = mkostemp(out_name, O_CLOEXEC);
  const int err_fd = mkostemp(err_name, O_CLOEXEC);
  if (out_fd >= 0) unlink(out_name);
  if (err_fd >= 0) unlink(err_name);
  if (out_fd < 0 || err_fd < 0) {
    if (out_fd >= 0) close(out_fd);
    if (err_fd >= 0) close(err_fd);
    return result;
  }
  std::vector<char*> args = Pointers(argv);
  std::vector<char*> envp = Pointers(env);
  const pid_t pid = fork();
  if (pid == 0) {
    BecomeAndExec(uid, cwd, out_fd, err_fd, path.c_str(), args.data(), envp.data(), prepare);
  }
  if (pid > 0) {
    result.pid = pid;
    result.status = WaitBounded(pid);
    result.out = ReadFd(out_fd);
    result.err = ReadFd(err_fd);
  }
  close(out_fd);
  close(err_fd);
  return result;
}

int SpawnAndWait(uid_t uid, const char* path, char* const argv[], char* const envp[]) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_WRONLY);
    BecomeAndExec(uid, "/", null_fd, null_fd, path, argv, envp);
  }
  if (pid < 0) return -1;
  // A plain blocking wait: polling would add its own period to every timing.
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

}  // namespace console_sandbox
