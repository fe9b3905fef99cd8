/*
 * Drives and inspects both ends of a connection from inside a test. PeerSocket holds a local
 * socket pair: the client writes into one end, drain() collects the bytes from the other, and
 * splitFrames() cuts them into messages using le32 and hexBytes. For real sockets, Listener hands
 * out accepted descriptors, and readAtLeast and readUntil collect their data through one shared
 * loop, readWhile, which keeps a single deadline. The remaining functions turn text into test
 * names or readable output, and count substrings or open descriptors.
 */
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>

namespace {

// Least significant byte first: 01 e0 00 00 gives 0xe001. The inner cast stops a byte such as 0xAB
// from being sign-extended where char is signed, and the outer one keeps the shift by 24 out of
// the sign bit of int. The caller must make sure that at + 4 bytes exist.
uint32_t le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

constexpr size_t kHeaderSize = 30;

}  // namespace

std::string hexBytes(const std::string& bytes) {
  std::string out;
  char two[4];
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", c);
    if (!out.empty()) out += ' ';
    out += two;
  }
  return out;
}

std::vector<Frame> splitFrames(const std::string& bytes) {
  std::vector<Frame> frames;
  size_t at = 0;
  // One to three bytes left at the end cannot hold a BOP and are dropped without a frame.
  while (at + 4 <= bytes.size()) {
    Frame f;
    f.bop = le32(bytes, at);
    // A good BOP whose header is cut short takes this path too, so it comes back with only bop
    // set, and the scan goes on four bytes later.
    if (f.bop != 0xABABABABu || at + kHeaderSize > bytes.size()) {
      frames.push_back(f);
      at += 4;
      continue;
    }
    f.major = static_cast<uint8_t>(bytes[at + 4]);
    f.minor = static_cast<uint8_t>(bytes[at + 5]);
    f.length = static_cast<uint16_t>(static_cast<uint8_t>(bytes[at + 6]) |
                                     static_cast<uint8_t>(bytes[at + 7]) << 8);
    f.vport = le32(bytes, at + 8);
    f.cage = static_cast<uint8_t>(bytes[at + 12]);
    at += kHeaderSize;
    // The check above guarantees a whole header, so the subtraction cannot wrap. A cut-off payload
    // is shortened but f.length keeps the announced size: length 10 with 6 bytes left gives a
    // 6-byte payload.
    size_t n = std::min<size_t>(f.length, bytes.size() - at);
    f.payload = hexBytes(bytes.substr(at, n));
    at += n;
    frames.push_back(f);
  }
  return frames;
}

PeerSocket::PeerSocket() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
    client_ = sv[0];
    server_ = sv[1];
    // Only the server end is non-blocking, which is what lets drain() return once the socket is
    // empty instead of waiting for the client.
    fcntl(server_, F_SETFL, O_NONBLOCK);
  }
}

PeerSocket::~PeerSocket() {
  if (client_ >= 0) close(client_);
  if (server_ >= 0) close(server_);
}

std::string PeerSocket::drain() {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(server_, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Reached when nothing is waiting, when the client has closed, or on a read error; what was
    // collected is returned in each case.
    return out;
  }
}

void PeerSocket::send(const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = write(server_, bytes.data() + at, bytes.size() - at);
    if (n > 0) {
      at += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      return;
    }
  }
}

std::string caseName(size_t index, const std::string& text) {
  std::string name = std::to_string(index);
  for (char ch : text.substr(0, 40)) {
    // isalnum is undefined for negative values, hence the cast. Index 3 with "a b" gives "3a_b".
    name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  }
  return name;
}

std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char ch : text) {
    if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (ch == '\\' || ch == '"') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (std::isprint(ch) != 0) {
      out += static_cast<char>(ch);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", ch);
      out += hex;
    }
  }
  return out;
}

int openDescriptorCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (struct dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory stream itself
}

Listener::Listener(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  int one = 1;
  // Has to be set before bind to let a new run reuse a port that still has old connections in
  // TIME_WAIT.
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd_, 128) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

Listener::~Listener() {
  if (fd_ >= 0) close(fd_);
}

int Listener::accept(int timeout_ms) {
  struct pollfd p = {fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return -1;
  // The accepted socket does not inherit close-on-exec from the listener, so it is asked for
  // again. The caller owns and closes the descriptor.
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

namespace {

// Reads from fd until `room` says no more bytes are wanted (it returns how
// many more to ask for, 0 to stop), the peer closes, or the time is up.
std::string readWhile(int fd, int timeout_ms,
                      const std::function<size_t(const std::string&)>& room) {
  std::string out;
  // Fixed once for the whole call, so a peer that trickles single bytes cannot stretch the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (size_t want = room(out); want > 0; want = room(out)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[4096];
    // Capping the read at `want` leaves bytes beyond readAtLeast's count in the socket for the
    // next call.
    ssize_t got = read(fd, buf, std::min(sizeof buf, want));
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

}  // namespace

std::string readAtLeast(int fd, size_t n, int timeout_ms) {
  return readWhile(fd, timeout_ms,
                   [n](const std::string& out) { return out.size() < n ? n - out.size() : 0; });
}

std::string readUntil(int fd, const std::string& until, int timeout_ms) {
  return readWhile(fd, timeout_ms, [&until](const std::string& out) -> size_t {
    // Asks for full buffers, so bytes after the marker may be returned as well. An empty marker
    // would match at once; the first test makes it read until close or timeout instead.
    return until.empty() || out.find(until) == std::string::npos ? 4096 : 0;
  });
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Stepping by one finds overlaps: "aa" in "aaaa" matches at 0, 1 and 2, giving 3.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}
