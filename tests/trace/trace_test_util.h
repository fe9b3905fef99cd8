// Shared helpers of the trace tests: an independent ring walker, a fixture
// that arms the facility on a clean segment, and child-process helpers.
#ifndef ZUL_TESTS_TRACE_TRACE_TEST_UTIL_H_
#define ZUL_TESTS_TRACE_TRACE_TEST_UTIL_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vobdtrac.h"

namespace xtr_test {

struct RingEntry {
  unsigned offset;
  unsigned length;
  unsigned pid;
  unsigned tid;
  unsigned secs;
  unsigned usecs;
  std::string text;
};

// Walks a ring from begin to end the way a collecting reader must. Fails the
// current test (and stops) on any structural fault.
std::vector<RingEntry> WalkRing(const unsigned char* buf, unsigned capacity, unsigned begin,
                                unsigned end);
std::vector<RingEntry> SharedEntries();
std::vector<RingEntry> ShadowEntries();
std::vector<std::string> Texts(const std::vector<RingEntry>& entries);

// Adds an entry to the shared ring under the buffer lock, as process pid,
// thread tid would.
void AddShared(const char* text, unsigned pid, unsigned tid, unsigned secs = 12,
               unsigned usecs = 5);

// Removes the segment and both semaphore sets of the current IPC namespace.
void RemoveTraceObjects();

// Arms the facility and gives every case an empty shared ring, an empty
// shadow ring and the default templates.
class TraceFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  TRACE_HDR* hdr() const { return hdr_; }
  void ResetRings();
  void SetTemplate(int slot, const char* tc, const char* criteria, unsigned pid = 0,
                   unsigned tid = 0);
  void ClearTemplates();

 private:
  TRACE_HDR* hdr_ = nullptr;
};

struct ChildResult {
  bool exited = false;
  int status = -1;  // exit status, or -signal
  std::string output;
};

// Runs body in a forked child (same IPC namespace); its exit status is the
// return of body. Waits at most timeout_ms, then kills the child.
ChildResult RunChild(const std::function<int()>& body, int timeout_ms = 30000);

// Runs this test binary again with XTR_TEST_HELPER=mode: a fresh process
// that never armed. Captures standard output.
ChildResult RunHelper(const std::string& mode, int timeout_ms = 30000);

// Runs the helper mode of the fault-guard tests named mode; -1 when mode is
// not one of them.
int GuardMode(const std::string& mode);

// Waits for a forked child with a bound; kills it when the bound passes.
ChildResult WaitChild(pid_t pid, int out_fd, int timeout_ms);

// A page that cannot be read, and a readable page followed by an unreadable
// one (for blocks that end at a page boundary).
struct GuardPages {
  GuardPages();
  ~GuardPages();
  unsigned char* readable_end() const { return base_ + page_; }  // first unreadable byte
  const char* unreadable() const { return reinterpret_cast<const char*>(base_ + page_); }

 private:
  unsigned char* base_;
  size_t page_;
};

// Runs body in a forked child and counts the system calls it makes, by
// stopping the child at each under ptrace. -1 when that is not possible.
long CountSyscalls(const std::function<void()>& body);
// The same by system-call number; false when counting is not possible.
bool CountSyscallsByNumber(const std::function<void()>& body, std::map<long, long>* counts);

}  // namespace xtr_test

#endif  // ZUL_TESTS_TRACE_TRACE_TEST_UTIL_H_
