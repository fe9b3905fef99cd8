// The forwarding configurations of examples/collect/, run with the real
// programs: a follower's entries travel from a console's journal to a
// journal collector, and from a console's rsyslog to a collector's rsyslog.
// Everything listens on loopback of the case's own network namespace and
// keeps its files in a temporary directory; the examples are changed only
// where a site's names stand (host names, the collector's output folder).
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "journald_sandbox.h"
#include "trace_test_util.h"
#include "xtrdump_test_util.h"

namespace xtr_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

const char kRsyslogd[] = "/usr/sbin/rsyslogd";
const char kJournalRemote[] = "/lib/systemd/systemd-journal-remote";
const char kJournalUpload[] = "/lib/systemd/systemd-journal-upload";
const char kSocketActivate[] = "/usr/bin/systemd-socket-activate";
// The port of the collector's socket unit, and the one the upload URL names.
const int kJournalRemotePort = 19532;
const int kRsyslogPort = 514;

// text with its one occurrence of from replaced; fails the case when from
// is missing, so that an edited example is noticed here.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "no '" << from << "' in:\n" << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Example(const std::string& name) {
  return ReadFile(std::string(ZUL_SOURCE_DIR) + "/examples/collect/" + name);
}

// Runs argv to its end with standard output and error captured.
ChildResult RunProgram(const std::vector<std::string>& argv, int timeout_ms = 30000) {
  return RunChild(
      [&argv] {
        dup2(1, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        perror(args[0]);
        return 127;
      },
      timeout_ms);
}

// A daemon of the case's own, its output in a file; stopped with SIGTERM
// when the case ends, and taken along when the test dies.
class Daemon {
 public:
  ~Daemon() { Stop(); }

  bool Start(const std::vector<std::string>& argv, const std::string& log) {
    log_ = log;
    const pid_t parent = getpid();
    fflush(stdout);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(0);
      int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int in = open("/dev/null", O_RDONLY);
      if (out < 0 || in < 0) _exit(127);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    return pid_ > 0;
  }

  // The daemon's exit status, or -signal.
  int Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    bool gone = WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 10000);
    if (!gone) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

  bool Running() const { return pid_ > 0 && kill(pid_, 0) == 0; }
  std::string Log() const { return ReadFile(log_); }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

bool Listening(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

std::string HostName() {
  char name[256] = {};
  gethostname(name, sizeof(name) - 1);
  return name;
}

class XtrdumpForward : public TraceFixture {
 protected:
  void SetUp() override {
    TraceFixture::SetUp();
    SetTemplate(0, "*", "++++");
    char tmpl[] = "/tmp/xtrforward.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    KillStartedXtrdumps();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  pid_t StartFollower(const std::vector<std::string>& args, int* fd) {
    pid_t pid = StartXtrdump(args, fd);
    EXPECT_TRUE(WaitFor([&] { return hdr()->pid == pid && hdr()->cont == 1; }, 10000));
    return pid;
  }

  std::string dir_;
};

// A drop-in rsyslog file, with the few main settings the daemon needs to
// run from a directory of its own.
std::string RsyslogMain(const std::string& work_dir, const std::string& drop_in) {
  return "global(workDirectory=\"" + work_dir + "\")\n" + drop_in;
}

struct CheckCase {
  const char* name;
  const char* file;
  const char* from;  // a mistake put in for the case, or nullptr
  const char* to;
  bool valid;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class RsyslogCheck : public XtrdumpForward, public ::testing::WithParamInterface<CheckCase> {};

// rsyslogd's own configuration check; the broken copies show it is not
// passed by everything.
TEST_P(RsyslogCheck, ConfigurationCheck) {
  if (access(kRsyslogd, X_OK) != 0) GTEST_SKIP() << "no rsyslogd (tools/install-deps)";
  const CheckCase& c = GetParam();
  std::string drop_in = Example(c.file);
  if (c.from) drop_in = Replace(drop_in, c.from, c.to);
  const std::string conf = dir_ + "/rsyslog.conf";
  WriteFile(conf, RsyslogMain(dir_, drop_in));
  ChildResult r = RunProgram({kRsyslogd, "-N1", "-f", conf});
  EXPECT_EQ(r.status == 0, c.valid) << r.output;
  if (c.valid) {
    EXPECT_THAT(r.output, Not(HasSubstr("error"))) << r.output;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Examples, RsyslogCheck,
    ::testing::Values(CheckCase{"console", "rsyslog-console.conf", nullptr, nullptr, true},
                      CheckCase{"collector", "rsyslog-collector.conf", nullptr, nullptr, true},
                      CheckCase{"console_unknown_parameter", "rsyslog-console.conf",
                                "port=", "prot=", false},
                      CheckCase{"collector_unknown_ruleset", "rsyslog-collector.conf",
                                "ruleset=\"consoles\"", "ruleset=\"console\"", false}),
    [](const ::testing::TestParamInfo<CheckCase>& i) { return std::string(i.param.name); });

// The README shows each example whole, so that copying either gives the same.
TEST(CollectExamples, ReadmeShowsEachExampleAsItIs) {
  const std::string readme = ReadFile(std::string(ZUL_SOURCE_DIR) + "/README.md");
  for (const char* name : {"journal-remote.conf", "journal-upload.conf", "rsyslog-console.conf",
                           "rsyslog-collector.conf"}) {
    std::string indented;
    std::istringstream lines(Example(name));
    for (std::string line; std::getline(lines, line);) {
      indented += line.empty() ? "\n" : "    " + line + "\n";
    }
    ASSERT_FALSE(indented.empty()) << name;
    EXPECT_THAT(readme, HasSubstr(indented)) << name;
  }
}

// A /dev of the case's own that holds null and whatever the daemons create
// (rsyslogd's /dev/log); the devices of the machine stay out of reach.
class PrivateDev {
 public:
  bool Start(std::string* why) {
    int null_fd = open("/dev/null", O_PATH | O_CLOEXEC);
    if (null_fd < 0 || mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "size=64k") != 0) {
      *why = "cannot mount a private /dev";
      if (null_fd >= 0) close(null_fd);
      return false;
    }
    mounted_ = true;
    close(open("/dev/null", O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    const std::string source = "/proc/self/fd/" + std::to_string(null_fd);
    bool ok = mount(source.c_str(), "/dev/null", nullptr, MS_BIND, nullptr) == 0;
    close(null_fd);
    if (!ok) *why = "cannot bind /dev/null into the private /dev";
    return ok;
  }
  ~PrivateDev() {
    if (mounted_) umount2("/dev", MNT_DETACH);
  }

 private:
  bool mounted_ = false;
};

// A console's rsyslogd takes the follower's syslog(3) messages from
// /dev/log and sends those of xtrdump over TCP; the collector writes them
// into one file per console.
TEST_F(XtrdumpForward, RsyslogCarriesTheFollowersMessagesToTheCollector) {
  if (access(kRsyslogd, X_OK) != 0) GTEST_SKIP() << "no rsyslogd (tools/install-deps)";
  PrivateDev dev;
  std::string why;
  if (!dev.Start(&why)) GTEST_SKIP() << why;
  const std::string consoles = dir_ + "/consoles/";
  ASSERT_EQ(mkdir((dir_ + "/collector").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir_ + "/console").c_str(), 0700), 0);
  WriteFile(dir_ + "/collector.conf",
            RsyslogMain(dir_ + "/collector", Replace(Example("rsyslog-collector.conf"),
                                                     "/var/log/consoles/", consoles)));
  // Only the console reads /dev/log.
  WriteFile(dir_ + "/console.conf",
            RsyslogMain(dir_ + "/console", "module(load=\"imuxsock\")\n" +
                                               Replace(Example("rsyslog-console.conf"),
                                                       "collector.example.org", "127.0.0.1")));

  // -n: in the foreground, so the case owns the process; -i: a pid file of
  // its own.
  Daemon collector, console;
  ASSERT_TRUE(collector.Start(
      {kRsyslogd, "-n", "-i", dir_ + "/collector.pid", "-f", dir_ + "/collector.conf"},
      dir_ + "/collector.log"));
  ASSERT_TRUE(WaitFor([&] { return Listening(kRsyslogPort) || !collector.Running(); }, 10000));
  ASSERT_TRUE(collector.Running()) << collector.Log();
  ASSERT_TRUE(
      console.Start({kRsyslogd, "-n", "-i", dir_ + "/console.pid", "-f", dir_ + "/console.conf"},
                    dir_ + "/console.log"));
  ASSERT_TRUE(WaitFor([&] { return access("/dev/log", F_OK) == 0 || !console.Running(); }, 10000));
  ASSERT_TRUE(console.Running()) << console.Log();

  int fd;
  pid_t follower = StartFollower({"--follow", "--syslog"}, &fd);
  AddShared("XFWD   F: open failed rc=2", 0x10, 0x11);
  // Another program's message stays on the console.
  ChildResult other = RunChild([] {
    openlog("otherprog", LOG_PID, LOG_LOCAL0);
    syslog(LOG_ERR, "not for the collector");
    return 0;
  });
  ASSERT_EQ(other.status, 0);
  AddShared("XFWD   T: the last one", 0x10, 0x11);

  const std::string file = consoles + HostName().substr(0, HostName().find('.')) + ".log";
  std::string got;
  bool arrived = WaitFor(
      [&] {
        got = ReadFile(file);
        return got.find("the last one") != std::string::npos;
      },
      20000);
  ASSERT_TRUE(arrived) << "in " << file << ":\n"
                       << got << "collector:\n"
                       << collector.Log() << "console:\n"
                       << console.Log();
  const std::string tag = "xtrdump[" + std::to_string(follower) + "]: ";
  EXPECT_THAT(got, HasSubstr(tag + "16:17 XFWD   F: open failed rc=2\n"));
  EXPECT_THAT(got, HasSubstr(tag + "16:17 XFWD   T: the last one\n"));
  EXPECT_THAT(got, Not(HasSubstr("not for the collector")));
  EXPECT_EQ(Lines(got).size(), 2u) << got;
  EXPECT_EQ(console.Stop(), 0) << console.Log();
  EXPECT_EQ(collector.Stop(), 0) << collector.Log();
}

// The collector's command line as the example's service override has it,
// with its output folder moved into dir.
std::vector<std::string> JournalRemoteCommand(const std::string& output) {
  std::string command;
  std::istringstream lines(Example("journal-remote.conf"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("ExecStart=", 0) == 0) command = line.substr(10);  // the last one counts
  }
  std::vector<std::string> argv;
  std::istringstream words(command);
  for (std::string w; words >> w;) {
    argv.push_back(w.rfind("--output=", 0) == 0 ? "--output=" + output : w);
  }
  return argv;
}

// The follower's journal records, uploaded by systemd-journal-upload with
// the console's example configuration to systemd-journal-remote run as the
// collector's example starts it (on the socket its socket unit would pass),
// and found there with the README's query.
TEST_F(XtrdumpForward, JournalUploadCarriesTheFollowersRecordsToTheCollector) {
  for (const char* program : {kJournalRemote, kJournalUpload, kSocketActivate}) {
    if (access(program, X_OK) != 0) GTEST_SKIP() << "no " << program << " (tools/install-deps)";
  }
  zul_test::JournaldSandbox journald;
  std::string why;
  if (!journald.Start(&why)) GTEST_SKIP() << why;

  int fd;
  StartFollower({"--follow", "--journal"}, &fd);
  AddShared("XFWD   F: open failed rc=2", 0x10, 0x11);
  AddShared("XFWD   T: the last one", 0x10, 0x12);
  ASSERT_EQ(journald.WaitForRecords({"XTR_CODE=XFWD"}, 2).size(), 2u) << journald.Log();

  const std::string remote = dir_ + "/remote/";
  ASSERT_EQ(mkdir(remote.c_str(), 0755), 0);
  std::vector<std::string> command = JournalRemoteCommand(remote);
  ASSERT_FALSE(command.empty()) << Example("journal-remote.conf");
  ASSERT_EQ(command[0], kJournalRemote);
  command.insert(command.begin(),
                 {kSocketActivate, "-l", "127.0.0.1:" + std::to_string(kJournalRemotePort)});
  Daemon collector;
  ASSERT_TRUE(collector.Start(command, dir_ + "/remote.log"));
  ASSERT_TRUE(WaitFor(
      [&] {
        return collector.Log().find("Listening on") != std::string::npos || !collector.Running();
      },
      10000));
  ASSERT_TRUE(collector.Running()) << collector.Log();

  // The sandbox's /etc/systemd is private to this case.
  ASSERT_EQ(mkdir("/etc/systemd/journal-upload.conf.d", 0755), 0);
  WriteFile("/etc/systemd/journal-upload.conf.d/collector.conf",
            Replace(Example("journal-upload.conf"), "collector.example.org", "127.0.0.1"));
  ChildResult upload =
      RunProgram({kJournalUpload, "--directory=" + journald.journal_dir(), "--follow=no"});
  EXPECT_EQ(upload.status, 0) << upload.output;
  EXPECT_EQ(collector.Stop(), 0) << collector.Log();

  ChildResult found = RunProgram({"/usr/bin/journalctl", "--directory=" + remote, "--no-pager",
                                  "-o", "json", "-t", "xtrdump", "_HOSTNAME=" + HostName()});
  ASSERT_EQ(found.status, 0) << found.output;
  std::vector<json> records;
  for (const std::string& line : Lines(found.output)) {
    json j = json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("XTR_CODE", "") == "XFWD") records.push_back(j);
  }
  ASSERT_EQ(records.size(), 2u) << found.output << collector.Log();
  struct {
    const char* message;
    const char* cls;
    const char* priority;
    const char* tid;
  } cases[] = {{"XFWD   F: open failed rc=2", "F", "3", "17"},
               {"XFWD   T: the last one", "T", "7", "18"}};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(records[i]["MESSAGE"], cases[i].message) << i;
    EXPECT_EQ(records[i]["XTR_CLASS"], cases[i].cls) << i;
    EXPECT_EQ(records[i]["PRIORITY"], cases[i].priority) << i;
    EXPECT_EQ(records[i]["XTR_PID"], "16") << i;
    EXPECT_EQ(records[i]["XTR_TID"], cases[i].tid) << i;
  }
}

}  // namespace
}  // namespace xtr_test
