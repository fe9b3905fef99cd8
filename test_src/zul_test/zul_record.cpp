/*
 * Passes one connection's traffic to a CaptureWriter, each event stamped with the current time.
 * start() writes the opening, sent() and received() add bytes, and finish(), also called by the
 * destructor, writes the ending that server_closed_ selects. A finisher takes no argument, so it
 * reaches the writer through a file-level pointer, which holds one recording at a time.
 */
#include "zul_record.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <iostream>

#include "zul_signals.h"

namespace {

// The writer a signal that ends the program closes; set while a connection
// is recorded.
capture::CaptureWriter* g_signal_writer = nullptr;

// A finisher (zul_signals.h).
void closeForSignal() {
  if (g_signal_writer != nullptr) g_signal_writer->closeFromSignal();
}

timeval now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return tv;
}

// The IPv4 address and port of one end of the socket; zero for anything else.
capture::Ipv4Endpoint endpointOf(int fd, bool peer) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  const int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                      : getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  capture::Ipv4Endpoint e;
  if (rc == 0 && addr.sin_family == AF_INET) {
    e.ip = ntohl(addr.sin_addr.s_addr);
    e.port = ntohs(addr.sin_port);
  }
  return e;
}

}  // namespace

Recording::Recording(std::unique_ptr<capture::CaptureWriter> writer) : writer_(std::move(writer)) {}

Recording::~Recording() { finish(); }

std::unique_ptr<Recording> Recording::create(const std::string& path, std::string* error) {
  std::unique_ptr<capture::CaptureWriter> writer = capture::CaptureWriter::create(path, error);
  if (!writer) return nullptr;
  return std::unique_ptr<Recording>(new Recording(std::move(writer)));
}

void Recording::check(bool written) {
  // Every writer result comes through here; reported_ stays set, so repeated failures give one
  // message.
  if (written || reported_) return;
  reported_ = true;
  std::cerr << "zul_test: recording stopped: " << writer_->error() << std::endl;
}

void Recording::start(int fd) {
  check(writer_->open(endpointOf(fd, false), endpointOf(fd, true), now()));
  // Set before the finisher is added, so that a signal finds the writer as soon as the finisher
  // can run.
  g_signal_writer = writer_.get();
  zul_signals::addFinisher(closeForSignal);
}

void Recording::sent(const uint8_t* data, size_t n) { check(writer_->clientSent(data, n, now())); }

void Recording::received(const uint8_t* data, size_t n) {
  check(writer_->serverSent(data, n, now()));
}

void Recording::closedByServer() { server_closed_ = true; }

void Recording::finish() {
  if (finished_) return;
  finished_ = true;
  // Removed before close(), so that a signal arriving meanwhile cannot enter the same writer
  // through closeFromSignal().
  zul_signals::removeFinisher(closeForSignal);
  g_signal_writer = nullptr;
  check(writer_->close(server_closed_, now()));
}
