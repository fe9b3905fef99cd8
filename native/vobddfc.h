// File services: the rules file "vobddfc.trm" that maps plain file names to
// directories, operations on single files, and directory listings.
//
// Every function here has C linkage and traces its entry, exit and failures
// through xtr_trace. None ends the process.
//
// Result convention: each operation returns a system result (XDFC_SRC_*) and
// stores a component result through its last argument, pulComprc (0, an errno
// value, or one of the XDFC_CRC_* codes below).
//
// Names are resolved through the rules table; a name that starts with "!" is
// used literally (the rest of it after the "!"). Every area that receives a
// directory or a resolved path holds XDFC_PATH_SIZE bytes; a result that
// would not fit is refused, never truncated.
#ifndef ZUL_NATIVE_VOBDDFC_H_
#define ZUL_NATIVE_VOBDDFC_H_

#include <stdint.h>
#include <stdio.h>
#ifdef XDFC_TEST_SEAMS
#include <time.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

// ---- Sizes ---------------------------------------------------------------

// The rules table: records of
//   length (1 byte, = pattern length + value length + 4), 0 (1 byte),
//   pattern and its NUL, value and its NUL,
// ended by a record whose length byte is 0.
#define XDFC_FILE_REQ_SIZE 133120u
#define XDFC_MAX_RECORD 255u
#define XDFC_RULES_FILE "vobddfc.trm"
// Size of every caller area for a directory prefix or a resolved path.
#define XDFC_PATH_SIZE 512u

// Listing file: a count line of 8 bytes, then one 78-byte record per file:
// name (49), size (11), date (10), time (8, ending in a line feed).
#define XDFC_COUNT_LINE_SIZE 8u
#define XDFC_LIST_NAME_WIDTH 49u
#define XDFC_LIST_RECORD_SIZE 78u

// ---- Results -------------------------------------------------------------

// System results.
#define XDFC_SRC_OK 0u
#define XDFC_SRC_FAILED 2u
#define XDFC_SRC_HARDWARE 8u

// Component results besides errno values.
#define XDFC_CRC_OK 0u
#define XDFC_CRC_NOT_FOUND 2u   // name not resolvable, or file missing where it must exist
#define XDFC_CRC_NO_MEMORY 12u  // no memory for the copy buffer
#define XDFC_CRC_BAD_FLAGS 22u  // open flags do not allow opening an existing file
#define XDFC_CRC_BUFFER_SMALL 1029u
#define XDFC_CRC_END_OF_FILE 1030u
#define XDFC_CRC_DISK_FULL 1031u

// xdfc_init: the rules would overflow the table.
#define XDFC_INIT_TOO_LARGE 500u

// ---- Flags ---------------------------------------------------------------

// uOpenFlag of xdfc_search_file_open.
#define XDFC_E_OPEN 0x01u     // an existing file may be opened
#define XDFC_E_REPLACE 0x02u  // an existing file may be replaced
#define XDFC_DE_CREAT 0x10u   // a missing file is created

// *puAction of xdfc_search_file_open.
#define XDFC_ACTION_EXISTED 1u
#define XDFC_ACTION_CREATED 2u

// uOpenFlags of xdfc_file_copy: append to an existing target, or overwrite it
// (0x01 or 0x02). Without either an existing target is refused.
#define XDFC_COPY_APPEND 0x100u
#define XDFC_COPY_OVERWRITE 0x01u
#define XDFC_COPY_REPLACE 0x02u

// Reference points of the positioned operations; any other value means
// XDFC_FROM_START.
#define XDFC_FROM_START 0u
#define XDFC_FROM_CURRENT 1u
#define XDFC_FROM_END 2u

// Hard-error identifiers passed to xdfc_hard_err.
#define XDFC_HE_DELETE 2u
#define XDFC_HE_DISK_SPACE 3u
#define XDFC_HE_FILE_SIZE 6u
#define XDFC_HE_FILE_DATE 7u
#define XDFC_HE_OPEN 11u
#define XDFC_HE_LIST_READDIR 12u
#define XDFC_HE_COPY_WRITE 13u
#define XDFC_HE_COPY_READ 14u
#define XDFC_HE_LIST_OPENDIR 15u

// ---- Types ---------------------------------------------------------------

// A local time stamp (8 bytes).
typedef struct xcsf_tod_info {
  uint16_t year;       // full year
  uint8_t month;       // 1 to 12
  uint8_t day;         // 1 to 31
  uint8_t hours;       // 0 to 23
  uint8_t minutes;     // 0 to 59
  uint8_t seconds;     // 0 to 60
  uint8_t hundredths;  // always 0
} xcsf_tod_info;

// One record of the listing file (78 bytes, no NUL anywhere).
typedef struct xdfc_list_file_templ {
  char filename[49];      // name cut to 49 characters, blank-padded
  char num_of_bytes[11];  // size right-aligned in 10 characters, then a blank
  char file_date[10];     // " MM-DD-YY "
  char file_time[8];      // " hh:mma" or "p", then a line feed
} xdfc_list_file_templ;

#ifdef __cplusplus
#define XDFC_STATIC_ASSERT static_assert
#else
#define XDFC_STATIC_ASSERT _Static_assert
#endif
XDFC_STATIC_ASSERT(sizeof(xcsf_tod_info) == 8, "xcsf_tod_info size");
XDFC_STATIC_ASSERT(sizeof(xdfc_list_file_templ) == XDFC_LIST_RECORD_SIZE, "list record size");

// The rules table, zero at program start, filled once per process.
extern unsigned char xdfc_file_req[XDFC_FILE_REQ_SIZE];

// ---- Rules file and lookup -----------------------------------------------

// Reads the rules file into xdfc_file_req. Returns 0 when the table was
// filled, an errno value when the file could not be opened, examined, read or
// closed (EACCES for a rules file refused in secure execution), or
// XDFC_INIT_TOO_LARGE. Outside secure execution the file is looked for in the
// current directory, then in $CONSOLE_PATH (default the console directory);
// in secure execution only in the console directory fixed at build time, and
// only when it and the file are owned by user 0 and not writable by group or
// others. Called by xdfc_query_file_location until it succeeds.
uint32_t xdfc_init(void);

// Looks up the directory prefix for pszFileName into pszPath
// (XDFC_PATH_SIZE bytes). Returns 0 with *pulComprc 0 when a rule matched;
// 2 with *pulComprc = the xdfc_init result when the rules file could not be
// read; 2 with *pulComprc 2 when no rule matches (pszPath unchanged).
uint32_t xdfc_query_file_location(const char* pszFileName, char* pszPath, uint32_t* pulComprc);

// Builds the full path of pszFileName into pszQFileName (XDFC_PATH_SIZE
// bytes). Returns 0 on success, else the lookup's component result (or
// ENAMETOOLONG when the path would not fit); the area then holds no path.
uint32_t xdfc_getfilepath(const char* pszFileName, char* pszQFileName);

// ---- File operations -----------------------------------------------------

// Returns the system result for a failed call: XDFC_SRC_HARDWARE for EIO,
// ENXIO, EBUSY and ENODEV (traced as a hardware error), else XDFC_SRC_FAILED.
// pvString is not used.
uint32_t xdfc_hard_err(uint32_t uErrorID, uint32_t ulComprc, const void* pvString);

// Opens a file by the rules of uOpenFlag. uFileAttr 0 asks for read and
// write access, anything else for one direction only. ulInitialSize and
// uOpenMode are ignored. *puAction is XDFC_ACTION_CREATED or
// XDFC_ACTION_EXISTED on success.
uint32_t xdfc_search_file_open(const char* pszFileName, uint32_t ulInitialSize, uint32_t uFileAttr,
                               uint32_t uOpenFlag, uint32_t uOpenMode, FILE** phfileFileHandle,
                               uint32_t* puAction, uint32_t* pulComprc);
// Opens a file with a stream-library mode text ("r", "w+", ...). The stream
// is close-on-exec. *pFile is null on failure.
uint32_t xdfc_search_file_open2(const char* pszFileName, const char* pszOpenMode, FILE** pFile,
                                uint32_t* pulComprc);
uint32_t xdfc_close_file(FILE* pFile, uint32_t* pulComprc);

// Sequential read and write of ulItemCount items of ulItemSize bytes.
// xdfc_read leaves *pulComprc untouched on success and gives
// XDFC_CRC_END_OF_FILE when it stops short at the end of the file.
uint32_t xdfc_read(void* pvBuffer, uint32_t ulItemSize, uint32_t ulItemCount, FILE* pFile,
                   uint32_t* pulItemsRead, uint32_t* pulComprc);
uint32_t xdfc_write(const void* pvBuffer, uint32_t ulItemSize, uint32_t ulItemCount, FILE* pFile,
                    uint32_t* pulItemsWritten, uint32_t* pulComprc);

// Positioned read and write of up to ulLength bytes at lOffset from the
// reference point. *pulNewPosition receives the position after the transfer.
// Positions are 32-bit: a place past 0xFFFFFFFF fails with EOVERFLOW (result
// 2, nothing moved, *pulNewPosition unchanged), and a transfer stops short
// where the position would stop fitting.
uint32_t xdfc_random_read(FILE* pFile, void* pvBuffer, uint32_t ulLength, uint32_t uRefPoint,
                          int32_t lOffset, uint32_t* pulBytesRead, uint32_t* pulNewPosition,
                          uint32_t* pulComprc);
uint32_t xdfc_random_write(FILE* pFile, const void* pvBuffer, uint32_t ulLength, uint32_t uRefPoint,
                           int32_t lOffset, uint32_t* pulBytesWritten, uint32_t* pulNewPosition,
                           uint32_t* pulComprc);

uint32_t xdfc_delete_file(const char* pszFileName, uint32_t* pulComprc);

// Copies a file. A missing target is created; an existing one is appended
// to (XDFC_COPY_APPEND), overwritten (XDFC_COPY_OVERWRITE or
// XDFC_COPY_REPLACE), or else refused with XDFC_CRC_BAD_FLAGS. A target that
// is the source file itself is refused with EINVAL.
uint32_t xdfc_file_copy(const char* pszSrcFileName, const char* pszDestFileName,
                        uint32_t uOpenFlags, uint32_t* pulComprc);

// Size in bytes (saturated at 0xFFFFFFFF) and last status-change time.
uint32_t xdfc_query_file_size(const char* pszFileName, uint32_t* pulFileSize, uint32_t* pulComprc);
uint32_t xdfc_query_file_date(const char* pszFileName, xcsf_tod_info* pTod, uint32_t* pulComprc);

// Free space of the file system holding pszPath (blocks reserved for the
// superuser included). xdfc_disk_space stores bytes, at most 2147483647;
// xdfc_disk_space2 stores kilobytes, at most 0xFFFFFFFF.
uint32_t xdfc_disk_space(const char* pszPath, uint32_t* pulFreeBytes, uint32_t* pulComprc);
uint32_t xdfc_disk_space2(const char* pszPath, uint32_t* pulFreeKBytes, uint32_t* pulComprc);

// ---- Directory listings --------------------------------------------------

// pszSearchFileName is a directory, "/" and a wildcard pattern for the names
// in it; without "/" the pattern applies to the current directory. It is not
// resolved through the rules table. "." and ".." are never listed.

// Writes the listing file pszOutputFileName (resolved through the rules
// table): the count line, then one record per matching name. A size of more
// than ten digits is shown as 9999999999. No match gives
// result 2, creates no file and leaves *pulComprc untouched.
uint32_t xdfc_list_file(const char* pszSearchFileName, const char* pszOutputFileName,
                        uint32_t* pulComprc);

// Packs the matching names, each with its NUL, into pcOutBufferAddr of
// uBufSize bytes; an empty list is a single NUL. XDFC_CRC_BUFFER_SMALL when
// the next name and its NUL do not fit. Never writes outside the buffer.
uint32_t xdfc_list_file_mem(const char* pszSearchFileName, char* pcOutBufferAddr, uint32_t uBufSize,
                            uint32_t* puNumberOfFiles, uint32_t* pulComprc);

#ifdef XDFC_TEST_SEAMS
// Only in builds for tests: the calls through which an open is made and the
// pause between attempts after EBUSY, so that a test can stand in for them.
extern FILE* (*xdfc_seam_fopen)(const char* path, const char* mode);
extern int (*xdfc_seam_nanosleep)(const struct timespec* request, struct timespec* remaining);
#endif

#ifdef __cplusplus
}
#endif

#endif  // ZUL_NATIVE_VOBDDFC_H_
