// Decoder and receive-path throughput.
//
// The decoder flushes every line, so its floor is one write(2) per output
// line; each decode benchmark also times those bare writes of the very same
// lines and reports decode time / floor time as "floor_ratio". The receive
// benchmark does the same against bare read(2) calls of the same burst.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "benchmark/benchmark.h"
#include "zul_test.h"

namespace {

using Clock = std::chrono::steady_clock;

// Builds a 30-byte header followed by the payload. Bytes 6 and 7 hold the payload length, low byte
// first: 2000 (0x07D0) becomes D0 07. Two bytes limit a payload to 65535.
std::vector<uint8_t> wireMessage(uint8_t major, uint8_t minor,
                                 const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> m = {0xAB,
                            0xAB,
                            0xAB,
                            0xAB,
                            major,
                            minor,
                            static_cast<uint8_t>(payload.size()),
                            static_cast<uint8_t>(payload.size() >> 8)};
  // Bytes 8 to 29 of the header stay zero.
  m.resize(30, 0);
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

// Splits a wire message at byte 30 into the two arrays of a queue entry. The input must hold at
// least the header, and its payload must fit m.payload, as neither copy checks.
HsMessage queuedForm(const std::vector<uint8_t>& wire) {
  HsMessage m;
  std::copy(wire.begin(), wire.begin() + 30, m.header);
  std::copy(wire.begin() + 30, wire.end(), m.payload);
  m.header_len = 30;
  m.payload_len = static_cast<int>(wire.size() - 30);
  return m;
}

std::vector<uint8_t> vportListReply() {
  std::vector<uint8_t> p;
  for (uint32_t v : {8u, 9u, 10u, 0x20u}) {
    // Low byte first, so 0x20 becomes 20 00 00 00; four values give 16 payload bytes and a message
    // of 46.
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return wireMessage(0x10, 0x12, p);
}

std::vector<uint8_t> fullPayloadReply() {
  std::vector<uint8_t> p(2000);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 31 + 7);
  return wireMessage(0x80, 0x55, p);
}

// The lines one decode prints, each with its newline.
std::vector<std::string> decodedLines(const HsMessage& msg) {
  ZulTest client("localhost", 8877, 0);
  client.fd = -1;
  client.in_queue.push_back(msg);
  std::ostringstream out;
  std::streambuf* old = std::cout.rdbuf(out.rdbuf());
  client.parseResponse();
  // Must come before out is destroyed, or std::cout would keep a dangling buffer.
  std::cout.rdbuf(old);
  std::vector<std::string> lines;
  std::string all = out.str();
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find('\n', at);
    lines.push_back(all.substr(at, end - at + 1));
    at = end + 1;
  }
  return lines;
}

void decodeBench(benchmark::State& state, const std::vector<uint8_t>& wire) {
  const HsMessage msg = queuedForm(wire);
  std::filebuf devnull;
  devnull.open("/dev/null", std::ios::out);
  std::streambuf* old = std::cout.rdbuf(&devnull);
  ZulTest client("localhost", 8877, 0);
  client.fd = -1;

  // Timed by hand as well, since the ratio needs the loop's total seconds.
  const auto start = Clock::now();
  for (auto _ : state) {
    client.in_queue.push_back(msg);
    client.parseResponse();
  }
  const double decode_s = std::chrono::duration<double>(Clock::now() - start).count();
  std::cout.rdbuf(old);

  // Captured after the timed loop, so collecting the lines adds nothing to decode_s.
  const std::vector<std::string> lines = decodedLines(msg);
  const int fd = open("/dev/null", O_WRONLY);
  const auto floor_start = Clock::now();
  // After the loop, iterations() is the number of decodes done, so both totals cover equal work.
  for (int64_t i = 0; i < state.iterations(); ++i) {
    for (const std::string& l : lines) benchmark::DoNotOptimize(write(fd, l.data(), l.size()));
  }
  const double floor_s = std::chrono::duration<double>(Clock::now() - floor_start).count();
  close(fd);

  state.SetItemsProcessed(state.iterations());
  state.counters["lines_per_msg"] = static_cast<double>(lines.size());
  state.counters["floor_ratio"] = floor_s > 0 ? decode_s / floor_s : 0;
}

void BM_DecodeVportList(benchmark::State& state) { decodeBench(state, vportListReply()); }
BENCHMARK(BM_DecodeVportList);

void BM_Decode2000BytePayload(benchmark::State& state) { decodeBench(state, fullPayloadReply()); }
BENCHMARK(BM_Decode2000BytePayload);

constexpr size_t kBurstBytes = 10 * 1024 * 1024;

std::vector<uint8_t> burst() {
  std::vector<uint8_t> b;
  const std::vector<uint8_t> small = vportListReply();
  const std::vector<uint8_t> big = fullPayloadReply();
  for (size_t i = 0; b.size() < kBurstBytes; ++i) {
    // Each run of 16 messages is 15 small ones and a big one: 15 * 46 + 2030 = 2720 bytes. The
    // burst ends on a whole message, so it may pass kBurstBytes slightly: 3855 runs and 4 small
    // messages make 10485784 bytes.
    const std::vector<uint8_t>& m = (i % 16 == 15) ? big : small;
    b.insert(b.end(), m.begin(), m.end());
  }
  return b;
}

// Feeds `bytes` through a socketpair from a writer thread while `consume`
// drains the other end; returns the seconds the whole transfer took.
template <typename Consume>
double transfer(const std::vector<uint8_t>& bytes, Consume consume) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  // Only the reading end is non-blocking; the writer blocks while the socket buffer is full and so
  // keeps pace with the reader.
  fcntl(sv[0], F_SETFL, O_NONBLOCK);
  const auto start = Clock::now();
  std::thread writer([&] {
    size_t off = 0;
    while (off < bytes.size()) {
      // A write may take only part of the rest, so off advances by what was accepted.
      ssize_t w = write(sv[1], bytes.data() + off, bytes.size() - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    // Closing this end gives the reader its end of stream, which ends the consume loops.
    close(sv[1]);
  });
  consume(sv[0]);
  // consume has to drain the stream before it returns, because a writer blocked on a full buffer
  // would never be joined.
  writer.join();
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  close(sv[0]);
  return s;
}

// Blocks until fd has data or has reached end of stream, which select also reports as readable. fd
// must be below FD_SETSIZE.
void waitReadable(int fd) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  select(fd + 1, &set, nullptr, nullptr, nullptr);
}

void BM_PackageMessages10MB(benchmark::State& state) {
  const std::vector<uint8_t> bytes = burst();
  double package_s = 0, floor_s = 0;
  int64_t messages = 0;
  for (auto _ : state) {
    package_s += transfer(bytes, [&](int fd) {
      ZulTest client("localhost", 8877, 0);
      client.useSocket(fd);
      for (;;) {
        waitReadable(fd);
        const int n = client.packageMessages();
        // Tested before n <= 0, so a pending result leads to another wait and is not taken for the
        // end.
        if (n == ZUL_RECV_PENDING) continue;
        if (n <= 0) break;
        messages += n;
        for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(client.getResponse());
      }
    });
  }
  for (int64_t i = 0; i < state.iterations(); ++i) {
    floor_s += transfer(bytes, [&](int fd) {
      // The same bytes taken with plain reads into one buffer, no framing.
      std::vector<uint8_t> buf(2000);
      for (;;) {
        waitReadable(fd);
        const ssize_t r = read(fd, buf.data(), buf.size());
        // Only end of stream stops the loop; a read that returns -1 goes back to waiting.
        if (r == 0) break;
        benchmark::DoNotOptimize(buf.data());
      }
    });
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
  state.counters["msgs_per_s"] =
      benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
  state.counters["floor_ratio"] = floor_s > 0 ? package_s / floor_s : 0;
}
// Wall time is used because the writer thread's work and the waits in select are missing from the
// main thread's CPU time.
BENCHMARK(BM_PackageMessages10MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
