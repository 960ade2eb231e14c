// The copy of a compressed input or of a stream: the forms it takes, what
// is copied whole, its name, its outcomes and their messages, a full file
// system, and its removal on every path, signals included.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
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

#include "../formats/korva_fixture.h"
#include "Cimage.h"
#include "pomrixsys.h"
#include "pomrixsys_unpack_decode.h"
#include "test_support.h"

using pomrix_test::HeldFiles;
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

// The descriptor of an unnamed copy, from its name /proc/self/fd/N (-1 for
// any other name).
int CopysDescriptor(const std::string& sCopy) {
  const std::string sProc = "/proc/self/fd/";
  if (sCopy.compare(0, sProc.size(), sProc) != 0) return -1;
  return std::atoi(sCopy.c_str() + sProc.size());
}

// The folder with its links resolved, as /proc names what lies in it.
std::string RealFolder(const std::string& sDir) {
  char* pc = realpath(sDir.c_str(), nullptr);
  const std::string s = pc != nullptr ? pc : sDir;
  std::free(pc);
  return s;
}

// True when the descriptor holds an unnamed file of the folder.
bool HoldsUnnamedIn(int nFd, const std::string& sDir) {
  char ac[4096];
  const std::string sLink = "/proc/self/fd/" + std::to_string(nFd);
  const ssize_t n = readlink(sLink.c_str(), ac, sizeof ac - 1);
  if (n <= 0) return false;
  const std::string sTarget(ac, static_cast<size_t>(n));
  const std::string sDeleted = " (deleted)";
  struct stat st;
  return sTarget.rfind(RealFolder(sDir) + "/", 0) == 0 && sTarget.size() > sDeleted.size() &&
         sTarget.compare(sTarget.size() - sDeleted.size(), sDeleted.size(), sDeleted) == 0 &&
         fstat(nFd, &st) == 0 && st.st_nlink == 0;
}

// Runs f in a child process whose /proc is an empty folder (a memory file
// system mounted over it in a mount namespace of its own): a system
// without /proc. Its wait status, with kNoProcHere as f's result where
// such a child cannot be made (no right to make a namespace).
constexpr int kNoProcHere = 99;
int WaitStatusWithoutProc(const std::function<int()>& f) {
  return pomrix_test::WaitStatusOfChild([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/proc", "tmpfs", MS_NOSUID | MS_NODEV, "size=16k") != 0)
      return kNoProcHere;
    if (access("/proc/self/fd", F_OK) == 0) return kNoProcHere;
    return f();
  });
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

// The copy goes to TMPDIR when a file can be made there, else to the
// system's temporary folder; never beside the input or into the working
// folder. It has no name there: it is read through its descriptor (3 or
// above, closed on exec) and is gone when the object goes.
TEST_F(UnpackedCopy, TheCopyHasNoNameAndGoesToTmpDirOrTheSystemsFolder) {
  const std::string sBytes = Pattern(100000);
  const std::string sFile = m_oTmp.file("a-file");
  ASSERT_TRUE(WriteFile(sFile, "x"));
  char acCwd[4096];
  ASSERT_NE(nullptr, getcwd(acCwd, sizeof acCwd));
  ASSERT_EQ(0, chdir(m_oDir.path().c_str()));
  for (const std::string sSuffix : {".gz", ".bz2", ".Z"}) {
    SCOPED_TRACE(sSuffix);
    const char* pcProgram = sSuffix == ".gz" ? "gzip" : sSuffix == ".bz2" ? "bzip2" : "compress";
    const std::string sInput = m_oDir.file("scan_?.img" + sSuffix);
    if (!WriteCompressed(pcProgram, sInput, sBytes)) {
      if (sSuffix == ".Z") continue;  // compress may be absent
      FAIL() << "cannot run " << pcProgram;
    }
    struct {
      const char* pcWhat;
      std::string sTmpDir;  // empty: unset
      std::string sFolder;
    } aPlaces[] = {
        {"TMPDIR unset", "", P_tmpdir},
        {"TMPDIR", m_oTmp.path(), m_oTmp.path()},
        {"TMPDIR names a file", sFile, P_tmpdir},
        {"TMPDIR is not there", m_oTmp.file("none"), P_tmpdir},
    };
    for (const auto& p : aPlaces) {
      SCOPED_TRACE(p.pcWhat);
      ScopedEnv oTmpDir("TMPDIR", p.sTmpDir.empty() ? nullptr : p.sTmpDir.c_str());
      int nFd = -1;
      {
        CunpackedCopy oCopy(Cstring(sInput.c_str()), CunpackedCopy::kEveryForm);
        ASSERT_EQ(CunpackedCopy::eUnpacked, oCopy.eUnpack());
        EXPECT_FALSE(oCopy.bNamed());
        EXPECT_EQ(p.sFolder, oCopy.sFolder());
        EXPECT_EQ(sInput, S(oCopy.sShownName()));
        const std::string sCopy = S(oCopy.sCopyName());
        nFd = CopysDescriptor(sCopy);
        ASSERT_GE(nFd, 3) << sCopy;
        EXPECT_EQ(FD_CLOEXEC, fcntl(nFd, F_GETFD) & FD_CLOEXEC);
        EXPECT_TRUE(HoldsUnnamedIn(nFd, p.sFolder));
        struct stat st;
        ASSERT_EQ(0, stat(sCopy.c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0600u, st.st_mode & 07777);
        EXPECT_TRUE(ReadFile(sCopy) == sBytes);
      }
      EXPECT_EQ(-1, fcntl(nFd, F_GETFD));
      EXPECT_EQ(std::set<std::string>({"a-file"}), Listing(m_oTmp.path()));
      EXPECT_EQ(std::set<std::string>({"scan_?.img" + sSuffix}), Listing(m_oDir.path()));
    }
    ASSERT_EQ(0, unlink(sInput.c_str()));
  }
  ASSERT_EQ(0, chdir(acCwd));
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
       "     Error uncompressing file " + sZ +
           " with zcat!  Error is: -1 (zcat could not be started: No such file or directory)\n",
       "     Error uncompressing file " + sZ + ", status -1 (zcat could not be started: No such file or directory)\n"},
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
  EXPECT_EQ("     Error uncompressing file " + sBig +
                " with gunzip!  No space left on the device for the unpacked copy in " +
                m_oTmp.path() + ".\n",
            r.sImageText);
  EXPECT_EQ("     Error uncompressing file " + sBig +
                "!  No space left on the device for the unpacked copy in " + m_oTmp.path() + ".\n",
            r.sFileText);
  EXPECT_EQ(std::set<std::string>(), Listing(m_oTmp.path()));
  // The space is back: a copy that fits is made there.
  EXPECT_EQ(CunpackedCopy::eUnpacked, Unpack(sSmall).eOutcome);
  EXPECT_EQ(std::set<std::string>(), Listing(m_oTmp.path()));
}

TEST_F(UnpackedCopy, RemovedWhenAnExceptionLeavesTheRead) {
  const std::string sInput = m_oDir.file("f.img.gz");
  ASSERT_TRUE(WriteCompressed("gzip", sInput, Pattern(1000)));
  int nFd = -1;
  try {
    CunpackedCopy oCopy(Cstring(sInput.c_str()), CunpackedCopy::kEveryForm);
    ASSERT_EQ(CunpackedCopy::eUnpacked, oCopy.eUnpack());
    nFd = CopysDescriptor(S(oCopy.sCopyName()));
    ASSERT_GE(nFd, 3);
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
  }
  EXPECT_EQ(-1, fcntl(nFd, F_GETFD));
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

// Waits (up to a minute) until the process holds an unnamed file of the
// folder itself with at least nMinBytes bytes: a copy; true with the
// descriptor's target (NAME (deleted)) in *psTarget.
bool WaitForUnnamedCopy(pid_t nPid, const std::string& sFolder, long long nMinBytes,
                        std::string* psTarget) {
  const std::string sIn = RealFolder(sFolder) + "/";
  const std::string sDeleted = " (deleted)";
  for (int i = 0; i < 6000; ++i) {
    for (const pomrix_test::HeldFile& f : HeldFiles(nPid, sFolder)) {
      const std::string& s = f.target;
      if (f.bytes < nMinBytes || s.size() < sIn.size() + sDeleted.size() ||
          s.compare(s.size() - sDeleted.size(), sDeleted.size(), sDeleted) != 0 ||
          s.find('/', sIn.size()) != std::string::npos)
        continue;
      *psTarget = s;
      return true;
    }
    usleep(10000);
  }
  return false;
}

// The name an unnamed copy's descriptor shows, without " (deleted)".
std::string NameShown(const std::string& sTarget) {
  return sTarget.substr(0, sTarget.size() - std::strlen(" (deleted)"));
}

TEST_F(UnpackedCopy, SignalsRemoveTheCopiesAndEndTheProcessBySignal) {
  ScopedEnv oTmpDir("TMPDIR", m_oTmp.path().c_str());
  const std::string sInput = m_oDir.file("f.img.gz");
  ASSERT_TRUE(WriteCompressed("gzip", sInput, Pattern(1000)));
  const int nMost = CunpackedCopy::kMaxCopiesRemovedOnSignal;
  for (int nSignal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    SCOPED_TRACE(strsignal(nSignal));
    // Unnamed copies, more than the handler could know: they need no
    // handler, the signal ends the process as it would have and the
    // copies go with it.
    int nStatus = WaitStatusOfChild([&] {
      signal(nSignal, SIG_DFL);  // as a shell starts a program
      std::vector<std::unique_ptr<CunpackedCopy>> vecCopies;
      for (int i = 0; i <= nMost; ++i) {
        vecCopies.emplace_back(new CunpackedCopy(Cstring(sInput.c_str()), CunpackedCopy::kGzip));
        if (vecCopies.back()->eUnpack() != CunpackedCopy::eUnpacked || vecCopies.back()->bNamed())
          return 1;
      }
      if (static_cast<int>(HeldFiles(getpid(), m_oTmp.path()).size()) != nMost + 1) return 2;
      if (!Listing(m_oTmp.path()).empty() || Disposition(nSignal) != 'D') return 3;
      raise(nSignal);
      return 4;
    });
    EXPECT_TRUE(WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == nSignal)
        << "wait status " << nStatus << " (exit " << (WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1)
        << ")";
    EXPECT_EQ(std::set<std::string>(), Listing(m_oTmp.path()));
    // Without /proc, named copies: as many at once as the handler knows
    // (under fresh names), then the signal, which removes them.
    nStatus = WaitStatusWithoutProc([&] {
      signal(nSignal, SIG_DFL);
      std::vector<std::unique_ptr<CunpackedCopy>> vecCopies;
      for (int i = 0; i < nMost; ++i) {
        vecCopies.emplace_back(new CunpackedCopy(Cstring(sInput.c_str()), CunpackedCopy::kGzip));
        if (vecCopies.back()->eUnpack() != CunpackedCopy::eUnpacked || !vecCopies.back()->bNamed())
          return 1;
      }
      if (static_cast<int>(Listing(m_oTmp.path()).size()) != nMost) return 2;
      if (Disposition(nSignal) != 'H') return 3;
      raise(nSignal);
      return 4;
    });
    if (WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == kNoProcHere)
      GTEST_SKIP() << "no child without /proc can be made here";
    EXPECT_TRUE(WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == nSignal)
        << "wait status " << nStatus << " (exit " << (WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1)
        << ")";
    EXPECT_EQ(std::set<std::string>(), Listing(m_oTmp.path()));
  }
  // Only while a named copy exists: before and after, the defaults stand.
  EXPECT_EQ(0, WaitStatusWithoutProc([&] {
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
        // (The copy has no name there.)
        if (Listing(m_oTmp.path()).size() != 1u ||
            HeldFiles(getpid(), m_oTmp.path()).size() != (bWithCopy ? 2u : 1u))
          return 3;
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
  // copy exists stays afterwards. SIGTERM is taken over only while a named
  // copy (no /proc) exists.
  auto Body = [&](bool bNamed) {
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGINT, CallerHandler);
    signal(SIGTERM, SIG_DFL);
    {
      CunpackedCopy oCopy(Cstring(sInput.c_str()), CunpackedCopy::kGzip);
      if (oCopy.eUnpack() != CunpackedCopy::eUnpacked || oCopy.bNamed() != bNamed) return 1;
      if (Disposition(SIGHUP) != 'I' || Disposition(SIGPIPE) != 'I' ||
          Disposition(SIGTERM) != (bNamed ? 'H' : 'D'))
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
  };
  int nStatus = WaitStatusOfChild([&] { return Body(false); });
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << "wait status " << nStatus;
  nStatus = WaitStatusWithoutProc([&] { return Body(true); });
  if (WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == kNoProcHere)
    GTEST_SKIP() << "no child without /proc can be made here";
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << "wait status " << nStatus;
  EXPECT_EQ(std::set<std::string>(), Listing(m_oTmp.path()));
}

// Starts a child that unpacks the input, TMPDIR set to sTmpDir, and does
// nothing else; its process number.
pid_t UnpackingChild(const std::string& sInput, const std::string& sTmpDir) {
  std::fflush(stdout);
  const pid_t nChild = fork();
  if (nChild == 0) {
    setenv("TMPDIR", sTmpDir.c_str(), 1);
    CunpackedCopy oCopy(Cstring(sInput.c_str()), CunpackedCopy::kEveryForm);
    oCopy.eUnpack();
    _exit(3);
  }
  return nChild;
}

// Opens the FIFO that the child reads for writing, writes the first half
// of the bytes and waits until the child holds its copy (empty while the
// rest is held back) in sFolder; the writer's descriptor, or -1.
int FedHalf(const std::string& sFifo, const std::string& sBytes, pid_t nChild,
            const std::string& sFolder) {
  const int nFd = open(sFifo.c_str(), O_WRONLY);
  if (nFd < 0) return -1;
  const size_t nPart = sBytes.size() / 2;
  std::string sTarget;
  if (write(nFd, sBytes.data(), nPart) != static_cast<ssize_t>(nPart) ||
      !WaitForUnnamedCopy(nChild, sFolder, 0, &sTarget)) {
    close(nFd);
    return -1;
  }
  return nFd;
}

// Sends the signal to the child, which must end by it.
void ExpectEndedBySignal(pid_t nChild, int nSignal) {
  kill(nChild, nSignal);
  int nStatus = 0;
  ASSERT_EQ(nChild, waitpid(nChild, &nStatus, 0));
  EXPECT_TRUE(WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == nSignal) << "wait status " << nStatus;
}

// A signal, SIGKILL included, in the middle of an unpack leaves nothing in
// the input's folder, the working folder or the copy's folder (TMPDIR, or
// the system's folder, where the copy had no name either).
TEST_F(UnpackedCopy, ASignalInTheMiddleOfTheUnpackLeavesNothing) {
  // A decompressor program that keeps writing until its output goes away
  // stands in for a long unpack, so that the signal surely comes in the
  // middle of it.
  TempDir oPrograms;
  pomrix_test::WriteSlowDecompressor(oPrograms.file("zcat"));
  const std::string sInput = m_oDir.file("f.img.Z");
  ASSERT_TRUE(WriteFile(sInput, "stands for a long unpack"));
  const std::string sPath = oPrograms.path() + ":" + std::getenv("PATH");
  TempDir oWork;
  for (const bool bTmpDir : {true, false}) {
    for (const int nSignal : {SIGTERM, SIGKILL}) {
      SCOPED_TRACE(std::string(bTmpDir ? "TMPDIR, " : "no TMPDIR, ") + strsignal(nSignal));
      const std::string sFolder = bTmpDir ? m_oTmp.path() : std::string(P_tmpdir);
      std::fflush(stdout);
      const pid_t nChild = fork();
      ASSERT_GE(nChild, 0);
      if (nChild == 0) {
        if (bTmpDir)
          setenv("TMPDIR", m_oTmp.path().c_str(), 1);
        else
          unsetenv("TMPDIR");
        setenv("PATH", sPath.c_str(), 1);
        if (chdir(oWork.path().c_str()) != 0) _exit(2);
        // Should the signal not come, the bound ends the unpack.
        CunpackedCopy::ms_llMaxBytes = 64 << 20;
        CunpackedCopy oCopy(Cstring(sInput.c_str()), CunpackedCopy::kZ);
        oCopy.eUnpack();
        _exit(3);
      }
      std::string sTarget;
      EXPECT_TRUE(WaitForUnnamedCopy(nChild, sFolder, 1, &sTarget));
      ExpectEndedBySignal(nChild, nSignal);
      EXPECT_EQ(std::set<std::string>({"f.img.Z"}), Listing(m_oDir.path()));
      EXPECT_EQ(std::set<std::string>(), Listing(oWork.path()));
      EXPECT_EQ(std::set<std::string>(), Listing(m_oTmp.path()));
      if (!sTarget.empty()) {
        EXPECT_NE(0, access(NameShown(sTarget).c_str(), F_OK)) << sTarget;
      }
    }
  }
}

// Decoded in this process, a gzip or bzip2 input that comes through a FIFO
// is read whole first: a signal while the writer holds back its last bytes
// finds the copy made (with no name) and leaves nothing behind, nor does
// the reading.
TEST_F(UnpackedCopy, ASignalWhileAFifoIsReadLeavesNothing) {
  const std::string sBytes = Pattern(200000);
  for (const std::string sSuffix : {".gz", ".bz2"}) {
    for (const int nSignal : {SIGTERM, SIGKILL}) {
      SCOPED_TRACE(sSuffix + " " + strsignal(nSignal));
      const std::string sPacked = m_oDir.file("packed" + sSuffix);
      ASSERT_TRUE(WriteCompressed(sSuffix == ".gz" ? "gzip" : "bzip2", sPacked, sBytes));
      const std::string sArchive = ReadFile(sPacked);
      ASSERT_EQ(0, unlink(sPacked.c_str()));
      const std::string sFifo = m_oDir.file("feed.img" + sSuffix);
      ASSERT_EQ(0, mkfifo(sFifo.c_str(), 0600));
      const pid_t nChild = UnpackingChild(sFifo, m_oTmp.path());
      ASSERT_GE(nChild, 0);
      // The copy is there (empty) while the reading waits for the rest.
      const int nFd = FedHalf(sFifo, sArchive, nChild, m_oTmp.path());
      EXPECT_GE(nFd, 0);
      ExpectEndedBySignal(nChild, nSignal);
      close(nFd);
      EXPECT_EQ(std::set<std::string>(), Listing(m_oTmp.path()));
      EXPECT_EQ(std::set<std::string>{"feed.img" + sSuffix}, Listing(m_oDir.path()));
      ASSERT_EQ(0, unlink(sFifo.c_str()));
    }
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

// gunzip's warning is a warning: a .gz whose members are sound and that
// ends in other bytes unpacks whole, with gunzip's status 2 and its words on
// standard error, whether decoded here, by a program (zcat, which reads
// gzip data under a .Z name too) or from a FIFO. Damaged data stays
// refused, bzip2's status 2 (damage) included.
TEST_F(UnpackedCopy, GunzipsWarningIsAWarning) {
  ScopedEnv oTmpDir("TMPDIR", m_oTmp.path().c_str());
  const std::string sBytes = Pattern(300000);
  const std::string sStage = m_oDir.file("stage");
  ASSERT_TRUE(WriteCompressed("gzip", sStage, sBytes));
  const std::string sGz = ReadFile(sStage);
  ASSERT_TRUE(WriteCompressed("bzip2", sStage, sBytes));
  const std::string sBz2 = ReadFile(sStage);
  ASSERT_EQ(0, unlink(sStage.c_str()));
  auto Flipped = [](std::string s, size_t nAt) {
    s[nAt] = static_cast<char>(s[nAt] ^ 0x10);
    return s;
  };
  const std::string sWarning = ": decompression OK, trailing garbage ignored\n";
  struct {
    const char* pcWhat;
    const char* pcName;
    std::string sData;
    bool bFifo;
    CunpackedCopy::eOutcome eOutcome;
    int nStatus;
    std::string sOnStderr;  // a part of what standard error gets
  } aCases[] = {
      {"trailing garbage", "t.img.gz", sGz + "garbage\n", false, CunpackedCopy::eUnpacked, 2,
       "\ngzip: " + m_oDir.file("t.img.gz") + sWarning},
      {"trailing garbage from a FIFO", "t.img.gz", sGz + "garbage\n", true,
       CunpackedCopy::eUnpacked, 2, "\ngzip: " + m_oDir.file("t.img.gz") + sWarning},
      {"trailing garbage after two members", "t.img.gz", sGz + sGz + "garbage", false,
       CunpackedCopy::eUnpacked, 2, sWarning},
      {"trailing garbage, by zcat", "t.img.Z", sGz + "garbage\n", false, CunpackedCopy::eUnpacked,
       2, sWarning},
      {"trailing zeros", "t.img.gz", sGz + std::string(64, '\0'), false, CunpackedCopy::eUnpacked,
       0, ""},
      {"CRC damaged", "t.img.gz", Flipped(sGz, sGz.size() - 6), false, CunpackedCopy::eFailed, 1,
       "crc error"},
      {"CRC damaged, then garbage", "t.img.gz", Flipped(sGz, sGz.size() - 6) + "garbage", false,
       CunpackedCopy::eFailed, 1, "crc error"},
      {"bzip2, trailing garbage", "t.img.bz2", sBz2 + "garbage", false, CunpackedCopy::eUnpacked,
       0, "trailing garbage after EOF ignored"},
      {"bzip2, damaged", "t.img.bz2", Flipped(sBz2, sBz2.size() / 2), false,
       CunpackedCopy::eFailed, 2, "Data integrity error"},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.pcWhat);
    const std::string sInput = m_oDir.file(c.pcName);
    pid_t nWriter = -1;
    if (c.bFifo) {
      ASSERT_EQ(0, mkfifo(sInput.c_str(), 0600));
      nWriter = FeedFifo(sInput, c.sData);
    } else {
      ASSERT_TRUE(WriteFile(sInput, c.sData));
    }
    {
      CunpackedCopy oCopy(Cstring(sInput.c_str()), CunpackedCopy::kEveryForm);
      testing::internal::CaptureStderr();
      const CunpackedCopy::eOutcome e = oCopy.eUnpack();
      const std::string sErr = testing::internal::GetCapturedStderr();
      EXPECT_EQ(c.eOutcome, e);
      EXPECT_EQ(c.nStatus, oCopy.nStatus());
      EXPECT_NE(std::string::npos, sErr.find(c.sOnStderr)) << sErr;
      if (e == CunpackedCopy::eUnpacked) {
        const std::string sCopied = ReadFile(S(oCopy.sCopyName()));
        EXPECT_TRUE(sCopied == sBytes || sCopied == sBytes + sBytes) << sCopied.size();
      }
    }
    if (nWriter > 0) {
      int nStatus = 0;
      waitpid(nWriter, &nStatus, 0);
    }
    ASSERT_EQ(0, unlink(sInput.c_str()));
    EXPECT_EQ(std::set<std::string>(), Listing(m_oTmp.path()));
  }
}

// A compressed FIFO longer than the decoder holds in memory is spilled into
// a private file (with no name, beside the copy) for its program: the
// spill and the copy, which exist together, count against the one bound
// together, and a stream refused while it is spilled says that the
// compressed stream passed the bound.
TEST_F(UnpackedCopy, AFifosSpillAndItsCopyCountAgainstOneBound) {
  ScopedEnv oTmpDir("TMPDIR", m_oTmp.path().c_str());
  const size_t nUnpacked = size_t(4) << 20;
  const std::string sStage = m_oDir.file("stage");
  ASSERT_TRUE(WriteCompressed("gzip", sStage, std::string(nUnpacked, '\0')));
  const std::string sMember = ReadFile(sStage);
  ASSERT_EQ(0, unlink(sStage.c_str()));
  // Zeros after the member, which gunzip passes over, take the stream a
  // megabyte past what is held in memory.
  const long long llStream = static_cast<long long>(pomrix_unpack::kGzipMemoryBudget) + (1 << 20);
  const long long llBoth = llStream + static_cast<long long>(nUnpacked);
  const std::string sFifo = m_oDir.file("long.img.gz");
  auto Feed = [&] {
    std::fflush(stdout);
    const pid_t nWriter = fork();
    if (nWriter != 0) return nWriter;
    signal(SIGPIPE, SIG_DFL);
    const int nFd = open(sFifo.c_str(), O_WRONLY);
    if (nFd < 0 || write(nFd, sMember.data(), sMember.size()) != static_cast<ssize_t>(sMember.size()))
      _exit(1);
    const std::vector<char> acZeros(size_t(1) << 20, '\0');
    for (long long llLeft = llStream - static_cast<long long>(sMember.size()); llLeft > 0;) {
      const ssize_t n = write(nFd, acZeros.data(),
                              static_cast<size_t>(std::min<long long>(llLeft, acZeros.size())));
      if (n <= 0) _exit(1);
      llLeft -= n;
    }
    _exit(0);
  };
  auto Bound = [](long long ll) { return std::to_string(ll); };
  const std::string sHead = "     Error uncompressing file " + sFifo;
  struct {
    const char* pcWhat;
    long long llBound;
    size_t nTmpfs;  // a memory file system of this size as TMPDIR, or 0
    CunpackedCopy::eOutcome eOutcome;
    std::string sImageText;
    std::string sFileText;
  } aCases[] = {
      {"the spill passes the bound", llStream - 1, 0, CunpackedCopy::eOverBound,
       sHead + " with gunzip!  The compressed stream exceeds " + Bound(llStream - 1) + " bytes.\n",
       sHead + "!  The compressed stream exceeds " + Bound(llStream - 1) + " bytes.\n"},
      {"spill and copy pass the bound", llBoth - 1, 0, CunpackedCopy::eOverBound,
       sHead + " with gunzip!  The compressed stream and the unpacked image exceed " +
           Bound(llBoth - 1) + " bytes together.\n",
       sHead + "!  The compressed stream and the unpacked file exceed " + Bound(llBoth - 1) +
           " bytes together.\n"},
      {"spill and copy at the bound", llBoth, 0, CunpackedCopy::eUnpacked, "", ""},
      {"no space for the spill", -1, size_t(64) << 20, CunpackedCopy::eNoSpace,
       sHead + " with gunzip!  No space left on the device for the compressed stream in " +
           m_oTmp.path() + ".\n",
       sHead + "!  No space left on the device for the compressed stream in " + m_oTmp.path() +
           ".\n"},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.pcWhat);
    std::unique_ptr<pomrix_test::ScopedTmpfs> poSmall;
    if (c.nTmpfs != 0) {
      poSmall.reset(new pomrix_test::ScopedTmpfs(m_oTmp.path(), c.nTmpfs));
      if (!poSmall->mounted()) continue;  // no memory file system can be mounted here
    }
    ScopedUnpackBound oBound(c.llBound);
    ASSERT_EQ(0, mkfifo(sFifo.c_str(), 0600));
    const pid_t nWriter = Feed();
    ASSERT_GE(nWriter, 0);
    CunpackedCopy oCopy(Cstring(sFifo.c_str()), CunpackedCopy::kEveryForm);
    EXPECT_EQ(c.eOutcome, oCopy.eUnpack());
    testing::internal::CaptureStdout();
    oCopy.vReportFailure(CunpackedCopy::eImageTexts);
    EXPECT_EQ(c.sImageText, testing::internal::GetCapturedStdout());
    testing::internal::CaptureStdout();
    oCopy.vReportFailure(CunpackedCopy::eFileTexts);
    EXPECT_EQ(c.sFileText, testing::internal::GetCapturedStdout());
    if (oCopy.eGetOutcome() == CunpackedCopy::eUnpacked) {
      EXPECT_TRUE(ReadFile(S(oCopy.sCopyName())) == std::string(nUnpacked, '\0'));
      // The spill has gone: the copy alone stays while the image is read.
      EXPECT_EQ(1u, HeldFiles(getpid(), m_oTmp.path()).size());
    }
    oCopy.vRemove();
    int nStatus = 0;
    EXPECT_EQ(nWriter, waitpid(nWriter, &nStatus, 0));
    ASSERT_EQ(0, unlink(sFifo.c_str()));
    EXPECT_EQ(0u, HeldFiles(getpid(), m_oTmp.path()).size());
    EXPECT_EQ(std::set<std::string>(), Listing(m_oTmp.path()));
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
// whole, from where it stands, into a private copy with no name, which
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
    int nFd = -1;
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
      const std::string sCopy = S(oCopy.sCopyName());
      if (c.eKind == kFifoGz) {
        int nStatus = -1;
        EXPECT_EQ(nWriter, waitpid(nWriter, &nStatus, 0));
        EXPECT_EQ(0, nStatus);
      }
      nFd = CopysDescriptor(sCopy);
      ASSERT_GE(nFd, 3) << sCopy;
      EXPECT_TRUE(HoldsUnnamedIn(nFd, m_oTmp.path()));
      struct stat st;
      ASSERT_EQ(0, stat(sCopy.c_str(), &st));
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(0600u, st.st_mode & 0777);
      EXPECT_TRUE(ReadFile(sCopy) == c.sCopied) << ReadFile(sCopy).size();
    }
    EXPECT_EQ(-1, fcntl(nFd, F_GETFD));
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
      // TMPDIR names a file: the copy goes to the system's folder.
      {"TMPDIR names a file", true, -2, sFile.c_str(), CunpackedCopy::eUnpacked, "", ""},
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
                "!  No space left on the device for the copy in " + m_oTmp.path() + ".\n",
            testing::internal::GetCapturedStdout());
  EXPECT_EQ(std::set<std::string>(), Listing(m_oTmp.path()));
}

// A copy that cannot be made anywhere (here: no descriptor is left for it)
// says why; the last folder tried gives the reason. A working folder that
// has been removed does not matter: nothing goes there.
TEST_F(UnpackedCopy, ACopyThatCannotBeMadeSaysWhy) {
  const std::string sInput = m_oDir.file("f.img.gz");
  ASSERT_TRUE(WriteCompressed("gzip", sInput, Pattern(1000)));
  ASSERT_TRUE(WriteFile(m_oDir.file("f.img"), "keep me"));
  ScopedEnv oTmpDir("TMPDIR", m_oTmp.path().c_str());
  for (const bool bStream : {false, true}) {
    SCOPED_TRACE(bStream ? "stream" : "compressed");
    StreamFeed oFeed(StreamFeed::kPipe, m_oDir.path(), Pattern(1000));
    const std::string sName = bStream ? oFeed.path() : sInput;
    const std::string sExpected = std::string("     Error creating a temporary file to ") +
                                  (bStream ? "copy " : "uncompress ") + sName +
                                  "!  Too many open files.\n";
    const int nStatus = WaitStatusOfChild([&] {
      // The lowest free descriptor is the limit: none can be opened.
      const int nLowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (nLowest < 0) return 1;
      close(nLowest);
      struct rlimit tOld;
      if (getrlimit(RLIMIT_NOFILE, &tOld) != 0) return 2;
      struct rlimit tLow = tOld;
      tLow.rlim_cur = static_cast<rlim_t>(nLowest);
      if (setrlimit(RLIMIT_NOFILE, &tLow) != 0) return 3;
      CunpackedCopy oCopy(Cstring(sName.c_str()), CunpackedCopy::kEveryForm);
      const CunpackedCopy::eOutcome e = oCopy.eUnpack();
      if (setrlimit(RLIMIT_NOFILE, &tOld) != 0) return 4;
      if (e != CunpackedCopy::eNoCopy) return 5;
      testing::internal::CaptureStdout();
      oCopy.vReportFailure(CunpackedCopy::eImageTexts);
      const std::string sText = testing::internal::GetCapturedStdout();
      return sText == sExpected ? 0 : 6;
    });
    EXPECT_EQ(0, nStatus);
    EXPECT_EQ(std::set<std::string>(), Listing(m_oTmp.path()));
  }
  char acCwd[4096];
  ASSERT_NE(nullptr, getcwd(acCwd, sizeof acCwd));
  const std::string sGone = m_oTmp.file("gone");
  ASSERT_EQ(0, mkdir(sGone.c_str(), 0700));
  ASSERT_EQ(0, chdir(sGone.c_str()));
  ASSERT_EQ(0, rmdir(sGone.c_str()));
  StreamFeed oFeed(StreamFeed::kPipe, m_oDir.path(), Pattern(1000));
  const Unpacked rPacked = Unpack(sInput);
  const Unpacked rStream = Unpack(oFeed.path());
  ASSERT_EQ(0, chdir(acCwd));
  EXPECT_EQ(CunpackedCopy::eUnpacked, rPacked.eOutcome);
  EXPECT_EQ(CunpackedCopy::eUnpacked, rStream.eOutcome);
  EXPECT_EQ("keep me", ReadFile(m_oDir.file("f.img")));
  EXPECT_EQ(std::set<std::string>(), Listing(m_oTmp.path()));
}

TEST_F(UnpackedCopy, ASignalInTheMiddleOfAStreamCopyLeavesNothing) {
  // The writer sends more than a piece of the copy and keeps the FIFO open,
  // so that the signal surely comes while the copy is being filled.
  const std::string sFifo = m_oDir.file("feed.fifo");
  ASSERT_EQ(0, mkfifo(sFifo.c_str(), 0600));
  for (const int nSignal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(nSignal));
    const pid_t nChild = UnpackingChild(sFifo, m_oTmp.path());
    ASSERT_GE(nChild, 0);
    const int nFd = open(sFifo.c_str(), O_WRONLY);
    ASSERT_GE(nFd, 0);
    const std::string sBytes = Pattern(size_t(3) << 19);
    EXPECT_EQ(static_cast<ssize_t>(sBytes.size()), write(nFd, sBytes.data(), sBytes.size()));
    std::string sTarget;
    EXPECT_TRUE(WaitForUnnamedCopy(nChild, m_oTmp.path(), 1, &sTarget));
    ExpectEndedBySignal(nChild, nSignal);
    close(nFd);
    EXPECT_EQ(std::set<std::string>(), Listing(m_oTmp.path()));
    EXPECT_EQ(std::set<std::string>({"feed.fifo"}), Listing(m_oDir.path()));
  }
}

// ---- The decoders against the programs whose outcomes they give

// What a program gave: its exit status (-1 when it did not end normally),
// its standard output and its standard error.
struct Ran {
  int nStatus = -1;
  std::string sOut;
  std::string sErr;
};

Ran RunWithStreams(const std::vector<std::string>& asArgv) {
  Ran r;
  r.nStatus = RunProgram(asArgv, &r.sOut, &r.sErr);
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
    // 0, or gunzip's warning (the copy is whole)
    r.nStatus = oCopy.nStatus();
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
    const Ran rProgram = RunWithStreams({"gunzip", "-c", sInput});
    const Ran rHere = UnpackAsAProgram(sInput);
    EXPECT_EQ(rProgram.nStatus, rHere.nStatus);
    // Whole when sound, and after a warning (status 2).
    EXPECT_TRUE(rProgram.sOut == rHere.sOut || (rProgram.nStatus != 0 && rProgram.nStatus != 2))
        << rHere.sOut.size();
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
  for (const auto& c : vecCases) {
    SCOPED_TRACE(c.first);
    pomrix_test::ExpectDecodedAsBunzip2Does(c.second, m_oDir.file("case.img.bz2"));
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
  // A joined thread may still be listed for a moment (the system clears
  // its id, which the join waits for, before it takes the thread out of
  // the list): one that is still there after ten seconds was not ended.
  for (int i = 0; i < 10000 && Threads() != nBefore; ++i) usleep(1000);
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

// ---- Images read through their copies

// A native frame of 64 x 48 16-bit pixels that are not all alike, written
// by the image model; its bytes.
std::string NativeFrame(const std::string& sPath) {
  Cimage oOut(64, 48);
  for (int i = 0; i < 64 * 48; ++i) oOut.m_The_Data.pui[i] = static_cast<unsigned short>(i * 7);
  return oOut.nWrite(Cstring(sPath.c_str())) == 0 ? ReadFile(sPath) : std::string();
}

// 0 when the image reads with status 0 and the pixels NativeFrame wrote.
int ReadsTheFrame(const std::string& sName) {
  Cimage oIn;
  if (oIn.nRead(Cstring(sName.c_str())) != 0) return 1;
  if (oIn.nGetDimension(0) != 64 || oIn.nGetDimension(1) != 48) return 2;
  for (int i = 0; i < 64 * 48; ++i)
    if (oIn.m_The_Data.pui[i] != static_cast<unsigned short>(i * 7)) return 3;
  return std::string(oIn.m_sFilename.string()) == sName ? 0 : 4;
}

class ImageCopies : public ::testing::Test {
 protected:
  ImageCopies() : m_oNoTmpDir("TMPDIR", nullptr) {}
  // The frame of NativeFrame in the data folder (its bytes in m_sFrame),
  // gzip-compressed as frame.img.gz; that name, empty when it failed.
  std::string GzippedFrame() {
    m_sFrame = NativeFrame(m_oDir.file("frame.img"));
    const std::string sInput = m_oDir.file("frame.img.gz");
    return !m_sFrame.empty() && WriteCompressed("gzip", sInput, m_sFrame) ? sInput : "";
  }
  ScopedEnv m_oNoTmpDir;
  TempDir m_oDir;
  TempDir m_oTmp;
  std::string m_sFrame;
};

// A frame whose gzip data is followed by other bytes reads, after gunzip's
// warning on standard error.
TEST_F(ImageCopies, AGzFrameWithTrailingGarbageReads) {
  ScopedEnv oTmpDir("TMPDIR", m_oTmp.path().c_str());
  const std::string sInput = GzippedFrame();
  ASSERT_FALSE(sInput.empty());
  ASSERT_TRUE(WriteFile(sInput, ReadFile(sInput) + "garbage after the member\n"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, ReadsTheFrame(sInput));
  EXPECT_EQ("\ngzip: " + sInput + ": decompression OK, trailing garbage ignored\n",
            testing::internal::GetCapturedStderr());
  EXPECT_EQ(std::set<std::string>(), Listing(m_oTmp.path()));
}

// Data on a read-only folder, read from there, TMPDIR unset (as on most
// systems), by a user who may write neither the data folder nor the working
// folder: compressed frames and a piped one read, and nothing is added
// to the folder. (Root writes anywhere: the reading is done by a child that
// has become nobody.)
TEST_F(ImageCopies, AReadOnlyDataFolderWithoutTmpDir) {
  const std::string sData = m_oDir.file("data");
  ASSERT_EQ(0, mkdir(sData.c_str(), 0755));
  const std::string sPlain = sData + "/frame.img";
  const std::string sBytes = NativeFrame(sPlain);
  ASSERT_FALSE(sBytes.empty());
  ASSERT_TRUE(WriteCompressed("gzip", sData + "/frame.img.gz", sBytes));
  ASSERT_TRUE(WriteCompressed("bzip2", sData + "/frame.img.bz2", sBytes));
  const bool bZ = WriteCompressed("compress", sData + "/frame.img.Z", sBytes);
  const std::set<std::string> oBefore = Listing(sData);
  for (const std::string& sName : oBefore) ASSERT_EQ(0, chmod((sData + "/" + sName).c_str(), 0644));
  ASSERT_EQ(0, chmod(m_oDir.path().c_str(), 0755));
  ASSERT_EQ(0, chmod(sData.c_str(), 0555));
  const bool bRoot = geteuid() == 0;
  constexpr int kNoSuchUser = 98;
  const int nStatus = WaitStatusOfChild([&] {
    if (bRoot && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      return kNoSuchUser;
    if (access(sData.c_str(), W_OK) == 0 || access(sData.c_str(), R_OK | X_OK) != 0 ||
        access(P_tmpdir, W_OK) != 0)
      return kNoSuchUser;
    unsetenv("TMPDIR");
    if (chdir(sData.c_str()) != 0) return 1;
    // Before, each was refused: "Error creating a temporary file to
    // uncompress ...".
    for (const char* pc : {"frame.img.gz", "frame.img.bz2", "frame.img.Z"}) {
      if (!bZ && std::string(pc) == "frame.img.Z") continue;
      if (ReadsTheFrame(sData + "/" + pc) != 0) return 10;
      if (ReadsTheFrame(pc) != 0) return 11;
    }
    StreamFeed oFeed(StreamFeed::kPipe, sData, sBytes);
    return ReadsTheFrame(oFeed.path()) == 0 ? 0 : 12;
  });
  ASSERT_EQ(0, chmod(sData.c_str(), 0755));
  if (WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == kNoSuchUser)
    GTEST_SKIP() << "no user here for whom the folder is read-only and /tmp writable";
  EXPECT_EQ(0, nStatus) << "wait status " << nStatus;
  EXPECT_EQ(oBefore, Listing(sData));
}

// A program that has closed its standard descriptors, as daemons do (and
// one that has put standard input back on /dev/null): the copies and
// everything the unpacking keeps open are at 3 or above, so that nothing
// written to standard output or error reaches them, and the frames read.
TEST_F(ImageCopies, AHostWithItsStandardDescriptorsClosed) {
  ScopedEnv oTmpDir("TMPDIR", m_oTmp.path().c_str());
  const std::string sPlain = m_oDir.file("frame.img");
  const std::string sBytes = NativeFrame(sPlain);
  ASSERT_FALSE(sBytes.empty());
  std::vector<std::string> vecPacked;
  for (const char* pc : {"gzip", "bzip2", "compress"}) {
    const std::string sSuffix = std::string(pc) == "gzip" ? ".gz" : std::string(pc) == "bzip2" ? ".bz2" : ".Z";
    const std::string sPath = sPlain + sSuffix;
    if (WriteCompressed(pc, sPath, sBytes)) vecPacked.push_back(sPath);
  }
  ASSERT_GE(vecPacked.size(), 2u);
  for (const bool bStdinOnNull : {false, true}) {
    SCOPED_TRACE(bStdinOnNull ? "standard input on /dev/null" : "all three closed");
    const int nFirstClosed = bStdinOnNull ? 1 : 0;
    auto Closed = [&] {
      for (int n = nFirstClosed; n <= 2; ++n)
        if (fcntl(n, F_GETFD) != -1) return false;
      return true;
    };
    const int nStatus = WaitStatusOfChild([&] {
      StreamFeed oFeed(StreamFeed::kPipe, m_oDir.path(), sBytes);
      StreamFeed oImageFeed(StreamFeed::kPipe, m_oDir.path(), sBytes);
      close(0);
      close(1);
      close(2);
      if (bStdinOnNull && open("/dev/null", O_RDONLY) != 0) return 1;
      // Output waiting in the buffer of a standard output that has gone.
      std::printf("output that goes nowhere\n");
      std::vector<std::string> vecInputs = vecPacked;
      vecInputs.push_back(oFeed.path());
      for (size_t i = 0; i < vecInputs.size(); ++i) {
        CunpackedCopy oCopy(Cstring(vecInputs[i].c_str()), CunpackedCopy::kEveryForm);
        if (oCopy.eUnpack() != CunpackedCopy::eUnpacked) return 10 + static_cast<int>(i);
        if (CopysDescriptor(S(oCopy.sCopyName())) < 3 || !Closed()) return 20 + static_cast<int>(i);
        std::printf("more output that goes nowhere\n");
        std::fflush(stdout);
        if (ReadFile(S(oCopy.sCopyName())) != sBytes) return 30 + static_cast<int>(i);
      }
      // The whole read, of each.
      vecInputs.back() = oImageFeed.path();
      for (size_t i = 0; i < vecInputs.size(); ++i)
        if (ReadsTheFrame(vecInputs[i]) != 0) return 40 + static_cast<int>(i);
      return Closed() ? 0 : 50;
    });
    EXPECT_EQ(0, nStatus) << "wait status " << nStatus;
  }
  // While a FIFO is read (the input and the copy open, the writer holding
  // back its last bytes), no descriptor of the child is 0, 1 or 2.
  const std::string sFifo = m_oDir.file("fifo.img.gz");
  ASSERT_EQ(0, mkfifo(sFifo.c_str(), 0600));
  const std::string sArchive = ReadFile(vecPacked[0]);
  std::fflush(stdout);
  const pid_t nChild = fork();
  ASSERT_GE(nChild, 0);
  if (nChild == 0) {
    close(0);
    close(1);
    close(2);
    _exit(ReadsTheFrame(sFifo));
  }
  const int nFd = FedHalf(sFifo, sArchive, nChild, m_oTmp.path());
  ASSERT_GE(nFd, 0);
  const size_t nPart = sArchive.size() / 2;
  // Once the FIFO is open (and the child waits on it), no descriptor of
  // the child is 0, 1 or 2: a descriptor kept there would stay.
  const std::string sFds = "/proc/" + std::to_string(nChild) + "/fd";
  bool bOff = false;
  for (int i = 0; i < 6000 && !bOff; ++i) {
    bool bFifoOpen = false;
    bool bStandard = false;
    for (const std::string& sFd : Listing(sFds)) {
      char ac[4096];
      const ssize_t n = readlink((sFds + "/" + sFd).c_str(), ac, sizeof ac - 1);
      if (n > 0 && std::string(ac, static_cast<size_t>(n)) == RealFolder(m_oDir.path()) + "/fifo.img.gz")
        bFifoOpen = true;
      if (sFd == "0" || sFd == "1" || sFd == "2") bStandard = true;
    }
    bOff = bFifoOpen && !bStandard;
    if (!bOff) usleep(10000);
  }
  EXPECT_TRUE(bOff);
  EXPECT_EQ(static_cast<ssize_t>(sArchive.size() - nPart),
            write(nFd, sArchive.data() + nPart, sArchive.size() - nPart));
  close(nFd);
  int nStatus = 0;
  ASSERT_EQ(nChild, waitpid(nChild, &nStatus, 0));
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << "wait status " << nStatus;
  EXPECT_EQ(std::set<std::string>(), Listing(m_oTmp.path()));
}

// The image model's line for an opened file names the copy where it has a
// name of its own (no /proc), and the image as given where it has none.
TEST_F(ImageCopies, TheOpenedLineNamesTheCopyOnlyWhereItHasAName) {
  ScopedEnv oTmpDir("TMPDIR", m_oTmp.path().c_str());
  const std::string sInput = GzippedFrame();
  ASSERT_FALSE(sInput.empty());
  const std::string& sBytes = m_sFrame;
  const int nVerbose = Cimage::ms_nVerbose;
  Cimage::ms_nVerbose = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, ReadsTheFrame(sInput));
  const std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, sOut.find("\n     File " + sInput + " successfully opened.\n"))
      << sOut;
  EXPECT_EQ(std::string::npos, sOut.find("/proc/")) << sOut;
  const int nStatus = WaitStatusWithoutProc([&] {
    std::string sOutHere;
    {
      CunpackedCopy oCopy(Cstring(sInput.c_str()), CunpackedCopy::kEveryForm);
      if (oCopy.eUnpack() != CunpackedCopy::eUnpacked || !oCopy.bNamed()) return 1;
      const std::string sCopy = S(oCopy.sCopyName());
      if (sCopy.rfind(m_oTmp.file("IMG"), 0) != 0 || S(oCopy.sShownName()) != sCopy) return 2;
      struct stat st;
      if (lstat(sCopy.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600)
        return 3;
      if (ReadFile(sCopy) != sBytes || Listing(m_oTmp.path()).size() != 1) return 4;
    }
    if (!Listing(m_oTmp.path()).empty()) return 5;
    testing::internal::CaptureStdout();
    const int nRead = ReadsTheFrame(sInput);
    sOutHere = testing::internal::GetCapturedStdout();
    if (nRead != 0) return 6;
    const size_t nAt = sOutHere.find("\n     File " + m_oTmp.file("IMG"));
    const std::string sWas = "\n     (was " + sInput + ") successfully opened.\n";
    if (nAt == std::string::npos || sOutHere.find(sWas, nAt) != nAt + 11 + m_oTmp.file("IMG").size() + 6)
      return 7;
    return Listing(m_oTmp.path()).empty() ? 0 : 8;
  });
  Cimage::ms_nVerbose = nVerbose;
  if (WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == kNoProcHere)
    GTEST_SKIP() << "no child without /proc can be made here";
  EXPECT_EQ(0, nStatus) << "wait status " << nStatus;
}

// What a read says of a compressed or piped image is what it says of the
// same bytes in a file, the name as given standing for the file: never the
// name by which the copy is read. Whole and cut short, in every format the
// fixtures hold, a KORVA frame made here among them.
TEST_F(ImageCopies, MessagesNameTheImageAsGiven) {
  POMRIX_REQUIRE_FIXTURES();
  ScopedEnv oTmpDir("TMPDIR", m_oTmp.path().c_str());
  std::vector<std::pair<std::string, std::string>> vecFrames;  // (name, bytes)
  for (const std::string& sName : Listing(pomrix_test::FixturesDir())) {
    const std::string sPath = pomrix_test::FixturePath(sName);
    if (sName == "expected.json" || sName == "README.md") continue;
    std::string sBytes;
    const size_t nDot = sName.rfind('.');
    const std::string sSuffix = sName.substr(nDot);
    if (sSuffix == ".gz" || sSuffix == ".bz2") {
      if (RunProgram({sSuffix == ".gz" ? "gunzip" : "bunzip2", "-c", sPath}, &sBytes) != 0) continue;
      vecFrames.emplace_back(sName.substr(0, nDot), sBytes);
    } else {
      vecFrames.emplace_back(sName, ReadFile(sPath));
    }
  }
  std::vector<uint16_t> vecWords(100 * 50);
  for (size_t i = 0; i < vecWords.size(); ++i) vecWords[i] = static_cast<uint16_t>(i * 7);
  vecFrames.emplace_back(
      "korva.img",
      korva_test::FileBytes(korva_test::StoredHeader(korva_test::MakeHeader(100, 50), false,
                                                     korva_test::kFloatNative),
                            1024, vecWords, 100, 50));
  const int nVerbose = Cimage::ms_nVerbose;
  Cimage::ms_nVerbose = 1;
  struct Said {
    int nStat;
    std::string sOut, sErr;
  };
  auto Read = [](const std::string& sName) {
    Said r;
    Cimage oIn;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.nStat = oIn.nRead(Cstring(sName.c_str()));
    r.sOut = testing::internal::GetCapturedStdout();
    r.sErr = testing::internal::GetCapturedStderr();
    return r;
  };
  auto Marked = [](std::string s, const std::string& sName) {
    for (size_t n = 0; (n = s.find(sName, n)) != std::string::npos;)
      s.replace(n, sName.size(), "<image>");
    return s;
  };
  for (const auto& oFrame : vecFrames) {
    for (const size_t nCut : {size_t(0), oFrame.second.size() * 3 / 5, size_t(700)}) {
      const std::string sBytes = nCut == 0 ? oFrame.second : oFrame.second.substr(0, nCut);
      SCOPED_TRACE(oFrame.first + ", " + std::to_string(sBytes.size()) + " bytes");
      const std::string sFile = m_oDir.file(oFrame.first);
      ASSERT_TRUE(WriteFile(sFile, sBytes));
      const Said oFile = Read(sFile);
      const std::string sPacked = sFile + ".gz";
      ASSERT_TRUE(WriteCompressed("gzip", sPacked, sBytes));
      ASSERT_EQ(0, unlink(sFile.c_str()));
      StreamFeed oFeed(StreamFeed::kPipe, m_oDir.path(), sBytes);
      for (const std::string& sName : {sPacked, oFeed.path()}) {
        const Said oCopy = Read(sName);
        EXPECT_EQ(oFile.nStat, oCopy.nStat);
        EXPECT_EQ(Marked(oFile.sOut, sFile), Marked(oCopy.sOut, sName));
        EXPECT_EQ(Marked(oFile.sErr, sFile), Marked(oCopy.sErr, sName));
        EXPECT_EQ(std::string::npos, (oCopy.sOut + oCopy.sErr).find("/proc/"));
      }
      ASSERT_EQ(0, unlink(sPacked.c_str()));
      EXPECT_EQ(std::set<std::string>(), Listing(m_oTmp.path()));
    }
  }
  Cimage::ms_nVerbose = nVerbose;
}

}  // namespace
