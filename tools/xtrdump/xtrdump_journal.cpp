// The journal: one record per entry, with the entry's fields of its own so
// that "journalctl XTR_CODE=..." finds one program's entries from every
// process and every console that forwards its journal.
#include <string.h>
#include <sys/uio.h>
#include <syslog.h>

// The records describe trace entries: xtrdump's own source location
// (CODE_FILE, CODE_LINE, CODE_FUNC) would only mislead.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include <string>
#include <vector>

#include "xtrdump_output.h"

namespace xtrdump {

namespace {

class JournalOutput : public Output {
 public:
  void Entry(const TraceEntry& e) override {
    std::vector<std::string> fields = {
        "MESSAGE=" + EntryMessage(e, "\n"),
        "PRIORITY=" + std::to_string(EntryPriority(e)),
        "SYSLOG_IDENTIFIER=xtrdump",
        "XTR_PID=" + std::to_string(e.pid),
        "XTR_TID=" + std::to_string(e.tid),
        "XTR_CODE=" + EntryCode(e),
        "XTR_TIME_USEC=" + std::to_string(EntryTimeUsec(e)),
    };
    if (const char c = EntryClass(e)) fields.push_back(std::string("XTR_CLASS=") + c);
    Send(fields);
  }

  void Gap(const GapReport& g) override {
    std::vector<std::string> fields = {
        "MESSAGE=" + DescribeGap(g, false),
        "PRIORITY=" + std::to_string(LOG_WARNING),
        "SYSLOG_IDENTIFIER=xtrdump",
    };
    if (g.count_known) {
      fields.push_back((g.kind == GapReport::kLost ? "XTR_LOST=" : "XTR_UNSEEN=") +
                       std::to_string(g.count));
    }
    Send(fields);
  }

 private:
  void Send(const std::vector<std::string>& fields) {
    std::vector<iovec> iov;
    iov.reserve(fields.size());
    for (const auto& f : fields) iov.push_back({const_cast<char*>(f.data()), f.size()});
    int rc = sd_journal_sendv(iov.data(), static_cast<int>(iov.size()));
    if (rc < 0 && !told_) {
      // Said once: a follower run as a service would otherwise fill its
      // own log with the same line.
      fprintf(stderr, "xtrdump: cannot send to the journal: %s\n", strerror(-rc));
      told_ = true;
    }
  }

  bool told_ = false;
};

}  // namespace

std::unique_ptr<Output> MakeJournalOutput() { return std::make_unique<JournalOutput>(); }

}  // namespace xtrdump
