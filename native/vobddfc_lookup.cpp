// File services: the lookup of a file name in the rules table
// (xdfc_query_file_location), the search along PATH that a value with ";"
// asks for, and the building of full paths (xdfc_getfilepath).
//
// Promises:
// - The rules file is read at the first lookup of the process, by one
//   thread; a failed reading is tried again at the next lookup.
// - A directory or path that would not fit into its XDFC_PATH_SIZE area is
//   refused, never cut.
// - The table is walked with every record's length checked against the
//   table, so a damaged table ends the walk rather than a read past it.
// - In secure execution PATH is never consulted.
#include <fnmatch.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "vobddfc_internal.h"

namespace xdfc {

namespace {

constexpr char kTrQflEntry[] = "XDFCQFLT: -> xdfc_query_file_location";
constexpr char kTrQflExit[] = "XDFCQFLT: <- xdfc_query_file_location";
constexpr char kTrQflLooking[] = "XDFCQFLF: Looking for [%s]";
constexpr char kTrQflPath[] = "XDFCQFLF: Path is [%s]";
constexpr char kTrQflSearching[] = "XDFCQFLD: searching path [%s] for [%s].";
constexpr char kTrQflFound[] = "XDFCQFLD: file found. szFQName is '%s'";
constexpr char kTrQflNotFound[] = "XDFCQFLD: file not found along path. Using first path.";
constexpr char kTrQflFinal[] = "XDFCQFLF: Final Path is [%s]";

// Set once the rules table has been read successfully. Distinct from the
// trace facility's flag of the same name.
std::atomic<uint16_t> armed{0};
std::mutex init_mutex;

// Copies src into an area of XDFC_PATH_SIZE bytes. Returns false, leaving the
// area untouched, when it would not fit.
bool CopyPath(char* area, const std::string& src) {
  if (src.size() >= XDFC_PATH_SIZE) return false;
  memcpy(area, src.c_str(), src.size() + 1);
  return true;
}

// True when the pattern's literal start (its bytes up to the first wildcard
// or non-ASCII byte, or the whole pattern) rules the name out: fnmatch could
// not match it either. Most rules of a long file are passed over this way at
// their first bytes.
bool LiteralStartDiffers(const char* pattern, const char* name) {
  for (size_t i = 0;; ++i) {
    const unsigned char c = static_cast<unsigned char>(pattern[i]);
    if (c == '\0') return name[i] != '\0';
    if (c == '*' || c == '?' || c == '[' || c >= 0x80) return false;
    if (static_cast<unsigned char>(name[i]) != c) return true;
  }
}

// Walks the rules table; returns the value of the first rule whose pattern
// matches the whole name, or null.
const char* MatchRule(const char* name) {
  size_t off = 0;
  while (off + 4 <= XDFC_FILE_REQ_SIZE && xdfc_file_req[off] != 0) {
    const size_t length = xdfc_file_req[off];
    if (length < 4 || off + length > XDFC_FILE_REQ_SIZE) break;
    const char* pattern = reinterpret_cast<const char*>(xdfc_file_req + off + 2);
    const size_t pattern_length = strnlen(pattern, length - 2);
    if (pattern_length + 3 >= length) break;
    const char* value = pattern + pattern_length + 1;
    if (strnlen(value, length - 3 - pattern_length) == length - 3 - pattern_length) break;
    if (!LiteralStartDiffers(pattern, name) && fnmatch(pattern, name, FNM_NOESCAPE) == 0) {
      return value;
    }
    off += length;
  }
  return nullptr;
}

// Searches PATH for name. On success stores the entry followed by "/" in
// path and returns true.
bool SearchPath(const char* name, char* path) {
  const char* env = SecureExecution() ? nullptr : secure_getenv("PATH");
  if (env == nullptr || *env == '\0') return false;
  const std::string list(env);
  size_t start = 0;
  while (start < list.size()) {
    size_t colon = list.find(':', start);
    if (colon == std::string::npos) colon = list.size();
    const std::string dir = list.substr(start, colon - start) + "/";
    start = colon + 1;
    const std::string candidate = dir + name;
    if (candidate.size() >= XDFC_PATH_SIZE) continue;
    xtr_trace(kTrQflSearching, candidate.c_str(), name);
    if (access(candidate.c_str(), F_OK) == 0) {
      xtr_trace(kTrQflFound, candidate.c_str());
      // The PATH entry itself, so that a name with "/" in it is appended to
      // the directory it was found from.
      CopyPath(path, dir);
      xtr_trace(kTrQflFinal, path);
      return true;
    }
  }
  return false;
}

}  // namespace

bool Resolve(const char* name, char* path, uint32_t* comprc) {
  if (xdfc_getfilepath(name, path) == 0) return true;
  *comprc = XDFC_CRC_NOT_FOUND;
  return false;
}

}  // namespace xdfc

using namespace xdfc;

extern "C" uint32_t xdfc_query_file_location(const char* pszFileName, char* pszPath,
                                             uint32_t* pulComprc) {
  EntryExit traced(kTrQflEntry, kTrQflExit);
  xtr_trace(kTrQflLooking, pszFileName);
  if (pszFileName == nullptr || pszPath == nullptr || pulComprc == nullptr) {
    if (pulComprc != nullptr) *pulComprc = XDFC_CRC_NOT_FOUND;
    return XDFC_SRC_FAILED;
  }
  if (armed.load(std::memory_order_acquire) == 0) {
    std::lock_guard<std::mutex> lock(init_mutex);
    if (armed.load(std::memory_order_relaxed) == 0) {
      const uint32_t rc = xdfc_init();
      if (rc != 0) {
        *pulComprc = rc;
        return XDFC_SRC_FAILED;
      }
      armed.store(1, std::memory_order_release);
    }
  }
  *pulComprc = XDFC_CRC_NOT_FOUND;
  const char* value = MatchRule(pszFileName);
  if (value == nullptr) return XDFC_SRC_FAILED;
  CopyPath(pszPath, value);  // a value is at most 250 bytes
  *pulComprc = 0;
  xtr_trace(kTrQflPath, pszPath);
  if (strchr(pszPath, ';') != nullptr && !SearchPath(pszFileName, pszPath)) {
    xtr_trace(kTrQflNotFound);
    *strchr(pszPath, ';') = '\0';
    const size_t length = strlen(pszPath);
    if (length == 0 || pszPath[length - 1] != '/') {
      pszPath[length] = '/';
      pszPath[length + 1] = '\0';
    }
    xtr_trace(kTrQflFinal, pszPath);
  }
  return XDFC_SRC_OK;
}

extern "C" uint32_t xdfc_getfilepath(const char* pszFileName, char* pszQFileName) {
  if (pszFileName == nullptr || pszQFileName == nullptr) return XDFC_CRC_NOT_FOUND;
  if (pszFileName[0] == '!') {
    return CopyPath(pszQFileName, pszFileName + 1) ? 0 : ENAMETOOLONG;
  }
  char dir[XDFC_PATH_SIZE] = "";
  uint32_t comprc = 0;
  xdfc_query_file_location(pszFileName, dir, &comprc);
  if (comprc != 0) {
    pszQFileName[0] = '\0';
    return comprc;
  }
  if (!CopyPath(pszQFileName, std::string(dir) + pszFileName)) {
    pszQFileName[0] = '\0';
    return ENAMETOOLONG;
  }
  return 0;
}
