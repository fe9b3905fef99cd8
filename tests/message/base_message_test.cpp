/*
 * Checks how BaseMessage starts out, clears, stores and copies its three byte areas, and pins the
 * values and types of the protocol constants. Each test builds its own messages, so no state
 * passes between tests and their order is free. Dirty supplies a message with known non-zero
 * content, and the copy and assignment tests hand their results to ExpectIdentical for a
 * field-by-field comparison. Facts about types and member order are static_asserts, so a violation
 * stops the build, while numeric values are checked from tables at run time and reported by name.
 */
#include "base_message.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "hs_constants.h"
#include "hs_message.h"
#include "wire_test_util.h"

namespace {

using wiretest::Area;
using wiretest::Bytes;
using wiretest::Dirty;

// The areas are compared at full size (40, 2000 and 40 bytes), so a constructor that reset only
// the lengths would not pass. Clearing a used message gives a weaker result than this: zero
// lengths, but old bytes.
TEST(BaseMessage, FreshMessageIsAllZero) {
  BaseMessage m;
  EXPECT_EQ(m.getMessageType(), 0);
  EXPECT_EQ(m.getHeaderLength(), 0u);
  EXPECT_EQ(m.getPayloadLength(), 0u);
  EXPECT_EQ(m.getTrailerLength(), 0u);
  EXPECT_EQ(m.getSourceClient(), 0u);
  EXPECT_EQ(m.getTargetClient(), 0u);
  EXPECT_EQ(m.getAsyncClass(), 0);
  EXPECT_EQ(Area(m.header, 40), Bytes(40, 0));
  EXPECT_EQ(Area(m.payload, 2000), Bytes(2000, 0));
  EXPECT_EQ(Area(m.trailer, 40), Bytes(40, 0));
}

// The client values have their top bit set and differ from each other. Storage cut to 16 bits
// would turn 0x80000001 into 1, and swapped source and target fields would show up too. An async
// class returned as a signed 8-bit value would read as -2 instead of 0xFE.
TEST(BaseMessage, AccessorsStoreWhatTheyAreGiven) {
  BaseMessage m;
  m.setSourceClient(0xFFFFFFFF);
  m.setTargetClient(0x80000001);
  m.setAsyncClass(0xFE);
  m.setMessageType(UNASSIGNED_MSG);
  EXPECT_EQ(m.getSourceClient(), 0xFFFFFFFFu);
  EXPECT_EQ(m.getTargetClient(), 0x80000001u);
  EXPECT_EQ(m.getAsyncClass(), 0xFE);
  EXPECT_EQ(m.getMessageType(), 0x10);
}

TEST(BaseMessage, ClearKeepsTheBytes) {
  BaseMessage m = Dirty<BaseMessage>();
  // Sets a known non-zero length, so the zero expected after clearPayload has to come from that
  // call.
  m.payload_len = 12;
  m.clearHeader();
  m.clearPayload();
  m.clearTrailer();
  EXPECT_EQ(m.getHeaderLength(), 0u);
  EXPECT_EQ(m.getPayloadLength(), 0u);
  EXPECT_EQ(m.getTrailerLength(), 0u);
  // Clearing resets lengths only. The areas must still match the fixture's untouched images, so
  // code that reuses a cleared message can find old bytes beyond what it writes itself.
  EXPECT_EQ(Area(m.header, 40), wiretest::DirtyHeader({}));
  EXPECT_EQ(Area(m.payload, 2000), wiretest::DirtyPayload({}));
  EXPECT_EQ(Area(m.trailer, 40), wiretest::DirtyTrailer());
}

// Compares whole areas rather than the used parts, and the lengths straight from the fields.
// EXPECT checks keep going after a mismatch, so one run lists each difference. A member added to
// BaseMessage needs a line here, or the copy tests will not notice when it is lost.
void ExpectIdentical(const BaseMessage& a, const BaseMessage& b) {
  EXPECT_EQ(Area(a.header, 40), Area(b.header, 40));
  EXPECT_EQ(Area(a.payload, 2000), Area(b.payload, 2000));
  EXPECT_EQ(Area(a.trailer, 40), Area(b.trailer, 40));
  EXPECT_EQ(a.header_len, b.header_len);
  EXPECT_EQ(a.payload_len, b.payload_len);
  EXPECT_EQ(a.trailer_len, b.trailer_len);
  EXPECT_EQ(a.getMessageType(), b.getMessageType());
  EXPECT_EQ(a.getSourceClient(), b.getSourceClient());
  EXPECT_EQ(a.getTargetClient(), b.getTargetClient());
  EXPECT_EQ(a.getAsyncClass(), b.getAsyncClass());
}

// Bytes beyond the used lengths are copied too.
TEST(BaseMessage, CopyConstructionCopiesWholeAreas) {
  BaseMessage src = Dirty<BaseMessage>();
  // With a length of 4, the remaining 1996 payload bytes lie outside the used part. A copy bounded
  // by payload_len would leave them behind and fail the 2000-byte comparison.
  src.payload_len = 4;
  BaseMessage copy(src);
  ExpectIdentical(copy, src);
}

TEST(BaseMessage, AssignmentCopiesWholeAreas) {
  BaseMessage src = Dirty<BaseMessage>();
  src.payload_len = 4;
  // The target starts all zero, so whatever the assignment skips stays zero and differs from the
  // filled source.
  BaseMessage dst;
  // Binding the result to a non-const reference rejects an operator that returns by value, and the
  // address check then proves that the reference is to dst itself.
  BaseMessage& ret = (dst = src);
  EXPECT_EQ(&ret, &dst);
  ExpectIdentical(dst, src);
}

TEST(BaseMessage, SelfAssignmentChangesNothing) {
  BaseMessage m = Dirty<BaseMessage>();
  // The snapshot relies on the copy constructor, so if the copy construction test fails too, look
  // there first.
  const BaseMessage before = m;
  // Going through a reference puts the same object on both sides without the literal m = m, which
  // some compilers warn about.
  BaseMessage& alias = m;
  m = alias;
  ExpectIdentical(m, before);
}

// T is given by the caller and V is deduced. Deduction through const V& drops the constant's own
// const, so a const uint8_t matches uint8_t. Nothing is converted: an int constant fails even if
// its value fits in a byte. An empty argument list would yield true.
template <typename T, typename... V>
constexpr bool AllOfType(const V&...) {
  return (std::is_same_v<V, T> && ...);
}

// Opcodes and message types are 8-bit; codes, masks and sizes 32-bit.
static_assert(AllOfType<uint8_t>(UNASSIGNED_MSG, HS_REQUEST_MSG, HS_RESPONSE_MSG, HS_ASYNC_MSG,
                                 HS_MAJOR_VERSION, HS_MINOR_VERSION, HS_BUILD_YEAR, HS_BUILD_WEEK,
                                 HS_QUERY, HS_REGISTER, HS_CSP_PASS_THROUGH, HS_FSP_PASS_THROUGH,
                                 HS_BPA_PASS_THROUGH, HS_VSERIAL, HS_ASYNC, HS_ERROR,
                                 QUERY_BPAS_REQUEST, REG_ZUL_REQUEST, BPA_DATA_REQUEST, CSP_REQUEST,
                                 FSP_REQUEST, VSERIAL_INBOUND, VEK_MTMS_ASYNC, CONNECTION_UP_ASYNC,
                                 GLOBAL_TRAILER));
// The declared type counts, not the magnitude: HS_HEADER_SIZE is just 30 and would fit in a byte,
// yet it must be uint32_t. A constant's type is pinned only when it is named in one of these two
// lists.
static_assert(AllOfType<uint32_t>(HS_BOP, HS_INVALID_PACKET, HS_GLOBAL_COMM_ERROR, HS_TOO_FEW_PARMS,
                                  HS_BAD_INPUT_PARM, HS_HEADER_SIZE, HS_CORRELATOR_SIZE,
                                  HS_MAX_REQUEST_PAYLOAD, HS_MAX_REPLY_PAYLOAD, HS_SWITCH,
                                  HS_EL_LISTEN, HS_ZUL_LIST, HS_EL_LIST, GLOBAL_TRAILER_SIZE));

// Both numbers are 32 bits wide, so 8-bit opcodes widen without loss and share one table with the
// 32-bit codes.
struct ConstantCase {
  const char* name;
  uint32_t value;
  uint32_t want;
};

// The # operator takes the identifier as text while the second use yields its value, so the label
// cannot drift from the constant. Brace initialisation also refuses a constant that does not fit
// in uint32_t.
#define ZUL_CONSTANT(name, want) \
  ConstantCase { #name, name, want }

TEST(HsConstants, Values) {
  // The list masks are unions of the single-bit ones: HS_ZUL_LIST is 0x001 + 0x002 + 0x010 + 0x020
  // + 0x040 = 0x073, and HS_EL_LIST is 0x004 + 0x010 + 0x080 + 0x100 = 0x194. Changing one bit
  // therefore means revisiting both. Numbers repeat between groups, as with 0x10 for
  // UNASSIGNED_MSG and HS_QUERY.
  const ConstantCase cases[] = {
      ZUL_CONSTANT(UNASSIGNED_MSG, 0x10),
      ZUL_CONSTANT(HS_REQUEST_MSG, 0x11),
      ZUL_CONSTANT(HS_RESPONSE_MSG, 0x12),
      ZUL_CONSTANT(HS_ASYNC_MSG, 0x13),
      ZUL_CONSTANT(HS_MAJOR_VERSION, 0x03),
      ZUL_CONSTANT(HS_MINOR_VERSION, 0x00),
      ZUL_CONSTANT(HS_BUILD_YEAR, 0x02),
      ZUL_CONSTANT(HS_BUILD_WEEK, 0x26),
      ZUL_CONSTANT(HS_BOP, 0xABABABAB),
      ZUL_CONSTANT(HS_QUERY, 0x10),
      ZUL_CONSTANT(HS_REGISTER, 0x20),
      ZUL_CONSTANT(HS_CSP_PASS_THROUGH, 0x40),
      ZUL_CONSTANT(HS_FSP_PASS_THROUGH, 0x50),
      ZUL_CONSTANT(HS_BPA_PASS_THROUGH, 0x80),
      ZUL_CONSTANT(HS_VSERIAL, 0x90),
      ZUL_CONSTANT(HS_ASYNC, 0xA0),
      ZUL_CONSTANT(HS_ERROR, 0xB0),
      ZUL_CONSTANT(QUERY_BPAS_REQUEST, 0x11),
      ZUL_CONSTANT(QUERY_CSPS_REQUEST, 0x14),
      ZUL_CONSTANT(QUERY_GLOBAL_CSPS_REQUEST, 0x17),
      ZUL_CONSTANT(QUERY_GLOBAL_BPAS_REQUEST, 0x1A),
      ZUL_CONSTANT(QUERY_VERSION_REQUEST, 0x1D),
      ZUL_CONSTANT(QUERY_FSPS_REQUEST, 0x20),
      ZUL_CONSTANT(QUERY_FSP_DATA_REQUEST, 0x23),
      ZUL_CONSTANT(QUERY_GLOBAL_IPS_REQUEST, 0x26),
      ZUL_CONSTANT(QUERY_REMOTE_CSPS_REQUEST, 0x29),
      ZUL_CONSTANT(QUERY_REMOTE_BPAS_REQUEST, 0x2C),
      ZUL_CONSTANT(QUERY_VEK_MTMS_REQUEST, 0x2F),
      ZUL_CONSTANT(REG_ZUL_REQUEST, 0x31),
      ZUL_CONSTANT(REG_RACKD_REQUEST, 0x34),
      ZUL_CONSTANT(REG_EL_REQUEST, 0x37),
      ZUL_CONSTANT(REG_MASK_REQUEST, 0x40),
      ZUL_CONSTANT(BPA_NO_DATA_REQUEST, 0x51),
      ZUL_CONSTANT(BPA_DATA_REQUEST, 0x54),
      ZUL_CONSTANT(CSP_REQUEST, 0x57),
      ZUL_CONSTANT(FSP_REQUEST, 0x60),
      ZUL_CONSTANT(VSERIAL_LIST_REQUEST, 0x01),
      ZUL_CONSTANT(VSERIAL_OPEN_REQUEST, 0x04),
      ZUL_CONSTANT(VSERIAL_CLOSE_REQUEST, 0x07),
      ZUL_CONSTANT(VSERIAL_WRITE_REQUEST, 0x0A),
      ZUL_CONSTANT(VSERIAL_INBOUND, 0x0D),
      ZUL_CONSTANT(CSP_ASYNC, 0x70),
      ZUL_CONSTANT(BPA_ASYNC, 0x71),
      ZUL_CONSTANT(BPA_UP_ASYNC, 0x72),
      ZUL_CONSTANT(BPA_DOWN_ASYNC, 0x73),
      ZUL_CONSTANT(CSP_UP_ASYNC, 0x74),
      ZUL_CONSTANT(CSP_DOWN_ASYNC, 0x75),
      ZUL_CONSTANT(ZUL_LIST_ASYNC, 0x76),
      ZUL_CONSTANT(EL_LIST_ASYNC, 0x77),
      ZUL_CONSTANT(REG_UP_ASYNC, 0x78),
      ZUL_CONSTANT(REG_DOWN_ASYNC, 0x79),
      ZUL_CONSTANT(VEK_MTMS_ASYNC, 0x80),
      ZUL_CONSTANT(CONFIG_MISMATCH_ASYNC, 0x81),
      ZUL_CONSTANT(CONNECTION_UP_ASYNC, 0x82),
      ZUL_CONSTANT(HS_INVALID_PACKET, 1000),
      ZUL_CONSTANT(HS_INVALID_MAJOR_OPCODE, 1001),
      ZUL_CONSTANT(HS_INVALID_MINOR_OPCODE, 1002),
      ZUL_CONSTANT(HS_BAD_VPORT, 1003),
      ZUL_CONSTANT(HS_MSG_TIME_OUT, 1004),
      ZUL_CONSTANT(HS_BPA_REJECTED_PACKET, 1005),
      ZUL_CONSTANT(HS_BPA_REJECTED_BUSY, 1006),
      ZUL_CONSTANT(HS_FULL_REG_LIST, 1007),
      ZUL_CONSTANT(HS_DUPLICATE_REG, 1008),
      ZUL_CONSTANT(HS_GLOBAL_CONFIG_ERROR, 1009),
      ZUL_CONSTANT(HS_INVALID_PAYLOAD, 1010),
      ZUL_CONSTANT(HS_GLOBAL_COMM_ERROR, 1011),
      ZUL_CONSTANT(HS_TOO_FEW_PARMS, 0xF0000001),
      ZUL_CONSTANT(HS_BAD_INPUT_PARM, 0xFFFF0000),
      ZUL_CONSTANT(HS_HEADER_SIZE, 30),
      ZUL_CONSTANT(HS_CORRELATOR_SIZE, 16),
      ZUL_CONSTANT(HS_MAX_REQUEST_PAYLOAD, 65535),
      ZUL_CONSTANT(HS_MAX_REPLY_PAYLOAD, 2000),
      ZUL_CONSTANT(HS_SWITCH, 0x001),
      ZUL_CONSTANT(HS_ADAPTER, 0x002),
      ZUL_CONSTANT(HS_BPA, 0x004),
      ZUL_CONSTANT(HS_CSP, 0x008),
      ZUL_CONSTANT(HS_SERVER, 0x010),
      ZUL_CONSTANT(HS_ZUL_MASTER, 0x020),
      ZUL_CONSTANT(HS_ZUL_LISTEN, 0x040),
      ZUL_CONSTANT(HS_EL_MASTER, 0x080),
      ZUL_CONSTANT(HS_EL_LISTEN, 0x100),
      ZUL_CONSTANT(HS_ZUL_LIST, 0x073),
      ZUL_CONSTANT(HS_EL_LIST, 0x194),
      ZUL_CONSTANT(GLOBAL_TRAILER, 0x01),
      ZUL_CONSTANT(GLOBAL_TRAILER_SIZE, 24),
  };
  // All rows fail at the same source line, so the streamed name is what identifies the constant.
  for (const ConstantCase& c : cases) EXPECT_EQ(c.value, c.want) << c.name;
}

// The record the hardware server keeps per message in flight: fields in
// their declared order and types.
static_assert(std::is_same_v<decltype(InflightMsgNode::client_id), int32_t>);
static_assert(std::is_same_v<decltype(InflightMsgNode::target_vport), uint16_t>);
// A pointer member would fail here, since the 16 bytes must be stored inside the node.
static_assert(sizeof(InflightMsgNode::corr) == 16);
static_assert(std::is_same_v<decltype(InflightMsgNode::original_fsp_correlator), uint32_t>);
// Fixes the order but not the offsets, so padding between members is allowed.
static_assert(offsetof(InflightMsgNode, client_id) < offsetof(InflightMsgNode, target_vport) &&
              offsetof(InflightMsgNode, target_vport) < offsetof(InflightMsgNode, corr) &&
              offsetof(InflightMsgNode, corr) < offsetof(InflightMsgNode, original_fsp_correlator));

// Every request/response/failure triple follows request, +1, +2.
TEST(HsConstants, TriplesAreConsecutive) {
  // The request values are pinned by the Values test, so the steps here settle the other two: 0x11
  // for QUERY_BPAS_REQUEST gives 0x12 for the response and 0x13 for the failure.
  const uint8_t triples[][3] = {
      {QUERY_BPAS_REQUEST, QUERY_BPAS_RESPONSE, QUERY_BPAS_FAILURE},
      {QUERY_CSPS_REQUEST, QUERY_CSPS_RESPONSE, QUERY_CSPS_FAILURE},
      {QUERY_GLOBAL_CSPS_REQUEST, QUERY_GLOBAL_CSPS_RESPONSE, QUERY_GLOBAL_CSPS_FAILURE},
      {QUERY_GLOBAL_BPAS_REQUEST, QUERY_GLOBAL_BPAS_RESPONSE, QUERY_GLOBAL_BPAS_FAILURE},
      {QUERY_VERSION_REQUEST, QUERY_VERSION_RESPONSE, QUERY_VERSION_FAILURE},
      {QUERY_FSPS_REQUEST, QUERY_FSPS_RESPONSE, QUERY_FSPS_FAILURE},
      {QUERY_FSP_DATA_REQUEST, QUERY_FSP_DATA_RESPONSE, QUERY_FSP_DATA_FAILURE},
      {QUERY_GLOBAL_IPS_REQUEST, QUERY_GLOBAL_IPS_RESPONSE, QUERY_GLOBAL_IPS_FAILURE},
      {QUERY_REMOTE_CSPS_REQUEST, QUERY_REMOTE_CSPS_RESPONSE, QUERY_REMOTE_CSPS_FAILURE},
      {QUERY_REMOTE_BPAS_REQUEST, QUERY_REMOTE_BPAS_RESPONSE, QUERY_REMOTE_BPAS_FAILURE},
      {QUERY_VEK_MTMS_REQUEST, QUERY_VEK_MTMS_RESPONSE, QUERY_VEK_MTMS_FAILURE},
      {REG_ZUL_REQUEST, REG_ZUL_RESPONSE, REG_ZUL_FAILURE},
      {REG_RACKD_REQUEST, REG_RACKD_RESPONSE, REG_RACKD_FAILURE},
      {REG_EL_REQUEST, REG_EL_RESPONSE, REG_EL_FAILURE},
      {REG_MASK_REQUEST, REG_MASK_RESPONSE, REG_MASK_FAILURE},
      {BPA_NO_DATA_REQUEST, BPA_NO_DATA_RESPONSE, BPA_NO_DATA_FAILURE},
      {BPA_DATA_REQUEST, BPA_DATA_RESPONSE, BPA_DATA_FAILURE},
      {CSP_REQUEST, CSP_RESPONSE, CSP_FAILURE},
      {FSP_REQUEST, FSP_RESPONSE, FSP_FAILURE},
      {VSERIAL_LIST_REQUEST, VSERIAL_LIST_RESPONSE, VSERIAL_LIST_FAILURE},
      {VSERIAL_OPEN_REQUEST, VSERIAL_OPEN_RESPONSE, VSERIAL_OPEN_FAILURE},
      {VSERIAL_CLOSE_REQUEST, VSERIAL_CLOSE_RESPONSE, VSERIAL_CLOSE_FAILURE},
      {VSERIAL_WRITE_REQUEST, VSERIAL_WRITE_RESPONSE, VSERIAL_WRITE_FAILURE},
  };
  for (const auto& t : triples) {
    // The cast to int matters, because a uint8_t would be streamed as a character rather than a
    // number.
    SCOPED_TRACE(testing::Message() << "request 0x" << std::hex << int{t[0]});
    // The addition is done in int and cannot wrap, so a request of 0xFF would expect 256 and fail.
    EXPECT_EQ(t[1], t[0] + 1);
    EXPECT_EQ(t[2], t[0] + 2);
  }
  // The two ranges overlap: 0x2F + 2 is 0x31, which is also REG_ZUL_REQUEST. The number alone does
  // not tell them apart.
  EXPECT_EQ(QUERY_VEK_MTMS_FAILURE, REG_ZUL_REQUEST);
}

}  // namespace
