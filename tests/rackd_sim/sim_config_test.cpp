/*
 * Checks how parseConfig() and loadConfig() turn configuration text into a Frame, and what they
 * report when the text is wrong. Most tests go through the parse() helper, which feeds a string
 * under the name t.conf; the others load a path from disk. A successful load is judged by the
 * Frame's fields, a failed one by its error text, which for a parse error has the form name:line:
 * reason.
 */
#include "sim_config.h"

#include <gtest/gtest.h>

#include <sstream>

namespace rackd_sim {
namespace {

// The fixed name "t.conf" comes back as the prefix of each parse error, so the expected strings
// below depend on it.
bool parse(const std::string& text, Frame* f, std::string* error) {
  std::istringstream in(text);
  return parseConfig(in, "t.conf", f, error);
}

// Tied to the example file in the source tree: changing its addresses, vports, names or table
// bytes means changing the values here.
TEST(SimConfigTest, ExampleFileLoads) {
  Frame f;
  std::string error;
  ASSERT_TRUE(loadConfig(ZUL_SOURCE_DIR "/rackd-sim/rackd-sim.conf", &f, &error)) << error;
  EXPECT_EQ(f.local.ip, 0x0A000001u);
  EXPECT_EQ(f.local.bpas, std::vector<uint32_t>({8}));
  EXPECT_EQ(f.local.csps, std::vector<uint32_t>({16, 17}));
  // ASSERT rather than EXPECT, because the following lines dereference the result and would crash
  // on a null pointer.
  ASSERT_NE(f.findBpa(8), nullptr);
  EXPECT_EQ(f.findBpa(8)->frame, 2);
  ASSERT_EQ(f.findBpa(8)->dcas.size(), 2u);
  EXPECT_EQ(f.findBpa(8)->dcas[1].chips, 4);
  EXPECT_EQ(f.findBpa(8)->dcas[0].regs.at(0x1234), 0xCAFEF00Du);
  ASSERT_NE(f.findCsp(16), nullptr);
  EXPECT_EQ(f.findCsp(16)->name, "cec-alpha");
  EXPECT_EQ(f.findCsp(16)->location, "U5555.001.LM09876-P1");
  ASSERT_EQ(f.findCsp(16)->tables.at(7).size(), 64u);
  EXPECT_EQ(f.findCsp(16)->tables.at(7)[16], 0x66);
  // The key packs two numbers into 64 bits: 13 in the upper half and 0x2000 in the lower, together
  // 0xD00002000.
  EXPECT_EQ(f.findCsp(17)->scom.at((uint64_t{13} << 32) | 0x2000), 42u);
  ASSERT_EQ(f.remotes.size(), 1u);
  EXPECT_EQ(f.remotes[0].ip, 0x01010101u);
  EXPECT_EQ(f.remotes[0].csps, std::vector<uint32_t>({48, 49}));
}

TEST(SimConfigTest, EmptyFileIsAnEmptyFrame) {
  Frame f;
  std::string error;
  ASSERT_TRUE(parse("# nothing\n\n", &f, &error)) << error;
  EXPECT_TRUE(f.bpas.empty());
  EXPECT_TRUE(f.csps.empty());
  // Without a host line the local address stays at 127.0.0.1.
  EXPECT_EQ(f.local.ip, 0x7F000001u);
}

TEST(SimConfigTest, ErrorsNameTheLineAndReason) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Several cases sit just past a limit: frame=65536, chips=0 and chips=9, a 65537-byte table, a
  // 257-character name. In the "00 01" case the table has 2 bytes and the data starts at offset 1,
  // so the second byte would land at offset 2, past the end. Vports are shared by BPAs, CSPs and
  // remotes, hence the clash of csps=9,8 with bpa 8.
  const Case cases[] = {
      {"bpa 8\nfrob 1\n", "t.conf:2: unknown directive"},
      {"bpa 8 9\n", "t.conf:1: wrong number of arguments"},
      {"bpa 8 frame=1 9\n", "t.conf:1: wrong number of arguments"},
      {"bpa 8 colour=red\n", "t.conf:1: unknown key"},
      {"bpa 0\n", "t.conf:1: vport 0 or already in use"},
      {"bpa 8\ncsp 8\n", "t.conf:2: vport 0 or already in use"},
      {"bpa 8\nremote 1.2.3.4 csps=9,8\n", "t.conf:2: vport 0 or already in use"},
      {"bpa 8 frame=65536\n", "t.conf:1: not a number in range"},
      {"bpa 08x\n", "t.conf:1: not a number in range"},
      {"bpa 99999999999999999999999\n", "t.conf:1: not a number in range"},
      {"dca 8 1\n", "t.conf:1: no BPA on that vport (declare it first)"},
      {"bpa 8\ndca 8 1 chips=9\n", "t.conf:2: not a number in range"},
      {"bpa 8\ndca 8 1 chips=0\n", "t.conf:2: not a number in range"},
      {"bpa 8\ndca 8 1\ndca 8 1\n", "t.conf:3: that BPA already has a DCA in that cage"},
      {"bpa 8\ndca 8 1 chips=2\njtag 8 1 2 0 0\n", "t.conf:3: no such chip"},
      {"bpa 8\njtag 8 1 0 0 0\n", "t.conf:2: no DCA in that cage (declare it first)"},
      {"table 16 7 64\n", "t.conf:1: no CSP on that vport (declare it first)"},
      {"csp 16\ntable 16 7 65537\n", "t.conf:2: not a number in range"},
      {"csp 16\ndata 16 7 0 00\n", "t.conf:2: no such table (declare it first)"},
      {"csp 16\ntable 16 7 2\ndata 16 7 1 00 01\n", "t.conf:3: bytes beyond the end of the table"},
      {"csp 16\ntable 16 7 2\ndata 16 7 0 0g\n", "t.conf:3: not a list of hexadecimal bytes"},
      {"csp 16\ntable 16 7 2\ndata 16 7 0 001\n", "t.conf:3: not a list of hexadecimal bytes"},
      {"csp 16\nscom 16 4 0 0\n", "t.conf:2: no such chip"},
      {"host 1.2.3\n", "t.conf:1: not an IPv4 address"},
      {"host 1.2.3.256\n", "t.conf:1: not an IPv4 address"},
      {"remote 1.1.1.1\nremote 1.1.1.1\n", "t.conf:2: that address is already a host"},
      {"host 1.1.1.1\nremote 1.1.1.1\n", "t.conf:2: that address is already a host"},
      {"csp 16 name=" + std::string(257, 'x') + "\n", "t.conf:1: text too long"},
  };
  // Each case gets a fresh Frame, since many reuse vport 8 or 16 and would otherwise fail as
  // duplicates.
  for (const Case& c : cases) {
    Frame f;
    std::string error;
    EXPECT_FALSE(parse(c.text, &f, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(SimConfigTest, NumbersAndAddresses) {
  Frame f;
  std::string error;
  // A host may also be written as one hexadecimal number: 0x0a0b0c0d means 10.11.12.13.
  ASSERT_TRUE(
      parse("host 0x0a0b0c0d mtms=X\nbpa 0x10 frame=0xfff\n"
            "remote 192.168.0.1 bpas=7\n",
            &f, &error))
      << error;
  EXPECT_EQ(f.local.ip, 0x0A0B0C0Du);
  EXPECT_EQ(f.local.vek_mtms, "X");
  EXPECT_EQ(f.bpas.at(0).vport, 16u);
  EXPECT_EQ(f.bpas.at(0).frame, 0xFFF);
  EXPECT_EQ(f.remotes.at(0).ip, 0xC0A80001u);
}

TEST(SimConfigTest, MissingFileIsReported) {
  Frame f;
  std::string error;
  EXPECT_FALSE(loadConfig("/nonexistent/rackd-sim.conf", &f, &error));
  // Matches only part of the message, so further text may surround it; no line number stands after
  // the path, as nothing was read.
  EXPECT_NE(error.find("/nonexistent/rackd-sim.conf: cannot open the configuration file"),
            std::string::npos)
      << error;
}

}  // namespace
}  // namespace rackd_sim
