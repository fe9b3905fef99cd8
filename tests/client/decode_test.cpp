// Exact output of the response decoder for each kind of reply.

#include <functional>

#include "client_fixture.h"

namespace {

using ClientDecodeTest = ClientFixture;

// Lays out each word with its low byte first, as the client expects in its lists: 0x0A0B0C0D
// becomes 0D 0C 0B 0A.
Bytes le32s(std::initializer_list<uint32_t> words) {
  Bytes p;
  for (uint32_t v : words) {
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return p;
}

// Counts up from `first`, wrapping after 0xFF, so a byte's value tells its position in the
// payload.
Bytes seq(uint8_t first, size_t n) {
  Bytes b;
  for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(first + i));
  return b;
}

// The line of `out` that begins with `prefix`, without its newline; empty
// when there is none.
std::string lineStarting(const std::string& out, const std::string& prefix) {
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    // Compared only at the start of a line, so the same text further along a line does not match.
    // A prefix longer than what is left of the output simply compares unequal.
    if (out.compare(at, prefix.size(), prefix) == 0) return out.substr(at, end - at);
    at = end + 1;
  }
  return "";
}

// What follows the ASCII line, up to the trip time.
std::string decodeSection(const std::string& out) {
  // Relies on the output holding both an ASCII line and a trip time, as parseResponse prints them.
  // When no decode follows the payload, the two are adjacent and the result is empty.
  size_t a = out.find("PAYLOAD ASCII : ");
  a = out.find('\n', a);
  // The ASCII part may run over several lines; skip its continuation lines.
  while (out.compare(a + 1, 16, "                ") == 0) a = out.find('\n', a + 1);
  const size_t t = out.find("TRIP TIME     : ");
  // From just after the last ASCII newline up to, but not including, the trip time, so the decode
  // keeps its own final newline.
  return out.substr(a + 1, t - a - 1);
}

// `wire` is a whole message with its header, and `expected` everything printed for it from the
// header to the trip time.
struct FullCase {
  const char* name;
  Bytes wire;
  std::string expected;
};

void PrintTo(const FullCase& c, std::ostream* os) { *os << c.name; }

std::vector<FullCase> fullCases() {
  // Nine groups of four bytes fill one line of the dump, here 0x41 to 0x64. The line break comes
  // as soon as the ninth group is complete, so exactly 36 bytes still leave an indented empty line
  // after them.
  const std::string nine_groups_hex =
      "41424344 45464748 494a4b4c 4d4e4f50 51525354 55565758 595a5b5c 5d5e5f60 61626364 ";
  // A byte takes two columns and a full group one more: 4 bytes are 9 columns wide, 8 bytes 18,
  // and 6 bytes 9 + 4 = 13.
  const std::string nine_groups_ascii =
      " A B C D  E F G H  I J K L  M N O P  Q R S T  U V W X  Y Z [ \\  ] ^ _ `  a b c d ";
  // As wide as the label "PAYLOAD HEX   : ", so continuation lines align with the first.
  const std::string indent(16, ' ');
  // The payload dump keeps the order of the wire, while the lists show values: 0D 0C 0B 0A is
  // dumped as 0d0c0b0a but listed as 0a0b0c0d. In a cut group the missing bytes are the high ones,
  // hence ----0002 for 02 00. BadBopPrintedAsReceived takes the first two lines off headerBlock
  // because that helper has the usual BOP value built in.
  return {
      {"VportList", hsMessage(0x10, 0x12, le32s({8, 0x0A0B0C0D})),
       headerBlock(0x10, 0x12, 8) + "PAYLOAD HEX   : 08000000 0d0c0b0a \n" + "PAYLOAD ASCII : " +
           std::string(18, ' ') + "\n" + "VPORT LIST    : 00000008 0a0b0c0d \n" + tripTail()},
      {"EmptyVportList", hsMessage(0x10, 0x1B, {}),
       headerBlock(0x10, 0x1B, 0) + "PAYLOAD HEX   : \nPAYLOAD ASCII : \nVPORT LIST    : \n" +
           tripTail()},
      {"IpList", hsMessage(0x10, 0x27, le32s({0x7F000001})),
       headerBlock(0x10, 0x27, 4) + "PAYLOAD HEX   : 0100007f \n" + "PAYLOAD ASCII : " +
           std::string(9, ' ') + "\n" + "IP LIST       : 7f000001 \n" + tripTail()},
      // A list whose length is not a multiple of 4 shows "--" for the
      // missing bytes of its last group.
      {"ShortListGroup", hsMessage(0x10, 0x2D, hexBytes("01 00 00 00 02 00")),
       headerBlock(0x10, 0x2D, 6) + "PAYLOAD HEX   : 01000000 0200\n" + "PAYLOAD ASCII : " +
           std::string(9 + 4, ' ') + "\n" + "VPORT LIST    : 00000001 ----0002 \n" + tripTail()},
      {"ThirtySixBytes", hsMessage(0x10, 0x13, seq(0x41, 36)),
       headerBlock(0x10, 0x13, 36) + "PAYLOAD HEX   : " + nine_groups_hex + "\n" + indent + "\n" +
           "PAYLOAD ASCII : " + nine_groups_ascii + "\n" + indent + "\n" + tripTail()},
      {"FortyBytes", hsMessage(0x20, 0x32, seq(0x41, 40)),
       headerBlock(0x20, 0x32, 40) + "PAYLOAD HEX   : " + nine_groups_hex + "\n" + indent +
           "65666768 \n" + "PAYLOAD ASCII : " + nine_groups_ascii + "\n" + indent + " e f g h \n" +
           tripTail()},
      // Only 0x21 to 0x7E are shown; the space, DEL and the rest are blank.
      {"AsciiShowsOnlyVisibleCharacters", hsMessage(0x20, 0x32, hexBytes("20 21 7E 7F 00 FF")),
       headerBlock(0x20, 0x32, 6) + "PAYLOAD HEX   : 20217e7f 00ff\n" +
           "PAYLOAD ASCII :    ! ~       \n" + tripTail()},
      {"FailureReplyIsGeneric", hsMessage(0x40, 0x59, hexBytes("EB 03 00 00"), 8),
       headerBlock(0x40, 0x59, 4, 8) + "PAYLOAD HEX   : eb030000 \n" +
           "PAYLOAD ASCII : " + std::string(9, ' ') + "\n" + tripTail()},
      {"BadBopPrintedAsReceived", hexBytes("AB AB AB AC 10 12 00 00") + zeros(22),
       "DECODE HEADER : \nHDR->BOP      : acababab\n" +
           headerBlock(0x10, 0x12, 0)
               .substr(std::string("DECODE HEADER : \n"
                                   "HDR->BOP      : abababab\n")
                           .size()) +
           "PAYLOAD HEX   : \nPAYLOAD ASCII : \nVPORT LIST    : \n" + tripTail()},
  };
}

class ClientFullDecodeTest : public ClientFixture,
                             public ::testing::WithParamInterface<FullCase> {};

TEST_P(ClientFullDecodeTest, ExactOutput) {
  EXPECT_EQ(GetParam().expected, decode(GetParam().wire)) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Replies, ClientFullDecodeTest, ::testing::ValuesIn(fullCases()),
                         [](const ::testing::TestParamInfo<FullCase>& i) { return i.param.name; });

TEST_F(ClientDecodeTest, HeaderFieldsAndCorrelator) {
  Bytes h = hsHeader(0x80, 0x55, 0, 0x01020304, 0x0C);
  // Byte 13 is the reserved one, after the cage, and the 16 correlator bytes fill the rest of the
  // header up to byte 29.
  h[13] = 0x7E;
  for (int i = 0; i < 16; ++i) h[14 + i] = static_cast<uint8_t>(i + 1);
  const std::string out = decode(h);
  EXPECT_EQ("HDR->VPORT    : 01020304", lineStarting(out, "HDR->VPORT"));
  EXPECT_EQ("HDR->CAGE     :       0c", lineStarting(out, "HDR->CAGE"));
  EXPECT_EQ("HDR->RESERVED :       7e", lineStarting(out, "HDR->RESERVED"));
  // The correlator is shown as four words read low byte first, so the bytes 01 02 03 04 appear as
  // 04030201.
  EXPECT_EQ("HDR->CORR     : 04030201 08070605 0c0b0a09 100f0e0d", lineStarting(out, "HDR->CORR"));
}

// The status is at payload offset 4 and the three opcode bytes that choose the decode at 5 to 7;
// `rest` starts at offset 8.
Bytes cspReply(uint8_t status, uint8_t op, uint8_t cls, uint8_t cmd, const Bytes& rest) {
  return hsMessage(0x40, 0x58, Bytes{0x80, 0, 0, 0, status, op, cls, cmd} + rest, 8);
}

// `text` is the reply's unit location and `printed` the two hex digits expected at the end of the
// cage line; ff means that no cage was found.
struct CageCase {
  const char* text;
  const char* printed;
};

void PrintTo(const CageCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ClientCageTest : public ClientFixture, public ::testing::WithParamInterface<CageCase> {};

TEST_P(ClientCageTest, UnitNumberToCage) {
  const std::string text = GetParam().text;
  // The text goes out without a closing NUL, so the payload's length is what ends it.
  const std::string out = decode(cspReply(0, 1, 1, 4, Bytes(text.begin(), text.end())));
  EXPECT_EQ(std::string("CAGE NUMBER   :       ") + GetParam().printed,
            lineStarting(out, "CAGE NUMBER"))
      << "text \"" << text << "\"";
}

// The number is taken after the first dot: in U78A9.19.ABC the part after the last dot would give
// no number at all. It is parsed as atoi does it, so blanks and a sign are skipped and parsing
// ends at the first character that is not a digit. Only the low 8 bits of the result count.
INSTANTIATE_TEST_SUITE_P(
    Replies, ClientCageTest,
    ::testing::Values(CageCase{"U78A9.19.ABC", "09"}, CageCase{"U78A9.18", "00"},
                      CageCase{"U78A9.3", "ff"}, CageCase{"U78A9-P1", "ff"}, CageCase{"", "ff"},
                      CageCase{"X.0", "ff"}, CageCase{"X.", "ff"}, CageCase{"X. +32", "10"},
                      CageCase{"X.1.2", "01"},
                      CageCase{"X.-238", "00"},  // -238 has the low 8 bits of 18
                      // 2^32 + 18 still fits the long that atoi reads into;
                      // narrowed to int it is 18.
                      CageCase{"X.4294967314", "00"},
                      // Too large for a long: atoi saturates, whatever the
                      // low digits would give.
                      CageCase{"X.10000000000000000018", "ff"}));

TEST_F(ClientDecodeTest, CageLowEightBitsOfLargeUnit) {
  // 274 is 0x112: the low 8 bits are 18, which is cage 0.
  const std::string text = "X.274";
  EXPECT_EQ(
      "CAGE NUMBER   :       00",
      lineStarting(decode(cspReply(0, 1, 1, 4, Bytes(text.begin(), text.end()))), "CAGE NUMBER"));
}

TEST_F(ClientDecodeTest, CageTextEndsAtNul) {
  // The reply is longer than its text: the NUL ends it after unit 5, which is cage 03, and the dot
  // and digit behind it play no part.
  const Bytes text = {'X', '.', '5', 0, '.', '9'};
  EXPECT_EQ("CAGE NUMBER   :       03",
            lineStarting(decode(cspReply(0, 1, 1, 4, text)), "CAGE NUMBER"));
}

// Status 0 prints GOOD RC and the nonzero values tried here BAD RC. `line` is the whole decode, so
// a case also fails if a table or any other line follows.
struct StatusCase {
  const char* name;
  uint8_t status, op, cls, cmd;
  Bytes rest;
  std::string line;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class ClientCspStatusTest : public ClientFixture,
                            public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ClientCspStatusTest, StatusLine) {
  const StatusCase& c = GetParam();
  const std::string out = decode(cspReply(c.status, c.op, c.cls, c.cmd, c.rest));
  EXPECT_EQ(c.line + "\n", decodeSection(out)) << c.name;
}

// An empty label with the same width as the named ones, 16 columns with its colon and blank.
const std::string kBlank = "              : ";

// The same command byte means different things under different opcodes: 0x1B opens a table for
// reading with opcode 1 and closes one with opcode 2. For a close, the byte at payload offset 12
// tells read (80), commit (01) or discard (FF); any other value, or none, leaves the name blank
// but still prints the result. ReadOtherFile has 5 where the scratchpad reply has 7, so no adapter
// table follows.
INSTANTIATE_TEST_SUITE_P(
    Replies, ClientCspStatusTest,
    ::testing::Values(
        StatusCase{"OpenReadGood", 0, 1, 8, 0x1B, {}, kBlank + "CSP OPEN READ TABLE - GOOD RC"},
        StatusCase{"OpenReadBad", 3, 1, 8, 0x1B, {}, kBlank + "CSP OPEN READ TABLE - BAD RC"},
        StatusCase{"OpenWriteGood", 0, 1, 8, 0x1C, {}, kBlank + "CSP OPEN WRITE TABLE - GOOD RC"},
        StatusCase{"OpenWriteBad", 1, 1, 8, 0x1C, {}, kBlank + "CSP OPEN WRITE TABLE - BAD RC"},
        StatusCase{"ReadOtherFile", 0, 1, 8, 0x19, hexBytes("00 00 00 05"),
                   kBlank + "CSP READ TABLE - GOOD RC"},
        StatusCase{"WriteGood", 0, 2, 8, 0x19, {}, kBlank + "CSP WRITE TABLE - GOOD RC"},
        StatusCase{"WriteBad", 6, 2, 8, 0x19, {}, kBlank + "CSP WRITE TABLE - BAD RC"},
        StatusCase{"CloseRead", 0, 2, 8, 0x1B, hexBytes("00 00 00 07 80"),
                   kBlank + "CSP CLOSE READ TABLE - GOOD RC"},
        StatusCase{"CloseCommit", 0, 2, 8, 0x1B, hexBytes("00 00 00 07 01"),
                   kBlank + "CSP CLOSE WRITE TABLE COMMIT - GOOD RC"},
        StatusCase{"CloseDiscardBad", 2, 2, 8, 0x1B, hexBytes("00 00 00 07 FF"),
                   kBlank + "CSP CLOSE WRITE TABLE DISCARD - BAD RC"},
        StatusCase{"CloseUnknownKind", 0, 2, 8, 0x1B, hexBytes("00 00 00 07 33"),
                   kBlank + " - GOOD RC"},
        // No kind byte at all: nothing past the payload is read.
        StatusCase{"CloseShort", 0, 2, 8, 0x1B, {}, kBlank + " - GOOD RC"}),
    [](const ::testing::TestParamInfo<StatusCase>& i) { return i.param.name; });

// Twelve fixed bytes and then eight records of eight bytes, cut to `records_bytes`. The fixed
// bytes stay the same when records are cut, so only the real payload length tells the decoder
// where to stop.
Bytes scratchpadReply(size_t records_bytes) {
  Bytes rest = hexBytes("00 00 00 07 00 00 00 00 00 00 00 40");
  for (int i = 0; i < 8; ++i) {
    // Each adapter gets its own number, and from adapter 3 on (301) it needs both bytes, so a
    // decoder that read only one would print a wrong value.
    const uint16_t scn = static_cast<uint16_t>(i * 100 + 1);
    // Both two-byte fields and the trailing pair have their low byte first: 02 01 prints as 258
    // and EF BE as beef.
    Bytes rec = {static_cast<uint8_t>(scn),
                 static_cast<uint8_t>(scn >> 8),
                 0x02,
                 0x01,
                 static_cast<uint8_t>(i),
                 1,
                 0xEF,
                 0xBE};
    rest = rest + rec;
  }
  // 64 keeps every record; a smaller size cuts from the end, possibly within a record.
  rest.resize(12 + records_bytes);
  return cspReply(0, 1, 8, 0x19, rest);
}

TEST_F(ClientDecodeTest, ScratchpadTable) {
  const std::string out = decode(scratchpadReply(64));
  EXPECT_EQ(kBlank + "CSP READ TABLE - GOOD RC\n" +
                "ZUL SCRATCHPAD: SCN  EPID  NET VAL? UNUSED\n"
                "ADAPTER 0     :    1  258    0    1 beef \n"
                "ADAPTER 1     :  101  258    1    1 beef \n"
                "ADAPTER 2     :  201  258    2    1 beef \n"
                "ADAPTER 3     :  301  258    3    1 beef \n"
                "ADAPTER 4     :  401  258    4    1 beef \n"
                "ADAPTER 5     :  501  258    5    1 beef \n"
                "ADAPTER 6     :  601  258    6    1 beef \n"
                "ADAPTER 7     :  701  258    7    1 beef \n",
            decodeSection(out));
}

TEST_F(ClientDecodeTest, ShortScratchpadShowsMissingFields) {
  // 54 bytes hold six whole records and six bytes of the seventh, which thus lacks just its last
  // two-byte field. The eighth has no bytes at all, and each of its columns shows dashes.
  const std::string out = decode(scratchpadReply(64 - 10));
  EXPECT_EQ("ADAPTER 6     :  601  258    6    1 ---- ", lineStarting(out, "ADAPTER 6"));
  EXPECT_EQ("ADAPTER 7     :   --   --   --   -- ---- ", lineStarting(out, "ADAPTER 7"));
}

// Four single bytes, then chip, address and a reserved word of four bytes each, then eight bytes
// of data and eight of mask: 32 in all. Unlike the list words, these are printed in wire order, so
// 00 00 00 0C reads 0000000c.
Bytes scomEntry(uint8_t op) {
  return Bytes{1, op, 0, 1} + hexBytes("00 00 00 0C 00 00 00 1F 00 00 00 00") +
         hexBytes("01 02 03 04 05 06 07 08 F0 E0 D0 C0 B0 A0 90 80");
}

TEST_F(ClientDecodeTest, ScomReply) {
  // The entry starts at payload offset 44: eight bytes of status and opcodes, then 36 that the
  // printed decode does not show.
  const Bytes reply = cspReply(0, 1, 1, 0x28, zeros(36) + scomEntry(2));
  EXPECT_EQ(
      "SCOM WRITE UNDER MASK\n"
      "ENTRY VALID   : 01\n"
      "READ/WR/MASK  : 02\n"
      "RESERVED      : 00\n"
      "SELECT MODE   : 01\n"
      "CHIP ID       : 0000000c \n"
      "SCOM ADDRESS  : 0000001f \n"
      "RESERVED      : 00000000 \n"
      "DATA          : 01020304 05060708 \n"
      "MASK          : f0e0d0c0 b0a09080 \n",
      decodeSection(decode(reply)));
}

TEST_F(ClientDecodeTest, ScomTitles) {
  const struct {
    uint8_t op;
    const char* title;
  } cases[] = {{0, "SCOM READ"},
               {1, "SCOM WRITE"},
               {2, "SCOM WRITE UNDER MASK"},
               {7, "SCOM ERROR IN PAYLOAD"}};
  for (const auto& c : cases) {
    const std::string section =
        decodeSection(decode(cspReply(0, 1, 1, 0x28, zeros(36) + scomEntry(c.op))));
    // The newline is part of the comparison. Without it "SCOM WRITE" would also be accepted where
    // "SCOM WRITE UNDER MASK" was printed.
    EXPECT_EQ(std::string(c.title) + "\n", section.substr(0, section.find('\n') + 1))
        << "operation " << int(c.op);
  }
}

TEST_F(ClientDecodeTest, ShortScomReplyShowsMissingBytes) {
  Bytes entry = scomEntry(0);
  // Six bytes keep the four single-byte fields and half of the chip ID.
  entry.resize(6);
  const std::string out = decode(cspReply(0, 1, 1, 0x28, zeros(36) + entry));
  EXPECT_EQ("CHIP ID       : 0000---- ", lineStarting(out, "CHIP ID"));
  EXPECT_EQ("MASK          : -------- -------- ", lineStarting(out, "MASK"));
}

// 24 payload bytes: ten single ones, with the minor opcode at offset 5 and the chip mask at 7,
// then the status at 10, the register address at 14 and two register values at 16 and 20.
Bytes jtagReply(uint8_t minor, uint8_t mask) {
  return hsMessage(0x80, 0x55,
                   Bytes{0x00, 0x01, 0x02, 0x03, 0x02, minor, 0x00, mask, 0x02, 0x01} +
                       hexBytes("00 00 00 00 12 34 AA AA AA AA BB BB BB BB"),
                   8);
}

// The fields before the minor opcode, which are the same in each reply that jtagReply builds; the
// tests add the rest.
const char* kJtagFields =
    "BPA RC        : 00\n"
    "BPA SEQ       : 01\n"
    "DCA SRCID     : 02\n"
    "DCA SEQ NUM   : 03\n"
    "DCA MAJOR OP  : 02\n";

// Mask 05 has bits 0 and 2 set. The values are packed, one for each selected chip in rising order,
// so chip 2 takes the second value at offset 20 and unselected chips leave no gap.
TEST_F(ClientDecodeTest, JtagReadChipMask05) {
  EXPECT_EQ(std::string("JTAG READ\n") + kJtagFields +
                "DCA MINOR OP  : 72\n"
                "DCA RING      : 00\n"
                "DCA CHIP MASK : 05\n"
                "DCA WORD COUNT: 02\n"
                "DCA REG COUNT : 01\n"
                "DCA STATUS    : 00000000 \n"
                "REG ADDRESS   : 1234\n"
                "CHIP 0 REG VAL: aaaaaaaa \n"
                "CHIP 2 REG VAL: bbbbbbbb \n",
            decodeSection(decode(jtagReply(0x72, 0x05))));
}

TEST_F(ClientDecodeTest, JtagWriteChipMask05RepeatsWrittenValue) {
  // For a write, each selected chip repeats the value at offset 16; the BB bytes at offset 20 are
  // not used.
  const std::string out = decode(jtagReply(0x77, 0x05));
  EXPECT_EQ("JTAG WRITE", decodeSection(out).substr(0, 10));
  EXPECT_EQ("CHIP 0 REG VAL: aaaaaaaa ", lineStarting(out, "CHIP 0"));
  EXPECT_EQ("CHIP 2 REG VAL: aaaaaaaa ", lineStarting(out, "CHIP 2"));
}

TEST_F(ClientDecodeTest, JtagReadPastPayloadShowsMissingValues) {
  // Mask 0D selects chips 0, 2 and 3. The third value would start at offset 24, exactly where the
  // payload ends.
  const std::string out = decode(jtagReply(0x72, 0x0D));
  EXPECT_EQ("CHIP 3 REG VAL: -------- ", lineStarting(out, "CHIP 3"));
}

// A reply that ends one byte before the end of a field, decoded after the
// whole reply so the reassembly buffer still holds that byte: the field
// shows "--" for it, never the old byte.
struct CutCase {
  int length;         // payload bytes kept
  const char* label;  // the line that shows the cut, or nullptr: no JTAG decode
  const char* line;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.length << " bytes"; }

class ClientCutJtagTest : public ClientFixture, public ::testing::WithParamInterface<CutCase> {};

TEST_P(ClientCutJtagTest, FieldCutOneByteShortShowsMissing) {
  const CutCase& c = GetParam();
  const Bytes whole = jtagReply(0x72, 0x05);
  // Decoded for its side effect alone: it leaves the complete reply's bytes behind for the shorter
  // one to be laid over.
  decode(whole);
  Bytes cut(whole.begin(), whole.begin() + 30 + c.length);
  // Byte 6 is the low half of the header's length field; the high half stays 0 for these sizes.
  // Left unchanged, it would announce 24 payload bytes, and the message would look incomplete.
  cut[6] = static_cast<uint8_t>(c.length);
  const std::string out = decode(cut);
  if (c.label == nullptr) {
    // The opcodes are at offsets 4 and 5, so with five bytes or fewer the decoder cannot tell that
    // this is a JTAG reply and prints only the payload lines.
    EXPECT_EQ("", decodeSection(out));
  } else {
    EXPECT_EQ(c.line, lineStarting(out, c.label));
  }
}

// Each length is the offset of a field's last byte, so exactly that byte is lost: 13 keeps three
// of the four status bytes at 10 to 13, and 19 keeps three of the four value bytes at 16 to 19.
INSTANTIATE_TEST_SUITE_P(Replies, ClientCutJtagTest,
                         ::testing::Values(
                             // The DCA major and minor opcodes choose the decode.
                             CutCase{4, nullptr, ""}, CutCase{5, nullptr, ""},
                             CutCase{6, "DCA RING", "DCA RING      : --"},
                             CutCase{7, "DCA CHIP MASK", "DCA CHIP MASK : --"},
                             CutCase{8, "DCA WORD COUNT", "DCA WORD COUNT: --"},
                             CutCase{9, "DCA REG COUNT", "DCA REG COUNT : --"},
                             CutCase{13, "DCA STATUS", "DCA STATUS    : 000000-- "},
                             CutCase{15, "REG ADDRESS", "REG ADDRESS   : 12--"},
                             CutCase{19, "CHIP 0", "CHIP 0 REG VAL: aaaaaa-- "},
                             CutCase{23, "CHIP 2", "CHIP 2 REG VAL: bbbbbb-- "}),
                         [](const ::testing::TestParamInfo<CutCase>& i) {
                           return std::to_string(i.param.length);
                         });

TEST_F(ClientDecodeTest, OtherBpaReplyHasNoJtagDecode) {
  Bytes reply = jtagReply(0x72, 0x05);
  reply[30 + 4] = 0x03;  // not a DCA major command
  EXPECT_EQ("", decodeSection(decode(reply)));
}

// The kind is at payload offset 2, the cage at 3 and the sequence number at 6 and 7. The part
// printed as ASYNC PAYLOAD starts at offset 16, with 24 bytes that count up from 0x10.
Bytes dcaAsync(uint8_t kind, uint32_t vport) {
  Bytes p = {0x7A, 0x01, kind, 0x03, 0x00, 0x05, 0x0A, 0x0B};
  p = p + zeros(8) + seq(0x10, 24);
  return hsMessage(0xA0, 0x71, p, vport);
}

// This dump breaks after five groups, not nine as the general payload dump does, so 24 bytes take
// a full line and one more group.
const char* kAsyncPayload =
    "ASYNC PAYLOAD : 10111213 14151617 18191a1b 1c1d1e1f 20212223 \n"
    "                24252627 \n";

TEST_F(ClientDecodeTest, DcaAsyncWithoutAck) {
  EXPECT_EQ(std::string("DCA ASYNC     : POWER ON COMPLETE\n") + kAsyncPayload,
            decodeSection(decode(dcaAsync('P', 0x12))));
  EXPECT_TRUE(sent().empty());
}

TEST_F(ClientDecodeTest, DcaAsyncWithAutoAckSendsOne47ByteAck) {
  client_.autoAckDcaAsyncs();
  EXPECT_EQ(std::string("DCA ASYNC     : POWER ON COMPLETE\n") + kAsyncPayload,
            decodeSection(decode(dcaAsync('P', 0x12))));
  // A 30-byte header and 0x11 = 17 bytes of payload. Taken over from the notification are the
  // vport, the cage 03 in both header and payload, and the sequence number 0A 0B, which ends the
  // acknowledgement.
  const Bytes ack = hexBytes("AB AB AB AB 80 51 11 00 12 00 00 00 03 00") + zeros(16) +
                    hexBytes("71 00 03 00 00 02 41 00 00 01 00 00 00 00 00 0A 0B");
  EXPECT_EQ(toHex(ack), toHex(sent()));
  // decode() set this to 100 before parsing. The trip time is measured from it, so an
  // acknowledgement that stamped it would spoil the measurement for a command still waiting for
  // its reply.
  EXPECT_EQ(100, client_.out_timestamp.tv_sec) << "the ack leaves the send time alone";
}

// For another form of output (--json): the message goes without its text,
// and the acknowledgement is still sent.
TEST_F(ClientDecodeTest, SkippedDcaAsyncIsStillAcknowledged) {
  client_.autoAckDcaAsyncs();
  // The second message is an ordinary list reply, so the test also shows that skipping one of
  // those sends nothing.
  serve(dcaAsync('P', 0x12) + hsMessage(0x10, 0x12, le32s({8})));
  ASSERT_EQ(2, client_.packageMessages());
  CaptureCout cap;
  // Each call takes one message off the queue, so two calls must leave it empty.
  client_.skipResponse();
  client_.skipResponse();
  EXPECT_EQ("", cap.take());
  EXPECT_TRUE(client_.in_queue.empty());
  // Exactly one acknowledgement of 47 bytes for the two messages.
  EXPECT_EQ(47u, sent().size());
}

TEST_F(ClientDecodeTest, DcaAsyncKinds) {
  const struct {
    uint8_t kind;
    const char* name;
  } cases[] = {{'A', "SWITCH CHIP ATTENTION"},  {'L', "SWITCH LINK UP"},
               {'M', "MASTER DCA ACTIVATED"},   {'P', "POWER ON COMPLETE"},
               {'R', "RISER CARD PLUG/UNPLUG"}, {'Z', "UNKNOWN ASYNC TYPE"}};
  for (const auto& c : cases) {
    EXPECT_EQ(std::string("DCA ASYNC     : ") + c.name,
              lineStarting(decode(dcaAsync(c.kind, 1)), "DCA ASYNC"))
        << c.kind;
  }
}

TEST_F(ClientDecodeTest, ShortDcaAsyncIsPrintedButNotAcknowledged) {
  client_.autoAckDcaAsyncs();
  // Four bytes include the kind (50 is 'P') and the cage but not the sequence number. The dumped
  // part would start at offset 16, so it is empty.
  const std::string out = decode(hsMessage(0xA0, 0x71, hexBytes("7A 01 50 03")));
  EXPECT_EQ("DCA ASYNC     : POWER ON COMPLETE\nASYNC PAYLOAD : \n", decodeSection(out));
  EXPECT_TRUE(sent().empty());
}

// A DCA notification that ends one byte before the end of a field, decoded
// after a whole one: the type reads as missing, and without the whole
// sequence number and cage no acknowledgement is sent.
TEST_F(ClientDecodeTest, DcaAsyncCutOneByteShortIsNotAcknowledged) {
  client_.autoAckDcaAsyncs();
  // Two bytes end before the kind, three before the cage, six before the sequence number and seven
  // in the middle of it. Eight is the shortest length that holds all an acknowledgement needs.
  const struct {
    int length;
    const char* type;
    bool acked;
  } cases[] = {{2, "UNKNOWN ASYNC TYPE", false},
               {3, "POWER ON COMPLETE", false},
               {6, "POWER ON COMPLETE", false},
               {7, "POWER ON COMPLETE", false},
               {8, "POWER ON COMPLETE", true}};
  const Bytes whole = dcaAsync('P', 0x12);
  for (const auto& c : cases) {
    decode(whole);
    // Discards the acknowledgement of the whole notification, so the count below belongs to the
    // cut one alone.
    sent();
    Bytes cut(whole.begin(), whole.begin() + 30 + c.length);
    cut[6] = static_cast<uint8_t>(c.length);
    const std::string out = decode(cut);
    EXPECT_EQ(std::string("DCA ASYNC     : ") + c.type, lineStarting(out, "DCA ASYNC"))
        << c.length << " bytes";
    EXPECT_EQ(c.acked ? 47u : 0u, sent().size()) << c.length << " bytes";
  }
}

// Which decode follows the payload lines is chosen by major, minor and the
// payload's own opcode bytes; a near miss gets none.
struct SelectionCase {
  // `section` is what must stand between the payload lines and the trip time; an empty one means
  // that no decode was chosen.
  const char* name;
  Bytes wire;
  std::string section;
};

void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }

class ClientDecodeSelectionTest : public ClientFixture,
                                  public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(ClientDecodeSelectionTest, DecodeSection) {
  EXPECT_EQ(GetParam().section, decodeSection(decode(GetParam().wire))) << GetParam().name;
}

std::vector<SelectionCase> selectionCases() {
  const Bytes one = le32s({8});
  const std::string vports = "VPORT LIST    : 00000008 \n";
  // Built without a header, so that the same payload can be sent under different major and minor
  // codes.
  const Bytes scom = Bytes{0x80, 0, 0, 0, 0, 1, 1, 0x28} + zeros(36) + scomEntry(0);
  const Bytes jtag = Bytes{0x00, 0x01, 0x02, 0x03, 0x02, 0x72, 0x00, 0x01, 0x01, 0x01} +
                     hexBytes("00 00 00 00 12 34 AA AA AA AA");
  Bytes jtag_ack = jtag;
  jtag_ack[5] = 0x41;
  Bytes scom_set = scom;
  scom_set[5] = 0x02;
  // Sixteen bytes, with a valid kind and everything an acknowledgement would need; only the
  // message codes or the first byte keep it from being decoded.
  const Bytes dca = Bytes{0x7A, 0x01, 'P', 0x03, 0x00, 0x05, 0x0A, 0x0B} + zeros(8);
  Bytes bpa_async = dca;
  bpa_async[0] = 0x7B;
  // The first seven rows are the minor codes that do print a list. Each later row breaks one
  // condition for a decode and leaves the others met: for example, the failure code 0x13 instead
  // of 0x12, or a JTAG payload whose minor opcode is 41. The near miss must then print no decode
  // at all, not a partial one.
  return {
      {"QueryBpasResponse", hsMessage(0x10, 0x12, one), vports},
      {"QueryCspsResponse", hsMessage(0x10, 0x15, one), vports},
      {"GlobalCspsResponse", hsMessage(0x10, 0x18, one), vports},
      {"GlobalBpasResponse", hsMessage(0x10, 0x1B, one), vports},
      {"RemoteCspsResponse", hsMessage(0x10, 0x2A, one), vports},
      {"RemoteBpasResponse", hsMessage(0x10, 0x2D, one), vports},
      {"GlobalIpsResponse", hsMessage(0x10, 0x27, one), "IP LIST       : 00000008 \n"},
      {"VekMtmsResponse", hsMessage(0x10, 0x30, one), ""},
      {"QueryBpasFailure", hsMessage(0x10, 0x13, one), ""},
      {"ListMinorUnderRegister", hsMessage(0x20, 0x12, one), ""},
      {"ScomUnderCspFailure", hsMessage(0x40, 0x59, scom), ""},
      {"ScomWithSetOpcode", hsMessage(0x40, 0x58, scom_set), ""},
      {"CspTableReplyUnderBpaMajor", hsMessage(0x80, 0x58, Bytes{0x80, 0, 0, 0, 0, 1, 8, 0x1B}),
       ""},
      {"JtagUnderNoDataResponse", hsMessage(0x80, 0x52, jtag), ""},
      {"JtagAckMinor", hsMessage(0x80, 0x55, jtag_ack), ""},
      {"DcaNotificationUnderCspAsync", hsMessage(0xA0, 0x70, dca), ""},
      {"BpaAsynchPacket", hsMessage(0xA0, 0x71, bpa_async), ""},
  };
}

INSTANTIATE_TEST_SUITE_P(Replies, ClientDecodeSelectionTest, ::testing::ValuesIn(selectionCases()),
                         [](const ::testing::TestParamInfo<SelectionCase>& i) {
                           return i.param.name;
                         });

// Called directly, an unknown DCA minor command gets the error title and is
// shown like a write: every selected chip shows the value at offset 16.
TEST_F(ClientDecodeTest, JtagErrorTitleIsTreatedLikeWrite) {
  // Inside a received message, minor opcode 41 is not decoded as JTAG at all, so the error title
  // can be reached only by calling the dump function itself.
  const Bytes wire = jtagReply(0x41, 0x03);
  // The function takes the payload alone, so the 30 header bytes are left off.
  const Bytes payload(wire.begin() + 30, wire.end());
  CaptureCout cap;
  client_.dumpJtagData(payload.data(), static_cast<int>(payload.size()));
  // Number formatting belongs to std::cout itself, and CaptureCout swaps only the buffer, so a hex
  // setting left by a direct call would carry over into later output.
  std::cout << std::dec;
  EXPECT_EQ(std::string("JTAG ERROR IN PAYLOAD\n") + kJtagFields +
                "DCA MINOR OP  : 41\n"
                "DCA RING      : 00\n"
                "DCA CHIP MASK : 03\n"
                "DCA WORD COUNT: 02\n"
                "DCA REG COUNT : 01\n"
                "DCA STATUS    : 00000000 \n"
                "REG ADDRESS   : 1234\n"
                "CHIP 0 REG VAL: aaaaaaaa \n"
                "CHIP 1 REG VAL: aaaaaaaa \n",
            cap.take());
}

TEST_F(ClientDecodeTest, OversizeMessageSaysPayloadWasCut) {
  // 3000 is 0x0bb8. The header line keeps the announced length although only the first 2000 bytes
  // of the payload are shown, and the whole message still counts as one.
  const std::string out = decode(hsHeader(0x10, 0x99, 3000) + Bytes(3000, 0x20));
  EXPECT_EQ("HDR->LENGTH   :     0bb8", lineStarting(out, "HDR->LENGTH"));
  EXPECT_EQ("PAYLOAD CUT   : 2000 of 3000 bytes shown", lineStarting(out, "PAYLOAD CUT"));
}

TEST_F(ClientDecodeTest, TripTimeInMicroseconds) {
  // decode() splits the time into 1 s and 234567 usec, so seconds and microseconds must both enter
  // the result.
  EXPECT_EQ("TRIP TIME     : 1234567 usec",
            lineStarting(decode(hsHeader(0xA0, 0x78, 0), 1234567), "TRIP TIME"));
}

TEST_F(ClientDecodeTest, TripTimeWrapsToThirtyTwoBits) {
  serve(hsHeader(0xA0, 0x78, 0));
  ASSERT_EQ(1, client_.packageMessages());
  client_.out_timestamp = {0, 0};
  // 3000 s are 3000000000 usec, above the signed 32-bit maximum of 2147483647; less 2^32 that is
  // -1294967296.
  client_.in_timestamp = {3000, 0};
  CaptureCout cap;
  client_.parseResponse();
  EXPECT_EQ("TRIP TIME     : -1294967296 usec", lineStarting(cap.take(), "TRIP TIME"));
}

TEST_F(ClientDecodeTest, StreamLeftInDecimal) {
  serve(hsMessage(0x10, 0x12, le32s({1})));
  ASSERT_EQ(1, client_.packageMessages());
  CaptureCout cap;
  client_.parseResponse();
  // Printed straight after the parse as a probe: had the stream been left in hex, the output would
  // end in "ff".
  std::cout << 255;
  const std::string out = cap.take();
  EXPECT_EQ("255", out.substr(out.size() - 3));
}

TEST_F(ClientDecodeTest, DumpBytesLayoutAndHexMode) {
  // 37 bytes are one full line of nine groups and a single byte over, which goes on an indented
  // second line without the blank that closes a full group.
  const Bytes b = seq(0, 37);
  CaptureCout cap;
  client_.dumpBytes(b.data(), static_cast<int>(b.size()));
  // Unlike parseResponse, dumpBytes leaves the stream in hex, so this prints "ff". A caller that
  // prints decimal numbers afterwards has to switch back first.
  std::cout << 255;
  EXPECT_EQ(
      "00010203 04050607 08090a0b 0c0d0e0f 10111213 14151617 18191a1b 1c1d1e1f 20212223 \n"
      "                24\nff",
      cap.take());
  // The hex setting outlives the capture, so it is undone here for the tests that follow.
  std::cout << std::dec;
}

}  // namespace
