#ifndef ZUL_CAPTURE_TCP_REASSEMBLY_H
#define ZUL_CAPTURE_TCP_REASSEMBLY_H

// Puts the captured segments of each TCP connection back into the two byte
// streams its ends sent, by sequence number: retransmitted and overlapping
// bytes are taken once (the first copy captured), segments captured out of
// order take their place, and bytes never captured leave a gap between two
// runs of the stream. A SYN after the end of a connection on the same
// addresses and ports starts a new connection.

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "link_decode.h"

namespace capture {

// The bytes one end sent, as far as the capture holds them.
struct TcpStream {
  // A stretch of consecutive stream bytes; offset 0 is the first byte after
  // the SYN (or, when the SYN was not captured, the first byte captured).
  struct Run {
    uint64_t offset = 0;
    std::vector<uint8_t> bytes;
  };
  // When a stretch of new bytes was captured, in microseconds.
  struct Arrival {
    uint64_t begin = 0;
    uint64_t end = 0;
    int64_t usec = 0;
  };

  std::vector<Run> runs;          // in stream order; a gap between any two
  std::vector<Arrival> arrivals;  // in stream order
  bool starts_at_syn = false;     // offset 0 is really the stream's start
  uint64_t missing = 0;           // bytes in the gaps between runs

  // The latest capture time of any byte in [begin, end). REQUIRES: the range
  // lies within one run.
  int64_t arrivalOf(uint64_t begin, uint64_t end) const;
};

struct TcpConnection {
  Endpoint a;  // the end that sent the first segment captured, or the SYN
  Endpoint b;
  // Which end opened the connection: 0 for a, 1 for b, -1 when the
  // handshake was not captured.
  int opener = -1;
  int64_t first_usec = 0;  // the SYN's capture time, or the first segment's
  TcpStream from_a;
  TcpStream from_b;
};

class TcpReassembler {
 public:
  // Takes one segment captured at `usec` (microseconds).
  void add(const TcpSegment& segment, int64_t usec);
  // Every connection seen, in the order each began.
  std::vector<TcpConnection> finish();

 private:
  struct Piece {
    uint32_t seq;  // of the first data byte
    int64_t usec;
    std::vector<uint8_t> data;
  };
  struct Direction {
    bool syn = false;
    uint32_t isn = 0;
    std::vector<Piece> pieces;
  };
  struct Open {
    Endpoint a;
    Endpoint b;
    int opener = -1;
    int64_t first_usec = 0;
    Direction dir[2];
  };

  size_t startConnection(const std::pair<Endpoint, Endpoint>& key, const TcpSegment& s,
                         int64_t usec);
  static TcpStream assemble(const Direction& d);

  std::map<std::pair<Endpoint, Endpoint>, size_t> current_;  // lower end first
  std::vector<Open> open_;
};

}  // namespace capture

#endif  // ZUL_CAPTURE_TCP_REASSEMBLY_H
