// CPU time of tshark reading a capture of 100,000 hardware-server messages
// with the dissector, beside the floor: the same tshark reading the same
// capture without it, so that the messages are decoded as plain data. Both
// of tshark's outputs are timed: the one-line summary (no tree is built) and
// the -V detail (the whole tree is built and printed).
//
// The capture is made of real sessions: record_sessions.sh records the demo
// (a script run, whose requests leave in bursts, and a DCA acknowledgement)
// and the walkthrough typed line by line, between zul_test and rackd-sim in a
// private network namespace; the bench then repeats those connections, each
// copy on client ports of its own, until 100,000 messages are reached.
//
// Floor and dissector run as alternating pairs in one run, the order swapped
// from pair to pair, so that drift of the machine falls on both alike; the
// ratio is taken from the medians and printed beside the aim of 2x. CPU time
// (user and system, from wait4) is the measure, as the machine is shared.
//
// Needs root (tcpdump, a network namespace), tshark and tcpdump; skipped
// otherwise. tshark runs as user 65534, as some builds refuse Lua scripts for
// root.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grp.h>
#include <pcap/pcap.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr long kMessages = 100000;
constexpr uint16_t kServerPort = 8877;
constexpr uid_t kNobody = 65534;
constexpr int kPairs = 5;

const std::string kSourceDir = ZUL_SOURCE_DIR;

struct Packet {
  pcap_pkthdr header;
  std::vector<uint8_t> bytes;
  size_t port_at = 0;  // offset of the TCP header; 0 when not TCP on the server port
  uint16_t client_port = 0;
  bool to_server = false;
  size_t payload_at = 0;
  size_t payload_len = 0;
};

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Finds the TCP header and payload of an Ethernet/IPv4 frame (what tcpdump
// writes for the loopback device).
void Locate(Packet* pk) {
  const std::vector<uint8_t>& b = pk->bytes;
  constexpr size_t kEthernet = 14;
  if (b.size() < kEthernet + 20 || Be16(&b[12]) != 0x0800 || (b[kEthernet] >> 4) != 4) return;
  const size_t ip_len = static_cast<size_t>(b[kEthernet] & 0x0F) * 4;
  const size_t ip_total = Be16(&b[kEthernet + 2]);
  if (b[kEthernet + 9] != 6 || ip_total < ip_len + 20 || kEthernet + ip_total > b.size()) return;
  const size_t tcp = kEthernet + ip_len;
  const size_t tcp_len = static_cast<size_t>(b[tcp + 12] >> 4) * 4;
  if (tcp_len < 20 || ip_len + tcp_len > ip_total) return;
  const uint16_t src = Be16(&b[tcp]);
  const uint16_t dst = Be16(&b[tcp + 2]);
  if (src != kServerPort && dst != kServerPort) return;
  pk->port_at = tcp;
  pk->to_server = dst == kServerPort;
  pk->client_port = pk->to_server ? src : dst;
  pk->payload_at = tcp + tcp_len;
  pk->payload_len = ip_total - ip_len - tcp_len;
}

// Counts the complete messages of a session: per connection and direction,
// a 30-byte header then as many payload bytes as its length field says.
long CountMessages(const std::vector<Packet>& packets) {
  std::map<std::pair<uint16_t, bool>, std::vector<uint8_t>> streams;
  long count = 0;
  for (const Packet& pk : packets) {
    if (pk.payload_len == 0) continue;
    std::vector<uint8_t>& s = streams[{pk.client_port, pk.to_server}];
    s.insert(s.end(), pk.bytes.begin() + static_cast<long>(pk.payload_at),
             pk.bytes.begin() + static_cast<long>(pk.payload_at + pk.payload_len));
    size_t at = 0;
    while (s.size() - at >= 30) {
      const size_t length = s[at + 6] | s[at + 7] << 8;  // little-endian
      if (s.size() - at < 30 + length) break;
      at += 30 + length;
      ++count;
    }
    s.erase(s.begin(), s.begin() + static_cast<long>(at));
  }
  return count;
}

// Writes copies of the session's connections, each copy with client ports
// of its own and later times, until at least kMessages messages. Returns the
// number of messages written, or -1.
long BuildCapture(const std::string& session, const std::string& out, std::string* why) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* in = pcap_open_offline(session.c_str(), err);
  if (in == nullptr) {
    *why = err;
    return -1;
  }
  if (pcap_datalink(in) != DLT_EN10MB) {
    *why = "the session capture is not Ethernet";
    pcap_close(in);
    return -1;
  }
  std::vector<Packet> packets;
  pcap_pkthdr* h;
  const u_char* data;
  while (pcap_next_ex(in, &h, &data) == 1) {
    Packet pk;
    pk.header = *h;
    pk.bytes.assign(data, data + h->caplen);
    Locate(&pk);
    if (pk.port_at != 0) packets.push_back(std::move(pk));
  }
  pcap_close(in);
  const long per_session = CountMessages(packets);
  if (per_session <= 0) {
    *why = "the session capture holds no messages";
    return -1;
  }
  const time_t span = packets.back().header.ts.tv_sec - packets.front().header.ts.tv_sec + 1;

  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 262144);
  pcap_dumper_t* dump = pcap_dump_open(dead, out.c_str());
  if (dump == nullptr) {
    *why = pcap_geterr(dead);
    pcap_close(dead);
    return -1;
  }
  long written = 0;
  uint16_t next_port = 1024;
  for (int copy = 0; written < kMessages; ++copy) {
    std::map<uint16_t, uint16_t> ports;
    for (Packet pk : packets) {
      auto it = ports.find(pk.client_port);
      if (it == ports.end()) {
        if (next_port == kServerPort) ++next_port;
        it = ports.emplace(pk.client_port, next_port++).first;
      }
      PutBe16(&pk.bytes[pk.port_at + (pk.to_server ? 0 : 2)], it->second);
      pk.header.ts.tv_sec += span * copy;
      pcap_dump(reinterpret_cast<u_char*>(dump), &pk.header, pk.bytes.data());
    }
    written += per_session;
    if (next_port < 1024) {
      *why = "the session has too many connections to copy";
      break;
    }
  }
  pcap_dump_close(dump);
  pcap_close(dead);
  return why->empty() ? written : -1;
}

// Runs argv with standard output and error to /dev/null, as user 65534 when
// root; the child's CPU seconds, or -1 when it failed.
double CpuSeconds(const std::vector<std::string>& argv, const std::string& home) {
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
      _exit(126);
    }
    setenv("HOME", home.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  if (pid < 0) return -1;
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Setup {
  std::string work;
  std::string capture;
  std::string lua;
  long messages = 0;
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

// One output of tshark, timed as floor/dissector pairs.
struct Mode {
  std::string name;
  std::vector<std::string> options;
  std::vector<double> floor_s, dissector_s;
};

std::vector<Mode>& Modes() {
  static std::vector<Mode> modes = {{"summary", {"-n"}, {}, {}},
                                    {"detail (-V)", {"-n", "-V"}, {}, {}}};
  return modes;
}

void BM_TsharkPairs(benchmark::State& state, Mode* mode) {
  const Setup& s = TheSetup();
  std::vector<std::string> floor = {ZUL_TSHARK, "-r", s.capture};
  floor.insert(floor.end(), mode->options.begin(), mode->options.end());
  std::vector<std::string> with = floor;
  with.insert(with.begin() + 1, {"-X", "lua_script:" + s.lua});
  int pair = 0;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const bool run_floor = (k + pair) % 2 == 0;
      const double cpu = CpuSeconds(run_floor ? floor : with, s.work);
      if (cpu < 0) {
        state.SkipWithError(run_floor ? "tshark failed" : "tshark with the dissector failed");
        return;
      }
      (run_floor ? mode->floor_s : mode->dissector_s).push_back(cpu);
    }
    ++pair;
  }
  const double floor_s = Median(mode->floor_s);
  const double with_s = Median(mode->dissector_s);
  state.counters["floor_s"] = floor_s;
  state.counters["dissector_s"] = with_s;
  if (floor_s > 0) state.counters["x_floor"] = with_s / floor_s;
}

void PrintRatios() {
  const Setup& s = TheSetup();
  printf("\ntshark reading %ld messages: CPU seconds, medians of %d alternating pairs\n",
         s.messages, kPairs);
  printf("  %-12s %10s %10s %12s %8s %6s\n", "output", "plain data", "dissector", "us/message",
         "ratio", "aim");
  for (const Mode& m : Modes()) {
    if (m.floor_s.empty() || m.dissector_s.empty()) continue;
    const double floor_s = Median(m.floor_s);
    const double with_s = Median(m.dissector_s);
    printf("  %-12s %10.2f %10.2f %12.1f %7.2fx %5.1fx\n", m.name.c_str(), floor_s, with_s,
           (with_s - floor_s) * 1e6 / static_cast<double>(s.messages), with_s / floor_s, 2.0);
  }
}

std::string Prepare() {
  if (geteuid() != 0) return "needs root (tcpdump in a private network namespace)";
  if (access(ZUL_TSHARK, X_OK) != 0) return "tshark is not installed (tools/install-deps)";
  if (access("/usr/bin/tcpdump", X_OK) != 0 && access("/usr/sbin/tcpdump", X_OK) != 0) {
    return "tcpdump is not installed (tools/install-deps)";
  }
  Setup& s = TheSetup();
  char dir[] = "/tmp/zul_dissector_bench.XXXXXX";
  if (mkdtemp(dir) == nullptr || chmod(dir, 0755) != 0) return "cannot make a work folder";
  s.work = dir;
  s.lua = s.work + "/hsproto.lua";
  s.capture = s.work + "/messages.pcap";
  const std::string session = s.work + "/sessions.pcap";
  const std::string copy = "cp '" + std::string(ZUL_DISSECTOR) + "' '" + s.lua + "'";
  const std::string record = "'" + kSourceDir + "/tools/nsrun' --net -- '" + kSourceDir +
                             "/bench/dissector/record_sessions.sh' '" + ZUL_BIN_DIR + "' '" +
                             session + "'";
  if (system(copy.c_str()) != 0) return "cannot copy the dissector";
  if (system(record.c_str()) != 0) return "recording the sessions failed";
  std::string why;
  s.messages = BuildCapture(session, s.capture, &why);
  if (s.messages < 0) return "cannot build the capture: " + why;
  if (chmod(s.capture.c_str(), 0644) != 0 || chmod(s.lua.c_str(), 0644) != 0) {
    return "cannot make the capture readable";
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::string why = Prepare();
  if (!why.empty()) {
    printf("dissector_bench skipped: %s\n", why.c_str());
  } else {
    for (Mode& m : Modes()) {
      benchmark::RegisterBenchmark(("BM_TsharkPairs/" + m.name).c_str(), BM_TsharkPairs, &m)
          ->Unit(benchmark::kSecond)
          ->UseRealTime()
          ->Iterations(kPairs);
    }
    benchmark::RunSpecifiedBenchmarks();
    PrintRatios();
  }
  benchmark::Shutdown();
  if (!TheSetup().work.empty()) {
    const std::string remove = "rm -rf '" + TheSetup().work + "'";
    if (system(remove.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", TheSetup().work.c_str());
  }
  return 0;
}
