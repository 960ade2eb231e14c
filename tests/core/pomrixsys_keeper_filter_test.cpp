// The keeper's confinement once its program runs: it shares the host's
// memory under the credentials the host had when it started it, so any
// call but those of its work (waiting for its program, signalling it,
// writing its word, ending) ends it.  Shown from outside: a tracer stops the
// keeper where it waits and has it make one call, which the system either
// refuses by ending the keeper (SIGSYS) or lets it make.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "pomrixsys_spawn.h"
#include "test_support.h"

using pomrix_test::ProcessEndsWithin;
using pomrix_test::ReadFile;
using pomrix_test::TempDir;
using pomrix_test::WaitStatusOfChild;
using pomrix_test::WriteFile;

namespace {

#ifndef PTRACE_EVENT_STOP
#define PTRACE_EVENT_STOP 128
#endif

// What an attempt to have the keeper make a call came to.
enum : int {
  kMade = 0,       // the keeper was resumed at the call
  kNoTrace = 77,   // this system lets no process be traced
  kNotAtACall = 3  // the keeper never stopped just after a system call
};

const char kDevNull[] = "/dev/null";

#if defined(__x86_64__) || defined(__aarch64__)
// Stops the keeper (a process of this one, waiting in a system call), has
// it make call nNr with three arguments in place of going on, and lets it
// go.  The keeper is stopped where it waits, just after a call: that call's
// instruction is run once more with the registers set for the new one.
int HaveTheKeeperCall(pid_t nKeeper, long lNr, long lA0, long lA1, long lA2) {
  for (int nTry = 0; nTry < 3000; ++nTry) {
    if (ptrace(PTRACE_SEIZE, nKeeper, nullptr, nullptr) != 0) return kNoTrace;
    int nStatus = 0;
    if (ptrace(PTRACE_INTERRUPT, nKeeper, nullptr, nullptr) != 0 || waitpid(nKeeper, &nStatus, __WALL) != nKeeper ||
        !WIFSTOPPED(nStatus) || (nStatus >> 16) != PTRACE_EVENT_STOP) {
      ptrace(PTRACE_DETACH, nKeeper, nullptr, nullptr);
      return kNoTrace;
    }
#if defined(__x86_64__)
    struct user_regs_struct t;
    bool bAtCall = ptrace(PTRACE_GETREGS, nKeeper, nullptr, &t) == 0 && static_cast<long>(t.orig_rax) >= 0;
    errno = 0;
    const long lWord = bAtCall ? ptrace(PTRACE_PEEKTEXT, nKeeper, reinterpret_cast<void*>(t.rip - 2), nullptr) : 0;
    bAtCall = bAtCall && errno == 0 && (lWord & 0xffff) == 0x050f;  // syscall
    if (bAtCall) {
      t.orig_rax = static_cast<unsigned long long>(-1);
      t.rax = static_cast<unsigned long long>(lNr);
      t.rdi = static_cast<unsigned long long>(lA0);
      t.rsi = static_cast<unsigned long long>(lA1);
      t.rdx = static_cast<unsigned long long>(lA2);
      t.rip -= 2;
      bAtCall = ptrace(PTRACE_SETREGS, nKeeper, nullptr, &t) == 0;
    }
#else
    struct user_pt_regs t;
    struct iovec tIo = {&t, sizeof t};
    bool bAtCall = ptrace(PTRACE_GETREGSET, nKeeper, reinterpret_cast<void*>(1) /* NT_PRSTATUS */, &tIo) == 0;
    errno = 0;
    const long lWord = bAtCall ? ptrace(PTRACE_PEEKTEXT, nKeeper, reinterpret_cast<void*>(t.pc - 4), nullptr) : 0;
    bAtCall = bAtCall && errno == 0 && static_cast<uint32_t>(lWord) == 0xd4000001u;  // svc #0
    if (bAtCall) {
      t.regs[8] = static_cast<uint64_t>(lNr);
      t.regs[0] = static_cast<uint64_t>(lA0);
      t.regs[1] = static_cast<uint64_t>(lA1);
      t.regs[2] = static_cast<uint64_t>(lA2);
      t.pc -= 4;
      bAtCall = ptrace(PTRACE_SETREGSET, nKeeper, reinterpret_cast<void*>(1), &tIo) == 0;
    }
#endif
    ptrace(PTRACE_DETACH, nKeeper, nullptr, nullptr);
    if (bAtCall) return kMade;
    usleep(10000);  // not yet in its wait: once more
  }
  return kNotAtACall;
}
#endif

}  // namespace

// Each call in a host of its own (a keeper killed for a call leaves that
// host to start its programs plainly): the keeper, once its program runs,
// is ended by SIGSYS for a call outside its work (one of another number,
// a write to another descriptor than its pipe, a signal to another process
// than its program), and its program with it; a call of its work (its end)
// it makes.
TEST(KeeperFilter, TheKeeperMayMakeNoCallButThoseOfItsWork) {
#if !defined(__x86_64__) && !defined(__aarch64__)
  GTEST_SKIP() << "the keeper runs without a system-call filter on this machine";
#else
  if (eSpawnWayNow() == eSpawnWay::kPlain) GTEST_SKIP() << "programs start plainly here";
  struct Case {
    const char* pcWhat;
    long lNr;
    std::vector<long> vecArgs;  // -1 at [0] of kill: this host
    int nKeeperSignal;          // what ends the keeper (0: its own exit)
  };
  const std::vector<Case> vecCases = {
      {"getpid", SYS_getpid, {0, 0, 0}, SIGSYS},
      {"openat of /dev/null", SYS_openat, {AT_FDCWD, reinterpret_cast<long>(kDevNull), O_RDONLY}, SIGSYS},
      {"write to descriptor 2", SYS_write, {2, reinterpret_cast<long>(kDevNull), 1}, SIGSYS},
      {"kill of another process", SYS_kill, {-1, 0, 0}, SIGSYS},
      {"exit_group", SYS_exit_group, {3, 0, 0}, 0},
  };
  TempDir dir;
  const std::string sReport = dir.file("report");
  for (const Case& c : vecCases) {
    SCOPED_TRACE(c.pcWhat);
    ASSERT_TRUE(WriteFile(sReport, ""));
    const int nStatus = WaitStatusOfChild([&]() {
      alarm(100);
      // No core of a keeper that shares this process's memory.
      const struct rlimit tNoCore = {0, 0};
      setrlimit(RLIMIT_CORE, &tNoCore);
      const CspawnProgram oSleep("sleep", {"sleep", "60"}, true);
      CchildProcess oChild;
      if (oChild.nStart(oSleep, nullptr, 0) != 0) return 1;
      const pid_t nKeeper = oChild.nKeeperPid(), nProgram = oChild.nPid();
      if (nKeeper <= 0) return 2;
      const long lA0 = c.lNr == SYS_kill ? static_cast<long>(getpid()) : c.vecArgs[0];
      const int nMade = HaveTheKeeperCall(nKeeper, c.lNr, lA0, c.vecArgs[1], c.vecArgs[2]);
      std::string s;
      if (nMade != kMade) {
        kill(nProgram, SIGKILL);
        oChild.bWaitEnd(0);
        return nMade;
      }
      const bool bEnded = oChild.bWaitEnd(llMonotonicNs() + 30 * 1000000000LL);
      s += bEnded ? "keeper ended\n" : "keeper still running\n";
      if (!bEnded) {
        kill(nProgram, SIGKILL);
        oChild.bWaitEnd(0);
      }
      s += "keeper signal " + std::to_string(oChild.nKeeperSignal()) + "\n";
      s += ProcessEndsWithin(nProgram, 60000) ? "program ended\n" : "program still running\n";
      return WriteFile(sReport, s) ? 0 : 4;
    });
    if (WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == kNoTrace) GTEST_SKIP() << "this system lets no process be traced";
    ASSERT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << "wait status " << nStatus;
    EXPECT_EQ(ReadFile(sReport),
              "keeper ended\nkeeper signal " + std::to_string(c.nKeeperSignal) + "\nprogram ended\n");
  }
#endif
}
