/*
 * Checks the BPA packet constants, the two request builders and the predicates that classify a
 * received packet. Builders write into the payload and set the header and trailer lengths to zero,
 * while predicates judge a packet from payload_len and its first byte. Most cases start from a
 * Dirty message, so that bytes written or left alone by mistake become visible.
 */
#include "bpa_message.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "hs_message.h"
#include "message.h"
#include "wire_test_util.h"

namespace {

using wiretest::Area;
using wiretest::Dirty;
using wiretest::DirtyHeader;
using wiretest::DirtyPayload;
using wiretest::Hex;

// Byte positions are plain char, every other constant an unsigned byte.
static_assert(std::is_same_v<decltype(BPA_COMMAND), const char>);
// Plain char is a distinct type from both signed char and unsigned char, so neither would pass.
// decltype keeps the const of the declaration, which is why const is spelled out here.
static_assert(std::is_same_v<decltype(BPA_PACKET_TYPE), const char>);
static_assert(std::is_same_v<decltype(BPA_RETURN_CODE), const char>);
static_assert(std::is_same_v<decltype(BPA_SEQUENCE_NO), const char>);
// Where char is signed, a value such as 0x90 would widen to -112 and stop comparing equal to 0x90;
// an unsigned byte avoids that.
static_assert(std::is_same_v<decltype(BPA_NOP), const uint8_t>);
static_assert(std::is_same_v<decltype(BPA_NACK_RECEIVE_OVERRUN), const uint8_t>);
static_assert(std::is_same_v<decltype(BPA_JTAG_ERROR), const uint8_t>);

TEST(BpaConstants, Values) {
  // Widening to int lets the char positions and the byte values share one table.
  struct Case {
    const char* name;
    int value;
    int want;
  } cases[] = {
      {"BPA_COMMAND", BPA_COMMAND, 0},
      {"BPA_PACKET_TYPE", BPA_PACKET_TYPE, 0},
      {"BPA_RETURN_CODE", BPA_RETURN_CODE, 0},
      {"BPA_SEQUENCE_NO", BPA_SEQUENCE_NO, 1},
      {"BPA_PAD", BPA_PAD, 0x00},
      {"BPA_DUMMY", BPA_DUMMY, 0x00},
      {"BPA_NOP", BPA_NOP, 0x0A},
      {"BPA_POLL", BPA_POLL, 0x90},
      {"BPA_ACK", BPA_ACK, 0x5B},
      {"BPA_NACK_COMM_ERROR", BPA_NACK_COMM_ERROR, 0x51},
      {"BPA_NACK_BUSY", BPA_NACK_BUSY, 0x52},
      {"BPA_NACK_BOOT_STATE", BPA_NACK_BOOT_STATE, 0x53},
      {"BPA_NACK_SOSI_MISSING", BPA_NACK_SOSI_MISSING, 0x54},
      {"BPA_NACK_PACKET_TIMEOUT", BPA_NACK_PACKET_TIMEOUT, 0x57},
      {"BPA_NACK_RECEIVE_OVERRUN", BPA_NACK_RECEIVE_OVERRUN, 0x58},
      {"DCA_ASYNCH", DCA_ASYNCH, 0x7A},
      {"BPA_ASYNCH", BPA_ASYNCH, 0x7B},
      {"BPA_SUCCESSFUL", BPA_SUCCESSFUL, 0x00},
      {"BPA_NO_CAGE", BPA_NO_CAGE, 0x21},
      {"BPA_BAD_COMMAND", BPA_BAD_COMMAND, 0x4A},
      {"BPA_INVALID_STATE", BPA_INVALID_STATE, 0x4B},
      {"BPA_NO_DCA", BPA_NO_DCA, 0x4E},
      {"BPA_JTAG_ERROR", BPA_JTAG_ERROR, 0x4F},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value, c.want) << c.name;
}

// Pairs a builder, held as a member function pointer, with the hex text of the packet it must
// write.
struct BuilderCase {
  void (BpaMessage::*build)();
  const char* bytes;
};

TEST(BpaBuilders, WriteTwoBytesAndDropHeaderAndTrailer) {
  const BuilderCase cases[] = {{&BpaMessage::bpaNopRequest, "0A 00"},
                               {&BpaMessage::bpaPollRequest, "90 00"}};
  for (const BuilderCase& c : cases) {
    SCOPED_TRACE(c.bytes);
    BpaMessage m = Dirty<BpaMessage>();
    (m.*c.build)();
    // Covers the full area: two new bytes in front, and the fixture's bytes unchanged in the other
    // 1998.
    EXPECT_EQ(Area(m.payload, 2000), DirtyPayload(Hex(c.bytes)));
    EXPECT_EQ(Area(m.header, 40), DirtyHeader({}));
    EXPECT_EQ(m.header_len, 0);
    EXPECT_EQ(m.payload_len, 2);
    EXPECT_EQ(m.trailer_len, 0);
    EXPECT_EQ(m.getMessageType(), 0x55);
    EXPECT_EQ(m.getSourceClient(), 0x1111u);
  }
}

// A gathered write of header_len + payload_len then carries only the packet.
TEST(BpaBuilders, PollAfterHardwareServerHeaderKeepsItsBytes) {
  Message m;
  // This call must come first, since the poll is what drops header_len back to zero.
  m.hsQueryBpasRequest();
  m.bpaPollRequest();
  // The bytes are HS_BOP, then HS_QUERY (0x10) and QUERY_BPAS_REQUEST (0x11). They stay in the
  // area although the length no longer covers them.
  EXPECT_EQ(Area(m.header, 6), Hex("AB AB AB AB 10 11"));
  EXPECT_EQ(m.header_len, 0);
  EXPECT_EQ(m.payload_len, 2);
}

// The length is separate from the bytes so that the two can disagree, and signed so that -1 can be
// tried.
struct PredicateCase {
  const char* bytes;
  int32_t len;
  bool ack, dca, bpa, boot, good, nack;
};

TEST(BpaPredicates, ClassifyByFirstByteFromTwoBytesOn) {
  // The classes can overlap: 0x53 is both boot state and nack. Nacks include 0x51 and 0x58 but not
  // their outer neighbours 0x50 and 0x59, and 0x55 counts although no constant here names it. 0xD1
  // is 0x51 with the top bit set and must not match. A second byte of 07 does not spoil a good
  // response.
  const PredicateCase cases[] = {
      {"5B 00", 2, true, false, false, false, false, false},
      {"5B", 1, false, false, false, false, false, false},
      {"5B 00", 0, false, false, false, false, false, false},
      {"5B 00", -1, false, false, false, false, false, false},
      {"7A 00", 2, false, true, false, false, false, false},
      {"7B 01", 2, false, false, true, false, false, false},
      {"53 00", 2, false, false, false, true, false, true},
      {"51 00", 2, false, false, false, false, false, true},
      {"55 00", 2, false, false, false, false, false, true},
      {"56 00", 2, false, false, false, false, false, true},
      {"58 00", 2, false, false, false, false, false, true},
      {"50 00", 2, false, false, false, false, false, false},
      {"59 00", 2, false, false, false, false, false, false},
      {"D1 00", 2, false, false, false, false, false, false},
      {"00 07", 2, false, false, false, false, true, false},
      {"00 07", 1, false, false, false, false, false, false},
      {"00 00 00 00", 2000, false, false, false, false, true, false},
  };
  for (const PredicateCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytes << " len " << c.len);
    BpaMessage m = Dirty<BpaMessage>();
    const auto bytes = Hex(c.bytes);
    for (size_t i = 0; i < bytes.size(); ++i) m.payload[i] = bytes[i];
    // The length alone decides whether the first byte counts: 5B 00 is an ack at length 2, but
    // nothing at 0 or -1.
    m.payload_len = c.len;
    EXPECT_EQ(m.bpaIsAck(), c.ack);
    EXPECT_EQ(m.bpaIsDcaAsync(), c.dca);
    EXPECT_EQ(m.bpaIsBpaAsync(), c.bpa);
    EXPECT_EQ(m.bpaIsBootState(), c.boot);
    EXPECT_EQ(m.bpaIsGoodResponse(), c.good);
    EXPECT_EQ(m.bpaIsNack(), c.nack);
  }
}

}  // namespace
