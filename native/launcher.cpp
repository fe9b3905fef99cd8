#include "launcher.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "launcher_audit.h"
#include "launcher_passwd.h"
#include "secure_env.h"
#include "vobddfc.h"
#include "vobdtrac.h"

#ifndef ZUL_CONSOLE_DIR
#error "ZUL_CONSOLE_DIR must name the console directory of the file services"
#endif

namespace launcher {
namespace {

// Every way a launcher can end without running its command. Each has one
// status and one text for standard error.
enum class Failure {
  kNotPlainName,
  kNoRulesFile,
  kNoRule,
  kRulesUntrusted,
  kRulesHidden,
  kRulesTooLarge,
  kRulesUnusable,
  kNoAbsoluteDirectory,
  kPathTooLong,
  kCommandMissing,
  kCommandUntrusted,
  kCommandHidden,
  kInterpreterMissing,
  kInterpreterUntrusted,
  kSetUid,
  kCannotRun,
};

struct FailureInfo {
  Failure failure;
  int status;
  const char* text;
};

constexpr FailureInfo kFailures[] = {
    {Failure::kNotPlainName, kStatusCannotRun, "the command must be a plain file name"},
    {Failure::kNoRulesFile, kStatusNotFound, "no rules file"},
    {Failure::kNoRule, kStatusNotFound, "no rule for this name"},
    {Failure::kRulesUntrusted, kStatusCannotRun, "rules file not trusted"},
    {Failure::kRulesHidden, kStatusCannotRun, "rules file missing or not trusted"},
    {Failure::kRulesTooLarge, kStatusCannotRun, "the rules file is too large"},
    {Failure::kRulesUnusable, kStatusCannotRun, "cannot read the rules file"},
    {Failure::kNoAbsoluteDirectory, kStatusCannotRun,
     "the rule for this command gives no absolute directory"},
    {Failure::kPathTooLong, kStatusCannotRun, "directory and command name exceed 132 characters"},
    {Failure::kCommandMissing, kStatusNotFound, "command missing"},
    {Failure::kCommandUntrusted, kStatusCannotRun, "command file or directory not trusted"},
    {Failure::kCommandHidden, kStatusCannotRun, "command missing or not trusted"},
    {Failure::kInterpreterMissing, kStatusCannotRun, "interpreter missing"},
    {Failure::kInterpreterUntrusted, kStatusCannotRun, "interpreter not trusted"},
    {Failure::kSetUid, kStatusCannotRun, "cannot switch to user 0"},
    {Failure::kCannotRun, kStatusCannotRun, "cannot run"},
};

// What a refusal about a place the caller cannot look into says instead of
// what is there.
constexpr char kHiddenDetail[] = "not shown to a caller who cannot look there";

const FailureInfo& InfoOf(Failure failure) {
  for (const FailureInfo& info : kFailures) {
    if (info.failure == failure) return info;
  }
  return kFailures[0];  // not reached: every Failure has a row
}

// The caller chooses the command name (and may reach the directory names),
// so texts are shown with control characters masked and cut to a sensible
// length.
std::string Printable(const std::string& text, size_t max_shown = 160) {
  std::string shown;
  for (const char ch : text) {
    if (shown.size() == max_shown) {
      shown += "...";
      break;
    }
    const unsigned char c = static_cast<unsigned char>(ch);
    shown += (c < 0x20 || c >= 0x7f) ? '?' : ch;
  }
  return shown;
}

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

// Why a trust finding other than kTrusted refuses, for the message.
// With name_file, a missing file that is the one checked is named too, not
// only a missing directory on the way.
std::string Explain(const TrustResult& found, const std::string& checked, bool name_file = false) {
  switch (found.trust) {
    case Trust::kUntrusted:
      return Quoted(found.path) + " " + found.why;
    case Trust::kMissing:
      return found.path == checked && !name_file ? "" : Quoted(found.path) + " does not exist";
    case Trust::kError:
    case Trust::kTrusted:
      break;
  }
  return Quoted(found.path) + ": " + strerror(found.error);
}

// The refusals for a file that the trust check does not pass, by finding.
struct TrustFailures {
  Failure missing;    // the file, or a directory on the way, does not exist
  Failure untrusted;  // others than user 0 could change it or the way to it
  Failure unusable;   // it could not be examined
  Failure hidden;     // any of these where the caller cannot look
  bool name_missing;  // the message names a missing directory on the way
};

constexpr TrustFailures kRulesTrust = {Failure::kNoRulesFile, Failure::kRulesUntrusted,
                                       Failure::kRulesUnusable, Failure::kRulesHidden, false};
constexpr TrustFailures kCommandTrust = {Failure::kCommandMissing, Failure::kCommandUntrusted,
                                         Failure::kCannotRun, Failure::kCommandHidden, true};

// One run of a launcher: what its refusals and its audit record tell.
class Launch {
 public:
  Launch(const Identity& id, const SystemOps& ops, int argc, char** argv)
      : id_(id), ops_(ops), argc_(argc), argv_(argv), uid_(getuid()) {}

  uid_t caller_uid() const { return uid_; }
  const char* command() const { return argc_ >= 2 && argv_ != nullptr ? argv_[1] : nullptr; }
  void set_file(const std::string& file) { file_ = file; }

  // The caller's name, read once.
  const char* CallerName() {
    if (!name_read_) {
      name_ = ops_.user_name(uid_);
      name_read_ = true;
    }
    return name_;
  }

  // Traces the failure line, prints "<launcher>: '<subject>': <text>[: <detail>]",
  // records it and yields the status.
  int Fail(Failure failure, const std::string& subject, const std::string& detail = "") {
    xtr_trace(id_.failure_trace);
    // Standard error may be a file the caller limited to size 0; the refusal
    // must still end with its status, not with SIGXFSZ. Nothing runs after.
    signal(SIGXFSZ, SIG_IGN);
    const FailureInfo& info = InfoOf(failure);
    std::string reason = "'" + Printable(subject) + "': " + info.text;
    if (!detail.empty()) reason += ": " + Printable(detail, 600);
    fprintf(stderr, "%s: %s\n", id_.name, reason.c_str());
    fflush(stderr);
    Record(reason.c_str());
    return info.status;
  }

  // Refuses as failures say for a finding other than kTrusted about checked.
  // hidden_subject replaces checked when the caller could not look there.
  int Refuse(const TrustResult& found, const std::string& checked, const TrustFailures& failures,
             const std::string& hidden_subject) {
    if (found.hidden) return Fail(failures.hidden, hidden_subject, kHiddenDetail);
    switch (found.trust) {
      case Trust::kMissing:
        return Fail(failures.missing, checked,
                    failures.name_missing ? Explain(found, checked) : "");
      case Trust::kUntrusted:
        return Fail(failures.untrusted, checked, Explain(found, checked));
      case Trust::kTrusted:
      case Trust::kError:
        break;
    }
    return Fail(failures.unusable, checked, Explain(found, checked));
  }

  // Follows the "#!" lines from the command file at file (its path without
  // links) as the system will. Returns 0 when every interpreter it leads to
  // is trusted, else refuses and returns the status.
  int CheckInterpreters(std::string file) {
    std::vector<std::string> scripts;
    for (int depth = 1;; ++depth) {
      char head[kScriptHeadSize];
      const long n = ops_.read_head(file, head, sizeof head);
      if (n < 0) {
        const int error = errno;
        scripts.push_back(file);
        if (Hidden(scripts)) return Fail(Failure::kCommandHidden, command(), kHiddenDetail);
        return Fail(Failure::kCannotRun, file, strerror(error));
      }
      const ScriptHead script = ParseScriptHead(head, static_cast<size_t>(n));
      if (script.kind == Script::kNone) return 0;
      scripts.push_back(file);
      Failure failure = Failure::kInterpreterUntrusted;
      std::string detail;
      TrustResult found;
      if (script.kind == Script::kNoName) {
        detail = "its '#!' line names no interpreter";
      } else if (script.kind == Script::kTooLong) {
        detail = "its '#!' line is longer than " + std::to_string(kScriptHeadSize - 1) + " bytes";
      } else if (depth > kMaxScriptDepth) {
        failure = Failure::kCannotRun;
        detail = "more than " + std::to_string(kMaxScriptDepth) + " '#!' files in a row";
      } else if (script.interpreter[0] != '/') {
        // The system would look for it from the caller's working directory.
        detail = Quoted(script.interpreter) + " is not an absolute path";
      } else {
        found = ops_.check_trust(script.interpreter);
        if (found.trust == Trust::kTrusted) {
          file = found.path;
          continue;
        }
        if (found.trust == Trust::kMissing) failure = Failure::kInterpreterMissing;
        if (found.trust == Trust::kError) failure = Failure::kCannotRun;
        detail = Explain(found, script.interpreter, true);
      }
      if (found.hidden || Hidden(scripts)) {
        return Fail(Failure::kCommandHidden, command(), kHiddenDetail);
      }
      return Fail(failure, file, detail);
    }
  }

  // Writes the audit record: of a run when reason is null, else of a
  // refusal.
  void Record(const char* reason) {
    AuditFacts facts;
    facts.uid = uid_;
    facts.user = CallerName();
    const char* tty = ttyname(0);
    const std::string tty_name = tty != nullptr ? tty : "";
    facts.tty = tty != nullptr ? tty_name.c_str() : nullptr;
    char cwd[4096];
    facts.cwd = getcwd(cwd, sizeof cwd);
    facts.command = command();
    facts.file = file_.empty() ? nullptr : file_.c_str();
    facts.reason = reason;
    if (argc_ > 2 && argv_ != nullptr) {
      facts.args = argv_ + 2;
      facts.arg_count = argc_ - 2;
    }
    ops_.audit(id_.name, reason == nullptr ? LOG_NOTICE : LOG_WARNING, AuditRecord(facts));
  }

 private:
  // True when the caller could not read one of the "#!" files, so that what
  // their lines say must not show.
  bool Hidden(const std::vector<std::string>& scripts) const {
    for (const std::string& script : scripts) {
      if (!ops_.caller_may_read(script)) return true;
    }
    return false;
  }

  const Identity& id_;
  const SystemOps& ops_;
  const int argc_;
  char** const argv_;
  const uid_t uid_;
  std::string file_;  // the command file, once it is known
  const char* name_ = nullptr;
  bool name_read_ = false;
};

uint32_t RealQuery(const char* name, char* path, uint32_t* comprc) {
  return xdfc_query_file_location(name, path, comprc);
}
int RealSetUid(uid_t uid) { return setuid(uid); }
int RealExec(const char* path, char* const argv[], char* const envp[]) {
  return execve(path, argv, envp);
}
bool RealSecureExecution() { return getauxval(AT_SECURE) != 0; }
const char* RealUserName(uid_t uid) {
  static std::string name;
  return ReadUserName("/etc/passwd", uid, &name) ? name.c_str() : nullptr;
}
long RealReadHead(const std::string& path, char* buf, size_t size) {
  // Only called for a trusted regular file, so opening it has no side effect.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return -1;
  const ssize_t n = read(fd, buf, size);
  const int error = errno;
  close(fd);
  errno = error;
  return n;
}
bool RealCallerMayRead(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

// Marks every descriptor above 2 close-on-exec rather than closing it, so
// that the launcher can still report should the execution fail.
bool KeepDescriptorsFromCommand() {
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return true;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  bool ok = true;
  while (const struct dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == dirfd(dir)) continue;
    const int flags = fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC) != 0) ok = false;
  }
  closedir(dir);
  return ok;
}

constexpr SystemOps kRealSystem = {
    RealQuery,      RealSetUid,   RealExec,     CheckTrustedFile,  RealSecureExecution,
    PrepareProcess, RealUserName, RealReadHead, RealCallerMayRead, WriteAuditRecord};

}  // namespace

const SystemOps& RealSystem() { return kRealSystem; }

std::string RulesFilePath() { return std::string(ZUL_CONSOLE_DIR) + XDFC_RULES_FILE; }

bool OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) {
      // In secure execution the C library has already put what the caller
      // closed on /dev/full (0, write-only) or /dev/null (1 and 2,
      // read-only), so that every use fails; the command gets /dev/null
      // that it can use instead.
      struct stat st;
      const int access = flags & O_ACCMODE;
      const bool unusable = fd == 0 ? access == O_WRONLY : access == O_RDONLY;
      if (!unusable || fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || major(st.st_rdev) != 1 ||
          (minor(st.st_rdev) != 3 && minor(st.st_rdev) != 7)) {
        continue;
      }
      const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null_fd < 0) return false;
      const bool ok = dup2(null_fd, fd) == fd;
      close(null_fd);
      if (!ok) return false;
      continue;
    }
    if (errno != EBADF) continue;
    // The lowest free number is fd itself, since those below it are open.
    const int opened = open("/dev/null", O_RDWR);
    if (opened != fd) {
      if (opened >= 0) close(opened);
      return false;
    }
  }
  return true;
}

const char* PrepareProcess() {
  // A caller's umask 000 would leave what the command creates writable by
  // everyone; its own bits are kept, 022 is only added.
  const mode_t mask = umask(022);
  if ((mask | 022) != 022) umask(mask | 022);
  // Cut short by SIGXFSZ or SIGXCPU, a root command would leave half-written
  // files behind; so would a pending timer signal.
  const struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
  if (setrlimit(RLIMIT_FSIZE, &unlimited) != 0) return "cannot lift the file-size limit";
  if (setrlimit(RLIMIT_CPU, &unlimited) != 0) return "cannot lift the CPU-time limit";
  const struct itimerval stopped = {};
  for (int timer : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF}) {
    if (setitimer(timer, &stopped, nullptr) != 0) return "cannot stop the interval timers";
  }
  if (!KeepDescriptorsFromCommand()) return "cannot close the inherited descriptors";
  return nullptr;
}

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
  // Before anything is opened: a file opened as descriptor 1 or 2 would
  // receive the launcher's messages and, later, the command's output.
  const bool standard_open = OpenStandardDescriptors();
  xtr_trace(id.entry_trace);
  Launch run(id, ops, argc, argv);

  // With argc below 2 there is no argv[1] to read: for an empty vector it
  // would be the first environment entry.
  const char* name = run.command();
  if (name == nullptr) {
    printf("%s\n", id.usage_line);
    fflush(stdout);
    run.Record(id.usage_line);
    return kStatusUsage;
  }
  if (!standard_open) {
    return run.Fail(Failure::kCannotRun, name, "cannot open /dev/null for descriptors 0 to 2");
  }
  if (!IsPlainName(name)) return run.Fail(Failure::kNotPlainName, name);

  // Unless the caller is user 0 this runs in secure execution, where the file
  // services read only the rules file of the console directory. That file
  // decides what runs as user 0, so the way to it is checked first, to say
  // what is wrong with it.
  const bool secure = ops.secure_execution();
  const std::string rules = secure ? RulesFilePath() : std::string(XDFC_RULES_FILE);
  if (secure) {
    const TrustResult found = ops.check_trust(rules);
    if (found.trust != Trust::kTrusted) return run.Refuse(found, rules, kRulesTrust, rules);
  }

  char szPath[kPathAreaSize] = {};
  uint32_t CompRc = 0;
  if (ops.query_file_location(name, szPath, &CompRc) != 0) {
    // The file services report a missing rules file (ENOENT) and a missing
    // rule alike; in secure execution the file was found above.
    static_assert(XDFC_CRC_NOT_FOUND == ENOENT, "a missing rule looks like a missing file");
    if (CompRc == XDFC_CRC_NOT_FOUND) {
      return run.Fail(Failure::kNoRule, name,
                      secure
                          ? "in " + rules
                          : "or no rules file in the current directory or the console directory");
    }
    if (CompRc == XDFC_INIT_TOO_LARGE) return run.Fail(Failure::kRulesTooLarge, rules);
    if (CompRc == EACCES && secure) {
      return run.Fail(Failure::kRulesUntrusted, rules,
                      "it must be a regular file, not a symbolic link, owned by user 0");
    }
    return run.Fail(Failure::kRulesUnusable, rules, strerror(static_cast<int>(CompRc)));
  }
  if (memchr(szPath, '\0', sizeof szPath) == nullptr) {
    return run.Fail(Failure::kPathTooLong, name);
  }
  // A relative directory would be resolved against the caller's current
  // directory, letting the caller pick what runs as user 0.
  if (szPath[0] != '/') return run.Fail(Failure::kNoAbsoluteDirectory, name);

  char program[kMaxProgramLength + 1];
  if (!BuildProgramPath(szPath, name, program)) return run.Fail(Failure::kPathTooLong, name);
  run.set_file(program);

  // A file that anybody else could change, or reach through a directory or
  // link that anybody else could change, would run the caller's code as
  // user 0. Once the whole way is found closed to others, nobody but user 0
  // can swap the file before execve opens it by the same name; the same
  // holds for the interpreters its "#!" line names.
  const TrustResult found = ops.check_trust(program);
  if (found.trust != Trust::kTrusted) return run.Refuse(found, program, kCommandTrust, name);
  if (const int status = run.CheckInterpreters(found.path)) return status;

  // The command sees its own name as argument 0, then the options unchanged.
  std::vector<char*> arg_list(argv + 1, argv + argc);
  arg_list.push_back(nullptr);
  const Caller caller = {run.caller_uid(), run.CallerName()};
  std::vector<std::string> env_strings = BuildEnvironment(envp, caller);
  std::vector<char*> environment;
  for (std::string& entry : env_strings) environment.push_back(&entry[0]);
  environment.push_back(nullptr);

  // The group IDs stay as they are.
  if (ops.set_uid(0) != 0) return run.Fail(Failure::kSetUid, name, strerror(errno));
  if (const char* what = ops.prepare_process()) {
    return run.Fail(Failure::kCannotRun, name, std::string(what) + ": " + strerror(errno));
  }
  xtr_trace(id.exit_trace);
  run.Record(nullptr);

  ops.exec(program, arg_list.data(), environment.data());
  return run.Fail(Failure::kCannotRun, program, strerror(errno));
}

}  // namespace launcher
