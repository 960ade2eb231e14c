// The CBF reader's helper program, pomrix_cbfparse, as it runs: a sound
// frame parses under its system-call filter, and frame after frame in one
// helper reads with the pixels of a parse in the process and no report, in
// every build (in one under the sanitizers their runtime keeps, from job
// to job, the pipes to its symbolizer through which it finds its
// suppression of CBFlib's known scan of the byte order word).
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "Cimage.h"
#include "cbf_parse.h"
#include "cbf_test_helpers.h"
#include "pomrixsanitize.h"
#include "test_support.h"

using pomrix_test::Captured;
using pomrix_test::CbfReaderTest;
using pomrix_test::StatusField;

namespace {

struct Read {
  int nStatus = -1;
  std::string sPixels;
  std::string sOut, sErr;
};

// A read of the frame by the image model, with the parse in the helper or
// in this process.
Read ReadImage(const std::string& path, bool bInHelper) {
  const bool bBefore = bCbfParseInHelper();
  vSetCbfParseInHelper(bInHelper);
  Read r;
  Cimage oImage;
  testing::internal::CaptureStderr();
  r.sOut = Captured([&] { r.nStatus = oImage.nRead(Cstring(path.c_str())); });
  r.sErr = testing::internal::GetCapturedStderr();
  vSetCbfParseInHelper(bBefore);
  if (r.nStatus == 0 && oImage.m_The_Data.pv != nullptr)
    r.sPixels.assign(static_cast<const char*>(oImage.m_The_Data.pv), static_cast<size_t>(oImage.m_nData_size));
  return r;
}

// A frame of CBFlib's writer: 64 x 48 counts of a ramp, byte offset, with
// its digest.
std::string SoundFrame(const pomrix_test::TempDir& dir, const std::string& sName) {
  const std::string path = dir.file(sName);
  std::vector<int32_t> vec(64 * 48);
  for (size_t i = 0; i < vec.size(); ++i) vec[i] = static_cast<int32_t>(i % 700);
  EXPECT_TRUE(pomrix_test::CbflibWrite(path, vec, 64, 48));
  return path;
}

class CbfParseHelper : public CbfReaderTest {};

}  // namespace

// The helper parses a sound frame under no new privileges and its
// system-call filter, and the frame reads with the pixels of a parse in
// this process.  (A build under the sanitizers runs it without the
// filter.)
TEST_F(CbfParseHelper, ASoundFrameParsesUnderTheFilter) {
  const std::string path = SoundFrame(m_dir, "sound.cbf");
  const Read rHere = ReadImage(path, false);
  ASSERT_EQ(rHere.nStatus, 0) << rHere.sOut;
  const Read r = ReadImage(path, true);
  EXPECT_EQ(r.nStatus, 0) << r.sOut;
  EXPECT_EQ(r.sPixels, rHere.sPixels);
  EXPECT_EQ(r.sOut.find("without its system-call filter"), std::string::npos) << r.sOut;
  const long lPid = lCbfParseHelperPid();
  ASSERT_GT(lPid, 1);
#if defined(__x86_64__) || defined(__aarch64__)
  if (!kSanitized) {
    EXPECT_EQ(StatusField(lPid, "NoNewPrivs"), "1");
    EXPECT_EQ(StatusField(lPid, "Seccomp"), "2");
  }
#endif
}

// Forty copies of a sound frame in one run, one helper for all of them:
// each reads with status 0, its pixels and no message.  In a build under
// the sanitizers with CBFlib instrumented, each parse meets the scan that
// the build's suppression names; a helper that closed its runtime's
// descriptors after a job had it report a sound frame from the third or
// so on.
TEST_F(CbfParseHelper, FrameAfterFrameInOneHelperReadsWithoutAReport) {
  const std::string path = SoundFrame(m_dir, "frame_0001.cbf");
  const Read rHere = ReadImage(path, false);
  ASSERT_EQ(rHere.nStatus, 0) << rHere.sOut;
  long lHelper = -1;
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i + 1));
    const std::string sCopy = m_dir.file("frame_" + std::to_string(i + 2) + ".cbf");
    ASSERT_EQ(link(path.c_str(), sCopy.c_str()), 0);
    const Read r = ReadImage(sCopy, true);
    ASSERT_EQ(r.nStatus, 0) << r.sOut << r.sErr;
    EXPECT_EQ(r.sPixels, rHere.sPixels);
    std::string sWant = rHere.sOut;
    const size_t nName = sWant.find(path);
    if (nName != std::string::npos) sWant.replace(nName, path.size(), sCopy);
    EXPECT_EQ(r.sOut, sWant);
    EXPECT_EQ(r.sErr, "");
    if (i == 0) lHelper = lCbfParseHelperPid();
    EXPECT_EQ(lCbfParseHelperPid(), lHelper);
  }
  EXPECT_GT(lHelper, 1);
}
