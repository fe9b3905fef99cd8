/*
 * Builds two-byte BPA commands and classifies BPA packets by their first payload byte. Both
 * directions use the same payload area, so building a command overwrites a received packet.
 */
#include "bpa_message.h"

BpaMessage::~BpaMessage() = default;

void BpaMessage::bpaCommand(uint8_t command) {
  header_len = 0;
  trailer_len = 0;
  payload[static_cast<int>(BPA_COMMAND)] = command;
  payload[static_cast<int>(BPA_SEQUENCE_NO)] = 0;
  payload_len = 2;
}

void BpaMessage::bpaNopRequest() { bpaCommand(BPA_NOP); }
void BpaMessage::bpaPollRequest() { bpaCommand(BPA_POLL); }

// The length test keeps bytes left over from an earlier, longer packet from being taken for a
// type.
bool BpaMessage::bpaFirstByteIs(uint8_t value) const {
  return payload_len >= 2 && payload[static_cast<int>(BPA_PACKET_TYPE)] == value;
}

bool BpaMessage::bpaIsAck() const { return bpaFirstByteIs(BPA_ACK); }
bool BpaMessage::bpaIsDcaAsync() const { return bpaFirstByteIs(DCA_ASYNCH); }
bool BpaMessage::bpaIsBpaAsync() const { return bpaFirstByteIs(BPA_ASYNCH); }
bool BpaMessage::bpaIsBootState() const { return bpaFirstByteIs(BPA_NACK_BOOT_STATE); }
bool BpaMessage::bpaIsGoodResponse() const { return bpaFirstByteIs(BPA_SUCCESSFUL); }

// Relies on the NACK codes between the two named ones being contiguous; both ends count.
bool BpaMessage::bpaIsNack() const {
  if (payload_len < 2) return false;
  const uint8_t type = payload[static_cast<int>(BPA_PACKET_TYPE)];
  return type >= BPA_NACK_COMM_ERROR && type <= BPA_NACK_RECEIVE_OVERRUN;
}
