// JUnit reports: escaping, the document as a real XML parser (xmllint) reads
// it, and the report file written when a signal ends the run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_support.h"
#include "xml_report.h"
#include "zul_junit.h"

namespace {

using ::testing::HasSubstr;

// UTF-8 bytes of U+FFFD, the replacement character. One copy in an expected value stands for one
// unit that XML cannot carry.
const std::string kFffd = "\xef\xbf\xbd";

// Malformed UTF-8 is replaced byte by byte, so the overlong slash gives two marks and the
// surrogate three. U+FFFE is well formed but not allowed in XML, so its three bytes give a single
// mark. Tab, newline and carriage return become character references because a parser turns raw
// ones inside an attribute into spaces.
TEST(XmlTextTest, EscapesMarkupAndReplacesWhatXmlCannotCarry) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text", "plain text"},
      {"a&b<c>\"d'", "a&amp;b&lt;c&gt;&quot;d&apos;"},
      {"]]>", "]]&gt;"},
      {"\t\n\r", "&#9;&#10;&#13;"},
      {std::string("a\0b", 3), "a" + kFffd + "b"},
      {"\x01\x1b[2J\x1f", kFffd + kFffd + "[2J" + kFffd},
      {"\x7f", "\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xc3", kFffd},
      {"\xff\xfe", kFffd + kFffd},
      {"\xc0\xaf", kFffd + kFffd},                          // overlong '/'
      {"\xed\xa0\x80", kFffd + kFffd + kFffd},              // a surrogate
      {"\xef\xbf\xbe|\xef\xbf\xbf", kFffd + "|" + kFffd},   // U+FFFE, U+FFFF
      {"\xf4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\xe2\x82", kFffd + kFffd},                          // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(xmlText(c.in), c.out) << printable(c.in);
}

// The process id keeps test programs running side by side from sharing a file.
std::string tempPath(const std::string& name) {
  return testing::TempDir() + "zul_junit_" + name + "_" + std::to_string(getpid());
}

class JunitDocumentTest : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, but TearDown still runs. Its remove then finds
  // no file, and the result is ignored.
  void SetUp() override {
    if (!haveXmllint()) GTEST_SKIP() << "xmllint not installed (tools/install-deps)";
  }
  void TearDown() override { std::remove(path_.c_str()); }
  std::string path_ = tempPath("document");
};

// Each case leaves out different fields: the second has no file, the third no line and no time.
// This shows that unset fields produce no attribute.
TEST_F(JunitDocumentTest, ParsesAndHoldsEveryCase) {
  JunitSuite suite;
  suite.name = "checks & \"more\".zul";
  suite.timestamp = "2026-03-01T12:00:00";
  // Times are written with three decimals: 1.5 is read back as 1.500, and 0.0123 below as 0.012.
  suite.seconds = 1.5;
  JunitCase passed;
  passed.name = "line 2: expect QUERY_BPAS_RESPONSE vports=8,9";
  passed.file = "checks & \"more\".zul";
  passed.line = 2;
  passed.seconds = 0.0123;
  JunitCase failed;
  failed.name = "line 3: expect any payload^=<0a>";
  failed.line = 3;
  failed.seconds = 5;
  failed.kind = JunitCase::Kind::kFailure;
  failed.type = "expectation failed";
  failed.message = "nothing matched; got \x01\xff tab\there\nnext ]]> 'q'";
  JunitCase error;
  error.name = "end of run";
  error.kind = JunitCase::Kind::kError;
  error.type = "run ended early";
  error.message = "interrupted";
  suite.cases = {passed, failed, error};
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before xmllint opens it.
  std::ofstream(path_) << junitXml(suite);

  // The parser undoes the escaping, so markup, tab and newline come back as they went in. Only
  // \x01 and \xff are lost, one mark for each.
  const std::string reason = "nothing matched; got " + kFffd + kFffd + " tab\there\nnext ]]> 'q'";
  // Absent attributes are tested with count, since string() gives an empty text both for a missing
  // attribute and for an empty one.
  expectReport(path_, {
                          {"count(/testsuites/testsuite)", "1"},
                          {"string(/testsuites/testsuite/@name)", suite.name},
                          {"string(/testsuites/testsuite/@tests)", "3"},
                          {"string(/testsuites/testsuite/@failures)", "1"},
                          {"string(/testsuites/testsuite/@errors)", "1"},
                          {"string(/testsuites/testsuite/@time)", "1.500"},
                          {"string(/testsuites/testsuite/@timestamp)", "2026-03-01T12:00:00"},
                          {"string(/testsuites/@tests)", "3"},
                          {"string(//testcase[1]/@name)", passed.name},
                          {"string(//testcase[1]/@classname)", suite.name},
                          {"string(//testcase[1]/@file)", passed.file},
                          {"string(//testcase[1]/@line)", "2"},
                          {"string(//testcase[1]/@time)", "0.012"},
                          {"count(//testcase[1]/*)", "0"},
                          {"string(//testcase[2]/@name)", failed.name},
                          {"count(//testcase[2]/@file)", "0"},
                          {"string(//testcase[2]/failure/@message)", reason},
                          {"string(//testcase[2]/failure/@type)", "expectation failed"},
                          {"string(//testcase[2]/failure)", reason},
                          {"string(//testcase[3]/error/@message)", "interrupted"},
                          {"string(//testcase[3]/error/@type)", "run ended early"},
                          {"count(//testcase[3]/@line)", "0"},
                      });
}

TEST(JunitFileTest, WriteReplacesTheFileOrSaysWhy) {
  const std::string path = tempPath("write");
  JunitFile file(path);
  std::string error;
  ASSERT_TRUE(file.write("first, longer text", error)) << error;
  // The second text is shorter on purpose. Without truncation the file would read "second longer
  // text".
  ASSERT_TRUE(file.write("second", error)) << error;
  EXPECT_EQ(fileText(path), "second");
  std::remove(path.c_str());

  JunitFile nowhere(tempPath("no_such_dir") + "/report.xml");
  EXPECT_FALSE(nowhere.write("x", error));
  EXPECT_EQ(error, "No such file or directory");
}

// The handler writes what was prepared and the signal still ends the
// process; a child process takes the signal.
TEST(JunitFileTest, SignalWritesThePreparedReportThenEndsTheProcess) {
  // The last case prepares an empty text, for which no file may appear, although the signal must
  // still end the process.
  const struct {
    int signal_number;
    const char* prepared;
  } cases[] = {{SIGINT, "<interrupted/>"}, {SIGTERM, "<terminated/>"}, {SIGTERM, ""}};
  for (const auto& c : cases) {
    const std::string path = tempPath("signal");
    // A file left by an earlier case or run would spoil the check that the empty text writes
    // nothing.
    std::remove(path.c_str());
    pid_t pid = fork();
    if (pid == 0) {
      JunitFile file(path);
      // The second call must replace this text, not add to it, because the parent compares the
      // whole file.
      file.prepareForSignal("old text");
      file.prepareForSignal(c.prepared);
      file.catchSignals();
      raise(c.signal_number);
      // Reached only if the signal did not end the child, which the parent then sees as a normal
      // exit. Plain exit would also run the handlers and flush the buffers inherited from the test
      // program.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status)) << c.prepared;
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), c.signal_number) << c.prepared;
    }
    if (*c.prepared == '\0') {
      EXPECT_NE(access(path.c_str(), F_OK), 0) << "an empty text wrote a file";
    } else {
      EXPECT_EQ(fileText(path), c.prepared);
    }
    std::remove(path.c_str());
  }
}

}  // namespace
