// The trace formatter over arbitrary formats. Every argument is a pointer to
// one buffer that is a valid narrow and wide string, so any conversion may
// take it; the format is cut so that it never asks for more arguments than
// are passed. The output must stay within its 1025-byte area.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>

#include "vobdtrac.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr int kArgs = 16;
  // Format: up to the first NUL, with at most kArgs conversions.
  std::string fmt;
  size_t i = 0;
  int percents = 0;
  for (; i < size && data[i] != 0 && fmt.size() < 2000; ++i) {
    if (data[i] == '%' && ++percents > kArgs) break;
    fmt.push_back(static_cast<char>(data[i]));
  }
  // Argument text: the rest, NUL-free, then zero padding that also ends it
  // as a string of 32-bit characters.
  size_t rest = i < size ? size - i : 0;
  size_t words = rest / 4 + 2;
  std::unique_ptr<uint32_t[]> arg(new uint32_t[words]());
  for (size_t k = 0; k < rest && i + k < size; ++k) {
    uint8_t b = data[i + k];
    reinterpret_cast<uint8_t*>(arg.get())[k] = b ? b : 'z';
  }
  const void* a = arg.get();
  std::unique_ptr<char[]> dest(new char[XTR_MSG_AREA]);
  int n = mysprintf(dest.get(), fmt.c_str(), a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a);
  if (n < 0 || n > 1024) __builtin_trap();
  return 0;
}
