// The built zul_test program, run as a user runs it: against rackd-sim, or
// against a scripted server in this process when the exact bytes matter.
// Every case runs in its own network namespace, so port 8877 is ours.

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "test_support.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The process's descriptors as "number -> target" lines. A sanitizer
// runtime may hold one open for a moment, so the listing is read until two
// readings agree.
std::string openDescriptors(pid_t pid) {
  // If the directory can't be opened, for instance because the process has gone, the listing is
  // empty, so two such readings agree at once.
  auto read = [pid] {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::vector<std::string> lines;
    if (DIR* d = opendir(dir.c_str())) {
      while (const struct dirent* e = readdir(d)) {
        // The entries "." and ".." are skipped; descriptor names are plain numbers and don't start
        // with a dot.
        if (e->d_name[0] == '.') continue;
        char target[256] = {};
        // readlink adds no terminating zero. The zeroed buffer and the one byte held back from the
        // size keep target a valid C string, at the price of cutting long targets at 255 bytes.
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        lines.push_back(std::string(e->d_name) + " -> " + (n > 0 ? target : "?"));
      }
      closedir(d);
    }
    // readdir promises no order, so the lines are sorted to make two listings comparable as
    // strings. The order is textual: "10" comes before "2".
    std::sort(lines.begin(), lines.end());
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
  };
  std::string last = read();
  // At most 40 more readings, 50 ms apart, which bounds the wait at about two seconds. If no two
  // neighbouring readings agree, the last one is returned as it is.
  for (int i = 0; i < 40; ++i) {
    usleep(50 * 1000);
    std::string now = read();
    if (now == last) break;
    last = now;
  }
  return last;
}

// The process id in the name keeps test processes that run side by side from sharing a file. The
// temporary stream is closed at the end of its statement, so the text is on disk before the path
// is returned. No newline is added to the text, and the caller removes the file.
std::string writeScript(const std::string& name, const std::string& text) {
  std::string path = testing::TempDir() + "zul_main_" + name + "_" + std::to_string(getpid());
  std::ofstream(path) << text;
  return path;
}

// A running rackd-sim on 127.0.0.1:8877.
class SimulatorTest : public ::testing::Test {
 protected:
  // Skipping or failing here keeps the test body from running, so the bodies may rely on a
  // simulator that accepts connections. Waiting for the "listening" line matters: a client started
  // earlier could be refused.
  void SetUp() override {
    if (!executable(kZulTest)) GTEST_SKIP() << "zul_test not built";
    if (!executable(kRackdSim)) GTEST_SKIP() << "rackd-sim not built";
    sim_ = std::make_unique<Child>(std::vector<std::string>{kRackdSim});
    ASSERT_THAT(sim_->waitFor("listening on 127.0.0.1:8877\n"), HasSubstr("listening"));
  }
  std::unique_ptr<Child> sim_;
};

// One reply of rackd-sim's default frame to "qlb": BPAs 8 and 9.
const char kLocalBpaReply[] =
    "DECODE HEADER : \n"
    "HDR->BOP      : abababab\n"
    "HDR->MAJOR    :       10\n"
    "HDR->MINOR    :       12\n"
    "HDR->LENGTH   :     0008\n"
    "HDR->VPORT    : 00000000\n"
    "HDR->CAGE     :       00\n"
    "HDR->RESERVED :       00\n"
    "HDR->CORR     : 00000000 00000000 00000000 00000000\n"
    "PAYLOAD HEX   : 08000000 09000000 \n"
    "PAYLOAD ASCII :                   \n"
    "VPORT LIST    : 00000008 00000009 \n"
    "TRIP TIME     : * usec\n"
    "\n"
    "\n";

TEST_F(SimulatorTest, StringRunPrintsTheReplyAndEnds) {
  Child zul({kZulTest, "-s", "qlb"});
  EXPECT_EQ(zul.finish(), 0);
  // The time in the reply differs from run to run, so it is masked to "*" before the exact
  // comparison. The ">" stands before the reply because the prompt is printed once the request is
  // sent, not once it is answered.
  EXPECT_EQ(maskTripTimes(zul.output()),
            std::string("Socket Open.\nSending local BPA query request\n>") + kLocalBpaReply);
}

TEST_F(SimulatorTest, FileRunPrintsEveryReplyAndEnds) {
  // The script has no final newline, so this also covers a last command that is ended by the end
  // of the file. "sv 10" prints nothing but its prompt; its effect shows in the later reply as
  // VPORT 00000010, because the argument is hexadecimal. LENGTH 001d is 29 bytes: seven groups of
  // four and one single byte in the hex dump.
  std::string script = writeScript("file", "sv 10\ncgc\nqlb");
  Child zul({kZulTest, "-f", script});
  EXPECT_EQ(zul.finish(), 0);
  EXPECT_EQ(maskTripTimes(zul.output()),
            std::string("Socket Open.\n>Sending CSP GET UID command\n"
                        "Sending CSP Command: 80 0 0 0 0 1 1 4 \n"
                        ">Sending local BPA query request\n>"
                        "DECODE HEADER : \n"
                        "HDR->BOP      : abababab\n"
                        "HDR->MAJOR    :       40\n"
                        "HDR->MINOR    :       58\n"
                        "HDR->LENGTH   :     001d\n"
                        "HDR->VPORT    : 00000010\n"
                        "HDR->CAGE     :       00\n"
                        "HDR->RESERVED :       00\n"
                        "HDR->CORR     : 00000000 00000000 00000000 00000000\n"
                        "PAYLOAD HEX   : 80000000 00010104 55353535 352e3030 312e4c4d 30393837 "
                        "362d5031 00\n"
                        "PAYLOAD ASCII :                    U 5 5 5  5 . 0 0  1 . L M  0 9 8 7  "
                        "6 - P 1   \n"
                        "CAGE NUMBER   :       01\n"
                        "TRIP TIME     : * usec\n\n\n") +
                kLocalBpaReply);
  std::remove(script.c_str());
}

// rackd-sim's README: SCOM register 0x1000 of chips 2 and 3, which zul_test
// names by their SMA numbers 0 and 1.
TEST_F(SimulatorTest, ScomReadsTheRegistersTheSimulatorDocumentsBySmaNumber) {
  // Standard input is at its end from the start, yet all three replies are expected.
  // ScriptWithInputAtEndOfFileEndsAtOnce runs without --wait and gets no reply printed.
  Child zul({kZulTest, "--wait", "5", "-s", "sv 10 sr 0 1000 sr 1 1000 sr 2 1000"}, true);
  EXPECT_EQ(zul.finish(), 0);
  const struct {
    const char* chip;
    const char* data;
  } reads[] = {{"00000002", "01234567 89abcdef"},
               {"00000003", "fedcba98 76543210"},
               {"00000006", "00000000 00000000"}};
  // The position is carried from one search to the next, so the replies must appear in the order
  // of the requests. After a miss it is npos and the later searches fail too.
  size_t at = 0;
  for (const auto& r : reads) {
    const std::string entry = std::string("CHIP ID       : ") + r.chip +
                              " \nSCOM ADDRESS  : 00001000 \nRESERVED      : 00000000 \n"
                              "DATA          : " +
                              r.data + " \n";
    at = zul.output().find(entry, at);
    EXPECT_NE(at, std::string::npos) << entry << zul.output();
  }
}

TEST_F(SimulatorTest, HelpOnlyEndsRightAfterItsOutput) {
  Child zul({kZulTest, "-s", "help"});
  EXPECT_EQ(zul.finish(), 0);
  EXPECT_EQ(zul.output(),
            "Socket Open.\nFor help, please choose a topic below:\n"
            "help query - commands for querying information from rackd\n"
            "help bpa - commands for communicating with BPAs\n"
            "help csp - commands for communicating with CSPs\n"
            "help registers - commands for accessing registers\n"
            "help misc - misc command help\n"
            "help all - display all topics\n\n>");
}

// The expected request follows from which option wins: the script file holds "qlc" while the
// command strings hold "qlb", so the announced text tells the two sources apart.
struct ArgumentCase {
  std::vector<std::string> args;  // after the program name; "SCRIPT" is a file with "qlc"
  const char* announced;          // the one request sent, or nullptr for none
};

// Found by GoogleTest through argument-dependent lookup, so a failing case is shown by its
// arguments and not as raw bytes.
void PrintTo(const ArgumentCase& c, std::ostream* os) {
  for (const std::string& a : c.args) *os << a << ' ';
  if (c.args.empty()) *os << "(no arguments)";
}

class ArgumentTest : public SimulatorTest, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(ArgumentTest, ActsOnTheFirstOptionWithAValue) {
  // The file is written for each case, even one that doesn't name it, which lets the removal at
  // the end be unconditional.
  std::string script = writeScript("args", "qlc");
  std::vector<std::string> argv{kZulTest};
  for (const std::string& a : GetParam().args) argv.push_back(a == "SCRIPT" ? script : a);
  Child zul(argv);
  if (GetParam().announced == nullptr) {
    // Interactive: nothing runs until something is typed.
    zul.waitFor("Socket Open.\n");
    // Without "quit" an interactive run would go on waiting for input. The exact output below also
    // shows that no prompt is printed before the first command.
    zul.type("quit\n");
    EXPECT_EQ(zul.finish(), 0);
    EXPECT_EQ(zul.output(), "Socket Open.\n");
  } else {
    EXPECT_EQ(zul.finish(), 0);
    // 13 is the length of "Socket Open.\n", so the announcement must follow it directly, with no
    // prompt or other text between.
    EXPECT_EQ(zul.output().find(GetParam().announced), 13u) << zul.output();
    // The first and the last match being the same means that one request was sent. Were there no
    // match, both would be npos and agree as well, but then the check above has already failed.
    EXPECT_EQ(zul.output().find(" query request\n>"), zul.output().rfind(" query request\n>"));
  }
  std::remove(script.c_str());
}

// The cases cover both option orders, an unknown option that is passed over, and "-f" as the last
// argument, which has no value and so leaves the run interactive.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentTest,
    ::testing::Values(ArgumentCase{{"-f", "SCRIPT", "-s", "qlb"}, "Sending local CSP query"},
                      ArgumentCase{{"-x", "-s", "qlb"}, "Sending local BPA query"},
                      ArgumentCase{{"-s", "qlb", "-f", "SCRIPT"}, "Sending local BPA query"},
                      ArgumentCase{{"qlb", "-f"}, nullptr}, ArgumentCase{{"-f"}, nullptr},
                      ArgumentCase{{}, nullptr}),
    [](const ::testing::TestParamInfo<ArgumentCase>& info) {
      std::string args;
      for (const std::string& a : info.param.args) args += a + " ";
      return caseName(info.index, args.empty() ? "none" : args);
    });

TEST_F(SimulatorTest, MissingScriptFileEndsWithMinusOne) {
  Child zul({kZulTest, "-f", "/nonexistent/script.zul", "-s", "qlb"});
  // An exit status keeps the low eight bits, so -1 arrives as 255. The connection is opened before
  // the script is read, hence "Socket Open." in the output, and the "-s" that follows is not used
  // as a fallback.
  EXPECT_EQ(zul.finish(), 255);
  EXPECT_EQ(zul.output(), "Socket Open.\nCould not open /nonexistent/script.zul\n");
}

TEST_F(SimulatorTest, ScriptWithInputAtEndOfFileEndsAtOnce) {
  Child zul({kZulTest, "-s", "qlb"}, /*stdin_from_dev_null=*/true);
  EXPECT_EQ(zul.finish(), 0);
  // The end of input wins over the outstanding reply: the request is announced, but no decoded
  // message follows.
  EXPECT_EQ(zul.output(), "Socket Open.\nSending local BPA query request\n>Reached EOF.\n");
}

TEST_F(SimulatorTest, InteractiveThroughAPipe) {
  Child zul({kZulTest});
  zul.waitFor("Socket Open.\n");
  // Two lines in one write: both are served without more typing.
  zul.type("sv 10\ncn\n");
  // The reply has to be seen before "quit" is typed, because quitting does not wait for
  // outstanding replies and the VPORT check below would then have nothing to find.
  zul.waitFor("TRIP TIME");
  zul.type("quit\n");
  EXPECT_EQ(zul.finish(), 0);
  EXPECT_THAT(zul.output(), HasSubstr("Socket Open.\n>Sending CSP CEC NAME command\n"));
  EXPECT_THAT(zul.output(), HasSubstr("HDR->VPORT    : 00000010\n"));
  EXPECT_THAT(zul.output(), Not(HasSubstr("Unknown command")));
}

TEST_F(SimulatorTest, EndOfInputEndsAnInteractiveRun) {
  Child zul({kZulTest});
  zul.waitFor("Socket Open.\n");
  zul.type("help bpa\n");
  zul.closeInput();
  EXPECT_EQ(zul.finish(), 0);
  EXPECT_THAT(zul.output(), HasSubstr("(bd)  bpa debug"));
  // The input ends right after a newline: like a script's end, that is one
  // more (empty) command line before the end is seen.
  EXPECT_THAT(zul.output(), HasSubstr("\n\n>Unknown command - use help\n>Reached EOF.\n"));
}

TEST_F(SimulatorTest, EndOfInputAtAPromptDropsTheCommand) {
  Child zul({kZulTest});
  zul.waitFor("Socket Open.\n");
  zul.type("sv\n");
  // The prompt must be out before the input is closed, so that the end falls on the missing value
  // and not on the command line. The exact output then shows that "sv" is given up without asking
  // again.
  zul.waitFor("New vport value? (hex)\n");
  zul.closeInput();
  EXPECT_EQ(zul.finish(), 0);
  EXPECT_EQ(zul.output(), "Socket Open.\nNew vport value? (hex)\n>Reached EOF.\n");
}

TEST_F(SimulatorTest, BadBopMakesTheServerHangUp) {
  Child zul({kZulTest});
  zul.waitFor("Socket Open.\n");
  zul.type("bb\n");
  // The same exit status as in the tests for a closed connection, a reset one and a server that
  // can't be reached. The simulator still answers before it hangs up, so a decoded message comes
  // first.
  EXPECT_EQ(zul.finish(), 137);
  EXPECT_THAT(zul.output(), HasSubstr("Sending Bad BOP\n>DECODE HEADER"));
  EXPECT_THAT(zul.output(), testing::EndsWith("Server closed our socket\n"));
}

TEST_F(SimulatorTest, SocketAttackLeavesNoDescriptorAndTheConnectionWorks) {
  Child zul({kZulTest});
  zul.waitFor("Socket Open.\n");
  // The listing is taken once the main connection is open, so its socket is part of the baseline.
  // Targets are compared along with numbers, so a descriptor replaced by another socket under the
  // same number would show too.
  const std::string before = openDescriptors(zul.pid());
  zul.type("sa\n");
  // The trailing ">" is what marks the command as finished. The startup line has no prompt after
  // it, so it can't satisfy this wait.
  zul.waitFor("Socket Open.\n>");
  EXPECT_EQ(openDescriptors(zul.pid()), before);
  zul.type("qlb\n");
  zul.waitFor("VPORT LIST    : 00000008 00000009 \n");
  zul.type("quit\n");
  EXPECT_EQ(zul.finish(), 0);
  const std::string& out = zul.output();
  // One of the 36 lines comes from startup, which leaves 35 for the connections that "sa" opens.
  EXPECT_EQ(countOf(out, "Socket Open.\n"), 36u);
  // Only the one reply meant for the main connection is printed.
  EXPECT_EQ(out.find("DECODE HEADER"), out.rfind("DECODE HEADER"));
}

// --- Against a scripted server --------------------------------------------

std::string header(uint8_t major, uint8_t minor, uint16_t length, uint32_t vport) {
  // Builds the 30-byte message header. Length and vport go low byte first: a length of 32 becomes
  // 20 00 and vport 9 becomes 09 00 00 00. Bytes 12 to 29, which hold the cage, a reserved byte
  // and the 16 correlator bytes, stay zero. The payload is appended by the caller and must match
  // the length given here.
  std::string h(30, '\0');
  h[0] = h[1] = h[2] = h[3] = static_cast<char>(0xab);
  h[4] = static_cast<char>(major);
  h[5] = static_cast<char>(minor);
  h[6] = static_cast<char>(length & 0xff);
  h[7] = static_cast<char>(length >> 8);
  for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<char>(vport >> (8 * i));
  return h;
}

class ScriptedServerTest : public ::testing::Test {
 protected:
  // The listener is a member and so exists before SetUp runs. A client started in a test body
  // therefore finds the port open even before accept() is called.
  void SetUp() override {
    if (!executable(kZulTest)) GTEST_SKIP() << "zul_test not built";
    ASSERT_TRUE(server_.ok());
  }
  void TearDown() override {
    // A test that closes the connection itself sets conn_ back to -1, so that the descriptor isn't
    // closed a second time here.
    if (conn_ >= 0) close(conn_);
  }
  // A failed ASSERT leaves this helper, not the test that called it; the test is marked as failed
  // but runs on. The same holds for send().
  void accept() {
    conn_ = server_.accept(kWaitMs);
    ASSERT_GE(conn_, 0);
  }
  void send(const std::string& bytes) {
    ASSERT_EQ(write(conn_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  Listener server_{8877};
  int conn_ = -1;
};

// Uses no fixture, so nothing listens on the port; a connection attempt is refused as long as the
// network namespace is private to this case.
TEST(NoServerTest, EndsWithAClearMessage) {
  if (!executable(kZulTest)) GTEST_SKIP() << "zul_test not built";
  Child zul({kZulTest, "-s", "qlb"});
  EXPECT_EQ(zul.finish(), 137);
  EXPECT_EQ(zul.output(),
            "Failed to connect to socket\nNo hardware server reachable at localhost port 8877\n");
}

TEST_F(ScriptedServerTest, ServerClosingEndsWith137) {
  Child zul({kZulTest, "-s", "qlb"});
  accept();
  // The request is read first: closing with unread data would reset the
  // connection instead of ending it.
  EXPECT_EQ(readAtLeast(conn_, 30, kWaitMs).size(), 30u);
  close(conn_);
  conn_ = -1;
  EXPECT_EQ(zul.finish(), 137);
  EXPECT_EQ(zul.output(),
            "Socket Open.\nSending local BPA query request\n>Server closed our socket\n");
}

TEST_F(ScriptedServerTest, ResetConnectionIsASocketError) {
  Child zul({kZulTest, "-s", "qlb"});
  accept();
  // Waiting for the whole request makes sure that the client has sent it before the reset, so the
  // announcement and the prompt are in the output and the error strikes while it waits for the
  // reply.
  EXPECT_EQ(readAtLeast(conn_, 30, kWaitMs).size(), 30u);
  // Lingering switched on with a time of zero makes close() send a reset instead of an orderly
  // end, which the client sees as ECONNRESET.
  struct linger reset = {1, 0};
  setsockopt(conn_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(conn_);
  conn_ = -1;
  EXPECT_EQ(zul.finish(), 137);
  EXPECT_EQ(zul.output(),
            "Socket Open.\nSending local BPA query request\n>"
            "Error on the socket - errno: " +
                std::to_string(ECONNRESET) + "\n");
}

TEST_F(ScriptedServerTest, BurstIsDecodedInOrderAndCounted) {
  Child zul({kZulTest, "-s", "qlb qlc"});
  accept();
  // Both messages go out in one write, so the client may get them in a single read and must split
  // them by their length fields. The payload strings need their explicit size of 4, since a plain
  // C string would end at the first zero byte.
  send(header(0x10, 0x12, 4, 0) + std::string("\x08\0\0\0", 4) + header(0x10, 0x15, 4, 0) +
       std::string("\x10\0\0\0", 4));
  EXPECT_EQ(zul.finish(), 0);
  const std::string& out = zul.output();
  size_t first = out.find("VPORT LIST    : 00000008 \n");
  size_t second = out.find("VPORT LIST    : 00000010 \n");
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(second, std::string::npos) << out;
  EXPECT_LT(first, second);
}

TEST_F(ScriptedServerTest, AsyncMessageCountsLikeAReply) {
  Child zul({kZulTest, "-s", "qlb"});
  accept();
  // A message with length 0 is a header alone. It doesn't answer the "qlb" that was sent, yet it
  // settles the one outstanding reply, and the run ends with status 0.
  send(header(0xa0, 0x99, 0, 3));
  EXPECT_EQ(zul.finish(), 0);
  EXPECT_THAT(zul.output(), HasSubstr("HDR->MAJOR    :       a0\n"));
  EXPECT_THAT(zul.output(), Not(HasSubstr("VPORT LIST")));
}

// Two replies to one request take the count below 0: the script run goes on
// serving typed commands, and ends once a command has brought it back to 0.
TEST_F(ScriptedServerTest, CountBelowZeroKeepsAScriptRunning) {
  Child zul({kZulTest, "-s", "qlb"});
  accept();
  EXPECT_EQ(readAtLeast(conn_, 30, kWaitMs).size(), 30u);
  // The count stands at 1 after the request and at -1 after these two replies.
  send(header(0x10, 0x12, 4, 0) + std::string("\x08\0\0\0", 4) + header(0x10, 0x12, 4, 0) +
       std::string("\x09\0\0\0", 4));
  zul.waitFor("VPORT LIST    : 00000009 \n");
  // One more request raises the count from -1 to 0, so the run ends without an answer to "qgi".
  zul.type("qgi\n");
  EXPECT_EQ(readAtLeast(conn_, 30, kWaitMs).size(), 30u);
  EXPECT_EQ(zul.finish(), 0);
  EXPECT_THAT(zul.output(), testing::EndsWith("\nSending global IP query request\n>"));
}

TEST_F(ScriptedServerTest, QuitDoesNotWaitForOutstandingReplies) {
  Child zul({kZulTest, "-s", "qlb"});
  accept();
  EXPECT_EQ(readAtLeast(conn_, 30, kWaitMs).size(), 30u);
  // The request has been received but is never answered, so one reply is outstanding when "quit"
  // arrives.
  zul.type("quit\n");
  EXPECT_EQ(zul.finish(), 0);
  EXPECT_EQ(zul.output(), "Socket Open.\nSending local BPA query request\n>");
}

TEST_F(ScriptedServerTest, MessageSplitAcrossReadsIsWaitedFor) {
  Child zul({kZulTest, "-s", "qlb"});
  accept();
  std::string reply = header(0x10, 0x12, 4, 0) + std::string("\x08\0\0\0", 4);
  // The first piece stops inside the header, two bytes into the vport, so not even the header can
  // be decoded yet. The pauses make it likely that the pieces reach the client in separate reads.
  send(reply.substr(0, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  send(reply.substr(10, 24));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  send(reply.substr(34));
  EXPECT_EQ(zul.finish(), 0);
  EXPECT_THAT(zul.output(), HasSubstr("VPORT LIST    : 00000008 \n"));
}

TEST_F(ScriptedServerTest, DcaNotificationIsAcknowledgedOnce) {
  Child zul({kZulTest});
  accept();
  zul.type("aad\n");
  // Acknowledging must be switched on before the notification is sent, otherwise it could be taken
  // for an ordinary asynchronous message.
  zul.waitFor("Starting Auto DCA Async Acking\n>");
  std::string async(32, '\0');
  async[0] = 0x7a;  // DCA_ASYNCH
  async[2] = 'P';
  async[3] = 0x02;  // DCA cage
  async[6] = 0x12;  // sequence high, low
  async[7] = 0x34;
  send(header(0xa0, 0x71, 32, 9) + async);
  zul.waitFor("TRIP TIME");
  std::string ack = readUntil(conn_, std::string(), 500);
  zul.type("quit\n");
  EXPECT_EQ(zul.finish(), 0);
  EXPECT_THAT(zul.output(), HasSubstr("DCA ASYNC     : POWER ON COMPLETE\n"));
  // The acknowledgement is a 30-byte header and 17 (0x11) payload bytes. It repeats vport 9,
  // carries cage 2 in both header and payload, and ends with the sequence bytes 12 34 of the
  // notification. Comparing all bytes received means that a second acknowledgement among them
  // would fail the test.
  EXPECT_EQ(hexBytes(ack),
            "ab ab ab ab 80 51 11 00 09 00 00 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
            "00 00 71 00 02 00 00 02 41 00 00 01 00 00 00 00 00 12 34");
}

}  // namespace
