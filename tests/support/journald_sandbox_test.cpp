// The private journald really receives what a program of the namespace
// sends, and gives it back through journalctl.
#include "journald_sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <string>

namespace zul_test {
namespace {

TEST(JournaldSandbox, ReceivesWhatAProgramSendsAndReadsItBack) {
  JournaldSandbox journald;
  std::string why;
  if (!journald.Start(&why)) GTEST_SKIP() << why;
  const std::string probe = std::to_string(getpid());
  ASSERT_EQ(sd_journal_send("MESSAGE=sandbox probe", "PRIORITY=5", "ZUL_PROBE=%s", probe.c_str(),
                            nullptr),
            0);
  auto got = journald.WaitForRecords({"ZUL_PROBE=" + probe}, 1);
  ASSERT_EQ(got.size(), 1u) << journald.Log();
  EXPECT_EQ(got[0]["MESSAGE"], "sandbox probe");
  EXPECT_EQ(got[0]["PRIORITY"], "5");
  EXPECT_EQ(got[0]["_PID"], probe);
  // Matches select: nothing else carries the field.
  EXPECT_TRUE(journald.Records({"ZUL_PROBE=0"}).empty());
}

// syslog(3) writes to /dev/log, which leads to the sandbox's journald
// whatever the host has there; the host's /dev/log is back afterwards.
TEST(JournaldSandbox, SyslogReachesItThroughDevLog) {
  char before[256] = {};
  struct stat st_before;
  const bool had_dev_log = lstat("/dev/log", &st_before) == 0;
  const ssize_t before_length = readlink("/dev/log", before, sizeof before - 1);
  {
    JournaldSandbox journald;
    std::string why;
    if (!journald.Start(&why)) GTEST_SKIP() << why;
    const std::string probe = "syslog probe " + std::to_string(getpid());
    openlog("zul-sandbox-test", LOG_PID, LOG_LOCAL3);
    syslog(LOG_NOTICE, "%s", probe.c_str());
    closelog();
    auto got = journald.WaitForRecords({"SYSLOG_IDENTIFIER=zul-sandbox-test"}, 1);
    ASSERT_EQ(got.size(), 1u) << journald.Log();
    EXPECT_EQ(got[0]["MESSAGE"], probe);
    EXPECT_EQ(got[0]["PRIORITY"], "5");
    EXPECT_EQ(got[0]["SYSLOG_FACILITY"], "19");
    EXPECT_EQ(got[0]["SYSLOG_PID"], std::to_string(getpid()));
    // The devices and what is mounted below /dev still work.
    const int null_fd = open("/dev/null", O_WRONLY);
    EXPECT_EQ(1, write(null_fd, "x", 1));
    close(null_fd);
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    EXPECT_EQ(0, grantpt(master));
    EXPECT_EQ(0, unlockpt(master));
    const int tty = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(tty, 0);
    EXPECT_STREQ(ptsname(master), ttyname(tty));
    close(tty);
    close(master);
  }
  struct stat st_after;
  ASSERT_EQ(had_dev_log, lstat("/dev/log", &st_after) == 0);
  char after[256] = {};
  EXPECT_EQ(before_length, readlink("/dev/log", after, sizeof after - 1));
  EXPECT_STREQ(before, after);
}

// A journal directory the caller names outlives the sandbox, readable by
// any journalctl.
TEST(JournaldSandbox, AGivenJournalDirectoryKeepsTheRecords) {
  char tmpl[] = "/tmp/journald-sandbox-test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  struct Remove {
    std::string dir;
    ~Remove() { (void)!system(("rm -rf " + dir).c_str()); }
  } remove{dir};
  {
    JournaldSandbox journald(dir);
    std::string why;
    if (!journald.Start(&why)) GTEST_SKIP() << why;
    ASSERT_EQ(sd_journal_send("MESSAGE=kept", "ZUL_PROBE=kept", nullptr), 0);
    ASSERT_EQ(journald.WaitForRecords({"ZUL_PROBE=kept"}, 1).size(), 1u);
  }
  JournaldSandbox reader(dir);  // not started: reads the files only
  auto got = reader.Records({"ZUL_PROBE=kept"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["MESSAGE"], "kept");
}

}  // namespace
}  // namespace zul_test
