// xtrdump: the command-line window onto the shared trace ring.
#include <errno.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "vobdtrac.h"
#include "xtrdump_ops.h"

#ifndef XTRDUMP_VERSION
#define XTRDUMP_VERSION "unknown"
#endif

namespace {

constexpr const char kUsage[] =
    "usage: xtrdump [OPTION]...\n"
    "  (no mode option)           print the shared trace ring, oldest entry first\n"
    "  --follow                   print new entries as they come; wait for a segment to appear\n"
    "  --header                   show the segment header\n"
    "  --templates                show the selection templates\n"
    "  --set-template SLOT CODE CRITERIA  change template SLOT (0-9)\n"
    "  --template-pid PID         with --set-template: only process PID\n"
    "  --template-tid TID         with --set-template: only thread TID\n"
    "  --pid PID                  only entries of process PID (decimal, or 0x hexadecimal)\n"
    "  --tid TID                  only entries of thread TID\n"
    "  --code PREFIX              only entries whose trace code starts with PREFIX\n"
    "  --class LETTERS            only entries of these classes (of T, F, D, L)\n"
    "  -n N                       only the last N entries (--follow: of those already there)\n"
    "  --raw-time                 times as seconds.microseconds instead of local time\n"
    "  -h, --help                 show this help and exit\n"
    "  --version                  show the version and exit\n";

int Usage(const char* problem) {
  if (problem) fprintf(stderr, "xtrdump: %s\n", problem);
  fputs(kUsage, stderr);
  return xtrdump::kExitUsage;
}

// Whole-string unsigned number, decimal or 0x hexadecimal, up to 32 bits.
bool ParseUnsigned(const char* text, unsigned* out) {
  if (!text || !*text || *text == '-') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(text, &end, 0);
  if (errno != 0 || *end != 0 || v > 0xFFFFFFFFull) return false;
  *out = static_cast<unsigned>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Only to learn whether the terminal's text is UTF-8, for the masking.
  setlocale(LC_CTYPE, "");
  enum class Mode { kSnapshot, kFollow, kHeader, kTemplates, kSetTemplate } mode = Mode::kSnapshot;
  xtrdump::View view;
  unsigned tpl_pid = 0, tpl_tid = 0, slot = 0;
  std::string code, criteria;
  int modes = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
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
      if (!number(&view.last) || view.last == 0) return Usage("-n needs a count of 1 or more");
    } else if (a == "--code") {
      if (i + 1 >= argc || argv[i + 1][0] == 0 || strlen(argv[i + 1]) > XTR_TC_LEN) {
        return Usage("--code needs a trace-code prefix of 1 to 7 characters");
      }
      view.code = argv[++i];
    } else if (a == "--class") {
      if (i + 1 >= argc || argv[i + 1][0] == 0 ||
          strspn(argv[i + 1], "TFDL") != strlen(argv[i + 1])) {
        return Usage("--class needs class letters out of T, F, D and L");
      }
      view.classes = argv[++i];
    } else if (a == "--raw-time") {
      view.raw_time = true;
    } else if (a == "--template-pid") {
      if (!number(&tpl_pid)) return Usage("--template-pid needs a process id");
    } else if (a == "--template-tid") {
      if (!number(&tpl_tid)) return Usage("--template-tid needs a thread id");
    } else if (a == "--follow") {
      mode = Mode::kFollow;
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
      i += 3;
      std::string why;
      if (!xtrdump::TemplateStorable(code, criteria, &why)) return Usage(why.c_str());
      mode = Mode::kSetTemplate;
      ++modes;
    } else {
      return Usage(("unknown argument " + a).c_str());
    }
  }
  if (modes > 1) return Usage("choose one of --follow, --header, --templates, --set-template");

  if (mode == Mode::kFollow) {
    xtrdump::InstallStopHandlers();
    if (!xtrdump::WaitForSegment()) return xtrdump::kExitOk;
  }
  if (!xtrdump::AttachExisting()) return xtrdump::kExitError;
  switch (mode) {
    case Mode::kSnapshot:
      return xtrdump::PrintSnapshot(view);
    case Mode::kFollow:
      return xtrdump::Follow(view);
    case Mode::kHeader:
      return xtrdump::PrintHeader();
    case Mode::kTemplates:
      return xtrdump::PrintTemplates();
    case Mode::kSetTemplate:
      return xtrdump::SetTemplate(static_cast<int>(slot), code, criteria, tpl_pid, tpl_tid);
  }
  return xtrdump::kExitError;
}
