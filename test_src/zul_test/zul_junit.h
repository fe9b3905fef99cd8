#ifndef ZUL_ZUL_JUNIT_H
#define ZUL_ZUL_JUNIT_H

// JUnit XML reports for --junit, in the form CI servers read: one
// testsuite per run, one testcase per expectation, failure or error
// elements with the reason, times in seconds. Every text written is valid
// XML 1.0 in UTF-8 whatever bytes it started as.

#include <string>
#include <vector>

struct JunitCase {
  enum class Kind { kPassed, kFailure, kError };
  std::string name;
  std::string file;  // empty when the case comes from no file
  int line = 0;      // 0 when unknown
  double seconds = 0;
  Kind kind = Kind::kPassed;
  std::string type;     // what kind of failure or error
  std::string message;  // why it failed
};

struct JunitSuite {
  std::string name;
  std::string timestamp;  // ISO 8601 without zone (UTC), as the JUnit schema has it
  double seconds = 0;
  std::vector<JunitCase> cases;
};

// Text for XML 1.0 content and attribute values: the five markup characters
// and tab, line feed and carriage return written as references, and
// whatever XML 1.0 cannot carry (other control characters, U+FFFE, U+FFFF,
// bytes that are not UTF-8) replaced by U+FFFD.
std::string xmlText(const std::string& text);

// The whole document.
std::string junitXml(const JunitSuite& suite);

// The report file. write() replaces its contents now. Once catchSignals()
// is called, the text last given to prepareForSignal() is what a signal
// that ends the program writes (with async-signal-safe calls only) before
// it ends it as it would have anyway (zul_signals.h); an empty text writes
// nothing.
class JunitFile {
 public:
  explicit JunitFile(std::string path);
  ~JunitFile();
  JunitFile(const JunitFile&) = delete;
  JunitFile& operator=(const JunitFile&) = delete;

  const std::string& path() const { return path_; }
  // False with errno's text in `error` when the file cannot be written.
  bool write(const std::string& text, std::string& error) const;
  void prepareForSignal(const std::string& text);
  void catchSignals();

 private:
  std::string path_;
};

#endif  // ZUL_ZUL_JUNIT_H
