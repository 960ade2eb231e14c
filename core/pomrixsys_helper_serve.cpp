// Helper programs of the library: the helper's own side, which serves the
// jobs of its host one after another, each under its limits.
#include "pomrixsys_helper.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "pomrixsanitize.h"
#include "pomrixsys_bpf.h"
#include "pomrixsys_fd.h"
#include "pomrixsys_helper_wire.h"
#include "pomrixsys_raw.h"
#include "pomrixsys_spawn.h"

#if POMRIX_SANITIZED && defined(__has_include)
#if __has_include(<sanitizer/common_interface_defs.h>)
#include <sanitizer/common_interface_defs.h>
#define POMRIX_SANITIZER_DEATH_CALLBACK 1
#endif
#endif

// A build under any sanitizer whose runtime acts inside the helper: the
// address and undefined-behaviour ones (pomrixsanitize.h), and the thread
// and memory ones, which the library is not built with but a host's
// developer may be.
#if POMRIX_SANITIZED || POMRIX_THREAD_SANITIZER
#define POMRIX_HELPER_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(memory_sanitizer)
#define POMRIX_HELPER_SANITIZED 1
#endif
#endif
#ifndef POMRIX_HELPER_SANITIZED
#define POMRIX_HELPER_SANITIZED 0
#endif

using namespace helper_wire;

namespace {

// A sanitizer's runtime opens descriptors of its own while a job runs (the
// pipes to its symbolizer, which it starts at the first stack it must
// name, such as that of a report it then finds among its suppressions) and
// makes calls of its own whenever it reports (it starts the symbolizer:
// fork and exec).  So in such a build the helper closes after a job only
// the job's descriptor, and runs without its system-call filter: such
// builds are for finding faults, and their reports must reach the host
// whole.
constexpr bool kRuntimeOfItsOwn = POMRIX_HELPER_SANITIZED != 0;

// The descriptors the helper holds once set up.
const int kHeldFds[] = {0, 1, 2, kSocketFd, kRawFd, kStatmFd};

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
bool bSendReply(uint32_t uKind, int nSignal, uint32_t uFlags, const char* pcAnswer, size_t nAnswer) {
  tReply tHead;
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

// A signal that ends the helper: the job's note, then the end (the note
// says how the job ended, and no core file is wanted).
extern "C" void vHelperEndedBySignal(int nSignal) {
  if (!g_bAnswerSent.exchange(true)) {
    vDrainRaw();
    bSendReply(tReply::kSignal, nSignal, 0, nullptr, 0);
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
  if (llDeadline > 0 && llMonotonicNs() >= llDeadline) {
    if (!g_bAnswerSent.exchange(true)) {
      vDrainRaw();
      bSendReply(tReply::kWallClock, 0, 0, nullptr, 0);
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
    bSendReply(tReply::kSanitizer, 0, 0, nullptr, 0);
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

// The address space the helper holds (bytes), from /proc/self/statm (open
// on kStatmFd since the set-up); -1 when it cannot be had.
long long llAddressSpaceHeld() {
  char ac[128];
  ssize_t n;
  do {
    n = pread(kStatmFd, ac, sizeof ac - 1, 0);
  } while (n < 0 && errno == EINTR);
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

// Whether the helper runs under its system-call filter.
bool g_bFiltered = false;

// The helper's user and group, which are the host's effective ones at the
// start.
uid_t g_uUid = 0;
gid_t g_uGid = 0;

// What the parts of a job's head brought: the descriptor passed with it.
struct tJobControl {
  int nFd = -1;
};

// One part of a job's head: its descriptor taken (the first; any more are
// closed), and refused unless its sender's credentials, as the system
// checked them, are the helper's user and group.
bool bTakeJobControl(struct msghdr& rMsg, void* pv) {
  tJobControl& r = *static_cast<tJobControl*>(pv);
  bool bSender = false;
  for (struct cmsghdr* p = CMSG_FIRSTHDR(&rMsg); p != nullptr; p = CMSG_NXTHDR(&rMsg, p)) {
    if (p->cmsg_level == SOL_SOCKET && p->cmsg_type == SCM_CREDENTIALS &&
        p->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
      struct ucred tCred;
      std::memcpy(&tCred, CMSG_DATA(p), sizeof tCred);
      bSender = tCred.uid == g_uUid && tCred.gid == g_uGid;
    }
    if (p->cmsg_level != SOL_SOCKET || p->cmsg_type != SCM_RIGHTS) continue;
    const size_t nFds = (p->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < nFds; ++i) {
      int nFd;
      std::memcpy(&nFd, CMSG_DATA(p) + i * sizeof(int), sizeof nFd);
      if (r.nFd < 0) r.nFd = nFd;
      else close(nFd);
    }
  }
  return bSender;
}

// The head of the next job and the descriptor passed with it (or -1).
// false when the socket has ended (the host is gone or stopped the helper),
// carries no job, or a job from a host that may no longer act as the
// helper's user and group (each part of the head comes with its sender's
// credentials, as the system checked them).
bool bReceiveJob(tJob* ptHead, int* pnFd) {
  tJobControl tControl;
  const int nRead = nReadExactly(kSocketFd, ptHead, sizeof(tJob), 0, bTakeJobControl, &tControl);
  *pnFd = tControl.nFd;
  return nRead == 1 && ptHead->uMagic == tJob::kMagic && ptHead->uRequestBytes <= kMostRequestBytes;
}

// The helper's system-call filter: what its jobs and their ending need,
// and nothing else.  Measured with strace -f on the helper over batches of
// sound and damaged CBF frames (the shared fixtures, the fuzzers' seeds and
// saved inputs, texts at the framing check's budget), plus what the C
// library's abort and a failed allocation's fallback make:
//   the job's bytes and descriptor: recvmsg on the socket, read, pread64
//     (the job's file, the helper's pipe and /proc/self/statm, open since
//     the set-up), fstat of a descriptor (newfstatat with AT_EMPTY_PATH),
//     close;
//   its answer: sendmsg and sendto on the socket, write and writev to
//     descriptors 1 and 2 (which go to the helper's pipe);
//   memory: brk, mmap and mprotect of memory that is not executable,
//     munmap, mremap, madvise, futex;
//   its limits: getrusage, setitimer, prlimit64 of the helper itself,
//     clock_gettime and gettimeofday (where the system's shared clock page
//     cannot serve), poll or ppoll of the socket by the tick;
//   its end: rt_sigprocmask, getpid, gettid and tgkill of the helper itself
//     (abort, raise), rt_sigreturn, restart_syscall, exit, exit_group.
// Any other call is trapped: SIGSYS, whose handler sends the job's note
// ("ended by signal 31") and ends the helper; blocked or not, it cannot be
// held back.  A call by another architecture's numbers (x86-64's 32-bit
// and x32 entries) ends the helper at once.
#if POMRIX_RAW_FILTER_ARCH && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define POMRIX_HELPER_FILTER 1
using raw_sys::kFilterArch;

// The filter program, made once the helper's own process id is known.
class CcallFilter {
 public:
  explicit CcallFilter(pid_t nSelf) : m_o(m_at) {
    using namespace pomrix_bpf;
#if defined(__x86_64__)
    m_o.vArchitecture(kFilterArch, true);
#else
    m_o.vArchitecture(kFilterArch, false);
#endif
    for (long n : {SYS_read, SYS_pread64, SYS_close, SYS_brk, SYS_munmap, SYS_mremap, SYS_madvise, SYS_futex,
                   SYS_getrusage, SYS_setitimer, SYS_clock_gettime, SYS_gettimeofday, SYS_ppoll,
#ifdef SYS_poll
                   SYS_poll,
#endif
                   SYS_fstat, SYS_rt_sigprocmask, SYS_getpid, SYS_gettid, SYS_rt_sigreturn, SYS_restart_syscall,
                   SYS_exit, SYS_exit_group})
      m_o.vAllow(n);
    // (The low word of an argument: the system takes descriptors, process
    // ids, flags and protections as 32-bit values.)
    for (long n : {SYS_recvmsg, SYS_sendmsg, SYS_sendto}) m_o.nAllowWhenArg(n, 0, kSocketFd, false, kTrap);
    const uint32_t auStandard[2] = {1, 2};
    for (long n : {SYS_write, SYS_writev}) m_o.nAllowWhenArg(n, 0, auStandard, 2, false, kTrap);
    m_o.nAllowWhenArg(SYS_prlimit64, 0, 0, false, kTrap);
    m_o.nAllowWhenArg(SYS_tgkill, 0, static_cast<uint32_t>(nSelf), false, kTrap);
    m_o.nAllowWhenArg(SYS_newfstatat, 3, AT_EMPTY_PATH, false, kTrap);
    for (long n : {SYS_mmap, SYS_mprotect}) m_o.vAllowWithout(n, 2, PROT_EXEC, kTrap);
    m_eBuilt = m_o.eFinish(kTrap);
  }

  // kBuilt, or why there is no program.
  pomrix_bpf::eBuilt eBuilt() const { return m_eBuilt; }
  struct sock_fprog tProgram() const { return m_o.tProgram(); }

 private:
  static constexpr int kRoom = 96;
  struct sock_filter m_at[kRoom] = {};
  pomrix_bpf::Cbpf<kRoom> m_o;
  pomrix_bpf::eBuilt m_eBuilt;
};
#endif

// What nFilterCalls returns for a filter that could not be built whole:
// the helper does not start then.
constexpr int32_t kFilterNotBuilt = INT32_MIN;

// Puts the helper under no new privileges and its system-call filter, for
// good: 0, or why it runs without (tHello::nUnfiltered), or
// kFilterNotBuilt.
int32_t nFilterCalls(eHelperCalls eCalls) {
  if (eCalls == eHelperCalls::kUnfiltered) return tHello::kFilterNotAsked;
  if (kRuntimeOfItsOwn) return tHello::kFilterSanitized;
  // Under valgrind (when the host's run follows its children), valgrind's
  // own calls would meet the filter.
  if (bRunsUnderValgrind()) return tHello::kFilterUnderValgrind;
  const char* pcWithout = getenv(kHelperWithoutFilterVariable);
  if (pcWithout != nullptr && pcWithout[0] != '\0') return tHello::kFilterKilled;
#if POMRIX_HELPER_FILTER
  CcallFilter oFilter(getpid());
  if (oFilter.eBuilt() != pomrix_bpf::eBuilt::kBuilt) {
    // (Not seen: the list of calls is fixed, and the builder's tests hold
    // it.)  The helper does no job without its whole filter.
    fprintf(stderr, "pomrix CBF helper: system-call filter not built: %s\n", pomrix_bpf::pcBuiltText(oFilter.eBuilt()));
    return kFilterNotBuilt;
  }
  struct sock_fprog tProgram = oFilter.tProgram();
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &tProgram) == 0) return 0;
  // Before the seccomp call (Linux 3.17), the same filter through prctl.
  if (errno != ENOSYS) return errno;
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &tProgram, 0, 0) == 0) return 0;
  return errno;
#else
  return tHello::kFilterNoArch;
#endif
}

// The helper's start: its session, credentials, working folder, standard
// streams, handlers and /proc/self/statm; its system-call filter; then its
// hello.  false when it cannot run as a helper.
bool bSetUpHelper(eHelperCalls eCalls) {
  setsid();
  if (chdir("/") != 0) return false;
  // The real and saved ids become the effective ones: the helper holds the
  // host's effective credentials and no way back to others.
  const gid_t nGid = getegid();
  const uid_t nUid = geteuid();
  if (setresgid(nGid, nGid, nGid) != 0 || setresuid(nUid, nUid, nUid) != 0) return false;
  g_uUid = nUid;
  g_uGid = nGid;
  // Every job comes with its sender's credentials.
  const int nOn = 1;
  if (setsockopt(kSocketFd, SOL_SOCKET, SO_PASSCRED, &nOn, sizeof nOn) != 0) return false;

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

  // No core file: how a job ended goes to the host, and one that a signal
  // ends without its note (a call by another architecture's numbers) is
  // told by the helper's end.
  const struct rlimit tNoCore = {0, 0};
  setrlimit(RLIMIT_CORE, &tNoCore);

  // The address space held is read from /proc/self/statm at each job, which
  // the filter would not let the helper open.
  const int nStatm = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (nStatm >= 0 && nStatm != kStatmFd) {
    dup3(nStatm, kStatmFd, O_CLOEXEC);
    close(nStatm);
  }

  std::vector<gid_t> vecGroups(static_cast<size_t>(std::max(0, getgroups(0, nullptr))));
  const int nGroups = getgroups(static_cast<int>(vecGroups.size()), vecGroups.data());
  if (nGroups < 0 || static_cast<uint32_t>(nGroups) > kMostGroups) return false;
  std::vector<uint32_t> vecWire(vecGroups.begin(), vecGroups.begin() + nGroups);
  tHello tHead;
  tHead.llPid = getpid();
  tHead.uEuid = nUid;
  tHead.uEgid = nGid;
  tHead.uGroups = static_cast<uint32_t>(nGroups);
  // Under its filter before its first words: a host that has heard from
  // the helper has a helper that can do no more than its jobs need.
  tHead.nUnfiltered = nFilterCalls(eCalls);
  if (tHead.nUnfiltered == kFilterNotBuilt) return false;
  g_bFiltered = tHead.nUnfiltered == 0;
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

int nServeHelperJobs(int argc, char** argv, const char* pcVersion, const tHelperJob& fnJob, eHelperCalls eCalls) {
  struct stat tSocket;
  if (argc != 4 || std::strcmp(argv[1], kHelperArgument) != 0 || fstat(kSocketFd, &tSocket) != 0 ||
      !S_ISSOCK(tSocket.st_mode)) {
    std::fprintf(stderr, "%s: a helper program of the Pomrix library, started by the library itself\n",
                 argc > 0 ? argv[0] : "helper");
    return 2;
  }
  // Its starter gave it its socket and standard descriptors only; anything
  // else is closed, once (a sanitizer's runtime opens nothing that it keeps
  // before main).
  const int anStart[] = {0, 1, 2, kSocketFd};
  raw_sys::lCloseAllBut(anStart, 4);
  if (sWireVersion() != argv[2] || std::strcmp(pcVersion ? pcVersion : "", argv[3]) != 0) {
    tHello tOther;
    tOther.uMagic = tHello::kOtherVersion;
    bSendAll(kSocketFd, &tOther, sizeof tOther);
    _exit(0);
  }
  if (!bSetUpHelper(eCalls)) _exit(1);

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
    // Which file the job's descriptor is: after the job it is closed only
    // while it is still that one.
    const tFdIdentity tJobFd = tFdIdentityOf(nFd);
    sRequest.assign(static_cast<size_t>(tHead.uRequestBytes), '\0');
    if (!sRequest.empty() && nReadExactly(kSocketFd, &sRequest[0], sRequest.size(), 0) != 1) _exit(0);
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
    g_llDeadlineNs = tHead.llWallSeconds > 0 ? llMonotonicNs() + tHead.llWallSeconds * 1000000000LL : 0;
    g_bAnswerSent = false;
    vSetTicks(true);

    uint32_t uKind = tReply::kAnswered;
    std::string sAnswer;
    try {
      sAnswer = fnJob(sRequest, nFd);
    } catch (const std::bad_alloc&) {
      uKind = tReply::kNoMemory;
    } catch (...) {
      uKind = tReply::kFailed;
    }
    vSetTicks(false);
    g_llDeadlineNs = 0;
    std::fflush(nullptr);
    // The job's descriptor is closed, and whatever else the job left open,
    // so that the helper holds what it held after its set-up.  Under the
    // filter a job can open nothing; in a build under the sanitizers what
    // is open may be their runtime's, and stays.
    if (nFd >= 0) bCloseIfStillOurs(nFd, tJobFd);
    if (!g_bFiltered && !kRuntimeOfItsOwn) raw_sys::lCloseAllBut(kHeldFds, sizeof kHeldFds / sizeof kHeldFds[0]);
    vDrainRaw();

    // A helper that has grown by a quarter of the job's memory limit since
    // it started, or whose job failed, ends after its answer.
    const long long llNow = llAddressSpaceHeld();
    const bool bRetiring = uKind != tReply::kAnswered ||
                           (tHead.llMemoryBytes > 0 && llNow > 0 && llHeldAtStart > 0 &&
                            llNow - llHeldAtStart > tHead.llMemoryBytes / 4);
    if (g_bAnswerSent.exchange(true)) _exit(0);
    if (!bSendReply(uKind, 0, bRetiring ? tReply::kRetiring : 0, sAnswer.data(), sAnswer.size()) ||
        bRetiring)
      _exit(0);
  }
}
