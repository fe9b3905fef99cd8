// Whether a file may be run (or read as rules) on behalf of user 0: only when
// nobody but user 0 can change it or the way to it.
#ifndef ZUL_NATIVE_LAUNCHER_TRUST_H_
#define ZUL_NATIVE_LAUNCHER_TRUST_H_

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
};

// Walks the absolute path from "/" one name at a time, without following any
// symbolic link implicitly. Every directory passed, "/" included, must be
// owned by user 0 and writable by neither its group nor others (a sticky,
// world-writable directory is no exception); a symbolic link is followed
// only from such a directory, and its target is walked the same way; the
// file reached must be a regular file owned by user 0 and writable by
// neither group nor others. Since nobody but user 0 can then change any
// directory or link on the way, the same name names the same file later.
TrustResult CheckTrustedFile(const std::string& path);

}  // namespace launcher

#endif  // ZUL_NATIVE_LAUNCHER_TRUST_H_
