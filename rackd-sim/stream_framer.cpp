/*
 * Turns a client's bytes into messages as a resumable state machine. Each feed() drops what
 * remains of an oversize payload, then fills the header, then the payload, and returns at the
 * first event. The counters and flags outlive the call, so input may stop at any byte.
 */
#include "stream_framer.h"

#include <algorithm>
#include <cstring>

namespace rackd_sim {

namespace {
constexpr uint8_t kBopByte = 0xAB;  // every byte of HS_BOP
constexpr size_t kBopSize = 4;
static_assert(HS_BOP == 0xABABABABu, "the BOP check tests each byte against 0xAB");
}  // namespace

StreamFramer::Event StreamFramer::feed(const uint8_t* data, size_t n, size_t* used) {
  *used = 0;
  if (broken_) return Event::kBadBop;
  size_t i = 0;
  while (i < n) {
    if (skip_ > 0) {
      const size_t k = std::min(skip_, n - i);
      skip_ -= k;
      i += k;
      continue;
    }
    if (!in_payload_) {
      while (i < n && have_ < HS_HEADER_SIZE) {
        const uint8_t b = data[i++];
        if (have_ < kBopSize && b != kBopByte) {
          broken_ = true;
          *used = i;
          return Event::kBadBop;
        }
        msg_.header[have_++] = b;
      }
      if (have_ < HS_HEADER_SIZE) break;
      msg_.header_len = HS_HEADER_SIZE;
      msg_.trailer_len = 0;
      need_ = msg_.hsGetHdrPtr()->getLength();
      // have_ counts header bytes up to here and payload bytes from here on.
      have_ = 0;
      if (need_ > static_cast<size_t>(BaseMessage::kPayloadAreaSize)) {
        msg_.payload_len = 0;
        skip_ = need_;
        *used = i;
        return Event::kOversize;
      }
      in_payload_ = true;
    }
    // A zero length gives k = 0 and completes the message at once, even when the header ended the
    // input.
    const size_t k = std::min(need_ - have_, n - i);
    if (k) std::memcpy(msg_.payload + have_, data + i, k);
    have_ += k;
    i += k;
    if (have_ == need_) {
      msg_.payload_len = static_cast<int32_t>(need_);
      in_payload_ = false;
      have_ = 0;
      *used = i;
      return Event::kMessage;
    }
  }
  *used = i;
  return Event::kNeedMore;
}

}  // namespace rackd_sim
