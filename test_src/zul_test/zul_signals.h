#ifndef ZUL_ZUL_SIGNALS_H
#define ZUL_ZUL_SIGNALS_H

// SIGINT, SIGTERM and SIGHUP, the signals that end zul_test, handled in one
// place so that everything that cares about them agrees:
//
// - While the program reads typed lines at a terminal, SIGINT is the user's
//   Ctrl-C: it is only noted, for the line editor to drop the line or the
//   command whose value is asked for (takeInterrupt()), and the program
//   goes on. Nothing is finished.
// - Otherwise each of them ends the program. The finishers added below run
//   first (the end of a recording, the JUnit report), then the signal is
//   raised again with its default action, so that the program ends as it
//   would have without them and its status names the signal.
//
// A signal is taken only while one of the two needs it; at other times it
// has its default action. A signal found with another action (ignored, as
// nohup leaves SIGHUP, or caught elsewhere) is left alone.

#include <csignal>

namespace zul_signals {

// Runs in the signal handler, with the three signals blocked: it may make
// async-signal-safe calls only. All finishers together run once at most.
using Finisher = void (*)();

void addFinisher(Finisher finisher);
void removeFinisher(Finisher finisher);

// SIGINT as the terminal's Ctrl-C (on), or as an ending signal (off).
void setTerminalInterrupt(bool on);
// True, once, when Ctrl-C was pressed since the last call.
bool takeInterrupt();

// The three signals wait while one of these exists: around data a finisher
// reads, and around writes a finisher must not cut into.
class Blocked {
 public:
  Blocked();
  ~Blocked();
  Blocked(const Blocked&) = delete;
  Blocked& operator=(const Blocked&) = delete;

 private:
  sigset_t old_;
};

}  // namespace zul_signals

#endif  // ZUL_ZUL_SIGNALS_H
