// zul_test front end: the typed readers behind every prompt. Each prints its
// prompt only when its input line is used up, counts every refusal and asks
// again until a valid value comes (in a script it ends the command instead),
// leaves the stream in decimal, and throws InputExhausted rather than loop
// on an input that has ended.

#include <iomanip>
#include <iostream>
#include <limits>

#include "zul_main_internal.h"

using zul_main::discardLine;
using zul_main::dropRestOfLine;
using zul_main::isBlank;
using zul_main::kCharactersText;
using zul_main::kListTooLongText;
using zul_main::kListTooLongUnitText;
using zul_main::kWordTooLongText;

namespace {

constexpr const char* kDecSuffix = " (decimal)";
constexpr const char* kHexSuffix = " (hex)";
constexpr const char* kStringSuffix = " (string)";
constexpr const char* kBoolSuffix = " (bool)";

void printPrompt(const std::string& prompt, const char* suffix) {
  std::cout << prompt << suffix << std::endl;
}

// Puts the stream's integer base in place for one reader and always leaves
// decimal behind, also when the reader gives up.
class BaseGuard {
 public:
  BaseGuard(std::istream& in, std::ios_base::fmtflags base) : in_(in) {
    in_.setf(base, std::ios_base::basefield);
  }
  ~BaseGuard() { in_.setf(std::ios_base::dec, std::ios_base::basefield); }
  BaseGuard(const BaseGuard&) = delete;
  BaseGuard& operator=(const BaseGuard&) = delete;

 private:
  std::istream& in_;
};

enum class Scan {
  kValue,       // a number followed by whitespace (not consumed)
  kValueAtEnd,  // a number followed by the end of the input
  kBad,         // no number, too large, or followed by another character
  kEnd,         // nothing but whitespace before the end of the input
};

Scan scanNumber(std::istream& in, uint64_t& value) {
  in >> std::ws;
  if (!in.good()) return Scan::kEnd;
  in >> value;
  if (in.fail()) return Scan::kBad;
  if (in.eof()) return Scan::kValueAtEnd;
  return isBlank(in.peek()) ? Scan::kValue : Scan::kBad;
}

// What of the input goes with a refused value.
enum class Drop {
  kNothing,  // the value was read whole
  kWord,     // the rest of the refused word
  kLine,     // the rest of the line, its newline included
};

// Counts a refused value, drops what goes with it and prints the prompt
// again. Typed, the caller then asks again; in a script the command ends
// here, and only the value itself goes, so that what follows it on the line
// is read as the next command.
void refuse(std::istream& in, Drop typed, Drop script, const std::string& prompt,
            const char* suffix) {
  ++interpreter_counts.refused_values;
  in.clear();
  switch (reading_script ? script : typed) {
    case Drop::kNothing:
      break;
    case Drop::kWord:
      while (in.peek() != EOF && !isBlank(in.peek())) in.get();
      break;
    case Drop::kLine:
      discardLine(in);
      break;
  }
  printPrompt(prompt, suffix);
  if (reading_script) throw ValueRefused{};
}

uint64_t readNumber(std::istream& in, const std::string& prompt, std::ios_base::fmtflags base,
                    const char* suffix, uint64_t low, uint64_t high) {
  BaseGuard guard(in, base);
  for (;;) {
    if (in.peek() == '\n') printPrompt(prompt, suffix);
    uint64_t value = 0;
    switch (scanNumber(in, value)) {
      case Scan::kValue:
      case Scan::kValueAtEnd:
        // A negative number reads as a huge one, so it is out of range too.
        if (value >= low && value <= high) return value;
        refuse(in, Drop::kLine, Drop::kNothing, prompt, suffix);
        break;
      case Scan::kEnd:
        throw InputExhausted{};
      case Scan::kBad:
        refuse(in, Drop::kLine, Drop::kWord, prompt, suffix);
        break;
    }
  }
}

bool isOneOf(const std::string& word, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (word == w) return true;
  }
  return false;
}

// Extracts one word like `in >> word`, but at most kMaxCommandLine
// characters of it. False when the input ended first; an over-long word is
// reported, its line dropped, and `word` left empty.
bool readBoundedWord(std::istream& in, std::string& word) {
  word.clear();
  in >> std::setw(static_cast<int>(kMaxCommandLine) + 1) >> word;
  if (!in && word.empty()) return false;
  if (word.size() > kMaxCommandLine) {
    std::cout << kWordTooLongText << kMaxCommandLine << kCharactersText << std::endl;
    word.clear();
    in.clear();
    dropRestOfLine(in);
  }
  return true;
}

}  // namespace

uint64_t getDecInput(std::istream& in_stream, const std::string& prompt) {
  return getDecInput(in_stream, prompt, 0, std::numeric_limits<uint64_t>::max());
}

uint64_t getHexInput(std::istream& in_stream, const std::string& prompt) {
  return getHexInput(in_stream, prompt, 0, std::numeric_limits<uint64_t>::max());
}

uint64_t getDecInput(std::istream& in_stream, const std::string& prompt, uint64_t low,
                     uint64_t high) {
  return readNumber(in_stream, prompt, std::ios_base::dec, kDecSuffix, low, high);
}

uint64_t getHexInput(std::istream& in_stream, const std::string& prompt, uint64_t low,
                     uint64_t high) {
  return readNumber(in_stream, prompt, std::ios_base::hex, kHexSuffix, low, high);
}

std::string getStringInput(std::istream& in_stream, const std::string& prompt) {
  BaseGuard guard(in_stream, std::ios_base::dec);
  if (in_stream.peek() == '\n') printPrompt(prompt, kStringSuffix);
  std::string word;
  for (;;) {
    // Word extraction fails only when the input ends first.
    if (!readBoundedWord(in_stream, word)) throw InputExhausted{};
    if (!word.empty()) return word;
    // The over-long word has taken its line with it.
    refuse(in_stream, Drop::kNothing, Drop::kNothing, prompt, kStringSuffix);
  }
}

bool getBoolInput(std::istream& in_stream, const std::string& prompt) {
  BaseGuard guard(in_stream, std::ios_base::dec);
  for (;;) {
    if (in_stream.peek() == '\n') printPrompt(prompt, kBoolSuffix);
    std::string word;
    if (!readBoundedWord(in_stream, word)) throw InputExhausted{};
    if (isOneOf(word, {"true", "TRUE", "yes", "YES", "1", "Y", "y", "t", "T"})) return true;
    if (isOneOf(word, {"false", "FALSE", "no", "NO", "0", "n", "N", "f", "F"})) return false;
    // An over-long word has taken its line with it already.
    refuse(in_stream, word.empty() ? Drop::kNothing : Drop::kLine, Drop::kNothing, prompt,
           kBoolSuffix);
  }
}

int32_t getHexByteArrayInput(std::istream& in_stream, const std::string& prompt,
                             unsigned char* buffer, size_t capacity) {
  BaseGuard guard(in_stream, std::ios_base::hex);
  size_t offset = 0;
  for (;;) {
    if (in_stream.peek() == '\n') {
      if (offset > 0) return static_cast<int32_t>(offset);
      printPrompt(prompt, kHexSuffix);
    }
    uint64_t value = 0;
    Scan scan = scanNumber(in_stream, value);
    if (scan == Scan::kEnd) {
      if (offset > 0) return static_cast<int32_t>(offset);
      throw InputExhausted{};
    }
    if (scan == Scan::kBad || offset == capacity) {
      // A list that does not fit is refused whole, like one with a bad token.
      if (scan != Scan::kBad) {
        std::cout << kListTooLongText << capacity << kListTooLongUnitText << std::endl;
      }
      offset = 0;
      refuse(in_stream, Drop::kLine, Drop::kLine, prompt, kHexSuffix);
      continue;
    }
    buffer[offset++] = static_cast<unsigned char>(value & 0xff);
    if (scan == Scan::kValueAtEnd) return static_cast<int32_t>(offset);
  }
}
