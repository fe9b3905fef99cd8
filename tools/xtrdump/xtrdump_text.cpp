// The terminal text: one line per entry, loss reports in line with them.
#include <stdio.h>

#include "xtrdump_mask.h"
#include "xtrdump_output.h"

namespace xtrdump {

namespace {

class TextOutput : public Output {
 public:
  explicit TextOutput(bool raw_time) : raw_time_(raw_time) {}

  void Entry(const TraceEntry& e) override {
    printf("%s %u:%u ", FormatTime(e.secs, e.usecs, raw_time_).c_str(), e.pid, e.tid);
    size_t length = e.text.size();
    while (length > 0 && (e.text[length - 1] == '\n' || e.text[length - 1] == '\r')) --length;
    // Continuation lines are indented, so that no entry can pass a line of
    // its own off as another entry or as one of our loss reports.
    WriteSanitised(stdout, e.text.data(), length, "\n    ");
    fputc('\n', stdout);
  }

  void Gap(const GapReport& gap) override {
    printf("xtrdump: %s\n", DescribeGap(gap, raw_time_).c_str());
  }

  void Flush() override { fflush(stdout); }

 private:
  bool raw_time_;
};

}  // namespace

std::unique_ptr<Output> MakeTextOutput(bool raw_time) {
  return std::make_unique<TextOutput>(raw_time);
}

}  // namespace xtrdump
