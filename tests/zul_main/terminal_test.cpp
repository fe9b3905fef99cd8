// zul_test on a terminal: line editing, history, Tab completion, Ctrl-C and
// asynchronous messages while a line is being typed, driven through a
// pseudo-terminal against rackd-sim on a port of its own choosing. Where the
// picture on the screen matters, a terminal emulator (libvterm) draws it.

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capture_test_util.h"
#include "child_process.h"
#include "test_support.h"
#include "xml_report.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// zul_test with its standard input, output and error on a pseudo-terminal
// (of `columns` columns and kRows rows, when columns is not 0).
constexpr int kRows = 60;

class Terminal {
 public:
  Terminal(int port, const std::string& home, int columns = 0)
      : Terminal(port, home, std::vector<std::string>(), columns) {}
  // With more options of zul_test.
  Terminal(int port, const std::string& home, const std::vector<std::string>& options,
           int columns = 0) {
    std::vector<std::string> args{kZulTest, "-p", std::to_string(port)};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    struct winsize size = {};
    size.ws_row = kRows;
    size.ws_col = static_cast<unsigned short>(columns);
    pid_ = forkpty(&master_, nullptr, nullptr, columns > 0 ? &size : nullptr);
    if (pid_ == 0) {
      setenv("HOME", home.c_str(), 1);
      setenv("TERM", "xterm", 1);
      execv(argv[0], argv.data());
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
  // Everything the program has written so far, after reading for up to
  // `ms` milliseconds more.
  const std::string& output(int ms) {
    output_ += readUntil(master_, std::string(), ms);
    return output_;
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
const char kCtrlC[] = "\x03";

// The rows a terminal of kRows x `columns` shows after `output`, each without
// its trailing blanks.
std::vector<std::string> screenOf(const std::string& output, int columns) {
  VTerm* vt = vterm_new(kRows, columns);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_reset(screen, 1);
  vterm_input_write(vt, output.data(), output.size());
  std::vector<std::string> rows;
  for (int row = 0; row < kRows; ++row) {
    char text[1024];
    VTermRect rect = {row, row + 1, 0, columns};
    size_t n = vterm_screen_get_text(screen, text, sizeof text, rect);
    std::string line(text, n);
    line.erase(line.find_last_not_of(' ') + 1);
    rows.push_back(line);
  }
  vterm_free(vt);
  return rows;
}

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

// A line wider than the terminal takes three rows; a notification that
// arrives meanwhile must take all of them off the screen, print below the
// output before it, and put the whole line back under itself.
TEST_F(TerminalTest, AsyncMessageRedrawsEveryRowOfAWideLine) {
  constexpr int kColumns = 40;
  Terminal term(sim_.port(), home_, kColumns);
  ASSERT_TRUE(term.ok());
  term.waitFor("Socket Open.\r\n>");
  const std::string line(100, 'x');
  term.type(line);
  auto xs = [&]() {
    size_t n = 0;
    for (const std::string& row : screenOf(term.output(0), kColumns)) {
      n += static_cast<size_t>(std::count(row.begin(), row.end(), 'x'));
    }
    return n;
  };
  for (int i = 0; i < 100 && xs() < line.size(); ++i) term.output(50);
  ASSERT_EQ(xs(), line.size());
  sim_.control("async P 8\n");
  term.waitFor("TRIP TIME");
  // Until the line is back below the message.
  std::vector<std::string> rows;
  for (int i = 0; i < 100; ++i) {
    rows = screenOf(term.output(50), kColumns);
    auto trip = std::find_if(rows.begin(), rows.end(), [](const std::string& r) {
      return r.compare(0, 9, "TRIP TIME") == 0;
    });
    if (trip != rows.end() && std::count(trip, rows.end(), std::string(21, 'x')) == 1) break;
  }
  std::string screen;
  for (const std::string& row : rows) screen += row + "\n";
  EXPECT_EQ(xs(), line.size()) << screen;
  EXPECT_THAT(screen, HasSubstr("Socket Open.\nDECODE HEADER :\n")) << screen;
  EXPECT_THAT(screen, HasSubstr("\n>" + std::string(39, 'x') + "\n" + std::string(40, 'x') + "\n" +
                                std::string(21, 'x') + "\n"))
      << screen;
  // The line goes on from where it was.
  term.type("\x15quit\r");
  EXPECT_EQ(term.finish(), 0);
}

TEST_F(TerminalTest, CtrlCDropsTheLineBeingTyped) {
  Terminal term(sim_.port(), home_);
  ASSERT_TRUE(term.ok());
  term.waitFor("Socket Open.\r\n>");
  term.type("help b");
  term.waitFor("help b");
  term.type(kCtrlC);
  term.waitFor(">");
  term.type("qgi\r");
  const std::string out = term.waitFor("Sending global IP query request");
  EXPECT_THAT(out, Not(HasSubstr("Unknown command")));
  EXPECT_THAT(out, Not(HasSubstr("(bd)")));
  term.type("quit\r");
  EXPECT_EQ(term.finish(), 0);
}

TEST_F(TerminalTest, CtrlCCancelsACommandAskingForItsValue) {
  Terminal term(sim_.port(), home_);
  ASSERT_TRUE(term.ok());
  term.waitFor("Socket Open.");
  term.type("sv\r");
  term.waitFor("New vport value? (hex)");
  // A refused value is asked for again, as ever; Ctrl-C gets out of it.
  term.type("zz\r");
  term.waitFor("New vport value? (hex)");
  term.type(kCtrlC);
  term.waitFor(">");
  term.type("cn\r");
  EXPECT_THAT(term.waitFor("TRIP TIME"), HasSubstr("HDR->VPORT    : 00000008"));
  term.type("quit\r");
  EXPECT_EQ(term.finish(), 0);
}

// Ctrl-C at the prompt is the terminal's: the recording and the report go
// on, and both are whole when the session ends as planned.
TEST_F(TerminalTest, CtrlCAtThePromptKeepsRecordingAndReporting) {
  if (!haveXmllint()) GTEST_SKIP() << "xmllint not installed (tools/install-deps)";
  const std::string recording = home_ + "/talk.pcap";
  const std::string report = home_ + "/report.xml";
  Terminal term(sim_.port(), home_, {"--record", recording, "--junit", report});
  ASSERT_TRUE(term.ok());
  term.waitFor("Socket Open.");
  term.type("qlb\r");
  term.waitFor("TRIP TIME");
  term.type("help b");
  term.waitFor("help b");
  term.type(kCtrlC);
  term.waitFor("^C");
  term.type("qlc\r");
  term.waitFor("TRIP TIME");
  term.type("expect QUERY_CSPS_RESPONSE\r");
  term.waitFor("ok 1 - expect QUERY_CSPS_RESPONSE");
  term.type("quit\r");
  EXPECT_EQ(term.finish(), 0);
  EXPECT_THAT(capture_test::recorded(recording),
              ElementsAre("> 10/11", "< 10/12", "> 10/14", "< 10/15"));
  const auto closing = capture_test::closingFrames(recording);
  ASSERT_EQ(closing.size(), 3u);
  EXPECT_NE(closing[0].first, sim_.port());  // the client closed first, at quit
  EXPECT_EQ(closing[0].second, capture_test::kFinAck);
  EXPECT_EQ(closing[1], std::make_pair(static_cast<uint16_t>(sim_.port()), capture_test::kFinAck));
  expectReport(report,
               {{"string(/testsuites/testsuite/@tests)", "1"}, {"count(//failure|//error)", "0"}});
  std::remove(recording.c_str());
  std::remove(report.c_str());
}

// While a script runs there is nothing to cancel: Ctrl-C on its terminal
// ends the run, with its recording and report, as the signal does anywhere.
TEST_F(TerminalTest, CtrlCWhileAScriptRunsEndsIt) {
  if (!haveXmllint()) GTEST_SKIP() << "xmllint not installed (tools/install-deps)";
  const std::string recording = home_ + "/script.pcap";
  const std::string report = home_ + "/script.xml";
  Terminal term(
      sim_.port(), home_,
      {"--record", recording, "--junit", report, "-s", "qlb\nexpect BPA_ASYNC within 60"});
  ASSERT_TRUE(term.ok());
  // The reply is decoded by the waiting expectation.
  term.waitFor("TRIP TIME");
  term.type(kCtrlC);
  EXPECT_EQ(term.finish(), 1000 + SIGINT);
  EXPECT_THAT(capture_test::recorded(recording), ElementsAre("> 10/11", "< 10/12"));
  const auto closing = capture_test::closingFrames(recording);
  ASSERT_EQ(closing.size(), 3u);
  EXPECT_NE(closing[0].first, sim_.port());
  expectReport(report,
               {{"string(//testcase[1]/error/@message)", "interrupted while waiting"},
                {"string(//testcase[2]/error/@message)", "the run was interrupted by a signal"}});
  std::remove(recording.c_str());
  std::remove(report.c_str());
}

// Root run with a HOME that another user owns: what that user puts at the
// history file's name is left alone, and the run goes on without history.
enum class Plant { kLink, kDanglingLink, kFifo, kOthersFile };

struct PlantCase {
  const char* name;
  Plant plant;
  const char* why;
};

void PrintTo(const PlantCase& c, std::ostream* os) { *os << c.name; }

class HistoryPlantTest : public TerminalTest, public ::testing::WithParamInterface<PlantCase> {
 protected:
  static constexpr uid_t kOther = 65534;
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run as root in another user's home";
    TerminalTest::SetUp();
    ASSERT_EQ(chown(home_.c_str(), kOther, kOther), 0);
    ASSERT_EQ(chmod(home_.c_str(), 0755), 0);
    // A file of root's that the other user must not get root to change.
    target_ = testing::TempDir() + "zul_history_target_" + std::to_string(getpid());
    std::ofstream(target_) << "root's own\n";
    ASSERT_EQ(chmod(target_.c_str(), 0644), 0);
  }
  void TearDown() override {
    std::remove(target_.c_str());
    TerminalTest::TearDown();
  }
  std::string target_;
};

TEST_P(HistoryPlantTest, IsLeftAloneAndSaidOnce) {
  const std::string history = historyPath();
  switch (GetParam().plant) {
    case Plant::kLink:
      ASSERT_EQ(symlink(target_.c_str(), history.c_str()), 0);
      break;
    case Plant::kDanglingLink:
      std::remove(target_.c_str());
      ASSERT_EQ(symlink(target_.c_str(), history.c_str()), 0);
      break;
    case Plant::kFifo:
      ASSERT_EQ(mkfifo(history.c_str(), 0666), 0);
      ASSERT_EQ(lchown(history.c_str(), kOther, kOther), 0);
      break;
    case Plant::kOthersFile:
      std::ofstream(history) << "_HiStOrY_V2_\nplanted\n";
      ASSERT_EQ(chown(history.c_str(), kOther, kOther), 0);
      break;
  }
  struct stat before;
  ASSERT_EQ(lstat(history.c_str(), &before), 0);

  Terminal term(sim_.port(), home_);
  ASSERT_TRUE(term.ok());
  term.waitFor(std::string("zul_test: not using the history file ") + history + ": " +
               GetParam().why + "\r\n");
  term.type("qgi\r");
  term.waitFor("Sending global IP query request");
  term.type("quit\r");
  EXPECT_EQ(term.finish(), 0);
  EXPECT_EQ(countOf(term.output(0), "not using the history file"), 1u);

  struct stat after;
  ASSERT_EQ(lstat(history.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_size, before.st_size);
  if (GetParam().plant == Plant::kDanglingLink) {
    EXPECT_NE(access(target_.c_str(), F_OK), 0) << "a file was made where the link points";
  } else {
    struct stat target;
    ASSERT_EQ(stat(target_.c_str(), &target), 0);
    EXPECT_EQ(target.st_mode & 07777, 0644u);
    EXPECT_EQ(fileText(target_), "root's own\n");
  }
  // No file left behind beside it either.
  DIR* dir = opendir(home_.c_str());
  ASSERT_NE(dir, nullptr);
  std::vector<std::string> names;
  while (const struct dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.' || std::string(e->d_name).size() > 2) names.push_back(e->d_name);
  }
  closedir(dir);
  EXPECT_EQ(names, std::vector<std::string>{".zul_test_history"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryPlantTest,
    ::testing::Values(PlantCase{"Link", Plant::kLink, "it is a symbolic link"},
                      PlantCase{"DanglingLink", Plant::kDanglingLink, "it is a symbolic link"},
                      PlantCase{"Fifo", Plant::kFifo, "it is not a regular file"},
                      PlantCase{"OthersFile", Plant::kOthersFile, "another user owns it"}),
    [](const ::testing::TestParamInfo<PlantCase>& info) { return std::string(info.param.name); });

// The history is replaced whole, never written in place: a name that was
// a hard link to another file no longer is.
TEST_F(TerminalTest, HistoryIsReplacedNotRewritten) {
  const std::string other = home_ + "/other";
  std::ofstream(other) << "_HiStOrY_V2_\nqlb\n";
  ASSERT_EQ(chmod(other.c_str(), 0600), 0);
  ASSERT_EQ(link(other.c_str(), historyPath().c_str()), 0);
  Terminal term(sim_.port(), home_);
  ASSERT_TRUE(term.ok());
  term.waitFor("Socket Open.");
  term.type(std::string(kUp) + "\r");
  term.waitFor("Sending local BPA query request");
  term.type("quit\r");
  EXPECT_EQ(term.finish(), 0);
  EXPECT_EQ(fileText(other), "_HiStOrY_V2_\nqlb\n");
  EXPECT_THAT(fileText(historyPath()), HasSubstr("qlb\nquit\n"));
  std::remove(other.c_str());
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
