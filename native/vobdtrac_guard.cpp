// Trace facility: the guarded regions that recover from a segmentation
// fault, their handler, and the two readability probes.
//
// The jump point does not save the signal mask: that would cost a system
// call on every entry. Only a fault changes the mask (the kernel blocks
// SIGSEGV while the handler runs), so the handler puts back the mask of the
// interrupted code from its signal context before it jumps.
//
// trapHandler with a previous action of "ignore" restores that action and
// returns: the fault then behaves exactly as without a guarded region.
#include <string.h>
#include <ucontext.h>

#include "vobdtrac_internal.h"

namespace xtr {

namespace {

struct sigaction ck_sig;
struct sigaction ck_oldsig;
volatile pid_t pidThis = 0;

// Reads the bytes a probe looks at; volatile so the reads really happen.
int probe_bytes(const volatile unsigned char* p, unsigned size) {
  int sum = p[0];
  unsigned from = size > 4 ? size - 4 : 1;
  for (unsigned i = from; i < size; ++i) sum += p[i];
  return sum;
}

}  // namespace

sigjmp_buf sigjmpenv;
volatile int iTrap = 0;
volatile int iStep = 0;

bool open_region() {
  iTrap = 0;
  iStep = 0;
  pidThis = static_cast<pid_t>(xtr_gettid());
  // The action installed never changes: built once. ck_oldsig is filled in
  // whole by sigaction.
  static const bool built = [] {
    memset(&ck_sig, 0, sizeof(ck_sig));
    ck_sig.sa_sigaction = trapHandler;
    ck_sig.sa_flags = SA_SIGINFO;
    sigemptyset(&ck_sig.sa_mask);
    return true;
  }();
  (void)built;
  if (sigaction(SIGSEGV, &ck_sig, &ck_oldsig) != 0) {
    pidThis = 0;
    return false;
  }
  return true;
}

void close_region() {
  sigaction(SIGSEGV, &ck_oldsig, nullptr);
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
  // kernel treats it exactly as it would have without the guarded region.
  sigaction(SIGSEGV, &ck_oldsig, nullptr);
  if (ck_oldsig.sa_handler == SIG_DFL) pthread_kill(pthread_self(), signum);
}
