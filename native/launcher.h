// The logic shared by the set-user-ID launchers savewrap, loadwrap and
// svcwrap: each takes a plain command name and its options, finds the
// command's directory through the rules table of the file services, switches
// to user ID 0 and replaces itself with the command.
//
// Before it switches, a launcher makes sure that nothing but the arguments
// reaches the command from its caller: the command file, every interpreter
// its "#!" line leads to, and every directory on the way to them (and, in
// set-user-ID use, the rules file and its directories) can be changed by
// user 0 only (launcher_trust.h); the environment is built from an
// allow-list (secure_env.h); and the process state is made safe: the umask
// gets at least 022, the file-size and CPU-time limits become unlimited, the
// interval timers are stopped, descriptors above 2 do not reach the command
// and descriptors 0 to 2 are open (on /dev/null when the caller closed them).
// The working directory, ignored signals and the other limits stay as the
// caller left them.
//
// Exit statuses when the command does not run: 1 for a missing command name
// (usage), 127 when no rule names the command, there is no rules file, or the
// command file does not exist, 126 for every other refusal or execution
// failure. A command that runs ends with its own status. Every refusal is
// explained in one line on standard error; one about a file or directory the
// caller cannot look into says nothing that depends on what is there. Every
// run that reaches its end leaves one audit record in the system log
// (launcher_audit.h), and a second one should the execution fail.
#ifndef ZUL_NATIVE_LAUNCHER_H_
#define ZUL_NATIVE_LAUNCHER_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "launcher_trust.h"

namespace launcher {

// What tells one launcher from another. The trace texts are class T entries
// and are recorded exactly as given.
struct Identity {
  const char* name;           // program name used in messages, e.g. "savewrap"
  const char* entry_trace;    // "XMDA   T: -> savewrap"
  const char* exit_trace;     // "XMDA   T: <- savewrap"
  const char* failure_trace;  // "XMDA   T: <- abnormal exit"
  const char* usage_line;     // "usage: savewrap <command> <options>", no line end
};

constexpr int kStatusUsage = 1;
constexpr int kStatusCannotRun = 126;
constexpr int kStatusNotFound = 127;

// Longest full path of a command, without its NUL.
constexpr size_t kMaxProgramLength = 132;
// Size of the area that receives the directory from the lookup.
constexpr size_t kPathAreaSize = 512;

// Returns true iff name is a plain file name: non-empty, without "/", and
// neither "." nor "..".
bool IsPlainName(const char* name);

// Writes dir followed by name into program, which holds kMaxProgramLength + 1
// bytes. Returns false, with program empty, when the two together exceed
// kMaxProgramLength characters.
bool BuildProgramPath(const char* dir, const char* name, char* program);

// The calls through which a launcher reaches the system; tests replace them.
struct SystemOps {
  uint32_t (*query_file_location)(const char* name, char* path, uint32_t* comprc);
  int (*set_uid)(uid_t uid);
  int (*exec)(const char* path, char* const argv[], char* const envp[]);
  // CheckTrustedFile (launcher_trust.h).
  TrustResult (*check_trust)(const std::string& path);
  // True when the process was started with privileges its caller lacks.
  bool (*secure_execution)();
  // Makes the process state safe for the command (see above). Returns null,
  // or what failed with errno set.
  const char* (*prepare_process)();
  // The name of the user with ID uid, or null.
  const char* (*user_name)(uid_t uid);
  // Reads at most size bytes from the start of the file at path; returns
  // how many, or -1 with errno set.
  long (*read_head)(const std::string& path, char* buf, size_t size);
  // True when the caller (the real user) could read the file at path.
  bool (*caller_may_read)(const std::string& path);
  // WriteAuditRecord (launcher_audit.h).
  void (*audit)(const char* ident, int priority, const std::string& text);
};

// The rules file that a launcher in set-user-ID use reads.
std::string RulesFilePath();

// Opens /dev/null on those of descriptors 0 to 2 that are closed, so that no
// file opened later takes their place. Returns false when that fails.
bool OpenStandardDescriptors();

// The process state part of RealSystem().prepare_process.
const char* PrepareProcess();

// The real file services, setuid and execve.
const SystemOps& RealSystem();

// Runs the launcher described by id on the process's argc/argv/envp. Returns
// only when the command was not executed, with the status to end with.
int Run(const Identity& id, int argc, char** argv, char** envp,
        const SystemOps& ops = RealSystem());

}  // namespace launcher

#endif  // ZUL_NATIVE_LAUNCHER_H_
