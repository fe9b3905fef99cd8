// Figures of the file services: lookup time against the number of rules,
// xdfc_file_copy against cp, and xdfc_list_file against ls -l.
//
// The benchmark runs in its own IPC namespace (when it may create one) so
// that its trace entries never reach the machine's trace segment. Its files
// live in a temporary folder that it removes at the end.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "vobddfc.h"

extern char** environ;

namespace {

std::string g_base;  // the temporary folder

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

// Runs a program with its output discarded; returns the seconds it took.
double RunProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int status = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    waitpid(pid, &status, 0);
  }
  const auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  return std::chrono::duration<double>(end - start).count();
}

// The name matches only the last of n rules, so every rule is tried.
void BM_Lookup(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string dir = MakeDir("rules" + std::to_string(n));
  std::string rules;
  for (int i = 0; i < n - 1; ++i) {
    rules += "rule" + std::to_string(i) + ".* /dir" + std::to_string(i) + "/\n";
  }
  rules += "*.target */found/\n";
  WriteText(dir + "/" XDFC_RULES_FILE, rules);
  if (chdir(dir.c_str()) != 0 || xdfc_init() != 0) {
    state.SkipWithError("cannot read the rules file");
    return;
  }
  char path[XDFC_PATH_SIZE];
  uint32_t comprc = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(xdfc_query_file_location("name.target", path, &comprc));
  }
  if (comprc != 0) state.SkipWithError("lookup failed");
}
BENCHMARK(BM_Lookup)->Arg(10)->Arg(1000);

// Copies a 256 MiB file with xdfc_file_copy and with cp; the figure is the
// time of xdfc_file_copy, the counter "ratio" is that time over cp's.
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
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    unlink(tgt.c_str());
    unlink(cp_tgt.c_str());
    uint32_t comprc = 0;
    const auto start = std::chrono::steady_clock::now();
    const uint32_t rc = xdfc_file_copy(("!" + src).c_str(), ("!" + tgt).c_str(), 0, &comprc);
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0) {
      state.SkipWithError("copy failed");
      break;
    }
    state.SetIterationTime(t);
    ours += t;
    theirs += RunProgram({"cp", src, cp_tgt});
  }
  state.counters["cp_seconds"] = benchmark::Counter(theirs, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (256 << 20));
  RemoveTree(dir);
}
BENCHMARK(BM_FileCopyVsCp)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Lists a folder of 10,000 files with xdfc_list_file and with ls -l.
void BM_ListFileVsLs(benchmark::State& state) {
  const std::string dir = MakeDir("list");
  for (int i = 0; i < 10000; ++i) {
    const std::string name = dir + "/file" + std::to_string(i) + ".log";
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
  const std::string listing = "!" + g_base + "/listing";
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    uint32_t comprc = 0;
    const auto start = std::chrono::steady_clock::now();
    const uint32_t rc = xdfc_list_file((dir + "/*.log").c_str(), listing.c_str(), &comprc);
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0) {
      state.SkipWithError("listing failed");
      break;
    }
    state.SetIterationTime(t);
    ours += t;
    theirs += RunProgram({"ls", "-l", dir});
  }
  state.counters["ls_seconds"] = benchmark::Counter(theirs, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
  RemoveTree(dir);
}
BENCHMARK(BM_ListFileVsLs)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (unshare(CLONE_NEWIPC) != 0) {
    fprintf(stderr,
            "dfc_bench: no private IPC namespace (%s); traces go to this machine's "
            "trace segment\n",
            strerror(errno));
  }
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
  if (chdir("/") != 0) perror("dfc_bench: chdir");
  RemoveTree(g_base);
  return 0;
}
