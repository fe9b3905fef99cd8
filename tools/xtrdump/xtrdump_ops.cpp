/*
 * Reads and configures a trace ring that other processes keep writing to. AttachExisting must
 * succeed first, since the modes use the segment header without a null check. PrintSnapshot and
 * Follow copy entries into private Copied records, then filter and print them once the buffer lock
 * is released, so a slow terminal does not hold up writers. Follow repeats this until
 * stopRequested is set by a signal or another reader takes over the registration. PrintHeader and
 * PrintTemplates only load fields, while SetTemplate stores one template under the lock and has
 * the selection tables rebuilt.
 */
#include "xtrdump_ops.h"

#include <errno.h>
#include <langinfo.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "vobdtrac.h"

namespace xtrdump {

namespace {

// Room for every record the shared ring can hold: 65536 bytes of entries of
// at least 24 bytes, each growing by 13 in the output.
constexpr unsigned kSnapshotBuffer = 65536 + (65536 / 24 + 1) * 13 + 1;
// Columns of a reader record: "0000000012.000005 00001A2B:00001A2B text".
constexpr size_t kRecordTextColumn = 36;

// Written by the signal handler and polled by the loops. A volatile sig_atomic_t is what a handler
// may portably store to.
volatile sig_atomic_t stopRequested = 0;

void RequestStop(int) { stopRequested = 1; }

// Assembled byte by byte, low byte first, so p needs no alignment: 2C 01 reads as 300.
unsigned Read16(const unsigned char* p) { return p[0] | (unsigned(p[1]) << 8); }
unsigned Read32(const unsigned char* p) {
  return p[0] | (unsigned(p[1]) << 8) | (unsigned(p[2]) << 16) | (unsigned(p[3]) << 24);
}

// One load yields one value, which cannot change between a check and its use. Relaxed order says
// nothing about other fields; consistency between fields has to come from the buffer lock.
template <class T>
T Load(const T& field) {
  return __atomic_load_n(&field, __ATOMIC_RELAXED);
}
// T is deduced from both arguments, so they must have the same type. That is why callers cast, as
// in static_cast<unsigned short>(1) or 0u.
template <class T>
void Store(T& field, T value) {
  __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}

// A private copy of one entry, which stays valid and unchanged after the lock is released.
struct Copied {
  unsigned pid, tid, secs, usecs;
  std::string text;
};

std::string FormatTime(unsigned secs, unsigned usecs, bool raw) {
  char buf[64];
  // Keeps the fraction at six digits whatever the segment holds; the excess is not carried into
  // the seconds.
  usecs %= 1000000;
  if (raw) {
    snprintf(buf, sizeof(buf), "%010u.%06u", secs, usecs);
    return buf;
  }
  time_t t = static_cast<time_t>(secs);
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) {
    snprintf(buf, sizeof(buf), "%010u.%06u", secs, usecs);
    return buf;
  }
  size_t n = strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  snprintf(buf + n, sizeof(buf) - n, ".%06u", usecs);
  return buf;
}

// All filters must agree, and zero or empty ones pass everything. The code is compared as a
// prefix, so a text shorter than v.code fails.
bool Wanted(const Copied& e, const View& v) {
  if (v.pid != 0 && v.pid != e.pid) return false;
  if (v.tid != 0 && v.tid != e.tid) return false;
  if (e.text.compare(0, v.code.size(), v.code) != 0) return false;
  if (!v.classes.empty()) {
    // The class letter follows the seven-character code, at index 7. Once a class filter is set,
    // entries too short to have one are dropped.
    if (e.text.size() < 8 || v.classes.find(e.text[7]) == std::string::npos) return false;
  }
  return true;
}

void PrintEntry(const Copied& e, const View& v) {
  printf("%s %u:%u ", FormatTime(e.secs, e.usecs, v.raw_time).c_str(), e.pid, e.tid);
  size_t length = e.text.size();
  while (length > 0 && (e.text[length - 1] == '\n' || e.text[length - 1] == '\r')) --length;
  // Continuation lines are indented, so that no entry can pass a line of its
  // own off as another entry or as one of our loss reports.
  WriteSanitised(stdout, e.text.data(), length, "\n    ");
  fputc('\n', stdout);
}

// Prints the wanted ones of entries, only the last v.last of them when set.
void PrintWanted(const std::vector<Copied>& entries, const View& v, unsigned last) {
  std::vector<const Copied*> shown;
  for (const Copied& e : entries) {
    if (Wanted(e, v)) shown.push_back(&e);
  }
  // The cut comes after filtering, so it counts shown entries: with 10 wanted and last 3, printing
  // starts at index 7.
  size_t from = (last != 0 && shown.size() > last) ? shown.size() - last : 0;
  for (size_t i = from; i < shown.size(); ++i) PrintEntry(*shown[i], v);
}

// Blocks the job-control stop signals while it lives: a reader stopped with
// Ctrl-Z while holding the buffer lock would make every writer wait.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked() {
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) sigaddset(&stops, sig);
    // The old mask is saved and later restored whole, so a stop signal the caller had already
    // blocked stays blocked.
    sigprocmask(SIG_BLOCK, &stops, &saved_);
  }
  ~StopSignalsBlocked() { Release(); }
  // May be called early and again by the destructor; only the first call restores the mask. A stop
  // signal that arrived meanwhile takes effect then.
  void Release() {
    if (released_) return;
    released_ = true;
    sigprocmask(SIG_SETMASK, &saved_, nullptr);
  }

 private:
  sigset_t saved_;
  bool released_ = false;
};

// Holds the buffer lock with the job-control stop signals blocked.
class HeldLock {
 public:
  // quiet_ is a member and so constructed before this body runs: stop signals are blocked before
  // the lock is requested.
  HeldLock() { locked_ = xtr_lock_buf() == 0; }
  ~HeldLock() { Release(); }
  void Release() {
    if (released_) return;
    released_ = true;
    // Unlock first, then restore the mask. In the other order a pending Ctrl-Z could stop the
    // process while it still holds the lock.
    if (locked_) xtr_unlock_buf();
    quiet_.Release();
  }
  bool locked() const { return locked_; }

 private:
  StopSignalsBlocked quiet_;
  bool locked_ = false;
  bool released_ = false;
};

struct Collected {
  std::vector<Copied> entries;
  bool position_lost = false;
};

// Copies the entries after the reader position oldest, moves oldest to end
// and resets count: this reader has consumed them, so writers wake it only
// past 100 unread entries and pause only past 200. REQUIRES: the buffer lock
// is held (or could not be had). Every value read from the segment is
// checked before use.
Collected Collect(TRACE_HDR* h) {
  Collected out;
  const unsigned K = XTR_RING_SIZE;
  const unsigned begin = Load(h->begin);
  const unsigned end = Load(h->end);
  const unsigned oldest = Load(h->oldest);
  // Leaves oldest and count untouched, so nothing counts as consumed.
  if (begin > K || end > K) return out;  // the next writer repairs these
  // reached turns true at the first unread entry. When oldest equals begin, everything in the ring
  // is unread.
  bool reached = oldest == begin;
  unsigned i = begin;
  bool wrapped = false;
  for (;;) {
    // With begin 60000 and end 500 the data runs to the top of the ring and on from 0, so i >= end
    // may stop the walk only after the wrap. With begin <= end it applies at once.
    if ((wrapped || begin <= end) && i >= end) break;
    if (i == oldest) reached = true;
    unsigned len = Read16(h->pbuffer + i);
    if (len == 0) {
      // A zero length marks the unused tail of a wrapped ring. Only one jump to 0 is allowed,
      // which keeps damaged data from sending the walk round forever.
      if (wrapped || begin <= end) break;
      wrapped = true;
      i = 0;
      continue;
    }
    // A length below the overhead would make the text size underflow, and one reaching past K
    // would read outside the ring.
    if (len < XTR_ENTRY_OVERHEAD || i + len > K) break;
    if (reached) {
      const unsigned char* e = h->pbuffer + i;
      // Entry layout: length at 0, pid at 4, tid at 8, seconds at 12, microseconds at 16, text
      // from 20. The text ends at its first NUL or at the entry's limit.
      Copied c{Read32(e + 4), Read32(e + 8), Read32(e + 12), Read32(e + 16), std::string()};
      const char* text = reinterpret_cast<const char*>(e + 20);
      c.text.assign(text, strnlen(text, len - XTR_ENTRY_OVERHEAD));
      out.entries.push_back(std::move(c));
    }
    i += len;
  }
  // Not reaching oldest is normal when it equals end: everything was consumed earlier.
  if (!reached && oldest != end) {
    // The position does not name an entry: show what the ring holds.
    out.position_lost = true;
    // With oldest moved to begin, the second pass has reached set from the start and copies from
    // the first entry on.
    Store(h->oldest, begin);
    Collected again = Collect(h);
    again.position_lost = true;
    return again;
  }
  // Stores the end loaded at the start, not a fresh one, so an entry appended meanwhile by a
  // writer without the lock is not skipped.
  Store(h->oldest, end);
  Store(h->count, 0u);
  return out;
}

// Without IPC_CREAT this only looks the semaphore up; -1 makes WaitForEntries fall back to plain
// sleeping.
int EventSemaphore() { return semget(XTR_EVENT_SEM_KEY, 1, 0); }

// Sleeps until a writer posts the event semaphore, a signal arrives, or
// half a second passes (writers post only past 100 unread entries).
void WaitForEntries(int semid) {
  // An operation of 0 waits for the semaphore's value to become zero and does not change it.
  struct sembuf wait_op = {0, 0, 0};
  struct timespec timeout = {0, 500000000L};
  if (semid == -1 || semtimedop(semid, &wait_op, 1, &timeout) != 0) {
    if (semid == -1) usleep(500000);
  }
}

// The loss lies between the last entry of an earlier batch and the first of this one. Either may
// be absent, which gives "after T1", "before T2" or no time.
void ReportLost(unsigned lost, bool have_before, unsigned before_s, unsigned before_us,
                const Collected& got, const View& v) {
  printf("xtrdump: %u entries lost", lost);
  if (have_before)
    printf(" %s %s", got.entries.empty() ? "after" : "between",
           FormatTime(before_s, before_us, v.raw_time).c_str());
  if (!got.entries.empty()) {
    // got is unfiltered, so this time may belong to an entry the view hides.
    const Copied& first = got.entries.front();
    printf(" %s %s", have_before ? "and" : "before",
           FormatTime(first.secs, first.usecs, v.raw_time).c_str());
  }
  printf("\n");
}

// Indexed by class number, in the order of the rows of h->type.
const char* const kClassNames = "TFDL";

// The answer depends on setlocale having been called: a program starts in the "C" locale.
bool Utf8Locale() {
  const char* cs = nl_langinfo(CODESET);
  return cs && (strcmp(cs, "UTF-8") == 0 || strcmp(cs, "utf8") == 0);
}

// Code points a terminal would act on or that reorder the text around them.
bool UnsafeCodePoint(unsigned cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Length of the valid UTF-8 sequence at p (at most n bytes) and its code
// point, or 0 when the bytes there are not one.
size_t DecodeUtf8(const unsigned char* p, size_t n, unsigned* cp) {
  unsigned c = p[0];
  size_t len;
  unsigned min;
  // Lead bytes C0 and C1 could only start overlong forms, and 80 to BF are continuation bytes, so
  // both fall through to 0. For C3 A9, c starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, min = 0x80, c &= 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, min = 0x800, c &= 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, min = 0x10000, c &= 0x07;
  } else {
    return 0;
  }
  // Checked before the continuation bytes are read, so a sequence cut off at the end of the text
  // is not read past.
  if (len > n) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (p[i] & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past the Unicode range: E0 80 80 decodes to 0,
  // below its minimum of 0x800.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *cp = c;
  return len;
}

}  // namespace

void WriteSanitised(FILE* out, const char* text, size_t length, const char* line_break) {
  // Decided once, at the first call; a later setlocale has no effect here.
  static const bool utf8 = Utf8Locale();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = p[i];
    if (c == '\r') continue;  // entries end their lines with CR LF
    if (c == '\n') {
      fputs(line_break != nullptr ? line_break : "?", out);
      continue;
    }
    if (c == '\t' || (c >= 0x20 && c < 0x7F)) {
      fputc(c, out);
      continue;
    }
    unsigned cp = 0;
    size_t len = (utf8 && c >= 0x80) ? DecodeUtf8(p + i, length - i, &cp) : 0;
    if (len != 0 && !UnsafeCodePoint(cp)) {
      fwrite(p + i, 1, len, out);
    } else {
      fputc('?', out);
    }
    // A valid sequence is skipped whole, even when masked, so it gives one '?'. The loop adds the
    // last step itself. An invalid byte advances by one, and decoding resumes at the next.
    if (len != 0) i += len - 1;
  }
}

void InstallStopHandlers() {
  struct sigaction sa = {};
  sa.sa_handler = RequestStop;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the wait must end at once
  // SIGPIPE is included so that a closed pipe ends Follow through its normal exit, where it
  // unregisters, instead of killing the process.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(sig, &sa, nullptr);
}

bool WaitForSegment() {
  bool told = false;
  while (!stopRequested) {
    if (shmget(XTR_SHM_KEY, 0, 0) != -1) return true;
    if (errno != ENOENT) return true;  // AttachExisting says what is wrong
    if (!told) {
      fprintf(stderr, "xtrdump: no trace segment yet; waiting for a traced program\n");
      told = true;
    }
    usleep(200000);
  }
  return false;
}

bool AttachExisting() {
  // Size 0 without IPC_CREAT only looks the segment up. arm_trace is reached only once a segment
  // has been found.
  if (shmget(XTR_SHM_KEY, 0, 0) == -1) {
    // Saved at once, because the output calls below may change errno.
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

int PrintSnapshot(const View& view) {
  // The vector starts zeroed, and the parsing loop relies on a zero byte behind the last record.
  std::vector<char> buf(kSnapshotBuffer);
  int rc = 0;
  // The reader holds the buffer lock while it copies: no job-control stop
  // meanwhile.
  StopSignalsBlocked quiet;
  int result = xtr_fetch_pid_tid(buf.data(), kSnapshotBuffer, view.pid, view.tid, 0, &rc);
  // Released before anything is printed, so Ctrl-Z works again while output is slow.
  quiet.Release();
  if (result == 2) {
    fprintf(stderr, "xtrdump: the trace readers refused the call (rc=%d)\n", rc);
    return kExitError;
  }
  if (result == -1) {
    fprintf(stderr, "xtrdump: buffer lock not available; the ring was read without it\n");
  }
  std::vector<Copied> entries;
  size_t i = 0;
  // Records are NUL-terminated strings laid end to end, and an empty one ends the list.
  while (i < buf.size() && buf[i] != 0) {
    size_t len = strnlen(buf.data() + i, buf.size() - i);
    const char* r = buf.data() + i;
    // Shorter records lack the fixed columns and are skipped. In "0000000012.000005
    // 00001A2B:00001A2B text" the seconds are 12, the microseconds 5 and the hexadecimal pid 6699.
    if (len >= kRecordTextColumn) {
      // The record's columns are the reader's own output, fixed in width.
      Copied c{static_cast<unsigned>(strtoul(std::string(r + 18, 8).c_str(), nullptr, 16)),
               static_cast<unsigned>(strtoul(std::string(r + 27, 8).c_str(), nullptr, 16)),
               static_cast<unsigned>(strtoul(std::string(r, 10).c_str(), nullptr, 10)),
               static_cast<unsigned>(strtoul(std::string(r + 11, 6).c_str(), nullptr, 10)),
               std::string(r + kRecordTextColumn, len - kRecordTextColumn)};
      entries.push_back(std::move(c));
    }
    i += len + 1;
  }
  PrintWanted(entries, view, view.last);
  return kExitOk;
}

int Follow(const View& view) {
  TRACE_HDR* h = xtr_get_hdr();
  const int me = static_cast<int>(getpid());
  // Line buffering also applies to a pipe or file, so each finished line goes out promptly.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const int semid = EventSemaphore();

  HeldLock first;
  int previous = Load(h->pid);
  // Signal 0 delivers nothing and only tests for the process. A pid left behind by a dead reader
  // is replaced without a message.
  if (previous != 0 && previous != me && kill(previous, 0) == 0) {
    fprintf(stderr, "xtrdump: process %d is registered as the continuous reader; taking over\n",
            previous);
  }
  Store(h->pid, me);
  Store(h->cont, static_cast<unsigned short>(1));
  Store(h->cont_running, static_cast<unsigned short>(1));
  // The baseline for loss reports: entries lost before this reader registered are not reported.
  unsigned last_lost = Load(h->lost_msg);
  first.Release();

  bool backlog = true;
  bool have_last = false;
  unsigned last_s = 0, last_us = 0;
  while (!stopRequested) {
    // The reset comes before the ring is read, so a post for entries added after Collect is still
    // there for the wait below.
    if (semid != -1) xtrResetEventSem();
    HeldLock lock;
    // Checked under the lock and before Collect, so a displaced reader does not consume its
    // successor's entries. Returning here also leaves the new registration alone.
    if (Load(h->pid) != me) {
      lock.Release();
      fprintf(stderr, "xtrdump: another continuous reader registered; stopping\n");
      return kExitError;
    }
    Store(h->cont, static_cast<unsigned short>(1));
    Collected got = Collect(h);
    // Read under the same lock as the entries, so the loss count and the batch belong together.
    unsigned lost = Load(h->lost_msg);
    lock.Release();

    if (got.position_lost) fprintf(stderr, "xtrdump: reader position lost; showing the ring\n");
    if (lost != last_lost) {
      // Unsigned subtraction survives a counter wrap: from 4294967295 to 1 gives 2.
      ReportLost(lost - last_lost, have_last, last_s, last_us, got, view);
      last_lost = lost;
    }
    // view.last limits only the first batch; later batches are shown in full.
    PrintWanted(got.entries, view, backlog ? view.last : 0);
    backlog = false;
    if (!got.entries.empty()) {
      have_last = true;
      last_s = got.entries.back().secs;
      last_us = got.entries.back().usecs;
    }
    fflush(stdout);
    // A signal that arrived during printing cannot interrupt a wait begun afterwards; without this
    // test the exit could be half a second late.
    if (stopRequested) break;
    WaitForEntries(semid);
  }

  HeldLock last;
  // Clears the registration only while it is still our own, since another reader may have taken
  // over since the last pass.
  if (Load(h->pid) == me) {
    Store(h->pid, 0);
    Store(h->cont, static_cast<unsigned short>(0));
    Store(h->cont_running, static_cast<unsigned short>(0));
  }
  return kExitOk;
}

// Takes no lock: each field is loaded singly, so the printed values may stem from slightly
// different moments.
int PrintHeader() {
  TRACE_HDR* h = xtr_get_hdr();
  char eye[17];
  memcpy(eye, h->eyecatcher, 16);
  // The 16 bytes need not contain a NUL, so strlen depends on this terminator.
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
    // Copied to locals first, so the printed code and the unused test see the same bytes.
    for (int i = 0; i < 7; ++i) tc[i] = Load(t.tc[i]);
    for (int i = 0; i < 4; ++i) crit[i] = Load(t.criteria[i]);
    tc[7] = crit[4] = 0;
    printf("%-4d %-10u %-10u [", k, Load(t.pid), Load(t.tid));
    WriteSanitised(stdout, tc, 7);
    printf("] [");
    WriteSanitised(stdout, crit, 4);
    // A leading blank marks a free slot, which is what SetTemplate leaves when given an empty
    // code.
    printf("] %u%s\n", Load(h->template_length[k]), tc[0] == ' ' ? " (unused)" : "");
  }
  for (int c = 0; c < XTR_NUM_CLASSES; ++c) {
    unsigned n = Load(h->type[c][0]);
    printf("class %c: %u template(s):", kClassNames[c], n);
    // n comes from the shared segment, so the list stops at ten whatever it says: a count of 300
    // is printed as such, but only ten values follow.
    for (unsigned i = 1; i <= n && i <= 10; ++i) printf(" %u", Load(h->type[c][i]));
    printf("\n");
  }
  return kExitOk;
}

// *why is set only when the result is false. Empty code and criteria both pass.
bool TemplateStorable(const std::string& code, const std::string& criteria, std::string* why) {
  char msg[160];
  if (code.size() > XTR_TC_LEN) {
    *why = "CODE has at most 7 characters";
    return false;
  }
  if (criteria.size() > XTR_NUM_CLASSES) {
    *why = "CRITERIA has at most 4 characters (classes T, F, D, L)";
    return false;
  }
  // The writers match a code only up to its first character outside '0' to
  // 'Z' (after upper-casing): anything else would be stored as a shorter,
  // wider template than asked for. "*" is the one match-all code.
  if (code != "*") {
    for (char ch : code) {
      // Upper-cased for the test only; the code itself is not changed. '*' sorts below '0', so
      // "AB*" is refused although "*" alone passes.
      char up = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
      if (up < '0' || up > 'Z') {
        snprintf(msg, sizeof(msg),
                 "CODE cannot hold '%c' (0x%02X): use 0-9, A-Z, or \"*\" alone for every code",
                 (ch > 0x20 && ch < 0x7F) ? ch : '?', static_cast<unsigned char>(ch));
        *why = msg;
        return false;
      }
    }
  }
  for (char ch : criteria) {
    // strchr also finds the terminating NUL of its string, so a zero character needs its own test.
    if (!strchr("+1Yy-!Nn ", ch) || ch == 0) {
      snprintf(msg, sizeof(msg),
               "CRITERIA cannot hold '%c' (0x%02X): use + (or y, Y, 1), - (or n, N, !) or a blank",
               (ch > 0x20 && ch < 0x7F) ? ch : '?', static_cast<unsigned char>(ch));
      *why = msg;
      return false;
    }
  }
  return true;
}

// slot indexes the template array unchecked, so the caller must pass 0 to XTR_NUM_TEMPLATES - 1.
int SetTemplate(int slot, const std::string& code, const std::string& criteria, unsigned pid,
                unsigned tid) {
  TRACE_HDR* h = xtr_get_hdr();
  HeldLock lock;
  TEMPLATE& t = h->template_[slot];
  for (int i = 0; i < 7; ++i) {
    // Padding with blanks erases the old code: "AB" is stored as AB and five blanks. Characters
    // past the seventh are ignored.
    Store(t.tc[i], i < static_cast<int>(code.size()) ? code[static_cast<size_t>(i)] : ' ');
  }
  for (int i = 0; i < 4; ++i) {
    Store(t.criteria[i],
          i < static_cast<int>(criteria.size()) ? criteria[static_cast<size_t>(i)] : ' ');
  }
  Store(t.pid, pid);
  Store(t.tid, tid);
  // Runs after all fields are stored and still under the lock, so the tables are built from the
  // complete template.
  xtr_build_control_information();
  lock.Release();
  return PrintTemplates();
}

}  // namespace xtrdump
