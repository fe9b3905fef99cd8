// syslog(3): one message per entry, "PID:TID CODE   C: text", at the
// class's priority in the facility chosen.
#include <syslog.h>

#include "xtrdump_output.h"

namespace xtrdump {

namespace {

class SyslogOutput : public Output {
 public:
  explicit SyslogOutput(int facility) : facility_(facility) {
    openlog("xtrdump", LOG_PID | LOG_NDELAY, facility);
  }
  ~SyslogOutput() override { closelog(); }

  void Entry(const TraceEntry& e) override {
    // A line feed inside an entry stays '?': a receiver must never see a
    // line that the entry did not start.
    syslog(facility_ | EntryPriority(e), "%u:%u %s", e.pid, e.tid, EntryMessage(e, "?").c_str());
  }

  void Gap(const GapReport& g) override {
    syslog(facility_ | LOG_WARNING, "%s", DescribeGap(g, false).c_str());
  }

 private:
  int facility_;
};

}  // namespace

std::unique_ptr<Output> MakeSyslogOutput(int facility) {
  return std::make_unique<SyslogOutput>(facility);
}

}  // namespace xtrdump
