// The launcher logic with the lookup, setuid and execve replaced, and its
// name, path and environment checks.
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "launcher.h"
#include "secure_env.h"
#include "vobddfc.h"
#include "vobdtrac.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

const launcher::Identity kTestwrap = {"testwrap", "XTST   T: -> testwrap", "XTST   T: <- testwrap",
                                      "XTST   T: <- abnormal exit",
                                      "usage: testwrap <command> <options>"};

// What the replaced system calls answer, and what they were asked.
struct FakeSystem {
  uint32_t query_result = 0;
  uint32_t comprc = 0;
  std::string dir = "/console/bin/";
  bool unterminated = false;  // fill the whole path area without a NUL
  int setuid_errno = 0;       // 0: setuid succeeds
  int exec_errno = ENOENT;
  bool file_exists = false;  // what a check of the command file finds

  int queries = 0;
  std::vector<uid_t> uids;
  int execs = 0;
  std::string exec_path;
  std::vector<std::string> exec_argv, exec_env;
};
FakeSystem* fake = nullptr;

uint32_t FakeQuery(const char*, char* path, uint32_t* comprc) {
  ++fake->queries;
  *comprc = fake->comprc;
  if (fake->query_result == 0) {
    if (fake->unterminated) {
      memset(path, 'd', launcher::kPathAreaSize);
    } else {
      strcpy(path, fake->dir.c_str());
    }
  }
  return fake->query_result;
}

int FakeSetUid(uid_t uid) {
  fake->uids.push_back(uid);
  if (fake->setuid_errno == 0) return 0;
  errno = fake->setuid_errno;
  return -1;
}

std::vector<std::string> Strings(char* const* v) {
  std::vector<std::string> out;
  for (; *v != nullptr; ++v) out.push_back(*v);
  return out;
}

int FakeExec(const char* path, char* const argv[], char* const envp[]) {
  ++fake->execs;
  fake->exec_path = path;
  fake->exec_argv = Strings(argv);
  fake->exec_env = Strings(envp);
  errno = fake->exec_errno;
  return -1;
}

bool FakeFileExists(const char*) { return fake->file_exists; }

constexpr launcher::SystemOps kFakeOps = {FakeQuery, FakeSetUid, FakeExec, FakeFileExists};

// This process's own launcher trace lines (shadow ring), oldest first.
std::vector<std::string> OwnTraces() {
  std::vector<char> buffer(128 * 1024);
  int fun_rc = -1;
  xtr_fetch_pid(buffer.data(), static_cast<unsigned>(buffer.size()), &fun_rc);
  std::vector<std::string> texts;
  for (size_t at = 0; at < buffer.size() && buffer[at] != '\0';) {
    const std::string record(&buffer[at]);
    at += record.size() + 1;
    if (record.size() > 36 && record.compare(36, 7, "XTST   ") == 0) {
      texts.push_back(record.substr(36));
    }
  }
  return texts;
}

class LauncherRunTest : public ::testing::Test {
 protected:
  void SetUp() override { fake = &system_; }
  void TearDown() override { fake = nullptr; }

  // Runs the launcher and keeps the trace lines and standard error it made.
  int Run(std::vector<const char*> argv, int argc = -1,
          std::vector<const char*> envp = {"HOME=/root"}) {
    if (argc < 0) argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const size_t before = OwnTraces().size();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = launcher::Run(kTestwrap, argc, const_cast<char**>(argv.data()),
                                     const_cast<char**>(envp.data()), kFakeOps);
    out_ = ::testing::internal::GetCapturedStdout();
    err_ = ::testing::internal::GetCapturedStderr();
    const std::vector<std::string> all = OwnTraces();
    traces_.assign(all.begin() + static_cast<long>(std::min(before, all.size())), all.end());
    return status;
  }

  FakeSystem system_;
  std::vector<std::string> traces_;
  std::string out_, err_;
};

const char kEntry[] = "XTST   T: -> testwrap";
const char kExit[] = "XTST   T: <- testwrap";
const char kAbnormal[] = "XTST   T: <- abnormal exit";

TEST_F(LauncherRunTest, UsageWhenNoCommandIsGiven) {
  // argc 0 with something behind the terminating null, as the environment
  // follows an empty argument vector in a real process.
  for (int argc : {0, 1}) {
    SCOPED_TRACE(argc);
    std::vector<const char*> argv = {"testwrap", "backup"};
    if (argc == 0) argv = {nullptr, "backup"};
    EXPECT_EQ(1, Run(argv, argc));
    EXPECT_EQ("usage: testwrap <command> <options>\n", out_);
    EXPECT_EQ("", err_);
    EXPECT_EQ(0, system_.queries);
    EXPECT_EQ(0, system_.execs);
    EXPECT_THAT(traces_, ElementsAre(kEntry));
  }
}

TEST_F(LauncherRunTest, ExecutesNameAndOptionsWithFilteredEnvironmentAsUserZero) {
  Run({"testwrap", "backup", "-a", "", "-b"}, -1, {"A=1", "LD_PRELOAD=/x.so", "B=2=3"});
  EXPECT_EQ("/console/bin/backup", system_.exec_path);
  EXPECT_THAT(system_.exec_argv, ElementsAre("backup", "-a", "", "-b"));
  EXPECT_THAT(system_.exec_env, ElementsAre("A=1", "B=2=3"));
  EXPECT_THAT(system_.uids, ElementsAre(0u));
}

TEST_F(LauncherRunTest, StatusesAndTracesWhenTheCommandDoesNotRun) {
  struct Case {
    const char* what;
    void (*arrange)(FakeSystem*);
    int status;
    bool switched;  // setuid was called
    bool executed;  // execve was called
  };
  const Case cases[] = {
      {"missing file", [](FakeSystem* f) { f->exec_errno = ENOENT; }, 127, true, true},
      {"directory part missing", [](FakeSystem* f) { f->exec_errno = ENOTDIR; }, 127, true, true},
      {"interpreter missing",
       [](FakeSystem* f) {
         f->exec_errno = ENOENT;
         f->file_exists = true;
       },
       126, true, true},
      {"not executable", [](FakeSystem* f) { f->exec_errno = EACCES; }, 126, true, true},
      {"bad format", [](FakeSystem* f) { f->exec_errno = ENOEXEC; }, 126, true, true},
      {"setuid refused", [](FakeSystem* f) { f->setuid_errno = EPERM; }, 126, true, false},
      {"no rule",
       [](FakeSystem* f) {
         f->query_result = 2;
         f->comprc = XDFC_CRC_NOT_FOUND;
       },
       127, false, false},
      {"rules file refused",
       [](FakeSystem* f) {
         f->query_result = 2;
         f->comprc = EACCES;
       },
       126, false, false},
      {"rules file too large",
       [](FakeSystem* f) {
         f->query_result = 2;
         f->comprc = XDFC_INIT_TOO_LARGE;
       },
       126, false, false},
      {"relative directory", [](FakeSystem* f) { f->dir = "bin/"; }, 126, false, false},
      {"empty directory", [](FakeSystem* f) { f->dir = ""; }, 126, false, false},
      {"unterminated directory", [](FakeSystem* f) { f->unterminated = true; }, 126, false, false},
      {"directory and name of 133 characters",
       [](FakeSystem* f) { f->dir = "/" + std::string(125, 'd') + "/"; }, 126, false, false},
      {"directory and name of 132 characters",
       [](FakeSystem* f) { f->dir = "/" + std::string(124, 'd') + "/"; }, 127, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    system_ = FakeSystem();
    c.arrange(&system_);
    EXPECT_EQ(c.status, Run({"testwrap", "backup", "-x"}));
    EXPECT_EQ(c.switched, !system_.uids.empty());
    EXPECT_EQ(c.executed ? 1 : 0, system_.execs);
    EXPECT_EQ("", out_);
    EXPECT_THAT(err_, HasSubstr("backup'"));
    if (c.executed) {
      EXPECT_THAT(traces_, ElementsAre(kEntry, kExit, kAbnormal));
    } else {
      EXPECT_THAT(traces_, ElementsAre(kEntry, kAbnormal));
    }
  }
}

TEST_F(LauncherRunTest, RefusalShowsControlCharactersMasked) {
  EXPECT_EQ(126, Run({"testwrap", "a/\x1b[2Jb\n"}));
  EXPECT_EQ("testwrap: 'a/?[2Jb?': the command must be a plain file name\n", err_);
  EXPECT_EQ(0, system_.queries);
}

TEST(LauncherNameTest, PlainNames) {
  struct Case {
    const char* name;
    bool plain;
  };
  const Case cases[] = {
      {"backup", true},  {"a.b", true}, {"...", true},  {".x", true}, {"-rf", true},
      {"", false},       {".", false},  {"..", false},  {"/", false}, {"../x", false},
      {"/bin/x", false}, {"x/", false}, {"a/b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.plain, launcher::IsPlainName(c.name)) << "'" << c.name << "'";
  }
}

TEST(LauncherPathTest, JoinsUpTo132CharactersAndRefusesMore) {
  char program[launcher::kMaxProgramLength + 1];
  struct Case {
    size_t dir_length, name_length;
    bool fits;
  };
  const Case cases[] = {{13, 119, true}, {13, 120, false}, {132, 0, true}, {131, 1, true},
                        {133, 0, false}, {0, 133, false},  {400, 1, false}};
  for (const Case& c : cases) {
    const std::string dir(c.dir_length, 'd'), name(c.name_length, 'n');
    memset(program, 'x', sizeof program);
    EXPECT_EQ(c.fits, launcher::BuildProgramPath(dir.c_str(), name.c_str(), program))
        << c.dir_length << "+" << c.name_length;
    EXPECT_EQ(c.fits ? dir + name : "", std::string(program));
  }
}

TEST(SecureEnvTest, LoaderVariables) {
  const char* const dropped[] = {
      "GCONV_PATH=x",
      "GETCONF_DIR=x",
      "GLIBC_TUNABLES=x",
      "HOSTALIASES=x",
      "LD_AUDIT=x",
      "LD_DEBUG=x",
      "LD_DEBUG_OUTPUT=x",
      "LD_DYNAMIC_WEAK=x",
      "LD_HWCAP_MASK=x",
      "LD_LIBRARY_PATH=x",
      "LD_ORIGIN_PATH=x",
      "LD_PREFER_MAP_32BIT_EXEC=x",
      "LD_PRELOAD=x",
      "LD_PROFILE=x",
      "LD_SHOW_AUXV=x",
      "LD_USE_LOAD_BIAS=x",
      "LOCALDOMAIN=x",
      "LOCPATH=x",
      "MALLOC_ARENA_MAX=x",
      "MALLOC_ARENA_TEST=x",
      "MALLOC_CHECK_=x",
      "MALLOC_MMAP_MAX_=x",
      "MALLOC_MMAP_THRESHOLD_=x",
      "MALLOC_PERTURB_=x",
      "MALLOC_TOP_PAD_=x",
      "MALLOC_TRACE=x",
      "MALLOC_TRIM_THRESHOLD_=x",
      "NIS_PATH=x",
      "NLSPATH=x",
      "RESOLV_HOST_CONF=x",
      "RES_OPTIONS=x",
      "TMPDIR=x",
      "TZDIR=x",
      "LD_PRELOAD=",
      "LD_PRELOAD",
      "LD_PRELOAD==x",
  };
  const char* const kept[] = {
      "PATH=/bin",     "HOME=/root", "LD_PRELOADX=x", "XLD_PRELOAD=x", "ld_preload=x",
      "LD_BIND_NOW=1", "TZ=UTC",     "LANG=C",        "=LD_PRELOAD",   "",
  };
  for (const char* entry : dropped) EXPECT_TRUE(launcher::IsLoaderVariable(entry)) << entry;
  for (const char* entry : kept) EXPECT_FALSE(launcher::IsLoaderVariable(entry)) << entry;
}

TEST(SecureEnvTest, KeepsOrderAndDropsEveryCopy) {
  const char* envp[] = {"A=1", "LD_PRELOAD=/a.so", "B=2", "LD_PRELOAD=/b.so", "C=3", nullptr};
  std::vector<char*> kept = launcher::SecureEnvironment(const_cast<char**>(envp));
  ASSERT_EQ(nullptr, kept.back());
  kept.pop_back();
  EXPECT_THAT(std::vector<std::string>(kept.begin(), kept.end()), ElementsAre("A=1", "B=2", "C=3"));
  EXPECT_THAT(launcher::SecureEnvironment(nullptr), ElementsAre(nullptr));
}

}  // namespace
