#ifndef ZUL_CAPTURE_LINK_DECODE_H
#define ZUL_CAPTURE_LINK_DECODE_H

// Finds the TCP segment in one captured frame, whatever link layer the
// capture used. Reads only the `caplen` bytes given; a frame cut short by
// the capture's snapshot length yields the part of the segment it holds.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace capture {

// An IPv4 or IPv6 address and a TCP port.
struct Endpoint {
  uint8_t family = 4;              // 4 or 6
  std::array<uint8_t, 16> addr{};  // IPv4 in the first four bytes
  uint16_t port = 0;

  bool operator<(const Endpoint& o) const;
  bool operator==(const Endpoint& o) const;
  bool operator!=(const Endpoint& o) const { return !(*this == o); }
  // "10.0.0.1:8877" or "[fe80::1]:8877".
  std::string text() const;
};

struct TcpSegment {
  Endpoint source;
  Endpoint destination;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  const uint8_t* data = nullptr;  // the segment's payload as captured
  size_t size = 0;                // bytes at data
  size_t missing = 0;             // payload bytes the capture did not keep
};

// True iff frames of this pcap link type (a DLT_ value) can be decoded.
bool linkTypeSupported(int link_type);

// Returns true with *out set when the frame carries a TCP segment over IPv4
// or IPv6 (not an IP fragment); false for anything else.
bool decodeFrame(int link_type, const uint8_t* frame, size_t caplen, TcpSegment* out);

}  // namespace capture

#endif  // ZUL_CAPTURE_LINK_DECODE_H
