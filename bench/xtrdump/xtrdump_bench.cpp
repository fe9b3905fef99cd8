// The rate of entries one follower (xtrdump --follow --journal) carries from
// the trace ring into the journal, beside writing the same entries to the
// journal directly, from alternating repetitions in one run.
//
// Each repetition writes a batch of entries and ends when the journal holds
// the batch's last one:
// - BM_ThroughFollower: a traced writer with the priority flag set (writers
//   pause while the follower lags, so nothing is lost and the writer goes at
//   the pace the follower sustains), forwarded by a running follower;
// - BM_DirectToJournal: the same texts and fields sent with sd_journal_sendv
//   by the benchmark itself.
// Both go to a real systemd-journald of the benchmark's own mount namespace
// (tests/support), and the ring is in an IPC namespace of its own: the
// machine's journal and trace segment are never touched. Needs root.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/uio.h>
#include <sys/wait.h>

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "journald_sandbox.h"
#include "vobdtrac.h"

namespace {

constexpr int kBatch = 2000;
const char kXtrdump[] = ZUL_BIN_DIR "/xtrdump";

zul_test::JournaldSandbox* journald = nullptr;
pid_t follower = -1;
int batchNumber = 0;

// Waits until the journal holds a record of code XBEND whose message ends
// in this batch's number.
bool WaitForBatchEnd(sd_journal* j, int batch) {
  const std::string want = "end " + std::to_string(batch);
  for (int rounds = 0; rounds < 600; ++rounds) {
    if (sd_journal_seek_tail(j) >= 0 && sd_journal_previous(j) > 0) {
      const void* data;
      size_t length;
      if (sd_journal_get_data(j, "MESSAGE", &data, &length) >= 0) {
        std::string m(static_cast<const char*>(data), length);
        if (m.size() >= want.size() && m.compare(m.size() - want.size(), want.size(), want) == 0) {
          return true;
        }
      }
    }
    sd_journal_wait(j, 100000);
  }
  return false;
}

sd_journal* OpenEnds() {
  sd_journal* j = nullptr;
  if (sd_journal_open_directory(&j, journald->journal_dir().c_str(), 0) < 0) return nullptr;
  sd_journal_add_match(j, "XTR_CODE=XBEND", 0);
  return j;
}

void BM_ThroughFollower(benchmark::State& state) {
  sd_journal* j = OpenEnds();
  if (j == nullptr || follower <= 0) {
    state.SkipWithError("no journal or no follower");
    return;
  }
  for (auto _ : state) {
    const int batch = ++batchNumber;
    for (int i = 0; i < kBatch; ++i) xtr_trace("XBENCH F: open failed rc=%d name=%s", i, "x.trm");
    char end[64];  // class T texts are stored as given, not formatted
    snprintf(end, sizeof(end), "XBEND  T: end %d", batch);
    xtr_trace(end);
    if (!WaitForBatchEnd(j, batch)) {
      state.SkipWithError("the batch did not reach the journal");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * (kBatch + 1));
  sd_journal_close(j);
}
BENCHMARK(BM_ThroughFollower)->Unit(benchmark::kMillisecond)->UseRealTime();

// The record the follower would send for text, sent directly.
void SendDirect(const std::string& text, const char* code, const char* cls, int priority) {
  const std::string fields[] = {
      "MESSAGE=" + text,
      "PRIORITY=" + std::to_string(priority),
      "SYSLOG_IDENTIFIER=xtrdump",
      "XTR_PID=" + std::to_string(getpid()),
      "XTR_TID=" + std::to_string(getpid()),
      std::string("XTR_CODE=") + code,
      "XTR_TIME_USEC=1765898392000005",
      std::string("XTR_CLASS=") + cls,
  };
  iovec iov[8];
  for (int i = 0; i < 8; ++i) iov[i] = {const_cast<char*>(fields[i].data()), fields[i].size()};
  sd_journal_sendv(iov, 8);
}

void BM_DirectToJournal(benchmark::State& state) {
  sd_journal* j = OpenEnds();
  if (j == nullptr) {
    state.SkipWithError("no journal");
    return;
  }
  char text[128];
  for (auto _ : state) {
    const int batch = ++batchNumber;
    for (int i = 0; i < kBatch; ++i) {
      snprintf(text, sizeof(text), "XBENCH F: open failed rc=%d name=%s", i, "x.trm");
      SendDirect(text, "XBENCH", "F", 3);
    }
    snprintf(text, sizeof(text), "XBEND  T: end %d", batch);
    SendDirect(text, "XBEND", "T", 7);
    if (!WaitForBatchEnd(j, batch)) {
      state.SkipWithError("the batch did not reach the journal");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * (kBatch + 1));
  sd_journal_close(j);
}
BENCHMARK(BM_DirectToJournal)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints, from the medians of the repetitions, the follower's sustained rate
// and its ratio to writing the journal directly.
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
    const double follower_ms = Median("BM_ThroughFollower");
    const double direct_ms = Median("BM_DirectToJournal");
    if (follower_ms <= 0 || direct_ms <= 0) return;
    const double entries = kBatch + 1;
    printf("\nentries into the journal (medians of alternating repetitions of %d entries):\n",
           kBatch + 1);
    printf("  through one follower  %9.0f entries/s\n", entries / follower_ms * 1000);
    printf("  written directly      %9.0f entries/s\n", entries / direct_ms * 1000);
    printf("  follower / direct     x%.2f the time per entry\n", follower_ms / direct_ms);
  }

 private:
  // The median time of the runs whose name starts with prefix.
  double Median(const std::string& prefix) const {
    std::vector<double> v;
    for (const auto& [name, times] : times_) {
      if (name.compare(0, prefix.size(), prefix) == 0)
        v.insert(v.end(), times.begin(), times.end());
    }
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  std::map<std::string, std::vector<double>> times_;
};

pid_t StartFollower() {
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    execl(kXtrdump, "xtrdump", "--follow", "--journal", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Registered once the header names it.
  for (int i = 0; i < 1000; ++i) {
    TRACE_HDR* h = xtr_get_hdr();
    if (h && h->pid == pid && h->cont == 1) return pid;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (unshare(CLONE_NEWIPC) != 0 || unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    fprintf(stderr, "xtrdump_bench: needs private IPC and mount namespaces (run as root)\n");
    return 0;
  }
  zul_test::JournaldSandbox sandbox;
  std::string why;
  if (!sandbox.Start(&why)) {
    fprintf(stderr, "xtrdump_bench: no private journald: %s\n", why.c_str());
    return 0;
  }
  journald = &sandbox;
  arm_trace();
  TRACE_HDR* h = xtr_get_hdr();
  if (h == nullptr) {
    fprintf(stderr, "xtrdump_bench: the trace facility could not arm\n");
    return 1;
  }
  // Writers pause while the follower lags instead of overwriting entries.
  h->priority = 1;
  follower = StartFollower();

  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=9";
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
  if (follower > 0) {
    kill(follower, SIGTERM);
    waitpid(follower, nullptr, 0);
  }
  return 0;
}
