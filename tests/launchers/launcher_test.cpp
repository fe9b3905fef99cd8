// End-to-end tests of the installed set-user-ID launchers, run by an
// unprivileged user (65534) against a private console directory.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "console_sandbox.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "vobdtrac.h"

namespace cs = console_sandbox;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

struct Launcher {
  const char* name;
  const char* code;  // trace code, seven characters
};
constexpr Launcher kSavewrap = {"savewrap", "XMDA   "};
constexpr Launcher kLoadwrap = {"loadwrap", "XMDA   "};
constexpr Launcher kSvcwrap = {"svcwrap", "XDAE   "};
constexpr Launcher kLaunchers[] = {kSavewrap, kLoadwrap, kSvcwrap};

std::string EntryLine(const Launcher& l) { return std::string(l.code) + "T: -> " + l.name; }
std::string ExitLine(const Launcher& l) { return std::string(l.code) + "T: <- " + l.name; }
std::string AbnormalLine(const Launcher& l) { return std::string(l.code) + "T: <- abnormal exit"; }

// How the command was started, as the probe recorded it.
struct Record {
  bool present = false;
  std::string exe, uid, euid;
  std::vector<std::string> args, env;
};

// Every text the process pid left in the shared ring, oldest first.
std::vector<std::string> SharedTraces(pid_t pid) {
  std::vector<char> buffer(256 * 1024);
  int fun_rc = -1;
  xtr_fetch_pid_tid(buffer.data(), static_cast<unsigned>(buffer.size()), 0, 0, 0, &fun_rc);
  EXPECT_EQ(0, fun_rc);
  std::vector<std::string> texts;
  // Records: "0000000012.000005 00001A2B:00001A2B text" and a NUL each.
  for (size_t at = 0; at < buffer.size() && buffer[at] != '\0';) {
    const std::string record(&buffer[at]);
    at += record.size() + 1;
    if (record.size() < 36) continue;
    if (std::stoul(record.substr(18, 8), nullptr, 16) == static_cast<unsigned long>(pid)) {
      texts.push_back(record.substr(36));
    }
  }
  return texts;
}

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = cs::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ("", cs::Mount());
    mounted_ = true;
    dir_ = cs::ConsoleDir();
    for (const Launcher& l : kLaunchers) {
      ASSERT_TRUE(
          cs::CopyFile(std::string(ZUL_BIN_DIR) + "/" + l.name, dir_ + "sbin/" + l.name, 04755));
    }
    for (const char* command : {"backup", "restore", "daemon"}) InstallCommand("bin/", command);
    ASSERT_TRUE(WriteRules("* " + dir_ + "bin/\n"));
  }

  void TearDown() override {
    if (mounted_) cs::Unmount();
  }

  void InstallCommand(const std::string& sub, const std::string& name, mode_t mode = 0755) {
    ASSERT_TRUE(cs::MakeDirs(dir_ + sub, 0755));
    ASSERT_TRUE(cs::CopyFile(std::string(ZUL_BIN_DIR) + "/launcher_probe", dir_ + sub + name, mode))
        << sub << name;
  }

  bool WriteRules(const std::string& rules, mode_t mode = 0644) {
    return cs::WriteFile(dir_ + "vobddfc.trm", rules, mode);
  }

  // Runs launcher l with the given arguments after argument 0 (its name).
  cs::RunResult Launch(const Launcher& l, std::vector<std::string> args,
                       std::vector<std::string> env = {}, uid_t uid = cs::kNobody,
                       const std::string& cwd = "/") {
    args.insert(args.begin(), l.name);
    return LaunchExactly(dir_ + "sbin/" + l.name, args, env, uid, cwd);
  }

  cs::RunResult LaunchExactly(const std::string& path, const std::vector<std::string>& argv,
                              const std::vector<std::string>& env, uid_t uid = cs::kNobody,
                              const std::string& cwd = "/") {
    unlink((dir_ + "out/record").c_str());
    return cs::RunAs(uid, path, argv, env, cwd);
  }

  Record ReadRecord() {
    Record r;
    const std::string path = dir_ + "out/record";
    r.present = cs::Exists(path);
    std::istringstream in(cs::ReadFile(path));
    for (std::string line; std::getline(in, line);) {
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "exe") r.exe = value;
      if (key == "uid") r.uid = value;
      if (key == "euid") r.euid = value;
      if (key == "arg") r.args.push_back(value);
      if (key == "env") r.env.push_back(value);
    }
    return r;
  }

  // The launcher's own trace lines among the process's entries.
  static std::vector<std::string> LauncherTraces(const Launcher& l, pid_t pid) {
    std::vector<std::string> mine;
    for (const std::string& text : SharedTraces(pid)) {
      if (text.compare(0, 7, l.code) == 0) mine.push_back(text);
    }
    return mine;
  }

  void ExpectRefused(const Launcher& l, const cs::RunResult& run, int status) {
    EXPECT_EQ(status, run.status);
    EXPECT_EQ("", run.out);
    EXPECT_THAT(run.err, StartsWith(std::string(l.name) + ": "));
    EXPECT_EQ(1, std::count(run.err.begin(), run.err.end(), '\n')) << run.err;
    EXPECT_FALSE(ReadRecord().present) << "the command ran";
    EXPECT_THAT(LauncherTraces(l, run.pid), ElementsAre(EntryLine(l), AbnormalLine(l)));
  }

  bool mounted_ = false;
  std::string dir_;
};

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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.launcher.name);
    const cs::RunResult run = Launch(c.launcher, c.args);
    EXPECT_EQ(0, run.status) << run.err;
    const Record r = ReadRecord();
    ASSERT_TRUE(r.present);
    EXPECT_EQ(dir_ + "bin/" + c.args[0], r.exe);
    EXPECT_EQ("0", r.uid);
    EXPECT_EQ("0", r.euid);
    EXPECT_THAT(r.args, ElementsAreArray(c.args));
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
  struct Case {
    const char* what;
    const char* rules;  // null: no rules file
    mode_t mode;
    int status;
  };
  const Case cases[] = {
      {"no matching rule", "restore* /console/bin/\n", 0644, 127},
      {"no rules file", nullptr, 0, 127},
      {"rules file writable by others", "* /console/bin/\n", 0666, 126},
      {"relative directory in the rule", "* bin/\n", 0644, 126},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink((dir_ + "vobddfc.trm").c_str());
    if (c.rules != nullptr) {
      std::string rules = c.rules;
      const size_t at = rules.find("/console/");
      if (at != std::string::npos) rules.replace(at, 9, dir_);
      ASSERT_TRUE(WriteRules(rules, c.mode));
    }
    // The current directory holds bin/backup, for the relative rule.
    ExpectRefused(kSavewrap, Launch(kSavewrap, {"backup"}, {}, cs::kNobody, dir_), c.status);
  }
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

TEST_F(LauncherTest, LoaderVariablesDoNotReachTheCommand) {
  const std::vector<std::string> loader_vars = {
      "LD_PRELOAD=/nonexistent/libzul-preload.so",
      "LD_LIBRARY_PATH=" + dir_ + "evil",
      "GCONV_PATH=" + dir_ + "evil",
      "GETCONF_DIR=" + dir_ + "evil",
      "GLIBC_TUNABLES=glibc.malloc.perturb=0",
      "HOSTALIASES=" + dir_ + "evil/hosts",
      "LOCALDOMAIN=example.invalid",
      "LOCPATH=" + dir_ + "evil",
      "MALLOC_ARENA_MAX=2",
      "MALLOC_CHECK_=0",
      "MALLOC_TRACE=" + dir_ + "evil/trace",
      "NIS_PATH=" + dir_ + "evil",
      "NLSPATH=" + dir_ + "evil",
      "RESOLV_HOST_CONF=" + dir_ + "evil/host.conf",
      "RES_OPTIONS=ndots:1",
      "TMPDIR=" + dir_ + "evil",
      "TZDIR=" + dir_ + "evil",
  };
  std::vector<std::string> env = {"KEEP_ME=1", "PATH=/usr/bin:/bin"};
  env.insert(env.end(), loader_vars.begin(), loader_vars.end());
  env.push_back("ALSO_KEPT=two=parts");
  // As user 65534 the loader already clears them from the launcher; as user 0
  // it does not, and only the launcher's own filter keeps them away.
  for (uid_t uid : {cs::kNobody, uid_t{0}}) {
    SCOPED_TRACE("caller " + std::to_string(uid));
    const cs::RunResult run = Launch(kSavewrap, {"backup"}, env, uid, dir_ + "out");
    EXPECT_EQ(0, run.status) << run.err;
    const Record r = ReadRecord();
    ASSERT_TRUE(r.present);
    EXPECT_THAT(r.env, ElementsAre("KEEP_ME=1", "PATH=/usr/bin:/bin", "ALSO_KEPT=two=parts"));
  }
}

TEST_F(LauncherTest, ExecutionFailureTracesExitThenAbnormalExit) {
  InstallCommand("bin/", "noexec", 0644);
  ASSERT_TRUE(cs::MakeDirs(dir_ + "bin/adir", 0755));
  // The file is there but its interpreter is not: execve says ENOENT all the same.
  ASSERT_TRUE(cs::WriteFile(dir_ + "bin/nointerp", "#!/nonexistent/interpreter\n", 0755));
  struct Case {
    const char* name;
    int status;
  };
  for (const Case& c :
       {Case{"missing", 127}, Case{"noexec", 126}, Case{"adir", 126}, Case{"nointerp", 126}}) {
    SCOPED_TRACE(c.name);
    const cs::RunResult run = Launch(kLoadwrap, {c.name});
    EXPECT_EQ(c.status, run.status);
    EXPECT_THAT(run.err, HasSubstr(dir_ + "bin/" + c.name));
    EXPECT_FALSE(ReadRecord().present);
    EXPECT_THAT(LauncherTraces(kLoadwrap, run.pid),
                ElementsAre(EntryLine(kLoadwrap), ExitLine(kLoadwrap), AbnormalLine(kLoadwrap)));
  }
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
