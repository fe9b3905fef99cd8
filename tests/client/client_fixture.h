#ifndef ZUL_TESTS_CLIENT_FIXTURE_H
#define ZUL_TESTS_CLIENT_FIXTURE_H

// A ZulTest wired to one end of a socketpair, the other end played by the
// test as the hardware server, with everything the client prints captured.

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "zul_test.h"

using Bytes = std::vector<uint8_t>;

// Parses "AB AB 10 11" (blank-separated hex pairs) into bytes.
inline Bytes hexBytes(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  std::string pair;
  while (in >> pair) out.push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
  return out;
}

inline std::string toHex(const Bytes& b) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s.push_back(' ');
    s.push_back(kDigits[b[i] >> 4]);
    s.push_back(kDigits[b[i] & 0xF]);
  }
  return s;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes zeros(size_t n) { return Bytes(n, 0); }

// Redirects std::cout into a string for its lifetime.
class CaptureCout {
 public:
  CaptureCout() : old_(std::cout.rdbuf(buf_.rdbuf())) {}
  ~CaptureCout() { std::cout.rdbuf(old_); }
  std::string take() {
    std::string s = buf_.str();
    buf_.str("");
    return s;
  }

 private:
  std::ostringstream buf_;
  std::streambuf* old_;
};

// The 30-byte hardware-server header of a reply or notification.
inline Bytes hsHeader(uint8_t major, uint8_t minor, uint16_t length, uint32_t vport = 0,
                      uint8_t cage = 0) {
  Bytes h = {0xAB, 0xAB, 0xAB, 0xAB, major, minor};
  h.push_back(static_cast<uint8_t>(length));
  h.push_back(static_cast<uint8_t>(length >> 8));
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<uint8_t>(vport >> (8 * i)));
  h.push_back(cage);
  h.push_back(0);
  h.resize(30, 0);
  return h;
}

inline Bytes hsMessage(uint8_t major, uint8_t minor, const Bytes& payload, uint32_t vport = 0) {
  return hsHeader(major, minor, static_cast<uint16_t>(payload.size()), vport) + payload;
}

class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    peer_ = sv[1];
    client_.useSocket(sv[0]);
  }

  void TearDown() override {
    if (client_.fd >= 0) close(client_.fd);
    if (peer_ >= 0) close(peer_);
  }

  // Everything the client has written so far (the writes are complete when
  // the send operation returns).
  Bytes sent() {
    Bytes out;
    uint8_t buf[4096];
    for (;;) {
      ssize_t r = recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }

  // Plays the server: puts bytes on the wire towards the client.
  void serve(const Bytes& b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t w = write(peer_, b.data() + off, b.size() - off);
      ASSERT_GT(w, 0) << "errno " << errno;
      off += static_cast<size_t>(w);
    }
  }

  void closePeer() {
    close(peer_);
    peer_ = -1;
  }

  // Queues `wire` through the receive path and decodes one message with
  // both time stamps set so the trip time is `trip_usec`.
  std::string decode(const Bytes& wire, long trip_usec = 0) {
    serve(wire);
    EXPECT_EQ(1, client_.packageMessages());
    client_.out_timestamp = {100, 0};
    client_.in_timestamp = {100 + trip_usec / 1000000, trip_usec % 1000000};
    CaptureCout cap;
    client_.parseResponse();
    return cap.take();
  }

  ZulTest client_{"localhost", 8877, 0xdeadbeef};
  int peer_ = -1;
};

// The fixed first lines of every decode, for a header with zero vport, cage
// and correlator.
inline std::string headerBlock(uint8_t major, uint8_t minor, uint16_t length, uint32_t vport = 0) {
  char buf[512];
  snprintf(buf, sizeof buf,
           "DECODE HEADER : \n"
           "HDR->BOP      : abababab\n"
           "HDR->MAJOR    :       %02x\n"
           "HDR->MINOR    :       %02x\n"
           "HDR->LENGTH   :     %04x\n"
           "HDR->VPORT    : %08x\n"
           "HDR->CAGE     :       00\n"
           "HDR->RESERVED :       00\n"
           "HDR->CORR     : 00000000 00000000 00000000 00000000\n",
           major, minor, length, vport);
  return buf;
}

inline std::string tripTail(long usec = 0) {
  return "TRIP TIME     : " + std::to_string(usec) + " usec\n\n\n";
}

#endif  // ZUL_TESTS_CLIENT_FIXTURE_H
