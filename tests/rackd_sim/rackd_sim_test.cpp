// End-to-end tests of the rackd-sim program over loopback. Each case runs in
// its own network namespace, so the server listens on its default port.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "byte_order.h"
#include "sim_harness.h"

namespace sim_test {
namespace {

// The port expected when no --port is given. Connections go through server.port() instead, so they
// also work when another port is chosen.
constexpr uint16_t kDefaultPort = 8877;

// Each test gets its own fixture and with it its own server process. start() has to come before
// connect() and healthy(), since both take the port from the running server.
class RackdSimTest : public ::testing::Test {
 protected:
  // A failed ASSERT_TRUE returns from this helper only; the test body carries on with its next
  // line.
  void start(const std::vector<std::string>& args = {}, bool control = false,
             const std::string& stderr_path = "") {
    ASSERT_TRUE(server.start(args, control, stderr_path));
  }
  // Uses EXPECT_TRUE because the ASSERT macros cannot return from a function with a result; the
  // client is handed back even if the connection failed.
  std::unique_ptr<SimClient> connect() {
    auto c = std::make_unique<SimClient>();
    EXPECT_TRUE(c->connect(server.port()));
    return c;
  }
  // True iff a fresh client gets a correct answer to a local BPA query.
  bool healthy() {
    // The length of 8 fits the server's default setup. With the sample configuration the same
    // query yields 4 bytes, so this check does not suit a test that loads it.
    SimClient c;
    HsMessage reply;
    return c.connect(server.port()) &&
           c.ask(request(HS_QUERY, QUERY_BPAS_REQUEST, 0, {}), &reply) &&
           reply.hsGetMinorOpcode() == QUERY_BPAS_RESPONSE && reply.payload_len == 8;
  }

  // Every case ends with a clean shutdown, so a fault the server met on the
  // way (a sanitizer report ends it with a failure status) fails the case.
  void TearDown() override {
    // Tests that stop the server themselves have already checked its exit status.
    if (server.running()) {
      EXPECT_EQ(server.stop(SIGTERM), 0);
    }
  }

  SimProcess server;
};

TEST_F(RackdSimTest, StartsWithNoArgumentsOnThePortOfTheClient) {
  start();
  EXPECT_EQ(server.port(), kDefaultPort);
  EXPECT_TRUE(healthy());
  EXPECT_EQ(server.stop(SIGINT), 0);  // SIGTERM ends every other case
}

TEST_F(RackdSimTest, AnswersEveryRequestKindOnOneConnection) {
  start();
  auto c = connect();
  struct Case {
    const char* name;
    HsMessage req;
    uint8_t major, minor;
  };
  Bytes ip = {1, 1, 1, 1};
  Bytes reg(12), mask(16);
  // The requests share one connection, so a reply of the wrong length would upset the cases after
  // it. Vport 16 answers the CSP name request with 0x58, while the same packet sent to vport 8, a
  // BPA, gets 0x59. The unknown opcode stands last, so no other case depends on what the
  // connection does after an error.
  const Case cases[] = {
      {"local BPAs", request(0x10, 0x11, 0, {}), 0x10, 0x12},
      {"local CSPs", request(0x10, 0x14, 0, {}), 0x10, 0x15},
      {"global BPAs", request(0x10, 0x1A, 0, {}), 0x10, 0x1B},
      {"global CSPs", request(0x10, 0x17, 0, {}), 0x10, 0x18},
      {"remote BPAs", request(0x10, 0x2C, 0, ip), 0x10, 0x2D},
      {"remote CSPs", request(0x10, 0x29, 0, ip), 0x10, 0x2A},
      {"vek MTMS", request(0x10, 0x2F, 0, ip), 0x10, 0x30},
      {"global IPs", request(0x10, 0x26, 0, {}), 0x10, 0x27},
      {"zul registration", request(0x20, 0x31, 0, reg), 0x20, 0x32},
      {"el registration", request(0x20, 0x37, 0, reg), 0x20, 0x38},
      {"mask registration", request(0x20, 0x40, 0, mask), 0x20, 0x41},
      {"BPA NOP", bpaRequest(8, {0x0A, 0x00}), 0x80, 0x55},
      {"JTAG read", bpaRequest(8, hex("71 00 03 00 00 02 72 00 0f 01 01 00 00 00 00 12 34")), 0x80,
       0x55},
      {"CSP name", cspRequest(16, cspHead(1, 1, 2)), 0x40, 0x58},
      {"CSP to a BPA", cspRequest(8, cspHead(1, 1, 2)), 0x40, 0x59},
      {"unknown major", request(0x42, 0x00, 0, {}), 0xB0, 0x00},
  };
  for (const Case& k : cases) {
    HsMessage reply;
    ASSERT_TRUE(c->ask(k.req, &reply)) << k.name;
    EXPECT_EQ(reply.hsGetMajorOpcode(), k.major) << k.name;
    EXPECT_EQ(reply.hsGetMinorOpcode(), k.minor) << k.name;
  }
}

TEST_F(RackdSimTest, RequestsArrivingByteByByteAndInBurstsAreFramed) {
  start();
  auto c = connect();
  // One byte per send.
  const Bytes one = wire(cspRequest(16, cspHead(1, 1, 3)));
  // TCP keeps no message boundaries, so the server has to collect bytes until header and payload
  // are complete.
  for (uint8_t b : one) ASSERT_TRUE(c->sendBytes({b}));
  HsMessage reply;
  ASSERT_TRUE(c->receive(&reply));
  EXPECT_EQ(reply.hsGetMinorOpcode(), CSP_RESPONSE);
  // Many requests in one send: every reply comes back, in order.
  Bytes burst;
  // The second payload byte comes back in the reply and serves as a tag; 200 values fit in a byte
  // without repeating, so a lost or swapped reply shows.
  for (int i = 0; i < 200; ++i) {
    const Bytes w = wire(bpaRequest(8, {0x0A, static_cast<uint8_t>(i)}));
    burst.insert(burst.end(), w.begin(), w.end());
  }
  ASSERT_TRUE(c->sendBytes(burst));
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(c->receive(&reply)) << i;
    ASSERT_EQ(reply.payload_len, 2);
    EXPECT_EQ(reply.payload[1], static_cast<uint8_t>(i));
  }
}

TEST_F(RackdSimTest, ServesManyClientsAtOnce) {
  start();
  std::vector<std::unique_ptr<SimClient>> clients;
  for (int i = 0; i < 60; ++i) clients.push_back(connect());
  for (int round = 0; round < 5; ++round) {
    // Everyone sends before anyone reads, so requests from 60 connections are open together; the
    // index in the payload reveals a reply that went to the wrong client.
    for (size_t i = 0; i < clients.size(); ++i) {
      ASSERT_TRUE(clients[i]->send(bpaRequest(8, {0x0A, static_cast<uint8_t>(i)})));
    }
    for (size_t i = 0; i < clients.size(); ++i) {
      HsMessage reply;
      ASSERT_TRUE(clients[i]->receive(&reply)) << "client " << i;
      EXPECT_EQ(reply.payload[1], static_cast<uint8_t>(i)) << "client " << i;
    }
  }
}

TEST_F(RackdSimTest, BadInputHurtsOnlyItsSender) {
  start();
  // Connected before the bad senders and questioned after each of them, to show that its own
  // connection is unaffected.
  auto bystander = connect();
  HsMessage reply;
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"bad BOP probe", hex("ab ab ab ac")},
      {"garbage", Bytes(5000, 0x42)},
      {"bad BOP after a good request",
       [] {
         Bytes b = wire(bpaRequest(8, {0x0A, 0}));
         // Two bytes are enough: the second already differs from the BOP, and the server must
         // answer without waiting for the rest of a header that never comes.
         b.insert(b.end(), {0xAB, 0x00});
         return b;
       }()},
  };
  for (const Case& k : cases) {
    SimClient bad;
    ASSERT_TRUE(bad.connect(server.port()));
    ASSERT_TRUE(bad.sendBytes(k.bytes)) << k.name;
    HsMessage got;
    ASSERT_TRUE(bad.receive(&got)) << k.name;
    if (got.hsGetMajorOpcode() == HS_BPA_PASS_THROUGH) {
      ASSERT_TRUE(bad.receive(&got)) << k.name;  // the good request's reply came first
    }
    EXPECT_EQ(got.hsGetMajorOpcode(), HS_ERROR) << k.name;
    // The error code travels low byte first: e8 03 00 00 is 0x3E8, or 1000.
    EXPECT_EQ(toHex(payloadOf(got)), "e8 03 00 00") << k.name;  // HS_INVALID_PACKET
    EXPECT_TRUE(bad.closedByPeer()) << k.name;
    ASSERT_TRUE(bystander->ask(request(0x10, 0x14, 0, {}), &reply)) << k.name;
    EXPECT_EQ(reply.hsGetMinorOpcode(), QUERY_CSPS_RESPONSE) << k.name;
  }
}

TEST_F(RackdSimTest, OversizeLengthIsRefusedAndTheStreamGoesOn) {
  start();
  auto c = connect();
  HsMessage big = cspRequest(16, {});
  // The length is patched after building because 60000 bytes do not fit the 2000-byte payload area
  // of a message; the header and the filler are therefore joined by hand.
  big.hsGetHdrPtr()->setLength(60000);
  Bytes stream(big.header, big.header + HS_HEADER_SIZE);
  stream.insert(stream.end(), 60000, 0x00);
  const Bytes nop = wire(bpaRequest(8, {0x0A, 0x09}));
  stream.insert(stream.end(), nop.begin(), nop.end());
  ASSERT_TRUE(c->sendBytes(stream));
  HsMessage reply;
  ASSERT_TRUE(c->receive(&reply));
  EXPECT_EQ(reply.hsGetMajorOpcode(), HS_ERROR);
  // The refusal names the vport of the refused request.
  EXPECT_EQ(reply.hsGetVport(), 16u);
  ASSERT_TRUE(c->receive(&reply));
  // The server has to skip exactly 60000 bytes; one more or less and the next BOP would not be
  // found where it starts.
  EXPECT_EQ(toHex(payloadOf(reply)), "5b 09");
}

TEST_F(RackdSimTest, ClientsVanishingMidMessageLeaveItHealthy) {
  start();
  const Bytes req = wire(cspRequest(16, cspHead(1, 1, 2)));
  // The cuts fall inside the BOP, inside the header, right after the 30-byte header and three
  // bytes into the payload, so the server is left waiting in different states.
  for (size_t cut : {size_t{1}, size_t{12}, size_t{30}, size_t{33}}) {
    SimClient c;
    ASSERT_TRUE(c.connect(server.port()));
    ASSERT_TRUE(c.sendBytes(Bytes(req.begin(), req.begin() + static_cast<std::ptrdiff_t>(cut))));
    c.close();
  }
  // A reset connection with unread replies.
  {
    SimClient c;
    ASSERT_TRUE(c.connect(server.port()));
    ASSERT_TRUE(c.sendBytes(req));
    // Lingering switched on with a time of zero makes close send a reset instead of an orderly
    // end, so the server may meet an error while reading or writing.
    linger l = {1, 0};
    setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  EXPECT_TRUE(healthy());
  EXPECT_TRUE(server.running());
}

TEST_F(RackdSimTest, HalfClosedClientStillGetsItsReplies) {
  start();
  auto c = connect();
  ASSERT_TRUE(c->send(bpaRequest(8, {0x64, 0x00})));
  // The server now reads end of stream, but may not close until the pending reply has gone out.
  ASSERT_EQ(shutdown(c->fd(), SHUT_WR), 0);
  HsMessage reply;
  ASSERT_TRUE(c->receive(&reply));
  EXPECT_EQ(toHex(payloadOf(reply)), "00 00 00 01");
  EXPECT_TRUE(c->closedByPeer());
}

// What the test client's "socket attack" does: 35 connections, each sends one
// request or a bad BOP, all closed without reading.
TEST_F(RackdSimTest, SurvivesTheSocketAttack) {
  start();
  // Stays connected through the three rounds; its answer after each one is the real check, and the
  // results of the sends below are not looked at.
  auto main_client = connect();
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<SimClient>> attack;
    for (int i = 0; i < 35; ++i) {
      attack.push_back(connect());
      switch (i % 4) {
        case 0:
          attack.back()->send(request(0x10, 0x11, 0, {}));
          break;
        case 1:
          attack.back()->send(request(0x10, 0x14, 0, {}));
          break;
        case 2:
          attack.back()->sendBytes(hex("ab ab ab ac"));
          break;
        case 3:
          attack.back()->send(bpaRequest(0, {0x0A, 0x00}));
          break;
      }
    }
    // Destroying the clients drops 35 connections together, with their replies unread.
    attack.clear();
    HsMessage reply;
    ASSERT_TRUE(main_client->ask(request(0x10, 0x11, 0, {}), &reply));
    EXPECT_EQ(reply.hsGetMinorOpcode(), QUERY_BPAS_RESPONSE);
  }
  EXPECT_TRUE(healthy());
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// Reads messages until a DCA notification arrives.
bool nextAsync(SimClient& c, HsMessage* m) {
  // Other messages are skipped and lost to the caller. The loop ends with false once receive()
  // fails, so a missing notification cannot hang the test as long as receive() gives up.
  while (c.receive(m)) {
    if (m->hsGetMajorOpcode() == HS_ASYNC && m->hsGetMinorOpcode() == BPA_ASYNC) return true;
  }
  return false;
}

TEST_F(RackdSimTest, SignalSendsANotificationToEveryClient) {
  start();
  auto a = connect();
  auto b = connect();
  HsMessage m;
  // A connect can succeed while the connection still sits in the kernel's queue; a completed round
  // trip proves that the server has it, so the signal cannot come too early.
  ASSERT_TRUE(a->ask(request(0x10, 0x11, 0, {}), &m));  // both are accepted now
  ASSERT_TRUE(b->ask(request(0x10, 0x11, 0, {}), &m));
  ASSERT_EQ(kill(server.pid(), SIGUSR1), 0);
  HsMessage first_a, first_b;
  ASSERT_TRUE(nextAsync(*a, &first_a));
  ASSERT_TRUE(nextAsync(*b, &first_b));
  // Both clients must get the same bytes, sequence number included: one event sent twice, not two
  // events.
  EXPECT_EQ(toHex(wire(first_a)), toHex(wire(first_b)));
  ASSERT_EQ(first_a.payload_len, 32);
  EXPECT_EQ(first_a.payload[0], 0x7A);
  EXPECT_EQ(first_a.payload[2], 'A');
  // Sent only after the first notification has arrived, because pending standard signals of one
  // kind merge instead of queueing.
  ASSERT_EQ(kill(server.pid(), SIGUSR1), 0);
  HsMessage second;
  ASSERT_TRUE(nextAsync(*a, &second));
  EXPECT_EQ(second.payload[2], 'L');
  // Bytes 6 and 7 hold the sequence number, high byte first. The sum is an int, so this expects no
  // wrap from 0xFFFF to 0.
  EXPECT_EQ(wire::getBe16(second.payload + 6), wire::getBe16(first_a.payload + 6) + 1);
}

TEST_F(RackdSimTest, TimerSendsNotificationsWithRisingSequence) {
  start({"--async-every", "20"});
  auto c = connect();
  HsMessage m;
  ASSERT_TRUE(nextAsync(*c, &m));
  // The first number seen is just the starting point, as the timer may have fired before this
  // client was connected.
  uint16_t last = wire::getBe16(m.payload + 6);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(nextAsync(*c, &m));
    const uint16_t seq = wire::getBe16(m.payload + 6);
    EXPECT_EQ(seq, last + 1);
    last = seq;
  }
}

TEST_F(RackdSimTest, ControlLinesOnStandardInput) {
  start({"--stdin"}, true);
  auto c = connect();
  HsMessage m;
  // This round trip makes sure the client is accepted before the control line triggers a
  // notification.
  ASSERT_TRUE(c->ask(request(0x10, 0x11, 0, {}), &m));
  ASSERT_TRUE(server.control("async P 9"));
  ASSERT_TRUE(nextAsync(*c, &m));
  EXPECT_EQ(m.payload[2], 'P');
  EXPECT_EQ(m.hsGetVport(), 9u);
  // An unknown line must not end the server or stop it from reading, or the quit below would have
  // no effect.
  ASSERT_TRUE(server.control("nonsense"));
  ASSERT_TRUE(server.control("status"));
  ASSERT_TRUE(server.control("quit"));
  EXPECT_TRUE(c->closedByPeer());
  // Passes no signal, since quit alone has to bring the server to exit status 0.
  EXPECT_EQ(server.stop(0), 0);
}

TEST_F(RackdSimTest, VerboseLogHasALinePerRequestAndReply) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char dir[] = "/tmp/rackd-sim-test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string log = std::string(dir) + "/stderr";
  start({"-v"}, false, log);
  auto c = connect();
  HsMessage reply;
  ASSERT_TRUE(c->ask(bpaRequest(8, {0x0A, 0x00}), &reply));
  // Uses send() because an acknowledgement gets no reply, and ask() would wait for one.
  ASSERT_TRUE(
      c->send(request(0x80, 0x51, 9, hex("71 00 03 00 00 02 41 00 00 01 00 00 00 00 00 00 05"))));
  ASSERT_TRUE(c->ask(request(0x10, 0x11, 0, {}), &reply));  // the acknowledgement is logged by now
  c->close();
  EXPECT_EQ(server.stop(SIGTERM), 0);
  // Read after the server has ended, when nothing more can be added to the log.
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  // Requests are marked -> and replies <-. The fragments are searched one by one, so their order
  // in the log is not checked.
  const std::string expected[] = {
      "connected",
      "-> major 80 minor 54 vport 8 length 2",
      "<- major 80 minor 55 vport 8 length 2",
      "DCA acknowledgement recorded, not answered vport 9",
      "<- major 10 minor 12 vport 0 length 8",
  };
  for (const std::string& e : expected) EXPECT_NE(text.str().find(e), std::string::npos) << e;
  std::remove(log.c_str());
  rmdir(dir);
}

TEST_F(RackdSimTest, AcknowledgementsGetNoReply) {
  start();
  auto c = connect();
  const Bytes ack = hex("71 00 01 00 00 02 41 00 00 01 00 00 00 00 00 00 01");
  // The test client writes the 30 header bytes and the 17 payload bytes apart.
  const Bytes w = wire(request(0x80, 0x51, 8, ack, 1));
  ASSERT_TRUE(c->sendBytes(Bytes(w.begin(), w.begin() + 30)));
  ASSERT_TRUE(c->sendBytes(Bytes(w.begin() + 30, w.end())));
  HsMessage reply;
  // The tag 77 tells the replies apart: had the acknowledgement been answered, that answer would
  // be read first.
  ASSERT_TRUE(c->ask(bpaRequest(8, {0x0A, 0x77}), &reply));
  EXPECT_EQ(toHex(payloadOf(reply)), "5b 77");
}

// A client that sends without reading must not hold up anyone else, and
// gets every reply once it reads.
TEST_F(RackdSimTest, SlowReaderDoesNotBlockOthers) {
  start();
  auto slow = connect();
  auto quick = connect();
  constexpr int kRequests = 30000;  // about 1 MB of replies
  const Bytes one = wire(bpaRequest(8, {0x0A, 0x00}));
  Bytes many;
  // One request is 30 header bytes and 2 payload bytes, so a batch of 1000 is 32000 bytes.
  for (int i = 0; i < 1000; ++i) many.insert(many.end(), one.begin(), one.end());
  int sent = 0;
  // Non-blocking sends: stop when the server stops reading us.
  while (sent < kRequests) {
    const ssize_t n = ::send(slow->fd(), many.data(), many.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < static_cast<ssize_t>(many.size())) {
      // A partial send counts complete requests: 100 bytes hold 3 of them, and the 4 bytes left
      // over must bring no reply.
      if (n > 0) sent += static_cast<int>(n / one.size());  // whole or not, framing is the
      break;                                                // server's job; count whole ones
    }
    sent += 1000;
  }
  ASSERT_GT(sent, 0);
  HsMessage reply;
  // The slow client has read nothing yet, so these answers show that its backlog does not hold up
  // the server.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(quick->ask(request(0x10, 0x14, 0, {}), &reply)) << i;
    EXPECT_EQ(reply.hsGetMinorOpcode(), QUERY_CSPS_RESPONSE);
  }
  for (int i = 0; i < sent; ++i) {
    ASSERT_TRUE(slow->receive(&reply)) << i << " of " << sent;
    ASSERT_EQ(toHex(payloadOf(reply)), "5b 00") << i;
  }
}

// Out of descriptors, connections wait in the backlog; each one that leaves
// lets the next waiting one in.
TEST_F(RackdSimTest, DescriptorShortageDelaysClientsWithoutLosingThem) {
  start();
  const rlimit few = {16, 16};
  // Lowers the limit of the running server alone; the test process keeps its own descriptors for
  // the clients.
  ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, &few, nullptr), 0);
  std::vector<std::unique_ptr<SimClient>> clients;
  HsMessage reply;
  size_t waiting = 0;
  for (;;) {
    ASSERT_LT(clients.size(), 40u) << "the descriptor limit did not bite";
    clients.push_back(connect());
    ASSERT_TRUE(clients.back()->send(bpaRequest(8, {0x0A, 0x00})));
    // The kernel completes connections by itself, so connect() and send() work even when the
    // server cannot accept. Silence for the given time is what identifies the waiting client.
    if (!clients.back()->receive(&reply, 1000)) {
      waiting = clients.size() - 1;
      break;
    }
  }
  // Frees one descriptor in the server. The waiting client's request already lies in its socket
  // and must be answered without being sent again.
  clients[0]->close();
  ASSERT_TRUE(clients[waiting]->receive(&reply));
  EXPECT_EQ(toHex(payloadOf(reply)), "5b 00");
  ASSERT_TRUE(clients[waiting]->ask(bpaRequest(8, {0x0A, 0x01}), &reply));
  EXPECT_EQ(toHex(payloadOf(reply)), "5b 01");
}

TEST_F(RackdSimTest, ConfigFileIsServed) {
  // Port 0 lets the system choose a free port, so the harness has to report the real one.
  start({"--config", ZUL_SOURCE_DIR "/rackd-sim/rackd-sim.conf", "--port", "0"});
  EXPECT_NE(server.port(), 0);
  auto c = connect();
  HsMessage reply;
  ASSERT_TRUE(c->ask(request(0x10, 0x11, 0, {}), &reply));
  EXPECT_EQ(toHex(payloadOf(reply)), "08 00 00 00");
  ASSERT_TRUE(
      c->ask(bpaRequest(8, hex("71 00 01 00 00 02 72 00 01 01 01 00 00 00 00 12 34")), &reply));
  // Each byte takes three characters in the hex text, so 48 skips 16 bytes; the comparison runs to
  // the end, so exactly four data bytes must follow.
  EXPECT_EQ(toHex(payloadOf(reply)).substr(48), "ca fe f0 0d");
}

// Covers a port above 65535, a negative one, a value that is no number, a configuration that
// cannot be opened, a stray argument and an unknown option. No fixture is needed, as each case
// owns a process that must fail to start.
TEST(RackdSimStartTest, RefusesBadCommandLinesAndConfigs) {
  struct Case {
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{"--port", "70000"}},
      {{"--port", "-1"}},
      {{"--async-every", "x"}},
      {{"--config", "/nonexistent.conf"}},
      {{"stray"}},
      {{"--bogus"}},
  };
  for (const Case& c : cases) {
    SimProcess p;
    EXPECT_FALSE(p.start(c.args)) << c.args[0];
  }
}

TEST_F(RackdSimTest, PortInUseIsReported) {
  start();
  SimProcess second;
  // Without arguments both servers want the default port in the same namespace, so the second must
  // give up while the first keeps serving.
  EXPECT_FALSE(second.start({}));
  EXPECT_TRUE(healthy());
}

}  // namespace
}  // namespace sim_test
