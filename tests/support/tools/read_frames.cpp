// A host that links the library, for runs under other kernels, profiles
// and tools:
//
//   pomrix_test_read [--nofile N] [--threads N] [--way] [--run PROGRAM ARGS... --]
//                    [--start-within MS PROGRAM ARGS... --]
//                    [--keeper-fds PROGRAM ARGS... --] [--kill PROGRAM ARGS... --]
//                    [--hold MB] [--others] [--kill-keepers N]
//                    [--orphan PROGRAM ARGS... --] FILES...
//
// reads each image file and prints "FILE: W x H sum S", or "FILE: not read,
// status N" (the library's own messages come before, on its standard
// output).  With --threads N, N threads each read every file in turn (one
// thread at a time, as the library wants), each thread's lines after the
// others'.  --run runs PROGRAM once through the library first and prints
// "run: STATUS" and, for -1, "why: ...".  --start-within MS PROGRAM ARGS...
// -- starts PROGRAM with a deadline of MS milliseconds and prints "start:
// ERRNO" (0 when it ran; then it is waited for).  --keeper-fds PROGRAM
// ARGS... -- opens descriptors of its own (three not closed on exec, one
// of them far up), starts PROGRAM and prints "keeper fds: N", the
// descriptors its keeper holds while it runs ("keeper fds: none" in a
// plain start), then ends it.  --kill PROGRAM ARGS... -- starts PROGRAM,
// asks for it to be sent SIGKILL and waits for it (60 s at most): "kill:
// ASKED ENDED SIGNAL" (1 for a request taken and for an end seen, and the
// signal that ended it).  --hold MB keeps MB MiB of memory of its own,
// written (resident), from before the first start.  --others prints, at
// the end, the memory of every process the library left beside this one
// (the CBF helper, and every child of this process): "others: PID NAME
// VmRSS VmSize" (kB), and this process's own as "host: VmRSS VmSize".
// --orphan PROGRAM ARGS... -- starts PROGRAM, kills its keeper (SIGKILL)
// and prints "orphan: 1" once the program has ended too (60 s at most;
// else "orphan: 0").  --kill-keepers N: a thread kills (SIGKILL) the first N keepers of this
// process it sees, from the time of the option on.  --way prints how the library
// started its programs ("way: keeper with pidfd", "way: keeper", "way:
// plain") at the end.  --nofile sets the descriptor limit first (soft and
// hard).  The status is 0 when every file was read (and the program run
// ended with 0).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Cimage.h"
#include "cbf_parse.h"
#include "pomrixsys_proc.h"
#include "pomrixsys_spawn.h"

namespace {

std::mutex g_oTurn;

// One thread's reads, as lines.
std::string sReadAll(const std::vector<std::string>& vecFiles, int* pnFailed) {
  std::string sOut;
  for (const std::string& sFile : vecFiles) {
    std::lock_guard<std::mutex> oTurn(g_oTurn);
    Cimage oImage;
    const int nStat = oImage.nRead(Cstring(sFile.c_str()));
    char ac[512];
    if (nStat != 0) {
      std::snprintf(ac, sizeof ac, "%s: not read, status %d\n", sFile.c_str(), nStat);
      ++*pnFailed;
    } else {
      double dSum = 0.0;
      for (int y = 0; y < oImage.m_nDim[1]; ++y)
        for (int x = 0; x < oImage.m_nDim[0]; ++x) dSum += (oImage.*oImage.prfGetPixel)(x, y);
      std::snprintf(ac, sizeof ac, "%s: %d x %d sum %.0f\n", sFile.c_str(), oImage.m_nDim[0], oImage.m_nDim[1],
                    dSum);
    }
    sOut += ac;
  }
  return sOut;
}

}  // namespace

// A field of /proc/PID/status ("" when there is none).
std::string sStatusField(long lPid, const char* pcField) {
  FILE* p = std::fopen(("/proc/" + std::to_string(lPid) + "/status").c_str(), "re");
  if (p == nullptr) return "";
  char ac[512];
  std::string sValue;
  const size_t n = std::strlen(pcField);
  while (std::fgets(ac, sizeof ac, p) != nullptr) {
    if (std::strncmp(ac, pcField, n) != 0 || ac[n] != ':') continue;
    const char* pc = ac + n + 1;
    while (*pc == ' ' || *pc == '\t') ++pc;
    sValue.assign(pc, std::strcspn(pc, " \n"));
    break;
  }
  std::fclose(p);
  return sValue;
}

// A program's argument vector on the command line: the arguments after
// argv[*pi] up to "--" or the end; *pi is left at the "--".
std::vector<std::string> vecProgramArgs(int argc, char** argv, int* pi) {
  std::vector<std::string> vec;
  while (++*pi < argc && std::strcmp(argv[*pi], "--") != 0) vec.push_back(argv[*pi]);
  return vec;
}

int main(int argc, char** argv) {
  int nThreads = 1;
  bool bWay = false, bOthers = false;
  std::vector<char> acHeld;
  int nFailed = 0;
  std::vector<std::string> vecRun, vecFiles;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--nofile") == 0 && i + 1 < argc) {
      const rlim_t n = static_cast<rlim_t>(std::atoll(argv[++i]));
      const struct rlimit t = {n, n};
      if (setrlimit(RLIMIT_NOFILE, &t) != 0) {
        std::printf("nofile: %s\n", std::strerror(errno));
        return 77;
      }
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      nThreads = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--way") == 0) {
      bWay = true;
    } else if (std::strcmp(argv[i], "--orphan") == 0) {
      const std::vector<std::string> vecArgv = vecProgramArgs(argc, argv, &i);
      if (vecArgv.empty()) return 2;
      const CspawnProgram oProgram(vecArgv[0], vecArgv, true);
      CchildProcess oChild;
      const int nErr = oChild.nStart(oProgram, nullptr, 0);
      if (nErr != 0 || oChild.nKeeperPid() < 0) {
        std::printf("start: %d\n", nErr);
        ++nFailed;
      } else {
        const pid_t nProgram = oChild.nPid();
        kill(oChild.nKeeperPid(), SIGKILL);
        oChild.bWaitEnd(0);
        bool bEnded = false;
        for (int k = 0; k < 6000 && !bEnded; ++k) {
          const std::string sState = sStatusField(nProgram, "State");
          bEnded = sState.empty() || sState[0] == 'Z' || sState[0] == 'X';
          if (!bEnded) usleep(10 * 1000);
        }
        std::printf("orphan: %d\n", bEnded ? 1 : 0);
        if (!bEnded) ++nFailed;
      }
    } else if (std::strcmp(argv[i], "--kill-keepers") == 0 && i + 1 < argc) {
      const int nKills = std::atoi(argv[++i]);
      std::thread([nKills]() {
        std::vector<long> vecKilled;
        while (static_cast<int>(vecKilled.size()) < nKills) {
          if (DIR* p = opendir("/proc")) {
            while (const dirent* e = readdir(p)) {
              const long l = std::atol(e->d_name);
              if (l <= 0 || std::find(vecKilled.begin(), vecKilled.end(), l) != vecKilled.end() ||
                  sStatusField(l, "PPid") != std::to_string(getpid()) || sStatusField(l, "Name") != "pomrix-keeper")
                continue;
              if (kill(static_cast<pid_t>(l), SIGKILL) == 0) vecKilled.push_back(l);
            }
            closedir(p);
          }
          usleep(1000);
        }
      }).detach();
    } else if (std::strcmp(argv[i], "--others") == 0) {
      bOthers = true;
    } else if (std::strcmp(argv[i], "--hold") == 0 && i + 1 < argc) {
      acHeld.assign(static_cast<size_t>(std::atoll(argv[++i])) << 20, 'h');
    } else if (std::strcmp(argv[i], "--start-within") == 0 && i + 1 < argc) {
      const long long llMs = std::atoll(argv[++i]);
      const std::vector<std::string> vecArgv = vecProgramArgs(argc, argv, &i);
      if (vecArgv.empty()) return 2;
      const CspawnProgram oProgram(vecArgv[0], vecArgv, true);
      CchildProcess oChild;
      const int nErr = oChild.nStart(oProgram, nullptr, 0, llMonotonicNs() + llMs * 1000000LL);
      std::printf("start: %d\n", nErr);
      if (nErr == 0) oChild.bWaitEnd(0);
      if (nErr != 0) ++nFailed;
    } else if (std::strcmp(argv[i], "--keeper-fds") == 0) {
      const std::vector<std::string> vecArgv = vecProgramArgs(argc, argv, &i);
      if (vecArgv.empty()) return 2;
      const int anOwn[3] = {open("/dev/null", O_RDONLY), open("/dev/null", O_RDONLY), dup2(0, 1000)};
      const CspawnProgram oProgram(vecArgv[0], vecArgv, true);
      CchildProcess oChild;
      const int nErr = oChild.nStart(oProgram, nullptr, 0);
      if (nErr != 0) {
        std::printf("start: %d\n", nErr);
        ++nFailed;
      } else if (oChild.nKeeperPid() < 0) {
        std::printf("keeper fds: none\n");
      } else {
        int n = 0;
        if (DIR* p = opendir(("/proc/" + std::to_string(oChild.nKeeperPid()) + "/fd").c_str())) {
          while (const dirent* e = readdir(p)) n += e->d_name[0] != '.';
          closedir(p);
        }
        std::printf("keeper fds: %d\n", n);
      }
      if (nErr == 0) {
        oChild.bSignal(SIGKILL);
        oChild.bWaitEnd(0);
      }
      for (int n : anOwn)
        if (n >= 0) close(n);
    } else if (std::strcmp(argv[i], "--kill") == 0) {
      const std::vector<std::string> vecArgv = vecProgramArgs(argc, argv, &i);
      if (vecArgv.empty()) return 2;
      const CspawnProgram oProgram(vecArgv[0], vecArgv, true);
      CchildProcess oChild;
      const int nErr = oChild.nStart(oProgram, nullptr, 0);
      if (nErr != 0) {
        std::printf("start: %d\n", nErr);
        ++nFailed;
      } else {
        const bool bAsked = oChild.bSignal(SIGKILL);
        const bool bEnded = oChild.bWaitEnd(llMonotonicNs() + 60000000000LL);
        std::printf("kill: %d %d %d\n", bAsked ? 1 : 0, bEnded ? 1 : 0, oChild.nEndSignal());
        if (!bAsked || !bEnded) ++nFailed;
      }
    } else if (std::strcmp(argv[i], "--run") == 0) {
      while (++i < argc && std::strcmp(argv[i], "--") != 0) vecRun.push_back(argv[i]);
    } else {
      vecFiles.push_back(argv[i]);
    }
  }
  if (!vecRun.empty()) {
    std::string sWhy;
    const int nStatus = nRunProgram(vecRun, nullptr, false, nullptr, -1, -1, -1, &sWhy);
    std::printf("run: %d\n", nStatus);
    if (nStatus == -1) std::printf("why: %s\n", sWhy.c_str());
    if (nStatus != 0) ++nFailed;
  }
  std::vector<std::string> vecOut(static_cast<size_t>(nThreads));
  std::vector<int> vecFailed(static_cast<size_t>(nThreads), 0);
  if (nThreads == 1) {
    vecOut[0] = sReadAll(vecFiles, &vecFailed[0]);
  } else {
    std::vector<std::thread> vecThreads;
    for (int i = 0; i < nThreads; ++i)
      vecThreads.emplace_back([&, i]() { vecOut[static_cast<size_t>(i)] = sReadAll(vecFiles, &vecFailed[static_cast<size_t>(i)]); });
    for (std::thread& o : vecThreads) o.join();
  }
  for (int i = 0; i < nThreads; ++i) {
    std::fputs(vecOut[static_cast<size_t>(i)].c_str(), stdout);
    nFailed += vecFailed[static_cast<size_t>(i)];
  }
  if (bWay) std::printf("way: %s\n", pcSpawnWayName(eSpawnWayNow()));
  if (bOthers) {
    std::vector<long> vecOthers;
    if (lCbfParseHelperPid() > 0) vecOthers.push_back(lCbfParseHelperPid());
    if (DIR* p = opendir("/proc")) {
      while (const dirent* e = readdir(p)) {
        const long l = std::atol(e->d_name);
        if (l > 0 && sStatusField(l, "PPid") == std::to_string(getpid()) &&
            std::find(vecOthers.begin(), vecOthers.end(), l) == vecOthers.end())
          vecOthers.push_back(l);
      }
      closedir(p);
    }
    for (long l : vecOthers)
      std::printf("others: %ld %s %s %s\n", l, sStatusField(l, "Name").c_str(), sStatusField(l, "VmRSS").c_str(),
                  sStatusField(l, "VmSize").c_str());
    std::printf("host: %s %s (held %zu)\n", sStatusField(getpid(), "VmRSS").c_str(),
                sStatusField(getpid(), "VmSize").c_str(), acHeld.size() >> 20);
  }
  return nFailed == 0 ? 0 : 1;
}
