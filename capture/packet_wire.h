#ifndef ZUL_CAPTURE_PACKET_WIRE_H
#define ZUL_CAPTURE_PACKET_WIRE_H

// Layouts of the link, IP and TCP headers the capture writer builds and the
// reader takes apart, as byte offsets, and the big-endian read/write pairs
// they use. Every header on this level is in network byte order.

#include <cstddef>
#include <cstdint>

namespace capture {

inline void putBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline uint16_t getBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline void putBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

inline uint32_t getBe32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
  return v;
}

// Ethernet II: destination (6), source (6), type (2). An 802.1Q or 802.1ad
// tag inserts four bytes (tag type, tag control) before the type.
constexpr size_t kEthHeaderSize = 14;
constexpr size_t kEthTypeAt = 12;
constexpr size_t kVlanTagSize = 4;
constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint16_t kEtherTypeIpv6 = 0x86DD;
constexpr uint16_t kEtherTypeVlan = 0x8100;
constexpr uint16_t kEtherTypeQinQ = 0x88A8;

// Linux cooked headers: SLL is packet type (2), address type (2), address
// length (2), address (8), protocol (2); SLL2 is protocol (2), reserved (2),
// interface index (4), address type (2), packet type (1), address length
// (1), address (8).
constexpr size_t kSllHeaderSize = 16;
constexpr size_t kSllProtocolAt = 14;
constexpr size_t kSll2HeaderSize = 20;
constexpr size_t kSll2ProtocolAt = 0;

// Loopback and null link: a four-byte address family, in the byte order of
// the host that captured (null) or of the network (loop).
constexpr size_t kLoopbackHeaderSize = 4;

// IPv4: version and header length (1), type of service (1), total length
// (2), identification (2), flags and fragment offset (2), time to live (1),
// protocol (1), header checksum (2), source (4), destination (4).
namespace ipv4_at {
constexpr size_t kVersionIhl = 0, kTos = 1, kTotalLength = 2, kId = 4, kFragment = 6, kTtl = 8,
                 kProtocol = 9, kChecksum = 10, kSource = 12, kDestination = 16;
}  // namespace ipv4_at
constexpr size_t kIpv4HeaderSize = 20;
constexpr uint16_t kIpv4DontFragment = 0x4000;
constexpr uint16_t kIpv4MoreFragments = 0x2000;
constexpr uint16_t kIpv4OffsetMask = 0x1FFF;
constexpr uint8_t kProtocolTcp = 6;

// IPv6: version, class and flow label (4), payload length (2), next header
// (1), hop limit (1), source (16), destination (16). The extension headers
// that may stand before TCP carry their next header (1) and their length in
// 8-byte units beyond the first 8 (1).
namespace ipv6_at {
constexpr size_t kPayloadLength = 4, kNextHeader = 6, kSource = 8, kDestination = 24;
}  // namespace ipv6_at
constexpr size_t kIpv6HeaderSize = 40;
constexpr uint8_t kIpv6HopByHop = 0, kIpv6Routing = 43, kIpv6DestinationOptions = 60;

// TCP: source port (2), destination port (2), sequence number (4),
// acknowledgement number (4), data offset (high nibble of 1), flags (1),
// window (2), checksum (2), urgent pointer (2), then options.
namespace tcp_at {
constexpr size_t kSourcePort = 0, kDestinationPort = 2, kSeq = 4, kAck = 8, kDataOffset = 12,
                 kFlags = 13, kWindow = 14, kChecksum = 16, kUrgent = 18;
}  // namespace tcp_at
constexpr size_t kTcpHeaderSize = 20;
constexpr uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpPsh = 0x08, kTcpAck = 0x10;
// The maximum-segment-size option: kind 2, length 4, the size (2).
constexpr uint8_t kTcpOptionMss = 2;
constexpr size_t kTcpOptionMssSize = 4;

static_assert(ipv4_at::kDestination + 4 == kIpv4HeaderSize, "IPv4 header is 20 bytes");
static_assert(ipv6_at::kDestination + 16 == kIpv6HeaderSize, "IPv6 header is 40 bytes");
static_assert(tcp_at::kUrgent + 2 == kTcpHeaderSize, "TCP header is 20 bytes");

// Adds `n` bytes to a running ones'-complement sum of 16-bit big-endian
// words (an odd last byte is padded with zero).
inline uint32_t checksumAdd(uint32_t sum, const uint8_t* p, size_t n) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += getBe16(p + i);
  if (n % 2 != 0) sum += static_cast<uint32_t>(p[n - 1]) << 8;
  return sum;
}

// The Internet checksum of a finished sum: folded to 16 bits, complemented.
inline uint16_t checksumFinish(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace capture

#endif  // ZUL_CAPTURE_PACKET_WIRE_H
