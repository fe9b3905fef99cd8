#ifndef ZUL_CSP_CONSTANTS_H
#define ZUL_CSP_CONSTANTS_H

// Constant vocabulary of CSP packets.

#include <cstdint>

// Byte positions within a packet.
constexpr char CSP_SEQ_NUM = 2;
constexpr char STATUS_BYTE = 4;
constexpr char CMD_OPCODE = 5;
constexpr char TYPE_OPCODE = 6;

// Fixed bytes.
constexpr uint8_t PAD = 0x00;
constexpr uint8_t FUN_ID = 0x80;
constexpr uint8_t NODE_ID = 0x00;

// Opcodes (opcode).
constexpr uint8_t GET_OPCODE = 0x01;
constexpr uint8_t SET_OPCODE = 0x02;
constexpr uint8_t CLOSE_VCON_OPCODE = 0x04;

// Asynchronous kinds (status_opcode).
constexpr uint8_t UNLOCK_STATUS = 0x02;
constexpr uint8_t NOTIFICATION_EVENT = 0x05;
constexpr uint8_t EVENT_HANDLER = 0x06;

// Command classes (subopcode1).
constexpr uint8_t CEC_CMD = 0x01;
constexpr uint8_t LPAR_CMD = 0x02;
constexpr uint8_t VCON_CMD = 0x06;

// Sub-commands (subopcode2).
constexpr uint8_t CEC_NAME = 0x02;
constexpr uint8_t CEC_TYPE = 0x03;
constexpr uint8_t LPAR_TERMINAL_XON = 0x08;
constexpr uint8_t DOWNSTREAM_DATA = 0x14;
constexpr uint8_t CEC_POLL = 0x23;

// Close kind (subopcode3).
constexpr uint8_t CLOSE_FORCE = 0xFF;

// Event types (event_type).
constexpr uint8_t SMA_EVENT = 0x08;
constexpr uint8_t SWITCH_EVENT = 0x09;
constexpr uint8_t BPA_EVENT = 0x0A;
constexpr uint8_t ZUL_INFO_EVENT = 0x0C;
constexpr uint8_t ZEF_SERVICE_EVENT = 0x0D;

// Status codes (status byte). The TESK_ codes belong to the console-event
// daemon messages.
constexpr uint8_t NO_ERROR = 0x00;
constexpr uint8_t INVALID_COMMAND = 0x01;
constexpr uint8_t NO_SUCH_OBJECT = 0x02;
constexpr uint8_t INVALID_DATA = 0x03;
constexpr uint8_t INVALID_COMMAND_SEQUENCE = 0x04;
constexpr uint8_t COMMAND_FAILED = 0x06;
constexpr uint8_t COMMAND_TIMEOUT = 0x07;
constexpr uint8_t ASYNC_STATUS = 0x08;
constexpr uint8_t TERMINAL_BUFFER_FULL = 0x09;
constexpr uint8_t FUNCTION_DISABLED = 0x0C;
constexpr uint8_t TERMINAL_UPSTREAM_STATUS = 0x10;
constexpr uint8_t TESK_NO_CONNECTION = 0x69;
constexpr uint8_t TESK_NEW_CEC = 0xBF;
constexpr uint8_t TESK_NEW_BPA = 0xCF;
constexpr uint8_t TESK_CLOSE_VCON = 0xDF;
constexpr uint8_t ECHO_DETECT_STATUS = 0xEC;
constexpr uint8_t TESK_BPA_VPORT_DOWN = 0xEF;
constexpr uint8_t COMMAND_BUSY = 0xFF;

#endif  // ZUL_CSP_CONSTANTS_H
