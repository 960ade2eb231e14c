// Goniometer shadows erased over a sweep of rotations: the pixels erased,
// the warnings given once for a sweep, and the wrap around the turn,
// checked against the erase at every whole degree, pixel by pixel, as the
// shadows define it.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "CGonioMask.h"
#include "CGonioShadow.h"
#include "Cimage.h"
#include "test_support.h"

using pomrix_test::ScopedEnv;

namespace {

// ---------------------------------------------------------------------------
// The definition: at every whole degree from the start to the end (ten
// turns at most) where the rotation limits admit it, move the shape, wrap
// it, and test every pixel of its box.
// ---------------------------------------------------------------------------

int nDefTrunc(double d) {
  if (!(d == d)) return 0;
  if (d >= 2147483647.0) return 2147483647;
  if (d <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int>(d);
}

int nDefClamp(int n, int nDim) {
  if (n >= nDim) n = nDim - 1;
  if (n < 0) n = 0;
  return n;
}

bool bDefWrapOffset(double dPixelsPerDegree, double dScale, double dImageWidth, double dLo,
                    double dHi, double* pdOffset) {
  *pdOffset = 0.0;
  if (!std::isfinite(dLo) || !std::isfinite(dHi)) return false;
  if (!(dPixelsPerDegree > 20.0 && dPixelsPerDegree < 23.0)) return true;
  const double dW = 7980.0 * dScale;
  const double dU = 4600.0 * dScale;
  double dE = (dImageWidth == 2800.0 * dScale) ? -1800.0 * dScale : 0.0;
  if (!(dW > 0.0) || !std::isfinite(dW)) {
    *pdOffset = dE;
    return true;
  }
  const double dFar = std::fabs(dLo) > std::fabs(dHi) ? std::fabs(dLo) : std::fabs(dHi);
  if (dFar / dW > 1000.0) return false;
  while (dLo < 0.0 && dHi < 0.0) {
    dE += dW;
    dLo += dW;
    dHi += dW;
  }
  double dD = 0.0;
  while (dLo >= dU && dHi >= dU) {
    dD -= dW;
    dLo -= dW;
    dHi -= dW;
  }
  *pdOffset = dE + dD;
  return true;
}

// A shape as the definition holds it, copied from a built shadow.
struct tDefShape {
  bool bCircle = false;
  double dOmega = 0, dPpd = 0, dScale = 1;
  std::vector<double> vecX, vecY, vecRotX;
  double dCX = 0, dCY = 0, dRotCX = 0, dInner = 0, dOuter = 0;

  explicit tDefShape(const CGonioShadowGeometry& o)
      : dOmega(o.m_dOmegaOffset), dPpd(o.m_dPixelsPerDegree), dScale(o.m_dPixelScaleFactor_0) {
    if (auto* poP = dynamic_cast<const CPolygonGonioShadowGeometry*>(&o)) {
      vecX.assign(poP->m_pdVertice_X_Coords, poP->m_pdVertice_X_Coords + poP->m_nNumberOfVertices);
      vecY.assign(poP->m_pdVertice_Y_Coords, poP->m_pdVertice_Y_Coords + poP->m_nNumberOfVertices);
      vecRotX = vecX;
    } else {
      auto* poC = dynamic_cast<const CCircularGonioShadowGeometry*>(&o);
      bCircle = true;
      dCX = dRotCX = poC->m_dCenter_X_Coord;
      dCY = poC->m_dCenter_Y_Coord;
      dInner = poC->m_dInnerRadius;
      dOuter = poC->m_dOuterRadius;
    }
  }

  bool bRotate(double dRotation, double dWidth) {
    const double dShift = (dOmega - dRotation) * dPpd * dScale;
    double dLo = 999999.0, dHi = -999999.0, dOffset = 0.0;
    if (bCircle) {
      dRotCX = dCX + dShift;
      dHi = dRotCX;
      if (dHi > 999999.0) dHi = 999999.0;
      dLo = dHi - dInner;
      if (!bDefWrapOffset(dPpd, dScale, dWidth, dLo, dHi, &dOffset)) return false;
      dRotCX += dOffset;
      return true;
    }
    for (size_t i = 0; i < vecX.size(); i++) {
      vecRotX[i] = vecX[i] + dShift;
      if (vecRotX[i] < dLo) dLo = vecRotX[i];
      if (vecRotX[i] > dHi) dHi = vecRotX[i];
    }
    if (!bDefWrapOffset(dPpd, dScale, dWidth, dLo, dHi, &dOffset)) return false;
    if (dOffset != 0.0)
      for (double& d : vecRotX) d += dOffset;
    return true;
  }

  void vErase(Cimage& oImage) {
    const int nDim0 = oImage.nGetDimension(0), nDim1 = oImage.nGetDimension(1);
    if (!bCircle) {
      double dX0 = 999999.0, dX1 = -999999.0, dY0 = 999999.0, dY1 = -999999.0;
      for (size_t i = 0; i < vecX.size(); i++) {
        if (vecRotX[i] < dX0) dX0 = vecRotX[i];
        if (vecRotX[i] > dX1) dX1 = vecRotX[i];
        if (vecY[i] < dY0) dY0 = vecY[i];
        if (vecY[i] > dY1) dY1 = vecY[i];
      }
      const int nX0 = nDefClamp(nDefTrunc(dX0), nDim0), nX1 = nDefClamp(nDefTrunc(dX1), nDim0);
      const int nY0 = nDefClamp(nDefTrunc(dY0), nDim1), nY1 = nDefClamp(nDefTrunc(dY1), nDim1);
      if (nDim0 <= 0 || nDim1 <= 0) return;
      for (int nY = nY0; nY <= nY1; nY++)
        for (int nX = nX0; nX <= nX1; nX++)
          if (nPointInPolygon(static_cast<int>(vecX.size()), vecRotX.data(), vecY.data(), nX, nY))
            (oImage.*oImage.prnSetPixel)(nX, nY, 0.0f);
      return;
    }
    const int nI = nDefTrunc(dInner), nO = nDefTrunc(dOuter);
    const int nCX = nDefTrunc(dRotCX), nCY = nDefTrunc(dCY);
    if (nDim0 > 0 && nDim1 > 0) {
      const int64_t nReach = static_cast<int64_t>(nO) + 1;
      auto bound = [](int64_t n, int nDim) {
        if (n >= nDim) n = nDim - 1;
        if (n < 0) n = 0;
        return static_cast<int>(n);
      };
      const int nY0 = bound(nCY - nReach, nDim1), nY1 = bound(nCY + nReach, nDim1);
      const int nX0 = bound(nCX - nReach, nDim0), nX1 = bound(nCX + nReach, nDim0);
      const double dI2 = static_cast<double>(nI) * nI, dO2 = static_cast<double>(nO) * nO;
      for (int nY = nY0; nY <= nY1; nY++) {
        for (int nX = nX0; nX <= nX1; nX++) {
          const double dDX = nX + 0.5 - dRotCX;
          const double dDY = nY + 0.5 - dCY;
          const double dD2 = dDX * dDX + dDY * dDY;
          if (dI2 <= dD2 && dD2 <= dO2) (oImage.*oImage.prnSetPixel)(nX, nY, 0.0f);
        }
      }
    }
    (oImage.*oImage.prnSetPixel)(nCX, nCY, 0.0f);
  }
};

// The definition's sweep of one shadow over [dStart, dEnd].
void vDefSweep(CGonioShadow& oShadow, double dStart, double dEnd, Cimage& oImage) {
  tDefShape oShape(*oShadow.m_poShadowGeometry);
  const double dWidth = oImage.nGetDimension(0);
  for (long k = 0; k < 3601 && dStart + static_cast<double>(k) <= dEnd; k++) {
    const double dR = dStart + static_cast<double>(k);
    if (!oShadow.bIsHardwareLimitsApply(dR, 1)) continue;
    if (oShape.bRotate(dR, dWidth)) oShape.vErase(oImage);
  }
}

// ---------------------------------------------------------------------------

class ShadowSweepTest : public ::testing::Test {
 protected:
  ShadowSweepTest() {
    for (const char* pc :
         {"CRYSTAL_GONIO_NUM_SHADOWS", "CRYSTAL_GONIO_SHADOW_1", "CRYSTAL_GONIO_SHADOW_2",
          "CRYSTAL_GONIO_SHADOW_3", "CRYSTAL_GONIO_SHADOW_4", "CRYSTAL_GONIO_SHADOW_5",
          "CRYSTAL_GONIO_SHADOW_6", "CRYSTAL_GONIO_VALUES", "CRYSTAL_GONIO_NAMES",
          "CRYSTAL_GONIO_NUM_VALUES", "CRYSTAL_GONIO_UNITS", "CRYSTAL_GONIO_VECTORS",
          "CRYSTAL_GONIO_KEY", "SCAN_ROTATION", "DETECTOR_NAMES", "D_DETECTOR_DIMENSIONS",
          "D_DETECTOR_SIZE", "POMRIX_IMAGE_APPLYMASK"})
      m_vecEnv.emplace_back(new ScopedEnv(pc, nullptr));
  }
  std::vector<std::unique_ptr<ScopedEnv>> m_vecEnv;
};

Cimage* poOnes(int nDim0, int nDim1, eImage_data_types eType = eImage_uI2) {
  Cimage* po = new Cimage(nDim0, nDim1, eType, Cstring("mem"));
  for (int y = 0; y < nDim1; y++)
    for (int x = 0; x < nDim0; x++) (po->*po->prnSetPixel)(x, y, 1.0f);
  return po;
}

// A header the mask reads: crystal goniometer at 0, the rotation, one
// shadow, and a detector pixel size when given.
void vHeader(Cimage_header& oH, const std::string& sRotation, const std::string& sShadow,
             const char* pcDimensions = nullptr, const char* pcSize = nullptr) {
  oH.nReplaceValue("CRYSTAL_GONIO_NUM_VALUES", 3);
  oH.nReplaceValue("CRYSTAL_GONIO_NAMES", "Omega Chi Phi");
  oH.nReplaceValue("CRYSTAL_GONIO_UNITS", "deg deg deg");
  oH.nReplaceValue("CRYSTAL_GONIO_VECTORS", "1 0 0 0 1 0 1 0 0");
  oH.nReplaceValue("CRYSTAL_GONIO_VALUES", "0 0 0");
  oH.nReplaceValue("SCAN_ROTATION", sRotation.c_str());
  oH.nReplaceValue("CRYSTAL_GONIO_NUM_SHADOWS", 1);
  oH.nReplaceValue("CRYSTAL_GONIO_SHADOW_1", sShadow.c_str());
  if (pcDimensions != nullptr) {
    oH.nReplaceValue("DETECTOR_NAMES", "D_");
    oH.nReplaceValue("D_DETECTOR_DIMENSIONS", pcDimensions);
    oH.nReplaceValue("D_DETECTOR_SIZE", pcSize);
  }
}

std::string sPixels(Cimage& o) {
  std::string s;
  for (int y = 0; y < o.nGetDimension(1); y++) {
    for (int x = 0; x < o.nGetDimension(0); x++) s += (o.*o.prfGetPixel)(x, y) != 0.0f ? '.' : '0';
    s += '/';
  }
  return s;
}

long lErased(Cimage& o) {
  long l = 0;
  for (int y = 0; y < o.nGetDimension(1); y++)
    for (int x = 0; x < o.nGetDimension(0); x++) l += (o.*o.prfGetPixel)(x, y) == 0.0f ? 1 : 0;
  return l;
}

std::string sNumber(double d) {
  std::ostringstream o;
  o.precision(17);
  o << d;
  return o.str();
}

struct tCase {
  int nDim0, nDim1;
  std::string sRotation, sShadow;
  const char* pcDimensions = nullptr;
  const char* pcSize = nullptr;
};

// Masks an image of the case with the library and with the definition;
// the pixel maps of both.
void vBoth(const tCase& c, std::string* psMask, std::string* psDefinition,
           long* plErased = nullptr) {
  std::unique_ptr<Cimage> po(poOnes(c.nDim0, c.nDim1));
  vHeader(po->m_oHeader, c.sRotation, c.sShadow, c.pcDimensions, c.pcSize);
  std::unique_ptr<Cimage> poDef(poOnes(c.nDim0, c.nDim1));
  CGonioMask oMask, oDefMask;
  testing::internal::CaptureStdout();
  oMask.nInitShadows(po.get());
  oMask.nMaskShadows(po.get());
  oDefMask.nInitShadows(po.get());
  double a2dRot[2] = {0, 0};
  po->m_oHeader.nGetWholeArray(Cstring("SCAN_ROTATION"), 2, a2dRot);
  if (!oDefMask.m_vpShadows.empty() && oDefMask.m_vpShadows[0]->bIsAvailable())
    vDefSweep(*oDefMask.m_vpShadows[0], a2dRot[0], a2dRot[1], *poDef);
  testing::internal::GetCapturedStdout();
  *psMask = sPixels(*po);
  *psDefinition = sPixels(*poDef);
  if (plErased != nullptr) *plErased = lErased(*po);
}

// The base values of a description: type, rotation limits, open chi, phi,
// distance and swing limits, omega offset, pixels per degree and reference
// pixel size.
std::string sBase(int nType, const std::string& sRotLimits, double dOmega, double dPpd,
                  double dRef) {
  return std::to_string(nType) + " " + sRotLimits + " -999 999 -999 999 " + sNumber(dOmega) + " " +
         sNumber(dPpd) + " 0 1000 -999 999 " + sNumber(dRef) + " " + sNumber(dRef);
}

// ---------------------------------------------------------------------------

// Random polygons and circles against the definition: vertices on pixels
// and between them, level edges, self-crossing outlines, shapes partly or
// wholly outside the image, rotations of up to several turns (and beyond
// the ten-turn bound), rotation limits that admit part of the sweep, shift
// rates slow, fast, negative and in the wrapping band (on an image of the
// width that gets the extra offset too), reference pixels of other sizes.
TEST_F(ShadowSweepTest, EveryShapeErasesThePixelsOfEveryStep) {
  std::mt19937 oRandom(20260601);
  const int nCases = 2400;
  auto dUniform = [&](double dLo, double dHi) {
    return std::uniform_real_distribution<double>(dLo, dHi)(oRandom);
  };
  auto nPick = [&](int n) { return static_cast<int>(oRandom() % static_cast<unsigned>(n)); };
  const double adRates[] = {0, 1, -1, 0.5, -0.25, 0.1, 2, 3.7, -1.3, 0.05, 7, -0.6};
  const double adWrapRates[] = {22.166667, 21, 20.5, 22.9, 22, 21.3333, 22.1666};
  int nWrapped = 0, nCircles = 0, nLong = 0;
  long lErasedAll = 0;
  for (int nCase = 0; nCase < nCases; ++nCase) {
    tCase c;
    const bool bCircle = nPick(3) == 0;
    // Rotation: mostly up to a turn, some of several turns on small images,
    // a few beyond the bound on tiny ones.
    const int nKind = nPick(20);
    long lSteps = nKind < 14 ? nPick(400) : nKind < 19 ? 400 + nPick(1500) : 3500 + nPick(300);
    if (nKind >= 14) ++nLong;
    const int nArea = nKind < 14 ? 1500 : nKind < 19 ? 150 : 40;
    c.nDim0 = 1 + nPick(nPick(4) == 0 ? 3 : 48);
    c.nDim1 = 1 + nPick(std::max(1, std::min(40, nArea / c.nDim0)));
    double dStart = nPick(2) ? nPick(1441) - 720 : dUniform(-720, 720);
    if (nPick(8) == 0) dStart = std::floor(dStart) + 0.5;
    c.sRotation = sNumber(dStart) + " " + sNumber(dStart + lSteps + (nPick(3) == 0 ? 0.25 : 0.0));
    std::string sLimits = "-999 999";
    if (nPick(4) == 0) {
      double a = nPick(721) - 360, b = nPick(721) - 360;
      sLimits = sNumber(std::min(a, b)) + " " + sNumber(std::max(a, b));
    }
    // Shift rate and scale: the wrapping band on a scale of a hundredth
    // (period 79.8 pixels; an image 28 wide gets the extra offset).
    const bool bWrap = nPick(4) == 0;
    double dRate =
        bWrap ? adWrapRates[nPick(7)] : (nPick(3) == 0 ? dUniform(-4, 4) : adRates[nPick(12)]);
    if (bWrap && nPick(3) == 0) dRate = -dRate;  // outside the band: no wrap
    double dRef = 1.0;
    if (bWrap) {
      dRef = 0.01;
      if (nPick(3) == 0) c.nDim0 = 28;
      if (nPick(5) == 0) dRef = 0.0123;
    } else if (nPick(3) == 0) {
      const double adRefs[] = {0.5, 2, 0.37, 1.5, 0.1};
      dRef = adRefs[nPick(5)];
    }
    const bool bWholePixels = dRef == 1.0 && nPick(2) == 0;
    // Omega offset, then the outline placed near the image for a rotation
    // inside the sweep (in reference pixels).
    const double dOmega = nPick(2) ? nPick(801) - 400 : dUniform(-400, 400);
    const double dAt = dStart + dUniform(0, static_cast<double>(lSteps));
    const double dShiftAt = (dOmega - dAt) * dRate;  // reference pixels
    auto dRefX = [&](double dImageX) {
      double d = dImageX / dRef - (bWrap ? dUniform(-9000, 9000) : dShiftAt);
      return bWholePixels ? std::round(d) : d;
    };
    auto dRefY = [&](double dImageY) {
      const double d = dImageY / dRef;
      return bWholePixels || nPick(3) == 0 ? std::round(d) : d;
    };
    std::string sShape;
    if (bCircle) {
      ++nCircles;
      const double dR1 = nPick(3) == 0 ? 0 : dUniform(0, 25) / dRef;
      const double dR2 = nPick(6) == 0 ? dR1 + dUniform(0.05, 1.5) / dRef : dUniform(0, 30) / dRef;
      sShape = " " + sNumber(dRefX(dUniform(-10, c.nDim0 + 10))) + " " +
               sNumber(dRefY(dUniform(-10, c.nDim1 + 10))) + " " +
               sNumber(bWholePixels ? std::round(dR1) : dR1) + " " +
               sNumber(bWholePixels ? std::round(dR2) : dR2);
    } else {
      const int nVertices = 3 + nPick(9);
      // Some outlines reach far beyond the image on both sides.
      const bool bWide = nPick(8) == 0;
      const double dX0 = bWide ? dUniform(-300, 0) : dUniform(-8, c.nDim0 + 4);
      const double dSpan = bWide ? dUniform(300, 600) : dUniform(0.3, c.nDim0 + 12);
      const double dBase = dRefX(0);  // one placement for the whole outline
      double dY = 0;
      for (int i = 0; i < nVertices; ++i) {
        const double dImageX = dX0 + dUniform(0, dSpan);
        const double dX = bWholePixels ? std::round(dBase + dImageX) : dBase + dImageX / dRef;
        if (i == 0 || nPick(4) != 0) dY = dRefY(dUniform(-6, c.nDim1 + 6));  // else a level edge
        sShape += " " + sNumber(dX) + " " + sNumber(dY);
      }
    }
    if (nPick(10) == 0) {
      c.pcDimensions = "1000 1000";
      c.pcSize = nPick(2) ? "1000 1000" : "500 500";  // image pixels of 1 or 0.5 mm
    }
    c.sShadow = sBase(bCircle ? 1 : 0, sLimits, dOmega, dRate, dRef) + sShape;
    if (bWrap) ++nWrapped;
    std::string sMask, sDefinition;
    long lErasedHere = 0;
    vBoth(c, &sMask, &sDefinition, &lErasedHere);
    lErasedAll += lErasedHere;
    ASSERT_EQ(sDefinition, sMask) << "case " << nCase << ": " << c.nDim0 << " x " << c.nDim1
                                  << ", rotation " << c.sRotation << ", shadow " << c.sShadow;
  }
  // The cases reach what they are meant to.
  EXPECT_GT(nWrapped, 400);
  EXPECT_GT(nCircles, 600);
  EXPECT_GT(nLong, 500);
  EXPECT_GT(lErasedAll, 100000);
}

// Outlines of many teeth narrower than the shift of one step, whose copies
// stay apart and make many ranges in a row, against the definition.
TEST_F(ShadowSweepTest, TeethNarrowerThanAStepEraseAsEachStepDoes) {
  std::mt19937 oRandom(5);
  auto dUniform = [&](double dLo, double dHi) {
    return std::uniform_real_distribution<double>(dLo, dHi)(oRandom);
  };
  for (int nCase = 0; nCase < 24; ++nCase) {
    tCase c;
    c.nDim0 = 60 + static_cast<int>(oRandom() % 100);
    c.nDim1 = 3;
    const int nEdges = 2 * (10 + static_cast<int>(oRandom() % 20));
    const double dPitch = dUniform(1.5, 4), dTooth = dUniform(0.1, 1.2);
    std::string sShape;
    for (int i = 0; i < nEdges; ++i)
      sShape += " " + sNumber((i / 2) * dPitch + (i % 2) * dTooth) + " " + (i % 4 < 2 ? "-1" : "5");
    c.sRotation = "0 " + std::to_string(100 + oRandom() % 300);
    c.sShadow = sBase(0, "-999 999", 0, dUniform(1.3, 6) * (nCase % 2 ? 1 : -1), 1) + sShape;
    std::string sMask, sDefinition;
    long lErasedHere = 0;
    vBoth(c, &sMask, &sDefinition, &lErasedHere);
    ASSERT_EQ(sDefinition, sMask) << c.nDim0 << " rotation " << c.sRotation << ", shadow "
                                  << c.sShadow;
    EXPECT_GT(lErasedHere, 0) << c.sShadow;
  }
}

// Two crossings of a row that differ only by rounding: the edge from
// (0, 2.9) to (5, 2) meets row 2 at 5.000000000000001 (the product and the
// quotient of its slope round), the vertical edge at 5, so the step erase
// finds the pixel just between them inside, at the shifts whose sums keep
// that difference.  The sweep erases the same pixels.
TEST_F(ShadowSweepTest, CrossingsApartByRoundingOnlyEraseAsEachStepDoes) {
  tCase c{10, 8, "-2 5", sBase(0, "-999 999", 0, 1, 1) + " 5 6 5 2 0 2.9 0 6"};
  std::string sMask, sDefinition;
  vBoth(c, &sMask, &sDefinition);
  EXPECT_EQ(sDefinition, sMask);
  // Row 2 holds the pixels of the rounding.
  EXPECT_NE(std::string::npos, sDefinition.substr(2 * 11, 10).find('0')) << sDefinition;
}

// Wrapping around the turn: the counts from the quotients give the offsets
// of the loops that add and subtract the period, for ranges at and near
// the sums that decide the counts, on scales that round the period, for
// the image width that gets the extra offset.
TEST_F(ShadowSweepTest, WrapOffsetsAreThoseOfThePeriodAddedTurnByTurn) {
  std::mt19937 oRandom(7);
  auto dUniform = [&](double dLo, double dHi) {
    return std::uniform_real_distribution<double>(dLo, dHi)(oRandom);
  };
  const double adScales[] = {1.0, 0.01, 0.0123, 1.0 / 3.0, 2.5, 0.1, 7.0};
  const double adRates[] = {22.166667, 21.0, 19.5, 23.0};
  long lCases = 0;
  for (const double dScale : adScales) {
    const double dW = 7980.0 * dScale, dU = 4600.0 * dScale;
    for (const double dWidth : {4600.0, 2800.0 * dScale}) {
      for (const double dRate : adRates) {
        CShadowWrap oWrap(dRate, dScale, dWidth);
        for (int i = 0; i < 3000; ++i) {
          // Ends at or next to a whole number of periods from 0 or from U,
          // or anywhere within a thousand turns and beyond.
          const double dTurns = std::floor(dUniform(-1002, 1002));
          double dLo;
          switch (i % 4) {
            case 0:
              dLo = dTurns * dW;
              break;
            case 1:
              dLo = dU + dTurns * dW;
              break;
            case 2:
              dLo = std::nextafter(dTurns * dW, (i & 8) ? HUGE_VAL : -HUGE_VAL);
              break;
            default:
              dLo = dUniform(-1.01e3, 1.01e3) * dW;
              break;
          }
          const double dHi = (i % 3 == 0) ? dLo : dLo + dUniform(0, 2 * dW);
          double dWant = 0, dGot = 0;
          const bool bWant = bDefWrapOffset(dRate, dScale, dWidth, dLo, dHi, &dWant);
          const bool bGot = oWrap.bOffset(dLo, dHi, &dGot);
          ASSERT_EQ(bWant, bGot) << dLo << " " << dHi << " scale " << dScale;
          ASSERT_EQ(dWant, dGot) << sNumber(dLo) << " " << sNumber(dHi) << " scale " << dScale;
          ++lCases;
        }
      }
    }
  }
  EXPECT_EQ(7L * 2 * 4 * 3000, lCases);
}

// A rotation of two turns erases the positions of both: a block 10 pixels
// wide and 64 rows high moving a pixel a degree covers 370 columns over 0
// to 360 degrees (23,680 pixels) and 730 over 0 to 720 (46,720).
TEST_F(ShadowSweepTest, TwoTurnsEraseThePositionsOfBoth) {
  for (const auto& oTurns : {std::make_pair("0 360", 23680L), std::make_pair("0 720", 46720L)}) {
    tCase c{800, 64, oTurns.first, sBase(0, "-999 999", 0, -1, 1) + " 0 0 10 0 10 64 0 64"};
    std::string sMask, sDefinition;
    long lErasedHere = 0;
    vBoth(c, &sMask, &sDefinition, &lErasedHere);
    EXPECT_EQ(sDefinition, sMask);
    EXPECT_EQ(oTurns.second, lErasedHere) << oTurns.first;
  }
}

// The messages of a sweep come once: one for a run of angles outside -360
// to 360 (a single angle keeps its own message), with the count of the
// other runs, one warning for an image of other than two-byte pixels
// however many steps erase a polygon.
TEST_F(ShadowSweepTest, MessagesOfASweepComeOnce) {
  const struct {
    const char* pcRotation;
    bool bFloat;
    std::string sOut;
  } aCases[] = {
      {"-400 -398", false, "\nInvalid shadow angle values -400 to -398\n"},
      {"-361 -359", false, "\nInvalid shadow angle value-361\n"},
      {"359 362", false, "\nInvalid shadow angle values 361 to 362\n"},
      {"-362 362", false,
       "\nInvalid shadow angle values -362 to -361\n"
       "... and 1 more like it: Invalid shadow angle values -362 to -361\n"},
      {"0 359", false, ""},
      {"0 720", true,
       "\nInvalid shadow angle values 361 to 720\nWARNING! Erasing a polygon in non-two-byte "
       "pixels!\n"},
  };
  for (const auto& c : aCases) {
    std::unique_ptr<Cimage> po(poOnes(8, 4, c.bFloat ? eImage_realIEEE : eImage_uI2));
    vHeader(po->m_oHeader, c.pcRotation, sBase(0, "-999 999", 0, 0, 1) + " 1 1 3 1 3 3");
    CGonioMask oMask;
    testing::internal::CaptureStdout();
    oMask.nInitShadows(po.get());
    EXPECT_EQ(0, oMask.nMaskShadows(po.get()));
    // The lines of the sweep (the goniometer reader writes its own).
    std::istringstream oOut(testing::internal::GetCapturedStdout());
    std::string sLine, sSweep, sBefore;
    while (std::getline(oOut, sLine)) {
      if (sLine.find("Invalid shadow angle") == 0 || sLine.find("WARNING! Erasing") == 0 ||
          sLine.find("... and") == 0)
        sSweep += (sLine[0] == 'I' && sBefore.empty() ? "\n" : "") + sLine + "\n";
      sBefore = sLine;
    }
    EXPECT_EQ(c.sOut, sSweep) << c.pcRotation;
    EXPECT_EQ("......../.00...../..0...../......../", sPixels(*po)) << c.pcRotation;
  }
}

// A reference pixel more than 100000 times the image's (either way of
// the pixel, or both) builds no shape: the shadow is refused with a
// message and erases nothing; 100000 itself is accepted.
TEST_F(ShadowSweepTest, ScalesFarBeyondAnyPixelSizesAreRefused) {
  const struct {
    double dRef;
    double a2dPixel[2];
    bool bRefused;
  } aCases[] = {{1.0, {1e-5, 1e-5}, false}, {1.0, {0.9e-5, 1.0}, true},
                {1.0, {1.0, 0.9e-5}, true}, {2000.0, {0.001, 0.001}, true},
                {-2e5, {1.0, 1.0}, true},   {1.0, {0.0, 0.0}, false}};
  for (const auto& c : aCases) {
    Cstring sText((sBase(0, "-999 999", 0, 0, c.dRef) + " 1 1 3 1 3 3").c_str());
    double a2d[2] = {c.a2dPixel[0], c.a2dPixel[1]};
    testing::internal::CaptureStdout();
    CGonioShadow o(sText, a2d);
    const std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.bRefused, sOut.find("WARNING goniometer shadow refused, pixel scale factor") == 0)
        << c.dRef << " " << sOut;
    EXPECT_EQ(!c.bRefused, o.bIsAvailable()) << c.dRef;
    EXPECT_FALSE(o.m_daShadowInfo.empty());
  }
}

}  // namespace

namespace {

// Masks an image of nDim0 x nDim1 pixels with the shadows given, with the
// library and (when psDefinition is given) with the definition applied to
// each shadow in turn; the pixel maps of both, and what the library's mask
// wrote.
void vBothOfMany(int nDim0, int nDim1, const std::string& sRotation,
                 const std::vector<std::string>& vecShadows, std::string* psMask,
                 std::string* psDefinition, std::string* psOut = nullptr) {
  std::unique_ptr<Cimage> po(poOnes(nDim0, nDim1));
  vHeader(po->m_oHeader, sRotation, vecShadows[0]);
  po->m_oHeader.nReplaceValue("CRYSTAL_GONIO_NUM_SHADOWS", static_cast<int>(vecShadows.size()));
  for (size_t i = 1; i < vecShadows.size(); ++i)
    po->m_oHeader.nReplaceValue(Cstring("CRYSTAL_GONIO_SHADOW_") + Cstring(static_cast<int>(i + 1)),
                                vecShadows[i].c_str());
  std::unique_ptr<Cimage> poDef(poOnes(nDim0, nDim1));
  CGonioMask oMask, oDefMask;
  testing::internal::CaptureStdout();
  oMask.nInitShadows(po.get());
  oMask.nMaskShadows(po.get());
  const std::string sOut = testing::internal::GetCapturedStdout();
  *psMask = sPixels(*po);
  if (psOut != nullptr) *psOut = sOut;
  if (psDefinition == nullptr) return;
  testing::internal::CaptureStdout();
  oDefMask.nInitShadows(po.get());
  double a2dRot[2] = {0, 0};
  po->m_oHeader.nGetWholeArray(Cstring("SCAN_ROTATION"), 2, a2dRot);
  for (CGonioShadow* poShadow : oDefMask.m_vpShadows)
    if (poShadow->bIsAvailable()) vDefSweep(*poShadow, a2dRot[0], a2dRot[1], *poDef);
  testing::internal::GetCapturedStdout();
  *psDefinition = sPixels(*poDef);
}

// "x0 y0 x1 y1 ..." of an axis-aligned box.
std::string sBox(double dX0, double dY0, double dX1, double dY1) {
  return " " + sNumber(dX0) + " " + sNumber(dY0) + " " + sNumber(dX1) + " " + sNumber(dY0) + " " +
         sNumber(dX1) + " " + sNumber(dY1) + " " + sNumber(dX0) + " " + sNumber(dY1);
}

}  // namespace

// The shadows of an image are erased together: several random polygons and
// circles, overlapping or apart, some not applying at every rotation, erase
// the pixels that each erases at each of its steps.
TEST_F(ShadowSweepTest, SeveralShadowsEraseWhatEachErasesAtEachStep) {
  std::mt19937 oRandom(31);
  auto dUniform = [&](double dLo, double dHi) {
    return std::uniform_real_distribution<double>(dLo, dHi)(oRandom);
  };
  auto nPick = [&](int n) { return static_cast<int>(oRandom() % static_cast<unsigned>(n)); };
  for (int nCase = 0; nCase < 300; ++nCase) {
    const int nDim0 = 1 + nPick(40), nDim1 = 1 + nPick(30);
    const int nStart = nPick(200) - 100, nSteps = nPick(120);
    std::vector<std::string> vecShadows;
    for (int n = 1 + nPick(6); n > 0; --n) {
      const double dRate = nPick(3) == 0 ? 0.0 : dUniform(-2.5, 2.5);
      const std::string sLimits =
          nPick(3) == 0 ? sNumber(nStart + nPick(60)) + " " + sNumber(nStart + 60 + nPick(60))
                        : std::string("-999 999");
      const double dOmega = nStart + dUniform(0, nSteps);  // where it lies as given
      if (nPick(2) == 0) {
        vecShadows.push_back(sBase(1, sLimits, dOmega, dRate, 1) + " " +
                             sNumber(dUniform(-5, nDim0 + 5)) + " " +
                             sNumber(dUniform(-5, nDim1 + 5)) + " " + sNumber(dUniform(0, 8)) +
                             " " + sNumber(dUniform(0, 15)));
      } else {
        std::string sShape;
        for (int nVertices = 3 + nPick(6); nVertices > 0; --nVertices)
          sShape += " " + sNumber(nPick(2) ? std::round(dUniform(-4, nDim0 + 4))
                                           : dUniform(-4, nDim0 + 4)) +
                    " " + sNumber(std::round(dUniform(-3, nDim1 + 3)));
        vecShadows.push_back(sBase(0, sLimits, dOmega, dRate, 1) + sShape);
      }
    }
    std::string sMask, sDefinition;
    vBothOfMany(nDim0, nDim1, std::to_string(nStart) + " " + std::to_string(nStart + nSteps),
                vecShadows, &sMask, &sDefinition);
    ASSERT_EQ(sDefinition, sMask) << "case " << nCase << ": " << nDim0 << " x " << nDim1;
  }
}

// The erasure joins and erases runs of columns given in any order, over and
// over the same pixels, many apart: when more of them stay apart than it
// holds, it erases those before the end, and the image ends as if every run
// had been erased as it came.
TEST_F(ShadowSweepTest, ErasureOfManyRunsApartErasesEachRunGiven) {
  const int nDim0 = 2400, nDim1 = 500;
  std::unique_ptr<Cimage> po(poOnes(nDim0, nDim1)), poWant(poOnes(nDim0, nDim1));
  std::mt19937 oRandom(3);
  std::vector<std::array<int, 3>> vecRuns;
  // Every other pixel of every row: 600,000 runs apart, more than the
  // erasure holds; and runs that overlap them, from outside any row's end
  // too.
  for (int nY = 0; nY < nDim1; ++nY)
    for (int nX = 0; nX < nDim0; nX += 2) vecRuns.push_back({nY, nX, nX});
  for (int i = 0; i < 20000; ++i) {
    const int nY = static_cast<int>(oRandom() % nDim1), nX = static_cast<int>(oRandom() % nDim0);
    vecRuns.push_back({nY, nX, std::min(nDim0 - 1, nX + static_cast<int>(oRandom() % 9))});
  }
  std::shuffle(vecRuns.begin(), vecRuns.end(), oRandom);
  {
    CShadowErasure oErasure(po.get());
    for (const auto& a : vecRuns) {
      oErasure.vAdd(a[0], a[1], a[2]);
      for (int nX = a[1]; nX <= a[2]; ++nX) (poWant.get()->*poWant->prnSetPixel)(nX, a[0], 0.0f);
    }
    oErasure.vAddPixel(-1, 3);  // beside the image: nothing
    oErasure.vAddPixel(nDim0, 3);
    oErasure.vAddPixel(5, nDim1);
    oErasure.vAddPixel(1, 1);
    (poWant.get()->*poWant->prnSetPixel)(1, 1, 0.0f);
    EXPECT_GT(lErased(*po), 0);  // some erased before the end
  }
  EXPECT_EQ(sPixels(*poWant), sPixels(*po));
}

// The work of an image's shadows is bounded: a polygon of thousands of
// edges each crossing every row of the image within its columns passes the
// bound; the shadows before it are erased, that one is left where the bound
// stopped it, those after it are not begun, and one warning says so.
TEST_F(ShadowSweepTest, WorkBeyondTheBoundLeavesTheRestOfTheShadowsOut) {
  std::string sZigzag = sBase(0, "-999 999", 0, 0, 1);
  for (int i = 0; i < 4096; ++i)
    sZigzag += " " + std::string(i % 4 < 2 ? "40" : "41") + (i % 2 == 0 ? " -1" : " 4097");
  const std::vector<std::string> vecShadows = {sBase(0, "-999 999", 0, 0, 1) + sBox(1, 1, 4, 4),
                                               sZigzag,
                                               sBase(0, "-999 999", 0, 0, 1) + sBox(20, 1, 24, 4)};
  std::string sMask, sOut;
  vBothOfMany(64, 4096, "0 0", vecShadows, &sMask, nullptr, &sOut);
  EXPECT_NE(std::string::npos,
            sOut.find("WARNING goniometer shadows 2 to 3 (of 3) not applied in full: erasing them "
                      "takes more than 134217728 steps!\n"))
      << sOut;
  // Rows 1 to 3: the first box is erased (columns 1 to 3), the third not.
  for (int nY = 1; nY <= 3; ++nY) {
    const std::string sRow = sMask.substr(static_cast<size_t>(nY) * 65, 64);
    EXPECT_EQ("000", sRow.substr(1, 3)) << nY;
    EXPECT_EQ("....", sRow.substr(20, 4)) << nY;
  }
}

// Every step of the rotation is work of a shadow, also of one that applies
// at no rotation of the scan: tens of thousands of those over ten turns
// pass the bound, and the shadows after the one it stops are not masked.
TEST_F(ShadowSweepTest, StepsOfShadowsApplyingAtNoRotationCountInTheBound) {
  const long lSteps = 3601;
  const long lIdle = CShadowErasure::kWorkBound / lSteps + 2;
  std::vector<std::string> vecShadows = {sBase(0, "-99999 99999", 0, 0, 1) + sBox(1, 1, 4, 4)};
  for (long i = 0; i < lIdle; ++i)
    vecShadows.push_back(sBase(0, "-999 -998", 0, 0, 1) + sBox(10, 1, 12, 4));
  vecShadows.push_back(sBase(0, "-99999 99999", 0, 0, 1) + sBox(20, 1, 24, 4));
  std::string sMask, sOut;
  vBothOfMany(32, 6, "0 " + std::to_string(lSteps - 1), vecShadows, &sMask, nullptr, &sOut);
  const std::string sTail = " (of " + std::to_string(vecShadows.size()) +
                            ") not applied in full: erasing them takes more than 134217728 "
                            "steps!\n";
  const size_t nAt = sOut.find("WARNING goniometer shadows ");
  ASSERT_NE(std::string::npos, nAt) << sOut.substr(0, 2000);
  EXPECT_EQ(sOut.find('\n', nAt) + 1 - sTail.size(), sOut.find(sTail, nAt));
  // Rows 1 to 3: the first box is erased (columns 1 to 3), the last not.
  for (int nY = 1; nY <= 3; ++nY) {
    const std::string sRow = sMask.substr(static_cast<size_t>(nY) * 33, 32);
    EXPECT_EQ("000", sRow.substr(1, 3)) << nY;
    EXPECT_EQ("....", sRow.substr(20, 4)) << nY;
  }
}
