/*
 * Builds messages with a two-byte big-endian header whose value tells their kind: a reserved
 * command word, the payload length, or the negated payload length. Each builder fills the payload,
 * sets payload_len and writes the header last, because two of the three kinds are computed from
 * that length. Registration events and vport records are appended to the payload already present,
 * so several calls can build one message; the other builders mostly start from byte 0.
 */
#include "tesk_message.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "byte_order.h"

namespace {

constexpr int kVportRecordSize = 5;  // status (1), vport little-endian (4)

}  // namespace

TeskMessage::~TeskMessage() = default;

void TeskMessage::teskWriteHeaderWord(uint16_t word) {
  wire::putBe16(header, word);
  header_len = 2;
}

int32_t TeskMessage::teskCommandModeHeader() {
  // The length is negated modulo 65536: 1 byte gives 0xFFFF and 9 bytes give 0xFFF7. With at most
  // 2000 bytes of payload the top bit is set for any non-empty one, so it cannot be confused with
  // a pass-through length.
  teskWriteHeaderWord(static_cast<uint16_t>(0u - static_cast<uint32_t>(payload_len)));
  return 0;
}

int32_t TeskMessage::teskPassThroughHeader() {
  // The plain length, so payload_len must be final before this call.
  teskWriteHeaderWord(static_cast<uint16_t>(payload_len));
  return 0;
}

int32_t TeskMessage::teskReservedCommandHeader(uint16_t RESERVED_HEADER) {
  teskWriteHeaderWord(RESERVED_HEADER);
  return 0;
}

// Returns the bytes written, zero byte included: "ABCD" gives 5. Long text is cut to fit, with one
// byte of room only the zero is written, and with none nothing is. payload_len is left to the
// caller.
int32_t TeskMessage::teskPutText(int32_t offset, const std::string& text) {
  const int32_t room = kPayloadAreaSize - offset;
  if (room < 1) return 0;
  const size_t n = std::min<size_t>(text.size(), static_cast<size_t>(room - 1));
  std::memcpy(payload + offset, text.data(), n);
  payload[offset + n] = 0;
  return static_cast<int32_t>(n + 1);
}

// --- Requests ---------------------------------------------------------------

int32_t TeskMessage::teskCspQueryRequest() {
  // The reserved word says everything, so the request has no payload.
  payload_len = 0;
  trailer_len = 0;
  return teskReservedCommandHeader(TESK_QUERY_CSP);
}

int32_t TeskMessage::teskDetectCspRequest() {
  payload_len = 0;
  trailer_len = 0;
  return teskReservedCommandHeader(TESK_DETECT_CSP);
}

int32_t TeskMessage::teskRegDaemonRequest() {
  payload_len = 0;
  trailer_len = 0;
  return teskReservedCommandHeader(TESK_REG_DAEMON);
}

int32_t TeskMessage::teskRegVconRequest(uint8_t lpar_id, uint8_t session_number,
                                        std::string csp_name) {
  // The text goes in first because the count depends on its size. "ABCD" takes 5 bytes, so the
  // count is 7 and payload_len 8.
  const int32_t text = teskPutText(3, csp_name);
  // The count byte counts the bytes after it: LPAR, session and the text.
  payload[0] = static_cast<uint8_t>(text + 2);
  payload[1] = lpar_id;
  payload[2] = session_number;
  payload_len = 3 + text;
  trailer_len = 0;
  return teskReservedCommandHeader(TESK_REG_VCON);
}

int32_t TeskMessage::teskRegEventRequest(std::string csp_name) {
  // The entry goes after those already present, so payload_len must be 0 before the first one.
  // "ABCD" then yields a count of 5 and a payload_len of 6.
  const int32_t start = clampPayloadLen();
  // A count byte with nothing after it would be a broken entry: append
  // nothing unless at least the count and a zero byte fit.
  if (start + 2 <= kPayloadAreaSize) {
    const int32_t text = teskPutText(start + 1, csp_name);
    payload[start] = static_cast<uint8_t>(text);
    payload_len = start + 1 + text;
  }
  trailer_len = 0;
  return teskReservedCommandHeader(TESK_REG_EVENT);
}

// This request has the same form as a registration response: the name under a command-mode header,
// with no reserved word.
int32_t TeskMessage::teskRegProviderRequest(std::string csp_name) {
  return teskGenericRegResponse(std::move(csp_name));
}

// --- Responses and failures -------------------------------------------------

int32_t TeskMessage::teskGenericRegResponse(std::string csp_name) {
  // Replaces the payload, and sets its length before the header is computed from it.
  payload_len = teskPutText(0, csp_name);
  trailer_len = 0;
  return teskCommandModeHeader();
}

int32_t TeskMessage::teskCspQueryResponse(std::string mtms) {
  payload_len = teskPutText(0, mtms);
  trailer_len = 0;
  return teskCommandModeHeader();
}

int32_t TeskMessage::teskRegVconResponse(std::string csp_name) {
  return teskGenericRegResponse(std::move(csp_name));
}

int32_t TeskMessage::teskRegEventResponse(std::string csp_name) {
  return teskGenericRegResponse(std::move(csp_name));
}

int32_t TeskMessage::teskRegProviderResponse(std::string csp_name) {
  return teskGenericRegResponse(std::move(csp_name));
}

int32_t TeskMessage::teskCspQueryFail() {
  // One zero byte is also what teskCspQueryResponse produces for an empty text, so the two
  // messages are identical.
  payload[0] = 0x00;
  payload_len = 1;
  trailer_len = 0;
  return teskCommandModeHeader();
}

// The registration failures leave trailer_len as it is.
int32_t TeskMessage::teskGenericRegFail() {
  // The single byte 0xFF takes the place of the name that a successful registration returns.
  payload[0] = 0xFF;
  payload_len = 1;
  return teskCommandModeHeader();
}

int32_t TeskMessage::teskRegVconFail() { return teskGenericRegFail(); }
int32_t TeskMessage::teskRegEventFail() { return teskGenericRegFail(); }
int32_t TeskMessage::teskRegProviderFail() { return teskGenericRegFail(); }

// --- Notifications ----------------------------------------------------------

int32_t TeskMessage::teskNewCecAsync(std::string mtms) {
  payload[0] = TESK_NEW_CEC;
  // The 1 is the notification code ahead of the text.
  payload_len = 1 + teskPutText(1, mtms);
  trailer_len = 0;
  return teskPassThroughHeader();
}

int32_t TeskMessage::teskVportRecord(uint8_t status, uint32_t vport) {
  // Records accumulate: two calls on an empty payload give 10 bytes, and 400 records fill the
  // area. The header is rewritten each time to cover them all, and it stays correct when a record
  // is left out.
  const int32_t start = clampPayloadLen();
  // A record that does not fit whole is left out rather than cut.
  if (start + kVportRecordSize <= kPayloadAreaSize) {
    payload[start] = status;
    wire::putLe32(payload + start + 1, vport);
    payload_len = start + kVportRecordSize;
  }
  trailer_len = 0;
  return teskPassThroughHeader();
}

int32_t TeskMessage::teskNewBpaAsync(uint32_t vport) {
  return teskVportRecord(TESK_NEW_BPA, vport);
}

int32_t TeskMessage::teskBpaDownAsync(uint32_t vport) {
  return teskVportRecord(TESK_BPA_VPORT_DOWN, vport);
}

int32_t TeskMessage::teskCloseVconAsync(uint8_t lpar_id, uint8_t session_number,
                                        std::string cec_mtms) {
  // Code, LPAR and session come before the text, without the count byte that teskRegVconRequest
  // puts first.
  payload[0] = TESK_CLOSE_VCON;
  payload[1] = lpar_id;
  payload[2] = session_number;
  payload_len = 3 + teskPutText(3, cec_mtms);
  trailer_len = 0;
  return teskPassThroughHeader();
}

int32_t TeskMessage::teskNoConnectionAsync() {
  // A CSP head cut off after its status byte, hence the length of 5.
  payload[0] = FUN_ID;
  payload[1] = NODE_ID;
  payload[2] = 0;
  payload[3] = PAD;
  payload[static_cast<int>(STATUS_BYTE)] = TESK_NO_CONNECTION;
  payload_len = 5;
  trailer_len = 0;
  return teskPassThroughHeader();
}

int32_t TeskMessage::teskSetNoConnection() {
  // Marks the packet already in the payload instead of building a new one: only its status byte
  // changes, and payload_len is kept for the header.
  payload[static_cast<int>(STATUS_BYTE)] = TESK_NO_CONNECTION;
  trailer_len = 0;
  return teskPassThroughHeader();
}
