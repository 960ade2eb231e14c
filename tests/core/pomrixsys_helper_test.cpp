// The helpers' runner (ChelperProgram, nServeHelperJobs) with the test
// helper program pomrix_test_helper: the answer and the messages, cut
// after their limits; a death by signal, each limit; a helper that is no
// child of this process (its wait loops, SIGCHLD, its descriptors, working
// folder, environment and signals as if no helper existed); job after job;
// a helper that ended, answered another job or runs under old
// credentials, replaced; a process made by fork; the host's end; a helper
// that cannot be found, started or given a process or descriptor; who may
// own a helper program (and a user namespace, where root's files show as
// the overflow user); a
// helper under its system-call filter, and one on a system without such
// filters; the one read of a whole message part both sides use.
#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pomrixsanitize.h"
#include "pomrixsys_helper.h"
#include "pomrixsys_helper_wire.h"
#include "pomrixsys_spawn.h"
#include "test_support.h"

using pomrix_test::NoChildLeft;
using pomrix_test::ProcessEnded;
using pomrix_test::ProcessEndsWithin;
using pomrix_test::StatusField;
using pomrix_test::ProcessState;
using pomrix_test::ReadFile;
using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;
using pomrix_test::UserNamespacesHere;
using pomrix_test::EnterUserNamespace;
using pomrix_test::WaitStatusOfChild;
using pomrix_test::WriteFile;

namespace {

const char* const kProgram = "pomrix_test_helper";
const char* const kVersion = "test helper 1";  // what the test helper's jobs are
// The same jobs, in a test helper under the helper's system-call filter.
const char* const kFiltered = "test helper filtered";

tHelperLimits Limits() {
  tHelperLimits t;
  t.nWallSeconds = 120;  // a stuck test ends
  return t;
}

struct JobRun {
  tHelperResult tResult;
  std::string sOut, sErr;  // what this process wrote on its standard streams
};

JobRun Job(ChelperProgram& rHelper, const std::string& sRequest, const tHelperLimits& rLimits = Limits(),
        int nFd = -1) {
  JobRun r;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.tResult = rHelper.tRun(sRequest, nFd, rLimits, "the test's helper");
  std::fflush(stdout);
  std::fflush(stderr);
  r.sErr = testing::internal::GetCapturedStderr();
  r.sOut = testing::internal::GetCapturedStdout();
  return r;
}

// A job that finds no helper started, for the reason sWhy.
void ExpectNotStarted(ChelperProgram& rHelper, const std::string& sRequest, const std::string& sWhy) {
  const JobRun r = Job(rHelper, sRequest);
  EXPECT_EQ(r.tResult.eOutcome, eHelperOutcome::kNotStarted);
  EXPECT_EQ(r.tResult.sWhyNotStarted, sWhy);
}

int g_nHandled = 0;
void Handler(int) { ++g_nHandled; }

class ScopedAction {
 public:
  ScopedAction(int nSignal, void (*pfHandler)(int), int nFlags = 0) : m_nSignal(nSignal) {
    struct sigaction t;
    std::memset(&t, 0, sizeof t);
    t.sa_handler = pfHandler;
    t.sa_flags = nFlags;
    sigemptyset(&t.sa_mask);
    sigaction(nSignal, &t, &m_tOld);
  }
  ~ScopedAction() { sigaction(m_nSignal, &m_tOld, nullptr); }

 private:
  int m_nSignal;
  struct sigaction m_tOld;
};

// The tests find the test helper through the variable that names the
// helpers' folder.
class Helper : public ::testing::Test {
 protected:
  ScopedEnv m_oDir{kHelperDirVariable, POMRIX_TEST_HELPER_DIR};
};

// Runs fn in a forked test process (whose helpers are its own) and expects
// it to return 0; fn reports a failure by another number.
void ExpectInForkedHost(const std::function<int()>& fn) {
  const int nStatus = WaitStatusOfChild([&]() {
    alarm(100);  // a stuck child ends
    return fn();
  });
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << "wait status " << nStatus;
}

}  // namespace

// The answer comes back byte for byte, the messages on this process's own
// streams; a longer answer than allowed, an exit and an exception are no
// answer.  Through it all this process has no child.
TEST_F(Helper, TheAnswerComesBackWholeAndTheMessagesInTheirStreams) {
  ChelperProgram oHelper(kProgram, kVersion);
  const std::string sBytes = std::string("answer\0with\nbytes\xff", 18) + std::string(3000, 'a');
  const JobRun r = Job(oHelper, "echo:" + sBytes);
  EXPECT_EQ(r.tResult.eOutcome, eHelperOutcome::kAnswered);
  EXPECT_EQ(r.tResult.sAnswer, sBytes);
  EXPECT_TRUE(NoChildLeft());
  const JobRun rRaw = Job(oHelper, "raw");
  EXPECT_EQ(rRaw.tResult.sAnswer, "done raw");
  EXPECT_EQ(rRaw.sOut, "");
  EXPECT_EQ(rRaw.sErr, "through stderr\nstraight to descriptor 2\n");

  tHelperLimits t = Limits();
  t.nAnswerBytes = 10;
  EXPECT_EQ(Job(oHelper, "long:11", t).tResult.eOutcome, eHelperOutcome::kNoAnswer);
  EXPECT_EQ(Job(oHelper, "long:10", t).tResult.sAnswer, std::string(10, 'l'));
  EXPECT_EQ(Job(oHelper, "exit:3").tResult.eOutcome, eHelperOutcome::kNoAnswer);
  EXPECT_EQ(Job(oHelper, "throw").tResult.eOutcome, eHelperOutcome::kNoAnswer);
  EXPECT_EQ(Job(oHelper, "nomemory").tResult.eOutcome, eHelperOutcome::kMemoryLimit);
  EXPECT_EQ(Job(oHelper, "echo:again").tResult.sAnswer, "again");
  EXPECT_TRUE(NoChildLeft());
}

// Megabytes of messages: the first lines (or bytes) of each stream pass,
// then one line says how much more there was; the answer still comes.
TEST_F(Helper, MessagesAreCutAfterTheirLimitWithOneLineOfWhatWasLeft) {
  ChelperProgram oHelper(kProgram, kVersion);
  tHelperLimits t = Limits();
  t.nMessageLines = 5;
  t.nMessageBytes = 1000;
  const JobRun r = Job(oHelper, "flood", t);
  EXPECT_EQ(r.tResult.eOutcome, eHelperOutcome::kAnswered);
  EXPECT_EQ(r.tResult.sAnswer, "done");
  std::string sErrWant;
  long long llCutBytes = 0;
  for (int i = 0; i < 200000; ++i) {
    const std::string s = "message number " + std::to_string(i) + "\n";
    if (i < 5) sErrWant += s;
    else llCutBytes += static_cast<long long>(s.size());
  }
  sErrWant += "... 199995 more lines (" + std::to_string(llCutBytes) +
              " bytes) of messages from the test's helper not shown\n";
  EXPECT_EQ(r.sErr, sErrWant);
  EXPECT_EQ(r.tResult.allCutLines[1], 199995);
  EXPECT_EQ(r.tResult.allCutBytes[1], llCutBytes);
  EXPECT_EQ(r.sOut, std::string(1000, 'x') +
                        "\n... 1 more lines (4000 bytes) of messages from the test's helper not shown\n");
  // The next job has its limits afresh.
  t.nMessageLines = 2;
  EXPECT_EQ(Job(oHelper, "say", t).sErr,
            "line 0\nline 1\n... 1 more lines (7 bytes) of messages from the test's helper not shown\n");
  // What is written to descriptor 2 directly (a sanitizer's report) has
  // room of its own.
  t.nMessageLines = 0;
  EXPECT_EQ(Job(oHelper, "raw", t).sErr,
            "... 1 more lines (15 bytes) of messages from the test's helper not shown\n"
            "straight to descriptor 2\n");
}

// A death by a signal is told with its number, whatever this process does
// with the signal itself: the helper starts with every signal at its
// default and none blocked, but for SIGHUP (SIGINT, SIGQUIT), which stays
// ignored where this process ignores it, as nohup leaves a program.  In a
// build under the sanitizers, a fault is theirs to report: their report
// and stack come back with the job, whose outcome says so.
TEST_F(Helper, ADeathBySignalIsToldAndTheHelperStartsWithDefaults) {
  ScopedAction oHandled(SIGUSR1, Handler);
  ScopedAction oIgnored(SIGHUP, SIG_IGN);
  sigset_t tBlock, tBefore;
  sigemptyset(&tBlock);
  sigaddset(&tBlock, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &tBlock, &tBefore), 0);
  g_nHandled = 0;
  ChelperProgram oHelper(kProgram, kVersion);
  EXPECT_EQ(Job(oHelper, "signals").tResult.sAnswer, "ignored open\ndefault open\n");
  EXPECT_EQ(Job(oHelper, "raise:" + std::to_string(SIGHUP)).tResult.eOutcome, eHelperOutcome::kAnswered);
  for (int nSignal : {SIGSEGV, SIGABRT, SIGTERM, SIGUSR1, SIGUSR2, SIGPIPE, SIGBUS}) {
    SCOPED_TRACE(strsignal(nSignal));
    const JobRun r = Job(oHelper, "raise:" + std::to_string(nSignal));
    if (kSanitized && (nSignal == SIGSEGV || nSignal == SIGBUS)) {
      EXPECT_EQ(r.tResult.eOutcome, eHelperOutcome::kSanitizerReport);
      EXPECT_NE(r.sErr.find("Sanitizer"), std::string::npos) << r.sErr;
      continue;
    }
    EXPECT_EQ(r.tResult.eOutcome, eHelperOutcome::kSignal);
    EXPECT_EQ(r.tResult.nSignal, nSignal);
    EXPECT_TRUE(r.tResult.sAnswer.empty());
  }
  pthread_sigmask(SIG_SETMASK, &tBefore, nullptr);
  EXPECT_EQ(g_nHandled, 0);
  EXPECT_TRUE(NoChildLeft());
}

// Each limit: CPU time, stack, wall-clock time and memory; each job has
// its own, and within them the same work answers.
TEST_F(Helper, EachLimitEndsTheJobAndSaysWhich) {
  ChelperProgram oHelper(kProgram, kVersion);
  tHelperLimits t = Limits();
  t.nCpuSeconds = 1;
  EXPECT_EQ(Job(oHelper, "cpu", t).tResult.eOutcome, eHelperOutcome::kCpuLimit);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Job(oHelper, "spin", t).tResult.sAnswer, "done spin");

  t = Limits();
  t.llStackBytes = 1 << 20;
  const JobRun rStack = Job(oHelper, "deep:16384", t);
  if (kSanitized) {
    EXPECT_EQ(rStack.tResult.eOutcome, eHelperOutcome::kSanitizerReport);
    EXPECT_NE(rStack.sErr.find("stack-overflow"), std::string::npos) << rStack.sErr;
  } else {
    EXPECT_EQ(rStack.tResult.eOutcome, eHelperOutcome::kSignal);
    EXPECT_EQ(rStack.tResult.nSignal, SIGSEGV);
  }
  EXPECT_EQ(Job(oHelper, "deep:256", t).tResult.eOutcome, eHelperOutcome::kAnswered);
  // A job without a limit of its own has the helper's.
  EXPECT_EQ(Job(oHelper, "deep:4096").tResult.eOutcome, eHelperOutcome::kAnswered);

  t = Limits();
  t.nWallSeconds = 1;
  EXPECT_EQ(Job(oHelper, "hang", t).tResult.eOutcome, eHelperOutcome::kWallClock);
  EXPECT_TRUE(NoChildLeft());

  // A helper that has grown by more than a quarter of its memory limit
  // ends after its answer; the next job has a new one.
  t = Limits();
  t.llMemoryBytes = 64 << 20;
  EXPECT_EQ(Job(oHelper, "leak:4", t).tResult.sAnswer, "kept");
  const long lSmall = oHelper.lPid();
  EXPECT_GT(lSmall, 1);
  EXPECT_EQ(Job(oHelper, "leak:20", t).tResult.sAnswer, "kept");
  EXPECT_EQ(oHelper.lPid(), -1);
  EXPECT_TRUE(ProcessEndsWithin(lSmall, 60000));
  EXPECT_EQ(Job(oHelper, "echo:after", t).tResult.sAnswer, "after");

  if (kAddressSanitizer) GTEST_SKIP() << "no address-space limit under AddressSanitizer";
  t = Limits();
  t.llMemoryBytes = 64 << 20;
  EXPECT_EQ(Job(oHelper, "alloc:512", t).tResult.eOutcome, eHelperOutcome::kMemoryLimit);
  EXPECT_EQ(Job(oHelper, "alloc:8", t).tResult.sAnswer, "y");
}

// The helper is no child of this process: wait loops end at once, this
// process's SIGCHLD handler never runs for it, and the helper holds its
// standard streams and socket only (its own pipe on descriptor 4 and
// /proc/self/statm on 5), stdin
// on /dev/null, the root as its folder, in a session of its own, with an
// empty environment (the sanitizers' options in a build under them).
TEST_F(Helper, TheHelperIsNoChildAndHoldsNothingOfThisProcess) {
  int anHeld[2];
  ASSERT_EQ(pipe(anHeld), 0);  // open, and inherited by children made with exec
  ScopedAction oCounted(SIGCHLD, Handler);
  g_nHandled = 0;
  ChelperProgram oHelper(kProgram, kVersion);
  const JobRun r = Job(oHelper, "fds");
  ASSERT_EQ(r.tResult.eOutcome, eHelperOutcome::kAnswered);
  EXPECT_EQ(r.tResult.sAnswer, "0\n1\n2\n3\n4\n5\n");
  EXPECT_EQ(g_nHandled, 0);
  EXPECT_TRUE(NoChildLeft());
  int nStatus = 0;
  EXPECT_EQ(wait(&nStatus), -1);
  EXPECT_EQ(errno, ECHILD);
  const long lPid = oHelper.lPid();
  ASSERT_GT(lPid, 1);
  EXPECT_NE(StatusField(lPid, "PPid"), std::to_string(getpid()));
  const std::string sWhere = Job(oHelper, "where").tResult.sAnswer;
  EXPECT_EQ(sWhere.substr(0, 2), "/ ");
  EXPECT_NE(sWhere.find(" " + std::to_string(lPid) + " " + std::to_string(lPid) + " /dev/null"),
            std::string::npos)
      << sWhere;
  const std::string sEnv = Job(oHelper, "env").tResult.sAnswer;
  if (!kSanitized) {
    EXPECT_EQ(sEnv, "");
  }
  EXPECT_EQ(sEnv.find(kHelperDirVariable), std::string::npos) << sEnv;
  // Its credentials: this process's effective ones, its real and saved ids
  // alike.
  const std::string sIds = Job(oHelper, "ids").tResult.sAnswer;
  const std::string sUid = std::to_string(geteuid()), sGid = std::to_string(getegid());
  EXPECT_EQ(sIds.substr(0, sIds.find(" g") == std::string::npos ? sIds.size() : sIds.find(" g")),
            sUid + " " + sUid + " " + sUid + " " + sGid + " " + sGid + " " + sGid);
  close(anHeld[0]);
  close(anHeld[1]);
  EXPECT_EQ(g_nHandled, 0);
}

// Whatever this process does with SIGCHLD, the helper starts and its jobs
// end as they do; the action is left as it was.
TEST_F(Helper, WhateverSigchldIs) {
  for (int nFlags : {0, SA_NOCLDWAIT}) {
    ScopedAction oIgnored(SIGCHLD, SIG_IGN, nFlags);
    ChelperProgram oHelper(kProgram, kVersion);
    EXPECT_EQ(Job(oHelper, "echo:kept").tResult.sAnswer, "kept");
    EXPECT_EQ(Job(oHelper, "raise:" + std::to_string(SIGTERM)).tResult.eOutcome, eHelperOutcome::kSignal);
    EXPECT_EQ(Job(oHelper, "echo:again").tResult.sAnswer, "again");
    struct sigaction tNow;
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &tNow), 0);
    EXPECT_EQ(tNow.sa_handler, SIG_IGN);
    EXPECT_EQ(tNow.sa_flags & SA_NOCLDWAIT, nFlags);
  }
  // A child of this process's own that ends before a helper starts is
  // told by its SIGCHLD, once, and its status waits for this process; the
  // helper's start and job raise no SIGCHLD of their own.
  ScopedAction oCounted(SIGCHLD, Handler);
  g_nHandled = 0;
  const pid_t nOwn = fork();
  if (nOwn == 0) _exit(0);
  ASSERT_GT(nOwn, 0);
  // (A busy machine may take long to end it; a minute is bound enough.)
  for (int i = 0; i < 60000 && (ProcessState(nOwn) != 'Z' || g_nHandled == 0); ++i) usleep(1000);
  ASSERT_EQ(ProcessState(nOwn), 'Z');
  EXPECT_EQ(g_nHandled, 1);
  ChelperProgram oHelper(kProgram, kVersion);
  EXPECT_EQ(Job(oHelper, "echo:x").tResult.sAnswer, "x");
  oHelper.vStop();
  EXPECT_EQ(g_nHandled, 1);
  int nStatus = 0;
  EXPECT_EQ(waitpid(nOwn, &nStatus, 0), nOwn);
  EXPECT_TRUE(NoChildLeft());
}

// One helper does job after job, each given its descriptor, and what a job
// leaves open is closed after it (in a build under the sanitizers only the
// job's descriptor: their runtime opens descriptors of its own during a
// job, which must stay).
TEST_F(Helper, OneHelperDoesJobAfterJobWithTheDescriptorsItIsGiven) {
  TempDir dir;
  const std::string sFile = dir.file("job.txt");
  ASSERT_TRUE(WriteFile(sFile, "the file's bytes"));
  ChelperProgram oHelper(kProgram, kVersion);
  ASSERT_TRUE(oHelper.bStart());
  const long lPid = oHelper.lPid();
  ASSERT_GT(lPid, 1);
  for (int i = 0; i < 50; ++i) {
    const int nFd = open(sFile.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nFd, 0);
    const JobRun r = Job(oHelper, "read", Limits(), nFd);
    close(nFd);
    ASSERT_EQ(r.tResult.eOutcome, eHelperOutcome::kAnswered);
    EXPECT_EQ(r.tResult.sAnswer, "the file's bytes");
    if (!kSanitized) {
      EXPECT_EQ(Job(oHelper, "leave").tResult.sAnswer, "6");
    }
  }
  EXPECT_EQ(Job(oHelper, "fds").tResult.sAnswer, "0\n1\n2\n3\n4\n5\n");
  EXPECT_EQ(oHelper.lPid(), lPid);
  oHelper.vStop();
  EXPECT_EQ(oHelper.lPid(), -1);
  EXPECT_TRUE(ProcessEndsWithin(lPid, 60000));
}

// A helper that ended between jobs (killed), and one that ended with its
// job, are replaced; an answer to another job replaces the helper, and
// the job is tried once more.
TEST_F(Helper, AnEndedHelperOrAStrayAnswerIsReplaced) {
  ChelperProgram oHelper(kProgram, kVersion);
  EXPECT_EQ(Job(oHelper, "echo:one").tResult.sAnswer, "one");
  const long lFirst = oHelper.lPid();
  ASSERT_EQ(kill(static_cast<pid_t>(lFirst), SIGKILL), 0);
  ASSERT_TRUE(ProcessEndsWithin(lFirst, 60000));
  EXPECT_EQ(Job(oHelper, "echo:two").tResult.sAnswer, "two");
  const long lSecond = oHelper.lPid();
  EXPECT_NE(lSecond, lFirst);

  const JobRun rCrash = Job(oHelper, "raise:" + std::to_string(SIGTERM));
  EXPECT_EQ(rCrash.tResult.eOutcome, eHelperOutcome::kSignal);
  EXPECT_EQ(oHelper.lPid(), -1);
  EXPECT_EQ(Job(oHelper, "echo:three").tResult.sAnswer, "three");

  TempDir dir;
  const long lBeforeStray = oHelper.lPid();
  const JobRun rStray = Job(oHelper, "stray:" + dir.file("mark"));
  EXPECT_EQ(rStray.tResult.eOutcome, eHelperOutcome::kAnswered);
  EXPECT_EQ(rStray.tResult.sAnswer, "after the stray answer");
  EXPECT_NE(oHelper.lPid(), lBeforeStray);
  EXPECT_TRUE(ProcessEndsWithin(lBeforeStray, 60000));
  EXPECT_EQ(Job(oHelper, "echo:four").tResult.sAnswer, "four");
  EXPECT_TRUE(NoChildLeft());
}

// A process made by fork without exec holds no copy of the helper's
// socket: it starts a helper of its own, and the one of this process ends
// when this process stops it, while the forked process lives on.
TEST_F(Helper, AForkedProcessHasNoCopyOfTheSocket) {
  ChelperProgram oHelper(kProgram, kVersion);
  ASSERT_TRUE(oHelper.bStart());
  const long lPid = oHelper.lPid();
  int anGo[2];
  ASSERT_EQ(pipe(anGo), 0);
  const pid_t nChild = fork();
  if (nChild == 0) {
    close(anGo[1]);
    int nResult = 0;
    if (oHelper.lPid() != -1) nResult = 1;
    JobRun r = Job(oHelper, "echo:child");
    if (r.tResult.sAnswer != "child") nResult = 2;
    if (oHelper.lPid() == lPid || oHelper.lPid() <= 1) nResult = 3;
    char c;
    if (read(anGo[0], &c, 1) < 0) nResult = 4;  // lives on until the parent is done
    _exit(nResult);
  }
  ASSERT_GT(nChild, 0);
  close(anGo[0]);
  EXPECT_EQ(Job(oHelper, "echo:parent").tResult.sAnswer, "parent");
  EXPECT_EQ(oHelper.lPid(), lPid);
  oHelper.vStop();
  EXPECT_TRUE(ProcessEndsWithin(lPid, 60000));
  close(anGo[1]);
  int nStatus = -1;
  ASSERT_EQ(waitpid(nChild, &nStatus, 0), nChild);
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus;
}

// A host that closes every descriptor it does not know of and has the
// helper's number for a socket of its own: that socket is left alone (no
// job is sent on it, it is not closed), and the next job has a new helper.
TEST_F(Helper, ASocketOfTheHostsOwnUnderTheHelpersNumberIsLeftAlone) {
  ExpectInForkedHost([]() {
    ChelperProgram oHelper(kProgram, kVersion);
    if (!oHelper.bStart()) return 1;
    const long lPid = oHelper.lPid();
    int anOwn[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, anOwn) != 0) return 2;
    for (int n = 3; n < 256; ++n)
      if (n != anOwn[0] && n != anOwn[1] && dup2(anOwn[0], n) < 0) return 3;
    if (Job(oHelper, "echo:new").tResult.sAnswer != "new") return 4;
    if (oHelper.lPid() == lPid || !ProcessEndsWithin(lPid, 60000)) return 5;
    char c;
    if (recv(anOwn[1], &c, 1, MSG_DONTWAIT) != -1 || errno != EAGAIN) return 6;
    for (int n = 3; n < 256; ++n)
      if (n != anOwn[1] && fcntl(n, F_GETFD) < 0) return 7;
    return 0;
  });
}

// A helper whose host is gone ends by itself: at once between jobs, within
// a second during one.
TEST_F(Helper, AHelperWhoseHostIsGoneEnds) {
  for (bool bInJob : {false, true}) {
    SCOPED_TRACE(bInJob ? "during a job" : "between jobs");
    int anPid[2];
    ASSERT_EQ(pipe(anPid), 0);
    const pid_t nHost = fork();
    if (nHost == 0) {
      close(anPid[0]);
      ChelperProgram oHelper(kProgram, kVersion);
      if (!oHelper.bStart()) _exit(1);
      const long lPid = oHelper.lPid();
      if (write(anPid[1], &lPid, sizeof lPid) != sizeof lPid) _exit(2);
      if (bInJob) oHelper.tRun("hang", -1, Limits(), "the test's helper");
      for (;;) pause();
    }
    ASSERT_GT(nHost, 0);
    close(anPid[1]);
    long lPid = -1;
    ASSERT_EQ(read(anPid[0], &lPid, sizeof lPid), static_cast<ssize_t>(sizeof lPid));
    close(anPid[0]);
    usleep(200 * 1000);
    EXPECT_FALSE(ProcessEnded(lPid));
    kill(nHost, SIGKILL);
    int nStatus = 0;
    ASSERT_EQ(waitpid(nHost, &nStatus, 0), nHost);
    EXPECT_TRUE(ProcessEndsWithin(lPid, 60000));
  }
}

// A host that drops its privileges gets a helper under its new ones before
// its next job, and the old helper, which it can no longer signal, ends.
// A host whose real id differs from its effective one starts a helper that
// holds the effective one only.
TEST_F(Helper, ADropOfPrivilegesReplacesTheHelper) {
  if (geteuid() != 0) GTEST_SKIP() << "the tests do not run as root";
  ExpectInForkedHost([]() {
    ChelperProgram oHelper(kProgram, kVersion);
    if (Job(oHelper, "ids").tResult.sAnswer.substr(0, 11) != "0 0 0 0 0 0") return 1;
    const long lRoot = oHelper.lPid();
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 2;
    const JobRun r = Job(oHelper, "ids");
    if (r.tResult.sAnswer != "65534 65534 65534 65534 65534 65534") return 3;
    if (oHelper.lPid() == lRoot || !ProcessEndsWithin(lRoot, 60000)) return 4;
    if (kill(static_cast<pid_t>(oHelper.lPid()), 0) != 0) return 5;  // ours to signal
    tHelperLimits t = Limits();
    t.nWallSeconds = 1;
    const auto tStart = std::chrono::steady_clock::now();
    if (Job(oHelper, "hang", t).tResult.eOutcome != eHelperOutcome::kWallClock) return 6;
    if (std::chrono::steady_clock::now() - tStart > std::chrono::seconds(30)) return 7;
    return 0;
  });
  ExpectInForkedHost([]() {
    if (setgroups(0, nullptr) != 0 || setresgid(0, 65534, 0) != 0 || setresuid(0, 65534, 0) != 0) return 1;
    ChelperProgram oHelper(kProgram, kVersion);
    return Job(oHelper, "ids").tResult.sAnswer == "65534 65534 65534 65534 65534 65534" ? 0 : 2;
  });
}

namespace {

// The one socket this process holds (its helper's), or -1.
int TheSocket() {
  int nFound = -1, nCount = 0;
  if (DIR* p = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(p)) {
      char ac[64] = {0};
      const std::string sLink = std::string("/proc/self/fd/") + e->d_name;
      if (readlink(sLink.c_str(), ac, sizeof ac - 1) > 0 && std::strncmp(ac, "socket:", 7) == 0) {
        nFound = std::atoi(e->d_name);
        ++nCount;
      }
    }
    closedir(p);
  }
  return nCount == 1 ? nFound : -1;
}

// A job written to the helper's socket by this process itself, past the
// library: its answer, or "" when the helper ends without one.
std::string JobOnTheSocket(int nSocket, uint64_t uJob, const std::string& sRequest) {
  helper_wire::tJob tHead;
  tHead.uJob = uJob;
  tHead.uRequestBytes = sRequest.size();
  tHead.uMessageLines = 100;
  tHead.uMessageBytes = 16384;
  if (!helper_wire::bSendAll(nSocket, &tHead, sizeof tHead) ||
      !helper_wire::bSendAll(nSocket, sRequest.data(), sRequest.size()))
    return "";
  helper_wire::tReply tReply;
  std::string sAnswer;
  const auto Read = [nSocket](void* pv, size_t n) {
    return helper_wire::nReadExactly(nSocket, pv, n, llMonotonicNs() + 10000000000LL) == 1;
  };
  if (!Read(&tReply, sizeof tReply) || tReply.uJob != uJob || tReply.uAnswerBytes > 4096) return "";
  sAnswer.resize(tReply.uAnswerBytes);
  return sAnswer.empty() || Read(&sAnswer[0], sAnswer.size()) ? sAnswer : "";
}

}  // namespace

// A host that has given up root cannot have a job done by the root helper
// it still holds until its next job, not even by writing to the helper's
// socket itself: the helper takes jobs from a host that may still act as
// the helper's user only, and ends.  Before the drop such a job is done.
TEST_F(Helper, ARootHelperServesNoHostThatGaveUpRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "the tests do not run as root";
  ExpectInForkedHost([]() {
    ChelperProgram oHelper(kProgram, kVersion);
    if (Job(oHelper, "ids").tResult.eOutcome != eHelperOutcome::kAnswered) return 1;
    const long lRoot = oHelper.lPid();
    const int nSocket = TheSocket();
    if (nSocket < 0) return 2;
    if (JobOnTheSocket(nSocket, 1000, "ids").substr(0, 11) != "0 0 0 0 0 0") return 3;
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 4;
    if (JobOnTheSocket(nSocket, 1001, "ids") != "") return 5;
    if (!ProcessEndsWithin(lRoot, 60000)) return 6;
    // The library's next job has a helper under the new user.
    return Job(oHelper, "ids").tResult.sAnswer == "65534 65534 65534 65534 65534 65534" ? 0 : 7;
  });
}

// No helper: the program missing, not executable, not a helper or of
// another version; no descriptor, and no process under a process limit.
// Each says why.
TEST_F(Helper, AHelperThatCannotStartSaysWhy) {
  {
    ChelperProgram oOther(kProgram, "test helper 0");
    const std::string sWhy = std::string("the helper program ") + POMRIX_TEST_HELPER_DIR + "/" + kProgram +
                             " is of another version of the library";
    for (int i = 0; i < 2; ++i) ExpectNotStarted(oOther, "echo:x", sWhy);
    EXPECT_TRUE(NoChildLeft());
  }
  TempDir dir;
  ScopedEnv oDir(kHelperDirVariable, dir.path().c_str());
  {
    ChelperProgram oHelper(kProgram, kVersion);
    ExpectNotStarted(oHelper, "echo:x", std::string("no program ") + kProgram + " in " + dir.path());
  }
  const std::string sProgram = dir.file(kProgram);
  ASSERT_TRUE(WriteFile(sProgram, "#!/bin/sh\nexit 0\n"));
  {
    ChelperProgram oHelper(kProgram, kVersion);
    ExpectNotStarted(oHelper, "echo:x", "cannot start " + sProgram + " (Permission denied)");
    ASSERT_EQ(chmod(sProgram.c_str(), 0755), 0);
    const JobRun rNoHelper = Job(oHelper, "echo:x");
    EXPECT_EQ(rNoHelper.tResult.sWhyNotStarted,
              "the helper program " + sProgram + " did not start (it exited with status 0)");
    EXPECT_TRUE(NoChildLeft());
  }
  // The test helper itself, with no descriptor or process for it.
  ScopedEnv oTestHelper(kHelperDirVariable, POMRIX_TEST_HELPER_DIR);
  ExpectInForkedHost([]() {
    // One descriptor left.
    struct rlimit t;
    getrlimit(RLIMIT_NOFILE, &t);
    t.rlim_cur = 256;
    if (setrlimit(RLIMIT_NOFILE, &t) != 0) return 1;
    int nLast = -1;
    for (int n; (n = open("/dev/null", O_RDONLY)) >= 0;) nLast = n;
    if (nLast < 0) return 1;
    close(nLast);
    ChelperProgram oHelper(kProgram, kVersion);
    std::string sWhy;
    if (oHelper.bStart(&sWhy)) return 2;
    return sWhy == "no socket for a helper process (Too many open files)" ? 0 : 3;
  });
  ExpectInForkedHost([]() {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) return 1;
    const struct rlimit t = {1, 1};
    if (setrlimit(RLIMIT_NPROC, &t) != 0) return 2;
    ChelperProgram oHelper(kProgram, kVersion);
    std::string sWhy;
    if (oHelper.bStart(&sWhy)) return 3;
    return sWhy.find("(Resource temporarily unavailable)") != std::string::npos ? 0 : 4;
  });
}

// A helper killed from outside during a job (SIGKILL, which the library
// did not send) gets the job once more in a new helper; killed again, the
// job's outcome says so.  A helper stopped past its wall-clock limit was
// killed by the library, and its job is not tried again.
TEST_F(Helper, AHelperKilledDuringAJobGetsItOnceMore) {
  TempDir dir;
  ChelperProgram oHelper(kProgram, kVersion);
  ASSERT_TRUE(oHelper.bStart());
  const long lFirst = oHelper.lPid();
  const JobRun rOnce = Job(oHelper, "killonce:" + dir.file("killed"));
  EXPECT_EQ(rOnce.tResult.eOutcome, eHelperOutcome::kAnswered);
  EXPECT_EQ(rOnce.tResult.sAnswer, "after the kill");
  EXPECT_NE(oHelper.lPid(), lFirst);
  EXPECT_GT(oHelper.lPid(), 1);
  EXPECT_TRUE(ProcessEndsWithin(lFirst, 60000));

  EXPECT_EQ(Job(oHelper, "selfkill").tResult.eOutcome, eHelperOutcome::kKilled);
  EXPECT_EQ(Job(oHelper, "echo:after").tResult.sAnswer, "after");
  tHelperLimits t = Limits();
  t.nWallSeconds = 1;
  EXPECT_EQ(Job(oHelper, "hang", t).tResult.eOutcome, eHelperOutcome::kWallClock);
  EXPECT_TRUE(NoChildLeft());
}

namespace {

// A stand-in for the test helper in a folder of its own: a script that
// counts its starts in COUNT, does sBefore, then runs the test helper.
std::string WriteWrapper(const TempDir& dir, const std::string& sFolder, const std::string& sBefore) {
  const std::string sDir = dir.file(sFolder);
  mkdir(sDir.c_str(), 0755);
  const std::string sPath = sDir + "/" + kProgram;
  WriteFile(sPath, "#!/bin/sh\necho $$ >> " + dir.file("COUNT") + "\n" + sBefore + "\nexec " +
                       POMRIX_TEST_HELPER_DIR + "/" + kProgram + " \"$@\"\n");
  chmod(sPath.c_str(), 0755);
  return sDir;
}

size_t Starts(const TempDir& dir) {
  const std::string s = ReadFile(dir.file("COUNT"));
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

// Each process a stand-in started (the pids in COUNT) ends.
void ExpectEveryStartEnds(const TempDir& dir) {
  const std::string sCount = ReadFile(dir.file("COUNT"));
  for (size_t nAt = 0; nAt < sCount.size(); nAt = sCount.find('\n', nAt) + 1)
    EXPECT_TRUE(ProcessEndsWithin(std::atol(sCount.c_str() + nAt), 60000));
}

}  // namespace

// A start that fails is tried again at the next job (one start a job),
// not given up for the rest of the process.
TEST_F(Helper, AFailedStartIsTriedAgainAtTheNextJob) {
  TempDir dir;
  const std::string sDir =
      WriteWrapper(dir, "once", "[ -e " + dir.file("failed") + " ] || { : > " + dir.file("failed") + "; exit 1; }");
  ScopedEnv oDir(kHelperDirVariable, sDir.c_str());
  ChelperProgram oHelper(kProgram, kVersion);
  ExpectNotStarted(oHelper, "echo:first",
                   "the helper program " + sDir + "/" + kProgram + " did not start (it exited with status 1)");
  EXPECT_EQ(Starts(dir), 1u);
  EXPECT_EQ(Job(oHelper, "echo:second").tResult.sAnswer, "second");
  EXPECT_EQ(Starts(dir), 2u);
  EXPECT_EQ(Job(oHelper, "echo:third").tResult.sAnswer, "third");
  EXPECT_EQ(Starts(dir), 2u);
  EXPECT_TRUE(NoChildLeft());
}

// A helper that stalls at each start is stopped at the start's deadline
// (5 s) each time; a start that ran into it is tried again at the next job
// (a busy machine slows a start now and then), but after three such starts
// in a row none is tried for a while: the jobs meanwhile say why at once.
TEST_F(Helper, AHelperThatStallsAtItsStartIsStoppedAtTheDeadline) {
  TempDir dir;
  const std::string sDir = WriteWrapper(dir, "stalling", "exec sleep 600");
  ScopedEnv oDir(kHelperDirVariable, sDir.c_str());
  ChelperProgram oHelper(kProgram, kVersion);
  const std::string sWhy = "the helper program " + sDir + "/" + kProgram + " did not start within 5 s";
  for (size_t nStart = 1; nStart <= 3; ++nStart) {
    SCOPED_TRACE(nStart);
    const auto tStart = std::chrono::steady_clock::now();
    ExpectNotStarted(oHelper, "echo:x", sWhy);
    const auto tTaken = std::chrono::steady_clock::now() - tStart;
    EXPECT_GE(tTaken, std::chrono::seconds(4));
    EXPECT_LT(tTaken, std::chrono::seconds(60));
    ASSERT_EQ(Starts(dir), nStart);
  }
  ExpectEveryStartEnds(dir);
  for (int i = 0; i < 2; ++i) ExpectNotStarted(oHelper, "echo:y", sWhy);
  EXPECT_EQ(Starts(dir), 3u);
  EXPECT_TRUE(NoChildLeft());
}

// A start slowed past its deadline (once, or twice in a row) is no reason
// to go without the helper: the next job starts one and has its answer,
// and a start that succeeds begins the count of late ones anew.
TEST_F(Helper, AStartPastItsDeadlineIsTriedAgainAtTheNextJob) {
  TempDir dir;
  // Each start takes one of the marks stall.N there are and stalls with it.
  const std::string sMarks = dir.file("stall");
  const std::string sDir = WriteWrapper(dir, "slow", "for f in " + sMarks + ".*; do [ -e \"$f\" ] && rm \"$f\" && exec sleep 600; done");
  ScopedEnv oDir(kHelperDirVariable, sDir.c_str());
  ChelperProgram oHelper(kProgram, kVersion);
  const std::string sWhy = "the helper program " + sDir + "/" + kProgram + " did not start within 5 s";
  ASSERT_TRUE(WriteFile(sMarks + ".1", ""));
  ExpectNotStarted(oHelper, "echo:late", sWhy);
  EXPECT_EQ(Starts(dir), 1u);
  EXPECT_EQ(Job(oHelper, "echo:next").tResult.sAnswer, "next");
  EXPECT_EQ(Starts(dir), 2u);
  EXPECT_GT(oHelper.lPid(), 1);

  // Two late starts in a row after a sound one: the third start answers.
  oHelper.vStop();
  ASSERT_TRUE(WriteFile(sMarks + ".2", "") && WriteFile(sMarks + ".3", ""));
  for (int i = 0; i < 2; ++i) ExpectNotStarted(oHelper, "echo:late", sWhy);
  EXPECT_EQ(Starts(dir), 4u);
  EXPECT_EQ(Job(oHelper, "echo:after").tResult.sAnswer, "after");
  EXPECT_EQ(Starts(dir), 5u);
  oHelper.vStop();
  ExpectEveryStartEnds(dir);
  EXPECT_TRUE(NoChildLeft());
}

// A helper that the system kills for the calls of its set-up (SIGSYS, as a
// container's profile does) is started once more without its system-call
// filter; killed so again, it cannot start here, and no start is tried
// for a while.
TEST_F(Helper, AHelperKilledAtEachStartIsNotTriedAgainForAWhile) {
  TempDir dir;
  const std::string sDir = WriteWrapper(dir, "killed", "kill -SYS $$");
  ScopedEnv oDir(kHelperDirVariable, sDir.c_str());
  ChelperProgram oHelper(kProgram, kVersion);
  const std::string sWhy =
      "the helper program " + sDir + "/" + kProgram + " did not start (it ended by signal 31, " + strsignal(SIGSYS) + ")";
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ExpectNotStarted(oHelper, "echo:x", sWhy);
    EXPECT_EQ(Starts(dir), 2u);
  }
  EXPECT_TRUE(NoChildLeft());
}

// A program planted where others may replace it is not run: in a folder
// writable by others, writable itself by group or others, or owned by
// another user (or in a folder of another user's).  A folder with the
// sticky bit, such as /tmp, owned by root, passes; so does a link that
// leads to a safe program.
TEST_F(Helper, APlantedProgramIsNotRun) {
  TempDir dir;
  const std::string sMark = dir.file("ran");
  const auto Plant = [&](const std::string& sFolder, mode_t uFolderMode, mode_t uMode) {
    const std::string sDir = dir.file(sFolder);
    mkdir(sDir.c_str(), 0755);
    chmod(sDir.c_str(), uFolderMode);
    const std::string sPath = sDir + "/" + kProgram;
    WriteFile(sPath, "#!/bin/sh\n: > " + sMark + "\nexit 1\n");
    chmod(sPath.c_str(), uMode);
    return sDir;
  };
  struct Case {
    const char* pcWhat;
    std::string sDir;
    std::string sWhy;
  };
  std::vector<Case> vecCases;
  std::string sDir = Plant("open", 0777, 0755);
  vecCases.push_back({"folder writable by all", sDir,
                      "the folder " + sDir + " of the helper program " + sDir + "/" + kProgram +
                          " is writable by group or others, and is not used"});
  sDir = Plant("group", 0775, 0755);
  vecCases.push_back({"folder writable by its group", sDir,
                      "the folder " + sDir + " of the helper program " + sDir + "/" + kProgram +
                          " is writable by group or others, and is not used"});
  sDir = Plant("writable", 0755, 0777);
  vecCases.push_back({"program writable by all", sDir,
                      "the helper program " + sDir + "/" + kProgram + " is writable by group or others, and is not used"});
  if (geteuid() == 0) {
    sDir = Plant("theirs", 0755, 0755);
    ASSERT_EQ(chown((sDir + "/" + kProgram).c_str(), 65534, 65534), 0);
    vecCases.push_back({"program of another user", sDir,
                        "the helper program " + sDir + "/" + kProgram +
                            " is owned by user 65534, neither root nor this user, and is not used"});
    sDir = Plant("their_folder", 0755, 0755);
    ASSERT_EQ(chown(sDir.c_str(), 65534, 65534), 0);
    vecCases.push_back({"folder of another user", sDir,
                        "the folder " + sDir + " of the helper program " + sDir + "/" + kProgram +
                            " is owned by user 65534, neither root nor this user, and is not used"});
  }
  // Inside a folder writable by all, deeper down.
  sDir = Plant("open/deeper", 0755, 0755);
  vecCases.push_back({"below a folder writable by all", sDir,
                      "the folder " + dir.file("open") + " of the helper program " + sDir + "/" + kProgram +
                          " is writable by group or others, and is not used"});
  for (const Case& c : vecCases) {
    SCOPED_TRACE(c.pcWhat);
    ScopedEnv oDir(kHelperDirVariable, c.sDir.c_str());
    ChelperProgram oHelper(kProgram, kVersion);
    std::string sWhy;
    EXPECT_FALSE(oHelper.bStart(&sWhy));
    EXPECT_EQ(sWhy, c.sWhy);
    EXPECT_FALSE(pomrix_test::FileExists(sMark));
  }

  // A sticky folder of root's (as /tmp is), and a link from a folder
  // writable by all to a safe program: both run.
  const std::string sSticky = WriteWrapper(dir, "sticky", "");
  ASSERT_EQ(chmod(sSticky.c_str(), 01777), 0);
  const std::string sLinks = dir.file("links");
  ASSERT_EQ(mkdir(sLinks.c_str(), 0777), 0);
  ASSERT_EQ(chmod(sLinks.c_str(), 0777), 0);
  ASSERT_EQ(symlink((sSticky + "/" + kProgram).c_str(), (sLinks + "/" + kProgram).c_str()), 0);
  for (const std::string& s : {sSticky, sLinks}) {
    SCOPED_TRACE(s);
    ScopedEnv oDir(kHelperDirVariable, s.c_str());
    ChelperProgram oHelper(kProgram, kVersion);
    EXPECT_EQ(Job(oHelper, "echo:safe").tResult.sAnswer, "safe");
  }
  EXPECT_EQ(sHelperUnsafe(sLinks + "/" + kProgram, &sDir), "");
  EXPECT_EQ(sDir, sSticky + "/" + kProgram);
}

// Who may own a helper program and the folders on its path: root, the
// running user, the owner of the running program's file or of the file
// that holds the library's code, and the overflow user where the user
// namespace does not map it (the owners it does not map show as that
// user); any other account is refused as ever, and so is the overflow
// user where it is an account of this namespace.
TEST(HelperOwners, ThoseTheProgramTrustsAlreadyMayOwnTheHelper) {
  if (geteuid() != 0) GTEST_SKIP() << "the tests do not run as root";
  TempDir dir;
  const uint32_t uUser = 4201, uProgramOwner = 4202, uOverflow = 4203, uOther = 4204, uLibraryOwner = 4205;
  tHelperOwnerFacts tFacts;
  tFacts.uEuid = uUser;
  ASSERT_TRUE(WriteFile(dir.file("program"), "a program"));
  ASSERT_TRUE(WriteFile(dir.file("module.so"), "a shared object that links the library"));
  ASSERT_EQ(chown(dir.file("program").c_str(), uProgramOwner, uProgramOwner), 0);
  ASSERT_EQ(chown(dir.file("module.so").c_str(), uLibraryOwner, uLibraryOwner), 0);
  tFacts.vecProgramFiles = {dir.file("program"), dir.file("module.so")};
  tFacts.sOverflowUid = std::to_string(uOverflow) + "\n";
  tFacts.sUidMap = "         0       1000          1\n";  // unshare -U -r by user 1000
  tFacts.bUidMapRead = true;
  const std::vector<uint32_t> vecOwners = vecHelperOwners(tFacts);
  EXPECT_EQ(vecOwners, (std::vector<uint32_t>{0, uUser, uProgramOwner, uOverflow, uLibraryOwner}));

  // The program, and then its folder, owned by each.
  const std::string sDir = dir.file("libexec");
  ASSERT_EQ(mkdir(sDir.c_str(), 0755), 0);
  const std::string sProgram = sDir + "/" + kProgram;
  ASSERT_TRUE(WriteFile(sProgram, "#!/bin/sh\nexit 1\n"));
  ASSERT_EQ(chmod(sProgram.c_str(), 0755), 0);
  struct Case {
    const char* pcWhat;
    uint32_t uOwner;
    bool bAccepted;
  };
  const Case aCases[] = {{"root", 0, true},
                         {"the running user", uUser, true},
                         {"the program's owner", uProgramOwner, true},
                         {"the owner of the library's file", uLibraryOwner, true},
                         {"the overflow user", uOverflow, true},
                         {"another account", uOther, false}};
  for (const bool bFolder : {false, true}) {
    for (const Case& c : aCases) {
      SCOPED_TRACE(std::string(c.pcWhat) + (bFolder ? ", its folder" : ", the program"));
      ASSERT_EQ(chown(sProgram.c_str(), bFolder ? 0 : c.uOwner, 0), 0);
      ASSERT_EQ(chown(sDir.c_str(), bFolder ? c.uOwner : 0, 0), 0);
      std::string sResolved;
      const std::string sWhy = sHelperUnsafe(sProgram, &sResolved, vecOwners);
      EXPECT_EQ(sResolved, sProgram);
      if (c.bAccepted)
        EXPECT_EQ(sWhy, "");
      else if (bFolder)
        EXPECT_EQ(sWhy, "the folder " + sDir + " of the helper program " + sProgram + " is owned by user " +
                            std::to_string(c.uOwner) + ", neither root nor this user");
      else
        EXPECT_EQ(sWhy, "the helper program " + sProgram + " is owned by user " + std::to_string(c.uOwner) +
                            ", neither root nor this user");
    }
  }

  // The overflow user is no owner of the host's where this namespace maps
  // it (it is an account here, the first namespace's "nobody"), nor where
  // the map cannot be read; a new namespace that maps nothing yet does not.
  ASSERT_EQ(chown(sDir.c_str(), 0, 0), 0);
  ASSERT_EQ(chown(sProgram.c_str(), uOverflow, 0), 0);
  struct MapCase {
    const char* pcWhat;
    std::string sMap;
    bool bRead;
    bool bAccepted;
  };
  const MapCase aMaps[] = {
      {"the first namespace", "         0          0 4294967295\n", true, false},
      {"a map of several ranges that holds it", "0 1000 1\n1 100000 65536\n", true, false},
      {"a map of several ranges without it", "0 1000 1\n1 100000 4000\n", true, true},
      {"a map that cannot be read", "", false, false},
      {"a namespace that maps nothing yet", "", true, true},
  };
  for (const MapCase& c : aMaps) {
    SCOPED_TRACE(c.pcWhat);
    tHelperOwnerFacts t = tFacts;
    t.sUidMap = c.sMap;
    t.bUidMapRead = c.bRead;
    const std::vector<uint32_t> vec = vecHelperOwners(t);
    EXPECT_EQ(std::count(vec.begin(), vec.end(), uOverflow), c.bAccepted ? 1 : 0);
    EXPECT_EQ(sHelperUnsafe(sProgram, nullptr, vec).empty(), c.bAccepted);
  }
  // No overflow user to be read.
  for (const std::string& s : {std::string(""), std::string("x\n"), std::string("4203 1\n"),
                               std::string("99999999999\n")}) {
    tHelperOwnerFacts t = tFacts;
    t.sOverflowUid = s;
    EXPECT_EQ(vecHelperOwners(t), (std::vector<uint32_t>{0, uUser, uProgramOwner, uLibraryOwner})) << s;
  }
}

// This process's owners: its user, its program's file (the library's code
// lies in it), and the overflow user as /proc has it.
TEST(HelperOwners, ThisProcessTrustsItsUserAndItsProgramsOwner) {
  const tHelperOwnerFacts t = tHelperOwnerFactsOfThisProcess();
  EXPECT_EQ(t.uEuid, geteuid());
  char* pcExe = realpath("/proc/self/exe", nullptr);
  ASSERT_NE(pcExe, nullptr);
  const std::string sExe = pcExe;
  std::free(pcExe);
  EXPECT_EQ(t.vecProgramFiles, std::vector<std::string>{sExe});
  EXPECT_EQ(t.sOverflowUid, ReadFile("/proc/sys/kernel/overflowuid"));
  EXPECT_TRUE(t.bUidMapRead);
  EXPECT_EQ(t.sUidMap, ReadFile("/proc/self/uid_map"));
  struct stat tExe;
  ASSERT_EQ(stat(sExe.c_str(), &tExe), 0);
  const std::vector<uint32_t> vec = vecHelperOwners();
  for (const uint32_t u : {0u, static_cast<uint32_t>(geteuid()), static_cast<uint32_t>(tExe.st_uid)})
    EXPECT_NE(std::find(vec.begin(), vec.end(), u), vec.end()) << u;
}

// In a user namespace of an unprivileged user, the files of root (and of
// every account the namespace does not map) show as the overflow user:
// the helper of root's installation runs there as anywhere.
TEST_F(Helper, InAUserNamespaceRootsHelperRuns) {
  if (!UserNamespacesHere()) GTEST_SKIP() << "this system makes no user namespace for the tests";
  ExpectInForkedHost([]() {
    if (!EnterUserNamespace()) return 4;
    struct stat t;
    if (stat("/", &t) != 0 || t.st_uid == 0) return 1;
    ChelperProgram oHelper(kProgram, kVersion);
    std::string sWhy;
    if (!oHelper.bStart(&sWhy)) {
      std::fprintf(stderr, "%s\n", sWhy.c_str());
      return 2;
    }
    const tHelperResult r = oHelper.tRun("echo:inside", -1, Limits(), "the test's helper");
    return r.eOutcome == eHelperOutcome::kAnswered && r.sAnswer == "inside" ? 0 : 3;
  });
}

// A host whose standard descriptors are closed: the helper's socket and
// its keeper's pidfd go above them, and what the host writes to its
// standard error reaches no helper.
TEST_F(Helper, AHostWithoutStandardDescriptors) {
  ExpectInForkedHost([]() {
    close(0);
    close(1);
    close(2);
    ChelperProgram oHelper(kProgram, kVersion);
    for (int i = 0; i < 20; ++i) {
      const tHelperResult t = oHelper.tRun("say", -1, Limits(), "the test's helper");
      if (t.eOutcome != eHelperOutcome::kAnswered || t.sAnswer != "done say") return 1 + i;
      if (fcntl(0, F_GETFD) >= 0 || fcntl(1, F_GETFD) >= 0 || fcntl(2, F_GETFD) >= 0) return 50;
    }
    return 0;
  });
}

// The folders a helper is looked for in.  Under secure execution, the
// configured installation's only; else the one the variable names, only;
// else, for a program of the build tree, the installation's and then the
// build tree's; for any other, its own installation's and the configured
// one, never the build tree's.
TEST(HelperDirs, EachKindOfProgramLooksWhereItMay) {
  tHelperPlaces tBase;
  tBase.sBuildTree = "/work/build";
  tBase.sBuildDir = "/work/build/libexec/pomrix";
  tBase.sInstallDir = "/usr/local/libexec/pomrix";
  tBase.sFromBin = "../libexec/pomrix";
  struct Case {
    const char* pcWhat;
    std::string sVariable;
    bool bSecure;
    std::string sExe;
    std::vector<std::string> vecWant;
  };
  const std::vector<Case> vecCases = {
      {"of the build tree", "", false, "/work/build/tests/a_test",
       {"/usr/local/libexec/pomrix", "/work/build/libexec/pomrix"}},
      {"installed", "", false, "/usr/local/bin/pomrix2jpeg",
       {"/usr/local/bin/../libexec/pomrix", "/usr/local/libexec/pomrix"}},
      {"installed elsewhere", "", false, "/opt/p/bin/host", {"/opt/p/bin/../libexec/pomrix", "/usr/local/libexec/pomrix"}},
      {"beside the build tree", "", false, "/work/build2/host", {"/work/build2/../libexec/pomrix", "/usr/local/libexec/pomrix"}},
      {"with the variable", "/some/where", false, "/work/build/host", {"/some/where"}},
      {"setuid, with the variable", "/some/where", true, "/work/build/host", {"/usr/local/libexec/pomrix"}},
      {"setuid", "", true, "/usr/local/bin/host", {"/usr/local/libexec/pomrix"}},
  };
  for (const Case& c : vecCases) {
    SCOPED_TRACE(c.pcWhat);
    tHelperPlaces t = tBase;
    t.sVariable = c.sVariable;
    t.bSecure = c.bSecure;
    t.sExe = c.sExe;
    EXPECT_EQ(vecHelperDirs(t), c.vecWant);
  }
  tHelperPlaces tNone = tBase;
  tNone.bSecure = true;
  tNone.sInstallDir = "";
  EXPECT_TRUE(vecHelperDirs(tNone).empty());

  // This program runs from the build tree.
  {
    ScopedEnv oDir(kHelperDirVariable, "/some/where");
    EXPECT_EQ(vecHelperDirs(), std::vector<std::string>{"/some/where"});
  }
  ScopedEnv oNone(kHelperDirVariable, nullptr);
  const std::vector<std::string> vec = vecHelperDirs();
  ASSERT_EQ(vec.size(), 2u);
  EXPECT_EQ(vec[1], std::string(POMRIX_BINARY_DIR) + "/libexec/pomrix");
  EXPECT_FALSE(tHelperPlacesOfThisProcess().bSecure);
}

namespace {

// Whether this build's helpers run under their system-call filter: not in
// a build under the sanitizers, and only on x86-64 and AArch64.
bool FilterBuilt() {
#if defined(__x86_64__) || defined(__aarch64__)
  return !kSanitized;
#else
  return false;
#endif
}

const std::string kUnfilteredLine = "runs without its system-call filter";

}  // namespace

// Under its system-call filter (no new privileges, seccomp's filter mode)
// a job does its work as without it: it reads its descriptor, writes its
// messages, allocates, passes each limit and ends by a signal with the
// same outcome.  A call its work has no need of ends the job as by SIGSYS
// (told as a signal, the helper gone), and the next job has a new helper;
// a call by x86-64's x32 numbers ends the helper at once, without a note.
TEST_F(Helper, UnderItsFilterAJobDoesItsWorkAndNoMore) {
  if (!FilterBuilt()) GTEST_SKIP() << "this build's helpers run without the system-call filter";
  ChelperProgram oHelper(kProgram, kFiltered);
  const JobRun rFirst = Job(oHelper, "echo:filtered");
  if (rFirst.sOut.find(kUnfilteredLine) != std::string::npos) GTEST_SKIP() << rFirst.sOut;
  ASSERT_EQ(rFirst.tResult.sAnswer, "filtered");
  EXPECT_EQ(rFirst.sOut, "");
  const long lPid = oHelper.lPid();
  EXPECT_EQ(StatusField(lPid, "NoNewPrivs"), "1");
  EXPECT_EQ(StatusField(lPid, "Seccomp"), "2");

  TempDir dir;
  const std::string sFile = dir.file("job.txt");
  ASSERT_TRUE(WriteFile(sFile, "the file's bytes"));
  struct Case {
    std::string sRequest;
    eHelperOutcome eWant;
    int nSignal;
    std::string sAnswer;
    std::string sErr;
  };
  const auto Limited = [](int nCpu, long long llMemory, long long llStack, int nWall) {
    tHelperLimits t = Limits();
    t.nCpuSeconds = nCpu;
    t.llMemoryBytes = llMemory;
    t.llStackBytes = llStack;
    if (nWall > 0) t.nWallSeconds = nWall;
    return t;
  };
  const std::vector<std::pair<Case, tHelperLimits>> vecCases = {
      {{"read", eHelperOutcome::kAnswered, 0, "the file's bytes", ""}, Limits()},
      {{"say", eHelperOutcome::kAnswered, 0, "done say", "line 0\nline 1\nline 2\n"}, Limits()},
      {{"raw", eHelperOutcome::kAnswered, 0, "done raw", "through stderr\nstraight to descriptor 2\n"}, Limits()},
      {{"alloc:64", eHelperOutcome::kAnswered, 0, "y", ""}, Limits()},
      {{"long:3000", eHelperOutcome::kAnswered, 0, std::string(3000, 'l'), ""}, Limits()},
      {{"spin", eHelperOutcome::kAnswered, 0, "done spin", ""}, Limited(5, 0, 0, 0)},
      {{"nomemory", eHelperOutcome::kMemoryLimit, 0, "", ""}, Limits()},
      {{"throw", eHelperOutcome::kNoAnswer, 0, "", ""}, Limits()},
      {{"raise:" + std::to_string(SIGTERM), eHelperOutcome::kSignal, SIGTERM, "", ""}, Limits()},
      {{"abort", eHelperOutcome::kSignal, SIGABRT, "", ""}, Limits()},
      {{"deep:16384", eHelperOutcome::kSignal, SIGSEGV, "", ""}, Limited(0, 0, 1 << 20, 0)},
      {{"cpu", eHelperOutcome::kCpuLimit, SIGXCPU, "", ""}, Limited(1, 0, 0, 0)},
      {{"cpu", eHelperOutcome::kWallClock, 0, "", ""}, Limited(0, 0, 0, 1)},
      {{"alloc:512", eHelperOutcome::kMemoryLimit, 0, "", ""}, Limited(0, 64 << 20, 0, 0)},
  };
  for (const auto& c : vecCases) {
    SCOPED_TRACE(c.first.sRequest);
    const int nFd = open(sFile.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nFd, 0);
    tHelperLimits t = c.second;
    t.nAnswerBytes = 4000;
    const JobRun r = Job(oHelper, c.first.sRequest, t, nFd);
    close(nFd);
    EXPECT_EQ(r.tResult.eOutcome, c.first.eWant);
    EXPECT_EQ(r.tResult.nSignal, c.first.nSignal);
    EXPECT_EQ(r.tResult.sAnswer, c.first.sAnswer);
    EXPECT_EQ(r.sErr, c.first.sErr);
    EXPECT_EQ(r.sOut, "");
  }

  // Each call the work has no need of.
  for (const char* pcCall : {"open", "socket", "fork", "exec", "kill", "execmem", "prlimit", "write3"}) {
    SCOPED_TRACE(pcCall);
    ASSERT_EQ(Job(oHelper, "echo:before").tResult.sAnswer, "before");
    const long lBefore = oHelper.lPid();
    const JobRun r = Job(oHelper, std::string("call:") + pcCall);
    EXPECT_EQ(r.tResult.eOutcome, eHelperOutcome::kSignal);
    EXPECT_EQ(r.tResult.nSignal, SIGSYS);
    EXPECT_EQ(oHelper.lPid(), -1);
    EXPECT_TRUE(ProcessEndsWithin(lBefore, 60000));
    EXPECT_EQ(Job(oHelper, "echo:after").tResult.sAnswer, "after");
    EXPECT_NE(oHelper.lPid(), lBefore);
  }
#if defined(__x86_64__)
  const long lBefore = oHelper.lPid();
  EXPECT_EQ(Job(oHelper, "call:x32").tResult.eOutcome, eHelperOutcome::kNoAnswer);
  EXPECT_TRUE(ProcessEndsWithin(lBefore, 60000));
  EXPECT_EQ(Job(oHelper, "echo:after").tResult.sAnswer, "after");
#endif
  EXPECT_TRUE(NoChildLeft());
}

namespace {

// Makes this process's system, for itself and what it starts, one without
// seccomp's filters: the seccomp call unknown (ENOSYS), prctl's filter
// mode invalid (EINVAL), as on a kernel built without them.  0 when done.
int WithoutSeccompFilters() {
#if defined(__x86_64__) || defined(__aarch64__)
  const struct sock_filter atCalls[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_seccomp, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_prctl, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_SECCOMP, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog tProgram = {static_cast<unsigned short>(sizeof atCalls / sizeof atCalls[0]),
                                const_cast<struct sock_filter*>(atCalls)};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 1;
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &tProgram, 0, 0) == 0 ? 0 : 2;
#else
  return 3;
#endif
}

// Makes this process's system, for itself and what it starts, one whose
// pidfds keep no note of how their process ended, as before Linux 6.15
// (Debian 12, Ubuntu 22.04, RHEL 9): the pidfd's information request
// (ioctl type 0xFF, number 11) is unknown (ENOTTY).  0 when done.
int WithoutPidFdEndNotes() {
#if defined(__x86_64__) || defined(__aarch64__)
  const struct sock_filter atCalls[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args) + sizeof(uint64_t)),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xFFFF),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0xFF0B, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOTTY),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog tProgram = {static_cast<unsigned short>(sizeof atCalls / sizeof atCalls[0]),
                                const_cast<struct sock_filter*>(atCalls)};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 1;
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &tProgram, 0, 0) == 0 ? 0 : 2;
#else
  return 3;
#endif
}

size_t Count(const std::string& s, const std::string& sPart) {
  size_t n = 0;
  for (size_t i = s.find(sPart); i != std::string::npos; i = s.find(sPart, i + 1)) ++n;
  return n;
}

}  // namespace

// Where the system has no seccomp filters the helper does its jobs without
// one (a call the filter refuses is made), and the host says so once on
// its standard output, however many helpers it starts; a helper program
// that asks for no filter is not warned of.
TEST_F(Helper, WithoutSeccompTheHelperRunsUnfilteredAndTheHostSaysSoOnce) {
  if (!FilterBuilt()) GTEST_SKIP() << "this build's helpers run without the system-call filter";
  const int nCanFilter = WaitStatusOfChild([]() { return WithoutSeccompFilters(); });
  if (!WIFEXITED(nCanFilter) || WEXITSTATUS(nCanFilter) != 0)
    GTEST_SKIP() << "this process may not filter its own system calls";
  ExpectInForkedHost([]() {
    if (WithoutSeccompFilters() != 0) return 1;
    ChelperProgram oUnfiltered(kProgram, kVersion);
    if (Job(oUnfiltered, "echo:x").sOut != "") return 2;
    ChelperProgram oHelper(kProgram, kFiltered);
    const JobRun r = Job(oHelper, "call:open");
    if (r.tResult.sAnswer != "made") return 3;
    const std::string sLine = std::string("WARNING in ChelperProgram: the helper program ") + POMRIX_TEST_HELPER_DIR +
                              "/" + kProgram + " " + kUnfilteredLine +
                              ": the system has no seccomp filters (Invalid argument)!\n";
    if (r.sOut != sLine) return 4;
    // A new helper, after one that ended with its job: nothing more said.
    if (Job(oHelper, "raise:" + std::to_string(SIGTERM)).tResult.eOutcome != eHelperOutcome::kSignal) return 5;
    const JobRun rAgain = Job(oHelper, "call:socket");
    if (rAgain.tResult.sAnswer != "made" || Count(rAgain.sOut + rAgain.sErr, "WARNING") != 0) return 6;
    return 0;
  });
}

// Where the system keeps no note of how a helper without its keeper ended
// (pidfds before Linux 6.15), a helper that ends without a word during a
// job is taken as killed from outside, the likeliest end it does not tell
// of itself: it gets the job once more in a new helper, and ended so again
// the outcome says so.
TEST_F(Helper, WhereItsEndIsNotKnownAHelperThatEndsWithoutAWordGetsTheJobOnceMore) {
  const int nCanFilter = WaitStatusOfChild([]() { return WithoutPidFdEndNotes(); });
  if (!WIFEXITED(nCanFilter) || WEXITSTATUS(nCanFilter) != 0)
    GTEST_SKIP() << "this process may not filter its own system calls";
  TempDir dir;
  ExpectInForkedHost([&]() {
    if (WithoutPidFdEndNotes() != 0) return 1;
    ChelperProgram oHelper(kProgram, kVersion);
    const JobRun rOnce = Job(oHelper, "killonce:" + dir.file("killed"));
    if (rOnce.tResult.eOutcome != eHelperOutcome::kAnswered || rOnce.tResult.sAnswer != "after the kill") return 2;
    if (Job(oHelper, "selfkill").tResult.eOutcome != eHelperOutcome::kKilled) return 3;
    if (Job(oHelper, "echo:after").tResult.sAnswer != "after") return 4;
    return 0;
  });
}

// The one read of a whole message part, as both sides use it: the bytes of
// several sends, the socket's end before all came, the deadline, and the
// control data of each part handed to its taker, which may refuse it.
TEST(HelperWire, AReadTakesExactlyItsBytesByItsDeadline) {
  int an[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, an), 0);
  char ac[16] = {0};
  for (const char* pc : {"one", "two", "three"}) ASSERT_TRUE(helper_wire::bSendAll(an[1], pc, std::strlen(pc)));
  EXPECT_EQ(helper_wire::nReadExactly(an[0], ac, 11, 0), 1);
  EXPECT_EQ(std::string(ac, 11), "onetwothree");
  // Nothing comes: the deadline passes (and with none it would wait).
  EXPECT_EQ(helper_wire::nReadExactly(an[0], ac, 1, llMonotonicNs() + 50000000LL), -2);

  // A part with a descriptor: the taker has it (close-on-exec), and may
  // refuse the part.
  struct Taken {
    int nFd = -1;
    int nParts = 0;
    bool bRefuse = false;
  };
  const auto Take = [](struct msghdr& rMsg, void* pv) {
    Taken& t = *static_cast<Taken*>(pv);
    ++t.nParts;
    for (struct cmsghdr* p = CMSG_FIRSTHDR(&rMsg); p != nullptr; p = CMSG_NXTHDR(&rMsg, p))
      if (p->cmsg_level == SOL_SOCKET && p->cmsg_type == SCM_RIGHTS) std::memcpy(&t.nFd, CMSG_DATA(p), sizeof t.nFd);
    return !t.bRefuse;
  };
  const auto SendWithFd = [&](const char* pc, int nFd) {
    struct iovec tIo = {const_cast<char*>(pc), std::strlen(pc)};
    alignas(struct cmsghdr) char acControl[CMSG_SPACE(sizeof(int))] = {0};
    struct msghdr tMsg;
    std::memset(&tMsg, 0, sizeof tMsg);
    tMsg.msg_iov = &tIo;
    tMsg.msg_iovlen = 1;
    tMsg.msg_control = acControl;
    tMsg.msg_controllen = sizeof acControl;
    struct cmsghdr* p = CMSG_FIRSTHDR(&tMsg);
    p->cmsg_level = SOL_SOCKET;
    p->cmsg_type = SCM_RIGHTS;
    p->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(p), &nFd, sizeof nFd);
    return sendmsg(an[1], &tMsg, 0) == static_cast<ssize_t>(tIo.iov_len);
  };
  const int nFile = open("/dev/null", O_RDONLY);
  ASSERT_GE(nFile, 0);
  ASSERT_TRUE(SendWithFd("head", nFile));
  Taken t;
  EXPECT_EQ(helper_wire::nReadExactly(an[0], ac, 4, 0, Take, &t), 1);
  EXPECT_EQ(std::string(ac, 4), "head");
  EXPECT_EQ(t.nParts, 1);
  ASSERT_GE(t.nFd, 0);
  EXPECT_NE(fcntl(t.nFd, F_GETFD) & FD_CLOEXEC, 0);
  close(t.nFd);
  ASSERT_TRUE(SendWithFd("head", nFile));
  t = Taken();
  t.bRefuse = true;
  EXPECT_EQ(helper_wire::nReadExactly(an[0], ac, 4, 0, Take, &t), -1);
  if (t.nFd >= 0) close(t.nFd);
  // Without a taker, a descriptor sent along is not received.
  const int nOpen = pomrix_test::OpenDescriptors();
  ASSERT_TRUE(SendWithFd("body", nFile));
  EXPECT_EQ(helper_wire::nReadExactly(an[0], ac, 4, 0), 1);
  EXPECT_EQ(pomrix_test::OpenDescriptors(), nOpen);
  close(nFile);

  // The socket ends before all came.
  ASSERT_TRUE(helper_wire::bSendAll(an[1], "abc", 3));
  close(an[1]);
  EXPECT_EQ(helper_wire::nReadExactly(an[0], ac, 4, llMonotonicNs() + 10000000000LL), 0);
  close(an[0]);
}
