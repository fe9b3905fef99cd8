// The capture reader on captures as capturing programs write them: every
// link layer it takes, TCP streams captured out of order, twice or not at
// all, several connections, and files it cannot use.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "capture_reader.h"
#include "capture_test_util.h"
#include "packet_wire.h"

namespace {

using capture_test::Bytes;
using capture_test::Flow;
using capture_test::Link;
using capture_test::Segment;
using capture_test::v4;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Builds small captures frame by frame, reads them with readCaptureFile and compares the
// conversations, messages and notes that come out. The usual path runs from a Flow, which hands
// out segments with matching sequence numbers, through writeSegments or writePcap to a temporary
// file, then through readBack and describe to short strings. The order of calls on a Flow fixes
// the sequence numbers, while the order in the segment vector fixes what the capture shows first.
// Loss and reordering therefore come from dropping or shuffling segments after they are made.
const capture::Endpoint kClient = v4(10, 0, 0, 5, 40000);
// Port 8877 is a hint at which end is the server; the cases that use ports 5000 and 6000 take that
// hint away from the reader.
const capture::Endpoint kServer = v4(10, 0, 0, 1, 8877);

// Bytes count up from `seed` and wrap past 255 through the cast, so payloadOf(60, 9) holds 9 to
// 68.
Bytes payloadOf(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i);
  return b;
}

// A query and its reply, and a CSP command and its reply.
const Bytes kQuery = capture_test::message(HS_QUERY, QUERY_BPAS_REQUEST, 0, {});
// A header takes 30 bytes, so describe() shows 30 for kQuery, 34 for this reply, 130 for kCsp, 90
// for kCspReply and 62 for kAsync. The cut points in the cases below count from the first header
// byte, so a cut below 30 falls inside the header.
const Bytes kQueryReply = capture_test::message(HS_QUERY, QUERY_BPAS_RESPONSE, 0, {8, 0, 0, 0});
const Bytes kCsp = capture_test::message(HS_CSP_PASS_THROUGH, CSP_REQUEST, 16, payloadOf(100, 1));
const Bytes kCspReply =
    capture_test::message(HS_CSP_PASS_THROUGH, CSP_RESPONSE, 16, payloadOf(60, 9));
const Bytes kAsync = capture_test::message(HS_ASYNC, BPA_ASYNC, 8, payloadOf(32, 3));

// Half-open range: `to` is not included and is clamped to the size, but `from` is not clamped and
// must not lie beyond the end.
Bytes slice(const Bytes& b, size_t from, size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(std::min(to, b.size())));
}

Bytes join(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// "> 40/57 130": direction (> client to server, < server to client),
// opcodes and size of each message.
std::vector<std::string> describe(const capture::Conversation& c) {
  std::vector<std::string> out;
  for (const capture::CapturedMessage& m : c.messages) {
    char line[40];
    // The size is that of the whole message, header included, so a message put together with the
    // wrong length fails the comparison even when its opcodes are right.
    std::snprintf(line, sizeof line, "%c %02x/%02x %zu", m.from_server ? '<' : '>', m.header.major,
                  m.header.minor, m.wire().size());
    out.push_back(line);
  }
  return out;
}

// A braced list evaluates its elements from left to right, which matters because each call
// advances the Flow. As plain function arguments the three calls could run in any order and give
// wrong numbers.
std::vector<Segment> handshake(Flow& f) { return {f.syn(), f.synAck(), f.ack()}; }

void add(std::vector<Segment>* v, const std::vector<Segment>& more) {
  v->insert(v->end(), more.begin(), more.end());
}

// Deletes the file whether or not the reading worked, so a path can be read back only once, and a
// test that needs the file for something else must do that first.
bool readBack(const std::string& path, capture::Capture* cap, std::string* error) {
  const bool ok = capture::readCaptureFile(path, cap, error);
  std::remove(path.c_str());
  return ok;
}

// --- Link layers -------------------------------------------------------------

struct LinkCase {
  // Names both the test and its temporary file, so it must be unique in the table and hold only
  // characters GoogleTest allows in a test name.
  const char* name;
  Link link;
  bool v6;
};

class LinkTest : public ::testing::TestWithParam<LinkCase> {};

// The same conversation goes through each link layer, so a failure in one case alone points at the
// decoding of that layer. The empty notes also show that padding of short Ethernet frames, such as
// the bare handshake, is not taken for stream data.
TEST_P(LinkTest, FindsTheConversation) {
  const LinkCase& c = GetParam();
  const capture::Endpoint client = c.v6 ? capture_test::v6Loopback(40000) : kClient;
  const capture::Endpoint server = c.v6 ? capture_test::v6Loopback(8877) : kServer;
  Flow f(client, server);
  std::vector<Segment> segs = handshake(f);
  add(&segs,
      {f.data(true, kQuery), f.data(false, kQueryReply), f.fin(true), f.fin(false), f.ack()});
  const std::string path = capture_test::tempPath(c.name);
  capture_test::writeSegments(path, c.link, segs);
  capture::Capture cap;
  std::string error;
  ASSERT_TRUE(readBack(path, &cap, &error)) << error;
  ASSERT_EQ(cap.conversations.size(), 1u);
  EXPECT_EQ(cap.conversations[0].client, client);
  EXPECT_EQ(cap.conversations[0].server, server);
  EXPECT_THAT(describe(cap.conversations[0]), ElementsAreArray({"> 10/11 30", "< 10/12 34"}));
  EXPECT_THAT(cap.notes, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkTest,
    ::testing::Values(LinkCase{"Ethernet", Link::kEthernet, false},
                      LinkCase{"EthernetIpv6", Link::kEthernet, true},
                      LinkCase{"EthernetVlan", Link::kEthernetVlan, false},
                      LinkCase{"LinuxCooked", Link::kSll, false},
                      LinkCase{"LinuxCooked2", Link::kSll2, false},
                      LinkCase{"LinuxCooked2Ipv6", Link::kSll2, true},
                      LinkCase{"Null", Link::kNull, false}, LinkCase{"Loop", Link::kLoop, false},
                      LinkCase{"RawIp", Link::kRaw, false}, LinkCase{"RawIpv6", Link::kRaw, true},
                      LinkCase{"Ipv4", Link::kIpv4, false}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

// --- Reassembly ----------------------------------------------------------------

struct StreamCase {
  const char* name;
  // A function rather than a ready vector, so the segments are built when the test runs and each
  // run starts from a fresh Flow.
  std::function<std::vector<Segment>()> segments;
  std::vector<std::vector<std::string>> conversations;  // described as above
  // Compared in order and by number, so an extra note fails the case as much as a lacking one.
  std::vector<std::string> notes;                       // each note holds this text
};

// GoogleTest finds this overload by the argument's type and prints the case name in place of the
// raw bytes of the struct.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

// A client that sends `message` in pieces cut at `cuts`, captured in the
// order `order` (indexes of the pieces; a piece not listed was not captured).
std::vector<Segment> pieces(Flow& f, const Bytes& message, const std::vector<size_t>& cuts,
                            const std::vector<size_t>& order) {
  // Makes all the pieces first, in stream order, so the Flow moves past the whole message even
  // when a piece is then left out. That is what makes an omitted index a real gap in the sequence
  // numbers. Cuts {10, 50} of the 130-byte command give three pieces of 10, 40 and 80 bytes.
  std::vector<Segment> all;
  size_t from = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t to = i < cuts.size() ? cuts[i] : message.size();
    all.push_back(f.data(true, slice(message, from, to)));
    from = to;
  }
  std::vector<Segment> out;
  for (size_t i : order) out.push_back(all[i]);
  return out;
}

const StreamCase kStreamCases[] = {
    {"MessageInPieces",
     [] {
       Flow f(kClient, kServer);
       auto s = handshake(f);
       // The first cut, at 10, splits the header itself, so the length of the message is not known
       // until the second piece is there.
       add(&s, pieces(f, kCsp, {10, 50}, {0, 1, 2}));
       add(&s, {f.data(false, kCspReply)});
       return s;
     },
     {{"> 40/57 130", "< 40/58 90"}},
     {}},
    {"SeveralMessagesInOneSegment",
     [] {
       Flow f(kClient, kServer);
       auto s = handshake(f);
       // One segment of 30 + 130 + 30 = 190 bytes: the reader has to find each message's end from
       // its header, not from segment borders.
       add(&s, {f.data(true, join({kQuery, kCsp, kQuery})),
                f.data(false, join({kQueryReply, kCspReply}))});
       return s;
     },
     {{"> 10/11 30", "> 40/57 130", "> 10/11 30", "< 10/12 34", "< 40/58 90"}},
     {}},
    {"PiecesOutOfOrder",
     [] {
       Flow f(kClient, kServer);
       auto s = handshake(f);
       // The stream starts with a piece whose predecessors are still to come: bytes 50 to 90
       // arrive first, then 0 to 10, 90 to 130 and at last 10 to 50.
       add(&s, pieces(f, kCsp, {10, 50, 90}, {2, 0, 3, 1}));
       add(&s, {f.data(false, kCspReply)});
       return s;
     },
     {{"> 40/57 130", "< 40/58 90"}},
     {}},
    {"RetransmittedAndOverlappingPieces",
     [] {
       Flow f(kClient, kServer);
       auto s = handshake(f);
       auto p = pieces(f, kCsp, {40, 80}, {0, 1, 2});
       Segment overlap = p[0];  // bytes 20 to 60 again
       // Moving the sequence number by 20 matches the slice that starts at byte 20. Bytes 20 to 40
       // repeat p[0] and 40 to 60 are new, so the reader must keep just the new part, and then
       // take only 60 to 80 from p[1].
       overlap.seq += 20;
       overlap.payload = slice(kCsp, 20, 60);
       Segment inside = p[0];  // bytes 10 to 30 again, after more came
       inside.seq += 10;
       inside.payload = slice(kCsp, 10, 30);
       add(&s, {p[0], p[0], overlap, p[1], inside, p[1], p[2]});
       add(&s, {f.data(false, kCspReply)});
       return s;
     },
     {{"> 40/57 130", "< 40/58 90"}},
     {}},
    {"MissingPieceCostsOnlyItsMessage",
     [] {
       Flow f(kClient, kServer);
       auto s = handshake(f);
       add(&s, {f.data(true, kQuery)});
       // Bytes 40 to 80 are lost, hence the 40 in the note. The header came through in the first
       // piece, so the reader knows where the command ends and can pick up the query that follows
       // it.
       add(&s, pieces(f, kCsp, {40, 80}, {0, 2}));
       add(&s, {f.data(true, kQuery), f.data(false, kQueryReply)});
       return s;
     },
     {{"> 10/11 30", "> 10/11 30", "< 10/12 34"}},
     {"40 bytes the client sent were not captured",
      "1 message the client sent incomplete in the capture, left out"}},
    {"MissingHeaderResumesAtTheNextMarker",
     [] {
       Flow f(kClient, kServer);
       auto s = handshake(f);
       add(&s, {f.data(true, kQuery)});
       // Here the first 20 bytes are lost, and with them part of the header, so the length is
       // unknown. The remaining 130 - 20 = 110 bytes are skipped until the next message begins.
       add(&s, pieces(f, kCsp, {20, 80}, {1, 2}));
       add(&s, {f.data(true, kQuery), f.data(false, kQueryReply)});
       return s;
     },
     {{"> 10/11 30", "> 10/11 30", "< 10/12 34"}},
     {"20 bytes the client sent were not captured",
      "110 bytes the client sent begin no message, skipped"}},
    {"CaptureStartsInsideAMessage",
     [] {
       Flow f(kClient, kServer);
       // Called only to advance the sequence numbers; its segments are dropped. With no handshake
       // in the capture, the stream begins at the 60 bytes after the cut at 70, so these are
       // skipped but nothing is reported as not captured.
       handshake(f);
       auto p = pieces(f, kCsp, {70}, {1});
       p.push_back(f.data(true, kQuery));
       p.push_back(f.data(false, kQueryReply));
       return p;
     },
     {{"> 10/11 30", "< 10/12 34"}},
     {"60 bytes the client sent begin no message, skipped"}},
    {"WithoutHandshakeOrPortTheFirstRequestTellsTheClient",
     [] {
       Flow f(v4(10, 0, 0, 5, 5000), v4(10, 0, 0, 1, 6000));
       // The handshake stays out of the capture and neither port is 8877, so only the messages can
       // tell the direction: the end that sends the query is the client.
       handshake(f);
       return std::vector<Segment>{f.data(true, kQuery), f.data(false, kQueryReply)};
     },
     {{"> 10/11 30", "< 10/12 34"}},
     {}},
    {"HandshakeFromTheServersSideTellsTheClient",
     [] {
       Flow f(v4(10, 0, 0, 5, 5000), v4(10, 0, 0, 1, 6000));
       // The SYN is made but not captured. The SYN-ACK has to identify the server, since the first
       // message is a notification from the server and precedes any request.
       f.syn();
       return std::vector<Segment>{f.synAck(), f.ack(), f.data(false, kAsync),
                                   f.data(true, kQuery)};
     },
     {{"< a0/71 62", "> 10/11 30"}},
     {}},
    {"NotificationBeforeTheFirstRequest",
     [] {
       Flow f(kClient, kServer);
       auto s = handshake(f);
       add(&s, {f.data(false, kAsync), f.data(true, kQuery), f.data(false, kQueryReply)});
       return s;
     },
     {{"< a0/71 62", "> 10/11 30", "< 10/12 34"}},
     {}},
    {"SequenceNumbersWrap",
     [] {
       // The SYN takes one number, so the client's data starts at 0xFFFFFFC1 and passes zero after
       // 63 bytes, inside the second piece. The third piece, at number 7, is captured before the
       // second, at 0xFFFFFFDF, so a plain numeric comparison would put them in the wrong order.
       // The server's data starts at 0xFFFFFFFF and wraps after one byte.
       Flow f(kClient, kServer, 0xFFFFFFC0, 0xFFFFFFFE);
       auto s = handshake(f);
       add(&s, pieces(f, kCsp, {30, 70}, {0, 2, 1}));
       add(&s, {f.data(false, kCspReply), f.data(false, kCspReply)});
       return s;
     },
     {{"> 40/57 130", "< 40/58 90", "< 40/58 90"}},
     {}},
    {"TwoConnectionsInterleaved",
     [] {
       Flow a(kClient, kServer);
       Flow b(v4(10, 0, 0, 6, 40001), kServer, 7000, 9000);
       // Connection a opens first but b carries the first message; the expected list has a in
       // front, so the order follows the openings.
       std::vector<Segment> s{a.syn(), b.syn(), a.synAck(), b.synAck(), a.ack(), b.ack()};
       add(&s, {b.data(true, kCsp), a.data(true, kQuery), a.data(false, kQueryReply),
                b.data(false, kCspReply)});
       return s;
     },
     {{"> 10/11 30", "< 10/12 34"}, {"> 40/57 130", "< 40/58 90"}},
     {}},
    {"PortsUsedAgainMakeANewConnection",
     [] {
       Flow a(kClient, kServer);
       // Same addresses and ports as a, with other initial sequence numbers: only the new
       // handshake separates the two connections.
       Flow b(kClient, kServer, 90000, 12345);
       auto s = handshake(a);
       add(&s,
           {a.data(true, kQuery), a.data(false, kQueryReply), a.fin(true), a.fin(false), a.ack()});
       add(&s, handshake(b));
       add(&s, {b.data(true, kCsp), b.data(false, kCspReply)});
       return s;
     },
     {{"> 10/11 30", "< 10/12 34"}, {"> 40/57 130", "< 40/58 90"}},
     {}},
    {"ConnectionWithoutMessagesIsLeftOut",
     [] {
       Flow a(kClient, kServer);
       Flow b(v4(10, 0, 0, 6, 40001), kServer);
       // This connection opens and closes without data, and must leave neither an empty
       // conversation nor a note.
       auto s = handshake(a);
       add(&s, {a.fin(true), a.fin(false)});
       add(&s, handshake(b));
       add(&s, {b.data(true, kQuery)});
       return s;
     },
     {{"> 10/11 30"}},
     {}},
    {"MessageCutByTheEndOfTheCapture",
     [] {
       Flow f(kClient, kServer);
       auto s = handshake(f);
       add(&s, {f.data(true, kQuery)});
       // Just 50 of the 130 bytes are there. No later segment shows a gap, so the one note is
       // about the incomplete message and none speaks of bytes not captured.
       add(&s, pieces(f, kCsp, {50}, {0}));
       return s;
     },
     {{"> 10/11 30"}},
     {"1 message the client sent incomplete in the capture, left out"}},
};

class StreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamTest, ReassemblesAndReports) {
  const StreamCase& c = GetParam();
  const std::string path = capture_test::tempPath(c.name);
  capture_test::writeSegments(path, Link::kEthernet, c.segments());
  capture::Capture cap;
  std::string error;
  ASSERT_TRUE(readBack(path, &cap, &error)) << error;
  // The counts are asserted before the loops because these index both lists with the same i.
  ASSERT_EQ(cap.conversations.size(), c.conversations.size());
  for (size_t i = 0; i < c.conversations.size(); ++i) {
    EXPECT_THAT(describe(cap.conversations[i]), ElementsAreArray(c.conversations[i])) << i;
  }
  ASSERT_EQ(cap.notes.size(), c.notes.size()) << ::testing::PrintToString(cap.notes);
  for (size_t i = 0; i < c.notes.size(); ++i) EXPECT_THAT(cap.notes[i], HasSubstr(c.notes[i]));
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamTest, ::testing::ValuesIn(kStreamCases),
                         [](const ::testing::TestParamInfo<StreamCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(ReaderTimeTest, MessagesTakeTheTimeOfTheirLastByteAndTiesGoToTheClient) {
  Flow f(kClient, kServer);
  auto hs = handshake(f);
  // The order {1, 0} makes p[0] the 70 bytes after the cut and p[1] the first 60, so the message
  // becomes complete only with p[1] at 3000000.
  const auto p = pieces(f, kCsp, {60}, {1, 0});  // the second half first
  const Segment reply = f.data(false, kQueryReply);
  const Segment query = f.data(true, kQuery);
  std::vector<capture_test::TimedFrame> frames;
  int64_t t = 1000000;
  for (const Segment& s : hs) frames.push_back({capture_test::frameOf(Link::kEthernet, s), t});
  frames.push_back({capture_test::frameOf(Link::kEthernet, p[0]), 2000000});
  frames.push_back({capture_test::frameOf(Link::kEthernet, p[1]), 3000000});
  frames.push_back({capture_test::frameOf(Link::kEthernet, reply), 4000000});
  // The reply's frame stands before the query's in the file with the same time, so file order
  // alone would list the reply first.
  frames.push_back({capture_test::frameOf(Link::kEthernet, query), 4000000});
  const std::string path = capture_test::tempPath("times");
  capture_test::writePcap(path, DLT_EN10MB, frames);
  capture::Capture cap;
  std::string error;
  ASSERT_TRUE(readBack(path, &cap, &error)) << error;
  ASSERT_EQ(cap.conversations.size(), 1u);
  const auto& m = cap.conversations[0].messages;
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(cap.conversations[0].start_usec, 1000000);
  EXPECT_EQ(m[0].usec, 3000000);   // complete when its first half came
  EXPECT_FALSE(m[1].from_server);  // the query, at the same time as the reply
  EXPECT_EQ(m[1].usec, 4000000);
  EXPECT_TRUE(m[2].from_server);
}

TEST(ReaderSnapLengthTest, FramesCutByTheCaptureAreReportedAsMissing) {
  Flow f(kClient, kServer);
  std::vector<capture_test::TimedFrame> frames;
  auto s = handshake(f);
  add(&s, {f.data(true, kCsp), f.data(true, kQuery), f.data(false, kQueryReply)});
  for (const Segment& seg : s) frames.push_back({capture_test::frameOf(Link::kEthernet, seg), 0});
  const std::string path = capture_test::tempPath("snaplen");
  // 14 + 20 + 20 header bytes and 80 of the CSP command's 130.
  capture_test::writePcap(path, DLT_EN10MB, frames, 134);
  capture::Capture cap;
  std::string error;
  ASSERT_TRUE(readBack(path, &cap, &error)) << error;
  ASSERT_EQ(cap.conversations.size(), 1u);
  EXPECT_THAT(describe(cap.conversations[0]), ElementsAreArray({"> 10/11 30", "< 10/12 34"}));
  EXPECT_THAT(cap.notes, ElementsAreArray({HasSubstr("50 bytes the client sent were not captured"),
                                           HasSubstr("1 message the client sent incomplete")}));
}

// --- Files it cannot use -------------------------------------------------------

std::string writeText(const std::string& name, const std::string& text) {
  const std::string path = capture_test::tempPath(name);
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before the path is returned.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

std::string wholeCapture(const std::string& name) {
  Flow f(kClient, kServer);
  auto s = handshake(f);
  // The command comes last and has no reply, so cutting the end of the file touches that message
  // alone and leaves the query and its reply intact.
  add(&s, {f.data(true, kQuery), f.data(false, kQueryReply), f.data(true, kCsp)});
  const std::string path = capture_test::tempPath(name);
  capture_test::writeSegments(path, Link::kEthernet, s);
  return path;
}

// The capture cut to its first `keep` bytes (or, for a negative `keep`, by
// that many bytes at its end), as a capture program killed while writing
// leaves it.
std::string cutCapture(const std::string& name, off_t keep) {
  const std::string path = wholeCapture(name);
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    // A negative `keep` is added to the size: -20 on a file of 1000 bytes keeps 980.
    EXPECT_EQ(truncate(path.c_str(), keep >= 0 ? keep : st.st_size + keep), 0);
  }
  return path;
}

struct BadFileCase {
  const char* name;
  std::function<std::string()> make;
  const char* error;  // the reason starts with this
};

void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }

const BadFileCase kBadFiles[] = {
    {"Missing", [] { return capture_test::tempPath("nowhere"); },
     "cannot open: No such file or directory"},
    {"Folder", [] { return ::testing::TempDir(); }, "cannot open: Is a directory"},
    {"Empty", [] { return writeText("empty", ""); }, "not a capture file"},
    {"Text", [] { return writeText("text", "QUERY_BPAS_REQUEST\n"); }, "not a capture file"},
    {"UnknownLinkType",
     [] {
       const std::string path = capture_test::tempPath("wifi");
       // A 40-byte frame of zeros is enough, as the expected error concerns the link type of the
       // file and not what the frame holds.
       capture_test::writePcap(path, DLT_IEEE802_11, {{Bytes(40, 0), 0}});
       return path;
     },
     "link type IEEE802_11 is not supported"},
    {"NoFrames",
     [] {
       const std::string path = capture_test::tempPath("noframes");
       capture_test::writePcap(path, DLT_EN10MB, {});
       return path;
     },
     "holds no connection that carries hardware-server messages"},
    {"OtherTrafficOnly",
     [] {
       // A well-formed connection on another port whose data is no hardware-server message, so the
       // file reads correctly and still yields nothing to use.
       Flow f(kClient, v4(10, 0, 0, 1, 80));
       auto s = handshake(f);
       const std::string get = "GET / HTTP/1.0\r\n\r\n";
       add(&s, {f.data(true, Bytes(get.begin(), get.end()))});
       const std::string path = capture_test::tempPath("http");
       capture_test::writeSegments(path, Link::kEthernet, s);
       return path;
     },
     "holds no connection that carries hardware-server messages"},
    // The file header (24 bytes) and part of the first record.
    {"CutInTheFirstFrame", [] { return cutCapture("cutearly", 24 + 10); },
     "damaged capture file: "},
};

class BadFileTest : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(BadFileTest, GivesOneLineWhy) {
  const BadFileCase& c = GetParam();
  const std::string path = c.make();
  capture::Capture cap;
  std::string error;
  // Calls the reader directly rather than through readBack(), which would try to remove the path,
  // and one case passes the temporary folder itself.
  EXPECT_FALSE(capture::readCaptureFile(path, &cap, &error));
  EXPECT_THAT(error, ::testing::StartsWith(c.error));
  EXPECT_EQ(error.find('\n'), std::string::npos);
  EXPECT_THAT(cap.conversations, IsEmpty());
  // On POSIX systems remove() also deletes an empty directory, so the shared temporary folder must
  // be kept from it.
  if (path != ::testing::TempDir()) std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, BadFileTest, ::testing::ValuesIn(kBadFiles),
                         [](const ::testing::TestParamInfo<BadFileCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(CutFileTest, KeepsWhatCameBeforeTheCutAndSaysSo) {
  const std::string path = cutCapture("cutlate", -20);  // inside the last frame
  capture::Capture cap;
  std::string error;
  ASSERT_TRUE(readBack(path, &cap, &error)) << error;
  ASSERT_EQ(cap.conversations.size(), 1u);
  EXPECT_THAT(describe(cap.conversations[0]), ElementsAreArray({"> 10/11 30", "< 10/12 34"}));
  // The last frame is 14 + 20 + 20 + 130 = 184 bytes, so losing 20 ends the file inside it. The
  // frame is not used at all, which is why the command gives no note of its own.
  EXPECT_THAT(cap.notes, ElementsAreArray({HasSubstr("the capture ends early: ")}));
}

// pcapng, as capture programs that write it leave it (converted with the
// capture tools that come with tshark).
TEST(PcapngTest, ReadsLikeTheSamePcap) {
  const char* editcap = "/usr/bin/editcap";
  if (access(editcap, X_OK) != 0) GTEST_SKIP() << "editcap is not installed";
  const std::string pcap = wholeCapture("ng-source");
  const std::string ng = capture_test::tempPath("ng");
  const std::string command = std::string(editcap) + " -F pcapng " + pcap + " " + ng;
  // The conversion must run before the readBack() calls, since the first of them deletes the
  // source file.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  capture::Capture from_pcap, from_ng;
  std::string error;
  ASSERT_TRUE(readBack(pcap, &from_pcap, &error)) << error;
  ASSERT_TRUE(readBack(ng, &from_ng, &error)) << error;
  ASSERT_EQ(from_ng.conversations.size(), 1u);
  EXPECT_EQ(describe(from_ng.conversations[0]), describe(from_pcap.conversations[0]));
  // Equal times show that the timestamps of both formats are brought to the same microseconds.
  EXPECT_EQ(from_ng.conversations[0].messages.back().usec,
            from_pcap.conversations[0].messages.back().usec);
}

}  // namespace
