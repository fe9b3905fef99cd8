// The audit record: its text (quoting, escaping and bounds), and how it
// reaches a real log daemon in a private namespace (journald_sandbox.h).
#include "launcher_audit.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "journald_sandbox.h"

using ::testing::EndsWith;

namespace {

// The facts carry no arguments of their own; Record() adds them from args.
struct RecordCase {
  const char* what;
  launcher::AuditFacts facts;
  std::vector<std::string> args;
  std::string record;
};

// Takes facts by value so that the table row stays unchanged. The pointers borrow from args and
// are needed only during the call; no null ends them, so arg_count is the only bound.
std::string Record(launcher::AuditFacts facts, const std::vector<std::string>& args) {
  std::vector<char*> pointers;
  for (const std::string& arg : args) pointers.push_back(const_cast<char*>(arg.c_str()));
  facts.args = pointers.data();
  facts.arg_count = static_cast<int>(pointers.size());
  return launcher::AuditRecord(facts);
}

// With reason left null the expected records begin with "run:", and with a reason they begin with
// "refused:".
launcher::AuditFacts Facts(const char* command, const char* reason = nullptr) {
  launcher::AuditFacts facts;
  facts.uid = 65534;
  facts.user = "nobody";
  facts.tty = "/dev/pts/3";
  facts.cwd = "/home/u";
  facts.command = command;
  facts.file = "/console/bin/backup";
  facts.reason = reason;
  return facts;
}

TEST(AuditRecordTest, QuotesAndEscapesWhatTheCallerGives) {
  // Only the user ID and the reason are set. The other fields must show as a bare none, which
  // differs from a quoted value that happens to read "none".
  launcher::AuditFacts absent;
  absent.uid = 4242;
  absent.reason = "usage: savewrap <command> <options>";
  // 300 characters is the longest value shown in full, and one more brings the mark. The limit
  // counts the escaped text: 299 letters and a \x01 would need 303, so the whole escape is
  // dropped.
  const std::string a300(300, 'a');
  const RecordCase cases[] = {
      {"a run",
       Facts("backup"),
       {"-a", "two words", ""},
       "run: uid=65534 user=\"nobody\" tty=\"/dev/pts/3\" cwd=\"/home/u\" command=\"backup\" "
       "file=\"/console/bin/backup\" args=\"-a\" \"two words\" \"\""},
      {"a refusal without options",
       Facts("backup", "'backup': command missing"),
       {},
       "refused: uid=65534 user=\"nobody\" tty=\"/dev/pts/3\" cwd=\"/home/u\" command=\"backup\" "
       "file=\"/console/bin/backup\" reason=\"'backup': command missing\" args=none"},
      {"nothing known",
       absent,
       {},
       "refused: uid=4242 user=none tty=none cwd=none command=none file=none "
       "reason=\"usage: savewrap <command> <options>\" args=none"},
      {"quotes, backslashes, control characters and bytes beyond ASCII",
       Facts("b\"a\\c\x1b[2J"),
       {"x\x01y\n", "\x7f\xc3\xa9\t"},
       "run: uid=65534 user=\"nobody\" tty=\"/dev/pts/3\" cwd=\"/home/u\" "
       "command=\"b\\\"a\\\\c\\x1b[2J\" file=\"/console/bin/backup\" "
       "args=\"x\\x01y\\x0a\" \"\\x7f\\xc3\\xa9\\x09\""},
      {"a value of the longest length shown",
       Facts("backup"),
       {a300},
       "run: uid=65534 user=\"nobody\" tty=\"/dev/pts/3\" cwd=\"/home/u\" command=\"backup\" "
       "file=\"/console/bin/backup\" args=\"" +
           a300 + "\""},
      {"a longer value is cut with a mark",
       Facts("backup"),
       {a300 + "b", "-x"},
       "run: uid=65534 user=\"nobody\" tty=\"/dev/pts/3\" cwd=\"/home/u\" command=\"backup\" "
       "file=\"/console/bin/backup\" args=\"" +
           a300 + "\"[...] \"-x\""},
      {"an escape is never cut in two",
       Facts("backup"),
       {std::string(299, 'a') + "\x01"},
       "run: uid=65534 user=\"nobody\" tty=\"/dev/pts/3\" cwd=\"/home/u\" command=\"backup\" "
       "file=\"/console/bin/backup\" args=\"" +
           std::string(299, 'a') + "\"[...]"},
  };
  for (const RecordCase& c : cases) {
    EXPECT_EQ(c.record, Record(c.facts, c.args)) << c.what;
  }
}

// The working directory and the reason are long as well, so the arguments compete with them for
// the room in the record.
TEST(AuditRecordTest, ArgumentsThatDoNotFitAreLeftOutWithAMark) {
  const std::string long_cwd(1000, '/');
  const std::string reason(1000, 'r');
  launcher::AuditFacts facts = Facts("backup");
  facts.cwd = long_cwd.c_str();
  facts.reason = reason.c_str();
  for (size_t count : {size_t{10}, size_t{100}, size_t{1000}}) {
    const std::vector<std::string> args(count, std::string(100000, 'x'));
    const std::string record = Record(facts, args);
    EXPECT_LE(record.size(), launcher::kMaxRecordLength) << count;
    // The first mark belongs to the last argument shown, which is itself cut; the second stands
    // for the arguments left out after it.
    EXPECT_THAT(record, EndsWith("\"[...] [...]")) << count;
  }
  // Every argument that fits is there.
  const std::vector<std::string> few = {"-a", "-b"};
  EXPECT_THAT(Record(facts, few), EndsWith(" args=\"-a\" \"-b\""));
}

}  // namespace

namespace {

// What WriteAuditRecord does with a real log daemon, a full log socket and
// none at all.
class AuditLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // A skip in SetUp() also keeps the test body from running, so the tests below can rely on a
    // started daemon.
    if (!journald_.Start(&why)) GTEST_SKIP() << why;
  }

  // Each test gets a new fixture object and so starts its own daemon.
  zul_test::JournaldSandbox journald_;
};

TEST_F(AuditLogTest, RecordReachesTheLogAsAuthprivWithIdentityAndProcessId) {
  struct Case {
    int priority;
    const char* text;
    const char* priority_field;
  };
  // The journal returns priorities as decimal text: LOG_NOTICE is 5 and LOG_WARNING is 4.
  const Case cases[] = {{LOG_NOTICE, "run: one", "5"}, {LOG_WARNING, "refused: two", "4"}};
  for (const Case& c : cases) launcher::WriteAuditRecord("zul-audit", c.priority, c.text);
  const auto got = journald_.WaitForRecords({"SYSLOG_IDENTIFIER=zul-audit"}, 2);
  // Stops the test on a wrong count, since the loop below uses the same index for got and cases.
  // It also expects the records in the order they were written.
  ASSERT_EQ(2u, got.size()) << journald_.Log();
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(cases[i].text, got[i]["MESSAGE"]);
    EXPECT_EQ(cases[i].priority_field, got[i]["PRIORITY"]);
    EXPECT_EQ("10", got[i]["SYSLOG_FACILITY"]);  // authpriv
    EXPECT_EQ(std::to_string(getpid()), got[i]["SYSLOG_PID"]);
  }
}

int alarms = 0;
void CountAlarm(int) { ++alarms; }

// Whatever the caller left for SIGALRM is there again afterwards, and no
// timer runs.
TEST_F(AuditLogTest, LeavesTheAlarmSignalAsItWasAndNoTimerRunning) {
  struct Case {
    const char* what;
    void (*handler)(int);
    bool blocked;
    bool pending;
  };
  // No row is pending without being blocked, because an unblocked signal would be delivered at
  // once by raise().
  const Case cases[] = {
      {"caught, blocked and pending", CountAlarm, true, true},
      {"caught, blocked", CountAlarm, true, false},
      {"caught", CountAlarm, false, false},
      {"ignored", SIG_IGN, false, false},
      {"default, blocked", SIG_DFL, true, false},
  };
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    alarms = 0;
    struct sigaction action = {};
    action.sa_handler = c.handler;
    // The handler is in place before the mask is opened, so the signal never meets the previous
    // row's action.
    ASSERT_EQ(0, sigaction(SIGALRM, &action, nullptr));
    ASSERT_EQ(0, sigprocmask(c.blocked ? SIG_BLOCK : SIG_UNBLOCK, &alarm_only, nullptr));
    if (c.pending) {
      // The signal is blocked here, so it stays pending instead of running the handler.
      ASSERT_EQ(0, raise(SIGALRM));
    }

    launcher::WriteAuditRecord("zul-audit", LOG_NOTICE, c.what);

    struct sigaction now;
    ASSERT_EQ(0, sigaction(SIGALRM, nullptr, &now));
    EXPECT_EQ(c.handler, now.sa_handler);
    sigset_t mask, pending;
    // With a null set the first argument is ignored and the mask is only read.
    ASSERT_EQ(0, sigprocmask(SIG_BLOCK, nullptr, &mask));
    ASSERT_EQ(0, sigpending(&pending));
    EXPECT_EQ(c.blocked, sigismember(&mask, SIGALRM) == 1);
    // Works both ways: the caller's pending signal must not be consumed, and no alarm may be left
    // behind where none was pending.
    EXPECT_EQ(c.pending, sigismember(&pending, SIGALRM) == 1);
    EXPECT_EQ(0, alarms);
    struct itimerval timer;
    ASSERT_EQ(0, getitimer(ITIMER_REAL, &timer));
    // Neither part is negative, so a sum of zero means that both are zero and the timer is
    // disarmed.
    EXPECT_EQ(0, timer.it_value.tv_sec + timer.it_value.tv_usec);
    EXPECT_EQ(0, timer.it_interval.tv_sec + timer.it_interval.tv_usec);
    // The pending signal is the caller's still.
    ASSERT_EQ(0, sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr));
    // A pending signal is delivered before sigprocmask() returns, so the count is final here. It
    // also leaves nothing pending for the next row.
    EXPECT_EQ(c.pending ? 1 : 0, alarms);
  }
  // One record for each row: no state of the alarm signal kept the text from being logged.
  EXPECT_EQ(5u, journald_.WaitForRecords({"SYSLOG_IDENTIFIER=zul-audit"}, 5).size());
}

// A log daemon that reads nothing fills the socket; the record is then
// given up instead of waited for (a test that hung here would time out).
TEST_F(AuditLogTest, AFullLogSocketIsGivenUp) {
  // A stopped daemon keeps its socket open but reads nothing from it.
  ASSERT_EQ(0, kill(journald_.pid(), SIGSTOP));
  // Nonblocking, so that the loop below ends with an error once the socket is full instead of
  // hanging.
  const int filler = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un log = {};
  log.sun_family = AF_UNIX;
  strcpy(log.sun_path, "/dev/log");
  ASSERT_EQ(0, connect(filler, reinterpret_cast<sockaddr*>(&log), sizeof log));
  const char kFiller[] = "<14>zul-filler: filler";
  int sent = 0;
  while (send(filler, kFiller, sizeof kFiller - 1, 0) >= 0) ++sent;
  // EAGAIN shows that the loop ended on a full socket and not on a missing one.
  EXPECT_EQ(EAGAIN, errno);
  EXPECT_GT(sent, 0);

  launcher::WriteAuditRecord("zul-audit", LOG_WARNING, "while full");

  // The daemon has to run again before the log can receive the next record.
  ASSERT_EQ(0, kill(journald_.pid(), SIGCONT));
  close(filler);
  // Once it reads again, records arrive again.
  launcher::WriteAuditRecord("zul-audit", LOG_NOTICE, "after");
  // Matching on the message leaves out the filler lines and whatever became of "while full".
  const auto got = journald_.WaitForRecords({"MESSAGE=after"}, 1);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("zul-audit", got[0]["SYSLOG_IDENTIFIER"]);
}

TEST_F(AuditLogTest, WithoutALogSocketNothingIsWritten) {
  // Removes only the name of the socket. The daemon still runs, so the log can be queried below
  // and an empty answer means something.
  ASSERT_EQ(0, unlink("/run/systemd/journal/dev-log"));
  launcher::WriteAuditRecord("zul-audit", LOG_WARNING, "nowhere");
  struct itimerval timer;
  ASSERT_EQ(0, getitimer(ITIMER_REAL, &timer));
  EXPECT_EQ(0, timer.it_value.tv_sec + timer.it_value.tv_usec);
  EXPECT_TRUE(journald_.Records({"SYSLOG_IDENTIFIER=zul-audit"}).empty());
}

}  // namespace
