// Threads of a program that take no turns: the library serves one thread at
// a time, and a read or write that starts while another thread's is under
// way is refused, never done with the other's state.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Cimage.h"
#include "pomrixsys_turn.h"
#include "test_support.h"

using pomrix_test::FixturePath;
using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;
using pomrix_test::WaitStatusOfChild;

namespace {

class ImageThreads : public ::testing::Test {
 protected:
  ImageThreads() {
    for (const char* pc : {"SIZE1", "SIZE2", "Data_type", "TYPE", "DIM", "COMPRESSION",
                           "BYTE_ORDER", "SATURATED_VALUE", "HEADER_BYTES", "TMPDIR",
                           "POMRIX_IMAGE_APPLYMASK", "POMRIX_OVERWRITE"})
      m_vecEnv.emplace_back(new ScopedEnv(pc, nullptr));
    Cimage::ms_nVerbose = 0;
  }
  std::vector<std::unique_ptr<ScopedEnv>> m_vecEnv;
  TempDir m_oDir;
};

// A native frame of w x h 16-bit pixels, pixel i holding (i * nStep) & 0xffff;
// the sum of its pixels.
uint64_t WriteFrame(const std::string& sName, int nW, int nH, unsigned nStep) {
  Cimage o(nW, nH, eImage_uI2, Cstring("mem"));
  uint64_t ullSum = 0;
  for (int i = 0; i < nW * nH; ++i) {
    o.m_The_Data.pui[i] = static_cast<unsigned short>((static_cast<unsigned>(i) * nStep) & 0xffff);
    ullSum += o.m_The_Data.pui[i];
  }
  EXPECT_EQ(0, o.nWrite(Cstring(sName.c_str()), false));
  return ullSum;
}

uint64_t PixelSum(const Cimage& o) {
  uint64_t ullSum = 0;
  for (int i = 0; i < o.m_nDim[0] * o.m_nDim[1]; ++i) ullSum += o.m_The_Data.pui[i];
  return ullSum;
}

// While another thread holds the turn, a read, an image write and a header
// file's read and write are refused before they touch anything; the thread
// that holds the turn nests reads in it; once it is given back, the same
// calls succeed.
TEST_F(ImageThreads, ACallWhileAnotherThreadHoldsTheTurnIsRefused) {
  const std::string sFrame = m_oDir.file("a.img");
  const uint64_t ullSum = WriteFrame(sFrame, 64, 48, 7);
  const std::string sOut = m_oDir.file("out.img");
  const std::string sHeader = m_oDir.file("h.head");

  std::atomic<int> nStage{0};
  std::thread oHolder([&] {
    ClibraryTurn oTurn;
    EXPECT_TRUE(oTurn.bHeld());
    Cimage oNested;
    EXPECT_EQ(0, oNested.nRead(Cstring(sFrame.c_str())));  // the holder nests
    nStage = 1;
    while (nStage.load() != 2) std::this_thread::yield();
  });
  while (nStage.load() != 1) std::this_thread::yield();

  testing::internal::CaptureStdout();
  Cimage oRead;
  EXPECT_EQ(kImageOtherThreadsTurn, oRead.nRead(Cstring(sFrame.c_str())));
  EXPECT_FALSE(oRead.bIsAvailable());
  Cimage oWritten(8, 8, eImage_uI2, Cstring("mem"));
  EXPECT_EQ(kImageOtherThreadsTurn, oWritten.nWrite(Cstring(sOut.c_str()), false));
  Cimage_header oHeader;
  EXPECT_EQ(kImageOtherThreadsTurn, oHeader.nWrite(Cstring(sHeader.c_str())));
  Cimage_header oHeaderRead{Cstring(sFrame.c_str())};
  EXPECT_FALSE(oHeaderRead.bIsAvailable());
  const std::string sOutput = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, sOutput.find("Error in Cimage::nRead, another thread is reading or "
                                            "writing an image or header file: the library serves "
                                            "one thread at a time; " + sFrame + " not read!"))
      << sOutput;
  EXPECT_NE(std::string::npos, sOutput.find(sOut + " not written!")) << sOutput;
  EXPECT_FALSE(pomrix_test::FileExists(sOut));
  EXPECT_FALSE(pomrix_test::FileExists(sHeader));

  nStage = 2;
  oHolder.join();
  EXPECT_EQ(0, oRead.nRead(Cstring(sFrame.c_str())));
  EXPECT_EQ(ullSum, PixelSum(oRead));
  EXPECT_EQ(0, oWritten.nWrite(Cstring(sOut.c_str()), false));
  EXPECT_EQ(0, oHeader.nWrite(Cstring(sHeader.c_str())));
}

// Two threads reading frames at once, each frame after frame: every read
// either gives its own frame's pixels exactly or is refused, and the
// process does not crash (the sanitizers' builds watch the memory).
TEST_F(ImageThreads, TwoThreadsReadingAtOnceGetTheirOwnPixelsOrARefusal) {
  struct tFrame {
    std::string sName;
    uint64_t ullSum;
    int nW, nH;
  };
  std::vector<tFrame> vec;
  vec.push_back({m_oDir.file("t0.img"), 0, 96, 80});
  vec.push_back({m_oDir.file("t1.img"), 0, 70, 130});
  vec[0].ullSum = WriteFrame(vec[0].sName, vec[0].nW, vec[0].nH, 3);
  vec[1].ullSum = WriteFrame(vec[1].sName, vec[1].nW, vec[1].nH, 11);
  // A CBF frame too, whose parse runs in the reader's helper.
  const std::string sCbf = FixturePath("cbf_192.cbf");
  const bool bCbf = !sCbf.empty() && pomrix_test::FileExists(sCbf);
  uint64_t ullCbfSum = 0;
  if (bCbf) {
    Cimage o;
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, o.nRead(Cstring(sCbf.c_str())));
    testing::internal::GetCapturedStdout();
    ullCbfSum = PixelSum(o);
  }

  // Each thread goes on until it has read its frames kReads times; a
  // refused read is tried again (the other thread ends in time).
  const int kReads = 100;
  std::atomic<int> anRead[2] = {{0}, {0}};
  std::atomic<int> nWrong{0};
  testing::internal::CaptureStdout();
  auto fnReader = [&](int nThread) {
    for (int i = 0; i < kReads;) {
      const bool bCbfTurn = bCbf && i % 5 == 4;
      const tFrame& r = vec[static_cast<size_t>(nThread)];
      Cimage o;
      const int nStat = o.nRead(Cstring(bCbfTurn ? sCbf.c_str() : r.sName.c_str()));
      if (nStat == kImageOtherThreadsTurn) {
        EXPECT_FALSE(o.bIsAvailable());
        std::this_thread::yield();
        continue;
      }
      ++i;
      ++anRead[nThread];
      const bool bRight = nStat == 0 && (bCbfTurn ? PixelSum(o) == ullCbfSum
                                                  : o.m_nDim[0] == r.nW && o.m_nDim[1] == r.nH &&
                                                        PixelSum(o) == r.ullSum);
      if (!bRight) ++nWrong;
    }
  };
  std::thread o0(fnReader, 0), o1(fnReader, 1);
  o0.join();
  o1.join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(0, nWrong.load());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(kReads, anRead[i].load());
  // The turn is free again.
  Cimage o;
  EXPECT_EQ(0, o.nRead(Cstring(vec[0].sName.c_str())));
}

// A process forked while another thread holds the turn has only the
// forking thread, which may read.
TEST_F(ImageThreads, AForkWhileAnotherThreadHoldsTheTurnCanRead) {
  const std::string sFrame = m_oDir.file("f.img");
  const uint64_t ullSum = WriteFrame(sFrame, 32, 32, 5);
  std::atomic<int> nStage{0};
  std::thread oHolder([&] {
    ClibraryTurn oTurn;
    nStage = 1;
    while (nStage.load() != 2) std::this_thread::yield();
  });
  while (nStage.load() != 1) std::this_thread::yield();
  const int nStatus = WaitStatusOfChild([&] {
    Cimage o;
    return o.nRead(Cstring(sFrame.c_str())) == 0 && PixelSum(o) == ullSum ? 0 : 1;
  });
  nStage = 2;
  oHolder.join();
  ASSERT_TRUE(WIFEXITED(nStatus));
  EXPECT_EQ(0, WEXITSTATUS(nStatus));
}

}  // namespace
