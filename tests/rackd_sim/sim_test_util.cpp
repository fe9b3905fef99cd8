/*
 * Builds request messages for the tests and converts between byte vectors, hexadecimal text and
 * wire images. bpaRequest() and cspRequest() both go through request(), which fills an HsMessage;
 * wire() then flattens it into the bytes to send.
 */
#include "sim_test_util.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace sim_test {

// Words are split at white space; one that does not start as a hexadecimal number makes stoul()
// throw.
Bytes hex(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  std::string word;
  while (in >> word) out.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
  return out;
}

std::string toHex(const uint8_t* p, size_t n) {
  std::string s;
  // Room for a space, two digits and the terminating null.
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02x" : "%02x", p[i]);
    s += b;
  }
  return s;
}

HsMessage request(uint8_t major, uint8_t minor, uint32_t vport, const Bytes& payload,
                  uint8_t cage) {
  HsMessage m;
  // Longer payloads are cut to 2000 bytes without notice, so an oversize message has to be put
  // together by hand.
  const size_t n = std::min(payload.size(), size_t{2000});
  if (n) std::memcpy(m.payload, payload.data(), n);
  m.payload_len = static_cast<int32_t>(n);
  m.hsBpaDataPassThroughRequest(vport, cage, static_cast<uint16_t>(n));
  // Set after the builder call, so the caller's opcodes stand whatever the builder wrote.
  m.hsGetHdrPtr()->major = major;
  m.hsGetHdrPtr()->minor = minor;
  return m;
}

HsMessage bpaRequest(uint32_t vport, const Bytes& packet) {
  return request(HS_BPA_PASS_THROUGH, BPA_DATA_REQUEST, vport, packet, 0xFF);
}

HsMessage cspRequest(uint32_t vport, const Bytes& packet) {
  return request(HS_CSP_PASS_THROUGH, CSP_REQUEST, vport, packet);
}

Bytes wire(const HsMessage& m) {
  Bytes b(m.header, m.header + HS_HEADER_SIZE);
  b.insert(b.end(), m.payload, m.payload + m.payload_len);
  return b;
}

Bytes payloadOf(const HsMessage& m) { return Bytes(m.payload, m.payload + m.payload_len); }

Bytes cspHead(uint8_t opcode, uint8_t cls, uint8_t command) {
  return {0x80, 0x00, 0x00, 0x00, 0x00, opcode, cls, command};
}

// Highest byte first: 0x12345678 is appended as 12 34 56 78, and by appendLe32() as 78 56 34 12.
void appendBe32(Bytes* b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void appendBe64(Bytes* b, uint64_t v) {
  for (int i = 7; i >= 0; --i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void appendLe32(Bytes* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace sim_test
