// rackd-sim: a stand-in hardware server for developing and testing the
// service-console tools without frame hardware. See README.md and rackd-sim.1.

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "capture_reader.h"
#include "sim_config.h"
#include "sim_messages.h"
#include "sim_replay.h"
#include "sim_responder.h"
#include "sim_server.h"

#ifndef ZUL_VERSION
// Has to be a string literal, since the --version output joins it to its neighbours at compile
// time.
#define ZUL_VERSION "unknown"
#endif

namespace {

const char kUsage[] =
    "usage: rackd-sim [--port N] [--config FILE] [--async-every MS] [--stdin] [-v]\n"
    "                 [--replay FILE [--replay-strict]]\n"
    "  --port N          listen on 127.0.0.1 port N (default 8877; 0 picks a free port)\n"
    "  --config FILE     serve the frame described in FILE instead of the built-in one\n"
    "  --async-every MS  send a DCA notification to every client every MS milliseconds\n"
    "  --stdin           read control lines on standard input:\n"
    "                      async [A|L|M|P|R|*] [vport]   one DCA notification now\n"
    "                      status                        counters to standard error\n"
    "                      quit                          shut down\n"
    "  --replay FILE     answer as recorded in the capture FILE (a zul_test --record\n"
    "                    recording or a tcpdump capture), not from the frame\n"
    "  --replay-strict   with --replay: exit 3 at the end when a request had no match\n"
    "                    or a connection left recorded requests unsent\n"
    "  -v, --verbose     log every request and reply to standard error\n"
    "  -h, --help        print this help and exit\n"
    "  --version         print the version and exit\n"
    "SIGUSR1 sends one DCA notification; SIGINT and SIGTERM shut down.\n";

// Accepts a whole decimal number up to max and leaves *out untouched on failure. The minus sign is
// refused up front because strtoul would take it and wrap the value into a large unsigned one.
bool parseUnsigned(const char* s, unsigned long max, unsigned long* out) {
  if (s == nullptr || *s == '\0' || *s == '-') return false;
  char* end = nullptr;
  // strtoul sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  const unsigned long v = std::strtoul(s, &end, 10);
  // The end check refuses trailing characters such as 80x, and the limit refuses 70000 for a port.
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace rackd_sim;
  ServerOptions options;
  std::string config;
  std::string replay_path;
  bool replay_strict = false;
  // The last column is the value the switch sees. 'r', 'R' and 'V' are missing from the short
  // option string, so those options exist in long form only.
  static const option kLong[] = {
      {"port", required_argument, nullptr, 'p'},        {"config", required_argument, nullptr, 'c'},
      {"async-every", required_argument, nullptr, 'a'}, {"stdin", no_argument, nullptr, 's'},
      {"verbose", no_argument, nullptr, 'v'},           {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},           {"replay", required_argument, nullptr, 'r'},
      {"replay-strict", no_argument, nullptr, 'R'},     {nullptr, 0, nullptr, 0}};
  int opt;
  unsigned long v;
  while ((opt = getopt_long(argc, argv, "p:c:a:svh", kLong, nullptr)) != -1) {
    switch (opt) {
      case 'p':
        if (!parseUnsigned(optarg, 65535, &v)) {
          std::fprintf(stderr, "%s: %s\n", kProgram, kErrPort);
          return 2;
        }
        options.port = static_cast<uint16_t>(v);
        break;
      case 'c':
        config = optarg;
        break;
      case 'a':
        // The limit is one day in milliseconds, which also fits the int it is cast to.
        if (!parseUnsigned(optarg, 86400000, &v)) {
          std::fprintf(stderr, "%s: %s\n", kProgram, kErrAsyncEvery);
          return 2;
        }
        options.async_every_ms = static_cast<int>(v);
        break;
      case 's':
        options.stdin_control = true;
        break;
      case 'v':
        options.verbose = true;
        break;
      case 'r':
        replay_path = optarg;
        break;
      case 'R':
        replay_strict = true;
        break;
      case 'h':
        // Help and version return at once, so options after them are not examined.
        std::fputs(kUsage, stdout);
        return 0;
      case 'V':
        std::fputs("rackd-sim " ZUL_VERSION "\n", stdout);
        return 0;
      default:
        std::fprintf(stderr, "%s: %s\n", kProgram, kErrUsage);
        return 2;
    }
  }
  if (optind != argc) {
    std::fprintf(stderr, "%s: %s\n", kProgram, kErrUsage);
    return 2;
  }
  // Checked after the loop so that --replay and --replay-strict may come in either order.
  if (replay_strict && replay_path.empty()) {
    std::fprintf(stderr, "%s: %s\n", kProgram, kErrReplayStrict);
    return 2;
  }

  Frame frame = defaultFrame();
  if (!config.empty()) {
    std::string error;
    if (!loadConfig(config, &frame, &error)) {
      std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
      return 2;
    }
  }

  // Declared before the server, which is given a plain pointer to it; locals are destroyed in
  // reverse order, so the replayer outlives the server. The same holds for the responder.
  std::unique_ptr<Replayer> replay;
  if (!replay_path.empty()) {
    capture::Capture recorded;
    std::string error;
    if (!capture::readCaptureFile(replay_path, &recorded, &error)) {
      std::fprintf(stderr, "%s: %s: %s\n", kProgram, replay_path.c_str(), error.c_str());
      return 2;
    }
    // Notes from reading the capture and from building the scripts share one list. They are
    // printed but do not stop the start, unlike a capture that cannot be read.
    std::vector<std::string> notes = recorded.notes;
    std::vector<ReplayScript> scripts = buildScripts(recorded, &notes);
    for (const std::string& note : notes) {
      std::fprintf(stderr, "%s: %s: %s\n", kProgram, replay_path.c_str(), note.c_str());
    }
    replay = std::make_unique<Replayer>(std::move(scripts));
  }

  Responder responder(std::move(frame));
  Server server(&responder, options);
  if (replay) server.setReplayer(replay.get());
  // From here on a failed start returns 1, while bad options, configuration or captures return 2.
  if (!server.listen()) return 1;
  if (!server.installSignalHandlers()) {
    std::fprintf(stderr, "%s: %s\n", kProgram, kErrSignals);
    return 1;
  }
  // Printed once listening has succeeded, because with port 0 the real number is not known
  // earlier. The flush matters when stdout is a pipe: the line would otherwise sit in the buffer
  // while run is busy.
  std::printf(kListening, static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  const int status = server.run();
  // A failure of the server itself takes precedence over the replay result.
  if (!replay || status != 0) return status;
  for (const std::string& line : replay->finish()) {
    std::fprintf(stderr, "%s: %s\n", kProgram, line.c_str());
  }
  if (!replay->diverged()) return 0;
  std::fprintf(stderr, "%s: %s\n", kProgram, replay->summary().c_str());
  // Divergence is reported on standard error either way; strict mode merely turns it into a
  // distinct exit status.
  return replay_strict ? kReplayDivergedStatus : 0;
}
