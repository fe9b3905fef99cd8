// The modes of xtrdump, each on an attached trace segment.
#ifndef ZUL_TOOLS_XTRDUMP_XTRDUMP_OPS_H_
#define ZUL_TOOLS_XTRDUMP_XTRDUMP_OPS_H_

#include <signal.h>

#include <string>

#include "xtrdump_output.h"

namespace xtrdump {

constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

// Which entries are shown.
struct View {
  unsigned pid = 0;     // 0 = any process
  unsigned tid = 0;     // 0 = any thread
  std::string code;     // trace-code prefix, any case; empty = any
  std::string classes;  // class letters to keep; empty = all
  unsigned last = 0;    // only the last N entries (follow, watch: of the backlog); 0 = all
};

// ---- Reading (xtrdump_read.cpp) ----

// Attaches the trace segment without ever creating one. Returns false and
// prints why on standard error when there is none or it is not usable.
bool AttachExisting();

// Waits until a trace segment exists, or a stop signal arrives (false).
bool WaitForSegment();

// Installs the handlers that end --follow and --watch (and a wait for the
// segment).
void InstallStopHandlers();

// Reads the shared ring through the readers into out.
int PrintSnapshot(const View& view, Output& out);

// Registers as the continuous reader and passes new entries to out until a
// signal ends it; unregisters on the way out.
int Follow(const View& view, Output& out);

// Follows by ring position without consuming or registering: any number of
// watchers run beside the one collecting reader. Entries overwritten before
// a look are reported as passed unseen.
int Watch(const View& view, Output& out);

// ---- Header and templates (xtrdump_config.cpp) ----

int PrintHeader();
int PrintTemplates();

// Whether code and criteria can be stored in a template exactly as meant;
// when not, *why says what is wrong.
bool TemplateStorable(const std::string& code, const std::string& criteria, std::string* why);
// Sets slot to code and criteria (an empty code frees the slot) and rebuilds
// the selection tables.
int SetTemplate(int slot, const std::string& code, const std::string& criteria, unsigned pid,
                unsigned tid);

// ---- Shared by both ----

// Blocks the job-control stop signals while it lives: a reader stopped with
// Ctrl-Z while holding the buffer lock would make every writer wait.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked();
  ~StopSignalsBlocked() { Release(); }
  void Release();

 private:
  sigset_t saved_;
  bool released_ = false;
};

// Holds the buffer lock with the job-control stop signals blocked; goes on
// without the lock when it cannot be had, as the readers do.
class HeldLock {
 public:
  HeldLock();
  ~HeldLock() { Release(); }
  void Release();
  bool locked() const { return locked_; }

 private:
  StopSignalsBlocked quiet_;
  bool locked_ = false;
  bool released_ = false;
};

// Relaxed single loads and stores of header fields that other processes
// change at any time.
template <class T>
T Load(const T& field) {
  return __atomic_load_n(&field, __ATOMIC_RELAXED);
}
template <class T>
void Store(T& field, T value) {
  __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}

}  // namespace xtrdump

#endif  // ZUL_TOOLS_XTRDUMP_XTRDUMP_OPS_H_
