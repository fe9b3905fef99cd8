// File services: rules file and lookup, file operations, directory listings.
//
// Choices where the behaviour was open:
// - A rules line that is empty or has no blank after its pattern (or starts
//   with a blank, or holds a NUL byte) is skipped with a trace; parsing never
//   reads past the line or the file. A rule whose record would exceed 255
//   bytes is skipped with a trace. Blanks are spaces and tabs.
// - The console directory used in secure execution is fixed at build time
//   (ZUL_CONSOLE_DIR); no variable of the caller can move it. In secure
//   execution the rules file decides what runs as user 0, so it is only
//   trusted when it is a regular file (not a symbolic link) owned by user 0
//   and not writable by group or others, in a directory of the same kind.
// - A search name without "/" lists the current directory. "." and ".." are
//   never listed: they are not files of the directory.
// - A listed file that cannot be opened keeps its 78-byte record: the name,
//   and size, date and time from its status when that can still be had,
//   blanks otherwise.
// - Free space beyond 32 bits saturates in xdfc_disk_space2, and file sizes
//   beyond 32 bits saturate in xdfc_query_file_size. The size field of a
//   listing record saturates at 9999999999, its widest value.
// - Positions of random I/O are 32-bit: a seek to a position that does not
//   fit fails with EOVERFLOW, and a transfer stops where the position would
//   stop fitting (nothing at all can be moved from 0xFFFFFFFF: EOVERFLOW).
#include "vobddfc.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "vobdtrac.h"

#ifndef ZUL_CONSOLE_DIR
// A build may define its own directory here. The value has to be a string literal, because
// kConsoleDir is an array initialised from it, and it has to pass the static_assert that follows
// kConsoleDir.
#define ZUL_CONSOLE_DIR "/console/"
#endif

// The parsed rules, packed one after another. A record is its own length in one byte, a zero byte,
// the pattern with its NUL and the value with its NUL; a length of zero ends the table. ParseRules
// writes it, MatchRule reads it without a lock, and the armed flag is what makes that order hold
// between threads.
unsigned char xdfc_file_req[XDFC_FILE_REQ_SIZE];

#ifdef XDFC_TEST_SEAMS
extern "C" {
// Test builds can replace these two pointers. Only OpenStream and Pause go through them, so they
// affect the opens of xdfc_search_file_open2 and its waits; xdfc_file_copy calls fopen directly
// and is not reached.
FILE* (*xdfc_seam_fopen)(const char*, const char*) = fopen;
int (*xdfc_seam_nanosleep)(const struct timespec*, struct timespec*) = nanosleep;
}
#endif

namespace {

#ifdef XDFC_TEST_SEAMS
FILE* OpenStream(const char* path, const char* mode) { return xdfc_seam_fopen(path, mode); }
void Pause(const struct timespec* pause) { xdfc_seam_nanosleep(pause, nullptr); }
#else
FILE* OpenStream(const char* path, const char* mode) { return fopen(path, mode); }
void Pause(const struct timespec* pause) { nanosleep(pause, nullptr); }
#endif

// An open that meets EBUSY is tried this often in all, this far apart.
constexpr int kBusyAttempts = 30;
// One millisecond. The retry loop stops before pausing after its last attempt, so 30 attempts ask
// for 29 pauses, about 29 ms of sleep, before EBUSY is given back to the caller.
constexpr long kBusyPauseNs = 1000000;

// Widest value of a listing record's size field.
constexpr uint64_t kListSizeMax = 9999999999ull;

constexpr char kConsoleDir[] = ZUL_CONSOLE_DIR;
// sizeof counts the closing NUL, so the last character is at sizeof - 2. For "/" the size is 2 and
// the same character passes as both first and last. The final "/" is needed because xdfc_init
// appends the rules file name without a separator.
static_assert(sizeof(kConsoleDir) >= 2 && kConsoleDir[0] == '/' &&
                  kConsoleDir[sizeof(kConsoleDir) - 2] == '/',
              "the console directory must be absolute and end with '/'");

// ---- Trace texts. Every text the file services record is defined here. ----
// Arguments of "%ld" and "%lx" are passed as long, all others as int.

// Initialisation.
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
constexpr char kTrInitMalformed[] = "XDFCI  F: Skipping malformed line %d of VOBDDFC.TRM.";
constexpr char kTrInitRecordTooLong[] =
    "XDFCI  F: Skipping line %d of VOBDDFC.TRM: its record would have %d bytes.";
constexpr char kTrInitTooLarge[] = "XDFCI  F: VOBDDFC.TRM is too large, %d";

// Lookup.
constexpr char kTrQflEntry[] = "XDFCQFLT: -> xdfc_query_file_location";
constexpr char kTrQflExit[] = "XDFCQFLT: <- xdfc_query_file_location";
constexpr char kTrQflLooking[] = "XDFCQFLF: Looking for [%s]";
constexpr char kTrQflPath[] = "XDFCQFLF: Path is [%s]";
constexpr char kTrQflSearching[] = "XDFCQFLD: searching path [%s] for [%s].";
constexpr char kTrQflFound[] = "XDFCQFLD: file found. szFQName is '%s'";
constexpr char kTrQflNotFound[] = "XDFCQFLD: file not found along path. Using first path.";
constexpr char kTrQflFinal[] = "XDFCQFLF: Final Path is [%s]";

// File operations.
constexpr char kTrHardError[] = "XDFCHE F: HARDWARE ERROR! uErrorID=%d, ulComprc=%ld";
constexpr char kTrSfoEntry[] = "XDFCSFOT: -> xdfc_search_file_open";
constexpr char kTrSfoExit[] = "XDFCSFOT: <- xdfc_search_file_open";
constexpr char kTrSfo2Entry[] = "XDFCSFOT: -> xdfc_search_file_open2";
constexpr char kTrSfo2Exit[] = "XDFCSFOT: <- xdfc_search_file_open2";
constexpr char kTrSfoExistsNoOpen[] =
    "XDFCSFOF: uOpenFlag=0X%X file exists but did not specify XDFC_E_OPEN or XDFC_E_REPLACE";
constexpr char kTrSfoMissingNoCreate[] =
    "XDFCSFOF: uOpenFlag=0X%X file did not exist and did not specify XDFC_DE_CREAT";
constexpr char kTrSfoExists[] = "XDFCSFOF: uOpenFlag=0X%X exists=%d";
constexpr char kTrSfoMode[] = "XDFCSFOF: open flags [%s] for file [%s]";
constexpr char kTrSfoFcntl[] = "XDFCSFOF: Error on fcntl. iRc=%d, errno=%d";
constexpr char kTrSfoOpening[] = "XDFCSFOF: Opening file [%s], rc=%lx, file ptr=%p, errno=%d";
constexpr char kTrCfEntry[] = "XDFCCF T: -> xdfc_close_file";
constexpr char kTrCfExit[] = "XDFCCF T: <- xdfc_close_file";
constexpr char kTrCfResult[] = "XDFCCF F: filehandle=%p, src=%X, crc=%X";
constexpr char kTrReadEntry[] = "XDFCRR T: -> xdfc_read";
constexpr char kTrReadExit[] = "XDFCRR T: <- xdfc_read";
constexpr char kTrWriteEntry[] = "XDFCRW T: -> xdfc_write";
constexpr char kTrWriteExit[] = "XDFCRW T: <- xdfc_write";
constexpr char kTrRandReadEntry[] = "XDFCRR T: -> xdfc_random_read";
constexpr char kTrRandReadExit[] = "XDFCRR T: <- xdfc_random_read";
constexpr char kTrRandWriteEntry[] = "XDFCRW T: -> xdfc_random_write";
constexpr char kTrRandWriteExit[] = "XDFCRW T: <- xdfc_random_write";
constexpr char kTrFreadError[] = "XDFCRR F: fread error rc=%d";
constexpr char kTrFwriteError[] = "XDFCRR F: fwrite error rc=%d";
constexpr char kTrBadRefPoint[] =
    "XDFCRR F: invalid Reference Point of %d, using beginning of file";
constexpr char kTrReadSeekError[] = "XDFCRR F: SetFilePtr error, errno is %d";
// The fh value is the low 32 bits of the FILE pointer, see PointerBits, so it only helps to tell
// streams apart in a trace.
constexpr char kTrReadSeekDetail[] = "XDFCRR F: fh=%X, rp=%d, offset=%d, np=%d";
constexpr char kTrWriteSeekError[] = "XDFCRW F: SetFilePtr error, errno is %d";
constexpr char kTrWriteSeekDetail[] = "XDFCRW F: fh=%X, rp=%d, offset=%d, np=%d";
constexpr char kTrEndOfFile[] = "XDFCRR F: End of file reached";
constexpr char kTrDfEntry[] = "XDFCDF T: -> xdfc_delete_file";
constexpr char kTrDfExit[] = "XDFCDF T: <- xdfc_delete_file";
constexpr char kTrDfName[] = "XDFCDF F: filename=[%s]";
constexpr char kTrDfResult[] = "XDFCDF F: filename=[%s], src=%X, crc=%X";
constexpr char kTrFcEntry[] = "XDFCFC T: -> xdfc_file_copy";
constexpr char kTrFcExit[] = "XDFCFC T: <- xdfc_file_copy";
constexpr char kTrFcSrc[] = "XDFCFC F: File copy src file [%s]";
constexpr char kTrFcTgt[] = "XDFCFC F: File copy tgt file [%s]";
constexpr char kTrFcFlags[] = "XDFCFC F: File copy open flags = [%s]";
constexpr char kTrFcSrcOpen[] = "XDFCFC F: File copy src file open error %d";
constexpr char kTrFcTgtOpen[] = "XDFCFC F: File copy tgt file open error %d";
constexpr char kTrFcSameFile[] = "XDFCFC F: File copy src and tgt are the same file [%s]";
constexpr char kTrFcIoError[] = "XDFCFC F: File copy for [%s] I/O error detected, error code is %d";
constexpr char kTrQfsEntry[] = "XDFCQFST: -> xdfc_query_file_size";
constexpr char kTrQfsExit[] = "XDFCQFST: <- xdfc_query_file_size";
constexpr char kTrQfdEntry[] = "XDFCQFDT: -> xdfc_query_file_date";
constexpr char kTrQfdExit[] = "XDFCQFDT: <- xdfc_query_file_date";
constexpr char kTrQueryOpenError[] = "XDFCI  F: Error on Open of [%s].(errno = %d)";
constexpr char kTrQfsFstatError[] = "XDFCQFSF: Error on fstat of [%s].(rc=%d, errno = %d)";
constexpr char kTrQfdFstatError[] = "XDFCQFDF: Error on fstat of [%s].(rc=%d, errno = %d)";
constexpr char kTrDsEntry[] = "XDFCQDST: -> xdfc_disk_space";
constexpr char kTrDsExit[] = "XDFCQDST: <- xdfc_disk_space";
constexpr char kTrDs2Entry[] = "XDFCQDST: -> xdfc_disk_space2";
constexpr char kTrDs2Exit[] = "XDFCQDST: <- xdfc_disk_space2";
constexpr char kTrDsUnits[] = "XDFC___D: units avail  - %d";
constexpr char kTrDsSector[] = "XDFC___D: bytes/sector - %d";
constexpr char kTrDsKb[] = "XDFC___D: KilloBytes(Avail) - %d(x%x)";
constexpr char kTrDsBytesResult[] = "XDFCQDSF: drive=%s, Byte free space=%ld, src=%X, crc=%X";
constexpr char kTrDsKbResult[] = "XDFCQDSF: drive=%s, KB free space=%ld, src=%X, crc=%X";

// Listings.
constexpr char kTrLfEntry[] = "XDFCLF T: -> xdfc_list_file";
constexpr char kTrLfExit[] = "XDFCLF T: <- xdfc_list_file";
constexpr char kTrLfListing[] = "XDFCLF F:   Listing files matching [%s]";
constexpr char kTrLfOpendir[] = "XDFCLF F: opendir failed with errno of %d";
constexpr char kTrLfReaddir[] = "XDFCLF F: readdir failed with errno of %d";
constexpr char kTrLfResult[] = "XDFCLF F: search name=[%s], sysrc=%X, comprc=%X";
constexpr char kTrLfOpenEntry[] = "XDFCLFMF: open error in list_file for [%s],errno is %d";
constexpr char kTrLfAddEntry[] = "XDFCAFEF: error on xdfc_write in add_file_entry. src=%d, crc=%d";
constexpr char kTrLfmEntry[] = "XDFCLFMT: -> xdfc_list_file_mem";
constexpr char kTrLfmExit[] = "XDFCLFMT: <- xdfc_list_file_mem";
constexpr char kTrLfmListing[] = "XDFCLFMF:   Listing files matching [%s]";
constexpr char kTrLfmOpendir[] = "XDFCLFMF: List_file_mem error in opendir of  %d";
constexpr char kTrLfmReaddir[] = "XDFCLFMF: List_file_mem error in readdir of  %d";

// ---- Rules file ----------------------------------------------------------

// Set once the rules table has been read successfully. Distinct from the
// trace facility's flag of the same name.
std::atomic<uint16_t> armed{0};
// Serialises the first load of the rules. Once armed is 1 the lookups no longer take it, so it
// does not protect the table against later changes.
std::mutex init_mutex;

// The kernel fixes this value when the program is started, so it stays the same after the process
// changes its user IDs. A comparison of real and effective IDs would not.
bool SecureExecution() { return getauxval(AT_SECURE) != 0; }

// The character 0x1A counts as one more line end, not as the end of the file: text that follows it
// is parsed as further lines.
bool IsLineEnd(char c) { return c == '\r' || c == '\n' || c == '\x1a'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Each "*" stands for the expansion directory; a "/" right after it is
// dropped since that directory already ends with "/".
std::string ExpandValue(const char* value, size_t length, const std::string& dir) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    if (value[i] == '*') {
      out += dir;
      if (i + 1 < length && value[i + 1] == '/') ++i;
    } else {
      out += value[i];
    }
  }
  return out;
}

// Parses the rules text into xdfc_file_req from its start and ends the table
// with a zero record. Returns 0 or XDFC_INIT_TOO_LARGE.
uint32_t ParseRules(const char* text, size_t size, const std::string& expansion_dir) {
  // Offset of the next record. One byte beyond it is kept free at all times, so the closing zero
  // fits however the loop ends.
  size_t out = 0;
  size_t pos = 0;
  int line = 0;
  uint32_t rc = 0;
  while (pos < size) {
    // Line ends are consumed one at a time, so CR LF pairs and empty lines vanish here without a
    // trace and without being counted.
    if (IsLineEnd(text[pos])) {
      ++pos;
      continue;
    }
    ++line;
    size_t eol = pos;
    while (eol < size && !IsLineEnd(text[eol])) ++eol;
    // The text has no closing NUL, so each step below is bounded by line_length. That length is at
    // least 1 because the line-end test has already failed for the first character, which makes
    // begin[0] readable.
    const char* begin = text + pos;
    const size_t line_length = eol - pos;
    pos = eol;
    if (begin[0] == '#') continue;
    // Pattern and value are stored as NUL-terminated strings. A NUL inside one would make
    // MatchRule see the pattern end early and take the wrong bytes for the value.
    if (memchr(begin, '\0', line_length) != nullptr) {
      xtr_trace(kTrInitMalformed, line);
      continue;
    }
    size_t blank = 0;
    while (blank < line_length && !IsBlank(begin[blank])) ++blank;
    if (blank == 0 || blank == line_length) {
      xtr_trace(kTrInitMalformed, line);
      continue;
    }
    // The value runs from just after the first blank to the next blank or the end of the line. The
    // rest of the line is ignored, so it can hold a remark. Exactly one blank has to separate
    // pattern and value: with two, the value is the empty text between them.
    size_t value_end = blank + 1;
    while (value_end < line_length && !IsBlank(begin[value_end])) ++value_end;
    const std::string pattern(begin, blank);
    const std::string value =
        ExpandValue(begin + blank + 1, value_end - (blank + 1), expansion_dir);
    // The 4 extra bytes are the length byte, the zero byte and the two NULs. Pattern "*.log" with
    // value "/tmp/" takes 5 + 5 + 4 = 14. The limit exists because the length has to fit in the
    // single byte record[0].
    const size_t record_length = pattern.size() + value.size() + 4;
    if (record_length > XDFC_MAX_RECORD) {
      xtr_trace(kTrInitRecordTooLong, line, static_cast<int>(record_length));
      continue;
    }
    // The extra 1 is the closing zero. Rules stored so far stay in the table and are ended
    // properly, but the nonzero result makes xdfc_init fail, so the lookup does not go on to use
    // them.
    if (out + record_length + 1 > XDFC_FILE_REQ_SIZE) {
      xtr_trace(kTrInitTooLarge, static_cast<int>(size));
      rc = XDFC_INIT_TOO_LARGE;
      break;
    }
    unsigned char* record = xdfc_file_req + out;
    record[0] = static_cast<unsigned char>(record_length);
    record[1] = 0;
    // The pattern starts at offset 2 and ends with its NUL, which puts the value at 3 + pattern
    // size. MatchRule computes the same offsets, so both have to change together.
    memcpy(record + 2, pattern.c_str(), pattern.size() + 1);
    memcpy(record + 3 + pattern.size(), value.c_str(), value.size() + 1);
    out += record_length;
    xtr_trace(kTrInitProcessed, pattern.c_str());
  }
  // Needed also when no rule was stored. After a repeated load, bytes of older records may remain
  // behind this zero, where the walk does not get to them.
  xdfc_file_req[out] = 0;
  return rc;
}

// Looks only at the owner and the write bits. The type has to be tested separately, which is why
// the callers pair it with S_ISDIR or S_ISREG.
bool Trusted(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens the rules file of the console directory for a process in secure
// execution: the directory and the file must be owned by user 0 and closed
// to writes by group and others, and the file must not be a symbolic link.
// Returns the descriptor, or -1 with errno set.
int OpenTrustedRules(const char* dir, const char* full_name) {
  // The directory is opened first and everything after that goes through the descriptor. The
  // directory that is checked is therefore the one the file is opened from, even if the path is
  // renamed in between.
  const int dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return -1;
  struct stat st;
  if (fstat(dir_fd, &st) != 0) {
    // close may change errno, and the caller reports errno as the reason for the failure.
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
  // O_NOFOLLOW makes the open fail if the last name is a symbolic link. O_NONBLOCK keeps the open
  // from waiting when the name is a FIFO, so that the type test below gets its turn to reject it;
  // it does not change how a regular file is read.
  const int fd = openat(dir_fd, XDFC_RULES_FILE, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  const int saved = errno;
  close(dir_fd);
  errno = saved;
  // These checks use the open descriptor, not the name, so they describe the file that will be
  // read. A failure of fstat itself is reported as EACCES too.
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
  // This function owns fd from here on and closes it once on each way out, so the caller must not
  // touch it again.
  struct stat st;
  const int fstat_rc = fstat(fd, &st);
  if (fstat_rc != 0 || st.st_size < 0) {
    const int saved = fstat_rc != 0 ? errno : EINVAL;
    xtr_trace(kTrInitFstatError, fstat_rc, saved);
    close(fd);
    return static_cast<uint32_t>(saved);
  }
  // The size is taken once and read in a single call. A file that shrinks in the meantime gives a
  // short read and fails with EIO; bytes added later are not seen. An empty file skips the read
  // and parses to an empty table, which is a success in which no name has a rule.
  const size_t size = static_cast<size_t>(st.st_size);
  char* text = nullptr;
  if (size > 0) {
    text = static_cast<char*>(malloc(size));
    if (text == nullptr) {
      const int saved = errno != 0 ? errno : ENOMEM;
      xtr_trace(kTrInitMallocError, saved);
      close(fd);
      return static_cast<uint32_t>(saved);
    }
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
  // Parsing waits until the close has succeeded, so a failure up to here leaves the rules table as
  // it was.
  if (close(fd) != 0) {
    const int saved = errno;
    xtr_trace(kTrInitCloseError, saved);
    free(text);
    return static_cast<uint32_t>(saved);
  }
  const uint32_t rc = ParseRules(text, size, expansion_dir);
  free(text);
  return rc;
}

// ---- Lookup helpers -------------------------------------------------------

// Copies src into an area of XDFC_PATH_SIZE bytes. Returns false, leaving the
// area untouched, when it would not fit.
bool CopyPath(char* area, const std::string& src) {
  // The comparison is >= because the closing NUL needs a byte as well: the longest text that fits
  // has XDFC_PATH_SIZE - 1 characters.
  if (src.size() >= XDFC_PATH_SIZE) return false;
  memcpy(area, src.c_str(), src.size() + 1);
  return true;
}

// Walks the rules table; returns the value of the first rule whose pattern
// matches the whole name, or null.
const char* MatchRule(const char* name) {
  // Rules are tried in file order and the first match wins, so a specific pattern has to stand
  // before a general one. Each length is checked before it is used, so a damaged record ends the
  // walk instead of leading it out of the table.
  size_t off = 0;
  while (off + 4 <= XDFC_FILE_REQ_SIZE && xdfc_file_req[off] != 0) {
    const size_t length = xdfc_file_req[off];
    if (length < 4 || off + length > XDFC_FILE_REQ_SIZE) break;
    const char* pattern = reinterpret_cast<const char*>(xdfc_file_req + off + 2);
    // Searches for the NUL within the bytes left after the two leading ones. If there is none, the
    // result is length - 2, and the next test ends the walk.
    const size_t pattern_length = strnlen(pattern, length - 2);
    if (pattern_length + 3 >= length) break;
    const char* value = pattern + pattern_length + 1;
    // The value's area is length - 3 - pattern_length bytes and has to contain a NUL. For the
    // 14-byte record of "*.log" and "/tmp/" it is 6 bytes, strnlen gives 5, and the record is
    // accepted; a result of 6 would mean an unterminated value.
    if (strnlen(value, length - 3 - pattern_length) == length - 3 - pattern_length) break;
    // Without FNM_PATHNAME a "*" also matches "/", so "*.log" applies to "sub/a.log". FNM_NOESCAPE
    // makes a backslash an ordinary character.
    if (fnmatch(pattern, name, FNM_NOESCAPE) == 0) return value;
    off += length;
  }
  return nullptr;
}

// Searches PATH for name. On success stores the entry followed by "/" in
// path and returns true.
bool SearchPath(const char* name, char* path) {
  // In secure execution PATH comes from a less privileged caller, so it is not used at all. The
  // search then fails and the lookup falls back to the first directory of the rule.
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
    // An entry that is too long is passed over and the search goes on. Since dir is no longer than
    // the candidate, the later CopyPath of dir is sure to fit.
    if (candidate.size() >= XDFC_PATH_SIZE) continue;
    xtr_trace(kTrQflSearching, candidate.c_str(), name);
    // Tests only that the name exists. Whether it can be opened is found out by the open that
    // follows the lookup.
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

// ---- File operation helpers ----------------------------------------------

uint32_t Errno() { return static_cast<uint32_t>(errno); }

// Completion code and trace for a read that failed with errno set.
uint32_t ReadFailed(uint32_t* comprc) {
  *comprc = Errno();
  xtr_trace(kTrFreadError, errno);
  return XDFC_SRC_FAILED;
}

// Completion code and trace for a write that failed with errno set; a full
// disk has its own code and is not traced.
uint32_t WriteFailed(uint32_t* comprc) {
  const int error = errno;
  *comprc = error == ENOSPC ? XDFC_CRC_DISK_FULL : static_cast<uint32_t>(error);
  if (error != ENOSPC) xtr_trace(kTrFwriteError, error);
  return XDFC_SRC_FAILED;
}

int Whence(uint32_t ref_point) {
  switch (ref_point) {
    case XDFC_FROM_CURRENT:
      return SEEK_CUR;
    case XDFC_FROM_END:
      return SEEK_END;
    case XDFC_FROM_START:
      return SEEK_SET;
    default:
      xtr_trace(kTrBadRefPoint, static_cast<int>(ref_point));
      return SEEK_SET;
  }
}

// 4294967296, one more than fits, becomes 4294967295, where a plain cast would give 0 and make a
// huge value look empty.
uint32_t Saturate32(uint64_t v) {
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

unsigned PointerBits(const void* p) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

// Moves a random read or write to its place and readies the stream for it.
// A failed move sets *comprc and traces with the caller's texts; a null file
// fails as EINVAL. The position must fit the 32 bits it is reported in: a
// place past 0xFFFFFFFF, or a transfer that could move no byte without
// passing it, fails as EOVERFLOW. *length is cut so that the position after
// the transfer still fits.
bool SeekForRandomIo(FILE* file, uint32_t ref_point, int32_t offset, const char* error_text,
                     const char* detail_text, uint32_t* length, uint32_t* new_position,
                     uint32_t* comprc) {
  // Worked out before the null test, so an unknown reference point is traced for a null file as
  // well.
  const int whence = Whence(ref_point);
  int error = 0;
  off_t place = -1;
  if (file == nullptr) {
    error = EINVAL;
  } else if (fseeko(file, offset, whence) != 0 || (place = ftello(file)) < 0) {
    error = errno;
  } else if (static_cast<uint64_t>(place) > 0xFFFFFFFFull ||
             (static_cast<uint64_t>(place) == 0xFFFFFFFFull && *length > 0)) {
    error = EOVERFLOW;
  }
  if (error != 0) {
    *comprc = static_cast<uint32_t>(error);
    xtr_trace(error_text, error);
    // On failure *new_position is read here and not written, so the caller has to give it a value
    // before the call. The trace shows that old value.
    xtr_trace(detail_text, PointerBits(file), static_cast<int>(ref_point), offset,
              static_cast<int>(*new_position));
    return false;
  }
  *comprc = 0;
  *new_position = static_cast<uint32_t>(place);
  // Number of bytes that can be moved before the position reaches 0xFFFFFFFF. From 0xFFFFFFF0 it
  // is 15, so a request for 100 bytes is cut to 15 and ends exactly at 0xFFFFFFFF.
  const uint32_t room = 0xFFFFFFFFu - *new_position;
  if (*length > room) *length = room;
  // The callers decide by ferror after a short transfer. An error flag left from an earlier
  // operation would make a harmless short read look failed, and an old errno would be reported as
  // its reason.
  clearerr(file);
  errno = 0;
  return true;
}

// Opens the resolved file for its status without blocking on a FIFO or
// taking a terminal.
int OpenForStatus(const char* path) {
  // The file has to be readable for this to succeed, even though only its status is wanted. The
  // caller closes the descriptor.
  return open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

// Free kilobytes of the file system holding path, in 64 bits.
bool FreeKilobytes(const char* path, uint64_t* kilobytes) {
  // Sizes are scaled in the order that loses least: below 1024 the product comes first, so 3
  // blocks of 512 bytes give 1 KB and not 0. From 1024 up the division comes first, so blocks of
  // 4096 count 4 KB each and the product is no larger than the result.
  struct statfs fs;
  if (statfs(path, &fs) != 0) return false;
  // f_bfree counts fragments where the file system has them.
  const uint64_t block =
      fs.f_frsize != 0 ? static_cast<uint64_t>(fs.f_frsize) : static_cast<uint64_t>(fs.f_bsize);
  // f_bfree also includes blocks that a file system reserves for privileged users, so an ordinary
  // user may be able to write less than is reported.
  const uint64_t blocks = static_cast<uint64_t>(fs.f_bfree);
  // The traced numbers are cut to int and can look wrong on large file systems; the result is
  // computed from the 64-bit values.
  xtr_trace(kTrDsUnits, static_cast<int>(blocks));
  xtr_trace(kTrDsSector, static_cast<int>(block));
  *kilobytes = block < 1024 ? blocks * block / 1024 : block / 1024 * blocks;
  return true;
}

// ---- Listing helpers ------------------------------------------------------

// Splits a search name at its last "/" into directory and pattern.
void SplitSearchName(const char* search, std::string* dir, std::string* pattern) {
  // "/var/a*" splits into "/var" and "a*", "/a*" into "/" and "a*", and "a*" into "." and "a*". A
  // name that ends in "/" leaves an empty pattern, which matches no entry.
  const char* slash = strrchr(search, '/');
  if (slash == nullptr) {
    *dir = ".";
    *pattern = search;
  } else {
    *dir = slash == search ? std::string("/") : std::string(search, slash - search);
    *pattern = slash + 1;
  }
}

bool Listed(const char* name, const std::string& pattern) {
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  // FNM_PERIOD is not set, so a pattern "*" also lists names that start with a dot.
  return fnmatch(pattern.c_str(), name, FNM_NOESCAPE) == 0;
}

// Writes the last `size` decimal digits of n right-aligned into
// buffer[0..size-1]; positions left of the number are left untouched.
void putldn(char* buffer, uint64_t n, int size) {
  // Works from the right. With size 7, 42 fills positions 5 and 6 only, so callers set the buffer
  // to blanks first. The do loop writes a "0" for zero. Digits that do not fit are dropped from
  // the left, which is why FillFromStatus caps the size before the call.
  int i = size - 1;
  do {
    buffer[i--] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0 && i >= 0);
}

// Keeps the leading zero, so 5 becomes "05". Dates and minutes use this; the hour goes through
// putldn and keeps a blank instead.
void PutTwoDigits(char* buffer, int n) {
  buffer[0] = static_cast<char>('0' + (n / 10) % 10);
  buffer[1] = static_cast<char>('0' + n % 10);
}

// Turns a 0 to 23 hour into the 12-hour clock and its letter.
void xdfc_convert_hour(unsigned* puHour, char* pcAmPm) {
  // 0 stays 0 with "a", 12 stays 12 with "p", and 13 becomes 1 with "p". Midnight is therefore
  // shown as hour 0, not 12.
  if (*puHour < 12) {
    *pcAmPm = 'a';
  } else {
    *pcAmPm = 'p';
    if (*puHour > 12) *puHour -= 12;
  }
}

void FillFromStatus(xdfc_list_file_templ* rec, const struct stat& st) {
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  putldn(rec->num_of_bytes, size > kListSizeMax ? kListSizeMax : size, 10);
  struct tm tm;
  // This is the time of the last status change, which also moves when the mode, owner or link
  // count changes, not just the content. xdfc_query_file_date uses the same field, so the two
  // agree.
  const time_t t = st.st_ctime;
  // If the time cannot be converted, the record keeps its size and its date and time stay blank.
  if (localtime_r(&t, &tm) == nullptr) return;
  // Position 0 of the date is left blank as a separator from the field before it. The month counts
  // from 0 and the year from 1900, so 5 March 2024 (tm_mon 2, tm_year 124) is written as
  // "03-05-24".
  PutTwoDigits(rec->file_date + 1, tm.tm_mon + 1);
  rec->file_date[3] = '-';
  PutTwoDigits(rec->file_date + 4, tm.tm_mday);
  rec->file_date[6] = '-';
  PutTwoDigits(rec->file_date + 7, tm.tm_year % 100);
  unsigned hour = static_cast<unsigned>(tm.tm_hour);
  char am_pm = 'a';
  xdfc_convert_hour(&hour, &am_pm);
  // 13:05 gives hour 1, so the field reads two blanks, "1:05p" and the newline. Only the columns
  // for hour, colon, minutes and letter are written here; the newline was set before.
  putldn(rec->file_time + 1, hour, 2);
  rec->file_time[3] = ':';
  PutTwoDigits(rec->file_time + 4, tm.tm_min);
  rec->file_time[6] = am_pm;
}

// Fills one record, which the caller has set to blanks.
void xdfc_fill_data_struct(xdfc_list_file_templ* pxdfc_list, const char* name,
                           const std::string& dir) {
  // A name longer than its column is cut and no NUL is stored. Records have a fixed width, so
  // readers have to go by position.
  const size_t name_length = strlen(name);
  memcpy(pxdfc_list->filename, name,
         name_length < XDFC_LIST_NAME_WIDTH ? name_length : XDFC_LIST_NAME_WIDTH);
  // Set before the file is opened, so that a record whose file gives no status still ends its
  // line.
  pxdfc_list->file_time[7] = '\n';
  const std::string path = dir + "/" + name;
  struct stat st;
  const int fd = OpenForStatus(path.c_str());
  if (fd < 0) {
    xtr_trace(kTrLfOpenEntry, name, errno);
    // stat needs no read permission on the file itself, so an unreadable file can still show its
    // size and date.
    if (stat(path.c_str(), &st) == 0) FillFromStatus(pxdfc_list, st);
    return;
  }
  if (fstat(fd, &st) == 0) FillFromStatus(pxdfc_list, st);
  close(fd);
}

uint32_t xdfc_add_file_entry(FILE* pfileFile, const xdfc_list_file_templ* pxdfc_list,
                             uint32_t* pulComprc) {
  uint32_t written = 0;
  // Items of one byte make the written count a number of bytes, so a record that was only partly
  // written can be recognised below.
  const uint32_t src =
      xdfc_write(pxdfc_list, 1, XDFC_LIST_RECORD_SIZE, pfileFile, &written, pulComprc);
  if (written < XDFC_LIST_RECORD_SIZE && ferror(pfileFile)) {
    const int saved = errno;
    *pulComprc = static_cast<uint32_t>(saved);
    xtr_trace(kTrLfAddEntry, ferror(pfileFile), saved);
    return XDFC_SRC_FAILED;
  }
  return src;
}

// Writes the 8-byte count line at the stream's position.
uint32_t xdfc_update_nof_line(FILE* pfileFile, int iNumberOfFiles, uint32_t* pulComprc) {
  // The number is first set right-aligned and then moved to the left edge: 42 becomes "42", five
  // blanks and the newline. The line is 8 bytes for any count, so xdfc_list_file can overwrite it
  // in place without shifting the records behind it.
  char digits[7];
  memset(digits, ' ', sizeof digits);
  putldn(digits, static_cast<uint64_t>(iNumberOfFiles), 7);
  char line[XDFC_COUNT_LINE_SIZE];
  memset(line, ' ', sizeof line);
  size_t first = 0;
  while (first < sizeof digits && digits[first] == ' ') ++first;
  memcpy(line, digits + first, sizeof digits - first);
  line[7] = '\n';
  uint32_t written = 0;
  return xdfc_write(line, 1, sizeof line, pfileFile, &written, pulComprc);
}

}  // namespace

// ---- Rules file and lookup -----------------------------------------------

extern "C" uint32_t xdfc_init(void) {
  // Loads the table but does not set armed and takes no lock; xdfc_query_file_location does both
  // around its call. Outside secure execution the current directory is tried first, then
  // CONSOLE_PATH or the built-in directory. In secure execution only the built-in directory is
  // used.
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
  // Reached in secure execution and after any failed open in the current directory, not just a
  // missing file. The expansion directory is replaced as well, so a "*" in a rule stands for the
  // directory its file came from.
  if (fd < 0) {
    const char* env = secure ? nullptr : secure_getenv("CONSOLE_PATH");
    // The variable is used as it stands, so it has to end with "/": both the rules file name and
    // the text after an expanded "*" are joined to it without a separator.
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
  // The descriptor passes to ReadRules, which closes it whatever the outcome.
  return ReadRules(fd, expansion_dir);
}

extern "C" uint32_t xdfc_query_file_location(const char* pszFileName, char* pszPath,
                                             uint32_t* pulComprc) {
  xtr_trace(kTrQflEntry);
  xtr_trace(kTrQflLooking, pszFileName);
  if (pszFileName == nullptr || pszPath == nullptr || pulComprc == nullptr) {
    if (pulComprc != nullptr) *pulComprc = XDFC_CRC_NOT_FOUND;
    xtr_trace(kTrQflExit);
    return XDFC_SRC_FAILED;
  }
  // The acquire load pairs with the release store below: a thread that reads 1 here also sees the
  // finished table and can walk it without the lock.
  if (armed.load(std::memory_order_acquire) == 0) {
    std::lock_guard<std::mutex> lock(init_mutex);
    // Another thread may have loaded the rules while this one waited for the lock; without the
    // second test the table would be rewritten while others read it.
    if (armed.load(std::memory_order_relaxed) == 0) {
      // A failed load leaves armed at 0, so the next lookup tries again. A rules file that appears
      // later is picked up without a restart, and one that loaded is not read again.
      const uint32_t rc = xdfc_init();
      if (rc != 0) {
        *pulComprc = rc;
        xtr_trace(kTrQflExit);
        return XDFC_SRC_FAILED;
      }
      armed.store(1, std::memory_order_release);
    }
  }
  *pulComprc = XDFC_CRC_NOT_FOUND;
  const char* value = MatchRule(pszFileName);
  if (value == nullptr) {
    xtr_trace(kTrQflExit);
    return XDFC_SRC_FAILED;
  }
  CopyPath(pszPath, value);  // a value is at most 250 bytes
  *pulComprc = 0;
  xtr_trace(kTrQflPath, pszPath);
  // A ";" in the value asks for a search along PATH. Only what stands before the first ";" is used
  // as the fallback: "/a;/b" becomes "/a/" when the search finds nothing. A value without ";" is
  // returned as written, so it needs its own final "/", because xdfc_getfilepath joins the file
  // name directly to it.
  if (strchr(pszPath, ';') != nullptr && !SearchPath(pszFileName, pszPath)) {
    xtr_trace(kTrQflNotFound);
    *strchr(pszPath, ';') = '\0';
    const size_t length = strlen(pszPath);
    // The length is tested first, since an empty text has no last character to look at. The "/"
    // and its NUL fit because the text was cut at the ";", which leaves at least that byte and the
    // old NUL.
    if (length == 0 || pszPath[length - 1] != '/') {
      pszPath[length] = '/';
      pszPath[length + 1] = '\0';
    }
    xtr_trace(kTrQflFinal, pszPath);
  }
  xtr_trace(kTrQflExit);
  return XDFC_SRC_OK;
}

extern "C" uint32_t xdfc_getfilepath(const char* pszFileName, char* pszQFileName) {
  if (pszFileName == nullptr || pszQFileName == nullptr) return XDFC_CRC_NOT_FOUND;
  // A leading "!" bypasses the rules: "!/tmp/a" is the path "/tmp/a", and the rules file is not
  // even loaded for it.
  if (pszFileName[0] == '!') {
    return CopyPath(pszQFileName, pszFileName + 1) ? 0 : ENAMETOOLONG;
  }
  char dir[XDFC_PATH_SIZE] = "";
  uint32_t comprc = 0;
  // The result is judged by comprc alone, which the lookup sets on each of its ways out. Its value
  // is passed on, so a caller can tell a missing rule from a rules file that could not be read.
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

// ---- File operations -----------------------------------------------------

extern "C" uint32_t xdfc_hard_err(uint32_t uErrorID, uint32_t ulComprc, const void* pvString) {
  (void)pvString;
  // Sorts an errno value into a return code; it does not end or retry anything. Four device errors
  // give XDFC_SRC_HARDWARE and a trace, other values give XDFC_SRC_FAILED. Callers hand the result
  // on as their own return code and leave the completion code as it is.
  switch (ulComprc) {
    case EIO:
    case ENXIO:
    case EBUSY:
    case ENODEV:
      xtr_trace(kTrHardError, static_cast<int>(uErrorID), static_cast<long>(ulComprc));
      return XDFC_SRC_HARDWARE;
    default:
      return XDFC_SRC_FAILED;
  }
}

extern "C" uint32_t xdfc_search_file_open2(const char* pszFileName, const char* pszOpenMode,
                                           FILE** pFile, uint32_t* pulComprc) {
  xtr_trace(kTrSfo2Entry);
  *pFile = nullptr;
  *pulComprc = 0;
  char path[XDFC_PATH_SIZE];
  // The mode text plus "e" for close-on-exec at the open itself.
  char mode[16];
  // The added 2 is for the "e" and the NUL, so a mode text may have up to 14 characters. A longer
  // one is refused here, since snprintf would cut it silently.
  if (pszOpenMode == nullptr || strlen(pszOpenMode) + 2 > sizeof mode) {
    *pulComprc = EINVAL;
    xtr_trace(kTrSfo2Exit);
    return XDFC_SRC_FAILED;
  }
  // The reason for a failed lookup is not passed on: a missing rule, an unreadable rules file and
  // a path that is too long all become XDFC_CRC_NOT_FOUND.
  if (xdfc_getfilepath(pszFileName, path) != 0) {
    *pulComprc = XDFC_CRC_NOT_FOUND;
    xtr_trace(kTrSfo2Exit);
    return XDFC_SRC_FAILED;
  }
  snprintf(mode, sizeof mode, "%se", pszOpenMode);
  FILE* stream = nullptr;
  for (int attempt = 1; attempt <= kBusyAttempts; ++attempt) {
    stream = OpenStream(path, mode);
    // Only EBUSY is retried. Leaving the loop on the last attempt, before the pause, also keeps
    // the errno of that open for the completion code below.
    if (stream != nullptr || errno != EBUSY || attempt == kBusyAttempts) break;
    const struct timespec pause = {0, kBusyPauseNs};
    Pause(&pause);
  }
  if (stream == nullptr) {
    *pulComprc = Errno();
  } else {
    const int fd = fileno(stream);
    const int flags = fcntl(fd, F_GETFD);
    // Makes sure the stream is not inherited by a program started later, in case the open did not
    // set the flag. A failure is only traced; the stream is still handed out.
    if (flags < 0 || ((flags & FD_CLOEXEC) == 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0)) {
      xtr_trace(kTrSfoFcntl, -1, errno);
    }
  }
  // The errno shown has a meaning only when the file pointer is null; after a successful open it
  // may be left from an earlier call.
  xtr_trace(kTrSfoOpening, path, static_cast<unsigned long>(*pulComprc), static_cast<void*>(stream),
            errno);
  *pFile = stream;
  uint32_t src = XDFC_SRC_OK;
  if (*pulComprc != 0) {
    // The test finds ".log" anywhere in the name as the caller gave it, so "a.log.old" counts as a
    // log file too. For these names and for missing files xdfc_hard_err is not called, so even a
    // device error stays a plain failure.
    if (*pulComprc == XDFC_CRC_NOT_FOUND || strstr(pszFileName, ".log") != nullptr) {
      src = XDFC_SRC_FAILED;  // log files are never escalated
    } else {
      src = xdfc_hard_err(XDFC_HE_OPEN, *pulComprc, path);
    }
  }
  xtr_trace(kTrSfo2Exit);
  return src;
}

extern "C" uint32_t xdfc_search_file_open(const char* pszFileName, uint32_t ulInitialSize,
                                          uint32_t uFileAttr, uint32_t uOpenFlag,
                                          uint32_t uOpenMode, FILE** phfileFileHandle,
                                          uint32_t* puAction, uint32_t* pulComprc) {
  (void)ulInitialSize;
  (void)uOpenMode;
  xtr_trace(kTrSfoEntry);
  *phfileFileHandle = nullptr;
  char path[XDFC_PATH_SIZE];
  if (xdfc_getfilepath(pszFileName, path) != 0) {
    *pulComprc = XDFC_CRC_NOT_FOUND;
    xtr_trace(kTrSfoExit);
    return XDFC_SRC_FAILED;
  }
  // The path resolved here serves this test and the trace. xdfc_search_file_open2 gets the
  // unresolved name and looks it up once more.
  const bool exists = access(path, F_OK) == 0;
  if (exists && (uOpenFlag & (XDFC_E_OPEN | XDFC_E_REPLACE)) == 0) {
    xtr_trace(kTrSfoExistsNoOpen, uOpenFlag);
    *pulComprc = XDFC_CRC_BAD_FLAGS;
    xtr_trace(kTrSfoExit);
    return XDFC_SRC_FAILED;
  }
  if (!exists && (uOpenFlag & XDFC_DE_CREAT) == 0) {
    xtr_trace(kTrSfoMissingNoCreate, uOpenFlag);
    *pulComprc = XDFC_CRC_NOT_FOUND;
    xtr_trace(kTrSfoExit);
    return XDFC_SRC_FAILED;
  }
  xtr_trace(kTrSfoExists, uOpenFlag, exists ? 1 : 0);
  // A missing file is created, which takes mode "w". An existing one is emptied only when
  // XDFC_DE_CREAT is set and XDFC_E_OPEN is not; with XDFC_E_OPEN its content is kept.
  const bool empty_it =
      !exists || ((uOpenFlag & XDFC_DE_CREAT) != 0 && (uOpenFlag & XDFC_E_OPEN) == 0);
  // A zero attribute gives "w+" or "r+", for reading and writing. Any other value puts a NUL in
  // place of the "+", leaving "w" or "r": a new file is then write-only and an existing one that
  // is kept is read-only.
  char mode[3] = {empty_it ? 'w' : 'r', uFileAttr == 0 ? '+' : '\0', '\0'};
  xtr_trace(kTrSfoMode, mode, path);
  const uint32_t src = xdfc_search_file_open2(pszFileName, mode, phfileFileHandle, pulComprc);
  // *puAction is written only after a successful open, so it has no meaning when the call fails.
  if (src == XDFC_SRC_OK && *phfileFileHandle != nullptr) {
    *puAction = exists ? XDFC_ACTION_EXISTED : XDFC_ACTION_CREATED;
  }
  xtr_trace(kTrSfoExit);
  return src;
}

extern "C" uint32_t xdfc_close_file(FILE* pFile, uint32_t* pulComprc) {
  xtr_trace(kTrCfEntry);
  // fclose writes out what is still buffered, so an error of an earlier write may show up only
  // here. The stream is gone even when this fails, and the caller must not close it again.
  uint32_t src = XDFC_SRC_OK;
  *pulComprc = 0;
  if (pFile == nullptr) {
    *pulComprc = EINVAL;
    src = XDFC_SRC_FAILED;
  } else if (fclose(pFile) != 0) {
    *pulComprc = Errno();
    src = XDFC_SRC_FAILED;
  }
  xtr_trace(kTrCfResult, static_cast<const void*>(pFile), src, *pulComprc);
  xtr_trace(kTrCfExit);
  return src;
}

extern "C" uint32_t xdfc_read(void* pvBuffer, uint32_t ulItemSize, uint32_t ulItemCount,
                              FILE* pFile, uint32_t* pulItemsRead, uint32_t* pulComprc) {
  xtr_trace(kTrReadEntry);
  uint32_t src = XDFC_SRC_OK;
  if (pFile == nullptr) {
    *pulItemsRead = 0;
    *pulComprc = EINVAL;
    xtr_trace(kTrReadExit);
    return XDFC_SRC_FAILED;
  }
  errno = 0;
  const size_t got = fread(pvBuffer, ulItemSize, ulItemCount, pFile);
  *pulItemsRead = static_cast<uint32_t>(got);
  // Only whole items are counted. With 10 bytes left, an item size of 4 and a count of 3, two
  // items are reported and the call fails with XDFC_CRC_END_OF_FILE, so callers have to use the
  // item count even after that failure. The error flag is tested first because it outweighs the
  // end of the file.
  if (got < ulItemCount) {
    if (ferror(pFile)) {
      src = ReadFailed(pulComprc);
    } else if (feof(pFile)) {
      *pulComprc = XDFC_CRC_END_OF_FILE;
      src = XDFC_SRC_FAILED;
    }
  }
  xtr_trace(kTrReadExit);
  return src;
}

extern "C" uint32_t xdfc_write(const void* pvBuffer, uint32_t ulItemSize, uint32_t ulItemCount,
                               FILE* pFile, uint32_t* pulItemsWritten, uint32_t* pulComprc) {
  xtr_trace(kTrWriteEntry);
  uint32_t src = XDFC_SRC_OK;
  *pulComprc = 0;
  if (pFile == nullptr) {
    *pulItemsWritten = 0;
    *pulComprc = EINVAL;
    xtr_trace(kTrWriteExit);
    return XDFC_SRC_FAILED;
  }
  errno = 0;
  // Success means that the stream took the data, which may still be in its buffer. A full disk can
  // therefore be reported by a later write, a seek or the close.
  const size_t put = fwrite(pvBuffer, ulItemSize, ulItemCount, pFile);
  *pulItemsWritten = static_cast<uint32_t>(put);
  if (put < ulItemCount && ferror(pFile)) src = WriteFailed(pulComprc);
  xtr_trace(kTrWriteExit);
  return src;
}

extern "C" uint32_t xdfc_random_read(FILE* pFile, void* pvBuffer, uint32_t ulLength,
                                     uint32_t uRefPoint, int32_t lOffset, uint32_t* pulBytesRead,
                                     uint32_t* pulNewPosition, uint32_t* pulComprc) {
  xtr_trace(kTrRandReadEntry);
  *pulBytesRead = 0;
  // A copy, since SeekForRandomIo may shorten it. The short-transfer test below has to compare
  // with the shortened length and not with what the caller asked for.
  uint32_t length = ulLength;
  if (!SeekForRandomIo(pFile, uRefPoint, lOffset, kTrReadSeekError, kTrReadSeekDetail, &length,
                       pulNewPosition, pulComprc)) {
    xtr_trace(kTrRandReadExit);
    return XDFC_SRC_FAILED;
  }
  const size_t got = fread(pvBuffer, 1, length, pFile);
  *pulBytesRead = static_cast<uint32_t>(got);
  *pulNewPosition += static_cast<uint32_t>(got);
  uint32_t src = XDFC_SRC_OK;
  // Reaching the end is not a failure here, unlike in xdfc_read. Asking for 50 bytes at position
  // 100 with 20 left returns XDFC_SRC_OK, 20 bytes and position 120; at the very end it returns 0
  // bytes and the same success.
  if (got < length) {
    if (ferror(pFile)) {
      src = ReadFailed(pulComprc);
    } else if (got == 0) {
      xtr_trace(kTrEndOfFile);
    }
  }
  xtr_trace(kTrRandReadExit);
  return src;
}

extern "C" uint32_t xdfc_random_write(FILE* pFile, const void* pvBuffer, uint32_t ulLength,
                                      uint32_t uRefPoint, int32_t lOffset,
                                      uint32_t* pulBytesWritten, uint32_t* pulNewPosition,
                                      uint32_t* pulComprc) {
  xtr_trace(kTrRandWriteEntry);
  *pulBytesWritten = 0;
  uint32_t length = ulLength;
  if (!SeekForRandomIo(pFile, uRefPoint, lOffset, kTrWriteSeekError, kTrWriteSeekDetail, &length,
                       pulNewPosition, pulComprc)) {
    xtr_trace(kTrRandWriteExit);
    return XDFC_SRC_FAILED;
  }
  // The seek just before this is also what allows a write to follow a read on the same stream,
  // even if the position did not move.
  const size_t put = fwrite(pvBuffer, 1, length, pFile);
  *pulBytesWritten = static_cast<uint32_t>(put);
  *pulNewPosition += static_cast<uint32_t>(put);
  uint32_t src = XDFC_SRC_OK;
  if (put < length && ferror(pFile)) src = WriteFailed(pulComprc);
  xtr_trace(kTrRandWriteExit);
  return src;
}

extern "C" uint32_t xdfc_delete_file(const char* pszFileName, uint32_t* pulComprc) {
  xtr_trace(kTrDfEntry);
  xtr_trace(kTrDfName, pszFileName);
  uint32_t src = XDFC_SRC_OK;
  *pulComprc = 0;
  char path[XDFC_PATH_SIZE];
  // The name takes the same route through the rules as an open. unlink removes that one name: a
  // symbolic link is removed itself and not the file it points to.
  if (xdfc_getfilepath(pszFileName, path) != 0) {
    *pulComprc = XDFC_CRC_NOT_FOUND;
    src = XDFC_SRC_FAILED;
  } else if (unlink(path) != 0) {
    *pulComprc = Errno();
    src = xdfc_hard_err(XDFC_HE_DELETE, *pulComprc, path);
  }
  xtr_trace(kTrDfResult, pszFileName, src, *pulComprc);
  xtr_trace(kTrDfExit);
  return src;
}

extern "C" uint32_t xdfc_file_copy(const char* pszSrcFileName, const char* pszDestFileName,
                                   uint32_t uOpenFlags, uint32_t* pulComprc) {
  xtr_trace(kTrFcEntry);
  *pulComprc = 0;
  const char* mode = "w+";
  uint32_t target_size = 0;
  uint32_t size_comprc = 0;
  // The size query serves as the test for an existing target; the size itself is not used. A
  // target that cannot be queried counts as new and gets "w+" whatever the flags say. For an
  // existing one, append wins over overwrite and replace, and with none of the three the copy is
  // refused.
  if (xdfc_query_file_size(pszDestFileName, &target_size, &size_comprc) == XDFC_SRC_OK) {
    if ((uOpenFlags & XDFC_COPY_APPEND) != 0) {
      mode = "a+";
    } else if ((uOpenFlags & (XDFC_COPY_OVERWRITE | XDFC_COPY_REPLACE)) == 0) {
      *pulComprc = XDFC_CRC_BAD_FLAGS;
      xtr_trace(kTrFcExit);
      return XDFC_SRC_FAILED;
    }
  }
  char src_path[XDFC_PATH_SIZE];
  char tgt_path[XDFC_PATH_SIZE];
  uint32_t resolve_rc = xdfc_getfilepath(pszSrcFileName, src_path);
  // The second name is resolved only if the first one was, so the code reported belongs to the
  // first failure. It is passed on unchanged and not turned into XDFC_CRC_NOT_FOUND.
  if (resolve_rc == 0) resolve_rc = xdfc_getfilepath(pszDestFileName, tgt_path);
  if (resolve_rc != 0) {
    *pulComprc = resolve_rc;
    xtr_trace(kTrFcExit);
    return XDFC_SRC_FAILED;
  }
  xtr_trace(kTrFcSrc, src_path);
  xtr_trace(kTrFcTgt, tgt_path);
  xtr_trace(kTrFcFlags, mode);

  uint32_t src = XDFC_SRC_OK;
  // Opened directly and not through OpenStream, so a busy file is not retried here.
  FILE* in = fopen(src_path, "re");
  FILE* out = nullptr;
  char* buffer = nullptr;
  if (in == nullptr) {
    *pulComprc = Errno();
    xtr_trace(kTrFcSrcOpen, errno);
    src = XDFC_SRC_FAILED;
  }
  if (src == XDFC_SRC_OK) {
    // Opening the source itself as the target would empty it ("w+") or make
    // the copy chase its own end ("a+").
    struct stat in_st;
    struct stat out_st;
    // Device and inode together identify a file, so this also catches a hard link, a symbolic link
    // or another spelling of the path. If the target does not exist yet, stat fails and the copy
    // goes on.
    if (fstat(fileno(in), &in_st) == 0 && stat(tgt_path, &out_st) == 0 &&
        in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino) {
      *pulComprc = EINVAL;
      xtr_trace(kTrFcSameFile, tgt_path);
      src = XDFC_SRC_FAILED;
    }
  }
  if (src == XDFC_SRC_OK) {
    out = fopen(tgt_path, mode[0] == 'a' ? "a+e" : "w+e");
    if (out == nullptr) {
      *pulComprc = Errno();
      xtr_trace(kTrFcTgtOpen, errno);
      src = XDFC_SRC_FAILED;
    }
  }
  constexpr size_t kCopyBuffer = 4096;
  // Larger stream buffers turn the 4096-byte steps into few system calls;
  // without them the copy still works, only slower.
  constexpr size_t kStreamBuffer = 256 * 1024;
  char* in_buffer = nullptr;
  char* out_buffer = nullptr;
  if (src == XDFC_SRC_OK) {
    buffer = static_cast<char*>(malloc(kCopyBuffer));
    if (buffer == nullptr) {
      *pulComprc = XDFC_CRC_NO_MEMORY;
      src = XDFC_SRC_FAILED;
    } else {
      in_buffer = static_cast<char*>(malloc(kStreamBuffer));
      out_buffer = static_cast<char*>(malloc(kStreamBuffer));
      // setvbuf has to come before the first read or write on the stream. The stream keeps using
      // the memory until it is closed, so these two buffers must outlive both fclose calls below.
      if (in_buffer != nullptr) setvbuf(in, in_buffer, _IOFBF, kStreamBuffer);
      if (out_buffer != nullptr) setvbuf(out, out_buffer, _IOFBF, kStreamBuffer);
    }
  }
  // Each round writes what it got before it looks at the end of the file, so the last partial
  // piece is not lost: 10000 bytes go as 4096, 4096 and 1808. A copy that fails midway leaves the
  // target with what was written so far.
  while (src == XDFC_SRC_OK) {
    errno = 0;
    const size_t got = fread(buffer, 1, kCopyBuffer, in);
    // The write below may change errno before the read error is looked at.
    const int read_errno = errno;
    if (got > 0 && fwrite(buffer, 1, got, out) < got && ferror(out)) {
      *pulComprc = Errno();
      xtr_trace(kTrFcIoError, tgt_path, errno);
      src = xdfc_hard_err(XDFC_HE_COPY_WRITE, *pulComprc, tgt_path);
      break;
    }
    if (got < kCopyBuffer) {
      if (feof(in)) break;
      if (ferror(in)) {
        *pulComprc = static_cast<uint32_t>(read_errno != 0 ? read_errno : EIO);
        xtr_trace(kTrFcIoError, src_path, static_cast<int>(*pulComprc));
        src = xdfc_hard_err(XDFC_HE_COPY_READ, *pulComprc, src_path);
        break;
      }
    }
  }
  free(buffer);
  // The result is ignored because the source was only read and has nothing left to write out.
  if (in != nullptr) fclose(in);
  // Buffered data reaches the target only here; a failure is a failed copy.
  if (out != nullptr && fclose(out) != 0 && src == XDFC_SRC_OK) {
    *pulComprc = Errno();
    xtr_trace(kTrFcIoError, tgt_path, errno);
    src = xdfc_hard_err(XDFC_HE_COPY_WRITE, *pulComprc, tgt_path);
  }
  // Only now that both streams are closed is this memory out of use. Freeing a null pointer does
  // nothing, so the paths that did not allocate come through here as well.
  free(in_buffer);
  free(out_buffer);
  xtr_trace(kTrFcExit);
  return src;
}

extern "C" uint32_t xdfc_query_file_size(const char* pszFileName, uint32_t* pulFileSize,
                                         uint32_t* pulComprc) {
  xtr_trace(kTrQfsEntry);
  *pulComprc = 0;
  uint32_t src = XDFC_SRC_OK;
  char path[XDFC_PATH_SIZE];
  if (xdfc_getfilepath(pszFileName, path) != 0) {
    *pulComprc = XDFC_CRC_NOT_FOUND;
    xtr_trace(kTrQfsExit);
    return XDFC_SRC_FAILED;
  }
  const int fd = OpenForStatus(path);
  // An open that fails gives a plain failure without xdfc_hard_err; only a failing fstat is sorted
  // there. *pulFileSize is written only on success.
  if (fd < 0) {
    *pulComprc = Errno();
    xtr_trace(kTrQueryOpenError, path, errno);
    xtr_trace(kTrQfsExit);
    return XDFC_SRC_FAILED;
  }
  struct stat st;
  const int rc = fstat(fd, &st);
  if (rc != 0) {
    *pulComprc = Errno();
    xtr_trace(kTrQfsFstatError, path, rc, errno);
    src = xdfc_hard_err(XDFC_HE_FILE_SIZE, *pulComprc, path);
  } else {
    *pulFileSize = Saturate32(static_cast<uint64_t>(st.st_size));
  }
  close(fd);
  xtr_trace(kTrQfsExit);
  return src;
}

extern "C" uint32_t xdfc_query_file_date(const char* pszFileName, xcsf_tod_info* pTod,
                                         uint32_t* pulComprc) {
  xtr_trace(kTrQfdEntry);
  *pulComprc = 0;
  uint32_t src = XDFC_SRC_OK;
  char path[XDFC_PATH_SIZE];
  if (xdfc_getfilepath(pszFileName, path) != 0) {
    *pulComprc = XDFC_CRC_NOT_FOUND;
    xtr_trace(kTrQfdExit);
    return XDFC_SRC_FAILED;
  }
  const int fd = OpenForStatus(path);
  if (fd < 0) {
    *pulComprc = Errno();
    xtr_trace(kTrQueryOpenError, path, errno);
    src = xdfc_hard_err(XDFC_HE_FILE_DATE, *pulComprc, path);
    xtr_trace(kTrQfdExit);
    return src;
  }
  struct stat st;
  const int rc = fstat(fd, &st);
  struct tm tm;
  const time_t t = rc == 0 ? st.st_ctime : 0;
  // If fstat failed, the conversion is not tried. If only the conversion failed, errno is not
  // consulted and EOVERFLOW stands for a time whose year does not fit. The fields are filled in
  // local time.
  if (rc != 0 || localtime_r(&t, &tm) == nullptr) {
    *pulComprc = rc != 0 ? Errno() : static_cast<uint32_t>(EOVERFLOW);
    xtr_trace(kTrQfdFstatError, path, rc, static_cast<int>(*pulComprc));
    src = xdfc_hard_err(XDFC_HE_FILE_DATE, *pulComprc, path);
  } else {
    pTod->year = static_cast<uint16_t>(tm.tm_year + 1900);
    pTod->month = static_cast<uint8_t>(tm.tm_mon + 1);
    pTod->day = static_cast<uint8_t>(tm.tm_mday);
    pTod->hours = static_cast<uint8_t>(tm.tm_hour);
    pTod->minutes = static_cast<uint8_t>(tm.tm_min);
    pTod->seconds = static_cast<uint8_t>(tm.tm_sec);
    pTod->hundredths = 0;
  }
  close(fd);
  xtr_trace(kTrQfdExit);
  return src;
}

extern "C" uint32_t xdfc_disk_space(const char* pszPath, uint32_t* pulFreeBytes,
                                    uint32_t* pulComprc) {
  xtr_trace(kTrDsEntry);
  *pulComprc = 0;
  uint32_t src = XDFC_SRC_OK;
  uint64_t kilobytes = 0;
  // The limit is 2097152 KB, which is 2 GiB. The largest value below it, 2097151 KB, gives
  // 2147482624 bytes; from the limit on the result stays at 2147483647, so it also fits a signed
  // 32-bit number.
  if (!FreeKilobytes(pszPath, &kilobytes)) {
    *pulComprc = Errno();
    src = xdfc_hard_err(XDFC_HE_DISK_SPACE, *pulComprc, pszPath);
  } else {
    // Capped so that more free space never reads as less.
    const uint64_t bytes = kilobytes * 1024;
    *pulFreeBytes = kilobytes < 2097152 ? static_cast<uint32_t>(bytes) : 2147483647u;
  }
  // The output value is not set on failure, so the trace shows 0 in its place and does not read
  // it.
  xtr_trace(kTrDsBytesResult, pszPath, static_cast<long>(src == XDFC_SRC_OK ? *pulFreeBytes : 0),
            src, *pulComprc);
  xtr_trace(kTrDsExit);
  return src;
}

extern "C" uint32_t xdfc_disk_space2(const char* pszPath, uint32_t* pulFreeKBytes,
                                     uint32_t* pulComprc) {
  xtr_trace(kTrDs2Entry);
  *pulComprc = 0;
  uint32_t src = XDFC_SRC_OK;
  uint64_t kilobytes = 0;
  // The path goes to statfs as it is, without the rules. In kilobytes the 32-bit result reaches
  // almost 4 TiB before it saturates.
  if (!FreeKilobytes(pszPath, &kilobytes)) {
    *pulComprc = Errno();
    src = xdfc_hard_err(XDFC_HE_DISK_SPACE, *pulComprc, pszPath);
  } else {
    *pulFreeKBytes = Saturate32(kilobytes);
    xtr_trace(kTrDsKb, static_cast<int>(*pulFreeKBytes), *pulFreeKBytes);
  }
  xtr_trace(kTrDsKbResult, pszPath, static_cast<long>(src == XDFC_SRC_OK ? *pulFreeKBytes : 0), src,
            *pulComprc);
  xtr_trace(kTrDs2Exit);
  return src;
}

// ---- Directory listings --------------------------------------------------

extern "C" uint32_t xdfc_list_file(const char* pszSearchFileName, const char* pszOutputFileName,
                                   uint32_t* pulComprc) {
  xtr_trace(kTrLfEntry);
  xtr_trace(kTrLfListing, pszSearchFileName);
  std::string dir;
  std::string pattern;
  SplitSearchName(pszSearchFileName, &dir, &pattern);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    *pulComprc = Errno();
    xtr_trace(kTrLfOpendir, errno);
    xtr_trace(kTrLfResult, pszSearchFileName, XDFC_SRC_FAILED, *pulComprc);
    xtr_trace(kTrLfExit);
    return XDFC_SRC_FAILED;
  }
  uint32_t src = XDFC_SRC_OK;
  int count = 0;
  FILE* listing = nullptr;
  uint32_t comprc = 0;
  // Nonzero once the listing failed: the error to report. A failed open or
  // write of the listing file is reported like a failed directory read.
  uint32_t error = 0;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared in each round because the work on the previous entry may have set it.
    errno = 0;
    struct dirent* entry = readdir(d);
    if (entry == nullptr) {
      error = Errno();
      break;
    }
    if (!Listed(entry->d_name, pattern)) continue;
    xdfc_list_file_templ record;
    memset(&record, ' ', sizeof record);
    ++count;
    // The listing file is opened only once a match is found, so a search without matches neither
    // creates nor empties it. The count line is written first with a provisional 1 to reserve its
    // 8 bytes; the true count replaces it after the last record.
    if (count == 1) {
      if (xdfc_search_file_open2(pszOutputFileName, "w", &listing, &comprc) != XDFC_SRC_OK) {
        error = comprc;
        break;
      }
      if (xdfc_update_nof_line(listing, 1, &comprc) != XDFC_SRC_OK) {
        error = errno != 0 ? Errno() : comprc;
        break;
      }
    }
    xdfc_fill_data_struct(&record, entry->d_name, dir);
    if (xdfc_add_file_entry(listing, &record, &comprc) != XDFC_SRC_OK || comprc != 0) {
      error = comprc;
      break;
    }
  }
  if (error != 0) {
    *pulComprc = error;
    xtr_trace(kTrLfReaddir, static_cast<int>(error));
    src = XDFC_SRC_FAILED;
  } else if (count > 0) {
    // The seek writes the buffered records; the close writes the rest.
    if (fseek(listing, 0, SEEK_SET) != 0) {
      *pulComprc = Errno();
      src = XDFC_SRC_FAILED;
    } else if (xdfc_update_nof_line(listing, count, &comprc) != XDFC_SRC_OK) {
      *pulComprc = errno != 0 ? Errno() : comprc;
      src = XDFC_SRC_FAILED;
    } else {
      *pulComprc = 0;
    }
  } else {
    src = XDFC_SRC_FAILED;  // nothing matched: no listing file
  }
  // The stream is closed on the failed paths too. Its own error is reported only when nothing
  // failed before, so the first cause is kept.
  if (listing != nullptr && fclose(listing) != 0 && src == XDFC_SRC_OK) {
    *pulComprc = Errno();
    src = XDFC_SRC_FAILED;
  }
  closedir(d);
  xtr_trace(kTrLfResult, pszSearchFileName, src, *pulComprc);
  xtr_trace(kTrLfExit);
  return src;
}

extern "C" uint32_t xdfc_list_file_mem(const char* pszSearchFileName, char* pcOutBufferAddr,
                                       uint32_t uBufSize, uint32_t* puNumberOfFiles,
                                       uint32_t* pulComprc) {
  xtr_trace(kTrLfmEntry);
  xtr_trace(kTrLfmListing, pszSearchFileName);
  *puNumberOfFiles = 0;
  *pulComprc = 0;
  if (uBufSize == 0) {
    *pulComprc = XDFC_CRC_BUFFER_SMALL;
    xtr_trace(kTrLfmExit);
    return XDFC_SRC_FAILED;
  }
  // Makes the buffer an empty string when nothing matches or the directory cannot be opened.
  pcOutBufferAddr[0] = '\0';
  std::string dir;
  std::string pattern;
  SplitSearchName(pszSearchFileName, &dir, &pattern);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    *pulComprc = Errno();
    xtr_trace(kTrLfmOpendir, errno);
    const uint32_t src = xdfc_hard_err(XDFC_HE_LIST_OPENDIR, *pulComprc, pszSearchFileName);
    xtr_trace(kTrLfmExit);
    return src;
  }
  uint32_t src = XDFC_SRC_OK;
  size_t used = 0;
  for (;;) {
    errno = 0;
    struct dirent* entry = readdir(d);
    if (entry == nullptr) {
      if (errno != 0) {
        *pulComprc = Errno();
        xtr_trace(kTrLfmReaddir, errno);
        src = xdfc_hard_err(XDFC_HE_LIST_READDIR, *pulComprc, pszSearchFileName);
      }
      break;
    }
    if (!Listed(entry->d_name, pattern)) continue;
    const size_t need = strlen(entry->d_name) + 1;
    // Names are stored back to back, each with its NUL: "a.c" and "bb" take 4 + 3 bytes. used does
    // not exceed uBufSize, so the subtraction cannot wrap. With a 6-byte buffer the second name
    // needs 3 bytes where 2 are left: the call fails, but the first name and a count of 1 stay
    // valid. No extra NUL marks the end, so readers have to go by the count.
    if (need > uBufSize - used) {
      *pulComprc = XDFC_CRC_BUFFER_SMALL;
      src = XDFC_SRC_FAILED;
      break;
    }
    memcpy(pcOutBufferAddr + used, entry->d_name, need);
    used += need;
    ++*puNumberOfFiles;
  }
  closedir(d);
  xtr_trace(kTrLfmExit);
  return src;
}
