// Private parts of the command front end shared by its source files: the
// texts it prints of its own, the line helpers on the input stream, and the
// command table's entry type. Nothing here is part of the public interface
// (zul_main.h).
//
// Rules every file of the front end keeps:
// - Everything is printed on std::cout, each line flushed as it ends.
// - Text is given back to the input only through giveBack, so that a
//   CommandStream takes it back however much was read since.
#ifndef ZUL_ZUL_MAIN_INTERNAL_H
#define ZUL_ZUL_MAIN_INTERNAL_H

#include <cctype>
#include <cstdio>
#include <iostream>
#include <istream>
#include <string>

#include "zul_main.h"

class ZulTest;

namespace zul_main {

// ---- Texts -----------------------------------------------------------------

// Every text the interpreter prints of its own, apart from prompts and help.
constexpr const char* kUnknownCommandText = "Unknown command - use help";
constexpr const char* kNotACommandText = "This is not a valid command: ";
constexpr const char* kListTooLongText = "Hex string too long: at most ";
constexpr const char* kListTooLongUnitText = " bytes";
constexpr const char* kLineTooLongText = "Command line too long - at most ";
constexpr const char* kWordTooLongText = "Value too long - at most ";
constexpr const char* kCharactersText = " characters";

inline void printLine(const std::string& text) { std::cout << text << std::endl; }

// ---- The input stream (zul_main_stream.cpp) ---------------------------------

inline bool isBlank(int c) { return c != EOF && std::isspace(static_cast<unsigned char>(c)) != 0; }

// Reads and drops everything up to and including the next newline.
void discardLine(std::istream& in);

// Gives text back to the input so that it is read next.
void giveBack(std::istream& in, const std::string& text);

// Drops the rest of an over-long line, leaving its newline unread as every
// command line does.
void dropRestOfLine(std::istream& in);

// ---- The command table (zul_main_commands.cpp) ------------------------------

// What one command works with during one interpreter call.
struct Call {
  std::istream& in;
  ZulTest& zul;
  unsigned char* payload;  // kPayloadSize bytes
};

// One command: its texts (the second is the abbreviation, or the other
// spelling of the same command), whether it counts towards
// messages_outstanding, and what it does after being selected.
struct Command {
  const char* text;
  const char* other_text;
  bool counts;
  void (*run)(Call&);
};

// The command the line selects, testing the table in its documented order
// with commandCheck (which gives the rest of the line back to in_stream), or
// nullptr when it selects none.
const Command* selectCommand(std::istream& in_stream, const std::string& command_string);

// ---- Commands beyond the table (zul_main_expect.cpp) ------------------------

// Runs "expect" or "help expect" when the line names one; false otherwise.
// line_number is the line's number in its input.
bool runExtraCommand(std::istream& in_stream, const std::string& command_string, int line_number);

}  // namespace zul_main

#endif  // ZUL_ZUL_MAIN_INTERNAL_H
