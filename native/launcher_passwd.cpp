/*
 * Finds the name that belongs to a user ID in an account file. ReadUserName loads the whole file
 * into memory, within a size limit, and hands the bytes to FindUserName, which scans them line by
 * line. The text carries no terminating NUL, so every search is bounded by the line's end or the
 * text's end.
 */
#include "launcher_passwd.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace launcher {

bool FindUserName(const char* text, size_t size, uid_t uid, std::string* name) {
  const char* const end = text + size;
  for (const char* line = text; line < end;) {
    const char* line_end = static_cast<const char*>(memchr(line, '\n', end - line));
    if (line_end == nullptr) line_end = end;
    const char* colon = static_cast<const char*>(memchr(line, ':', line_end - line));
    const char* id = nullptr;
    if (colon != nullptr && colon != line && *line != '+' && *line != '-') {
      const char* password_end =
          static_cast<const char*>(memchr(colon + 1, ':', line_end - colon - 1));
      if (password_end != nullptr) id = password_end + 1;
    }
    if (id != nullptr) {
      unsigned long long value = 0;
      const char* p = id;
      // Stops once the value exceeds 32 bits, so a huge number cannot wrap round to a real ID:
      // 4294967296 stays above every uid instead of becoming 0.
      while (p < line_end && *p >= '0' && *p <= '9' && value <= 0xffffffffULL) {
        value = value * 10 + static_cast<unsigned>(*p - '0');
        ++p;
      }
      // The ID must have a digit and end at a colon, so "12x" or a line cut off after the number
      // does not match.
      if (p != id && p < line_end && *p == ':' && value == uid) {
        name->assign(line, colon);
        return true;
      }
    }
    line = line_end + 1;
  }
  return false;
}

bool ReadUserName(const char* path, uid_t uid, std::string* name) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
            static_cast<size_t>(st.st_size) <= kMaxAccountFileSize;
  std::vector<char> text;
  if (ok) {
    // One byte more than the size: a read that returns less has reached the
    // end, so a file of unchanged size takes one read. One that grew in the
    // meantime is read on until its end.
    text.resize(static_cast<size_t>(st.st_size) + 1);
    size_t have = 0;
    while (ok) {
      const ssize_t n = read(fd, text.data() + have, text.size() - have);
      if (n < 0) {
        ok = false;
      } else {
        have += static_cast<size_t>(n);
        if (have < text.size()) break;
        // A full buffer may mean more data, so it doubles, say from 1001 to 2002 bytes, until it
        // has passed the limit.
        if (text.size() > kMaxAccountFileSize) ok = false;
        text.resize(text.size() * 2);
      }
    }
    text.resize(have);
  }
  close(fd);
  return ok && FindUserName(text.data(), text.size(), uid, name);
}

}  // namespace launcher
