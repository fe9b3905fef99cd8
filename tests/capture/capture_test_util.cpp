/*
 * Builds synthetic TCP conversations as capture files for tests and reads capture files back for
 * checking. A Flow hands out Segments with running sequence numbers, frameOf wraps each in TCP, IP
 * and link headers, and writePcap stores the result through libpcap. In the other direction,
 * readFrames returns raw frames, while closingFrames and recorded run the capture reader and
 * reduce its result to short values that a test can compare. Flow keeps state between calls, so
 * segments must be requested in conversation order.
 */
#include "capture_test_util.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "capture_reader.h"
#include "hs_message.h"
#include "packet_wire.h"

namespace capture_test {

namespace {

// High byte first, the network order of the TCP and IP fields: 0x86DD becomes 86 DD.
void put16(Bytes* b, uint16_t v) {
  b->push_back(static_cast<uint8_t>(v >> 8));
  b->push_back(static_cast<uint8_t>(v));
}

void put32(Bytes* b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}

Bytes tcpPart(const Segment& s) {
  Bytes t;
  put16(&t, s.from.port);
  put16(&t, s.to.port);
  put32(&t, s.seq);
  put32(&t, s.ack);
  // The upper four bits give the header length in 32-bit words: 5 means 20 bytes, so there are no
  // options and the payload must follow directly.
  t.push_back(5 << 4);
  t.push_back(s.flags);
  put16(&t, 0xFFFF);
  put16(&t, 0);  // the reader does not check the checksum
  put16(&t, 0);
  t.insert(t.end(), s.payload.begin(), s.payload.end());
  return t;
}

Bytes ipPacket(const Segment& s) {
  const Bytes tcp = tcpPart(s);
  Bytes ip;
  if (s.from.family == 4) {
    ip.push_back(0x45);
    ip.push_back(0);
    // The IPv4 length includes its own 20-byte header, while the IPv6 one below counts only what
    // follows the fixed header. A bare ACK gives 40 here and 20 there.
    put16(&ip, static_cast<uint16_t>(20 + tcp.size()));
    put16(&ip, 1);
    put16(&ip, 0x4000);
    ip.push_back(64);
    ip.push_back(6);
    put16(&ip, 0);
    ip.insert(ip.end(), s.from.addr.begin(), s.from.addr.begin() + 4);
    ip.insert(ip.end(), s.to.addr.begin(), s.to.addr.begin() + 4);
  } else {
    put32(&ip, 0x60000000);
    put16(&ip, static_cast<uint16_t>(tcp.size()));
    // IPv6 puts the protocol before the hop limit, the reverse of the IPv4 order above.
    ip.push_back(6);
    ip.push_back(64);
    ip.insert(ip.end(), s.from.addr.begin(), s.from.addr.end());
    ip.insert(ip.end(), s.to.addr.begin(), s.to.addr.end());
  }
  ip.insert(ip.end(), tcp.begin(), tcp.end());
  return ip;
}

}  // namespace

capture::Endpoint v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  capture::Endpoint e;
  e.family = 4;
  e.addr[0] = a;
  e.addr[1] = b;
  e.addr[2] = c;
  e.addr[3] = d;
  e.port = port;
  return e;
}

capture::Endpoint v6Loopback(uint16_t port) {
  capture::Endpoint e;
  e.family = 6;
  e.addr[15] = 1;
  e.port = port;
  return e;
}

// Must agree with the header frameOf writes for the same link. Both Ethernet kinds share one type
// because the VLAN tag is part of the frame itself.
int dltOf(Link link) {
  switch (link) {
    case Link::kEthernet:
    case Link::kEthernetVlan:
      return DLT_EN10MB;
    case Link::kSll:
      return DLT_LINUX_SLL;
    case Link::kSll2:
      return DLT_LINUX_SLL2;
    case Link::kNull:
      return DLT_NULL;
    case Link::kLoop:
      return DLT_LOOP;
    case Link::kRaw:
      return DLT_RAW;
    case Link::kIpv4:
      return DLT_IPV4;
  }
  return -1;
}

Bytes frameOf(Link link, const Segment& s) {
  const Bytes ip = ipPacket(s);
  const uint16_t type = s.from.family == 4 ? 0x0800 : 0x86DD;
  Bytes f;
  switch (link) {
    case Link::kEthernet:
    case Link::kEthernetVlan:
      // Destination and source MAC addresses, six bytes each.
      f.assign(12, 0x02);
      if (link == Link::kEthernetVlan) {
        // The tag sits between the addresses and the real EtherType, moving the IP packet from
        // offset 14 to 18.
        put16(&f, 0x8100);
        put16(&f, 42);
      }
      put16(&f, type);
      break;
    case Link::kSll:
      put16(&f, 0);    // sent to us
      put16(&f, 772);  // loopback device
      put16(&f, 6);
      f.insert(f.end(), 8, 0);
      put16(&f, type);
      break;
    case Link::kSll2:
      // This cooked header starts with the protocol, where the older one ends with it, and is 20
      // bytes long instead of 16.
      put16(&f, type);
      put16(&f, 0);
      put32(&f, 1);
      put16(&f, 772);
      f.push_back(0);
      f.push_back(6);
      f.insert(f.end(), 8, 0);
      break;
    case Link::kNull: {
      // The capturing host's order: this host's.
      const uint32_t family = s.from.family == 4 ? 2 : 10;
      f.resize(4);
      std::memcpy(f.data(), &family, 4);
      break;
    }
    case Link::kLoop:
      // Same role as the kNull word, but in network byte order whatever the host.
      put32(&f, s.from.family == 4 ? 2 : 24);
      break;
    case Link::kRaw:
    case Link::kIpv4:
      break;
  }
  f.insert(f.end(), ip.begin(), ip.end());
  // Ethernet pads short frames to 60 bytes without the checksum. A bare IPv4 ACK is 14 + 20 + 20 =
  // 54 bytes and gains six zeros, which a reader must exclude by using the IP length.
  if (link == Link::kEthernet && f.size() < 60) f.resize(60, 0);
  return f;
}

Flow::Flow(capture::Endpoint client, capture::Endpoint server, uint32_t client_isn,
           uint32_t server_isn)
    : client_(client), server_(server), client_next_(client_isn), server_next_(server_isn) {}

// Acknowledges everything the other side has produced so far, even if the test later drops or
// reorders those segments.
Segment Flow::next(bool from_client, uint8_t flags, const Bytes& bytes) {
  Segment s;
  s.from = from_client ? client_ : server_;
  s.to = from_client ? server_ : client_;
  uint32_t& mine = from_client ? client_next_ : server_next_;
  s.seq = mine;
  s.ack = (flags & capture::kTcpAck) ? (from_client ? server_next_ : client_next_) : 0;
  s.flags = flags;
  s.payload = bytes;
  mine += static_cast<uint32_t>(bytes.size());
  // SYN and FIN each use up one sequence number. With a client start of 1000, the SYN carries
  // 1000, 48 bytes of data carry 1001, and the next segment carries 1049.
  if (flags & (capture::kTcpSyn | capture::kTcpFin)) ++mine;
  return s;
}

Segment Flow::syn() { return next(true, capture::kTcpSyn, {}); }
Segment Flow::synAck() { return next(false, capture::kTcpSyn | capture::kTcpAck, {}); }
Segment Flow::ack() { return next(true, capture::kTcpAck, {}); }
Segment Flow::data(bool from_client, const Bytes& bytes) {
  return next(from_client, capture::kTcpAck | capture::kTcpPsh, bytes);
}
Segment Flow::fin(bool from_client) {
  return next(from_client, capture::kTcpFin | capture::kTcpAck, {});
}

// A failed ASSERT only returns from this function; the calling test carries on.
void writePcap(const std::string& path, int dlt, const std::vector<TimedFrame>& frames,
               int snaplen) {
  pcap_t* dead = pcap_open_dead(dlt, snaplen);
  ASSERT_NE(dead, nullptr);
  pcap_dumper_t* out = pcap_dump_open(dead, path.c_str());
  ASSERT_NE(out, nullptr) << pcap_geterr(dead);
  for (const TimedFrame& f : frames) {
    pcap_pkthdr h{};
    h.ts.tv_sec = f.usec / 1000000;
    h.ts.tv_usec = f.usec % 1000000;
    h.len = static_cast<bpf_u_int32>(f.bytes.size());
    // A small snaplen cuts the stored bytes but len keeps the full size: 100 bytes at snaplen 60
    // give caplen 60 and len 100.
    h.caplen = std::min(h.len, static_cast<bpf_u_int32>(snaplen));
    pcap_dump(reinterpret_cast<u_char*>(out), &h, f.bytes.data());
  }
  pcap_dump_close(out);
  pcap_close(dead);
}

void writeSegments(const std::string& path, Link link, const std::vector<Segment>& segments,
                   int64_t start_usec) {
  std::vector<TimedFrame> frames;
  for (size_t i = 0; i < segments.size(); ++i) {
    // Frames are one millisecond apart, so the third is stamped start_usec + 2000.
    frames.push_back({frameOf(link, segments[i]), start_usec + 1000 * static_cast<int64_t>(i)});
  }
  writePcap(path, dltOf(link), frames);
}

// If the file cannot be opened, records a test failure, returns no frames and leaves *dlt
// unchanged.
std::vector<TimedFrame> readFrames(const std::string& path, int* dlt) {
  std::vector<TimedFrame> out;
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(path.c_str(), err);
  if (p == nullptr) {
    ADD_FAILURE() << path << ": " << err;
    return out;
  }
  *dlt = pcap_datalink(p);
  pcap_pkthdr* h;
  const u_char* data;
  while (pcap_next_ex(p, &h, &data) == 1) {
    EXPECT_EQ(h->caplen, h->len) << "frame " << out.size() + 1 << " cut";
    // Copied because libpcap may reuse its packet buffer on the next read.
    out.push_back({Bytes(data, data + h->caplen),
                   static_cast<int64_t>(h->ts.tv_sec) * 1000000 + h->ts.tv_usec});
  }
  pcap_close(p);
  return out;
}

Bytes message(uint8_t major, uint8_t minor, uint32_t vport, const Bytes& payload) {
  HsMessage m;
  // Header fields not set below go out as zero.
  std::memset(m.header, 0, HS_HEADER_SIZE);
  HsHeader* h = m.hsGetHdrPtr();
  h->setBop(HS_BOP);
  h->major = major;
  h->minor = minor;
  h->setVport(vport);
  h->setLength(static_cast<uint16_t>(payload.size()));
  Bytes out(m.header, m.header + HS_HEADER_SIZE);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The process id keeps test processes running in parallel apart; the same name within one process
// gives the same path.
std::string tempPath(const std::string& name) {
  return ::testing::TempDir() + "capture_" + name + "_" + std::to_string(getpid());
}

std::vector<std::pair<uint16_t, uint8_t>> closingFrames(const std::string& path) {
  int dlt = -1;
  const auto frames = readFrames(path, &dlt);
  std::vector<std::pair<uint16_t, uint8_t>> out;
  // Starts at 0 for fewer than three frames, since the unsigned subtraction would wrap. Frames
  // that do not decode are skipped, so the result may be shorter than three.
  for (size_t i = frames.size() < 3 ? 0 : frames.size() - 3; i < frames.size(); ++i) {
    capture::TcpSegment s;
    if (capture::decodeFrame(dlt, frames[i].bytes.data(), frames[i].bytes.size(), &s)) {
      out.emplace_back(s.source.port, s.flags);
    }
  }
  return out;
}

// Lists messages conversation by conversation, such as "> 01/02" for major 1, minor 2 from the
// client. An unreadable file yields its error text as the only entry, so a failed comparison shows
// the cause.
std::vector<std::string> recorded(const std::string& path) {
  capture::Capture cap;
  std::string error;
  std::vector<std::string> out;
  if (!capture::readCaptureFile(path, &cap, &error)) {
    out.push_back(error);
    return out;
  }
  for (const auto& c : cap.conversations) {
    for (const auto& m : c.messages) {
      char line[16];
      std::snprintf(line, sizeof line, "%c %02x/%02x", m.from_server ? '<' : '>', m.header.major,
                    m.header.minor);
      out.push_back(line);
    }
  }
  return out;
}

}  // namespace capture_test
