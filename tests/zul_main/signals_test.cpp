// The signals that end zul_test: a signal runs the finishers once and then
// still ends the process by itself; SIGINT at the terminal is only noted;
// a signal nothing needs keeps its default action, and one the process was
// started with ignored stays ignored. Every case runs in a child process,
// which takes the signals; the finishers write to a pipe the test reads.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "zul_signals.h"

namespace {

using zul_signals::addFinisher;
using zul_signals::removeFinisher;
using zul_signals::setTerminalInterrupt;

int g_pipe = -1;

void say(char c) {
  if (write(g_pipe, &c, 1) != 1) _exit(99);
}
void finisherA() { say('a'); }
void finisherB() { say('b'); }
// A second ending signal while the finishers run.
void finisherRaising() {
  say('r');
  raise(SIGHUP);
}

constexpr int kAnySignal = -1;

struct SignalCase {
  const char* name;
  void (*body)();
  // The signal that ended the child, kAnySignal, or 0 when it exited with
  // status 0.
  int ended_by;
  const char* written;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

void endWith(int signal_number) {
  addFinisher(finisherA);
  addFinisher(finisherB);
  raise(signal_number);
}

const SignalCase kCases[] = {
    {"SigintRunsTheFinishersThenEnds", [] { endWith(SIGINT); }, SIGINT, "ab"},
    {"SigtermRunsTheFinishersThenEnds", [] { endWith(SIGTERM); }, SIGTERM, "ab"},
    {"SighupRunsTheFinishersThenEnds", [] { endWith(SIGHUP); }, SIGHUP, "ab"},
    {"RemovedFinisherDoesNotRun",
     [] {
       addFinisher(finisherA);
       addFinisher(finisherB);
       removeFinisher(finisherA);
       raise(SIGTERM);
     },
     SIGTERM, "b"},
    {"FinishersRunOnceWhenASecondSignalComes",
     [] {
       addFinisher(finisherRaising);
       raise(SIGTERM);
     },
     kAnySignal, "r"},
    {"CtrlCAtTheTerminalIsOnlyNoted",
     [] {
       addFinisher(finisherA);
       setTerminalInterrupt(true);
       raise(SIGINT);
       say(zul_signals::takeInterrupt() ? 'n' : '-');
       say(zul_signals::takeInterrupt() ? 'n' : '-');
     },
     0, "n-"},
    {"SigtermAtTheTerminalStillEnds",
     [] {
       addFinisher(finisherA);
       setTerminalInterrupt(true);
       raise(SIGTERM);
     },
     SIGTERM, "a"},
    {"SigintEndsAgainAfterTheTerminal",
     [] {
       addFinisher(finisherA);
       setTerminalInterrupt(true);
       setTerminalInterrupt(false);
       raise(SIGINT);
     },
     SIGINT, "a"},
    {"SignalWhileBlockedEndsTheProcessAfterwards",
     [] {
       addFinisher(finisherA);
       {
         zul_signals::Blocked blocked;
         raise(SIGTERM);
         say('w');
       }
       say('x');
     },
     SIGTERM, "wa"},
    {"IgnoredSignalStaysIgnored",
     [] {
       signal(SIGHUP, SIG_IGN);
       addFinisher(finisherA);
       raise(SIGHUP);
       say('i');
       raise(SIGTERM);
     },
     SIGTERM, "ia"},
    {"NothingNeededLeavesTheDefaultAction",
     [] {
       addFinisher(finisherA);
       setTerminalInterrupt(true);
       removeFinisher(finisherA);
       setTerminalInterrupt(false);
       for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
         struct sigaction now = {};
         sigaction(signal_number, nullptr, &now);
         say(now.sa_handler == SIG_DFL ? 'd' : '-');
       }
     },
     0, "ddd"},
};

class SignalsTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalsTest, EndsAsTheCaseSays) {
  const SignalCase& c = GetParam();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    g_pipe = fds[1];
    c.body();
    _exit(0);
  }
  close(fds[1]);
  std::string written;
  char buf[64];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) break;
    written.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(written, c.written);
  if (c.ended_by == 0) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  } else if (c.ended_by == kAnySignal) {
    EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
  } else {
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.ended_by);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SignalsTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
