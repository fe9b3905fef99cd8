#ifndef RACKD_SIM_BPA_DEVICE_H
#define RACKD_SIM_BPA_DEVICE_H

// A simulated BPA: takes one BPA packet (the payload of a BPA pass-through
// request) and produces the BPA's reply packet. Byte 0 of a reply is the
// BPA's return code (or BPA_ACK for a NOP), byte 1 repeats the sequence
// number. It never reads past `n` request bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim_frame.h"

namespace rackd_sim {

// BPA commands beyond the two the message library builds itself.
constexpr uint8_t kBpaSetMtms = 0x32;
constexpr uint8_t kBpaGetMtms = 0x31;
constexpr uint8_t kBpaSetFrame = 0x63;
constexpr uint8_t kBpaGetFrame = 0x64;
constexpr size_t kBpaSetMtmsSize = 20;  // 32 00 FF 01 00, then 15 characters
constexpr size_t kMtmsSize = 15;

// DCA status word of a JTAG reply that names a chip the DCA does not have.
constexpr uint32_t kDcaNoSuchChip = 1;

std::vector<uint8_t> bpaAnswer(Bpa& bpa, const uint8_t* req, size_t n);

// Returns true iff the packet is a DCA acknowledgement (a DCA command with
// minor 'A'); the caller then records it with bpaRecordDcaAck and sends no
// reply.
bool isDcaAck(const uint8_t* req, size_t n);
void bpaRecordDcaAck(Bpa& bpa, const uint8_t* req, size_t n);

}  // namespace rackd_sim

#endif  // RACKD_SIM_BPA_DEVICE_H
