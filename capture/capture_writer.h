#ifndef ZUL_CAPTURE_CAPTURE_WRITER_H
#define ZUL_CAPTURE_CAPTURE_WRITER_H

// Writes the bytes of one TCP connection, as its two ends sent them, to a
// pcap file that any capture reader opens as an ordinary capture: Ethernet
// frames of IPv4/TCP between the real addresses and ports, a handshake
// before the first byte and a FIN exchange at the end, sequence and
// acknowledgement numbers that add up, correct IP and TCP checksums, no
// segment larger than the maximum segment size, and the times the bytes
// really went. The receiving end acknowledges before half the window is
// in flight, so no reader sees a full window.
//
// Each call writes its frames through to the file before it returns, so a
// file whose writer is killed holds everything written until then.

#include <pcap/pcap.h>
#include <sys/time.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "packet_wire.h"

namespace capture {

// An IPv4 address and TCP port, in host order.
struct Ipv4Endpoint {
  uint32_t ip = 0;
  uint16_t port = 0;
};

struct WriterOptions {
  // Initial sequence numbers of the client and the server.
  uint32_t client_isn = 0x3A7F0000;
  uint32_t server_isn = 0x8C120000;
  // Largest TCP payload of one frame (at most kMaxSegment).
  size_t mss = 1460;
};

class CaptureWriter {
 public:
  // The largest segment a frame carries: an Ethernet MTU of 1500 bytes less
  // the IPv4 and TCP headers.
  static constexpr size_t kMaxSegment = 1460;

  // Creates (or empties) the file at `path` and writes the capture's file
  // header. Returns null, with a one-line reason in *error, when the file
  // cannot be created.
  static std::unique_ptr<CaptureWriter> create(const std::string& path, std::string* error,
                                               const WriterOptions& options = WriterOptions());
  ~CaptureWriter();  // closes the file as it stands
  CaptureWriter(const CaptureWriter&) = delete;
  CaptureWriter& operator=(const CaptureWriter&) = delete;

  // The three-way handshake of the connection at `when`. REQUIRES: called
  // once, before any bytes. Every call returns false once a write has
  // failed (error() says why); the file then holds what was written before.
  bool open(const Ipv4Endpoint& client, const Ipv4Endpoint& server, const timeval& when);

  // Bytes the client sent to the server / the server sent to the client.
  // Calls before open() or after close() write nothing.
  bool clientSent(const uint8_t* data, size_t n, const timeval& when);
  bool serverSent(const uint8_t* data, size_t n, const timeval& when);

  // The FIN exchange, started by the server when `server_first` (it closed
  // the connection) or else by the client, then the file is closed. Without
  // open() it only closes the file. Later calls do nothing.
  bool close(bool server_first, const timeval& when);

  // For a handler of a signal that ends the program: writes the FIN
  // exchange, started by the client, straight to the file descriptor, unless
  // a call above is under way (its frames would interleave) or the
  // connection was never opened or is closed. Uses only async-signal-safe
  // calls. The file is left to the kernel to close.
  void closeFromSignal();

  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }

 private:
  // One end of the connection as the frames show it.
  struct Side {
    Ipv4Endpoint endpoint;
    uint32_t next_seq = 0;  // sequence number of the next byte it sends
    uint32_t acked = 0;     // the last acknowledgement the other end sent for it
    uint16_t ip_id = 0;
  };
  // Frame bytes: Ethernet, IPv4 and TCP headers with one option, a segment.
  static constexpr size_t kMaxFrame =
      kEthHeaderSize + kIpv4HeaderSize + kTcpHeaderSize + kTcpOptionMssSize + kMaxSegment;

  CaptureWriter(const std::string& path, const WriterOptions& options);
  bool sendData(Side& from, Side& to, const uint8_t* data, size_t n, const timeval& when);
  // Builds one frame from `from` to `to` in frame_ and returns its size;
  // advances from.next_seq by the bytes (and a SYN or FIN) it carries.
  size_t buildFrame(Side& from, Side& to, uint8_t flags, const uint8_t* data, size_t n,
                    uint8_t* frame);
  void writeFrame(size_t size, const timeval& when);
  bool flush();
  bool failed(const char* what, int err);

  std::string path_;
  WriterOptions options_;
  FILE* file_ = nullptr;
  int fd_ = -1;  // file_'s descriptor, for closeFromSignal
  pcap_t* dead_ = nullptr;
  pcap_dumper_t* dumper_ = nullptr;
  Side client_;
  Side server_;
  bool opened_ = false;
  bool closed_ = false;
  std::string error_;
  volatile sig_atomic_t busy_ = 0;
  uint8_t frame_[kMaxFrame] = {};
};

}  // namespace capture

#endif  // ZUL_CAPTURE_CAPTURE_WRITER_H
