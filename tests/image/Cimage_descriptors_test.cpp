// The descriptors of image and header reads and writes: every one the
// library opens is closed on exec, so that a program that another thread
// of the host starts meanwhile gets none of them, and at 3 or above, so
// that in a host that has closed its standard descriptors nothing written
// to standard output or error goes into a file of the library's.
//
// The descriptors are looked at while the library holds them: this test
// program's operator new lists the open descriptors at every allocation
// made while a read or write is watched (the library allocates at many
// points with its files open), and marks each one that another program
// started then would inherit. The same points are looked at on every run,
// whatever the machine's load: no race decides whether a leak is seen.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "Cimage.h"
#include "Cimage_header.h"
#include "test_support.h"

namespace {

// ------------------------------------------------------------------ watch

// Descriptors below this number that were open when the watch began are
// the test program's own; any other open descriptor is the library's.
constexpr int kTracked = 1024;

struct tWatch {
  std::atomic<bool> bOn{false};
  std::atomic<bool> bNoise{false};   // write to 0, 1 and 2 at each look
  std::atomic<long> nLooks{0};       // looks that found a descriptor of the library's open
  std::atomic<long> nLeaks{0};       // ... one not closed on exec
  std::atomic<long> nStandard{0};    // ... one at 0, 1 or 2
  std::atomic<int> nLeakFd{-1};      // the first such descriptor
  char acLeakTarget[512] = {};       // and what it is
  bool abOwn[kTracked] = {};
};
tWatch g_tWatch;
thread_local bool t_bLooking = false;

struct tDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

// Calls f with each open descriptor of the process (the listing's own
// left out), without allocating.
template <class F>
void vEachOpenDescriptor(F f) {
  const int nDir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (nDir < 0) return;
  alignas(8) char acBuf[4096];
  for (;;) {
    const long n = syscall(SYS_getdents64, nDir, acBuf, sizeof acBuf);
    if (n <= 0) break;
    for (long nAt = 0; nAt < n;) {
      const tDirent64* p = reinterpret_cast<const tDirent64*>(acBuf + nAt);
      nAt += p->d_reclen;
      if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
      const int nFd = std::atoi(p->d_name);
      if (nFd != nDir) f(nFd);
    }
  }
  close(nDir);
}

void vLook() {
  bool bLibrarys = false;
  vEachOpenDescriptor([&](int nFd) {
    if (nFd < kTracked && g_tWatch.abOwn[nFd]) return;
    const int nFlags = fcntl(nFd, F_GETFD);
    if (nFlags < 0) return;  // closed meanwhile
    bLibrarys = true;
    const bool bLeak = (nFlags & FD_CLOEXEC) == 0;
    if (bLeak) g_tWatch.nLeaks++;
    if (nFd <= 2) g_tWatch.nStandard++;
    int nNone = -1;
    if ((bLeak || nFd <= 2) && g_tWatch.nLeakFd.compare_exchange_strong(nNone, nFd)) {
      const std::string sLink = "/proc/self/fd/" + std::to_string(nFd);  // t_bLooking: no look
      const ssize_t nLen =
          readlink(sLink.c_str(), g_tWatch.acLeakTarget, sizeof g_tWatch.acLeakTarget - 1);
      g_tWatch.acLeakTarget[nLen > 0 ? nLen : 0] = '\0';
    }
  });
  if (bLibrarys) g_tWatch.nLooks++;
  // What a host writes to its standard descriptors while the library's
  // files are open: in a host that has closed them, it goes nowhere.
  if (g_tWatch.bNoise)
    for (int nFd = 0; nFd <= 2; ++nFd) (void)!write(nFd, "NOISE FROM THE HOST\n", 20);
}

void* pvAllocate(size_t n) {
  if (g_tWatch.bOn.load(std::memory_order_relaxed) && !t_bLooking) {
    t_bLooking = true;
    vLook();
    t_bLooking = false;
  }
  void* pv = std::malloc(n == 0 ? 1 : n);
  if (pv == nullptr) throw std::bad_alloc();
  return pv;
}

// What the watch saw over one step.
struct tSeen {
  long nLooks = 0, nLeaks = 0, nStandard = 0;
  std::string sFirst;
};

// Runs f with the watch on; what it saw.
template <class F>
tSeen tWatched(F f, bool bNoise = false) {
  for (int n = 0; n < kTracked; ++n) g_tWatch.abOwn[n] = false;
  t_bLooking = true;
  vEachOpenDescriptor([](int nFd) {
    if (nFd < kTracked) g_tWatch.abOwn[nFd] = true;
  });
  t_bLooking = false;
  g_tWatch.nLooks = g_tWatch.nLeaks = g_tWatch.nStandard = 0;
  g_tWatch.nLeakFd = -1;
  g_tWatch.bNoise = bNoise;
  g_tWatch.bOn = true;
  f();
  g_tWatch.bOn = false;
  g_tWatch.bNoise = false;
  tSeen t;
  t.nLooks = g_tWatch.nLooks;
  t.nLeaks = g_tWatch.nLeaks;
  t.nStandard = g_tWatch.nStandard;
  if (g_tWatch.nLeakFd >= 0)
    t.sFirst = std::to_string(g_tWatch.nLeakFd.load()) + " -> " + g_tWatch.acLeakTarget;
  return t;
}

}  // namespace

void* operator new(size_t n) { return pvAllocate(n); }
void* operator new[](size_t n) { return pvAllocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return pvAllocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try {
    return pvAllocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* pv) noexcept { std::free(pv); }
void operator delete[](void* pv) noexcept { std::free(pv); }
void operator delete(void* pv, size_t) noexcept { std::free(pv); }
void operator delete[](void* pv, size_t) noexcept { std::free(pv); }
void operator delete(void* pv, const std::nothrow_t&) noexcept { std::free(pv); }
void operator delete[](void* pv, const std::nothrow_t&) noexcept { std::free(pv); }

namespace {

using pomrix_test::ReadFile;
using pomrix_test::ScopedEnv;
using pomrix_test::ScopedReadEnvironment;
using pomrix_test::TempDir;
using pomrix_test::WaitStatusOfChild;
using pomrix_test::WriteCompressed;

class ImageDescriptors : public ::testing::Test {
 protected:
  ImageDescriptors() : m_oTmpDir("TMPDIR", m_oDir.path().c_str()) {}
  ScopedReadEnvironment m_oEnv;
  TempDir m_oDir;
  ScopedEnv m_oTmpDir;
};

const int kWidth = 24, kHeight = 16;

float fPixel(int x, int y) { return static_cast<float>((x * 7 + y * 13) % 251); }

// A native frame of known pixels written to sPath; 0 or the write's status.
int nWriteFrame(const std::string& sPath) {
  Cimage oOut(kWidth, kHeight, eImage_uI2, Cstring("frame"));
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) (oOut.*oOut.prnSetPixel)(x, y, fPixel(x, y));
  return oOut.nWrite(Cstring(sPath.c_str()));
}

// 0 when sPath reads as the frame nWriteFrame writes.
int nReadsTheFrame(const std::string& sPath) {
  Cimage oIn;
  const int nStat = oIn.nRead(Cstring(sPath.c_str()));
  if (nStat != 0) return nStat;
  if (oIn.nGetDimension(0) != kWidth || oIn.nGetDimension(1) != kHeight) return 100;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      if ((oIn.*oIn.prfGetPixel)(x, y) != fPixel(x, y)) return 101;
  return 0;
}

// A header file of a few keywords written to sPath; 0 or the status.
int nWriteHeader(const std::string& sPath) {
  Cimage_header oH;
  oH.nReplaceValue(Cstring("PROBE_TEXT"), Cstring("kept text"));
  oH.nReplaceValue(Cstring("PROBE_NUMBER"), 42);
  return oH.nWrite(Cstring(sPath.c_str()));
}

// 0 when sPath reads as the header nWriteHeader writes.
int nReadsTheHeader(const std::string& sPath) {
  Cimage_header oH{Cstring(sPath.c_str())};
  if (!oH.bIsAvailable()) return 1;
  Cstring sText;
  int nNumber = 0;
  if (oH.nGetValue(Cstring("PROBE_TEXT"), &sText) != 0 || !(sText == "kept text")) return 2;
  if (oH.nGetValue(Cstring("PROBE_NUMBER"), &nNumber) != 0 || nNumber != 42) return 3;
  return 0;
}

std::string sSaid(const tSeen& t) {
  return std::to_string(t.nLooks) + " looks with a library descriptor open, " +
         std::to_string(t.nLeaks) + " inherited, " + std::to_string(t.nStandard) +
         " at 0-2; first: " + t.sFirst;
}

// Each read and write of the library, watched: no descriptor it holds is
// inherited by a program started meanwhile, and each step was looked at
// while the library held a descriptor (else the step would prove nothing).
TEST_F(ImageDescriptors, NoProgramStartedDuringAReadOrWriteInheritsOne) {
  const std::string sFrame = m_oDir.file("frame.img");
  const std::string sHeader = m_oDir.file("frame.head");
  struct tStep {
    std::string sWhat;
    std::function<int()> f;
  };
  std::vector<tStep> vecSteps = {
      {"native write", [&] { return nWriteFrame(sFrame); }},
      {"native read", [&] { return nReadsTheFrame(sFrame); }},
      {"header write", [&] { return nWriteHeader(sHeader); }},
      {"header read", [&] { return nReadsTheHeader(sHeader); }},
  };
  ASSERT_EQ(0, nWriteFrame(sFrame));
  const std::string sBytes = ReadFile(sFrame);
  ASSERT_FALSE(sBytes.empty());
  // The unpacked copies of compressed frames, read by their names.
  for (const char* pc : {"gzip", "bzip2", "compress"}) {
    const std::string sSuffix = std::string(pc) == "gzip" ? ".gz" : std::string(pc) == "bzip2" ? ".bz2" : ".Z";
    const std::string sPacked = sFrame + sSuffix;
    if (!WriteCompressed(pc, sBytes, sPacked)) {
      ADD_FAILURE() << "no " << pc << " here";
      continue;
    }
    vecSteps.push_back({std::string(pc) + " read", [sPacked] { return nReadsTheFrame(sPacked); }});
  }
  for (const tStep& t : vecSteps) {
    SCOPED_TRACE(t.sWhat);
    int nResult = -1;
    const tSeen tS = tWatched([&] { nResult = t.f(); });
    EXPECT_EQ(0, nResult);
    EXPECT_GT(tS.nLooks, 0) << sSaid(tS);
    EXPECT_EQ(0, tS.nLeaks) << sSaid(tS);
  }
}

// A CBF frame (its parse in the library's helper): neither the frame nor
// the helper's socket is inherited.
TEST_F(ImageDescriptors, NoProgramStartedDuringACbfReadInheritsOne) {
  POMRIX_REQUIRE_FIXTURES();
  const std::string sCbf = pomrix_test::FixturePath("cbf_192.cbf");
  if (!pomrix_test::FileExists(sCbf)) GTEST_SKIP() << "no CBF fixture";
  int nResult = -1;
  const tSeen tS = tWatched([&] {
    Cimage oIn;
    nResult = oIn.nRead(Cstring(sCbf.c_str()));
  });
  EXPECT_EQ(0, nResult);
  EXPECT_GT(tS.nLooks, 0) << sSaid(tS);
  EXPECT_EQ(0, tS.nLeaks) << sSaid(tS);
}

// A host with descriptors 0, 1 and 2 closed writes and reads a frame and a
// header file, writing to its standard descriptors all the while: the
// library's descriptors are at 3 or above, so its files hold what it
// wrote and nothing of the host's output.
TEST_F(ImageDescriptors, AHostWithItsStandardDescriptorsClosedWritesAndReads) {
  const std::string sFrame = m_oDir.file("closed.img");
  const std::string sHeader = m_oDir.file("closed.head");
  const std::string sPacked = m_oDir.file("closed.img.gz");
  ASSERT_EQ(0, nWriteFrame(m_oDir.file("plain.img")));
  ASSERT_TRUE(WriteCompressed("gzip", ReadFile(m_oDir.file("plain.img")), sPacked));
  const int nStatus = WaitStatusOfChild([&] {
    close(0);
    close(1);
    close(2);
    const std::function<int()> afSteps[] = {
        [&] { return nWriteFrame(sFrame); },   [&] { return nReadsTheFrame(sFrame); },
        [&] { return nWriteHeader(sHeader); }, [&] { return nReadsTheHeader(sHeader); },
        [&] { return nReadsTheFrame(sPacked); },
    };
    int nStep = 0;
    for (const auto& f : afSteps) {
      ++nStep;
      int nResult = -1;
      const tSeen tS = tWatched([&] { nResult = f(); }, true);
      if (nResult != 0) return 10 * nStep + 1;
      if (tS.nLooks == 0) return 10 * nStep + 2;
      if (tS.nStandard != 0) return 10 * nStep + 3;
      if (tS.nLeaks != 0) return 10 * nStep + 4;
    }
    for (int n = 0; n <= 2; ++n)
      if (fcntl(n, F_GETFD) != -1) return 5;
    return 0;
  });
  EXPECT_EQ(0, nStatus) << "wait status " << nStatus << " (step " << (WEXITSTATUS(nStatus) / 10)
                        << ", check " << (WEXITSTATUS(nStatus) % 10) << ")";
  for (const std::string& s : {sFrame, sHeader}) {
    const std::string sBytes = ReadFile(s);
    EXPECT_FALSE(sBytes.empty()) << s;
    EXPECT_EQ(std::string::npos, sBytes.find("NOISE")) << s;
  }
  // The same frame as one written with the standard descriptors open (its
  // header names its own file, so only the size is compared).
  EXPECT_EQ(ReadFile(m_oDir.file("plain.img")).size(), ReadFile(sFrame).size());
}

}  // namespace
