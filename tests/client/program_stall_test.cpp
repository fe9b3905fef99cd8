// The built zul_test program against a server in this process that stops
// reading for a while (with small socket buffers, set in this test's own
// network namespace) or that floods the client with small replies.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace {

const std::string kZulTest = std::string(ZUL_BIN_DIR) + "/zul_test";
constexpr int kPort = 8877;

using Clock = std::chrono::steady_clock;

// zul_test with standard input and output on pipes. Standard input stays
// open until closeInput, so the program never sees its end by accident.
class Program {
 public:
  // `asan_options` are added to ASAN_OPTIONS of the program. With
  // `error_pipe`, standard error is a pipe too, read with readError.
  explicit Program(const std::vector<std::string>& args, const std::string& asan_options = "",
                   bool error_pipe = false) {
    int in[2];
    int out[2];
    int err[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    if (error_pipe && pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      if (error_pipe) dup2(err[1], 2);
      if (!asan_options.empty()) {
        const char* old = getenv("ASAN_OPTIONS");
        const std::string all = old == nullptr ? asan_options : old + (":" + asan_options);
        setenv("ASAN_OPTIONS", all.c_str(), 1);
      }
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (error_pipe) close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  void type(const std::string& text) {
    if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      ADD_FAILURE() << "cannot write to the program";
    }
  }
  // Reads what the program has printed, waiting at most timeout_ms for it;
  // false once its output has ended.
  bool readSome(std::string* into, int timeout_ms) { return readFrom(out_, into, timeout_ms); }
  // The same for standard error, when it is a pipe.
  bool readError(std::string* into, int timeout_ms) { return readFrom(err_, into, timeout_ms); }
  // Collects the rest of the output and the exit status; kills the program
  // after timeout_ms. Returns the status (-1 when it had to be killed).
  int finish(std::string* into, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (readSome(into, 100)) {
      if (Clock::now() > deadline) break;
    }
    for (;;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        return status_;
      }
      if (Clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        status_ = -1;
        return status_;
      }
      usleep(10000);
    }
  }
  // Peak resident size in kB (VmHWM of /proc/<pid>/status), -1 if unknown.
  long peakKb() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.compare(0, 6, "VmHWM:") == 0) return std::stol(line.substr(6));
    }
    return -1;
  }
  // Reads output until `text` has appeared or timeout_ms passed.
  bool waitFor(const std::string& text, std::string* into, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (into->find(text) == std::string::npos) {
      if (Clock::now() > deadline || !readSome(into, 100)) return false;
    }
    return true;
  }

 private:
  static bool readFrom(int fd, std::string* into, int timeout_ms) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return true;
    char buf[65536];
    const ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) return false;
    into->append(buf, static_cast<size_t>(r));
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  int status_ = -1;
};

// True when this process has a network namespace of its own, not the one of
// the process that started it, so that changing the namespace's settings
// cannot touch anyone else's.
bool inOwnNetworkNamespace() {
  struct stat mine;
  struct stat parent;
  const std::string parent_ns = "/proc/" + std::to_string(getppid()) + "/ns/net";
  if (stat("/proc/self/ns/net", &mine) != 0 || stat(parent_ns.c_str(), &parent) != 0) return false;
  return mine.st_ino != parent.st_ino || mine.st_dev != parent.st_dev;
}

bool writeProcFile(const char* path, const std::string& value) {
  std::ofstream f(path);
  f << value;
  f.close();
  std::ifstream back(path);
  std::string got;
  std::getline(back, got);
  return f.good() && !got.empty();
}

// A listener on 127.0.0.1:8877 for the program to connect to.
int listenOnPort(int rcvbuf) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int acceptWithin(int listener, int timeout_ms) {
  struct pollfd p = {listener, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

std::string header(uint8_t major, uint8_t minor, uint16_t length, uint32_t vport) {
  std::string h = {
      '\xAB', '\xAB', '\xAB', '\xAB', static_cast<char>(major), static_cast<char>(minor)};
  h.push_back(static_cast<char>(length));
  h.push_back(static_cast<char>(length >> 8));
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>(vport >> (8 * i)));
  h.resize(30, '\0');
  return h;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The interpreter's ">" prompt has no line end of its own.
    size_t start = line.find_first_not_of('>');
    lines.push_back(start == std::string::npos ? std::string() : line.substr(start));
  }
  return lines;
}

// ---- A server that stops reading -------------------------------------------

constexpr int kCommands = 40;
constexpr int kCommandBytes = 2500;
constexpr int kRequestBytes = 30 + kCommandBytes;
constexpr int kStallSeconds = 12;

// The pass-through command of script line i: its number, then filler.
std::string commandOf(int i) {
  std::string c(kCommandBytes, '\x5A');
  c[0] = static_cast<char>(i);
  return c;
}

// Forty pass-through commands of 2,500 bytes while the server reads nothing
// for 12 seconds, through socket buffers of 4 KB: each request reaches the
// server whole, or the program says in one line that it did not and does
// not wait for its reply; a request cut on the wire ends the connection
// right after its part, with status 137.
TEST(StalledServer, EveryRequestLeavesWholeOrIsReported) {
  if (!inOwnNetworkNamespace()) {
    GTEST_SKIP() << "needs its own network namespace: it changes socket buffer sizes";
  }
  if (!writeProcFile("/proc/sys/net/ipv4/tcp_wmem", "4096 4096 4096") ||
      !writeProcFile("/proc/sys/net/ipv4/tcp_rmem", "4096 4096 4096")) {
    GTEST_SKIP() << "socket buffer sizes cannot be set in this network namespace";
  }
  const int listener = listenOnPort(4096);
  ASSERT_GE(listener, 0);

  std::string script;
  for (int i = 0; i < kCommands; ++i) {
    script += "bd";
    for (unsigned char b : commandOf(i)) {
      char hex[4];
      std::snprintf(hex, sizeof hex, " %02x", b);
      script += hex;
    }
    script += "\n";
  }
  char script_path[] = "/tmp/zul_stall_XXXXXX";
  const int script_fd = mkstemp(script_path);
  ASSERT_GE(script_fd, 0);
  ASSERT_EQ(static_cast<ssize_t>(script.size()), write(script_fd, script.data(), script.size()));
  close(script_fd);

  // The server: stalls, then reads everything and, whenever the client has
  // paused, answers every complete request, until the client closes. It
  // never answers while data is still coming: an answer reaching a client
  // that has already gone would reset the connection and lose what the
  // client had sent.
  std::string received;
  std::thread server([&] {
    const int conn = acceptWithin(listener, 10000);
    if (conn < 0) return;
    std::this_thread::sleep_for(std::chrono::seconds(kStallSeconds));
    size_t answered = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      struct pollfd p = {conn, POLLIN, 0};
      if (poll(&p, 1, 500) == 0) {
        for (; (answered + 1) * kRequestBytes <= received.size(); ++answered) {
          const std::string reply = header(0x80, 0x55, 4, 8) + std::string("\x00\x01\x02\x03", 4);
          if (send(conn, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
        }
        continue;
      }
      char buf[8192];
      const ssize_t r = read(conn, buf, sizeof buf);
      if (r <= 0) break;
      received.append(buf, static_cast<size_t>(r));
    }
    close(conn);
  });

  Program zul({kZulTest, "-f", script_path});
  std::string output;
  const int status = zul.finish(&output, 90000);
  server.join();
  close(listener);
  unlink(script_path);

  // What the program says became of each request, in script order.
  static const std::regex kCut(
      "Request cut after ([0-9]+) of ([0-9]+) bytes: the server took no more within 5000 ms; "
      "closing the connection\\.");
  const std::string kNotSent =
      "Request not sent: the server took none of its 2530 bytes within 5000 ms.";
  std::vector<int> whole;  // indexes of requests the program sent
  int not_sent = 0;
  int cut_index = -1;
  size_t cut_bytes = 0;
  int announced = 0;
  for (const std::string& line : splitLines(output)) {
    std::smatch m;
    if (line.compare(0, 21, "Sending BPA Command: ") == 0) {
      whole.push_back(announced++);
    } else if (line == kNotSent) {
      ASSERT_FALSE(whole.empty()) << "a refusal follows its announcement";
      whole.pop_back();
      ++not_sent;
    } else if (std::regex_match(line, m, kCut)) {
      ASSERT_EQ(-1, cut_index) << "at most one request is cut";
      ASSERT_FALSE(whole.empty());
      cut_index = whole.back();
      whole.pop_back();
      cut_bytes = std::stoul(m[1]);
      EXPECT_EQ(std::to_string(kRequestBytes), m[2].str());
    } else {
      EXPECT_EQ(std::string::npos, line.find("Request ")) << line;
    }
  }

  // The server's stream: the requests reported sent, whole and in order,
  // then at most the part of the cut one, then the end.
  std::string expected;
  for (int i : whole)
    expected += header(0x80, 0x54, kCommandBytes, 8).substr(0, 12) + std::string(1, '\xFF') +
                std::string(17, '\0') + commandOf(i);
  if (cut_index >= 0) {
    const std::string request = header(0x80, 0x54, kCommandBytes, 8).substr(0, 12) +
                                std::string(1, '\xFF') + std::string(17, '\0') +
                                commandOf(cut_index);
    ASSERT_GT(cut_bytes, 0u);
    ASSERT_LT(cut_bytes, request.size());
    expected += request.substr(0, cut_bytes);
  }
  EXPECT_EQ(expected.size(), received.size());
  EXPECT_TRUE(expected == received) << "the server's stream is not the requests reported sent";

  if (cut_index >= 0) {
    EXPECT_EQ(137, status);
    EXPECT_EQ(cut_index + 1, announced) << "the script stops at the cut";
  } else {
    EXPECT_EQ(0, status) << "every counted request was answered";
    EXPECT_EQ(kCommands, announced);
    EXPECT_EQ(static_cast<size_t>(kCommands - not_sent), whole.size());
  }
  EXPECT_TRUE(not_sent > 0 || cut_index >= 0) << "the stall was not felt:\n"
                                              << output.substr(0, 2000);
}

// Bad-BOP probes are four bytes in one write: each leaves whole or not at
// all, never cut. Types them one at a time, each once the one before has
// ended with its prompt, until the program reports one not sent; `printed`
// reads more of the stream its interpreter lines go to, into `text`, which
// holds no unfinished command when this starts. Returns how many were
// typed, 0 when none was refused within the time.
int probeUntilRefused(Program& zul, const std::function<bool(std::string*)>& printed,
                      std::string* text) {
  const std::string kPrompt = "\n>";
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  int typed = 0;
  int prompts = 0;
  size_t counted = text->size();
  while (Clock::now() < deadline) {
    if (text->find("Request not sent", counted > 200 ? counted - 200 : 0) != std::string::npos) {
      return typed;
    }
    for (size_t at = text->find(kPrompt, counted); at != std::string::npos;
         at = text->find(kPrompt, counted)) {
      ++prompts;
      counted = at + kPrompt.size();
    }
    if (prompts == typed) {
      zul.type("bb\n");
      ++typed;
    }
    if (!printed(text)) break;
  }
  return 0;
}

// A server that takes nothing, with 4 KB socket buffers: whatever the
// program sends soon fills them. The connection is accepted at once.
class FullConnection {
 public:
  FullConnection() {
    ok_ = inOwnNetworkNamespace() &&
          writeProcFile("/proc/sys/net/ipv4/tcp_wmem", "4096 4096 4096") &&
          writeProcFile("/proc/sys/net/ipv4/tcp_rmem", "4096 4096 4096");
    if (ok_) listener_ = listenOnPort(4096);
  }
  ~FullConnection() {
    if (conn_ >= 0) close(conn_);
    if (listener_ >= 0) close(listener_);
  }
  bool ok() const { return ok_ && listener_ >= 0; }
  bool accept() {
    conn_ = acceptWithin(listener_, 10000);
    return conn_ >= 0;
  }
  int conn() const { return conn_; }

 private:
  bool ok_ = false;
  int listener_ = -1;
  int conn_ = -1;
};

// A request that never left is a fault for --strict like a failure reply.
TEST(StalledServer, StrictCountsARequestNotSent) {
  FullConnection server;
  if (!server.ok()) GTEST_SKIP() << "needs its own network namespace with settable buffers";
  Program zul({kZulTest, "--strict"}, "", true);
  ASSERT_TRUE(server.accept());
  std::string out;
  ASSERT_GT(probeUntilRefused(
                zul, [&](std::string* t) { return zul.readSome(t, 100); }, &out),
            0)
      << out.substr(0, 2000);
  zul.type("quit\n");
  EXPECT_EQ(1, zul.finish(&out, 20000));
  std::string err;
  while (zul.readError(&err, 100) && err.find('\n') == std::string::npos) {
  }
  EXPECT_EQ(
      "zul_test: strict: 0 unknown commands, 0 refused values, 0 failure replies, "
      "1 request not sent\n",
      err);
}

// With --json, a line the decoder prints besides the decode (here: that the
// automatic acknowledgement of a DCA notification could not be sent) goes to
// standard error with the program's other text.
TEST(StalledServer, JsonKeepsTheDecodersOtherLinesOnStandardError) {
  FullConnection server;
  if (!server.ok()) GTEST_SKIP() << "needs its own network namespace with settable buffers";
  Program zul({kZulTest, "--json"}, "", true);
  ASSERT_TRUE(server.accept());
  zul.type("aad\n");
  std::string err;
  while (err.find("Acking\n>") == std::string::npos && zul.readError(&err, 1000)) {
  }
  ASSERT_GT(probeUntilRefused(
                zul, [&](std::string* t) { return zul.readError(t, 100); }, &err),
            0)
      << err.substr(0, 2000);
  std::string notification = header(0xa0, 0x71, 32, 9) + std::string(32, '\0');
  notification[30] = 0x7a;  // DCA_ASYNCH
  notification[32] = 'P';
  ASSERT_EQ(static_cast<ssize_t>(notification.size()),
            send(server.conn(), notification.data(), notification.size(), MSG_NOSIGNAL));
  const std::string kAckNotSent =
      "Request not sent: the server took none of its 47 bytes within 5000 ms.\n";
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (err.find(kAckNotSent) == std::string::npos && Clock::now() < deadline) {
    if (!zul.readError(&err, 100)) break;
  }
  zul.type("quit\n");
  std::string out;
  EXPECT_EQ(0, zul.finish(&out, 20000));
  EXPECT_NE(std::string::npos, err.find(kAckNotSent)) << err.substr(err.size() - 500);
  // Standard output holds the one JSON line of the notification, and no text.
  EXPECT_EQ(0u, out.find("{")) << out;
  EXPECT_EQ(out.size() - 1, out.find('\n')) << out;
  EXPECT_NE(std::string::npos, out.find("\"minor_name\":\"BPA_ASYNC\"")) << out;
}

// ---- A server that floods ---------------------------------------------------

// A burst of 2 MB of header-only replies (about 70,000) to an interactive
// client: memory stays flat, "quit" typed during the burst is served before
// the burst ends, and the replies print as they always have. Memory is the
// growth of the peak resident size from before the burst. (A sanitizer's
// quarantine keeps freed memory from being reused, so it is switched off.)
TEST(FloodingServer, MemoryStaysFlatAndInputIsServed) {
  constexpr int kMessages = (2 << 20) / 30;
  const int listener = listenOnPort(0);
  ASSERT_GE(listener, 0);
  std::atomic<bool> done{false};
  std::atomic<bool> go{false};
  std::thread server([&] {
    const int conn = acceptWithin(listener, 10000);
    if (conn < 0) return;
    while (!go && !done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string burst;
    burst.reserve(static_cast<size_t>(kMessages) * 30);
    for (int i = 0; i < kMessages; ++i) burst += header(0x10, 0x99, 0, static_cast<uint32_t>(i));
    size_t off = 0;
    while (off < burst.size() && !done) {
      const ssize_t w = send(conn, burst.data() + off, burst.size() - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    // Wait for the client to go.
    char buf[256];
    while (!done && read(conn, buf, sizeof buf) > 0) {
    }
    close(conn);
  });

  Program zul({kZulTest}, "quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
  std::string opening;
  if (!zul.waitFor("Socket Open.\n", &opening, 10000)) {
    done = true;
    server.join();
    close(listener);
    FAIL() << "no connection: " << opening;
  }
  const long start_kb = zul.peakKb();
  go = true;
  const std::string kBlockStart = "DECODE HEADER : \n";
  // Counts decoded replies in output read piece by piece; keeps the start.
  std::string head;
  std::string carry;
  auto count = [&](const std::string& more) {
    if (head.size() < 4096) head += more.substr(0, 4096 - head.size());
    const std::string text = carry + more;
    size_t n = 0;
    for (size_t at = text.find(kBlockStart); at != std::string::npos;
         at = text.find(kBlockStart, at + 1)) {
      ++n;
    }
    carry = text.substr(text.size() - std::min(text.size(), kBlockStart.size() - 1));
    return n;
  };
  // Read until a good part of the burst has been decoded.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  size_t seen = 0;
  while (seen < 20000 && Clock::now() < deadline) {
    std::string more;
    if (!zul.readSome(&more, 200)) break;
    seen += count(more);
  }
  ASSERT_GE(seen, 20000u) << "the replies did not come";
  const long peak_kb = zul.peakKb();
  zul.type("quit\n");
  std::string rest;
  const int status = zul.finish(&rest, 60000);
  done = true;
  shutdown(listener, SHUT_RDWR);
  server.join();
  close(listener);

  EXPECT_EQ(0, status);
  EXPECT_GT(start_kb, 0);
  EXPECT_LT(peak_kb - start_kb, 16 * 1024) << "growth of the peak memory in the burst, kB";
  const size_t total = seen + count(rest);
  EXPECT_LT(total, static_cast<size_t>(kMessages)) << "quit was served only after the burst";

  // The first reply, printed as ever.
  static const std::regex kTrip("TRIP TIME     : -?[0-9]+ usec");
  const std::string first =
      std::regex_replace(head.substr(0, head.find("\n\n\n") + 3), kTrip, "TRIP TIME     : * usec");
  EXPECT_EQ(
      "DECODE HEADER : \n"
      "HDR->BOP      : abababab\n"
      "HDR->MAJOR    :       10\n"
      "HDR->MINOR    :       99\n"
      "HDR->LENGTH   :     0000\n"
      "HDR->VPORT    : 00000000\n"
      "HDR->CAGE     :       00\n"
      "HDR->RESERVED :       00\n"
      "HDR->CORR     : 00000000 00000000 00000000 00000000\n"
      "PAYLOAD HEX   : \n"
      "PAYLOAD ASCII : \n"
      "TRIP TIME     : * usec\n\n\n",
      first);
}

}  // namespace
