// zul_test front end: the interpreter. One call reads one command line,
// performs the one command it selects, counts it when it sent, and prints
// the command prompt; it also owns the state it shares with the event loop
// (the outstanding count, the script flag and the counts of faults).

#include <algorithm>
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

namespace {

// Reads one command line. Sets too_long (and returns nothing) for a line
// longer than kMaxCommandLine, whose rest is dropped.
std::string readCommandLine(std::istream& in, bool& too_long) {
  std::string line;
  bool begin_new_line = true;
  too_long = false;
  for (;;) {
    int c = in.peek();
    if (c == EOF) break;
    if (c == '\n') {
      if (!begin_new_line) break;
      in.get();
    } else if (isBlank(c)) {
      in.get();
    } else {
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

}  // namespace

void parseIstream(std::istream& in_stream, int32_t& outstanding, ZulTest& test_zul) {
  bool too_long = false;
  const std::string command_string = readCommandLine(in_stream, too_long);
  if (too_long) {
    ++interpreter_counts.unknown_commands;
    std::cout << zul_main::kLineTooLongText << kMaxCommandLine << zul_main::kCharactersText
              << std::endl;
    std::cout << command_prompt << std::flush;
    return;
  }
  // A blank script line is layout, not a command.
  if (reading_script && command_string.empty()) return;
  unsigned char payload[kPayloadSize];
  Call call{in_stream, test_zul, payload};
  const Command* selected = zul_main::selectCommand(in_stream, command_string);
  if (selected == nullptr) {
    if (!command_string.empty()) ++interpreter_counts.unknown_commands;
    printLine(zul_main::kUnknownCommandText);
  } else {
    try {
      const ZulTest::SendMark mark = test_zul.sendMark();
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
