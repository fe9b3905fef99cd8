// File services: the copy of one file onto another (xdfc_file_copy).
//
// Promises:
// - An existing target is appended to, overwritten, or refused, as the
//   flags say; a target that is the source file itself is refused with
//   EINVAL, since opening it would empty it or make the copy chase its own
//   end.
// - The kernel copies the bytes where both files allow it
//   (copy_file_range); otherwise, and from wherever that stops, they go
//   through user space in large blocks. A failure is reported for the file
//   that caused it: the block copy takes over on any failure of the kernel
//   copy and meets the same failure on the side it belongs to.
// - A copy reports success only once every byte has reached the target: a
//   failure to close the target is a failed copy.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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

// What one copy_file_range call is asked for; the kernel moves what it can.
constexpr size_t kRangeChunk = size_t{1} << 30;
// The block of a copy through user space.
constexpr size_t kBlock = 256 * 1024;

// Lets the kernel copy from the current position of in to that of out.
// True when it reached the end of the source; false when the rest is left
// to the block copy: the files do not allow it, it failed, or it copied
// nothing at all (some files read as empty to it).
bool KernelCopy(int in, int out) {
  bool copied = false;
  for (;;) {
    const ssize_t n = copy_file_range(in, nullptr, out, nullptr, kRangeChunk, 0);
    if (n > 0) {
      copied = true;
    } else if (n == 0) {
      return copied;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

// Copies the rest of in to out through a buffer. Returns the system result;
// a failure has set *comprc and been traced for the file it belongs to.
uint32_t BlockCopy(int in, int out, const char* src_path, const char* tgt_path, uint32_t* comprc) {
  char* buffer = static_cast<char*>(malloc(kBlock));
  if (buffer == nullptr) {
    *comprc = XDFC_CRC_NO_MEMORY;
    return XDFC_SRC_FAILED;
  }
  uint32_t src = XDFC_SRC_OK;
  for (;;) {
    const ssize_t got = read(in, buffer, kBlock);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      *comprc = Errno();
      xtr_trace(kTrFcIoError, src_path, errno);
      src = xdfc_hard_err(XDFC_HE_COPY_READ, *comprc, src_path);
      break;
    }
    ssize_t done = 0;
    while (done < got && src == XDFC_SRC_OK) {
      const ssize_t put = write(out, buffer + done, static_cast<size_t>(got - done));
      if (put > 0) {
        done += put;
      } else if (put < 0 && errno == EINTR) {
        continue;
      } else {
        if (put == 0) errno = EIO;  // no progress and no reason: not to be waited for
        *comprc = Errno();
        xtr_trace(kTrFcIoError, tgt_path, errno);
        src = xdfc_hard_err(XDFC_HE_COPY_WRITE, *comprc, tgt_path);
      }
    }
    if (src != XDFC_SRC_OK) break;
  }
  free(buffer);
  return src;
}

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
  // The streams only open and close the files; the bytes go by descriptor.
  // An appending target takes no kernel copy, and gets the block copy.
  if (src == XDFC_SRC_OK && !KernelCopy(fileno(in), fileno(out))) {
    src = BlockCopy(fileno(in), fileno(out), src_path, tgt_path, pulComprc);
  }
  if (in != nullptr) fclose(in);
  // A failure to close can be the last write failing; it is a failed copy.
  if (out != nullptr && fclose(out) != 0 && src == XDFC_SRC_OK) {
    *pulComprc = Errno();
    xtr_trace(kTrFcIoError, tgt_path, errno);
    src = xdfc_hard_err(XDFC_HE_COPY_WRITE, *pulComprc, tgt_path);
  }
  return src;
}
