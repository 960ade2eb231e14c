// The one way the library starts a process (CchildProcess): the program's
// status, exec failures and PATH; a program that is no child of the host
// (its SIGCHLD handler in any thread, its wait loops, an ignored SIGCHLD
// or SA_NOCLDWAIT, a subreaper host, a host that is process 1 of its
// namespace); the program's descriptors and signals, whatever the host
// has; the keeper, which holds nothing of the host's; a program stopped,
// one let go of, and nothing left behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include "pomrixsys_spawn.h"
#include "test_support.h"

using pomrix_test::NoChildLeft;
using pomrix_test::ReadFile;
using pomrix_test::SetSigchld;
using pomrix_test::TempDir;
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
  if (!oChild.bEnded(0)) return -2000;
  return oChild.nResult();
}

// A field of a /proc status file ("PPid", "SigIgn", ...).
std::string StatusField(const std::string& sStatus, const std::string& sField) {
  const size_t n = sStatus.find(sField + ":\t");
  if (n == std::string::npos) return "";
  const size_t nFrom = n + sField.size() + 2;
  return sStatus.substr(nFrom, sStatus.find('\n', nFrom) - nFrom);
}

// The descriptors a process has open, in order.
std::vector<int> FdsOf(const std::string& sPid) {
  std::vector<int> vec;
  if (DIR* p = opendir(("/proc/" + sPid + "/fd").c_str())) {
    while (const dirent* e = readdir(p))
      if (e->d_name[0] != '.') vec.push_back(std::atoi(e->d_name));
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
  if (!oChild.bSignal(SIGKILL) || !oChild.bEnded(0) || oChild.nEndSignal() != SIGKILL) return 24;
  if (g_nSigchld != 0) return 25;
  if (wait(nullptr) != -1 || errno != ECHILD) return 26;
  return 0;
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
    EXPECT_TRUE(oChild.bEnded(0));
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
// the host's; it starts with every signal at its default and none
// blocked.  Its keeper holds nothing but the program's pidfd and its
// signal descriptor, goes by its name, and may make no call but its own.
TEST(Spawn, TheProgramsDescriptorsAndSignalsAndItsKeeper) {
  TempDir dir;
  int anLeaked[2];
  ASSERT_EQ(pipe(anLeaked), 0);  // not closed on exec: still not passed
  const std::string sOut = dir.file("out");
  const int nOut = open(sOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(nOut, 0);
  struct sigaction tIgnore;
  std::memset(&tIgnore, 0, sizeof tIgnore);
  tIgnore.sa_handler = SIG_IGN;
  struct sigaction tHupBefore;
  sigaction(SIGHUP, &tIgnore, &tHupBefore);
  sigset_t tUsr2, tBefore;
  sigemptyset(&tUsr2);
  sigaddset(&tUsr2, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &tUsr2, &tBefore);

  const std::vector<tSpawnFd> vecFds = {{1, nOut}, {5, kSpawnDevNull}};
  EXPECT_EQ(RunShell("ls /proc/$$/fd; grep -E '^(SigIgn|SigBlk)' /proc/$$/status; readlink /proc/$$/fd/5", vecFds),
            0);
  sigaction(SIGHUP, &tHupBefore, nullptr);
  pthread_sigmask(SIG_SETMASK, &tBefore, nullptr);
  close(nOut);
  close(anLeaked[0]);
  close(anLeaked[1]);
  EXPECT_EQ(ReadFile(sOut), "0\n1\n2\n5\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n/dev/null\n");

  // The keeper, while its program runs.
  const CspawnProgram oSleep("sleep", {"sleep", "60"}, true);
  CchildProcess oChild;
  ASSERT_EQ(oChild.nStart(oSleep, nullptr, 0), 0);
  EXPECT_GE(oChild.nWaitFd(), 3);
  EXPECT_TRUE(fcntl(oChild.nWaitFd(), F_GETFD) & FD_CLOEXEC);
  const std::string sProgram = ReadFile("/proc/" + std::to_string(oChild.nPid()) + "/status");
  const std::string sKeeper = StatusField(sProgram, "PPid");
  ASSERT_NE(sKeeper, std::to_string(getpid()));
  const std::string sKeeperStatus = ReadFile("/proc/" + sKeeper + "/status");
  EXPECT_EQ(StatusField(sKeeperStatus, "Name"), "pomrix-keeper");
#if defined(__x86_64__) || defined(__aarch64__)
  // It can make no call but those of its work: it shares this process's
  // memory, and a host that has given up privileges the keeper still has
  // could rewrite its code.
  EXPECT_EQ(StatusField(sKeeperStatus, "NoNewPrivs"), "1");
  EXPECT_EQ(StatusField(sKeeperStatus, "Seccomp"), "2");
#endif
  EXPECT_EQ(StatusField(sKeeperStatus, "PPid"), std::to_string(getpid()));
  // (The event that told the start is closed just after its word.)
  const long long llUntil = llMonotonicNs() + 2000000000LL;
  while (FdsOf(sKeeper).size() > 2u && llMonotonicNs() < llUntil) usleep(1000);
  EXPECT_EQ(FdsOf(sKeeper).size(), 2u);
  EXPECT_TRUE(oChild.bSignal(SIGKILL));
  EXPECT_TRUE(oChild.bEnded(0));
  EXPECT_EQ(oChild.nResult(), 128 + SIGKILL);
  EXPECT_TRUE(NoChildLeft());
}

// A host that has closed its standard descriptors: what the start keeps
// goes above them, and the program's are /dev/null.
TEST(Spawn, AHostWithoutStandardDescriptors) {
  TempDir dir;
  const std::string sOut = dir.file("out");
  ExpectInForkedHost([&]() {
    const int nOut = open(sOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (nOut < 3) return 1;
    close(0);
    close(1);
    close(2);
    const CspawnProgram oSleep("sleep", {"sleep", "60"}, true);
    CchildProcess oSleeping;
    if (oSleeping.nStart(oSleep, nullptr, 0) != 0 || oSleeping.nWaitFd() < 3) return 2;
    if (fcntl(0, F_GETFD) >= 0 || fcntl(1, F_GETFD) >= 0 || fcntl(2, F_GETFD) >= 0) return 3;
    oSleeping.bSignal(SIGKILL);
    if (!oSleeping.bEnded(0)) return 4;
    const std::vector<tSpawnFd> vecFds = {{3, nOut}};
    return RunShell("x=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo \"$x\" >&3", vecFds) == 0 ? 0 : 5;
  });
  EXPECT_EQ(ReadFile(sOut), "/dev/null\n/dev/null\n/dev/null\n");
}

// A program let go of (it ends by itself soon) leaves its keeper to be
// waited for at the next start: no zombie of the host's piles up.  An
// object that goes while its program runs stops it.
TEST(Spawn, NothingIsLeftBehind) {
  const auto Zombies = []() {
    int n = 0;
    if (DIR* p = opendir("/proc")) {
      while (const dirent* e = readdir(p)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const std::string s = ReadFile(std::string("/proc/") + e->d_name + "/status");
        if (StatusField(s, "PPid") == std::to_string(getpid()) && StatusField(s, "State").substr(0, 1) == "Z") ++n;
      }
      closedir(p);
    }
    return n;
  };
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
