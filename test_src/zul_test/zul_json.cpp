/*
 * Turns a received message into constant names, a failure verdict and a JSON object. Opcodes and
 * return codes are looked up in tables whose names are the constants' own spelling, and that
 * spelling is also used as data: the ending _FAILURE marks a failure reply, and the ending
 * _REQUEST keeps a name out of messageNames. messageObject collects header, names, verdict and
 * decoded fields, and jsonLine writes the object out. Reads of the payload are bounded by
 * keptPayload, not by the length in the header.
 */
#include "zul_json.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "bpa_message.h"
#include "csp_constants.h"
#include "hs_constants.h"
#include "zul_test.h"

namespace {

struct Named {
  uint32_t value;
  const char* name;
};

// The # operator takes the argument as written, so the name stays the identifier even if the
// constant is itself a macro. Renaming a constant therefore changes the JSON and the names that
// messageNames lists.
#define ZUL_NAMED(constant) \
  Named { constant, #constant }
// A request with its reply and failure minors.
#define ZUL_NAMED3(prefix) \
  ZUL_NAMED(prefix##_REQUEST), ZUL_NAMED(prefix##_RESPONSE), ZUL_NAMED(prefix##_FAILURE)

const Named kMajors[] = {
    ZUL_NAMED(HS_QUERY),
    ZUL_NAMED(HS_REGISTER),
    ZUL_NAMED(HS_CSP_PASS_THROUGH),
    ZUL_NAMED(HS_FSP_PASS_THROUGH),
    ZUL_NAMED(HS_BPA_PASS_THROUGH),
    ZUL_NAMED(HS_VSERIAL),
    ZUL_NAMED(HS_ASYNC),
    ZUL_NAMED(HS_ERROR),
};

const Named kQueryMinors[] = {
    ZUL_NAMED3(QUERY_BPAS),        ZUL_NAMED3(QUERY_CSPS),       ZUL_NAMED3(QUERY_GLOBAL_CSPS),
    ZUL_NAMED3(QUERY_GLOBAL_BPAS), ZUL_NAMED3(QUERY_VERSION),    ZUL_NAMED3(QUERY_FSPS),
    ZUL_NAMED3(QUERY_FSP_DATA),    ZUL_NAMED3(QUERY_GLOBAL_IPS), ZUL_NAMED3(QUERY_REMOTE_CSPS),
    ZUL_NAMED3(QUERY_REMOTE_BPAS), ZUL_NAMED3(QUERY_VEK_MTMS),
};

const Named kRegisterMinors[] = {
    ZUL_NAMED3(REG_ZUL),
    ZUL_NAMED3(REG_RACKD),
    ZUL_NAMED3(REG_EL),
    ZUL_NAMED3(REG_MASK),
};

const Named kBpaMinors[] = {
    ZUL_NAMED3(BPA_NO_DATA),
    ZUL_NAMED3(BPA_DATA),
};

const Named kCspMinors[] = {
    ZUL_NAMED3(CSP),
};

const Named kFspMinors[] = {
    ZUL_NAMED3(FSP),
};

const Named kVserialMinors[] = {
    ZUL_NAMED3(VSERIAL_LIST),  ZUL_NAMED3(VSERIAL_OPEN),   ZUL_NAMED3(VSERIAL_CLOSE),
    ZUL_NAMED3(VSERIAL_WRITE), ZUL_NAMED(VSERIAL_INBOUND),
};

const Named kAsyncMinors[] = {
    ZUL_NAMED(CSP_ASYNC),           ZUL_NAMED(BPA_ASYNC),      ZUL_NAMED(BPA_UP_ASYNC),
    ZUL_NAMED(BPA_DOWN_ASYNC),      ZUL_NAMED(CSP_UP_ASYNC),   ZUL_NAMED(CSP_DOWN_ASYNC),
    ZUL_NAMED(ZUL_LIST_ASYNC),      ZUL_NAMED(EL_LIST_ASYNC),  ZUL_NAMED(REG_UP_ASYNC),
    ZUL_NAMED(REG_DOWN_ASYNC),      ZUL_NAMED(VEK_MTMS_ASYNC), ZUL_NAMED(CONFIG_MISMATCH_ASYNC),
    ZUL_NAMED(CONNECTION_UP_ASYNC),
};

// A code that is not listed here still appears as a number in return_code; only its
// return_code_name becomes null.
const Named kReturnCodes[] = {
    ZUL_NAMED(HS_INVALID_PACKET),       ZUL_NAMED(HS_INVALID_MAJOR_OPCODE),
    ZUL_NAMED(HS_INVALID_MINOR_OPCODE), ZUL_NAMED(HS_BAD_VPORT),
    ZUL_NAMED(HS_MSG_TIME_OUT),         ZUL_NAMED(HS_BPA_REJECTED_PACKET),
    ZUL_NAMED(HS_BPA_REJECTED_BUSY),    ZUL_NAMED(HS_FULL_REG_LIST),
    ZUL_NAMED(HS_DUPLICATE_REG),        ZUL_NAMED(HS_GLOBAL_CONFIG_ERROR),
    ZUL_NAMED(HS_INVALID_PAYLOAD),      ZUL_NAMED(HS_GLOBAL_COMM_ERROR),
    ZUL_NAMED(HS_TOO_FEW_PARMS),        ZUL_NAMED(HS_BAD_INPUT_PARM),
};

#undef ZUL_NAMED3
#undef ZUL_NAMED

// Linear search in which the first entry wins if two constants share a value. N is deduced from
// the array, so a table can grow without a size to update.
template <size_t N>
const char* lookup(const Named (&table)[N], uint32_t value) {
  for (const Named& n : table) {
    if (n.value == value) return n.name;
  }
  return nullptr;
}

// The length test must come first: with a text shorter than the tail, text + a - b would point
// before the text. For "CSP_FAILURE" (11) and "_FAILURE" (8) the comparison starts at offset 3.
bool endsWith(const char* text, const char* tail) {
  size_t a = std::char_traits<char>::length(text);
  size_t b = std::char_traits<char>::length(tail);
  return a >= b && std::char_traits<char>::compare(text + a - b, tail, b) == 0;
}

// Bytes that the receive path kept of the payload.
int keptPayload(const HsMessage& msg) {
  // Clamped at both ends: a negative payload_len counts as 0, and one above sizeof msg.payload is
  // cut to that size.
  return std::min(std::max(msg.payload_len, 0), static_cast<int>(sizeof msg.payload));
}

// Each byte is widened before its shift, because a uint8_t would be promoted to signed int and a
// top byte of 0x80 or more would not fit after << 24. Bytes 2c 01 00 00 give 300.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

std::string hex(const uint8_t* p, int n) {
  std::string out;
  char two[3];
  for (int i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", p[i]);
    out += two;
  }
  return out;
}

// A name or null.
nlohmann::json nameOrNull(const char* name) {
  // The null test is needed because the JSON string is built from the characters the pointer leads
  // to.
  return name == nullptr ? nlohmann::json(nullptr) : nlohmann::json(name);
}

}  // namespace

const char* majorOpcodeName(uint8_t major) { return lookup(kMajors, major); }

// A minor number has a meaning only within its major, so each major has its own table. HS_ERROR
// has a major name but no minor table, so its minors have no name, like those of an unknown major.
const char* minorOpcodeName(uint8_t major, uint8_t minor) {
  switch (major) {
    case HS_QUERY:
      return lookup(kQueryMinors, minor);
    case HS_REGISTER:
      return lookup(kRegisterMinors, minor);
    case HS_BPA_PASS_THROUGH:
      return lookup(kBpaMinors, minor);
    case HS_CSP_PASS_THROUGH:
      return lookup(kCspMinors, minor);
    case HS_FSP_PASS_THROUGH:
      return lookup(kFspMinors, minor);
    case HS_VSERIAL:
      return lookup(kVserialMinors, minor);
    case HS_ASYNC:
      return lookup(kAsyncMinors, minor);
    default:
      return nullptr;
  }
}

const char* returnCodeName(uint32_t return_code) { return lookup(kReturnCodes, return_code); }

bool isNotification(const HsMessage& msg) { return msg.hsGetMajorOpcode() == HS_ASYNC; }

bool isFailureReply(const HsMessage& msg, uint32_t* return_code) {
  const uint8_t major = msg.hsGetMajorOpcode();
  const char* minor_name = minorOpcodeName(major, msg.hsGetMinorOpcode());
  const bool failure =
      major == HS_ERROR || (minor_name != nullptr && endsWith(minor_name, "_FAILURE"));
  // Written only for a failure, so a caller that reads it regardless must set it beforehand, as
  // messageObject does. A caller that wants just the verdict passes nullptr.
  if (failure && return_code != nullptr) {
    *return_code = keptPayload(msg) >= 4 ? le32(msg.payload) : 0;
  }
  return failure;
}

std::string messageJson(const HsMessage& msg, int64_t trip_usec) {
  return jsonLine(messageObject(msg, trip_usec));
}

nlohmann::json messageObject(const HsMessage& msg, int64_t trip_usec) {
  const HsHeader& hdr = *msg.hsGetHdrPtr();
  const int n = keptPayload(msg);
  const uint8_t* p = msg.payload;
  nlohmann::json j;
  j["major"] = hdr.major;
  j["major_name"] = nameOrNull(majorOpcodeName(hdr.major));
  j["minor"] = hdr.minor;
  j["minor_name"] = nameOrNull(minorOpcodeName(hdr.major, hdr.minor));
  j["length"] = hdr.getLength();
  j["vport"] = hdr.getVport();
  j["cage"] = hdr.cage_id;
  j["correlator"] = hex(hdr.corr, static_cast<int>(sizeof hdr.corr));
  j["payload"] = hex(p, n);
  // Present only when the header announces more bytes than were kept, for example length 12 with 8
  // kept.
  if (hdr.getLength() > n) j["payload_cut"] = true;

  uint32_t rc = 0;
  const bool failure = isFailureReply(msg, &rc);
  j["failure"] = failure;
  if (failure) {
    j["return_code"] = rc;
    j["return_code_name"] = nameOrNull(returnCodeName(rc));
  }

  if (hdr.major == HS_QUERY) {
    const char* key = nullptr;
    switch (queryReplyList(hdr.minor)) {
      case QueryList::kVports:
        key = "vports";
        break;
      case QueryList::kIps:
        key = "ips";
        break;
      case QueryList::kNone:
        break;
    }
    if (key != nullptr) {
      nlohmann::json list = nlohmann::json::array();
      // Takes whole four-byte entries only: 10 bytes give two entries and the last two bytes are
      // skipped. An empty payload still gives the key, with an empty list.
      for (int off = 0; off + 4 <= n; off += 4) list.push_back(le32(p + off));
      j[key] = list;
    }
  }
  // Byte 7 is the last fixed field, so 8 bytes are the least that can be decoded and give an empty
  // data string. A shorter reply gets no csp object, but its bytes still show in payload.
  if (hdr.major == HS_CSP_PASS_THROUGH && hdr.minor == CSP_RESPONSE && n >= 8) {
    j["csp"] = {{"return_code", p[4]}, {"good", p[4] == NO_ERROR}, {"opcode", p[5]},
                {"class", p[6]},       {"command", p[7]},          {"data", hex(p + 8, n - 8)}};
  }
  if (hdr.major == HS_BPA_PASS_THROUGH && hdr.minor == BPA_DATA_RESPONSE && n >= 6) {
    j["bpa"] = {{"command", p[4]}, {"subcommand", p[5]}, {"data", hex(p + 6, n - 6)}};
  }
  // Frame and sequence are read high byte first, unlike the little-endian words elsewhere: 01 02
  // is 258. The type byte becomes a one-character string, since a bare number would be printed as
  // a number.
  if (hdr.major == HS_ASYNC && hdr.minor == BPA_ASYNC && n >= 8 && p[0] == DCA_ASYNCH) {
    j["dca_async"] = {{"type", std::string(1, static_cast<char>(p[2]))},
                      {"dca_cage", p[3]},
                      {"frame", (p[4] << 8) | p[5]},
                      {"sequence", (p[6] << 8) | p[7]}};
  }
  j["trip_usec"] = trip_usec;
  return j;
}

std::string jsonLine(const nlohmann::json& object) {
  // Replacement characters rather than an exception for bytes that are not
  // UTF-8 (the async type letter comes from the wire).
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string isoTime(const struct timeval& when) {
  struct tm utc = {};
  const time_t seconds = when.tv_sec;
  gmtime_r(&seconds, &utc);
  char text[40];
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // Continues at the terminator strftime left, n characters in; 42 microseconds become ".000042Z".
  // Program::startReport cuts the text after 19 characters to drop this part, so the date and time
  // before it must keep their width.
  std::snprintf(text + n, sizeof text - n, ".%06ldZ", static_cast<long>(when.tv_usec));
  return text;
}

const std::vector<std::string>& messageNames() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    // Requests go the other way: no decoded message carries their names.
    auto add = [&all](const auto& table) {
      for (const Named& n : table) {
        if (!endsWith(n.name, "_REQUEST")) all.emplace_back(n.name);
      }
    };
    add(kQueryMinors);
    add(kRegisterMinors);
    add(kBpaMinors);
    add(kCspMinors);
    add(kFspMinors);
    add(kVserialMinors);
    add(kAsyncMinors);
    std::sort(all.begin(), all.end());
    // unique drops only neighbouring duplicates, so the sort has to come first; isMessageName's
    // binary search relies on the same order.
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
  }();
  return names;
}

bool isMessageName(const std::string& name) {
  const std::vector<std::string>& names = messageNames();
  return std::binary_search(names.begin(), names.end(), name);
}
