// The audit record a launcher leaves in the system log at the end of every
// run: who ran what as user 0, or who was refused and why. The trace ring
// that every local user can read and write is no place for it; the authpriv
// facility is kept private to root by the log daemon.
//
// One line, at most kMaxRecordLength characters:
//   run: uid=65534 user="nobody" tty="/dev/pts/3" cwd="/home/u" command="backup"
//        file="/console/bin/backup" args="-a" "two words"
//   refused: uid=65534 user="nobody" tty=none cwd="/" command="../x" file=none
//        reason="'../x': the command must be a plain file name" args=none
// Every value that the caller can influence is quoted; inside the quotes a
// '"' or '\' is escaped with '\', and a control character or a byte outside
// printable ASCII is shown as \xHH. A value longer than kMaxShownLength
// characters (as shown) is cut and followed by the mark "[...]" after its
// closing quote; arguments that no longer fit into the record are left out
// and the record ends with " [...]". A value that does not exist is written
// as none, without quotes.
#ifndef ZUL_NATIVE_LAUNCHER_AUDIT_H_
#define ZUL_NATIVE_LAUNCHER_AUDIT_H_

#include <stddef.h>
#include <sys/types.h>

#include <string>

namespace launcher {

constexpr size_t kMaxShownLength = 300;
constexpr size_t kMaxRecordLength = 2400;

struct AuditFacts {
  uid_t uid = 0;                  // the caller's real user ID
  const char* user = nullptr;     // the caller's name, or null
  const char* tty = nullptr;      // standard input's terminal, or null
  const char* cwd = nullptr;      // the working directory, or null
  const char* command = nullptr;  // the command name as given, or null
  const char* file = nullptr;     // the command file, or null before it is known
  const char* reason = nullptr;   // null for a run; else the refusal as printed
  char* const* args = nullptr;    // the options after the command name
  int arg_count = 0;
};

// The text of the record.
std::string AuditRecord(const AuditFacts& facts);

// Sends text through syslog(3) with facility authpriv, identity ident and
// the process ID, at priority. Never waits long: should the log socket be
// full, the send is abandoned after at most kMaxLogWaitMs (twice that in the
// worst case, as the C library tries once more); a missing socket costs
// nothing. A waiting send is ended by SIGALRM from the real interval timer;
// the disposition, mask and pending state of SIGALRM are as before
// afterwards, and the real interval timer is left stopped.
constexpr long kMaxLogWaitMs = 100;
void WriteAuditRecord(const char* ident, int priority, const std::string& text);

}  // namespace launcher

#endif  // ZUL_NATIVE_LAUNCHER_AUDIT_H_
