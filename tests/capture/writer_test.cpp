// The capture writer: every frame it writes follows TCP's rules (so that
// capture readers raise no analysis warning), and what it writes reads back
// as the conversation it was given.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstdio>
#include <string>
#include <vector>

#include "capture_reader.h"
#include "capture_test_util.h"
#include "capture_writer.h"
#include "link_decode.h"
#include "packet_wire.h"

namespace {

using capture::CaptureWriter;
using capture::WriterOptions;
using capture_test::Bytes;

// Limit on unacknowledged bytes per side: 32767, half of the largest window a TCP header can
// advertise without scaling.
constexpr uint32_t kHalfWindow = 0xFFFF / 2;

// Splits a count of microseconds into whole seconds and the rest: at(5000100) is 5 s and 100 usec.
timeval at(int64_t usec) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(usec / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(usec % 1000000);
  return tv;
}

// The worked example of the Internet checksum: an IPv4 header whose
// checksum field holds b8 61.
TEST(ChecksumTest, MatchesAKnownHeader) {
  // The checksum field, bytes 10 and 11, is zero here. The 16-bit words add up to 0x2479C; folding
  // the carry gives 0x479E, whose complement is 0xB861.
  const uint8_t header[] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                            0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  EXPECT_EQ(capture::checksumFinish(capture::checksumAdd(0, header, sizeof header)), 0xb861);
  // An odd length counts the last byte as the high half of a word.
  const uint8_t odd[] = {0x01};
  // The single byte counts as the word 0x0100, so the complement is 0xFEFF; taken as the low half
  // it would give 0xFFFE.
  EXPECT_EQ(capture::checksumFinish(capture::checksumAdd(0, odd, 1)), 0xfeff);
}

struct Chunk {
  bool from_client;
  size_t size;
};

// One scripted conversation. The name also goes into the capture's file name and the test's name,
// so it must be unique and hold only letters, digits and underscores.
struct WriterCase {
  const char* name;
  WriterOptions options;
  std::vector<Chunk> chunks;
  bool server_closes;
};

// GoogleTest finds this by argument type when it describes a parameter; without it a failure would
// show the raw bytes of the struct.
void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

WriterOptions withMss(size_t mss) {
  WriterOptions o;
  o.mss = mss;
  return o;
}

WriterOptions withIsns(uint32_t client, uint32_t server) {
  WriterOptions o;
  o.client_isn = client;
  o.server_isn = server;
  return o;
}

// Writes from the server with none by the client between them. At 2030 bytes each, the 17th would
// pass kHalfWindow (17 * 2030 = 34510) unless the writer adds client acknowledgements within the
// burst.
std::vector<Chunk> serverBurst(size_t count, size_t size) {
  return std::vector<Chunk>(count, Chunk{false, size});
}

// In SmallMss, 1000 bytes divide evenly by the segment size and 777 leave a remainder of 77. In
// SequenceNumbersWrap the client has 255 bytes and the server 15 between the end of the handshake
// and sequence number 0, so each one's first write crosses the wrap.
const WriterCase kWriterCases[] = {
    {"RequestAndReply", WriterOptions(), {{true, 30}, {false, 38}}, false},
    {"LargeMessagesAreCutAtTheMss", WriterOptions(), {{true, 2030}, {false, 2030}}, false},
    {"SmallMss", withMss(100), {{true, 1000}, {false, 777}, {true, 1}}, false},
    {"LongBurstIsAcknowledgedInTime", WriterOptions(), serverBurst(80, 2030), false},
    {"SequenceNumbersWrap",
     withIsns(0xFFFFFF00, 0xFFFFFFF0),
     {{true, 1000}, {false, 3000}, {true, 30}},
     false},
    {"ServerClosesFirst", WriterOptions(), {{true, 30}, {false, 42}}, true},
    {"NoBytes", WriterOptions(), {}, false},
};

class WriterFramesTest : public ::testing::TestWithParam<WriterCase> {};

// Walks every frame as a TCP receiver would and checks what a capture
// reader's analysis checks: handshake, sequence and acknowledgement
// numbers, checksums, sizes, the bytes in flight and the close.
TEST_P(WriterFramesTest, FollowTcpsRules) {
  const WriterCase& c = GetParam();
  const std::string path = capture_test::tempPath(c.name);
  const capture::Ipv4Endpoint client{0x0A010203, 40000};
  const capture::Ipv4Endpoint server{0x0A090807, 8877};
  Bytes sent[2];  // [0] by the client, [1] by the server
  {
    // The writer lives only in this block, so it is destroyed before readFrames opens the file.
    std::string error;
    auto w = CaptureWriter::create(path, &error, c.options);
    ASSERT_TRUE(w) << error;
    ASSERT_TRUE(w->open(client, server, at(1000)));
    int64_t t = 2000;
    for (const Chunk& chunk : c.chunks) {
      Bytes b(chunk.size);
      const int side = chunk.from_client ? 0 : 1;
      for (size_t i = 0; i < b.size(); ++i) {
        // Each byte is the low 8 bits of its offset in its side's stream, with the server's
        // shifted by 7. Lost, repeated or swapped pieces therefore tend to show up as different
        // bytes, not just as a different length.
        b[i] = static_cast<uint8_t>(sent[side].size() + i + 7 * side);
      }
      // Appended only after the fill loop, which uses the old size as the chunk's starting offset.
      sent[side].insert(sent[side].end(), b.begin(), b.end());
      ASSERT_TRUE(chunk.from_client ? w->clientSent(b.data(), b.size(), at(t))
                                    : w->serverSent(b.data(), b.size(), at(t)));
      t += 1000;
    }
    ASSERT_TRUE(w->close(c.server_closes, at(t)));
  }

  int dlt = -1;
  const std::vector<capture_test::TimedFrame> frames = capture_test::readFrames(path, &dlt);
  std::remove(path.c_str());
  ASSERT_EQ(dlt, DLT_EN10MB);
  // Three handshake frames and three closing ones are the minimum, as in NoBytes. The checks of
  // the last three frames index from the end and rely on this.
  ASSERT_GE(frames.size(), 6u);

  const uint32_t isn[2] = {c.options.client_isn, c.options.server_isn};
  // The sequence number each side must use next. It starts at the initial number itself because
  // the SYN takes that one; unsigned arithmetic carries it over the wrap.
  uint32_t next[2] = {isn[0], isn[1]};
  uint32_t acked[2] = {isn[0], isn[1]};
  Bytes got[2];
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i + 1));
    const Bytes& f = frames[i].bytes;
    capture::TcpSegment s;
    ASSERT_TRUE(capture::decodeFrame(DLT_EN10MB, f.data(), f.size(), &s));
    const uint8_t* ip = f.data() + capture::kEthHeaderSize;
    const size_t ip_size = f.size() - capture::kEthHeaderSize;
    // The IP total length must cover everything after the Ethernet header, so a frame with padding
    // or trailing bytes fails here.
    ASSERT_EQ(capture::getBe16(ip + 2), ip_size);
    // Summed with its stored checksum included, an intact header comes to 0xFFFF, whose complement
    // is 0. The same holds for the TCP checksum below.
    EXPECT_EQ(capture::checksumFinish(capture::checksumAdd(0, ip, 20)), 0) << "IP checksum";
    // TCP's checksum also covers a pseudo-header that is not in the frame: both IP addresses, a
    // zero byte, the protocol and the TCP length.
    uint8_t pseudo[12] = {};
    std::copy(ip + 12, ip + 20, pseudo);
    pseudo[9] = capture::kProtocolTcp;
    capture::putBe16(pseudo + 10, static_cast<uint16_t>(ip_size - 20));
    // The pseudo-header's 12 bytes are an even count, so the segment summed after it still starts
    // on a word boundary; only an odd last byte needs padding.
    EXPECT_EQ(capture::checksumFinish(
                  capture::checksumAdd(capture::checksumAdd(0, pseudo, 12), ip + 20, ip_size - 20)),
              0)
        << "TCP checksum";

    const int side = s.source.port == client.port ? 0 : 1;
    const int other = 1 - side;
    EXPECT_EQ(s.destination.port, side == 0 ? server.port : client.port);
    EXPECT_EQ(s.flags & capture::kTcpRst, 0);
    EXPECT_LE(s.size, c.options.mss);
    // The flags are compared whole, so an extra flag on a handshake frame fails as well as a
    // missing one.
    if (i < 3) {
      const uint8_t want[3] = {capture::kTcpSyn, capture::kTcpSyn | capture::kTcpAck,
                               capture::kTcpAck};
      EXPECT_EQ(s.flags, want[i]);
      EXPECT_EQ(side, i == 1 ? 1 : 0);
    }
    if (s.flags & capture::kTcpSyn) {
      // The maximum segment size offered is the one kept to.
      const uint8_t* opt = ip + 20 + capture::kTcpHeaderSize;
      EXPECT_EQ(opt[0], capture::kTcpOptionMss);
      EXPECT_EQ(capture::getBe16(opt + 2), c.options.mss);
    }
    // Equality rules out gaps, overlaps and retransmissions at once.
    EXPECT_EQ(s.seq, next[side]);
    if (s.flags & capture::kTcpAck) {
      // Each acknowledgement must cover all the other side has sent so far, not just part of it.
      // The client's first SYN carries none and skips this.
      EXPECT_EQ(s.ack, next[other]);
      acked[other] = s.ack;
    }
    got[side].insert(got[side].end(), s.data, s.data + s.size);
    next[side] += static_cast<uint32_t>(s.size);
    // SYN and FIN each use up one sequence number although they carry no data.
    if (s.flags & (capture::kTcpSyn | capture::kTcpFin)) ++next[side];
    // The unsigned difference holds across the wrap: 0x000002E9 - 0xFFFFFF01 is 1000. An
    // acknowledgement ahead of the data would give a huge value and fail too.
    EXPECT_LE(next[side] - acked[side], kHalfWindow) << "bytes in flight";
  }
  EXPECT_EQ(got[0], sent[0]);
  EXPECT_EQ(got[1], sent[1]);

  // The close: FIN from the end that closed, FIN back, the last ACK.
  const int closer = c.server_closes ? 1 : 0;
  const size_t n = frames.size();
  // The middle frame comes from the other end; the first and the last come from the one that
  // closed.
  for (size_t k = 0; k < 3; ++k) {
    capture::TcpSegment s;
    const Bytes& f = frames[n - 3 + k].bytes;
    ASSERT_TRUE(capture::decodeFrame(DLT_EN10MB, f.data(), f.size(), &s));
    const int side = s.source.port == client.port ? 0 : 1;
    EXPECT_EQ(side, k == 1 ? 1 - closer : closer) << "closing frame " << k;
    EXPECT_EQ(s.flags, k < 2 ? (capture::kTcpFin | capture::kTcpAck) : capture::kTcpAck);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WriterFramesTest, ::testing::ValuesIn(kWriterCases),
                         [](const ::testing::TestParamInfo<WriterCase>& info) {
                           return std::string(info.param.name);
                         });

// Messages cut into writes of any size, read back: the same messages, both
// ways, each at the time of the write that completed it.
TEST(WriterRoundTripTest, ReadsBackAsTheConversation) {
  const std::string path = capture_test::tempPath("roundtrip");
  const Bytes request = capture_test::message(HS_QUERY, QUERY_BPAS_REQUEST, 0, {});
  const Bytes reply = capture_test::message(HS_QUERY, QUERY_BPAS_RESPONSE, 0, {8, 0, 0, 0});
  Bytes big_payload(1900);
  for (size_t i = 0; i < big_payload.size(); ++i) big_payload[i] = static_cast<uint8_t>(i);
  const Bytes big = capture_test::message(HS_CSP_PASS_THROUGH, CSP_REQUEST, 16, big_payload);
  Bytes two = request;
  // Two requests in one write: the reader has to split them at the message boundary and give both
  // the time of that write.
  two.insert(two.end(), request.begin(), request.end());
  {
    std::string error;
    auto w = CaptureWriter::create(path, &error);
    ASSERT_TRUE(w) << error;
    // A server port other than 8877: the handshake tells who is who.
    ASSERT_TRUE(w->open({0x7F000001, 41000}, {0x7F000001, 9100}, at(5000000)));
    ASSERT_TRUE(w->clientSent(two.data(), two.size(), at(5000100)));
    // Ten bytes do not even fill the 30-byte message header, so this write completes nothing. The
    // reply takes its time from the next one, 5000300.
    ASSERT_TRUE(w->serverSent(reply.data(), 10, at(5000200)));
    ASSERT_TRUE(w->serverSent(reply.data() + 10, reply.size() - 10, at(5000300)));
    ASSERT_TRUE(w->serverSent(reply.data(), reply.size(), at(5000400)));
    ASSERT_TRUE(w->clientSent(big.data(), big.size(), at(5000500)));
    ASSERT_TRUE(w->close(false, at(5000600)));
  }
  capture::Capture cap;
  std::string error;
  ASSERT_TRUE(capture::readCaptureFile(path, &cap, &error)) << error;
  std::remove(path.c_str());
  EXPECT_THAT(cap.notes, ::testing::IsEmpty());
  ASSERT_EQ(cap.conversations.size(), 1u);
  const capture::Conversation& conv = cap.conversations[0];
  EXPECT_EQ(conv.client.text(), "127.0.0.1:41000");
  EXPECT_EQ(conv.server.text(), "127.0.0.1:9100");
  EXPECT_EQ(conv.start_usec, 5000000);
  struct Want {
    bool from_server;
    int64_t usec;
    Bytes bytes;
  };
  // Five writes and five messages, but not one for one: the first write holds two messages, and
  // the next two writes share one reply.
  const Want want[] = {{false, 5000100, request},
                       {false, 5000100, request},
                       {true, 5000300, reply},
                       {true, 5000400, reply},
                       {false, 5000500, big}};
  ASSERT_EQ(conv.messages.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(conv.messages[i].from_server, want[i].from_server) << i;
    EXPECT_EQ(conv.messages[i].usec, want[i].usec) << i;
    EXPECT_EQ(conv.messages[i].wire(), want[i].bytes) << i;
  }
}

TEST(WriterCreateTest, FileThatCannotBeWrittenIsRefusedWithItsReason) {
  // Two different points of failure. The missing folder stops the file from being opened, while
  // /dev/full opens and then refuses each write, so create must already write and check the result
  // before it returns.
  const struct {
    const char* path;
    const char* error;
  } cases[] = {
      {"/nonexistent-folder/talk.pcap",
       "cannot create /nonexistent-folder/talk.pcap: No such file or directory"},
      {"/dev/full", "cannot write to /dev/full: No space left on device"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(CaptureWriter::create(c.path, &error)) << c.path;
    EXPECT_EQ(error, c.error);
  }
}

// A signal handler's close: the FIN exchange, started by the client, after
// everything written; nothing is written twice or before the connection.
TEST(WriterSignalCloseTest, AppendsTheCloseOnceAfterTheConversation) {
  const std::string path = capture_test::tempPath("signal");
  const Bytes request = capture_test::message(HS_QUERY, QUERY_BPAS_REQUEST, 0, {});
  {
    std::string error;
    auto w = CaptureWriter::create(path, &error);
    ASSERT_TRUE(w) << error;
    w->closeFromSignal();  // not connected yet: nothing to close
    ASSERT_TRUE(w->open({0x7F000001, 41000}, {0x7F000001, 8877}, at(1000)));
    ASSERT_TRUE(w->clientSent(request.data(), request.size(), at(2000)));
    // The first call writes the three closing frames and the second must add none; the frame count
    // below would show a repeat.
    w->closeFromSignal();
    w->closeFromSignal();
    // An ordinary close after the signal's close still reports success and adds no frames.
    EXPECT_TRUE(w->close(false, at(3000)));
  }
  int dlt = -1;
  const auto frames = capture_test::readFrames(path, &dlt);
  std::remove(path.c_str());
  ASSERT_EQ(frames.size(), 7u);  // handshake, the request, the close
  const uint8_t want[3] = {capture::kTcpFin | capture::kTcpAck, capture::kTcpFin | capture::kTcpAck,
                           capture::kTcpAck};
  const uint16_t from[3] = {41000, 8877, 41000};
  for (size_t k = 0; k < 3; ++k) {
    capture::TcpSegment s;
    ASSERT_TRUE(
        capture::decodeFrame(dlt, frames[4 + k].bytes.data(), frames[4 + k].bytes.size(), &s));
    EXPECT_EQ(s.flags, want[k]) << k;
    EXPECT_EQ(s.source.port, from[k]) << k;
  }
  capture::TcpSegment fin;
  ASSERT_TRUE(capture::decodeFrame(dlt, frames[4].bytes.data(), frames[4].bytes.size(), &fin));
  // The SYN used one number and the request one per byte, so this value places the FIN directly
  // after the request.
  EXPECT_EQ(fin.seq, WriterOptions().client_isn + 1 + request.size());
}

}  // namespace
