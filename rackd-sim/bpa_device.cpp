/*
 * Answers BPA packets from the state held in a Bpa. bpaAnswer switches on byte 0: plain commands
 * read or change the frame number and MTMS, while a DCA command is either counted as an
 * acknowledgement or passed to jtagAnswer, which picks the cage and works on its registers.
 * Written values stay in the Dca, so later reads return them. Packets too short for their command
 * share the bad-command reply at the end of the switch.
 */
#include "bpa_device.h"

#include "bpa_message.h"
#include "byte_order.h"
#include "sim_wire.h"

namespace rackd_sim {

namespace {

Dca* findDca(Bpa& bpa, uint8_t cage) {
  for (Dca& d : bpa.dcas)
    if (d.cage == cage) return &d;
  return nullptr;
}

// Looks up with find, so reading a register that was never written yields its default without
// adding an entry to the map.
uint32_t readRegister(const Dca& dca, int chip, uint16_t address) {
  auto it = dca.regs.find(jtagRegisterKey(chip, address));
  return it == dca.regs.end() ? defaultJtagValue(dca.cage, chip, address) : it->second;
}

// REQUIRES: n >= jtag_cmd_at::kReadSize.
std::vector<uint8_t> jtagAnswer(Bpa& bpa, const uint8_t* req, size_t n) {
  namespace c = jtag_cmd_at;
  namespace r = jtag_rsp_at;
  // The reply starts as a zeroed header that repeats the request's identifying fields. They are
  // filled in before any check, so error replies carry them too.
  std::vector<uint8_t> rsp(r::kValues, 0);
  rsp[r::kBpcSeq] = req[c::kBpcSeq];
  rsp[r::kSrcId] = req[c::kSrcId];
  rsp[r::kSeqNum] = req[c::kSeqNum];
  rsp[r::kMajor] = req[c::kMajor];
  rsp[r::kMinor] = req[c::kMinor];
  rsp[r::kRing] = req[c::kRing];
  rsp[r::kChipMask] = req[c::kChipMask];
  rsp[r::kWordCount] = req[c::kWordCount];
  rsp[r::kRegCount] = req[c::kRegCount];
  rsp[r::kAddress] = req[c::kAddress];
  rsp[r::kAddress + 1] = req[c::kAddress + 1];

  const uint8_t minor = req[c::kMinor];
  const uint8_t mask = req[c::kChipMask];
  const uint16_t address = wire::getBe16(req + c::kAddress);
  Dca* dca = findDca(bpa, req[c::kCage]);
  if (dca == nullptr) {
    rsp[r::kBpcRc] = BPA_NO_CAGE;
    return rsp;
  }
  const bool read = minor == kJtagRead;
  // A write also carries a value, so it needs the longer size; a shorter one is refused as a bad
  // command.
  const bool write = minor == kJtagWrite && n >= c::kWriteSize;
  if (req[c::kMajor] != kDcaMajor || (!read && !write)) {
    rsp[r::kBpcRc] = BPA_BAD_COMMAND;
    return rsp;
  }
  // A mask bit for a chip the DCA lacks refuses the whole request here, before any register has
  // changed.
  for (int chip = dca->chips; chip < kMaxChipsPerDca; ++chip) {
    if (mask & (1u << chip)) {
      rsp[r::kBpcRc] = BPA_JTAG_ERROR;
      putBe32(&rsp[r::kStatus], kDcaNoSuchChip);
      return rsp;
    }
  }
  rsp[r::kBpcRc] = BPA_SUCCESSFUL;
  if (read) {
    // Values follow in ascending chip order, four bytes each: mask 0x05 on a DCA with three chips
    // adds eight bytes, chip 0 first.
    for (int chip = 0; chip < dca->chips; ++chip) {
      if (!(mask & (1u << chip))) continue;
      uint8_t v[4];
      putBe32(v, readRegister(*dca, chip, address));
      rsp.insert(rsp.end(), v, v + 4);
    }
  } else {
    const uint32_t value = getBe32(req + c::kValue);
    for (int chip = 0; chip < dca->chips; ++chip)
      if (mask & (1u << chip)) dca->regs[jtagRegisterKey(chip, address)] = value;
    // The written value is repeated once, however many chips the mask selected.
    rsp.insert(rsp.end(), req + c::kValue, req + c::kValue + 4);
  }
  return rsp;
}

}  // namespace

bool isDcaAck(const uint8_t* req, size_t n) {
  return n > jtag_cmd_at::kMinor && req[jtag_cmd_at::kBpcCmd] == kDcaCommand &&
         req[jtag_cmd_at::kMinor] == kDcaAck;
}

void bpaRecordDcaAck(Bpa& bpa, const uint8_t* req, size_t n) {
  ++bpa.acks;
  // The acknowledged sequence number is the first two data bytes.
  if (n >= jtag_cmd_at::kAddress + 2) bpa.last_ack_seq = wire::getBe16(req + jtag_cmd_at::kAddress);
}

std::vector<uint8_t> bpaAnswer(Bpa& bpa, const uint8_t* req, size_t n) {
  if (n == 0) return {BPA_BAD_COMMAND, 0};
  const uint8_t seq = n > 1 ? req[1] : 0;
  switch (req[0]) {
    case BPA_NOP:
      return {BPA_ACK, seq};
    case BPA_POLL:
      return {BPA_SUCCESSFUL, seq, static_cast<uint8_t>(bpa.dcas.size())};
    case kBpaSetFrame:
      if (n < 4) break;
      bpa.frame = wire::getBe16(req + 2);
      return {BPA_SUCCESSFUL, seq};
    case kBpaGetFrame: {
      std::vector<uint8_t> rsp = {BPA_SUCCESSFUL, seq, 0, 0};
      wire::putBe16(&rsp[2], bpa.frame);
      return rsp;
    }
    case kBpaSetMtms:
      if (n < kBpaSetMtmsSize) break;
      bpa.mtms.assign(reinterpret_cast<const char*>(req + kBpaSetMtmsSize - kMtmsSize), kMtmsSize);
      return {BPA_SUCCESSFUL, seq};
    case kBpaGetMtms: {
      std::vector<uint8_t> rsp = {BPA_SUCCESSFUL, seq};
      std::string m = bpa.mtms;
      // Pads with blanks or cuts, so the reply has a fixed length whatever the stored string
      // holds.
      m.resize(kMtmsSize, ' ');
      rsp.insert(rsp.end(), m.begin(), m.end());
      return rsp;
    }
    case kDcaCommand:
      // Tested before the size check, so an acknowledgement shorter than a JTAG read is still
      // counted.
      if (isDcaAck(req, n)) {
        bpaRecordDcaAck(bpa, req, n);
        return {BPA_SUCCESSFUL, seq};
      }
      if (n < jtag_cmd_at::kReadSize) break;
      return jtagAnswer(bpa, req, n);
    default:
      break;
  }
  return {BPA_BAD_COMMAND, seq};
}

}  // namespace rackd_sim
