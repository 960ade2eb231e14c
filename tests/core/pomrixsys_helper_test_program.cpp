// pomrix_test_helper: a helper program for the tests of the helpers' runner
// (pomrixsys_helper_test.cpp).  Started for the jobs of "test helper 1", it
// runs without the helper's system-call filter (its jobs look at what the
// helper holds and is, which the filter keeps a job from); for those of
// "test helper filtered", under it.  Its jobs, by request ("name" or
// "name:argument"):
//   echo:BYTES   answers BYTES
//   read         answers the first bytes of the job's descriptor
//   leave        opens /dev/null, leaves it open, answers its number
//   spin         spends 0.6 s of CPU time, answers "done spin"
//   cpu          spends CPU time without end
//   say          writes three lines on standard error
//   flood        writes 200,000 lines on standard error and 5000 bytes
//                without a line end on standard output, answers "done"
//   raw          writes a line on descriptor 2 and one through stderr
//   raise:N      raises signal N
//   deep:N       recurses through N frames of 1 KiB
//   hang         waits without end
//   alloc:N      allocates and touches N MiB, answers its middle byte
//   leak:N       allocates and touches N MiB and keeps them
//   exit:N       ends with status N
//   throw        throws an exception; nomemory: std::bad_alloc
//   long:N       answers N bytes
//   stray:PATH   the first time (PATH absent): makes PATH and writes an
//                answer to another job before its own
//   fds          answers its open descriptors, one per line
//   ids          answers "ruid euid suid rgid egid sgid" and its groups
//   where        answers its working folder, its parent's id, its session
//                and process group, and what its standard input is
//   env          answers its environment, one variable per line
//   signals      answers, for SIGHUP and SIGUSR2, "default" or "ignored"
//                and "blocked" or "open"
//   selfkill     is killed (SIGKILL, as from outside)
//   killonce:PATH  the first time (PATH absent): makes PATH and is killed;
//                then answers "after the kill"
//   abort        calls abort()
//   call:NAME    makes a call that the filter refuses, and answers "made"
//                when it returns: open (of /dev/null), socket, fork, exec
//                (of /bin/true), kill (signal 0 to its parent), execmem
//                (executable memory), prlimit (of process 1's limits),
//                write3 (a write to the socket; sendmsg is the answer's
//                way), x32 (getpid by x86-64's x32 numbers)
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "pomrixsys_helper.h"
#include "pomrixsys_helper_wire.h"

extern char** environ;

namespace {

// Where the memory jobs leave their block's address: an allocation whose
// pointer goes nowhere may be left out by the compiler (clang does).
void* volatile g_pvSeen = nullptr;

int Deep(int nLevels) {
  volatile char ac[1024];
  ac[0] = static_cast<char>(nLevels);
  if (nLevels <= 0) return ac[0];
  return Deep(nLevels - 1) + ac[0];
}

void Spin(double dSeconds) {
  const std::clock_t tEnd = std::clock() + static_cast<std::clock_t>(dSeconds * CLOCKS_PER_SEC);
  volatile unsigned long long u = 0;
  while (std::clock() < tEnd) u = u + 1;
}

// A call that the helper's filter refuses; "made" when it returned.
std::string Call(const std::string& sWhich) {
  if (sWhich == "open") {
    const int n = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (n >= 0) close(n);
  } else if (sWhich == "socket") {
    const int n = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (n >= 0) close(n);
  } else if (sWhich == "fork") {
    const pid_t n = fork();
    if (n == 0) _exit(0);
    if (n > 0) waitpid(n, nullptr, 0);
  } else if (sWhich == "exec") {
    char acTrue[] = "/bin/true";
    char* apc[] = {acTrue, nullptr};
    execve(acTrue, apc, environ);
  } else if (sWhich == "kill") {
    kill(getppid(), 0);
  } else if (sWhich == "execmem") {
    void* pv = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pv != MAP_FAILED) munmap(pv, 4096);
  } else if (sWhich == "prlimit") {
    struct rlimit t;
    prlimit(1, RLIMIT_NOFILE, nullptr, &t);
  } else if (sWhich == "write3") {
    // Bytes that are no reply: the host would replace a helper that sent
    // them.
    if (write(helper_wire::kSocketFd, "", 0) < 0) return "no write";
  } else if (sWhich == "x32") {
#if defined(__x86_64__)
    syscall(0x40000000L | SYS_getpid);
#endif
  } else {
    return "no such call";
  }
  return "made";
}

std::string Job(const std::string& sRequest, int nFd) {
  const size_t nColon = sRequest.find(':');
  const std::string sName = sRequest.substr(0, nColon);
  const std::string sArg = nColon == std::string::npos ? "" : sRequest.substr(nColon + 1);
  const long lArg = std::atol(sArg.c_str());
  if (sName == "echo") return sArg;
  if (sName == "read") {
    char ac[64] = {0};
    const ssize_t n = pread(nFd, ac, sizeof ac, 0);
    return std::string(ac, n > 0 ? static_cast<size_t>(n) : 0);
  }
  if (sName == "leave") return std::to_string(open("/dev/null", O_RDONLY));
  if (sName == "spin") Spin(0.6);
  if (sName == "cpu") {
    volatile unsigned long long u = 0;
    for (;;) u = u + 1;
  }
  if (sName == "say")
    for (int i = 0; i < 3; ++i) std::fprintf(stderr, "line %d\n", i);
  if (sName == "flood") {
    for (int i = 0; i < 200000; ++i) std::fprintf(stderr, "message number %d\n", i);
    std::printf("%s", std::string(5000, 'x').c_str());
    return "done";
  }
  if (sName == "raw") {
    const char ac[] = "straight to descriptor 2\n";
    if (write(2, ac, sizeof ac - 1) < 0) return "no write";
    std::fprintf(stderr, "through stderr\n");
  }
  if (sName == "raise") raise(static_cast<int>(lArg));
  if (sName == "deep") return std::to_string(Deep(static_cast<int>(lArg)));
  if (sName == "hang")
    for (;;) pause();
  if (sName == "alloc") {
    std::vector<char> vec(static_cast<size_t>(lArg) << 20, 'y');
    g_pvSeen = vec.data();  // (so that the compiler keeps the allocation)
    return std::string(1, vec[vec.size() / 2]);
  }
  if (sName == "leak") {
    char* pc = static_cast<char*>(std::malloc(static_cast<size_t>(lArg) << 20));
    if (pc == nullptr) return "no memory";
    std::memset(pc, 'k', static_cast<size_t>(lArg) << 20);
    g_pvSeen = pc;
    return "kept";
  }
  if (sName == "exit") _exit(static_cast<int>(lArg));
  if (sName == "abort") std::abort();
  if (sName == "call") return Call(sArg);
  if (sName == "throw") throw std::runtime_error("thrown");
  if (sName == "nomemory") throw std::bad_alloc();
  if (sName == "long") return std::string(static_cast<size_t>(lArg), 'l');
  if (sName == "stray") {
    struct stat t;
    if (stat(sArg.c_str(), &t) != 0) {
      const int nMark = open(sArg.c_str(), O_WRONLY | O_CREAT, 0600);
      if (nMark >= 0) close(nMark);
      helper_wire::tReply tOther;
      tOther.uJob = 0;  // no job of the host has the number 0
      if (write(helper_wire::kSocketFd, &tOther, sizeof tOther) != sizeof tOther) return "no write";
      return "first";
    }
    return "after the stray answer";
  }
  if (sName == "selfkill") kill(getpid(), SIGKILL);
  if (sName == "killonce") {
    struct stat t;
    if (stat(sArg.c_str(), &t) != 0) {
      const int nMark = open(sArg.c_str(), O_WRONLY | O_CREAT, 0600);
      if (nMark >= 0) close(nMark);
      kill(getpid(), SIGKILL);
    }
    return "after the kill";
  }
  if (sName == "fds") {
    std::string s;
    if (DIR* pDir = opendir("/proc/self/fd")) {
      const int nDir = dirfd(pDir);
      while (const dirent* p = readdir(pDir))
        if (p->d_name[0] != '.' && std::atoi(p->d_name) != nDir) s += std::string(p->d_name) + "\n";
      closedir(pDir);
    }
    return s;
  }
  if (sName == "ids") {
    uid_t r, e, su;
    gid_t gr, ge, gs;
    getresuid(&r, &e, &su);
    getresgid(&gr, &ge, &gs);
    std::string s = std::to_string(r) + " " + std::to_string(e) + " " + std::to_string(su) + " " +
                    std::to_string(gr) + " " + std::to_string(ge) + " " + std::to_string(gs);
    std::vector<gid_t> vec(static_cast<size_t>(getgroups(0, nullptr)));
    const int n = getgroups(static_cast<int>(vec.size()), vec.data());
    for (int i = 0; i < n; ++i) s += " g" + std::to_string(vec[static_cast<size_t>(i)]);
    return s;
  }
  if (sName == "where") {
    char ac[4096] = {0};
    const char* pc = getcwd(ac, sizeof ac);
    char acIn[4096] = {0};
    const ssize_t n = readlink("/proc/self/fd/0", acIn, sizeof acIn - 1);
    return std::string(pc ? pc : "?") + " " + std::to_string(getppid()) + " " +
           std::to_string(getsid(0)) + " " + std::to_string(getpgrp()) + " " +
           std::string(acIn, n > 0 ? static_cast<size_t>(n) : 0);
  }
  if (sName == "env") {
    std::string s;
    for (char** pp = environ; pp != nullptr && *pp != nullptr; ++pp) s += std::string(*pp) + "\n";
    return s;
  }
  if (sName == "signals") {
    std::string s;
    sigset_t tMask;
    sigprocmask(SIG_SETMASK, nullptr, &tMask);
    for (int nSignal : {SIGHUP, SIGUSR2}) {
      struct sigaction t;
      sigaction(nSignal, nullptr, &t);
      s += t.sa_handler == SIG_IGN ? "ignored " : "default ";
      s += sigismember(&tMask, nSignal) ? "blocked\n" : "open\n";
    }
    return s;
  }
  return "done " + sRequest;
}

}  // namespace

int main(int argc, char** argv) {
  const char* const pcFiltered = "test helper filtered";
  if (argc > 3 && std::strcmp(argv[3], pcFiltered) == 0) return nServeHelperJobs(argc, argv, pcFiltered, Job);
  return nServeHelperJobs(argc, argv, "test helper 1", Job, eHelperCalls::kUnfiltered);
}
