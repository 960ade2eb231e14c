// The bytes between a host and its helper program (pomrixsys_helper.h),
// for the two sides: the host's (pomrixsys_helper.cpp) and the helper's
// (pomrixsys_helper_serve.cpp).  They are sent as they lie in memory: both
// ends are the same build, which the helper checks at its start (the
// arguments it is started with carry sWireVersion() and the jobs' own
// version).
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace helper_wire {

constexpr uint32_t kProtocol = 5;

// The first argument the helper is started with; then sWireVersion() and
// the version of its jobs.
constexpr const char* kHelperArgument = "--pomrix-helper";
// Set (to 1) in the environment of a helper that is to run without its
// system-call filter: the host had a helper before it ended by SIGSYS as it
// put itself under the filter (a profile that kills a process for those
// calls).  The host alone makes a helper's environment.
constexpr const char* kHelperWithoutFilterVariable = "POMRIX_HELPER_WITHOUT_FILTER";

// The helper's descriptors: the socket of its jobs, the pipe from which it
// reads what is written to its descriptors 1 and 2 directly, and
// /proc/self/statm, from which it reads the address space it holds (opened
// once, before its system-call filter); the descriptors of a job come after
// them.
constexpr int kSocketFd = 3;
constexpr int kRawFd = 4;
constexpr int kStatmFd = 5;

// Most bytes of a request, and most supplementary groups in a hello.
constexpr uint64_t kMostRequestBytes = uint64_t(16) << 20;
constexpr uint32_t kMostGroups = 65536;

// The helper's first words, once it runs (under its system-call filter,
// where it has one): its process id and credentials, and whether it runs
// under its filter.  uGroups supplementary group ids (uint32_t) follow.
struct tHello {
  static constexpr uint32_t kMagic = 0x4f4c4850;  // "PHLO"
  // In place of a hello, from a helper of another version than its host.
  static constexpr uint32_t kOtherVersion = 0x52564f50;  // "POVR"
  uint32_t uMagic = kMagic;
  uint32_t uProtocol = kProtocol;
  int64_t llPid = 0;
  uint32_t uEuid = 0;
  uint32_t uEgid = 0;
  uint32_t uGroups = 0;
  // 0: the helper runs under its system-call filter.  Else why not: the
  // errno by which the system refused the filter (a positive number), or
  // one of the reasons below.
  int32_t nUnfiltered = 0;
  enum : int32_t {
    kFilterNotAsked = -1,    // the helper program runs without one
    kFilterSanitized = -2,   // a build under the sanitizers (see the serve)
    kFilterUnderValgrind = -3,  // the helper runs under valgrind
    kFilterNoArch = -4,      // no filter for this processor
    kFilterKilled = -5,      // the system killed a helper that put itself under it
  };
};
static_assert(sizeof(tHello) == 32, "sent as its bytes");

// A job: its limits, then uRequestBytes bytes; the job's descriptor, when
// uHasFd, passed with the head, and with it always the host's credentials
// (SCM_CREDENTIALS: its process id and its effective user and group),
// which the system lets a process give only when it may act as that user
// and group.  The helper takes a job only under its own user and group:
// a host that has given them up since the helper's start (root that
// became another user) can no longer have a job done by it.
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

// The helper's reply to a job: its answer, or its note of how the job ended
// otherwise; then uAnswerBytes bytes of the answer, auMessageBytes[0] bytes
// of standard output, auMessageBytes[1] of standard error and
// auMessageBytes[2] of what was written to descriptors 1 and 2 directly.
struct tReply {
  static constexpr uint32_t kMagic = 0x534e4150;  // "PANS"
  enum : uint32_t {
    kAnswered = 0,
    kSignal = 1,     // a signal ended the job (nSignal)
    kWallClock = 2,  // the job passed its wall-clock time
    kNoMemory = 3,   // the job threw std::bad_alloc
    kFailed = 4,     // the job threw something else
    kSanitizer = 5,  // a sanitizer reported a fault and ended the helper
  };
  static constexpr uint32_t kRetiring = 1;  // uFlags: the helper ends after this reply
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
static_assert(sizeof(tReply) == 104, "sent as its bytes");

// What the helper keeps of the text written to its descriptors 1 and 2
// directly in a job (the C library's last words, a sanitizer's report and
// stack): a job's messages do not use up its room.
constexpr size_t kRawMessageLines = 1000;
constexpr size_t kRawMessageBytes = 65536;

// The layout of the messages between the two sides, as both are built.
inline std::string sWireVersion() {
  return std::to_string(kProtocol) + "." + std::to_string(sizeof(tHello)) + "." + std::to_string(sizeof(tJob)) +
         "." + std::to_string(sizeof(tReply)) + "." + std::to_string(kRawMessageBytes);
}

// Reads exactly n bytes from the socket nFd by the deadline (CLOCK_MONOTONIC
// ns, as llMonotonicNs() gives it; 0: none, the read blocks until they have
// come): 1 when read, 0 at the socket's end (before all came), -1 on an error
// or when pfnTake refused a part, -2 when the deadline passed.  With pfnTake,
// each part that comes is given to it with its control messages (SCM_RIGHTS
// and SCM_CREDENTIALS, descriptors received close-on-exec) and pvTake; it
// returns false to refuse the part (it closes what descriptors it does not
// keep).  Without it, descriptors sent along are not received.
using tTakeControl = bool (*)(struct msghdr& rMsg, void* pvTake);
int nReadExactly(int nFd, void* pv, size_t n, long long llDeadlineNs, tTakeControl pfnTake = nullptr,
                 void* pvTake = nullptr);

// Writes all n bytes on a socket; false on an error.  Without SIGPIPE when
// its other end is gone.  Async-signal-safe.
inline bool bSendAll(int nFd, const void* pv, size_t n) {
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

}  // namespace helper_wire
