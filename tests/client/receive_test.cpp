// Reassembly of the byte stream into messages.

#include <cstring>

#include "client_fixture.h"

namespace {

using ClientReceiveTest = ClientFixture;

// Builds one complete message whose payload is the vports as four bytes each, low byte first. For
// {8, 9} the payload is 08 00 00 00 09 00 00 00, so 38 bytes go out with the 30-byte header.
Bytes vportList(std::initializer_list<uint32_t> vports) {
  Bytes p;
  for (uint32_t v : vports) {
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return hsMessage(0x10, 0x12, p);
}

// Copies exactly payload_len bytes, so whatever lies beyond the length in the payload area never
// enters a comparison. A temporary from getResponse() may be passed, because the copy is finished
// before it is destroyed.
Bytes payloadOf(const HsMessage& m) { return Bytes(m.payload, m.payload + m.payload_len); }

TEST_F(ClientReceiveTest, NothingYetIsNotAClosedConnection) {
  // Three results without a message have to stay apart: ZUL_RECV_PENDING for nothing complete yet,
  // 0 for a closed peer and -1 for a socket error.
  EXPECT_EQ(ZUL_RECV_PENDING, client_.packageMessages());
  EXPECT_TRUE(client_.in_queue.empty());
}

TEST_F(ClientReceiveTest, ZeroLengthMessageQueuedWithItsHeader) {
  serve(hsHeader(0x10, 0x12, 0));
  EXPECT_EQ(1, client_.packageMessages());
  ASSERT_EQ(1u, client_.in_queue.size());
  EXPECT_EQ(30, client_.in_queue.front().header_len);
  EXPECT_EQ(0, client_.in_queue.front().payload_len);
  // With no payload to wait for, the header alone completes the message, and the mode must be back
  // at ZUL_HEADER or the next header would be taken as payload.
  EXPECT_EQ(ZUL_HEADER, client_.packet_mode);
  EXPECT_NE(0, client_.in_timestamp.tv_sec);
}

TEST_F(ClientReceiveTest, TwoMessagesInOneArrivalKeepTheirOrder) {
  serve(vportList({8, 9}) + vportList({10}));
  EXPECT_EQ(2, client_.packageMessages());
  ASSERT_EQ(2u, client_.in_queue.size());
  EXPECT_EQ(8, client_.in_queue.front().payload_len);
  // Each getResponse() removes the front message, so the two calls must stay in separate
  // statements for the order to be checked.
  EXPECT_EQ(toHex(hexBytes("08 00 00 00 09 00 00 00")), toHex(payloadOf(client_.getResponse())));
  EXPECT_EQ(toHex(hexBytes("0A 00 00 00")), toHex(payloadOf(client_.getResponse())));
  EXPECT_TRUE(client_.in_queue.empty());
}

TEST_F(ClientReceiveTest, HeaderAndPayloadInSeparateArrivals) {
  const Bytes msg = vportList({1, 2, 3});
  // The cut at 30 falls exactly between header and payload, so the first arrival holds a full
  // header and none of the 12 payload bytes.
  serve(Bytes(msg.begin(), msg.begin() + 30));
  EXPECT_EQ(ZUL_RECV_PENDING, client_.packageMessages());
  // The progress lives in packet_mode between calls, which lets the next arrival continue the same
  // message.
  EXPECT_EQ(ZUL_PAYLOAD, client_.packet_mode);
  serve(Bytes(msg.begin() + 30, msg.end()));
  EXPECT_EQ(1, client_.packageMessages());
  EXPECT_EQ(12, client_.in_queue.front().payload_len);
}

TEST_F(ClientReceiveTest, CompleteMessageThenHeaderOnly) {
  const Bytes second = vportList({5});
  // One arrival of 64 bytes: a whole 34-byte message and then only the 30-byte header of the next.
  serve(vportList({4}) + Bytes(second.begin(), second.begin() + 30));
  EXPECT_EQ(1, client_.packageMessages());
  EXPECT_EQ(ZUL_PAYLOAD, client_.packet_mode);
  // The first message has to leave the queue here, since the count below covers all waiting
  // messages and would otherwise be 2.
  client_.getResponse();
  serve(Bytes(second.begin() + 30, second.end()));
  EXPECT_EQ(1, client_.packageMessages());
  EXPECT_EQ(toHex(hexBytes("05 00 00 00")), toHex(payloadOf(client_.getResponse())));
}

// Every split point of a two-message stream, one byte per arrival at the
// worst: the stream stays framed.
TEST_F(ClientReceiveTest, ByteByByteArrivalsStayFramed) {
  // The stream is 38 + 30 + 34 = 102 bytes. Messages become complete at bytes 38, 68 and 102, the
  // middle one by its header alone.
  const Bytes stream =
      vportList({0x11223344, 0x55667788}) + hsHeader(0xA0, 0x78, 0) + vportList({0x99});
  int queued = 0;
  for (uint8_t byte : stream) {
    serve(Bytes{byte});
    int r = client_.packageMessages();
    ASSERT_TRUE(r == ZUL_RECV_PENDING || r > 0) << r;
    if (r > 0) {
      // Draining the queue after each completed message keeps r to the new ones, so adding it up
      // counts no message twice.
      queued += r;
      while (!client_.in_queue.empty()) client_.getResponse();
    }
  }
  EXPECT_EQ(3, queued);
  EXPECT_EQ(ZUL_HEADER, client_.packet_mode);
}

// The count is of every message waiting, not only of those this call completed.
TEST_F(ClientReceiveTest, CountIncludesMessagesNotYetDecoded) {
  serve(vportList({1}));
  EXPECT_EQ(1, client_.packageMessages());
  serve(vportList({2}));
  EXPECT_EQ(2, client_.packageMessages());
  closePeer();
  EXPECT_EQ(2, client_.packageMessages()) << "a close is reported only once the queue is empty";
  EXPECT_EQ(2u, client_.in_queue.size());
}

// The close is already visible while the message is still unread. The message must be delivered
// first, and 0 appears only after the queue has been drained.
TEST_F(ClientReceiveTest, CloseRightAfterAMessage) {
  serve(vportList({8}));
  closePeer();
  EXPECT_EQ(1, client_.packageMessages());
  client_.getResponse();
  EXPECT_EQ(0, client_.packageMessages());
}

// Only 10 of the 30 header bytes arrive. The single call has to get past them to the close, and
// the fragment is not queued as a message.
TEST_F(ClientReceiveTest, CloseWithPartialMessageReportsClosed) {
  const Bytes msg = vportList({8});
  serve(Bytes(msg.begin(), msg.begin() + 10));
  closePeer();
  EXPECT_EQ(0, client_.packageMessages());
}

TEST_F(ClientReceiveTest, SocketErrorIsMinusOneWithErrno) {
  // The real descriptor is closed before the field is overwritten, otherwise it would leak.
  // Clearing errno makes sure that the EBADF seen below was set by this call.
  close(client_.fd);
  client_.fd = -1;
  errno = 0;
  EXPECT_EQ(-1, client_.packageMessages());
  EXPECT_EQ(EBADF, errno);
}

// An earlier, longer message's bytes stay beyond the new payload length.
TEST_F(ClientReceiveTest, ShorterMessageKeepsOlderBytesBeyondItsLength) {
  serve(vportList({1, 2}) + vportList({3}));
  EXPECT_EQ(2, client_.packageMessages());
  client_.getResponse();
  const HsMessage second = client_.getResponse();
  EXPECT_EQ(4, second.payload_len);
  // The first payload was 01 00 00 00 02 00 00 00 and the second overwrote only its first four
  // bytes, so byte 4 still holds the older 02. Readers of a message must stop at payload_len.
  EXPECT_EQ(0x02, second.payload[4]);
}

// A length beyond the 2000-byte area: the first 2000 bytes are kept, the
// rest is dropped and the next message still frames correctly.
TEST_F(ClientReceiveTest, OversizeLengthKeepsAreaAndStaysFramed) {
  Bytes big = hsHeader(0x80, 0x55, 3000);
  for (int i = 0; i < 3000; ++i) big.push_back(static_cast<uint8_t>(i));
  serve(big + vportList({0x77}));
  EXPECT_EQ(2, client_.packageMessages());
  const HsMessage first = client_.getResponse();
  // payload_len is cut to what was stored, while the length inside the header keeps the 3000 that
  // was announced. Code that walks the payload must use payload_len.
  EXPECT_EQ(2000, first.payload_len);
  EXPECT_EQ(3000, first.hsGetHdrPtr()->getLength());
  // The fill pattern is the index modulo 256, so the last kept byte is 1999 - 7 * 256 = 207.
  EXPECT_EQ(static_cast<uint8_t>(1999), first.payload[1999]);
  EXPECT_EQ(toHex(hexBytes("77 00 00 00")), toHex(payloadOf(client_.getResponse())));
}

TEST_F(ClientReceiveTest, OversizeSplitAcrossArrivals) {
  Bytes big = hsHeader(0x10, 0x12, 0xFFFF) + Bytes(0xFFFF, 0xEE);
  // The cuts fall inside the header, at its end, inside the kept area, at that area's exact end
  // (30 + 2000), one byte into the dropped part, further into it, and at the end of all 65565
  // bytes.
  const size_t cuts[] = {15, 30, 1000, 2030, 2031, 5000, big.size()};
  size_t from = 0;
  for (size_t to : cuts) {
    serve(Bytes(big.begin() + from, big.begin() + to));
    // One call takes at most one receive buffer's worth (16384 bytes).
    int r = ZUL_RECV_PENDING;
    // Allows one call for each full 16384 bytes of the piece plus one more, and stops early on any
    // other result. The last piece, 65565 - 5000 = 60565 bytes, gets four calls.
    for (size_t left = to - from + 16384; left >= 16384 && r == ZUL_RECV_PENDING; left -= 16384) {
      r = client_.packageMessages();
    }
    EXPECT_EQ(to == big.size() ? 1 : ZUL_RECV_PENDING, r) << "after " << to << " bytes";
    from = to;
  }
  EXPECT_EQ(2000, client_.getResponse().payload_len);
  // A normal message straight afterwards shows that dropping ended at the right byte.
  serve(vportList({1}));
  EXPECT_EQ(1, client_.packageMessages());
}

TEST_F(ClientReceiveTest, GetResponseOnEmptyQueueIsAZeroMessage) {
  // An empty queue gives a zero-filled message rather than a failure, so a header_len of 0 tells
  // the caller that there was nothing to take.
  const HsMessage m = client_.getResponse();
  EXPECT_EQ(0, m.header_len);
  EXPECT_EQ(0, m.payload_len);
  EXPECT_EQ(0, m.header[0]);
  EXPECT_TRUE(client_.in_queue.empty());
}

TEST_F(ClientReceiveTest, ParseResponseOnEmptyQueuePrintsNothing) {
  CaptureCout cap;
  client_.parseResponse();
  EXPECT_EQ("", cap.take());
}

}  // namespace
