// The expectation engine: parsing, the text form of fields, matching, the
// pool of unclaimed messages and the lines that report on them.

#include "zul_expect.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "zul_json.h"

namespace {

// Longest field value shown in a reason; payloads run to 4000 characters.
constexpr size_t kShownValue = 48;
// Kinds of message a failure reason names before it gives only a count.
constexpr size_t kShownKinds = 6;
// Payload bytes a --brief line shows before it falls back to a prefix.
constexpr size_t kBriefPayloadHex = 64;

// The cast is needed because std::isspace is undefined for negative values, which bytes above 0x7f
// have where char is signed.
bool isBlankChar(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Runs of blanks separate words and never yield empty ones. There is no quoting, so a condition's
// value cannot contain a blank.
std::vector<std::string> splitWords(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isBlankChar(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isBlankChar(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Accepts names of letters, digits and underscores joined by single dots, such as "bpa.seq";
// "a..b", ".a" and "a." are refused, so fieldText never looks up an empty step.
bool validKey(const std::string& key) {
  if (key.empty() || key.front() == '.' || key.back() == '.') return false;
  for (size_t i = 0; i < key.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    // Reading key[i + 1] stays within the key, as a final dot was refused above.
    if (c == '.' && key[i + 1] == '.') return false;
    if (std::isalnum(c) == 0 && c != '_' && c != '.') return false;
  }
  return true;
}

bool allHex(const std::string& text) {
  // Empty text is refused because an empty prefix would match every value.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
  });
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool parseSeconds(const std::string& text, double& seconds) {
  // strtod would skip leading blanks and accept a sign, "inf" or "nan"; requiring a digit or a dot
  // first keeps these out.
  if (text.empty() || (std::isdigit(static_cast<unsigned char>(text[0])) == 0 && text[0] != '.')) {
    return false;
  }
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // reject a good number. With it cleared, "1e999" fails here and "5s" fails on the leftover "s".
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(value) || value < 0 ||
      value > kMaxWithinSeconds) {
    return false;
  }
  seconds = value;
  return true;
}

// Bytes a terminal would act on are written as \xNN.
std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      // Room for the backslash, the x, two digits and the terminating null.
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    }
  }
  return out;
}

std::string shown(const std::string& text) {
  std::string out = printable(text);
  // Cuts after escaping, so the limit applies to what is printed: one control byte takes four of
  // the 48 characters.
  if (out.size() > kShownValue) out = out.substr(0, kShownValue) + "...";
  return out;
}

// Gives the text that conditions are compared with: strings without quotes, numbers in decimal,
// and arrays as their elements joined by commas, so [1,2,3] is matched by "1,2,3".
std::string textOf(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    // Signed and unsigned numbers are read separately because neither 64-bit type holds the whole
    // range of the other.
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::array: {
      std::string out;
      for (const nlohmann::json& element : value) {
        if (!out.empty()) out += ',';
        out += textOf(element);
      }
      return out;
    }
    default:
      return jsonLine(value);
  }
}

template <typename T>
std::string joined(const std::vector<T>& parts, const char* separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

}  // namespace

// Reads NAME, then conditions, then an optional "within SECONDS". On false, error is set and out
// may be partly filled, so it must not be used.
bool parseExpectation(const std::string& words_text, Expectation& out, std::string& error) {
  out = Expectation();
  const std::vector<std::string> words = splitWords(words_text);
  if (words.empty()) {
    error = "no message name";
    return false;
  }
  out.name = words[0];
  if (out.name != "any" && !isMessageName(out.name)) {
    error = "unknown message name \"" + printable(out.name) + "\"";
    return false;
  }
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "within") {
      // The number has to be the last word: in "NAME within 5" the index is 1 and 1 + 2 equals the
      // three words. Anything after the number is an error rather than ignored.
      if (i + 2 != words.size()) {
        error = i + 1 == words.size() ? "within needs a number of seconds"
                                      : "within SECONDS must come last";
        return false;
      }
      if (!parseSeconds(words[i + 1], out.within_seconds)) {
        error = "\"" + printable(words[i + 1]) + "\" is no number of seconds (0 to " +
                secondsText(kMaxWithinSeconds) + ")";
        return false;
      }
      break;
    }
    const size_t eq = word.find('=');
    Condition c;
    // The first '=' splits the word, so a value may itself contain '='. In "payload^=0A" it is at
    // 8 with '^' at 7, which gives the key "payload" and the value "0A". For "=x" and "^=0a" the
    // key comes out empty and validKey refuses it.
    c.prefix = eq != std::string::npos && eq > 0 && word[eq - 1] == '^';
    if (eq != std::string::npos) c.key = word.substr(0, c.prefix ? eq - 1 : eq);
    if (eq == std::string::npos || !validKey(c.key)) {
      error = "\"" + printable(word) + "\" is no KEY=VALUE or KEY^=HEX";
      return false;
    }
    c.value = word.substr(eq + 1);
    if (c.prefix) {
      if (!allHex(c.value)) {
        error = "\"" + printable(c.value) + "\" after " + c.key + "^= is not hexadecimal";
        return false;
      }
      // Stored in lower case because differences() lowers only the message's side of a prefix
      // comparison.
      c.value = lower(c.value);
    }
    out.conditions.push_back(std::move(c));
  }
  return true;
}

// Follows a dotted key through nested objects, one name per step. Returns false and leaves text
// unchanged when a step is missing, when a value on the way is not an object, or when the key ends
// on an object.
bool fieldText(const nlohmann::json& message, const std::string& key, std::string& text) {
  const nlohmann::json* node = &message;
  size_t start = 0;
  for (;;) {
    const size_t dot = key.find('.', start);
    if (!node->is_object()) return false;
    // For "bpa.seq" the first step takes three characters from 0 and the second starts at 4; with
    // no further dot, npos as the length takes the rest.
    auto it = node->find(key.substr(start, dot == std::string::npos ? dot : dot - start));
    if (it == node->end()) return false;
    node = &*it;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (node->is_object()) return false;
  text = textOf(*node);
  return true;
}

bool nameMatches(const Expectation& expectation, const nlohmann::json& message) {
  if (expectation.name == "any") return true;
  auto it = message.find("minor_name");
  // A message without a string minor_name can be matched only by "any".
  return it != message.end() && it->is_string() && it->get<std::string>() == expectation.name;
}

// Checks every condition instead of stopping at the first miss, since missReason prints them all.
// An empty result means a match, which is also what an expectation without conditions gets.
std::vector<std::string> differences(const Expectation& expectation,
                                     const nlohmann::json& message) {
  std::vector<std::string> found;
  for (const Condition& c : expectation.conditions) {
    std::string text;
    if (!fieldText(message, c.key, text)) {
      found.push_back("no " + c.key);
      continue;
    }
    // A prefix ignores the case of hex digits, so "0a" holds for "0A1B"; a plain value has to
    // equal the whole text, case included.
    const bool holds =
        c.prefix ? text.size() >= c.value.size() && lower(text.substr(0, c.value.size())) == c.value
                 : text == c.value;
    if (!holds) found.push_back(c.key + "=" + shown(text));
  }
  return found;
}

std::string messageLabel(const nlohmann::json& message) {
  auto name = message.find("minor_name");
  if (name != message.end() && name->is_string()) return name->get<std::string>();
  std::string major;
  std::string minor;
  // A missing field leaves its string empty, so the label then ends in "major=" or "minor=" with
  // nothing after it.
  fieldText(message, "major", major);
  fieldText(message, "minor", minor);
  return "unnamed major=" + major + " minor=" + minor;
}

void MessagePool::add(nlohmann::json message) {
  // Drops the oldest message to make room, so a long run that claims little stays bounded in
  // memory, and a dropped message can no longer satisfy a later expectation.
  if (messages_.size() >= kCapacity) messages_.pop_front();
  messages_.push_back(std::move(message));
}

// Takes the oldest match and removes it, so one message satisfies one expectation: two identical
// expect lines need two messages. Those passed over stay for later expectations, which may
// therefore come in another order than the messages.
bool MessagePool::claim(const Expectation& expectation, nlohmann::json& claimed) {
  for (auto it = messages_.begin(); it != messages_.end(); ++it) {
    if (nameMatches(expectation, *it) && differences(expectation, *it).empty()) {
      claimed = std::move(*it);
      // The iterator is invalid after this, which is harmless only because the function returns at
      // once.
      messages_.erase(it);
      return true;
    }
  }
  return false;
}

// Explains a miss from what the pool still holds, including messages that arrived before this
// expectation began. The pool itself is left unchanged.
std::string MessagePool::missReason(const Expectation& expectation) const {
  const std::string bound = " in " + secondsText(expectation.within_seconds) + " s";
  if (messages_.empty()) return "nothing arrived" + bound;
  // Kinds in order of first arrival, those of the expected name first;
  // repeats are counted rather than listed.
  std::vector<std::pair<std::string, size_t>> kinds;
  // A linear search keeps the order of first arrival, which a map sorted by text would lose.
  auto count = [&kinds](const std::string& text) {
    for (auto& kind : kinds) {
      if (kind.first == text) {
        ++kind.second;
        return;
      }
    }
    kinds.emplace_back(text, 1);
  };
  for (const nlohmann::json& m : messages_) {
    if (!nameMatches(expectation, m)) continue;
    std::vector<std::string> parts{messageLabel(m)};
    // Differences are part of the counted text, so messages of the same name are merged only when
    // they miss in the same way.
    for (std::string& d : differences(expectation, m)) parts.push_back(std::move(d));
    count(joined(parts, " "));
  }
  for (const nlohmann::json& m : messages_) {
    if (!nameMatches(expectation, m)) count(messageLabel(m));
  }
  std::vector<std::string> listed;
  for (size_t i = 0; i < kinds.size() && i < kShownKinds; ++i) {
    listed.push_back(kinds[i].first + (kinds[i].second > 1
                                           ? " (" + std::to_string(kinds[i].second) + " times)"
                                           : std::string()));
  }
  // With eight kinds, six are listed and "and 2 more kinds" follows; the number is of kinds, not
  // of messages.
  if (kinds.size() > kShownKinds) {
    listed.push_back("and " + std::to_string(kinds.size() - kShownKinds) + " more kinds");
  }
  return "nothing matched" + bound + "; got " + joined(listed, "; ");
}

// Sums up a message in the KEY=VALUE form that parseExpectation reads, starting with its name. The
// raw payload is shown only when no decoded part stands for it. The message has to be a JSON
// object, as value() throws on other types.
std::string briefLine(const nlohmann::json& message) {
  std::vector<std::string> parts;
  auto name = message.find("minor_name");
  if (name != message.end() && name->is_string()) {
    parts.push_back(name->get<std::string>());
  } else {
    std::string major;
    std::string minor;
    fieldText(message, "major", major);
    fieldText(message, "minor", minor);
    // Uses "any" where messageLabel has "unnamed", because parseExpectation accepts "any" as a
    // name.
    parts.push_back("any major=" + major + " minor=" + minor);
  }
  // Adds nothing for a key that is absent or holds an object, so optional fields can be asked for
  // without a check.
  auto field = [&parts, &message](const std::string& key) {
    std::string text;
    if (fieldText(message, key, text)) parts.push_back(key + "=" + printable(text));
  };
  const bool failure = message.value("failure", false);
  if (failure) {
    auto rc_name = message.find("return_code_name");
    if (rc_name != message.end() && rc_name->is_string()) {
      parts.push_back(rc_name->get<std::string>());
    }
  }
  field("vport");
  if (failure) field("return_code");
  // A failure's payload is its return code.
  bool decoded = failure;
  for (const char* list : {"vports", "ips"}) {
    if (message.contains(list)) {
      field(list);
      decoded = true;
    }
  }
  for (const char* group : {"csp", "bpa", "dca_async"}) {
    auto it = message.find(group);
    if (it == message.end() || !it->is_object()) continue;
    // Set even when the group is empty: its presence alone suppresses the payload.
    decoded = true;
    for (auto sub = it->begin(); sub != it->end(); ++sub)
      field(std::string(group) + "." + sub.key());
  }
  std::string payload;
  // Up to 64 characters are shown whole as "payload="; from 65 on, the first 64 follow
  // "payload^=", which is still a true condition on the message.
  if (!decoded && fieldText(message, "payload", payload) && !payload.empty()) {
    parts.push_back(payload.size() <= kBriefPayloadHex
                        ? "payload=" + printable(payload)
                        : "payload^=" + printable(payload.substr(0, kBriefPayloadHex)));
  }
  field("payload_cut");
  field("line");
  field("trip_usec");
  return joined(parts, " ");
}

std::string resultLine(int number, const std::string& line, bool ok, const std::string& reason) {
  if (ok) return "ok " + std::to_string(number) + " - " + line;
  return "not ok " + std::to_string(number) + " - " + line + ": " + reason;
}

// Prints at most six decimals and drops trailing zeros: 2.5 goes from "2.500000" to "2.5", and 10
// from "10.000000" to "10." and then "10". The dot stops the erasing, so zeros of the whole part
// survive.
std::string secondsText(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", seconds);
  std::string out(text);
  out.erase(out.find_last_not_of('0') + 1);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}
