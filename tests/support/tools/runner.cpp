// Runs a command as on another kernel or under a container's system-call
// profile, and tells of what it left running:
//
//   pomrix_test_runner [--profile NAME] [--count-closes] [--left-seconds N]
//                      [--timeout N] -- COMMAND ARGS...
//
// Profiles (a seccomp filter on the command and everything it starts):
//   none               no filter
//   linux-4.19         as Linux 4.19: clone ignores the CLONE_PIDFD bit (this
//                      program, tracing every process, clears it from each
//                      clone's flags), clone3, pidfd_open, pidfd_send_signal,
//                      pidfd_getfd and close_range fail with ENOSYS, waitid
//                      with P_PIDFD with EINVAL
//   linux-5.3          as Linux 5.2 and 5.3: pidfds, but waitid with P_PIDFD
//                      fails with EINVAL; no close_range
//   refuse-pidfd-eperm a profile that allows only the clone flags it knows:
//   refuse-pidfd-einval  clone with CLONE_PIDFD fails with EPERM (or EINVAL),
//                      clone3 with ENOSYS
//   refuse-pidfd-signal as container profiles before 2020: clone's pidfd
//                      flag is granted, pidfd_send_signal fails with EPERM
//   refuse-pdeathsig   prctl(PR_SET_PDEATHSIG) fails with EINVAL
//   kill-unused        a profile that kills a process for signalfd, signalfd4,
//                      seccomp, close_range or prctl
//   kill-seccomp       ... for seccomp only
//   kill-fd-calls      ... for signalfd, signalfd4 or close_range (calls
//                      an earlier keeper made once its program ran; the
//                      keeper now makes close_range only before that)
//   kill-waits         a profile that kills a process for rt_sigtimedwait
//   stall-exec         every exec but the command's own is held for
//                      --stall-seconds (default 30) before it is made, as
//                      a program on a file system that does not answer
// --count-closes traces every close and says how many were made
// ("closes: N" on standard error).
//
// This program is a child subreaper: whatever the command leaves running
// when it ends becomes its child.  Once the command has ended, what it left
// has --left-seconds (default 20) to end; what is still running then is
// named on standard error ("left running: PID (NAME)"), killed, and the
// status is 99.  Else the status is the command's (128 + a signal that
// ended it).  --timeout (default 300) bounds the whole run: past it
// everything is killed, status 98.  Status 77 (and a line on standard
// error) when this system lets no filter or tracing be set up.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#ifndef __NR_clone3
#define __NR_clone3 435
#endif
#ifndef __NR_pidfd_open
#define __NR_pidfd_open 434
#endif
#ifndef __NR_pidfd_send_signal
#define __NR_pidfd_send_signal 424
#endif
#ifndef __NR_pidfd_getfd
#define __NR_pidfd_getfd 438
#endif
#ifndef __NR_close_range
#define __NR_close_range 436
#endif
#ifndef PTRACE_EVENT_SECCOMP
#define PTRACE_EVENT_SECCOMP 7
#endif

namespace {

#if defined(__x86_64__)
const uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
const uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
const uint32_t kArch = 0;
#endif

const uint32_t kPidFdFlag = 0x1000;  // CLONE_PIDFD

long long llNowMs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A filter built from checks of the call's number, each with what to do.
class Cfilter {
 public:
  Cfilter() {
    Add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)));
    Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
    Add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  }
  // nr -> uAction.
  void Call(int nNr, uint32_t uAction) {
    Load(offsetof(struct seccomp_data, nr));
    Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nNr), 0, 1));
    Add(BPF_STMT(BPF_RET | BPF_K, uAction));
  }
  // nr with the low word of argument nArg having a bit of uMask -> uAction.
  void CallWithBits(int nNr, int nArg, uint32_t uMask, uint32_t uAction) {
    CallWhereArg(nNr, nArg, BPF_JSET, uMask, uAction);
  }
  // nr with the low word of argument nArg equal to uValue -> uAction.
  void CallWithArg(int nNr, int nArg, uint32_t uValue, uint32_t uAction) {
    CallWhereArg(nNr, nArg, BPF_JEQ, uValue, uAction);
  }
  // nr with the low word of argument nArg passing the test uJump (BPF_JEQ
  // or BPF_JSET) against uOperand -> uAction.
  void CallWhereArg(int nNr, int nArg, uint32_t uJump, uint32_t uOperand, uint32_t uAction) {
    Load(offsetof(struct seccomp_data, nr));
    Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nNr), 0, 3));
    Load(ArgLow(nArg));
    Add(BPF_JUMP(BPF_JMP | uJump | BPF_K, uOperand, 0, 1));
    Add(BPF_STMT(BPF_RET | BPF_K, uAction));
  }
  // The filter, ending in "allow".
  sock_fprog Program() {
    if (!m_bEnded) Add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    m_bEnded = true;
    return {static_cast<unsigned short>(m_vec.size()), m_vec.data()};
  }
  bool Empty() const { return m_vec.size() == 3; }

 private:
  static uint32_t ArgLow(int nArg) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return offsetof(struct seccomp_data, args) + 8 * nArg + 4;
#else
    return offsetof(struct seccomp_data, args) + 8 * nArg;
#endif
  }
  void Load(uint32_t u) { Add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, u)); }
  void Add(sock_filter t) { m_vec.push_back(t); }
  std::vector<sock_filter> m_vec;
  bool m_bEnded = false;
};

// The registers of a tracee stopped at a call: its number and first
// argument.
bool bGetCall(pid_t nPid, long* plNr, unsigned long* puArg0) {
#if defined(__x86_64__)
  struct user_regs_struct t;
  if (ptrace(PTRACE_GETREGS, nPid, nullptr, &t) != 0) return false;
  *plNr = static_cast<long>(t.orig_rax);
  *puArg0 = t.rdi;
  return true;
#elif defined(__aarch64__)
  struct user_pt_regs t;
  struct iovec v = {&t, sizeof t};
  if (ptrace(PTRACE_GETREGSET, nPid, reinterpret_cast<void*>(1) /* NT_PRSTATUS */, &v) != 0) return false;
  *plNr = static_cast<long>(t.regs[8]);
  *puArg0 = t.regs[0];
  return true;
#else
  (void)nPid;
  (void)plNr;
  (void)puArg0;
  return false;
#endif
}

bool bSetArg0(pid_t nPid, unsigned long uArg0) {
#if defined(__x86_64__)
  struct user_regs_struct t;
  if (ptrace(PTRACE_GETREGS, nPid, nullptr, &t) != 0) return false;
  t.rdi = uArg0;
  return ptrace(PTRACE_SETREGS, nPid, nullptr, &t) == 0;
#elif defined(__aarch64__)
  struct user_pt_regs t;
  struct iovec v = {&t, sizeof t};
  if (ptrace(PTRACE_GETREGSET, nPid, reinterpret_cast<void*>(1), &v) != 0) return false;
  t.regs[0] = uArg0;
  return ptrace(PTRACE_SETREGSET, nPid, reinterpret_cast<void*>(1), &v) == 0;
#else
  (void)nPid;
  (void)uArg0;
  return false;
#endif
}

// The processes whose parent is this one, with their names.
std::vector<std::pair<pid_t, std::string>> vecChildren() {
  std::vector<std::pair<pid_t, std::string>> vec;
  DIR* p = opendir("/proc");
  if (p == nullptr) return vec;
  while (const dirent* e = readdir(p)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string sPath = std::string("/proc/") + e->d_name + "/stat";
    FILE* pStat = std::fopen(sPath.c_str(), "re");
    if (pStat == nullptr) continue;
    char acLine[1024] = {0};
    const size_t n = std::fread(acLine, 1, sizeof acLine - 1, pStat);
    std::fclose(pStat);
    acLine[n] = '\0';
    const char* pcOpen = std::strchr(acLine, '(');
    const char* pcClose = std::strrchr(acLine, ')');
    if (pcOpen == nullptr || pcClose == nullptr) continue;
    char cState = 0;
    long lParent = 0;
    if (std::sscanf(pcClose + 1, " %c %ld", &cState, &lParent) != 2 || lParent != getpid()) continue;
    vec.push_back({static_cast<pid_t>(std::atol(e->d_name)), std::string(pcOpen + 1, pcClose)});
  }
  closedir(p);
  return vec;
}

int Usage() {
  std::fprintf(stderr,
               "usage: pomrix_test_runner [--profile NAME] [--count-closes] [--left-seconds N] [--timeout N] -- "
               "COMMAND ARGS...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string sProfile = "none";
  bool bCountCloses = false;
  int nLeftSeconds = 20, nTimeout = 300, nStallSeconds = 30;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    const std::string s = argv[i];
    if (s == "--profile" && i + 1 < argc) sProfile = argv[++i];
    else if (s == "--count-closes") bCountCloses = true;
    else if (s == "--left-seconds" && i + 1 < argc) nLeftSeconds = std::atoi(argv[++i]);
    else if (s == "--timeout" && i + 1 < argc) nTimeout = std::atoi(argv[++i]);
    else if (s == "--stall-seconds" && i + 1 < argc) nStallSeconds = std::atoi(argv[++i]);
    else return Usage();
  }
  if (i + 1 >= argc) return Usage();
  char** apcCommand = argv + i + 1;
  if (kArch == 0) {
    std::fprintf(stderr, "pomrix_test_runner: no filters on this machine\n");
    return 77;
  }

  Cfilter oFilter;
  bool bTrace = bCountCloses;
  const uint32_t kTrace = SECCOMP_RET_TRACE, kKill = SECCOMP_RET_KILL_PROCESS;
  const auto Errno = [](int n) { return SECCOMP_RET_ERRNO | static_cast<uint32_t>(n); };
  if (sProfile == "linux-4.19") {
    bTrace = true;
    oFilter.Call(SYS_clone, kTrace);
    for (int n : {__NR_clone3, __NR_pidfd_open, __NR_pidfd_send_signal, __NR_pidfd_getfd, __NR_close_range})
      oFilter.Call(n, Errno(ENOSYS));
    oFilter.CallWithArg(SYS_waitid, 0, 3 /* P_PIDFD */, Errno(EINVAL));
  } else if (sProfile == "linux-5.3") {
    oFilter.Call(__NR_close_range, Errno(ENOSYS));
    oFilter.CallWithArg(SYS_waitid, 0, 3 /* P_PIDFD */, Errno(EINVAL));
  } else if (sProfile == "refuse-pidfd-eperm" || sProfile == "refuse-pidfd-einval") {
    oFilter.CallWithBits(SYS_clone, 0, kPidFdFlag, Errno(sProfile == "refuse-pidfd-eperm" ? EPERM : EINVAL));
    oFilter.Call(__NR_clone3, Errno(ENOSYS));
  } else if (sProfile == "refuse-pdeathsig") {
    oFilter.CallWithArg(SYS_prctl, 0, PR_SET_PDEATHSIG, Errno(EINVAL));
  } else if (sProfile == "refuse-pidfd-signal") {
    oFilter.Call(__NR_pidfd_send_signal, Errno(EPERM));
  } else if (sProfile == "kill-unused" || sProfile == "kill-fd-calls") {
#ifdef SYS_signalfd
    oFilter.Call(SYS_signalfd, kKill);
#endif
    for (int n : {static_cast<int>(SYS_signalfd4), __NR_close_range}) oFilter.Call(n, kKill);
    if (sProfile == "kill-unused")
      for (int n : {static_cast<int>(SYS_seccomp), static_cast<int>(SYS_prctl)}) oFilter.Call(n, kKill);
  } else if (sProfile == "kill-seccomp") {
    oFilter.Call(SYS_seccomp, kKill);
  } else if (sProfile == "kill-waits") {
    oFilter.Call(SYS_rt_sigtimedwait, kKill);
  } else if (sProfile == "stall-exec") {
    bTrace = true;
    oFilter.Call(SYS_execve, kTrace);
  } else if (sProfile != "none") {
    return Usage();
  }
  if (bCountCloses) oFilter.Call(SYS_close, kTrace);

  // Whatever the command leaves becomes this process's child.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::fprintf(stderr, "pomrix_test_runner: no child subreaper here (%s)\n", std::strerror(errno));
    return 77;
  }
  // The child tells of a set-up that failed through this pipe.
  int anReport[2];
  if (pipe2(anReport, O_CLOEXEC) != 0) return 1;
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t nCommand = fork();
  if (nCommand < 0) return 1;
  if (nCommand == 0) {
    close(anReport[0]);
    int nWhy = 0;
    if (bTrace && (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || raise(SIGSTOP) != 0)) nWhy = 1;
    if (nWhy == 0 && !oFilter.Empty()) {
      const sock_fprog tProgram = oFilter.Program();
      if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &tProgram) != 0)
        nWhy = 2;
    }
    if (nWhy == 0) {
      execvp(apcCommand[0], apcCommand);
      nWhy = 3;
    }
    const int an[2] = {nWhy, errno};
    if (write(anReport[1], an, sizeof an) < 0) _exit(127);
    _exit(127);
  }
  close(anReport[1]);
  const long long llStart = llNowMs();
  if (bTrace) {
    int nStatus = 0;
    if (waitpid(nCommand, &nStatus, __WALL) != nCommand || !WIFSTOPPED(nStatus) ||
        ptrace(PTRACE_SETOPTIONS, nCommand, nullptr,
               PTRACE_O_TRACESECCOMP | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                   PTRACE_O_TRACEEXEC) != 0 ||
        ptrace(PTRACE_CONT, nCommand, nullptr, nullptr) != 0) {
      std::fprintf(stderr, "pomrix_test_runner: this system lets no process be traced (%s)\n", std::strerror(errno));
      kill(nCommand, SIGKILL);
      waitpid(nCommand, nullptr, __WALL);
      return 77;
    }
  }

  std::set<pid_t> setSeen = {nCommand};
  // Execs held, and until when.
  std::vector<std::pair<pid_t, long long>> vecHeld;
  bool bCommandsExec = false;
  long long llCloses = 0;
  int nCommandStatus = -1;
  long long llEndedAt = -1;
  bool bSetUpFailed = false;
  for (;;) {
    int nStatus = 0;
    const pid_t nPid = waitpid(-1, &nStatus, __WALL | WNOHANG);
    if (nPid < 0 && errno == EINTR) continue;
    if (nPid < 0) break;  // no child left
    if (nPid == 0) {
      const long long llNow = llNowMs();
      for (size_t k = 0; k < vecHeld.size();) {
        if (vecHeld[k].second > llNow) {
          ++k;
          continue;
        }
        ptrace(PTRACE_CONT, vecHeld[k].first, nullptr, nullptr);
        vecHeld.erase(vecHeld.begin() + static_cast<long>(k));
      }
      if (llNow - llStart > nTimeout * 1000LL) {
        std::fprintf(stderr, "pomrix_test_runner: past %d s, everything is stopped\n", nTimeout);
        kill(nCommand, SIGKILL);
        for (const auto& o : vecChildren()) kill(o.first, SIGKILL);
        while (waitpid(-1, nullptr, __WALL) > 0) {
        }
        return 98;
      }
      if (llEndedAt >= 0 && llNow - llEndedAt > nLeftSeconds * 1000LL) {
        const auto vec = vecChildren();
        for (const auto& o : vec) std::fprintf(stderr, "left running: %d (%s)\n", o.first, o.second.c_str());
        for (const auto& o : vec) kill(o.first, SIGKILL);
        while (waitpid(-1, nullptr, __WALL) > 0) {
        }
        return 99;
      }
      usleep(2000);
      continue;
    }
    if (WIFEXITED(nStatus) || WIFSIGNALED(nStatus)) {
      if (nPid == nCommand) {
        nCommandStatus = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
        llEndedAt = llNowMs();
        int an[2] = {0, 0};
        if (read(anReport[0], an, sizeof an) == static_cast<ssize_t>(sizeof an)) {
          std::fprintf(stderr, "pomrix_test_runner: %s (%s)\n",
                       an[0] == 1   ? "this system lets no process be traced"
                       : an[0] == 2 ? "this system takes no system-call filter"
                                    : "the command could not be run",
                       std::strerror(an[1]));
          bSetUpFailed = an[0] != 3;
          if (an[0] == 3) nCommandStatus = 127;
        }
      }
      continue;
    }
    if (!WIFSTOPPED(nStatus)) continue;
    const int nSignal = WSTOPSIG(nStatus);
    const int nEvent = nStatus >> 16;
    int nDeliver = 0;
    if (nSignal == SIGTRAP && nEvent == PTRACE_EVENT_SECCOMP) {
      long lNr = -1;
      unsigned long uArg0 = 0;
      if (bGetCall(nPid, &lNr, &uArg0)) {
        if (lNr == SYS_close) ++llCloses;
        if (lNr == SYS_clone && sProfile == "linux-4.19" && (uArg0 & kPidFdFlag) != 0)
          bSetArg0(nPid, uArg0 & ~static_cast<unsigned long>(kPidFdFlag));
        if (lNr == SYS_execve && sProfile == "stall-exec") {
          if (nPid == nCommand && !bCommandsExec) {
            bCommandsExec = true;
          } else {
            setSeen.insert(nPid);
            vecHeld.push_back({nPid, llNowMs() + nStallSeconds * 1000LL});
            continue;
          }
        }
      }
    } else if (nSignal == SIGTRAP && nEvent != 0) {
      // A clone, fork, vfork or exec: the new process is traced already.
    } else if (nSignal == SIGSTOP && setSeen.count(nPid) == 0) {
      // A new process's first stop.
    } else {
      nDeliver = nSignal;
    }
    setSeen.insert(nPid);
    ptrace(PTRACE_CONT, nPid, nullptr, reinterpret_cast<void*>(static_cast<long>(nDeliver)));
  }
  if (bCountCloses) std::fprintf(stderr, "closes: %lld\n", llCloses);
  if (bSetUpFailed) return 77;
  return nCommandStatus;
}
