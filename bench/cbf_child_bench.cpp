// What the CBF reader's helper process costs: a frame's read, a run's
// start, and a program that holds much memory of its own.
//
// usage: cbf_child_bench FILE [RUNS]
//          The image read (Cimage::nRead) with CBFlib's parse in the helper
//          process, as the reader runs it, against the same read with the
//          parse in this process.  The reads alternate, RUNS times each
//          (default 15), after one of each that is not counted (the first
//          starts the helper, which the reads after it share, as a batch's
//          frames do); each time is the best of its runs.  This process
//          holds the image of the read before while it reads the next, as
//          a program converting a batch does.  Then what a run of the
//          program pays once: the first read of a new process (this
//          program started again, RUNS times each way), with the parse in
//          the helper, which that read starts, and in the process.  Prints
//          "helper_ms in_process_ms difference_ms first_helper_ms
//          first_in_process_ms first_difference_ms".
//        cbf_child_bench --start [RUNS]
//          The helper's start alone (its program started under its
//          keeper and its hello read), RUNS times (default 50): prints
//          "best_ms median_ms".
//        cbf_child_bench --host MB FILE [RUNS]
//          A program that holds MB megabytes of its own data and writes
//          them again after a CBF read: in a new process each time (RUNS
//          times, default 5, each way), the data is written once (its pages
//          faulted in), written again (the time before), the frame read,
//          and the data written again (the time after).  Prints
//          "before_ms after_ms ratio" for the parse in the helper, then the
//          same for the parse in the process; each time the best of its
//          runs.
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Cimage.h"
#include "cbf_parse.h"
#include "pomrixsys_helper.h"

extern char** environ;

namespace {

double dMsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double dReadMs(const char* pcPath, std::unique_ptr<Cimage>* ppoKeep) {
  std::unique_ptr<Cimage> poImage(new Cimage);
  const auto t0 = std::chrono::steady_clock::now();
  const int nStat = poImage->nRead(Cstring(pcPath));
  const double dMs = dMsSince(t0);
  if (nStat != 0) {
    std::fprintf(stderr, "cbf_child_bench: %s does not read (%d)\n", pcPath, nStat);
    std::exit(1);
  }
  ppoKeep->swap(poImage);
  return dMs;
}

// This program started again with the arguments given; what it prints.
std::string sRunAgain(const std::vector<std::string>& asArgs) {
  int anPipe[2];
  if (pipe(anPipe) != 0) std::exit(1);
  posix_spawn_file_actions_t tActions;
  posix_spawn_file_actions_init(&tActions);
  posix_spawn_file_actions_adddup2(&tActions, anPipe[1], 1);
  posix_spawn_file_actions_addclose(&tActions, anPipe[0]);
  std::vector<char*> apcArgv;
  apcArgv.push_back(const_cast<char*>("cbf_child_bench"));
  for (const std::string& s : asArgs) apcArgv.push_back(const_cast<char*>(s.c_str()));
  apcArgv.push_back(nullptr);
  pid_t nPid = -1;
  if (posix_spawn(&nPid, "/proc/self/exe", &tActions, nullptr, apcArgv.data(), environ) != 0) std::exit(1);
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
  return s;
}

// The reader's messages are not what is measured: standard output goes to
// /dev/null, the results to the stream returned.
FILE* pResults() {
  FILE* pResult = fdopen(dup(1), "w");
  if (pResult == nullptr || std::freopen("/dev/null", "w", stdout) == nullptr) std::exit(1);
  return pResult;
}

int nFirst(bool bInHelper, const char* pcPath) {
  vSetCbfParseInHelper(bInHelper);
  FILE* pResult = pResults();
  std::unique_ptr<Cimage> poKeep;
  std::fprintf(pResult, "%.3f\n", dReadMs(pcPath, &poKeep));
  std::fclose(pResult);
  return 0;
}

int nStart(int nRuns) {
  std::vector<double> vec;
  for (int i = 0; i < nRuns; ++i) {
    ChelperProgram oHelper("pomrix_cbfparse", kCbfParseVersion);
    const auto t0 = std::chrono::steady_clock::now();
    std::string sWhy;
    if (!oHelper.bStart(&sWhy)) {
      std::fprintf(stderr, "cbf_child_bench: no helper: %s\n", sWhy.c_str());
      return 1;
    }
    vec.push_back(dMsSince(t0));
  }
  std::sort(vec.begin(), vec.end());
  std::printf("%.3f %.3f\n", vec.front(), vec[vec.size() / 2]);
  return 0;
}

// One run of --host: the data written, written again, the frame read, the
// data written again.
int nHostRun(long lMegabytes, const char* pcPath, bool bInHelper) {
  vSetCbfParseInHelper(bInHelper);
  FILE* pResult = pResults();
  const size_t nBytes = static_cast<size_t>(lMegabytes) << 20;
  char* pc = static_cast<char*>(mmap(nullptr, nBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (pc == MAP_FAILED) return 1;
  std::memset(pc, 1, nBytes);
  auto t0 = std::chrono::steady_clock::now();
  std::memset(pc, 2, nBytes);
  const double dBefore = dMsSince(t0);
  std::unique_ptr<Cimage> poKeep;
  dReadMs(pcPath, &poKeep);
  t0 = std::chrono::steady_clock::now();
  std::memset(pc, 3, nBytes);
  const double dAfter = dMsSince(t0);
  std::fprintf(pResult, "%.3f %.3f\n", dBefore, dAfter);
  std::fclose(pResult);
  return 0;
}

int nHost(const std::string& sMegabytes, const std::string& sPath, int nRuns) {
  for (const char* pcWhere : {"helper", "here"}) {
    double dBefore = 1e30, dAfter = 1e30;
    for (int i = 0; i < nRuns; ++i) {
      double d0 = 0, d1 = 0;
      if (std::sscanf(sRunAgain({"--host-run", sMegabytes, sPath, pcWhere}).c_str(), "%lf %lf", &d0, &d1) != 2)
        return 1;
      dBefore = std::min(dBefore, d0);
      dAfter = std::min(dAfter, d1);
    }
    std::printf("%.3f %.3f %.3f\n", dBefore, dAfter, dAfter / dBefore);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--first") return nFirst(std::string(argv[2]) == "helper", argv[3]);
  if (argc >= 2 && std::string(argv[1]) == "--start") return nStart(argc > 2 ? std::max(1, std::atoi(argv[2])) : 50);
  if (argc == 5 && std::string(argv[1]) == "--host-run")
    return nHostRun(std::atol(argv[2]), argv[3], std::string(argv[4]) == "helper");
  if ((argc == 4 || argc == 5) && std::string(argv[1]) == "--host")
    return nHost(argv[2], argv[3], argc > 4 ? std::max(1, std::atoi(argv[4])) : 5);
  if (argc < 2 || argc > 3 || argv[1][0] == '-') {
    std::fprintf(stderr,
                 "usage: cbf_child_bench FILE [RUNS] | --start [RUNS] | --host MB FILE [RUNS]\n");
    return 2;
  }
  const int nRuns = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  FILE* pResult = pResults();
  std::unique_ptr<Cimage> poKeep;
  double dHelper = 1e30, dHere = 1e30;
  for (int i = 0; i <= nRuns; ++i) {
    vSetCbfParseInHelper(true);
    const double dC = dReadMs(argv[1], &poKeep);
    vSetCbfParseInHelper(false);
    const double dH = dReadMs(argv[1], &poKeep);
    if (i == 0) continue;
    dHelper = std::min(dHelper, dC);
    dHere = std::min(dHere, dH);
  }
  double dFirstHelper = 1e30, dFirstHere = 1e30;
  for (int i = 0; i < nRuns; ++i) {
    dFirstHelper = std::min(dFirstHelper, std::atof(sRunAgain({"--first", "helper", argv[1]}).c_str()));
    dFirstHere = std::min(dFirstHere, std::atof(sRunAgain({"--first", "here", argv[1]}).c_str()));
  }
  std::fprintf(pResult, "%.3f %.3f %.3f %.3f %.3f %.3f\n", dHelper, dHere, dHelper - dHere, dFirstHelper,
               dFirstHere, dFirstHelper - dFirstHere);
  std::fclose(pResult);
  return 0;
}
