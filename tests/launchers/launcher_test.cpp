// End-to-end tests of the installed set-user-ID launchers, run by an
// unprivileged user (65534) against a private console directory.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "console_sandbox.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "launcher_fixture.h"
#include "launcher_trust.h"

namespace cs = console_sandbox;
using launcher_fixture::AbnormalLine;
using launcher_fixture::EntryLine;
using launcher_fixture::ExitLine;
using launcher_fixture::FixedEnvironment;
using launcher_fixture::kLaunchers;
using launcher_fixture::kLoadwrap;
using launcher_fixture::kSavewrap;
using launcher_fixture::kSvcwrap;
using launcher_fixture::Launcher;
using launcher_fixture::LauncherTest;
using launcher_fixture::Record;
using launcher_fixture::SharedTraces;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

TEST_F(LauncherTest, WithoutCommandPrintsUsageAndTracesOnlyEntry) {
  for (const Launcher& l : kLaunchers) {
    for (bool empty_vector : {false, true}) {
      SCOPED_TRACE(std::string(l.name) + (empty_vector ? " with empty argv" : " with argv[0]"));
      std::vector<std::string> argv;
      if (!empty_vector) argv.push_back(l.name);
      // With an empty vector the first environment entry must not be taken
      // for the command.
      const cs::RunResult run = LaunchExactly(dir_ + "sbin/" + l.name, argv, {"backup"});
      EXPECT_EQ(1, run.status);
      EXPECT_EQ("usage: " + std::string(l.name) + " <command> <options>\n", run.out);
      EXPECT_EQ("", run.err);
      EXPECT_FALSE(ReadRecord().present);
      EXPECT_THAT(SharedTraces(run.pid), ElementsAre(EntryLine(l)));
    }
  }
}

TEST_F(LauncherTest, RunsCommandAsRootWithExactlyItsArguments) {
  struct Case {
    Launcher launcher;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {kSavewrap, {"backup", "-a", "-b"}},
      {kLoadwrap, {"restore"}},
      {kSvcwrap, {"daemon", "", "two words", "-x=*", "../y"}},
  };
  const std::vector<std::string> allowed = {"TERM=xterm-256color", "LANG=C.UTF-8", "LC_ALL=C",
                                            "TZ=Europe/Berlin",    "COLUMNS=132",  "LINES=43"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.launcher.name);
    const cs::RunResult run = Launch(c.launcher, c.args, allowed);
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ("", run.err);
    const Record r = ReadRecord();
    ASSERT_TRUE(r.present);
    EXPECT_EQ(dir_ + "bin/" + c.args[0], r.exe);
    EXPECT_EQ("0", r.uid);
    EXPECT_EQ("0", r.euid);
    EXPECT_THAT(r.args, ElementsAreArray(c.args));
    std::vector<std::string> expected = FixedEnvironment(cs::kNobody);
    expected.insert(expected.end(), allowed.begin(), allowed.end());
    EXPECT_THAT(r.env, ElementsAreArray(expected));
    EXPECT_THAT(LauncherTraces(c.launcher, run.pid),
                ElementsAre(EntryLine(c.launcher), ExitLine(c.launcher)));
  }
}

TEST_F(LauncherTest, EndsWithTheCommandsStatus) {
  const cs::RunResult run = Launch(kSavewrap, {"backup", "--exit-status=7"});
  EXPECT_EQ(7, run.status);
  EXPECT_TRUE(ReadRecord().present);
}

TEST_F(LauncherTest, RefusesNamesThatAreNotPlainFileNames) {
  InstallCommand("", "x");
  for (const char* name : {"../x", "/bin/x", "", ".", "..", "bin/daemon", "daemon/"}) {
    SCOPED_TRACE(std::string("name '") + name + "'");
    ExpectRefused(kSvcwrap, Launch(kSvcwrap, {name, "-a"}), 126);
  }
}

TEST_F(LauncherTest, RefusesWhenTheRulesGiveNoCommand) {
  const std::string rules_file = dir_ + "vobddfc.trm";
  struct Case {
    const char* what;
    const char* rules;  // null: no rules file
    mode_t mode;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"no matching rule", "restore* /console/bin/\n", 0644, 127,
       "'backup': no rule for this name: in " + rules_file},
      {"no rules file", nullptr, 0, 127, "'" + rules_file + "': no rules file"},
      {"rules file writable by others", "* /console/bin/\n", 0666, 126,
       "'" + rules_file + "': rules file not trusted: '" + rules_file + "' is writable by others"},
      {"rules file writable by its group", "* /console/bin/\n", 0664, 126,
       "'" + rules_file + "': rules file not trusted: '" + rules_file +
           "' is writable by its group"},
      {"relative directory in the rule", "* bin/\n", 0644, 126,
       "'backup': the rule for this command gives no absolute directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(rules_file.c_str());
    if (c.rules != nullptr) {
      std::string rules = c.rules;
      const size_t at = rules.find("/console/");
      if (at != std::string::npos) rules.replace(at, 9, dir_);
      ASSERT_TRUE(WriteRules(rules, c.mode));
    }
    // The current directory holds bin/backup, for the relative rule.
    const cs::RunResult run = Launch(kSavewrap, {"backup"}, {}, cs::kNobody, dir_);
    ExpectRefused(kSavewrap, run, c.status);
    EXPECT_EQ("savewrap: " + c.message + "\n", run.err);
  }
}

TEST_F(LauncherTest, RefusesRulesFileInADirectoryOthersCouldChange) {
  // The console directory itself is the mount's root here.
  const std::string console = dir_.substr(0, dir_.size() - 1);
  ASSERT_EQ(0, chmod(console.c_str(), 0775));
  const cs::RunResult run = Launch(kSavewrap, {"backup"});
  ExpectRefused(kSavewrap, run, 126);
  EXPECT_EQ("savewrap: '" + dir_ + "vobddfc.trm': rules file not trusted: '" + console +
                "' is writable by its group\n",
            run.err);
  ASSERT_EQ(0, chmod(console.c_str(), 0755));
}

TEST_F(LauncherTest, CallersRulesAndSearchSettingsHaveNoEffect) {
  InstallCommand("evil/", "backup");
  const std::string evil_rules = "* " + dir_ + "evil/\n";
  ASSERT_TRUE(cs::MakeDirs(dir_ + "caller", 0777));
  ASSERT_TRUE(cs::WriteFile(dir_ + "caller/vobddfc.trm", evil_rules, 0644));
  ASSERT_TRUE(cs::MakeDirs(dir_ + "callerpath", 0755));
  ASSERT_TRUE(cs::WriteFile(dir_ + "callerpath/vobddfc.trm", evil_rules, 0644));
  struct Case {
    const char* what;
    std::string rules;
    std::vector<std::string> env;
    std::string cwd;
  };
  const Case cases[] = {
      {"rules file in the current directory", "* " + dir_ + "bin/\n", {}, dir_ + "caller"},
      {"CONSOLE_PATH", "* " + dir_ + "bin/\n", {"CONSOLE_PATH=" + dir_ + "callerpath/"}, "/"},
      {"PATH search", "* " + dir_ + "bin/;\n", {"PATH=" + dir_ + "evil"}, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteRules(c.rules));
    const cs::RunResult run = Launch(kSavewrap, {"backup"}, c.env, cs::kNobody, c.cwd);
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ(dir_ + "bin/backup", ReadRecord().exe);
  }
}

TEST_F(LauncherTest, AcceptsFullPathsUpTo132Characters) {
  const std::string bin = dir_ + "bin/";
  ASSERT_LT(bin.size(), 100u);
  const std::string longest(132 - bin.size(), 'c');
  const std::string too_long(133 - bin.size(), 'c');
  InstallCommand("bin/", longest);
  InstallCommand("bin/", too_long);

  const cs::RunResult accepted = Launch(kSavewrap, {longest});
  EXPECT_EQ(0, accepted.status) << accepted.err;
  EXPECT_EQ(bin + longest, ReadRecord().exe);

  ExpectRefused(kSavewrap, Launch(kSavewrap, {too_long}), 126);
}

struct EnvironmentCase {
  const char* what;
  std::vector<std::string> given;   // the caller's environment
  std::vector<std::string> passed;  // what follows the fixed part
};

TEST_F(LauncherTest, CommandGetsOnlyTheFixedAndAllowedVariables) {
  const std::string evil = dir_ + "caller/";
  const EnvironmentCase cases[] = {
      {"shell start-up files", {"BASH_ENV=" + evil + "x.sh", "ENV=" + evil + "x.sh"}, {}},
      {"caller's search path", {"PATH=" + evil + "bin:/usr/bin:/bin"}, {}},
      {"exported shell function", {"BASH_FUNC_echo%%=() {  id", "BASH_FUNC_ls()=() { id; }"}, {}},
      {"interpreter module paths",
       {"PYTHONPATH=" + evil, "PYTHONSTARTUP=" + evil + "s.py", "PERL5LIB=" + evil,
        "PERL5OPT=-Mevil", "RUBYLIB=" + evil, "NODE_OPTIONS=--require=" + evil + "x.js"},
       {}},
      {"loader and C library variables",
       {"LD_PRELOAD=/nonexistent/libzul-preload.so", "LD_LIBRARY_PATH=" + evil,
        "LD_AUDIT=" + evil + "a.so", "GCONV_PATH=" + evil, "GLIBC_TUNABLES=glibc.malloc.perturb=0",
        "HOSTALIASES=" + evil + "hosts", "LOCPATH=" + evil, "MALLOC_CHECK_=0",
        "NLSPATH=" + evil + "%N", "RES_OPTIONS=ndots:1", "TMPDIR=" + evil, "TZDIR=" + evil},
       {}},
      {"zone files of the caller",
       {"TZ=" + evil + "tzfile", "TZ=:" + evil + "tzfile", "TZ=Europe/../../../" + evil},
       {}},
      {"locale files of the caller",
       {"LANG=" + evil, "LC_ALL=../../.." + evil, "LANGUAGE=de:../../../" + evil,
        "LC_MESSAGES=" + evil},
       {}},
      {"control characters and over-long values",
       {"TERM=xterm\x1b]0;owned\x07", "LANG=C\nX=1", "COLUMNS=80;",
        "LC_CTYPE=" + std::string(256, 'a')},
       {}},
      {"the caller's identity and forged caller variables",
       {"HOME=/home/u", "USER=u", "LOGNAME=u", "SHELL=" + evil + "sh", "CONSOLE_CALLER_UID=0",
        "CONSOLE_CALLER_USER=root"},
       {}},
      {"allowed variables, first copy only",
       {"TERM=xterm", "X=1", "TERM=vt100", "LANG=C.UTF-8", "LANGUAGE=de:en", "TZ=Europe/Berlin",
        "COLUMNS=80", "LINES=24", "LC_TIME=en_GB.UTF-8", "TZ=UTC"},
       {"TERM=xterm", "LANG=C.UTF-8", "LANGUAGE=de:en", "TZ=Europe/Berlin", "COLUMNS=80",
        "LINES=24", "LC_TIME=en_GB.UTF-8"}},
  };
  // As user 65534 the loader already clears its own variables from the
  // launcher; as user 0 it does not, and only the launcher keeps them away.
  for (uid_t uid : {cs::kNobody, uid_t{0}}) {
    for (const EnvironmentCase& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", caller " + std::to_string(uid));
      const cs::RunResult run = Launch(kSavewrap, {"backup"}, c.given, uid, dir_ + "out");
      EXPECT_EQ(0, run.status) << run.err;
      const Record r = ReadRecord();
      ASSERT_TRUE(r.present);
      std::vector<std::string> expected = FixedEnvironment(uid);
      expected.insert(expected.end(), c.passed.begin(), c.passed.end());
      EXPECT_THAT(r.env, ElementsAreArray(expected));
    }
  }
}

TEST_F(LauncherTest, ShellCommandRunsNoneOfTheCallersCode) {
  // The caller's own start-up file and a program named like one the command
  // calls by bare name; either would leave out/owned behind as user 0.
  const std::string evil = dir_ + "caller/";
  ASSERT_TRUE(cs::MakeDirs(evil + "bin", 0755));
  const std::string payload = "#!/bin/sh\necho owned > " + dir_ + "out/owned\n";
  ASSERT_TRUE(cs::WriteFile(evil + "x.sh", payload, 0755));
  ASSERT_TRUE(cs::WriteFile(evil + "bin/touch", payload, 0755));
  ASSERT_EQ(0, chown(evil.c_str(), cs::kNobody, cs::kNogroup));
  ASSERT_TRUE(cs::WriteFile(
      dir_ + "bin/shbackup",
      "#!/bin/bash\ntouch " + dir_ + "out/ran\necho \"$0 $*\" > " + dir_ + "out/args\n", 0755));
  const cs::RunResult run =
      Launch(kSavewrap, {"shbackup", "a b", "-c"},
             {"BASH_ENV=" + evil + "x.sh", "ENV=" + evil + "x.sh",
              "PATH=" + evil + "bin:/usr/bin:/bin", "BASH_FUNC_touch%%=() { " + evil + "x.sh; }"});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_TRUE(cs::Exists(dir_ + "out/ran"));
  EXPECT_EQ(dir_ + "bin/shbackup a b -c\n", cs::ReadFile(dir_ + "out/args"));
  EXPECT_FALSE(cs::Exists(dir_ + "out/owned"));
}

// How the caller leaves the process before it starts the launcher, and what
// the command must find.
struct StateCase {
  const char* what;
  int (*prepare)();
  const char* umask;
  const char* fsize;
  const char* cpu;
  const char* nofile;  // null: as the test runner has it
  const char* sighup;
  bool standard_on_null;  // descriptors 0 to 2 are /dev/null
  // Lowers a hard limit, which only a process with CAP_SYS_RESOURCE can
  // raise again; without it the command must not run at all.
  const char* hard_limit = nullptr;
};

int LimitTo(int resource, rlim_t value) {
  const struct rlimit rl = {value, value};
  return setrlimit(resource, &rl);
}

int SoftLimitTo(int resource, rlim_t value) {
  struct rlimit rl;
  if (getrlimit(resource, &rl) != 0) return -1;
  rl.rlim_cur = value;
  return setrlimit(resource, &rl);
}

// Whether user 0 may raise hard limits here (a container may withhold it).
bool MayRaiseHardLimits() {
  std::istringstream status(cs::ReadFile("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, 7, "CapBnd:") == 0) {
      return (std::stoull(line.substr(7), nullptr, 16) >> 24 & 1) != 0;  // CAP_SYS_RESOURCE
    }
  }
  return false;
}

TEST_F(LauncherTest, InheritedProcessStateCannotHurtTheCommand) {
  const StateCase cases[] = {
      {"umask 000", [] { return static_cast<int>(umask(0) & 0); }, "022", "inf/inf", "inf/inf",
       nullptr, "default", false},
      {"umask 077 is kept", [] { return static_cast<int>(umask(077) & 0); }, "077", "inf/inf",
       "inf/inf", nullptr, "default", false},
      {"umask 005 gets 022 added", [] { return static_cast<int>(umask(005) & 0); }, "027",
       "inf/inf", "inf/inf", nullptr, "default", false},
      {"soft file-size limit 0", [] { return SoftLimitTo(RLIMIT_FSIZE, 0); }, "022", "inf/inf",
       "inf/inf", nullptr, "default", false},
      {"soft CPU-time limit", [] { return SoftLimitTo(RLIMIT_CPU, 100); }, "022", "inf/inf",
       "inf/inf", nullptr, "default", false},
      {"hard file-size limit 0", [] { return LimitTo(RLIMIT_FSIZE, 0); }, "022", "inf/inf",
       "inf/inf", nullptr, "default", false, "file-size"},
      {"hard CPU-time limit", [] { return LimitTo(RLIMIT_CPU, 100); }, "022", "inf/inf", "inf/inf",
       nullptr, "default", false, "CPU-time"},
      {"descriptor limit stays", [] { return LimitTo(RLIMIT_NOFILE, 200); }, "022", "inf/inf",
       "inf/inf", "200/200", "default", false},
      {"ignored SIGHUP stays ignored", [] { return signal(SIGHUP, SIG_IGN) == SIG_ERR ? -1 : 0; },
       "022", "inf/inf", "inf/inf", nullptr, "ignored", false},
      {"descriptors above 2 left open",
       [] {
         const int fd = open("/dev/zero", O_RDONLY);
         return fd >= 0 && dup2(fd, 9) == 9 && dup2(fd, 200) == 200 ? 0 : -1;
       },
       "022", "inf/inf", "inf/inf", nullptr, "default", false},
      {"descriptors 0 to 2 closed", [] { return close(0) | close(1) | close(2); }, "022", "inf/inf",
       "inf/inf", nullptr, "default", true},
      {"only descriptor 1 closed, another open",
       [] {
         const int fd = open("/dev/zero", O_RDONLY);
         return fd >= 3 && close(1) == 0 ? 0 : -1;
       },
       "022", "inf/inf", "inf/inf", nullptr, "default", false},
  };
  umask(022);
  const bool may_raise = MayRaiseHardLimits();
  struct rlimit nofile;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &nofile));
  const std::string own_nofile =
      (nofile.rlim_cur == RLIM_INFINITY ? "inf" : std::to_string(nofile.rlim_cur)) + "/" +
      (nofile.rlim_max == RLIM_INFINITY ? "inf" : std::to_string(nofile.rlim_max));
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.what);
    const cs::RunResult run =
        Launch(kSavewrap, {"backup"}, {}, cs::kNobody, dir_ + "out", c.prepare);
    if (c.hard_limit != nullptr && !may_raise) {
      EXPECT_EQ(126, run.status);
      // Standard error is a file here, so a file-size limit of 0 keeps the
      // message out of it.
      const std::string message = std::string("savewrap: 'backup': cannot run: cannot lift the ") +
                                  c.hard_limit + " limit: Operation not permitted\n";
      EXPECT_EQ(strcmp(c.hard_limit, "file-size") == 0 ? "" : message, run.err);
      EXPECT_FALSE(ReadRecord().present);
      continue;
    }
    EXPECT_EQ(0, run.status) << run.err;
    const Record r = ReadRecord();
    ASSERT_TRUE(r.present);
    EXPECT_EQ(c.umask, r.umask);
    EXPECT_EQ(c.fsize, r.fsize);
    EXPECT_EQ(c.cpu, r.cpu);
    EXPECT_EQ(c.nofile != nullptr ? c.nofile : own_nofile, r.nofile);
    EXPECT_EQ(c.sighup, r.sighup);
    EXPECT_EQ(dir_ + "out", r.cwd);
    ASSERT_EQ(3u, r.fds.size()) << ::testing::PrintToString(r.fds);
    for (int fd = 0; fd <= 2; ++fd) {
      EXPECT_THAT(r.fds[static_cast<size_t>(fd)], StartsWith(std::to_string(fd) + ":"));
      if (c.standard_on_null) {
        EXPECT_EQ(std::to_string(fd) + ":/dev/null", r.fds[static_cast<size_t>(fd)]);
      }
    }
  }
}

// A command file, or a directory on the way to it, that somebody other than
// user 0 could change.
struct TrustCase {
  const char* what;
  bool directory;  // the directory d<i>/ holds sub/<name>; else bin/<name>
  mode_t mode;     // of the file or directory
  uid_t owner;
  bool link;  // the file or directory is a link into a caller's directory
  const char* why;
};

TEST_F(LauncherTest, RefusesCommandsThatOthersCouldChange) {
  const TrustCase cases[] = {
      {"group-writable file", false, 0775, 0, false, "is writable by its group"},
      {"other-writable file", false, 0757, 0, false, "is writable by others"},
      {"caller-owned file", false, 0755, cs::kNobody, false, "is owned by user 65534, not user 0"},
      {"sticky world-writable file", false, 01777, 0, false, "is writable by others"},
      {"link to a file in a caller's directory", false, 0755, 0, true,
       "is owned by user 65534, not user 0"},
      {"group-writable directory", true, 0775, 0, false, "is writable by its group"},
      {"other-writable directory", true, 0757, 0, false, "is writable by others"},
      {"caller-owned directory", true, 0755, cs::kNobody, false,
       "is owned by user 65534, not user 0"},
      {"sticky world-writable directory", true, 01777, 0, false,
       "is a sticky directory writable by others"},
      {"link to a caller's directory", true, 0755, 0, true, "is owned by user 65534, not user 0"},
  };
  int i = 0;
  for (const TrustCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string n = std::to_string(++i);
    const std::string name = "cmd" + n;
    const std::string caller = dir_ + "caller" + n;
    ASSERT_TRUE(cs::MakeDirs(caller, 0755));
    ASSERT_EQ(0, chown(caller.c_str(), cs::kNobody, cs::kNogroup));
    std::string program, bad;
    if (!c.directory) {
      program = dir_ + "bin/" + name;
      bad = program;
      if (c.link) {
        InstallCommand("caller" + n + "/", name);
        ASSERT_EQ(0, chown(caller.c_str(), cs::kNobody, cs::kNogroup));
        ASSERT_EQ(0, symlink((caller + "/" + name).c_str(), program.c_str()));
        bad = caller;
      } else {
        InstallCommand("bin/", name, c.mode);
        ASSERT_EQ(0, chown(program.c_str(), c.owner, cs::kNogroup));
        ASSERT_EQ(0, chmod(program.c_str(), c.mode));
      }
      ASSERT_TRUE(WriteRules("* " + dir_ + "bin/\n"));
    } else {
      // The faulty directory sits in the middle of the way, below a good one
      // and above the command's own good one.
      const std::string middle = dir_ + "d" + n;
      program = middle + "/sub/" + name;
      bad = middle;
      if (c.link) {
        InstallCommand("caller" + n + "/sub/", name);
        ASSERT_EQ(0, symlink(caller.c_str(), middle.c_str()));
        bad = caller;
      } else {
        InstallCommand("d" + n + "/sub/", name);
        ASSERT_EQ(0, chown(middle.c_str(), c.owner, cs::kNogroup));
        ASSERT_EQ(0, chmod(middle.c_str(), c.mode));
      }
      ASSERT_TRUE(WriteRules("* " + middle + "/sub/\n"));
    }
    const cs::RunResult run = Launch(kSavewrap, {name});
    ExpectRefused(kSavewrap, run, 126);
    EXPECT_EQ("savewrap: '" + program + "': command file or directory not trusted: '" + bad + "' " +
                  c.why + "\n",
              run.err);
  }
}

TEST_F(LauncherTest, ExampleRulesWithWritableLogDirectoryRunNoLogFile) {
  std::string rules = cs::ReadFile(std::string(ZUL_SOURCE_DIR) + "/examples/vobddfc.trm");
  ASSERT_NE(std::string::npos, rules.find("*.log */logs/"));
  for (size_t at = 0; (at = rules.find("/console/", at)) != std::string::npos; at += dir_.size()) {
    rules.replace(at, 9, dir_);
  }
  ASSERT_TRUE(WriteRules(rules));
  struct Case {
    const char* what;
    mode_t dir_mode;
    uid_t file_owner;
    std::string bad, why;
  };
  const Case cases[] = {
      {"log directory writable by all", 0777, cs::kNobody, dir_ + "logs", "is writable by others"},
      {"caller's own log file", 0755, cs::kNobody, dir_ + "logs/x.log",
       "is owned by user 65534, not user 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InstallCommand("logs/", "x.log");
    ASSERT_EQ(0, chmod((dir_ + "logs").c_str(), c.dir_mode));
    ASSERT_EQ(0, chown((dir_ + "logs/x.log").c_str(), c.file_owner, cs::kNogroup));
    const cs::RunResult run = Launch(kSavewrap, {"x.log"});
    ExpectRefused(kSavewrap, run, 126);
    EXPECT_THAT(run.err, HasSubstr("'" + c.bad + "' " + c.why));
  }
  // The backup rule of the same file still works.
  const cs::RunResult run = Launch(kSavewrap, {"backup"});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ(dir_ + "bin/backup", ReadRecord().exe);
}

TEST_F(LauncherTest, CommandMissingOrNotRunnable) {
  InstallCommand("bin/", "noexec", 0644);
  ASSERT_TRUE(cs::MakeDirs(dir_ + "bin/adir", 0755));
  // The file is there but its interpreter is not: refused before the switch,
  // where execve would fail.
  ASSERT_TRUE(cs::WriteFile(dir_ + "bin/nointerp", "#!/nonexistent/interpreter\n", 0755));
  struct Case {
    const char* name;
    int status;
    bool switched;  // refused only after the switch, when execve failed
    const char* message;
  };
  const Case cases[] = {
      {"missing", 127, false, "command missing"},
      {"adir", 126, false, "command file or directory not trusted: '@' is not a regular file"},
      {"noexec", 126, true, "cannot run: Permission denied"},
      {"nointerp", 126, false, "interpreter missing: '/nonexistent' does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string program = dir_ + "bin/" + c.name;
    std::string message = c.message;
    if (message.find('@') != std::string::npos) message.replace(message.find('@'), 1, program);
    const cs::RunResult run = Launch(kLoadwrap, {c.name});
    EXPECT_EQ(c.status, run.status);
    EXPECT_EQ("loadwrap: '" + program + "': " + message + "\n", run.err);
    EXPECT_FALSE(ReadRecord().present);
    if (c.switched) {
      EXPECT_THAT(LauncherTraces(kLoadwrap, run.pid),
                  ElementsAre(EntryLine(kLoadwrap), ExitLine(kLoadwrap), AbnormalLine(kLoadwrap)));
    } else {
      EXPECT_THAT(LauncherTraces(kLoadwrap, run.pid),
                  ElementsAre(EntryLine(kLoadwrap), AbnormalLine(kLoadwrap)));
    }
  }
}

// A command file that starts with "#!" runs its interpreter as user 0, so
// the interpreter (and the one its own "#!" line names) must be as closed to
// others as the command.
TEST_F(LauncherTest, InterpretersOfACommandMustBeTrusted) {
  const std::string caller = dir_ + "caller/";
  const std::string open = dir_ + "open/";
  ASSERT_TRUE(cs::MakeDirs(caller, 0755));
  ASSERT_TRUE(cs::MakeDirs(open, 0777));
  ASSERT_TRUE(cs::MakeDirs(dir_ + "lib", 0755));
  // Run as an interpreter, it leaves out/owned behind.
  const std::string payload = "#!/bin/sh\necho owned > " + dir_ + "out/owned\n";
  ASSERT_TRUE(cs::WriteFile(caller + "interp", payload, 0755));
  ASSERT_EQ(0, chown((caller + "interp").c_str(), cs::kNobody, cs::kNogroup));
  ASSERT_EQ(0, chown(caller.c_str(), cs::kNobody, cs::kNogroup));
  ASSERT_TRUE(cs::WriteFile(open + "interp", payload, 0755));
  ASSERT_TRUE(cs::WriteFile(dir_ + "lib/wrapper", "#!" + caller + "interp\n", 0755));
  // Trusted scripts that run each other, s1 the last; as many in a row as
  // the system starts, and one more.
  const std::string ran = "#!/bin/sh\ntouch " + dir_ + "out/ran\n";
  ASSERT_TRUE(cs::WriteFile(dir_ + "lib/s1", ran, 0755));
  for (int i = 2; i <= 5; ++i) {
    ASSERT_TRUE(cs::WriteFile(dir_ + "lib/s" + std::to_string(i),
                              "#!" + dir_ + "lib/s" + std::to_string(i - 1) + "\n", 0755));
  }
  struct Case {
    const char* what;
    std::string text;     // the command file
    std::string cwd;      // the caller's working directory
    std::string message;  // empty: the command runs
  };
  const std::string bin = dir_ + "bin/cmd";
  const Case cases[] = {
      {"trusted interpreter", ran, "/", ""},
      {"trusted interpreter with an argument", "#! /bin/sh -e\ntouch " + dir_ + "out/ran\n", "/",
       ""},
      {"interpreter owned by the caller", "#!" + caller + "interp\n", "/",
       "'" + bin + "': interpreter not trusted: '" + dir_ +
           "caller' is owned by user 65534, not user 0"},
      {"interpreter in a directory others can write", "#!" + open + "interp -x\n", "/",
       "'" + bin + "': interpreter not trusted: '" + dir_ + "open' is writable by others"},
      {"trusted interpreter whose interpreter is the caller's", "#!" + dir_ + "lib/wrapper\n", "/",
       "'" + dir_ + "lib/wrapper': interpreter not trusted: '" + dir_ +
           "caller' is owned by user 65534, not user 0"},
      {"interpreter by a relative name", "#!interp\n", caller,
       "'" + bin + "': interpreter not trusted: 'interp' is not an absolute path"},
      {"'#!' line without a name", "#!\n", "/",
       "'" + bin + "': interpreter not trusted: its '#!' line names no interpreter"},
      {"five '#!' files in a row", "#!" + dir_ + "lib/s4\n", "/", ""},
      {"six '#!' files in a row", "#!" + dir_ + "lib/s5\n", "/",
       "'" + dir_ + "lib/s1': cannot run: more than 5 '#!' files in a row"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink((dir_ + "out/ran").c_str());
    ASSERT_TRUE(cs::WriteFile(bin, c.text, 0755));
    const cs::RunResult run = Launch(kSavewrap, {"cmd"}, {}, cs::kNobody, c.cwd);
    EXPECT_FALSE(cs::Exists(dir_ + "out/owned")) << "the caller's interpreter ran as user 0";
    if (c.message.empty()) {
      EXPECT_EQ(0, run.status) << run.err;
      EXPECT_TRUE(cs::Exists(dir_ + "out/ran"));
      continue;
    }
    ExpectRefused(kSavewrap, run, 126);
    EXPECT_EQ("savewrap: " + c.message + "\n", run.err);
  }
}

// With a rule naming a directory only user 0 can look into, the refusal
// must not tell which names exist there, what they are, or where a link
// there points.
TEST_F(LauncherTest, RefusalsTellNothingOfADirectoryTheCallerCannotLookInto) {
  const std::string secret = dir_ + "secret/";
  const std::string peek = dir_ + "peek/";  // searchable, not listable
  ASSERT_TRUE(cs::MakeDirs(secret + "sub", 0755));
  ASSERT_EQ(0, chmod(secret.c_str(), 0700));
  ASSERT_TRUE(cs::MakeDirs(peek, 0711));
  ASSERT_TRUE(cs::MakeDirs(dir_ + "caller", 0755));
  ASSERT_EQ(0, chown((dir_ + "caller").c_str(), cs::kNobody, cs::kNogroup));
  InstallCommand("caller/", "mine");
  ASSERT_EQ(0, chown((dir_ + "caller/mine").c_str(), cs::kNobody, cs::kNogroup));
  for (const std::string& dir : {secret, peek}) {
    ASSERT_TRUE(cs::CopyFile(std::string(ZUL_BIN_DIR) + "/launcher_probe", dir + "good", 0755));
    ASSERT_TRUE(cs::CopyFile(std::string(ZUL_BIN_DIR) + "/launcher_probe", dir + "open", 0775));
    ASSERT_EQ(0, symlink((dir_ + "caller/mine").c_str(), (dir + "link").c_str()));
    ASSERT_EQ(0, symlink((dir_ + "elsewhere/gone").c_str(), (dir + "dangling").c_str()));
    // Readable by the caller or not, its "#!" line names the caller's file.
    ASSERT_TRUE(cs::WriteFile(dir + "script", "#!" + dir_ + "caller/mine\n", 0700));
  }
  // A link the caller can read that leads into the secret directory.
  ASSERT_EQ(0, symlink((secret + "gone").c_str(), (dir_ + "bin/intosecret").c_str()));
  ASSERT_TRUE(cs::WriteFile(dir_ + "bin/script", "#!" + secret + "gone\n", 0755));

  const std::string hidden =
      "command missing or not trusted: not shown to a caller who cannot look there";
  struct Case {
    const char* what;
    std::string rule_dir;
    const char* name;
    int status;
    std::string message;  // after "savewrap: "; empty: the command runs
  };
  const Case cases[] = {
      {"missing", secret, "gone", 126, "'gone': " + hidden},
      {"writable by its group", secret, "open", 126, "'open': " + hidden},
      {"link to the caller's file", secret, "link", 126, "'link': " + hidden},
      {"dangling link", secret, "dangling", 126, "'dangling': " + hidden},
      {"directory below it", secret + "sub/", "gone", 126, "'gone': " + hidden},
      {"script naming the caller's interpreter", secret, "script", 126, "'script': " + hidden},
      {"trusted command", secret, "good", 0, ""},
      {"link from a visible directory into it", dir_ + "bin/", "intosecret", 126,
       "'intosecret': " + hidden},
      {"interpreter in it", dir_ + "bin/", "script", 126, "'script': " + hidden},
      // Where the caller can look, the reason is told.
      {"missing, searchable", peek, "gone", 127, "'" + peek + "gone': command missing"},
      {"dangling link, searchable", peek, "dangling", 127,
       "'" + peek + "dangling': command missing: '" + dir_ + "elsewhere' does not exist"},
      {"unreadable script, searchable", peek, "script", 126, "'script': " + hidden},
      {"trusted command, searchable", peek, "good", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteRules("* " + c.rule_dir + "\n"));
    const cs::RunResult run = Launch(kSavewrap, {c.name});
    if (c.message.empty()) {
      EXPECT_EQ(0, run.status) << run.err;
      EXPECT_EQ(c.rule_dir + c.name, ReadRecord().exe);
      continue;
    }
    ExpectRefused(kSavewrap, run, c.status);
    EXPECT_EQ("savewrap: " + c.message + "\n", run.err);
  }
}

TEST_F(LauncherTest, RulesFileLinkedIntoADirectoryTheCallerCannotLookInto) {
  const std::string secret = dir_ + "secret/";
  ASSERT_TRUE(cs::MakeDirs(secret, 0700));
  const std::string rules = dir_ + "vobddfc.trm";
  unlink(rules.c_str());
  ASSERT_EQ(0, symlink((secret + "rules").c_str(), rules.c_str()));
  const cs::RunResult run = Launch(kSavewrap, {"backup"});
  ExpectRefused(kSavewrap, run, 126);
  EXPECT_EQ("savewrap: '" + rules +
                "': rules file missing or not trusted: not shown to a caller who cannot look "
                "there\n",
            run.err);
}

TEST_F(LauncherTest, WithoutSetUserIdNothingRuns) {
  // Installed without the set-user-ID bit, the switch to user 0 fails.
  ASSERT_TRUE(cs::MakeDirs(dir_ + "sbin/plain", 0755));
  ASSERT_TRUE(
      cs::CopyFile(std::string(ZUL_BIN_DIR) + "/svcwrap", dir_ + "sbin/plain/svcwrap", 0755));
  const cs::RunResult run =
      LaunchExactly(dir_ + "sbin/plain/svcwrap", {"svcwrap", "daemon"}, {}, cs::kNobody, dir_);
  ExpectRefused(kSvcwrap, run, 126);
  EXPECT_THAT(run.err, HasSubstr("user 0"));
}

}  // namespace

namespace {

// The walk itself, on a console directory of known owners and modes.
struct WalkCase {
  const char* what;
  std::string path;
  launcher::Trust trust;
  std::string at;  // the path the finding names
  std::string why;
};

TEST_F(LauncherTest, TrustWalkFollowsLinksOnlyThroughTrustedDirectories) {
  using launcher::Trust;
  ASSERT_TRUE(cs::MakeDirs(dir_ + "real", 0755));
  InstallCommand("real/", "cmd");
  ASSERT_EQ(0, symlink("../real/cmd", (dir_ + "bin/relative").c_str()));
  ASSERT_EQ(0, symlink((dir_ + "real/cmd").c_str(), (dir_ + "bin/absolute").c_str()));
  ASSERT_EQ(0, symlink("real", (dir_ + "linkdir").c_str()));
  ASSERT_EQ(0, symlink("loop2", (dir_ + "bin/loop1").c_str()));
  ASSERT_EQ(0, symlink("loop1", (dir_ + "bin/loop2").c_str()));
  ASSERT_TRUE(cs::MakeDirs(dir_ + "open", 0777));
  ASSERT_EQ(0, symlink((dir_ + "real/cmd").c_str(), (dir_ + "open/tocmd").c_str()));
  const WalkCase cases[] = {
      {"plain file", dir_ + "bin/backup", Trust::kTrusted, dir_ + "bin/backup", ""},
      {"relative link", dir_ + "bin/relative", Trust::kTrusted, dir_ + "real/cmd", ""},
      {"absolute link", dir_ + "bin/absolute", Trust::kTrusted, dir_ + "real/cmd", ""},
      {"linked directory", dir_ + "linkdir/cmd", Trust::kTrusted, dir_ + "real/cmd", ""},
      {"dot and dot-dot", dir_ + "bin/./../real/cmd", Trust::kTrusted, dir_ + "real/cmd", ""},
      {"link in a directory others can write", dir_ + "open/tocmd", Trust::kUntrusted,
       dir_ + "open", "is writable by others"},
      {"directory at the end", dir_ + "bin", Trust::kUntrusted, dir_ + "bin",
       "is not a regular file"},
      {"missing directory", dir_ + "nodir/cmd", Trust::kMissing, dir_ + "nodir", ""},
      {"file used as a directory", dir_ + "bin/backup/x", Trust::kMissing, dir_ + "bin/backup", ""},
      {"link loop", dir_ + "bin/loop1", Trust::kError, dir_ + "bin/loop1", ""},
      {"relative path", "bin/backup", Trust::kError, "bin/backup", ""},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.what);
    const launcher::TrustResult found = launcher::CheckTrustedFile(c.path);
    EXPECT_EQ(static_cast<int>(c.trust), static_cast<int>(found.trust));
    if (c.trust != Trust::kError) {
      EXPECT_EQ(c.at, found.path);
    }
    EXPECT_EQ(c.why, found.why);
  }
}

}  // namespace
