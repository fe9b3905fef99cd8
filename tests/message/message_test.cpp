/*
 * Checks that one Message object is four protocol views, Hs, Tesk, Csp and Bpa, over a single
 * BaseMessage. Packet builders fill the payload and a framing builder then writes the header for
 * it, so the order of the calls decides the result. The tests read the raw areas as well as the
 * lengths, because bytes beyond a length can survive from an earlier call. The last part checks
 * the HsException family, at compile time and in a throw.
 */
#include "message.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "wire_test_util.h"

namespace {

using wiretest::Area;
using wiretest::Bytes;
using wiretest::Cat;
using wiretest::Hex;

TEST(Message, NewMessageIsZeroThroughEveryView) {
  Message m;
  const BaseMessage* views[] = {static_cast<HsMessage*>(&m), static_cast<TeskMessage*>(&m),
                                static_cast<CspMessage*>(&m), static_cast<BpaMessage*>(&m)};
  for (const BaseMessage* v : views) {
    // The four views must share one virtual BaseMessage; with a base per view this cast would be
    // ambiguous and not compile.
    EXPECT_EQ(v, static_cast<BaseMessage*>(&m));
    EXPECT_EQ(v->getMessageType(), 0);
    EXPECT_EQ(v->getHeaderLength(), 0u);
    EXPECT_EQ(v->getPayloadLength(), 0u);
    EXPECT_EQ(v->getTrailerLength(), 0u);
  }
  EXPECT_EQ(Area(m.payload, 2000), Bytes(2000, 0));
}

TEST(Message, CspPacketFramedAsPassThroughRequest) {
  Message m;
  m.cspPollRequest();
  m.hsCspPassThroughRequest(8, 8);
  EXPECT_EQ(m.header_len, 30);
  EXPECT_EQ(m.payload_len, 8);
  EXPECT_EQ(Area(m.header, 30), Cat(Hex("AB AB AB AB 40 57 08 00 08 00 00 00 00"), Bytes(17, 0)));
  EXPECT_EQ(Area(m.payload, 8), Hex("80 00 00 00 00 01 01 23"));
  EXPECT_EQ(m.getMessageType(), HS_REQUEST_MSG);
}

TEST(Message, BpaPacketFramedAsPassThroughRequest) {
  Message m;
  m.bpaNopRequest();
  m.hsBpaNoDataPassThroughRequest(0x21, 2, static_cast<uint16_t>(m.payload_len));
  EXPECT_EQ(Area(m.header, 14), Hex("AB AB AB AB 80 51 02 00 21 00 00 00 02 00"));
  EXPECT_EQ(Area(m.payload, 2), Hex("0A 00"));
}

TEST(Message, FramingFirstThenPacketDropsTheHeader) {
  Message m;
  m.hsCspPassThroughRequest(8, 8);
  m.cspPollRequest();
  // The packet builder sets header_len back to zero, which is why framing has to come last.
  EXPECT_EQ(m.header_len, 0);
  EXPECT_EQ(m.payload_len, 8);
  EXPECT_EQ(m.getMessageType(), HS_REQUEST_MSG);
}

TEST(Message, TeskHeaderOverwritesStartOfBop) {
  Message m;
  m.hsQueryBpasRequest();
  m.teskCspQueryRequest();
  EXPECT_EQ(m.header_len, 2);
  // header_len covers just FF 00; the four bytes after it are left over from the HS header.
  EXPECT_EQ(Area(m.header, 6), Hex("FF 00 AB AB 10 11"));
}

TEST(Message, FamiliesReadTheSamePayload) {
  Message m;
  m.payload[0] = BPA_ACK;
  m.payload[4] = ASYNC_STATUS;
  // Byte 4 lies past this length, yet cspHasStatus still sees it.
  m.payload_len = 2;
  EXPECT_TRUE(m.bpaIsAck());
  EXPECT_TRUE(m.cspHasStatus());
  m.payload[4] = 0;
  EXPECT_FALSE(m.cspHasStatus());
  m.teskSetNoConnection();
  EXPECT_TRUE(m.cspHasStatus());
  EXPECT_EQ(m.payload[0], BPA_ACK);
}

TEST(Message, CopyCarriesTheSharedState) {
  Message m;
  m.teskNewCecAsync("5555-0A1LM09876");
  m.setAsyncClass(4);
  Message copy(m);
  EXPECT_EQ(Area(copy.header, 40), Area(m.header, 40));
  EXPECT_EQ(Area(copy.payload, 2000), Area(m.payload, 2000));
  // One tag byte, 15 characters and the closing zero make 17.
  EXPECT_EQ(copy.payload_len, 17);
  EXPECT_EQ(copy.getAsyncClass(), 4);
  Message assigned;
  assigned = m;
  EXPECT_EQ(assigned.header_len, 2);
  EXPECT_EQ(Area(assigned.payload, 17), Area(m.payload, 17));
}

TEST(Message, DestroyedThroughAnyView) {
  // Deleting through a view relies on a virtual destructor.
  HsMessage* hs = new Message;
  delete hs;
  BpaMessage* bpa = new Message;
  delete bpa;
  BaseMessage* base = new Message;
  delete base;
}

template <typename... E>
constexpr bool AllEmptyHsExceptions() {
  // Convertibility adds to is_base_of that the base is public and unambiguous, which catching by
  // base needs.
  return ((std::is_base_of_v<HsException, E> && std::is_convertible_v<E*, HsException*> &&
           std::is_empty_v<E>)&&...);
}
static_assert(std::is_empty_v<HsException>);
static_assert(AllEmptyHsExceptions<
              ClientNotFoundException, VconSessionInUseException, ClientInsertException,
              ClientDeleteException, IoException, EagainException, RegFailException, SlipException,
              ClientDownException, RegDupException, RegMaxExceededException>());

TEST(HsException, FamilyDerivesFromTheBase) {
  try {
    throw RegMaxExceededException();
  } catch (const HsException&) {
    SUCCEED();
    return;
  }
  FAIL();
}

}  // namespace
