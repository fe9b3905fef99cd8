#include "launcher.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "secure_env.h"
#include "vobddfc.h"
#include "vobdtrac.h"

namespace launcher {
namespace {

// Every way a launcher can end without running its command. Each has one
// status and one text for standard error.
enum class Failure {
  kNotPlainName,
  kNoRule,
  kRulesTooLarge,
  kRulesUnusable,
  kNoAbsoluteDirectory,
  kPathTooLong,
  kSetUid,
  kExecNotFound,
  kExecFailed,
};

struct FailureInfo {
  Failure failure;
  int status;
  const char* text;
};

constexpr FailureInfo kFailures[] = {
    {Failure::kNotPlainName, kStatusCannotRun, "the command must be a plain file name"},
    {Failure::kNoRule, kStatusNotFound, "no rule names this command, or there is no rules file"},
    {Failure::kRulesTooLarge, kStatusCannotRun, "the rules file is too large"},
    {Failure::kRulesUnusable, kStatusCannotRun, "cannot use the rules file"},
    {Failure::kNoAbsoluteDirectory, kStatusCannotRun,
     "the rule for this command gives no absolute directory"},
    {Failure::kPathTooLong, kStatusCannotRun, "directory and command name exceed 132 characters"},
    {Failure::kSetUid, kStatusCannotRun, "cannot switch to user 0"},
    {Failure::kExecNotFound, kStatusNotFound, "cannot execute"},
    {Failure::kExecFailed, kStatusCannotRun, "cannot execute"},
};

const FailureInfo& InfoOf(Failure failure) {
  for (const FailureInfo& info : kFailures) {
    if (info.failure == failure) return info;
  }
  return kFailures[0];  // not reached: every Failure has a row
}

// The caller chooses the command name, so it is shown with control
// characters masked and cut to a sensible length.
std::string Printable(const char* text) {
  constexpr size_t kMaxShown = 160;
  std::string shown;
  for (const char* p = text; *p != '\0'; ++p) {
    if (shown.size() == kMaxShown) {
      shown += "...";
      break;
    }
    const unsigned char c = static_cast<unsigned char>(*p);
    shown += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  }
  return shown;
}

// Traces the failure line, prints the reason and yields the status.
int Fail(const Identity& id, Failure failure, const char* subject, int error) {
  xtr_trace(id.failure_trace);
  const FailureInfo& info = InfoOf(failure);
  const std::string shown = Printable(subject);
  if (error != 0) {
    fprintf(stderr, "%s: '%s': %s: %s\n", id.name, shown.c_str(), info.text, strerror(error));
  } else {
    fprintf(stderr, "%s: '%s': %s\n", id.name, shown.c_str(), info.text);
  }
  fflush(stderr);
  return info.status;
}

uint32_t RealQuery(const char* name, char* path, uint32_t* comprc) {
  return xdfc_query_file_location(name, path, comprc);
}
int RealSetUid(uid_t uid) { return setuid(uid); }
int RealExec(const char* path, char* const argv[], char* const envp[]) {
  return execve(path, argv, envp);
}
bool RealFileExists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

constexpr SystemOps kRealSystem = {RealQuery, RealSetUid, RealExec, RealFileExists};

}  // namespace

const SystemOps& RealSystem() { return kRealSystem; }

bool IsPlainName(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  if (strchr(name, '/') != nullptr) return false;
  return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

bool BuildProgramPath(const char* dir, const char* name, char* program) {
  program[0] = '\0';
  const size_t dir_length = strlen(dir);
  const size_t name_length = strlen(name);
  if (dir_length > kMaxProgramLength || name_length > kMaxProgramLength - dir_length) return false;
  memcpy(program, dir, dir_length);
  memcpy(program + dir_length, name, name_length + 1);
  return true;
}

int Run(const Identity& id, int argc, char** argv, char** envp, const SystemOps& ops) {
  xtr_trace(id.entry_trace);

  // With argc below 2 there is no argv[1] to read: for an empty vector it
  // would be the first environment entry.
  if (argc < 2 || argv == nullptr) {
    printf("%s\n", id.usage_line);
    fflush(stdout);
    return kStatusUsage;
  }
  const char* name = argv[1];
  if (!IsPlainName(name)) return Fail(id, Failure::kNotPlainName, name, 0);

  // Unless the caller is user 0 this runs in secure execution, where the file
  // services read only the rules file of the console directory.
  char szPath[kPathAreaSize] = {};
  uint32_t CompRc = 0;
  if (ops.query_file_location(name, szPath, &CompRc) != 0) {
    if (CompRc == XDFC_CRC_NOT_FOUND) return Fail(id, Failure::kNoRule, name, 0);
    if (CompRc == XDFC_INIT_TOO_LARGE) return Fail(id, Failure::kRulesTooLarge, name, 0);
    return Fail(id, Failure::kRulesUnusable, name, static_cast<int>(CompRc));
  }
  if (memchr(szPath, '\0', sizeof szPath) == nullptr) {
    return Fail(id, Failure::kPathTooLong, name, 0);
  }
  // A relative directory would be resolved against the caller's current
  // directory, letting the caller pick what runs as user 0.
  if (szPath[0] != '/') return Fail(id, Failure::kNoAbsoluteDirectory, name, 0);

  char program[kMaxProgramLength + 1];
  if (!BuildProgramPath(szPath, name, program)) return Fail(id, Failure::kPathTooLong, name, 0);

  // The command sees its own name as argument 0, then the options unchanged.
  std::vector<char*> arg_list(argv + 1, argv + argc);
  arg_list.push_back(nullptr);
  std::vector<char*> environment = SecureEnvironment(envp);

  // The group IDs stay as they are.
  if (ops.set_uid(0) != 0) return Fail(id, Failure::kSetUid, name, errno);
  xtr_trace(id.exit_trace);

  ops.exec(program, arg_list.data(), environment.data());
  const int error = errno;
  // ENOENT also comes from a missing script interpreter or program loader;
  // the command file itself exists then, so that is a failure to run it.
  const bool missing = (error == ENOENT || error == ENOTDIR) && !ops.file_exists(program);
  return Fail(id, missing ? Failure::kExecNotFound : Failure::kExecFailed, program, error);
}

}  // namespace launcher
