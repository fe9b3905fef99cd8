#ifndef ZUL_ZUL_RECORD_H
#define ZUL_ZUL_RECORD_H

// --record FILE: every byte of the main connection, both ways, goes to a
// capture file (see capture_writer.h). The file is created before the
// program connects and written through after every read and write, so it
// holds the whole conversation however the program ends. The end of the
// connection is recorded on every way out: started by the server when it
// closed the connection, by the client otherwise, also when a signal ends
// the program (zul_signals.h).

#include <memory>
#include <string>

#include "capture_writer.h"
#include "zul_test.h"

class Recording : public WireTap {
 public:
  // Creates the file. Returns null, with a one-line reason in *error, when
  // it cannot be created.
  static std::unique_ptr<Recording> create(const std::string& path, std::string* error);
  ~Recording() override;
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // The connection on `fd` is made: records the handshake between its two
  // addresses, and from now on a signal that ends the program ends the
  // recording first.
  void start(int fd);

  void sent(const uint8_t* data, size_t n) override;
  void received(const uint8_t* data, size_t n) override;
  void closedByServer() override;

  // Records the end of the connection and closes the file. Later calls do
  // nothing.
  void finish();

 private:
  explicit Recording(std::unique_ptr<capture::CaptureWriter> writer);
  // Says once, on standard error, that a write failed and recording stopped.
  void check(bool written);

  std::unique_ptr<capture::CaptureWriter> writer_;
  bool server_closed_ = false;
  bool finished_ = false;
  bool reported_ = false;
};

#endif  // ZUL_ZUL_RECORD_H
