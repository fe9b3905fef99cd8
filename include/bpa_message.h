#ifndef ZUL_BPA_MESSAGE_H
#define ZUL_BPA_MESSAGE_H

#include <cstdint>

#include "base_message.h"

// A BPA packet lives wholly in the payload area:
//   command / packet type / return code (1), sequence number (1), command bytes.

// Byte positions.
constexpr char BPA_COMMAND = 0;
constexpr char BPA_PACKET_TYPE = 0;
constexpr char BPA_RETURN_CODE = 0;
constexpr char BPA_SEQUENCE_NO = 1;

// Filler.
constexpr uint8_t BPA_PAD = 0x00;
constexpr uint8_t BPA_DUMMY = 0x00;

// Commands.
constexpr uint8_t BPA_NOP = 0x0A;
constexpr uint8_t BPA_POLL = 0x90;

// Acknowledgement.
constexpr uint8_t BPA_ACK = 0x5B;

// Negative acknowledgements; 0x55 and 0x56 have no name but are NACKs too.
constexpr uint8_t BPA_NACK_COMM_ERROR = 0x51;
constexpr uint8_t BPA_NACK_BUSY = 0x52;
constexpr uint8_t BPA_NACK_BOOT_STATE = 0x53;
constexpr uint8_t BPA_NACK_SOSI_MISSING = 0x54;
constexpr uint8_t BPA_NACK_PACKET_TIMEOUT = 0x57;
constexpr uint8_t BPA_NACK_RECEIVE_OVERRUN = 0x58;

// Asynchronous packet types.
constexpr uint8_t DCA_ASYNCH = 0x7A;
constexpr uint8_t BPA_ASYNCH = 0x7B;

// Return codes.
constexpr uint8_t BPA_SUCCESSFUL = 0x00;
constexpr uint8_t BPA_NO_CAGE = 0x21;
constexpr uint8_t BPA_BAD_COMMAND = 0x4A;
constexpr uint8_t BPA_INVALID_STATE = 0x4B;
constexpr uint8_t BPA_NO_DCA = 0x4E;
constexpr uint8_t BPA_JTAG_ERROR = 0x4F;

// BPA view of a message. Builders set header_len and trailer_len to 0 (the
// header bytes stay) and never touch the bookkeeping fields.
class BpaMessage : public virtual BaseMessage {
 public:
  BpaMessage() = default;
  BpaMessage(const BpaMessage&) = default;
  BpaMessage& operator=(const BpaMessage&) = default;
  ~BpaMessage() override;

  void bpaNopRequest();
  void bpaPollRequest();

  // Each is false below 2 payload bytes; otherwise it tests payload byte 0.
  bool bpaIsAck() const;
  bool bpaIsDcaAsync() const;
  bool bpaIsBpaAsync() const;
  bool bpaIsBootState() const;
  bool bpaIsGoodResponse() const;
  bool bpaIsNack() const;  // 0x51 to 0x58 inclusive

 private:
  void bpaCommand(uint8_t command);
  bool bpaFirstByteIs(uint8_t value) const;
};

#endif  // ZUL_BPA_MESSAGE_H
