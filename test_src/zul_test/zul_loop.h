#ifndef ZUL_ZUL_LOOP_H
#define ZUL_ZUL_LOOP_H

// The zul_test program after its options are read: connects, runs the
// script given with -f or -s, and serves standard input and the server
// socket in one select loop until the program ends.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "zul_options.h"

// Exit statuses of the program. The first four are those it always had.
constexpr int kSocketFailureStatus = 137;
constexpr int kScriptFailureStatus = 255;  // -1 as the parent sees it
constexpr int kStrictFailureStatus = 1;
constexpr int kRepliesMissingStatus = 3;

// What a run saw, for --summary and --strict.
struct RunStats {
  uint64_t sent = 0;               // requests that left, automatic acknowledgements included
  uint64_t received = 0;           // replies decoded (notifications are not replies)
  uint64_t notifications = 0;      // notifications decoded
  uint64_t failures = 0;           // failure and error replies among the replies
  uint64_t not_sent = 0;           // requests, acknowledgements included, that never left
  std::vector<int64_t> trip_usec;  // of the replies that TripTimes paired with a request
};

// Trip times for --summary. The server answers in order and the protocol
// carries nothing that ties a reply to its request, so each reply is paired
// with the oldest request that left and has no reply yet; its trip time
// runs from that request's send time to the reply's arrival. Times are
// microseconds of the wall clock.
class TripTimes {
 public:
  // `count` requests left at `at_usec`.
  void sent(int64_t at_usec, uint64_t count);
  // A reply arrived at `at_usec`: its trip time, or false when no request
  // was waiting for one (a reply to nothing gets no trip time).
  bool replied(int64_t at_usec, int64_t* trip_usec);

 private:
  std::deque<int64_t> waiting_;
};

// The --summary line (without line end).
std::string summaryLine(const RunStats& stats);
// The --strict line (without line end), or empty when nothing failed.
std::string strictLine(const RunStats& stats, uint32_t unknown_commands, uint32_t refused_values);

// Runs the program; returns its exit status. Prints the summary and strict
// lines on standard error as the options ask.
int runProgram(const ZulOptions& options);

#endif  // ZUL_ZUL_LOOP_H
