#include "zul_request_lines.h"

#include <cstring>

#include "hs_constants.h"
#include "zul_json.h"

namespace {

// Header is bop (4 bytes), major, minor, length (2), vport (4), cage,
// internal use, correlator (16).
constexpr size_t kHeaderSize = 4 + 1 + 1 + 2 + 4 + 1 + 1 + 16;
constexpr size_t kMajorOffset = 4;
constexpr size_t kMinorOffset = 5;
constexpr size_t kVportOffset = 8;

bool endsWith(const char* text, const char* tail) {
  if (text == nullptr) return false;
  const size_t a = std::strlen(text);
  const size_t b = std::strlen(tail);
  return a >= b && std::strcmp(text + a - b, tail) == 0;
}

// Replies to pass-through commands come from the hardware behind each
// vport, so those of different vports may pass each other.
bool byVport(uint8_t major) {
  return major == HS_BPA_PASS_THROUGH || major == HS_CSP_PASS_THROUGH ||
         major == HS_FSP_PASS_THROUGH;
}

}  // namespace

void RequestLines::sent(const uint8_t* header, size_t size, int line) {
  if (line <= 0 || header == nullptr || size < kHeaderSize) return;
  const uint8_t major = header[kMajorOffset];
  const uint8_t minor = header[kMinorOffset];
  if (!endsWith(minorOpcodeName(major, minor), "_REQUEST")) return;
  const uint32_t vport = static_cast<uint32_t>(header[kVportOffset]) |
                         static_cast<uint32_t>(header[kVportOffset + 1]) << 8 |
                         static_cast<uint32_t>(header[kVportOffset + 2]) << 16 |
                         static_cast<uint32_t>(header[kVportOffset + 3]) << 24;
  if (unanswered_.size() >= kCapacity) unanswered_.pop_front();
  unanswered_.push_back(Request{major, minor, vport, line});
}

int RequestLines::answer(const HsMessage& reply) {
  const uint8_t major = reply.hsGetMajorOpcode();
  const uint8_t minor = reply.hsGetMinorOpcode();
  const char* name = minorOpcodeName(major, minor);
  // In each triple the response follows its request by 1, the failure by 2.
  int step = 0;
  if (endsWith(name, "_RESPONSE")) step = 1;
  if (endsWith(name, "_FAILURE")) step = 2;
  if (step == 0 || minor < step) return 0;
  const uint8_t request = static_cast<uint8_t>(minor - step);
  for (auto it = unanswered_.begin(); it != unanswered_.end(); ++it) {
    if (it->major != major || it->minor != request) continue;
    if (byVport(major) && it->vport != reply.hsGetVport()) continue;
    const int line = it->line;
    unanswered_.erase(it);
    return line;
  }
  return 0;
}
