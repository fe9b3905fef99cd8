/*
 * Frames payloads as hardware-server messages and converts requests into replies, failures and
 * notifications. Most builders work in place: a caller fills the payload and payload_len, then
 * calls a builder, which writes header fields and derives the header's length from payload_len.
 * Reply and failure builders often keep header fields already there, so that the vport and cage of
 * a request return with its answer; they must therefore run on a message that still holds, or is
 * handed, the request header.
 */
#include "hs_message.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int kHeaderSize = static_cast<int>(HS_HEADER_SIZE);

// Request minors of each major that hsFailMessage turns into request + 2.
bool isFailableRequest(uint8_t major, uint8_t minor) {
  switch (major) {
    case HS_QUERY:
      switch (minor) {
        case QUERY_BPAS_REQUEST:
        case QUERY_CSPS_REQUEST:
        case QUERY_GLOBAL_CSPS_REQUEST:
        case QUERY_GLOBAL_BPAS_REQUEST:
        case QUERY_VERSION_REQUEST:
        case QUERY_FSPS_REQUEST:
        case QUERY_FSP_DATA_REQUEST:
        case QUERY_GLOBAL_IPS_REQUEST:
        case QUERY_REMOTE_CSPS_REQUEST:
        case QUERY_REMOTE_BPAS_REQUEST:
        case QUERY_VEK_MTMS_REQUEST:
          return true;
        default:
          return false;
      }
    case HS_REGISTER:
      return minor == REG_ZUL_REQUEST || minor == REG_RACKD_REQUEST || minor == REG_EL_REQUEST ||
             minor == REG_MASK_REQUEST;
    case HS_BPA_PASS_THROUGH:
      return minor == BPA_NO_DATA_REQUEST || minor == BPA_DATA_REQUEST;
    case HS_CSP_PASS_THROUGH:
      return minor == CSP_REQUEST;
    default:
      return false;
  }
}

// Lets hsFailMessage tell a wrong minor under a valid major from a major that is itself unknown.
bool isKnownRequestMajor(uint8_t major) {
  return major == HS_QUERY || major == HS_REGISTER || major == HS_BPA_PASS_THROUGH ||
         major == HS_CSP_PASS_THROUGH;
}

}  // namespace

HsMessage::~HsMessage() = default;

// The header struct is laid directly over the header bytes, so setting a field changes what is
// sent. Multi-byte fields go through its accessors.
HsHeader* HsMessage::hsGetHdrPtr() { return reinterpret_cast<HsHeader*>(header); }

const HsHeader* HsMessage::hsGetHdrPtr() const { return reinterpret_cast<const HsHeader*>(header); }

// The two opcode bytes follow the four bytes of the BOP.
uint8_t HsMessage::hsGetMajorOpcode() const { return header[4]; }
uint8_t HsMessage::hsGetMinorOpcode() const { return header[5]; }
uint32_t HsMessage::hsGetVport() const { return hsGetHdrPtr()->getVport(); }

// Used for notifications, which answer no request and must not carry fields of an earlier message.
void HsMessage::hsZeroHeader() {
  std::memset(header, 0, HS_HEADER_SIZE);
  header_len = kHeaderSize;
}

// Writes the BOP and opcodes only. Length, vport and cage keep their old values, so each builder
// has to set them or mean to keep them.
void HsMessage::hsSetFrame(uint8_t major, uint8_t minor) {
  HsHeader* hdr = hsGetHdrPtr();
  hdr->setBop(HS_BOP);
  hdr->major = major;
  hdr->minor = minor;
  header_len = kHeaderSize;
  trailer_len = 0;
}

// Must come after payload_len is final. It corrects the payload length too: 2400 becomes 2000 in
// both places, so header and payload cannot disagree.
void HsMessage::hsSetLengthFromPayload() {
  hsGetHdrPtr()->setLength(static_cast<uint16_t>(clampPayloadLen()));
}

// --- Requests ---------------------------------------------------------------

void HsMessage::hsQueryBpasRequest() { hsQueryVportRequest(QUERY_BPAS_REQUEST); }

void HsMessage::hsQueryCspsRequest() { hsQueryVportRequest(QUERY_CSPS_REQUEST); }

// A query without data: vport and cage are cleared because hsSetFrame would leave those of the
// previous message.
void HsMessage::hsQueryVportRequest(uint8_t minor) {
  setMessageType(HS_REQUEST_MSG);
  payload_len = 0;
  hsSetFrame(HS_QUERY, minor);
  HsHeader* hdr = hsGetHdrPtr();
  hdr->setLength(0);
  hdr->setVport(0);
  hdr->cage_id = 0;
}

// The plain query comes first because it resets both lengths to 0; the address then raises them to
// 4.
void HsMessage::hsQueryRemoteVportRequest(uint8_t minor, uint32_t ip_address) {
  hsQueryVportRequest(minor);
  wire::putLe32(payload, ip_address);
  payload_len = 4;
  hsGetHdrPtr()->setLength(4);
}

// Unlike hsQueryVportRequest, this leaves vport and cage as they were.
void HsMessage::hsQueryIPRequest() {
  setMessageType(HS_REQUEST_MSG);
  payload_len = 0;
  hsSetFrame(HS_QUERY, QUERY_GLOBAL_IPS_REQUEST);
  hsGetHdrPtr()->setLength(0);
}

// Sets no length, neither payload_len nor the one in the header; the overload with address and
// time stamp sets both.
void HsMessage::hsRegisterRequest(uint8_t minor) {
  setMessageType(HS_REQUEST_MSG);
  hsSetFrame(HS_REGISTER, minor);
  HsHeader* hdr = hsGetHdrPtr();
  hdr->setVport(0);
  hdr->cage_id = 0;
}

void HsMessage::hsRegisterRequest(uint8_t minor, uint32_t ip_address, uint64_t time_stamp) {
  hsRegisterRequest(minor);
  // Address in bytes 0 to 3, time stamp in bytes 4 to 11, both little-endian, 12 bytes in all.
  wire::putLe32(payload, ip_address);
  wire::putLe64(payload + 4, time_stamp);
  payload_len = 12;
  hsGetHdrPtr()->setLength(12);
}

namespace {

// A pass-through payload never claims more than the area holds.
int32_t fittedLength(uint16_t payload_length) {
  return std::min<int32_t>(payload_length, BaseMessage::kPayloadAreaSize);
}

}  // namespace

// Only the length is recorded here; the payload bytes are not touched, so the device packet may be
// written before or after this call. A length of 3000 is cut to 2000 in payload_len and header
// alike.
void HsMessage::hsBpaDataPassThroughRequest(uint32_t vport, uint8_t cage, uint16_t payload_length) {
  setMessageType(HS_REQUEST_MSG);
  payload_len = fittedLength(payload_length);
  hsSetFrame(HS_BPA_PASS_THROUGH, BPA_DATA_REQUEST);
  HsHeader* hdr = hsGetHdrPtr();
  hdr->setLength(static_cast<uint16_t>(payload_len));
  hdr->setVport(vport);
  hdr->cage_id = cage;
}

void HsMessage::hsBpaNoDataPassThroughRequest(uint32_t vport, uint8_t cage,
                                              uint16_t payload_length) {
  hsBpaDataPassThroughRequest(vport, cage, payload_length);
  // The shared builder has just written the data minor, so the replacement has to follow it.
  hsGetHdrPtr()->minor = BPA_NO_DATA_REQUEST;
}

void HsMessage::hsCspPassThroughRequest(uint32_t vport, uint16_t payload_length) {
  setMessageType(HS_REQUEST_MSG);
  payload_len = fittedLength(payload_length);
  hsSetFrame(HS_CSP_PASS_THROUGH, CSP_REQUEST);
  HsHeader* hdr = hsGetHdrPtr();
  hdr->setLength(static_cast<uint16_t>(payload_len));
  hdr->setVport(vport);
  // CSP pass-through addresses by vport alone; clearing the cage removes one left by a BPA
  // request.
  hdr->cage_id = 0;
}

// --- Responses --------------------------------------------------------------

void HsMessage::hsCopyRequest(const BaseMessage* request_ptr, uint8_t minor) {
  // The reply takes over the request's header, so BOP, major, vport and cage come back to the
  // asker unchanged and only minor and length are replaced. This message's payload and payload_len
  // must already hold the answer, as they are not copied from the request.
  setMessageType(HS_RESPONSE_MSG);
  // memmove: the request may be this very message.
  std::memmove(header, request_ptr->header, HS_HEADER_SIZE);
  // The trailer bytes are carried over, but the trailer_len of 0 below keeps them out of the
  // reply.
  std::memmove(trailer, request_ptr->trailer, GLOBAL_TRAILER_SIZE);
  header_len = kHeaderSize;
  trailer_len = 0;
  hsGetHdrPtr()->minor = minor;
  // Replaces the request's length, copied with its header, by that of the answer.
  hsSetLengthFromPayload();
}

void HsMessage::hsBpaDataPassThroughResponse(const BaseMessage* request_ptr) {
  hsCopyRequest(request_ptr, BPA_DATA_RESPONSE);
}

void HsMessage::hsBpaNoDataPassThroughResponse(const BaseMessage* request_ptr) {
  hsCopyRequest(request_ptr, BPA_NO_DATA_RESPONSE);
}

void HsMessage::hsCspPassThroughResponse(const BaseMessage* request_ptr) {
  hsCopyRequest(request_ptr, CSP_RESPONSE);
}

// Vport and cage are not written: when the request is answered in place, they remain the
// request's.
void HsMessage::hsQueryVportResponse(uint8_t minor) {
  setMessageType(HS_RESPONSE_MSG);
  hsSetFrame(HS_QUERY, minor);
  hsSetLengthFromPayload();
}

void HsMessage::hsQueryMtmsResponse() { hsQueryVportResponse(QUERY_VEK_MTMS_RESPONSE); }

void HsMessage::hsQueryIPResponse() { hsQueryVportResponse(QUERY_GLOBAL_IPS_RESPONSE); }

// Writes neither BOP nor major, so the message must already carry the frame of the register
// request it answers.
void HsMessage::hsRegisterResponse(uint8_t minor) {
  setMessageType(HS_RESPONSE_MSG);
  hsGetHdrPtr()->minor = minor;
  header_len = kHeaderSize;
  trailer_len = 0;
  hsSetLengthFromPayload();
}

void HsMessage::hsQueryBpasResponse() { hsQueryVportResponse(QUERY_BPAS_RESPONSE); }

void HsMessage::hsQueryCspsResponse() { hsQueryVportResponse(QUERY_CSPS_RESPONSE); }

void HsMessage::hsQueryBpasFail(uint32_t return_code) {
  // hsWriteFailure sets the minor but neither BOP nor major, so the frame is written first.
  hsSetFrame(HS_QUERY, QUERY_BPAS_FAILURE);
  hsWriteFailure(QUERY_BPAS_FAILURE, return_code);
}

void HsMessage::hsQueryCspsFail(uint32_t return_code) {
  hsSetFrame(HS_QUERY, QUERY_CSPS_FAILURE);
  hsWriteFailure(QUERY_CSPS_FAILURE, return_code);
}

// --- Failures ---------------------------------------------------------------

void HsMessage::hsWriteFailure(uint8_t minor, uint32_t return_code) {
  // Overwrites the first four payload bytes with the code and cuts the payload to them. BOP,
  // major, vport and cage stay as they are, which lets a request be turned into its failure in
  // place.
  setMessageType(HS_RESPONSE_MSG);
  HsHeader* hdr = hsGetHdrPtr();
  hdr->minor = minor;
  hdr->setLength(4);
  wire::putLe32(payload, return_code);
  payload_len = 4;
  header_len = kHeaderSize;
  trailer_len = 0;
}

void HsMessage::hsErrorResponse(uint32_t return_code) {
  // A general error does not belong to the request's major, so major and minor are both replaced;
  // vport and cage stay.
  hsSetFrame(HS_ERROR, 0);
  hsWriteFailure(0, return_code);
}

// This and the other failures that only call hsWriteFailure need the request's header still in
// place, since the major comes from there.
void HsMessage::hsBpaDataPassThroughFail(uint32_t return_code) {
  hsWriteFailure(BPA_DATA_FAILURE, return_code);
}

void HsMessage::hsBpaNoDataPassThroughFail(uint32_t return_code) {
  hsWriteFailure(BPA_NO_DATA_FAILURE, return_code);
}

void HsMessage::hsCspPassThroughFail(uint32_t return_code) {
  hsWriteFailure(CSP_FAILURE, return_code);
}

void HsMessage::hsRegisterFail(uint8_t minor, uint32_t return_code) {
  hsWriteFailure(minor, return_code);
}

// Carries no return code, unlike the other failures; the header's length follows the current
// payload_len.
void HsMessage::hsQueryIPFail() { hsQueryVportResponse(QUERY_GLOBAL_IPS_FAILURE); }

// --- Asynchronous notifications ---------------------------------------------

void HsMessage::hsAsync(uint8_t minor, uint32_t vport) {
  setMessageType(HS_ASYNC_MSG);
  // Zeroing also wipes the BOP, so the frame has to be written after it. The length comes last,
  // from a payload the caller has filled beforehand.
  hsZeroHeader();
  hsSetFrame(HS_ASYNC, minor);
  HsHeader* hdr = hsGetHdrPtr();
  hdr->setVport(vport);
  hdr->cage_id = 0;
  hsSetLengthFromPayload();
}

// These notifications carry whatever payload_len covers at the time of the call; hsVportAsync is
// the one that empties the payload first.
void HsMessage::hsRegListAsync(uint8_t minor) { hsAsync(minor, 0); }
void HsMessage::hsBpaAsync(uint32_t vport_number) { hsAsync(BPA_ASYNC, vport_number); }
void HsMessage::hsCspAsync(uint32_t vport_number) { hsAsync(CSP_ASYNC, vport_number); }

void HsMessage::hsMtmsAsync(std::string mtms) {
  // Text and its zero byte must end inside the payload area.
  const size_t n = std::min<size_t>(mtms.size(), kPayloadAreaSize - 1);
  std::memcpy(payload, mtms.data(), n);
  payload[n] = 0;
  // The zero byte is counted, so 8 characters give 9. It must be set before hsAsync, which copies
  // it into the header.
  payload_len = static_cast<int32_t>(n + 1);
  hsAsync(VEK_MTMS_ASYNC, 0);
}

void HsMessage::hsVportAsync(uint8_t minor, uint32_t vport) {
  // Without this, the data of a previous message would be announced along with the vport.
  payload_len = 0;
  hsAsync(minor, vport);
}

void HsMessage::hsGlobalRegUpAsync() { hsAsync(REG_UP_ASYNC, 0); }
void HsMessage::hsGlobalRegDownAsync() { hsAsync(REG_DOWN_ASYNC, 0); }
void HsMessage::hsGlobalConfigMismatchAsync() { hsAsync(CONFIG_MISMATCH_ASYNC, 0); }
void HsMessage::hsGlobalConnectionUpAsync() { hsAsync(CONNECTION_UP_ASYNC, 0); }

// --- Classifier and converter -----------------------------------------------

bool HsMessage::hsIsRequest() const {
  // Accepts fewer minors than hsFailMessage converts: REG_MASK_REQUEST and the version, FSP, IP,
  // remote and MTMS queries are not requests to this test.
  const uint8_t minor = hsGetMinorOpcode();
  switch (hsGetMajorOpcode()) {
    case HS_QUERY:
      return minor == QUERY_BPAS_REQUEST || minor == QUERY_CSPS_REQUEST ||
             minor == QUERY_GLOBAL_BPAS_REQUEST || minor == QUERY_GLOBAL_CSPS_REQUEST;
    case HS_REGISTER:
      return minor == REG_ZUL_REQUEST || minor == REG_RACKD_REQUEST || minor == REG_EL_REQUEST;
    case HS_CSP_PASS_THROUGH:
      return minor == CSP_REQUEST;
    case HS_BPA_PASS_THROUGH:
      return minor == BPA_NO_DATA_REQUEST || minor == BPA_DATA_REQUEST;
    default:
      return false;
  }
}

void HsMessage::hsFailMessage(uint32_t return_code) {
  // Works on the request in place and leaves message type, vport and cage alone.
  HsHeader* hdr = hsGetHdrPtr();
  const uint8_t major = hdr->major;
  const uint8_t minor = hdr->minor;
  // The caller's code is used only for a recognized request. Otherwise the minor stays unchanged
  // and the code says which opcode was wrong; this default stands when even the major is unknown.
  uint32_t code = HS_INVALID_MAJOR_OPCODE;
  if (isFailableRequest(major, minor)) {
    hdr->minor = static_cast<uint8_t>(minor + 2);
    code = return_code;
  } else if (isKnownRequestMajor(major)) {
    code = HS_INVALID_MINOR_OPCODE;
  }
  // The code replaces the start of the request's payload, and both lengths shrink to its 4 bytes.
  wire::putLe32(payload, code);
  payload_len = 4;
  hdr->setLength(4);
}
