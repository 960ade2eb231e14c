// The one way the library starts a process: the host programs it runs
// (gunzip, bunzip2, zcat, ps, host, through nRunProgram) and its own helper
// programs (pomrixsys_helper.h).
//
// A program that links the library (the host) owns its children: its wait
// loops (wait(), waitpid(-1, ...)), its SIGCHLD handler, in whichever
// thread it runs, and its count of children are its own, and a child the
// library started must never show there.  A program the library starts is
// therefore no child of the host: its parent is a keeper, a small process
// that the library makes by clone with no exit signal, on a stack of its
// own, sharing the host's memory (no page of the host is copied, then or
// when the host writes it later) but not its descriptors.  The keeper
// closes every descriptor the program is not given, starts the program
// vfork-style (a clone that shares the memory until the program's exec),
// tells the host that it runs, closes the rest, waits for it, notes how it
// ended in memory it shares with the host, and ends.
//
// A process with no exit signal raises no SIGCHLD when it ends, is not
// reaped by the system when the host ignores SIGCHLD or sets SA_NOCLDWAIT,
// and is not seen by a wait without __WALL or __WCLONE: the library waits
// for the keeper through its pidfd (poll, then waitid with __WALL).  (A
// program started directly with no exit signal would not do: its exec
// gives it SIGCHLD back.)  The program's parent, the keeper, outlives it,
// so a host that is a child subreaper or process 1 of its PID namespace
// never inherits it.  The keeper's name (comm) is "pomrix-keeper"; it
// blocks every signal but takes SIGTERM as a request to end its program.
// Once the program runs, the keeper may make no system call but those of
// its work (a seccomp filter, on x86-64 and AArch64): it keeps the
// credentials the host had at the start and shares the host's memory, so
// a host that has given up privileges since could rewrite its code.
//
// The program starts with every signal at its default disposition and none
// blocked, with the descriptors it is given and this process's standard
// descriptors that it is not given (a standard descriptor that this process
// has not open is /dev/null for it), and no other descriptor.  This process
// keeps one descriptor for each program that runs: the keeper's pidfd,
// which is at 3 or above and closed on exec.  For the moments of the start
// (until the program's exec) the calling thread holds its signals back.
//
// A CchildProcess is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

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

// What a started program is: its file, its arguments and its environment.
// Made before the start, as making it is what allocates.
class CspawnProgram {
 public:
  // sProgram: the program's file; with bSearchPath and no "/" in it, a
  // name looked for in the folders of PATH as execvp looks (PATH unset:
  // /bin and /usr/bin), but in absolute ones only: an empty folder, ".",
  // or another relative one would be the working folder's, where others
  // may have put a program of that name.  pvecEnv: the environment, or nullptr for this
  // process's own as it is at the start.  Under secure execution (a setuid
  // or setgid program, or one with file capabilities, whose environment is
  // its caller's) PATH is not read: a name is looked for in /bin and
  // /usr/bin, and a program given this process's environment (as it is
  // now) has PATH set to those folders, so that nothing the caller put on
  // PATH runs with this process's privileges.
  CspawnProgram(const std::string& sProgram, const std::vector<std::string>& vecArgv, bool bSearchPath,
                const std::vector<std::string>* pvecEnv = nullptr);
  CspawnProgram(const CspawnProgram&) = delete;
  CspawnProgram& operator=(const CspawnProgram&) = delete;

 private:
  friend class CchildProcess;
  std::vector<std::string> m_vecFiles, m_vecArgv, m_vecEnv;
  std::vector<char*> m_apcFiles, m_apcArgv, m_apcEnv;
  bool m_bOwnEnv = false;
};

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
  int nStart(const CspawnProgram& rProgram, const tSpawnFd* atFds, int nFds, long long llDeadlineNs = 0);

  // Whether a program was started and has not been waited for.
  bool bRunning() const { return m_pBlock != nullptr; }
  // The program's process id while it runs; -1 when none.
  pid_t nPid() const { return m_nPid; }
  // The keeper's pidfd (readable once the program has ended and been
  // noted); -1 when none runs.
  int nWaitFd() const;

  // Waits until the program has ended, at most until llDeadlineNs (0: no
  // limit; a deadline in the past looks once): true once it has ended and
  // been waited for, its end kept below.
  bool bEnded(long long llDeadlineNs);

  // Asks for nSignal to be sent to the program (by its keeper, through the
  // program's pidfd, so never to another process of the same number).
  // false when none runs or the keeper cannot be asked.
  bool bSignal(int nSignal);

  // Stops following the program without waiting for it: it is expected to
  // end soon (its input has ended, or it was sent SIGKILL), and its keeper
  // is waited for later (at the next start, or now when it has ended).
  void vLetGo();

  // In a process made by fork from the one that started the program: the
  // copy of the keeper's pidfd is closed, nothing is waited for.
  void vForgetAfterFork();

  // How the program ended, once bEnded(): its exit status (0 to 255) when
  // it exited, else -1; the signal that ended it, else 0.  Both -1 and 0
  // when its end is not known (its keeper was killed).
  int nExitStatus() const { return m_nExitStatus; }
  int nEndSignal() const { return m_nEndSignal; }
  // The exit status, 128 plus the signal, or -1.
  int nResult() const;

  struct tBlock;

 private:
  void vClear();
  tBlock* m_pBlock = nullptr;  // the memory shared with the keeper
  pid_t m_nPid = -1;           // the program
  pid_t m_nKeeperPid = -1;
  int m_nKeeperFd = -1;         // the keeper's pidfd
  unsigned long m_uKeeperDev = 0, m_uKeeperIno = 0;  // which file it is
  int m_nExitStatus = -1;
  int m_nEndSignal = 0;
};
