// Waiting for images still being written. The sleep and the clock are
// replaced by a fake clock that a "sleep" advances by the requested time, so
// no test really waits.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "CImageWait.h"
#include "test_support.h"

using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;
using pomrix_test::WriteFile;

namespace {

time_t s_tNow = 0;
int s_nSleeps = 0;
std::function<void(int)> s_fnOnSleep;  // called with the sleep's number

// Whole seconds only: a request below 1000 ms counts as a sleep but leaves the clock still. The
// clock and the count move before the callback runs, so the callback sees number 1 on the first
// sleep.
int FakeWait(int nMillSecond) {
  s_tNow += nMillSecond / 1000;
  ++s_nSleeps;
  if (s_fnOnSleep) s_fnOnSleep(s_nSleeps);
  return 0;
}
time_t FakeTime(time_t* pt) {
  if (pt != nullptr) *pt = s_tNow;
  return s_tNow;
}

class ImageWaitTest : public ::testing::Test {
 protected:
  // The tests that rely on the default of 95 % must not pick up a percentage from the environment
  // of whoever runs them.
  ImageWaitTest() : m_oPercent("POMRIX_QMINT_PERCENTFILESIZE", nullptr) {
    CImageWait::ms_pfnWait = &FakeWait;
    CImageWait::ms_pfnTime = &FakeTime;
    s_tNow = 1000;
    s_nSleeps = 0;
    s_fnOnSleep = nullptr;
  }
  // The two hooks are static members, so they outlive the fixture and must be put back for other
  // users in the process. The callback is dropped because the tests' lambdas capture local
  // variables by reference.
  ~ImageWaitTest() override {
    CImageWait::ms_pfnWait = &nWait;
    CImageWait::ms_pfnTime = &time;
    s_fnOnSleep = nullptr;
  }
  ScopedEnv m_oPercent;
  TempDir m_oDir;
};

// Captures standard output around one call only, so what psOut receives is that call's text and
// replaces the text of an earlier call.
template <class F>
bool Captured(std::string* psOut, F f) {
  testing::internal::CaptureStdout();
  bool b = f();
  *psOut = testing::internal::GetCapturedStdout();
  return b;
}

// With a wait time of zero or below, both waits succeed at once even though the file does not
// exist.
TEST_F(ImageWaitTest, DefaultsAndNoWaitWithoutWaitTime) {
  CImageWait o;
  EXPECT_EQ(0.0, o.m_fWaitTime);
  EXPECT_EQ(0, o.m_nFileSize);
  EXPECT_EQ(95, o.m_nPercentFilesize);
  Cstring sMissing(m_oDir.file("none.img").c_str());
  EXPECT_TRUE(o.bDoWaitForFirstImage(sMissing));
  EXPECT_TRUE(o.bDoWaitForNextImage(sMissing));
  EXPECT_EQ(0, s_nSleeps);
  o.m_fWaitTime = -1.0;
  EXPECT_TRUE(o.bDoWaitForFirstImage(sMissing));
  EXPECT_EQ(0, s_nSleeps);
}

TEST_F(ImageWaitTest, PercentageFromTheEnvironment) {
  const struct {
    const char* pcValue;
    int nPercent;
    bool bInfo;
  } aCases[] = {{"80", 80, true}, {"abc", 0, true}, {"", 95, false}};
  for (const auto& c : aCases) {
    // Must be set before the object is built, since the constructor reads the variable and prints
    // the message.
    ScopedEnv oEnv("POMRIX_QMINT_PERCENTFILESIZE", c.pcValue);
    testing::internal::CaptureStdout();
    CImageWait o;
    std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.nPercent, o.m_nPercentFilesize) << c.pcValue;
    // Comparing bInfo with the result of the search checks both that the message appears when due
    // and that it stays away otherwise. For "abc" the message is still printed, with 0 %.
    EXPECT_EQ(c.bInfo, sOut.find("INFO: Image file size required to be at least " +
                                 std::to_string(c.nPercent) + "% of the first image size.\n") !=
                           std::string::npos)
        << c.pcValue;
  }
}

TEST_F(ImageWaitTest, FirstImageNeverArrives) {
  CImageWait o;
  o.m_fWaitTime = 30.0;
  Cstring sPath(m_oDir.file("late.img").c_str());
  std::string sOut;
  EXPECT_FALSE(Captured(&sOut, [&] { return o.bDoWaitForFirstImage(sPath); }));
  // Polls at elapsed 0, 15, 30, 45; the last sleep ends at 60 s, so 75 s
  // would be reached only by one more poll.
  EXPECT_EQ(5, s_nSleeps);
  // Five sleeps of 15 s take the clock from 1000 to 1075. Polling runs past the 30 s limit: a
  // waiting line is still printed at 60 s, and one more sleep follows it.
  EXPECT_EQ(1075, s_tNow);
  EXPECT_NE(std::string::npos,
            sOut.find("... waiting for FIRST image, elapsed time: 0.000000 / 30.000000\n"));
  EXPECT_NE(std::string::npos,
            sOut.find("... waiting for FIRST image, elapsed time: 60.000000 / 30.000000\n"));
  EXPECT_NE(std::string::npos, sOut.find("First image never arrived!\n"));
}

TEST_F(ImageWaitTest, FirstImageArrivesGrowsAndIsRecorded) {
  CImageWait o;
  o.m_fWaitTime = 100.0;
  std::string sFile = m_oDir.file("first.img");
  Cstring sPath(sFile.c_str());
  // Appears after the first sleep, grows after the second and third.
  s_fnOnSleep = [&](int n) {
    // The sizes seen after the four sleeps are 100, 200, 300 and 300. The fourth equals the third,
    // which ends the wait, and 300 is the size recorded for later images.
    if (n <= 3) WriteFile(sFile, std::string(100 * n, 'x'));
  };
  std::string sOut;
  EXPECT_TRUE(Captured(&sOut, [&] { return o.bDoWaitForFirstImage(sPath); }));
  EXPECT_EQ(300, o.m_nFileSize);
  EXPECT_EQ(4, s_nSleeps);  // one wait for it, then until two sizes agree
}

// The first image had 1000 bytes, so 95 % asks for 950. A file of 960 passes at once. A smaller
// one is still accepted once its size stays the same over a poll, so 500 growing to 600 needs a
// second sleep.
TEST_F(ImageWaitTest, NextImageThresholdsAndTimeout) {
  std::string sFile = m_oDir.file("next.img");
  Cstring sPath(sFile.c_str());
  const struct {
    int nSize;         // -1: no file
    int nGrowTo;       // size after each sleep (0: unchanged)
    bool bExpected;
    int nSleeps;
  } aCases[] = {
      {960, 0, true, 0},     // at 96 %: at once
      {500, 0, true, 1},     // half size, unchanged over one poll
      {500, 600, true, 2},   // grows once, then unchanged
      {-1, 0, false, 3},     // never arrives: polls at 0, 15 and 30 s
  };
  for (const auto& c : aCases) {
    // A file left by the case before would make the "never arrives" case succeed.
    remove(sFile.c_str());
    if (c.nSize >= 0) WriteFile(sFile, std::string(c.nSize, 'x'));
    // The fixture resets the count once per test, not per case. The fake clock is not reset here,
    // so the elapsed time of 0 expected below also shows that each wait measures from its own
    // start.
    s_nSleeps = 0;
    s_fnOnSleep = [&](int n) {
      if (c.nGrowTo > 0 && n == 1) WriteFile(sFile, std::string(c.nGrowTo, 'x'));
    };
    CImageWait o;
    o.m_fWaitTime = 20.0;
    o.m_nFileSize = 1000;
    std::string sOut;
    EXPECT_EQ(c.bExpected, Captured(&sOut, [&] { return o.bDoWaitForNextImage(sPath); }))
        << c.nSize;
    EXPECT_EQ(c.nSleeps, s_nSleeps) << c.nSize;
    if (c.nSleeps > 0) {
      EXPECT_NE(std::string::npos,
                sOut.find("... waiting for image, elapsed time: 0.000000 / 20.000000\n"));
    }
  }
  // A percentage of 0 sets no requirement (and does not divide by zero).
  remove(sFile.c_str());
  CImageWait o;
  o.m_fWaitTime = 20.0;
  o.m_nFileSize = 1000;
  o.m_nPercentFilesize = 0;
  s_nSleeps = 0;
  // The file is missing and the wait time is 20 s, yet the call succeeds without a single sleep.
  EXPECT_TRUE(o.bDoWaitForNextImage(sPath));
  EXPECT_EQ(0, s_nSleeps);
}

TEST_F(ImageWaitTest, SaveImageSize) {
  CImageWait o;
  std::string sFile = m_oDir.file("s.img");
  Cstring sPath(sFile.c_str());
  std::string sOut;
  EXPECT_FALSE(Captured(&sOut, [&] { return o.bSaveImageSize(sPath); }));
  // The whole output is compared, so the leading newline and the absence of other text count too.
  EXPECT_EQ("\nERROR: Cannot determine file size for " + sFile + "\n", sOut);
  WriteFile(sFile, std::string(1234, 'x'));
  EXPECT_TRUE(Captured(&sOut, [&] { return o.bSaveImageSize(sPath); }));
  EXPECT_EQ(1234, o.m_nFileSize);
  EXPECT_EQ(
      "\nINFO: Initial image file size is 1234 bytes.\nSubsequent image file must be at least "
      "95% of this size.\nbefore they will be read.\n",
      sOut);
}

// The argument selects the action: 0 returns the current object or null without creating one, 1
// creates it if there is none, and 2 removes it and returns null. With an object present, 7 just
// returns it.
TEST_F(ImageWaitTest, ProcessWideObject) {
  // Starts from a known state, since the object belongs to the process and an earlier test could
  // have left one.
  g_poGetImageWaitObjectPtr(2);
  EXPECT_EQ(nullptr, g_poGetImageWaitObjectPtr(0));
  CImageWait* po = g_poGetImageWaitObjectPtr(1);
  ASSERT_NE(nullptr, po);
  EXPECT_EQ(po, g_poGetImageWaitObjectPtr(1));
  EXPECT_EQ(po, g_poGetImageWaitObjectPtr(7));
  g_vSetImageWaitTime(12.5);
  EXPECT_EQ(12.5, po->m_fWaitTime);
  // From here on po must not be used, as its object is gone.
  EXPECT_EQ(nullptr, g_poGetImageWaitObjectPtr(2));
  g_vSetImageWaitTime(3.0);  // creates it again
  ASSERT_NE(nullptr, g_poGetImageWaitObjectPtr(0));
  EXPECT_EQ(3.0, g_poGetImageWaitObjectPtr(0)->m_fWaitTime);
  // Removes the object so that its wait time of 3 does not carry over into other tests.
  g_poGetImageWaitObjectPtr(2);
}

}  // namespace
