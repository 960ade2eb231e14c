// Helper programs of the library: the host's side (finding a helper
// program that is safe to run, starting it, its jobs and their answers).
#include "pomrixsys_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "pomrixsys_fd.h"
#include "pomrixsys_files.h"
#include "pomrixsys_helper_wire.h"
#include "pomrixsys_spawn.h"

// Where the build and the installation put the helper programs (set by
// CMakeLists.txt): the build tree and its helpers' folder, the
// installation's folder as configured, and that folder relative to the
// installation's folder of programs.
#ifndef POMRIX_HELPER_BUILD_TREE
#define POMRIX_HELPER_BUILD_TREE ""
#endif
#ifndef POMRIX_HELPER_BUILD_DIR
#define POMRIX_HELPER_BUILD_DIR ""
#endif
#ifndef POMRIX_HELPER_INSTALL_DIR
#define POMRIX_HELPER_INSTALL_DIR ""
#endif
#ifndef POMRIX_HELPER_FROM_BIN
#define POMRIX_HELPER_FROM_BIN "../libexec/pomrix"
#endif

const char* const kHelperDirVariable = "POMRIX_LIBEXECDIR";

using namespace helper_wire;

namespace {

// The longest a helper's start takes (the program's exec and its hello).
const long long kStartNs = 5LL * 1000000000LL;
const char* const kStartLimitText = "5 s";
// A start that ran into that deadline is most often one slowed by a busy
// machine, and the next job tries again; only so many such starts in a row
// say that the helper cannot start here in time (each costs a job the
// whole deadline), and then none is tried before a pause.  So does a
// start that the system killed for the calls of its set-up even without
// its filter.  The pause is doubled after each start that ends so again,
// up to the longest.
const int kLateStartsBeforePause = 3;
const long long kFirstPauseNs = 60LL * 1000000000LL;
const long long kLongestPauseNs = 3600LL * 1000000000LL;

std::string sRealPath(const std::string& s) {
  char* pc = realpath(s.c_str(), nullptr);
  if (pc == nullptr) return "";
  const std::string sResolved(pc);
  std::free(pc);
  return sResolved;
}

// The folder of a path ("/" for a name in the root).
std::string sFolderOf(const std::string& s) {
  const size_t n = s.rfind('/');
  if (n == std::string::npos) return ".";
  return n == 0 ? "/" : s.substr(0, n);
}

bool bInside(const std::string& sPath, const std::string& sTree) {
  if (sTree.empty() || sPath.size() <= sTree.size() || sPath.compare(0, sTree.size(), sTree) != 0) return false;
  return sTree.back() == '/' || sPath[sTree.size()] == '/';
}

}  // namespace

tHelperPlaces tHelperPlacesOfThisProcess() {
  tHelperPlaces t;
  if (const char* pc = secure_getenv(kHelperDirVariable)) t.sVariable = pc;
  t.bSecure = getauxval(AT_SECURE) != 0;
  t.sExe = sRealPath("/proc/self/exe");
  t.sBuildTree = POMRIX_HELPER_BUILD_TREE;
  t.sBuildDir = POMRIX_HELPER_BUILD_DIR;
  t.sInstallDir = POMRIX_HELPER_INSTALL_DIR;
  t.sFromBin = POMRIX_HELPER_FROM_BIN;
  return t;
}

std::vector<std::string> vecHelperDirs(const tHelperPlaces& r) {
  std::vector<std::string> vec;
  // Folders compiled in or found from the program count when absolute.
  const auto vAdd = [&vec](const std::string& s) {
    if (!s.empty() && s[0] == '/' && std::find(vec.begin(), vec.end(), s) == vec.end()) vec.push_back(s);
  };
  if (r.bSecure) {
    vAdd(r.sInstallDir);
    return vec;
  }
  if (!r.sVariable.empty()) return {r.sVariable};
  const std::string sTree = sRealPath(r.sBuildTree);
  const bool bOfTheTree = !r.sBuildTree.empty() && bInside(r.sExe, sTree.empty() ? r.sBuildTree : sTree);
  if (!bOfTheTree && !r.sExe.empty() && !r.sFromBin.empty()) vAdd(sFolderOf(r.sExe) + "/" + r.sFromBin);
  vAdd(r.sInstallDir);
  if (bOfTheTree) vAdd(r.sBuildDir);
  return vec;
}

std::vector<std::string> vecHelperDirs() { return vecHelperDirs(tHelperPlacesOfThisProcess()); }

namespace {

// The text of a file of /proc (at most about nMost bytes); false when it
// cannot be read.
bool bReadSmallFile(const char* pcPath, std::string* ps, size_t nMost = 4096) {
  ps->clear();
  CownedFd o(nOpenKept(pcPath, O_RDONLY));
  if (o.n() < 0) return false;
  char ac[4096];
  for (;;) {
    const ssize_t n = read(o.n(), ac, sizeof ac);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (ps->size() > nMost) return false;
    ps->append(ac, static_cast<size_t>(n));
  }
}

// A user id written in decimal, alone on its line; false otherwise.
bool bUidOf(const std::string& s, uint32_t* pu) {
  size_t n = 0;
  unsigned long long ull = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9' && ull <= 0xFFFFFFFFULL) ull = ull * 10 + (s[n++] - '0');
  if (n == 0 || ull > 0xFFFFFFFFULL || (n < s.size() && s.compare(n, std::string::npos, "\n") != 0)) return false;
  *pu = static_cast<uint32_t>(ull);
  return true;
}

// The lines of a text, without their newlines.
std::vector<std::string> vecLinesOf(const std::string& s) {
  std::vector<std::string> vec;
  for (size_t nAt = 0; nAt < s.size();) {
    size_t nEnd = s.find('\n', nAt);
    if (nEnd == std::string::npos) nEnd = s.size();
    vec.push_back(s.substr(nAt, nEnd - nAt));
    nAt = nEnd + 1;
  }
  return vec;
}

// Whether a uid_map maps uId: some line "inside outside count" holds it
// among its inside ids.  A line that cannot be read counts as mapping it.
bool bMapped(const std::string& sMap, uint32_t uId) {
  for (const std::string& sLine : vecLinesOf(sMap)) {
    unsigned long long ullInside = 0, ullOutside = 0, ullCount = 0;
    char cAfter = 0;
    const int nGot = std::sscanf(sLine.c_str(), "%llu %llu %llu %c", &ullInside, &ullOutside, &ullCount, &cAfter);
    if (nGot == EOF) continue;  // a blank line
    if (nGot != 3) return true;
    if (uId >= ullInside && uId - ullInside < ullCount) return true;
  }
  return false;
}

// The file that the mapping holding uAddress in this process's memory
// maps, as /proc/self/maps names it ("" when none does).
std::string sMappedFileOf(uintptr_t uAddress) {
  std::string sMaps;
  if (!bReadSmallFile("/proc/self/maps", &sMaps, size_t(64) << 20)) return "";
  for (const std::string& sLine : vecLinesOf(sMaps)) {
    unsigned long long ullFrom = 0, ullTo = 0;
    if (std::sscanf(sLine.c_str(), "%llx-%llx", &ullFrom, &ullTo) != 2 || uAddress < ullFrom || uAddress >= ullTo)
      continue;
    // "from-to perms offset dev inode   path": the path after five fields.
    size_t n = 0;
    for (int nField = 0; nField < 5 && n != std::string::npos; ++nField) {
      n = sLine.find_first_not_of(' ', n);
      if (n != std::string::npos) n = sLine.find(' ', n);
    }
    if (n == std::string::npos) return "";
    n = sLine.find_first_not_of(' ', n);
    return n == std::string::npos || sLine[n] != '/' ? "" : sLine.substr(n);
  }
  return "";
}

}  // namespace

tHelperOwnerFacts tHelperOwnerFactsOfThisProcess() {
  tHelperOwnerFacts t;
  t.uEuid = geteuid();
  const std::string sExe = sRealPath("/proc/self/exe");
  if (!sExe.empty()) t.vecProgramFiles.push_back(sExe);
  // The library's code lies in the program, or in a shared object that
  // links the library (the file it was loaded from, as the kernel has it).
  const std::string sLibrary =
      sRealPath(sMappedFileOf(reinterpret_cast<uintptr_t>(&tHelperOwnerFactsOfThisProcess)));
  if (!sLibrary.empty() && sLibrary != sExe) t.vecProgramFiles.push_back(sLibrary);
  bReadSmallFile("/proc/sys/kernel/overflowuid", &t.sOverflowUid);
  t.bUidMapRead = bReadSmallFile("/proc/self/uid_map", &t.sUidMap);
  return t;
}

std::vector<uint32_t> vecHelperOwners(const tHelperOwnerFacts& r) {
  std::vector<uint32_t> vec = {0, r.uEuid};
  for (const std::string& sFile : r.vecProgramFiles) {
    struct stat t;
    if (!sFile.empty() && stat(sFile.c_str(), &t) == 0) vec.push_back(static_cast<uint32_t>(t.st_uid));
  }
  uint32_t uOverflow = 0;
  if (r.bUidMapRead && bUidOf(r.sOverflowUid, &uOverflow) && !bMapped(r.sUidMap, uOverflow)) vec.push_back(uOverflow);
  std::sort(vec.begin(), vec.end());
  vec.erase(std::unique(vec.begin(), vec.end()), vec.end());
  return vec;
}

std::vector<uint32_t> vecHelperOwners() { return vecHelperOwners(tHelperOwnerFactsOfThisProcess()); }

std::string sHelperUnsafe(const std::string& sPath, std::string* psResolved) {
  return sHelperUnsafe(sPath, psResolved, vecHelperOwners());
}

std::string sHelperUnsafe(const std::string& sPath, std::string* psResolved, const std::vector<uint32_t>& vecOwners) {
  const std::string sResolved = sRealPath(sPath);
  if (psResolved != nullptr) *psResolved = sResolved.empty() ? sPath : sResolved;
  if (sResolved.empty()) return "the helper program " + sPath + " cannot be found (" + std::strerror(errno) + ")";
  const auto bTrusted = [&vecOwners](const struct stat& t) {
    return std::find(vecOwners.begin(), vecOwners.end(), static_cast<uint32_t>(t.st_uid)) != vecOwners.end();
  };
  const auto sOwner = [](const struct stat& t) { return "user " + std::to_string(t.st_uid); };
  struct stat t;
  if (stat(sResolved.c_str(), &t) != 0)
    return "the helper program " + sResolved + " cannot be found (" + std::strerror(errno) + ")";
  if (!S_ISREG(t.st_mode)) return "the helper program " + sResolved + " is no regular file";
  if (!bTrusted(t))
    return "the helper program " + sResolved + " is owned by " + sOwner(t) + ", neither root nor this user";
  if ((t.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return "the helper program " + sResolved + " is writable by group or others";
  for (std::string sDir = sFolderOf(sResolved);; sDir = sFolderOf(sDir)) {
    if (stat(sDir.c_str(), &t) != 0 || !S_ISDIR(t.st_mode))
      return "the folder " + sDir + " of the helper program " + sResolved + " cannot be checked";
    if (!bTrusted(t))
      return "the folder " + sDir + " of the helper program " + sResolved + " is owned by " + sOwner(t) +
             ", neither root nor this user";
    // A folder with the sticky bit (/tmp) lets no one but its owner, and
    // the owner of an entry, replace that entry.
    if ((t.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (t.st_mode & S_ISVTX) == 0)
      return "the folder " + sDir + " of the helper program " + sResolved + " is writable by group or others";
    if (sDir == "/") break;
  }
  return "";
}

// A program found to be of another version: passed over while it is the
// same file.
struct tPassedOver {
  std::string sPath;
  dev_t tDev;
  ino_t tIno;
  off_t llSize;
  long long llModifiedNs;
};

struct ChelperProgram::tState {
  std::string sName;
  std::string sVersion;  // what its jobs and answers are
  int nSocket = -1;        // this process's end of the helper's socket
  tFdIdentity tSocketId;   // which socket it is (a program that closes
                           // descriptors it does not know may reuse the number)
  CchildProcess oProcess;
  bool bKillSent = false;  // this process had the helper sent SIGKILL
  // Set once a helper was ended by SIGSYS before its first words: the
  // system refuses, by killing the caller, a call of the filter's set-up
  // (a container's profile), so later helpers run without their filter.
  bool bWithoutFilter = false;
  pid_t nOwner = -1;       // the process that started it
  uint32_t uEuid = 0, uEgid = 0;
  std::vector<uint32_t> vecGroups;  // sorted
  uint64_t uJob = 0;
  std::vector<tPassedOver> vecOtherVersion;
  // Starts in a row that ran into their deadline.
  int nLateStarts = 0;
  // After starts that say the helper cannot start here (see
  // kLateStartsBeforePause): no start before this time.
  long long llNoStartBefore = 0;
  long long llPauseNs = 0;
  std::string sWhyPaused;
  std::vector<char> acMessages[3];
  int nSlot = -1;
};

namespace {

std::once_flag g_oHandlersOnce;

// Whether the helper's descriptor is still the helper's socket: a program
// that closes every descriptor it does not know of (as one that turns into
// a daemon does) may have closed it and have the number for a file or a
// socket of its own, which is then left alone.  Async-signal-safe.
bool bStillOurs(const ChelperProgram::tState& r) { return bFdStillOurs(r.nSocket, r.tSocketId); }

// Closes the helper's socket when it is still the helper's, and forgets
// it.  Async-signal-safe.
void vCloseSocket(ChelperProgram::tState& r) {
  bCloseIfStillOurs(r.nSocket, r.tSocketId);
  r.nSocket = -1;
}

// The helpers of this process, for the fork handler: a process made by
// fork without exec closes its copies of their descriptors.
const int kMostHelpers = 32;
std::atomic<ChelperProgram::tState*> g_apoHelpers[kMostHelpers];

void vForgetHelpersAfterFork() {
  for (auto& a : g_apoHelpers) {
    ChelperProgram::tState* p = a.load();
    if (p == nullptr) continue;
    vCloseSocket(*p);
    p->oProcess.vForgetAfterFork();
  }
}

// At the end of the program every helper is stopped (its socket closed;
// it ends, and its keeper with it, after this process).
void vStopHelpersAtExit() {
  for (auto& a : g_apoHelpers) {
    ChelperProgram::tState* p = a.load();
    if (p == nullptr || p->nOwner != getpid()) continue;
    vCloseSocket(*p);
  }
}

// Whether the helper's socket has ended (the helper is gone).
bool bHungUp(int nSocket) {
  struct pollfd tPoll = {nSocket, POLLRDHUP, 0};
  int n;
  do {
    n = poll(&tPoll, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n != 0 && (n < 0 || (tPoll.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0);
}

// Waits for the helper's end: it ends by itself once its socket is closed
// (between jobs at once, during one within a fifth of a second); with
// bKill, or when it has not ended within two seconds, it is sent SIGKILL.
// One that has not ended even then is waited for later.
void vEndProcess(ChelperProgram::tState& r, bool bKill) {
  if (!r.oProcess.bRunning()) return;
  if (bKill) r.bKillSent = r.oProcess.bSignal(SIGKILL) || r.bKillSent;
  if (r.oProcess.bWaitEnd(llMonotonicNs() + 2000000000LL)) return;
  if (!bKill) r.bKillSent = r.oProcess.bSignal(SIGKILL) || r.bKillSent;
  if (!r.oProcess.bWaitEnd(llMonotonicNs() + 1000000000LL)) r.oProcess.vLetGo();
}

// Stops the helper: its socket closed, which ends it, then its end.
void vStopState(ChelperProgram::tState& r, bool bKill) {
  vCloseSocket(r);
  vEndProcess(r, bKill);
}

// Whether the helper that ended without a word may have been killed from
// outside: SIGKILL, which this process did not send (none of its limits
// sends it), or an end that is not known (a helper without its keeper, on
// a kernel that keeps no note of a pidfd's end: before Linux 6.15).  The
// helper catches every other signal that could end a job and says so, so
// an unknown end is most likely such a kill; *pbUnknown tells which.
bool bKilledFromOutside(const ChelperProgram::tState& r, bool* pbUnknown) {
  if (r.bKillSent) return false;
  const int nSignal = r.oProcess.nEndSignal();
  *pbUnknown = nSignal == 0 && r.oProcess.nExitStatus() < 0;
  return nSignal == SIGKILL || *pbUnknown;
}

// In a process made by fork from the one that started the helper (when
// the fork handler did not run): its copies go.
void vForgetWhenForked(ChelperProgram::tState& r) {
  if (r.nOwner == getpid() || (r.nSocket < 0 && !r.oProcess.bRunning())) return;
  vCloseSocket(r);
  r.oProcess.vForgetAfterFork();
}

bool bSameCredentials(const ChelperProgram::tState& r) {
  if (geteuid() != r.uEuid || getegid() != r.uEgid) return false;
  const int n = getgroups(0, nullptr);
  if (n < 0) return false;
  std::vector<gid_t> vec(static_cast<size_t>(n));
  const int nGot = getgroups(n, vec.data());
  if (nGot < 0) return false;
  vec.resize(static_cast<size_t>(nGot));
  std::vector<uint32_t> vecNow(vec.begin(), vec.end());
  std::sort(vecNow.begin(), vecNow.end());
  return vecNow == r.vecGroups;
}

// The environment the helper starts with: none, or in a build under the
// sanitizers their option variables.
std::vector<std::string> vecHelperEnvironment(bool bWithoutFilter) {
  std::vector<std::string> vec;
  if (bWithoutFilter) vec.push_back(std::string(kHelperWithoutFilterVariable) + "=1");
  if (kSanitized)
    for (const char* pcName : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* pc = pcGetEnvNonEmpty(pcName)) vec.push_back(std::string(pcName) + "=" + pc);
  return vec;
}

// The line that tells what was cut of a stream, after what was passed on.
void vCutLine(FILE* pTo, bool bLineOpen, long long llLines, long long llBytes, const char* pcWhat) {
  if (llBytes <= 0) return;
  std::fprintf(pTo, "%s... %lld more lines (%lld bytes) of messages from %s not shown\n", bLineOpen ? "\n" : "",
               llLines, llBytes, pcWhat ? pcWhat : "a helper");
}

tPassedOver tIdOf(const std::string& sPath, const struct stat& t) {
  return {sPath, t.st_dev, t.st_ino, t.st_size,
          static_cast<long long>(t.st_mtim.tv_sec) * 1000000000LL + t.st_mtim.tv_nsec};
}

bool bPassedOver(const ChelperProgram::tState& r, const tPassedOver& t) {
  for (const tPassedOver& o : r.vecOtherVersion)
    if (o.sPath == t.sPath && o.tDev == t.tDev && o.tIno == t.tIno && o.llSize == t.llSize &&
        o.llModifiedNs == t.llModifiedNs)
      return true;
  return false;
}

// Set once this process has said that a helper runs without its
// system-call filter.
std::atomic<bool> g_bWarnedUnfiltered{false};

// A helper that runs without its system-call filter where the system, or
// the tool it runs under, has none for it: said once in a process.  (A
// helper program that asks for none, and a build under the sanitizers,
// whose helpers run without one by design, say nothing.)
void vWarnUnfiltered(const std::string& sPath, int32_t nUnfiltered) {
  if (nUnfiltered == 0 || nUnfiltered == tHello::kFilterNotAsked || nUnfiltered == tHello::kFilterSanitized)
    return;
  if (g_bWarnedUnfiltered.exchange(true)) return;
  std::string sWhy;
  if (nUnfiltered == tHello::kFilterUnderValgrind)
    sWhy = "it runs under valgrind";
  else if (nUnfiltered == tHello::kFilterNoArch)
    sWhy = "the library has none for this processor";
  else if (nUnfiltered == tHello::kFilterKilled)
    sWhy = "the system ended a helper that put itself under it (signal 31, a profile that refuses the calls "
           "that set it up)";
  else if (nUnfiltered == EINVAL || nUnfiltered == ENOSYS)
    sWhy = std::string("the system has no seccomp filters (") + std::strerror(nUnfiltered) + ")";
  else
    sWhy = std::string("the system refused it (") + std::strerror(nUnfiltered) + ")";
  std::printf("WARNING in ChelperProgram: the helper program %s runs without its system-call filter: %s!\n",
              sPath.c_str(), sWhy.c_str());
  std::fflush(stdout);
}

enum class eTry { kStarted, kFailed, kPastDeadline, kOtherVersion, kKilledBySyscall };

// One start of the program at sPath (checked as safe), by the deadline.
eTry eTryStart(ChelperProgram::tState& r, const std::string& sPath, long long llDeadline, std::string* psWhy) {
  int anSocket[2] = {-1, -1};
  if (nSocketpairKept(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, anSocket) != 0) {
    *psWhy = std::string("no socket for a helper process (") + std::strerror(errno) + ")";
    return eTry::kFailed;
  }
  CownedFd oHost(nFdOffStandard(anSocket[0]));
  const int nHostErrno = errno;
  CownedFd oHelper(nFdOffStandard(anSocket[1]));
  if (oHost.n() < 0 || oHelper.n() < 0) {
    *psWhy = std::string("no socket for a helper process (") + std::strerror(oHost.n() < 0 ? nHostErrno : errno) + ")";
    return eTry::kFailed;
  }
  // Its standard error is this process's while it starts (a loader's
  // message reaches the user), when this process has one.
  const bool bHaveStderr = fcntl(2, F_GETFD) >= 0;
  const tSpawnFd atFds[4] = {
      {kSocketFd, oHelper.n()}, {0, kSpawnDevNull}, {1, kSpawnDevNull}, {2, bHaveStderr ? 2 : kSpawnDevNull}};
  const std::vector<std::string> vecEnv = vecHelperEnvironment(r.bWithoutFilter);
  const CspawnProgram oProgram(sPath, {sPath, kHelperArgument, sWireVersion(), r.sVersion}, false, &vecEnv);
  const int nErr = r.oProcess.nStart(oProgram, atFds, 4, llDeadline, true);
  oHelper.vSet(-1);
  const std::string sLate = "the helper program " + sPath + " did not start within " + kStartLimitText;
  if (nErr == ETIMEDOUT) {
    *psWhy = sLate;
    return eTry::kPastDeadline;
  }
  if (nErr != 0) {
    *psWhy = "cannot start " + sPath + " (" + std::strerror(nErr) + ")";
    return eTry::kFailed;
  }
  r.bKillSent = false;

  // Its hello: its id and credentials.
  tHello tHead;
  int nHello = nReadExactly(oHost.n(), &tHead, sizeof tHead, llDeadline);
  std::vector<uint32_t> vecGroups;
  bool bHello = nHello == 1 && tHead.uMagic == tHello::kMagic && tHead.uProtocol == kProtocol &&
                tHead.llPid == r.oProcess.nPid() && tHead.uGroups <= kMostGroups;
  if (bHello && tHead.uGroups > 0) {
    vecGroups.resize(tHead.uGroups);
    nHello = nReadExactly(oHost.n(), vecGroups.data(), vecGroups.size() * sizeof(uint32_t), llDeadline);
    bHello = nHello == 1;
  }
  if (!bHello) {
    // A helper that did not report is stopped, if it runs.
    const bool bOther = nHello == 1 && tHead.uMagic == tHello::kOtherVersion;
    oHost.vSet(-1);
    // (One whose socket ended is ending or gone: waited for, not killed,
    // so that how it ended is its own.)
    vEndProcess(r, !bOther && nHello != 0);
    if (nHello == -2) {
      *psWhy = sLate;
      return eTry::kPastDeadline;
    }
    if (bOther) {
      *psWhy = "the helper program " + sPath + " is of another version of the library";
      return eTry::kOtherVersion;
    }
    *psWhy = "the helper program " + sPath + " did not start";
    // One that ended by itself before its first words (a profile that
    // kills a process for a call its set-up makes, a loader that fails)
    // says how.
    if (nHello == 0 && !r.oProcess.bRunning()) {
      if (r.oProcess.nEndSignal() > 0 && !r.bKillSent)
        *psWhy += " (it ended by signal " + std::to_string(r.oProcess.nEndSignal()) + ", " +
                  strsignal(r.oProcess.nEndSignal()) + ")";
      if (r.oProcess.nEndSignal() == SIGSYS && !r.bKillSent) return eTry::kKilledBySyscall;
      else if (r.oProcess.nExitStatus() >= 0)
        *psWhy += " (it exited with status " + std::to_string(r.oProcess.nExitStatus()) + ")";
    }
    return eTry::kFailed;
  }
  std::sort(vecGroups.begin(), vecGroups.end());
  const tFdIdentity tSocketId = tFdIdentityOf(oHost.n());
  if (!tSocketId.bKnown) {
    *psWhy = std::string("no socket for a helper process (") + std::strerror(errno) + ")";
    oHost.vSet(-1);
    vEndProcess(r, true);
    return eTry::kFailed;
  }
  vWarnUnfiltered(sPath, tHead.nUnfiltered);
  r.tSocketId = tSocketId;
  r.nSocket = oHost.nRelease();
  r.nOwner = getpid();
  r.uEuid = tHead.uEuid;
  r.uEgid = tHead.uEgid;
  r.vecGroups.swap(vecGroups);
  // It serves this process for the rest of its run: without its keeper,
  // which shares this process's memory, where that can be done.
  r.oProcess.bDropKeeper();
  return eTry::kStarted;
}

}  // namespace

ChelperProgram::ChelperProgram(const char* pcName, const char* pcVersion) : m_poState(new tState) {
  m_poState->sName = pcName ? pcName : "";
  m_poState->sVersion = pcVersion ? pcVersion : "";
  std::call_once(g_oHandlersOnce, []() {
    pthread_atfork(nullptr, nullptr, vForgetHelpersAfterFork);
    std::atexit(vStopHelpersAtExit);
  });
  for (int i = 0; i < kMostHelpers; ++i) {
    tState* pNone = nullptr;
    if (g_apoHelpers[i].compare_exchange_strong(pNone, m_poState.get())) {
      m_poState->nSlot = i;
      break;
    }
  }
}

ChelperProgram::~ChelperProgram() {
  vStop();
  if (m_poState->nSlot >= 0) g_apoHelpers[m_poState->nSlot].store(nullptr);
}

long ChelperProgram::lPid() const {
  vForgetWhenForked(*m_poState);
  return bStillOurs(*m_poState) ? static_cast<long>(m_poState->oProcess.nPid()) : -1L;
}

void ChelperProgram::vStop() {
  vForgetWhenForked(*m_poState);
  vStopState(*m_poState, false);
}

bool ChelperProgram::bStart(std::string* psWhy) {
  tState& r = *m_poState;
  std::string sWhy;
  if (psWhy == nullptr) psWhy = &sWhy;
  vForgetWhenForked(r);
  if (r.nSocket >= 0 || r.oProcess.bRunning()) {
    // A helper that ended, or that runs under other credentials than this
    // process has now, is replaced.
    if (bStillOurs(r) && !bHungUp(r.nSocket) && bSameCredentials(r)) return true;
    vStopState(r, false);
  }
  if (r.nSlot < 0) {
    *psWhy = "too many helper programs in one process";
    return false;
  }
  const long long llNow = llMonotonicNs();
  if (r.llNoStartBefore > llNow) {
    *psWhy = r.sWhyPaused;
    return false;
  }
  const long long llDeadline = llNow + kStartNs;

  // The program: the first of the folders that holds one that is safe to
  // run and of this version.
  std::string sPassedOver;
  const std::vector<std::string> vecDirs = vecHelperDirs();
  std::vector<uint32_t> vecOwners;
  for (const std::string& sDir : vecDirs) {
    const std::string sPath = sDir + "/" + r.sName;
    struct stat tFile;
    if (stat(sPath.c_str(), &tFile) != 0) continue;
    if (vecOwners.empty()) vecOwners = vecHelperOwners();
    std::string sResolved;
    const std::string sUnsafe = sHelperUnsafe(sPath, &sResolved, vecOwners);
    if (!sUnsafe.empty()) {
      if (sPassedOver.empty()) sPassedOver = sUnsafe + ", and is not used";
      continue;
    }
    const tPassedOver tId = tIdOf(sResolved, tFile);
    if (bPassedOver(r, tId)) {
      if (sPassedOver.empty()) sPassedOver = "the helper program " + sResolved + " is of another version of the library";
      continue;
    }
    eTry e = eTryStart(r, sResolved, llDeadline, psWhy);
    if (e == eTry::kKilledBySyscall && !r.bWithoutFilter) {
      r.bWithoutFilter = true;
      e = eTryStart(r, sResolved, llDeadline, psWhy);
    }
    if (e == eTry::kStarted) {
      r.nLateStarts = 0;
      r.llPauseNs = 0;
      return true;
    }
    if (e == eTry::kOtherVersion) {
      r.vecOtherVersion.push_back(tId);
      if (sPassedOver.empty()) sPassedOver = *psWhy;
      continue;
    }
    r.nLateStarts = e == eTry::kPastDeadline ? r.nLateStarts + 1 : 0;
    if (e == eTry::kKilledBySyscall || r.nLateStarts >= kLateStartsBeforePause) {
      r.llPauseNs = r.llPauseNs == 0 ? kFirstPauseNs : std::min(2 * r.llPauseNs, kLongestPauseNs);
      r.llNoStartBefore = llMonotonicNs() + r.llPauseNs;
      r.sWhyPaused = *psWhy;
    }
    return false;
  }
  if (!sPassedOver.empty()) {
    *psWhy = sPassedOver;
  } else {
    *psWhy = "no program " + r.sName + " in ";
    for (size_t i = 0; i < vecDirs.size(); ++i) *psWhy += (i ? ", " : "") + vecDirs[i];
    if (vecDirs.empty()) *psWhy += "any folder";
  }
  return false;
}

tHelperResult ChelperProgram::tRun(const std::string& sRequest, int nFd, const tHelperLimits& rLimits,
                                   const char* pcWhat) {
  tState& r = *m_poState;
  tHelperResult tResult;
  if (sRequest.size() > kMostRequestBytes) {
    tResult.eOutcome = eHelperOutcome::kNoAnswer;
    return tResult;
  }
  // A helper that ended while it waited, answered another job or was
  // killed from outside during the job is replaced and the job tried once
  // more.
  for (int nTry = 0; nTry < 2; ++nTry) {
    tResult = tHelperResult();
    if (!bStart(&tResult.sWhyNotStarted)) return tResult;
    tResult.sWhyNotStarted.clear();
    tResult.eOutcome = eHelperOutcome::kNoAnswer;
    const uint64_t uJob = ++r.uJob;

    tJob tHead;
    tHead.uHasFd = nFd >= 0 ? 1 : 0;
    tHead.uJob = uJob;
    tHead.uRequestBytes = sRequest.size();
    tHead.llCpuSeconds = rLimits.nCpuSeconds;
    tHead.llMemoryBytes = rLimits.llMemoryBytes;
    tHead.llStackBytes = rLimits.llStackBytes;
    tHead.llWallSeconds = rLimits.nWallSeconds;
    tHead.uMessageLines = rLimits.nMessageLines;
    tHead.uMessageBytes = rLimits.nMessageBytes;
    struct iovec tIo = {&tHead, sizeof tHead};
    alignas(struct cmsghdr) char acControl[CMSG_SPACE(sizeof(struct ucred)) + CMSG_SPACE(sizeof(int))];
    std::memset(acControl, 0, sizeof acControl);
    struct msghdr tMsg;
    std::memset(&tMsg, 0, sizeof tMsg);
    tMsg.msg_iov = &tIo;
    tMsg.msg_iovlen = 1;
    tMsg.msg_control = acControl;
    tMsg.msg_controllen = CMSG_SPACE(sizeof(struct ucred)) + (nFd >= 0 ? CMSG_SPACE(sizeof(int)) : 0);
    // The credentials under which the helper serves this process.
    struct cmsghdr* p = CMSG_FIRSTHDR(&tMsg);
    const struct ucred tCred = {getpid(), geteuid(), getegid()};
    p->cmsg_level = SOL_SOCKET;
    p->cmsg_type = SCM_CREDENTIALS;
    p->cmsg_len = CMSG_LEN(sizeof tCred);
    std::memcpy(CMSG_DATA(p), &tCred, sizeof tCred);
    if (nFd >= 0) {
      p = CMSG_NXTHDR(&tMsg, p);
      p->cmsg_level = SOL_SOCKET;
      p->cmsg_type = SCM_RIGHTS;
      p->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(p), &nFd, sizeof nFd);
    }
    ssize_t nDone;
    do {
      nDone = sendmsg(r.nSocket, &tMsg, MSG_NOSIGNAL);
    } while (nDone < 0 && errno == EINTR);
    // The head is far smaller than the socket's buffer, which is empty
    // between jobs: it goes whole or not at all.
    if (nDone != static_cast<ssize_t>(sizeof tHead) || !bSendAll(r.nSocket, sRequest.data(), sRequest.size())) {
      vStopState(r, true);
      continue;
    }

    // The reply: the answer, or the helper's note of how the job ended.
    // The helper keeps the wall-clock limit itself; this process waits two
    // seconds longer before it stops a helper that does not.
    const long long llDeadline =
        rLimits.nWallSeconds > 0 ? llMonotonicNs() + (rLimits.nWallSeconds + 2LL) * 1000000000LL : 0;
    tReply tRep;
    const int nHead = nReadExactly(r.nSocket, &tRep, sizeof tRep, llDeadline);
    // The keeper the helper was started by has ended by now: reaped.
    vReapLetGo();
    if (nHead == -2) {
      vStopState(r, true);
      tResult.eOutcome = eHelperOutcome::kWallClock;
      return tResult;
    }
    if (nHead != 1) {
      // The helper ended without a word: by a signal it does not catch,
      // or killed.  Killed from outside, it gets the job once more.
      vStopState(r, false);
      bool bUnknown = false;
      if (bKilledFromOutside(r, &bUnknown)) {
        tResult.eOutcome = eHelperOutcome::kKilled;
        tResult.bEndUnknown = bUnknown;
        continue;
      }
      return tResult;
    }
    if (tRep.uMagic != tReply::kMagic || tRep.uJob != uJob) {
      vStopState(r, true);
      continue;
    }
    bool bSound = tRep.uKind <= tReply::kSanitizer && tRep.uAnswerBytes <= rLimits.nAnswerBytes &&
                  tRep.auMessageBytes[0] <= rLimits.nMessageBytes && tRep.auMessageBytes[1] <= rLimits.nMessageBytes &&
                  tRep.auMessageBytes[2] <= kRawMessageBytes;
    for (int i = 0; i < 3; ++i) bSound = bSound && tRep.allCutLines[i] >= 0 && tRep.allCutBytes[i] >= 0;
    if (!bSound) {
      // An answer longer than allowed, or damaged: no answer.
      vStopState(r, true);
      return tResult;
    }
    std::string sAnswer(static_cast<size_t>(tRep.uAnswerBytes), '\0');
    bool bRead = sAnswer.empty() || nReadExactly(r.nSocket, &sAnswer[0], sAnswer.size(), llDeadline) == 1;
    for (int i = 0; i < 3 && bRead; ++i) {
      r.acMessages[i].resize(static_cast<size_t>(tRep.auMessageBytes[i]));
      bRead = r.acMessages[i].empty() ||
              nReadExactly(r.nSocket, r.acMessages[i].data(), r.acMessages[i].size(), llDeadline) == 1;
    }
    if (!bRead) {
      vStopState(r, true);
      return tResult;
    }
    // The job's messages, on this process's streams as it would have
    // written them.
    FILE* apTo[3] = {stdout, stderr, stderr};
    for (int i = 0; i < 3; ++i) {
      const std::vector<char>& ac = r.acMessages[i];
      if (!ac.empty()) std::fwrite(ac.data(), 1, ac.size(), apTo[i]);
      vCutLine(apTo[i], !ac.empty() && ac.back() != '\n', tRep.allCutLines[i], tRep.allCutBytes[i], pcWhat);
      std::fflush(apTo[i]);
      tResult.allCutLines[i < 2 ? i : 1] += tRep.allCutLines[i];
      tResult.allCutBytes[i < 2 ? i : 1] += tRep.allCutBytes[i];
    }
    switch (tRep.uKind) {
      case tReply::kAnswered:
        tResult.eOutcome = eHelperOutcome::kAnswered;
        tResult.sAnswer.swap(sAnswer);
        break;
      case tReply::kSignal:
        tResult.nSignal = tRep.nSignal;
        tResult.eOutcome = tRep.nSignal == SIGXCPU ? eHelperOutcome::kCpuLimit : eHelperOutcome::kSignal;
        break;
      case tReply::kWallClock:
        tResult.eOutcome = eHelperOutcome::kWallClock;
        break;
      case tReply::kNoMemory:
        tResult.eOutcome = eHelperOutcome::kMemoryLimit;
        break;
      case tReply::kSanitizer:
        tResult.eOutcome = eHelperOutcome::kSanitizerReport;
        break;
      default:
        tResult.eOutcome = eHelperOutcome::kNoAnswer;
        break;
    }
    // A helper that ends after this answer, or whose job did not answer,
    // is let go (it ends by itself; one that does not is stopped).
    if (tRep.uKind != tReply::kAnswered || (tRep.uFlags & tReply::kRetiring) != 0)
      vStopState(r, tRep.uKind != tReply::kAnswered);
    return tResult;
  }
  return tResult;
}
