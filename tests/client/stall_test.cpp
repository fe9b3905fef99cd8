// A server that stops reading: every request leaves whole or is refused in
// one line, and a request cut on the wire ends the connection. And a server
// that never stops sending: one receive pass takes one buffer's worth.

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>

#include "client_fixture.h"
#include "zul_main.h"

namespace {

constexpr int kShortWaitMs = 50;

// Count of lines of `text` that begin with `prefix`.
int linesStarting(const std::string& text, const std::string& prefix) {
  int n = 0;
  size_t at = 0;
  while (at < text.size()) {
    if (text.compare(at, prefix.size(), prefix) == 0) ++n;
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return n;
}

// Writes filler from the client's end until its socket buffer is full.
size_t fillSocket(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  static const uint8_t kFiller[1024] = {};
  size_t total = 0;
  for (;;) {
    const ssize_t w = send(fd, kFiller, sizeof kFiller, MSG_DONTWAIT);
    if (w <= 0) break;
    total += static_cast<size_t>(w);
  }
  return total;
}

struct StallCase {
  const char* name;
  std::function<bool(ZulTest&)> send;
  size_t wire_size;  // bytes of the (first) request
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

const std::vector<StallCase>& stallCases() {
  static const std::vector<StallCase> cases = {
      {"LocalBpaQuery", [](ZulTest& z) { return z.sendLocalBpaQuery(); }, 30},
      {"RegistrationMask",
       [](ZulTest& z) { return z.sendRegistrationMaskRequest(0x01010101, 1, 0x1f); }, 46},
      {"BpaDebug2500",
       [](ZulTest& z) {
         static const std::vector<uint8_t> cmd(2500, 0x0A);
         return z.sendBpaDebug(8, cmd.data(), static_cast<int>(cmd.size()));
       },
       2530},
      {"BadBop", [](ZulTest& z) { return z.sendBadBop(); }, 4},
      {"DcaAsyncAck", [](ZulTest& z) { return z.sendDcaAsyncAck(1, 2, 3, 4); }, 47},
      {"ClearScratchPadStopsAtFirst", [](ZulTest& z) { return z.sendCspClearScratchPad(8); }, 51},
  };
  return cases;
}

class StallTest : public ClientFixture, public ::testing::WithParamInterface<StallCase> {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    client_.write_wait_ms = kShortWaitMs;
  }
};

// Nothing of the request fits: one line, not sent, the connection stays,
// and once the server reads again the next request leaves whole.
TEST_P(StallTest, NothingLeftIsReportedAndTheConnectionStays) {
  const StallCase& c = GetParam();
  const size_t filler = fillSocket(client_.fd);
  ASSERT_GT(filler, 0u);
  CaptureCout cap;
  EXPECT_FALSE(c.send(client_));
  const std::string printed = cap.take();
  EXPECT_EQ(1, linesStarting(printed, "Request ")) << printed;
  EXPECT_NE(std::string::npos, printed.find("Request not sent: the server took none of its " +
                                            std::to_string(c.wire_size) + " bytes within 50 ms.\n"))
      << printed;
  EXPECT_EQ(1u, client_.requests_refused);
  EXPECT_EQ(0u, client_.requests_sent);
  EXPECT_FALSE(client_.connection_cut);
  EXPECT_EQ(filler, sent().size()) << "no byte of the request may be on the wire";

  EXPECT_TRUE(c.send(client_));
  const Bytes wire = sent();
  EXPECT_GE(wire.size(), c.wire_size);
  EXPECT_EQ(0xAB, wire[0]);
  EXPECT_FALSE(client_.connection_cut);
}

INSTANTIATE_TEST_SUITE_P(Requests, StallTest, ::testing::ValuesIn(stallCases()),
                         [](const ::testing::TestParamInfo<StallCase>& i) { return i.param.name; });

using CutTest = ClientFixture;

// Part of a request is on the wire when the server stops reading: one line,
// and the connection is shut down so that the server sees its end right
// after the part, never a request glued to the cut one.
TEST_F(CutTest, PartOnTheWireEndsTheConnection) {
  client_.write_wait_ms = kShortWaitMs;
  int small = 4096;
  ASSERT_EQ(0, setsockopt(client_.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
  std::vector<uint8_t> cmd(60000);
  for (size_t i = 0; i < cmd.size(); ++i) cmd[i] = static_cast<uint8_t>(i * 13);
  CaptureCout cap;
  EXPECT_FALSE(client_.sendBpaDebug(8, cmd.data(), static_cast<int>(cmd.size())));
  const std::string printed = cap.take();
  EXPECT_TRUE(client_.connection_cut);
  EXPECT_EQ(1u, client_.requests_refused);

  // Everything the server can ever read: the part, then the end.
  Bytes wire;
  uint8_t buf[4096];
  for (;;) {
    struct pollfd p = {peer_, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 5000));
    const ssize_t r = read(peer_, buf, sizeof buf);
    ASSERT_GE(r, 0);
    if (r == 0) break;
    wire.insert(wire.end(), buf, buf + r);
  }
  ASSERT_GT(wire.size(), 30u);
  ASSERT_LT(wire.size(), 30u + cmd.size());
  EXPECT_TRUE(std::equal(wire.begin() + 30, wire.end(), cmd.begin()));
  EXPECT_EQ("Sending BPA Command: ", printed.substr(0, 21));
  EXPECT_NE(std::string::npos,
            printed.find("\nRequest cut after " + std::to_string(wire.size()) +
                         " of 60030 bytes: the server took no more within 50 ms; closing the "
                         "connection.\n"))
      << printed;
  EXPECT_EQ(1, linesStarting(printed, "Request "));

  // Nothing further is written; the receive path reports the end.
  EXPECT_FALSE(client_.sendLocalBpaQuery());
  EXPECT_EQ("Request not sent: the connection was closed after a cut request.\n", cap.take());
  EXPECT_EQ(2u, client_.requests_refused);
  EXPECT_EQ(0, client_.packageMessages());
}

// The acknowledgement is two writes; a server that takes the first but not
// the second gets a cut acknowledgement, so the connection ends as well.
TEST_F(CutTest, AcknowledgementCutAfterItsHeader) {
  int pipe_fds[2];
  ASSERT_EQ(0, pipe(pipe_fds));
  ASSERT_GE(fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096), 4096);
  ZulTest client("localhost", 8877, 0xdeadbeef);
  client.useSocket(pipe_fds[1]);
  client.write_wait_ms = kShortWaitMs;
  // Room for exactly the 30-byte header in the pipe's one page.
  const std::vector<uint8_t> filler(4096 - 30, 0);
  ASSERT_EQ(static_cast<ssize_t>(filler.size()), write(pipe_fds[1], filler.data(), filler.size()));
  CaptureCout cap;
  EXPECT_FALSE(client.sendDcaAsyncAck(1, 2, 3, 4));
  EXPECT_EQ(
      "Request cut after 30 of 47 bytes: the server took no more within 50 ms; closing the "
      "connection.\n",
      cap.take());
  EXPECT_TRUE(client.connection_cut);
  std::vector<uint8_t> got(8192);
  const ssize_t r = read(pipe_fds[0], got.data(), got.size());
  EXPECT_EQ(4096, r);
  EXPECT_EQ(0xAB, got[4096 - 30]);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

// A write error (the server has gone) is not a refusal: nothing is printed
// and the receive path reports the closed connection.
TEST_F(CutTest, WriteErrorIsLeftToTheReceivePath) {
  closePeer();
  CaptureCout cap;
  EXPECT_FALSE(client_.sendLocalBpaQuery());
  EXPECT_EQ("", cap.take());
  EXPECT_EQ(0u, client_.requests_refused);
  EXPECT_FALSE(client_.connection_cut);
  EXPECT_EQ(0, client_.packageMessages());
}

// The interpreter counts a command only when it put something on the wire.
TEST_F(CutTest, RefusedCommandIsNotCounted) {
  client_.write_wait_ms = kShortWaitMs;
  buildCommandList();
  const struct {
    const char* line;
    int counted;  // once the server reads again
  } commands[] = {{"qlb\n", 1}, {"ccs\n", 1}, {"bn\n", 1}, {"help\n", 0}};
  for (const auto& c : commands) {
    const size_t filler = fillSocket(client_.fd);
    int32_t outstanding = 0;
    CaptureCout cap;
    std::istringstream in(c.line);
    parseIstream(in, outstanding, client_);
    EXPECT_EQ(0, outstanding) << c.line << cap.take();
    EXPECT_EQ(filler, sent().size()) << c.line;
    std::istringstream again(c.line);
    parseIstream(again, outstanding, client_);
    EXPECT_EQ(c.counted, outstanding) << c.line;
    sent();
  }
}

// One receive pass takes at most one buffer's worth, so a long burst is
// served in many passes, each queueing a bounded number of messages, in
// arrival order and without loss.
TEST_F(CutTest, ReceivePassIsBounded) {
  constexpr int kMessages = 4000;  // 120000 bytes
  Bytes burst;
  for (int i = 0; i < kMessages; ++i) {
    const Bytes one = hsHeader(0x10, 0x99, 0, static_cast<uint32_t>(i));
    burst.insert(burst.end(), one.begin(), one.end());
  }
  int sndbuf = 1 << 20;
  setsockopt(peer_, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf);
  serve(burst);
  int passes = 0;
  size_t largest = 0;
  uint32_t next = 0;
  while (next < kMessages && passes < 1000) {
    const int r = client_.packageMessages();
    ++passes;
    ASSERT_GT(r, 0) << "pass " << passes;
    largest = std::max(largest, client_.in_queue.size());
    while (!client_.in_queue.empty()) {
      const HsMessage m = client_.getResponse();
      ASSERT_EQ(next, m.hsGetVport());
      ++next;
    }
  }
  EXPECT_EQ(static_cast<uint32_t>(kMessages), next);
  EXPECT_LE(largest, 16384u / 30 + 1);
  EXPECT_GE(passes, 120000 / 16384);
  EXPECT_EQ(ZUL_RECV_PENDING, client_.packageMessages());
}

}  // namespace
