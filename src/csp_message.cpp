/*
 * Builds CSP requests in the payload area and recognizes CSP packets found there. Requests go
 * through cspRequest, which writes the common eight-byte head, while fields from byte 8 on are
 * filled in by the individual builders. The response tests compare opcode and sub-opcodes at the
 * same offsets, so a head layout change affects both halves.
 */
#include "csp_message.h"

#include <algorithm>
#include <cstring>

#include "byte_order.h"

namespace {

constexpr int kStatus = STATUS_BYTE;
constexpr int kOpcode = CMD_OPCODE;
constexpr int kSub1 = TYPE_OPCODE;
constexpr int kSub2 = 7;
constexpr int kCloseKind = 8;
constexpr int kEventType = 10;

// Bytes before the text of a set-poll-frequency request.
constexpr int kPollFreqFixed = 12;

}  // namespace

CspMessage::~CspMessage() = default;

// The packet pointers are views of the payload area, not copies: writes through them change the
// message, and they last only as long as it does.
CspSynchPacket* CspMessage::cspGetSynchPtr() { return reinterpret_cast<CspSynchPacket*>(payload); }
CspAsynchPacket* CspMessage::cspGetAsynchPtr() {
  return reinterpret_cast<CspAsynchPacket*>(payload);
}
CspVconPacket* CspMessage::cspGetVconPtr() { return reinterpret_cast<CspVconPacket*>(payload); }
CspGenericPacket* CspMessage::cspGetGenericPtr() {
  return reinterpret_cast<CspGenericPacket*>(payload);
}

// Writes bytes 0 to 7 and takes the total length as given, so a length above 8 means the caller
// fills in the remaining bytes itself. The header and trailer are emptied because the packet
// travels in the payload alone.
void CspMessage::cspRequest(int32_t length, uint8_t status, uint8_t opcode, uint8_t sub1,
                            uint8_t sub2) {
  header_len = 0;
  trailer_len = 0;
  payload[0] = FUN_ID;
  payload[1] = NODE_ID;
  payload[static_cast<int>(CSP_SEQ_NUM)] = 0;
  payload[3] = PAD;
  payload[kStatus] = status;
  payload[kOpcode] = opcode;
  payload[kSub1] = sub1;
  payload[kSub2] = sub2;
  payload_len = length;
}

void CspMessage::cspEchoDetectRequest() { cspRequest(8, ECHO_DETECT_STATUS, 0, 0, 0); }
void CspMessage::cspCecNameRequest() { cspRequest(8, NO_ERROR, GET_OPCODE, CEC_CMD, CEC_NAME); }
void CspMessage::cspCecMtmsRequest() { cspRequest(8, NO_ERROR, GET_OPCODE, CEC_CMD, CEC_TYPE); }
void CspMessage::cspPollRequest() { cspRequest(8, NO_ERROR, GET_OPCODE, CEC_CMD, CEC_POLL); }

void CspMessage::cspSetPollFreqRequest(uint16_t timeout, uint8_t report, uint8_t status,
                                       std::string mtms) {
  // The text and its zero byte must end inside the payload area.
  const size_t n = std::min<size_t>(mtms.size(), kPayloadAreaSize - kPollFreqFixed - 1);
  // These bytes may be written before the head, since cspRequest touches nothing from byte 8 on.
  wire::putBe16(payload + 8, timeout);
  payload[10] = report;
  payload[11] = status;
  std::memcpy(payload + kPollFreqFixed, mtms.data(), n);
  payload[kPollFreqFixed + n] = 0;
  // Twelve fixed bytes, the text and its zero: 8 characters give 21. The longest text kept is 1987
  // characters, which puts the zero at byte 1999, the last of the area.
  cspRequest(static_cast<int32_t>(kPollFreqFixed + n + 1), NO_ERROR, SET_OPCODE, CEC_CMD, CEC_POLL);
}

void CspMessage::cspCloseVconRequest(uint8_t _lpar_id, uint8_t _session_number) {
  cspRequest(9, NO_ERROR, CLOSE_VCON_OPCODE, _lpar_id, _session_number);
  // The close kind follows the eight-byte head, hence the length of 9 above.
  payload[kCloseKind] = CLOSE_FORCE;
}

// A packet shorter than the head is refused first, because bytes past payload_len may belong to an
// earlier message.
bool CspMessage::cspIsCecResponse(uint8_t sub2) const {
  return payload_len >= 8 && payload[kOpcode] == GET_OPCODE && payload[kSub1] == CEC_CMD &&
         payload[kSub2] == sub2;
}

bool CspMessage::cspIsCecNameResponse() const { return cspIsCecResponse(CEC_NAME); }
bool CspMessage::cspIsCecMtmsResponse() const { return cspIsCecResponse(CEC_TYPE); }
bool CspMessage::cspIsPollResponse() const { return cspIsCecResponse(CEC_POLL); }

bool CspMessage::cspIsCloseVconResponse() const {
  return payload_len >= 8 && payload[kOpcode] == CLOSE_VCON_OPCODE;
}

// Needs 9 bytes where cspIsCloseVconResponse needs 8, since it also reads the close kind at byte
// 8.
bool CspMessage::cspIsForceCloseVconResponse() const {
  return payload_len >= kCloseKind + 1 && payload[kOpcode] == CLOSE_VCON_OPCODE &&
         payload[kCloseKind] == CLOSE_FORCE;
}

bool CspMessage::cspIsDownStreamData() const {
  return payload_len >= 8 && payload[kOpcode] == SET_OPCODE && payload[kSub1] == VCON_CMD &&
         payload[kSub2] == DOWNSTREAM_DATA;
}

bool CspMessage::cspIsAsync() const { return payload[kStatus] == ASYNC_STATUS; }
bool CspMessage::cspIsUpStreamData() const { return payload[kStatus] == TERMINAL_UPSTREAM_STATUS; }
bool CspMessage::cspHasStatus() const { return payload[kStatus] != NO_ERROR; }

// The event type sits at byte 10, so at least 11 bytes must be present before it means anything.
bool CspMessage::cspIsZulAsync() const {
  if (payload_len < kEventType + 1 || payload[kStatus] != ASYNC_STATUS ||
      payload[kOpcode] != NOTIFICATION_EVENT) {
    return false;
  }
  switch (payload[kEventType]) {
    case SMA_EVENT:
    case SWITCH_EVENT:
    case BPA_EVENT:
    case ZUL_INFO_EVENT:
    case ZEF_SERVICE_EVENT:
      return true;
    default:
      return false;
  }
}
