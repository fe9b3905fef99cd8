// File services: operations on open streams (open, close, sequential and
// positioned read and write) and the classification of failures as
// hardware errors (xdfc_hard_err).
//
// Promises:
// - Every stream opened here is close-on-exec from the open itself.
// - An open that meets EBUSY is tried 30 times in all, 1 ms apart.
// - Positions of random I/O are 32-bit: a seek to a position that does not
//   fit fails with EOVERFLOW, and a transfer stops where the position would
//   stop fitting (nothing at all can be moved from 0xFFFFFFFF: EOVERFLOW).
// - A null stream fails with EINVAL instead of reaching the C library.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "vobddfc_internal.h"

#ifdef XDFC_TEST_SEAMS
extern "C" {
FILE* (*xdfc_seam_fopen)(const char*, const char*) = fopen;
int (*xdfc_seam_nanosleep)(const struct timespec*, struct timespec*) = nanosleep;
}
#endif

namespace xdfc {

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
constexpr long kBusyPauseNs = 1000000;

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
constexpr char kTrReadSeekDetail[] = "XDFCRR F: fh=%X, rp=%d, offset=%d, np=%d";
constexpr char kTrWriteSeekError[] = "XDFCRW F: SetFilePtr error, errno is %d";
constexpr char kTrWriteSeekDetail[] = "XDFCRW F: fh=%X, rp=%d, offset=%d, np=%d";
constexpr char kTrEndOfFile[] = "XDFCRR F: End of file reached";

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
    xtr_trace(detail_text, PointerBits(file), static_cast<int>(ref_point), offset,
              static_cast<int>(*new_position));
    return false;
  }
  *comprc = 0;
  *new_position = static_cast<uint32_t>(place);
  const uint32_t room = 0xFFFFFFFFu - *new_position;
  if (*length > room) *length = room;
  clearerr(file);
  errno = 0;
  return true;
}

}  // namespace

}  // namespace xdfc

using namespace xdfc;

extern "C" uint32_t xdfc_hard_err(uint32_t uErrorID, uint32_t ulComprc, const void* pvString) {
  (void)pvString;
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
  EntryExit traced(kTrSfo2Entry, kTrSfo2Exit);
  *pFile = nullptr;
  *pulComprc = 0;
  char path[XDFC_PATH_SIZE];
  // The mode text plus "e" for close-on-exec at the open itself.
  char mode[16];
  if (pszOpenMode == nullptr || strlen(pszOpenMode) + 2 > sizeof mode) {
    *pulComprc = EINVAL;
    return XDFC_SRC_FAILED;
  }
  if (!Resolve(pszFileName, path, pulComprc)) return XDFC_SRC_FAILED;
  snprintf(mode, sizeof mode, "%se", pszOpenMode);
  FILE* stream = nullptr;
  for (int attempt = 1; attempt <= kBusyAttempts; ++attempt) {
    stream = OpenStream(path, mode);
    if (stream != nullptr || errno != EBUSY || attempt == kBusyAttempts) break;
    const struct timespec pause = {0, kBusyPauseNs};
    Pause(&pause);
  }
  if (stream == nullptr) {
    *pulComprc = Errno();
  } else {
    const int fd = fileno(stream);
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || ((flags & FD_CLOEXEC) == 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0)) {
      xtr_trace(kTrSfoFcntl, -1, errno);
    }
  }
  xtr_trace(kTrSfoOpening, path, static_cast<unsigned long>(*pulComprc), static_cast<void*>(stream),
            errno);
  *pFile = stream;
  if (*pulComprc == 0) return XDFC_SRC_OK;
  if (*pulComprc == XDFC_CRC_NOT_FOUND || strstr(pszFileName, ".log") != nullptr) {
    return XDFC_SRC_FAILED;  // log files are never escalated
  }
  return xdfc_hard_err(XDFC_HE_OPEN, *pulComprc, path);
}

extern "C" uint32_t xdfc_search_file_open(const char* pszFileName, uint32_t ulInitialSize,
                                          uint32_t uFileAttr, uint32_t uOpenFlag,
                                          uint32_t uOpenMode, FILE** phfileFileHandle,
                                          uint32_t* puAction, uint32_t* pulComprc) {
  (void)ulInitialSize;
  (void)uOpenMode;
  EntryExit traced(kTrSfoEntry, kTrSfoExit);
  *phfileFileHandle = nullptr;
  char path[XDFC_PATH_SIZE];
  if (!Resolve(pszFileName, path, pulComprc)) return XDFC_SRC_FAILED;
  const bool exists = access(path, F_OK) == 0;
  if (exists && (uOpenFlag & (XDFC_E_OPEN | XDFC_E_REPLACE)) == 0) {
    xtr_trace(kTrSfoExistsNoOpen, uOpenFlag);
    *pulComprc = XDFC_CRC_BAD_FLAGS;
    return XDFC_SRC_FAILED;
  }
  if (!exists && (uOpenFlag & XDFC_DE_CREAT) == 0) {
    xtr_trace(kTrSfoMissingNoCreate, uOpenFlag);
    *pulComprc = XDFC_CRC_NOT_FOUND;
    return XDFC_SRC_FAILED;
  }
  xtr_trace(kTrSfoExists, uOpenFlag, exists ? 1 : 0);
  const bool empty_it =
      !exists || ((uOpenFlag & XDFC_DE_CREAT) != 0 && (uOpenFlag & XDFC_E_OPEN) == 0);
  char mode[3] = {empty_it ? 'w' : 'r', uFileAttr == 0 ? '+' : '\0', '\0'};
  xtr_trace(kTrSfoMode, mode, path);
  const uint32_t src = xdfc_search_file_open2(pszFileName, mode, phfileFileHandle, pulComprc);
  if (src == XDFC_SRC_OK && *phfileFileHandle != nullptr) {
    *puAction = exists ? XDFC_ACTION_EXISTED : XDFC_ACTION_CREATED;
  }
  return src;
}

extern "C" uint32_t xdfc_close_file(FILE* pFile, uint32_t* pulComprc) {
  EntryExit traced(kTrCfEntry, kTrCfExit);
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
  return src;
}

extern "C" uint32_t xdfc_read(void* pvBuffer, uint32_t ulItemSize, uint32_t ulItemCount,
                              FILE* pFile, uint32_t* pulItemsRead, uint32_t* pulComprc) {
  EntryExit traced(kTrReadEntry, kTrReadExit);
  if (pFile == nullptr) {
    *pulItemsRead = 0;
    *pulComprc = EINVAL;
    return XDFC_SRC_FAILED;
  }
  errno = 0;
  const size_t got = fread(pvBuffer, ulItemSize, ulItemCount, pFile);
  *pulItemsRead = static_cast<uint32_t>(got);
  if (got < ulItemCount) {
    if (ferror(pFile)) return ReadFailed(pulComprc);
    if (feof(pFile)) {
      *pulComprc = XDFC_CRC_END_OF_FILE;
      return XDFC_SRC_FAILED;
    }
  }
  return XDFC_SRC_OK;
}

extern "C" uint32_t xdfc_write(const void* pvBuffer, uint32_t ulItemSize, uint32_t ulItemCount,
                               FILE* pFile, uint32_t* pulItemsWritten, uint32_t* pulComprc) {
  EntryExit traced(kTrWriteEntry, kTrWriteExit);
  *pulComprc = 0;
  if (pFile == nullptr) {
    *pulItemsWritten = 0;
    *pulComprc = EINVAL;
    return XDFC_SRC_FAILED;
  }
  errno = 0;
  const size_t put = fwrite(pvBuffer, ulItemSize, ulItemCount, pFile);
  *pulItemsWritten = static_cast<uint32_t>(put);
  if (put < ulItemCount && ferror(pFile)) return WriteFailed(pulComprc);
  return XDFC_SRC_OK;
}

extern "C" uint32_t xdfc_random_read(FILE* pFile, void* pvBuffer, uint32_t ulLength,
                                     uint32_t uRefPoint, int32_t lOffset, uint32_t* pulBytesRead,
                                     uint32_t* pulNewPosition, uint32_t* pulComprc) {
  EntryExit traced(kTrRandReadEntry, kTrRandReadExit);
  *pulBytesRead = 0;
  uint32_t length = ulLength;
  if (!SeekForRandomIo(pFile, uRefPoint, lOffset, kTrReadSeekError, kTrReadSeekDetail, &length,
                       pulNewPosition, pulComprc)) {
    return XDFC_SRC_FAILED;
  }
  const size_t got = fread(pvBuffer, 1, length, pFile);
  *pulBytesRead = static_cast<uint32_t>(got);
  *pulNewPosition += static_cast<uint32_t>(got);
  if (got < length) {
    if (ferror(pFile)) return ReadFailed(pulComprc);
    if (got == 0) xtr_trace(kTrEndOfFile);
  }
  return XDFC_SRC_OK;
}

extern "C" uint32_t xdfc_random_write(FILE* pFile, const void* pvBuffer, uint32_t ulLength,
                                      uint32_t uRefPoint, int32_t lOffset,
                                      uint32_t* pulBytesWritten, uint32_t* pulNewPosition,
                                      uint32_t* pulComprc) {
  EntryExit traced(kTrRandWriteEntry, kTrRandWriteExit);
  *pulBytesWritten = 0;
  uint32_t length = ulLength;
  if (!SeekForRandomIo(pFile, uRefPoint, lOffset, kTrWriteSeekError, kTrWriteSeekDetail, &length,
                       pulNewPosition, pulComprc)) {
    return XDFC_SRC_FAILED;
  }
  const size_t put = fwrite(pvBuffer, 1, length, pFile);
  *pulBytesWritten = static_cast<uint32_t>(put);
  *pulNewPosition += static_cast<uint32_t>(put);
  if (put < length && ferror(pFile)) return WriteFailed(pulComprc);
  return XDFC_SRC_OK;
}
