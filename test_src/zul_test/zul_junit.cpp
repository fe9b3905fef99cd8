// JUnit XML: escaping, the document, and the report file with its
// last-moment write when a signal ends the run.

#include "zul_junit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zul_signals.h"

namespace {

constexpr const char* kReplacement = "\xef\xbf\xbd";  // U+FFFD in UTF-8

// Length of the UTF-8 sequence at text[i] and its code point, or 0 when the
// bytes there are no well-formed sequence (overlong forms, surrogates and
// values above U+10FFFF included).
size_t utf8Sequence(const std::string& text, size_t i, unsigned long& code) {
  // The caller must pass an i inside the text. Leads 0xc0 and 0xc1 could only start overlong
  // forms, and those above 0xf4 only values beyond U+10FFFF, so the ranges leave them out. ASCII
  // also gives 0, because xmlText handles it before calling. The code is meaningful only when the
  // result is not 0.
  const unsigned char lead = static_cast<unsigned char>(text[i]);
  size_t length = 0;
  unsigned long minimum = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code = lead & 0x1f;
    minimum = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code = lead & 0x0f;
    minimum = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code = lead & 0x07;
    minimum = 0x10000;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  // Each continuation byte adds six bits: e2 82 ac goes from 0x2 to 0x82 to 0x20ac.
  for (size_t k = 1; k < length; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xc0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3f);
  }
  // The minimum catches overlong forms whose lead byte is allowed: e0 80 80 decodes to 0, below
  // 0x800.
  if (code < minimum || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value < 0 ? 0.0 : value);
  return text;
}

// The leading blank lets calls be joined directly after an element name or one another. Only the
// value is escaped, so the name must already be valid XML.
std::string attribute(const char* name, const std::string& value) {
  return std::string(" ") + name + "=\"" + xmlText(value) + "\"";
}

// What a signal that ends the program writes, set with the signals
// blocked so that the handler never sees it half changed.
std::string g_signal_path;
// Empty means that nothing is pending, and writeForSignal then leaves the file untouched.
std::string g_signal_text;

// Repeats after a partial write or an interruption. Any other failure ends it silently, since a
// signal handler has nobody to report to.
void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// A finisher (zul_signals.h).
void writeForSignal() {
  // Runs inside a signal handler, so the report is composed beforehand and this only opens, writes
  // and closes, without allocating.
  if (g_signal_text.empty()) return;
  int fd = ::open(g_signal_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  writeAll(fd, g_signal_text.data(), g_signal_text.size());
  ::close(fd);
}

}  // namespace

std::string xmlText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&apos;";
          break;
        // Kept as references: an attribute value would turn them into blanks.
        case '\t':
          out += "&#9;";
          break;
        case '\n':
          out += "&#10;";
          break;
        case '\r':
          out += "&#13;";
          break;
        default:
          if (c < 0x20) {
            out += kReplacement;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    unsigned long code = 0;
    const size_t length = utf8Sequence(text, i, code);
    if (length == 0) {
      out += kReplacement;
      // Moves on by one byte only, so that valid text right after a bad byte survives: ff 41
      // becomes U+FFFD followed by A.
      ++i;
      continue;
    }
    // Well-formed UTF-8, but no XML 1.0 characters: the whole three-byte sequence becomes one
    // replacement.
    if (code == 0xfffe || code == 0xffff) {
      out += kReplacement;
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

std::string junitXml(const JunitSuite& suite) {
  size_t failures = 0;
  size_t errors = 0;
  for (const JunitCase& c : suite.cases) {
    if (c.kind == JunitCase::Kind::kFailure) ++failures;
    if (c.kind == JunitCase::Kind::kError) ++errors;
  }
  // Shared by both elements, because the document holds a single suite whose totals are also the
  // totals of the run.
  const std::string counts = attribute("tests", std::to_string(suite.cases.size())) +
                             attribute("failures", std::to_string(failures)) +
                             attribute("errors", std::to_string(errors));
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += "<testsuites" + attribute("name", suite.name) + counts +
         attribute("time", seconds(suite.seconds)) + ">\n";
  xml += "  <testsuite" + attribute("name", suite.name) + counts + attribute("skipped", "0") +
         attribute("time", seconds(suite.seconds));
  if (!suite.timestamp.empty()) xml += attribute("timestamp", suite.timestamp);
  xml += ">\n";
  for (const JunitCase& c : suite.cases) {
    xml += "    <testcase" + attribute("name", c.name) + attribute("classname", suite.name);
    if (!c.file.empty()) xml += attribute("file", c.file);
    if (c.line > 0) xml += attribute("line", std::to_string(c.line));
    xml += attribute("time", seconds(c.seconds));
    if (c.kind == JunitCase::Kind::kPassed) {
      xml += "/>\n";
      continue;
    }
    const bool failure = c.kind == JunitCase::Kind::kFailure;
    const char* element = failure ? "failure" : "error";
    // The reason appears twice, as the message attribute and as the element's text, and is escaped
    // in both places.
    xml += ">\n      <" + std::string(element) + attribute("message", c.message) +
           attribute("type", c.type) + ">" + xmlText(c.message) + "</" + element +
           ">\n    </testcase>\n";
  }
  xml += "  </testsuite>\n</testsuites>\n";
  return xml;
}

JunitFile::JunitFile(std::string path) : path_(std::move(path)) {}

JunitFile::~JunitFile() {
  // Afterwards no signal writes this report any more. The call below also empties the shared text;
  // path_ is still alive there, as members are destroyed after this body.
  zul_signals::removeFinisher(writeForSignal);
  prepareForSignal(std::string());
}

bool JunitFile::write(const std::string& text, std::string& error) const {
  // O_TRUNC empties the file at once, so a write that fails later does not bring the previous
  // report back.
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Taken before close, which may change errno. A write that returns 0 sets no errno, hence
      // the fixed text.
      error = n < 0 ? std::strerror(errno) : "short write";
      ::close(fd);
      return false;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

void JunitFile::prepareForSignal(const std::string& text) {
  // Must come before both assignments: they may reallocate the strings, and the handler needs a
  // path and text that belong together. The strings are shared by the whole process, so the latest
  // call replaces what any other JunitFile prepared.
  zul_signals::Blocked blocked;
  g_signal_path = path_;
  g_signal_text = text;
}

void JunitFile::catchSignals() { zul_signals::addFinisher(writeForSignal); }
