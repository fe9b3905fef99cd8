// zul_test front end: the interpreter. One call reads one command line,
// performs the one command it selects, counts it when it sent, and prints
// the command prompt; it also owns the state it shares with the event loop
// (the outstanding count, the script flag and the counts of faults).

#include <algorithm>
#include <cstdint>
#include <iomanip>
#include <iostream>

#include "zul_main_internal.h"
#include "zul_test.h"

using zul_main::Call;
using zul_main::Command;
using zul_main::dropRestOfLine;
using zul_main::isBlank;
using zul_main::printLine;

InterpreterCounts interpreter_counts;

bool command_line_invocation = false;
int32_t messages_outstanding = 0;
bool reading_script = false;

const char* command_prompt = ">";

ScriptFeatures script_features;
int command_line_number = 0;

namespace {

// Where a command line began: its line number in its input (0 when the
// stream cannot tell), and whether its first word is the first of a line.
struct LineStart {
  int number = 0;
  bool first_on_line = false;
};

bool atStreamStart(std::istream& in) {
  if (auto* buf = dynamic_cast<CommandBuf*>(in.rdbuf())) return buf->atStart();
  return in.tellg() == std::streampos(0);
}

int lineNumber(std::istream& in) {
  if (auto* buf = dynamic_cast<CommandBuf*>(in.rdbuf())) {
    return static_cast<int>(std::min<uint64_t>(buf->linesRead() + 1, INT32_MAX));
  }
  return 0;
}

// Reads one command line. Sets too_long (and returns nothing) for a line
// longer than kMaxCommandLine, whose rest is dropped.
std::string readCommandLine(std::istream& in, bool& too_long, LineStart& start) {
  std::string line;
  bool begin_new_line = true;
  bool line_begun = atStreamStart(in);
  too_long = false;
  for (;;) {
    int c = in.peek();
    if (c == EOF) break;
    if (c == '\n') {
      if (!begin_new_line) break;
      in.get();
      line_begun = true;
    } else if (isBlank(c)) {
      in.get();
    } else {
      if (line.empty()) {
        start.number = lineNumber(in);
        start.first_on_line = line_begun;
      }
      std::string word;
      // One more than the room left, to tell a line that fits exactly from
      // one that goes on.
      size_t room = kMaxCommandLine - std::min(line.size(), kMaxCommandLine);
      in >> std::setw(static_cast<int>(room) + 1) >> word;
      if (!line.empty()) line += ' ';
      line += word;
      if (line.size() > kMaxCommandLine) {
        too_long = true;
        in.clear();
        dropRestOfLine(in);
        return std::string();
      }
    }
    begin_new_line = false;
  }
  return line;
}

// Sets command_line_number for as long as a command runs.
class RunningLine {
 public:
  explicit RunningLine(int number) { command_line_number = number; }
  ~RunningLine() { command_line_number = 0; }
  RunningLine(const RunningLine&) = delete;
  RunningLine& operator=(const RunningLine&) = delete;
};

}  // namespace

void parseIstream(std::istream& in_stream, int32_t& outstanding, ZulTest& test_zul) {
  bool too_long = false;
  LineStart start;
  const std::string command_string = readCommandLine(in_stream, too_long, start);
  if (too_long) {
    ++interpreter_counts.unknown_commands;
    std::cout << zul_main::kLineTooLongText << kMaxCommandLine << zul_main::kCharactersText
              << std::endl;
    std::cout << command_prompt << std::flush;
    return;
  }
  // A script's blank lines and comments are layout, not commands; a
  // comment is still shown with the other lines.
  const bool comment =
      reading_script && start.first_on_line && !command_string.empty() && command_string[0] == '#';
  if (comment && script_features.echo) printLine(command_string);
  if (reading_script && (command_string.empty() || comment)) return;
  // The rest of a line already shown is not shown again.
  if (script_features.echo && start.first_on_line && !command_string.empty()) {
    printLine(command_string);
  }
  if (zul_main::runExtraCommand(in_stream, command_string, start.number)) {
    std::cout << command_prompt << std::flush;
    return;
  }
  unsigned char payload[kPayloadSize];
  Call call{in_stream, test_zul, payload};
  const Command* selected = zul_main::selectCommand(in_stream, command_string);
  if (selected == nullptr) {
    if (!command_string.empty()) ++interpreter_counts.unknown_commands;
    printLine(zul_main::kUnknownCommandText);
  } else {
    try {
      const ZulTest::SendMark mark = test_zul.sendMark();
      RunningLine running(start.number);
      selected->run(call);
      if (selected->counts && !test_zul.refusedSince(mark)) ++outstanding;
    } catch (const InputExhausted&) {
      // The input ended before the command had its values: nothing was sent.
    } catch (const ValueRefused&) {
      // A script gave a value that was refused: nothing was sent.
    }
  }
  std::cout << command_prompt << std::flush;
}
