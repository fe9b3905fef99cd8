// Whether a file may be run (or read as rules) on behalf of user 0: only when
// nobody but user 0 can change it or the way to it; and which interpreter the
// system would start for it.
#ifndef ZUL_NATIVE_LAUNCHER_TRUST_H_
#define ZUL_NATIVE_LAUNCHER_TRUST_H_

#include <stddef.h>

#include <string>

namespace launcher {

enum class Trust {
  kTrusted,
  kMissing,    // the file, or a directory on the way to it, does not exist
  kUntrusted,  // something on the way could be changed by others than user 0
  kError,      // it could not be examined (error holds the errno value)
};

struct TrustResult {
  Trust trust = Trust::kError;
  std::string path;  // the file or directory the finding is about
  std::string why;   // what is wrong with it, for kUntrusted
  int error = 0;
  // Set with a finding other than kTrusted when the process's real user (the
  // caller) could not search a directory the walk looked into on the way to
  // the finding: the caller could not have learnt it, so no message may
  // depend on it.
  bool hidden = false;
};

// Walks the absolute path from "/" one name at a time, without following any
// symbolic link implicitly. Every directory passed, "/" included, must be
// owned by user 0 and writable by neither its group nor others (a sticky,
// world-writable directory is no exception); a symbolic link is followed
// only from such a directory, and its target is walked the same way; the
// file reached must be a regular file owned by user 0 and writable by
// neither group nor others. Since nobody but user 0 can then change any
// directory or link on the way, the same name names the same file later.
// A trusted result's path is the file's path without links.
TrustResult CheckTrustedFile(const std::string& path);

// The system reads this much of a file to find its "#!" line.
constexpr size_t kScriptHeadSize = 256;
// The system starts at most this many "#!" files in a row (the command and
// the interpreters it leads to); one more fails with ELOOP.
constexpr int kMaxScriptDepth = 5;

enum class Script {
  kNone,         // not a "#!" file: the system runs it by other means
  kInterpreter,  // interpreter holds the file the system starts for it
  kNoName,       // a "#!" line that names no interpreter
  kTooLong,      // the interpreter's name runs past what the system reads
};

struct ScriptHead {
  Script kind = Script::kNone;
  std::string interpreter;  // as written, possibly relative
};

// Reads a file's first bytes (head, of which size were read, at most
// kScriptHeadSize) as the system does when it executes the file.
ScriptHead ParseScriptHead(const char* head, size_t size);

}  // namespace launcher

#endif  // ZUL_NATIVE_LAUNCHER_TRUST_H_
