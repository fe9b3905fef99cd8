// Cases that need their own mount namespace: lookups from a set-user-ID
// program under a tmpfs console folder, a delete that the kernel refuses
// with EBUSY, copies onto small tmpfs file systems, and free space of tmpfs
// file systems of known sizes.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

constexpr uid_t kNobody = 65534;

// Gives the process a private mount namespace of its own, so nothing mounted
// here is seen outside even when the binary is run directly.
bool PrivateMounts() {
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool MountTmpfs(const std::string& where, const std::string& options) {
  return mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

class SecureLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to install a set-user-ID program";
    ASSERT_TRUE(PrivateMounts()) << strerror(errno);
    ASSERT_EQ(0, chmod(base_.path().c_str(), 0755));
    // /tmp may be mounted nosuid; a fresh tmpfs is not.
    ASSERT_EQ(0, mkdir((base_ / "bin").c_str(), 0755));
    ASSERT_TRUE(MountTmpfs(base_ / "bin", "mode=0755")) << strerror(errno);
    helper_ = base_ / "bin/helper";
    WriteFile(helper_, dfc_test::ReadFile(DFC_LOOKUP_HELPER), 0755);
    ASSERT_EQ(0, chown(helper_.c_str(), 0, 0));
    ASSERT_EQ(0, chmod(helper_.c_str(), 04755));

    ASSERT_TRUE(FreshConsole()) << strerror(errno);

    // What a caller controls: the current folder, CONSOLE_PATH and PATH.
    for (const char* d : {"cwd", "cp", "pathbin", "plain"}) {
      ASSERT_EQ(0, mkdir((base_ / d).c_str(), 0755));
    }
    WriteFile(base_ / "cwd/vobddfc.trm", "tool /evil/cwd/;\n", 0644);
    WriteFile(base_ / "cp/vobddfc.trm", "tool /evil/cp/\n", 0644);
    WriteFile(base_ / "pathbin/tool", "", 0755);
  }

  // Covers the console folder with a new tmpfs holding a trusted rules file.
  bool FreshConsole() {
    umount2(console_.c_str(), MNT_DETACH);
    if (!MountTmpfs(console_, "mode=0755")) return false;
    rules_ = console_ + XDFC_RULES_FILE;
    WriteFile(rules_, "tool /secure/bin/;\n*.log */logs/\n", 0644);
    return true;
  }

  void TearDown() override {
    umount2(console_.c_str(), MNT_DETACH);
    umount2((base_ / "bin").c_str(), MNT_DETACH);
  }

  // Runs the helper as uid (0 or kNobody) in folder cwd with the caller's
  // CONSOLE_PATH and PATH set, and returns its output.
  std::string Run(uid_t uid, const std::string& cwd, const std::vector<std::string>& names) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "<pipe>";
    const std::string console_path = "CONSOLE_PATH=" + base_.path() + "/cp/";
    const std::string path = "PATH=" + base_.path() + "/pathbin";
    const pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> argv = {const_cast<char*>(helper_.c_str())};
      for (const std::string& n : names) argv.push_back(const_cast<char*>(n.c_str()));
      argv.push_back(nullptr);
      char* envp[] = {const_cast<char*>(console_path.c_str()), const_cast<char*>(path.c_str()),
                      nullptr};
      if (dup2(fds[1], 1) < 0 || chdir(cwd.c_str()) != 0) _exit(126);
      if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(uid) != 0)) {
        _exit(126);
      }
      execve(helper_.c_str(), argv.data(), envp);
      _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      out += "<status " + std::to_string(status) + ">";
    }
    return out;
  }

  // The output without its trace lines.
  static std::string Results(const std::string& out) {
    std::string res;
    size_t pos = 0;
    while (pos < out.size()) {
      size_t end = out.find('\n', pos);
      if (end == std::string::npos) end = out.size();
      const std::string line = out.substr(pos, end - pos);
      if (line.compare(0, 7, "trace: ") != 0) res += line + "\n";
      pos = end + 1;
    }
    return res;
  }

  TempDir base_;
  const std::string console_ = DFC_TEST_CONSOLE_DIR;
  std::string helper_;
  std::string rules_;
};

// In secure execution only the console folder's rules count: the caller's
// folder, CONSOLE_PATH and PATH make no difference, and a value with ";"
// resolves to its first path. Run by user 0 (no secure execution) the same
// setting does use them.
TEST_F(SecureLookupTest, CallerSettingsAreIgnored) {
  const struct {
    const char* title;
    uid_t uid;
    const char* cwd;
    std::string want;
  } cases[] = {
      {"secure, caller folder with rules", kNobody, "cwd",
       "secure 1\n0 0 /secure/bin/\n0 0 " + console_ + "logs/\n"},
      {"secure, caller folder without rules", kNobody, "plain",
       "secure 1\n0 0 /secure/bin/\n0 0 " + console_ + "logs/\n"},
      {"not secure, caller folder with rules", 0, "cwd",
       "secure 0\n0 0 " + base_.path() + "/pathbin/\n2 2 <unchanged>\n"},
      {"not secure, CONSOLE_PATH", 0, "plain", "secure 0\n0 0 /evil/cp/\n2 2 <unchanged>\n"},
  };
  for (const auto& c : cases) {
    const std::string out = Run(c.uid, base_ / c.cwd, {"tool", "a.log"});
    EXPECT_EQ(c.want, Results(out)) << c.title << "\n" << out;
  }
}

// A rules file that user 0 does not fully control is refused, and the
// lookup fails like an unreadable rules file.
TEST_F(SecureLookupTest, UntrustedRulesAreRefused) {
  const std::string refused = "secure 1\n2 13 <unchanged>\n";
  const struct {
    const char* title;
    int (*spoil)(const std::string& console, const std::string& rules);
    std::string want;
    bool refusal_traced;
  } cases[] = {
      {"trusted 0600 file",
       [](const std::string&, const std::string& r) { return chmod(r.c_str(), 0600); },
       "secure 1\n0 0 /secure/bin/\n", false},
      {"group-writable file",
       [](const std::string&, const std::string& r) { return chmod(r.c_str(), 0664); }, refused,
       true},
      {"world-writable file",
       [](const std::string&, const std::string& r) { return chmod(r.c_str(), 0646); }, refused,
       true},
      {"file owned by another user",
       [](const std::string&, const std::string& r) { return chown(r.c_str(), kNobody, 0); },
       refused, true},
      {"world-writable folder",
       [](const std::string& d, const std::string&) { return chmod(d.c_str(), 0777); }, refused,
       true},
      {"folder owned by another user",
       [](const std::string& d, const std::string&) { return chown(d.c_str(), kNobody, 0); },
       refused, true},
      {"file is a folder",
       [](const std::string&, const std::string& r) {
         return unlink(r.c_str()) == 0 ? mkdir(r.c_str(), 0755) : -1;
       },
       refused, true},
      {"file is a symbolic link",
       [](const std::string& d, const std::string& r) {
         WriteFile(d + "real.trm", "tool /secure/bin/\n", 0644);
         return unlink(r.c_str()) == 0 ? symlink("real.trm", r.c_str()) : -1;
       },
       "secure 1\n2 " + std::to_string(ELOOP) + " <unchanged>\n", false},
      {"file missing", [](const std::string&, const std::string& r) { return unlink(r.c_str()); },
       "secure 1\n2 " + std::to_string(ENOENT) + " <unchanged>\n", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(FreshConsole()) << c.title;
    ASSERT_EQ(0, c.spoil(console_, rules_)) << c.title;
    const std::string out = Run(kNobody, base_ / "cwd", {"tool"});
    EXPECT_EQ(c.want, Results(out)) << c.title << "\n" << out;
    EXPECT_EQ(c.refusal_traced, out.find("trace: XDFCI  F: Refusing [") != std::string::npos)
        << c.title << "\n"
        << out;
  }
}

// Unlinking a file that has something mounted on it fails with EBUSY, a
// hardware error.
TEST(HardErrorFault, DeleteOfMountPointIsHardwareError) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  ASSERT_TRUE(PrivateMounts());
  TempDir dir;
  WriteFile(dir / "source", "s");
  WriteFile(dir / "target", "t");
  ASSERT_EQ(0, mount((dir / "source").c_str(), (dir / "target").c_str(), nullptr, MS_BIND, nullptr))
      << strerror(errno);
  uint32_t comprc = 777;
  dfc_test::Mark();
  EXPECT_EQ(8u, xdfc_delete_file(("!" + dir / "target").c_str(), &comprc));
  EXPECT_EQ(static_cast<uint32_t>(EBUSY), comprc);
  EXPECT_TRUE(HasTrace(TracesSinceMark(), "XDFCHE F: HARDWARE ERROR! uErrorID=2, ulComprc=16"))
      << Join(TracesSinceMark());
  umount2((dir / "target").c_str(), MNT_DETACH);
}

// Copies onto small tmpfs file systems. The kernel copies between files of
// one file system and stops where the target fills up; the rest goes
// through user space, which meets the full target and names it. Across file
// systems the copy goes through user space from the start.
TEST(CopyFault, TargetFillsUpOrLiesElsewhere) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  ASSERT_TRUE(PrivateMounts());
  TempDir other;
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 4093);
  WriteFile(other / "big", data);
  const struct {
    const char* title;
    bool source_on_tmpfs;  // else in another file system
    const char* size;
    uint32_t result;
    uint32_t comprc;
  } cases[] = {
      {"same file system, target fills up", true, "4m", 2, ENOSPC},
      {"same file system, room enough", true, "8m", 0, 0},
      {"across file systems, target fills up", false, "1m", 2, ENOSPC},
      {"across file systems, room enough", false, "4m", 0, 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ASSERT_TRUE(MountTmpfs(dir.path(), std::string("size=") + c.size)) << c.title;
    const std::string source = c.source_on_tmpfs ? dir / "big" : other / "big";
    if (c.source_on_tmpfs) WriteFile(source, data);
    const std::string target = dir / "copy";
    uint32_t comprc = 777;
    dfc_test::Mark();
    EXPECT_EQ(c.result, xdfc_file_copy(("!" + source).c_str(), ("!" + target).c_str(), 0, &comprc))
        << c.title;
    EXPECT_EQ(c.comprc, comprc) << c.title;
    const auto traces = TracesSinceMark();
    if (c.result == 0) {
      EXPECT_TRUE(dfc_test::ReadFile(target) == data) << c.title;
    } else {
      EXPECT_TRUE(HasTrace(
          traces, "XDFCFC F: File copy for [" + target + "] I/O error detected, error code is 28"))
          << c.title << "\n"
          << Join(traces);
    }
    umount2(dir.path().c_str(), MNT_DETACH);
  }
}

// Free space of empty tmpfs file systems (4096-byte blocks) of known sizes.
TEST(DiskSpace, Arithmetic) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  ASSERT_TRUE(PrivateMounts());
  const struct {
    const char* size;
    uint32_t bytes;
    uint32_t kilobytes;
  } cases[] = {
      {"4096000", 4096000u, 4000u},         // 1000 blocks
      {"2097148k", 2147479552u, 2097148u},  // just below the byte limit
      {"2097152k", 2147483647u, 2097152u},  // 2^31 bytes do not fit
      {"3g", 2147483647u, 3145728u},
      {"8t", 2147483647u, 0xFFFFFFFFu},  // kilobytes beyond 32 bits
  };
  for (const auto& c : cases) {
    TempDir dir;
    ASSERT_TRUE(MountTmpfs(dir.path(), std::string("size=") + c.size)) << c.size;
    uint32_t bytes = 0, kilobytes = 0, comprc = 777;
    dfc_test::Mark();
    EXPECT_EQ(0u, xdfc_disk_space(dir.path().c_str(), &bytes, &comprc)) << c.size;
    EXPECT_EQ(0u, comprc);
    EXPECT_EQ(c.bytes, bytes) << c.size;
    const auto traces = TracesSinceMark();
    EXPECT_TRUE(HasTrace(traces, "XDFC___D: bytes/sector - 4096")) << Join(traces);
    char want[256];
    snprintf(want, sizeof want, "XDFCQDSF: drive=%s, Byte free space=%d, src=0, crc=0",
             dir.path().c_str(), static_cast<int>(c.bytes));
    EXPECT_TRUE(HasTrace(traces, want)) << Join(traces);
    EXPECT_EQ(0u, xdfc_disk_space2(dir.path().c_str(), &kilobytes, &comprc)) << c.size;
    EXPECT_EQ(c.kilobytes, kilobytes) << c.size;
    umount2(dir.path().c_str(), MNT_DETACH);
  }
  // The traces of the first case, spelled out.
  TempDir dir;
  ASSERT_TRUE(MountTmpfs(dir.path(), "size=4096000"));
  uint32_t kilobytes = 0, comprc = 777;
  dfc_test::Mark();
  xdfc_disk_space2(dir.path().c_str(), &kilobytes, &comprc);
  const auto traces = TracesSinceMark();
  EXPECT_TRUE(HasTrace(traces, "XDFC___D: units avail  - 1000")) << Join(traces);
  EXPECT_TRUE(HasTrace(traces, "XDFC___D: KilloBytes(Avail) - 4000(xFA0)")) << Join(traces);
  EXPECT_TRUE(
      HasTrace(traces, "XDFCQDSF: drive=" + dir.path() + ", KB free space=4000, src=0, crc=0"))
      << Join(traces);
  umount2(dir.path().c_str(), MNT_DETACH);
}

}  // namespace
