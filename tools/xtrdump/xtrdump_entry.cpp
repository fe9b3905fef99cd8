// What one entry says, read the same way by every way out.
#include <syslog.h>
#include <time.h>

#include "vobdtrac.h"
#include "xtrdump_mask.h"
#include "xtrdump_output.h"

namespace xtrdump {

// An entry's text is "CODE   C: message": the code blank-padded to seven
// characters, then the class letter.
constexpr size_t kClassColumn = XTR_TC_LEN;

std::string EntryCode(const TraceEntry& e) {
  // Masking at most the first seven bytes with utf8 off turns each byte into at most one
  // character, so the code never grows past seven.
  std::string code = MaskText(e.text.data(), std::min(e.text.size(), kClassColumn), false);
  while (!code.empty() && code.back() == ' ') code.pop_back();
  return code;
}

char EntryClass(const TraceEntry& e) {
  // The class letter sits at index 7, so a text of exactly seven bytes has none.
  if (e.text.size() <= kClassColumn) return 0;
  char c = e.text[kClassColumn];
  return (c == 'T' || c == 'F' || c == 'D' || c == 'L') ? c : 0;
}

int EntryPriority(const TraceEntry& e) {
  switch (EntryClass(e)) {
    case 'F':
      return LOG_ERR;
    case 'L':
      return LOG_NOTICE;
    case 'T':
    case 'D':
      return LOG_DEBUG;
    default:
      return LOG_INFO;
  }
}

uint64_t TimeUsec(unsigned secs, unsigned usecs) {
  // Widening before the multiplication keeps large times from overflowing 32 bits. Excess
  // microseconds are cut, not carried: 2 and 1000005 give 2000005.
  return uint64_t{secs} * 1000000u + usecs % 1000000u;
}

uint64_t EntryTimeUsec(const TraceEntry& e) { return TimeUsec(e.secs, e.usecs); }

std::string EntryMessage(const TraceEntry& e, const char* line_break) {
  // Line ends are trimmed before masking, or a text ending in CR LF would finish with a stray
  // line_break.
  size_t length = e.text.size();
  while (length > 0 && (e.text[length - 1] == '\n' || e.text[length - 1] == '\r')) --length;
  return MaskText(e.text.data(), length, true, line_break);
}

std::string FormatTime(unsigned secs, unsigned usecs, bool raw) {
  char buf[64];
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
  // n is the length written, 19 for a four-digit year, so the fraction lands directly behind the
  // seconds.
  size_t n = strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  snprintf(buf + n, sizeof(buf) - n, ".%06u", usecs);
  return buf;
}

std::string DescribeGap(const GapReport& g, bool raw_time) {
  std::string s;
  if (g.count_known) s = std::to_string(g.count) + " ";
  s += g.kind == GapReport::kLost ? "entries lost" : "entries passed unseen";
  if (g.have_before) {
    // The two halves agree on the wording: "between T1 and T2" with both times, "after T1" or
    // "before T2" with one, and no time at all with neither.
    s += g.have_after ? " between " : " after ";
    s += FormatTime(g.before_secs, g.before_usecs, raw_time);
  }
  if (g.have_after) {
    s += g.have_before ? " and " : " before ";
    s += FormatTime(g.after_secs, g.after_usecs, raw_time);
  }
  return s;
}

}  // namespace xtrdump
