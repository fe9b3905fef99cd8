// The options of zul_test: parsing, and each option's main path and errors
// in the built program, against rackd-sim on a port it picks or against a
// scripted server. Also the program's handling of closed standard
// descriptors, unreadable scripts and endless lines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "hs_constants.h"
#include "hs_message.h"
#include "test_support.h"
#include "zul_json.h"
#include "zul_loop.h"
#include "zul_options.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// --- Parsing ---------------------------------------------------------------

struct ParseCase {
  // Also becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  std::vector<const char*> args;  // after the program name
  // nullptr stands for a variable that is not set. An empty string is a set but bad value:
  // EnvironmentHostBad expects it to be refused.
  const char* env_host;
  const char* env_port;
  // When this is false only the error column is compared, so the host, port and script columns of
  // such rows are fillers.
  bool ok;
  const char* host;
  int port;
  ZulOptions::Script script;
  const char* script_arg;
  const char* error;  // part of the message, when !ok
};

// Found by GoogleTest through argument-dependent lookup. Without it a failure would print the
// struct as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

using Script = ZulOptions::Script;

// The port rows sit on the edges of the range: 1 and 65535 pass, 0 and 65536 are refused.
// ScriptValueIsNoOption shows that -s takes the next argument even if it looks like an option.
// UnknownSkipped shows that a stray word after an unknown option does not become the script.
const ParseCase kParseCases[] = {
    {"Defaults", {}, nullptr, nullptr, true, "localhost", 8877, Script::kNone, "", ""},
    {"ShortHostPort",
     {"-H", "rack1", "-p", "9000"},
     nullptr,
     nullptr,
     true,
     "rack1",
     9000,
     Script::kNone,
     "",
     ""},
    {"LongInline",
     {"--host=rack2", "--port=1"},
     nullptr,
     nullptr,
     true,
     "rack2",
     1,
     Script::kNone,
     "",
     ""},
    {"Environment", {}, "rack3", "65535", true, "rack3", 65535, Script::kNone, "", ""},
    {"OptionBeatsEnvironment",
     {"-p", "7"},
     nullptr,
     "8",
     true,
     "localhost",
     7,
     Script::kNone,
     "",
     ""},
    {"FirstScriptWins",
     {"-f", "a", "-s", "qlb"},
     nullptr,
     nullptr,
     true,
     "localhost",
     8877,
     Script::kFile,
     "a",
     ""},
    {"ScriptValueIsNoOption",
     {"-s", "-h"},
     nullptr,
     nullptr,
     true,
     "localhost",
     8877,
     Script::kString,
     "-h",
     ""},
    {"OptionsAfterTheScript",
     {"-s", "qlb", "-p", "9"},
     nullptr,
     nullptr,
     true,
     "localhost",
     9,
     Script::kString,
     "qlb",
     ""},
    {"UnknownSkipped",
     {"-x", "qlb", "--frob=1"},
     nullptr,
     nullptr,
     true,
     "localhost",
     8877,
     Script::kNone,
     "",
     ""},
    {"PortZero",
     {"-p", "0"},
     nullptr,
     nullptr,
     false,
     "",
     0,
     Script::kNone,
     "",
     "invalid port \"0\" for -p"},
    {"PortTooBig",
     {"--port", "65536"},
     nullptr,
     nullptr,
     false,
     "",
     0,
     Script::kNone,
     "",
     "invalid port \"65536\""},
    {"PortNotANumber",
     {"-p", "80x"},
     nullptr,
     nullptr,
     false,
     "",
     0,
     Script::kNone,
     "",
     "invalid port"},
    {"PortMissing",
     {"-p"},
     nullptr,
     nullptr,
     false,
     "",
     0,
     Script::kNone,
     "",
     "option -p needs a value"},
    {"HostEmpty",
     {"-H", ""},
     nullptr,
     nullptr,
     false,
     "",
     0,
     Script::kNone,
     "",
     "invalid host name"},
    {"HostWithBlank",
     {"-H", "a b"},
     nullptr,
     nullptr,
     false,
     "",
     0,
     Script::kNone,
     "",
     "invalid host name"},
    {"EnvironmentPortBad", {}, nullptr, "http", false, "", 0, Script::kNone, "", "in ZUL_PORT"},
    {"EnvironmentHostBad", {}, "", nullptr, false, "", 0, Script::kNone, "", "in ZUL_HOST"},
    {"WaitNegative",
     {"--wait", "-1"},
     nullptr,
     nullptr,
     false,
     "",
     0,
     Script::kNone,
     "",
     "for --wait"},
    {"WaitZero", {"--wait", "0"}, nullptr, nullptr, false, "", 0, Script::kNone, "", "for --wait"},
    {"WaitWord", {"--wait=soon"}, nullptr, nullptr, false, "", 0, Script::kNone, "", "for --wait"},
    {"RecordMissing",
     {"--record"},
     nullptr,
     nullptr,
     false,
     "",
     0,
     Script::kNone,
     "",
     "option --record needs a value"},
    {"RecordEmpty",
     {"--record="},
     nullptr,
     nullptr,
     false,
     "",
     0,
     Script::kNone,
     "",
     "option --record needs a file name"},
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, ReadsTheArguments) {
  const ParseCase& c = GetParam();
  // Unlike the argv of main, this array has no closing nullptr. The parser must stop at argc,
  // which matters for PortMissing, where -p is the last element.
  std::vector<const char*> argv{"zul_test"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  ZulOptions options;
  std::string error;
  // The result is asserted before anything else is read, since the options mean something only
  // after success and the message only after failure.
  ASSERT_EQ(parseOptions(static_cast<int>(argv.size()), argv.data(), c.env_host, c.env_port,
                         options, error),
            c.ok)
      << error;
  // What a failed parse leaves in options is not part of the contract tested here.
  if (!c.ok) {
    EXPECT_THAT(error, HasSubstr(c.error));
    return;
  }
  EXPECT_EQ(options.host, c.host);
  EXPECT_EQ(options.port, c.port);
  EXPECT_EQ(options.script, c.script);
  EXPECT_EQ(options.script_arg, c.script_arg);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseTest, ::testing::ValuesIn(kParseCases),
                         [](const ::testing::TestParamInfo<ParseCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(ParseFlagsTest, SetsEachFlag) {
  // The options for help and version stand in the middle, so the test also shows that they do not
  // stop the parsing: --record and its value come after them. The 10 passed below is the length of
  // this array and must change with it.
  const char* argv[] = {"zul_test", "--strict", "--json",    "--summary", "--wait",
                        "2.5",      "-h",       "--version", "--record",  "talk.pcap"};
  ZulOptions options;
  std::string error;
  ASSERT_TRUE(parseOptions(10, argv, nullptr, nullptr, options, error));
  EXPECT_EQ(options.record_path, "talk.pcap");
  EXPECT_TRUE(options.strict);
  EXPECT_TRUE(options.json);
  EXPECT_TRUE(options.summary);
  EXPECT_TRUE(options.wait);
  EXPECT_DOUBLE_EQ(options.wait_seconds, 2.5);
  EXPECT_TRUE(options.help);
  EXPECT_TRUE(options.version);
}

TEST(UsageTextTest, NamesEveryOptionOnItsOwnLine) {
  const std::string usage = usageText();
  // One line per option, and none wider than a terminal.
  std::istringstream lines(usage);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
  // The 14 options listed below take a line each, and two more lines make 16. A new option
  // therefore needs both a new count and a new entry in the list.
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 16);
  // The newline and two blanks in front tie each option to the start of its own line, so a mention
  // inside another option's text does not count.
  for (const char* option :
       {"\n  -f FILE", "\n  -s COMMANDS", "\n  -H, --host HOST", "\n  -p, --port PORT",
        "\n  --wait SECONDS", "\n  --strict", "\n  --json", "\n  --summary", "\n  --echo",
        "\n  --brief", "\n  --junit FILE", "\n  --record FILE", "\n  -h, --help",
        "\n  --version"}) {
    EXPECT_THAT(usage, HasSubstr(option));
  }
  // A script run does not wait for its replies once standard input ends.
  EXPECT_THAT(usage, Not(HasSubstr("then wait")));
  EXPECT_THAT(usage, HasSubstr("until replies are in or stdin ends"));
}

// --- Summary and strict lines ----------------------------------------------

TEST(SummaryLineTest, CountsAndTripTimes) {
  // A fresh RunStats counts from zero. With no trip times there is no minimum or median to give,
  // so the line says so in words.
  RunStats stats;
  EXPECT_EQ(summaryLine(stats),
            "0 requests sent, 0 replies received, 0 failure replies, 0 notifications, "
            "no trip times");
  stats.sent = 1;
  stats.received = 4;
  stats.failures = 1;
  stats.notifications = 1;
  // Out of order on purpose, because the median needs sorted values. Of 100, 200, 300 and 400 it
  // is 200, the lower of the two middle values and not their mean of 250. The counts of one also
  // check the singular forms.
  stats.trip_usec = {300, 100, 400, 200};
  EXPECT_EQ(summaryLine(stats),
            "1 request sent, 4 replies received, 1 failure reply, 1 notification, "
            "trip time (request to its reply) min 100 / median 200 / max 400 usec");
}

// Replies read together still each get the time since their own request.
TEST(TripTimesTest, EachReplyPairsWithTheOldestRequestWaiting) {
  // The second argument of sent is the number of replies the request will bring. Three replies at
  // 5000 thus pair with 1000 once and with 1100 twice, giving 4000, 3900 and 3900.
  TripTimes trips;
  trips.sent(1000, 1);
  trips.sent(1100, 2);
  int64_t trip = 0;
  std::vector<int64_t> got;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(trips.replied(5000, &trip));
    got.push_back(trip);
  }
  EXPECT_EQ(got, (std::vector<int64_t>{4000, 3900, 3900}));
  // More replies than requests: the extra one has no trip time.
  EXPECT_FALSE(trips.replied(6000, &trip));
  // A request that expects no reply must not be left waiting, or the next reply would be paired
  // with it and get a trip time of 1000.
  trips.sent(7000, 0);
  EXPECT_FALSE(trips.replied(8000, &trip));
}

// Two of the four counts come from the RunStats and two are passed in. Any one of them above zero
// is enough to produce the line, which then names all four, zeros included.
TEST(StrictLineTest, EmptyOnlyWhenNothingFailed) {
  RunStats stats;
  EXPECT_EQ(strictLine(stats, 0, 0), "");
  EXPECT_EQ(strictLine(stats, 1, 0),
            "strict: 1 unknown command, 0 refused values, 0 failure replies, 0 requests not sent");
  stats.failures = 2;
  EXPECT_EQ(strictLine(stats, 0, 3),
            "strict: 0 unknown commands, 3 refused values, 2 failure replies, 0 requests not sent");
  // Cleared so that the request not sent is the only fault left and must bring out the line by
  // itself.
  stats.failures = 0;
  stats.not_sent = 1;
  EXPECT_EQ(strictLine(stats, 0, 0),
            "strict: 0 unknown commands, 0 refused values, 0 failure replies, 1 request not sent");
}

// --- Failure replies and JSON ------------------------------------------------

TEST(FailureReplyTest, FailureMinorsAndErrorRepliesOnly) {
  // The failure builders turn a request into its failure in place.
  HsMessage fail;
  // Byte 4 of the header is the major opcode. It is set first because the builder starts from a
  // request and takes the major from it.
  fail.header[4] = HS_CSP_PASS_THROUGH;
  fail.hsCspPassThroughFail(HS_BAD_VPORT);
  uint32_t rc = 0;
  EXPECT_TRUE(isFailureReply(fail, &rc));
  EXPECT_EQ(rc, HS_BAD_VPORT);

  HsMessage error;
  error.hsErrorResponse(HS_INVALID_PACKET);
  EXPECT_TRUE(isFailureReply(error, &rc));
  EXPECT_EQ(rc, HS_INVALID_PACKET);

  HsMessage reply;
  reply.hsQueryBpasResponse();
  EXPECT_FALSE(isFailureReply(reply, &rc));
  // 0x31 is a failure under HS_QUERY and a request under HS_REGISTER.
  HsMessage vek;
  // The same message is judged twice with only the major changed. A minor opcode has a meaning
  // only together with its major, so a check on the minor alone would get one of the two wrong.
  vek.header[4] = HS_QUERY;
  vek.hsRegisterFail(QUERY_VEK_MTMS_FAILURE, 5);
  // The return code is optional: nullptr asks for the verdict alone.
  EXPECT_TRUE(isFailureReply(vek, nullptr));
  vek.header[4] = HS_REGISTER;
  EXPECT_FALSE(isFailureReply(vek, nullptr));
}

TEST(MessageJsonTest, OneLineWithNamesAndDecodedFields) {
  HsMessage fail;
  fail.header[4] = HS_CSP_PASS_THROUGH;
  fail.hsCspPassThroughFail(HS_BAD_VPORT);
  const std::string line = messageJson(fail, 42);
  // Readers of the --json output split it at newlines, so a line break inside an object would cut
  // it into two broken pieces.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  nlohmann::json j = nlohmann::json::parse(line);
  EXPECT_EQ(j["major_name"], "HS_CSP_PASS_THROUGH");
  EXPECT_EQ(j["minor_name"], "CSP_FAILURE");
  EXPECT_EQ(j["failure"], true);
  EXPECT_EQ(j["return_code"], HS_BAD_VPORT);
  EXPECT_EQ(j["return_code_name"], "HS_BAD_VPORT");
  EXPECT_EQ(j["trip_usec"], 42);

  // Opcodes without a name are null, not left out.
  HsMessage odd;
  // Both bytes are opcodes without a name. The message must still turn into valid JSON and must
  // not count as a failure.
  odd.header[4] = 0x33;
  odd.header[5] = 0x44;
  nlohmann::json k = nlohmann::json::parse(messageJson(odd, -1));
  EXPECT_TRUE(k["major_name"].is_null());
  EXPECT_TRUE(k["minor_name"].is_null());
  EXPECT_EQ(k["failure"], false);
}

// --- The program -------------------------------------------------------------

std::string tempPath(const std::string& name) {
  return testing::TempDir() + "zul_options_" + name + "_" + std::to_string(getpid());
}

// Standard error of a child, in a file of its own.
class ErrFile {
 public:
  // Only makes up the path. The file appears when a child is started with it as its standard
  // error. Declare the ErrFile before the Child, so that the child is destroyed first and the file
  // removed after it.
  explicit ErrFile(const std::string& name) : path_(tempPath(name + "_err")) {}
  ~ErrFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }
  // Reads the file anew on each call, so it holds the complete text only after the child's
  // finish() has returned.
  std::string text() const { return fileText(path_); }

 private:
  std::string path_;
};

struct InfoCase {
  const char* name;
  const char* arg;
  // Start of the expected output. The version row ends after "1." so that a new minor version does
  // not break the test.
  const char* begins;
};

void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.name; }

class InfoOptionTest : public ::testing::TestWithParam<InfoCase> {};

// Nothing listens: the option must answer without connecting.
TEST_P(InfoOptionTest, AnswersWithoutConnecting) {
  if (!executable(kZulTest)) GTEST_SKIP() << "zul_test not built";
  ErrFile err("info");
  // The script is there to show that the information option wins: qlb would need a server, and the
  // run must still end with 0.
  Child zul({kZulTest, GetParam().arg, "-s", "qlb"}, ChildSetup{true, {}, err.path(), {}});
  EXPECT_EQ(zul.finish(), 0);
  EXPECT_THAT(zul.output(), StartsWith(GetParam().begins));
  EXPECT_THAT(zul.output(), Not(HasSubstr("socket")));
  EXPECT_THAT(err.text(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, InfoOptionTest,
                         ::testing::Values(InfoCase{"ShortHelp", "-h", "usage: zul_test"},
                                           InfoCase{"LongHelp", "--help", "usage: zul_test"},
                                           InfoCase{"Version", "--version", "zul_test 1."}),
                         [](const ::testing::TestParamInfo<InfoCase>& info) {
                           return std::string(info.param.name);
                         });

// The stand-in server answers the same two options the same way.
TEST(RackdSimInfoTest, HelpAndVersionOnStandardOutput) {
  if (!executable(kRackdSim)) GTEST_SKIP() << "rackd-sim not built";
  // A server would normally keep running, so that finish() returns 0 already shows that the option
  // ended the program.
  for (const char* arg : {"-h", "--help", "--version"}) {
    Child sim({kRackdSim, arg}, true);
    EXPECT_EQ(sim.finish(), 0) << arg;
    EXPECT_THAT(sim.output(),
                StartsWith(arg == std::string("--version") ? "rackd-sim 1." : "usage: rackd-sim"))
        << arg;
    EXPECT_THAT(sim.output(), Not(HasSubstr("listening")));
  }
}

TEST(UsageErrorTest, BadValuesEndWithStatusTwoAndAMessage) {
  if (!executable(kZulTest)) GTEST_SKIP() << "zul_test not built";
  struct Run {
    std::vector<std::string> args;
    std::vector<std::string> env;
    // Compared as the beginning of standard error. The ZUL_PORT row stops before the end of its
    // line, while the others pin the text further.
    const char* message;
  };
  // One row each for a value out of range, a missing value, a bad environment variable and a host
  // name that is refused.
  const Run runs[] = {
      {{"-p", "99999"}, {}, "zul_test: invalid port \"99999\" for -p (1 to 65535)\n"},
      {{"-s", "qlb", "--wait"}, {}, "zul_test: option --wait needs a value\n"},
      {{}, {"ZUL_PORT=eighty"}, "zul_test: invalid port \"eighty\" in ZUL_PORT"},
      {{"-H", "-"}, {}, "zul_test: invalid host name \"-\" for -H"},
  };
  for (const Run& run : runs) {
    // Each round reuses the same path, which works because the ErrFile of the round before has
    // removed its file by then.
    ErrFile err("usage");
    std::vector<std::string> argv{kZulTest};
    argv.insert(argv.end(), run.args.begin(), run.args.end());
    Child zul(argv, ChildSetup{true, run.env, err.path(), {}});
    EXPECT_EQ(zul.finish(), 2) << run.message;
    // Errors go to standard error alone, so a program reading the output never takes a message for
    // data.
    EXPECT_EQ(zul.output(), "") << run.message;
    EXPECT_THAT(err.text(), StartsWith(run.message));
    EXPECT_THAT(err.text(), HasSubstr("Try 'zul_test --help'"));
  }
}

// rackd-sim on 127.0.0.1 with a port it picked.
class PickedPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!executable(kZulTest)) GTEST_SKIP() << "zul_test not built";
    if (!executable(kRackdSim)) GTEST_SKIP() << "rackd-sim not built";
    // Port 0 lets the system choose a free port, so tests running at the same time do not collide.
    // The number is known only from the line the simulator prints.
    sim_ = std::make_unique<Child>(std::vector<std::string>{kRackdSim, "--port", "0"});
    std::smatch m;
    std::string line = sim_->waitFor("\n");
    // The match refers into line, which must therefore stay alive and unchanged until the port has
    // been copied out. A failed assertion here also keeps the test body from running.
    ASSERT_TRUE(std::regex_search(line, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)")))
        << line;
    port_ = m[1];
  }
  // Held by pointer so that the simulator starts only after the skip checks. Each test gets a
  // fixture, and so a simulator, of its own.
  std::unique_ptr<Child> sim_;
  std::string port_;
};

TEST_F(PickedPortTest, PortFromOptionOrEnvironment) {
  // The first two give the port in its short and long form. The third has no port option and can
  // find the simulator only through the environment.
  const std::vector<std::vector<std::string>> argvs = {
      {kZulTest, "-p", port_, "-s", "qlb"},
      {kZulTest, "--port=" + port_, "-H", "127.0.0.1", "-s", "qlb"},
      {kZulTest, "-s", "qlb"},  // with ZUL_PORT
  };
  for (const auto& argv : argvs) {
    Child zul(argv, ChildSetup{false, {"ZUL_PORT=" + port_}, {}, {}});
    EXPECT_EQ(zul.finish(), 0) << argv[1];
    EXPECT_THAT(zul.output(), HasSubstr("VPORT LIST    : 00000008 00000009 \n")) << argv[1];
  }
}

TEST_F(PickedPortTest, SocketAttackGoesToTheSamePort) {
  // The attack opens connections of its own besides the one for commands. They must use the picked
  // port too, since connections to the default port would not reach this simulator.
  Child zul({kZulTest, "-p", port_, "-s", "sa"}, true);
  EXPECT_EQ(zul.finish(), 0);
  const std::string& out = zul.output();
  EXPECT_EQ(countOf(out, "Socket Open.\n"), 36u);
  EXPECT_THAT(out, Not(HasSubstr("Failed to connect")));
}

TEST(HostTest, UnknownHostIsNamed) {
  if (!executable(kZulTest)) GTEST_SKIP() << "zul_test not built";
  // The top-level name "invalid" is reserved and never resolves, so the test needs no network and
  // cannot hit a real host.
  Child zul({kZulTest, "-H", "no-such-host.invalid", "-p", "9", "-s", "qlb"}, true);
  EXPECT_EQ(zul.finish(), 137);
  EXPECT_THAT(zul.output(),
              testing::EndsWith("No hardware server reachable at no-such-host.invalid port 9\n"));
}

TEST_F(PickedPortTest, StrictCountsUnknownCommandsAndFailureReplies) {
  // "foo" is no command, and vport 8 holds no CSP. (A refused value ends a
  // strict script at once: see RefusedScriptValueSwallowsNothing.)
  ErrFile err("strict");
  Child zul({kZulTest, "-p", port_, "--strict", "--wait", "5", "-s", "qlb foo\ncn"},
            ChildSetup{true, {}, err.path(), {}});
  // "foo" gives the unknown command and cn the failure reply. The --wait matters: without it the
  // run could end before the reply to cn was in, and only one fault would be counted.
  EXPECT_EQ(zul.finish(), 1);
  EXPECT_EQ(err.text(),
            "zul_test: strict: 1 unknown command, 0 refused values, 1 failure reply, "
            "0 requests not sent\n");

  // The same run without the option: status 0, nothing on standard error.
  ErrFile plain_err("plain");
  Child plain({kZulTest, "-p", port_, "--wait", "5", "-s", "qlb foo\ncn"},
              ChildSetup{true, {}, plain_err.path(), {}});
  EXPECT_EQ(plain.finish(), 0);
  EXPECT_THAT(plain_err.text(), IsEmpty());
  // Strict mode may change the status and standard error, but not the normal output. Trip times
  // differ from run to run, so they are masked on both sides.
  EXPECT_EQ(maskTripTimes(plain.output()), maskTripTimes(zul.output()));
}

TEST_F(PickedPortTest, StrictFailsOnAFailureReplyAlone) {
  // vport 8 holds no CSP: the only fault of the run is the failure reply.
  ErrFile err("strict_failure");
  Child zul({kZulTest, "-p", port_, "--strict", "--wait", "5", "-s", "cn"},
            ChildSetup{true, {}, err.path(), {}});
  // With every other count at zero, the status 1 can come only from the failure reply.
  EXPECT_EQ(zul.finish(), 1);
  EXPECT_EQ(err.text(),
            "zul_test: strict: 0 unknown commands, 0 refused values, 1 failure reply, "
            "0 requests not sent\n");
}

TEST_F(PickedPortTest, StrictRunWithoutFaultsEndsWithZero) {
  ErrFile err("strict_ok");
  // A trailing newline gives an empty last line, which is no fault.
  Child zul({kZulTest, "-p", port_, "--strict", "--wait", "5", "-s", "qlb\nhelp\n"},
            ChildSetup{true, {}, err.path(), {}});
  EXPECT_EQ(zul.finish(), 0);
  EXPECT_THAT(err.text(), IsEmpty());
}

// Empty script lines are no command: nothing is printed for them, and a
// strict run of nothing else ends with 0.
TEST_F(PickedPortTest, EmptyScriptLinesPrintNothing) {
  // No text at all, a single line end, and lines holding just blanks and a tab.
  for (const char* script : {"", "\n", "  \t \n\n"}) {
    ErrFile err("strict_empty");
    Child zul({kZulTest, "-p", port_, "--strict", "-s", script},
              ChildSetup{true, {}, err.path(), {}});
    EXPECT_EQ(zul.finish(), 0) << printable(script);
    // The exact comparison also rules out a stray prompt, which a command would have printed.
    EXPECT_EQ(zul.output(), "Socket Open.\n") << printable(script);
    EXPECT_THAT(err.text(), IsEmpty()) << printable(script);
  }
}

// A refused value in a script drops its command and nothing after it: the
// next commands on the line still run. A strict run ends right there.
TEST_F(PickedPortTest, RefusedScriptValueSwallowsNothing) {
  // sv asks for a hex value and takes the next word, so "zz" is used up as the refused value. qlb
  // and qlc must then run as commands of their own.
  const std::string script = "sv zz qlb qlc";
  Child plain({kZulTest, "-p", port_, "--wait", "5", "-s", script}, true);
  EXPECT_EQ(plain.finish(), 0);
  // Cuts the output at the first decoded reply. What stays is the prompt for the value and both
  // announcements, in the order of the script.
  EXPECT_EQ(plain.output().substr(0, plain.output().find("DECODE HEADER")),
            "Socket Open.\nNew vport value? (hex)\n>Sending local BPA query request\n>"
            "Sending local CSP query request\n>");
  // One decoded reply for each of qlb and qlc proves that both were really sent, not just
  // announced.
  EXPECT_EQ(countOf(plain.output(), "DECODE HEADER"), 2u);

  ErrFile err("strict_refused");
  Child strict({kZulTest, "-p", port_, "--strict", "--wait", "5", "-s", script},
               ChildSetup{true, {}, err.path(), {}});
  EXPECT_EQ(strict.finish(), 1);
  // Nothing follows the prompt, so neither qlb nor qlc was started after the refusal.
  EXPECT_EQ(strict.output(), "Socket Open.\nNew vport value? (hex)\n>");
  EXPECT_EQ(err.text(),
            "zul_test: strict: 0 unknown commands, 1 refused value, 0 failure replies, "
            "0 requests not sent\n");
}

TEST_F(PickedPortTest, SummaryCountsRequestsRepliesAndTripTimes) {
  ErrFile err("summary");
  // The failure reply to cn is still a reply: it is counted among the 3 received and again as the
  // 1 failure.
  Child zul({kZulTest, "-p", port_, "--summary", "--wait", "5", "-s", "qlb cn qgi"},
            ChildSetup{true, {}, err.path(), {}});
  EXPECT_EQ(zul.finish(), 0);
  // regex_match must cover the whole text, so any further line on standard error fails the test.
  // The times vary, so only their form is checked.
  EXPECT_TRUE(std::regex_match(
      err.text(), std::regex("zul_test: 3 requests sent, 3 replies received, 1 failure reply, "
                             "0 notifications, trip time \\(request to its reply\\) "
                             "min [0-9]+ / median [0-9]+ / max [0-9]+ usec\n")))
      << err.text();
}

TEST_F(PickedPortTest, JsonPrintsOneObjectPerMessageAndNothingElse) {
  ErrFile err("json");
  Child zul({kZulTest, "-p", port_, "--json", "--wait", "5", "-s", "qlb cn"},
            ChildSetup{true, {}, err.path(), {}});
  EXPECT_EQ(zul.finish(), 0);
  std::istringstream lines(zul.output());
  std::vector<nlohmann::json> objects;
  for (std::string line; std::getline(lines, line);) {
    // The last argument turns exceptions off. Bad input gives a discarded value instead, and the
    // assertion can then show the offending line.
    objects.push_back(nlohmann::json::parse(line, nullptr, false));
    ASSERT_FALSE(objects.back().is_discarded()) << line;
  }
  // Asserted before the elements are used, because indexing a shorter vector would be undefined.
  ASSERT_EQ(objects.size(), 2u) << zul.output();
  EXPECT_EQ(objects[0]["minor_name"], "QUERY_BPAS_RESPONSE");
  EXPECT_EQ(objects[0]["vports"], nlohmann::json::array({8, 9}));
  // The time itself varies, but with a request waiting it must be a number and not null.
  EXPECT_TRUE(objects[0]["trip_usec"].is_number_integer());
  EXPECT_EQ(objects[1]["minor_name"], "CSP_FAILURE");
  EXPECT_EQ(objects[1]["return_code_name"], "HS_BAD_VPORT");
  EXPECT_EQ(objects[1]["vport"], 8);
  // The rest of the program's text moves to standard error.
  EXPECT_THAT(err.text(), StartsWith("Socket Open.\nSending local BPA query request\n>"));
}

// A listener on a port it picks, standing in for the server when the timing
// of the replies matters.
class ScriptedPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!executable(kZulTest)) GTEST_SKIP() << "zul_test not built";
    ASSERT_TRUE(server_.ok());
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    // The listener was opened on port 0, so the real port has to be asked from the system. It
    // comes in network byte order, hence the ntohs.
    ASSERT_EQ(getsockname(server_.fd(), reinterpret_cast<struct sockaddr*>(&addr), &len), 0);
    port_ = std::to_string(ntohs(addr.sin_port));
  }
  // Made together with the fixture and so listening before any child starts. A child may connect
  // at once, and the connection waits in the queue until the test accepts it.
  Listener server_{0};
  std::string port_;
};

// A local BPA query reply listing vport 8.
std::string localBpaReply() {
  // A header of 30 bytes and one vport of 4. The 4 in byte 6 is the length of that payload, and
  // byte 30 is the low byte of the vport, which the program prints as 00000008.
  std::string m(34, '\0');
  // The four marker bytes that begin a message; requests from the program start with them too. The
  // cast is needed because 0xab does not fit a signed char.
  m[0] = m[1] = m[2] = m[3] = static_cast<char>(0xab);
  m[4] = 0x10;
  m[5] = 0x12;
  m[6] = 4;
  m[30] = 8;
  return m;
}

TEST_F(ScriptedPortTest, WaitKeepsReadingRepliesAfterTheInputEnds) {
  ErrFile err("wait");
  Child zul({kZulTest, "-p", port_, "--wait", "5"}, ChildSetup{false, {}, err.path(), {}});
  // The wait is bounded, so a program that never connects fails the test instead of hanging it.
  int conn = server_.accept(kWaitMs);
  ASSERT_GE(conn, 0);
  zul.type("qlb\n");
  zul.closeInput();
  // A whole request is 30 bytes. Reading it first makes sure that the reply sent below answers
  // something.
  ASSERT_EQ(readAtLeast(conn, 30, kWaitMs).size(), 30u);
  // Without --wait the program has ended by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string reply = localBpaReply();
  ASSERT_EQ(write(conn, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
  EXPECT_EQ(zul.finish(), 0);
  // Closed only after the program has ended, so that the reply, and not a lost connection, is what
  // ends the run.
  close(conn);
  const std::string& out = zul.output();
  ASSERT_THAT(out, HasSubstr("VPORT LIST    : 00000008 \n"));
  // The end is reported once the reply is in.
  EXPECT_THAT(out, testing::EndsWith("Reached EOF.\n"));
  EXPECT_LT(out.find("VPORT LIST"), out.find("Reached EOF.\n"));
  EXPECT_THAT(err.text(), IsEmpty());
}

TEST_F(ScriptedPortTest, WithoutWaitTheEndOfInputEndsTheRun) {
  // The server takes the connection but never answers. The run must end on the closed input alone,
  // while the connection is still open.
  Child zul({kZulTest, "-p", port_});
  int conn = server_.accept(kWaitMs);
  ASSERT_GE(conn, 0);
  zul.type("qlb\n");
  zul.closeInput();
  EXPECT_EQ(zul.finish(), 0);
  close(conn);
  EXPECT_THAT(zul.output(), testing::EndsWith("Reached EOF.\n"));
  EXPECT_THAT(zul.output(), Not(HasSubstr("DECODE HEADER")));
}

TEST_F(ScriptedPortTest, MissingRepliesAreCountedAfterTheQuietTime) {
  ErrFile err("timeout");
  // Two requests go out and neither is answered, so the 0.3 s run out with both replies missing.
  // This has its own status, 3, and scripts can tell it from a strict failure (1) or a usage error
  // (2).
  Child zul({kZulTest, "-p", port_, "--wait", "0.3", "-s", "qlb qgi"},
            ChildSetup{true, {}, err.path(), {}});
  int conn = server_.accept(kWaitMs);
  ASSERT_GE(conn, 0);
  EXPECT_EQ(zul.finish(), 3);
  close(conn);
  EXPECT_EQ(err.text(), "zul_test: 2 replies missing after 0.3 s without traffic\n");
  // That line reports a normal end, so a run that gave up must not print it.
  EXPECT_THAT(zul.output(), Not(HasSubstr("Reached EOF.")));
}

TEST_F(ScriptedPortTest, TrafficRestartsTheQuietTime) {
  ErrFile err("quiet");
  // Three requests and three replies: the third reply leaves nothing to wait for and the run ends
  // with 0. A limit on the total time would have stopped it after 1 s with status 3.
  Child zul({kZulTest, "-p", port_, "--wait", "1", "-s", "qlb qlb qlb"},
            ChildSetup{true, {}, err.path(), {}});
  int conn = server_.accept(kWaitMs);
  ASSERT_GE(conn, 0);
  // Each reply after 0.5 s: 1.5 s in all, but never 1 s of silence.
  std::string reply = localBpaReply();
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(write(conn, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
  }
  EXPECT_EQ(zul.finish(), 0);
  close(conn);
  EXPECT_THAT(err.text(), IsEmpty());
}

TEST_F(ScriptedPortTest, ReplyTricklingInIsTraffic) {
  ErrFile err("trickle");
  Child zul({kZulTest, "-p", port_, "--wait", "1", "-s", "qlb"},
            ChildSetup{true, {}, err.path(), {}});
  int conn = server_.accept(kWaitMs);
  ASSERT_GE(conn, 0);
  // One reply in six parts 0.3 s apart: 1.8 s in all, no second of silence,
  // and no message complete before the last part.
  const std::string reply = localBpaReply();
  // Steps of 6 through 34 bytes start at 0, 6, 12, 18, 24 and 30. The last part is only 4 bytes
  // long, as substr stops at the end of the string.
  for (size_t at = 0; at < reply.size(); at += 6) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // MSG_NOSIGNAL below makes a send to a closed connection return an error. Otherwise SIGPIPE
    // would kill the whole test program.
    const std::string part = reply.substr(at, 6);
    // A program that has given up has closed the connection.
    if (send(conn, part.data(), part.size(), MSG_NOSIGNAL) < 0) break;
  }
  EXPECT_EQ(zul.finish(), 0);
  close(conn);
  EXPECT_THAT(zul.output(), HasSubstr("VPORT LIST    : 00000008 \n"));
  EXPECT_THAT(err.text(), IsEmpty());
}

// A notification is no reply: the summary counts it apart, and it takes no
// request's trip time.
TEST_F(ScriptedPortTest, SummaryCountsNotificationsApart) {
  ErrFile err("summary_async");
  Child zul({kZulTest, "-p", port_, "--summary", "--wait", "5", "-s", "qlb qlc"},
            ChildSetup{true, {}, err.path(), {}});
  int conn = server_.accept(kWaitMs);
  ASSERT_GE(conn, 0);
  // Two requests of 30 bytes. Both must be out before the burst, or a reply could arrive with no
  // request waiting for it.
  ASSERT_EQ(readAtLeast(conn, 60, kWaitMs).size(), 60u);
  // A header alone, with a payload length of zero.
  std::string async(30, '\0');
  async[0] = async[1] = async[2] = async[3] = static_cast<char>(0xab);
  async[4] = static_cast<char>(0xa0);  // HS_ASYNC
  async[5] = 0x73;                     // BPA_UP_ASYNC
  // The notification goes first, where it would take the trip time of the oldest request if it
  // were treated as a reply. One write for all three also lets the program find several messages
  // in a single read.
  const std::string burst = async + localBpaReply() + localBpaReply();
  ASSERT_EQ(write(conn, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
  EXPECT_EQ(zul.finish(), 0);
  close(conn);
  EXPECT_TRUE(std::regex_match(
      err.text(), std::regex("zul_test: 2 requests sent, 2 replies received, 0 failure replies, "
                             "1 notification, trip time \\(request to its reply\\) "
                             "min [0-9]+ / median [0-9]+ / max [0-9]+ usec\n")))
      << err.text();
}

// --- Start-up faults ----------------------------------------------------------

TEST_F(PickedPortTest, ClosedStandardInputIsNotTheSocket) {
  // The last field lists descriptors the child starts without. A new descriptor takes the lowest
  // free number, so the socket could become descriptor 0 and its replies be read as commands.
  Child zul({kZulTest, "-p", port_, "--wait", "5", "-s", "qlb"}, ChildSetup{false, {}, {}, {0}});
  EXPECT_EQ(zul.finish(), 0);
  // The reply is decoded, not read as commands from descriptor 0.
  EXPECT_THAT(zul.output(), HasSubstr("VPORT LIST    : 00000008 00000009 \n"));
  EXPECT_THAT(zul.output(), Not(HasSubstr("Unknown command")));
}

TEST(ClosedOutputTest, ProgramTextNeverReachesTheServer) {
  if (!executable(kZulTest)) GTEST_SKIP() << "zul_test not built";
  Listener server(0);
  ASSERT_TRUE(server.ok());
  struct sockaddr_in addr;
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(server.fd(), reinterpret_cast<struct sockaddr*>(&addr), &len), 0);
  // With 1 and 2 closed, the socket could get one of those numbers, and everything the program
  // prints would then go to the server.
  Child zul({kZulTest, "-p", std::to_string(ntohs(addr.sin_port)), "-s", "qlb"},
            ChildSetup{true, {}, {}, {1, 2}});
  int conn = server.accept(kWaitMs);
  ASSERT_GE(conn, 0);
  // Exactly the one request: no "Socket Open." or announcement in front.
  std::string got = readAtLeast(conn, 31, 500);
  EXPECT_EQ(got.size(), 30u) << hexBytes(got);
  EXPECT_EQ(got.substr(0, 4), "\xab\xab\xab\xab");
  close(conn);
  zul.finish();
}

TEST_F(PickedPortTest, ScriptThatIsADirectoryOrUnreadableFails) {
  // On Linux a directory can be opened for reading and fails only when it is read. The program
  // must still report it as a file it could not open.
  std::string dir = tempPath("dir");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  Child on_dir({kZulTest, "-p", port_, "-f", dir}, true);
  EXPECT_EQ(on_dir.finish(), 255);
  EXPECT_EQ(on_dir.output(), "Socket Open.\nCould not open " + dir + "\n");
  rmdir(dir.c_str());

  // Opens, but every read fails.
  Child on_mem({kZulTest, "-p", port_, "-f", "/proc/self/mem"}, true);
  EXPECT_EQ(on_mem.finish(), 255);
  EXPECT_THAT(on_mem.output(), StartsWith("Socket Open.\nCould not read /proc/self/mem - errno: "));
}

// Peak resident memory of a running process, in kB.
long peakKb(pid_t pid) {
  std::string status = fileText("/proc/" + std::to_string(pid) + "/status");
  std::smatch m;
  if (!std::regex_search(status, m, std::regex("VmHWM:\\s+([0-9]+) kB"))) return -1;
  return std::stol(m[1]);
}

TEST_F(PickedPortTest, EndlessLineIsCutAndMemoryStaysFlat) {
  Child zul({kZulTest, "-p", port_});
  // The first reading is taken after the connection is up, so that start-up costs do not count as
  // growth.
  zul.waitFor("Socket Open.\n");
  const long before = peakKb(zul.pid());
  // 64 MB without a line end, then a line that must still work.
  const std::string chunk(1 << 20, '\0');
  for (int i = 0; i < 64; ++i) zul.type(chunk);
  zul.type("\nqlb\n");
  // The answer to qlb shows that all the input before it has been read. The second reading must
  // wait for this, and must come before the input is closed, while the process still exists.
  zul.waitFor("VPORT LIST");
  const long after = peakKb(zul.pid());
  zul.closeInput();
  EXPECT_EQ(zul.finish(), 0);
  EXPECT_THAT(zul.output(), HasSubstr("Command line too long - at most 65536 characters\n>"));
  // Rules out the -1 of a failed first reading, which would make the difference meaningless.
  ASSERT_GT(before, 0);
  // The limit is 16 MiB in kB, a quarter of what was typed. Keeping the whole line would go far
  // beyond it, while normal buffers stay well below.
  EXPECT_LT(after - before, 16 * 1024) << "peak grew from " << before << " kB to " << after;
}

}  // namespace
