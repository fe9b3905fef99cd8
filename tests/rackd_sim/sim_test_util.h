#ifndef TESTS_RACKD_SIM_SIM_TEST_UTIL_H
#define TESTS_RACKD_SIM_SIM_TEST_UTIL_H

// Request builders and byte helpers shared by the rackd-sim tests and the
// benchmark; every request is built with the message library, the way the
// test client builds it.

#include <cstdint>
#include <string>
#include <vector>

#include "hs_message.h"

namespace sim_test {

using Bytes = std::vector<uint8_t>;

// "80 00 0a" -> {0x80, 0x00, 0x0a}.
Bytes hex(const std::string& text);
std::string toHex(const uint8_t* p, size_t n);
inline std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }

// A request with the given opcodes, vport and payload, as HsMessage.
HsMessage request(uint8_t major, uint8_t minor, uint32_t vport, const Bytes& payload,
                  uint8_t cage = 0);
HsMessage bpaRequest(uint32_t vport, const Bytes& packet);
HsMessage cspRequest(uint32_t vport, const Bytes& packet);

// The header and payload bytes of a message, as sent on the wire.
Bytes wire(const HsMessage& m);
Bytes payloadOf(const HsMessage& m);

// The eight-byte CSP head for opcode, class and command.
Bytes cspHead(uint8_t opcode, uint8_t cls, uint8_t command);
void appendBe32(Bytes* b, uint32_t v);
void appendBe64(Bytes* b, uint64_t v);
void appendLe32(Bytes* b, uint32_t v);

}  // namespace sim_test

#endif  // TESTS_RACKD_SIM_SIM_TEST_UTIL_H
