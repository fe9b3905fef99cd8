#ifndef ZUL_ZUL_CHECKS_H
#define ZUL_ZUL_CHECKS_H

// The expectations of one run: each expect command is numbered, waits
// (through the program's event loop) for a message in the pool of decoded
// messages, prints "ok N - LINE" or "not ok N - LINE: REASON" on std::cout
// and is kept for the run's status and its JUnit report.

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zul_expect.h"
#include "zul_junit.h"

struct CheckResult {
  enum class Outcome {
    kPassed,
    kFailed,     // nothing matched in time
    kMalformed,  // the line is no expectation
    kCutShort,   // the connection ended, or the run stopped, while it waited
  };
  int number = 0;
  std::string line;  // the command line as read: "expect NAME ..."
  int line_number = 0;
  std::string file;  // the -f file it came from, or empty
  Outcome outcome = Outcome::kPassed;
  std::string reason;
  double seconds = 0;
};

class Checks {
 public:
  using Clock = std::chrono::steady_clock;
  // Serves the connection until at least one decoded message has been
  // add()ed or the deadline has passed, whichever comes first; may throw
  // ProgramExit when the connection ends. Without one, expectations look at
  // the pool as it is and never wait.
  using Wait = std::function<void(Clock::time_point deadline)>;

  void setWait(Wait wait) { wait_ = std::move(wait); }
  // With stop_on_failure, a failed expectation ends the run at once with
  // status 1 (ProgramExit), after its line.
  void setStopOnFailure(bool stop) { stop_on_failure_ = stop; }
  // Where the next expectations come from: the -f file, or empty.
  void setFile(std::string file) { file_ = std::move(file); }
  // Called when an expectation starts waiting and when it has a result.
  void setOnChange(std::function<void()> on_change) { on_change_ = std::move(on_change); }

  // A decoded message, for this and later expectations.
  void add(nlohmann::json message) { pool_.add(std::move(message)); }

  // Runs one expect command: `command_line` is the whole line as read,
  // `words` what follows the command word.
  void run(const std::string& command_line, const std::string& words, int line_number);

  const std::vector<CheckResult>& results() const { return results_; }
  // The expectation that is waiting now, or nullptr.
  const CheckResult* pending() const { return waiting_ ? &pending_ : nullptr; }
  size_t failedCount() const;

  // The JUnit suite of what was reached: every result, the waiting one as
  // cut short by `cut_reason`, and when `end_note` is not empty, one more
  // case "end of run" in error with it.
  JunitSuite junitSuite(const std::string& name, const std::string& timestamp, double seconds,
                        const std::string& cut_reason, const std::string& end_note) const;

  // Forgets everything (results, pool, settings).
  void reset() { *this = Checks(); }

 private:
  void finish(CheckResult result);

  Wait wait_;
  bool stop_on_failure_ = false;
  std::string file_;
  std::function<void()> on_change_;
  MessagePool pool_;
  std::vector<CheckResult> results_;
  bool waiting_ = false;
  CheckResult pending_;
};

// The program's one set of expectations, used by the interpreter.
Checks& checks();

#endif  // ZUL_ZUL_CHECKS_H
