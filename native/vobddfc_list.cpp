// File services: the directory listings, into a listing file of fixed-width
// records (xdfc_list_file) and into a caller's buffer (xdfc_list_file_mem).
//
// Promises:
// - A search name without "/" lists the current directory. "." and ".."
//   are never listed: they are not files of the directory.
// - Every record of a listing file has its 78 bytes and ends in a line
//   feed. A listed file that cannot be opened keeps its record: the name,
//   and size, date and time from its status when that can still be had,
//   blanks otherwise. The size field saturates at 9999999999, its widest
//   value.
// - A listing file that cannot be written completely is a failure, never a
//   success with lost records.
// - xdfc_list_file_mem never writes outside the caller's buffer.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "vobddfc_internal.h"

namespace xdfc {

namespace {

// Widest value of a listing record's size field.
constexpr uint64_t kListSizeMax = 9999999999ull;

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

// The entries of one directory whose names match the pattern of a search
// name: the directory and a wildcard pattern, split at the last "/".
class MatchingEntries {
 public:
  explicit MatchingEntries(const char* search) {
    const char* slash = strrchr(search, '/');
    std::string dir;
    if (slash == nullptr) {
      dir = ".";
      pattern_ = search;
    } else {
      dir = slash == search ? std::string("/") : std::string(search, slash - search);
      pattern_ = slash + 1;
    }
    d_ = opendir(dir.c_str());
  }
  ~MatchingEntries() {
    if (d_ != nullptr) closedir(d_);
  }
  MatchingEntries(const MatchingEntries&) = delete;
  MatchingEntries& operator=(const MatchingEntries&) = delete;

  // False when the directory could not be opened; errno tells why.
  bool opened() const { return d_ != nullptr; }
  // The open directory, for opening its entries by name.
  int fd() const { return dirfd(d_); }

  // The next matching entry; null at the end (errno 0) or after a failed
  // read (errno set).
  struct dirent* Next() {
    for (;;) {
      errno = 0;
      struct dirent* entry = readdir(d_);
      if (entry == nullptr || Listed(entry->d_name)) return entry;
    }
  }

 private:
  bool Listed(const char* name) const {
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    return fnmatch(pattern_.c_str(), name, FNM_NOESCAPE) == 0;
  }

  std::string pattern_;
  DIR* d_;
};

// Writes the last `size` decimal digits of n right-aligned into
// buffer[0..size-1]; positions left of the number are left untouched.
void putldn(char* buffer, uint64_t n, int size) {
  int i = size - 1;
  do {
    buffer[i--] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0 && i >= 0);
}

void PutTwoDigits(char* buffer, int n) {
  buffer[0] = static_cast<char>('0' + (n / 10) % 10);
  buffer[1] = static_cast<char>('0' + n % 10);
}

// Turns a 0 to 23 hour into the 12-hour clock and its letter.
void xdfc_convert_hour(unsigned* puHour, char* pcAmPm) {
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
  const time_t t = st.st_ctime;
  if (localtime_r(&t, &tm) == nullptr) return;
  PutTwoDigits(rec->file_date + 1, tm.tm_mon + 1);
  rec->file_date[3] = '-';
  PutTwoDigits(rec->file_date + 4, tm.tm_mday);
  rec->file_date[6] = '-';
  PutTwoDigits(rec->file_date + 7, tm.tm_year % 100);
  unsigned hour = static_cast<unsigned>(tm.tm_hour);
  char am_pm = 'a';
  xdfc_convert_hour(&hour, &am_pm);
  putldn(rec->file_time + 1, hour, 2);
  rec->file_time[3] = ':';
  PutTwoDigits(rec->file_time + 4, tm.tm_min);
  rec->file_time[6] = am_pm;
}

// Fills one record, which the caller has set to blanks, for the entry name
// of the open directory dir_fd. The entry is opened relative to the
// directory: no path to build, and the directory is not looked up again.
void xdfc_fill_data_struct(xdfc_list_file_templ* pxdfc_list, const char* name, int dir_fd) {
  const size_t name_length = strlen(name);
  memcpy(pxdfc_list->filename, name,
         name_length < XDFC_LIST_NAME_WIDTH ? name_length : XDFC_LIST_NAME_WIDTH);
  pxdfc_list->file_time[7] = '\n';
  struct stat st;
  const int fd = openat(dir_fd, name, kStatusOpenFlags);
  if (fd < 0) {
    xtr_trace(kTrLfOpenEntry, name, errno);
    if (fstatat(dir_fd, name, &st, 0) == 0) FillFromStatus(pxdfc_list, st);
    return;
  }
  if (fstat(fd, &st) == 0) FillFromStatus(pxdfc_list, st);
  close(fd);
}

uint32_t xdfc_add_file_entry(FILE* pfileFile, const xdfc_list_file_templ* pxdfc_list,
                             uint32_t* pulComprc) {
  uint32_t written = 0;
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

}  // namespace xdfc

using namespace xdfc;

extern "C" uint32_t xdfc_list_file(const char* pszSearchFileName, const char* pszOutputFileName,
                                   uint32_t* pulComprc) {
  EntryExit traced(kTrLfEntry, kTrLfExit);
  xtr_trace(kTrLfListing, pszSearchFileName);
  MatchingEntries entries(pszSearchFileName);
  if (!entries.opened()) {
    *pulComprc = Errno();
    xtr_trace(kTrLfOpendir, errno);
    xtr_trace(kTrLfResult, pszSearchFileName, XDFC_SRC_FAILED, *pulComprc);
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
    struct dirent* entry = entries.Next();
    if (entry == nullptr) {
      error = Errno();
      break;
    }
    xdfc_list_file_templ record;
    memset(&record, ' ', sizeof record);
    ++count;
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
    xdfc_fill_data_struct(&record, entry->d_name, entries.fd());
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
  if (listing != nullptr && fclose(listing) != 0 && src == XDFC_SRC_OK) {
    *pulComprc = Errno();
    src = XDFC_SRC_FAILED;
  }
  xtr_trace(kTrLfResult, pszSearchFileName, src, *pulComprc);
  return src;
}

extern "C" uint32_t xdfc_list_file_mem(const char* pszSearchFileName, char* pcOutBufferAddr,
                                       uint32_t uBufSize, uint32_t* puNumberOfFiles,
                                       uint32_t* pulComprc) {
  EntryExit traced(kTrLfmEntry, kTrLfmExit);
  xtr_trace(kTrLfmListing, pszSearchFileName);
  *puNumberOfFiles = 0;
  *pulComprc = 0;
  if (uBufSize == 0) {
    *pulComprc = XDFC_CRC_BUFFER_SMALL;
    return XDFC_SRC_FAILED;
  }
  pcOutBufferAddr[0] = '\0';
  MatchingEntries entries(pszSearchFileName);
  if (!entries.opened()) {
    *pulComprc = Errno();
    xtr_trace(kTrLfmOpendir, errno);
    return xdfc_hard_err(XDFC_HE_LIST_OPENDIR, *pulComprc, pszSearchFileName);
  }
  size_t used = 0;
  for (;;) {
    struct dirent* entry = entries.Next();
    if (entry == nullptr) {
      if (errno == 0) return XDFC_SRC_OK;
      *pulComprc = Errno();
      xtr_trace(kTrLfmReaddir, errno);
      return xdfc_hard_err(XDFC_HE_LIST_READDIR, *pulComprc, pszSearchFileName);
    }
    const size_t need = strlen(entry->d_name) + 1;
    if (need > uBufSize - used) {
      *pulComprc = XDFC_CRC_BUFFER_SMALL;
      return XDFC_SRC_FAILED;
    }
    memcpy(pcOutBufferAddr + used, entry->d_name, need);
    used += need;
    ++*puNumberOfFiles;
  }
}
