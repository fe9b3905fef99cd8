// Cost of one trace entry beside its floor and beside syslog(3), from runs
// that alternate in one process (repetitions in random interleaving):
// - a selected entry (shared and shadow ring) beside its remaining system
//   calls: the buffer lock and unlock and the two SIGSEGV action changes of
//   the guarded region (4 calls);
// - an unselected entry (shadow ring only) beside its 2 action changes;
// - both beside syslog(3) sending the same text to a receiver in another
//   process, through /dev/log of a private mount namespace.
// The number of system calls per entry is checked by the trace tests
// (TraceRobustness.SystemCallsPerEntry), which count them under ptrace.
// Allocations per entry are counted too, and must be zero.
//
// Runs in private IPC and mount namespaces when it can (as root), so it
// neither touches this machine's trace segment nor its system log.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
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
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vobdtrac.h"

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

// The system calls a selected entry cannot avoid.
void BM_SelectedFloor(benchmark::State& state) {
  struct sigaction handler = {}, old = {};
  handler.sa_handler = SIG_DFL;
  sigemptyset(&handler.sa_mask);
  const int id = semget(XTR_LOCK_SEM_KEY, 1, 0);
  struct sembuf lock[2] = {{0, 0, 0}, {0, +1, SEM_UNDO}};
  struct sembuf unlock[1] = {{0, -1, SEM_UNDO | IPC_NOWAIT}};
  struct timespec timeout = {2, 0};
  for (auto _ : state) {
    sigaction(SIGSEGV, &handler, &old);
    semtimedop(id, lock, 2, &timeout);
    semop(id, unlock, 1);
    sigaction(SIGSEGV, &old, nullptr);
  }
}
BENCHMARK(BM_SelectedFloor);

// The system calls an unselected entry cannot avoid.
void BM_UnselectedFloor(benchmark::State& state) {
  struct sigaction handler = {}, old = {};
  handler.sa_handler = SIG_DFL;
  sigemptyset(&handler.sa_mask);
  for (auto _ : state) {
    sigaction(SIGSEGV, &handler, &old);
    sigaction(SIGSEGV, &old, nullptr);
  }
}
BENCHMARK(BM_UnselectedFloor);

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
// ratio of each entry kind to its floor and to syslog.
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
    printf("\nper-entry ratios (medians of alternating repetitions):\n");
    Line("selected entry", "BM_Selected", "BM_SelectedFloor", "4 system calls", sys);
    Line("selected F entry, 2 args", "BM_SelectedF2/processes:1", "BM_SelectedFloor",
         "4 system calls", sys);
    Line("unselected entry", "BM_Unselected", "BM_UnselectedFloor", "2 system calls", sys);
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
  void Line(const char* what, const std::string& entry, const std::string& floor,
            const char* floor_what, double sys) const {
    const double e = Median(entry), f = Median(floor);
    if (e <= 0) return;
    printf("  %-26s %8.1f ns  x%.2f its floor (%s, %.1f ns)", what, e, f > 0 ? e / f : 0.0,
           floor_what, f);
    if (sys > 0) printf("  x%.2f syslog (%.1f ns)", e / sys, sys);
    printf("\n");
  }
  std::map<std::string, std::vector<double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  if (unshare(CLONE_NEWIPC) != 0) {
    fprintf(stderr, "trace_bench: cannot get a private IPC namespace; using this machine's\n");
  }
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
