#include "xtrdump_mask.h"

#include <langinfo.h>
#include <string.h>

namespace xtrdump {

namespace {

bool Utf8Locale() {
  const char* cs = nl_langinfo(CODESET);
  return cs && (strcmp(cs, "UTF-8") == 0 || strcmp(cs, "utf8") == 0);
}

// Code points a terminal would act on or that reorder the text around them.
bool UnsafeCodePoint(unsigned cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Length of the valid UTF-8 sequence at p (at most n bytes) and its code
// point, or 0 when the bytes there are not one.
size_t DecodeUtf8(const unsigned char* p, size_t n, unsigned* cp) {
  unsigned c = p[0];
  size_t len;
  unsigned min;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, min = 0x80, c &= 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, min = 0x800, c &= 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, min = 0x10000, c &= 0x07;
  } else {
    return 0;
  }
  if (len > n) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (p[i] & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *cp = c;
  return len;
}

}  // namespace

std::string MaskText(const char* text, size_t length, bool utf8, const char* line_break) {
  std::string out;
  out.reserve(length);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = p[i];
    if (c == '\r') continue;  // entries end their lines with CR LF
    if (c == '\n') {
      out += line_break != nullptr ? line_break : "?";
      continue;
    }
    if (c == '\t' || (c >= 0x20 && c < 0x7F)) {
      out += static_cast<char>(c);
      continue;
    }
    unsigned cp = 0;
    size_t len = (utf8 && c >= 0x80) ? DecodeUtf8(p + i, length - i, &cp) : 0;
    if (len != 0 && !UnsafeCodePoint(cp)) {
      out.append(text + i, len);
    } else {
      out += '?';
    }
    if (len != 0) i += len - 1;
  }
  return out;
}

void WriteSanitised(FILE* out, const char* text, size_t length, const char* line_break) {
  static const bool utf8 = Utf8Locale();
  const std::string masked = MaskText(text, length, utf8, line_break);
  fwrite(masked.data(), 1, masked.size(), out);
}

}  // namespace xtrdump
