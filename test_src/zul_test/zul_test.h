#ifndef ZUL_ZUL_TEST_H
#define ZUL_ZUL_TEST_H

// The test client: one TCP connection to the hardware server, the request
// senders, stream reassembly into messages and the response decoder.
//
// Everything the client prints goes to std::cout, one line at a time, each
// line flushed as it ends.

#include <sys/time.h>
#include <sys/uio.h>

#include <cstdint>
#include <list>
#include <string>

#include "dcaf.h"
#include "hs_message.h"

// packageMessages() result when no complete message is queued yet but the
// connection is still open: the caller keeps waiting. Distinct from 0 (the
// server closed the connection) and -1 (socket error, errno set).
constexpr int ZUL_RECV_PENDING = -2;

// openSocket() results on failure.
constexpr int ZUL_OPEN_NO_HOST = -1;
constexpr int ZUL_OPEN_NO_CONNECT = -2;

// Largest data part of one CSP WRITE TABLE command: the packet is built in a
// 2048-byte buffer after a 20-byte head.
constexpr uint32_t CSP_WRITE_TABLE_MAX_DATA = 2028;

// Largest command a pass-through carrier can announce in the 16-bit length.
constexpr int ZUL_MAX_PASS_THROUGH_LENGTH = 0xFFFF;

// What the payload of a query reply (minor opcode of HS_QUERY) lists, as
// little-endian 32-bit words: vports, IP addresses, or nothing to list.
enum class QueryList { kNone, kVports, kIps };
QueryList queryReplyList(uint8_t minor);

// Printed for an SMA number outside 0 to 7, by the sender and by the prompt
// that asks again.
inline constexpr const char* ZUL_INVALID_SCOM_CHIP_TEXT =
    "Invalid SCOM chip number! Chip number must be between 0 and 7.";

struct vport_struct {
  uint32_t number;
  std::string type;
};

// Sees the connection as the client uses it: every byte it puts on and
// takes off the connection, in the order they go (for recording the
// conversation), and each request that has left whole (for telling which
// command a reply answers). What a tap does not override it ignores.
class WireTap {
 public:
  virtual ~WireTap() = default;
  virtual void sent(const uint8_t* /*data*/, size_t /*n*/) {}
  virtual void received(const uint8_t* /*data*/, size_t /*n*/) {}
  // The server closed the connection (a read found its end).
  virtual void closedByServer() {}
  // A request (or acknowledgement) has left whole, after sent() saw its
  // bytes; `first` is the first part written: the header, or the four
  // bytes of a bad-BOP probe.
  virtual void requestSent(const uint8_t* /*first*/, size_t /*n*/) {}
};

enum State_t : int32_t {
  START_UP = 0,
  WAITING_FOR_BPA_QUERY_RESPONSE = 1,
  WAITING_FOR_CSP_QUERY_RESPONSE = 2,
  WAITING_FOR_REGISTRATION_RESPONSE = 3,
};

enum Mode_t : int32_t {
  ZUL_HEADER = 0,
  ZUL_PAYLOAD = 1,
};

class ZulTest {
 public:
  // Does not connect; fd is -1 until a connection is made, so sends on an
  // unconnected object fail instead of writing to descriptor 0. The object
  // never closes its descriptor: whoever created the connection closes it.
  ZulTest(std::string hostname, int port, uint32_t my_ip);
  ZulTest(const ZulTest&) = delete;
  ZulTest& operator=(const ZulTest&) = delete;

  // Returns the connected, non-blocking descriptor, ZUL_OPEN_NO_HOST (-1)
  // when the host name does not resolve, ZUL_OPEN_NO_CONNECT (-2) when the
  // connection fails. Prints one line in every case. After a failed connect
  // the unconnected socket is closed and fd is -1, so later sends fail
  // harmlessly instead of writing to a reused descriptor number.
  int openSocket();

  // Uses an already-connected descriptor (for instance one end of a
  // socketpair) as if openSocket had connected it: stores it in fd and makes
  // it non-blocking. Prints nothing. Returns fd.
  int useSocket(int connected_fd);

  // Hardware-server requests. Each builds a fresh request, stamps
  // out_timestamp and writes the request whole: a short write on the
  // non-blocking socket is completed as room appears, waiting at most
  // write_wait_ms in all.
  //
  // Every send operation returns true iff its request (each request of a
  // sequence) left whole. A request the server does not take in time is
  // never cut silently: when none of it left, one line says so and the
  // connection stays usable; when part of it left, one line says so and the
  // connection is shut down (connection_cut), since the stream can no longer
  // be framed. Either way it counts in requests_refused. A write error (no
  // connection, a peer that has gone, which raises no SIGPIPE) is silent and
  // returns false: the receive path reports the closed connection.
  bool sendLocalBpaQuery();
  bool sendLocalCspQuery();
  bool sendGlobalBpaQuery();
  bool sendGlobalCspQuery();
  bool sendRemoteBpaQuery(uint32_t ip_address);
  bool sendRemoteCspQuery(uint32_t ip_address);
  bool sendVekMtmsQuery(uint32_t ip_address);
  bool sendRemoteQuery(uint8_t minor, uint32_t ip_address);
  bool sendVportQuery(uint8_t minor);
  bool sendGlobalIPQuery();
  bool sendZulRegistrationRequest(uint32_t ip_address, uint64_t time_stamp);
  bool sendElRegistrationRequest(uint32_t ip_address, uint64_t time_stamp);
  bool sendRegistrationMaskRequest(uint32_t ip_address, uint64_t time_stamp, uint32_t reg_mask);

  // Pass-through carriers: announce the bytes ("Sending BPA Command: " /
  // "Sending CSP Command: ") and send them behind a pass-through header.
  // REQUIRES: buffer holds length bytes. A length outside
  // 0..ZUL_MAX_PASS_THROUGH_LENGTH is refused with a message; nothing is sent.
  // Such refusals of invalid values count in requests_refused too.
  bool sendBpaDebug(uint32_t vport, const uint8_t* buffer, int length);
  bool sendCspDebug(uint32_t vport, const uint8_t* buffer, int length);

  // BPA commands.
  bool sendBpaNop(uint32_t vport);
  bool sendBpaSetFrame(uint32_t vport, uint16_t frame);
  bool sendBpaGetFrame(uint32_t vport);
  bool sendBpaSetMtms(uint32_t vport, std::string mtms);
  bool sendBpaGetMtms(uint32_t vport);
  bool sendJtagCommand(uint32_t vport, bool write_request, uint8_t cage_number, uint8_t chip_mask,
                       uint16_t jtag_address, uint32_t data);

  // CSP commands.
  bool sendCspCecName(uint32_t vport);
  bool sendCspCecMtms(uint32_t vport);
  bool sendCspGetCage(uint32_t vport);
  bool sendCspDumpTrace(uint32_t vport);
  bool sendCspSetFrame(uint32_t vport, uint16_t frame);
  bool sendCspGetFrame(uint32_t vport);
  bool sendCspOpenUpdateWindow(uint32_t vport, uint16_t seconds);
  bool sendCspCloseUpdateWindow(uint32_t vport);
  bool sendCspOpenReadTable(uint32_t vport, uint32_t file_id, uint32_t file_size);
  bool sendCspOpenWriteTable(uint32_t vport, uint32_t file_id, uint32_t file_offset,
                             uint32_t data_size, bool write_to_storage, bool write_to_hardware,
                             bool initialize_with_zeros, bool force_open);
  bool sendCspReadTable(uint32_t vport, uint32_t file_id, uint32_t byte_offset, uint32_t read_size);
  // REQUIRES: data holds write_size bytes. A write_size above
  // CSP_WRITE_TABLE_MAX_DATA is refused with a message; nothing is sent.
  bool sendCspWriteTable(uint32_t vport, uint32_t file_id, uint32_t byte_offset,
                         uint32_t write_size, const uint8_t* data);
  bool sendCspCloseWriteTable(uint32_t vport, uint32_t file_id, bool commit);
  bool sendCspCloseReadTable(uint32_t vport, uint32_t file_id);
  // Two requests: open write table 7 (64 bytes, storage + zeros), close with
  // commit. A sequence stops at its first request that does not leave whole.
  bool sendCspClearScratchPad(uint32_t vport);
  // Three requests: open read table 7, read its 64 bytes, close it.
  bool sendCspReadScratchPad(uint32_t vport);
  // operation: 0 read, 1 write, 2 write under mask. An sma_number above 7 is
  // refused with a message; nothing is sent.
  bool sendScomCommand(uint32_t vport, uint8_t operation, uint32_t sma_number,
                       uint32_t scom_address, uint64_t data, uint64_t mask);

  // Four bytes AB AB AB AC with one plain write. Prints nothing.
  bool sendBadBop();

  // Reads what the socket has, at most one receive buffer's worth (16384
  // bytes) per call, and cuts it into complete messages appended to
  // in_queue; more waiting data is left for the next call, so the caller
  // gets back to its other inputs and the queue stays small however long a
  // burst lasts. Returns the number of messages queued (> 0), 0 when none is
  // queued and the server has closed the connection, -1 on a socket error
  // (errno kept), ZUL_RECV_PENDING when none is queued yet but the
  // connection is open. Partial headers and payloads are kept and completed
  // by later calls. A header whose length exceeds the 2000-byte payload area
  // keeps the first 2000 bytes and the rest is read and dropped, so the
  // stream stays framed; the header's length field still tells the true
  // size, and the decoder reports the cut. After connection_cut, returns the
  // number queued without reading (0, "closed", once the queue is empty).
  int packageMessages();

  // Removes and returns the oldest queued message. On an empty queue returns
  // a default-constructed (all zero) message and changes nothing.
  HsMessage getResponse();

  // Removes the oldest queued message and prints it; may send one DCA
  // acknowledgement. On an empty queue prints nothing.
  void parseResponse();

  // Removes the oldest queued message as parseResponse does, without
  // printing its decode: only the automatic DCA acknowledgement is done, and
  // what sending it prints still goes to std::cout. For callers that show
  // messages in another form. On an empty queue does nothing.
  void skipResponse();

  // Microseconds from out_timestamp to in_timestamp: the trip time that
  // parseResponse prints (there wrapped to 32 bits).
  int64_t tripUsec() const;

  // Print `length` bytes in the byte-dump layout; leaves std::cout in hex.
  void dumpBytes(const uint8_t* byte_ptr, int length);
  // Print the SCOM entry / JTAG reply at `payload`. `length` is the number of
  // valid bytes there: nothing past it is read, and each missing byte is
  // printed as "--".
  void dumpScomData(const uint8_t* payload, int length);
  void dumpJtagData(const uint8_t* payload, int length);

  void autoAckDcaAsyncs();
  // Two writes: the 30-byte header, then the first 17 bytes of the payload.
  // Sent whole or refused like a request.
  bool sendDcaAsyncAck(uint8_t seq_high, uint8_t seq_low, uint32_t vport, uint8_t cage);

  // Counts of requests since construction, for telling whether a command
  // put anything on the wire.
  struct SendMark {
    uint64_t sent;
    uint64_t refused;
  };
  SendMark sendMark() const { return {requests_sent, requests_refused}; }
  // True when, since `mark`, a request was refused and none left whole: the
  // command sent nothing, so no reply is to be expected for it.
  bool refusedSince(const SendMark& mark) const;

  // How long one request may wait in all for room in the socket buffer.
  int write_wait_ms;
  // Requests (and acknowledgements) that left whole / were refused as above.
  uint64_t requests_sent;
  uint64_t requests_refused;
  // A request was cut: the socket is shut down and nothing more is sent.
  bool connection_cut;
  // When set, is shown every byte written to and read from fd. Not owned.
  WireTap* wire_tap;

  // Fields, in the order of the design. Public so the front end and tests can
  // inspect them; only the operations above change them.
  std::list<vport_struct> vport_list;
  State_t state;
  int fd;
  std::string hostname;
  int port;
  uint32_t seq_num;
  uint32_t my_ip;
  uint32_t component;
  std::list<HsMessage> in_queue;
  std::list<HsMessage> out_queue;
  HsMessage message_buffer;
  Mode_t packet_mode;
  struct timeval out_timestamp;
  struct timeval in_timestamp;
  bool auto_ack_dca;
  HsHeader dca_async_ack_header;
  jtag_cmd dca_async_ack_payload;
  struct iovec outgoing_packet[3];
  unsigned char outgoing_payload[2400];
  uint32_t eop;

  // Reassembly position: bytes of the current header or payload received so
  // far, and bytes of an oversize payload still to be read and dropped.
  int recv_offset;
  int recv_discard;

 private:
  // Cuts the bytes staged by the last read into the message under assembly,
  // queueing each message as it completes.
  void frameStaged();
  // Moves the oldest queued message into `out` and keeps its list node for
  // reuse. REQUIRES: in_queue is not empty.
  void takeOldest(HsMessage& out);

  // List nodes of decoded messages, reused for the next ones so a burst does
  // not allocate a node per message. At most kSpareNodes are kept.
  static constexpr size_t kSpareNodes = 64;
  std::list<HsMessage> spare_nodes;

  // Bytes read from the socket but not yet framed. One read takes whatever
  // the socket has, so a burst of small messages costs few system calls.
  uint8_t recv_stage[16384];
  int stage_pos;
  int stage_len;

  // Puts one request on the wire whole or refuses it as described above:
  // entries written by gathered writes, or each entry by its own writes
  // when `separate`.
  bool putRequest(const struct iovec* entries, int count, bool separate);
  // Stamps out_timestamp, then writes entries 0 and 1 of outgoing_packet.
  bool sendOutgoing();
  bool sendPassThrough(const char* announcement, const uint8_t* buffer, int length);
  void printCageDecode(const uint8_t* p, int n);
  void printScratchpad(const uint8_t* p, int n);
  void printDcaAsync(const HsMessage& msg, const uint8_t* p, int n);
  // The automatic acknowledgement of a DCA notification with payload p[0..n).
  void answerDcaAsync(const HsMessage& msg, const uint8_t* p, int n);
};

#endif  // ZUL_ZUL_TEST_H
