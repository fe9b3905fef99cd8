// Trace facility: the one insertion algorithm of both rings, and the locks
// an append takes.
#include <string.h>

#include "vobdtrac_internal.h"

namespace xtr {

namespace {

// Appends an entry to a ring, dropping the oldest entries when there is no room, and provides the
// locks that go around it. The shared ring and the shadow ring run through the same insert; a null
// hdr turns off the messages, the loss count and the wake-up. insert takes no lock itself, so
// callers hold the one for their ring, normally through lock_rings and unlock_rings.
constexpr const char kInvEnd[] = "Invalid pxtr_hdr->end=%d\n";
constexpr const char kInvBegin[] = "Invalid pxtr_hdr->begin=%d\n";
constexpr const char kInvBeginLen[] = "Invalid pxtr_hdr->begin=%d + p->length=%d\n";

struct Ring {
  unsigned char* buf;  // capacity + 2 bytes
  unsigned capacity;
  unsigned* begin;
  unsigned* end;
  TRACE_HDR* hdr;  // null for the shadow ring
};

// Works on local copies of the positions and stores them after the entry is written. text needs
// txt_length readable bytes but no NUL, which is added here.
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

  // The comparisons are strict because begin == end means an empty ring. With begin 100 and end
  // 50, a need of 50 is refused, as it would make a full ring look empty.
  bool fits = (end < begin) ? need < begin - end : need < K - end;
  if (!fits) {
    if (end >= begin || end == 0) {
      write16(buf + end, 0);
      end = 0;
    }
    // Invariant here: end <= begin <= K.
    while (begin - end <= need) {
      const bool at_oldest = (begin == oldest);
      unsigned L = read16(buf + begin);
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
        // begin has passed the wrap marker, so the free space now runs from end to the top. If
        // that is too short, the ring wraps again and dropping goes on from 0.
        if (need < K - end) {
          leave = true;
        } else {
          write16(buf + end, 0);
          end = 0;
        }
      }
      // The reader's position follows the drop on every path, the leaving
      // one included (it would otherwise name the dropped wrap marker, which
      // the new entry overwrites); only a real entry counts as lost.
      if (hdr && at_oldest) {
        if (L != 0) ++lost;
        oldest = begin;
      }
      // Needed when the ring has become empty: begin and end are both 0, and the loop condition
      // would still hold.
      if (leave) break;
    }
  }

  // The readers rely on this layout: length at 0, process id at 4, thread id at 8. Bytes 2 and 3
  // are not written.
  unsigned char* e = buf + end;
  write16(e, need);
  write32(e + 4, pid);
  write32(e + 8, tid);
  write32(e + 12, secs);
  write32(e + 16, usecs);
  memcpy(e + 20, text, txt_length);
  e[20 + txt_length] = 0;
  end += need;

  // These stores are relaxed, so it is the lock and not their order that keeps a reader from
  // seeing half an append.
  st(*r.begin, begin);
  st(*r.end, end);
  if (hdr) {
    st(hdr->oldest, oldest);
    st(hdr->lost_msg, lost);
    unsigned count = ld(hdr->count) + 1;
    st(hdr->count, count);
    // count is not reset here, so from 101 on each append posts the event again while cont stays
    // set.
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

}  // namespace

bool lock_shared_ring() {
  if (is_armed() && xtr_lock_buf() == 0) return true;
  if (is_armed()) note_beep();
  return false;
}

RingLock lock_rings(bool want_shared) {
  RingLock l;
  if (pthread_mutex_lock(&xtr_mutex_sem) != 0) return l;
  l.mutex = true;
  // A missing buffer lock is not a failure of the whole: mutex stays true and the shadow ring can
  // still be written.
  l.sem = want_shared && lock_shared_ring();
  return l;
}

void unlock_rings(const RingLock& l) {
  if (l.sem) xtr_unlock_buf();
  if (l.mutex) pthread_mutex_unlock(&xtr_mutex_sem);
}

}  // namespace xtr

using namespace xtr;

void xtr_add_entry_to(TRACE_HDR* hdr, const char* text, unsigned short txt_length, unsigned ulPID,
                      unsigned ulTID, unsigned ulTime, unsigned ulUsecs) {
  insert(Ring{hdr->pbuffer, kRing, &hdr->begin, &hdr->end, hdr}, text, txt_length, ulPID, ulTID,
         ulTime, ulUsecs);
}

void xtr_add_entryP_to(TRACE_P_HDR* phdr, const char* text, unsigned short txt_length,
                       unsigned ulPID, unsigned ulTID, unsigned ulTime, unsigned ulUsecs) {
  insert(Ring{phdr->pbuffer, kPRing, &phdr->begin, &phdr->end, nullptr}, text, txt_length, ulPID,
         ulTID, ulTime, ulUsecs);
}

void xtr_add_entry(const char* text, unsigned short txt_length, unsigned ulPID, unsigned ulTID,
                   unsigned ulTime, unsigned ulUsecs) {
  // While the process is not armed there is no header, and the entry is silently not recorded
  // here.
  TRACE_HDR* hdr = xtr_get_hdr();
  if (hdr) xtr_add_entry_to(hdr, text, txt_length, ulPID, ulTID, ulTime, ulUsecs);
}

void xtr_add_entryP(const char* text, unsigned short txt_length, unsigned ulPID, unsigned ulTID,
                    unsigned ulTime, unsigned ulUsecs) {
  xtr_add_entryP_to(&xtr_hdrP, text, txt_length, ulPID, ulTID, ulTime, ulUsecs);
}
