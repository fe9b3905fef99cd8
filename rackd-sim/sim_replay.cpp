/*
 * Answers live clients from recorded conversations. buildScripts() pairs each recorded request
 * with its reply and sets asynchronous messages aside, timed from the connection's start. The
 * Replayer gives each new client a script; answer() picks an unused recorded request and returns
 * its replies readdressed, while due() releases notifications as their time comes. Requests
 * without a match and recorded requests never sent are counted as divergence. The second count
 * grows only when a client is disconnected, so summary() is complete only after finish().
 */
#include "sim_replay.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>

#include "bpa_device.h"
#include "sim_messages.h"

namespace rackd_sim {

namespace {

// A notification is sent at most this long after the connection's start.
constexpr int64_t kMaxOffsetUsec = int64_t{30} * 24 * 3600 * 1000000;

// The result lies between 0 and kMaxOffsetUsec; a message stamped before the start counts as sent
// at once.
int64_t offsetFrom(int64_t start, int64_t at) {
  if (at <= start) return 0;
  // Subtracting as unsigned stays well defined even when the two times are so far apart that a
  // signed difference would overflow.
  const uint64_t d = static_cast<uint64_t>(at) - static_cast<uint64_t>(start);
  return static_cast<int64_t>(std::min<uint64_t>(d, kMaxOffsetUsec));
}

bool isAcknowledgement(const HsHeader& h, const uint8_t* payload, size_t n) {
  return h.major == HS_BPA_PASS_THROUGH && h.minor == BPA_NO_DATA_REQUEST && isDcaAck(payload, n);
}

// True iff a message with header `reply` can answer the request `request`:
// its response or failure (or a minor it keeps, as an unknown minor's
// failure does), or the error reply.
bool answers(const HsHeader& reply, const HsHeader& request) {
  if (reply.major == HS_ERROR) return true;
  // A request with minor 4 accepts replies with minor 4, 5 or 6 under the same major.
  const int step = reply.minor - request.minor;
  return reply.major == request.major && step >= 0 && step <= 2;
}

bool sameAddressing(const HsHeader& a, const HsHeader& b) {
  return a.getVport() == b.getVport() && std::memcmp(a.corr, b.corr, sizeof a.corr) == 0;
}

std::string headerText(const HsHeader& h) {
  char text[96];
  std::snprintf(text, sizeof text, "major %02x minor %02x vport %u length %u", h.major, h.minor,
                h.getVport(), h.getLength());
  return text;
}

ReplayScript buildScript(const capture::Conversation& c, const std::string& label,
                         std::vector<std::string>* notes) {
  ReplayScript s;
  s.label = label;
  // Holds indices, not pointers, because s.requests may move its elements as it grows.
  std::deque<size_t> waiting;  // requests whose reply has not come, oldest first
  size_t orphans = 0;
  for (const capture::CapturedMessage& m : c.messages) {
    if (!m.from_server) {
      s.requests.push_back({m.header, m.payload, {}});
      // An acknowledgement stays in the script as a request the client should send, but never
      // waits for a reply, so it cannot take one meant for another request.
      if (!isAcknowledgement(m.header, m.payload.data(), m.payload.size())) {
        waiting.push_back(s.requests.size() - 1);
      }
      continue;
    }
    // Must come before the pairing below, since an asynchronous message answers no request and
    // would otherwise be counted as an orphan or use one up.
    if (m.header.major == HS_ASYNC) {
      s.notifications.push_back({offsetFrom(c.start_usec, m.usec), m.wire()});
      continue;
    }
    auto fits = [&](bool addressed) {
      return std::find_if(waiting.begin(), waiting.end(), [&](size_t i) {
        const HsHeader& req = s.requests[i].header;
        return answers(m.header, req) && (!addressed || sameAddressing(m.header, req));
      });
    };
    // First look for the oldest waiting request with the same vport and correlation bytes, then
    // settle for the oldest that fits by opcode. If two alike requests wait and the reply carries
    // the second one's bytes, it goes to the second.
    auto it = fits(true);
    if (it == waiting.end()) it = fits(false);
    if (it == waiting.end()) {
      ++orphans;
      continue;
    }
    s.requests[*it].replies.push_back(m.wire());
    // Once answered, a request stops waiting, so it gets at most one reply.
    waiting.erase(it);
  }
  if (orphans != 0) {
    notes->push_back(label + ": " + std::to_string(orphans) + " " +
                     (orphans == 1 ? kNoteOrphanReply : kNoteOrphanReplies));
  }
  return s;
}

// The recorded reply with the addressing of the request it now answers:
// the fields that echoed the recorded request echo the new one.
WireBytes readdressed(const WireBytes& reply, const HsHeader& recorded, const HsHeader& asked) {
  WireBytes out = reply;
  HsHeader h;
  std::memcpy(&h, out.data(), HS_HEADER_SIZE);
  // A field is replaced only if it echoed the recorded request. With recorded vport 8 and a new
  // request on 9, a reply on 8 moves to 9, while a reply on 0 stays on 0.
  if (h.getVport() == recorded.getVport()) h.setVport(asked.getVport());
  if (h.cage_id == recorded.cage_id) h.cage_id = asked.cage_id;
  if (std::memcmp(h.corr, recorded.corr, sizeof h.corr) == 0) {
    std::memcpy(h.corr, asked.corr, sizeof h.corr);
  }
  std::memcpy(out.data(), &h, HS_HEADER_SIZE);
  return out;
}

WireBytes wireOf(const HsMessage& m) {
  WireBytes out(m.header, m.header + HS_HEADER_SIZE);
  // The clamp turns a negative length into an empty payload and stops the copy at 2000 bytes.
  out.insert(out.end(), m.payload, m.payload + std::clamp(m.payload_len, 0, 2000));
  return out;
}

}  // namespace

std::vector<ReplayScript> buildScripts(const capture::Capture& capture,
                                       std::vector<std::string>* notes) {
  std::vector<ReplayScript> scripts;
  for (size_t i = 0; i < capture.conversations.size(); ++i) {
    const capture::Conversation& c = capture.conversations[i];
    const std::string label = "connection " + std::to_string(i + 1) + " (" + c.client.text() +
                              " -> " + c.server.text() + ")";
    scripts.push_back(buildScript(c, label, notes));
  }
  return scripts;
}

// Clients keep pointers into scripts_, so it must not change once one has connected. It needs at
// least one script, because connect() takes a remainder by its size.
Replayer::Replayer(std::vector<ReplayScript> scripts) : scripts_(std::move(scripts)) {}

void Replayer::connect(uint64_t client, ReplayClock::time_point now) {
  Client c;
  // Scripts are dealt out in turn: with two of them, the third client gets the first again. Each
  // client has its own taken flags, so sharing a script does not mix their progress.
  c.script = &scripts_[accepted_++ % scripts_.size()];
  c.taken.assign(c.script->requests.size(), false);
  c.start = now;
  clients_[client] = std::move(c);
}

// Returns an empty string when the client is unknown or has sent everything recorded. The entry is
// erased, so a second call counts nothing twice.
std::string Replayer::disconnect(uint64_t client) {
  auto it = clients_.find(client);
  if (it == clients_.end()) return std::string();
  const Client& c = it->second;
  const size_t left = static_cast<size_t>(std::count(c.taken.begin(), c.taken.end(), false));
  std::string line;
  if (left != 0) {
    unsent_ += left;
    line = "replay: client " + std::to_string(client) + " ended with " + std::to_string(left) +
           " " + (left == 1 ? kReplayUnsentOne : kReplayUnsentMany) + " of " + c.script->label;
  }
  clients_.erase(it);
  return line;
}

Replayer::Answer Replayer::answer(uint64_t client, const HsMessage& request, bool payload_seen) {
  Answer out;
  auto it = clients_.find(client);
  if (it == clients_.end()) return out;
  Client& c = it->second;
  const HsHeader& asked = *request.hsGetHdrPtr();
  const size_t n = static_cast<size_t>(std::clamp(request.payload_len, 0, 2000));
  auto sameOpcodes = [&](const ReplayScript::Request& r) {
    return r.header.major == asked.major && r.header.minor == asked.minor;
  };
  auto sameRequest = [&](const ReplayScript::Request& r) {
    if (!sameOpcodes(r) || r.header.getVport() != asked.getVport() ||
        r.header.getLength() != asked.getLength()) {
      return false;
    }
    // When the payload was not seen, opcodes, vport and length have to be enough.
    return !payload_seen || (r.payload.size() == n &&
                             std::equal(r.payload.begin(), r.payload.end(), request.payload));
  };
  const std::vector<ReplayScript::Request>& recorded = c.script->requests;
  size_t found = recorded.size();
  // The strict comparison runs over all unused requests before the loose one by opcodes starts. If
  // vports 8 and 9 were recorded in that order and the client asks for 9 first, it still gets the
  // reply for 9. Within a pass the earliest recorded request wins.
  for (int pass = 0; pass < 2 && found == recorded.size(); ++pass) {
    for (size_t i = 0; i < recorded.size(); ++i) {
      if (!c.taken[i] && (pass == 0 ? sameRequest(recorded[i]) : sameOpcodes(recorded[i]))) {
        found = i;
        break;
      }
    }
  }
  if (found != recorded.size()) {
    // Each recorded request serves once. It counts as matched even if it has no replies, and then
    // nothing is sent.
    c.taken[found] = true;
    out.matched = true;
    for (const WireBytes& reply : recorded[found].replies) {
      out.messages.push_back(readdressed(reply, recorded[found].header, asked));
    }
    return out;
  }
  ++unmatched_;
  const bool ack = isAcknowledgement(asked, request.payload, n);
  out.divergence = "replay: client " + std::to_string(client) + ": " + kReplayNoMatch + " " +
                   headerText(asked) + " in " + c.script->label + "; " +
                   (ack ? kReplayAckUnanswered : kReplayFailed);
  // An acknowledgement gets no reply even when unmatched; other requests get a failure, so the
  // client is not left waiting.
  if (!ack) {
    HsMessage failure = request;
    failure.hsFailMessage(HS_MSG_TIME_OUT);
    out.messages.push_back(wireOf(failure));
  }
  return out;
}

void Replayer::due(ReplayClock::time_point now, std::vector<std::pair<uint64_t, WireBytes>>* out) {
  for (auto& [id, c] : clients_) {
    const auto& notes = c.script->notifications;
    // A late call releases everything that has come due, in recorded order. The index moves on
    // with each one, so none is sent twice.
    while (c.next_notification < notes.size() &&
           c.start + std::chrono::microseconds(notes[c.next_notification].offset_usec) <= now) {
      out->emplace_back(id, notes[c.next_notification++].bytes);
    }
  }
}

// time_point::max() means that nothing is pending. The result may already be past if due() has not
// run since.
ReplayClock::time_point Replayer::nextDue() const {
  ReplayClock::time_point next = ReplayClock::time_point::max();
  for (const auto& [id, c] : clients_) {
    const auto& notes = c.script->notifications;
    if (c.next_notification < notes.size()) {
      next = std::min(next,
                      c.start + std::chrono::microseconds(notes[c.next_notification].offset_usec));
    }
  }
  return next;
}

std::string Replayer::summary() const {
  auto count = [](uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  return std::string(kReplayDiverged) + ": " +
         count(unmatched_, kReplayWithoutMatchOne, kReplayWithoutMatchMany) + ", " +
         count(unsent_, kReplayUnsentOne, kReplayUnsentMany);
}

std::vector<std::string> Replayer::finish() {
  std::vector<std::string> lines;
  // disconnect() erases the client, which is what ends this loop, and adds its unsent requests to
  // the total.
  while (!clients_.empty()) {
    std::string line = disconnect(clients_.begin()->first);
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace rackd_sim
