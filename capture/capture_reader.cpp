/*
 * Turns a packet capture into conversations of hardware-server messages. libpcap hands over
 * frames, the TCP segments decoded from them go to a reassembler, and both directions of a
 * finished connection are cut into messages by the length in their headers. Which end is the
 * server is settled after the cutting, because the first messages may be the last clue, and then
 * the two directions are merged by time. In a conversation that is kept, missing or unusable bytes
 * become notes rather than errors.
 */
#include "capture_reader.h"

#include <pcap/pcap.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "byte_order.h"
#include "tcp_reassembly.h"

namespace capture {

namespace {

// Marks that the position of the next header is not known. Zero cannot serve for this, being the
// real offset of the first header in a stream seen from its SYN.
constexpr uint64_t kUnknown = std::numeric_limits<uint64_t>::max();

// What cutting one stream into messages gave.
struct Cut {
  std::vector<CapturedMessage> messages;
  size_t incomplete = 0;  // messages cut by missing bytes or by the end of the capture
  uint64_t skipped = 0;   // bytes that begin no message
};

// Offset of the next begin-of-packet marker at or after `from` in the run,
// or the run's end.
uint64_t findBop(const TcpStream::Run& run, uint64_t from) {
  // The marker is matched in little-endian order, as it lies in the stream. `from` must lie
  // between the run's offset and its end, and the result is again an offset in the stream, not in
  // the run.
  uint8_t bop[4];
  wire::putLe32(bop, HS_BOP);
  const auto begin = run.bytes.begin() + static_cast<std::ptrdiff_t>(from - run.offset);
  const auto at = std::search(begin, run.bytes.end(), bop, bop + sizeof bop);
  return run.offset + static_cast<uint64_t>(at - run.bytes.begin());
}

// Cuts a stream into messages where the header's length says. When the
// position of the next header is not known (the capture began inside the
// stream, or a header fell into a gap) it resumes at the next marker.
Cut cutStream(const TcpStream& stream) {
  Cut cut;
  uint64_t expect = stream.starts_at_syn ? 0 : kUnknown;
  for (const TcpStream::Run& run : stream.runs) {
    const uint64_t run_end = run.offset + run.bytes.size();
    uint64_t pos;
    // Example: a message covers offsets 0 to 100 and bytes 80 to 90 are missing. The first run
    // leaves expect at 100, so the run that starts at 90 is cut from 100 on, and the ten bytes
    // before that are neither searched nor counted as skipped. An expect before the run's start
    // means that the header itself fell into the gap.
    if (expect != kUnknown && expect >= run.offset) {
      if (expect >= run_end) continue;  // still inside a message cut by a gap
      pos = expect;
    } else {
      pos = findBop(run, run.offset);
      cut.skipped += pos - run.offset;
    }
    while (pos < run_end) {
      const uint8_t* p = run.bytes.data() + (pos - run.offset);
      // The next run starts after a gap, so it cannot complete this header. Its length cannot be
      // read either, which leaves a search for the marker as the way to resume.
      if (run_end - pos < HS_HEADER_SIZE) {
        ++cut.incomplete;
        expect = kUnknown;
        break;
      }
      HsMessage m;
      std::memcpy(m.header, p, HS_HEADER_SIZE);
      const HsHeader& header = *m.hsGetHdrPtr();
      if (header.getBop() != HS_BOP) {
        // Searching from one byte further on keeps the loop moving. With no marker left, next is
        // the run's end, the loop stops, and the unknown position carries over to the next run.
        const uint64_t next = findBop(run, pos + 1);
        cut.skipped += next - pos;
        pos = next;
        expect = kUnknown;
        continue;
      }
      const uint64_t end = pos + HS_HEADER_SIZE + header.getLength();
      // Set before the check for completeness, so that a message cut short still tells a later run
      // where the following header lies.
      expect = end;
      if (end > run_end) {
        ++cut.incomplete;
        break;
      }
      CapturedMessage msg;
      msg.usec = stream.arrivalOf(pos, end);
      msg.header = header;
      msg.payload.assign(p + HS_HEADER_SIZE, p + (end - pos));
      cut.messages.push_back(std::move(msg));
      pos = end;
    }
  }
  return cut;
}

// The test is a method of HsMessage, so the header is copied into a fresh one; the payload is not
// filled in.
bool isRequest(const CapturedMessage& m) {
  HsMessage h;
  std::memcpy(h.header, &m.header, HS_HEADER_SIZE);
  return h.hsIsRequest();
}

// Which end of the connection is the server: 0 for a, 1 for b, -1 when
// nothing tells.
int serverSide(const TcpConnection& c, const Cut& from_a, const Cut& from_b) {
  // The opener is the client, so the server is the other end: opener 0 gives 1.
  if (c.opener >= 0) return 1 - c.opener;
  // Without a known opener the port decides, but only when exactly one end uses it. After that the
  // first message of each direction is looked at, and two requests or none leave the question
  // open.
  if (c.a.port == kServerPort && c.b.port != kServerPort) return 0;
  if (c.b.port == kServerPort && c.a.port != kServerPort) return 1;
  const bool a_asks = !from_a.messages.empty() && isRequest(from_a.messages.front());
  const bool b_asks = !from_b.messages.empty() && isRequest(from_b.messages.front());
  if (a_asks != b_asks) return a_asks ? 1 : 0;
  return -1;
}

// Both directions in completion order; each direction keeps its own order,
// and the client's message goes first when two were complete at once.
std::vector<CapturedMessage> merge(std::vector<CapturedMessage> client,
                                   std::vector<CapturedMessage> server) {
  std::vector<CapturedMessage> out;
  out.reserve(client.size() + server.size());
  size_t i = 0, j = 0;
  while (i < client.size() || j < server.size()) {
    // When one list is used up the loop condition ensures that the other still has a message, so
    // neither index runs past its end. Example: client times 10, 30 and server times 10, 20 give
    // client 10, server 10, server 20, client 30.
    const bool take_client =
        j == server.size() || (i < client.size() && client[i].usec <= server[j].usec);
    CapturedMessage& m = take_client ? client[i++] : server[j++];
    m.from_server = !take_client;
    out.push_back(std::move(m));
  }
  return out;
}

// Adds a line for each count that is not zero, so a stream captured whole adds none.
void noteStream(const std::string& label, const char* who, const TcpStream& s, const Cut& cut,
                std::vector<std::string>* notes) {
  if (s.missing != 0) {
    notes->push_back(label + ": " + std::to_string(s.missing) + " bytes " + who +
                     " sent were not captured");
  }
  if (cut.incomplete != 0) {
    notes->push_back(label + ": " + std::to_string(cut.incomplete) + " message" +
                     (cut.incomplete == 1 ? "" : "s") + " " + who +
                     " sent incomplete in the capture, left out");
  }
  if (cut.skipped != 0) {
    notes->push_back(label + ": " + std::to_string(cut.skipped) + " bytes " + who +
                     " sent begin no message, skipped");
  }
}

int64_t microseconds(const timeval& ts) {
  // A pcapng time stamp may lie far beyond what microseconds hold.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000 - 1;
  // The limit stays one second below the largest that fits, so adding up to 999999 microseconds
  // cannot overflow. A tv_usec of 2000000 counts as 999999.
  const int64_t sec = std::clamp<int64_t>(ts.tv_sec, -kMaxSeconds, kMaxSeconds);
  return sec * 1000000 + std::clamp<int64_t>(ts.tv_usec, 0, 999999);
}

}  // namespace

std::vector<uint8_t> CapturedMessage::wire() const {
  std::vector<uint8_t> out(HS_HEADER_SIZE + payload.size());
  std::memcpy(out.data(), &header, HS_HEADER_SIZE);
  std::copy(payload.begin(), payload.end(), out.begin() + HS_HEADER_SIZE);
  return out;
}

bool readCaptureStream(FILE* file, Capture* out, std::string* error) {
  *out = Capture();
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_fopen_offline(file, errbuf);
  if (p == nullptr) {
    // A failed open leaves the stream with its caller, while after a successful one pcap_close
    // closes it. The stream is thus closed on each path out of here.
    std::fclose(file);
    *error = "not a capture file";
    return false;
  }
  const int link = pcap_datalink(p);
  if (!linkTypeSupported(link)) {
    const char* name = pcap_datalink_val_to_name(link);
    *error = "link type " + (name ? std::string(name) : std::to_string(link)) + " is not supported";
    pcap_close(p);
    return false;
  }

  TcpReassembler reassembler;
  pcap_pkthdr* header = nullptr;
  const u_char* frame = nullptr;
  int rc;
  // A result of 1 means that a packet was read. Any other ends the loop, and the normal end of the
  // file has a code different from PCAP_ERROR.
  while ((rc = pcap_next_ex(p, &header, &frame)) == 1) {
    TcpSegment segment;
    if (decodeFrame(link, frame, header->caplen, &segment)) {
      reassembler.add(segment, microseconds(header->ts));
    }
  }
  std::string damage;
  // Copied before pcap_close, because the error text lives inside the handle.
  if (rc == PCAP_ERROR) damage = pcap_geterr(p);
  pcap_close(p);

  for (const TcpConnection& c : reassembler.finish()) {
    Cut from_a = cutStream(c.from_a);
    Cut from_b = cutStream(c.from_b);
    if (from_a.messages.empty() && from_b.messages.empty()) continue;
    const int server = serverSide(c, from_a, from_b);
    if (server < 0) {
      out->notes.push_back("connection between " + c.a.text() + " and " + c.b.text() +
                           ": no handshake, port or request tells the client; left out");
      continue;
    }
    Conversation conv;
    conv.client = server == 1 ? c.a : c.b;
    conv.server = server == 1 ? c.b : c.a;
    conv.start_usec = c.first_usec;
    // The number counts conversations kept so far, so a connection left out above uses none up.
    const std::string label = "connection " + std::to_string(out->conversations.size() + 1) + " (" +
                              conv.client.text() + " -> " + conv.server.text() + ")";
    const TcpStream& client_stream = server == 1 ? c.from_a : c.from_b;
    const TcpStream& server_stream = server == 1 ? c.from_b : c.from_a;
    Cut& client_cut = server == 1 ? from_a : from_b;
    Cut& server_cut = server == 1 ? from_b : from_a;
    noteStream(label, "the client", client_stream, client_cut, &out->notes);
    noteStream(label, "the server", server_stream, server_cut, &out->notes);
    conv.messages = merge(std::move(client_cut.messages), std::move(server_cut.messages));
    out->conversations.push_back(std::move(conv));
  }
  if (!damage.empty()) {
    // Damage is an error only if no conversation came out of the packets before it; otherwise
    // those are kept and a note tells of the early end.
    if (out->conversations.empty()) {
      *error = "damaged capture file: " + damage;
      return false;
    }
    out->notes.push_back("the capture ends early: " + damage);
  }
  if (out->conversations.empty()) {
    *error = "holds no connection that carries hardware-server messages";
    return false;
  }
  return true;
}

bool readCaptureFile(const std::string& path, Capture* out, std::string* error) {
  *out = Capture();
  FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) {
    *error = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  struct stat st;
  // On Linux a directory can be opened for reading and only the later reads fail, so it is caught
  // here to give the true reason.
  if (fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(file);
    *error = std::string("cannot open: ") + std::strerror(EISDIR);
    return false;
  }
  // The stream changes owner here and must not be closed again.
  return readCaptureStream(file, out, error);
}

}  // namespace capture
