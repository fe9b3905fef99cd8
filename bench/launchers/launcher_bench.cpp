// Time from starting a launcher to its command having run, beside a direct
// execve of the same command (the floor) and beside sudo -n and doas set up to
// run it without a password. Every start is a fork, a switch to user 65534
// and an execve; the command is a copy of true(1).
//
// Needs root: it installs sudo and opendoas when they are missing, and works
// in private mount and IPC namespaces with its own console directory and an
// overlay over /etc for the sudo and doas rules, so the machine's own
// configuration is left as it was.
#include <benchmark/benchmark.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "console_sandbox.h"

namespace cs = console_sandbox;

namespace {

struct Contender {
  std::string label;
  std::vector<std::string> argv;
  std::string skipped;  // why it is not measured, empty when it is
};

std::vector<Contender>& Contenders() {
  static std::vector<Contender> contenders;
  return contenders;
}

// Runs argv[0] with argv as user 65534; the status, or -1.
int StartOnce(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  static char path_var[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* envp[] = {path_var, nullptr};
  return cs::SpawnAndWait(cs::kNobody, args[0], args.data(), envp);
}

bool PackageInstalled(const char* package) {
  const std::string command = std::string("dpkg-query -W -f='${Status}' ") + package +
                              " 2>/dev/null | grep -q 'ok installed'";
  return system(command.c_str()) == 0;
}

// Installs sudo and opendoas if they are missing; true when both are there.
bool EnsureComparisonTools() {
  if (PackageInstalled("sudo") && PackageInstalled("opendoas")) return true;
  const char* install =
      "DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends sudo opendoas "
      "</dev/null >/dev/null 2>&1";
  if (system(install) != 0 && system("apt-get update -qq </dev/null >/dev/null 2>&1") == 0 &&
      system(install) != 0) {
    return false;
  }
  return PackageInstalled("sudo") && PackageInstalled("opendoas");
}

// Puts a writable layer over /etc (inside the private mount namespace) and
// writes the sudo and doas rules there.
std::string WriteComparisonRules(const std::string& command) {
  const std::string layer = cs::ConsoleDir() + "etc-layer/";
  if (!cs::MakeDirs(layer + "upper", 0755) || !cs::MakeDirs(layer + "work", 0755)) {
    return "cannot create the /etc layer";
  }
  const std::string options = "lowerdir=/etc,upperdir=" + layer + "upper,workdir=" + layer + "work";
  if (mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) {
    return std::string("cannot lay an overlay over /etc: ") + strerror(errno);
  }
  if (!cs::MakeDirs("/etc/sudoers.d", 0755) ||
      !cs::WriteFile("/etc/sudoers.d/zul-bench", "nobody ALL=(root) NOPASSWD: " + command + "\n",
                     0440) ||
      !cs::WriteFile("/etc/doas.conf", "permit nopass nobody as root cmd " + command + "\n",
                     0400)) {
    return "cannot write the sudo and doas rules";
  }
  return "";
}

std::string Setup() {
  std::string why = cs::Unavailable();
  if (!why.empty()) return why;
  const bool have_tools = EnsureComparisonTools();
  why = cs::Mount();
  if (!why.empty()) return why;
  const std::string dir = cs::ConsoleDir();
  const std::string command = dir + "bin/ztrue";
  if (!cs::CopyFile("/bin/true", command, 0755) ||
      !cs::CopyFile(std::string(ZUL_BIN_DIR) + "/savewrap", dir + "sbin/savewrap", 04755) ||
      !cs::WriteFile(dir + "vobddfc.trm", "* " + dir + "bin/\n", 0644)) {
    return "cannot fill the console directory";
  }
  std::string tools_skipped;
  if (!have_tools) {
    tools_skipped = "sudo or opendoas could not be installed";
  } else {
    tools_skipped = WriteComparisonRules(command);
  }
  Contenders() = {
      {"execve", {command}, ""},
      {"savewrap", {dir + "sbin/savewrap", "ztrue"}, ""},
      {"sudo -n", {"/usr/bin/sudo", "-n", command}, tools_skipped},
      {"doas -n", {"/usr/bin/doas", "-n", command}, tools_skipped},
  };
  for (Contender& c : Contenders()) {
    if (c.skipped.empty() && StartOnce(c.argv) != 0) c.skipped = "its trial run failed";
  }
  return "";
}

void BM_Start(benchmark::State& state, const Contender* contender) {
  for (auto _ : state) {
    if (StartOnce(contender->argv) != 0) {
      state.SkipWithError("command failed");
      break;
    }
  }
}

double NowMicros() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double MedianMicros(const std::vector<std::string>& argv, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const double start = NowMicros();
    if (StartOnce(argv) != 0) return -1;
    times.push_back(NowMicros() - start);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void PrintRatios() {
  constexpr int kRuns = 301;
  printf("\nMedian of %d starts, as user 65534, of a command that does nothing:\n", kRuns);
  printf("  %-10s %12s %10s\n", "start", "median (us)", "x execve");
  double floor_us = 0;
  for (const Contender& c : Contenders()) {
    if (!c.skipped.empty()) {
      printf("  %-10s skipped: %s\n", c.label.c_str(), c.skipped.c_str());
      continue;
    }
    const double median = MedianMicros(c.argv, kRuns);
    if (median < 0) {
      printf("  %-10s failed during the runs\n", c.label.c_str());
      continue;
    }
    if (floor_us == 0) floor_us = median;
    printf("  %-10s %12.1f %10.2f\n", c.label.c_str(), median, median / floor_us);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::string why = Setup();
  if (!why.empty()) {
    printf("launcher_bench skipped: %s\n", why.c_str());
    return 0;
  }
  for (const Contender& c : Contenders()) {
    if (!c.skipped.empty()) {
      printf("%s not measured: %s\n", c.label.c_str(), c.skipped.c_str());
      continue;
    }
    benchmark::RegisterBenchmark(("BM_Start/" + c.label).c_str(), BM_Start, &c)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  PrintRatios();
  benchmark::Shutdown();
  return 0;
}
