// zul_test: the command table, the typed prompts, the interpreter and the
// socket stress command.

#include "zul_main.h"

#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>

#include "zul_test.h"

// Turns typed or scripted lines into requests on a ZulTest client. parseIstream reads one line,
// finds its entry in kCommands through commandCheck, puts the rest of the line back and runs the
// entry, whose typed readers take their values from that same stream and prompt for what is
// missing. Beneath them CommandBuf makes a descriptor, another stream, a text or a callback
// readable in one way and lets text be put back. Settings and counters are globals that last from
// one command to the next. buildCommandList has to fill the command list before the first
// parseIstream call.
const char* const kHardwareServerHost = "localhost";
std::string hardware_server_host = kHardwareServerHost;
int hardware_server_port = kHardwareServerPort;

// Raised while lines are read: refused_values by the typed readers when they ask again,
// unknown_commands by parseIstream for lines that select nothing or are too long.
InterpreterCounts interpreter_counts;

bool command_line_invocation = false;
int32_t messages_outstanding = 0;

// Holds names and abbreviations alike, as commandCheck compares a line with both. It has to hold
// the same texts as kCommands, because a text that is absent here can never be selected.
std::vector<std::string> command_list;

// Target of the BPA, CSP, SCOM and JTAG commands until "set vport" changes it. That command reads
// hex, so typing 10 selects vport 16.
uint32_t vport = 8;
// Shared by "set ip", the remote queries and the registrations, so the last address given to any
// of them is the one the next registration sends.
uint32_t ip_address = 0x01010101;
uint64_t start_time = 0x0000000100000001ULL;
// Sum of the first five masks listed in kMaskPrompt: 1 + 2 + 4 + 8 + 16 = 31. "set mask" reads
// decimal, so this same value is typed as 31, not 1f.
uint32_t reg_mask = 0x1f;

namespace {

// Every text the interpreter prints of its own, apart from prompts and help.
constexpr const char* kUnknownCommandText = "Unknown command - use help";
constexpr const char* kNotACommandText = "This is not a valid command: ";
constexpr const char* kListTooLongText = "Hex string too long: at most ";
constexpr const char* kListTooLongUnitText = " bytes";
constexpr const char* kLineTooLongText = "Command line too long - at most ";
constexpr const char* kWordTooLongText = "Value too long - at most ";
constexpr const char* kCharactersText = " characters";

// The readers add one of these to each prompt, so the user sees which base a number is read in.
// Commands differ in this, and 10 means ten to one prompt and sixteen to another.
constexpr const char* kDecSuffix = " (decimal)";
constexpr const char* kHexSuffix = " (hex)";
constexpr const char* kStringSuffix = " (string)";
constexpr const char* kBoolSuffix = " (bool)";

// std::endl flushes every line, so a program that reads this output through a pipe sees it at once
// and not when a buffer fills.
void printLine(const std::string& text) { std::cout << text << std::endl; }

void printLines(const char* const* lines, size_t count) {
  for (size_t i = 0; i < count; ++i) printLine(lines[i]);
}

// Takes the line count from the array type, so a help topic can gain or lose lines without a count
// to keep in step.
template <size_t N>
void printLines(const char* const (&lines)[N]) {
  printLines(lines, N);
}

}  // namespace

const char* command_prompt = ">";

// ---------------------------------------------------------------------------
// Help topics.

void displayHelp() {
  static const char* const kLines[] = {
      "For help, please choose a topic below:",
      "help query - commands for querying information from rackd",
      "help bpa - commands for communicating with BPAs",
      "help csp - commands for communicating with CSPs",
      "help registers - commands for accessing registers",
      "help misc - misc command help",
      "help all - display all topics",
      "",
  };
  printLines(kLines);
}

void displayQueryHelp() {
  static const char* const kLines[] = {
      "(qlb) query local bpas - sends a BPA_QUERY request to the Hardware Server.",
      "(qlc) query local csps - sends a CSP_QUERY request to the Hardware Server.",
      "(qgb) query global bpas - sends a GLOBAL_BPA_QUERY request to the Hardware Server.",
      "(qgc) query global csps - sends a GLOBAL_CSP_QUERY request to the Hardware Server.",
      "(qrb) query remote bpas - sends a REMOTE_BPA_QUERY request to the Hardware Server.",
      "(qrc) query remote csps - sends a REMOTE_CSP_QUERY request to the Hardware Server.",
      "(qgi) query global ips - sends a GLOBAL_IP_QUERY request to the Hardware Server.",
      "(qvm) query vek mtms - sends a VEK_MTMS_QUERY request to the Hardware Server.",
      "",
  };
  printLines(kLines);
}

void displayBpaHelp() {
  static const char* const kLines[] = {
      "(bn)  bpa nop - sends a nop to the specfied BPA vport.",
      "(bsf) bpa set frame - sends a SET FRAME command to the specified BPA vport.",
      "(bgf) bpa get frame - sends a GET FRAME command to the specified BPA vport.",
      "(bgm) bpa get mtms - sends a command to get the BPA MTMS.",
      "(bsm) bpa set mtms - sends a command to set the BPA MTMS.",
      "(bd)  bpa debug - sends a hex string to the specified BPA vport.",
      "",
  };
  printLines(kLines);
}

void displayCspHelp() {
  static const char* const kLines[] = {
      "(cn)  csp get name - sends a GET CEC NAME command to the specified CSP vport.",
      "(cm)  csp get mtms - sends a GET CEC MTMS command to the specified CSP vport.",
      "(csf) csp set frame - sends a SET FRAME command to the specified CSP vport.",
      "(cgf) csp get frame - sends a GET FRAME command to the specified CSP vport.",
      "(cgc) csp get cage - sends a GET UID command to the specified CSP vport.",
      "(cdt) csp dump trace - sends a command to get the CSP Trace data.",
      "(cd)  csp debug - sends a hex string to the specified CSP vport.",
      "",
      "(couw) csp open update window - sends an open update window command.",
      "(ccuw) csp close update window - sends an close update window command.",
      "(cort) csp open read table - sends an open read table command.",
      "(cowt) csp open write table - sends an open write table command.",
      "(crt) csp read table - sends a read table command.",
      "(cwt) csp write table - sends a write table command.",
      "(ccrt) csp close read table - sends a close read table command.",
      "(ccwt) csp close write table - sends a close write table command.",
      "",
      "(ccs) csp clear scratchpad - clears the ZUL scratchpad area.",
      "(crs) csp read scratchpad - reads the ZUL scratchpad area.",
      "",
  };
  printLines(kLines);
}

void displayRegistersHelp() {
  static const char* const kLines[] = {
      "(sr)  scom read - sends a SCOM READ request to the CSP vport.",
      "(sw)  scom write - sends a SCOM WRITE request to the CSP vport.",
      "(swm) scom mask - sends a SCOM WRITE MASK request to the CSP vport.",
      "",
      "(jr)  jtag read - sends a jtag READ request to the BPA vport.",
      "(jw)  jtag write - sends a jtag WRITE request to the BPA vport.",
      "",
  };
  printLines(kLines);
}

void displayMiscHelp() {
  static const char* const kLines[] = {
      "(sv)  set vport - sets the vport to communicate with.",
      "(si)  set ip - sets the ip address to use for registration.",
      "(st)  set time - sets the start time to use for registration.",
      "(sm)  set mask - sets the mask to use for registration.",
      "",
      "(rz)  reg zul - sends a zul registration request.",
      "(re)  reg el - sends an el registration request.",
      "(rm)  reg mask - sends a register mask request.",
      "",
      "(aad) auto ack dca - automatically acknowledge DCA asyncs.",
      "(bb)  bad bop - sends a packet with a invalid BOP.",
      "(sa)  socket attack - opens and closes many sockets to try to break poll() logic.",
      "help - displays this message",
      "exit - exits the program",
      "",
  };
  printLines(kLines);
}

void displayAllHelp() {
  displayQueryHelp();
  displayBpaHelp();
  displayCspHelp();
  displayRegistersHelp();
  displayMiscHelp();
}

// ---------------------------------------------------------------------------
// Input buffer.

CommandBuf::CommandBuf(int fd) : fd_(fd) { resetGetArea(std::string()); }

// Reads through another stream's buffer without owning it, so that buffer has to outlive this one.
// A null source behaves as an input that has already ended.
CommandBuf::CommandBuf(std::streambuf* source) : source_(source) { resetGetArea(std::string()); }

// Sets neither descriptor, source nor callback, so once this text is used up underflow finds
// nothing to read and reports the end of the input.
CommandBuf::CommandBuf(const std::string& text) { resetGetArea(text); }

CommandBuf::CommandBuf(std::function<bool(std::string&)> next_line)
    : next_line_(std::move(next_line)) {
  resetGetArea(std::string());
}

void CommandBuf::resetGetArea(const char* text, size_t size) {
  // Refilled in place: an endless input goes through one buffer.
  data_.assign(text, size);
  // The get area points into data_, so every change of data_ has to be followed by setg. Empty
  // data gets null pointers, which is why the other methods test gptr() before they use it.
  char* begin = data_.empty() ? nullptr : &data_[0];
  setg(begin, begin, begin == nullptr ? nullptr : begin + data_.size());
}

void CommandBuf::resetGetArea(std::string text) {
  // The pointers are taken after the move, because a short string may keep its characters inside
  // the object and then they change address when moved.
  data_ = std::move(text);
  char* begin = data_.empty() ? nullptr : &data_[0];
  setg(begin, begin, begin == nullptr ? nullptr : begin + data_.size());
}

void CommandBuf::unread(const std::string& text) {
  if (text.empty()) return;
  // Usually the text was read from this very buffer, and it fits in the
  // bytes already consumed in front of what is unread.
  if (gptr() != nullptr && static_cast<size_t>(gptr() - eback()) >= text.size()) {
    // Steps the read position back and writes the text over bytes already consumed. They may
    // differ from it, since readCommandLine joins words with a single space: "sv   8" was six
    // bytes, yet only " 8" comes back.
    char* start = gptr() - text.size();
    std::copy(text.begin(), text.end(), start);
    setg(eback(), start, egptr());
    return;
  }
  // Reached when the consumed part is too short, as when a line began in an earlier chunk or the
  // end of the input emptied the buffer. The unread rest is copied before resetGetArea replaces
  // the storage it lies in.
  std::string rest = gptr() == nullptr ? std::string() : std::string(gptr(), egptr());
  resetGetArea(text + rest);
}

// Looks only at bytes already buffered and never reads, so it cannot block. One leading newline is
// skipped because a command line leaves its own newline unread: "\nqlb" holds no complete line,
// "\nqlb\n" does.
bool CommandBuf::hasCompleteLine() const {
  const char* p = gptr();
  const char* end = egptr();
  if (p == nullptr) return false;
  if (p < end && *p == '\n') ++p;
  return std::find(p, end, '\n') != end;
}

// Refills the get area from whichever source was set at construction. End of input empties the
// area, which sends a later unread down its rebuilding path.
CommandBuf::int_type CommandBuf::underflow() {
  if (gptr() != nullptr && gptr() < egptr()) return traits_type::to_int_type(*gptr());
  constexpr size_t kChunk = 4096;
  char chunk[kChunk];
  std::streamsize got = 0;
  if (next_line_) {
    std::string line;
    if (read_errno_ != 0 || !next_line_(line)) {
      resetGetArea(std::string());
      return traits_type::eof();
    }
    // The callback delivers lines without their line end, and the newline is added here because
    // the readers rely on it to see where a line stops. It also means that an empty line still
    // leaves one character to return.
    resetGetArea(line + '\n');
    return traits_type::to_int_type(*gptr());
  }
  if (fd_ >= 0) {
    ssize_t n = 0;
    // A failed read is final: once the error is recorded no further read is attempted, and each
    // later call reports the end of the input.
    if (read_errno_ == 0) {
      do {
        n = ::read(fd_, chunk, kChunk);
      } while (n < 0 && errno == EINTR);
      // A read error ends the input; the caller asks readErrno() whether
      // that was the end of the file or a failure.
      if (n < 0) read_errno_ = errno;
    }
    got = n > 0 ? n : 0;
  } else if (source_ != nullptr) {
    // Takes only what the source already has, so an interactive source is not made to wait for a
    // full chunk. With nothing buffered, a single sbumpc waits for one character, and the next
    // refill can pick up the rest of that line in bulk.
    std::streamsize avail = source_->in_avail();
    if (avail > 0) {
      got = source_->sgetn(chunk, std::min<std::streamsize>(avail, kChunk));
    } else {
      int_type c = source_->sbumpc();
      if (!traits_type::eq_int_type(c, traits_type::eof())) {
        chunk[0] = traits_type::to_char_type(c);
        got = 1;
      }
    }
  }
  if (got <= 0) {
    resetGetArea(std::string());
    return traits_type::eof();
  }
  resetGetArea(chunk, static_cast<size_t>(got));
  return traits_type::to_int_type(*gptr());
}

// The base stream is constructed before buf_, so it starts without a buffer, which sets badbit.
// The later rdbuf call installs buf_ once it exists and clears that state; without it every read
// would fail.
CommandStream::CommandStream(int fd) : std::istream(nullptr), buf_(fd) { rdbuf(&buf_); }

CommandStream::CommandStream(std::istream& source) : std::istream(nullptr), buf_(source.rdbuf()) {
  rdbuf(&buf_);
}

CommandStream::CommandStream(const std::string& text) : std::istream(nullptr), buf_(text) {
  rdbuf(&buf_);
}

CommandStream::CommandStream(std::function<bool(std::string&)> next_line)
    : std::istream(nullptr), buf_(std::move(next_line)) {
  rdbuf(&buf_);
}

// ---------------------------------------------------------------------------
// Typed readers.

namespace {

// The cast matters because isspace is undefined for negative values other than EOF, which a plain
// char above 127 would give where char is signed.
bool isBlank(int c) { return c != EOF && std::isspace(static_cast<unsigned char>(c)) != 0; }

void printPrompt(const std::string& prompt, const char* suffix) {
  std::cout << prompt << suffix << std::endl;
}

// Consumes the newline as well. When the input ends first, eofbit stays set, and dropRestOfLine
// uses that to tell the two cases apart.
void discardLine(std::istream& in) { in.ignore(std::numeric_limits<std::streamsize>::max(), '\n'); }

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

// Reads one number in the base the stream is set to and says how it ended. "12" before a blank
// gives kValue and leaves the blank unread, "12" as the very last characters gives kValueAtEnd,
// and "12x" gives kBad although 12 was extracted, so a mistyped value is not half accepted.
Scan scanNumber(std::istream& in, uint64_t& value) {
  in >> std::ws;
  // std::ws sets eofbit when it runs into the end, so this catches an input of blanks alone. A
  // stream that had already failed also lands here and ends the reader's loop instead of being
  // retried forever.
  if (!in.good()) return Scan::kEnd;
  in >> value;
  if (in.fail()) return Scan::kBad;
  if (in.eof()) return Scan::kValueAtEnd;
  return isBlank(in.peek()) ? Scan::kValue : Scan::kBad;
}

// Loops until a number is accepted, and throws InputExhausted when the input ends first. A value
// already on the command line is taken silently; the prompt appears only when the next character
// is the newline, meaning that the line has no more values.
uint64_t readNumber(std::istream& in, const std::string& prompt, std::ios_base::fmtflags base,
                    const char* suffix) {
  BaseGuard guard(in, base);
  for (;;) {
    if (in.peek() == '\n') printPrompt(prompt, suffix);
    uint64_t value = 0;
    switch (scanNumber(in, value)) {
      case Scan::kValue:
      case Scan::kValueAtEnd:
        return value;
      case Scan::kEnd:
        throw InputExhausted{};
      case Scan::kBad:
        ++interpreter_counts.refused_values;
        // The failed extraction leaves failbit set, and ignore would do nothing on a failed
        // stream. Dropping the whole line also discards values typed after the bad one, so they
        // are not taken as answers to later prompts.
        in.clear();
        discardLine(in);
        printPrompt(prompt, suffix);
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

// Gives text back to the input so that it is read next.
void giveBack(std::istream& in, const std::string& text) {
  if (text.empty()) return;
  // Reading a last line without a newline leaves eofbit set, which would make the returned text
  // unreadable. With a script that ends in "sv 8", clearing it lets getHexInput still read the 8.
  in.clear();
  if (auto* buf = dynamic_cast<CommandBuf*>(in.rdbuf())) {
    buf->unread(text);
    return;
  }
  // Other streams get their own put-back, which may refuse text that is not
  // what was read there.
  for (auto it = text.rbegin(); it != text.rend(); ++it) in.putback(*it);
}

// A text shorter than the head never matches, since compare then works on the shorter piece. This
// is a plain character prefix with no word boundary: "sv8" starts with "sv".
bool startsWith(const std::string& text, const std::string& head) {
  return text.compare(0, head.size(), head) == 0;
}

// Drops the rest of an over-long line, leaving its newline unread as every
// command line does.
void dropRestOfLine(std::istream& in) {
  discardLine(in);
  // giveBack clears the stream state, so it is skipped at the end of the input: there is no
  // newline to restore, and the next reader still has to see the end.
  if (!in.eof()) giveBack(in, "\n");
}

// Extracts one word like `in >> word`, but at most kMaxCommandLine
// characters of it. False when the input ended first; an over-long word is
// reported, its line dropped, and `word` left empty.
bool readBoundedWord(std::istream& in, std::string& word) {
  // Three outcomes reach the caller: false for the end of the input, true with a word, and true
  // with an empty word when the word was refused. Callers have to test for the empty word before
  // they use it.
  word.clear();
  in >> std::setw(static_cast<int>(kMaxCommandLine) + 1) >> word;
  if (!in && word.empty()) return false;
  // The width given to the extraction is one above the limit, so a word of exactly kMaxCommandLine
  // characters passes and one more character is enough to show that it goes on. Memory stays
  // bounded however long the word is.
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
  return readNumber(in_stream, prompt, std::ios_base::dec, kDecSuffix);
}

uint64_t getHexInput(std::istream& in_stream, const std::string& prompt) {
  return readNumber(in_stream, prompt, std::ios_base::hex, kHexSuffix);
}

std::string getStringInput(std::istream& in_stream, const std::string& prompt) {
  BaseGuard guard(in_stream, std::ios_base::dec);
  if (in_stream.peek() == '\n') printPrompt(prompt, kStringSuffix);
  std::string word;
  for (;;) {
    // Word extraction fails only when the input ends first.
    if (!readBoundedWord(in_stream, word)) throw InputExhausted{};
    if (!word.empty()) return word;
    ++interpreter_counts.refused_values;
    printPrompt(prompt, kStringSuffix);
  }
}

// Spellings are matched exactly, so "yes" and "YES" are accepted but "Yes" is refused, counted and
// asked for again.
bool getBoolInput(std::istream& in_stream, const std::string& prompt) {
  BaseGuard guard(in_stream, std::ios_base::dec);
  for (;;) {
    if (in_stream.peek() == '\n') printPrompt(prompt, kBoolSuffix);
    std::string word;
    if (!readBoundedWord(in_stream, word)) throw InputExhausted{};
    if (isOneOf(word, {"true", "TRUE", "yes", "YES", "1", "Y", "y", "t", "T"})) return true;
    if (isOneOf(word, {"false", "FALSE", "no", "NO", "0", "n", "N", "f", "F"})) return false;
    ++interpreter_counts.refused_values;
    // An empty word means that readBoundedWord has already dropped the rest of this line. Only the
    // case below still has a tail to discard.
    if (word.empty()) {
      printPrompt(prompt, kBoolSuffix);
      continue;
    }
    discardLine(in_stream);
    printPrompt(prompt, kBoolSuffix);
  }
}

// Collects hex numbers, one per byte, until the line or the input ends, and returns how many were
// stored; it never returns zero, because an empty list is prompted for again. "0a 00" stores two
// bytes and returns 2. The buffer needs room for capacity bytes, and after a refusal it may hold
// bytes of the rejected list until the new one overwrites them.
int32_t getHexByteArrayInput(std::istream& in_stream, const std::string& prompt,
                             unsigned char* buffer, size_t capacity) {
  BaseGuard guard(in_stream, std::ios_base::hex);
  size_t offset = 0;
  for (;;) {
    // scanNumber leaves the newline unread, so seeing it after at least one byte marks the end of
    // the list. Before the first byte it only means that the command line carried no values.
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
    // The limit is tested after a number was scanned, so a list that fills the buffer exactly is
    // accepted. With a capacity of 4, "01 02 03 04" passes and a fifth number refuses the whole
    // list.
    if (scan == Scan::kBad || offset == capacity) {
      ++interpreter_counts.refused_values;
      // A list that does not fit is refused whole, like one with a bad token.
      if (scan != Scan::kBad) {
        std::cout << kListTooLongText << capacity << kListTooLongUnitText << std::endl;
      }
      in_stream.clear();
      discardLine(in_stream);
      // Collection starts over from the first byte, so bytes from a refused line are never mixed
      // with those of its replacement.
      offset = 0;
      printPrompt(prompt, kHexSuffix);
      continue;
    }
    // Keeps the low eight bits of each number: "1ff" is stored as ff, and "0a00" without a blank
    // becomes the single byte 00.
    buffer[offset++] = static_cast<unsigned char>(value & 0xff);
    if (scan == Scan::kValueAtEnd) return static_cast<int32_t>(offset);
  }
}

// ---------------------------------------------------------------------------
// Command matching.

bool commandCheck(std::istream& in_stream, std::string command_string, std::string check_string) {
  if (!startsWith(command_string, check_string)) return false;
  const std::string* longest = nullptr;
  for (const std::string& entry : command_list) {
    if (startsWith(command_string, entry) &&
        (longest == nullptr || entry.size() > longest->size())) {
      longest = &entry;
    }
  }
  // check_string itself begins the line at this point, so finding nothing means that it is not in
  // command_list, for example because buildCommandList has not run.
  if (longest == nullptr) {
    printLine(kNotACommandText + check_string);
    return false;
  }
  if (*longest != check_string) return false;
  // Text that the command does not read stays for the next interpreter call, so "qlb qlc" on one
  // line runs both commands, one call after the other.
  giveBack(in_stream, command_string.substr(check_string.size()));
  return true;
}

// ---------------------------------------------------------------------------
// Commands.

namespace {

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
  // Null when the command has a single text; both buildCommandList and parseIstream test for that
  // before using it.
  const char* other_text;
  bool counts;
  void (*run)(Call&);
};

void announce(const char* text) { printLine(text); }

uint16_t readFrame(Call& c) {
  // Frame numbers have 12 bits; wider values keep their low bits.
  return static_cast<uint16_t>(getDecInput(c.in, "Frame number to set? (decimal number 0 - 4095)") &
                               0xfff);
}

uint32_t readFileId(Call& c) { return static_cast<uint32_t>(getDecInput(c.in, "File id?")); }

uint32_t readRemoteIp(Call& c) {
  // Stores the address as well as returning it, so a remote query also changes what later
  // registrations send. It is read as hex here, while "set ip" reads decimal: 01010101 at this
  // prompt equals 16843009 there.
  ip_address = static_cast<uint32_t>(getHexInput(c.in, "Remote IP address value?"));
  return ip_address;
}

uint32_t readSmaNumber(Call& c) {
  for (;;) {
    uint32_t sma = static_cast<uint32_t>(getDecInput(c.in, "SMA Number? (0-7)"));
    // Unlike the other numeric prompts of the commands, this one enforces its range and asks
    // again. The refusal is counted here because readNumber saw a well-formed number and accepted
    // it.
    if (sma <= 7) return sma;
    ++interpreter_counts.refused_values;
    printLine(ZUL_INVALID_SCOM_CHIP_TEXT);
  }
}

// operation is 0 for read, 1 for write and 2 for write under mask. It also indexes kAnnouncements,
// so no other value may be passed. Values that an operation does not ask for are sent as zero.
void runScom(Call& c, uint8_t operation) {
  uint32_t sma = readSmaNumber(c);
  uint32_t address = static_cast<uint32_t>(getHexInput(c.in, "SCOM Address?"));
  uint64_t data = 0;
  uint64_t mask = 0;
  if (operation >= 1) data = getHexInput(c.in, "Data to write?");
  if (operation == 2) mask = getHexInput(c.in, "Mask to use?");
  static const char* const kAnnouncements[] = {"Sending CSP SCOM READ command",
                                               "Sending CSP SCOM WRITE command",
                                               "Sending CSP SCOM MASK command"};
  // Announced only after all values are in, so that an input which ends at a prompt does not claim
  // that a command was sent.
  announce(kAnnouncements[operation]);
  c.zul.sendScomCommand(vport, operation, sma, address, data, mask);
}

void runJtag(Call& c, bool write_request) {
  // The ranges in these prompts are information for the user; the casts keep the low bits of wider
  // values. A chip mask of 1FF is passed on as FF.
  uint8_t cage = static_cast<uint8_t>(getDecInput(c.in, "Cage Number? (1-16)"));
  uint8_t chips = static_cast<uint8_t>(getHexInput(c.in, "Chip Mask? (0-FF)"));
  uint16_t address = static_cast<uint16_t>(getHexInput(c.in, "jtag Address?"));
  uint32_t data = 0;
  if (write_request) data = static_cast<uint32_t>(getHexInput(c.in, "Data to write?"));
  announce(write_request ? "Sending SWITCH JTAG WRITE command"
                         : "Sending SWITCH JTAG READ command");
  c.zul.sendJtagCommand(vport, write_request, cage, chips, address, data);
}

constexpr const char* kMaskPrompt =
    "Masks:\n"
    "  1 = HS_SWITCH\n"
    "  2 = HS_ADAPTER\n"
    "  4 = HS_BPA\n"
    "  8 = HS_CSP\n"
    " 16 = HS_SERVER\n"
    " 32 = HS_ZUL_MASTER\n"
    " 64 = HS_ZUL_LISTEN\n"
    "128 = HS_EL_MASTER\n"
    "256 = HS_EL_LISTEN\n"
    "New Mask value?";

// In the order in which a command line is tested. Only the longest table
// entry that begins the line can be selected, so the order decides nothing;
// it is kept as documented. The command table is built from these texts.
const Command kCommands[] = {
    // Help.
    {"help", "HELP", false, [](Call&) { displayHelp(); }},
    {"help query", nullptr, false, [](Call&) { displayQueryHelp(); }},
    {"help bpa", nullptr, false, [](Call&) { displayBpaHelp(); }},
    {"help csp", nullptr, false, [](Call&) { displayCspHelp(); }},
    {"help registers", nullptr, false, [](Call&) { displayRegistersHelp(); }},
    {"help misc", nullptr, false, [](Call&) { displayMiscHelp(); }},
    {"help all", nullptr, false, [](Call&) { displayAllHelp(); }},
    // Settings.
    {"set vport", "sv", false,
     [](Call& c) { vport = static_cast<uint32_t>(getHexInput(c.in, "New vport value?")); }},
    {"set ip", "si", false,
     [](Call& c) {
       ip_address = static_cast<uint32_t>(getDecInput(c.in, "New IP address value?"));
     }},
    {"set mask", "sm", false,
     [](Call& c) { reg_mask = static_cast<uint32_t>(getDecInput(c.in, kMaskPrompt)); }},
    {"set time", "st", false,
     [](Call& c) { start_time = getDecInput(c.in, "New start time value?"); }},
    // Hardware-server queries and registrations.
    {"query local bpas", "qlb", true,
     [](Call& c) {
       announce("Sending local BPA query request");
       c.zul.sendLocalBpaQuery();
     }},
    {"query local csps", "qlc", true,
     [](Call& c) {
       announce("Sending local CSP query request");
       c.zul.sendLocalCspQuery();
     }},
    {"query global bpas", "qgb", true,
     [](Call& c) {
       announce("Sending global BPA query request");
       c.zul.sendGlobalBpaQuery();
     }},
    {"query global csps", "qgc", true,
     [](Call& c) {
       announce("Sending global CSP query request");
       c.zul.sendGlobalCspQuery();
     }},
    // The remote CSP query has no announcement of its own.
    {"query remote csps", "qrc", true, [](Call& c) { c.zul.sendRemoteCspQuery(readRemoteIp(c)); }},
    {"query remote bpas", "qrb", true,
     [](Call& c) {
       uint32_t ip = readRemoteIp(c);
       announce("Sending remote BPA query request");
       c.zul.sendRemoteBpaQuery(ip);
     }},
    {"query global ips", "qgi", true,
     [](Call& c) {
       announce("Sending global IP query request");
       c.zul.sendGlobalIPQuery();
     }},
    {"query vek mtms", "qvm", true,
     [](Call& c) {
       uint32_t ip = readRemoteIp(c);
       announce("Sending Vek MTMS query request");
       c.zul.sendVekMtmsQuery(ip);
     }},
    {"reg zul", "rz", true,
     [](Call& c) {
       announce("Sending ZUL registration request");
       c.zul.sendZulRegistrationRequest(ip_address, start_time);
     }},
    {"reg el", "re", true,
     [](Call& c) {
       announce("Sending EL registration request");
       c.zul.sendElRegistrationRequest(ip_address, start_time);
     }},
    {"reg mask", "rm", true,
     [](Call& c) {
       announce("Sending register MASK request");
       c.zul.sendRegistrationMaskRequest(ip_address, start_time, reg_mask);
     }},
    {"auto ack dca", "aad", false,
     [](Call& c) {
       announce("Starting Auto DCA Async Acking");
       c.zul.autoAckDcaAsyncs();
     }},
    // BPA pass-through.
    {"bpa nop", "bn", true,
     [](Call& c) {
       announce("Sending BPA NOP command");
       c.zul.sendBpaNop(vport);
     }},
    {"bpa set frame", "bsf", true,
     [](Call& c) {
       uint16_t frame = readFrame(c);
       announce("Sending BPA SET FRAME command");
       c.zul.sendBpaSetFrame(vport, frame);
     }},
    {"bpa get frame", "bgf", true,
     [](Call& c) {
       announce("Sending BPA GET FRAME command");
       c.zul.sendBpaGetFrame(vport);
     }},
    {"bpa set mtms", "bsm", true,
     [](Call& c) {
       std::string mtms =
           getStringInput(c.in, "MTMS to set? (15 byte ASCII, no spaces) Ex: 5555-0A1LM09876");
       announce("Sending BPA SET MTMS command");
       c.zul.sendBpaSetMtms(vport, mtms);
     }},
    {"bpa get mtms", "bgm", true,
     [](Call& c) {
       announce("Sending BPA GET MTMS command");
       c.zul.sendBpaGetMtms(vport);
     }},
    {"bpa debug", "bd", true,
     [](Call& c) {
       // The list is stored in the payload buffer of this interpreter call, and length is the
       // number of bytes read, at least one. The send has to use both before the command returns,
       // as the buffer ends with the call.
       int32_t length =
           getHexByteArrayInput(c.in, "Enter hex string: (example: 0a 00 - bpa nop)", c.payload);
       c.zul.sendBpaDebug(vport, c.payload, length);
     }},
    // CSP pass-through.
    {"csp debug", "cd", true,
     [](Call& c) {
       int32_t length = getHexByteArrayInput(
           c.in, "Enter hex string: (example: 80 00 00 00 00 01 01 02 - CSP GET CEC NAME)",
           c.payload);
       c.zul.sendCspDebug(vport, c.payload, length);
     }},
    {"csp get name", "cn", true,
     [](Call& c) {
       announce("Sending CSP CEC NAME command");
       c.zul.sendCspCecName(vport);
     }},
    {"csp get mtms", "cm", true,
     [](Call& c) {
       announce("Sending CSP CEC MTMS command");
       c.zul.sendCspCecMtms(vport);
     }},
    {"csp set frame", "csf", true,
     [](Call& c) {
       uint16_t frame = readFrame(c);
       announce("Sending CSP SET FRAME command");
       c.zul.sendCspSetFrame(vport, frame);
     }},
    {"csp get frame", "cgf", true,
     [](Call& c) {
       announce("Sending CSP GET FRAME command");
       c.zul.sendCspGetFrame(vport);
     }},
    {"csp get cage", "cgc", true,
     [](Call& c) {
       announce("Sending CSP GET UID command");
       c.zul.sendCspGetCage(vport);
     }},
    {"csp dump trace", "cdt", true,
     [](Call& c) {
       announce("Sending CSP DUMP TRACE command");
       c.zul.sendCspDumpTrace(vport);
     }},
    {"csp open update window", "couw", true,
     [](Call& c) {
       uint16_t seconds = static_cast<uint16_t>(getDecInput(c.in, "Window Length in Seconds?"));
       announce("Sending CSP OPEN UPDATE WINDOW command");
       c.zul.sendCspOpenUpdateWindow(vport, seconds);
     }},
    {"csp close update window", "ccuw", true,
     [](Call& c) {
       announce("Sending CSP CLOSE UPDATE WINDOW command");
       c.zul.sendCspCloseUpdateWindow(vport);
     }},
    // CSP tables and the scratchpad.
    {"csp open read table", "cort", true,
     [](Call& c) {
       uint32_t file_id = static_cast<uint32_t>(getDecInput(c.in, "File Id?"));
       uint32_t file_size = static_cast<uint32_t>(getDecInput(c.in, "File Size?"));
       announce("Sending CSP OPEN READ TABLE command");
       c.zul.sendCspOpenReadTable(vport, file_id, file_size);
     }},
    {"csp open write table", "cowt", true,
     [](Call& c) {
       uint32_t file_id = readFileId(c);
       uint32_t file_offset = static_cast<uint32_t>(getDecInput(c.in, "File offset?"));
       uint32_t data_size = static_cast<uint32_t>(getDecInput(c.in, "Data size?"));
       // Each value is read in a statement of its own because C++ leaves the order in which
       // function arguments are evaluated open. Reading them inside the call could swap the
       // answers.
       bool to_storage = getBoolInput(c.in, "Write to storage?");
       bool to_hardware = getBoolInput(c.in, "Write to hardware?");
       bool zeros = getBoolInput(c.in, "Initialize with zeros?");
       bool force = getBoolInput(c.in, "Force open?");
       announce("Sending CSP OPEN WRITE TABLE command");
       c.zul.sendCspOpenWriteTable(vport, file_id, file_offset, data_size, to_storage, to_hardware,
                                   zeros, force);
     }},
    {"csp read table", "crt", true,
     [](Call& c) {
       uint32_t file_id = readFileId(c);
       uint32_t byte_offset = static_cast<uint32_t>(getDecInput(c.in, "Byte offset?"));
       uint32_t read_size = static_cast<uint32_t>(getDecInput(c.in, "Read size?"));
       announce("Sending CSP READ TABLE command");
       c.zul.sendCspReadTable(vport, file_id, byte_offset, read_size);
     }},
    {"csp write table", "cwt", true,
     [](Call& c) {
       uint32_t file_id = readFileId(c);
       uint32_t byte_offset = static_cast<uint32_t>(getDecInput(c.in, "Byte offset?"));
       // One write-table packet carries at most CSP_WRITE_TABLE_MAX_DATA bytes.
       int32_t write_size = getHexByteArrayInput(c.in, "Enter hex string: (example: 00 01 02 03)",
                                                 c.payload, CSP_WRITE_TABLE_MAX_DATA);
       announce("Sending CSP WRITE TABLE command");
       c.zul.sendCspWriteTable(vport, file_id, byte_offset, static_cast<uint32_t>(write_size),
                               c.payload);
     }},
    {"csp close write table", "ccwt", true,
     [](Call& c) {
       uint32_t file_id = readFileId(c);
       // Asked even when the table is only being closed, so scripts need to supply this value
       // after the file id.
       bool commit = getBoolInput(c.in, "Commit changes?");
       announce("Sending CSP CLOSE WRITE TABLE command");
       c.zul.sendCspCloseWriteTable(vport, file_id, commit);
     }},
    {"csp close read table", "ccrt", true,
     [](Call& c) {
       uint32_t file_id = readFileId(c);
       announce("Sending CSP CLOSE READ TABLE command");
       c.zul.sendCspCloseReadTable(vport, file_id);
     }},
    // The scratchpad commands send two and three requests but count once.
    {"csp clear scratchpad", "ccs", true,
     [](Call& c) {
       announce("Sending CSP CLEAR SCRATCHPAD command");
       c.zul.sendCspClearScratchPad(vport);
     }},
    {"csp read scratchpad", "crs", true,
     [](Call& c) {
       announce("Sending CSP READ SCRATCHPAD command");
       c.zul.sendCspReadScratchPad(vport);
     }},
    // SCOM and JTAG registers.
    {"scom read", "sr", true, [](Call& c) { runScom(c, 0); }},
    {"scom write", "sw", true, [](Call& c) { runScom(c, 1); }},
    {"scom mask", "swm", true, [](Call& c) { runScom(c, 2); }},
    {"jtag read", "jr", true, [](Call& c) { runJtag(c, false); }},
    {"jtag write", "jw", true, [](Call& c) { runJtag(c, true); }},
    // Miscellaneous.
    {"bad bop", "bb", true,
     [](Call& c) {
       announce("Sending Bad BOP");
       c.zul.sendBadBop();
     }},
    {"socket attack", "sa", false, [](Call&) { socketAttack(); }},
    {"quit", "exit", false, [](Call&) { throw ProgramExit{0}; }},
};

// Reads one command line. Sets too_long (and returns nothing) for a line
// longer than kMaxCommandLine, whose rest is dropped.
std::string readCommandLine(std::istream& in, bool& too_long) {
  // Words are joined by one space, so "query   local bpas" still matches its table text. The
  // newline that ends the line stays unread, which lets the readers notice that the line holds no
  // further values.
  std::string line;
  // Allows one newline at the very start, the one left by the previous command. After it, or after
  // any other character, a newline ends the line: "\nqlb\n" gives "qlb", while "\n\n" gives an
  // empty line.
  bool begin_new_line = true;
  too_long = false;
  for (;;) {
    int c = in.peek();
    // A last line without a newline is returned like any other. At the end of the input the result
    // is empty.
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
      // The joining space counts towards the limit, so two words fit only when their lengths plus
      // one stay within kMaxCommandLine.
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

void buildCommandList() {
  // Rebuilding gives the same list.
  command_list.clear();
  for (const Command& command : kCommands) {
    command_list.emplace_back(command.text);
    if (command.other_text != nullptr) command_list.emplace_back(command.other_text);
  }
  std::sort(command_list.begin(), command_list.end());
}

void parseIstream(std::istream& in_stream, int32_t& outstanding, ZulTest& test_zul) {
  bool too_long = false;
  // Reading the line consumes everything up to its newline, values included. Those values reach
  // the command only because commandCheck puts back what follows the matched text.
  const std::string command_string = readCommandLine(in_stream, too_long);
  if (too_long) {
    // An over-long line counts as an unknown command even if it began with a valid one, since
    // nothing of it is run.
    ++interpreter_counts.unknown_commands;
    std::cout << kLineTooLongText << kMaxCommandLine << kCharactersText << std::endl;
    std::cout << command_prompt << std::flush;
    return;
  }
  unsigned char payload[kPayloadSize];
  Call call{in_stream, test_zul, payload};
  const Command* selected = nullptr;
  // A successful commandCheck has already put text back, so the search has to stop at the first
  // match; a second success would return the same text twice. The short-circuit keeps the other
  // text from being tested after the first one matched.
  for (const Command& command : kCommands) {
    if (commandCheck(in_stream, command_string, command.text) ||
        (command.other_text != nullptr &&
         commandCheck(in_stream, command_string, command.other_text))) {
      selected = &command;
      break;
    }
  }
  if (selected == nullptr) {
    // A blank line gets the same message as an unknown command but is not counted as one.
    if (!command_string.empty()) ++interpreter_counts.unknown_commands;
    printLine(kUnknownCommandText);
  } else {
    try {
      // The mark is taken before the command runs so that refusedSince covers only its own
      // requests. If any of them was refused, the command adds nothing to outstanding, as no full
      // set of replies can be expected.
      const ZulTest::SendMark mark = test_zul.sendMark();
      // ProgramExit from "quit" is not caught here, so it leaves this function without printing
      // another prompt. Input that ends inside a command is caught, and the prompt is still
      // printed.
      selected->run(call);
      if (selected->counts && !test_zul.refusedSince(mark)) ++outstanding;
    } catch (const InputExhausted&) {
      // The input ended before the command had its values: nothing was sent.
    }
  }
  std::cout << command_prompt << std::flush;
}

// ---------------------------------------------------------------------------
// Socket stress.

void socketAttack() {
  // All connections are opened before the first is closed, so the server has to hold up to 35 from
  // this function at the same time.
  constexpr int kConnections = 35;
  ZulTest* clients[kConnections] = {};
  int fds[kConnections];
  for (int i = 0; i < kConnections; ++i) {
    clients[i] = new ZulTest(hardware_server_host, hardware_server_port, kClientIp);
    // On a failed connection the request is still attempted: the object has
    // no descriptor then, so the write fails without effect.
    fds[i] = clients[i]->openSocket();
    // Cycles through four requests. With indexes 0 to 34 the first three are used nine times each
    // and the NOP eight times. Replies are not read here, and messages_outstanding is left alone.
    switch (i % 4) {
      case 0:
        clients[i]->sendLocalBpaQuery();
        break;
      case 1:
        clients[i]->sendLocalCspQuery();
        break;
      case 2:
        clients[i]->sendBadBop();
        break;
      default:
        clients[i]->sendBpaNop(0);
        break;
    }
  }
  for (int i = 0; i < kConnections; ++i) {
    // Descriptors of failed connections are negative and are skipped. The client objects exist
    // either way, so each one is deleted.
    if (fds[i] >= 0) ::close(fds[i]);
    delete clients[i];
    clients[i] = nullptr;
  }
}
