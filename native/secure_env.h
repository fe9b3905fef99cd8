// The environment a launcher hands to its command. It is built, not
// inherited: after the switch to user ID 0 the command no longer runs in
// secure execution, so its interpreters and libraries would trust whatever
// the caller put into the environment (BASH_ENV, PATH, exported shell
// functions, PYTHONPATH, locale or zone files, ...). Only a short allow-list
// of harmless variables with harmless values passes; everything else is
// dropped whatever its name, so no list of dangerous names has to be
// complete.
//
// The command's environment, in this order:
//   PATH=/usr/sbin:/usr/bin:/sbin:/bin  HOME=/root  USER=root  LOGNAME=root
//   SHELL=/bin/sh  CONSOLE_CALLER_UID=<caller's user ID>
//   CONSOLE_CALLER_USER=<caller's user name, when it has one>
// then, in the caller's order and first copy only, those of the caller's
//   TERM, LANG, LANGUAGE, LC_<upper-case letters and _>, COLUMNS, LINES, TZ
// whose values are printable ASCII of at most kMaxValueLength characters and
// pass the check of their kind:
//   - TERM, LANG, LANGUAGE, LC_*: no "/" and no "..", so no file outside the
//     system's own locale and terminal databases can be named;
//   - COLUMNS, LINES: 1 to 6 decimal digits;
//   - TZ: a zone name or rule, with or without a leading ":", that does not
//     start with "/" and holds no "..".
#ifndef ZUL_NATIVE_SECURE_ENV_H_
#define ZUL_NATIVE_SECURE_ENV_H_

#include <stddef.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace launcher {

constexpr size_t kMaxValueLength = 255;
constexpr char kSafePath[] = "/usr/sbin:/usr/bin:/sbin:/bin";

// Who started the launcher; user_name may be null or empty when the user ID
// has no name.
struct Caller {
  uid_t uid;
  const char* user_name;
};

// Returns true iff entry ("NAME=value") is one of the caller's variables
// that may reach the command.
bool IsAllowedVariable(const char* entry);

// Returns the command's environment for a caller whose own environment is
// envp (null-terminated; may itself be null).
std::vector<std::string> BuildEnvironment(char* const* envp, const Caller& caller);

}  // namespace launcher

#endif  // ZUL_NATIVE_SECURE_ENV_H_
