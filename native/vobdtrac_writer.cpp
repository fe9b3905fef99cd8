// Trace facility: the trace writer.
//
// An entry not selected for the shared ring goes to the shadow ring only,
// under the process's own mutex: it makes no semaphore call, and a buffer
// lock held by someone else does not lose it. A selected entry whose buffer
// lock fails still reaches the shadow ring.
//
// A call made by a signal handler while its thread is inside the facility is
// dropped; the interrupted call records how many were dropped once it is
// done.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "vobdtrac_internal.h"

namespace xtr {

namespace {

constexpr const char kTrBadPointer[] = "XTR    F:#### BAD TRACE ENTRY POINTER [%p] !!!!!";
constexpr const char kTrTooShort[] = "XTR    F:#### TRACE ENTRY [%s] TOO short!!!!!!";
constexpr const char kTrTooLong[] = "XTR    F:#### TRACE ENTRY [%s] TOO LONG!!!!!!";
constexpr const char kTrInvCriteria[] = "XTR    F:#### INVALID TRACE CRITERIA [%c] in [%s]";
constexpr const char kTrInvPointer[] = "XTR    F:#### INVALID POINTER PASSED TO xtr_trace";
constexpr const char kTrUnexpectedOut[] =
    "XTR    F:#### UNEXPECTED TRAP IN xtr_trace!!!!! iStep=%d\n";
constexpr const char kTrUnexpected[] = "XTR    F:#### UNEXPECTED TRAP IN xtr_trace!!!!! iStep=%d";
constexpr const char kTrNestedDropped[] =
    "XTR    F:#### %u ENTRIES FROM A SIGNAL HANDLER DROPPED (THREAD WAS TRACING)";

int iInternalTrap = 0;
char msg[XTR_MSG_AREA + 7];

// Entries dropped in this thread by nested calls, not yet noted.
thread_local std::atomic<unsigned> t_dropped{0};

struct TraceCall {
  const char* text;
  va_list* args;
  volatile bool selected;
  volatile bool shared_locked;  // the buffer lock is held
};

// Steps 4 to 7 of a trace call, run inside the guarded region. Not inlined,
// so everything it stores into *call is in memory when a fault jumps back.
__attribute__((noinline)) void trace_body(TraceCall* call) {
  iStep = 1;
  if (call->text == nullptr) abort_region();  // as unreadable as any bad pointer
  size_t len = strlen(call->text);
  if (len < 8) {
    iStep = 2;
    abort_region();
  }
  if (len > XTR_MAX_TEXT) {
    iStep = 3;
    abort_region();
  }
  iStep = 4;
  int c = class_index(call->text[7]);
  if (c < 0) abort_region();
  const bool selected = selected_for_shared(call->text, c);
  call->selected = selected;
  iStep = 5;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  unsigned pid = xtr_getpid();
  unsigned tid = xtr_gettid();
  const char* entry = call->text;
  size_t entry_len = len;
  if (c != 0) {
    int n = myvsprintf(msg, call->text, *call->args);
    if (n > static_cast<int>(kTextLimit)) {
      size_t tail = strlen(kStringTooLong) + 1;
      memcpy(msg + 9, kStringTooLong, tail);
      n = static_cast<int>(9 + tail - 1);
    }
    entry = msg;
    entry_len = static_cast<size_t>(n);
  }
  iStep = 6;
  // The region's mutex covers the shadow ring.
  const bool shared = selected && lock_shared_ring();
  call->shared_locked = shared;
  unsigned short l16 = static_cast<unsigned short>(entry_len);
  unsigned secs = static_cast<unsigned>(tv.tv_sec);
  unsigned usecs = static_cast<unsigned>(tv.tv_usec);
  xtr_add_entryP(entry, l16, pid, tid, secs, usecs);
  if (shared) xtr_add_entry(entry, l16, pid, tid, secs, usecs);
}

}  // namespace

void pace_for_reader(bool selected) {
  TRACE_HDR* hdr = xtr_get_hdr();
  if (selected && hdr && ld(hdr->cont) != 0 && ld(hdr->count) > 200 && ld(hdr->priority) != 0) {
    usleep(1000);
  }
}

namespace {

void trace_v(const char* text, va_list* args) {
  if (!is_armed()) arm();
  int saved_errno = errno;
  if (pthread_mutex_lock(&xtr_mutex_sem) != 0) {
    errno = saved_errno;
    return;
  }
  TraceCall call{text, args, false, false};
  int trapped = 0;
  int step = 0;
  if (open_region()) {
    if (sigsetjmp(sigjmpenv, 0) == 0) trace_body(&call);
    if (call.shared_locked) xtr_unlock_buf();
    close_region();
    trapped = iTrap;
    step = iStep;
  }
  pthread_mutex_unlock(&xtr_mutex_sem);
  if (trapped) {
    switch (step) {
      case 1:
        trace(kTrBadPointer, text);
        break;
      case 2:
        trace(kTrTooShort, text);
        break;
      case 3: {
        char first[21];
        memcpy(first, text, 20);
        first[20] = 0;
        trace(kTrTooLong, first);
        break;
      }
      case 4:
        trace(kTrInvCriteria, text[7], text);
        break;
      case 5:
        trace(kTrInvPointer);
        break;
      default:
        printf(kTrUnexpectedOut, step);
        fflush(stdout);
        if (!iInternalTrap) {
          iInternalTrap = 1;
          trace(kTrUnexpected, step);
        }
    }
  }
  pace_for_reader(call.selected);
  errno = saved_errno;
}

}  // namespace

void trace(const char* text, ...) {
  va_list args;
  va_start(args, text);
  trace_v(text, &args);
  va_end(args);
}

}  // namespace xtr

using namespace xtr;

void xtr_trace(const char* text, ...) {
  Inside inside;
  if (!inside.entered()) {
    t_dropped.fetch_add(1, std::memory_order_relaxed);
    nestedDropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  va_list args;
  va_start(args, text);
  trace_v(text, &args);
  va_end(args);
  if (t_dropped.load(std::memory_order_relaxed) == 0) return;
  unsigned dropped = t_dropped.exchange(0);
  int saved_errno = errno;
  trace(kTrNestedDropped, dropped);
  errno = saved_errno;
}
