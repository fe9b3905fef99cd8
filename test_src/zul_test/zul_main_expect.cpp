// zul_test front end: the commands beyond the original table, "expect" and
// "help expect". They are matched before the table and kept out of it, so
// the table, the menu and "help all" stay as they always were; Tab still
// completes them.

#include "zul_checks.h"
#include "zul_json.h"
#include "zul_main_internal.h"

using zul_main::printLine;

namespace {

constexpr const char* kExpectText = "expect";
constexpr const char* kExpectHelpText = "help expect";

bool startsWith(const std::string& text, const std::string& head) {
  return text.compare(0, head.size(), head) == 0;
}

}  // namespace

void displayExpectHelp() {
  static const char* const kLines[] = {
      "expect NAME [KEY=VALUE]... [within SECONDS] - waits for a message and checks it.",
      "  NAME is a message name as --json prints it in minor_name (QUERY_BPAS_RESPONSE,",
      "  CSP_FAILURE, ...) or any. KEY=VALUE compares the field KEY of that JSON object:",
      "  numbers in decimal, true or false, lists comma-separated (vports=8,9), text",
      "  exactly; csp.good names a field inside csp. KEY^=HEX matches the start of a",
      "  hexadecimal field (payload^=0800). within SECONDS waits that long (default 5).",
      "  Messages decoded earlier and not yet claimed count; others are kept for later",
      "  expectations. Prints \"ok N - LINE\" or \"not ok N - LINE: REASON\"; a failed",
      "  expectation makes the program end with status 1.",
      "",
  };
  for (const char* line : kLines) printLine(line);
}

std::vector<std::string> completionTexts() {
  std::vector<std::string> texts = command_list;
  texts.emplace_back(kExpectText);
  texts.emplace_back(kExpectHelpText);
  texts.emplace_back(std::string(kExpectText) + " any");
  for (const std::string& name : messageNames())
    texts.push_back(std::string(kExpectText) + " " + name);
  return texts;
}

namespace zul_main {

bool runExtraCommand(std::istream& in_stream, const std::string& command_string, int line_number) {
  // Chosen as the table chooses a topic: it wins over "help", and what
  // follows it on the line is read next.
  if (startsWith(command_string, kExpectHelpText)) {
    giveBack(in_stream, command_string.substr(std::string(kExpectHelpText).size()));
    displayExpectHelp();
    return true;
  }
  // The expectation is the rest of the line, so the word must end there.
  const std::string word(kExpectText);
  if (command_string == word || startsWith(command_string, word + " ")) {
    checks().run(command_string, command_string.substr(word.size()), line_number);
    return true;
  }
  return false;
}

}  // namespace zul_main
