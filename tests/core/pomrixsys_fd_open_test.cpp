// Files the library opens for itself (pFopenKept, nOpenKept): the same
// modes, creation, truncation and failures as fopen and open, with every
// descriptor closed on exec and at 3 or above, also in a program that has
// closed its standard descriptors.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pomrixsys_fd.h"
#include "pomrixsys_proc.h"
#include "test_support.h"

namespace {

using pomrix_test::ReadFile;
using pomrix_test::TempDir;
using pomrix_test::WaitStatusOfChild;
using pomrix_test::WriteFile;

// What the file is before the open.
enum eBefore { kAbsent, kHolding };

struct tOpenCase {
  const char* pcMode;
  eBefore eState;
};

// Every mode the library's callers use, and the others fopen takes, on a
// missing file and on one that holds bytes.
std::vector<tOpenCase> vecCases() {
  std::vector<tOpenCase> vec;
  for (const char* pc : {"r", "rb", "r+", "r+b", "w", "wb", "w+", "a", "ab", "a+", "wx", "wbx", "re"})
    for (const eBefore e : {kAbsent, kHolding}) vec.push_back({pc, e});
  return vec;
}

bool bWrites(const char* pcMode) { return pcMode[0] != 'r' || std::strchr(pcMode, '+') != nullptr; }
bool bReads(const char* pcMode) { return pcMode[0] == 'r' || std::strchr(pcMode, '+') != nullptr; }

// Opens sPath as the case says (laid out first), uses the stream as its
// mode allows and closes it: what a caller sees (success or errno, what
// was read), what the file holds after, and its permission bits. With
// bKept the descriptor must also be closed on exec and at 3 or above;
// with bNoise the standard descriptors are written to while the file is
// open, which must not reach it.
std::string sOutcome(const tOpenCase& c, const std::string& sPath, bool bKept, bool bNoise) {
  unlink(sPath.c_str());
  if (c.eState == kHolding && !WriteFile(sPath, "old bytes\n")) return "no file laid out";
  errno = 0;
  FILE* pF = bKept ? pFopenKept(sPath.c_str(), c.pcMode) : std::fopen(sPath.c_str(), c.pcMode);
  std::string s;
  if (pF == nullptr) return "refused: " + std::string(std::strerror(errno));
  if (bKept) {
    const int nFd = fileno(pF);
    const int nFlags = fcntl(nFd, F_GETFD);
    if (nFd < 3) s += "[at " + std::to_string(nFd) + "]";
    if (nFlags < 0 || (nFlags & FD_CLOEXEC) == 0) s += "[not closed on exec]";
  }
  if (bNoise)
    for (int n = 0; n <= 2; ++n)
      if (write(n, "noise\n", 6) > 0) s += "[noise written]";
  if (bReads(c.pcMode)) {
    char ac[64];
    const size_t n = std::fread(ac, 1, sizeof ac, pF);
    s += "read '" + std::string(ac, n) + "' ";
  }
  if (bWrites(c.pcMode)) {
    std::clearerr(pF);
    std::fseek(pF, 0, SEEK_CUR);  // a read may come before the write
    s += std::fputs("new\n", pF) >= 0 ? "wrote " : "write refused ";
  }
  s += std::fclose(pF) == 0 ? "closed " : "close failed ";
  struct stat tStat;
  if (stat(sPath.c_str(), &tStat) == 0) {
    char acMode[8];
    std::snprintf(acMode, sizeof acMode, "%o", static_cast<unsigned>(tStat.st_mode & 07777));
    s += "file '" + ReadFile(sPath) + "' mode " + acMode;
  } else {
    s += "no file";
  }
  return s;
}

TEST(FdOpenKept, EveryModeAsFopenClosedOnExecAtThreeOrAbove) {
  TempDir oDir;
  const std::vector<tOpenCase> vecAll = vecCases();
  std::vector<std::string> vecExpected;
  for (const tOpenCase& c : vecAll) vecExpected.push_back(sOutcome(c, oDir.file("plain"), false, false));
  for (size_t i = 0; i < vecAll.size(); ++i) {
    SCOPED_TRACE(std::string(vecAll[i].pcMode) + (vecAll[i].eState == kAbsent ? " on no file" : " on a file"));
    EXPECT_EQ(vecExpected[i], sOutcome(vecAll[i], oDir.file("kept"), true, false));
  }
  // The same in a folder that everyone may write, where a write is opened
  // so that it never follows another account's link.
  const std::string sShared = oDir.file("shared");
  ASSERT_EQ(0, mkdir(sShared.c_str(), 0755));
  ASSERT_EQ(0, chmod(sShared.c_str(), 0777));
  for (size_t i = 0; i < vecAll.size(); ++i) {
    SCOPED_TRACE(std::string(vecAll[i].pcMode) + (vecAll[i].eState == kAbsent ? " on no file" : " on a file") +
                 " in a shared folder");
    EXPECT_EQ(vecExpected[i], sOutcome(vecAll[i], sShared + "/kept", true, false));
  }
  // The same in a program whose standard descriptors are closed: the
  // first open there would be descriptor 0, and what the program writes to
  // standard output or error would go into the file.
  const int nStatus = WaitStatusOfChild([&] {
    close(0);
    close(1);
    close(2);
    for (size_t i = 0; i < vecAll.size(); ++i)
      if (sOutcome(vecAll[i], oDir.file("kept"), true, true) != vecExpected[i]) return 10 + static_cast<int>(i);
    // No descriptor was left behind at 0, 1 or 2.
    for (int n = 0; n <= 2; ++n)
      if (fcntl(n, F_GETFD) != -1) return 5;
    return 0;
  });
  EXPECT_EQ(0, nStatus) << "wait status " << nStatus << ": the case "
                        << (WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) - 10 : -1) << " differs";
}

TEST(FdOpenKept, DescriptorsOfOpenClosedOnExecAtThreeOrAbove) {
  TempDir oDir;
  const std::string sName = oDir.file("made");
  const int nStatus = WaitStatusOfChild([&] {
    close(0);
    close(1);
    close(2);
    // Made with the mode asked for (less the umask), truncated, written.
    umask(022);
    const int nFd = nOpenKept(sName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
    if (nFd < 3) return 1;
    const int nFlags = fcntl(nFd, F_GETFD);
    if (nFlags < 0 || (nFlags & FD_CLOEXEC) == 0) return 2;
    if (write(nFd, "abc", 3) != 3 || close(nFd) != 0) return 3;
    struct stat tStat;
    if (stat(sName.c_str(), &tStat) != 0 || (tStat.st_mode & 0777) != 0640) return 4;
    const int nRead = nOpenKept(sName.c_str(), O_RDONLY);
    if (nRead < 3) return 5;
    close(nRead);
    // A failure says why, and takes no descriptor.
    errno = 0;
    if (nOpenKept((sName + "-missing").c_str(), O_RDONLY) != -1 || errno != ENOENT) return 6;
    if (fcntl(0, F_GETFD) != -1) return 7;
    return 0;
  });
  EXPECT_EQ(0, nStatus) << "wait status " << nStatus;
  EXPECT_EQ("abc", ReadFile(sName));
}

// The stream to a command line's standard input: in a program that has
// closed its standard descriptors, what the program writes to standard
// output goes nowhere, not to the command, and the program's own
// descriptors come back closed.
TEST(FdOpenKept, ACommandLinesStreamInAHostWithoutStandardDescriptors) {
  TempDir oDir;
  const std::string sOut = oDir.file("command-output");
  const int nStatus = WaitStatusOfChild([&] {
    close(0);
    close(1);
    close(2);
    FILE* pF = nullptr;
    if (nDoSystemCommand(Cstring(("cat > " + sOut).c_str()), &pF, nullptr) != 0 || pF == nullptr) return 1;
    const int nFlags = fcntl(fileno(pF), F_GETFD);
    if (fileno(pF) < 3 || nFlags < 0 || (nFlags & FD_CLOEXEC) == 0) return 2;
    std::fputs("to the command\n", pF);
    std::printf("to standard output\n");
    std::fflush(stdout);
    if (write(1, "raw\n", 4) != -1) return 3;
    if (pclose(pF) != 0) return 4;
    for (int n = 0; n <= 2; ++n)
      if (fcntl(n, F_GETFD) != -1) return 5;
    return 0;
  });
  EXPECT_EQ(0, nStatus) << "wait status " << nStatus;
  EXPECT_EQ("to the command\n", ReadFile(sOut));
}

// Every kind of descriptor the library makes, in a host whose standard
// numbers are closed: each at 3 or above and closed on exec, the numbers
// closed again after, and the host's own open gets the lowest of them.
TEST(FdOpenKept, PipesSocketsTemporaryFilesAndFoldersAtThreeOrAbove) {
  TempDir oDir;
  const std::string sTemplate = oDir.file("tmpXXXXXX");
  const int nStatus = WaitStatusOfChild([&] {
    close(0);
    close(1);
    close(2);
    const auto bKept = [](int n) {
      const int nFlags = fcntl(n, F_GETFD);
      return n >= 3 && nFlags >= 0 && (nFlags & FD_CLOEXEC) != 0;
    };
    int anPipe[2] = {-1, -1}, anPair[2] = {-1, -1};
    if (nPipeKept(anPipe, O_NONBLOCK) != 0 || !bKept(anPipe[0]) || !bKept(anPipe[1])) return 1;
    if ((fcntl(anPipe[0], F_GETFL) & O_NONBLOCK) == 0) return 2;
    if (nSocketpairKept(AF_UNIX, SOCK_STREAM, 0, anPair) != 0 || !bKept(anPair[0]) || !bKept(anPair[1]))
      return 3;
    std::vector<char> acName(sTemplate.begin(), sTemplate.end());
    acName.push_back('\0');
    const int nTemp = nMkostempKept(acName.data(), 0);
    if (!bKept(nTemp) || access(acName.data(), F_OK) != 0) return 4;
    DIR* pDir = pOpendirKept(oDir.path().c_str());
    if (pDir == nullptr || !bKept(dirfd(pDir))) return 5;
    const int nSocket = nOpenedKept([] { return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    if (!bKept(nSocket)) return 6;
    errno = 0;
    if (pOpendirKept((oDir.path() + "/none").c_str()) != nullptr || errno != ENOENT) return 7;
    for (int n = 0; n <= 2; ++n)
      if (fcntl(n, F_GETFD) != -1) return 8;
    for (int n = 0; n <= 2; ++n)
      if (open("/dev/null", O_RDONLY) != n) return 9;
    closedir(pDir);
    return 0;
  });
  EXPECT_EQ(0, nStatus) << "wait status " << nStatus;
}

// While the standard numbers are held, a write there fails as on a closed
// number; a number the host takes meanwhile (a daemon's dup2 of /dev/null
// onto it) stays the host's; holds that overlap are shared and go with
// the last; a child forked meanwhile finds the numbers closed.
TEST(FdOpenKept, HeldStandardNumbersAreGivenBackOnlyWhileStillHeld) {
  const int nStatus = WaitStatusOfChild([&] {
    close(0);
    close(1);
    close(2);
    {
      const CstandardNumbersHeld oHeld;
      for (int n = 0; n <= 2; ++n) {
        errno = 0;
        if (fcntl(n, F_GETFD) < 0 || write(n, "x", 1) != -1 || errno != EBADF) return 1;
      }
      const pid_t nChild = fork();
      if (nChild == 0) _exit(fcntl(1, F_GETFD) == -1 ? 0 : 1);
      int nWait = 0;
      if (nChild < 0 || waitpid(nChild, &nWait, 0) != nChild || !WIFEXITED(nWait) || WEXITSTATUS(nWait) != 0)
        return 2;
      auto* poInner = new CstandardNumbersHeld;
      const int nNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (nNull < 3 || dup2(nNull, 1) != 1) return 3;
      close(nNull);
      delete poInner;  // the outer one still holds
      if (fcntl(0, F_GETFD) < 0 || write(0, "x", 1) != -1) return 4;
    }
    if (fcntl(0, F_GETFD) != -1 || fcntl(2, F_GETFD) != -1) return 5;
    if (write(1, "x", 1) != 1) return 6;  // the host's /dev/null
    return 0;
  });
  EXPECT_EQ(0, nStatus) << "wait status " << nStatus;
}

// In a folder that other accounts may write (group or everyone, or one
// owned by another account), a write never goes through another
// account's link planted under the name: the open fails with EACCES and
// the link's target is untouched. A link of this process's own, or of the
// folder's owner, is followed as ever, and so is any link in a folder
// only this account may write; every folder a link leads to is judged
// alike. Reads follow links as ever.
TEST(FdOpenKept, WritesNeverFollowAnotherAccountsLinkInASharedFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "links of another account are made by the super-user";
  TempDir oDir;
  const std::string sVictim = oDir.file("victim");
  const uid_t nOther = 54321;
  struct tFolder {
    const char* pcName;
    mode_t nMode;
    uid_t nOwner;
    bool bShared;
  };
  const tFolder atFolders[] = {{"private", 0755, 0, false},
                               {"group", 0775, 0, true},
                               {"everyone", 0777, 0, true},
                               {"sticky", 01777, 0, true},
                               {"others", 0755, nOther, true}};
  struct tLink {
    const char* pcWhose;
    uid_t nOwner;
  };
  for (const tFolder& tF : atFolders) {
    const std::string sFolder = oDir.file(tF.pcName);
    ASSERT_EQ(0, mkdir(sFolder.c_str(), 0700));
    ASSERT_EQ(0, chmod(sFolder.c_str(), tF.nMode));
    ASSERT_EQ(0, chown(sFolder.c_str(), tF.nOwner, 0));
    for (const tLink& tL : {tLink{"own", 0}, tLink{"another account's", nOther}}) {
      // A link of the folder's owner is that owner's to make.
      const bool bRefused = tF.bShared && tL.nOwner != 0 && tL.nOwner != tF.nOwner;
      SCOPED_TRACE(std::string(tL.pcWhose) + " link in " + tF.pcName);
      const std::string sLink = sFolder + "/out";
      unlink(sLink.c_str());
      ASSERT_TRUE(WriteFile(sVictim, "root's own bytes\n"));
      ASSERT_EQ(0, symlink(sVictim.c_str(), sLink.c_str()));
      ASSERT_EQ(0, lchown(sLink.c_str(), tL.nOwner, tL.nOwner));
      for (const char* pcMode : {"w", "wb", "a", "r+", "w+"}) {
        SCOPED_TRACE(pcMode);
        errno = 0;
        FILE* pF = pFopenKept(sLink.c_str(), pcMode);
        if (bRefused) {
          EXPECT_EQ(nullptr, pF);
          EXPECT_EQ(EACCES, errno);
        } else {
          ASSERT_NE(nullptr, pF);
          std::fputs("new\n", pF);
          EXPECT_EQ(0, std::fclose(pF));
        }
        const int nFd = nOpenKept(sLink.c_str(), O_WRONLY | O_TRUNC);
        EXPECT_EQ(bRefused, nFd < 0);
        if (nFd >= 0) close(nFd);
        if (bRefused) {
          EXPECT_EQ("root's own bytes\n", ReadFile(sVictim)) << "written through";
        }
        ASSERT_TRUE(WriteFile(sVictim, "root's own bytes\n"));
        // Reading follows it.
        FILE* pRead = pFopenKept(sLink.c_str(), "r");
        EXPECT_NE(nullptr, pRead);
        if (pRead != nullptr) std::fclose(pRead);
      }
    }
  }
  // An own link that leads into a shared folder, to another account's
  // link there: refused at that link. One that leads on through own links
  // only reaches the file, and one that loops fails.
  const std::string sOwn = oDir.file("private/hop");
  ASSERT_EQ(0, symlink("../everyone/out", sOwn.c_str()));
  errno = 0;
  EXPECT_EQ(nullptr, pFopenKept(sOwn.c_str(), "w"));
  EXPECT_EQ(EACCES, errno);
  ASSERT_EQ(0, lchown(oDir.file("everyone/out").c_str(), 0, 0));
  FILE* pF = pFopenKept(sOwn.c_str(), "w");
  ASSERT_NE(nullptr, pF);
  std::fputs("through\n", pF);
  EXPECT_EQ(0, std::fclose(pF));
  EXPECT_EQ("through\n", ReadFile(sVictim));
  ASSERT_EQ(0, symlink("loop", oDir.file("everyone/loop").c_str()));
  errno = 0;
  EXPECT_EQ(-1, nOpenKept(oDir.file("everyone/loop").c_str(), O_WRONLY | O_CREAT, 0644));
  EXPECT_EQ(ELOOP, errno);
  // A new file in a shared folder is made as ever, with its mode.
  umask(022);
  const int nNew = nOpenKept(oDir.file("everyone/new").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
  ASSERT_GE(nNew, 3);
  close(nNew);
  struct stat tStat;
  ASSERT_EQ(0, stat(oDir.file("everyone/new").c_str(), &tStat));
  EXPECT_EQ(0640u, tStat.st_mode & 0777);
}

// The system's names of descriptors are written through as ever: a pipe
// named /dev/fd/N (as a shell's process substitution names it) and
// /dev/stdout.
TEST(FdOpenKept, DescriptorNamesAreWrittenThrough) {
  int anPipe[2];
  ASSERT_EQ(0, pipe(anPipe));
  const std::string sName = "/dev/fd/" + std::to_string(anPipe[1]);
  FILE* pF = pFopenKept(sName.c_str(), "w");
  ASSERT_NE(nullptr, pF) << std::strerror(errno);
  std::fputs("through the pipe\n", pF);
  EXPECT_EQ(0, std::fclose(pF));
  close(anPipe[1]);
  char ac[64] = {};
  EXPECT_EQ(17, read(anPipe[0], ac, sizeof ac - 1));
  EXPECT_EQ("through the pipe\n", std::string(ac));
  close(anPipe[0]);
  const int nFd = nOpenKept("/dev/stdout", O_WRONLY);
  EXPECT_GE(nFd, 3) << std::strerror(errno);
  if (nFd >= 0) close(nFd);
}

}  // namespace
