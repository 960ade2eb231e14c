// Starting a program through a keeper that the host cannot see.
#include "pomrixsys_spawn.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "pomrixsys_fd.h"

extern char** environ;

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif

long long llMonotonicNs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// ---------------------------------------------------------------------------
// The keeper's and the program's code
// ---------------------------------------------------------------------------
//
// The keeper runs beside the host's threads in the host's memory, and the
// program until its exec as well, both with the thread-local storage of
// the thread that started them: they call no function of the C library
// that could set errno or take a lock (the system is called directly), and
// none of the sanitizers' (their code is not instrumented).  Until the
// keeper has told the host that the program runs, the starting thread
// waits with every signal held back, as a vfork's parent does; the few
// calls of the C library there (clone) are made then.

#define POMRIX_SPAWN_CODE __attribute__((no_sanitize("address", "undefined"), noinline))
#define POMRIX_SPAWN_INLINE __attribute__((no_sanitize("address", "undefined"), always_inline)) inline

namespace {

// A system call without the C library: its result, or minus its errno.
#if defined(__x86_64__)
POMRIX_SPAWN_INLINE long lSys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  long lResult;
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  __asm__ volatile("syscall"
                   : "=a"(lResult)
                   : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                   : "rcx", "r11", "memory");
  return lResult;
}
#elif defined(__aarch64__)
POMRIX_SPAWN_INLINE long lSys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  register long x8 __asm__("x8") = n;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
  return x0;
}
#else
// Elsewhere through syscall(), which sets errno on a failure: a failing
// call of the keeper's may then change the errno of the starting thread.
POMRIX_SPAWN_INLINE long lSys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  const long l = syscall(n, a, b, c, d, e);
  return l == -1 ? -errno : l;
}
#endif

// The kernel's sigaction of SIG_DFL, no flags and an empty mask, and an
// empty signal set: all zero, whatever the architecture's layout.
const unsigned long kZeroes[4] = {0, 0, 0, 0};
const long kSigsetBytes = 8;

const int kMostKeptFds = kMostSpawnFds + 4;

// What the keeper may still do once its program runs: wait for it, send
// it a signal, read its own descriptors, tell the host and end.  It shares
// the host's memory, under the credentials the host had when it started
// it: a host that has given up privileges since (root that became another
// user) could rewrite the keeper's code, and the keeper must not then be
// able to do what the host no longer may.  Any other call ends it.
#if defined(__x86_64__) || defined(__aarch64__)
#if defined(__x86_64__)
const unsigned kKeeperArch = AUDIT_ARCH_X86_64;
#else
const unsigned kKeeperArch = AUDIT_ARCH_AARCH64;
#endif
#define POMRIX_KEEPER_ALLOWS(n) BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (n), 0, 1), BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)
const struct sock_filter kKeeperCalls[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kKeeperArch, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
    POMRIX_KEEPER_ALLOWS(SYS_ppoll),
    POMRIX_KEEPER_ALLOWS(SYS_read),
    POMRIX_KEEPER_ALLOWS(SYS_write),
    POMRIX_KEEPER_ALLOWS(SYS_close),
    POMRIX_KEEPER_ALLOWS(SYS_pidfd_send_signal),
    POMRIX_KEEPER_ALLOWS(SYS_waitid),
    POMRIX_KEEPER_ALLOWS(SYS_restart_syscall),
    POMRIX_KEEPER_ALLOWS(SYS_exit),
    POMRIX_KEEPER_ALLOWS(SYS_exit_group),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
};
#undef POMRIX_KEEPER_ALLOWS
const struct sock_fprog kKeeperFilter = {static_cast<unsigned short>(sizeof kKeeperCalls / sizeof kKeeperCalls[0]),
                                         const_cast<struct sock_filter*>(kKeeperCalls)};
#define POMRIX_KEEPER_FILTER 1
#endif

}  // namespace

// The memory the host shares with the keeper: the stacks, and this block.
struct CchildProcess::tBlock {
  // Set by the host before the start.
  char* const* apcFiles = nullptr;  // the files to try, in turn
  int nFiles = 0;
  char* const* apcArgv = nullptr;
  char* const* apcEnv = nullptr;
  tSpawnFd atFds[kMostSpawnFds];
  int nFds = 0;
  int nHigh = 3;     // above every child number: where sources are moved first
  int nEventFd = -1; // where the keeper tells the host that the program runs
  char* pcKeeperStack = nullptr;   // the stacks' tops
  char* pcProgramStack = nullptr;
  // Set by the program itself, first thing.
  std::atomic<int> nProgramPid{-1};
  // Set by the program when it could not be started.
  std::atomic<int> nExecErrno{0};
  // Set by the kernel at the program's clone: its pidfd, in the keeper.
  int nProgramPidFd = -1;
  // Set by the keeper.
  std::atomic<int> nKeeperErrno{0};
  std::atomic<int> nRequest{0};  // a signal the host asks the keeper to send
  siginfo_t tEnd;                // the program's end, from the keeper's waitid
  std::atomic<int> nNoted{0};    // 1 once tEnd holds it
};
static_assert(std::atomic<int>::is_always_lock_free, "shared with the keeper");

namespace {

using tBlock = CchildProcess::tBlock;

// Closes every descriptor from nFrom to nTo (both included).
POMRIX_SPAWN_INLINE void vCloseRange(long nFrom, long nTo) {
  if (nFrom > nTo) return;
  if (lSys(SYS_close_range, nFrom, nTo, 0) == 0) return;
  // Without close_range, one by one up to the descriptor limit.
  unsigned long auLimit[2] = {1024, 1024};
  lSys(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, reinterpret_cast<long>(auLimit));
  const long nLimit = auLimit[0] < (1UL << 20) ? static_cast<long>(auLimit[0]) : (1L << 20);
  const long nLast = nTo < nLimit - 1 ? nTo : nLimit - 1;
  for (long n = nFrom; n <= nLast; ++n) lSys(SYS_close, n);
}

// Closes every descriptor but the anKeep[0..nKeep) (sorted, no repeats).
POMRIX_SPAWN_INLINE void vCloseAllBut(const int* anKeep, int nKeep) {
  long nFrom = 0;
  for (int i = 0; i < nKeep; ++i) {
    if (anKeep[i] < nFrom) continue;
    vCloseRange(nFrom, anKeep[i] - 1);
    nFrom = anKeep[i] + 1L;
  }
  vCloseRange(nFrom, INT_MAX);
}

// The program, from its clone to its exec: signals at their defaults, its
// descriptors, then each file in turn as execvp tries them.  Its errno,
// when it cannot be started, goes to the block before it ends.
POMRIX_SPAWN_CODE int nProgramMain(void* pv) {
  tBlock* p = static_cast<tBlock*>(pv);
  p->nProgramPid.store(static_cast<int>(lSys(SYS_getpid)));
  for (long n = 1; n <= 64; ++n)
    if (n != SIGKILL && n != SIGSTOP) lSys(SYS_rt_sigaction, n, reinterpret_cast<long>(kZeroes), 0, kSigsetBytes);
  long lErr = 0;
  // The sources are copied above every child number first, so that giving
  // one never overwrites another.
  int anHigh[kMostSpawnFds];
  for (int i = 0; i < p->nFds && lErr == 0; ++i) {
    long nFrom = p->atFds[i].nParent;
    long nOpened = -1;
    if (nFrom == kSpawnDevNull) {
      nOpened = lSys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), O_RDWR | O_CLOEXEC);
      nFrom = nOpened;
    }
    const long n = nFrom < 0 ? nFrom : lSys(SYS_fcntl, nFrom, F_DUPFD_CLOEXEC, p->nHigh);
    if (nOpened >= 0) lSys(SYS_close, nOpened);
    if (n < 0) lErr = n;
    else anHigh[i] = static_cast<int>(n);
  }
  bool abGiven[3] = {false, false, false};
  for (int i = 0; i < p->nFds && lErr == 0; ++i) {
    const long n = lSys(SYS_dup3, anHigh[i], p->atFds[i].nChild, 0);
    if (n < 0) lErr = n;
    if (p->atFds[i].nChild < 3) abGiven[p->atFds[i].nChild] = true;
  }
  // A standard descriptor that is not open (or would close at the exec)
  // is /dev/null.
  for (long nStd = 0; nStd < 3 && lErr == 0; ++nStd) {
    if (abGiven[nStd]) continue;
    const long lFlags = lSys(SYS_fcntl, nStd, F_GETFD);
    if (lFlags >= 0 && (lFlags & FD_CLOEXEC) == 0) continue;
    const long n = lSys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), O_RDWR);
    if (n < 0) {
      lErr = n;
    } else if (n != nStd) {
      if (lSys(SYS_dup3, n, nStd, 0) < 0) lErr = -EBADF;
      lSys(SYS_close, n);
    }
  }
  lSys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(kZeroes), 0, kSigsetBytes);
  if (lErr == 0) {
    bool bAccess = false;
    lErr = -ENOENT;
    for (int i = 0; i < p->nFiles; ++i) {
      const long n = lSys(SYS_execve, reinterpret_cast<long>(p->apcFiles[i]), reinterpret_cast<long>(p->apcArgv),
                          reinterpret_cast<long>(p->apcEnv));
      if (n == -EACCES) bAccess = true;
      if (n == -ENOENT || n == -ENOTDIR || n == -ESTALE || n == -ELOOP || n == -ENAMETOOLONG || n == -ENODEV ||
          n == -ETIMEDOUT || n == -EACCES) {
        lErr = n;
        continue;
      }
      lErr = n;
      break;
    }
    if (bAccess && (lErr == -ENOENT || lErr == -ENOTDIR || lErr == -EACCES)) lErr = -EACCES;
  }
  p->nExecErrno.store(static_cast<int>(lErr < 0 ? -lErr : EINVAL));
  lSys(SYS_exit, 127);
  return 127;
}

// The keeper: the program started, the host told, then it waits for the
// program (sending it a signal when the host asks) and notes its end.
POMRIX_SPAWN_CODE int nKeeperMain(void* pv) {
  tBlock* p = static_cast<tBlock*>(pv);
  // SIGCHLD at its default: the host's SIG_IGN or SA_NOCLDWAIT, which the
  // keeper got a copy of, would have the system reap the program at once.
  lSys(SYS_rt_sigaction, SIGCHLD, reinterpret_cast<long>(kZeroes), 0, kSigsetBytes);
  lSys(SYS_prctl, PR_SET_NAME, reinterpret_cast<long>("pomrix-keeper"));
  // Of the host's descriptors it keeps the program's (its sources and the
  // standard ones) and the host's event.
  int anKeep[kMostKeptFds];
  int nKeep = 0;
  anKeep[nKeep++] = 0;
  anKeep[nKeep++] = 1;
  anKeep[nKeep++] = 2;
  anKeep[nKeep++] = p->nEventFd;
  for (int i = 0; i < p->nFds; ++i)
    if (p->atFds[i].nParent >= 0) anKeep[nKeep++] = p->atFds[i].nParent;
  for (int i = 1; i < nKeep; ++i)
    for (int j = i; j > 0 && anKeep[j - 1] > anKeep[j]; --j) {
      const int n = anKeep[j];
      anKeep[j] = anKeep[j - 1];
      anKeep[j - 1] = n;
    }
  vCloseAllBut(anKeep, nKeep);

  // The host's thread holds its signals back and waits meanwhile: the C
  // library's clone may set its errno.
  const int nPid = clone(nProgramMain, p->pcProgramStack, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, p,
                         &p->nProgramPidFd);
  if (nPid < 0) p->nKeeperErrno.store(errno > 0 ? errno : EAGAIN);
  else p->nProgramPid.store(nPid);
  const uint64_t uOne = 1;
  if (nPid < 0) {
    lSys(SYS_write, p->nEventFd, reinterpret_cast<long>(&uOne), sizeof uOne);
    return 0;
  }

  // Nothing of the host's is kept past the word but the event itself, and
  // that only until the word is written.  The host runs on then: from here
  // on only direct system calls.
  const bool bEventFirst = p->nEventFd < p->nProgramPidFd;
  const int anKept[2] = {bEventFirst ? p->nEventFd : p->nProgramPidFd, bEventFirst ? p->nProgramPidFd : p->nEventFd};
  vCloseAllBut(anKept, 2);
  unsigned long uTerm = 1UL << (SIGTERM - 1);
  const long nSignalFd = lSys(SYS_signalfd4, -1, reinterpret_cast<long>(&uTerm), kSigsetBytes, SFD_CLOEXEC);
#if POMRIX_KEEPER_FILTER
  // (Where the system has no such filters, the keeper goes on without.)
  if (lSys(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0) == 0)
    lSys(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, reinterpret_cast<long>(&kKeeperFilter));
#endif
  const int nEventFd = p->nEventFd;
  lSys(SYS_write, nEventFd, reinterpret_cast<long>(&uOne), sizeof uOne);
  lSys(SYS_close, nEventFd);
  for (;;) {
    struct pollfd atPoll[2] = {{p->nProgramPidFd, POLLIN, 0}, {static_cast<int>(nSignalFd), POLLIN, 0}};
    const long n = lSys(SYS_ppoll, reinterpret_cast<long>(atPoll), nSignalFd >= 0 ? 2 : 1, 0, 0, kSigsetBytes);
    if (n < 0 && n != -EINTR) break;
    if (n > 0 && (atPoll[1].revents & POLLIN) != 0) {
      char acInfo[128];
      lSys(SYS_read, nSignalFd, reinterpret_cast<long>(acInfo), sizeof acInfo);
      const int nSignal = p->nRequest.exchange(0);
      if (nSignal > 0) lSys(SYS_pidfd_send_signal, p->nProgramPidFd, nSignal, 0, 0);
    }
    if (n > 0 && (atPoll[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) break;
  }
  if (lSys(SYS_waitid, P_PID, nPid, reinterpret_cast<long>(&p->tEnd), WEXITED, 0) == 0) p->nNoted.store(1);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// The host's side
// ---------------------------------------------------------------------------

namespace {

// The memory shared with a keeper: a page that faults below each stack
// (a stack that overran would else write into the other), the keeper's
// stack, the program's, and the block.
const size_t kStackBytes = 32 * 1024;

size_t nPageBytes() {
  const long l = sysconf(_SC_PAGESIZE);
  return l > 0 ? static_cast<size_t>(l) : 4096;
}

size_t nRegionBytes() {
  const size_t nPage = nPageBytes();
  return 2 * (nPage + kStackBytes) + (sizeof(tBlock) + nPage - 1) / nPage * nPage;
}

tBlock* pNewBlock() {
  const size_t nPage = nPageBytes(), nBytes = nRegionBytes();
  void* pv = mmap(nullptr, nBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (pv == MAP_FAILED) return nullptr;
  char* pc = static_cast<char*>(pv);
  mprotect(pc, nPage, PROT_NONE);
  mprotect(pc + nPage + kStackBytes, nPage, PROT_NONE);
  tBlock* p = new (pc + 2 * (nPage + kStackBytes)) tBlock;
  p->pcKeeperStack = pc + nPage + kStackBytes;
  p->pcProgramStack = pc + 2 * (nPage + kStackBytes);
  return p;
}

void vFreeBlock(tBlock* p) {
  if (p == nullptr) return;
  const size_t nPage = nPageBytes();
  p->~tBlock();
  munmap(reinterpret_cast<char*>(p) - 2 * (nPage + kStackBytes), nRegionBytes());
}

const idtype_t kPidFdType = static_cast<idtype_t>(3);  // P_PIDFD

// The folders a name is looked for in when PATH is unset, or not to be
// trusted.
const char* const kSystemPath = "/bin:/usr/bin";

// Whether descriptor n is still the file it was (a program that closes the
// descriptors it does not know of may have the number for one of its own).
bool bSameFile(int n, unsigned long uDev, unsigned long uIno) {
  struct stat t;
  return n >= 0 && fstat(n, &t) == 0 && static_cast<unsigned long>(t.st_dev) == uDev &&
         static_cast<unsigned long>(t.st_ino) == uIno;
}

// One look (or a wait, with bWait) for the keeper's end: true once it has
// been reaped, or is gone (reaped by a wait of the host's with __WALL).
bool bReaped(pid_t nPid, int nFd, bool bWait) {
  for (;;) {
    siginfo_t t;
    std::memset(&t, 0, sizeof t);
    const int nFlags = WEXITED | __WALL | (bWait ? 0 : WNOHANG);
    const int n = nFd >= 0 ? waitid(kPidFdType, static_cast<id_t>(nFd), &t, nFlags)
                           : waitid(P_PID, static_cast<id_t>(nPid), &t, nFlags);
    if (n == 0) return t.si_pid != 0 || bWait;
    if (errno == EINTR) continue;
    // ECHILD: reaped already; a system without waits by pidfd is asked by
    // the keeper's number (its own until it is reaped).
    if (errno != EINVAL || nFd < 0) return true;
    nFd = -1;
  }
}

// Keepers let go of before their end, waited for at later starts.
struct tRetired {
  pid_t nPid;
  int nFd;
  tBlock* p;
};
const int kMostRetired = 16;
std::mutex g_oRetiredMutex;
tRetired g_atRetired[kMostRetired];
int g_nRetired = 0;
std::once_flag g_oForkHandlerOnce;

void vReapRetired() {
  std::lock_guard<std::mutex> oLock(g_oRetiredMutex);
  for (int i = 0; i < g_nRetired;) {
    if (!bReaped(g_atRetired[i].nPid, g_atRetired[i].nFd, false)) {
      ++i;
      continue;
    }
    if (g_atRetired[i].nFd >= 0) close(g_atRetired[i].nFd);
    vFreeBlock(g_atRetired[i].p);
    g_atRetired[i] = g_atRetired[--g_nRetired];
  }
}

// A process made by fork has no keeper of its own: its copies go.
void vForkPrepare() { g_oRetiredMutex.lock(); }
void vForkParent() { g_oRetiredMutex.unlock(); }
void vForkChild() {
  for (int i = 0; i < g_nRetired; ++i) {
    if (g_atRetired[i].nFd >= 0) close(g_atRetired[i].nFd);
    vFreeBlock(g_atRetired[i].p);
  }
  g_nRetired = 0;
  g_oRetiredMutex.unlock();
}

}  // namespace

CspawnProgram::CspawnProgram(const std::string& sProgram, const std::vector<std::string>& vecArgv,
                             bool bSearchPath, const std::vector<std::string>* pvecEnv)
    : m_vecArgv(vecArgv) {
  // Under secure execution the environment is the caller's, who may have
  // put a program of theirs first on PATH.
  const bool bSecure = getauxval(AT_SECURE) != 0;
  if (!sProgram.empty() && (!bSearchPath || sProgram.find('/') != std::string::npos)) {
    m_vecFiles.push_back(sProgram);
  } else if (!sProgram.empty()) {
    const char* pcPath = bSecure ? nullptr : std::getenv("PATH");
    const std::string sPath = pcPath != nullptr ? pcPath : kSystemPath;
    for (size_t nFrom = 0;;) {
      const size_t nColon = sPath.find(':', nFrom);
      const std::string sDir = sPath.substr(nFrom, nColon == std::string::npos ? std::string::npos : nColon - nFrom);
      // A folder of PATH that is not absolute (an empty one, ".") is taken
      // from wherever the host works, which may be a folder others write:
      // it is passed over.
      if (!sDir.empty() && sDir[0] == '/') m_vecFiles.push_back(sDir + "/" + sProgram);
      if (nColon == std::string::npos) break;
      nFrom = nColon + 1;
    }
  }
  for (std::string& s : m_vecFiles) m_apcFiles.push_back(&s[0]);
  for (std::string& s : m_vecArgv) m_apcArgv.push_back(&s[0]);
  m_apcArgv.push_back(nullptr);
  if (pvecEnv != nullptr) {
    m_bOwnEnv = true;
    m_vecEnv = *pvecEnv;
  } else if (bSecure) {
    // This process's environment with the system's PATH: a program that
    // looks up others (a shell script such as zcat or gunzip) finds the
    // system's too.
    m_bOwnEnv = true;
    for (char** pp = environ; pp != nullptr && *pp != nullptr; ++pp)
      if (std::strncmp(*pp, "PATH=", 5) != 0) m_vecEnv.push_back(*pp);
    m_vecEnv.push_back(std::string("PATH=") + kSystemPath);
  }
  if (m_bOwnEnv) {
    for (std::string& s : m_vecEnv) m_apcEnv.push_back(&s[0]);
    m_apcEnv.push_back(nullptr);
  }
}

CchildProcess::~CchildProcess() {
  if (m_pBlock == nullptr) return;
  bSignal(SIGKILL);
  if (!bEnded(llMonotonicNs() + 2000000000LL)) vLetGo();
}

int CchildProcess::nStart(const CspawnProgram& rProgram, const tSpawnFd* atFds, int nFds, long long llDeadlineNs) {
  std::call_once(g_oForkHandlerOnce, []() { pthread_atfork(vForkPrepare, vForkParent, vForkChild); });
  vReapRetired();
  if (m_pBlock != nullptr) return EBUSY;
  if (nFds < 0 || nFds > kMostSpawnFds || rProgram.m_vecArgv.empty()) return EINVAL;
  if (rProgram.m_apcFiles.empty()) return ENOENT;
  int nHigh = 3;
  for (int i = 0; i < nFds; ++i) {
    if (atFds[i].nChild < 0 || atFds[i].nChild > 1023 || (atFds[i].nParent < 0 && atFds[i].nParent != kSpawnDevNull))
      return EINVAL;
    for (int j = 0; j < i; ++j)
      if (atFds[j].nChild == atFds[i].nChild) return EINVAL;
    nHigh = std::max(nHigh, atFds[i].nChild + 1);
  }
  m_nExitStatus = -1;
  m_nEndSignal = 0;
  tBlock* p = pNewBlock();
  if (p == nullptr) return errno != 0 ? errno : ENOMEM;
  p->apcFiles = rProgram.m_apcFiles.data();
  p->nFiles = static_cast<int>(rProgram.m_apcFiles.size());
  p->apcArgv = rProgram.m_apcArgv.data();
  p->apcEnv = rProgram.m_bOwnEnv ? rProgram.m_apcEnv.data() : environ;
  for (int i = 0; i < nFds; ++i) p->atFds[i] = atFds[i];
  p->nFds = nFds;
  p->nHigh = nHigh;
  const int nEvent = nFdOffStandard(eventfd(0, EFD_CLOEXEC));
  if (nEvent < 0) {
    const int nErr = errno;
    vFreeBlock(p);
    return nErr;
  }
  p->nEventFd = nEvent;

  // The keeper starts with every signal held back, and keeps them so.
  sigset_t tAll, tBefore;
  sigfillset(&tAll);
  pthread_sigmask(SIG_SETMASK, &tAll, &tBefore);
  int nKeeperFd = -1;
  const pid_t nKeeper = clone(nKeeperMain, p->pcKeeperStack, CLONE_VM | CLONE_PIDFD, p, &nKeeperFd);
  if (nKeeper < 0) {
    const int nErr = errno;
    pthread_sigmask(SIG_SETMASK, &tBefore, nullptr);
    close(nEvent);
    vFreeBlock(p);
    return nErr;
  }
  // The keeper's word: the program runs, or could not be started.  Past
  // the deadline the program is stopped: it cannot have been reaped while
  // its keeper waits for its exec, so its number is its own.  (A keeper
  // that has not made it yet is stopped itself.)
  bool bWord = false, bStopped = false;
  long long llUntil = llDeadlineNs;
  for (;;) {
    int nMs = -1;
    if (llUntil > 0) {
      const long long llLeft = llUntil - llMonotonicNs();
      nMs = llLeft <= 0 ? 0 : static_cast<int>(std::min<long long>(llLeft / 1000000 + 1, INT_MAX));
    }
    struct pollfd tPoll = {nEvent, POLLIN, 0};
    if (poll(&tPoll, 1, nMs) > 0) {
      uint64_t u = 0;
      bWord = read(nEvent, &u, sizeof u) == static_cast<ssize_t>(sizeof u);
      if (bWord) break;
    }
    if (llUntil <= 0 || llMonotonicNs() < llUntil) continue;
    if (bStopped) break;
    const int nProgram = p->nProgramPid.load();
    if (nProgram > 0) kill(nProgram, SIGKILL);
    else syscall(SYS_pidfd_send_signal, nKeeperFd, SIGKILL, nullptr, 0);
    bStopped = true;
    llUntil = llMonotonicNs() + 2000000000LL;
  }
  pthread_sigmask(SIG_SETMASK, &tBefore, nullptr);
  close(nEvent);

  m_pBlock = p;
  m_nKeeperPid = nKeeper;
  m_nKeeperFd = nFdOffStandard(nKeeperFd);
  struct stat tFd;
  if (m_nKeeperFd >= 0 && fstat(m_nKeeperFd, &tFd) == 0) {
    m_uKeeperDev = static_cast<unsigned long>(tFd.st_dev);
    m_uKeeperIno = static_cast<unsigned long>(tFd.st_ino);
  }
  m_nPid = p->nProgramPid.load();
  int nErr = 0;
  if (!bWord || bStopped) nErr = ETIMEDOUT;
  else if (p->nKeeperErrno.load() != 0) nErr = p->nKeeperErrno.load();
  else nErr = p->nExecErrno.load();
  if (nErr != 0) {
    if (!bWord) vLetGo();
    else if (!bEnded(llMonotonicNs() + 2000000000LL)) vLetGo();
    m_nPid = -1;
  }
  return nErr;
}

int CchildProcess::nWaitFd() const {
  return m_pBlock != nullptr && bSameFile(m_nKeeperFd, m_uKeeperDev, m_uKeeperIno) ? m_nKeeperFd : -1;
}

bool CchildProcess::bEnded(long long llDeadlineNs) {
  if (m_pBlock == nullptr) return true;
  if (m_nKeeperFd >= 0 && !bSameFile(m_nKeeperFd, m_uKeeperDev, m_uKeeperIno)) m_nKeeperFd = -1;
  for (;;) {
    if (bReaped(m_nKeeperPid, m_nKeeperFd, false)) break;
    int nMs = -1;
    if (llDeadlineNs != 0) {
      const long long llLeft = llDeadlineNs - llMonotonicNs();
      if (llLeft <= 0) return false;
      nMs = static_cast<int>(std::min<long long>(llLeft / 1000000 + 1, INT_MAX));
    }
    if (m_nKeeperFd >= 0) {
      struct pollfd tPoll = {m_nKeeperFd, POLLIN, 0};
      poll(&tPoll, 1, nMs);
    } else {
      // Without its pidfd (the number was taken by the host), by its pid.
      const struct timespec t = {0, 5 * 1000000L};
      nanosleep(&t, nullptr);
    }
  }
  if (m_pBlock->nNoted.load() != 0) {
    const siginfo_t& t = m_pBlock->tEnd;
    if (t.si_code == CLD_EXITED) m_nExitStatus = t.si_status;
    else if (t.si_code == CLD_KILLED || t.si_code == CLD_DUMPED) m_nEndSignal = t.si_status;
  }
  if (m_nKeeperFd >= 0) close(m_nKeeperFd);
  vFreeBlock(m_pBlock);
  vClear();
  return true;
}

bool CchildProcess::bSignal(int nSignal) {
  if (m_pBlock == nullptr || nSignal <= 0) return false;
  m_pBlock->nRequest.store(nSignal);
  const int nFd = nWaitFd();
  if (nFd >= 0) return syscall(SYS_pidfd_send_signal, nFd, SIGTERM, nullptr, 0) == 0;
  return kill(m_nKeeperPid, SIGTERM) == 0;
}

void CchildProcess::vLetGo() {
  if (m_pBlock == nullptr || bEnded(llMonotonicNs())) return;
  {
    std::lock_guard<std::mutex> oLock(g_oRetiredMutex);
    if (g_nRetired < kMostRetired) {
      g_atRetired[g_nRetired++] = {m_nKeeperPid, nWaitFd(), m_pBlock};
    }
    // (With no room left, the keeper's memory and descriptor stay as they
    // are: freeing them before it ends would pull its stack away.)
  }
  vClear();
}

void CchildProcess::vForgetAfterFork() {
  if (m_pBlock == nullptr) return;
  if (nWaitFd() >= 0) close(m_nKeeperFd);
  vFreeBlock(m_pBlock);
  vClear();
}

int CchildProcess::nResult() const {
  if (m_nExitStatus >= 0) return m_nExitStatus;
  if (m_nEndSignal > 0) return 128 + m_nEndSignal;
  return -1;
}

void CchildProcess::vClear() {
  m_pBlock = nullptr;
  m_nPid = -1;
  m_nKeeperPid = -1;
  m_nKeeperFd = -1;
  m_uKeeperDev = m_uKeeperIno = 0;
}
