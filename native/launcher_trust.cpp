#include "launcher_trust.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <vector>

namespace launcher {
namespace {

// As the kernel allows at most 40 links in one resolution.
constexpr int kMaxLinks = 40;

// Empty when st is owned by user 0 and closed to writes by group and others.
std::string Untrusted(const struct stat& st) {
  if (st.st_uid != 0) return "is owned by user " + std::to_string(st.st_uid) + ", not user 0";
  if ((st.st_mode & S_IWOTH) != 0) {
    return S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0
               ? "is a sticky directory writable by others"
               : "is writable by others";
  }
  if ((st.st_mode & S_IWGRP) != 0) return "is writable by its group";
  return "";
}

void PushFront(std::deque<std::string>* names, const std::string& path) {
  std::deque<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  names->insert(names->begin(), parts.begin(), parts.end());
}

// One walk: the directories it looked into, so that a finding can tell
// whether the caller could have made it too.
class Walk {
 public:
  TrustResult Finding(Trust trust, const std::string& path, const std::string& why,
                      int error = 0) const {
    TrustResult result;
    result.trust = trust;
    result.path = path.empty() ? "/" : path;
    result.why = why;
    result.error = error;
    // Only a refusal asks, so a run pays nothing for it. access() resolves
    // the whole name with the real user's rights, so one unsearchable
    // directory above any of these counts too.
    if (trust != Trust::kTrusted) {
      for (const std::string& dir : looked_) {
        if (access(dir.c_str(), X_OK) != 0) result.hidden = true;
      }
    }
    return result;
  }

  void LookInto(const std::string& dir) {
    const std::string shown = dir.empty() ? "/" : dir;
    if (looked_.empty() || looked_.back() != shown) looked_.push_back(shown);
  }

 private:
  std::vector<std::string> looked_;
};

}  // namespace

// Every name is examined by its full path without links: each directory on
// that path has already been found closed to others, so nobody but user 0
// can change what the path leads to between one step and the next. That
// costs one lstat per name.
TrustResult CheckTrustedFile(const std::string& path) {
  Walk walk;
  if (path.empty() || path[0] != '/') return walk.Finding(Trust::kError, path, "", EINVAL);
  std::deque<std::string> names;
  PushFront(&names, path);

  struct stat st;
  if (lstat("/", &st) != 0) return walk.Finding(Trust::kError, "", "", errno);
  std::string why = Untrusted(st);
  if (!why.empty()) return walk.Finding(Trust::kUntrusted, "", why);

  std::string dir;  // the directory reached, without links; "" for "/"
  int links = 0;
  while (!names.empty()) {
    const std::string name = names.front();
    names.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      // Every directory above dir was checked on the way down to it.
      dir.erase(dir.empty() ? 0 : dir.rfind('/'));
      continue;
    }
    const std::string here = dir + "/" + name;
    walk.LookInto(dir);
    if (lstat(here.c_str(), &st) != 0) {
      const int error = errno;
      if (error == ENOENT || error == ENOTDIR)
        return walk.Finding(Trust::kMissing, here, "", error);
      return walk.Finding(Trust::kError, here, "", error);
    }
    if (S_ISLNK(st.st_mode)) {
      // The link sits in a directory only user 0 can change, so it cannot be
      // swapped; where it points is walked like the rest of the path.
      if (++links > kMaxLinks) return walk.Finding(Trust::kError, here, "", ELOOP);
      std::string target(4096, '\0');
      const ssize_t n = readlink(here.c_str(), &target[0], target.size());
      if (n < 0) return walk.Finding(Trust::kError, here, "", errno);
      if (static_cast<size_t>(n) >= target.size()) {
        return walk.Finding(Trust::kError, here, "", ENAMETOOLONG);
      }
      target.resize(static_cast<size_t>(n));
      PushFront(&names, target);
      if (!target.empty() && target[0] == '/') dir.clear();
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      why = Untrusted(st);
      if (!why.empty()) return walk.Finding(Trust::kUntrusted, here, why);
      dir = here;
      continue;
    }
    if (!names.empty()) return walk.Finding(Trust::kMissing, here, "", ENOTDIR);
    if (!S_ISREG(st.st_mode)) return walk.Finding(Trust::kUntrusted, here, "is not a regular file");
    why = Untrusted(st);
    if (!why.empty()) return walk.Finding(Trust::kUntrusted, here, why);
    return walk.Finding(Trust::kTrusted, here, "");
  }
  return walk.Finding(Trust::kUntrusted, dir, "is not a regular file");
}

// As the kernel reads a "#!" line (ranges below include their last byte,
// as there): the name starts after "#!" and any blanks and ends at a blank, a
// NUL or the line's end; a line whose end is not among the bytes read still
// counts when the name itself ends within them.
ScriptHead ParseScriptHead(const char* head, size_t size) {
  ScriptHead result;
  if (size < 2 || head[0] != '#' || head[1] != '!') return result;
  char buf[kScriptHeadSize] = {};
  memcpy(buf, head, size < sizeof buf ? size : sizeof buf);
  const char* const buf_end = buf + sizeof buf - 1;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  auto next_non_blank = [&](const char* first, const char* last) -> const char* {
    for (; first <= last; ++first) {
      if (!blank(*first)) return first;
    }
    return nullptr;
  };
  auto next_terminator = [&](const char* first, const char* last) -> const char* {
    for (; first <= last; ++first) {
      if (blank(*first) || *first == '\0') return first;
    }
    return nullptr;
  };
  const char* end = nullptr;
  for (const char* p = buf; p <= buf_end && *p != '\0'; ++p) {
    if (*p == '\n') {
      end = p;
      break;
    }
  }
  if (end == nullptr) {
    end = next_non_blank(buf + 2, buf_end);
    if (end == nullptr) {
      result.kind = Script::kNoName;
      return result;
    }
    if (next_terminator(end, buf_end) == nullptr) {
      result.kind = Script::kTooLong;
      return result;
    }
    end = buf_end;
  }
  while (blank(end[-1])) --end;  // stops at the "!" at the latest
  const char* name = next_non_blank(buf + 2, end);
  if (name == nullptr || name == end) {
    result.kind = Script::kNoName;
    return result;
  }
  const char* sep = next_terminator(name, end);
  result.interpreter.assign(name, sep != nullptr ? sep : end);
  // "#!" and a NUL name the empty file, which never exists.
  result.kind = result.interpreter.empty() ? Script::kNoName : Script::kInterpreter;
  return result;
}

}  // namespace launcher
