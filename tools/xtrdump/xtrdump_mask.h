// Text from the shared segment made harmless before it goes anywhere: the
// segment is writable by every local user, and its bytes must neither drive
// a terminal nor forge lines in a log.
#ifndef ZUL_TOOLS_XTRDUMP_XTRDUMP_MASK_H_
#define ZUL_TOOLS_XTRDUMP_XTRDUMP_MASK_H_

#include <stddef.h>
#include <stdio.h>

#include <string>

namespace xtrdump {

// C0 controls, DEL and C1 controls (as bytes and as UTF-8) and the code
// points that reorder text become '?', carriage returns are dropped. With
// utf8, other valid UTF-8 passes; without, every byte above 0x7E becomes
// '?'. A line feed becomes line_break, or '?' without one.
std::string MaskText(const char* text, size_t length, bool utf8, const char* line_break = nullptr);

// MaskText for the terminal, whose locale decides about UTF-8, written to
// out.
void WriteSanitised(FILE* out, const char* text, size_t length, const char* line_break = nullptr);

}  // namespace xtrdump

#endif  // ZUL_TOOLS_XTRDUMP_XTRDUMP_MASK_H_
