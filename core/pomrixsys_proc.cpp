// Processes, timed waits, time and date texts, the X display setting, the
// host's network address, the debug file and the start-up banner.
#include "pomrixsys_proc.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "pomrixsanitize.h"
#include "pomrixsys_files.h"
#include "pomrixsys_cleanup.h"
#include "pomrixversion.h"

extern char** environ;

// ---------------------------------------------------------------------------
// Child processes
// ---------------------------------------------------------------------------

namespace {

// Closes a descriptor when it is open.
void vCloseFd(int& nFd) {
  if (nFd >= 0) {
    close(nFd);
    nFd = -1;
  }
}

// The result of a wait status: the exit status, 128 plus the signal number,
// or -1.
int nExitResult(int nStatus) {
  if (WIFEXITED(nStatus)) return WEXITSTATUS(nStatus);
  if (WIFSIGNALED(nStatus)) return 128 + WTERMSIG(nStatus);
  return -1;
}

// A started child until it has been reaped.
struct CchildWait {
  pid_t m_nPid;
  bool m_bEnded = false;       // reaped, or gone without a status
  bool m_bHaveStatus = false;  // m_nStatus holds its wait status
  int m_nStatus = 0;

  explicit CchildWait(pid_t nPid) : m_nPid(nPid) {}

  // One look without blocking; true once the child has ended.
  bool bEndedNow() {
    if (!m_bEnded) vLook(WNOHANG);
    return m_bEnded;
  }

  // Waits until the child has ended.
  void vWait() {
    while (!m_bEnded) vLook(0);
  }

  // One waitpid with these flags; an interrupted one changes nothing.
  void vLook(int nFlags) {
    const pid_t nDone = waitpid(m_nPid, &m_nStatus, nFlags);
    if (nDone == m_nPid)
      m_bEnded = m_bHaveStatus = true;
    else if (nDone < 0 && errno != EINTR)
      m_bEnded = true;  // not our child any more: nothing to wait for
  }

  int nResult() const { return m_bHaveStatus ? nExitResult(m_nStatus) : -1; }
};

// Keeps SIGPIPE from ending this process while it writes the copy (an
// output name may be a FIFO whose reader goes away): the signal is blocked,
// and one that the writes raised is taken off again before the old mask
// returns, so the write's EPIPE is all that is seen.
class CsigpipeBlock {
 public:
  CsigpipeBlock() {
    sigemptyset(&m_tPipe);
    sigaddset(&m_tPipe, SIGPIPE);
    m_bBlocked = pthread_sigmask(SIG_BLOCK, &m_tPipe, &m_tOld) == 0;
    m_bPendingBefore = bPending();
  }
  ~CsigpipeBlock() {
    if (!m_bBlocked) return;
    if (!m_bPendingBefore && bPending()) {
      const struct timespec tNoWait = {0, 0};
      while (sigtimedwait(&m_tPipe, nullptr, &tNoWait) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &m_tOld, nullptr);
  }
  CsigpipeBlock(const CsigpipeBlock&) = delete;
  CsigpipeBlock& operator=(const CsigpipeBlock&) = delete;

 private:
  bool bPending() const {
    sigset_t tPending;
    return sigpending(&tPending) == 0 && sigismember(&tPending, SIGPIPE) == 1;
  }
  sigset_t m_tPipe;
  sigset_t m_tOld;
  bool m_bBlocked = false;
  bool m_bPendingBefore = false;
};

// Keeps the status of this process's children for waitpid while it lives.
// With SIGCHLD ignored, or an action with SA_NOCLDWAIT, the system reaps an
// ended child at once and waitpid finds nothing; the disposition is then
// the default (a handler stays, without SA_NOCLDWAIT) until the child has
// been waited for. Afterwards the caller's action comes back, and children
// that ended meanwhile, which that action would have had reaped at once,
// are reaped. Any other disposition is left as it is.
class CchildStatusKept {
 public:
  CchildStatusKept() {
    if (sigaction(SIGCHLD, nullptr, &m_tCaller) != 0) return;
    const bool bIgnored = !(m_tCaller.sa_flags & SA_SIGINFO) && m_tCaller.sa_handler == SIG_IGN;
    if (!bIgnored && !(m_tCaller.sa_flags & SA_NOCLDWAIT)) return;
    struct sigaction tKept = m_tCaller;
    if (bIgnored) tKept.sa_handler = SIG_DFL;
    tKept.sa_flags &= ~SA_NOCLDWAIT;
    m_bChanged = sigaction(SIGCHLD, &tKept, nullptr) == 0;
  }
  ~CchildStatusKept() {
    if (!m_bChanged) return;
    sigaction(SIGCHLD, &m_tCaller, nullptr);
    int nStatus = 0;
    while (waitpid(-1, &nStatus, WNOHANG) > 0) {
    }
  }
  CchildStatusKept(const CchildStatusKept&) = delete;
  CchildStatusKept& operator=(const CchildStatusKept&) = delete;

 private:
  struct sigaction m_tCaller {};
  bool m_bChanged = false;
};

// Most bytes taken from the pipe at once, and the pipe's size asked for.
const size_t kCopyPiece = size_t(1) << 20;

// How long the copy waits on a silent pipe before it looks whether the
// child has ended (a process the child started may hold the pipe open).
const int kPollMilliseconds = 100;

// Copies the child's output from the pipe into the file, at most llMax
// bytes. Returns 0 when the output ended within the limit (every writer
// closed the pipe, or the child ended and the pipe is empty),
// kRunProgramOverLimit when a byte past the limit came, kRunProgramNoSpace
// when the file's file system is full, and -1 when the pipe could not be
// read or the file not written otherwise. The child is reaped on
// the way when it is seen to end. acPiece is the buffer of one piece,
// allocated before the child started.
int nCopyBounded(int nPipe, int nOut, long long llMax, CchildWait* poChild,
                 std::vector<char>& acPiece) {
  long long llCopied = 0;
  for (;;) {
    struct pollfd tPoll;
    tPoll.fd = nPipe;
    tPoll.events = POLLIN;
    tPoll.revents = 0;
    const int nReady = poll(&tPoll, 1, poChild->m_bEnded ? 0 : kPollMilliseconds);
    if (nReady < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (nReady == 0) {
      if (poChild->m_bEnded) return 0;
      poChild->bEndedNow();
      continue;
    }
    const ssize_t nRead = read(nPipe, acPiece.data(), acPiece.size());
    if (nRead < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    if (nRead == 0) return 0;
    if (nRead > llMax - llCopied) return kRunProgramOverLimit;
    if (!bWriteAll(nOut, acPiece.data(), static_cast<size_t>(nRead)))
      return errno == ENOSPC ? kRunProgramNoSpace : -1;
    llCopied += nRead;
  }
}

}  // namespace

int nRunProgram(const std::vector<std::string>& asArgv, const char* pcStdoutFile,
                bool bStderrToo, const char* pcStdinFile, long long llMaxStdoutBytes,
                int nStdinFd) {
  if (asArgv.empty() || asArgv[0].empty()) return -1;
  const bool bBounded = pcStdoutFile != nullptr && llMaxStdoutBytes >= 0;
  // Our own pending output comes before anything the child writes.
  std::fflush(stdout);
  std::fflush(stderr);

  // What the call allocates is had before any file is opened or the child
  // started: a failed allocation (std::bad_alloc) leaves no descriptor open
  // and no child running unwaited for.
  std::vector<char*> apcArgs;
  apcArgs.reserve(asArgv.size() + 1);
  for (const std::string& s : asArgv) apcArgs.push_back(const_cast<char*>(s.c_str()));
  apcArgs.push_back(nullptr);
  std::vector<char> acPiece(bBounded ? kCopyPiece : 0);

  int nOutFd = -1;
  int nInFd = -1;
  int anPipe[2] = {-1, -1};
  if (pcStdoutFile) {
    nOutFd = open(pcStdoutFile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (nOutFd < 0) return -1;
  }
  if (pcStdinFile) {
    nInFd = open(pcStdinFile, O_RDONLY | O_CLOEXEC);
    if (nInFd < 0) {
      vCloseFd(nOutFd);
      return -1;
    }
  }
  // A bounded output goes through a pipe that only the child writes; both
  // ends are closed on exec, so only the child's standard output (and
  // error) reach it.
  if (bBounded) {
    if (pipe2(anPipe, O_CLOEXEC) != 0) {
      vCloseFd(nOutFd);
      vCloseFd(nInFd);
      return -1;
    }
    // A pipe of one piece lets a fast child run ahead while this process
    // writes, so the copy adds little wall time; when the system refuses,
    // the default pipe works as well, only slower.
    fcntl(anPipe[0], F_SETPIPE_SZ, static_cast<int>(kCopyPiece));
  }
  const int nChildOut = bBounded ? anPipe[1] : nOutFd;

  posix_spawn_file_actions_t tActions;
  posix_spawnattr_t tAttr;
  bool bActions = posix_spawn_file_actions_init(&tActions) == 0;
  bool bAttr = posix_spawnattr_init(&tAttr) == 0;
  int nErr = (bActions && bAttr) ? 0 : -1;

  // The child starts with the default signal dispositions and an empty
  // signal mask, whatever the caller has set up for itself.
  if (nErr == 0) {
    sigset_t tDefault, tEmpty;
    sigfillset(&tDefault);
    sigemptyset(&tEmpty);
    nErr = posix_spawnattr_setsigdefault(&tAttr, &tDefault);
    if (nErr == 0) nErr = posix_spawnattr_setsigmask(&tAttr, &tEmpty);
    if (nErr == 0)
      nErr = posix_spawnattr_setflags(&tAttr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  if (nErr == 0 && nInFd >= 0) nErr = posix_spawn_file_actions_adddup2(&tActions, nInFd, 0);
  if (nErr == 0 && nInFd < 0 && nStdinFd >= 0)
    nErr = posix_spawn_file_actions_adddup2(&tActions, nStdinFd, 0);
  if (nErr == 0 && nChildOut >= 0) {
    nErr = posix_spawn_file_actions_adddup2(&tActions, nChildOut, 1);
    if (nErr == 0 && bStderrToo) nErr = posix_spawn_file_actions_adddup2(&tActions, nChildOut, 2);
  }

  // Kept until the child has been waited for, at the end of the call.
  CchildStatusKept oStatusKept;
  pid_t nPid = -1;
  if (nErr == 0)
    nErr = posix_spawnp(&nPid, apcArgs[0], &tActions, &tAttr, apcArgs.data(), environ);

  if (bActions) posix_spawn_file_actions_destroy(&tActions);
  if (bAttr) posix_spawnattr_destroy(&tAttr);
  // The parent's write end goes, so the pipe ends when the child's does.
  vCloseFd(anPipe[1]);
  vCloseFd(nInFd);
  if (!bBounded) vCloseFd(nOutFd);
  if (nErr != 0) {
    vCloseFd(nOutFd);
    vCloseFd(anPipe[0]);
    return -1;
  }

  CchildWait oChild(nPid);
  int nCopy = 0;
  if (bBounded) {
    {
      CsigpipeBlock oNoSigpipe;
      nCopy = nCopyBounded(anPipe[0], nOutFd, llMaxStdoutBytes, &oChild, acPiece);
    }
    // Past the limit, or with nowhere to put the output, the child is
    // stopped; it is reaped below in either case.
    if (nCopy != 0 && !oChild.m_bEnded) kill(nPid, SIGKILL);
    vCloseFd(anPipe[0]);
    // A file system may report a full disk only when the file is closed.
    if (close(nOutFd) != 0 && nCopy == 0) nCopy = errno == ENOSPC ? kRunProgramNoSpace : -1;
    nOutFd = -1;
  }
  oChild.vWait();
  if (nCopy != 0) return nCopy;
  return oChild.nResult();
}

// ---------------------------------------------------------------------------
// Work in a child process under limits
// ---------------------------------------------------------------------------

namespace {

// The child's exit status when fnChild threw std::bad_alloc, and when it
// threw anything else.
const int kChildNoMemory = 86;
const int kChildException = 1;

// The address space the calling process holds (bytes), from /proc; -1 when
// it cannot be had.
long long llAddressSpaceHeld() {
  const int nFd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (nFd < 0) return -1;
  char ac[128];
  ssize_t n;
  do {
    n = read(nFd, ac, sizeof ac - 1);
  } while (n < 0 && errno == EINTR);
  close(nFd);
  if (n <= 0) return -1;
  ac[n] = '\0';
  char* pcEnd = nullptr;
  const long long llPages = std::strtoll(ac, &pcEnd, 10);
  const long lPage = sysconf(_SC_PAGESIZE);
  if (pcEnd == ac || llPages <= 0 || lPage <= 0) return -1;
  return llPages * lPage;
}

// Lowers (or sets) a soft limit to llWant, within the hard limit; the hard
// limit itself is set to llHard when that is lower than the one in force.
void vLimit(int nResource, long long llWant, long long llHard) {
  struct rlimit tNow;
  if (getrlimit(nResource, &tNow) != 0) return;
  struct rlimit tNew = tNow;
  const rlim_t uWant = static_cast<rlim_t>(llWant), uHard = static_cast<rlim_t>(llHard);
  if (tNow.rlim_max == RLIM_INFINITY || uHard < tNow.rlim_max) tNew.rlim_max = uHard;
  tNew.rlim_cur = uWant < tNew.rlim_max ? uWant : tNew.rlim_max;
  setrlimit(nResource, &tNew);
}

// Sets a soft limit to llWant, within the hard limit in force (which stays).
void vSoftLimit(int nResource, long long llWant) {
  struct rlimit tNow;
  if (getrlimit(nResource, &tNow) != 0) return;
  const rlim_t uWant = static_cast<rlim_t>(llWant);
  tNow.rlim_cur = (tNow.rlim_max == RLIM_INFINITY || uWant < tNow.rlim_max) ? uWant : tNow.rlim_max;
  setrlimit(nResource, &tNow);
}

// The words of a job and of an answer, ahead of their bytes.
struct tJobHead {
  static constexpr uint32_t kMagic = 0x424f4a50;  // "PJOB"
  uint32_t uMagic = kMagic;
  uint32_t uHasFd = 0;
  uint64_t uBytes = 0;
};
struct tAnswerHead {
  static constexpr uint32_t kMagic = 0x534e4150;  // "PANS"
  static constexpr uint32_t kRetiring = 1;        // the child ends after this answer
  uint32_t uMagic = kMagic;
  uint32_t uFlags = 0;
  uint64_t uBytes = 0;
};
static_assert(sizeof(tJobHead) == 16 && sizeof(tAnswerHead) == 16, "sent as their bytes");

// Most bytes of a request (the caller's own, kept small).
const uint64_t kMostRequestBytes = uint64_t(1) << 20;

// The child's descriptors: its standard streams and the socket of its jobs.
const int kWorkerSocket = 3;

// Closes every descriptor from nFrom on.
void vCloseFrom(int nFrom) {
  if (close_range(static_cast<unsigned>(nFrom), ~0U, 0) == 0) return;
  // Without close_range: the descriptors the process has open, as /proc
  // lists them (collected first, as closing changes the list).
  std::vector<int> anOpen;
  if (DIR* pDir = opendir("/proc/self/fd")) {
    const int nDirFd = dirfd(pDir);
    while (const struct dirent* pEntry = readdir(pDir)) {
      const int n = std::atoi(pEntry->d_name);
      if (n >= nFrom && n != nDirFd) anOpen.push_back(n);
    }
    closedir(pDir);
  }
  for (int n : anOpen) close(n);
}

// Reads exactly n bytes from a socket; false at its end or on an error.
bool bReadExactly(int nFd, void* pv, size_t n) {
  char* pc = static_cast<char*>(pv);
  while (n > 0) {
    const ssize_t nGot = read(nFd, pc, n);
    if (nGot < 0 && errno == EINTR) continue;
    if (nGot <= 0) return false;
    pc += nGot;
    n -= static_cast<size_t>(nGot);
  }
  return true;
}

// The child's side: the head of the next job and the descriptor passed with
// it (or -1). false when the socket has ended (this process is gone) or
// carries no job.
bool bReceiveJob(tJobHead* ptHead, int* pnFd) {
  *pnFd = -1;
  char* pc = reinterpret_cast<char*>(ptHead);
  size_t nHave = 0;
  while (nHave < sizeof(tJobHead)) {
    struct iovec tIo = {pc + nHave, sizeof(tJobHead) - nHave};
    alignas(struct cmsghdr) char acControl[CMSG_SPACE(sizeof(int))];
    struct msghdr tMsg;
    std::memset(&tMsg, 0, sizeof tMsg);
    tMsg.msg_iov = &tIo;
    tMsg.msg_iovlen = 1;
    tMsg.msg_control = acControl;
    tMsg.msg_controllen = sizeof acControl;
    const ssize_t nGot = recvmsg(kWorkerSocket, &tMsg, MSG_CMSG_CLOEXEC);
    if (nGot < 0 && errno == EINTR) continue;
    if (nGot <= 0) return false;
    for (struct cmsghdr* p = CMSG_FIRSTHDR(&tMsg); p != nullptr; p = CMSG_NXTHDR(&tMsg, p)) {
      if (p->cmsg_level != SOL_SOCKET || p->cmsg_type != SCM_RIGHTS) continue;
      const size_t nFds = (p->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < nFds; ++i) {
        int nFd;
        std::memcpy(&nFd, CMSG_DATA(p) + i * sizeof(int), sizeof nFd);
        if (*pnFd < 0) *pnFd = nFd;
        else close(nFd);
      }
    }
    nHave += static_cast<size_t>(nGot);
  }
  return ptHead->uMagic == tJobHead::kMagic && ptHead->uBytes <= kMostRequestBytes;
}

// The child's side, from the fork to _exit: its start, then one job after
// another until the socket ends.
[[noreturn]] void vWorkerSide(const CchildWorker::tJob& fnJob, const tChildLimits& rLimits,
                              int nOut, int nErr, int nSocket, const sigset_t& rtEmpty) {
  for (int nSignal = 1; nSignal < NSIG; ++nSignal)
    if (nSignal != SIGKILL && nSignal != SIGSTOP) signal(nSignal, SIG_DFL);
  vCleanupForgetAllInChild();
  pthread_sigmask(SIG_SETMASK, &rtEmpty, nullptr);
  if (rLimits.llStackBytes > 0) vLimit(RLIMIT_STACK, rLimits.llStackBytes, rLimits.llStackBytes);

  // Standard input from /dev/null, output and error to their pipes, the
  // socket as descriptor 3, nothing else of this process's descriptors.
  int anMoved[3] = {nOut, nErr, nSocket};
  for (int& n : anMoved)
    if ((n = fcntl(n, F_DUPFD, 10)) < 0) _exit(kChildException);
  if (dup2(anMoved[0], 1) < 0 || dup2(anMoved[1], 2) < 0 || dup2(anMoved[2], kWorkerSocket) < 0)
    _exit(kChildException);
  const int nNull = open("/dev/null", O_RDONLY);
  if (nNull > 0) dup2(nNull, 0);
  vCloseFrom(kWorkerSocket + 1);

  // What the child holds, taken when it starts and after each job (between
  // jobs it holds the same).
  long long llHeld = llAddressSpaceHeld();
  const long long llHeldAtStart = llHeld;
  for (;;) {
    tJobHead tHead;
    int nFd = -1;
    if (!bReceiveJob(&tHead, &nFd)) _exit(0);
    std::string sRequest(static_cast<size_t>(tHead.uBytes), '\0');
    if (!sRequest.empty() && !bReadExactly(kWorkerSocket, &sRequest[0], sRequest.size())) _exit(0);
    if (tHead.uHasFd == 0 && nFd >= 0) {
      close(nFd);
      nFd = -1;
    }

    // This job's limits, on top of what the child has spent and holds.
    if (rLimits.nCpuSeconds > 0) {
      struct rusage tUsage;
      if (getrusage(RUSAGE_SELF, &tUsage) == 0) {
        const long long llSpentUs =
            (static_cast<long long>(tUsage.ru_utime.tv_sec) + tUsage.ru_stime.tv_sec) * 1000000LL +
            tUsage.ru_utime.tv_usec + tUsage.ru_stime.tv_usec;
        vSoftLimit(RLIMIT_CPU, llSpentUs / 1000000LL + 1 + rLimits.nCpuSeconds);
      }
    }
    if (rLimits.llMemoryBytes > 0 && !kAddressSanitizer && llHeld > 0 &&
        rLimits.llMemoryBytes <= LLONG_MAX - llHeld)
      vSoftLimit(RLIMIT_AS, llHeld + rLimits.llMemoryBytes);

    std::string sAnswer;
    int nStatus = 0;
    try {
      sAnswer = fnJob(sRequest, nFd);
    } catch (const std::bad_alloc&) {
      nStatus = kChildNoMemory;
    } catch (...) {
      nStatus = kChildException;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    if (nStatus != 0) _exit(nStatus);
    // What the job left open is closed: the child holds its streams and
    // its socket only.
    vCloseFrom(kWorkerSocket + 1);

    tAnswerHead tAnswer;
    tAnswer.uBytes = sAnswer.size();
    llHeld = llAddressSpaceHeld();
    const bool bRetiring = rLimits.llMemoryBytes > 0 && llHeld > 0 && llHeldAtStart > 0 &&
                           llHeld - llHeldAtStart > rLimits.llMemoryBytes / 4;
    if (bRetiring) tAnswer.uFlags |= tAnswerHead::kRetiring;
    if (!bWriteAll(kWorkerSocket, reinterpret_cast<const char*>(&tAnswer), sizeof tAnswer) ||
        !bWriteAll(kWorkerSocket, sAnswer.data(), sAnswer.size()))
      _exit(kChildException);
    if (bRetiring) _exit(0);
  }
}

// One of the child's message streams as it is passed on: at most the
// limit's lines and bytes, the rest counted.
struct CmessageRelay {
  FILE* m_pTo;
  size_t m_nMaxLines, m_nMaxBytes;
  size_t m_nLines = 0, m_nBytes = 0;
  bool m_bCutting = false;
  bool m_bLineOpen = false;  // the last byte passed on was not a line end
  long long m_llCutLines = 0, m_llCutBytes = 0;
  bool m_bCutLineOpen = false;

  CmessageRelay(FILE* pTo, size_t nMaxLines, size_t nMaxBytes)
      : m_pTo(pTo), m_nMaxLines(nMaxLines), m_nMaxBytes(nMaxBytes) {}

  void vTake(const char* pc, size_t n) {
    size_t nPass = 0;
    while (!m_bCutting && nPass < n) {
      if (m_nLines >= m_nMaxLines || m_nBytes >= m_nMaxBytes) {
        m_bCutting = true;
        break;
      }
      const char c = pc[nPass++];
      ++m_nBytes;
      m_bLineOpen = c != '\n';
      if (c == '\n') ++m_nLines;
    }
    if (nPass > 0) std::fwrite(pc, 1, nPass, m_pTo);
    for (size_t i = nPass; i < n; ++i) {
      ++m_llCutBytes;
      if (pc[i] == '\n') ++m_llCutLines;
      m_bCutLineOpen = pc[i] != '\n';
    }
  }

  // The line that tells what was cut, after what was passed on.
  void vEnd(const char* pcWhat) {
    if (m_llCutBytes == 0) return;
    const long long llLines = m_llCutLines + (m_bCutLineOpen ? 1 : 0);
    std::fprintf(m_pTo, "%s... %lld more lines (%lld bytes) of messages from %s not shown\n",
                 m_bLineOpen ? "\n" : "", llLines, m_llCutBytes, pcWhat ? pcWhat : "a child");
    std::fflush(m_pTo);
  }
};

// The outcome of a child that ended without (or before) its answer, from
// its wait status.
void vOutcomeOfEnd(const CchildWait& rChild, tChildResult* ptResult) {
  const int nStatus = rChild.m_nStatus;
  if (rChild.m_bHaveStatus && WIFSIGNALED(nStatus)) {
    ptResult->nSignal = WTERMSIG(nStatus);
    ptResult->eOutcome =
        ptResult->nSignal == SIGXCPU ? eChildOutcome::kCpuLimit : eChildOutcome::kSignal;
  } else if (rChild.m_bHaveStatus && WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == kChildNoMemory) {
    ptResult->eOutcome = eChildOutcome::kMemoryLimit;
  } else {
    ptResult->eOutcome = eChildOutcome::kNoAnswer;
    ptResult->nExit = rChild.m_bHaveStatus && WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 0;
  }
}

}  // namespace

// The running child of a CchildWorker: its process, its socket and the
// pipes of its standard output and error (this process's ends).
struct CchildWorker::tState {
  pid_t nOwner = -1;  // the process that made the child
  std::unique_ptr<CchildWait> poChild;
  int nSocket = -1;
  int anPipes[2] = {-1, -1};
  std::vector<char> acPiece;  // the buffer of a piece read from the child
  std::mutex oJobMutex;  // held for a whole job
  std::mutex oMutex;     // held while the state is used

  bool bRunning() const { return poChild != nullptr; }
  void vCloseAll() {
    vCloseFd(nSocket);
    vCloseFd(anPipes[0]);
    vCloseFd(anPipes[1]);
  }
  // In a process made by fork from the owner: the child is not ours.
  void vForgetWhenNotOwner() {
    if (poChild == nullptr || nOwner == getpid()) return;
    vCloseAll();
    poChild.reset();
  }
  // Reaps the child: one that has not ended within about nGraceMs is
  // stopped with SIGKILL first (only while it is ours and not reaped).
  void vReap(int nGraceMs) {
    if (poChild == nullptr) return;
    const auto tUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(nGraceMs);
    while (!poChild->bEndedNow() && std::chrono::steady_clock::now() < tUntil) {
      const struct timespec tStep = {0, 200 * 1000};
      nanosleep(&tStep, nullptr);
    }
    if (!poChild->bEndedNow()) kill(poChild->m_nPid, SIGKILL);
    poChild->vWait();
  }
};

CchildWorker::CchildWorker(tJob fnJob, const tChildLimits& rLimits)
    : m_fnJob(std::move(fnJob)), m_tLimits(rLimits), m_poState(new tState) {}

CchildWorker::~CchildWorker() { vStop(); }

long CchildWorker::lPid() {
  std::lock_guard<std::mutex> oLock(m_poState->oMutex);
  m_poState->vForgetWhenNotOwner();
  return m_poState->bRunning() ? static_cast<long>(m_poState->poChild->m_nPid) : -1L;
}

void CchildWorker::vStop() {
  tState& r = *m_poState;
  std::lock_guard<std::mutex> oLock(r.oMutex);
  r.vForgetWhenNotOwner();
  if (!r.bRunning()) return;
  CchildStatusKept oStatusKept;
  // The end of its socket ends a waiting child; one that does not end soon
  // is stopped.
  vCloseFd(r.nSocket);
  r.vReap(1000);
  r.vCloseAll();
  r.poChild.reset();
}

void CchildWorker::vRelease() {
  tState& r = *m_poState;
  std::lock_guard<std::mutex> oLock(r.oMutex);
  r.vCloseAll();
  r.poChild.reset();
}

bool CchildWorker::bStart() {
  tState& r = *m_poState;
  std::lock_guard<std::mutex> oLock(r.oMutex);
  r.vForgetWhenNotOwner();
  if (r.bRunning()) {
    if (!r.poChild->bEndedNow()) return true;
    // It ended between jobs: a new one is made.
    r.vCloseAll();
    r.poChild.reset();
  }
  int aanPipes[2][2] = {{-1, -1}, {-1, -1}};
  int anSocket[2] = {-1, -1};
  auto fnCloseAll = [&]() {
    for (auto& anPipe : aanPipes) {
      vCloseFd(anPipe[0]);
      vCloseFd(anPipe[1]);
    }
    vCloseFd(anSocket[0]);
    vCloseFd(anSocket[1]);
  };
  if (pipe2(aanPipes[0], O_CLOEXEC) != 0 || pipe2(aanPipes[1], O_CLOEXEC) != 0 ||
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, anSocket) != 0) {
    fnCloseAll();
    return false;
  }
  // Our own pending output is not in the child's copy of the streams, to
  // be written again.
  std::fflush(stdout);
  std::fflush(stderr);
  sigset_t tAll, tEmpty, tBefore;
  sigfillset(&tAll);
  sigemptyset(&tEmpty);
  const bool bHeld = pthread_sigmask(SIG_SETMASK, &tAll, &tBefore) == 0;
  const pid_t nPid = fork();
  if (nPid == 0) {
    vCloseFd(aanPipes[0][0]);
    vCloseFd(aanPipes[1][0]);
    vCloseFd(anSocket[0]);
    vWorkerSide(m_fnJob, m_tLimits, aanPipes[0][1], aanPipes[1][1], anSocket[1], tEmpty);
  }
  if (bHeld) pthread_sigmask(SIG_SETMASK, &tBefore, nullptr);
  vCloseFd(aanPipes[0][1]);
  vCloseFd(aanPipes[1][1]);
  vCloseFd(anSocket[1]);
  if (nPid < 0) {
    fnCloseAll();
    return false;
  }
  r.nOwner = getpid();
  r.poChild.reset(new CchildWait(nPid));
  r.nSocket = anSocket[0];
  for (int i = 0; i < 2; ++i) {
    r.anPipes[i] = aanPipes[i][0];
    fcntl(r.anPipes[i], F_SETFL, O_NONBLOCK);
  }
  return true;
}

tChildResult CchildWorker::tRun(const std::string& sRequest, int nFd, const char* pcWhat) {
  tChildResult tResult;
  if (sRequest.size() > kMostRequestBytes) return tResult;
  tState& r = *m_poState;
  std::lock_guard<std::mutex> oJob(r.oJobMutex);
  // The job is sent; a child that ended while it waited is replaced once.
  bool bSent = false;
  for (int nTry = 0; nTry < 2 && !bSent; ++nTry) {
    if (!bStart()) return tResult;
    std::lock_guard<std::mutex> oLock(r.oMutex);
    tJobHead tHead;
    tHead.uHasFd = nFd >= 0 ? 1 : 0;
    tHead.uBytes = sRequest.size();
    struct iovec tIo = {&tHead, sizeof tHead};
    alignas(struct cmsghdr) char acControl[CMSG_SPACE(sizeof(int))];
    struct msghdr tMsg;
    std::memset(&tMsg, 0, sizeof tMsg);
    tMsg.msg_iov = &tIo;
    tMsg.msg_iovlen = 1;
    if (nFd >= 0) {
      std::memset(acControl, 0, sizeof acControl);
      tMsg.msg_control = acControl;
      tMsg.msg_controllen = sizeof acControl;
      struct cmsghdr* p = CMSG_FIRSTHDR(&tMsg);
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
    bSent = nDone == static_cast<ssize_t>(sizeof tHead);
    if (bSent && !sRequest.empty()) {
      CsigpipeBlock oNoSigpipe;
      bSent = bWriteAll(r.nSocket, sRequest.data(), sRequest.size());
    }
    if (!bSent) {
      CchildStatusKept oStatusKept;
      r.vReap(0);
      r.vCloseAll();
      r.poChild.reset();
    }
  }
  if (!bSent) return tResult;

  std::lock_guard<std::mutex> oLock(r.oMutex);
  CchildStatusKept oStatusKept;
  std::vector<char>& acPiece = r.acPiece;
  acPiece.resize(65536);
  CmessageRelay aoRelay[2] = {CmessageRelay(stdout, m_tLimits.nMessageLines, m_tLimits.nMessageBytes),
                              CmessageRelay(stderr, m_tLimits.nMessageLines, m_tLimits.nMessageBytes)};
  // The answer as it comes: its head, then its bytes.
  tAnswerHead tHead;
  size_t nHeadHave = 0;
  std::string sAnswer;
  bool bAnswered = false, bEnded = false, bStopped = false, bPollFailed = false, bOverlong = false;
  const long long llWallMs = m_tLimits.nWallSeconds > 0 ? 1000LL * m_tLimits.nWallSeconds : -1;
  const auto tStart = std::chrono::steady_clock::now();
  // Reads what a message pipe holds now and relays it; false at its end.
  auto bRelay = [&](int i) {
    for (int nPieces = 0; nPieces < 1024; ++nPieces) {
      const ssize_t nRead = read(r.anPipes[i], acPiece.data(), acPiece.size());
      if (nRead < 0 && errno == EINTR) continue;
      if (nRead < 0) return true;  // nothing more now
      if (nRead == 0) return false;
      aoRelay[i].vTake(acPiece.data(), static_cast<size_t>(nRead));
    }
    return true;
  };
  while (!bAnswered && !bEnded) {
    struct pollfd atPoll[3];
    atPoll[0].fd = r.nSocket;
    atPoll[1].fd = r.anPipes[0];
    atPoll[2].fd = r.anPipes[1];
    for (auto& t : atPoll) {
      t.events = POLLIN;
      t.revents = 0;
    }
    int nWaitMs = -1;
    if (llWallMs >= 0) {
      const long long llLeft =
          llWallMs - std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - tStart)
                         .count();
      if (llLeft <= 0) {
        bStopped = true;
        break;
      }
      nWaitMs = static_cast<int>(std::min<long long>(llLeft, INT_MAX));
    }
    const int nReady = poll(atPoll, 3, nWaitMs);
    if (nReady < 0 && errno == EINTR) continue;
    if (nReady < 0) {
      // The child cannot be followed: it is stopped, not waited for
      // without end.
      bStopped = bPollFailed = true;
      break;
    }
    // Messages first: the child wrote them before its answer.
    for (int i = 0; i < 2; ++i)
      if (atPoll[1 + i].fd >= 0 && atPoll[1 + i].revents != 0 && !bRelay(i)) vCloseFd(r.anPipes[i]);
    if (atPoll[0].revents == 0) continue;
    char* pcInto;
    size_t nWant;
    if (nHeadHave < sizeof tHead) {
      pcInto = reinterpret_cast<char*>(&tHead) + nHeadHave;
      nWant = sizeof tHead - nHeadHave;
    } else {
      pcInto = acPiece.data();
      nWant = std::min<size_t>(acPiece.size(), static_cast<size_t>(tHead.uBytes) - sAnswer.size());
    }
    const ssize_t nRead = read(r.nSocket, pcInto, nWant);
    if (nRead < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (nRead <= 0) {
      bEnded = true;
      break;
    }
    if (nHeadHave < sizeof tHead) {
      nHeadHave += static_cast<size_t>(nRead);
      if (nHeadHave < sizeof tHead) continue;
      if (tHead.uMagic != tAnswerHead::kMagic || tHead.uBytes > m_tLimits.nAnswerBytes) {
        bOverlong = true;
        break;
      }
    } else {
      sAnswer.append(acPiece.data(), static_cast<size_t>(nRead));
    }
    bAnswered = sAnswer.size() == tHead.uBytes;
  }
  // What the child wrote before its answer or its end is in its pipes.
  for (int i = 0; i < 2; ++i)
    if (r.anPipes[i] >= 0 && !bRelay(i)) vCloseFd(r.anPipes[i]);

  const bool bRetiring = bAnswered && (tHead.uFlags & tAnswerHead::kRetiring) != 0;
  if (!bAnswered || bRetiring) {
    // The child ended, passed a limit or cannot be trusted with another
    // job: it is stopped (when it still runs) and reaped.
    // A child that ended of itself (its socket ended) has its own status,
    // had within a moment; one stopped here is stopped at once.
    vCloseFd(r.nSocket);
    r.vReap(bStopped || bOverlong ? 0 : 2000);
    if (bPollFailed) {
      tResult.eOutcome = eChildOutcome::kNoAnswer;
    } else if (bStopped) {
      tResult.eOutcome = eChildOutcome::kWallClock;
    } else if (bOverlong) {
      tResult.eOutcome = eChildOutcome::kNoAnswer;
    } else if (!bAnswered) {
      vOutcomeOfEnd(*r.poChild, &tResult);
    }
    for (int i = 0; i < 2; ++i)
      if (r.anPipes[i] >= 0) bRelay(i);
    r.vCloseAll();
    r.poChild.reset();
  }
  if (bAnswered) {
    tResult.eOutcome = eChildOutcome::kAnswered;
    tResult.sAnswer.swap(sAnswer);
  }
  for (int i = 0; i < 2; ++i) {
    std::fflush(aoRelay[i].m_pTo);
    aoRelay[i].vEnd(pcWhat);
    tResult.allCutLines[i] = aoRelay[i].m_llCutLines + (aoRelay[i].m_bCutLineOpen ? 1 : 0);
    tResult.allCutBytes[i] = aoRelay[i].m_llCutBytes;
  }
  return tResult;
}

tChildResult tRunInChild(const std::function<std::string()>& fnChild, const tChildLimits& rLimits,
                         const char* pcWhat) {
  // A worker for one job, stopped and reaped when it is done.
  CchildWorker oWorker([&fnChild](const std::string&, int) { return fnChild(); }, rLimits);
  return oWorker.tRun(std::string(), -1, pcWhat);
}

// ---------------------------------------------------------------------------
// Waits and time
// ---------------------------------------------------------------------------

int nWait(int nMillSecond) {
  int nSeconds = nMillSecond / 1000;
  if (nSeconds <= 0) return 0;
  struct timespec tLeft;
  tLeft.tv_sec = nSeconds;
  tLeft.tv_nsec = 0;
  while (nanosleep(&tLeft, &tLeft) != 0 && errno == EINTR) {
  }
  return 0;
}

double dGetTimeOfDay() {
  struct timeval tNow;
  if (gettimeofday(&tNow, nullptr) != 0) return 0.0;
  return static_cast<double>(tNow.tv_sec) + static_cast<double>(tNow.tv_usec / 1000) / 1000.0;
}

// ---------------------------------------------------------------------------
// Command lines through the command interpreter
// ---------------------------------------------------------------------------

int nDoSystemCommand(const Cstring& rsCommand, int* /*pnPID*/) {
  std::fflush(stdout);
  const int nStatus = std::system(rsCommand.string());
  if (nStatus == -1) return -1;
  if (WIFEXITED(nStatus)) return WEXITSTATUS(nStatus);
  return -1;
}

int nDoSystemCommand(const Cstring& rsCommand, FILE** ppSubprocessStdIn, int* /*pnPID*/) {
  std::fflush(stdout);
  FILE* pPipe = popen(rsCommand.string(), "w");
  if (ppSubprocessStdIn) *ppSubprocessStdIn = pPipe;
  if (!pPipe) {
    std::printf("ERROR in nDoSystemCommand popen failed!\n");
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Killing a process tree
// ---------------------------------------------------------------------------

namespace {

typedef std::vector<std::pair<long, long> > tProcessTable;  // (pid, parent pid)

bool bParseLong(const char* pc, long* plValue) {
  if (!pc || !*pc) return false;
  char* pcEnd = nullptr;
  errno = 0;
  const long l = std::strtol(pc, &pcEnd, 10);
  if (errno != 0 || pcEnd == pc || *pcEnd != '\0') return false;
  *plValue = l;
  return true;
}

// The process table from /proc: every process with its parent.
bool bReadProcTable(tProcessTable* poTable) {
  DIR* pDir = opendir("/proc");
  if (!pDir) return false;
  while (struct dirent* pEntry = readdir(pDir)) {
    long lPid = 0;
    if (!bParseLong(pEntry->d_name, &lPid)) continue;
    const std::string sStat = std::string("/proc/") + pEntry->d_name + "/stat";
    FILE* pStat = std::fopen(sStat.c_str(), "r");
    if (!pStat) continue;  // the process ended meanwhile
    char acLine[1024];
    const size_t nRead = std::fread(acLine, 1, sizeof acLine - 1, pStat);
    std::fclose(pStat);
    acLine[nRead] = '\0';
    // "pid (command) state ppid ...": the command may hold blanks and
    // parentheses, so the fields are counted from the last ")".
    const char* pcClose = std::strrchr(acLine, ')');
    if (!pcClose) continue;
    char cState = 0;
    long lParent = 0;
    if (std::sscanf(pcClose + 1, " %c %ld", &cState, &lParent) != 2) continue;
    poTable->push_back(std::make_pair(lPid, lParent));
  }
  closedir(pDir);
  return !poTable->empty();
}

// The process table from the process-status program, for systems without
// /proc: every process ("-A"), one line of process number and parent's
// number each (the POSIX output form, so no column guessing and no process
// left out for want of a terminal).
bool bReadPsTable(tProcessTable* poTable) {
  const Cstring sListing = sFileGetTempName(".", "QMKIL");
  if (sListing.length() == 0) return false;
  nRunProgram({"ps", "-A", "-o", "pid=", "-o", "ppid="}, sListing.string());
  FILE* pList = std::fopen(sListing.string(), "r");
  if (pList) {
    char acLine[256];
    while (std::fgets(acLine, sizeof acLine, pList)) {
      // A line cut off by the buffer or the end of the file is not used.
      if (!std::strchr(acLine, '\n')) {
        int c;
        while ((c = std::fgetc(pList)) != EOF && c != '\n') {
        }
        continue;
      }
      long lPid = 0, lParent = 0;
      char acRest[2];
      if (std::sscanf(acLine, " %ld %ld %1s", &lPid, &lParent, acRest) == 2)
        poTable->push_back(std::make_pair(lPid, lParent));
    }
    std::fclose(pList);
  }
  nFileDeleteLiteral(sListing);
  return pList != nullptr;
}

}  // namespace

int nKillProcess(LONG lPID, int nSignal) {
  // Process 1 (and the group and "every process" forms 0 and below) are
  // never signalled from here.
  if (lPID <= 1 || lPID != static_cast<long>(static_cast<pid_t>(lPID))) return -1;

  // Take the table before any signal is sent: a parent that ends at once
  // still leads to its children.
  tProcessTable oTable;
  if (!bReadProcTable(&oTable)) {
    oTable.clear();
    bReadPsTable(&oTable);
  }

  const int nResult = kill(static_cast<pid_t>(lPID), nSignal) == 0 ? 0 : -1;

  std::multimap<long, long> oChildren;
  for (const auto& oEntry : oTable) oChildren.insert(std::make_pair(oEntry.second, oEntry.first));

  // Parents before their children, each process once.
  std::set<long> oSeen;
  oSeen.insert(lPID);
  std::vector<long> alQueue(1, lPID);
  for (size_t i = 0; i < alQueue.size(); ++i) {
    const auto oRange = oChildren.equal_range(alQueue[i]);
    for (auto it = oRange.first; it != oRange.second; ++it) {
      const long lChild = it->second;
      if (lChild <= 1 || !oSeen.insert(lChild).second) continue;
      kill(static_cast<pid_t>(lChild), nSignal);
      alQueue.push_back(lChild);
    }
  }
  return nResult;
}

// ---------------------------------------------------------------------------
// Time and date texts
// ---------------------------------------------------------------------------

namespace {

bool bLocalTime(struct tm* ptTime) {
  const time_t tNow = std::time(nullptr);
  if (tNow == static_cast<time_t>(-1)) return false;
  return localtime_r(&tNow, ptTime) != nullptr;
}

}  // namespace

Cstring sGetTime() {
  struct tm tTime;
  if (!bLocalTime(&tTime)) return Cstring("??:??:??");
  char acText[32];
  std::snprintf(acText, sizeof acText, "%02d:%02d:%02d", tTime.tm_hour, tTime.tm_min,
                tTime.tm_sec);
  return Cstring(acText);
}

Cstring sGetDate() {
  static const char* const apcMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tTime;
  if (!bLocalTime(&tTime) || tTime.tm_mon < 0 || tTime.tm_mon > 11)
    return Cstring("??" "-???" "-????");
  char acText[48];
  std::snprintf(acText, sizeof acText, "%2d-%s-%04d", tTime.tm_mday, apcMonths[tTime.tm_mon],
                tTime.tm_year + 1900);
  return Cstring(acText);
}

// ---------------------------------------------------------------------------
// X display
// ---------------------------------------------------------------------------

void vModifyDISPLAY() {
  if (sGetEnv("XKEYSYMDB").length() == 0 && !bFileExists("/usr/X11R6/lib/X11/XKeysymDB") &&
      bFileExists("/usr/share/X11/XKeysymDB"))
    nPutEnv("XKEYSYMDB", "/usr/share/X11/XKeysymDB");

  const Cstring sDisplay = sGetEnv("DISPLAY");
  const std::string sValue(sDisplay.string(), sDisplay.length());
  const size_t nColon = sValue.find(':');
  if (nColon == std::string::npos || nColon == 0) return;
  const std::string sHost = sValue.substr(0, nColon);
  const std::string sScreen = sValue.substr(nColon + 1);

  // Only "." to "9" (dots and digits): already an address.
  bool bAddress = true;
  for (char c : sHost)
    if (c < '.' || c > '9') bAddress = false;
  if (bAddress) return;

  // A host name never begins with "-"; such a text would reach the lookup
  // program as an option.
  if (sHost[0] == '-') {
    std::printf("ERROR setting DISPLAY, left unchanged as %s\n", sValue.c_str());
    return;
  }

  const Cstring sAnswerFile = sFileGetTempName(".", "TMPDPY");
  if (sAnswerFile.length() == 0 ||
      nRunProgram({"host", sHost}, sAnswerFile.string(), true) < 0) {
    // No answer could be had (no temporary file, or the lookup program
    // could not be run): keep what is there.
    if (sAnswerFile.length() > 0) nFileDeleteLiteral(sAnswerFile);
    std::printf("ERROR setting DISPLAY, left unchanged as %s\n", sValue.c_str());
    return;
  }

  std::string sAnswer;
  if (FILE* pAnswer = std::fopen(sAnswerFile.string(), "r")) {
    char acLine[80];
    if (std::fgets(acLine, sizeof acLine, pAnswer)) sAnswer = acLine;
    std::fclose(pAnswer);
  }
  nFileDeleteLiteral(sAnswerFile);

  std::string sNewAddress;
  const bool bNotFound = sAnswer.find("not found") != std::string::npos;
  if (sAnswer.empty() || sAnswer == "\n") {
    std::printf("WARNING setting display IP to 127.0.0.1.\n");
    sNewAddress = "127.0.0.1";
  } else if (!bNotFound) {
    const size_t nAt = sAnswer.find("address ");
    if (nAt != std::string::npos) {
      sNewAddress = sAnswer.substr(nAt + 8);
      const size_t nEnd = sNewAddress.find('\n');
      if (nEnd != std::string::npos) sNewAddress.resize(nEnd);
    }
  } else if (sAnswer.find("local") == std::string::npos) {
    std::printf("ERROR setting DISPLAY, left unchanged as %s\n", sValue.c_str());
    return;
  } else {
    std::printf("WARNING setting DISPLAY to 127.0.0.1:%s\n", sScreen.c_str());
    sNewAddress = "127.0.0.1";
  }

  if (sNewAddress.size() > 5)
    nPutEnv("DISPLAY", Cstring((sNewAddress + ":" + sScreen).c_str()));
}

// ---------------------------------------------------------------------------
// Network address
// ---------------------------------------------------------------------------

ifreq* POMRIX_next_ifreq(ifreq* req) { return req + 1; }

int nPOMRIXGetIPAddress(Cstring* psIPAddress, int* a4nIPField) {
  Cstring sLocal;
  Cstring* psText = psIPAddress ? psIPAddress : &sLocal;
  *psText = "128.0.0.1";

  const int nMaxEntries = 20;
  int nStatus = -1;
  int nLastErrno = 0;
  const int nSocket = socket(AF_INET, SOCK_STREAM, 0);
  if (nSocket < 0) {
    nLastErrno = errno;
    nStatus = -2;
  } else {
    struct ifreq aEntries[nMaxEntries];
    std::memset(aEntries, 0, sizeof aEntries);
    struct ifconf tConf;
    std::memset(&tConf, 0, sizeof tConf);
    tConf.ifc_len = static_cast<int>(sizeof aEntries);
    tConf.ifc_req = aEntries;
    if (ioctl(nSocket, SIOCGIFCONF, &tConf) < 0) {
      nLastErrno = errno;
      nStatus = -2;
    } else {
      int nCount = tConf.ifc_len / static_cast<int>(sizeof(struct ifreq));
      if (nCount > nMaxEntries) nCount = nMaxEntries;
      ifreq* pEntry = aEntries;
      for (int i = 0; i < nCount; ++i, pEntry = POMRIX_next_ifreq(pEntry)) {
        if (pEntry->ifr_addr.sa_family != AF_INET) continue;
        struct ifreq tQuery;
        std::memcpy(&tQuery, pEntry, sizeof tQuery);
        if (ioctl(nSocket, SIOCGIFFLAGS, &tQuery) < 0) {
          nLastErrno = errno;
          continue;
        }
        const int nFlags = tQuery.ifr_flags;
        if (!(nFlags & IFF_UP) || (nFlags & IFF_LOOPBACK) || (nFlags & IFF_POINTOPOINT)) continue;
        std::memcpy(&tQuery, pEntry, sizeof tQuery);
        if (ioctl(nSocket, SIOCGIFADDR, &tQuery) < 0) {
          nLastErrno = errno;
          nStatus = -1;
          continue;
        }
        struct sockaddr_in tAddr;
        std::memcpy(&tAddr, &tQuery.ifr_addr, sizeof tAddr);
        char acText[INET_ADDRSTRLEN];
        if (!inet_ntop(AF_INET, &tAddr.sin_addr, acText, sizeof acText)) {
          nLastErrno = errno;
          nStatus = -1;
          continue;
        }
        *psText = acText;
        nStatus = 0;
        break;
      }
    }
  }

  if (nStatus != 0)
    std::printf("ERROR in nPOMRIXGetIPAddress: %s (%d)\n", std::strerror(nLastErrno), nLastErrno);
  if (nSocket >= 0 && close(nSocket) != 0) {
    nLastErrno = errno;
    std::printf("ERROR in nPOMRIXGetIPAddress: %s (%d)\n", std::strerror(nLastErrno), nLastErrno);
    nStatus = -1;
  }

  if (a4nIPField) {
    const std::string sText(psText->string(), psText->length());
    size_t nStart = 0;
    for (int i = 0; i < 4; ++i) {
      a4nIPField[i] = 0;
      if (nStart == std::string::npos || nStart > sText.size()) continue;
      const size_t nDot = sText.find('.', nStart);
      a4nIPField[i] = std::atoi(sText.substr(nStart, nDot == std::string::npos ? std::string::npos
                                                                             : nDot - nStart)
                                    .c_str());
      nStart = nDot == std::string::npos ? std::string::npos : nDot + 1;
    }
  }
  return nStatus;
}

// ---------------------------------------------------------------------------
// Debug file
// ---------------------------------------------------------------------------

namespace {

FILE* s_fpDebugFile = nullptr;

Cstring s_sDebugFilePath;
Cstring s_sDebugEnvVarName;  // empty: debug output always enabled

bool bDebugEnabled() {
  if (s_sDebugEnvVarName.length() == 0) return true;
  double dValue = 0.0;
  return bGetEnv(s_sDebugEnvVarName, dValue);
}

}  // namespace

void set_debug_file_path(const Cstring& sPath) { s_sDebugFilePath = sPath; }

void set_debug_env_var_name(const Cstring& sVar) { s_sDebugEnvVarName = sVar; }

void create_debug_file() {
  if (!bDebugEnabled() || s_fpDebugFile || s_sDebugFilePath.length() == 0) return;
  nFileAppendVersion(s_sDebugFilePath, false);
  s_fpDebugFile = std::fopen(s_sDebugFilePath.string(), "w");
}

void print_debug_string(const char* pc) {
  if (!bDebugEnabled() || !s_fpDebugFile) return;
  std::fprintf(s_fpDebugFile, "%s\n", pc ? pc : "");
  std::fflush(s_fpDebugFile);
}

void print_debug_string(const Cstring& s) { print_debug_string(s.string()); }

void close_debug_file() {
  if (!bDebugEnabled() || !s_fpDebugFile) return;
  std::fclose(s_fpDebugFile);
  s_fpDebugFile = nullptr;
}

void delete_debug_file() {
  if (!bDebugEnabled()) return;
  // Closed first when still open; deleted whether or not it was closed
  // before.
  if (s_fpDebugFile) {
    std::fclose(s_fpDebugFile);
    s_fpDebugFile = nullptr;
  }
  // The exact name only: a path holding "*" or "?" is not a pattern here.
  if (s_sDebugFilePath.length() > 0) nFileDeleteLiteral(s_sDebugFilePath);
}

// ---------------------------------------------------------------------------
// Banner
// ---------------------------------------------------------------------------

void vPrintCopyrightInfo() {
  const Cstring sModule = sPomrixGetModuleName();
  std::printf("\n%s:  Copyright (c) the Pomrix developers. All rights reserved.\n",
              sModule.string());
  std::printf("%s\n", g_pcPomrixVersion);
  std::printf("Acknowledgements are listed in the file ACKNOWLEDGEMENTS of the Pomrix installation.\n");
  std::printf("\n");
}
