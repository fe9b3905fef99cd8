// The built program checking itself: expect commands in scripts against
// rackd-sim, --echo, --brief, the time and line of --json objects, and the
// JUnit report (read back with xmllint) at the end of a run, when the
// connection drops and when a signal ends the run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "capture_test_util.h"
#include "child_process.h"
#include "test_support.h"
#include "xml_report.h"
#include "zul_json.h"
#include "zul_options.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The process id keeps test processes running side by side apart. Within one process the same name
// gives the same path, so two live files need different names.
std::string tempPath(const std::string& name) {
  return testing::TempDir() + "zul_expect_" + name + "_" + std::to_string(getpid());
}

// A file that is removed again at the end of the test.
class TempFile {
 public:
  // With empty text no file is created: the object only reserves a path for the program under test
  // to write, and still removes whatever is there at the end.
  explicit TempFile(const std::string& name, const std::string& text = std::string())
      : path_(tempPath(name)) {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // whole before a child opens it.
    if (!text.empty()) std::ofstream(path_) << text;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }
  // Reads the file anew on each call, so call it after the child that writes the file has
  // finished.
  std::string text() const { return fileText(path_); }

 private:
  std::string path_;
};

// The "ok N - ..." and "not ok N - ..." lines, wherever a prompt put them.
std::vector<std::string> resultLines(const std::string& output) {
  // A result begins at the start of a line or straight after the ">" prompt, which has no newline
  // of its own. Group 2 leaves the prompt out: ">ok 1 - expect X" gives "ok 1 - expect X".
  static const std::regex kResult("(^|>)((not )?ok [0-9]+ - [^\n]*)");
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, kResult)) lines.push_back(m[2]);
  }
  return lines;
}

// Covers both forms of trip time, the "TRIP TIME" line of the full output and the trip_usec field
// of the brief one, so whole outputs can be compared as text.
std::string maskBriefTrips(const std::string& text) {
  static const std::regex kTrip("trip_usec=-?[0-9]+");
  return std::regex_replace(maskTripTimes(text), kTrip, "trip_usec=*");
}

// rackd-sim on a port of its own; standard input of zul_test stays open
// (a pipe), so a run ends by itself or not at all.
class ExpectProgramTest : public ::testing::Test {
 protected:
  // The simulator member is constructed before this runs. If its program is missing, the port
  // stays 0, so the check for the programs must come first: it turns that case into a skip instead
  // of a failed assertion.
  void SetUp() override {
    if (!executable(kZulTest) || !executable(kRackdSim)) GTEST_SKIP() << "programs not built";
    ASSERT_GT(sim_.port(), 0);
    port_ = std::to_string(sim_.port());
  }
  // The program path must be the first element, because Child executes argv[0]. The port comes
  // next, and the test's own options follow in their given order.
  std::vector<std::string> zul(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kZulTest, "-p", port_};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // A fixture object is made for each test, so no test sees notifications or connections left by
  // another. The destructor of the child inside ends the simulator process.
  Simulator sim_;
  std::string port_;
};

// One script run. The results are the complete list of result lines in order, so an extra or
// missing line fails the case as much as a wrong one.
struct RunCase {
  const char* name;
  std::vector<std::string> options;
  const char* script;
  int status;
  std::vector<std::string> results;
};

// Found by GoogleTest through argument-dependent lookup; without it a failing case would be
// printed as raw bytes.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class SelfCheckingScriptTest : public ExpectProgramTest,
                               public ::testing::WithParamInterface<RunCase> {};

// The script goes last, after the options of the case. finish() must come before output() is
// examined, since it collects the remaining text as well as the status.
TEST_P(SelfCheckingScriptTest, ReportsEachExpectationAndEndsWithItsStatus) {
  const RunCase& c = GetParam();
  std::vector<std::string> args = c.options;
  args.push_back("-s");
  args.push_back(c.script);
  Child run(zul(args));
  EXPECT_EQ(run.finish(), c.status) << run.output();
  EXPECT_THAT(resultLines(run.output()), ElementsAreArray(c.results)) << run.output();
}

// The status is 1 as soon as one expectation fails, though without --strict the script goes on: in
// MalformedFails the second expectation still runs and is numbered 2. Numbers in commands are
// hexadecimal while expectations use decimal, so "sv 10" is matched by vport=16 and "sv 11" by
// vport=17. In ClaimsMessagesInOrder the first expectation passes over the reply for 16 without
// dropping it, the second claims it, and the third times out after 0.2 s. "^=" compares only the
// beginning of the data and ignores the case of the hex digits.
const RunCase kRunCases[] = {
    {"Passes",
     {},
     "qlb\nexpect QUERY_BPAS_RESPONSE vports=8,9",
     0,
     {"ok 1 - expect QUERY_BPAS_RESPONSE vports=8,9"}},
    {"FailsOnAValue",
     {},
     "qlb\nexpect QUERY_BPAS_RESPONSE vports=8,10 within 2",
     1,
     {"not ok 1 - expect QUERY_BPAS_RESPONSE vports=8,10 within 2: nothing matched in 2 s; got "
      "QUERY_BPAS_RESPONSE vports=8,9"}},
    {"FailsOnTime",
     {},
     "expect BPA_ASYNC within 0.2",
     1,
     {"not ok 1 - expect BPA_ASYNC within 0.2: nothing arrived in 0.2 s"}},
    // The reply for vport 16 comes first and waits in the pool for the
    // second expectation; nothing is left for the third.
    {"ClaimsMessagesInOrder",
     {},
     "sv 10\ncn\nsv 11\ncn\nexpect CSP_RESPONSE vport=17 csp.good=true\n"
     "expect CSP_RESPONSE vport=16 csp.data^=6365632D616C706861\nexpect CSP_RESPONSE within 0.2",
     1,
     {"ok 1 - expect CSP_RESPONSE vport=17 csp.good=true",
      "ok 2 - expect CSP_RESPONSE vport=16 csp.data^=6365632D616C706861",
      "not ok 3 - expect CSP_RESPONSE within 0.2: nothing arrived in 0.2 s"}},
    {"FailureReplyByName",
     {},
     "cn\nexpect CSP_FAILURE return_code_name=HS_BAD_VPORT vport=8 failure=true",
     0,
     {"ok 1 - expect CSP_FAILURE return_code_name=HS_BAD_VPORT vport=8 failure=true"}},
    {"MalformedFails",
     {},
     "qlb\nexpect QUERY_BPAS_RESPONSE vports\nexpect QUERY_BPAS_RESPONSE",
     1,
     {"not ok 1 - expect QUERY_BPAS_RESPONSE vports: malformed expectation: \"vports\" is no "
      "KEY=VALUE or KEY^=HEX",
      "ok 2 - expect QUERY_BPAS_RESPONSE"}},
    {"StrictStopsAtTheFirstFailure",
     {"--strict"},
     "expect BPA_ASYNC within 0.1\nqlb\nexpect QUERY_BPAS_RESPONSE",
     1,
     {"not ok 1 - expect BPA_ASYNC within 0.1: nothing arrived in 0.1 s"}},
    // Three replies for a command that counts once: the script still ends.
    {"MoreRepliesThanCommands",
     {},
     "sv 10\ncrs\nexpect CSP_RESPONSE\nexpect CSP_RESPONSE\nexpect CSP_RESPONSE csp.command=27",
     0,
     {"ok 1 - expect CSP_RESPONSE", "ok 2 - expect CSP_RESPONSE",
      "ok 3 - expect CSP_RESPONSE csp.command=27"}},
};

INSTANTIATE_TEST_SUITE_P(Runs, SelfCheckingScriptTest, ::testing::ValuesIn(kRunCases),
                         [](const ::testing::TestParamInfo<RunCase>& info) {
                           // The name becomes part of the test's name, so it must be unique in the
                           // table and hold only letters, digits and underscores.
                           return std::string(info.param.name);
                         });

// The expectation fails after 0.1 s and --strict ends the run there. Sending qlb would print the
// text looked for here, so its absence shows that the next line was not carried out.
TEST_F(ExpectProgramTest, StrictStopSendsNothingMore) {
  Child run(zul({"--strict", "-s", "expect BPA_ASYNC within 0.1\nqlb"}));
  EXPECT_EQ(run.finish(), 1);
  EXPECT_THAT(run.output(), Not(HasSubstr("Sending local BPA query request")));
}

// A notification the server sends on its own is claimed like a reply, and
// the script ends although it sent nothing.
TEST_F(ExpectProgramTest, NotificationIsExpected) {
  Child run(zul({"-s",
                 "qlb\nexpect QUERY_BPAS_RESPONSE\n"
                 "expect BPA_ASYNC vport=8 dca_async.type=P within 10"}));
  // Once the server has answered, it has taken the connection.
  run.waitFor("ok 1 - ");
  // Sent only after the first result has been seen: a notification raised before the server had
  // the connection might reach nobody, and the second expectation would then wait in vain for its
  // 10 s.
  sim_.control("async P 8\n");
  EXPECT_EQ(run.finish(), 0) << run.output();
  EXPECT_THAT(resultLines(run.output()),
              ElementsAre("ok 1 - expect QUERY_BPAS_RESPONSE",
                          "ok 2 - expect BPA_ASYNC vport=8 dca_async.type=P within 10"));
}

TEST_F(ExpectProgramTest, EchoShowsEachLineAndBriefOneLinePerMessage) {
  const std::string script = "qlb\n# BPAs first\nsv 10\ncn";
  Child run(zul({"--echo", "--brief", "-s", script}));
  EXPECT_EQ(run.finish(), 0);
  EXPECT_EQ(maskBriefTrips(run.output()),
            "Socket Open.\n"
            "qlb\n"
            "Sending local BPA query request\n"
            "># BPAs first\n"
            "sv 10\n"
            ">cn\n"
            "Sending CSP CEC NAME command\n"
            "Sending CSP Command: 80 0 0 0 0 1 1 2 \n"
            ">QUERY_BPAS_RESPONSE vport=0 vports=8,9 line=1 trip_usec=*\n"
            "CSP_RESPONSE vport=16 csp.class=1 csp.command=2 csp.data=6365632d616c70686100 "
            "csp.good=true csp.opcode=1 csp.return_code=0 line=4 trip_usec=*\n");

  // Without the options the comment is all that differs from before.
  Child plain(zul({"-s", script}));
  // The same commands without the comment. Only the trip times may differ between the two runs,
  // and both are masked.
  Child before(zul({"-s", "qlb\nsv 10\ncn"}));
  EXPECT_EQ(plain.finish(), 0);
  EXPECT_EQ(before.finish(), 0);
  EXPECT_EQ(maskTripTimes(plain.output()), maskTripTimes(before.output()));
}

// Under --strict a comment taken for an unknown command could end the run early. The script has
// one comment at the start of a line and one indented on a last line without a newline; the output
// must equal that of a plain qlb.
TEST_F(ExpectProgramTest, CommentsInAFileAreSilentAndNoFault) {
  TempFile script("comments", "# checks of the BPA list\nqlb\n   # done");
  Child run(zul({"--strict", "-f", script.path()}));
  Child plain(zul({"-s", "qlb"}));
  EXPECT_EQ(run.finish(), 0);
  EXPECT_EQ(plain.finish(), 0);
  EXPECT_EQ(maskTripTimes(run.output()), maskTripTimes(plain.output()));
}

// Uses a simulator of its own because it needs one that sends notifications by itself, every 100
// ms here. Standard error goes to a file so that standard output can be parsed as one JSON object
// per line.
TEST(ExpectJsonTest, ObjectsCarryTimeAndTheLineTheyAnswer) {
  if (!executable(kZulTest) || !executable(kRackdSim)) GTEST_SKIP() << "programs not built";
  Simulator sim({"--async-every", "100"});
  ASSERT_GT(sim.port(), 0);
  TempFile err("json_err");
  // Taken before the child starts, and its counterpart after the child has ended, so the time of
  // each object must lie between the two.
  struct timeval before;
  gettimeofday(&before, nullptr);
  Child run({kZulTest, "-p", std::to_string(sim.port()), "--json", "-s",
             "qlb\n\ncn\nexpect QUERY_BPAS_RESPONSE\nexpect CSP_FAILURE\n"
             "expect BPA_ASYNC within 10"},
            ChildSetup{false, {}, err.path(), {}});
  EXPECT_EQ(run.finish(), 0) << err.text();
  struct timeval after;
  gettimeofday(&after, nullptr);

  static const std::regex kIsoTime(
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z");
  std::map<std::string, nlohmann::json> by_name;
  std::istringstream lines(run.output());
  for (std::string line; std::getline(lines, line);) {
    // With exceptions turned off, a line that is no JSON gives a discarded value, and the
    // assertion can then show the line itself.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    const std::string time = j.value("time", "");
    EXPECT_TRUE(std::regex_match(time, kIsoTime)) << line;
    // The same form compares as text in the order of time.
    EXPECT_LE(isoTime(before), time);
    EXPECT_GE(isoTime(after), time);
    // emplace keeps the first object of each name, so further notifications from the periodic
    // sender do not replace it.
    by_name.emplace(j.value("minor_name", ""), j);
  }
  // These counts must be asserted before the lookups below, because operator[] on a map would
  // insert an empty object for a missing name.
  ASSERT_EQ(by_name.count("QUERY_BPAS_RESPONSE"), 1u) << run.output();
  ASSERT_EQ(by_name.count("CSP_FAILURE"), 1u) << run.output();
  ASSERT_EQ(by_name.count("BPA_ASYNC"), 1u) << run.output();
  EXPECT_EQ(by_name["QUERY_BPAS_RESPONSE"]["line"], 1);
  EXPECT_EQ(by_name["CSP_FAILURE"]["line"], 3);
  EXPECT_FALSE(by_name["BPA_ASYNC"].contains("line"));
  // Expectation lines go with the other text to standard error.
  EXPECT_THAT(run.output(), Not(HasSubstr("ok 1")));
  EXPECT_THAT(err.text(), HasSubstr(">ok 3 - expect BPA_ASYNC within 10\n"));
}

TEST_F(ExpectProgramTest, JunitReportOfAFileRun) {
  if (!haveXmllint()) GTEST_SKIP() << "xmllint not installed (tools/install-deps)";
  TempFile script("junit_script",
                  "qlb\nexpect QUERY_BPAS_RESPONSE vports=8,9\n"
                  "expect QUERY_BPAS_RESPONSE within 0.1\n# the last one is no name\n"
                  "expect QUERY_NOTHING");
  TempFile report("junit_report");
  Child run(zul({"--junit", report.path(), "-f", script.path()}));
  EXPECT_EQ(run.finish(), 1);
  expectReport(report.path(),
               {
                   {"string(/testsuites/testsuite/@name)", script.path()},
                   {"string(/testsuites/testsuite/@tests)", "3"},
                   {"string(/testsuites/testsuite/@failures)", "1"},
                   {"string(/testsuites/testsuite/@errors)", "1"},
                   {"count(//testcase)", "3"},
                   {"string(//testcase[1]/@name)", "line 2: expect QUERY_BPAS_RESPONSE vports=8,9"},
                   {"string(//testcase[1]/@classname)", script.path()},
                   {"string(//testcase[1]/@file)", script.path()},
                   {"string(//testcase[1]/@line)", "2"},
                   {"count(//testcase[1]/*)", "0"},
                   {"string(//testcase[2]/@line)", "3"},
                   {"string(//testcase[2]/failure/@message)", "nothing arrived in 0.1 s"},
                   {"string(//testcase[3]/@line)", "5"},
                   {"string(//testcase[3]/error/@message)",
                    "malformed expectation: unknown message name \"QUERY_NOTHING\""},
               });
  // Times in seconds: the one that waited for nothing took its 0.1 s.
  const double waited = std::stod(xpath(report.path(), "string(//testcase[2]/@time)"));
  // Only a lower bound is checked, since a busy machine can make the wait longer.
  EXPECT_GE(waited, 0.1);
  // The last eight characters are hours, minutes and seconds with their colons; regex_match covers
  // the whole text, so a fraction or a zone suffix would fail.
  EXPECT_TRUE(std::regex_match(xpath(report.path(), "string(/testsuites/testsuite/@timestamp)"),
                               std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}")));
}

// The report and the recording are both whole when a signal ends a script
// run, and the signal still ends the program.
TEST_F(ExpectProgramTest, JunitReportAndRecordingWhenInterrupted) {
  if (!haveXmllint()) GTEST_SKIP() << "xmllint not installed (tools/install-deps)";
  // All three runs share one simulator. The two files get the same paths each time, and their
  // destructors remove them at the end of a round, so no round reads the report of the one before.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(signal_number));
    TempFile report("junit_signal");
    TempFile recording("record_signal");
    Child run(
        zul({"--junit", report.path(), "--record", recording.path(), "-s",
             "qlb\nexpect QUERY_BPAS_RESPONSE\nexpect BPA_ASYNC dca_async.type=Z within 60"}));
    run.waitFor("ok 1 - ");
    // A notification decoded in a script is decoded by a waiting expect:
    // once it is printed, the second expectation waits.
    sim_.control("async P 8\n");
    // The notification is of type P while the expectation wants Z, so it is printed but not
    // claimed. Seeing this text shows that the program is inside the wait, and the signal cannot
    // arrive too early.
    run.waitFor("DCA ASYNC     : POWER ON COMPLETE\n");
    kill(run.pid(), signal_number);
    // finish() returns 1000 plus the signal number only for a child killed by a signal, 1002 for
    // SIGINT. A program that caught the signal and exited normally would give a value below 1000.
    EXPECT_EQ(run.finish(), 1000 + signal_number);
    expectReport(
        report.path(),
        {
            {"string(/testsuites/testsuite/@name)", "command string"},
            {"string(/testsuites/testsuite/@tests)", "3"},
            {"string(/testsuites/testsuite/@errors)", "2"},
            {"string(//testcase[1]/@name)", "line 2: expect QUERY_BPAS_RESPONSE"},
            {"count(//testcase[1]/@file)", "0"},
            {"count(//testcase[1]/*)", "0"},
            {"string(//testcase[2]/@name)", "line 3: expect BPA_ASYNC dca_async.type=Z within 60"},
            {"string(//testcase[2]/error/@message)", "interrupted while waiting"},
            {"string(//testcase[3]/@name)", "end of run"},
            {"string(//testcase[3]/error/@message)", "the run was interrupted by a signal"},
        });
    // The request, its reply and the notification, then the FIN exchange
    // the client starts.
    EXPECT_THAT(capture_test::recorded(recording.path()),
                ElementsAre("> 10/11", "< 10/12", "< a0/71"));
    // The first closing frame must not come from the simulator's port, so it is the client that
    // starts to close; the second is the simulator's own FIN. Of the third frame only its presence
    // is checked.
    const auto closing = capture_test::closingFrames(recording.path());
    ASSERT_EQ(closing.size(), 3u);
    EXPECT_NE(closing[0].first, sim_.port());
    EXPECT_EQ(closing[0].second, capture_test::kFinAck);
    EXPECT_EQ(closing[1],
              std::make_pair(static_cast<uint16_t>(sim_.port()), capture_test::kFinAck));
  }
}

// A listener in this process stands in for the server and hangs up while
// the expectation waits.
TEST(ExpectConnectionTest, JunitReportWhenTheConnectionDrops) {
  if (!executable(kZulTest)) GTEST_SKIP() << "zul_test not built";
  if (!haveXmllint()) GTEST_SKIP() << "xmllint not installed (tools/install-deps)";
  // Port 0 lets the system choose a free port; getsockname then tells which one to pass to the
  // program.
  Listener server(0);
  ASSERT_TRUE(server.ok());
  struct sockaddr_in addr;
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(server.fd(), reinterpret_cast<struct sockaddr*>(&addr), &len), 0);
  TempFile report("junit_drop");
  Child run({kZulTest, "-p", std::to_string(ntohs(addr.sin_port)), "--junit", report.path(), "-s",
             "expect any within 30"});
  int conn = server.accept(kWaitMs);
  ASSERT_GE(conn, 0);
  // The program must have reported its connection before the listener hangs up, so that what is
  // tested is a drop during the run.
  run.waitFor("Socket Open.\n");
  close(conn);
  // This is an ordinary exit status, not a death by signal, which finish() would return as 1000 or
  // more. The report names the same number and adds an "end of run" case, so a single expectation
  // gives 2 tests, both errors.
  EXPECT_EQ(run.finish(), 137);
  EXPECT_THAT(run.output(),
              HasSubstr("Server closed our socket\n"
                        "not ok 1 - expect any within 30: the connection ended while waiting\n"));
  expectReport(report.path(),
               {
                   {"string(/testsuites/testsuite/@tests)", "2"},
                   {"string(/testsuites/testsuite/@errors)", "2"},
                   {"string(//testcase[1]/error/@message)", "the connection ended while waiting"},
                   {"string(//testcase[2]/@name)", "end of run"},
                   {"string(//testcase[2]/error/@message)",
                    "the connection to the hardware server failed or ended (status 137)"},
               });
}

TEST(ExpectOptionsTest, ReportThatCannotBeWrittenIsAUsageError) {
  if (!executable(kZulTest)) GTEST_SKIP() << "zul_test not built";
  TempFile err("junit_usage");
  // The directory is never created, so opening the report in it fails with "No such file or
  // directory".
  const std::string path = tempPath("no_such_dir") + "/report.xml";
  Child run({kZulTest, "-p", "9", "--junit", path, "-s", "qlb"},
            ChildSetup{true, {}, err.path(), {}});
  EXPECT_EQ(run.finish(), 2);
  // Not even "Socket Open." is printed: the report path is refused before any connection is
  // announced, and the message goes to standard error alone.
  EXPECT_EQ(run.output(), "");
  EXPECT_EQ(err.text(), "zul_test: cannot write " + path + ": No such file or directory\n");
}

// A bare --junit at the end and "--junit=" with nothing after it are refused with different
// messages, while "-s --echo" is accepted and leaves echo off, because the word after -s is taken
// as its script.
TEST(ExpectOptionsTest, ParsesEchoBriefAndJunit) {
  const struct {
    std::vector<const char*> args;
    bool ok;
    bool echo;
    bool brief;
    const char* junit;
    const char* error;
  } cases[] = {
      {{}, true, false, false, "", ""},
      {{"--echo", "--brief"}, true, true, true, "", ""},
      {{"--junit", "r.xml", "-s", "qlb"}, true, false, false, "r.xml", ""},
      {{"-s", "qlb", "--junit=out/r.xml"}, true, false, false, "out/r.xml", ""},
      {{"--junit"}, false, false, false, "", "option --junit needs a value"},
      {{"--junit="}, false, false, false, "", "option --junit needs a file name"},
      // The value of -s is never an option.
      {{"-s", "--echo"}, true, false, false, "", ""},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv{"zul_test"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Fresh for each row, so an option set by one row cannot carry over into the next.
    ZulOptions options;
    std::string error;
    ASSERT_EQ(
        parseOptions(static_cast<int>(argv.size()), argv.data(), nullptr, nullptr, options, error),
        c.ok)
        << error;
    // For a refused command line only the message is compared; the options may have been filled in
    // part by then.
    if (!c.ok) {
      EXPECT_EQ(error, c.error);
      continue;
    }
    EXPECT_EQ(options.echo, c.echo);
    EXPECT_EQ(options.brief, c.brief);
    EXPECT_EQ(options.junit_path, c.junit);
  }
}

}  // namespace
