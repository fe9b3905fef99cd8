#ifndef TESTS_RACKD_SIM_SIM_HARNESS_H
#define TESTS_RACKD_SIM_SIM_HARNESS_H

// Runs the rackd-sim program and talks to it over loopback: a process
// wrapper that starts it and waits for its listening line, and a small
// blocking client on the message library. Every wait is bounded.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hs_message.h"
#include "sim_test_util.h"

namespace sim_test {

class SimProcess {
 public:
  SimProcess() = default;
  ~SimProcess();  // kills a server still running
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // Starts ZUL_BIN_DIR/rackd-sim with `args` and waits up to 10 s for its
  // listening line. With `control`, its standard input is a pipe for
  // control(). With `stderr_path`, its standard error goes to that file.
  // Returns false (and kills it) when no line came.
  bool start(const std::vector<std::string>& args, bool control = false,
             const std::string& stderr_path = "");
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  bool running();
  bool control(const std::string& line);
  // Sends `sig` and returns the exit status, or -1 if it did not exit within
  // 10 s (it is then killed). A death by signal gives 128 + the signal.
  int stop(int sig);

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  uint16_t port_ = 0;
};

class SimClient {
 public:
  SimClient() = default;
  ~SimClient();
  SimClient(const SimClient&) = delete;
  SimClient& operator=(const SimClient&) = delete;

  bool connect(uint16_t port);
  void close();
  int fd() const { return fd_; }

  bool sendBytes(const Bytes& bytes);
  bool send(const HsMessage& m) { return sendBytes(wire(m)); }
  // Reads the next message, waiting up to timeout_ms for it.
  bool receive(HsMessage* m, int timeout_ms = 10000);
  // Sends `m` and reads the next message.
  bool ask(const HsMessage& m, HsMessage* reply) { return send(m) && receive(reply); }
  // True iff the server closes the connection within timeout_ms (any bytes
  // still arriving are read and dropped).
  bool closedByPeer(int timeout_ms = 10000);

 private:
  bool fill(size_t want, int timeout_ms);
  int fd_ = -1;
  Bytes in_;
};

}  // namespace sim_test

#endif  // TESTS_RACKD_SIM_SIM_HARNESS_H
