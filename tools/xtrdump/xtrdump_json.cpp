// JSON lines on standard output, for jq and log shippers: one object per
// entry, and one per report of entries that went by unread.
#include <stdio.h>
#include <syslog.h>

#include <nlohmann/json.hpp>

#include "xtrdump_output.h"

namespace xtrdump {

namespace {

class JsonOutput : public Output {
 public:
  void Entry(const TraceEntry& e) override {
    nlohmann::json j;
    j["time_usec"] = EntryTimeUsec(e);
    j["pid"] = e.pid;
    j["tid"] = e.tid;
    j["code"] = EntryCode(e);
    const char c = EntryClass(e);
    j["class"] = c != 0 ? nlohmann::json(std::string(1, c)) : nlohmann::json(nullptr);
    j["priority"] = EntryPriority(e);
    j["message"] = EntryMessage(e, "\n");
    Write(j);
  }

  void Gap(const GapReport& g) override {
    nlohmann::json j;
    const char* key = g.kind == GapReport::kLost ? "lost" : "unseen";
    j[key] = g.count_known ? nlohmann::json(g.count) : nlohmann::json(nullptr);
    if (g.have_before) j["after_usec"] = TimeUsec(g.before_secs, g.before_usecs);
    if (g.have_after) j["before_usec"] = TimeUsec(g.after_secs, g.after_usecs);
    j["priority"] = LOG_WARNING;
    j["message"] = DescribeGap(g, false);
    Write(j);
  }

  void Flush() override { fflush(stdout); }

 private:
  static void Write(const nlohmann::json& j) {
    // The text is masked to valid UTF-8 already; replace guards the rest.
    const std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    fwrite(line.data(), 1, line.size(), stdout);
    fputc('\n', stdout);
  }
};

}  // namespace

std::unique_ptr<Output> MakeJsonOutput() { return std::make_unique<JsonOutput>(); }

}  // namespace xtrdump
