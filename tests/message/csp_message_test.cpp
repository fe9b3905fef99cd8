/*
 * Pins the packet format of CspMessage from both directions. The builder tests run each request on
 * a message filled with known old bytes and compare the whole payload; the predicate tests put raw
 * bytes and a length into a message and check how it is classified. The view test joins the two by
 * reading a built packet through struct pointers over the same bytes. Packets live wholly in the
 * payload area, and payload_len bounds what the length-checked predicates accept.
 */
#include "csp_message.h"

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

// Byte positions are plain char, every other constant an unsigned byte.
static_assert(std::is_same_v<decltype(CSP_SEQ_NUM), const char>);
static_assert(std::is_same_v<decltype(STATUS_BYTE), const char>);
static_assert(std::is_same_v<decltype(CMD_OPCODE), const char>);
static_assert(std::is_same_v<decltype(TYPE_OPCODE), const char>);
// Unsigned matters from 0x80 up: FUN_ID equals a payload byte of 0x80, while a signed char
// constant would promote to -128 and not match.
static_assert(std::is_same_v<decltype(FUN_ID), const uint8_t>);
static_assert(std::is_same_v<decltype(ZEF_SERVICE_EVENT), const uint8_t>);
static_assert(std::is_same_v<decltype(TESK_BPA_VPORT_DOWN), const uint8_t>);
static_assert(std::is_same_v<decltype(COMMAND_BUSY), const uint8_t>);

TEST(CspConstants, Values) {
  struct Case {
    const char* name;
    int value;
    int want;
  } cases[] = {
      {"CSP_SEQ_NUM", CSP_SEQ_NUM, 2},
      {"STATUS_BYTE", STATUS_BYTE, 4},
      {"CMD_OPCODE", CMD_OPCODE, 5},
      {"TYPE_OPCODE", TYPE_OPCODE, 6},
      {"PAD", PAD, 0x00},
      {"FUN_ID", FUN_ID, 0x80},
      {"NODE_ID", NODE_ID, 0x00},
      {"GET_OPCODE", GET_OPCODE, 0x01},
      {"SET_OPCODE", SET_OPCODE, 0x02},
      {"CLOSE_VCON_OPCODE", CLOSE_VCON_OPCODE, 0x04},
      {"UNLOCK_STATUS", UNLOCK_STATUS, 0x02},
      {"NOTIFICATION_EVENT", NOTIFICATION_EVENT, 0x05},
      {"EVENT_HANDLER", EVENT_HANDLER, 0x06},
      {"CEC_CMD", CEC_CMD, 0x01},
      {"LPAR_CMD", LPAR_CMD, 0x02},
      {"VCON_CMD", VCON_CMD, 0x06},
      {"CEC_NAME", CEC_NAME, 0x02},
      {"CEC_TYPE", CEC_TYPE, 0x03},
      {"LPAR_TERMINAL_XON", LPAR_TERMINAL_XON, 0x08},
      {"DOWNSTREAM_DATA", DOWNSTREAM_DATA, 0x14},
      {"CEC_POLL", CEC_POLL, 0x23},
      {"CLOSE_FORCE", CLOSE_FORCE, 0xFF},
      {"SMA_EVENT", SMA_EVENT, 0x08},
      {"SWITCH_EVENT", SWITCH_EVENT, 0x09},
      {"BPA_EVENT", BPA_EVENT, 0x0A},
      {"ZUL_INFO_EVENT", ZUL_INFO_EVENT, 0x0C},
      {"ZEF_SERVICE_EVENT", ZEF_SERVICE_EVENT, 0x0D},
      {"NO_ERROR", NO_ERROR, 0x00},
      {"INVALID_COMMAND", INVALID_COMMAND, 0x01},
      {"NO_SUCH_OBJECT", NO_SUCH_OBJECT, 0x02},
      {"INVALID_DATA", INVALID_DATA, 0x03},
      {"INVALID_COMMAND_SEQUENCE", INVALID_COMMAND_SEQUENCE, 0x04},
      {"COMMAND_FAILED", COMMAND_FAILED, 0x06},
      {"COMMAND_TIMEOUT", COMMAND_TIMEOUT, 0x07},
      {"ASYNC_STATUS", ASYNC_STATUS, 0x08},
      {"TERMINAL_BUFFER_FULL", TERMINAL_BUFFER_FULL, 0x09},
      {"FUNCTION_DISABLED", FUNCTION_DISABLED, 0x0C},
      {"TERMINAL_UPSTREAM_STATUS", TERMINAL_UPSTREAM_STATUS, 0x10},
      {"TESK_NO_CONNECTION", TESK_NO_CONNECTION, 0x69},
      {"TESK_NEW_CEC", TESK_NEW_CEC, 0xBF},
      {"TESK_NEW_BPA", TESK_NEW_BPA, 0xCF},
      {"TESK_CLOSE_VCON", TESK_CLOSE_VCON, 0xDF},
      {"ECHO_DETECT_STATUS", ECHO_DETECT_STATUS, 0xEC},
      {"TESK_BPA_VPORT_DOWN", TESK_BPA_VPORT_DOWN, 0xEF},
      {"COMMAND_BUSY", COMMAND_BUSY, 0xFF},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value, c.want) << c.name;
}

// One request: build makes the packet, and bytes is the full expected payload, from which the
// expected payload_len is also taken.
struct BuilderCase {
  const char* name;
  std::function<void(CspMessage&)> build;
  Bytes bytes;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BuilderCase; failures then print the case name instead of the object's raw bytes.
void PrintTo(const BuilderCase& c, std::ostream* os) { *os << c.name; }

class CspBuilderTest : public testing::TestWithParam<BuilderCase> {};

TEST_P(CspBuilderTest, WritesExactlyItsPacket) {
  const BuilderCase& c = GetParam();
  CspMessage m = Dirty<CspMessage>();
  c.build(m);
  // Comparing all 2000 bytes instead of the packet alone also catches a stray write behind it.
  EXPECT_EQ(Area(m.payload, 2000), DirtyPayload(c.bytes));
  EXPECT_EQ(m.payload_len, static_cast<int32_t>(c.bytes.size()));
  // Both lengths must end at zero even on a used message, since the packet has no header or
  // trailer.
  EXPECT_EQ(m.header_len, 0);
  EXPECT_EQ(m.trailer_len, 0);
  EXPECT_EQ(Area(m.header, 40), DirtyHeader({}));
  EXPECT_EQ(Area(m.trailer, 40), DirtyTrailer());
  // Type and async class keep the values the message came with; the builders leave them to the
  // caller.
  EXPECT_EQ(m.getMessageType(), 0x55);
  EXPECT_EQ(m.getAsyncClass(), 0x33);
}

const char kMtms[] = "5555-0A1LM09876";

// The poll frequency cases show the 16-bit argument going out most significant byte first: 0x0102
// becomes 01 02 at bytes 8-9. Even an empty text adds its zero byte, giving 12 + 0 + 1 = 13 bytes.
// The last argument turns case names into test names, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    AllBuilders, CspBuilderTest,
    testing::Values(BuilderCase{"EchoDetect", [](CspMessage& m) { m.cspEchoDetectRequest(); },
                                Hex("80 00 00 00 EC 00 00 00")},
                    BuilderCase{"CecName", [](CspMessage& m) { m.cspCecNameRequest(); },
                                Hex("80 00 00 00 00 01 01 02")},
                    BuilderCase{"CecMtms", [](CspMessage& m) { m.cspCecMtmsRequest(); },
                                Hex("80 00 00 00 00 01 01 03")},
                    BuilderCase{"Poll", [](CspMessage& m) { m.cspPollRequest(); },
                                Hex("80 00 00 00 00 01 01 23")},
                    BuilderCase{"SetPollFreq",
                                [](CspMessage& m) { m.cspSetPollFreqRequest(0x0102, 3, 4, kMtms); },
                                Cat(Hex("80 00 00 00 00 02 01 23 01 02 03 04"), Text(kMtms))},
                    BuilderCase{"SetPollFreqEmptyText",
                                [](CspMessage& m) { m.cspSetPollFreqRequest(0xFF00, 0, 0xFF, ""); },
                                Hex("80 00 00 00 00 02 01 23 FF 00 00 FF 00")},
                    BuilderCase{"CloseVcon", [](CspMessage& m) { m.cspCloseVconRequest(5, 2); },
                                Hex("80 00 00 00 00 04 05 02 FF")}),
    [](const testing::TestParamInfo<BuilderCase>& info) { return std::string(info.param.name); });

// Twelve bytes precede the text and one zero byte follows, so 2000 - 13 = 1987 characters fit
// exactly. With 1988 the packet stays at 2000 bytes and the last character is dropped to keep the
// terminator.
TEST(CspBuilders, PollFreqTextIsCutToFitWithItsZeroByte) {
  struct Case {
    size_t text;
    int32_t want;
  } cases[] = {{1986, 1999}, {1987, 2000}, {1988, 2000}, {4000, 2000}};
  for (const Case& c : cases) {
    CspMessage m;
    m.cspSetPollFreqRequest(1, 2, 3, std::string(c.text, 'm'));
    EXPECT_EQ(m.payload_len, c.want) << c.text;
    EXPECT_EQ(m.payload[c.want - 1], 0) << c.text;
    EXPECT_EQ(m.payload[c.want - 2], 'm') << c.text;
  }
}

// The pointers are views, not copies: all four start at payload byte 0, so they show the same
// packet under different field names.
TEST(CspViews, PointAtPayloadStart) {
  CspMessage m;
  m.cspCloseVconRequest(5, 2);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(m.cspGetSynchPtr()), m.payload);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(m.cspGetAsynchPtr()), m.payload);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(m.cspGetVconPtr()), m.payload);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(m.cspGetGenericPtr()), m.payload);
  // In the packet 80 00 00 00 00 04 05 02 FF, bytes 5 to 8 are opcode, lpar_id, session_number and
  // subopcode3.
  EXPECT_EQ(m.cspGetSynchPtr()->subopcode3, CLOSE_FORCE);
  EXPECT_EQ(m.cspGetVconPtr()->lpar_id, 5);
  EXPECT_EQ(m.cspGetVconPtr()->session_number, 2);
  EXPECT_EQ(m.cspGetGenericPtr()->synch.opcode, CLOSE_VCON_OPCODE);
  // Byte 10 lies past the 9-byte close packet; the view maps offsets and does not depend on
  // payload_len.
  m.payload[10] = ZUL_INFO_EVENT;
  EXPECT_EQ(m.cspGetAsynchPtr()->event_type, ZUL_INFO_EVENT);
}

// One row per packet; each column is one predicate. Lengths sit on both
// sides of every predicate's limit.
struct PredicateCase {
  const char* bytes;
  // The payload_len given to the message; it may be less than the number of bytes listed.
  int32_t len;
  bool name, mtms, poll, close, force, down, async, up, status, zul;
};

// A nonzero status does not stop a poll response from matching, as the row with status 06 shows.
// Zul asynchronous needs status 08, 05 at byte 5, an accepted event type at byte 10 and a length
// of at least 11; event 0B lies between accepted values and is refused.
TEST(CspPredicates, ClassifyAtTheirLengthLimits) {
  const PredicateCase cases[] = {
      // name mtms poll close force down async up status zul
      {"80 00 00 00 00 01 01 02", 8, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"80 00 00 00 00 01 01 02", 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"80 00 00 00 00 01 01 03", 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
      {"80 00 00 00 00 01 01 23", 8, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
      {"80 00 00 00 00 01 02 23", 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"80 00 00 00 06 01 01 23", 8, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0},
      {"80 00 00 00 00 04 05 02 00", 9, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0},
      {"80 00 00 00 00 04 05 02 FF", 9, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0},
      // The close kind lies past an 8-byte packet.
      {"80 00 00 00 00 04 05 02 FF", 8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0},
      {"80 00 00 00 00 04 05 02 FF", 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"80 00 00 00 00 02 06 14", 8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0},
      {"80 00 00 00 00 02 06 14", 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"80 00 00 00 00 02 06 15", 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      // Status-only predicates ignore the length, even 0.
      {"80 00 00 00 08", 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0},
      {"80 00 00 00 10", 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0},
      {"80 00 00 00 EC", 5, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0},
      // Zul asynchronous packets: event type at byte 10.
      {"80 00 00 00 08 05 00 00 00 01 0C", 11, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1},
      {"80 00 00 00 08 05 00 00 00 01 08", 11, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1},
      {"80 00 00 00 08 05 00 00 00 01 09", 11, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1},
      {"80 00 00 00 08 05 00 00 00 01 0A", 11, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1},
      {"80 00 00 00 08 05 00 00 00 01 0D", 11, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1},
      {"80 00 00 00 08 05 00 00 00 01 0B", 11, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0},
      {"80 00 00 00 08 05 00 00 00 01 0E", 11, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0},
      {"80 00 00 00 08 05 00 00 00 01 0C", 10, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0},
      {"80 00 00 00 08 06 00 00 00 01 0C", 11, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0},
      {"80 00 00 00 10 05 00 00 00 01 0C", 11, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0},
  };
  for (const PredicateCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytes << " len " << c.len);
    // Stale bytes past the packet must not make a short packet match: fill
    // the area with values the predicates look for.
    CspMessage m;
    // 0xFF is also CLOSE_FORCE and a nonzero status, so leftover bytes can pass for a forced
    // close.
    for (int i = 0; i < 2000; ++i) m.payload[i] = 0xFF;
    m.payload[10] = ZUL_INFO_EVENT;
    const Bytes bytes = Hex(c.bytes);
    // Bytes beyond len are written too. The close packet with len 8 thus has FF at byte 8, yet
    // must count as a close without force.
    for (size_t i = 0; i < bytes.size(); ++i) m.payload[i] = bytes[i];
    m.payload_len = c.len;
    EXPECT_EQ(m.cspIsCecNameResponse(), c.name);
    EXPECT_EQ(m.cspIsCecMtmsResponse(), c.mtms);
    EXPECT_EQ(m.cspIsPollResponse(), c.poll);
    EXPECT_EQ(m.cspIsCloseVconResponse(), c.close);
    EXPECT_EQ(m.cspIsForceCloseVconResponse(), c.force);
    EXPECT_EQ(m.cspIsDownStreamData(), c.down);
    EXPECT_EQ(m.cspIsAsync(), c.async);
    EXPECT_EQ(m.cspIsUpStreamData(), c.up);
    EXPECT_EQ(m.cspHasStatus(), c.status);
    EXPECT_EQ(m.cspIsZulAsync(), c.zul);
  }
}

}  // namespace
