#ifndef ZUL_ZUL_LOOP_H
#define ZUL_ZUL_LOOP_H

// The zul_test program after its options are read: connects, runs the
// script given with -f or -s, and serves standard input and the server
// socket in one select loop until the program ends.

#include <cstdint>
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
  uint64_t sent = 0;      // commands that sent (each counts once, as for the outstanding count)
  uint64_t received = 0;  // messages decoded, asynchronous ones included
  uint64_t failures = 0;  // failure and error replies among them
  uint64_t not_sent = 0;  // requests, acknowledgements included, that never left
  std::vector<int64_t> trip_usec;
};

// The --summary line (without line end).
std::string summaryLine(const RunStats& stats);
// The --strict line (without line end), or empty when nothing failed.
std::string strictLine(const RunStats& stats, uint32_t unknown_commands, uint32_t refused_values);

// Runs the program; returns its exit status. Prints the summary and strict
// lines on standard error as the options ask.
int runProgram(const ZulOptions& options);

#endif  // ZUL_ZUL_LOOP_H
