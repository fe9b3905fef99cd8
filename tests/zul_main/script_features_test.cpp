// What the interpreter does for readable, self-checking scripts: comment
// lines, echoed command lines, the expect command and its help topic, and
// the line numbers it takes from its input, over in-memory scripts and
// pipes with a socketpair standing in for the hardware server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "test_support.h"
#include "zul_checks.h"
#include "zul_main.h"
#include "zul_test.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ScriptFeaturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    buildCommandList();
    vport = 8;
    checks().reset();
    script_features = ScriptFeatures();
    interpreter_counts = InterpreterCounts();
    client_.useSocket(peer_.clientEnd());
  }
  void TearDown() override {
    client_.fd = -1;
    checks().reset();
    script_features = ScriptFeatures();
    reading_script = false;
  }

  std::string run(CommandStream& in) {
    CoutCapture out;
    while (in.good()) parseIstream(in, count_, client_);
    return out.text();
  }
  std::string run(const std::string& script) {
    CommandStream in(script);
    return run(in);
  }

  PeerSocket peer_;
  ZulTest client_{"localhost", 8877, 0xdeadbeef};
  int32_t count_ = 0;
};

struct ScriptCase {
  const char* script;
  bool in_script;  // as a -f or -s script, not typed lines
  bool echo;
  const char* output;
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << "\"" << printable(c.script) << "\""; }

class ScriptOutputTest : public ScriptFeaturesTest,
                         public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(ScriptOutputTest, PrintsExactly) {
  const ScriptCase& c = GetParam();
  reading_script = c.in_script;
  script_features.echo = c.echo;
  EXPECT_EQ(run(c.script), c.output);
}

const ScriptCase kScriptCases[] = {
    // A comment prints nothing, wherever its '#' stands on its line.
    {"# list the BPAs\nqlb", true, false, "Sending local BPA query request\n>"},
    {"qlb\n   \t# indented\nsv 10", true, false, "Sending local BPA query request\n>>"},
    {"#\nqlb", true, false, "Sending local BPA query request\n>"},
    // Only the first word of a line starts a comment.
    {"qlb # not a comment", true, false,
     "Sending local BPA query request\n>Unknown command - use help\n>"},
    {"sv 10 #x", true, false, ">Unknown command - use help\n>"},
    // Outside scripts a '#' line is what it always was.
    {"# list the BPAs\nqlb", false, false,
     "Unknown command - use help\n>Sending local BPA query request\n>"},
    // Echo: each command line as read, before its output; a comment too.
    {"qlb\nsv   10", false, true, "qlb\nSending local BPA query request\n>sv 10\n>"},
    {"# note\nqlb qgi", true, true,
     "# note\nqlb qgi\nSending local BPA query request\n>Sending global IP query request\n>"},
    {"foo", false, true, "foo\nUnknown command - use help\n>"},
};

INSTANTIATE_TEST_SUITE_P(Scripts, ScriptOutputTest, ::testing::ValuesIn(kScriptCases),
                         [](const ::testing::TestParamInfo<ScriptCase>& info) {
                           return caseName(info.index, info.param.script);
                         });

TEST_F(ScriptFeaturesTest, HelpExpectPrintsTheTopicAndTheRestOfTheLineRuns) {
  const std::string out = run("help expect qlb");
  EXPECT_THAT(out, testing::StartsWith("expect NAME [KEY=VALUE]... [within SECONDS] - "));
  EXPECT_THAT(out, HasSubstr("\n\n>Sending local BPA query request\n>"));
  EXPECT_EQ(count_, 1);
  // The menu and "help all" stay as they were.
  EXPECT_THAT(run("help\nhelp all"), testing::Not(HasSubstr("expect")));
  EXPECT_EQ(run("expectx any"), "Unknown command - use help\n>");
}

TEST_F(ScriptFeaturesTest, ExpectSendsNothingAndCountsNothing) {
  const std::string out = run("expect any within 0\nexpect\nexpect FOO");
  EXPECT_EQ(out,
            "not ok 1 - expect any within 0: nothing arrived in 0 s\n>"
            "not ok 2 - expect: malformed expectation: no message name\n>"
            "not ok 3 - expect FOO: malformed expectation: unknown message name \"FOO\"\n>");
  EXPECT_EQ(count_, 0);
  EXPECT_EQ(peer_.drain(), "");
  EXPECT_EQ(interpreter_counts.unknown_commands, 0u);
}

std::vector<int> lineNumbers() {
  std::vector<int> numbers;
  for (const CheckResult& r : checks().results()) numbers.push_back(r.line_number);
  return numbers;
}

const char kNumberedScript[] =
    "qlb\n\n  expect any within 0\nsv\n10\nqlb qlc\nexpect any within 0\n# x\n"
    "expect any within 0";

TEST_F(ScriptFeaturesTest, ExpectationsCarryTheirLineNumbers) {
  run(kNumberedScript);
  EXPECT_THAT(lineNumbers(), ElementsAre(3, 7, 9));
}

// A source that hands out one character per refill, so that the rest of a
// line is given back across refills.
class OneByOne : public std::streambuf {
 public:
  explicit OneByOne(std::string text) : text_(std::move(text)) {}

 protected:
  int_type underflow() override {
    return pos_ < text_.size() ? traits_type::to_int_type(text_[pos_]) : traits_type::eof();
  }
  int_type uflow() override {
    return pos_ < text_.size() ? traits_type::to_int_type(text_[pos_++]) : traits_type::eof();
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

TEST_F(ScriptFeaturesTest, LineNumbersOneCharacterAtATime) {
  OneByOne source(kNumberedScript);
  std::istream source_stream(&source);
  CommandStream in(source_stream);
  run(in);
  EXPECT_THAT(lineNumbers(), ElementsAre(3, 7, 9));
}

// The same from a descriptor, as -f reads a file.
TEST_F(ScriptFeaturesTest, LineNumbersFromAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string script =
      "# first\nsv 10\n\nexpect any within 0\nbsf\n12\nexpect any within 0\n";
  ASSERT_EQ(write(fds[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
  close(fds[1]);
  CommandStream in(fds[0]);
  reading_script = true;
  run(in);
  close(fds[0]);
  EXPECT_THAT(lineNumbers(), ElementsAre(4, 7));
}

// Requests carry the line of the command that sent them, and only while it
// runs.
TEST_F(ScriptFeaturesTest, RequestsSentDuringACommandCarryItsLine) {
  struct LineTap : WireTap {
    void requestSent(const uint8_t*, size_t) override { lines.push_back(command_line_number); }
    std::vector<int> lines;
  } tap;
  client_.wire_tap = &tap;
  run("qlb\nsv 10\n\ncn crs\n bb");
  client_.wire_tap = nullptr;
  EXPECT_THAT(tap.lines, ElementsAre(1, 4, 4, 4, 4, 5));
  EXPECT_EQ(command_line_number, 0);
}

}  // namespace
