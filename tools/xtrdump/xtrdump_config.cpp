// The segment header and the selection templates: shown as they are, and
// templates changed under the buffer lock.
#include <stdio.h>
#include <string.h>

#include "vobdtrac.h"
#include "xtrdump_mask.h"
#include "xtrdump_ops.h"

namespace xtrdump {

namespace {

// Indexed by class number alongside h->type, so the letters must stay in the order of its rows,
// and a new class needs a letter here.
const char* const kClassNames = "TFDL";

}  // namespace

// Takes no lock and loads each field by itself, so values printed together may stem from slightly
// different moments while writers are running.
int PrintHeader() {
  TRACE_HDR* h = xtr_get_hdr();
  char eye[17];
  memcpy(eye, h->eyecatcher, 16);
  // The 16 bytes in the header need not end in a zero, and strlen below depends on one.
  eye[16] = 0;
  printf("eyecatcher          ");
  WriteSanitised(stdout, eye, strlen(eye));
  printf("\n");
  printf("bInitialized        %d\n", Load(h->bInitialized));
  printf("uBufferLock         %u\n", Load(h->uBufferLock));
  printf("uEventSem           %u\n", Load(h->uEventSem));
  printf("max_file_size       %u\n", Load(h->max_file_size));
  printf("abs_max_file_size   %u\n", Load(h->abs_max_file_size));
  printf("wrapposition        %u\n", Load(h->wrapposition));
  printf("startposition       %u\n", Load(h->startposition));
  printf("pid                 %d\n", Load(h->pid));
  printf("active              %u\n", Load(h->active));
  printf("cont                %u\n", Load(h->cont));
  printf("cont_running        %u\n", Load(h->cont_running));
  printf("not_first_file_open %u\n", Load(h->not_first_file_open));
  printf("lost_msg            %u\n", Load(h->lost_msg));
  printf("count               %u\n", Load(h->count));
  printf("begin               %u\n", Load(h->begin));
  printf("end                 %u\n", Load(h->end));
  printf("oldest              %u\n", Load(h->oldest));
  printf("priority            %d\n", Load(h->priority));
  printf("trace_all           %u %u %u %u\n", Load(h->trace_all[0]), Load(h->trace_all[1]),
         Load(h->trace_all[2]), Load(h->trace_all[3]));
  printf("trace_none          %u %u %u %u\n", Load(h->trace_none[0]), Load(h->trace_none[1]),
         Load(h->trace_none[2]), Load(h->trace_none[3]));
  return kExitOk;
}

int PrintTemplates() {
  TRACE_HDR* h = xtr_get_hdr();
  printf("slot pid        tid        code      TFDL  length\n");
  for (int k = 0; k < XTR_NUM_TEMPLATES; ++k) {
    const TEMPLATE& t = h->template_[k];
    char tc[8], crit[5];
    // Copied one character at a time with Load, since another process may be changing the template
    // meanwhile.
    for (int i = 0; i < 7; ++i) tc[i] = Load(t.tc[i]);
    for (int i = 0; i < 4; ++i) crit[i] = Load(t.criteria[i]);
    tc[7] = crit[4] = 0;
    printf("%-4d %-10u %-10u [", k, Load(t.pid), Load(t.tid));
    WriteSanitised(stdout, tc, 7);
    printf("] [");
    WriteSanitised(stdout, crit, 4);
    // A blank first character marks the slot as unused; storing an empty CODE has this effect, as
    // SetTemplate fills the field with blanks.
    printf("] %u%s\n", Load(h->template_length[k]), tc[0] == ' ' ? " (unused)" : "");
  }
  for (int c = 0; c < XTR_NUM_CLASSES; ++c) {
    unsigned n = Load(h->type[c][0]);
    printf("class %c: %u template(s):", kClassNames[c], n);
    // Element 0 of a row is the count and the entries start at 1. The limit of 10 bounds the index
    // whatever count the shared memory holds.
    for (unsigned i = 1; i <= n && i <= 10; ++i) printf(" %u", Load(h->type[c][i]));
    printf("\n");
  }
  return kExitOk;
}

// On false, *why holds a message for the user; on true it is untouched. Empty strings pass and are
// stored as blanks.
bool TemplateStorable(const std::string& code, const std::string& criteria, std::string* why) {
  char msg[160];
  if (code.size() > XTR_TC_LEN) {
    *why = "CODE has at most 7 characters";
    return false;
  }
  if (criteria.size() > XTR_NUM_CLASSES) {
    *why = "CRITERIA has at most 4 characters (classes T, F, D, L)";
    return false;
  }
  // The writers match a code only up to its first character outside '0' to
  // 'Z' (after upper-casing): anything else would be stored as a shorter,
  // wider template than asked for. "*" is the one match-all code.
  if (code != "*") {
    for (char ch : code) {
      // Converted by hand so that the result does not depend on the locale main sets. This is for
      // the check only: SetTemplate stores the code as typed.
      char up = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
      if (up < '0' || up > 'Z') {
        snprintf(msg, sizeof(msg),
                 "CODE cannot hold '%c' (0x%02X): use 0-9, A-Z, or \"*\" alone for every code",
                 (ch > 0x20 && ch < 0x7F) ? ch : '?', static_cast<unsigned char>(ch));
        *why = msg;
        return false;
      }
    }
  }
  for (char ch : criteria) {
    // strchr also finds the terminating zero of its set, so a zero character would pass without
    // the second test.
    if (!strchr("+1Yy-!Nn ", ch) || ch == 0) {
      snprintf(msg, sizeof(msg),
               "CRITERIA cannot hold '%c' (0x%02X): use + (or y, Y, 1), - (or n, N, !) or a blank",
               (ch > 0x20 && ch < 0x7F) ? ch : '?', static_cast<unsigned char>(ch));
      *why = msg;
      return false;
    }
  }
  return true;
}

// Checks nothing itself: slot must be in range and both strings must have passed TemplateStorable,
// or characters past the field widths are silently dropped.
int SetTemplate(int slot, const std::string& code, const std::string& criteria, unsigned pid,
                unsigned tid) {
  TRACE_HDR* h = xtr_get_hdr();
  // Held over all the stores and the rebuild, so that no other holder of the lock meets a
  // half-written template.
  HeldLock lock;
  TEMPLATE& t = h->template_[slot];
  for (int i = 0; i < 7; ++i) {
    // Blank padding overwrites what a longer old code left behind: "AB" is stored as "AB" and five
    // blanks.
    Store(t.tc[i], i < static_cast<int>(code.size()) ? code[static_cast<size_t>(i)] : ' ');
  }
  for (int i = 0; i < 4; ++i) {
    Store(t.criteria[i],
          i < static_cast<int>(criteria.size()) ? criteria[static_cast<size_t>(i)] : ' ');
  }
  Store(t.pid, pid);
  Store(t.tid, tid);
  // Comes after the last store and before the release, so it works from the finished template.
  xtr_build_control_information();
  // Released before printing, because output to a stalled terminal or pipe can block and would
  // keep the lock from others.
  lock.Release();
  return PrintTemplates();
}

}  // namespace xtrdump
