// Starting a program through a keeper that the host cannot see, or, where
// no keeper can run, by posix_spawn; waiting for it, signalling it, and
// the keepers let go of before their end.
#include "pomrixsys_spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "pomrixsanitize.h"
#include "pomrixsys_keeper.h"

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define POMRIX_HAVE_VALGRIND_H 1
#endif
#endif

extern char** environ;

// A host built with ThreadSanitizer has its runtime, whose first function
// is this one; elsewhere the weak reference is null.
extern "C" void __tsan_init() __attribute__((weak));

using pomrix_keeper::tKeeperBlock;
using pomrix_keeper::tKeeperWord;

long long llMonotonicNs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

namespace {

// ---------------------------------------------------------------------------
// What this process has found out about the system
// ---------------------------------------------------------------------------

// Whether clone is asked for the keeper's pidfd: not once a clone with the
// flag was refused (a profile that allows only the flags it knows) or
// succeeded without writing one (Linux before 5.2 ignores the flag).
std::atomic<bool> g_bPidFdFlag{true};
// Whether waitid takes a pidfd (not on Linux 5.2 and 5.3).
std::atomic<bool> g_bWaitByPidFd{true};
// Whether signals go through pidfds: not once pidfd_send_signal was
// refused (the keeper's process id serves then).
std::atomic<bool> g_bSendByPidFd{true};
// Whether pidfd_open gives a program's pidfd (Linux 5.3 and later, where
// no profile refuses it).
std::atomic<bool> g_bPidFdOpen{true};
// Whether a waitid by pidfd has worked here: then a pidfd can be polled
// for the keeper's end (Linux 5.2 has pidfds that cannot be polled).
std::atomic<bool> g_bPollPidFd{false};
// Whether every start is a plain one from now on.
std::atomic<bool> g_bPlain{false};
// Whether the keepers close the host's descriptors with close_range: not
// once a keeper that did ended before its word (a profile that kills a
// process for the call; they list /proc/self/fd then).
std::atomic<bool> g_bByRanges{true};

// The library built with ThreadSanitizer.
constexpr bool kThreadSanitized = POMRIX_THREAD_SANITIZER != 0;

// Whether this process runs where a keeper cannot: under valgrind or
// ThreadSanitizer, or on a machine without the keeper's clone; or whether
// it is asked for plain starts (read at each start, as PATH is).
bool bPlainByItsSetting() {
  static const bool s_bTool = []() {
    return !pomrix_keeper::bKeeperBuilt() || kThreadSanitized || __tsan_init != nullptr || bRunsUnderValgrind();
  }();
  if (s_bTool) return true;
  const char* pcPlain = std::getenv("POMRIX_PLAIN_START");
  return pcPlain != nullptr && pcPlain[0] != '\0';
}

bool bPlainNow() { return g_bPlain.load() || bPlainByItsSetting(); }

}  // namespace

bool bRunsUnderValgrind() {
#ifdef POMRIX_HAVE_VALGRIND_H
  if (RUNNING_ON_VALGRIND) return true;
#endif
  // (valgrind's preload library, where its header was not at hand)
  const char* pcPreload = std::getenv("LD_PRELOAD");
  return pcPreload != nullptr && std::strstr(pcPreload, "/vgpreload") != nullptr;
}

namespace {

// ---------------------------------------------------------------------------
// The memory shared with a keeper
// ---------------------------------------------------------------------------

// A page that faults below each stack (a stack that overran would else
// write into the other), the keeper's stack, the program's, and the block.
// Each stack is 32 KiB, or a page where pages are larger (64 KiB on some
// AArch64 kernels): whole pages, so that the guard pages are where they
// are meant to be.
size_t nPageBytes() {
  static const size_t s_n = []() {
    const long l = sysconf(_SC_PAGESIZE);
    return l > 0 ? static_cast<size_t>(l) : size_t(4096);
  }();
  return s_n;
}

size_t nStackBytes() {
  const size_t nPage = nPageBytes(), nWanted = 32 * 1024;
  return (nWanted + nPage - 1) / nPage * nPage;
}

size_t nRegionBytes() {
  const size_t nPage = nPageBytes();
  return 2 * (nPage + nStackBytes()) + (sizeof(tKeeperBlock) + nPage - 1) / nPage * nPage;
}

tKeeperBlock* pNewBlock() {
  const size_t nPage = nPageBytes(), nStack = nStackBytes(), nBytes = nRegionBytes();
  void* pv = mmap(nullptr, nBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (pv == MAP_FAILED) return nullptr;
  char* pc = static_cast<char*>(pv);
  if (mprotect(pc, nPage, PROT_NONE) != 0 || mprotect(pc + nPage + nStack, nPage, PROT_NONE) != 0) {
    const int nErrno = errno;
    munmap(pv, nBytes);
    errno = nErrno;
    return nullptr;
  }
  tKeeperBlock* p = new (pc + 2 * (nPage + nStack)) tKeeperBlock;
  p->pcKeeperStack = pc + nPage + nStack;
  p->pcProgramStack = pc + 2 * (nPage + nStack);
  return p;
}

void vFreeBlock(tKeeperBlock* p) {
  if (p == nullptr) return;
  const size_t nPage = nPageBytes();
  p->~tKeeperBlock();
  munmap(reinterpret_cast<char*>(p) - 2 * (nPage + nStackBytes()), nRegionBytes());
}

const idtype_t kPidFdType = static_cast<idtype_t>(3);  // P_PIDFD

// Reaps the keeper nPid (through nPidFd, where that is still its pidfd:
// -1 else), waiting for it with bWait: 1 when reaped, with its end's code
// and status; 0 when it has not ended (without bWait); -1 when it is gone
// (a wait of the host's with __WALL took it).
int nReapKeeper(pid_t nPid, int nPidFd, bool bWait, int* pnCode, int* pnStatus) {
  for (;;) {
    siginfo_t t;
    std::memset(&t, 0, sizeof t);
    const int nFlags = WEXITED | __WALL | (bWait ? 0 : WNOHANG);
    const bool bByFd = nPidFd >= 0 && g_bWaitByPidFd.load();
    const int n = bByFd ? waitid(kPidFdType, static_cast<id_t>(nPidFd), &t, nFlags)
                        : waitid(P_PID, static_cast<id_t>(nPid), &t, nFlags);
    if (n == 0) {
      if (bByFd && !g_bPollPidFd.load()) g_bPollPidFd.store(true);
      if (t.si_pid == 0) return 0;
      *pnCode = t.si_code;
      *pnStatus = t.si_status;
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno == EINVAL && bByFd) {
      g_bWaitByPidFd.store(false);
      continue;
    }
    return -1;
  }
}

// Sleeps for a step of a wait that cannot poll a descriptor, never past
// llDeadlineNs (0: none); the steps grow from 1 ms to 20 ms.
void vSleepStep(long long llDeadlineNs, long* plStepNs) {
  long long llNs = *plStepNs;
  if (llDeadlineNs != 0) llNs = std::min(llNs, std::max(0LL, llDeadlineNs - llMonotonicNs()));
  const struct timespec t = {static_cast<time_t>(llNs / 1000000000LL), static_cast<long>(llNs % 1000000000LL)};
  nanosleep(&t, nullptr);
  *plStepNs = std::min(*plStepNs * 2, 20 * 1000000L);
}

// Milliseconds to a deadline for poll: -1 with none, 0 once past.
int nPollMs(long long llDeadlineNs) {
  if (llDeadlineNs == 0) return -1;
  const long long llLeft = llDeadlineNs - llMonotonicNs();
  return llLeft <= 0 ? 0 : static_cast<int>(std::min<long long>(llLeft / 1000000 + 1, INT_MAX));
}

// Whether the pipe nFd has no writer left (the keeper has ended), looking
// once or waiting until llDeadlineNs; what is in the pipe is read away.
bool bPipeEnded(int nFd, long long llDeadlineNs) {
  for (;;) {
    struct pollfd tPoll = {nFd, POLLIN, 0};
    const int n = poll(&tPoll, 1, nPollMs(llDeadlineNs));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return false;
    if ((tPoll.revents & POLLIN) != 0) {
      char ac[64];
      const ssize_t nGot = read(nFd, ac, sizeof ac);
      if (nGot == 0) return true;
      if (nGot > 0 || errno == EINTR || errno == EAGAIN) continue;
    }
    return true;  // POLLHUP, POLLERR, POLLNVAL
  }
}

// Whether the keeper of the pidfd nFd has ended (it can be reaped without
// waiting), looking until llDeadlineNs (0: no deadline).
bool bPidFdEnded(int nFd, long long llDeadlineNs) {
  for (;;) {
    struct pollfd tPoll = {nFd, POLLIN, 0};
    const int n = poll(&tPoll, 1, nPollMs(llDeadlineNs));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// ---------------------------------------------------------------------------
// Keepers let go of before their end, and the fork handlers
// ---------------------------------------------------------------------------

struct tRetired {
  pid_t nPid;  // the keeper, or in a plain start the program
  bool bPlain;
  int nPipe;
  tFdIdentity tPipe;
  int nPidFd;
  tFdIdentity tPidFd;
  int nProgramFd;  // the program's pidfd, to end it should its keeper be killed
  tFdIdentity tProgramFd;
  tKeeperBlock* p;
  bool bLeaving;  // asked to leave its program (bDropKeeper): it ends at once
};
// Every one let go of and not yet reaped (no bound: each holds its
// region and descriptors until it can be reaped).
std::mutex g_oRetiredMutex;
std::vector<tRetired> g_vecRetired;
std::once_flag g_oForkHandlerOnce;

// Held from the keeper's pipe to the close of the host's copy of its write
// end: a fork of another thread waits for it (its prepare handler takes
// it), so that no process made by fork ever holds a copy of the write end,
// which would hide the keeper's end.
std::mutex g_oStartWindow;

// With bWaitLeaving, a keeper asked to leave its program is waited for (a
// second at most: it ends at once).
void vReapRetired(bool bWaitLeaving = false) {
  std::lock_guard<std::mutex> oLock(g_oRetiredMutex);
  for (size_t i = 0; i < g_vecRetired.size();) {
    tRetired& r = g_vecRetired[i];
    bool bGone = false, bPidFdOurs = false;
    if (r.bPlain) {
      int nStatus = 0;
      pid_t n;
      while ((n = waitpid(r.nPid, &nStatus, WNOHANG)) < 0 && errno == EINTR) {
      }
      bGone = n != 0;
    } else {
      const bool bPipe = bFdStillOurs(r.nPipe, r.tPipe);
      // (A pidfd is known as the keeper's only until the keeper is reaped.)
      bPidFdOurs = bFdStillOurs(r.nPidFd, r.tPidFd);
      const bool bWait = bWaitLeaving && r.bLeaving && bPipe;
      if (!bPipe || bPipeEnded(r.nPipe, llMonotonicNs() + (bWait ? 1000000000LL : 0))) {
        int nCode = 0, nStatus = 0;
        const int nReaped = nReapKeeper(r.nPid, bPidFdOurs ? r.nPidFd : -1, bWait, &nCode, &nStatus);
        bGone = nReaped != 0;
        // Killed for a system call once its program ran (a profile that
        // the keeper's calls do not pass), as a keeper waited for can be:
        // plain starts from now on.
        if (nReaped == 1 && (nCode == CLD_KILLED || nCode == CLD_DUMPED) && nStatus == SIGSYS) g_bPlain.store(true);
      }
    }
    if (!bGone) {
      ++i;
      continue;
    }
    bCloseIfStillOurs(r.nPipe, r.tPipe);
    if (bPidFdOurs) close(r.nPidFd);
    if (bFdStillOurs(r.nProgramFd, r.tProgramFd)) {
      if (r.p != nullptr && r.p->nNoted.load() == 0 && r.p->nLeft.load() == 0)
        syscall(SYS_pidfd_send_signal, r.nProgramFd, SIGKILL, nullptr, 0);
      close(r.nProgramFd);
    }
    vFreeBlock(r.p);
    r = g_vecRetired.back();
    g_vecRetired.pop_back();
  }
}

// A process made by fork has no keeper of its own: its copies go.
void vForkPrepare() {
  g_oStartWindow.lock();
  g_oRetiredMutex.lock();
}
void vForkParent() {
  g_oRetiredMutex.unlock();
  g_oStartWindow.unlock();
}
void vForkChild() {
  for (const tRetired& r : g_vecRetired) {
    bCloseIfStillOurs(r.nPipe, r.tPipe);
    bCloseIfStillOurs(r.nPidFd, r.tPidFd);
    bCloseIfStillOurs(r.nProgramFd, r.tProgramFd);
    vFreeBlock(r.p);
  }
  g_vecRetired.clear();
  g_oRetiredMutex.unlock();
  g_oStartWindow.unlock();
}

// ---------------------------------------------------------------------------
// PATH
// ---------------------------------------------------------------------------

// The folders a name is looked for in when PATH is unset, or not to be
// trusted.
const char* const kSystemPath = "/bin:/usr/bin";

// The absolute folders of a PATH, joined as PATH joins them.  A folder
// that is not absolute (an empty one, ".") is taken from wherever the host
// works, which may be a folder others write: it is passed over.
std::string sAbsoluteFolders(const std::string& sPath) {
  std::string sOut;
  for (size_t nFrom = 0;;) {
    const size_t nColon = sPath.find(':', nFrom);
    const size_t nEnd = nColon == std::string::npos ? sPath.size() : nColon;
    if (nEnd > nFrom && sPath[nFrom] == '/') {
      if (!sOut.empty()) sOut += ':';
      sOut.append(sPath, nFrom, nEnd - nFrom);
    }
    if (nColon == std::string::npos) break;
    nFrom = nColon + 1;
  }
  return sOut;
}

}  // namespace

eSpawnWay eSpawnWayNow() {
  if (bPlainNow()) return eSpawnWay::kPlain;
  return g_bPidFdFlag.load() && g_bWaitByPidFd.load() ? eSpawnWay::kKeeperWithPidfd : eSpawnWay::kKeeper;
}

const char* pcSpawnWayName(eSpawnWay e) {
  switch (e) {
    case eSpawnWay::kKeeperWithPidfd:
      return "keeper with pidfd";
    case eSpawnWay::kKeeper:
      return "keeper";
    case eSpawnWay::kPlain:
      return "plain";
  }
  return "?";
}

CspawnProgram::CspawnProgram(const std::string& sProgram, const std::vector<std::string>& vecArgv,
                             bool bSearchPath, const std::vector<std::string>* pvecEnv)
    : m_sName(sProgram), m_vecArgv(vecArgv) {
  // Under secure execution the environment is the caller's, who may have
  // put a program of theirs first on PATH.
  const bool bSecure = getauxval(AT_SECURE) != 0;
  const char* pcPath = bSecure ? nullptr : std::getenv("PATH");
  const std::string sFolders = pcPath != nullptr ? sAbsoluteFolders(pcPath) : kSystemPath;
  if (!sProgram.empty() && (!bSearchPath || sProgram.find('/') != std::string::npos)) {
    m_vecFiles.push_back(sProgram);
  } else if (!sProgram.empty()) {
    for (size_t nFrom = 0; nFrom < sFolders.size();) {
      size_t nColon = sFolders.find(':', nFrom);
      if (nColon == std::string::npos) nColon = sFolders.size();
      m_vecFiles.push_back(sFolders.substr(nFrom, nColon - nFrom) + "/" + sProgram);
      nFrom = nColon + 1;
    }
  }
  for (std::string& s : m_vecFiles) m_apcFiles.push_back(&s[0]);
  for (std::string& s : m_vecArgv) m_apcArgv.push_back(&s[0]);
  m_apcArgv.push_back(nullptr);
  if (pvecEnv != nullptr) {
    m_bOwnEnv = true;
    m_vecEnv = *pvecEnv;
  } else if (pcPath == nullptr || sFolders != pcPath) {
    // This process's environment with the PATH of the search: a program
    // that looks up others (a shell script such as zcat or gunzip) finds
    // them where this process found it.
    m_bOwnEnv = true;
    for (char** pp = environ; pp != nullptr && *pp != nullptr; ++pp)
      if (std::strncmp(*pp, "PATH=", 5) != 0) m_vecEnv.push_back(*pp);
    m_vecEnv.push_back("PATH=" + sFolders);
  }
  if (m_bOwnEnv) {
    for (std::string& s : m_vecEnv) m_apcEnv.push_back(&s[0]);
    m_apcEnv.push_back(nullptr);
  }
}

// ---------------------------------------------------------------------------
// The start
// ---------------------------------------------------------------------------

CchildProcess::~CchildProcess() {
  vDropEnded();
  if (!m_bRunning) return;
  bSignal(SIGKILL);
  if (!bWaitEnd(llMonotonicNs() + 2000000000LL)) vLetGo();
}

int CchildProcess::nStart(const CspawnProgram& rProgram, const tSpawnFd* atFds, int nFds, long long llDeadlineNs,
                          bool bKeeperMayLeave) {
  std::call_once(g_oForkHandlerOnce, []() { pthread_atfork(vForkPrepare, vForkParent, vForkChild); });
  vReapRetired();
  if (m_bRunning) return EBUSY;
  if (nFds < 0 || nFds > kMostSpawnFds || rProgram.m_vecArgv.empty()) return EINVAL;
  if (rProgram.m_apcFiles.empty()) return ENOENT;
  for (int i = 0; i < nFds; ++i) {
    if (atFds[i].nChild < 0 || atFds[i].nChild > 1023 || (atFds[i].nParent < 0 && atFds[i].nParent != kSpawnDevNull))
      return EINVAL;
    for (int j = 0; j < i; ++j)
      if (atFds[j].nChild == atFds[i].nChild) return EINVAL;
  }
  vDropEnded();
  m_nExitStatus = -1;
  m_nEndSignal = 0;
  m_nKeeperSignal = 0;
  m_bMayLeave = bKeeperMayLeave;
  if (!bPlainNow()) {
    eLost e = eLost::kNot;
    bool bByRanges = g_bByRanges.load();
    int nErr = nStartByKeeper(rProgram, atFds, nFds, llDeadlineNs, bByRanges, &e);
    if (e == eLost::kEndedBeforeItsWord && bByRanges) {
      // Perhaps killed for its close_range: once more with the listing.
      g_bByRanges.store(false);
      nErr = nStartByKeeper(rProgram, atFds, nFds, llDeadlineNs, false, &e);
    }
    if (e == eLost::kNot) return nErr;
    // No keeper can run here (the clone was refused, or the keeper ended
    // before its word): plain starts from now on.
    g_bPlain.store(true);
  }
  return nStartPlain(rProgram, atFds, nFds, llDeadlineNs);
}

int CchildProcess::nStartByKeeper(const CspawnProgram& rProgram, const tSpawnFd* atFds, int nFds,
                                  long long llDeadlineNs, bool bByRanges, eLost* peLost) {
  *peLost = eLost::kNot;
  int nHigh = 3;
  for (int i = 0; i < nFds; ++i) nHigh = std::max(nHigh, atFds[i].nChild + 1);
  tKeeperBlock* p = pNewBlock();
  if (p == nullptr) return errno != 0 ? errno : ENOMEM;
  p->apcFiles = rProgram.m_apcFiles.data();
  p->nFiles = static_cast<int>(rProgram.m_apcFiles.size());
  p->apcArgv = rProgram.m_apcArgv.data();
  p->apcEnv = rProgram.m_bOwnEnv ? rProgram.m_apcEnv.data() : environ;
  for (int i = 0; i < nFds; ++i) p->atFds[i] = atFds[i];
  p->nFds = nFds;
  p->nHigh = nHigh;
  p->nByRanges = bByRanges ? 1 : 0;
  p->nHostPid = static_cast<int>(getpid());
  p->nDeathSignal = m_bMayLeave ? 0 : 1;

  // The pipe, the clone and the close of this process's write end, with
  // every signal blocked (the keeper starts so, and keeps them so) and no
  // fork of another thread in between.
  int nRead = -1, nErr = 0, nPidFd = -1;
  long lKeeper = -EAGAIN;
  bool bFlag = g_bPidFdFlag.load(), bRefused = false;
  {
    uint64_t uMask = 0;
    pomrix_keeper::vBlockEverySignal(&uMask);
    g_oStartWindow.lock();
    const CstandardNumbersHeld oHeld;  // the pipe and the keeper's pidfd
    int anPipe[2] = {-1, -1};
    if (pipe2(anPipe, O_CLOEXEC) != 0) {
      nErr = errno;
    } else {
      nRead = nFdOffStandard(anPipe[0]);
      if (nRead < 0) nErr = errno;
      // The write end above every number the program is given, so that
      // the program's copy lasts until its exec.
      p->nWordFd = fcntl(anPipe[1], F_DUPFD_CLOEXEC, nHigh);
      if (p->nWordFd < 0 && nErr == 0) nErr = errno;
      close(anPipe[1]);
    }
    // A filter that could not be built whole fails the start: no keeper
    // runs with a part of its confinement.
    if (nErr == 0 && !pomrix_keeper::bMakeKeeperFilter(p)) nErr = EINVAL;
    if (nErr == 0) {
      lKeeper = pomrix_keeper::lCloneKeeper(p, bFlag, &nPidFd);
      if (bFlag && (lKeeper == -EINVAL || lKeeper == -EPERM || lKeeper == -ENOSYS)) {
        // A profile that allows only the flags it knows.
        g_bPidFdFlag.store(false);
        bFlag = false;
        nPidFd = -1;
        lKeeper = pomrix_keeper::lCloneKeeper(p, false, &nPidFd);
      }
      if (lKeeper < 0) nErr = static_cast<int>(-lKeeper);
      // A clone refused for what it is (not for want of memory or
      // processes) leaves the plain start.
      bRefused = lKeeper < 0 && nErr != EAGAIN && nErr != ENOMEM;
    }
    if (p->nWordFd >= 0) close(p->nWordFd);
    g_oStartWindow.unlock();
    pomrix_keeper::vRestoreSignals(uMask);
  }
  if (nErr != 0) {
    if (nRead >= 0) close(nRead);
    vFreeBlock(p);
    *peLost = bRefused ? eLost::kRefused : eLost::kNot;
    return nErr;
  }
  if (bFlag && nPidFd < 0) g_bPidFdFlag.store(false);  // the kernel ignored the flag
  m_pShared = p;
  m_bRunning = true;
  m_bPlain = false;
  m_nKeeperPid = static_cast<pid_t>(lKeeper);
  m_nPipe = nRead;
  m_tPipe = tFdIdentityOf(nRead);
  m_nPidFd = nPidFd >= 0 ? nFdOffStandard(nPidFd) : -1;
  m_tPidFd = tPidFdIdentityOf(m_nPidFd, lKeeper);

  // The keeper's word: the program runs, or could not be started.  Past
  // the deadline the keeper is stopped, and its program with it.
  tKeeperWord tWord = {0, 0};
  size_t nGot = 0;
  bool bStopped = false, bEnded = false;
  long long llUntil = llDeadlineNs;
  for (;;) {
    struct pollfd tPoll = {m_nPipe, POLLIN, 0};
    const int n = poll(&tPoll, 1, nPollMs(llUntil));
    if (n < 0 && errno != EINTR) {
      nErr = errno;
      break;
    }
    if (n > 0) {
      const ssize_t nRead = read(m_nPipe, reinterpret_cast<char*>(&tWord) + nGot, sizeof tWord - nGot);
      if (nRead > 0) nGot += static_cast<size_t>(nRead);
      if (nGot == sizeof tWord) break;
      if (nRead == 0) {
        bEnded = true;
        break;
      }
      continue;
    }
    if (n < 0 || llUntil == 0 || llMonotonicNs() < llUntil) continue;
    if (bStopped) break;
    bSendToKeeper(SIGKILL, nullptr);
    bStopped = true;
    llUntil = llMonotonicNs() + 2000000000LL;
  }
  if (nGot == sizeof tWord && tWord.nKind == pomrix_keeper::kProgramRuns && !bStopped && nErr == 0) {
    m_nPid = p->nProgramPid.load();
    vTakeProgramFd();
    return 0;
  }
  if (nErr == 0) nErr = bStopped ? ETIMEDOUT : nGot == sizeof tWord ? tWord.nErrno : 0;
  if (nErr == 0 && bEnded) {
    // The keeper ended before its word, not by this process's hand: a
    // profile that kills a process for a call it makes first (SIGSYS), or
    // a kill from outside.
    *peLost = eLost::kEndedBeforeItsWord;
  }
  if (nErr == 0) nErr = ECHILD;
  // What is left to wait for ends at once: the keeper ends after a failed
  // start, or was killed, and its program with it.
  m_bBeforeWord = true;
  if (!bWaitEnd(llMonotonicNs() + 2000000000LL)) vLetGo();
  m_bBeforeWord = false;
  // Only the system's kill for a call (SIGSYS) tells of a profile; another
  // end (SIGKILL from a supervisor or the OOM killer) fails this start
  // alone, and changes nothing of how later ones are made.
  if (*peLost == eLost::kEndedBeforeItsWord && m_nKeeperSignal != SIGSYS) *peLost = eLost::kNot;
  m_nPid = -1;
  return nErr;
}

int CchildProcess::nStartPlain(const CspawnProgram& rProgram, const tSpawnFd* atFds, int nFds,
                               long long llDeadlineNs) {
  int nHigh = 3;
  for (int i = 0; i < nFds; ++i) nHigh = std::max(nHigh, atFds[i].nChild + 1);
  // Copies of the sources above every child number, closed on exec; a
  // standard descriptor not given and not open is /dev/null.
  int anCopy[kMostSpawnFds + 3];
  int anTo[kMostSpawnFds + 3];
  int nCopies = 0;
  int nErr = 0;
  int nNull = -1;
  const auto DevNull = [&]() {
    if (nNull < 0) {
      const int n = nOpenKept("/dev/null", O_RDWR);
      if (n >= 0) {
        nNull = fcntl(n, F_DUPFD_CLOEXEC, nHigh);
        close(n);
      }
      if (nNull < 0 && nErr == 0) nErr = errno;
    }
    return nNull;
  };
  bool abGiven[3] = {false, false, false};
  for (int i = 0; i < nFds && nErr == 0; ++i) {
    const int nFrom = atFds[i].nParent == kSpawnDevNull ? DevNull() : atFds[i].nParent;
    if (nFrom < 0) break;
    const int n = fcntl(nFrom, F_DUPFD_CLOEXEC, nHigh);
    if (n < 0) {
      nErr = errno;
      break;
    }
    anCopy[nCopies] = n;
    anTo[nCopies++] = atFds[i].nChild;
    if (atFds[i].nChild < 3) abGiven[atFds[i].nChild] = true;
  }
  for (int nStd = 0; nStd < 3 && nErr == 0; ++nStd) {
    if (abGiven[nStd]) continue;
    if (pomrix_keeper::bStandardKept(fcntl(nStd, F_GETFD))) continue;
    const int n = DevNull();
    if (n < 0) break;
    anCopy[nCopies] = n;
    anTo[nCopies++] = nStd;
  }
  posix_spawn_file_actions_t tActions;
  posix_spawnattr_t tAttr;
  bool bActions = false, bAttr = false;
  if (nErr == 0) nErr = posix_spawn_file_actions_init(&tActions);
  bActions = nErr == 0;
  // Every other descriptor of this process that an exec keeps is closed:
  // in the child, by the C library (glibc 2.34 and later: close_range, or
  // its own listing), once the copies are in place, so that one another
  // thread opens meanwhile never reaches the program; elsewhere, and where
  // a profile kills a process for close_range, the ones open as
  // /proc/self/fd lists them here.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  const bool bCloseFrom = g_bByRanges.load();
#else
  const bool bCloseFrom = false;
#endif
  for (int n = 3; bCloseFrom && n < nHigh && nErr == 0; ++n) {
    bool bGiven = false;
    for (int i = 0; i < nCopies && !bGiven; ++i) bGiven = anTo[i] == n;
    if (!bGiven) nErr = posix_spawn_file_actions_addclose(&tActions, n);
  }
  if (nErr == 0 && !bCloseFrom) {
    const auto CloseInChild = [&](int n) {
      if (n < 3 || nErr != 0) return;
      for (int i = 0; i < nCopies; ++i)
        if (anTo[i] == n) return;
      const int nFlags = fcntl(n, F_GETFD);
      if (nFlags < 0 || (nFlags & FD_CLOEXEC) != 0) return;
      // (A number past a descriptor limit lowered since it was opened is
      // refused here, and stays open: the start goes on.)
      if (posix_spawn_file_actions_addclose(&tActions, n) == ENOMEM) nErr = ENOMEM;
    };
    if (DIR* pDir = pOpendirKept("/proc/self/fd")) {
      const int nDirFd = dirfd(pDir);
      while (const dirent* pEntry = readdir(pDir)) {
        char* pcEnd = nullptr;
        const long l = std::strtol(pEntry->d_name, &pcEnd, 10);
        if (pcEnd == pEntry->d_name || *pcEnd != '\0' || l < 0 || l > INT_MAX || l == nDirFd) continue;
        CloseInChild(static_cast<int>(l));
      }
      closedir(pDir);
    } else {
      struct rlimit tLimit;
      const long lMost = getrlimit(RLIMIT_NOFILE, &tLimit) == 0 && tLimit.rlim_cur != RLIM_INFINITY
                             ? static_cast<long>(std::min<rlim_t>(tLimit.rlim_cur, 65536))
                             : 65536;
      for (long n = 3; n < lMost; ++n) CloseInChild(static_cast<int>(n));
    }
  }
  for (int i = 0; i < nCopies && nErr == 0; ++i) nErr = posix_spawn_file_actions_adddup2(&tActions, anCopy[i], anTo[i]);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  if (nErr == 0 && bCloseFrom) nErr = posix_spawn_file_actions_addclosefrom_np(&tActions, nHigh);
#endif
  if (nErr == 0) nErr = posix_spawnattr_init(&tAttr);
  bAttr = bActions && nErr == 0;
  if (nErr == 0) {
    // Every signal at its default but SIGHUP, SIGINT and SIGQUIT where
    // this process ignores them; none blocked.
    sigset_t tDefault, tNone;
    sigemptyset(&tDefault);
    sigemptyset(&tNone);
    for (int n = 1; n < NSIG; ++n) {
      if (n == SIGKILL || n == SIGSTOP) continue;
      if (pomrix_keeper::bKeptIgnored(n)) {
        struct sigaction tNow;
        if (sigaction(n, nullptr, &tNow) == 0 && tNow.sa_handler == SIG_IGN) continue;
      }
      sigaddset(&tDefault, n);  // (refused for the C library's own signals, which it resets itself)
    }
#ifdef __GLIBC__
    // The C library's own two (32 and 33), which its sigaddset refuses and
    // its posix_spawn would leave ignored in the program: set in the set's
    // words as the kernel lays them out, bit n - 1 for signal n.
    unsigned long* puWords = reinterpret_cast<unsigned long*>(&tDefault);
    const unsigned kBits = 8 * sizeof(unsigned long);
    for (unsigned n : {32u, 33u}) puWords[(n - 1) / kBits] |= 1UL << ((n - 1) % kBits);
#endif
    nErr = posix_spawnattr_setsigdefault(&tAttr, &tDefault);
    if (nErr == 0) nErr = posix_spawnattr_setsigmask(&tAttr, &tNone);
    if (nErr == 0) nErr = posix_spawnattr_setflags(&tAttr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  pid_t nPid = -1;
  if (nErr == 0) {
    char* const* apcEnv = rProgram.m_bOwnEnv ? rProgram.m_apcEnv.data() : environ;
    bool bAccess = false;
    nErr = ENOENT;
    for (char* pcFile : rProgram.m_apcFiles) {
      // Each file is looked at here first: where posix_spawn cannot tell
      // a failed exec (under valgrind, which makes its start a fork), a
      // file that is not there would seem to start, and end with 127.
      struct stat tFile;
      if (stat(pcFile, &tFile) != 0) {
        nErr = errno;
        continue;
      }
      if (!S_ISREG(tFile.st_mode) || faccessat(AT_FDCWD, pcFile, X_OK, AT_EACCESS) != 0) {
        bAccess = true;
        nErr = EACCES;
        continue;
      }
      const int n = posix_spawn(&nPid, pcFile, &tActions, &tAttr, rProgram.m_apcArgv.data(), apcEnv);
      if (n == EACCES) bAccess = true;
      nErr = n;
      if (!pomrix_keeper::bTryNextFile(n)) break;
    }
    nErr = static_cast<int>(pomrix_keeper::lStartErrno(nErr, bAccess));
  }
  if (bAttr) posix_spawnattr_destroy(&tAttr);
  if (bActions) posix_spawn_file_actions_destroy(&tActions);
  for (int i = 0; i < nCopies; ++i)
    if (anCopy[i] != nNull) close(anCopy[i]);
  if (nNull >= 0) close(nNull);
  if (nErr != 0) return nErr;
  m_bRunning = true;
  m_bPlain = true;
  m_nPid = nPid;
  // posix_spawn returns once the program's exec is done: a start that took
  // past its deadline is stopped all the same.
  if (llDeadlineNs != 0 && llMonotonicNs() > llDeadlineNs) {
    bSignal(SIGKILL);
    if (!bWaitEnd(llMonotonicNs() + 2000000000LL)) vLetGo();
    m_nPid = -1;
    return ETIMEDOUT;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Waiting and signalling
// ---------------------------------------------------------------------------

int CchildProcess::nWaitFd() const {
  if (m_bDetached) return m_bRunning && bFdStillOurs(m_nProgramFd, m_tProgramFd) ? m_nProgramFd : -1;
  return m_bRunning && !m_bPlain && bFdStillOurs(m_nPipe, m_tPipe) ? m_nPipe : -1;
}

// The program's pidfd, taken while its number is surely its own: the
// keeper has not begun to reap it (pidfd_open comes first, the look at the
// keeper's note after).
void CchildProcess::vTakeProgramFd() {
  if (!g_bPidFdOpen.load()) return;
  // (Closed on exec: pidfd_open makes it so; never at 0-2.)
  const int nFd = nOpenedKept([this] { return static_cast<int>(syscall(SYS_pidfd_open, m_nPid, 0)); });
  if (nFd < 0) {
    if (errno == ENOSYS || errno == EPERM || errno == EINVAL) g_bPidFdOpen.store(false);
    return;
  }
  if (m_pShared->nReaping.load() == 0) {
    m_tProgramFd = tPidFdIdentityOf(nFd, m_nPid);
    if (m_tProgramFd.bKnown) {
      m_nProgramFd = nFd;
      return;
    }
  }
  close(nFd);
}

// A keeper that ended without its program's end (killed from outside):
// its program, which may not have ended with it (a system that refuses
// PR_SET_PDEATHSIG, a set-user-ID program, a start whose keeper may
// leave), is ended through its pidfd.
void CchildProcess::vEndOrphan() {
  if (m_pShared == nullptr || m_pShared->nNoted.load() != 0 || m_pShared->nLeft.load() != 0) return;
  if (bFdStillOurs(m_nProgramFd, m_tProgramFd)) syscall(SYS_pidfd_send_signal, m_nProgramFd, SIGKILL, nullptr, 0);
}

namespace {

// A request to a keeper: its asking signal, queued from this process,
// with nValue (a signal to send its program, or kAskLeave).
siginfo_t tAskOfKeeper(int nValue) {
  siginfo_t tInfo;
  std::memset(&tInfo, 0, sizeof tInfo);
  tInfo.si_signo = pomrix_keeper::kAskSignal;
  tInfo.si_code = SI_QUEUE;
  tInfo.si_pid = getpid();
  tInfo.si_uid = getuid();
  tInfo.si_value.sival_int = nValue;
  return tInfo;
}

}  // namespace

bool CchildProcess::bDropKeeper() {
  if (!m_bRunning || m_bPlain || m_bDetached || m_pShared == nullptr || m_pShared->nDeathSignal != 0) return false;
  // A subreaper host, or process 1 of its namespace, would inherit it.
  int nSubreaper = 0;
  if (getpid() == 1 || prctl(PR_GET_CHILD_SUBREAPER, &nSubreaper) != 0 || nSubreaper != 0) return false;
  if (!g_bSendByPidFd.load() || !bFdStillOurs(m_nProgramFd, m_tProgramFd) || !bFdStillOurs(m_nPipe, m_tPipe))
    return false;
  // Signals must reach it through its pidfd (signal 0: only the check).
  if (syscall(SYS_pidfd_send_signal, m_nProgramFd, 0, nullptr, 0) != 0) return false;
  siginfo_t tInfo = tAskOfKeeper(pomrix_keeper::kAskLeave);
  if (!bSendToKeeper(pomrix_keeper::kAskSignal, &tInfo)) return false;
  // It ends at once, and is reaped as those let go of are (at the next
  // start, or vReapLetGo), its block freed then: nothing here waits for it.
  {
    std::lock_guard<std::mutex> oLock(g_oRetiredMutex);
    try {
      g_vecRetired.push_back(
          {m_nKeeperPid, false, m_nPipe, m_tPipe, m_nPidFd, m_tPidFd, -1, tFdIdentity(), m_pShared, true});
    } catch (const std::bad_alloc&) {
      // (No memory for the note: its block and descriptors stay.)
    }
  }
  m_pShared = nullptr;
  m_nPipe = m_nPidFd = -1;
  m_tPipe = m_tPidFd = tFdIdentity();
  m_nKeeperPid = -1;
  m_bDetached = true;
  return true;
}

void vReapLetGo() { vReapRetired(true); }

namespace {

// What the kernel keeps of a process for its pidfd (the fields up to the
// exit status, as Linux 6.15 lays them out).
struct tPidFdInfo {
  uint64_t uMask;
  uint64_t uCgroup;
  uint32_t auIds[11];
  int32_t nExitStatus;
};
static_assert(sizeof(tPidFdInfo) == 64, "the kernel's first layout");
const unsigned long kPidFdGetInfo = _IOWR(0xFF, 11, tPidFdInfo);
const uint64_t kPidFdInfoExit = 1u << 3;

// How the process of the pidfd nFd, which has ended, ended (a wait
// status), once its parent has reaped it: false where the kernel keeps no
// such note, or, with bWait, its parent has not reaped it within two
// seconds (without, at once).
bool bPidFdExitStatus(int nFd, bool bWait, int* pnStatus) {
  const long long llUntil = llMonotonicNs() + (bWait ? 2000000000LL : 0);
  long lStep = 200000L;
  for (;;) {
    tPidFdInfo t;
    std::memset(&t, 0, sizeof t);
    t.uMask = kPidFdInfoExit;
    if (ioctl(nFd, kPidFdGetInfo, &t) != 0 && errno != ESRCH) return false;
    if ((t.uMask & kPidFdInfoExit) != 0) {
      *pnStatus = t.nExitStatus;
      return true;
    }
    if (llMonotonicNs() >= llUntil) return false;
    vSleepStep(llUntil, &lStep);
  }
}

}  // namespace

bool CchildProcess::bWaitWithoutKeeper(long long llDeadlineNs) {
  int nEnded = -1;
  tFdIdentity tEnded;
  if (bFdStillOurs(m_nProgramFd, m_tProgramFd)) {
    if (!bPidFdEnded(m_nProgramFd, llDeadlineNs)) return false;
    nEnded = m_nProgramFd;
    tEnded = m_tProgramFd;
  }
  // (Else this process closed the number: the program's end cannot be
  // followed, and is not known.)
  vClear();
  // How it ended is looked up when asked for: its new parent reaps it in
  // its own time.
  m_nEndedFd = nEnded;
  m_tEndedFd = tEnded;
  return true;
}

void CchildProcess::vFetchEnd() const {
  if (m_nEndedFd < 0) return;
  int nStatus = 0;
  if (bFdStillOurs(m_nEndedFd, m_tEndedFd)) {
    if (bPidFdExitStatus(m_nEndedFd, true, &nStatus)) {
      if (WIFEXITED(nStatus)) m_nExitStatus = WEXITSTATUS(nStatus);
      else if (WIFSIGNALED(nStatus)) m_nEndSignal = WTERMSIG(nStatus);
    }
    close(m_nEndedFd);
  }
  m_nEndedFd = -1;
  m_tEndedFd = tFdIdentity();
}

void CchildProcess::vDropEnded() {
  bCloseIfStillOurs(m_nEndedFd, m_tEndedFd);
  m_nEndedFd = -1;
  m_tEndedFd = tFdIdentity();
}

bool CchildProcess::bKeeperAlive() const {
  if (bFdStillOurs(m_nPipe, m_tPipe)) {
    struct pollfd tPoll = {m_nPipe, POLLIN, 0};
    return poll(&tPoll, 1, 0) == 0;
  }
  // Without the pipe (the host closed its number): whether it is still
  // this process's child, not yet reaped.
  siginfo_t t;
  std::memset(&t, 0, sizeof t);
  return waitid(P_PID, static_cast<id_t>(m_nKeeperPid), &t, WEXITED | WNOHANG | WNOWAIT | __WALL) == 0 &&
         t.si_pid == 0;
}

bool CchildProcess::bWaitEnd(long long llDeadlineNs) {
  if (!m_bRunning) return true;
  if (m_bPlain) return bWaitPlain(llDeadlineNs);
  if (m_bDetached) return bWaitWithoutKeeper(llDeadlineNs);
  const int nPidFd = bFdStillOurs(m_nPidFd, m_tPidFd) ? m_nPidFd : -1;
  int nCode = 0, nStatus = 0, nReaped = 0;
  if (nPidFd >= 0 && g_bPollPidFd.load()) {
    // The pidfd is readable once the keeper has ended and can be reaped
    // (the pipe ends a little before, as its descriptors close, and a wait
    // then could find it not ended yet).
    if (!bPidFdEnded(nPidFd, llDeadlineNs)) return false;
    nReaped = nReapKeeper(m_nKeeperPid, nPidFd, true, &nCode, &nStatus);
  } else if (bFdStillOurs(m_nPipe, m_tPipe)) {
    // The pipe ends as the keeper does; then it is reaped at once.
    if (!bPipeEnded(m_nPipe, llDeadlineNs)) return false;
    nReaped = nReapKeeper(m_nKeeperPid, nPidFd, true, &nCode, &nStatus);
  } else {
    long lStep = 1000000L;
    while ((nReaped = nReapKeeper(m_nKeeperPid, nPidFd, false, &nCode, &nStatus)) == 0) {
      if (llDeadlineNs != 0 && llMonotonicNs() >= llDeadlineNs) return false;
      vSleepStep(llDeadlineNs, &lStep);
    }
  }
  vNoteKeeperEnd(nReaped == 1 ? nCode : 0, nReaped == 1 ? nStatus : 0);
  vEndOrphan();
  vRelease(nPidFd >= 0);
  return true;
}

bool CchildProcess::bWaitPlain(long long llDeadlineNs) {
  long lStep = 1000000L;
  for (;;) {
    int nStatus = 0;
    const pid_t n = waitpid(m_nPid, &nStatus, llDeadlineNs != 0 ? WNOHANG : 0);
    if (n == m_nPid) {
      if (WIFEXITED(nStatus)) m_nExitStatus = WEXITSTATUS(nStatus);
      else if (WIFSIGNALED(nStatus)) m_nEndSignal = WTERMSIG(nStatus);
      break;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;  // the host took its status
    if (llMonotonicNs() >= llDeadlineNs) return false;
    vSleepStep(llDeadlineNs, &lStep);
  }
  vRelease(false);
  return true;
}

void CchildProcess::vNoteKeeperEnd(int nKeeperCode, int nKeeperStatus) {
  if (nKeeperCode == CLD_KILLED || nKeeperCode == CLD_DUMPED) m_nKeeperSignal = nKeeperStatus;
  if (m_pShared->nNoted.load() != 0) {
    const siginfo_t& t = m_pShared->tEnd;
    if (t.si_code == CLD_EXITED) m_nExitStatus = t.si_status;
    else if (t.si_code == CLD_KILLED || t.si_code == CLD_DUMPED) m_nEndSignal = t.si_status;
    return;
  }
  if (nKeeperCode == CLD_KILLED || nKeeperCode == CLD_DUMPED) {
    // Killed for a system call once its program ran: a profile that the
    // keeper's calls do not pass (the keeper's own filter allows what it
    // calls).  Plain starts from now on.  (Before its word, the start
    // decides.)
    if (nKeeperStatus == SIGSYS && !m_bBeforeWord) g_bPlain.store(true);
  }
}

bool CchildProcess::bSignal(int nSignal) {
  if (!m_bRunning || nSignal <= 0) return false;
  if (m_bDetached)
    return bFdStillOurs(m_nProgramFd, m_tProgramFd) &&
           syscall(SYS_pidfd_send_signal, m_nProgramFd, nSignal, nullptr, 0) == 0;
  if (m_bPlain) {
    // Only while it is this process's child that no wait has taken.
    siginfo_t t;
    std::memset(&t, 0, sizeof t);
    if (waitid(P_PID, static_cast<id_t>(m_nPid), &t, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return kill(m_nPid, nSignal) == 0;
  }
  // One queued signal a request, its value the signal to send: a second
  // request before the keeper has taken the first is sent after it.
  siginfo_t tInfo = tAskOfKeeper(nSignal);
  return bSendToKeeper(pomrix_keeper::kAskSignal, &tInfo);
}

bool CchildProcess::bSendToKeeper(int nSignal, siginfo_t* pInfo) {
  if (g_bSendByPidFd.load() && bFdStillOurs(m_nPidFd, m_tPidFd)) {
    if (syscall(SYS_pidfd_send_signal, m_nPidFd, nSignal, pInfo, 0) == 0) return true;
    if (errno != EPERM && errno != ENOSYS && errno != EINVAL) return false;
    // A profile that grants clone's pidfd but refuses the call on it (as
    // container profiles before 2020 did): by the process id from now on.
    g_bSendByPidFd.store(false);
  }
  // By its number only while it runs: it is then this process's child,
  // which nothing else waits for.
  if (!bKeeperAlive()) return false;
  return pInfo != nullptr ? syscall(SYS_rt_sigqueueinfo, m_nKeeperPid, nSignal, pInfo) == 0
                          : kill(m_nKeeperPid, nSignal) == 0;
}

void CchildProcess::vLetGo() {
  if (!m_bRunning || bWaitEnd(llMonotonicNs())) return;
  if (m_bDetached) {
    // Not this process's child: nothing to wait for.
    bCloseIfStillOurs(m_nProgramFd, m_tProgramFd);
    vClear();
    return;
  }
  {
    std::lock_guard<std::mutex> oLock(g_oRetiredMutex);
    try {
      g_vecRetired.push_back({m_bPlain ? m_nPid : m_nKeeperPid, m_bPlain, m_nPipe, m_tPipe, m_nPidFd, m_tPidFd,
                              m_nProgramFd, m_tProgramFd, m_pShared, false});
    } catch (const std::bad_alloc&) {
      // (With no memory for the note, the keeper's memory and descriptors
      // stay as they are: freeing them before it ends would pull its stack
      // away.)
    }
  }
  vClear();
}

void CchildProcess::vForgetAfterFork() {
  vDropEnded();
  if (!m_bRunning) return;
  bCloseIfStillOurs(m_nPipe, m_tPipe);
  bCloseIfStillOurs(m_nPidFd, m_tPidFd);
  bCloseIfStillOurs(m_nProgramFd, m_tProgramFd);
  vFreeBlock(m_pShared);
  vClear();
}

int CchildProcess::nResult() const {
  vFetchEnd();
  if (m_nExitStatus >= 0) return m_nExitStatus;
  if (m_nEndSignal > 0) return 128 + m_nEndSignal;
  return -1;
}

void CchildProcess::vRelease(bool bPidFdOurs) {
  bCloseIfStillOurs(m_nPipe, m_tPipe);
  if (bPidFdOurs) close(m_nPidFd);
  bCloseIfStillOurs(m_nProgramFd, m_tProgramFd);
  vFreeBlock(m_pShared);
  vClear();
}

void CchildProcess::vClear() {
  m_pShared = nullptr;
  m_bRunning = false;
  m_bPlain = false;
  m_nPid = -1;
  m_nKeeperPid = -1;
  m_nPipe = -1;
  m_nPidFd = -1;
  m_nProgramFd = -1;
  m_bDetached = false;
  m_tPipe = tFdIdentity();
  m_tPidFd = tFdIdentity();
  m_tProgramFd = tFdIdentity();
}
