#include "tcp_reassembly.h"

#include <algorithm>
#include <numeric>

#include "packet_wire.h"

namespace capture {

namespace {

// Sequence numbers are compared in serial arithmetic: a distance of 2^31 or
// more counts as lying before.
constexpr uint32_t kHalfSpace = 0x80000000u;

}  // namespace

int64_t TcpStream::arrivalOf(uint64_t begin, uint64_t end) const {
  auto it = std::partition_point(arrivals.begin(), arrivals.end(),
                                 [begin](const Arrival& a) { return a.end <= begin; });
  int64_t latest = it != arrivals.end() ? it->usec : 0;
  for (; it != arrivals.end() && it->begin < end; ++it) latest = std::max(latest, it->usec);
  return latest;
}

size_t TcpReassembler::startConnection(const std::pair<Endpoint, Endpoint>& key,
                                       const TcpSegment& s, int64_t usec) {
  Open c;
  c.a = s.source;
  c.b = s.destination;
  c.first_usec = usec;
  open_.push_back(std::move(c));
  current_[key] = open_.size() - 1;
  return open_.size() - 1;
}

void TcpReassembler::add(const TcpSegment& s, int64_t usec) {
  // A reset ends a connection; any bytes it carries are no stream data.
  if (s.flags & kTcpRst) return;
  const bool lower = s.source < s.destination;
  const auto key =
      lower ? std::make_pair(s.source, s.destination) : std::make_pair(s.destination, s.source);
  const bool syn = (s.flags & kTcpSyn) != 0;
  const bool syn_only = syn && (s.flags & kTcpAck) == 0;
  auto found = current_.find(key);
  size_t index;
  if (found == current_.end()) {
    index = startConnection(key, s, usec);
  } else {
    index = found->second;
    const Open& c = open_[index];
    const int side = c.a == s.source ? 0 : 1;
    const Direction& d = c.dir[side];
    // A new opening on the same ports: another SYN than the one seen, or
    // any SYN after bytes have flowed.
    const bool flowed = !c.dir[0].pieces.empty() || !c.dir[1].pieces.empty();
    if (syn_only && (d.syn ? d.isn != s.seq : flowed)) index = startConnection(key, s, usec);
  }
  Open& c = open_[index];
  const int side = c.a == s.source ? 0 : 1;
  Direction& d = c.dir[side];
  uint32_t seq = s.seq;
  if (syn) {
    if (!d.syn) {
      d.syn = true;
      d.isn = s.seq;
      if (syn_only) {
        c.opener = side;
        c.first_usec = usec;
      } else if (c.opener < 0) {
        c.opener = 1 - side;
      }
    }
    ++seq;  // data in a SYN follows the sequence number the SYN takes
  }
  if (s.size != 0)
    d.pieces.push_back(Piece{seq, usec, std::vector<uint8_t>(s.data, s.data + s.size)});
}

TcpStream TcpReassembler::assemble(const Direction& d) {
  TcpStream out;
  if (d.pieces.empty()) {
    out.starts_at_syn = d.syn;
    return out;
  }
  uint32_t base;
  if (d.syn) {
    base = d.isn + 1;
    out.starts_at_syn = true;
  } else {
    // Without the SYN the stream starts at the earliest byte captured.
    const uint32_t first = d.pieces.front().seq;
    int64_t earliest = 0;
    for (const Piece& p : d.pieces) {
      earliest = std::min<int64_t>(earliest, static_cast<int32_t>(p.seq - first));
    }
    base = first + static_cast<uint32_t>(earliest);
  }

  std::vector<size_t> order(d.pieces.size());
  std::iota(order.begin(), order.end(), 0);
  auto offset = [&](size_t i) { return static_cast<uint32_t>(d.pieces[i].seq - base); };
  // Pieces before the start (stray bytes ahead of the SYN) are dropped.
  order.erase(
      std::remove_if(order.begin(), order.end(), [&](size_t i) { return offset(i) >= kHalfSpace; }),
      order.end());
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return offset(x) < offset(y); });

  uint64_t cursor = 0;
  for (size_t i : order) {
    const Piece& p = d.pieces[i];
    const uint64_t begin = offset(i);
    const uint64_t end = begin + p.data.size();
    if (end <= cursor) continue;  // retransmitted: every byte is there already
    if (out.runs.empty() || begin > cursor) {
      if (!out.runs.empty() || (begin > 0 && out.starts_at_syn)) out.missing += begin - cursor;
      out.runs.push_back(TcpStream::Run{begin, {}});
      cursor = begin;
    }
    const size_t skip = static_cast<size_t>(cursor - begin);
    TcpStream::Run& run = out.runs.back();
    run.bytes.insert(run.bytes.end(), p.data.begin() + static_cast<std::ptrdiff_t>(skip),
                     p.data.end());
    out.arrivals.push_back(TcpStream::Arrival{cursor, end, p.usec});
    cursor = end;
  }
  return out;
}

std::vector<TcpConnection> TcpReassembler::finish() {
  std::vector<TcpConnection> out;
  out.reserve(open_.size());
  for (const Open& c : open_) {
    TcpConnection t;
    t.a = c.a;
    t.b = c.b;
    t.opener = c.opener;
    t.first_usec = c.first_usec;
    t.from_a = assemble(c.dir[0]);
    t.from_b = assemble(c.dir[1]);
    out.push_back(std::move(t));
  }
  open_.clear();
  current_.clear();
  return out;
}

}  // namespace capture
