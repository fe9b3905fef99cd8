#include "zul_loop.h"

#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>

#include "zul_checks.h"
#include "zul_expect.h"
#include "zul_json.h"
#include "zul_junit.h"
#include "zul_main.h"
#include "zul_record.h"
#include "zul_request_lines.h"
#include "zul_signals.h"
#include "zul_terminal.h"
#include "zul_test.h"

namespace {

// Every text the program entry prints.
constexpr const char* kCouldNotOpenText = "Could not open ";
constexpr const char* kCouldNotReadText = "Could not read ";
constexpr const char* kReachedEofText = "Reached EOF.";
constexpr const char* kSocketErrorText = "Error on the socket - errno: ";
constexpr const char* kServerClosedText = "Server closed our socket";
constexpr const char* kNoServerText = "No hardware server reachable at ";
constexpr const char* kSelectErrorText = "Error waiting for input - errno: ";
constexpr const char* kProgram = "zul_test: ";
constexpr const char* kCannotWriteText = "cannot write ";
constexpr const char* kInterruptedText = "the run was interrupted by a signal";
constexpr const char* kCutShortText = "interrupted while waiting";
constexpr const char* kEndedWhileWaitingText = "the run ended while waiting";

void printLine(const std::string& text) { std::cout << text << std::endl; }

// The one client, alive until the process ends: every way out is exit, and
// it is never destroyed.
ZulTest* g_client = nullptr;

std::string plural(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Why a run ended early, for the report; empty for a run that ended as
// planned (its failed expectations say what failed).
std::string endNote(int status) {
  switch (status) {
    case 0:
    case kStrictFailureStatus:
      return std::string();
    case kSocketFailureStatus:
      return "the connection to the hardware server failed or ended (status 137)";
    case kScriptFailureStatus:
      return "the script could not be read (status 255)";
    case kRepliesMissingStatus:
      return "replies were still missing at the end (status 3)";
    default:
      return "the run ended with status " + std::to_string(status);
  }
}

int64_t usecOf(const struct timeval& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec;
}

int64_t nowUsec() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return usecOf(now);
}

// What the program watches on the connection: each request that left, for
// the command line a reply answers, and, when recording, every byte.
class ProgramTap : public WireTap {
 public:
  explicit ProgramTap(RequestLines& lines) : lines_(lines) {}
  void record(Recording* recording) { recording_ = recording; }

  void sent(const uint8_t* data, size_t n) override {
    if (recording_ != nullptr) recording_->sent(data, n);
  }
  void received(const uint8_t* data, size_t n) override {
    if (recording_ != nullptr) recording_->received(data, n);
  }
  void closedByServer() override {
    if (recording_ != nullptr) recording_->closedByServer();
  }
  void requestSent(const uint8_t* first, size_t n) override {
    lines_.sent(first, n, command_line_number);
  }

 private:
  RequestLines& lines_;
  Recording* recording_ = nullptr;
};

// One run of the program: the client, the input and what was seen.
class Program {
 public:
  explicit Program(const ZulOptions& options) : options_(options) {}
  int run();

 private:
  int runScript();
  void serveScript(CommandStream& script);
  [[noreturn]] void eventLoop();
  void serveInput(CommandStream& input);
  void serveSocket();
  void decodeOne();
  // Gives the trip times the requests that left since the last call, as
  // sent at `at_usec`.
  void noteSent(int64_t at_usec);
  void endOfInput();
  int finish(int status);
  // Serves the connection until a message is decoded or the deadline
  // passes; the expect command waits through it.
  void awaitMessage(Checks::Clock::time_point deadline);
  bool startReport();
  std::string reportText(const std::string& end_note, const std::string& cut_reason) const;

  const ZulOptions& options_;
  ZulTest* client_ = nullptr;  // g_client
  int sock_ = -1;
  RunStats stats_;
  TripTimes trips_;
  uint64_t noted_sent_ = 0;  // requests given to trips_
  uint64_t decoded_ = 0;     // messages decoded, notifications included
  std::unique_ptr<LineEditor> editor_;
  std::unique_ptr<CommandStream> input_;
  // --wait: standard input has ended; only replies are awaited now.
  bool input_done_ = false;
  std::chrono::steady_clock::time_point last_traffic_;
  // --json: the JSON lines go to the real standard output, everything else
  // that would go there is moved to standard error.
  std::unique_ptr<std::ostream> json_out_;
  std::streambuf* stdout_buf_ = nullptr;
  // Which command line each reply answers, for its JSON object.
  RequestLines request_lines_;
  // --junit.
  std::unique_ptr<JunitFile> junit_;
  std::string suite_name_;
  std::string start_time_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  // --record: the conversation on the main connection.
  std::unique_ptr<Recording> recording_;
  // What the client shows of the connection, for the two above.
  ProgramTap tap_{request_lines_};
};

void Program::serveInput(CommandStream& input) {
  parseIstream(input, messages_outstanding, *client_);
  // Ctrl-C ended the command at its prompt as the end of the input would;
  // the input goes on.
  if (editor_ && editor_->takeCancel()) input.clear();
  // The requests of one command leave back to back; the last one's send
  // time stands for all of them.
  noteSent(usecOf(client_->out_timestamp));
}

void Program::noteSent(int64_t at_usec) {
  trips_.sent(at_usec, client_->requests_sent - noted_sent_);
  noted_sent_ = client_->requests_sent;
}

void Program::serveScript(CommandStream& script) {
  command_line_invocation = true;
  // Standard input, read after the script, is typed lines again.
  struct ScriptFlag {
    ScriptFlag() { reading_script = true; }
    ~ScriptFlag() { reading_script = false; }
  } flag;
  // Every call reads at least one character or reaches the end of the input.
  while (script.good() && !client_->connection_cut) {
    const uint32_t refused = interpreter_counts.refused_values;
    serveInput(script);
    // What the script meant after a refused value is unknown: a strict run
    // stops there.
    if (options_.strict && interpreter_counts.refused_values != refused) {
      throw ProgramExit{kStrictFailureStatus};
    }
  }
}

int Program::runScript() {
  if (options_.script == ZulOptions::Script::kString) {
    CommandStream script(options_.script_arg);
    serveScript(script);
    return 0;
  }
  const std::string& path = options_.script_arg;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  // A directory opens, but holds no script: it is no more readable as one
  // than a missing file.
  if (fd < 0 || ::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    printLine(kCouldNotOpenText + path);
    return kScriptFailureStatus;
  }
  CommandStream script(fd);
  checks().setFile(path);
  serveScript(script);
  checks().setFile(std::string());
  const int read_errno = script.buffer().readErrno();
  ::close(fd);
  if (read_errno != 0) {
    // Whatever of the script ran is sent; the rest could not be read.
    std::cout << kCouldNotReadText << path << " - errno: " << std::dec << read_errno << std::endl;
    return kScriptFailureStatus;
  }
  return 0;
}

void Program::decodeOne() {
  // Requests of a command still running (an expect waits inside one) left
  // before this message came.
  noteSent(usecOf(client_->out_timestamp));
  const HsMessage& msg = client_->in_queue.front();
  // The same trip time as the text decode shows.
  const int64_t shown_trip = client_->tripUsec();
  if (isNotification(msg)) {
    ++stats_.notifications;
  } else {
    ++stats_.received;
    if (isFailureReply(msg, nullptr)) ++stats_.failures;
    int64_t trip = 0;
    if (trips_.replied(usecOf(client_->in_timestamp), &trip)) stats_.trip_usec.push_back(trip);
  }
  ++decoded_;
  // Built for every message: the expect command matches against it.
  nlohmann::json object = messageObject(msg, shown_trip);
  object["time"] = isoTime(client_->in_timestamp);
  if (const int line = request_lines_.answer(msg)) object["line"] = line;
  if (json_out_ || options_.brief) {
    if (json_out_) {
      *json_out_ << jsonLine(object) << std::endl;
    } else {
      printLine(briefLine(object));
    }
    // The rest of the decode still happens (the automatic DCA
    // acknowledgement), and what it prints goes where all other text goes.
    client_->skipResponse();
  } else {
    client_->parseResponse();
  }
  // An automatic acknowledgement is a request too, and gets its reply.
  noteSent(nowUsec());
  checks().add(std::move(object));
}

void Program::awaitMessage(Checks::Clock::time_point deadline) {
  const uint64_t before = decoded_;
  while (decoded_ == before) {
    if (client_->connection_cut) throw ProgramExit{kSocketFailureStatus};
    const auto left = deadline - Checks::Clock::now();
    if (left <= Checks::Clock::duration::zero()) return;
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 1;
    struct timeval timeout = {static_cast<time_t>(usec / 1000000),
                              static_cast<suseconds_t>(usec % 1000000)};
    fd_set read_set;
    FD_ZERO(&read_set);
    FD_SET(sock_, &read_set);
    const int ready = ::select(sock_ + 1, &read_set, nullptr, nullptr, &timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::cout << std::dec << kSelectErrorText << errno << std::endl;
      throw ProgramExit{kSocketFailureStatus};
    }
    if (ready > 0) serveSocket();
  }
}

void Program::serveSocket() {
  int queued = client_->packageMessages();
  int error = errno;
  // Part of a message is traffic too: a large or slow reply is still coming.
  last_traffic_ = std::chrono::steady_clock::now();
  if (queued == ZUL_RECV_PENDING) return;
  if (editor_) editor_->hideLine();
  if (queued < 0) {
    std::cout << std::dec << kSocketErrorText << error << std::endl;
    throw ProgramExit{kSocketFailureStatus};
  }
  if (queued == 0) {
    printLine(kServerClosedText);
    throw ProgramExit{kSocketFailureStatus};
  }
  for (int i = 0; i < queued; ++i) {
    decodeOne();
    --messages_outstanding;
  }
  if (editor_) editor_->showLine();
}

void Program::endOfInput() {
  if (options_.wait && messages_outstanding > 0) {
    // Wait for the replies; the end is reported once they are in.
    input_done_ = true;
    last_traffic_ = std::chrono::steady_clock::now();
    return;
  }
  printLine(kReachedEofText);
  throw ProgramExit{0};
}

void Program::eventLoop() {
  CommandStream& input = *input_;
  fd_set read_set;
  FD_ZERO(&read_set);
  for (;;) {
    // A request cut on the wire left the stream unframed: end as a closed
    // server does, even in a script whose only request it was.
    if (client_->connection_cut) throw ProgramExit{kSocketFailureStatus};
    if (command_line_invocation && messages_outstanding == 0) throw ProgramExit{0};
    // A script that checks itself is not kept waiting by more messages than
    // it sent requests for (notifications, the scratchpad's extra replies).
    if (command_line_invocation && messages_outstanding < 0 && !checks().results().empty()) {
      throw ProgramExit{0};
    }
    if (input_done_ && messages_outstanding <= 0) {
      printLine(kReachedEofText);
      throw ProgramExit{0};
    }
    // Ctrl-C drops the line being typed.
    if (editor_) editor_->cancelIfInterrupted();
    FD_SET(sock_, &read_set);
    if (!input_done_) FD_SET(STDIN_FILENO, &read_set);
    // A line already read into the buffer (several lines typed or piped at
    // once) is served without waiting for the descriptor, which may never
    // become ready again; so is an input that has already ended.
    bool line_buffered = !input_done_ && (input.buffer().hasCompleteLine() || !input.good() ||
                                          (editor_ && (editor_->hasLine() || editor_->atEnd())));
    if (editor_ && !line_buffered && !input_done_) editor_->startLine(">");
    struct timeval no_wait = {0, 0};
    struct timeval wait_left = {0, 0};
    struct timeval* timeout = nullptr;
    if (line_buffered) {
      timeout = &no_wait;
    } else if (input_done_) {
      double left =
          options_.wait_seconds -
          std::chrono::duration<double>(std::chrono::steady_clock::now() - last_traffic_).count();
      if (left <= 0) {
        std::cerr << kProgram
                  << plural(static_cast<uint64_t>(messages_outstanding), "reply", "replies")
                  << " missing after " << options_.wait_seconds << " s without traffic"
                  << std::endl;
        throw ProgramExit{kRepliesMissingStatus};
      }
      wait_left.tv_sec = static_cast<time_t>(left);
      wait_left.tv_usec = static_cast<suseconds_t>((left - std::floor(left)) * 1e6) + 1;
      timeout = &wait_left;
    }
    int ready = ::select(std::max(sock_, STDIN_FILENO) + 1, &read_set, nullptr, nullptr, timeout);
    if (ready < 0) {
      // A signal only interrupted the wait: wait again. Anything else leaves
      // nothing to wait on.
      if (errno == EINTR) {
        FD_ZERO(&read_set);
        continue;
      }
      std::cout << std::dec << kSelectErrorText << errno << std::endl;
      throw ProgramExit{kSocketFailureStatus};
    }
    if (!input_done_ && (line_buffered || FD_ISSET(STDIN_FILENO, &read_set))) {
      FD_CLR(STDIN_FILENO, &read_set);
      if (editor_) {
        if (!line_buffered) editor_->readAvailable();
        // The editor ends the input itself; what it holds of a line so far
        // is no command yet.
        if (editor_->atEnd()) {
          endOfInput();
        } else if (editor_->hasLine()) {
          serveInput(input);
        }
      } else if (input.peek() == EOF) {
        endOfInput();
      } else {
        serveInput(input);
      }
    }
    if (FD_ISSET(sock_, &read_set)) {
      FD_CLR(sock_, &read_set);
      serveSocket();
    }
  }
}

int Program::finish(int status) {
  if (recording_) {
    // Whole, even when a signal comes now: it ends the program after this.
    zul_signals::Blocked blocked;
    recording_->finish();
  }
  std::cout << std::flush;
  if (editor_) {
    editor_->finish();
    zul_signals::setTerminalInterrupt(false);
  }
  std::string end_note;
  stats_.sent = client_->requests_sent;
  stats_.not_sent = client_->requests_refused;
  if (options_.strict && (status == 0 || status == kStrictFailureStatus)) {
    std::string line =
        strictLine(stats_, interpreter_counts.unknown_commands, interpreter_counts.refused_values);
    if (!line.empty()) {
      std::cerr << kProgram << line << std::endl;
      status = kStrictFailureStatus;
      end_note = line;
    }
  }
  // An expectation is an assertion: one that failed fails the run.
  if (status == 0 && checks().failedCount() > 0) status = kStrictFailureStatus;
  if (junit_) {
    if (end_note.empty()) end_note = endNote(status);
    const std::string text = reportText(end_note, kEndedWhileWaitingText);
    std::string error;
    bool written = false;
    {
      // The final report is written whole; a signal that comes meanwhile
      // ends the program after it.
      zul_signals::Blocked blocked;
      junit_->prepareForSignal(std::string());
      written = junit_->write(text, error);
    }
    if (!written) {
      std::cerr << kProgram << kCannotWriteText << junit_->path() << ": " << error << std::endl;
      if (status == 0) status = kStrictFailureStatus;
    }
  }
  if (options_.summary) std::cerr << kProgram << summaryLine(stats_) << std::endl;
  if (json_out_) {
    json_out_->flush();
    std::cout.rdbuf(stdout_buf_);
  }
  return status;
}

bool Program::startReport() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  // The JUnit schema's timestamp has no zone; it is UTC.
  start_time_ = isoTime(now).substr(0, 19);
  switch (options_.script) {
    case ZulOptions::Script::kFile:
      suite_name_ = options_.script_arg;
      break;
    case ZulOptions::Script::kString:
      suite_name_ = "command string";
      break;
    case ZulOptions::Script::kNone:
      suite_name_ = "standard input";
      break;
  }
  junit_ = std::make_unique<JunitFile>(options_.junit_path);
  // Written at once, so that a path that cannot be written is found before
  // anything is sent.
  std::string error;
  if (!junit_->write(reportText(std::string(), kCutShortText), error)) {
    std::cerr << kProgram << kCannotWriteText << junit_->path() << ": " << error << std::endl;
    junit_.reset();
    return false;
  }
  checks().setOnChange(
      [this] { junit_->prepareForSignal(reportText(kInterruptedText, kCutShortText)); });
  junit_->prepareForSignal(reportText(kInterruptedText, kCutShortText));
  junit_->catchSignals();
  return true;
}

std::string Program::reportText(const std::string& end_note, const std::string& cut_reason) const {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  return junitXml(checks().junitSuite(suite_name_, start_time_, seconds, cut_reason, end_note));
}

int Program::run() {
  if (!options_.record_path.empty()) {
    // Before connecting: a run that cannot be recorded does not start.
    std::string error;
    recording_ = Recording::create(options_.record_path, &error);
    if (!recording_) {
      std::cerr << kProgram << error << std::endl;
      return kUsageStatus;
    }
  }
  buildCommandList();
  if (!options_.junit_path.empty() && !startReport()) return kUsageStatus;
  hardware_server_host = options_.host;
  hardware_server_port = options_.port;
  if (options_.json) {
    stdout_buf_ = std::cout.rdbuf();
    json_out_ = std::make_unique<std::ostream>(stdout_buf_);
    std::cout.rdbuf(std::cerr.rdbuf());
  }
  g_client = new ZulTest(hardware_server_host, hardware_server_port, kClientIp);
  client_ = g_client;
  client_->wire_tap = &tap_;
  checks().setWait([this](Checks::Clock::time_point deadline) { awaitMessage(deadline); });
  checks().setStopOnFailure(options_.strict);
  sock_ = client_->openSocket();
  if (sock_ < 0) {
    // openSocket has said why; there is nothing to serve without the server.
    printLine(kNoServerText + hardware_server_host + " port " +
              std::to_string(hardware_server_port));
    return finish(kSocketFailureStatus);
  }
  if (recording_) {
    recording_->start(sock_);
    tap_.record(recording_.get());
  }
  if (::isatty(STDIN_FILENO) == 1) {
    editor_ = std::make_unique<LineEditor>(defaultHistoryPath(), json_out_ ? stderr : stdout);
    LineEditor* editor = editor_.get();
    input_ = std::make_unique<CommandStream>(
        [editor](std::string& line) { return editor->nextLine(line); });
  } else {
    input_ = std::make_unique<CommandStream>(STDIN_FILENO);
  }
  try {
    script_features.echo = options_.echo;
    if (options_.script != ZulOptions::Script::kNone) {
      int status = runScript();
      if (status != 0) return finish(status);
    }
    // A terminal shows what is typed already.
    script_features.echo = options_.echo && !editor_;
    // From here on the editor shows the prompt itself, so that it can
    // redraw it below asynchronous output, and Ctrl-C is the editor's.
    if (editor_) {
      command_prompt = "";
      zul_signals::setTerminalInterrupt(true);
    }
    eventLoop();
  } catch (const ProgramExit& e) {
    return finish(e.status);
  }
}

}  // namespace

void TripTimes::sent(int64_t at_usec, uint64_t count) {
  waiting_.insert(waiting_.end(), count, at_usec);
}

bool TripTimes::replied(int64_t at_usec, int64_t* trip_usec) {
  if (waiting_.empty()) return false;
  *trip_usec = at_usec - waiting_.front();
  waiting_.pop_front();
  return true;
}

std::string summaryLine(const RunStats& stats) {
  std::string line = plural(stats.sent, "request", "requests") + " sent, " +
                     plural(stats.received, "reply", "replies") + " received, " +
                     plural(stats.failures, "failure reply", "failure replies") + ", " +
                     plural(stats.notifications, "notification", "notifications");
  if (stats.trip_usec.empty()) return line + ", no trip times";
  std::vector<int64_t> trips = stats.trip_usec;
  std::sort(trips.begin(), trips.end());
  // The lower middle of an even count: a time that was measured.
  const int64_t median = trips[(trips.size() - 1) / 2];
  return line + ", trip time (request to its reply) min " + std::to_string(trips.front()) +
         " / median " + std::to_string(median) + " / max " + std::to_string(trips.back()) + " usec";
}

std::string strictLine(const RunStats& stats, uint32_t unknown_commands, uint32_t refused_values) {
  if (unknown_commands == 0 && refused_values == 0 && stats.failures == 0 && stats.not_sent == 0) {
    return std::string();
  }
  return "strict: " + plural(unknown_commands, "unknown command", "unknown commands") + ", " +
         plural(refused_values, "refused value", "refused values") + ", " +
         plural(stats.failures, "failure reply", "failure replies") + ", " +
         plural(stats.not_sent, "request", "requests") + " not sent";
}

int runProgram(const ZulOptions& options) {
  Program program(options);
  return program.run();
}
