// A host that has closed some of its standard descriptors (a daemon, a
// service) and has another thread write to them all the while: nothing of
// that goes into a file the library writes or reads, not even in the
// moment of an open, every read is right, and the host's own open after
// the library's gets the lowest closed number again.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Cimage.h"
#include "test_support.h"

namespace {

using pomrix_test::ReadFile;
using pomrix_test::ScopedEnv;
using pomrix_test::ScopedReadEnvironment;
using pomrix_test::TempDir;
using pomrix_test::WaitStatusOfChild;
using pomrix_test::WriteCompressed;

const int kWidth = 24, kHeight = 16;
const char kMarker[] = "MARKER LINE OF THE HOST\n";

float fPixel(int x, int y, int nSeed) { return static_cast<float>((x * 7 + y * 13 + nSeed) % 251); }

int nWriteFrame(const std::string& sPath, int nSeed) {
  Cimage oOut(kWidth, kHeight, eImage_uI2, Cstring("frame"));
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) (oOut.*oOut.prnSetPixel)(x, y, fPixel(x, y, nSeed));
  return oOut.nWrite(Cstring(sPath.c_str()));
}

// 0 when sPath reads as the frame of nSeed.
int nReadsTheFrame(const std::string& sPath, int nSeed) {
  Cimage oIn;
  const int nStat = oIn.nRead(Cstring(sPath.c_str()));
  if (nStat != 0) return 1;
  if (oIn.nGetDimension(0) != kWidth || oIn.nGetDimension(1) != kHeight) return 2;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      if ((oIn.*oIn.prfGetPixel)(x, y) != fPixel(x, y, nSeed)) return 3;
  return 0;
}

// The CBF fixture's first pixels as a read with everything open sees them.
struct tCbfSeen {
  bool bHave = false;
  int nDim0 = 0, nDim1 = 0;
  std::vector<float> vecFirst;
};
tCbfSeen tReadCbf(const std::string& sPath) {
  tCbfSeen t;
  Cimage oIn;
  if (oIn.nRead(Cstring(sPath.c_str())) != 0) return t;
  t.bHave = true;
  t.nDim0 = oIn.nGetDimension(0);
  t.nDim1 = oIn.nGetDimension(1);
  for (int x = 0; x < t.nDim0 && x < 64; ++x) t.vecFirst.push_back((oIn.*oIn.prfGetPixel)(x, t.nDim1 / 2));
  return t;
}

class StandardClosed : public ::testing::Test {
 protected:
  StandardClosed() : m_oTmpDir("TMPDIR", m_oDir.path().c_str()) {}
  ScopedReadEnvironment m_oEnv;
  TempDir m_oDir;
  ScopedEnv m_oTmpDir;
};

TEST_F(StandardClosed, MarkerWrittenMeanwhileNeverReachesALibraryFile) {
  // The compressed frames, made with everything open.
  ASSERT_EQ(0, nWriteFrame(m_oDir.file("plain.img"), 5));
  const std::string sBytes = ReadFile(m_oDir.file("plain.img"));
  std::vector<std::string> vecPacked;
  for (const char* pc : {"gzip", "compress"}) {
    const std::string sPacked = m_oDir.file(std::string("frame.img") + (pc[0] == 'g' ? ".gz" : ".Z"));
    if (WriteCompressed(pc, sBytes, sPacked))
      vecPacked.push_back(sPacked);
    else
      ADD_FAILURE() << "no " << pc << " here";
  }
  const std::string sCbf = pomrix_test::FixturePath("cbf_192.cbf");
  const tCbfSeen tCbf = pomrix_test::FileExists(sCbf) ? tReadCbf(sCbf) : tCbfSeen();
  if (!tCbf.bHave) std::printf("(no CBF fixture: CBF reads left out)\n");

  struct tHost {
    const char* pcWhat;
    std::vector<int> vecClosed;
  };
  const tHost atHosts[] = {{"standard output closed", {1}},
                           {"standard error closed", {2}},
                           {"all three closed", {0, 1, 2}}};
  for (const tHost& tH : atHosts) {
    SCOPED_TRACE(tH.pcWhat);
    const std::string sOut = m_oDir.file(std::string("out-") + std::to_string(tH.vecClosed.size()) +
                                         "-" + std::to_string(tH.vecClosed[0]));
    ASSERT_EQ(0, mkdir(sOut.c_str(), 0755));
    const int kFrames = 60;
    const int nStatus = WaitStatusOfChild([&] {
      // The open ones go nowhere (the lines would fill the test's log).
      const int nNull = open("/dev/null", O_RDWR);
      for (int n = 0; n <= 2; ++n) dup2(nNull, n);
      close(nNull);
      for (int n : tH.vecClosed) close(n);
      std::atomic<bool> bStop(false);
      // The host's logging thread: a line to 1 and 2 as fast as it can,
      // bounded in count (the writes end it much sooner).
      std::thread oLogger([&] {
        for (long n = 0; n < 200000000L && !bStop.load(std::memory_order_relaxed); ++n) {
          (void)!write(1, kMarker, sizeof kMarker - 1);
          (void)!write(2, kMarker, sizeof kMarker - 1);
        }
      });
      int nResult = 0;
      for (int i = 0; i < kFrames && nResult == 0; ++i) {
        const std::string sName = sOut + "/f" + std::to_string(i) + ".img";
        if (nWriteFrame(sName, i) != 0) nResult = 10;
        else if (nReadsTheFrame(sName, i) != 0) nResult = 11;
        for (const std::string& s : vecPacked)
          if (nResult == 0 && nReadsTheFrame(s, 5) != 0) nResult = 12;
        if (nResult == 0 && tCbf.bHave) {
          const tCbfSeen t = tReadCbf(sCbf);
          if (!t.bHave || t.nDim0 != tCbf.nDim0 || t.nDim1 != tCbf.nDim1 || t.vecFirst != tCbf.vecFirst)
            nResult = 13;
        }
      }
      bStop.store(true);
      oLogger.join();
      if (nResult != 0) return nResult;
      // The closed numbers are closed again, and the host's own opens get
      // them, lowest first.
      for (int n : tH.vecClosed)
        if (fcntl(n, F_GETFD) != -1) return 20;
      for (int n : tH.vecClosed)
        if (open("/dev/null", O_RDONLY) != n) return 21;
      return 0;
    });
    EXPECT_EQ(0, nStatus) << "wait status " << nStatus;
    for (int i = 0; i < kFrames; ++i) {
      const std::string sFile = ReadFile(sOut + "/f" + std::to_string(i) + ".img");
      EXPECT_EQ(sBytes.size(), sFile.size()) << i;
      EXPECT_EQ(std::string::npos, sFile.find("MARKER")) << "frame " << i << " holds the host's line";
    }
  }
}

}  // namespace
