// What the CBF reader's child process costs a frame's read: the image read
// (Cimage::nRead) with CBFlib's parse in a child process, as the reader
// runs it, against the same read with the parse in this process.
//
// usage: cbf_child_bench FILE [RUNS]
//
// The reads alternate, RUNS times each (default 15), after one of each
// that is not counted (the first starts the parse's child process, which
// the reads after it share, as a batch's frames do); each time is the best
// of its runs.  This process
// holds the image of the read before while it reads the next, as a program
// converting a batch does (the reader keeps its pixel buffer out of the
// child).  Prints "child_ms in_process_ms difference_ms".
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "Cimage.h"
#include "cbf_parse.h"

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

}  // namespace

int main(int argc, char** argv) {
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
  std::fprintf(pResult, "%.3f %.3f %.3f\n", dChild, dHere, dChild - dHere);
  std::fclose(pResult);
  return 0;
}
