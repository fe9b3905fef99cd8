// Trace facility: one system-wide ring of trace entries in a System V
// shared-memory segment, a private shadow ring in every process, the trace
// writer, the byte dumper and the snapshot readers.
//
// Every function here has C linkage. No function ever fails towards its
// caller or ends the process, and every one leaves errno as it found it.
//
// No call ever waits for good: the internal mutexes are taken around fork,
// so a child of a multi-threaded tracing program traces at once; a call made
// by a signal handler while its own thread is inside the facility is dropped
// (the interrupted call then records how many were); and the buffer lock
// waits a bounded time once per process (see xtr_lock_buf).
//
// Texts, "%s" arguments and dumped blocks are read under a fault guard: a
// segmentation fault while the facility reads them is turned into a trace
// entry about the bad pointer, and the call returns normally. The guard is
// trapHandler as the process's SIGSEGV action, installed once by the first
// call that reads caller memory and left in place (SIGBUS is not touched).
// A SIGSEGV that is not the facility's own goes on to the action that was in
// force when the guard was installed: its handler is called (with three
// arguments when it was installed with SA_SIGINFO); a default action is put
// back and the signal raised again, so a real crash still ends the process
// with SIGSEGV and a core; an ignored SIGSEGV is put back as ignored.
//
// A program with its own SIGSEGV handler installs it before its first trace
// call, and nothing more is needed. One that installs it later must keep the
// action sigaction returns (the guard), call that handler with all three
// arguments for every SIGSEGV it does not handle itself, and put that action
// back, not SIG_DFL, if it removes its own; otherwise a bad pointer in a
// trace call ends the program. A SIGBUS handler needs no care.
//
// The segment is readable and writable by every local user (0666), so the
// library treats everything in it as untrusted: every position, length and
// index read from it is copied into a local, checked against its bound and
// only then used. Whatever another process writes there, the library never
// reads or writes outside the segment or the shadow ring.
#ifndef ZUL_NATIVE_VOBDTRAC_H_
#define ZUL_NATIVE_VOBDTRAC_H_

#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// System V keys of the segment, its buffer-lock semaphore set (same key) and
// its event semaphore set.
#define XTR_SHM_KEY 0x96728001
#define XTR_LOCK_SEM_KEY 0x96728001
#define XTR_EVENT_SEM_KEY 0x96728013
#define XTR_PERMS 0666

#define XTR_EYECATCHER "TRACE BUFFER"
#define XTR_HDR_SIZE 65880u
#define XTR_RING_SIZE 65536u    // usable bytes of the shared ring
#define XTR_P_RING_SIZE 39936u  // usable bytes of the shadow ring
#define XTR_ENTRY_OVERHEAD 24u  // entry length = text length + 24
#define XTR_NUM_TEMPLATES 10
#define XTR_NUM_CLASSES 4  // 0 = 'T', 1 = 'F', 2 = 'D', 3 = 'L'
#define XTR_TC_LEN 7
#define XTR_MAX_TEXT 511   // longest trace text accepted
#define XTR_MSG_AREA 1025  // size myvsprintf's destination must have
#define XTR_DUMP_LINE_AREA 200

// One selection template (20 bytes).
typedef struct TEMPLATE {
  unsigned pid;            // 0 = any process
  unsigned tid;            // 0 = any thread
  char tc[7];              // trace-code prefix, blank padded; blank tc[0] = unused
  char criteria[4];        // per class '+', '-' or ' '
  unsigned char reserved;  // padding
} TEMPLATE;

// The whole shared segment (65880 bytes). Multi-byte fields little-endian.
typedef struct TRACE_HDR {
  char eyecatcher[16];
  int bInitialized;
  unsigned uBufferLock;
  unsigned max_file_size;
  unsigned abs_max_file_size;
  unsigned wrapposition;
  unsigned startposition;
  int pid;  // registered continuous reader, 0 when none
  unsigned short active;
  unsigned short cont;
  unsigned short cont_running;
  unsigned short not_first_file_open;
  unsigned uEventSem;
  unsigned lost_msg;
  unsigned count;
  unsigned begin;
  unsigned end;
  unsigned oldest;
  char priority;
  unsigned char trace_all[4];
  unsigned char trace_none[4];
  unsigned char reserved[3];
  TEMPLATE template_[XTR_NUM_TEMPLATES];  // "template" is a C++ keyword
  unsigned char template_length[XTR_NUM_TEMPLATES];
  unsigned char type[XTR_NUM_CLASSES][11];
  unsigned char pbuffer[XTR_RING_SIZE + 2];
} TRACE_HDR;

// One ring entry as it lies in a ring, at any byte offset. length 0 is a wrap
// marker. Ring bytes are read and written byte by byte, never through this
// type; it documents the layout.
typedef struct __attribute__((packed)) MSG {
  unsigned short length;  // text length + 24
  unsigned short reserved;
  unsigned pid;
  unsigned tid;
  unsigned time;
  unsigned usecs;
  char msg[1];  // text and its NUL
  unsigned char slack[3];
} MSG;

// The per-process shadow ring.
typedef struct TRACE_P_HDR {
  unsigned begin;
  unsigned end;
  unsigned char pbuffer[XTR_P_RING_SIZE + 2];
} TRACE_P_HDR;

#ifdef __cplusplus
#define XTR_STATIC_ASSERT static_assert
#else
#define XTR_STATIC_ASSERT _Static_assert
#endif

XTR_STATIC_ASSERT(sizeof(TEMPLATE) == 20, "TEMPLATE size");
XTR_STATIC_ASSERT(offsetof(TEMPLATE, pid) == 0, "TEMPLATE.pid");
XTR_STATIC_ASSERT(offsetof(TEMPLATE, tid) == 4, "TEMPLATE.tid");
XTR_STATIC_ASSERT(offsetof(TEMPLATE, tc) == 8, "TEMPLATE.tc");
XTR_STATIC_ASSERT(offsetof(TEMPLATE, criteria) == 15, "TEMPLATE.criteria");

XTR_STATIC_ASSERT(sizeof(TRACE_HDR) == 65880, "TRACE_HDR size");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, eyecatcher) == 0, "eyecatcher");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, bInitialized) == 16, "bInitialized");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, uBufferLock) == 20, "uBufferLock");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, max_file_size) == 24, "max_file_size");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, abs_max_file_size) == 28, "abs_max_file_size");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, wrapposition) == 32, "wrapposition");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, startposition) == 36, "startposition");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, pid) == 40, "pid");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, active) == 44, "active");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, cont) == 46, "cont");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, cont_running) == 48, "cont_running");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, not_first_file_open) == 50, "not_first_file_open");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, uEventSem) == 52, "uEventSem");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, lost_msg) == 56, "lost_msg");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, count) == 60, "count");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, begin) == 64, "begin");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, end) == 68, "end");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, oldest) == 72, "oldest");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, priority) == 76, "priority");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, trace_all) == 77, "trace_all");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, trace_none) == 81, "trace_none");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, template_) == 88, "template");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, template_length) == 288, "template_length");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, type) == 298, "type");
XTR_STATIC_ASSERT(offsetof(TRACE_HDR, pbuffer) == 342, "pbuffer");

XTR_STATIC_ASSERT(sizeof(MSG) == 24, "MSG size");
XTR_STATIC_ASSERT(offsetof(MSG, length) == 0, "MSG.length");
XTR_STATIC_ASSERT(offsetof(MSG, pid) == 4, "MSG.pid");
XTR_STATIC_ASSERT(offsetof(MSG, tid) == 8, "MSG.tid");
XTR_STATIC_ASSERT(offsetof(MSG, time) == 12, "MSG.time");
XTR_STATIC_ASSERT(offsetof(MSG, usecs) == 16, "MSG.usecs");
XTR_STATIC_ASSERT(offsetof(MSG, msg) == 20, "MSG.msg");

XTR_STATIC_ASSERT(offsetof(TRACE_P_HDR, pbuffer) == 8, "TRACE_P_HDR.pbuffer");
XTR_STATIC_ASSERT(sizeof(TRACE_P_HDR) == 8 + 39938 + 2, "TRACE_P_HDR size (2 bytes tail padding)");

// Serialises the guarded regions of the writer, the dumper and the probes.
// Recursive, statically initialised.
extern pthread_mutex_t xtr_mutex_sem;

// ---- Shared buffer -------------------------------------------------------

// Finds or creates and attaches the segment. Always returns 0; success shows
// in the process being armed. Called by every public entry point while the
// process is not armed.
int arm_trace(void);
// The attached segment, or null before a successful arming.
TRACE_HDR* xtr_get_hdr(void);
// 1 when the segment already existed when this process armed.
int xtr_was_trace_running(void);
// Take / release the buffer-lock semaphore: 0 on success, -1 on failure.
// The lock waits a bounded time (about two seconds) and then fails; after
// such a time-out the process only tries, without waiting, until a lock
// succeeds again, so a lock held for good costs a process one wait in all.
int xtr_lock_buf(void);
int xtr_unlock_buf(void);
// Event semaphore: posted is value 0, reset is value 1. Results of semctl /
// semop (0 or -1).
int xtrPostEventSem(void);
int xtrResetEventSem(void);
int xtrWaitEventSem(void);
// Process id recorded at arming, and the calling thread's kernel task id.
unsigned xtr_getpid(void);
unsigned xtr_gettid(void);

// Internal: append one entry to the shared ring / to the shadow ring.
// REQUIRES: the buffer lock is held. msg points to at least txt_length
// readable bytes (the NUL is written by the ring).
void xtr_add_entry(const char* msg, unsigned short txt_length, unsigned ulPID, unsigned ulTID,
                   unsigned ulTime, unsigned ulUsecs);
void xtr_add_entryP(const char* msg, unsigned short txt_length, unsigned ulPID, unsigned ulTID,
                    unsigned ulTime, unsigned ulUsecs);
// Internal: the same insertion into any header / shadow ring. hdr may hold
// arbitrary bytes: the insertion repairs what it must and never touches
// memory outside *hdr / *phdr. Exposed for the tests and fuzzers.
void xtr_add_entry_to(TRACE_HDR* hdr, const char* msg, unsigned short txt_length, unsigned ulPID,
                      unsigned ulTID, unsigned ulTime, unsigned ulUsecs);
void xtr_add_entryP_to(TRACE_P_HDR* phdr, const char* msg, unsigned short txt_length,
                       unsigned ulPID, unsigned ulTID, unsigned ulTime, unsigned ulUsecs);
// Internal: this process's shadow ring. Guarded by a mutex of the process,
// not by the buffer lock: entries not selected for the shared ring make no
// semaphore call.
TRACE_P_HDR* xtr_get_phdr(void);

// ---- Trace writer --------------------------------------------------------

// Records one trace text: 7-character code, class letter ('T', 'F', 'D',
// 'L'), ':' and the message. Class T is stored as given; the others are
// formats for the further arguments.
void xtr_trace(const char* text, ...);
// Normalises the templates in the attached header and rebuilds the selection
// tables. Call it after changing any template.
void xtr_build_control_information(void);
// Internal: 0 = select for the shared ring, 1 = do not. Stores strlen(text).
int pre_screen(const char* text, unsigned* length);
// Internal: the trace formatter. dest must hold XTR_MSG_AREA bytes; the
// result is the length of the NUL-terminated output.
int myvsprintf(char* dest, const char* fmt, va_list args);
int mysprintf(char* dest, const char* fmt, ...);
// Readability probes: 0 when readable, 2 otherwise.
int xpce_ckstr_tr(const char* strptr, unsigned* lenptr);
int xpce_ckptr_tr(const void* pointer, unsigned size);
// The fault guard's SIGSEGV handler (see the top of this file).
void trapHandler(int signum, siginfo_t* pSigInfo, void* pVoid);

// ---- Byte dump -----------------------------------------------------------

// Records n bytes at addr as hexadecimal entries of 32 bytes each, each line
// starting with prefix (8 to 100 characters, code and class as a trace text).
void xtr_dump_bytes(const char* prefix, const void* addr, unsigned n);

// ---- Readers -------------------------------------------------------------

// Each returns 0 when the buffer lock was used, -1 when the read went on
// without it, 2 for a refused call; *fun_rc_ptr is 0 (done), 1 (buffer not
// readable) or 2 (invalid buffer identifier). Records are
// "0000000012.000005 00001A2B:00001A2B text" and a NUL, back to back, each
// taking the entry's length + 13 bytes.
int xtr_fetch(char* pbuffer, unsigned num_traces, unsigned line_length, unsigned* num_fetched,
              int* fun_rc_ptr);
int xtr_fetch_pid_tid(char* pbuffer, unsigned ulBufferSize, unsigned ulPid, unsigned ulTid,
                      int iBufferID, int* fun_rc_ptr);
int xtr_fetch_pid(char* pbuffer, unsigned ulBufferSize, int* fun_rc_ptr);
int xtr_fetch_tid(char* pbuffer, unsigned ulBufferSize, int* fun_rc_ptr);

#ifdef __cplusplus
}
#endif

#endif  // ZUL_NATIVE_VOBDTRAC_H_
