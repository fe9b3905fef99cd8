#ifndef ZUL_ZUL_MAIN_H
#define ZUL_ZUL_MAIN_H

// The command front end of zul_test: the command table and help topics, the
// typed prompts, the interpreter, the socket stress command and the expect
// command, one concern a file (zul_main_help, _commands, _readers, _stream,
// _interpreter, _socket_attack, _expect; what they share is in
// zul_main_internal.h). The program entry (zul_entry.cpp), its options
// (zul_options), event loop (zul_loop), terminal line editing
// (zul_terminal), JSON decode (zul_json), the expectations (zul_expect,
// zul_checks), JUnit reports (zul_junit) and the lines replies answer
// (zul_request_lines) live beside it; tests drive the interpreter over
// string streams.
//
// Everything is printed on std::cout, each line flushed as it ends.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <streambuf>
#include <string>
#include <vector>

class ZulTest;

// Where the client connects by default.
extern const char* const kHardwareServerHost;
constexpr int kHardwareServerPort = 8877;
constexpr uint32_t kClientIp = 0xdeadbeef;

// Where the program's connections go (the main one and those of the socket
// stress command): the defaults above unless the command line or the
// environment names others.
extern std::string hardware_server_host;
extern int hardware_server_port;

// Set just before a -f or -s script runs, never cleared. While set, the
// event loop ends as soon as messages_outstanding is 0.
extern bool command_line_invocation;
// Requests sent minus messages decoded; asynchronous messages count as
// decoded too, so it can fall below 0.
extern int32_t messages_outstanding;

// True while a -f or -s script runs, false before and after it (standard
// input is read as typed lines). A script has no one to answer a prompt:
// its empty lines and comments (lines whose first non-blank character is
// '#') print nothing, and a value the readers refuse ends its command
// (ValueRefused) instead of being asked for again.
extern bool reading_script;

// Every command text the interpreter accepts, sorted in byte order.
extern std::vector<std::string> command_list;

// Settings of the interpreter, kept for the whole run.
extern uint32_t vport;
extern uint32_t ip_address;
extern uint64_t start_time;
extern uint32_t reg_mask;

// Capacity of the interpreter's byte buffer for hexadecimal byte lists.
constexpr size_t kPayloadSize = 4000;

// Longest command line, and longest single word a reader takes. Far above
// any real line (a full 4000-byte hex list is about 12000 characters); what
// goes past it is reported and dropped up to the next newline, so an input
// without line ends cannot grow memory.
constexpr size_t kMaxCommandLine = 65536;

// What went wrong in the interpreter so far, for --strict and --summary.
// Lines that name no command count only when they are not empty.
struct InterpreterCounts {
  uint32_t unknown_commands = 0;
  uint32_t refused_values = 0;
};
extern InterpreterCounts interpreter_counts;

// Printed after each command. A line editor that shows its own prompt
// empties it.
extern const char* command_prompt;

// Script features of the newer options, set by the program: each command
// line is printed before its output (--echo).
struct ScriptFeatures {
  bool echo = false;
};
extern ScriptFeatures script_features;

// Line number, in its input, of the command whose client call is running,
// and 0 at other times: the requests sent then answer that line.
extern int command_line_number;

// Thrown by the readers when the input ends before a value could be read.
// The interpreter drops the command (nothing is sent or counted) and leaves
// the stream at end of input, so its caller ends as on any end of input.
struct InputExhausted {};

// Thrown by the readers while reading_script, once a refused value is
// counted and its prompt printed again. The interpreter drops the command
// (nothing is sent or counted); what followed the refused word is read next,
// except after a byte list, which takes its whole line.
struct ValueRefused {};

// Thrown by parseIstream for "quit" and "exit". The caller ends the program
// with this status; nothing else happens in between (no ">" is printed).
struct ProgramExit {
  int status;
};

// Stream buffer of the interpreter's input. It reads from a descriptor with
// one read(2) per refill (so a terminal or a pipe never blocks for more than
// it has), from another stream buffer, or from a fixed text, and lets text be
// given back in front of everything still unread, however much was read
// since and even after the input has ended.
class CommandBuf : public std::streambuf {
 public:
  explicit CommandBuf(int fd);
  explicit CommandBuf(std::streambuf* source);
  explicit CommandBuf(const std::string& text);
  // Reads one line at a time from next_line, which returns false at the end
  // of the input. Used for a line editor on a terminal.
  explicit CommandBuf(std::function<bool(std::string&)> next_line);

  // errno of a failed read of the descriptor, 0 when none failed (the input
  // ended, if it did, at the end of the file). The input ends at the
  // failure either way.
  int readErrno() const { return read_errno_; }

  // The text is read next, in its own order, before anything still unread.
  void unread(const std::string& text);

  // True when the unread text already holds a whole command line, so that
  // reading it does not wait for the descriptor. One newline at the front
  // (the end of the previous line) does not count.
  bool hasCompleteLine() const;

  // Line ends read so far, less those given back: the line being read is
  // this plus 1.
  uint64_t linesRead() const;
  // True while nothing has been read.
  bool atStart() const;

 protected:
  int_type underflow() override;

 private:
  void resetGetArea(std::string text);
  void resetGetArea(const char* text, size_t size);
  // Line ends between gptr() and egptr().
  uint64_t pendingLines() const;

  int fd_ = -1;
  std::streambuf* source_ = nullptr;
  std::function<bool(std::string&)> next_line_;
  int read_errno_ = 0;
  std::string data_;
  // Line ends and bytes taken from the source so far; what of them is still
  // unread stands between gptr() and egptr().
  uint64_t source_lines_ = 0;
  uint64_t source_bytes_ = 0;
  // pendingLines() as counted when gptr() was at counted_at_ (nullptr: not
  // counted since the last refill).
  mutable const char* counted_at_ = nullptr;
  mutable uint64_t counted_lines_ = 0;
};

// An input stream over a CommandBuf.
class CommandStream : public std::istream {
 public:
  explicit CommandStream(int fd);
  explicit CommandStream(std::istream& source);
  explicit CommandStream(const std::string& text);
  explicit CommandStream(std::function<bool(std::string&)> next_line);
  CommandBuf& buffer() { return buf_; }

 private:
  CommandBuf buf_;
};

// Command table and help topics.
void buildCommandList();
void displayHelp();
void displayQueryHelp();
void displayBpaHelp();
void displayCspHelp();
void displayRegistersHelp();
void displayMiscHelp();
void displayAllHelp();
// "help expect": the expect command, which the menu and "help all" leave
// out as they always were.
void displayExpectHelp();

// Every text Tab completes: the command table, "expect" and "help expect",
// and "expect NAME" for "any" and each message name.
std::vector<std::string> completionTexts();

// Returns true iff the command line selects check_string: the line begins
// with it and no longer table entry also begins the line. On true, the rest
// of the line is given back to in_stream. A check_string that is not in the
// table is reported and never selected.
bool commandCheck(std::istream& in_stream, std::string command_string, std::string check_string);

// Typed readers. Each prints its prompt (with its suffix) only when the next
// character is a newline, asks again until a valid value comes (in a script:
// see ValueRefused), and leaves the stream in decimal. A value followed
// directly by the end of the input is accepted. Throw InputExhausted when
// the input ends without a value.
uint64_t getDecInput(std::istream& in_stream, const std::string& prompt);
uint64_t getHexInput(std::istream& in_stream, const std::string& prompt);
// The same, refusing a value outside low..high like any invalid value (for
// prompts that state their range).
uint64_t getDecInput(std::istream& in_stream, const std::string& prompt, uint64_t low,
                     uint64_t high);
uint64_t getHexInput(std::istream& in_stream, const std::string& prompt, uint64_t low,
                     uint64_t high);
std::string getStringInput(std::istream& in_stream, const std::string& prompt);
bool getBoolInput(std::istream& in_stream, const std::string& prompt);
// Stores one byte per hexadecimal value into buffer and returns how many
// (at least 1). Never stores more than capacity bytes: a longer list is
// refused with a message and asked for again.
int32_t getHexByteArrayInput(std::istream& in_stream, const std::string& prompt,
                             unsigned char* buffer, size_t capacity = kPayloadSize);

// Reads one command line from in_stream, performs the command it names and
// prints ">". Adds 1 to messages_outstanding for each command that sends.
// Throws ProgramExit for "quit" and "exit".
void parseIstream(std::istream& in_stream, int32_t& messages_outstanding, ZulTest& test_zul);

// Opens 35 further connections to the hardware server, sends one request or
// a malformed packet on each and closes them all.
void socketAttack();

#endif  // ZUL_ZUL_MAIN_H
