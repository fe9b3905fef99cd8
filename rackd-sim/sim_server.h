#ifndef RACKD_SIM_SIM_SERVER_H
#define RACKD_SIM_SIM_SERVER_H

// The event loop of the stand-in hardware server: one thread, one poll over
// the listening socket, every client, a wake-up pipe for signals and, on
// request, standard input. No client can block another: sockets are
// non-blocking, output is buffered per client, and a client whose replies
// pile up is read no further until it takes them.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim_replay.h"
#include "sim_responder.h"
#include "stream_framer.h"

namespace rackd_sim {

struct ServerOptions {
  uint16_t port = 8877;  // 0 picks a free port
  bool verbose = false;
  int async_every_ms = 0;  // 0: no timed notifications
  bool stdin_control = false;
};

// Output held for a client beyond which its requests are no longer read, and
// beyond which it is dropped when a notification would add to it.
constexpr size_t kOutputHighWater = 256 * 1024;
constexpr size_t kOutputLimit = 4 * 1024 * 1024;

class Server {
 public:
  Server(Responder* responder, const ServerOptions& options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1 and the configured port. Returns false after a
  // message on standard error.
  bool listen();
  uint16_t port() const { return port_; }

  // Installs the handlers of SIGINT and SIGTERM (stop), SIGUSR1 (one DCA
  // notification to every client) and ignores SIGPIPE. Only one server per
  // process may install them.
  bool installSignalHandlers();

  // Serves until stopped; returns the exit status.
  int run();

  // Asks run() to return; safe from another thread.
  void stop();

  // From now on requests are answered from `replay` (not owned), and its
  // notifications are sent on their schedule; a stream that cannot be
  // framed is still answered as without it. REQUIRES: called before run().
  void setReplayer(Replayer* replay) { replay_ = replay; }

 private:
  struct Client {
    int fd = -1;
    uint64_t id = 0;
    std::string peer;
    StreamFramer framer;
    std::vector<uint8_t> in;  // received, not yet framed
    size_t in_off = 0;
    std::vector<uint8_t> out;  // replies not yet written
    size_t out_off = 0;
    bool closing = false;  // read no more; close once `out` is written
  };

  void acceptClients();
  void readClient(Client& c);
  void processInput(Client& c);
  void flush(Client& c);
  void queue(Client& c, const HsMessage& m, const char* what);
  void queueBytes(Client& c, const WireBytes& bytes, const char* what);
  void answerFromReplay(Client& c, const HsMessage& m, bool payload_seen);
  void sendDueNotifications();
  void closeClient(int fd, const char* why);
  void broadcastAsync(char kind, uint32_t vport, bool timed);
  void readWakePipe();
  void readControl();
  void controlLine(const std::string& line);
  void log(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void logMessage(const Client& c, const char* dir, const HsMessage& m) const;

  Responder* responder_;
  Replayer* replay_ = nullptr;
  ServerOptions options_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  bool stopping_ = false;
  bool accept_paused_ = false;  // out of descriptors: wait for a client to leave
  bool warned_no_async_ = false;
  bool stdin_open_ = false;
  std::string control_buf_;
  std::vector<uint8_t> read_buf_;  // one recv's worth, shared by every client
  uint64_t next_id_ = 1;
  std::map<int, std::unique_ptr<Client>> clients_;
};

}  // namespace rackd_sim

#endif  // RACKD_SIM_SIM_SERVER_H
