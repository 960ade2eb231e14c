// Times the unpacked copy's decoders on one compressed file, the file held
// in memory, the output written to a private file in TMPDIR (or the
// working folder): the best of the runs, in milliseconds, for the gzip
// decoder or for the bzip2 decoder with the threads given (1: one block
// after another, as bunzip2 decodes), and the time of the bzip2 plan. With
// a program named instead of the threads, the same copy made by that
// program reading the file on its standard input (as nRunProgram runs
// decompressors), for comparison: "lbzip2" runs "lbzip2 -d -c -n CORES".
//
// usage: unpack_decode FILE.gz|FILE.bz2 [THREADS|PROGRAM [RUNS]]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pomrixsys_proc.h"
#include "pomrixsys_unpack_decode.h"

int main(int argc, char* argv[]) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: unpack_decode FILE.gz|FILE.bz2 [THREADS|PROGRAM [RUNS]]\n");
    return 2;
  }
  const std::string sName = argv[1];
  const std::string sHow = argc > 2 ? argv[2] : "";
  const bool bProgram = !sHow.empty() && (sHow[0] < '0' || sHow[0] > '9');
  const int nThreads =
      !sHow.empty() && !bProgram ? std::atoi(sHow.c_str()) : pomrix_unpack::nUsableCores();
  const int nRuns = argc > 3 ? std::atoi(argv[3]) : 5;
  std::ifstream oIn(sName, std::ios::binary);
  std::ostringstream oText;
  oText << oIn.rdbuf();
  const std::string sBytes = oText.str();
  const auto* pu = reinterpret_cast<const uint8_t*>(sBytes.data());
  const bool bBzip = sName.size() > 4 && sName.compare(sName.size() - 4, 4, ".bz2") == 0;
  const char* pcTmp = std::getenv("TMPDIR");
  std::string sCopy = std::string(pcTmp != nullptr && *pcTmp != '\0' ? pcTmp : ".") +
                      "/unpack_decode.XXXXXX";
  const int nOut = mkstemp(&sCopy[0]);
  if (nOut < 0) {
    std::perror("unpack_decode");
    return 1;
  }
  std::vector<std::string> asArgv = {sHow, "-d", "-c"};
  if (sHow == "lbzip2") {
    asArgv.push_back("-n");
    asArgv.push_back(std::to_string(pomrix_unpack::nUsableCores()));
  }
  double dBest = -1;
  long long llOut = 0;
  int nStatus = 0;
  for (int i = 0; i < nRuns; ++i) {
    if (ftruncate(nOut, 0) != 0 || lseek(nOut, 0, SEEK_SET) != 0) return 1;
    const int nIn = open(sName.c_str(), O_RDONLY);
    const auto tStart = std::chrono::steady_clock::now();
    if (bProgram) {
      nStatus = nRunProgram(asArgv, sCopy.c_str(), false, nullptr, 1LL << 40, nIn);
      llOut = lseek(nOut, 0, SEEK_END);
    } else {
      pomrix_unpack::CunpackSink oSink(nOut, -1);
      const pomrix_unpack::tDecoded t =
          bBzip ? pomrix_unpack::tBunzip2(pu, sBytes.size(), sName, oSink, nThreads)
                : pomrix_unpack::tGunzip(pu, sBytes.size(), sName, oSink);
      llOut = oSink.llSize();
      nStatus = t.eEnd == pomrix_unpack::tDecoded::kDone ? t.nStatus : -1;
    }
    const double d =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count() * 1e3;
    close(nIn);
    if (dBest < 0 || d < dBest) dBest = d;
  }
  close(nOut);
  unlink(sCopy.c_str());
  size_t nBlocks = 0;
  double dPlan = 0;
  if (bBzip) {
    size_t nRest = 0;
    const auto tStart = std::chrono::steady_clock::now();
    for (const auto& t : pomrix_unpack::vecPlanBzip2(pu, sBytes.size(), &nRest, 65536))
      nBlocks += t.aullBlocks.size();
    dPlan = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count() * 1e3;
  }
  std::printf("%.1f ms, %lld bytes, status %d, %s, blocks %zu (planned in %.1f ms)\n", dBest,
              llOut, nStatus,
              bProgram ? sHow.c_str() : ("threads " + std::to_string(bBzip ? nThreads : 1)).c_str(),
              nBlocks, dPlan);
  return 0;
}
