// xtrdump: the command-line window onto the shared trace ring.
#include <errno.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <memory>
#include <string>

#include "vobdtrac.h"
#include "xtrdump_ops.h"

#ifndef XTRDUMP_VERSION
// Used when the build defines no version; --version then prints "xtrdump unknown".
#define XTRDUMP_VERSION "unknown"
#endif

namespace {

// Kept by hand beside the option chain in main: an option added there needs its line here, and
// changed limits or defaults need changing in both places.
constexpr const char kUsage[] =
    "usage: xtrdump [OPTION]...\n"
    "  (no mode option)           print the shared trace ring, oldest entry first\n"
    "  --follow, -f               print new entries as they come, as the one\n"
    "                             collecting reader; wait for a segment to appear\n"
    "  --watch, -w                print new entries as they come without consuming\n"
    "                             them, beside the collecting reader and any number\n"
    "                             of other watchers\n"
    "  --header                   show the segment header\n"
    "  --templates                show the selection templates\n"
    "  --set-template SLOT CODE CRITERIA  change template SLOT (0-9)\n"
    "  --template-pid PID         with --set-template: only process PID\n"
    "  --template-tid TID         with --set-template: only thread TID\n"
    "  --pid PID                  only entries of process PID (decimal, or 0x\n"
    "                             hexadecimal)\n"
    "  --tid TID                  only entries of thread TID\n"
    "  --code PREFIX              only entries whose trace code starts with PREFIX\n"
    "                             (in any case)\n"
    "  --class LETTERS            only entries of these classes (of T, F, D, L)\n"
    "  -n N                       only the last N entries (--follow, --watch: of\n"
    "                             those already there)\n"
    "  --raw-time                 times as seconds.microseconds, not local time\n"
    "  --json                     one JSON object per entry on standard output\n"
    "  --journal                  with --follow or --watch: a journal record each\n"
    "  --syslog                   with --follow or --watch: a syslog message each\n"
    "  --facility NAME            with --syslog: user, daemon, local0 to local7\n"
    "                             (default local0)\n"
    "  -h, --help                 show this help and exit\n"
    "  --version                  show the version and exit\n";

// Returns the exit code so that main can report and leave in one statement. The text goes through
// %s, so percent signs in an echoed argument are printed as they are.
int Usage(const char* problem) {
  fprintf(stderr, "xtrdump: %s\nTry 'xtrdump --help' for more information.\n", problem);
  return xtrdump::kExitUsage;
}

// The syslog facility named, or -1.
int Facility(const std::string& name) {
  // Names match exactly, in lower case only. The same list appears in the usage text and in the
  // error message for --facility.
  static const struct {
    const char* name;
    int facility;
  } kFacilities[] = {{"user", LOG_USER},     {"daemon", LOG_DAEMON}, {"local0", LOG_LOCAL0},
                     {"local1", LOG_LOCAL1}, {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3},
                     {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5}, {"local6", LOG_LOCAL6},
                     {"local7", LOG_LOCAL7}};
  for (const auto& f : kFacilities) {
    if (name == f.name) return f.facility;
  }
  return -1;
}

// Whole-string unsigned number, decimal or 0x hexadecimal, up to 32 bits.
bool ParseUnsigned(const char* text, unsigned* out) {
  // strtoull accepts a minus sign and wraps the result, so "-18446744073709551615" would come out
  // as 1; a leading minus is therefore refused first.
  if (!text || !*text || *text == '-') return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose the base: "0x1F4" and "500" both give 500.
  unsigned long long v = strtoull(text, &end, 0);
  // errno catches values too big for 64 bits, and the last test those too big for 32. The *end
  // test refuses trailing characters, as in "12x", and text without digits, where end stays at the
  // start. *out is left alone on failure.
  if (errno != 0 || *end != 0 || v > 0xFFFFFFFFull) return false;
  *out = static_cast<unsigned>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Only to learn whether the terminal's text is UTF-8, for the masking.
  setlocale(LC_CTYPE, "");
  // Two independent choices: Mode is what to do with the segment, Way is how entries are written.
  // Which pairs make sense is checked after the loop, once all arguments are known, so the order
  // of options does not matter.
  enum class Mode { kSnapshot, kFollow, kWatch, kHeader, kTemplates, kSetTemplate };
  enum class Way { kText, kJson, kJournal, kSyslog };
  Mode mode = Mode::kSnapshot;
  Way way = Way::kText;
  xtrdump::View view;
  bool raw_time = false;
  unsigned tpl_pid = 0, tpl_tid = 0, slot = 0;
  int facility = LOG_LOCAL0;
  bool facility_given = false;
  std::string code, criteria;
  // Count the options seen, not the different ones, so "--follow --follow" is refused just like
  // "--follow --watch".
  int modes = 0, ways = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as a number. i is captured by reference and moves on to the value,
    // so the loop does not read it again as an option; with no argument left, i stays put and the
    // result is false.
    auto number = [&](unsigned* out) { return i + 1 < argc && ParseUnsigned(argv[++i], out); };
    if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      return xtrdump::kExitOk;
    } else if (a == "--version") {
      printf("xtrdump %s\n", XTRDUMP_VERSION);
      return xtrdump::kExitOk;
    } else if (a == "--pid") {
      if (!number(&view.pid)) return Usage("--pid needs a process id");
    } else if (a == "--tid") {
      if (!number(&view.tid)) return Usage("--tid needs a thread id");
    } else if (a == "-n") {
      // 0 parses as a number, so it needs a test of its own.
      if (!number(&view.last) || view.last == 0) return Usage("-n needs a count of 1 or more");
    } else if (a == "--code") {
      // The tests run left to right: the argument must exist before its first character is read.
      // The length is counted in bytes.
      if (i + 1 >= argc || argv[i + 1][0] == 0 || strlen(argv[i + 1]) > XTR_TC_LEN) {
        return Usage("--code needs a trace-code prefix of 1 to 7 characters");
      }
      view.code = argv[++i];
    } else if (a == "--class") {
      // strspn counts the leading characters that are in the set, so it equals the full length
      // only if all of them are: "TF" gives 2 of 2 and passes, "TX" gives 1 of 2 and fails.
      // Lower-case letters are refused.
      if (i + 1 >= argc || argv[i + 1][0] == 0 ||
          strspn(argv[i + 1], "TFDL") != strlen(argv[i + 1])) {
        return Usage("--class needs class letters out of T, F, D and L");
      }
      view.classes = argv[++i];
    } else if (a == "--raw-time") {
      raw_time = true;
    } else if (a == "--template-pid") {
      if (!number(&tpl_pid)) return Usage("--template-pid needs a process id");
    } else if (a == "--template-tid") {
      if (!number(&tpl_tid)) return Usage("--template-tid needs a thread id");
    } else if (a == "--follow" || a == "-f") {
      mode = Mode::kFollow;
      ++modes;
    } else if (a == "--watch" || a == "-w") {
      mode = Mode::kWatch;
      ++modes;
    } else if (a == "--header") {
      mode = Mode::kHeader;
      ++modes;
    } else if (a == "--templates") {
      mode = Mode::kTemplates;
      ++modes;
    } else if (a == "--set-template") {
      if (i + 3 >= argc) return Usage("--set-template needs SLOT CODE CRITERIA");
      if (!ParseUnsigned(argv[i + 1], &slot) || slot >= XTR_NUM_TEMPLATES) {
        return Usage("SLOT must be 0 to 9");
      }
      code = argv[i + 2];
      criteria = argv[i + 3];
      // Steps over the three values without looking at them as options, so CRITERIA may start with
      // a minus, as in "-+".
      i += 3;
      std::string why;
      // Checked while still parsing, so a bad template is refused before the segment is attached
      // or its lock taken.
      if (!xtrdump::TemplateStorable(code, criteria, &why)) return Usage(why.c_str());
      mode = Mode::kSetTemplate;
      ++modes;
    } else if (a == "--json") {
      way = Way::kJson;
      ++ways;
    } else if (a == "--journal") {
      way = Way::kJournal;
      ++ways;
    } else if (a == "--syslog") {
      way = Way::kSyslog;
      ++ways;
    } else if (a == "--facility") {
      // A failed lookup leaves -1 in facility, but main returns at once, so that value never
      // reaches MakeSyslogOutput.
      if (i + 1 >= argc || (facility = Facility(argv[i + 1])) == -1) {
        return Usage("--facility needs one of user, daemon, local0 to local7");
      }
      facility_given = true;
      ++i;
    } else {
      return Usage(("unknown argument " + a).c_str());
    }
  }
  if (modes > 1) {
    return Usage("choose one of --follow, --watch, --header, --templates, --set-template");
  }
  if (ways > 1) return Usage("choose one of --json, --journal, --syslog");
  // The two modes that keep running and print entries as they arrive; they alone may write to the
  // journal or syslog, and they alone wait for a segment.
  const bool follows = mode == Mode::kFollow || mode == Mode::kWatch;
  if ((way == Way::kJournal || way == Way::kSyslog) && !follows) {
    return Usage("--journal and --syslog go with --follow or --watch");
  }
  if (way == Way::kJson && !follows && mode != Mode::kSnapshot) {
    return Usage("--json goes with printing, --follow or --watch");
  }
  // Needs the separate flag because "--facility local0" leaves facility at its default value and
  // could not be told from no option at all.
  if (facility_given && way != Way::kSyslog) return Usage("--facility goes with --syslog");

  std::unique_ptr<xtrdump::Output> out;
  switch (way) {
    case Way::kText:
      out = xtrdump::MakeTextOutput(raw_time);
      break;
    case Way::kJson:
      out = xtrdump::MakeJsonOutput();
      break;
    case Way::kJournal:
      out = xtrdump::MakeJournalOutput();
      break;
    case Way::kSyslog:
      out = xtrdump::MakeSyslogOutput(facility);
      break;
  }

  // The handlers go in before the wait, which may last a long time. A false result from the wait
  // ends the run with kExitOk, not as an error.
  if (follows) {
    xtrdump::InstallStopHandlers();
    if (!xtrdump::WaitForSegment()) return xtrdump::kExitOk;
  }
  // The other modes come straight here, so for them a segment that cannot be attached is an error.
  // Every mode below works on the attached segment, so this has to come first.
  if (!xtrdump::AttachExisting()) return xtrdump::kExitError;
  switch (mode) {
    case Mode::kSnapshot:
      return xtrdump::PrintSnapshot(view, *out);
    case Mode::kFollow:
      return xtrdump::Follow(view, *out);
    case Mode::kWatch:
      return xtrdump::Watch(view, *out);
    case Mode::kHeader:
      return xtrdump::PrintHeader();
    case Mode::kTemplates:
      return xtrdump::PrintTemplates();
    case Mode::kSetTemplate:
      // slot was checked against XTR_NUM_TEMPLATES during parsing, so the cast keeps its value.
      // The pid and tid are 0 unless their options were given.
      return xtrdump::SetTemplate(static_cast<int>(slot), code, criteria, tpl_pid, tpl_tid);
  }
  return xtrdump::kExitError;
}
