// The fault guard is installed once per process and stays. A fault in a
// trace argument becomes an entry; every other SIGSEGV goes on to the action
// the program had: its own handler (installed before the first trace call,
// or after it and chaining as the header asks), the default action (a real
// crash still ends with SIGSEGV), or ignoring (a sent signal stays ignored).
// Each case is a fresh process of this binary (trace_guard_modes.cpp), so
// that its first trace call installs the guard.
#include <signal.h>

#include <ostream>
#include <string>

#include "trace_test_util.h"

namespace xtr_test {
namespace {

struct GuardCase {
  const char* mode;
  int status;  // exit status, or minus the signal that ended the process
  const char* output;
};

void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.mode; }

const GuardCase kGuardCases[] = {
    {"guard_own_before_plain", 0, "outside=1 recorded=1 sent=1 own=2\n"},
    {"guard_own_before_info", 0, "outside=1 recorded=1 sent=1 own=2\n"},
    {"guard_own_after", 0, "recorded=2 outside=1 own=1\n"},
    {"guard_other_thread", 0, "outside=200 recorded=yes\n"},
    {"guard_default_crash", -SIGSEGV, "recorded=1\n"},
    {"guard_ignored", -SIGSEGV, "survived recorded=1\n"},
};

class TraceGuard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(TraceGuard, FaultsOutsideGoToTheProgramsAction) {
  const GuardCase& c = GetParam();
  ChildResult r = RunHelper(c.mode);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.output, c.output);
}

INSTANTIATE_TEST_SUITE_P(Chaining, TraceGuard, ::testing::ValuesIn(kGuardCases),
                         [](const ::testing::TestParamInfo<GuardCase>& i) {
                           return std::string(i.param.mode);
                         });

}  // namespace
}  // namespace xtr_test
