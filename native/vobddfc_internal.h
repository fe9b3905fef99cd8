// Private parts of the file services shared by their source files: the
// entry and exit traces every operation makes, name resolution as the
// operations use it, and the few system helpers more than one file needs.
// Nothing here is part of the public interface.
//
// Every trace text a file records is defined in that file, next to the code
// that records it. Arguments of "%ld" and "%lx" are passed as long, all
// others as int.
#ifndef ZUL_NATIVE_VOBDDFC_INTERNAL_H_
#define ZUL_NATIVE_VOBDDFC_INTERNAL_H_

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>

#include "vobddfc.h"
#include "vobdtrac.h"

namespace xdfc {

// Traces "-> name" when made and "<- name" when the operation returns, so
// that the exit line is the last one on every path.
class EntryExit {
 public:
  EntryExit(const char* entry, const char* exit) : exit_(exit) { xtr_trace(entry); }
  ~EntryExit() { xtr_trace(exit_); }
  EntryExit(const EntryExit&) = delete;
  EntryExit& operator=(const EntryExit&) = delete;

 private:
  const char* exit_;
};

// True in a process started with privileges its caller does not have.
bool SecureExecution();

// errno as a component result.
inline uint32_t Errno() { return static_cast<uint32_t>(errno); }

// Resolves name into path (XDFC_PATH_SIZE bytes) through the rules table.
// On failure stores XDFC_CRC_NOT_FOUND in *comprc and returns false.
bool Resolve(const char* name, char* path, uint32_t* comprc);

// Opens a file for its status without blocking on a FIFO or taking a
// terminal. A descriptor, or -1 with errno set.
constexpr int kStatusOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
int OpenForStatus(const char* path);

}  // namespace xdfc

#endif  // ZUL_NATIVE_VOBDDFC_INTERNAL_H_
