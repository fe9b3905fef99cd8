// The system calls of one launcher start, counted with strace(1) from the
// launcher's execve to the command's, beside those of the static
// two-execution floor (the least any launcher can do), with one rule and
// with 1,000. The counts are printed; the checks hold what the trust rules
// need and nothing more: the account file in one read, one lstat per name
// walked, and no call that grows with the number of rules.
#include <stdio.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "console_sandbox.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace cs = console_sandbox;
using ::testing::ElementsAreArray;

namespace {

constexpr char kStrace[] = "/usr/bin/strace";

// One traced start: each call's name and the whole line, in order, up to the
// command's execve.
struct Trace {
  int status = -1;
  std::vector<std::string> names;
  std::vector<std::string> lines;
  std::string raw;

  std::map<std::string, int> Counts() const {
    std::map<std::string, int> counts;
    for (const std::string& name : names) ++counts[name];
    return counts;
  }
};

// The trace facility's own calls (its segment, its fault guard and its
// lock), which the trace selection and the segment's state decide, and the
// memory management that the size of the data read decides.
bool TracingOrMemory(const std::string& name, const std::string& line) {
  static const std::set<std::string> kMemory = {"mmap", "munmap", "mprotect", "brk", "madvise"};
  if (kMemory.count(name) != 0) return true;
  if (name.compare(0, 3, "sem") == 0 || name.compare(0, 3, "shm") == 0) return true;
  return name == "rt_sigaction" &&
         (line.find("(SIGSEGV") != std::string::npos || line.find("(SIGBUS") != std::string::npos);
}

class LauncherSyscallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = cs::Unavailable();
    if (why.empty() && access(kStrace, X_OK) != 0) why = "strace is not installed";
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ("", cs::Mount());
    mounted_ = true;
    dir_ = cs::ConsoleDir();
    ASSERT_TRUE(
        cs::CopyFile(std::string(ZUL_BIN_DIR) + "/savewrap", dir_ + "sbin/savewrap", 04755));
    ASSERT_TRUE(cs::CopyFile(ZUL_LAUNCHER_FLOOR, dir_ + "sbin/floor", 04755));
    ASSERT_TRUE(cs::CopyFile("/bin/true", dir_ + "bin/ztrue", 0755));
  }

  void TearDown() override {
    if (mounted_) cs::Unmount();
  }

  bool WriteRules(int filler) {
    std::string rules;
    for (int i = 0; i < filler; ++i) {
      rules += "zfiller" + std::to_string(i) + "* " + dir_ + "none/\n";
    }
    return cs::WriteFile(dir_ + "vobddfc.trm", rules + "* " + dir_ + "bin/\n", 0644);
  }

  // Runs argv as user 65534 (set-user-ID bits honoured) under strace.
  Trace Traced(const std::vector<std::string>& argv) {
    const std::string out = dir_ + "out/strace";
    std::vector<std::string> args = {kStrace, "-qq", "-e", "signal=none", "-s",
                                     "256",   "-o",  out,  "-u",          "nobody"};
    args.insert(args.end(), argv.begin(), argv.end());
    Trace trace;
    trace.status = cs::RunAs(0, kStrace, args, {"PATH=/usr/bin:/bin"}).status;
    trace.raw = cs::ReadFile(out);
    std::istringstream in(trace.raw);
    int execs = 0;
    for (std::string line; std::getline(in, line);) {
      const size_t paren = line.find('(');
      if (paren == std::string::npos || paren == 0) continue;
      const std::string name = line.substr(0, paren);
      if (name == "execve" && ++execs == 2) break;
      trace.names.push_back(name);
      trace.lines.push_back(line);
    }
    return trace;
  }

  bool mounted_ = false;
  std::string dir_;
};

TEST_F(LauncherSyscallTest, OneStartMakesOnlyTheCallsTheRulesNeed) {
  ASSERT_TRUE(WriteRules(0));
  const Trace one = Traced({dir_ + "sbin/savewrap", "ztrue"});
  ASSERT_EQ(0, one.status) << one.raw;
  ASSERT_TRUE(WriteRules(999));
  const Trace many = Traced({dir_ + "sbin/savewrap", "ztrue"});
  ASSERT_EQ(0, many.status) << many.raw;
  const Trace floor = Traced({dir_ + "sbin/floor", dir_ + "bin/ztrue"});
  ASSERT_EQ(0, floor.status) << floor.raw;

  // The counts, by call, for whoever reads the test's output.
  std::map<std::string, int> a = one.Counts(), b = many.Counts(), f = floor.Counts();
  std::set<std::string> names;
  for (const auto* counts : {&a, &b, &f}) {
    for (const auto& entry : *counts) names.insert(entry.first);
  }
  printf("%-20s %10s %12s %8s\n", "system call", "one rule", "1,000 rules", "floor");
  for (const std::string& name : names) {
    printf("%-20s %10d %12d %8d\n", name.c_str(), a[name], b[name], f[name]);
  }
  printf("%-20s %10zu %12zu %8zu\n", "all", one.names.size(), many.names.size(),
         floor.names.size());

  // The caller's name: /etc/passwd opened once and read once, without a seek.
  int passwd_opens = 0, passwd_reads = 0, passwd_seeks = 0;
  std::string passwd_fd;  // "N" while it is open
  for (size_t i = 0; i < one.lines.size(); ++i) {
    const std::string& line = one.lines[i];
    const std::string& name = one.names[i];
    if (name == "openat" && line.find("\"/etc/passwd\"") != std::string::npos) {
      ++passwd_opens;
      passwd_fd = line.substr(line.rfind('=') + 2);
    } else if (!passwd_fd.empty() &&
               line.compare(name.size(), passwd_fd.size() + 2,
                            "(" + passwd_fd + (name == "close" ? ")" : ",")) == 0) {
      if (name == "read") ++passwd_reads;
      if (name == "lseek") ++passwd_seeks;
      if (name == "close") passwd_fd.clear();
    }
  }
  EXPECT_EQ(1, passwd_opens);
  EXPECT_EQ(1, passwd_reads);
  EXPECT_EQ(0, passwd_seeks);

  // The trust walks: the rules file, then the command, one lstat per name.
  std::vector<std::string> examined;
  for (size_t i = 0; i < one.lines.size(); ++i) {
    const std::string& line = one.lines[i];
    if (line.find("AT_SYMLINK_NOFOLLOW") == std::string::npos) continue;
    const size_t open_quote = line.find('"');
    examined.push_back(
        line.substr(open_quote + 1, line.find('"', open_quote + 1) - open_quote - 1));
  }
  const std::string console = dir_.substr(0, dir_.size() - 1);
  EXPECT_THAT(examined,
              ElementsAreArray({std::string("/"), console, dir_ + "vobddfc.trm", std::string("/"),
                                console, dir_ + "bin", dir_ + "bin/ztrue"}));

  // 1,000 rules cost no call more than one, but for the trace facility's and
  // memory management.
  std::map<std::string, int> one_rest, many_rest;
  for (size_t i = 0; i < one.names.size(); ++i) {
    if (!TracingOrMemory(one.names[i], one.lines[i])) ++one_rest[one.names[i]];
  }
  for (size_t i = 0; i < many.names.size(); ++i) {
    if (!TracingOrMemory(many.names[i], many.lines[i])) ++many_rest[many.names[i]];
  }
  EXPECT_EQ(one_rest, many_rest);
}

}  // namespace
