// Exact wire bytes and announcements of every request the client sends.

#include <fcntl.h>
#include <sys/time.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "client_fixture.h"

namespace {

// One row of the wire test: a call on the client, the exact bytes it must write and the exact text
// it must print, with an empty text for a silent request. The name also becomes part of the test's
// name, so it must be unique and hold only letters, digits and underscores.
struct SendCase {
  const char* name;
  std::function<void(ZulTest&)> send;
  Bytes wire;
  std::string printed;
};

// googletest finds this by argument-dependent lookup and prints the row's name in its reports
// instead of a dump of the object's bytes.
void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

Bytes queryHeader(uint8_t minor, uint8_t length) { return hsHeader(0x10, minor, length); }

// BPA commands carry 0xFF in header byte 12, where CSP commands have 0. The BpaNop row spells the
// same header out byte by byte, so the helper itself is checked against literal bytes.
Bytes bpaHeader(uint8_t length, uint32_t vport = 8) {
  Bytes h = hsHeader(0x80, 0x54, length, vport, 0xFF);
  return h;
}

Bytes cspHeader(uint8_t length, uint32_t vport = 8) { return hsHeader(0x40, 0x57, length, vport); }

// "80 0 0 0 0 1 1 4 " style announcement of the given bytes.
std::string announced(const char* prefix, const Bytes& b) {
  std::string s = prefix;
  // Room for the longest piece, "ff " with its terminating null.
  char buf[4];
  for (uint8_t v : b) {
    // There is no zero padding, so 0A 00 is announced as "a 0 ". The space after the last byte
    // stays in front of the newline.
    snprintf(buf, sizeof buf, "%x ", v);
    s += buf;
  }
  return s + "\n";
}

Bytes bpa(const std::string& hex) { return hexBytes(hex); }

// Derives all three expectations from one hex string, so header length, payload and announcement
// cannot disagree. "63 00 0F FF" gives length 4, those four bytes after the header, and the text
// "63 0 f ff ". The length is narrowed to one byte, so a row's command may hold at most 255 bytes.
SendCase bpaCase(const char* name, std::function<void(ZulTest&)> send, const std::string& cmd) {
  Bytes b = bpa(cmd);
  return {name, std::move(send), bpaHeader(static_cast<uint8_t>(b.size())) + b,
          announced("Sending BPA Command: ", b)};
}

// The CSP counterpart of bpaCase, with the same 255-byte limit. The command string must include
// the eight-byte head, because nothing is added to it here.
SendCase cspCase(const char* name, std::function<void(ZulTest&)> send, const std::string& cmd) {
  Bytes b = hexBytes(cmd);
  return {name, std::move(send), cspHeader(static_cast<uint8_t>(b.size())) + b,
          announced("Sending CSP Command: ", b)};
}

// Rows that use bpaCase or cspCase check the announcement too. The rows written out in full are
// either silent or pin header and text literally, independent of the helpers.
std::vector<SendCase> sendCases() {
  // Four different bytes, so a wrong byte order shows up: the hardware-server requests must carry
  // 0D 0C 0B 0A.
  const uint32_t ip = 0x0A0B0C0D;
  // A 64-bit value that goes out as eight bytes, low byte first. With the four-byte value before
  // it the payload is 12 bytes, and the mask request adds four more to make 16.
  const uint64_t start = 0x0000000100000001ull;
  return {
      // Hardware-server requests: silent, little-endian numbers.
      {"LocalBpaQuery", [](ZulTest& z) { z.sendLocalBpaQuery(); },
       hexBytes("AB AB AB AB 10 11 00 00") + zeros(22), ""},
      {"LocalCspQuery", [](ZulTest& z) { z.sendLocalCspQuery(); }, queryHeader(0x14, 0), ""},
      {"GlobalBpaQuery", [](ZulTest& z) { z.sendGlobalBpaQuery(); }, queryHeader(0x1A, 0), ""},
      {"GlobalCspQuery", [](ZulTest& z) { z.sendGlobalCspQuery(); }, queryHeader(0x17, 0), ""},
      {"VportQueryAnyMinor", [](ZulTest& z) { z.sendVportQuery(0xEE); }, queryHeader(0xEE, 0), ""},
      {"GlobalIPQuery", [](ZulTest& z) { z.sendGlobalIPQuery(); }, queryHeader(0x26, 0), ""},
      {"RemoteBpaQuery", [=](ZulTest& z) { z.sendRemoteBpaQuery(ip); },
       queryHeader(0x2C, 4) + hexBytes("0D 0C 0B 0A"), ""},
      {"RemoteCspQuery", [=](ZulTest& z) { z.sendRemoteCspQuery(ip); },
       queryHeader(0x29, 4) + hexBytes("0D 0C 0B 0A"), ""},
      {"VekMtmsQuery", [=](ZulTest& z) { z.sendVekMtmsQuery(ip); },
       queryHeader(0x2F, 4) + hexBytes("0D 0C 0B 0A"), ""},
      {"RemoteQuery", [=](ZulTest& z) { z.sendRemoteQuery(0x42, 1); },
       queryHeader(0x42, 4) + hexBytes("01 00 00 00"), ""},
      {"ZulRegistration", [=](ZulTest& z) { z.sendZulRegistrationRequest(0x01010101, start); },
       hsHeader(0x20, 0x31, 12) + hexBytes("01 01 01 01 01 00 00 00 01 00 00 00"), ""},
      {"ElRegistration", [=](ZulTest& z) { z.sendElRegistrationRequest(ip, start); },
       hsHeader(0x20, 0x37, 12) + hexBytes("0D 0C 0B 0A 01 00 00 00 01 00 00 00"), ""},
      {"RegistrationMask", [=](ZulTest& z) { z.sendRegistrationMaskRequest(ip, start, 0x1f); },
       hsHeader(0x20, 0x40, 16) + hexBytes("0D 0C 0B 0A 01 00 00 00 01 00 00 00 1F 00 00 00"), ""},

      // BPA commands: cage 0xFF in the header, big-endian inside.
      {"BpaNop", [](ZulTest& z) { z.sendBpaNop(8); },
       hexBytes("AB AB AB AB 80 54 02 00 08 00 00 00 FF 00") + zeros(16) + hexBytes("0A 00"),
       "Sending BPA Command: a 0 \n"},
      bpaCase(
          "BpaSetFrame", [](ZulTest& z) { z.sendBpaSetFrame(8, 0x0FFF); }, "63 00 0F FF"),
      bpaCase(
          "BpaGetFrame", [](ZulTest& z) { z.sendBpaGetFrame(8); }, "64 00"),
      bpaCase(
          "BpaSetMtmsFull", [](ZulTest& z) { z.sendBpaSetMtms(8, "5555-0A1LM09876"); },
          "32 00 FF 01 00 35 35 35 35 2D 30 41 31 4C 4D 30 39 38 37 36"),
      bpaCase(
          "BpaSetMtmsPadded", [](ZulTest& z) { z.sendBpaSetMtms(8, "5555"); },
          "32 00 FF 01 00 35 35 35 35 30 30 30 30 30 30 30 30 30 30 30"),
      bpaCase(
          "BpaSetMtmsCut", [](ZulTest& z) { z.sendBpaSetMtms(8, "5555-0A1LM09876XYZ"); },
          "32 00 FF 01 00 35 35 35 35 2D 30 41 31 4C 4D 30 39 38 37 36"),
      bpaCase(
          "BpaGetMtms", [](ZulTest& z) { z.sendBpaGetMtms(8); }, "31 00 FF 01 00 00 0F"),
      bpaCase(
          "JtagRead", [](ZulTest& z) { z.sendJtagCommand(8, false, 3, 0x0F, 0x1234, 0xFFFF); },
          "71 00 03 00 00 02 72 00 0F 01 01 00 00 00 00 12 34"),
      bpaCase(
          "JtagWrite", [](ZulTest& z) { z.sendJtagCommand(8, true, 17, 0xFF, 0x0010, 0xDEADBEEF); },
          "71 00 11 00 00 02 77 00 FF 03 01 00 00 00 00 00 10 DE AD BE EF"),
      bpaCase(
          "BpaDebug",
          [](ZulTest& z) {
            // A debug command passes the caller's bytes through unchanged, and the length comes
            // only from the last argument.
            const uint8_t b[] = {0x0A, 0x00, 0x7F};
            z.sendBpaDebug(8, b, 3);
          },
          "0A 00 7F"),

      // CSP commands: the eight-byte head, cage 0.
      cspCase(
          "CspCecName", [](ZulTest& z) { z.sendCspCecName(8); }, "80 00 00 00 00 01 01 02"),
      cspCase(
          "CspCecMtms", [](ZulTest& z) { z.sendCspCecMtms(8); }, "80 00 00 00 00 01 01 03"),
      {"CspGetCage", [](ZulTest& z) { z.sendCspGetCage(8); },
       cspHeader(8) + hexBytes("80 00 00 00 00 01 01 04"),
       "Sending CSP Command: 80 0 0 0 0 1 1 4 \n"},
      cspCase(
          "CspDumpTrace", [](ZulTest& z) { z.sendCspDumpTrace(8); }, "80 00 00 00 00 01 01 40"),
      cspCase(
          "CspSetFrame", [](ZulTest& z) { z.sendCspSetFrame(8, 0x0102); },
          "80 00 00 00 00 02 09 02 01 02"),
      cspCase(
          "CspGetFrame", [](ZulTest& z) { z.sendCspGetFrame(8); }, "80 00 00 00 00 01 09 02"),
      cspCase(
          "CspOpenUpdateWindow", [](ZulTest& z) { z.sendCspOpenUpdateWindow(8, 300); },
          "80 00 00 00 00 01 07 51 00 00 01 2C"),
      cspCase(
          "CspCloseUpdateWindow", [](ZulTest& z) { z.sendCspCloseUpdateWindow(8); },
          "80 00 00 00 00 01 07 52"),
      cspCase(
          "CspOpenReadTable", [](ZulTest& z) { z.sendCspOpenReadTable(8, 7, 64); },
          "80 00 00 00 00 01 08 1B 00 00 00 07 00 00 00 40"),
      cspCase(
          "CspOpenWriteTableAllFlags",
          [](ZulTest& z) { z.sendCspOpenWriteTable(8, 5, 0x10, 64, true, true, true, true); },
          "80 00 00 00 00 01 08 1C 00 00 00 05 00 00 00 10 00 00 00 40 C3"),
      cspCase(
          "CspOpenWriteTableNoFlags",
          [](ZulTest& z) { z.sendCspOpenWriteTable(8, 5, 0, 64, false, false, false, false); },
          "80 00 00 00 00 01 08 1C 00 00 00 05 00 00 00 00 00 00 00 40 00"),
      cspCase(
          "CspReadTable", [](ZulTest& z) { z.sendCspReadTable(8, 7, 0, 64); },
          "80 00 00 00 00 01 08 19 00 00 00 07 00 00 00 00 00 00 00 40"),
      cspCase(
          "CspWriteTable",
          [](ZulTest& z) {
            // The command is the eight-byte head, then table 7, offset 2 and size 4 as big-endian
            // 32-bit numbers, then the data: 8 + 12 + 4 = 24 bytes.
            const uint8_t d[] = {0x00, 0x01, 0x02, 0x03};
            z.sendCspWriteTable(8, 7, 2, 4, d);
          },
          "80 00 00 00 00 02 08 19 00 00 00 07 00 00 00 02 00 00 00 04 00 01 02 03"),
      cspCase(
          "CspCloseWriteTableCommit", [](ZulTest& z) { z.sendCspCloseWriteTable(8, 7, true); },
          "80 00 00 00 00 02 08 1B 00 00 00 07 01"),
      cspCase(
          "CspCloseWriteTableDiscard", [](ZulTest& z) { z.sendCspCloseWriteTable(8, 7, false); },
          "80 00 00 00 00 02 08 1B 00 00 00 07 FF"),
      cspCase(
          "CspCloseReadTable", [](ZulTest& z) { z.sendCspCloseReadTable(8, 7); },
          "80 00 00 00 00 02 08 1B 00 00 00 07 80"),
      cspCase(
          "CspDebug",
          [](ZulTest& z) {
            // These are the same bytes that sendCspCecName produces. The pass-through adds no head
            // of its own, so the caller has to supply all eight bytes.
            const uint8_t b[] = {0x80, 0, 0, 0, 0, 1, 1, 2};
            z.sendCspDebug(8, b, 8);
          },
          "80 00 00 00 00 01 01 02"),
      cspCase(
          "ScomReadSma6", [](ZulTest& z) { z.sendScomCommand(8, 0, 6, 0x1F, 0, 0); },
          "80 00 00 00 00 01 01 28 00 01 00 00 01 00 00 01 00 00 00 0C 00 00 00 1F "
          "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
      cspCase(
          "ScomWriteUnderMask",
          [](ZulTest& z) {
            // The second argument, 2, appears as the 02 in "01 02 00 01". The chip number is
            // translated before it is sent: 0 goes out as 02, and the neighbouring rows show 6 as
            // 0C and 7 as 0D. Address, data and mask are big-endian and have distinct bytes, so a
            // swap or reversal would be noticed.
            z.sendScomCommand(8, 2, 0, 0x12345678, 0x0102030405060708ull, 0xF0E0D0C0B0A09080ull);
          },
          "80 00 00 00 00 01 01 28 00 01 00 00 01 02 00 01 00 00 00 02 12 34 56 78 "
          "00 00 00 00 01 02 03 04 05 06 07 08 F0 E0 D0 C0 B0 A0 90 80"),
      cspCase(
          "ScomSma7", [](ZulTest& z) { z.sendScomCommand(8, 1, 7, 0, 0, 0); },
          "80 00 00 00 00 01 01 28 00 01 00 00 01 01 00 01 00 00 00 0D 00 00 00 00 "
          "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),

      // The malformed probe: four bytes, nothing printed.
      {"BadBop", [](ZulTest& z) { z.sendBadBop(); }, hexBytes("AB AB AB AC"), ""},
  };
}

// ClientFixture is already a test class, so only the parameter interface is added. Deriving from
// TestWithParam as well would bring in a second Test base.
class ClientSendTest : public ClientFixture, public ::testing::WithParamInterface<SendCase> {};

TEST_P(ClientSendTest, WireBytesAndAnnouncement) {
  const SendCase& c = GetParam();
  // The capture has to be in place before the call, since the announcement is printed during it.
  CaptureCout cap;
  c.send(client_);
  EXPECT_EQ(toHex(c.wire), toHex(sent())) << c.name;
  EXPECT_EQ(c.printed, cap.take()) << c.name;
  EXPECT_NE(0, client_.out_timestamp.tv_sec) << c.name << ": the send time is recorded";
  EXPECT_EQ(0u, client_.requests_refused) << c.name;
  // The client is new for each test, so exactly one request must have been counted. This holds for
  // the silent requests and the four-byte probe as well.
  EXPECT_EQ(1u, client_.requests_sent) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Requests, ClientSendTest, ::testing::ValuesIn(sendCases()),
                         [](const ::testing::TestParamInfo<SendCase>& i) { return i.param.name; });

// Sequences: each message is its own request.
TEST_F(ClientFixture, ClearScratchPadSendsOpenWriteThenCommit) {
  CaptureCout cap;
  // Sends two requests from one call: open table 7 for writing, then close it with commit. No data
  // is written in between.
  client_.sendCspClearScratchPad(8);
  // Table 7, offset 0, size 64 and a flags byte of 41, which lies between the C3 and 00 of the
  // all-flags and no-flags rows. Head, three numbers and flags make 8 + 12 + 1 = 21 bytes.
  const Bytes open = hexBytes("80 00 00 00 00 01 08 1C 00 00 00 07 00 00 00 00 00 00 00 40 41");
  const Bytes close = hexBytes("80 00 00 00 00 02 08 1B 00 00 00 07 01");
  // Each command has its own 30-byte header with its own length. A single header over both would
  // fail here.
  EXPECT_EQ(toHex(cspHeader(21) + open + cspHeader(13) + close), toHex(sent()));
}

TEST_F(ClientFixture, ReadScratchPadSendsThreeRequests) {
  CaptureCout cap;
  // Opens table 7 for reading, reads 64 bytes from offset 0 and closes it. The test reads the
  // peer's end only after the call has returned, so the method must not wait for a reply between
  // the steps.
  client_.sendCspReadScratchPad(8);
  const Bytes open = hexBytes("80 00 00 00 00 01 08 1B 00 00 00 07 00 00 00 40");
  const Bytes read = hexBytes("80 00 00 00 00 01 08 19 00 00 00 07 00 00 00 00 00 00 00 40");
  const Bytes close = hexBytes("80 00 00 00 00 02 08 1B 00 00 00 07 80");
  EXPECT_EQ(toHex(cspHeader(16) + open + cspHeader(20) + read + cspHeader(13) + close),
            toHex(sent()));
  const std::string printed = cap.take();
  // Each announcement ends in one newline, so three newlines mean that all three commands were
  // announced.
  EXPECT_EQ(3, std::count(printed.begin(), printed.end(), '\n'));
}

// Refused commands print their message and leave the wire and the send time alone.
struct RefusedCase {
  // Like SendCase but without wire bytes, as a refused command must write none.
  const char* name;
  std::function<void(ZulTest&)> send;
  std::string printed;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class ClientRefusedTest : public ClientFixture,
                          public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(ClientRefusedTest, NothingSent) {
  const RefusedCase& c = GetParam();
  CaptureCout cap;
  // The check of the arguments must come before the first write, since a header already sent would
  // leave the server waiting for a payload.
  c.send(client_);
  EXPECT_EQ(c.printed, cap.take()) << c.name;
  EXPECT_TRUE(sent().empty()) << c.name;
  EXPECT_EQ(0, client_.out_timestamp.tv_sec) << c.name;
  // Counted as refused, so the interpreter does not wait for a reply.
  EXPECT_EQ(1u, client_.requests_refused) << c.name;
  // A refusal raises requests_refused and leaves requests_sent at 0. Counting it in both would
  // make it look as if a reply were due.
  EXPECT_EQ(0u, client_.requests_sent) << c.name;
}

// Each row sits at or beyond a limit. Chip 8 is the first invalid number, and 0xFFFFFFFF would
// pass a check for "at most 7" if it were read as a signed -1.
INSTANTIATE_TEST_SUITE_P(
    Requests, ClientRefusedTest,
    ::testing::Values(
        RefusedCase{"ScomSma8", [](ZulTest& z) { z.sendScomCommand(8, 0, 8, 0, 0, 0); },
                    "Invalid SCOM chip number! Chip number must be between 0 and 7.\n"},
        RefusedCase{"ScomSmaHuge", [](ZulTest& z) { z.sendScomCommand(8, 0, 0xFFFFFFFF, 0, 0, 0); },
                    "Invalid SCOM chip number! Chip number must be between 0 and 7.\n"},
        RefusedCase{"WriteTableTooLong",
                    [](ZulTest& z) {
                      // One byte more than the 2028 allowed. The pointer is valid for the whole
                      // length, so the size alone causes the refusal.
                      static uint8_t data[2029];
                      z.sendCspWriteTable(8, 7, 0, sizeof data, data);
                    },
                    "Invalid write size! At most 2028 data bytes fit in one CSP WRITE TABLE "
                    "command.\n"},
        RefusedCase{"NegativeLength",
                    [](ZulTest& z) {
                      uint8_t b[1] = {0};
                      z.sendBpaDebug(8, b, -1);
                    },
                    "Invalid command length! A pass-through command holds 0 to 65535 bytes.\n"},
        RefusedCase{"LengthPastHeaderField",
                    [](ZulTest& z) {
                      // Too long for the 16-bit length field. Cut down to 16 bits it would be
                      // announced as 70000 - 65536 = 4464 bytes, and the server would take the
                      // rest for new messages.
                      static uint8_t b[70000];
                      z.sendCspDebug(8, b, sizeof b);
                    },
                    "Invalid command length! A pass-through command holds 0 to 65535 bytes.\n"}),
    [](const ::testing::TestParamInfo<RefusedCase>& i) { return i.param.name; });

// The largest write-table command exceeds the message's 2000-byte payload
// area; its header must still announce every byte that follows.
TEST_F(ClientFixture, LongWriteTableKeepsItsTrueLength) {
  // 2028 data bytes after the eight-byte head and three four-byte numbers make a command of 2048
  // bytes.
  std::vector<uint8_t> data(CSP_WRITE_TABLE_MAX_DATA, 0x5A);
  CaptureCout cap;
  client_.sendCspWriteTable(8, 7, 0, CSP_WRITE_TABLE_MAX_DATA, data.data());
  const Bytes wire = sent();
  // Fatal on purpose, because the checks below index into wire and need it to be long enough.
  ASSERT_EQ(30u + 2048u, wire.size());
  EXPECT_EQ(0x00, wire[6]);  // 2048 = 0x0800, least significant byte first
  EXPECT_EQ(0x08, wire[7]);
  // The last byte is still data, so the part beyond the 2000-byte area was sent and not only
  // announced.
  EXPECT_EQ(0x5A, wire.back());
}

// A request larger than the socket buffer is completed, not cut.
TEST_F(ClientFixture, FullSocketBufferStillSendsWholeRequest) {
  int small = 4096;
  // The send buffer is made far smaller than the 60030-byte request, so the client cannot hand
  // everything to the kernel at once and has to carry on after a partial write.
  ASSERT_EQ(0, setsockopt(client_.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
  std::vector<uint8_t> cmd(60000);
  // Consecutive bytes differ by 7 and the pattern repeats only after 256 bytes, so most lost,
  // repeated or shifted pieces show up in the comparison.
  for (size_t i = 0; i < cmd.size(); ++i) cmd[i] = static_cast<uint8_t>(i * 7);
  Bytes received;
  // The peer has to be drained while the client is sending. Reading only afterwards would leave
  // the sender stuck on a full buffer.
  std::thread reader([&] {
    uint8_t buf[4096];
    while (received.size() < 30 + cmd.size()) {
      // If the request is cut short, the ten-second limit ends the loop and the size check fails,
      // instead of the test hanging.
      struct pollfd p = {peer_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      ssize_t r = read(peer_, buf, sizeof buf);
      if (r <= 0) break;
      received.insert(received.end(), buf, buf + r);
    }
  });
  {
    std::ostringstream sink;
    std::streambuf* old = std::cout.rdbuf(sink.rdbuf());
    client_.sendBpaDebug(8, cmd.data(), static_cast<int>(cmd.size()));
    // The old buffer must be restored before sink is destroyed, or std::cout would keep a dangling
    // pointer.
    std::cout.rdbuf(old);
  }
  // The reader fills received without a lock, so the thread must be joined before the vector is
  // examined.
  reader.join();
  ASSERT_EQ(30 + cmd.size(), received.size());
  EXPECT_TRUE(std::equal(cmd.begin(), cmd.end(), received.begin() + 30));
}

// Writing after the server has gone must neither kill the process nor
// disturb anything but the send time.
TEST_F(ClientFixture, SendAfterPeerClosedIsHarmless) {
  // Writing to a closed peer can raise SIGPIPE, which ends the process by default. The three calls
  // below cover the gathered write, the plain write and the two-part acknowledgement.
  closePeer();
  client_.sendLocalBpaQuery();
  client_.sendBadBop();
  client_.sendDcaAsyncAck(1, 2, 3, 4);
  // The send time is set even though nothing could be delivered, so it shows an attempt and not a
  // success.
  EXPECT_NE(0, client_.out_timestamp.tv_sec);
  EXPECT_TRUE(client_.in_queue.empty());
}

// Write boundaries, seen through a socket that keeps each write a record:
// a request is one gathered write, the probe one plain write, and the DCA
// acknowledgement two writes (header, then 17 payload bytes).
struct WritesCase {
  // One hex string for each expected write, in order. The spacing inside a string is only for
  // reading, as both sides are normalized through toHex.
  const char* name;
  std::function<void(ZulTest&)> send;
  std::vector<std::string> records;
};

void PrintTo(const WritesCase& c, std::ostream* os) { *os << c.name; }

class ClientWritesTest : public ::testing::TestWithParam<WritesCase> {
 protected:
  void SetUp() override {
    int sv[2];
    // SOCK_SEQPACKET keeps record boundaries, so one recv returns one write. A stream socket could
    // merge the header and payload of the acknowledgement and hide the difference.
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv));
    peer_ = sv[1];
    // The client works on one end of the pair and the test reads the other. TearDown closes both.
    client_.useSocket(sv[0]);
  }
  void TearDown() override {
    close(client_.fd);
    close(peer_);
  }
  std::vector<std::string> records() {
    std::vector<std::string> out;
    uint8_t buf[4096];
    for (;;) {
      // MSG_DONTWAIT ends the loop once no record is left, which is enough because the send has
      // already returned. A record longer than buf would be cut, so the rows must stay below 4096
      // bytes.
      ssize_t r = recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
      if (r <= 0) break;
      out.push_back(toHex(Bytes(buf, buf + r)));
    }
    return out;
  }
  ZulTest client_{"localhost", 8877, 0xdeadbeef};
  int peer_ = -1;
};

TEST_P(ClientWritesTest, OneRecordPerWrite) {
  CaptureCout cap;
  GetParam().send(client_);
  std::vector<std::string> expected;
  for (const std::string& r : GetParam().records) expected.push_back(toHex(hexBytes(r)));
  // Comparing whole vectors checks the number, order and boundaries of the writes together with
  // their bytes.
  EXPECT_EQ(expected, records()) << GetParam().name;
}

// In the DcaAsyncAck row 0x01020304 goes into the header low byte first, 5 appears in both the
// header and the payload, and 0A and 0B end the payload. The header announces 0x11 = 17 bytes,
// although they follow in a separate write.
INSTANTIATE_TEST_SUITE_P(
    Requests, ClientWritesTest,
    ::testing::Values(WritesCase{"QueryWithoutPayload",
                                 [](ZulTest& z) { z.sendLocalCspQuery(); },
                                 {"AB AB AB AB 10 14 00 00 00 00 00 00 00 00 "
                                  "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"}},
                      WritesCase{"RemoteQuery",
                                 [](ZulTest& z) { z.sendRemoteCspQuery(0x0A0B0C0D); },
                                 {"AB AB AB AB 10 29 04 00 00 00 00 00 00 00 "
                                  "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 0D 0C 0B 0A"}},
                      WritesCase{"BpaNop",
                                 [](ZulTest& z) { z.sendBpaNop(8); },
                                 {"AB AB AB AB 80 54 02 00 08 00 00 00 FF 00 "
                                  "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 0A 00"}},
                      WritesCase{"BadBop", [](ZulTest& z) { z.sendBadBop(); }, {"AB AB AB AC"}},
                      WritesCase{"DcaAsyncAck",
                                 [](ZulTest& z) { z.sendDcaAsyncAck(0x0A, 0x0B, 0x01020304, 5); },
                                 {"AB AB AB AB 80 51 11 00 04 03 02 01 05 00 "
                                  "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
                                  "71 00 05 00 00 02 41 00 00 01 00 00 00 00 00 0A 0B"}}),
    [](const ::testing::TestParamInfo<WritesCase>& i) { return i.param.name; });

// Construction opens no connection, as fd stays at -1 until a socket is supplied. The zero
// timestamps matter to the other tests, which take a non-zero tv_sec as proof that something was
// sent or received.
TEST(ClientConstruction, FreshObject) {
  ZulTest z("somewhere", 1234, 0xdeadbeef);
  EXPECT_TRUE(z.in_queue.empty());
  EXPECT_EQ(ZUL_HEADER, z.packet_mode);
  EXPECT_EQ(START_UP, z.state);
  EXPECT_EQ(-1, z.fd) << "not connected";
  EXPECT_EQ(0, z.out_timestamp.tv_sec);
  EXPECT_EQ(0, z.out_timestamp.tv_usec);
  EXPECT_EQ(0, z.in_timestamp.tv_sec);
  EXPECT_EQ(0, z.in_timestamp.tv_usec);
  EXPECT_FALSE(z.auto_ack_dca);
  EXPECT_EQ("somewhere", z.hostname);
  EXPECT_EQ(1234, z.port);
  EXPECT_EQ(0xdeadbeefu, z.my_ip);
}

}  // namespace
