#ifndef RACKD_SIM_SIM_WIRE_H
#define RACKD_SIM_SIM_WIRE_H

// Layouts of the device packets carried in pass-through payloads, as byte
// offsets, and the big-endian read/write pairs they use. Device packets are
// big-endian throughout, unlike the hardware-server header and query payloads.

#include <cstddef>
#include <cstdint>

namespace rackd_sim {

inline void putBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

inline uint32_t getBe32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
  return v;
}

inline void putBe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

inline uint64_t getBe64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// jtag_cmd, a command to a DCA inside a BPA packet:
//   bpc_cmd seq cageID src_id seq_num major minor ring chip_mask word_count
//   reg_count return_code(4) data: address(2) [value(4) for a write]
namespace jtag_cmd_at {
constexpr size_t kBpcCmd = 0, kBpcSeq = 1, kCage = 2, kSrcId = 3, kSeqNum = 4, kMajor = 5,
                 kMinor = 6, kRing = 7, kChipMask = 8, kWordCount = 9, kRegCount = 10,
                 kReturnCode = 11, kAddress = 15, kValue = 17;
constexpr size_t kReadSize = 17, kWriteSize = 21;
}  // namespace jtag_cmd_at

// jtag_response, the reply: jtag_cmd without the cage byte, so every field
// after bpc_seq sits one byte earlier. Register values follow the address,
// 4 bytes per selected chip for a read, the one written value for a write.
namespace jtag_rsp_at {
constexpr size_t kBpcRc = 0, kBpcSeq = 1, kSrcId = 2, kSeqNum = 3, kMajor = 4, kMinor = 5,
                 kRing = 6, kChipMask = 7, kWordCount = 8, kRegCount = 9, kStatus = 10,
                 kAddress = 14, kValues = 16;
}  // namespace jtag_rsp_at

// jtag_asynch, a DCA notification (16 bytes of head, then data).
namespace jtag_async_at {
constexpr size_t kBpcCmd = 0, kBpcCage = 1, kType = 2, kDcaCage = 3, kFrameHigh = 4, kFrameLow = 5,
                 kSeqHigh = 6, kSeqLow = 7, kTod = 8, kData = 16;
constexpr size_t kDataSent = 16;  // data bytes this server fills in
}  // namespace jtag_async_at

constexpr uint8_t kDcaCommand = 0x71;
constexpr uint8_t kDcaMajor = 0x02;
constexpr uint8_t kJtagRead = 0x72;   // 'r'
constexpr uint8_t kJtagWrite = 0x77;  // 'w'
constexpr uint8_t kDcaAck = 0x41;     // 'A', acknowledgement of a notification

// The eight-byte CSP head: function id, node id, sequence, pad, status,
// opcode, class, command. Replies repeat it with their status in byte 4.
constexpr size_t kCspHeadSize = 8;
constexpr size_t kCspStatus = 4;

// SCOM request: CSP head, 4 bytes, then one 32-byte SCOM entry at 12. The
// reply repeats head and those 36 bytes and carries the result entry at 44.
constexpr size_t kScomRequestEntry = 12;
constexpr size_t kScomReplyEntry = 44;
constexpr size_t kScomEntrySize = 32;
namespace scom_at {
constexpr size_t kValid = 0, kOperation = 1, kReserved = 2, kSelectMode = 3, kChip = 4,
                 kAddress = 8, kReserved2 = 12, kData = 16, kMask = 24;
}  // namespace scom_at
static_assert(scom_at::kMask + 8 == kScomEntrySize, "SCOM entry is 32 bytes");
static_assert(kScomRequestEntry + kScomEntrySize == kScomReplyEntry, "reply entry follows");

}  // namespace rackd_sim

#endif  // RACKD_SIM_SIM_WIRE_H
