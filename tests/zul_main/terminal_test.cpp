// zul_test on a terminal: line editing, history, Tab completion and
// asynchronous messages while a line is being typed, driven through a
// pseudo-terminal against rackd-sim on a port of its own choosing.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_support.h"

namespace {

using ::testing::HasSubstr;

// zul_test with its standard input, output and error on a pseudo-terminal.
class Terminal {
 public:
  Terminal(int port, const std::string& home) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      setenv("HOME", home.c_str(), 1);
      setenv("TERM", "xterm", 1);
      std::string p = std::to_string(port);
      execl(kZulTest.c_str(), kZulTest.c_str(), "-p", p.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  bool ok() const { return pid_ > 0 && master_ >= 0; }
  pid_t pid() const { return pid_; }
  void type(const std::string& keys) {
    if (write(master_, keys.data(), keys.size()) < 0) ADD_FAILURE() << "cannot type";
  }
  // Waits until `text` appears in the output after everything seen by
  // earlier waits; returns that new output.
  std::string waitFor(const std::string& text) {
    for (;;) {
      size_t at = output_.find(text, seen_);
      if (at != std::string::npos) {
        std::string fresh = output_.substr(seen_, at + text.size() - seen_);
        seen_ = at + text.size();
        return fresh;
      }
      std::string more = readUntil(master_, text, kWaitMs);
      if (more.empty()) {
        ADD_FAILURE() << "no \"" << text << "\" in:\n" << output_.substr(seen_);
        return std::string();
      }
      output_ += more;
    }
  }
  int finish() {
    for (int waited_ms = 0; waited_ms < kWaitMs; waited_ms += 10) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
      }
      // Once the program has closed the terminal, reading fails at once.
      output_ += readUntil(master_, std::string(), 10);
      usleep(10000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  std::string output_;
  size_t seen_ = 0;
};

const char kUp[] = "\x1b[A";
const char kLeft[] = "\x1b[D";

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!executable(kZulTest) || !executable(kRackdSim)) GTEST_SKIP() << "programs not built";
    ASSERT_GT(sim_.port(), 0);
    home_ = testing::TempDir() + "zul_terminal_" + std::to_string(getpid());
    mkdir(home_.c_str(), 0700);
    std::remove(historyPath().c_str());
  }
  void TearDown() override {
    std::remove(historyPath().c_str());
    rmdir(home_.c_str());
  }
  std::string historyPath() const { return home_ + "/.zul_test_history"; }
  Simulator sim_;
  std::string home_;
};

TEST_F(TerminalTest, ArrowKeysEditTheLine) {
  Terminal term(sim_.port(), home_);
  ASSERT_TRUE(term.ok());
  term.waitFor("Socket Open.");
  // "lb", two steps left, "q" in front: "qlb".
  term.type(std::string("lb") + kLeft + kLeft + "q\r");
  term.waitFor("Sending local BPA query request");
  EXPECT_THAT(term.waitFor("TRIP TIME"), HasSubstr("VPORT LIST    : 00000008 00000009"));
  // Backspace rubs out a typo.
  term.type("qgx\x7fi\r");
  term.waitFor("Sending global IP query request");
  term.type("quit\r");
  EXPECT_EQ(term.finish(), 0);
}

TEST_F(TerminalTest, UpArrowRecallsTheLastLineInTheRunAndTheNext) {
  {
    Terminal term(sim_.port(), home_);
    ASSERT_TRUE(term.ok());
    term.waitFor("Socket Open.");
    term.type("qgi\r");
    term.waitFor("Sending global IP query request");
    term.waitFor("TRIP TIME");
    term.type(std::string(kUp) + "\r");
    term.waitFor("Sending global IP query request");
    term.type("quit\r");
    EXPECT_EQ(term.finish(), 0);
  }
  const std::string history = fileText(historyPath());
  EXPECT_THAT(history, HasSubstr("qgi"));
  struct stat st;
  ASSERT_EQ(stat(historyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "history readable by others";

  Terminal again(sim_.port(), home_);
  ASSERT_TRUE(again.ok());
  again.waitFor("Socket Open.");
  // The newest line is "quit"; the one before it is "qgi".
  again.type(std::string(kUp) + kUp + "\r");
  again.waitFor("Sending global IP query request");
  again.type("quit\r");
  EXPECT_EQ(again.finish(), 0);
}

TEST_F(TerminalTest, HistoryOfASessionEndedBySignalIsKept) {
  {
    Terminal term(sim_.port(), home_);
    ASSERT_TRUE(term.ok());
    term.waitFor("Socket Open.");
    // Completion leaves "query global " behind; the history keeps no blank.
    term.type("query gl\t");
    term.waitFor("obal ");
    term.type("i\t\r");
    term.waitFor("TRIP TIME");
    kill(term.pid(), SIGTERM);
    EXPECT_EQ(term.finish(), 1000 + SIGTERM);
  }
  const std::string history = fileText(historyPath());
  EXPECT_THAT(history, HasSubstr("query\\040global\\040ips\n")) << "history file:\n" << history;
}

TEST_F(TerminalTest, TabCompletesCommandWordsAndHelpTopics) {
  Terminal term(sim_.port(), home_);
  ASSERT_TRUE(term.ok());
  term.waitFor("Socket Open.");
  // "gl" fits only "global"; then "b" only "bpas".
  term.type("query gl\t");
  term.waitFor("obal ");
  term.type("b\t\r");
  term.waitFor("Sending global BPA query request");
  term.type("help reg\t\r");
  term.waitFor("(swm) scom mask");
  term.type("quit\r");
  EXPECT_EQ(term.finish(), 0);
}

TEST_F(TerminalTest, TabCompletesTheExpectCommandAndMessageNames) {
  Terminal term(sim_.port(), home_);
  ASSERT_TRUE(term.ok());
  term.waitFor("Socket Open.");
  term.type("qlb\r");
  term.waitFor("TRIP TIME");
  // "exp" fits only "expect"; "QUERY_BPAS_R" only one message name.
  term.type("exp\t");
  term.waitFor("ect ");
  term.type("QUERY_BPAS_R\t\r");
  term.waitFor("ok 1 - expect QUERY_BPAS_RESPONSE");
  term.type("help exp\t\r");
  term.waitFor("expect NAME [KEY=VALUE]...");
  term.type("quit\r");
  EXPECT_EQ(term.finish(), 0);
}

TEST_F(TerminalTest, AsyncMessageKeepsTheHalfTypedLine) {
  Terminal term(sim_.port(), home_);
  ASSERT_TRUE(term.ok());
  // The prompt is up, so the editor reads (and echoes) each key as it comes.
  term.waitFor("Socket Open.\r\n>");
  term.type("help b");
  term.waitFor("help b");
  sim_.control("async P 8\n");
  term.waitFor("DCA ASYNC     : POWER ON COMPLETE");
  // The prompt and the text typed so far come back below the message, and
  // the line goes on from there.
  term.waitFor(">help b");
  term.type("pa\r");
  term.waitFor("(bd)  bpa debug");
  term.type("quit\r");
  EXPECT_EQ(term.finish(), 0);
}

TEST_F(TerminalTest, PromptedValueAndEndOfInput) {
  Terminal term(sim_.port(), home_);
  ASSERT_TRUE(term.ok());
  term.waitFor("Socket Open.");
  term.type("sv\r");
  term.waitFor("New vport value? (hex)");
  term.type("10\rcn\r");
  EXPECT_THAT(term.waitFor("TRIP TIME"), HasSubstr("HDR->VPORT    : 00000010"));
  term.type("\x04");
  term.waitFor("Reached EOF.");
  EXPECT_EQ(term.finish(), 0);
}

}  // namespace
