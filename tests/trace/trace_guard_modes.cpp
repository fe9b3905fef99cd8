// Helper modes of the trace test binary for the fault guard: programs that
// have a SIGSEGV action of their own, or the default or ignoring one. Each
// runs in a fresh process, so its first trace call installs the guard over
// whatever action the program set up.
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "trace_test_util.h"

namespace xtr_test {

namespace {

const char kBadPointerReport[] = "XTR    F:#### INVALID POINTER PASSED TO xtr_trace";

sigjmp_buf ownJump;
volatile sig_atomic_t ownCalls = 0;
// The action found when the chaining handler was installed.
struct sigaction found;
// Unreadable pages: one the program faults on itself, one passed to trace
// calls.
const volatile char* ownPage = nullptr;
const char* tracePage = nullptr;

void OwnPlain(int) {
  ownCalls = ownCalls + 1;
  siglongjmp(ownJump, 1);
}

void OwnInfo(int, siginfo_t*, void*) {
  ownCalls = ownCalls + 1;
  siglongjmp(ownJump, 1);
}

// Installed after the first trace call: handles faults on its own page and
// hands every other SIGSEGV to the action it found, as the trace header asks.
void OwnChaining(int sig, siginfo_t* info, void* ctx) {
  if (info != nullptr && info->si_addr == const_cast<const char*>(ownPage)) {
    ownCalls = ownCalls + 1;
    siglongjmp(ownJump, 1);
  }
  if (found.sa_flags & SA_SIGINFO) {
    found.sa_sigaction(sig, info, ctx);
  } else if (found.sa_handler != SIG_DFL && found.sa_handler != SIG_IGN) {
    found.sa_handler(sig);
  } else {
    signal(sig, SIG_DFL);
  }
}

void SetAction(void (*plain)(int), void (*info)(int, siginfo_t*, void*),
               struct sigaction* old = nullptr) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  if (info != nullptr) {
    sa.sa_sigaction = info;
    sa.sa_flags = SA_SIGINFO;
  } else {
    sa.sa_handler = plain;
  }
  sigaction(SIGSEGV, &sa, old);
}

void MapPages() {
  const long page = sysconf(_SC_PAGESIZE);
  void* p = mmap(nullptr, 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ownPage = static_cast<const volatile char*>(p);
  tracePage = static_cast<const char*>(p) + page;
}

// Faults outside the facility; true when a handler of the program caught it.
bool FaultOutside() {
  if (sigsetjmp(ownJump, 1) == 0) {
    (void)*ownPage;
    return false;
  }
  return true;
}

// Sends SIGSEGV to the calling thread; true when a handler of the program
// caught it.
bool SendToSelf() {
  if (sigsetjmp(ownJump, 1) == 0) {
    raise(SIGSEGV);
    return false;
  }
  return true;
}

// How many bad-pointer reports the shadow ring holds.
int Reports() {
  static char buf[65536];
  int rc = 0;
  xtr_fetch_pid(buf, sizeof buf, &rc);
  int n = 0;
  for (size_t i = 0; i < sizeof buf && buf[i] != 0; i += strlen(buf + i) + 1) {
    if (strlen(buf + i) > 36 && strcmp(buf + i + 36, kBadPointerReport) == 0) ++n;
  }
  return n;
}

void TraceBadPointer() { xtr_trace("XGUARD F: name %s", tracePage); }

int OwnBefore(bool with_info) {
  MapPages();
  SetAction(with_info ? nullptr : OwnPlain, with_info ? OwnInfo : nullptr);
  xtr_trace("XGUARD T: first call");
  const bool outside = FaultOutside();
  TraceBadPointer();
  const int recorded = Reports();
  const bool sent = SendToSelf();
  printf("outside=%d recorded=%d sent=%d own=%d\n", outside, recorded, sent,
         static_cast<int>(ownCalls));
  return 0;
}

// Ends with SIGSEGV.
int DefaultCrash() {
  MapPages();
  signal(SIGSEGV, SIG_DFL);
  xtr_trace("XGUARD T: first call");
  TraceBadPointer();
  printf("recorded=%d\n", Reports());
  fflush(stdout);
  FaultOutside();
  return 0;
}

// A sent SIGSEGV stays ignored and the guard is back for the next call; a
// real fault still ends the process with SIGSEGV.
int Ignored() {
  MapPages();
  signal(SIGSEGV, SIG_IGN);
  xtr_trace("XGUARD T: first call");
  raise(SIGSEGV);
  TraceBadPointer();
  printf("survived recorded=%d\n", Reports());
  fflush(stdout);
  FaultOutside();
  return 0;
}

int OwnAfter() {
  MapPages();
  signal(SIGSEGV, SIG_DFL);
  xtr_trace("XGUARD T: first call");
  SetAction(nullptr, OwnChaining, &found);
  TraceBadPointer();
  const bool outside = FaultOutside();
  // Removing its handler, the program puts back what it found.
  sigaction(SIGSEGV, &found, nullptr);
  TraceBadPointer();
  printf("recorded=%d outside=%d own=%d\n", Reports(), outside, static_cast<int>(ownCalls));
  return 0;
}

// Faults of one thread are the program's own while another thread is inside
// guarded regions again and again (some of which trap).
int OtherThreadTracing() {
  MapPages();
  SetAction(nullptr, OwnInfo);
  std::atomic<bool> stop{false};
  std::thread tracer([&] {
    for (int i = 0; !stop.load(); ++i) {
      xtr_trace("XGUARD F: busy %d %s", i, "text");
      if (i % 16 == 0) TraceBadPointer();
    }
  });
  int outside = 0;
  for (int i = 0; i < 200; ++i) {
    outside += FaultOutside() ? 1 : 0;
    usleep(50);
  }
  stop = true;
  tracer.join();
  printf("outside=%d recorded=%s\n", outside, Reports() > 0 ? "yes" : "no");
  return 0;
}

}  // namespace

int GuardMode(const std::string& mode) {
  if (mode == "guard_own_before_plain") return OwnBefore(false);
  if (mode == "guard_own_before_info") return OwnBefore(true);
  if (mode == "guard_default_crash") return DefaultCrash();
  if (mode == "guard_ignored") return Ignored();
  if (mode == "guard_own_after") return OwnAfter();
  if (mode == "guard_other_thread") return OtherThreadTracing();
  return -1;
}

}  // namespace xtr_test
