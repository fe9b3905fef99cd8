// Cost of one trace entry (class T, and class F with two arguments), from one
// process and with a second process writing at the same time; beside the
// floor (the system calls one entry cannot avoid: the lock and unlock semop
// and the two SIGSEGV action changes of the guarded region) and beside
// syslog(3) sending the same text to a local receiver. Prints the ratios and
// counts allocations per entry, which must be zero.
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
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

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

void BM_ClassT(benchmark::State& state) {
  ResetRing();
  std::unique_ptr<Competitor> other;
  if (state.range(0) == 2) other = std::make_unique<Competitor>();
  long before = allocations.load();
  for (auto _ : state) xtr_trace(kTextT);
  ReportAllocations(state, before);
}
BENCHMARK(BM_ClassT)->Arg(1)->Arg(2)->ArgName("processes");

void BM_ClassF2(benchmark::State& state) {
  ResetRing();
  std::unique_ptr<Competitor> other;
  if (state.range(0) == 2) other = std::make_unique<Competitor>();
  long before = allocations.load();
  for (auto _ : state) xtr_trace(kTextF, 42, "vobddfc.trm");
  ReportAllocations(state, before);
}
BENCHMARK(BM_ClassF2)->Arg(1)->Arg(2)->ArgName("processes");

void BM_Floor(benchmark::State& state) {
  struct sigaction handler = {}, old = {};
  handler.sa_handler = SIG_DFL;
  sigemptyset(&handler.sa_mask);
  for (auto _ : state) {
    xtr_lock_buf();
    sigaction(SIGSEGV, &handler, &old);
    sigaction(SIGSEGV, &old, nullptr);
    xtr_unlock_buf();
  }
}
BENCHMARK(BM_Floor);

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

// Replaces /dev/log, inside a private mount namespace, by a socket whose
// datagrams a thread reads and drops.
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
  struct stat st;
  if (stat("/dev/log", &st) != 0) {
    // No system logger: give /dev a private tmpfs holding only the socket.
    if (mount("tmpfs", "/dev", "tmpfs", 0, "size=64k") != 0) return;
    int f = open("/dev/log", O_CREAT | O_WRONLY, 0666);
    if (f < 0) return;
    close(f);
  }
  if (mount(path.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) != 0) return;
  std::thread([fd] {
    char buf[2048];
    for (;;) recv(fd, buf, sizeof(buf), 0);
  }).detach();
  haveSyslogReceiver = true;
}

// Prints each run's time and the ratios against the floor and syslog.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (!r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    double floor = Get("BM_Floor");
    double sys = Get("BM_Syslog");
    printf("\nratios (entry time / floor, entry time / syslog):\n");
    for (const auto& kv : times_) {
      if (kv.first.rfind("BM_Class", 0) != 0) continue;
      printf("  %-28s %8.1f ns  x%.2f floor", kv.first.c_str(), kv.second,
             floor > 0 ? kv.second / floor : 0.0);
      if (sys > 0) printf("  x%.2f syslog", kv.second / sys);
      printf("\n");
    }
  }

 private:
  double Get(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0.0 : it->second;
  }
  std::map<std::string, double> times_;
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
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
