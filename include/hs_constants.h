#ifndef ZUL_HS_CONSTANTS_H
#define ZUL_HS_CONSTANTS_H

// Constant vocabulary of the hardware-server protocol.

#include <cstdint>

// Message-type values kept in BaseMessage's bookkeeping.
constexpr uint8_t UNASSIGNED_MSG = 0x10;
constexpr uint8_t HS_REQUEST_MSG = 0x11;
constexpr uint8_t HS_RESPONSE_MSG = 0x12;
constexpr uint8_t HS_ASYNC_MSG = 0x13;

// Version bytes; no builder puts them on the wire.
constexpr uint8_t HS_MAJOR_VERSION = 0x03;
constexpr uint8_t HS_MINOR_VERSION = 0x00;
constexpr uint8_t HS_BUILD_YEAR = 0x02;
constexpr uint8_t HS_BUILD_WEEK = 0x26;

// Begin-of-packet marker, sent as AB AB AB AB.
constexpr uint32_t HS_BOP = 0xABABABAB;

// Major opcodes.
constexpr uint8_t HS_QUERY = 0x10;
constexpr uint8_t HS_REGISTER = 0x20;
constexpr uint8_t HS_CSP_PASS_THROUGH = 0x40;
constexpr uint8_t HS_FSP_PASS_THROUGH = 0x50;
constexpr uint8_t HS_BPA_PASS_THROUGH = 0x80;
constexpr uint8_t HS_VSERIAL = 0x90;
constexpr uint8_t HS_ASYNC = 0xA0;
constexpr uint8_t HS_ERROR = 0xB0;

// Minor opcodes. Requests, responses and failures come in triples (request,
// request + 1, request + 2); values are unique within one major only.

// Under HS_QUERY.
constexpr uint8_t QUERY_BPAS_REQUEST = 0x11;
constexpr uint8_t QUERY_BPAS_RESPONSE = 0x12;
constexpr uint8_t QUERY_BPAS_FAILURE = 0x13;
constexpr uint8_t QUERY_CSPS_REQUEST = 0x14;
constexpr uint8_t QUERY_CSPS_RESPONSE = 0x15;
constexpr uint8_t QUERY_CSPS_FAILURE = 0x16;
constexpr uint8_t QUERY_GLOBAL_CSPS_REQUEST = 0x17;
constexpr uint8_t QUERY_GLOBAL_CSPS_RESPONSE = 0x18;
constexpr uint8_t QUERY_GLOBAL_CSPS_FAILURE = 0x19;
constexpr uint8_t QUERY_GLOBAL_BPAS_REQUEST = 0x1A;
constexpr uint8_t QUERY_GLOBAL_BPAS_RESPONSE = 0x1B;
constexpr uint8_t QUERY_GLOBAL_BPAS_FAILURE = 0x1C;
constexpr uint8_t QUERY_VERSION_REQUEST = 0x1D;
constexpr uint8_t QUERY_VERSION_RESPONSE = 0x1E;
constexpr uint8_t QUERY_VERSION_FAILURE = 0x1F;
constexpr uint8_t QUERY_FSPS_REQUEST = 0x20;
constexpr uint8_t QUERY_FSPS_RESPONSE = 0x21;
constexpr uint8_t QUERY_FSPS_FAILURE = 0x22;
constexpr uint8_t QUERY_FSP_DATA_REQUEST = 0x23;
constexpr uint8_t QUERY_FSP_DATA_RESPONSE = 0x24;
constexpr uint8_t QUERY_FSP_DATA_FAILURE = 0x25;
constexpr uint8_t QUERY_GLOBAL_IPS_REQUEST = 0x26;
constexpr uint8_t QUERY_GLOBAL_IPS_RESPONSE = 0x27;
constexpr uint8_t QUERY_GLOBAL_IPS_FAILURE = 0x28;
constexpr uint8_t QUERY_REMOTE_CSPS_REQUEST = 0x29;
constexpr uint8_t QUERY_REMOTE_CSPS_RESPONSE = 0x2A;
constexpr uint8_t QUERY_REMOTE_CSPS_FAILURE = 0x2B;
constexpr uint8_t QUERY_REMOTE_BPAS_REQUEST = 0x2C;
constexpr uint8_t QUERY_REMOTE_BPAS_RESPONSE = 0x2D;
constexpr uint8_t QUERY_REMOTE_BPAS_FAILURE = 0x2E;
constexpr uint8_t QUERY_VEK_MTMS_REQUEST = 0x2F;
constexpr uint8_t QUERY_VEK_MTMS_RESPONSE = 0x30;
constexpr uint8_t QUERY_VEK_MTMS_FAILURE = 0x31;

// Under HS_REGISTER. REG_ZUL_REQUEST shares 0x31 with QUERY_VEK_MTMS_FAILURE;
// 0x3A to 0x3F are unassigned.
constexpr uint8_t REG_ZUL_REQUEST = 0x31;
constexpr uint8_t REG_ZUL_RESPONSE = 0x32;
constexpr uint8_t REG_ZUL_FAILURE = 0x33;
constexpr uint8_t REG_RACKD_REQUEST = 0x34;
constexpr uint8_t REG_RACKD_RESPONSE = 0x35;
constexpr uint8_t REG_RACKD_FAILURE = 0x36;
constexpr uint8_t REG_EL_REQUEST = 0x37;
constexpr uint8_t REG_EL_RESPONSE = 0x38;
constexpr uint8_t REG_EL_FAILURE = 0x39;
constexpr uint8_t REG_MASK_REQUEST = 0x40;
constexpr uint8_t REG_MASK_RESPONSE = 0x41;
constexpr uint8_t REG_MASK_FAILURE = 0x42;

// Under HS_BPA_PASS_THROUGH.
constexpr uint8_t BPA_NO_DATA_REQUEST = 0x51;
constexpr uint8_t BPA_NO_DATA_RESPONSE = 0x52;
constexpr uint8_t BPA_NO_DATA_FAILURE = 0x53;
constexpr uint8_t BPA_DATA_REQUEST = 0x54;
constexpr uint8_t BPA_DATA_RESPONSE = 0x55;
constexpr uint8_t BPA_DATA_FAILURE = 0x56;

// Under HS_CSP_PASS_THROUGH.
constexpr uint8_t CSP_REQUEST = 0x57;
constexpr uint8_t CSP_RESPONSE = 0x58;
constexpr uint8_t CSP_FAILURE = 0x59;

// Under HS_FSP_PASS_THROUGH.
constexpr uint8_t FSP_REQUEST = 0x60;
constexpr uint8_t FSP_RESPONSE = 0x61;
constexpr uint8_t FSP_FAILURE = 0x62;

// Under HS_VSERIAL.
constexpr uint8_t VSERIAL_LIST_REQUEST = 0x01;
constexpr uint8_t VSERIAL_LIST_RESPONSE = 0x02;
constexpr uint8_t VSERIAL_LIST_FAILURE = 0x03;
constexpr uint8_t VSERIAL_OPEN_REQUEST = 0x04;
constexpr uint8_t VSERIAL_OPEN_RESPONSE = 0x05;
constexpr uint8_t VSERIAL_OPEN_FAILURE = 0x06;
constexpr uint8_t VSERIAL_CLOSE_REQUEST = 0x07;
constexpr uint8_t VSERIAL_CLOSE_RESPONSE = 0x08;
constexpr uint8_t VSERIAL_CLOSE_FAILURE = 0x09;
constexpr uint8_t VSERIAL_WRITE_REQUEST = 0x0A;
constexpr uint8_t VSERIAL_WRITE_RESPONSE = 0x0B;
constexpr uint8_t VSERIAL_WRITE_FAILURE = 0x0C;
constexpr uint8_t VSERIAL_INBOUND = 0x0D;

// Under HS_ASYNC; 0x7A to 0x7F are unassigned.
constexpr uint8_t CSP_ASYNC = 0x70;
constexpr uint8_t BPA_ASYNC = 0x71;
constexpr uint8_t BPA_UP_ASYNC = 0x72;
constexpr uint8_t BPA_DOWN_ASYNC = 0x73;
constexpr uint8_t CSP_UP_ASYNC = 0x74;
constexpr uint8_t CSP_DOWN_ASYNC = 0x75;
constexpr uint8_t ZUL_LIST_ASYNC = 0x76;
constexpr uint8_t EL_LIST_ASYNC = 0x77;
constexpr uint8_t REG_UP_ASYNC = 0x78;
constexpr uint8_t REG_DOWN_ASYNC = 0x79;
constexpr uint8_t VEK_MTMS_ASYNC = 0x80;
constexpr uint8_t CONFIG_MISMATCH_ASYNC = 0x81;
constexpr uint8_t CONNECTION_UP_ASYNC = 0x82;

// Return codes; a failure reply or HS_ERROR message carries exactly one of
// them as a 4-byte little-endian payload.
constexpr uint32_t HS_INVALID_PACKET = 0x3E8;
constexpr uint32_t HS_INVALID_MAJOR_OPCODE = 0x3E9;
constexpr uint32_t HS_INVALID_MINOR_OPCODE = 0x3EA;
constexpr uint32_t HS_BAD_VPORT = 0x3EB;
constexpr uint32_t HS_MSG_TIME_OUT = 0x3EC;
constexpr uint32_t HS_BPA_REJECTED_PACKET = 0x3ED;
constexpr uint32_t HS_BPA_REJECTED_BUSY = 0x3EE;
constexpr uint32_t HS_FULL_REG_LIST = 0x3EF;
constexpr uint32_t HS_DUPLICATE_REG = 0x3F0;
constexpr uint32_t HS_GLOBAL_CONFIG_ERROR = 0x3F1;
constexpr uint32_t HS_INVALID_PAYLOAD = 0x3F2;
constexpr uint32_t HS_GLOBAL_COMM_ERROR = 0x3F3;

// Parameter-error codes, declared apart from the return codes.
constexpr uint32_t HS_TOO_FEW_PARMS = 0xF0000001;
constexpr uint32_t HS_BAD_INPUT_PARM = 0xFFFF0000;

// Sizes.
constexpr uint32_t HS_HEADER_SIZE = 30;
constexpr uint32_t HS_CORRELATOR_SIZE = 16;

// Largest payloads either side may send. A client sends a request's payload
// from its own buffer, so only the 16-bit length field bounds it; the server
// builds every reply, failure and notification in the 2000-byte payload area.
constexpr uint32_t HS_MAX_REQUEST_PAYLOAD = 0xFFFF;
constexpr uint32_t HS_MAX_REPLY_PAYLOAD = 2000;

// Client-type masks; a REG_MASK_REQUEST's mask word is a set of these bits.
constexpr uint32_t HS_SWITCH = 0x001;
constexpr uint32_t HS_ADAPTER = 0x002;
constexpr uint32_t HS_BPA = 0x004;
constexpr uint32_t HS_CSP = 0x008;
constexpr uint32_t HS_SERVER = 0x010;
constexpr uint32_t HS_ZUL_MASTER = 0x020;
constexpr uint32_t HS_ZUL_LISTEN = 0x040;
constexpr uint32_t HS_EL_MASTER = 0x080;
constexpr uint32_t HS_EL_LISTEN = 0x100;
constexpr uint32_t HS_ZUL_LIST = HS_SWITCH + HS_ADAPTER + HS_SERVER + HS_ZUL_MASTER + HS_ZUL_LISTEN;
constexpr uint32_t HS_EL_LIST = HS_BPA + HS_SERVER + HS_EL_MASTER + HS_EL_LISTEN;
static_assert(HS_ZUL_LIST == 0x073, "zul client list");
static_assert(HS_EL_LIST == 0x194, "el client list");

// Trailer constants. GLOBAL_TRAILER_SIZE is the number of trailer bytes a
// pass-through response copies from its request.
constexpr uint8_t GLOBAL_TRAILER = 0x01;
constexpr uint32_t GLOBAL_TRAILER_SIZE = 24;

#endif  // ZUL_HS_CONSTANTS_H
