// The operations of xtrdump, each on an attached trace segment.
#ifndef ZUL_TOOLS_XTRDUMP_XTRDUMP_OPS_H_
#define ZUL_TOOLS_XTRDUMP_XTRDUMP_OPS_H_

#include <stdio.h>

#include <string>

namespace xtrdump {

constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

// Which entries are shown and how.
struct View {
  unsigned pid = 0;       // 0 = any process
  unsigned tid = 0;       // 0 = any thread
  std::string code;       // trace-code prefix; empty = any
  std::string classes;    // class letters to keep; empty = all
  unsigned last = 0;      // only the last N entries (follow: of the backlog); 0 = all
  bool raw_time = false;  // seconds.microseconds instead of local time
};

// Attaches the trace segment without ever creating one. Returns false and
// prints why on standard error when there is none or it is not usable.
bool AttachExisting();

// Waits until a trace segment exists, or a stop signal arrives (false).
bool WaitForSegment();

// Installs the handlers that end --follow (and a wait for the segment).
void InstallStopHandlers();

// Prints the shared ring through the readers.
int PrintSnapshot(const View& view);

// Registers as the continuous reader and prints new entries until a signal
// ends it; unregisters on the way out.
int Follow(const View& view);

int PrintHeader();
int PrintTemplates();

// Whether code and criteria can be stored in a template exactly as meant;
// when not, *why says what is wrong.
bool TemplateStorable(const std::string& code, const std::string& criteria, std::string* why);
// Sets slot to code and criteria (an empty code frees the slot) and rebuilds
// the selection tables.
int SetTemplate(int slot, const std::string& code, const std::string& criteria, unsigned pid,
                unsigned tid);

// Writes text with control characters made harmless: the segment is
// writable by every local user, and its bytes must not drive the terminal.
// C0 controls, DEL and C1 controls (as bytes and as UTF-8) become '?',
// carriage returns are dropped; in a UTF-8 locale other valid UTF-8 passes,
// in any other locale every byte above 0x7E becomes '?'. A line feed is
// written as line_break, or as '?' without one.
void WriteSanitised(FILE* out, const char* text, size_t length, const char* line_break = nullptr);

}  // namespace xtrdump

#endif  // ZUL_TOOLS_XTRDUMP_XTRDUMP_OPS_H_
