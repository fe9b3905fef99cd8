// xtrdump against a segment of this IPC namespace.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "trace_test_util.h"
#include "xtrdump_test_util.h"

namespace xtr_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

pid_t Start(const std::vector<std::string>& args, int* out_fd) {
  return StartXtrdump(args, out_fd);
}

TEST(Xtrdump, NoSegmentIsAClearError) {
  RemoveTraceObjects();
  ChildResult r = RunXtrdump({});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.output, HasSubstr("xtrdump: no trace segment exists (key 0x96728001)"));
  // And xtrdump did not create one.
  EXPECT_EQ(shmget(XTR_SHM_KEY, 0, 0), -1);
}

TEST(Xtrdump, UsageErrors) {
  struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--bogus"}, "unknown argument --bogus"},
      {{"--pid", "12x"}, "--pid needs a process id"},
      {{"--set-template", "10", "X", "+"}, "SLOT must be 0 to 9"},
      {{"--set-template", "1", "TOOLONGX", "+"}, "CODE has at most 7 characters"},
      {{"--set-template", "1", "X", "+++++"}, "CRITERIA has at most 4"},
      {{"--header", "--templates"}, "choose one of"},
      // Values a template cannot hold as given are refused, not changed.
      {{"--set-template", "1", "XD_C", "+"}, "CODE cannot hold '_' (0x5F)"},
      {{"--set-template", "1", "XD C", "+"}, "CODE cannot hold '?' (0x20)"},
      {{"--set-template", "1", "*X", "+"}, "CODE cannot hold '*'"},
      {{"--set-template", "1", "XDFC", "+x"}, "CRITERIA cannot hold 'x' (0x78)"},
      {{"-n", "0"}, "-n needs a count of 1 or more"},
      {{"--class", "TX"}, "--class needs class letters out of T, F, D and L"},
      {{"--code", ""}, "--code needs a trace-code prefix of 1 to 7 characters"},
      {{"--follow", "--watch"}, "choose one of --follow, --watch,"},
      {{"-f", "-w"}, "choose one of --follow, --watch,"},
      {{"--journal"}, "--journal and --syslog go with --follow or --watch"},
      {{"--syslog"}, "--journal and --syslog go with --follow or --watch"},
      {{"-f", "--json", "--journal"}, "choose one of --json, --journal, --syslog"},
      {{"--header", "--json"}, "--json goes with printing, --follow or --watch"},
      {{"-f", "--syslog", "--facility", "kern"}, "--facility needs one of user, daemon, local0"},
      {{"-f", "--syslog", "--facility"}, "--facility needs one of user, daemon, local0"},
      {{"-f", "--facility", "local1"}, "--facility goes with --syslog"},
  };
  for (const auto& c : cases) {
    ChildResult r = RunXtrdump(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    // One line saying what is wrong and a hint, not the whole help.
    std::vector<std::string> lines = Lines(r.output);
    ASSERT_EQ(lines.size(), 2u) << r.output;
    EXPECT_THAT(lines[0], ::testing::StartsWith(std::string("xtrdump: ") + c.message));
    EXPECT_EQ(lines[1], "Try 'xtrdump --help' for more information.");
  }
}

TEST(Xtrdump, HelpAndVersionGoToStandardOutput) {
  ChildResult help = RunXtrdump({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.output, HasSubstr("usage: xtrdump"));
  for (const char* option :
       {"--follow, -f", "--watch, -w", "--header", "--templates", "--set-template", "--pid",
        "--tid", "--code", "--class", "-n N", "--raw-time", "--json", "--journal", "--syslog",
        "--facility", "--version"}) {
    EXPECT_THAT(help.output, HasSubstr(std::string("\n  ") + option)) << option;
  }
  EXPECT_EQ(RunXtrdump({"-h"}).output, help.output);
  ChildResult version = RunXtrdump({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.output, ::testing::MatchesRegex("xtrdump [0-9]+\\.[0-9]+\\.[0-9]+\n"));
}

class XtrdumpTool : public TraceFixture {
 protected:
  void TearDown() override { KillStartedXtrdumps(); }
};

TEST_F(XtrdumpTool, PrintsEntriesOfATracedProgram) {
  xtr_trace("XDFCCF T: -> xdfc_close_file");
  xtr_trace("XDFCRR F: fread error rc=%d", 5);
  AddShared("OTHER  T: \x1b[2J escape", 77, 78, 12, 5);
  ChildResult r = RunXtrdump({"--raw-time"});
  EXPECT_EQ(r.status, 0) << r.output;
  char stamp[32];
  snprintf(stamp, sizeof(stamp), " %u:%u ", xtr_getpid(), xtr_gettid());
  EXPECT_THAT(r.output, HasSubstr(std::string(stamp) + "XDFCCF T: -> xdfc_close_file\n"));
  EXPECT_THAT(r.output, HasSubstr(std::string(stamp) + "XDFCRR F: fread error rc=5\n"));
  EXPECT_THAT(r.output, HasSubstr("0000000012.000005 77:78 OTHER  T: ?[2J escape\n"));
  ChildResult only = RunXtrdump({"--pid", "77"});
  EXPECT_THAT(only.output, HasSubstr("OTHER  T:"));
  EXPECT_THAT(only.output, Not(HasSubstr("XDFCCF")));
}

TEST_F(XtrdumpTool, LocalTimeWithMicrosecondsByDefault) {
  AddShared("XTEST  T: at noon", 5, 6, 43200, 42);
  setenv("TZ", "UTC0", 1);
  ChildResult utc = RunXtrdump({});
  setenv("TZ", "XYZ-2", 1);  // two hours east of UTC
  ChildResult east = RunXtrdump({});
  unsetenv("TZ");
  EXPECT_EQ(utc.output, "1970-01-01 12:00:00.000042 5:6 XTEST  T: at noon\n");
  EXPECT_EQ(east.output, "1970-01-01 14:00:00.000042 5:6 XTEST  T: at noon\n");
}

struct FilterCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> shown;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class XtrdumpFilter : public XtrdumpTool, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(XtrdumpFilter, ShowsOnlyTheWantedEntries) {
  AddShared("XDFCCF T: one", 5, 1);
  AddShared("XDFCRR F: two", 5, 2);
  AddShared("XTEST  D: three", 6, 1);
  AddShared("XDFCQDSL: four", 6, 2);
  std::vector<std::string> args = GetParam().args;
  args.push_back("--raw-time");
  ChildResult r = RunXtrdump(args);
  EXPECT_EQ(r.status, 0) << r.output;
  std::string want;
  for (const auto& s : GetParam().shown) want += s + "\n";
  EXPECT_EQ(r.output, want);
}

INSTANTIATE_TEST_SUITE_P(Filters, XtrdumpFilter,
                         ::testing::Values(FilterCase{"code_prefix",
                                                      {"--code", "XDFC"},
                                                      {"0000000012.000005 5:1 XDFCCF T: one",
                                                       "0000000012.000005 5:2 XDFCRR F: two",
                                                       "0000000012.000005 6:2 XDFCQDSL: four"}},
                                           FilterCase{"code_in_any_case",
                                                      {"--code", "xDfc"},
                                                      {"0000000012.000005 5:1 XDFCCF T: one",
                                                       "0000000012.000005 5:2 XDFCRR F: two",
                                                       "0000000012.000005 6:2 XDFCQDSL: four"}},
                                           FilterCase{"class",
                                                      {"--class", "DF"},
                                                      {"0000000012.000005 5:2 XDFCRR F: two",
                                                       "0000000012.000005 6:1 XTEST  D: three"}},
                                           FilterCase{"last_n",
                                                      {"-n", "2"},
                                                      {"0000000012.000005 6:1 XTEST  D: three",
                                                       "0000000012.000005 6:2 XDFCQDSL: four"}},
                                           FilterCase{"combined",
                                                      {"--code", "XDFC", "--pid", "5", "-n", "1"},
                                                      {"0000000012.000005 5:2 XDFCRR F: two"}},
                                           FilterCase{"nothing_matches", {"--code", "NONE"}, {}}),
                         [](const ::testing::TestParamInfo<FilterCase>& i) {
                           return std::string(i.param.name);
                         });

// Bytes a terminal acts on never leave xtrdump raw, in either locale; in a
// UTF-8 locale other text passes.
TEST_F(XtrdumpTool, ControlBytesNeverReachTheTerminal) {
  const char hostile[] =
      "HOSTILE T: c1 \x9b"
      "2J utf8-c1 \xc2\x9b"
      "2J rlo \xe2\x80\xae bel \x07 esc \x1b del \x7f "
      "stray \xa9 e-acute \xc3\xa9";
  AddShared(hostile, 1, 1);
  setenv("LC_ALL", "C.UTF-8", 1);
  ChildResult utf8 = RunXtrdump({"--raw-time"});
  setenv("LC_ALL", "C", 1);
  ChildResult ascii = RunXtrdump({"--raw-time"});
  unsetenv("LC_ALL");
  const std::string stamp = "0000000012.000005 1:1 ";
  EXPECT_EQ(utf8.output, stamp +
                             "HOSTILE T: c1 ?2J utf8-c1 ?2J rlo ? bel ? esc ? del ? stray ? "
                             "e-acute \xc3\xa9\n");
  EXPECT_EQ(ascii.output, stamp +
                              "HOSTILE T: c1 ?2J utf8-c1 ??2J rlo ??? bel ? esc ? del ? stray ? "
                              "e-acute ??\n");
}

// A line feed inside an entry cannot start a line that looks like another
// process's entry; the entry's own line end is not doubled.
TEST_F(XtrdumpTool, LineFeedsInAnEntryNeverForgeALine) {
  AddShared("HOSTILE T: real\n0000000012.000005 9:9 ROOTCMD T: forged\r\n", 1, 1);
  ChildResult got = RunXtrdump({"--raw-time"});
  EXPECT_EQ(got.output,
            "0000000012.000005 1:1 HOSTILE T: real\n"
            "    0000000012.000005 9:9 ROOTCMD T: forged\n");
}

TEST_F(XtrdumpTool, HeaderAndTemplates) {
  xtr_trace("XTEST  T: one");
  ChildResult h = RunXtrdump({"--header"});
  EXPECT_EQ(h.status, 0);
  EXPECT_THAT(h.output, HasSubstr("eyecatcher          TRACE BUFFER\n"));
  EXPECT_THAT(h.output, HasSubstr("count               1\n"));
  EXPECT_THAT(h.output, HasSubstr("max_file_size       8388608\n"));
  ChildResult t = RunXtrdump({"--templates"});
  EXPECT_THAT(t.output, HasSubstr("0    0          0          [*      ] [++  ] 0\n"));
}

TEST_F(XtrdumpTool, SetTemplateRebuildsSelection) {
  ChildResult r = RunXtrdump({"--set-template", "1", "xdfc", "n-"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(std::string(hdr()->template_[1].tc, 7), "XDFC   ");
  EXPECT_EQ(std::string(hdr()->template_[1].criteria, 4), "--  ");
  EXPECT_EQ(hdr()->trace_all[0], 0);
  EXPECT_EQ(hdr()->type[0][0], 2);
  // Slot 0 ("*") still comes first and selects XDFC entries.
  xtr_trace("XDFCCF T: selected by slot 0");
  EXPECT_EQ(SharedEntries().size(), 1u);
  RunXtrdump({"--set-template", "0", "", ""});
  xtr_trace("XDFCCF T: now excluded");
  EXPECT_EQ(SharedEntries().size(), 1u);
}

TEST_F(XtrdumpTool, FollowCollectsNewEntriesAndUnregisters) {
  xtr_trace("XTEST  T: before the reader");
  int fd;
  pid_t pid = Start({"--follow"}, &fd);
  ASSERT_TRUE(WaitFor([&] { return hdr()->pid == pid && hdr()->cont == 1; }, 10000));
  std::string out;
  ASSERT_TRUE(ReadUntil(fd, &out, "before the reader\n", 10000)) << out;
  for (int i = 0; i < 150; ++i) xtr_trace("XTEST  F: entry %d", i);
  ASSERT_TRUE(ReadUntil(fd, &out, "XTEST  F: entry 149\n", 10000)) << out;
  EXPECT_EQ(out.find("entry 0\n"), out.rfind("entry 0\n")) << "printed twice";
  // The reader consumed them: writers wake it again only past 100 unread.
  EXPECT_TRUE(WaitFor([&] { return hdr()->count == 0; }, 5000)) << hdr()->count;
  // Loss is reported.
  ASSERT_EQ(xtr_lock_buf(), 0);
  hdr()->lost_msg += 5;
  xtr_unlock_buf();
  xtr_trace("XTEST  T: after loss");
  ASSERT_TRUE(ReadUntil(fd, &out, "after loss\n", 10000)) << out;
  EXPECT_TRUE(ReadUntil(fd, &out, "xtrdump: 5 entries lost between ", 10000)) << out;
  kill(pid, SIGTERM);
  ChildResult r = WaitChild(pid, fd, 10000);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(hdr()->pid, 0);
  EXPECT_EQ(hdr()->cont, 0);
  EXPECT_EQ(hdr()->oldest, hdr()->end);
}

// Every entry written while the reader lags is either printed or counted in
// a loss report.
TEST_F(XtrdumpTool, FollowPrintsOrReportsEveryEntry) {
  int fd;
  pid_t pid = Start({"--follow", "--code", "XLOST"}, &fd);
  ASSERT_TRUE(WaitFor([&] { return hdr()->pid == pid && hdr()->cont == 1; }, 10000));
  const int kWritten = 20000;
  for (int i = 0; i < kWritten; ++i) xtr_trace("XLOST  F: entry %d", i);
  std::string out;
  ASSERT_TRUE(ReadUntil(fd, &out, "XLOST  F: entry 19999\n", 20000)) << out.substr(0, 2000);
  kill(pid, SIGTERM);
  ChildResult r = WaitChild(pid, fd, 10000);
  out += r.output;
  long printed = 0, lost = 0;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(at, nl - at);
    unsigned n;
    if (line.find("XLOST  F: entry ") != std::string::npos) ++printed;
    if (sscanf(line.c_str(), "xtrdump: %u entries lost", &n) == 1) lost += n;
    at = nl + 1;
  }
  EXPECT_GT(lost, 0) << "the ring should have wrapped under the reader";
  EXPECT_EQ(printed + lost, kWritten);
}

// Writers keep their side of the protocol with a follower that keeps up:
// they post only past 100 unread entries and pause only past 200, so an
// entry costs its four system calls and almost never more.
TEST_F(XtrdumpTool, FollowerKeepsWritersFromPostingEveryEntry) {
  hdr()->priority = 1;
  int fd;
  pid_t pid = Start({"--follow", "--code", "NOTHING"}, &fd);
  ASSERT_TRUE(WaitFor([&] { return hdr()->pid == pid && hdr()->cont == 1; }, 10000));
  const int kEntries = 1000, kBatch = 50;
  long calls = CountSyscalls([] {
    for (int i = 0; i < kEntries; ++i) {
      xtr_trace("XPOST  T: entry");
      if (i % kBatch == kBatch - 1) usleep(2000);
    }
  });
  kill(pid, SIGTERM);
  WaitChild(pid, fd, 10000);
  if (calls < 0) GTEST_SKIP() << "cannot count system calls here";
  // 4 per entry, the sleeps between batches, and a post now and then
  // (without the follower resetting count: a post and a pause per entry).
  EXPECT_LT(calls, 4 * kEntries + kEntries / kBatch + 300);
}

// Stopped from the terminal, the follower never holds the buffer lock:
// writers would otherwise wait on it until it is continued.
TEST_F(XtrdumpTool, StoppedFollowerDoesNotHoldTheLock) {
  int fd;
  pid_t pid = Start({"--follow", "--code", "NOTHING"}, &fd);
  ASSERT_TRUE(WaitFor([&] { return hdr()->pid == pid && hdr()->cont == 1; }, 10000));
  fcntl(fd, F_SETFL, O_NONBLOCK);
  const int lock_id = semget(XTR_LOCK_SEM_KEY, 1, 0);
  ASSERT_NE(lock_id, -1);
  // A flood of entries keeps the follower collecting, under the lock.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load()) xtr_trace("XSTOP  F: flood %d", 1);
  });
  int held = 0, rounds = 0;
  char sink[4096];
  for (int round = 0; round < 200; ++round) {
    usleep(static_cast<useconds_t>(round * 397 % 3000));
    kill(pid, SIGTSTP);
    int status = 0;
    bool stopped = WaitFor(
        [&] { return waitpid(pid, &status, WUNTRACED | WNOHANG) == pid && WIFSTOPPED(status); },
        3000);
    if (!stopped) break;
    ++rounds;
    // Held by the stopped follower: value 1 and the follower made the last
    // operation (a writer of this process cannot change either meanwhile).
    if (semctl(lock_id, 0, GETVAL) == 1 && semctl(lock_id, 0, GETPID) == pid) ++held;
    kill(pid, SIGCONT);
    while (read(fd, sink, sizeof(sink)) > 0) {
    }
  }
  stop = true;
  writer.join();
  kill(pid, SIGTERM);
  ChildResult r = WaitChild(pid, fd, 10000);
  if (rounds == 0) GTEST_SKIP() << "job-control stops do not reach the follower here";
  EXPECT_EQ(rounds, 200);
  EXPECT_EQ(held, 0) << "times the stopped follower held the lock";
  EXPECT_EQ(r.status, 0);
}

// Whoever created the semaphore sets may remove them. A follower whose
// event set is gone looks it up again and, while it is missing, polls a few
// times a second instead of waiting on a dead identifier in a busy loop.
TEST_F(XtrdumpTool, FollowerDoesNotSpinWhenTheEventSetIsRemoved) {
  int fd;
  pid_t pid = Start({"--follow", "--code", "XSPIN"}, &fd);
  ASSERT_TRUE(WaitFor([&] { return hdr()->pid == pid && hdr()->cont == 1; }, 10000));
  const int event_id = semget(XTR_EVENT_SEM_KEY, 1, 0);
  ASSERT_NE(event_id, -1);
  ASSERT_EQ(semctl(event_id, 0, IPC_RMID), 0);
  std::string out;
  ASSERT_TRUE(ReadUntil(fd, &out, "event semaphore set (key 0x96728013) is missing", 10000)) << out;
  // Entries still arrive, by polling.
  xtr_trace("XSPIN  T: while the set is gone");
  ASSERT_TRUE(ReadUntil(fd, &out, "XSPIN  T: while the set is gone\n", 10000)) << out;
  usleep(1500000);
  // A set under the key again: the follower waits on it.
  const int again = semget(XTR_EVENT_SEM_KEY, 1, IPC_CREAT | 0666);
  ASSERT_NE(again, -1);
  EXPECT_TRUE(WaitFor([&] { return semctl(again, 0, GETZCNT) == 1; }, 10000))
      << "the follower does not wait on the new set";
  xtr_trace("XSPIN  T: with the new set");
  EXPECT_TRUE(ReadUntil(fd, &out, "XSPIN  T: with the new set\n", 10000)) << out;

  kill(pid, SIGTERM);
  char buf[4096];
  while (read(fd, buf, sizeof(buf)) > 0) {
  }
  close(fd);
  int status = 0;
  struct rusage usage = {};
  ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Said once, not once per poll.
  size_t first = out.find("is missing");
  EXPECT_EQ(out.find("is missing", first + 1), std::string::npos) << out;
  // A busy loop burns most of the seconds above; polling, a tiny part.
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  EXPECT_LT(cpu, 0.5) << "CPU seconds used by the follower";
}

// Started before any traced program, --follow waits for the segment.
TEST(XtrdumpFollow, WaitsForTheSegmentToAppear) {
  RemoveTraceObjects();
  int fd;
  pid_t pid = Start({"--follow"}, &fd);
  std::string out;
  ASSERT_TRUE(ReadUntil(fd, &out, "waiting for a traced program\n", 10000)) << out;
  ChildResult writer = RunChild([] {
    xtr_trace("XWAIT  T: the first traced program");
    return 0;
  });
  EXPECT_EQ(writer.status, 0);
  EXPECT_TRUE(ReadUntil(fd, &out, "XWAIT  T: the first traced program\n", 10000)) << out;
  kill(pid, SIGTERM);
  ChildResult r = WaitChild(pid, fd, 10000);
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace xtr_test
