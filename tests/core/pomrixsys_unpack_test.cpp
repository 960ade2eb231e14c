// The copy of a compressed input or of a stream: the forms it takes, what
// is copied whole, its name, its outcomes and their messages, a full file
// system, and its removal on every path, signals included.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pomrixsys.h"
#include "pomrixsys_unpack_decode.h"
#include "test_support.h"

using pomrix_test::Listing;
using pomrix_test::Pattern;
using pomrix_test::ReadFile;
using pomrix_test::RunProgram;
using pomrix_test::ScopedEnv;
using pomrix_test::ScopedStdin;
using pomrix_test::ScopedUnpackBound;
using pomrix_test::StreamFeed;
using pomrix_test::TempDir;
using pomrix_test::WaitStatusOfChild;
using pomrix_test::WriteFile;

namespace {

std::string S(const Cstring& s) { return std::string(s.string(), s.length()); }

// Writes the bytes compressed by the program (gzip, bzip2, compress) to path.
bool WriteCompressed(const char* pcProgram, const std::string& sPath, const std::string& sBytes) {
  const std::string sStage = sPath + ".stage";
  if (!WriteFile(sStage, sBytes)) return false;
  std::string sPacked;
  const bool bDone = RunProgram({pcProgram, "-c", sStage}, &sPacked) == 0;
  unlink(sStage.c_str());
  return bDone && WriteFile(sPath, sPacked);
}

// What eUnpack makes of one input: the outcome and both messages.
struct Unpacked {
  CunpackedCopy::eOutcome eOutcome;
  std::string sImageText;
  std::string sFileText;
};

Unpacked Unpack(const std::string& sInput, unsigned nForms = CunpackedCopy::kEveryForm) {
  CunpackedCopy oCopy(Cstring(sInput.c_str()), nForms);
  Unpacked r;
  r.eOutcome = oCopy.eUnpack();
  testing::internal::CaptureStdout();
  oCopy.vReportFailure(CunpackedCopy::eImageTexts);
  r.sImageText = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  oCopy.vReportFailure(CunpackedCopy::eFileTexts);
  r.sFileText = testing::internal::GetCapturedStdout();
  return r;
}

class UnpackedCopy : public ::testing::Test {
 protected:
  UnpackedCopy() : m_oNoTmpDir("TMPDIR", nullptr) {}
  ScopedEnv m_oNoTmpDir;
  TempDir m_oDir;  // the inputs
  TempDir m_oTmp;  // TMPDIR where a test sets it
};

TEST_F(UnpackedCopy, FormsByTheNamesSuffix) {
  struct {
    const char* pcName;
    unsigned nForms;
    bool bCompressed;
  } aCases[] = {
      {"f.img.gz", CunpackedCopy::kEveryForm, true},
      {"f.img.bz2", CunpackedCopy::kEveryForm, true},
      {"f.img.Z", CunpackedCopy::kEveryForm, true},
      {"f.img.gz", CunpackedCopy::kZ | CunpackedCopy::kGzip, true},
      {"f.img.Z", CunpackedCopy::kZ | CunpackedCopy::kGzip, true},
      {"f.img.bz2", CunpackedCopy::kZ | CunpackedCopy::kGzip, false},
      {"f.img.gz", CunpackedCopy::kBzip2, false},
      {"f.img", CunpackedCopy::kEveryForm, false},
      {"f.img.GZ", CunpackedCopy::kEveryForm, false},
      {"f.gz.img", CunpackedCopy::kEveryForm, false},
      {"gz", CunpackedCopy::kEveryForm, false},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.pcName);
    CunpackedCopy oCopy(Cstring(c.pcName), c.nForms);
    EXPECT_EQ(c.bCompressed, oCopy.bCompressed());
    if (!c.bCompressed) {
      EXPECT_EQ(CunpackedCopy::eNotCompressed, oCopy.eUnpack());
      EXPECT_EQ("", S(oCopy.sCopyName()));
    }
  }
}

TEST_F(UnpackedCopy, TheCopysNameAndItsRemoval) {
  const std::string sBytes = Pattern(100000);
  for (const std::string sSuffix : {".gz", ".bz2", ".Z"}) {
    SCOPED_TRACE(sSuffix);
    const char* pcProgram = sSuffix == ".gz" ? "gzip" : sSuffix == ".bz2" ? "bzip2" : "compress";
    const std::string sInput = m_oDir.file("scan_?.img" + sSuffix);
    if (!WriteCompressed(pcProgram, sInput, sBytes)) {
      if (sSuffix == ".Z") continue;  // compress may be absent
      FAIL() << "cannot run " << pcProgram;
    }
    // Beside the input without TMPDIR, in TMPDIR under the plain name, and
    // under a fresh name when the plain one is taken (that file stays).
    struct {
      bool bTmpDir;
      bool bTaken;
    } aPlaces[] = {{false, false}, {true, false}, {true, true}};
    for (const auto& p : aPlaces) {
      SCOPED_TRACE(std::string(p.bTmpDir ? "TMPDIR" : "beside") + (p.bTaken ? ", taken" : ""));
      std::unique_ptr<ScopedEnv> poTmpDir;
      if (p.bTmpDir) poTmpDir.reset(new ScopedEnv("TMPDIR", m_oTmp.path().c_str()));
      const std::string sPlain = (p.bTmpDir ? m_oTmp : m_oDir).file("scan_?.img");
      if (p.bTaken) {
        ASSERT_TRUE(WriteFile(sPlain, "keep me"));
      }
      std::string sCopy;
      {
        CunpackedCopy oCopy(Cstring(sInput.c_str()), CunpackedCopy::kEveryForm);
        ASSERT_EQ(CunpackedCopy::eUnpacked, oCopy.eUnpack());
        sCopy = S(oCopy.sCopyName());
        if (p.bTaken) {
          EXPECT_EQ(0u, sCopy.rfind(m_oTmp.file("IMG"), 0)) << sCopy;
        } else {
          EXPECT_EQ(sPlain, sCopy);
        }
        struct stat st;
        ASSERT_EQ(0, lstat(sCopy.c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777);
        EXPECT_TRUE(ReadFile(sCopy) == sBytes);
      }
      // Gone with the object, by its exact name only.
      EXPECT_NE(0, access(sCopy.c_str(), F_OK));
      if (p.bTaken) {
        EXPECT_EQ("keep me", ReadFile(sPlain));
        ASSERT_EQ(0, unlink(sPlain.c_str()));
      }
      EXPECT_EQ(std::set<std::string>(), Listing(m_oTmp.path()));
      EXPECT_EQ(std::set<std::string>({"scan_?.img" + sSuffix}), Listing(m_oDir.path()));
    }
    ASSERT_EQ(0, unlink(sInput.c_str()));
  }
}

TEST_F(UnpackedCopy, OutcomesAndTheirMessages) {
  const std::string sBytes = Pattern(300000);
  const std::string sSound = m_oDir.file("sound.img.gz");
  ASSERT_TRUE(WriteCompressed("gzip", sSound, sBytes));
  const std::string sNotGzip = m_oDir.file("plain.img.gz");
  ASSERT_TRUE(WriteFile(sNotGzip, "not compressed at all"));
  // (Its decompressor is a program: it can be missing.)
  const std::string sZ = m_oDir.file("stands-for.img.Z");
  ASSERT_TRUE(WriteFile(sZ, "stands for compress data"));
  const std::string sFile = m_oTmp.file("a-file");
  ASSERT_TRUE(WriteFile(sFile, "x"));
  TempDir oNoPrograms;
  const std::string sBound = std::to_string(sBytes.size() - 1);

  struct {
    const char* pcWhat;
    std::string sInput;
    long long llBound;
    const char* pcTmpDir;
    const char* pcPath;
    CunpackedCopy::eOutcome eOutcome;
    std::string sImageText;
    std::string sFileText;
  } aCases[] = {
      {"sound", sSound, -2, nullptr, nullptr, CunpackedCopy::eUnpacked, "", ""},
      {"at the bound", sSound, static_cast<long long>(sBytes.size()), nullptr, nullptr,
       CunpackedCopy::eUnpacked, "", ""},
      {"over the bound", sSound, static_cast<long long>(sBytes.size()) - 1, nullptr, nullptr,
       CunpackedCopy::eOverBound,
       "     Error uncompressing file " + sSound + " with gunzip!  The unpacked image exceeds " +
           sBound + " bytes.\n",
       "     Error uncompressing file " + sSound + "!  The unpacked file exceeds " + sBound +
           " bytes.\n"},
      {"decompressor fails", sNotGzip, -2, nullptr, nullptr, CunpackedCopy::eFailed,
       "     Error uncompressing file " + sNotGzip + " with gunzip!  Error is: 1\n",
       "     Error uncompressing file " + sNotGzip + ", status 1\n"},
      {"decompressor missing", sZ, -2, nullptr, oNoPrograms.path().c_str(),
       CunpackedCopy::eFailed,
       "     Error uncompressing file " + sZ + " with zcat!  Error is: -1\n",
       "     Error uncompressing file " + sZ + ", status -1\n"},
      // TMPDIR names a file: neither the plain name nor a fresh one can be made.
      {"no copy", sSound, -2, sFile.c_str(), nullptr, CunpackedCopy::eNoCopy,
       "     Error creating a temporary file to uncompress " + sSound + "!  Not a directory.\n",
       "     Error creating a temporary file to uncompress " + sSound + "!  Not a directory.\n"},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.pcWhat);
    std::unique_ptr<ScopedUnpackBound> poBound;
    if (c.llBound != -2) poBound.reset(new ScopedUnpackBound(c.llBound));
    ScopedEnv oTmpDir("TMPDIR", c.pcTmpDir);
    std::unique_ptr<ScopedEnv> poPath;
    if (c.pcPath) poPath.reset(new ScopedEnv("PATH", c.pcPath));
    const Unpacked r = Unpack(c.sInput);
    poPath.reset();
    EXPECT_EQ(c.eOutcome, r.eOutcome);
    EXPECT_EQ(c.sImageText, r.sImageText);
    EXPECT_EQ(c.sFileText, r.sFileText);
    EXPECT_EQ(std::set<std::string>({"sound.img.gz", "plain.img.gz", "stands-for.img.Z"}),
              Listing(m_oDir.path()));
    EXPECT_EQ(std::set<std::string>({"a-file"}), Listing(m_oTmp.path()));
  }
}

TEST_F(UnpackedCopy, AFullFileSystemSaysSo) {
  pomrix_test::ScopedTmpfs oSmall(m_oTmp.path(), 1 << 20);
  if (!oSmall.mounted()) GTEST_SKIP() << "no memory file system can be mounted here";
  ScopedEnv oTmpDir("TMPDIR", m_oTmp.path().c_str());
  const std::string sBig = m_oDir.file("big.img.gz");
  const std::string sSmall = m_oDir.file("small.img.gz");
  ASSERT_TRUE(WriteCompressed("gzip", sBig, Pattern(size_t(2) << 20)));
  ASSERT_TRUE(WriteCompressed("gzip", sSmall, Pattern(size_t(1) << 19)));

  const Unpacked r = Unpack(sBig);
  EXPECT_EQ(CunpackedCopy::eNoSpace, r.eOutcome);
  const std::string sCopy = m_oTmp.file("big.img");
  EXPECT_EQ("     Error uncompressing file " + sBig +
                " with gunzip!  No space left on the device for the unpacked copy " + sCopy + ".\n",
            r.sImageText);
  EXPECT_EQ("     Error uncompressing file " + sBig +
                "!  No space left on the device for the unpacked copy " + sCopy + ".\n",
            r.sFileText);
  EXPECT_EQ(std::set<std::string>(), Listing(m_oTmp.path()));
  // The space is back: a copy that fits is made there.
  EXPECT_EQ(CunpackedCopy::eUnpacked, Unpack(sSmall).eOutcome);
  EXPECT_EQ(std::set<std::string>(), Listing(m_oTmp.path()));
}

TEST_F(UnpackedCopy, RemovedWhenAnExceptionLeavesTheRead) {
  const std::string sInput = m_oDir.file("f.img.gz");
  ASSERT_TRUE(WriteCompressed("gzip", sInput, Pattern(1000)));
  std::string sCopy;
  try {
    CunpackedCopy oCopy(Cstring(sInput.c_str()), CunpackedCopy::kEveryForm);
    ASSERT_EQ(CunpackedCopy::eUnpacked, oCopy.eUnpack());
    sCopy = S(oCopy.sCopyName());
    ASSERT_EQ(0, access(sCopy.c_str(), F_OK));
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
  }
  ASSERT_FALSE(sCopy.empty());
  EXPECT_NE(0, access(sCopy.c_str(), F_OK));
  EXPECT_EQ(std::set<std::string>({"f.img.gz"}), Listing(m_oDir.path()));
}

// The disposition of a signal: 'D' default, 'I' ignored, 'H' a handler.
char Disposition(int nSignal) {
  struct sigaction t;
  if (sigaction(nSignal, nullptr, &t) != 0) return '?';
  if (t.sa_handler == SIG_DFL) return 'D';
  if (t.sa_handler == SIG_IGN) return 'I';
  return 'H';
}

TEST_F(UnpackedCopy, SignalsRemoveTheCopiesAndEndTheProcessBySignal) {
  ScopedEnv oTmpDir("TMPDIR", m_oTmp.path().c_str());
  const std::string sInput = m_oDir.file("f.img.gz");
  ASSERT_TRUE(WriteCompressed("gzip", sInput, Pattern(1000)));
  for (int nSignal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    SCOPED_TRACE(strsignal(nSignal));
    // As many copies at once as the handler knows (the first under the
    // plain name, the others under fresh names), then the signal.
    const int nStatus = WaitStatusOfChild([&] {
      signal(nSignal, SIG_DFL);  // as a shell starts a program
      std::vector<std::unique_ptr<CunpackedCopy>> vecCopies;
      for (int i = 0; i < CunpackedCopy::kMaxCopiesRemovedOnSignal; ++i) {
        vecCopies.emplace_back(new CunpackedCopy(Cstring(sInput.c_str()), CunpackedCopy::kGzip));
        if (vecCopies.back()->eUnpack() != CunpackedCopy::eUnpacked) return 1;
      }
      if (static_cast<int>(Listing(m_oTmp.path()).size()) != CunpackedCopy::kMaxCopiesRemovedOnSignal)
        return 2;
      if (Disposition(nSignal) != 'H') return 3;
      raise(nSignal);
      return 4;
    });
    EXPECT_TRUE(WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == nSignal)
        << "wait status " << nStatus << " (exit " << (WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1)
        << ")";
    EXPECT_EQ(std::set<std::string>(), Listing(m_oTmp.path()));
  }
  // Only while a copy exists: before and after, the defaults stand.
  EXPECT_EQ(0, WaitStatusOfChild([&] {
              if (Disposition(SIGTERM) != 'D') return 1;
              {
                CunpackedCopy oCopy(Cstring(sInput.c_str()), CunpackedCopy::kGzip);
                if (oCopy.eUnpack() != CunpackedCopy::eUnpacked) return 2;
                if (Disposition(SIGTERM) != 'H') return 3;
              }
              return Disposition(SIGTERM) == 'D' ? 0 : 4;
            }));
}

// A program's own temporary file: private, removed on every path, by the
// signals as the copies are, and kept for good once renamed to its name.
TEST_F(UnpackedCopy, AProgramsTemporaryFileGoesAsACopyDoes) {
  const std::string sTemplate = m_oTmp.file(".out.XXXXXX");
  const std::string sFinal = m_oTmp.file("out.jpg");
  {
    CfileRemovedOnSignal oTemp;
    const int nFd = oTemp.nCreate(Cstring(sTemplate.c_str()));
    ASSERT_GE(nFd, 0);
    EXPECT_EQ(FD_CLOEXEC, fcntl(nFd, F_GETFD) & FD_CLOEXEC);
    close(nFd);
    const std::string sName = S(oTemp.sName());
    EXPECT_EQ(sTemplate.size(), sName.size());
    struct stat tStat;
    ASSERT_EQ(0, stat(sName.c_str(), &tStat));
    EXPECT_EQ(0600u, tStat.st_mode & 07777u);
    // A rename that fails leaves the file temporary; the scope's end
    // removes it.
    EXPECT_FALSE(oTemp.bRenameTo(Cstring(m_oTmp.file("missing/out.jpg").c_str())));
    EXPECT_EQ(std::set<std::string>{sName.substr(sName.rfind('/') + 1)}, Listing(m_oTmp.path()));
  }
  EXPECT_EQ(std::set<std::string>(), Listing(m_oTmp.path()));
  ScopedEnv oTmpDir("TMPDIR", m_oTmp.path().c_str());
  const std::string sInput = m_oDir.file("f.img.gz");
  ASSERT_TRUE(WriteCompressed("gzip", sInput, Pattern(1000)));
  for (int nSignal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    SCOPED_TRACE(strsignal(nSignal));
    // Beside an unpacked copy, and alone.
    for (const bool bWithCopy : {true, false}) {
      const int nStatus = WaitStatusOfChild([&] {
        signal(nSignal, SIG_DFL);
        CunpackedCopy oCopy(Cstring(sInput.c_str()), CunpackedCopy::kGzip);
        if (bWithCopy && oCopy.eUnpack() != CunpackedCopy::eUnpacked) return 1;
        CfileRemovedOnSignal oTemp;
        const int nFd = oTemp.nCreate(Cstring(sTemplate.c_str()));
        if (nFd < 0 || write(nFd, "partial", 7) != 7) return 2;
        if (Listing(m_oTmp.path()).size() != (bWithCopy ? 2u : 1u)) return 3;
        if (Disposition(nSignal) != 'H') return 4;
        raise(nSignal);
        return 5;
      });
      EXPECT_TRUE(WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == nSignal)
          << "wait status " << nStatus << " (exit "
          << (WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1) << ")";
      EXPECT_EQ(std::set<std::string>(), Listing(m_oTmp.path()));
    }
    // Renamed, it is the final file: the signal leaves it, and the
    // dispositions are the defaults again.
    const int nStatus = WaitStatusOfChild([&] {
      signal(nSignal, SIG_DFL);
      CfileRemovedOnSignal oTemp;
      const int nFd = oTemp.nCreate(Cstring(sTemplate.c_str()));
      if (nFd < 0 || write(nFd, "complete", 8) != 8 || close(nFd) != 0) return 1;
      if (!oTemp.bRenameTo(Cstring(sFinal.c_str())) || oTemp.sName().length() != 0) return 2;
      if (Disposition(nSignal) != 'D') return 3;
      raise(nSignal);
      return 4;
    });
    EXPECT_TRUE(WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == nSignal) << nStatus;
    EXPECT_EQ(std::set<std::string>{"out.jpg"}, Listing(m_oTmp.path()));
    EXPECT_EQ("complete", ReadFile(sFinal));
    ASSERT_EQ(0, unlink(sFinal.c_str()));
  }
}

int g_nCallerHandled = 0;
void CallerHandler(int) { ++g_nCallerHandled; }

TEST_F(UnpackedCopy, TheCallersOwnDispositionsStand) {
  ScopedEnv oTmpDir("TMPDIR", m_oTmp.path().c_str());
  const std::string sInput = m_oDir.file("f.img.gz");
  ASSERT_TRUE(WriteCompressed("gzip", sInput, Pattern(1000)));
  // SIGHUP ignored (as under nohup), SIGPIPE ignored (as by a server) and
  // a handler of the caller's for SIGINT: all stay as they are, and none of
  // these signals touches the copy; a handler the caller sets while the
  // copy exists stays afterwards.
  const int nStatus = WaitStatusOfChild([&] {
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, CallerHandler);
    signal(SIGTERM, SIG_DFL);
    {
      CunpackedCopy oCopy(Cstring(sInput.c_str()), CunpackedCopy::kGzip);
      if (oCopy.eUnpack() != CunpackedCopy::eUnpacked) return 1;
      if (Disposition(SIGHUP) != 'I' || Disposition(SIGPIPE) != 'I' ||
          Disposition(SIGTERM) != 'H')
        return 2;
      raise(SIGHUP);
      raise(SIGPIPE);
      raise(SIGINT);
      if (g_nCallerHandled != 1 || access(oCopy.sCopyName().string(), F_OK) != 0) return 3;
      signal(SIGTERM, CallerHandler);
    }
    if (Listing(m_oTmp.path()).size() != 0) return 4;
    struct sigaction t;
    sigaction(SIGINT, nullptr, &t);
    if (t.sa_handler != CallerHandler || Disposition(SIGHUP) != 'I' || Disposition(SIGPIPE) != 'I')
      return 5;
    sigaction(SIGTERM, nullptr, &t);
    return t.sa_handler == CallerHandler ? 0 : 6;
  });
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << "wait status " << nStatus;
  EXPECT_EQ(std::set<std::string>(), Listing(m_oTmp.path()));
}

TEST_F(UnpackedCopy, ASignalInTheMiddleOfTheUnpackLeavesNothing) {
  // A decompressor program that keeps writing until its output goes away
  // stands in for a long unpack, so that the signal surely comes in the
  // middle of it.
  TempDir oPrograms;
  pomrix_test::WriteSlowDecompressor(oPrograms.file("zcat"));
  const std::string sInput = m_oDir.file("f.img.Z");
  ASSERT_TRUE(WriteFile(sInput, "stands for a long unpack"));
  const std::string sPath = oPrograms.path() + ":" + std::getenv("PATH");
  const pid_t nChild = fork();
  ASSERT_GE(nChild, 0);
  if (nChild == 0) {
    setenv("TMPDIR", m_oTmp.path().c_str(), 1);
    setenv("PATH", sPath.c_str(), 1);
    // Should the signal not come, the bound ends the unpack.
    CunpackedCopy::ms_llMaxBytes = 64 << 20;
    CunpackedCopy oCopy(Cstring(sInput.c_str()), CunpackedCopy::kZ);
    oCopy.eUnpack();
    _exit(3);
  }
  std::string sCopy;
  EXPECT_TRUE(pomrix_test::WaitForFileWithData(m_oTmp.path(), &sCopy));
  EXPECT_EQ("f.img", sCopy);
  kill(nChild, SIGTERM);
  int nStatus = 0;
  ASSERT_EQ(nChild, waitpid(nChild, &nStatus, 0));
  EXPECT_TRUE(WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGTERM) << "wait status " << nStatus;
  EXPECT_EQ(std::set<std::string>(), Listing(m_oTmp.path()));
}

// Decoded in this process, a gzip or bzip2 input that comes through a FIFO
// is read whole first: a signal while the writer holds back its last bytes
// finds the copy made and removes it, and no private file of the reading
// stays either.
TEST_F(UnpackedCopy, ASignalWhileAFifoIsReadLeavesNothing) {
  const std::string sBytes = Pattern(200000);
  for (const std::string sSuffix : {".gz", ".bz2"}) {
    SCOPED_TRACE(sSuffix);
    const std::string sPacked = m_oDir.file("packed" + sSuffix);
    ASSERT_TRUE(WriteCompressed(sSuffix == ".gz" ? "gzip" : "bzip2", sPacked, sBytes));
    const std::string sArchive = ReadFile(sPacked);
    ASSERT_EQ(0, unlink(sPacked.c_str()));
    const std::string sFifo = m_oDir.file("feed.img" + sSuffix);
    ASSERT_EQ(0, mkfifo(sFifo.c_str(), 0600));
    const pid_t nChild = fork();
    ASSERT_GE(nChild, 0);
    if (nChild == 0) {
      setenv("TMPDIR", m_oTmp.path().c_str(), 1);
      CunpackedCopy oCopy(Cstring(sFifo.c_str()), CunpackedCopy::kEveryForm);
      oCopy.eUnpack();
      _exit(3);
    }
    const int nFd = open(sFifo.c_str(), O_WRONLY);
    ASSERT_GE(nFd, 0);
    const size_t nPart = sArchive.size() / 2;
    EXPECT_EQ(static_cast<ssize_t>(nPart), write(nFd, sArchive.data(), nPart));
    // The copy is there (empty) while the reading waits for the rest.
    bool bThere = false;
    for (int i = 0; i < 6000 && !bThere; ++i) {
      bThere = Listing(m_oTmp.path()) == std::set<std::string>{"feed.img"};
      if (!bThere) usleep(10000);
    }
    EXPECT_TRUE(bThere);
    kill(nChild, SIGTERM);
    int nStatus = 0;
    ASSERT_EQ(nChild, waitpid(nChild, &nStatus, 0));
    close(nFd);
    EXPECT_TRUE(WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGTERM) << "wait status " << nStatus;
    EXPECT_EQ(std::set<std::string>(), Listing(m_oTmp.path()));
    EXPECT_EQ(std::set<std::string>{"feed.img" + sSuffix}, Listing(m_oDir.path()));
    ASSERT_EQ(0, unlink(sFifo.c_str()));
  }
}

// Writes the bytes into the FIFO from a child process, which it returns.
pid_t FeedFifo(const std::string& sFifo, const std::string& sBytes) {
  std::fflush(stdout);
  const pid_t nWriter = fork();
  if (nWriter != 0) return nWriter;
  signal(SIGPIPE, SIG_DFL);
  const int nFd = open(sFifo.c_str(), O_WRONLY);
  size_t nDone = 0;
  while (nFd >= 0 && nDone < sBytes.size()) {
    const ssize_t n = write(nFd, sBytes.data() + nDone, sBytes.size() - nDone);
    if (n <= 0) _exit(1);
    nDone += static_cast<size_t>(n);
  }
  _exit(nFd >= 0 ? 0 : 2);
}

// A FIFO named with each compressed form's suffix is unpacked whole every
// time: the input is opened once, by this process, and read from its first
// byte (a decompressor that opened the name itself, twice, lost the writer
// or half the bytes now and then). Each read runs in a child with an alarm,
// so that one that waits for ever fails instead of holding the suite up.
TEST_F(UnpackedCopy, AFifoOfEachFormUnpacksEveryTime) {
  ScopedEnv oTmpDir("TMPDIR", m_oTmp.path().c_str());
  // More than a pipe holds, so that the writer waits on the reader.
  const std::string sBytes = Pattern(size_t(3) << 17);
  for (const std::string sSuffix : {".gz", ".bz2", ".Z"}) {
    SCOPED_TRACE(sSuffix);
    const std::string sPacked = m_oDir.file("packed" + sSuffix);
    const char* pcProgram = sSuffix == ".gz" ? "gzip" : sSuffix == ".bz2" ? "bzip2" : "compress";
    if (!WriteCompressed(pcProgram, sPacked, sBytes)) {
      if (sSuffix == ".Z") continue;  // compress may be absent
      FAIL() << "cannot run " << pcProgram;
    }
    const std::string sArchive = ReadFile(sPacked);
    ASSERT_EQ(0, unlink(sPacked.c_str()));
    const std::string sFifo = m_oDir.file("fifo.img" + sSuffix);
    ASSERT_EQ(0, mkfifo(sFifo.c_str(), 0600));
    int nFailures = 0;
    for (int nRound = 0; nRound < 30; ++nRound) {
      const pid_t nWriter = FeedFifo(sFifo, sArchive);
      ASSERT_GE(nWriter, 0);
      const int nStatus = WaitStatusOfChild([&] {
        alarm(60);
        CunpackedCopy oCopy(Cstring(sFifo.c_str()), CunpackedCopy::kEveryForm);
        if (oCopy.eUnpack() != CunpackedCopy::eUnpacked) return 1;
        return ReadFile(S(oCopy.sCopyName())) == sBytes ? 0 : 2;
      });
      // A reader that failed early leaves the writer waiting to open.
      const int nUnblock = open(sFifo.c_str(), O_RDONLY | O_NONBLOCK);
      int nWriterStatus = 0;
      waitpid(nWriter, &nWriterStatus, 0);
      if (nUnblock >= 0) close(nUnblock);
      if (nStatus != 0) ++nFailures;
      EXPECT_EQ(0, nStatus) << "round " << nRound;
      EXPECT_EQ(0, nWriterStatus) << "round " << nRound;
      if (nFailures > 2) break;
    }
    EXPECT_EQ(std::set<std::string>(), Listing(m_oTmp.path()));
    ASSERT_EQ(0, unlink(sFifo.c_str()));
  }
}

// A socket bound at path (it stays open while the object lives).
class BoundSocket {
 public:
  explicit BoundSocket(const std::string& sPath) {
    m_nFd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un tAddr;
    std::memset(&tAddr, 0, sizeof tAddr);
    tAddr.sun_family = AF_UNIX;
    std::strncpy(tAddr.sun_path, sPath.c_str(), sizeof tAddr.sun_path - 1);
    m_bBound = m_nFd >= 0 && sPath.size() < sizeof tAddr.sun_path &&
               bind(m_nFd, reinterpret_cast<sockaddr*>(&tAddr), sizeof tAddr) == 0;
  }
  ~BoundSocket() {
    if (m_nFd >= 0) close(m_nFd);
  }
  bool bound() const { return m_bBound; }

 private:
  int m_nFd = -1;
  bool m_bBound = false;
};

// Every input that is neither a regular file nor a directory is copied
// whole, from where it stands, under a fresh private name, and the copy
// goes with the object; a compressed name is unpacked whatever it names.
TEST_F(UnpackedCopy, InputsThatAreNoRegularFilesAreCopiedWhole) {
  ScopedEnv oTmpDir("TMPDIR", m_oTmp.path().c_str());
  // More than one piece of the copy and than a pipe holds.
  const std::string sBytes = Pattern((size_t(5) << 19) + 7);
  const std::string sFile = m_oDir.file("frame.img");
  ASSERT_TRUE(WriteFile(sFile, sBytes));
  const std::string sPacked = m_oDir.file("packed.gz");
  ASSERT_TRUE(WriteCompressed("gzip", sPacked, sBytes));
  enum Kind { kFile, kFolder, kMissing, kFifo, kPipe, kStdinPipe, kStdinFile, kNull, kFifoGz };
  struct {
    const char* pcWhat;
    Kind eKind;
    bool bStream;
    std::string sCopied;  // what the copy holds
  } aCases[] = {
      {"regular file", kFile, false, ""},
      {"folder", kFolder, false, ""},
      {"no such name", kMissing, false, ""},
      {"FIFO", kFifo, true, sBytes},
      {"pipe", kPipe, true, sBytes},
      {"stdin, a pipe", kStdinPipe, true, sBytes},
      {"stdin, a file read in part", kStdinFile, true, sBytes.substr(1000)},
      {"character device", kNull, true, ""},
      {"FIFO with a compressed name", kFifoGz, false, sBytes},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.pcWhat);
    std::unique_ptr<StreamFeed> poFeed;
    std::unique_ptr<ScopedStdin> poStdin;
    pid_t nWriter = -1;
    std::string sInput;
    switch (c.eKind) {
      case kFile: sInput = sFile; break;
      case kFolder: sInput = m_oDir.path(); break;
      case kMissing: sInput = m_oDir.file("none"); break;
      case kFifo:
      case kPipe:
        poFeed.reset(new StreamFeed(c.eKind == kFifo ? StreamFeed::kFifo : StreamFeed::kPipe,
                                    m_oDir.path(), sBytes));
        sInput = poFeed->path();
        break;
      case kStdinPipe:
      case kStdinFile:
        poStdin.reset(new ScopedStdin(c.eKind == kStdinPipe ? ScopedStdin::kPipe
                                                            : ScopedStdin::kFile,
                                      m_oDir.path(), sBytes));
        ASSERT_TRUE(poStdin->ok());
        if (c.eKind == kStdinFile) {
          ASSERT_EQ(1000, lseek(0, 1000, SEEK_SET));
        }
        sInput = "stdin";
        break;
      case kNull: sInput = "/dev/null"; break;
      case kFifoGz: {
        const std::string sFifo = m_oDir.file("fifo.img.gz");
        ASSERT_EQ(0, mkfifo(sFifo.c_str(), 0600));
        sInput = sFifo;
        // The decompressor opens the FIFO; a child writes the archive.
        const std::string sArchive = ReadFile(sPacked);
        nWriter = fork();
        ASSERT_GE(nWriter, 0);
        if (nWriter == 0) {
          const int nFd = open(sFifo.c_str(), O_WRONLY);
          size_t nDone = 0;
          while (nFd >= 0 && nDone < sArchive.size()) {
            const ssize_t n = write(nFd, sArchive.data() + nDone, sArchive.size() - nDone);
            if (n <= 0) _exit(1);
            nDone += static_cast<size_t>(n);
          }
          _exit(0);
        }
        break;
      }
    }
    ASSERT_FALSE(sInput.empty());
    std::string sCopy;
    {
      CunpackedCopy oCopy(Cstring(sInput.c_str()), CunpackedCopy::kEveryForm);
      EXPECT_EQ(c.bStream, oCopy.bStream());
      const bool bCopied = c.bStream || c.eKind == kFifoGz;
      EXPECT_EQ(bCopied, oCopy.bNeedsCopy());
      if (!bCopied) {
        EXPECT_EQ(CunpackedCopy::eNotCompressed, oCopy.eUnpack());
        EXPECT_EQ("", S(oCopy.sCopyName()));
        continue;
      }
      ASSERT_EQ(CunpackedCopy::eUnpacked, oCopy.eUnpack());
      sCopy = S(oCopy.sCopyName());
      if (c.eKind == kFifoGz) {
        EXPECT_EQ(m_oTmp.file("fifo.img"), sCopy);
        int nStatus = -1;
        EXPECT_EQ(nWriter, waitpid(nWriter, &nStatus, 0));
        EXPECT_EQ(0, nStatus);
      } else {
        EXPECT_EQ(0u, sCopy.rfind(m_oTmp.file("IMG"), 0)) << sCopy;
      }
      struct stat st;
      ASSERT_EQ(0, lstat(sCopy.c_str(), &st));
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(0600u, st.st_mode & 0777);
      EXPECT_TRUE(ReadFile(sCopy) == c.sCopied) << ReadFile(sCopy).size();
    }
    EXPECT_NE(0, access(sCopy.c_str(), F_OK));
    EXPECT_EQ(std::set<std::string>(), Listing(m_oTmp.path()));
    if (c.eKind == kFifoGz) unlink(sInput.c_str());
  }
}

TEST_F(UnpackedCopy, StreamOutcomesAndTheirMessages) {
  const std::string sBytes = Pattern(300000);
  const std::string sFile = m_oDir.file("a-file");
  ASSERT_TRUE(WriteFile(sFile, "x"));
  const std::string sSocket = m_oDir.file("sock");
  BoundSocket oSocket(sSocket);
  ASSERT_TRUE(oSocket.bound());
  const std::string sBound = std::to_string(sBytes.size() - 1);
  struct {
    const char* pcWhat;
    bool bPipe;  // else the socket
    long long llBound;
    const char* pcTmpDir;
    CunpackedCopy::eOutcome eOutcome;
    std::string sImageText;  // with P for the input's name
    std::string sFileText;
  } aCases[] = {
      {"at the bound", true, static_cast<long long>(sBytes.size()), nullptr,
       CunpackedCopy::eUnpacked, "", ""},
      {"over the bound", true, static_cast<long long>(sBytes.size()) - 1, nullptr,
       CunpackedCopy::eOverBound,
       "     Error copying file P!  The image exceeds " + sBound + " bytes.\n",
       "     Error copying file P!  The file exceeds " + sBound + " bytes.\n"},
      // TMPDIR names a file: no fresh name can be made in it.
      {"no copy", true, -2, sFile.c_str(), CunpackedCopy::eNoCopy,
       "     Error creating a temporary file to copy P!  Not a directory.\n",
       "     Error creating a temporary file to copy P!  Not a directory.\n"},
      {"cannot be opened", false, -2, nullptr, CunpackedCopy::eFailed,
       "     Error copying file P!  No such device or address.\n",
       "     Error copying file P!  No such device or address.\n"},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.pcWhat);
    std::unique_ptr<ScopedUnpackBound> poBound;
    if (c.llBound != -2) poBound.reset(new ScopedUnpackBound(c.llBound));
    ScopedEnv oTmpDir("TMPDIR", c.pcTmpDir ? c.pcTmpDir : m_oTmp.path().c_str());
    std::unique_ptr<StreamFeed> poFeed;
    std::string sInput = sSocket;
    if (c.bPipe) {
      poFeed.reset(new StreamFeed(StreamFeed::kPipe, m_oDir.path(), sBytes));
      sInput = poFeed->path();
    }
    auto Named = [&](std::string s) {
      const size_t n = s.find(" P!");
      if (n != std::string::npos) s.replace(n + 1, 1, sInput);
      return s;
    };
    const Unpacked r = Unpack(sInput);
    EXPECT_EQ(c.eOutcome, r.eOutcome);
    EXPECT_EQ(Named(c.sImageText), r.sImageText);
    EXPECT_EQ(Named(c.sFileText), r.sFileText);
    EXPECT_EQ(std::set<std::string>(), Listing(m_oTmp.path()));
    EXPECT_EQ(std::set<std::string>({"a-file", "sock"}), Listing(m_oDir.path()));
  }
}

TEST_F(UnpackedCopy, AFullFileSystemSaysSoForAStream) {
  pomrix_test::ScopedTmpfs oSmall(m_oTmp.path(), 1 << 20);
  if (!oSmall.mounted()) GTEST_SKIP() << "no memory file system can be mounted here";
  ScopedEnv oTmpDir("TMPDIR", m_oTmp.path().c_str());
  StreamFeed oFeed(StreamFeed::kPipe, m_oDir.path(), Pattern(size_t(2) << 20));
  CunpackedCopy oCopy(Cstring(oFeed.path().c_str()), CunpackedCopy::kEveryForm);
  EXPECT_EQ(CunpackedCopy::eNoSpace, oCopy.eUnpack());
  testing::internal::CaptureStdout();
  oCopy.vReportFailure(CunpackedCopy::eImageTexts);
  EXPECT_EQ("     Error copying file " + oFeed.path() +
                "!  No space left on the device for the copy " + S(oCopy.sCopyName()) + ".\n",
            testing::internal::GetCapturedStdout());
  EXPECT_EQ(0u, S(oCopy.sCopyName()).rfind(m_oTmp.file("IMG"), 0));
  EXPECT_EQ(std::set<std::string>(), Listing(m_oTmp.path()));
}

// The plain name is taken ("File exists") and the fresh name is to be made
// in a working folder that has been removed: the message gives the reason
// of that last attempt.
TEST_F(UnpackedCopy, ACopyThatCannotBeMadeSaysWhyTheLastAttemptFailed) {
  const std::string sInput = m_oDir.file("f.img.gz");
  ASSERT_TRUE(WriteCompressed("gzip", sInput, Pattern(1000)));
  ASSERT_TRUE(WriteFile(m_oDir.file("f.img"), "keep me"));
  StreamFeed oFeed(StreamFeed::kPipe, m_oDir.path(), Pattern(1000));
  char acCwd[4096];
  ASSERT_NE(nullptr, getcwd(acCwd, sizeof acCwd));
  const std::string sGone = m_oTmp.file("gone");
  ASSERT_EQ(0, mkdir(sGone.c_str(), 0700));
  ASSERT_EQ(0, chdir(sGone.c_str()));
  ASSERT_EQ(0, rmdir(sGone.c_str()));
  const Unpacked rPacked = Unpack(sInput);
  const Unpacked rStream = Unpack(oFeed.path());
  ASSERT_EQ(0, chdir(acCwd));
  EXPECT_EQ(CunpackedCopy::eNoCopy, rPacked.eOutcome);
  EXPECT_EQ("     Error creating a temporary file to uncompress " + sInput +
                "!  No such file or directory.\n",
            rPacked.sImageText);
  EXPECT_EQ(CunpackedCopy::eNoCopy, rStream.eOutcome);
  EXPECT_EQ("     Error creating a temporary file to copy " + oFeed.path() +
                "!  No such file or directory.\n",
            rStream.sFileText);
  EXPECT_EQ("keep me", ReadFile(m_oDir.file("f.img")));
}

TEST_F(UnpackedCopy, ASignalInTheMiddleOfAStreamCopyLeavesNothing) {
  // The writer sends more than a piece of the copy and keeps the FIFO open,
  // so that the signal surely comes while the copy is being filled.
  const std::string sFifo = m_oDir.file("feed.fifo");
  ASSERT_EQ(0, mkfifo(sFifo.c_str(), 0600));
  const pid_t nChild = fork();
  ASSERT_GE(nChild, 0);
  if (nChild == 0) {
    setenv("TMPDIR", m_oTmp.path().c_str(), 1);
    CunpackedCopy oCopy(Cstring(sFifo.c_str()), CunpackedCopy::kEveryForm);
    oCopy.eUnpack();
    _exit(3);
  }
  const int nFd = open(sFifo.c_str(), O_WRONLY);
  ASSERT_GE(nFd, 0);
  const std::string sBytes = Pattern(size_t(3) << 19);
  EXPECT_EQ(static_cast<ssize_t>(sBytes.size()), write(nFd, sBytes.data(), sBytes.size()));
  std::string sCopy;
  EXPECT_TRUE(pomrix_test::WaitForFileWithData(m_oTmp.path(), &sCopy));
  EXPECT_EQ(0u, sCopy.rfind("IMG", 0)) << sCopy;
  kill(nChild, SIGTERM);
  int nStatus = 0;
  ASSERT_EQ(nChild, waitpid(nChild, &nStatus, 0));
  close(nFd);
  EXPECT_TRUE(WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGTERM) << "wait status " << nStatus;
  EXPECT_EQ(std::set<std::string>(), Listing(m_oTmp.path()));
}


// ---- The decoders against the programs whose outcomes they give

// What a program gave: its exit status (-1 when it did not end normally),
// its standard output and its standard error.
struct Ran {
  int nStatus = -1;
  std::string sOut;
  std::string sErr;
};

Ran RunWithStreams(const std::vector<std::string>& asArgv, const std::string& sErrFile) {
  Ran r;
  int anPipe[2];
  if (pipe(anPipe) != 0) return r;
  std::fflush(stdout);
  const pid_t nPid = fork();
  if (nPid == 0) {
    const int nErr = open(sErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(anPipe[1], 1);
    dup2(nErr, 2);
    close(anPipe[0]);
    std::vector<char*> apc;
    for (const std::string& s : asArgv) apc.push_back(const_cast<char*>(s.c_str()));
    apc.push_back(nullptr);
    execvp(apc[0], apc.data());
    _exit(127);
  }
  close(anPipe[1]);
  char ac[65536];
  ssize_t n;
  while ((n = read(anPipe[0], ac, sizeof ac)) > 0) r.sOut.append(ac, static_cast<size_t>(n));
  close(anPipe[0]);
  int nStatus = 0;
  waitpid(nPid, &nStatus, 0);
  r.nStatus = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
  r.sErr = ReadFile(sErrFile);
  return r;
}

// The copy's outcome as the program's: its status (0 when unpacked), the
// copy's bytes, and what was written on standard error.
Ran UnpackAsAProgram(const std::string& sInput) {
  Ran r;
  CunpackedCopy oCopy(Cstring(sInput.c_str()), CunpackedCopy::kEveryForm);
  testing::internal::CaptureStderr();
  const CunpackedCopy::eOutcome e = oCopy.eUnpack();
  r.sErr = testing::internal::GetCapturedStderr();
  if (e == CunpackedCopy::eUnpacked) {
    r.nStatus = 0;
    r.sOut = ReadFile(S(oCopy.sCopyName()));
  } else if (e == CunpackedCopy::eFailed) {
    r.nStatus = oCopy.nStatus();
  }
  return r;
}

std::string Le16(unsigned u) { return {static_cast<char>(u & 0xff), static_cast<char>(u >> 8)}; }

// Every shape a gzip input takes, sound or not, unpacks as gunzip unpacks
// it: the same status, the same bytes, the same messages (where the
// decoder cannot know whether damaged compressed data was cut short or
// garbled, it says the latter, with the same status).
TEST_F(UnpackedCopy, GzipInputsUnpackAsGunzipUnpacksThem) {
  ScopedEnv oTmpDir("TMPDIR", m_oTmp.path().c_str());
  const std::string sPlain = Pattern(300000);
  const std::string sStage = m_oDir.file("stage");
  auto Packed = [&](const std::vector<std::string>& asArgv, const std::string& sBytes) {
    std::string sOut;
    EXPECT_TRUE(WriteFile(sStage, sBytes));
    std::vector<std::string> as = asArgv;
    as.push_back(sStage);
    const int nStatus = RunProgram(as, &sOut);
    unlink(sStage.c_str());
    return nStatus == 0 ? sOut : std::string();
  };
  const std::string sA = Packed({"gzip", "-c", "-n"}, sPlain);
  const std::string sB = Packed({"gzip", "-c", "-9"}, sPlain.substr(1000) + "tail");
  ASSERT_FALSE(sA.empty());
  ASSERT_FALSE(sB.empty());
  const std::string sLzw = Packed({"compress", "-c"}, sPlain);  // empty without compress
  auto Flipped = [](std::string s, size_t nAt, int nBits) {
    s[nAt] = static_cast<char>(s[nAt] ^ nBits);
    return s;
  };
  // A header with every optional field: extra, name, comment, header CRC.
  std::string sFull = sA.substr(0, 3) + "\x1e" + sA.substr(4, 6) + Le16(5) + "extra" + "frame" +
                      std::string(1, '\0') + "a comment" + std::string(1, '\0');
  const unsigned uHeaderCrc = 0xffff & [&] {
    // CRC-32 of the header so far (bitwise, as gzip defines it).
    unsigned u = 0xffffffffu;
    for (unsigned char c : sFull) {
      u ^= c;
      for (int k = 0; k < 8; ++k) u = (u >> 1) ^ (0xedb88320u & (0u - (u & 1)));
    }
    return ~u;
  }();
  const std::string sBody = sA.substr(10);
  struct {
    const char* pcWhat;
    std::string sBytes;
  } aCases[] = {
      {"one member", sA},
      {"two members", sA + sB},
      {"trailing zeros", sA + std::string(100, '\0')},
      {"trailing garbage", sA + "garbage\n"},
      {"zeros, then garbage", sA + std::string(3, '\0') + "x"},
      {"one byte more", sA + "\x1f"},
      {"a member's magic only", sA + "\x1f\x8b"},
      {"a member's header only", sA + sB.substr(0, 10)},
      {"cut in the data", sA.substr(0, sA.size() / 2)},
      {"cut in the trailer", sA.substr(0, sA.size() - 3)},
      {"cut in the header", sA.substr(0, 5)},
      {"CRC damaged", Flipped(sA, sA.size() - 6, 1)},
      {"length damaged (a lying trailer)", Flipped(sA, sA.size() - 1, 1)},
      {"length far too large", sA.substr(0, sA.size() - 4) + "\xff\xff\xff\x7f"},
      {"data damaged", Flipped(sA, sA.size() / 3, 0x10)},
      {"second member damaged", sA + Flipped(sB, sB.size() - 7, 4)},
      {"not gzip", "not compressed at all"},
      {"empty", ""},
      {"one zero byte", std::string(1, '\0')},
      {"zlib stream", "\x78\x9c" + sA.substr(10, sA.size() - 18)},
      {"unknown method", sA.substr(0, 2) + "\x07" + sA.substr(3)},
      {"encrypted", sA.substr(0, 3) + "\x20" + sA.substr(4)},
      {"reserved flags", sA.substr(0, 3) + "\x40" + sA.substr(4)},
      {"every header field", sFull + Le16(uHeaderCrc) + sBody},
      {"header CRC wrong", sFull + Le16(uHeaderCrc ^ 1) + sBody},
      {"older magic", "\x1f\x9e" + sA.substr(2)},
      {"compress data", sLzw},
      {"a member, then compress data", sLzw.empty() ? "" : sA + sLzw},
      {"zip data", "PK\x03\x04" + std::string(60, '\0')},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.pcWhat);
    if (c.sBytes.empty() && std::string(c.pcWhat) != "empty") continue;  // compress absent
    const std::string sInput = m_oDir.file("case.img.gz");
    ASSERT_TRUE(WriteFile(sInput, c.sBytes));
    const Ran rProgram = RunWithStreams({"gunzip", "-c", sInput}, m_oDir.file("err"));
    const Ran rHere = UnpackAsAProgram(sInput);
    EXPECT_EQ(rProgram.nStatus, rHere.nStatus);
    EXPECT_TRUE(rProgram.sOut == rHere.sOut || rProgram.nStatus != 0) << rHere.sOut.size();
    EXPECT_EQ(rProgram.sErr, rHere.sErr);
    EXPECT_EQ(std::set<std::string>(), Listing(m_oTmp.path()));
  }
}

// The gzip inputs that are left to gunzip (compress data named .gz, a
// member whose trailer claims more than the decoder holds) read through a
// FIFO as from the file: the bytes read of the FIFO are handed on whole.
TEST_F(UnpackedCopy, GzipInputsLeftToTheProgramReadFromAFifoAsFromAFile) {
  ScopedEnv oTmpDir("TMPDIR", m_oTmp.path().c_str());
  // More than the megabyte a trailer's claim past the budget is tried with.
  const std::string sPlain = Pattern(size_t(3) << 20);
  const std::string sStage = m_oDir.file("stage");
  std::string sGzip, sLzw;
  ASSERT_TRUE(WriteFile(sStage, sPlain));
  ASSERT_EQ(0, RunProgram({"gzip", "-c", sStage}, &sGzip));
  RunProgram({"compress", "-c", sStage}, &sLzw);  // empty without compress
  unlink(sStage.c_str());
  const std::pair<const char*, std::string> aCases[] = {
      {"compress data", sLzw},
      {"a trailer claiming 4 GB", sGzip.substr(0, sGzip.size() - 4) + "\xff\xff\xff\xff"},
      {"cut where the last bytes claim much", sGzip.substr(0, sGzip.size() * 2 / 3)},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.first);
    if (c.second.empty()) continue;
    const std::string sFile = m_oDir.file("case.img.gz");
    ASSERT_TRUE(WriteFile(sFile, c.second));
    const Ran rFile = UnpackAsAProgram(sFile);
    ASSERT_EQ(0, unlink(sFile.c_str()));
    const std::string sFifo = sFile;
    ASSERT_EQ(0, mkfifo(sFifo.c_str(), 0600));
    const pid_t nWriter = FeedFifo(sFifo, c.second);
    const Ran rFifo = UnpackAsAProgram(sFifo);
    int nWriterStatus = 0;
    waitpid(nWriter, &nWriterStatus, 0);
    ASSERT_EQ(0, unlink(sFifo.c_str()));
    EXPECT_EQ(rFile.nStatus, rFifo.nStatus);
    EXPECT_TRUE(rFile.sOut == rFifo.sOut);
    // The program's words: it read the file by its name, and the FIFO's
    // bytes on its standard input.
    std::string sFileWords = rFile.sErr;
    for (size_t n = 0; (n = sFileWords.find(sFile, n)) != std::string::npos; n += 5)
      sFileWords.replace(n, sFile.size(), "stdin");
    EXPECT_EQ(sFileWords, rFifo.sErr);
    EXPECT_NE(std::string::npos, rFifo.sErr.find(c.second == sLzw ? "" : "gzip: stdin: "))
        << rFifo.sErr;
    if (std::string(c.first) == "compress data") {
      EXPECT_EQ(0, rFifo.nStatus);
      EXPECT_TRUE(sPlain == rFifo.sOut);
    } else {
      EXPECT_NE(0, rFifo.nStatus);
    }
    EXPECT_EQ(std::set<std::string>(), Listing(m_oTmp.path()));
  }
}

// bunzip2 itself and the decoding here, one block after another and with
// the blocks in parallel, give the same outcome for a bzip2 input of
// several blocks and streams, sound, cut anywhere, damaged anywhere or
// followed by other bytes: status, messages, and the bytes when sound.
TEST_F(UnpackedCopy, Bzip2InputsDecodeAsBunzip2DecodesThem) {
  // Several blocks of 100 kB (level 1), and a second stream.
  std::string sPlain = Pattern(250000);
  sPlain += std::string(60000, 'r') + Pattern(150000);
  const std::string sStage = m_oDir.file("stage");
  auto Packed = [&](const std::string& sBytes) {
    std::string sOut;
    EXPECT_TRUE(WriteFile(sStage, sBytes));
    const int nStatus = RunProgram({"bzip2", "-c", "-1", sStage}, &sOut);
    unlink(sStage.c_str());
    return nStatus == 0 ? sOut : std::string();
  };
  const std::string sA = Packed(sPlain);
  const std::string sB = Packed(sPlain.substr(0, 120000));
  ASSERT_FALSE(sA.empty());
  ASSERT_FALSE(sB.empty());
  size_t nRest = 0;
  const std::vector<pomrix_unpack::tBzipStream> vecPlan =
      pomrix_unpack::vecPlanBzip2(reinterpret_cast<const uint8_t*>((sA + sB).data()),
                                  sA.size() + sB.size(), &nRest, 1000);
  ASSERT_EQ(2u, vecPlan.size());
  EXPECT_GE(vecPlan[0].aullBlocks.size(), 4u);
  EXPECT_EQ(2u, vecPlan[1].aullBlocks.size());
  EXPECT_EQ(sA.size(), vecPlan[1].nStart);
  EXPECT_EQ(sA.size() + sB.size(), nRest);

  std::vector<std::pair<std::string, std::string>> vecCases = {
      {"sound", sA},
      {"two streams", sA + sB},
      {"trailing zeros", sA + std::string(50, '\0')},
      {"trailing garbage", sA + "garbage\n"},
      {"a stream's first byte", sA + "B"},
      {"a stream's header only", sA + "BZh9"},
      {"a stream's header and a bad block", sA + "BZh91AY&SYxxxxxxxxxxxx"},
      {"a second stream cut", sA + sB.substr(0, sB.size() / 2)},
      {"not bzip2", "not compressed at all"},
      {"level 0", "BZh0" + sA.substr(4)},
      {"empty", ""},
  };
  // Cut at, and bytes damaged at, points spread over both streams.
  const std::string sBoth = sA + sB;
  for (int i = 1; i < 24; ++i) {
    const size_t nAt = sBoth.size() * i / 24;
    vecCases.push_back({"cut at " + std::to_string(nAt), sBoth.substr(0, nAt)});
    std::string s = sBoth;
    s[nAt] = static_cast<char>(s[nAt] ^ (1 << (i % 8)));
    vecCases.push_back({"damaged at " + std::to_string(nAt), s});
  }
  const std::string sInput = m_oDir.file("case.img.bz2");
  for (const auto& c : vecCases) {
    SCOPED_TRACE(c.first);
    ASSERT_TRUE(WriteFile(sInput, c.second));
    const Ran rProgram = RunWithStreams({"bunzip2", "-c", sInput}, m_oDir.file("err"));
    for (int nThreads : {1, 4}) {
      SCOPED_TRACE(nThreads);
      pomrix_unpack::CunpackSink oSink(-1, -1);
      const pomrix_unpack::tDecoded t =
          pomrix_unpack::tBunzip2(reinterpret_cast<const uint8_t*>(c.second.data()),
                                  c.second.size(), sInput, oSink, nThreads);
      EXPECT_EQ(pomrix_unpack::tDecoded::kDone, t.eEnd);
      EXPECT_EQ(rProgram.nStatus, t.nStatus);
      EXPECT_EQ(rProgram.sErr, t.sMessages);
      if (rProgram.nStatus == 0) {
        EXPECT_TRUE(rProgram.sOut == oSink.sHeld()) << oSink.sHeld().size();
      }
    }
  }
}

// The threads of the parallel decoding: never more than asked for, and all
// of them ended when the decoding returns (the program may fork after it).
TEST_F(UnpackedCopy, TheBlocksThreadsAreAllEndedWhenTheDecodingReturns) {
  auto Threads = [] {
    return static_cast<int>(Listing("/proc/self/task").size());
  };
  std::string sPacked;
  const std::string sStage = m_oDir.file("stage");
  ASSERT_TRUE(WriteFile(sStage, Pattern(700000)));
  ASSERT_EQ(0, RunProgram({"bzip2", "-c", "-1", sStage}, &sPacked));
  const int nBefore = Threads();
  std::atomic<int> nMost{0};
  std::atomic<bool> bDone{false};
  // A watcher counts the threads while the decoding runs.
  std::thread oWatch([&] {
    while (!bDone) {
      nMost = std::max(nMost.load(), Threads());
      usleep(200);
    }
  });
  for (int nThreads : {2, 3}) {
    pomrix_unpack::CunpackSink oSink(-1, -1);
    const pomrix_unpack::tDecoded t = pomrix_unpack::tBunzip2(
        reinterpret_cast<const uint8_t*>(sPacked.data()), sPacked.size(), "x", oSink, nThreads);
    EXPECT_EQ(0, t.nStatus);
    EXPECT_EQ(Pattern(700000), oSink.sHeld());
  }
  bDone = true;
  oWatch.join();
  EXPECT_EQ(nBefore, Threads());
  // This thread, the watcher, and at most three of the decoding's.
  EXPECT_LE(nMost.load(), nBefore + 1 + 3);
  // Nothing of the threads stays with the process: no stack, no memory
  // arena of their own (a program's later reads have the address space
  // they had).
  if (pomrix_test::SanitizerBuild()) return;  // its allocator keeps what it likes
  auto Mapped = [] {
    const std::string sStatus = ReadFile("/proc/self/status");
    const size_t n = sStatus.find("VmSize:");
    return n == std::string::npos ? -1LL : std::atoll(sStatus.c_str() + n + 7);
  };
  const int nNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(nNull, 0);
  long long llBefore = 0;
  for (int i = 0; i < 4; ++i) {
    if (i == 1) llBefore = Mapped();  // after a first decoding (and its heap)
    pomrix_unpack::CunpackSink oSink(nNull, -1);
    pomrix_unpack::tBunzip2(reinterpret_cast<const uint8_t*>(sPacked.data()), sPacked.size(), "x",
                            oSink, 4);
  }
  close(nNull);
  // (A thread's stack kept would be a megabyte each, an arena 64 MiB; the
  // calling thread's own heap may keep a megabyte or so.)
  EXPECT_LE(Mapped(), llBefore + 2048) << "kB mapped before: " << llBefore;
}

}  // namespace
