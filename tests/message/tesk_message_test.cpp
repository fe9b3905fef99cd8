/*
 * Pins down the bytes that the TeskMessage builders write. The table cases start from a Dirty()
 * message, whose bytes are known, run one builder and compare the full header, payload and trailer
 * areas, so a stray write shows up as well as a wrong one. The two-byte header is a reserved code,
 * the negated payload length or the plain length, depending on the message. The remaining cases
 * cover repeated appending, the header arithmetic and the 2000-byte limit of the payload area.
 */
#include "tesk_message.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <type_traits>

#include "wire_test_util.h"

namespace {

using wiretest::Area;
using wiretest::Bytes;
using wiretest::Cat;
using wiretest::Dirty;
using wiretest::DirtyHeader;
using wiretest::DirtyPayload;
using wiretest::DirtyTrailer;
using wiretest::Hex;
using wiretest::Text;

const char kMtms[] = "5555-0A1LM09876";

// These codes share the 16-bit header word with negated lengths: 0xFF04 is also what a 252-byte
// payload gives in command mode, and 0xFF00 what 256 bytes give.
TEST(TeskConstants, ReservedCommandCodes) {
  static_assert(std::is_same_v<decltype(TESK_QUERY_CSP), const uint16_t>);
  static_assert(std::is_same_v<decltype(TESK_DETECT_CSP), const uint16_t>);
  EXPECT_EQ(TESK_QUERY_CSP, 0xFF00);
  EXPECT_EQ(TESK_REG_DAEMON, 0xFF01);
  EXPECT_EQ(TESK_REG_VCON, 0xFF02);
  EXPECT_EQ(TESK_REG_EVENT, 0xFF03);
  EXPECT_EQ(TESK_DETECT_CSP, 0xFF04);
}

// A builder applied to a message that starts with `start_len` payload bytes
// in use (the appending builders continue after them).
struct BuilderCase {
  // Becomes part of the test's name, so it must be unique in the table and hold just letters,
  // digits or underscores.
  const char* name;
  // Assigned to payload_len before the build; builders that do not append must ignore it.
  int32_t start_len;
  std::function<int32_t(TeskMessage&)> build;
  // Hex text for the two header bytes; the other 38 must keep their Dirty() values.
  const char* header;
  Bytes payload;  // whole expected start of the payload area
  // False for the three fail builders that write a single FF, which leave trailer_len at the 7 set
  // by Dirty().
  bool clears_trailer;
};

// GoogleTest finds this overload by argument lookup and prints the case's name instead of a dump
// of the struct's bytes.
void PrintTo(const BuilderCase& c, std::ostream* os) { *os << c.name; }

class TeskBuilderTest : public testing::TestWithParam<BuilderCase> {};

TEST_P(TeskBuilderTest, WritesHeaderWordAndPayload) {
  const BuilderCase& c = GetParam();
  TeskMessage m = Dirty<TeskMessage>();
  m.payload_len = c.start_len;
  EXPECT_EQ(c.build(m), 0);
  EXPECT_EQ(Area(m.header, 40), DirtyHeader(Hex(c.header)));
  EXPECT_EQ(m.header_len, 2);
  EXPECT_EQ(Area(m.payload, 2000), DirtyPayload(c.payload));
  EXPECT_EQ(m.payload_len, static_cast<int32_t>(c.payload.size()));
  EXPECT_EQ(m.trailer_len, c.clears_trailer ? 0 : 7);
  // Even a builder that zeroes trailer_len must leave the trailer bytes as they were.
  EXPECT_EQ(Area(m.trailer, 40), DirtyTrailer());
  // The type and the target client set by Dirty() must survive, so a builder may not reset the
  // whole message.
  EXPECT_EQ(m.getMessageType(), 0x55);
  EXPECT_EQ(m.getTargetClient(), 0x2222u);
}

// The first `n` bytes of a Dirty() payload, for the appending builders.
Bytes Old(size_t n) {
  const Bytes all = DirtyPayload({});
  return Bytes(all.begin(), all.begin() + n);
}

// Counts can be checked by hand. RegVcon's leading 07 is two number bytes, four characters and a
// zero. A text reply negates its length: "csp0" with its zero is 5 bytes, so the header is 0x10000
// - 5 = FF FB. A notification carries the plain length: NewBpaAppends keeps 6 old bytes and adds a
// 5-byte record, giving 00 0B. SetNoConnection changes byte 4 alone and keeps the length of 8.
INSTANTIATE_TEST_SUITE_P(
    AllBuilders, TeskBuilderTest,
    testing::Values(
        BuilderCase{"CspQuery",
                    6,
                    [](TeskMessage& m) { return m.teskCspQueryRequest(); },
                    "FF 00",
                    {},
                    true},
        BuilderCase{"DetectCsp",
                    6,
                    [](TeskMessage& m) { return m.teskDetectCspRequest(); },
                    "FF 04",
                    {},
                    true},
        BuilderCase{"RegDaemon",
                    6,
                    [](TeskMessage& m) { return m.teskRegDaemonRequest(); },
                    "FF 01",
                    {},
                    true},
        BuilderCase{"RegVcon", 6, [](TeskMessage& m) { return m.teskRegVconRequest(1, 2, "csp0"); },
                    "FF 02", Hex("07 01 02 63 73 70 30 00"), true},
        BuilderCase{"RegEventFresh", 0,
                    [](TeskMessage& m) { return m.teskRegEventRequest("csp0"); }, "FF 03",
                    Hex("05 63 73 70 30 00"), true},
        BuilderCase{"RegEventAppends", 3,
                    [](TeskMessage& m) { return m.teskRegEventRequest("ab"); }, "FF 03",
                    Cat(Old(3), Hex("03 61 62 00")), true},
        BuilderCase{"RegProviderRequest", 6,
                    [](TeskMessage& m) { return m.teskRegProviderRequest("csp0"); }, "FF FB",
                    Text("csp0"), true},
        BuilderCase{"CspQueryResponse", 6,
                    [](TeskMessage& m) { return m.teskCspQueryResponse(kMtms); }, "FF F0",
                    Text(kMtms), true},
        BuilderCase{"RegVconResponse", 6,
                    [](TeskMessage& m) { return m.teskRegVconResponse("csp0"); }, "FF FB",
                    Text("csp0"), true},
        BuilderCase{"RegEventResponse", 6,
                    [](TeskMessage& m) { return m.teskRegEventResponse("c"); }, "FF FE", Text("c"),
                    true},
        BuilderCase{"RegProviderResponse", 6,
                    [](TeskMessage& m) { return m.teskRegProviderResponse(""); }, "FF FF",
                    Hex("00"), true},
        BuilderCase{"CspQueryFail", 6, [](TeskMessage& m) { return m.teskCspQueryFail(); }, "FF FF",
                    Hex("00"), true},
        BuilderCase{"RegVconFail", 6, [](TeskMessage& m) { return m.teskRegVconFail(); }, "FF FF",
                    Hex("FF"), false},
        BuilderCase{"RegEventFail", 6, [](TeskMessage& m) { return m.teskRegEventFail(); }, "FF FF",
                    Hex("FF"), false},
        BuilderCase{"RegProviderFail", 6, [](TeskMessage& m) { return m.teskRegProviderFail(); },
                    "FF FF", Hex("FF"), false},
        BuilderCase{"NewCec", 6, [](TeskMessage& m) { return m.teskNewCecAsync(kMtms); }, "00 11",
                    Cat(Hex("BF"), Text(kMtms)), true},
        BuilderCase{"NewBpaFresh", 0, [](TeskMessage& m) { return m.teskNewBpaAsync(8); }, "00 05",
                    Hex("CF 08 00 00 00"), true},
        BuilderCase{"NewBpaAppends", 6,
                    [](TeskMessage& m) { return m.teskNewBpaAsync(0x01020304); }, "00 0B",
                    Cat(Old(6), Hex("CF 04 03 02 01")), true},
        BuilderCase{"BpaDownAppends", 2, [](TeskMessage& m) { return m.teskBpaDownAsync(9); },
                    "00 07", Cat(Old(2), Hex("EF 09 00 00 00")), true},
        BuilderCase{"CloseVcon", 6, [](TeskMessage& m) { return m.teskCloseVconAsync(3, 4, "ab"); },
                    "00 06", Hex("DF 03 04 61 62 00"), true},
        BuilderCase{"NoConnection", 6, [](TeskMessage& m) { return m.teskNoConnectionAsync(); },
                    "00 05", Hex("80 00 00 00 69"), true},
        BuilderCase{"SetNoConnection", 8, [](TeskMessage& m) { return m.teskSetNoConnection(); },
                    "00 08", Hex("30 31 32 33 69 35 36 37"), true}),
    [](const testing::TestParamInfo<BuilderCase>& info) { return std::string(info.param.name); });

TEST(TeskMessage, NewBpaTwiceRepeatsTheRecord) {
  TeskMessage m;
  m.teskNewBpaAsync(8);
  // The second call starts at payload_len 5 and recomputes the header from the new total, 10, not
  // from its own record.
  m.teskNewBpaAsync(8);
  EXPECT_EQ(Area(m.payload, 10), Hex("CF 08 00 00 00 CF 08 00 00 00"));
  EXPECT_EQ(Area(m.header, 2), Hex("00 0A"));
  EXPECT_EQ(m.payload_len, 10);
}

// Header words for a range of payload lengths, in both modes.
TEST(TeskHeaders, CommandModeIsTwosComplementPassThroughIsLength) {
  // The word is stored high byte first and keeps 16 bits. Length 16 becomes 0x10000 - 16 = FF F0
  // in command mode; 0x10000 becomes zero in both modes, and 0x8000 is its own negation.
  struct Case {
    int32_t len;
    const char* command;
    const char* pass;
  } cases[] = {
      {0, "00 00", "00 00"},       {1, "FF FF", "00 01"},      {16, "FF F0", "00 10"},
      {252, "FF 04", "00 FC"},     {253, "FF 03", "00 FD"},    {254, "FF 02", "00 FE"},
      {255, "FF 01", "00 FF"},     {256, "FF 00", "01 00"},    {2000, "F8 30", "07 D0"},
      {0x10000, "00 00", "00 00"}, {0x8000, "80 00", "80 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    TeskMessage m = Dirty<TeskMessage>();
    m.payload_len = c.len;
    EXPECT_EQ(m.teskCommandModeHeader(), 0);
    EXPECT_EQ(Area(m.header, 40), DirtyHeader(Hex(c.command)));
    EXPECT_EQ(m.header_len, 2);
    EXPECT_EQ(m.payload_len, c.len);
    // The header methods leave trailer_len alone, so the zeroing seen in the builder table comes
    // from the builders themselves.
    EXPECT_EQ(m.trailer_len, 7);
    // Runs on the same message, which shows that the new header word replaces the old one and that
    // the first call did not disturb payload_len.
    EXPECT_EQ(m.teskPassThroughHeader(), 0);
    EXPECT_EQ(Area(m.header, 40), DirtyHeader(Hex(c.pass)));
  }
}

// Oversize text is cut so that it and its zero byte end at the area's end;
// the count bytes count what is really there.
TEST(TeskOversize, TextBuildersStayInsideThePayload) {
  // 3000 characters exceed the 2000-byte area whatever prefix a builder puts in front of the text.
  const std::string huge(3000, 'n');
  struct Case {
    const char* name;
    std::function<void(TeskMessage&)> build;
    int32_t want_len;
  } cases[] = {
      {"RegVcon", [&](TeskMessage& m) { m.teskRegVconRequest(1, 2, huge); }, 2000},
      {"RegEvent", [&](TeskMessage& m) { m.teskRegEventRequest(huge); }, 2000},
      {"Generic", [&](TeskMessage& m) { m.teskRegVconResponse(huge); }, 2000},
      {"CspQueryResponse", [&](TeskMessage& m) { m.teskCspQueryResponse(huge); }, 2000},
      {"NewCec", [&](TeskMessage& m) { m.teskNewCecAsync(huge); }, 2000},
      {"CloseVcon", [&](TeskMessage& m) { m.teskCloseVconAsync(1, 2, huge); }, 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TeskMessage m;
    c.build(m);
    EXPECT_EQ(m.payload_len, c.want_len);
    EXPECT_EQ(m.payload[1999], 0);
    // A text character right before the zero shows that the cut uses the area to its last byte.
    EXPECT_EQ(m.payload[1998], 'n');
  }
  TeskMessage vcon;
  vcon.teskRegVconRequest(1, 2, huge);
  // The count byte and two number bytes leave 1997 for text and zero. The count of 1999 does not
  // fit in a byte, so 1999 - 7 * 256 = 207 is stored.
  EXPECT_EQ(vcon.payload[0], static_cast<uint8_t>(1997 + 2));  // text 1997 + 2 (low 8 bits)
}

// A BPA record takes 5 bytes and goes in whole or not at all: from 1995 it ends exactly at 2000,
// from 1996 nothing is added. A start outside the area is first pulled to the nearest end, so 5000
// becomes 2000 and -4 becomes 0. Event text may be shortened, but its count byte and zero need two
// bytes, so 1998 works and 1999 adds nothing.
TEST(TeskOversize, AppendingBuildersNeverPassTheAreaEnd) {
  struct Case {
    int32_t start;
    std::function<void(TeskMessage&)> build;
    int32_t want_len;
  } cases[] = {
      {1995, [](TeskMessage& m) { m.teskNewBpaAsync(1); }, 2000},
      {1996, [](TeskMessage& m) { m.teskNewBpaAsync(1); }, 1996},
      {2000, [](TeskMessage& m) { m.teskBpaDownAsync(1); }, 2000},
      {5000, [](TeskMessage& m) { m.teskBpaDownAsync(1); }, 2000},
      {-4, [](TeskMessage& m) { m.teskNewBpaAsync(1); }, 5},
      {1998, [](TeskMessage& m) { m.teskRegEventRequest("abc"); }, 2000},
      {1999, [](TeskMessage& m) { m.teskRegEventRequest("abc"); }, 1999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    TeskMessage m;
    m.payload_len = c.start;
    c.build(m);
    EXPECT_EQ(m.payload_len, c.want_len);
    // The header is written even when the record did not fit.
    EXPECT_EQ(m.header_len, 2);
  }
  TeskMessage m;
  m.payload_len = 1998;
  m.teskRegEventRequest("abc");
  // No character of "abc" fits here; the count of 1 stands for the zero byte alone.
  EXPECT_EQ(Area(m.payload + 1998, 2), Hex("01 00"));
}

}  // namespace
