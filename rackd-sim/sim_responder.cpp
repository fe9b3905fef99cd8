/*
 * Answers requests for a simulated frame: the major opcode picks a family method, which checks the
 * request, looks up its target in the frame and writes the reply. Most refusals go through one
 * helper that turns a copy of the request into a failure. Registrations are kept by client id
 * until forgetClient removes them, so the caller has to report a client that leaves. Notifications
 * are built apart from requests, from counters that run on between calls. No lock is taken in
 * these methods, so calls have to come one at a time.
 */
#include "sim_responder.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "bpa_device.h"
#include "bpa_message.h"
#include "byte_order.h"
#include "csp_device.h"
#include "sim_wire.h"

namespace rackd_sim {

namespace {

constexpr int kPayloadArea = BaseMessage::kPayloadAreaSize;

// Brings the received length into the range of the payload area, so that handlers can compare and
// read without passing its end: a payload_len of -1 counts as 0.
size_t payloadSize(const HsMessage& m) {
  return static_cast<size_t>(std::clamp(m.payload_len, 0, kPayloadArea));
}

// Cuts what does not fit instead of failing. The copy is skipped for zero bytes, since an empty
// vector may hand over a null pointer.
void setPayload(HsMessage* m, const uint8_t* bytes, size_t n) {
  n = std::min(n, static_cast<size_t>(kPayloadArea));
  if (n) std::memcpy(m->payload, bytes, n);
  m->payload_len = static_cast<int32_t>(n);
}

// Numbers in a list reply are 32-bit little-endian; a list longer than the
// payload area holds is cut at 500 entries.
void setList(HsMessage* m, const std::vector<uint32_t>& values) {
  const size_t count = std::min(values.size(), static_cast<size_t>(kPayloadArea / 4));
  for (size_t i = 0; i < count; ++i) wire::putLe32(m->payload + 4 * i, values[i]);
  // The length is in bytes, not entries: three values give 12. An empty list gives 0 and is still
  // a successful reply.
  m->payload_len = static_cast<int32_t>(4 * count);
}

// One byte is held back for the closing zero, which the length includes: "ABC" gives 4 and an
// empty text gives 1.
void setText(HsMessage* m, const std::string& text) {
  const size_t n = std::min(text.size(), static_cast<size_t>(kPayloadArea - 1));
  std::memcpy(m->payload, text.data(), n);
  m->payload[n] = 0;
  m->payload_len = static_cast<int32_t>(n + 1);
}

void append(std::vector<uint32_t>* to, const std::vector<uint32_t>& from) {
  to->insert(to->end(), from.begin(), from.end());
}

// Wraps around the five letters: 0 gives 'A', 4 gives 'R', 5 gives 'A' again. The array is built
// from single characters, so sizeof counts no closing zero.
uint8_t kindAt(size_t i) {
  static const char kKinds[] = {'A', 'L', 'M', 'P', 'R'};
  return static_cast<uint8_t>(kKinds[i % sizeof kKinds]);
}

}  // namespace

Responder::Responder(Frame frame) : frame_(std::move(frame)) {}

// Returns true because a failure is still a reply to send, which lets handlers end with "return
// fail(...)". Copying the request afresh discards what a handler had already put into the reply.
bool Responder::fail(const HsMessage& request, uint32_t code, HsMessage* reply) {
  *reply = request;
  reply->hsFailMessage(code);
  ++stats_.failures;
  return true;
}

// A failure counts under both failures and replies, as the handlers add to the first and the end
// of this method to the second. A DCA acknowledgement adds to requests but not to replies.
bool Responder::answer(uint64_t client, const HsMessage& request, HsMessage* reply) {
  ++stats_.requests;
  bool answered = false;
  switch (request.hsGetMajorOpcode()) {
    case HS_QUERY:
      answered = answerQuery(request, reply);
      break;
    case HS_REGISTER:
      answered = answerRegister(client, request, reply);
      break;
    case HS_BPA_PASS_THROUGH:
      answered = answerBpa(request, reply);
      break;
    case HS_CSP_PASS_THROUGH:
      answered = answerCsp(request, reply);
      break;
    case HS_FSP_PASS_THROUGH:
    case HS_VSERIAL:
      answered = answerUnsupported(request, reply);
      break;
    default:
      // Not a request family at all (including HS_ASYNC and HS_ERROR sent by
      // a client): an error reply rather than an echo of the opcodes.
      *reply = request;
      reply->hsErrorResponse(HS_INVALID_MAJOR_OPCODE);
      ++stats_.failures;
      answered = true;
      break;
  }
  if (answered) ++stats_.replies;
  return answered;
}

// The reply starts as a copy of the request, so the cases need to set just the payload. Those that
// break share the conversion at the end; the others convert or fail by themselves and return.
bool Responder::answerQuery(const HsMessage& request, HsMessage* reply) {
  const uint8_t minor = request.hsGetMinorOpcode();
  const size_t n = payloadSize(request);
  *reply = request;
  std::vector<uint32_t> list;
  switch (minor) {
    case QUERY_BPAS_REQUEST:
      setList(reply, frame_.local.bpas);
      break;
    case QUERY_CSPS_REQUEST:
      setList(reply, frame_.local.csps);
      break;
    case QUERY_GLOBAL_BPAS_REQUEST:
      // Local entries go in first, so when setList has to cut the list, it is the last remote
      // hosts that lose theirs.
      list = frame_.local.bpas;
      for (const Host& h : frame_.remotes) append(&list, h.bpas);
      setList(reply, list);
      break;
    case QUERY_GLOBAL_CSPS_REQUEST:
      list = frame_.local.csps;
      for (const Host& h : frame_.remotes) append(&list, h.csps);
      setList(reply, list);
      break;
    case QUERY_GLOBAL_IPS_REQUEST:
      list.push_back(frame_.local.ip);
      for (const Host& h : frame_.remotes) list.push_back(h.ip);
      setList(reply, list);
      reply->hsQueryIPResponse();
      return true;
    case QUERY_REMOTE_BPAS_REQUEST:
    case QUERY_REMOTE_CSPS_REQUEST:
    case QUERY_VEK_MTMS_REQUEST: {
      // The host address takes the first four bytes, so a shorter payload is refused before it is
      // read.
      if (n < 4) return fail(request, HS_INVALID_PAYLOAD, reply);
      const Host* host = frame_.findHost(wire::getLe32(request.payload));
      // An address outside the global configuration is a configuration
      // error, not a bad payload.
      if (host == nullptr) return fail(request, HS_GLOBAL_CONFIG_ERROR, reply);
      if (minor == QUERY_VEK_MTMS_REQUEST) {
        setText(reply, host->vek_mtms);
        reply->hsQueryMtmsResponse();
        return true;
      }
      setList(reply, minor == QUERY_REMOTE_BPAS_REQUEST ? host->bpas : host->csps);
      break;
    }
    case QUERY_VERSION_REQUEST: {
      const uint8_t version[] = {HS_MAJOR_VERSION, HS_MINOR_VERSION, HS_BUILD_YEAR, HS_BUILD_WEEK};
      setPayload(reply, version, sizeof version);
      break;
    }
    case QUERY_FSPS_REQUEST:
      setList(reply, {});  // this frame has no FSPs
      break;
    case QUERY_FSP_DATA_REQUEST:
      return fail(request, HS_BAD_VPORT, reply);
    default:
      return fail(request, HS_INVALID_MINOR_OPCODE, reply);
  }
  // For the cases that arrive here the response minor is the request's plus one.
  reply->hsQueryVportResponse(static_cast<uint8_t>(minor + 1));
  return true;
}

// The minor opcode and the length are checked before the client gets an entry, so a malformed
// request uses up no place in the registration list.
bool Responder::answerRegister(uint64_t client, const HsMessage& request, HsMessage* reply) {
  const uint8_t minor = request.hsGetMinorOpcode();
  const size_t n = payloadSize(request);
  size_t need = 12;  // address (4), time stamp (8)
  if (minor == REG_MASK_REQUEST) {
    need = 16;  // and the client-type mask (4)
  } else if (minor != REG_ZUL_REQUEST && minor != REG_EL_REQUEST && minor != REG_RACKD_REQUEST) {
    return fail(request, HS_INVALID_MINOR_OPCODE, reply);
  }
  if (n < need) return fail(request, HS_INVALID_PAYLOAD, reply);

  auto it = registrations_.find(client);
  if (it == registrations_.end()) {
    // The limit counts clients, not registrations: with 64 entries held, a client that already has
    // one can still add another kind.
    if (registrations_.size() >= kMaxRegisteredClients) {
      return fail(request, HS_FULL_REG_LIST, reply);
    }
    it = registrations_.emplace(client, Registration{}).first;
  }
  Registration& reg = it->second;
  // Each of the three flags can be set once per client, and a repeat fails. The pointer stays null
  // for a mask request, which may be repeated and then replaces the stored mask.
  bool* flag = nullptr;
  if (minor == REG_ZUL_REQUEST) flag = &reg.zul;
  if (minor == REG_EL_REQUEST) flag = &reg.el;
  if (minor == REG_RACKD_REQUEST) flag = &reg.rackd;
  if (flag != nullptr) {
    if (*flag) return fail(request, HS_DUPLICATE_REG, reply);
    *flag = true;
  } else {
    reg.mask = wire::getLe32(request.payload + 12);
  }
  // The response repeats what was registered.
  *reply = request;
  // Bytes beyond the needed ones are not echoed: a mask request of 20 bytes is answered with 16.
  reply->payload_len = static_cast<int32_t>(need);
  reply->hsRegisterResponse(static_cast<uint8_t>(minor + 1));
  return true;
}

bool Responder::answerBpa(const HsMessage& request, HsMessage* reply) {
  const uint8_t minor = request.hsGetMinorOpcode();
  const size_t n = payloadSize(request);
  Bpa* bpa = frame_.findBpa(request.hsGetVport());
  // Acknowledgements share their minor opcode with ordinary no-data requests, so the payload has
  // to be looked at before the other checks. This is the one path on which answer() returns false.
  if (minor == BPA_NO_DATA_REQUEST && isDcaAck(request.payload, n)) {
    // Acknowledgements are never answered, not even for an unknown vport:
    // the client does not count them and would not expect a reply.
    ++stats_.dca_acks;
    if (bpa != nullptr) bpaRecordDcaAck(*bpa, request.payload, n);
    return false;
  }
  if (minor != BPA_DATA_REQUEST && minor != BPA_NO_DATA_REQUEST) {
    return fail(request, HS_INVALID_MINOR_OPCODE, reply);
  }
  if (bpa == nullptr) return fail(request, HS_BAD_VPORT, reply);
  if (n == 0) return fail(request, HS_INVALID_PAYLOAD, reply);
  // Runs for both minor opcodes, so the packet reaches the BPA even when the client asked for no
  // data and the result is dropped.
  const std::vector<uint8_t> packet = bpaAnswer(*bpa, request.payload, n);
  if (minor == BPA_NO_DATA_REQUEST) {
    reply->payload_len = 0;
    reply->hsBpaNoDataPassThroughResponse(&request);
  } else {
    setPayload(reply, packet.data(), packet.size());
    reply->hsBpaDataPassThroughResponse(&request);
  }
  return true;
}

// The vport is checked before the length, so a short packet for an unknown CSP fails with
// HS_BAD_VPORT. The length check guarantees cspAnswer a full packet head.
bool Responder::answerCsp(const HsMessage& request, HsMessage* reply) {
  if (request.hsGetMinorOpcode() != CSP_REQUEST) {
    return fail(request, HS_INVALID_MINOR_OPCODE, reply);
  }
  Csp* csp = frame_.findCsp(request.hsGetVport());
  if (csp == nullptr) return fail(request, HS_BAD_VPORT, reply);
  const size_t n = payloadSize(request);
  if (n < kCspHeadSize) return fail(request, HS_INVALID_PAYLOAD, reply);
  const std::vector<uint8_t> packet = cspAnswer(*csp, request.payload, n);
  setPayload(reply, packet.data(), packet.size());
  reply->hsCspPassThroughResponse(&request);
  return true;
}

// FSP pass-through and virtual serial consoles: this frame has neither FSPs
// nor consoles, so the list of consoles is empty and every other request
// fails with HS_BAD_VPORT. The library's failure conversion knows neither
// family, so the failure minor (request + 2) is set here.
bool Responder::answerUnsupported(const HsMessage& request, HsMessage* reply) {
  const uint8_t major = request.hsGetMajorOpcode();
  const uint8_t minor = request.hsGetMinorOpcode();
  *reply = request;
  if (major == HS_VSERIAL && minor == VSERIAL_LIST_REQUEST) {
    reply->payload_len = 0;
    reply->hsRegisterResponse(VSERIAL_LIST_RESPONSE);
    return true;
  }
  const bool known = major == HS_FSP_PASS_THROUGH
                         ? minor == FSP_REQUEST
                         : (minor == VSERIAL_OPEN_REQUEST || minor == VSERIAL_CLOSE_REQUEST ||
                            minor == VSERIAL_WRITE_REQUEST);
  ++stats_.failures;
  if (known) {
    reply->hsRegisterFail(static_cast<uint8_t>(minor + 2), HS_BAD_VPORT);
  } else {
    // An unknown minor has no failure minor to map to, so it goes back unchanged.
    reply->hsRegisterFail(minor, HS_INVALID_MINOR_OPCODE);
  }
  return true;
}

// Counts a failure and a reply but no request, so replies can exceed requests in the statistics.
// Without a header the reply starts from an empty message, whose header length is set by hand.
void Responder::invalidPacket(const HsMessage* header, HsMessage* reply) {
  if (header != nullptr) {
    *reply = *header;
  } else {
    *reply = HsMessage();
    reply->header_len = HS_HEADER_SIZE;
  }
  reply->hsErrorResponse(HS_INVALID_PACKET);
  ++stats_.failures;
  ++stats_.replies;
}

void Responder::forgetClient(uint64_t client) { registrations_.erase(client); }

bool Responder::dcaAsync(char kind, uint32_t vport, HsMessage* out) {
  uint8_t type = 0;
  if (kind == 0) {
    // Moves on before a target is looked for, so a call that finds none still uses up a kind.
    type = kindAt(async_kind_++);
  } else if (kind == 'A' || kind == 'L' || kind == 'M' || kind == 'P' || kind == 'R') {
    type = static_cast<uint8_t>(kind);
  } else {
    return false;
  }

  // Rebuilt on each call because frame() lets callers change the frame. The pointers are not kept
  // beyond this call.
  std::vector<std::pair<Bpa*, const Dca*>> targets;
  for (Bpa& b : frame_.bpas) {
    if (vport != 0 && b.vport != vport) continue;
    for (const Dca& d : b.dcas) targets.emplace_back(&b, &d);
  }
  if (targets.empty()) return false;
  // With three pairs, successive calls take 0, 1, 2, 0. The same counter serves calls limited to
  // one vport, so where those start depends on the calls before.
  const auto& [bpa, dca] = targets[async_target_++ % targets.size()];

  // Sixteen bits wide: 65535 is followed by 0.
  ++async_seq_;
  namespace a = jtag_async_at;
  // Cleared first, so bytes not set below go out as zero.
  uint8_t p[a::kData + a::kDataSent] = {};
  p[a::kBpcCmd] = DCA_ASYNCH;
  p[a::kBpcCage] = dca->cage;
  p[a::kType] = type;
  p[a::kDcaCage] = dca->cage;
  wire::putBe16(p + a::kFrameHigh, bpa->frame);
  wire::putBe16(p + a::kSeqHigh, async_seq_);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  putBe64(p + a::kTod, static_cast<uint64_t>(
                           std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
  // Walks through the chips with the sequence number: number 5 on a DCA of 4 chips names chip 1.
  // The chip count must not be zero.
  p[a::kData] = static_cast<uint8_t>(async_seq_ % dca->chips);  // the chip concerned

  *out = HsMessage();
  setPayload(out, p, sizeof p);
  out->hsBpaAsync(bpa->vport);
  ++stats_.dca_asyncs;
  return true;
}

}  // namespace rackd_sim
