#include "zul_signals.h"

#include <algorithm>
#include <cerrno>
#include <vector>

namespace zul_signals {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Changed only while the signals are blocked, so that the handler never
// sees them half changed.
std::vector<Finisher> g_finishers;
volatile sig_atomic_t g_terminal = 0;

volatile sig_atomic_t g_interrupted = 0;
volatile sig_atomic_t g_finished = 0;

void onSignal(int signal_number) {
  if (signal_number == SIGINT && g_terminal != 0) {
    g_interrupted = 1;
    return;
  }
  const int saved = errno;
  if (g_finished == 0) {
    g_finished = 1;
    for (Finisher finisher : g_finishers) finisher();
  }
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  errno = saved;
  // Blocked until the handler returns, and then it ends the program.
  raise(signal_number);
}

// Gives each signal the handler, or its default action back, as what is
// registered now needs. A signal with another action (ignored, or another
// handler) is left alone. Call with the signals blocked.
void update() {
  for (int signal_number : kSignals) {
    struct sigaction now = {};
    if (sigaction(signal_number, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) != 0 ||
        (now.sa_handler != SIG_DFL && now.sa_handler != onSignal)) {
      continue;
    }
    const bool wanted = !g_finishers.empty() || (signal_number == SIGINT && g_terminal != 0);
    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    if (wanted) {
      action.sa_handler = onSignal;
      // One handler at a time, so that the finishers run once. Without
      // SA_RESTART, so that a wait for the terminal ends at Ctrl-C.
      for (int other : kSignals) sigaddset(&action.sa_mask, other);
    } else {
      action.sa_handler = SIG_DFL;
    }
    sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace

void addFinisher(Finisher finisher) {
  Blocked blocked;
  if (std::find(g_finishers.begin(), g_finishers.end(), finisher) == g_finishers.end()) {
    g_finishers.push_back(finisher);
  }
  update();
}

void removeFinisher(Finisher finisher) {
  Blocked blocked;
  g_finishers.erase(std::remove(g_finishers.begin(), g_finishers.end(), finisher),
                    g_finishers.end());
  update();
}

void setTerminalInterrupt(bool on) {
  Blocked blocked;
  g_terminal = on ? 1 : 0;
  g_interrupted = 0;
  update();
}

bool takeInterrupt() {
  if (g_interrupted == 0) return false;
  g_interrupted = 0;
  return true;
}

Blocked::Blocked() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : kSignals) sigaddset(&set, signal_number);
  sigprocmask(SIG_BLOCK, &set, &old_);
}

Blocked::~Blocked() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

}  // namespace zul_signals
