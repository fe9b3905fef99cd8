#ifndef ZUL_HS_MESSAGE_H
#define ZUL_HS_MESSAGE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "base_message.h"
#include "byte_order.h"
#include "hs_constants.h"

// The hardware-server header, bytes 0 to 29 of a message's header area:
//   bop (4) major (1) minor (1) length (2) vport (4) cage_id (1)
//   internal_use (1) corr (16)
// Multi-byte fields are little-endian on the wire whatever the host, so they
// are kept as bytes and reached only through the accessors below.
struct HsHeader {
  uint8_t bop[4];
  uint8_t major;
  uint8_t minor;
  uint8_t length[2];  // payload bytes after the header
  uint8_t vport[4];
  uint8_t cage_id;
  uint8_t internal_use;
  uint8_t corr[HS_CORRELATOR_SIZE];

  uint32_t getBop() const { return wire::getLe32(bop); }
  void setBop(uint32_t v) { wire::putLe32(bop, v); }
  uint16_t getLength() const { return wire::getLe16(length); }
  void setLength(uint16_t v) { wire::putLe16(length, v); }
  uint32_t getVport() const { return wire::getLe32(vport); }
  void setVport(uint32_t v) { wire::putLe32(vport, v); }
};

static_assert(sizeof(HsHeader) == HS_HEADER_SIZE, "HsHeader is 30 bytes on the wire");
static_assert(alignof(HsHeader) == 1, "HsHeader overlays any byte position");
static_assert(offsetof(HsHeader, bop) == 0, "bop offset");
static_assert(offsetof(HsHeader, major) == 4, "major offset");
static_assert(offsetof(HsHeader, minor) == 5, "minor offset");
static_assert(offsetof(HsHeader, length) == 6, "length offset");
static_assert(offsetof(HsHeader, vport) == 8, "vport offset");
static_assert(offsetof(HsHeader, cage_id) == 12, "cage_id offset");
static_assert(offsetof(HsHeader, internal_use) == 13, "internal_use offset");
static_assert(offsetof(HsHeader, corr) == 14, "corr offset");
static_assert(HS_HEADER_SIZE <= BaseMessage::kHeaderAreaSize, "header fits its area");
static_assert(HS_MAX_REPLY_PAYLOAD == BaseMessage::kPayloadAreaSize,
              "replies fill the payload area");
static_assert(HS_MAX_REQUEST_PAYLOAD == UINT16_MAX, "requests reach what the length field holds");

// The hardware server's record of a message in flight. Never on the wire;
// nothing in this system creates or reads one.
struct InflightMsgNode {
  int32_t client_id;
  uint16_t target_vport;
  uint8_t corr[HS_CORRELATOR_SIZE];
  uint32_t original_fsp_correlator;
};

// Hardware-server view of a message. Builders write only the header fields,
// lengths and payload bytes they name; everything else keeps its value.
// Unless noted, a builder sets header_len to 30 and trailer_len to 0.
//
// Size rule: a payload length (argument or caller-set payload_len) is taken
// into 0..2000 before it reaches payload_len and the header's length field,
// and text is cut to what fits with its zero byte; nothing is written past an
// area.
class HsMessage : public virtual BaseMessage {
 public:
  HsMessage() = default;
  HsMessage(const HsMessage&) = default;
  HsMessage& operator=(const HsMessage&) = default;
  ~HsMessage() override;

  // Requests (HS_REQUEST_MSG).
  void hsQueryBpasRequest();
  void hsQueryCspsRequest();
  void hsQueryVportRequest(uint8_t minor);
  void hsQueryRemoteVportRequest(uint8_t minor, uint32_t ip_address);
  void hsQueryIPRequest();
  void hsRegisterRequest(uint8_t minor);
  void hsRegisterRequest(uint8_t minor, uint32_t ip_address, uint64_t time_stamp);
  void hsBpaDataPassThroughRequest(uint32_t vport, uint8_t cage, uint16_t payload_length);
  void hsBpaNoDataPassThroughRequest(uint32_t vport, uint8_t cage, uint16_t payload_length);
  void hsCspPassThroughRequest(uint32_t vport, uint16_t payload_length);

  // Responses (HS_RESPONSE_MSG). REQUIRES: request_ptr is not null; it may
  // point at this message itself.
  void hsBpaDataPassThroughResponse(const BaseMessage* request_ptr);
  void hsBpaNoDataPassThroughResponse(const BaseMessage* request_ptr);
  void hsCspPassThroughResponse(const BaseMessage* request_ptr);
  void hsQueryVportResponse(uint8_t minor);
  void hsQueryMtmsResponse();
  void hsQueryIPResponse();
  void hsRegisterResponse(uint8_t minor);
  // Complete forms of the query replies: the same header as
  // hsQueryVportResponse with QUERY_BPAS_RESPONSE / QUERY_CSPS_RESPONSE, and a
  // failure with the return code as payload like the other failure builders.
  void hsQueryBpasResponse();
  void hsQueryCspsResponse();
  void hsQueryBpasFail(uint32_t return_code);
  void hsQueryCspsFail(uint32_t return_code);

  // Failures and the error reply (HS_RESPONSE_MSG).
  void hsErrorResponse(uint32_t return_code);
  void hsBpaDataPassThroughFail(uint32_t return_code);
  void hsBpaNoDataPassThroughFail(uint32_t return_code);
  void hsCspPassThroughFail(uint32_t return_code);
  void hsRegisterFail(uint8_t minor, uint32_t return_code);
  void hsQueryIPFail();

  // Asynchronous notifications (HS_ASYNC_MSG); each starts from a zeroed header.
  void hsRegListAsync(uint8_t minor);
  void hsBpaAsync(uint32_t vport_number);
  void hsCspAsync(uint32_t vport_number);
  void hsMtmsAsync(std::string mtms);
  void hsVportAsync(uint8_t minor, uint32_t vport);
  void hsGlobalRegUpAsync();
  void hsGlobalRegDownAsync();
  void hsGlobalConfigMismatchAsync();
  void hsGlobalConnectionUpAsync();

  // Header readers.
  HsHeader* hsGetHdrPtr();
  const HsHeader* hsGetHdrPtr() const;
  uint8_t hsGetMajorOpcode() const;
  uint8_t hsGetMinorOpcode() const;
  uint32_t hsGetVport() const;

  // Returns true iff (major, minor) is one of the requests a client sends
  // for an answer: the four vport queries, the zul, rackd and el
  // registrations, and the BPA and CSP pass-through requests.
  bool hsIsRequest() const;

  // Turns the request held here into its failure reply in place: known
  // request minors become request + 2 with return_code as payload, unknown
  // minors of a known major get HS_INVALID_MINOR_OPCODE, unknown majors
  // HS_INVALID_MAJOR_OPCODE. payload_len and length become 4.
  void hsFailMessage(uint32_t return_code);

 private:
  void hsZeroHeader();
  // Header fields shared by most builders.
  void hsSetFrame(uint8_t major, uint8_t minor);
  void hsSetLengthFromPayload();
  void hsWriteFailure(uint8_t minor, uint32_t return_code);
  void hsCopyRequest(const BaseMessage* request_ptr, uint8_t minor);
  void hsAsync(uint8_t minor, uint32_t vport);
};

#endif  // ZUL_HS_MESSAGE_H
