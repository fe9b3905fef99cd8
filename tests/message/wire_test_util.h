#ifndef ZUL_TESTS_MESSAGE_WIRE_TEST_UTIL_H
#define ZUL_TESTS_MESSAGE_WIRE_TEST_UTIL_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base_message.h"

namespace wiretest {

using Bytes = std::vector<uint8_t>;

// "AB 0c 00" -> {0xAB, 0x0C, 0x00}. Aborts on malformed text so that a typo
// in a table cannot pass silently.
inline Bytes Hex(const std::string& text) {
  Bytes out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) std::abort();
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

inline Bytes Text(const std::string& s) {
  Bytes out(s.begin(), s.end());
  out.push_back(0);
  return out;
}

inline Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes Area(const uint8_t* p, size_t n) { return Bytes(p, p + n); }

// A message whose every byte and field holds a recognisable non-zero value,
// so that a test sees exactly which bytes a builder changed:
//   header[i] = 0x80 + i, payload[i] = 0x30 + i (mod 256),
//   trailer[i] = 0xC0 + i; lengths 11, 6 and 7; type 0x55; bookkeeping set.
template <typename M>
M Dirty() {
  M m;
  for (int i = 0; i < BaseMessage::kHeaderAreaSize; ++i)
    m.header[i] = static_cast<uint8_t>(0x80 + i);
  for (int i = 0; i < BaseMessage::kPayloadAreaSize; ++i)
    m.payload[i] = static_cast<uint8_t>(0x30 + i);
  for (int i = 0; i < BaseMessage::kTrailerAreaSize; ++i)
    m.trailer[i] = static_cast<uint8_t>(0xC0 + i);
  m.header_len = 11;
  m.payload_len = 6;
  m.trailer_len = 7;
  m.setMessageType(0x55);
  m.setSourceClient(0x1111);
  m.setTargetClient(0x2222);
  m.setAsyncClass(0x33);
  return m;
}

// The whole area of a Dirty() message with `prefix` written over its start.
inline Bytes DirtyHeader(const Bytes& prefix) {
  Bytes b(BaseMessage::kHeaderAreaSize);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0x80 + i);
  for (size_t i = 0; i < prefix.size(); ++i) b[i] = prefix[i];
  return b;
}

inline Bytes DirtyPayload(const Bytes& prefix) {
  Bytes b(BaseMessage::kPayloadAreaSize);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0x30 + i);
  for (size_t i = 0; i < prefix.size(); ++i) b[i] = prefix[i];
  return b;
}

inline Bytes DirtyTrailer() {
  Bytes b(BaseMessage::kTrailerAreaSize);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0xC0 + i);
  return b;
}

inline std::string Dump(const Bytes& b) {
  std::string s;
  char buf[4];
  for (uint8_t v : b) {
    std::snprintf(buf, sizeof(buf), "%02X ", v);
    s += buf;
  }
  return s;
}

}  // namespace wiretest

#endif  // ZUL_TESTS_MESSAGE_WIRE_TEST_UTIL_H
