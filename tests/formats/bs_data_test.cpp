// Bruker/Siemens frame pixels: markers with the underflow and overflow
// tables, baseline and folding, old-style ASCII overflow records, short
// pixel sections and tables, the ignore variable, the outside fixture read
// through the image model, and the frame writer read back by the KORVA
// reader.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Cimage.h"
#include "Cimage_header.h"
#include "bs.h"
#include "bs_fixture.h"
#include "korva.h"
#include "pomrixsys.h"
#include "test_support.h"

using bs_test::FrameRead;
using bs_test::Header;
using bs_test::ReadFrame;
using bs_test::Records;
using bs_test::Table16;
using bs_test::Table32;
using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;
using pomrix_test::WriteFile;

namespace {

typedef std::vector<unsigned short> Words;

// 16-bit little-endian pixels.
std::string Pixels16(const std::vector<unsigned>& v) {
  std::vector<uint32_t> vec(v.begin(), v.end());
  return Table16(vec, false);
}

Records FrameRecords(const char* pcFormat, const char* pcPixelBytes, const char* pcOverflows,
                     int nCols, int nRows, const char* pcExp) {
  Records vec = {{"FORMAT", pcFormat},
                 {"NPIXELB", pcPixelBytes},
                 {"NOVERFL", pcOverflows},
                 {"NCOLS", std::to_string(nCols)},
                 {"NROWS", std::to_string(nRows)}};
  if (pcExp) vec.push_back({"NEXP", pcExp});
  return vec;
}

class BsDataTest : public ::testing::Test {
 protected:
  bs_test::EnvGuard m_oEnv;
  TempDir m_oDir;

  FrameRead Read(const Records& vec, const std::string& sBody) {
    Cimage_header oH;
    return ReadFrame(m_oDir.file("frame.sfrm"), Header(vec) + sBody, &oH);
  }
};

// ------------------------------------------------------ markers and tables

struct MarkerCase {
  const char* pcName;
  const char* pcPixelBytes;
  const char* pcOverflows;
  const char* pcExp;
  std::string sBody;
  Words vecExpect;
  const char* pcMessage;  // expected in the output, or null
};

class BsMarkerTest : public BsDataTest, public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(BsMarkerTest, ResolvesMarkersAndFolds) {
  const MarkerCase& c = GetParam();
  FrameRead r = Read(FrameRecords("100", c.pcPixelBytes, c.pcOverflows,
                                  static_cast<int>(c.vecExpect.size()), 1, c.pcExp),
                     c.sBody);
  EXPECT_EQ(0, r.nHeaderStat);
  EXPECT_EQ(0, r.nDataStat) << r.sOut;
  EXPECT_EQ(c.vecExpect, r.vecWords);
  if (c.pcMessage) {
    EXPECT_NE(std::string::npos, r.sOut.find(c.pcMessage)) << r.sOut;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BsMarkerTest,
    ::testing::Values(
        // 300000 is lowered to 262136, the word 65535.
        MarkerCase{"Baseline0", "1 1", "-1 2 1", "1 1 0 0 0",
                   bs_test::Bytes8({10, 255, 255}) + Table16({300, 65535}) + Table32({300000}),
                   {10, 300, 65535}, nullptr},
        // A frame with an underflow count (0 or more) had its baseline
        // subtracted: it is added back to the pixels and both tables.
        MarkerCase{"Baseline64", "1 1", "0 2 1", "1 1 64 0 0",
                   bs_test::Bytes8({10, 255, 255}) + Table16({300, 65535}) + Table32({300000}),
                   {74, 364, 65535}, nullptr},
        // An underflow count of -1 says the baseline was never subtracted:
        // the stored values are the counts, whatever NEXP gives.
        MarkerCase{"NoBaselineWithUnderflowCountMinus1", "1 1", "-1 2 1", "1 1 64 0 0",
                   bs_test::Bytes8({10, 255, 255, 0}) + Table16({300, 65535}) +
                       Table32({300000}),
                   {10, 300, 65535, 0}, nullptr},
        MarkerCase{"NoBaselineTwoByteMinus1", "2 1", "-1 0 1", "1 1 64 0 0",
                   Pixels16({32760, 40000, 65535}) + Table32({70000}), {32760, 37768, 41518},
                   nullptr},
        // A baseline is taken only from five NEXP values.
        MarkerCase{"BaselineNeedsFiveValues", "1 1", "0 0 0", "1 1 64 0",
                   bs_test::Bytes8({10, 20}), {10, 20}, nullptr},
        // Two-byte counts above 32767 are folded, and so are sums with the
        // baseline that cross 32767.
        MarkerCase{"TwoByte40000", "2 1", "-1 0 0", "1 1 0 0 0", Pixels16({40000, 32767}),
                   {37768, 32767}, nullptr},
        MarkerCase{"BaselineCrossing", "2 1", "0 0 0", "1 1 64 0 0",
                   Pixels16({32703, 32704, 32760, 65000}), {32767, 32768 + 4096, 36871,
                                                            32768 + 8133},
                   nullptr},
        // Used-up tables leave the markers; 0 and 255 then get no baseline.
        MarkerCase{"TablesUsedUp", "1 1", "0 1 0", "1 1 64 0 0",
                   bs_test::Bytes8({255, 255, 0}) + Table16({1000}), {1064, 255, 0}, nullptr},
        // Underflow values replace 0 pixels, without baseline.
        MarkerCase{"Underflows2Byte", "1 2", "2 0 0", "1 1 64 0 0",
                   bs_test::Bytes8({0, 5, 0}) + Table16({7, 40000}), {7, 69, 37768}, nullptr},
        MarkerCase{"Underflows4Byte", "1 4", "1 0 0", "1 1 0 0 0",
                   bs_test::Bytes8({0, 0}) + Table32({9}), {9, 0}, nullptr},
        // A 65535 pixel takes the second table directly.
        MarkerCase{"Direct65535", "2 1", "-1 0 1", "1 1 0 0 0",
                   Pixels16({65535, 255}) + Table32({100000}), {45268, 255}, nullptr},
        MarkerCase{"NotEnoughBig", "2 1", "-1 1 0", "1 1 0 0 0",
                   Pixels16({65535, 255}) + Table16({65535}), {65535, 40959},
                   "ERROR not enough big overflows!\n"}),
    [](const ::testing::TestParamInfo<MarkerCase>& i) { return std::string(i.param.pcName); });

TEST_F(BsDataTest, SecondTableMissingAtTheEnd) {
  for (int nBig : {29, 30}) {
    std::string sCounts = "-1 1 " + std::to_string(nBig);
    std::string sBody = bs_test::Bytes8({255, 7}) + Table16({65535});
    FrameRead r = Read(FrameRecords("100", "1 1", sCounts.c_str(), 2, 1, "1 1 0 0 0"), sBody);
    if (nBig == 29) {
      EXPECT_EQ(0, r.nDataStat) << r.sOut;
      EXPECT_NE(std::string::npos, r.sOut.find("INFO: 2nd overflow table missing or incomplete!\n"
                                               "      Error ignored!\n"));
    } else {
      EXPECT_NE(0, r.nDataStat);
      EXPECT_NE(std::string::npos, r.sOut.find("ERROR reading 2nd overflow table!\n"));
      ScopedEnv oIgnore("POMRIX_SIEMENS_IGNORE", "yes");
      r = Read(FrameRecords("100", "1 1", sCounts.c_str(), 2, 1, "1 1 0 0 0"), sBody);
      EXPECT_EQ(0, r.nDataStat);
      EXPECT_NE(std::string::npos,
                r.sOut.find("WARNING in bs, error reading file, but ignored!\n"));
    }
    EXPECT_EQ(7, r.vecWords[1]);
  }
}

TEST_F(BsDataTest, ShortPixelsAndTablesFail) {
  struct {
    const char* pcName;
    const char* pcOverflows;
    std::string sBody;
    const char* pcMessage;
  } const aCases[] = {
      {"pixels", "-1 0 0", bs_test::Bytes8({1, 2, 3}), "ERROR reading pixels"},
      {"first table", "-1 4 0", bs_test::Bytes8({255, 255, 255, 255}) + Table16({1, 2}, false),
       "ERROR reading 1st overflow table!\n"},
      {"underflows", "4 0 0", bs_test::Bytes8({0, 0, 0, 0}) + Table16({1, 2, 3}, false),
       "ERROR reading underflow table!\n"},
      {"second table, part", "-1 0 2", bs_test::Bytes8({1, 2, 3, 4}) + Table32({1}, false),
       "ERROR reading 2nd overflow table!\n"},
      // Counts that the file cannot hold are refused without allocating them.
      {"absurd count", "-1 2000000000000 0", bs_test::Bytes8({1, 2, 3, 4}),
       "ERROR reading 1st overflow table!\n"}};
  for (const auto& c : aCases) {
    FrameRead r = Read(FrameRecords("100", "1 2", c.pcOverflows, 4, 1, "1 1 0 0 0"), c.sBody);
    EXPECT_NE(0, r.nDataStat) << c.pcName;
    EXPECT_NE(std::string::npos, r.sOut.find(c.pcMessage)) << c.pcName << "\n" << r.sOut;
  }
  // What was read is used; the rest of a short pixel section is 0.
  FrameRead r = Read(FrameRecords("100", "1 1", "-1 4 0", 4, 1, "1 1 0 0 0"),
                     bs_test::Bytes8({255, 255, 255, 255}) + Table16({1, 2}, false));
  EXPECT_EQ((Words{1, 2, 255, 255}), r.vecWords);
  ScopedEnv oIgnore("POMRIX_SIEMENS_IGNORE", "1");
  r = Read(FrameRecords("100", "2 1", "-1 0 0", 4, 1, "1 1 0 0 0"), Pixels16({9, 8}) + "\x07");
  EXPECT_EQ(0, r.nDataStat);
  EXPECT_NE(std::string::npos, r.sOut.find("WARNING in bs, error reading file, but ignored!\n"));
  EXPECT_EQ((Words{9, 8, 0, 0}), r.vecWords);
}

TEST_F(BsDataTest, MismatchAndFormatFailures) {
  // Overflows and underflows both left over.
  FrameRead r = Read(FrameRecords("100", "1 1", "1 1 0", 2, 1, "1 1 0 0 0"),
                     bs_test::Bytes8({5, 6}) + Table16({1}) + Table16({2}));
  EXPECT_EQ(-1, r.nDataStat);
  EXPECT_NE(std::string::npos, r.sOut.find("WARNING in bs, mis-match among over/under flows!\n"
                                           "nNumOverflows = 1\nnNumUnderflows = 1\n"));
  // Only one of them left over is no mismatch.
  r = Read(FrameRecords("100", "1 1", "-1 1 0", 2, 1, "1 1 0 0 0"),
           bs_test::Bytes8({5, 6}) + Table16({1}));
  EXPECT_EQ(0, r.nDataStat);

  // No FORMAT: the pixels are read, the status is the lookup's.
  Records vec = FrameRecords("100", "1 1", "-1 0 0", 2, 1, "1 1 0 0 0");
  vec.erase(vec.begin());
  r = Read(vec, bs_test::Bytes8({5, 6}));
  EXPECT_EQ(2, r.nDataStat);
  EXPECT_EQ((Words{5, 6}), r.vecWords);

  // FORMAT 101 warns and reads as 100.
  r = Read(FrameRecords("101", "1 1", "-1 1 0", 2, 1, "1 1 0 0 0"),
           bs_test::Bytes8({255, 6}) + Table16({999}));
  EXPECT_EQ(0, r.nDataStat);
  EXPECT_EQ((Words{999, 6}), r.vecWords);
  EXPECT_NE(std::string::npos, r.sOut.find("\nWARNING, BS FORMAT = 101 is not supported!\n"
                                           "         please contact Lumvex/NQS for help!\n\n\n"));

  // Four-byte pixels fail at once, ignore variable or not.
  ScopedEnv oIgnore("POMRIX_SIEMENS_IGNORE", "1");
  r = Read(FrameRecords("100", "4 1", "-1 0 0", 2, 1, "1 1 0 0 0"), Pixels16({1, 0, 2, 0}));
  EXPECT_EQ(-2, r.nDataStat);
  EXPECT_NE(std::string::npos, r.sOut.find("ERROR, unable to read 4-bytes per pixel image!\n"));
  EXPECT_EQ(std::string::npos, r.sOut.find("but ignored"));
}

TEST_F(BsDataTest, NoPixelKeywordsIsAFailedRead) {
  Records vec = FrameRecords("100", "1 1", "-1 0 0", 2, 1, "1 1 0 0 0");
  vec.erase(vec.begin() + 1);  // NPIXELB
  FrameRead r = Read(vec, bs_test::Bytes8({5, 6}));
  EXPECT_NE(0, r.nDataStat);
}

// ------------------------------------------------------- old-style frames

TEST_F(BsDataTest, OldStyleAsciiOverflows) {
  std::string sPixels = bs_test::Bytes8({1, 2, 255, 4, 5, 255});
  FrameRead r = Read(FrameRecords("86", "1", "2", 3, 2, nullptr),
                     sPixels + bs_test::OldOverflow(70000, 5) + bs_test::OldOverflow(1000, 2));
  EXPECT_EQ(0, r.nDataStat) << r.sOut;
  EXPECT_EQ((Words{1, 2, 1000, 4, 5, 41518}), r.vecWords);

  // Offsets outside the image are skipped with a warning, given once with
  // the count of the others.
  r = Read(FrameRecords("86", "1", "3", 3, 2, nullptr),
           sPixels + bs_test::OldOverflow(500, 6) + bs_test::OldOverflow(600, -1) +
               bs_test::OldOverflow(700, 0));
  EXPECT_EQ(0, r.nDataStat);
  EXPECT_EQ((Words{700, 2, 255, 4, 5, 255}), r.vecWords);
  EXPECT_NE(std::string::npos,
            r.sOut.find("WARNING in bs, overflow offset 6 lies outside the image, skipped!\n"
                        "... and 1 more like it: WARNING in bs, overflow offset 6 lies outside"
                        " the image, skipped!\n"))
      << r.sOut;

  // A short table keeps what it read and fails.
  r = Read(FrameRecords("86", "1", "3", 3, 2, nullptr),
           sPixels + bs_test::OldOverflow(300000, 0) + bs_test::OldOverflow(900, 1));
  EXPECT_NE(0, r.nDataStat);
  EXPECT_NE(std::string::npos,
            r.sOut.find("WARNING in bs, error reading old-style ASCII overflow table!\n"
                        "   Required 3, but error at overflow number 2\n"));
  EXPECT_EQ(65535, r.vecWords[0]);  // above 262136: the largest word
  EXPECT_EQ(900, r.vecWords[1]);

  // Old frames have no underflow table and were stored with no baseline
  // subtracted: NEXP's baseline is not added, whatever the overflow count.
  for (const char* pcCount : {"-1", "0"}) {
    SCOPED_TRACE(pcCount);
    r = Read(FrameRecords("86", "1", pcCount, 3, 1, "1 1 64 0 0"), bs_test::Bytes8({1, 2, 255}));
    EXPECT_EQ(0, r.nDataStat) << r.sOut;
    EXPECT_EQ((Words{1, 2, 255}), r.vecWords);
  }
}

// An old-format frame of a round detector as beamlines store them: 512 x
// 512 two-byte pixels that already hold the baseline (no active pixel below
// 68), the pixels outside the detector stored as 0, NEXP's baseline 64 and
// two ASCII overflow records.  Read through the image model it keeps its
// stored counts: the outside pixels read 0 and the sum is the stored one.
TEST_F(BsDataTest, OldFormatFrameKeepsItsStoredCounts) {
  const int nSize = 512;
  std::vector<unsigned> vecPixels(static_cast<size_t>(nSize) * nSize, 0);
  long long llSum = 0, llOutside = 0;
  // 145942 reads back as the largest multiple of 8 below it (the fold of
  // counts above 32767); 70000 reads back as itself.
  const long long llBig1 = 145942, llBig1Read = 145936, llBig2 = 70000;
  const long long llAt1 = 256LL * nSize + 256, llAt2 = 100LL * nSize + 300;
  for (int y = 0; y < nSize; ++y)
    for (int x = 0; x < nSize; ++x) {
      const long long llAt = static_cast<long long>(y) * nSize + x;
      const int dx = x - 256, dy = y - 256;
      if (dx * dx + dy * dy > 250 * 250) {
        ++llOutside;
        continue;
      }
      unsigned u = 68 + static_cast<unsigned>((x * 7 + y * 13) % 300);
      if (llAt == llAt1 || llAt == llAt2) u = 65535;  // replaced by the records
      vecPixels[static_cast<size_t>(llAt)] = u;
      if (llAt != llAt1 && llAt != llAt2) llSum += u;
    }
  llSum += llBig1Read + llBig2;
  ASSERT_GT(llOutside, 40000);
  const std::string sPath = m_oDir.file("old86.sfrm");
  ASSERT_TRUE(WriteFile(
      sPath, Header(FrameRecords("86", "2", "2", nSize, nSize, "1 60 64 0 0")) +
                 Pixels16(vecPixels) + bs_test::OldOverflow(llBig1, llAt1) +
                 bs_test::OldOverflow(llBig2, llAt2)));
  Cimage oImage;
  testing::internal::CaptureStdout();
  const int nStat = oImage.nRead(Cstring(sPath.c_str()));
  const std::string sOut = testing::internal::GetCapturedStdout();
  ASSERT_EQ(0, nStat) << sOut;
  ASSERT_EQ(nSize, oImage.m_nDim[0]);
  ASSERT_EQ(nSize, oImage.m_nDim[1]);
  double dSum = 0, dMin = 1e30, dMax = -1e30, dMinInside = 1e30;
  long long llZeros = 0;
  for (int y = 0; y < nSize; ++y)
    for (int x = 0; x < nSize; ++x) {
      const double dV = (oImage.*(oImage.prfGetPixel))(x, y);
      dSum += dV;
      if (dV < dMin) dMin = dV;
      if (dV > dMax) dMax = dV;
      if (dV == 0.0) ++llZeros;
      if (dV > 0.0 && dV < dMinInside) dMinInside = dV;
    }
  EXPECT_EQ(0.0, dMin);
  EXPECT_EQ(llOutside, llZeros);
  EXPECT_EQ(68.0, dMinInside);
  EXPECT_EQ(static_cast<double>(llBig1Read), dMax);
  EXPECT_EQ(static_cast<double>(llSum), dSum);
}

// ----------------------------------------------- messages per element

// The number of lines of sOut that begin with sText.
size_t Occurrences(const std::string& sOut, const std::string& sText) {
  size_t n = 0;
  for (size_t nAt = sOut.find(sText); nAt != std::string::npos; nAt = sOut.find(sText, nAt + 1))
    if (nAt == 0 || sOut[nAt - 1] == '\n') ++n;
  return n;
}

// A fault of every pixel or record gives its message once, then the count
// of the others, whichever of its sites gives it; the pixels are what they
// were.
TEST_F(BsDataTest, AFaultOfEveryElementIsToldOnce) {
  const std::string sBig = "ERROR not enough big overflows!\n";
  const std::string sOutside =
      "WARNING in bs, overflow offset 4096 lies outside the image, skipped!\n";
  std::vector<unsigned> vecPixels(4096, 65535), vecMixed(4096, 65535);
  std::vector<uint32_t> vecMarks;
  for (size_t i = 0; i < vecMixed.size(); i += 2) vecMixed[i] = 255, vecMarks.push_back(65535);
  std::string sOld;
  for (int i = 0; i < 5000; ++i) sOld += bs_test::OldOverflow(7, 4096 + i);
  const struct {
    const char* pcName;
    Records vecRecords;
    std::string sBody;
    std::string sMessage;
    unsigned short uiWord;  // of every pixel read
  } aCases[] = {
      {"65535 pixels without the second table", FrameRecords("100", "2 1", "-1 0 0", 64, 64,
                                                             "1 1 0 0 0"),
       Pixels16(vecPixels), sBig, 65535},
      // The 255 markers of the first table's 65535 entries fold the count
      // 65535 to 40959.
      {"marked and 65535 pixels", FrameRecords("100", "2 1", "-1 2048 0", 64, 64, "1 1 0 0 0"),
       Pixels16(vecMixed) + Table16(vecMarks), sBig, 0},
      {"old records outside the image", FrameRecords("86", "1", "5000", 64, 64, nullptr),
       std::string(4096, '\x09') + sOld, sOutside, 9},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.pcName);
    const FrameRead r = Read(c.vecRecords, c.sBody);
    EXPECT_EQ(0, r.nDataStat);
    EXPECT_EQ(1u, Occurrences(r.sOut, c.sMessage)) << r.sOut;
    const size_t nCount = std::string(c.pcName).find("old") == 0 ? 4999 : 4095;
    EXPECT_EQ(1u, Occurrences(r.sOut, "... and " + std::to_string(nCount) + " more like it: " +
                                          c.sMessage))
        << r.sOut;
    EXPECT_LT(r.sOut.size(), 1000u);
    ASSERT_EQ(4096u, r.vecWords.size());
    for (size_t i = 0; i < r.vecWords.size(); ++i)
      ASSERT_EQ(c.uiWord != 0 ? c.uiWord : (i % 2 ? 65535 : 40959), r.vecWords[i]) << i;
  }
}

// Through the image model the messages of one image come once, with their
// count at the end of its read; the next image's read counts afresh.
TEST_F(BsDataTest, TheImageReadTellsEachFaultOnce) {
  const std::string sPath = m_oDir.file("frame.sfrm");
  ASSERT_TRUE(WriteFile(sPath, Header(FrameRecords("100", "2 1", "-1 0 0", 64, 64, "1 1 0 0 0")) +
                                   Pixels16(std::vector<unsigned>(4096, 65535))));
  testing::internal::CaptureStdout();
  for (int n = 0; n < 2; ++n) {
    Cimage oImage;
    EXPECT_EQ(0, oImage.nRead(Cstring(sPath.c_str())));
  }
  const std::string sOut = testing::internal::GetCapturedStdout();
  const std::string sOne =
      "ERROR not enough big overflows!\n"
      "... and 4095 more like it: ERROR not enough big overflows!\n";
  EXPECT_EQ(2u, Occurrences(sOut, "ERROR not enough big overflows!\n")) << sOut;
  EXPECT_EQ(2u, Occurrences(sOut, sOne)) << sOut;
}

// ---------------------------------------------------- the outside fixture

// Both outside frames carry NOVERFL -1 (no baseline subtracted): their
// counts read as the independent reader sees them, with NEXP's baseline (32
// and 64) not added.
TEST(BsFixture, ReadsTheFramesThroughTheImageModel) {
  POMRIX_REQUIRE_FIXTURES();
  for (const char* pcFile : {"bruker100_192.sfrm", "powCeO2_03.sfrm.gz"}) {
    SCOPED_TRACE(pcFile);
    bs_test::EnvGuard oEnv;
    pomrix_test::ExpectedImage oExp;
    ASSERT_TRUE(pomrix_test::LoadExpected(pcFile, &oExp));
    Cimage oImage;
    testing::internal::CaptureStdout();
    int nStat = oImage.nRead(Cstring(pomrix_test::FixturePath(pcFile).c_str()));
    std::string sOut = testing::internal::GetCapturedStdout();
    ASSERT_EQ(0, nStat) << sOut;
    ASSERT_EQ(oExp.size1, oImage.m_nDim[0]);
    ASSERT_EQ(oExp.size2, oImage.m_nDim[1]);
    int anExp[5] = {0, 0, 0, 0, 0};
    ASSERT_EQ(0, oImage.m_oHeader.nGetValue(Cstring("BS_NEXP"), 5, anExp));
    EXPECT_GT(anExp[2], 0);  // a baseline the frame does not want added
    const double dRatio = 8.0;

    for (const auto& p : oExp.pixels) {
      double dV = (oImage.*(oImage.prfGetPixel))(p.x, p.y);
      double dTol = p.value > 32767 ? dRatio : 0.0;
      EXPECT_NEAR(p.value, dV, dTol) << p.x << "," << p.y;
    }
    double dSum = 0, dMin = 1e30, dMax = -1e30;
    long nAbove32767 = 0, nAbove65535 = 0;
    for (int y = 0; y < oImage.m_nDim[1]; ++y)
      for (int x = 0; x < oImage.m_nDim[0]; ++x) {
        double dV = (oImage.*(oImage.prfGetPixel))(x, y);
        dSum += dV;
        if (dV < dMin) dMin = dV;
        if (dV > dMax) dMax = dV;
        if (dV > 32767) ++nAbove32767;
        if (dV > 65535) ++nAbove65535;
      }
    EXPECT_EQ(oExp.count_above_32767, nAbove32767);
    EXPECT_EQ(oExp.count_above_65535, nAbove65535);
    EXPECT_DOUBLE_EQ(static_cast<double>(oExp.min), dMin);
    EXPECT_NEAR(static_cast<double>(oExp.max), dMax, oExp.max > 32767 ? dRatio : 0.0);
    EXPECT_NEAR(static_cast<double>(oExp.sum), dSum, dRatio * oExp.count_above_32767);
  }
}

// --------------------------------------------------------------- writer

class BsWriteTest : public BsDataTest {
 protected:
  ScopedEnv m_oOverwrite{"POMRIX_OVERWRITE", nullptr};

  // Reads a written file back through the image model.
  int ReadBack(const std::string& sPath, Cimage* poImage) {
    testing::internal::CaptureStdout();
    int nStat = poImage->nRead(Cstring(sPath.c_str()));
    std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, nStat) << sOut;
    return nStat;
  }
  int Write(Cimage& oImage, const std::string& sPath, std::string* psOut = nullptr) {
    testing::internal::CaptureStdout();
    int nStat = nWriteSiemens(oImage, Cstring(sPath.c_str()));
    std::string sOut = testing::internal::GetCapturedStdout();
    if (psOut) *psOut = sOut;
    return nStat;
  }
};

TEST_F(BsWriteTest, UnfoldedImageRoundTripsThroughTheKorvaReader) {
  Cimage oImage(512, 2, eImage_uI2, Cstring(""));
  const unsigned short auiValues[] = {0, 1, 32767, 32768, 40000, 65535};
  for (int i = 0; i < 1024; ++i) oImage.m_The_Data.pui[i] = auiValues[i % 6];
  oImage.m_oHeader.nReplaceValue(Cstring("SCAN_TEMPLATE"), "/data/x_????.img");
  std::string sPath = m_oDir.file("written.img");
  std::string sOut;
  ASSERT_EQ(0, Write(oImage, sPath, &sOut));
  EXPECT_NE(std::string::npos, sOut.find("     File " + sPath + " successfully opened.\n"));
  EXPECT_NE(std::string::npos, sOut.find("     Success writing file " + sPath + "!\n"));

  // Records of 1024 bytes, no fill; the header in the host's order.
  std::string sFile = pomrix_test::ReadFile(sPath);
  ASSERT_EQ(3u * 1024u, sFile.size());
  KORVA_header oK;
  std::memcpy(&oK, sFile.data(), sizeof(oK));
  EXPECT_EQ(512, oK.a2nPix_num[0]);
  EXPECT_EQ(2, oK.a2nPix_num[1]);
  EXPECT_EQ(1024, oK.a2nRecord[0]);
  EXPECT_FLOAT_EQ(1.0f, oK.fRatio);
  EXPECT_EQ(std::string(204, ' '), std::string(oK.a204cScanTemplate, 204));
  unsigned short uiWord = 0;
  std::memcpy(&uiWord, sFile.data() + 1024 + 2 * 4, 2);
  EXPECT_EQ(40000, uiWord);

  Cimage oBack;
  ASSERT_EQ(0, ReadBack(sPath, &oBack));
  ASSERT_EQ(512, oBack.m_nDim[0]);
  for (int i = 0; i < 1024; ++i)
    ASSERT_FLOAT_EQ(static_cast<float>(auiValues[i % 6]),
                    (oBack.*(oBack.prfGetPixel))(i % 512, i / 512))
        << i;
}

TEST_F(BsWriteTest, LargeCountsAndFoldedBuffersReadBack) {
  // Counts a word cannot carry: the file is folded by 8.
  Cimage oFloat(4, 2, eImage_realIEEE, Cstring(""));
  const float afValues[8] = {5, 32767, 40000, 65535, 100000, 262136, -3, 7.9f};
  for (int i = 0; i < 8; ++i) oFloat.m_The_Data.pf[i] = afValues[i];
  std::string sPath = m_oDir.file("large.img");
  ASSERT_EQ(0, Write(oFloat, sPath));
  Cimage oBack;
  ASSERT_EQ(0, ReadBack(sPath, &oBack));
  for (int i = 0; i < 8; ++i) {
    float fWant = afValues[i] < 0 ? 0.0f : std::trunc(afValues[i]);
    EXPECT_NEAR(fWant, (oBack.*(oBack.prfGetPixel))(i % 4, i / 4), fWant > 32767 ? 8.0f : 0.0f)
        << i;
  }

  // An image that keeps its words folded by a ratio is written as it is.
  Cimage oFolded(4, 1, eImage_uI2, Cstring(""));
  const unsigned short auiWords[4] = {12, 37768, 65535, 32767};
  std::memcpy(oFolded.m_The_Data.pui, auiWords, sizeof(auiWords));
  oFolded.m_oHeader.nReplaceValue(Cstring("KORVA_COMPRESSION_RATIO"), 8);
  sPath = m_oDir.file("folded.img");
  ASSERT_EQ(0, Write(oFolded, sPath));
  std::string sFile = pomrix_test::ReadFile(sPath);
  ASSERT_EQ(2u * 1024u, sFile.size());
  EXPECT_EQ(0, std::memcmp(sFile.data() + 1024, auiWords, sizeof(auiWords)));
  Cimage oBack2;
  ASSERT_EQ(0, ReadBack(sPath, &oBack2));
  EXPECT_FLOAT_EQ(40000.0f, (oBack2.*(oBack2.prfGetPixel))(1, 0));
  EXPECT_FLOAT_EQ(262136.0f, (oBack2.*(oBack2.prfGetPixel))(2, 0));

  // A name that cannot be opened.
  std::string sOut;
  EXPECT_NE(0, Write(oFolded, m_oDir.file("missing/dir.img"), &sOut));
  EXPECT_NE(std::string::npos, sOut.find("     Error opening file "));
}

// A frame with an interpolated distortion names a table in its distortion
// keyword: the written header takes the pixel size from the detector's size
// and dimensions and the beam from the image's centre.
TEST_F(BsWriteTest, InterpolatedDistortionHeaderAndWriteFailure) {
  Cimage oImage(8, 4, eImage_uI2, Cstring(""));
  Cimage_header& oH = oImage.m_oHeader;
  oH.nReplaceValue(Cstring("DETECTOR_NAMES"), "BS_");
  oH.nReplaceValue(Cstring("BS_SPATIAL_DISTORTION_TYPE"), "Interp_spatial");
  oH.nReplaceValue(Cstring("BS_SPATIAL_DISTORTION_INFO"), "/data/frame.p4p");
  oH.nReplaceValue(Cstring("BS_SPATIAL_BEAM_POSITION"), "3 1");
  oH.nReplaceValue(Cstring("BS_DETECTOR_SIZE"), "80.4 40.2");
  oH.nReplaceValue(Cstring("BS_DETECTOR_DIMENSIONS"), "8 4");
  std::string sPath = m_oDir.file("interp.img");
  ASSERT_EQ(0, Write(oImage, sPath));
  std::string sFile = pomrix_test::ReadFile(sPath);
  ASSERT_GE(sFile.size(), 1024u);
  KORVA_header oK;
  std::memcpy(&oK, sFile.data(), sizeof(oK));
  EXPECT_FLOAT_EQ(10.05f, oK.a2fPix_size[0]);
  EXPECT_FLOAT_EQ(10.05f, oK.a2fPix_size[1]);
  EXPECT_FLOAT_EQ(4.0f, oK.a2fXray[0]);
  EXPECT_FLOAT_EQ(2.0f, oK.a2fXray[1]);

  // A device that takes no data: the failure is reported, not success.
  if (pomrix_test::FileExists("/dev/full")) {
    std::string sOut;
    testing::internal::CaptureStderr();
    int nStat = Write(oImage, "/dev/full", &sOut);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(0, nStat);
    EXPECT_NE(std::string::npos, sOut.find("     Error writing file /dev/full!  Error is: "))
        << sOut;
  }
}

TEST_F(BsWriteTest, FixtureFrameRoundTrips) {
  POMRIX_REQUIRE_FIXTURES();
  Cimage oImage;
  ASSERT_EQ(0, ReadBack(pomrix_test::FixturePath("bruker100_192.sfrm"), &oImage));
  std::string sPath = m_oDir.file("bruker.img");
  ASSERT_EQ(0, Write(oImage, sPath));
  Cimage oBack;
  ASSERT_EQ(0, ReadBack(sPath, &oBack));
  ASSERT_EQ(oImage.m_nDim[0], oBack.m_nDim[0]);
  ASSERT_EQ(oImage.m_nDim[1], oBack.m_nDim[1]);
  for (int y = 0; y < oImage.m_nDim[1]; ++y)
    for (int x = 0; x < oImage.m_nDim[0]; ++x) {
      float fWant = (oImage.*(oImage.prfGetPixel))(x, y);
      ASSERT_NEAR(fWant, (oBack.*(oBack.prfGetPixel))(x, y), fWant > 32767 ? 8.0f : 0.0f)
          << x << "," << y;
    }
}

}  // namespace
