// The expectations of one run: numbering, waiting, result lines, and the
// JUnit suite of what was reached.

#include "zul_checks.h"

#include <iostream>

#include "zul_main.h"

namespace {

constexpr const char* kMalformedText = "malformed expectation: ";
constexpr const char* kCutShortText = "the connection ended while waiting";
constexpr const char* kEndOfRunText = "end of run";
constexpr const char* kEndOfRunType = "run ended early";
// The status of a run stopped by a failed expectation, as --strict gives it.
constexpr int kStoppedStatus = 1;

double secondsSince(Checks::Clock::time_point start) {
  return std::chrono::duration<double>(Checks::Clock::now() - start).count();
}

// A failed expectation is a failure; one that could not be decided is an
// error, as CI servers tell the two apart.
void setKind(CheckResult::Outcome outcome, JunitCase& c) {
  switch (outcome) {
    case CheckResult::Outcome::kPassed:
      c.kind = JunitCase::Kind::kPassed;
      break;
    case CheckResult::Outcome::kFailed:
      c.kind = JunitCase::Kind::kFailure;
      c.type = "expectation failed";
      break;
    case CheckResult::Outcome::kMalformed:
      c.kind = JunitCase::Kind::kError;
      c.type = "malformed expectation";
      break;
    case CheckResult::Outcome::kCutShort:
      c.kind = JunitCase::Kind::kError;
      c.type = "expectation not decided";
      break;
  }
}

JunitCase caseOf(const CheckResult& r) {
  JunitCase c;
  c.name = r.line_number > 0 ? "line " + std::to_string(r.line_number) + ": " + r.line : r.line;
  c.file = r.file;
  c.line = r.line_number;
  c.seconds = r.seconds;
  setKind(r.outcome, c);
  c.message = r.reason;
  return c;
}

}  // namespace

Checks& checks() {
  // Built on the first call, so it does not depend on the order in which other globals are
  // initialised.
  static Checks the_checks;
  return the_checks;
}

// Parses the words, then alternates between claiming from the pool and waiting until a match, the
// deadline or the end of the connection. Each of these paths adds exactly one entry to results_.
void Checks::run(const std::string& command_line, const std::string& words, int line_number) {
  const Clock::time_point start = Clock::now();
  CheckResult result;
  // Counts malformed and failed lines as well: after three results of any outcome the next number
  // is 4.
  result.number = static_cast<int>(results_.size()) + 1;
  result.line = command_line;
  result.line_number = line_number;
  result.file = file_;
  Expectation expectation;
  std::string error;
  if (!parseExpectation(words, expectation, error)) {
    result.outcome = CheckResult::Outcome::kMalformed;
    result.reason = kMalformedText + error;
    finish(std::move(result));
    return;
  }
  // Counted from the start of the command, not from each wait, so unrelated messages that wake the
  // loop do not extend the time.
  const Clock::time_point deadline =
      start + std::chrono::duration_cast<Clock::duration>(
                  std::chrono::duration<double>(expectation.within_seconds));
  pending_ = result;
  // Set after pending_ is filled and before the callback, so that a callback asking for pending()
  // or junitSuite() sees this expectation.
  waiting_ = true;
  if (on_change_) on_change_();
  nlohmann::json claimed;
  try {
    for (;;) {
      // The pool is tried before the clock is read, so a message that came earlier passes even
      // with "within 0", and one added during the last wait still counts.
      if (pool_.claim(expectation, claimed)) {
        result.outcome = CheckResult::Outcome::kPassed;
        break;
      }
      if (!wait_ || Clock::now() >= deadline) {
        result.outcome = CheckResult::Outcome::kFailed;
        result.reason = pool_.missReason(expectation);
        break;
      }
      // A return means only that something arrived or time ran out; the next pass decides which.
      wait_(deadline);
    }
  } catch (const ProgramExit&) {
    // The connection ended (and said so): this one was not decided, and
    // the run ends as it would have.
    result.outcome = CheckResult::Outcome::kCutShort;
    // Recorded here rather than through finish(), which could throw its own ProgramExit with
    // status 1; the rethrow below keeps the status the connection's end came with.
    result.reason = kCutShortText;
    result.seconds = secondsSince(start);
    waiting_ = false;
    std::cout << resultLine(result.number, result.line, false, result.reason) << std::endl;
    results_.push_back(std::move(result));
    if (on_change_) on_change_();
    throw;
  }
  result.seconds = secondsSince(start);
  finish(std::move(result));
}

void Checks::finish(CheckResult result) {
  // Cleared before the result is stored and the callback runs, or junitSuite() would list this
  // expectation twice, once as a result and once as cut short.
  waiting_ = false;
  const bool ok = result.outcome == CheckResult::Outcome::kPassed;
  std::cout << resultLine(result.number, result.line, ok, result.reason) << std::endl;
  results_.push_back(std::move(result));
  if (on_change_) on_change_();
  // Thrown last, so the line is printed and the result kept before the run ends. A malformed
  // expectation stops the run just as a failed one does.
  if (!ok && stop_on_failure_) throw ProgramExit{kStoppedStatus};
}

size_t Checks::failedCount() const {
  size_t failed = 0;
  for (const CheckResult& r : results_) {
    // Malformed and cut-short expectations count as failed too.
    if (r.outcome != CheckResult::Outcome::kPassed) ++failed;
  }
  return failed;
}

JunitSuite Checks::junitSuite(const std::string& name, const std::string& timestamp, double seconds,
                              const std::string& cut_reason, const std::string& end_note) const {
  JunitSuite suite;
  suite.name = name;
  suite.timestamp = timestamp;
  suite.seconds = seconds;
  for (const CheckResult& r : results_) suite.cases.push_back(caseOf(r));
  if (waiting_) {
    CheckResult cut = pending_;
    // pending_ was copied while its outcome was still the default kPassed, so the outcome has to
    // be replaced here.
    cut.outcome = CheckResult::Outcome::kCutShort;
    cut.reason = cut_reason;
    suite.cases.push_back(caseOf(cut));
  }
  if (!end_note.empty()) {
    JunitCase end;
    end.name = kEndOfRunText;
    end.kind = JunitCase::Kind::kError;
    end.type = kEndOfRunType;
    end.message = end_note;
    suite.cases.push_back(end);
  }
  return suite;
}
