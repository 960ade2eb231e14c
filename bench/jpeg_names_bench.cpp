// Times the planning of a run's JPEG names (PlanJPEGNames) over many
// image names in one folder, as `pomrix2jpeg *` gives them.
//
// usage: jpeg_names_bench FOLDER [N...]
// For each N (default 100 1000 10000) the folder gets N numbered frames
// (xtal.00001 ...: one group whose JPEGs take the whole names) and N
// distinctly named ones (img_00001.img ...: each keeps its short name),
// each a small file; the planning of each set is timed (the best of five)
// and printed in microseconds a name. The files are removed afterwards.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pomrix2jpg.h"

namespace {

double dPlanMicroseconds(const std::vector<std::string>& asNames) {
  double dBest = 1e300;
  for (int nRep = 0; nRep < 5; ++nRep) {
    std::vector<std::string> asNotes;
    const auto tStart = std::chrono::steady_clock::now();
    const std::vector<JPEGPlan> aoPlan = PlanJPEGNames(asNames, &asNotes);
    const auto tEnd = std::chrono::steady_clock::now();
    if (aoPlan.size() != asNames.size()) std::abort();
    dBest = std::min(dBest, std::chrono::duration<double, std::micro>(tEnd - tStart).count());
  }
  return dBest / static_cast<double>(asNames.size());
}

bool bMakeFile(const std::string& sPath) {
  const int nFd = open(sPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (nFd < 0) return false;
  const bool bOk = write(nFd, "{\nHEADER_BYTES=", 15) == 15;
  return close(nFd) == 0 && bOk;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: jpeg_names_bench FOLDER [N...]\n");
    return 1;
  }
  const std::string sFolder = argv[1];
  std::vector<long> anCounts;
  for (int i = 2; i < argc; ++i) anCounts.push_back(std::atol(argv[i]));
  if (anCounts.empty()) anCounts = {100, 1000, 10000};
  std::printf("%8s %16s %16s\n", "names", "numbered us/name", "distinct us/name");
  for (long nCount : anCounts) {
    std::vector<std::string> asNumbered, asDistinct;
    char acName[64];
    for (long n = 1; n <= nCount; ++n) {
      std::snprintf(acName, sizeof acName, "/xtal.%05ld", n);
      asNumbered.push_back(sFolder + acName);
      std::snprintf(acName, sizeof acName, "/img_%05ld.img", n);
      asDistinct.push_back(sFolder + acName);
    }
    for (const auto* pas : {&asNumbered, &asDistinct})
      for (const std::string& s : *pas)
        if (!bMakeFile(s)) {
          std::perror(s.c_str());
          return 1;
        }
    std::printf("%8ld %16.2f %16.2f\n", nCount, dPlanMicroseconds(asNumbered),
                dPlanMicroseconds(asDistinct));
    for (const auto* pas : {&asNumbered, &asDistinct})
      for (const std::string& s : *pas) unlink(s.c_str());
  }
  return 0;
}
