#ifndef ZUL_TESTS_ZUL_MAIN_CHILD_PROCESS_H
#define ZUL_TESTS_ZUL_MAIN_CHILD_PROCESS_H

// A program run as a user runs it, with its standard input and output on
// pipes, for the program tests.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

constexpr int kWaitMs = 10000;

inline const std::string kZulTest = std::string(ZUL_BIN_DIR) + "/zul_test";
inline const std::string kRackdSim = std::string(ZUL_BIN_DIR) + "/rackd-sim";

inline bool executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// Trip times depend on the machine.
inline std::string maskTripTimes(const std::string& text) {
  static const std::regex kTrip("TRIP TIME     : -?[0-9]+ usec");
  return std::regex_replace(text, kTrip, "TRIP TIME     : * usec");
}

// How a child starts besides its arguments.
struct ChildSetup {
  bool stdin_from_dev_null = false;
  std::vector<std::string> env;  // "NAME=value" added to the environment
  std::string stderr_path;       // standard error into this file
  std::vector<int> closed;       // descriptors among 0-2 closed at start
};

// A child process with its standard input and output on pipes.
class Child {
 public:
  Child(const std::vector<std::string>& args, bool stdin_from_dev_null = false)
      : Child(args, ChildSetup{stdin_from_dev_null, {}, {}, {}}) {}
  Child(const std::vector<std::string>& args, const ChildSetup& setup) {
    const bool stdin_from_dev_null = setup.stdin_from_dev_null;
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      if (stdin_from_dev_null) {
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
      } else {
        dup2(in[0], 0);
      }
      dup2(out[1], 1);
      if (!setup.stderr_path.empty()) {
        int err = open(setup.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, 2);
      }
      for (const std::string& e : setup.env) putenv(const_cast<char*>(e.c_str()));
      for (int fd : setup.closed) close(fd);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    closeInput();
    if (out_ >= 0) close(out_);
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void type(const std::string& text) {
    if (write(in_, text.data(), text.size()) < 0) ADD_FAILURE() << "cannot write to the child";
  }
  void closeInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // Reads output until `text` has appeared (or the wait runs out); returns
  // everything read so far.
  const std::string& waitFor(const std::string& text) {
    while (output_.find(text) == std::string::npos) {
      std::string more = readUntil(out_, text, kWaitMs);
      if (more.empty()) break;
      output_ += more;
    }
    return output_;
  }
  // Reads all output and the exit status, killing the child after the wait.
  int finish() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
      std::string more = readUntil(out_, std::string(), 200);
      output_ += more;
      int status = 0;
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        reaped_ = true;
        output_ += readUntil(out_, std::string(), 200);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        reaped_ = true;
        return -1;
      }
    }
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string output_;
};

// rackd-sim on 127.0.0.1 with a port it picks, and its control lines on a
// pipe ("async P 8\n" sends a notification). port() is 0 when it did not
// start.
class Simulator {
 public:
  Simulator() : Simulator(std::vector<std::string>()) {}
  // With more options of rackd-sim ("--async-every", "200").
  explicit Simulator(const std::vector<std::string>& options) : child_(withOptions(options)) {
    std::string text = child_.waitFor("\n");
    std::string line = text.substr(0, text.find('\n'));
    size_t colon = line.rfind(':');
    if (colon != std::string::npos) port_ = std::atoi(line.c_str() + colon + 1);
  }
  int port() const { return port_; }
  void control(const std::string& line) { child_.type(line); }

 private:
  static std::vector<std::string> withOptions(const std::vector<std::string>& options) {
    std::vector<std::string> args{kRackdSim, "--port", "0", "--stdin"};
    args.insert(args.end(), options.begin(), options.end());
    return args;
  }

  Child child_;
  int port_ = 0;
};

// The whole text of a file.
inline std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

#endif  // ZUL_TESTS_ZUL_MAIN_CHILD_PROCESS_H
