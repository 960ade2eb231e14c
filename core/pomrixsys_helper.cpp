// Helper programs of the library: the host's side (finding and starting a
// helper, its jobs) and the helper's own (nServeHelperJobs).
#include "pomrixsys_helper.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "pomrixsanitize.h"
#include "pomrixsys_cleanup.h"

#if POMRIX_SANITIZED && defined(__has_include)
#if __has_include(<sanitizer/common_interface_defs.h>)
#include <sanitizer/common_interface_defs.h>
#define POMRIX_SANITIZER_DEATH_CALLBACK 1
#endif
#endif

// Where the build and the installation put the helper programs (set by
// CMakeLists.txt): the build tree's folder, the installation's folder as
// configured, and that folder relative to the installation's folder of
// programs.
#ifndef POMRIX_HELPER_BUILD_DIR
#define POMRIX_HELPER_BUILD_DIR ""
#endif
#ifndef POMRIX_HELPER_INSTALL_DIR
#define POMRIX_HELPER_INSTALL_DIR ""
#endif
#ifndef POMRIX_HELPER_FROM_BIN
#define POMRIX_HELPER_FROM_BIN "../libexec/pomrix"
#endif

extern char** environ;

const char* const kHelperDirVariable = "POMRIX_LIBEXECDIR";

using namespace helper_wire;

namespace {

// ---------------------------------------------------------------------------
// Both sides
// ---------------------------------------------------------------------------

const int kSlowdown = kSanitized ? 10 : 1;

// The first argument the helper is started with (then the layout of the
// messages and the version of its jobs).
const char* const kHelperArgument = "--pomrix-helper";

// Most bytes of a request, and most supplementary groups in a hello.
const uint64_t kMostRequestBytes = uint64_t(16) << 20;
const uint32_t kMostGroups = 65536;

// The helper's descriptor from which what is written to its descriptors 1
// and 2 is read; the descriptors of a job come after it.
const int kRawFd = kSocketFd + 1;

// The first word of the start's process when it could make no helper; its
// errno follows in llPid (as a negative number).  And when it is of
// another version than the library that started it.
const uint32_t kNoProcessMagic = 0x50524e50;  // "PNRP"
const uint32_t kOtherVersionMagic = 0x52564f50;  // "POVR"

// The layout of the messages between the two sides, as both are built.
std::string sWireVersion() {
  return std::to_string(kProtocol) + "." + std::to_string(sizeof(tHello)) + "." +
         std::to_string(sizeof(tJob)) + "." + std::to_string(sizeof(tAnswer)) + "." +
         std::to_string(kRawMessageBytes);
}

long long llNowNs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Writes all n bytes on a socket; false on an error.  Without SIGPIPE when
// its other end is gone.  Async-signal-safe.
bool bSendAll(int nFd, const void* pv, size_t n) {
  const char* pc = static_cast<const char*>(pv);
  while (n > 0) {
    const ssize_t nDone = send(nFd, pc, n, MSG_NOSIGNAL);
    if (nDone < 0 && errno == EINTR) continue;
    if (nDone <= 0) return false;
    pc += nDone;
    n -= static_cast<size_t>(nDone);
  }
  return true;
}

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

// ---------------------------------------------------------------------------
// The helper's side
// ---------------------------------------------------------------------------

// What a job writes on one of its standard streams, as it is passed on: at
// most the job's lines and bytes kept, the rest counted.  Written by the
// stream of the job's thread; read, as it stands, by the signal handlers of
// the same thread, so the kept bytes are stored before their count.
struct CmessageKeep {
  std::vector<char> m_acKept;
  size_t m_nMaxLines = 0, m_nMaxBytes = 0;
  std::atomic<size_t> m_nBytes{0};
  size_t m_nLines = 0;
  bool m_bCutting = false;
  std::atomic<long long> m_llCutLines{0}, m_llCutBytes{0};
  bool m_bCutLineOpen = false;

  // A new job: its limits (the buffer is had here, before the job's own
  // limits are set).
  void vReset(size_t nMaxLines, size_t nMaxBytes) {
    m_nMaxLines = nMaxLines;
    m_nMaxBytes = nMaxBytes;
    if (m_acKept.size() < nMaxBytes) m_acKept.resize(nMaxBytes);
    m_nBytes = 0;
    m_nLines = 0;
    m_bCutting = false;
    m_llCutLines = 0;
    m_llCutBytes = 0;
    m_bCutLineOpen = false;
  }

  void vTake(const char* pc, size_t n) {
    const size_t nHave = m_nBytes.load(std::memory_order_relaxed);
    size_t nPass = 0, nLines = m_nLines;
    while (!m_bCutting && nPass < n) {
      if (nLines >= m_nMaxLines || nHave + nPass >= m_nMaxBytes) {
        m_bCutting = true;
        break;
      }
      if (pc[nPass++] == '\n') ++nLines;
    }
    if (nPass > 0) {
      std::memcpy(m_acKept.data() + nHave, pc, nPass);
      m_nLines = nLines;
      std::atomic_signal_fence(std::memory_order_release);
      m_nBytes.store(nHave + nPass, std::memory_order_relaxed);
    }
    long long llLines = 0;
    for (size_t i = nPass; i < n; ++i) {
      if (pc[i] == '\n') ++llLines;
      m_bCutLineOpen = pc[i] != '\n';
    }
    if (n > nPass) {
      m_llCutLines.fetch_add(llLines, std::memory_order_relaxed);
      m_llCutBytes.fetch_add(static_cast<long long>(n - nPass), std::memory_order_relaxed);
    }
  }

  long long llCutLines() const { return m_llCutLines.load() + (m_bCutLineOpen ? 1 : 0); }
};

// Standard output, standard error, and descriptors 1 and 2 written directly.
CmessageKeep g_aoKeep[3];
std::atomic<uint64_t> g_uJob{0};
// Set once the current job's answer or note is on its way: the handlers
// then send nothing more.
std::atomic<bool> g_bAnswerSent{true};
// The current job's wall-clock end (CLOCK_MONOTONIC, ns); 0: none.
std::atomic<long long> g_llDeadlineNs{0};
static_assert(std::atomic<long long>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
                  std::atomic<uint64_t>::is_always_lock_free && std::atomic<size_t>::is_always_lock_free,
              "read by signal handlers");

ssize_t nKeepWrite(void* pv, const char* pc, size_t n) {
  static_cast<CmessageKeep*>(pv)->vTake(pc, n);
  return static_cast<ssize_t>(n);
}

// What was written to descriptors 1 and 2 directly, taken into its text.
// Async-signal-safe.
void vDrainRaw() {
  static char s_ac[4096];
  for (;;) {
    const ssize_t n = read(kRawFd, s_ac, sizeof s_ac);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    g_aoKeep[2].vTake(s_ac, static_cast<size_t>(n));
  }
}

// Sends the current job's answer or note with the messages kept so far.
// Async-signal-safe.
bool bSendAnswer(uint32_t uKind, int nSignal, uint32_t uFlags, const char* pcAnswer, size_t nAnswer) {
  tAnswer tHead;
  tHead.uKind = uKind;
  tHead.uJob = g_uJob.load();
  tHead.nSignal = nSignal;
  tHead.uFlags = uFlags;
  tHead.uAnswerBytes = nAnswer;
  size_t anBytes[3];
  for (int i = 0; i < 3; ++i) {
    anBytes[i] = g_aoKeep[i].m_nBytes.load(std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_acquire);
    tHead.auMessageBytes[i] = anBytes[i];
    tHead.allCutLines[i] = g_aoKeep[i].llCutLines();
    tHead.allCutBytes[i] = g_aoKeep[i].m_llCutBytes.load();
  }
  // One message where the socket takes it whole.
  struct iovec atIo[5] = {{&tHead, sizeof tHead},
                          {const_cast<char*>(pcAnswer), nAnswer},
                          {g_aoKeep[0].m_acKept.data(), anBytes[0]},
                          {g_aoKeep[1].m_acKept.data(), anBytes[1]},
                          {g_aoKeep[2].m_acKept.data(), anBytes[2]}};
  struct iovec* pIo = atIo;
  int nIo = 5;
  while (nIo > 0) {
    if (pIo->iov_len == 0) {
      ++pIo;
      --nIo;
      continue;
    }
    struct msghdr tMsg;
    std::memset(&tMsg, 0, sizeof tMsg);
    tMsg.msg_iov = pIo;
    tMsg.msg_iovlen = static_cast<size_t>(nIo);
    ssize_t nDone = sendmsg(kSocketFd, &tMsg, MSG_NOSIGNAL);
    if (nDone < 0 && errno == EINTR) continue;
    if (nDone <= 0) return false;
    while (nIo > 0 && static_cast<size_t>(nDone) >= pIo->iov_len) {
      nDone -= static_cast<ssize_t>(pIo->iov_len);
      ++pIo;
      --nIo;
    }
    if (nIo > 0) {
      pIo->iov_base = static_cast<char*>(pIo->iov_base) + nDone;
      pIo->iov_len -= static_cast<size_t>(nDone);
    }
  }
  return true;
}

// A signal that ends the helper: the job's note, then the end (nobody
// waits for the helper's status, and no core file is wanted).
extern "C" void vHelperEndedBySignal(int nSignal) {
  if (!g_bAnswerSent.exchange(true)) {
    vDrainRaw();
    bSendAnswer(tAnswer::kSignal, nSignal, 0, nullptr, 0);
  }
  _exit(128 + nSignal);
}

// Five times a second during a job: the helper ends when its host has
// gone (its socket ended) or the job has passed its wall-clock time.
extern "C" void vHelperTick(int) {
  const int nErrno = errno;
  struct pollfd tPoll = {kSocketFd, POLLRDHUP, 0};
  if (poll(&tPoll, 1, 0) > 0 && (tPoll.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0)
    _exit(0);
  const long long llDeadline = g_llDeadlineNs.load();
  if (llDeadline > 0 && llNowNs() >= llDeadline) {
    if (!g_bAnswerSent.exchange(true)) {
      vDrainRaw();
      bSendAnswer(tAnswer::kWallClock, 0, 0, nullptr, 0);
    }
    _exit(0);
  }
  errno = nErrno;
}

#if POMRIX_SANITIZER_DEATH_CALLBACK
// A sanitizer ends the helper after its report: the report goes back with
// the job's note.
void vHelperSanitizerDeath() {
  if (!g_bAnswerSent.exchange(true)) {
    vDrainRaw();
    bSendAnswer(tAnswer::kFailed, 0, 0, nullptr, 0);
  }
}
#endif

// The signals whose default ends a process, which end the helper with a
// note of the job.
const int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGTRAP, SIGABRT, SIGBUS,
                              SIGFPE,  SIGUSR1, SIGSEGV, SIGUSR2,   SIGPIPE, SIGTERM, SIGSTKFLT,
                              SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};

// The handlers of the helper: a signal that ends it sends the job's note
// first.  Where a signal's action is already set when the helper starts (a
// sanitizer's own handlers, which print its report and stack), it stays.
void vInstallHandlers() {
  // A stack of its own for the note of a job that passed its stack limit.
  static char s_acAltStack[64 * 1024];
  stack_t tAlt;
  std::memset(&tAlt, 0, sizeof tAlt);
  tAlt.ss_sp = s_acAltStack;
  tAlt.ss_size = sizeof s_acAltStack;
  sigaltstack(&tAlt, nullptr);

  struct sigaction tEnd;
  std::memset(&tEnd, 0, sizeof tEnd);
  tEnd.sa_handler = vHelperEndedBySignal;
  sigfillset(&tEnd.sa_mask);
  tEnd.sa_flags = SA_ONSTACK;
  for (int nSignal : kEndingSignals) {
    struct sigaction tNow;
    if (sigaction(nSignal, nullptr, &tNow) != 0) continue;
    if ((tNow.sa_flags & SA_SIGINFO) == 0 && tNow.sa_handler == SIG_DFL) sigaction(nSignal, &tEnd, nullptr);
  }
  struct sigaction tTick;
  std::memset(&tTick, 0, sizeof tTick);
  tTick.sa_handler = vHelperTick;
  sigfillset(&tTick.sa_mask);
  tTick.sa_flags = SA_RESTART | SA_ONSTACK;
  sigaction(SIGALRM, &tTick, nullptr);
#if POMRIX_SANITIZER_DEATH_CALLBACK
  __sanitizer_set_death_callback(vHelperSanitizerDeath);
#endif
}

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

// Sets a soft limit to llWant, within the hard limit in force; 0 or less
// gives the hard limit (no limit of the job's own).
void vSoftLimit(int nResource, long long llWant) {
  struct rlimit tNow;
  if (getrlimit(nResource, &tNow) != 0) return;
  const rlim_t uWant = static_cast<rlim_t>(llWant);
  tNow.rlim_cur = (llWant <= 0 || (tNow.rlim_max != RLIM_INFINITY && uWant >= tNow.rlim_max))
                      ? tNow.rlim_max
                      : uWant;
  setrlimit(nResource, &tNow);
}

// Reads exactly n bytes; false at the socket's end or on an error.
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

// The head of the next job and the descriptor passed with it (or -1).
// false when the socket has ended (the host is gone or stopped the helper)
// or carries no job.
bool bReceiveJob(tJob* ptHead, int* pnFd) {
  *pnFd = -1;
  char* pc = reinterpret_cast<char*>(ptHead);
  size_t nHave = 0;
  while (nHave < sizeof(tJob)) {
    struct iovec tIo = {pc + nHave, sizeof(tJob) - nHave};
    alignas(struct cmsghdr) char acControl[CMSG_SPACE(sizeof(int))];
    struct msghdr tMsg;
    std::memset(&tMsg, 0, sizeof tMsg);
    tMsg.msg_iov = &tIo;
    tMsg.msg_iovlen = 1;
    tMsg.msg_control = acControl;
    tMsg.msg_controllen = sizeof acControl;
    const ssize_t nGot = recvmsg(kSocketFd, &tMsg, MSG_CMSG_CLOEXEC);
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
  return ptHead->uMagic == tJob::kMagic && ptHead->uRequestBytes <= kMostRequestBytes;
}

// The helper's start after the detaching fork: its credentials, working
// folder, standard streams and handlers; then its hello.  false when it
// cannot run as a helper.
bool bSetUpHelper() {
  setsid();
  if (chdir("/") != 0) return false;
  // The real and saved ids become the effective ones: the helper holds the
  // host's effective credentials and no way back to others.
  const gid_t nGid = getegid();
  const uid_t nUid = geteuid();
  if (setresgid(nGid, nGid, nGid) != 0 || setresuid(nUid, nUid, nUid) != 0) return false;

  // Descriptors 1 and 2 go to a pipe of the helper's own, read after each
  // job; the standard streams keep what the job writes (no descriptor, no
  // blocking however much it writes).
  int anRaw[2];
  if (pipe2(anRaw, O_CLOEXEC) != 0) return false;
  if (dup2(anRaw[1], 1) < 0 || dup2(anRaw[1], 2) < 0) return false;
  if (anRaw[1] > 2) close(anRaw[1]);
  if (anRaw[0] != kRawFd) {
    if (dup3(anRaw[0], kRawFd, O_CLOEXEC) < 0) return false;
    close(anRaw[0]);
  }
  fcntl(kRawFd, F_SETFL, O_NONBLOCK);
  fcntl(kRawFd, F_SETPIPE_SZ, 1 << 20);
  cookie_io_functions_t tIo;
  std::memset(&tIo, 0, sizeof tIo);
  tIo.write = nKeepWrite;
  FILE* pOut = fopencookie(&g_aoKeep[0], "w", tIo);
  FILE* pErr = fopencookie(&g_aoKeep[1], "w", tIo);
  if (pOut == nullptr || pErr == nullptr) return false;
  setvbuf(pOut, nullptr, _IONBF, 0);
  setvbuf(pErr, nullptr, _IONBF, 0);
  stdout = pOut;
  stderr = pErr;
  g_aoKeep[0].vReset(0, 0);
  g_aoKeep[1].vReset(0, 0);
  g_aoKeep[2].vReset(kRawMessageLines, kRawMessageBytes);

  vInstallHandlers();

  std::vector<gid_t> vecGroups(static_cast<size_t>(std::max(0, getgroups(0, nullptr))));
  const int nGroups = getgroups(static_cast<int>(vecGroups.size()), vecGroups.data());
  if (nGroups < 0 || static_cast<uint32_t>(nGroups) > kMostGroups) return false;
  std::vector<uint32_t> vecWire(vecGroups.begin(), vecGroups.begin() + nGroups);
  tHello tHead;
  tHead.llPid = getpid();
  tHead.uEuid = nUid;
  tHead.uEgid = nGid;
  tHead.uGroups = static_cast<uint32_t>(nGroups);
  return bSendAll(kSocketFd, &tHead, sizeof tHead) &&
         bSendAll(kSocketFd, vecWire.data(), vecWire.size() * sizeof(uint32_t));
}

void vSetTicks(bool bOn) {
  struct itimerval t;
  std::memset(&t, 0, sizeof t);
  if (bOn) {
    t.it_interval.tv_usec = 200 * 1000;
    t.it_value.tv_usec = 200 * 1000;
  }
  setitimer(ITIMER_REAL, &t, nullptr);
}

}  // namespace

int nServeHelperJobs(int argc, char** argv, const char* pcVersion, const tHelperJob& fnJob) {
  struct stat tSocket;
  if (argc != 4 || std::strcmp(argv[1], kHelperArgument) != 0 || fstat(kSocketFd, &tSocket) != 0 ||
      !S_ISSOCK(tSocket.st_mode)) {
    std::fprintf(stderr, "%s: a helper program of the Pomrix library, started by the library itself\n",
                 argc > 0 ? argv[0] : "helper");
    return 2;
  }
  vCloseFrom(kSocketFd + 1);
  if (sWireVersion() != argv[2] || std::strcmp(pcVersion ? pcVersion : "", argv[3]) != 0) {
    tHello tOther;
    tOther.uMagic = kOtherVersionMagic;
    bSendAll(kSocketFd, &tOther, sizeof tOther);
    _exit(0);
  }
  // Detached: this process, which the host started, makes the helper and
  // ends, and the host reaps it at once.  The helper is then no child of
  // the host.  When no process can be made, the host is told why.
  const pid_t nPid = fork();
  if (nPid != 0) {
    if (nPid < 0) {
      tHello tNo;
      tNo.uMagic = kNoProcessMagic;
      tNo.llPid = -errno;
      bSendAll(kSocketFd, &tNo, sizeof tNo);
    }
    _exit(0);
  }
  if (!bSetUpHelper()) _exit(1);

  struct rlimit tStack;
  const bool bStackKnown = getrlimit(RLIMIT_STACK, &tStack) == 0;
  const long long llHeldAtStart = llAddressSpaceHeld();
  std::string sRequest;
  for (;;) {
    tJob tHead;
    int nFd = -1;
    if (!bReceiveJob(&tHead, &nFd)) _exit(0);
    if (tHead.uHasFd == 0 && nFd >= 0) {
      close(nFd);
      nFd = -1;
    }
    sRequest.assign(static_cast<size_t>(tHead.uRequestBytes), '\0');
    if (!sRequest.empty() && !bReadExactly(kSocketFd, &sRequest[0], sRequest.size())) _exit(0);
    if (tHead.uMessageBytes > (uint64_t(1) << 30)) _exit(0);

    // The job's state and limits, on top of what the helper has spent and
    // holds.
    g_uJob = tHead.uJob;
    g_aoKeep[0].vReset(static_cast<size_t>(tHead.uMessageLines), static_cast<size_t>(tHead.uMessageBytes));
    g_aoKeep[1].vReset(static_cast<size_t>(tHead.uMessageLines), static_cast<size_t>(tHead.uMessageBytes));
    g_aoKeep[2].vReset(kRawMessageLines, kRawMessageBytes);
    long long llCpu = 0;
    if (tHead.llCpuSeconds > 0) {
      struct rusage tUsage;
      if (getrusage(RUSAGE_SELF, &tUsage) == 0)
        llCpu = static_cast<long long>(tUsage.ru_utime.tv_sec) + tUsage.ru_stime.tv_sec +
                (tUsage.ru_utime.tv_usec + tUsage.ru_stime.tv_usec) / 1000000 + 1 + tHead.llCpuSeconds;
    }
    vSoftLimit(RLIMIT_CPU, llCpu);
    const long long llHeld = llAddressSpaceHeld();
    vSoftLimit(RLIMIT_AS, tHead.llMemoryBytes > 0 && !kAddressSanitizer && llHeld > 0 &&
                                  tHead.llMemoryBytes <= LLONG_MAX - llHeld
                              ? llHeld + tHead.llMemoryBytes
                              : 0);
    if (bStackKnown) vSoftLimit(RLIMIT_STACK, tHead.llStackBytes > 0 ? tHead.llStackBytes : static_cast<long long>(tStack.rlim_cur));
    g_llDeadlineNs = tHead.llWallSeconds > 0 ? llNowNs() + tHead.llWallSeconds * 1000000000LL : 0;
    g_bAnswerSent = false;
    vSetTicks(true);

    uint32_t uKind = tAnswer::kAnswered;
    std::string sAnswer;
    try {
      sAnswer = fnJob(sRequest, nFd);
    } catch (const std::bad_alloc&) {
      uKind = tAnswer::kNoMemory;
    } catch (...) {
      uKind = tAnswer::kFailed;
    }
    vSetTicks(false);
    g_llDeadlineNs = 0;
    std::fflush(nullptr);
    // The job's descriptor, and whatever it left open, are closed: the
    // helper holds its socket and its own pipe only.
    vCloseFrom(kRawFd + 1);
    vDrainRaw();

    // A helper that has grown by a quarter of the job's memory limit since
    // it started, or whose job failed, ends after its answer.
    const long long llNow = llAddressSpaceHeld();
    const bool bRetiring = uKind != tAnswer::kAnswered ||
                           (tHead.llMemoryBytes > 0 && llNow > 0 && llHeldAtStart > 0 &&
                            llNow - llHeldAtStart > tHead.llMemoryBytes / 4);
    if (g_bAnswerSent.exchange(true)) _exit(0);
    if (!bSendAnswer(uKind, 0, bRetiring ? tAnswer::kRetiring : 0, sAnswer.data(), sAnswer.size()) ||
        bRetiring)
      _exit(0);
  }
}

// ---------------------------------------------------------------------------
// The host's side
// ---------------------------------------------------------------------------

std::vector<std::string> vecHelperDirs() {
  const char* pcDir = std::getenv(kHelperDirVariable);
  if (pcDir != nullptr && *pcDir != '\0') return {pcDir};
  std::vector<std::string> vec;
  char acExe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", acExe, sizeof acExe - 1);
  if (n > 0) {
    const std::string sExe(acExe, static_cast<size_t>(n));
    const size_t nSlash = sExe.rfind('/');
    if (nSlash != std::string::npos && *POMRIX_HELPER_FROM_BIN != '\0')
      vec.push_back(sExe.substr(0, nSlash) + "/" + POMRIX_HELPER_FROM_BIN);
  }
  for (const char* pc : {POMRIX_HELPER_BUILD_DIR, POMRIX_HELPER_INSTALL_DIR})
    if (*pc != '\0' && std::find(vec.begin(), vec.end(), pc) == vec.end()) vec.push_back(pc);
  return vec;
}

struct ChelperProgram::tState {
  std::string sName;
  int nSocket = -1;   // this process's end of the helper's socket
  dev_t tSocketDev = 0;  // which socket it is (a program that closes
  ino_t tSocketIno = 0;  // descriptors it does not know may reuse the number)
  long lPid = -1;     // the helper's process id
  pid_t nOwner = -1;  // the process that started it
  uint32_t uEuid = 0, uEgid = 0;
  std::vector<uint32_t> vecGroups;  // sorted
  uint64_t uJob = 0;
  std::string sVersion;  // what its jobs and answers are
  // Programs that started but did not report as a helper, and why.
  std::vector<std::pair<std::string, std::string>> vecNotStarting;
  std::vector<char> acMessages[3];
  int nSlot = -1;
};

namespace {

std::once_flag g_oHandlersOnce;

// Whether the helper's descriptor is still the helper's socket: a program
// that closes every descriptor it does not know of (as one that turns into
// a daemon does) may have closed it and have the number for a file or a
// socket of its own, which is then left alone.  Async-signal-safe.
bool bStillOurs(const ChelperProgram::tState& r) {
  struct stat t;
  return r.nSocket >= 0 && fstat(r.nSocket, &t) == 0 && S_ISSOCK(t.st_mode) &&
         t.st_dev == r.tSocketDev && t.st_ino == r.tSocketIno;
}

// The helpers of this process, for the fork handler: a process made by
// fork without exec closes its copies of their sockets.
const int kMostHelpers = 32;
std::atomic<ChelperProgram::tState*> g_apoHelpers[kMostHelpers];

void vForgetHelpersInChild() {
  for (auto& a : g_apoHelpers) {
    ChelperProgram::tState* p = a.load();
    if (p == nullptr) continue;
    if (bStillOurs(*p)) close(p->nSocket);
    p->nSocket = -1;
    p->lPid = -1;
  }
}

// At the end of the program every helper is stopped (its socket closed).
void vStopHelpersAtExit() {
  for (auto& a : g_apoHelpers) {
    ChelperProgram::tState* p = a.load();
    if (p == nullptr || p->nOwner != getpid()) continue;
    if (bStillOurs(*p)) close(p->nSocket);
    p->nSocket = -1;
    p->lPid = -1;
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

// Stops the helper: its socket closed, which ends it between jobs at once
// and during one within a fifth of a second; with bKill, one that still
// holds its socket is sent SIGKILL first (while it holds its socket it has
// not ended, so its id is its own).  A kill that fails leaves the helper to
// end by itself: nothing waits for it.
void vStopState(ChelperProgram::tState& r, bool bKill) {
  if (bStillOurs(r)) {
    if (bKill && r.lPid > 1 && !bHungUp(r.nSocket)) kill(static_cast<pid_t>(r.lPid), SIGKILL);
    close(r.nSocket);
  }
  r.nSocket = -1;
  r.lPid = -1;
}

// In a process made by fork from the one that started the helper (when
// the fork handler did not run): its copy of the socket goes.
void vForgetWhenForked(ChelperProgram::tState& r) {
  if (r.nSocket < 0 || r.nOwner == getpid()) return;
  if (bStillOurs(r)) close(r.nSocket);
  r.nSocket = -1;
  r.lPid = -1;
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

// Keeps SIGCHLD back in this thread while the start's process is made and
// reaped, and takes back the one signal that its end raised, so that the
// caller's handler (or signal descriptor) never sees it.  When a child of
// the caller's own has a status to report meanwhile, its signal is raised
// again.  (A thread of the caller that does not block SIGCHLD may still be
// given the signal.)
class CstartSigchldHeld {
 public:
  CstartSigchldHeld() : m_oHeld(SIGCHLD) {}
  ~CstartSigchldHeld() {
    if (!m_oHeld.bEnd()) return;
    siginfo_t tInfo;
    std::memset(&tInfo, 0, sizeof tInfo);
    if (waitid(P_ALL, 0, &tInfo, WEXITED | WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT) == 0 &&
        tInfo.si_pid != 0)
      kill(getpid(), SIGCHLD);
  }
  CstartSigchldHeld(const CstartSigchldHeld&) = delete;
  CstartSigchldHeld& operator=(const CstartSigchldHeld&) = delete;

 private:
  CsignalTakenBack m_oHeld;
};

// Reads exactly n bytes from the socket by the deadline (CLOCK_MONOTONIC
// ns; 0: none): 1 when read, 0 at the socket's end, -1 on an error, -2 when
// the deadline passed.
int nReadBy(int nFd, void* pv, size_t n, long long llDeadlineNs) {
  char* pc = static_cast<char*>(pv);
  while (n > 0) {
    int nWaitMs = -1;
    if (llDeadlineNs > 0) {
      const long long llLeft = llDeadlineNs - llNowNs();
      if (llLeft <= 0) return -2;
      nWaitMs = static_cast<int>(std::min<long long>(llLeft / 1000000 + 1, INT_MAX));
    }
    struct pollfd tPoll = {nFd, POLLIN, 0};
    const int nReady = poll(&tPoll, 1, nWaitMs);
    if (nReady < 0 && errno == EINTR) continue;
    if (nReady < 0) return -1;
    if (nReady == 0) continue;
    const ssize_t nGot = read(nFd, pc, n);
    if (nGot < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (nGot < 0) return -1;
    if (nGot == 0) return 0;
    pc += nGot;
    n -= static_cast<size_t>(nGot);
  }
  return 1;
}

// The environment the helper starts with: none, or in a build under the
// sanitizers their option variables.
std::vector<char*> vecHelperEnvironment() {
  std::vector<char*> vec;
  if (kSanitized && environ != nullptr)
    for (char** pp = environ; *pp != nullptr; ++pp)
      for (const char* pcPrefix : {"ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS="})
        if (std::strncmp(*pp, pcPrefix, std::strlen(pcPrefix)) == 0) vec.push_back(*pp);
  vec.push_back(nullptr);
  return vec;
}

// The line that tells what was cut of a stream, after what was passed on.
void vCutLine(FILE* pTo, bool bLineOpen, long long llLines, long long llBytes, const char* pcWhat) {
  if (llBytes <= 0) return;
  std::fprintf(pTo, "%s... %lld more lines (%lld bytes) of messages from %s not shown\n",
               bLineOpen ? "\n" : "", llLines, llBytes, pcWhat ? pcWhat : "a helper");
}

}  // namespace

ChelperProgram::ChelperProgram(const char* pcName, const char* pcVersion) : m_poState(new tState) {
  m_poState->sName = pcName ? pcName : "";
  m_poState->sVersion = pcVersion ? pcVersion : "";
  std::call_once(g_oHandlersOnce, []() {
    pthread_atfork(nullptr, nullptr, vForgetHelpersInChild);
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
  return bStillOurs(*m_poState) ? m_poState->lPid : -1L;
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
  if (r.nSocket >= 0) {
    // A helper that ended, or that runs under other credentials than this
    // process has now, is replaced.
    if (bStillOurs(r) && !bHungUp(r.nSocket) && bSameCredentials(r)) return true;
    vStopState(r, false);
  }
  if (r.nSlot < 0) {
    *psWhy = "too many helper programs in one process";
    return false;
  }

  // The program: the first of the folders that holds it.
  std::string sPath;
  const std::vector<std::string> vecDirs = vecHelperDirs();
  for (const std::string& sDir : vecDirs) {
    const std::string s = sDir + "/" + r.sName;
    struct stat tFile;
    if (stat(s.c_str(), &tFile) == 0 && S_ISREG(tFile.st_mode)) {
      sPath = s;
      break;
    }
  }
  if (sPath.empty()) {
    *psWhy = "no program " + r.sName + " in ";
    for (size_t i = 0; i < vecDirs.size(); ++i) *psWhy += (i ? ", " : "") + vecDirs[i];
    if (vecDirs.empty()) *psWhy += "any folder";
    return false;
  }
  for (const auto& oNot : r.vecNotStarting)
    if (oNot.first == sPath) {
      *psWhy = oNot.second;
      return false;
    }

  // Its standard error is this process's while it starts (a loader's
  // message reaches the user), when this process has one.
  const bool bHaveStderr = fcntl(2, F_GETFD) >= 0;
  int anSocket[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, anSocket) != 0) {
    *psWhy = std::string("no socket for a helper process (") + std::strerror(errno) + ")";
    return false;
  }
  // The helper's end becomes its descriptor 3 (an end that is 3 already
  // is moved, so that the spawn's dup2 clears its close-on-exec).
  if (anSocket[1] == kSocketFd) {
    const int nMoved = fcntl(anSocket[1], F_DUPFD_CLOEXEC, kSocketFd + 1);
    const int nErrno = errno;
    close(anSocket[1]);
    anSocket[1] = nMoved;
    if (nMoved < 0) {
      close(anSocket[0]);
      *psWhy = std::string("no socket for a helper process (") + std::strerror(nErrno) + ")";
      return false;
    }
  }

  posix_spawn_file_actions_t tActions;
  posix_spawnattr_t tAttr;
  const bool bActions = posix_spawn_file_actions_init(&tActions) == 0;
  const bool bAttr = posix_spawnattr_init(&tAttr) == 0;
  int nErr = bActions && bAttr ? 0 : ENOMEM;
  if (nErr == 0) nErr = posix_spawn_file_actions_adddup2(&tActions, anSocket[1], kSocketFd);
  if (nErr == 0) nErr = posix_spawn_file_actions_addopen(&tActions, 0, "/dev/null", O_RDWR, 0);
  if (nErr == 0) nErr = posix_spawn_file_actions_adddup2(&tActions, 0, 1);
  if (nErr == 0 && !bHaveStderr) nErr = posix_spawn_file_actions_adddup2(&tActions, 0, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  if (nErr == 0) nErr = posix_spawn_file_actions_addclosefrom_np(&tActions, kSocketFd + 1);
#endif
  if (nErr == 0) nErr = nSpawnWithDefaultSignals(&tAttr);
  const std::string sWire = sWireVersion();
  char* apcArgv[] = {const_cast<char*>(sPath.c_str()), const_cast<char*>(kHelperArgument),
                     const_cast<char*>(sWire.c_str()), const_cast<char*>(r.sVersion.c_str()), nullptr};
  std::vector<char*> vecEnv = vecHelperEnvironment();
  pid_t nPid = -1;
  {
    CstartSigchldHeld oHeld;
    if (nErr == 0) nErr = posix_spawn(&nPid, sPath.c_str(), &tActions, &tAttr, apcArgv, vecEnv.data());
    close(anSocket[1]);
    // The started process makes the helper and ends at once.
    if (nErr == 0) {
      int nStatus = 0;
      while (waitpid(nPid, &nStatus, 0) < 0 && errno == EINTR) {
      }
    }
  }
  if (bActions) posix_spawn_file_actions_destroy(&tActions);
  if (bAttr) posix_spawnattr_destroy(&tAttr);
  if (nErr != 0) {
    close(anSocket[0]);
    *psWhy = "cannot start " + sPath + " (" + std::strerror(nErr) + ")";
    return false;
  }

  // Its hello: its id and credentials.
  const long long llDeadline = llNowNs() + 5LL * kSlowdown * 1000000000LL;
  tHello tHead;
  const int nHello = nReadBy(anSocket[0], &tHead, sizeof tHead, llDeadline);
  if (nHello == 1 && tHead.uMagic == kOtherVersionMagic) {
    close(anSocket[0]);
    *psWhy = "the helper program " + sPath + " is of another version of the library";
    r.vecNotStarting.push_back({sPath, *psWhy});
    return false;
  }
  if (nHello == 1 && tHead.uMagic == kNoProcessMagic) {
    close(anSocket[0]);
    *psWhy = std::string("no process for a helper (") +
             std::strerror(tHead.llPid < 0 ? static_cast<int>(-tHead.llPid) : EAGAIN) + ")";
    return false;
  }
  std::vector<uint32_t> vecGroups;
  bool bHello = nHello == 1 && tHead.uMagic == tHello::kMagic && tHead.uProtocol == kProtocol &&
                tHead.llPid > 1 && tHead.uGroups <= kMostGroups;
  if (bHello) {
    vecGroups.resize(tHead.uGroups);
    bHello = vecGroups.empty() ||
             nReadBy(anSocket[0], vecGroups.data(), vecGroups.size() * sizeof(uint32_t), llDeadline) == 1;
  }
  if (!bHello) {
    // A helper that did not report is stopped, if it runs (its socket
    // ends), and its program not tried again in this process.
    close(anSocket[0]);
    *psWhy = "the helper program " + sPath + " did not start";
    r.vecNotStarting.push_back({sPath, *psWhy});
    return false;
  }
  std::sort(vecGroups.begin(), vecGroups.end());
  struct stat tSocket;
  if (fstat(anSocket[0], &tSocket) != 0) {
    close(anSocket[0]);
    *psWhy = std::string("no socket for a helper process (") + std::strerror(errno) + ")";
    return false;
  }
  r.tSocketDev = tSocket.st_dev;
  r.tSocketIno = tSocket.st_ino;
  r.nSocket = anSocket[0];
  r.lPid = static_cast<long>(tHead.llPid);
  r.nOwner = getpid();
  r.uEuid = tHead.uEuid;
  r.uEgid = tHead.uEgid;
  r.vecGroups.swap(vecGroups);
  return true;
}

tHelperResult ChelperProgram::tRun(const std::string& sRequest, int nFd, const tHelperLimits& rLimits,
                                   const char* pcWhat) {
  tState& r = *m_poState;
  tHelperResult tResult;
  if (sRequest.size() > kMostRequestBytes) {
    tResult.eOutcome = eHelperOutcome::kNoAnswer;
    return tResult;
  }
  // A helper that ended while it waited, or that answered another job, is
  // replaced and the job tried once more.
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
    if (nDone != static_cast<ssize_t>(sizeof tHead) ||
        !bSendAll(r.nSocket, sRequest.data(), sRequest.size())) {
      vStopState(r, true);
      continue;
    }

    // The answer, or the helper's note of how the job ended.  The helper
    // keeps the wall-clock limit itself; this process waits two seconds
    // longer before it stops a helper that does not.
    const long long llDeadline =
        rLimits.nWallSeconds > 0 ? llNowNs() + (rLimits.nWallSeconds + 2LL) * 1000000000LL : 0;
    tAnswer tAns;
    const int nHead = nReadBy(r.nSocket, &tAns, sizeof tAns, llDeadline);
    if (nHead == -2) {
      vStopState(r, true);
      tResult.eOutcome = eHelperOutcome::kWallClock;
      return tResult;
    }
    if (nHead != 1) {
      // The helper ended without a word (killed, or by a signal it does not
      // catch).
      vStopState(r, true);
      return tResult;
    }
    if (tAns.uMagic != tAnswer::kMagic || tAns.uJob != uJob) {
      vStopState(r, true);
      continue;
    }
    bool bSound = tAns.uKind <= tAnswer::kFailed && tAns.uAnswerBytes <= rLimits.nAnswerBytes &&
                  tAns.auMessageBytes[0] <= rLimits.nMessageBytes &&
                  tAns.auMessageBytes[1] <= rLimits.nMessageBytes && tAns.auMessageBytes[2] <= kRawMessageBytes;
    for (int i = 0; i < 3; ++i) bSound = bSound && tAns.allCutLines[i] >= 0 && tAns.allCutBytes[i] >= 0;
    if (!bSound) {
      // An answer longer than allowed, or damaged: no answer.
      vStopState(r, true);
      return tResult;
    }
    std::string sAnswer(static_cast<size_t>(tAns.uAnswerBytes), '\0');
    bool bRead = sAnswer.empty() || nReadBy(r.nSocket, &sAnswer[0], sAnswer.size(), llDeadline) == 1;
    for (int i = 0; i < 3 && bRead; ++i) {
      r.acMessages[i].resize(static_cast<size_t>(tAns.auMessageBytes[i]));
      bRead = r.acMessages[i].empty() ||
              nReadBy(r.nSocket, r.acMessages[i].data(), r.acMessages[i].size(), llDeadline) == 1;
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
      vCutLine(apTo[i], !ac.empty() && ac.back() != '\n', tAns.allCutLines[i], tAns.allCutBytes[i], pcWhat);
      std::fflush(apTo[i]);
      tResult.allCutLines[i < 2 ? i : 1] += tAns.allCutLines[i];
      tResult.allCutBytes[i < 2 ? i : 1] += tAns.allCutBytes[i];
    }
    switch (tAns.uKind) {
      case tAnswer::kAnswered:
        tResult.eOutcome = eHelperOutcome::kAnswered;
        tResult.sAnswer.swap(sAnswer);
        break;
      case tAnswer::kSignal:
        tResult.nSignal = tAns.nSignal;
        tResult.eOutcome = tAns.nSignal == SIGXCPU ? eHelperOutcome::kCpuLimit : eHelperOutcome::kSignal;
        break;
      case tAnswer::kWallClock:
        tResult.eOutcome = eHelperOutcome::kWallClock;
        break;
      case tAnswer::kNoMemory:
        tResult.eOutcome = eHelperOutcome::kMemoryLimit;
        break;
      default:
        tResult.eOutcome = eHelperOutcome::kNoAnswer;
        break;
    }
    // A helper that ends after this answer, or whose job did not answer,
    // is let go (it ends by itself; one that does not is stopped).
    if (tAns.uKind != tAnswer::kAnswered || (tAns.uFlags & tAnswer::kRetiring) != 0)
      vStopState(r, tAns.uKind != tAnswer::kAnswered);
    return tResult;
  }
  return tResult;
}
