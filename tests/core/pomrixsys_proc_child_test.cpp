// Work of this program in a child process under limits (tRunInChild): the
// answer, the messages passed on and cut, each limit, a death by signal,
// the signal dispositions the child starts with, SIGCHLD, and the
// temporary copies of the caller, which the child never removes; a child
// that does one job after another (CchildWorker): its descriptors, each
// job's limits, the replacement of a child that ended, a forked process.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "pomrixmem.h"
#include "pomrixsanitize.h"
#include "pomrixsys.h"
#include "test_support.h"

using pomrix_test::FileExists;
using pomrix_test::RunProgram;
using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;
using pomrix_test::WriteFile;

namespace {

bool NoChildLeft() {
  int nStatus = 0;
  return waitpid(-1, &nStatus, WNOHANG) == -1 && errno == ECHILD;
}

tChildLimits Limits() {
  tChildLimits t;
  t.nWallSeconds = 120;  // a stuck test ends
  return t;
}

struct ChildRun {
  tChildResult tResult;
  std::string sOut, sErr;  // what this process wrote on its standard streams
};

// A run in a child with what this process wrote meanwhile; pcPending is
// output of this process not yet flushed, to be written once, before the
// child's.
ChildRun Capture(const std::function<tChildResult()>& fnRun, const char* pcPending = "") {
  ChildRun r;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::printf("%s", pcPending);
  r.tResult = fnRun();
  std::fflush(stdout);
  std::fflush(stderr);
  r.sErr = testing::internal::GetCapturedStderr();
  r.sOut = testing::internal::GetCapturedStdout();
  return r;
}

ChildRun RunCaptured(const std::function<std::string()>& fn, const tChildLimits& rLimits,
                     const char* pcPending = "") {
  return Capture([&]() { return tRunInChild(fn, rLimits, "the test's child"); }, pcPending);
}

// Recurses through nLevels frames of 1 KiB each.
int Deep(int nLevels) {
  volatile char ac[1024];
  ac[0] = static_cast<char>(nLevels);
  if (nLevels <= 0) return ac[0];
  return Deep(nLevels - 1) + ac[0];
}

int g_nHandled = 0;
void Handler(int) { ++g_nHandled; }

// Sets an action for one test and puts the one before back.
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

}  // namespace

TEST(RunInChild, TheAnswerComesBackWholeAndTheMessagesInTheirStreams) {
  const std::string sBytes = std::string("answer\0with\nbytes\xff", 18) + std::string(3000, 'a');
  tChildLimits t = Limits();
  const ChildRun r = RunCaptured(
      [&]() {
        std::printf("to standard output\n");
        std::fprintf(stderr, "to standard error\n");
        return sBytes;
      },
      t, "pending before the child; ");
  EXPECT_EQ(r.tResult.eOutcome, eChildOutcome::kAnswered);
  EXPECT_EQ(r.tResult.sAnswer, sBytes);
  EXPECT_EQ(r.sOut, "pending before the child; to standard output\n");
  EXPECT_EQ(r.sErr, "to standard error\n");
  EXPECT_EQ(r.tResult.allCutBytes[0] + r.tResult.allCutBytes[1], 0);
  EXPECT_TRUE(NoChildLeft());

  // An answer longer than allowed is no answer; so is an exit without one,
  // and an exception.
  t.nAnswerBytes = 10;
  EXPECT_EQ(RunCaptured([]() { return std::string(11, 'x'); }, t).tResult.eOutcome,
            eChildOutcome::kNoAnswer);
  EXPECT_EQ(RunCaptured([]() { return std::string(10, 'x'); }, t).tResult.sAnswer, std::string(10, 'x'));
  const ChildRun rExit = RunCaptured([]() -> std::string { _exit(3); }, t);
  EXPECT_EQ(rExit.tResult.eOutcome, eChildOutcome::kNoAnswer);
  EXPECT_EQ(rExit.tResult.nExit, 3);
  const ChildRun rThrow = RunCaptured([]() -> std::string { throw std::runtime_error("x"); }, t);
  EXPECT_EQ(rThrow.tResult.eOutcome, eChildOutcome::kNoAnswer);
  EXPECT_EQ(rThrow.tResult.nExit, 1);
  EXPECT_TRUE(NoChildLeft());
}

// Megabytes of messages: the first lines (or bytes) of each stream pass,
// then one line says how much more there was; the answer still comes.
TEST(RunInChild, MessagesAreCutAfterTheirLimitWithOneLineOfWhatWasLeft) {
  tChildLimits t = Limits();
  t.nMessageLines = 5;
  t.nMessageBytes = 1000;
  const ChildRun r = RunCaptured(
      []() {
        for (int i = 0; i < 200000; ++i) std::fprintf(stderr, "message number %d\n", i);
        std::string sLong(5000, 'x');
        std::printf("%s", sLong.c_str());
        return std::string("done");
      },
      t);
  EXPECT_EQ(r.tResult.eOutcome, eChildOutcome::kAnswered);
  EXPECT_EQ(r.tResult.sAnswer, "done");
  // Standard error: five whole lines, then the count of the other lines.
  std::string sErrWant;
  long long llCutBytes = 0;
  for (int i = 0; i < 200000; ++i) {
    const std::string s = "message number " + std::to_string(i) + "\n";
    if (i < 5) sErrWant += s;
    else llCutBytes += static_cast<long long>(s.size());
  }
  sErrWant += "... 199995 more lines (" + std::to_string(llCutBytes) +
              " bytes) of messages from the test's child not shown\n";
  EXPECT_EQ(r.sErr, sErrWant);
  EXPECT_EQ(r.tResult.allCutLines[1], 199995);
  EXPECT_EQ(r.tResult.allCutBytes[1], llCutBytes);
  // Standard output: 1000 bytes of one line without an end, then the line.
  EXPECT_EQ(r.sOut, std::string(1000, 'x') +
                        "\n... 1 more lines (4000 bytes) of messages from the test's child not shown\n");
}

// A death by any signal is told with its number; the child starts with
// every signal at its default and none blocked, whatever this process set.
TEST(RunInChild, ADeathBySignalIsToldAndTheChildStartsWithDefaults) {
  ScopedAction oHandled(SIGUSR1, Handler);
  ScopedAction oIgnored(SIGHUP, SIG_IGN);
  sigset_t tBlock, tBefore;
  sigemptyset(&tBlock);
  sigaddset(&tBlock, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &tBlock, &tBefore), 0);
  g_nHandled = 0;
  for (int nSignal : {SIGSEGV, SIGABRT, SIGTERM, SIGUSR1, SIGHUP, SIGUSR2, SIGPIPE}) {
    SCOPED_TRACE(strsignal(nSignal));
    const ChildRun r = RunCaptured(
        [nSignal]() {
          raise(nSignal);
          return std::string("lived on");
        },
        Limits());
    EXPECT_EQ(r.tResult.eOutcome, eChildOutcome::kSignal);
    EXPECT_EQ(r.tResult.nSignal, nSignal);
    EXPECT_TRUE(r.tResult.sAnswer.empty());
  }
  pthread_sigmask(SIG_SETMASK, &tBefore, nullptr);
  EXPECT_EQ(g_nHandled, 0);
  EXPECT_TRUE(NoChildLeft());
}

// Each limit: CPU time, memory, stack and wall-clock time; the child is
// reaped every time.
TEST(RunInChild, EachLimitEndsTheChildAndSaysWhich) {
  tChildLimits t = Limits();
  t.nCpuSeconds = 1;
  const ChildRun rCpu = RunCaptured(
      []() {
        volatile unsigned long long u = 0;
        for (;;) u = u + 1;
        return std::string();
      },
      t);
  EXPECT_EQ(rCpu.tResult.eOutcome, eChildOutcome::kCpuLimit);

  t = Limits();
  t.llStackBytes = 1 << 20;
  const ChildRun rStack = RunCaptured([]() { return std::to_string(Deep(16 * 1024)); }, t);
  EXPECT_EQ(rStack.tResult.eOutcome, eChildOutcome::kSignal);
  EXPECT_EQ(rStack.tResult.nSignal, SIGSEGV);
  // Within the limit the same work answers.
  EXPECT_EQ(RunCaptured([]() { return std::to_string(Deep(256)); }, t).tResult.eOutcome,
            eChildOutcome::kAnswered);

  t = Limits();
  t.nWallSeconds = 1;
  const ChildRun rWall = RunCaptured(
      []() {
        for (;;) pause();
        return std::string();
      },
      t);
  EXPECT_EQ(rWall.tResult.eOutcome, eChildOutcome::kWallClock);
  EXPECT_TRUE(NoChildLeft());

  if (kAddressSanitizer) GTEST_SKIP() << "no address-space limit under AddressSanitizer";
  t = Limits();
  t.llMemoryBytes = 64 << 20;
  const ChildRun rMemory = RunCaptured(
      []() {
        std::vector<char> vec(size_t(512) << 20, 'x');
        return std::string(1, vec[vec.size() / 2]);
      },
      t);
  EXPECT_EQ(rMemory.tResult.eOutcome, eChildOutcome::kMemoryLimit);
  EXPECT_EQ(RunCaptured([]() { return std::string(size_t(16) << 20, 'y').substr(0, 1); }, t)
                .tResult.sAnswer,
            "y");
  EXPECT_TRUE(NoChildLeft());
}

// Whatever SIGCHLD is set to, the child's end is had, and the caller's
// action is back afterwards.
TEST(RunInChild, TheChildsEndWhateverSigchldIs) {
  for (int nFlags : {0, SA_NOCLDWAIT}) {
    ScopedAction oIgnored(SIGCHLD, SIG_IGN, nFlags);
    const ChildRun r = RunCaptured([]() { return std::string("kept"); }, Limits());
    EXPECT_EQ(r.tResult.eOutcome, eChildOutcome::kAnswered);
    EXPECT_EQ(r.tResult.sAnswer, "kept");
    const ChildRun rSignal = RunCaptured([]() { raise(SIGSEGV); return std::string(); }, Limits());
    EXPECT_EQ(rSignal.tResult.eOutcome, eChildOutcome::kSignal);
    struct sigaction tNow;
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &tNow), 0);
    EXPECT_EQ(tNow.sa_handler, SIG_IGN);
    EXPECT_EQ(tNow.sa_flags & SA_NOCLDWAIT, nFlags);
  }
  EXPECT_TRUE(NoChildLeft());
}

// The caller's temporary copies, which its signal handler removes, stay
// when a signal that would remove them ends the child; the caller still
// removes them.
TEST(RunInChild, TheCallersTemporaryCopiesStay) {
  TempDir dir, tmp;
  ScopedEnv oTmpDir("TMPDIR", tmp.path().c_str());
  const std::string sPlain = dir.file("f.img");
  ASSERT_TRUE(WriteFile(sPlain, std::string(5000, 'p')));
  std::string sPacked;
  ASSERT_EQ(RunProgram({"gzip", "-c", sPlain}, &sPacked), 0);
  ASSERT_TRUE(WriteFile(sPlain + ".gz", sPacked));
  std::string sCopy;
  {
    CunpackedCopy oCopy(Cstring((sPlain + ".gz").c_str()), CunpackedCopy::kGzip);
    ASSERT_EQ(oCopy.eUnpack(), CunpackedCopy::eUnpacked);
    sCopy = oCopy.sCopyName().string();
    ASSERT_TRUE(FileExists(sCopy));
    for (int nSignal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
      SCOPED_TRACE(strsignal(nSignal));
      const ChildRun r = RunCaptured(
          [nSignal]() {
            raise(nSignal);
            return std::string();
          },
          Limits());
      EXPECT_EQ(r.tResult.eOutcome, eChildOutcome::kSignal);
      EXPECT_EQ(r.tResult.nSignal, nSignal);
      EXPECT_TRUE(FileExists(sCopy));
    }
  }
  EXPECT_FALSE(FileExists(sCopy));
}

// An image's buffer, mapped on its own, is not in the child's copy of this
// process (its fork costs no more for it); a small block is.
TEST(RunInChild, ImageBuffersAreNotInTheChildsCopy) {
  if (kAddressSanitizer) GTEST_SKIP() << "every block comes from the heap under AddressSanitizer";
  const size_t nLarge = size_t(24) << 20, nSmall = 1000;
  char* pcLarge = static_cast<char*>(pvAllocZeroedBlock(nLarge));
  char* pcSmall = static_cast<char*>(pvAllocZeroedBlock(nSmall));
  pcLarge[nLarge / 2] = 'L';
  pcSmall[nSmall / 2] = 'S';
  const ChildRun rSmall = RunCaptured([&]() { return std::string(1, pcSmall[nSmall / 2]); }, Limits());
  EXPECT_EQ(rSmall.tResult.sAnswer, "S");
  const ChildRun rLarge = RunCaptured([&]() { return std::string(1, pcLarge[nLarge / 2]); }, Limits());
  EXPECT_EQ(rLarge.tResult.eOutcome, eChildOutcome::kSignal);
  EXPECT_EQ(rLarge.tResult.nSignal, SIGSEGV);
  EXPECT_EQ(pcLarge[nLarge / 2], 'L');
  vFreeZeroedBlock(pcLarge, nLarge);
  vFreeZeroedBlock(pcSmall, nSmall);
}

namespace {

// The descriptors a process has open, by number.
std::vector<int> OpenDescriptorsOf(long lPid) {
  std::vector<int> an;
  const std::string sDir = "/proc/" + std::to_string(lPid) + "/fd";
  if (DIR* pDir = opendir(sDir.c_str())) {
    while (const dirent* p = readdir(pDir))
      if (p->d_name[0] != '.') an.push_back(std::atoi(p->d_name));
    closedir(pDir);
  }
  std::sort(an.begin(), an.end());
  return an;
}

ChildRun RunJob(CchildWorker& rWorker, const std::string& sRequest, int nFd = -1) {
  return Capture([&]() { return rWorker.tRun(sRequest, nFd, "the test's worker"); });
}

// Whether a child of this process has ended (and waits to be reaped).
bool Ended(long lPid) {
  std::FILE* p = std::fopen(("/proc/" + std::to_string(lPid) + "/stat").c_str(), "r");
  if (p == nullptr) return true;
  char acState = '?';
  const int n = std::fscanf(p, "%*d (%*[^)]) %c", &acState);
  std::fclose(p);
  return n == 1 && acState == 'Z';
}

// Spends about dSeconds of CPU time.
void Spin(double dSeconds) {
  const std::clock_t tEnd = std::clock() + static_cast<std::clock_t>(dSeconds * CLOCKS_PER_SEC);
  volatile unsigned long long u = 0;
  while (std::clock() < tEnd) u = u + 1;
}

// A worker's jobs: "read" answers the first bytes of the descriptor given,
// "leave" opens a file and leaves it open, "spin" spends 0.6 s of CPU
// time, "crash" ends by SIGSEGV, "say" writes three lines of messages.
CchildWorker::tJob TestJob() {
  return [](const std::string& sRequest, int nFd) -> std::string {
    if (sRequest == "read") {
      char ac[64] = {0};
      const ssize_t n = pread(nFd, ac, sizeof ac, 0);
      close(nFd);
      return std::string(ac, n > 0 ? static_cast<size_t>(n) : 0);
    }
    if (sRequest == "leave") return std::to_string(open("/dev/null", O_RDONLY));
    if (sRequest == "spin") Spin(0.6);
    if (sRequest == "crash") raise(SIGSEGV);
    if (sRequest == "say")
      for (int i = 0; i < 3; ++i) std::fprintf(stderr, "line %d\n", i);
    return "done " + sRequest;
  };
}

}  // namespace

// One child does job after job: each gets its request and its descriptor,
// holds none of this process's other descriptors, and what a job leaves
// open is closed after it.
TEST(ChildWorker, OneChildDoesJobAfterJobWithTheDescriptorsItIsGiven) {
  TempDir dir;
  const std::string sFile = dir.file("job.txt");
  ASSERT_TRUE(WriteFile(sFile, "the file's bytes"));
  int anHeld[2];
  ASSERT_EQ(pipe(anHeld), 0);  // open in this process before the child starts
  CchildWorker oWorker(TestJob(), Limits());
  ASSERT_TRUE(oWorker.bStart());
  const long lPid = oWorker.lPid();
  ASSERT_GT(lPid, 0);
  EXPECT_EQ(RunJob(oWorker, "first").tResult.sAnswer, "done first");
  EXPECT_EQ(OpenDescriptorsOf(lPid), (std::vector<int>{0, 1, 2, 3}));
  for (int i = 0; i < 50; ++i) {
    const int nFd = open(sFile.c_str(), O_RDONLY);
    ASSERT_GE(nFd, 0);
    const ChildRun r = RunJob(oWorker, "read", nFd);
    close(nFd);
    ASSERT_EQ(r.tResult.eOutcome, eChildOutcome::kAnswered);
    EXPECT_EQ(r.tResult.sAnswer, "the file's bytes");
    EXPECT_EQ(RunJob(oWorker, "leave").tResult.sAnswer, "4");
  }
  EXPECT_EQ(oWorker.lPid(), lPid);
  EXPECT_EQ(OpenDescriptorsOf(lPid), (std::vector<int>{0, 1, 2, 3}));
  close(anHeld[0]);
  close(anHeld[1]);
  oWorker.vStop();
  EXPECT_EQ(oWorker.lPid(), -1);
  EXPECT_TRUE(NoChildLeft());
}

// Each job has the CPU time and the messages of the limits afresh; a job
// that ends its child is told, and the next job has a new child.
TEST(ChildWorker, EachJobHasItsOwnLimitsAndAnEndedChildIsReplaced) {
  tChildLimits t = Limits();
  t.nCpuSeconds = 1;
  t.nMessageLines = 2;
  CchildWorker oWorker(TestJob(), t);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(RunJob(oWorker, "spin").tResult.eOutcome, eChildOutcome::kAnswered);
  const long lPid = oWorker.lPid();
  for (int i = 0; i < 2; ++i) {
    const ChildRun r = RunJob(oWorker, "say");
    EXPECT_EQ(r.sErr, "line 0\nline 1\n... 1 more lines (7 bytes) of messages from the test's worker not shown\n");
  }
  EXPECT_EQ(oWorker.lPid(), lPid);
  const ChildRun rCrash = RunJob(oWorker, "crash");
  EXPECT_EQ(rCrash.tResult.eOutcome, eChildOutcome::kSignal);
  EXPECT_EQ(rCrash.tResult.nSignal, SIGSEGV);
  EXPECT_EQ(oWorker.lPid(), -1);
  EXPECT_EQ(RunJob(oWorker, "again").tResult.sAnswer, "done again");
  EXPECT_NE(oWorker.lPid(), lPid);
  // A child that ended between jobs is replaced too.
  const long lEnded = oWorker.lPid();
  kill(static_cast<pid_t>(lEnded), SIGKILL);
  for (int i = 0; i < 2000 && !Ended(lEnded); ++i) usleep(1000);
  EXPECT_EQ(RunJob(oWorker, "after").tResult.sAnswer, "done after");
  oWorker.vStop();
  EXPECT_TRUE(NoChildLeft());
}

// A process made by fork from this one has no use of its child: stopping
// the worker there leaves this process's child running.
TEST(ChildWorker, AForkedProcessLeavesTheChildAlone) {
  CchildWorker oWorker(TestJob(), Limits());
  ASSERT_TRUE(oWorker.bStart());
  const long lPid = oWorker.lPid();
  const pid_t nPid = fork();
  if (nPid == 0) {
    oWorker.vStop();
    _exit(oWorker.lPid() == -1 ? 0 : 1);
  }
  int nStatus = -1;
  ASSERT_EQ(waitpid(nPid, &nStatus, 0), nPid);
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
  EXPECT_EQ(RunJob(oWorker, "x").tResult.sAnswer, "done x");
  EXPECT_EQ(oWorker.lPid(), lPid);
}
