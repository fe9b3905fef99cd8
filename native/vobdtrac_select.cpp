// Trace facility: selection of entries for the shared ring from the
// templates in the shared header.
#include <string.h>

#include "vobdtrac_internal.h"

namespace xtr {

namespace {

// Steps 2 to 4 of pre_screen for a text of class c.
bool screen(const TRACE_HDR* hdr, const char* text, int c) {
  if (ld(hdr->trace_all[c])) return true;
  unsigned n = ld(hdr->type[c][0]);
  // The count comes from the shared header, so it is capped before it bounds the loop. Likewise, a
  // template index or length out of range skips that entry instead of indexing past an array.
  if (n > XTR_NUM_TEMPLATES) n = XTR_NUM_TEMPLATES;
  for (unsigned i = 1; i <= n; ++i) {
    unsigned k = ld(hdr->type[c][i]);
    if (k >= XTR_NUM_TEMPLATES) continue;
    const TEMPLATE& t = hdr->template_[k];
    unsigned tl = ld(hdr->template_length[k]);
    if (tl > XTR_TC_LEN) continue;
    unsigned tp = ld(t.pid);
    unsigned tt = ld(t.tid);
    // Zero in pid or tid stands for any process or thread.
    if (tp != 0 && tp != xtr_getpid()) continue;
    if (tt != 0 && tt != xtr_gettid()) continue;
    bool same = true;
    // A length of zero leaves same true, so such a template matches any text.
    for (unsigned j = 0; j < tl; ++j) {
      if (text[j] != ld(t.tc[j])) {
        same = false;
        break;
      }
    }
    if (!same) continue;
    // The first match decides and ends the search. With ABC as '-' listed before AB as '+', a text
    // starting ABCD is refused and one starting ABX is accepted.
    return ld(t.criteria[c]) != '-';
  }
  return false;
}

}  // namespace

bool selected_for_shared(const char* text, int c) {
  TRACE_HDR* hdr = xtr_get_hdr();
  return hdr != nullptr && screen(hdr, text, c);
}

}  // namespace xtr

using namespace xtr;

void xtr_build_control_information(void) {
  TRACE_HDR* hdr = pxtr_hdr;
  if (!hdr) return;
  unsigned char type[XTR_NUM_CLASSES][11] = {};
  unsigned char trace_all[XTR_NUM_CLASSES] = {};
  unsigned char trace_none[XTR_NUM_CLASSES] = {1, 1, 1, 1};
  unsigned char lengths[XTR_NUM_TEMPLATES] = {};
  bool in_use = false;
  for (int k = 0; k < XTR_NUM_TEMPLATES; ++k) {
    TEMPLATE& t = hdr->template_[k];
    if (ld(t.tc[0]) == ' ') continue;
    in_use = true;
    unsigned len = 0;
    while (len < XTR_TC_LEN) {
      char c = ld(t.tc[len]);
      if (c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 'a' + 'A');
        st(t.tc[len], c);
      }
      // The prefix ends at the first character outside '0' to 'Z' after folding: ab* becomes AB*
      // with length 2, and a leading * gives length 0.
      if (c < '0' || c > 'Z') break;
      ++len;
    }
    lengths[k] = static_cast<unsigned char>(len);
    unsigned pid = ld(t.pid);
    unsigned tid = ld(t.tid);
    for (int c = 0; c < XTR_NUM_CLASSES; ++c) {
      char v = ld(t.criteria[c]);
      char stored;
      switch (v) {
        case '+':
        case '1':
        case 'Y':
        case 'y':
          stored = '+';
          break;
        case '-':
        case '!':
        case 'N':
        case 'n':
          stored = '-';
          break;
        default:
          stored = ' ';
      }
      st(t.criteria[c], stored);
      if (stored == ' ') continue;
      trace_none[c] = 0;
      // Slot 0 holds the count and is raised first, so templates 0 and 3 yield 2, 0, 3.
      type[c][++type[c][0]] = static_cast<unsigned char>(k);
      if (len == 0 && stored == '+' && pid == 0 && tid == 0) trace_all[c] = 1;
    }
  }
  for (int c = 0; c < XTR_NUM_CLASSES; ++c) {
    // With two or more templates their order matters, so trace_all, which makes screen accept
    // without a walk, is cleared.
    if (type[c][0] > 1) {
      trace_all[c] = 0;
      trace_none[c] = 0;
    }
  }
  for (int k = 0; k < XTR_NUM_TEMPLATES; ++k) st(hdr->template_length[k], lengths[k]);
  for (int c = 0; c < XTR_NUM_CLASSES; ++c) {
    for (int i = 0; i < 11; ++i) st(hdr->type[c][i], type[c][i]);
    st(hdr->trace_all[c], trace_all[c]);
    st(hdr->trace_none[c], trace_none[c]);
  }
  st(hdr->active, static_cast<unsigned short>(in_use ? 1 : 0));
}

// Returns 0 for a selected text and 1 otherwise. The length is reported in both cases, as 0 for a
// null text.
int pre_screen(const char* text, unsigned* length) {
  size_t len = text ? strlen(text) : 0;
  if (length) *length = static_cast<unsigned>(len);
  if (len < 8) return 1;
  int c = class_index(text[7]);
  if (c < 0) return 1;
  TRACE_HDR* hdr = xtr_get_hdr();
  if (!hdr) return 1;
  return screen(hdr, text, c) ? 0 : 1;
}
