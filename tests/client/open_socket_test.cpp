// openSocket against a loopback listener made by the test. Runs in its own
// network namespace, so the ports are free.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client_fixture.h"

namespace {

// A listening socket on 127.0.0.1 at an ephemeral port.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a));
    EXPECT_EQ(0, listen(fd_, 8));
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  int accept() { return ::accept(fd_, nullptr, nullptr); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(ClientOpenSocket, ConnectsNonBlockingAndSaysSo) {
  Listener server;
  ZulTest client("127.0.0.1", server.port(), 0xdeadbeef);
  CaptureCout cap;
  const int fd = client.openSocket();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fd, client.fd);
  EXPECT_EQ("Socket Open.\n", cap.take());
  EXPECT_EQ(O_NONBLOCK, fcntl(fd, F_GETFL) & O_NONBLOCK);

  // The connection carries requests to the server.
  const int conn = server.accept();
  ASSERT_GE(conn, 0);
  client.sendLocalBpaQuery();
  uint8_t buf[64];
  size_t got = 0;
  while (got < 30) {
    ssize_t r = read(conn, buf + got, sizeof buf - got);
    ASSERT_GT(r, 0);
    got += static_cast<size_t>(r);
  }
  EXPECT_EQ(30u, got);
  EXPECT_EQ(0x11, buf[5]);
  close(conn);
  close(fd);
}

TEST(ClientOpenSocket, NothingListening) {
  int port;
  {
    Listener gone;
    port = gone.port();
  }
  ZulTest client("127.0.0.1", port, 0xdeadbeef);
  CaptureCout cap;
  EXPECT_EQ(-2, client.openSocket());
  EXPECT_EQ("Failed to connect to socket\n", cap.take());
  // The unconnected socket is not left behind for later sends to write to.
  EXPECT_EQ(-1, client.fd);
  client.sendLocalBpaQuery();
}

TEST(ClientOpenSocket, HostDoesNotResolve) {
  ZulTest client("no-such-host.invalid", 8877, 0xdeadbeef);
  CaptureCout cap;
  EXPECT_EQ(-1, client.openSocket());
  EXPECT_EQ("error : unable to resolve hostname\n", cap.take());
  EXPECT_EQ(-1, client.fd) << "no socket created";
}

}  // namespace
