// Trace facility: the snapshot readers of the shared ring and of the
// process's shadow ring.
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "vobdtrac_internal.h"

namespace xtr {

namespace {

// Copies trace entries out of a ring as formatted text, oldest first, and drops the oldest when
// the caller's buffer is too small for all of them. A public call that is not refused arms the
// process if needed, checks and zeroes the buffer, takes one lock, repairs bad positions and walks
// the ring several times: first to add up sizes, then to write. Reading removes nothing, so begin
// and end change here only in a repair. A failed lock does not stop the read: a ring that can be
// reached is still copied, and the result -1 tells the caller.
constexpr const char kFetchInvEnd[] = "fetch: Invalid pxtr_hdr->end=%d\n";
constexpr const char kFetchInvBegin[] = "fetch: Invalid pxtr_hdr->begin=%d\n";
constexpr const char kFetchInvLen[] = "fetch: Invalid p->length=%d + i=%d\n";
constexpr const char kPtInvEnd[] = "fetch_pid_tid: Invalid *puEnd=%d > uBufLen=%d\n";
constexpr const char kPtInvBegin[] = "fetch_pid_tid: Invalid *puBegin=%d > uBufLen=%d\n";
constexpr const char kPtInvLen[] = "fetch_pid_tid: Invalid p->length=%d + i=%d\n";

// begin and end point at the live fields, so a repair made here is seen by the writers. buf must
// be readable for two bytes past capacity, because a position equal to capacity is accepted and a
// 16-bit length is read there.
struct ReaderRing {
  unsigned char* buf;
  unsigned capacity;
  unsigned* begin;
  unsigned* end;
  unsigned* oldest;  // null for the shadow ring
};

// bad_length takes two numbers in both sets of texts. The position texts take one number for fetch
// and two for fetch_pid_tid, which is why check_positions is told which kind it has.
struct RingMessages {
  const char* bad_end;
  const char* bad_begin;
  const char* bad_length;
};

// The length is the one walk has already checked. Visitors use it instead of reading the ring
// again, since the shared bytes may have changed in between.
struct Entry {
  unsigned offset;
  unsigned length;
};

// Repairs out-of-range positions, as the writers do.
void check_positions(const ReaderRing& r, const RingMessages& m, bool two_args) {
  auto complain = [&](const char* fmt, unsigned position) {
    if (two_args) {
      report2(fmt, position, r.capacity);
    } else {
      report(fmt, position);
    }
  };
  unsigned end = ld(*r.end);
  if (end > r.capacity) {
    complain(m.bad_end, end);
    st(*r.end, 0u);
    // begin is still unchecked at this point; if it is out of range too, the next block sets both
    // begin and oldest to 0.
    if (r.oldest) st(*r.oldest, ld(*r.begin));
  }
  unsigned begin = ld(*r.begin);
  if (begin > r.capacity) {
    complain(m.bad_begin, begin);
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
  // The positions were loaded afresh, so the earlier check does not cover them: another process
  // may have stored new ones since.
  if (begin > K || end > K) return;
  unsigned i = begin;
  bool wrapped = false;
  for (;;) {
    // With begin <= end the entries form one run up to end. With begin 900 and end 200 they run
    // from 900 to a zero length, then from 0 to 200; before that wrap i >= end already holds and
    // must not stop the walk.
    if ((wrapped || begin <= end) && i >= end) return;
    unsigned L = read16(r.buf + i);
    if (L == 0) {
      if (wrapped || begin <= end) return;  // a second wrap: corrupt
      wrapped = true;
      i = 0;
      continue;
    }
    // The lower bound also makes the loop finite: each step advances by at least kOverhead and
    // only one wrap is allowed, even if the ring is being overwritten.
    if (i + L > K || L < kOverhead) {
      if (repair) {
        report2(m.bad_length, L, i);
        write16(r.buf + i, 0);
        // Ends the ring at the bad entry, giving up that entry and those after it. With begin 900,
        // end 200 and a bad length at 950, end becomes 950 and the entries from 0 to 200 are given
        // up too.
        st(*r.end, i);
        if (r.oldest) st(*r.oldest, begin);
      }
      return;
    }
    visit(Entry{i, L});
    i += L;
  }
}

void zero_fill(char* p, size_t n) { memset(p, 0, n); }

// Shared ring: the buffer lock (result 0), or none when it cannot be had
// (result -1). Own shadow ring: the process's mutex (result 0 once armed, as
// the shared lock was meant to be used).
struct ReaderLock {
  RingLock l;
  int result = -1;
};

// The flags in l record what was really taken, so the caller can pass them to unlock_rings after a
// failure as well.
ReaderLock lock_for_reading(bool shadow) {
  ReaderLock r;
  if (shadow) {
    if (pthread_mutex_lock(&xtr_mutex_sem) == 0) r.l.mutex = true;
    if (is_armed()) r.result = 0;
  } else if (is_armed() && xtr_lock_buf() == 0) {
    r.l.sem = true;
    r.result = 0;
  }
  if (r.result != 0) note_beep();
  return r;
}

int fetch(char* pbuffer, unsigned num_traces, unsigned line_length, unsigned* num_fetched,
          int* fun_rc_ptr) {
  int saved_errno = errno;
  // Multiplied in 64 bits: 65536 traces of 65537 bytes would wrap to 65536 in 32 bits, whereas
  // here the size is capped at 0xFFFFFFFF.
  uint64_t size64 = uint64_t(num_traces) * line_length;
  unsigned size = size64 > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned>(size64);
  if (num_fetched) *num_fetched = 0;
  if (check_pointer(pbuffer, size) != 0) {
    if (fun_rc_ptr) *fun_rc_ptr = 1;
    errno = saved_errno;
    return 2;
  }
  if (fun_rc_ptr) *fun_rc_ptr = 0;
  const unsigned me = xtr_getpid();
  zero_fill(pbuffer, size);
  ReaderLock rl = lock_for_reading(false);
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
      // Remembers the running count and size at the caller's newest entry, where the snapshot will
      // end. If the third of five entries is the last one of this process, entries four and five
      // are left out; with none of its own, all five are candidates.
      if (read32(r.buf + e.offset + 4) == me) {
        own_count = count;
        own_total = total;
      }
    });
    unsigned candidates = own_count ? own_count : count;
    uint64_t cand_total = own_count ? own_total : total;
    unsigned index = 0, skip = 0;
    walk(r, m, false, [&](const Entry& e) {
      // Skips from the oldest until the rest fits: three records of 60 bytes make 180, so for a
      // buffer of 130 one is skipped and 120 bytes remain.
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

// xtr_fetch_pid_tid after arming; the callers arm once per call.
int fetch_pid_tid(char* pbuffer, unsigned ulBufferSize, unsigned ulPid, unsigned ulTid,
                  int iBufferID, int* fun_rc_ptr) {
  int saved_errno = errno;
  if (iBufferID != 0) {
    if (fun_rc_ptr) *fun_rc_ptr = 2;
    return 2;
  }
  if (check_pointer(pbuffer, ulBufferSize) != 0) {
    if (fun_rc_ptr) *fun_rc_ptr = 1;
    errno = saved_errno;
    return 2;
  }
  if (fun_rc_ptr) *fun_rc_ptr = 0;
  zero_fill(pbuffer, ulBufferSize);
  TRACE_HDR* hdr = xtr_get_hdr();
  // A process asking for its own entries gets them from its shadow ring; another process id, or 0
  // for all processes, goes to the shared ring.
  const bool own = ulPid == xtr_getpid();
  ReaderLock rl = lock_for_reading(own);
  if (own || hdr) {
    ReaderRing r =
        own ? ReaderRing{xtr_hdrP.pbuffer, kPRing, &xtr_hdrP.begin, &xtr_hdrP.end, nullptr}
            : ReaderRing{hdr->pbuffer, kRing, &hdr->begin, &hdr->end, &hdr->oldest};
    RingMessages m{kPtInvEnd, kPtInvBegin, kPtInvLen};
    check_positions(r, m, true);
    // The process id is compared in the shadow ring too: a forked child inherits a copy of its
    // parent's entries, which carry the parent's id.
    auto matches = [&](const Entry& e) {
      unsigned pid = read32(r.buf + e.offset + 4);
      unsigned tid = read32(r.buf + e.offset + 8);
      return (ulPid == 0 || ulPid == pid) && (ulTid == 0 || ulTid == tid);
    };
    uint64_t total = 0;
    walk(r, m, true, [&](const Entry& e) {
      if (matches(e)) total += e.length + kRecordExtra;
    });
    size_t pos = 0;
    walk(r, m, false, [&](const Entry& e) {
      if (!matches(e)) return;
      // total shrinks with each dropped match until the rest fits. Three matches of 100 bytes and
      // a buffer of 250 drop the first and write the other two.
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

}  // namespace xtr

using namespace xtr;

// A call from a signal handler while its thread is inside the facility is
// refused like an unreadable buffer: it must not wait on this thread's locks.
#define XTR_READER_ENTRY()           \
  Inside inside;                     \
  if (!inside.entered()) {           \
    if (fun_rc_ptr) *fun_rc_ptr = 1; \
    return 2;                        \
  }                                  \
  if (!is_armed()) arm()

int xtr_fetch(char* pbuffer, unsigned num_traces, unsigned line_length, unsigned* num_fetched,
              int* fun_rc_ptr) {
  XTR_READER_ENTRY();
  return fetch(pbuffer, num_traces, line_length, num_fetched, fun_rc_ptr);
}

int xtr_fetch_pid_tid(char* pbuffer, unsigned ulBufferSize, unsigned ulPid, unsigned ulTid,
                      int iBufferID, int* fun_rc_ptr) {
  XTR_READER_ENTRY();
  return fetch_pid_tid(pbuffer, ulBufferSize, ulPid, ulTid, iBufferID, fun_rc_ptr);
}

int xtr_fetch_pid(char* pbuffer, unsigned ulBufferSize, int* fun_rc_ptr) {
  XTR_READER_ENTRY();
  // xtr_getpid must come after the arming in the entry macro, which sets the id even when arming
  // fails. Before that it is 0, which would select every process.
  return fetch_pid_tid(pbuffer, ulBufferSize, xtr_getpid(), 0, 0, fun_rc_ptr);
}

int xtr_fetch_tid(char* pbuffer, unsigned ulBufferSize, int* fun_rc_ptr) {
  XTR_READER_ENTRY();
  return fetch_pid_tid(pbuffer, ulBufferSize, xtr_getpid(), xtr_gettid(), 0, fun_rc_ptr);
}
