// DCA records: layouts and their byte-wise writer and reader.

#include "dcaf.h"

#include <cstring>

#include "gtest/gtest.h"

namespace {

TEST(ClientDcaf, PutJtagCmdWritesFieldsInOrderAndStopsAtN) {
  jtag_cmd c;
  // Every field not set below must come out as 0 in the expected bytes.
  std::memset(&c, 0, sizeof c);
  c.bpc_cmd = 0x71;
  c.bpc_cageID = 3;
  c.cmd_minor = 0x72;
  c.chip_select = 0x0F;
  c.DCA_return_code[3] = 0x44;
  c.data[0] = 0x12;
  c.data[111] = 0x99;
  uint8_t out[130];
  // The filler 0xEE differs from the record's bytes, so a write beyond the limit shows.
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(17u, putJtagCmd(c, out, 17));
  // The return code ends at offset 14 and data starts at 15, so a limit of 17 keeps two data
  // bytes.
  const uint8_t expected[17] = {0x71, 0, 3, 0, 0, 0, 0x72, 0, 0x0F, 0, 0, 0, 0, 0, 0x44, 0x12, 0};
  EXPECT_EQ(0, std::memcmp(expected, out, 17));
  EXPECT_EQ(0xEE, out[17]) << "nothing written past n";
  // With room to spare the result is the record's own size: 15 bytes before data plus 112 of data,
  // 127.
  EXPECT_EQ(127u, putJtagCmd(c, out, sizeof out));
  EXPECT_EQ(0x99, out[126]);
  EXPECT_EQ(0xEE, out[127]);
}

TEST(ClientDcaf, GetJtagCmdRoundTripsAndZeroFillsShortInput) {
  uint8_t bytes[127];
  // Values 1 to 127 are distinct and nonzero, so a swapped or dropped byte shows.
  for (int i = 0; i < 127; ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  const jtag_cmd full = getJtagCmd(bytes, sizeof bytes);
  uint8_t again[127];
  putJtagCmd(full, again, sizeof again);
  EXPECT_EQ(0, std::memcmp(bytes, again, sizeof bytes));

  // Nine bytes end with chip_select at offset 8; later fields read as 0.
  const jtag_cmd part = getJtagCmd(bytes, 9);
  EXPECT_EQ(9, part.chip_select);
  EXPECT_EQ(0, part.word_count);
  EXPECT_EQ(0, part.data[0]);
}

TEST(ClientDcaf, AsyncTypeNames) {
  EXPECT_STREQ("SWITCH CHIP ATTENTION", dcaAsyncTypeName('A'));
  EXPECT_STREQ("SWITCH LINK UP", dcaAsyncTypeName('L'));
  EXPECT_STREQ("MASTER DCA ACTIVATED", dcaAsyncTypeName('M'));
  EXPECT_STREQ("POWER ON COMPLETE", dcaAsyncTypeName('P'));
  EXPECT_STREQ("RISER CARD PLUG/UNPLUG", dcaAsyncTypeName('R'));
  EXPECT_STREQ("UNKNOWN ASYNC TYPE", dcaAsyncTypeName(0));
  EXPECT_STREQ("UNKNOWN ASYNC TYPE", dcaAsyncTypeName('a'));
}

}  // namespace
