// File services: the rules file "vobddfc.trm" and the rules table it fills
// (xdfc_init). Owns xdfc_file_req and the console directory.
//
// Promises:
// - Parsing never reads past a line or the file: a line that is empty or
//   has no blank after its pattern (or starts with a blank, or holds a NUL
//   byte) is skipped with a trace, and so is a rule whose record would
//   exceed 255 bytes. Blanks are spaces and tabs.
// - The console directory used in secure execution is fixed at build time
//   (ZUL_CONSOLE_DIR); no variable of the caller can move it. In secure
//   execution the rules file decides what runs as user 0, so it is only
//   trusted when it is a regular file (not a symbolic link) owned by user 0
//   and not writable by group or others, in a directory of the same kind.
// - Records that would overflow the table end the reading with 500; the
//   table then still ends with a zero record.
// - What a rules file holds reaches the trace ring (which every local user
//   can read) only when the file is readable by others: otherwise each rule
//   is traced as processed without its pattern.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "vobddfc_internal.h"

#ifndef ZUL_CONSOLE_DIR
#define ZUL_CONSOLE_DIR "/console/"
#endif

unsigned char xdfc_file_req[XDFC_FILE_REQ_SIZE];

namespace xdfc {

namespace {

constexpr char kConsoleDir[] = ZUL_CONSOLE_DIR;
static_assert(sizeof(kConsoleDir) >= 2 && kConsoleDir[0] == '/' &&
                  kConsoleDir[sizeof(kConsoleDir) - 2] == '/',
              "the console directory must be absolute and end with '/'");

constexpr char kTrInitLookCwd[] =
    "XDFCI  F: Looking for vobddfc.trm in the current directory [%s].";
constexpr char kTrInitFoundCwd[] = "XDFCI  F: Found vobddfc.trm in the current directory [%s].";
constexpr char kTrInitNotInCwd[] =
    "XDFCI  F: Could not open [%s] in the current directory [%s] (rc=%d).";
constexpr char kTrInitWillTry[] = "XDFCI  F: Will try [%s].";
constexpr char kTrInitOpenError[] = "XDFCI  F: Error on Open of [%s].(rc=%d)";
constexpr char kTrInitUntrusted[] =
    "XDFCI  F: Refusing [%s]: it must be a regular file or directory owned by user 0 and not "
    "writable by group or others.";
constexpr char kTrInitFstatError[] = "XDFCI  F: Error on fstat of VOBDDFC.TRM.(rc=%d,errno=%d )";
constexpr char kTrInitMallocError[] = "XDFCI  F: Error on malloc.(rc=%d)";
constexpr char kTrInitReadError[] = "XDFCI  F: Error on Read of VOBDDFC.TRM.(rc=%d)";
constexpr char kTrInitCloseError[] = "XDFCI  F: Error on Close of VOBDDFC.TRM.(rc=%d)";
constexpr char kTrInitProcessed[] = "XDFCI  D: Processed filename pattern=[%s]";
constexpr char kTrInitProcessedHidden[] =
    "XDFCI  D: Processed filename pattern (not shown: the rules file is not readable by others)";
constexpr char kTrInitMalformed[] = "XDFCI  F: Skipping malformed line %d of VOBDDFC.TRM.";
constexpr char kTrInitRecordTooLong[] =
    "XDFCI  F: Skipping line %d of VOBDDFC.TRM: its record would have %d bytes.";
constexpr char kTrInitTooLarge[] = "XDFCI  F: VOBDDFC.TRM is too large, %d";

// Byte classes of the rules text, so that a line is scanned in one pass.
enum ByteClass : unsigned char { kPlain, kLineEnd, kBlank, kNul, kStar };

struct ByteClasses {
  unsigned char of[256];
  constexpr ByteClasses() : of() {
    of[static_cast<unsigned char>('\r')] = kLineEnd;
    of[static_cast<unsigned char>('\n')] = kLineEnd;
    of[0x1a] = kLineEnd;
    of[static_cast<unsigned char>(' ')] = kBlank;
    of[static_cast<unsigned char>('\t')] = kBlank;
    of[0] = kNul;
    of[static_cast<unsigned char>('*')] = kStar;
  }
};
constexpr ByteClasses kClasses;

// Each "*" stands for the expansion directory; a "/" right after it is
// dropped since that directory already ends with "/". Writes the expanded
// value to out unless it is null; returns its length either way.
size_t ExpandValue(const char* value, size_t length, const std::string& dir, char* out) {
  size_t n = 0;
  for (size_t i = 0; i < length; ++i) {
    if (value[i] == '*') {
      if (out != nullptr) memcpy(out + n, dir.data(), dir.size());
      n += dir.size();
      if (i + 1 < length && value[i + 1] == '/') ++i;
    } else {
      if (out != nullptr) out[n] = value[i];
      ++n;
    }
  }
  return n;
}

// Parses the rules text into xdfc_file_req from its start and ends the table
// with a zero record. Returns 0 or XDFC_INIT_TOO_LARGE. The patterns are
// traced only when show_rules is set: the trace ring is open to every local
// user. REQUIRES: text[size] is readable and a line end, so that no scan
// needs a bound of its own.
uint32_t ParseRules(const char* text, size_t size, const std::string& expansion_dir,
                    bool show_rules) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
  size_t out = 0;
  size_t pos = 0;
  int line = 0;
  uint32_t rc = 0;
  while (pos < size) {
    if (kClasses.of[bytes[pos]] == kLineEnd) {
      ++pos;
      continue;
    }
    ++line;
    // One pass to the line end notes the first two blanks (the ends of the
    // pattern and of the value), a NUL anywhere and a "*" in the value.
    const size_t begin = pos;
    constexpr size_t kNone = SIZE_MAX;
    size_t blank = kNone;
    size_t value_end = kNone;
    bool nul = false;
    bool star = false;
    size_t i = pos;
    for (;; ++i) {
      while (kClasses.of[bytes[i]] == kPlain) ++i;
      const unsigned char c = kClasses.of[bytes[i]];
      if (c == kLineEnd) break;
      if (c == kBlank) {
        if (blank == kNone) {
          blank = i;
        } else if (value_end == kNone) {
          value_end = i;
        }
      } else if (c == kNul) {
        nul = true;
      } else if (blank != kNone && value_end == kNone) {
        star = true;
      }
    }
    pos = i;
    if (bytes[begin] == '#') continue;
    if (nul || blank == kNone || blank == begin) {
      xtr_trace(kTrInitMalformed, line);
      continue;
    }
    if (value_end == kNone) value_end = pos;
    const size_t pattern_length = blank - begin;
    const char* value = text + blank + 1;
    const size_t written_length = value_end - (blank + 1);
    const size_t value_length =
        star ? ExpandValue(value, written_length, expansion_dir, nullptr) : written_length;
    const size_t record_length = pattern_length + value_length + 4;
    if (record_length > XDFC_MAX_RECORD) {
      xtr_trace(kTrInitRecordTooLong, line, static_cast<int>(record_length));
      continue;
    }
    if (out + record_length + 1 > XDFC_FILE_REQ_SIZE) {
      xtr_trace(kTrInitTooLarge, static_cast<int>(size));
      rc = XDFC_INIT_TOO_LARGE;
      break;
    }
    unsigned char* record = xdfc_file_req + out;
    char* pattern = reinterpret_cast<char*>(record + 2);
    char* stored_value = pattern + pattern_length + 1;
    record[0] = static_cast<unsigned char>(record_length);
    record[1] = 0;
    memcpy(pattern, text + begin, pattern_length);
    pattern[pattern_length] = '\0';
    if (star) {
      ExpandValue(value, written_length, expansion_dir, stored_value);
    } else {
      memcpy(stored_value, value, written_length);
    }
    stored_value[value_length] = '\0';
    out += record_length;
    if (show_rules) {
      xtr_trace(kTrInitProcessed, pattern);
    } else {
      xtr_trace(kTrInitProcessedHidden);
    }
  }
  xdfc_file_req[out] = 0;
  return rc;
}

bool Trusted(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens the rules file of the console directory for a process in secure
// execution: the directory and the file must be owned by user 0 and closed
// to writes by group and others, and the file must not be a symbolic link.
// Returns the descriptor, or -1 with errno set.
int OpenTrustedRules(const char* dir, const char* full_name) {
  const int dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return -1;
  struct stat st;
  if (fstat(dir_fd, &st) != 0) {
    const int saved = errno;
    close(dir_fd);
    errno = saved;
    return -1;
  }
  if (!S_ISDIR(st.st_mode) || !Trusted(st)) {
    xtr_trace(kTrInitUntrusted, dir);
    close(dir_fd);
    errno = EACCES;
    return -1;
  }
  const int fd = openat(dir_fd, XDFC_RULES_FILE, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  const int saved = errno;
  close(dir_fd);
  errno = saved;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !Trusted(st))) {
    xtr_trace(kTrInitUntrusted, full_name);
    close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

// Reads the whole open rules file and parses it. Closes fd.
uint32_t ReadRules(int fd, const std::string& expansion_dir) {
  struct stat st;
  const int fstat_rc = fstat(fd, &st);
  if (fstat_rc != 0 || st.st_size < 0) {
    const int saved = fstat_rc != 0 ? errno : EINVAL;
    xtr_trace(kTrInitFstatError, fstat_rc, saved);
    close(fd);
    return static_cast<uint32_t>(saved);
  }
  const size_t size = static_cast<size_t>(st.st_size);
  // One byte more for the line end that ends the parser's scans.
  char* text = static_cast<char*>(malloc(size + 1));
  if (text == nullptr) {
    const int saved = errno != 0 ? errno : ENOMEM;
    xtr_trace(kTrInitMallocError, saved);
    close(fd);
    return static_cast<uint32_t>(saved);
  }
  text[size] = '\n';
  if (size > 0) {
    errno = 0;
    const ssize_t got = read(fd, text, size);
    if (got < 0 || static_cast<size_t>(got) != size) {
      // A short read without an error still must not count as success.
      const int saved = got < 0 && errno != 0 ? errno : EIO;
      xtr_trace(kTrInitReadError, saved);
      free(text);
      close(fd);
      return static_cast<uint32_t>(saved);
    }
  }
  if (close(fd) != 0) {
    const int saved = errno;
    xtr_trace(kTrInitCloseError, saved);
    free(text);
    return static_cast<uint32_t>(saved);
  }
  const uint32_t rc = ParseRules(text, size, expansion_dir, (st.st_mode & S_IROTH) != 0);
  free(text);
  return rc;
}

}  // namespace

bool SecureExecution() { return getauxval(AT_SECURE) != 0; }

}  // namespace xdfc

using namespace xdfc;

extern "C" uint32_t xdfc_init(void) {
  const bool secure = SecureExecution();
  std::string expansion_dir;
  int fd = -1;
  if (!secure) {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) {
      expansion_dir = std::string(cwd) + "/";
      xtr_trace(kTrInitLookCwd, expansion_dir.c_str());
      fd = open(XDFC_RULES_FILE, O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        xtr_trace(kTrInitFoundCwd, expansion_dir.c_str());
      } else {
        xtr_trace(kTrInitNotInCwd, XDFC_RULES_FILE, expansion_dir.c_str(), errno);
      }
    } else {
      xtr_trace(kTrInitNotInCwd, XDFC_RULES_FILE, "", errno);
    }
  }
  if (fd < 0) {
    const char* env = secure ? nullptr : secure_getenv("CONSOLE_PATH");
    expansion_dir = env != nullptr ? env : kConsoleDir;
    const std::string name = expansion_dir + XDFC_RULES_FILE;
    xtr_trace(kTrInitWillTry, name.c_str());
    fd = secure ? OpenTrustedRules(expansion_dir.c_str(), name.c_str())
                : open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      const int saved = errno;
      xtr_trace(kTrInitOpenError, name.c_str(), saved);
      return static_cast<uint32_t>(saved);
    }
  }
  return ReadRules(fd, expansion_dir);
}
