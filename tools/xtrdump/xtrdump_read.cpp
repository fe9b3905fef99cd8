// Reading the shared ring: the snapshot through the trace readers, and the
// one follow loop that both the collecting reader (--follow) and the
// watchers (--watch) run. Every value read from the segment is checked
// before use; the ways out (Output) never see the segment itself.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "vobdtrac.h"
#include "xtrdump_ops.h"

namespace xtrdump {

namespace {

// Room for every record the shared ring can hold: 65536 bytes of entries of
// at least 24 bytes, each growing by 13 in the output.
constexpr unsigned kSnapshotBuffer = 65536 + (65536 / 24 + 1) * 13 + 1;
// Columns of a reader record: "0000000012.000005 00001A2B:00001A2B text".
constexpr size_t kRecordTextColumn = 36;
// How often a watcher looks, and how often a collecting reader looks while
// the event semaphore cannot wake it.
constexpr useconds_t kWatchPollUs = 100000;
constexpr useconds_t kMissingSetPollUs = 500000;

volatile sig_atomic_t stopRequested = 0;

void RequestStop(int) { stopRequested = 1; }

unsigned Read16(const unsigned char* p) { return p[0] | (unsigned(p[1]) << 8); }
unsigned Read32(const unsigned char* p) {
  return p[0] | (unsigned(p[1]) << 8) | (unsigned(p[2]) << 16) | (unsigned(p[3]) << 24);
}

TraceEntry ReadEntry(const unsigned char* e, unsigned len) {
  TraceEntry c{Read32(e + 4), Read32(e + 8), Read32(e + 12), Read32(e + 16), std::string()};
  const char* text = reinterpret_cast<const char*>(e + 20);
  c.text.assign(text, strnlen(text, len - XTR_ENTRY_OVERHEAD));
  return c;
}

// Visits the ring from begin to end in ring order: visit(offset, length)
// for each entry and, with length 0, for a wrap marker. Stops at the first
// length that cannot be right. False when begin or end is out of range (the
// next writer repairs those). REQUIRES: the buffer lock is held (or could
// not be had).
bool WalkRing(const TRACE_HDR* h, unsigned begin, unsigned end,
              const std::function<void(unsigned, unsigned)>& visit) {
  const unsigned K = XTR_RING_SIZE;
  if (begin > K || end > K) return false;
  unsigned i = begin;
  bool wrapped = false;
  for (;;) {
    if ((wrapped || begin <= end) && i >= end) break;
    unsigned len = Read16(h->pbuffer + i);
    visit(i, len);
    if (len == 0) {
      if (wrapped || begin <= end) break;
      wrapped = true;
      i = 0;
      continue;
    }
    if (len < XTR_ENTRY_OVERHEAD || i + len > K) break;
    i += len;
  }
  return true;
}

bool Wanted(const TraceEntry& e, const View& v) {
  if (v.pid != 0 && v.pid != e.pid) return false;
  if (v.tid != 0 && v.tid != e.tid) return false;
  if (strncasecmp(e.text.c_str(), v.code.c_str(), v.code.size()) != 0) return false;
  if (!v.classes.empty()) {
    if (e.text.size() < 8 || v.classes.find(e.text[7]) == std::string::npos) return false;
  }
  return true;
}

// Passes the wanted ones of entries to out, only the last `last` of them
// when set.
void PassWanted(const std::vector<TraceEntry>& entries, const View& v, unsigned last, Output& out) {
  std::vector<const TraceEntry*> shown;
  for (const TraceEntry& e : entries) {
    if (Wanted(e, v)) shown.push_back(&e);
  }
  size_t from = (last != 0 && shown.size() > last) ? shown.size() - last : 0;
  for (size_t i = from; i < shown.size(); ++i) out.Entry(*shown[i]);
}

// What one look at the ring found.
struct Taken {
  std::vector<TraceEntry> entries;
  bool position_lost = false;
  bool gap = false;
  GapReport gap_report;  // kind, count_known and count; the times come later
};

// How new entries are found and waited for: consumed by the one collecting
// reader, or looked at by a watcher.
class Source {
 public:
  virtual ~Source() = default;
  virtual bool Open(TRACE_HDR* h) = 0;
  virtual void BeforeLook() {}
  // The entries new since the last call. False: stop following.
  // REQUIRES: the buffer lock is held (or could not be had).
  virtual bool Take(TRACE_HDR* h, Taken* got) = 0;
  virtual void Wait() = 0;
  virtual void Close(TRACE_HDR*) {}
};

int RunFollow(const View& view, Output& out, Source& source) {
  TRACE_HDR* h = xtr_get_hdr();
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!source.Open(h)) return kExitError;
  bool backlog = true;
  bool have_last = false;
  unsigned last_s = 0, last_us = 0;
  int rc = kExitOk;
  while (!stopRequested) {
    source.BeforeLook();
    HeldLock lock;
    Taken got;
    bool go = source.Take(h, &got);
    lock.Release();
    if (!go) {
      rc = kExitError;
      break;
    }
    if (got.position_lost) fprintf(stderr, "xtrdump: reader position lost; showing the ring\n");
    if (got.gap) {
      GapReport& g = got.gap_report;
      g.have_before = have_last;
      g.before_secs = last_s;
      g.before_usecs = last_us;
      g.have_after = !got.entries.empty();
      if (g.have_after) {
        g.after_secs = got.entries.front().secs;
        g.after_usecs = got.entries.front().usecs;
      }
      out.Gap(g);
    }
    PassWanted(got.entries, view, backlog ? view.last : 0, out);
    backlog = false;
    if (!got.entries.empty()) {
      have_last = true;
      last_s = got.entries.back().secs;
      last_us = got.entries.back().usecs;
    }
    out.Flush();
    if (stopRequested) break;
    source.Wait();
  }
  source.Close(h);
  return rc;
}

// The event semaphore set, looked up by its key and again whenever it has
// gone: whoever created the sets owns them and may remove them at any time.
// Waits on it only while it can be reset; otherwise (missing, or not ours
// to reset) polls a few times a second instead, so a follower never spins.
class EventSet {
 public:
  // Arms the next wait: writers post (set 0) past 100 unread entries.
  void Reset() {
    armed_ = false;
    if (Id() == -1) return;
    union {
      int val;
    } arg = {1};
    if (semctl(id_, 0, SETVAL, arg) == 0) {
      armed_ = true;
    } else if (errno == EIDRM || errno == EINVAL) {
      id_ = -1;
      if (Id() != -1 && semctl(id_, 0, SETVAL, arg) == 0) armed_ = true;
    }
  }

  // Sleeps until a writer posts, a signal arrives, or half a second passes.
  void Wait() {
    if (armed_) {
      struct sembuf wait_op = {0, 0, 0};
      struct timespec timeout = {0, 500000000L};
      if (semtimedop(id_, &wait_op, 1, &timeout) == 0 || errno == EAGAIN || errno == EINTR) {
        return;
      }
      if (errno == EIDRM || errno == EINVAL) id_ = -1;
    }
    if (!told_) {
      fprintf(stderr,
              "xtrdump: the event semaphore set (key 0x%08X) is missing or cannot be used; "
              "looking for new entries twice a second\n",
              static_cast<unsigned>(XTR_EVENT_SEM_KEY));
      told_ = true;
    }
    usleep(kMissingSetPollUs);
  }

 private:
  int Id() {
    if (id_ == -1) id_ = semget(XTR_EVENT_SEM_KEY, 1, 0);
    return id_;
  }

  int id_ = -1;
  bool armed_ = false;
  bool told_ = false;
};

// The collecting reader: registered in the header, it consumes entries by
// moving oldest and resetting count, so writers wake it only past 100
// unread entries and pause only past 200.
class Collector : public Source {
 public:
  bool Open(TRACE_HDR* h) override {
    HeldLock lock;
    int previous = Load(h->pid);
    if (previous != 0 && previous != me_ && kill(previous, 0) == 0) {
      fprintf(stderr, "xtrdump: process %d is registered as the continuous reader; taking over\n",
              previous);
    }
    Store(h->pid, me_);
    Store(h->cont, static_cast<unsigned short>(1));
    Store(h->cont_running, static_cast<unsigned short>(1));
    last_lost_ = Load(h->lost_msg);
    return true;
  }

  void BeforeLook() override { events_.Reset(); }

  bool Take(TRACE_HDR* h, Taken* got) override {
    if (Load(h->pid) != me_) {
      fprintf(stderr, "xtrdump: another continuous reader registered; stopping\n");
      return false;
    }
    Store(h->cont, static_cast<unsigned short>(1));
    Collect(h, got);
    unsigned lost = Load(h->lost_msg);
    if (lost != last_lost_) {
      got->gap = true;
      got->gap_report.kind = GapReport::kLost;
      got->gap_report.count = lost - last_lost_;
      last_lost_ = lost;
    }
    return true;
  }

  void Wait() override { events_.Wait(); }

  void Close(TRACE_HDR* h) override {
    HeldLock lock;
    if (Load(h->pid) == me_) {
      Store(h->pid, 0);
      Store(h->cont, static_cast<unsigned short>(0));
      Store(h->cont_running, static_cast<unsigned short>(0));
    }
  }

 private:
  // Copies the entries after the reader position oldest, moves oldest to
  // end and resets count.
  static void Collect(TRACE_HDR* h, Taken* got) {
    const unsigned begin = Load(h->begin);
    const unsigned end = Load(h->end);
    const unsigned oldest = Load(h->oldest);
    bool reached = oldest == begin;
    bool in_range = WalkRing(h, begin, end, [&](unsigned i, unsigned len) {
      if (i == oldest) reached = true;
      if (reached && len >= XTR_ENTRY_OVERHEAD && i + len <= XTR_RING_SIZE) {
        got->entries.push_back(ReadEntry(h->pbuffer + i, len));
      }
    });
    if (!in_range) return;
    if (!reached && oldest != end) {
      // The position does not name an entry: show what the ring holds.
      got->position_lost = true;
      got->entries.clear();
      Store(h->oldest, begin);
      Collect(h, got);
      return;
    }
    Store(h->oldest, end);
    Store(h->count, 0u);
  }

  const int me_ = static_cast<int>(getpid());
  unsigned last_lost_ = 0;
  EventSet events_;
};

// A watcher: remembers the last entry it saw, by its offset and contents,
// and changes nothing in the segment. When that entry has been overwritten,
// the entries in between passed unseen; how many is known from count, as
// long as no collecting reader (which resets count) was registered.
class Watcher : public Source {
 public:
  bool Open(TRACE_HDR*) override { return true; }

  bool Take(TRACE_HDR* h, Taken* got) override {
    const unsigned begin = Load(h->begin);
    const unsigned end = Load(h->end);
    const unsigned count = Load(h->count);
    const int collector = Load(h->pid);
    std::vector<Mark> marks;
    std::vector<TraceEntry> all;
    WalkRing(h, begin, end, [&](unsigned i, unsigned len) {
      if (len >= XTR_ENTRY_OVERHEAD && i + len <= XTR_RING_SIZE) {
        all.push_back(ReadEntry(h->pbuffer + i, len));
        marks.push_back(Mark::Of(i, len, all.back()));
      }
    });
    size_t from = 0;
    bool continuous = true;
    if (started_ && have_last_) {
      continuous = false;
      for (size_t k = 0; k < marks.size(); ++k) {
        if (marks[k] == last_) {
          from = k + 1;
          continuous = true;
          break;
        }
      }
    } else if (started_) {
      continuous = begin == empty_begin_;
    }
    got->entries.assign(all.begin() + static_cast<long>(from), all.end());
    if (!continuous) {
      const unsigned written = count - last_count_;
      const bool known = collector == 0 && last_collector_ == 0 && count >= last_count_ &&
                         written >= got->entries.size();
      const unsigned unseen = known ? written - static_cast<unsigned>(got->entries.size()) : 0;
      if (!known || unseen != 0) {
        got->gap = true;
        got->gap_report.kind = GapReport::kUnseen;
        got->gap_report.count_known = known;
        got->gap_report.count = unseen;
      }
    }
    started_ = true;
    have_last_ = !marks.empty();
    if (have_last_) last_ = marks.back();
    empty_begin_ = begin;
    last_count_ = count;
    last_collector_ = collector;
    return true;
  }

  void Wait() override { usleep(kWatchPollUs); }

 private:
  // Which entry sits where: an overwritten entry is told from a new one at
  // the same offset by its header fields and text.
  struct Mark {
    unsigned offset = 0, length = 0, pid = 0, tid = 0, secs = 0, usecs = 0;
    size_t text_hash = 0;
    static Mark Of(unsigned offset, unsigned length, const TraceEntry& e) {
      return Mark{offset, length, e.pid, e.tid, e.secs, e.usecs, std::hash<std::string>()(e.text)};
    }
    bool operator==(const Mark& o) const {
      return offset == o.offset && length == o.length && pid == o.pid && tid == o.tid &&
             secs == o.secs && usecs == o.usecs && text_hash == o.text_hash;
    }
  };

  bool started_ = false;
  bool have_last_ = false;
  Mark last_;
  unsigned empty_begin_ = 0;
  unsigned last_count_ = 0;
  int last_collector_ = 0;
};

}  // namespace

StopSignalsBlocked::StopSignalsBlocked() {
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) sigaddset(&stops, sig);
  sigprocmask(SIG_BLOCK, &stops, &saved_);
}

void StopSignalsBlocked::Release() {
  if (released_) return;
  released_ = true;
  sigprocmask(SIG_SETMASK, &saved_, nullptr);
}

HeldLock::HeldLock() { locked_ = xtr_lock_buf() == 0; }

void HeldLock::Release() {
  if (released_) return;
  released_ = true;
  if (locked_) xtr_unlock_buf();
  quiet_.Release();
}

void InstallStopHandlers() {
  struct sigaction sa = {};
  sa.sa_handler = RequestStop;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the wait must end at once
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

int PrintSnapshot(const View& view, Output& out) {
  std::vector<char> buf(kSnapshotBuffer);
  int rc = 0;
  // The reader holds the buffer lock while it copies: no job-control stop
  // meanwhile.
  StopSignalsBlocked quiet;
  int result = xtr_fetch_pid_tid(buf.data(), kSnapshotBuffer, view.pid, view.tid, 0, &rc);
  quiet.Release();
  if (result == 2) {
    fprintf(stderr, "xtrdump: the trace readers refused the call (rc=%d)\n", rc);
    return kExitError;
  }
  if (result == -1) {
    fprintf(stderr, "xtrdump: buffer lock not available; the ring was read without it\n");
  }
  std::vector<TraceEntry> entries;
  size_t i = 0;
  while (i < buf.size() && buf[i] != 0) {
    size_t len = strnlen(buf.data() + i, buf.size() - i);
    const char* r = buf.data() + i;
    if (len >= kRecordTextColumn) {
      // The record's columns are the reader's own output, fixed in width.
      TraceEntry c{static_cast<unsigned>(strtoul(std::string(r + 18, 8).c_str(), nullptr, 16)),
                   static_cast<unsigned>(strtoul(std::string(r + 27, 8).c_str(), nullptr, 16)),
                   static_cast<unsigned>(strtoul(std::string(r, 10).c_str(), nullptr, 10)),
                   static_cast<unsigned>(strtoul(std::string(r + 11, 6).c_str(), nullptr, 10)),
                   std::string(r + kRecordTextColumn, len - kRecordTextColumn)};
      entries.push_back(std::move(c));
    }
    i += len + 1;
  }
  PassWanted(entries, view, view.last, out);
  out.Flush();
  return kExitOk;
}

int Follow(const View& view, Output& out) {
  Collector collector;
  return RunFollow(view, out, collector);
}

int Watch(const View& view, Output& out) {
  Watcher watcher;
  return RunFollow(view, out, watcher);
}

}  // namespace xtrdump
