// The one way the library starts a process (CchildProcess): the program's
// status, exec failures and PATH; a program that is no child of the host
// (its SIGCHLD handler in any thread, its wait loops, an ignored SIGCHLD
// or SA_NOCLDWAIT, a subreaper host, a host that is process 1 of its
// namespace); the program's descriptors, signals and PATH, whatever the
// host has, through a keeper and through the plain start; the keeper,
// which holds nothing of the host's, takes no signal but SIGTERM and
// leaves no program when it is killed; a program stopped, one let go of,
// and nothing left behind; reads as on Linux 4.19, under container
// profiles and under valgrind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pomrixsys_keeper.h"
#include "pomrixsys_spawn.h"
#include "../formats/cbf_test_helpers.h"
#include "test_support.h"

using pomrix_test::FileExists;
using pomrix_test::NoChildLeft;
using pomrix_test::ProcessEnded;
using pomrix_test::ProcessEndsWithin;
using pomrix_test::StatusFieldOf;
using pomrix_test::ProcessState;
using pomrix_test::ReadFile;
using pomrix_test::ScopedEnv;
using pomrix_test::SetSigchld;
using pomrix_test::TempDir;
using pomrix_test::ToolPath;
using pomrix_test::WaitStatusOfChild;
using pomrix_test::WriteFile;

namespace {

// Runs sh -c SCRIPT with the descriptors given; the result, -1000 - errno
// when it did not start.
int RunShell(const std::string& sScript, const std::vector<tSpawnFd>& vecFds = {}) {
  const CspawnProgram oProgram("sh", {"sh", "-c", sScript}, true);
  CchildProcess oChild;
  const int nErr = oChild.nStart(oProgram, vecFds.data(), static_cast<int>(vecFds.size()));
  if (nErr != 0) return -1000 - nErr;
  if (!oChild.bWaitEnd(0)) return -2000;
  return oChild.nResult();
}

// The descriptors a process has open, in order ("self": this one's, the
// listing's own left out).
std::vector<int> FdsOf(const std::string& sPid) {
  std::vector<int> vec;
  if (DIR* p = opendir(("/proc/" + sPid + "/fd").c_str())) {
    const int nOwn = dirfd(p);
    while (const dirent* e = readdir(p))
      if (e->d_name[0] != '.' && (sPid != "self" || std::atoi(e->d_name) != nOwn)) vec.push_back(std::atoi(e->d_name));
    closedir(p);
  }
  std::sort(vec.begin(), vec.end());
  return vec;
}

std::atomic<int> g_nSigchld{0};
void ReapingHandler(int) {
  ++g_nSigchld;
  const int nErrno = errno;
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = nErrno;
}

// Runs fn in a forked host and expects 0.
void ExpectInForkedHost(const std::function<int()>& fn) {
  const int nStatus = WaitStatusOfChild([&]() {
    alarm(100);
    return fn();
  });
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << "wait status " << nStatus;
}

// The same few programs, as each host shape runs them: statuses, a
// program stopped, and a host that sees none of them.
int RunTheSamePrograms() {
  if (RunShell("exit 3") != 3) return 20;
  if (RunShell("kill -9 $$") != 128 + 9) return 21;
  const CspawnProgram oSleep("sleep", {"sleep", "60"}, true);
  CchildProcess oChild;
  if (oChild.nStart(oSleep, nullptr, 0) != 0) return 22;
  // While it runs, the host has no child to wait for.
  errno = 0;
  if (waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD) return 23;
  if (!oChild.bSignal(SIGKILL) || !oChild.bWaitEnd(0) || oChild.nEndSignal() != SIGKILL) return 24;
  if (g_nSigchld != 0) return 25;
  if (wait(nullptr) != -1 || errno != ECHILD) return 26;
  return 0;
}

// The ways a start can be made, as a host picks them: a keeper, or the
// plain start (which a host asks for by its environment).
struct Way {
  const char* pcName;
  bool bPlain;
};
const Way kWays[] = {{"keeper", false}, {"plain", true}};

// In a forked host: picks the way, then fn.
int InWay(const Way& w, const std::function<int()>& fn) {
  if (w.bPlain) setenv("POMRIX_PLAIN_START", "1", 1);
  else unsetenv("POMRIX_PLAIN_START");
  if ((eSpawnWayNow() == eSpawnWay::kPlain) != w.bPlain) return 90;
  return fn();
}

// What pomrix_test_self tells when the library starts it with these
// descriptors (its standard output given to a file) and arguments; "" when
// it did not run.
std::string SelfReport(const TempDir& dir, std::vector<tSpawnFd> vecFds, const std::vector<std::string>& vecArgs) {
  const std::string sOut = dir.file("self.out");
  const int nOut = open(sOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (nOut < 0) return "";
  vecFds.push_back({1, nOut});
  std::vector<std::string> vecArgv = {ToolPath("pomrix_test_self")};
  vecArgv.insert(vecArgv.end(), vecArgs.begin(), vecArgs.end());
  const CspawnProgram oProgram(vecArgv[0], vecArgv, false);
  CchildProcess oChild;
  const bool bRan = oChild.nStart(oProgram, vecFds.data(), static_cast<int>(vecFds.size())) == 0 &&
                    oChild.bWaitEnd(0) && oChild.nResult() == 0;
  close(nOut);
  return bRan ? ReadFile(sOut) : "";
}

// The lines of a report that begin so.
std::string LinesStarting(const std::string& sText, const std::string& sStart) {
  std::istringstream oIn(sText);
  std::string sLine, sOut;
  while (std::getline(oIn, sLine))
    if (sLine.compare(0, sStart.size(), sStart) == 0) sOut += sLine + "\n";
  return sOut;
}

// Frames to read through the programs the library starts: a native frame,
// its .Z, the .Z named .gz (which gunzip reads, not the library), and a
// CBF frame (through the helper): the fixture, or one CBFlib writes.
struct Frames {
  std::vector<std::string> vecFiles;
  bool bReady = false;
};
Frames MakeFrames(const TempDir& dir) {
  Frames t;
  const std::string sPlain = dir.file("frame.img");
  const std::string sSample = std::string(POMRIX_SOURCE_DIR) + "/examples/sample.img";
  std::string sZ;
  if (!WriteFile(sPlain, ReadFile(sSample)) || pomrix_test::RunProgram({"compress", "-c", sPlain}, &sZ) != 0 ||
      sZ.size() < 3 || static_cast<unsigned char>(sZ[1]) != 0x9d)
    return t;
  if (!WriteFile(dir.file("frame.img.Z"), sZ) || !WriteFile(dir.file("frame_Z.img.gz"), sZ)) return t;
  t.vecFiles = {sPlain, dir.file("frame.img.Z"), dir.file("frame_Z.img.gz")};
  // The CBF fixture, or without the fixtures a small frame CBFlib writes.
  std::string sCbf = pomrix_test::FixturePath("cbf_192.cbf");
  if (sCbf.empty() || !FileExists(sCbf)) {
    std::vector<int32_t> vecCounts(16 * 12);
    for (size_t i = 0; i < vecCounts.size(); ++i) vecCounts[i] = static_cast<int32_t>(i * 7 % 500);
    sCbf = dir.file("frame.cbf");
    if (!pomrix_test::CbflibWrite(sCbf, vecCounts, 16, 12)) return t;
  }
  t.vecFiles.push_back(sCbf);
  t.bReady = true;
  return t;
}

// The result lines of pomrix_test_read (one a file), and what it printed.
struct ReadRun {
  int nStatus = -1;
  std::string sOut, sErr, sLines, sWay;
};
ReadRun RunReads(const std::vector<std::string>& vecPrefix, const TempDir& dir, const Frames& t,
                 const std::vector<std::string>& vecOptions = {"--way"}) {
  std::vector<std::string> vecArgv = vecPrefix;
  vecArgv.push_back(ToolPath("pomrix_test_read"));
  vecArgv.insert(vecArgv.end(), vecOptions.begin(), vecOptions.end());
  vecArgv.insert(vecArgv.end(), t.vecFiles.begin(), t.vecFiles.end());
  ReadRun r;
  r.nStatus = pomrix_test::RunProgram(vecArgv, &r.sOut, &r.sErr);
  r.sLines = LinesStarting(r.sOut, dir.path()) + LinesStarting(r.sOut, pomrix_test::FixturesDir() + "/");
  if (pomrix_test::FixturesDir().empty()) r.sLines = LinesStarting(r.sOut, dir.path());
  r.sWay = LinesStarting(r.sOut, "way: ");
  return r;
}

// ASAN_OPTIONS for a host traced or filtered by the runner: the leak
// check at its end traces the host itself, which a traced host cannot be.
std::string AsanOptionsForRunner() {
  const char* pc = std::getenv("ASAN_OPTIONS");
  return (pc != nullptr && *pc != '\0' ? std::string(pc) + ":" : std::string()) + "detect_leaks=0";
}

// How many children of this process are zombies (ended, not waited for).
int Zombies() {
  int n = 0;
  if (DIR* p = opendir("/proc")) {
    while (const dirent* e = readdir(p)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const std::string s = ReadFile(std::string("/proc/") + e->d_name + "/status");
      if (StatusFieldOf(s, "PPid") == std::to_string(getpid()) && StatusFieldOf(s, "State").substr(0, 1) == "Z") ++n;
    }
    closedir(p);
  }
  return n;
}

}  // namespace

// Exit statuses and signals, the program looked for on PATH (or not), and
// a program that cannot be started, with its exec's errno.
TEST(Spawn, StatusesAndProgramsThatCannotStart) {
  EXPECT_EQ(RunShell("exit 0"), 0);
  EXPECT_EQ(RunShell("exit 200"), 200);
  EXPECT_EQ(RunShell("kill -TERM $$"), 128 + SIGTERM);
  TempDir dir;
  const std::string sScript = dir.file("script");
  ASSERT_TRUE(WriteFile(sScript, "#!/bin/sh\nexit 7\n"));
  {
    const CspawnProgram oNotExecutable(sScript, {sScript}, false);
    CchildProcess oChild;
    EXPECT_EQ(oChild.nStart(oNotExecutable, nullptr, 0), EACCES);
    EXPECT_FALSE(oChild.bRunning());
  }
  ASSERT_EQ(chmod(sScript.c_str(), 0755), 0);
  // By its path; a name without "/" looked for on PATH only when asked,
  // and in its absolute folders only (not in the working folder, where
  // others may have put a program of that name).
  pomrix_test::ScopedEnv oPath("PATH", ("/nonexistent::.:" + dir.path()).c_str());
  struct Case {
    std::string sProgram;
    bool bSearchPath;
    int nStart;
  };
  for (const Case& c : std::vector<Case>{
           {sScript, false, 0}, {"script", false, ENOENT}, {"script", true, 0}, {"no-such-program", true, ENOENT}}) {
    SCOPED_TRACE(c.sProgram + (c.bSearchPath ? " on PATH" : ""));
    const CspawnProgram oProgram(c.sProgram, {c.sProgram}, c.bSearchPath);
    CchildProcess oChild;
    ASSERT_EQ(oChild.nStart(oProgram, nullptr, 0), c.nStart);
    if (c.nStart != 0) continue;
    EXPECT_TRUE(oChild.bWaitEnd(0));
    EXPECT_EQ(oChild.nResult(), 7);
  }
  {
    pomrix_test::ScopedEnv oRelative("PATH", ":.:bin");
    char acWasIn[4096];
    ASSERT_NE(getcwd(acWasIn, sizeof acWasIn), nullptr);
    ASSERT_EQ(mkdir(dir.file("bin").c_str(), 0755), 0);
    ASSERT_EQ(rename(sScript.c_str(), dir.file("bin/script").c_str()), 0);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    const CspawnProgram oProgram("script", {"script"}, true);
    CchildProcess oChild;
    EXPECT_EQ(oChild.nStart(oProgram, nullptr, 0), ENOENT);
    ASSERT_EQ(rename(dir.file("bin/script").c_str(), sScript.c_str()), 0);
    EXPECT_EQ(oChild.nStart(oProgram, nullptr, 0), ENOENT);
    ASSERT_EQ(chdir(acWasIn), 0);
  }
  EXPECT_TRUE(NoChildLeft());
}

// The program is no child of the host, whatever the host does with
// SIGCHLD: a reaping handler (in the starting thread or in another one)
// is never called and takes no status, an ignored SIGCHLD or SA_NOCLDWAIT
// takes none either, and the host's wait loops end at once.
TEST(Spawn, NoChildOfTheHostWhateverItDoesWithSigchld) {
  struct Case {
    const char* pcWhat;
    std::function<void()> fnSetUp;
  };
  const std::vector<Case> vecCases = {
      {"reaping handler", []() { SetSigchld(ReapingHandler, SA_RESTART); }},
      {"ignored", []() { SetSigchld(SIG_IGN, 0); }},
      {"no zombies", []() { SetSigchld(SIG_DFL, SA_NOCLDWAIT); }},
      {"reaping handler, no zombies", []() { SetSigchld(ReapingHandler, SA_NOCLDWAIT); }},
  };
  for (const Case& c : vecCases) {
    SCOPED_TRACE(c.pcWhat);
    ExpectInForkedHost([&]() {
      c.fnSetUp();
      return RunTheSamePrograms();
    });
  }
  // The handler in another thread: the starting thread holds SIGCHLD
  // back, another takes it.
  ExpectInForkedHost([]() {
    SetSigchld(ReapingHandler, SA_RESTART);
    return pomrix_test::WithSigchldInAnotherThread(RunTheSamePrograms);
  });
}

// A host that is a child subreaper, or process 1 of a PID namespace (a
// container without an init), inherits nothing: its wait loop ends while
// the program runs and after.
TEST(Spawn, ASubreaperOrProcessOneHostInheritsNothing) {
  ExpectInForkedHost([]() {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 1;
    return RunTheSamePrograms();
  });
  const int nStatus = WaitStatusOfChild([]() {
    alarm(100);
    if (unshare(CLONE_NEWPID) != 0) return 77;
    const pid_t nOne = fork();
    if (nOne < 0) return 2;
    if (nOne == 0) _exit(getpid() == 1 ? RunTheSamePrograms() : 3);
    int nOneStatus = 0;
    if (waitpid(nOne, &nOneStatus, 0) != nOne) return 4;
    return WIFEXITED(nOneStatus) ? WEXITSTATUS(nOneStatus) : 5;
  });
  if (WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 77) GTEST_SKIP() << "no PID namespace can be made here";
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << "wait status " << nStatus;
}

// The program has the descriptors it is given and the host's standard
// ones (/dev/null where the host has none open), no other descriptor of
// the host's; it starts with no signal blocked and every signal at its
// default but SIGHUP, SIGINT and SIGQUIT, which stay ignored where the
// host ignores them (as nohup and a shell without job control leave a
// program).  The program tells its own state: nothing else changes it.
TEST(Spawn, TheProgramsDescriptorsAndSignals) {
  struct Case {
    std::vector<int> vecIgnored;
    const char* pcSigIgn;
  };
  const std::vector<Case> vecCases = {
      {{}, "0000000000000000"},
      {{SIGHUP}, "0000000000000001"},
      {{SIGINT, SIGQUIT}, "0000000000000006"},
      {{SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGALRM}, "0000000000000007"},
  };
  TempDir dir;
  for (const Way& w : kWays) {
    for (const Case& c : vecCases) {
      SCOPED_TRACE(std::string(w.pcName) + ", SigIgn " + c.pcSigIgn);
      const std::string sReport = dir.file("report");
      ExpectInForkedHost([&]() {
        return InWay(w, [&]() {
          setenv("PATH", "/usr/bin:/bin", 1);
          int anLeaked[2];
          if (pipe(anLeaked) != 0) return 1;  // not closed on exec: still not passed
          for (int n : c.vecIgnored) signal(n, SIG_IGN);
          signal(SIGUSR2, [](int) {});
          sigset_t tBlock;
          sigemptyset(&tBlock);
          sigaddset(&tBlock, SIGUSR2);
          sigaddset(&tBlock, SIGTERM);
          pthread_sigmask(SIG_BLOCK, &tBlock, nullptr);
          return WriteFile(sReport, SelfReport(dir, {{5, kSpawnDevNull}}, {"5"})) ? 0 : 2;
        });
      });
      EXPECT_EQ(ReadFile(sReport), std::string("fds: 0 1 2 5\nSigBlk:\t0000000000000000\nSigIgn:\t") + c.pcSigIgn +
                                       "\nPATH: /usr/bin:/bin\nfd 5: /dev/null\n");
    }
  }
  EXPECT_TRUE(NoChildLeft());
}

// The keeper, once the start has returned: it goes by its name, holds no
// descriptor but its pipe's write end, blocks every signal, can make no
// call but those of its work, and is this process's child, the program's
// parent.
TEST(Spawn, TheKeeperHoldsNothingOfTheHosts) {
  if (eSpawnWayNow() == eSpawnWay::kPlain) GTEST_SKIP() << "programs start plainly here";
  const CspawnProgram oSleep("sleep", {"sleep", "60"}, true);
  CchildProcess oChild;
  ASSERT_EQ(oChild.nStart(oSleep, nullptr, 0), 0);
  EXPECT_GE(oChild.nWaitFd(), 3);
  EXPECT_TRUE(fcntl(oChild.nWaitFd(), F_GETFD) & FD_CLOEXEC);
  const std::string sKeeper = std::to_string(oChild.nKeeperPid());
  EXPECT_EQ(StatusFieldOf(ReadFile("/proc/" + std::to_string(oChild.nPid()) + "/status"), "PPid"), sKeeper);
  const std::string sKeeperStatus = ReadFile("/proc/" + sKeeper + "/status");
  EXPECT_EQ(StatusFieldOf(sKeeperStatus, "Name"), "pomrix-keeper");
  EXPECT_EQ(StatusFieldOf(sKeeperStatus, "PPid"), std::to_string(getpid()));
  // Every signal but the two no process can block (and, while it waits
  // for them, the three it waits for: the host's requests come queued).
  const unsigned long long uAwaited =
      (1ULL << (SIGTERM - 1)) | (1ULL << (SIGCHLD - 1)) | (1ULL << (pomrix_keeper::kAskSignal - 1));
  EXPECT_EQ(std::strtoull(StatusFieldOf(sKeeperStatus, "SigBlk").c_str(), nullptr, 16) | uAwaited,
            ~((1ULL << (SIGKILL - 1)) | (1ULL << (SIGSTOP - 1))));
#if defined(__x86_64__) || defined(__aarch64__)
  // It shares this process's memory, and a host that has given up
  // privileges the keeper still has could rewrite its code.
  EXPECT_EQ(StatusFieldOf(sKeeperStatus, "NoNewPrivs"), "1");
  EXPECT_EQ(StatusFieldOf(sKeeperStatus, "Seccomp"), "2");
#endif
  EXPECT_EQ(FdsOf(sKeeper).size(), 1u);
  EXPECT_TRUE(oChild.bSignal(SIGKILL));
  EXPECT_TRUE(oChild.bWaitEnd(0));
  EXPECT_EQ(oChild.nResult(), 128 + SIGKILL);
  EXPECT_TRUE(NoChildLeft());
}

// The same where the keeper lists /proc/self/fd to close what it holds
// of the host's: with no close_range (as on Linux 4.19), and where a
// profile kills it for close_range (the next keeper lists).
TEST(Spawn, AKeeperWithoutCloseRangeHoldsNothingOfTheHosts) {
  ScopedEnv oAsan("ASAN_OPTIONS", AsanOptionsForRunner().c_str());
  for (const char* pcProfile : {"none", "linux-4.19", "kill-fd-calls"}) {
    SCOPED_TRACE(pcProfile);
    std::string sOut, sErr;
    const int n = pomrix_test::RunProgram({ToolPath("pomrix_test_runner"), "--profile", pcProfile, "--",
                                           ToolPath("pomrix_test_read"), "--keeper-fds", "sleep", "30", "--",
                                           "--way"},
                                          &sOut, &sErr);
    if (n == 77) GTEST_SKIP() << sErr;
    EXPECT_EQ(n, 0) << sOut << sErr;
    if (sOut.find("way: plain") != std::string::npos) GTEST_SKIP() << "programs start plainly here";
    EXPECT_EQ(LinesStarting(sOut, "keeper fds:"), "keeper fds: 1\n") << sOut << sErr;
  }
}

// Signals sent to the keeper: none reaches its program or ends it (32 and
// 33, the C library's own, included), but SIGTERM, which it passes on; a
// keeper killed leaves no program behind.
TEST(Spawn, TheKeeperPassesOnSigtermOnly) {
  if (eSpawnWayNow() == eSpawnWay::kPlain) GTEST_SKIP() << "programs start plainly here";
  {
    const CspawnProgram oSleep("sleep", {"sleep", "3"}, true);
    CchildProcess oChild;
    ASSERT_EQ(oChild.nStart(oSleep, nullptr, 0), 0);
    for (int n : {32, 33, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD, SIGALRM, SIGPIPE, SIGRTMIN + 3})
      EXPECT_EQ(kill(oChild.nKeeperPid(), n), 0) << n;
    const pid_t nProgram = oChild.nPid();
    ASSERT_TRUE(oChild.bWaitEnd(0));
    EXPECT_EQ(oChild.nResult(), 0);
    EXPECT_TRUE(ProcessEnded(nProgram));
  }
  {
    const CspawnProgram oSleep("sleep", {"sleep", "60"}, true);
    CchildProcess oChild;
    ASSERT_EQ(oChild.nStart(oSleep, nullptr, 0), 0);
    ASSERT_EQ(kill(oChild.nKeeperPid(), SIGTERM), 0);
    ASSERT_TRUE(oChild.bWaitEnd(0));
    EXPECT_EQ(oChild.nEndSignal(), SIGTERM);
  }
  {
    const CspawnProgram oSleep("sleep", {"sleep", "60"}, true);
    CchildProcess oChild;
    ASSERT_EQ(oChild.nStart(oSleep, nullptr, 0), 0);
    const pid_t nProgram = oChild.nPid();
    ASSERT_EQ(kill(oChild.nKeeperPid(), SIGKILL), 0);
    ASSERT_TRUE(oChild.bWaitEnd(0));
    EXPECT_EQ(oChild.nResult(), -1);
    EXPECT_EQ(oChild.nKeeperSignal(), SIGKILL);
    EXPECT_TRUE(ProcessEndsWithin(nProgram, 60000));
  }
  EXPECT_TRUE(NoChildLeft());
}

// A host that has closed its standard descriptors: what the start keeps
// goes above them, and the program's are /dev/null.
TEST(Spawn, AHostWithoutStandardDescriptors) {
  TempDir dir;
  const std::string sOut = dir.file("out");
  for (const Way& w : kWays) {
    SCOPED_TRACE(w.pcName);
    ExpectInForkedHost([&]() {
      return InWay(w, [&]() {
        const int nOut = open(sOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (nOut < 3) return 1;
        close(0);
        close(1);
        close(2);
        const CspawnProgram oSleep("sleep", {"sleep", "60"}, true);
        CchildProcess oSleeping;
        if (oSleeping.nStart(oSleep, nullptr, 0) != 0) return 2;
        if (fcntl(0, F_GETFD) >= 0 || fcntl(1, F_GETFD) >= 0 || fcntl(2, F_GETFD) >= 0) return 3;
        oSleeping.bSignal(SIGKILL);
        if (!oSleeping.bWaitEnd(0)) return 4;
        const std::vector<tSpawnFd> vecFds = {{3, nOut}};
        return RunShell("x=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo \"$x\" >&3", vecFds) == 0 ? 0
                                                                                                                  : 5;
      });
    });
    EXPECT_EQ(ReadFile(sOut), "/dev/null\n/dev/null\n/dev/null\n");
  }
}

// A host with a million descriptors allowed (as many containers set; here
// as many as this process may have): what is open is closed, not every
// number; a descriptor far up is not the program's either.  Counted by a
// tracer: a start makes as many closes at either limit.
TEST(Spawn, AStartClosesWhatIsOpenNotEveryNumber) {
  struct rlimit tNow;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &tNow), 0);
  const struct rlimit tMillion = {1048576, 1048576};
  const int nMost = setrlimit(RLIMIT_NOFILE, &tMillion) == 0 || tNow.rlim_max >= 1048576
                        ? 1048576
                        : static_cast<int>(tNow.rlim_max);
  setrlimit(RLIMIT_NOFILE, &tNow);
  if (nMost < 8192) GTEST_SKIP() << "at most " << nMost << " descriptors here";
  TempDir dir;
  for (const Way& w : kWays) {
    SCOPED_TRACE(w.pcName);
    const std::string sReport = dir.file("report");
    ExpectInForkedHost([&]() {
      return InWay(w, [&]() {
        const struct rlimit tMost = {static_cast<rlim_t>(nMost), static_cast<rlim_t>(nMost)};
        if (setrlimit(RLIMIT_NOFILE, &tMost) != 0) return 1;
        const int nFar = open("/dev/null", O_RDONLY);  // not closed on exec
        if (nFar < 0 || dup2(nFar, nMost - 1) != nMost - 1) return 2;
        close(nFar);
        return WriteFile(sReport, SelfReport(dir, {}, {})) ? 0 : 3;
      });
    });
    EXPECT_EQ(LinesStarting(ReadFile(sReport), "fds:"), "fds: 0 1 2\n");
  }
  // The keeper closes by close_range here, and by the listing of
  // /proc/self/fd where the kernel has no close_range (as on Linux 4.19).
  ScopedEnv oAsan("ASAN_OPTIONS", AsanOptionsForRunner().c_str());
  for (const char* pcProfile : {"none", "linux-4.19"}) {
    SCOPED_TRACE(pcProfile);
    long long allCloses[2] = {-1, -1};
    const int anLimits[2] = {1024, nMost};
    for (int i = 0; i < 2; ++i) {
      std::string sOut, sErr;
      const int n = pomrix_test::RunProgram({ToolPath("pomrix_test_runner"), "--profile", pcProfile, "--count-closes",
                                             "--", ToolPath("pomrix_test_read"), "--nofile",
                                             std::to_string(anLimits[i]), "--run", "true", "--"},
                                            &sOut, &sErr);
      if (n == 77) GTEST_SKIP() << sErr;
      ASSERT_EQ(n, 0) << sOut << sErr;
      const size_t nAt = sErr.find("closes: ");
      ASSERT_NE(nAt, std::string::npos) << sErr;
      allCloses[i] = std::atoll(sErr.c_str() + nAt + 8);
    }
    EXPECT_LT(std::abs(allCloses[1] - allCloses[0]), 64) << allCloses[0] << " closes at 1024, " << allCloses[1]
                                                          << " at " << nMost;
  }
}

// A program let go of (it ends by itself soon) leaves its keeper to be
// waited for at the next start: no zombie of the host's piles up.  An
// object that goes while its program runs stops it.
TEST(Spawn, NothingIsLeftBehind) {
  pid_t nPid = -1;
  for (int i = 0; i < 5; ++i) {
    const CspawnProgram oShort("sh", {"sh", "-c", "exit 0"}, true);
    CchildProcess oChild;
    ASSERT_EQ(oChild.nStart(oShort, nullptr, 0), 0);
    oChild.vLetGo();
    EXPECT_FALSE(oChild.bRunning());
  }
  {
    const CspawnProgram oSleep("sleep", {"sleep", "60"}, true);
    CchildProcess oChild;
    ASSERT_EQ(oChild.nStart(oSleep, nullptr, 0), 0);
    nPid = oChild.nPid();
  }
  EXPECT_NE(access(("/proc/" + std::to_string(nPid)).c_str(), F_OK), 0);
  // A later start waits for the keepers that ended meanwhile.
  bool bNone = false;
  for (int i = 0; i < 600 && !bNone; ++i) {
    usleep(50 * 1000);
    EXPECT_EQ(RunShell("exit 0"), 0);
    bNone = Zombies() == 0;
  }
  EXPECT_TRUE(bNone);
  EXPECT_TRUE(NoChildLeft());
}

// A host that closes the descriptors of a keeper it let go of and has the
// numbers for files of its own: the keeper is waited for at the next start
// all the same, and the host's files stay open.
TEST(Spawn, ARetiredKeepersNumbersTakenByTheHostStayTheHosts) {
  if (eSpawnWayNow() == eSpawnWay::kPlain) GTEST_SKIP() << "programs start plainly here";
  TempDir dir;
  const std::string sFile = dir.file("hosts");
  const std::vector<int> vecBefore = FdsOf("self");
  const CspawnProgram oSleep("sleep", {"sleep", "1"}, true);
  CchildProcess oChild;
  ASSERT_EQ(oChild.nStart(oSleep, nullptr, 0), 0);
  const pid_t nProgram = oChild.nPid(), nKeeper = oChild.nKeeperPid();
  std::vector<int> vecTaken;
  for (int n : FdsOf("self"))
    if (std::find(vecBefore.begin(), vecBefore.end(), n) == vecBefore.end()) vecTaken.push_back(n);
  ASSERT_GE(vecTaken.size(), 1u);
  oChild.vLetGo();
  const int nHosts = open(sFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(nHosts, 0);
  for (int n : vecTaken) ASSERT_EQ(dup2(nHosts, n), n);
  close(nHosts);
  ASSERT_TRUE(ProcessEndsWithin(nProgram, 60000));
  ASSERT_TRUE(ProcessEndsWithin(nKeeper, 60000));
  EXPECT_EQ(RunShell("exit 0"), 0);
  for (int n : vecTaken) EXPECT_EQ(write(n, "x", 1), 1) << n;
  for (int n : vecTaken) close(n);
  EXPECT_EQ(ReadFile(sFile), std::string(vecTaken.size(), 'x'));
  EXPECT_TRUE(ProcessState(nKeeper) == 0);
  EXPECT_TRUE(NoChildLeft());
}

// The PATH a program gets with this process's environment: the absolute
// folders it was looked for in (an empty entry, "." and other relative
// ones left out; PATH unset: what the search used).
TEST(Spawn, ThePathTheProgramsGet) {
  struct Case {
    const char* pcPath;  // nullptr: unset
    const char* pcGiven;
  };
  const std::vector<Case> vecCases = {
      {":/usr/bin:/bin", "/usr/bin:/bin"},
      {".:/usr/bin:/bin", "/usr/bin:/bin"},
      {"/usr/bin:/bin", "/usr/bin:/bin"},
      {"/usr/bin:sub:/bin::", "/usr/bin:/bin"},
      {nullptr, "/bin:/usr/bin"},
  };
  TempDir dir;
  for (const Way& w : kWays) {
    for (const Case& c : vecCases) {
      SCOPED_TRACE(std::string(w.pcName) + ", PATH " + (c.pcPath ? c.pcPath : "unset"));
      const std::string sReport = dir.file("report");
      ExpectInForkedHost([&]() {
        return InWay(w, [&]() {
          if (c.pcPath != nullptr) setenv("PATH", c.pcPath, 1);
          else unsetenv("PATH");
          // A program looked for by name, and one given by its path.
          const std::string sOut = dir.file("env.out");
          const int nOut = open(sOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
          if (nOut < 0) return 1;
          const tSpawnFd atFds[1] = {{1, nOut}};
          const CspawnProgram oEnv("env", {"env"}, true);
          CchildProcess oChild;
          const bool bRan = oChild.nStart(oEnv, atFds, 1) == 0 && oChild.bWaitEnd(0) && oChild.nResult() == 0;
          close(nOut);
          if (!bRan) return 2;
          const std::string sEnv = LinesStarting(ReadFile(sOut), "PATH=");
          return WriteFile(sReport, sEnv + LinesStarting(SelfReport(dir, {}, {}), "PATH")) ? 0 : 3;
        });
      });
      EXPECT_EQ(ReadFile(sReport), std::string("PATH=") + c.pcGiven + "\nPATH: " + c.pcGiven + "\n");
    }
  }
}

// A gzip that another account left in the working folder never runs,
// whatever PATH says of the working folder: zcat and gunzip (scripts that
// run gzip through PATH on Debian) read the frames.
TEST(Spawn, NothingPlantedInTheWorkingFolderRuns) {
  TempDir dir;
  const Frames t = MakeFrames(dir);
  if (!t.bReady) GTEST_SKIP() << "no compress here";
  const std::string sWork = dir.file("work"), sMarker = dir.file("planted-ran");
  ASSERT_EQ(mkdir(sWork.c_str(), 0777), 0);
  for (const char* pc : {"gzip", "gunzip", "zcat"})
    ASSERT_TRUE(WriteFile(sWork + "/" + pc, "#!/bin/sh\ntouch " + sMarker + "\nprintf 'planted'\n"));
  for (const char* pc : {"gzip", "gunzip", "zcat"}) ASSERT_EQ(chmod((sWork + "/" + pc).c_str(), 0755), 0);
  const ReadRun tReference = RunReads({}, dir, t);
  ASSERT_EQ(tReference.nStatus, 0) << tReference.sOut;
  for (const Way& w : kWays) {
    for (const char* pcPath : {":/usr/bin:/bin", ".:/usr/bin:/bin"}) {
      SCOPED_TRACE(std::string(w.pcName) + ", PATH " + pcPath);
      ScopedEnv oPath("PATH", pcPath);
      ScopedEnv oPlain("POMRIX_PLAIN_START", w.bPlain ? "1" : nullptr);
      char acWasIn[4096];
      ASSERT_NE(getcwd(acWasIn, sizeof acWasIn), nullptr);
      ASSERT_EQ(chdir(sWork.c_str()), 0);
      const ReadRun r = RunReads({}, dir, t);
      ASSERT_EQ(chdir(acWasIn), 0);
      EXPECT_EQ(r.nStatus, 0) << r.sOut;
      EXPECT_EQ(r.sLines, tReference.sLines);
      EXPECT_FALSE(FileExists(sMarker));
    }
  }
}

// The same reads as on Linux 4.19 (no pidfds: clone ignores the flag, no
// pidfd calls, no waitid by pidfd, no close_range), as on Linux 5.3
// (pidfds, but no waitid by them), under a profile that
// refuses clone's pidfd flag, under one that kills a process for calls
// the host never makes (the keeper then cannot run, and the programs
// start plainly; the CBF helper, killed as it puts itself under its
// system-call filter, is started once more without it), under one that kills for close_range only (the start
// is made once more by a keeper that lists /proc/self/fd, and so are the
// later ones), and under one that kills the keeper after its word
// (that read fails with a message, the later ones start plainly): the
// same pixels, nothing hangs, and nothing is left running once the host
// has ended.
TEST(Spawn, ReadsAsOnOldKernelsAndUnderProfiles) {
  TempDir dir;
  const Frames t = MakeFrames(dir);
  if (!t.bReady) GTEST_SKIP() << "no compress here";
  const ReadRun tReference = RunReads({}, dir, t);
  ASSERT_EQ(tReference.nStatus, 0) << tReference.sOut;
  ScopedEnv oAsan("ASAN_OPTIONS", AsanOptionsForRunner().c_str());
  struct Case {
    const char* pcProfile;
    const char* pcWay;
    bool bKeeperKilled;
  };
  const std::vector<Case> vecCases = {
      {"none", "way: keeper with pidfd\n", false},    {"linux-4.19", "way: keeper\n", false},
      {"linux-5.3", "way: keeper\n", false},
      {"refuse-pidfd-eperm", "way: keeper\n", false}, {"refuse-pidfd-einval", "way: keeper\n", false},
      {"kill-unused", "way: plain\n", false},         {"kill-seccomp", "way: plain\n", false},
      {"kill-fd-calls", "way: keeper with pidfd\n", false}, {"kill-waits", "way: plain\n", true},
  };
  for (const Case& c : vecCases) {
    SCOPED_TRACE(c.pcProfile);
    const ReadRun r = RunReads({ToolPath("pomrix_test_runner"), "--profile", c.pcProfile, "--timeout", "240", "--"}, dir, t);
    if (r.nStatus == 77) GTEST_SKIP() << r.sErr;
    EXPECT_EQ(r.sWay, c.pcWay) << r.sOut << r.sErr;
    // The CBF frame is parsed in a helper all the same: under a profile
    // that kills for seccomp, one without its filter, said once.
    EXPECT_EQ(r.sOut.find("CBFlib parses CBF files in this process"), std::string::npos) << r.sOut;
    const bool bSeccompKilled =
        std::string(c.pcProfile) == "kill-unused" || std::string(c.pcProfile) == "kill-seccomp";
    const bool bCbf = std::any_of(t.vecFiles.begin(), t.vecFiles.end(), [](const std::string& s) {
      return s.size() > 4 && s.compare(s.size() - 4, 4, ".cbf") == 0;
    });
    EXPECT_EQ(r.sOut.find("runs without its system-call filter: the system ended a helper") != std::string::npos,
              bCbf && bSeccompKilled && !pomrix_test::SanitizerBuild())
        << r.sOut;
    if (!c.bKeeperKilled) {
      EXPECT_EQ(r.nStatus, 0) << r.sOut << r.sErr;
      EXPECT_EQ(r.sLines, tReference.sLines) << r.sOut << r.sErr;
      continue;
    }
    // The first program's read fails, with the reason; the rest read.
    EXPECT_EQ(r.nStatus, 1) << r.sOut << r.sErr;
    EXPECT_NE(r.sOut.find("Error uncompressing file " + t.vecFiles[1] +
                          " with zcat!  Error is: -1 (the end of zcat is not known: the process that waited for it "
                          "was killed by signal " +
                          std::to_string(SIGSYS)),
              std::string::npos)
        << r.sOut;
    std::string sWant = tReference.sLines;
    const size_t nLine = sWant.find(t.vecFiles[1] + ": ");
    ASSERT_NE(nLine, std::string::npos);
    sWant.replace(nLine, sWant.find('\n', nLine) - nLine, t.vecFiles[1] + ": not read, status -1");
    EXPECT_EQ(r.sLines, sWant) << r.sOut << r.sErr;
  }
  // The CBF frame first: the helper's keeper is the one killed after its
  // word, and its end, seen once it has been let go of, sends the later
  // programs to plain starts as a keeper waited for does; every frame
  // reads.
  Frames tCbfFirst = t;
  std::rotate(tCbfFirst.vecFiles.begin(), tCbfFirst.vecFiles.end() - 1, tCbfFirst.vecFiles.end());
  const ReadRun r =
      RunReads({ToolPath("pomrix_test_runner"), "--profile", "kill-waits", "--timeout", "240", "--"}, dir, tCbfFirst);
  EXPECT_EQ(r.nStatus, 0) << r.sOut << r.sErr;
  EXPECT_EQ(r.sWay, "way: plain\n") << r.sOut << r.sErr;
  for (const std::string& sFile : t.vecFiles)
    EXPECT_NE(r.sLines.find(sFile + ": "), std::string::npos) << r.sOut;
  EXPECT_EQ(r.sLines.find("not read"), std::string::npos) << r.sOut << r.sErr;
}

// A start past its deadline (the program's exec held, as on a file system
// that does not answer) is stopped and told as ETIMEDOUT, through a keeper
// (at the deadline: the keeper is killed, and its program with it) and
// plainly (once posix_spawn returns); nothing is left running.
TEST(Spawn, AStartPastItsDeadlineIsStopped) {
  ScopedEnv oAsan("ASAN_OPTIONS", AsanOptionsForRunner().c_str());
  for (const Way& w : kWays) {
    SCOPED_TRACE(w.pcName);
    ScopedEnv oPlain("POMRIX_PLAIN_START", w.bPlain ? "1" : nullptr);
    std::string sOut, sErr;
    const int n = pomrix_test::RunProgram({ToolPath("pomrix_test_runner"), "--profile", "stall-exec", "--stall-seconds",
                                           "3", "--", ToolPath("pomrix_test_read"), "--start-within", "300", "true",
                                           "--"},
                                          &sOut, &sErr);
    if (n == 77) GTEST_SKIP() << sErr;
    EXPECT_EQ(n, 1) << sOut << sErr;
    EXPECT_EQ(sOut, "start: " + std::to_string(ETIMEDOUT) + "\n") << sErr;
  }
}

// A host run under valgrind (which ends a process whose clone shares its
// memory without being a thread) reads the same frames, with no error of
// valgrind's: the programs start plainly there.
TEST(Spawn, ReadsUnderValgrind) {
  if (pomrix_test::SanitizerBuild()) GTEST_SKIP() << "valgrind does not run a sanitizer build";
  if (pomrix_test::RunProgram({"sh", "-c", "command -v valgrind >/dev/null"}) != 0) GTEST_SKIP() << "no valgrind here";
  TempDir dir;
  const Frames t = MakeFrames(dir);
  if (!t.bReady) GTEST_SKIP() << "no compress here";
  const ReadRun tReference = RunReads({}, dir, t);
  ASSERT_EQ(tReference.nStatus, 0) << tReference.sOut;
  const ReadRun r = RunReads({"valgrind", "--error-exitcode=97", "--quiet"}, dir, t);
  EXPECT_EQ(r.nStatus, 0) << r.sOut << r.sErr;
  EXPECT_EQ(r.sLines, tReference.sLines) << r.sOut << r.sErr;
  EXPECT_EQ(r.sWay, "way: plain\n");
  EXPECT_EQ(r.sErr, "");
}

// The thread that started a program ends long before the program does,
// and its memory is reused (here: its stack, which holds its thread
// storage, given by this test and overwritten once the thread is joined):
// the keeper and its program use nothing of that thread's, so the
// program's end is had as in any other start, and the keeper ends by
// itself, not by a signal (as one whose stack check read the thread's
// storage would: "stack smashing detected", then its own filter's SIGSYS).
TEST(Spawn, TheStartingThreadEndsBeforeTheKeeper) {
  for (const Way& w : kWays) {
    SCOPED_TRACE(w.pcName);
    ExpectInForkedHost([&]() {
      return InWay(w, [&]() {
        const size_t nStack = 1 << 20;
        void* pvStack = mmap(nullptr, nStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pvStack == MAP_FAILED) return 1;
        pthread_attr_t tAttr;
        if (pthread_attr_init(&tAttr) != 0 || pthread_attr_setstack(&tAttr, pvStack, nStack) != 0) return 2;
        struct Started {
          CchildProcess oChild;
          int nErr = -1;
        };
        Started* pStarted = new Started;
        pthread_t tThread;
        const auto Start = [](void* pv) -> void* {
          Started* p = static_cast<Started*>(pv);
          const CspawnProgram oSleep("sleep", {"sleep", "60"}, true);
          p->nErr = p->oChild.nStart(oSleep, nullptr, 0);
          return nullptr;
        };
        if (pthread_create(&tThread, &tAttr, Start, pStarted) != 0) return 3;
        pthread_join(tThread, nullptr);
        pthread_attr_destroy(&tAttr);
        if (pStarted->nErr != 0) return 4;
        // The thread's stack and storage, no longer its: other data now.
        std::memset(pvStack, 0x5a, nStack);
        if (!pStarted->oChild.bSignal(SIGTERM)) return 5;
        if (!pStarted->oChild.bWaitEnd(llMonotonicNs() + 60000000000LL)) return 6;
        if (pStarted->oChild.nEndSignal() != SIGTERM) return 7;
        if (pStarted->oChild.nKeeperSignal() != 0) return 10 + pStarted->oChild.nKeeperSignal();
        delete pStarted;
        munmap(pvStack, nStack);
        return NoChildLeft() ? 0 : 8;
      });
    });
  }
}

// Requests made one after another, before the keeper has taken the first,
// are each sent, in turn: a program stopped is sent SIGCONT, then SIGTERM,
// which it takes (it would else stay stopped, its SIGTERM pending).
TEST(Spawn, EachSignalAskedForIsSentInTurn) {
  TempDir dir;
  const std::string sReady = dir.file("ready");
  for (const Way& w : kWays) {
    SCOPED_TRACE(w.pcName);
    ScopedEnv oPlain("POMRIX_PLAIN_START", w.bPlain ? "1" : nullptr);
    unlink(sReady.c_str());
    const CspawnProgram oShell(
        "sh", {"sh", "-c", "trap 'exit 7' TERM; : > " + sReady + "; while :; do sleep 0.05; done"}, true);
    CchildProcess oChild;
    ASSERT_EQ(oChild.nStart(oShell, nullptr, 0), 0);
    for (int i = 0; i < 6000 && !FileExists(sReady); ++i) usleep(10 * 1000);
    ASSERT_TRUE(FileExists(sReady));
    ASSERT_TRUE(oChild.bSignal(SIGSTOP));
    bool bStopped = false;
    for (int i = 0; i < 6000 && !bStopped; ++i) {
      bStopped = ProcessState(oChild.nPid()) == 'T';
      if (!bStopped) usleep(10 * 1000);
    }
    ASSERT_TRUE(bStopped);
    EXPECT_TRUE(oChild.bSignal(SIGCONT));
    EXPECT_TRUE(oChild.bSignal(SIGTERM));
    const bool bEnded = oChild.bWaitEnd(llMonotonicNs() + 60000000000LL);
    EXPECT_TRUE(bEnded);
    if (!bEnded) {
      oChild.bSignal(SIGKILL);
      oChild.bWaitEnd(0);
    }
    EXPECT_EQ(oChild.nExitStatus(), 7);
  }
  EXPECT_TRUE(NoChildLeft());
}

// A program the host asks to be killed ends, whatever the system lets the
// host signal the keeper by: its pidfd, its process id where a profile
// refuses pidfd_send_signal (as container profiles before 2020 did) or
// the kernel has no pidfds; nothing outlives the host.
TEST(Spawn, AKillAskedForEndsTheProgramUnderEveryProfile) {
  ScopedEnv oAsan("ASAN_OPTIONS", AsanOptionsForRunner().c_str());
  for (const char* pcProfile : {"none", "refuse-pidfd-signal", "refuse-pidfd-eperm", "linux-4.19", "linux-5.3"}) {
    SCOPED_TRACE(pcProfile);
    std::string sOut, sErr;
    const int n = pomrix_test::RunProgram({ToolPath("pomrix_test_runner"), "--profile", pcProfile, "--timeout", "240",
                                           "--", ToolPath("pomrix_test_read"), "--kill", "sleep", "600", "--"},
                                          &sOut, &sErr);
    if (n == 77) GTEST_SKIP() << sErr;
    EXPECT_EQ(n, 0) << sOut << sErr;
    EXPECT_EQ(sOut, "kill: 1 1 " + std::to_string(SIGKILL) + "\n") << sErr;
  }
}

// A pidfd is known by the process it is of: on Linux 5.3 to 6.8 every
// pidfd, eventfd, epoll and timerfd has one device and inode, so an
// identity of device and inode alone would take the host's epoll, put
// under the number of the library's pidfd, for the pidfd.
TEST(Spawn, APidfdIsKnownByItsProcessNotByItsInode) {
  const pid_t nChild = fork();
  ASSERT_GE(nChild, 0);
  if (nChild == 0) {
    for (;;) pause();
  }
  const int nPidFd = static_cast<int>(syscall(SYS_pidfd_open, nChild, 0));
  if (nPidFd < 0) {
    kill(nChild, SIGKILL);
    waitpid(nChild, nullptr, 0);
    GTEST_SKIP() << "no pidfd_open here";
  }
  const tFdIdentity t = tPidFdIdentityOf(nPidFd, nChild);
  EXPECT_TRUE(t.bKnown);
  EXPECT_TRUE(bFdStillOurs(nPidFd, t));
  // The identity as that kernel has it: the same inode for them all, the
  // process named by the descriptor's fdinfo deciding.
  tFdIdentity tAsThen = tFdIdentityOf(nPidFd);
  tAsThen.llPid = nChild;
  EXPECT_TRUE(bFdStillOurs(nPidFd, tAsThen));
  tAsThen.llPid = getpid();
  EXPECT_FALSE(bFdStillOurs(nPidFd, tAsThen));
  const int anOthers[2] = {eventfd(0, EFD_CLOEXEC), epoll_create1(EPOLL_CLOEXEC)};
  for (int nOther : anOthers) {
    ASSERT_GE(nOther, 0);
    tFdIdentity tOther = tFdIdentityOf(nOther);
    tOther.llPid = nChild;
    EXPECT_FALSE(bFdStillOurs(nOther, tOther));
    close(nOther);
  }
  close(nPidFd);
  kill(nChild, SIGKILL);
  waitpid(nChild, nullptr, 0);
}

// A host that closes the library's pidfd of a keeper and has an epoll of
// its own under that number: the program's end is had all the same, and
// the epoll stays the host's, open.
TEST(Spawn, AnEpollOfTheHostsUnderTheKeepersPidfdNumberIsLeftAlone) {
  if (eSpawnWayNow() != eSpawnWay::kKeeperWithPidfd) GTEST_SKIP() << "no keeper with a pidfd here";
  const std::vector<int> vecBefore = FdsOf("self");
  const CspawnProgram oShort("sh", {"sh", "-c", "sleep 0.3; exit 5"}, true);
  CchildProcess oChild;
  ASSERT_EQ(oChild.nStart(oShort, nullptr, 0), 0);
  int nPidFd = -1;
  for (int n : FdsOf("self"))
    if (std::find(vecBefore.begin(), vecBefore.end(), n) == vecBefore.end() &&
        ReadFile("/proc/self/fdinfo/" + std::to_string(n)).find("\nPid:") != std::string::npos)
      nPidFd = n;
  ASSERT_GE(nPidFd, 0);
  const int nEpoll = epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(nEpoll, 0);
  ASSERT_EQ(dup2(nEpoll, nPidFd), nPidFd);
  close(nEpoll);
  ASSERT_TRUE(oChild.bWaitEnd(llMonotonicNs() + 60000000000LL));
  EXPECT_EQ(oChild.nResult(), 5);
  struct epoll_event tEvent = {};
  EXPECT_EQ(epoll_wait(nPidFd, &tEvent, 1, 0), 0) << std::strerror(errno);
  close(nPidFd);
  EXPECT_TRUE(NoChildLeft());
}

// What a job's accounting (which sums the memory of a job's processes)
// sees: a host that holds 512 MiB and has read every kind of frame (the
// CBF one through the helper, which serves it for the rest of its run)
// leaves no process beside it that shows the host's memory as its own;
// the helper shows its own, small.
TEST(Spawn, NoProcessLeftBesideTheHostShowsTheHostsMemory) {
  TempDir dir;
  const Frames t = MakeFrames(dir);
  if (!t.bReady) GTEST_SKIP() << "no compress here";
  const ReadRun r = RunReads({}, dir, t, {"--hold", "512", "--others", "--way"});
  ASSERT_EQ(r.nStatus, 0) << r.sOut << r.sErr;
  const auto Kb = [](const std::string& s) { return std::atoll(s.c_str()); };
  long long llHostRss = 0;
  std::vector<std::string> vecOthers;
  std::istringstream oIn(r.sOut);
  for (std::string sLine; std::getline(oIn, sLine);) {
    std::istringstream oLine(sLine);
    std::string sWhat, sPid, sName, sRss, sSize;
    oLine >> sWhat;
    if (sWhat == "host:") {
      oLine >> sRss;
      llHostRss = Kb(sRss);
    } else if (sWhat == "others:") {
      oLine >> sPid >> sName >> sRss >> sSize;
      vecOthers.push_back(sLine);
      EXPECT_LT(Kb(sRss), 128 * 1024) << sLine;
      // (Under the sanitizers every process reserves terabytes.)
      if (!pomrix_test::SanitizerBuild()) {
        EXPECT_LT(Kb(sSize), 384 * 1024) << sLine;
      }
    }
  }
  EXPECT_GE(llHostRss, 500 * 1024) << r.sOut;
  if (r.sWay == "way: plain\n") return;
  // The helper is there (it serves the host until the host ends).
  ASSERT_EQ(vecOthers.size(), 1u) << r.sOut;
  EXPECT_NE(vecOthers[0].find("pomrix_cbfpars"), std::string::npos) << r.sOut;
}

// Many programs let go of at once (more than any fixed count of them):
// each keeper is waited for once it has ended, at a later start, so no
// zombie is left with its pipe and its memory.
TEST(Spawn, ManyKeepersLetGoOfAreAllReaped) {
  const std::vector<int> vecBefore = FdsOf("self");
  std::vector<pid_t> vecPrograms;
  for (int i = 0; i < 48; ++i) {
    const CspawnProgram oShort("sleep", {"sleep", "0.5"}, true);
    CchildProcess oChild;
    ASSERT_EQ(oChild.nStart(oShort, nullptr, 0), 0);
    vecPrograms.push_back(oChild.nPid());
    oChild.vLetGo();
  }
  for (pid_t n : vecPrograms) ASSERT_TRUE(ProcessEndsWithin(n, 60000));
  bool bNone = false;
  for (int i = 0; i < 600 && !bNone; ++i) {
    EXPECT_EQ(RunShell("exit 0"), 0);
    bNone = Zombies() == 0 && FdsOf("self") == vecBefore;
    if (!bNone) usleep(50 * 1000);
  }
  EXPECT_TRUE(bNone) << Zombies() << " zombies, " << FdsOf("self").size() << " descriptors (" << vecBefore.size()
                     << " before)";
  EXPECT_TRUE(NoChildLeft());
}

// The keeper's stack is whole pages with a page that faults right below
// it, whatever the page size (64 KiB on some AArch64 kernels): found by
// the stack pointer of the keeper as it waits.
TEST(Spawn, TheKeepersStackHasAGuardPageBelowIt) {
  if (eSpawnWayNow() == eSpawnWay::kPlain) GTEST_SKIP() << "programs start plainly here";
  const CspawnProgram oSleep("sleep", {"sleep", "60"}, true);
  CchildProcess oChild;
  ASSERT_EQ(oChild.nStart(oSleep, nullptr, 0), 0);
  const std::string sKeeper = std::to_string(oChild.nKeeperPid());
  // "NR ARGS... SP PC" of the call it waits in (it waits once its word is
  // written: looked at until it does).
  unsigned long long uSp = 0;
  for (int i = 0; i < 6000 && uSp == 0; ++i) {
    std::istringstream oIn(ReadFile("/proc/" + sKeeper + "/syscall"));
    std::vector<std::string> vec;
    for (std::string s; oIn >> s;) vec.push_back(s);
    if (vec.size() == 9 && vec[0] != "running") uSp = std::strtoull(vec[7].c_str(), nullptr, 16);
    if (uSp == 0) usleep(10 * 1000);
  }
  if (uSp == 0) {
    oChild.bSignal(SIGKILL);
    oChild.bWaitEnd(0);
    GTEST_SKIP() << "no stack pointer of the keeper to be had";
  }
  const unsigned long long uPage = static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
  std::istringstream oMaps(ReadFile("/proc/self/maps"));
  unsigned long long uLastFrom = 0, uLastTo = 0;
  std::string sLastMode;
  bool bFound = false;
  for (std::string sLine; std::getline(oMaps, sLine);) {
    unsigned long long uFrom = 0, uTo = 0;
    char acMode[8] = {0};
    if (std::sscanf(sLine.c_str(), "%llx-%llx %7s", &uFrom, &uTo, acMode) != 3) continue;
    if (uSp >= uFrom && uSp < uTo) {
      bFound = true;
      EXPECT_EQ(std::string(acMode).substr(0, 2), "rw") << sLine;
      // The guard page right below the keeper's stack, one page.
      EXPECT_EQ(uLastTo, uFrom) << sLine;
      EXPECT_EQ(sLastMode.substr(0, 3), "---") << sLine;
      EXPECT_EQ(uLastTo - uLastFrom, uPage) << sLine;
      EXPECT_EQ((uTo - uFrom) % uPage, 0u) << sLine;
      EXPECT_GE(uTo - uFrom, 32u * 1024) << sLine;
    }
    uLastFrom = uFrom;
    uLastTo = uTo;
    sLastMode = acMode;
  }
  EXPECT_TRUE(bFound);
  EXPECT_TRUE(oChild.bSignal(SIGKILL));
  EXPECT_TRUE(oChild.bWaitEnd(0));
}

// A keeper killed from outside before its word (SIGKILL: a supervisor,
// the OOM killer; here while its program's exec is held) fails that start
// alone: the later starts are made by a keeper, as before, not plainly.
TEST(Spawn, AKeeperKilledFromOutsideBeforeItsWordChangesNoLaterStart) {
  ScopedEnv oAsan("ASAN_OPTIONS", AsanOptionsForRunner().c_str());
  std::string sOut, sErr;
  const int n = pomrix_test::RunProgram(
      {ToolPath("pomrix_test_runner"), "--profile", "stall-exec", "--stall-seconds", "2", "--",
       ToolPath("pomrix_test_read"), "--kill-keepers", "2", "--start-within", "60000", "true", "--", "--start-within",
       "60000", "true", "--", "--way"},
      &sOut, &sErr);
  if (n == 77) GTEST_SKIP() << sErr;
  if (eSpawnWayNow() == eSpawnWay::kPlain) GTEST_SKIP() << "programs start plainly here";
  EXPECT_EQ(n, 1) << sOut << sErr;
  const std::string sFailed = "start: " + std::to_string(ECHILD) + "\n";
  EXPECT_EQ(sOut, sFailed + sFailed + "way: " + pcSpawnWayName(eSpawnWayNow()) + "\n") << sErr;
}

// A descriptor another thread opens, not closed on exec, while a program
// starts never reaches the program, in any way of starting it.
TEST(Spawn, ADescriptorAnotherThreadOpensMeanwhileIsNotTheProgramsInAnyWay) {
  TempDir dir;
  for (const Way& w : kWays) {
    SCOPED_TRACE(w.pcName);
    const std::string sReport = dir.file("report");
    ExpectInForkedHost([&]() {
      return InWay(w, [&]() {
        std::atomic<bool> bDone{false};
        std::thread oOpener([&]() {
          while (!bDone) {
            const int n = open("/dev/null", O_RDONLY);
            usleep(50);
            if (n >= 0) close(n);
          }
        });
        int nReached = 0;
        for (int i = 0; i < 300; ++i)
          if (LinesStarting(SelfReport(dir, {}, {}), "fds:") != "fds: 0 1 2\n") ++nReached;
        bDone = true;
        oOpener.join();
        return WriteFile(sReport, std::to_string(nReached)) ? 0 : 1;
      });
    });
    EXPECT_EQ(ReadFile(sReport), "0");
  }
}

// A keeper killed from outside leaves no program running, where the
// program ends with its keeper by itself and where it does not (a
// profile that refuses PR_SET_PDEATHSIG; a set-user-ID program, whose
// exec clears it): the host ends it once it finds the keeper ended.
TEST(Spawn, AProgramEndsWithItsKilledKeeperEvenWithoutItsDeathSignal) {
  ScopedEnv oAsan("ASAN_OPTIONS", AsanOptionsForRunner().c_str());
  for (const char* pcProfile : {"none", "refuse-pdeathsig"}) {
    SCOPED_TRACE(pcProfile);
    std::string sOut, sErr;
    const int n = pomrix_test::RunProgram({ToolPath("pomrix_test_runner"), "--profile", pcProfile, "--left-seconds",
                                           "5", "--", ToolPath("pomrix_test_read"), "--orphan", "sleep", "600", "--"},
                                          &sOut, &sErr);
    if (n == 77) GTEST_SKIP() << sErr;
    if (sOut.find("start: 0") != std::string::npos) GTEST_SKIP() << "programs start plainly here";
    EXPECT_EQ(n, 0) << sOut << sErr;
    EXPECT_EQ(sOut, "orphan: 1\n") << sErr;
  }
}
