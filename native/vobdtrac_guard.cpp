// Trace facility: the guarded regions that recover from a segmentation
// fault, their handler, and the two readability probes.
//
// The handler is installed once per process, by the first region that
// opens, and stays: a region only marks its thread, so an entry makes no
// system call for the guard. A fork keeps it (the child inherits the
// action); an exec drops it with the rest of the program.
//
// Outside a region of its own thread a fault is handed to the action that
// was in force when the handler was installed: a handler function is
// called; a default action is put back and the signal raised again, so a
// real crash still ends the process with SIGSEGV and its core; an ignored
// SIGSEGV is put back as ignored. Whenever the previous action is put back
// the handler counts as gone, and the next region installs it again.
//
// The handler runs on the alternate signal stack when the thread has one,
// so a handler there that expects it (a stack-overflow report) still gets
// to run.
//
// The jump point does not save the signal mask: that would cost a system
// call on every entry. Only a fault changes the mask (the kernel blocks
// SIGSEGV while the handler runs), so the handler puts back the mask of the
// interrupted code from its signal context before it jumps.
#include <string.h>
#include <ucontext.h>

#include <atomic>

#include "vobdtrac_internal.h"

namespace xtr {

namespace {

struct sigaction ck_sig;
// The action in force when trapHandler was installed; faults outside a
// region go there.
struct sigaction ck_oldsig;
volatile pid_t pidThis = 0;
// Set while trapHandler is this process's SIGSEGV action as far as the
// facility knows; cleared by the handler when it puts the previous action
// back.
std::atomic<int> guardInstalled{0};
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

// Reads the bytes a probe looks at; volatile so the reads really happen.
int probe_bytes(const volatile unsigned char* p, unsigned size) {
  int sum = p[0];
  unsigned from = size > 4 ? size - 4 : 1;
  for (unsigned i = from; i < size; ++i) sum += p[i];
  return sum;
}

bool is_trap_handler(const struct sigaction& sa) {
  return (sa.sa_flags & SA_SIGINFO) != 0 && sa.sa_sigaction == trapHandler;
}

// REQUIRES: xtr_mutex_sem held. The previous action is read before the
// handler goes in, so that a fault in another thread meanwhile never finds
// ck_oldsig unset; it is taken again from the install in case it changed.
bool install_guard() {
  struct sigaction before;
  if (sigaction(SIGSEGV, nullptr, &before) != 0) return false;
  if (!is_trap_handler(before)) ck_oldsig = before;
  memset(&ck_sig, 0, sizeof(ck_sig));
  ck_sig.sa_sigaction = trapHandler;
  ck_sig.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&ck_sig.sa_mask);
  struct sigaction replaced;
  if (sigaction(SIGSEGV, &ck_sig, &replaced) != 0) return false;
  if (!is_trap_handler(replaced)) ck_oldsig = replaced;
  guardInstalled.store(1, std::memory_order_relaxed);
  return true;
}

}  // namespace

sigjmp_buf sigjmpenv;
volatile int iTrap = 0;
volatile int iStep = 0;

bool open_region() {
  iTrap = 0;
  iStep = 0;
  if (guardInstalled.load(std::memory_order_relaxed) == 0 && !install_guard()) return false;
  pidThis = static_cast<pid_t>(xtr_gettid());
  // The handler must see the mark before any risky read.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  return true;
}

void close_region() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  pidThis = 0;
}

void abort_region() {
  iTrap = 1;
  siglongjmp(sigjmpenv, 1);
}

int check_string(const char* strptr, unsigned* lenptr) {
  volatile int result = 2;
  if (strptr == nullptr) return 2;
  if (pthread_mutex_lock(&xtr_mutex_sem) != 0) return 2;
  if (open_region()) {
    if (sigsetjmp(sigjmpenv, 0) == 0) {
      size_t len = strlen(strptr);
      if (lenptr) *lenptr = static_cast<unsigned>(len);
      result = 0;
    }
    close_region();
  }
  pthread_mutex_unlock(&xtr_mutex_sem);
  return result;
}

int check_pointer(const void* pointer, unsigned size) {
  volatile int result = 2;
  if (pointer == nullptr) return 2;
  if (size == 0) return 0;  // nothing of the block to read
  if (pthread_mutex_lock(&xtr_mutex_sem) != 0) return 2;
  if (open_region()) {
    if (sigsetjmp(sigjmpenv, 0) == 0) {
      probe_bytes(static_cast<const volatile unsigned char*>(pointer), size);
      result = 0;
    }
    close_region();
  }
  pthread_mutex_unlock(&xtr_mutex_sem);
  return result;
}

}  // namespace xtr

using namespace xtr;

int xpce_ckstr_tr(const char* strptr, unsigned* lenptr) {
  Inside inside;
  if (!inside.entered()) return 2;
  return check_string(strptr, lenptr);
}

int xpce_ckptr_tr(const void* pointer, unsigned size) {
  Inside inside;
  if (!inside.entered()) return 2;
  return check_pointer(pointer, size);
}

void trapHandler(int signum, siginfo_t* pSigInfo, void* pVoid) {
  if (pidThis != 0 && current_tid() == pidThis) {
    iTrap = 1;
    if (pVoid) {
      pthread_sigmask(SIG_SETMASK, &static_cast<ucontext_t*>(pVoid)->uc_sigmask, nullptr);
    }
    siglongjmp(sigjmpenv, 1);
  }
  if (ck_oldsig.sa_flags & SA_SIGINFO) {
    if (ck_oldsig.sa_sigaction) {
      ck_oldsig.sa_sigaction(signum, pSigInfo, pVoid);
      return;
    }
  } else if (ck_oldsig.sa_handler != SIG_DFL && ck_oldsig.sa_handler != SIG_IGN) {
    ck_oldsig.sa_handler(signum);
    return;
  }
  // Default or ignore: put the previous action back. A signal sent to the
  // thread is then ignored or acts as default; a real fault repeats and the
  // kernel treats it exactly as it would have without the facility.
  guardInstalled.store(0, std::memory_order_relaxed);
  sigaction(SIGSEGV, &ck_oldsig, nullptr);
  if (ck_oldsig.sa_handler == SIG_DFL) pthread_kill(pthread_self(), signum);
}
