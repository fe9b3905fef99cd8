// Cost of one trace entry beside its floor and its peers, from runs that
// alternate in one process (repetitions in random interleaving):
// - a selected entry (shared and shadow ring) beside its floor, the buffer
//   lock and unlock (2 system calls);
// - an unselected entry (shadow ring only) beside an LTTng-UST tracepoint
//   recording into its ring buffer, when the bench was built with
//   liblttng-ust-dev and lttng-sessiond is installed;
// - both beside syslog(3) sending the same text to a receiver in another
//   process, through /dev/log of a private mount namespace.
// The number of system calls per entry is checked by the trace tests
// (TraceRobustness.SystemCallsPerEntry), which count them under ptrace.
// Allocations per entry are counted too, and must be zero.
//
// The bench starts itself again as a child in private IPC and mount
// namespaces when it can (as root), so it neither touches this machine's
// trace segment nor its system log, and the LTTng session daemon it starts
// for the comparison is its own: the parent starts the daemon and sets up
// the session, the child registers with it when it starts and runs the
// benchmarks, and the parent stops the daemon afterwards.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vobdtrac.h"

#ifdef ZUL_HAVE_LTTNG_UST
#include "lttng_tp.h"
#endif

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

namespace {
std::atomic<long> allocations{0};
}

// Counts every allocation of the process so the benchmarks can show the
// writer allocates nothing per entry.
extern "C" void* malloc(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}

namespace {

const char kTextT[] = "XBENCH T: -> bench_function";
const char kTextF[] = "XBENCH F: open failed rc=%d name=%s";
bool haveSyslogReceiver = false;

void ReportAllocations(benchmark::State& state, long before) {
  state.counters["allocs_per_entry"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
}

// A second process tracing as fast as it can for the duration of a run.
class Competitor {
 public:
  Competitor() {
    pid_ = fork();
    if (pid_ == 0) {
      for (;;) xtr_trace(kTextT);
    }
  }
  ~Competitor() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

void ResetRing() {
  TRACE_HDR* h = xtr_get_hdr();
  if (h && xtr_lock_buf() == 0) {
    h->begin = h->end = h->oldest = 0;
    xtr_unlock_buf();
  }
}

const char kTextD[] = "XBENCH D: detail value=%d";

void BM_Selected(benchmark::State& state) {
  ResetRing();
  long before = allocations.load();
  for (auto _ : state) xtr_trace(kTextT);
  ReportAllocations(state, before);
}
BENCHMARK(BM_Selected);

void BM_SelectedF2(benchmark::State& state) {
  ResetRing();
  std::unique_ptr<Competitor> other;
  if (state.range(0) == 2) other = std::make_unique<Competitor>();
  long before = allocations.load();
  for (auto _ : state) xtr_trace(kTextF, 42, "vobddfc.trm");
  ReportAllocations(state, before);
}
BENCHMARK(BM_SelectedF2)->Arg(1)->Arg(2)->ArgName("processes");

void BM_Unselected(benchmark::State& state) {
  long before = allocations.load();
  for (auto _ : state) xtr_trace(kTextD, 42);
  ReportAllocations(state, before);
}
BENCHMARK(BM_Unselected);

// The system calls a selected entry cannot avoid: the buffer lock's pair.
void BM_SelectedFloor(benchmark::State& state) {
  const int id = semget(XTR_LOCK_SEM_KEY, 1, 0);
  struct sembuf lock[2] = {{0, 0, 0}, {0, +1, SEM_UNDO}};
  struct sembuf unlock[1] = {{0, -1, SEM_UNDO | IPC_NOWAIT}};
  struct timespec timeout = {2, 0};
  for (auto _ : state) {
    semtimedop(id, lock, 2, &timeout);
    semop(id, unlock, 1);
  }
}
BENCHMARK(BM_SelectedFloor);

// Why the LTTng-UST comparison is not run; empty when it is.
std::string lttngSkipped = "built without liblttng-ust-dev";

// An enabled tracepoint with one integer, recording into the session's
// ring buffer (snapshot mode: nothing is written out).
void BM_LttngTracepoint(benchmark::State& state) {
  if (!lttngSkipped.empty()) {
    state.SkipWithError(lttngSkipped.c_str());
    return;
  }
#ifdef ZUL_HAVE_LTTNG_UST
  int value = 0;
  for (auto _ : state) lttng_ust_tracepoint(zul_bench, detail, ++value);
#endif
}
BENCHMARK(BM_LttngTracepoint);

void BM_Syslog(benchmark::State& state) {
  if (!haveSyslogReceiver) {
    state.SkipWithError("no private /dev/log receiver (needs root)");
    return;
  }
  openlog("trace_bench", LOG_NDELAY, LOG_USER);
  for (auto _ : state) syslog(LOG_INFO, "%s", kTextT);
  closelog();
}
BENCHMARK(BM_Syslog);

pid_t receiverPid = -1;

// Replaces /dev/log, inside a private mount namespace, by a socket whose
// datagrams a separate receiver process reads and drops, as a system logger
// would.
void StartSyslogReceiver() {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
  // A private /tmp holds the receiver's socket and vanishes with the process.
  if (mount("tmpfs", "/tmp", "tmpfs", 0, "size=64k") != 0) return;
  std::string path = "/tmp/trace_bench.log";
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return;
  int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  struct stat st;
  if (stat("/dev/log", &st) != 0) {
    // No system logger: give /dev a private tmpfs holding only the socket.
    if (mount("tmpfs", "/dev", "tmpfs", 0, "size=64k") != 0) return;
    int f = open("/dev/log", O_CREAT | O_WRONLY, 0666);
    if (f < 0) return;
    close(f);
  }
  if (mount(path.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) != 0) return;
  fflush(stdout);
  receiverPid = fork();
  if (receiverPid == 0) {
    char buf[2048];
    for (;;) recv(fd, buf, sizeof(buf), 0);
  }
  close(fd);
  haveSyslogReceiver = receiverPid > 0;
}

void StopSyslogReceiver() {
  if (receiverPid > 0) {
    kill(receiverPid, SIGKILL);
    waitpid(receiverPid, nullptr, 0);
  }
}

// Collects the time of every repetition and prints, from the medians, the
// ratio of each entry kind to its floor or peer and to syslog.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (!r.error_occurred && r.run_type == Run::RT_Iteration) {
        times_[r.run_name.str()].push_back(r.GetAdjustedRealTime());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double sys = Median("BM_Syslog");
    printf("\nper-entry ratios (medians of alternating repetitions), each beside its aim:\n");
    Line("selected entry", "BM_Selected", "BM_SelectedFloor", "its floor, 2 system calls", 1.25,
         sys);
    Line("selected F entry, 2 args", "BM_SelectedF2/processes:1", "BM_SelectedFloor",
         "its floor, 2 system calls", 1.25, sys);
    Line("unselected entry", "BM_Unselected", "BM_LttngTracepoint", "an LTTng-UST tracepoint", 1.0,
         sys);
    if (!lttngSkipped.empty()) printf("  (no LTTng-UST comparison: %s)\n", lttngSkipped.c_str());
    if (sys <= 0) printf("  (no syslog receiver: run as root for the syslog ratio)\n");
  }

 private:
  double Median(const std::string& name) const {
    auto it = times_.find(name);
    if (it == times_.end() || it->second.empty()) return 0.0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  void Line(const char* what, const std::string& entry, const std::string& peer,
            const char* peer_what, double aim, double sys) const {
    const double e = Median(entry), p = Median(peer);
    if (e <= 0) return;
    printf("  %-26s %8.1f ns", what, e);
    if (p > 0) {
      printf("  x%.2f %s (%.1f ns; aim at most x%.2f)", e / p, peer_what, p, aim);
    } else {
      printf("  (%s not measured; aim at most x%.2f)", peer_what, aim);
    }
    if (sys > 0) printf("  x%.2f syslog (%.1f ns)", e / sys, sys);
    printf("\n");
  }
  std::map<std::string, std::vector<double>> times_;
};

// ---- The private LTTng session daemon -------------------------------------

constexpr char kChildEnv[] = "ZUL_TRACE_BENCH_CHILD";
constexpr char kLttngSkippedEnv[] = "ZUL_TRACE_BENCH_LTTNG_SKIPPED";

extern "C" char** environ;

// Runs a program with its output discarded; its exit status, or -1.
int Run(const std::vector<const char*>& argv) {
  std::vector<char*> args;
  for (const char* a : argv) args.push_back(const_cast<char*>(a));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int status = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool OnPath(const char* program) {
  const char* path = getenv("PATH");
  std::string list = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= list.size()) {
    size_t colon = list.find(':', start);
    if (colon == std::string::npos) colon = list.size();
    if (access((list.substr(start, colon - start) + "/" + program).c_str(), X_OK) == 0) return true;
    start = colon + 1;
  }
  return false;
}

// A session daemon of the bench's own, in the bench's private mount
// namespace (its run directory and shared memory on fresh tmpfs), with one
// snapshot session that records the bench's tracepoint.
class LttngDaemon {
 public:
  // Returns why the comparison cannot run, or "" once the session records.
  std::string Start(bool private_mounts) {
#ifndef ZUL_HAVE_LTTNG_UST
    (void)private_mounts;
    return "built without liblttng-ust-dev";
#else
    if (!OnPath("lttng-sessiond") || !OnPath("lttng")) return "lttng-sessiond is not installed";
    if (!private_mounts) return "no private mount namespace for a session daemon (needs root)";
    if (mount("tmpfs", "/run", "tmpfs", 0, "size=16m") != 0 ||
        mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=256m") != 0) {
      return std::string("cannot mount a private /run and /dev/shm: ") + strerror(errno);
    }
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      execlp("lttng-sessiond", "lttng-sessiond", "--no-kernel", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ < 0) return "cannot start lttng-sessiond";
    // Ready once the client command works.
    for (int i = 0; i < 100 && Run({"lttng", "list"}) != 0; ++i) usleep(50000);
    if (Run({"lttng", "create", "zul_bench", "--snapshot"}) != 0 ||
        Run({"lttng", "enable-event", "--userspace", "zul_bench:detail"}) != 0 ||
        Run({"lttng", "start", "zul_bench"}) != 0) {
      return "cannot set up an LTTng session";
    }
    return "";
#endif
  }

  void Stop() {
    if (pid_ <= 0) return;
    Run({"lttng", "destroy", "zul_bench"});
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      usleep(50000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// Sets up the namespaces and the session daemon, then runs the benchmarks
// in a child of this same program, which registers with the daemon as it
// starts. Returns the child's status.
int RunInChild(char** argv) {
  if (unshare(CLONE_NEWIPC) != 0) {
    fprintf(stderr, "trace_bench: cannot get a private IPC namespace; using this machine's\n");
  }
  const bool private_mounts =
      unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  LttngDaemon lttng;
  const std::string skipped = lttng.Start(private_mounts);
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    setenv(kChildEnv, "1", 1);
    setenv(kLttngSkippedEnv, skipped.c_str(), 1);
    execv("/proc/self/exe", argv);
    _exit(127);
  }
  // An interrupt ends the child; this process still stops the daemon.
  signal(SIGINT, SIG_IGN);
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  lttng.Stop();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (getenv(kChildEnv) == nullptr) return RunInChild(argv);
  signal(SIGINT, SIG_DFL);
  lttngSkipped = getenv(kLttngSkippedEnv) ? getenv(kLttngSkippedEnv) : "not set up";
#ifdef ZUL_HAVE_LTTNG_UST
  if (lttngSkipped.empty() && !lttng_ust_tracepoint_enabled(zul_bench, detail)) {
    lttngSkipped = "the tracepoint did not get enabled";
  }
#endif
  // The system log of this process only; the daemon keeps the parent's view.
  if (unshare(CLONE_NEWNS) == 0) StartSyslogReceiver();
  arm_trace();
  if (!xtr_get_hdr()) {
    fprintf(stderr, "trace_bench: the trace facility could not arm\n");
    StopSyslogReceiver();
    return 1;
  }
  // Alternate the runs of entries, floors and syslog unless told otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=7";
  std::string mix = "--benchmark_enable_random_interleaving=true";
  bool told = false;
  for (int i = 1; i < argc; ++i) told |= strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
  if (!told) {
    args.push_back(&reps[0]);
    args.push_back(&mix[0]);
  }
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  StopSyslogReceiver();
  return 0;
}
