#ifndef ZUL_TESTS_CAPTURE_CAPTURE_TEST_UTIL_H
#define ZUL_TESTS_CAPTURE_CAPTURE_TEST_UTIL_H

// Builds captures for the reader tests the way capturing programs write
// them (frames of any link type, written with libpcap), reads the frames of
// a capture back for the writer tests, and tells what a recording of
// zul_test holds.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "link_decode.h"
#include "packet_wire.h"

namespace capture_test {

using Bytes = std::vector<uint8_t>;

capture::Endpoint v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port);
capture::Endpoint v6Loopback(uint16_t port);  // [::1]

// The link layers a capture may use.
enum class Link { kEthernet, kEthernetVlan, kSll, kSll2, kNull, kLoop, kRaw, kIpv4 };
int dltOf(Link link);

struct Segment {
  capture::Endpoint from;
  capture::Endpoint to;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  Bytes payload;
};

// The frame of `s` on `link`, over IPv4 or IPv6 as its endpoints are.
// Ethernet frames shorter than 60 bytes are padded, as on the wire.
Bytes frameOf(Link link, const Segment& s);

// Segments of one connection with sequence numbers that add up: each
// call returns the next segment of that end and advances it.
class Flow {
 public:
  Flow(capture::Endpoint client, capture::Endpoint server, uint32_t client_isn = 1000,
       uint32_t server_isn = 50000);
  Segment syn();
  Segment synAck();
  Segment ack();  // the client's third handshake segment
  Segment data(bool from_client, const Bytes& bytes);
  Segment fin(bool from_client);

 private:
  Segment next(bool from_client, uint8_t flags, const Bytes& bytes);
  capture::Endpoint client_, server_;
  uint32_t client_next_, server_next_;
};

// One frame with its capture time in microseconds.
struct TimedFrame {
  Bytes bytes;
  int64_t usec = 0;
};

// Writes a pcap file of the given link type. Frames longer than `snaplen`
// are cut to it, keeping their original length, as a capture does.
void writePcap(const std::string& path, int dlt, const std::vector<TimedFrame>& frames,
               int snaplen = 65535);
// The same for segments on one link, at 1 ms apart from `start_usec`.
void writeSegments(const std::string& path, Link link, const std::vector<Segment>& segments,
                   int64_t start_usec = 1700000000000000);

// Every frame of a capture file, read with libpcap; *dlt gets its link type.
std::vector<TimedFrame> readFrames(const std::string& path, int* dlt);

// A hardware-server message as sent on the wire.
Bytes message(uint8_t major, uint8_t minor, uint32_t vport, const Bytes& payload);

// A path under the test's temporary folder, unique to this process.
std::string tempPath(const std::string& name);

// TCP flags of the FIN segments that end a connection.
constexpr uint8_t kFinAck = capture::kTcpFin | capture::kTcpAck;

// The last three frames of a recording: which port sent each and its flags.
std::vector<std::pair<uint16_t, uint8_t>> closingFrames(const std::string& path);

// What a recording holds: "> 10/11" for each request, "< 10/12" for each
// reply (major/minor in hexadecimal), or the reader's error.
std::vector<std::string> recorded(const std::string& path);

}  // namespace capture_test

#endif  // ZUL_TESTS_CAPTURE_CAPTURE_TEST_UTIL_H
