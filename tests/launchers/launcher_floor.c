/* The floor of any launcher: a set-user-ID program that switches to user 0
 * and executes the command given by its full path. Statically linked, it
 * loads nothing, so a start costs the two executions and little more. Only
 * the launcher benchmark and the system-call count use it; it is never
 * installed. */
#include <unistd.h>

int main(int argc, char** argv, char** envp) {
  if (argc < 2) return 1;
  if (setuid(0) != 0) return 126;
  execve(argv[1], argv + 1, envp);
  return 127;
}
