// Test program for the set-user-ID cases: looks up each argument and prints
// whether the process runs in secure execution, one "rc comprc path" line
// per argument, and the process's trace texts.
#include <stdio.h>
#include <string.h>
#include <sys/auxv.h>

#include <vector>

#include "vobddfc.h"
#include "vobdtrac.h"

// A set-user-ID process cannot be inspected by the leak checker.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) {
  printf("secure %lu\n", getauxval(AT_SECURE));
  for (int i = 1; i < argc; ++i) {
    char path[XDFC_PATH_SIZE] = "<unchanged>";
    uint32_t comprc = 777;
    const uint32_t rc = xdfc_query_file_location(argv[i], path, &comprc);
    printf("%u %u %s\n", rc, comprc, path);
  }
  std::vector<char> buf(128 * 1024);
  int fun_rc = 0;
  xtr_fetch_pid(buf.data(), static_cast<unsigned>(buf.size()), &fun_rc);
  size_t pos = 0;
  while (pos < buf.size() && buf[pos] != '\0') {
    const size_t len = strnlen(buf.data() + pos, buf.size() - pos);
    if (len > 36) printf("trace: %s\n", buf.data() + pos + 36);
    pos += len + 1;
  }
  return 0;
}
