// Goniometer shadows: angle normalisation, limits, the polygon and circle
// shapes, moving and wrapping, scaling, and erasing through the mask for
// every degree of the scan rotation.

#include "CGonioShadow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "CGonioMask.h"
#include "Cimage.h"
#include "test_support.h"

using pomrix_test::ScopedEnv;

namespace {

class ShadowTest : public ::testing::Test {
 protected:
  ShadowTest() {
    for (const char* pc :
         {"CRYSTAL_GONIO_NUM_SHADOWS", "CRYSTAL_GONIO_SHADOW_1", "CRYSTAL_GONIO_SHADOW_2",
          "CRYSTAL_GONIO_VALUES", "CRYSTAL_GONIO_NAMES", "CRYSTAL_GONIO_NUM_VALUES",
          "CRYSTAL_GONIO_UNITS", "CRYSTAL_GONIO_VECTORS", "CRYSTAL_GONIO_KEY", "SCAN_ROTATION",
          "DETECTOR_NAMES", "D_DETECTOR_DIMENSIONS", "D_DETECTOR_SIZE", "SIZE1", "SIZE2",
          "Data_type", "TYPE", "DIM", "COMPRESSION", "SATURATED_VALUE", "POMRIX_IMAGE_APPLYMASK"})
      m_vecEnv.emplace_back(new ScopedEnv(pc, nullptr));
  }
  std::vector<std::unique_ptr<ScopedEnv>> m_vecEnv;
};

// Base values: all limits open, omega offset, pixels per degree, reference
// pixel size 0.1 mm.
std::string Base(int nType, double dPpd, const char* pcChi = "-999 999") {
  return std::to_string(nType) + " -999 999 " + pcChi + " -999 999 0 " + std::to_string(dPpd) +
         " 0 1000 -999 999 0.1 0.1";
}

Cimage* Ones(int nDim0, int nDim1) {
  Cimage* po = new Cimage(nDim0, nDim1, eImage_uI2, Cstring("mem"));
  for (int i = 0; i < nDim0 * nDim1; i++) po->m_The_Data.pui[i] = 1;
  return po;
}

std::string Zeros(Cimage& o) {
  std::string s;
  for (int y = 0; y < o.nGetDimension(1); y++) {
    for (int x = 0; x < o.nGetDimension(0); x++) s += o.m_The_Data.pui[y * o.nGetDimension(0) + x] ? '.' : '0';
    s += '/';
  }
  return s;
}

TEST_F(ShadowTest, AnglesAndLimits) {
  const struct {
    double dIn, dOut;
    bool bMessage;
  } aAngles[] = {{-15, 345, false}, {360, 360, false}, {-360, 0, false}, {0, 0, false},
                 {400, 400, true},  {-400, -400, true}};
  for (const auto& c : aAngles) {
    double d = c.dIn;
    testing::internal::CaptureStdout();
    vCheckTransformAngleValue(d);
    std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.dOut, d);
    EXPECT_EQ(c.bMessage, sOut.find("\nInvalid shadow angle value") != std::string::npos) << c.dIn;
  }
  Cstring s("0 -999 999 344 346 0 360 0 0 50 150 -999 999 0.1 0.1 0 0 5 0 5 5");
  double a2d[2] = {0, 0};
  CGonioShadow o(s, a2d);
  ASSERT_TRUE(o.bIsAvailable());
  const struct {
    double dValue;
    POMRIX_WORD wType;
    bool bApplies;
  } aLimits[] = {{-15, 2, true},  {345, 2, true},  {343, 2, false}, {-360, 1, true},
                 {360, 1, true},  {0, 4, true},    {400, 4, false}, {50, 8, true},
                 {151, 8, false}, {-50, 16, true}, {10, 3, false},  {10, 32, false}};
  testing::internal::CaptureStdout();
  for (const auto& c : aLimits)
    EXPECT_EQ(c.bApplies, o.bIsHardwareLimitsApply(c.dValue, c.wType)) << c.dValue << " " << c.wType;
  testing::internal::GetCapturedStdout();
}

TEST_F(ShadowTest, ShapesAndAvailability) {
  double a2d[2] = {0, 0};
  const struct {
    std::string sText;
    bool bAvailable;
  } aCases[] = {
      {Base(0, 0) + " 1 1 3 1 3 3", true},
      {Base(0, 0) + " 1 1 3 1 3 3 4", false},  // odd count
      {Base(0, 0) + " 1 1 3 1", false},        // two vertices
      {Base(1, 0) + " 5 5 112 0", true},
      {Base(1, 0) + " 5 5 112 112", false},
      {Base(1, 0) + " 5 5 112", false},  // too short for a circle
      {Base(2, 0) + " 1 1 3 1 3 3", false},
      {"0 1 2", false},
  };
  for (const auto& c : aCases) {
    Cstring s(c.sText.c_str());
    CGonioShadow o(s, a2d);
    EXPECT_EQ(c.bAvailable, o.bIsAvailable()) << c.sText;
  }
  Cstring sEmpty("");
  CGonioShadow oEmpty(sEmpty, a2d);
  EXPECT_FALSE(oEmpty.bReadData(Cstring("  "), a2d));
  EXPECT_TRUE(oEmpty.bReadData(Cstring("7"), a2d));

  Cstring sCircle((Base(1, 0) + " 5 5 112 0").c_str());
  CGonioShadow oCircle(sCircle, a2d);
  auto* poC = dynamic_cast<CCircularGonioShadowGeometry*>(oCircle.m_poShadowGeometry);
  ASSERT_NE(nullptr, poC);
  EXPECT_EQ(0.0, poC->m_dInnerRadius);
  EXPECT_EQ(112.0, poC->m_dOuterRadius);
}

TEST_F(ShadowTest, ErasingPolygonAndCircle) {
  double a2d[2] = {0, 0};
  Cstring sPoly((Base(0, 0) + " 1 1 3 1 3 3 1 3").c_str());
  CGonioShadow oPoly(sPoly, a2d);
  std::unique_ptr<Cimage> po(Ones(5, 4));
  ASSERT_TRUE(oPoly.m_poShadowGeometry->bRotate(0, 5));
  EXPECT_TRUE(oPoly.m_poShadowGeometry->bErasePixels(po.get()));
  EXPECT_EQ("...../.00../.00../...../", Zeros(*po));
  EXPECT_FALSE(oPoly.m_poShadowGeometry->bErasePixels(nullptr));

  // Annulus of radii 1 and 2 around (3, 3): pixels whose centres (x + 0.5,
  // y + 0.5) lie at distance 1 to 2; the pixel (3, 3) is zeroed as well.
  Cstring sRing((Base(1, 0) + " 3 3 2 1").c_str());
  CGonioShadow oRing(sRing, a2d);
  po.reset(Ones(7, 7));
  oRing.m_poShadowGeometry->bRotate(0, 7);
  oRing.m_poShadowGeometry->bErasePixels(po.get());
  EXPECT_EQ("......./..00.../.0..0../.0.00../..00.../......./......./", Zeros(*po));

  // A float image gets the warning and is erased all the same.
  Cimage oFloat(5, 4, eImage_realIEEE, Cstring("f"));
  testing::internal::CaptureStdout();
  oPoly.m_poShadowGeometry->bErasePixels(&oFloat);
  EXPECT_EQ("WARNING! Erasing a polygon in non-two-byte pixels!\n",
            testing::internal::GetCapturedStdout());
}

TEST_F(ShadowTest, MovingWrappingAndScaling) {
  const struct {
    double dPpd;
    double dX0;          // vertex X of the shape before the shift (offset 0)
    double dImageWidth;
    double dLoAfter;
  } aCases[] = {
      {22.166667, -7000, 4600, 980},  {22.166667, -7000, 2800, -820},
      {22.166667, 4700, 4600, -3280}, {19.5, -7000, 4600, -7000},
      {22.166667, 100, 4600, 100},
  };
  double a2d[2] = {0, 0};
  for (const auto& c : aCases) {
    std::string sText = Base(0, c.dPpd) + " " + std::to_string(c.dX0) + " 0 " +
                        std::to_string(c.dX0 + 100) + " 0 " + std::to_string(c.dX0 + 100) + " 10";
    Cstring s(sText.c_str());
    CGonioShadow o(s, a2d);
    auto* poP = dynamic_cast<CPolygonGonioShadowGeometry*>(o.m_poShadowGeometry);
    ASSERT_NE(nullptr, poP);
    poP->bRotate(0.0, c.dImageWidth);
    EXPECT_NEAR(c.dLoAfter, poP->m_pdRotated_Vertice_X_Coords[0], 1e-6) << c.dX0;
    EXPECT_NEAR(c.dLoAfter + 100, poP->m_pdRotated_Vertice_X_Coords[1], 1e-6) << c.dX0;
  }
  // Reference pixels of 0.1 mm on an image of 0.05 mm pixels: everything
  // doubles, the shift per degree too.
  double a2dHalf[2] = {0.05, 0.05};
  Cstring s((Base(0, 1) + " 1 1 3 1 3 3").c_str());
  CGonioShadow o(s, a2dHalf);
  auto* poP = dynamic_cast<CPolygonGonioShadowGeometry*>(o.m_poShadowGeometry);
  ASSERT_NE(nullptr, poP);
  EXPECT_EQ(2.0, poP->m_pdVertice_X_Coords[0]);
  EXPECT_EQ(6.0, poP->m_pdVertice_Y_Coords[2]);
  poP->bRotate(-1.0, 100);
  EXPECT_EQ(4.0, poP->m_pdRotated_Vertice_X_Coords[0]);
  Cstring sRing((Base(1, 0) + " 5 5 10 0").c_str());
  double a2dOdd[2] = {0.05, 0.1};
  testing::internal::CaptureStdout();
  CGonioShadow oRing(sRing, a2dOdd);
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find(
                                   "\n Error applying circular shadow. Problem with scaling"));
  auto* poC = dynamic_cast<CCircularGonioShadowGeometry*>(oRing.m_poShadowGeometry);
  EXPECT_EQ(20.0, poC->m_dOuterRadius);
  EXPECT_EQ(10.0, poC->m_dCenter_X_Coord);
  EXPECT_EQ(5.0, poC->m_dCenter_Y_Coord);
}

TEST_F(ShadowTest, PixelSizeOfTheHeader) {
  Cimage_header oH;
  double a2d[2] = {-1, -1};
  EXPECT_FALSE(bGetImagePixelSize(nullptr, a2d));
  EXPECT_FALSE(bGetImagePixelSize(&oH, a2d));
  oH.nReplaceValue("DETECTOR_NAMES", "D_");
  oH.nReplaceValue("D_DETECTOR_DIMENSIONS", "100 200");
  oH.nReplaceValue("D_DETECTOR_SIZE", "10 0");
  EXPECT_FALSE(bGetImagePixelSize(&oH, a2d));
  EXPECT_EQ(-1.0, a2d[0]);
  oH.nReplaceValue("D_DETECTOR_SIZE", "10 40");
  EXPECT_TRUE(bGetImagePixelSize(&oH, a2d));
  EXPECT_FLOAT_EQ(0.1f, static_cast<float>(a2d[0]));
  EXPECT_FLOAT_EQ(0.2f, static_cast<float>(a2d[1]));
}

// A 20 x 2 image whose shadow is one pixel that moves one column per degree.
struct SweepCase {
  const char* pcRotation;  // nullptr: absent
  const char* pcChi;       // chi limits of the shadow
  const char* pcValues;    // "CRYSTAL_GONIO_VALUES", nullptr: absent
  const char* pcRow0;
};

TEST_F(ShadowTest, MaskSweepsTheScanRotation) {
  const SweepCase aCases[] = {
      {"10 12.5", "-999 999", "0 0 0", "..........000......."},
      {"10 10", "-999 999", "0 0 0", "..........0........."},
      {"12 10", "-999 999", "0 0 0", "...................."},
      {"10 10", "344 346", "0 -15 0", "..........0........."},  // chi is axis 1
      {"10 10", "344 346", "0 0 0", "...................."},
      {nullptr, "-999 999", "0 0 0", "...................."},
      {"10 10", "-999 999", nullptr, "...................."},
      {"1e30 2e30", "-999 999", "0 0 0", "...................."},  // ends, erases nothing here
  };
  for (const auto& c : aCases) {
    std::unique_ptr<Cimage> po(Ones(20, 2));
    Cimage_header& oH = po->m_oHeader;
    oH.nReplaceValue("CRYSTAL_GONIO_NUM_VALUES", 3);
    oH.nReplaceValue("CRYSTAL_GONIO_NAMES", "Omega Chi Phi");
    oH.nReplaceValue("CRYSTAL_GONIO_UNITS", "deg deg deg");
    oH.nReplaceValue("CRYSTAL_GONIO_VECTORS", "1 0 0 0 1 0 1 0 0");
    if (c.pcValues) oH.nReplaceValue("CRYSTAL_GONIO_VALUES", c.pcValues);
    if (c.pcRotation) oH.nReplaceValue("SCAN_ROTATION", c.pcRotation);
    oH.nReplaceValue("CRYSTAL_GONIO_NUM_SHADOWS", 2);
    oH.nReplaceValue("CRYSTAL_GONIO_SHADOW_1",
                     (Base(0, -1, c.pcChi) + " 0 0 1 0 1 1 0 1").c_str());
    CGonioMask oMask;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, oMask.nInitShadows(po.get()));
    int nStat = oMask.nMaskShadows(po.get());
    std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos,
              sOut.find("WARNING expected keyword CRYSTAL_GONIO_SHADOW_2 has problems.\n"));
    ASSERT_EQ(1u, oMask.m_vpShadows.size());
    EXPECT_EQ(100.0, oMask.m_dDetDistance);  // no detector in the header
    EXPECT_EQ((c.pcRotation && c.pcValues) ? 0 : 1, nStat != 0 ? 1 : 0);
    EXPECT_EQ(std::string(c.pcRow0) + "/..................../", Zeros(*po))
        << (c.pcRotation ? c.pcRotation : "-") << " " << c.pcChi;
  }
}

// A header with the crystal goniometer the mask reads, a rotation and a
// shadow count.
void vShadowHeader(Cimage_header& oH, const char* pcRotation, int nNumShadows) {
  oH.nReplaceValue("CRYSTAL_GONIO_NUM_VALUES", 3);
  oH.nReplaceValue("CRYSTAL_GONIO_NAMES", "Omega Chi Phi");
  oH.nReplaceValue("CRYSTAL_GONIO_UNITS", "deg deg deg");
  oH.nReplaceValue("CRYSTAL_GONIO_VECTORS", "1 0 0 0 1 0 1 0 0");
  oH.nReplaceValue("CRYSTAL_GONIO_VALUES", "0 0 0");
  oH.nReplaceValue("SCAN_ROTATION", pcRotation);
  oH.nReplaceValue("CRYSTAL_GONIO_NUM_SHADOWS", nNumShadows);
}

// The lines of the shadow keyword warnings in a mask's output, and the
// count lines of their repeats.
std::string sShadowWarnings(const std::string& sOut) {
  std::string sWarnings;
  for (size_t nAt = sOut.find("WARNING expected"); nAt != std::string::npos;
       nAt = sOut.find("WARNING expected", nAt + 1)) {
    const size_t nLine = sOut.rfind('\n', nAt) + 1;  // 0 for the first line
    sWarnings += sOut.substr(nLine, sOut.find('\n', nAt) + 1 - nLine);
  }
  return sWarnings;
}

// A count far beyond the shadows given: the given ones are built in order,
// and each run of missing numbers gets one warning (a single number the
// warning of its keyword), each kind of warning given once with the count
// of its repeats.
TEST_F(ShadowTest, ClaimedCountBeyondTheShadowsGiven) {
  {
    std::unique_ptr<Cimage> po(Ones(4, 2));
    Cimage_header& oH = po->m_oHeader;
    vShadowHeader(oH, "0 0", 10000000);
    oH.nReplaceValue("CRYSTAL_GONIO_SHADOW_1", (Base(0, 0) + " 0 0 1 0 1 1").c_str());
    oH.nReplaceValue("CRYSTAL_GONIO_SHADOW_3", (Base(0, 0) + " 0 0 2 0 2 1").c_str());
    oH.nReplaceValue("CRYSTAL_GONIO_SHADOW_03", "0");          // not the keyword of 3
    oH.nReplaceValue("CRYSTAL_GONIO_SHADOW_20000000", "0");    // beyond the count
    ScopedEnv oFifth("CRYSTAL_GONIO_SHADOW_5", (Base(1, 0) + " 1 1 2 0").c_str());
    CGonioMask oMask;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, oMask.nInitShadows(po.get()));
    const std::string sOut = sShadowWarnings(testing::internal::GetCapturedStdout());
    EXPECT_EQ(
        "WARNING expected keyword CRYSTAL_GONIO_SHADOW_2 has problems.\n"
        "WARNING expected keywords CRYSTAL_GONIO_SHADOW_6 to CRYSTAL_GONIO_SHADOW_10000000 have "
        "problems.\n"
        "... and 1 more like it: WARNING expected keyword CRYSTAL_GONIO_SHADOW_2 has problems.\n",
        sOut);
    ASSERT_EQ(3u, oMask.m_vpShadows.size());
    EXPECT_EQ(1.0, oMask.m_vpShadows[2]->m_daShadowInfo[0]);  // the circle of the environment
  }
  // None given at all: one warning.
  std::unique_ptr<Cimage> poNone(Ones(4, 2));
  vShadowHeader(poNone->m_oHeader, "0 0", 2000000000);
  CGonioMask oNone;
  testing::internal::CaptureStdout();
  oNone.nInitShadows(poNone.get());
  EXPECT_EQ("WARNING expected keywords CRYSTAL_GONIO_SHADOW_1 to CRYSTAL_GONIO_SHADOW_2000000000 "
            "have problems.\n",
            sShadowWarnings(testing::internal::GetCapturedStdout()));
  EXPECT_TRUE(oNone.m_vpShadows.empty());
}

// A rotation of many turns masks every whole degree of it, ten full turns
// at most: a shape half a pixel wide moving a tenth of a pixel a degree
// covers the columns 0 to 36 over one turn, 0 to 72 over two, 0 to 360
// over ten and over any longer rotation (the rotation limits admit every
// angle of it).
TEST_F(ShadowTest, RotationOfManyTurnsMasksEveryDegreeUpToTenTurns) {
  const struct {
    const char* pcRotation;
    int nColumns;
  } aCases[] = {{"0 360", 37}, {"0 720", 73}, {"0 3600", 361}, {"0 1e6", 361}, {"-3600 3600", 361}};
  for (const auto& c : aCases) {
    std::unique_ptr<Cimage> po(Ones(400, 1));
    vShadowHeader(po->m_oHeader, c.pcRotation, 1);
    po->m_oHeader.nReplaceValue("CRYSTAL_GONIO_SHADOW_1",
                                "0 -999999 999999 -999 999 -999 999 0 -0.1 0 1000 -999 999 0.1 0.1 "
                                "0 0 0.5 0 0.5 1 0 1");
    CGonioMask oMask;
    testing::internal::CaptureStdout();
    oMask.nInitShadows(po.get());
    EXPECT_EQ(0, oMask.nMaskShadows(po.get()));
    testing::internal::GetCapturedStdout();
    if (std::string(c.pcRotation) == "-3600 3600") {
      // Ten turns from -3600 put the shape at -360 to 0: off the image but
      // for column 0.
      EXPECT_EQ("0" + std::string(399, '.') + "/", Zeros(*po));
      continue;
    }
    EXPECT_EQ(std::string(c.nColumns, '0') + std::string(400 - c.nColumns, '.') + "/", Zeros(*po))
        << c.pcRotation;
  }
}

// Polygons of every kind (concave, crossing themselves, with level edges,
// vertices on pixels and between them, reaching outside the image) erase
// exactly the pixels of their box that the point test finds inside.
TEST_F(ShadowTest, PolygonErasesThePixelsThePointTestFindsInside) {
  unsigned int uSeed = 4711;
  auto dRandom = [&](double dLo, double dHi) {
    const double d = dLo + (dHi - dLo) * (rand_r(&uSeed) % 10001) / 10000.0;
    return (rand_r(&uSeed) % 3 == 0) ? std::floor(d) : d;  // a third on whole pixels
  };
  for (int nCase = 0; nCase < 300; ++nCase) {
    const int nVertices = 3 + static_cast<int>(rand_r(&uSeed) % 12);
    std::string sText = Base(0, 0);
    for (int i = 0; i < nVertices; ++i) {
      const double dY = (i > 0 && rand_r(&uSeed) % 4 == 0) ? -1 : dRandom(-3, 20);
      sText += " " + std::to_string(dRandom(-3, 25)) + " " + std::to_string(dY);
    }
    Cstring s(sText.c_str());
    double a2d[2] = {0, 0};
    CGonioShadow o(s, a2d);
    auto* poP = dynamic_cast<CPolygonGonioShadowGeometry*>(o.m_poShadowGeometry);
    ASSERT_NE(nullptr, poP);
    // Level edges: some vertices repeat the Y before them.
    for (int i = 1; i < nVertices; ++i)
      if (poP->m_pdVertice_Y_Coords[i] == -1) poP->m_pdVertice_Y_Coords[i] = poP->m_pdVertice_Y_Coords[i - 1];
    ASSERT_TRUE(poP->bRotate(0, 22));
    std::unique_ptr<Cimage> po(Ones(22, 17));
    poP->bErasePixels(po.get());
    // The point test over the polygon's box.
    double dX0 = 999999, dX1 = -999999, dY0 = 999999, dY1 = -999999;
    for (int i = 0; i < nVertices; ++i) {
      dX0 = std::min(dX0, poP->m_pdRotated_Vertice_X_Coords[i]);
      dX1 = std::max(dX1, poP->m_pdRotated_Vertice_X_Coords[i]);
      dY0 = std::min(dY0, poP->m_pdVertice_Y_Coords[i]);
      dY1 = std::max(dY1, poP->m_pdVertice_Y_Coords[i]);
    }
    auto nBound = [](double d, int nDim) { return std::max(0, std::min(nDim - 1, static_cast<int>(d))); };
    std::unique_ptr<Cimage> poWant(Ones(22, 17));
    for (int y = nBound(dY0, 17); y <= nBound(dY1, 17); ++y)
      for (int x = nBound(dX0, 22); x <= nBound(dX1, 22); ++x)
        if (nPointInPolygon(nVertices, poP->m_pdRotated_Vertice_X_Coords, poP->m_pdVertice_Y_Coords, x, y))
          poWant->m_The_Data.pui[y * 22 + x] = 0;
    ASSERT_EQ(Zeros(*poWant), Zeros(*po)) << sText;
  }
}

// The goniometer values and the scan rotation must be read whole: a short
// array or one with an element that is not a number erases nothing and is a
// failure, as a missing one is; so is a pixel size that cannot be read.
TEST_F(ShadowTest, BadArraysOfTheMaskAreFailedReads) {
  const struct {
    const char* pcValues;
    const char* pcRotation;
  } aCases[] = {{"0 0 abc", "10 10"}, {"0 0", "10 10"}, {"0 0 0", "10 x"}, {"0 0 0", "10"}};
  for (const auto& c : aCases) {
    std::unique_ptr<Cimage> po(Ones(20, 2));
    Cimage_header& oH = po->m_oHeader;
    oH.nReplaceValue("CRYSTAL_GONIO_VALUES", c.pcValues);
    oH.nReplaceValue("SCAN_ROTATION", c.pcRotation);
    oH.nReplaceValue("CRYSTAL_GONIO_NUM_SHADOWS", 1);
    oH.nReplaceValue("CRYSTAL_GONIO_SHADOW_1", (Base(0, -1) + " 0 0 1 0 1 1 0 1").c_str());
    CGonioMask oMask;
    testing::internal::CaptureStdout();
    oMask.nInitShadows(po.get());
    EXPECT_NE(0, oMask.nMaskShadows(po.get())) << c.pcValues << " / " << c.pcRotation;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ("..................../..................../", Zeros(*po));
  }
  for (const char* pcDim : {"100 n/a", "100"}) {
    Cimage_header oH;
    oH.nReplaceValue("DETECTOR_NAMES", "D_");
    oH.nReplaceValue("D_DETECTOR_DIMENSIONS", pcDim);
    oH.nReplaceValue("D_DETECTOR_SIZE", "10 40");
    double a2d[2] = {-1, -1};
    EXPECT_FALSE(bGetImagePixelSize(&oH, a2d)) << pcDim;
    EXPECT_EQ(-1.0, a2d[1]);
  }
}

// The number of lines of sOut that begin with sText.
size_t nLinesStarting(const std::string& sOut, const std::string& sText) {
  size_t n = 0;
  for (size_t nAt = sOut.find(sText); nAt != std::string::npos; nAt = sOut.find(sText, nAt + 1))
    if (nAt == 0 || sOut[nAt - 1] == '\n') ++n;
  return n;
}

// A fault that every shadow of an image has gives its message once, and
// the count of the other shadows that have it, however many there are.
TEST_F(ShadowTest, AFaultOfEveryShadowIsToldOnce) {
  const int kShadows = 300;
  const std::string sPolygon = Base(0, -1) + " 0 0 1 0 1 1 0 1";
  const struct {
    const char* pcName;
    std::string sShadow;
    bool bFloat;          // pixels of four-byte floats
    bool bOddNumbers;     // the shadows 1, 3, 5, ... of twice as many
    const char* pcValues; // CRYSTAL_GONIO_VALUES
    std::string sMessage; // its first line, without its indent
    const char* pcIndent;
    bool bOwnValues = false;  // the number of each shadow ends its value
  } aCases[] = {
      {"a value out of range", Base(0, 0) + " 1e7 0 5 0 5 5", false, false, "0 0 0",
       "WARNING goniometer shadow refused, value 1e7 is out of range!", ""},
      {"a chi angle out of range", sPolygon, false, false, "0 400 0",
       "Invalid shadow angle value400", ""},
      {"circles of two scales",
       "1 -999 999 -999 999 -999 999 0 0 0 1000 -999 999 0.1 0.2 5 5 3 0", false, false,
       "0 0 0", "Error applying circular shadow. Problem with scaling", " "},
      {"polygons in float pixels", sPolygon, true, false, "0 0 0",
       "WARNING! Erasing a polygon in non-two-byte pixels!", ""},
      {"every other number missing", sPolygon, false, true, "0 0 0",
       "WARNING expected keyword CRYSTAL_GONIO_SHADOW_2 has problems.", ""},
      // Each shadow's value its own, so each warns (the warnings of one
      // value come once in any case).
      {"a reference left open", sPolygon + " $(open", false, false, "0 0 0",
       "WARNING in sTransSymbol: no ')' found!", "", true},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.pcName);
    std::unique_ptr<Cimage> po(new Cimage(20, 2, c.bFloat ? eImage_realIEEE : eImage_uI2,
                                          Cstring("mem")));
    Cimage_header& oH = po->m_oHeader;
    vShadowHeader(oH, "10 10", c.bOddNumbers ? 2 * kShadows : kShadows);
    oH.nReplaceValue("CRYSTAL_GONIO_VALUES", c.pcValues);
    oH.nReplaceValue("DETECTOR_NAMES", "D_");
    oH.nReplaceValue("D_DETECTOR_DIMENSIONS", "20 2");
    oH.nReplaceValue("D_DETECTOR_SIZE", "2 0.2");
    for (int i = 1; i <= kShadows; ++i)
      oH.nReplaceValue(Cstring(("CRYSTAL_GONIO_SHADOW_" +
                                std::to_string(c.bOddNumbers ? 2 * i - 1 : i)).c_str()),
                       (c.sShadow + (c.bOwnValues ? std::to_string(i) : "")).c_str());
    CGonioMask oMask;
    testing::internal::CaptureStdout();
    oMask.nInitShadows(po.get());
    oMask.nMaskShadows(po.get());
    const std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(1u, nLinesStarting(sOut, c.pcIndent + c.sMessage + "\n")) << sOut;
    EXPECT_EQ(1u, nLinesStarting(sOut, "... and " + std::to_string(kShadows - 1) +
                                           " more like it: " + c.sMessage + "\n"))
        << sOut;
    EXPECT_LT(sOut.size(), 1000u) << sOut;
  }
}

// Descriptions with a value that is not finite or lies beyond +-999999 are
// refused with a message and build no shape; the bound itself is accepted.
TEST_F(ShadowTest, HostileDescriptionsAreRefused) {
  const struct {
    std::string sText;
    bool bRefused;
  } aCases[] = {
      {Base(0, 22.166667) + " 1e20 0 1e20 10 1e20 5", true},  // the huge X of the wrapping band
      {Base(0, 22.166667) + " -1e20 0 5 0 5 5", true},
      {Base(0, 1) + " nan 0 5 0 5 5", true},
      {Base(0, 1) + " 0 0 inf 0 5 5", true},
      {Base(0, 1) + " 0 0 5 0 5 1000000", true},
      {Base(1, 1) + " 5 5 1e300 0", true},  // a radius
      {"0 -999 999 -999 999 -999 999 1e30 22 0 1000 -999 999 0.1 0.1 0 0 5 0 5 5", true},
      {"0 -999 999 -999 999 -999 999 0 1e400 0 1000 -999 999 0.1 0.1 0 0 5 0 5 5", true},
      {Base(0, 22.166667) + " 999999 0 -999999 0 0 5", false},
      {Base(1, 1) + " 5 5 10 0", false},
  };
  double a2d[2] = {0, 0};
  for (const auto& c : aCases) {
    Cstring sText(c.sText.c_str());
    testing::internal::CaptureStdout();
    CGonioShadow o(sText, a2d);
    const std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.bRefused, sOut.find("WARNING goniometer shadow refused") != std::string::npos)
        << c.sText;
    EXPECT_EQ(!c.bRefused, o.bIsAvailable()) << c.sText;
    if (c.bRefused) {
      EXPECT_TRUE(o.m_daShadowInfo.empty());
      EXPECT_EQ(nullptr, o.m_poShadowGeometry);
      EXPECT_FALSE(o.bReadData(sText, a2d));
    }
  }
}

// A shape that would lie more than a thousand turns away cannot be placed:
// moving it fails at once instead of wrapping it back turn by turn.
TEST_F(ShadowTest, ShapesTooFarAwayCannotBePlaced) {
  double a2d[2] = {0, 0};
  Cstring sPoly((Base(0, 22.166667) + " 0 0 100 0 100 10").c_str());
  Cstring sRing((Base(1, 22.166667) + " 50 50 10 0").c_str());
  CGonioShadow oPoly(sPoly, a2d), oRing(sRing, a2d);
  ASSERT_TRUE(oPoly.bIsAvailable());
  ASSERT_TRUE(oRing.bIsAvailable());
  // The circle's X range is capped at 999999 on the far side, so a shift
  // that way always finds its turn.
  const struct {
    double dRotation;
    bool bPolygonPlaced, bCirclePlaced;
  } aCases[] = {{0.0, true, true},      {-360.0, true, true},      {-3.0e5, true, true},
                {-4.0e5, false, true},  {4.0e5, false, false},     {1.0e20, false, false},
                {-1.0e20, false, true}, {HUGE_VAL, false, false}};
  for (const auto& c : aCases) {
    EXPECT_EQ(c.bPolygonPlaced, oPoly.m_poShadowGeometry->bRotate(c.dRotation, 4600))
        << c.dRotation;
    EXPECT_EQ(c.bCirclePlaced, oRing.m_poShadowGeometry->bRotate(c.dRotation, 4600))
        << c.dRotation;
  }
}

// Reading an image with masks on ends for hostile shadow rows and scan
// rotations, erasing nothing it cannot place.
TEST_F(ShadowTest, ReadingWithMasksEndsOnHostileRows) {
  const struct {
    const char* pcRotation;
    std::string sShadow;
    const char* pcPixels;
  } aCases[] = {
      {"0 0", Base(0, 22.166667) + " 0 0 5 0 5 1 0 1", "00000.../......../"},  // applies
      {"0 1", Base(0, 22.166667) + " 1e20 0 1e20 10 1e20 5", "......../......../"},
      {"0 1", Base(1, 22.166667) + " -1e20 1 3 0", "......../......../"},
      {"1e20 1e20", Base(1, 22.166667) + " 2 1 3 0", "......../......../"},
      {"1e20 1e20", Base(0, 22.166667) + " 0 0 5 0 5 1 0 1", "......../......../"},
      {"-1e20 -1e20", Base(0, 22.166667) + " 0 0 5 0 5 1 0 1", "......../......../"},
      {"inf inf", Base(0, 22.166667) + " 0 0 5 0 5 1 0 1", "......../......../"},
      {"-inf inf", Base(0, 22.166667) + " 0 0 5 0 5 1 0 1", "......../......../"},
  };
  pomrix_test::TempDir oDir;
  for (const auto& c : aCases) {
    const std::string sName = oDir.file("shadow.img");
    {
      std::unique_ptr<Cimage> po(Ones(8, 2));
      Cimage_header& oH = po->m_oHeader;
      oH.nReplaceValue("CRYSTAL_GONIO_NUM_VALUES", 3);
      oH.nReplaceValue("CRYSTAL_GONIO_NAMES", "Omega Chi Phi");
      oH.nReplaceValue("CRYSTAL_GONIO_UNITS", "deg deg deg");
      oH.nReplaceValue("CRYSTAL_GONIO_VECTORS", "1 0 0 0 1 0 1 0 0");
      oH.nReplaceValue("CRYSTAL_GONIO_VALUES", "0 0 0");
      oH.nReplaceValue("SCAN_ROTATION", c.pcRotation);
      oH.nReplaceValue("CRYSTAL_GONIO_NUM_SHADOWS", 1);
      oH.nReplaceValue("CRYSTAL_GONIO_SHADOW_1", c.sShadow.c_str());
      testing::internal::CaptureStdout();
      ASSERT_EQ(0, po->nWrite(Cstring(sName.c_str())));
      testing::internal::GetCapturedStdout();
    }
    ScopedEnv oMask("POMRIX_IMAGE_APPLYMASK", "1");
    testing::internal::CaptureStdout();
    Cimage oImage(Cstring(sName.c_str()));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(oImage.bIsAvailable()) << c.pcRotation;
    EXPECT_EQ(c.pcPixels, Zeros(oImage)) << c.pcRotation;
  }
}

}  // namespace

namespace {

void vSet(Cimage_header& oH, const char* pcKey, const char* pcValue) {
  oH.nReplaceValue(Cstring(pcKey), Cstring(pcValue));
}

// Detector D1_ at 250 mm, a three-axis crystal goniometer and a scan.
void vExperiment(Cimage_header& oH, bool bCrystal, bool bScan) {
  vSet(oH, "DETECTOR_NAMES", "D1_");
  vSet(oH, "D1_GONIO_NUM_VALUES", "6");
  vSet(oH, "D1_GONIO_NAMES", "RotZ RotX RotY TransX TransY Distance");
  vSet(oH, "D1_GONIO_UNITS", "deg deg deg mm mm mm");
  vSet(oH, "D1_GONIO_VECTORS", "0 0 1 1 0 0 0 1 0 1 0 0 0 1 0 0 0 -1");
  vSet(oH, "D1_GONIO_VALUES", "0 0 0 0 0 250");
  vSet(oH, "D1_SPATIAL_DISTORTION_TYPE", "Simple_spatial");
  vSet(oH, "D1_SPATIAL_DISTORTION_INFO", "2 1 0.1 0.1");
  vSet(oH, "D1_DETECTOR_DIMENSIONS", "4 2");
  vSet(oH, "D1_DETECTOR_SIZE", "0.4 0.2");
  if (bCrystal) {
    vSet(oH, "CRYSTAL_GONIO_NUM_VALUES", "3");
    vSet(oH, "CRYSTAL_GONIO_NAMES", "Omega Chi Phi");
    vSet(oH, "CRYSTAL_GONIO_UNITS", "deg deg deg");
    vSet(oH, "CRYSTAL_GONIO_VECTORS", "1 0 0 0 1 0 1 0 0");
    vSet(oH, "CRYSTAL_GONIO_VALUES", "0 0 0");
  }
  if (bScan) {
    vSet(oH, "SCAN_TEMPLATE", "/d/s_???.img");
    vSet(oH, "SCAN_SEQ_INFO", "1 1 1");
    vSet(oH, "SCAN_ROTATION", "0 0 1 0 0 0 0 0 0 0");
  }
}

TEST_F(ShadowTest, ReadGonioAndTheDistanceLimit) {
  std::vector<std::unique_ptr<ScopedEnv>> vecEnv;
  for (const char* pc : {"D1_GONIO_NUM_VALUES", "D1_GONIO_NAMES", "D1_GONIO_UNITS",
                         "D1_GONIO_VECTORS", "D1_GONIO_VALUES", "D1_GONIO_KEY",
                         "D1_SPATIAL_DISTORTION_TYPE", "D1_SPATIAL_DISTORTION_INFO",
                         "D1_DETECTOR_DIMENSIONS", "D1_DETECTOR_SIZE", "D1_DETECTOR_KEY",
                         "D1_NONUNF_TYPE", "SCAN_TEMPLATE", "SCAN_SEQ_INFO", "SCAN_KEY"})
    vecEnv.emplace_back(new ScopedEnv(pc, nullptr));
  testing::internal::CaptureStdout();
  {
    Cimage_header oH;
    oH.vSetState(eImage_header_unknown_state);
    CGonioMask o;
    EXPECT_EQ(1, o.nReadGonio(oH));
    EXPECT_EQ(nullptr, o.m_poDetector);
  }
  {
    Cimage_header oH;
    vExperiment(oH, false, true);
    CGonioMask o;
    EXPECT_EQ(1, o.nReadGonio(oH));
    EXPECT_NE(nullptr, o.m_poDetector);  // kept, deleted with the mask
    EXPECT_NE(nullptr, o.m_poCrysGonio);
    EXPECT_EQ(nullptr, o.m_poScan);
  }
  {
    Cimage_header oH;
    vExperiment(oH, true, false);
    CGonioMask o;
    EXPECT_EQ(1, o.nReadGonio(oH));
    EXPECT_NE(nullptr, o.m_poScan);
    EXPECT_EQ(nullptr, o.m_pcMask);
  }
  // All there: the detector's distance decides the distance limits.
  std::unique_ptr<Cimage> po(Ones(4, 2));
  vExperiment(po->m_oHeader, true, true);
  vSet(po->m_oHeader, "CRYSTAL_GONIO_NUM_SHADOWS", "2");
  // Open limits but the distance: 0 to 200 mm, then 200 to 300 mm.
  vSet(po->m_oHeader, "CRYSTAL_GONIO_SHADOW_1",
       "0 -999 999 -999 999 -999 999 0 0 0 200 -999 999 0.1 0.1 0 0 1 0 1 1 0 1");
  vSet(po->m_oHeader, "CRYSTAL_GONIO_SHADOW_2",
       "0 -999 999 -999 999 -999 999 0 0 200 300 -999 999 0.1 0.1 3 0 4 0 4 1 3 1");
  CGonioMask o;
  EXPECT_EQ(0, o.nInitShadows(po.get()));
  EXPECT_EQ(nullptr, o.m_pcMask);  // the shadows use no mask array
  EXPECT_FLOAT_EQ(250.0f, static_cast<float>(o.m_dDetDistance));
  EXPECT_EQ(0.0, o.m_dDetSwing);
  EXPECT_EQ(2u, o.m_vpShadows.size());
  EXPECT_EQ(0, o.nMaskShadows(po.get()));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ("...0/..../", Zeros(*po));  // only the second shadow applies
}

// The shadows' values of one masked read share one budget: 300 shadows
// whose values name a variable of 64 KiB pass it, with one warning for the
// read. The program's lookups after the read expand the values, and the
// next read has a budget of its own.
TEST_F(ShadowTest, MaskedReadsBoundTheirShadowsValuesEachOnItsOwn) {
  std::vector<std::unique_ptr<ScopedEnv>> vecShadowKeys;
  for (int n = 1; n <= 300; ++n)
    vecShadowKeys.emplace_back(
        new ScopedEnv(("CRYSTAL_GONIO_SHADOW_" + std::to_string(n)).c_str(), nullptr));
  // One number and blanks: a description too short to build a shape.
  const std::string sValue = "1" + std::string(65535, ' ');
  ScopedEnv oValue("PXS_SHADOW", sValue.c_str());
  pomrix_test::TempDir oDir;
  const std::string sName = oDir.file("shadows.img");
  {
    std::unique_ptr<Cimage> po(Ones(8, 2));
    vShadowHeader(po->m_oHeader, "0 0", 300);
    for (int n = 1; n <= 300; ++n)
      po->m_oHeader.nReplaceValue(Cstring(("CRYSTAL_GONIO_SHADOW_" + std::to_string(n)).c_str()),
                                  "$(PXS_SHADOW)");
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, po->nWrite(Cstring(sName.c_str())));
    testing::internal::GetCapturedStdout();
  }
  const std::string sSpent =
      "WARNING in sTransSymbol: the values substituted into this header pass 16777216 bytes";
  ScopedEnv oMask("POMRIX_IMAGE_APPLYMASK", "1");
  for (int nRead = 0; nRead < 2; ++nRead) {
    testing::internal::CaptureStdout();
    Cimage oImage(Cstring(sName.c_str()));
    const std::string sOut = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(oImage.bIsAvailable());
    const size_t nAt = sOut.find(sSpent);
    EXPECT_NE(std::string::npos, nAt) << nRead;
    EXPECT_EQ(std::string::npos, sOut.find(sSpent, nAt + 1)) << nRead;
    int nExpanded = 0;
    for (int n = 1; n <= 300; ++n) {
      Cstring s;
      oImage.m_oHeader.nGetValue(Cstring(("CRYSTAL_GONIO_SHADOW_" + std::to_string(n)).c_str()),
                                 &s);
      nExpanded += std::string(s.string()) == sValue;
    }
    EXPECT_EQ(300, nExpanded) << nRead;
  }
}

}  // namespace
