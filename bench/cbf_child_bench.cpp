// What the CBF reader's child process costs a frame's read: the image read
// (Cimage::nRead) with CBFlib's parse in a child process, as the reader
// runs it, against the same read with the parse in this process.
//
// usage: cbf_child_bench FILE [RUNS]
//
// The reads alternate, RUNS times each (default 15), after one of each
// that is not counted (the first starts the parse's child process, which
// the reads after it share, as a batch's frames do); each time is the best
// of its runs.  This process holds the image of the read before while it
// reads the next, as a program converting a batch does (the reader keeps
// its pixel buffer out of the child).  Then what a run of the program pays
// once: the first read of a new process (this program started again, RUNS
// times each way), with the parse in a child, which that read makes, and
// in the process.  Prints "child_ms in_process_ms difference_ms
// first_child_ms first_in_process_ms first_difference_ms".
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "Cimage.h"
#include "cbf_parse.h"

extern char** environ;

namespace {

double dReadMs(const char* pcPath, std::unique_ptr<Cimage>* ppoKeep) {
  std::unique_ptr<Cimage> poImage(new Cimage);
  const auto t0 = std::chrono::steady_clock::now();
  const int nStat = poImage->nRead(Cstring(pcPath));
  const double dMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (nStat != 0) {
    std::fprintf(stderr, "cbf_child_bench: %s does not read (%d)\n", pcPath, nStat);
    std::exit(1);
  }
  ppoKeep->swap(poImage);
  return dMs;
}

// The first read of a new process: this program started again with
// "--first child|here FILE", which prints the time of its one read.
double dFirstReadMs(const char* pcPath, bool bInChild) {
  int anPipe[2];
  if (pipe(anPipe) != 0) std::exit(1);
  posix_spawn_file_actions_t tActions;
  posix_spawn_file_actions_init(&tActions);
  posix_spawn_file_actions_adddup2(&tActions, anPipe[1], 1);
  posix_spawn_file_actions_addclose(&tActions, anPipe[0]);
  const char* apcArgv[] = {"cbf_child_bench", "--first", bInChild ? "child" : "here", pcPath, nullptr};
  pid_t nPid = -1;
  if (posix_spawn(&nPid, "/proc/self/exe", &tActions, nullptr, const_cast<char**>(apcArgv), environ) != 0)
    std::exit(1);
  posix_spawn_file_actions_destroy(&tActions);
  close(anPipe[1]);
  std::string s;
  char ac[256];
  ssize_t n;
  while ((n = read(anPipe[0], ac, sizeof ac)) > 0) s.append(ac, static_cast<size_t>(n));
  close(anPipe[0]);
  int nStatus = 0;
  waitpid(nPid, &nStatus, 0);
  if (!WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0) std::exit(1);
  return std::atof(s.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--first") {
    vSetCbfParseInChild(std::string(argv[2]) == "child");
    FILE* pResult = fdopen(dup(1), "w");
    if (pResult == nullptr || std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    std::unique_ptr<Cimage> poKeep;
    std::fprintf(pResult, "%.3f\n", dReadMs(argv[3], &poKeep));
    std::fclose(pResult);
    return 0;
  }
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: cbf_child_bench FILE [RUNS]\n");
    return 2;
  }
  const int nRuns = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  // The reader's messages are not what is measured.
  FILE* pResult = fdopen(dup(1), "w");
  if (pResult == nullptr || std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  std::unique_ptr<Cimage> poKeep;
  double dChild = 1e30, dHere = 1e30;
  for (int i = 0; i <= nRuns; ++i) {
    vSetCbfParseInChild(true);
    const double dC = dReadMs(argv[1], &poKeep);
    vSetCbfParseInChild(false);
    const double dH = dReadMs(argv[1], &poKeep);
    if (i == 0) continue;
    dChild = std::min(dChild, dC);
    dHere = std::min(dHere, dH);
  }
  double dFirstChild = 1e30, dFirstHere = 1e30;
  for (int i = 0; i < nRuns; ++i) {
    dFirstChild = std::min(dFirstChild, dFirstReadMs(argv[1], true));
    dFirstHere = std::min(dFirstHere, dFirstReadMs(argv[1], false));
  }
  std::fprintf(pResult, "%.3f %.3f %.3f %.3f %.3f %.3f\n", dChild, dHere, dChild - dHere, dFirstChild,
               dFirstHere, dFirstChild - dFirstHere);
  std::fclose(pResult);
  return 0;
}
