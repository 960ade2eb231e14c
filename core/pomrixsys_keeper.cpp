// The keeper's and its program's code (until the program's exec), and the
// clone that starts each.
#include "pomrixsys_keeper.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cstddef>

#include "pomrixsys_bpf.h"
#include "pomrixsys_raw.h"

using raw_sys::lSys;

// ---------------------------------------------------------------------------
// The clone
// ---------------------------------------------------------------------------
//
// long pomrix_keeper_clone(flags, stack top, int* parent slot, fn, arg,
// thread pointer): the system's clone with no child slot, the new process
// running fn(arg) on the stack given and ending with its result; with
// CLONE_SETTLS in the flags its thread pointer is the one given.  The C
// library's clone would do, but it writes errno (in the storage of the
// calling thread) when a clone fails.  fn and arg go on the new stack
// first: the new process has nothing but its registers and that stack.
#if defined(__x86_64__)
// rdi flags, rsi stack, rdx parent slot, rcx fn, r8 arg, r9 thread
// pointer; the system's clone takes flags, stack, parent slot, child slot
// (r10), tls (r8).
__asm__(
    ".text\n"
    ".globl pomrix_keeper_clone\n"
    ".hidden pomrix_keeper_clone\n"
    ".type pomrix_keeper_clone, @function\n"
    ".p2align 4\n"
    "pomrix_keeper_clone:\n"
    "  .cfi_startproc\n"
    "  endbr64\n"
    "  and $-16, %rsi\n"
    "  sub $16, %rsi\n"
    "  mov %rcx, (%rsi)\n"
    "  mov %r8, 8(%rsi)\n"
    "  xor %r10d, %r10d\n"
    "  mov %r9, %r8\n"
    "  mov $56, %eax\n"  // SYS_clone
    "  syscall\n"
    "  test %rax, %rax\n"
    "  jz 1f\n"
    "  ret\n"
    "1:\n"
    "  .cfi_undefined %rip\n"
    "  xor %ebp, %ebp\n"
    "  pop %rax\n"
    "  pop %rdi\n"
    "  call *%rax\n"
    "  mov %eax, %edi\n"
    "  mov $60, %eax\n"  // SYS_exit
    "  syscall\n"
    "  hlt\n"
    "  .cfi_endproc\n"
    ".size pomrix_keeper_clone, .-pomrix_keeper_clone\n");
#define POMRIX_KEEPER_CLONE 1
#elif defined(__aarch64__)
// x0 flags, x1 stack, x2 parent slot, x3 fn, x4 arg, x5 thread pointer;
// the system's clone takes flags, stack, parent slot, tls (x3), child slot
// (x4).
__asm__(
    ".text\n"
    ".globl pomrix_keeper_clone\n"
    ".hidden pomrix_keeper_clone\n"
    ".type pomrix_keeper_clone, %function\n"
    ".p2align 4\n"
    "pomrix_keeper_clone:\n"
    "  hint #34\n"  // bti c
    "  and x1, x1, #-16\n"
    "  stp x3, x4, [x1, #-16]!\n"
    "  mov x3, x5\n"
    "  mov x4, xzr\n"
    "  mov x8, #220\n"  // SYS_clone
    "  svc #0\n"
    "  cbz x0, 1f\n"
    "  ret\n"
    "1:\n"
    "  ldp x1, x0, [sp], #16\n"
    "  mov x29, xzr\n"
    "  mov x30, xzr\n"
    "  blr x1\n"
    "  mov x8, #93\n"  // SYS_exit
    "  svc #0\n"
    "  brk #0\n"
    ".size pomrix_keeper_clone, .-pomrix_keeper_clone\n");
#define POMRIX_KEEPER_CLONE 1
#else
#define POMRIX_KEEPER_CLONE 0
#endif

#if POMRIX_KEEPER_CLONE
extern "C" long pomrix_keeper_clone(unsigned long ulFlags, void* pvStack, int* pnParentSlot, int (*pfn)(void*),
                                    void* pvArg, void* pvThread);
#endif

namespace pomrix_keeper {

namespace {

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif

// The kernel's sigaction of SIG_DFL with no flags and an empty mask, an
// empty signal set and a full one (the kernel's sets are 64 bits here).
const unsigned long kZeroes[4] = {0, 0, 0, 0};
const uint64_t kEverySignal = ~uint64_t(0);
const long kSigsetBytes = 8;

#define POMRIX_KEEPER_FILTER POMRIX_RAW_FILTER_ARCH

// The program, from its clone to its exec.  It never outlives its keeper
// (PR_SET_PDEATHSIG; a keeper that ended before that was set has another
// parent by then).  Its signals: SIGHUP, SIGINT and SIGQUIT stay ignored
// when the host ignores them (as nohup and a shell without job control
// leave a program), every other one at its default, none blocked.  Its
// descriptors: the ones it is given, and the keeper's standard ones that
// it is not given (/dev/null for one that is not open).  Then each file
// in turn, as execvp tries them; its errno, when none could be run, goes
// to the block before it ends.
POMRIX_RAW_CODE int nProgramMain(void* pv) {
  tKeeperBlock* p = static_cast<tKeeperBlock*>(pv);
  long lErr = 0;
  if (p->nDeathSignal != 0) lSys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
  if (lSys(SYS_getppid) != p->nKeeperPid) lErr = -ECHILD;
  // The sources go above every child number first, so that giving one
  // never overwrites another.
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
  // A source that is no child number and no standard descriptor is not
  // the program's, whether the host closes it on exec or not.
  for (int i = 0; i < p->nFds && lErr == 0; ++i) {
    const int nFrom = p->atFds[i].nParent;
    bool bTaken = nFrom < 3;
    for (int j = 0; j < p->nFds && !bTaken; ++j) bTaken = p->atFds[j].nChild == nFrom;
    if (!bTaken) lSys(SYS_close, nFrom);
  }
  // A standard descriptor that is not open (or would close at the exec)
  // is /dev/null.
  for (long nStd = 0; nStd < 3 && lErr == 0; ++nStd) {
    if (abGiven[nStd]) continue;
    if (bStandardKept(lSys(SYS_fcntl, nStd, F_GETFD))) continue;
    const long n = lSys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), O_RDWR);
    if (n < 0) {
      lErr = n;
    } else if (n != nStd) {
      if (lSys(SYS_dup3, n, nStd, 0) < 0) lErr = -EBADF;
      lSys(SYS_close, n);
    }
  }
  if (lErr == 0) {
    // The dispositions first, then the mask: a signal that comes once it
    // is open finds no handler of the host's to run in the host's memory.
    for (long n = 1; n <= 64; ++n) {
      if (n == SIGKILL || n == SIGSTOP) continue;
      if (bKeptIgnored(n)) {
        unsigned long auNow[4] = {0, 0, 0, 0};
        if (lSys(SYS_rt_sigaction, n, 0, reinterpret_cast<long>(auNow), kSigsetBytes) == 0 &&
            auNow[0] == reinterpret_cast<unsigned long>(SIG_IGN))
          continue;
      }
      lSys(SYS_rt_sigaction, n, reinterpret_cast<long>(kZeroes), 0, kSigsetBytes);
    }
    lSys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(kZeroes), 0, kSigsetBytes);
    bool bAccess = false;
    lErr = -ENOENT;
    for (int i = 0; i < p->nFiles; ++i) {
      const long n = lSys(SYS_execve, reinterpret_cast<long>(p->apcFiles[i]), reinterpret_cast<long>(p->apcArgv),
                          reinterpret_cast<long>(p->apcEnv));
      if (n == -EACCES) bAccess = true;
      lErr = n;
      if (!bTryNextFile(-n)) break;
    }
    lErr = -lStartErrno(-lErr, bAccess);
  }
  p->nExecErrno.store(static_cast<int>(lErr < 0 ? -lErr : EINVAL));
  lSys(SYS_exit, 127);
  return 127;
}

// Writes the keeper's word.
POMRIX_RAW_INLINE void vSay(const tKeeperBlock* p, int32_t nKind, int32_t nErrno) {
  const tKeeperWord tWord = {nKind, nErrno};
  lSys(SYS_write, p->nWordFd, reinterpret_cast<long>(&tWord), sizeof tWord);
}

// The keeper.
POMRIX_RAW_CODE int nKeeperMain(void* pv) {
  tKeeperBlock* p = static_cast<tKeeperBlock*>(pv);
  // (Every signal is blocked already: the host cloned the keeper so.)
  lSys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&kEverySignal), 0, kSigsetBytes);
  // The host's SIG_IGN or SA_NOCLDWAIT, which the keeper has a copy of,
  // would have the system reap the program at once.
  lSys(SYS_rt_sigaction, SIGCHLD, reinterpret_cast<long>(kZeroes), 0, kSigsetBytes);
  lSys(SYS_rt_sigaction, SIGTERM, reinterpret_cast<long>(kZeroes), 0, kSigsetBytes);

  // The calls a profile may kill the keeper for, before any program
  // exists: its name, and whether it can put itself under a filter.
  lSys(SYS_prctl, PR_SET_NAME, reinterpret_cast<long>("pomrix-keeper"));
  bool bFilter = p->nFilter > 0 && lSys(SYS_prctl, PR_GET_NO_NEW_PRIVS, 0, 0, 0) >= 0;
  if (bFilter) {
    uint32_t uAction = SECCOMP_RET_KILL_PROCESS;
    const long l = lSys(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, reinterpret_cast<long>(&uAction));
    // (A system before the action query has filters all the same.)
    bFilter = l == 0 || l == -EINVAL || l == -EOPNOTSUPP;
  }

  // Of the host's descriptors it keeps the program's (its sources and the
  // standard ones) and its pipe.
  int anKeep[kMostSpawnFds + 4];
  int nKeep = 0;
  anKeep[nKeep++] = 0;
  anKeep[nKeep++] = 1;
  anKeep[nKeep++] = 2;
  for (int i = 0; i < p->nFds; ++i)
    if (p->atFds[i].nParent >= 0) anKeep[nKeep++] = p->atFds[i].nParent;
  anKeep[nKeep] = p->nWordFd;
  if (p->nByRanges == 0 || raw_sys::lCloseAllButByRanges(anKeep, nKeep + 1) != 0)
    raw_sys::lCloseAllBut(anKeep, nKeep + 1);

  p->nKeeperPid = static_cast<int>(lSys(SYS_getpid));
  const long lPid =
      pomrix_keeper_clone(CLONE_VM | CLONE_VFORK | SIGCHLD, p->pcProgramStack, nullptr, nProgramMain, p, nullptr);
  if (lPid < 0) {
    vSay(p, kStartFailed, static_cast<int32_t>(-lPid));
    return 0;
  }
  // The program has run its exec, or ended.
  const int nExecErrno = p->nExecErrno.load();
  if (nExecErrno != 0) {
    lSys(SYS_wait4, lPid, 0, 0, 0);
    vSay(p, kStartFailed, nExecErrno);
    return 0;
  }
  p->nProgramPid.store(static_cast<int>(lPid));
  // Nothing of the host's is kept past the word but the pipe.
  for (int i = 0; i < nKeep; ++i) {
    bool bAgain = false;
    for (int j = 0; j < i && !bAgain; ++j) bAgain = anKeep[j] == anKeep[i];
    if (!bAgain) lSys(SYS_close, anKeep[i]);
  }
#if POMRIX_KEEPER_FILTER
  if (bFilter && p->nFilterPidAt >= 0) {
    p->atFilter[p->nFilterPidAt].k = static_cast<uint32_t>(lPid);
    const struct sock_fprog tProgram = {static_cast<unsigned short>(p->nFilter), p->atFilter};
    if (lSys(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0) == 0)
      lSys(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, reinterpret_cast<long>(&tProgram));
  }
#endif
  vSay(p, kProgramRuns, 0);

  const uint64_t uAwaited =
      (uint64_t(1) << (SIGCHLD - 1)) | (uint64_t(1) << (SIGTERM - 1)) | (uint64_t(1) << (kAskSignal - 1));
  for (;;) {
    siginfo_t tGot;  // (filled by the call: no memset here)
    const long nSignal =
        lSys(SYS_rt_sigtimedwait, reinterpret_cast<long>(&uAwaited), reinterpret_cast<long>(&tGot), 0, kSigsetBytes);
    if (nSignal == SIGTERM) {
      // From outside: the program is asked to end.
      lSys(SYS_kill, lPid, SIGTERM);
    } else if (nSignal == kAskSignal) {
      // One request of the host's, in the order they were made.
      const int nAsked = tGot.si_value.sival_int;
      if (tGot.si_code != SI_QUEUE || tGot.si_pid != p->nHostPid) continue;
      if (nAsked == kAskLeave && p->nDeathSignal == 0) {
        p->nLeft.store(1);
        return 0;
      }
      if (nAsked > 0 && nAsked <= 64) lSys(SYS_kill, lPid, nAsked);
    } else if (nSignal == SIGCHLD) {
      // Whether it has ended (not stopped), then the reap.
      p->tEnd.si_pid = 0;
      if (lSys(SYS_waitid, P_PID, lPid, reinterpret_cast<long>(&p->tEnd), WEXITED | WNOHANG | WNOWAIT, 0) == 0 &&
          p->tEnd.si_pid == lPid) {
        p->nReaping.store(1);
        if (lSys(SYS_waitid, P_PID, lPid, reinterpret_cast<long>(&p->tEnd), WEXITED, 0) == 0) break;
      }
    } else if (nSignal != -EINTR && nSignal != -EAGAIN) {
      // (Not seen: rt_sigtimedwait without a timeout fails only so.)
      p->nReaping.store(1);
      if (lSys(SYS_waitid, P_PID, lPid, reinterpret_cast<long>(&p->tEnd), WEXITED, 0) == 0) break;
      return 0;
    }
  }
  p->nNoted.store(1);
  return 0;
}

}  // namespace

bool bKeeperBuilt() { return POMRIX_KEEPER_CLONE != 0; }

// Once its program runs the keeper waits for it (rt_sigtimedwait, waitid,
// wait4), sends it signals (kill, of that number only), writes its word
// (write, to its pipe only) and ends (exit, exit_group); restart_syscall
// where the system restarts a wait.  Any other call ends it: it shares the
// host's memory under the credentials the host had when it started it,
// and a host that has given up privileges since could rewrite its code.
bool bMakeKeeperFilter(tKeeperBlock* p) {
  p->nFilter = 0;
  p->nFilterPidAt = -1;
#if POMRIX_KEEPER_FILTER
  using namespace pomrix_bpf;
  Cbpf<kFilterRoom> o(p->atFilter);
  // (A number of x86-64's x32 entry is none of these: killed as well.)
  o.vArchitecture(raw_sys::kFilterArch, false);
  for (long n : {SYS_rt_sigtimedwait, SYS_waitid, SYS_wait4, SYS_exit, SYS_exit_group, SYS_restart_syscall})
    o.vAllow(n);
  o.nAllowWhenArg(SYS_write, 0, static_cast<uint32_t>(p->nWordFd), true, kKill);
  // kill(its program, ...): its number put in by the keeper.
  const int nPidAt = o.nAllowWhenArg(SYS_kill, 0, 0, true, kKill);
  if (o.eFinish(kKill) != eBuilt::kBuilt) return false;
  p->nFilter = o.nLength();
  p->nFilterPidAt = nPidAt;
#endif
  return true;
}

long lCloneKeeper(tKeeperBlock* p, bool bPidFd, int* pnPidFd) {
#if POMRIX_KEEPER_CLONE
  // A thread pointer of its own (the block's, which lives until the
  // keeper is reaped): the storage of the thread that starts it may be
  // gone long before the keeper ends.  Its first word, and on x86-64 its
  // third, point to itself, as a thread's do.
  p->auThread[0] = reinterpret_cast<uintptr_t>(p->auThread);
  p->auThread[2] = reinterpret_cast<uintptr_t>(p->auThread);
  return pomrix_keeper_clone(CLONE_VM | CLONE_SETTLS | (bPidFd ? CLONE_PIDFD : 0), p->pcKeeperStack,
                             bPidFd ? pnPidFd : nullptr, nKeeperMain, p, p->auThread);
#else
  (void)p;
  (void)bPidFd;
  (void)pnPidFd;
  return -ENOSYS;
#endif
}

void vBlockEverySignal(uint64_t* puBefore) {
  *puBefore = 0;
  lSys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&kEverySignal), reinterpret_cast<long>(puBefore),
       kSigsetBytes);
}

void vRestoreSignals(uint64_t uBefore) {
  lSys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&uBefore), 0, kSigsetBytes);
}

}  // namespace pomrix_keeper
