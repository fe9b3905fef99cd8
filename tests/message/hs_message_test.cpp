/*
 * Pins what HsMessage writes when it builds requests, responses, failures and notifications, and
 * which opcode pairs it accepts as requests. The table-driven builder tests start from a message
 * full of known old bytes, so they show which fields are written and which are kept. That matters
 * because a received request can be turned into its own reply, with vport, cage and correlator
 * carried over. Responses derive the length field from payload_len, so the caller has to set that
 * before calling the builder. Further tests cover clipping to the 2000-byte payload area and
 * copying by value.
 */
#include "hs_message.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "wire_test_util.h"

namespace {

using wiretest::Area;
using wiretest::Bytes;
using wiretest::Cat;
using wiretest::Dirty;
using wiretest::DirtyHeader;
using wiretest::DirtyPayload;
using wiretest::DirtyTrailer;
using wiretest::Dump;
using wiretest::Hex;
using wiretest::Text;

// 15 characters, so with its zero byte it takes 16, the length 10 00 expected in the MtmsAsync
// case.
const char kMtms[] = "5555-0A1LM09876";

// The query writes neither byte 13 nor the correlator, so their zeros here come from construction;
// the QueryVportAnyMinor case shows both kept on a used message.
TEST(HsMessage, FreshVportQueryIsExactWireImage) {
  HsMessage m;
  m.hsQueryVportRequest(QUERY_BPAS_REQUEST);
  EXPECT_EQ(Area(m.header, 30),
            Cat(Hex("AB AB AB AB 10 11 00 00 00 00 00 00 00 00"), Bytes(16, 0)));
  EXPECT_EQ(m.header_len, 30);
  EXPECT_EQ(m.payload_len, 0);
  EXPECT_EQ(m.trailer_len, 0);
  EXPECT_EQ(m.getMessageType(), HS_REQUEST_MSG);
}

// This overload sets neither payload_len nor the length field. Both are zero here because the
// message is fresh; RegisterKeepsLength shows the old values staying in a used one.
TEST(HsMessage, FreshOneArgumentRegisterLeavesLengthsAtZero) {
  HsMessage m;
  m.hsRegisterRequest(REG_ZUL_REQUEST);
  EXPECT_EQ(Area(m.header, 30),
            Cat(Hex("AB AB AB AB 20 31 00 00 00 00 00 00 00 00"), Bytes(16, 0)));
  EXPECT_EQ(m.payload_len, 0);
  EXPECT_EQ(m.header_len, 30);
}

// Each builder applied to a message whose every byte is known (see Dirty()):
// header bytes 0-13 must read `head`, the correlator must be kept or zeroed,
// header bytes 30-39 are never touched, and the payload must hold `payload`
// followed by the old bytes. A caller-set payload_len of 6 is in place.
struct BuilderCase {
  const char* name;
  std::function<void(HsMessage&)> build;
  // Old header byte i is 0x80 + i, so such a value at its own position means the builder left that
  // byte alone: 88 89 8A 8B 8C 8D at the end says that vport, cage and byte 13 are kept.
  const char* head;  // header bytes 0-13
  bool corr_zeroed;
  int32_t payload_len;
  // Bytes the builder itself writes to the payload; empty when it leaves them to the caller, even
  // if payload_len is not zero.
  Bytes payload;
  uint8_t type;
};

// Sits in the unnamed namespace beside its type, which also keeps this BuilderCase apart from the
// struct of the same name in the CSP tests.
void PrintTo(const BuilderCase& c, std::ostream* os) { *os << c.name; }

class HsBuilderTest : public testing::TestWithParam<BuilderCase> {};

TEST_P(HsBuilderTest, WritesExactlyItsFields) {
  const BuilderCase& c = GetParam();
  HsMessage m = Dirty<HsMessage>();
  c.build(m);

  Bytes head = Hex(c.head);
  // A head of another size would shift the correlator behind it, so the test stops here instead of
  // comparing misplaced bytes.
  ASSERT_EQ(head.size(), 14u);
  Bytes corr = c.corr_zeroed ? Bytes(16, 0) : Area(DirtyHeader({}).data() + 14, 16);
  Bytes want_header = DirtyHeader(Cat(head, corr));
  EXPECT_EQ(Area(m.header, 40), want_header) << Dump(Area(m.header, 30));
  EXPECT_EQ(Area(m.payload, 2000), DirtyPayload(c.payload));
  EXPECT_EQ(Area(m.trailer, 40), DirtyTrailer());
  // Builders set the header to its full 30 bytes and trailer_len to zero, though the trailer bytes
  // themselves stay as they were.
  EXPECT_EQ(m.header_len, 30);
  EXPECT_EQ(m.payload_len, c.payload_len);
  EXPECT_EQ(m.trailer_len, 0);
  EXPECT_EQ(m.getMessageType(), c.type);
  // Client ids and async class belong to the caller; even the notification builders leave the
  // class alone.
  EXPECT_EQ(m.getSourceClient(), 0x1111u);
  EXPECT_EQ(m.getTargetClient(), 0x2222u);
  EXPECT_EQ(m.getAsyncClass(), 0x33);
}

// The vport queries zero length, vport and cage, while the IP query keeps vport and cage.
// Responses keep both and write the length from payload_len, so 6 becomes 06 00. Rows that start
// with 80 81 82 83 84 rely on the marker and major opcode already in the message. Numbers go least
// significant byte first: vport 0x11223344 reads 44 33 22 11. Failures with a code set payload_len
// to 4; QueryIPFail carries none and keeps 6. VportAsync sets payload_len to 0, where the other
// notifications without a text keep the caller's.
const BuilderCase kBuilderCases[] = {
    // Requests.
    {"QueryBpas",
     [](HsMessage& m) { m.hsQueryBpasRequest(); },
     "AB AB AB AB 10 11 00 00 00 00 00 00 00 8D",
     false,
     0,
     {},
     HS_REQUEST_MSG},
    {"QueryCsps",
     [](HsMessage& m) { m.hsQueryCspsRequest(); },
     "AB AB AB AB 10 14 00 00 00 00 00 00 00 8D",
     false,
     0,
     {},
     HS_REQUEST_MSG},
    {"QueryVportAnyMinor",
     [](HsMessage& m) { m.hsQueryVportRequest(0x77); },
     "AB AB AB AB 10 77 00 00 00 00 00 00 00 8D",
     false,
     0,
     {},
     HS_REQUEST_MSG},
    {"QueryRemoteVport",
     [](HsMessage& m) { m.hsQueryRemoteVportRequest(QUERY_REMOTE_BPAS_REQUEST, 0x0A0B0C0D); },
     "AB AB AB AB 10 2C 04 00 00 00 00 00 00 8D", false, 4, Hex("0D 0C 0B 0A"), HS_REQUEST_MSG},
    {"QueryIPKeepsVportAndCage",
     [](HsMessage& m) { m.hsQueryIPRequest(); },
     "AB AB AB AB 10 26 00 00 88 89 8A 8B 8C 8D",
     false,
     0,
     {},
     HS_REQUEST_MSG},
    {"RegisterKeepsLength",
     [](HsMessage& m) { m.hsRegisterRequest(REG_RACKD_REQUEST); },
     "AB AB AB AB 20 34 86 87 00 00 00 00 00 8D",
     false,
     6,
     {},
     HS_REQUEST_MSG},
    {"RegisterWithPayload",
     [](HsMessage& m) { m.hsRegisterRequest(REG_ZUL_REQUEST, 0x01020304, 0x0000000100000001ull); },
     "AB AB AB AB 20 31 0C 00 00 00 00 00 00 8D", false, 12,
     Hex("04 03 02 01 01 00 00 00 01 00 00 00"), HS_REQUEST_MSG},
    {"BpaDataPassThrough",
     [](HsMessage& m) { m.hsBpaDataPassThroughRequest(0x11223344, 5, 0x0102); },
     "AB AB AB AB 80 54 02 01 44 33 22 11 05 8D",
     false,
     0x0102,
     {},
     HS_REQUEST_MSG},
    {"BpaNoDataPassThrough",
     [](HsMessage& m) { m.hsBpaNoDataPassThroughRequest(8, 1, 2); },
     "AB AB AB AB 80 51 02 00 08 00 00 00 01 8D",
     false,
     2,
     {},
     HS_REQUEST_MSG},
    {"CspPassThrough",
     [](HsMessage& m) { m.hsCspPassThroughRequest(8, 8); },
     "AB AB AB AB 40 57 08 00 08 00 00 00 00 8D",
     false,
     8,
     {},
     HS_REQUEST_MSG},
    // Responses: length comes from the caller's payload_len (6).
    {"QueryVportResponse",
     [](HsMessage& m) { m.hsQueryVportResponse(QUERY_CSPS_RESPONSE); },
     "AB AB AB AB 10 15 06 00 88 89 8A 8B 8C 8D",
     false,
     6,
     {},
     HS_RESPONSE_MSG},
    {"QueryMtmsResponse",
     [](HsMessage& m) { m.hsQueryMtmsResponse(); },
     "AB AB AB AB 10 30 06 00 88 89 8A 8B 8C 8D",
     false,
     6,
     {},
     HS_RESPONSE_MSG},
    {"QueryIPResponse",
     [](HsMessage& m) { m.hsQueryIPResponse(); },
     "AB AB AB AB 10 27 06 00 88 89 8A 8B 8C 8D",
     false,
     6,
     {},
     HS_RESPONSE_MSG},
    {"RegisterResponseKeepsBopAndMajor",
     [](HsMessage& m) { m.hsRegisterResponse(0x32); },
     "80 81 82 83 84 32 06 00 88 89 8A 8B 8C 8D",
     false,
     6,
     {},
     HS_RESPONSE_MSG},
    {"QueryBpasResponse",
     [](HsMessage& m) { m.hsQueryBpasResponse(); },
     "AB AB AB AB 10 12 06 00 88 89 8A 8B 8C 8D",
     false,
     6,
     {},
     HS_RESPONSE_MSG},
    {"QueryCspsResponse",
     [](HsMessage& m) { m.hsQueryCspsResponse(); },
     "AB AB AB AB 10 15 06 00 88 89 8A 8B 8C 8D",
     false,
     6,
     {},
     HS_RESPONSE_MSG},
    // Failures and the error reply.
    {"ErrorResponse", [](HsMessage& m) { m.hsErrorResponse(HS_BAD_VPORT); },
     "AB AB AB AB B0 00 04 00 88 89 8A 8B 8C 8D", false, 4, Hex("EB 03 00 00"), HS_RESPONSE_MSG},
    {"BpaDataFail", [](HsMessage& m) { m.hsBpaDataPassThroughFail(HS_BPA_REJECTED_PACKET); },
     "80 81 82 83 84 56 04 00 88 89 8A 8B 8C 8D", false, 4, Hex("ED 03 00 00"), HS_RESPONSE_MSG},
    {"BpaNoDataFail", [](HsMessage& m) { m.hsBpaNoDataPassThroughFail(HS_BPA_REJECTED_BUSY); },
     "80 81 82 83 84 53 04 00 88 89 8A 8B 8C 8D", false, 4, Hex("EE 03 00 00"), HS_RESPONSE_MSG},
    {"CspFail", [](HsMessage& m) { m.hsCspPassThroughFail(HS_MSG_TIME_OUT); },
     "80 81 82 83 84 59 04 00 88 89 8A 8B 8C 8D", false, 4, Hex("EC 03 00 00"), HS_RESPONSE_MSG},
    {"RegisterFail", [](HsMessage& m) { m.hsRegisterFail(REG_ZUL_FAILURE, HS_DUPLICATE_REG); },
     "80 81 82 83 84 33 04 00 88 89 8A 8B 8C 8D", false, 4, Hex("F0 03 00 00"), HS_RESPONSE_MSG},
    {"QueryIPFail",
     [](HsMessage& m) { m.hsQueryIPFail(); },
     "AB AB AB AB 10 28 06 00 88 89 8A 8B 8C 8D",
     false,
     6,
     {},
     HS_RESPONSE_MSG},
    {"QueryBpasFail", [](HsMessage& m) { m.hsQueryBpasFail(HS_GLOBAL_COMM_ERROR); },
     "AB AB AB AB 10 13 04 00 88 89 8A 8B 8C 8D", false, 4, Hex("F3 03 00 00"), HS_RESPONSE_MSG},
    {"QueryCspsFail", [](HsMessage& m) { m.hsQueryCspsFail(0xFFFF0000); },
     "AB AB AB AB 10 16 04 00 88 89 8A 8B 8C 8D", false, 4, Hex("00 00 FF FF"), HS_RESPONSE_MSG},
    // Asynchronous notifications start from a zeroed header.
    {"RegListAsync",
     [](HsMessage& m) { m.hsRegListAsync(ZUL_LIST_ASYNC); },
     "AB AB AB AB A0 76 06 00 00 00 00 00 00 00",
     true,
     6,
     {},
     HS_ASYNC_MSG},
    {"BpaAsync",
     [](HsMessage& m) { m.hsBpaAsync(0x01020304); },
     "AB AB AB AB A0 71 06 00 04 03 02 01 00 00",
     true,
     6,
     {},
     HS_ASYNC_MSG},
    {"CspAsync",
     [](HsMessage& m) { m.hsCspAsync(8); },
     "AB AB AB AB A0 70 06 00 08 00 00 00 00 00",
     true,
     6,
     {},
     HS_ASYNC_MSG},
    {"MtmsAsync", [](HsMessage& m) { m.hsMtmsAsync(kMtms); },
     "AB AB AB AB A0 80 10 00 00 00 00 00 00 00", true, 16, Text(kMtms), HS_ASYNC_MSG},
    {"MtmsAsyncEmpty", [](HsMessage& m) { m.hsMtmsAsync(""); },
     "AB AB AB AB A0 80 01 00 00 00 00 00 00 00", true, 1, Hex("00"), HS_ASYNC_MSG},
    {"VportAsync",
     [](HsMessage& m) { m.hsVportAsync(BPA_DOWN_ASYNC, 9); },
     "AB AB AB AB A0 73 00 00 09 00 00 00 00 00",
     true,
     0,
     {},
     HS_ASYNC_MSG},
    {"RegUpAsync",
     [](HsMessage& m) { m.hsGlobalRegUpAsync(); },
     "AB AB AB AB A0 78 06 00 00 00 00 00 00 00",
     true,
     6,
     {},
     HS_ASYNC_MSG},
    {"RegDownAsync",
     [](HsMessage& m) { m.hsGlobalRegDownAsync(); },
     "AB AB AB AB A0 79 06 00 00 00 00 00 00 00",
     true,
     6,
     {},
     HS_ASYNC_MSG},
    {"ConfigMismatchAsync",
     [](HsMessage& m) { m.hsGlobalConfigMismatchAsync(); },
     "AB AB AB AB A0 81 06 00 00 00 00 00 00 00",
     true,
     6,
     {},
     HS_ASYNC_MSG},
    {"ConnectionUpAsync",
     [](HsMessage& m) { m.hsGlobalConnectionUpAsync(); },
     "AB AB AB AB A0 82 06 00 00 00 00 00 00 00",
     true,
     6,
     {},
     HS_ASYNC_MSG},
};

INSTANTIATE_TEST_SUITE_P(AllBuilders, HsBuilderTest, testing::ValuesIn(kBuilderCases),
                         [](const testing::TestParamInfo<BuilderCase>& info) {
                           return std::string(info.param.name);
                         });

// --- Pass-through responses -------------------------------------------------

struct ResponseCase {
  const char* name;
  // The three pass-through replies share this signature, so a member pointer selects the one to
  // call. The source is taken as a BaseMessage, to which a pointer to HsMessage converts
  // implicitly.
  void (HsMessage::*build)(const BaseMessage*);
  uint8_t minor;
};

void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.name; }

class HsPassThroughResponseTest : public testing::TestWithParam<ResponseCase> {
 protected:
  // A received request with a distinctive correlator, vport, cage and
  // reserved byte, and 40 trailer bytes of which only 24 travel.
  static HsMessage Request() {
    HsMessage req;
    // Length 2 differs from the 9 used for the separate reply, so a length copied from the request
    // would be noticed.
    req.hsBpaDataPassThroughRequest(0x00000007, 3, 2);
    HsHeader* hdr = req.hsGetHdrPtr();
    hdr->internal_use = 0x5A;
    for (int i = 0; i < 16; ++i) hdr->corr[i] = static_cast<uint8_t>(i + 1);
    // Values run from 0xE0 down to 0xB9, all different, so a shifted or short trailer copy is
    // visible.
    for (int i = 0; i < 40; ++i) req.trailer[i] = static_cast<uint8_t>(0xE0 - i);
    // Set after the builder, which resets trailer_len to zero.
    req.trailer_len = 40;
    return req;
  }
};

TEST_P(HsPassThroughResponseTest, ReturnsRequestHeaderAndTrailer) {
  const ResponseCase& c = GetParam();
  const HsMessage req = Request();
  HsMessage rsp = Dirty<HsMessage>();
  // Must be set before the builder runs, because the length field is taken from it: 9 becomes 09
  // 00.
  rsp.payload_len = 9;
  (rsp.*c.build)(&req);

  // The expected header is the request's own, vport, cage, byte 13 and correlator included; the
  // minor opcode and the length are the only bytes replaced.
  Bytes want = Area(req.header, 30);
  want[5] = c.minor;
  want[6] = 9;
  want[7] = 0;
  EXPECT_EQ(Area(rsp.header, 30), want) << Dump(Area(rsp.header, 30));
  // Header copying stops at byte 30; the last 10 bytes of the area keep the reply's old values.
  EXPECT_EQ(Area(rsp.header + 30, 10), Area(DirtyHeader({}).data() + 30, 10));
  // 24 trailer bytes come across although the request says 40, and bytes 24-39 remain the reply's
  // own. trailer_len still ends at 0, so the copied bytes are not counted there.
  Bytes trailer = Cat(Area(req.trailer, 24), Area(DirtyTrailer().data() + 24, 16));
  EXPECT_EQ(Area(rsp.trailer, 40), trailer);
  EXPECT_EQ(rsp.trailer_len, 0);
  EXPECT_EQ(rsp.header_len, 30);
  EXPECT_EQ(rsp.payload_len, 9);
  EXPECT_EQ(Area(rsp.payload, 2000), DirtyPayload({}));
  EXPECT_EQ(rsp.getMessageType(), HS_RESPONSE_MSG);
  EXPECT_EQ(rsp.hsGetVport(), 7u);
}

// Answering in place: the request pointer is the message itself.
TEST_P(HsPassThroughResponseTest, AnswersInPlace) {
  const ResponseCase& c = GetParam();
  HsMessage m = Request();
  // Saved first, since the call writes into the message it reads from.
  Bytes before = Area(m.header, 30);
  (m.*c.build)(&m);
  // Only the minor opcode differs: payload_len is still the request's 2, so the length field reads
  // 02 00 as before.
  before[5] = c.minor;
  EXPECT_EQ(Area(m.header, 30), before);
  EXPECT_EQ(m.trailer_len, 0);
}

INSTANTIATE_TEST_SUITE_P(
    AllResponses, HsPassThroughResponseTest,
    testing::Values(
        ResponseCase{"BpaData", &HsMessage::hsBpaDataPassThroughResponse, BPA_DATA_RESPONSE},
        ResponseCase{"BpaNoData", &HsMessage::hsBpaNoDataPassThroughResponse, BPA_NO_DATA_RESPONSE},
        ResponseCase{"Csp", &HsMessage::hsCspPassThroughResponse, CSP_RESPONSE}),
    [](const testing::TestParamInfo<ResponseCase>& info) { return std::string(info.param.name); });

// --- hsFailMessage ----------------------------------------------------------

struct FailCase {
  uint8_t major;
  uint8_t minor;
  // For a known request this is the request minor plus 2, as 0x11 gives 0x13; otherwise the minor
  // stays unchanged.
  uint8_t want_minor;
  uint32_t want_code;  // kGiven: the return code passed in
};

// The int{} conversions are needed because a uint8_t would be printed as a character.
void PrintTo(const FailCase& c, std::ostream* os) {
  *os << std::hex << "major 0x" << int{c.major} << " minor 0x" << int{c.minor};
}

// All four bytes differ, so a wrong byte order shows: the payload must read 0D 0C 0B 0A.
constexpr uint32_t kGiven = 0x0A0B0C0D;

class HsFailMessageTest : public testing::TestWithParam<FailCase> {};

TEST_P(HsFailMessageTest, ConvertsInPlace) {
  const FailCase& c = GetParam();
  HsMessage m = Dirty<HsMessage>();
  m.header[4] = c.major;
  m.header[5] = c.minor;
  // Taken after the opcodes are in place, so only the changes made by hsFailMessage have to be
  // applied to it.
  const Bytes before = Area(m.header, 40);
  m.hsFailMessage(kGiven);

  Bytes want = before;
  want[5] = c.want_minor;
  want[6] = 4;
  want[7] = 0;
  EXPECT_EQ(Area(m.header, 40), want);
  Bytes code(4);
  wire::putLe32(code.data(), c.want_code);
  EXPECT_EQ(Area(m.payload, 2000), DirtyPayload(code));
  EXPECT_EQ(m.payload_len, 4);
  // Conversion leaves header_len, trailer_len and the message type as they were, unlike the
  // separate failure builders, which set a 30-byte header and HS_RESPONSE_MSG.
  EXPECT_EQ(m.header_len, 11);
  EXPECT_EQ(m.trailer_len, 7);
  EXPECT_EQ(m.getMessageType(), 0x55);
}

// The name comes from the opcode pair, for example Major10_Minor11, so a pair may appear just once
// in each instantiation. Its 15 characters and zero byte fit the buffer.
std::string FailName(const testing::TestParamInfo<FailCase>& info) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "Major%02X_Minor%02X", info.param.major, info.param.minor);
  return buf;
}

// Under major 0x10 the requests sit at every third minor from 0x11 to 0x2F, with the failure two
// above each. The register family under 0x20 breaks that step after 0x37 and goes on at 0x40, so
// stepping by three does not find them all.
INSTANTIATE_TEST_SUITE_P(
    KnownRequests, HsFailMessageTest,
    testing::Values(FailCase{0x10, 0x11, 0x13, kGiven}, FailCase{0x10, 0x14, 0x16, kGiven},
                    FailCase{0x10, 0x17, 0x19, kGiven}, FailCase{0x10, 0x1A, 0x1C, kGiven},
                    FailCase{0x10, 0x1D, 0x1F, kGiven}, FailCase{0x10, 0x20, 0x22, kGiven},
                    FailCase{0x10, 0x23, 0x25, kGiven}, FailCase{0x10, 0x26, 0x28, kGiven},
                    FailCase{0x10, 0x29, 0x2B, kGiven}, FailCase{0x10, 0x2C, 0x2E, kGiven},
                    FailCase{0x10, 0x2F, 0x31, kGiven}, FailCase{0x20, 0x31, 0x33, kGiven},
                    FailCase{0x20, 0x34, 0x36, kGiven}, FailCase{0x20, 0x37, 0x39, kGiven},
                    FailCase{0x20, 0x40, 0x42, kGiven}, FailCase{0x80, 0x51, 0x53, kGiven},
                    FailCase{0x80, 0x54, 0x56, kGiven}, FailCase{0x40, 0x57, 0x59, kGiven}),
    FailName);

// A known major with a minor outside its request row: responses, failures,
// gaps, and requests of another family.
INSTANTIATE_TEST_SUITE_P(UnknownMinors, HsFailMessageTest,
                         testing::Values(FailCase{0x10, 0x12, 0x12, HS_INVALID_MINOR_OPCODE},
                                         FailCase{0x10, 0x31, 0x31, HS_INVALID_MINOR_OPCODE},
                                         FailCase{0x10, 0x57, 0x57, HS_INVALID_MINOR_OPCODE},
                                         FailCase{0x20, 0x3A, 0x3A, HS_INVALID_MINOR_OPCODE},
                                         FailCase{0x20, 0x11, 0x11, HS_INVALID_MINOR_OPCODE},
                                         FailCase{0x80, 0x57, 0x57, HS_INVALID_MINOR_OPCODE},
                                         FailCase{0x80, 0x52, 0x52, HS_INVALID_MINOR_OPCODE},
                                         FailCase{0x40, 0x51, 0x51, HS_INVALID_MINOR_OPCODE},
                                         FailCase{0x40, 0xFF, 0xFF, HS_INVALID_MINOR_OPCODE}),
                         FailName);

// An unknown major wins over the minor: 0x00 and 0x11 with minor 0x11 give the major error, though
// that minor is a known request under 0x10. Notifications (0xA0) and error replies (0xB0) have no
// failure form and land here too.
INSTANTIATE_TEST_SUITE_P(UnknownMajors, HsFailMessageTest,
                         testing::Values(FailCase{0x50, 0x60, 0x60, HS_INVALID_MAJOR_OPCODE},
                                         FailCase{0x90, 0x01, 0x01, HS_INVALID_MAJOR_OPCODE},
                                         FailCase{0xA0, 0x70, 0x70, HS_INVALID_MAJOR_OPCODE},
                                         FailCase{0xB0, 0x00, 0x00, HS_INVALID_MAJOR_OPCODE},
                                         FailCase{0x00, 0x11, 0x11, HS_INVALID_MAJOR_OPCODE},
                                         FailCase{0x11, 0x11, 0x11, HS_INVALID_MAJOR_OPCODE},
                                         FailCase{0xFF, 0x57, 0x57, HS_INVALID_MAJOR_OPCODE}),
                         FailName);

// The caller's HS_DUPLICATE_REG, which would read F0 03 00 00, gives way to
// HS_INVALID_MINOR_OPCODE, 0x3EA. The literal bytes expose a changed constant, which a comparison
// against its name would not.
TEST(HsFailMessage, InvalidMinorTravelsAsEa030000) {
  HsMessage m;
  m.hsRegisterRequest(0x3A, 1, 2);
  m.hsFailMessage(HS_DUPLICATE_REG);
  EXPECT_EQ(Area(m.payload, 4), Hex("EA 03 00 00"));
  EXPECT_EQ(m.hsGetMinorOpcode(), 0x3A);
}

// --- hsIsRequest ------------------------------------------------------------

TEST(HsIsRequest, ExactlyTheAnsweredRequests) {
  // Both opcodes count: 0x31 is a request under HS_REGISTER but not under HS_QUERY. The set is
  // narrower than what hsFailMessage converts: QUERY_REMOTE_BPAS_REQUEST, 0x2C, gets a failure
  // minor there but is no request here.
  struct Case {
    uint8_t major, minor;
    bool want;
  } cases[] = {
      {HS_QUERY, QUERY_BPAS_REQUEST, true},
      {HS_QUERY, QUERY_CSPS_REQUEST, true},
      {HS_QUERY, QUERY_GLOBAL_BPAS_REQUEST, true},
      {HS_QUERY, QUERY_GLOBAL_CSPS_REQUEST, true},
      {HS_REGISTER, REG_ZUL_REQUEST, true},
      {HS_REGISTER, REG_RACKD_REQUEST, true},
      {HS_REGISTER, REG_EL_REQUEST, true},
      {HS_CSP_PASS_THROUGH, CSP_REQUEST, true},
      {HS_BPA_PASS_THROUGH, BPA_NO_DATA_REQUEST, true},
      {HS_BPA_PASS_THROUGH, BPA_DATA_REQUEST, true},
      {HS_QUERY, QUERY_VERSION_REQUEST, false},
      {HS_QUERY, QUERY_FSPS_REQUEST, false},
      {HS_QUERY, QUERY_FSP_DATA_REQUEST, false},
      {HS_QUERY, QUERY_GLOBAL_IPS_REQUEST, false},
      {HS_QUERY, QUERY_REMOTE_CSPS_REQUEST, false},
      {HS_QUERY, QUERY_REMOTE_BPAS_REQUEST, false},
      {HS_QUERY, QUERY_VEK_MTMS_REQUEST, false},
      {HS_QUERY, QUERY_BPAS_RESPONSE, false},
      {HS_QUERY, REG_ZUL_REQUEST, false},  // 0x31 under HS_QUERY is a failure
      {HS_REGISTER, REG_MASK_REQUEST, false},
      {HS_REGISTER, QUERY_BPAS_REQUEST, false},
      {HS_CSP_PASS_THROUGH, CSP_RESPONSE, false},
      {HS_BPA_PASS_THROUGH, CSP_REQUEST, false},
      {HS_FSP_PASS_THROUGH, FSP_REQUEST, false},
      {HS_VSERIAL, VSERIAL_LIST_REQUEST, false},
      {HS_ASYNC, CSP_ASYNC, false},
      {HS_ERROR, 0, false},
      {0x00, 0x00, false},
  };
  for (const Case& c : cases) {
    HsMessage m;
    // Nothing but the two opcodes is set, so a true result needs neither the AB marker nor a
    // length.
    m.header[4] = c.major;
    m.header[5] = c.minor;
    EXPECT_EQ(m.hsIsRequest(), c.want)
        << "major 0x" << std::hex << int{c.major} << " minor 0x" << int{c.minor};
  }
}

// --- Sizes beyond the payload area ------------------------------------------

TEST(HsOversize, PassThroughLengthIsCutToTheArea) {
  // 65535 is cut to 2000, the size of the payload area, and payload_len and the length field are
  // cut together so that they stay equal. 2001 and 2000 then test both sides of the limit.
  HsMessage m;
  m.hsBpaDataPassThroughRequest(1, 0, 0xFFFF);
  EXPECT_EQ(m.payload_len, 2000);
  EXPECT_EQ(m.hsGetHdrPtr()->getLength(), 2000);
  m.hsCspPassThroughRequest(1, 2001);
  EXPECT_EQ(m.payload_len, 2000);
  EXPECT_EQ(m.hsGetHdrPtr()->getLength(), 2000);
  m.hsCspPassThroughRequest(1, 2000);
  EXPECT_EQ(m.payload_len, 2000);
}

// The builder corrects payload_len itself, not just the field derived from it: 5000 becomes 2000
// and -1 becomes 0 in both.
TEST(HsOversize, CallerSetLengthIsCutToTheArea) {
  struct Case {
    int32_t set;
    int32_t want;
  } cases[] = {{5000, 2000}, {2000, 2000}, {1999, 1999}, {-1, 0}, {0, 0}};
  for (const Case& c : cases) {
    HsMessage m;
    m.payload_len = c.set;
    m.hsQueryVportResponse(QUERY_BPAS_RESPONSE);
    EXPECT_EQ(m.payload_len, c.want) << c.set;
    EXPECT_EQ(m.hsGetHdrPtr()->getLength(), c.want) << c.set;
  }
}

// No fixed bytes precede this text, so 1999 characters and the zero byte fill the area exactly;
// from 2000 characters on, the text is cut and the terminator kept.
TEST(HsOversize, MtmsTextIsCutToFitWithItsZeroByte) {
  struct Case {
    size_t text;
    int32_t want;
  } cases[] = {{1998, 1999}, {1999, 2000}, {2000, 2000}, {5000, 2000}};
  for (const Case& c : cases) {
    HsMessage m;
    m.hsMtmsAsync(std::string(c.text, 'x'));
    EXPECT_EQ(m.payload_len, c.want) << c.text;
    EXPECT_EQ(m.hsGetHdrPtr()->getLength(), c.want) << c.text;
    EXPECT_EQ(m.payload[c.want - 1], 0) << c.text;
    EXPECT_EQ(m.payload[c.want - 2], 'x') << c.text;
  }
}

// --- Value semantics --------------------------------------------------------

TEST(HsMessage, QueuedCopyIsByteForByteIdentical) {
  HsMessage m;
  // A 4-byte and an 8-byte argument make up the 12-byte payload checked below.
  m.hsRegisterRequest(REG_EL_REQUEST, 0x01010101, 0x0000000100000001ull);
  HsMessage copy = m;
  // Whole areas are compared, unused bytes included, so a copy limited to the current lengths
  // would not be enough.
  EXPECT_EQ(Area(copy.header, 40), Area(m.header, 40));
  EXPECT_EQ(Area(copy.payload, 2000), Area(m.payload, 2000));
  EXPECT_EQ(copy.payload_len, 12);
  EXPECT_EQ(copy.getMessageType(), HS_REQUEST_MSG);
}

}  // namespace
