/*
 * Peels a captured frame from the outside in: the link header gives way to IPv4 or IPv6, and that
 * to TCP, each step passing the next a shorter View. The IP step fills in the addresses and the
 * TCP step adds ports, numbers, flags and payload. A step that rejects its header returns false at
 * once, which may leave *out half written, so it means something only after true. The payload is
 * not copied: out->data points into the caller's frame and is valid only as long as that is.
 */
#include "link_decode.h"

#include <arpa/inet.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "packet_wire.h"

namespace capture {

namespace {

// A bounded view of the captured bytes.
struct View {
  const uint8_t* p;
  size_t n;
  bool has(size_t count) const { return count <= n; }
  // An offset past the end gives an empty view, so n - off cannot wrap and the next has() fails.
  View from(size_t off) const { return off <= n ? View{p + off, n - off} : View{p + n, 0}; }
};

bool decodeTcp(View tcp, size_t wire_size, TcpSegment* out) {
  // wire_size is the TCP length the IP header states (header and payload).
  if (!tcp.has(kTcpHeaderSize) || wire_size < kTcpHeaderSize) return false;
  // The high nibble counts 4-byte words: 0x60 gives 6 * 4 = 24 bytes, a header with 4 bytes of
  // options.
  const size_t header = static_cast<size_t>(tcp.p[tcp_at::kDataOffset] >> 4) * 4;
  // These bounds keep both subtractions below, wire_size - header and tcp.n - header, from
  // wrapping.
  if (header < kTcpHeaderSize || header > wire_size || !tcp.has(header)) return false;
  out->source.port = getBe16(tcp.p + tcp_at::kSourcePort);
  out->destination.port = getBe16(tcp.p + tcp_at::kDestinationPort);
  out->seq = getBe32(tcp.p + tcp_at::kSeq);
  out->ack = getBe32(tcp.p + tcp_at::kAck);
  out->flags = tcp.p[tcp_at::kFlags];
  const size_t payload = wire_size - header;
  // With 1000 payload bytes stated and 60 captured, size is 60 and missing 940; with 2 stated and
  // 6 present, the 4 padding bytes are left out.
  const size_t present = std::min(payload, tcp.n - header);
  out->data = tcp.p + header;
  out->size = present;
  out->missing = payload - present;
  return true;
}

bool decodeIpv4(View ip, TcpSegment* out) {
  if (!ip.has(kIpv4HeaderSize) || (ip.p[ipv4_at::kVersionIhl] >> 4) != 4) return false;
  const size_t header = static_cast<size_t>(ip.p[ipv4_at::kVersionIhl] & 0x0F) * 4;
  if (header < kIpv4HeaderSize || !ip.has(header)) return false;
  if (ip.p[ipv4_at::kProtocol] != kProtocolTcp) return false;
  const uint16_t fragment = getBe16(ip.p + ipv4_at::kFragment);
  // A first fragment is refused too, since it holds only part of the segment; the don't-fragment
  // bit alone passes.
  if ((fragment & kIpv4MoreFragments) || (fragment & kIpv4OffsetMask)) return false;
  size_t total = getBe16(ip.p + ipv4_at::kTotalLength);
  // A segment the sending host's offload had not cut yet may state 0.
  if (total == 0) total = ip.n;
  if (total < header) return false;
  // Clears what an earlier frame left: comparisons cover all 16 address bytes, and IPv4 writes
  // only four.
  out->source = Endpoint{};
  out->destination = Endpoint{};
  std::memcpy(out->source.addr.data(), ip.p + ipv4_at::kSource, 4);
  std::memcpy(out->destination.addr.data(), ip.p + ipv4_at::kDestination, 4);
  // The lengths come from the IP header: bytes past them are link-layer
  // padding.
  return decodeTcp(ip.from(header), total - header, out);
}

bool decodeIpv6(View ip, TcpSegment* out) {
  if (!ip.has(kIpv6HeaderSize) || (ip.p[0] >> 4) != 6) return false;
  // Unlike the IPv4 total length, this excludes the fixed 40-byte header. remaining tracks the
  // stated length, rest the captured bytes.
  size_t remaining = getBe16(ip.p + ipv6_at::kPayloadLength);
  uint8_t next = ip.p[ipv6_at::kNextHeader];
  View rest = ip.from(kIpv6HeaderSize);
  rest.n = std::min(rest.n, remaining);
  // The extension headers that may precede TCP in an unfragmented packet.
  for (int hops = 0; next != kProtocolTcp; ++hops) {
    // Eight extension headers may be stepped over; a ninth ends the search.
    if (hops == 8) return false;
    // A fragment header is not among these, so fragmented packets stop here.
    if (next != kIpv6HopByHop && next != kIpv6Routing && next != kIpv6DestinationOptions) {
      return false;
    }
    if (!rest.has(2)) return false;
    // A length byte of 0 means 8 bytes, 2 means 24.
    const size_t size = (static_cast<size_t>(rest.p[1]) + 1) * 8;
    if (!rest.has(size) || size > remaining) return false;
    next = rest.p[0];
    rest = rest.from(size);
    remaining -= size;
  }
  out->source = Endpoint{};
  out->destination = Endpoint{};
  out->source.family = out->destination.family = 6;
  std::memcpy(out->source.addr.data(), ip.p + ipv6_at::kSource, 16);
  std::memcpy(out->destination.addr.data(), ip.p + ipv6_at::kDestination, 16);
  return decodeTcp(rest, remaining, out);
}

bool decodeByType(uint16_t ether_type, View ip, TcpSegment* out) {
  if (ether_type == kEtherTypeIpv4) return decodeIpv4(ip, out);
  if (ether_type == kEtherTypeIpv6) return decodeIpv6(ip, out);
  return false;
}

// Link layers that name no protocol: the IP version nibble tells.
bool decodeByVersion(View ip, TcpSegment* out) {
  if (!ip.has(1)) return false;
  // Any nibble other than 4 goes to decodeIpv6, which refuses all but 6.
  return (ip.p[0] >> 4) == 4 ? decodeIpv4(ip, out) : decodeIpv6(ip, out);
}

bool decodeEthernet(View f, TcpSegment* out) {
  if (!f.has(kEthHeaderSize)) return false;
  // Each tag moves the type 4 bytes on: with one tag it is read at 16 and the IP header starts at
  // 18.
  size_t at = kEthTypeAt;
  uint16_t type = getBe16(f.p + at);
  // At most two tags (802.1ad outer, 802.1Q inner).
  for (int tags = 0; (type == kEtherTypeVlan || type == kEtherTypeQinQ) && tags < 2; ++tags) {
    at += kVlanTagSize;
    if (!f.has(at + 2)) return false;
    type = getBe16(f.p + at);
  }
  return decodeByType(type, f.from(at + 2), out);
}

}  // namespace

bool Endpoint::operator<(const Endpoint& o) const {
  // TcpReassembler orders the two ends with this, so both directions share one key.
  return std::tie(family, addr, port) < std::tie(o.family, o.addr, o.port);
}

bool Endpoint::operator==(const Endpoint& o) const {
  return family == o.family && addr == o.addr && port == o.port;
}

std::string Endpoint::text() const {
  char buf[INET6_ADDRSTRLEN] = "?";
  inet_ntop(family == 4 ? AF_INET : AF_INET6, addr.data(), buf, sizeof buf);
  // Brackets keep the colons of an IPv6 address apart from the one before the port.
  const std::string host = family == 4 ? std::string(buf) : "[" + std::string(buf) + "]";
  return host + ":" + std::to_string(port);
}

// Keep this list in step with the switch in decodeFrame.
bool linkTypeSupported(int link_type) {
  switch (link_type) {
    case DLT_EN10MB:
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2:
    case DLT_NULL:
    case DLT_LOOP:
    case DLT_RAW:
    case DLT_IPV4:
    case DLT_IPV6:
      return true;
    default:
      return false;
  }
}

bool decodeFrame(int link_type, const uint8_t* frame, size_t caplen, TcpSegment* out) {
  const View f{frame, caplen};
  switch (link_type) {
    case DLT_EN10MB:
      return decodeEthernet(f, out);
    case DLT_LINUX_SLL:
      if (!f.has(kSllHeaderSize)) return false;
      return decodeByType(getBe16(f.p + kSllProtocolAt), f.from(kSllHeaderSize), out);
    case DLT_LINUX_SLL2:
      if (!f.has(kSll2HeaderSize)) return false;
      return decodeByType(getBe16(f.p + kSll2ProtocolAt), f.from(kSll2HeaderSize), out);
    case DLT_NULL:
    case DLT_LOOP:
      if (!f.has(kLoopbackHeaderSize)) return false;
      // The address family is skipped unread, as its byte order and IPv6 value vary between hosts.
      return decodeByVersion(f.from(kLoopbackHeaderSize), out);
    case DLT_RAW:
    case DLT_IPV4:
    case DLT_IPV6:
      return decodeByVersion(f, out);
    default:
      return false;
  }
}

}  // namespace capture
