// Figures of the file services, each beside its peer or floor and its aim:
// - xdfc_file_copy of 256 MiB beside cp;
// - xdfc_list_file of a folder of 10,000 files beside ls -l;
// - the first lookup of a process in 1,000 rules (it reads the rules file)
//   beside the same reading and matching without the file services;
// - and, for the record, a lookup once the rules are read, in 10 and in
//   1,000 rules.
// The contenders of a pair run alternately, the order swapping from one
// repetition to the next, so that drift of the machine falls on both; each
// ratio is the median of the repetitions' ratios. The file services trace
// as always: every entry the operations make is kept.
//
// The benchmark runs in its own IPC namespace (when it may create one) so
// that its trace entries never reach the machine's trace segment. Its files
// live in a temporary folder that it removes at the end.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sched.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "vobddfc.h"
#include "vobdtrac.h"

extern char** environ;

namespace {

std::string g_base;  // the temporary folder
std::string g_self;  // this program, for the first-lookup processes

constexpr char kFirstLookupMode[] = "--first-lookup";
constexpr char kFirstLookupFloorMode[] = "--first-lookup-floor";
constexpr char kTargetName[] = "name.target";

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::string MakeDir(const std::string& name) {
  const std::string path = g_base + "/" + name;
  mkdir(path.c_str(), 0755);
  return path;
}

void WriteText(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "we");
  if (f == nullptr) return;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

void RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = opendir(path.c_str())) {
      while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
          RemoveTree(path + "/" + e->d_name);
        }
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// Runs a program with its output going to out_fd (or discarded); returns
// the seconds it took, start to exit.
double RunProgram(const std::vector<std::string>& args, int out_fd = -1) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int status = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    waitpid(pid, &status, 0);
  }
  const double took = Seconds(start);
  posix_spawn_file_actions_destroy(&actions);
  return took;
}

// ---- Pairs and their ratios -------------------------------------------------

struct Pair {
  const char* peer;  // what the file services are set beside
  double aim;        // the ratio aimed at, at most
  std::vector<double> ours;
  std::vector<double> theirs;
};

std::map<std::string, Pair>& Pairs() {
  static std::map<std::string, Pair> pairs;
  return pairs;
}

void Record(const std::string& what, const char* peer, double aim, double ours, double theirs) {
  Pair& p = Pairs()[what];
  p.peer = peer;
  p.aim = aim;
  p.ours.push_back(ours);
  p.theirs.push_back(theirs);
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void PrintRatios() {
  printf("\nratios (medians of alternating repetitions), each beside its aim:\n");
  for (const auto& [what, p] : Pairs()) {
    std::vector<double> ratios;
    for (size_t i = 0; i < p.ours.size(); ++i) {
      if (p.theirs[i] > 0) ratios.push_back(p.ours[i] / p.theirs[i]);
    }
    printf("  %-30s %9.3f ms  x%.2f %s (%.3f ms; aim at most x%.2f)\n", what.c_str(),
           Median(p.ours) * 1e3, Median(ratios), p.peer, Median(p.theirs) * 1e3, p.aim);
  }
}

// Runs the pair's two contenders, the order swapping with each repetition.
template <class Ours, class Theirs>
void Alternate(int repetition, double* ours, double* theirs, Ours run_ours, Theirs run_theirs) {
  if (repetition % 2 == 0) {
    *ours = run_ours();
    *theirs = run_theirs();
  } else {
    *theirs = run_theirs();
    *ours = run_ours();
  }
}

// ---- Lookups ----------------------------------------------------------------

// A folder with a rules file of n rules whose last one is the only one to
// match kTargetName, so that every rule is tried.
std::string MakeRules(int n) {
  const std::string dir = MakeDir("rules" + std::to_string(n));
  std::string rules;
  for (int i = 0; i < n - 1; ++i) {
    rules += "rule" + std::to_string(i) + ".* /dir" + std::to_string(i) + "/\n";
  }
  rules += "*.target */found/\n";
  WriteText(dir + "/" XDFC_RULES_FILE, rules);
  return dir;
}

void BM_Lookup(benchmark::State& state) {
  const std::string dir = MakeRules(static_cast<int>(state.range(0)));
  if (chdir(dir.c_str()) != 0 || xdfc_init() != 0) {
    state.SkipWithError("cannot read the rules file");
    return;
  }
  char path[XDFC_PATH_SIZE];
  uint32_t comprc = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(xdfc_query_file_location(kTargetName, path, &comprc));
  }
  if (comprc != 0) state.SkipWithError("lookup failed");
}
BENCHMARK(BM_Lookup)->Arg(10)->Arg(1000);

// Times, in a fresh process of this program, the mode's work in the rules
// folder dir; the seconds the process reports, or -1.
double TimedInProcess(const char* mode, const std::string& dir) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  RunProgram({g_self, mode, dir}, fds[1]);
  close(fds[1]);
  char buf[64] = {};
  const ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  return n > 0 ? strtod(buf, nullptr) : -1;
}

// The first lookup of a process that has traced before (as a launcher's
// has): it reads the rules file into the table, then looks the name up.
int FirstLookupMode(const char* dir) {
  if (chdir(dir) != 0) return 1;
  xtr_trace("XBENCH T: -> first lookup");
  char path[XDFC_PATH_SIZE];
  uint32_t comprc = 0;
  const auto start = std::chrono::steady_clock::now();
  const uint32_t rc = xdfc_query_file_location(kTargetName, path, &comprc);
  const double took = Seconds(start);
  if (rc != 0 || comprc != 0) return 1;
  printf("%.9f\n", took);
  return 0;
}

// The floor of that first lookup: the same reading of the rules file into
// records of pattern and expanded value and the same matching, with no
// traces and no checks beyond what the reading needs.
int FirstLookupFloorMode(const char* dir) {
  if (chdir(dir) != 0) return 1;
  const auto start = std::chrono::steady_clock::now();
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return 1;
  const std::string expansion = std::string(cwd) + "/";
  const int fd = open(XDFC_RULES_FILE, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return 1;
  std::vector<char> text(static_cast<size_t>(st.st_size));
  if (read(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 1;
  close(fd);
  static char table[XDFC_FILE_REQ_SIZE];
  size_t out = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t eol = pos;
    while (eol < text.size() && text[eol] != '\n') ++eol;
    const std::string line(text.data() + pos, eol - pos);
    pos = eol + 1;
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    std::string value;
    for (size_t i = blank + 1; i < line.size() && line[i] != ' '; ++i) {
      if (line[i] == '*') {
        value += expansion;
        if (i + 1 < line.size() && line[i + 1] == '/') ++i;
      } else {
        value += line[i];
      }
    }
    table[out] = static_cast<char>(blank + value.size() + 4);
    memcpy(table + out + 2, line.c_str(), blank);
    table[out + 2 + blank] = 0;
    memcpy(table + out + 3 + blank, value.c_str(), value.size() + 1);
    out += blank + value.size() + 4;
  }
  table[out] = 0;
  const char* found = nullptr;
  for (size_t off = 0; table[off] != 0 && found == nullptr;
       off += static_cast<unsigned char>(table[off])) {
    const char* pattern = table + off + 2;
    if (fnmatch(pattern, kTargetName, FNM_NOESCAPE) == 0) found = pattern + strlen(pattern) + 1;
  }
  const double took = Seconds(start);
  if (found == nullptr) return 1;
  printf("%.9f\n", took);
  return 0;
}

void BM_FirstLookupVsFloor(benchmark::State& state) {
  const std::string dir = MakeRules(1000);
  int repetition = 0;
  for (auto _ : state) {
    double ours = 0, floor = 0;
    Alternate(
        repetition++, &ours, &floor, [&] { return TimedInProcess(kFirstLookupMode, dir); },
        [&] { return TimedInProcess(kFirstLookupFloorMode, dir); });
    if (ours <= 0 || floor <= 0) {
      state.SkipWithError("a first lookup failed");
      break;
    }
    state.SetIterationTime(ours);
    Record("first lookup in 1,000 rules", "the untraced reading and matching", 2.5, ours, floor);
  }
}
BENCHMARK(BM_FirstLookupVsFloor)->UseManualTime()->Iterations(21)->Unit(benchmark::kMillisecond);

// ---- Copy and listing ---------------------------------------------------------

void BM_FileCopyVsCp(benchmark::State& state) {
  const std::string dir = MakeDir("copy");
  const std::string src = dir + "/source";
  {
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + i / 4096);
    FILE* f = fopen(src.c_str(), "we");
    if (f == nullptr) {
      state.SkipWithError("cannot create the source");
      return;
    }
    for (int i = 0; i < 256; ++i) fwrite(block.data(), 1, block.size(), f);
    fclose(f);
  }
  const std::string tgt = dir + "/target";
  const std::string cp_tgt = dir + "/cp-target";
  int repetition = 0;
  for (auto _ : state) {
    unlink(tgt.c_str());
    unlink(cp_tgt.c_str());
    double ours = 0, theirs = 0;
    bool failed = false;
    Alternate(
        repetition++, &ours, &theirs,
        [&] {
          uint32_t comprc = 0;
          const auto start = std::chrono::steady_clock::now();
          failed = xdfc_file_copy(("!" + src).c_str(), ("!" + tgt).c_str(), 0, &comprc) != 0;
          return Seconds(start);
        },
        [&] {
          return RunProgram({"cp", src, cp_tgt});
        });
    if (failed) {
      state.SkipWithError("copy failed");
      break;
    }
    state.SetIterationTime(ours);
    Record("copy of 256 MiB", "cp", 1.05, ours, theirs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (256 << 20));
  RemoveTree(dir);
}
BENCHMARK(BM_FileCopyVsCp)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

void BM_ListFileVsLs(benchmark::State& state) {
  const std::string dir = MakeDir("list");
  for (int i = 0; i < 10000; ++i) {
    const std::string name = dir + "/file" + std::to_string(i) + ".log";
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
  const std::string listing = "!" + g_base + "/listing";
  int repetition = 0;
  for (auto _ : state) {
    double ours = 0, theirs = 0;
    bool failed = false;
    Alternate(
        repetition++, &ours, &theirs,
        [&] {
          uint32_t comprc = 0;
          const auto start = std::chrono::steady_clock::now();
          failed = xdfc_list_file((dir + "/*.log").c_str(), listing.c_str(), &comprc) != 0;
          return Seconds(start);
        },
        [&] {
          return RunProgram({"ls", "-l", dir});
        });
    if (failed) {
      state.SkipWithError("listing failed");
      break;
    }
    state.SetIterationTime(ours);
    Record("listing of 10,000 files", "ls -l", 1.3, ours, theirs);
  }
  RemoveTree(dir);
}
BENCHMARK(BM_ListFileVsLs)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], kFirstLookupMode) == 0) return FirstLookupMode(argv[2]);
  if (argc == 3 && strcmp(argv[1], kFirstLookupFloorMode) == 0) {
    return FirstLookupFloorMode(argv[2]);
  }
  if (unshare(CLONE_NEWIPC) != 0) {
    fprintf(stderr,
            "dfc_bench: no private IPC namespace (%s); traces go to this machine's "
            "trace segment\n",
            strerror(errno));
  }
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    perror("dfc_bench: /proc/self/exe");
    return 1;
  }
  g_self.assign(self, static_cast<size_t>(n));
  const char* tmp = getenv("TMPDIR");
  std::string templ =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dfc_bench.XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    perror("dfc_bench: mkdtemp");
    return 1;
  }
  g_base = buf.data();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintRatios();
  if (chdir("/") != 0) perror("dfc_bench: chdir");
  RemoveTree(g_base);
  return 0;
}
