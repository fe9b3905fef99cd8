// Arbitrary files through the replay reader: libpcap opens them from
// memory, the connections are reassembled and cut into messages, the
// scripts a replay serves are built, and each recorded request is asked
// again. Demands: no crash, no access outside a buffer, and every recorded
// message framed as its header says.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture_reader.h"
#include "hs_message.h"
#include "sim_replay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (file == nullptr) return 0;
  capture::Capture cap;
  std::string error;
  if (!capture::readCaptureStream(file, &cap, &error)) return 0;
  for (const capture::Conversation& c : cap.conversations) {
    for (const capture::CapturedMessage& m : c.messages) {
      if (m.payload.size() != m.header.getLength() || m.header.getBop() != HS_BOP) abort();
    }
  }

  std::vector<std::string> notes;
  std::vector<rackd_sim::ReplayScript> scripts = rackd_sim::buildScripts(cap, &notes);
  if (scripts.empty()) return 0;
  const std::vector<rackd_sim::ReplayScript> asked = scripts;
  rackd_sim::Replayer replay(std::move(scripts));
  const auto start = rackd_sim::ReplayClock::now();
  std::vector<std::pair<uint64_t, rackd_sim::WireBytes>> due;
  uint64_t client = 0;
  for (const rackd_sim::ReplayScript& s : asked) {
    replay.connect(++client, start);
    for (const rackd_sim::ReplayScript::Request& r : s.requests) {
      HsMessage m;
      std::memcpy(m.header, &r.header, HS_HEADER_SIZE);
      m.header_len = HS_HEADER_SIZE;
      const bool fits = r.payload.size() <= BaseMessage::kPayloadAreaSize;
      m.payload_len = fits ? static_cast<int32_t>(r.payload.size()) : 0;
      if (fits && !r.payload.empty()) std::memcpy(m.payload, r.payload.data(), r.payload.size());
      const rackd_sim::Replayer::Answer a = replay.answer(client, m, fits);
      for (const rackd_sim::WireBytes& b : a.messages) {
        if (b.size() < HS_HEADER_SIZE) abort();
      }
    }
    replay.due(start + std::chrono::hours(24 * 365), &due);
    replay.nextDue();
  }
  replay.finish();
  return 0;
}
