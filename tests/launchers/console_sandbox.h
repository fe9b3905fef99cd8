// A console directory of our own for running the set-user-ID launchers end to
// end: a tmpfs over the build's console directory (it must allow set-user-ID),
// installed root-owned copies of the launchers, commands and a rules file, and
// a way to run a program as another user and collect what it did.
//
// REQUIRES: the process is real root (Unavailable() says why not) and
// single-threaded. Mount() first moves the whole process into private mount
// and IPC namespaces, so neither the mounts nor the trace segment are seen
// outside, however the process was started.
#ifndef ZUL_TESTS_LAUNCHERS_CONSOLE_SANDBOX_H_
#define ZUL_TESTS_LAUNCHERS_CONSOLE_SANDBOX_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace console_sandbox {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Empty when the sandbox can be built here, else the reason it cannot.
std::string Unavailable();

// The console directory compiled into the file services, ending with "/".
std::string ConsoleDir();

// Moves the process into private mount and IPC namespaces (once; later calls
// repeat the first result). Returns "" or an error.
std::string EnterPrivateNamespaces();

// Enters the private namespaces, then mounts a fresh tmpfs over the console directory (creating the
// mount point when it is missing) with bin/, sbin/ and out/ in it. Returns "" or an error.
std::string Mount();
// Detaches it again.
void Unmount();

// Creates dir (and its parents) with mode, owned by user 0.
bool MakeDirs(const std::string& dir, mode_t mode);
// Writes content to path with mode and owner 0:0.
bool WriteFile(const std::string& path, const std::string& content, mode_t mode);
// Copies src to dst, then sets owner 0:0 and mode (after the owner, which
// clears the set-user-ID bit).
bool CopyFile(const std::string& src, const std::string& dst, mode_t mode);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  pid_t pid = -1;   // the process id, which the command keeps across execve
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs path with exactly argv (empty: an empty argument vector) and env as
// user uid (with group kNogroup and no supplementary groups unless uid is
// 0) in directory cwd, and waits for it, at most 30 seconds. prepare, when
// given, runs in the child last before execve (to leave it a umask, limits or
// descriptors); a nonzero result ends the child with status 124.
RunResult RunAs(uid_t uid, const std::string& path, const std::vector<std::string>& argv,
                const std::vector<std::string>& env, const std::string& cwd = "/",
                int (*prepare)() = nullptr);

// Starts the same way without collecting output and waits without a bound
// (for timing trusted commands); returns the exit status or -1.
int SpawnAndWait(uid_t uid, const char* path, char* const argv[], char* const envp[]);

}  // namespace console_sandbox

#endif  // ZUL_TESTS_LAUNCHERS_CONSOLE_SANDBOX_H_
