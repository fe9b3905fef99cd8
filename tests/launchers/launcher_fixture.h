// The fixture of the end-to-end launcher tests: the three launchers installed
// set-user-ID root in a private console directory (console_sandbox.h), the
// probe command (launcher_probe.cpp) in its bin/ folder, and helpers to run
// them as user 65534 and read what the probe recorded and what they traced.
#ifndef ZUL_TESTS_LAUNCHERS_LAUNCHER_FIXTURE_H_
#define ZUL_TESTS_LAUNCHERS_LAUNCHER_FIXTURE_H_

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "console_sandbox.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace launcher_fixture {

namespace cs = console_sandbox;

struct Launcher {
  const char* name;
  const char* code;  // trace code, seven characters
};
constexpr Launcher kSavewrap = {"savewrap", "XMDA   "};
constexpr Launcher kLoadwrap = {"loadwrap", "XMDA   "};
constexpr Launcher kSvcwrap = {"svcwrap", "XDAE   "};
constexpr Launcher kLaunchers[] = {kSavewrap, kLoadwrap, kSvcwrap};

inline std::string EntryLine(const Launcher& l) { return std::string(l.code) + "T: -> " + l.name; }
inline std::string ExitLine(const Launcher& l) { return std::string(l.code) + "T: <- " + l.name; }
inline std::string AbnormalLine(const Launcher& l) {
  return std::string(l.code) + "T: <- abnormal exit";
}

// How the command was started, as the probe recorded it.
struct Record {
  bool present = false;
  std::string exe, uid, euid, umask, fsize, cpu, nofile, cwd, sighup;
  std::vector<std::string> args, env;
  std::vector<std::string> fds;  // "N:target"
};

// Every text the process pid left in the shared ring, oldest first.
std::vector<std::string> SharedTraces(pid_t pid);

// What a command of a caller with user ID uid finds in its environment
// before the caller's allowed variables.
std::vector<std::string> FixedEnvironment(uid_t uid);

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = cs::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ("", cs::Mount());
    mounted_ = true;
    dir_ = cs::ConsoleDir();
    for (const Launcher& l : kLaunchers) {
      ASSERT_TRUE(
          cs::CopyFile(std::string(ZUL_BIN_DIR) + "/" + l.name, dir_ + "sbin/" + l.name, 04755));
    }
    for (const char* command : {"backup", "restore", "daemon"}) InstallCommand("bin/", command);
    ASSERT_TRUE(WriteRules("* " + dir_ + "bin/\n"));
  }

  void TearDown() override {
    if (mounted_) cs::Unmount();
  }

  void InstallCommand(const std::string& sub, const std::string& name, mode_t mode = 0755) {
    ASSERT_TRUE(cs::MakeDirs(dir_ + sub, 0755));
    ASSERT_TRUE(cs::CopyFile(std::string(ZUL_BIN_DIR) + "/launcher_probe", dir_ + sub + name, mode))
        << sub << name;
  }

  bool WriteRules(const std::string& rules, mode_t mode = 0644) {
    return cs::WriteFile(dir_ + "vobddfc.trm", rules, mode);
  }

  // Runs launcher l with the given arguments after argument 0 (its name).
  cs::RunResult Launch(const Launcher& l, std::vector<std::string> args,
                       std::vector<std::string> env = {}, uid_t uid = cs::kNobody,
                       const std::string& cwd = "/", int (*prepare)() = nullptr) {
    args.insert(args.begin(), l.name);
    return LaunchExactly(dir_ + "sbin/" + l.name, args, env, uid, cwd, prepare);
  }

  cs::RunResult LaunchExactly(const std::string& path, const std::vector<std::string>& argv,
                              const std::vector<std::string>& env, uid_t uid = cs::kNobody,
                              const std::string& cwd = "/", int (*prepare)() = nullptr) {
    unlink((dir_ + "out/record").c_str());
    return cs::RunAs(uid, path, argv, env, cwd, prepare);
  }

  Record ReadRecord() {
    Record r;
    const std::string path = dir_ + "out/record";
    r.present = cs::Exists(path);
    std::istringstream in(cs::ReadFile(path));
    for (std::string line; std::getline(in, line);) {
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "exe") r.exe = value;
      if (key == "uid") r.uid = value;
      if (key == "euid") r.euid = value;
      if (key == "arg") r.args.push_back(value);
      if (key == "env") r.env.push_back(value);
      if (key == "fd") r.fds.push_back(value);
      if (key == "umask") r.umask = value;
      if (key == "fsize") r.fsize = value;
      if (key == "cpu") r.cpu = value;
      if (key == "nofile") r.nofile = value;
      if (key == "cwd") r.cwd = value;
      if (key == "sighup") r.sighup = value;
    }
    return r;
  }

  // The launcher's own trace lines among the process's entries.
  static std::vector<std::string> LauncherTraces(const Launcher& l, pid_t pid) {
    std::vector<std::string> mine;
    for (const std::string& text : SharedTraces(pid)) {
      if (text.compare(0, 7, l.code) == 0) mine.push_back(text);
    }
    return mine;
  }

  void ExpectRefused(const Launcher& l, const cs::RunResult& run, int status) {
    EXPECT_EQ(status, run.status);
    EXPECT_EQ("", run.out);
    EXPECT_THAT(run.err, ::testing::StartsWith(std::string(l.name) + ": "));
    EXPECT_EQ(1, std::count(run.err.begin(), run.err.end(), '\n')) << run.err;
    EXPECT_FALSE(ReadRecord().present) << "the command ran";
    EXPECT_THAT(LauncherTraces(l, run.pid), ::testing::ElementsAre(EntryLine(l), AbnormalLine(l)));
  }

  bool mounted_ = false;
  std::string dir_;
};

}  // namespace launcher_fixture

#endif  // ZUL_TESTS_LAUNCHERS_LAUNCHER_FIXTURE_H_
