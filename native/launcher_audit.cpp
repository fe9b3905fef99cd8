/*
 * Turns the facts of a launcher run into one line of text and sends it to the system log.
 * AuditRecord passes each text value through Quoted, whose cap keeps the fixed part short enough
 * to leave room for arguments. WriteAuditRecord borrows SIGALRM and the real interval timer around
 * the syslog call and restores the signal's state only once the timer is stopped.
 */
#include "launcher_audit.h"

#include <signal.h>
#include <stdio.h>
#include <sys/time.h>
#include <syslog.h>

namespace launcher {
namespace {

constexpr char kCutMark[] = "[...]";

// value quoted and escaped, cut after kMaxShownLength characters.
std::string Quoted(const char* value) {
  if (value == nullptr) return "none";
  std::string shown = "\"";
  for (const char* p = value; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    char unit[5] = {static_cast<char>(c), '\0'};
    if (c == '"' || c == '\\') {
      unit[0] = '\\';
      unit[1] = static_cast<char>(c);
      unit[2] = '\0';
    } else if (c < 0x20 || c > 0x7e) {
      snprintf(unit, sizeof unit, "\\x%02x", c);
    }
    // The opening quote is not counted, and an escape goes in whole or not at all: after 298 plain
    // characters a newline, shown as four, would make 302 and is left out.
    if (shown.size() - 1 + std::char_traits<char>::length(unit) > kMaxShownLength) {
      return shown + "\"" + kCutMark;
    }
    shown += unit;
  }
  return shown + "\"";
}

// The longest the fixed part can get: six quoted values, their names and the
// outcome.
static_assert(6 * (kMaxShownLength + 2 + sizeof kCutMark + 8) + 40 + sizeof kCutMark <
                  kMaxRecordLength,
              "the fixed part of a record always fits");

// Empty, yet needed: an ignored SIGALRM would not interrupt a waiting send, and the default action
// would end the process.
void Quiet(int) {}

}  // namespace

std::string AuditRecord(const AuditFacts& facts) {
  std::string record = facts.reason == nullptr ? "run:" : "refused:";
  record += " uid=" + std::to_string(facts.uid);
  record += " user=" + Quoted(facts.user);
  record += " tty=" + Quoted(facts.tty);
  record += " cwd=" + Quoted(facts.cwd);
  record += " command=" + Quoted(facts.command);
  record += " file=" + Quoted(facts.file);
  if (facts.reason != nullptr) record += " reason=" + Quoted(facts.reason);
  record += " args=";
  if (facts.arg_count <= 0 || facts.args == nullptr) return record + "none";
  for (int i = 0; i < facts.arg_count; ++i) {
    const std::string arg = Quoted(facts.args[i]);
    // Cannot wrap below zero: the assertion above holds the fixed part to 1942 characters, and
    // each argument already added left 6 for " [...]".
    const size_t room = kMaxRecordLength - record.size();
    const bool last = i + 1 == facts.arg_count;
    // Leave room for the mark unless this is the last argument.
    if (arg.size() + (i > 0 ? 1 : 0) + (last ? 0 : 1 + sizeof kCutMark - 1) > room) {
      return record + " " + kCutMark;
    }
    if (i > 0) record += ' ';
    record += arg;
  }
  return record;
}

void WriteAuditRecord(const char* ident, int priority, const std::string& text) {
  // Without SA_RESTART, so that the signal ends a send that waits.
  struct sigaction quiet = {};
  quiet.sa_handler = Quiet;
  sigemptyset(&quiet.sa_mask);
  struct sigaction before_action;
  const bool handled = sigaction(SIGALRM, &quiet, &before_action) == 0;
  sigset_t alarm_only, before_mask;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  sigemptyset(&before_mask);
  bool was_blocked = false, was_pending = false;
  if (handled) {
    sigprocmask(SIG_BLOCK, nullptr, &before_mask);
    was_blocked = sigismember(&before_mask, SIGALRM) == 1;
    if (was_blocked) {
      // One the caller left pending must still be pending afterwards.
      sigset_t pending;
      was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGALRM) == 1;
      // A blocked alarm could not end the send. Unblocking hands a pending one to Quiet, which
      // uses it up, hence the check first.
      sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr);
    }
    // The interval repeats the alarm, so a second attempt is cut short too.
    const struct itimerval limit = {{0, kMaxLogWaitMs * 1000}, {0, kMaxLogWaitMs * 1000}};
    setitimer(ITIMER_REAL, &limit, nullptr);
  }
  openlog(ident, LOG_PID, LOG_AUTHPRIV);
  syslog(priority, "%s", text.c_str());
  if (!handled) return;
  const struct itimerval stopped = {};
  setitimer(ITIMER_REAL, &stopped, nullptr);
  if (was_blocked) {
    sigprocmask(SIG_SETMASK, &before_mask, nullptr);
    // SIGALRM is blocked again here, so this one stays pending instead of running Quiet.
    if (was_pending) raise(SIGALRM);
  }
  sigaction(SIGALRM, &before_action, nullptr);
}

}  // namespace launcher
