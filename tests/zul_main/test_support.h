#ifndef ZUL_TESTS_ZUL_MAIN_TEST_SUPPORT_H
#define ZUL_TESTS_ZUL_MAIN_TEST_SUPPORT_H

// Helpers shared by the front-end tests: capturing std::cout, a socketpair
// standing in for the hardware server, framing what the client sent, and
// running the built program.

#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

// Redirects std::cout into a string for its lifetime.
class CoutCapture {
 public:
  CoutCapture() : old_(std::cout.rdbuf(out_.rdbuf())) {}
  ~CoutCapture() { std::cout.rdbuf(old_); }
  CoutCapture(const CoutCapture&) = delete;
  CoutCapture& operator=(const CoutCapture&) = delete;
  std::string text() const { return out_.str(); }
  void reset() { out_.str(std::string()); }

 private:
  std::ostringstream out_;
  std::streambuf* old_;
};

// One hardware-server message as the client wrote it.
struct Frame {
  uint32_t bop = 0;
  uint8_t major = 0;
  uint8_t minor = 0;
  uint16_t length = 0;
  uint32_t vport = 0;
  uint8_t cage = 0;
  std::string payload;  // as lower-case hex bytes separated by blanks
};

// Lower-case hex bytes separated by single blanks: "ab 0a 00".
std::string hexBytes(const std::string& bytes);

// Cuts a byte stream into hardware-server messages (30-byte header, then
// `length` payload bytes). A four-byte bad-BOP probe is returned as a frame
// whose bop is the probe and whose other fields are zero.
std::vector<Frame> splitFrames(const std::string& bytes);

// A connected socketpair: one end for the client, the other read here as the
// server would.
class PeerSocket {
 public:
  PeerSocket();
  ~PeerSocket();
  PeerSocket(const PeerSocket&) = delete;
  PeerSocket& operator=(const PeerSocket&) = delete;
  int clientEnd() const { return client_; }
  int serverEnd() const { return server_; }
  // Everything written by the client so far.
  std::string drain();
  // Writes bytes to the client as the server would.
  void send(const std::string& bytes);

 private:
  int client_ = -1;
  int server_ = -1;
};

// A test-case name for a table row: its index and the row's text with
// everything but letters and digits turned into '_'.
std::string caseName(size_t index, const std::string& text);

// The text with line ends, tabs and other bytes that are not printable
// written as C escapes, for case names printed by the tests.
std::string printable(const std::string& text);

// How often `what` occurs in `text`, overlaps included.
size_t countOf(const std::string& text, const std::string& what);

// Number of descriptors this process has open.
int openDescriptorCount();

// A TCP listener on 127.0.0.1:port (port 0 picks one).
class Listener {
 public:
  explicit Listener(int port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Accepts one connection, waiting at most timeout_ms; -1 when none came.
  int accept(int timeout_ms);

 private:
  int fd_ = -1;
};

// Reads from fd until at least n bytes came, the peer closes, or timeout_ms
// passes. Returns what was read.
std::string readAtLeast(int fd, size_t n, int timeout_ms);

// Reads from fd until `until` appears in what was read, the peer closes, or
// timeout_ms passes. Returns what was read.
std::string readUntil(int fd, const std::string& until, int timeout_ms);

#endif  // ZUL_TESTS_ZUL_MAIN_TEST_SUPPORT_H
