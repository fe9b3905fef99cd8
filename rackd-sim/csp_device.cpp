/*
 * Answers CSP packets from the state in a Csp and logs each exchange in a bounded trace. cspAnswer
 * starts a Reply from the request head, dispatch picks the handler by command word, and the
 * handler appends data and sets the status. Table access is a session: open, then read or write,
 * then close, with at most one session per table id in csp.open. Writes go to a staged copy that
 * replaces the table only on a commit close.
 */
#include "csp_device.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "byte_order.h"
#include "csp_constants.h"
#include "sim_wire.h"

namespace rackd_sim {

namespace {

// Collects a reply behind a copy of the request head. status returns the bytes gathered so far and
// the handlers return a copy of them, so data has to be appended before the final status call.
class Reply {
 public:
  explicit Reply(const uint8_t* req) : bytes_(req, req + kCspHeadSize) {}
  std::vector<uint8_t>& status(uint8_t s) {
    bytes_[kCspStatus] = s;
    return bytes_;
  }
  void put32(uint32_t v) {
    uint8_t b[4];
    putBe32(b, v);
    bytes_.insert(bytes_.end(), b, b + 4);
  }
  void putText(const std::string& s) {
    // One byte is kept for the terminating zero. Straight after the eight-byte head, 2000 - 8 - 1
    // leaves room for 1991 characters; longer text is cut.
    const size_t room = kMaxCspReply - bytes_.size() - 1;
    bytes_.insert(bytes_.end(), s.begin(), s.begin() + std::min(s.size(), room));
    bytes_.push_back(0);
  }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

std::vector<uint8_t> scom(Csp& csp, const uint8_t* req, size_t n, Reply& rsp) {
  if (n < kScomRequestEntry + kScomEntrySize) return rsp.status(INVALID_DATA);
  namespace s = scom_at;
  const uint8_t* e = req + kScomRequestEntry;
  std::vector<uint8_t>& out = rsp.bytes();
  out.insert(out.end(), req + kCspHeadSize, req + kScomReplyEntry);
  // The reply entry begins as the request's entry with the valid flag and data cleared, so a
  // refused operation still shows which chip and address it named.
  uint8_t result[kScomEntrySize] = {};
  std::copy(e, e + kScomEntrySize, result);
  result[s::kValid] = 0;
  putBe64(result + s::kData, 0);

  const uint8_t op = e[s::kOperation];
  const uint32_t chip = getBe32(e + s::kChip);
  // Chip in the upper half, address in the lower: chip 2, address 0x10 gives 0x0000000200000010.
  const uint64_t key = (uint64_t{chip} << 32) | getBe32(e + s::kAddress);
  uint8_t status = NO_ERROR;
  if (e[s::kValid] != 1 || op > 2) {
    status = INVALID_DATA;
  } else if (!isScomChip(chip)) {
    status = NO_SUCH_OBJECT;
  } else {
    // Indexing creates a missing register as zero, even when the operation is a read.
    uint64_t& reg = csp.scom[key];
    const uint64_t data = getBe64(e + s::kData);
    const uint64_t mask = getBe64(e + s::kMask);
    if (op == 1) reg = data;
    // Only bits set in the mask change: register 0xF0, data 0x0F and mask 0x3C give 0xC0 | 0x0C =
    // 0xCC. Operation 0 leaves the register as it is, and the reply carries the value after the
    // operation.
    if (op == 2) reg = (reg & ~mask) | (data & mask);
    result[s::kValid] = 1;
    putBe64(result + s::kData, reg);
  }
  out.insert(out.end(), result, result + kScomEntrySize);
  return rsp.status(status);
}

std::vector<uint8_t> openReadTable(Csp& csp, const uint8_t* req, size_t n, Reply& rsp) {
  if (n < 16) return rsp.status(INVALID_DATA);
  const uint32_t id = getBe32(req + kTableIdAt);
  if (!csp.tables.count(id)) return rsp.status(NO_SUCH_OBJECT);
  if (csp.open.count(id)) return rsp.status(INVALID_COMMAND_SEQUENCE);
  // A read session holds no copy of the table; readTable takes its bytes from csp.tables.
  csp.open[id] = OpenTable{};
  rsp.put32(id);
  return rsp.status(NO_ERROR);
}

std::vector<uint8_t> openWriteTable(Csp& csp, const uint8_t* req, size_t n, Reply& rsp) {
  if (n < 21) return rsp.status(INVALID_DATA);
  const uint32_t id = getBe32(req + kTableIdAt);
  const uint64_t offset = getBe32(req + 12);
  const uint64_t size = getBe32(req + 16);
  const uint8_t flags = req[20];
  auto table = csp.tables.find(id);
  if (table == csp.tables.end()) return rsp.status(NO_SUCH_OBJECT);
  // Both values were widened from 32 to 64 bits, so the sum cannot wrap and slip under the table
  // size.
  if (offset + size > table->second.size()) return rsp.status(INVALID_DATA);
  // A forced open replaces whatever session exists, and data staged in it but not committed is
  // lost.
  if (csp.open.count(id) && !(flags & kTableForceOpen)) {
    return rsp.status(INVALID_COMMAND_SEQUENCE);
  }
  OpenTable session;
  session.write = true;
  session.staged = table->second;
  // Zeroes just the requested range, and in the staged copy, so a discard close leaves the real
  // table as it was.
  if (flags & kTableInitZeros) {
    std::fill(session.staged.begin() + offset, session.staged.begin() + offset + size, 0);
  }
  csp.open[id] = std::move(session);
  rsp.put32(id);
  return rsp.status(NO_ERROR);
}

std::vector<uint8_t> readTable(Csp& csp, const uint8_t* req, size_t n, Reply& rsp) {
  if (n < 20) return rsp.status(INVALID_DATA);
  const uint32_t id = getBe32(req + kTableIdAt);
  const uint64_t offset = getBe32(req + 12);
  const uint64_t asked = getBe32(req + 16);
  auto session = csp.open.find(id);
  if (session == csp.open.end() || session->second.write) {
    return rsp.status(INVALID_COMMAND_SEQUENCE);
  }
  const std::vector<uint8_t>& table = csp.tables[id];
  // An offset equal to the table size is allowed and returns no bytes. For a 3000-byte table, a
  // request for 4000 bytes gets 1980 at offset 0 (the reply limit) and 1500 at offset 1500.
  if (offset > table.size()) return rsp.status(INVALID_DATA);
  // A read longer than the table or than one reply holds is cut short; the
  // count in the reply says how many bytes follow.
  const uint64_t count =
      std::min({asked, table.size() - offset, uint64_t{kMaxCspReply - kTableReadReplyData}});
  rsp.put32(id);
  rsp.put32(static_cast<uint32_t>(offset));
  rsp.put32(static_cast<uint32_t>(count));
  std::vector<uint8_t>& out = rsp.bytes();
  out.insert(out.end(), table.begin() + offset, table.begin() + offset + count);
  return rsp.status(NO_ERROR);
}

std::vector<uint8_t> writeTable(Csp& csp, const uint8_t* req, size_t n, Reply& rsp) {
  if (n < kTableWriteData) return rsp.status(INVALID_DATA);
  const uint32_t id = getBe32(req + kTableIdAt);
  const uint64_t offset = getBe32(req + 12);
  const uint64_t size = getBe32(req + 16);
  // The declared size must equal the bytes that really follow the fixed part, so a 30-byte packet
  // has to declare 10. The copy below relies on this when it runs to the end of the packet.
  if (size != n - kTableWriteData) return rsp.status(INVALID_DATA);
  auto session = csp.open.find(id);
  if (session == csp.open.end() || !session->second.write) {
    return rsp.status(INVALID_COMMAND_SEQUENCE);
  }
  std::vector<uint8_t>& staged = session->second.staged;
  // Writes stay inside the staged copy; they cannot make the table longer.
  if (offset + size > staged.size()) return rsp.status(INVALID_DATA);
  std::copy(req + kTableWriteData, req + n, staged.begin() + offset);
  rsp.put32(id);
  rsp.put32(static_cast<uint32_t>(offset));
  rsp.put32(static_cast<uint32_t>(size));
  return rsp.status(NO_ERROR);
}

std::vector<uint8_t> closeTable(Csp& csp, const uint8_t* req, size_t n, Reply& rsp) {
  if (n < 13) return rsp.status(INVALID_DATA);
  const uint32_t id = getBe32(req + kTableIdAt);
  const uint8_t kind = req[12];
  if (kind != kCloseRead && kind != kCloseCommit && kind != kCloseDiscard) {
    return rsp.status(INVALID_DATA);
  }
  auto session = csp.open.find(id);
  const bool want_write = kind != kCloseRead;
  // The close kind must suit the session: commit and discard end a write session, the read kind a
  // read session. A mismatch leaves the session open.
  if (session == csp.open.end() || session->second.write != want_write) {
    return rsp.status(INVALID_COMMAND_SEQUENCE);
  }
  // The staged data is moved out before the erase destroys the session; a discard skips this step
  // and drops it.
  if (kind == kCloseCommit) csp.tables[id] = std::move(session->second.staged);
  csp.open.erase(session);
  rsp.put32(id);
  rsp.bytes().push_back(kind);
  return rsp.status(NO_ERROR);
}

std::string traceText(const Csp& csp) {
  std::string text;
  for (const std::string& line : csp.trace) text += line + "\n";
  return text;
}

std::vector<uint8_t> dispatch(Csp& csp, const uint8_t* req, size_t n, Reply& rsp) {
  // Bytes 5 to 7 form the command word, so 01 01 02 becomes 0x010102. Byte 4 is left out, being
  // the place of the status in replies.
  const uint32_t command = (uint32_t{req[5]} << 16) | (uint32_t{req[6]} << 8) | req[7];
  switch (command) {
    case kCspCecName:
      rsp.putText(csp.name);
      return rsp.status(NO_ERROR);
    case kCspCecMtms:
      rsp.putText(csp.mtms);
      return rsp.status(NO_ERROR);
    case kCspGetCage:
      rsp.putText(csp.location);
      return rsp.status(NO_ERROR);
    case kCspPoll:
      rsp.bytes().push_back(0);
      return rsp.status(NO_ERROR);
    case kCspSetPoll:
      return rsp.status(NO_ERROR);
    case kCspDumpTrace:
      rsp.putText(traceText(csp));
      return rsp.status(NO_ERROR);
    case kCspScom:
      return scom(csp, req, n, rsp);
    case kCspGetFrame: {
      uint8_t b[2];
      wire::putBe16(b, csp.frame);
      rsp.bytes().insert(rsp.bytes().end(), b, b + 2);
      return rsp.status(NO_ERROR);
    }
    case kCspSetFrame:
      if (n < 10) return rsp.status(INVALID_DATA);
      csp.frame = wire::getBe16(req + 8);
      return rsp.status(NO_ERROR);
    case kCspOpenUpdateWindow:
      if (n < 12) return rsp.status(INVALID_DATA);
      csp.update_window_open = true;
      csp.update_window_seconds = wire::getBe16(req + 10);
      return rsp.status(NO_ERROR);
    case kCspCloseUpdateWindow:
      // Closing needs an open window, whereas opening one that is already open just sets a new
      // duration.
      if (!csp.update_window_open) return rsp.status(INVALID_COMMAND_SEQUENCE);
      csp.update_window_open = false;
      return rsp.status(NO_ERROR);
    case kCspOpenReadTable:
      return openReadTable(csp, req, n, rsp);
    case kCspOpenWriteTable:
      return openWriteTable(csp, req, n, rsp);
    case kCspReadTable:
      return readTable(csp, req, n, rsp);
    case kCspWriteTable:
      return writeTable(csp, req, n, rsp);
    case kCspCloseTable:
      return closeTable(csp, req, n, rsp);
    default:
      return rsp.status(INVALID_COMMAND);
  }
}

}  // namespace

std::vector<uint8_t> cspAnswer(Csp& csp, const uint8_t* req, size_t n) {
  Reply rsp(req);
  std::vector<uint8_t> out = dispatch(csp, req, n, rsp);
  // The line is added after dispatch because it logs the status, so a trace dump does not contain
  // its own request. Refused and unknown commands are logged as well.
  char line[64];
  std::snprintf(line, sizeof line, "%06u cmd %02x %02x %02x len %zu status %02x",
                static_cast<unsigned>(++csp.trace_seq % 1000000), req[5], req[6], req[7], n,
                out[kCspStatus]);
  csp.trace.emplace_back(line);
  // Each call adds one line, so dropping one from the front is enough to hold the limit.
  if (csp.trace.size() > kCspTraceDepth) csp.trace.pop_front();
  return out;
}

}  // namespace rackd_sim
