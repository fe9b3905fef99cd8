// The ways out of xtrdump: every entry read from the ring, and every report
// of entries that could not be read, goes to one Output. Reading and
// following are written once (xtrdump_read.cpp); each way out is one file.
#ifndef ZUL_TOOLS_XTRDUMP_XTRDUMP_OUTPUT_H_
#define ZUL_TOOLS_XTRDUMP_XTRDUMP_OUTPUT_H_

#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>

namespace xtrdump {

// One entry as copied out of the ring. Every field came from the shared
// segment and is untrusted: text may hold any bytes.
struct TraceEntry {
  unsigned pid = 0, tid = 0, secs = 0, usecs = 0;
  std::string text;
};

// Entries that went by unread: overwritten before the collecting reader
// consumed them (kLost), or before a watcher looked (kUnseen).
struct GapReport {
  enum Kind { kLost, kUnseen } kind = kLost;
  bool count_known = true;  // a watcher cannot always tell how many
  unsigned count = 0;
  bool have_before = false;  // the last entry delivered before the gap
  unsigned before_secs = 0, before_usecs = 0;
  bool have_after = false;  // the first entry delivered after it
  unsigned after_secs = 0, after_usecs = 0;
};

class Output {
 public:
  virtual ~Output() = default;
  virtual void Entry(const TraceEntry& entry) = 0;
  virtual void Gap(const GapReport& gap) = 0;
  // Called after each batch of entries.
  virtual void Flush() {}
};

// Terminal text on standard output, as xtrdump has always printed it.
std::unique_ptr<Output> MakeTextOutput(bool raw_time);
// One JSON object per line on standard output.
std::unique_ptr<Output> MakeJsonOutput();
// One journal record per entry (sd_journal_sendv).
std::unique_ptr<Output> MakeJournalOutput();
// One syslog(3) message per entry, with the facility given (LOG_LOCAL0, ...).
std::unique_ptr<Output> MakeSyslogOutput(int facility);

// ---- What an entry says, shared by the ways out (xtrdump_entry.cpp) ----

// The trace code: the text's first seven characters without trailing
// blanks, every byte outside printable ASCII as '?'.
std::string EntryCode(const TraceEntry& e);
// The class letter (T, F, D or L), or 0 when the text carries none.
char EntryClass(const TraceEntry& e);
// The syslog priority of the class: F error, L notice, T and D debug; an
// entry without a class is info.
int EntryPriority(const TraceEntry& e);
// The entry's own time in microseconds since the epoch.
uint64_t EntryTimeUsec(const TraceEntry& e);
uint64_t TimeUsec(unsigned secs, unsigned usecs);
// The entry text made safe for a log: the masking of MaskText (UTF-8 kept),
// trailing line ends dropped, line feeds inside as line_break.
std::string EntryMessage(const TraceEntry& e, const char* line_break);
// "2026-12-16 15:19:52.000005" in local time, or "1765898392.000005" raw.
std::string FormatTime(unsigned secs, unsigned usecs, bool raw);
// "N entries lost between T1 and T2" and its kin, without a prefix.
std::string DescribeGap(const GapReport& gap, bool raw_time);

}  // namespace xtrdump

#endif  // ZUL_TOOLS_XTRDUMP_XTRDUMP_OUTPUT_H_
