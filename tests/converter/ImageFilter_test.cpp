// Resampling filters: kernels, contribution lists, level keeping, agreement
// with the plain column-by-column scheme, clamping and refused inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Cimage.h"
#include "ImageFilter.h"
#include "ImageFilterBSpline.h"
#include "ImageFilterBell.h"
#include "ImageFilterBox.h"
#include "ImageFilterTriangle.h"
#include "test_support.h"

namespace {

using pomrix_test::ScopedEnv;

// Header keywords that the images below depend on must not come from the
// environment.
class FilterTest : public ::testing::Test {
 protected:
  // These members live as long as the fixture object, and GoogleTest builds a new one for each
  // TEST_F, so the settings cover a whole test body. The plain TEST cases below go without them
  // because they build no images.
  ScopedEnv m_e1{"SIZE1", nullptr}, m_e2{"SIZE2", nullptr}, m_e3{"Data_type", nullptr},
      m_e4{"COMPRESSION", nullptr}, m_e5{"KORVA_COMPRESSION_RATIO", nullptr},
      m_e6{"SATURATED_VALUE", nullptr}, m_e7{"BYTE_ORDER", nullptr}, m_e8{"TYPE", nullptr};
};

// The numbers must match the order of names in FilterName. The tests loop over 0 to 3, and 0
// reaches the Triangle through the default branch, as would a number out of range.
std::unique_ptr<ImageFilter> MakeFilter(int nType) {
  switch (nType) {
    case 1: return std::make_unique<ImageFilterBell>();
    case 2: return std::make_unique<ImageFilterBox>();
    case 3: return std::make_unique<ImageFilterBSpline>();
    default: return std::make_unique<ImageFilterTriangle>();
  }
}

// The index is not checked, so nType must be 0 to 3.
const char* FilterName(int nType) {
  static const char* const apc[] = {"Triangle", "Bell", "Box", "BSpline"};
  return apc[nType];
}

// A new image of the given type with its header interpreted, as a reader
// leaves it.
std::unique_ptr<Cimage> MakeImage(int nW, int nH, eImage_data_types eType, int nRatio = 0) {
  auto po = std::make_unique<Cimage>(nW, nH, eType, Cstring(""));
  // The keyword has to be in the header before nSetHeader interprets it. A ratio of 0 leaves it
  // out, which gives an image of plain words.
  if (nRatio > 0) po->m_oHeader.nReplaceValue(Cstring("KORVA_COMPRESSION_RATIO"), nRatio);
  po->nSetHeader(nullptr);
  return po;
}

void Fill(Cimage& o, float fValue) {
  // The value goes through the image's own setter pointer, so it is stored as the image's type and
  // ratio require. With a ratio of 8, for example, a 16-bit image can take 262136.
  for (int y = 0; y < o.nGetDimension(1); ++y)
    for (int x = 0; x < o.nGetDimension(0); ++x) (o.*o.prnSetPixel)(x, y, fValue);
}

typedef std::vector<std::pair<int, double> > List;

// Checks a list's source positions exactly and its weights up to a common
// factor (the lists are normalised).
void ExpectList(const List& oGot, const List& oWant) {
  // An ASSERT in a helper returns from the helper only, and the calling test goes on. It is needed
  // here because the loops index oWant by the size of oGot.
  ASSERT_EQ(oGot.size(), oWant.size());
  double dGotSum = 0, dWantSum = 0;
  for (size_t k = 0; k < oGot.size(); ++k) {
    dGotSum += oGot[k].second;
    dWantSum += oWant[k].second;
  }
  // The list under test must sum to 1 by itself. Only the expected weights are divided by their
  // sum, which therefore must not be 0.
  EXPECT_NEAR(dGotSum, 1.0, 1e-12);
  for (size_t k = 0; k < oGot.size(); ++k) {
    EXPECT_EQ(oGot[k].first, oWant[k].first) << "entry " << k;
    EXPECT_NEAR(oGot[k].second, oWant[k].second / dWantSum, 1e-12) << "entry " << k;
  }
}

TEST(FilterKernel, ValuesAndSupports) {
  ImageFilterBell oBell;
  ImageFilterBox oBox;
  ImageFilterTriangle oTri;
  ImageFilterBSpline oBsp;
  // The width is the reach to one side of the centre. Bell, Triangle and BSpline are already 0 at
  // that distance, while the Box still counts at +0.5.
  EXPECT_EQ(oBell.GetFilterWidth(), 1.5);
  EXPECT_EQ(oBox.GetFilterWidth(), 0.5);
  EXPECT_EQ(oTri.GetFilterWidth(), 1.0);
  EXPECT_EQ(oBsp.GetFilterWidth(), 2.0);

  EXPECT_DOUBLE_EQ(oBell.Filter(0.0), 0.75);
  EXPECT_DOUBLE_EQ(oBell.Filter(-0.25), 0.75 - 0.0625);
  // The outer part of the Bell is half the square of (1.5 - distance): 0.5 * 0.5 * 0.5 = 0.125.
  EXPECT_DOUBLE_EQ(oBell.Filter(1.0), 0.125);
  EXPECT_EQ(oBell.Filter(1.5), 0.0);
  EXPECT_EQ(oBell.Filter(-1.5), 0.0);

  // The box is half open: -0.5 is outside, 0.5 inside.
  EXPECT_EQ(oBox.Filter(-0.5), 0.0);
  // With sources one apart, a centre halfway between two of them has one at -0.5 and one at 0.5.
  // Counting a single end makes exactly one of them contribute.
  EXPECT_EQ(oBox.Filter(0.5), 1.0);
  EXPECT_EQ(oBox.Filter(0.0), 1.0);
  EXPECT_EQ(oBox.Filter(0.51), 0.0);

  EXPECT_DOUBLE_EQ(oTri.Filter(0.25), 0.75);
  EXPECT_DOUBLE_EQ(oTri.Filter(-0.25), 0.75);
  EXPECT_EQ(oTri.Filter(1.0), 0.0);

  EXPECT_DOUBLE_EQ(oBsp.Filter(0.0), 2.0 / 3.0);
  // The values at whole distances add up to 1: 1/6 + 2/3 + 1/6. At 1.5 the outer part gives (2 -
  // 1.5) cubed over 6, which is 0.125 / 6.
  EXPECT_DOUBLE_EQ(oBsp.Filter(1.0), 1.0 / 6.0);
  EXPECT_DOUBLE_EQ(oBsp.Filter(-1.5), 0.125 / 6.0);
  for (double d : {2.0, -2.0, 2.5, -3.0, 100.0}) EXPECT_EQ(oBsp.Filter(d), 0.0) << d;
}

TEST(FilterContributions, ExamplesOfTheScheme) {
  ImageFilterBox oBox;
  ImageFilterTriangle oTri;
  List o;
  // Same size, Box: the single centre contribution.
  for (int i = 0; i < 5; ++i) {
    o.clear();
    oBox.CalcContribE(o, i, 1.0, 5);
    ExpectList(o, {{i, 1.0}});
  }
  // Same size, Triangle: neighbours with weight 0, mirrored at the edges.
  o.clear();
  oTri.CalcContribE(o, 0, 1.0, 5);
  // Centre 0 with reach 1 covers sources -1, 0 and 1, and -1 is mirrored to 1.
  ExpectList(o, {{1, 0.0}, {0, 1.0}, {1, 0.0}});
  o.clear();
  oTri.CalcContribE(o, 2, 1.0, 5);
  ExpectList(o, {{1, 0.0}, {2, 1.0}, {3, 0.0}});
  o.clear();
  oTri.CalcContribE(o, 4, 1.0, 5);
  // The right edge mirrors differently from the left: source 5 of a row of 5 comes back as 4, so
  // the edge pixel is repeated, whereas on the left -1 becomes 1 and skips pixel 0.
  ExpectList(o, {{3, 0.0}, {4, 1.0}, {4, 0.0}});
  // Halving 8 with the Triangle: centre 2, sources 0 to 4.
  o.clear();
  oTri.CalcContribS(o, 1, 0.5, 8);
  // Shrinking widens the kernel by 1 / scale, so reach 1 becomes 2. Source 1 lies 1 from the
  // centre, or 0.5 after scaling; the Triangle gives 0.5 there, and the factor 0.5 makes it 0.25.
  ExpectList(o, {{0, 0.0}, {1, 0.25}, {2, 0.5}, {3, 0.25}, {4, 0.0}});
  // Enlarging 4 to 8 with the Triangle.
  o.clear();
  oTri.CalcContribE(o, 1, 2.0, 4);
  // The centre is 1 / 2.0 = 0.5, so sources 0 and 1 are both 0.5 away and weigh the same.
  ExpectList(o, {{0, 0.5}, {1, 0.5}});
  o.clear();
  oTri.CalcContribE(o, 0, 2.0, 4);
  ExpectList(o, {{1, 0.0}, {0, 1.0}, {1, 0.0}});
}

TEST(FilterContributions, IndicesStayInsideTinySources) {
  // Sources shorter than the kernel's reach, shrunk and enlarged.
  for (int nType = 0; nType < 4; ++nType) {
    auto po = MakeFilter(nType);
    for (int n : {1, 2, 3}) {
      for (int nOut : {1, 2, 7, 256}) {
        // A scale below 1 takes the shrinking call and any other the enlarging one, equal sizes
        // included. From 3 to 2 the scale is 0.67; from 1 to 256 it is 256.
        const double dScale = static_cast<double>(nOut) / n;
        for (int i = 0; i < nOut; ++i) {
          List o;
          if (dScale < 1.0)
            po->CalcContribS(o, i, dScale, n);
          else
            po->CalcContribE(o, i, dScale, n);
          ASSERT_FALSE(o.empty());
          double dSum = 0;
          for (const auto& c : o) {
            EXPECT_GE(c.first, 0) << FilterName(nType) << " n=" << n << " out=" << nOut;
            EXPECT_LT(c.first, n) << FilterName(nType) << " n=" << n << " out=" << nOut;
            dSum += c.second;
          }
          EXPECT_NEAR(dSum, 1.0, 1e-12);
        }
      }
    }
  }
}

// Tests that make their own source use only nWd and nHd and pass 0 for the other two.
struct SizeCase {
  int nWs, nHs, nWd, nHd;
};

// A uniform image keeps its level exactly, with every filter and size.
TEST_F(FilterTest, UniformImagesKeepTheirLevel) {
  // The sizes include uneven ratios (2463 / 256 is about 9.62), single pixels, and 7 x 256 to 256
  // x 7, which enlarges one axis while it shrinks the other.
  const SizeCase aCases[] = {
      {3000, 3000, 256, 256}, {2463, 2463, 256, 256}, {255, 101, 127, 50},
      {1, 1, 256, 256},       {3000, 2, 1, 1},        {2, 3000, 1, 1},
      {2, 1, 5, 3},           {7, 256, 256, 7}};
  for (const SizeCase& c : aCases) {
    auto poSrc = MakeImage(c.nWs, c.nHs, eImage_uI2);
    // Stores into whole-number types truncate, so a result that reached the setter just below
    // 65535 would read back as 65534.
    Fill(*poSrc, 65535.0f);
    for (int nType = 0; nType < 4; ++nType) {
      auto poFilter = MakeFilter(nType);
      auto poDst = MakeImage(c.nWd, c.nHd, eImage_uI2);
      ASSERT_EQ(poFilter->Apply(*poSrc, *poDst), 0);
      // Wrong pixels are counted so that a bad case gives one message, not up to 65536.
      int nWrong = 0;
      for (int y = 0; y < c.nHd; ++y)
        for (int x = 0; x < c.nWd; ++x)
          if ((poDst.get()->*poDst->prfGetPixel)(x, y) != 65535.0f) ++nWrong;
      EXPECT_EQ(nWrong, 0) << FilterName(nType) << " " << c.nWs << "x" << c.nHs << " to "
                           << c.nWd << "x" << c.nHd;
    }
  }
}

TEST_F(FilterTest, FoldedCountsAndSmallLevelsSurviveInFloat) {
  // A folded 16-bit source saturated at 32767 x 8, and a level of 1.
  auto poSat = MakeImage(300, 200, eImage_uI2, 8);
  Fill(*poSat, 262136.0f);
  // Proves that the source really holds the folded level before the filters are judged by it.
  ASSERT_EQ((poSat.get()->*poSat->prfGetPixel)(5, 5), 262136.0f);
  auto poOne = MakeImage(300, 200, eImage_uI2);
  Fill(*poOne, 1.0f);
  for (int nType = 0; nType < 4; ++nType) {
    for (Cimage* poSrc : {poSat.get(), poOne.get()}) {
      const float fWant = (poSrc->*poSrc->prfGetPixel)(0, 0);
      for (const SizeCase& c : {SizeCase{0, 0, 256, 256}, SizeCase{0, 0, 77, 399}}) {
        // A float destination does not truncate, so a small error in the level stays visible to
        // the exact comparison below.
        auto poDst = MakeImage(c.nWd, c.nHd, eImage_realIEEE);
        ASSERT_EQ(MakeFilter(nType)->Apply(*poSrc, *poDst), 0);
        int nWrong = 0;
        for (int y = 0; y < c.nHd; ++y)
          for (int x = 0; x < c.nWd; ++x)
            if ((poDst.get()->*poDst->prfGetPixel)(x, y) != fWant) ++nWrong;
        EXPECT_EQ(nWrong, 0) << FilterName(nType) << " level " << fWant;
      }
    }
  }
}

// The plain scheme, one destination column at a time through the getters
// and the setter, for comparison.
void PlainResample(ImageFilter& oFilter, Cimage& oSrc, Cimage& oDst) {
  const int nWs = oSrc.nGetDimension(0), nHs = oSrc.nGetDimension(1);
  const int nWd = oDst.nGetDimension(0), nHd = oDst.nGetDimension(1);
  const double dX = static_cast<double>(nWd) / nWs, dY = static_cast<double>(nHd) / nHs;
  // The row lists depend only on the heights, so they are worked out once and used again for every
  // destination column.
  std::vector<List> aoRows(static_cast<size_t>(nHd));
  for (int y = 0; y < nHd; ++y) {
    if (dY < 1)
      oFilter.CalcContribS(aoRows[y], y, dY, nHs);
    else
      oFilter.CalcContribE(aoRows[y], y, dY, nHs);
  }
  // Holds one destination column at source height. It stays in double between the two passes, and
  // the only rounding to float is at the final store.
  std::vector<double> adColumn(static_cast<size_t>(nHs));
  for (int x = 0; x < nWd; ++x) {
    List oCol;
    if (dX < 1)
      oFilter.CalcContribS(oCol, x, dX, nWs);
    else
      oFilter.CalcContribE(oCol, x, dX, nWs);
    for (int y = 0; y < nHs; ++y) {
      double d = 0;
      for (const auto& c : oCol) d += (oSrc.*oSrc.prfGetPixel)(c.first, y) * c.second;
      adColumn[y] = d;
    }
    for (int y = 0; y < nHd; ++y) {
      double d = 0;
      for (const auto& c : aoRows[y]) d += adColumn[c.first] * c.second;
      (oDst.*oDst.prnSetPixel)(x, y, static_cast<float>(d));
    }
  }
}

TEST_F(FilterTest, SameResultsAsThePlainScheme) {
  std::mt19937 oRng(7);
  std::uniform_int_distribution<int> oWord(0, 65535);
  // Plain words read directly, folded words through a table, and a getter
  // that is always called (the Siemens overflow getter).
  struct Source {
    int nRatio;
    bool bSiemens;
  };
  for (const Source s : {Source{0, false}, Source{8, false}, Source{0, true}}) {
    auto poSrc = MakeImage(301, 263, eImage_uI2, s.nRatio);
    // Both Apply and PlainResample have to honour the replaced getter pointer for their results to
    // agree.
    if (s.bSiemens) poSrc->prfGetPixel = &Cimage::fGetSiemensPixel;
    for (int y = 0; y < 263; ++y)
      for (int x = 0; x < 301; ++x)
        poSrc->nSetPixel(x, y, static_cast<unsigned short>(oWord(oRng)));
    for (int nType = 0; nType < 4; ++nType) {
      // In turn: both axes shrink, the width grows at equal height, and the width shrinks while
      // the height grows.
      for (const SizeCase& c : {SizeCase{0, 0, 64, 50}, SizeCase{0, 0, 640, 263},
                                SizeCase{0, 0, 150, 600}}) {
        auto poGot = MakeImage(c.nWd, c.nHd, eImage_realIEEE);
        auto poWant = MakeImage(c.nWd, c.nHd, eImage_realIEEE);
        auto poFilter = MakeFilter(nType);
        ASSERT_EQ(poFilter->Apply(*poSrc, *poGot), 0);
        PlainResample(*poFilter, *poSrc, *poWant);
        // The comparison is bit for bit over 4-byte floats, so a change in the order of additions
        // or an extra rounding in Apply can fail it even when the values look equal.
        EXPECT_EQ(std::memcmp(poGot->m_The_Data.pv, poWant->m_The_Data.pv,
                              static_cast<size_t>(c.nWd) * c.nHd * 4),
                  0)
            << FilterName(nType) << " ratio " << s.nRatio << " to " << c.nWd << "x" << c.nHd;
      }
    }
  }
}

TEST_F(FilterTest, StoresTruncateAndClampToTheDestination) {
  auto poSrc = MakeImage(40, 30, eImage_realIEEE);
  struct Case {
    float fIn;
    eImage_data_types eType;
    int nRatio;
    float fOut;
  };
  // For I4 the upper limit is 2147483520, the largest float below 2 to the power 31; 2147483647
  // itself would round up to 2147483648 and not fit.
  const Case aCases[] = {
      {2.7f, eImage_uI2, 0, 2.0f},        {70000.0f, eImage_uI2, 0, 65535.0f},
      {-5.0f, eImage_uI2, 0, 0.0f},       {5e6f, eImage_uI2, 8, 262136.0f},
      {-3.0f, eImage_uI2, 8, 0.0f},       {40000.0f, eImage_I2, 0, 32767.0f},
      {-40000.0f, eImage_I2, 0, -32768.0f}, {1e12f, eImage_I4, 0, 2147483520.0f},
      {300.0f, eImage_ubyte, 0, 255.0f},   {-2.5f, eImage_realIEEE, 0, -2.5f}};
  for (const Case& c : aCases) {
    // A uniform source makes the filtered value equal to the input, so the pixel read back shows
    // the effect of the store alone.
    Fill(*poSrc, c.fIn);
    auto poDst = MakeImage(7, 5, c.eType, c.nRatio);
    ASSERT_EQ(ImageFilterBox().Apply(*poSrc, *poDst), 0);
    EXPECT_EQ((poDst.get()->*poDst->prfGetPixel)(3, 2), c.fOut)
        << "value " << c.fIn << " type " << c.eType << " ratio " << c.nRatio;
  }
}

TEST_F(FilterTest, EmptyImagesAreRefused) {
  Cimage oEmpty;
  auto poSrc = MakeImage(10, 10, eImage_uI2);
  auto poDst = MakeImage(4, 4, eImage_uI2);
  // The marker value shows that a refused call leaves the destination untouched.
  Fill(*poDst, 9.0f);
  ImageFilterTriangle oTri;
  EXPECT_EQ(oTri.Apply(oEmpty, *poDst), 1);
  EXPECT_EQ((poDst.get()->*poDst->prfGetPixel)(0, 0), 9.0f);
  EXPECT_EQ(oTri.Apply(*poSrc, oEmpty), 1);
  // A width without a height counts as empty too.
  auto poFlat = MakeImage(10, 0, eImage_uI2);
  EXPECT_EQ(oTri.Apply(*poFlat, *poDst), 1);
}

TEST_F(FilterTest, FilterCanBeAppliedAgain) {
  auto poSrc = MakeImage(50, 40, eImage_uI2);
  // The values differ along both axes, from 0 to 529, so weights or rows left over from another
  // size would change the result.
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 50; ++x) poSrc->nSetPixel(x, y, static_cast<float>(x * 10 + y));
  ImageFilterBell oBell;
  auto poA = MakeImage(20, 30, eImage_realIEEE);
  auto poB = MakeImage(20, 10, eImage_realIEEE);
  auto poA2 = MakeImage(20, 30, eImage_realIEEE);
  ASSERT_EQ(oBell.Apply(*poSrc, *poA), 0);
  // The different height between two equal runs would expose lists or buffers kept from the
  // previous call. poA2 checks the return to the first size, and the fresh filter below checks
  // this middle run.
  ASSERT_EQ(oBell.Apply(*poSrc, *poB), 0);
  ASSERT_EQ(oBell.Apply(*poSrc, *poA2), 0);
  EXPECT_EQ(std::memcmp(poA->m_The_Data.pv, poA2->m_The_Data.pv, 20 * 30 * 4), 0);
  ImageFilterBell oFresh;
  auto poB2 = MakeImage(20, 10, eImage_realIEEE);
  ASSERT_EQ(oFresh.Apply(*poSrc, *poB2), 0);
  EXPECT_EQ(std::memcmp(poB->m_The_Data.pv, poB2->m_The_Data.pv, 20 * 10 * 4), 0);
}

}  // namespace
