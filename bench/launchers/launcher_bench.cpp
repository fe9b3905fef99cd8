// Time from starting a launcher to its command having run, beside a direct
// execve of the same command, beside the static two-execution floor of any
// launcher (a statically linked set-user-ID program that only switches to
// user 0 and executes the command), and beside sudo -n and doas -n set up to
// run it without a password. Every start is a fork, a switch to user 65534
// and an execve; the command is a copy of true(1).
//
// The contenders are timed as alternating rounds in one run (each round
// starts every contender once, the order rotating from round to round), so
// that drift of the machine falls on all of them alike; the ratios are taken
// from the medians. A second benchmark repeats the launcher against execve
// and the floor with a rules file of 1,000 rules whose last one names the
// command. The aim for the launcher is kFloorAim times the floor with either
// rules file.
//
// Needs root and the Debian packages sudo and doas (tools/install-deps). It
// works in private mount and IPC namespaces with its own console directory
// and an overlay over /etc for the sudo and doas rules, so the machine's own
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

constexpr double kFloorAim = 1.3;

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

// True when sudo and doas are installed.
bool HaveComparisonTools() {
  return access("/usr/bin/sudo", X_OK) == 0 && access("/usr/bin/doas", X_OK) == 0;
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
  const bool have_tools = HaveComparisonTools();
  why = cs::Mount();
  if (!why.empty()) return why;
  const std::string dir = cs::ConsoleDir();
  const std::string command = dir + "bin/ztrue";
  if (!cs::CopyFile("/bin/true", command, 0755) ||
      !cs::CopyFile(std::string(ZUL_BIN_DIR) + "/savewrap", dir + "sbin/savewrap", 04755) ||
      !cs::CopyFile(ZUL_LAUNCHER_FLOOR, dir + "sbin/floor", 04755) ||
      !cs::WriteFile(dir + "vobddfc.trm", "* " + dir + "bin/\n", 0644)) {
    return "cannot fill the console directory";
  }
  std::string tools_skipped;
  if (!have_tools) {
    tools_skipped = "sudo or doas is not installed (tools/install-deps)";
  } else {
    tools_skipped = WriteComparisonRules(command);
  }
  Contenders() = {
      {"execve", {command}, ""},
      {"static floor", {dir + "sbin/floor", command}, ""},
      {"savewrap", {dir + "sbin/savewrap", "ztrue"}, ""},
      {"sudo -n", {"/usr/bin/sudo", "-n", command}, tools_skipped},
      {"doas -n", {"/usr/bin/doas", "-n", command}, tools_skipped},
  };
  for (Contender& c : Contenders()) {
    if (c.skipped.empty() && StartOnce(c.argv) != 0) c.skipped = "its trial run failed";
  }
  // Without execve, the floor and the launcher there is nothing to compare.
  for (size_t i = 0; i < 3; ++i) {
    if (!Contenders()[i].skipped.empty())
      return Contenders()[i].label + ": " + Contenders()[i].skipped;
  }
  return "";
}

double NowMicros() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One comparison: which contenders race, with which rules file.
struct Phase {
  std::string name;
  std::string rules;
  std::vector<const Contender*> contenders;
  std::vector<std::vector<double>> micros;  // per contender
};

std::vector<Phase>& Phases() {
  static std::vector<Phase> phases;
  return phases;
}

std::string RulesWithFiller(int filler) {
  std::string rules;
  for (int i = 0; i < filler; ++i) {
    rules += "zfiller" + std::to_string(i) + "* " + cs::ConsoleDir() + "none/\n";
  }
  return rules + "* " + cs::ConsoleDir() + "bin/\n";
}

void BM_AlternatingStarts(benchmark::State& state, Phase* phase) {
  if (!cs::WriteFile(cs::ConsoleDir() + "vobddfc.trm", phase->rules, 0644)) {
    state.SkipWithError("cannot write the rules file");
    return;
  }
  const size_t n = phase->contenders.size();
  phase->micros.assign(n, {});
  size_t round = 0;
  for (auto _ : state) {
    for (size_t k = 0; k < n; ++k) {
      const size_t at = (k + round) % n;
      const double start = NowMicros();
      const int status = StartOnce(phase->contenders[at]->argv);
      phase->micros[at].push_back(NowMicros() - start);
      if (status != 0) {
        state.SkipWithError((phase->contenders[at]->label + " failed").c_str());
        return;
      }
    }
    ++round;
  }
  const double floor_us = Median(phase->micros[1]);
  for (size_t i = 0; i < n; ++i) {
    const double median = Median(phase->micros[i]);
    state.counters[phase->contenders[i]->label + " us"] = median;
    if (i > 1 && floor_us > 0) {
      state.counters[phase->contenders[i]->label + " x floor"] = median / floor_us;
    }
  }
}

void PrintRatios() {
  for (const Phase& phase : Phases()) {
    if (phase.micros.empty() || phase.micros[0].empty()) continue;
    printf(
        "\n%s: medians of %zu alternating rounds, as user 65534, of a command that does "
        "nothing\n",
        phase.name.c_str(), phase.micros[0].size());
    printf("  %-18s %12s %10s %10s\n", "start", "median (us)", "x execve", "x floor");
    // Contenders [0] and [1] are execve and the floor in every phase.
    const double execve_us = Median(phase.micros[0]);
    const double floor_us = Median(phase.micros[1]);
    double launcher_us = 0;
    for (size_t i = 0; i < phase.contenders.size(); ++i) {
      const double median = Median(phase.micros[i]);
      if (phase.contenders[i]->label == "savewrap") launcher_us = median;
      printf("  %-18s %12.1f %10.2f %10.2f\n", phase.contenders[i]->label.c_str(), median,
             median / execve_us, median / floor_us);
    }
    if (launcher_us > 0 && floor_us > 0) {
      printf("  savewrap / static floor: %.2f (aim %.1f)\n", launcher_us / floor_us, kFloorAim);
    }
    for (size_t i = 0; i < phase.contenders.size(); ++i) {
      const std::string& label = phase.contenders[i]->label;
      if (launcher_us > 0 && (label == "sudo -n" || label == "doas -n")) {
        printf("  %s / savewrap: %.2f\n", label.c_str(), Median(phase.micros[i]) / launcher_us);
      }
    }
  }
  for (const Contender& c : Contenders()) {
    if (!c.skipped.empty()) printf("  %s skipped: %s\n", c.label.c_str(), c.skipped.c_str());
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
  // Contenders()[0] is execve, [1] the floor, [2] the launcher; the others
  // are the peers.
  Phase one_rule{"one rule", RulesWithFiller(0), {}, {}};
  for (const Contender& c : Contenders()) {
    if (c.skipped.empty()) one_rule.contenders.push_back(&c);
  }
  Phase many_rules{"1,000 rules",
                   RulesWithFiller(999),
                   {&Contenders()[0], &Contenders()[1], &Contenders()[2]},
                   {}};
  Phases() = {one_rule, many_rules};
  for (Phase& phase : Phases()) {
    benchmark::RegisterBenchmark(("BM_AlternatingStarts/" + phase.name).c_str(),
                                 BM_AlternatingStarts, &phase)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime()
        ->Iterations(300);
  }
  benchmark::RunSpecifiedBenchmarks();
  PrintRatios();
  benchmark::Shutdown();
  return 0;
}
