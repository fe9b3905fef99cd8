// xtrdump --watch: any number of watchers follow the ring beside the one
// collecting reader, consume nothing and register nowhere, and account for
// every entry they could not see.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "trace_test_util.h"
#include "xtrdump_test_util.h"

namespace xtr_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class XtrdumpWatch : public TraceFixture {
 protected:
  void TearDown() override { KillStartedXtrdumps(); }

  // Stops xtrdump and returns all it printed.
  std::string Stop(pid_t pid, int fd, std::string out) {
    kill(pid, SIGTERM);
    ChildResult r = WaitChild(pid, fd, 10000);
    EXPECT_EQ(r.status, 0) << out + r.output;
    return out + r.output;
  }
};

TEST_F(XtrdumpWatch, WatchersSeeNewEntriesAndConsumeNothing) {
  int fd_short, fd_long;
  pid_t w_short = StartXtrdump({"-w", "--code", "XW", "--raw-time"}, &fd_short);
  pid_t w_long = StartXtrdump({"--watch", "--code", "XW", "--raw-time"}, &fd_long);
  // Their first look finds an empty ring; give it time to happen.
  usleep(300000);
  for (int i = 0; i < 5; ++i) AddShared(("XWATCH T: entry " + std::to_string(i)).c_str(), 7, 8);
  std::string out_short, out_long;
  ASSERT_TRUE(ReadUntil(fd_short, &out_short, "XWATCH T: entry 4\n", 10000)) << out_short;
  ASSERT_TRUE(ReadUntil(fd_long, &out_long, "XWATCH T: entry 4\n", 10000)) << out_long;
  // Nobody registered, nothing was consumed.
  EXPECT_EQ(hdr()->pid, 0);
  EXPECT_EQ(hdr()->cont, 0);
  EXPECT_EQ(hdr()->oldest, 0u);
  EXPECT_EQ(hdr()->count, 5u);

  // The collecting reader (-f is --follow) still gets all of them, and the
  // watchers go on beside it.
  int fd_collector;
  pid_t collector = StartXtrdump({"-f", "--code", "XW", "--raw-time"}, &fd_collector);
  ASSERT_TRUE(WaitFor([&] { return hdr()->pid == collector; }, 10000));
  std::string out_collector;
  ASSERT_TRUE(ReadUntil(fd_collector, &out_collector, "XWATCH T: entry 4\n", 10000));
  EXPECT_THAT(out_collector, HasSubstr("0000000012.000005 7:8 XWATCH T: entry 0\n"));
  AddShared("XWATCH T: beside the collector", 7, 8);
  for (auto* p : {&out_short, &out_long}) {
    int fd = p == &out_short ? fd_short : fd_long;
    EXPECT_TRUE(ReadUntil(fd, p, "XWATCH T: beside the collector\n", 10000)) << *p;
  }
  EXPECT_TRUE(ReadUntil(fd_collector, &out_collector, "XWATCH T: beside the collector\n", 10000));
  EXPECT_EQ(hdr()->pid, collector) << "a watcher displaced the collecting reader";

  out_short = Stop(w_short, fd_short, out_short);
  out_long = Stop(w_long, fd_long, out_long);
  out_collector = Stop(collector, fd_collector, out_collector);
  for (const std::string* out : {&out_short, &out_long, &out_collector}) {
    std::vector<std::string> lines = Lines(*out);
    ASSERT_EQ(lines.size(), 6u) << *out;  // each entry once, nothing else
    EXPECT_EQ(lines[0], "0000000012.000005 7:8 XWATCH T: entry 0");
    EXPECT_THAT(*out, Not(HasSubstr("unseen")));
  }
  EXPECT_EQ(hdr()->pid, 0);
}

// Between two looks the ring can wrap: with no collecting reader resetting
// count, a watcher says exactly how many entries it missed.
TEST_F(XtrdumpWatch, WatchPrintsOrReportsEveryEntry) {
  AddShared("XLOST  T: start", 1, 1);
  int fd;
  pid_t pid = StartXtrdump({"--watch", "--code", "XLOST"}, &fd);
  std::string out;
  ASSERT_TRUE(ReadUntil(fd, &out, "XLOST  T: start\n", 10000)) << out;
  const int kWritten = 20000;
  for (int i = 0; i < kWritten; ++i) xtr_trace("XLOST  F: entry %d", i);
  ASSERT_TRUE(ReadUntil(fd, &out, "XLOST  F: entry 19999\n", 20000)) << out.substr(0, 2000);
  out = Stop(pid, fd, out);
  long printed = 0, unseen = 0;
  for (const std::string& line : Lines(out)) {
    unsigned n;
    if (line.find("XLOST  F: entry ") != std::string::npos) ++printed;
    if (sscanf(line.c_str(), "xtrdump: %u entries passed unseen", &n) == 1) unseen += n;
  }
  EXPECT_GT(unseen, 0) << "the ring should have wrapped between two looks";
  EXPECT_EQ(printed + unseen, kWritten);
  EXPECT_EQ(hdr()->pid, 0);
}

// A collecting reader resets count as it consumes, so a watcher beside it
// cannot tell how many entries it missed, and says only that it missed some.
TEST_F(XtrdumpWatch, MissedEntriesBesideACollectorAreReportedWithoutACount) {
  AddShared("XLOST  T: start", 1, 1);
  int fd;
  pid_t pid = StartXtrdump({"--watch", "--code", "XLOST", "--raw-time"}, &fd);
  std::string out;
  ASSERT_TRUE(ReadUntil(fd, &out, "XLOST  T: start\n", 10000)) << out;
  hdr()->pid = static_cast<int>(getpid());  // a collector registered
  for (int i = 0; i < 20000; ++i) xtr_trace("XLOST  F: entry %d", i);
  ASSERT_TRUE(ReadUntil(fd, &out, "XLOST  F: entry 19999\n", 20000)) << out.substr(0, 2000);
  hdr()->pid = 0;
  out = Stop(pid, fd, out);
  EXPECT_THAT(out, HasSubstr("\nxtrdump: entries passed unseen between 00"));
  EXPECT_THAT(out, Not(HasSubstr("entries lost")));
}

}  // namespace
}  // namespace xtr_test
