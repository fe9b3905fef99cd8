// Feeds arbitrary areas and lengths (including negative and oversize ones)
// through every reader, predicate, converter and builder of the message
// families. Demands: no crash, no access outside the message object, and
// every length a builder sets stays inside its area.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "byte_order.h"
#include "message.h"

namespace {

// Consumes bytes from the front of the input; runs dry into zeros.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t u8() { return size_ ? (--size_, *data_++) : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) | (static_cast<uint32_t>(u16()) << 16); }
  int32_t i32() { return static_cast<int32_t>(u32()); }
  void fill(uint8_t* dst, size_t n) {
    const size_t k = n < size_ ? n : size_;
    std::memcpy(dst, data_, k);
    data_ += k;
    size_ -= k;
  }
  std::string text() {
    const size_t n = u16() % 2600;  // some longer than any area
    return std::string(n, static_cast<char>(u8() | 1));
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

void Require(bool ok) {
  if (!ok) std::abort();
}

void CheckLengths(const BaseMessage& m) {
  Require(m.payload_len >= 0 && m.payload_len <= BaseMessage::kPayloadAreaSize);
  Require(m.header_len >= 0 && m.header_len <= BaseMessage::kHeaderAreaSize);
  Require(m.trailer_len >= 0 && m.trailer_len <= BaseMessage::kTrailerAreaSize);
}

volatile uint64_t sink;

// Sums every reader so none is optimised away. The sum is unsigned: a vport
// near 2^31 plus a few true predicates must not overflow it.
void ReadEverything(Message& m) {
  uint64_t n = 0;
  n += m.hsIsRequest() + m.hsGetMajorOpcode() + m.hsGetMinorOpcode() + m.hsGetVport();
  n += m.hsGetHdrPtr()->getLength() + m.hsGetHdrPtr()->getBop();
  n += m.bpaIsAck() + m.bpaIsDcaAsync() + m.bpaIsBpaAsync() + m.bpaIsBootState() +
       m.bpaIsGoodResponse() + m.bpaIsNack();
  n += m.cspIsCecNameResponse() + m.cspIsCecMtmsResponse() + m.cspIsPollResponse() +
       m.cspIsCloseVconResponse() + m.cspIsForceCloseVconResponse() + m.cspIsDownStreamData() +
       m.cspIsAsync() + m.cspIsUpStreamData() + m.cspHasStatus() + m.cspIsZulAsync();
  n += m.cspGetAsynchPtr()->event_type + m.cspGetGenericPtr()->vcon.session_number;
  sink = n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  auto m = std::make_unique<Message>();
  in.fill(m->header, sizeof(m->header));
  m->header_len = in.i32();
  m->payload_len = in.i32();
  m->trailer_len = in.i32();
  const uint8_t op = in.u8();
  in.fill(m->payload, sizeof(m->payload));

  ReadEverything(*m);

  const auto request = std::make_unique<Message>(*m);
  switch (op % 12) {
    case 0: {
      const uint8_t major = m->hsGetMajorOpcode();
      m->hsFailMessage(in.u32());
      Require(m->payload_len == 4 && m->hsGetHdrPtr()->getLength() == 4);
      Require(m->hsGetMajorOpcode() == major);
      break;
    }
    case 1:
      m->hsBpaDataPassThroughRequest(in.u32(), in.u8(), in.u16());
      Require(m->hsGetHdrPtr()->getLength() == m->payload_len);
      break;
    case 2:
      m->hsCspPassThroughResponse(request.get());
      Require(m->hsGetHdrPtr()->getLength() == m->payload_len);
      break;
    case 3:
      m->hsMtmsAsync(in.text());
      Require(m->payload[m->payload_len - 1] == 0);
      break;
    case 4:
      m->hsRegListAsync(in.u8());
      Require(m->hsGetHdrPtr()->getLength() == m->payload_len);
      break;
    case 5:
      m->cspSetPollFreqRequest(in.u16(), in.u8(), in.u8(), in.text());
      Require(m->payload[m->payload_len - 1] == 0);
      break;
    case 6:
      m->teskRegEventRequest(in.text());
      break;
    case 7:
      m->teskNewBpaAsync(in.u32());
      m->teskBpaDownAsync(in.u32());
      Require(wire::getBe16(m->header) == static_cast<uint16_t>(m->payload_len));
      break;
    case 8:
      m->teskRegVconRequest(in.u8(), in.u8(), in.text());
      break;
    case 9:
      m->teskCloseVconAsync(in.u8(), in.u8(), in.text());
      m->teskNewCecAsync(in.text());
      break;
    case 10:
      m->teskRegVconResponse(in.text());
      Require(wire::getBe16(m->header) ==
              static_cast<uint16_t>(0x10000 - static_cast<uint32_t>(m->payload_len)));
      break;
    default:
      m->hsQueryVportResponse(in.u8());
      Require(m->hsGetHdrPtr()->getLength() == m->payload_len);
      break;
  }
  if (op % 12 != 0) CheckLengths(*m);
  ReadEverything(*m);
  return 0;
}
