// Trace facility: shared ring, shadow ring, writer, byte dump and readers.
//
// Rules for everything read from the shared segment (any local user may write
// it at any moment):
// - Every field is read once into a local and only the local is used.
// - Positions and lengths are checked against the ring's capacity before any
//   byte is read or written; slot numbers outside 0 to 9 and template lengths
//   above 7 are ignored.
// - Semaphore identifiers are taken from the System V keys, never from the
//   header, so a root process never operates on a set someone else named.
// - The buffer lock waits a bounded time, so nobody can freeze the writers.
//
// Choices of this implementation:
// - After a failed arming, trace calls and dumps record into the shadow ring
//   only (guarded by the process's ring mutex), and the readers read the
//   shadow ring; a request for the shared ring returns nothing (result -1).
// - trapHandler with a previous action of "ignore" restores that action and
//   returns: the fault then behaves exactly as without a guarded region.
// - A dump line whose buffer lock fails is dropped and the dump goes on.
// - A forked child records its own process id (the arming pid is renewed in
//   the child).
// - Messages about the segment are flushed at once: a launcher replaces
//   itself with another program right after its first trace call.
#include "vobdtrac.h"

#include <errno.h>
#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "header fields are accessed natively and must be little-endian");

namespace {

// ---- Constants -----------------------------------------------------------

constexpr int perms = 0666;
constexpr int locked = 1;
constexpr int unlocked = 0;
constexpr int sem_reset = 1;
// Waiters use a semaphore operation of 0, which returns once the value is zero. "Posted" therefore
// has to be 0 and "reset" a nonzero value, the reverse of a counting semaphore.
constexpr int sem_posted = 0;
static_assert(locked != unlocked && sem_reset != sem_posted, "semaphore values");

constexpr unsigned kHdrSize = XTR_HDR_SIZE;
constexpr unsigned kRing = XTR_RING_SIZE;
constexpr unsigned kPRing = XTR_P_RING_SIZE;
constexpr unsigned kOverhead = XTR_ENTRY_OVERHEAD;
constexpr unsigned kTextLimit = 512;   // longest entry text / formatted output
constexpr unsigned kRecordExtra = 13;  // reader record = entry length + 13
constexpr unsigned kDumpPrefixMax = 100;
constexpr unsigned kDumpBytesPerLine = 32;
constexpr long long kLockTimeoutNs = 2000000000LL;

// Quoted texts of the facility, each defined once.
constexpr const char kErrShmGet[] = "Error retrieving message shared memory block (errno=%d %s)\n";
constexpr const char kErrShmAt[] = "Error attaching to message shared memory block (errno=%d %s)\n";
constexpr const char kErrEyecatcher[] =
    "Opened an incorrect shared memory buffer: eycatcher=%16.16s";
constexpr const char kErrDelSem[] = "Error deleting semaphore (errno=%d %s)";
constexpr const char kErrDelEventSem[] = "Error deleting event semaphore (errno=%d %s)";
constexpr const char kInvEnd[] = "Invalid pxtr_hdr->end=%d\n";
constexpr const char kInvBegin[] = "Invalid pxtr_hdr->begin=%d\n";
constexpr const char kInvBeginLen[] = "Invalid pxtr_hdr->begin=%d + p->length=%d\n";
constexpr const char kFetchInvEnd[] = "fetch: Invalid pxtr_hdr->end=%d\n";
constexpr const char kFetchInvBegin[] = "fetch: Invalid pxtr_hdr->begin=%d\n";
constexpr const char kFetchInvLen[] = "fetch: Invalid p->length=%d + i=%d\n";
constexpr const char kPtInvEnd[] = "fetch_pid_tid: Invalid *puEnd=%d > uBufLen=%d\n";
constexpr const char kPtInvBegin[] = "fetch_pid_tid: Invalid *puBegin=%d > uBufLen=%d\n";
constexpr const char kPtInvLen[] = "fetch_pid_tid: Invalid p->length=%d + i=%d\n";
constexpr const char kTrBadPointer[] = "XTR    F:#### BAD TRACE ENTRY POINTER [%p] !!!!!";
constexpr const char kTrTooShort[] = "XTR    F:#### TRACE ENTRY [%s] TOO short!!!!!!";
constexpr const char kTrTooLong[] = "XTR    F:#### TRACE ENTRY [%s] TOO LONG!!!!!!";
constexpr const char kTrInvCriteria[] = "XTR    F:#### INVALID TRACE CRITERIA [%c] in [%s]";
constexpr const char kTrInvPointer[] = "XTR    F:#### INVALID POINTER PASSED TO xtr_trace";
constexpr const char kTrUnexpectedOut[] =
    "XTR    F:#### UNEXPECTED TRAP IN xtr_trace!!!!! iStep=%d\n";
constexpr const char kTrUnexpected[] = "XTR    F:#### UNEXPECTED TRAP IN xtr_trace!!!!! iStep=%d";
constexpr const char kStringTooLong[] = "#### TRACE DATA STRING TOO LONG!!!!!!";
constexpr const char kElementsTooLong[] = "#### BAD TRACE ENTRY DATA (TOO LONG)!!!!!!";
constexpr const char kDumpBadPrefix[] = "XTR    T:#### BAD XTR_DUMP_BYTES PREFIX POINTER!!!!!";
constexpr const char kDumpTooShort[] = "XTR    F:#### XTR_DUMP_BYTES PREFIX  [%s] TOO short!!!!!!";
constexpr const char kDumpTooLong[] = "XTR    F:#### XTR_DUMP_BYTES PREFIX  [%s] TOO LONG!!!!!!";
constexpr const char kDumpInvCriteria[] =
    "XTR    F:#### INVALID XTR_DUMP_BYTES PREFIX TRACE CRITERIA [%c] in [%s]";
constexpr const char kDumpBadPointer[] =
    "XTRACE F: [%s] #### BAD POINTER (%Fp) PASSED TO xtr_dump_bytes!!!!!";
constexpr const char kHexDigits[] = "0123456789ABCDEF";

union my_semun {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
  struct seminfo* __buf;
};

// ---- Process-local state -------------------------------------------------

TRACE_HDR* pxtr_hdr = nullptr;
// The shadow ring of this process. Trace calls and dumps record here whether or not the templates
// select them, so it can hold entries that the shared ring lacks.
TRACE_P_HDR xtr_hdrP;
int shmid = -1;
// Stored with release order once pxtr_hdr is set and loaded with acquire order, so a thread that
// sees 1 also sees the header pointer. It stays 0 after a failed arming, and the next trace call
// tries again.
std::atomic<int> armed{0};
unsigned short usWasArmed = 0;
std::atomic<unsigned short> usHaveBeeped{0};
// Process id written into the entries. It is 0 until arm_trace sets it, which happens before the
// segment is requested, so shadow entries carry the right id even when arming then fails.
unsigned ulMyPID = 0;
int xtr_TraceWasRunning = 0;
// Statically initialised, so two threads arming at once are safe.
pthread_mutex_t threadLock = PTHREAD_MUTEX_INITIALIZER;
// Guards the shadow ring and the dump line inside the process. The buffer
// lock alone cannot when arming failed, and taking both costs nothing more.
pthread_mutex_t ringMutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> lockSemId{-1};
std::atomic<int> eventSemId{-1};

// Per-thread cache of the kernel thread id, which saves a system call per entry. 0 means not
// looked up yet.
thread_local unsigned t_tid = 0;

// Guard state, protected by xtr_mutex_sem.
struct sigaction ck_sig;
struct sigaction ck_oldsig;
// Despite its type this holds the kernel thread id of the thread inside a guarded region, or 0
// when no region is open. trapHandler compares it with the faulting thread.
volatile pid_t pidThis = 0;
// One jump target for the whole process, so only one region may be open at a time. It is valid
// from sigsetjmp until the function that called it returns.
sigjmp_buf sigjmpenv;
volatile int iTrap = 0;
// How far trace_body has come. After a trap xtr_trace picks its diagnostic by this number, so the
// numbers set there and the cases of that switch must change together.
volatile int iStep = 0;
// Set at the first unexpected trap and not cleared again. The diagnostic for such a trap is itself
// traced, and without this flag a repeating trap would recurse without end.
int iInternalTrap = 0;

char msg[XTR_MSG_AREA + 7];
char dumpLine[XTR_DUMP_LINE_AREA];

// ---- Shared-field access -------------------------------------------------

template <class T>
T ld(const T& field) {
  // An atomic load yields one whole value that the compiler may not fetch again later, so a check
  // and the use after it see the same number. Relaxed order is enough because ordering comes from
  // the locks or from armed.
  return __atomic_load_n(&field, __ATOMIC_RELAXED);
}
template <class T>
void st(T& field, T value) {
  __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}

// Ring bytes are little-endian and unaligned.
unsigned read16(const unsigned char* p) { return p[0] | (unsigned(p[1]) << 8); }
void write16(unsigned char* p, unsigned v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
unsigned read32(const unsigned char* p) {
  return p[0] | (unsigned(p[1]) << 8) | (unsigned(p[2]) << 16) | (unsigned(p[3]) << 24);
}
void write32(unsigned char* p, unsigned v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

pid_t current_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The result indexes type, trace_all, trace_none and the criteria of a template. Index 0 ('T') is
// special to trace_body, which stores such texts without formatting them.
int class_index(char c) {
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

void after_fork_child() {
  // Entries of a forked child carry its own process and thread id.
  ulMyPID = static_cast<unsigned>(getpid());
  t_tid = 0;
}

struct AtForkRegistrar {
  // Runs as a static constructor when the module is loaded, so the handler is in place before this
  // process can fork after its first trace call.
  AtForkRegistrar() { pthread_atfork(nullptr, nullptr, after_fork_child); }
} atForkRegistrar;

// ---- Semaphores ----------------------------------------------------------

// The identifier of the existing set under key, looked up once and kept in
// cache; -1 while there is none.
int cached_sem_id(std::atomic<int>& cache, key_t key) {
  int id = cache.load(std::memory_order_relaxed);
  if (id == -1) {
    // Without IPC_CREAT a missing set gives -1. That result is not cached, so a set created later
    // is still found by the next call.
    id = semget(key, 1, 0);
    if (id != -1) cache.store(id, std::memory_order_relaxed);
  }
  return id;
}

int lock_sem_id() { return cached_sem_id(lockSemId, XTR_LOCK_SEM_KEY); }
int event_sem_id() { return cached_sem_id(eventSemId, XTR_EVENT_SEM_KEY); }

// Creates a one-semaphore set under key; an identifier of 0 is replaced
// because 0 in the header means "not initialised". A set left behind by an
// earlier segment is reused rather than refused.
int create_sem(key_t key, const char* delete_error) {
  int id = semget(key, 1, IPC_CREAT | IPC_EXCL | perms);
  if (id == 0) {
    if (semctl(0, 0, IPC_RMID) == -1) {
      int e = errno;
      printf(delete_error, e, strerror(e));
      fflush(stdout);
    } else {
      id = semget(key, 1, IPC_CREAT | IPC_EXCL | perms);
    }
  } else if (id == -1 && errno == EEXIST) {
    // The set exists already, so it is opened without IPC_EXCL. Its current value is kept, as no
    // SETVAL follows here.
    id = semget(key, 1, perms);
  }
  return id;
}

// ---- Arming --------------------------------------------------------------

bool eyecatcher_matches(const TRACE_HDR* hdr) {
  return memcmp(hdr->eyecatcher, XTR_EYECATCHER, sizeof(XTR_EYECATCHER)) == 0;
}

bool all_zero(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// A segment found present may still be being initialised by its creator.
// Waited for once per process, so a creator that died half-way costs little.
void wait_for_creator(const TRACE_HDR* hdr) {
  // A plain static is enough, since arm_trace makes the one call to this function while holding
  // threadLock.
  static bool waited = false;
  if (waited) return;
  waited = true;
  // At most 2000 rounds of 1 ms, so about two seconds. If the time runs out the function just
  // returns, and arm_trace judges the segment by its eyecatcher.
  for (int i = 0; i < 2000; ++i) {
    if (eyecatcher_matches(hdr)) {
      if (ld(hdr->bInitialized) == 1) return;
    } else if (!all_zero(hdr->eyecatcher, sizeof(hdr->eyecatcher))) {
      return;  // foreign contents: no point waiting
    }
    usleep(1000);
  }
}

void set_default_templates(TRACE_HDR* hdr) {
  for (TEMPLATE& t : hdr->template_) {
    memset(t.tc, ' ', sizeof(t.tc));
    memset(t.criteria, ' ', sizeof(t.criteria));
  }
  // xtr_build_control_information treats '*' as the end of the name, so this template has length 0
  // and matches any text. With "++  " as criteria, classes T and F are fully traced while D and L
  // stay off.
  hdr->template_[0].tc[0] = '*';
  hdr->template_[0].criteria[0] = '+';
  hdr->template_[0].criteria[1] = '+';
}

void initialise_segment(TRACE_HDR* hdr) {
  memset(static_cast<void*>(hdr), 0, kHdrSize);
  memcpy(hdr->eyecatcher, XTR_EYECATCHER, sizeof(XTR_EYECATCHER));
  int lock_id = create_sem(XTR_LOCK_SEM_KEY, kErrDelSem);
  hdr->uBufferLock = static_cast<unsigned>(lock_id);
  int event_id = create_sem(XTR_EVENT_SEM_KEY, kErrDelEventSem);
  hdr->uEventSem = static_cast<unsigned>(event_id);
  lockSemId.store(lock_id, std::memory_order_relaxed);
  eventSemId.store(event_id, std::memory_order_relaxed);
  set_default_templates(hdr);
  // Set ahead of armed because xtr_build_control_information works through pxtr_hdr. Other threads
  // do not get the pointer yet, since xtr_get_hdr checks armed first.
  pxtr_hdr = hdr;
  xtr_build_control_information();
  hdr->max_file_size = 8388608;
  hdr->abs_max_file_size = 2146435072;
  // Last, so a process that waits for it sees a complete header.
  __atomic_store_n(&hdr->bInitialized, 1, __ATOMIC_RELEASE);
}

// ---- Ring insertion ------------------------------------------------------

struct Ring {
  unsigned char* buf;  // capacity + 2 bytes
  unsigned capacity;
  unsigned* begin;
  unsigned* end;
  TRACE_HDR* hdr;  // null for the shadow ring
};

void report(const char* fmt, unsigned a) {
  printf(fmt, a);
  fflush(stdout);
}
void report2(const char* fmt, unsigned a, unsigned b) {
  printf(fmt, a, b);
  fflush(stdout);
}

// Appends one entry, dropping the oldest ones until it fits. All positions are worked out in
// locals and stored at the end, so the caller must hold the lock of the ring from before the call
// until after it. Example with K=1000, begin=0, end=950 and need=60: a wrap marker goes to 950,
// two old entries of 40 bytes are dropped (begin becomes 80), and the new entry takes bytes 0 to
// 59, leaving end=60.
void insert(const Ring& r, const char* text, unsigned short txt_length, unsigned pid, unsigned tid,
            unsigned secs, unsigned usecs) {
  const unsigned K = r.capacity;
  const unsigned need = txt_length + kOverhead;
  if (need >= K) return;  // could never fit; nothing sane to drop for it
  TRACE_HDR* hdr = r.hdr;
  unsigned begin = ld(*r.begin);
  unsigned end = ld(*r.end);
  unsigned oldest = hdr ? ld(hdr->oldest) : 0;
  unsigned lost = hdr ? ld(hdr->lost_msg) : 0;
  unsigned char* buf = r.buf;

  // The value K itself passes this test and the one for begin. The two spare bytes behind the ring
  // exist for that case, as a length or marker is then read or written at offset K.
  if (end > K) {
    if (hdr) report(kInvEnd, end);
    end = 0;
    oldest = begin;
  }
  if (begin > K) {
    if (hdr) report(kInvBegin, begin);
    begin = 0;
    oldest = 0;
  }

  // Both comparisons are strict. If an entry filled the gap exactly, end would become equal to
  // begin, and the readers take that for an empty ring.
  bool fits = (end < begin) ? need < begin - end : need < K - end;
  if (!fits) {
    if (end >= begin || end == 0) {
      // A length of 0 is the wrap marker: it tells writers and readers that the next entry is at
      // offset 0.
      write16(buf + end, 0);
      end = 0;
    }
    // Invariant here: end <= begin <= K.
    while (begin - end <= need) {
      const bool at_oldest = (begin == oldest);
      unsigned L = read16(buf + begin);
      // A length that runs past the ring cannot be followed. It is turned into a wrap marker, so
      // the loop goes on at offset 0 and gives up whatever lay behind it.
      if (begin + L > K) {
        if (hdr) {
          report2(kInvBeginLen, begin, L);
          oldest = begin;
        }
        write16(buf + begin, 0);
        L = 0;
      }
      bool leave = false;
      if (L != 0) {
        begin += L;
      } else {
        begin = 0;
        // With begin back at 0, everything from end to the top of the ring is free. Example with
        // K=1000, end=900, begin=940 and need=80: dropping a 30-byte entry moves begin to 970,
        // where the marker sends it to 0. Since 80 < 100, the entry goes to 900 to 979 and the
        // loop must stop.
        if (need < K - end) {
          leave = true;
        } else {
          // The top is too short as well, so the ring is closed here with a marker and filling
          // restarts at 0. The loop then continues to drop entries from the front until the gap is
          // wide enough.
          write16(buf + end, 0);
          end = 0;
        }
      }
      // Carried out on the leaving path as well: otherwise oldest would keep
      // pointing at the dropped wrap marker, which the new entry overwrites.
      if (hdr && at_oldest) {
        ++lost;
        oldest = begin;
      }
      if (leave) break;
    }
  }

  unsigned char* e = buf + end;
  // Entry layout: total length at 0 (2 bytes), process id at 4, thread id at 8, seconds at 12,
  // microseconds at 16, then the text from 20 with a closing zero byte. The stored length covers
  // the whole entry, so adding it to a position gives the next one. fetch_pid_tid, xtr_fetch and
  // format_record depend on these offsets.
  write16(e, need);
  write32(e + 4, pid);
  write32(e + 8, tid);
  write32(e + 12, secs);
  write32(e + 16, usecs);
  memcpy(e + 20, text, txt_length);
  e[20 + txt_length] = 0;
  end += need;

  st(*r.begin, begin);
  st(*r.end, end);
  if (hdr) {
    st(hdr->oldest, oldest);
    st(hdr->lost_msg, lost);
    unsigned count = ld(hdr->count) + 1;
    st(hdr->count, count);
    // Past 100 counted entries the event semaphore is posted to wake a waiter. When the header
    // holds no process id there is nobody to wake, so both flags are cleared and later entries
    // skip this work.
    if (ld(hdr->cont) != 0 && count > 100) {
      if (ld(hdr->pid) != 0) {
        xtrPostEventSem();
      } else {
        st(hdr->cont, static_cast<unsigned short>(0));
        st(hdr->cont_running, static_cast<unsigned short>(0));
      }
    }
  }
}

// Passing the header makes insert keep oldest, lost_msg and count up to date and print its
// reports. The shadow ring passes null and gets none of that.
Ring shared_ring(TRACE_HDR* hdr) { return Ring{hdr->pbuffer, kRing, &hdr->begin, &hdr->end, hdr}; }
Ring shadow_ring(TRACE_P_HDR* p) { return Ring{p->pbuffer, kPRing, &p->begin, &p->end, nullptr}; }

// ---- Ring locking --------------------------------------------------------

// Takes the process's ring mutex and, when armed, the buffer lock.
// Returns false (and holds nothing) when the buffer lock failed.
struct RingLock {
  // True when the buffer lock of the shared segment is held as well, so unlock_rings knows whether
  // to release it.
  bool sem = false;
  bool ok = false;
};

// The mutex is taken before the semaphore and released after it. ringMutex is not recursive, so
// code between lock_rings and unlock_rings must not call xtr_trace, which would wait for its own
// thread. When tracing is not armed the mutex alone suffices, as just the shadow ring is then
// written.
RingLock lock_rings() {
  RingLock l;
  pthread_mutex_lock(&ringMutex);
  if (armed.load(std::memory_order_acquire)) {
    if (xtr_lock_buf() == 0) {
      l.sem = true;
    } else {
      unsigned short zero = 0;
      usHaveBeeped.compare_exchange_strong(zero, 1);
      pthread_mutex_unlock(&ringMutex);
      return l;
    }
  }
  l.ok = true;
  return l;
}

void unlock_rings(const RingLock& l) {
  // When lock_rings failed it has already released the mutex, and unlocking again here would be
  // undefined.
  if (!l.ok) return;
  if (l.sem) xtr_unlock_buf();
  pthread_mutex_unlock(&ringMutex);
}

// ---- Guarded regions -----------------------------------------------------

// REQUIRES: xtr_mutex_sem held. Installs trapHandler; false when that fails.
bool open_region() {
  // Regions must not nest. The mutex is recursive and would let the same thread in again, but a
  // second call would save trapHandler itself as the previous action in ck_oldsig, and the real
  // one would be lost.
  iTrap = 0;
  iStep = 0;
  // Set before the handler is installed, so that a fault arriving at once is already recognised as
  // belonging to this thread.
  pidThis = static_cast<pid_t>(xtr_gettid());
  memset(&ck_sig, 0, sizeof(ck_sig));
  memset(&ck_oldsig, 0, sizeof(ck_oldsig));
  ck_sig.sa_sigaction = trapHandler;
  ck_sig.sa_flags = SA_SIGINFO;
  sigemptyset(&ck_sig.sa_mask);
  if (sigaction(SIGSEGV, &ck_sig, &ck_oldsig) != 0) {
    pidThis = 0;
    return false;
  }
  return true;
}

void close_region() {
  // Has to run on the trapped path too, otherwise trapHandler would stay installed with a jump
  // target whose function has returned.
  sigaction(SIGSEGV, &ck_oldsig, nullptr);
  pidThis = 0;
}

[[noreturn]] void abort_region() {
  // Leaves the region the same way a real fault does, so xtr_trace handles bad input and bad
  // pointers in one place. The caller sets iStep first, because that is what selects the
  // diagnostic.
  iTrap = 1;
  siglongjmp(sigjmpenv, 1);
}

// Reads the bytes a probe looks at; volatile so the reads really happen.
int probe_bytes(const volatile unsigned char* p, unsigned size) {
  // Looks at the first byte and the last four, not at those between: size 100 reads bytes 0 and 96
  // to 99, size 3 reads 0, 1 and 2. size must be at least 1, which xpce_ckptr_tr ensures.
  int sum = p[0];
  unsigned from = size > 4 ? size - 4 : 1;
  for (unsigned i = from; i < size; ++i) sum += p[i];
  return sum;
}

// ---- Formatter -----------------------------------------------------------

// Writes v in decimal; returns the number of characters.
int put_unsigned(char* d, unsigned v) {
  // Ten digits hold the largest 32-bit value, 4294967295. The digits come out lowest first and are
  // reversed into d, and no terminator is written.
  char tmp[10];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = 0; i < n; ++i) d[i] = tmp[n - 1 - i];
  return n;
}

// Upper-case hexadecimal of v, zero-padded to width digits (1 to maxd).
int put_hex(char* d, uint64_t v, int width, int maxd) {
  // Example: v=0x1AB with width 8 has three significant digits and is padded to 000001AB. A width
  // above maxd is cut, so the output length is at most maxd.
  int digits = 1;
  while (digits < maxd && (v >> (4 * digits)) != 0) ++digits;
  if (width > maxd) width = maxd;
  if (digits < width) digits = width;
  for (int i = 0; i < digits; ++i) d[i] = kHexDigits[(v >> (4 * (digits - 1 - i))) & 0xF];
  return digits;
}

// Keeps the format's first 8 characters and the character at position 8,
// then appends tail. Positions not yet written become blanks.
int replace_output(char* dest, const char* fmt, int written, const char* tail) {
  // A format may be shorter than eight characters. Once its terminator has been seen it is not
  // read any further.
  bool fmt_ended = false;
  for (int i = 0; i < 8; ++i) {
    if (!fmt_ended && fmt[i] == 0) fmt_ended = true;
    if (!fmt_ended) {
      dest[i] = fmt[i];
    } else if (i >= written) {
      dest[i] = ' ';
    }
  }
  if (written <= 8) dest[8] = ' ';
  size_t n = strlen(tail);
  memcpy(dest + 9, tail, n + 1);
  return static_cast<int>(9 + n);
}

}  // namespace

// Held around each guarded region, and so also protects msg, which trace_body formats into. It
// comes before ringMutex and the buffer lock in the locking order.
pthread_mutex_t xtr_mutex_sem = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// The public functions below take C linkage from their declarations.

// ---- Shared buffer -------------------------------------------------------

int arm_trace(void) {
  // Returns 0 even when arming fails, so the outcome shows in armed alone. errno is put back
  // because trace calls sit between a failed call and the code that looks at its errno.
  int saved_errno = errno;
  pthread_mutex_lock(&threadLock);
  // Callers test armed without a lock, so several threads may arrive here together. The second
  // look under threadLock keeps the later ones from attaching again.
  if (!armed.load(std::memory_order_relaxed)) {
    int result = 0;
    bool created = false;
    ulMyPID = static_cast<unsigned>(getpid());
    // IPC_EXCL makes exactly one process the creator. The one whose call succeeds initialises the
    // segment, and the others get EEXIST and attach to what is there.
    int id = shmget(XTR_SHM_KEY, kHdrSize, IPC_CREAT | IPC_EXCL | perms);
    if (id != -1) {
      created = true;
    } else if (errno == EEXIST) {
      id = shmget(XTR_SHM_KEY, kHdrSize, IPC_CREAT | perms);
      if (id != -1) xtr_TraceWasRunning = 1;
    }
    shmid = id;
    TRACE_HDR* hdr = nullptr;
    if (id == -1) {
      int e = errno;
      printf(kErrShmGet, e, strerror(e));
      fflush(stdout);
      result = -e;
    } else {
      void* p = shmat(id, nullptr, 0);
      if (p == reinterpret_cast<void*>(-1)) {
        int e = errno;
        printf(kErrShmAt, e, strerror(e));
        fflush(stdout);
        result = -e;
      } else {
        hdr = static_cast<TRACE_HDR*>(p);
        if (!created) {
          wait_for_creator(hdr);
          if (!eyecatcher_matches(hdr)) {
            // The 16 bytes in the segment need not end with a zero byte, so they are copied and
            // terminated before printing.
            char shown[17];
            memcpy(shown, hdr->eyecatcher, 16);
            shown[16] = 0;
            printf(kErrEyecatcher, shown);
            fflush(stdout);
            shmdt(p);
            hdr = nullptr;
            result = -1;
          }
        }
      }
    }
    if (created && result == 0) {
      initialise_segment(hdr);
    } else if (result == 0) {
      lock_sem_id();
      event_sem_id();
    }
    if (result == 0) {
      pxtr_hdr = hdr;
      usWasArmed = 1;
      usHaveBeeped = 0;
      // Has to come after pxtr_hdr is set: from here on other threads use the header without
      // taking threadLock.
      armed.store(1, std::memory_order_release);
    } else {
      unsigned short zero = 0;
      usHaveBeeped.compare_exchange_strong(zero, 1);
    }
  }
  pthread_mutex_unlock(&threadLock);
  errno = saved_errno;
  return 0;
}

TRACE_HDR* xtr_get_hdr(void) { return armed.load(std::memory_order_acquire) ? pxtr_hdr : nullptr; }

int xtr_was_trace_running(void) { return xtr_TraceWasRunning; }

TRACE_P_HDR* xtr_get_phdr(void) { return &xtr_hdrP; }

int xtr_lock_buf(void) {
  int id = lock_sem_id();
  if (id == -1) return -1;
  // Both operations are applied as one step: wait until the value is 0, then raise it to 1. Free
  // is thus 0 and held is 1. SEM_UNDO makes the kernel take the increment back if the process ends
  // while holding the lock.
  struct sembuf lockSem[2] = {{0, 0, 0}, {0, +1, SEM_UNDO}};
  struct timespec timeout = {static_cast<time_t>(kLockTimeoutNs / 1000000000LL),
                             static_cast<long>(kLockTimeoutNs % 1000000000LL)};
  if (semtimedop(id, lockSem, 2, &timeout) == 0) return 0;
  if (errno != EINTR) return -1;
  // Interrupted: go on waiting, but only for what is left of the bound.
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long deadline = now.tv_sec * 1000000000LL + now.tv_nsec + kLockTimeoutNs;
  for (;;) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long left = deadline - (now.tv_sec * 1000000000LL + now.tv_nsec);
    if (left <= 0) return -1;
    timeout.tv_sec = static_cast<time_t>(left / 1000000000LL);
    timeout.tv_nsec = static_cast<long>(left % 1000000000LL);
    if (semtimedop(id, lockSem, 2, &timeout) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

int xtr_unlock_buf(void) {
  int id = lock_sem_id();
  if (id == -1) return -1;
  // IPC_NOWAIT: if someone zeroed the semaphore, unlocking must not block.
  struct sembuf unlockSem[1] = {{0, -1, SEM_UNDO | IPC_NOWAIT}};
  for (;;) {
    if (semop(id, unlockSem, 1) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

int xtrPostEventSem(void) {
  my_semun arg;
  arg.val = sem_posted;
  // SETVAL to 0 releases all who wait for zero in xtrWaitEventSem. The value stays 0, so later
  // waits return at once until xtrResetEventSem sets it to 1 again.
  return semctl(event_sem_id(), 0, SETVAL, arg);
}

int xtrResetEventSem(void) {
  my_semun arg;
  arg.val = sem_reset;
  return semctl(event_sem_id(), 0, SETVAL, arg);
}

int xtrWaitEventSem(void) {
  // Waits without a time limit and does not resume after a signal, so a caller may see -1 with
  // errno EINTR and must decide itself whether to wait again.
  struct sembuf waitSem[1] = {{0, 0, 0}};
  return semop(event_sem_id(), waitSem, 1);
}

unsigned xtr_getpid(void) { return ulMyPID; }

unsigned xtr_gettid(void) {
  if (t_tid == 0) t_tid = static_cast<unsigned>(current_tid());
  return t_tid;
}

void xtr_add_entry_to(TRACE_HDR* hdr, const char* text, unsigned short txt_length, unsigned ulPID,
                      unsigned ulTID, unsigned ulTime, unsigned ulUsecs) {
  // Takes no lock: the caller must hold the buffer lock, as trace_body and xtr_dump_bytes do
  // through lock_rings.
  insert(shared_ring(hdr), text, txt_length, ulPID, ulTID, ulTime, ulUsecs);
}

void xtr_add_entryP_to(TRACE_P_HDR* phdr, const char* text, unsigned short txt_length,
                       unsigned ulPID, unsigned ulTID, unsigned ulTime, unsigned ulUsecs) {
  insert(shadow_ring(phdr), text, txt_length, ulPID, ulTID, ulTime, ulUsecs);
}

void xtr_add_entry(const char* text, unsigned short txt_length, unsigned ulPID, unsigned ulTID,
                   unsigned ulTime, unsigned ulUsecs) {
  TRACE_HDR* hdr = xtr_get_hdr();
  if (hdr) xtr_add_entry_to(hdr, text, txt_length, ulPID, ulTID, ulTime, ulUsecs);
}

void xtr_add_entryP(const char* text, unsigned short txt_length, unsigned ulPID, unsigned ulTID,
                    unsigned ulTime, unsigned ulUsecs) {
  xtr_add_entryP_to(&xtr_hdrP, text, txt_length, ulPID, ulTID, ulTime, ulUsecs);
}

// ---- Selection -----------------------------------------------------------

void xtr_build_control_information(void) {
  // Turns the editable templates into the tables that pre_screen reads. type[c][0] is the number
  // of templates with a criterion for class c, and their slot numbers follow in ascending order,
  // so a lower slot has precedence.
  TRACE_HDR* hdr = pxtr_hdr;
  if (!hdr) return;
  unsigned char type[XTR_NUM_CLASSES][11] = {};
  unsigned char trace_all[XTR_NUM_CLASSES] = {};
  unsigned char trace_none[XTR_NUM_CLASSES] = {1, 1, 1, 1};
  unsigned char lengths[XTR_NUM_TEMPLATES] = {};
  bool in_use = false;
  for (int k = 0; k < XTR_NUM_TEMPLATES; ++k) {
    TEMPLATE& t = hdr->template_[k];
    // A blank first character marks an unused slot. Its length stays 0 and it enters no class
    // list.
    if (ld(t.tc[0]) == ' ') continue;
    in_use = true;
    unsigned len = 0;
    while (len < XTR_TC_LEN) {
      char c = ld(t.tc[len]);
      if (c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 'a' + 'A');
        st(t.tc[len], c);
      }
      // The first character outside '0' to 'Z' ends the name: "abc*" is stored back as "ABC*" and
      // has length 3. A name that starts with such a character has length 0 and matches any text.
      if (c < '0' || c > 'Z') break;
      ++len;
    }
    lengths[k] = static_cast<unsigned char>(len);
    unsigned pid = ld(t.pid);
    unsigned tid = ld(t.tid);
    for (int c = 0; c < XTR_NUM_CLASSES; ++c) {
      char v = ld(t.criteria[c]);
      char stored;
      switch (v) {
        case '+':
        case '1':
        case 'Y':
        case 'y':
          stored = '+';
          break;
        case '-':
        case '!':
        case 'N':
        case 'n':
          stored = '-';
          break;
        default:
          stored = ' ';
      }
      st(t.criteria[c], stored);
      if (stored == ' ') continue;
      trace_none[c] = 0;
      type[c][++type[c][0]] = static_cast<unsigned char>(k);
      // Shortcut for a template that selects all texts of the class from any process and thread,
      // so that pre_screen need not search.
      if (len == 0 && stored == '+' && pid == 0 && tid == 0) trace_all[c] = 1;
    }
  }
  for (int c = 0; c < XTR_NUM_CLASSES; ++c) {
    // With several templates for a class the first match decides, and it may exclude a text that
    // another one would select. The shortcut would bypass that search, so it is withdrawn.
    if (type[c][0] > 1) {
      trace_all[c] = 0;
      trace_none[c] = 0;
    }
  }
  // The tables are completed in locals first because pre_screen reads the shared ones without a
  // lock. That keeps the time in which it can meet a mix of old and new values short.
  for (int k = 0; k < XTR_NUM_TEMPLATES; ++k) st(hdr->template_length[k], lengths[k]);
  for (int c = 0; c < XTR_NUM_CLASSES; ++c) {
    for (int i = 0; i < 11; ++i) st(hdr->type[c][i], type[c][i]);
    st(hdr->trace_all[c], trace_all[c]);
    st(hdr->trace_none[c], trace_none[c]);
  }
  st(hdr->active, static_cast<unsigned short>(in_use ? 1 : 0));
}

// Returns 0 when the text is selected for the shared ring and 1 when it is not, including when it
// is null, too short, of unknown class or unmatched. Example for class D with slot 0 "XTR" set to
// '-' and slot 1 "*" set to '+': "XTRACE D: x" matches slot 0 and gives 1, while "XDFCI  D: x"
// fails there, matches slot 1 and gives 0.
int pre_screen(const char* text, unsigned* length) {
  size_t len = text ? strlen(text) : 0;
  if (length) *length = static_cast<unsigned>(len);
  if (len < 8) return 1;
  int c = class_index(text[7]);
  if (c < 0) return 1;
  TRACE_HDR* hdr = xtr_get_hdr();
  if (!hdr) return 1;
  if (ld(hdr->trace_all[c])) return 0;
  unsigned n = ld(hdr->type[c][0]);
  if (n > XTR_NUM_TEMPLATES) n = XTR_NUM_TEMPLATES;
  for (unsigned i = 1; i <= n; ++i) {
    unsigned k = ld(hdr->type[c][i]);
    if (k >= XTR_NUM_TEMPLATES) continue;
    const TEMPLATE& t = hdr->template_[k];
    unsigned tl = ld(hdr->template_length[k]);
    if (tl > XTR_TC_LEN) continue;
    unsigned tp = ld(t.pid);
    unsigned tt = ld(t.tid);
    if (tp != 0 && tp != xtr_getpid()) continue;
    if (tt != 0 && tt != xtr_gettid()) continue;
    bool same = true;
    // Staying within the text needs no check here, as it has at least eight characters and a
    // template length is at most XTR_TC_LEN.
    for (unsigned j = 0; j < tl; ++j) {
      if (text[j] != ld(t.tc[j])) {
        same = false;
        break;
      }
    }
    if (!same) continue;
    return ld(t.criteria[c]) == '-' ? 1 : 0;
  }
  return 1;
}

// ---- Formatter -----------------------------------------------------------

int myvsprintf(char* dest, const char* fmt, va_list args) {
  // The limit is tested before each element, not within it. Up to 512 characters can be present
  // when a string of 512 more is added, so dest must hold 1024 characters and the terminator. The
  // result can therefore exceed 512, which trace_body checks.
  int n = 0;
  const char* f = fmt;
  while (*f) {
    if (n > static_cast<int>(kTextLimit)) return replace_output(dest, fmt, n, kElementsTooLong);
    char ch = *f++;
    if (ch == '\n') {
      dest[n++] = '\r';
      dest[n++] = '\n';
      continue;
    }
    if (ch != '%') {
      dest[n++] = ch;
      continue;
    }
    unsigned width = 0;
    unsigned precision = 0;
    while (*f >= '0' && *f <= '9') {
      // Digits stop counting once the value reaches 100000, which keeps it from overflowing; the
      // rest are still skipped. A leading zero is just a digit, so %08X and %8X give the same
      // output, and decimal conversions ignore the width.
      if (width < 100000) width = width * 10 + (*f - '0');
      ++f;
    }
    if (*f == '.') {
      ++f;
      while (*f >= '0' && *f <= '9') {
        if (precision < 100000) precision = precision * 10 + (*f - '0');
        ++f;
      }
    }
    bool is_long = false;
    bool wide = false;
    if (*f == 'l') {
      is_long = true;
      ++f;
    }
    if (*f == 'w') {
      wide = true;
      ++f;
    }
    char conv = *f;
    // A '%' with nothing usable after it ends the output. Stepping on would read past the
    // terminator of the format.
    if (conv == 0) break;
    ++f;
    switch (conv) {
      case 'd':
      case 'i': {
        // A long is fetched at its full size, so that the following arguments stay in step, but
        // just its low 32 bits are shown: on a platform with 64-bit long, 4294967297 prints as 1.
        int v = is_long ? static_cast<int>(va_arg(args, long)) : va_arg(args, int);
        unsigned mag = static_cast<unsigned>(v);
        if (v < 0) {
          dest[n++] = '-';
          // Negated as unsigned, because the smallest int has no positive counterpart: -2147483648
          // gives the magnitude 2147483648.
          mag = 0u - mag;
        }
        n += put_unsigned(dest + n, mag);
        break;
      }
      case 'u': {
        unsigned v =
            is_long ? static_cast<unsigned>(va_arg(args, unsigned long)) : va_arg(args, unsigned);
        n += put_unsigned(dest + n, v);
        break;
      }
      case 'x':
      case 'X': {
        unsigned v =
            is_long ? static_cast<unsigned>(va_arg(args, unsigned long)) : va_arg(args, unsigned);
        n += put_hex(dest + n, v, static_cast<int>(width), 8);
        break;
      }
      case 'F':
        // "%Fp" is handled like "%p". After any other character behind 'F' the pair is dropped
        // without taking an argument, and a terminator is not stepped over.
        if (*f == 'p') {
          ++f;
        } else {
          if (*f) ++f;
          break;
        }
        [[fallthrough]];
      case 'p': {
        // At least eight digits; more when the pointer needs them, so no
        // address is shown truncated.
        uintptr_t v = reinterpret_cast<uintptr_t>(va_arg(args, void*));
        n += put_hex(dest + n, v, 8, 2 * static_cast<int>(sizeof(v)));
        break;
      }
      case 'c':
        dest[n++] = static_cast<char>(va_arg(args, int));
        break;
      case 's': {
        const void* arg = va_arg(args, const void*);
        const char* s = static_cast<const char*>(arg);
        // With 'w' the string consists of 32-bit units ended by a zero unit, and the low byte of
        // each is written.
        const unsigned* ws = static_cast<const unsigned*>(arg);
        size_t len;
        if (arg == nullptr) {
          s = "[NULL]";
          wide = false;
          len = 6;
        } else if (wide) {
          len = 0;
          while ((precision == 0 || len < precision) && len <= kTextLimit && ws[len] != 0) ++len;
        } else {
          len = precision ? strnlen(s, precision) : strlen(s);
        }
        if (precision != 0 && len > precision) len = precision;
        // The wide count stops at 513 units and so still trips this test. The whole output is
        // replaced rather than cut, which leaves the first nine characters and a notice.
        if (len > kTextLimit || width > kTextLimit) {
          return replace_output(dest, fmt, n, kStringTooLong);
        }
        // Strings are padded on the left: "%8s" with "abc" gives five blanks and then abc.
        for (size_t i = len; i < width; ++i) dest[n++] = ' ';
        for (size_t i = 0; i < len; ++i) {
          dest[n++] = wide ? static_cast<char>(ws[i] & 0xFF) : s[i];
        }
        break;
      }
      // Nothing is written for floating-point values, but the argument must be taken, or the
      // conversions after it would read the wrong ones.
      case 'e':
      case 'f':
      case 'g':
      case 'E':
      case 'G':
        (void)va_arg(args, double);
        break;
      // Covers "%%", which writes one percent sign. Other unknown letters are written as they are
      // and no argument is taken for them.
      default:
        dest[n++] = conv;
    }
  }
  dest[n] = 0;
  return n;
}

int mysprintf(char* dest, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = myvsprintf(dest, fmt, args);
  va_end(args);
  return n;
}

// ---- Probes and the trap handler -----------------------------------------

int xpce_ckstr_tr(const char* strptr, unsigned* lenptr) {
  // Volatile because it changes between sigsetjmp and a possible siglongjmp, after which an
  // ordinary local would have an indeterminate value. The start value 2 is what a fault leaves
  // behind, and *lenptr is then unchanged.
  volatile int result = 2;
  if (strptr == nullptr) return 2;
  if (pthread_mutex_lock(&xtr_mutex_sem) != 0) return 2;
  if (open_region()) {
    // The second argument saves the signal mask. SIGSEGV is blocked while its handler runs, and
    // the jump out must unblock it again, or the next bad pointer would end the process.
    if (sigsetjmp(sigjmpenv, 1) == 0) {
      size_t len = strlen(strptr);
      if (lenptr) *lenptr = static_cast<unsigned>(len);
      result = 0;
    }
    close_region();
  }
  pthread_mutex_unlock(&xtr_mutex_sem);
  return result;
}

int xpce_ckptr_tr(const void* pointer, unsigned size) {
  volatile int result = 2;
  // Null is refused before the size is looked at, so a null pointer with size 0 still gives 2,
  // while any other pointer with size 0 gives 0.
  if (pointer == nullptr) return 2;
  if (size == 0) return 0;  // nothing of the block to read
  if (pthread_mutex_lock(&xtr_mutex_sem) != 0) return 2;
  if (open_region()) {
    if (sigsetjmp(sigjmpenv, 1) == 0) {
      probe_bytes(static_cast<const volatile unsigned char*>(pointer), size);
      result = 0;
    }
    close_region();
  }
  pthread_mutex_unlock(&xtr_mutex_sem);
  return result;
}

void trapHandler(int signum, siginfo_t* pSigInfo, void* pVoid) {
  // A signal action applies to the whole process, so faults of other threads arrive here too while
  // a region is open. Only the thread that opened the region may jump, since the target lies on
  // its stack.
  if (pidThis != 0 && current_tid() == pidThis) {
    iTrap = 1;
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
  // Needed for a SIGSEGV that was sent rather than caused by an access, as nothing would repeat
  // it. The signal is blocked until this handler returns and then meets the restored default
  // action.
  if (ck_oldsig.sa_handler == SIG_DFL) pthread_kill(pthread_self(), signum);
}

// ---- Writer --------------------------------------------------------------

namespace {

struct TraceCall {
  const char* text;
  va_list* args;
  volatile bool selected;
  // Tells xtr_trace that a fault came after the locks were taken and that it has to release them.
  volatile bool lock_held;
  RingLock lock;
};

// Steps 4 to 7 of a trace call, run inside the guarded region. Not inlined,
// so everything it stores into *call is in memory when a fault jumps back.
__attribute__((noinline)) void trace_body(TraceCall* call) {
  // Each step number names what failed if control leaves here: 1 unreadable text, 2 too short, 3
  // too long, 4 unknown class letter, 5 a bad argument met while formatting, 6 trouble while
  // recording.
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
  TRACE_HDR* hdr = xtr_get_hdr();
  bool selected = false;
  if (hdr) {
    unsigned ignored;
    // Selection affects the shared ring alone; the entry goes to the shadow ring in either case.
    // Without a header nothing is selected.
    selected = ld(hdr->trace_all[c]) != 0 || pre_screen(call->text, &ignored) == 0;
  }
  call->selected = selected;
  iStep = 5;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  unsigned pid = xtr_getpid();
  unsigned tid = xtr_gettid();
  const char* entry = call->text;
  size_t entry_len = len;
  // Texts of class T are recorded as they stand, so a '%' in them is kept and arguments are not
  // used. Skipping the formatter keeps entry and exit traces cheap.
  if (c != 0) {
    int n = myvsprintf(msg, call->text, *call->args);
    // The formatter may return more than 512 characters. The first nine are then kept, so the
    // component and class remain readable, and the notice replaces the rest.
    if (n > static_cast<int>(kTextLimit)) {
      size_t tail = sizeof(kStringTooLong);
      memcpy(msg + 9, kStringTooLong, tail);
      n = static_cast<int>(9 + tail - 1);
    }
    entry = msg;
    entry_len = static_cast<size_t>(n);
  }
  iStep = 6;
  call->lock = lock_rings();
  // The entry is given up for both rings when the buffer lock is not obtained in time. A trace
  // call reports no error to its caller.
  if (!call->lock.ok) return;
  call->lock_held = true;
  unsigned short l16 = static_cast<unsigned short>(entry_len);
  unsigned secs = static_cast<unsigned>(tv.tv_sec);
  unsigned usecs = static_cast<unsigned>(tv.tv_usec);
  xtr_add_entryP(entry, l16, pid, tid, secs, usecs);
  if (selected && hdr) xtr_add_entry_to(hdr, entry, l16, pid, tid, secs, usecs);
}

void pace_for_reader(bool selected) {
  TRACE_HDR* hdr = xtr_get_hdr();
  // Once more than 200 entries are counted, the writer sleeps 1 ms after the locks are released.
  // That lets the reader, which insert starts waking above 100, catch up before entries are
  // dropped.
  if (selected && hdr && ld(hdr->cont) != 0 && ld(hdr->count) > 200 && ld(hdr->priority) != 0) {
    usleep(1000);
  }
}

}  // namespace

void xtr_trace(const char* text, ...) {
  if (!armed.load(std::memory_order_acquire)) arm_trace();
  int saved_errno = errno;
  if (pthread_mutex_lock(&xtr_mutex_sem) != 0) {
    errno = saved_errno;
    return;
  }
  va_list args;
  va_start(args, text);
  TraceCall call{text, &args, false, false, RingLock{}};
  int trapped = 0;
  int step = 0;
  if (open_region()) {
    if (sigsetjmp(sigjmpenv, 1) == 0) trace_body(&call);
    // Runs after a normal return and after a jump alike. Without it a fault during insertion would
    // leave ringMutex and the buffer lock held.
    if (call.lock_held) unlock_rings(call.lock);
    close_region();
    // Copied while the mutex is still held, since the next trace call of any thread resets both.
    trapped = iTrap;
    step = iStep;
  }
  pthread_mutex_unlock(&xtr_mutex_sem);
  va_end(args);
  // Diagnostics are traced after the region is closed and the mutex released, because each one is
  // a full trace call that opens a region of its own.
  if (trapped) {
    switch (step) {
      case 1:
        // The text could not be read, so its address is printed instead of its contents.
        xtr_trace(kTrBadPointer, text);
        break;
      case 2:
        xtr_trace(kTrTooShort, text);
        break;
      case 3: {
        char first[21];
        memcpy(first, text, 20);
        first[20] = 0;
        xtr_trace(kTrTooLong, first);
        break;
      }
      case 4:
        xtr_trace(kTrInvCriteria, text[7], text);
        break;
      case 5:
        xtr_trace(kTrInvPointer);
        break;
      default:
        printf(kTrUnexpectedOut, step);
        fflush(stdout);
        if (!iInternalTrap) {
          iInternalTrap = 1;
          xtr_trace(kTrUnexpected, step);
        }
    }
  }
  pace_for_reader(call.selected);
  errno = saved_errno;
}

// ---- Byte dump -----------------------------------------------------------

void xtr_dump_bytes(const char* prefix, const void* addr, unsigned n) {
  if (!armed.load(std::memory_order_acquire)) arm_trace();
  int saved_errno = errno;
  // The prefix is checked first since the diagnostics below quote it. Each refusal ends the dump
  // with one trace entry and puts errno back.
  unsigned plen = 0;
  if (xpce_ckstr_tr(prefix, &plen) != 0) {
    xtr_trace(kDumpBadPrefix);
    errno = saved_errno;
    return;
  }
  if (plen < 8) {
    xtr_trace(kDumpTooShort, prefix);
    errno = saved_errno;
    return;
  }
  if (plen > kDumpPrefixMax) {
    char first[21];
    memcpy(first, prefix, 20);
    first[20] = 0;
    xtr_trace(kDumpTooLong, first);
    errno = saved_errno;
    return;
  }
  bool selected = false;
  int c = class_index(prefix[7]);
  TRACE_HDR* hdr = xtr_get_hdr();
  if (c < 0) {
    // An unknown class letter is reported but does not stop the dump. Its lines go to the shadow
    // ring, as selected stays false.
    xtr_trace(kDumpInvCriteria, prefix[7], prefix);
  } else if (hdr) {
    unsigned ignored;
    selected = ld(hdr->trace_all[c]) != 0 || pre_screen(prefix, &ignored) == 0;
  }
  // A length of 0 passes for any pointer but null, and the loop below then writes no line.
  if (xpce_ckptr_tr(addr, n) != 0) {
    xtr_trace(kDumpBadPointer, prefix, addr);
    errno = saved_errno;
    return;
  }
  const unsigned pid = xtr_getpid();
  const unsigned tid = xtr_gettid();
  const unsigned char* bytes = static_cast<const unsigned char*>(addr);
  unsigned remaining = n;
  while (remaining > 0) {
    unsigned take = remaining < kDumpBytesPerLine ? remaining : kDumpBytesPerLine;
    // The lock is taken for each line and not for the whole dump, so a long dump does not hold up
    // other writers. Their entries may therefore appear between its lines.
    RingLock l = lock_rings();
    if (l.ok) {
      // The line area is shared by every dump of the process; ringMutex
      // guards it.
      memcpy(dumpLine, prefix, plen);
      unsigned pos = plen;
      for (unsigned i = 0; i < take; ++i) {
        // Bytes are grouped by four: 01 02 03 04 05 becomes " 01020304 05". A full line adds 64
        // digits and 8 blanks to a prefix of up to 100 characters, so at most 172 characters and a
        // terminator.
        if (i % 4 == 0) dumpLine[pos++] = ' ';
        dumpLine[pos++] = kHexDigits[bytes[i] >> 4];
        dumpLine[pos++] = kHexDigits[bytes[i] & 0xF];
      }
      dumpLine[pos] = 0;
      struct timeval tv;
      gettimeofday(&tv, nullptr);
      unsigned secs = static_cast<unsigned>(tv.tv_sec);
      unsigned usecs = static_cast<unsigned>(tv.tv_usec);
      unsigned short l16 = static_cast<unsigned short>(pos);
      xtr_add_entryP(dumpLine, l16, pid, tid, secs, usecs);
      if (selected && hdr) xtr_add_entry_to(hdr, dumpLine, l16, pid, tid, secs, usecs);
      unlock_rings(l);
    }
    // A line whose lock failed is dropped; the dump goes on.
    bytes += take;
    remaining -= take;
    pace_for_reader(selected);
  }
  errno = saved_errno;
}

// ---- Readers -------------------------------------------------------------

namespace {

struct ReaderRing {
  unsigned char* buf;
  unsigned capacity;
  unsigned* begin;
  unsigned* end;
  unsigned* oldest;  // null for the shadow ring
};

struct RingMessages {
  const char* bad_end;
  const char* bad_begin;
  const char* bad_length;
};

struct Entry {
  unsigned offset;
  unsigned length;
};

// Repairs out-of-range positions, as the writers do.
void check_positions(const ReaderRing& r, const RingMessages& m, bool two_args) {
  // two_args says whether the texts in m take the ring size as a second number. The caller must
  // hold the lock, since positions are written back here.
  unsigned end = ld(*r.end);
  if (end > r.capacity) {
    if (two_args) {
      report2(m.bad_end, end, r.capacity);
    } else {
      report(m.bad_end, end);
    }
    st(*r.end, 0u);
    if (r.oldest) st(*r.oldest, ld(*r.begin));
  }
  unsigned begin = ld(*r.begin);
  if (begin > r.capacity) {
    if (two_args) {
      report2(m.bad_begin, begin, r.capacity);
    } else {
      report(m.bad_begin, begin);
    }
    st(*r.begin, 0u);
    if (r.oldest) st(*r.oldest, 0u);
  }
}

// Walks the entries from begin to end in ring order, calling visit(entry)
// for each. Stops at the first inconsistency, repairing a bad length the way
// the writers do. Never leaves the ring.
template <class Visit>
void walk(const ReaderRing& r, const RingMessages& m, bool repair, Visit visit) {
  const unsigned K = r.capacity;
  const unsigned begin = ld(*r.begin);
  const unsigned end = ld(*r.end);
  if (begin > K || end > K) return;
  unsigned i = begin;
  bool wrapped = false;
  for (;;) {
    // While begin lies above end and the walk has not wrapped, i is above end from the start, and
    // that is not the finish. Example: with begin=900 and end=200 it runs from 900 to the marker,
    // restarts at 0 and stops at 200.
    if ((wrapped || begin <= end) && i >= end) return;
    unsigned L = read16(r.buf + i);
    if (L == 0) {
      if (wrapped || begin <= end) return;  // a second wrap: corrupt
      wrapped = true;
      i = 0;
      continue;
    }
    // The lower bound matters as well: each accepted entry moves i forward, and format_record can
    // subtract kOverhead without going below zero.
    if (i + L > K || L < kOverhead) {
      if (repair) {
        report2(m.bad_length, L, i);
        write16(r.buf + i, 0);
        // The ring is cut off in front of the bad entry, so later walks end here and the next
        // insertion overwrites it.
        st(*r.end, i);
        if (r.oldest) st(*r.oldest, begin);
      }
      return;
    }
    visit(Entry{i, L});
    i += L;
  }
}

// Writes one output record; returns its size (entry length + 13).
unsigned format_record(char* out, const unsigned char* e, unsigned L) {
  unsigned secs = read32(e + 12);
  unsigned usecs = read32(e + 16);
  char digits[10];
  // The time takes 17 characters: ten digits of seconds, a point and six of microseconds, both
  // padded with zeros, so 1700000000 s and 42 us give "1700000000.000042". The two ids with their
  // separators add 19, which puts the text at offset 36. The remainder keeps a wrong microsecond
  // value from the ring within its six digits.
  memset(out, '0', 17);
  out[10] = '.';
  int nd = put_unsigned(digits, secs);
  memcpy(out + 10 - nd, digits, nd);
  nd = put_unsigned(digits, usecs % 1000000);
  memcpy(out + 17 - nd, digits, nd);
  mysprintf(out + 17, " %08lX:%08lX ", static_cast<unsigned long>(read32(e + 4)),
            static_cast<unsigned long>(read32(e + 8)));
  unsigned text_len = L - kOverhead;
  memcpy(out + 36, e + 20, text_len);
  out[36 + text_len] = 0;
  return L + kRecordExtra;
}

void zero_fill(char* p, size_t n) { memset(p, 0, n); }

struct ReaderLock {
  RingLock l;
  int result;
};

ReaderLock lock_for_reading() {
  ReaderLock r;
  pthread_mutex_lock(&ringMutex);
  // Unlike lock_rings, a reader goes on when the buffer lock is not available: the mutex is held
  // in either case, and the result -1 tells the caller that the shared ring was not locked. ok is
  // set so that unlock_rings releases the mutex.
  r.l.ok = true;
  if (armed.load(std::memory_order_acquire) && xtr_lock_buf() == 0) {
    r.l.sem = true;
    r.result = 0;
  } else {
    unsigned short zero = 0;
    usHaveBeeped.compare_exchange_strong(zero, 1);
    r.result = -1;
  }
  return r;
}

}  // namespace

int xtr_fetch(char* pbuffer, unsigned num_traces, unsigned line_length, unsigned* num_fetched,
              int* fun_rc_ptr) {
  if (!armed.load(std::memory_order_acquire)) arm_trace();
  int saved_errno = errno;
  // Multiplied in 64 bits and capped, so that a large product cannot wrap to a small size.
  uint64_t size64 = uint64_t(num_traces) * line_length;
  unsigned size = size64 > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned>(size64);
  if (num_fetched) *num_fetched = 0;
  if (xpce_ckptr_tr(pbuffer, size) != 0) {
    if (fun_rc_ptr) *fun_rc_ptr = 1;
    errno = saved_errno;
    return 2;
  }
  if (fun_rc_ptr) *fun_rc_ptr = 0;
  const unsigned me = xtr_getpid();
  zero_fill(pbuffer, size);
  ReaderLock rl = lock_for_reading();
  unsigned fetched = 0;
  TRACE_HDR* hdr = xtr_get_hdr();
  if (hdr) {
    ReaderRing r{hdr->pbuffer, kRing, &hdr->begin, &hdr->end, &hdr->oldest};
    RingMessages m{kFetchInvEnd, kFetchInvBegin, kFetchInvLen};
    check_positions(r, m, false);
    unsigned count = 0, own_count = 0;
    uint64_t total = 0, own_total = 0;
    walk(r, m, true, [&](const Entry& e) {
      ++count;
      total += e.length + kRecordExtra;
      if (read32(r.buf + e.offset + 4) == me) {
        // Remembers the newest entry of this process. If there is one, later entries of other
        // processes are left out: with ten entries and the last own one in seventh place, the
        // first seven are candidates.
        own_count = count;
        own_total = total;
      }
    });
    unsigned candidates = own_count ? own_count : count;
    uint64_t cand_total = own_count ? own_total : total;
    unsigned index = 0, skip = 0;
    walk(r, m, false, [&](const Entry& e) {
      // The oldest candidates are skipped until the rest fits. Records of 60, 60 and 60 bytes with
      // a buffer of 130 give 180 > 130, so one is skipped and 120 bytes are written.
      if (cand_total > size && index < candidates) {
        cand_total -= e.length + kRecordExtra;
        ++skip;
      }
      ++index;
    });
    index = 0;
    size_t pos = 0;
    walk(r, m, false, [&](const Entry& e) {
      unsigned at = index++;
      if (at < skip || at >= candidates) return;
      if (pos + e.length + kRecordExtra > size) return;  // ring changed while unlocked
      pos += format_record(pbuffer + pos, r.buf + e.offset, e.length);
      ++fetched;
    });
  }
  unlock_rings(rl.l);
  if (num_fetched) *num_fetched = fetched;
  errno = saved_errno;
  return rl.result;
}

namespace {

// xtr_fetch_pid_tid after arming; the callers arm once per call.
int fetch_pid_tid(char* pbuffer, unsigned ulBufferSize, unsigned ulPid, unsigned ulTid,
                  int iBufferID, int* fun_rc_ptr) {
  int saved_errno = errno;
  // Buffer 0 is the one that exists; any other number is refused with reason 2 before pbuffer is
  // touched.
  if (iBufferID != 0) {
    if (fun_rc_ptr) *fun_rc_ptr = 2;
    return 2;
  }
  if (xpce_ckptr_tr(pbuffer, ulBufferSize) != 0) {
    if (fun_rc_ptr) *fun_rc_ptr = 1;
    errno = saved_errno;
    return 2;
  }
  if (fun_rc_ptr) *fun_rc_ptr = 0;
  zero_fill(pbuffer, ulBufferSize);
  ReaderLock rl = lock_for_reading();
  TRACE_HDR* hdr = xtr_get_hdr();
  // Requests for this process are served from the shadow ring, which also holds entries the
  // templates did not select. It is readable after a failed arming too, but the result is then -1
  // although the buffer has been filled.
  const bool own = ulPid == xtr_getpid();
  if (own || hdr) {
    ReaderRing r =
        own ? ReaderRing{xtr_hdrP.pbuffer, kPRing, &xtr_hdrP.begin, &xtr_hdrP.end, nullptr}
            : ReaderRing{hdr->pbuffer, kRing, &hdr->begin, &hdr->end, &hdr->oldest};
    RingMessages m{kPtInvEnd, kPtInvBegin, kPtInvLen};
    check_positions(r, m, true);
    auto matches = [&](const Entry& e) {
      unsigned pid = read32(r.buf + e.offset + 4);
      unsigned tid = read32(r.buf + e.offset + 8);
      // 0 stands for any process or any thread.
      return (ulPid == 0 || ulPid == pid) && (ulTid == 0 || ulTid == tid);
    };
    uint64_t total = 0;
    walk(r, m, true, [&](const Entry& e) {
      if (matches(e)) total += e.length + kRecordExtra;
    });
    size_t pos = 0;
    walk(r, m, false, [&](const Entry& e) {
      if (!matches(e)) return;
      // Leaves out the oldest matching records until the remaining total fits, so the caller gets
      // the newest ones in ring order.
      if (total > ulBufferSize) {
        total -= e.length + kRecordExtra;
        return;
      }
      if (pos + e.length + kRecordExtra > ulBufferSize) return;
      pos += format_record(pbuffer + pos, r.buf + e.offset, e.length);
    });
  }
  unlock_rings(rl.l);
  errno = saved_errno;
  return rl.result;
}

}  // namespace

int xtr_fetch_pid_tid(char* pbuffer, unsigned ulBufferSize, unsigned ulPid, unsigned ulTid,
                      int iBufferID, int* fun_rc_ptr) {
  if (!armed.load(std::memory_order_acquire)) arm_trace();
  return fetch_pid_tid(pbuffer, ulBufferSize, ulPid, ulTid, iBufferID, fun_rc_ptr);
}

int xtr_fetch_pid(char* pbuffer, unsigned ulBufferSize, int* fun_rc_ptr) {
  if (!armed.load(std::memory_order_acquire)) arm_trace();
  // Thread 0 takes in all threads of this process, and the own process id leads to the shadow
  // ring.
  return fetch_pid_tid(pbuffer, ulBufferSize, xtr_getpid(), 0, 0, fun_rc_ptr);
}

int xtr_fetch_tid(char* pbuffer, unsigned ulBufferSize, int* fun_rc_ptr) {
  if (!armed.load(std::memory_order_acquire)) arm_trace();
  return fetch_pid_tid(pbuffer, ulBufferSize, xtr_getpid(), xtr_gettid(), 0, fun_rc_ptr);
}
