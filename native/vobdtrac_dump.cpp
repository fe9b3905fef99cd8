// Trace facility: the byte dump writer.
//
// A dump line whose buffer lock fails still reaches the shadow ring, and the
// dump goes on with the next line.
#include <errno.h>
#include <string.h>
#include <sys/time.h>

#include "vobdtrac_internal.h"

namespace xtr {

namespace {

constexpr const char kDumpBadPrefix[] = "XTR    T:#### BAD XTR_DUMP_BYTES PREFIX POINTER!!!!!";
constexpr const char kDumpTooShort[] = "XTR    F:#### XTR_DUMP_BYTES PREFIX  [%s] TOO short!!!!!!";
constexpr const char kDumpTooLong[] = "XTR    F:#### XTR_DUMP_BYTES PREFIX  [%s] TOO LONG!!!!!!";
constexpr const char kDumpInvCriteria[] =
    "XTR    F:#### INVALID XTR_DUMP_BYTES PREFIX TRACE CRITERIA [%c] in [%s]";
constexpr const char kDumpBadPointer[] =
    "XTRACE F: [%s] #### BAD POINTER (%Fp) PASSED TO xtr_dump_bytes!!!!!";

// Written only while xtr_mutex_sem is held.
char dumpLine[XTR_DUMP_LINE_AREA];

// Checks the prefix, then the block, and then writes one entry per 32 bytes. A failed prefix or
// block check leaves a single trace entry in place of the dump.
void dump(const char* prefix, const void* addr, unsigned n) {
  if (!is_armed()) arm();
  unsigned plen = 0;
  if (check_string(prefix, &plen) != 0) {
    trace(kDumpBadPrefix);
    return;
  }
  // The class letter is read from prefix[7], so at least 8 characters must exist.
  if (plen < 8) {
    trace(kDumpTooShort, prefix);
    return;
  }
  if (plen > kDumpPrefixMax) {
    // Only the first 20 characters are quoted, which keeps the complaint short whatever length the
    // caller passed.
    char first[21];
    memcpy(first, prefix, 20);
    first[20] = 0;
    trace(kDumpTooLong, first);
    return;
  }
  // With an unknown class letter this stays false: the dump still runs, but its lines go to the
  // shadow ring only.
  bool selected = false;
  int c = class_index(prefix[7]);
  if (c < 0) {
    trace(kDumpInvCriteria, prefix[7], prefix);
  } else {
    selected = selected_for_shared(prefix, c);
  }
  // A null addr is refused even when n is 0; a non-null one with n 0 passes and the loop writes
  // nothing.
  if (check_pointer(addr, n) != 0) {
    trace(kDumpBadPointer, prefix, addr);
    return;
  }
  const unsigned pid = xtr_getpid();
  const unsigned tid = xtr_gettid();
  const unsigned char* bytes = static_cast<const unsigned char*>(addr);
  unsigned remaining = n;
  while (remaining > 0) {
    // For n = 70 the lines carry 32, 32 and 6 bytes.
    unsigned take = remaining < kDumpBytesPerLine ? remaining : kDumpBytesPerLine;
    // Locked anew for each line, so entries from other threads may fall between the lines of one
    // dump.
    RingLock l = lock_rings(selected);
    if (l.mutex) {
      memcpy(dumpLine, prefix, plen);
      unsigned pos = plen;
      for (unsigned i = 0; i < take; ++i) {
        // A blank precedes each group of four bytes. A full line adds 8 blanks and 64 digits, so a
        // 100-character prefix gives 172 characters plus the NUL, within dumpLine's 200.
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
      if (l.sem) xtr_add_entry(dumpLine, l16, pid, tid, secs, usecs);
    }
    unlock_rings(l);
    bytes += take;
    remaining -= take;
    pace_for_reader(selected);
  }
}

}  // namespace

}  // namespace xtr

using namespace xtr;

void xtr_dump_bytes(const char* prefix, const void* addr, unsigned n) {
  Inside inside;
  if (!inside.entered()) {
    nestedDropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  int saved_errno = errno;
  dump(prefix, addr, n);
  errno = saved_errno;
}
