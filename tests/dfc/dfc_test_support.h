// Helpers shared by the file-service tests: temporary folders, small file
// utilities, child processes and the calling process's trace entries.
#ifndef ZUL_TESTS_DFC_DFC_TEST_SUPPORT_H_
#define ZUL_TESTS_DFC_DFC_TEST_SUPPORT_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace dfc_test {

// A fresh folder under $TMPDIR (or /tmp), removed with its contents when the
// object goes away. path() has no trailing "/".
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void RemoveTree(const std::string& path);
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
// Creates a listening-less UNIX domain socket file (opening it gives ENXIO).
void MakeSocketFile(const std::string& path);

// Runs fn in a forked child and returns the text it produced; a child that
// does not end normally gives "<child failed: ...>". Each child starts with
// this process's state, so it can read its own rules table once.
std::string InChild(const std::function<std::string()>& fn);

// Trace entries of this process (its shadow ring), newest last, as texts
// without their stamps. Mark() records a unique entry; Since() returns the
// entries made after the latest mark.
std::vector<std::string> Traces();
void Mark();
std::vector<std::string> TracesSinceMark();
bool HasTrace(const std::vector<std::string>& traces, const std::string& text);
std::string Join(const std::vector<std::string>& lines);

// A parameterised case's name made from its title (letters, digits, "_").
std::string TestName(const char* title);

}  // namespace dfc_test

#endif  // ZUL_TESTS_DFC_DFC_TEST_SUPPORT_H_
