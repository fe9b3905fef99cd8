// The audit records of the installed launchers, run by user 65534, as a real
// systemd-journald of the test's own namespace receives them.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "console_sandbox.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "journald_sandbox.h"
#include "launcher_fixture.h"

namespace cs = console_sandbox;
using launcher_fixture::kLoadwrap;
using launcher_fixture::kSavewrap;
using launcher_fixture::kSvcwrap;
using launcher_fixture::Launcher;
using ::testing::MatchesRegex;

namespace {

// Standard input of the launcher: /dev/null, or a terminal of its own.
int NullInput() {
  const int fd = open("/dev/null", O_RDONLY);
  return fd >= 0 && dup2(fd, 0) == 0 ? 0 : -1;
}
int TerminalInput() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  const int tty = open(ptsname(master), O_RDWR | O_NOCTTY);
  return tty >= 0 && dup2(tty, 0) == 0 ? 0 : -1;
}

class LauncherJournalTest : public launcher_fixture::LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string why;
    if (!journald_.Start(&why)) GTEST_SKIP() << why;
  }

  void TearDown() override {
    journald_.Stop();
    LauncherTest::TearDown();
  }

  // Runs l as user 65534 from "/" with standard input on /dev/null.
  cs::RunResult Run(const Launcher& l, const std::vector<std::string>& args) {
    return Launch(l, args, {}, cs::kNobody, "/", NullInput);
  }

  // The records the launcher process pid left, once there are count of them.
  std::vector<nlohmann::json> RecordsOf(const cs::RunResult& run, size_t count) {
    return journald_.WaitForRecords({"SYSLOG_PID=" + std::to_string(run.pid)}, count);
  }

  // The record's start for a caller 65534 in "/" without a terminal.
  static std::string Start(const char* outcome) {
    return std::string(outcome) + ": uid=65534 user=\"nobody\" tty=none cwd=\"/\" ";
  }

  zul_test::JournaldSandbox journald_;
};

TEST_F(LauncherJournalTest, RunIsRecordedWithEveryFieldEscaped) {
  const std::string big(100000, 'A');
  const cs::RunResult run = Run(kSavewrap, {"backup", "-a", "x\x01y\n", "q\"b\\", "\xc3\xa9", big});
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_TRUE(ReadRecord().present);
  const auto got = RecordsOf(run, 1);
  ASSERT_EQ(1u, got.size()) << journald_.Log();
  EXPECT_EQ("5", got[0]["PRIORITY"]);          // notice
  EXPECT_EQ("10", got[0]["SYSLOG_FACILITY"]);  // authpriv
  EXPECT_EQ("savewrap", got[0]["SYSLOG_IDENTIFIER"]);
  EXPECT_EQ(Start("run") + "command=\"backup\" file=\"" + dir_ +
                "bin/backup\" args=\"-a\" \"x\\x01y\\x0a\" \"q\\\"b\\\\\" \"\\xc3\\xa9\" \"" +
                std::string(300, 'A') + "\"[...]",
            got[0]["MESSAGE"]);
}

TEST_F(LauncherJournalTest, EveryKindOfRefusalIsRecordedWithItsReason) {
  ASSERT_TRUE(cs::MakeDirs(dir_ + "secret", 0700));
  ASSERT_TRUE(cs::MakeDirs(dir_ + "caller", 0755));
  ASSERT_EQ(0, chown((dir_ + "caller").c_str(), cs::kNobody, cs::kNogroup));
  InstallCommand("bin/", "open", 0775);
  InstallCommand("bin/", "noexec", 0644);
  ASSERT_TRUE(cs::WriteFile(dir_ + "bin/script", "#!" + dir_ + "caller/interp\n", 0755));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string rule_dir;
    int status;
    std::string fields;      // command, file and reason
    bool ran_first = false;  // a record of the run precedes the refusal's
  };
  const std::string bin = dir_ + "bin/";
  const Case cases[] = {
      {"no command",
       {},
       bin,
       1,
       "command=none file=none reason=\"usage: savewrap <command> <options>\" args=none"},
      {"not a plain name",
       {"../x", "-a"},
       bin,
       126,
       "command=\"../x\" file=none reason=\"'../x': the command must be a plain file name\" "
       "args=\"-a\""},
      {"no rule",
       {"backup"},
       "",
       127,
       "command=\"backup\" file=none reason=\"'backup': no rule for this name: in " + dir_ +
           "vobddfc.trm\" args=none"},
      {"command missing",
       {"gone"},
       bin,
       127,
       "command=\"gone\" file=\"" + bin + "gone\" reason=\"'" + bin +
           "gone': command missing\" args=none"},
      {"command not trusted",
       {"open"},
       bin,
       126,
       "command=\"open\" file=\"" + bin + "open\" reason=\"'" + bin +
           "open': command file or directory not trusted: '" + bin +
           "open' is writable by its group\" args=none"},
      {"interpreter not trusted",
       {"script"},
       bin,
       126,
       "command=\"script\" file=\"" + bin + "script\" reason=\"'" + bin +
           "script': interpreter not trusted: '" + dir_ +
           "caller' is owned by user 65534, not user 0\" args=none"},
      {"where the caller cannot look",
       {"gone"},
       dir_ + "secret/",
       126,
       "command=\"gone\" file=\"" + dir_ +
           "secret/gone\" reason=\"'gone': command missing or not trusted: not shown to a caller "
           "who cannot look there\" args=none"},
      {"execution fails",
       {"noexec", "-x"},
       bin,
       126,
       "command=\"noexec\" file=\"" + bin + "noexec\" reason=\"'" + bin +
           "noexec': cannot run: Permission denied\" args=\"-x\"",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(
        WriteRules(c.rule_dir.empty() ? "restore* " + bin + "\n" : "* " + c.rule_dir + "\n"));
    const cs::RunResult run = Run(kSavewrap, c.args);
    EXPECT_EQ(c.status, run.status);
    const auto got = RecordsOf(run, c.ran_first ? 2 : 1);
    ASSERT_EQ(c.ran_first ? 2u : 1u, got.size()) << journald_.Log();
    if (c.ran_first) {
      EXPECT_EQ("5", got[0]["PRIORITY"]);
      EXPECT_THAT(got[0]["MESSAGE"].get<std::string>(), ::testing::StartsWith("run: "));
    }
    const nlohmann::json& refusal = got.back();
    EXPECT_EQ("4", refusal["PRIORITY"]);  // warning
    EXPECT_EQ("10", refusal["SYSLOG_FACILITY"]);
    EXPECT_EQ("savewrap", refusal["SYSLOG_IDENTIFIER"]);
    EXPECT_EQ(Start("refused") + c.fields, refusal["MESSAGE"]);
    // The reason is the line printed, without the launcher's name.
    if (c.status != 1) {
      EXPECT_NE(std::string::npos,
                refusal["MESSAGE"].get<std::string>().find(
                    "reason=\"" + run.err.substr(10, run.err.size() - 11) + "\""))
          << run.err;
    }
  }
}

TEST_F(LauncherJournalTest, EachLauncherUnderItsOwnNameWithTerminalAndDirectory) {
  const std::string odd = dir_ + "out/d\x1b[1m";
  ASSERT_TRUE(cs::MakeDirs(odd, 0755));
  struct Case {
    Launcher launcher;
    const char* command;
  };
  for (const Case& c : {Case{kLoadwrap, "restore"}, Case{kSvcwrap, "daemon"}}) {
    SCOPED_TRACE(c.launcher.name);
    const cs::RunResult run = Launch(c.launcher, {c.command}, {}, cs::kNobody, odd, TerminalInput);
    ASSERT_EQ(0, run.status) << run.err;
    const auto got = RecordsOf(run, 1);
    ASSERT_EQ(1u, got.size()) << journald_.Log();
    EXPECT_EQ(c.launcher.name, got[0]["SYSLOG_IDENTIFIER"]);
    EXPECT_THAT(got[0]["MESSAGE"].get<std::string>(),
                MatchesRegex("run: uid=65534 user=\"nobody\" tty=\"/dev/pts/[0-9]+\" cwd=\"" +
                             dir_ + "out/d\\\\x1b\\[1m\" command=\"" + c.command + "\" file=\"" +
                             dir_ + "bin/" + c.command + "\" args=none"));
  }
}

// Neither a missing log socket nor a full one keeps the command from running
// (a launcher that waited would be killed by the sandbox after 30 seconds).
TEST_F(LauncherJournalTest, CommandRunsWithoutALogSocketAndWithAFullOne) {
  ASSERT_EQ(0, kill(journald_.pid(), SIGSTOP));
  const int filler = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un log = {};
  log.sun_family = AF_UNIX;
  strcpy(log.sun_path, "/dev/log");
  ASSERT_EQ(0, connect(filler, reinterpret_cast<sockaddr*>(&log), sizeof log));
  const char kFiller[] = "<14>zul-filler: filler";
  while (send(filler, kFiller, sizeof kFiller - 1, 0) >= 0) {
  }
  ASSERT_EQ(EAGAIN, errno);
  cs::RunResult run = Run(kSavewrap, {"backup", "full"});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ("", run.err);
  EXPECT_TRUE(ReadRecord().present);
  ASSERT_EQ(0, kill(journald_.pid(), SIGCONT));
  close(filler);

  ASSERT_EQ(0, unlink("/run/systemd/journal/dev-log"));
  run = Run(kSavewrap, {"backup", "none"});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ("", run.err);
  EXPECT_TRUE(ReadRecord().present);
}

}  // namespace
