// Wall time per command and peak memory of `zul_test -f` running scripts of
// 1,000 and 10,000 commands against rackd-sim, beside the floor: a minimal
// raw-socket client (also its own process) that sends the same requests and
// reads the same replies without decoding or printing them. Cost per command
// should stay flat from 1,000 to 10,000. The benchmark runs in a private
// network namespace when it can, since the client's port 8877 is built in.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "hs_message.h"

namespace {

const std::string kBinDir = ZUL_BIN_DIR;
constexpr uint32_t kCspVport = 16;  // a CSP of rackd-sim's built-in frame

// The commands of the script, in turn; each sends one request with one reply.
const char* const kCommands[] = {"qlb", "qlc", "qgi", "cn", "cgc"};
constexpr int kCommandKinds = 5;

std::string requestBytes(int kind) {
  HsMessage m;
  static const uint8_t kCspHeads[2][8] = {{0x80, 0, 0, 0, 0, 0x01, 0x01, 0x02},
                                          {0x80, 0, 0, 0, 0, 0x01, 0x01, 0x04}};
  switch (kind) {
    case 0:
      m.hsQueryVportRequest(0x11);
      break;
    case 1:
      m.hsQueryVportRequest(0x14);
      break;
    case 2:
      m.hsQueryIPRequest();
      break;
    default:
      m.hsCspPassThroughRequest(kCspVport, 8);
      std::string bytes(reinterpret_cast<const char*>(m.header), m.header_len);
      return bytes + std::string(reinterpret_cast<const char*>(kCspHeads[kind - 3]), 8);
  }
  return std::string(reinterpret_cast<const char*>(m.header), m.header_len) +
         std::string(reinterpret_cast<const char*>(m.payload), m.payload_len);
}

std::string scriptFile(int commands) {
  std::string path =
      "/tmp/zul_script_bench_" + std::to_string(getpid()) + "_" + std::to_string(commands) + ".zul";
  std::ofstream out(path);
  out << "sv " << std::hex << kCspVport;
  for (int i = 0; i < commands; ++i) out << '\n' << kCommands[i % kCommandKinds];
  return path;
}

struct RunResult {
  bool ok = false;
  double seconds = 0;
  long peak_rss_kb = 0;
};

// Runs fn in a child process and reports its wall time and peak memory.
template <typename Fn>
RunResult inChild(Fn fn) {
  RunResult r;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  if (pid < 0) return r;
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) return r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peak_rss_kb = usage.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

int runZulTest(const std::string& script) {
  // An open pipe as standard input, so that the script ends by its count.
  int in[2];
  if (pipe(in) != 0) return 1;
  dup2(in[0], 0);
  int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, 1);
  std::string prog = kBinDir + "/zul_test";
  execl(prog.c_str(), prog.c_str(), "-f", script.c_str(), static_cast<char*>(nullptr));
  return 127;
}

int runRawClient(const std::string& requests, int replies) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(8877);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) return 1;
  fcntl(fd, F_SETFL, O_NONBLOCK);
  size_t sent = 0;
  std::vector<uint8_t> in;
  size_t at = 0;
  int got = 0;
  char buf[65536];
  while (got < replies) {
    struct pollfd p = {fd, static_cast<short>(POLLIN | (sent < requests.size() ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 10000) <= 0) return 1;
    if ((p.revents & POLLOUT) && sent < requests.size()) {
      ssize_t n = write(fd, requests.data() + sent, requests.size() - sent);
      if (n > 0) sent += static_cast<size_t>(n);
    }
    if (p.revents & (POLLIN | POLLHUP)) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n == 0) return 1;
      if (n > 0) in.insert(in.end(), buf, buf + n);
      // Header is BOP (4), major, minor, length (2, little-endian), then 22 bytes.
      while (in.size() - at >= 30) {
        size_t length = in[at + 6] | in[at + 7] << 8;
        if (in.size() - at < 30 + length) break;
        at += 30 + length;
        ++got;
      }
    }
  }
  close(fd);
  return 0;
}

// Wall time per command over all iterations, and the largest peak memory
// (kilobytes) of one run.
void report(benchmark::State& state, int commands, double total_seconds, long peak_rss_kb) {
  if (state.iterations() > 0) {
    state.counters["us_per_cmd"] =
        total_seconds * 1e6 / (static_cast<double>(state.iterations()) * commands);
  }
  state.counters["peak_rss_kb"] = static_cast<double>(peak_rss_kb);
}

void BM_ZulTestScript(benchmark::State& state) {
  const int commands = static_cast<int>(state.range(0));
  std::string script = scriptFile(commands);
  long peak = 0;
  double total = 0;
  for (auto _ : state) {
    RunResult r = inChild([&] { return runZulTest(script); });
    if (!r.ok) {
      state.SkipWithError("zul_test did not end with status 0");
      break;
    }
    state.SetIterationTime(r.seconds);
    total += r.seconds;
    peak = std::max(peak, r.peak_rss_kb);
  }
  std::remove(script.c_str());
  report(state, commands, total, peak);
}

void BM_RawClientFloor(benchmark::State& state) {
  const int commands = static_cast<int>(state.range(0));
  std::string requests;
  for (int i = 0; i < commands; ++i) requests += requestBytes(i % kCommandKinds);
  long peak = 0;
  double total = 0;
  for (auto _ : state) {
    RunResult r = inChild([&] { return runRawClient(requests, commands); });
    if (!r.ok) {
      state.SkipWithError("raw client failed");
      break;
    }
    state.SetIterationTime(r.seconds);
    total += r.seconds;
    peak = std::max(peak, r.peak_rss_kb);
  }
  report(state, commands, total, peak);
}

BENCHMARK(BM_ZulTestScript)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawClientFloor)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

// Moves this process into its own network namespace with loopback up, so
// that port 8877 is ours. Returns false when that is not allowed.
bool privateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = false;
  if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  close(s);
  return up;
}

// Starts rackd-sim and waits (bounded) until it listens.
pid_t startServer() {
  int out[2];
  if (pipe(out) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    std::string prog = kBinDir + "/rackd-sim";
    execl(prog.c_str(), prog.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string seen;
  char buf[256];
  struct pollfd p = {out[0], POLLIN, 0};
  while (seen.find("listening") == std::string::npos && poll(&p, 1, 10000) > 0) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  if (seen.find("listening") == std::string::npos) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (!privateNetwork()) {
    std::fprintf(stderr, "zul_script_bench: no private network namespace; using this host's\n");
  }
  pid_t server = startServer();
  if (server < 0) {
    std::fprintf(stderr, "zul_script_bench: rackd-sim did not start on 127.0.0.1:8877\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  return 0;
}
