// The operations of xtrdump, each on an attached trace segment.
#ifndef ZUL_TOOLS_XTRDUMP_XTRDUMP_OPS_H_
#define ZUL_TOOLS_XTRDUMP_XTRDUMP_OPS_H_

#include <stdio.h>

#include <string>

namespace xtrdump {

constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

// Attaches the trace segment without ever creating one. Returns false and
// prints why on standard error when there is none or it is not usable.
bool AttachExisting();

// Prints the shared ring through the readers, optionally filtered.
int PrintSnapshot(unsigned pid, unsigned tid);

// Registers as the continuous reader and prints new entries until a signal
// ends it; unregisters on the way out.
int Follow(unsigned pid, unsigned tid);

int PrintHeader();
int PrintTemplates();
// Sets slot to code and criteria (an empty code frees the slot) and rebuilds
// the selection tables.
int SetTemplate(int slot, const std::string& code, const std::string& criteria, unsigned pid,
                unsigned tid);

// Writes text with control characters made harmless: the segment is
// writable by every local user, and its bytes must not drive the terminal.
void WriteSanitised(FILE* out, const char* text, size_t length);

}  // namespace xtrdump

#endif  // ZUL_TOOLS_XTRDUMP_XTRDUMP_OPS_H_
