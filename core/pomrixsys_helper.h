// Helper programs of the library: small executables of the project that do
// a piece of the library's work (CBFlib's parse of a CBF file) in a process
// of their own, under limits, so that what that work does with outside
// bytes (a crash, a hang, memory or time without end) harms the helper
// only.
//
// A helper costs the program that links the library (the host) nothing it
// can see:
//  - it is started with posix_spawn: a fresh program in an address space of
//    its own, sharing no page with the host (the host's memory is not
//    copied when the host writes it afterwards), no thread, lock or signal
//    handler of the host; its environment is empty (in a build under the
//    sanitizers it keeps their option variables), its standard input is
//    /dev/null, its working directory the root, it runs in a session of its
//    own (no signal of the host's terminal or process group reaches it),
//    and of the host's descriptors it holds one socket, through which it
//    is given its jobs and each job's file (and, for the moment of its
//    start, the host's standard error, where a loader's complaint shows);
//  - it is detached at its start: the process the host starts makes the
//    helper and ends at once, and the host reaps it at once, so the helper
//    is no child of the host: the host's wait loops, SIGCHLD handler and
//    counts of its children never see it (that one start is kept from the
//    calling thread's SIGCHLD handler too);
//  - it runs under the host's effective user, group and supplementary
//    groups as they were at its start (its real and saved ids are set to
//    them), and is replaced by one under the present ones when the host
//    has changed them;
//  - it ends when its socket ends: when the host stops it, when the host
//    ends (between jobs at once, during a job within a fifth of a second),
//    and a process the host makes by fork without exec closes its copy of
//    the socket (pthread_atfork) and starts a helper of its own when it
//    needs one.  The host holds one descriptor for it.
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
// and the job tried once more.  A helper program of another version of the
// library (an installation upgraded under a program linked with an older
// one) says so when it starts, and is not used.
//
// The library serves one thread at a time: a ChelperProgram is used by one
// thread at a time (threads may use it in turn).
//
// The helper program's own side is nServeHelperJobs, which its main calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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
  kNoAnswer      // the helper ended without an answer, the job failed
                 // otherwise, or its answer was longer than allowed or damaged
};

struct tHelperResult {
  eHelperOutcome eOutcome = eHelperOutcome::kNotStarted;
  int nSignal = 0;  // kSignal: the signal
  std::string sAnswer;
  std::string sWhyNotStarted;  // kNotStarted: why, for a message
  // The lines and bytes of the helper's standard output ([0]) and error
  // ([1], with what was written to its descriptors directly) that were not
  // passed on.
  long long allCutLines[2] = {0, 0};
  long long allCutBytes[2] = {0, 0};
};

// The environment variable that names the folder of the helper programs
// when they are not where the build or the installation put them.
extern const char* const kHelperDirVariable;  // "POMRIX_LIBEXECDIR"

// The folders a helper program is looked for in, in order: the folder the
// variable names, when it is set (and then that folder only); else the
// installation's helper folder beside the running program's own folder
// (<prefix>/bin/../libexec/pomrix), the build tree the library was built
// in, and the installation's folder as it was configured.
std::vector<std::string> vecHelperDirs();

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
  // reason in *psWhy when given, when none can be started: the program is
  // not found, no descriptor or process can be had, the start is refused,
  // or the program started but did not report as a helper of this library
  // does.
  bool bStart(std::string* psWhy = nullptr);

  // Does one job in the helper (started first when needed): the request
  // bytes and a copy of nFd (-1: none), which the job reads and the helper
  // closes after it.  The answer is the job's result, byte for byte, when
  // the outcome is kAnswered.  The job's messages are written on this
  // process's standard output and error before the call returns (cut as
  // said above, with pcWhat naming the helper in the line of what was
  // cut).  A helper that ended between jobs, or that answered another job,
  // is replaced and the job tried once more; a helper whose job ended
  // otherwise than with its answer is stopped, and the next job has a new
  // one.
  tHelperResult tRun(const std::string& sRequest, int nFd, const tHelperLimits& rLimits,
                     const char* pcWhat);

  // Stops the helper (when one runs): its socket is closed, which ends it.
  void vStop();

  // The helper's process id, or -1 when none runs.
  long lPid() const;

  struct tState;

 private:
  std::unique_ptr<tState> m_poState;
};

// The helper program's side: its main calls this with its arguments, what
// its jobs and answers are (as the library's ChelperProgram gives it) and
// the job function, and it does not return when the program was started as
// a helper (it ends when its socket ends).  fnJob runs once for each job
// with the request's bytes and the job's descriptor (-1: none), which the
// helper closes after it; it may throw std::bad_alloc (kMemoryLimit).
// Whatever a job leaves open is closed after it.  Returns 2, after a line
// on standard error, when the program was not started as a helper.
using tHelperJob = std::function<std::string(const std::string& sRequest, int nFd)>;
int nServeHelperJobs(int argc, char** argv, const char* pcVersion, const tHelperJob& fnJob);

// The bytes between the host and its helper, sent as they lie in memory
// (both ends are the same build).
namespace helper_wire {

constexpr uint32_t kProtocol = 1;

// The helper's first words, once it runs: its process id and credentials.
// uGroups supplementary group ids (uint32_t) follow.
struct tHello {
  static constexpr uint32_t kMagic = 0x4f4c4850;  // "PHLO"
  uint32_t uMagic = kMagic;
  uint32_t uProtocol = kProtocol;
  int64_t llPid = 0;
  uint32_t uEuid = 0;
  uint32_t uEgid = 0;
  uint32_t uGroups = 0;
  uint32_t uReserved = 0;
};
static_assert(sizeof(tHello) == 32, "sent as its bytes");

// A job: its limits, then uRequestBytes bytes; the job's descriptor, when
// uHasFd, passed with the head.
struct tJob {
  static constexpr uint32_t kMagic = 0x424f4a50;  // "PJOB"
  uint32_t uMagic = kMagic;
  uint32_t uHasFd = 0;
  uint64_t uJob = 0;
  uint64_t uRequestBytes = 0;
  int64_t llCpuSeconds = 0;
  int64_t llMemoryBytes = 0;
  int64_t llStackBytes = 0;
  int64_t llWallSeconds = 0;
  uint64_t uMessageLines = 0;
  uint64_t uMessageBytes = 0;
};
static_assert(sizeof(tJob) == 72, "sent as its bytes");

// An answer, or the helper's note of how a job ended otherwise: then
// uAnswerBytes bytes of the answer, auMessageBytes[0] bytes of standard
// output, auMessageBytes[1] of standard error and auMessageBytes[2] of
// what was written to descriptors 1 and 2 directly.
struct tAnswer {
  static constexpr uint32_t kMagic = 0x534e4150;  // "PANS"
  enum : uint32_t {
    kAnswered = 0,
    kSignal = 1,     // a signal ended the job (nSignal)
    kWallClock = 2,  // the job passed its wall-clock time
    kNoMemory = 3,   // the job threw std::bad_alloc
    kFailed = 4,     // the job threw something else, or a sanitizer ended it
  };
  static constexpr uint32_t kRetiring = 1;  // uFlags: the helper ends after this answer
  uint32_t uMagic = kMagic;
  uint32_t uKind = kAnswered;
  uint64_t uJob = 0;
  int32_t nSignal = 0;
  uint32_t uFlags = 0;
  uint64_t uAnswerBytes = 0;
  uint64_t auMessageBytes[3] = {0, 0, 0};
  // The lines (a last one without its end counted) and bytes of each
  // stream that were not kept.
  int64_t allCutLines[3] = {0, 0, 0};
  int64_t allCutBytes[3] = {0, 0, 0};
};
static_assert(sizeof(tAnswer) == 104, "sent as its bytes");

// What the helper keeps of the text written to its descriptors 1 and 2
// directly in a job (the C library's last words, a sanitizer's report and
// stack): a job's messages do not use up its room.
constexpr size_t kRawMessageLines = 1000;
constexpr size_t kRawMessageBytes = 65536;

// The helper's descriptors: the socket of its jobs.
constexpr int kSocketFd = 3;

}  // namespace helper_wire
