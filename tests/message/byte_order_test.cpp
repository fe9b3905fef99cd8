/*
 * Checks that the put and get functions use a fixed byte order whatever the host's own, and that
 * the HsMessage header struct places its fields at their wire offsets. The tests for single widths
 * compare the raw bytes before reading back, since a put and a get with the same wrong order would
 * otherwise cancel out.
 */
#include "byte_order.h"

#include <gtest/gtest.h>

#include "hs_message.h"
#include "wire_test_util.h"

namespace {

using wiretest::Area;
using wiretest::Hex;

TEST(ByteOrder, Le16) {
  uint8_t b[2];
  wire::putLe16(b, 0x0201);
  EXPECT_EQ(Area(b, 2), Hex("01 02"));
  EXPECT_EQ(wire::getLe16(b), 0x0201);
}

TEST(ByteOrder, Le32) {
  uint8_t b[4];
  wire::putLe32(b, 0x04030201);
  EXPECT_EQ(Area(b, 4), Hex("01 02 03 04"));
  EXPECT_EQ(wire::getLe32(b), 0x04030201u);
}

TEST(ByteOrder, Le64) {
  uint8_t b[8];
  wire::putLe64(b, 0x0807060504030201ull);
  EXPECT_EQ(Area(b, 8), Hex("01 02 03 04 05 06 07 08"));
  EXPECT_EQ(wire::getLe64(b), 0x0807060504030201ull);
}

TEST(ByteOrder, Be16) {
  uint8_t b[2];
  wire::putBe16(b, 0x0102);
  EXPECT_EQ(Area(b, 2), Hex("01 02"));
  EXPECT_EQ(wire::getBe16(b), 0x0102);
}

// Every byte here has its top bit set, so a get that widened a byte as signed before shifting
// would smear ones into the higher bytes and miss the value.
TEST(ByteOrder, HighBitsSurviveRoundTrip) {
  uint8_t b[8];
  wire::putLe16(b, 0xFFFE);
  EXPECT_EQ(wire::getLe16(b), 0xFFFE);
  wire::putLe32(b, 0xFFFEFDFC);
  EXPECT_EQ(wire::getLe32(b), 0xFFFEFDFCu);
  wire::putLe64(b, 0xFFFEFDFCFBFAF9F8ull);
  EXPECT_EQ(wire::getLe64(b), 0xFFFEFDFCFBFAF9F8ull);
  wire::putBe16(b, 0xFEFF);
  EXPECT_EQ(wire::getBe16(b), 0xFEFF);
}

// The header's numeric fields land at their wire offsets, least significant
// byte first.
TEST(HsHeaderLayout, FieldsAtWireOffsets) {
  HsMessage m;
  HsHeader* hdr = m.hsGetHdrPtr();
  EXPECT_EQ(reinterpret_cast<uint8_t*>(hdr), m.header);
  hdr->setBop(HS_BOP);
  hdr->major = 0x10;
  hdr->minor = 0x31;
  hdr->setLength(0x0102);
  hdr->setVport(8);
  hdr->cage_id = 0x0C;
  hdr->internal_use = 0x0D;
  for (int i = 0; i < 16; ++i) hdr->corr[i] = static_cast<uint8_t>(i + 1);
  // Length 0x0102 must read 02 01 at bytes 6-7, and vport 8 must read 08 00 00 00 at bytes 8-11.
  EXPECT_EQ(Area(m.header, 30), Hex("AB AB AB AB 10 31 02 01 08 00 00 00 0C 0D"
                                    " 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10"));
  EXPECT_EQ(hdr->getLength(), 0x0102);
  EXPECT_EQ(hdr->getVport(), 8u);
  EXPECT_EQ(hdr->getBop(), HS_BOP);
  EXPECT_EQ(m.hsGetVport(), 8u);
  EXPECT_EQ(m.hsGetMajorOpcode(), 0x10);
  EXPECT_EQ(m.hsGetMinorOpcode(), 0x31);
}

}  // namespace
