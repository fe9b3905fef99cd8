// Feeds arbitrary bytes to the rules-file parser as "vobddfc.trm" and looks
// names up in the table it builds. The input's first line (up to the first
// line feed) also serves as a name to look up. Demands only that nothing
// crashes, reads or writes outside a buffer, and that the table stays a
// chain of well-formed records ended by a zero length byte.
#include <fcntl.h>
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "vobddfc.h"

namespace {

std::string g_dir;

void CheckTable() {
  size_t off = 0;
  while (xdfc_file_req[off] != 0) {
    const size_t length = xdfc_file_req[off];
    if (length < 4 || off + length >= XDFC_FILE_REQ_SIZE) __builtin_trap();
    const char* pattern = reinterpret_cast<const char*>(xdfc_file_req + off + 2);
    const size_t p = strnlen(pattern, length - 2);
    const size_t v = strnlen(pattern + p + 1, length - 3 - p);
    if (p + v + 4 != length) __builtin_trap();
    off += length;
  }
}

void RemoveDir() {
  unlink((g_dir + "/" XDFC_RULES_FILE).c_str());
  unlink((g_dir + "/tool").c_str());
  rmdir(g_dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Trace entries stay in a private trace segment where that can be had.
  unshare(CLONE_NEWIPC);
  // The rules file is read from $CONSOLE_PATH; the current folder stays
  // where libFuzzer keeps its corpus and must not hold a rules file itself.
  if (access(XDFC_RULES_FILE, F_OK) == 0) abort();
  char templ[] = "/tmp/dfc_fuzz.XXXXXX";
  if (mkdtemp(templ) == nullptr) abort();
  g_dir = templ;
  atexit(RemoveDir);
  setenv("CONSOLE_PATH", (g_dir + "/").c_str(), 1);
  setenv("PATH", (g_dir + ":/nonexistent:").c_str(), 1);
  const int fd = open((g_dir + "/tool").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd =
      open((g_dir + "/" XDFC_RULES_FILE).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  const ssize_t written = size > 0 ? write(fd, data, size) : 0;
  close(fd);
  if (written != static_cast<ssize_t>(size)) return 0;

  const uint32_t rc = xdfc_init();
  if (rc != 0 && rc != XDFC_INIT_TOO_LARGE) __builtin_trap();
  CheckTable();

  std::string first(reinterpret_cast<const char*>(data), size);
  first = first.substr(0, first.find('\n'));
  first = first.substr(0, strnlen(first.c_str(), first.size()));
  const std::string names[] = {first, "tool", "a.log", "dir/sub/.x", ""};
  for (const std::string& name : names) {
    char path[XDFC_PATH_SIZE];
    char full[XDFC_PATH_SIZE];
    uint32_t comprc = 0;
    xdfc_query_file_location(name.c_str(), path, &comprc);
    if (comprc == 0 && strnlen(path, sizeof path) == sizeof path) __builtin_trap();
    xdfc_getfilepath(name.c_str(), full);
  }
  return 0;
}
