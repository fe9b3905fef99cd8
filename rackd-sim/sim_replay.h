#ifndef RACKD_SIM_SIM_REPLAY_H
#define RACKD_SIM_SIM_REPLAY_H

// Serving a recorded conversation (--replay) instead of the simulated frame.
//
// Each recorded connection becomes a script: its requests in recorded
// order, each with the replies that answered it, and the notifications the
// server sent on its own with their offsets from the connection's start. A
// reply answers the oldest request still waiting whose opcodes it answers
// (same major and the request's minor, + 1 or + 2, or HS_ERROR), preferring
// one with the same vport and correlator; a DCA acknowledgement waits for
// none.
//
// The n-th connection a replay server accepts (from 0) plays script
// n modulo the number of scripts. A request takes the first recorded
// request not yet taken on its connection that is the same request (same
// opcodes, vport, length and payload), or else the first with the same
// opcodes; it is sent that request's replies, with the vport, cage and
// correlator of the request it answers. A request that takes none
// diverges: it gets its failure reply (HS_MSG_TIME_OUT), or nothing for a
// DCA acknowledgement. So do the recorded requests a connection never sent
// by the time it ends. Nothing here depends on the time of day but the
// notifications' schedule, so a replay answers the same requests the same
// way every time.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "capture_reader.h"
#include "hs_message.h"

namespace rackd_sim {

using ReplayClock = std::chrono::steady_clock;
using WireBytes = std::vector<uint8_t>;

struct ReplayScript {
  struct Request {
    HsHeader header{};
    std::vector<uint8_t> payload;
    std::vector<WireBytes> replies;  // as recorded, in order
  };
  struct Notification {
    int64_t offset_usec = 0;  // from the connection's start
    WireBytes bytes;
  };
  std::string label;  // names the recorded connection in messages
  std::vector<Request> requests;
  std::vector<Notification> notifications;
};

// One script per conversation of the capture. Server messages that answer
// no recorded request are left out, with a line in *notes.
std::vector<ReplayScript> buildScripts(const capture::Capture& capture,
                                       std::vector<std::string>* notes);

class Replayer {
 public:
  // REQUIRES: scripts is not empty.
  explicit Replayer(std::vector<ReplayScript> scripts);

  // A connection was accepted: it gets the next script in turn.
  void connect(uint64_t client, ReplayClock::time_point now);
  // The connection has ended. Returns a line (without the program's name)
  // when it left recorded requests unsent, else an empty string.
  std::string disconnect(uint64_t client);

  struct Answer {
    bool matched = false;
    std::vector<WireBytes> messages;  // to send, in order
    std::string divergence;           // a line for standard error when not matched
  };
  // Answers one request. `payload_seen` is false for a request whose
  // payload was too long to be read (only its header counts then).
  Answer answer(uint64_t client, const HsMessage& request, bool payload_seen);

  // Appends the notifications due by `now` as (client, bytes).
  void due(ReplayClock::time_point now, std::vector<std::pair<uint64_t, WireBytes>>* out);
  // When the next notification falls due; time_point::max() when none will.
  ReplayClock::time_point nextDue() const;

  // Ends every connection still open (see disconnect); returns their lines.
  std::vector<std::string> finish();

  uint64_t unmatched() const { return unmatched_; }
  uint64_t unsent() const { return unsent_; }
  bool diverged() const { return unmatched_ != 0 || unsent_ != 0; }
  // "replay diverged: N requests without a match, M recorded requests not
  // sent".
  std::string summary() const;
  size_t scripts() const { return scripts_.size(); }

 private:
  struct Client {
    const ReplayScript* script = nullptr;
    std::vector<bool> taken;
    ReplayClock::time_point start;
    size_t next_notification = 0;
  };

  std::vector<ReplayScript> scripts_;
  std::map<uint64_t, Client> clients_;
  uint64_t accepted_ = 0;
  uint64_t unmatched_ = 0;
  uint64_t unsent_ = 0;
};

}  // namespace rackd_sim

#endif  // RACKD_SIM_SIM_REPLAY_H
