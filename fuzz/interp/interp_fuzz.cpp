// Feeds arbitrary text to the zul_test interpreter, the way standard input
// and then -s and -f do, with a socketpair standing in for the hardware
// server. It must never crash, hang, or touch memory outside a buffer.
// "socket attack" connects to 127.0.0.1:8877: run this in a private network
// namespace (tools/run-fuzzers does), where nothing listens there.

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>

#include "zul_checks.h"
#include "zul_main.h"
#include "zul_test.h"

namespace {

int g_server_end = -1;
ZulTest* g_client = nullptr;

void drain() {
  char buf[65536];
  while (read(g_server_end, buf, sizeof buf) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::signal(SIGPIPE, SIG_IGN);
  buildCommandList();
  static std::ofstream null_out("/dev/null");
  std::cout.rdbuf(null_out.rdbuf());
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  // Room for the largest request a fuzz input can make several times over.
  int size = 4 << 20;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  g_server_end = sv[1];
  g_client = new ZulTest("localhost", 8877, 0xdeadbeef);
  g_client->useSocket(sv[0]);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // As typed lines, then as a script (which drops a command at a refused
  // value and takes '#' lines as comments). Expectations do not wait, as no
  // connection is served, and each input starts with none kept.
  for (bool script : {false, true}) {
    vport = 8;
    ip_address = 0x01010101;
    start_time = 0x0000000100000001ULL;
    reg_mask = 0x1f;
    reading_script = script;
    checks().reset();
    CommandStream in(std::string(reinterpret_cast<const char*>(data), size));
    int32_t outstanding = 0;
    try {
      while (in.good()) {
        parseIstream(in, outstanding, *g_client);
        drain();
      }
    } catch (const ProgramExit&) {
    }
    drain();
  }
  return 0;
}
