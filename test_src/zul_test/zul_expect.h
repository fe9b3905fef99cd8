#ifndef ZUL_ZUL_EXPECT_H
#define ZUL_ZUL_EXPECT_H

// The expectation engine behind the expect command: reading an expectation
// from its words, comparing it with the JSON object of a decoded message
// (the object --json prints, from zul_json), and the pool of decoded
// messages that no expectation has claimed yet. Nothing here touches a
// socket or waits; the caller serves the connection and feeds the pool.
//
// Fields are compared as text: numbers in decimal, booleans as true/false,
// null as null, lists as their elements joined by commas, strings exactly.
// "a.b" names field b of the object in field a (csp.return_code).

#include <cstddef>
#include <deque>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

constexpr double kDefaultWithinSeconds = 5;
constexpr double kMaxWithinSeconds = 1e6;

struct Condition {
  std::string key;
  std::string value;    // the text to compare; lower-case hex digits for a prefix
  bool prefix = false;  // KEY^=HEX: the field's text begins with value
};

struct Expectation {
  std::string name;  // a minor_name, or "any"
  std::vector<Condition> conditions;
  double within_seconds = kDefaultWithinSeconds;
};

// Reads the words after "expect": NAME [KEY=VALUE | KEY^=HEX]...
// [within SECONDS]. Returns false with the reason in `error` for an unknown
// name, a word that is no condition, a prefix that is not hexadecimal, or a
// bound that is not a number of seconds from 0 to kMaxWithinSeconds.
bool parseExpectation(const std::string& words, Expectation& out, std::string& error);

// The text form of field `key`; false when the message has no such field or
// it holds an object.
bool fieldText(const nlohmann::json& message, const std::string& key, std::string& text);

// True when the message carries the expected name ("any" carries every one).
bool nameMatches(const Expectation& expectation, const nlohmann::json& message);

// The conditions the message fails, each as "KEY=ACTUAL" or "no KEY" (values
// cut and made printable); empty when every condition holds.
std::vector<std::string> differences(const Expectation& expectation, const nlohmann::json& message);

// "QUERY_BPAS_RESPONSE", or "unnamed major=51 minor=68" for an opcode
// without a name.
std::string messageLabel(const nlohmann::json& message);

// Decoded messages not yet claimed, oldest first. Holds at most kCapacity;
// beyond that the oldest are dropped, so a long session stays small.
class MessagePool {
 public:
  static constexpr size_t kCapacity = 1000;

  void add(nlohmann::json message);
  // Removes the oldest message that matches into `claimed`; false when none
  // does.
  bool claim(const Expectation& expectation, nlohmann::json& claimed);
  // Why nothing matched within the expectation's bound: "nothing arrived in
  // 5 s", or what is here, messages of the expected name first with their
  // differing fields: "nothing matched in 5 s; got QUERY_BPAS_RESPONSE
  // vports=8,9; CSP_FAILURE (2 times)".
  std::string missReason(const Expectation& expectation) const;
  size_t size() const { return messages_.size(); }
  void clear() { messages_.clear(); }

 private:
  std::deque<nlohmann::json> messages_;
};

// One line for --brief: the name, the return code name of a failure, then
// KEY=VALUE in the text form above (so that the line can be copied into an
// expect command): vport, return_code, the decoded fields, the payload when
// nothing decodes it (a prefix beyond 32 bytes), line, trip_usec.
std::string briefLine(const nlohmann::json& message);

// "ok N - LINE", or "not ok N - LINE: REASON".
std::string resultLine(int number, const std::string& line, bool ok, const std::string& reason);

// Seconds as typed back to the user: 5, 0.5, 12.25.
std::string secondsText(double seconds);

#endif  // ZUL_ZUL_EXPECT_H
