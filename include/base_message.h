#ifndef ZUL_BASE_MESSAGE_H
#define ZUL_BASE_MESSAGE_H

#include <cstdint>

// The one container of every message: three inline byte areas, their used
// lengths and four bookkeeping fields. It owns no heap memory and holds no
// pointers; copies are byte-for-byte identical, whatever the lengths say.
//
// The library never writes outside the three areas. A builder asked to place
// more than an area holds keeps what fits (see each family's header) and
// leaves the lengths matching what is really there.
class BaseMessage {
 public:
  static constexpr int kHeaderAreaSize = 40;
  static constexpr int kPayloadAreaSize = 2000;
  static constexpr int kTrailerAreaSize = 40;

  BaseMessage();
  BaseMessage(const BaseMessage& other);
  BaseMessage& operator=(const BaseMessage& other);
  virtual ~BaseMessage();

  void setSourceClient(uint32_t client);
  uint32_t getSourceClient() const;
  void setTargetClient(uint32_t client);
  uint32_t getTargetClient() const;
  void setAsyncClass(uint8_t async_class);
  uint8_t getAsyncClass() const;
  void setMessageType(uint8_t type);
  uint8_t getMessageType() const;

  // Each clears only the length; the bytes of the area stay readable.
  void clearHeader();
  void clearPayload();
  void clearTrailer();

  uint32_t getHeaderLength() const;
  uint32_t getPayloadLength() const;
  uint32_t getTrailerLength() const;

  uint8_t header[kHeaderAreaSize];
  uint8_t payload[kPayloadAreaSize];
  uint8_t trailer[kTrailerAreaSize];
  int32_t header_len;
  int32_t payload_len;
  int32_t trailer_len;

 protected:
  // payload_len forced into 0..kPayloadAreaSize, for builders that pass a
  // caller-set length on to the header or write after it.
  int32_t clampPayloadLen();

 private:
  uint8_t message_type;
  uint32_t source_client;
  uint32_t target_client;
  uint8_t reg_class;
};

#endif  // ZUL_BASE_MESSAGE_H
