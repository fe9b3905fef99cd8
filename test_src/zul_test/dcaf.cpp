/*
 * Turns notification codes into printable names and copies a jtag_cmd to and from raw bytes.
 * putJtagCmd and getJtagCmd both walk forEachField, so its one list fixes the byte order in both
 * directions.
 */
#include "dcaf.h"

#include <cstring>

const char* dcaAsyncTypeName(BIT8 async_type) {
  switch (async_type) {
    case DCA_ASYNC_SWITCH_CHIP_ATTENTION:
      return "SWITCH CHIP ATTENTION";
    case DCA_ASYNC_SWITCH_LINK_UP:
      return "SWITCH LINK UP";
    case DCA_ASYNC_MASTER_DCA_ACTIVATED:
      return "MASTER DCA ACTIVATED";
    case DCA_ASYNC_POWER_ON_COMPLETE:
      return "POWER ON COMPLETE";
    case DCA_ASYNC_RISER_CARD:
      return "RISER CARD PLUG/UNPLUG";
    default:
      return "UNKNOWN ASYNC TYPE";
  }
}

namespace {

// The fields of jtag_cmd in wire order, as (pointer-to-first-byte, width).
template <typename Cmd, typename Fn>
void forEachField(Cmd& cmd, Fn fn) {
  fn(&cmd.bpc_cmd, 1);
  fn(&cmd.bpc_seq, 1);
  fn(&cmd.bpc_cageID, 1);
  fn(&cmd.src_id, 1);
  fn(&cmd.seq_num, 1);
  fn(&cmd.cmd_major, 1);
  fn(&cmd.cmd_minor, 1);
  fn(&cmd.ring_select, 1);
  fn(&cmd.chip_select, 1);
  fn(&cmd.word_count, 1);
  fn(&cmd.reg_count, 1);
  fn(cmd.DCA_return_code, sizeof cmd.DCA_return_code);
  fn(cmd.data, sizeof cmd.data);
}

}  // namespace

size_t putJtagCmd(const jtag_cmd& cmd, uint8_t* out, size_t n) {
  size_t pos = 0;
  forEachField(cmd, [&](const BIT8* field, size_t width) {
    // The bound holds inside arrays too: with n = 13 the single-byte fields fill bytes 0-10,
    // DCA_return_code gives two of its four, and data adds nothing.
    for (size_t i = 0; i < width && pos < n; ++i) out[pos++] = field[i];
  });
  return pos;
}

jtag_cmd getJtagCmd(const uint8_t* in, size_t n) {
  jtag_cmd cmd;
  // cmd has no initialiser, so fields a short input never reaches would otherwise hold
  // indeterminate bytes.
  std::memset(&cmd, 0, sizeof cmd);
  size_t pos = 0;
  forEachField(cmd, [&](BIT8* field, size_t width) {
    for (size_t i = 0; i < width && pos < n; ++i) field[i] = in[pos++];
  });
  return cmd;
}
