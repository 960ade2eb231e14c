// Processes, timed waits, time and date texts, the X display setting, the
// host's network address, the debug file and the start-up banner.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Cstring.h"
#include "pomrixsys_files.h"

// ---------------------------------------------------------------------------
// Child processes
// ---------------------------------------------------------------------------

// Status of nRunProgram when the child's standard output passed the limit
// given for it: the child was stopped and reaped, and the output file holds
// at most the limit's bytes of a partial result (its removal is left to the
// caller, which made the name).
const int kRunProgramOverLimit = -2;

// Status of nRunProgram when, with a limit, the output file's file system
// had no space left for the output (the write or the close of the file
// failed with ENOSPC): the child was stopped and reaped, and the file
// holds what fitted (its removal is left to the caller).
const int kRunProgramNoSpace = -3;

// Runs a host program as a child process and waits for it. This is the one
// way the library starts host programs (decompressors, the process list, the
// host-name lookup): never through a command interpreter.
//
//   asArgv        the argument vector; asArgv[0] is the program, looked up
//                 on PATH when it holds no "/". Every element reaches the
//                 program as exactly one argument, blanks, ";", quotes and
//                 a leading "-" included. (Callers that pass a file name
//                 where an option could stand put "--" before it, or make
//                 the name begin with "/" or "./".)
//   pcStdoutFile  when not null, the child's standard output goes to this
//                 file. The file is opened for writing by the caller's
//                 process before the child starts: truncated when it
//                 exists, created with mode 0600 when it does not, and a
//                 symbolic link in its last component is refused.
//   bStderrToo    when true and pcStdoutFile is given, standard error goes
//                 to the same file.
//   pcStdinFile   when not null, the child's standard input is read from
//                 this file (opened read-only).
//   llMaxStdoutBytes
//                 when 0 or more and pcStdoutFile is given, the most bytes
//                 of output the file takes (standard error included when
//                 bStderrToo is set). The child then writes into a pipe that
//                 this process copies to the file, counting; an output of
//                 exactly the limit is complete, and the first byte past it
//                 stops the child with SIGKILL (the child only, not
//                 processes it started), which is reaped, and the result is
//                 kRunProgramOverLimit. The copy ends when the child has
//                 ended and the pipe is empty, so a process the child left
//                 running with the pipe open does not hold the call up.
//                 Negative (the default): no limit, the child writes the
//                 file itself.
//   nStdinFd      when pcStdinFile is null and this is 0 or more, the
//                 child's standard input is this descriptor of the caller's
//                 (which the call leaves open, where the child's reads have
//                 left it): an input the caller opened once, such as a FIFO,
//                 which a second open would lose bytes of or wait on.
//
// Returns the child's exit status (0 to 255) when it ended normally, 128 plus
// the signal number when a signal ended it, kRunProgramOverLimit as above,
// kRunProgramNoSpace when the output's file system is full, and -1 when it
// could not be run at all (empty argument vector, a file that cannot be
// opened, the program not found or not executable, no process available)
// or, with a limit, when the output could not be written to the file for
// another reason (the child is then stopped and reaped as well).
//
// The child's status is had whatever the caller's SIGCHLD disposition: when
// SIGCHLD is ignored (a disposition that survives exec, so a parent may
// have left it so) or its action has SA_NOCLDWAIT, the system would reap
// the child before it could be waited for; for the child's run SIGCHLD is
// then at its default (a handler of the caller stays, without
// SA_NOCLDWAIT), and afterwards the caller's action is put back and other
// children that ended meanwhile are reaped, as that action would have had
// them reaped. A caller's handler is otherwise left alone. The calling
// process's own standard streams, working directory and signal
// dispositions are left as they were.
//
// The memory the call needs is allocated before it opens a file or starts
// the child: when there is none (std::bad_alloc), nothing has been opened
// or started.
int nRunProgram(const std::vector<std::string>& asArgv,
                const char* pcStdoutFile = nullptr,
                bool bStderrToo = false,
                const char* pcStdinFile = nullptr,
                long long llMaxStdoutBytes = -1,
                int nStdinFd = -1);

// ---------------------------------------------------------------------------
// Work of this program in a child process under limits
// ---------------------------------------------------------------------------

// The limits of tRunInChild; a value of 0 or less leaves that limit unset.
struct tChildLimits {
  // CPU time (RLIMIT_CPU): past it the system ends the child with SIGXCPU.
  int nCpuSeconds = 0;
  // Address space the child may take beyond what it holds when it starts
  // (RLIMIT_AS): past it an allocation fails. Not set in a build under
  // AddressSanitizer, whose shadow memory takes terabytes of address space.
  long long llMemoryBytes = 0;
  // Stack (RLIMIT_STACK), at most the hard limit in force: past it the
  // child ends by SIGSEGV.
  long long llStackBytes = 0;
  // Wall-clock time: past it the child is stopped with SIGKILL.
  int nWallSeconds = 0;
  // Most bytes of the answer taken.
  size_t nAnswerBytes = 4096;
  // Most lines and bytes of each of the child's standard output and error
  // passed on.
  size_t nMessageLines = 100;
  size_t nMessageBytes = 16384;
};

// How a child of tRunInChild ended.
enum class eChildOutcome {
  kAnswered,     // the function returned; its answer is in sAnswer
  kNotStarted,   // no pipe or process could be had
  kSignal,       // a signal ended it (nSignal), SIGSEGV also past its stack limit
  kCpuLimit,     // it passed its CPU time limit
  kMemoryLimit,  // it could not have the memory it asked for (std::bad_alloc)
  kWallClock,    // it had not ended within the wall-clock limit and was stopped
  kNoAnswer      // it ended without an answer (nExit), or with a longer one than allowed
};

struct tChildResult {
  eChildOutcome eOutcome = eChildOutcome::kNotStarted;
  int nSignal = 0;  // kSignal: the signal
  int nExit = 0;    // kNoAnswer: the exit status (0 for an answer too long)
  std::string sAnswer;
  // The lines and bytes of the child's standard output ([0]) and error
  // ([1]) that were not passed on.
  long long allCutLines[2] = {0, 0};
  long long allCutBytes[2] = {0, 0};
};

// Runs fnChild in a child process of this program (fork, no exec), so that
// what it does cannot harm this process: a crash, a hang, memory or time
// without end end the child only, under the limits given. fnChild's
// result is its answer, which comes back through a pipe. The child's
// standard output and error come back through pipes of their own and are
// passed on to this process's standard output and error, each at most
// nMessageLines lines and nMessageBytes bytes; of more, one line is
// written after them on the same stream: "... N more lines (B bytes) of
// messages from WHAT not shown" with pcWhat as WHAT.
//
// The child starts with every signal at its default disposition and none
// blocked, forgets the temporary copies that this process's signal handler
// would remove (pomrixsys_cleanup.h: the child never removes them), runs fnChild
// (a std::bad_alloc it throws is kMemoryLimit, any other exception an exit
// status of 1), flushes its standard streams, writes the answer and ends
// with _exit: no destructor of this process's objects and no atexit
// function runs in it. This process's own pending output is flushed before
// the child starts. Signals are held back in this thread from the fork
// until the child has reset them, so that no handler of this process runs
// in the child.
//
// The fork copies the calling thread only: call it while this process runs
// no other thread, as a lock another thread holds at the fork (the memory
// allocator's among them) stays held in the child, which then waits on it
// until the wall-clock limit stops it.
//
// The child is always reaped, its pipes closed, whatever it did; SIGCHLD is
// kept for the call as nRunProgram keeps it. The wall-clock limit holds
// however long the child runs or keeps its pipes open. The answer is what
// fnChild returned, byte for byte, when the outcome is kAnswered.
tChildResult tRunInChild(const std::function<std::string()>& fnChild, const tChildLimits& rLimits,
                         const char* pcWhat);

// A child process of this program (fork, no exec) that does one job after
// another, each under the limits of tRunInChild, so that a series of jobs
// pays for one fork: a fork costs every page this process writes after it
// a copy (on a virtual machine, milliseconds a megabyte), which a child of
// its own for each job would pay again for every job.
//
// The child is made by bStart, or by the first job when none runs. It
// starts as tRunInChild's child does (signals at their defaults and none
// blocked, the caller's temporary copies forgotten, the stack limit set),
// with its standard input on /dev/null and no other descriptor of this
// process: no file, pipe or socket that this process holds open is held
// open by the child. Between jobs it waits for the next one; it ends when
// this object stops it or this process is gone.
//
// A job is a request (bytes) and a descriptor, which the child is given a
// copy of (passed through a socket; -1 passes none). fnJob runs in the
// child with them; the descriptor is the job's to close, and whatever the
// job leaves open (descriptors above the child's standard streams) is
// closed after it. Each job has the CPU time of rLimits on top of what the
// child has spent (to within a second), the address space of rLimits on
// top of what the child holds, and the wall-clock limit; its messages are
// passed on and cut as tRunInChild's, with pcWhat. A child that ends by a
// signal, passes a limit, gives no answer or a longer one than allowed, is
// reaped with the outcome said as tRunInChild says it, and the next job
// starts a new child. So does a child that has grown by more than a
// quarter of its memory limit since it started: it ends after its answer.
//
// One job at a time: the calls of several threads wait for each other.
// The child is made by fork, which copies the calling thread only: start it
// while this process runs no other thread (see tRunInChild). A process made
// by fork from this one has no use of this process's child: there the
// object forgets it, and makes one of its own when asked for a job.
class CchildWorker {
 public:
  using tJob = std::function<std::string(const std::string& sRequest, int nFd)>;

  CchildWorker(tJob fnJob, const tChildLimits& rLimits);
  ~CchildWorker();
  CchildWorker(const CchildWorker&) = delete;
  CchildWorker& operator=(const CchildWorker&) = delete;

  // Starts the child when none runs; false when it cannot be started.
  bool bStart();
  // Does one job in the child (started first when none runs); the answer
  // is the job's result, byte for byte, when the outcome is kAnswered.
  tChildResult tRun(const std::string& sRequest, int nFd, const char* pcWhat);
  // Ends the child and reaps it (when one runs).
  void vStop();
  // Lets the child end without waiting for it: its socket is closed, which
  // ends a child between jobs, and it is not reaped here. For a process
  // about to end, whose children the system then takes over.
  void vRelease();
  // The limits the child runs under.
  const tChildLimits& rLimits() const { return m_tLimits; }
  // The child's process id, or -1 when none runs.
  long lPid();

 private:
  struct tState;
  tJob m_fnJob;
  tChildLimits m_tLimits;
  std::unique_ptr<tState> m_poState;
};

// Sends nSignal to the process lPID and to all its descendants (children,
// grandchildren, ...). The process table is taken before any signal is
// sent, so descendants are reached even when a parent ends at once.
// Returns the result of sending the signal to lPID itself: 0, or -1 on
// failure. A process id of 1 or less is refused with -1 (nothing is sent).
int nKillProcess(LONG lPID, int nSignal);

// Sleeps nMillSecond / 1000 whole seconds (less than 1000 ms does not
// wait); returns 0.
int nWait(int nMillSecond);

// Seconds since the epoch, with the milliseconds as the fraction.
double dGetTimeOfDay();

// Runs a command line through the system's command interpreter and returns
// its exit status (-1 when it could not be run or did not end normally).
// pnPID is not used. Only for command lines the program itself composes:
// nothing in the library passes names from outside through it.
int nDoSystemCommand(const Cstring& rsCommand, int* pnPID = nullptr);

// Starts a command line through the command interpreter with a pipe to its
// standard input and stores the writing end in *ppSubprocessStdIn (the
// caller ends it with pclose). Returns 0, or -1 after
// "ERROR in nDoSystemCommand popen failed!\n" on standard output. pnPID is
// not used.
int nDoSystemCommand(const Cstring& rsCommand, FILE** ppSubprocessStdIn, int* pnPID);

// ---------------------------------------------------------------------------
// Time and date as header texts
// ---------------------------------------------------------------------------

// Local time as hh:mm:ss; "??:??:??" when the time cannot be had.
Cstring sGetTime();

// Local date as dd-Mmm-yyyy with the day padded by a blank (" 5-Mar-2026")
// and the English month; question marks in the same shape when the time cannot be had.
Cstring sGetDate();

// ---------------------------------------------------------------------------
// X display and network address
// ---------------------------------------------------------------------------

// Completes the X settings: sets "XKEYSYMDB" to /usr/share/X11/XKeysymDB
// when it is unset and only that copy exists, and replaces a host name in
// "DISPLAY" by its address as the host-name lookup program ("host") gives it.
void vModifyDISPLAY();

struct ifreq;

// The first IPv4 address of an interface that is up and is neither loopback
// nor point-to-point: as text in *psIPAddress and as four numbers in
// a4nIPField[0..3]. The text is "128.0.0.1" when no address is found.
// Returns 0 on success, -1 when no interface gives an address, -2 when the
// interface list cannot be had (with a message on standard output).
int nPOMRIXGetIPAddress(Cstring* psIPAddress, int* a4nIPField);

// The next entry of an interface list (the pointer advanced by one entry).
ifreq* POMRIX_next_ifreq(ifreq* req);

// ---------------------------------------------------------------------------
// Debug file
// ---------------------------------------------------------------------------
// Debug output is enabled when no debug variable name is set, or when the
// named environment variable holds a number (any number, 0 included).

// Sets the path of the debug file.
void set_debug_file_path(const Cstring& sPath);

// Sets the name of the environment variable that enables debug output
// (empty: always enabled).
void set_debug_env_var_name(const Cstring& sVar);

// When enabled, no debug file is open and the path is set: moves an existing
// file of that path aside to a versioned name and opens the path for writing.
void create_debug_file();

// When enabled and the debug file is open: writes the text and a newline and
// flushes the file.
void print_debug_string(const Cstring& s);
void print_debug_string(const char* pc);

// When enabled and the debug file is open: closes it.
void close_debug_file();

// When enabled and the debug file is open: closes it and deletes the file
// of the debug path.
void delete_debug_file();

// ---------------------------------------------------------------------------
// Banner
// ---------------------------------------------------------------------------

// Writes the start-up banner of the host programs on standard output: a
// newline, the module name with the maker's notice, the version line, the
// acknowledgements line and a blank line.
void vPrintCopyrightInfo();
