// Stand-in for a console command: records how it was started (its file, real
// and effective user, arguments, environment, umask, limits, working
// directory, ignored signals and open descriptors) in the console
// directory's out/record, one "key=value" line each. Ends with the status N
// given as an argument "--exit-status=N", else 0.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

std::string Limit(int resource) {
  struct rlimit rl;
  if (getrlimit(resource, &rl) != 0) return "error";
  auto text = [](rlim_t v) { return v == RLIM_INFINITY ? std::string("inf") : std::to_string(v); };
  return text(rl.rlim_cur) + "/" + text(rl.rlim_max);
}

// "N:target" for each open descriptor, in the order the directory lists them.
std::string Descriptors() {
  std::string list;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return "error";
  while (const struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.' || atoi(entry->d_name) == dirfd(dir)) continue;
    char target[512];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    list += "fd=" + std::string(entry->d_name) + ":" +
            std::string(target, n > 0 ? static_cast<size_t>(n) : 0) + "\n";
  }
  closedir(dir);
  return list;
}

}  // namespace

int main(int argc, char** argv, char** envp) {
  // First, before this program opens anything of its own.
  std::string record = Descriptors();
  char exe[512];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  record += "exe=" + std::string(exe, n > 0 ? static_cast<size_t>(n) : 0) + "\n";
  record += "uid=" + std::to_string(getuid()) + "\n";
  record += "euid=" + std::to_string(geteuid()) + "\n";
  const mode_t mask = umask(0);
  umask(mask);
  char octal[8];
  snprintf(octal, sizeof octal, "%03o", static_cast<unsigned>(mask));
  record += "umask=" + std::string(octal) + "\n";
  record += "fsize=" + Limit(RLIMIT_FSIZE) + "\n";
  record += "cpu=" + Limit(RLIMIT_CPU) + "\n";
  record += "nofile=" + Limit(RLIMIT_NOFILE) + "\n";
  char cwd[512];
  record += "cwd=" + std::string(getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?") + "\n";
  struct sigaction sa;
  const bool hup_ignored = sigaction(SIGHUP, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN;
  record += std::string("sighup=") + (hup_ignored ? "ignored" : "default") + "\n";
  int status = 0;
  for (int i = 0; i < argc; ++i) {
    record += "arg=" + std::string(argv[i]) + "\n";
    if (strncmp(argv[i], "--exit-status=", 14) == 0) status = atoi(argv[i] + 14);
  }
  for (char** e = envp; *e != nullptr; ++e) record += "env=" + std::string(*e) + "\n";

  const std::string path = std::string(ZUL_CONSOLE_DIR) + "out/record";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 99;
  const bool ok = write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
  if (close(fd) != 0 || !ok) return 99;
  return status;
}
