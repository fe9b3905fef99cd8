// A real systemd-journald of a test's own: started inside the caller's
// private mount namespace with its own /run/systemd/journal and /dev/log (so
// every sd_journal_send, syslog(3) call and stdout stream of the namespace
// reaches it) and its own journal directory, read back with journalctl.
//
// The sandbox never mounts anything in the machine's own mount namespace: it
// refuses to start unless the caller already runs in another one (as ctest
// runs cases registered with NAMESPACES mount, through tools/nsrun). Inside
// that namespace it hides /run/systemd, /run/log and /etc/systemd behind
// directories of its own, and, unless /dev/log already leads into
// /run/systemd/journal, lays a writable layer of its own over /dev that holds
// the link (every device and the file systems mounted below /dev stay as
// they are).
#ifndef ZUL_TESTS_SUPPORT_JOURNALD_SANDBOX_H_
#define ZUL_TESTS_SUPPORT_JOURNALD_SANDBOX_H_

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zul_test {

class JournaldSandbox {
 public:
  // journal_dir: where the journal files are kept (created when missing, and
  // left in place). Empty: a temporary directory removed with the sandbox.
  explicit JournaldSandbox(std::string journal_dir = "");
  ~JournaldSandbox();
  JournaldSandbox(const JournaldSandbox&) = delete;
  JournaldSandbox& operator=(const JournaldSandbox&) = delete;

  // Mounts the private directories and starts journald; returns once it has
  // said it is ready. False with *why when it cannot run here (no journald,
  // no private mount namespace, no right to mount): callers skip then.
  bool Start(std::string* why);

  // Makes journald write out everything it has received (journalctl --sync).
  bool Sync();

  // The records that journalctl matches (FIELD=value arguments, "+" for or),
  // oldest first, each a JSON object of strings as journalctl -o json prints
  // it. Syncs first.
  std::vector<nlohmann::json> Records(const std::vector<std::string>& matches = {});

  // Records() until at least count records match or timeout_ms passes.
  std::vector<nlohmann::json> WaitForRecords(const std::vector<std::string>& matches, size_t count,
                                             int timeout_ms = 10000);

  // Stops journald (it writes out its files on the way) and unmounts. Also
  // done by the destructor.
  void Stop();

  const std::string& journal_dir() const { return journal_dir_; }
  pid_t pid() const { return pid_; }
  // What journald printed on its standard output and error.
  std::string Log() const;

 private:
  bool MountPrivate(const std::string& path, const std::string& source, std::string* why);
  bool PrivateDevLog(std::string* why);

  std::string journal_dir_;
  bool own_journal_dir_ = false;
  std::string work_dir_;             // configuration, notification socket, journald's output
  std::vector<std::string> mounts_;  // in the order mounted
  std::vector<std::string> tmpfs_;   // those of mounts_ that are our tmpfs
  pid_t pid_ = -1;
};

// The path of systemd-journald on this machine, or empty.
std::string JournaldBinary();

}  // namespace zul_test

#endif  // ZUL_TESTS_SUPPORT_JOURNALD_SANDBOX_H_
