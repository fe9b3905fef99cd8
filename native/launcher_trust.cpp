#include "launcher_trust.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>

namespace launcher {
namespace {

// As the kernel allows at most 40 links in one resolution.
constexpr int kMaxLinks = 40;

// Closes its descriptor however the walk ends.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(-1); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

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

TrustResult Finding(Trust trust, const std::string& path, const std::string& why, int error = 0) {
  TrustResult result;
  result.trust = trust;
  result.path = path.empty() ? "/" : path;
  result.why = why;
  result.error = error;
  return result;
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

}  // namespace

TrustResult CheckTrustedFile(const std::string& path) {
  if (path.empty() || path[0] != '/') return Finding(Trust::kError, path, "", EINVAL);
  std::deque<std::string> names;
  PushFront(&names, path);

  Fd dir(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string shown;  // the directory dir stands for, "" for "/"
  int links = 0;
  bool check_dir = true;
  while (true) {
    if (dir.get() < 0) return Finding(Trust::kError, shown, "", errno);
    if (check_dir) {
      struct stat st;
      if (fstat(dir.get(), &st) != 0) return Finding(Trust::kError, shown, "", errno);
      const std::string why = Untrusted(st);
      if (!why.empty()) return Finding(Trust::kUntrusted, shown, why);
      check_dir = false;
    }
    if (names.empty()) return Finding(Trust::kUntrusted, shown, "is not a regular file");
    const std::string name = names.front();
    names.pop_front();
    if (name == ".") continue;
    const std::string here = shown + "/" + name;
    Fd next(openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      const int error = errno;
      if (error == ENOENT || error == ENOTDIR) return Finding(Trust::kMissing, here, "", error);
      return Finding(Trust::kError, here, "", error);
    }
    struct stat st;
    if (fstat(next.get(), &st) != 0) return Finding(Trust::kError, here, "", errno);

    if (S_ISLNK(st.st_mode)) {
      // The link sits in a directory only user 0 can change, so it cannot be
      // swapped; where it points is walked like the rest of the path.
      if (++links > kMaxLinks) return Finding(Trust::kError, here, "", ELOOP);
      std::string target(4096, '\0');
      const ssize_t n = readlinkat(next.get(), "", &target[0], target.size());
      if (n < 0) return Finding(Trust::kError, here, "", errno);
      if (static_cast<size_t>(n) >= target.size()) {
        return Finding(Trust::kError, here, "", ENAMETOOLONG);
      }
      target.resize(static_cast<size_t>(n));
      PushFront(&names, target);
      if (!target.empty() && target[0] == '/') {
        dir.Reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        shown.clear();
        check_dir = true;
      }
      continue;
    }
    if (name == "..") {
      // The parent was checked on the way down, or is checked now when the
      // walk started below it.
      const size_t slash = shown.rfind('/');
      shown = slash == std::string::npos ? "" : shown.substr(0, slash);
    } else {
      shown = here;
    }
    if (S_ISDIR(st.st_mode)) {
      dir.Reset(next.Release());
      check_dir = true;
      continue;
    }
    if (!names.empty()) return Finding(Trust::kMissing, shown, "", ENOTDIR);
    if (!S_ISREG(st.st_mode)) return Finding(Trust::kUntrusted, shown, "is not a regular file");
    const std::string why = Untrusted(st);
    if (!why.empty()) return Finding(Trust::kUntrusted, shown, why);
    return Finding(Trust::kTrusted, shown, "");
  }
}

}  // namespace launcher
