// Feeds arbitrary client streams, cut at arbitrary points, through the stand-in
// server's framer and reply logic. Demands: no crash, no access outside a
// buffer, and every reply framed within the payload area.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "hs_message.h"
#include "sim_frame.h"
#include "sim_responder.h"
#include "stream_framer.h"

namespace {

void CheckReply(const HsMessage& reply) {
  if (reply.header_len != 30 || reply.payload_len < 0 || reply.payload_len > 2000) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static rackd_sim::Responder* responder = new rackd_sim::Responder(rackd_sim::defaultFrame());
  if (size == 0) return 0;
  // The first byte chooses how the stream is cut into arrivals.
  const size_t piece = 1 + data[0] % 64;
  ++data;
  --size;

  rackd_sim::StreamFramer framer;
  HsMessage reply;
  const uint64_t client = 1;
  for (size_t at = 0; at < size;) {
    const size_t n = size - at < piece ? size - at : piece;
    size_t offset = 0;
    while (offset < n) {
      size_t used = 0;
      const auto event = framer.feed(data + at + offset, n - offset, &used);
      offset += used;
      if (event == rackd_sim::StreamFramer::Event::kMessage) {
        if (responder->answer(client, framer.message(), &reply)) CheckReply(reply);
      } else if (event == rackd_sim::StreamFramer::Event::kOversize) {
        responder->invalidPacket(&framer.message(), &reply);
        CheckReply(reply);
      } else if (event == rackd_sim::StreamFramer::Event::kBadBop) {
        responder->invalidPacket(nullptr, &reply);
        CheckReply(reply);
        responder->forgetClient(client);
        return 0;
      } else {
        break;
      }
    }
    at += n;
  }
  responder->forgetClient(client);
  HsMessage async;
  if (responder->dcaAsync(0, 0, &async)) CheckReply(async);
  return 0;
}
