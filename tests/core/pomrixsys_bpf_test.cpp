// The seccomp filter builder: what a built program does with a call (run
// here by a small interpreter of the instructions it uses, and once by the
// system), and the builds that must fail: no room, a jump too far, a jump
// to no instruction ahead.  Then the keeper's own filter, call by call.
#include "pomrixsys_bpf.h"

#include <gtest/gtest.h>

#include <linux/audit.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pomrixsys_keeper.h"
#include "test_support.h"

using namespace pomrix_bpf;

namespace {

const uint32_t kArch = 0xC0DE0001U;  // any architecture's number will do
const uint32_t kBadProgram = 0xFFFFFFFFU;

// One call as the filter sees it.
seccomp_data tCall(long nNr, uint64_t u0 = 0, uint64_t u1 = 0, uint64_t u2 = 0, uint64_t u3 = 0,
                   uint32_t uArch = kArch) {
  seccomp_data t = {};
  t.nr = static_cast<int>(nNr);
  t.arch = uArch;
  t.args[0] = u0;
  t.args[1] = u1;
  t.args[2] = u2;
  t.args[3] = u3;
  return t;
}

// What the program returns for the call (kBadProgram for an instruction it
// does not know, a load out of the data, or running off its end).
uint32_t uRun(const sock_fprog& tProgram, const seccomp_data& tData) {
  uint32_t uA = 0;
  const unsigned char* pb = reinterpret_cast<const unsigned char*>(&tData);
  for (unsigned i = 0; i < tProgram.len; ++i) {
    const sock_filter& t = tProgram.filter[i];
    if (t.code == (BPF_LD | BPF_W | BPF_ABS)) {
      if (t.k + 4 > sizeof tData) return kBadProgram;
      std::memcpy(&uA, pb + t.k, 4);
    } else if (t.code == (BPF_RET | BPF_K)) {
      return t.k;
    } else if (BPF_CLASS(t.code) == BPF_JMP && BPF_SRC(t.code) == BPF_K) {
      bool b;
      switch (BPF_OP(t.code)) {
        case BPF_JEQ: b = uA == t.k; break;
        case BPF_JGE: b = uA >= t.k; break;
        case BPF_JSET: b = (uA & t.k) != 0; break;
        default: return kBadProgram;
      }
      i += b ? t.jt : t.jf;
    } else {
      return kBadProgram;
    }
  }
  return kBadProgram;
}

const uint64_t kHigh = uint64_t(1) << 32;

}  // namespace

// One program with each kind of check, and what it does with calls of each.
TEST(FilterBuilder, EachCheckAllowsTrapsOrKillsItsCalls) {
  sock_filter at[64];
  Cbpf<64> o(at);
  o.vArchitecture(kArch, true);
  o.vAllow(SYS_read);
  const uint32_t auStandard[2] = {1, 2};
  o.nAllowWhenArg(SYS_write, 0, auStandard, 2, false, kTrap);
  const int nPidAt = o.nAllowWhenArg(SYS_kill, 0, 0, true, kKill);
  o.vAllowWithout(SYS_mmap, 2, PROT_EXEC, kTrap);
  o.vAllow(SYS_close);  // a check after the argument checks: the number is still loaded
  ASSERT_EQ(o.eFinish(kTrap), eBuilt::kBuilt);
  ASSERT_GT(o.nLength(), 0);
  ASSERT_GE(nPidAt, 0);
  at[nPidAt].k = 4321;  // the value put in once it is known
  const sock_fprog tProgram = o.tProgram();
  ASSERT_EQ(tProgram.len, o.nLength());

  struct Case {
    const char* pcWhat;
    seccomp_data tData;
    uint32_t uAction;
  };
  const uint32_t kAllowed = SECCOMP_RET_ALLOW, kTrapped = SECCOMP_RET_TRAP, kKilled = SECCOMP_RET_KILL_PROCESS;
  const std::vector<Case> vecCases = {
      {"read", tCall(SYS_read, 7), kAllowed},
      {"close", tCall(SYS_close, 7), kAllowed},
      {"a call not listed", tCall(SYS_openat), kTrapped},
      {"read by another architecture", tCall(SYS_read, 0, 0, 0, 0, AUDIT_ARCH_I386), kKilled},
      {"read by the x32 numbers", tCall(SYS_read | kX32CallBit), kKilled},
      {"write to 1", tCall(SYS_write, 1), kAllowed},
      {"write to 2", tCall(SYS_write, 2), kAllowed},
      {"write to 3", tCall(SYS_write, 3), kTrapped},
      {"write to 1 with a high word (the low word is checked)", tCall(SYS_write, kHigh | 1), kAllowed},
      {"kill of the value put in", tCall(SYS_kill, 4321, SIGTERM), kAllowed},
      {"kill of another process", tCall(SYS_kill, 4322, SIGTERM), kKilled},
      {"kill of the value put in with a high word (the whole word is checked)",
       tCall(SYS_kill, kHigh | 4321, SIGTERM), kKilled},
      {"kill of the value first given (0)", tCall(SYS_kill, 0, SIGTERM), kKilled},
      {"mmap of readable memory", tCall(SYS_mmap, 0, 4096, PROT_READ | PROT_WRITE), kAllowed},
      {"mmap of executable memory", tCall(SYS_mmap, 0, 4096, PROT_READ | PROT_EXEC), kTrapped},
  };
  for (const Case& c : vecCases) EXPECT_EQ(uRun(tProgram, c.tData), c.uAction) << c.pcWhat;
}

// A program that needs more instructions than the room fails to build
// (and has no length); one that needs exactly the room builds.  A jump of
// 255 instructions fits, one of 256 does not.  A jump back, or to an
// action that is none of the returns, fails too.
TEST(FilterBuilder, BuildsFailWhereTheRoomIsShortOrAJumpDoesNotFit) {
  struct Case {
    const char* pcWhat;
    int nAllowed;  // calls allowed after the architecture check (3 instructions)
    int nRoom;
    eBuilt eExpected;
  };
  // k calls allowed take 3 + k instructions and 2 returns; the
  // architecture check jumps over k + 1 instructions to the kill.
  const std::vector<Case> vecCases = {
      {"a list that fits its room exactly", 10, 15, eBuilt::kBuilt},
      {"a list one instruction too long", 10, 14, eBuilt::kNoRoom},
      {"a list far too long", 100, 14, eBuilt::kNoRoom},
      {"a jump of 255 instructions", 254, 300, eBuilt::kBuilt},
      {"a jump of 256 instructions", 255, 300, eBuilt::kJumpTooFar},
  };
  for (const Case& c : vecCases) {
    SCOPED_TRACE(c.pcWhat);
    std::vector<sock_filter> vec(300);
    Cbpf<300> oBig(vec.data());
    sock_filter at14[14], at15[15];
    Cbpf<14> o14(at14);
    Cbpf<15> o15(at15);
    eBuilt e;
    int nLength;
    sock_fprog tProgram;
    const auto Fill = [&](auto& o) {
      o.vArchitecture(kArch, false);
      for (int i = 0; i < c.nAllowed; ++i) o.vAllow(1000 + i);
      e = o.eFinish(kKill);
      nLength = o.nLength();
      tProgram = o.tProgram();
    };
    if (c.nRoom == 14) Fill(o14);
    else if (c.nRoom == 15) Fill(o15);
    else Fill(oBig);
    EXPECT_EQ(e, c.eExpected) << pcBuiltText(e);
    if (c.eExpected != eBuilt::kBuilt) {
      EXPECT_EQ(nLength, 0);
      EXPECT_EQ(tProgram.len, 0);
      continue;
    }
    EXPECT_EQ(nLength, 3 + c.nAllowed + 2);
    EXPECT_EQ(uRun(tProgram, tCall(1000)), SECCOMP_RET_ALLOW);
    EXPECT_EQ(uRun(tProgram, tCall(1000 + c.nAllowed - 1)), SECCOMP_RET_ALLOW);
    EXPECT_EQ(uRun(tProgram, tCall(1000 + c.nAllowed)), SECCOMP_RET_KILL_PROCESS);
  }

  sock_filter at[8];
  {
    Cbpf<8> o(at);
    o.vLoad(0);
    o.nJump(BPF_JEQ, 1, 0, kOn);  // back to the load
    EXPECT_EQ(o.eFinish(kKill), eBuilt::kBadJump);
    EXPECT_EQ(o.nLength(), 0);
  }
  {
    Cbpf<8> o(at);
    o.vAllow(1);
    EXPECT_EQ(o.eFinish(kOn), eBuilt::kBadJump);  // not an action
  }
  {
    Cbpf<8> o(at);
    o.nAllowWhenArg(1, 0, nullptr, 0, false, kKill);  // no value to allow
    EXPECT_EQ(o.eFinish(kKill), eBuilt::kBadJump);
  }
}

// The system takes a built program, and it does what it says: a process
// under a filter that kills getppid and allows the rest ends by SIGSYS at
// that call, and not before.
TEST(FilterBuilder, TheSystemRunsABuiltProgram) {
#if !defined(__x86_64__) && !defined(__aarch64__)
  GTEST_SKIP() << "no filter on this machine";
#else
  const int nStatus = pomrix_test::WaitStatusOfChild([]() {
    sock_filter at[16];
    Cbpf<16> o(at);
#if defined(__x86_64__)
    o.vArchitecture(AUDIT_ARCH_X86_64, true);
#else
    o.vArchitecture(AUDIT_ARCH_AARCH64, false);
#endif
    o.nJump(BPF_JEQ, SYS_getppid, kKill, kOn);
    if (o.eFinish(kAllow) != eBuilt::kBuilt) return 1;
    sock_fprog tProgram = o.tProgram();
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 77;
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &tProgram) != 0) return 77;
    if (syscall(SYS_getpid) <= 0) return 2;
    syscall(SYS_getppid);
    return 3;
  });
  if (WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 77) GTEST_SKIP() << "this process may not filter its calls";
  EXPECT_TRUE(WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGSYS) << "wait status " << nStatus;
#endif
}

// The keeper's filter, once its program's number is put in: it waits,
// signals its program, writes to its pipe and ends; any other call, or one
// of these to another descriptor or process, or by another architecture's
// or the x32 numbers, kills it.
TEST(FilterBuilder, TheKeepersFilterAllowsOnlyTheCallsOfItsWork) {
#if !defined(__x86_64__) && !defined(__aarch64__)
  GTEST_SKIP() << "the keeper runs without a system-call filter on this machine";
#else
#if defined(__x86_64__)
  const uint32_t uArch = AUDIT_ARCH_X86_64;
#else
  const uint32_t uArch = AUDIT_ARCH_AARCH64;
#endif
  pomrix_keeper::tKeeperBlock* p = new pomrix_keeper::tKeeperBlock;
  p->nWordFd = 9;
  ASSERT_TRUE(pomrix_keeper::bMakeKeeperFilter(p));
  ASSERT_GT(p->nFilter, 0);
  ASSERT_LE(p->nFilter, pomrix_keeper::kFilterRoom);
  ASSERT_GE(p->nFilterPidAt, 0);
  p->atFilter[p->nFilterPidAt].k = 777;
  const sock_fprog tProgram = {static_cast<unsigned short>(p->nFilter), p->atFilter};
  const auto C = [&](long nNr, uint64_t u0 = 0, uint64_t u1 = 0) { return tCall(nNr, u0, u1, 0, 0, uArch); };
  struct Case {
    const char* pcWhat;
    seccomp_data tData;
    bool bAllowed;
  };
  const std::vector<Case> vecCases = {
      {"rt_sigtimedwait", C(SYS_rt_sigtimedwait), true},
      {"waitid", C(SYS_waitid), true},
      {"wait4", C(SYS_wait4), true},
      {"exit", C(SYS_exit), true},
      {"exit_group", C(SYS_exit_group), true},
      {"restart_syscall", C(SYS_restart_syscall), true},
      {"write to its pipe", C(SYS_write, 9), true},
      {"write to descriptor 2", C(SYS_write, 2), false},
      {"write to its pipe's number with a high word", C(SYS_write, kHigh | 9), false},
      {"kill of its program", C(SYS_kill, 777, SIGTERM), true},
      {"kill of another process", C(SYS_kill, 778, SIGTERM), false},
      {"kill of its program's number with a high word", C(SYS_kill, kHigh | 777, SIGTERM), false},
      {"getpid", C(SYS_getpid), false},
      {"openat", C(SYS_openat), false},
      {"exit_group by another architecture", tCall(SYS_exit_group, 0, 0, 0, 0, uArch ^ 1), false},
#if defined(__x86_64__)
      {"exit_group by the x32 numbers", C(SYS_exit_group | kX32CallBit), false},
#endif
  };
  for (const Case& c : vecCases)
    EXPECT_EQ(uRun(tProgram, c.tData), c.bAllowed ? SECCOMP_RET_ALLOW : SECCOMP_RET_KILL_PROCESS) << c.pcWhat;
  delete p;
#endif
}
