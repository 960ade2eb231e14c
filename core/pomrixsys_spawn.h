// The one way the library starts a process: the host programs it runs
// (nRunProgram) and its own helper programs (pomrixsys_helper.h).
//
// A program the library starts is never a child the host can see (its
// wait loops, its SIGCHLD handler and its count of children are its own).
// What holds that, and the rest, together:
//  - The program's parent is a keeper (pomrixsys_keeper.h): a process
//    cloned with no exit signal, which raises no SIGCHLD and is seen by no
//    wait without __WALL; it shares the host's memory (nothing is copied)
//    but not its descriptors, and has its own stacks and thread pointer.
//  - The end of the keeper's pipe, whose only writer it is, is the
//    keeper's end, at any time: the host needs no signal to learn of it.
//    The keeper's process id stays its own until the library reaps it, so
//    it is signalled by its pidfd or, where there is none or a profile
//    refuses the call, by that id.
//  - The block the host shares with a keeper (its stacks, its requests,
//    its program's end) lives until the keeper is reaped.
//  - The program never outlives its keeper unseen: it ends with it
//    (PR_SET_PDEATHSIG), and the host ends it through its pidfd when it
//    finds the keeper ended without it.  A long-lived program (the helper)
//    may be left without its keeper (bDropKeeper), where the host is no
//    subreaper, so that nothing beside the host shows the host's memory.
//  - The program starts with the descriptors it is given and the host's
//    standard ones (/dev/null where the host has none), no other; SIGHUP,
//    SIGINT and SIGQUIT ignored where the host ignores them, every other
//    signal at its default, none blocked (the rules in pomrixsys_keeper.h).
//    The host keeps, for each program that runs, at most the keeper's
//    pipe, its pidfd and the program's pidfd, at 3 or above, closed on
//    exec.
//  - Where no keeper can run (valgrind, ThreadSanitizer, a machine other
//    than x86-64 and AArch64, POMRIX_PLAIN_START set, or once a keeper was
//    refused or killed by SIGSYS, a container's profile), the start is
//    plain: posix_spawn, the program then the host's child.
//
// A CchildProcess is used by one thread at a time.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "pomrixsys_fd.h"

namespace pomrix_keeper {
struct tKeeperBlock;
}

// CLOCK_MONOTONIC in nanoseconds: the clock of the deadlines below.
long long llMonotonicNs();

// A descriptor the started program is given: its number in the program,
// and the descriptor of this process it is a copy of (kSpawnDevNull:
// /dev/null, open for reading and writing).
struct tSpawnFd {
  int nChild;
  int nParent;
};
constexpr int kSpawnDevNull = -2;
constexpr int kMostSpawnFds = 8;

// Whether this process runs under valgrind (which follows no clone that
// shares memory without being a thread, and whose own calls a system-call
// filter would meet).
bool bRunsUnderValgrind();

// How this process starts its programs (what it has found so far).
enum class eSpawnWay {
  kKeeperWithPidfd,  // a keeper, waited for through its pidfd
  kKeeper,           // a keeper, waited for through its process id
  kPlain,            // posix_spawn: the program is this process's child
};
eSpawnWay eSpawnWayNow();
const char* pcSpawnWayName(eSpawnWay e);

// What a started program is: its file, its arguments and its environment.
// Made before the start, as making it is what allocates.
class CspawnProgram {
 public:
  // sProgram: the program's file; with bSearchPath and no "/" in it, a
  // name looked for in the folders of PATH as execvp looks (PATH unset:
  // /bin and /usr/bin), but in absolute ones only: an empty folder, ".",
  // or another relative one would be the working folder's, where others
  // may have put a program of that name.  pvecEnv: the environment, or
  // nullptr for this process's own, in which PATH is then the absolute
  // folders of this process's PATH (what a name is looked for in), so
  // that a program that runs others through PATH (the shell scripts zcat
  // and gunzip run gzip) finds nothing in the working folder either.
  // Under secure execution (a setuid or setgid program, or one with file
  // capabilities, whose environment is its caller's) PATH is not read: a
  // name is looked for in /bin and /usr/bin, and a program given this
  // process's environment has PATH set to those folders, so that nothing
  // the caller put on PATH runs with this process's privileges.
  CspawnProgram(const std::string& sProgram, const std::vector<std::string>& vecArgv, bool bSearchPath,
                const std::vector<std::string>* pvecEnv = nullptr);
  CspawnProgram(const CspawnProgram&) = delete;
  CspawnProgram& operator=(const CspawnProgram&) = delete;

  // The name of the program, for messages.
  const std::string& sName() const { return m_sName; }

 private:
  friend class CchildProcess;
  std::string m_sName;
  std::vector<std::string> m_vecFiles, m_vecArgv, m_vecEnv;
  std::vector<char*> m_apcFiles, m_apcArgv, m_apcEnv;
  bool m_bOwnEnv = false;
};

// Waits for the keepers let go of that have ended (each start does so
// too), and for those asked to leave their program (bDropKeeper), which
// end at once: none of those is left a zombie.
void vReapLetGo();

// A started program, until it has ended and been waited for.
class CchildProcess {
 public:
  CchildProcess() = default;
  // A program still running is stopped (SIGKILL) and waited for.
  ~CchildProcess();
  CchildProcess(const CchildProcess&) = delete;
  CchildProcess& operator=(const CchildProcess&) = delete;

  // Starts the program with the nFds descriptors of atFds (at most
  // kMostSpawnFds, each child number once); llDeadlineNs (0: none) bounds
  // the start until the program's exec, past which the program is stopped.
  // 0 when it runs; else the errno of what failed: the program not found
  // or not executable (its exec's errno), no process, memory or descriptor
  // to be had, ETIMEDOUT past the deadline, EBUSY when one runs already.
  // With bKeeperMayLeave the program may be left to run without its
  // keeper later (bDropKeeper), and so does not end by itself when its
  // keeper does (this process ends it, where it can, when it finds the
  // keeper ended).
  int nStart(const CspawnProgram& rProgram, const tSpawnFd* atFds, int nFds, long long llDeadlineNs = 0,
             bool bKeeperMayLeave = false);

  // A program started with bKeeperMayLeave that runs long (a helper that
  // serves this process's jobs) is left without its keeper, which ends:
  // the keeper shares this process's memory, and a system that sums the
  // memory of a job's processes would count this process twice for as
  // long as it runs.  The program is no child of this process still (its
  // parent is the system's, or the nearest subreaper above this process),
  // followed through its pidfd: signalled by it, its end seen by it, and
  // how it ended known where the kernel keeps that for a pidfd (Linux 6.15
  // and later; else its end is not known).  Not done (false) where this
  // process is a child subreaper or process 1 of its namespace (it would
  // inherit the program), where the kernel gives no pidfd of the program
  // or a profile refuses signals through one, or in a plain start; true
  // once the keeper has been asked to end (it is reaped as the keepers let
  // go of are: vReapLetGo).
  bool bDropKeeper();

  // Whether a program was started and has not been waited for.
  bool bRunning() const { return m_bRunning; }
  // The program's process id while it runs; -1 when none.
  pid_t nPid() const { return m_nPid; }
  // Its keeper's process id while it runs; -1 when none or in a plain
  // start.
  pid_t nKeeperPid() const { return m_bRunning && !m_bPlain && !m_bDetached ? m_nKeeperPid : -1; }
  // A descriptor that polls readable or hung up once the program has
  // ended (the keeper's pipe); -1 when none runs or in a plain start.
  int nWaitFd() const;

  // Waits for the program's end, at most until llDeadlineNs (0: no limit
  // but its end; a deadline in the past looks once), then reaps its keeper
  // (or, in a plain start, the program) and frees what the start took:
  // true once that is done, its end kept below; false at the deadline,
  // with the program still running.
  bool bWaitEnd(long long llDeadlineNs);

  // Asks for nSignal to be sent to the program (by its keeper, which sends
  // it to its own child, so never to another process of the same number).
  // false when none runs or the keeper cannot be asked.
  bool bSignal(int nSignal);

  // Stops following the program without waiting for it: it is expected to
  // end soon (its input has ended, or it was sent SIGKILL), and its keeper
  // is waited for later (at the next start, or now when it has ended).
  void vLetGo();

  // In a process made by fork from the one that started the program: the
  // copies of the keeper's descriptors are closed, nothing is waited for.
  void vForgetAfterFork();

  // How the program ended, once bWaitEnd(): its exit status (0 to 255) when
  // it exited, else -1; the signal that ended it, else 0.  Both -1 and 0
  // when its end is not known (its keeper was killed, or in a plain start
  // the host took the program's status itself).
  // (For a program left without its keeper, the first look waits for its
  // new parent to reap it, two seconds at most.)
  int nExitStatus() const {
    vFetchEnd();
    return m_nExitStatus;
  }
  int nEndSignal() const {
    vFetchEnd();
    return m_nEndSignal;
  }
  // The exit status, 128 plus the signal, or -1.
  int nResult() const;
  // The signal that killed the keeper (0 when it ended by itself, or none
  // was used): what ended the program is not known then, unless the keeper
  // had noted it first.
  int nKeeperSignal() const { return m_nKeeperSignal; }

 private:
  // How a start through a keeper was lost (the plain start may do it).
  enum class eLost { kNot, kRefused, kEndedBeforeItsWord };
  int nStartByKeeper(const CspawnProgram& rProgram, const tSpawnFd* atFds, int nFds, long long llDeadlineNs,
                     bool bByRanges, eLost* peLost);
  int nStartPlain(const CspawnProgram& rProgram, const tSpawnFd* atFds, int nFds, long long llDeadlineNs);
  bool bWaitPlain(long long llDeadlineNs);
  bool bWaitWithoutKeeper(long long llDeadlineNs);
  void vTakeProgramFd();
  void vEndOrphan();
  bool bKeeperAlive() const;
  // Sends nSignal to the keeper (queued with pInfo when not null).
  bool bSendToKeeper(int nSignal, siginfo_t* pInfo);
  void vNoteKeeperEnd(int nKeeperCode, int nKeeperStatus);
  // Frees what the start took; the keeper's pidfd is closed with
  // bPidFdOurs (looked at before the keeper was reaped).
  void vRelease(bool bPidFdOurs);
  void vClear();
  pomrix_keeper::tKeeperBlock* m_pShared = nullptr;  // the memory shared with the keeper
  bool m_bRunning = false;
  bool m_bPlain = false;
  bool m_bBeforeWord = false;  // the keeper's end is waited for before its word
  pid_t m_nPid = -1;       // the program
  pid_t m_nKeeperPid = -1;
  int m_nPipe = -1;        // the read end of the keeper's pipe
  int m_nPidFd = -1;       // the keeper's pidfd, where there is one
  int m_nProgramFd = -1;    // the program's pidfd, where there is one
  bool m_bDetached = false;  // the keeper has left the program (bDropKeeper)
  bool m_bMayLeave = false;  // the start's bKeeperMayLeave
  tFdIdentity m_tPipe, m_tPidFd, m_tProgramFd;
  mutable int m_nExitStatus = -1;
  mutable int m_nEndSignal = 0;
  // A program left without its keeper that has ended: its pidfd, until its
  // end is looked up (its parent may not have reaped it yet).
  mutable int m_nEndedFd = -1;
  mutable tFdIdentity m_tEndedFd;
  void vFetchEnd() const;
  void vDropEnded();
  int m_nKeeperSignal = 0;
};
