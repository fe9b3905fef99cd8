// The caller's user name, from the local account file only: asking the name
// services would load their shared modules, chosen by the host's
// configuration, into a process that is already user 0 in all but name.
#ifndef ZUL_NATIVE_LAUNCHER_PASSWD_H_
#define ZUL_NATIVE_LAUNCHER_PASSWD_H_

#include <stddef.h>
#include <sys/types.h>

#include <string>

namespace launcher {

// Account files larger than this are not read.
constexpr size_t kMaxAccountFileSize = 16 * 1024 * 1024;

// Looks through text, the contents of a file in the format of /etc/passwd,
// for the first entry whose user ID is uid. Entries without a name or a
// decimal user ID, and compatibility entries ("+...", "-..."), are skipped.
// Returns true and sets *name when one is found.
bool FindUserName(const char* text, size_t size, uid_t uid, std::string* name);

// The same for the file at path, read with one read. Returns false when the
// file cannot be read or holds no entry for uid.
bool ReadUserName(const char* path, uid_t uid, std::string* name);

}  // namespace launcher

#endif  // ZUL_NATIVE_LAUNCHER_PASSWD_H_
