#include "journald_sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace zul_test {

namespace {

// Room for bursts and benchmarks: no rate limit, nothing forwarded anywhere
// outside the sandbox, and journald reads neither the kernel log nor audit.
constexpr const char kJournaldConf[] =
    "[Journal]\n"
    "Storage=volatile\n"
    "RuntimeMaxUse=256M\n"
    "RateLimitIntervalSec=0\n"
    "RateLimitBurst=0\n"
    "ForwardToSyslog=no\n"
    "ForwardToKMsg=no\n"
    "ForwardToConsole=no\n"
    "ForwardToWall=no\n"
    "ReadKMsg=no\n"
    "Audit=no\n";

long long NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string Parent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

bool MakeDirs(const std::string& path) {
  if (Exists(path)) return true;
  if (!MakeDirs(Parent(path))) return false;
  return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

int RemoveOne(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

void RemoveTree(const std::string& path) {
  if (!path.empty()) nftw(path.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
}

// True when this process's mount namespace is neither the one of process 1
// nor the one of the process that started it: a namespace made for this
// process alone (tools/nsrun --mount, or unshare). An unreadable namespace
// of another process means we have no power over it anyway.
bool InPrivateMountNamespace(std::string* why) {
  struct stat self;
  if (stat("/proc/self/ns/mnt", &self) != 0) {
    *why = "cannot inspect this process's mount namespace";
    return false;
  }
  for (std::string other : {std::string("1"), std::to_string(getppid())}) {
    struct stat st;
    if (stat(("/proc/" + other + "/ns/mnt").c_str(), &st) != 0) continue;
    if (self.st_ino == st.st_ino && self.st_dev == st.st_dev) {
      *why = "not in a mount namespace of its own (run it through tools/nsrun --mount)";
      return false;
    }
  }
  return true;
}

// Runs argv with standard output captured; standard error goes to err_path.
int RunCapture(const std::vector<std::string>& argv, std::string* out,
               const std::string& err_path) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    int err = open(err_path.empty() ? "/dev/null" : err_path.c_str(),
                   O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (err >= 0) dup2(err, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return -1;
  }
  char buf[65536];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (out) out->append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string JournaldBinary() {
  for (const char* p : {"/usr/lib/systemd/systemd-journald", "/lib/systemd/systemd-journald"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

JournaldSandbox::JournaldSandbox(std::string journal_dir) : journal_dir_(std::move(journal_dir)) {}

JournaldSandbox::~JournaldSandbox() { Stop(); }

// Hides path behind source (a tmpfs when source is empty). A path that does
// not exist yet is made on a tmpfs laid over its nearest existing parent (or
// on a tmpfs of ours already there), so nothing is ever created in the
// machine's own directories.
bool JournaldSandbox::MountPrivate(const std::string& path, const std::string& source,
                                   std::string* why) {
  auto own_tmpfs = [this](const std::string& dir) {
    for (const auto& t : tmpfs_) {
      if (dir == t || dir.compare(0, t.size() + 1, t + "/") == 0) return true;
    }
    return false;
  };
  auto mount_tmpfs = [&](const std::string& dir) {
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
      *why = "cannot mount a tmpfs on " + dir + ": " + strerror(errno);
      return false;
    }
    mounts_.push_back(dir);
    tmpfs_.push_back(dir);
    return true;
  };
  std::string existing = path;
  while (!Exists(existing)) existing = Parent(existing);
  if (existing != path) {
    if (!own_tmpfs(existing) && !mount_tmpfs(existing)) return false;
    if (!MakeDirs(path)) {
      *why = "cannot make " + path + ": " + strerror(errno);
      return false;
    }
  }
  if (source.empty()) return mount_tmpfs(path);
  if (mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    *why = "cannot mount " + source + " over " + path + ": " + strerror(errno);
    return false;
  }
  mounts_.push_back(path);
  return true;
}

// Where syslog(3) sends, and where journald listens for it.
constexpr char kDevLog[] = "/dev/log";
constexpr char kJournalDevLog[] = "/run/systemd/journal/dev-log";

// Makes /dev/log a link to journald's socket in /run/systemd/journal. A host
// without systemd may have no /dev/log or a socket of another log daemon
// there, and /dev belongs to the whole machine; so the link goes into an
// overlay of /dev, with the file systems mounted below /dev (pts, shm, ...)
// mounted again on top of it.
bool JournaldSandbox::PrivateDevLog(std::string* why) {
  char target[sizeof kJournalDevLog + 1] = {};
  const ssize_t n = readlink(kDevLog, target, sizeof target - 1);
  if (n >= 0 && std::string(target, static_cast<size_t>(n)) == kJournalDevLog) return true;

  std::vector<std::string> below;
  std::ifstream mountinfo("/proc/self/mountinfo");
  for (std::string line; std::getline(mountinfo, line);) {
    // "id parent major:minor root mount-point ...": one name below /dev.
    std::istringstream fields(line);
    std::string skip, point;
    fields >> skip >> skip >> skip >> skip >> point;
    if (point.compare(0, 5, "/dev/") != 0 || point.find('/', 5) != std::string::npos) continue;
    if (std::find(below.begin(), below.end(), point) == below.end()) below.push_back(point);
  }
  // Each descriptor holds the mount that is on top there now.
  std::vector<int> held;
  for (const std::string& point : below) held.push_back(open(point.c_str(), O_PATH | O_DIRECTORY));

  const std::string layer = work_dir_ + "/dev-layer";
  bool ok = MakeDirs(layer) && MountPrivate(layer, "", why);
  if (ok && (mkdir((layer + "/upper").c_str(), 0755) != 0 ||
             mkdir((layer + "/work").c_str(), 0755) != 0)) {
    *why = "cannot make the /dev layer: " + std::string(strerror(errno));
    ok = false;
  }
  if (ok) {
    const std::string options =
        "lowerdir=/dev,upperdir=" + layer + "/upper,workdir=" + layer + "/work";
    if (mount("overlay", "/dev", "overlay", MS_NOSUID, options.c_str()) != 0) {
      *why = "cannot lay an overlay over /dev: " + std::string(strerror(errno));
      ok = false;
    } else {
      mounts_.push_back("/dev");
    }
  }
  for (size_t i = 0; ok && i < below.size(); ++i) {
    if (held[i] < 0) continue;
    const std::string source = "/proc/self/fd/" + std::to_string(held[i]);
    if (mount(source.c_str(), below[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      *why = "cannot mount " + below[i] + " again: " + strerror(errno);
      ok = false;
    } else {
      mounts_.push_back(below[i]);
    }
  }
  for (const int fd : held) {
    if (fd >= 0) close(fd);
  }
  if (ok && ((unlink(kDevLog) != 0 && errno != ENOENT) || symlink(kJournalDevLog, kDevLog) != 0)) {
    *why = "cannot make /dev/log: " + std::string(strerror(errno));
    ok = false;
  }
  return ok;
}

bool JournaldSandbox::Start(std::string* why) {
  std::string ignored;
  if (why == nullptr) why = &ignored;
  const std::string journald = JournaldBinary();
  if (journald.empty()) {
    *why = "systemd-journald is not installed";
    return false;
  }
  if (!InPrivateMountNamespace(why)) return false;

  char tmpl[] = "/tmp/journald-sandbox.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    *why = std::string("mkdtemp: ") + strerror(errno);
    return false;
  }
  work_dir_ = tmpl;
  if (journal_dir_.empty()) {
    journal_dir_ = work_dir_ + "/journal";
    own_journal_dir_ = true;
  }
  if (!MakeDirs(journal_dir_) || mkdir((work_dir_ + "/etc").c_str(), 0755) != 0) {
    *why = "cannot make the sandbox's directories";
    return false;
  }
  std::ofstream(work_dir_ + "/etc/journald.conf") << kJournaldConf;

  // Once /run/systemd is private, every client in this namespace talks to
  // the sandbox's journald; journald itself keeps its files in the journal
  // directory (Storage=volatile writes under /run/log/journal).
  // Its configuration replaces /etc/systemd, which must exist: a tmpfs over
  // /etc would hide far more than journald's settings.
  if (!Exists("/etc/systemd")) {
    *why = "no /etc/systemd to lay the sandbox's configuration over";
    Stop();
    return false;
  }
  if (!MountPrivate("/run/systemd", "", why) || !MakeDirs("/run/systemd/journal") ||
      !MountPrivate("/run/log/journal", journal_dir_, why) ||
      !MountPrivate("/etc/systemd", work_dir_ + "/etc", why) || !PrivateDevLog(why)) {
    Stop();
    return false;
  }

  // journald says READY=1 on the notification socket once it serves.
  const std::string notify_path = work_dir_ + "/notify";
  int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", notify_path.c_str());
  if (notify < 0 || bind(notify, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    *why = std::string("notification socket: ") + strerror(errno);
    if (notify >= 0) close(notify);
    Stop();
    return false;
  }

  const std::string log = work_dir_ + "/journald.log";
  fflush(stdout);
  fflush(stderr);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // A test that dies (a crash, a time-out kill) takes its journald along
    // instead of leaving it running in the namespace.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(0);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    std::string env_notify = "NOTIFY_SOCKET=" + notify_path;
    char* const argv[] = {const_cast<char*>(journald.c_str()), nullptr};
    char* const envp[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
                          const_cast<char*>(env_notify.c_str()), nullptr};
    execve(journald.c_str(), argv, envp);
    _exit(127);
  }
  if (pid_ < 0) {
    *why = std::string("fork: ") + strerror(errno);
    close(notify);
    Stop();
    return false;
  }

  bool ready = false;
  const long long deadline = NowMs() + 20000;
  while (!ready && NowMs() < deadline) {
    pollfd p{notify, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char buf[4096];
      ssize_t n = recv(notify, buf, sizeof(buf) - 1, 0);
      if (n > 0) {
        buf[n] = 0;
        std::string text = std::string("\n") + buf;
        ready = text.find("\nREADY=1") != std::string::npos;
      }
    }
    int status;
    if (!ready && waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
  }
  close(notify);
  if (!ready) {
    *why = "systemd-journald did not become ready: " + Log();
    Stop();
    return false;
  }
  return true;
}

bool JournaldSandbox::Sync() {
  if (pid_ <= 0) return false;
  return RunCapture({"journalctl", "--sync"}, nullptr, work_dir_ + "/journalctl.err") == 0;
}

std::vector<nlohmann::json> JournaldSandbox::Records(const std::vector<std::string>& matches) {
  Sync();
  std::vector<std::string> argv = {"journalctl", "--directory=" + journal_dir_, "--no-pager", "-o",
                                   "json"};
  argv.insert(argv.end(), matches.begin(), matches.end());
  std::string out;
  RunCapture(argv, &out, work_dir_ + "/journalctl.err");
  std::vector<nlohmann::json> records;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) records.push_back(std::move(j));
  }
  return records;
}

std::vector<nlohmann::json> JournaldSandbox::WaitForRecords(const std::vector<std::string>& matches,
                                                            size_t count, int timeout_ms) {
  const long long deadline = NowMs() + timeout_ms;
  for (;;) {
    std::vector<nlohmann::json> got = Records(matches);
    if (got.size() >= count || NowMs() >= deadline) return got;
    usleep(50000);
  }
}

std::string JournaldSandbox::Log() const {
  std::ifstream in(work_dir_ + "/journald.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void JournaldSandbox::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    const long long deadline = NowMs() + 10000;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (NowMs() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      usleep(10000);
    }
    pid_ = -1;
  }
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  mounts_.clear();
  tmpfs_.clear();
  if (own_journal_dir_) {
    RemoveTree(work_dir_);
  } else if (!work_dir_.empty()) {
    // The journal stays where the caller asked for it.
    for (const char* f :
         {"/etc/journald.conf", "/etc", "/notify", "/journald.log", "/journalctl.err", ""}) {
      remove((work_dir_ + f).c_str());
    }
  }
  work_dir_.clear();
}

}  // namespace zul_test
