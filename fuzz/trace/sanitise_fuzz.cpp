// xtrdump's masking of segment bytes, in a UTF-8 locale and in the C locale:
// whatever the entry holds, the output carries no C0 control but tab and
// line feed, no DEL, no C1 control (as a byte or in UTF-8) and, in UTF-8,
// nothing but valid UTF-8; in the C locale nothing but printable ASCII.
#include <locale.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "xtrdump_mask.h"

namespace {

// Checks out as UTF-8; returns false on any byte sequence a terminal could
// act on.
bool SafeUtf8(const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n;) {
    unsigned c = p[i];
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) return false;
      ++i;
      continue;
    }
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (len == 0 || i + len > n) return false;
    unsigned cp = c & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (cp >= 0x80 && cp <= 0x9F) return false;
    i += len;
  }
  return true;
}

bool SafeAscii(const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    unsigned c = p[i];
    if (c >= 0x7F || (c < 0x20 && c != '\n' && c != '\t')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The masking decides its mode once per process: this target runs in the
  // mode its environment names (XTR_FUZZ_LOCALE, default C.UTF-8).
  static const bool utf8 = [] {
    const char* want = getenv("XTR_FUZZ_LOCALE");
    setlocale(LC_CTYPE, want ? want : "C.UTF-8");
    const char* now = setlocale(LC_CTYPE, nullptr);
    return now && strstr(now, "UTF-8") != nullptr;
  }();
  char* out = nullptr;
  size_t out_len = 0;
  FILE* f = open_memstream(&out, &out_len);
  if (!f) return 0;
  xtrdump::WriteSanitised(f, reinterpret_cast<const char*>(data), size);
  fclose(f);
  const unsigned char* o = reinterpret_cast<const unsigned char*>(out);
  if (!(utf8 ? SafeUtf8(o, out_len) : SafeAscii(o, out_len))) abort();
  free(out);
  return 0;
}
