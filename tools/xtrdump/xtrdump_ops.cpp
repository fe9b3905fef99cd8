#include "xtrdump_ops.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <vector>

#include "vobdtrac.h"

namespace xtrdump {

namespace {

// Room for every record the shared ring can hold: 65536 bytes of entries of
// at least 24 bytes, each growing by 13 in the output.
constexpr unsigned kSnapshotBuffer = 65536 + (65536 / 24 + 1) * 13 + 1;

volatile sig_atomic_t stopRequested = 0;

void RequestStop(int) { stopRequested = 1; }

unsigned Read16(const unsigned char* p) { return p[0] | (unsigned(p[1]) << 8); }
unsigned Read32(const unsigned char* p) {
  return p[0] | (unsigned(p[1]) << 8) | (unsigned(p[2]) << 16) | (unsigned(p[3]) << 24);
}

template <class T>
T Load(const T& field) {
  return __atomic_load_n(&field, __ATOMIC_RELAXED);
}
template <class T>
void Store(T& field, T value) {
  __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}

struct Copied {
  unsigned pid, tid, secs, usecs;
  std::string text;
};

void PrintEntry(const Copied& e) {
  printf("%010u.%06u %08X:%08X ", e.secs, e.usecs % 1000000, e.pid, e.tid);
  WriteSanitised(stdout, e.text.data(), e.text.size());
  fputc('\n', stdout);
}

struct Collected {
  std::vector<Copied> entries;
  bool position_lost = false;
};

// Copies the entries after the reader position oldest and moves oldest to
// end. REQUIRES: the buffer lock is held (or could not be had). Every value
// read from the segment is checked before use.
Collected Collect(TRACE_HDR* h, unsigned pid, unsigned tid) {
  Collected out;
  const unsigned K = XTR_RING_SIZE;
  const unsigned begin = Load(h->begin);
  const unsigned end = Load(h->end);
  const unsigned oldest = Load(h->oldest);
  if (begin > K || end > K) return out;  // the next writer repairs these
  bool reached = oldest == begin;
  unsigned i = begin;
  bool wrapped = false;
  for (;;) {
    if ((wrapped || begin <= end) && i >= end) break;
    if (i == oldest) reached = true;
    unsigned len = Read16(h->pbuffer + i);
    if (len == 0) {
      if (wrapped || begin <= end) break;
      wrapped = true;
      i = 0;
      continue;
    }
    if (len < XTR_ENTRY_OVERHEAD || i + len > K) break;
    if (reached) {
      const unsigned char* e = h->pbuffer + i;
      Copied c{Read32(e + 4), Read32(e + 8), Read32(e + 12), Read32(e + 16), std::string()};
      if ((pid == 0 || pid == c.pid) && (tid == 0 || tid == c.tid)) {
        const char* text = reinterpret_cast<const char*>(e + 20);
        c.text.assign(text, strnlen(text, len - XTR_ENTRY_OVERHEAD));
        out.entries.push_back(std::move(c));
      }
    }
    i += len;
  }
  if (!reached && oldest != end) {
    // The position does not name an entry: show what the ring holds.
    out.position_lost = true;
    Store(h->oldest, begin);
    return Collect(h, pid, tid);
  }
  Store(h->oldest, end);
  return out;
}

int EventSemaphore() { return semget(XTR_EVENT_SEM_KEY, 1, 0); }

// Sleeps until a writer posts the event semaphore, a signal arrives, or
// half a second passes (writers post only after their first 100 entries).
void WaitForEntries(int semid) {
  struct sembuf wait_op = {0, 0, 0};
  struct timespec timeout = {0, 500000000L};
  if (semid == -1 || semtimedop(semid, &wait_op, 1, &timeout) != 0) {
    if (semid == -1) usleep(500000);
  }
}

void InstallStopHandlers() {
  struct sigaction sa = {};
  sa.sa_handler = RequestStop;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the wait must end at once
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(sig, &sa, nullptr);
}

const char* const kClassNames = "TFDL";

}  // namespace

void WriteSanitised(FILE* out, const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r') continue;  // entries end their lines with CR LF
    if (c == '\n' || c == '\t' || (c >= 0x20 && c != 0x7F)) {
      fputc(c, out);
    } else {
      fputc('?', out);
    }
  }
}

bool AttachExisting() {
  if (shmget(XTR_SHM_KEY, 0, 0) == -1) {
    int e = errno;
    if (e == ENOENT) {
      fprintf(stderr, "xtrdump: no trace segment exists (key 0x%08X): no traced program has run\n",
              static_cast<unsigned>(XTR_SHM_KEY));
    } else {
      fprintf(stderr, "xtrdump: cannot look up the trace segment (key 0x%08X): %s\n",
              static_cast<unsigned>(XTR_SHM_KEY), strerror(e));
    }
    return false;
  }
  arm_trace();
  fflush(stdout);
  if (xtr_get_hdr() == nullptr) {
    fprintf(stderr, "xtrdump: the segment under key 0x%08X is not a usable trace buffer\n",
            static_cast<unsigned>(XTR_SHM_KEY));
    return false;
  }
  return true;
}

int PrintSnapshot(unsigned pid, unsigned tid) {
  std::vector<char> buf(kSnapshotBuffer);
  int rc = 0;
  int result = xtr_fetch_pid_tid(buf.data(), kSnapshotBuffer, pid, tid, 0, &rc);
  if (result == 2) {
    fprintf(stderr, "xtrdump: the trace readers refused the call (rc=%d)\n", rc);
    return kExitError;
  }
  if (result == -1) {
    fprintf(stderr, "xtrdump: buffer lock not available; the ring was read without it\n");
  }
  size_t i = 0;
  while (i < buf.size() && buf[i] != 0) {
    size_t len = strnlen(buf.data() + i, buf.size() - i);
    WriteSanitised(stdout, buf.data() + i, len);
    fputc('\n', stdout);
    i += len + 1;
  }
  return kExitOk;
}

int Follow(unsigned pid, unsigned tid) {
  TRACE_HDR* h = xtr_get_hdr();
  const int me = static_cast<int>(getpid());
  InstallStopHandlers();
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const int semid = EventSemaphore();

  bool locked = xtr_lock_buf() == 0;
  int previous = Load(h->pid);
  if (previous != 0 && previous != me && kill(previous, 0) == 0) {
    fprintf(stderr, "xtrdump: process %d is registered as the continuous reader; taking over\n",
            previous);
  }
  Store(h->pid, me);
  Store(h->cont, static_cast<unsigned short>(1));
  Store(h->cont_running, static_cast<unsigned short>(1));
  unsigned last_lost = Load(h->lost_msg);
  if (locked) xtr_unlock_buf();

  while (!stopRequested) {
    if (semid != -1) xtrResetEventSem();
    locked = xtr_lock_buf() == 0;
    if (Load(h->pid) != me) {
      if (locked) xtr_unlock_buf();
      fprintf(stderr, "xtrdump: another continuous reader registered; stopping\n");
      return kExitError;
    }
    Store(h->cont, static_cast<unsigned short>(1));
    Collected got = Collect(h, pid, tid);
    unsigned lost = Load(h->lost_msg);
    if (locked) xtr_unlock_buf();

    if (got.position_lost) fprintf(stderr, "xtrdump: reader position lost; showing the ring\n");
    if (lost != last_lost) {
      fprintf(stderr, "xtrdump: %u entries lost\n", lost - last_lost);
      last_lost = lost;
    }
    for (const Copied& e : got.entries) PrintEntry(e);
    fflush(stdout);
    if (stopRequested) break;
    WaitForEntries(semid);
  }

  locked = xtr_lock_buf() == 0;
  if (Load(h->pid) == me) {
    Store(h->pid, 0);
    Store(h->cont, static_cast<unsigned short>(0));
    Store(h->cont_running, static_cast<unsigned short>(0));
  }
  if (locked) xtr_unlock_buf();
  return kExitOk;
}

int PrintHeader() {
  TRACE_HDR* h = xtr_get_hdr();
  char eye[17];
  memcpy(eye, h->eyecatcher, 16);
  eye[16] = 0;
  printf("eyecatcher          ");
  WriteSanitised(stdout, eye, strlen(eye));
  printf("\n");
  printf("bInitialized        %d\n", Load(h->bInitialized));
  printf("uBufferLock         %u\n", Load(h->uBufferLock));
  printf("uEventSem           %u\n", Load(h->uEventSem));
  printf("max_file_size       %u\n", Load(h->max_file_size));
  printf("abs_max_file_size   %u\n", Load(h->abs_max_file_size));
  printf("wrapposition        %u\n", Load(h->wrapposition));
  printf("startposition       %u\n", Load(h->startposition));
  printf("pid                 %d\n", Load(h->pid));
  printf("active              %u\n", Load(h->active));
  printf("cont                %u\n", Load(h->cont));
  printf("cont_running        %u\n", Load(h->cont_running));
  printf("not_first_file_open %u\n", Load(h->not_first_file_open));
  printf("lost_msg            %u\n", Load(h->lost_msg));
  printf("count               %u\n", Load(h->count));
  printf("begin               %u\n", Load(h->begin));
  printf("end                 %u\n", Load(h->end));
  printf("oldest              %u\n", Load(h->oldest));
  printf("priority            %d\n", Load(h->priority));
  printf("trace_all           %u %u %u %u\n", Load(h->trace_all[0]), Load(h->trace_all[1]),
         Load(h->trace_all[2]), Load(h->trace_all[3]));
  printf("trace_none          %u %u %u %u\n", Load(h->trace_none[0]), Load(h->trace_none[1]),
         Load(h->trace_none[2]), Load(h->trace_none[3]));
  return kExitOk;
}

int PrintTemplates() {
  TRACE_HDR* h = xtr_get_hdr();
  printf("slot pid        tid        code      TFDL  length\n");
  for (int k = 0; k < XTR_NUM_TEMPLATES; ++k) {
    const TEMPLATE& t = h->template_[k];
    char tc[8], crit[5];
    for (int i = 0; i < 7; ++i) tc[i] = Load(t.tc[i]);
    for (int i = 0; i < 4; ++i) crit[i] = Load(t.criteria[i]);
    tc[7] = crit[4] = 0;
    printf("%-4d %-10u %-10u [", k, Load(t.pid), Load(t.tid));
    WriteSanitised(stdout, tc, 7);
    printf("] [");
    WriteSanitised(stdout, crit, 4);
    printf("] %u%s\n", Load(h->template_length[k]), tc[0] == ' ' ? " (unused)" : "");
  }
  for (int c = 0; c < XTR_NUM_CLASSES; ++c) {
    unsigned n = Load(h->type[c][0]);
    printf("class %c: %u template(s):", kClassNames[c], n);
    for (unsigned i = 1; i <= n && i <= 10; ++i) printf(" %u", Load(h->type[c][i]));
    printf("\n");
  }
  return kExitOk;
}

int SetTemplate(int slot, const std::string& code, const std::string& criteria, unsigned pid,
                unsigned tid) {
  TRACE_HDR* h = xtr_get_hdr();
  bool locked = xtr_lock_buf() == 0;
  TEMPLATE& t = h->template_[slot];
  for (int i = 0; i < 7; ++i) {
    Store(t.tc[i], i < static_cast<int>(code.size()) ? code[static_cast<size_t>(i)] : ' ');
  }
  for (int i = 0; i < 4; ++i) {
    Store(t.criteria[i],
          i < static_cast<int>(criteria.size()) ? criteria[static_cast<size_t>(i)] : ' ');
  }
  Store(t.pid, pid);
  Store(t.tid, tid);
  xtr_build_control_information();
  if (locked) xtr_unlock_buf();
  return PrintTemplates();
}

}  // namespace xtrdump
