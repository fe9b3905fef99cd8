// xtrdump: the command-line window onto the shared trace ring.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "vobdtrac.h"
#include "xtrdump_ops.h"

namespace {

constexpr const char kUsage[] =
    "usage: xtrdump [--pid PID] [--tid TID]          print the shared trace ring\n"
    "       xtrdump --follow [--pid PID] [--tid TID] print new entries as they come\n"
    "       xtrdump --header                         show the segment header\n"
    "       xtrdump --templates                      show the selection templates\n"
    "       xtrdump --set-template SLOT CODE CRITERIA [--template-pid PID]\n"
    "               [--template-tid TID]             change one template\n";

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
  enum class Mode { kSnapshot, kFollow, kHeader, kTemplates, kSetTemplate } mode = Mode::kSnapshot;
  unsigned pid = 0, tid = 0, tpl_pid = 0, tpl_tid = 0, slot = 0;
  std::string code, criteria;
  int modes = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto number = [&](unsigned* out) { return i + 1 < argc && ParseUnsigned(argv[++i], out); };
    if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      return xtrdump::kExitOk;
    } else if (a == "--pid") {
      if (!number(&pid)) return Usage("--pid needs a process id");
    } else if (a == "--tid") {
      if (!number(&tid)) return Usage("--tid needs a thread id");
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
      if (code.size() > XTR_TC_LEN) return Usage("CODE has at most 7 characters");
      if (criteria.size() > XTR_NUM_CLASSES) {
        return Usage("CRITERIA has at most 4 characters (classes T, F, D, L)");
      }
      mode = Mode::kSetTemplate;
      ++modes;
    } else {
      return Usage(("unknown argument " + a).c_str());
    }
  }
  if (modes > 1) return Usage("choose one of --follow, --header, --templates, --set-template");

  if (!xtrdump::AttachExisting()) return xtrdump::kExitError;
  switch (mode) {
    case Mode::kSnapshot:
      return xtrdump::PrintSnapshot(pid, tid);
    case Mode::kFollow:
      return xtrdump::Follow(pid, tid);
    case Mode::kHeader:
      return xtrdump::PrintHeader();
    case Mode::kTemplates:
      return xtrdump::PrintTemplates();
    case Mode::kSetTemplate:
      return xtrdump::SetTemplate(static_cast<int>(slot), code, criteria, tpl_pid, tpl_tid);
  }
  return xtrdump::kExitError;
}
