/*
 * Drives StreamFramer with byte streams cut at chosen places and checks the events and messages
 * that come out. feed() reports through `used` how many bytes it took, and the caller must offer
 * the rest again until it answers kNeedMore. The tests cover piece sizes, a wrong start marker,
 * payloads at and just over the limit, and the state between messages.
 */
#include "stream_framer.h"

#include <gtest/gtest.h>

#include "sim_test_util.h"

namespace rackd_sim {
namespace {

using sim_test::Bytes;
using Event = StreamFramer::Event;

// Feeds `stream` in pieces of `chunk` bytes and records every event, with the
// wire image of each complete message.
struct Outcome {
  // kNeedMore is left out, so the list does not depend on how the stream was cut.
  std::vector<Event> events;
  std::vector<Bytes> messages;
};

Outcome feedAll(const Bytes& stream, size_t chunk) {
  StreamFramer f;
  Outcome out;
  for (size_t at = 0; at < stream.size(); at += chunk) {
    const size_t n = std::min(chunk, stream.size() - at);
    size_t off = 0;
    // One piece can hold several messages, so the remainder is fed again until the framer asks for
    // more. After the last message that remainder may be empty, and feed() must answer kNeedMore
    // to zero bytes too.
    for (;;) {
      size_t used = 0;
      const Event ev = f.feed(stream.data() + at + off, n - off, &used);
      off += used;
      if (ev == Event::kNeedMore) break;
      out.events.push_back(ev);
      if (ev == Event::kMessage) out.messages.push_back(sim_test::wire(f.message()));
      // A broken framer repeats kBadBop without taking bytes, so going on would loop forever.
      if (ev == Event::kBadBop) return out;
    }
  }
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// A bare header of 30 bytes; kNop below adds two payload bytes and makes 32.
const Bytes kQuery = sim_test::wire(sim_test::request(HS_QUERY, QUERY_BPAS_REQUEST, 0, {}));
const Bytes kNop = sim_test::wire(sim_test::bpaRequest(8, {0x0A, 0x00}));

TEST(SimStreamFramerTest, FramesAnyPieceSizes) {
  const Bytes stream = concat({kNop, kQuery, kNop});
  // 29, 30 and 31 cut just before, at and just after the end of the first header; 1000 delivers
  // the whole 94-byte stream at once.
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{29}, size_t{30}, size_t{31}, size_t{1000}}) {
    const Outcome o = feedAll(stream, chunk);
    ASSERT_EQ(o.messages.size(), 3u) << "chunk " << chunk;
    EXPECT_EQ(o.messages[0], kNop) << "chunk " << chunk;
    EXPECT_EQ(o.messages[1], kQuery) << "chunk " << chunk;
    EXPECT_EQ(o.messages[2], kNop) << "chunk " << chunk;
  }
}

TEST(SimStreamFramerTest, BadBopIsCaughtAtTheFirstWrongByte) {
  struct Case {
    const char* name;
    Bytes stream;
    // Counts the wrong byte itself: in the last case 32 bytes of kNop plus 2 make 34.
    size_t consumed;
  };
  const Case cases[] = {
      {"first byte", sim_test::hex("00 ab ab ab"), 1},
      {"fourth byte, as the client's bad-BOP probe", sim_test::hex("ab ab ab ac"), 4},
      {"after a good message", concat({kNop, sim_test::hex("ab 00")}), kNop.size() + 2},
  };
  for (const Case& c : cases) {
    StreamFramer f;
    size_t used = 0, total = 0;
    Event ev;
    while ((ev = f.feed(c.stream.data() + total, c.stream.size() - total, &used)) ==
           Event::kMessage) {
      total += used;
    }
    // The loop ends before adding the bytes taken by the final call, so they are added here.
    total += used;
    EXPECT_EQ(ev, Event::kBadBop) << c.name;
    EXPECT_EQ(total, c.consumed) << c.name;
    // Once broken it stays broken and takes nothing more.
    EXPECT_EQ(f.feed(kNop.data(), kNop.size(), &used), Event::kBadBop) << c.name;
    EXPECT_EQ(used, 0u) << c.name;
  }
}

TEST(SimStreamFramerTest, OversizePayloadIsSkippedAndFramingGoesOn) {
  HsMessage big = sim_test::request(HS_QUERY, QUERY_BPAS_REQUEST, 7, {});
  big.hsGetHdrPtr()->setLength(2001);
  // Assembled by hand because request() would cut the payload to 2000 bytes; the length is one
  // more than that.
  Bytes stream(big.header, big.header + HS_HEADER_SIZE);
  stream.insert(stream.end(), 2001, 0xEE);
  stream.insert(stream.end(), kNop.begin(), kNop.end());
  // Pieces of 7 spread the skipped payload over many calls, while 4096 holds the whole 2063-byte
  // stream.
  for (size_t chunk : {size_t{7}, size_t{4096}}) {
    const Outcome o = feedAll(stream, chunk);
    // The oversize message must give a single event, however many pieces it spans.
    ASSERT_EQ(o.events.size(), 2u) << "chunk " << chunk;
    EXPECT_EQ(o.events[0], Event::kOversize);
    EXPECT_EQ(o.events[1], Event::kMessage);
    ASSERT_EQ(o.messages.size(), 1u);
    EXPECT_EQ(o.messages[0], kNop);
  }
}

TEST(SimStreamFramerTest, LargestPayloadFits) {
  const HsMessage m = sim_test::cspRequest(16, Bytes(2000, 0x5A));
  const Outcome o = feedAll(sim_test::wire(m), 333);
  ASSERT_EQ(o.messages.size(), 1u);
  // 30 header bytes plus 2000 of payload.
  EXPECT_EQ(o.messages[0].size(), 2030u);
}

TEST(SimStreamFramerTest, MidMessageTellsAPartialMessage) {
  StreamFramer f;
  size_t used;
  EXPECT_FALSE(f.midMessage());
  // kNop's 32 bytes go in as 10, 21 and 1, stopping once inside the header and once inside the
  // payload.
  f.feed(kNop.data(), 10, &used);
  EXPECT_TRUE(f.midMessage());
  f.feed(kNop.data() + 10, 21, &used);  // header done, one payload byte
  EXPECT_TRUE(f.midMessage());
  EXPECT_EQ(f.feed(kNop.data() + 31, 1, &used), Event::kMessage);
  EXPECT_FALSE(f.midMessage());
}

}  // namespace
}  // namespace rackd_sim
