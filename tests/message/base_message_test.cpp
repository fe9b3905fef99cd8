#include "base_message.h"

#include <gtest/gtest.h>

#include "hs_constants.h"
#include "wire_test_util.h"

namespace {

using wiretest::Area;
using wiretest::Bytes;
using wiretest::Dirty;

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
  m.payload_len = 12;
  m.clearHeader();
  m.clearPayload();
  m.clearTrailer();
  EXPECT_EQ(m.getHeaderLength(), 0u);
  EXPECT_EQ(m.getPayloadLength(), 0u);
  EXPECT_EQ(m.getTrailerLength(), 0u);
  EXPECT_EQ(Area(m.header, 40), wiretest::DirtyHeader({}));
  EXPECT_EQ(Area(m.payload, 2000), wiretest::DirtyPayload({}));
  EXPECT_EQ(Area(m.trailer, 40), wiretest::DirtyTrailer());
}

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
  src.payload_len = 4;
  BaseMessage copy(src);
  ExpectIdentical(copy, src);
}

TEST(BaseMessage, AssignmentCopiesWholeAreas) {
  BaseMessage src = Dirty<BaseMessage>();
  src.payload_len = 4;
  BaseMessage dst;
  BaseMessage& ret = (dst = src);
  EXPECT_EQ(&ret, &dst);
  ExpectIdentical(dst, src);
}

TEST(BaseMessage, SelfAssignmentChangesNothing) {
  BaseMessage m = Dirty<BaseMessage>();
  const BaseMessage before = m;
  BaseMessage& alias = m;
  m = alias;
  ExpectIdentical(m, before);
}

// Every request/response/failure triple follows request, +1, +2.
TEST(HsConstants, TriplesAreConsecutive) {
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
    SCOPED_TRACE(testing::Message() << "request 0x" << std::hex << int{t[0]});
    EXPECT_EQ(t[1], t[0] + 1);
    EXPECT_EQ(t[2], t[0] + 2);
  }
  EXPECT_EQ(QUERY_VEK_MTMS_FAILURE, REG_ZUL_REQUEST);
}

}  // namespace
