/*
 * Builds hardware-server requests, writes them to a non-blocking TCP socket, and cuts the received
 * byte stream back into messages that can be printed decoded. A connection has to be set by
 * openSocket() or useSocket() first. Request methods pair a header with a payload and end in
 * putRequest(), which writes both within one time limit and counts the outcome. On the way in,
 * packageMessages() reads into recv_stage, frameStaged() assembles message_buffer across reads and
 * fills in_queue, and parseResponse(), skipResponse() or getResponse() takes the oldest entry. A
 * request cut part-way sets connection_cut, after which nothing more is sent or read.
 */
#include "zul_test.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>

#include "byte_order.h"
#include "csp_constants.h"

namespace {

// Kept as int because the receive path compares it with signed offsets and counts.
constexpr int kHeaderSize = static_cast<int>(HS_HEADER_SIZE);
constexpr int kPayloadArea = BaseMessage::kPayloadAreaSize;

// A request that meets a full socket buffer waits this long in all for room
// before it is given up.
constexpr int kWriteWaitMs = 5000;

// Byte-dump layout: a space after every fourth byte, a line break after
// every 36th, continuation lines indented under the first byte.
constexpr int kDumpGroup = 4;
// A multiple of kDumpGroup (9 groups of 4), so a line break falls at the end of a group and never
// inside one.
constexpr int kDumpLine = 36;
constexpr const char* kDumpIndent = "                ";  // 16 spaces

// CSP head: function id, node id, sequence, pad, status, opcode, class, command.
constexpr int kCspHeadSize = 8;
constexpr uint8_t kCspClassCec = 0x01;
constexpr uint8_t kCspClassUpdateWindow = 0x07;
constexpr uint8_t kCspClassTable = 0x08;
constexpr uint8_t kCspClassFrame = 0x09;
constexpr uint8_t kCspCecName = 0x02;
constexpr uint8_t kCspCecMtms = 0x03;
constexpr uint8_t kCspGetCage = 0x04;
constexpr uint8_t kCspScom = 0x28;
constexpr uint8_t kCspDumpTrace = 0x40;
constexpr uint8_t kCspFrame = 0x02;
constexpr uint8_t kCspOpenUpdateWindow = 0x51;
constexpr uint8_t kCspCloseUpdateWindow = 0x52;
// Reads with GET_OPCODE and writes with SET_OPCODE, so a reply can be told apart only by looking
// at the opcode as well as the command. The value 0x1B below is shared in the same way by
// open-read and close.
constexpr uint8_t kCspReadWriteTable = 0x19;
constexpr uint8_t kCspOpenReadTableCmd = 0x1B;   // with GET_OPCODE
constexpr uint8_t kCspOpenWriteTableCmd = 0x1C;  // with GET_OPCODE
constexpr uint8_t kCspCloseTableCmd = 0x1B;      // with SET_OPCODE

// Close kinds (byte 12 of a close-table command).
constexpr uint8_t kCloseCommit = 0x01;
constexpr uint8_t kCloseDiscard = 0xFF;
constexpr uint8_t kCloseRead = 0x80;

// Open-write-table flags.
constexpr uint8_t kWriteToStorage = 0x01;
// Each flag is its own bit, so they combine by OR into one byte: storage plus zero-fill gives 0x01
// | 0x40 = 0x41.
constexpr uint8_t kWriteToHardware = 0x02;
constexpr uint8_t kInitializeWithZeros = 0x40;
constexpr uint8_t kForceOpen = 0x80;

// The table is 8 records of 8 bytes, which is the 64 of kScratchpadSize. In a read reply the
// records start at byte 20, so the last one covers bytes 76 to 83. The three numbers have to
// change together.
constexpr uint32_t kScratchpadFile = 7;
constexpr uint32_t kScratchpadSize = 64;
constexpr int kScratchpadRecords = 8;
constexpr int kScratchpadOffset = 20;
constexpr int kScratchpadRecordSize = 8;

// BPA commands.
constexpr uint8_t kBpaSetFrame = 0x63;
constexpr uint8_t kBpaGetFrame = 0x64;
constexpr uint8_t kBpaSetMtms = 0x32;
constexpr uint8_t kBpaGetMtms = 0x31;
constexpr size_t kMtmsSize = 15;

// SCOM request: CSP head, four fixed bytes, one 32-byte entry.
constexpr int kScomRequestSize = 44;
// The entry fills bytes 12 to 43 of the request, but the decoder looks for it from byte 44 of the
// reply.
constexpr int kScomEntryOffset = 12;
constexpr int kScomReplyEntryOffset = 44;

// A write is longer than a read by exactly the four bytes of the register value.
constexpr int kJtagReadSize = 17;
constexpr int kJtagWriteSize = 21;
constexpr int kDcaAckSize = 17;

// 2048 - 20 leaves 2028 data bytes. The same number is spelled out in the kWriteTableTooLong text,
// which the assertion below does not cover.
constexpr int kCspWriteTableBuffer = 2048;
constexpr int kCspWriteTableHead = 20;
static_assert(kCspWriteTableBuffer - kCspWriteTableHead == CSP_WRITE_TABLE_MAX_DATA,
              "write-table data limit");

// Also what unitFromLocation() returns when it finds no unit. As 255 is not in the unit table,
// cageFromUnit() then yields the same value again.
constexpr uint8_t kNoCage = 0xFF;

// Every message this file prints on its own account.
enum class Msg {
  kNoHost,
  kNoConnect,
  kSocketOpen,
  kBadScomChip,
  kBadLength,
  kWriteTableTooLong,
  // The texts of kNotSent and kCut are printf formats. Their placeholders must match, in order and
  // type, the arguments putRequest() passes: total and wait for the first; written, total and wait
  // for the second.
  kNotSent,
  kCut,
  kAfterCut,
};

// Without a default case, a compiler's switch warning can point at a Msg that was added without a
// text. The empty string is reached only by a value outside the cases.
const char* text(Msg m) {
  switch (m) {
    case Msg::kNoHost:
      return "error : unable to resolve hostname";
    case Msg::kNoConnect:
      return "Failed to connect to socket";
    case Msg::kSocketOpen:
      return "Socket Open.";
    case Msg::kBadScomChip:
      return ZUL_INVALID_SCOM_CHIP_TEXT;
    case Msg::kBadLength:
      return "Invalid command length! A pass-through command holds 0 to 65535 bytes.";
    case Msg::kWriteTableTooLong:
      return "Invalid write size! At most 2028 data bytes fit in one CSP WRITE TABLE command.";
    case Msg::kNotSent:
      return "Request not sent: the server took none of its %zu bytes within %d ms.";
    case Msg::kCut:
      return "Request cut after %zu of %zu bytes: the server took no more within %d ms; closing "
             "the connection.";
    case Msg::kAfterCut:
      return "Request not sent: the connection was closed after a cut request.";
  }
  return "";
}

void printLine(const char* s) { std::cout << s << std::endl; }

// Builds one output line and hands it to std::cout whole, followed by a
// newline and a flush.
class LineOut {
 public:
  LineOut& str(const char* s) {
    line_.append(s);
    return *this;
  }
  LineOut& chr(char c) {
    line_.push_back(c);
    return *this;
  }
  // Two digits at all times, high one first: 0x0A gives "0a". The dumps rely on this fixed width
  // to stay in columns.
  LineOut& h2(uint8_t v) {
    line_.push_back(kDigits[v >> 4]);
    line_.push_back(kDigits[v & 0xF]);
    return *this;
  }
  // Lower-case hexadecimal without leading zeros.
  LineOut& hex(uint8_t v) {
    // 0x0A gives "a", 0x00 gives "0" and 0x1F gives "1f".
    if (v >= 0x10) line_.push_back(kDigits[v >> 4]);
    line_.push_back(kDigits[v & 0xF]);
    return *this;
  }
  LineOut& hexFixed(uint32_t v, int digits) {
    // Takes the digits from the most significant down. With 4 digits the shifts are 12, 8, 4 and
    // 0, and higher bits of v are left out. `digits` may be at most 8, as a larger shift is
    // undefined for a 32-bit value.
    for (int i = digits - 1; i >= 0; --i) line_.push_back(kDigits[(v >> (4 * i)) & 0xF]);
    return *this;
  }
  // Decimal, right-aligned in `width` columns, blank-filled.
  LineOut& dec(long long v, int width = 0) {
    // The longest long long takes 20 characters. A width must stay below 32, since snprintf
    // returns the length it wanted to write and that many bytes are then appended.
    char buf[32];
    int len = std::snprintf(buf, sizeof buf, "%*lld", width, v);
    line_.append(buf, static_cast<size_t>(len));
    return *this;
  }
  void endl() {
    line_.push_back('\n');
    // Unformatted output, so the hex, dec and fill settings of std::cout have no effect on the
    // line. Clearing line_ afterwards lets one LineOut serve for many lines.
    std::cout.write(line_.data(), static_cast<std::streamsize>(line_.size()));
    std::cout.flush();
    line_.clear();
  }

 private:
  static constexpr const char* kDigits = "0123456789abcdef";
  std::string line_;
};

// Bounded view of a received payload: bytes at or past n are missing.
struct Bytes {
  // Borrowed, not copied: the view is valid only as long as the payload it points into.
  const uint8_t* p;
  int n;
  bool has(int i) const { return i >= 0 && i < n; }
  // For tests on opcode bytes: a missing byte reads as 0.
  uint8_t at(int i) const { return has(i) ? p[i] : 0; }
  // The end is exclusive. With n = 84, four bytes at 80 are there, but four bytes at 82 are not.
  bool hasRange(int i, int len) const { return i >= 0 && len >= 0 && i + len <= n; }
};

// Follows the byte at dump position `i`: a blank closes each group and an
// indented new line starts after each full line.
void dumpBreak(LineOut& o, int i) {
  // Positions 3, 7, 11 and so on close a group. Position 35 closes a group and a line, in that
  // order. The indented line is started without knowing whether more bytes follow, so a dump of
  // exactly 36 bytes ends with a line that holds only the indent.
  if (i % kDumpGroup == kDumpGroup - 1) o.chr(' ');
  if (i % kDumpLine == kDumpLine - 1) {
    o.endl();
    o.str(kDumpIndent);
  }
}

// The byte-dump layout over `len` bytes starting at index `first` of `b`;
// the grouping counts from `first`. Missing bytes print as "--".
void dumpTo(LineOut& o, Bytes b, int first, int len) {
  // Runs over the wanted length, not over what was received, so a field of a short payload keeps
  // its width. The line is ended even for a length of 0, which leaves the label standing alone.
  for (int i = 0; i < len; ++i) {
    if (b.has(first + i)) {
      o.h2(b.p[first + i]);
    } else {
      o.str("--");
    }
    dumpBreak(o, i);
  }
  o.endl();
}

// One labelled line of a decoded payload.
struct DumpField {
  const char* label;
  int offset;
  int width;
};

// The array is taken by reference so that its size is deduced; a table can gain a line without a
// count to adjust.
template <size_t N>
void dumpFields(LineOut& o, Bytes b, const DumpField (&fields)[N]) {
  for (const DumpField& f : fields) {
    o.str(f.label);
    dumpTo(o, b, f.offset, f.width);
  }
}

// h8 of the little-endian 32-bit group at `off`: highest offset first.
void group32(LineOut& o, Bytes b, int off) {
  // Bytes 78 56 34 12 print as "12345678". When only the first two bytes, 01 02, were received,
  // the result is "----0201".
  for (int i = 3; i >= 0; --i) {
    if (b.has(off + i)) {
      o.h2(b.p[off + i]);
    } else {
      o.str("--");
    }
  }
}

// Writes field by field at fixed offsets, so padding in HsHeader cannot reach the wire. length,
// vport and corr are copied as stored, already in the byte order their setters gave them. `out`
// needs room for kHeaderSize bytes.
void putHsHeader(const HsHeader& h, uint8_t* out) {
  std::memcpy(out, h.bop, sizeof h.bop);
  out[4] = h.major;
  out[5] = h.minor;
  std::memcpy(out + 6, h.length, sizeof h.length);
  std::memcpy(out + 8, h.vport, sizeof h.vport);
  out[12] = h.cage_id;
  out[13] = h.internal_use;
  std::memcpy(out + 14, h.corr, sizeof h.corr);
}

// Most significant byte first: 0x00010000 becomes 00 01 00 00.
void putBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void putBe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

// The five fixed bytes of a CSP head, then opcode, class and command.
void putCspHead(uint8_t* p, uint8_t opcode, uint8_t cls, uint8_t cmd) {
  // Fills exactly kCspHeadSize bytes. parseResponse() reads replies by the same positions: status
  // in byte 4, then opcode, class and command in bytes 5 to 7.
  p[0] = FUN_ID;
  p[1] = NODE_ID;
  p[2] = 0x00;
  p[3] = PAD;
  p[4] = NO_ERROR;
  p[5] = opcode;
  p[6] = cls;
  p[7] = cmd;
}

// Uses the monotonic clock, so setting the system time cannot stretch or shorten a wait. The
// nanosecond difference may be negative and still adds up: from 1.9 s to 2.1 s it is 1000 - 800 =
// 200 ms.
int elapsedMs(const struct timespec& start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int>((now.tv_sec - start.tv_sec) * 1000 +
                          (now.tv_nsec - start.tv_nsec) / 1000000);
}

// How far writeAll got.
struct Written {
  size_t bytes;    // written, counted over all entries
  bool timed_out;  // stopped because the socket had no room for wait_ms
};

// Writes every byte of the entries, one gathered write per try, or gives up:
// on a full socket buffer it waits for room until wait_ms have passed since
// `start`. A peer that has gone away makes the write fail (no SIGPIPE).
Written writeAll(int fd, const struct iovec* entries, int count, int wait_ms,
                 const struct timespec& start) {
  // Works on copies because partial writes move the base and length forward, while the caller
  // still needs its own entries intact for the tap. There is room for three entries; the requests
  // here use at most two.
  struct iovec iov[3];
  int cnt = 0;
  for (int i = 0; i < count && cnt < 3; ++i) {
    // Empty entries are dropped, so a header without a payload takes the single-entry path below.
    if (entries[i].iov_len > 0) iov[cnt++] = entries[i];
  }
  Written out = {0, false};
  int first = 0;
  while (first < cnt) {
    ssize_t w;
    if (cnt - first == 1) {
      w = send(fd, iov[first].iov_base, iov[first].iov_len, MSG_NOSIGNAL);
      // send() works on sockets only. Another kind of descriptor reports ENOTSOCK and is written
      // with plain write() instead; writev() does the same for sendmsg() below.
      if (w < 0 && errno == ENOTSOCK) w = write(fd, iov[first].iov_base, iov[first].iov_len);
    } else {
      struct msghdr mh;
      std::memset(&mh, 0, sizeof mh);
      mh.msg_iov = iov + first;
      mh.msg_iovlen = static_cast<size_t>(cnt - first);
      w = sendmsg(fd, &mh, MSG_NOSIGNAL);
      if (w < 0 && errno == ENOTSOCK) w = writev(fd, iov + first, cnt - first);
    }
    if (w > 0) {
      size_t done = static_cast<size_t>(w);
      out.bytes += done;
      // Steps over the entries this write finished, then trims the one it stopped in. With entries
      // of 10 and 20 bytes and 13 written, the first is done and the second goes on at offset 3
      // with 17 left.
      while (first < cnt && done >= iov[first].iov_len) {
        done -= iov[first].iov_len;
        ++first;
      }
      if (first < cnt) {
        iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + done;
        iov[first].iov_len -= done;
      }
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The limit runs from `start`, not from this wait: with 5000 ms allowed and 1200 ms gone,
      // poll gets 3800 ms. Repeated small gains therefore cannot prolong a request beyond its
      // limit.
      int left = wait_ms - elapsedMs(start);
      if (left <= 0) {
        out.timed_out = true;
        return out;
      }
      struct pollfd pfd = {fd, POLLOUT, 0};
      int r = poll(&pfd, 1, left);
      // A poll that times out or is interrupted goes round again. The write is tried once more,
      // and if there is still no room the check above ends the attempt with timed_out set.
      if (r < 0 && errno != EINTR) return out;
      continue;
    }
    // Any other error ends here with timed_out still false, which is how putRequest() tells a
    // failed connection from a full buffer.
    return out;
  }
  return out;
}

// Shows `tap` the first `n` bytes of the entries as the one piece they
// left in.
void tapEntries(WireTap* tap, const struct iovec* entries, int count, size_t n) {
  // Joins the entries into one copy, since the tap takes a single run of bytes. n may end inside
  // an entry: of 10 and 20 bytes with n = 15, it takes 10 and then 5. With n = 0 the tap is not
  // called.
  std::string bytes;
  for (int i = 0; i < count && bytes.size() < n; ++i) {
    const size_t k = std::min(n - bytes.size(), entries[i].iov_len);
    bytes.append(static_cast<const char*>(entries[i].iov_base), k);
  }
  if (!bytes.empty()) tap->sent(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Points the first two entries of `packet` at the message's header and
// payload.
void packMessage(struct iovec* packet, HsMessage& msg) {
  // The entries point into msg and copy nothing. The packet must be sent before msg goes out of
  // scope, and msg's lengths must be final before this call.
  packet[0] = {msg.header, static_cast<size_t>(msg.header_len)};
  packet[1] = {msg.payload, static_cast<size_t>(msg.payload_len)};
}

// Unit numbers have gaps and follow no formula, hence the table: unit 18 is cage 0, unit 5 is cage
// 3. A unit that is not listed gives kNoCage.
uint8_t cageFromUnit(uint8_t unit) {
  static const struct {
    uint8_t unit;
    uint8_t cage;
  } kCages[] = {{18, 0},  {1, 1},   {2, 2},   {5, 3},   {6, 4},   {9, 5},
                {10, 6},  {13, 7},  {14, 8},  {19, 9},  {20, 10}, {23, 11},
                {24, 12}, {27, 13}, {28, 14}, {31, 15}, {32, 16}};
  for (const auto& c : kCages) {
    if (c.unit == unit) return c.cage;
  }
  return kNoCage;
}

// Unit number of a CSP location text, read after its first '.' as atoi
// reads a number (the host's atoi is strtol narrowed to int, so a number
// too large for a long saturates), low 8 bits; 0xFF when there is no '.' or
// the number is 0. Reads only loc[0..len).
uint8_t unitFromLocation(const uint8_t* loc, int len) {
  // The text ends at a zero byte or at len, whichever comes first, so it need not be terminated.
  int end = 0;
  while (end < len && loc[end] != 0) ++end;
  int dot = 0;
  while (dot < end && loc[dot] != '.') ++dot;
  if (dot == end) return kNoCage;
  // Copied into a string to give strtol the terminator it needs. It stops at the first character
  // that is not a digit, so "X.27-P1" gives 27.
  const std::string number(reinterpret_cast<const char*>(loc) + dot + 1,
                           static_cast<size_t>(end - dot - 1));
  const long value = std::strtol(number.c_str(), nullptr, 10);
  // Only the low 8 bits count: 257 becomes 1, while 256 becomes 0 and is reported as kNoCage.
  const uint8_t unit = static_cast<uint8_t>(static_cast<int>(value));
  return unit == 0 ? kNoCage : unit;
}

// A DCA notification: what the decoder shows as one and may acknowledge.
bool isDcaAsync(const HsMessage& msg, const uint8_t* p, int n) {
  const HsHeader& hdr = *msg.hsGetHdrPtr();
  // The length test has to come before p[0] is read, as a notification can arrive with an empty
  // payload.
  return hdr.major == HS_ASYNC && hdr.minor == BPA_ASYNC && n > 0 && p[0] == DCA_ASYNCH;
}

}  // namespace

// Chooses how parseResponse() groups a query reply. A minor code not listed here gets no list,
// only the plain header and payload dumps.
QueryList queryReplyList(uint8_t minor) {
  switch (minor) {
    case QUERY_BPAS_RESPONSE:
    case QUERY_CSPS_RESPONSE:
    case QUERY_GLOBAL_CSPS_RESPONSE:
    case QUERY_GLOBAL_BPAS_RESPONSE:
    case QUERY_REMOTE_CSPS_RESPONSE:
    case QUERY_REMOTE_BPAS_RESPONSE:
      return QueryList::kVports;
    case QUERY_GLOBAL_IPS_RESPONSE:
      return QueryList::kIps;
    default:
      return QueryList::kNone;
  }
}

// Makes no connection: fd stays -1 until openSocket() or useSocket() sets it. The body prepares
// the parts of a DCA acknowledgement that are the same each time, and sendDcaAsyncAck() fills in
// the rest.
ZulTest::ZulTest(std::string hostname_arg, int port_arg, uint32_t my_ip_arg)
    : write_wait_ms(kWriteWaitMs),
      requests_sent(0),
      requests_refused(0),
      connection_cut(false),
      wire_tap(nullptr),
      state(START_UP),
      fd(-1),
      hostname(std::move(hostname_arg)),
      port(port_arg),
      seq_num(0),
      my_ip(my_ip_arg),
      component(0),
      packet_mode(ZUL_HEADER),
      out_timestamp{0, 0},
      in_timestamp{0, 0},
      auto_ack_dca(false),
      eop(0),
      recv_offset(0),
      recv_discard(0),
      stage_pos(0),
      stage_len(0) {
  std::memset(&dca_async_ack_header, 0, sizeof dca_async_ack_header);
  dca_async_ack_header.setBop(HS_BOP);
  dca_async_ack_header.major = HS_BPA_PASS_THROUGH;
  dca_async_ack_header.minor = BPA_NO_DATA_REQUEST;
  dca_async_ack_header.setLength(kDcaAckSize);
  std::memset(&dca_async_ack_payload, 0, sizeof dca_async_ack_payload);
  dca_async_ack_payload.bpc_cmd = DCA_COMMAND;
  dca_async_ack_payload.cmd_major = DCA_CMD_MAJOR;
  dca_async_ack_payload.cmd_minor = DCA_ASYNC_ACK;
  // One 16-bit word, namely the two sequence bytes that sendDcaAsyncAck() stores in data[0] and
  // data[1].
  dca_async_ack_payload.word_count = 1;
  std::memset(outgoing_packet, 0, sizeof outgoing_packet);
  std::memset(outgoing_payload, 0, sizeof outgoing_payload);
}

// --- Connection --------------------------------------------------------------

int ZulTest::openSocket() {
  // Returns the descriptor on success, otherwise one of the ZUL_OPEN_ codes after printing the
  // reason. The lookup is limited to IPv4, and only the first address found is tried.
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  if (getaddrinfo(hostname.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    printLine(text(Msg::kNoHost));
    return ZUL_OPEN_NO_HOST;
  }
  struct sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  // Only the address is taken from the lookup, which was given no service name; the port comes
  // from the constructor argument. The address is copied out before the list is freed.
  addr.sin_addr = reinterpret_cast<struct sockaddr_in*>(found->ai_addr)->sin_addr;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  freeaddrinfo(found);

  fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    // Resets the member so that it never keeps the number of a closed descriptor, which the system
    // may hand out again.
    fd = -1;
    printLine(text(Msg::kNoConnect));
    return ZUL_OPEN_NO_CONNECT;
  }
  // Switched only after connect(), which therefore blocks until it has a definite result. From
  // here on both writeAll() and packageMessages() depend on EAGAIN in place of blocking.
  fcntl(fd, F_SETFL, O_NONBLOCK);
  printLine(text(Msg::kSocketOpen));
  return fd;
}

// Takes a descriptor that is already connected. It is made non-blocking for the same reason as in
// openSocket(): otherwise the read loop in packageMessages() would stall once the data ran out.
int ZulTest::useSocket(int connected_fd) {
  fd = connected_fd;
  fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

// --- Hardware-server requests ------------------------------------------------

bool ZulTest::putRequest(const struct iovec* entries, int count, bool separate) {
  // Every request leaves through here, and the result is true only when all its bytes were
  // written. With `separate`, each entry gets its own write, yet they share one time limit because
  // `start` is taken once.
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += entries[i].iov_len;
  if (connection_cut) {
    ++requests_refused;
    printLine(text(Msg::kAfterCut));
    return false;
  }
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  Written done = {0, false};
  // For two entries, `separate` gives two rounds of one entry each; otherwise there is one round
  // with both.
  for (int i = 0; i < count; i += separate ? 1 : count) {
    const int n = separate ? 1 : count;
    size_t want = 0;
    for (int j = i; j < i + n; ++j) want += entries[j].iov_len;
    const Written part = writeAll(fd, entries + i, n, write_wait_ms, start);
    // Reports what really left, so the tap also sees the first part of a request that is then cut.
    if (wire_tap != nullptr) tapEntries(wire_tap, entries + i, n, part.bytes);
    done.bytes += part.bytes;
    done.timed_out = part.timed_out;
    // Without this stop, a later entry could follow a half-written one and the server would read
    // it at the wrong place in the stream.
    if (part.bytes < want) break;
  }
  if (done.bytes == total) {
    ++requests_sent;
    if (wire_tap != nullptr && count > 0) {
      // Passes the first entry only, which is the header for a request made of header and payload.
      wire_tap->requestSent(static_cast<const uint8_t*>(entries[0].iov_base), entries[0].iov_len);
    }
    return true;
  }
  // A write error means the connection itself failed; the receive path
  // reports that. Only a server that stops reading is reported here.
  if (!done.timed_out) return false;
  ++requests_refused;
  char line[160];
  if (done.bytes == 0) {
    std::snprintf(line, sizeof line, text(Msg::kNotSent), total, write_wait_ms);
    printLine(line);
    return false;
  }
  // The server would read the rest of the stream as the end of this request:
  // the connection can no longer be framed, so it ends here.
  std::snprintf(line, sizeof line, text(Msg::kCut), done.bytes, total, write_wait_ms);
  printLine(line);
  // Ends both directions but leaves the descriptor open, so fd still names this socket and not
  // some later one. The flag set next makes putRequest() refuse further requests and
  // packageMessages() stop reading.
  shutdown(fd, SHUT_RDWR);
  connection_cut = true;
  return false;
}

// True when something was refused since the mark and nothing was sent. From a mark of 5 sent and 1
// refused, counts of 5 and 2 give true, but 6 and 2 give false. A failed write changes neither
// count, so it does not show here.
bool ZulTest::refusedSince(const SendMark& mark) const {
  return requests_refused != mark.refused && requests_sent == mark.sent;
}

// Sends the two entries already placed in outgoing_packet. The time is stamped before writing, so
// the printed trip time includes any wait for buffer room.
bool ZulTest::sendOutgoing() {
  gettimeofday(&out_timestamp, nullptr);
  return putRequest(outgoing_packet, 2, false);
}

bool ZulTest::sendVportQuery(uint8_t minor) {
  HsMessage msg;
  msg.hsQueryVportRequest(minor);
  packMessage(outgoing_packet, msg);
  return sendOutgoing();
}

bool ZulTest::sendRemoteQuery(uint8_t minor, uint32_t ip_address) {
  HsMessage msg;
  msg.hsQueryRemoteVportRequest(minor, ip_address);
  packMessage(outgoing_packet, msg);
  return sendOutgoing();
}

bool ZulTest::sendLocalBpaQuery() { return sendVportQuery(QUERY_BPAS_REQUEST); }
bool ZulTest::sendLocalCspQuery() { return sendVportQuery(QUERY_CSPS_REQUEST); }
bool ZulTest::sendGlobalBpaQuery() { return sendVportQuery(QUERY_GLOBAL_BPAS_REQUEST); }
bool ZulTest::sendGlobalCspQuery() { return sendVportQuery(QUERY_GLOBAL_CSPS_REQUEST); }

bool ZulTest::sendRemoteBpaQuery(uint32_t ip_address) {
  return sendRemoteQuery(QUERY_REMOTE_BPAS_REQUEST, ip_address);
}
bool ZulTest::sendRemoteCspQuery(uint32_t ip_address) {
  return sendRemoteQuery(QUERY_REMOTE_CSPS_REQUEST, ip_address);
}
bool ZulTest::sendVekMtmsQuery(uint32_t ip_address) {
  return sendRemoteQuery(QUERY_VEK_MTMS_REQUEST, ip_address);
}

bool ZulTest::sendGlobalIPQuery() {
  HsMessage msg;
  msg.hsQueryIPRequest();
  packMessage(outgoing_packet, msg);
  return sendOutgoing();
}

bool ZulTest::sendZulRegistrationRequest(uint32_t ip_address, uint64_t time_stamp) {
  HsMessage msg;
  msg.hsRegisterRequest(REG_ZUL_REQUEST, ip_address, time_stamp);
  packMessage(outgoing_packet, msg);
  return sendOutgoing();
}

bool ZulTest::sendElRegistrationRequest(uint32_t ip_address, uint64_t time_stamp) {
  HsMessage msg;
  msg.hsRegisterRequest(REG_EL_REQUEST, ip_address, time_stamp);
  packMessage(outgoing_packet, msg);
  return sendOutgoing();
}

bool ZulTest::sendRegistrationMaskRequest(uint32_t ip_address, uint64_t time_stamp,
                                          uint32_t reg_mask) {
  HsMessage msg;
  msg.hsRegisterRequest(REG_MASK_REQUEST, ip_address, time_stamp);
  // The builder writes the 12-byte registration; the mask follows it.
  wire::putLe32(msg.payload + 12, reg_mask);
  // The entry length sent and the length in the header both have to grow from 12 to 16. If only
  // one did, the server would look for the next header in the wrong place. Both are set before
  // packMessage() copies the length.
  msg.payload_len = 16;
  msg.hsGetHdrPtr()->setLength(16);
  packMessage(outgoing_packet, msg);
  return sendOutgoing();
}

// --- Pass-through commands ---------------------------------------------------

bool ZulTest::sendPassThrough(const char* announcement, const uint8_t* buffer, int length) {
  // Expects outgoing_packet to be filled in by the caller. The command is printed before it is
  // sent, so the line appears even when putRequest() then refuses it. Bytes are shown without
  // leading zeros: 0x40 0x05 gives "40 5".
  gettimeofday(&out_timestamp, nullptr);
  LineOut o;
  o.str(announcement);
  for (int i = 0; i < length; ++i) o.hex(buffer[i]).chr(' ');
  // LineOut ignores this setting; it matters to code that later prints numbers straight to
  // std::cout.
  std::cout << std::dec;
  o.endl();
  return putRequest(outgoing_packet, 2, false);
}

bool ZulTest::sendBpaDebug(uint32_t vport, const uint8_t* buffer, int length) {
  // A null buffer is accepted only with length 0. A refusal here is counted like one by
  // putRequest(), so refusedSince() sees both kinds.
  if (length < 0 || length > ZUL_MAX_PASS_THROUGH_LENGTH || (buffer == nullptr && length > 0)) {
    ++requests_refused;
    printLine(text(Msg::kBadLength));
    return false;
  }
  HsMessage msg;
  msg.hsBpaDataPassThroughRequest(vport, kNoCage, static_cast<uint16_t>(length));
  // The command is sent from the caller's buffer, so it may exceed the
  // message's own payload area; the header must carry its true length.
  msg.hsGetHdrPtr()->setLength(static_cast<uint16_t>(length));
  outgoing_packet[0] = {msg.header, static_cast<size_t>(msg.header_len)};
  // iovec has no const pointer, so the cast is needed; the write calls only read from it. The
  // buffer is not copied, but it is needed only until this call returns.
  outgoing_packet[1] = {const_cast<uint8_t*>(buffer), static_cast<size_t>(length)};
  return sendPassThrough("Sending BPA Command: ", buffer, length);
}

bool ZulTest::sendCspDebug(uint32_t vport, const uint8_t* buffer, int length) {
  if (length < 0 || length > ZUL_MAX_PASS_THROUGH_LENGTH || (buffer == nullptr && length > 0)) {
    ++requests_refused;
    printLine(text(Msg::kBadLength));
    return false;
  }
  HsMessage msg;
  msg.hsCspPassThroughRequest(vport, static_cast<uint16_t>(length));
  // Set again for the same reason as in sendBpaDebug(): the bytes come from the caller's buffer,
  // whose length may exceed the message's payload area.
  msg.hsGetHdrPtr()->setLength(static_cast<uint16_t>(length));
  outgoing_packet[0] = {msg.header, static_cast<size_t>(msg.header_len)};
  outgoing_packet[1] = {const_cast<uint8_t*>(buffer), static_cast<size_t>(length)};
  return sendPassThrough("Sending CSP Command: ", buffer, length);
}

bool ZulTest::sendBpaNop(uint32_t vport) {
  const uint8_t cmd[] = {BPA_NOP, BPA_PAD};
  return sendBpaDebug(vport, cmd, sizeof cmd);
}

bool ZulTest::sendBpaSetFrame(uint32_t vport, uint16_t frame) {
  uint8_t cmd[4] = {kBpaSetFrame, BPA_PAD};
  // Most significant byte first, so frame 0x0102 is sent as 01 02.
  wire::putBe16(cmd + 2, frame);
  return sendBpaDebug(vport, cmd, sizeof cmd);
}

bool ZulTest::sendBpaGetFrame(uint32_t vport) {
  const uint8_t cmd[] = {kBpaGetFrame, BPA_PAD};
  return sendBpaDebug(vport, cmd, sizeof cmd);
}

bool ZulTest::sendBpaSetMtms(uint32_t vport, std::string mtms) {
  // Brings the text to exactly 15 characters: "ABC" gets twelve '0' characters appended, and a
  // longer text loses its end. The copy below relies on that size.
  mtms.resize(kMtmsSize, '0');
  uint8_t cmd[5 + kMtmsSize] = {kBpaSetMtms, 0x00, 0xFF, 0x01, 0x00};
  std::memcpy(cmd + 5, mtms.data(), kMtmsSize);
  return sendBpaDebug(vport, cmd, sizeof cmd);
}

bool ZulTest::sendBpaGetMtms(uint32_t vport) {
  const uint8_t cmd[] = {kBpaGetMtms, 0x00, 0xFF, 0x01, 0x00, 0x00, 0x0F};
  return sendBpaDebug(vport, cmd, sizeof cmd);
}

bool ZulTest::sendJtagCommand(uint32_t vport, bool write_request, uint8_t cage_number,
                              uint8_t chip_mask, uint16_t jtag_address, uint32_t data) {
  // Read and write share one structure. Clearing it first means that fields not set below go out
  // as zero.
  jtag_cmd cmd;
  std::memset(&cmd, 0, sizeof cmd);
  cmd.bpc_cmd = DCA_COMMAND;
  cmd.bpc_cageID = cage_number;
  cmd.cmd_major = DCA_CMD_MAJOR;
  cmd.cmd_minor = write_request ? DCA_JTAG_WRITE : DCA_JTAG_READ;
  cmd.chip_select = chip_mask;
  // Counted in 16-bit words: the register address is one word, and the 32-bit value of a write
  // adds two.
  cmd.word_count = write_request ? 0x03 : 0x01;
  cmd.reg_count = 0x01;
  wire::putBe16(cmd.data, jtag_address);
  if (write_request) putBe32(cmd.data + 2, data);
  uint8_t bytes[sizeof(jtag_cmd)];
  // A read sends the same layout cut short before the value, so the unused data bytes stay off the
  // wire.
  const int length = write_request ? kJtagWriteSize : kJtagReadSize;
  putJtagCmd(cmd, bytes, static_cast<size_t>(length));
  return sendBpaDebug(vport, bytes, length);
}

namespace {

// A CSP command of a head and up to three big-endian 32-bit words.
struct CspCmd {
  // Holds the head plus 13 bytes, enough for three words and a flag byte. The append methods do
  // not check for room, so a longer command needs a larger array.
  uint8_t bytes[kCspHeadSize + 13];
  int length = kCspHeadSize;

  CspCmd(uint8_t opcode, uint8_t cls, uint8_t cmd) { putCspHead(bytes, opcode, cls, cmd); }
  // Appends at `length` and moves it on, so the order of the chained calls is the order on the
  // wire.
  CspCmd& word(uint32_t v) {
    putBe32(bytes + length, v);
    length += 4;
    return *this;
  }
  CspCmd& half(uint16_t v) {
    wire::putBe16(bytes + length, v);
    length += 2;
    return *this;
  }
  CspCmd& byte(uint8_t v) {
    bytes[length++] = v;
    return *this;
  }
};

}  // namespace

bool ZulTest::sendCspCecName(uint32_t vport) {
  CspCmd c(GET_OPCODE, kCspClassCec, kCspCecName);
  return sendCspDebug(vport, c.bytes, c.length);
}

bool ZulTest::sendCspCecMtms(uint32_t vport) {
  CspCmd c(GET_OPCODE, kCspClassCec, kCspCecMtms);
  return sendCspDebug(vport, c.bytes, c.length);
}

bool ZulTest::sendCspGetCage(uint32_t vport) {
  CspCmd c(GET_OPCODE, kCspClassCec, kCspGetCage);
  return sendCspDebug(vport, c.bytes, c.length);
}

bool ZulTest::sendCspDumpTrace(uint32_t vport) {
  CspCmd c(GET_OPCODE, kCspClassCec, kCspDumpTrace);
  return sendCspDebug(vport, c.bytes, c.length);
}

bool ZulTest::sendCspSetFrame(uint32_t vport, uint16_t frame) {
  CspCmd c(SET_OPCODE, kCspClassFrame, kCspFrame);
  c.half(frame);
  return sendCspDebug(vport, c.bytes, c.length);
}

bool ZulTest::sendCspGetFrame(uint32_t vport) {
  CspCmd c(GET_OPCODE, kCspClassFrame, kCspFrame);
  return sendCspDebug(vport, c.bytes, c.length);
}

bool ZulTest::sendCspOpenUpdateWindow(uint32_t vport, uint16_t seconds) {
  CspCmd c(GET_OPCODE, kCspClassUpdateWindow, kCspOpenUpdateWindow);
  // Together the two halves form a 32-bit big-endian number with the seconds in its low half: 300
  // goes out as 00 00 01 2C.
  c.half(0).half(seconds);
  return sendCspDebug(vport, c.bytes, c.length);
}

bool ZulTest::sendCspCloseUpdateWindow(uint32_t vport) {
  CspCmd c(GET_OPCODE, kCspClassUpdateWindow, kCspCloseUpdateWindow);
  return sendCspDebug(vport, c.bytes, c.length);
}

bool ZulTest::sendCspOpenReadTable(uint32_t vport, uint32_t file_id, uint32_t file_size) {
  CspCmd c(GET_OPCODE, kCspClassTable, kCspOpenReadTableCmd);
  c.word(file_id).word(file_size);
  return sendCspDebug(vport, c.bytes, c.length);
}

bool ZulTest::sendCspOpenWriteTable(uint32_t vport, uint32_t file_id, uint32_t file_offset,
                                    uint32_t data_size, bool write_to_storage,
                                    bool write_to_hardware, bool initialize_with_zeros,
                                    bool force_open) {
  uint8_t flags = 0;
  if (write_to_storage) flags |= kWriteToStorage;
  if (write_to_hardware) flags |= kWriteToHardware;
  if (initialize_with_zeros) flags |= kInitializeWithZeros;
  if (force_open) flags |= kForceOpen;
  CspCmd c(GET_OPCODE, kCspClassTable, kCspOpenWriteTableCmd);
  // 8 + 12 + 1 = 21 bytes, which fills the CspCmd array completely.
  c.word(file_id).word(file_offset).word(data_size).byte(flags);
  return sendCspDebug(vport, c.bytes, c.length);
}

bool ZulTest::sendCspReadTable(uint32_t vport, uint32_t file_id, uint32_t byte_offset,
                               uint32_t read_size) {
  CspCmd c(GET_OPCODE, kCspClassTable, kCspReadWriteTable);
  c.word(file_id).word(byte_offset).word(read_size);
  return sendCspDebug(vport, c.bytes, c.length);
}

bool ZulTest::sendCspWriteTable(uint32_t vport, uint32_t file_id, uint32_t byte_offset,
                                uint32_t write_size, const uint8_t* data) {
  // Checked before anything is copied, as the data goes into a fixed array on the stack. A null
  // pointer with a size above 0 is refused with the same message.
  if (write_size > CSP_WRITE_TABLE_MAX_DATA || (data == nullptr && write_size > 0)) {
    ++requests_refused;
    printLine(text(Msg::kWriteTableTooLong));
    return false;
  }
  uint8_t cmd[kCspWriteTableBuffer];
  // Built by hand because CspCmd is too small for the data. The layout is the same: head, then
  // three big-endian words at 8, 12 and 16.
  putCspHead(cmd, SET_OPCODE, kCspClassTable, kCspReadWriteTable);
  putBe32(cmd + 8, file_id);
  putBe32(cmd + 12, byte_offset);
  putBe32(cmd + 16, write_size);
  if (write_size > 0) std::memcpy(cmd + kCspWriteTableHead, data, write_size);
  // Only the used part is sent: 100 data bytes make a command of 120 bytes.
  return sendCspDebug(vport, cmd, kCspWriteTableHead + static_cast<int>(write_size));
}

bool ZulTest::sendCspCloseWriteTable(uint32_t vport, uint32_t file_id, bool commit) {
  CspCmd c(SET_OPCODE, kCspClassTable, kCspCloseTableCmd);
  // The kind lands in byte 12, after the 8-byte head and the 4-byte id. It is all that tells this
  // command from the one in sendCspCloseReadTable().
  c.word(file_id).byte(commit ? kCloseCommit : kCloseDiscard);
  return sendCspDebug(vport, c.bytes, c.length);
}

bool ZulTest::sendCspCloseReadTable(uint32_t vport, uint32_t file_id) {
  CspCmd c(SET_OPCODE, kCspClassTable, kCspCloseTableCmd);
  c.word(file_id).byte(kCloseRead);
  return sendCspDebug(vport, c.bytes, c.length);
}

// A sequence stops at its first request that does not leave whole.
bool ZulTest::sendCspClearScratchPad(uint32_t vport) {
  // No data is written between the two requests. The table is opened for storage with the
  // zero-fill flag, and the commit makes that its new content.
  return sendCspOpenWriteTable(vport, kScratchpadFile, 0, kScratchpadSize, true, false, true,
                               false) &&
         sendCspCloseWriteTable(vport, kScratchpadFile, true);
}

bool ZulTest::sendCspReadScratchPad(uint32_t vport) {
  // The three requests go out back to back without waiting for replies, which come in later
  // through the receive path.
  return sendCspOpenReadTable(vport, kScratchpadFile, kScratchpadSize) &&
         sendCspReadTable(vport, kScratchpadFile, 0, kScratchpadSize) &&
         sendCspCloseReadTable(vport, kScratchpadFile);
}

bool ZulTest::sendScomCommand(uint32_t vport, uint8_t operation, uint32_t sma_number,
                              uint32_t scom_address, uint64_t data, uint64_t mask) {
  // sma_number is an index into this table: 0 selects chip 2 and 7 selects chip 13. It is
  // unsigned, so the upper bound is the only check it needs; 8 and above are refused.
  static const uint32_t kChipOfSma[] = {2, 3, 6, 7, 8, 9, 12, 13};
  if (sma_number >= sizeof kChipOfSma / sizeof kChipOfSma[0]) {
    ++requests_refused;
    printLine(text(Msg::kBadScomChip));
    return false;
  }
  uint8_t cmd[kScomRequestSize] = {};
  putCspHead(cmd, GET_OPCODE, kCspClassCec, kCspScom);
  putBe32(cmd + 8, 0x00010000);
  // Offsets inside the entry match the ones dumpScomData() prints: operation at 1, chip at 4,
  // address at 8, data at 16 and mask at 24. Data and mask are sent for every operation.
  uint8_t* entry = cmd + kScomEntryOffset;
  entry[0] = 0x01;  // entry valid
  entry[1] = operation;
  entry[2] = 0x00;
  entry[3] = 0x01;  // select mode
  putBe32(entry + 4, kChipOfSma[sma_number]);
  putBe32(entry + 8, scom_address);
  putBe32(entry + 12, 0);
  putBe64(entry + 16, data);
  putBe64(entry + 24, mask);
  return sendCspDebug(vport, cmd, kScomRequestSize);
}

// Sends four bytes and no more: neither the rest of a header nor a payload follows them. The entry
// is a local one, so outgoing_packet stays as it was.
bool ZulTest::sendBadBop() {
  HsMessage msg;
  msg.header[0] = 0xAB;
  msg.header[1] = 0xAB;
  msg.header[2] = 0xAB;
  msg.header[3] = 0xAC;
  msg.header_len = 4;
  msg.payload_len = 0;
  gettimeofday(&out_timestamp, nullptr);
  struct iovec one = {msg.header, static_cast<size_t>(msg.header_len)};
  return putRequest(&one, 1, false);
}

// --- Receive path ------------------------------------------------------------

void ZulTest::frameStaged() {
  // Consumes all staged bytes. A message may begin in one read and end in another, so the position
  // within it (packet_mode, recv_offset, recv_discard) lives in members and carries over between
  // calls.
  for (;;) {
    // Tested before looking for more bytes, so a message whose last byte was also the last one
    // staged is queued now and not at the next read.
    if (packet_mode == ZUL_PAYLOAD && recv_offset == message_buffer.payload_len &&
        recv_discard == 0) {
      // Payload complete (at once for a length of 0).
      gettimeofday(&in_timestamp, nullptr);
      packet_mode = ZUL_HEADER;
      recv_offset = 0;
      if (spare_nodes.empty()) {
        in_queue.push_back(message_buffer);
      } else {
        // Reuses a list node kept by takeOldest() and so avoids an allocation. The node still
        // holds an old message until the next line overwrites it.
        in_queue.splice(in_queue.end(), spare_nodes, spare_nodes.begin());
        in_queue.back() = message_buffer;
      }
      continue;
    }
    const int avail = stage_len - stage_pos;
    if (avail == 0) return;
    const uint8_t* src = recv_stage + stage_pos;
    int take;
    if (packet_mode == ZUL_HEADER) {
      // Takes no more than the header still lacks, since the bytes after it belong to the payload.
      take = std::min(avail, kHeaderSize - recv_offset);
      std::memcpy(message_buffer.header + recv_offset, src, static_cast<size_t>(take));
      recv_offset += take;
      if (recv_offset == kHeaderSize) {
        // Read only once the header is whole, because the length field may itself have been split
        // between two reads.
        const int length = message_buffer.hsGetHdrPtr()->getLength();
        message_buffer.header_len = kHeaderSize;
        message_buffer.payload_len = std::min(length, kPayloadArea);
        // The excess of an oversize message is skipped, not stored: a length 100 above the payload
        // area leaves 100 to discard. Without the count, those bytes would be taken for the next
        // header.
        recv_discard = length - message_buffer.payload_len;
        recv_offset = 0;
        packet_mode = ZUL_PAYLOAD;
      }
    } else if (recv_offset < message_buffer.payload_len) {
      take = std::min(avail, message_buffer.payload_len - recv_offset);
      std::memcpy(message_buffer.payload + recv_offset, src, static_cast<size_t>(take));
      recv_offset += take;
    } else {
      take = std::min(avail, recv_discard);
      recv_discard -= take;
    }
    // At least 1 each time: some bytes were available, and a payload with nothing left to copy or
    // skip was caught at the top. The loop therefore comes to an end.
    stage_pos += take;
  }
}

// Returns the number of queued messages, ZUL_RECV_PENDING when there are none yet but the
// connection is open, or -1 on a read error. A result of 0 means the server closed the connection,
// or a cut request ended it, and the queue is empty.
int ZulTest::packageMessages() {
  if (connection_cut) return static_cast<int>(in_queue.size());
  // One buffer's worth per call: a server that keeps sending cannot hold the
  // caller here, and the queue holds at most the messages of one buffer.
  size_t budget = sizeof recv_stage;
  for (;;) {
    // Has to empty recv_stage before each read, since read() stores at its start again.
    frameStaged();
    if (budget == 0) {
      return in_queue.empty() ? ZUL_RECV_PENDING : static_cast<int>(in_queue.size());
    }
    // Bounded by what is left of the budget, so all reads of one call together bring in at most
    // one buffer's worth.
    const ssize_t r = read(fd, recv_stage, budget);
    if (r > 0) {
      if (wire_tap != nullptr) wire_tap->received(recv_stage, static_cast<size_t>(r));
      stage_pos = 0;
      stage_len = static_cast<int>(r);
      budget -= static_cast<size_t>(r);
      continue;
    }
    if (r == 0) {
      if (wire_tap != nullptr) wire_tap->closedByServer();
      // Messages that arrived before the close are still counted, so the caller sees 0 only after
      // it has taken them all.
      return static_cast<int>(in_queue.size());
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return in_queue.empty() ? ZUL_RECV_PENDING : static_cast<int>(in_queue.size());
    }
    // Messages already framed stay in in_queue and can still be taken.
    return -1;
  }
}

// Needs a non-empty queue. The message is copied out and its node kept for frameStaged() to reuse;
// beyond kSpareNodes the node is freed, which bounds the memory held after a burst.
void ZulTest::takeOldest(HsMessage& out) {
  out = in_queue.front();
  if (spare_nodes.size() < kSpareNodes) {
    spare_nodes.splice(spare_nodes.end(), in_queue, in_queue.begin());
  } else {
    in_queue.pop_front();
  }
}

// With an empty queue the result is a newly constructed HsMessage, so the caller should know
// beforehand that something is queued.
HsMessage ZulTest::getResponse() {
  HsMessage msg;
  if (!in_queue.empty()) takeOldest(msg);
  return msg;
}

// --- Decoder -----------------------------------------------------------------

void ZulTest::dumpBytes(const uint8_t* byte_ptr, int length) {
  // Stays in effect for std::cout after the return, although the dump itself does not depend on
  // it. A negative length is treated as 0.
  std::cout << std::hex;
  LineOut o;
  dumpTo(o, Bytes{byte_ptr, std::max(length, 0)}, 0, std::max(length, 0));
}

void ZulTest::dumpScomData(const uint8_t* payload, int length) {
  std::cout << std::hex;
  Bytes b{payload, std::max(length, 0)};
  LineOut o;
  // A missing byte becomes 0xFF and so ends in the error case. Using at() would turn it into 0 and
  // label an empty entry as a read.
  switch (b.has(1) ? b.p[1] : 0xFF) {
    case 0:
      o.str("SCOM READ");
      break;
    case 1:
      o.str("SCOM WRITE");
      break;
    case 2:
      o.str("SCOM WRITE UNDER MASK");
      break;
    default:
      o.str("SCOM ERROR IN PAYLOAD");
      break;
  }
  o.endl();
  static const DumpField kFields[] = {
      {"ENTRY VALID   : ", 0, 1},  {"READ/WR/MASK  : ", 1, 1},  {"RESERVED      : ", 2, 1},
      {"SELECT MODE   : ", 3, 1},  {"CHIP ID       : ", 4, 4},  {"SCOM ADDRESS  : ", 8, 4},
      {"RESERVED      : ", 12, 4}, {"DATA          : ", 16, 8}, {"MASK          : ", 24, 8},
  };
  dumpFields(o, b, kFields);
}

void ZulTest::dumpJtagData(const uint8_t* payload, int length) {
  std::cout << std::hex;
  Bytes b{payload, std::max(length, 0)};
  LineOut o;
  const uint8_t minor = b.has(5) ? b.p[5] : 0;
  const bool is_read = minor == DCA_JTAG_READ;
  if (is_read) {
    o.str("JTAG READ");
  } else if (minor == DCA_JTAG_WRITE) {
    o.str("JTAG WRITE");
  } else {
    o.str("JTAG ERROR IN PAYLOAD");
  }
  o.endl();
  static const DumpField kFields[] = {
      {"BPA RC        : ", 0, 1}, {"BPA SEQ       : ", 1, 1},  {"DCA SRCID     : ", 2, 1},
      {"DCA SEQ NUM   : ", 3, 1}, {"DCA MAJOR OP  : ", 4, 1},  {"DCA MINOR OP  : ", 5, 1},
      {"DCA RING      : ", 6, 1}, {"DCA CHIP MASK : ", 7, 1},  {"DCA WORD COUNT: ", 8, 1},
      {"DCA REG COUNT : ", 9, 1}, {"DCA STATUS    : ", 10, 4}, {"REG ADDRESS   : ", 14, 2},
  };
  dumpFields(o, b, kFields);
  // A missing mask byte reads as 0, so no chip lines are printed for a payload that short.
  const uint8_t mask = b.at(7);
  int value_offset = static_cast<int>(offsetof(jtag_response, data)) + 2;
  for (int chip = 0; chip < 8; ++chip) {
    // Values are packed in order of the selected chips, not placed by chip number. For a read with
    // mask 0x05, chip 0 has the first four bytes and chip 2 the next four. For a write the offset
    // stays put, so each selected chip shows the same four bytes.
    if ((mask & (1u << chip)) == 0) continue;
    o.str("CHIP ").chr(static_cast<char>('0' + chip)).str(" REG VAL: ");
    dumpTo(o, b, value_offset, 4);
    if (is_read) value_offset += 4;
  }
}

// From this call on, parseResponse() and skipResponse() acknowledge the DCA notifications they
// meet, by way of answerDcaAsync().
void ZulTest::autoAckDcaAsyncs() { auto_ack_dca = true; }

bool ZulTest::sendDcaAsyncAck(uint8_t seq_high, uint8_t seq_low, uint32_t vport, uint8_t cage) {
  // Fills the template prepared in the constructor. The cage goes into both the header and the
  // command, and the sequence bytes are echoed unchanged so that the acknowledgement names its
  // notification.
  dca_async_ack_header.setVport(vport);
  dca_async_ack_header.cage_id = cage;
  dca_async_ack_payload.bpc_cageID = cage;
  dca_async_ack_payload.data[0] = seq_high;
  dca_async_ack_payload.data[1] = seq_low;
  uint8_t head[kHeaderSize];
  putHsHeader(dca_async_ack_header, head);
  uint8_t body[kDcaAckSize];
  putJtagCmd(dca_async_ack_payload, body, sizeof body);
  const struct iovec parts[2] = {{head, sizeof head}, {body, sizeof body}};
  // Header and body go out in two writes. Calling putRequest() directly leaves out_timestamp
  // alone, so an acknowledgement does not disturb the trip time of the last request.
  return putRequest(parts, 2, true);
}

void ZulTest::printCageDecode(const uint8_t* p, int n) {
  // The location text starts after the CSP head. A reply shorter than the head gives length 0, so
  // nothing is read and the cage prints as "ff".
  const int text_len = std::max(n - kCspHeadSize, 0);
  const uint8_t cage = cageFromUnit(unitFromLocation(p + kCspHeadSize, text_len));
  LineOut o;
  o.str("CAGE NUMBER   : ").str("      ");
  dumpTo(o, Bytes{&cage, 1}, 0, 1);
}

void ZulTest::printScratchpad(const uint8_t* p, int n) {
  // SCN, EPID, NET, VAL? and UNUSED; 16-bit columns are least significant
  // byte first, unlike the rest of the CSP data.
  static const struct {
    int offset;
    int width;
    bool hex;
  } kColumns[] = {{0, 2, false}, {2, 2, false}, {4, 1, false}, {5, 1, false}, {6, 2, true}};
  Bytes b{p, n};
  LineOut o;
  o.str("ZUL SCRATCHPAD: SCN  EPID  NET VAL? UNUSED").endl();
  for (int i = 0; i < kScratchpadRecords; ++i) {
    // Records follow each other from byte 20, so adapter 3 starts at 20 + 8 * 3 = 44.
    const int rec = kScratchpadOffset + kScratchpadRecordSize * i;
    o.str("ADAPTER ").chr(static_cast<char>('0' + i)).str("     : ");
    for (const auto& c : kColumns) {
      // A column is shown only when all its bytes were received. The placeholders are as wide as
      // the values, which keeps a short reply aligned.
      if (!b.hasRange(rec + c.offset, c.width)) {
        o.str(c.hex ? "----" : "  --");
      } else {
        // Bytes 34 12 in the last column print as "1234", and bytes 05 00 in the first as 5,
        // right-aligned in four columns.
        const uint16_t v = c.width == 2 ? wire::getLe16(p + rec + c.offset) : p[rec + c.offset];
        c.hex ? o.hexFixed(v, 4) : o.dec(v, 4);
      }
      o.chr(' ');
    }
    o.endl();
  }
}

void ZulTest::printDcaAsync(const HsMessage& msg, const uint8_t* p, int n) {
  Bytes b{p, n};
  LineOut o;
  o.str("DCA ASYNC     : ").str(dcaAsyncTypeName(b.at(offsetof(jtag_asynch, async_type)))).endl();
  o.str("ASYNC PAYLOAD : ");
  // Breaks are counted from the start of the payload, not from the first byte printed, unlike in
  // dumpTo(); the first group can therefore be shorter than the others.
  for (int i = static_cast<int>(offsetof(jtag_asynch, data)); i < n; ++i) {
    o.h2(p[i]);
    dumpBreak(o, i);
  }
  o.endl();
  answerDcaAsync(msg, p, n);
}

void ZulTest::answerDcaAsync(const HsMessage& msg, const uint8_t* p, int n) {
  // A notification too short to carry its sequence number is not answered:
  // an acknowledgement made of missing bytes would name a notification that
  // was never sent.
  const Bytes b{p, n};
  if (auto_ack_dca && b.hasRange(0, static_cast<int>(offsetof(jtag_asynch, chip0_TOD)))) {
    sendDcaAsyncAck(p[offsetof(jtag_asynch, seq_high)], p[offsetof(jtag_asynch, seq_low)],
                    msg.hsGetVport(), p[offsetof(jtag_asynch, DCA_cageID)]);
  }
}

int64_t ZulTest::tripUsec() const {
  return (static_cast<int64_t>(in_timestamp.tv_sec) - out_timestamp.tv_sec) * 1000000 +
         (static_cast<int64_t>(in_timestamp.tv_usec) - out_timestamp.tv_usec);
}

// Removes the oldest message and prints it: header, raw payload, then whatever decoding its major,
// minor and command bytes call for. Does nothing on an empty queue.
void ZulTest::parseResponse() {
  if (in_queue.empty()) return;
  HsMessage msg;
  takeOldest(msg);

  const HsHeader& hdr = *msg.hsGetHdrPtr();
  const uint8_t* p = msg.payload;
  // Limited to the payload array, since the views and loops below trust n as their bound.
  const int n = std::min(std::max(msg.payload_len, 0), kPayloadArea);
  const Bytes b{p, n};
  const Bytes h{msg.header, kHeaderSize};

  std::cout << std::hex << std::setfill('0');
  LineOut o;
  o.str("DECODE HEADER : ").endl();
  o.str("HDR->BOP      : ");
  group32(o, h, 0);
  o.endl();
  o.str("HDR->MAJOR    : ").str("      ").h2(hdr.major).endl();
  o.str("HDR->MINOR    : ").str("      ").h2(hdr.minor).endl();
  o.str("HDR->LENGTH   : ").str("    ").hexFixed(hdr.getLength(), 4).endl();
  o.str("HDR->VPORT    : ").hexFixed(hdr.getVport(), 8).endl();
  o.str("HDR->CAGE     : ").str("      ").h2(hdr.cage_id).endl();
  o.str("HDR->RESERVED : ").str("      ").h2(hdr.internal_use).endl();
  o.str("HDR->CORR     : ");
  // The correlator starts at byte 14 and is shown in groups of four up to the header's end, each
  // with its highest byte first.
  for (int off = 14; off < kHeaderSize; off += 4) {
    if (off > 14) o.chr(' ');
    group32(o, h, off);
  }
  o.endl();

  o.str("PAYLOAD HEX   : ");
  dumpTo(o, b, 0, n);
  o.str("PAYLOAD ASCII : ");
  for (int i = 0; i < n; ++i) {
    o.chr(' ');
    // Each byte takes two columns, like its two hex digits, so the text lines up under the hex
    // dump: 0x41 prints as " A". Blanks and unprintable bytes leave the position empty.
    o.chr(p[i] >= 0x21 && p[i] <= 0x7E ? static_cast<char>(p[i]) : ' ');
    dumpBreak(o, i);
  }
  o.endl();
  // The receive path keeps at most the payload area of an oversize message.
  if (hdr.getLength() > n) {
    o.str("PAYLOAD CUT   : ").dec(n).str(" of ").dec(hdr.getLength()).str(" bytes shown").endl();
  }

  const uint8_t major = hdr.major;
  const uint8_t minor = hdr.minor;
  if (major == HS_QUERY) {
    const char* label = nullptr;
    switch (queryReplyList(minor)) {
      case QueryList::kVports:
        label = "VPORT LIST    : ";
        break;
      case QueryList::kIps:
        label = "IP LIST       : ";
        break;
      case QueryList::kNone:
        break;
    }
    if (label != nullptr) {
      // A last group cut short by the payload's end shows "--" for the
      // missing bytes.
      o.str(label);
      for (int off = 0; off < n; off += 4) {
        group32(o, b, off);
        o.chr(' ');
      }
      o.endl();
    }
  }

  if (major == HS_CSP_PASS_THROUGH && minor == CSP_RESPONSE) {
    const uint8_t op = b.at(5), cls = b.at(6), cmd = b.at(7);
    // Tests for the byte itself and does not use at(), whose 0 for a missing byte could pass for a
    // real status. A reply without a status byte counts as bad.
    const bool good = b.has(4) && p[4] == NO_ERROR;
    auto status = [&](const char* what) {
      o.str("              : ").str(what).str(good ? " - GOOD RC" : " - BAD RC").endl();
    };
    if (op == GET_OPCODE && cls == kCspClassCec && cmd == kCspScom) {
      // A reply that ends before its entry passes length 0, which prints the error title and "--"
      // for each field.
      dumpScomData(p + kScomReplyEntryOffset, std::max(n - kScomReplyEntryOffset, 0));
    }
    if (op == GET_OPCODE && cls == kCspClassCec && cmd == kCspGetCage) {
      printCageDecode(p, n);
    }
    if (op == GET_OPCODE && cls == kCspClassTable && cmd == kCspOpenReadTableCmd) {
      status("CSP OPEN READ TABLE");
    }
    if (op == GET_OPCODE && cls == kCspClassTable && cmd == kCspOpenWriteTableCmd) {
      status("CSP OPEN WRITE TABLE");
    }
    if (op == GET_OPCODE && cls == kCspClassTable && cmd == kCspReadWriteTable) {
      status("CSP READ TABLE");
      // Byte 11 is where requests carry the lowest byte of the big-endian file id: 7 is sent as 00
      // 00 00 07.
      if (b.at(11) == kScratchpadFile) printScratchpad(p, n);
    }
    if (op == SET_OPCODE && cls == kCspClassTable && cmd == kCspReadWriteTable) {
      status("CSP WRITE TABLE");
    }
    if (op == SET_OPCODE && cls == kCspClassTable && cmd == kCspCloseTableCmd) {
      const char* kind = "";
      // The three close kinds share one opcode and command, so byte 12 decides the name. An
      // unknown kind prints the result with an empty name.
      switch (b.at(12)) {
        case kCloseRead:
          kind = "CSP CLOSE READ TABLE";
          break;
        case kCloseCommit:
          kind = "CSP CLOSE WRITE TABLE COMMIT";
          break;
        case kCloseDiscard:
          kind = "CSP CLOSE WRITE TABLE DISCARD";
          break;
        default:
          break;
      }
      status(kind);
    }
  }

  // Bytes 4 and 5 are the DCA major and minor codes, as labelled in dumpJtagData(). at() makes a
  // reply too short to hold them compare as 0.
  if (major == HS_BPA_PASS_THROUGH && minor == BPA_DATA_RESPONSE && b.at(4) == DCA_CMD_MAJOR &&
      (b.at(5) == DCA_JTAG_READ || b.at(5) == DCA_JTAG_WRITE)) {
    dumpJtagData(p, n);
  }

  // Comes after the dumps, and may also send the acknowledgement before the trip time is printed.
  if (isDcaAsync(msg, p, n)) printDcaAsync(msg, p, n);

  // Wraps modulo 2^32 like the 32-bit value it is printed as.
  const int32_t trip =
      static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(tripUsec())));
  // Undoes the std::hex set at the start, so that later output through std::cout is decimal again.
  std::cout << std::dec;
  o.str("TRIP TIME     : ").dec(trip).str(" usec").endl();
  o.endl();
  o.endl();
}

// Drops the oldest message without printing it. A DCA notification is still acknowledged when that
// is switched on, so suppressing the output does not change what the server receives.
void ZulTest::skipResponse() {
  if (in_queue.empty()) return;
  HsMessage msg;
  takeOldest(msg);
  const int n = std::min(std::max(msg.payload_len, 0), kPayloadArea);
  if (isDcaAsync(msg, msg.payload, n)) answerDcaAsync(msg, msg.payload, n);
}
