// The EBUSY retry of the open path, through the library's test seams: the
// open call is replaced by one that fails as the case says, and the pauses
// between attempts are recorded instead of slept.
#include <errno.h>
#include <stdio.h>
#include <time.h>

#include <ostream>
#include <string>
#include <vector>

#include "dfc_test_support.h"
#include "gtest/gtest.h"
#include "vobddfc.h"

namespace {

using dfc_test::HasTrace;
using dfc_test::Join;
using dfc_test::TempDir;
using dfc_test::TracesSinceMark;
using dfc_test::WriteFile;

// What the stand-in open does: fail with `error` for the first `failures`
// calls, then open for real.
struct FakeOpen {
  int error = 0;
  int failures = 0;
  int calls = 0;
  std::vector<std::string> paths;
  std::vector<long long> pauses_ns;
};

FakeOpen* g_fake = nullptr;

FILE* FakeFopen(const char* path, const char* mode) {
  ++g_fake->calls;
  g_fake->paths.emplace_back(path);
  // The count is raised before it is compared, so `failures` = 29 fails calls 1 to 29 and opens on
  // call 30, while 1000 lies beyond the 30 attempts expected and never lets an open through.
  if (g_fake->calls <= g_fake->failures) {
    errno = g_fake->error;
    return nullptr;
  }
  return fopen(path, mode);
}

int FakeNanosleep(const struct timespec* request, struct timespec* /*remaining*/) {
  // Seconds and nanoseconds are folded into one number, so a pause of 0 s and 1000000 ns is
  // recorded as 1000000. The 0 returned below reports a pause slept in full.
  g_fake->pauses_ns.push_back(static_cast<long long>(request->tv_sec) * 1000000000ll +
                              request->tv_nsec);
  return 0;
}

struct BusyCase {
  const char* title;
  const char* file;  // in the temporary folder
  int error;
  int failures;
  int calls;  // attempts expected
  // Expected return code: 0 for an open file, 8 for a device error, 2 for another failure. The
  // ".log" case stays at 2 although EBUSY gives 8 for "dev".
  uint32_t src;
  uint32_t comprc;
  bool hardware_trace;
};

void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.title; }

const BusyCase kBusyCases[] = {
    {"busy throughout: 30 attempts, then a hardware error", "dev", EBUSY, 1000, 30, 8, EBUSY, true},
    {"busy 29 times: the last attempt opens", "dev", EBUSY, 29, 30, 0, 0, false},
    {"busy 3 times then open", "dev", EBUSY, 3, 4, 0, 0, false},
    {"not busy: one attempt", "dev", 0, 0, 1, 0, 0, false},
    {"other error: no retry", "dev", EACCES, 1000, 1, 2, EACCES, false},
    {"device error other than busy: no retry", "dev", EIO, 1000, 1, 8, EIO, true},
    {"busy log file: retried, never escalated", "x.log", EBUSY, 1000, 30, 2, EBUSY, false},
};

class BusySeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake = &fake_;
    saved_open_ = xdfc_seam_fopen;
    saved_sleep_ = xdfc_seam_nanosleep;
    xdfc_seam_fopen = FakeFopen;
    xdfc_seam_nanosleep = FakeNanosleep;
  }
  void TearDown() override {
    xdfc_seam_fopen = saved_open_;
    xdfc_seam_nanosleep = saved_sleep_;
    g_fake = nullptr;
  }

  TempDir dir_;
  FakeOpen fake_;
  FILE* (*saved_open_)(const char*, const char*) = nullptr;
  int (*saved_sleep_)(const struct timespec*, struct timespec*) = nullptr;
};

class BusyOpenTest : public BusySeamTest, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(BusyOpenTest, AttemptsAndSpacing) {
  const BusyCase& c = GetParam();
  WriteFile(dir_ / c.file, "contents");
  fake_.error = c.error;
  fake_.failures = c.failures;
  // Neither starting value may survive the call: a failed open has to replace the pointer with
  // null, and `comprc` has to be written in both outcomes, with 0 on success.
  FILE* f = reinterpret_cast<FILE*>(1);
  uint32_t comprc = 777;
  dfc_test::Mark();
  EXPECT_EQ(c.src, xdfc_search_file_open2(("!" + (dir_ / c.file)).c_str(), "r", &f, &comprc));
  EXPECT_EQ(c.comprc, comprc);
  EXPECT_EQ(c.calls, fake_.calls);
  // One pause of 1 ms between consecutive attempts, none after the last.
  EXPECT_EQ(std::vector<long long>(static_cast<size_t>(c.calls - 1), 1000000ll), fake_.pauses_ns);
  for (const std::string& p : fake_.paths) EXPECT_EQ(dir_ / c.file, p);
  const auto traces = TracesSinceMark();
  EXPECT_EQ(c.hardware_trace, HasTrace(traces, "XDFCHE F: HARDWARE ERROR! uErrorID=11, ulComprc=" +
                                                   std::to_string(c.comprc)))
      << Join(traces);
  if (c.src == 0) {
    ASSERT_NE(nullptr, f);
    char buf[16] = {};
    EXPECT_EQ(8u, fread(buf, 1, sizeof buf, f));
    EXPECT_EQ("contents", std::string(buf));
    fclose(f);
  } else {
    EXPECT_EQ(nullptr, f);
  }
}

INSTANTIATE_TEST_SUITE_P(Dfc, BusyOpenTest, ::testing::ValuesIn(kBusyCases),
                         [](const auto& info) { return dfc_test::TestName(info.param.title); });

// The open of xdfc_search_file_open goes through the same retry.
TEST_F(BusySeamTest, SearchFileOpenRetriesToo) {
  WriteFile(dir_ / "dev", "contents");
  fake_.error = EBUSY;
  fake_.failures = 5;
  FILE* f = nullptr;
  uint32_t action = 0;
  uint32_t comprc = 777;
  EXPECT_EQ(0u, xdfc_search_file_open(("!" + (dir_ / "dev")).c_str(), 0, 1, XDFC_E_OPEN, 0, &f,
                                      &action, &comprc));
  // Five failures and one success make six calls with five pauses between them; action 1 stands
  // for an existing file that was opened.
  EXPECT_EQ(6, fake_.calls);
  EXPECT_EQ(5u, fake_.pauses_ns.size());
  EXPECT_EQ(1u, action);
  ASSERT_NE(nullptr, f);
  fclose(f);
}

}  // namespace
