// Arbitrary byte streams, cut at arbitrary points, through the receive path
// and the decoder. Demands only that nothing crashes and nothing is read or
// written outside a buffer.
//
// Input: byte 0 holds flags (bit 0: automatic DCA acknowledgement), bytes 1
// and 2 seed the cut points, the rest is the stream from the server.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <streambuf>

#include "zul_test.h"

namespace {

class NullBuf : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

void drain(int fd) {
  uint8_t buf[4096];
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static NullBuf null_buf;
  std::streambuf* old = std::cout.rdbuf(&null_buf);

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
    std::cout.rdbuf(old);
    return 0;
  }
  ZulTest client("localhost", 8877, 0xdeadbeef);
  client.useSocket(sv[0]);
  if (data[0] & 1) client.autoAckDcaAsyncs();
  uint32_t state = static_cast<uint32_t>(data[1] << 8 | data[2]) | 1u;
  const size_t max_cut = (data[1] % 8 == 0) ? 1 : 2 * (static_cast<size_t>(data[2]) + 1);

  const uint8_t* p = data + 3;
  size_t left = size - 3;
  while (left > 0) {
    state = state * 1103515245u + 12345u;
    const size_t cut = std::min(left, 1 + (state >> 8) % max_cut);
    if (write(sv[1], p, cut) != static_cast<ssize_t>(cut)) break;
    p += cut;
    left -= cut;
    const int queued = client.packageMessages();
    for (int i = 0; i < queued; ++i) client.parseResponse();
    drain(sv[1]);
  }
  close(sv[1]);
  const int queued = client.packageMessages();
  for (int i = 0; i < queued; ++i) client.parseResponse();

  // The dumps on their own, over the tail of the input as a bounded buffer.
  const int tail = static_cast<int>(std::min<size_t>(size - 3, 200));
  client.dumpScomData(data + size - tail, tail);
  client.dumpJtagData(data + size - tail, tail);
  client.dumpBytes(data + size - tail, tail);

  close(sv[0]);
  std::cout.rdbuf(old);
  return 0;
}
