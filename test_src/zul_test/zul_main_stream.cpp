// zul_test front end: the interpreter's input stream (CommandBuf,
// CommandStream) and the line helpers on it. Text given back is read next,
// in its own order, before everything still unread, also after the input
// has ended; a refill reads at most what one read(2) returns, so a terminal
// or a pipe never blocks for more than it has.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "zul_main_internal.h"

CommandBuf::CommandBuf(int fd) : fd_(fd) { resetGetArea(std::string()); }

CommandBuf::CommandBuf(std::streambuf* source) : source_(source) { resetGetArea(std::string()); }

CommandBuf::CommandBuf(const std::string& text)
    : source_lines_(static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'))),
      source_bytes_(text.size()) {
  resetGetArea(text);
}

CommandBuf::CommandBuf(std::function<bool(std::string&)> next_line)
    : next_line_(std::move(next_line)) {
  resetGetArea(std::string());
}

void CommandBuf::resetGetArea(const char* text, size_t size) {
  // Refilled in place: an endless input goes through one buffer.
  data_.assign(text, size);
  counted_at_ = nullptr;
  char* begin = data_.empty() ? nullptr : &data_[0];
  setg(begin, begin, begin == nullptr ? nullptr : begin + data_.size());
}

void CommandBuf::resetGetArea(std::string text) {
  data_ = std::move(text);
  counted_at_ = nullptr;
  char* begin = data_.empty() ? nullptr : &data_[0];
  setg(begin, begin, begin == nullptr ? nullptr : begin + data_.size());
}

void CommandBuf::unread(const std::string& text) {
  if (text.empty()) return;
  const uint64_t lines =
      pendingLines() + static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  // Usually the text was read from this very buffer, and it fits in the
  // bytes already consumed in front of what is unread.
  if (gptr() != nullptr && static_cast<size_t>(gptr() - eback()) >= text.size()) {
    char* start = gptr() - text.size();
    std::copy(text.begin(), text.end(), start);
    setg(eback(), start, egptr());
    counted_at_ = gptr();
    counted_lines_ = lines;
    return;
  }
  std::string rest = gptr() == nullptr ? std::string() : std::string(gptr(), egptr());
  resetGetArea(text + rest);
  counted_at_ = gptr();
  counted_lines_ = lines;
}

uint64_t CommandBuf::pendingLines() const {
  if (gptr() == nullptr) return 0;
  // Between refills the read position only moves on, so the count is
  // carried forward rather than taken again over all that is unread.
  if (counted_at_ == nullptr || counted_at_ < eback() || counted_at_ > gptr()) {
    counted_lines_ = static_cast<uint64_t>(std::count(gptr(), egptr(), '\n'));
  } else {
    counted_lines_ -=
        static_cast<uint64_t>(std::count(counted_at_, static_cast<const char*>(gptr()), '\n'));
  }
  counted_at_ = gptr();
  return counted_lines_;
}

uint64_t CommandBuf::linesRead() const {
  // Text given back was read before, so what is unread never holds more
  // line ends than were taken from the source.
  return source_lines_ - pendingLines();
}

bool CommandBuf::atStart() const {
  const uint64_t unread = gptr() == nullptr ? 0 : static_cast<uint64_t>(egptr() - gptr());
  return unread >= source_bytes_;
}

bool CommandBuf::hasCompleteLine() const {
  const char* p = gptr();
  const char* end = egptr();
  if (p == nullptr) return false;
  if (p < end && *p == '\n') ++p;
  return std::find(p, end, '\n') != end;
}

CommandBuf::int_type CommandBuf::underflow() {
  if (gptr() != nullptr && gptr() < egptr()) return traits_type::to_int_type(*gptr());
  constexpr size_t kChunk = 4096;
  char chunk[kChunk];
  std::streamsize got = 0;
  if (next_line_) {
    std::string line;
    if (read_errno_ != 0 || !next_line_(line)) {
      resetGetArea(std::string());
      return traits_type::eof();
    }
    resetGetArea(line + '\n');
    source_lines_ += static_cast<uint64_t>(std::count(data_.begin(), data_.end(), '\n'));
    source_bytes_ += data_.size();
    return traits_type::to_int_type(*gptr());
  }
  if (fd_ >= 0) {
    ssize_t n = 0;
    if (read_errno_ == 0) {
      do {
        n = ::read(fd_, chunk, kChunk);
      } while (n < 0 && errno == EINTR);
      // A read error ends the input; the caller asks readErrno() whether
      // that was the end of the file or a failure.
      if (n < 0) read_errno_ = errno;
    }
    got = n > 0 ? n : 0;
  } else if (source_ != nullptr) {
    std::streamsize avail = source_->in_avail();
    if (avail > 0) {
      got = source_->sgetn(chunk, std::min<std::streamsize>(avail, kChunk));
    } else {
      int_type c = source_->sbumpc();
      if (!traits_type::eq_int_type(c, traits_type::eof())) {
        chunk[0] = traits_type::to_char_type(c);
        got = 1;
      }
    }
  }
  if (got <= 0) {
    resetGetArea(std::string());
    return traits_type::eof();
  }
  resetGetArea(chunk, static_cast<size_t>(got));
  source_lines_ += static_cast<uint64_t>(std::count(chunk, chunk + got, '\n'));
  source_bytes_ += static_cast<uint64_t>(got);
  return traits_type::to_int_type(*gptr());
}

CommandStream::CommandStream(int fd) : std::istream(nullptr), buf_(fd) { rdbuf(&buf_); }

CommandStream::CommandStream(std::istream& source) : std::istream(nullptr), buf_(source.rdbuf()) {
  rdbuf(&buf_);
}

CommandStream::CommandStream(const std::string& text) : std::istream(nullptr), buf_(text) {
  rdbuf(&buf_);
}

CommandStream::CommandStream(std::function<bool(std::string&)> next_line)
    : std::istream(nullptr), buf_(std::move(next_line)) {
  rdbuf(&buf_);
}

namespace zul_main {

void discardLine(std::istream& in) { in.ignore(std::numeric_limits<std::streamsize>::max(), '\n'); }

void giveBack(std::istream& in, const std::string& text) {
  if (text.empty()) return;
  in.clear();
  if (auto* buf = dynamic_cast<CommandBuf*>(in.rdbuf())) {
    buf->unread(text);
    return;
  }
  // Other streams get their own put-back, which may refuse text that is not
  // what was read there.
  for (auto it = text.rbegin(); it != text.rend(); ++it) in.putback(*it);
}

void dropRestOfLine(std::istream& in) {
  discardLine(in);
  if (!in.eof()) giveBack(in, "\n");
}

}  // namespace zul_main
