#ifndef ZUL_DCAF_H
#define ZUL_DCAF_H

// DCA command, reply and notification records, carried as BPA pass-through
// payloads. Every field is a single byte (or an array of bytes), so the
// layouts below hold on any host; numbers inside `data` and the high/low
// pairs are big-endian.

#include <cstddef>
#include <cstdint>

#include "bpa_message.h"  // DCA_ASYNCH, the BPA command code of a DCA notification

typedef uint8_t BIT8;

// BPA command code of a DCA command.
constexpr BIT8 DCA_COMMAND = 0x71;

// DCA major command and minor commands.
constexpr BIT8 DCA_CMD_MAJOR = 0x02;
constexpr BIT8 DCA_JTAG_READ = 0x72;   // 'r'
constexpr BIT8 DCA_JTAG_WRITE = 0x77;  // 'w'
constexpr BIT8 DCA_ASYNC_ACK = 0x41;   // 'A'

constexpr size_t DCA_DATA_SIZE = 112;

// A command to a DCA (127 bytes).
struct jtag_cmd {
  BIT8 bpc_cmd;
  BIT8 bpc_seq;
  BIT8 bpc_cageID;
  BIT8 src_id;
  BIT8 seq_num;
  BIT8 cmd_major;
  BIT8 cmd_minor;
  BIT8 ring_select;
  BIT8 chip_select;  // bit i = chip i
  BIT8 word_count;
  BIT8 reg_count;
  BIT8 DCA_return_code[4];
  BIT8 data[DCA_DATA_SIZE];
};

// A DCA's reply inside a BPA reply (126 bytes): jtag_cmd without bpc_cageID.
// data bytes 0-1 are the register address, then 4-byte register values.
struct jtag_response {
  BIT8 bpc_cmd;  // the BPA's return code
  BIT8 bpc_seq;
  BIT8 src_id;
  BIT8 seq_num;
  BIT8 cmd_major;
  BIT8 cmd_minor;
  BIT8 ring_select;
  BIT8 chip_select;
  BIT8 word_count;
  BIT8 reg_count;
  BIT8 DCA_return_code[4];
  BIT8 data[DCA_DATA_SIZE];
};

// An asynchronous notification from a DCA (128 bytes).
struct jtag_asynch {
  BIT8 bpc_cmd;  // DCA_ASYNCH
  BIT8 bpc_cageID;
  BIT8 async_type;
  BIT8 DCA_cageID;
  BIT8 frame_high;
  BIT8 frame_low;
  BIT8 seq_high;
  BIT8 seq_low;
  BIT8 chip0_TOD[8];
  BIT8 data[DCA_DATA_SIZE];
};

static_assert(sizeof(jtag_cmd) == 127, "jtag_cmd is 127 bytes");
static_assert(offsetof(jtag_cmd, chip_select) == 8, "jtag_cmd chip_select offset");
static_assert(offsetof(jtag_cmd, DCA_return_code) == 11, "jtag_cmd return code offset");
static_assert(offsetof(jtag_cmd, data) == 15, "jtag_cmd data offset");
static_assert(sizeof(jtag_response) == 126, "jtag_response is 126 bytes");
static_assert(offsetof(jtag_response, chip_select) == 7, "jtag_response chip_select offset");
static_assert(offsetof(jtag_response, DCA_return_code) == 10, "jtag_response status offset");
static_assert(offsetof(jtag_response, data) == 14, "jtag_response data offset");
static_assert(sizeof(jtag_asynch) == 128, "jtag_asynch is 128 bytes");
static_assert(offsetof(jtag_asynch, seq_high) == 6, "jtag_asynch seq_high offset");
static_assert(offsetof(jtag_asynch, data) == 16, "jtag_asynch data offset");

// Kinds of DCA notification (jtag_asynch::async_type).
constexpr BIT8 DCA_ASYNC_SWITCH_CHIP_ATTENTION = 0x41;  // 'A'
constexpr BIT8 DCA_ASYNC_SWITCH_LINK_UP = 0x4C;         // 'L'
constexpr BIT8 DCA_ASYNC_MASTER_DCA_ACTIVATED = 0x4D;   // 'M'
constexpr BIT8 DCA_ASYNC_POWER_ON_COMPLETE = 0x50;      // 'P'
constexpr BIT8 DCA_ASYNC_RISER_CARD = 0x52;             // 'R'

// Returns the printed name of a notification kind ("UNKNOWN ASYNC TYPE" for
// any value not listed above). Never null.
const char* dcaAsyncTypeName(BIT8 async_type);

// Writes the first min(n, 127) bytes of `cmd` in wire order to `out` and
// returns how many were written. Never writes more than n bytes.
size_t putJtagCmd(const jtag_cmd& cmd, uint8_t* out, size_t n);

// Reads a jtag_cmd from the first min(n, 127) bytes at `in`; fields past n
// are zero. Never reads more than n bytes.
jtag_cmd getJtagCmd(const uint8_t* in, size_t n);

#endif  // ZUL_DCAF_H
