// xtrdump against a segment of this IPC namespace.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "trace_test_util.h"

namespace xtr_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const char kXtrdump[] = ZUL_BIN_DIR "/xtrdump";

// Starts xtrdump with standard output and error on one pipe.
pid_t Start(const std::vector<std::string>& args, int* out_fd) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[1]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kXtrdump));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kXtrdump, argv.data());
    _exit(127);
  }
  close(fds[1]);
  *out_fd = fds[0];
  return pid;
}

ChildResult RunXtrdump(const std::vector<std::string>& args) {
  int fd;
  pid_t pid = Start(args, &fd);
  return WaitChild(pid, fd, 20000);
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
  };
  for (const auto& c : cases) {
    ChildResult r = RunXtrdump(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_THAT(r.output, HasSubstr(c.message));
  }
}

class XtrdumpTool : public TraceFixture {};

TEST_F(XtrdumpTool, PrintsEntriesOfATracedProgram) {
  xtr_trace("XDFCCF T: -> xdfc_close_file");
  xtr_trace("XDFCRR F: fread error rc=%d", 5);
  ASSERT_EQ(xtr_lock_buf(), 0);
  const char other[] = "OTHER  T: \x1b[2J escape";
  xtr_add_entry(other, static_cast<unsigned short>(strlen(other)), 77, 78, 12, 5);
  xtr_unlock_buf();
  ChildResult r = RunXtrdump({});
  EXPECT_EQ(r.status, 0) << r.output;
  char stamp[32];
  snprintf(stamp, sizeof(stamp), " %08X:%08X ", xtr_getpid(), xtr_gettid());
  EXPECT_THAT(r.output, HasSubstr(std::string(stamp) + "XDFCCF T: -> xdfc_close_file\n"));
  EXPECT_THAT(r.output, HasSubstr(std::string(stamp) + "XDFCRR F: fread error rc=5\n"));
  EXPECT_THAT(r.output, HasSubstr("0000000012.000005 0000004D:0000004E OTHER  T: ?[2J escape\n"));
  ChildResult only = RunXtrdump({"--pid", "77"});
  EXPECT_THAT(only.output, HasSubstr("OTHER  T:"));
  EXPECT_THAT(only.output, Not(HasSubstr("XDFCCF")));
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

// Reads from fd until want appears or the bound passes.
bool ReadUntil(int fd, std::string* out, const std::string& want, int timeout_ms) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (out->find(want) != std::string::npos) return true;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed > timeout_ms) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof(buf));
      if (n <= 0) return out->find(want) != std::string::npos;
      out->append(buf, static_cast<size_t>(n));
    }
  }
}

bool WaitFor(const std::function<bool()>& cond, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 5) {
    if (cond()) return true;
    usleep(5000);
  }
  return cond();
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
  // Loss is reported.
  ASSERT_EQ(xtr_lock_buf(), 0);
  hdr()->lost_msg += 5;
  xtr_unlock_buf();
  xtr_trace("XTEST  T: after loss");
  ASSERT_TRUE(ReadUntil(fd, &out, "after loss\n", 10000)) << out;
  EXPECT_TRUE(ReadUntil(fd, &out, "xtrdump: 5 entries lost\n", 10000)) << out;
  kill(pid, SIGTERM);
  ChildResult r = WaitChild(pid, fd, 10000);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(hdr()->pid, 0);
  EXPECT_EQ(hdr()->cont, 0);
  EXPECT_EQ(hdr()->oldest, hdr()->end);
}

}  // namespace
}  // namespace xtr_test
