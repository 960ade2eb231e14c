// What a program the library starts is given, whatever the host that
// starts it has: its standard descriptors (a host's own open, closed, or
// open but closed on exec, one at a time), no other descriptor of the
// host's (one it opened without close-on-exec included, given to the
// program under another number or not), no signal blocked and none ignored
// but SIGHUP, SIGINT and SIGQUIT where the host ignores them (real-time
// signals and the C library's own two included); and the search of PATH,
// which goes on past a file it may not run, as execvp does.  Each rule
// through a keeper and through the plain start; the program tells what it
// sees, and a host blocked in nRunProgram is looked at from the program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "pomrixsys_fd.h"
#include "pomrixsys_proc.h"
#include "pomrixsys_spawn.h"
#include "test_support.h"

using pomrix_test::NoChildLeft;
using pomrix_test::ReadFile;
using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;
using pomrix_test::ToolPath;
using pomrix_test::WaitStatusOfChild;
using pomrix_test::WriteFile;

namespace {

// The ways a start is made: through a keeper, or plainly (which a host
// asks for by its environment).
struct Way {
  const char* pcName;
  bool bPlain;
};
const Way kWays[] = {{"keeper", false}, {"plain", true}};

// Runs fn in a forked host that starts its programs the way w says, and
// expects 0 (another status tells what failed).
void ExpectInForkedHost(const Way& w, const std::function<int()>& fn) {
  const int nStatus = WaitStatusOfChild([&]() {
    alarm(100);
    if (w.bPlain) setenv("POMRIX_PLAIN_START", "1", 1);
    else unsetenv("POMRIX_PLAIN_START");
    if ((eSpawnWayNow() == eSpawnWay::kPlain) != w.bPlain) return 90;
    return fn();
  });
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << "wait status " << nStatus;
}

// The folder's path as /proc shows the files in it.
std::string RealPath(const std::string& s) {
  char ac[PATH_MAX];
  return realpath(s.c_str(), ac) != nullptr ? std::string(ac) : s;
}

// A report with every "pipe:[inode]" written "pipe".
std::string WithoutPipeNumbers(std::string s) {
  for (size_t n = s.find("pipe:["); n != std::string::npos; n = s.find("pipe:[", n)) {
    const size_t nEnd = s.find(']', n);
    if (nEnd == std::string::npos) break;
    s.replace(n, nEnd + 1 - n, "pipe");
  }
  return s;
}

// Opens sPath for reading and writing, not closed on exec, at exactly nFd.
bool OpenAt(const std::string& sPath, int nFd) {
  const int n = open(sPath.c_str(), O_RDWR | O_CREAT, 0600);
  if (n < 0) return false;
  if (n == nFd) return true;
  const bool bOk = dup2(n, nFd) == nFd;
  close(n);
  return bOk;
}

// A shell script that writes, to the file $1, what the program's standard
// descriptors are and what the host's (process $2) are while the host waits
// for the program: "fd N: TARGET" and "host N: TARGET", "closed" where
// there is none.
const char* const kStandardReport =
    "exec 3>\"$1\"; h=$2\n"
    "for n in 0 1 2; do t=$(readlink /proc/$$/fd/$n) || t=closed; echo \"fd $n: $t\" >&3; done\n"
    "for n in 0 1 2; do t=$(readlink /proc/$h/fd/$n) || t=closed; echo \"host $n: $t\" >&3; done\n";

}  // namespace

// The host's standard descriptors, each open, closed, or open but closed
// on exec (as a program that closed them, or opened its own with
// O_CLOEXEC, has them), as the program that nRunProgram starts sees them:
// the ones it is given, the host's that it is not given and that an exec
// keeps, and /dev/null for every other; and as the host has them meanwhile
// and afterwards: none of the library's descriptors (an output file, an
// input file, the output's pipe, the keeper's pipe and pidfd) ever lands
// on a number the host has closed, nor does a file the library opens for
// itself.
TEST(SpawnRules, TheStandardDescriptorsWhateverTheHostHasOfThem) {
  // For descriptors 0, 1 and 2: 'o' open, 'c' closed, 'x' open and closed
  // on exec.
  const char* const apcHosts[] = {"ooc", "oco", "coo", "coc", "cco", "oox", "oxo", "xoo", "xxx", "xoc", "cxo"};
  // What the call gives the program: nothing; an input file and an output
  // file; an input file and a bounded output (a pipe) for standard output
  // and error.
  enum class Given { kNothing, kFiles, kBoundedBoth };
  const Given aeGiven[] = {Given::kNothing, Given::kFiles, Given::kBoundedBoth};
  TempDir dir;
  const std::string sReal = RealPath(dir.path());
  const std::string sReport = dir.file("report"), sResult = dir.file("result");
  const std::string sIn = dir.file("in"), sOut = dir.file("out");
  ASSERT_TRUE(WriteFile(sIn, ""));
  for (const Way& w : kWays) {
    for (const char* pcHost : apcHosts) {
      for (Given eGiven : aeGiven) {
        const char* pcGiven = eGiven == Given::kNothing ? "nothing" : eGiven == Given::kFiles ? "files" : "bounded";
        SCOPED_TRACE(std::string(w.pcName) + ", host " + pcHost + ", given " + pcGiven);
        ASSERT_TRUE(WriteFile(sReport, ""));
        ASSERT_TRUE(WriteFile(sResult, ""));
        ExpectInForkedHost(w, [&]() {
          for (int n = 0; n < 3; ++n) {
            if (!OpenAt(dir.file("std" + std::to_string(n)), n)) return 1;
            if (pcHost[n] == 'c') close(n);
            if (pcHost[n] == 'x' && fcntl(n, F_SETFD, FD_CLOEXEC) != 0) return 2;
          }
          const std::vector<std::string> vecArgv = {"sh", "-c", kStandardReport, "sh", sReport, std::to_string(getpid())};
          const int nStatus =
              eGiven == Given::kNothing ? nRunProgram(vecArgv)
              : eGiven == Given::kFiles ? nRunProgram(vecArgv, sOut.c_str(), false, sIn.c_str())
                                        : nRunProgram(vecArgv, sOut.c_str(), true, sIn.c_str(), 1 << 20);
          // Afterwards: the closed numbers are still closed, and the files
          // the library opens for itself are above them.
          std::string s = "status " + std::to_string(nStatus) + "\n";
          for (int n = 0; n < 3; ++n)
            if (pcHost[n] == 'c' && fcntl(n, F_GETFD) >= 0) s += "host " + std::to_string(n) + " open after the call\n";
          const int nOwn = nOpenKept("/dev/null", O_RDONLY);
          FILE* pOwn = pFopenKept("/dev/null", "r");
          if (nOwn < 3) s += "nOpenKept gave " + std::to_string(nOwn) + "\n";
          if (pOwn == nullptr || fileno(pOwn) < 3) s += "pFopenKept gave a stream below 3\n";
          if (nOwn >= 0) close(nOwn);
          if (pOwn != nullptr) std::fclose(pOwn);
          return WriteFile(sResult, s) ? 0 : 3;
        });
        EXPECT_EQ(ReadFile(sResult), "status 0\n");
        std::string sWant;
        for (int n = 0; n < 3; ++n) {
          std::string sTarget = pcHost[n] == 'o' ? sReal + "/std" + std::to_string(n) : "/dev/null";
          if (eGiven != Given::kNothing && n == 0) sTarget = sReal + "/in";
          if (eGiven == Given::kFiles && n == 1) sTarget = sReal + "/out";
          if (eGiven == Given::kBoundedBoth && n > 0) sTarget = "pipe";
          sWant += "fd " + std::to_string(n) + ": " + sTarget + "\n";
        }
        for (int n = 0; n < 3; ++n)
          sWant += "host " + std::to_string(n) + ": " +
                   (pcHost[n] == 'c' ? std::string("closed") : sReal + "/std" + std::to_string(n)) + "\n";
        EXPECT_EQ(WithoutPipeNumbers(ReadFile(sReport)), sWant);
      }
    }
  }
  EXPECT_TRUE(NoChildLeft());
}

// Descriptors the host opened without close-on-exec reach the program
// only where they are given, under the number they are given: not under
// their own number, whether that is one the program is not given or the
// number of another descriptor it is given; one far up, and ones in the
// gaps between the numbers the start keeps (a gap of one number among
// them), are not the program's either.
TEST(SpawnRules, TheHostsDescriptorsWithoutCloseOnExecNeverReachTheProgram) {
  TempDir dir;
  const std::string sReal = RealPath(dir.path());
  const std::string sReport = dir.file("report");
  // Host 8 is given as 0, host 9 as 3, host 10 as 9 (host 9's own number),
  // host 12 as 4; 7, 11 (between two that are given) and 200 are not given.
  const int anLoose[] = {7, 8, 9, 10, 11, 12, 200};
  for (const Way& w : kWays) {
    SCOPED_TRACE(w.pcName);
    ASSERT_TRUE(WriteFile(sReport, ""));
    ExpectInForkedHost(w, [&]() {
      for (int n : anLoose)
        if (!OpenAt(dir.file("loose" + std::to_string(n)), n)) return 1;
      const int nOut = open(dir.file("self.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (nOut < 0) return 2;
      const tSpawnFd atFds[] = {{0, 8}, {3, 9}, {9, 10}, {4, 12}, {1, nOut}, {2, kSpawnDevNull}};
      const std::vector<std::string> vecArgv = {ToolPath("pomrix_test_self"), "0", "3", "4", "7", "8", "9",
                                                "10", "11", "12", "200"};
      const CspawnProgram oProgram(vecArgv[0], vecArgv, false);
      CchildProcess oChild;
      if (oChild.nStart(oProgram, atFds, 6) != 0) return 3;
      if (!oChild.bWaitEnd(0) || oChild.nResult() != 0) return 4;
      close(nOut);
      // The host's own are as they were.
      for (int n : anLoose)
        if (fcntl(n, F_GETFD) != 0) return 5;
      return WriteFile(sReport, ReadFile(dir.file("self.out"))) ? 0 : 6;
    });
    const std::string sText = ReadFile(sReport);
    EXPECT_EQ(sText.substr(0, sText.find('\n') + 1), "fds: 0 1 2 3 4 9\n") << sText;
    const std::string sWant = "fd 0: " + sReal + "/loose8\nfd 3: " + sReal + "/loose9\nfd 4: " + sReal +
                              "/loose12\nfd 7: closed\nfd 8: closed\nfd 9: " + sReal +
                              "/loose10\nfd 10: closed\nfd 11: closed\nfd 12: closed\nfd 200: closed\n";
    EXPECT_NE(sText.find(sWant), std::string::npos) << sText;
  }
  EXPECT_TRUE(NoChildLeft());
}

// The same for a host that nRunProgram starts its program in, where the
// keeper closes what it holds by close_range, where it lists
// /proc/self/fd instead (a kernel without close_range, as Linux 4.19), and
// in the plain start: a descriptor the host inherited without
// close-on-exec is not the program's.
TEST(SpawnRules, AnInheritedDescriptorIsNotTheProgramsWhicheverWayTheStartCloses) {
  const char* pc = std::getenv("ASAN_OPTIONS");
  ScopedEnv oAsan("ASAN_OPTIONS",
                  ((pc != nullptr && *pc != '\0' ? std::string(pc) + ":" : std::string()) + "detect_leaks=0").c_str());
  TempDir dir;
  const int nLoose = 150;
  ASSERT_TRUE(OpenAt(dir.file("loose"), nLoose));
  struct Case {
    const char* pcProfile;
    bool bPlain;
  };
  for (const Case& c : {Case{"none", false}, Case{"linux-4.19", false}, Case{"none", true}}) {
    SCOPED_TRACE(std::string(c.pcProfile) + (c.bPlain ? ", plain" : ""));
    ScopedEnv oPlain("POMRIX_PLAIN_START", c.bPlain ? "1" : nullptr);
    std::string sOut, sErr;
    const int n = pomrix_test::RunProgram({ToolPath("pomrix_test_runner"), "--profile", c.pcProfile, "--",
                                           ToolPath("pomrix_test_read"), "--run", ToolPath("pomrix_test_self"),
                                           std::to_string(nLoose), "--", "--way"},
                                          &sOut, &sErr);
    if (n == 77) {
      close(nLoose);
      GTEST_SKIP() << sErr;
    }
    EXPECT_EQ(n, 0) << sOut << sErr;
    EXPECT_EQ(sOut.substr(0, sOut.find('\n') + 1), "fds: 0 1 2\n") << sOut << sErr;
    EXPECT_NE(sOut.find("fd " + std::to_string(nLoose) + ": closed\n"), std::string::npos) << sOut;
    EXPECT_NE(sOut.find("run: 0\n"), std::string::npos) << sOut;
    if (!c.bPlain && sOut.find("way: plain") != std::string::npos) ADD_FAILURE() << "started plainly: " << sOut;
  }
  close(nLoose);
}

// The program starts with no signal blocked and every one at its default,
// but SIGHUP, SIGINT and SIGQUIT where the host ignores them: whatever the
// host blocks (every one of the 64, the C library's own two included) and
// ignores (every one it may, real-time signals included), as pomrix_test_self
// reads them from its /proc/self/status.  (SIGCHLD, whose ignoring takes a
// plain start's status away, and SIGALRM, the forked host's bound, stay
// as they are.)
TEST(SpawnRules, TheProgramStartsWithTheSignalsOfAFreshProgram) {
  struct Case {
    const char* pcWhat;
    bool bKeepThree;  // SIGHUP, SIGINT and SIGQUIT ignored too
    const char* pcSigIgn;
  };
  const Case aCases[] = {
      {"every signal ignored and blocked", true, "0000000000000007"},
      {"every signal but the three ignored, all blocked", false, "0000000000000000"},
  };
  TempDir dir;
  const std::string sReport = dir.file("report");
  for (const Way& w : kWays) {
    for (const Case& c : aCases) {
      SCOPED_TRACE(std::string(w.pcName) + ", " + c.pcWhat);
      ASSERT_TRUE(WriteFile(sReport, ""));
      ExpectInForkedHost(w, [&]() {
        // The kernel's own calls: the C library keeps 32 and 33 to itself.
        const unsigned long auIgnore[4] = {reinterpret_cast<unsigned long>(SIG_IGN), 0, 0, 0};
        for (int n = 1; n <= 64; ++n) {
          if (n == SIGKILL || n == SIGSTOP || n == SIGCHLD || n == SIGALRM) continue;
          if (!c.bKeepThree && (n == SIGHUP || n == SIGINT || n == SIGQUIT)) continue;
          if (syscall(SYS_rt_sigaction, n, auIgnore, nullptr, 8) != 0) return 1;
        }
        const unsigned long long uEvery = ~(1ULL << (SIGALRM - 1));
        if (syscall(SYS_rt_sigprocmask, SIG_SETMASK, &uEvery, nullptr, 8) != 0) return 2;
        const std::string sOut = dir.file("self.out");
        const int nOut = open(sOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (nOut < 0) return 3;
        const tSpawnFd atFds[] = {{1, nOut}};
        const CspawnProgram oProgram(ToolPath("pomrix_test_self"), {ToolPath("pomrix_test_self")}, false);
        CchildProcess oChild;
        if (oChild.nStart(oProgram, atFds, 1) != 0) return 4;
        if (!oChild.bWaitEnd(0) || oChild.nResult() != 0) return 5;
        close(nOut);
        return WriteFile(sReport, ReadFile(sOut)) ? 0 : 6;
      });
      const std::string sText = ReadFile(sReport);
      EXPECT_NE(sText.find(std::string("SigBlk:\t0000000000000000\nSigIgn:\t") + c.pcSigIgn + "\n"), std::string::npos)
          << sText;
    }
  }
  EXPECT_TRUE(NoChildLeft());
}

// A name looked for on PATH: a file of that name that may not be run (not
// executable, or a folder) does not end the search, which goes on to the
// next folder, nor does a PATH entry that is a file; only where nothing of
// the name runs is the start refused, with EACCES where such a file was
// found (in whichever folder), else the last folder's errno (ENOENT, or
// ENOTDIR for an entry that is a file), as execvp tells.
TEST(SpawnRules, ThePathSearchGoesOnPastAFileItMayNotRun) {
  TempDir dir;
  const std::string sNotExecutable = dir.file("not-executable"), sExecutable = dir.file("executable"),
                    sEmpty = dir.file("empty"), sFolder = dir.file("folder");
  for (const std::string& s : {sNotExecutable, sExecutable, sEmpty, sFolder}) ASSERT_EQ(mkdir(s.c_str(), 0755), 0);
  const std::string sAFile = dir.file("a-file");
  ASSERT_TRUE(WriteFile(sAFile, ""));
  ASSERT_TRUE(WriteFile(sNotExecutable + "/pomrix-prog", "#!/bin/sh\nexit 9\n"));
  ASSERT_EQ(chmod((sNotExecutable + "/pomrix-prog").c_str(), 0644), 0);
  ASSERT_TRUE(WriteFile(sExecutable + "/pomrix-prog", "#!/bin/sh\nexit 7\n"));
  ASSERT_EQ(chmod((sExecutable + "/pomrix-prog").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((sFolder + "/pomrix-prog").c_str(), 0755), 0);
  struct Case {
    std::string sPath;
    int nStart;  // the start's errno; 0: it ran (and ended with 7)
  };
  const std::vector<Case> vecCases = {
      {sNotExecutable + ":" + sExecutable, 0},
      {sFolder + ":" + sExecutable, 0},
      {sNotExecutable + ":" + sFolder + ":" + sExecutable, 0},
      {sNotExecutable, EACCES},
      {sNotExecutable + ":" + sEmpty, EACCES},
      {sEmpty + ":" + sNotExecutable, EACCES},
      {sEmpty + ":" + sFolder + ":" + sEmpty, EACCES},
      {sAFile + ":" + sExecutable, 0},
      {sEmpty, ENOENT},
      {sAFile, ENOTDIR},
      {sAFile + ":" + sNotExecutable, EACCES},
  };
  for (const Way& w : kWays) {
    ScopedEnv oPlain("POMRIX_PLAIN_START", w.bPlain ? "1" : nullptr);
    for (const Case& c : vecCases) {
      SCOPED_TRACE(std::string(w.pcName) + ", PATH " + c.sPath);
      ScopedEnv oPath("PATH", c.sPath.c_str());
      const CspawnProgram oProgram("pomrix-prog", {"pomrix-prog"}, true);
      CchildProcess oChild;
      ASSERT_EQ(oChild.nStart(oProgram, nullptr, 0), c.nStart);
      if (c.nStart != 0) continue;
      EXPECT_TRUE(oChild.bWaitEnd(0));
      EXPECT_EQ(oChild.nResult(), 7);
    }
    // nRunProgram says so in its words.
    ScopedEnv oPath("PATH", (sEmpty + ":" + sNotExecutable).c_str());
    std::string sWhy;
    EXPECT_EQ(nRunProgram({"pomrix-prog"}, nullptr, false, nullptr, -1, -1, -1, &sWhy), -1);
    EXPECT_EQ(sWhy, std::string("pomrix-prog could not be started: ") + std::strerror(EACCES));
  }
  EXPECT_TRUE(NoChildLeft());
}
