// Under a file size limit (ulimit -f, a batch system's h_fsize) a file of
// the library's own that would pass it (an unpacked copy, an image) fails
// with the system's reason, "File too large", and costs that file only:
// SIGXFSZ never ends the host, whose own dispositions and pending signals
// stay as they were; the converter goes on with the next frame.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Cimage.h"
#include "test_support.h"

namespace {

using pomrix_test::CompressFile;
using pomrix_test::ReadFile;
using pomrix_test::ScopedEnv;
using pomrix_test::ScopedReadEnvironment;
using pomrix_test::ScopedUnpackBound;
using pomrix_test::TempDir;
using pomrix_test::WaitStatusOfChild;
using pomrix_test::WriteFile;

// The limit of the children below, in bytes: far above a small frame, its
// JPEG and the messages, far below the large frame's unpacked copy.
const rlim_t kLimit = 100 * 1024;

int nWriteFrame(const std::string& sPath, int nSize) {
  Cimage oOut(nSize, nSize, eImage_uI2, Cstring("frame"));
  for (int i = 0; i < nSize * nSize; ++i) oOut.m_The_Data.pui[i] = static_cast<unsigned short>(i % 7 + 1);
  return oOut.nWrite(Cstring(sPath.c_str()));
}

bool bLimited() {
  const struct rlimit tLimit = {kLimit, kLimit};
  return setrlimit(RLIMIT_FSIZE, &tLimit) == 0;
}

bool bSigxfszPending() {
  sigset_t t;
  return sigpending(&t) == 0 && sigismember(&t, SIGXFSZ) == 1;
}

class FileSizeLimit : public ::testing::Test {
 protected:
  FileSizeLimit() : m_oTmpDir("TMPDIR", m_oDir.path().c_str()) {}
  void SetUp() override {
    m_sBig = m_oDir.file("big.img");
    m_sSmall = m_oDir.file("small.img");
    ASSERT_EQ(0, nQuiet([&] { return nWriteFrame(m_sBig, 400); }));  // 320 kB
    ASSERT_EQ(0, nQuiet([&] { return nWriteFrame(m_sSmall, 40); }));
    ASSERT_TRUE(CompressFile("gzip", m_sBig, m_sBig + ".gz"));
    ASSERT_TRUE(CompressFile("compress", m_sBig, m_sBig + ".Z"));
    ASSERT_LT(ReadFile(m_sBig + ".Z").size(), kLimit / 4);
  }
  template <class F>
  static int nQuiet(F f) {
    testing::internal::CaptureStdout();
    const int n = f();
    testing::internal::GetCapturedStdout();
    return n;
  }
  ScopedReadEnvironment m_oEnv;
  TempDir m_oDir;
  ScopedEnv m_oTmpDir;
  std::string m_sBig, m_sSmall;
};

// A host with SIGXFSZ at its default action: the reads and the write that
// pass the limit fail with the reason, the host lives on, and the reads
// and writes within it work after them. With no bound on the copy the
// decompressor writes it itself; its end by SIGXFSZ fails that read only.
TEST_F(FileSizeLimit, LibraryFilesPastTheLimitFailAloneInAHost) {
  struct tRead {
    std::string sName;
    bool bBounded;
    const char* pcSaid;
  };
  const std::vector<tRead> vecReads = {
      {m_sBig + ".gz", true, "(the unpacked copy could not be written: File too large)"},
      {m_sBig + ".Z", true, "(the output of zcat could not be copied: File too large)"},
      {m_sBig + ".Z", false, "(zcat passed the file size limit: File too large)"},
  };
  for (const tRead& t : vecReads) {
    SCOPED_TRACE(t.sName + (t.bBounded ? " bounded" : " unbounded"));
    const std::string sLog = m_oDir.file("log");
    const int nStatus = WaitStatusOfChild([&] {
      const ScopedUnpackBound oBound(t.bBounded ? (1LL << 30) : -1);
      const int nLog = open(sLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (nLog < 0 || dup2(nLog, 1) != 1) return 1;
      close(nLog);
      signal(SIGXFSZ, SIG_DFL);
      if (!bLimited()) return 2;
      sigset_t tBefore, tAfter;
      pthread_sigmask(SIG_SETMASK, nullptr, &tBefore);
      Cimage oBig;
      if (oBig.nRead(Cstring(t.sName.c_str())) == 0) return 3;
      std::fflush(stdout);
      // An image past the limit is not written, and leaves no file.
      if (nWriteFrame(m_oDir.file("out-big.img"), 400) == 0) return 4;
      if (access(m_oDir.file("out-big.img").c_str(), F_OK) == 0) return 5;
      pthread_sigmask(SIG_SETMASK, nullptr, &tAfter);
      if (sigismember(&tAfter, SIGXFSZ) != sigismember(&tBefore, SIGXFSZ)) return 6;
      if (bSigxfszPending()) return 7;
      // What fits is read and written as ever.
      Cimage oSmall;
      if (oSmall.nRead(Cstring(m_sSmall.c_str())) != 0) return 8;
      if (nWriteFrame(m_oDir.file("out-small.img"), 40) != 0) return 9;
      return 0;
    });
    EXPECT_EQ(0, nStatus) << "wait status " << nStatus;
    EXPECT_NE(std::string::npos, ReadFile(sLog).find(t.pcSaid)) << ReadFile(sLog);
  }
}

// A SIGXFSZ of the host's own, pending (blocked) before the library's
// writes, is still pending after them: only the one a library write
// raised is taken back.
TEST_F(FileSizeLimit, AHostsOwnPendingSignalStaysPending) {
  const int nStatus = WaitStatusOfChild([&] {
    sigset_t tOne;
    sigemptyset(&tOne);
    sigaddset(&tOne, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &tOne, nullptr);
    raise(SIGXFSZ);
    if (!bSigxfszPending()) return 1;
    const int nNull = open("/dev/null", O_WRONLY);
    dup2(nNull, 1);
    if (!bLimited()) return 2;
    if (nWriteFrame(m_oDir.file("out-big.img"), 400) == 0) return 3;
    if (!bSigxfszPending()) return 4;
    int nGot = 0;
    if (sigwait(&tOne, &nGot) != 0 || nGot != SIGXFSZ) return 5;
    if (bSigxfszPending()) return 6;  // exactly one was pending
    return 0;
  });
  EXPECT_EQ(0, nStatus) << "wait status " << nStatus;
}

#ifdef POMRIX2JPEG_PATH
// The converter over a small frame, a compressed frame whose unpacked copy
// passes the limit and another small frame: two JPEGs, the middle frame
// fails with the reason, and the status is 1 (not a death by SIGXFSZ).
TEST_F(FileSizeLimit, ConverterLosesOnlyTheFrameThatPassesTheLimit) {
  for (const char* pcSuffix : {".gz", ".Z"}) {
    SCOPED_TRACE(pcSuffix);
    const std::string sOutDir = m_oDir.file(std::string("jpegs") + pcSuffix);
    ASSERT_EQ(0, mkdir(sOutDir.c_str(), 0755));
    const std::string sSecond = m_oDir.file("second.img");
    ASSERT_TRUE(WriteFile(sSecond, ReadFile(m_sSmall)));
    int anPipe[2];
    ASSERT_EQ(0, pipe(anPipe));
    std::fflush(stdout);
    const pid_t nChild = fork();
    ASSERT_GE(nChild, 0);
    if (nChild == 0) {
      dup2(anPipe[1], 1);
      dup2(anPipe[1], 2);
      close(anPipe[0]);
      close(anPipe[1]);
      if (!bLimited()) _exit(120);
      const std::string sBig = m_sBig + pcSuffix;
      execl(POMRIX2JPEG_PATH, POMRIX2JPEG_PATH, "-d", sOutDir.c_str(), m_sSmall.c_str(), sBig.c_str(),
            sSecond.c_str(), static_cast<char*>(nullptr));
      _exit(121);
    }
    close(anPipe[1]);
    std::string sSaid;
    char ac[4096];
    ssize_t n;
    while ((n = read(anPipe[0], ac, sizeof ac)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) sSaid.append(ac, static_cast<size_t>(n));
    close(anPipe[0]);
    int nWait = 0;
    ASSERT_EQ(nChild, waitpid(nChild, &nWait, 0));
    ASSERT_TRUE(WIFEXITED(nWait)) << "ended by signal " << (WIFSIGNALED(nWait) ? WTERMSIG(nWait) : 0);
    EXPECT_EQ(1, WEXITSTATUS(nWait));
    EXPECT_NE(std::string::npos, sSaid.find("File too large")) << sSaid;
    EXPECT_NE(std::string::npos, sSaid.find("ERROR Unable to read image from file: " + m_sBig + pcSuffix));
    EXPECT_FALSE(ReadFile(sOutDir + "/small.jpg").empty());
    EXPECT_FALSE(ReadFile(sOutDir + "/second.jpg").empty());
    EXPECT_TRUE(ReadFile(sOutDir + "/big.img.jpg").empty() && ReadFile(sOutDir + "/big.jpg").empty());
  }
}
#endif

}  // namespace
