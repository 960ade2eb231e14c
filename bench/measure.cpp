// Runs a command and reports its wall time and peak resident memory, for
// the benchmark script.
//
// usage: measure COMMAND [ARGUMENTS...]
// The command's standard output is discarded; one line goes to standard
// output:  wall_ms W peak_kb P status S
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

int main(int argc, char* argv[]) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: measure COMMAND [ARGUMENTS...]\n");
    return 2;
  }
  const auto oStart = std::chrono::steady_clock::now();
  const pid_t nPid = fork();
  if (nPid < 0) return 2;
  if (nPid == 0) {
    const int nNull = open("/dev/null", O_WRONLY);
    if (nNull >= 0) dup2(nNull, 1);
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  int nStatus = 0;
  struct rusage oUsage;
  if (wait4(nPid, &nStatus, 0, &oUsage) < 0) return 2;
  const double dMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - oStart).count();
  std::printf("wall_ms %.1f peak_kb %ld status %d\n", dMs, oUsage.ru_maxrss,
              WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1);
  return 0;
}
