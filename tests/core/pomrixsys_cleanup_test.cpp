// The registry of files that a signal ending the program removes: SIGPIPE
// raised by a write to a pipe whose reader has gone, in the writing thread,
// against a program that ignores it or blocks it around its writes; and a
// temporary file that may not take the name of another account's file in a
// folder with the sticky bit, which stays as it was.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "pomrixsys.h"
#include "test_support.h"

using pomrix_test::FileState;
using pomrix_test::Listing;
using pomrix_test::ReadFile;
using pomrix_test::TempDir;
using pomrix_test::WaitStatusOfChild;
using pomrix_test::WriteFile;

namespace {

// The disposition of a signal: 'D' default, 'I' ignored, 'H' a handler.
char Disposition(int nSignal) {
  struct sigaction t;
  if (sigaction(nSignal, nullptr, &t) != 0) return '?';
  if (t.sa_handler == SIG_DFL) return 'D';
  if (t.sa_handler == SIG_IGN) return 'I';
  return 'H';
}

// A write to a pipe whose read end is closed; the write's result, errno
// in *pnErrno.
ssize_t WriteToBrokenPipe(int* pnErrno) {
  int anPipe[2];
  if (pipe(anPipe) != 0) return -2;
  close(anPipe[0]);
  const ssize_t n = write(anPipe[1], "x", 1);
  *pnErrno = errno;
  close(anPipe[1]);
  return n;
}

// How the program that holds a temporary file treats SIGPIPE, and what a
// write to a broken pipe then does: at the default, the file goes and the
// program ends by SIGPIPE, whichever thread wrote; ignored by the program
// (as servers do), or blocked by the thread around its write (as the
// library's own copies do), the write fails with EPIPE and the file stays
// until the program removes it.
TEST(CleanupSignals, ABrokenPipeEndsTheProgramAndRemovesItsFilesUnlessItSaysOtherwise) {
  enum eHow { kDefault, kDefaultOtherThread, kIgnored, kBlockedByTheWriter };
  const struct {
    const char* pcName;
    eHow eHowHeld;
  } aCases[] = {
      {"default", kDefault},
      {"default, written by another thread", kDefaultOtherThread},
      {"ignored by the program", kIgnored},
      {"blocked by the writing thread", kBlockedByTheWriter},
  };
  TempDir oDir;
  const std::string sTemplate = oDir.file(".out.XXXXXX");
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.pcName);
    const bool bEnds = c.eHowHeld == kDefault || c.eHowHeld == kDefaultOtherThread;
    const int nStatus = WaitStatusOfChild([&] {
      signal(SIGPIPE, c.eHowHeld == kIgnored ? SIG_IGN : SIG_DFL);
      CfileRemovedOnSignal oTemp;
      const int nFd = oTemp.nCreate(Cstring(sTemplate.c_str()));
      if (nFd < 0 || write(nFd, "partial", 7) != 7) return 1;
      close(nFd);
      if (Disposition(SIGPIPE) != (c.eHowHeld == kIgnored ? 'I' : 'H')) return 2;
      int nErrno = 0;
      ssize_t nWritten = 0;
      if (c.eHowHeld == kDefaultOtherThread) {
        std::thread oWriter([&] { nWritten = WriteToBrokenPipe(&nErrno); });
        oWriter.join();
      } else if (c.eHowHeld == kBlockedByTheWriter) {
        sigset_t tPipe, tBefore;
        sigemptyset(&tPipe);
        sigaddset(&tPipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &tPipe, &tBefore);
        nWritten = WriteToBrokenPipe(&nErrno);
        const struct timespec tNoWait = {0, 0};
        if (sigtimedwait(&tPipe, nullptr, &tNoWait) != SIGPIPE) return 3;
        pthread_sigmask(SIG_SETMASK, &tBefore, nullptr);
      } else {
        nWritten = WriteToBrokenPipe(&nErrno);
      }
      if (nWritten != -1 || nErrno != EPIPE) return 4;
      if (access(oTemp.sName().string(), F_OK) != 0) return 5;
      oTemp.vRemove();
      // Nothing known: the program's own disposition, or the default.
      return Disposition(SIGPIPE) == (c.eHowHeld == kIgnored ? 'I' : 'D') ? 0 : 6;
    });
    if (bEnds)
      EXPECT_TRUE(WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGPIPE)
          << "wait status " << nStatus << " (exit "
          << (WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1) << ")";
    else
      EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << "wait status " << nStatus;
    EXPECT_EQ(std::set<std::string>(), Listing(oDir.path()));
  }
}

// ------------------------------------------- over another account's file

const uid_t kOtherUser = 65534;  // owns the older file
const uid_t kThisUser = 1000;    // makes the new one

// A folder of mode 1777 inside a folder that every user may enter.
class StickyFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    ASSERT_EQ(chmod(m_oDir.path().c_str(), 0755), 0);
    m_sShared = m_oDir.file("shared");
    ASSERT_EQ(mkdir(m_sShared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(m_sShared.c_str(), 01777), 0);
  }
  // A file of the other user's with these bytes and mode.
  static void OthersFile(const std::string& sPath, const std::string& sBytes, mode_t nMode) {
    ASSERT_TRUE(WriteFile(sPath, sBytes));
    ASSERT_EQ(chown(sPath.c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(chmod(sPath.c_str(), nMode), 0);
  }
  // As this user: a temporary file of sNew in the shared folder, renamed to
  // sFinal; 0 when bRenameTo said bExpected (with errno nErrno on failure)
  // and the temporary file was gone exactly when it succeeded.
  int RenameOver(const std::string& sFinal, const std::string& sNew, bool bExpected,
                 int nErrno = 0) {
    const std::string sTemplate = m_sShared + "/.out.XXXXXX";
    return WaitStatusOfChild([&] {
      if (setgroups(0, nullptr) != 0 || setgid(kThisUser) != 0 || setuid(kThisUser) != 0)
        return 100;
      CfileRemovedOnSignal oTemp;
      const int nFd = oTemp.nCreate(Cstring(sTemplate.c_str()));
      if (nFd < 0) return 1;
      const bool bWritten =
          write(nFd, sNew.data(), sNew.size()) == static_cast<ssize_t>(sNew.size());
      if (close(nFd) != 0 || !bWritten) return 2;
      const std::string sTemp = oTemp.sName().string();
      errno = 0;
      const bool bDone = oTemp.bRenameTo(Cstring(sFinal.c_str()));
      const int nGot = errno;
      if (bDone != bExpected) return 3;
      if (!bDone && nErrno != 0 && nGot != nErrno) return 4;
      return (access(sTemp.c_str(), F_OK) == 0) == bDone ? 5 : 0;
    });
  }
  TempDir m_oDir;
  std::string m_sShared;
};

// Another account's file is not replaced, whether this user may write it
// or not, and whether it is the only name of its file or a hard link to a
// file in a folder this user may not enter: the rename fails (EPERM), the
// older file keeps its bytes, owner, mode and links, and the temporary
// file stays until it is removed. A name that is free, or this user's own
// file, is renamed to.
TEST_F(StickyFolder, AnotherAccountsFileIsNotReplaced) {
  const std::string sFinal = m_sShared + "/out.jpg";
  const std::string sOld = "the older file";
  const std::string sPrivate = m_oDir.file("private");
  ASSERT_EQ(mkdir(sPrivate.c_str(), 0700), 0);
  ASSERT_EQ(chown(sPrivate.c_str(), kOtherUser, kOtherUser), 0);
  const std::string sTarget = sPrivate + "/kept";
  const struct {
    const char* pcName;
    mode_t nMode;
    bool bLinked;
  } aCases[] = {
      {"writable by this user", 0666, false},
      {"read-only", 0644, false},
      {"a hard link, writable", 0666, true},
      {"a hard link, read-only", 0444, true},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.pcName);
    if (c.bLinked) {
      OthersFile(sTarget, sOld, c.nMode);
      ASSERT_EQ(link(sTarget.c_str(), sFinal.c_str()), 0);
    } else {
      OthersFile(sFinal, sOld, c.nMode);
    }
    const std::string sBefore = FileState(sFinal);
    EXPECT_EQ(0, RenameOver(sFinal, "new", false, EPERM));
    EXPECT_EQ(sBefore, FileState(sFinal));
    EXPECT_EQ(std::set<std::string>{"out.jpg"}, Listing(m_sShared));
    ASSERT_EQ(unlink(sFinal.c_str()), 0);
    if (c.bLinked) {
      ASSERT_EQ(unlink(sTarget.c_str()), 0);
    }
  }
  EXPECT_EQ(0, RenameOver(sFinal, "fresh", true));
  EXPECT_EQ("fresh", ReadFile(sFinal));
  EXPECT_EQ(0, RenameOver(sFinal, "again", true));
  EXPECT_EQ("again", ReadFile(sFinal));
  EXPECT_EQ(std::set<std::string>{"out.jpg"}, Listing(m_sShared));
}

}  // namespace
