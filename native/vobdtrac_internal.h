// Private parts of the trace facility shared by its source files: the
// process-local state, the quoted texts, byte access to the rings, the
// reentry guard and the locks. Nothing here is part of the public interface.
//
// Rules for everything read from the shared segment (any local user may write
// it at any moment):
// - Every field is read once into a local and only the local is used.
// - Positions and lengths are checked against the ring's capacity before any
//   byte is read or written; slot numbers outside 0 to 9 and template lengths
//   above 7 are ignored.
// - Semaphore identifiers are taken from the System V keys, never from the
//   header, so a root process never operates on a set someone else named.
// - The buffer lock waits a bounded time, and after one time-out the process
//   stops waiting for it until a lock succeeds again.
// - Bytes of the segment printed by the library have control characters
//   masked.
//
// Locks, always taken in this order: threadLock (arming), xtr_mutex_sem (the
// guarded regions, the shadow ring and the dump line), the buffer-lock
// semaphore (the shared ring). Both mutexes are made safe across fork by the
// handlers in vobdtrac_segment.cpp. An entry is appended inside its guarded
// region, so the shadow ring costs it no lock of its own.
#ifndef ZUL_NATIVE_VOBDTRAC_INTERNAL_H_
#define ZUL_NATIVE_VOBDTRAC_INTERNAL_H_

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>

#include <atomic>

#include "vobdtrac.h"

namespace xtr {

// ---- Constants -----------------------------------------------------------

constexpr unsigned kHdrSize = XTR_HDR_SIZE;
constexpr unsigned kRing = XTR_RING_SIZE;
constexpr unsigned kPRing = XTR_P_RING_SIZE;
constexpr unsigned kOverhead = XTR_ENTRY_OVERHEAD;
constexpr unsigned kTextLimit = 512;   // longest entry text / formatted output
constexpr unsigned kRecordExtra = 13;  // reader record = entry length + 13
constexpr unsigned kDumpPrefixMax = 100;
constexpr unsigned kDumpBytesPerLine = 32;
constexpr long long kLockTimeoutNs = 2000000000LL;

extern const char kHexDigits[];
extern const char kStringTooLong[];

// ---- Process-local state -------------------------------------------------

extern TRACE_HDR* pxtr_hdr;
extern TRACE_P_HDR xtr_hdrP;
extern std::atomic<int> armed;

// Guard state of the regions, protected by xtr_mutex_sem.
extern sigjmp_buf sigjmpenv;
extern volatile int iTrap;
extern volatile int iStep;

// Entries a signal handler tried to make while its thread was inside the
// facility, dropped; process-wide total.
extern std::atomic<unsigned> nestedDropped;

void note_beep();

// ---- Reentry -------------------------------------------------------------

// Set while the thread is inside a public entry point. A signal handler that
// calls the facility while its thread is inside must not wait on locks that
// very thread holds: such a call is dropped instead.
extern thread_local volatile int t_inside;

class Inside {
 public:
  Inside() : entered_(t_inside == 0) {
    if (entered_) {
      t_inside = 1;
      std::atomic_signal_fence(std::memory_order_seq_cst);
    }
  }
  ~Inside() {
    if (entered_) {
      std::atomic_signal_fence(std::memory_order_seq_cst);
      t_inside = 0;
    }
  }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;
  bool entered() const { return entered_; }

 private:
  bool entered_;
};

// ---- Shared-field and ring byte access -----------------------------------

template <class T>
T ld(const T& field) {
  return __atomic_load_n(&field, __ATOMIC_RELAXED);
}
template <class T>
void st(T& field, T value) {
  __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}

// Ring bytes are little-endian and unaligned. On this little-endian host a
// copy of the native value is that byte order, in one access.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "ring fields are copied natively");
inline unsigned read16(const unsigned char* p) {
  uint16_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
inline void write16(unsigned char* p, unsigned v) {
  const uint16_t le = static_cast<uint16_t>(v);
  memcpy(p, &le, sizeof le);
}
inline unsigned read32(const unsigned char* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
inline void write32(unsigned char* p, unsigned v) {
  const uint32_t le = v;
  memcpy(p, &le, sizeof le);
}

inline int class_index(char c) {
  switch (c) {
    case 'T':
      return 0;
    case 'F':
      return 1;
    case 'D':
      return 2;
    case 'L':
      return 3;
    default:
      return -1;
  }
}

pid_t current_tid();
bool is_armed();
// Arms the process; the caller is inside (no reentry check).
void arm();
// Prints fmt with one or two numbers and flushes at once.
void report(const char* fmt, unsigned a);
void report2(const char* fmt, unsigned a, unsigned b);

// ---- Locks ---------------------------------------------------------------

// The buffer lock, when the process is armed; false (and noted) when it
// cannot be had.
bool lock_shared_ring();

// The locks a ring append outside a guarded region needs: xtr_mutex_sem for
// the shadow ring, and the buffer lock for the shared ring (only when the
// entry goes there).
struct RingLock {
  bool sem = false;    // buffer lock held: the shared ring may be written
  bool mutex = false;  // xtr_mutex_sem held: the shadow ring may be written
};
RingLock lock_rings(bool want_shared);
void unlock_rings(const RingLock& l);

// ---- Guarded regions -----------------------------------------------------

// REQUIRES: xtr_mutex_sem held. Marks the calling thread as the one inside
// the region, after installing trapHandler if the process has not got it;
// false when that install fails. close_region only removes the mark.
bool open_region();
void close_region();
[[noreturn]] void abort_region();
// The probes without the reentry check.
int check_string(const char* strptr, unsigned* lenptr);
int check_pointer(const void* pointer, unsigned size);

// ---- Writer --------------------------------------------------------------

// xtr_trace for a caller that is already inside.
void trace(const char* text, ...);
// Is an entry of class c with this text selected for the shared ring?
bool selected_for_shared(const char* text, int c);
// Sleeps 1 ms when a priority continuous reader lags far behind.
void pace_for_reader(bool selected);

// ---- Formatter -----------------------------------------------------------

// Writes one reader record ("0000000012.000005 00001A2B:00001A2B text" and a
// NUL) for the entry e of length L; returns its size (L + 13).
unsigned format_record(char* out, const unsigned char* e, unsigned L);
// Copies at most n bytes of in up to its first NUL into out (n + 1 bytes),
// with every control character and every byte outside printable ASCII
// replaced by '?'.
void mask_controls(char* out, const char* in, unsigned n);

}  // namespace xtr

#endif  // ZUL_NATIVE_VOBDTRAC_INTERNAL_H_
