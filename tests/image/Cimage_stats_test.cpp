// Image statistics, histogram, rectangles, region listing and the 32-bit to
// 16-bit conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Cimage.h"
#include "test_support.h"

namespace {

using pomrix_test::ScopedEnv;

// Runs the whole-image operations of Cimage on images whose results can be worked out
// independently: statistics, histogram, rectangle copies, the text listing and the change from
// 32-bit to 16-bit pixels. A test gets its image from Make, fills it through Set or nSetPixel,
// then compares the returned status, the output arguments and, where text is printed, the captured
// standard output. Rectangles for the statistics and the copies are given as start x, start y,
// width and height.
class StatsTest : public ::testing::Test {
 protected:
  ScopedEnv m_e1{"SIZE1", nullptr}, m_e2{"SIZE2", nullptr}, m_e3{"Data_type", nullptr},
      m_e4{"COMPRESSION", nullptr}, m_e5{"KORVA_COMPRESSION_RATIO", nullptr},
      m_e6{"SATURATED_VALUE", nullptr}, m_e7{"BYTE_ORDER", nullptr}, m_e8{"TYPE", nullptr};

  // Building by type and then calling nSetHeader without a new header leaves an I4 image with a
  // pixel offset of 1, which ConvertIntToUIShort counts on.
  static std::unique_ptr<Cimage> Make(int nW, int nH, eImage_data_types eType) {
    auto po = std::make_unique<Cimage>(nW, nH, eType, Cstring(""));
    po->nSetHeader(nullptr);
    return po;
  }
  // Goes through the setter chosen for the image, so an I4 image from Make stores 99 as 100.
  static void Set(Cimage& o, int x, int y, float f) { (o.*o.prnSetPixel)(x, y, f); }
};

TEST_F(StatsTest, AvgSDWindowAndExtremes) {
  // 4 x 2 pixels: -5, 0, 10, 20 / 30, 65535, 40, 50 with the window 0..65535.
  auto po = Make(4, 2, eImage_realIEEE);
  const float af[8] = {-5, 0, 10, 20, 30, 65535, 40, 50};
  for (int i = 0; i < 8; ++i) Set(*po, i % 4, i / 4, af[i]);
  const int anRect[4] = {0, 0, 4, 2};
  float fAvg = -1, fSD = -1, fMin = 0, fMax = 0;
  EXPECT_EQ(po->nAvgSD(anRect, 0.0f, 65535.0f, &fAvg, &fSD, &fMin, &fMax), 0);
  // Both ends of the window are included; -5 is not, but counts for the minimum.
  const double adIn[7] = {0, 10, 20, 30, 65535, 40, 50};
  double dMean = 0, dSq = 0;
  // Seven of the eight pixels lie in the window, so the mean is 65685 / 7, about 9383.57. The
  // deviation below divides by 6, one less than the pixels counted.
  for (double d : adIn) dMean += d / 7;
  for (double d : adIn) dSq += (d - dMean) * (d - dMean);
  EXPECT_FLOAT_EQ(fAvg, static_cast<float>(dMean));
  EXPECT_FLOAT_EQ(fSD, static_cast<float>(std::sqrt(dSq / 6)));
  EXPECT_EQ(fMin, -5.0f);
  EXPECT_EQ(fMax, 65535.0f);
}

TEST_F(StatsTest, AvgSDNeedsMoreThanHalfOfThePixels) {
  auto po = Make(4, 1, eImage_realIEEE);
  struct Case {
    float af[4];
    int nStatus;
  };
  // Values above the window (100) are excluded.
  const Case aCases[] = {{{1, 2, 200, 300}, 2},   // exactly half inside
                         {{1, 2, 3, 300}, 0},     // three of four
                         {{1, 200, 300, 400}, 2}, // one pixel
                         {{7, 7, 7, 7}, 0}};      // uniform: deviation 0
  const int anRect[4] = {0, 0, 4, 1};
  for (const Case& c : aCases) {
    for (int x = 0; x < 4; ++x) Set(*po, x, 0, c.af[x]);
    float fAvg = -99, fSD = -99, fMin = 0, fMax = 0;
    EXPECT_EQ(po->nAvgSD(anRect, 0.0f, 100.0f, &fAvg, &fSD, &fMin, &fMax), c.nStatus);
    // The extremes come from the whole rectangle, window or not, and are set even with status 2:
    // 1, 200, 300, 400 gives 1 and 400.
    EXPECT_EQ(fMin, std::min(std::min(c.af[0], c.af[1]), std::min(c.af[2], c.af[3])));
    EXPECT_EQ(fMax, std::max(std::max(c.af[0], c.af[1]), std::max(c.af[2], c.af[3])));
    if (c.nStatus == 2) {
      EXPECT_EQ(fAvg, -99.0f);  // not written
      EXPECT_EQ(fSD, -99.0f);
    }
  }
  float fAvg, fSD, fMin, fMax;
  // Uses the pixels of the last case, four times 7, so that row has to stay last in the table.
  EXPECT_EQ(po->nAvgSD(anRect, 0.0f, 100.0f, &fAvg, &fSD, &fMin, &fMax), 0);
  EXPECT_EQ(fAvg, 7.0f);
  EXPECT_EQ(fSD, 0.0f);
  // An empty rectangle has no statistics.
  const int anNone[4] = {0, 0, 0, 1};
  EXPECT_EQ(po->nAvgSD(anNone, 0.0f, 100.0f, &fAvg, &fSD, &fMin, &fMax), 2);
}

TEST_F(StatsTest, AvgSDSeesTheOutsideValueBeyondTheImage) {
  auto po = Make(2, 2, eImage_uI2);
  for (int i = 0; i < 4; ++i) Set(*po, i % 2, i / 2, 10.0f);
  const int anRect[4] = {0, 0, 3, 2};  // one column outside: getter gives 0
  float fAvg, fSD, fMin, fMax;
  EXPECT_EQ(po->nAvgSD(anRect, 0.0f, 65535.0f, &fAvg, &fSD, &fMin, &fMax), 0);
  EXPECT_EQ(fMin, 0.0f);
  // Six samples, four of 10 and two of 0; the zeros lie in the window and pull the mean down to
  // 6.67.
  EXPECT_FLOAT_EQ(fAvg, 40.0f / 6.0f);
}

// Sixteen million pixels near 50000 add up to about 8e11. A float holds every whole number only up
// to 16777216, so a running sum kept in float would drift.
TEST_F(StatsTest, AvgSDOfALargeFrameKeepsItsMean) {
  const int n = 4000;
  auto po = Make(n, n, eImage_uI2);
  long long nSum = 0;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const unsigned short u = static_cast<unsigned short>(40000 + (x * 7 + y * 13) % 20000);
      po->nSetPixel(x, y, u);
      nSum += u;
    }
  const double dMean = static_cast<double>(nSum) / (static_cast<double>(n) * n);
  double dSq = 0;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const double d = 40000 + (x * 7 + y * 13) % 20000 - dMean;
      dSq += d * d;
    }
  const int anRect[4] = {0, 0, n, n};
  float fAvg, fSD, fMin, fMax;
  ASSERT_EQ(po->nAvgSD(anRect, 0.0f, 65535.0f, &fAvg, &fSD, &fMin, &fMax), 0);
  EXPECT_NEAR(fAvg / dMean, 1.0, 1e-6);
  EXPECT_NEAR(fSD / std::sqrt(dSq / (static_cast<double>(n) * n - 1)), 1.0, 1e-6);
  EXPECT_EQ(fMin, 40000.0f);
  EXPECT_EQ(fMax, 59999.0f);
}

TEST_F(StatsTest, HistogramBinsBitsAndOverlap) {
  auto po = Make(4, 2, eImage_uI2);
  const float af[8] = {0, 5, 12, 8192, 8200, 16383, 16384, 3};
  for (int i = 0; i < 8; ++i) Set(*po, i % 4, i / 4, af[i]);
  std::vector<_tagPIXEL_INTENSITY_BIN> aoBins(3);
  aoBins[0].m_nBegin = 0, aoBins[0].m_nEnd = 4;
  aoBins[1].m_nBegin = 4, aoBins[1].m_nEnd = 100;
  aoBins[2].m_nBegin = 100, aoBins[2].m_nEnd = 1 << 30;
  std::vector<int> anBits(6, 0);  // bins: zero, bits 0..3, none of those
  // Starting at 77 shows that the call sets the counters afresh: adding to them would give 78 and
  // 79.
  int nPMT1 = 77, nPMT2 = 77;
  po->vBuildIntensityHistogram(aoBins, anBits, nPMT1, nPMT2, 1 | 2);
  EXPECT_EQ(aoBins[0].m_nCount, 2);  // 0, 3
  EXPECT_EQ(aoBins[1].m_nCount, 2);  // 5, 12
  EXPECT_EQ(aoBins[2].m_nCount, 4);
  // 8192 and 16384 have none of bits 0..3; 8200 = 8192 + 8.
  EXPECT_EQ(anBits, (std::vector<int>{1, 3 /*5,16383,3*/, 2 /*3,16383*/, 3 /*5,12,16383*/,
                                      3 /*12,8200,16383*/, 2}));
  // 8192 and 16383 and 8200 lie in the overlap range; step 32 by default.
  EXPECT_EQ(nPMT2, 1);  // 8192
  // On division by 32, 8192 leaves nothing and counts in nPMT2, while 8200 leaves 8 and 16383
  // leaves 31. With step 8 below, 8200 divides evenly and changes sides.
  EXPECT_EQ(nPMT1, 2);  // 8200, 16383
  po->vBuildIntensityHistogram(aoBins, anBits, nPMT1, nPMT2, 4);
  EXPECT_EQ(nPMT2, 2);  // step 8: 8192, 8200
  EXPECT_EQ(nPMT1, 1);
  EXPECT_EQ(aoBins[0].m_nCount, 2);  // bins untouched without flag 2
  po->vBuildIntensityHistogram(aoBins, anBits, nPMT1, nPMT2, 8);
  EXPECT_EQ(nPMT1 + nPMT2, 0);
}

TEST_F(StatsTest, GetRectStatusesAndCopy) {
  auto po = Make(5, 4, eImage_uI2);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) po->nSetPixel(x, y, static_cast<unsigned short>(10 * y + x));
  char* pc = nullptr;
  const int anRect[4] = {1, 2, 3, 2};
  ASSERT_EQ(po->nGetRect(anRect, &pc), 0);
  // The copy is packed without gaps: 21, 22, 23 from row 2, then 31, 32, 33 from row 3.
  unsigned short au[6];
  std::memcpy(au, pc, sizeof(au));
  EXPECT_EQ(au[0], 21);
  EXPECT_EQ(au[2], 23);
  EXPECT_EQ(au[3], 31);
  EXPECT_EQ(au[5], 33);
  delete[] pc;

  // In turn: a negative start, a width of 0, columns 3 to 5 of an image 5 wide, rows 3 to 4 of one
  // 4 high.
  const int aanBad[][4] = {{-1, 0, 1, 1}, {0, 0, 0, 1}, {3, 0, 3, 1}, {0, 3, 1, 2}};
  for (const auto& an : aanBad) {
    pc = nullptr;
    EXPECT_EQ(po->nGetRect(an, &pc), 3);
    EXPECT_EQ(pc, nullptr);
  }
  Cimage oEmpty;
  EXPECT_EQ(oEmpty.nGetRect(anRect, &pc), 1);
  auto po4 = Make(5, 4, eImage_realIEEE);
  pc = nullptr;
  EXPECT_EQ(po4->nGetRect(anRect, &pc), 6);
  EXPECT_NE(pc, nullptr);  // allocated for the caller before the type check
  // The buffer belongs to the caller even after status 6; freeing it only on success would leak
  // it.
  delete[] pc;
}

TEST_F(StatsTest, CopyRectBetweenImages) {
  auto poSrc = Make(4, 4, eImage_uI2);
  // Values start at 1, so a 0 in the target marks a pixel that the copy did not touch.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) poSrc->nSetPixel(x, y, static_cast<unsigned short>(1 + 4 * y + x));
  auto poDst = Make(5, 5, eImage_uI2);
  const int anRect[4] = {1, 1, 2, 3};
  const int anOrig[2] = {3, 2};
  ASSERT_EQ(poDst->nCopyRect(*poSrc, anRect, anOrig), 0);
  // Source (1,1) holds 1 + 4 + 1 = 6 and lands on (3,2); the far corner (2,3) holds 15 and lands
  // on (4,4).
  EXPECT_EQ((poDst.get()->*poDst->prfGetPixel)(3, 2), 6.0f);
  EXPECT_EQ((poDst.get()->*poDst->prfGetPixel)(4, 4), 15.0f);
  EXPECT_EQ((poDst.get()->*poDst->prfGetPixel)(2, 2), 0.0f);
  const int anFar[2] = {4, 2};  // reaches past the destination
  EXPECT_EQ(poDst->nCopyRect(*poSrc, anRect, anFar), 3);
  const int anPast[4] = {3, 0, 2, 1};  // reaches past the source
  EXPECT_EQ(poDst->nCopyRect(*poSrc, anPast, anOrig), 3);
  auto poFloat = Make(5, 5, eImage_realIEEE);
  testing::internal::CaptureStdout();
  EXPECT_EQ(poFloat->nCopyRect(*poSrc, anRect, anOrig), 2);
  // Signed and unsigned 16-bit pixels have the same size, so the copy goes ahead with a warning,
  // whereas the float target is refused with status 2.
  auto poSigned = Make(5, 5, eImage_I2);
  EXPECT_EQ(poSigned->nCopyRect(*poSrc, anRect, anOrig), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR! Cimage::nCopyRect() supports only 2-byte datatypes!\n"
            "WARNING: Mismatched image data types, IGNORED!\n");
}

TEST_F(StatsTest, ListShowsTheRegion) {
  auto po = Make(5, 5, eImage_uI2);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) po->nSetPixel(x, y, static_cast<unsigned short>(100 * y + x));
  const int anRect[4] = {0, 0, 4, 4};
  testing::internal::CaptureStdout();
  EXPECT_EQ(po->nList(anRect), 0);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n   Fast>     0     1     2"
            "\nSlow\\/"
            "\n     0:      0     1     2  :0"
            "\n     1:    100   101   102  :1"
            "\n     2:    200   201   202  :2"
            "\nSlow/\\\n   Fast>     0     1     2\n\n");
  const int anBad[4] = {2, 2, -8, 1};
  testing::internal::CaptureStdout();
  EXPECT_EQ(po->nList(anBad), 1);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "     Error Cimage::nList: bad new [-3]!\n");
}

TEST_F(StatsTest, ConvertIntToUIShort) {
  auto po = Make(3, 2, eImage_I4);  // offset counts: stored value = count + 1
  ASSERT_EQ(po->m_nPixValOffset, 1);
  const float af[6] = {0, 99, -4, 65534, 65535, 1e7f};
  for (int i = 0; i < 6; ++i) Set(*po, i % 3, i / 3, af[i]);
  testing::internal::CaptureStdout();
  ASSERT_EQ(po->nConvertIntToUIShort(7), 0);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "INFO: 0's converted to a value of 1\n");
  EXPECT_EQ(po->nGetDataType(), eImage_uI2);
  EXPECT_EQ(po->m_nPixValOffset, 0);
  EXPECT_EQ(po->fGetSatValue(), 65535.0f);
  // Stored values are one above the counts and become the new counts, as the offset is now 0: 99
  // was stored as 100 and reads as 100. -4 was stored as -3 and ends at 0; 65535 was stored as
  // 65536 and is cut to 65535.
  const float afWant[6] = {1, 100, 0, 65535, 65535, 65535};
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ((po.get()->*po->prfGetPixel)(i % 3, i / 3), afWant[i]) << i;

  auto po2 = Make(3, 2, eImage_uI2);
  testing::internal::CaptureStdout();
  // The line about zeros is printed before the type is refused, so it appears even though the call
  // returns -1.
  EXPECT_EQ(po2->nConvertIntToUIShort(0), -1);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "INFO: 0's converted to a value of 0\n"
            "WARNING, attempt to convert non-I4 image to uiShort image\n");
}

}  // namespace
