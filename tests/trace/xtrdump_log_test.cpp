// xtrdump as a log source, against the real receivers: JSON lines parsed,
// a real systemd-journald of the test's own mount namespace read back with
// journalctl, and a datagram socket standing in as /dev/log.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "journald_sandbox.h"
#include "trace_test_util.h"
#include "xtrdump_test_util.h"

namespace xtr_test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

class XtrdumpLog : public TraceFixture {
 protected:
  void SetUp() override {
    TraceFixture::SetUp();
    SetTemplate(0, "*", "++++");  // every class reaches the shared ring
  }
  void TearDown() override { KillStartedXtrdumps(); }

  // Starts a collecting reader with args and waits until it has registered.
  pid_t StartFollower(const std::vector<std::string>& args, int* fd) {
    pid_t pid = StartXtrdump(args, fd);
    EXPECT_TRUE(WaitFor([&] { return hdr()->pid == pid && hdr()->cont == 1; }, 10000));
    return pid;
  }

  std::string Stop(pid_t pid, int fd) {
    kill(pid, SIGTERM);
    ChildResult r = WaitChild(pid, fd, 10000);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }
};

std::vector<json> JsonLines(const std::string& out) {
  std::vector<json> objects;
  for (const std::string& line : Lines(out)) {
    json j = json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
    if (!j.is_discarded()) objects.push_back(std::move(j));
  }
  return objects;
}

// One entry of each class, a malformed one and a hostile one: every field
// of the JSON object, from the entry's own bytes.
TEST_F(XtrdumpLog, JsonHasOneObjectPerEntryWithItsFields) {
  AddShared("XDFCCF T: -> xdfc_close_file", 0x1A2B, 0x1A2C, 12, 5);
  AddShared("XDFCRR F: fread error rc=5", 1, 2, 1765898392, 999999);
  AddShared("XDUMP  D: 00 01", 1, 2);
  AddShared("XLOG   L: logged", 1, 2);
  AddShared("AB", 1, 2);
  AddShared("HOSTILE T: \x1b[2J \xff line\nnext\r\n", 1, 2);
  ChildResult r = RunXtrdump({"--json"});
  ASSERT_EQ(r.status, 0) << r.output;
  std::vector<json> got = JsonLines(r.output);
  ASSERT_EQ(got.size(), 6u) << r.output;
  EXPECT_EQ(got[0], json::parse(R"({"time_usec":12000005,"pid":6699,"tid":6700,"code":"XDFCCF",
      "class":"T","priority":7,"message":"XDFCCF T: -> xdfc_close_file"})"));
  EXPECT_EQ(got[1]["time_usec"], 1765898392999999ull);
  struct {
    size_t index;
    const char* code;
    json cls;
    int priority;
  } cases[] = {{1, "XDFCRR", "F", LOG_ERR},
               {2, "XDUMP", "D", LOG_DEBUG},
               {3, "XLOG", "L", LOG_NOTICE},
               {4, "AB", nullptr, LOG_INFO},
               {5, "HOSTILE", nullptr, LOG_INFO}};
  for (const auto& c : cases) {
    EXPECT_EQ(got[c.index]["code"], c.code) << c.index;
    EXPECT_EQ(got[c.index]["class"], c.cls) << c.index;
    EXPECT_EQ(got[c.index]["priority"], c.priority) << c.index;
  }
  // "HOSTILE" fills the code's seven columns: no class letter follows.
  // Controls and bytes that are not UTF-8 are masked; a line feed inside
  // stays one (JSON escapes it); the entry's own line end goes.
  EXPECT_EQ(got[5]["message"], "HOSTILE T: ?[2J ? line\nnext");
}

TEST_F(XtrdumpLog, JsonReportsLostEntriesAsObjectsOfTheirOwn) {
  int fd;
  pid_t pid = StartFollower({"--follow", "--json"}, &fd);
  AddShared("XTEST  T: before", 1, 2, 100, 1);
  std::string out;
  ASSERT_TRUE(ReadUntil(fd, &out, "before", 10000)) << out;
  ASSERT_EQ(xtr_lock_buf(), 0);
  hdr()->lost_msg += 5;
  xtr_unlock_buf();
  AddShared("XTEST  T: after", 1, 2, 200, 2);
  ASSERT_TRUE(ReadUntil(fd, &out, "T: after", 10000)) << out;
  out += Stop(pid, fd);
  std::vector<json> got = JsonLines(out);
  ASSERT_EQ(got.size(), 3u) << out;
  EXPECT_EQ(got[1]["lost"], 5);
  EXPECT_EQ(got[1]["after_usec"], 100000001);
  EXPECT_EQ(got[1]["before_usec"], 200000002);
  EXPECT_EQ(got[1]["priority"], LOG_WARNING);
  EXPECT_THAT(got[1]["message"].get<std::string>(), HasSubstr("5 entries lost between"));
  EXPECT_EQ(got[2]["message"], "XTEST  T: after");
}

// Runs a traced program: a forked child that writes texts through the
// trace writer, and answers its process and thread id.
struct TracedProgram {
  unsigned pid = 0, tid = 0;
  unsigned long long started_usec = 0;
};

TracedProgram RunTracedProgram(const std::vector<std::string>& texts) {
  TracedProgram p;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  p.started_usec = static_cast<unsigned long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  ChildResult r = RunChild([&texts] {
    for (const auto& t : texts) xtr_trace(t.c_str());
    printf("%u %u\n", xtr_getpid(), xtr_gettid());
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sscanf(r.output.c_str(), "%u %u", &p.pid, &p.tid), 2) << r.output;
  return p;
}

TEST_F(XtrdumpLog, JournalReceivesEveryEntryOfATracedProgram) {
  zul_test::JournaldSandbox journald;
  std::string why;
  if (!journald.Start(&why)) GTEST_SKIP() << why;
  int fd;
  pid_t follower = StartFollower({"--follow", "--journal"}, &fd);
  TracedProgram one = RunTracedProgram({"XMDA   T: -> main", "XMDA   F: open failed rc=2",
                                        "XMDA   D: 00 01 02", "XMDA   L: \x1b[31mred\n"});
  TracedProgram two = RunTracedProgram({"XMDA   T: -> main", "XOTHER T: not this program"});

  // One program's entries from every process.
  std::vector<json> mda = journald.WaitForRecords({"XTR_CODE=XMDA"}, 5);
  ASSERT_EQ(mda.size(), 5u) << journald.Log();
  struct {
    const char* message;
    const char* cls;
    int priority;
  } cases[] = {{"XMDA   T: -> main", "T", LOG_DEBUG},
               {"XMDA   F: open failed rc=2", "F", LOG_ERR},
               {"XMDA   D: 00 01 02", "D", LOG_DEBUG},
               {"XMDA   L: ?[31mred", "L", LOG_NOTICE}};
  for (size_t i = 0; i < 4; ++i) {
    const json& rec = mda[i];
    EXPECT_EQ(rec["MESSAGE"], cases[i].message) << i;
    EXPECT_EQ(rec["PRIORITY"], std::to_string(cases[i].priority)) << i;
    EXPECT_EQ(rec["XTR_CLASS"], cases[i].cls) << i;
    EXPECT_EQ(rec["XTR_CODE"], "XMDA") << i;
    EXPECT_EQ(rec["SYSLOG_IDENTIFIER"], "xtrdump") << i;
    EXPECT_FALSE(rec.contains("CODE_FILE")) << "xtrdump's own source location: " << rec;
    EXPECT_EQ(rec["XTR_PID"], std::to_string(one.pid)) << i;
    EXPECT_EQ(rec["XTR_TID"], std::to_string(one.tid)) << i;
    // The entry's own time, not the time the journal received it.
    unsigned long long t = std::stoull(rec["XTR_TIME_USEC"].get<std::string>());
    EXPECT_GE(t + 1000000, one.started_usec) << i;
    EXPECT_LE(t, two.started_usec + 1000000) << i;
  }
  EXPECT_EQ(mda[4]["XTR_PID"], std::to_string(two.pid));
  EXPECT_EQ(journald.Records({"XTR_CODE=XOTHER"}).size(), 1u);

  ASSERT_EQ(xtr_lock_buf(), 0);
  hdr()->lost_msg += 7;
  xtr_unlock_buf();
  RunTracedProgram({"XMDA   T: after the loss"});
  std::vector<json> lost = journald.WaitForRecords({"XTR_LOST=7"}, 1);
  ASSERT_EQ(lost.size(), 1u) << journald.Log();
  EXPECT_EQ(lost[0]["PRIORITY"], std::to_string(LOG_WARNING));
  EXPECT_EQ(lost[0]["SYSLOG_IDENTIFIER"], "xtrdump");
  EXPECT_THAT(lost[0]["MESSAGE"].get<std::string>(), HasSubstr("7 entries lost between"));
  EXPECT_EQ(journald.WaitForRecords({"XTR_CODE=XMDA"}, 6).size(), 6u);
  EXPECT_EQ(Stop(follower, fd), "");
}

// A datagram socket on /dev/log of a mount namespace of this test's own,
// read as a system logger would.
class DevLog {
 public:
  bool Start(std::string* why) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      *why = "no mount namespace of our own";
      return false;
    }
    // Nothing in /dev is needed beside the socket: a tmpfs holds only it.
    if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "size=64k") != 0) {
      *why = "cannot mount a private /dev";
      return false;
    }
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "/dev/log");
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      *why = "cannot bind /dev/log";
      return false;
    }
    return true;
  }
  ~DevLog() {
    if (fd_ >= 0) close(fd_);
    umount2("/dev", MNT_DETACH);
  }
  // The next datagram, or empty after timeout_ms.
  std::string Next(int timeout_ms = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return "";
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
};

struct SyslogCase {
  const char* name;
  std::vector<std::string> args;
  int facility;
};

void PrintTo(const SyslogCase& c, std::ostream* os) { *os << c.name; }

class XtrdumpSyslog : public XtrdumpLog, public ::testing::WithParamInterface<SyslogCase> {};

TEST_P(XtrdumpSyslog, EachEntryIsOneMessageAtItsPriority) {
  DevLog devlog;
  std::string why;
  if (!devlog.Start(&why)) GTEST_SKIP() << why;
  int fd;
  pid_t follower = StartFollower(GetParam().args, &fd);
  AddShared("XSYS   T: traced", 0x10, 0x11);
  AddShared("XSYS   F: failed\nforged line", 0x10, 0x12);
  AddShared("XSYS   L: logged", 0x10, 0x11);
  AddShared("XSYS   D: \x1b[2J", 0x10, 0x11);
  ASSERT_EQ(xtr_lock_buf(), 0);
  hdr()->lost_msg += 3;
  xtr_unlock_buf();
  AddShared("XSYS   T: after", 0x10, 0x11);
  const int f = GetParam().facility;
  const std::string expected[] = {
      "<" + std::to_string(f | LOG_DEBUG) + ">: 16:17 XSYS   T: traced",
      "<" + std::to_string(f | LOG_ERR) + ">: 16:18 XSYS   F: failed?forged line",
      "<" + std::to_string(f | LOG_NOTICE) + ">: 16:17 XSYS   L: logged",
      "<" + std::to_string(f | LOG_DEBUG) + ">: 16:17 XSYS   D: ?[2J",
  };
  std::vector<std::string> got;
  for (int i = 0; i < 6; ++i) got.push_back(devlog.Next());
  EXPECT_EQ(Stop(follower, fd), "");
  // "<PRI>Mmm dd hh:mm:ss xtrdump[PID]: text": compare without the stamp.
  auto strip = [&](const std::string& m) {
    std::string tag = "xtrdump[" + std::to_string(follower) + "]";
    size_t at = m.find(tag);
    size_t close = m.find('>');
    if (at == std::string::npos || close == std::string::npos) return "unexpected: " + m;
    return m.substr(0, close + 1) + m.substr(at + tag.size());
  };
  // The loss report comes before the entries of the look that found it.
  size_t report = 4;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].find("entries lost") != std::string::npos) report = i;
  }
  ASSERT_LT(report, got.size());
  EXPECT_THAT(strip(got[report]),
              ::testing::StartsWith("<" + std::to_string(f | LOG_WARNING) + ">: 3 entries lost"));
  got.erase(got.begin() + static_cast<long>(report));
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(strip(got[i]), expected[i]);
  EXPECT_EQ(strip(got[4]), "<" + std::to_string(f | LOG_DEBUG) + ">: 16:17 XSYS   T: after");
}

INSTANTIATE_TEST_SUITE_P(
    Facilities, XtrdumpSyslog,
    ::testing::Values(SyslogCase{"default_local0", {"--follow", "--syslog"}, LOG_LOCAL0},
                      SyslogCase{"local3", {"-f", "--syslog", "--facility", "local3"}, LOG_LOCAL3},
                      SyslogCase{"daemon", {"--syslog", "--facility", "daemon", "-f"}, LOG_DAEMON}),
    [](const ::testing::TestParamInfo<SyslogCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace xtr_test
