/*
 * Serves TCP clients on the loopback address from one poll loop, which also watches a wake pipe,
 * standard input and the times of scheduled notifications. A client's bytes pass through its
 * framer; each message goes to the responder or, in a replay, to the replayer, and the answer is
 * appended to an output buffer that flush empties as the socket allows. listen() has to succeed
 * before run(). Closing a client destroys its Client object, so code that may have flushed has to
 * look the descriptor up again before using a reference.
 */
#include "sim_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "sim_messages.h"

namespace rackd_sim {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// The loop wakes at least this often while something is scheduled.
constexpr auto kLongestWait = std::chrono::hours(1);
// Travels through the same pipe as signal numbers. The reader takes any byte but SIGUSR1 as a
// stop, so this value just has to differ from that one.
constexpr uint8_t kWakeStop = 'q';

int g_wake_fd = -1;  // write end of the wake pipe, for the signal handler

// Does no more than write the signal number to the pipe, as little else is allowed in a handler;
// the loop does the work. errno is restored because the interrupted code may be about to read it.
void onSignal(int sig) {
  const int saved = errno;
  const uint8_t b = static_cast<uint8_t>(sig);
  if (g_wake_fd >= 0) (void)!write(g_wake_fd, &b, 1);
  errno = saved;
}

using Clock = std::chrono::steady_clock;

}  // namespace

// A constructor cannot return a failure, so a missing pipe is marked by -1 in both ends and
// reported by listen().
Server::Server(Responder* responder, const ServerOptions& options)
    : responder_(responder), options_(options) {
  if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  stdin_open_ = options_.stdin_control;
}

// Closes the sockets directly instead of through closeClient, so neither the responder nor the
// replayer hears of these clients.
Server::~Server() {
  for (auto& [fd, c] : clients_) close(fd);
  clients_.clear();
  if (listen_fd_ >= 0) close(listen_fd_);
  // Cleared before the pipe is closed, or a late signal could write into a descriptor number that
  // has been reused. The comparison leaves another server's pipe in place.
  if (g_wake_fd == wake_[1]) g_wake_fd = -1;
  if (wake_[0] >= 0) close(wake_[0]);
  if (wake_[1] >= 0) close(wake_[1]);
}

// On failure it prints the reason and returns false; a socket already opened is left to the
// destructor.
bool Server::listen() {
  if (wake_[0] < 0) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, kErrPipe, std::strerror(errno));
    return false;
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, kErrSocket, std::strerror(errno));
    return false;
  }
  const int one = 1;
  // Lets the server bind again soon after a restart, while old connections on the port are still
  // in TIME_WAIT.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options_.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "%s: %s 127.0.0.1:%u: %s\n", kProgram, kErrBind,
                 static_cast<unsigned>(options_.port), std::strerror(errno));
    return false;
  }
  if (::listen(listen_fd_, SOMAXCONN) != 0) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, kErrListen, std::strerror(errno));
    return false;
  }
  // Reads the address back because port 0 lets the kernel choose; port_ then holds the real
  // number.
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  return true;
}

// SIGPIPE is ignored so that writing to a closed pipe returns an error instead of ending the
// process.
bool Server::installSignalHandlers() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGPIPE, &sa, nullptr) != 0) return false;
  // Set before the handlers are installed, so the first signal already finds the pipe. There is
  // one such variable per process: the server that called this last gets the signals.
  g_wake_fd = wake_[1];
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGUSR1}) {
    if (sigaction(sig, &sa, nullptr) != 0) return false;
  }
  return true;
}

// Writes to the pipe instead of setting stopping_, which also wakes a loop that is blocked in
// poll.
void Server::stop() {
  const uint8_t b = kWakeStop;
  if (wake_[1] >= 0) (void)!write(wake_[1], &b, 1);
}

// Text beyond 511 characters is cut.
void Server::log(const char* fmt, ...) const {
  if (!options_.verbose) return;
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "%s: %s\n", kProgram, line);
}

void Server::logMessage(const Client& c, const char* dir, const HsMessage& m) const {
  if (!options_.verbose) return;
  log("client %llu %s %s major %02x minor %02x vport %u length %d",
      static_cast<unsigned long long>(c.id), c.peer.c_str(), dir, m.hsGetMajorOpcode(),
      m.hsGetMinorOpcode(), m.hsGetVport(), m.payload_len);
}

// Returns 0 after a stop and 1 when poll fails. The poll list is rebuilt each round from the
// current clients; the wake pipe is at index 0 and the listening socket at 1.
int Server::run() {
  const bool timed = options_.async_every_ms > 0;
  const auto every = std::chrono::milliseconds(options_.async_every_ms);
  auto next_async = Clock::now() + every;
  std::vector<pollfd> fds;
  std::vector<int> client_fds;
  while (!stopping_) {
    fds.clear();
    client_fds.clear();
    fds.push_back({wake_[0], POLLIN, 0});
    // While accepting is paused the entry stays in the list without events, so that the later
    // indexes do not shift.
    fds.push_back({listen_fd_, static_cast<short>(accept_paused_ ? 0 : POLLIN), 0});
    const size_t control_at = fds.size();
    if (stdin_open_) fds.push_back({STDIN_FILENO, POLLIN, 0});
    // Clients start at index 3 with standard input open and at 2 without. client_fds runs in
    // parallel, offset by this index.
    const size_t first_client = fds.size();
    for (auto& [fd, c] : clients_) {
      short events = 0;
      // Reading stops while too much output is unsent, so a client that sends without reading its
      // replies cannot make the buffer grow without end.
      if (!c->closing && c->out.size() - c->out_off < kOutputHighWater) events |= POLLIN;
      if (c->out_off < c->out.size()) events |= POLLOUT;
      fds.push_back({fd, events, 0});
      client_fds.push_back(fd);
    }

    int timeout = -1;
    auto wake_at = timed ? next_async : Clock::time_point::max();
    if (replay_ != nullptr) wake_at = std::min(wake_at, replay_->nextDue());
    if (wake_at != Clock::time_point::max()) {
      const auto left =
          std::min(std::chrono::duration_cast<std::chrono::milliseconds>(wake_at - Clock::now()),
                   std::chrono::duration_cast<std::chrono::milliseconds>(kLongestWait));
      // The conversion to milliseconds cuts fractions, so one is added: 2.7 ms left gives a
      // timeout of 3, not 2, which would wake the loop too early. A time already past by a
      // millisecond or more gives 0.
      timeout = left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
    }
    const int ready = poll(fds.data(), fds.size(), timeout);
    if (ready < 0) {
      // A signal interrupts poll even with SA_RESTART. Its byte is in the pipe by then and is
      // found in the next round.
      if (errno == EINTR) continue;
      std::fprintf(stderr, "%s: %s: %s\n", kProgram, kErrPoll, std::strerror(errno));
      return 1;
    }

    if (fds[0].revents) readWakePipe();
    if (timed && Clock::now() >= next_async) {
      broadcastAsync(0, 0, true);
      next_async += every;
      // Fixed steps keep the rhythm from drifting, but periods missed are skipped, not sent in a
      // burst. With a period of 100 due at 1000 and a clock at 1350, the step gives 1100, so the
      // next is set to 1450.
      if (next_async < Clock::now()) next_async = Clock::now() + every;
    }
    if (replay_ != nullptr) sendDueNotifications();
    if (fds[1].revents & POLLIN) acceptClients();
    if (stdin_open_ && control_at < first_client && fds[control_at].revents) readControl();
    for (size_t i = first_client; i < fds.size(); ++i) {
      const short rev = fds[i].revents;
      if (!rev) continue;
      auto it = clients_.find(client_fds[i - first_client]);
      if (it == clients_.end()) continue;  // dropped meanwhile
      Client& c = *it->second;
      if (rev & POLLOUT) flush(c);
      // flush may have closed the client, so the descriptor is looked up before the reference is
      // used again. Hang-ups and errors also go to readClient, where recv reports them.
      if (clients_.count(fds[i].fd) && (rev & (POLLIN | POLLHUP | POLLERR))) readClient(c);
    }
    // Input held back while a client's output was full can go on now.
    for (auto it = clients_.begin(); it != clients_.end();) {
      // The iterator moves on first because flush may erase this client.
      Client& c = *(it++)->second;
      if (c.in_off < c.in.size() && c.out.size() - c.out_off < kOutputHighWater) {
        processInput(c);
        flush(c);
      }
    }
  }
  log("stopping");
  return 0;
}

// Takes connections until the socket has no more, as one wake-up can stand for several.
void Server::acceptClients() {
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd =
        accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        // Out of descriptors or memory: the connection waits in the backlog
        // and is taken once a client leaves. Until then the listening socket
        // is not polled, or it would wake the loop at once every time.
        std::fprintf(stderr, "%s: %s: %s\n", kProgram, kErrAccept, std::strerror(errno));
        accept_paused_ = true;
      }
      return;
    }
    const int one = 1;
    // Sends small replies at once instead of letting TCP hold them back to fill a packet.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Client>();
    c->fd = fd;
    // Ids are not reused as descriptors are. Registrations and replay state go by id, so a new
    // connection on an old descriptor inherits nothing.
    c->id = next_id_++;
    char addr[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
    c->peer = std::string(addr) + ":" + std::to_string(ntohs(peer.sin_port));
    log("client %llu %s connected", static_cast<unsigned long long>(c->id), c->peer.c_str());
    if (replay_ != nullptr) replay_->connect(c->id, Clock::now());
    clients_[fd] = std::move(c);
  }
}

void Server::readClient(Client& c) {
  if (c.closing) return;
  if (c.in_off < c.in.size()) return;  // earlier input still waits for room
  read_buf_.resize(kReadChunk);
  const ssize_t n = recv(c.fd, read_buf_.data(), read_buf_.size(), 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    closeClient(c.fd, std::strerror(errno));
    return;
  }
  // Replaces the whole buffer, which is why the method returns early while input is left over.
  c.in.assign(read_buf_.begin(), read_buf_.begin() + n);
  c.in_off = 0;
  if (n == 0) {
    // The client has sent all it will. Replies already due are still
    // written; a message cut off in the middle is dropped.
    c.closing = true;
    if (c.framer.midMessage())
      log("client %llu %s", static_cast<unsigned long long>(c.id), kLogCutOff);
    // With output still waiting, the client stays until flush has sent the last byte and sees the
    // closing flag.
    if (c.out_off == c.out.size()) closeClient(c.fd, kLogClosed);
    return;
  }
  processInput(c);
  if (clients_.count(c.fd)) flush(c);
}

// Handles messages until the input is used up or unsent output reaches the high-water mark. What
// is left stays behind in_off, and run() takes it up again once there is room.
void Server::processInput(Client& c) {
  HsMessage reply;
  while (c.in_off < c.in.size() && c.out.size() - c.out_off < kOutputHighWater) {
    size_t used = 0;
    const auto ev = c.framer.feed(c.in.data() + c.in_off, c.in.size() - c.in_off, &used);
    // Added even when more is needed: the framer keeps the partial message itself, so these bytes
    // must not be fed twice.
    c.in_off += used;
    if (ev == StreamFramer::Event::kNeedMore) break;
    const HsMessage& m = c.framer.message();
    if (ev == StreamFramer::Event::kMessage && replay_ != nullptr) {
      logMessage(c, "->", m);
      answerFromReplay(c, m, true);
    } else if (ev == StreamFramer::Event::kOversize && replay_ != nullptr) {
      logMessage(c, "-> (oversize)", m);
      answerFromReplay(c, m, false);
    } else if (ev == StreamFramer::Event::kMessage) {
      logMessage(c, "->", m);
      if (responder_->answer(c.id, m, &reply)) {
        queue(c, reply, "<-");
      } else {
        log("client %llu %s %s vport %u", static_cast<unsigned long long>(c.id), c.peer.c_str(),
            kLogAckTaken, m.hsGetVport());
      }
    } else if (ev == StreamFramer::Event::kOversize) {
      logMessage(c, "-> (oversize)", m);
      // An oversize message is refused but the connection goes on, unlike the bad BOP below.
      responder_->invalidPacket(&m, &reply);
      queue(c, reply, "<-");
    } else {  // kBadBop: the stream cannot be framed again
      log("client %llu %s %s", static_cast<unsigned long long>(c.id), c.peer.c_str(), kLogBadBop);
      responder_->invalidPacket(nullptr, &reply);
      queue(c, reply, "<-");
      // Stops further reading; flush closes the connection once the error reply is out. The
      // remaining input is thrown away, since no message boundary can be found in it.
      c.closing = true;
      c.in.clear();
      c.in_off = 0;
      break;
    }
  }
  if (c.in_off >= c.in.size()) {
    c.in.clear();
    c.in_off = 0;
  }
}

// Only appends, so the caller has to flush. payload_len must lie within the payload area, as it
// sets how many bytes are copied.
void Server::queue(Client& c, const HsMessage& m, const char* what) {
  logMessage(c, what, m);
  const size_t payload = static_cast<size_t>(m.payload_len);
  c.out.insert(c.out.end(), m.header, m.header + HS_HEADER_SIZE);
  c.out.insert(c.out.end(), m.payload, m.payload + payload);
}

// Recorded bytes go out unchanged. The message built here serves the log line alone, with its
// length taken from the size of the record.
void Server::queueBytes(Client& c, const WireBytes& bytes, const char* what) {
  if (options_.verbose && bytes.size() >= HS_HEADER_SIZE) {
    HsMessage m;
    std::memcpy(m.header, bytes.data(), HS_HEADER_SIZE);
    m.payload_len = static_cast<int32_t>(bytes.size() - HS_HEADER_SIZE);
    logMessage(c, what, m);
  }
  c.out.insert(c.out.end(), bytes.begin(), bytes.end());
}

void Server::answerFromReplay(Client& c, const HsMessage& m, bool payload_seen) {
  const Replayer::Answer a = replay_->answer(c.id, m, payload_seen);
  // Printed even without verbose. The messages that follow then hold the failure reply, if there
  // is one.
  if (!a.matched) std::fprintf(stderr, "%s: %s\n", kProgram, a.divergence.c_str());
  for (const WireBytes& bytes : a.messages) queueBytes(c, bytes, "<- replay");
}

void Server::sendDueNotifications() {
  std::vector<std::pair<uint64_t, WireBytes>> due;
  replay_->due(Clock::now(), &due);
  if (due.empty()) return;
  // Closing is put off until the loops are done, since it erases from the map they walk. A
  // descriptor can be listed twice when several notifications are due; closeClient ignores the
  // second.
  std::vector<int> drop;
  for (const auto& [id, bytes] : due) {
    for (auto& [fd, c] : clients_) {
      if (c->id != id || c->closing) continue;
      if (c->out.size() - c->out_off + bytes.size() > kOutputLimit) {
        drop.push_back(fd);
      } else {
        queueBytes(*c, bytes, "<- replay async");
      }
    }
  }
  for (int fd : drop) closeClient(fd, kLogTooSlow);
  for (auto it = clients_.begin(); it != clients_.end();) flush(*(it++)->second);
}

// Sends until the buffer is empty or the socket takes no more; the rest waits for POLLOUT. May
// destroy the client, on a send error or after the last byte of one that is closing.
void Server::flush(Client& c) {
  while (c.out_off < c.out.size()) {
    const ssize_t n = send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      closeClient(c.fd, std::strerror(errno));
      return;
    }
    c.out_off += static_cast<size_t>(n);
  }
  if (c.out_off == c.out.size()) {
    c.out.clear();
    c.out_off = 0;
    if (c.closing) closeClient(c.fd, kLogClosed);
  } else if (c.out_off > kOutputHighWater) {
    // The sent part is cut off only once it is large, so the remaining bytes are not moved after
    // every partial send.
    c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(c.out_off));
    c.out_off = 0;
  }
}

// Takes a descriptor, not a reference, because the Client is gone on return. An unknown descriptor
// is ignored. The id is needed by the responder and the replayer, so both are told before the
// erase.
void Server::closeClient(int fd, const char* why) {
  auto it = clients_.find(fd);
  if (it == clients_.end()) return;
  log("client %llu %s gone: %s", static_cast<unsigned long long>(it->second->id),
      it->second->peer.c_str(), why);
  responder_->forgetClient(it->second->id);
  if (replay_ != nullptr) {
    const std::string line = replay_->disconnect(it->second->id);
    if (!line.empty()) std::fprintf(stderr, "%s: %s\n", kProgram, line.c_str());
  }
  close(fd);
  clients_.erase(it);
  // A descriptor has become free, so connections waiting in the backlog can be tried again.
  accept_paused_ = false;
}

// Builds one message and sends it to all clients that are not closing, so they see the same
// sequence number.
void Server::broadcastAsync(char kind, uint32_t vport, bool timed) {
  HsMessage m;
  if (!responder_->dcaAsync(kind, vport, &m)) {
    // On a timer the same failure would repeat forever: say it once.
    if (!timed || !warned_no_async_) std::fprintf(stderr, "%s: %s\n", kProgram, kErrNoAsync);
    warned_no_async_ = warned_no_async_ || timed;
    return;
  }
  std::vector<int> drop;
  for (auto& [fd, c] : clients_) {
    if (c->closing) continue;
    // Notifications do not wait for a client to catch up: one whose unsent output would pass the
    // limit is disconnected.
    if (c->out.size() - c->out_off + HS_HEADER_SIZE + m.payload_len > kOutputLimit) {
      drop.push_back(fd);
      continue;
    }
    queue(*c, m, "<- async");
  }
  for (int fd : drop) closeClient(fd, kLogTooSlow);
  for (auto it = clients_.begin(); it != clients_.end();) flush(*(it++)->second);
}

// Reads until the pipe is empty, so old bytes do not wake the loop again. Each SIGUSR1 byte gives
// one notification.
void Server::readWakePipe() {
  uint8_t buf[64];
  ssize_t n;
  while ((n = read(wake_[0], buf, sizeof buf)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == SIGUSR1) {
        broadcastAsync(0, 0, false);
      } else {
        stopping_ = true;  // SIGINT, SIGTERM or stop()
      }
    }
  }
}

// Reads once per wake-up, since standard input may be blocking and a second read could hang the
// loop. Incomplete lines are kept: "asy" followed by "nc" and a newline runs as "async".
void Server::readControl() {
  char buf[1024];
  const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
  if (n <= 0) {
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    stdin_open_ = false;  // end of the control input; serving goes on
    return;
  }
  control_buf_.append(buf, static_cast<size_t>(n));
  size_t nl;
  while ((nl = control_buf_.find('\n')) != std::string::npos) {
    const std::string line = control_buf_.substr(0, nl);
    control_buf_.erase(0, nl + 1);
    controlLine(line);
  }
  if (control_buf_.size() > sizeof buf) control_buf_.clear();  // no line is that long
}

void Server::controlLine(const std::string& line) {
  std::istringstream words(line);
  std::string cmd;
  if (!(words >> cmd)) return;
  if (cmd == "async") {
    std::string kind;
    unsigned long vport = 0;
    words >> kind >> vport;
    // A star holds the place of the kind when just a vport is wanted: "async * 5" asks for the
    // next kind on vport 5. A missing vport stays 0, which means the next DCA in turn.
    if (kind == "*") kind.clear();
    if (kind.size() > 1) {
      std::fprintf(stderr, "%s: %s: %s\n", kProgram, kErrControl, line.c_str());
      return;
    }
    // An unknown letter is passed on too; dcaAsync refuses it and broadcastAsync prints the
    // message.
    broadcastAsync(kind.empty() ? 0 : static_cast<char>(std::toupper(kind[0])),
                   static_cast<uint32_t>(vport), false);
  } else if (cmd == "status") {
    const Stats& s = responder_->stats();
    std::fprintf(
        stderr,
        "%s: clients %zu requests %llu replies %llu failures %llu dca-asyncs %llu "
        "dca-acks %llu\n",
        kProgram, clients_.size(), static_cast<unsigned long long>(s.requests),
        static_cast<unsigned long long>(s.replies), static_cast<unsigned long long>(s.failures),
        static_cast<unsigned long long>(s.dca_asyncs), static_cast<unsigned long long>(s.dca_acks));
  } else if (cmd == "quit") {
    // Runs inside the loop, so the flag is enough; the current round is finished first.
    stopping_ = true;
  } else {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, kErrControl, line.c_str());
  }
}

}  // namespace rackd_sim
