#ifndef ZUL_TESK_MESSAGE_H
#define ZUL_TESK_MESSAGE_H

#include <cstdint>
#include <string>

#include "base_message.h"
#include "csp_constants.h"

// Reserved command codes of the console-event daemon header word.
constexpr uint16_t TESK_QUERY_CSP = 0xFF00;
constexpr uint16_t TESK_REG_DAEMON = 0xFF01;
constexpr uint16_t TESK_REG_VCON = 0xFF02;
constexpr uint16_t TESK_REG_EVENT = 0xFF03;
constexpr uint16_t TESK_DETECT_CSP = 0xFF04;

// Console-event daemon view of a message: a 2-byte header word, most
// significant byte first, then the payload from byte 0. Every operation
// returns 0, ends by writing the header (header_len 2) and never touches the
// bookkeeping fields.
//
// Size rule: text is cut so that it and its zero byte end inside the payload
// area (the count bytes then count what was really written); an appended
// fixed-size record that would not fit whole is left out. payload_len always
// matches the bytes really written.
class TeskMessage : public virtual BaseMessage {
 public:
  TeskMessage() = default;
  TeskMessage(const TeskMessage&) = default;
  TeskMessage& operator=(const TeskMessage&) = default;
  ~TeskMessage() override;

  // Header word = two's complement of payload_len (low 16 bits).
  int32_t teskCommandModeHeader();
  // Header word = payload_len (low 16 bits).
  int32_t teskPassThroughHeader();

  int32_t teskCspQueryRequest();
  int32_t teskDetectCspRequest();
  int32_t teskRegDaemonRequest();
  int32_t teskRegVconRequest(uint8_t lpar_id, uint8_t session_number, std::string csp_name);
  // Appends at the current payload_len.
  int32_t teskRegEventRequest(std::string csp_name);
  int32_t teskRegProviderRequest(std::string csp_name);

  int32_t teskCspQueryResponse(std::string mtms);
  int32_t teskRegVconResponse(std::string csp_name);
  int32_t teskRegEventResponse(std::string csp_name);
  int32_t teskRegProviderResponse(std::string csp_name);

  int32_t teskCspQueryFail();
  int32_t teskRegVconFail();
  int32_t teskRegEventFail();
  int32_t teskRegProviderFail();

  int32_t teskNewCecAsync(std::string mtms);
  // Both append at the current payload_len.
  int32_t teskNewBpaAsync(uint32_t vport);
  int32_t teskBpaDownAsync(uint32_t vport);
  int32_t teskCloseVconAsync(uint8_t lpar_id, uint8_t session_number, std::string cec_mtms);
  int32_t teskNoConnectionAsync();
  // Marks the CSP packet already in the payload as having no connection.
  int32_t teskSetNoConnection();

 private:
  int32_t teskReservedCommandHeader(uint16_t RESERVED_HEADER);
  int32_t teskGenericRegResponse(std::string csp_name);
  int32_t teskGenericRegFail();

  void teskWriteHeaderWord(uint16_t word);
  // Writes text and its zero byte at offset, cut to fit; returns the bytes
  // written (0 when not even the zero byte fits).
  int32_t teskPutText(int32_t offset, const std::string& text);
  int32_t teskVportRecord(uint8_t status, uint32_t vport);
};

#endif  // ZUL_TESK_MESSAGE_H
