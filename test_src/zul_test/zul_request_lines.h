#ifndef ZUL_ZUL_REQUEST_LINES_H
#define ZUL_ZUL_REQUEST_LINES_H

// Which command line a reply answers, for the "line" of its JSON object.
// Each request a command sends is noted with the command's line number; a
// reply or failure reply answers the oldest noted request of its kind: the
// same major opcode, the request minor of its *_REQUEST / *_RESPONSE /
// *_FAILURE triple and, for pass-through commands, the same vport. Error
// replies (HS_ERROR), notifications and replies to nothing noted answer no
// line.

#include <cstddef>
#include <cstdint>
#include <deque>

#include "hs_message.h"

class RequestLines {
 public:
  // Requests still unanswered beyond this many are forgotten, oldest first.
  static constexpr size_t kCapacity = 1024;

  // `header` is what went on the wire first: the 30-byte header of a
  // request (anything shorter, such as a bad-BOP probe, is no request).
  void sent(const uint8_t* header, size_t size, int line);
  // The line of the request that `reply` answers, which is then answered;
  // 0 when the program cannot tell.
  int answer(const HsMessage& reply);

 private:
  struct Request {
    uint8_t major;
    uint8_t minor;
    uint32_t vport;
    int line;
  };
  std::deque<Request> unanswered_;
};

#endif  // ZUL_ZUL_REQUEST_LINES_H
