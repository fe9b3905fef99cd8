#ifndef ZUL_ZUL_OPTIONS_H
#define ZUL_ZUL_OPTIONS_H

// The command line of zul_test. The original two options keep their exact
// handling: the first -f or -s that has a value is acted on, later ones are
// ignored, and arguments that are no option are skipped without a word. The
// newer options (-h, --version, -H, -p, --wait, --strict, --json,
// --summary, --echo, --brief, --junit, --record) are recognised anywhere; a
// bad value of one is a usage error.

#include <string>

struct ZulOptions {
  enum class Script { kNone, kFile, kString };
  Script script = Script::kNone;
  std::string script_arg;  // the file name or the command string

  std::string host = "localhost";
  int port = 8877;

  bool help = false;
  bool version = false;
  // With wait: end of standard input waits for outstanding replies, giving
  // up after wait_seconds without traffic.
  bool wait = false;
  double wait_seconds = 0;
  bool strict = false;
  bool json = false;
  bool summary = false;
  bool echo = false;       // print each command line before its output
  bool brief = false;      // one line per decoded message
  std::string junit_path;  // write a JUnit XML report there, when not empty
  // With a path: the conversation on the main connection is recorded there.
  std::string record_path;
};

// Exit status of a usage error.
constexpr int kUsageStatus = 2;

// Fills `out` from the arguments (argv[0] is scanned like the others, as it
// always was, and matches nothing) and from the environment values of
// ZUL_HOST and ZUL_PORT (nullptr when unset), which the options override.
// Returns false with a one-line message in `error` on a usage error.
bool parseOptions(int argc, const char* const* argv, const char* env_host, const char* env_port,
                  ZulOptions& out, std::string& error);

// Usage (one line per option) and version texts, each ending with a newline.
std::string usageText();
std::string versionText();

#endif  // ZUL_ZUL_OPTIONS_H
