#include "bpa_message.h"

#include <gtest/gtest.h>

#include "hs_message.h"
#include "message.h"
#include "wire_test_util.h"

namespace {

using wiretest::Area;
using wiretest::Dirty;
using wiretest::DirtyHeader;
using wiretest::DirtyPayload;
using wiretest::Hex;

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
  m.hsQueryBpasRequest();
  m.bpaPollRequest();
  EXPECT_EQ(Area(m.header, 6), Hex("AB AB AB AB 10 11"));
  EXPECT_EQ(m.header_len, 0);
  EXPECT_EQ(m.payload_len, 2);
}

struct PredicateCase {
  const char* bytes;
  int32_t len;
  bool ack, dca, bpa, boot, good, nack;
};

TEST(BpaPredicates, ClassifyByFirstByteFromTwoBytesOn) {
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
