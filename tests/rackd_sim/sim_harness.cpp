/*
 * Starts rackd-sim as a child process, learns its port from the first line it prints, and
 * exchanges messages with it over a loopback TCP connection. SimProcess owns the child's pid and
 * the write end of its standard input; start() must succeed before port() is of use to
 * SimClient::connect(). SimClient collects received bytes in a buffer and cuts messages from it,
 * so one read may serve several receive() calls. Waits count down to a steady-clock deadline
 * through msLeft().
 */
#include "sim_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

extern char** environ;

namespace sim_test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll() takes a negative timeout as "wait forever".
int msLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

SimProcess::~SimProcess() {
  // The guard matters: kill() with pid -1 would signal every process the user may signal. After
  // the kill, waitpid() reaps the child so that no zombie remains.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
}

bool SimProcess::start(const std::vector<std::string>& args, bool control,
                       const std::string& stderr_path) {
  int out[2], in[2] = {-1, -1};
  if (pipe(out) != 0) return false;
  if (control && pipe(in) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  if (control) {
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    // The child must not keep the write end of its own standard input, or it would never see end
    // of file when the parent closes its copy.
    posix_spawn_file_actions_addclose(&fa, in[1]);
  } else {
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (!stderr_path.empty()) {
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  const std::string path = std::string(ZUL_BIN_DIR) + "/rackd-sim";
  // The pointers borrow from path and args, which both outlive the spawn call; the list must end
  // in a null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), environ);
  // The parent then closes its copy of the output's write end, so read() below returns 0 once the
  // child has exited instead of waiting out the deadline.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (control) {
    ::close(in[0]);
    stdin_fd_ = in[1];
  }
  if (rc != 0) {
    // After a failed spawn the content of pid_ is unspecified, and the other methods take a
    // positive value for a live child.
    pid_ = -1;
    ::close(out[0]);
    return false;
  }

  // The first line on its standard output names the port.
  std::string line;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // The line may arrive in pieces, so reads are joined until a newline shows up. A timeout, error
  // or early exit leaves the loop with a short line, which the prefix check then turns into a
  // failure.
  while (line.find('\n') == std::string::npos) {
    pollfd p = {out[0], POLLIN, 0};
    if (poll(&p, 1, msLeft(deadline)) <= 0) break;
    char buf[256];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  const std::string prefix = "rackd-sim: listening on 127.0.0.1:";
  if (line.compare(0, prefix.size(), prefix) != 0) {
    stop(SIGKILL);
    return false;
  }
  // stoul() stops at the newline: "40001\n" gives 40001.
  port_ = static_cast<uint16_t>(std::stoul(line.substr(prefix.size())));
  return true;
}

// A child found dead is reaped here and its status dropped, so a later stop() returns -1.
bool SimProcess::running() {
  if (pid_ <= 0) return false;
  int status;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// Fails when start() was not asked for a control pipe; a partial write counts as failure too.
bool SimProcess::control(const std::string& line) {
  const std::string text = line + "\n";
  return stdin_fd_ >= 0 &&
         write(stdin_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

int SimProcess::stop(int sig) {
  if (pid_ <= 0) return -1;
  kill(pid_, sig);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  int status = 0;
  pid_t got;
  // waitpid() with WNOHANG gives 0 while the child still runs, so this checks every 5 ms until it
  // exits or the deadline passes.
  while ((got = waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (got != pid_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
  }
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by SIGKILL (9) gives 137.
  return 128 + WTERMSIG(status);
}

SimClient::~SimClient() { close(); }

void SimClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Bytes left from the old connection would otherwise be read as the start of the next one's
  // first message.
  in_.clear();
}

bool SimClient::connect(uint16_t port) {
  close();
  // Close-on-exec keeps the socket out of servers spawned later, which would otherwise hold the
  // connection open.
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close();
    return false;
  }
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

bool SimClient::sendBytes(const Bytes& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test.
    const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// `want` is the total the buffer must hold, not the number of bytes to add. A read may bring more
// than that; the surplus stays for the next message.
bool SimClient::fill(size_t want, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (in_.size() < want) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, msLeft(deadline)) <= 0) return false;
    uint8_t buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.insert(in_.end(), buf, buf + n);
  }
  return true;
}

bool SimClient::receive(HsMessage* m, int timeout_ms) {
  if (!fill(HS_HEADER_SIZE, timeout_ms)) return false;
  // The payload length is little-endian in header bytes 6 and 7: 0xD0 0x07 is 0x07D0, or 2000. It
  // is checked before the copy below, which would otherwise overrun the payload area.
  const size_t length = static_cast<size_t>(in_[6] | (in_[7] << 8));
  if (length > static_cast<size_t>(BaseMessage::kPayloadAreaSize)) return false;
  if (!fill(HS_HEADER_SIZE + length, timeout_ms)) return false;
  *m = HsMessage();
  std::memcpy(m->header, in_.data(), HS_HEADER_SIZE);
  if (length) std::memcpy(m->payload, in_.data() + HS_HEADER_SIZE, length);
  m->header_len = HS_HEADER_SIZE;
  m->payload_len = static_cast<int32_t>(length);
  // Removes just this message. The failure returns above leave the buffered bytes in place.
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(HS_HEADER_SIZE + length));
  return true;
}

bool SimClient::closedByPeer(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, msLeft(deadline)) <= 0) return false;
    uint8_t buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return true;
    // A reset also means the peer has closed, for instance with our data still unread.
    if (n < 0) return errno == ECONNRESET;
  }
}

}  // namespace sim_test
