#ifndef RACKD_SIM_STREAM_FRAMER_H
#define RACKD_SIM_STREAM_FRAMER_H

// Cuts one client's byte stream into hardware-server messages: a 30-byte
// header, then exactly `length` payload bytes. Bytes may arrive in any
// pieces; a partial header or payload is kept until the rest comes.
//
// It never trusts the stream: the BOP is checked byte by byte as it arrives,
// and a length beyond the 2000-byte payload area is never read into the
// message (those payload bytes are skipped so that the stream stays framed).

#include <cstddef>
#include <cstdint>

#include "hs_message.h"

namespace rackd_sim {

class StreamFramer {
 public:
  enum class Event {
    kNeedMore,  // every byte given was consumed; no message is complete
    kMessage,   // message() holds a complete request
    kBadBop,    // the stream does not start with HS_BOP; it cannot be framed again
    kOversize,  // message() holds a header whose length exceeds the payload
                // area; its payload is being skipped
  };

  // Consumes bytes from data[0, n) up to the end of the next event and sets
  // *used to how many were consumed. Call again with the rest until kNeedMore.
  // After kBadBop every further call returns kBadBop and consumes nothing.
  Event feed(const uint8_t* data, size_t n, size_t* used);

  // The message of the latest kMessage or kOversize event. Its header_len is
  // 30; for kOversize its payload_len is 0.
  const HsMessage& message() const { return msg_; }

  // True while a message is partly received (a client leaving now leaves
  // mid-message).
  bool midMessage() const { return have_ > 0 || in_payload_ || skip_ > 0; }

 private:
  HsMessage msg_;
  size_t have_ = 0;  // bytes of the current header plus payload received
  size_t need_ = 0;  // payload bytes of the current message
  size_t skip_ = 0;  // payload bytes of an oversize message still to drop
  bool in_payload_ = false;
  bool broken_ = false;
};

}  // namespace rackd_sim

#endif  // RACKD_SIM_STREAM_FRAMER_H
