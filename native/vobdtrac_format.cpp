// Trace facility: the trace formatter and its number routines, the reader
// record, and the masking of segment bytes that reach a terminal.
#include <stdint.h>
#include <string.h>

#include "vobdtrac_internal.h"

namespace xtr {

const char kHexDigits[] = "0123456789ABCDEF";
const char kStringTooLong[] = "#### TRACE DATA STRING TOO LONG!!!!!!";

namespace {

constexpr const char kElementsTooLong[] = "#### BAD TRACE ENTRY DATA (TOO LONG)!!!!!!";

// Writes v in decimal; returns the number of characters.
int put_unsigned(char* d, unsigned v) {
  char tmp[10];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = 0; i < n; ++i) d[i] = tmp[n - 1 - i];
  return n;
}

// Upper-case hexadecimal of v, zero-padded to width digits (1 to maxd).
int put_hex(char* d, uint64_t v, int width, int maxd) {
  int digits = 1;
  while (digits < maxd && (v >> (4 * digits)) != 0) ++digits;
  if (width > maxd) width = maxd;
  if (digits < width) digits = width;
  for (int i = 0; i < digits; ++i) d[i] = kHexDigits[(v >> (4 * (digits - 1 - i))) & 0xF];
  return digits;
}

// Keeps the format's first 8 characters and the character at position 8,
// then appends tail. Positions not yet written become blanks.
int replace_output(char* dest, const char* fmt, int written, const char* tail) {
  bool fmt_ended = false;
  for (int i = 0; i < 8; ++i) {
    if (!fmt_ended && fmt[i] == 0) fmt_ended = true;
    if (!fmt_ended) {
      dest[i] = fmt[i];
    } else if (i >= written) {
      dest[i] = ' ';
    }
  }
  if (written <= 8) dest[8] = ' ';
  size_t n = strlen(tail);
  memcpy(dest + 9, tail, n + 1);
  return static_cast<int>(9 + n);
}

}  // namespace

// Writes one output record; returns its size (entry length + 13).
unsigned format_record(char* out, const unsigned char* e, unsigned L) {
  unsigned secs = read32(e + 12);
  unsigned usecs = read32(e + 16);
  char digits[10];
  memset(out, '0', 17);
  out[10] = '.';
  int nd = put_unsigned(digits, secs);
  memcpy(out + 10 - nd, digits, nd);
  nd = put_unsigned(digits, usecs % 1000000);
  memcpy(out + 17 - nd, digits, nd);
  mysprintf(out + 17, " %08lX:%08lX ", static_cast<unsigned long>(read32(e + 4)),
            static_cast<unsigned long>(read32(e + 8)));
  unsigned text_len = L - kOverhead;
  memcpy(out + 36, e + 20, text_len);
  out[36 + text_len] = 0;
  return L + kRecordExtra;
}

void mask_controls(char* out, const char* in, unsigned n) {
  unsigned i = 0;
  for (; i < n && in[i] != 0; ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    out[i] = (c < 0x20 || c >= 0x7F) ? '?' : static_cast<char>(c);
  }
  out[i] = 0;
}

}  // namespace xtr

using namespace xtr;

int myvsprintf(char* dest, const char* fmt, va_list args) {
  int n = 0;
  const char* f = fmt;
  while (*f) {
    if (n > static_cast<int>(kTextLimit)) return replace_output(dest, fmt, n, kElementsTooLong);
    if (*f != '%' && *f != '\n') {
      // A run of ordinary characters is copied at once. Each of them is an
      // element of its own, so the run is refused when the check before any
      // of them would be; the one before the first has passed.
      const size_t len = strcspn(f, "%\n");
      if (n + len - 1 > kTextLimit) {
        // Written as far as the check lets them, as one by one.
        const size_t fit = kTextLimit + 1 - n;
        memcpy(dest + n, f, fit);
        return replace_output(dest, fmt, static_cast<int>(kTextLimit + 1), kElementsTooLong);
      }
      memcpy(dest + n, f, len);
      n += static_cast<int>(len);
      f += len;
      continue;
    }
    if (*f++ == '\n') {
      dest[n++] = '\r';
      dest[n++] = '\n';
      continue;
    }
    unsigned width = 0;
    unsigned precision = 0;
    while (*f >= '0' && *f <= '9') {
      if (width < 100000) width = width * 10 + (*f - '0');
      ++f;
    }
    if (*f == '.') {
      ++f;
      while (*f >= '0' && *f <= '9') {
        if (precision < 100000) precision = precision * 10 + (*f - '0');
        ++f;
      }
    }
    bool is_long = false;
    bool wide = false;
    if (*f == 'l') {
      is_long = true;
      ++f;
    }
    if (*f == 'w') {
      wide = true;
      ++f;
    }
    char conv = *f;
    if (conv == 0) break;
    ++f;
    switch (conv) {
      case 'd':
      case 'i': {
        int v = is_long ? static_cast<int>(va_arg(args, long)) : va_arg(args, int);
        unsigned mag = static_cast<unsigned>(v);
        if (v < 0) {
          dest[n++] = '-';
          mag = 0u - mag;
        }
        n += put_unsigned(dest + n, mag);
        break;
      }
      case 'u': {
        unsigned v =
            is_long ? static_cast<unsigned>(va_arg(args, unsigned long)) : va_arg(args, unsigned);
        n += put_unsigned(dest + n, v);
        break;
      }
      case 'x':
      case 'X': {
        unsigned v =
            is_long ? static_cast<unsigned>(va_arg(args, unsigned long)) : va_arg(args, unsigned);
        n += put_hex(dest + n, v, static_cast<int>(width), 8);
        break;
      }
      case 'F':
        if (*f == 'p') {
          ++f;
        } else {
          if (*f) ++f;
          break;
        }
        [[fallthrough]];
      case 'p': {
        // At least eight digits; more when the pointer needs them, so no
        // address is shown truncated.
        uintptr_t v = reinterpret_cast<uintptr_t>(va_arg(args, void*));
        n += put_hex(dest + n, v, 8, 2 * static_cast<int>(sizeof(v)));
        break;
      }
      case 'c':
        dest[n++] = static_cast<char>(va_arg(args, int));
        break;
      case 's': {
        const void* arg = va_arg(args, const void*);
        const char* s = static_cast<const char*>(arg);
        const unsigned* ws = static_cast<const unsigned*>(arg);
        size_t len;
        if (arg == nullptr) {
          s = "[NULL]";
          wide = false;
          len = 6;
        } else if (wide) {
          len = 0;
          while ((precision == 0 || len < precision) && len <= kTextLimit && ws[len] != 0) ++len;
        } else {
          len = precision ? strnlen(s, precision) : strlen(s);
        }
        if (precision != 0 && len > precision) len = precision;
        if (len > kTextLimit || width > kTextLimit) {
          return replace_output(dest, fmt, n, kStringTooLong);
        }
        for (size_t i = len; i < width; ++i) dest[n++] = ' ';
        for (size_t i = 0; i < len; ++i) {
          dest[n++] = wide ? static_cast<char>(ws[i] & 0xFF) : s[i];
        }
        break;
      }
      case 'e':
      case 'f':
      case 'g':
      case 'E':
      case 'G':
        (void)va_arg(args, double);
        break;
      default:
        dest[n++] = conv;
    }
  }
  dest[n] = 0;
  return n;
}

int mysprintf(char* dest, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = myvsprintf(dest, fmt, args);
  va_end(args);
  return n;
}
