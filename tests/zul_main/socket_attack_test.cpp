// "socket attack": 35 short-lived connections, each used once and closed,
// the main connection untouched. Each case runs in its own network namespace,
// so port 8877 is ours.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <string>

#include "test_support.h"
#include "zul_main.h"
#include "zul_test.h"

namespace {

using ::testing::HasSubstr;

class SocketAttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    buildCommandList();
    vport = 8;
  }
};

TEST_F(SocketAttackTest, WithNothingListeningEveryConnectFailsAndNothingLeaks) {
  int before = openDescriptorCount();
  CoutCapture out;
  socketAttack();
  EXPECT_EQ(countOf(out.text(), "Failed to connect to socket\n"), 35u);
  EXPECT_EQ(countOf(out.text(), "Sending BPA Command: a 0 \n"), 8u);
  EXPECT_EQ(countOf(out.text(), "Socket Open."), 0u);
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(SocketAttackTest, EveryConnectionGetsItsRequestAndIsClosed) {
  Listener server(kHardwareServerPort);
  ASSERT_TRUE(server.ok());
  PeerSocket main_connection;
  ZulTest client("localhost", kHardwareServerPort, 0xdeadbeef);
  client.useSocket(main_connection.clientEnd());
  int before = openDescriptorCount();

  CommandStream in(std::string("sa"));
  int32_t count = 0;
  std::string printed;
  {
    CoutCapture out;
    parseIstream(in, count, client);
    printed = out.text();
  }
  EXPECT_EQ(openDescriptorCount(), before);
  EXPECT_EQ(countOf(printed, "Socket Open.\n"), 35u);
  EXPECT_EQ(countOf(printed, "Sending BPA Command: a 0 \n"), 8u);
  EXPECT_EQ(printed.substr(printed.size() - 1), ">");
  EXPECT_EQ(count, 0);

  // The connections wait in the backlog in the order they were made; each
  // carries one request and then ends.
  std::map<std::string, int> kinds;
  for (int i = 0; i < 35; ++i) {
    int conn = server.accept(5000);
    ASSERT_GE(conn, 0) << "connection " << i;
    std::vector<Frame> frames = splitFrames(readUntil(conn, std::string(), 5000));
    close(conn);
    ASSERT_EQ(frames.size(), 1u) << "connection " << i;
    const Frame& f = frames[0];
    std::string kind = f.bop != 0xABABABABu
                           ? "probe"
                           : std::to_string(f.major) + "/" + std::to_string(f.minor) + " " +
                                 std::to_string(f.vport);
    ++kinds[kind];
    static const char* const kExpected[] = {"16/17 0", "16/20 0", "probe", "128/84 0"};
    EXPECT_EQ(kind, kExpected[i % 4]) << "connection " << i;
  }
  EXPECT_EQ(kinds["16/17 0"], 9);
  EXPECT_EQ(kinds["16/20 0"], 9);
  EXPECT_EQ(kinds["probe"], 9);
  EXPECT_EQ(kinds["128/84 0"], 8);

  // Nothing went to the main connection, and it still carries requests.
  EXPECT_EQ(main_connection.drain(), "");
  CommandStream next(std::string("qlb"));
  {
    CoutCapture out;
    parseIstream(next, count, client);
  }
  EXPECT_EQ(splitFrames(main_connection.drain()).size(), 1u);
  EXPECT_EQ(count, 1);
  client.fd = -1;
}

}  // namespace
