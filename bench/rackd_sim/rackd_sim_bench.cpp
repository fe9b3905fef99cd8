// Requests per second that rackd-sim answers over loopback with 1 and with 35
// concurrent clients, beside a plain single-threaded TCP echo server moving
// the same bytes (a 32-byte BPA NOP in, 32 bytes back) as the floor. Each
// iteration every client sends one request, then every reply is read.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim_harness.h"

namespace {

using sim_test::Bytes;

// A poll loop that writes back whatever each client sends.
class EchoServer {
 public:
  // Binding to port 0 lets the kernel pick a free port, which getsockname reads back for port().
  // The thread starts last because run() uses the listening socket and the stop pipe from its
  // first pass.
  EchoServer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_fd_, SOMAXCONN);
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { run(); });
  }
  // The byte in the pipe wakes the poll and makes run() return. The join has to come before the
  // closes, because the thread uses clients_ and the descriptors without a lock.
  ~EchoServer() {
    (void)!write(stop_[1], "q", 1);
    thread_.join();
    for (auto& [fd, out] : clients_) close(fd);
    close(listen_fd_);
    close(stop_[0]);
    close(stop_[1]);
  }
  uint16_t port() const { return port_; }

 private:
  // The poll set is rebuilt on each pass: slot 0 is the stop pipe, slot 1 the listening socket,
  // and clients start at slot 2.
  void run() {
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back({stop_[0], POLLIN, 0});
      fds.push_back({listen_fd_, POLLIN, 0});
      for (auto& [fd, out] : clients_) {
        // POLLOUT is asked for only while bytes wait to be sent; an idle socket is nearly always
        // writable, so asking always would make the loop spin.
        fds.push_back({fd, static_cast<short>(out.empty() ? POLLIN : POLLIN | POLLOUT), 0});
      }
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) return;
      if (fds[1].revents) {
        int fd;
        // The listening socket is non-blocking, so this takes every waiting connection and ends
        // when accept4 returns -1.
        while ((fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          const int one = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          // Indexing the map inserts an empty buffer; the new client is first polled on the next
          // pass.
          clients_[fd];
        }
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        auto it = clients_.find(fds[i].fd);
        if (it == clients_.end() || !fds[i].revents) continue;
        Bytes& out = it->second;
        uint8_t buf[65536];
        const ssize_t n = recv(it->first, buf, sizeof buf, 0);
        // EAGAIN is normal here, as the wakeup may have been for POLLOUT alone.
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
          close(it->first);
          clients_.erase(it);
          continue;
        }
        if (n > 0) out.insert(out.end(), buf, buf + n);
        // A short send leaves the rest in the buffer, and the next pass then polls for POLLOUT.
        const ssize_t w = send(it->first, out.data(), out.size(), MSG_NOSIGNAL);
        if (w > 0) out.erase(out.begin(), out.begin() + w);
      }
    }
  }

  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  // Bytes received but not yet sent back, by client descriptor.
  std::map<int, Bytes> clients_;
  std::thread thread_;
};

sim_test::SimProcess* g_sim = nullptr;
EchoServer* g_echo = nullptr;

// Connections are made before the timed loop, so their cost is not in the rate.
void roundTrips(benchmark::State& state, uint16_t port) {
  const int count = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<sim_test::SimClient>> clients;
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<sim_test::SimClient>());
    if (!clients.back()->connect(port)) {
      state.SkipWithError("cannot connect");
      return;
    }
  }
  const Bytes nop = sim_test::wire(sim_test::bpaRequest(8, {0x0A, 0x00}));
  HsMessage reply;
  for (auto _ : state) {
    // Sending everything before reading puts one request per client in flight at once, 35 with
    // Arg(35), although this is a single thread.
    for (auto& c : clients) c->sendBytes(nop);
    for (auto& c : clients) {
      if (!c->receive(&reply)) {
        state.SkipWithError("no reply");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
  // Counts both directions: 35 clients with 32-byte requests make 35 * 2 * 32 = 2240 bytes per
  // iteration.
  state.SetBytesProcessed(state.iterations() * count * static_cast<int64_t>(2 * nop.size()));
}

void BM_RackdSim(benchmark::State& state) { roundTrips(state, g_sim->port()); }
void BM_EchoFloor(benchmark::State& state) { roundTrips(state, g_echo->port()); }
// The servers work outside the benchmark's thread, so its CPU time would miss them. UseRealTime
// also adds the "/real_time" that main looks up.
BENCHMARK(BM_RackdSim)->Arg(1)->Arg(35)->UseRealTime();
BENCHMARK(BM_EchoFloor)->Arg(1)->Arg(35)->UseRealTime();

// Keeps the console output and remembers each run's requests per second.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  RateReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  sim_test::SimProcess sim;
  if (!sim.start({"--port", "0"})) {
    std::fprintf(stderr, "rackd_sim_bench: cannot start rackd-sim\n");
    return 1;
  }
  EchoServer echo;
  // The registered benchmarks receive only a State, so they reach the servers through these
  // globals, which must be set before the run.
  g_sim = &sim;
  g_echo = &echo;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* clients : {"1", "35"}) {
    const std::string suffix = "/" + std::string(clients) + "/real_time";
    // The key is, for example, "BM_RackdSim/35/real_time". A benchmark that was filtered out
    // yields 0 here, and its ratio is not printed.
    const double sim_rate = reporter.rates["BM_RackdSim" + suffix];
    const double echo_rate = reporter.rates["BM_EchoFloor" + suffix];
    if (sim_rate > 0 && echo_rate > 0) {
      std::printf(
          "%s client(s): rackd-sim %.0f requests/s, echo floor %.0f requests/s, ratio %.2f\n",
          clients, sim_rate, echo_rate, sim_rate / echo_rate);
    }
  }
  benchmark::Shutdown();
  sim.stop(SIGTERM);
  return 0;
}
