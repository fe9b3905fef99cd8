// File services: operations on whole files by name (delete, size, date) and
// the free space of a file system.
//
// Promises:
// - A file is opened for its status without blocking on a FIFO and without
//   becoming the caller's terminal.
// - Values that do not fit their 32 bits saturate: a size at 0xFFFFFFFF,
//   free kilobytes at 0xFFFFFFFF, free bytes at 2147483647, so that more
//   never reads as less.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include "vobddfc_internal.h"

namespace xdfc {

namespace {

constexpr char kTrDfEntry[] = "XDFCDF T: -> xdfc_delete_file";
constexpr char kTrDfExit[] = "XDFCDF T: <- xdfc_delete_file";
constexpr char kTrDfName[] = "XDFCDF F: filename=[%s]";
constexpr char kTrDfResult[] = "XDFCDF F: filename=[%s], src=%X, crc=%X";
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

uint32_t Saturate32(uint64_t v) {
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

// How a status query reports its failures.
struct StatusQuery {
  const char* fstat_error;  // trace of a failed examination: path, result, errno
  uint32_t open_error_id;   // hard-error identifier of a failed open; 0 = never escalated
  uint32_t fstat_error_id;  // hard-error identifier of a failed examination
};

constexpr StatusQuery kSizeQuery = {kTrQfsFstatError, 0, XDFC_HE_FILE_SIZE};
constexpr StatusQuery kDateQuery = {kTrQfdFstatError, XDFC_HE_FILE_DATE, XDFC_HE_FILE_DATE};

// Resolves name into path, opens the file and takes its status into *st.
// Returns the system result; a failure has set *comprc and been traced.
uint32_t QueryStatus(const char* name, const StatusQuery& query, char* path, struct stat* st,
                     uint32_t* comprc) {
  if (!Resolve(name, path, comprc)) return XDFC_SRC_FAILED;
  const int fd = OpenForStatus(path);
  if (fd < 0) {
    *comprc = Errno();
    xtr_trace(kTrQueryOpenError, path, errno);
    if (query.open_error_id == 0) return XDFC_SRC_FAILED;
    return xdfc_hard_err(query.open_error_id, *comprc, path);
  }
  const int rc = fstat(fd, st);
  uint32_t src = XDFC_SRC_OK;
  if (rc != 0) {
    *comprc = Errno();
    xtr_trace(query.fstat_error, path, rc, errno);
    src = xdfc_hard_err(query.fstat_error_id, *comprc, path);
  }
  close(fd);
  return src;
}

// Free kilobytes of the file system holding path, in 64 bits. Returns the
// system result; a failure has set *comprc.
uint32_t FreeKilobytes(const char* path, uint64_t* kilobytes, uint32_t* comprc) {
  struct statfs fs;
  if (statfs(path, &fs) != 0) {
    *comprc = Errno();
    return xdfc_hard_err(XDFC_HE_DISK_SPACE, *comprc, path);
  }
  // f_bfree counts fragments where the file system has them.
  const uint64_t block =
      fs.f_frsize != 0 ? static_cast<uint64_t>(fs.f_frsize) : static_cast<uint64_t>(fs.f_bsize);
  const uint64_t blocks = static_cast<uint64_t>(fs.f_bfree);
  xtr_trace(kTrDsUnits, static_cast<int>(blocks));
  xtr_trace(kTrDsSector, static_cast<int>(block));
  *kilobytes = block < 1024 ? blocks * block / 1024 : block / 1024 * blocks;
  return XDFC_SRC_OK;
}

}  // namespace

int OpenForStatus(const char* path) { return open(path, kStatusOpenFlags); }

}  // namespace xdfc

using namespace xdfc;

extern "C" uint32_t xdfc_delete_file(const char* pszFileName, uint32_t* pulComprc) {
  EntryExit traced(kTrDfEntry, kTrDfExit);
  xtr_trace(kTrDfName, pszFileName);
  uint32_t src = XDFC_SRC_OK;
  *pulComprc = 0;
  char path[XDFC_PATH_SIZE];
  if (!Resolve(pszFileName, path, pulComprc)) {
    src = XDFC_SRC_FAILED;
  } else if (unlink(path) != 0) {
    *pulComprc = Errno();
    src = xdfc_hard_err(XDFC_HE_DELETE, *pulComprc, path);
  }
  xtr_trace(kTrDfResult, pszFileName, src, *pulComprc);
  return src;
}

extern "C" uint32_t xdfc_query_file_size(const char* pszFileName, uint32_t* pulFileSize,
                                         uint32_t* pulComprc) {
  EntryExit traced(kTrQfsEntry, kTrQfsExit);
  *pulComprc = 0;
  char path[XDFC_PATH_SIZE];
  struct stat st;
  const uint32_t src = QueryStatus(pszFileName, kSizeQuery, path, &st, pulComprc);
  if (src == XDFC_SRC_OK) *pulFileSize = Saturate32(static_cast<uint64_t>(st.st_size));
  return src;
}

extern "C" uint32_t xdfc_query_file_date(const char* pszFileName, xcsf_tod_info* pTod,
                                         uint32_t* pulComprc) {
  EntryExit traced(kTrQfdEntry, kTrQfdExit);
  *pulComprc = 0;
  char path[XDFC_PATH_SIZE];
  struct stat st;
  const uint32_t src = QueryStatus(pszFileName, kDateQuery, path, &st, pulComprc);
  if (src != XDFC_SRC_OK) return src;
  struct tm tm;
  const time_t t = st.st_ctime;
  if (localtime_r(&t, &tm) == nullptr) {
    *pulComprc = EOVERFLOW;
    xtr_trace(kTrQfdFstatError, path, 0, EOVERFLOW);
    return xdfc_hard_err(XDFC_HE_FILE_DATE, *pulComprc, path);
  }
  pTod->year = static_cast<uint16_t>(tm.tm_year + 1900);
  pTod->month = static_cast<uint8_t>(tm.tm_mon + 1);
  pTod->day = static_cast<uint8_t>(tm.tm_mday);
  pTod->hours = static_cast<uint8_t>(tm.tm_hour);
  pTod->minutes = static_cast<uint8_t>(tm.tm_min);
  pTod->seconds = static_cast<uint8_t>(tm.tm_sec);
  pTod->hundredths = 0;
  return XDFC_SRC_OK;
}

extern "C" uint32_t xdfc_disk_space(const char* pszPath, uint32_t* pulFreeBytes,
                                    uint32_t* pulComprc) {
  EntryExit traced(kTrDsEntry, kTrDsExit);
  *pulComprc = 0;
  uint64_t kilobytes = 0;
  const uint32_t src = FreeKilobytes(pszPath, &kilobytes, pulComprc);
  if (src == XDFC_SRC_OK) {
    // Capped so that more free space never reads as less.
    const uint64_t bytes = kilobytes * 1024;
    *pulFreeBytes = kilobytes < 2097152 ? static_cast<uint32_t>(bytes) : 2147483647u;
  }
  xtr_trace(kTrDsBytesResult, pszPath, static_cast<long>(src == XDFC_SRC_OK ? *pulFreeBytes : 0),
            src, *pulComprc);
  return src;
}

extern "C" uint32_t xdfc_disk_space2(const char* pszPath, uint32_t* pulFreeKBytes,
                                     uint32_t* pulComprc) {
  EntryExit traced(kTrDs2Entry, kTrDs2Exit);
  *pulComprc = 0;
  uint64_t kilobytes = 0;
  const uint32_t src = FreeKilobytes(pszPath, &kilobytes, pulComprc);
  if (src == XDFC_SRC_OK) {
    *pulFreeKBytes = Saturate32(kilobytes);
    xtr_trace(kTrDsKb, static_cast<int>(*pulFreeKBytes), *pulFreeKBytes);
  }
  xtr_trace(kTrDsKbResult, pszPath, static_cast<long>(src == XDFC_SRC_OK ? *pulFreeKBytes : 0), src,
            *pulComprc);
  return src;
}
