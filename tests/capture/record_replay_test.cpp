// zul_test --record and rackd-sim --replay as users run them: a session
// recorded against rackd-sim and replayed reads the same, a request the
// recording lacks is reported, files that cannot be used are refused in one
// line, and a recording is whole however zul_test ends. Every case runs in
// its own network namespace, so port 8877 is ours.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "capture_reader.h"
#include "capture_test_util.h"
#include "child_process.h"
#include "link_decode.h"
#include "packet_wire.h"
#include "test_support.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the real zul_test and rackd-sim programs as child processes and checks their exit status,
// output and recordings. The replay tests record a session against a live rackd-sim, end that
// server, then run zul_test against a second one that answers from the recording. Where a test
// needs control of the connection, a Listener in the test stands in for the server. The fixture
// starts the programs and deletes the files, and both servers use the same port, so they have to
// run one after the other.
const std::string kWalkthrough = std::string(ZUL_SOURCE_DIR) + "/demo/walkthrough.zul";
// Doubles as the sign that the server takes connections; the newline makes the wait cover the
// complete line.
constexpr const char* kListening = "listening on 127.0.0.1:8877\n";

// A file for a child's standard error, read back as text.
class ErrFile {
 public:
  // Declare it before the Child that writes to it: locals are destroyed in reverse order, so the
  // file is then removed after the Child is gone.
  explicit ErrFile(const std::string& name) : path_(capture_test::tempPath(name + ".err")) {}
  ~ErrFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }
  std::string text() const { return fileText(path_); }

 private:
  std::string path_;
};

class RecordReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp() keeps the test body from running, so a partial build gives skipped tests
    // instead of failures.
    if (!executable(kZulTest)) GTEST_SKIP() << "zul_test not built";
    if (!executable(kRackdSim)) GTEST_SKIP() << "rackd-sim not built";
  }
  void TearDown() override {
    for (const std::string& f : files_) std::remove(f.c_str());
  }
  std::string file(const std::string& name) {
    // Only registers the name for TearDown() and creates nothing, so it also serves for a file
    // that must be missing.
    files_.push_back(capture_test::tempPath(name));
    return files_.back();
  }

  // Starts rackd-sim with `args`, its standard error into `err`.
  std::unique_ptr<Child> server(const std::vector<std::string>& args, const ErrFile& err) {
    std::vector<std::string> argv{kRackdSim};
    argv.insert(argv.end(), args.begin(), args.end());
    auto sim = std::make_unique<Child>(argv, ChildSetup{true, {}, err.path(), {}});
    // Waiting here keeps zul_test from connecting too early. The check is not fatal, so the Child
    // is returned even if the line never came.
    EXPECT_THAT(sim->waitFor(kListening), HasSubstr(kListening)) << err.text();
    return sim;
  }

  // Stops rackd-sim as an operator does and returns its status.
  static int stop(Child& sim) {
    // An ordinary status after this shows that rackd-sim handles the signal: finish() gives 1000
    // plus the signal number for a program that a signal ended.
    kill(sim.pid(), SIGTERM);
    return sim.finish();
  }

  // Runs zul_test to its end with `args` and no input; returns its status.
  static int run(const std::vector<std::string>& args, std::string* out,
                 const std::string& err_path = "") {
    std::vector<std::string> argv{kZulTest};
    argv.insert(argv.end(), args.begin(), args.end());
    Child zul(argv, ChildSetup{true, {}, err_path, {}});
    // Waits for the end before the output is taken, so `out` gets all of it.
    const int status = zul.finish();
    *out = zul.output();
    return status;
  }

  std::vector<std::string> files_;
};

TEST_F(RecordReplayTest, ReplayedSessionReadsLikeTheRecordedOne) {
  const std::string recording = file("walkthrough.pcap");
  std::string live, replayed;
  {
    ErrFile err("live");
    // The block destroys this server before the replaying one needs the port.
    auto sim = server({}, err);
    ASSERT_EQ(run({"--record", recording, "--wait", "5", "-f", kWalkthrough}, &live), 0) << live;
  }
  ErrFile err("replay");
  auto sim = server({"--replay", recording, "--replay-strict"}, err);
  ASSERT_EQ(run({"--wait", "5", "-f", kWalkthrough}, &replayed), 0) << replayed;
  // In strict mode a divergence ends with status 3, so 0 with an empty error file means that each
  // request found its match and none was left over.
  EXPECT_EQ(stop(*sim), 0) << err.text();
  EXPECT_EQ(err.text(), "");
  EXPECT_THAT(live, HasSubstr("CAGE NUMBER   :       01"));  // the session got its replies
  // Trip times are measured anew in each run and have to be masked before comparing.
  EXPECT_EQ(maskTripTimes(replayed), maskTripTimes(live));
}

struct DivergeCase {
  const char* name;
  bool strict;
  int status;
};

void PrintTo(const DivergeCase& c, std::ostream* os) { *os << c.name; }

// The fixture derives from plain Test, so the parameter comes in through WithParamInterface.
class DivergeTest : public RecordReplayTest, public ::testing::WithParamInterface<DivergeCase> {};

TEST_P(DivergeTest, RequestTheRecordingLacksGetsItsFailureAndALine) {
  const DivergeCase& c = GetParam();
  const std::string recording = file("qlb.pcap");
  std::string out;
  {
    ErrFile err("live");
    auto sim = server({}, err);
    ASSERT_EQ(run({"--record", recording, "--wait", "5", "-s", "qlb"}, &out), 0) << out;
  }
  ErrFile err("replay");
  std::vector<std::string> args{"--replay", recording};
  if (c.strict) args.push_back("--replay-strict");
  auto sim = server(args, err);
  // Only qlb was recorded, so qlc finds no match; zul_test still ends with 0 because it did get an
  // answer.
  ASSERT_EQ(run({"--wait", "5", "-s", "qlc"}, &out), 0) << out;
  // QUERY_CSPS_FAILURE with HS_MSG_TIME_OUT.
  EXPECT_THAT(out, HasSubstr("HDR->MINOR    :       16\n"));
  EXPECT_THAT(out, HasSubstr("PAYLOAD HEX   : ec030000 \n"));
  // Both modes write the same lines and differ only in this status, 3 or 0. Stopping first also
  // lets the closing summary reach the file before it is read.
  EXPECT_EQ(stop(*sim), c.status);
  const std::string text = err.text();
  EXPECT_THAT(text, StartsWith("rackd-sim: replay: client 1: no recorded request matches major 10 "
                               "minor 14 vport 0 length 0 in connection 1 (127.0.0.1:"));
  EXPECT_THAT(text, HasSubstr(" -> 127.0.0.1:8877); answered with its failure (HS_MSG_TIME_OUT)\n"
                              "rackd-sim: replay: client 1 ended with 1 recorded request not "
                              "sent of connection 1 ("));
  EXPECT_THAT(text, HasSubstr("\nrackd-sim: replay diverged: 1 request without a match, 1 "
                              "recorded request not sent\n"));
}

INSTANTIATE_TEST_SUITE_P(Cases, DivergeTest,
                         ::testing::Values(DivergeCase{"Strict", true, 3},
                                           DivergeCase{"NotStrict", false, 0}),
                         [](const ::testing::TestParamInfo<DivergeCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(RecordReplayTest, ReplayFileThatCannotBeUsedIsRefusedInOneLine) {
  const std::string text = file("text");
  std::ofstream(text) << "not a capture\n";
  const std::string empty_capture = file("empty.pcap");
  capture_test::writePcap(empty_capture, DLT_EN10MB, {});
  const struct {
    std::string path;
    const char* reason;
  } cases[] = {
      {file("missing"), "cannot open: No such file or directory"},
      {text, "not a capture file"},
      {empty_capture, "holds no connection that carries hardware-server messages"},
  };
  for (const auto& c : cases) {
    ErrFile err("refused");
    Child sim({kRackdSim, "--replay", c.path}, ChildSetup{true, {}, err.path(), {}});
    EXPECT_EQ(sim.finish(), 2) << c.path;
    // Empty output means that the server never announced itself as listening.
    EXPECT_EQ(sim.output(), "") << c.path;
    EXPECT_EQ(err.text(), "rackd-sim: " + c.path + ": " + c.reason + "\n");
  }
  ErrFile err("strict-alone");
  Child sim({kRackdSim, "--replay-strict"}, ChildSetup{true, {}, err.path(), {}});
  EXPECT_EQ(sim.finish(), 2);
  EXPECT_EQ(err.text(), "rackd-sim: --replay-strict needs --replay FILE\n");
}

TEST_F(RecordReplayTest, RecordingThatCannotBeCreatedStopsBeforeConnecting) {
  Listener listener(8877);
  ASSERT_TRUE(listener.ok());
  ErrFile err("record");
  std::string out;
  EXPECT_EQ(run({"--record", "/nonexistent-folder/talk.pcap", "-s", "qlb"}, &out, err.path()), 2);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err.text(),
            "zul_test: cannot create /nonexistent-folder/talk.pcap: No such file or directory\n");
  // zul_test has ended by now, so a connection it made would already be queued and accept() would
  // return it.
  EXPECT_EQ(listener.accept(300), -1) << "zul_test connected";
}

using capture_test::kFinAck;

TEST_F(RecordReplayTest, RecordingEndsWithTheServersCloseWhenTheServerDrops) {
  Listener listener(8877);
  ASSERT_TRUE(listener.ok());
  const std::string recording = file("dropped.pcap");
  Child zul({kZulTest, "--record", recording, "--wait", "5", "-s", "qlb"}, true);
  const int fd = listener.accept(kWaitMs);
  ASSERT_GE(fd, 0);
  // Takes the whole 30-byte query before closing, because closing a socket with unread data sends
  // a reset instead of an ordinary FIN.
  EXPECT_EQ(readAtLeast(fd, 30, kWaitMs).size(), 30u);
  close(fd);
  EXPECT_EQ(zul.finish(), 137);
  EXPECT_THAT(capture_test::recorded(recording), ::testing::ElementsAre("> 10/11"));
  const auto closing = capture_test::closingFrames(recording);
  ASSERT_EQ(closing.size(), 3u);
  EXPECT_EQ(closing[0], std::make_pair(uint16_t{8877}, kFinAck));
  // The client's port is picked by the system, so the test can only say that it is not the
  // server's.
  EXPECT_NE(closing[1].first, 8877);
  EXPECT_EQ(closing[1].second, kFinAck);
}

class EndingSignalTest : public RecordReplayTest, public ::testing::WithParamInterface<int> {};

TEST_P(EndingSignalTest, RecordingIsWholeAndTheSignalStillEndsTheProgram) {
  const int sig = GetParam();
  ErrFile err("live");
  auto sim = server({}, err);
  const std::string recording = file("signal.pcap");
  Child zul({kZulTest, "--record", recording});
  zul.type("qlb\n");
  // The trip time appears once the reply is in, so the signal cannot arrive before both messages
  // have passed.
  ASSERT_THAT(zul.waitFor("TRIP TIME"), HasSubstr("TRIP TIME"));
  kill(zul.pid(), sig);
  // For SIGTERM this is 1015: the program finishes its recording and still dies of the signal, as
  // its parent expects, instead of exiting normally.
  EXPECT_EQ(zul.finish(), 1000 + sig);
  EXPECT_THAT(capture_test::recorded(recording), ::testing::ElementsAre("> 10/11", "< 10/12"));
  const auto closing = capture_test::closingFrames(recording);
  ASSERT_EQ(closing.size(), 3u);
  EXPECT_NE(closing[0].first, 8877);  // the client closed first
  EXPECT_EQ(closing[0].second, kFinAck);
  EXPECT_EQ(closing[1], std::make_pair(uint16_t{8877}, kFinAck));
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignalTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // Gives INT, TERM or HUP, which are valid in test names.
                           return std::string(sigabbrev_np(info.param));
                         });

}  // namespace
