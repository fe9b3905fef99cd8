/*
 * Turns the argument list and two environment values into a ZulOptions, and holds the usage and
 * version texts. parseOptions() starts from the defaults, applies the environment and then walks
 * the arguments once from left to right, so a later host, port, path or wait overrides an earlier
 * one. Each value passes a small checker before it is stored, and the first bad one ends the walk
 * with a message. Nothing is printed or opened here: the caller acts on the result.
 */
#include "zul_options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#ifndef ZUL_VERSION
#define ZUL_VERSION "unknown"
#endif

namespace {

// Longest host name DNS allows.
constexpr size_t kMaxHostLength = 253;
// A day and a bit more is plenty to wait for one reply.
constexpr double kMaxWaitSeconds = 1e6;

// The leading dash is refused so that a forgotten value shows: in "-H -p 80" the host would be
// "-p". Blanks and control characters fail isgraph(), which needs an unsigned char because a
// negative char is undefined there.
bool validHost(const std::string& host) {
  if (host.empty() || host.size() > kMaxHostLength || host[0] == '-') return false;
  for (unsigned char c : host) {
    if (std::isgraph(c) == 0) return false;
  }
  return true;
}

bool parsePort(const std::string& text, int& port) {
  // Five digits at most keep strtol() far from overflow, so the range test below is enough:
  // "00080" gives 80, "65536" fails on range and "123456" on length. On failure port keeps its old
  // value.
  if (text.empty() || text.size() > 5) return false;
  for (unsigned char c : text) {
    if (std::isdigit(c) == 0) return false;
  }
  long value = std::strtol(text.c_str(), nullptr, 10);
  if (value < 1 || value > 65535) return false;
  port = static_cast<int>(value);
  return true;
}

bool parseSeconds(const std::string& text, double& seconds) {
  // strtod() alone would also take leading blanks, a sign, "inf" and "nan"; requiring a digit or a
  // point first shuts these out.
  if (text.empty() || (std::isdigit(static_cast<unsigned char>(text[0])) == 0 && text[0] != '.')) {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(text.c_str(), &end);
  // errno catches a number out of range for a double, and *end catches trailing text: "1.5" and
  // "1e3" pass, "5s" does not.
  if (errno != 0 || *end != '\0' || !std::isfinite(value) || value <= 0 ||
      value > kMaxWaitSeconds) {
    return false;
  }
  seconds = value;
  return true;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Splits "--name=value" into its name and value; other arguments stay whole.
void splitInline(const std::string& arg, std::string& name, std::string& value,
                 bool& inline_value) {
  size_t eq = arg.find('=');
  // The first equals sign splits, so "--junit=a=b" names the file "a=b". Short options have no
  // such form: "-p=80" stays whole and matches no option.
  inline_value = arg.compare(0, 2, "--") == 0 && eq != std::string::npos;
  name = inline_value ? arg.substr(0, eq) : arg;
  value = inline_value ? arg.substr(eq + 1) : std::string();
}

}  // namespace

bool parseOptions(int argc, const char* const* argv, const char* env_host, const char* env_port,
                  ZulOptions& out, std::string& error) {
  out = ZulOptions();
  if (env_host != nullptr) {
    // A variable that is set but empty is refused too, and a bad one is an error even when -H or
    // --host follows, since the environment is checked first.
    if (!validHost(env_host)) {
      error = "invalid host name " + quoted(env_host) + " in ZUL_HOST";
      return false;
    }
    out.host = env_host;
  }
  if (env_port != nullptr) {
    if (!parsePort(env_port, out.port)) {
      error = "invalid port " + quoted(env_port) + " in ZUL_PORT (1 to 65535)";
      return false;
    }
  }
  bool script_taken = false;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-f" || arg == "-s") {
      // Without a value the option is skipped like any other argument.
      if (i + 1 >= argc) continue;
      if (!script_taken) {
        out.script = arg == "-f" ? ZulOptions::Script::kFile : ZulOptions::Script::kString;
        out.script_arg = argv[i + 1];
        script_taken = true;
      }
      // The value is stepped over even when the script is already chosen, so in "-f a -s --json"
      // the last word does not switch on JSON.
      ++i;
      continue;
    }
    std::string name;
    std::string value;
    bool inline_value = false;
    splitInline(arg, name, value, inline_value);
    const bool takes_value = name == "-H" || name == "--host" || name == "-p" || name == "--port" ||
                             name == "--wait" || name == "--junit" || name == "--record";
    if (!takes_value) {
      // A flag given a value, such as "--json=1", is skipped and sets nothing.
      if (inline_value) continue;
      if (arg == "-h" || arg == "--help") {
        out.help = true;
      } else if (arg == "--version") {
        out.version = true;
      } else if (arg == "--strict") {
        out.strict = true;
      } else if (arg == "--json") {
        out.json = true;
      } else if (arg == "--summary") {
        out.summary = true;
      } else if (arg == "--echo") {
        out.echo = true;
      } else if (arg == "--brief") {
        out.brief = true;
      }
      // Anything else is skipped without a word, as it always was.
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= argc) {
        error = "option " + name + " needs a value";
        return false;
      }
      // The next argument is taken whatever it looks like: "--junit --json" writes to a file named
      // "--json".
      value = argv[++i];
    }
    if (name == "-H" || name == "--host") {
      if (!validHost(value)) {
        error = "invalid host name " + quoted(value) + " for " + name;
        return false;
      }
      out.host = value;
    } else if (name == "-p" || name == "--port") {
      if (!parsePort(value, out.port)) {
        error = "invalid port " + quoted(value) + " for " + name + " (1 to 65535)";
        return false;
      }
    } else if (name == "--junit") {
      if (value.empty()) {
        error = "option --junit needs a file name";
        return false;
      }
      out.junit_path = value;
    } else if (name == "--record") {
      if (value.empty()) {
        error = "option --record needs a file name";
        return false;
      }
      out.record_path = value;
    } else {
      // Only --wait is left here. A new option with a value needs its name in takes_value and a
      // branch of its own above, or its value would be read as a time.
      if (!parseSeconds(value, out.wait_seconds)) {
        error = "invalid time " + quoted(value) + " for --wait (seconds, above 0)";
        return false;
      }
      out.wait = true;
    }
  }
  return true;
}

// The default host and port are written out in this text, so a change to those in ZulOptions must
// be made here as well.
std::string usageText() {
  return "usage: zul_test [options] [-f FILE | -s COMMANDS]\n"
         "  -f FILE          run the commands in FILE until replies are in or stdin ends\n"
         "  -s COMMANDS      run the commands in the string COMMANDS likewise (see --wait)\n"
         "  -H, --host HOST  connect to HOST (default localhost, or $ZUL_HOST)\n"
         "  -p, --port PORT  connect to TCP port PORT (default 8877, or $ZUL_PORT)\n"
         "  --wait SECONDS   at end of input await replies until SECONDS pass without any\n"
         "  --strict         exit 1 on unknown commands, refused values, failed requests\n"
         "  --json           print each message as a JSON line; other text to stderr\n"
         "  --summary        print counts and trip times on standard error at the end\n"
         "  --echo           print each command line before its output\n"
         "  --brief          print one line per message, not the field-by-field decode\n"
         "  --junit FILE     write a JUnit XML report of the expect commands to FILE\n"
         "  --record FILE    record the conversation with the server in FILE (pcap)\n"
         "  -h, --help       print this help and exit\n"
         "  --version        print the version and exit\n"
         "Type \"help\" at the prompt for the commands; see zul_test(1).\n";
}

std::string versionText() { return std::string("zul_test ") + ZUL_VERSION + "\n"; }
