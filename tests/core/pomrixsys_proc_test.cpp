// Child processes, killing a process tree, waits, time and date texts, the
// X display setting, the network address, the debug file and the banner.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pomrixsys.h"
#include "pomrixversion.h"
#include "test_support.h"

using pomrix_test::FileExists;
using pomrix_test::NoChildLeft;
using pomrix_test::ProcessEnded;
using pomrix_test::ProcessEndsWithin;
using pomrix_test::ReadFile;
using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;
using pomrix_test::WriteFile;

namespace {

std::string S(const Cstring& s) { return std::string(s.string(), s.length()); }

// Writes an executable shell script.
void WriteScript(const std::string& path, const std::string& body) {
  ASSERT_TRUE(WriteFile(path, "#!/bin/sh\n" + body));
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

// Number of entries of a directory.
int CountEntries(const std::string& dir) {
  int n = 0;
  std::vector<std::string> argv = {"ls", "-A", dir};
  std::string out;
  pomrix_test::RunProgram(argv, &out);
  for (char c : out)
    if (c == '\n') ++n;
  return n;
}

// ------------------------------------------------------------ child helper

TEST(RunProgram, EveryElementIsOneArgument) {
  TempDir tmp;
  const std::string sShow = tmp.file("show");
  // Prints the argument count, then each argument in brackets.
  WriteScript(sShow, "printf '%s\\n' \"$#\"\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
  const std::string sOut = tmp.file("out.txt");
  const std::string sMarker = tmp.file("marker");
  const std::vector<std::string> asArgv = {
      sShow, "name with blanks.img", "a;touch " + sMarker, "-rf", "$(HOME) `id` *", ""};
  ASSERT_EQ(nRunProgram(asArgv, sOut.c_str()), 0);
  EXPECT_EQ(ReadFile(sOut),
            "5\n[name with blanks.img]\n[a;touch " + sMarker + "]\n[-rf]\n[$(HOME) `id` *]\n[]\n");
  EXPECT_FALSE(FileExists(sMarker));
}

TEST(RunProgram, ExitStatusAndFailures) {
  TempDir tmp;
  EXPECT_EQ(nRunProgram({"sh", "-c", "exit 0"}), 0);
  EXPECT_EQ(nRunProgram({"sh", "-c", "exit 3"}), 3);
  EXPECT_EQ(nRunProgram({"sh", "-c", "kill -9 $$"}), 128 + 9);
  EXPECT_EQ(nRunProgram({}), -1);
  EXPECT_EQ(nRunProgram({""}), -1);
  EXPECT_EQ(nRunProgram({tmp.file("no-such-program")}), -1);
  {
    ScopedEnv path("PATH", tmp.path().c_str());
    EXPECT_EQ(nRunProgram({"sh", "-c", "exit 0"}), -1);  // not on PATH
  }
  // Output into a directory that does not exist: not started.
  EXPECT_EQ(nRunProgram({"sh", "-c", "exit 0"}, tmp.file("none/out").c_str()), -1);
  // Input from a missing file: not started.
  EXPECT_EQ(nRunProgram({"cat"}, nullptr, false, tmp.file("missing").c_str()), -1);
}

TEST(RunProgram, Redirections) {
  TempDir tmp;
  const std::string sOut = tmp.file("out");
  // An existing file is truncated; standard error stays apart unless asked.
  ASSERT_TRUE(WriteFile(sOut, "old text that is longer than the new one\n"));
  ASSERT_EQ(nRunProgram({"sh", "-c", "echo out; echo err 1>&2"}, sOut.c_str()), 0);
  EXPECT_EQ(ReadFile(sOut), "out\n");
  ASSERT_EQ(nRunProgram({"sh", "-c", "echo out; echo err 1>&2"}, sOut.c_str(), true), 0);
  EXPECT_EQ(ReadFile(sOut), "out\nerr\n");

  // A new output file is private.
  const std::string sNew = tmp.file("new");
  ASSERT_EQ(nRunProgram({"sh", "-c", "echo x"}, sNew.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(sNew.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Standard input from a file, binary bytes intact.
  const std::string sIn = tmp.file("in");
  const std::string sBytes("a\0b\nc\xff", 6);
  ASSERT_TRUE(WriteFile(sIn, sBytes));
  ASSERT_EQ(nRunProgram({"cat"}, sOut.c_str(), false, sIn.c_str()), 0);
  EXPECT_EQ(ReadFile(sOut), sBytes);

  // A symbolic link planted under the output name is not followed.
  const std::string sVictim = tmp.file("victim");
  const std::string sLink = tmp.file("link");
  ASSERT_TRUE(WriteFile(sVictim, "keep"));
  ASSERT_EQ(symlink(sVictim.c_str(), sLink.c_str()), 0);
  EXPECT_EQ(nRunProgram({"sh", "-c", "echo overwritten"}, sLink.c_str()), -1);
  EXPECT_EQ(ReadFile(sVictim), "keep");
}

// Bytes of a repeating pattern that is not a multiple of any piece size.
std::string Pattern(size_t nBytes) {
  std::string s(nBytes, '\0');
  for (size_t i = 0; i < nBytes; ++i) s[i] = static_cast<char>((i * 131) % 251);
  return s;
}

// The process id a child wrote into the file (0 when there is none).
pid_t PidFrom(const std::string& sFile) { return static_cast<pid_t>(atol(ReadFile(sFile).c_str())); }

TEST(RunProgram, BoundedOutputIsCompleteUpToTheLimit) {
  TempDir tmp;
  // More than the copy's piece and the pipe's size, in an odd length.
  const std::string sBig = Pattern((size_t(3) << 20) + 7);
  const std::string sBigFile = tmp.file("big");
  ASSERT_TRUE(WriteFile(sBigFile, sBig));
  const long long llBig = static_cast<long long>(sBig.size());
  struct Case {
    std::vector<std::string> asArgv;
    bool bStderrToo;
    long long llLimit;
    int nResult;
    std::string sFile;  // the output file afterwards (complete cases only)
  } aCases[] = {
      {{"cat", sBigFile}, false, llBig, 0, sBig},
      {{"cat", sBigFile}, false, llBig + 1000, 0, sBig},
      {{"cat", sBigFile}, false, llBig - 1, kRunProgramOverLimit, ""},
      {{"sh", "-c", "exit 0"}, false, 0, 0, ""},
      {{"printf", "x"}, false, 0, kRunProgramOverLimit, ""},
      {{"printf", "abc"}, false, 3, 0, "abc"},
      {{"printf", "abcd"}, false, 3, kRunProgramOverLimit, ""},
      // The exit status and an early death come through as without a limit.
      {{"sh", "-c", "printf abc; exit 3"}, false, 3, 3, "abc"},
      {{"sh", "-c", "printf ab; kill -9 $$"}, false, 10, 128 + 9, "ab"},
      // Standard error, when it goes to the file, counts too.
      {{"sh", "-c", "printf ab; printf cd 1>&2"}, true, 4, 0, "abcd"},
      {{"sh", "-c", "printf ab; printf cd 1>&2"}, true, 3, kRunProgramOverLimit, ""},
      // A child that closes its output and goes on working is still waited for.
      {{"sh", "-c", "printf ab; exec >&-; sleep 0.2; exit 7"}, false, 2, 7, "ab"},
  };
  const std::string sOut = tmp.file("out");
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.asArgv.back() + " limit " + std::to_string(c.llLimit));
    ASSERT_TRUE(WriteFile(sOut, "old text that is longer than the new one\n"));
    EXPECT_EQ(nRunProgram(c.asArgv, sOut.c_str(), c.bStderrToo, nullptr, c.llLimit), c.nResult);
    const std::string sGot = ReadFile(sOut);
    if (c.nResult == kRunProgramOverLimit) {
      // At most the limit, and only what the child wrote.
      EXPECT_LE(static_cast<long long>(sGot.size()), c.llLimit);
      if (c.asArgv[0] == "cat") {
        EXPECT_TRUE(sGot == sBig.substr(0, sGot.size()));
      }
    } else {
      EXPECT_EQ(sGot.size(), c.sFile.size());
      EXPECT_TRUE(sGot == c.sFile);
    }
    EXPECT_TRUE(NoChildLeft());
  }
  // A limit without an output file changes nothing.
  EXPECT_EQ(nRunProgram({"sh", "-c", "exit 5"}, nullptr, false, nullptr, 0), 5);
}

TEST(RunProgram, OverTheLimitStopsTheChildOnly) {
  TempDir tmp;
  const std::string sOut = tmp.file("out");
  const std::string sPid = tmp.file("pid");
  const std::string sSleeper = tmp.file("sleeper");
  // An endless output: the call ends only because the child is stopped.
  ASSERT_EQ(nRunProgram({"sh", "-c", "echo $$ > \"$0\"; exec cat /dev/zero", sPid},
                        sOut.c_str(), false, nullptr, 5000000),
            kRunProgramOverLimit);
  const pid_t nChild = PidFrom(sPid);
  ASSERT_GT(nChild, 1);
  // Reaped: the id is gone (or, should the system have given it out again
  // at once, it is another program's).
  if (kill(nChild, 0) == 0)
    EXPECT_EQ(ReadFile("/proc/" + std::to_string(nChild) + "/stat").find(" (cat) "), std::string::npos);
  else
    EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(NoChildLeft());
  EXPECT_LE(ReadFile(sOut).size(), 5000000u);

  // A process the child started is left alone, though it holds the pipe.
  ASSERT_EQ(nRunProgram({"sh", "-c", "sleep 60 & echo $! > \"$0\"; exec cat /dev/zero", sSleeper},
                        sOut.c_str(), false, nullptr, 100000),
            kRunProgramOverLimit);
  const pid_t nSleeper = PidFrom(sSleeper);
  ASSERT_GT(nSleeper, 1);
  EXPECT_EQ(kill(nSleeper, 0), 0);
  EXPECT_TRUE(NoChildLeft());

  // Nor does such a process hold the call up when the child ends within
  // the limit: the call returns while the sleeper still runs.
  ASSERT_EQ(nRunProgram({"sh", "-c", "sleep 60 & echo $! > \"$0\"; printf done", sPid},
                        sOut.c_str(), false, nullptr, 100),
            0);
  const pid_t nSleeper2 = PidFrom(sPid);
  ASSERT_GT(nSleeper2, 1);
  EXPECT_EQ(kill(nSleeper2, 0), 0);
  EXPECT_EQ(ReadFile(sOut), "done");
  EXPECT_TRUE(NoChildLeft());
  kill(nSleeper, SIGKILL);
  kill(nSleeper2, SIGKILL);
}

TEST(RunProgram, BoundedOutputKeepsItsDescriptorsAndSignals) {
  TempDir tmp;
  // The child sees the pipe once, as its standard output, and not the file
  // that the parent writes.
  const std::string sOut = tmp.file("out");
  ASSERT_EQ(nRunProgram({"sh", "-c",
                         "cd /proc/$$/fd && for f in *; do echo \"$f $(readlink $f)\"; done"},
                        sOut.c_str(), false, nullptr, 100000),
            0);
  const std::string sListing = ReadFile(sOut);
  std::string sStdout;
  std::vector<std::string> asTargets;
  size_t nStart = 0;
  while (nStart < sListing.size()) {
    size_t nEnd = sListing.find('\n', nStart);
    if (nEnd == std::string::npos) nEnd = sListing.size();
    const std::string sLine = sListing.substr(nStart, nEnd - nStart);
    nStart = nEnd + 1;
    const size_t nBlank = sLine.find(' ');
    if (nBlank == std::string::npos) continue;
    if (sLine.substr(0, nBlank) == "1") sStdout = sLine.substr(nBlank + 1);
    asTargets.push_back(sLine.substr(nBlank + 1));
  }
  ASSERT_EQ(sStdout.compare(0, 5, "pipe:"), 0) << sListing;
  EXPECT_EQ(std::count(asTargets.begin(), asTargets.end(), sStdout), 1) << sListing;
  EXPECT_EQ(sListing.find(sOut), std::string::npos) << sListing;

  // An output that stops taking data (a FIFO whose reader leaves) fails
  // the call without SIGPIPE ending this process; the child is stopped.
  const std::string sFifo = tmp.file("fifo");
  ASSERT_EQ(mkfifo(sFifo.c_str(), 0600), 0);
  const std::string sBigFile = tmp.file("big");
  ASSERT_TRUE(WriteFile(sBigFile, Pattern(size_t(4) << 20)));
  const pid_t nReader = fork();
  ASSERT_GE(nReader, 0);
  if (nReader == 0) {
    const int nFd = open(sFifo.c_str(), O_RDONLY);
    char c;
    if (nFd >= 0 && read(nFd, &c, 1) == 1) _exit(0);
    _exit(1);
  }
  EXPECT_EQ(nRunProgram({"cat", sBigFile}, sFifo.c_str(), false, nullptr, 1LL << 30), -1);
  int nStatus = 0;
  ASSERT_EQ(waitpid(nReader, &nStatus, 0), nReader);
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
  EXPECT_TRUE(NoChildLeft());
  sigset_t tPending, tMask;
  ASSERT_EQ(sigpending(&tPending), 0);
  EXPECT_EQ(sigismember(&tPending, SIGPIPE), 0);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &tMask), 0);
  EXPECT_EQ(sigismember(&tMask, SIGPIPE), 0);

  // Signals that interrupt the waits and transfers of the copy (a handler
  // without SA_RESTART, every millisecond) lose nothing.
  struct sigaction tTick, tOldTick;
  std::memset(&tTick, 0, sizeof tTick);
  tTick.sa_handler = [](int) {};
  sigemptyset(&tTick.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &tTick, &tOldTick), 0);
  struct itimerval tEvery = {{0, 1000}, {0, 1000}}, tOff = {{0, 0}, {0, 0}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &tEvery, nullptr), 0);
  const int nResult = nRunProgram({"sh", "-c", "cat \"$0\"; sleep 0.2; cat \"$0\"", sBigFile},
                                  sOut.c_str(), false, nullptr, 8LL << 20);
  setitimer(ITIMER_REAL, &tOff, nullptr);
  sigaction(SIGALRM, &tOldTick, nullptr);
  EXPECT_EQ(nResult, 0);
  const std::string sTwice = ReadFile(sBigFile) + ReadFile(sBigFile);
  const std::string sGot = ReadFile(sOut);
  EXPECT_EQ(sGot.size(), sTwice.size());
  EXPECT_TRUE(sGot == sTwice);
  EXPECT_TRUE(NoChildLeft());
}

TEST(RunProgram, AFullOutputFileSystemIsToldApart) {
  // Writes to /dev/full fail as writes to a full file system do (ENOSPC).
  EXPECT_EQ(nRunProgram({"printf", "abc"}, "/dev/full", false, nullptr, 100), kRunProgramNoSpace);
  EXPECT_EQ(nRunProgram({"sh", "-c", "exec cat /dev/zero"}, "/dev/full", false, nullptr, 1LL << 30),
            kRunProgramNoSpace);
  EXPECT_TRUE(NoChildLeft());
  // Without a limit the child writes the file itself and reports the failure.
  EXPECT_GT(nRunProgram({"sh", "-c", "printf abc"}, "/dev/full"), 0);
  // Nothing to write: no failure.
  EXPECT_EQ(nRunProgram({"sh", "-c", "exit 0"}, "/dev/full", false, nullptr, 100), 0);
}

int g_nSigchldSeen = 0;
void CountSigchld(int) { ++g_nSigchldSeen; }

// Sets the SIGCHLD action for one test and restores the one before.
class ScopedSigchld {
 public:
  ScopedSigchld(void (*pfHandler)(int), int nFlags) {
    struct sigaction t;
    std::memset(&t, 0, sizeof t);
    t.sa_handler = pfHandler;
    t.sa_flags = nFlags;
    sigemptyset(&t.sa_mask);
    sigaction(SIGCHLD, &t, &m_tOld);
  }
  ~ScopedSigchld() { sigaction(SIGCHLD, &m_tOld, nullptr); }

 private:
  struct sigaction m_tOld;
};

TEST(RunProgram, TheChildsStatusWhateverSigchldIs) {
  TempDir tmp;
  const std::string sOut = tmp.file("out");
  struct {
    const char* pcWhat;
    void (*pfHandler)(int);
    int nFlags;
  } aCases[] = {
      {"default", SIG_DFL, 0},
      {"ignored", SIG_IGN, 0},
      {"ignored, no zombies", SIG_IGN, SA_NOCLDWAIT},
      {"handler, no zombies", CountSigchld, SA_NOCLDWAIT},
      {"handler", CountSigchld, SA_RESTART},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.pcWhat);
    g_nSigchldSeen = 0;
    ScopedSigchld oSet(c.pfHandler, c.nFlags);
    EXPECT_EQ(nRunProgram({"sh", "-c", "exit 3"}), 3);
    EXPECT_EQ(nRunProgram({"sh", "-c", "printf abc"}, sOut.c_str(), false, nullptr, 10), 0);
    EXPECT_EQ(ReadFile(sOut), "abc");
    EXPECT_EQ(nRunProgram({"sh", "-c", "printf abcd"}, sOut.c_str(), false, nullptr, 3),
              kRunProgramOverLimit);
    // The caller's action is as it was, and its handler never ran: the
    // children were none of the caller's.
    struct sigaction tNow;
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &tNow), 0);
    EXPECT_EQ(tNow.sa_handler, c.pfHandler);
    EXPECT_EQ(tNow.sa_flags & (SA_NOCLDWAIT | SA_RESTART), c.nFlags);
    EXPECT_EQ(g_nSigchldSeen, 0);
    EXPECT_TRUE(NoChildLeft());
  }
}

TEST(RunProgram, WithSigchldIgnoredTheCallersOtherChildrenLeaveNoZombie) {
  ScopedSigchld oIgnored(SIG_IGN, 0);
  // A child of the caller's own ends while nRunProgram runs (the program
  // run ends it): under the caller's SIGCHLD, which stays as it is, the
  // system reaps it at once.
  const pid_t nOther = fork();
  ASSERT_GE(nOther, 0);
  if (nOther == 0) {
    pause();
    _exit(0);
  }
  // The program waits until the caller's child is gone (not even a zombie).
  const char* pcScript =
      "kill \"$0\"; n=0; while [ -e /proc/$0 ]; do"
      " n=$((n + 1)); [ $n -lt 6000 ] || exit 2; sleep 0.01; done";
  EXPECT_EQ(nRunProgram({"sh", "-c", pcScript, std::to_string(nOther)}), 0);
  EXPECT_TRUE(NoChildLeft());
}

// Runs fn in a forked host, with the programs started through a keeper or
// plainly, and expects 0.
void ExpectInForkedHost(bool bPlain, const std::function<int()>& fn) {
  const int nStatus = pomrix_test::WaitStatusOfChild([&]() {
    alarm(100);
    if (bPlain) setenv("POMRIX_PLAIN_START", "1", 1);
    else unsetenv("POMRIX_PLAIN_START");
    return fn();
  });
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << "wait status " << nStatus;
}

// A program that cannot be started fails the call with the system's
// reason: not found, no process to be had (a user at its process limit),
// no descriptor left (for the keeper's pipe).
TEST(RunProgram, AStartThatCannotBeMadeSaysWhy) {
  TempDir tmp;
  struct Case {
    const char* pcWhat;
    bool bPlainToo;
    std::function<bool()> fnSetUp;
    std::string sWhy;
  };
  const std::vector<Case> aCases = {
      {"not found", true, []() { return true; }, "no-such-program-here could not be started: No such file or directory"},
      {"no processes", true,
       []() {
         const struct rlimit tNone = {0, 0};
         return (geteuid() != 0 || (setgid(65534) == 0 && setuid(65534) == 0)) && setrlimit(RLIMIT_NPROC, &tNone) == 0;
       },
       "sh could not be started: " + std::string(std::strerror(EAGAIN))},
      {"no descriptors", false,
       []() {
         struct rlimit t;
         if (getrlimit(RLIMIT_NOFILE, &t) != 0) return false;
         t.rlim_cur = 64;
         if (setrlimit(RLIMIT_NOFILE, &t) != 0) return false;
         while (open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
         }
         return errno == EMFILE;
       },
       "sh could not be started: " + std::string(std::strerror(EMFILE))},
  };
  const std::string sWhyFile = tmp.file("why");
  for (const auto& c : aCases) {
    for (bool bPlain : {false, true}) {
      if (bPlain && !c.bPlainToo) continue;
      SCOPED_TRACE(std::string(c.pcWhat) + (bPlain ? ", plain" : ""));
      ASSERT_TRUE(WriteFile(sWhyFile, ""));
      ASSERT_EQ(chmod(tmp.path().c_str(), 0777), 0);
      ASSERT_EQ(chmod(sWhyFile.c_str(), 0666), 0);
      ExpectInForkedHost(bPlain, [&]() {
        const int nOut = open(sWhyFile.c_str(), O_WRONLY | O_CLOEXEC);
        if (nOut < 0 || !c.fnSetUp()) return 1;
        std::string sWhy;
        const std::string sProgram = std::string(c.pcWhat) == "not found" ? "no-such-program-here" : "sh";
        if (nRunProgram({sProgram, "-c", "exit 0"}, nullptr, false, nullptr, -1, -1, -1, &sWhy) != -1) return 2;
        return write(nOut, sWhy.data(), sWhy.size()) == static_cast<ssize_t>(sWhy.size()) ? 0 : 3;
      });
      EXPECT_EQ(ReadFile(sWhyFile), c.sWhy);
    }
  }
  // A program that ran leaves no reason.
  std::string sWhy = "stale";
  EXPECT_EQ(nRunProgram({"sh", "-c", "exit 3"}, nullptr, false, nullptr, -1, -1, -1, &sWhy), 3);
  EXPECT_EQ(sWhy, "");
}

// A host under nohup (SIGHUP ignored) whose process group gets SIGHUP
// while zcat unpacks a frame: zcat (a script that runs gzip) ignores it
// too, and the frame is read whole.
TEST(RunProgram, AHostUnderNohupKeepsItsProgramsThroughSighup) {
  TempDir tmp;
  const std::string sPlain = tmp.file("frame"), sZ = tmp.file("frame.Z"), sOut = tmp.file("out");
  const std::string sBytes = pomrix_test::Pattern(size_t(16) << 20);
  ASSERT_TRUE(WriteFile(sPlain, sBytes));
  std::string sCompressed;
  if (pomrix_test::RunProgram({"compress", "-c", sPlain}, &sCompressed) != 0) GTEST_SKIP() << "no compress here";
  ASSERT_TRUE(WriteFile(sZ, sCompressed));
  for (bool bPlain : {false, true}) {
    SCOPED_TRACE(bPlain ? "plain" : "keeper");
    ExpectInForkedHost(bPlain, [&]() {
      if (setpgid(0, 0) != 0) return 1;
      signal(SIGHUP, SIG_IGN);
      std::atomic<bool> bDone{false};
      std::thread oHangUp([&]() {
        while (!bDone) {
          kill(0, SIGHUP);
          usleep(500);
        }
      });
      const int nStatus = nRunProgram({"zcat", "--", sZ}, sOut.c_str());
      bDone = true;
      oHangUp.join();
      return nStatus == 0 ? 0 : 10 + (nStatus & 0xff);
    });
    EXPECT_TRUE(ReadFile(sOut) == sBytes);
  }
}

TEST(SystemCommand, CommandInterpreterForms) {
  TempDir tmp;
  EXPECT_EQ(nDoSystemCommand(Cstring("exit 4")), 4);
  EXPECT_EQ(nDoSystemCommand(Cstring("true"), nullptr), 0);

  const std::string sOut = tmp.file("piped");
  FILE* pPipe = nullptr;
  ASSERT_EQ(nDoSystemCommand(Cstring(("cat > '" + sOut + "'").c_str()), &pPipe, nullptr), 0);
  ASSERT_NE(pPipe, nullptr);
  std::fputs("through the pipe\n", pPipe);
  EXPECT_EQ(pclose(pPipe), 0);
  EXPECT_EQ(ReadFile(sOut), "through the pipe\n");
}

// ------------------------------------------------------ killing a process tree

// Forks one process, its child and its grandchild; each reports its pid on
// the pipe and then waits for a signal.
std::vector<pid_t> StartTree() {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t top = fork();
  if (top == 0) {
    close(fds[0]);
    for (int level = 0; level < 3; ++level) {
      const pid_t self = getpid();
      if (write(fds[1], &self, sizeof self) != sizeof self) _exit(1);
      if (level == 2) break;
      const pid_t child = fork();
      if (child != 0) break;  // the parent (or a failed fork) stays at this level
    }
    for (;;) pause();
  }
  close(fds[1]);
  std::vector<pid_t> pids;
  pid_t p;
  while (pids.size() < 3 && read(fds[0], &p, sizeof p) == sizeof p) pids.push_back(p);
  close(fds[0]);
  return pids;
}

// Whatever a failed test leaves running is stopped by its exact process id.
struct TreeCleanup {
  explicit TreeCleanup(const std::vector<pid_t>& pids) : m_pids(pids) {}
  ~TreeCleanup() {
    for (pid_t p : m_pids)
      if (p > 1 && !ProcessEnded(p)) kill(p, SIGKILL);
    if (!m_pids.empty()) waitpid(m_pids[0], nullptr, WNOHANG);
  }
  std::vector<pid_t> m_pids;
};

TEST(KillProcess, ReachesChildrenAndGrandchildren) {
  const std::vector<pid_t> pids = StartTree();
  TreeCleanup cleanup(pids);
  ASSERT_EQ(pids.size(), 3u);
  for (pid_t p : pids) ASSERT_FALSE(ProcessEnded(p));

  EXPECT_EQ(nKillProcess(pids[0], SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pids[0], &status, 0), pids[0]);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_TRUE(ProcessEndsWithin(pids[1], 60000));
  EXPECT_TRUE(ProcessEndsWithin(pids[2], 60000));

  // The process is gone now: the signal cannot be sent.
  EXPECT_EQ(nKillProcess(pids[0], SIGTERM), -1);
}

TEST(KillProcess, SignalsOnlyTheSubtree) {
  const std::vector<pid_t> pids = StartTree();
  TreeCleanup cleanup(pids);
  ASSERT_EQ(pids.size(), 3u);
  // Killing the middle process leaves its parent running.
  EXPECT_EQ(nKillProcess(pids[1], SIGKILL), 0);
  EXPECT_TRUE(ProcessEndsWithin(pids[1], 60000));
  EXPECT_TRUE(ProcessEndsWithin(pids[2], 60000));
  EXPECT_FALSE(ProcessEnded(pids[0]));
  kill(pids[0], SIGKILL);
  waitpid(pids[0], nullptr, 0);
}

TEST(KillProcess, RefusesInitAndGroupIds) {
  // Signal 0 only probes, so nothing is disturbed if a refusal were missing.
  for (long lPid : {1L, 0L, -1L, -12345L}) EXPECT_EQ(nKillProcess(lPid, 0), -1) << lPid;
  EXPECT_EQ(nKillProcess(static_cast<long>(getpid()), 0), 0);
}

// ------------------------------------------------------------ waits and time

}  // namespace

// The sleeps asked of the system by this program's code (the library's
// included, linked into it), so that a test sees what was asked, whatever
// a busy machine makes of it: each is recorded, then made.
namespace {
std::atomic<long long> g_llAskedNs{-1};
std::atomic<int> g_nSleeps{0};
}  // namespace
extern "C" int nanosleep(const struct timespec* ptWant, struct timespec* ptLeft) {
  if (ptWant != nullptr) g_llAskedNs = ptWant->tv_sec * 1000000000LL + ptWant->tv_nsec;
  ++g_nSleeps;
  return static_cast<int>(syscall(SYS_nanosleep, ptWant, ptLeft));
}

namespace {

TEST(Time, WaitsWholeSeconds) {
  // Less than a second, or none: no sleep at all.
  g_nSleeps = 0;
  EXPECT_EQ(nWait(999), 0);
  EXPECT_EQ(nWait(-5000), 0);
  EXPECT_EQ(g_nSleeps.load(), 0);
  // 1999 ms: one whole second asked for, and slept (never less).
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(nWait(1999), 0);
  const double dSlept = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(g_nSleeps.load(), 1);
  EXPECT_EQ(g_llAskedNs.load(), 1000000000LL);
  EXPECT_GE(dSlept, 0.99);
}

TEST(Time, TimeOfDayHasMilliseconds) {
  // time() reads a coarse clock that can lag the fine one by a tick, so
  // the bounds allow one second on either side.
  const double dBefore = static_cast<double>(std::time(nullptr)) - 1.0;
  const double d = dGetTimeOfDay();
  const double dAfter = static_cast<double>(std::time(nullptr)) + 2.0;
  EXPECT_GE(d, dBefore);
  EXPECT_LE(d, dAfter);
  const double dMs = (d - std::floor(d)) * 1000.0;
  EXPECT_NEAR(dMs, std::round(dMs), 1e-3);
}

// True when the text has the shape: "9" a digit, "D" a digit or a blank,
// "A" an upper-case and "a" a lower-case letter, anything else itself.
bool Shaped(const std::string& s, const std::string& shape) {
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool bDigit = c >= '0' && c <= '9';
    bool bOk;
    switch (shape[i]) {
      case '9':
        bOk = bDigit;
        break;
      case 'D':
        bOk = bDigit || c == ' ';
        break;
      case 'A':
        bOk = c >= 'A' && c <= 'Z';
        break;
      case 'a':
        bOk = c >= 'a' && c <= 'z';
        break;
      default:
        bOk = c == shape[i];
    }
    if (!bOk) return false;
  }
  return true;
}

TEST(Time, DateAndTimeTexts) {
  // Compare against the C library's own fields for the same second; repeat
  // when the second changed in between.
  for (int nTry = 0; nTry < 3; ++nTry) {
    const time_t t0 = std::time(nullptr);
    const std::string sDate = S(sGetDate());
    const std::string sTime = S(sGetTime());
    const time_t t1 = std::time(nullptr);
    if (t0 != t1) continue;
    char acCtime[64];
    ASSERT_NE(ctime_r(&t0, acCtime), nullptr);
    const std::string sC(acCtime);  // "Www Mmm dd hh:mm:ss yyyy\n"
    EXPECT_EQ(sTime, sC.substr(11, 8));
    EXPECT_EQ(sDate, sC.substr(8, 2) + "-" + sC.substr(4, 3) + "-" + sC.substr(20, 4));
    EXPECT_TRUE(Shaped(sDate, "D9-Aaa-9999")) << sDate;
    EXPECT_TRUE(Shaped(sTime, "99:99:99")) << sTime;
    return;
  }
  FAIL() << "clock kept changing";
}

// --------------------------------------------------------------- X display

// A stand-in host-name lookup program on PATH that records its arguments
// and prints the given answer (to standard output, or to standard error).
class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_sBin = m_oTmp.file("bin");
    m_sWork = m_oTmp.file("work");
    ASSERT_EQ(mkdir(m_sBin.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(m_sWork.c_str(), 0700), 0);
    m_sCalls = m_oTmp.file("calls");
    m_sPath = m_sBin + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  }

  void Host(const std::string& sAnswer, bool bStderr = false) {
    WriteScript(m_sBin + "/host", "printf '%s|' \"$#\" \"$@\" >> '" + m_sCalls + "'\necho >> '" +
                                      m_sCalls + "'\nprintf '%s' '" + sAnswer + "'" +
                                      (bStderr ? " 1>&2" : "") + "\n");
  }

  // Runs the display step with DISPLAY set (or unset with nullptr) and
  // returns DISPLAY afterwards ("<unset>" when unset) and what was printed.
  std::string Run(const char* pcDisplay, std::string* psPrinted = nullptr) {
    ScopedEnv path("PATH", m_sPath.c_str());
    ScopedEnv tmpdir("TMPDIR", m_sWork.c_str());
    ScopedEnv display("DISPLAY", pcDisplay);
    testing::internal::CaptureStdout();
    vModifyDISPLAY();
    const std::string sPrinted = testing::internal::GetCapturedStdout();
    if (psPrinted) *psPrinted = sPrinted;
    const char* pc = getenv("DISPLAY");
    return pc ? pc : "<unset>";
  }

  std::string Calls() { return FileExists(m_sCalls) ? ReadFile(m_sCalls) : ""; }

  TempDir m_oTmp;
  std::string m_sBin, m_sWork, m_sCalls, m_sPath;
};

TEST_F(DisplayTest, AddressesAndLocalDisplaysAreLeftAlone) {
  Host("myhost has address 10.1.2.3\n");
  EXPECT_EQ(Run(nullptr), "<unset>");
  EXPECT_EQ(Run(":0.0"), ":0.0");
  EXPECT_EQ(Run("192.168.1.2:0.0"), "192.168.1.2:0.0");
  EXPECT_EQ(Run("nocolon"), "nocolon");
  EXPECT_EQ(Calls(), "");
}

TEST_F(DisplayTest, HostNameIsReplacedByItsAddress) {
  Host("my host.example has address 10.1.2.3\nmy host.example has IPv6 address ::1\n");
  std::string sPrinted;
  EXPECT_EQ(Run("my host.example:0.0", &sPrinted), "10.1.2.3:0.0");
  EXPECT_EQ(sPrinted, "");
  // The host part reached the program as its one argument.
  EXPECT_EQ(Calls(), "1|my host.example|\n");
  // The answer file was removed.
  EXPECT_EQ(CountEntries(m_sWork), 0);
}

TEST_F(DisplayTest, AnswerTable) {
  struct Case {
    const char* pcAnswer;
    bool bStderr;
    const char* pcResult;
    const char* pcPrinted;
  };
  const Case aCases[] = {
      {"", false, "127.0.0.1:0.0", "WARNING setting display IP to 127.0.0.1.\n"},
      {"Host myhost not found: 3(NXDOMAIN)\n", false, "myhost:0.0",
       "ERROR setting DISPLAY, left unchanged as myhost:0.0\n"},
      {"Host myhost not found: 3(NXDOMAIN)\n", true, "myhost:0.0",
       "ERROR setting DISPLAY, left unchanged as myhost:0.0\n"},
      {"Host myhost.local not found: 2(SERVFAIL)\n", false, "127.0.0.1:0.0",
       "WARNING setting DISPLAY to 127.0.0.1:0.0\n"},
      {"myhost has address 1.2.3\n", false, "myhost:0.0", ""},  // 5 characters: too short
      {"myhost is an alias for other.\n", false, "myhost:0.0", ""},
  };
  for (const Case& c : aCases) {
    Host(c.pcAnswer, c.bStderr);
    std::string sPrinted;
    EXPECT_EQ(Run("myhost:0.0", &sPrinted), c.pcResult) << c.pcAnswer;
    EXPECT_EQ(sPrinted, c.pcPrinted) << c.pcAnswer;
  }
  EXPECT_EQ(CountEntries(m_sWork), 0);
}

TEST_F(DisplayTest, NoLookupWhenItCannotBeRunSafely) {
  Host("x has address 10.9.9.9\n");
  std::string sPrinted;
  // A host part that would read as an option is never handed over.
  EXPECT_EQ(Run("-f:0", &sPrinted), "-f:0");
  EXPECT_EQ(sPrinted, "ERROR setting DISPLAY, left unchanged as -f:0\n");
  EXPECT_EQ(Calls(), "");

  // Without a lookup program the setting stays as it is.
  ASSERT_EQ(unlink((m_sBin + "/host").c_str()), 0);
  m_sPath = m_sBin;
  EXPECT_EQ(Run("myhost:0.0", &sPrinted), "myhost:0.0");
  EXPECT_EQ(sPrinted, "ERROR setting DISPLAY, left unchanged as myhost:0.0\n");
  EXPECT_EQ(CountEntries(m_sWork), 0);
}

// ------------------------------------------------------------ network address

TEST(NetworkAddress, TextAndFieldsAgree) {
  Cstring sAddress("junk");
  int an[4] = {-1, -1, -1, -1};
  testing::internal::CaptureStdout();
  const int nStatus = nPOMRIXGetIPAddress(&sAddress, an);
  const std::string sPrinted = testing::internal::GetCapturedStdout();
  const std::string sText = S(sAddress);
  if (nStatus == 0) {
    EXPECT_EQ(sPrinted, "");
    EXPECT_NE(sText, "127.0.0.1");
  } else {
    EXPECT_EQ(nStatus, -1);
    EXPECT_EQ(sText, "128.0.0.1");
    EXPECT_EQ(sPrinted.rfind("ERROR in nPOMRIXGetIPAddress: ", 0), 0u) << sPrinted;
  }
  char acJoined[64];
  std::snprintf(acJoined, sizeof acJoined, "%d.%d.%d.%d", an[0], an[1], an[2], an[3]);
  EXPECT_EQ(sText, acJoined);
}

// --------------------------------------------------------------- debug file

class DebugFileTest : public ::testing::Test {
 protected:
  void TearDown() override {
    set_debug_env_var_name(Cstring());
    close_debug_file();
    set_debug_file_path(Cstring());
  }
  TempDir m_oTmp;
};

TEST_F(DebugFileTest, EnabledOnlyByANumericVariable) {
  const std::string sLog = m_oTmp.file("debug.log");
  set_debug_file_path(Cstring(sLog.c_str()));
  set_debug_env_var_name(Cstring("POMRIX_TEST_DEBUG_SWITCH"));
  {
    ScopedEnv off("POMRIX_TEST_DEBUG_SWITCH", nullptr);
    create_debug_file();
    print_debug_string("nothing");
    EXPECT_FALSE(FileExists(sLog));
  }
  {
    ScopedEnv text("POMRIX_TEST_DEBUG_SWITCH", "yes");
    create_debug_file();
    EXPECT_FALSE(FileExists(sLog));
  }
  ScopedEnv on("POMRIX_TEST_DEBUG_SWITCH", "0");
  create_debug_file();
  ASSERT_TRUE(FileExists(sLog));
  print_debug_string("first line");
  const Cstring sSecond("second line");
  print_debug_string(sSecond);
  EXPECT_EQ(ReadFile(sLog), "first line\nsecond line\n");  // flushed at once
  close_debug_file();
  close_debug_file();  // nothing open: nothing happens
  print_debug_string("after close");
  EXPECT_EQ(ReadFile(sLog), "first line\nsecond line\n");
}

TEST_F(DebugFileTest, ExistingFileIsMovedAsideEvenWithOverwrite) {
  const std::string sLog = m_oTmp.file("debug.log");
  ASSERT_TRUE(WriteFile(sLog, "old run\n"));
  ScopedEnv overwrite("POMRIX_OVERWRITE", "1");
  ScopedEnv versioning("POMRIX_FILE_VERSIONING", nullptr);
  set_debug_file_path(Cstring(sLog.c_str()));
  create_debug_file();
  print_debug_string("new run");
  create_debug_file();  // already open: nothing happens
  print_debug_string("more");
  close_debug_file();
  EXPECT_EQ(ReadFile(sLog + ".1"), "old run\n");
  EXPECT_EQ(ReadFile(sLog), "new run\nmore\n");
  EXPECT_FALSE(FileExists(sLog + ".2"));
}

TEST_F(DebugFileTest, DeleteRemovesTheFileByItsExactName) {
  const std::string sLog = m_oTmp.file("dbg?.log");
  const std::string sOther = m_oTmp.file("dbg1.log");
  ASSERT_TRUE(WriteFile(sOther, "someone else's\n"));
  set_debug_file_path(Cstring(sLog.c_str()));

  // Closed before: delete still removes the file of that path.
  create_debug_file();
  print_debug_string("x");
  close_debug_file();
  ASSERT_TRUE(FileExists(sLog));
  delete_debug_file();
  EXPECT_FALSE(FileExists(sLog));
  EXPECT_EQ(ReadFile(sOther), "someone else's\n");

  // No file open at all: the file of that path goes too.
  ASSERT_TRUE(WriteFile(sLog, "left from before\n"));
  delete_debug_file();
  EXPECT_FALSE(FileExists(sLog));

  // Still open: closed and removed.
  create_debug_file();
  print_debug_string("x");
  delete_debug_file();
  EXPECT_FALSE(FileExists(sLog));
  EXPECT_EQ(ReadFile(sOther), "someone else's\n");
  delete_debug_file();  // again: nothing there, nothing happens
  close_debug_file();
  EXPECT_EQ(ReadFile(sOther), "someone else's\n");

  // Debug output disabled: delete leaves the file.
  {
    set_debug_env_var_name(Cstring("POMRIX_TEST_DEBUG_SWITCH"));
    ScopedEnv off("POMRIX_TEST_DEBUG_SWITCH", nullptr);
    ASSERT_TRUE(WriteFile(sLog, "kept\n"));
    delete_debug_file();
    EXPECT_EQ(ReadFile(sLog), "kept\n");
    ASSERT_EQ(unlink(sLog.c_str()), 0);
    set_debug_env_var_name(Cstring(""));
  }

  // The state is clean: a new debug file can be created and written.
  create_debug_file();
  print_debug_string("again");
  close_debug_file();
  EXPECT_EQ(ReadFile(sLog), "again\n");
}

// ----------------------------------------------------------------- banner

TEST(Banner, ModuleVersionAndBlankLine) {
  testing::internal::CaptureStdout();
  vPrintCopyrightInfo();
  const std::string sOut = testing::internal::GetCapturedStdout();
  const std::string sHead = "\n" + S(sPomrixGetModuleName()) + ":  ";
  EXPECT_EQ(sOut.compare(0, sHead.size(), sHead), 0) << sOut;
  EXPECT_NE(sOut.find(std::string("\n") + g_pcPomrixVersion + "\n"), std::string::npos) << sOut;
  ASSERT_GE(sOut.size(), 2u);
  EXPECT_EQ(sOut.substr(sOut.size() - 2), "\n\n");
  int nLines = 0;
  for (char c : sOut) nLines += c == '\n';
  EXPECT_EQ(nLines, 5);
}

}  // namespace
