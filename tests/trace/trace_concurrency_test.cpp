// Several writer processes and threads on one ring, a lock holder that dies
// or hangs, and a process that scribbles over the shared header.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "trace_test_util.h"

namespace xtr_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int kWriterProcesses = 4;
constexpr int kThreadsPerWriter = 2;
constexpr int kEntriesPerThread = 5000;

// Flushing first keeps buffered output from being copied into the child and printed twice. The
// child leaves through _exit with the result of body, so it never returns into the test runner or
// runs its exit handlers.
pid_t ForkWith(int (*body)(int), int arg) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) _exit(body(arg));
  return pid;
}

int WriterProcess(int w) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreadsPerWriter; ++t) {
    threads.emplace_back([w, t] {
      for (int i = 0; i < kEntriesPerThread; ++i) xtr_trace("XWRITE F: w%d t%d i%d", w, t, i);
    });
  }
  // The process may end only after both threads are done, since _exit in ForkWith would cut off a
  // thread that is still writing.
  for (auto& th : threads) th.join();
  return 0;
}

class TraceConcurrency : public TraceFixture {};

TEST_F(TraceConcurrency, ManyWritersKeepTheRingWalkableAndCountExact) {
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriterProcesses; ++w) pids.push_back(ForkWith(WriterProcess, w));
  for (pid_t p : pids) {
    ChildResult r = WaitChild(p, -1, 60000);
    EXPECT_TRUE(r.exited && r.status == 0) << "writer " << p << " status " << r.status;
  }
  // 4 processes x 2 threads x 5000 entries make 40000. The count covers entries the ring has long
  // overwritten, so one lost update under contention shows here even though the entry itself could
  // no longer be found.
  EXPECT_EQ(hdr()->count, unsigned(kWriterProcesses * kThreadsPerWriter * kEntriesPerThread));
  auto entries = SharedEntries();
  ASSERT_GT(entries.size(), 100u);
  // Every writer thread's entries appear in its own order, stamped with the
  // writer's process id.
  std::map<std::pair<int, int>, int> last;
  // Maps the writer number in the text to the process id stamped on the entry. Both threads of a
  // writer must agree on it.
  std::map<int, unsigned> pid_of;
  for (const auto& e : entries) {
    int w, t, i;
    ASSERT_EQ(sscanf(e.text.c_str(), "XWRITE F: w%d t%d i%d", &w, &t, &i), 3) << e.text;
    auto key = std::make_pair(w, t);
    auto it = last.find(key);
    if (it != last.end()) {
      // Only growth is asked for, not i + 1, because the exact count above is what catches lost
      // entries. A repeated or reordered entry of one thread fails here.
      EXPECT_GT(i, it->second) << e.text;
    }
    last[key] = i;
    if (pid_of.count(w)) {
      EXPECT_EQ(pid_of[w], e.pid) << "writer " << w;
    }
    pid_of[w] = e.pid;
  }
  // pids was filled in order of w, so the writer number is also its index. A writer whose entries
  // were all overwritten is not in pid_of and is not checked.
  for (const auto& wp : pid_of) EXPECT_EQ(wp.second, static_cast<unsigned>(pids[wp.first]));
}

// Returns only on failure, with 3 or 4 as exit status. On success it reports one byte through fd
// and sleeps with the lock held, so a signal has to end it.
int HoldLockAndWait(int fd) {
  if (xtr_lock_buf() != 0) return 3;
  if (write(fd, "L", 1) != 1) return 4;
  for (;;) pause();
}

// Starts a child that holds the buffer lock; returns its pid once it does.
pid_t StartLockHolder() {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    _exit(HoldLockAndWait(fds[1]));
  }
  // The parent's copy of the write end must be closed before the read. While it is open, a child
  // that exits without writing would not produce EOF and the read would block for good.
  close(fds[1]);
  char c = 0;
  ssize_t n = read(fds[0], &c, 1);  // EOF if the child failed
  close(fds[0]);
  if (n != 1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

TEST_F(TraceConcurrency, KilledLockHolderReleasesTheLock) {
  pid_t holder = StartLockHolder();
  ASSERT_GT(holder, 0);
  kill(holder, SIGKILL);
  // The holder has to be reaped before the lock is tried, because the kernel undoes its semaphore
  // operations as it exits. WaitChild reports death by a signal as the negative signal number.
  ChildResult r = WaitChild(holder, -1, 10000);
  EXPECT_EQ(r.status, -SIGKILL);
  // SEM_UNDO gave the lock back: taken at once, not after the time-out.
  EXPECT_EQ(xtr_lock_buf(), 0);
  // Given back before the next trace call, which needs the lock itself.
  EXPECT_EQ(xtr_unlock_buf(), 0);
  xtr_trace("XTEST  T: after the holder died");
  EXPECT_THAT(Texts(SharedEntries()), ElementsAre("XTEST  T: after the holder died"));
}

TEST_F(TraceConcurrency, HungLockHolderCostsABoundedWait) {
  pid_t holder = StartLockHolder();
  ASSERT_GT(holder, 0);
  // The holder is alive here, so nothing releases the lock and the writer must give up by itself.
  // It runs in a child with a limit, so an endless wait fails the test instead of hanging it. Exit
  // status 0 shows that the trace call returned.
  ChildResult writer = RunChild(
      [] {
        xtr_trace("XTEST  T: dropped while the lock hangs");
        return 0;
      },
      20000);
  EXPECT_TRUE(writer.exited && writer.status == 0);
  kill(holder, SIGKILL);
  WaitChild(holder, -1, 10000);
  // Checked after the holder is gone: the entry was dropped, not kept back and written once the
  // lock came free.
  EXPECT_THAT(SharedEntries(), IsEmpty());
  xtr_trace("XTEST  T: recorded again");
  EXPECT_THAT(Texts(SharedEntries()), ElementsAre("XTEST  T: recorded again"));
}

// Writes to the shared header without taking the lock, in an endless loop that only a signal ends.
// The seed fixes the sequence of values, but not how they interleave with the writers.
int Scribbler(int seed) {
  TRACE_HDR* h = xtr_get_hdr();
  std::mt19937 rng(static_cast<unsigned>(seed));
  for (;;) {
    unsigned v = rng();
    switch (v % 9) {
      case 0:
        // Gives 0 to 69999, so positions inside the 65536-byte ring and positions beyond it both
        // occur.
        h->begin = rng() % 70000;
        break;
      case 1:
        h->end = rng() % 70000;
        break;
      case 2:
        h->oldest = rng();
        break;
      case 3:
        h->type[rng() % 4][rng() % 11] = static_cast<unsigned char>(rng());
        break;
      case 4:
        h->template_length[rng() % 10] = static_cast<unsigned char>(rng());
        break;
      case 5: {
        unsigned at = rng() % (XTR_RING_SIZE + 1);
        h->pbuffer[at] = static_cast<unsigned char>(rng());
        break;
      }
      case 6:
        // The last 100 values below the unsigned maximum, where adding even a small length can
        // wrap round to a position that looks valid.
        h->begin = 0xFFFFFFFFu - rng() % 100;
        break;
      case 7:
        h->uBufferLock = rng();
        h->uEventSem = rng();
        break;
      default:
        h->trace_all[rng() % 4] = static_cast<unsigned char>(rng() & 1);
        h->cont = static_cast<unsigned short>(rng() & 1);
        h->count = rng();
    }
  }
}

int QuietWriter(int w) {
  int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, 1);  // the repair messages are expected here
  char area[64];
  for (int i = 0; i < 4000; ++i) {
    xtr_trace("XWRITE F: w%d i%d", w, i);
    // Dumps run at 8 of the 4000 rounds and fetches at 4 (0, 1000, 2000, 3000), so the readers
    // also walk the ring while it is being damaged.
    if (i % 500 == 0) xtr_dump_bytes("XWRITE F:", area, sizeof(area));
    if (i % 1000 == 0) {
      char buf[8192];
      int rc;
      xtr_fetch_pid_tid(buf, sizeof(buf), 0, 0, 0, &rc);
    }
  }
  return 0;
}

TEST_F(TraceConcurrency, HostileHeaderWriterCannotBreakWriters) {
  pid_t scribbler = ForkWith(Scribbler, 20261216);
  std::vector<pid_t> writers;
  for (int w = 0; w < 2; ++w) writers.push_back(ForkWith(QuietWriter, w));
  for (pid_t p : writers) {
    ChildResult r = WaitChild(p, -1, 60000);
    // Only survival is checked: each writer must end by itself with status 0. What it managed to
    // record is left open, as the header changes under it.
    EXPECT_TRUE(r.exited && r.status == 0) << "writer status " << r.status << " (seed 20261216)";
  }
  kill(scribbler, SIGKILL);
  // The scribbler must be gone before the header is restored, or it would damage it again.
  WaitChild(scribbler, -1, 10000);
  // Once the header is sane again the writers record as before.
  ClearTemplates();
  SetTemplate(0, "*", "++");
  // The scribbler also changed trace_all and the template fields, so selection is set up again by
  // hand and not just the ring positions.
  hdr()->trace_all[0] = 1;
  ResetRings();
  xtr_trace("XTEST  T: after the storm");
  EXPECT_THAT(Texts(SharedEntries()), ElementsAre("XTEST  T: after the storm"));
}

}  // namespace
}  // namespace xtr_test
