// Trace facility: the shared segment and its semaphores, arming, the
// process-local state and what keeps it sound across fork.
//
// Choices of this implementation:
// - After a failed arming, trace calls and dumps record into the shadow ring
//   only, and the readers read the shadow ring; a request for the shared
//   ring returns nothing (result -1).
// - A forked child records its own process id (the arming pid is renewed in
//   the child), and every internal mutex is taken around fork so the child
//   never inherits one locked.
// - Messages about the segment are flushed at once: a launcher replaces
//   itself with another program right after its first trace call.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "vobdtrac_internal.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "header fields are accessed natively and must be little-endian");

namespace xtr {

namespace {

constexpr int perms = 0666;
constexpr int locked = 1;
constexpr int unlocked = 0;
constexpr int sem_reset = 1;
constexpr int sem_posted = 0;
static_assert(locked != unlocked && sem_reset != sem_posted, "semaphore values");

constexpr const char kErrShmGet[] = "Error retrieving message shared memory block (errno=%d %s)\n";
constexpr const char kErrShmAt[] = "Error attaching to message shared memory block (errno=%d %s)\n";
constexpr const char kErrEyecatcher[] =
    "Opened an incorrect shared memory buffer: eycatcher=%16.16s";
constexpr const char kErrDelSem[] = "Error deleting semaphore (errno=%d %s)";
constexpr const char kErrDelEventSem[] = "Error deleting event semaphore (errno=%d %s)";

union my_semun {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
  struct seminfo* __buf;
};

int shmid = -1;
unsigned short usWasArmed = 0;
unsigned ulMyPID = 0;
int xtr_TraceWasRunning = 0;
// Statically initialised, so two threads arming at once are safe.
pthread_mutex_t threadLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> lockSemId{-1};
std::atomic<int> eventSemId{-1};
// Set when a wait for the buffer lock timed out; cleared by the next lock
// that succeeds. Meanwhile lock attempts do not wait.
std::atomic<bool> lockBackoff{false};
std::atomic<unsigned short> usHaveBeeped{0};

thread_local unsigned t_tid = 0;

// ---- Fork ----------------------------------------------------------------

// Whether prepare took the mutexes; not when fork is called from a signal
// handler that interrupted this very thread inside the facility. Per thread:
// two threads may fork at once.
thread_local bool forkPrepared = false;

void before_fork() {
  forkPrepared = t_inside == 0;
  if (!forkPrepared) return;
  t_inside = 1;
  pthread_mutex_lock(&threadLock);
  pthread_mutex_lock(&xtr_mutex_sem);
}

void after_fork_parent() {
  if (!forkPrepared) return;
  pthread_mutex_unlock(&xtr_mutex_sem);
  pthread_mutex_unlock(&threadLock);
  t_inside = 0;
}

void after_fork_child() {
  // The child has one thread; the mutexes may have been held by threads it
  // does not have (or, for the recursive one, by a thread id it no longer
  // has), so they start afresh.
  const pthread_mutex_t plain = PTHREAD_MUTEX_INITIALIZER;
  const pthread_mutex_t recursive = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
  threadLock = plain;
  xtr_mutex_sem = recursive;
  if (forkPrepared) t_inside = 0;
  // Entries of a forked child carry its own process and thread id.
  ulMyPID = static_cast<unsigned>(getpid());
  t_tid = 0;
}

struct AtForkRegistrar {
  AtForkRegistrar() { pthread_atfork(before_fork, after_fork_parent, after_fork_child); }
} atForkRegistrar;

// ---- Semaphores ----------------------------------------------------------

// The identifier of the existing set under key, looked up once and kept in
// cache; -1 while there is none.
int cached_sem_id(std::atomic<int>& cache, key_t key) {
  int id = cache.load(std::memory_order_relaxed);
  if (id == -1) {
    id = semget(key, 1, 0);
    if (id != -1) cache.store(id, std::memory_order_relaxed);
  }
  return id;
}

int lock_sem_id() { return cached_sem_id(lockSemId, XTR_LOCK_SEM_KEY); }
int event_sem_id() { return cached_sem_id(eventSemId, XTR_EVENT_SEM_KEY); }

// Whoever created a set owns it and may remove it, and make it again, at any
// time: after a failure that says the set is gone, forget the cached id so
// that the next use looks it up afresh instead of failing for the rest of the
// process. Returns whether the set had gone.
bool forget_if_gone(std::atomic<int>& cache, int id) {
  if (errno != EIDRM && errno != EINVAL) return false;
  cache.compare_exchange_strong(id, -1, std::memory_order_relaxed);
  return true;
}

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
    id = semget(key, 1, perms);
  }
  return id;
}

long long now_ns() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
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
  static bool waited = false;
  if (waited) return;
  waited = true;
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
  pxtr_hdr = hdr;
  xtr_build_control_information();
  hdr->max_file_size = 8388608;
  hdr->abs_max_file_size = 2146435072;
  // Last, so a process that waits for it sees a complete header.
  __atomic_store_n(&hdr->bInitialized, 1, __ATOMIC_RELEASE);
}

}  // namespace

TRACE_HDR* pxtr_hdr = nullptr;
TRACE_P_HDR xtr_hdrP;
std::atomic<int> armed{0};
std::atomic<unsigned> nestedDropped{0};
thread_local volatile int t_inside = 0;

void note_beep() {
  unsigned short zero = 0;
  usHaveBeeped.compare_exchange_strong(zero, 1);
}

pid_t current_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

bool is_armed() { return armed.load(std::memory_order_acquire) != 0; }

void report(const char* fmt, unsigned a) {
  printf(fmt, a);
  fflush(stdout);
}
void report2(const char* fmt, unsigned a, unsigned b) {
  printf(fmt, a, b);
  fflush(stdout);
}

void arm() {
  int saved_errno = errno;
  pthread_mutex_lock(&threadLock);
  if (!armed.load(std::memory_order_relaxed)) {
    int result = 0;
    bool created = false;
    ulMyPID = static_cast<unsigned>(getpid());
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
            // Whoever planted this may have put terminal controls in it.
            char shown[17];
            mask_controls(shown, hdr->eyecatcher, 16);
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
      armed.store(1, std::memory_order_release);
    } else {
      note_beep();
    }
  }
  pthread_mutex_unlock(&threadLock);
  errno = saved_errno;
}

}  // namespace xtr

using namespace xtr;

pthread_mutex_t xtr_mutex_sem = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// The public functions below take C linkage from their declarations.

int arm_trace(void) {
  Inside inside;
  if (inside.entered()) arm();
  return 0;
}

TRACE_HDR* xtr_get_hdr(void) { return is_armed() ? pxtr_hdr : nullptr; }

int xtr_was_trace_running(void) { return xtr_TraceWasRunning; }

TRACE_P_HDR* xtr_get_phdr(void) { return &xtr_hdrP; }

namespace xtr {
namespace {

int lock_with(int id) {
  if (lockBackoff.load(std::memory_order_relaxed)) {
    // A wait has timed out before: the holder may never let go, so only try.
    struct sembuf tryLock[2] = {{0, 0, IPC_NOWAIT}, {0, +1, SEM_UNDO | IPC_NOWAIT}};
    for (;;) {
      if (semop(id, tryLock, 2) == 0) {
        lockBackoff.store(false, std::memory_order_relaxed);
        return 0;
      }
      if (errno != EINTR) return -1;
    }
  }
  struct sembuf lockSem[2] = {{0, 0, 0}, {0, +1, SEM_UNDO}};
  struct timespec timeout = {static_cast<time_t>(kLockTimeoutNs / 1000000000LL),
                             static_cast<long>(kLockTimeoutNs % 1000000000LL)};
  if (semtimedop(id, lockSem, 2, &timeout) == 0) return 0;
  if (errno == EINTR) {
    // Interrupted: go on waiting, for at most one more bound from here (the
    // start of the wait is not timed, to spare the uncontended lock a clock
    // read).
    const long long deadline = now_ns() + kLockTimeoutNs;
    for (;;) {
      long long left = deadline - now_ns();
      if (left <= 0) {
        errno = EAGAIN;
        break;
      }
      timeout.tv_sec = static_cast<time_t>(left / 1000000000LL);
      timeout.tv_nsec = static_cast<long>(left % 1000000000LL);
      if (semtimedop(id, lockSem, 2, &timeout) == 0) return 0;
      if (errno != EINTR) break;
    }
  }
  if (errno == EAGAIN) lockBackoff.store(true, std::memory_order_relaxed);
  return -1;
}

int set_event_sem(int value) {
  for (int attempt = 0;; ++attempt) {
    const int id = event_sem_id();
    if (id == -1) return -1;
    my_semun arg;
    arg.val = value;
    if (semctl(id, 0, SETVAL, arg) == 0) return 0;
    if (attempt > 0 || !forget_if_gone(eventSemId, id)) return -1;
  }
}

}  // namespace
}  // namespace xtr

int xtr_lock_buf(void) {
  for (int attempt = 0;; ++attempt) {
    const int id = lock_sem_id();
    if (id == -1) return -1;
    if (lock_with(id) == 0) return 0;
    if (attempt > 0 || !forget_if_gone(lockSemId, id)) return -1;
  }
}

int xtr_unlock_buf(void) {
  int id = lock_sem_id();
  if (id == -1) return -1;
  // IPC_NOWAIT: if someone zeroed the semaphore, unlocking must not block.
  struct sembuf unlockSem[1] = {{0, -1, SEM_UNDO | IPC_NOWAIT}};
  for (;;) {
    if (semop(id, unlockSem, 1) == 0) return 0;
    if (errno != EINTR) break;
  }
  // A set that has gone holds no lock of ours; a new one is not ours to
  // unlock.
  forget_if_gone(lockSemId, id);
  return -1;
}

int xtrPostEventSem(void) { return set_event_sem(sem_posted); }

int xtrResetEventSem(void) { return set_event_sem(sem_reset); }

int xtrWaitEventSem(void) {
  struct sembuf waitSem[1] = {{0, 0, 0}};
  return semop(event_sem_id(), waitSem, 1);
}

unsigned xtr_getpid(void) { return ulMyPID; }

unsigned xtr_gettid(void) {
  if (t_tid == 0) t_tid = static_cast<unsigned>(current_tid());
  return t_tid;
}
