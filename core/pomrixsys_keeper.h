// The keeper's own code: what runs in the keeper process and in the
// program it starts until the program's exec (pomrixsys_spawn.h tells what
// the keeper is for).  Both run in the memory of the host, on stacks of
// their own but with the thread-local storage of the host thread that
// started them, so that nothing here calls the C library or the
// sanitizers: only raw system calls (pomrixsys_raw.h) and a clone of our
// own.  Nor does it read the storage of the thread that starts it, which
// may have ended, its memory reused, long before the keeper ends: the
// keeper has a thread pointer of its own (in its block), and this file is
// built without the checks that read it (the stack protector, which
// distributions' compilers turn on by default) or call the C library
// (_FORTIFY_SOURCE).  The host side (pomrixsys_spawn.cpp) fills a tKeeperBlock, clones
// the keeper with lCloneKeeper and reads the keeper's word from its pipe.
//
// The keeper, in order:
//  - every signal stays blocked (the host clones it with all 64 blocked),
//    SIGCHLD and SIGTERM at their defaults, so that the host's ignored
//    SIGCHLD or SA_NOCLDWAIT cannot have the system reap the program;
//  - the calls that a container's system-call profile may refuse by
//    killing the caller (prctl, seccomp) are made first, while no program
//    exists that the keeper's death could orphan: its name, and a look at
//    whether it can confine itself;
//  - it closes every descriptor but the program's and its own pipe's
//    write end: with close_range of the gaps between them (a few calls,
//    whatever the descriptor limit), or, where the kernel has no
//    close_range (before 5.9) or a profile refuses it, or where the host
//    learnt that a keeper is killed for it, by one listing of
//    /proc/self/fd (close_range comes before the program exists, so a
//    profile that kills the keeper for it orphans nothing; the listing is
//    left for then since it costs each start a look-up of the keeper's
//    /proc entries, and their removal at its end, about 50 us here);
//  - it starts the program with a clone that shares the memory and stops
//    the keeper until the program's exec (vfork-style);
//  - once the program runs it closes the host's descriptors it still
//    holds, confines itself to the calls of its work (a seccomp filter),
//    writes its word (tKeeperWord) into the pipe and keeps the pipe open
//    until it ends, so that the host sees its end at any time as the
//    pipe's end;
//  - it waits for SIGCHLD (its program ended), SIGTERM (someone asks the
//    keeper to end: its program gets SIGTERM) and kAskSignal (the host
//    asks for a signal to be sent to the program: one queued signal a
//    request, so that none replaces another and each is sent in turn; or
//    kAskLeave, in a start that allows it: it ends at once, its program
//    left to run on), notes the program's end in the block and ends.
// The program sets PR_SET_PDEATHSIG to SIGKILL first, so that it never
// outlives a keeper that is killed (but in a start whose keeper may leave
// it; the host ends a program whose keeper ended without its end as well,
// through the program's pidfd, for a system that refuses the call and a
// set-user-ID program, whose exec clears it).
#pragma once

#include <linux/filter.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "pomrixsys_raw.h"
#include "pomrixsys_spawn.h"

namespace pomrix_keeper {

// The rules of a start, whichever way it is made (the keeper's raw calls
// here, posix_spawn in a plain start):
//  - the files of a program are tried in turn, as execvp tries them: the
//    next after an exec that failed with one of these errors;
POMRIX_RAW_INLINE bool bTryNextFile(long nErrno) {
  return nErrno == ENOENT || nErrno == ENOTDIR || nErrno == ESTALE || nErrno == ELOOP || nErrno == ENAMETOOLONG ||
         nErrno == ENODEV || nErrno == ETIMEDOUT || nErrno == EACCES;
}
//  - once none is left, a file that was found but could not be run is
//    what is told (EACCES), before one not found;
POMRIX_RAW_INLINE long lStartErrno(long nLast, bool bAccess) {
  return bAccess && (nLast == ENOENT || nLast == ENOTDIR || nLast == EACCES) ? EACCES : nLast;
}
//  - a standard descriptor the program is not given is this process's
//    where that is open and not closed on exec (lFlags: its F_GETFD), else
//    /dev/null;
POMRIX_RAW_INLINE bool bStandardKept(long lFlags) { return lFlags >= 0 && (lFlags & FD_CLOEXEC) == 0; }
//  - SIGHUP, SIGINT and SIGQUIT stay ignored where this process ignores
//    them (as nohup and a shell without job control leave a program);
//    every other signal is at its default, none blocked.
POMRIX_RAW_INLINE bool bKeptIgnored(long nSignal) {
  return nSignal == SIGHUP || nSignal == SIGINT || nSignal == SIGQUIT;
}

// What the keeper writes into its pipe, once.
struct tKeeperWord {
  int32_t nKind;   // kProgramRuns or kStartFailed
  int32_t nErrno;  // why the start failed
};
static_assert(sizeof(tKeeperWord) == 8, "one atomic write into a pipe");
constexpr int32_t kProgramRuns = 1;
constexpr int32_t kStartFailed = 2;

// The signal that carries the host's requests to the keeper (a real-time
// one, so that each request is queued): sent by the host with
// SI_QUEUE, its value the signal to send to the program.
constexpr int kAskSignal = 63;
// The value of kAskSignal that asks the keeper to end and leave its
// program running (a start whose program need not end with its keeper).
constexpr int kAskLeave = 1000;

// The most instructions of the keeper's system-call filter.
constexpr int kFilterRoom = 32;

// The memory the host shares with one keeper.
struct tKeeperBlock {
  // Set by the host before the keeper starts.
  char* const* apcFiles = nullptr;  // the files to try, in turn
  int nFiles = 0;
  char* const* apcArgv = nullptr;
  char* const* apcEnv = nullptr;
  tSpawnFd atFds[kMostSpawnFds];
  int nFds = 0;
  int nHigh = 3;                // above every child number and the word's pipe
  int nWordFd = -1;             // the write end of the keeper's pipe
  // 1: the keeper closes the host's descriptors with close_range first
  // (the listing of /proc/self/fd where that fails); 0: by the listing.
  int nByRanges = 1;
  char* pcKeeperStack = nullptr;   // the stacks' tops
  char* pcProgramStack = nullptr;
  // The filter the keeper puts itself under once its program runs (made
  // by the host; the keeper puts its program's number into
  // atFilter[nFilterPidAt].k).  nFilter 0: none on this system.
  struct sock_filter atFilter[kFilterRoom];
  int nFilter = 0;
  int nFilterPidAt = -1;
  // Set by the keeper before its program exists.
  int nKeeperPid = -1;
  // Set by the program when it could not be started.
  std::atomic<int> nExecErrno{0};
  int nHostPid = -1;  // the host, the only sender of kAskSignal heeded
  // 1: the program ends when its keeper does (PR_SET_PDEATHSIG); 0: it may
  // be left to run on its own (kAskLeave).
  int nDeathSignal = 1;
  // Set by the keeper: its program and the program's end (tEnd, once
  // nNoted is 1).
  std::atomic<int> nProgramPid{-1};
  siginfo_t tEnd;
  std::atomic<int> nNoted{0};
  // 1 once the keeper is about to reap its program (whose process id may
  // be another's after that), and once it has left its program running.
  std::atomic<int> nReaping{0};
  std::atomic<int> nLeft{0};
  // The keeper's thread pointer points here (zeroes, but for the words that
  // point to themselves): nothing of a host thread's is read through it.
  alignas(64) uintptr_t auThread[32] = {};
};
static_assert(std::atomic<int>::is_always_lock_free, "shared with the keeper");

// Whether this build has a keeper (a clone of its own for the machine:
// x86-64 and AArch64); elsewhere every start is a plain one.
bool bKeeperBuilt();

// Fills p->atFilter for this machine and p's word descriptor (0 entries
// where the build has no filter).  false when the filter could not be
// built whole (no room, a jump too far): the keeper must not start then.
[[nodiscard]] bool bMakeKeeperFilter(tKeeperBlock* p);

// Clones the keeper with no exit signal on p->pcKeeperStack, sharing the
// memory (CLONE_VM), with CLONE_PIDFD when bPidFd (the pidfd written to
// *pnPidFd, which the caller sets to -1 first: a kernel that ignores the
// flag leaves it so).  The calling thread's signal mask is what the keeper
// starts with.  The keeper's process id, or minus the errno.  Makes no
// call of the C library (errno is left alone).
long lCloneKeeper(tKeeperBlock* p, bool bPidFd, int* pnPidFd);

// The whole signal mask of the kernel, every one of the 64 signals the C
// library's sets leave out included (32 and 33): set on the calling thread,
// the mask before in *puBefore.  Raw calls.
void vBlockEverySignal(uint64_t* puBefore);
void vRestoreSignals(uint64_t uBefore);

}  // namespace pomrix_keeper
