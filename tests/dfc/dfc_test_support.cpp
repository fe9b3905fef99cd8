/*
 * Builds the surroundings the tests need and reads back what the code under test did. The file
 * helpers create and remove real files, and a failed setup step is thrown as std::runtime_error.
 * InChild forks, runs a function and carries its text back through a pipe, so changes to process
 * state stay in the child. The trace helpers share the text of the latest mark: Mark has to run
 * before the call under test, and TracesSinceMark then returns what was traced after it.
 */
#include "dfc_test_support.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "vobdtrac.h"

namespace dfc_test {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string templ =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/dfc_test.XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() { RemoveTree(path_); }

void RemoveTree(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link is itself unlinked and what it points to
  // stays.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = opendir(path.c_str())) {
      while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        RemoveTree(path + "/" + e->d_name);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n <= 0) {
      close(fd);
      throw std::runtime_error("cannot write " + path);
    }
    done += static_cast<size_t>(n);
  }
  // The umask cuts the mode given to open, and an existing file keeps its old one; fchmod sets the
  // exact mode in both cases.
  fchmod(fd, mode);
  close(fd);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void MakeSocketFile(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket " + path);
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int rc = bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
  close(fd);
  if (rc != 0) throw std::runtime_error("cannot bind " + path);
}

std::string InChild(const std::function<std::string()>& fn) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "<child failed: pipe>";
  // Output still buffered here would be copied into the child and could come out twice.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return "<child failed: fork>";
  }
  if (pid == 0) {
    close(fds[0]);
    std::string result;
    try {
      result = fn();
    } catch (const std::exception& e) {
      result = std::string("<child failed: ") + e.what() + ">";
    }
    size_t done = 0;
    while (done < result.size()) {
      const ssize_t n = write(fds[1], result.data() + done, result.size() - done);
      if (n <= 0) _exit(3);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  // read reports the end only once every write end is closed, this process's own included. Reading
  // comes before waitpid because a child with more text than the pipe holds would block and never
  // exit.
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "<child failed: status " + std::to_string(status) + "> " + out;
  }
  return out;
}

std::vector<std::string> Traces() {
  // The shadow ring holds at most 39936 bytes of entries, each record of the
  // reader 13 bytes longer than its entry.
  std::vector<char> buf(128 * 1024);
  int rc = 0;
  xtr_fetch_pid(buf.data(), static_cast<unsigned>(buf.size()), &rc);
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < buf.size() && buf[pos] != '\0') {
    const size_t len = strnlen(buf.data() + pos, buf.size() - pos);
    // The first 36 characters are the stamp: a record of 60 gives a text of 24, and the next
    // record starts 61 further on, past the null. An empty record ends the list.
    if (len > 36) out.emplace_back(buf.data() + pos + 36, len - 36);
    pos += len + 1;
  }
  return out;
}

namespace {
std::atomic<unsigned> mark_counter{0};
std::string last_mark;
}  // namespace

void Mark() {
  last_mark = "TSTMARKF: mark " + std::to_string(getpid()) + "." +
              std::to_string(mark_counter.fetch_add(1));
  // The first 10 characters, "TSTMARKF: ", are already in the format, so the traced text comes out
  // equal to last_mark.
  xtr_trace("TSTMARKF: %s", last_mark.c_str() + 10);
}

std::vector<std::string> TracesSinceMark() {
  std::vector<std::string> all = Traces();
  for (size_t i = all.size(); i > 0; --i) {
    // The search runs from the newest entry; `i` is one past the mark, so the copy starts right
    // after it. When the mark is not among the entries, all of them are returned.
    if (all[i - 1] == last_mark) return std::vector<std::string>(all.begin() + i, all.end());
  }
  return all;
}

bool HasTrace(const std::vector<std::string>& traces, const std::string& text) {
  for (const std::string& t : traces) {
    if (t == text) return true;
  }
  return false;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

std::string TestName(const char* title) {
  std::string out;
  for (const char* p = title; *p != '\0'; ++p) {
    out += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  }
  return out;
}

}  // namespace dfc_test
