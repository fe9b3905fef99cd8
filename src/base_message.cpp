/*
 * Holds the storage behind a message: header, payload and trailer areas of fixed size, each with
 * its own length, plus a few routing fields. The lengths alone say how much of an area counts, so
 * emptying a part or copying a message never allocates.
 */
#include "base_message.h"

#include <algorithm>
#include <cstring>

BaseMessage::BaseMessage()
    : header_len(0),
      payload_len(0),
      trailer_len(0),
      message_type(0),
      source_client(0),
      target_client(0),
      reg_class(0) {
  std::memset(header, 0, sizeof(header));
  std::memset(payload, 0, sizeof(payload));
  std::memset(trailer, 0, sizeof(trailer));
}

// The members start out uninitialized here; this is sound because the assignment sets each area
// and field and reads none of the old values.
BaseMessage::BaseMessage(const BaseMessage& other) { *this = other; }

BaseMessage& BaseMessage::operator=(const BaseMessage& other) {
  // memcpy must not be given overlapping areas, which self-assignment would do.
  if (this == &other) return *this;
  // The areas are copied whole, not only up to their lengths.
  std::memcpy(header, other.header, sizeof(header));
  std::memcpy(payload, other.payload, sizeof(payload));
  std::memcpy(trailer, other.trailer, sizeof(trailer));
  header_len = other.header_len;
  payload_len = other.payload_len;
  trailer_len = other.trailer_len;
  message_type = other.message_type;
  source_client = other.source_client;
  target_client = other.target_client;
  reg_class = other.reg_class;
  return *this;
}

BaseMessage::~BaseMessage() = default;

void BaseMessage::setSourceClient(uint32_t client) { source_client = client; }
uint32_t BaseMessage::getSourceClient() const { return source_client; }
void BaseMessage::setTargetClient(uint32_t client) { target_client = client; }
uint32_t BaseMessage::getTargetClient() const { return target_client; }
void BaseMessage::setAsyncClass(uint8_t async_class) { reg_class = async_class; }
uint8_t BaseMessage::getAsyncClass() const { return reg_class; }
void BaseMessage::setMessageType(uint8_t type) { message_type = type; }
uint8_t BaseMessage::getMessageType() const { return message_type; }

// Clearing resets the length only; the old bytes stay in the area until overwritten.
void BaseMessage::clearHeader() { header_len = 0; }
void BaseMessage::clearPayload() { payload_len = 0; }
void BaseMessage::clearTrailer() { trailer_len = 0; }

uint32_t BaseMessage::getHeaderLength() const { return static_cast<uint32_t>(header_len); }
uint32_t BaseMessage::getPayloadLength() const { return static_cast<uint32_t>(payload_len); }
uint32_t BaseMessage::getTrailerLength() const { return static_cast<uint32_t>(trailer_len); }

// Corrects the stored length as well as returning it: -5 becomes 0 and 2400 becomes 2000.
int32_t BaseMessage::clampPayloadLen() {
  payload_len = std::clamp(payload_len, 0, kPayloadAreaSize);
  return payload_len;
}
