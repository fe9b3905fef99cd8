#ifndef ZUL_CSP_MESSAGE_H
#define ZUL_CSP_MESSAGE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "base_message.h"
#include "csp_constants.h"

// Packet views over payload byte 0. Every field is a byte (the two 16-bit
// fields of the asynchronous packet are byte pairs whose order belongs to the
// CSP), so the views have no gaps and need no alignment.

// A request or its synchronous reply, 10 bytes.
struct CspSynchPacket {
  uint8_t function_id;
  uint8_t node_id;
  uint8_t seq_num;
  uint8_t byte3_pad;
  uint8_t status;
  uint8_t opcode;
  uint8_t subopcode1;  // command class, or the LPAR id of a close-vcon
  uint8_t subopcode2;  // sub-command, or the session of a close-vcon
  uint8_t subopcode3;  // close kind of a close-vcon
  uint8_t subopcode4;
};

// An unsolicited packet from the CSP, 11 bytes.
struct CspAsynchPacket {
  uint8_t function_id;
  uint8_t node_id;
  uint8_t seq_num;
  uint8_t byte_three_pad;
  uint8_t status;
  uint8_t status_opcode;
  uint8_t byte_six_pad[2];
  uint8_t event_seq_num[2];
  uint8_t event_type;
};

// A vcon packet, 8 bytes.
struct CspVconPacket {
  uint8_t function_id;
  uint8_t node_id;
  uint8_t seq_num;
  uint8_t byte_three_pad;
  uint8_t status;
  uint8_t opcode;
  uint8_t lpar_id;
  uint8_t session_number;
};

union CspGenericPacket {
  CspSynchPacket synch;
  CspAsynchPacket asynch;
  CspVconPacket vcon;
};

static_assert(sizeof(CspSynchPacket) == 10, "synchronous packet size");
static_assert(offsetof(CspSynchPacket, status) == 4, "synchronous status offset");
static_assert(offsetof(CspSynchPacket, opcode) == 5, "synchronous opcode offset");
static_assert(offsetof(CspSynchPacket, subopcode3) == 8, "synchronous subopcode3 offset");
static_assert(offsetof(CspSynchPacket, subopcode4) == 9, "synchronous subopcode4 offset");
static_assert(sizeof(CspAsynchPacket) == 11, "asynchronous packet size");
static_assert(offsetof(CspAsynchPacket, status_opcode) == 5, "asynchronous kind offset");
static_assert(offsetof(CspAsynchPacket, byte_six_pad) == 6, "asynchronous pad offset");
static_assert(offsetof(CspAsynchPacket, event_seq_num) == 8, "event sequence offset");
static_assert(offsetof(CspAsynchPacket, event_type) == 10, "event type offset");
static_assert(sizeof(CspVconPacket) == 8, "vcon packet size");
static_assert(offsetof(CspVconPacket, lpar_id) == 6, "vcon lpar offset");
static_assert(offsetof(CspVconPacket, session_number) == 7, "vcon session offset");
static_assert(sizeof(CspGenericPacket) == 11, "generic packet is the largest view");

// CSP view of a message. Builders set header_len and trailer_len to 0, write
// their bytes from payload byte 0 and never touch the bookkeeping fields.
class CspMessage : public virtual BaseMessage {
 public:
  CspMessage() = default;
  CspMessage(const CspMessage&) = default;
  CspMessage& operator=(const CspMessage&) = default;
  ~CspMessage() override;

  CspSynchPacket* cspGetSynchPtr();
  CspAsynchPacket* cspGetAsynchPtr();
  CspVconPacket* cspGetVconPtr();
  CspGenericPacket* cspGetGenericPtr();

  void cspEchoDetectRequest();
  void cspCecNameRequest();
  void cspCecMtmsRequest();
  void cspPollRequest();
  // The timeout goes most significant byte first; mtms is cut to the 1987
  // characters that fit before its zero byte.
  void cspSetPollFreqRequest(uint16_t timeout, uint8_t report, uint8_t status, std::string mtms);
  void cspCloseVconRequest(uint8_t _lpar_id, uint8_t _session_number);

  bool cspIsCecNameResponse() const;
  bool cspIsCecMtmsResponse() const;
  bool cspIsPollResponse() const;
  bool cspIsCloseVconResponse() const;  // normal or forced
  // Needs 9 payload bytes, so the close kind at byte 8 is part of the packet.
  bool cspIsForceCloseVconResponse() const;
  bool cspIsDownStreamData() const;
  bool cspIsAsync() const;         // status byte only, no length test
  bool cspIsUpStreamData() const;  // status byte only, no length test
  bool cspHasStatus() const;       // status byte only, no length test
  // Needs 11 payload bytes, so the event type at byte 10 is part of the packet.
  bool cspIsZulAsync() const;

 private:
  // The eight bytes every request starts with.
  void cspRequest(int32_t length, uint8_t status, uint8_t opcode, uint8_t sub1, uint8_t sub2);
  bool cspIsCecResponse(uint8_t sub2) const;
};

#endif  // ZUL_CSP_MESSAGE_H
