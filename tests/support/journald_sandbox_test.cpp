// The private journald really receives what a program of the namespace
// sends, and gives it back through journalctl.
#include "journald_sandbox.h"

#include <gtest/gtest.h>
#include <stdlib.h>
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
