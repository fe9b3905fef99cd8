#ifndef ZUL_CAPTURE_CAPTURE_READER_H
#define ZUL_CAPTURE_CAPTURE_READER_H

// Reads the hardware-server conversations out of a capture file from
// anywhere: the recordings zul_test writes and packet captures (pcap or
// pcapng, as libpcap reads them) over Ethernet, Linux cooked (SLL, SLL2),
// loopback, null or raw IP links. Each TCP connection is reassembled by
// sequence number and both of its streams are cut into messages by the
// hardware-server header. What the capture lacks (bytes never captured, a
// message cut by them) is reported, never guessed.
//
// The reader never trusts the file: it reads no byte outside what libpcap
// hands it, and a file it cannot use gives one line saying why.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "hs_message.h"
#include "link_decode.h"

namespace capture {

// The hardware server's port, which tells the server when a connection's
// handshake was not captured.
constexpr uint16_t kServerPort = 8877;

struct CapturedMessage {
  bool from_server = false;
  int64_t usec = 0;  // capture time of its last byte, microseconds since the epoch
  HsHeader header{};
  std::vector<uint8_t> payload;  // every payload byte the header's length names

  // The message as it went on the wire: header, then payload.
  std::vector<uint8_t> wire() const;
};

struct Conversation {
  Endpoint client;
  Endpoint server;
  int64_t start_usec = 0;  // the client's SYN, or the first segment captured
  // Both directions in the order their messages were complete.
  std::vector<CapturedMessage> messages;
};

struct Capture {
  std::vector<Conversation> conversations;  // in the order they began
  std::vector<std::string> notes;           // what the capture lacked, one line each
};

// Reads the capture in the file at `path`. Returns false, with a one-line
// reason in *error, when the file cannot be read, is no capture, has a link
// type this reader does not know, or holds no connection that carries
// hardware-server messages. Connections without any message are left out.
bool readCaptureFile(const std::string& path, Capture* out, std::string* error);

// The same for an open stream, which it closes.
bool readCaptureStream(FILE* file, Capture* out, std::string* error);

}  // namespace capture

#endif  // ZUL_CAPTURE_CAPTURE_READER_H
