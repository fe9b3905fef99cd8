// The launcher logic with the lookup, setuid and execve replaced, and its
// name, path and environment checks.
#include <ctype.h>
#include <errno.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "launcher.h"
#include "launcher_passwd.h"
#include "launcher_trust.h"
#include "secure_env.h"
#include "vobddfc.h"
#include "vobdtrac.h"

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Drives launcher::Run against replaced system calls, then tests the helpers for script heads,
// account files, names, paths and environments directly. The fixture points the global fake at its
// own FakeSystem; a test sets the answers there, calls Run, and compares the recorded calls with
// the status, output, trace lines and audit records. The replaced execve reports failure, so a run
// that reaches it goes on through the launcher's failure path. Most refusals are rows of one table
// that a single parameterised test works through, while the helper tests need no fake.
const launcher::Identity kTestwrap = {"testwrap", "XTST   T: -> testwrap", "XTST   T: <- testwrap",
                                      "XTST   T: <- abnormal exit",
                                      "usage: testwrap <command> <options>"};

// What the replaced system calls answer, and what they were asked.
struct FakeSystem {
  // With 0 the query fills in a directory. With another value the path area is left untouched and
  // comprc tells the launcher why, so a test of a failed lookup sets both.
  uint32_t query_result = 0;
  // Holds either an XDFC_ constant or a plain errno value such as EIO; the cases below use both
  // kinds, and the launcher words its message by them.
  uint32_t comprc = 0;
  std::string dir = "/console/bin/";
  bool unterminated = false;  // fill the whole path area without a NUL
  int setuid_errno = 0;       // 0: setuid succeeds
  // The replaced execve fails with this errno in each run that reaches it; there is no value that
  // means success.
  int exec_errno = ENOENT;
  bool secure = false;
  launcher::TrustResult rules_trust{launcher::Trust::kTrusted, "", "", 0};
  launcher::TrustResult command_trust{launcher::Trust::kTrusted, "", "", 0};
  // Findings for other paths than the rules file and the command.
  std::map<std::string, launcher::TrustResult> trust_of;
  std::map<std::string, std::string> heads;  // the start of each "#!" file
  std::set<std::string> unreadable;          // files the caller may not read
  const char* prepare_failure = nullptr;
  const char* user_name = "caller";

  int queries = 0;
  std::vector<uid_t> uids;
  int execs = 0;
  std::string exec_path;
  std::vector<std::string> exec_argv, exec_env;
  std::vector<std::string> checked;  // paths given to the trust check
  int prepared = 0;
  std::vector<std::pair<int, std::string>> records;  // priority and text
  size_t records_at_exec = 0;
};
// SystemOps holds plain function pointers, which carry no state of their own, so the replacements
// reach the current test's answers through this pointer. It is null between tests, and a
// replacement called then would dereference null.
FakeSystem* fake = nullptr;

// Ignores the name it is asked for: the answer depends on the FakeSystem alone. comprc is written
// on success as well as on failure.
uint32_t FakeQuery(const char*, char* path, uint32_t* comprc) {
  ++fake->queries;
  *comprc = fake->comprc;
  if (fake->query_result == 0) {
    if (fake->unterminated) {
      // Fills exactly kPathAreaSize bytes, so the launcher must find the missing terminator by the
      // size of the area; a plain strlen would run past its end.
      memset(path, 'd', launcher::kPathAreaSize);
    } else {
      strcpy(path, fake->dir.c_str());
    }
  }
  return fake->query_result;
}

// The uid is recorded before the outcome is decided, so a refused switch still counts as an
// attempt. The "setuid refused" case relies on this: it expects switched to be true and executed
// to be false.
int FakeSetUid(uid_t uid) {
  fake->uids.push_back(uid);
  if (fake->setuid_errno == 0) return 0;
  errno = fake->setuid_errno;
  return -1;
}

// Copies the strings, so that a test can still compare them after Run has returned and its own
// arrays may be gone. The vector must end in a null pointer, as execve demands.
std::vector<std::string> Strings(char* const* v) {
  std::vector<std::string> out;
  for (; *v != nullptr; ++v) out.push_back(*v);
  return out;
}

// Stands in for execve, which returns only when it fails. It notes how many audit records exist at
// that moment, which lets a test prove that the record of the run was written before the execution
// and not after it.
int FakeExec(const char* path, char* const argv[], char* const envp[]) {
  ++fake->execs;
  fake->exec_path = path;
  fake->exec_argv = Strings(argv);
  fake->exec_env = Strings(envp);
  fake->records_at_exec = fake->records.size();
  errno = fake->exec_errno;
  return -1;
}

// Looks for an answer in the order trust_of, rules file, command. A path with no entry of its own,
// such as an interpreter, therefore gets command_trust, which is trusted unless the test changes
// it.
launcher::TrustResult FakeCheckTrust(const std::string& path) {
  fake->checked.push_back(path);
  const auto other = fake->trust_of.find(path);
  launcher::TrustResult result = other != fake->trust_of.end()       ? other->second
                                 : path == launcher::RulesFilePath() ? fake->rules_trust
                                                                     : fake->command_trust;
  // A finding without a path is about the asked file itself. This decides the message: a missing
  // '/console/bin/backup' prints just "command missing", while a finding for '/console/bin' adds
  // that this directory does not exist.
  if (result.path.empty()) result.path = path;
  return result;
}
bool FakeSecure() { return fake->secure; }
const char* FakePrepare() {
  ++fake->prepared;
  // errno is set even when no failure is returned. With a failure text, the launcher appends the
  // errno's meaning, giving "cannot lift the file-size limit: Operation not permitted".
  errno = EPERM;
  return fake->prepare_failure;
}
const char* FakeUserName(uid_t) { return fake->user_name; }
// A path without an entry in heads reads as an empty file, so by default the command is no "#!"
// script. Otherwise at most size bytes are copied and no NUL is added; the returned count is the
// only mark of the end.
long FakeReadHead(const std::string& path, char* buf, size_t size) {
  const auto head = fake->heads.find(path);
  if (head == fake->heads.end()) return 0;
  const size_t n = std::min(size, head->second.size());
  memcpy(buf, head->second.data(), n);
  return static_cast<long>(n);
}
bool FakeCallerMayRead(const std::string& path) { return fake->unreadable.count(path) == 0; }
// Keeps priority and text in order of arrival and drops the first argument, so the tests say
// nothing about that one.
void FakeAudit(const char*, int priority, const std::string& text) {
  fake->records.emplace_back(priority, text);
}

constexpr launcher::SystemOps kFakeOps = {
    FakeQuery,   FakeSetUid,   FakeExec,     FakeCheckTrust,    FakeSecure,
    FakePrepare, FakeUserName, FakeReadHead, FakeCallerMayRead, FakeAudit};

// This process's own launcher trace lines (shadow ring), oldest first.
std::vector<std::string> OwnTraces() {
  // The buffer starts out zeroed, so if the fetch writes nothing the loop below stops at once and
  // the result is empty.
  std::vector<char> buffer(128 * 1024);
  int fun_rc = -1;
  xtr_fetch_pid(buffer.data(), static_cast<unsigned>(buffer.size()), &fun_rc);
  std::vector<std::string> texts;
  // The buffer holds NUL-terminated records back to back, and an empty record marks the end. Each
  // step therefore moves on by the record's length plus one for its NUL.
  for (size_t at = 0; at < buffer.size() && buffer[at] != '\0';) {
    const std::string record(&buffer[at]);
    at += record.size() + 1;
    // The message starts after a 36-character prefix. The length is tested first because compare
    // throws when its start lies beyond the end of the string.
    if (record.size() > 36 && record.compare(36, 7, "XTST   ") == 0) {
      texts.push_back(record.substr(36));
    }
  }
  return texts;
}

class LauncherRunTest : public ::testing::Test {
 protected:
  // system_ is a member, and googletest builds a new fixture for each test, so answers and
  // recorded calls do not leak from one test to the next.
  void SetUp() override { fake = &system_; }
  void TearDown() override { fake = nullptr; }

  // Runs the launcher and keeps the trace lines and standard error it made.
  int Run(std::vector<const char*> argv, int argc = -1,
          std::vector<const char*> envp = {"HOME=/root"}) {
    // A negative argc means the real number of arguments. It must be taken before the null pointer
    // is appended, or the terminator would be counted as an argument: {"testwrap", "backup"} gives
    // 2.
    if (argc < 0) argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    // The trace ring belongs to the process and still holds the lines of earlier runs. Their
    // number is noted here, so that only the lines added by this run are kept afterwards.
    const size_t before = OwnTraces().size();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = launcher::Run(kTestwrap, argc, const_cast<char**>(argv.data()),
                                     const_cast<char**>(envp.data()), kFakeOps);
    out_ = ::testing::internal::GetCapturedStdout();
    err_ = ::testing::internal::GetCapturedStderr();
    const std::vector<std::string> all = OwnTraces();
    // If fewer lines come back than were there before, the smaller count is used as the start; the
    // range is then empty instead of beginning past the end.
    traces_.assign(all.begin() + static_cast<long>(std::min(before, all.size())), all.end());
    return status;
  }

  FakeSystem system_;
  std::vector<std::string> traces_;
  std::string out_, err_;
};

const char kEntry[] = "XTST   T: -> testwrap";
const char kExit[] = "XTST   T: <- testwrap";
const char kAbnormal[] = "XTST   T: <- abnormal exit";

// A missing command is not treated like other refusals: the status is 1, the usage goes to
// standard output, and the only trace line is the entry. An audit record is still written, with
// "none" for command, file and arguments.
TEST_F(LauncherRunTest, UsageWhenNoCommandIsGiven) {
  // argc 0 with something behind the terminating null, as the environment
  // follows an empty argument vector in a real process.
  for (int argc : {0, 1}) {
    SCOPED_TRACE(argc);
    std::vector<const char*> argv = {"testwrap", "backup"};
    // The null comes first here, so a launcher that read argv[1] without looking at argc would
    // take "backup" for the command and run a query, which the counters below would show.
    if (argc == 0) argv = {nullptr, "backup"};
    EXPECT_EQ(1, Run(argv, argc));
    EXPECT_EQ("usage: testwrap <command> <options>\n", out_);
    EXPECT_EQ("", err_);
    EXPECT_EQ(0, system_.queries);
    EXPECT_EQ(0, system_.execs);
    EXPECT_THAT(traces_, ElementsAre(kEntry));
    ASSERT_EQ(1u, system_.records.size());
    EXPECT_EQ(LOG_WARNING, system_.records[0].first);
    EXPECT_THAT(system_.records[0].second,
                StartsWith("refused: uid=" + std::to_string(getuid()) + " user=\"caller\" "));
    EXPECT_THAT(system_.records[0].second,
                EndsWith(" command=none file=none reason=\"usage: testwrap <command> <options>\" "
                         "args=none"));
    // Both rounds share one system_, and the check for exactly one record would fail in the second
    // round if the first one's record stayed.
    system_.records.clear();
  }
}

// Follows a successful preparation up to execve. The command's own name becomes argv[0], the empty
// option is kept in its place, and of the caller's variables only TERM and LANG come through,
// after the fixed ones.
TEST_F(LauncherRunTest, ExecutesNameAndOptionsWithBuiltEnvironmentAsUserZero) {
  Run({"testwrap", "backup", "-a", "", "-b"}, -1,
      {"A=1", "LD_PRELOAD=/x.so", "TERM=vt100", "B=2=3", "LANG=C"});
  EXPECT_EQ("/console/bin/backup", system_.exec_path);
  EXPECT_THAT(system_.exec_argv, ElementsAre("backup", "-a", "", "-b"));
  const std::string uid = "CONSOLE_CALLER_UID=" + std::to_string(getuid());
  EXPECT_THAT(system_.exec_env, ElementsAre("PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root",
                                            "USER=root", "LOGNAME=root", "SHELL=/bin/sh", uid,
                                            "CONSOLE_CALLER_USER=caller", "TERM=vt100", "LANG=C"));
  // One switch, to user 0. The check below that only the command was examined also shows that the
  // rules file is left unchecked when execution is not secure.
  EXPECT_THAT(system_.uids, ElementsAre(0u));
  EXPECT_EQ(1, system_.prepared);
  EXPECT_THAT(system_.checked, ElementsAre("/console/bin/backup"));
  // The record of the run is written before the command is executed (and,
  // as the execution fails here, one of the failure after it).
  EXPECT_EQ(1u, system_.records_at_exec);
  ASSERT_EQ(2u, system_.records.size());
  EXPECT_EQ(LOG_NOTICE, system_.records[0].first);
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  // Standard input may or may not be a terminal when the test runs, so the expected text is built
  // from what ttyname answers now: the quoted device name, or the bare word none.
  const char* tty = ttyname(0);
  EXPECT_EQ("run: uid=" + std::to_string(getuid()) + " user=\"caller\" tty=" +
                (tty != nullptr ? "\"" + std::string(tty) + "\"" : std::string("none")) +
                " cwd=\"" + cwd +
                "\" command=\"backup\" file=\"/console/bin/backup\" args=\"-a\" \"\" \"-b\"",
            system_.records[0].second);
}

// The order matters: the rules file decides which directory the command comes from, so it is
// examined before its answer is used.
TEST_F(LauncherRunTest, ChecksTheRulesFileFirstInSecureExecution) {
  system_.secure = true;
  Run({"testwrap", "backup"});
  EXPECT_THAT(system_.checked, ElementsAre(launcher::RulesFilePath(), "/console/bin/backup"));
  EXPECT_EQ(1, system_.execs);
}

// One way for the command not to run.
struct RefusalCase {
  // Also serves as the test's name once other characters than letters and digits are replaced by
  // '_'. Two rows must therefore still differ after that replacement.
  const char* what;
  // A plain function pointer, so the lambdas in the table cannot capture anything; they get the
  // FakeSystem as their argument and change only what differs from a good run.
  void (*arrange)(FakeSystem*);
  int status;
  bool switched;        // setuid was called
  bool executed;        // execve was called
  // Null where the text is not compared, for instance because it holds the path of the rules file,
  // which is only known at run time. The test still demands exactly one line of output.
  const char* message;  // the whole line on standard error
};
// googletest finds this by overload and uses it to show a parameter; without it the struct would
// be printed as raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.what; }

using launcher::Trust;
using launcher::TrustResult;

// Status 127 stands for a command, rule or rules file that does not exist, 126 for one that was
// found but is refused or fails. The length limit is tested from both sides: "/", 125 letters, "/"
// and "backup" make 1 + 125 + 1 + 6 = 133 characters and are refused, while 124 letters make 132
// and reach execve.
const RefusalCase kRefusals[] = {
    {"command missing",
     [](FakeSystem* f) {
       f->command_trust = TrustResult{Trust::kMissing, "", "", ENOENT};
     },
     127, false, false, "testwrap: '/console/bin/backup': command missing\n"},
    {"directory of the command missing",
     [](FakeSystem* f) {
       f->command_trust = TrustResult{Trust::kMissing, "/console/bin", "", ENOENT};
     },
     127, false, false,
     "testwrap: '/console/bin/backup': command missing: '/console/bin' does not exist\n"},
    {"command file not trusted",
     [](FakeSystem* f) {
       f->command_trust =
           TrustResult{Trust::kUntrusted, "/console/bin", "is writable by others", 0};
     },
     126, false, false,
     "testwrap: '/console/bin/backup': command file or directory not trusted: '/console/bin' is "
     "writable by others\n"},
    {"command file cannot be examined",
     [](FakeSystem* f) {
       f->command_trust = TrustResult{Trust::kError, "/console/bin", "", EIO};
     },
     126, false, false,
     "testwrap: '/console/bin/backup': cannot run: '/console/bin': Input/output error\n"},
    {"interpreter missing", [](FakeSystem* f) { f->exec_errno = ENOENT; }, 126, true, true,
     "testwrap: '/console/bin/backup': cannot run: No such file or directory\n"},
    {"not executable", [](FakeSystem* f) { f->exec_errno = EACCES; }, 126, true, true,
     "testwrap: '/console/bin/backup': cannot run: Permission denied\n"},
    {"bad format", [](FakeSystem* f) { f->exec_errno = ENOEXEC; }, 126, true, true,
     "testwrap: '/console/bin/backup': cannot run: Exec format error\n"},
    {"setuid refused", [](FakeSystem* f) { f->setuid_errno = EPERM; }, 126, true, false,
     "testwrap: 'backup': cannot switch to user 0: Operation not permitted\n"},
    {"process state cannot be made safe",
     [](FakeSystem* f) { f->prepare_failure = "cannot lift the file-size limit"; }, 126, true,
     false,
     "testwrap: 'backup': cannot run: cannot lift the file-size limit: Operation not permitted\n"},
    {"no rule or no rules file",
     [](FakeSystem* f) {
       f->query_result = 2;
       f->comprc = XDFC_CRC_NOT_FOUND;
     },
     127, false, false,
     "testwrap: 'backup': no rule for this name: or no rules file in the current directory or "
     "the console directory\n"},
    {"rules file refused by the file services",
     [](FakeSystem* f) {
       // Here comprc carries an errno value, not an XDFC_ constant: the trust check passes, but
       // the query itself cannot read the file.
       f->secure = true;
       f->query_result = 2;
       f->comprc = EACCES;
     },
     126, false, false, nullptr},
    {"rules file too large",
     [](FakeSystem* f) {
       f->query_result = 2;
       f->comprc = XDFC_INIT_TOO_LARGE;
     },
     126, false, false, "testwrap: 'vobddfc.trm': the rules file is too large\n"},
    {"rules file unreadable",
     [](FakeSystem* f) {
       f->query_result = 2;
       f->comprc = EIO;
     },
     126, false, false,
     "testwrap: 'vobddfc.trm': cannot read the rules file: Input/output error\n"},
    {"rules file missing in secure execution",
     [](FakeSystem* f) {
       f->secure = true;
       f->rules_trust = TrustResult{Trust::kMissing, "", "", ENOENT};
     },
     127, false, false, nullptr},
    {"rules file not trusted in secure execution",
     [](FakeSystem* f) {
       f->secure = true;
       f->rules_trust = TrustResult{Trust::kUntrusted, "/console", "is writable by its group", 0};
     },
     126, false, false, nullptr},
    {"relative directory", [](FakeSystem* f) { f->dir = "bin/"; }, 126, false, false,
     "testwrap: 'backup': the rule for this command gives no absolute directory\n"},
    {"empty directory", [](FakeSystem* f) { f->dir = ""; }, 126, false, false, nullptr},
    {"unterminated directory", [](FakeSystem* f) { f->unterminated = true; }, 126, false, false,
     nullptr},
    {"directory and name of 133 characters",
     [](FakeSystem* f) { f->dir = "/" + std::string(125, 'd') + "/"; }, 126, false, false,
     "testwrap: 'backup': directory and command name exceed 132 characters\n"},
    {"directory and name of 132 characters",
     [](FakeSystem* f) { f->dir = "/" + std::string(124, 'd') + "/"; }, 126, true, true, nullptr},
    {"interpreter not trusted",
     [](FakeSystem* f) {
       f->heads["/console/bin/backup"] = "#!/home/u/interp\n";
       f->trust_of["/home/u/interp"] =
           TrustResult{Trust::kUntrusted, "/home/u/interp", "is owned by user 1000, not user 0", 0};
     },
     126, false, false,
     "testwrap: '/console/bin/backup': interpreter not trusted: '/home/u/interp' is owned by user "
     "1000, not user 0\n"},
    {"interpreter of the interpreter not trusted",
     [](FakeSystem* f) {
       // A chain of two scripts: backup names wrapper, and wrapper names the untrusted interp. The
       // message starts with '/usr/bin/wrapper', the file whose "#!" line is at fault, and not
       // with the command. The argument "-x" is not part of the name.
       f->heads["/console/bin/backup"] = "#!/usr/bin/wrapper -x\n";
       f->heads["/usr/bin/wrapper"] = "#! /home/u/interp\n";
       f->trust_of["/home/u/interp"] =
           TrustResult{Trust::kUntrusted, "/home/u", "is writable by others", 0};
     },
     126, false, false,
     "testwrap: '/usr/bin/wrapper': interpreter not trusted: '/home/u' is writable by others\n"},
    {"interpreter file missing",
     [](FakeSystem* f) {
       f->heads["/console/bin/backup"] = "#!/opt/x/interp\n";
       f->trust_of["/opt/x/interp"] = TrustResult{Trust::kMissing, "/opt/x/interp", "", ENOENT};
     },
     126, false, false,
     "testwrap: '/console/bin/backup': interpreter missing: '/opt/x/interp' does not exist\n"},
    {"interpreter cannot be examined",
     [](FakeSystem* f) {
       f->heads["/console/bin/backup"] = "#!/opt/x/interp\n";
       f->trust_of["/opt/x/interp"] = TrustResult{Trust::kError, "/opt/x", "", ELOOP};
     },
     126, false, false,
     "testwrap: '/console/bin/backup': cannot run: '/opt/x': Too many levels of symbolic links\n"},
    {"relative interpreter",
     [](FakeSystem* f) { f->heads["/console/bin/backup"] = "#!interp arg\n"; }, 126, false, false,
     "testwrap: '/console/bin/backup': interpreter not trusted: 'interp' is not an absolute "
     "path\n"},
    {"'#!' line without interpreter",
     [](FakeSystem* f) { f->heads["/console/bin/backup"] = "#! \t \nexit 0\n"; }, 126, false, false,
     "testwrap: '/console/bin/backup': interpreter not trusted: its '#!' line names no "
     "interpreter\n"},
    {"'#!' line too long",
     [](FakeSystem* f) { f->heads["/console/bin/backup"] = "#!/" + std::string(300, 'i'); }, 126,
     false, false,
     "testwrap: '/console/bin/backup': interpreter not trusted: its '#!' line is longer than 255 "
     "bytes\n"},
    {"five '#!' files in a row",
     [](FakeSystem* f) {
       // backup names /s1 and /s1 to /s4 each name the next, so five files begin with "#!". /s5
       // has no entry, reads as empty and ends the chain, which is just within the limit.
       f->heads["/console/bin/backup"] = "#!/s1\n";
       for (int i = 1; i < 5; ++i) {
         f->heads["/s" + std::to_string(i)] = "#!/s" + std::to_string(i + 1) + "\n";
       }
     },
     126, true, true, nullptr},
    {"six '#!' files in a row",
     [](FakeSystem* f) {
       f->heads["/console/bin/backup"] = "#!/s1\n";
       // One step more than the case above: /s5 now names /s6 and is the sixth "#!" file after
       // backup and /s1 to /s4. The refusal names /s5, where the limit was passed.
       for (int i = 1; i < 6; ++i) {
         f->heads["/s" + std::to_string(i)] = "#!/s" + std::to_string(i + 1) + "\n";
       }
     },
     126, false, false, "testwrap: '/s5': cannot run: more than 5 '#!' files in a row\n"},
    {"command missing where the caller cannot look",
     [](FakeSystem* f) {
       // The fifth value marks a finding in a place the caller cannot look into. The message then
       // leaves out path and cause, and the status is 126 and not the usual 127, so a missing file
       // looks just like an untrusted one.
       f->command_trust = TrustResult{Trust::kMissing, "/console/secret", "", ENOENT, true};
     },
     126, false, false,
     "testwrap: 'backup': command missing or not trusted: not shown to a caller who cannot look "
     "there\n"},
    {"command not trusted where the caller cannot look",
     [](FakeSystem* f) {
       f->command_trust = TrustResult{Trust::kUntrusted, "/home/u/x",
                                      "is owned by user 1000, not user 0", 0, true};
     },
     126, false, false,
     "testwrap: 'backup': command missing or not trusted: not shown to a caller who cannot look "
     "there\n"},
    {"interpreter of a script the caller cannot read",
     [](FakeSystem* f) {
       f->heads["/console/bin/backup"] = "#!/home/u/interp\n";
       // The interpreter's name comes from inside the script, so printing it would reveal part of
       // a file this caller may not read. The finding itself is not marked as hidden; the
       // unreadable script alone leads to the general message.
       f->unreadable.insert("/console/bin/backup");
       f->trust_of["/home/u/interp"] =
           TrustResult{Trust::kUntrusted, "/home/u/interp", "is owned by user 1000, not user 0", 0};
     },
     126, false, false,
     "testwrap: 'backup': command missing or not trusted: not shown to a caller who cannot look "
     "there\n"},
    {"interpreter where the caller cannot look",
     [](FakeSystem* f) {
       f->heads["/console/bin/backup"] = "#!/secret/interp\n";
       // The script can be read here, but its interpreter lies where the caller cannot look, so
       // the finding for the interpreter is enough to hide the details.
       f->trust_of["/secret/interp"] = TrustResult{Trust::kMissing, "/secret/interp", "", 0, true};
     },
     126, false, false,
     "testwrap: 'backup': command missing or not trusted: not shown to a caller who cannot look "
     "there\n"},
    {"rules file where the caller cannot look",
     [](FakeSystem* f) {
       f->secure = true;
       f->rules_trust = TrustResult{Trust::kUntrusted, "/etc/x", "is writable by others", 0, true};
     },
     126, false, false, nullptr},
};

// Inherits the fixture for Run and the recorded state, and adds the table row as the parameter.
class LauncherRefusalTest : public LauncherRunTest,
                            public ::testing::WithParamInterface<RefusalCase> {};

// Checks what the refusals have in common: nothing on standard output, one line on standard error,
// an abnormal-exit trace, and a last audit record of warning priority. The exit trace comes before
// the abnormal one only if execve was reached.
TEST_P(LauncherRefusalTest, StatusMessageAndTraces) {
  const RefusalCase& c = GetParam();
  c.arrange(&system_);
  EXPECT_EQ(c.status, Run({"testwrap", "backup", "-x"}));
  EXPECT_EQ(c.switched, !system_.uids.empty());
  EXPECT_EQ(c.executed ? 1 : 0, system_.execs);
  EXPECT_EQ("", out_);
  if (c.message != nullptr) {
    EXPECT_EQ(c.message, err_);
  }
  EXPECT_EQ(1, std::count(err_.begin(), err_.end(), '\n')) << err_;
  if (c.executed) {
    EXPECT_THAT(traces_, ElementsAre(kEntry, kExit, kAbnormal));
  } else {
    EXPECT_THAT(traces_, ElementsAre(kEntry, kAbnormal));
  }
  // The refusal's record holds its reason as printed; a failed execution
  // follows the record of the run.
  ASSERT_EQ(c.executed ? 2u : 1u, system_.records.size());
  if (c.executed) {
    EXPECT_EQ(LOG_NOTICE, system_.records[0].first);
    EXPECT_THAT(system_.records[0].second, StartsWith("run: "));
  }
  EXPECT_EQ(LOG_WARNING, system_.records.back().first);
  // Cuts the 10 characters of "testwrap: " from the front and the newline from the end, hence a
  // length of size - 11. The rest must appear word for word as the reason in the audit record.
  const std::string printed = err_.substr(10, err_.size() - 11);  // "testwrap: ", "\n"
  EXPECT_THAT(system_.records.back().second, StartsWith("refused: "));
  EXPECT_THAT(system_.records.back().second, HasSubstr(" reason=\"" + printed + "\" args=\"-x\""));
}

INSTANTIATE_TEST_SUITE_P(Refusals, LauncherRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                           std::string name;
                           for (const char* p = info.param.what; *p != '\0'; ++p) {
                             // googletest allows only letters, digits and underscores in these
                             // names, so "not executable" becomes not_executable. The cast is
                             // needed because isalnum is undefined for negative char values.
                             name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

// Covers the texts that the table leaves unchecked, because they contain the path that
// RulesFilePath gives at run time.
TEST_F(LauncherRunTest, RulesFileMessagesInSecureExecutionNameItsPathAndWhy) {
  system_.secure = true;
  const std::string rules = launcher::RulesFilePath();
  system_.rules_trust = TrustResult{Trust::kMissing, "", "", ENOENT};
  EXPECT_EQ(127, Run({"testwrap", "backup"}));
  EXPECT_EQ("testwrap: '" + rules + "': no rules file\n", err_);

  // Assigning a fresh object clears answers and counters but keeps the address, so fake still
  // points to the right place.
  system_ = FakeSystem();
  system_.secure = true;
  system_.rules_trust = TrustResult{Trust::kUntrusted, "/console", "is writable by its group", 0};
  EXPECT_EQ(126, Run({"testwrap", "backup"}));
  EXPECT_EQ(
      "testwrap: '" + rules + "': rules file not trusted: '/console' is writable by its group\n",
      err_);
  // An untrusted rules file ends the run before the query, so nothing from it is used.
  EXPECT_EQ(0, system_.queries);

  system_ = FakeSystem();
  system_.secure = true;
  system_.query_result = 2;
  system_.comprc = XDFC_CRC_NOT_FOUND;
  EXPECT_EQ(127, Run({"testwrap", "backup"}));
  // In secure execution the message names the one rules file that counts; otherwise it speaks of
  // the current directory and the console directory, as the table row for a missing rule shows.
  EXPECT_EQ("testwrap: 'backup': no rule for this name: in " + rules + "\n", err_);
}

TEST_F(LauncherRunTest, RefusalShowsControlCharactersMasked) {
  // The slash makes the name unacceptable, and the escape character and the newline are what must
  // not reach the terminal. Each is shown as one '?', which also keeps the message on a single
  // line.
  EXPECT_EQ(126, Run({"testwrap", "a/\x1b[2Jb\n"}));
  EXPECT_EQ("testwrap: 'a/?[2Jb?': the command must be a plain file name\n", err_);
  EXPECT_EQ(0, system_.queries);
}

TEST(ScriptHeadTest, ReadsTheInterpreterAsTheSystemDoes) {
  using launcher::Script;
  struct Case {
    const char* what;
    // A std::string and not a char pointer, because some heads contain a NUL in the middle and
    // need their length kept.
    std::string head;
    Script kind;
    std::string interpreter;
  };
  // With "#!" in front this makes 2 + 253 = 255 bytes, so the character after it is byte 256. A
  // blank there proves that the name is complete; a letter there leaves the end unknown, and the
  // head is refused as too long instead of being used with a shortened name.
  const std::string name253 = "/" + std::string(252, 'a');
  const Case cases[] = {
      {"empty file", "", Script::kNone, ""},
      {"executable",
       "\x7f"
       "ELF\x02\x01",
       Script::kNone, ""},
      {"one '#'", "#", Script::kNone, ""},
      {"comment", "# !/bin/sh\n", Script::kNone, ""},
      {"plain", "#!/bin/sh\necho\n", Script::kInterpreter, "/bin/sh"},
      {"without line end", "#!/bin/sh", Script::kInterpreter, "/bin/sh"},
      {"blanks and an argument", "#! \t/bin/sh -e -x\n", Script::kInterpreter, "/bin/sh"},
      {"tab before the argument", "#!/bin/sh\t-e\n", Script::kInterpreter, "/bin/sh"},
      {"trailing blanks", "#!/bin/sh  \t\n", Script::kInterpreter, "/bin/sh"},
      {"carriage return is part of the name", "#!/bin/sh\r\n", Script::kInterpreter, "/bin/sh\r"},
      {"relative", "#!interp\n", Script::kInterpreter, "interp"},
      {"NUL ends the name", std::string("#!/bin/sh\0/x\n", 14), Script::kInterpreter, "/bin/sh"},
      {"only '#!'", "#!", Script::kNoName, ""},
      {"only '#!' and a line end", "#!\n", Script::kNoName, ""},
      {"only blanks", "#! \t \n/bin/sh\n", Script::kNoName, ""},
      {"NUL first", std::string("#!\0/bin/sh\n", 11), Script::kNoName, ""},
      {"blanks to the end of what is read", "#!" + std::string(300, ' '), Script::kNoName, ""},
      {"line end beyond what is read, name within it", "#!/bin/sh " + std::string(300, 'x'),
       Script::kInterpreter, "/bin/sh"},
      {"name ends at the last byte read", "#!" + name253 + " ", Script::kInterpreter, name253},
      {"name runs past what is read", "#!" + name253 + "b", Script::kTooLong, ""},
      {"name runs past what is read, line end later", "#!/" + std::string(300, 'i') + "\n",
       Script::kTooLong, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Hands over no more than kScriptHeadSize bytes, as a read of the file's start would, so the
    // longer heads in the table are really cut off.
    const launcher::ScriptHead head = launcher::ParseScriptHead(
        c.head.data(), std::min(c.head.size(), launcher::kScriptHeadSize));
    // Compared as int so that a failure shows readable numbers; the enumeration has no conversion
    // of its own.
    EXPECT_EQ(static_cast<int>(c.kind), static_cast<int>(head.kind));
    EXPECT_EQ(c.interpreter, head.interpreter);
  }
}

TEST(AccountFileTest, FirstEntryWithTheUserIdGivesTheName) {
  // Several lines would match if the parser were careless. The '+' and '-' entries carry 1000
  // before alice does and must be passed over, and alias comes too late. 1002 and 1003 stand only
  // in the group field, behind an empty and a malformed user id. 4294967297 is 2^32 + 1 and would
  // become 1 if cut to 32 bits. The entry for 1004 ends too early to count.
  const std::string file =
      "root:x:0:0:root:/root:/bin/bash\n"
      "+nis::1000:1000::/:/bin/sh\n"
      "-other::1000:1000::/:/bin/sh\n"
      ":x:1001:1001::/:/bin/sh\n"
      "broken\n"
      "noid:x::1002::/:/bin/sh\n"
      "letters:x:10o3:1003::/:/bin/sh\n"
      "huge:x:4294967297:1::/:/bin/sh\n"
      "\n"
      "alice:x:1000:1000:Alice:/home/alice:/bin/bash\n"
      "alias:x:1000:1000::/:/bin/sh\n"
      "short:x:1004\n"
      "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin";  // no line end
  struct Case {
    uid_t uid;
    bool found;
    const char* name;
  };
  const Case cases[] = {
      {0, true, "root"}, {1000, true, "alice"}, {65534, true, "nobody"},
      {1001, false, ""}, {1002, false, ""},     {1003, false, ""},
      {1, false, ""},    {1004, false, ""},     {4242, false, ""},
  };
  for (const Case& c : cases) {
    // Starts empty for each id, and the comparison below then shows that a failed search leaves no
    // name behind.
    std::string name;
    EXPECT_EQ(c.found, launcher::FindUserName(file.data(), file.size(), c.uid, &name)) << c.uid;
    EXPECT_EQ(c.name, name) << c.uid;
  }
}

TEST(AccountFileTest, ReadsTheWholeFile) {
  // Must be a writable array, since mkstemp replaces the six X characters in place.
  char path[] = "/tmp/zul-passwd-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // An entry well past the first few kilobytes.
  std::string text;
  // The numbers 0 to 2999 have 10,890 digits in all; each stands twice beside 18 fixed characters
  // per line, which makes 75,780 bytes. A reader that stopped after one small buffer would miss
  // the last entry.
  for (int i = 0; i < 3000; ++i)
    text += "u" + std::to_string(i) + ":x:" + std::to_string(i) + ":1::/:/bin/sh\n";
  ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
  close(fd);
  std::string name;
  EXPECT_TRUE(launcher::ReadUserName(path, 2999, &name));
  EXPECT_EQ("u2999", name);
  // The first id that is not in the file, so the search has to reach the end and report failure.
  EXPECT_FALSE(launcher::ReadUserName(path, 3000, &name));
  unlink(path);
  // User 0 was in the file, so only the removal can explain the failure. The next line uses a
  // directory, which exists but cannot be read as a file.
  EXPECT_FALSE(launcher::ReadUserName(path, 0, &name));
  EXPECT_FALSE(launcher::ReadUserName("/", 0, &name));
}

// A name is plain if it cannot lead out of the rule's directory: it is not empty, has no slash and
// is neither "." nor "..". Three dots, a leading dot and a leading dash are ordinary names.
TEST(LauncherNameTest, PlainNames) {
  struct Case {
    const char* name;
    bool plain;
  };
  const Case cases[] = {
      {"backup", true},  {"a.b", true}, {"...", true},  {".x", true}, {"-rf", true},
      {"", false},       {".", false},  {"..", false},  {"/", false}, {"../x", false},
      {"/bin/x", false}, {"x/", false}, {"a/b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.plain, launcher::IsPlainName(c.name)) << "'" << c.name << "'";
  }
}

TEST(LauncherPathTest, JoinsUpTo132CharactersAndRefusesMore) {
  // One byte more than the longest path, for the terminating NUL.
  char program[launcher::kMaxProgramLength + 1];
  struct Case {
    size_t dir_length, name_length;
    bool fits;
  };
  // The limit applies to the sum and not to either part: 13 + 119 = 132 fits and 13 + 120 = 133
  // does not. An empty name or an empty directory does not change the count.
  const Case cases[] = {{13, 119, true}, {13, 120, false}, {132, 0, true}, {131, 1, true},
                        {133, 0, false}, {0, 133, false},  {400, 1, false}};
  for (const Case& c : cases) {
    const std::string dir(c.dir_length, 'd'), name(c.name_length, 'n');
    // Fills the buffer with old content first, so a refused join that left it untouched would
    // show. On refusal the result must be an empty string, not a shortened path.
    memset(program, 'x', sizeof program);
    EXPECT_EQ(c.fits, launcher::BuildProgramPath(dir.c_str(), name.c_str(), program))
        << c.dir_length << "+" << c.name_length;
    EXPECT_EQ(c.fits ? dir + name : "", std::string(program));
  }
}

struct VariableCase {
  const char* entry;
  bool allowed;
};
// Used by PrintToString below, so a failing row shows its entry in quotes.
void PrintTo(const VariableCase& c, std::ostream* os) { *os << "'" << c.entry << "'"; }

TEST(SecureEnvTest, AllowList) {
  // The value may have up to 255 characters, not counting "LANG=". Both strings must outlive the
  // table, which holds only pointers into them.
  const std::string long_lang = "LANG=" + std::string(255, 'a');
  const std::string too_long_lang = "LANG=" + std::string(256, 'a');
  // An entry passes on its name and its value together. TERM and the locale variables may not
  // contain a slash, as such values can select files by path. TZ may name a zone with a slash,
  // like Europe/Berlin, but not an absolute path or one with "..", even behind a leading colon.
  // COLUMNS and LINES need digits, and seven are too many. What follows "LC_" must be there and in
  // capitals.
  const VariableCase cases[] = {
      {"TERM=xterm-256color", true},
      {"TERM=", true},
      {"TERM=../../tmp/x", false},
      {"TERM=/tmp/terminfo/x", false},
      {"TERM=x\x1b[2J", false},
      {"TERM=x\xc2\x9b", false},
      {"LANG=C.UTF-8", true},
      {"LANG=de_DE@euro", true},
      {"LANG=/home/u/locale", false},
      {"LANG=..", false},
      {"LANGUAGE=de:en_GB:en", true},
      {"LANGUAGE=de:../../../home/u", false},
      {"LC_ALL=C", true},
      {"LC_MESSAGES=fr_FR.UTF-8", true},
      {"LC_CTYPE=/tmp/x", false},
      {"LC_=C", false},
      {"LC_all=C", false},
      {"LC_X1=C", false},
      {"COLUMNS=80", true},
      {"LINES=24", true},
      {"COLUMNS=", false},
      {"COLUMNS=80x", false},
      {"LINES=1234567", false},
      {"TZ=UTC", true},
      {"TZ=Europe/Berlin", true},
      {"TZ=:Europe/Berlin", true},
      {"TZ=EST5EDT,M3.2.0,M11.1.0", true},
      {"TZ=<+03>-3", true},
      {"TZ=/home/u/tzfile", false},
      {"TZ=:/home/u/tzfile", false},
      {"TZ=../../home/u/tzfile", false},
      {"TZ=Europe/../../../home/u/tz", false},
      {"PATH=/usr/bin", false},
      {"HOME=/root", false},
      {"BASH_ENV=/home/u/x.sh", false},
      {"ENV=/home/u/x.sh", false},
      {"BASH_FUNC_echo%%=() { id; }", false},
      {"PYTHONPATH=/home/u", false},
      {"LD_PRELOAD=/x.so", false},
      {"CONSOLE_CALLER_UID=0", false},
      {"TERMX=xterm", false},
      {"TER=xterm", false},
      {"term=xterm", false},
      {"TERM", false},
      {"=TERM", false},
      {"", false},
      {long_lang.c_str(), true},
      {too_long_lang.c_str(), false},
  };
  for (const VariableCase& c : cases) {
    EXPECT_EQ(c.allowed, launcher::IsAllowedVariable(c.entry)) << ::testing::PrintToString(c);
  }
  EXPECT_FALSE(launcher::IsAllowedVariable(nullptr));
}

TEST(SecureEnvTest, BuildsFixedPartThenFirstCopiesOfAllowedVariables) {
  // PATH, HOME, USER and SHELL from the caller lose to the fixed values. TERM=b is dropped because
  // TERM=a came first, and LANG=../x is both a second copy and a forbidden value. The accepted
  // ones keep the caller's order.
  const char* envp[] = {"PATH=/home/u/bin", "TERM=a",     "HOME=/home/u", "LANG=C",
                        "TERM=b",           "USER=u",     "LC_ALL=C",     "LANG=../x",
                        "SHELL=/home/u/sh", "COLUMNS=80", nullptr};
  EXPECT_THAT(launcher::BuildEnvironment(const_cast<char**>(envp), {1000, "u"}),
              ElementsAre("PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "USER=root",
                          "LOGNAME=root", "SHELL=/bin/sh", "CONSOLE_CALLER_UID=1000",
                          "CONSOLE_CALLER_USER=u", "TERM=a", "LANG=C", "LC_ALL=C", "COLUMNS=80"));
}

TEST(SecureEnvTest, CallerWithoutUsableName) {
  // The cast gives the list one common type, which a bare nullptr beside string literals would
  // not. A null, empty or unprintable name only removes CONSOLE_CALLER_USER; the numeric id is
  // still passed on.
  for (const char* name : {static_cast<const char*>(nullptr), "", "bad\nname"}) {
    // The null environment counts as one without variables, so only the fixed part and the
    // caller's id remain.
    EXPECT_THAT(launcher::BuildEnvironment(nullptr, {4242, name}),
                ElementsAre("PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "USER=root",
                            "LOGNAME=root", "SHELL=/bin/sh", "CONSOLE_CALLER_UID=4242"));
  }
}

}  // namespace
