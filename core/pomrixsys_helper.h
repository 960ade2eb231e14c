// Helper programs of the library: small executables of the project that do
// a piece of the library's work (CBFlib's parse of a CBF file) in a process
// of their own, under limits, so that what that work does with outside
// bytes (a crash, a hang, memory or time without end) harms the helper
// only.
//
// A helper costs the program that links the library (the host) nothing it
// can see:
//  - it is started as every process of the library is (pomrixsys_spawn.h):
//    a fresh program in an address space of its own, sharing no page with
//    the host (the host's memory is not copied when the host writes it
//    afterwards), no thread, lock or signal handler of the host, and no
//    child of the host's: its parent is the library's keeper, which waits
//    for it, so the host's wait loops, SIGCHLD handler (in any thread) and
//    counts of its children never see it, and a host that is a child
//    subreaper or process 1 of its namespace never inherits it;
//  - its environment is empty (in a build under the sanitizers it keeps
//    their option variables), its standard input and output /dev/null, its
//    working directory the root, it runs in a session of its own (no
//    signal of the host's terminal or process group reaches it), and of the
//    host's descriptors it holds one socket, through which it is given its
//    jobs and each job's file (and, for the moment of its start, the host's
//    standard error, where a loader's complaint shows);
//  - it runs under the host's effective user, group and supplementary
//    groups as they were at its start (its real and saved ids are set to
//    them), and is replaced by one under the present ones when the host
//    has changed them; it takes a job only from a host that may still act
//    as its user and group (the credentials each job comes with, as the
//    system checked them), and ends at one from a host that gave them up;
//  - it ends when its socket ends: when the host stops it, when the host
//    ends (between jobs at once, during a job within a fifth of a second),
//    and a process the host makes by fork without exec closes its copies
//    of the socket and of the keeper's pidfd (pthread_atfork) and starts a
//    helper of its own when it needs one.  The host holds two descriptors
//    for it, both at 3 or above and closed on exec: the socket and the
//    keeper's pidfd.
//
// A helper is started from the first folder of vecHelperDirs() that holds
// its program, when that program and every folder on its path are safe to
// run from as sudo and ssh judge theirs: owned by one of the owners
// vecHelperOwners() trusts (root, the running (effective) user, the owner
// of the program that runs, the overflow user of a user namespace), and
// writable by no group or other user (a folder with the sticky bit, such
// as /tmp, owned by one of them, passes: no one else may replace what lies
// in it).  A program that is not safe, or of another version of the
// library, is passed over for the next folder.
// Every step of a start has a deadline: the start takes at most 5 s, past
// which its process is stopped.  A start that failed, or ran into its
// deadline (as one slowed by a busy machine may), is tried again at the
// next job.  What says that no helper can start here (three starts in a
// row that ran into their deadline, or one that the system killed for the
// calls of its set-up even without the system-call filter) is tried again
// only after a pause: a minute, doubled at each such start up to an hour.
// Each job tries at most one start that fails.
//
// The helper's messages (what the work writes on its standard output and
// error) come back with each answer, at most nMessageLines lines and
// nMessageBytes bytes of each stream, and the host writes them on its own
// standard output and error; of more, one line follows on the same stream:
// "... N more lines (B bytes) of messages from WHAT not shown".  What is
// written to the helper's descriptors 1 and 2 directly (the C library's
// last words before an abort, a sanitizer's report and stack) comes with
// them, after them on standard error, within room of its own (1000 lines,
// 64 KiB).
//
// Every job and every answer carries the job's number: an answer to
// another job, or bytes that are no answer, mean the helper is replaced
// and the job tried once more, and so does a helper that was killed from
// outside during the job (SIGKILL, which the library did not send: the
// OOM killer, an administrator).  A helper program of another version of
// the library (an installation upgraded under a program linked with an
// older one) says so when it starts, and is not used.
//
// The library serves one thread at a time: a ChelperProgram is used by one
// thread at a time (threads may use it in turn).
//
// The helper program's own side is nServeHelperJobs, which its main calls;
// the bytes between the two sides are in pomrixsys_helper_wire.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pomrixsanitize.h"

// The limits of a job in a helper; a value of 0 or less leaves that limit
// unset.
struct tHelperLimits {
  // CPU time of the job (RLIMIT_CPU, on top of what the helper has spent,
  // to within a second): past it the job ends with SIGXCPU.
  int nCpuSeconds = 0;
  // Address space the job may take beyond what the helper holds
  // (RLIMIT_AS): past it an allocation fails.  Not set in a build under
  // AddressSanitizer, whose shadow memory takes terabytes of address
  // space.  A helper that has grown by more than a quarter of it since
  // its start ends after its answer.
  long long llMemoryBytes = 0;
  // Stack (RLIMIT_STACK, within the hard limit in force): past it the job
  // ends by SIGSEGV.
  long long llStackBytes = 0;
  // Wall-clock time: past it the helper ends the job, or the host stops
  // the helper.
  int nWallSeconds = 0;
  // Most bytes of the answer taken.
  size_t nAnswerBytes = 4096;
  // Most lines and bytes of each of the helper's standard output and
  // error passed on.
  size_t nMessageLines = 100;
  size_t nMessageBytes = 16384;
};

// How a job in a helper ended.
enum class eHelperOutcome {
  kAnswered,     // the job returned; its answer is in sAnswer
  kNotStarted,   // no helper could be started (sWhyNotStarted says why)
  kSignal,       // a signal ended it (nSignal), SIGSEGV also past its stack limit
  kCpuLimit,     // it passed its CPU time limit
  kMemoryLimit,  // it could not have the memory it asked for (std::bad_alloc)
  kWallClock,    // it had not ended within the wall-clock limit and was stopped
  kKilled,       // the helper was killed from outside (SIGKILL), or ended
                 // in a way not known (bEndUnknown), in a new helper as well
  kNoAnswer,     // the helper ended without an answer, the job failed
                 // otherwise, or its answer was longer than allowed or damaged
  kSanitizerReport  // in a build under the sanitizers: one of them reported
                    // a fault of the job (its report came with the job's
                    // messages, on standard error) and ended the helper
};

struct tHelperResult {
  eHelperOutcome eOutcome = eHelperOutcome::kNotStarted;
  int nSignal = 0;  // kSignal: the signal
  // kKilled: how the helper ended is not known (a helper without its
  // keeper on a kernel that keeps no note of its end).
  bool bEndUnknown = false;
  std::string sAnswer;
  std::string sWhyNotStarted;  // kNotStarted: why, for a message
  // The lines and bytes of the helper's standard output ([0]) and error
  // ([1], with what was written to its descriptors directly) that were not
  // passed on.
  long long allCutLines[2] = {0, 0};
  long long allCutBytes[2] = {0, 0};
};

// How much slower the code runs in a build under the sanitizers, by which
// the time limits of its jobs are raised.
constexpr int kSlowdown = kSanitized ? 10 : 1;

// The environment variable that names the folder of the helper programs
// when they are not where the build or the installation put them.
extern const char* const kHelperDirVariable;  // "POMRIX_LIBEXECDIR"

// What the folders of the helper programs are found from.
struct tHelperPlaces {
  std::string sVariable;    // the value of kHelperDirVariable ("": unset)
  bool bSecure = false;     // secure execution (setuid, setgid, capabilities)
  std::string sExe;         // the running program's file, its links resolved
  std::string sBuildTree;   // the build tree the library was built in
  std::string sBuildDir;    // the helpers' folder in that tree
  std::string sInstallDir;  // the installation's helpers' folder, as configured
  std::string sFromBin;     // that folder relative to the installation's programs
};

// This process's: the variable as secure_getenv has it, secure execution
// as getauxval(AT_SECURE) tells, /proc/self/exe, and the folders the build
// compiled in.
tHelperPlaces tHelperPlacesOfThisProcess();

// The folders a helper program is looked for in, in order.  Under secure
// execution, the installation's configured folder only (the environment of
// a setuid program is its caller's).  Else the folder the variable names,
// when it is set (and then that folder only).  Else, for a program of the
// build tree, the installation's folder, then the build tree's; for any
// other program, the installation's folder beside the program's own
// (<prefix>/bin/../libexec/pomrix), then the configured one.  The build
// tree serves none but its own programs: once it is gone, anyone may make
// its folders.
std::vector<std::string> vecHelperDirs(const tHelperPlaces& rPlaces);
std::vector<std::string> vecHelperDirs();

// What the owners a helper program may have are found from.
struct tHelperOwnerFacts {
  uint32_t uEuid = 0;  // the effective user
  // The running program's file and the file that holds the library's code
  // (a shared object that links the library, such as a module of a
  // scripting language; the program itself when the program links it),
  // their links resolved.
  std::vector<std::string> vecProgramFiles;
  std::string sOverflowUid;  // /proc/sys/kernel/overflowuid ("": unread)
  std::string sUidMap;       // /proc/self/uid_map ("": unread)
  bool bUidMapRead = false;  // whether sUidMap was read (a new namespace's is empty)
};

// This process's: geteuid(), /proc/self/exe and the file that holds the
// library's code as /proc/self/maps names it, and the two files of /proc.
tHelperOwnerFacts tHelperOwnerFactsOfThisProcess();

// The owners a helper program and the folders on its path may have: root;
// the effective user; the owners of the program files, whose code this
// process runs already (an installation owned by a software account, as
// Spack, EasyBuild and service accounts under /opt make them); and the
// overflow user when this user namespace does not map it: the files of
// every owner the namespace does not map show as that user (in one that
// `unshare -U -r` makes, root's own), and none of them can be acted as
// from inside.  Where the overflow user is mapped (the first namespace's
// "nobody") it is an account like any other.  Sorted, without repeats.
std::vector<uint32_t> vecHelperOwners(const tHelperOwnerFacts& rFacts);
std::vector<uint32_t> vecHelperOwners();

// Why the program at sPath may not be run as a helper ("" when it may):
// it, or a folder on its path (its links resolved), is owned by another
// user than those of vecOwners (this process's vecHelperOwners() when not
// given), or writable by group or others (a folder of such an owner's with
// the sticky bit excepted); or it is no regular file.  *psResolved: its
// path, links resolved.
std::string sHelperUnsafe(const std::string& sPath, std::string* psResolved);
std::string sHelperUnsafe(const std::string& sPath, std::string* psResolved, const std::vector<uint32_t>& vecOwners);

// A helper program and the helper process that runs it, started when a job
// needs one and kept for job after job.
class ChelperProgram {
 public:
  // pcName: the program's file name (e.g. "pomrix_cbfparse"), looked for in
  // vecHelperDirs() when a helper is started; pcVersion: what its jobs and
  // answers are (their layout), which the program must give to
  // nServeHelperJobs as well.
  ChelperProgram(const char* pcName, const char* pcVersion);
  // Stops the helper.
  ~ChelperProgram();
  ChelperProgram(const ChelperProgram&) = delete;
  ChelperProgram& operator=(const ChelperProgram&) = delete;

  // Starts a helper when none runs (or the one that runs has ended, or runs
  // under other credentials than this process has now); false, with the
  // reason in *psWhy when given, when none can be started: no program is
  // found that is safe to run and of this version, no descriptor or
  // process can be had, the start is refused, the program started but did
  // not report as a helper of this library does, or not within the start's
  // deadline; during the pause after starts that say no helper can start
  // here (see above), at once, with the reason of the last.
  bool bStart(std::string* psWhy = nullptr);

  // Does one job in the helper (started first when needed): the request
  // bytes and a copy of nFd (-1: none), which the job reads and the helper
  // closes after it.  The answer is the job's result, byte for byte, when
  // the outcome is kAnswered.  The job's messages are written on this
  // process's standard output and error before the call returns (cut as
  // said above, with pcWhat naming the helper in the line of what was
  // cut).  A helper that ended between jobs, answered another job or was
  // killed from outside during the job is replaced and the job tried once
  // more; a helper whose job ended otherwise than with its answer is
  // stopped, and the next job has a new one.  A start that fails ends the
  // call (kNotStarted).
  tHelperResult tRun(const std::string& sRequest, int nFd, const tHelperLimits& rLimits,
                     const char* pcWhat);

  // Stops the helper (when one runs): its socket is closed, which ends it,
  // and it is waited for (two seconds, then it is killed).
  void vStop();

  // The helper's process id, or -1 when none runs.
  long lPid() const;

  struct tState;

 private:
  std::unique_ptr<tState> m_poState;
};

// What a helper may do once it is set up.  kAllowlist (the default): no
// new privileges, and a system-call filter (seccomp, on x86-64 and
// AArch64) that lets its jobs do no more than a parse of a file they are
// given needs: read and close their descriptors (the job's, given open),
// allocate memory (none of it executable), write their messages, limit,
// signal and end the helper itself.  Any other call (an open, a socket, a
// process or an exec among them) ends the job as by the signal SIGSYS, 31:
// the host is told so ("ended by signal 31"), as of a crash, and the next
// job has a new helper.  So code that a fault of the job's (in CBFlib's
// parser, say) is driven into can do nothing with the user's rights.  The
// helper goes without the filter, and its host's process says so once on
// its standard output, where the system has none (seccomp missing, or
// refused) or it runs under valgrind; and, by design and silently, in a
// build under the sanitizers, whose runtime makes calls of its own (it
// starts its symbolizer, a fork and an exec) to report a fault.
// kUnfiltered: no filter, for a helper whose jobs need more of the system.
enum class eHelperCalls { kAllowlist, kUnfiltered };

// The helper program's side: its main calls this with its arguments, what
// its jobs and answers are (as the library's ChelperProgram gives it) and
// the job function, and it does not return when the program was started as
// a helper (it ends when its socket ends).  fnJob runs once for each job
// with the request's bytes and the job's descriptor (-1: none), which the
// helper closes after it (while it is still that file); it may throw
// std::bad_alloc (kMemoryLimit).  Whatever else a job leaves open is closed
// after it, except in a build under the sanitizers, whose runtime opens
// descriptors of its own during a job (under the filter a job can open
// none).  Returns 2, after a line on standard error, when the program was
// not started as a helper.
using tHelperJob = std::function<std::string(const std::string& sRequest, int nFd)>;
int nServeHelperJobs(int argc, char** argv, const char* pcVersion, const tHelperJob& fnJob,
                     eHelperCalls eCalls = eHelperCalls::kAllowlist);
