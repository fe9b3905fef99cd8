/*
 * Drives a Responder directly, with no socket: each test hands it a request and compares the
 * reply's opcodes and payload bytes with expected hex text. The fixture holds one Responder and
 * one reply buffer, so registrations, frame numbers, chip registers and open tables carry over
 * from call to call within a test, while each test starts from a fresh default frame. Small
 * builders make the BPA and CSP packets, and bpa() and csp() send them and return the reply
 * packet. Table packets depend on order: a table is opened before it is read or written, and
 * closed before it is opened the other way. The last test sends random requests and checks just
 * the form of the replies.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "bpa_message.h"
#include "byte_order.h"
#include "sim_responder.h"
#include "sim_test_util.h"

namespace rackd_sim {
namespace {

using sim_test::appendBe32;
using sim_test::appendBe64;
using sim_test::appendLe32;
using sim_test::Bytes;
using sim_test::cspHead;
using sim_test::hex;
using sim_test::request;
using sim_test::toHex;

// `b` without its last byte.
Bytes chop(Bytes b) {
  // `b` must hold at least one byte, since pop_back() on an empty vector is undefined.
  b.pop_back();
  return b;
}

// Query and registration payloads carry their words lowest byte first: 0x0A000002 is sent as 02 00
// 00 0a. The CSP packets further down use the opposite order.
Bytes le32(uint32_t v) {
  Bytes b;
  appendLe32(&b, v);
  return b;
}

class SimResponderTest : public ::testing::Test {
 protected:
  // Returns false when the request gets no reply at all, as with a DCA acknowledgement; a refused
  // request still returns true, with the refusal in `reply`. Each call reuses the same `reply`, so
  // its contents must be read before the next one.
  bool ask(const HsMessage& req, uint64_t client = 1) { return r.answer(client, req, &reply); }

  std::string replyHex() const { return toHex(sim_test::payloadOf(reply)); }

  // Sends a CSP packet and returns the reply packet; fails the test unless a
  // CSP_RESPONSE came back.
  Bytes csp(const Bytes& packet, uint32_t vport = 16) {
    // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros work only in functions that
    // return void.
    EXPECT_TRUE(ask(sim_test::cspRequest(vport, packet)));
    EXPECT_EQ(reply.hsGetMajorOpcode(), HS_CSP_PASS_THROUGH);
    EXPECT_EQ(reply.hsGetMinorOpcode(), CSP_RESPONSE);
    return sim_test::payloadOf(reply);
  }

  // As csp(), for BPA packets. A command the BPA refuses still comes back as BPA_DATA_RESPONSE;
  // the refusal is the first byte of the returned packet, for example 4a.
  Bytes bpa(const Bytes& packet, uint32_t vport = 8) {
    EXPECT_TRUE(ask(sim_test::bpaRequest(vport, packet)));
    EXPECT_EQ(reply.hsGetMajorOpcode(), HS_BPA_PASS_THROUGH);
    EXPECT_EQ(reply.hsGetMinorOpcode(), BPA_DATA_RESPONSE);
    return sim_test::payloadOf(reply);
  }

  // GoogleTest makes a new fixture for each test, so nothing a test changes in here reaches
  // another one.
  Responder r{defaultFrame()};
  HsMessage reply;
};

// One request with the opcodes and payload its reply must have; the payload is hex text, empty for
// a reply that is a header alone.
struct OpcodeCase {
  const char* name;
  HsMessage req;
  uint8_t major;
  uint8_t minor;
  const char* payload;
};

TEST_F(SimResponderTest, AnswersEveryRequestKind) {
  const Bytes ip1111 = le32(0x01010101);
  // Requests are refused at different levels. An unknown major gets the error major B0; an unknown
  // minor gets its own minor back with ea 03 00 00; a bad vport or a packet that is too short gets
  // the failure minor. An unknown command inside a good packet gets a normal response with a code
  // in it: 4a first for a BPA, 01 at byte 4 for a CSP. All rows go to one Responder in turn, so a
  // row that sets a frame number or opens the update window would change the rows after it.
  const OpcodeCase cases[] = {
      {"local BPAs", request(0x10, 0x11, 0, {}), 0x10, 0x12, "08 00 00 00 09 00 00 00"},
      {"local CSPs", request(0x10, 0x14, 0, {}), 0x10, 0x15, "10 00 00 00 11 00 00 00 12 00 00 00"},
      {"global BPAs", request(0x10, 0x1A, 0, {}), 0x10, 0x1B,
       "08 00 00 00 09 00 00 00 28 00 00 00 29 00 00 00 38 00 00 00"},
      {"global CSPs", request(0x10, 0x17, 0, {}), 0x10, 0x18,
       "10 00 00 00 11 00 00 00 12 00 00 00 30 00 00 00 31 00 00 00 40 00 00 00"},
      {"global IPs", request(0x10, 0x26, 0, {}), 0x10, 0x27, "01 00 00 0a 01 01 01 01 02 00 00 0a"},
      {"remote BPAs", request(0x10, 0x2C, 0, ip1111), 0x10, 0x2D, "28 00 00 00 29 00 00 00"},
      {"remote CSPs", request(0x10, 0x29, 0, le32(0x0A000002)), 0x10, 0x2A, "40 00 00 00"},
      {"remote BPAs of this host", request(0x10, 0x2C, 0, le32(0x0A000001)), 0x10, 0x2D,
       "08 00 00 00 09 00 00 00"},
      {"remote BPAs, unknown address", request(0x10, 0x2C, 0, le32(0x09090909)), 0x10, 0x2E,
       "f1 03 00 00"},
      {"remote CSPs, short payload", request(0x10, 0x29, 0, {1, 1}), 0x10, 0x2B, "f2 03 00 00"},
      {"vek MTMS", request(0x10, 0x2F, 0, ip1111), 0x10, 0x30,
       "35 35 35 35 2d 30 41 31 4c 4d 30 31 31 31 31 00"},
      {"vek MTMS, unknown address", request(0x10, 0x2F, 0, le32(5)), 0x10, 0x31, "f1 03 00 00"},
      {"version", request(0x10, 0x1D, 0, {}), 0x10, 0x1E, "03 00 02 26"},
      {"FSPs", request(0x10, 0x20, 0, {}), 0x10, 0x21, ""},
      {"FSP data", request(0x10, 0x23, 0, {}), 0x10, 0x25, "eb 03 00 00"},
      {"unknown query minor", request(0x10, 0x50, 0, {}), 0x10, 0x50, "ea 03 00 00"},
      {"unknown major", request(0x33, 0x11, 0, {}), 0xB0, 0x00, "e9 03 00 00"},
      {"error major from a client", request(0xB0, 0x00, 0, {}), 0xB0, 0x00, "e9 03 00 00"},
      {"register, unknown minor", request(0x20, 0x3A, 0, {}), 0x20, 0x3A, "ea 03 00 00"},
      {"register mask, short", request(0x20, 0x40, 0, Bytes(12)), 0x20, 0x42, "f2 03 00 00"},
      {"BPA NOP", sim_test::bpaRequest(8, {0x0A, 0x00}), 0x80, 0x55, "5b 00"},
      {"BPA NOP to a CSP", sim_test::bpaRequest(16, {0x0A, 0x00}), 0x80, 0x56, "eb 03 00 00"},
      {"BPA NOP to vport 0", sim_test::bpaRequest(0, {0x0A, 0x00}), 0x80, 0x56, "eb 03 00 00"},
      {"BPA, empty packet", sim_test::bpaRequest(8, {}), 0x80, 0x56, "f2 03 00 00"},
      {"BPA, unknown minor", request(0x80, 0x60, 8, {0x0A, 0}), 0x80, 0x60, "ea 03 00 00"},
      {"BPA no-data NOP", request(0x80, 0x51, 8, {0x0A, 0}), 0x80, 0x52, ""},
      {"BPA get frame", sim_test::bpaRequest(8, {0x64, 0x00}), 0x80, 0x55, "00 00 00 01"},
      {"BPA poll", sim_test::bpaRequest(9, {0x90, 0x07}), 0x80, 0x55, "00 07 02"},
      {"BPA unknown command", sim_test::bpaRequest(8, {0x99, 0x03}), 0x80, 0x55, "4a 03"},
      {"BPA set frame, short", sim_test::bpaRequest(8, {0x63, 0x00, 0x01}), 0x80, 0x55, "4a 00"},
      {"BPA get MTMS", sim_test::bpaRequest(8, hex("31 00 ff 01 00 00 0f")), 0x80, 0x55,
       "00 00 39 34 35 38 2d 31 30 30 42 50 30 30 30 30 38"},
      {"CSP name to a BPA", sim_test::cspRequest(8, cspHead(1, 1, 2)), 0x40, 0x59, "eb 03 00 00"},
      {"CSP, shorter than the head", sim_test::cspRequest(16, {0x80, 0, 0, 0}), 0x40, 0x59,
       "f2 03 00 00"},
      {"CSP, unknown minor", request(0x40, 0x5A, 16, cspHead(1, 1, 2)), 0x40, 0x5A, "ea 03 00 00"},
      {"CSP name", sim_test::cspRequest(16, cspHead(1, 1, 2)), 0x40, 0x58,
       "80 00 00 00 00 01 01 02 63 65 63 2d 61 6c 70 68 61 00"},
      {"CSP MTMS", sim_test::cspRequest(17, cspHead(1, 1, 3)), 0x40, 0x58,
       "80 00 00 00 00 01 01 03 35 35 35 35 2d 30 41 31 4c 4d 30 39 38 37 37 00"},
      {"CSP get cage", sim_test::cspRequest(18, cspHead(1, 1, 4)), 0x40, 0x58,
       "80 00 00 00 00 01 01 04 55 35 35 35 35 2e 30 31 38 2e 4c 4d 30 39 38 37 38 2d 50 31 00"},
      {"CSP get frame", sim_test::cspRequest(16, cspHead(1, 9, 2)), 0x40, 0x58,
       "80 00 00 00 00 01 09 02 00 01"},
      {"CSP unknown command", sim_test::cspRequest(16, cspHead(1, 1, 0x99)), 0x40, 0x58,
       "80 00 00 00 01 01 01 99"},
      {"CSP close update window not open", sim_test::cspRequest(16, cspHead(1, 7, 0x52)), 0x40,
       0x58, "80 00 00 00 04 01 07 52"},
      {"CSP open table that does not exist",
       sim_test::cspRequest(16, hex("80 00 00 00 00 01 08 1b 00 00 00 63 00 00 00 10")), 0x40, 0x58,
       "80 00 00 00 02 01 08 1b"},
      {"FSP pass-through", request(0x50, 0x60, 3, {}), 0x50, 0x62, "eb 03 00 00"},
      {"virtual serial list", request(0x90, 0x01, 0, {}), 0x90, 0x02, ""},
      {"virtual serial open", request(0x90, 0x04, 3, {}), 0x90, 0x06, "eb 03 00 00"},
  };
  for (const OpcodeCase& c : cases) {
    ASSERT_TRUE(ask(c.req)) << c.name;
    EXPECT_EQ(reply.hsGetMajorOpcode(), c.major) << c.name;
    EXPECT_EQ(reply.hsGetMinorOpcode(), c.minor) << c.name;
    // The expected text is parsed and printed again, so its spacing and letter case need not match
    // what toHex() writes.
    EXPECT_EQ(replyHex(), toHex(hex(c.payload))) << c.name;
    EXPECT_EQ(reply.hsGetHdrPtr()->getBop(), HS_BOP) << c.name;
    // The length in the header and payload_len are stored separately, and both must be set to the
    // same value.
    EXPECT_EQ(reply.hsGetHdrPtr()->getLength(), reply.payload_len) << c.name;
    EXPECT_EQ(reply.header_len, 30) << c.name;
  }
}

TEST_F(SimResponderTest, RepliesKeepVportCageAndCorrelator) {
  // One request for each way a reply is made, including a vport that does not exist (99) and an
  // unknown major, since refusals must keep the addressing too.
  const HsMessage reqs[] = {
      sim_test::bpaRequest(8, {0x0A, 0x00}),       // response
      sim_test::bpaRequest(99, {0x0A, 0x00}),      // failure
      sim_test::cspRequest(16, cspHead(1, 1, 2)),  // response
      request(0x10, 0x11, 0, {}),                  // query response
      request(0x77, 0x00, 5, {}),                  // error reply
  };
  for (HsMessage req : reqs) {
    // Sixteen different bytes, so a correlator that is shifted or cut short cannot pass as equal.
    for (int i = 0; i < 16; ++i) req.hsGetHdrPtr()->corr[i] = static_cast<uint8_t>(i + 1);
    ASSERT_TRUE(ask(req));
    EXPECT_EQ(reply.hsGetVport(), req.hsGetVport()) << toHex(sim_test::wire(req));
    EXPECT_EQ(reply.hsGetHdrPtr()->cage_id, req.hsGetHdrPtr()->cage_id);
    EXPECT_EQ(toHex(reply.hsGetHdrPtr()->corr, 16), toHex(req.hsGetHdrPtr()->corr, 16));
  }
}

TEST_F(SimResponderTest, RegistrationsAreRememberedPerClient) {
  // A registration is three words, 12 bytes; the mask form adds a fourth. The same 12 bytes sent
  // as a mask are too short, as a row of the table above shows.
  Bytes zul = le32(0x01010101);
  appendLe32(&zul, 1);
  appendLe32(&zul, 1);
  Bytes mask = zul;
  appendLe32(&mask, 0x1F);

  ASSERT_TRUE(ask(request(0x20, 0x31, 0, zul), 1));
  EXPECT_EQ(reply.hsGetMinorOpcode(), 0x32);
  EXPECT_EQ(replyHex(), toHex(zul));  // the response repeats the registration
  ASSERT_TRUE(ask(request(0x20, 0x31, 0, zul), 1));
  EXPECT_EQ(reply.hsGetMinorOpcode(), 0x33);
  EXPECT_EQ(replyHex(), "f0 03 00 00");  // HS_DUPLICATE_REG
  // The same three words under another minor are no duplicate: each kind of registration is
  // remembered separately.
  ASSERT_TRUE(ask(request(0x20, 0x37, 0, zul), 1));
  EXPECT_EQ(reply.hsGetMinorOpcode(), 0x38);
  ASSERT_TRUE(ask(request(0x20, 0x40, 0, mask), 1));
  EXPECT_EQ(reply.hsGetMinorOpcode(), 0x41);
  EXPECT_EQ(replyHex(), toHex(mask));
  ASSERT_TRUE(ask(request(0x20, 0x31, 0, zul), 2));  // another client
  EXPECT_EQ(reply.hsGetMinorOpcode(), 0x32);

  // Drops what client 1 registered, so the request refused as a duplicate above is accepted again.
  r.forgetClient(1);
  ASSERT_TRUE(ask(request(0x20, 0x31, 0, zul), 1));
  EXPECT_EQ(reply.hsGetMinorOpcode(), 0x32);
}

TEST_F(SimResponderTest, RegistrationListIsBounded) {
  Bytes zul(12, 0);
  // The same registration from different clients is no duplicate, so each one takes a place until
  // kMaxRegisteredClients are in. The next client gets the failure minor with the list-full code,
  // not the duplicate one.
  for (uint64_t c = 1; c <= kMaxRegisteredClients; ++c) {
    ASSERT_TRUE(ask(request(0x20, 0x31, 0, zul), c));
    ASSERT_EQ(reply.hsGetMinorOpcode(), 0x32) << c;
  }
  ASSERT_TRUE(ask(request(0x20, 0x31, 0, zul), kMaxRegisteredClients + 1));
  EXPECT_EQ(reply.hsGetMinorOpcode(), 0x33);
  EXPECT_EQ(replyHex(), "ef 03 00 00");  // HS_FULL_REG_LIST
}

TEST_F(SimResponderTest, BpaFrameAndMtmsKeepState) {
  // A BPA reply starts with a return code, 00 here, followed by the second byte of the request;
  // any data comes after these two.
  EXPECT_EQ(toHex(bpa(hex("63 00 0f ff"))), "00 00");
  EXPECT_EQ(toHex(bpa({0x64, 0x00})), "00 00 0f ff");
  EXPECT_EQ(toHex(bpa({0x64, 0x00}, 9)), "00 00 00 01");  // the other BPA is untouched

  // The set packet is 5 bytes of head and then the text, which must be 15 characters; the get
  // below asks for the same count with 0f. With one character fewer the packet is refused with 4a.
  Bytes set = hex("32 00 ff 01 00");
  const std::string mtms = "1234-ABCDEFGHIJ";
  set.insert(set.end(), mtms.begin(), mtms.end());
  EXPECT_EQ(toHex(bpa(set)), "00 00");
  const Bytes got = bpa(hex("31 00 ff 01 00 00 0f"));
  // Skips the return code and the byte after it.
  EXPECT_EQ(std::string(got.begin() + 2, got.end()), mtms);
  EXPECT_EQ(toHex(bpa(Bytes(set.begin(), set.end() - 1))), "4a 00");  // one character short
}

// jtag_cmd for a read (17 bytes) or a write (21 bytes).
Bytes jtag(bool write, uint8_t cage, uint8_t mask, uint16_t address, uint32_t value = 0) {
  // Byte 2 is the cage, bytes 5 and 6 the DCA major and minor, byte 8 the chip mask and bytes 15
  // and 16 the address, high byte first. A write adds its value as four more bytes. The error test
  // below changes bytes 5 and 6 by index, so the layout must not shift.
  Bytes b = {0x71,
             0x00,
             cage,
             0x00,
             0x00,
             0x02,
             static_cast<uint8_t>(write ? 0x77 : 0x72),
             0x00,
             mask,
             static_cast<uint8_t>(write ? 3 : 1),
             0x01,
             0,
             0,
             0,
             0,
             static_cast<uint8_t>(address >> 8),
             static_cast<uint8_t>(address)};
  if (write) appendBe32(&b, value);
  return b;
}

TEST_F(SimResponderTest, JtagReadAndWriteUseChipRegisters) {
  // Never-written registers read as cage << 24 | chip << 16 | address.
  EXPECT_EQ(toHex(bpa(jtag(false, 1, 0x05, 0x1234))),
            "00 00 00 00 02 72 00 05 01 01 00 00 00 00 12 34 01 00 12 34 01 02 12 34");
  EXPECT_EQ(toHex(bpa(jtag(true, 1, 0x04, 0x1234, 0xDEADBEEF))),
            "00 00 00 00 02 77 00 04 03 01 00 00 00 00 12 34 de ad be ef");
  EXPECT_EQ(toHex(bpa(jtag(false, 1, 0x05, 0x1234))),
            "00 00 00 00 02 72 00 05 01 01 00 00 00 00 12 34 01 00 12 34 de ad be ef");
  // The same address in another DCA is another register.
  EXPECT_EQ(toHex(bpa(jtag(false, 2, 0x04, 0x1234))),
            "00 00 00 00 02 72 00 04 01 01 00 00 00 00 12 34 02 02 12 34");
  // An empty mask is no error: the reply has return code 00 and no values.
  EXPECT_EQ(toHex(bpa(jtag(false, 1, 0x00, 0x1234))),
            "00 00 00 00 02 72 00 00 01 01 00 00 00 00 12 34");
}

TEST_F(SimResponderTest, JtagErrorsAreBpaReturnCodes) {
  struct Case {
    const char* name;
    Bytes packet;
    uint8_t rc;
  };
  // Starts from a read that would succeed, so the one changed byte is what causes the refusal.
  Bytes wrong_major = jtag(false, 1, 1, 0x10);
  wrong_major[5] = 0x03;
  Bytes wrong_minor = jtag(false, 1, 1, 0x10);
  wrong_minor[6] = 0x78;
  const Case cases[] = {
      {"cage without a DCA", jtag(false, 9, 1, 0x10), BPA_NO_CAGE},
      {"wrong DCA major", wrong_major, BPA_BAD_COMMAND},
      {"unknown DCA minor", wrong_minor, BPA_BAD_COMMAND},
      {"write without its value", chop(jtag(true, 1, 1, 0x10)), BPA_BAD_COMMAND},
      {"read cut short", chop(jtag(false, 1, 1, 0x10)), BPA_BAD_COMMAND},
  };
  for (const Case& c : cases) {
    // bpa() also checks that each of these refusals comes as a data response, not under the
    // failure minor.
    const Bytes got = bpa(c.packet);
    ASSERT_GE(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0], c.rc) << c.name;
  }
}

TEST(SimResponderConfigTest, JtagChipTheDcaLacksIsAJtagError) {
  Frame f = defaultFrame();
  // With 4 chips the valid mask bits are 0 to 3, and mask 0x10 asks for chip 4. The change must
  // come before the Responder is built, so this test makes its own instead of using the fixture's.
  f.bpas[0].dcas[0].chips = 4;
  Responder r(f);
  HsMessage reply;
  ASSERT_TRUE(r.answer(1, sim_test::bpaRequest(8, jtag(false, 1, 0x10, 0x20)), &reply));
  // Return code 4f, no values, and the four bytes before the address end in 01, where a successful
  // read has zeros.
  EXPECT_EQ(toHex(sim_test::payloadOf(reply)), "4f 00 00 00 02 72 00 10 01 01 00 00 00 01 00 20");
}

TEST_F(SimResponderTest, DcaAcknowledgementsAreRecordedNotAnswered) {
  // The 17 bytes the test client sends: 71 00 cage 00 00 02 41 ... seq_high seq_low.
  const Bytes ack = hex("71 00 01 00 00 02 41 00 00 01 00 00 00 00 00 00 2a");
  EXPECT_FALSE(ask(request(0x80, 0x51, 8, ack, 1)));
  EXPECT_FALSE(ask(request(0x80, 0x51, 4242, ack, 1)));  // unknown vport: still no reply
  // The total counts both acknowledgements, while the BPA counts just the one sent to its own
  // vport. The sequence number is the last two bytes, 00 2a.
  EXPECT_EQ(r.stats().dca_acks, 2u);
  EXPECT_EQ(r.frame().findBpa(8)->acks, 1u);
  EXPECT_EQ(r.frame().findBpa(8)->last_ack_seq, 0x2A);
}

TEST_F(SimResponderTest, DcaNotificationsRotateKindsAndCountUp) {
  HsMessage m;
  std::string kinds;
  for (int i = 0; i < 6; ++i) {
    // Zero for the kind and the vport leaves the choice to the Responder. The kinds go round in
    // the order A, L, M, P, R, so the sixth call gives A again.
    ASSERT_TRUE(r.dcaAsync(0, 0, &m));
    EXPECT_EQ(m.hsGetMajorOpcode(), HS_ASYNC);
    EXPECT_EQ(m.hsGetMinorOpcode(), BPA_ASYNC);
    ASSERT_EQ(m.payload_len, 32);
    EXPECT_EQ(m.payload[0], DCA_ASYNCH);
    // One count serves all kinds and both BPAs: it starts at 1, and the call that names 'P' and
    // BPA 9 further down gets 7.
    EXPECT_EQ(wire::getBe16(m.payload + 6), i + 1) << "sequence";
    EXPECT_EQ(wire::getBe16(m.payload + 4), 1) << "frame";
    kinds += static_cast<char>(m.payload[2]);
    EXPECT_TRUE(m.hsGetVport() == 8 || m.hsGetVport() == 9);
  }
  EXPECT_EQ(kinds, "ALMPRA");

  ASSERT_TRUE(r.dcaAsync('P', 9, &m));
  EXPECT_EQ(m.hsGetVport(), 9u);
  EXPECT_EQ(m.payload[2], 'P');
  EXPECT_TRUE(m.payload[3] == 3 || m.payload[3] == 4) << "a DCA cage of BPA 9";
  EXPECT_EQ(wire::getBe16(m.payload + 6), 7);

  EXPECT_FALSE(r.dcaAsync('Q', 0, &m));
  EXPECT_FALSE(r.dcaAsync('A', 16, &m));  // a CSP has no DCA
  // Six from the loop and one for BPA 9; the two refused calls are not counted.
  EXPECT_EQ(r.stats().dca_asyncs, 7u);
}

TEST_F(SimResponderTest, InvalidPacketIsAnErrorReply) {
  // With no header to copy from, the vport, cage and correlator of the reply are zero. When there
  // is one, as below, the reply keeps its vport.
  r.invalidPacket(nullptr, &reply);
  EXPECT_EQ(toHex(sim_test::wire(reply)),
            "ab ab ab ab b0 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
            "00 00 e8 03 00 00");
  HsMessage oversize = sim_test::cspRequest(16, {});
  // The header claims 4000 bytes while the message carries none, as when reading stopped at the
  // header.
  oversize.hsGetHdrPtr()->setLength(4000);
  r.invalidPacket(&oversize, &reply);
  EXPECT_EQ(reply.hsGetMajorOpcode(), HS_ERROR);
  EXPECT_EQ(reply.hsGetVport(), 16u);
  EXPECT_EQ(replyHex(), "e8 03 00 00");
}

// ---- CSP state -------------------------------------------------------------

Bytes tableCmd(uint8_t op, uint8_t cmd, std::initializer_list<uint32_t> words) {
  // The words follow the 8-byte head, highest byte first: the first at bytes 8 to 11, the second
  // at 12 to 15, the third at 16 to 19.
  Bytes b = cspHead(op, 0x08, cmd);
  for (uint32_t w : words) appendBe32(&b, w);
  return b;
}
Bytes openRead(uint32_t id) { return tableCmd(1, 0x1B, {id, 64}); }
Bytes openWrite(uint32_t id, uint32_t off, uint32_t size, uint8_t flags) {
  Bytes b = tableCmd(1, 0x1C, {id, off, size});
  b.push_back(flags);
  return b;
}
Bytes readT(uint32_t id, uint32_t off, uint32_t size) { return tableCmd(1, 0x19, {id, off, size}); }
Bytes writeT(uint32_t id, uint32_t off, const Bytes& data) {
  // The size word is taken from the data, so the two agree; a test that needs them to differ
  // changes byte 19, the lowest byte of that word.
  Bytes b = tableCmd(2, 0x19, {id, off, static_cast<uint32_t>(data.size())});
  b.insert(b.end(), data.begin(), data.end());
  return b;
}
// The kind says how the session ends: 0x80 closes a read, 0x01 commits a write and 0xFF discards
// it.
Bytes closeT(uint32_t id, uint8_t kind) {
  Bytes b = tableCmd(2, 0x1B, {id});
  b.push_back(kind);
  return b;
}

TEST_F(SimResponderTest, TableSessionsFollowOpenReadWriteClose) {
  struct Step {
    const char* name;
    Bytes packet;
    uint8_t status;
  };
  // The steps form one session on table 1, which is 128 bytes long, so their order matters. Status
  // 04 means the session is in the wrong state, 03 a bad argument and 02 no such table. A refused
  // step leaves the session as it was: after the write past the end (127 + 2 = 129) the table is
  // still open for writing and can be discarded. Flag 0x80 opens a table for writing although it
  // is already open that way.
  const Step steps[] = {
      {"read before open", readT(1, 0, 4), 0x04},
      {"close read before open", closeT(1, 0x80), 0x04},
      {"open read", openRead(1), 0x00},
      {"open read twice", openRead(1), 0x04},
      {"write while open for reading", writeT(1, 0, {1}), 0x04},
      {"commit while open for reading", closeT(1, 0x01), 0x04},
      {"read past the end", readT(1, 129, 1), 0x03},
      {"close read", closeT(1, 0x80), 0x00},
      {"open write, wrong window", openWrite(1, 120, 16, 0), 0x03},
      {"open write", openWrite(1, 0, 16, 0x40), 0x00},
      {"open write again", openWrite(1, 0, 16, 0), 0x04},
      {"open write again, forced", openWrite(1, 0, 16, 0x80), 0x00},
      {"write", writeT(1, 4, {0xAA, 0xBB}), 0x00},
      {"write past the end", writeT(1, 127, {1, 2}), 0x03},
      {"read while open for writing", readT(1, 0, 4), 0x04},
      {"unknown close kind", closeT(1, 0x02), 0x03},
      {"discard", closeT(1, 0xFF), 0x00},
      {"discard again", closeT(1, 0xFF), 0x04},
      {"no such table", openRead(99), 0x02},
      {"short open", chop(openRead(1)), 0x03},
  };
  for (const Step& s : steps) {
    const Bytes got = csp(s.packet);
    // The status and the three bytes after it are read by index, so a shorter reply has to stop
    // the test first.
    ASSERT_GE(got.size(), 8u) << s.name;
    EXPECT_EQ(got[4], s.status) << s.name;
    // Bytes 5 to 7 of the request must come back unchanged, also when the command is refused.
    EXPECT_EQ(toHex(Bytes(got.begin() + 5, got.begin() + 8)),
              toHex(Bytes(s.packet.begin() + 5, s.packet.begin() + 8)))
        << s.name;
  }
  // The discarded write left the table alone.
  csp(openRead(1));
  // The data starts at byte 20, after the head and the id, offset and size words. The discarded
  // write had put aa bb at offsets 4 and 5, where the table still holds 04 05.
  EXPECT_EQ(toHex(csp(readT(1, 0, 8))),
            "80 00 00 00 00 01 08 19 00 00 00 01 00 00 00 00 00 00 00 08 00 01 02 03 04 05 06 07");
  csp(closeT(1, 0x80));
}

TEST_F(SimResponderTest, CommittedWriteIsReadBack) {
  csp(openWrite(7, 0, 64, 0x41));  // as the client's clear-scratchpad: zeros first
  csp(writeT(7, 8, {0x2A, 0x00, 0x01, 0x02}));
  // A close is answered with the head, the table id and the kind that was asked for.
  EXPECT_EQ(toHex(csp(closeT(7, 0x01))), "80 00 00 00 00 02 08 1b 00 00 00 07 01");
  // The commit ended the write session, so the table has to be opened again before it can be read.
  csp(openRead(7));
  const Bytes got = csp(readT(7, 0, 64));
  // 20 bytes before the data plus the 64 asked for.
  ASSERT_EQ(got.size(), 84u);  // the scratchpad decode reads records at 20 + 8i
  EXPECT_EQ(got[11], 7);
  // The write at offset 8 shows up at byte 28 of the reply. The eight zeros before it come from
  // clearing the table on open, since the write did not touch them.
  EXPECT_EQ(toHex(Bytes(got.begin() + 20, got.begin() + 32)),
            "00 00 00 00 00 00 00 00 2a 00 01 02");
  EXPECT_EQ(toHex(csp(closeT(7, 0x80))), "80 00 00 00 00 02 08 1b 00 00 00 07 80");
  // Other CSPs keep their own tables.
  csp(openRead(7), 17);
  EXPECT_EQ(csp(readT(7, 0, 1), 17).back(), 100);  // SCN of adapter 0, untouched
}

TEST_F(SimResponderTest, ReadIsCutToTheTable) {
  csp(openRead(1));
  // From offset 120 there are 8 bytes left of 128, so the reply is 20 + 8 = 28 bytes and its size
  // word says 8, not 1000. A read that starts past the end, at 129 in the session test, is refused
  // instead of cut.
  const Bytes got = csp(readT(1, 120, 1000));
  ASSERT_EQ(got.size(), 28u);
  EXPECT_EQ(toHex(Bytes(got.begin() + 12, got.begin() + 20)), "00 00 00 78 00 00 00 08");
}

TEST_F(SimResponderTest, WriteSizeMustMatchItsData) {
  csp(openWrite(1, 0, 16, 0));
  Bytes lying = writeT(1, 0, {1, 2, 3, 4});
  lying[19] = 5;  // claims 5 bytes, carries 4
  EXPECT_EQ(csp(lying)[4], 0x03);
}

Bytes scom(uint8_t op, uint32_t chip, uint32_t address, uint64_t data, uint64_t mask) {
  // The request is 44 bytes. Byte 12 marks the entry as valid and byte 13 is the operation: 0
  // reads, 1 writes and 2 writes under the mask. The data word starts at byte 28 and the mask at
  // byte 36.
  Bytes b = cspHead(1, 1, 0x28);
  appendBe32(&b, 0x00010000);
  b.insert(b.end(), {0x01, op, 0x00, 0x01});
  appendBe32(&b, chip);
  appendBe32(&b, address);
  appendBe32(&b, 0);
  appendBe64(&b, data);
  appendBe64(&b, mask);
  return b;
}

// The data word of the result entry at offset 44 of a SCOM reply.
uint64_t scomData(const Bytes& reply) {
  // The data is 16 bytes into the entry, at byte 60, highest byte first. at() throws on a reply
  // that is too short, so the test fails instead of reading past its end.
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | reply.at(44 + 16 + i);
  return v;
}

TEST_F(SimResponderTest, ScomReadWriteAndMask) {
  Bytes got = csp(scom(0, 2, 0x1000, 0, 0));
  // 44 bytes and then one result entry of 32.
  ASSERT_EQ(got.size(), 76u);
  EXPECT_EQ(got[4], 0x00);
  EXPECT_EQ(toHex(Bytes(got.begin() + 44, got.begin() + 60)),
            "01 00 00 01 00 00 00 02 00 00 10 00 00 00 00 00");
  EXPECT_EQ(scomData(got), 0x0123456789ABCDEFull);

  EXPECT_EQ(scomData(csp(scom(1, 6, 0x20, 0x1111222233334444ull, 0))), 0x1111222233334444ull);
  // Bits set in the mask come from the new data and the others stay: 33334444 under mask ffff0000
  // becomes ffff4444. The reply already holds the merged value, and the read after it shows that
  // it was stored.
  EXPECT_EQ(scomData(csp(scom(2, 6, 0x20, 0xFFFFFFFFFFFFFFFFull, 0x00000000FFFF0000ull))),
            0x11112222FFFF4444ull);
  EXPECT_EQ(scomData(csp(scom(0, 6, 0x20, 0, 0))), 0x11112222FFFF4444ull);
  EXPECT_EQ(scomData(csp(scom(0, 6, 0x20, 0, 0), 17)), 0u);  // another CSP
}

TEST_F(SimResponderTest, ScomErrors) {
  struct Case {
    const char* name;
    Bytes packet;
    uint8_t status;
    size_t size;
  };
  Bytes invalid = scom(0, 2, 0x1000, 0, 0);
  // Clears the byte that marks the entry as valid.
  invalid[12] = 0;
  const Case cases[] = {
      {"chip without SCOM", scom(0, 4, 0x1000, 0, 0), 0x02, 76},
      {"unknown operation", scom(3, 2, 0x1000, 0, 0), 0x03, 76},
      {"entry not valid", invalid, 0x03, 76},
      {"cut short", chop(invalid), 0x03, 8},
  };
  for (const Case& c : cases) {
    const Bytes got = csp(c.packet);
    ASSERT_EQ(got.size(), c.size) << c.name;
    EXPECT_EQ(got[4], c.status) << c.name;
    // A packet that is cut short gets the 8-byte head alone, so byte 44 exists only in the longer
    // replies.
    if (c.size == 76) {
      EXPECT_EQ(got[44], 0) << c.name << ": the result entry is not valid";
    }
  }
}

TEST_F(SimResponderTest, FrameUpdateWindowAndTrace) {
  Bytes set = cspHead(2, 9, 2);
  // The frame number is two bytes after the head. Without them, as in the last line of this group,
  // the set is refused with 03.
  set.insert(set.end(), {0x0A, 0xBC});
  EXPECT_EQ(csp(set)[4], 0x00);
  EXPECT_EQ(toHex(csp(cspHead(1, 9, 2))), "80 00 00 00 00 01 09 02 0a bc");
  EXPECT_EQ(csp(cspHead(2, 9, 2))[4], 0x03);  // set without the frame

  Bytes open = cspHead(1, 7, 0x51);
  open.insert(open.end(), {0, 0, 0, 60});
  EXPECT_EQ(csp(open)[4], 0x00);
  // The first close ends the window opened just above; the second finds none open and gets 04.
  EXPECT_EQ(csp(cspHead(1, 7, 0x52))[4], 0x00);
  EXPECT_EQ(csp(cspHead(1, 7, 0x52))[4], 0x04);

  const Bytes trace = csp(cspHead(1, 1, 0x40));
  // The text lies between the 8-byte head and a closing zero byte, so both are left out.
  const std::string text(trace.begin() + 8, trace.end() - 1);
  // The length is that of the request packet: 8 bytes of head and 2 of frame number. Refused
  // commands are traced as well, as the second close shows with status 04.
  EXPECT_NE(text.find("cmd 02 09 02 len 10 status 00"), std::string::npos) << text;
  EXPECT_NE(text.find("cmd 01 07 52 len 8 status 04"), std::string::npos) << text;
  EXPECT_EQ(trace.back(), 0);
}

// Random requests, biased towards the known opcodes and vports so that every
// handler sees short, long and malformed packets. Replies must stay within
// the payload area and say their own length.
TEST_F(SimResponderTest, RandomRequestsGetWellFormedReplies) {
  // A new seed on each run, so different requests are tried each time. Each failure message names
  // it; putting that number here repeats the run.
  const uint32_t seed = std::random_device{}();
  std::mt19937 rng(seed);
  const uint8_t majors[] = {0x10, 0x20, 0x40, 0x50, 0x80, 0x90, 0xA0, 0xB0, 0x07};
  const uint32_t vports[] = {0, 8, 9, 16, 17, 18, 40, 12345};
  // Takes the table by reference, so it stays an array and sizeof can give its element count.
  auto pick = [&](auto& table) { return table[rng() % (sizeof table / sizeof table[0])]; };
  for (int i = 0; i < 20000; ++i) {
    // About a third of the payloads may be as long as 2000 bytes, the size of the payload area;
    // the rest stay under 48, near the lengths where the packet checks change their answer.
    Bytes payload(rng() % 3 == 0 ? rng() % 2001 : rng() % 48);
    // Three bytes in four are 0, 1 or 2, so that fields read as ids, offsets or sizes are often
    // small enough to pass the first checks.
    for (uint8_t& b : payload) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : rng() % 3);
    if (payload.size() >= 8 && rng() % 2) {  // a plausible CSP head
      const Bytes heads[] = {cspHead(1, 1, 0x28), cspHead(1, 8, 0x19), cspHead(2, 8, 0x19),
                             cspHead(1, 8, 0x1B), cspHead(1, 8, 0x1C), cspHead(2, 8, 0x1B),
                             cspHead(1, 1, 0x40), cspHead(2, 9, 2)};
      const Bytes& h = pick(heads);
      std::copy(h.begin(), h.end(), payload.begin());
    }
    // Comes after the CSP head has been copied in and may overwrite its first byte, which gives
    // BPA commands 0x71 and 0x63 and also damaged CSP heads.
    if (!payload.empty() && rng() % 2) payload[0] = rng() % 2 ? 0x71 : 0x63;
    // Byte 5 is the DCA major in a JTAG packet; 0x02 is the value that lets it get as far as the
    // minor.
    if (payload.size() > 6 && rng() % 2) payload[5] = 0x02;
    const uint8_t minor = static_cast<uint8_t>(rng() % 2 ? rng() : 0x10 + rng() % 0x50);
    HsMessage req = request(pick(majors), minor, pick(vports), payload, 0xFF);
    // Four client ids, so registrations repeat and meet those already made.
    const bool answered = ask(req, rng() % 4);
    // Some random packets are taken as DCA acknowledgements and have no reply to check.
    if (!answered) continue;
    ASSERT_GE(reply.payload_len, 0) << "seed " << seed << ", request " << i;
    ASSERT_LE(reply.payload_len, 2000) << "seed " << seed << ", request " << i;
    ASSERT_EQ(reply.hsGetHdrPtr()->getLength(), reply.payload_len)
        << "seed " << seed << ", request " << i;
    ASSERT_EQ(reply.hsGetHdrPtr()->getBop(), HS_BOP) << "seed " << seed << ", request " << i;
  }
  // Printed after a run that passed too, so that it can be repeated.
  std::printf("seed %u\n", seed);
}

}  // namespace
}  // namespace rackd_sim
