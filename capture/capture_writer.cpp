/*
 * Records the bytes two ends exchanged as a pcap file holding one constructed TCP connection.
 * After create, open writes the handshake, clientSent and serverSent cut data into segments, and
 * close writes the FIN exchange. Every frame comes from buildFrame, which reads the sequence state
 * of both Sides and moves it on, so frames must be written in the order they are built. The
 * writing steps end with a flush, and once an error is noted no later step writes frames. busy_ is
 * set while this state changes, which keeps closeFromSignal out.
 */
#include "capture_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace capture {

namespace {

// Every frame offers a full window; no window scaling is negotiated.
constexpr uint16_t kWindow = 0xFFFF;
constexpr uint8_t kTtl = 64;
constexpr int kSnapLength = 65535;

// A record of the pcap format opened here: seconds, microseconds, captured
// length and original length, four 32-bit words in the writing host's byte
// order (the file header states that order), then the frame.
constexpr size_t kRecordHeaderSize = 16;

// Uses memcpy because p need not be aligned: in closeFromSignal the second record starts at byte
// 70.
void putHost32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

}  // namespace

CaptureWriter::CaptureWriter(const std::string& path, const WriterOptions& options)
    : path_(path), options_(options) {
  // With an mss of 0, sendData would take zero bytes per round and never end.
  options_.mss = std::clamp<size_t>(options_.mss, 1, kMaxSegment);
}

// Releases what close() has not, without writing any closing frames. close() sets both pointers to
// null, so nothing is released twice.
CaptureWriter::~CaptureWriter() {
  if (dumper_ != nullptr) pcap_dump_close(dumper_);
  if (dead_ != nullptr) pcap_close(dead_);
}

std::unique_ptr<CaptureWriter> CaptureWriter::create(const std::string& path, std::string* error,
                                                     const WriterOptions& options) {
  std::unique_ptr<CaptureWriter> w(new CaptureWriter(path, options));
  w->file_ = std::fopen(path.c_str(), "wbe");
  if (w->file_ == nullptr) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  // This handle captures nothing; it supplies the link type and snapshot length for the file
  // header.
  w->dead_ = pcap_open_dead(DLT_EN10MB, kSnapLength);
  if (w->dead_ != nullptr) w->dumper_ = pcap_dump_fopen(w->dead_, w->file_);
  if (w->dumper_ == nullptr) {
    std::fclose(w->file_);
    w->file_ = nullptr;
    *error = "cannot create " + path + ": " + (w->dead_ ? pcap_geterr(w->dead_) : "out of memory");
    return nullptr;
  }
  w->fd_ = fileno(w->file_);
  // Pushes the file header out of the stdio buffer. An unwritable file is noticed here, and
  // closeFromSignal, which writes past that buffer, can rely on the header coming first.
  if (!w->flush()) {
    *error = w->error_;
    return nullptr;
  }
  return w;
}

bool CaptureWriter::failed(const char* what, int err) {
  // Keeps the first error, as later ones may only follow from it. The result is false in each
  // case, so callers can return it directly.
  if (error_.empty()) error_ = std::string(what) + " " + path_ + ": " + std::strerror(err);
  return false;
}

bool CaptureWriter::flush() {
  if (pcap_dump_flush(dumper_) != 0 || std::ferror(file_)) {
    return failed("cannot write to", errno != 0 ? errno : EIO);
  }
  return true;
}

// `frame` must have room for all headers, the MSS option on a SYN, and n bytes. The return value
// is the size of the whole frame.
size_t CaptureWriter::buildFrame(Side& from, Side& to, uint8_t flags, const uint8_t* data, size_t n,
                                 uint8_t* frame) {
  const size_t options = (flags & kTcpSyn) ? kTcpOptionMssSize : 0;
  const size_t tcp_size = kTcpHeaderSize + options + n;
  const size_t ip_size = kIpv4HeaderSize + tcp_size;

  // Both ends show the zero hardware addresses of a loopback device: the
  // real ones are not known to the program that records.
  std::memset(frame, 0, kEthHeaderSize);
  putBe16(frame + kEthTypeAt, kEtherTypeIpv4);

  uint8_t* ip = frame + kEthHeaderSize;
  ip[ipv4_at::kVersionIhl] = 0x45;
  ip[ipv4_at::kTos] = 0;
  putBe16(ip + ipv4_at::kTotalLength, static_cast<uint16_t>(ip_size));
  putBe16(ip + ipv4_at::kId, from.ip_id++);
  putBe16(ip + ipv4_at::kFragment, kIpv4DontFragment);
  ip[ipv4_at::kTtl] = kTtl;
  ip[ipv4_at::kProtocol] = kProtocolTcp;
  // The checksum is computed with its own field as zero, then stored; the TCP checksum below is
  // done the same way.
  putBe16(ip + ipv4_at::kChecksum, 0);
  putBe32(ip + ipv4_at::kSource, from.endpoint.ip);
  putBe32(ip + ipv4_at::kDestination, to.endpoint.ip);
  putBe16(ip + ipv4_at::kChecksum, checksumFinish(checksumAdd(0, ip, kIpv4HeaderSize)));

  uint8_t* tcp = ip + kIpv4HeaderSize;
  putBe16(tcp + tcp_at::kSourcePort, from.endpoint.port);
  putBe16(tcp + tcp_at::kDestinationPort, to.endpoint.port);
  putBe32(tcp + tcp_at::kSeq, from.next_seq);
  // Acknowledges all that the other side has sent so far, as next_seq is the number of its next
  // byte.
  putBe32(tcp + tcp_at::kAck, (flags & kTcpAck) ? to.next_seq : 0);
  // The header length goes into the upper four bits in 32-bit words: 20 bytes give 0x50, and 24
  // with the MSS option give 0x60.
  tcp[tcp_at::kDataOffset] = static_cast<uint8_t>(((kTcpHeaderSize + options) / 4) << 4);
  tcp[tcp_at::kFlags] = flags;
  putBe16(tcp + tcp_at::kWindow, kWindow);
  putBe16(tcp + tcp_at::kChecksum, 0);
  putBe16(tcp + tcp_at::kUrgent, 0);
  if (options != 0) {
    uint8_t* opt = tcp + kTcpHeaderSize;
    opt[0] = kTcpOptionMss;
    opt[1] = kTcpOptionMssSize;
    putBe16(opt + 2, static_cast<uint16_t>(options_.mss));
  }
  if (n != 0) std::memcpy(tcp + kTcpHeaderSize + options, data, n);

  // The TCP checksum covers a pseudo-header of both addresses, the protocol
  // and the TCP length.
  uint8_t pseudo[12];
  // Source and destination address lie side by side in the IP header, so one copy of 8 bytes takes
  // both.
  std::memcpy(pseudo, ip + ipv4_at::kSource, 8);
  pseudo[8] = 0;
  pseudo[9] = kProtocolTcp;
  putBe16(pseudo + 10, static_cast<uint16_t>(tcp_size));
  const uint32_t sum = checksumAdd(checksumAdd(0, pseudo, sizeof pseudo), tcp, tcp_size);
  putBe16(tcp + tcp_at::kChecksum, checksumFinish(sum));

  // The state moves on only after the header has been filled in. SYN and FIN each take up one
  // sequence number although they carry no data; without that step the next acknowledgement would
  // be one short.
  from.next_seq += static_cast<uint32_t>(n);
  if (flags & (kTcpSyn | kTcpFin)) ++from.next_seq;
  if (flags & kTcpAck) to.acked = to.next_seq;
  return kEthHeaderSize + ip_size;
}

// Writes the first `size` bytes of frame_, which buildFrame must have filled just before.
// pcap_dump returns no result, so a failed write shows up at the next flush.
void CaptureWriter::writeFrame(size_t size, const timeval& when) {
  pcap_pkthdr header{};
  header.ts = when;
  header.caplen = static_cast<bpf_u_int32>(size);
  header.len = static_cast<bpf_u_int32>(size);
  pcap_dump(reinterpret_cast<u_char*>(dumper_), &header, frame_);
}

bool CaptureWriter::open(const Ipv4Endpoint& client, const Ipv4Endpoint& server,
                         const timeval& when) {
  // A second call, or one after close, writes nothing and just reports whether an error has
  // occurred.
  if (opened_ || closed_ || !error_.empty()) return error_.empty();
  busy_ = 1;
  opened_ = true;
  client_.endpoint = client;
  client_.next_seq = client_.acked = options_.client_isn;
  server_.endpoint = server;
  server_.next_seq = server_.acked = options_.server_isn;
  // With initial numbers 1000 and 5000 this gives SYN 1000, then SYN 5000 acknowledging 1001, then
  // 1001 acknowledging 5001.
  writeFrame(buildFrame(client_, server_, kTcpSyn, nullptr, 0, frame_), when);
  writeFrame(buildFrame(server_, client_, kTcpSyn | kTcpAck, nullptr, 0, frame_), when);
  writeFrame(buildFrame(client_, server_, kTcpAck, nullptr, 0, frame_), when);
  const bool ok = flush();
  busy_ = 0;
  return ok;
}

bool CaptureWriter::sendData(Side& from, Side& to, const uint8_t* data, size_t n,
                             const timeval& when) {
  if (!opened_ || closed_ || !error_.empty()) return error_.empty();
  busy_ = 1;
  while (n > 0) {
    const size_t k = std::min(n, options_.mss);
    // Has the receiver acknowledge before more than half the window, 32767 bytes, is outstanding.
    // With an mss of 1460, 22 segments make 32120 bytes, and the 23rd would reach 33580, so an ACK
    // goes first. Unsigned subtraction keeps the count right when sequence numbers wrap.
    if (from.next_seq - from.acked + k > kWindow / 2) {
      writeFrame(buildFrame(to, from, kTcpAck, nullptr, 0, frame_), when);
    }
    // Only the last segment of the data carries PSH.
    const uint8_t flags = kTcpAck | (k == n ? kTcpPsh : 0);
    writeFrame(buildFrame(from, to, flags, data, k, frame_), when);
    data += k;
    n -= k;
  }
  const bool ok = flush();
  busy_ = 0;
  return ok;
}

bool CaptureWriter::clientSent(const uint8_t* data, size_t n, const timeval& when) {
  return sendData(client_, server_, data, n, when);
}

bool CaptureWriter::serverSent(const uint8_t* data, size_t n, const timeval& when) {
  return sendData(server_, client_, data, n, when);
}

bool CaptureWriter::close(bool server_first, const timeval& when) {
  if (closed_) return error_.empty();
  busy_ = 1;
  closed_ = true;
  // The FIN exchange needs an opened connection and a file without errors, but the handles below
  // are released either way.
  if (opened_ && error_.empty()) {
    Side& first = server_first ? server_ : client_;
    Side& second = server_first ? client_ : server_;
    writeFrame(buildFrame(first, second, kTcpFin | kTcpAck, nullptr, 0, frame_), when);
    writeFrame(buildFrame(second, first, kTcpFin | kTcpAck, nullptr, 0, frame_), when);
    writeFrame(buildFrame(first, second, kTcpAck, nullptr, 0, frame_), when);
    flush();
  }
  // This also closes the underlying file, so file_ and fd_ are invalid from here on.
  pcap_dump_close(dumper_);
  dumper_ = nullptr;
  file_ = nullptr;
  fd_ = -1;
  pcap_close(dead_);
  dead_ = nullptr;
  busy_ = 0;
  return error_.empty();
}

void CaptureWriter::closeFromSignal() {
  // A signal that arrives in the middle of another step finds sequence numbers and stdio buffer
  // half changed, so nothing is written then.
  if (busy_ || !opened_ || closed_ || !error_.empty() || fd_ < 0) return;
  closed_ = true;
  constexpr size_t kCloseFrame = kEthHeaderSize + kIpv4HeaderSize + kTcpHeaderSize;
  // Built on the stack and sent with write(), since stdio and libpcap must not be called from a
  // signal handler. Without options a frame has 54 bytes, so three records take 3 * (16 + 54) =
  // 210.
  uint8_t out[3 * (kRecordHeaderSize + kCloseFrame)];
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const uint8_t flags[3] = {kTcpFin | kTcpAck, kTcpFin | kTcpAck, kTcpAck};
  Side* from[3] = {&client_, &server_, &client_};
  Side* to[3] = {&server_, &client_, &server_};
  size_t used = 0;
  for (int i = 0; i < 3; ++i) {
    uint8_t* record = out + used;
    const size_t size =
        buildFrame(*from[i], *to[i], flags[i], nullptr, 0, record + kRecordHeaderSize);
    putHost32(record, static_cast<uint32_t>(now.tv_sec));
    putHost32(record + 4, static_cast<uint32_t>(now.tv_nsec / 1000));
    putHost32(record + 8, static_cast<uint32_t>(size));
    putHost32(record + 12, static_cast<uint32_t>(size));
    used += kRecordHeaderSize + size;
  }
  // A short write continues with the rest and an interrupted one is repeated; any other failure
  // ends the attempt without being recorded. The handles stay open for the destructor.
  for (size_t done = 0; done < used;) {
    const ssize_t w = ::write(fd_, out + done, used - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

}  // namespace capture
