// Stand-in for a console command: records how it was started (its file, real
// and effective user, arguments and environment) in the console directory's
// out/record, one "key=value" line each. Ends with the status N given as an
// argument "--exit-status=N", else 0.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv, char** envp) {
  std::string record;
  char exe[512];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  record += "exe=" + std::string(exe, n > 0 ? static_cast<size_t>(n) : 0) + "\n";
  record += "uid=" + std::to_string(getuid()) + "\n";
  record += "euid=" + std::to_string(geteuid()) + "\n";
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
