// The expectation engine, the expectations of a run and the reply-to-line
// bookkeeping, without a socket: messages are the JSON objects the program
// builds from real HsMessages.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bpa_message.h"
#include "csp_constants.h"
#include "hs_constants.h"
#include "hs_message.h"
#include "test_support.h"
#include "zul_checks.h"
#include "zul_expect.h"
#include "zul_json.h"
#include "zul_main.h"
#include "zul_request_lines.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Fills in both the header, as it would go over the wire, and the length fields kept beside it,
// since code that reads a message may rely on either. The payload has to fit the message's own
// buffer and a 16-bit length; the longest one used here is 40 bytes.
HsMessage makeMessage(uint8_t major, uint8_t minor, uint32_t vport,
                      const std::vector<uint8_t>& payload) {
  HsMessage m;
  HsHeader* h = m.hsGetHdrPtr();
  h->setBop(HS_BOP);
  h->major = major;
  h->minor = minor;
  h->setVport(vport);
  h->setLength(static_cast<uint16_t>(payload.size()));
  // An empty vector may return a null data(), which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(m.payload, payload.data(), payload.size());
  // The same 30 bytes that headerOf() copies out below; the two numbers have to stay equal.
  m.header_len = 30;
  m.payload_len = static_cast<int32_t>(payload.size());
  return m;
}

std::string repeat(const std::string& text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Writes each value low byte first, whatever the host's byte order. {8, 9} becomes 08 00 00 00 09
// 00 00 00, which is why the tests below expect the payload text "0800000009000000".
std::vector<uint8_t> le32List(const std::vector<uint32_t>& values) {
  std::vector<uint8_t> bytes;
  for (uint32_t v : values) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return bytes;
}

// An empty list gives an empty payload, which still decodes to a vports field, only with no
// entries. The default trip time of 42 reappears as trip_usec=42 in the expected texts.
nlohmann::json bpaList(const std::vector<uint32_t>& vports, int64_t trip = 42) {
  return messageObject(makeMessage(HS_QUERY, QUERY_BPAS_RESPONSE, 0, le32List(vports)), trip);
}

// The return code is the whole payload, four bytes long. A code without a known name, such as
// 0x7777, still gives a message, with return_code_name set to null.
nlohmann::json cspFailure(uint32_t vport, uint32_t rc = HS_BAD_VPORT) {
  return messageObject(makeMessage(HS_CSP_PASS_THROUGH, CSP_FAILURE, vport, le32List({rc})), 7);
}

// A CEC name reply: status 0 for opcode 01 01 02, then the name.
nlohmann::json cspName(uint32_t vport) {
  // The last three bytes come back in the brief line test as csp.class=1, csp.opcode=1 and
  // csp.command=2, and everything appended after them as csp.data.
  std::vector<uint8_t> p = {0x80, 0, 0, 0, 0, 1, 1, 2};
  for (char c : std::string("cec-alpha")) p.push_back(static_cast<uint8_t>(c));
  // The terminating zero counts as data, so the expected csp.data ends in 00.
  p.push_back(0);
  return messageObject(makeMessage(HS_CSP_PASS_THROUGH, CSP_RESPONSE, vport, p), 5);
}

// --- Reading an expectation -------------------------------------------------

struct ParseCase {
  const char* words;
  const char* name;
  std::vector<std::string> conditions;  // "key=value" or "key^=hex"
  // Seconds; 5 is what the parser must fill in when the words hold no "within".
  double within;
};

// Beyond plain conditions, the rows fix some finer rules: surplus blanks are skipped, hex after ^=
// is stored in lower case (00AB becomes 00ab), and only the first equals sign splits, so
// bpa.data=a=b has the value "a=b". An empty value is allowed after = but, as the next test shows,
// not after ^=.
const ParseCase kParseCases[] = {
    {"QUERY_BPAS_RESPONSE", "QUERY_BPAS_RESPONSE", {}, 5},
    {" any", "any", {}, 5},
    {"QUERY_BPAS_RESPONSE vports=8,9 within 2.5", "QUERY_BPAS_RESPONSE", {"vports=8,9"}, 2.5},
    {"CSP_RESPONSE csp.good=true payload^=00AB within 0",
     "CSP_RESPONSE",
     {"csp.good=true", "payload^=00ab"},
     0},
    {"CSP_FAILURE return_code_name=HS_BAD_VPORT",
     "CSP_FAILURE",
     {"return_code_name=HS_BAD_VPORT"},
     5},
    {"REG_ZUL_RESPONSE payload=", "REG_ZUL_RESPONSE", {"payload="}, 5},
    {"  QUERY_CSPS_RESPONSE   vport=0  ", "QUERY_CSPS_RESPONSE", {"vport=0"}, 5},
    {"BPA_DATA_RESPONSE bpa.data=a=b", "BPA_DATA_RESPONSE", {"bpa.data=a=b"}, 5},
    {"BPA_ASYNC within .5", "BPA_ASYNC", {}, 0.5},
};

TEST(ParseExpectationTest, ReadsNameConditionsAndBound) {
  for (const ParseCase& c : kParseCases) {
    Expectation e;
    std::string error;
    // A case that does not parse ends the test, because the fields compared below would mean
    // nothing.
    ASSERT_TRUE(parseExpectation(c.words, e, error)) << c.words << ": " << error;
    EXPECT_EQ(e.name, c.name) << c.words;
    std::vector<std::string> conditions;
    for (const Condition& k : e.conditions) {
      // Conditions are turned back into text so that one vector comparison covers key, operator,
      // value and order.
      conditions.push_back(k.key + (k.prefix ? "^=" : "=") + k.value);
    }
    EXPECT_EQ(conditions, c.conditions) << c.words;
    EXPECT_DOUBLE_EQ(e.within_seconds, c.within) << c.words;
  }
}

TEST(ParseExpectationTest, RefusesWhatIsNoExpectation) {
  const struct {
    const char* words;
    // Only a part of the error text, so a row can leave out whatever does not matter to it.
    const char* error;
  } cases[] = {
      {"", "no message name"},
      {"QUERY_BPAS_RESPONCE", "unknown message name \"QUERY_BPAS_RESPONCE\""},
      {"query_bpas_response", "unknown message name"},
      // Requests go to the server, never come from it.
      {"QUERY_BPAS_REQUEST", "unknown message name \"QUERY_BPAS_REQUEST\""},
      {"any vports", "\"vports\" is no KEY=VALUE or KEY^=HEX"},
      {"any =8", "\"=8\" is no KEY=VALUE"},
      {"any ^=08", "\"^=08\" is no KEY=VALUE"},
      {"any csp..good=true", "is no KEY=VALUE"},
      {"any csp.=true", "is no KEY=VALUE"},
      {"any payload^=xyz", "\"xyz\" after payload^= is not hexadecimal"},
      {"any payload^=", "after payload^= is not hexadecimal"},
      {"any within", "within needs a number of seconds"},
      {"any within 5 vport=1", "within SECONDS must come last"},
      {"any within -1", "\"-1\" is no number of seconds (0 to 1000000)"},
      {"any within 5s", "\"5s\" is no number of seconds"},
      {"any within 2000000", "is no number of seconds"},
      {"any within nan", "is no number of seconds"},
      {"any within \x1b[2J", "\"\\x1b[2J\" is no number of seconds"},
  };
  for (const auto& c : cases) {
    Expectation e;
    std::string error;
    // The words go through printable() because one row holds a raw escape sequence, which would
    // otherwise act on the terminal when a failure is shown.
    EXPECT_FALSE(parseExpectation(c.words, e, error)) << printable(c.words);
    EXPECT_THAT(error, HasSubstr(c.error)) << printable(c.words);
  }
}

// --- Fields as text ---------------------------------------------------------

TEST(FieldTextTest, NumbersBooleansListsStringsAndNestedFields) {
  const nlohmann::json list = bpaList({8, 9});
  const nlohmann::json empty = bpaList({}, -5);
  const nlohmann::json name = cspName(16);
  // 0x7777 is 30583 in decimal and has no name, so the rows below can check that a JSON null reads
  // as the text "null".
  const nlohmann::json odd = cspFailure(8, 0x7777);
  const struct {
    const nlohmann::json& message;
    const char* key;
    // False for a key that is absent, for one that names an object instead of a value (csp), and
    // for a path that leads into a plain number (vport.x).
    bool found;
    const char* text;
  } cases[] = {
      {list, "vports", true, "8,9"},
      {list, "vport", true, "0"},
      {list, "failure", true, "false"},
      {list, "minor_name", true, "QUERY_BPAS_RESPONSE"},
      {list, "payload", true, "0800000009000000"},
      {list, "trip_usec", true, "42"},
      {list, "ips", false, ""},
      {empty, "vports", true, ""},
      {empty, "trip_usec", true, "-5"},
      {name, "vport", true, "16"},
      {name, "csp.good", true, "true"},
      {name, "csp.return_code", true, "0"},
      {name, "csp.data", true, "6365632d616c70686100"},
      {name, "csp", false, ""},
      {name, "csp.nothing", false, ""},
      {name, "vport.x", false, ""},
      {odd, "return_code", true, "30583"},
      {odd, "return_code_name", true, "null"},
  };
  for (const auto& c : cases) {
    // Starts out non-empty so that the row expecting "" for an empty list passes only if
    // fieldText() really wrote the empty text.
    std::string text = "untouched";
    EXPECT_EQ(fieldText(c.message, c.key, text), c.found) << c.key;
    if (c.found) {
      EXPECT_EQ(text, c.text) << c.key;
    }
  }
}

// --- Matching ---------------------------------------------------------------

TEST(DifferencesTest, NamesEachFailedConditionWithWhatArrived) {
  // 40 bytes make 80 hex digits, long enough for the difference to be cut: the last row expects
  // the first 24 bytes, 48 digits, followed by dots.
  std::vector<uint8_t> long_payload(40, 0xab);
  const nlohmann::json big =
      messageObject(makeMessage(HS_REGISTER, REG_ZUL_RESPONSE, 0, long_payload), 1);
  const struct {
    const nlohmann::json message;
    const char* words;
    // Checked apart from the conditions. The QUERY_CSPS_RESPONSE row has the wrong name and yet no
    // differences, because differences() looks at conditions alone.
    bool name_matches;
    // Holds what the message really has for each condition that failed, or "no KEY" where the
    // field is missing. With = the whole value must agree, so vports=8 is not met by 8,9; with ^=
    // the start is enough, but a prefix longer than the payload fails. Keys are case-sensitive,
    // hence "no PAYLOAD".
    std::vector<std::string> differences;
  } cases[] = {
      {bpaList({8, 9}), "QUERY_BPAS_RESPONSE vports=8,9", true, {}},
      {bpaList({8, 9}), "QUERY_BPAS_RESPONSE vports=8,10", true, {"vports=8,9"}},
      {bpaList({8, 9}), "QUERY_BPAS_RESPONSE vports=8", true, {"vports=8,9"}},
      {bpaList({8, 9}), "any ips=1 vport=0", true, {"no ips"}},
      {bpaList({8, 9}), "QUERY_CSPS_RESPONSE", false, {}},
      {bpaList({8, 9}), "any payload^=0800", true, {}},
      {bpaList({8, 9}), "any payload^=0800000009000000", true, {}},
      {bpaList({8, 9}), "any payload^=08000000090000000a", true, {"payload=0800000009000000"}},
      {bpaList({8, 9}), "any PAYLOAD^=08", true, {"no PAYLOAD"}},
      {bpaList({8, 9}), "any payload=0800", true, {"payload=0800000009000000"}},
      {cspName(16), "CSP_RESPONSE csp.good=true vport=17", true, {"vport=16"}},
      {cspName(16), "CSP_RESPONSE csp=1", true, {"no csp"}},
      {cspFailure(8), "CSP_FAILURE return_code_name=HS_BAD_VPORT failure=true", true, {}},
      {big, "REG_ZUL_RESPONSE payload^=00", true, {"payload=" + repeat("ab", 24) + "..."}},
  };
  for (const auto& c : cases) {
    Expectation e;
    std::string error;
    ASSERT_TRUE(parseExpectation(c.words, e, error)) << c.words;
    EXPECT_EQ(nameMatches(e, c.message), c.name_matches) << c.words;
    EXPECT_EQ(differences(e, c.message), c.differences) << c.words;
  }
}

// --- The pool ---------------------------------------------------------------

Expectation expectation(const std::string& words) {
  // Uses EXPECT_TRUE because the ASSERT macros need a function that returns void. Words that do
  // not parse mark the test as failed, but the caller goes on with whatever the parser left in the
  // result.
  Expectation e;
  std::string error;
  EXPECT_TRUE(parseExpectation(words, e, error)) << words << ": " << error;
  return e;
}

TEST(MessagePoolTest, ClaimsTheOldestMatchAndKeepsTheOthersForLater) {
  MessagePool pool;
  pool.add(bpaList({8, 9}));
  pool.add(cspFailure(8));
  pool.add(bpaList({8, 10}));
  nlohmann::json got;
  // The match is the third message; the two older ones are passed over and must stay in the pool
  // in their order.
  ASSERT_TRUE(pool.claim(expectation("QUERY_BPAS_RESPONSE vports=8,10"), got));
  EXPECT_EQ(got["vports"], nlohmann::json::array({8, 10}));
  ASSERT_TRUE(pool.claim(expectation("any"), got));
  EXPECT_EQ(got["vports"], nlohmann::json::array({8, 9}));
  // Both BPA lists have been claimed by now, so only the CSP failure is left. This shows that a
  // claim removes the message it returns.
  EXPECT_FALSE(pool.claim(expectation("QUERY_BPAS_RESPONSE"), got));
  ASSERT_TRUE(pool.claim(expectation("CSP_FAILURE"), got));
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_FALSE(pool.claim(expectation("any"), got));
}

TEST(MessagePoolTest, KeepsTheNewestWhenFull) {
  MessagePool pool;
  // Adds one message more than fits, numbered 0 to kCapacity, so exactly the first has to give
  // way.
  for (uint32_t i = 0; i <= MessagePool::kCapacity; ++i) pool.add(bpaList({i}));
  EXPECT_EQ(pool.size(), MessagePool::kCapacity);
  nlohmann::json got;
  EXPECT_FALSE(pool.claim(expectation("any vports=0"), got));
  EXPECT_TRUE(pool.claim(expectation("any vports=1"), got));
  // This number exists only while kCapacity is at least 1000; a smaller capacity needs another
  // value here.
  EXPECT_TRUE(pool.claim(expectation("any vports=1000"), got));
}

// The seconds in the reason are the bound taken from the words, not time measured, so no case here
// waits. Messages with the expected name come first and show the fields that differed; others are
// grouped by name alone. In the third case two CSP failures for vports 8 and 9 therefore become
// "CSP_FAILURE (2 times)" after the BPA list, although one of them arrived before it. A message
// without a name shows its opcodes in decimal, 0x33 and 0x44 as 51 and 68.
TEST(MessagePoolTest, MissReasonSaysWhatArrived) {
  const struct {
    std::vector<nlohmann::json> messages;
    const char* words;
    const char* reason;
  } cases[] = {
      {{}, "QUERY_BPAS_RESPONSE", "nothing arrived in 5 s"},
      {{}, "any within 0.25", "nothing arrived in 0.25 s"},
      {{cspFailure(8), bpaList({8, 9}), cspFailure(9)},
       "QUERY_BPAS_RESPONSE vports=8,10 within 1",
       "nothing matched in 1 s; got QUERY_BPAS_RESPONSE vports=8,9; CSP_FAILURE (2 times)"},
      {{bpaList({8, 9}), bpaList({8, 9}), bpaList({7})},
       "QUERY_BPAS_RESPONSE vports=8,10",
       "nothing matched in 5 s; got QUERY_BPAS_RESPONSE vports=8,9 (2 times); "
       "QUERY_BPAS_RESPONSE vports=7"},
      {{cspFailure(8)},
       "any failure=false vport=9",
       "nothing matched in 5 s; got CSP_FAILURE failure=true vport=8"},
      {{messageObject(makeMessage(0x33, 0x44, 0, {}), 0)},
       "CSP_ASYNC",
       "nothing matched in 5 s; got unnamed major=51 minor=68"},
  };
  for (const auto& c : cases) {
    MessagePool pool;
    for (const nlohmann::json& m : c.messages) pool.add(m);
    EXPECT_EQ(pool.missReason(expectation(c.words)), c.reason) << c.words;
  }
}

TEST(MessagePoolTest, MissReasonCountsKindsBeyondSix) {
  MessagePool pool;
  // Each message has its own vport and so counts as its own kind. Six of the nine are listed,
  // vports 0 to 5, which leaves 6, 7 and 8 as the "3 more kinds".
  for (uint32_t i = 0; i < 9; ++i) pool.add(bpaList({i}));
  EXPECT_THAT(pool.missReason(expectation("QUERY_BPAS_RESPONSE vports=99")),
              testing::EndsWith("; QUERY_BPAS_RESPONSE vports=5; and 3 more kinds"));
}

// --- One line per message ----------------------------------------------------

TEST(BriefLineTest, NameReturnCodeFieldsAndTripTime) {
  std::vector<uint8_t> dca(32, 0);
  // The bytes set here return in the last row's expected line: byte 2 as dca_async.type=\x01, byte
  // 3 as dca_cage=2 and byte 7 as sequence=5.
  dca[0] = DCA_ASYNCH;
  dca[2] = 0x01;  // a kind byte that is no letter
  dca[3] = 2;
  dca[7] = 5;
  // Raw payload appears only where no decoded fields stand in for it. Two bytes are written in
  // full with =, while 33 bytes are cut to the first 32 and written with ^=, so that the shortened
  // text is still a true condition.
  const struct {
    nlohmann::json message;
    std::string line;
  } cases[] = {
      {bpaList({8, 9}), "QUERY_BPAS_RESPONSE vport=0 vports=8,9 trip_usec=42"},
      {cspFailure(8), "CSP_FAILURE HS_BAD_VPORT vport=8 return_code=" +
                          std::to_string(HS_BAD_VPORT) + " trip_usec=7"},
      {cspName(16),
       "CSP_RESPONSE vport=16 csp.class=1 csp.command=2 csp.data=6365632d616c70686100 "
       "csp.good=true csp.opcode=1 csp.return_code=0 trip_usec=5"},
      {messageObject(makeMessage(0x33, 0x44, 3, {1, 2}), 0),
       "any major=51 minor=68 vport=3 payload=0102 trip_usec=0"},
      {messageObject(makeMessage(HS_REGISTER, REG_ZUL_RESPONSE, 0, std::vector<uint8_t>(33, 0xcd)),
                     9),
       "REG_ZUL_RESPONSE vport=0 payload^=" + repeat("cd", 32) + " trip_usec=9"},
      {messageObject(makeMessage(HS_ASYNC, BPA_ASYNC, 8, dca), 1),
       "BPA_ASYNC vport=8 dca_async.dca_cage=2 dca_async.frame=0 dca_async.sequence=5 "
       "dca_async.type=\\x01 trip_usec=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(briefLine(c.message), c.line);
}

// A brief line without a return code name reads back as an expectation that
// its own message meets.
TEST(BriefLineTest, CanBeCopiedIntoAnExpectCommand) {
  // An extra "line" field in the message must not spoil the round trip, whether or not the brief
  // line shows it.
  nlohmann::json with_line = bpaList({8, 9});
  with_line["line"] = 3;
  for (const nlohmann::json& m : {bpaList({8, 9}), with_line, cspName(16),
                                  messageObject(makeMessage(0x33, 0x44, 3, {1, 2}), 0)}) {
    const std::string line = briefLine(m);
    Expectation e;
    std::string error;
    ASSERT_TRUE(parseExpectation(line, e, error)) << line << ": " << error;
    // For the unnamed message the brief line starts with "any", so its major= and minor=
    // conditions are what tie the expectation to it.
    EXPECT_TRUE(nameMatches(e, m)) << line;
    EXPECT_THAT(differences(e, m), IsEmpty()) << line;
  }
}

TEST(ResultLineTest, OkAndNotOk) {
  EXPECT_EQ(resultLine(1, "expect any", true, ""), "ok 1 - expect any");
  EXPECT_EQ(resultLine(12, "expect any within 1", false, "nothing arrived in 1 s"),
            "not ok 12 - expect any within 1: nothing arrived in 1 s");
  // Seconds are printed without trailing zeros and without an exponent; a stream's default format
  // would turn 1e6 into 1e+06.
  for (const auto& c : std::vector<std::pair<double, const char*>>{
           {5, "5"}, {0.5, "0.5"}, {12.25, "12.25"}, {0, "0"}, {1e6, "1000000"}}) {
    EXPECT_EQ(secondsText(c.first), c.second);
  }
}

// --- The expectations of a run ----------------------------------------------

class ChecksTest : public ::testing::Test {
 protected:
  // checks() hands every test the same object, so results, numbering, the wait function and the
  // stop setting would carry over without a reset. WithoutAWaitNothingBlocks, for one, depends on
  // no wait being set.
  void SetUp() override { checks().reset(); }
  // The wait installed by feed() holds a pointer to this fixture and must not stay behind once the
  // fixture is gone.
  void TearDown() override { checks().reset(); }

  // Runs "expect WORDS" from line `line_number`; returns what it printed.
  std::string expect(const std::string& words, int line_number = 1) {
    CoutCapture out;
    // run() takes the full command for its output and, separately, the words after "expect" with
    // their leading blank for parsing.
    checks().run("expect " + words, " " + words, line_number);
    return out.text();
  }

  // A wait that hands out one message per call, then lets the time run out.
  void feed(std::vector<nlohmann::json> messages) {
    feed_ = std::move(messages);
    // Each call adds at most one message and returns, which gives run() the chance to look at the
    // pool again before it waits for more.
    checks().setWait([this](Checks::Clock::time_point deadline) {
      ++waits_;
      if (!feed_.empty()) {
        checks().add(feed_.front());
        feed_.erase(feed_.begin());
        return;
      }
      // With nothing left to hand out, the wait lasts until the deadline. A test that is meant to
      // fail this way takes as long as its bound, hence the short "within 0.05" in those below.
      std::this_thread::sleep_until(deadline);
    });
  }

  std::vector<nlohmann::json> feed_;
  // Counts calls of the wait, so that a test can tell a message claimed from the pool from one
  // that had to be waited for.
  int waits_ = 0;
};

TEST_F(ChecksTest, PassesOnAMessageDecodedBefore) {
  checks().add(bpaList({8, 9}));
  EXPECT_EQ(expect("QUERY_BPAS_RESPONSE vports=8,9", 3),
            "ok 1 - expect QUERY_BPAS_RESPONSE vports=8,9\n");
  ASSERT_EQ(checks().results().size(), 1u);
  // The recorded line number is the place in the command file, 3, and is independent of the
  // running number 1 printed after "ok".
  EXPECT_EQ(checks().results()[0].line_number, 3);
  EXPECT_EQ(checks().failedCount(), 0u);
}

TEST_F(ChecksTest, WaitsForTheMessageAndKeepsThoseInBetween) {
  feed({cspFailure(8), bpaList({8, 9})});
  EXPECT_EQ(expect("QUERY_BPAS_RESPONSE"), "ok 1 - expect QUERY_BPAS_RESPONSE\n");
  // The first wait brings the CSP failure, which does not match, and the second brings the BPA
  // list.
  EXPECT_EQ(waits_, 2);
  // The failure that came first was kept.
  EXPECT_EQ(expect("CSP_FAILURE vport=8"), "ok 2 - expect CSP_FAILURE vport=8\n");
  // Still two, so the second expectation was met from the pool without waiting.
  EXPECT_EQ(waits_, 2);
}

TEST_F(ChecksTest, FailsOnAValueNamingWhatArrived) {
  feed({bpaList({8, 9})});
  EXPECT_EQ(expect("QUERY_BPAS_RESPONSE vports=8,10 within 0.05"),
            "not ok 1 - expect QUERY_BPAS_RESPONSE vports=8,10 within 0.05: nothing matched in "
            "0.05 s; got QUERY_BPAS_RESPONSE vports=8,9\n");
  EXPECT_EQ(checks().failedCount(), 1u);
  EXPECT_EQ(checks().results()[0].outcome, CheckResult::Outcome::kFailed);
}

TEST_F(ChecksTest, FailsOnTime) {
  feed({});
  EXPECT_EQ(expect("CSP_ASYNC within 0.05"),
            "not ok 1 - expect CSP_ASYNC within 0.05: nothing arrived in 0.05 s\n");
  // Only a lower bound, as the number of calls that fit in before the deadline is not what this
  // test is about.
  EXPECT_GE(waits_, 1);
}

TEST_F(ChecksTest, MalformedLineFailsWithoutWaiting) {
  feed({bpaList({8, 9})});
  CoutCapture out;
  // Calls run() directly because expect() would add a blank after the command, and this case needs
  // a line with no words at all.
  checks().run("expect", "", 4);
  EXPECT_EQ(out.text(), "not ok 1 - expect: malformed expectation: no message name\n");
  // A message was ready to be handed out, so zero calls prove that the words are parsed before any
  // waiting starts.
  EXPECT_EQ(waits_, 0);
  EXPECT_EQ(checks().results()[0].outcome, CheckResult::Outcome::kMalformed);
}

TEST_F(ChecksTest, WithoutAWaitNothingBlocks) {
  // The bound is more than eleven days, so the test would hang if run() waited by itself. The
  // reason still names the full bound, although no time has passed.
  EXPECT_EQ(expect("CSP_ASYNC within 1000000"),
            "not ok 1 - expect CSP_ASYNC within 1000000: nothing arrived in 1000000 s\n");
}

TEST_F(ChecksTest, NumbersRunOnAndCountFailures) {
  checks().add(bpaList({8, 9}));
  // Takes the only message, which leaves the next two expectations with an empty pool. Passes and
  // failures share one numbering, so the third line is number 3 while the failed count is 2.
  expect("QUERY_BPAS_RESPONSE");
  expect("QUERY_BPAS_RESPONSE within 0");
  EXPECT_EQ(expect("any within 0"), "not ok 3 - expect any within 0: nothing arrived in 0 s\n");
  EXPECT_EQ(checks().failedCount(), 2u);
}

TEST_F(ChecksTest, StopOnFailureEndsTheRunAfterTheLine) {
  // With this set, a failed expectation ends the run by throwing ProgramExit with status 1. The
  // captured output shows that the "not ok" line is printed before the throw, and the first call
  // shows that a pass does not throw.
  checks().setStopOnFailure(true);
  CoutCapture out;
  checks().add(bpaList({8, 9}));
  checks().run("expect QUERY_BPAS_RESPONSE", " QUERY_BPAS_RESPONSE", 1);
  try {
    checks().run("expect any within 0", " any within 0", 2);
    ADD_FAILURE() << "the run went on";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.status, 1);
  }
  EXPECT_EQ(out.text(),
            "ok 1 - expect QUERY_BPAS_RESPONSE\nnot ok 2 - expect any within 0: nothing arrived "
            "in 0 s\n");
}

TEST_F(ChecksTest, ConnectionEndingWhileWaitingIsReportedAndPassedOn) {
  // Stands in for a connection that ends during the wait. run() has to record and print the result
  // first and then let the same exception through, with status 137 and not the 1 of a failed
  // check.
  checks().setWait([](Checks::Clock::time_point) { throw ProgramExit{137}; });
  CoutCapture out;
  try {
    checks().run("expect any", " any", 2);
    ADD_FAILURE() << "the end of the connection was swallowed";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.status, 137);
  }
  EXPECT_EQ(out.text(), "not ok 1 - expect any: the connection ended while waiting\n");
  EXPECT_EQ(checks().results()[0].outcome, CheckResult::Outcome::kCutShort);
  // The expectation has moved to the results; if it also stayed pending, a later report could list
  // it twice.
  EXPECT_EQ(checks().pending(), nullptr);
}

TEST_F(ChecksTest, JunitSuiteHoldsWhatWasReached) {
  CoutCapture out;
  checks().setFile("checks.zul");
  checks().add(bpaList({8, 9}));
  // The second copy stays in the pool after the first expectation. It gives the failing one
  // something to report, and it does not satisfy vports=7, so the fourth really has to wait.
  checks().add(bpaList({8, 9}));
  checks().run("expect QUERY_BPAS_RESPONSE", " QUERY_BPAS_RESPONSE", 2);
  checks().run("expect any vport=1 within 0", " any vport=1 within 0", 3);
  // The file name in force when an expectation runs is stored with it: the third case has no file,
  // while the first keeps checks.zul.
  checks().setFile("");
  checks().run("expect nothing", " nothing", 1);
  // While the fourth waits, the report shows it as cut short.
  std::vector<JunitCase> while_waiting;
  int changes = 0;
  // Set only now, so the three expectations already decided are not counted.
  checks().setOnChange([&changes] { ++changes; });
  checks().setWait([&while_waiting](Checks::Clock::time_point) {
    // Taken in the middle of the wait, when the fourth expectation has no result yet. The fourth
    // argument becomes the message of that pending case, and the last one, if not empty, adds a
    // closing "end of run" case.
    while_waiting = checks().junitSuite("s", "", 1, "interrupted while waiting", "stopped").cases;
    // Supplies the match only after the report was taken, so the fourth expectation still passes.
    checks().add(bpaList({7}));
  });
  checks().run("expect any vports=7", " any vports=7", 9);
  EXPECT_EQ(changes, 2);  // started waiting, then its result

  // Three decided cases, the one waiting and "end of run".
  ASSERT_EQ(while_waiting.size(), 5u);
  EXPECT_EQ(while_waiting[0].name, "line 2: expect QUERY_BPAS_RESPONSE");
  EXPECT_EQ(while_waiting[0].file, "checks.zul");
  EXPECT_EQ(while_waiting[0].line, 2);
  EXPECT_EQ(while_waiting[0].kind, JunitCase::Kind::kPassed);
  EXPECT_EQ(while_waiting[1].kind, JunitCase::Kind::kFailure);
  EXPECT_EQ(while_waiting[1].type, "expectation failed");
  EXPECT_EQ(while_waiting[1].message, "nothing matched in 0 s; got QUERY_BPAS_RESPONSE vport=0");
  // Malformed words count as an error, whereas an expectation that was read but not met counts as
  // a failure.
  EXPECT_EQ(while_waiting[2].kind, JunitCase::Kind::kError);
  EXPECT_EQ(while_waiting[2].file, "");
  EXPECT_EQ(while_waiting[2].message, "malformed expectation: unknown message name \"nothing\"");
  EXPECT_EQ(while_waiting[3].name, "line 9: expect any vports=7");
  EXPECT_EQ(while_waiting[3].kind, JunitCase::Kind::kError);
  EXPECT_EQ(while_waiting[3].message, "interrupted while waiting");
  EXPECT_EQ(while_waiting[4].name, "end of run");
  EXPECT_EQ(while_waiting[4].message, "stopped");

  // Once decided, the fourth is a plain pass and no case is added.
  const JunitSuite after = checks().junitSuite("s", "", 1, "cut", "");
  ASSERT_EQ(after.cases.size(), 4u);
  EXPECT_EQ(after.cases[3].kind, JunitCase::Kind::kPassed);
}

// --- Which line a reply answers ----------------------------------------------

std::vector<uint8_t> headerOf(HsMessage m) { return std::vector<uint8_t>(m.header, m.header + 30); }

HsMessage queryRequest(uint8_t minor) {
  HsMessage m;
  m.hsQueryVportRequest(minor);
  return m;
}

// The vport ends up in the header, which is all that RequestLines gets to see, and it tells apart
// two CSP requests of the same kind.
HsMessage cspRequest(uint32_t vport) {
  HsMessage m;
  m.hsCspPassThroughRequest(vport, 8);
  return m;
}

TEST(RequestLinesTest, RepliesAnswerTheOldestRequestOfTheirKind) {
  RequestLines lines;
  auto send = [&lines](HsMessage m, int line) {
    std::vector<uint8_t> h = headerOf(m);
    lines.sent(h.data(), h.size(), line);
  };
  send(queryRequest(QUERY_BPAS_REQUEST), 1);
  send(queryRequest(QUERY_BPAS_REQUEST), 2);
  send(cspRequest(16), 3);
  send(cspRequest(17), 4);
  send(queryRequest(QUERY_CSPS_REQUEST), 0);  // no command line: not noted
  const uint8_t probe[4] = {0xab, 0xab, 0xab, 0xac};
  lines.sent(probe, sizeof probe, 5);

  const struct {
    HsMessage reply;
    // 0 means that the reply answers no noted line.
    int line;
  } replies[] = {
      {makeMessage(HS_CSP_PASS_THROUGH, CSP_RESPONSE, 17, {}), 4},
      {makeMessage(HS_QUERY, QUERY_BPAS_FAILURE, 0, {}), 1},
      {makeMessage(HS_QUERY, QUERY_CSPS_RESPONSE, 0, {}), 0},
      {makeMessage(HS_ERROR, 0, 0, {}), 0},
      {makeMessage(HS_ASYNC, BPA_ASYNC, 8, {}), 0},
      {makeMessage(HS_CSP_PASS_THROUGH, CSP_FAILURE, 16, {}), 3},
      {makeMessage(HS_CSP_PASS_THROUGH, CSP_RESPONSE, 16, {}), 0},
      {makeMessage(HS_QUERY, QUERY_BPAS_RESPONSE, 0, {}), 2},
      {makeMessage(HS_QUERY, QUERY_BPAS_RESPONSE, 0, {}), 0},
  };
  for (const auto& r : replies) {
    EXPECT_EQ(lines.answer(r.reply), r.line)
        << "reply minor " << int(r.reply.hsGetMinorOpcode()) << " vport " << r.reply.hsGetVport();
  }
}

TEST(RequestLinesTest, ForgetsTheOldestBeyondItsCapacity) {
  RequestLines lines;
  std::vector<uint8_t> h = headerOf(queryRequest(QUERY_BPAS_REQUEST));
  for (size_t i = 1; i <= RequestLines::kCapacity + 1; ++i) {
    lines.sent(h.data(), h.size(), static_cast<int>(i));
  }
  EXPECT_EQ(lines.answer(makeMessage(HS_QUERY, QUERY_BPAS_RESPONSE, 0, {})), 2);
}

}  // namespace
