// What a host program's run through the library costs the caller: N runs
// of one program by nRunProgram (its start through the keeper, its end,
// and the wait), timed each.
//
// usage: spawn_cost N PROGRAM [ARGS...]
// Prints "best_us median_us" of the N runs (after one that is not counted);
// status 1 when a run did not end with 0.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pomrixsys_proc.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: spawn_cost N PROGRAM [ARGS...]\n");
    return 2;
  }
  const int nRuns = std::max(1, std::atoi(argv[1]));
  const std::vector<std::string> vecArgv(argv + 2, argv + argc);
  if (nRunProgram(vecArgv) != 0) return 1;
  std::vector<double> vecUs;
  for (int i = 0; i < nRuns; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const int n = nRunProgram(vecArgv);
    vecUs.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (n != 0) return 1;
  }
  std::sort(vecUs.begin(), vecUs.end());
  std::printf("%.0f %.0f\n", vecUs.front(), vecUs[vecUs.size() / 2]);
  return 0;
}
