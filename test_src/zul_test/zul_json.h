#ifndef ZUL_ZUL_JSON_H
#define ZUL_ZUL_JSON_H

// What the front end needs to know about a received message beyond the text
// decode: whether it is a failure reply and with which return code, and a
// JSON form of the decode for --json. Reads the message only; the text
// decoder is not involved.

#include <sys/time.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hs_message.h"

// True when the message is a failure reply (a *_FAILURE minor of its major)
// or an error reply (HS_ERROR). The return code is the payload's first four
// bytes, little-endian, or 0 when the payload is shorter.
bool isFailureReply(const HsMessage& msg, uint32_t* return_code);

// True when the message is a notification the server sent on its own (major
// HS_ASYNC), not a reply to a request.
bool isNotification(const HsMessage& msg);

// Names of the protocol constants, or nullptr for a value without one.
const char* majorOpcodeName(uint8_t major);
const char* minorOpcodeName(uint8_t major, uint8_t minor);
const char* returnCodeName(uint32_t return_code);

// One JSON object, without a line end: the header fields with the opcode
// names, the payload in hex, the decoded payload fields the text decode
// shows, the failure return code with its name, and the trip time.
std::string messageJson(const HsMessage& msg, int64_t trip_usec);

// The same object before it is written out, for what else reads it (the
// expect command, --brief), so that names and fields cannot drift apart.
nlohmann::json messageObject(const HsMessage& msg, int64_t trip_usec);
// The object as one line, without a line end.
std::string jsonLine(const nlohmann::json& object);

// Wall-clock time in ISO 8601, UTC, with microseconds:
// "2026-03-01T12:00:00.000042Z".
std::string isoTime(const struct timeval& when);

// Every minor_name a message from the server can carry (the names of
// requests left out), sorted, each once.
const std::vector<std::string>& messageNames();
bool isMessageName(const std::string& name);

#endif  // ZUL_ZUL_JSON_H
