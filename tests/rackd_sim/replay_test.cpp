// The replay of a recorded conversation, apart from any socket: which
// reply answers which recorded request, which recorded request a new
// request takes, what diverges, and when notifications fall due.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "capture_reader.h"
#include "sim_replay.h"
#include "sim_test_util.h"

namespace {

using rackd_sim::Replayer;
using rackd_sim::ReplayScript;
using sim_test::Bytes;
using sim_test::hex;
using sim_test::request;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The recorded connection's start, in capture time.
constexpr int64_t kStart = 1700000000000000;

// One line of a recorded conversation. An after_usec of 0 means "10 microseconds after the message
// before", so an explicit offset of 0 cannot be given.
struct Said {
  bool from_server;
  HsMessage message;
  int64_t after_usec = 0;  // from the connection's start
};

// Turns the lines into a conversation as the capture reader would give it. Time runs on from the
// last message: after a line at 500000 the next one without an offset is stamped kStart + 500010.
// The addresses stay unset, which is why the expected texts below read 0.0.0.0.
capture::Conversation conversation(const std::vector<Said>& said) {
  capture::Conversation c;
  c.client.port = 40000;
  c.server.port = 8877;
  c.start_usec = kStart;
  int64_t t = kStart;
  for (const Said& s : said) {
    capture::CapturedMessage m;
    m.from_server = s.from_server;
    t = s.after_usec != 0 ? kStart + s.after_usec : t + 10;
    m.usec = t;
    // A captured message keeps header and payload apart, so the header bytes are copied alone and
    // the payload is taken separately.
    std::memcpy(&m.header, s.message.header, HS_HEADER_SIZE);
    m.payload = sim_test::payloadOf(s.message);
    c.messages.push_back(m);
  }
  return c;
}

// Each inner list becomes one recorded connection, numbered from 1 by its position; the scripts
// come back in the same order.
std::vector<ReplayScript> scriptsOf(const std::vector<std::vector<Said>>& conversations,
                                    std::vector<std::string>* notes) {
  capture::Capture cap;
  for (const auto& said : conversations) cap.conversations.push_back(conversation(said));
  return rackd_sim::buildScripts(cap, notes);
}

Said client(const HsMessage& m) { return {false, m}; }
Said server(const HsMessage& m, int64_t after_usec = 0) { return {true, m, after_usec}; }

// The reply to `r` with `minor` and a payload, keeping its addressing.
HsMessage replyTo(const HsMessage& r, uint8_t minor, const Bytes& payload) {
  // The major opcode is taken from `r`, so a reply with another major, such as HS_ERROR, needs an
  // `r` that already has it. The correlator is copied afterwards because request() takes none.
  const HsHeader& h = *r.hsGetHdrPtr();
  HsMessage m = request(h.major, minor, h.getVport(), payload, h.cage_id);
  std::memcpy(m.hsGetHdrPtr()->corr, h.corr, HS_CORRELATOR_SIZE);
  return m;
}

// Works on a copy, so the shared messages below keep their own correlator.
HsMessage withCorrelator(HsMessage m, uint8_t first) {
  m.hsGetHdrPtr()->corr[0] = first;
  return m;
}

// These messages are copied into kPairCases when the program starts. Objects at this scope are
// initialised from top to bottom within a file, so they must stay above that table.
const HsMessage kQlb = request(HS_QUERY, QUERY_BPAS_REQUEST, 0, {});
const HsMessage kQlc = request(HS_QUERY, QUERY_CSPS_REQUEST, 0, {});
const HsMessage kGetFrame = sim_test::bpaRequest(8, hex("64 00"));
const HsMessage kSetFrame = sim_test::bpaRequest(8, hex("63 00 00 02"));
// The 17 bytes of a DCA acknowledgement.
const HsMessage kAck = request(HS_BPA_PASS_THROUGH, BPA_NO_DATA_REQUEST, 8,
                               hex("71 00 01 00 00 02 41 00 00 01 00 00 00 00 00 00 2a"), 1);
// Shares both opcodes and the vport with kAck, so telling an acknowledgement from a request that
// expects a reply takes more than the header's opcodes.
const HsMessage kNop = request(HS_BPA_PASS_THROUGH, BPA_NO_DATA_REQUEST, 8, hex("0a 00"), 0xFF);
const HsMessage kAsync = request(HS_ASYNC, BPA_ASYNC, 8, hex("70 01 41 01"));

// What each recorded request was given: the first payload byte of each of
// its replies (the tests give every reply a distinct one).
std::vector<std::vector<uint8_t>> repliesByRequest(const ReplayScript& s) {
  // Each request gets its entry before its replies are looked at, so one without replies shows as
  // {} and the positions still line up. A reply is held as wire bytes, header first; one with no
  // payload shows as 0.
  std::vector<std::vector<uint8_t>> out;
  for (const auto& r : s.requests) {
    out.emplace_back();
    for (const auto& bytes : r.replies) {
      out.back().push_back(bytes.size() > HS_HEADER_SIZE ? bytes[HS_HEADER_SIZE] : 0);
    }
  }
  return out;
}

// --- Which reply answers which request ----------------------------------------

struct PairCase {
  // Becomes the end of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  std::vector<Said> said;
  std::vector<std::vector<uint8_t>> replies;  // per recorded request, as above
  size_t notifications;
  size_t notes;
};

// Found by GoogleTest through the type's namespace; without it a failing case would be printed as
// raw bytes.
void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

// The two packets are equal and only the vport differs, so crossed replies can be told apart by
// the vport but not by the opcodes.
const HsMessage kCsp16 = sim_test::cspRequest(16, hex("80 00 00 00 00 01 01 02"));
const HsMessage kCsp17 = sim_test::cspRequest(17, hex("80 00 00 00 00 01 01 02"));

// In the first case three requests wait at once: {1} goes to the older kQlb, {2} to kQlc, and the
// failure {3} to the kQlb still waiting, so a failure minor answers its request just as a response
// does. In the last case one stray reply comes before any request and the other finds only kQlc
// waiting; the two give a single note.
const PairCase kPairCases[] = {
    {"RequestsSentBeforeAnyReplyTakeTheirOwn",
     {client(kQlb), client(kQlc), client(kQlb), server(replyTo(kQlb, QUERY_BPAS_RESPONSE, {1})),
      server(replyTo(kQlc, QUERY_CSPS_RESPONSE, {2})),
      server(replyTo(kQlb, QUERY_BPAS_FAILURE, {3}))},
     {{1}, {2}, {3}},
     0,
     0},
    {"RepliesOutOfOrderFollowVportAndCorrelator",
     {client(kCsp16), client(kCsp17), server(replyTo(kCsp17, CSP_RESPONSE, {7})),
      server(replyTo(kCsp16, CSP_RESPONSE, {6}))},
     {{6}, {7}},
     0,
     0},
    {"AcknowledgementWaitsForNoReply",
     {client(kAck), client(kNop), server(replyTo(kNop, BPA_NO_DATA_RESPONSE, {5}))},
     {{}, {5}},
     0,
     0},
    {"ErrorReplyAnswersTheOldestWaiting",
     {client(request(0x33, 0x01, 0, {})), client(kQlb),
      server(replyTo(request(HS_ERROR, 0x01, 0, {}), 0x01, {0xe9, 3, 0, 0})),
      server(replyTo(kQlb, QUERY_BPAS_RESPONSE, {8}))},
     {{0xe9}, {8}},
     0,
     0},
    {"NotificationsAreNoReplies",
     {client(kQlb), server(kAsync, 1500000), server(replyTo(kQlb, QUERY_BPAS_RESPONSE, {4}))},
     {{4}},
     1,
     0},
    {"ReplyToNoRequestIsLeftOutAndNoted",
     {server(replyTo(kQlb, QUERY_BPAS_RESPONSE, {4})), client(kQlc),
      server(replyTo(kQlb, QUERY_BPAS_RESPONSE, {5}))},
     {{}},
     0,
     1},
};

class PairTest : public ::testing::TestWithParam<PairCase> {};

TEST_P(PairTest, EachReplyGoesToTheRequestItAnswers) {
  const PairCase& c = GetParam();
  std::vector<std::string> notes;
  const auto scripts = scriptsOf({c.said}, &notes);
  // Stops here when no script was built, because the lines below index the first one.
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(repliesByRequest(scripts[0]), c.replies);
  EXPECT_EQ(scripts[0].notifications.size(), c.notifications);
  EXPECT_EQ(notes.size(), c.notes) << ::testing::PrintToString(notes);
}

INSTANTIATE_TEST_SUITE_P(Cases, PairTest, ::testing::ValuesIn(kPairCases),
                         [](const ::testing::TestParamInfo<PairCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(PairNoteTest, NamesTheConnection) {
  std::vector<std::string> notes;
  scriptsOf({{server(replyTo(kQlb, QUERY_BPAS_RESPONSE, {4}))}}, &notes);
  EXPECT_THAT(notes, ElementsAre("connection 1 (0.0.0.0:40000 -> 0.0.0.0:8877): 1 reply that "
                                 "answers no recorded request left out"));
}

// --- Which recorded request a new request takes -------------------------------

class ReplayerTest : public ::testing::Test {
 protected:
  // Frame get, frame set, frame get, a local BPA query: the frame reads 1,
  // then 2 after the set.
  ReplayerTest()
      : replay_(scriptsOf({{client(kGetFrame), server(replyTo(kGetFrame, BPA_DATA_RESPONSE, {1})),
                            client(kSetFrame), server(replyTo(kSetFrame, BPA_DATA_RESPONSE, {0})),
                            client(kGetFrame), server(replyTo(kGetFrame, BPA_DATA_RESPONSE, {2})),
                            client(kQlb), server(replyTo(kQlb, QUERY_BPAS_RESPONSE, {8}))}},
                          &notes_)) {
    // Every test starts with client 1 already on the recorded connection; ask() relies on that id.
    replay_.connect(1, rackd_sim::ReplayClock::now());
  }

  // The first payload byte of each message answered, or "-" for none.
  std::string ask(const HsMessage& m, bool payload_seen = true) {
    // The whole answer stays in last_, so a test can look at the match, the divergence text or the
    // header after comparing the short string. One payload byte is read from each message without
    // a length check, so each reply used here needs a payload.
    last_ = replay_.answer(1, m, payload_seen);
    std::string out;
    for (const auto& bytes : last_.messages) {
      if (!out.empty()) out += " ";
      out += sim_test::toHex(bytes.data() + HS_HEADER_SIZE, 1);
    }
    return out.empty() ? "-" : out;
  }

  // Must be declared before replay_: members are initialised in this order, and the constructor
  // passes the address of notes_ while it builds replay_.
  std::vector<std::string> notes_;
  Replayer replay_;
  Replayer::Answer last_;
};

// The recording has the set between the two gets, yet both gets may come first: order counts among
// equal requests, not across different ones. The recorded kQlb is still unsent at the end, which
// is no divergence while the connection lasts.
TEST_F(ReplayerTest, TheSameRequestTakesItsRepliesInRecordedOrder) {
  EXPECT_EQ(ask(kGetFrame), "01");
  EXPECT_EQ(ask(kGetFrame), "02");
  EXPECT_EQ(ask(kSetFrame), "00");
  EXPECT_TRUE(last_.matched);
  EXPECT_FALSE(replay_.diverged());
}

TEST_F(ReplayerTest, TheSamePayloadComesBeforeTheSameOpcodes) {
  EXPECT_EQ(ask(kSetFrame), "00");                              // not the earlier frame get
  // No recorded request has this payload, so the opcodes decide. The set is used up and the first
  // get is the oldest left, hence "01"; the next get then takes "02".
  EXPECT_EQ(ask(sim_test::bpaRequest(8, hex("99 00"))), "01");  // opcodes only: the first left
  EXPECT_EQ(ask(kGetFrame), "02");
  EXPECT_FALSE(replay_.diverged());
}

TEST_F(ReplayerTest, RepliesTakeTheAddressingOfTheRequestTheyAnswer) {
  // The recording was made on vport 8, and this request comes from vport 9 with another cage and
  // correlator. It still matches on its payload, so a reply sent as recorded would carry the wrong
  // addressing; the minor opcode stays the recorded one.
  const HsMessage other = withCorrelator(
      sim_test::request(HS_BPA_PASS_THROUGH, BPA_DATA_REQUEST, 9, hex("64 00"), 3), 0x5A);
  ASSERT_EQ(ask(other), "01");
  HsMessage reply;
  std::memcpy(reply.header, last_.messages[0].data(), HS_HEADER_SIZE);
  EXPECT_EQ(reply.hsGetVport(), 9u);
  EXPECT_EQ(reply.hsGetHdrPtr()->cage_id, 3);
  EXPECT_EQ(reply.hsGetHdrPtr()->corr[0], 0x5A);
  EXPECT_EQ(reply.hsGetMinorOpcode(), BPA_DATA_RESPONSE);
}

TEST_F(ReplayerTest, RequestWithoutAMatchGetsItsFailureAndIsCounted) {
  EXPECT_EQ(ask(kQlc), "ec");
  EXPECT_FALSE(last_.matched);
  ASSERT_EQ(last_.messages.size(), 1u);
  // QUERY_CSPS_FAILURE with HS_MSG_TIME_OUT as its payload.
  EXPECT_EQ(sim_test::toHex(last_.messages[0].data() + 4, 4), "10 16 04 00");
  // The code is sent with its lowest byte first: 0x3ec becomes ec 03 00 00, which is also why
  // ask() gave "ec".
  EXPECT_EQ(sim_test::toHex(last_.messages[0].data() + HS_HEADER_SIZE, 4), "ec 03 00 00");
  EXPECT_EQ(last_.divergence,
            "replay: client 1: no recorded request matches major 10 minor 14 vport 0 length 0 in "
            "connection 1 (0.0.0.0:40000 -> 0.0.0.0:8877); answered with its failure "
            "(HS_MSG_TIME_OUT)");
  EXPECT_EQ(replay_.unmatched(), 1u);
  EXPECT_TRUE(replay_.diverged());
  // Four recorded requests are still open here but count as 0 not sent, because they are added up
  // when the connection ends.
  EXPECT_EQ(replay_.summary(),
            "replay diverged: 1 request without a match, 0 recorded requests not sent");
}

// The recording holds one kQlb. Once taken it is not given again, and no other recorded request
// has its opcodes to fall back on.
TEST_F(ReplayerTest, RequestAskedMoreOftenThanRecordedDiverges) {
  EXPECT_EQ(ask(kQlb), "08");
  EXPECT_EQ(ask(kQlb), "ec");
  EXPECT_FALSE(last_.matched);
}

// The client expects no reply to an acknowledgement, so none is made up, not even a failure; the
// request still counts as unmatched.
TEST_F(ReplayerTest, AcknowledgementWithoutAMatchGetsNothing) {
  EXPECT_EQ(ask(kAck), "-");
  EXPECT_FALSE(last_.matched);
  EXPECT_THAT(last_.divergence, HasSubstr("not answered (a DCA acknowledgement)"));
  EXPECT_EQ(replay_.unmatched(), 1u);
}

TEST_F(ReplayerTest, RequestsNeverSentDivergeWhenTheConnectionEnds) {
  // One of the four recorded requests is taken, which leaves the 3 reported below.
  EXPECT_EQ(ask(kGetFrame), "01");
  EXPECT_EQ(replay_.disconnect(1),
            "replay: client 1 ended with 3 recorded requests not sent of connection 1 "
            "(0.0.0.0:40000 -> 0.0.0.0:8877)");
  EXPECT_EQ(replay_.unsent(), 3u);
  EXPECT_TRUE(replay_.diverged());
  EXPECT_EQ(replay_.summary(),
            "replay diverged: 0 requests without a match, 3 recorded requests not sent");
  EXPECT_EQ(replay_.disconnect(1), "");  // only once
}

TEST_F(ReplayerTest, AConnectionThatSentEverythingEndsQuietly) {
  // The order differs from the recording, but each recorded request is taken once. finish() then
  // ends the connection without a disconnect() before it.
  for (const HsMessage& m : {kQlb, kGetFrame, kSetFrame, kGetFrame}) ask(m);
  EXPECT_THAT(replay_.finish(), IsEmpty());
  EXPECT_FALSE(replay_.diverged());
}

TEST(ReplayerOversizeTest, RequestTooLongToReadMatchesOnItsHeader) {
  // A request whose header announces more than the payload area: only the
  // header was read, so only the header is compared.
  HsMessage big = sim_test::bpaRequest(8, Bytes(2000, 0x11));
  // The header now announces 2500 bytes while the message holds 2000.
  big.hsGetHdrPtr()->setLength(2500);
  std::vector<std::string> notes;
  capture::Capture cap;
  cap.conversations.push_back(conversation({client(big)}));
  cap.conversations[0].messages[0].payload.assign(2500, 0x11);
  // The reply starts as a copy of the request so that it keeps the addressing; the major opcode,
  // length and payload are then replaced.
  cap.conversations[0].messages.push_back(cap.conversations[0].messages[0]);
  cap.conversations[0].messages[1].from_server = true;
  cap.conversations[0].messages[1].header.major = HS_ERROR;
  cap.conversations[0].messages[1].header.setLength(4);
  cap.conversations[0].messages[1].payload = {0xe8, 3, 0, 0};
  Replayer replay(rackd_sim::buildScripts(cap, &notes));
  replay.connect(7, rackd_sim::ReplayClock::now());
  HsMessage header_only = big;
  // What a reader has after the header alone: no payload, but still the announced 2500. The
  // `false` passed to answer() says that the payload was not seen.
  header_only.payload_len = 0;
  const Replayer::Answer a = replay.answer(7, header_only, false);
  EXPECT_TRUE(a.matched);
  ASSERT_EQ(a.messages.size(), 1u);
  EXPECT_EQ(a.messages[0][4], HS_ERROR);
}

TEST(ReplayerTurnTest, ConnectionsTakeTheRecordedConnectionsInTurn) {
  std::vector<std::string> notes;
  Replayer replay(scriptsOf({{client(kQlb), server(replyTo(kQlb, QUERY_BPAS_RESPONSE, {1}))},
                             {client(kQlb), server(replyTo(kQlb, QUERY_BPAS_RESPONSE, {2}))}},
                            &notes));
  std::string got;
  // Two recorded connections serve three clients, so the third starts again at the first and gets
  // 1. Client 11 is still connected and has used that kQlb, so each client must keep its own
  // account of what is taken.
  for (uint64_t id : {11, 12, 13}) {
    replay.connect(id, rackd_sim::ReplayClock::now());
    const Replayer::Answer a = replay.answer(id, kQlb, true);
    ASSERT_EQ(a.messages.size(), 1u);
    got += sim_test::toHex(a.messages[0].data() + HS_HEADER_SIZE, 1);
  }
  EXPECT_EQ(got, "010201");
}

TEST(ReplayerScheduleTest, NotificationsFallDueAtTheirOffsetsFromTheConnect) {
  using std::chrono::milliseconds;
  std::vector<std::string> notes;
  // The offsets are in microseconds, so the two notifications fall due 500 ms and 2000 ms after
  // the connect. The kQlb between them is never sent here, and the second one comes all the same.
  Replayer replay(
      scriptsOf({{server(kAsync, 500000), client(kQlb),
                  server(replyTo(kQlb, QUERY_BPAS_RESPONSE, {1})), server(kAsync, 2000000)}},
                &notes));
  EXPECT_EQ(replay.nextDue(), rackd_sim::ReplayClock::time_point::max());  // nobody connected
  const auto t0 = rackd_sim::ReplayClock::now();
  replay.connect(1, t0);
  std::vector<std::pair<uint64_t, rackd_sim::WireBytes>> due;
  replay.due(t0 + milliseconds(499), &due);
  EXPECT_THAT(due, IsEmpty());
  EXPECT_EQ(replay.nextDue(), t0 + milliseconds(500));
  replay.due(t0 + milliseconds(500), &due);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].first, 1u);
  EXPECT_EQ(due[0].second[4], HS_ASYNC);
  // due() adds to the vector and hands out each notification once, so the size of 2 is the first
  // one plus the late second one.
  replay.due(t0 + milliseconds(5000), &due);
  EXPECT_EQ(due.size(), 2u);
  EXPECT_EQ(replay.nextDue(), rackd_sim::ReplayClock::time_point::max());
}

}  // namespace
