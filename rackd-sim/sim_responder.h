#ifndef RACKD_SIM_SIM_RESPONDER_H
#define RACKD_SIM_SIM_RESPONDER_H

// The reply logic of the stand-in hardware server, apart from any socket:
// one complete request in, at most one reply out, and the DCA notifications
// it sends on its own. Replies keep the request's vport and correlator.

#include <cstdint>
#include <map>

#include "hs_message.h"
#include "sim_frame.h"

namespace rackd_sim {

// At most this many clients hold a registration at a time.
constexpr size_t kMaxRegisteredClients = 64;

struct Stats {
  uint64_t requests = 0;
  uint64_t replies = 0;
  uint64_t failures = 0;  // failure and error replies among them
  uint64_t dca_acks = 0;
  uint64_t dca_asyncs = 0;
};

class Responder {
 public:
  explicit Responder(Frame frame);

  // Answers one complete request from `client`. Returns true iff `reply`
  // now holds a message to send back; DCA acknowledgements get none.
  bool answer(uint64_t client, const HsMessage& request, HsMessage* reply);

  // The reply to a stream that cannot be framed (bad BOP, a length beyond
  // the payload area): HS_ERROR with HS_INVALID_PACKET. `header`, when not
  // null, is the offending header, whose vport and correlator are kept.
  void invalidPacket(const HsMessage* header, HsMessage* reply);

  // Drops the registrations of a client that has gone.
  void forgetClient(uint64_t client);

  // Builds the next DCA notification. `kind` is one of 'A', 'L', 'M', 'P',
  // 'R', or 0 for the next in that order; `vport` names a BPA, or 0 for the
  // next DCA of the frame in turn. Returns false, building nothing, when the
  // kind is unknown or the vport is no BPA with a DCA. Sequence numbers
  // start at 1 and increase by one per notification.
  bool dcaAsync(char kind, uint32_t vport, HsMessage* out);

  Frame& frame() { return frame_; }
  const Stats& stats() const { return stats_; }

 private:
  struct Registration {
    bool zul = false;
    bool el = false;
    bool rackd = false;
    uint32_t mask = 0;
  };

  bool answerQuery(const HsMessage& request, HsMessage* reply);
  bool answerRegister(uint64_t client, const HsMessage& request, HsMessage* reply);
  bool answerBpa(const HsMessage& request, HsMessage* reply);
  bool answerCsp(const HsMessage& request, HsMessage* reply);
  bool answerUnsupported(const HsMessage& request, HsMessage* reply);
  bool fail(const HsMessage& request, uint32_t code, HsMessage* reply);

  Frame frame_;
  Stats stats_;
  std::map<uint64_t, Registration> registrations_;
  uint16_t async_seq_ = 0;
  size_t async_kind_ = 0;
  size_t async_target_ = 0;  // index over every (BPA, DCA) pair
};

}  // namespace rackd_sim

#endif  // RACKD_SIM_SIM_RESPONDER_H
