// File services: the copy of one file onto another (xdfc_file_copy).
//
// Promises:
// - An existing target is appended to, overwritten, or refused, as the
//   flags say; a target that is the source file itself is refused with
//   EINVAL, since opening it would empty it or make the copy chase its own
//   end.
// - A copy reports success only once every byte has reached the target:
//   a failure to write the last buffered bytes is a failed copy.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "vobddfc_internal.h"

namespace xdfc {

namespace {

constexpr char kTrFcEntry[] = "XDFCFC T: -> xdfc_file_copy";
constexpr char kTrFcExit[] = "XDFCFC T: <- xdfc_file_copy";
constexpr char kTrFcSrc[] = "XDFCFC F: File copy src file [%s]";
constexpr char kTrFcTgt[] = "XDFCFC F: File copy tgt file [%s]";
constexpr char kTrFcFlags[] = "XDFCFC F: File copy open flags = [%s]";
constexpr char kTrFcSrcOpen[] = "XDFCFC F: File copy src file open error %d";
constexpr char kTrFcTgtOpen[] = "XDFCFC F: File copy tgt file open error %d";
constexpr char kTrFcSameFile[] = "XDFCFC F: File copy src and tgt are the same file [%s]";
constexpr char kTrFcIoError[] = "XDFCFC F: File copy for [%s] I/O error detected, error code is %d";

}  // namespace

}  // namespace xdfc

using namespace xdfc;

extern "C" uint32_t xdfc_file_copy(const char* pszSrcFileName, const char* pszDestFileName,
                                   uint32_t uOpenFlags, uint32_t* pulComprc) {
  EntryExit traced(kTrFcEntry, kTrFcExit);
  *pulComprc = 0;
  const char* mode = "w+";
  uint32_t target_size = 0;
  uint32_t size_comprc = 0;
  if (xdfc_query_file_size(pszDestFileName, &target_size, &size_comprc) == XDFC_SRC_OK) {
    if ((uOpenFlags & XDFC_COPY_APPEND) != 0) {
      mode = "a+";
    } else if ((uOpenFlags & (XDFC_COPY_OVERWRITE | XDFC_COPY_REPLACE)) == 0) {
      *pulComprc = XDFC_CRC_BAD_FLAGS;
      return XDFC_SRC_FAILED;
    }
  }
  char src_path[XDFC_PATH_SIZE];
  char tgt_path[XDFC_PATH_SIZE];
  uint32_t resolve_rc = xdfc_getfilepath(pszSrcFileName, src_path);
  if (resolve_rc == 0) resolve_rc = xdfc_getfilepath(pszDestFileName, tgt_path);
  if (resolve_rc != 0) {
    *pulComprc = resolve_rc;
    return XDFC_SRC_FAILED;
  }
  xtr_trace(kTrFcSrc, src_path);
  xtr_trace(kTrFcTgt, tgt_path);
  xtr_trace(kTrFcFlags, mode);

  uint32_t src = XDFC_SRC_OK;
  FILE* in = fopen(src_path, "re");
  FILE* out = nullptr;
  char* buffer = nullptr;
  if (in == nullptr) {
    *pulComprc = Errno();
    xtr_trace(kTrFcSrcOpen, errno);
    src = XDFC_SRC_FAILED;
  }
  if (src == XDFC_SRC_OK) {
    struct stat in_st;
    struct stat out_st;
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
      if (in_buffer != nullptr) setvbuf(in, in_buffer, _IOFBF, kStreamBuffer);
      if (out_buffer != nullptr) setvbuf(out, out_buffer, _IOFBF, kStreamBuffer);
    }
  }
  while (src == XDFC_SRC_OK) {
    errno = 0;
    const size_t got = fread(buffer, 1, kCopyBuffer, in);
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
  if (in != nullptr) fclose(in);
  // Buffered data reaches the target only here; a failure is a failed copy.
  if (out != nullptr && fclose(out) != 0 && src == XDFC_SRC_OK) {
    *pulComprc = Errno();
    xtr_trace(kTrFcIoError, tgt_path, errno);
    src = xdfc_hard_err(XDFC_HE_COPY_WRITE, *pulComprc, tgt_path);
  }
  free(in_buffer);
  free(out_buffer);
  return src;
}
