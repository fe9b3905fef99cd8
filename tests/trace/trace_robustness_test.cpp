// The facility never hangs its caller: fork beside a tracing thread, a
// signal handler tracing while its thread traces, a buffer lock held for
// good. Also the exact lost count under a lagging reader and the number of
// system calls one entry makes.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/sem.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "trace_test_util.h"
#include "vobdtrac_internal.h"

namespace xtr_test {
namespace {

using ::testing::HasSubstr;

long long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

bool ShadowHas(const std::string& text) {
  for (const auto& e : ShadowEntries()) {
    if (e.text == text) return true;
  }
  return false;
}

class TraceRobustness : public TraceFixture {};

// Every child of a multi-threaded tracing program can trace at once: no
// mutex of the facility is inherited locked.
TEST_F(TraceRobustness, ForkBesideATracingThread) {
  std::atomic<bool> stop{false};
  std::thread tracer([&] {
    while (!stop.load()) {
      xtr_trace("XFORK  T: parent thread tracing");
      xtr_trace("XFORK  D: detail %d", 1);
      char buf[512];
      int rc;
      xtr_fetch_pid(buf, sizeof(buf), &rc);
    }
  });
  int hung = 0, failed = 0;
  for (int i = 0; i < 200; ++i) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      xtr_trace("XFORK  T: child traces");
      xtr_trace("XFORK  D: child detail %d", 2);
      char buf[8192];
      int rc = -1;
      xtr_fetch_pid(buf, sizeof(buf), &rc);
      bool own = xtr_getpid() == static_cast<unsigned>(getpid());
      _exit(rc == 0 && own && ShadowHas("XFORK  D: child detail 2") ? 0 : 3);
    }
    ChildResult r = WaitChild(pid, -1, 5000);
    if (!r.exited) {
      ++hung;
      break;  // one is proof enough
    }
    if (r.exited && r.status != 0) ++failed;
  }
  stop = true;
  tracer.join();
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failed, 0);
}

std::atomic<int> handlerCalls{0};

void TracingHandler(int) {
  handlerCalls.fetch_add(1);
  xtr_trace("XSIG   T: from the handler");
  xtr_trace("XSIG   F: handler value %d", 7);
  char buf[256];
  int rc;
  xtr_fetch_pid(buf, sizeof(buf), &rc);
  xtr_dump_bytes("XSIG   D:", buf, 8);
}

// A signal handler traces while its thread is inside every entry point in
// turn; the nested calls are dropped (and noted), nothing waits on itself.
TEST_F(TraceRobustness, SignalHandlerTracingDuringATracingLoop) {
  ChildResult r = RunChild(
      [] {
        struct sigaction sa = {};
        sa.sa_handler = TracingHandler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGUSR1, &sa, nullptr);
        pthread_t main_thread = pthread_self();
        std::atomic<bool> stop{false};
        std::thread kicker([&] {
          while (!stop.load()) {
            pthread_kill(main_thread, SIGUSR1);
            usleep(20);
          }
        });
        char area[96] = {};
        char buf[4096];
        int rc;
        for (int i = 0; i < 20000; ++i) {
          xtr_trace("XLOOP  T: loop entry");
          xtr_trace("XLOOP  F: loop value %d", i);
          if (i % 10 == 0) xtr_dump_bytes("XLOOP  F:", area, sizeof(area));
          if (i % 50 == 0) xtr_fetch_pid(buf, sizeof(buf), &rc);
        }
        stop = true;
        kicker.join();
        xtr_trace("XLOOP  T: done");
        printf("calls=%d dropped=%u done=%d\n", handlerCalls.load(), xtr::nestedDropped.load(),
               ShadowHas("XLOOP  T: done") ? 1 : 0);
        return 0;
      },
      60000);
  ASSERT_TRUE(r.exited) << "hung or died: " << r.status;
  unsigned calls = 0, dropped = 0;
  int done = 0;
  ASSERT_EQ(sscanf(r.output.c_str(), "calls=%u dropped=%u done=%d", &calls, &dropped, &done), 3)
      << r.output;
  EXPECT_GT(calls, 100u);
  EXPECT_GT(dropped, 0u) << "no handler ever interrupted the facility";
  EXPECT_EQ(done, 1);
}

// Dropped nested entries are noted by the thread's next call.
TEST_F(TraceRobustness, DroppedNestedEntriesAreNoted) {
  const unsigned before = xtr::nestedDropped.load();
  {
    xtr::Inside outer;  // as while a handler runs on a thread inside the facility
    xtr_trace("XSIG   T: nested, dropped");
    xtr_trace("XSIG   F: nested, dropped %d", 2);
  }
  EXPECT_EQ(xtr::nestedDropped.load() - before, 2u);
  EXPECT_FALSE(ShadowHas("XSIG   T: nested, dropped"));
  xtr_trace("XSIG   T: next call");
  EXPECT_THAT(Texts(ShadowEntries()),
              ::testing::ElementsAre(
                  "XSIG   T: next call",
                  "XTR    F:#### 2 ENTRIES FROM A SIGNAL HANDLER DROPPED (THREAD WAS TRACING)"));
}

// Sets the lock semaphore to 1 and leaves it so: no process holds it.
void StickLock() {
  int id = semget(XTR_LOCK_SEM_KEY, 1, 0);
  ASSERT_NE(id, -1);
  union {
    int val;
    void* p;
  } arg;
  arg.val = 1;
  ASSERT_EQ(semctl(id, 0, SETVAL, arg), 0);
}

void UnstickLock() {
  int id = semget(XTR_LOCK_SEM_KEY, 1, 0);
  union {
    int val;
    void* p;
  } arg;
  arg.val = 0;
  semctl(id, 0, SETVAL, arg);
}

// One time-out per process, not one per entry; the process's own history
// survives; once the lock is free the shared ring gets entries again.
TEST_F(TraceRobustness, StuckLockCostsOneTimeOutPerProcess) {
  StickLock();
  ChildResult r = RunChild(
      [] {
        long long start = NowMs();
        for (int i = 0; i < 200; ++i) {
          xtr_trace("XHELD  T: selected while stuck");
          xtr_trace("XHELD  D: unselected while stuck %d", i);
        }
        long long spent = NowMs() - start;
        bool kept = ShadowHas("XHELD  D: unselected while stuck 199") &&
                    ShadowHas("XHELD  T: selected while stuck");
        UnstickLock();
        xtr_trace("XHELD  T: after the lock came free");
        printf("spent=%lld kept=%d\n", spent, kept ? 1 : 0);
        return 0;
      },
      60000);
  UnstickLock();
  ASSERT_TRUE(r.exited);
  long long spent = -1;
  int kept = 0;
  ASSERT_EQ(sscanf(r.output.c_str(), "spent=%lld kept=%d", &spent, &kept), 2) << r.output;
  // Without the back-off this is 200 time-outs of 2 s each.
  EXPECT_LT(spent, 6000);
  EXPECT_EQ(kept, 1);
  EXPECT_THAT(Texts(SharedEntries()), ::testing::ElementsAre("XHELD  T: after the lock came free"));
}

// Removes the set under key and makes a new one, as its owner may at any
// time.
void RemakeSet(key_t key) {
  int id = semget(key, 1, 0);
  ASSERT_NE(id, -1);
  ASSERT_EQ(semctl(id, 0, IPC_RMID), 0);
  ASSERT_NE(semget(key, 1, IPC_CREAT | IPC_EXCL | 0666), -1);
}

int EventSemValue() { return semctl(semget(XTR_EVENT_SEM_KEY, 1, 0), 0, GETVAL); }

void SetEventSem(int value) {
  union {
    int val;
    void* p;
  } arg;
  arg.val = value;
  semctl(semget(XTR_EVENT_SEM_KEY, 1, 0), 0, SETVAL, arg);
}

// A process that has traced goes on reaching the shared ring and waking the
// reader after both sets were removed and made again.
TEST_F(TraceRobustness, SetsRemovedAndMadeAgain) {
  // A collecting reader (this process) waits for the post.
  hdr()->cont = 1;
  hdr()->pid = static_cast<unsigned>(getpid());
  ChildResult r = RunChild(
      [] {
        xtr_trace("XRMID  T: before");
        xtrResetEventSem();
        RemakeSet(XTR_LOCK_SEM_KEY);
        RemakeSet(XTR_EVENT_SEM_KEY);
        SetEventSem(1);  // reset, as a reader leaves it
        for (int i = 0; i < 101; ++i) xtr_trace("XRMID  F: after %d", i);
        printf("event=%d\n", EventSemValue());
        return 0;
      },
      60000);
  ASSERT_TRUE(r.exited);
  const std::vector<std::string> texts = Texts(SharedEntries());
  ASSERT_EQ(texts.size(), 102u);
  EXPECT_EQ(texts.front(), "XRMID  T: before");
  EXPECT_EQ(texts.back(), "XRMID  F: after 100");
  // Past 100 unread entries the writer posts the reader's semaphore.
  EXPECT_THAT(r.output, HasSubstr("event=0")) << r.output;
}

// ---- Exact lost count -------------------------------------------------------

struct LagCase {
  const char* name;
  unsigned entries;
  unsigned text_min, text_max;
  unsigned read_every;  // the reader consumes after this many entries
};

void PrintTo(const LagCase& c, std::ostream* os) { *os << c.name; }

class TraceLostCount : public ::testing::TestWithParam<LagCase> {};

// Reads what is unread, as a collecting reader does: returns the sequence
// numbers found and moves oldest to end.
std::vector<unsigned> Consume(TRACE_HDR* h) {
  std::vector<unsigned> seq;
  for (const auto& e : WalkRing(h->pbuffer, XTR_RING_SIZE, h->oldest, h->end)) {
    seq.push_back(static_cast<unsigned>(strtoul(e.text.c_str() + 9, nullptr, 10)));
  }
  h->oldest = h->end;
  h->count = 0;
  return seq;
}

TEST_P(TraceLostCount, ReadPlusLostEqualsWritten) {
  const LagCase& c = GetParam();
  auto hdr = std::make_unique<TRACE_HDR>();
  memset(hdr.get(), 0, sizeof(TRACE_HDR));
  unsigned read = 0, next_expected = 0, gaps = 0;
  unsigned seed = 4711;
  char text[600];
  auto take = [&] {
    for (unsigned s : Consume(hdr.get())) {
      ASSERT_GE(s, next_expected) << "entry read twice or out of order";
      gaps += s - next_expected;
      next_expected = s + 1;
      ++read;
    }
  };
  for (unsigned i = 0; i < c.entries; ++i) {
    seed = seed * 1103515245 + 12345;
    unsigned n = c.text_min + (seed >> 16) % (c.text_max - c.text_min + 1);
    int len = snprintf(text, sizeof(text), "XLAG   T:%010u", i);
    memset(text + len, 'p', n > static_cast<unsigned>(len) ? n - len : 0);
    unsigned total = n > static_cast<unsigned>(len) ? n : static_cast<unsigned>(len);
    xtr_add_entry_to(hdr.get(), text, static_cast<unsigned short>(total), 1, 1, 0, 0);
    if ((i + 1) % c.read_every == 0) take();
  }
  take();
  EXPECT_EQ(read + hdr->lost_msg, c.entries);
  // What is counted lost is exactly what the reader never saw.
  EXPECT_EQ(gaps, hdr->lost_msg);
}

INSTANTIATE_TEST_SUITE_P(
    Lagging, TraceLostCount,
    ::testing::Values(LagCase{"keeps_up", 20000, 20, 60, 50},
                      LagCase{"small_entries_many_wraps", 200000, 19, 40, 5000},
                      LagCase{"large_entries_many_wraps", 30000, 400, 511, 300},
                      LagCase{"mixed_sizes", 60000, 10, 511, 777},
                      LagCase{"reader_never_until_the_end", 50000, 30, 200, 1000000}),
    [](const ::testing::TestParamInfo<LagCase>& i) { return std::string(i.param.name); });

// ---- System calls per entry -------------------------------------------------

struct CountCase {
  const char* what;
  void (*entry)(int i);
  long lock_pairs;  // buffer lock and unlock pairs per entry
};

// An unselected entry makes no system call; a selected one only the buffer
// lock's pair. The guard is installed by the warm-up, before counting.
TEST_F(TraceRobustness, SystemCallsPerEntry) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "register layout known for x86-64 only";
#endif
  const CountCase cases[] = {
      {"unselected D entry", [](int i) { xtr_trace("XCOUNT D: unselected %d", i); }, 0},
      {"selected T entry", [](int) { xtr_trace("XCOUNT T: selected"); }, 1},
      {"selected F entry with a string",
       [](int i) { xtr_trace("XCOUNT F: selected %d [%s]", i, "vobddfc.trm"); }, 1},
  };
  xtr_trace("XCOUNT T: warm up");  // arming and first-use costs stay outside
  const int kEntries = 1000;
  // A few one-time calls (the child's first thread id lookup) come on top.
  const long kOnce = 4;
  for (const CountCase& c : cases) {
    std::map<long, long> counts;
    if (!CountSyscallsByNumber(
            [&c] {
              for (int i = 0; i < kEntries; ++i) c.entry(i);
            },
            &counts)) {
      GTEST_SKIP() << "cannot trace system calls here";
    }
    // The C library may make semop a semtimedop call.
    long semaphore = 0, others = 0;
    std::string seen;
    for (const auto& n : counts) {
      seen += " " + std::to_string(n.first) + "x" + std::to_string(n.second);
      (n.first == SYS_semtimedop || n.first == SYS_semop ? semaphore : others) += n.second;
    }
    SCOPED_TRACE(std::string(c.what) + "; calls by number:" + seen);
    EXPECT_EQ(semaphore, 2 * c.lock_pairs * kEntries);
    EXPECT_LE(others, kOnce);
  }
}

}  // namespace
}  // namespace xtr_test
