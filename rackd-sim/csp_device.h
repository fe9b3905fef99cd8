#ifndef RACKD_SIM_CSP_DEVICE_H
#define RACKD_SIM_CSP_DEVICE_H

// A simulated CSP: takes one CSP packet (the payload of a CSP pass-through
// request) and produces its reply packet. A reply starts with the request's
// eight-byte head, its status in byte 4; table replies then repeat the file
// id (4 bytes), a read reply also the offset and count (4 bytes each) before
// the data, a close reply the close kind in byte 12. It never reads past `n`
// request bytes, and a reply never exceeds kMaxCspReply bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim_frame.h"

namespace rackd_sim {

constexpr size_t kMaxCspReply = 2000;  // the message payload area

// Command words: opcode << 16 | class << 8 | command.
enum CspCommand : uint32_t {
  kCspCecName = 0x010102,
  kCspCecMtms = 0x010103,
  kCspGetCage = 0x010104,
  kCspPoll = 0x010123,
  kCspSetPoll = 0x020123,
  kCspScom = 0x010128,
  kCspDumpTrace = 0x010140,
  kCspOpenUpdateWindow = 0x010751,
  kCspCloseUpdateWindow = 0x010752,
  kCspReadTable = 0x010819,
  kCspOpenReadTable = 0x01081B,
  kCspOpenWriteTable = 0x01081C,
  kCspWriteTable = 0x020819,
  kCspCloseTable = 0x02081B,
  kCspGetFrame = 0x010902,
  kCspSetFrame = 0x020902,
};

// Open-write flags and close kinds.
constexpr uint8_t kTableInitZeros = 0x40;
constexpr uint8_t kTableForceOpen = 0x80;
constexpr uint8_t kCloseCommit = 0x01;
constexpr uint8_t kCloseDiscard = 0xFF;
constexpr uint8_t kCloseRead = 0x80;

// Fixed parts of table packets.
constexpr size_t kTableIdAt = 8;
constexpr size_t kTableReadReplyData = 20;
constexpr size_t kTableWriteData = 20;

// REQUIRES: n >= 8 (the head); shorter packets are refused by the caller.
std::vector<uint8_t> cspAnswer(Csp& csp, const uint8_t* req, size_t n);

}  // namespace rackd_sim

#endif  // RACKD_SIM_CSP_DEVICE_H
