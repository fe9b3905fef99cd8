// The interpreter over in-memory scripts, with a socketpair standing in for
// the hardware server so that every request can be checked byte by byte.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "test_support.h"
#include "zul_main.h"
#include "zul_test.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// "MJ MN VPORT: payload", or "probe BOP" for a four-byte bad-BOP packet.
std::string describe(const Frame& f) {
  char head[64];
  // Frames whose first word is 0xABABABAB get the full description; a different first word marks
  // the four-byte packet that the bb command sends, shown as "probe acababab".
  if (f.bop != 0xABABABABu) {
    std::snprintf(head, sizeof head, "probe %08x", f.bop);
    return head;
  }
  // The fixed text takes 15 characters for one-byte major and minor codes, well inside the buffer.
  // A query for local BPAs gives "10 11 00000000:".
  std::snprintf(head, sizeof head, "%02x %02x %08x:", f.major, f.minor, f.vport);
  // An empty payload leaves the text ending at the colon with no trailing space, and the expected
  // strings in the tables depend on that.
  return f.payload.empty() ? std::string(head) : std::string(head) + " " + f.payload;
}

// Base fixture for the suites here. Scripts go in through run() or runScript(), text comes back in
// output_, requests come back through sent(), and count_ collects what parseIstream counted. The
// interpreter's settings are globals, so SetUp has to put them back for each test.
class InterpreterTest : public ::testing::Test {
 protected:
  // CommandFormsTest::runFresh calls this a second and third time within one test, so whatever is
  // added here must bear being repeated on the same fixture.
  void SetUp() override {
    // Writing to a socket whose other end is closed raises SIGPIPE, which by default would kill
    // the whole test program instead of failing one write.
    std::signal(SIGPIPE, SIG_IGN);
    buildCommandList();
    // Shows up as 00000008 in the expected BPA and CSP frames, while the query and registration
    // frames carry vport 00000000 whatever is set here.
    vport = 8;
    ip_address = 0x01010101;
    // With the address above, this fills the 12 payload bytes of a registration: 01 01 01 01, then
    // 01 00 00 00 01 00 00 00. Changing a default here means changing kReg and the rz and rm rows.
    start_time = 0x0000000100000001ULL;
    reg_mask = 0x1f;
    // Requests written by client_ arrive at the other end of the pair, where peer_.drain() picks
    // them up.
    client_.useSocket(peer_.clientEnd());
  }
  // Takes the descriptor away before the members are destroyed. client_ is declared after peer_,
  // so it is destroyed first, and by then it no longer refers to a socket of peer_'s pair.
  void TearDown() override { client_.fd = -1; }

  // Runs the text the way lines typed on standard input are read.
  void run(const std::string& script) {
    // A new stream is good even over empty text, so the loop below calls parseIstream at least
    // once. That is why the empty script still prints "Unknown command".
    CommandStream in(script);
    CoutCapture out;
    while (in.good()) parseIstream(in, count_, client_);
    // Replaces the text of an earlier run instead of adding to it, so a test that calls run()
    // twice checks the second output alone.
    output_ = out.text();
  }

  // Runs the text the way the program runs a -f or -s script.
  void runScript(const std::string& script) {
    // A global flag that changes how empty lines and refused values are treated. It is set back
    // after the run, or later tests would get script behaviour from plain run() calls.
    reading_script = true;
    run(script);
    reading_script = false;
  }

  // Reading empties the socket, so each call returns the requests sent since the one before. Call
  // it once per run and keep the result if it is needed twice.
  std::vector<std::string> sent() {
    std::vector<std::string> frames;
    for (const Frame& f : splitFrames(peer_.drain())) frames.push_back(describe(f));
    return frames;
  }

  // Has to stay above client_: members are built in this order and destroyed in reverse, so the
  // pair outlives the client that uses it.
  PeerSocket peer_;
  ZulTest client_{"localhost", 8877, 0xdeadbeef};
  // Passed to parseIstream by reference and carried on across its calls. SetUp leaves it alone; a
  // new fixture starts at 0, and runFresh clears it by hand.
  int32_t count_ = 0;
  std::string output_;
};

// Exact output of whole scripts.
struct OutputCase {
  const char* script;
  const char* output;
  // Expected count_ after the whole script. Commands that only change a setting, such as "sv 1f",
  // and unknown commands leave it at 0.
  int32_t count;
};

// GoogleTest finds this overload by argument type and uses it to show the parameter of a failing
// case. Scripts hold newlines and tabs, hence printable().
void PrintTo(const OutputCase& c, std::ostream* os) { *os << "\"" << printable(c.script) << "\""; }

class InterpreterOutputTest : public InterpreterTest,
                              public ::testing::WithParamInterface<OutputCase> {};

// Compares the complete output, including the ">" that closes each command, so a stray or missing
// prompt fails the case.
TEST_P(InterpreterOutputTest, PrintsExactly) {
  const OutputCase& c = GetParam();
  run(c.script);
  EXPECT_EQ(output_, c.output) << "script: " << c.script;
  EXPECT_EQ(count_, c.count) << "script: " << c.script;
}

// Pairs of rows show where the line end matters. "qlb" ends with the stream, but "qlb\n" leaves it
// good, so an empty line is read next and reported as unknown. "sv 1f" finds its value on the same
// line and prints only ">", whereas "sv\n10 " has to prompt. "si" at the end of input prints no
// prompt, yet "si\n" does. Bytes in the command dumps appear without leading zeros: 00 prints as
// 0.
const OutputCase kOutputCases[] = {
    {"qlb", "Sending local BPA query request\n>", 1},
    {"qlb\n", "Sending local BPA query request\n>Unknown command - use help\n>", 1},
    {"sv 1f", ">", 0},
    {"sv 10 ", ">", 0},
    {"sv\n10 \nqgi",
     "New vport value? (hex)\n>Unknown command - use help\n>Sending global IP query request\n>", 1},
    {"\n", "Unknown command - use help\n>", 0},
    {"", "Unknown command - use help\n>", 0},
    {"   \t  ", "Unknown command - use help\n>", 0},
    {"qlb qlc", "Sending local BPA query request\n>Sending local CSP query request\n>", 2},
    {"qlb   \t qlc", "Sending local BPA query request\n>Sending local CSP query request\n>", 2},
    {"nonsense words here", "Unknown command - use help\n>", 0},
    {"reg", "Sending EL registration request\n>Unknown command - use help\n>", 1},
    {"reg mask", "Sending register MASK request\n>", 1},
    {"qrc 0a000001", ">", 1},
    {"aad", "Starting Auto DCA Async Acking\n>", 0},
    {"bb", "Sending Bad BOP\n>", 1},
    {"bn", "Sending BPA NOP command\nSending BPA Command: a 0 \n>", 1},
    {"cd 80 00 00 00 00 01 01 02", "Sending CSP Command: 80 0 0 0 0 1 1 2 \n>", 1},
    {"si", ">", 0},
    {"si\n", "New IP address value? (decimal)\n>", 0},
    {"sm 3", ">", 0},
    {"sm\n3",
     "Masks:\n  1 = HS_SWITCH\n  2 = HS_ADAPTER\n  4 = HS_BPA\n  8 = HS_CSP\n 16 = HS_SERVER\n"
     " 32 = HS_ZUL_MASTER\n 64 = HS_ZUL_LISTEN\n128 = HS_EL_MASTER\n256 = HS_EL_LISTEN\n"
     "New Mask value? (decimal)\n>",
     0},
};

// GoogleTest wants names that are unique within the suite and made of letters, digits and
// underscores. A raw script with spaces or newlines would be rejected, so caseName builds the name
// from the index and the script.
INSTANTIATE_TEST_SUITE_P(Cases, InterpreterOutputTest, ::testing::ValuesIn(kOutputCases),
                         [](const ::testing::TestParamInfo<OutputCase>& info) {
                           return caseName(info.index, info.param.script);
                         });

// Requests on the wire and the count, for every command that sends.
struct SendCase {
  const char* script;
  // One describe() string per expected request, in sending order; an empty list means that nothing
  // may reach the socket.
  std::vector<std::string> frames;
  // Counts commands, not frames: ccs sends two requests and crs three, and both rows expect 1.
  int32_t count;
};

void PrintTo(const SendCase& c, std::ostream* os) { *os << "\"" << printable(c.script) << "\""; }

class InterpreterSendTest : public InterpreterTest,
                            public ::testing::WithParamInterface<SendCase> {};

TEST_P(InterpreterSendTest, SendsAndCounts) {
  const SendCase& c = GetParam();
  run(c.script);
  // The captured output goes into the failure message because a missing frame is often explained
  // there, for example by a prompt asking again for a refused value.
  EXPECT_EQ(sent(), c.frames) << "script: " << c.script << "\noutput:\n" << output_;
  EXPECT_EQ(count_, c.count) << "script: " << c.script;
}

// The EL registration with the SetUp defaults: four bytes of address, then eight of start time,
// each with its lowest byte first. Both spellings of the command share it.
const char kReg[] = "20 37 00000000: 01 01 01 01 01 00 00 00 01 00 00 00";

// Byte order differs by request. Addresses and registration values go lowest byte first, so
// 0a000001 becomes 01 00 00 0a; numbers inside CSP commands go highest first, so 300 becomes 00 00
// 01 2c. The MTMS "5555" is filled up with the character 0 (30) to 15 bytes. The cowt answers
// combine into one byte of 01, 02, 40 and 80, so y n y n gives 41. In the jr row 17, 0 and 1ff are
// refused, and 16 (10) and ff are taken.
const SendCase kSendCases[] = {
    // Queries and registrations.
    {"qlb", {"10 11 00000000:"}, 1},
    {"query local bpas", {"10 11 00000000:"}, 1},
    {"qlc", {"10 14 00000000:"}, 1},
    {"qgb", {"10 1a 00000000:"}, 1},
    {"qgc", {"10 17 00000000:"}, 1},
    {"qgi", {"10 26 00000000:"}, 1},
    {"qrb 0a000001", {"10 2c 00000000: 01 00 00 0a"}, 1},
    {"qrc\n0a000001", {"10 29 00000000: 01 00 00 0a"}, 1},
    {"qvm c0a80001", {"10 2f 00000000: 01 00 a8 c0"}, 1},
    {"re", {kReg}, 1},
    {"reg el", {kReg}, 1},
    {"rz", {"20 31 00000000: 01 01 01 01 01 00 00 00 01 00 00 00"}, 1},
    {"rm", {"20 40 00000000: 01 01 01 01 01 00 00 00 01 00 00 00 1f 00 00 00"}, 1},
    // Settings feed the requests that follow.
    {"qrb 0a000001\nrz",
     {"10 2c 00000000: 01 00 00 0a", "20 31 00000000: 01 00 00 0a 01 00 00 00 01 00 00 00"},
     2},
    {"si 167772161\nst 4294967298\nsm 96\nrm",
     {"20 40 00000000: 01 00 00 0a 02 00 00 00 01 00 00 00 60 00 00 00"},
     1},
    {"sv 1f\nbn", {"80 54 0000001f: 0a 00"}, 1},
    {"set vport ffffffff1\nbgf", {"80 54 fffffff1: 64 00"}, 1},
    // BPA commands.
    {"bn", {"80 54 00000008: 0a 00"}, 1},
    {"bsf 4095", {"80 54 00000008: 63 00 0f ff"}, 1},
    // A value outside the range its prompt states is refused and asked
    // for again, like any invalid value.
    {"bsf 4096\n1", {"80 54 00000008: 63 00 00 01"}, 1},
    {"bsf 99999\n-1\n7", {"80 54 00000008: 63 00 00 07"}, 1},
    {"bgf", {"80 54 00000008: 64 00"}, 1},
    {"bsm 5555",
     {"80 54 00000008: 32 00 ff 01 00 35 35 35 35 30 30 30 30 30 30 30 30 30 30 30"},
     1},
    {"bgm", {"80 54 00000008: 31 00 ff 01 00 00 0f"}, 1},
    {"bd 0a 00", {"80 54 00000008: 0a 00"}, 1},
    // CSP commands.
    {"cd 80 00 00 00 00 01 01 02", {"40 57 00000008: 80 00 00 00 00 01 01 02"}, 1},
    {"cn", {"40 57 00000008: 80 00 00 00 00 01 01 02"}, 1},
    {"csp get name", {"40 57 00000008: 80 00 00 00 00 01 01 02"}, 1},
    {"cm", {"40 57 00000008: 80 00 00 00 00 01 01 03"}, 1},
    {"csf 4096\n0", {"40 57 00000008: 80 00 00 00 00 02 09 02 00 00"}, 1},
    {"cgf", {"40 57 00000008: 80 00 00 00 00 01 09 02"}, 1},
    {"cgc", {"40 57 00000008: 80 00 00 00 00 01 01 04"}, 1},
    {"cdt", {"40 57 00000008: 80 00 00 00 00 01 01 40"}, 1},
    {"couw 300", {"40 57 00000008: 80 00 00 00 00 01 07 51 00 00 01 2c"}, 1},
    {"ccuw", {"40 57 00000008: 80 00 00 00 00 01 07 52"}, 1},
    // Tables and the scratchpad.
    {"cort 7 64", {"40 57 00000008: 80 00 00 00 00 01 08 1b 00 00 00 07 00 00 00 40"}, 1},
    {"cowt\n5\n0\n64\ny\nn\ny\nn",
     {"40 57 00000008: 80 00 00 00 00 01 08 1c 00 00 00 05 00 00 00 00 00 00 00 40 41"},
     1},
    // One flag at a time: each answer reaches its own flag.
    {"cowt 5 16 64 y n n n",
     {"40 57 00000008: 80 00 00 00 00 01 08 1c 00 00 00 05 00 00 00 10 00 00 00 40 01"},
     1},
    {"cowt 5 16 64 n y n n",
     {"40 57 00000008: 80 00 00 00 00 01 08 1c 00 00 00 05 00 00 00 10 00 00 00 40 02"},
     1},
    {"cowt 5 16 64 n n y n",
     {"40 57 00000008: 80 00 00 00 00 01 08 1c 00 00 00 05 00 00 00 10 00 00 00 40 40"},
     1},
    {"cowt 5 16 64 n n n y",
     {"40 57 00000008: 80 00 00 00 00 01 08 1c 00 00 00 05 00 00 00 10 00 00 00 40 80"},
     1},
    {"crt 7 0 64",
     {"40 57 00000008: 80 00 00 00 00 01 08 19 00 00 00 07 00 00 00 00 00 00 00 40"},
     1},
    {"cwt 3 16 aa bb",
     {"40 57 00000008: 80 00 00 00 00 02 08 19 00 00 00 03 00 00 00 10 00 00 00 02 aa bb"},
     1},
    {"ccwt 3 n", {"40 57 00000008: 80 00 00 00 00 02 08 1b 00 00 00 03 ff"}, 1},
    {"ccwt 3 YES", {"40 57 00000008: 80 00 00 00 00 02 08 1b 00 00 00 03 01"}, 1},
    {"ccrt 3", {"40 57 00000008: 80 00 00 00 00 02 08 1b 00 00 00 03 80"}, 1},
    {"ccs",
     {"40 57 00000008: 80 00 00 00 00 01 08 1c 00 00 00 07 00 00 00 00 00 00 00 40 41",
      "40 57 00000008: 80 00 00 00 00 02 08 1b 00 00 00 07 01"},
     1},
    {"crs",
     {"40 57 00000008: 80 00 00 00 00 01 08 1b 00 00 00 07 00 00 00 40",
      "40 57 00000008: 80 00 00 00 00 01 08 19 00 00 00 07 00 00 00 00 00 00 00 40",
      "40 57 00000008: 80 00 00 00 00 02 08 1b 00 00 00 07 80"},
     1},
    // Registers.
    {"sr 3 1f",
     {"40 57 00000008: 80 00 00 00 00 01 01 28 00 01 00 00 01 00 00 01 00 00 00 07 00 00 00 1f "
      "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
     1},
    {"sr 9 2 100",
     {"40 57 00000008: 80 00 00 00 00 01 01 28 00 01 00 00 01 00 00 01 00 00 00 06 00 00 01 00 "
      "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
     1},
    {"sw 6 10 0123456789abcdef",
     {"40 57 00000008: 80 00 00 00 00 01 01 28 00 01 00 00 01 01 00 01 00 00 00 0c 00 00 00 10 "
      "00 00 00 00 01 23 45 67 89 ab cd ef 00 00 00 00 00 00 00 00"},
     1},
    {"swm 7 10 ff ffff",
     {"40 57 00000008: 80 00 00 00 00 01 01 28 00 01 00 00 01 02 00 01 00 00 00 0d 00 00 00 10 "
      "00 00 00 00 00 00 00 00 00 00 00 ff 00 00 00 00 00 00 ff ff"},
     1},
    {"jr 17\n0\n16 1ff\nff 10",
     {"80 54 00000008: 71 00 10 00 00 02 72 00 ff 01 01 00 00 00 00 00 10"},
     1},
    {"jw 3 0f 1234 deadbeef",
     {"80 54 00000008: 71 00 03 00 00 02 77 00 0f 03 01 00 00 00 00 12 34 de ad be ef"},
     1},
    // Miscellaneous.
    {"bb", {"probe acababab"}, 1},
    {"aad", {}, 0},
    {"help\nhelp all\nhelp query\nhelp bpa\nhelp csp\nhelp registers\nhelp misc\nHELP", {}, 0},
    {"sv 1\nsi 2\nst 3\nsm 4", {}, 0},
    {"xyz\nqlbx", {"10 11 00000000:"}, 1},
    // The input ends before the command has its values: nothing is sent.
    {"sv", {}, 0},
    {"cowt 5 0 64 y", {}, 0},
    {"bd", {}, 0},
    {"sr 9", {}, 0},
};

// ValuesIn copies the rows when the suite is registered, so each row becomes a separate test with
// its own fixture and socket pair.
INSTANTIATE_TEST_SUITE_P(Cases, InterpreterSendTest, ::testing::ValuesIn(kSendCases),
                         [](const ::testing::TestParamInfo<SendCase>& info) {
                           return caseName(info.index, info.param.script);
                         });

// A -f or -s script: its empty lines print nothing, and a refused value is
// counted once and drops its command, never what follows it.
struct ScriptCase {
  const char* script;
  const char* output;
  // Also fixes the expected count_, which the test takes from the size of this list.
  std::vector<std::string> frames;
  // Refusals expected in interpreter_counts, one per rejected value. It is compared exactly, so a
  // value counted again on a retry would fail the case.
  uint32_t refused;
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << "\"" << printable(c.script) << "\""; }

class InterpreterScriptTest : public InterpreterTest,
                              public ::testing::WithParamInterface<ScriptCase> {};

// Here a refusal is not followed by a second request for the value, as it is for typed input: the
// command is given up and reading goes on with the next word or line.
TEST_P(InterpreterScriptTest, EmptyLinesAndRefusedValues) {
  const ScriptCase& c = GetParam();
  // The counters are global and SetUp does not clear them, so refusals from an earlier test would
  // otherwise be added to this one.
  interpreter_counts = InterpreterCounts();
  runScript(c.script);
  EXPECT_EQ(output_, c.output);
  EXPECT_EQ(sent(), c.frames) << "output:\n" << output_;
  EXPECT_EQ(interpreter_counts.refused_values, c.refused);
  // Holds for the refusal rows too: neither the rejected word nor the abandoned command's
  // remainder may be taken for a command of its own.
  EXPECT_EQ(interpreter_counts.unknown_commands, 0u);
  // Valid because the commands that succeed in these rows send exactly one frame each. A row with
  // ccs or crs would need its own count field.
  EXPECT_EQ(count_, static_cast<int32_t>(c.frames.size()));
}

const char kQlb[] = "10 11 00000000:";
const char kQlc[] = "10 14 00000000:";
const char kQlbText[] = "Sending local BPA query request\n>";

// In "sv zz qlb qlc" only zz is dropped, and both queries on the same line still run. "5x" is
// refused as a whole, not read as 5. Limits are tested from just outside: 4096 and -1 for a frame
// of 0 to 4095, cage 0 for 1 to 16, chip mask 100 (256) for a limit of FF, chip 8 for 0 to 7. The
// row "sv\n10 \nqlb" has the same shape as one in kOutputCases, but the blank rest of its second
// line prints nothing here.
const ScriptCase kScriptCases[] = {
    {"", "", {}, 0},
    {"\n", "", {}, 0},
    {"   \t  \n\n", "", {}, 0},
    {"qlb\n", kQlbText, {kQlb}, 0},
    {"sv\n10 \nqlb", "New vport value? (hex)\n>Sending local BPA query request\n>", {kQlb}, 0},
    {"sv zz qlb qlc",
     "New vport value? (hex)\n>Sending local BPA query request\n>"
     "Sending local CSP query request\n>",
     {kQlb, kQlc},
     1},
    {"sv zz\nqlb\nqlc",
     "New vport value? (hex)\n>Sending local BPA query request\n>"
     "Sending local CSP query request\n>",
     {kQlb, kQlc},
     1},
    {"sv 5x qlb", "New vport value? (hex)\n>Sending local BPA query request\n>", {kQlb}, 1},
    {"bsf 4096 qlb",
     "Frame number to set? (decimal number 0 - 4095) (decimal)\n>"
     "Sending local BPA query request\n>",
     {kQlb},
     1},
    {"bsf -1 qlb",
     "Frame number to set? (decimal number 0 - 4095) (decimal)\n>"
     "Sending local BPA query request\n>",
     {kQlb},
     1},
    {"jr 0 qlb", "Cage Number? (1-16) (decimal)\n>Sending local BPA query request\n>", {kQlb}, 1},
    {"jr 3 100 qlb", "Chip Mask? (0-FF) (hex)\n>Sending local BPA query request\n>", {kQlb}, 1},
    {"sr 8 qlb",
     "Invalid SCOM chip number! Chip number must be between 0 and 7.\n>"
     "Sending local BPA query request\n>",
     {kQlb},
     1},
    {"ccwt 3 maybe qlb", "Commit changes? (bool)\n>Sending local BPA query request\n>", {kQlb}, 1},
    // A byte list runs to the end of its line, so the whole line goes.
    {"bd 0a zz 0b\nqlb",
     "Enter hex string: (example: 0a 00 - bpa nop) (hex)\n>Sending local BPA query request\n>",
     {kQlb},
     1},
    // The bounds themselves are taken.
    {"bsf 4095",
     "Sending BPA SET FRAME command\nSending BPA Command: 63 0 f ff \n>",
     {"80 54 00000008: 63 00 0f ff"},
     0},
};

// Scripts such as "sv zz qlb qlc" and "sv zz\nqlb\nqlc" differ only in white space, so the index
// is passed along to help tell their names apart.
INSTANTIATE_TEST_SUITE_P(Cases, InterpreterScriptTest, ::testing::ValuesIn(kScriptCases),
                         [](const ::testing::TestParamInfo<ScriptCase>& info) {
                           return caseName(info.index, info.param.script);
                         });

// The help topics, word for word.
const char kMenuHelp[] =
    "For help, please choose a topic below:\n"
    "help query - commands for querying information from rackd\n"
    "help bpa - commands for communicating with BPAs\n"
    "help csp - commands for communicating with CSPs\n"
    "help registers - commands for accessing registers\n"
    "help misc - misc command help\n"
    "help all - display all topics\n"
    "\n";
// Topic texts are compared character by character, so a change of wording or spacing in the
// program's help has to be made here as well.
const char kQueryHelp[] =
    "(qlb) query local bpas - sends a BPA_QUERY request to the Hardware Server.\n"
    "(qlc) query local csps - sends a CSP_QUERY request to the Hardware Server.\n"
    "(qgb) query global bpas - sends a GLOBAL_BPA_QUERY request to the Hardware Server.\n"
    "(qgc) query global csps - sends a GLOBAL_CSP_QUERY request to the Hardware Server.\n"
    "(qrb) query remote bpas - sends a REMOTE_BPA_QUERY request to the Hardware Server.\n"
    "(qrc) query remote csps - sends a REMOTE_CSP_QUERY request to the Hardware Server.\n"
    "(qgi) query global ips - sends a GLOBAL_IP_QUERY request to the Hardware Server.\n"
    "(qvm) query vek mtms - sends a VEK_MTMS_QUERY request to the Hardware Server.\n"
    "\n";
// Like the other topics it ends with an empty line, which lets "help all" join the texts with
// nothing added between them.
const char kBpaHelp[] =
    "(bn)  bpa nop - sends a nop to the specfied BPA vport.\n"
    "(bsf) bpa set frame - sends a SET FRAME command to the specified BPA vport.\n"
    "(bgf) bpa get frame - sends a GET FRAME command to the specified BPA vport.\n"
    "(bgm) bpa get mtms - sends a command to get the BPA MTMS.\n"
    "(bsm) bpa set mtms - sends a command to set the BPA MTMS.\n"
    "(bd)  bpa debug - sends a hex string to the specified BPA vport.\n"
    "\n";
// The empty lines inside the text separate groups of commands and belong to the expected output.
const char kCspHelp[] =
    "(cn)  csp get name - sends a GET CEC NAME command to the specified CSP vport.\n"
    "(cm)  csp get mtms - sends a GET CEC MTMS command to the specified CSP vport.\n"
    "(csf) csp set frame - sends a SET FRAME command to the specified CSP vport.\n"
    "(cgf) csp get frame - sends a GET FRAME command to the specified CSP vport.\n"
    "(cgc) csp get cage - sends a GET UID command to the specified CSP vport.\n"
    "(cdt) csp dump trace - sends a command to get the CSP Trace data.\n"
    "(cd)  csp debug - sends a hex string to the specified CSP vport.\n"
    "\n"
    "(couw) csp open update window - sends an open update window command.\n"
    "(ccuw) csp close update window - sends an close update window command.\n"
    "(cort) csp open read table - sends an open read table command.\n"
    "(cowt) csp open write table - sends an open write table command.\n"
    "(crt) csp read table - sends a read table command.\n"
    "(cwt) csp write table - sends a write table command.\n"
    "(ccrt) csp close read table - sends a close read table command.\n"
    "(ccwt) csp close write table - sends a close write table command.\n"
    "\n"
    "(ccs) csp clear scratchpad - clears the ZUL scratchpad area.\n"
    "(crs) csp read scratchpad - reads the ZUL scratchpad area.\n"
    "\n";
const char kRegistersHelp[] =
    "(sr)  scom read - sends a SCOM READ request to the CSP vport.\n"
    "(sw)  scom write - sends a SCOM WRITE request to the CSP vport.\n"
    "(swm) scom mask - sends a SCOM WRITE MASK request to the CSP vport.\n"
    "\n"
    "(jr)  jtag read - sends a jtag READ request to the BPA vport.\n"
    "(jw)  jtag write - sends a jtag WRITE request to the BPA vport.\n"
    "\n";
// Comes last in "help all", so its closing "exit" line and empty line stand directly before the
// final ">". HelpAllPrintsTheTopicsAndNotTheMenu checks for exactly that ending.
const char kMiscHelp[] =
    "(sv)  set vport - sets the vport to communicate with.\n"
    "(si)  set ip - sets the ip address to use for registration.\n"
    "(st)  set time - sets the start time to use for registration.\n"
    "(sm)  set mask - sets the mask to use for registration.\n"
    "\n"
    "(rz)  reg zul - sends a zul registration request.\n"
    "(re)  reg el - sends an el registration request.\n"
    "(rm)  reg mask - sends a register mask request.\n"
    "\n"
    "(aad) auto ack dca - automatically acknowledge DCA asyncs.\n"
    "(bb)  bad bop - sends a packet with a invalid BOP.\n"
    "(sa)  socket attack - opens and closes many sockets to try to break poll() logic.\n"
    "help - displays this message\n"
    "exit - exits the program\n"
    "\n";

struct HelpCase {
  const char* script;
  // Owns its text, unlike the pointers in the other case types, because the rows are put together
  // at run time and a pointer into a temporary string would dangle.
  std::string output;
};

void PrintTo(const HelpCase& c, std::ostream* os) { *os << "\"" << printable(c.script) << "\""; }

class HelpTopicTest : public InterpreterTest, public ::testing::WithParamInterface<HelpCase> {};

// Help must stay local: besides the text, the test requires that nothing is counted and nothing is
// sent.
TEST_P(HelpTopicTest, PrintsTheTopicWordForWord) {
  run(GetParam().script);
  EXPECT_EQ(output_, GetParam().output);
  EXPECT_EQ(count_, 0);
  EXPECT_EQ(sent(), std::vector<std::string>{});
}

// Each sum starts with a std::string, since two character arrays cannot be added. The ">" is the
// prompt printed once the command is done. "HELP" shares the text of "help" because command names
// are matched without regard to case, and "help all" leaves the menu out.
INSTANTIATE_TEST_SUITE_P(
    Cases, HelpTopicTest,
    ::testing::Values(HelpCase{"help", std::string(kMenuHelp) + ">"},
                      HelpCase{"HELP", std::string(kMenuHelp) + ">"},
                      HelpCase{"help query", std::string(kQueryHelp) + ">"},
                      HelpCase{"help bpa", std::string(kBpaHelp) + ">"},
                      HelpCase{"help csp", std::string(kCspHelp) + ">"},
                      HelpCase{"help registers", std::string(kRegistersHelp) + ">"},
                      HelpCase{"help misc", std::string(kMiscHelp) + ">"},
                      HelpCase{"help all", std::string(kQueryHelp) + kBpaHelp + kCspHelp +
                                               kRegistersHelp + kMiscHelp + ">"}),
    [](const ::testing::TestParamInfo<HelpCase>& info) {
      return caseName(info.index, info.param.script);
    });

// What the interpreter itself prints for every command typed alone on its
// line: its prompts, in order and with their suffixes, then its announcement.
// The client's own lines (the pass-through byte dumps) may follow; ">" ends.
struct PromptCase {
  const char* script;
  // Only the beginning of the output. Rows that end in ">" leave no room for further lines before
  // the prompt; rows that end in a newline allow the client's byte dump to follow.
  const char* printed;
};

void PrintTo(const PromptCase& c, std::ostream* os) { *os << "\"" << printable(c.script) << "\""; }

class CommandPromptTest : public InterpreterTest,
                          public ::testing::WithParamInterface<PromptCase> {};

TEST_P(CommandPromptTest, PromptsThenAnnounces) {
  const PromptCase& c = GetParam();
  run(c.script);
  // substr() stops at the end of the string, so output shorter than expected is an ordinary
  // mismatch that shows both texts.
  EXPECT_EQ(output_.substr(0, std::string(c.printed).size()), c.printed);
  EXPECT_EQ(output_.back(), '>');
  // Looks beyond the compared beginning: a value that the command failed to consume would be read
  // as a command and leave this message further on.
  EXPECT_THAT(output_, Not(HasSubstr("Unknown command")));
}

// Each value stands on its own line because a value on the command's line suppresses its prompt.
// The scripts have no final newline, which would add an empty line and with it the "Unknown
// command" text the test forbids. The bracket at the end of a prompt names how the answer is read:
// hex, decimal, bool or string. "query remote csps" has a prompt but no announcement, unlike its
// BPA counterpart.
const PromptCase kPromptCases[] = {
    {"set vport\n1f", "New vport value? (hex)\n>"},
    {"set ip\n5", "New IP address value? (decimal)\n>"},
    {"set time\n5", "New start time value? (decimal)\n>"},
    {"query local bpas", "Sending local BPA query request\n>"},
    {"query local csps", "Sending local CSP query request\n>"},
    {"query global bpas", "Sending global BPA query request\n>"},
    {"query global csps", "Sending global CSP query request\n>"},
    {"query remote csps\n0a000001", "Remote IP address value? (hex)\n>"},
    {"query remote bpas\n0a000001",
     "Remote IP address value? (hex)\nSending remote BPA query request\n>"},
    {"query global ips", "Sending global IP query request\n>"},
    {"query vek mtms\n0a000001",
     "Remote IP address value? (hex)\nSending Vek MTMS query request\n>"},
    {"reg zul", "Sending ZUL registration request\n>"},
    {"reg el", "Sending EL registration request\n>"},
    {"reg mask", "Sending register MASK request\n>"},
    {"auto ack dca", "Starting Auto DCA Async Acking\n>"},
    {"bad bop", "Sending Bad BOP\n>"},
    {"bpa nop", "Sending BPA NOP command\n"},
    {"bpa set frame\n7",
     "Frame number to set? (decimal number 0 - 4095) (decimal)\n"
     "Sending BPA SET FRAME command\n"},
    {"bpa get frame", "Sending BPA GET FRAME command\n"},
    {"bpa set mtms\n5555-0A1LM09876",
     "MTMS to set? (15 byte ASCII, no spaces) Ex: 5555-0A1LM09876 (string)\n"
     "Sending BPA SET MTMS command\n"},
    {"bpa get mtms", "Sending BPA GET MTMS command\n"},
    // The debug commands announce nothing of their own.
    {"bpa debug\n0a 00",
     "Enter hex string: (example: 0a 00 - bpa nop) (hex)\nSending BPA Command: a 0 \n>"},
    {"csp debug\n80 00 00 00 00 01 01 02",
     "Enter hex string: (example: 80 00 00 00 00 01 01 02 - CSP GET CEC NAME) (hex)\n"
     "Sending CSP Command: 80 0 0 0 0 1 1 2 \n>"},
    {"csp get name", "Sending CSP CEC NAME command\n"},
    {"csp get mtms", "Sending CSP CEC MTMS command\n"},
    {"csp set frame\n7",
     "Frame number to set? (decimal number 0 - 4095) (decimal)\n"
     "Sending CSP SET FRAME command\n"},
    {"csp get frame", "Sending CSP GET FRAME command\n"},
    {"csp get cage", "Sending CSP GET UID command\n"},
    {"csp dump trace", "Sending CSP DUMP TRACE command\n"},
    {"csp open update window\n300",
     "Window Length in Seconds? (decimal)\nSending CSP OPEN UPDATE WINDOW command\n"},
    {"csp close update window", "Sending CSP CLOSE UPDATE WINDOW command\n"},
    {"csp open read table\n7\n64",
     "File Id? (decimal)\nFile Size? (decimal)\nSending CSP OPEN READ TABLE command\n"},
    {"csp open write table\n5\n0\n64\ny\nn\ny\nn",
     "File id? (decimal)\nFile offset? (decimal)\nData size? (decimal)\n"
     "Write to storage? (bool)\nWrite to hardware? (bool)\nInitialize with zeros? (bool)\n"
     "Force open? (bool)\nSending CSP OPEN WRITE TABLE command\n"},
    {"csp read table\n7\n0\n64",
     "File id? (decimal)\nByte offset? (decimal)\nRead size? (decimal)\n"
     "Sending CSP READ TABLE command\n"},
    {"csp write table\n3\n16\naa bb",
     "File id? (decimal)\nByte offset? (decimal)\nEnter hex string: (example: 00 01 02 03) (hex)\n"
     "Sending CSP WRITE TABLE command\n"},
    {"csp close write table\n3\nn",
     "File id? (decimal)\nCommit changes? (bool)\nSending CSP CLOSE WRITE TABLE command\n"},
    {"csp close read table\n3", "File id? (decimal)\nSending CSP CLOSE READ TABLE command\n"},
    {"csp clear scratchpad", "Sending CSP CLEAR SCRATCHPAD command\n"},
    {"csp read scratchpad", "Sending CSP READ SCRATCHPAD command\n"},
    {"scom read\n3\n1f",
     "SMA Number? (0-7) (decimal)\nSCOM Address? (hex)\nSending CSP SCOM READ command\n"},
    {"scom write\n3\n1f\n5",
     "SMA Number? (0-7) (decimal)\nSCOM Address? (hex)\nData to write? (hex)\n"
     "Sending CSP SCOM WRITE command\n"},
    {"scom mask\n3\n1f\n5\nff",
     "SMA Number? (0-7) (decimal)\nSCOM Address? (hex)\nData to write? (hex)\n"
     "Mask to use? (hex)\nSending CSP SCOM MASK command\n"},
    {"jtag read\n3\n0f\n10",
     "Cage Number? (1-16) (decimal)\nChip Mask? (0-FF) (hex)\njtag Address? (hex)\n"
     "Sending SWITCH JTAG READ command\n"},
    {"jtag write\n3\n0f\n10\n5",
     "Cage Number? (1-16) (decimal)\nChip Mask? (0-FF) (hex)\njtag Address? (hex)\n"
     "Data to write? (hex)\nSending SWITCH JTAG WRITE command\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, CommandPromptTest, ::testing::ValuesIn(kPromptCases),
                         [](const ::testing::TestParamInfo<PromptCase>& info) {
                           return caseName(info.index, info.param.script);
                         });

// Every long form and its abbreviation name the same command: same output,
// same requests, same count.
struct FormsCase {
  const char* long_form;
  const char* abbreviation;
  // Appended directly to either name, so it is empty or begins with a space. It may also hold a
  // further command on a second line.
  const char* arguments;
};

void PrintTo(const FormsCase& c, std::ostream* os) {
  *os << c.long_form << " / " << c.abbreviation;
}

// Runs two scripts in one test, which the base fixture does not provide for by itself; runFresh
// restores the starting point between them.
class CommandFormsTest : public InterpreterTest, public ::testing::WithParamInterface<FormsCase> {
 protected:
  // Holds copies, because output_ and count_ are overwritten by the second run before the two
  // results are compared.
  struct Result {
    std::string output;
    std::vector<std::string> frames;
    int32_t count;
  };
  // Without the repeated SetUp the second run would start from settings the first one changed,
  // such as the vport after "sv 1f". The client object itself is not rebuilt, so the two runs
  // share it and its socket pair.
  Result runFresh(const std::string& script) {
    SetUp();
    count_ = 0;
    run(script);
    // Draining here, before the next run, keeps the frames of the two forms apart although they
    // travel over the same socket.
    return {output_, sent(), count_};
  }
};

TEST_P(CommandFormsTest, AbbreviationIsTheLongForm) {
  const FormsCase& c = GetParam();
  Result full = runFresh(std::string(c.long_form) + c.arguments);
  Result abbreviated = runFresh(std::string(c.abbreviation) + c.arguments);
  // Two names that are both unknown would give equal results and pass the comparisons below.
  // Checking the long form is enough, as the abbreviation's output must equal it.
  EXPECT_THAT(full.output, Not(HasSubstr("Unknown command")));
  EXPECT_EQ(full.output, abbreviated.output);
  EXPECT_EQ(full.frames, abbreviated.frames);
  EXPECT_EQ(full.count, abbreviated.count);
}

// A setting sends nothing itself, so its row adds a command that carries the value: bn has the
// vport in its header, rz holds the address and start time, and rm is needed for the mask, which
// rz does not contain. That way both forms are shown to store the value, not merely to print the
// same text.
const FormsCase kFormsCases[] = {
    {"query local bpas", "qlb", ""},
    {"query local csps", "qlc", ""},
    {"query global bpas", "qgb", ""},
    {"query global csps", "qgc", ""},
    {"query remote bpas", "qrb", " 0a000001"},
    {"query remote csps", "qrc", " 0a000001"},
    {"query global ips", "qgi", ""},
    {"query vek mtms", "qvm", " 0a000001"},
    {"bpa nop", "bn", ""},
    {"bpa set frame", "bsf", " 7"},
    {"bpa get frame", "bgf", ""},
    {"bpa get mtms", "bgm", ""},
    {"bpa set mtms", "bsm", " 5555-0A1LM09876"},
    {"bpa debug", "bd", " 0a 00"},
    {"csp get name", "cn", ""},
    {"csp get mtms", "cm", ""},
    {"csp set frame", "csf", " 7"},
    {"csp get frame", "cgf", ""},
    {"csp get cage", "cgc", ""},
    {"csp dump trace", "cdt", ""},
    {"csp debug", "cd", " 80 00 00 00 00 01 01 02"},
    {"csp open update window", "couw", " 300"},
    {"csp close update window", "ccuw", ""},
    {"csp open read table", "cort", " 7 64"},
    {"csp open write table", "cowt", " 5 0 64 y n y n"},
    {"csp read table", "crt", " 7 0 64"},
    {"csp write table", "cwt", " 3 16 aa bb"},
    {"csp close read table", "ccrt", " 3"},
    {"csp close write table", "ccwt", " 3 y"},
    {"csp clear scratchpad", "ccs", ""},
    {"csp read scratchpad", "crs", ""},
    {"scom read", "sr", " 3 1f"},
    {"scom write", "sw", " 3 1f 5"},
    {"scom mask", "swm", " 3 1f 5 ff"},
    {"jtag read", "jr", " 3 0f 10"},
    {"jtag write", "jw", " 3 0f 10 5"},
    {"set vport", "sv", " 1f\nbn"},
    {"set ip", "si", " 5\nrz"},
    {"set time", "st", " 5\nrz"},
    {"set mask", "sm", " 5\nrm"},
    {"reg zul", "rz", ""},
    {"reg el", "re", ""},
    {"reg mask", "rm", ""},
    {"auto ack dca", "aad", ""},
    {"bad bop", "bb", ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, CommandFormsTest, ::testing::ValuesIn(kFormsCases),
                         [](const ::testing::TestParamInfo<FormsCase>& info) {
                           // Named after the abbreviation, a single short word that differs from
                           // row to row.
                           return caseName(info.index, info.param.abbreviation);
                         });

// The 8 stands on the command's line, so the prompt appears for the first time after the refusal.
// The 3 then answers it and 1f becomes the address.
TEST_F(InterpreterTest, InvalidSmaNumberIsAskedForAgain) {
  run("sr 8\n3\n1f");
  EXPECT_THAT(output_, HasSubstr("Invalid SCOM chip number! Chip number must be between 0 and 7.\n"
                                 "SMA Number? (0-7) (decimal)\nSCOM Address? (hex)\n"
                                 "Sending CSP SCOM READ command\n"));
  // The refused attempt does not count; only the completed read does.
  EXPECT_EQ(count_, 1);
}

// Values too large for a 32-bit setting lose their upper bits: hex 1234567890 becomes 34567890,
// 4294967297 (2^32 + 1) becomes 1, and 4294967296 (2^32) becomes 0. The start time has 64 bits and
// keeps the largest value whole.
TEST_F(InterpreterTest, SettingsKeepTheirValuesNarrowed) {
  run("sv 1234567890\nsi 4294967297\nst 18446744073709551615\nsm 4294967296");
  EXPECT_EQ(vport, 0x34567890u);
  EXPECT_EQ(ip_address, 1u);
  EXPECT_EQ(start_time, 18446744073709551615ULL);
  EXPECT_EQ(reg_mask, 0u);
}

// The address given to a remote query overwrites the one used for registration, so a later rz
// sends it. The "qrb 0a000001\nrz" row of kSendCases shows the same effect on the wire.
TEST_F(InterpreterTest, RemoteQueryStoresTheAddress) {
  run("qvm 0a000001");
  EXPECT_EQ(ip_address, 0x0a000001u);
}

// Calls parseIstream directly instead of run(), because ProgramExit would leave run() before it
// stored the output. The first call handles the qlb line and the second reaches quit.
TEST_F(InterpreterTest, QuitEndsAtOnceEvenMidScript) {
  CommandStream in(std::string("qlb\nquit\nqlc"));
  // Declared outside the try block so that the captured text can still be read after the
  // exception.
  CoutCapture out;
  parseIstream(in, count_, client_);
  try {
    parseIstream(in, count_, client_);
    // Reached only if quit comes back normally; without it the test would pass when no exception
    // was thrown.
    ADD_FAILURE() << "quit returned";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.status, 0);
  }
  // Ends with the prompt of qlb: quit prints nothing itself, and the qlc line after it is never
  // read.
  EXPECT_EQ(out.text(), "Sending local BPA query request\n>");
  EXPECT_EQ(count_, 1);
}

TEST_F(InterpreterTest, ExitIsQuit) {
  CommandStream in(std::string("exit"));
  // Not examined; it keeps anything the interpreter prints out of the test program's own output.
  CoutCapture out;
  EXPECT_THROW(parseIstream(in, count_, client_), ProgramExit);
}

TEST_F(InterpreterTest, AutoAckIsSwitchedOn) {
  // Stops the test if the flag is already set, since the check after the command would then prove
  // nothing.
  ASSERT_FALSE(client_.auto_ack_dca);
  run("auto ack dca");
  EXPECT_TRUE(client_.auto_ack_dca);
}

TEST_F(InterpreterTest, HelpAllPrintsTheTopicsAndNotTheMenu) {
  run("help all");
  EXPECT_THAT(output_, HasSubstr("(qlb) query local bpas"));
  EXPECT_THAT(output_, HasSubstr("(jw)  jtag write"));
  EXPECT_THAT(output_, HasSubstr("exit - exits the program\n\n>"));
  // "For help" opens the menu text, so its absence shows that the menu was not printed before the
  // topics.
  EXPECT_THAT(output_, Not(HasSubstr("For help")));
  // The name is recognised at the start of the word and the leftover "x" is then read as a
  // command, so the menu is followed by one "Unknown command". The "qlbx" row of kSendCases relies
  // on the same rule.
  run("helpx");
  // rfind with position 0 can match only at the very start, which makes it a "starts with" test.
  // output_ now holds the second run alone.
  EXPECT_EQ(output_.rfind("For help, please choose a topic below:\n", 0), 0u);
  EXPECT_THAT(output_,
              HasSubstr("help all - display all topics\n\n>Unknown command - use help\n>"));
}

TEST_F(InterpreterTest, WriteTableListLongerThanThePacketIsRefused) {
  std::string list;
  // The <= is deliberate: it produces one byte more than the limit, 2029 where the message names
  // 2028.
  for (uint32_t i = 0; i <= CSP_WRITE_TABLE_MAX_DATA; ++i) list += "11 ";
  run("cwt 1 0 " + list + "\n22 33");
  // After the refusal the whole list is asked for again, and the next line, "22 33", is taken as
  // the new answer.
  EXPECT_THAT(output_, HasSubstr("Hex string too long: at most 2028 bytes\n"
                                 "Enter hex string: (example: 00 01 02 03) (hex)\n"
                                 "Sending CSP WRITE TABLE command\n"));
  // The length field 00 00 00 02 and the data 22 33 show that no byte of the refused list was
  // kept.
  EXPECT_EQ(sent(), std::vector<std::string>{"40 57 00000008: 80 00 00 00 00 02 08 19 00 00 00 01 "
                                             "00 00 00 00 00 00 00 02 22 33"});
  EXPECT_EQ(count_, 1);
}

TEST_F(InterpreterTest, WriteTableListThatFillsThePacketIsSent) {
  std::string list;
  for (uint32_t i = 0; i < CSP_WRITE_TABLE_MAX_DATA; ++i) list += "11 ";
  // Turns the last space into the newline that ends the byte list, so the list holds exactly the
  // permitted number of bytes.
  list.back() = '\n';
  run("cwt 1 0 " + list);
  std::vector<Frame> frames = splitFrames(peer_.drain());
  // ASSERT rather than EXPECT, because the next line reads frames[0] and must not run on an empty
  // vector.
  ASSERT_EQ(frames.size(), 1u);
  // The 20 bytes ahead of the data are the 8-byte command followed by file id, offset and data
  // length at 4 bytes each. With 2028 data bytes the frame length is 2048.
  EXPECT_EQ(frames[0].length, 20 + CSP_WRITE_TABLE_MAX_DATA);
}

TEST_F(InterpreterTest, DebugListUpToTheBufferIsSentWhole) {
  std::string list;
  // Exactly kPayloadSize bytes, the largest list expected to go out uncut.
  for (size_t i = 0; i < kPayloadSize; ++i) list += "0a ";
  list.back() = '\n';
  run("bd " + list);
  std::vector<Frame> frames = splitFrames(peer_.drain());
  ASSERT_EQ(frames.size(), 1u);
  // Equal to the number of bytes typed, since bd sends the list as it stands and puts no command
  // bytes of its own in front.
  EXPECT_EQ(frames[0].length, kPayloadSize);
  EXPECT_EQ(count_, 1);
}

}  // namespace

namespace {

// What --strict and --summary learn from the interpreter.
TEST_F(InterpreterTest, CountsUnknownCommandsAndRefusedValues) {
  // Cleared by hand because the counters are global and carry over from one test to the next.
  interpreter_counts = InterpreterCounts();
  // An empty line is no fault; "foo" is. "zz" and "5x" are refused.
  run("foo\n\nsv zz\n10\nbsf 5x\n7\nqlb\n");
  EXPECT_EQ(interpreter_counts.unknown_commands, 1u);
  // One for "zz" and one for "5x". The 10 and the 7 on the following lines answer the repeated
  // prompts, so they are not counted as unknown commands either.
  EXPECT_EQ(interpreter_counts.refused_values, 2u);
  // bsf and qlb each send a request; sv succeeds at the second try but only changes a setting.
  EXPECT_EQ(count_, 2);
}

TEST_F(InterpreterTest, OverLongLineIsReportedAndDropped) {
  interpreter_counts = InterpreterCounts();
  // One character too many, in one word, then a line that must still work.
  run(std::string(kMaxCommandLine + 1, 'q') + " rest of it\nqlb\n");
  // Position 0 means that the message is the first thing printed, with nothing from the long word
  // ahead of it.
  EXPECT_EQ(output_.find("Command line too long - at most 65536 characters\n>"), 0u) << output_;
  // The ">" directly before the announcement shows that "rest of it" was thrown away with its
  // line: read as a command, it would have printed a message in between.
  EXPECT_THAT(output_, HasSubstr(">Sending local BPA query request\n>"));
  // The over-long line counts as a single unknown command, however many words it held.
  EXPECT_EQ(interpreter_counts.unknown_commands, 1u);
  EXPECT_EQ(count_, 1);
}

TEST_F(InterpreterTest, LineOfExactlyTheLimitIsStillRead) {
  // The counterpart of the test above: 65536 characters pass the length check and are looked up as
  // a command, so the ordinary unknown-command message appears instead of the one about length.
  run(std::string(kMaxCommandLine, 'q') + "\n");
  EXPECT_EQ(output_.find("Unknown command - use help\n>"), 0u) << output_.substr(0, 80);
}

TEST_F(InterpreterTest, OverLongValueIsRefusedAndAskedAgain) {
  interpreter_counts = InterpreterCounts();
  // The value is on its own line, so the length limit applies to an answer here and not to a
  // command line. The MTMS after it answers the repeated prompt.
  run("bsm\n" + std::string(kMaxCommandLine + 1, 'M') + "\n5555-0A1LM09876\n");
  EXPECT_THAT(output_, HasSubstr("Value too long - at most 65536 characters\n"));
  EXPECT_THAT(output_, HasSubstr("Sending BPA SET MTMS command\n"));
  // An answer that is too long is recorded as a refused value, whereas a command line that is too
  // long is recorded as an unknown command.
  EXPECT_EQ(interpreter_counts.refused_values, 1u);
  EXPECT_EQ(count_, 1);
}

}  // namespace
