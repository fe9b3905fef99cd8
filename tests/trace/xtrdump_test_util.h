// Running xtrdump from the trace tests: a child with its standard output and
// error on one pipe, and bounded waits for what it prints.
#ifndef ZUL_TESTS_TRACE_XTRDUMP_TEST_UTIL_H_
#define ZUL_TESTS_TRACE_XTRDUMP_TEST_UTIL_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "trace_test_util.h"

namespace xtr_test {

extern const char kXtrdump[];

// Starts xtrdump with standard output and error on one pipe (*out_fd), in a
// process group of its own.
pid_t StartXtrdump(const std::vector<std::string>& args, int* out_fd);

// Kills every xtrdump that StartXtrdump started and that was not waited for
// yet: a test that fails halfway leaves no follower running.
void KillStartedXtrdumps();

// Runs xtrdump to its end (at most 20 s).
ChildResult RunXtrdump(const std::vector<std::string>& args);

// Reads from fd until want appears or the bound passes.
bool ReadUntil(int fd, std::string* out, const std::string& want, int timeout_ms);

// Polls cond every 5 ms until it holds or the bound passes.
bool WaitFor(const std::function<bool()>& cond, int timeout_ms);

// The lines of text, without their line ends.
std::vector<std::string> Lines(const std::string& text);

}  // namespace xtr_test

#endif  // ZUL_TESTS_TRACE_XTRDUMP_TEST_UTIL_H_
