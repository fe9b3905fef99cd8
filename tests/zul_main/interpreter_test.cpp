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
  if (f.bop != 0xABABABABu) {
    std::snprintf(head, sizeof head, "probe %08x", f.bop);
    return head;
  }
  std::snprintf(head, sizeof head, "%02x %02x %08x:", f.major, f.minor, f.vport);
  return f.payload.empty() ? std::string(head) : std::string(head) + " " + f.payload;
}

class InterpreterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    buildCommandList();
    vport = 8;
    ip_address = 0x01010101;
    start_time = 0x0000000100000001ULL;
    reg_mask = 0x1f;
    client_.useSocket(peer_.clientEnd());
  }
  void TearDown() override { client_.fd = -1; }

  // Runs a script the way main does for -s and -f.
  void run(const std::string& script) {
    CommandStream in(script);
    CoutCapture out;
    while (in.good()) parseIstream(in, count_, client_);
    output_ = out.text();
  }

  std::vector<std::string> sent() {
    std::vector<std::string> frames;
    for (const Frame& f : splitFrames(peer_.drain())) frames.push_back(describe(f));
    return frames;
  }

  PeerSocket peer_;
  ZulTest client_{"localhost", 8877, 0xdeadbeef};
  int32_t count_ = 0;
  std::string output_;
};

// Exact output of whole scripts.
struct OutputCase {
  const char* script;
  const char* output;
  int32_t count;
};

class InterpreterOutputTest : public InterpreterTest,
                              public ::testing::WithParamInterface<OutputCase> {};

TEST_P(InterpreterOutputTest, PrintsExactly) {
  const OutputCase& c = GetParam();
  run(c.script);
  EXPECT_EQ(output_, c.output) << "script: " << c.script;
  EXPECT_EQ(count_, c.count) << "script: " << c.script;
}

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

INSTANTIATE_TEST_SUITE_P(Cases, InterpreterOutputTest, ::testing::ValuesIn(kOutputCases),
                         [](const ::testing::TestParamInfo<OutputCase>& info) {
                           return caseName(info.index, info.param.script);
                         });

// Requests on the wire and the count, for every command that sends.
struct SendCase {
  const char* script;
  std::vector<std::string> frames;
  int32_t count;
};

class InterpreterSendTest : public InterpreterTest,
                            public ::testing::WithParamInterface<SendCase> {};

TEST_P(InterpreterSendTest, SendsAndCounts) {
  const SendCase& c = GetParam();
  run(c.script);
  EXPECT_EQ(sent(), c.frames) << "script: " << c.script << "\noutput:\n" << output_;
  EXPECT_EQ(count_, c.count) << "script: " << c.script;
}

const char kReg[] = "20 37 00000000: 01 01 01 01 01 00 00 00 01 00 00 00";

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
    {"bsf 4097", {"80 54 00000008: 63 00 00 01"}, 1},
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
    {"csf 4096", {"40 57 00000008: 80 00 00 00 00 02 09 02 00 00"}, 1},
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
    {"jr 17 1ff 10", {"80 54 00000008: 71 00 11 00 00 02 72 00 ff 01 01 00 00 00 00 00 10"}, 1},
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

INSTANTIATE_TEST_SUITE_P(Cases, InterpreterSendTest, ::testing::ValuesIn(kSendCases),
                         [](const ::testing::TestParamInfo<SendCase>& info) {
                           return caseName(info.index, info.param.script);
                         });

TEST_F(InterpreterTest, InvalidSmaNumberIsAskedForAgain) {
  run("sr 8\n3\n1f");
  EXPECT_THAT(output_, HasSubstr("Invalid SCOM chip number! Chip number must be between 0 and 7.\n"
                                 "SMA Number? (0-7) (decimal)\nSCOM Address? (hex)\n"
                                 "Sending CSP SCOM READ command\n"));
  EXPECT_EQ(count_, 1);
}

TEST_F(InterpreterTest, SettingsKeepTheirValuesNarrowed) {
  run("sv 1234567890\nsi 4294967297\nst 18446744073709551615\nsm 4294967296");
  EXPECT_EQ(vport, 0x34567890u);
  EXPECT_EQ(ip_address, 1u);
  EXPECT_EQ(start_time, 18446744073709551615ULL);
  EXPECT_EQ(reg_mask, 0u);
}

TEST_F(InterpreterTest, RemoteQueryStoresTheAddress) {
  run("qvm 0a000001");
  EXPECT_EQ(ip_address, 0x0a000001u);
}

TEST_F(InterpreterTest, QuitEndsAtOnceEvenMidScript) {
  CommandStream in(std::string("qlb\nquit\nqlc"));
  CoutCapture out;
  parseIstream(in, count_, client_);
  try {
    parseIstream(in, count_, client_);
    ADD_FAILURE() << "quit returned";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.status, 0);
  }
  EXPECT_EQ(out.text(), "Sending local BPA query request\n>");
  EXPECT_EQ(count_, 1);
}

TEST_F(InterpreterTest, ExitIsQuit) {
  CommandStream in(std::string("exit"));
  CoutCapture out;
  EXPECT_THROW(parseIstream(in, count_, client_), ProgramExit);
}

TEST_F(InterpreterTest, AutoAckIsSwitchedOn) {
  ASSERT_FALSE(client_.auto_ack_dca);
  run("auto ack dca");
  EXPECT_TRUE(client_.auto_ack_dca);
}

TEST_F(InterpreterTest, HelpAllPrintsTheTopicsAndNotTheMenu) {
  run("help all");
  EXPECT_THAT(output_, HasSubstr("(qlb) query local bpas"));
  EXPECT_THAT(output_, HasSubstr("(jw)  jtag write"));
  EXPECT_THAT(output_, HasSubstr("exit - exits the program\n\n>"));
  EXPECT_THAT(output_, Not(HasSubstr("For help")));
  run("helpx");
  EXPECT_EQ(output_.rfind("For help, please choose a topic below:\n", 0), 0u);
  EXPECT_THAT(output_,
              HasSubstr("help all - display all topics\n\n>Unknown command - use help\n>"));
}

TEST_F(InterpreterTest, WriteTableListLongerThanThePacketIsRefused) {
  std::string list;
  for (uint32_t i = 0; i <= CSP_WRITE_TABLE_MAX_DATA; ++i) list += "11 ";
  run("cwt 1 0 " + list + "\n22 33");
  EXPECT_THAT(output_, HasSubstr("Hex string too long: at most 2028 bytes\n"
                                 "Enter hex string: (example: 00 01 02 03) (hex)\n"
                                 "Sending CSP WRITE TABLE command\n"));
  EXPECT_EQ(sent(), std::vector<std::string>{"40 57 00000008: 80 00 00 00 00 02 08 19 00 00 00 01 "
                                             "00 00 00 00 00 00 00 02 22 33"});
  EXPECT_EQ(count_, 1);
}

TEST_F(InterpreterTest, WriteTableListThatFillsThePacketIsSent) {
  std::string list;
  for (uint32_t i = 0; i < CSP_WRITE_TABLE_MAX_DATA; ++i) list += "11 ";
  list.back() = '\n';
  run("cwt 1 0 " + list);
  std::vector<Frame> frames = splitFrames(peer_.drain());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].length, 20 + CSP_WRITE_TABLE_MAX_DATA);
}

TEST_F(InterpreterTest, DebugListUpToTheBufferIsSentWhole) {
  std::string list;
  for (size_t i = 0; i < kPayloadSize; ++i) list += "0a ";
  list.back() = '\n';
  run("bd " + list);
  std::vector<Frame> frames = splitFrames(peer_.drain());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].length, kPayloadSize);
  EXPECT_EQ(count_, 1);
}

}  // namespace
