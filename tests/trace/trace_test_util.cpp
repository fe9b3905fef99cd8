/*
 * Decodes trace ring bytes into entries, brings the armed facility to a known state and runs code
 * in bounded child processes. The fixture arms first, because emptying the rings and rebuilding
 * the selection tables work on the header that arming provides. Ring walks take no lock, so no
 * writer may be active during one. Child runs share one path of fork, output pipe and timed wait,
 * while system-call counting forks its own child and follows it under ptrace.
 */
#include "trace_test_util.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace xtr_test {

namespace {

unsigned Read16(const unsigned char* p) { return p[0] | (unsigned(p[1]) << 8); }
unsigned Read32(const unsigned char* p) {
  return p[0] | (unsigned(p[1]) << 8) | (unsigned(p[2]) << 16) | (unsigned(p[3]) << 24);
}

long long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

}  // namespace

// With begin above end, entries run from begin to a zero length and then from offset 0 to end. For
// capacity 200, begin 150 and end 48, a 30-byte entry at 150 leads to the marker at 180, and the
// walk goes on from 0 to 48. Equal offsets mean an empty ring.
std::vector<RingEntry> WalkRing(const unsigned char* buf, unsigned capacity, unsigned begin,
                                unsigned end) {
  std::vector<RingEntry> out;
  EXPECT_LE(begin, capacity);
  EXPECT_LE(end, capacity);
  // The expectations above do not leave the function, so this return is what keeps the walk inside
  // the buffer.
  if (begin > capacity || end > capacity) return out;
  unsigned i = begin;
  bool wrapped = false;
  for (;;) {
    // Before a pending wrap i lies above end by design, so end counts only in the last run.
    if ((wrapped || begin <= end) && i >= end) {
      EXPECT_EQ(i, end) << "walk stepped over end";
      return out;
    }
    unsigned len = Read16(buf + i);
    if (len == 0) {
      EXPECT_FALSE(wrapped || begin <= end) << "unexpected wrap marker at " << i;
      // A second marker could send the walk back to 0 for ever.
      if (wrapped || begin <= end) return out;
      wrapped = true;
      i = 0;
      continue;
    }
    EXPECT_GE(len, 24u) << "at " << i;
    EXPECT_LE(i + len, capacity) << "at " << i;
    // An entry takes at least 20 header bytes and 4 closing bytes; a shorter len would make len -
    // 24 wrap round. A 30-byte entry has 6 text bytes from offset 20 and its NUL at 26.
    if (len < 24 || i + len > capacity) return out;
    RingEntry e;
    e.offset = i;
    e.length = len;
    e.pid = Read32(buf + i + 4);
    e.tid = Read32(buf + i + 8);
    e.secs = Read32(buf + i + 12);
    e.usecs = Read32(buf + i + 16);
    e.text.assign(reinterpret_cast<const char*>(buf + i + 20), len - 24);
    EXPECT_EQ(buf[i + 20 + len - 24], 0) << "text not terminated at " << i;
    out.push_back(e);
    i += len;
  }
}

std::vector<RingEntry> SharedEntries() {
  TRACE_HDR* h = xtr_get_hdr();
  if (!h) {
    ADD_FAILURE() << "not armed";
    return {};
  }
  return WalkRing(h->pbuffer, XTR_RING_SIZE, h->begin, h->end);
}

std::vector<RingEntry> ShadowEntries() {
  TRACE_P_HDR* p = xtr_get_phdr();
  return WalkRing(p->pbuffer, XTR_P_RING_SIZE, p->begin, p->end);
}

std::vector<std::string> Texts(const std::vector<RingEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.text);
  return out;
}

void AddShared(const char* text, unsigned pid, unsigned tid, unsigned secs, unsigned usecs) {
  ASSERT_EQ(xtr_lock_buf(), 0);
  xtr_add_entry(text, static_cast<unsigned short>(strlen(text)), pid, tid, secs, usecs);
  xtr_unlock_buf();
}

void RemoveTraceObjects() {
  // Size 0 without IPC_CREAT finds an existing object but never creates one.
  int id = shmget(XTR_SHM_KEY, 0, 0);
  if (id != -1) shmctl(id, IPC_RMID, nullptr);
  for (key_t key : {XTR_LOCK_SEM_KEY, XTR_EVENT_SEM_KEY}) {
    int sid = semget(key, 0, 0);
    if (sid != -1) semctl(sid, 0, IPC_RMID);
  }
}

void TraceFixture::SetUp() {
  arm_trace();
  hdr_ = xtr_get_hdr();
  ASSERT_NE(hdr_, nullptr) << "arming failed";
  ResetRings();
  ClearTemplates();
  SetTemplate(0, "*", "++");
}

void TraceFixture::ResetRings() {
  ASSERT_EQ(xtr_lock_buf(), 0);
  // Equal offsets are enough to empty a ring; the old bytes stay in the buffer.
  hdr_->begin = hdr_->end = hdr_->oldest = 0;
  hdr_->count = hdr_->lost_msg = 0;
  hdr_->cont = hdr_->cont_running = 0;
  hdr_->pid = 0;
  hdr_->priority = 0;
  TRACE_P_HDR* p = xtr_get_phdr();
  p->begin = p->end = 0;
  xtr_unlock_buf();
}

void TraceFixture::SetTemplate(int slot, const char* tc, const char* criteria, unsigned pid,
                               unsigned tid) {
  TEMPLATE& t = hdr_->template_[slot];
  // Both fields are blank-padded without a terminator, and longer input is cut to the field. The
  // derived tables must be rebuilt afterwards, or selection would still follow the old template.
  memset(t.tc, ' ', sizeof(t.tc));
  memset(t.criteria, ' ', sizeof(t.criteria));
  memcpy(t.tc, tc, strnlen(tc, sizeof(t.tc)));
  memcpy(t.criteria, criteria, strnlen(criteria, sizeof(t.criteria)));
  t.pid = pid;
  t.tid = tid;
  xtr_build_control_information();
}

void TraceFixture::ClearTemplates() {
  for (TEMPLATE& t : hdr_->template_) {
    memset(t.tc, ' ', sizeof(t.tc));
    memset(t.criteria, ' ', sizeof(t.criteria));
    t.pid = t.tid = 0;
  }
  xtr_build_control_information();
}

// Reading and polling for the exit alternate, because a child that fills the pipe blocks until
// someone reads and would never exit. Takes ownership of out_fd and closes it; a negative value
// means no output is captured.
ChildResult WaitChild(pid_t pid, int out_fd, int timeout_ms) {
  ChildResult r;
  long long deadline = NowMs() + timeout_ms;
  bool open_fd = out_fd >= 0;
  int status = 0;
  for (;;) {
    if (open_fd) {
      pollfd pfd{out_fd, POLLIN, 0};
      if (poll(&pfd, 1, 20) > 0) {
        char buf[4096];
        ssize_t n = read(out_fd, buf, sizeof(buf));
        if (n > 0) {
          r.output.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
          // At end of file poll would return at once each time, so the loop changes to sleeping.
          open_fd = false;
        }
      }
    } else {
      usleep(2000);
    }
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (NowMs() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "child " << pid << " did not finish in " << timeout_ms << " ms";
      break;
    }
  }
  if (out_fd >= 0) {
    // Drain what is left after the exit.
    fcntl(out_fd, F_SETFL, O_NONBLOCK);
    // Non-blocking reads also end when a process left behind by the child still holds the write
    // end.
    char buf[4096];
    ssize_t n;
    while ((n = read(out_fd, buf, sizeof(buf))) > 0) r.output.append(buf, static_cast<size_t>(n));
    close(out_fd);
  }
  if (WIFEXITED(status)) {
    r.exited = true;
    r.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.status = -WTERMSIG(status);
  }
  return r;
}

ChildResult RunChild(const std::function<int()>& body, int timeout_ms) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  // Text still buffered here would be copied by fork and appear in the child's output too.
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    close(fds[1]);
    // A failed expectation inside body marks only the child's copy of the test state, so the
    // parent has to check the status or the output.
    int rc = body();
    fflush(stdout);
    _exit(rc);
  }
  // The parent's copy of the write end would otherwise keep end of file from arriving.
  close(fds[1]);
  return WaitChild(pid, fds[0], timeout_ms);
}

ChildResult RunHelper(const std::string& mode, int timeout_ms) {
  return RunChild(
      [&mode] {
        setenv("XTR_TEST_HELPER", mode.c_str(), 1);
        execl("/proc/self/exe", "trace_test", static_cast<char*>(nullptr));
        // Reached only when execl fails.
        return 127;
      },
      timeout_ms);
}

GuardPages::GuardPages() {
  page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) abort();
  base_ = static_cast<unsigned char*>(p);
  if (mprotect(base_ + page_, page_, PROT_NONE) != 0) abort();
}

GuardPages::~GuardPages() { munmap(base_, 2 * page_); }

// Counts the system calls the traced child makes between two marker calls
// (getppid), by stopping it at every system-call entry.
bool CountSyscallsByNumber(const std::function<void()>& body, std::map<long, long>* counts) {
  counts->clear();
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(5);
    // The stop lets the parent set its options before the first marker call.
    raise(SIGSTOP);
    syscall(SYS_getppid);
    body();
    syscall(SYS_getppid);
    _exit(0);
  }
  int status;
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return false;
  // TRACESYSGOOD adds 0x80 to the signal of system-call stops, which tells them from a real
  // SIGTRAP.
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  int markers = 0;
  bool entering = true;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) != 0) break;
    if (waitpid(pid, &status, 0) != pid) break;
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    // Other stops must not flip entering, since each system call stops twice, at entry and at
    // return.
    if (!(WIFSTOPPED(status) && WSTOPSIG(status) == (SIGTRAP | 0x80))) continue;
    if (entering) {
      user_regs_struct regs;
      ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
      const long number = static_cast<long>(regs.orig_rax);
      if (number == SYS_getppid) {
        // A getppid call made by body itself would be taken for the closing marker and end the
        // count early.
        if (++markers == 2) {
          kill(pid, SIGKILL);
          waitpid(pid, &status, 0);
          return true;
        }
      } else if (markers == 1) {
        ++(*counts)[number];
      }
    }
    entering = !entering;
  }
  return false;
}

long CountSyscalls(const std::function<void()>& body) {
  std::map<long, long> counts;
  if (!CountSyscallsByNumber(body, &counts)) return -1;
  long total = 0;
  for (const auto& c : counts) total += c.second;
  return total;
}

}  // namespace xtr_test
