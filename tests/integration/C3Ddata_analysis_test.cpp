// Shoebox analysis: the slice steps (background classes, border, contiguous
// peak, ellipse, centroid track) and the whole analysis on synthetic
// shoeboxes holding a known Gaussian spot on a flat background.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "C3Ddata.h"
#include "Cimage.h"
#include "Crefln.h"

namespace {

int Bit(int nCode) { return 1 << nCode; }

int MaskAt(const C3Ddata& oBox, int x, int y, int z) {
  return C3Ddata::ms_pnMask[x + oBox.m_nExt[0] * (y + oBox.m_nExt[1] * z)];
}

// A float box of flat background with a 3D Gaussian spot of the given
// total counts centred at (cx, cy, cz) in box coordinates (pixel centres at
// +0.5); widths sxy in the plane and sz over slices.
struct Spot {
  double dCx, dCy, dCz, dTotal, dSxy, dSz;
};

void Fill(C3Ddata& oBox, double dBackground, const Spot* poSpot) {
  const int n0 = oBox.m_nExt[0], n1 = oBox.m_nExt[1], n2 = oBox.m_nExt[2];
  for (int z = 0; z < n2; z++)
    for (int y = 0; y < n1; y++)
      for (int x = 0; x < n0; x++) {
        double v = dBackground;
        if (poSpot != nullptr) {
          const Spot& s = *poSpot;
          double dx = x + 0.5 - s.dCx, dy = y + 0.5 - s.dCy, dz = z + 0.5 - s.dCz;
          double dNorm = s.dTotal / (2 * M_PI * s.dSxy * s.dSxy * std::sqrt(2 * M_PI) * s.dSz);
          v += dNorm * std::exp(-(dx * dx + dy * dy) / (2 * s.dSxy * s.dSxy) -
                                dz * dz / (2 * s.dSz * s.dSz));
        }
        oBox.m_pfData[x + n0 * (y + n1 * z)] = static_cast<float>(v);
      }
}

// Intensity-weighted centre of the spot's voxels as stored.
void WeightedCentre(const C3Ddata& oBox, double dBackground, double* pdCentre, double* pdSum) {
  const int n0 = oBox.m_nExt[0], n1 = oBox.m_nExt[1], n2 = oBox.m_nExt[2];
  double s = 0, sx = 0, sy = 0, sz = 0;
  for (int z = 0; z < n2; z++)
    for (int y = 0; y < n1; y++)
      for (int x = 0; x < n0; x++) {
        double r = oBox.m_pfData[x + n0 * (y + n1 * z)] - dBackground;
        s += r;
        sx += r * (x + 0.5);
        sy += r * (y + 0.5);
        sz += r * (z + 0.5);
      }
  pdCentre[0] = sx / s;
  pdCentre[1] = sy / s;
  pdCentre[2] = sz / s;
  *pdSum = s;
}

// ---------------------------------------------------------------------------
// Slice steps
// ---------------------------------------------------------------------------

TEST(ShoeboxSlice, FlatSliceClassesAndBadPixel) {
  C3Ddata oBox(12, 12, 1, 0, 0, 0, e3Ddata_float);
  Fill(oBox, 10.0, nullptr);
  std::memset(C3Ddata::ms_pnMask, 0, sizeof(int) * 144);
  float afPlane[3], fAvg, fSD, fMax, afMaxCent[2], afSpot[3];
  ASSERT_EQ(0, oBox.nBackgroundAvgSD(0, afPlane, &fAvg, &fSD, &fMax, afMaxCent, afSpot));
  EXPECT_NEAR(10.0f, fAvg, 1e-4);
  EXPECT_NEAR(0.0f, afPlane[0], 1e-4);
  EXPECT_NEAR(10.0f, afPlane[2], 1e-4);
  EXPECT_NEAR(0.0f, fSD, 1e-4);
  EXPECT_EQ(0.0f, afSpot[2]);
  for (int i = 0; i < 144; i++) EXPECT_EQ(0, C3Ddata::ms_pnMask[i]) << i;
  // Thresholds near 13 and 7.5 (SD floor 1): 12.9 and 7.6 stay
  // unclassified, 14 is High, 7 Low, -1000 Bad (and left out of every sum).
  struct {
    int x, y;
    float v;
    int nMask;
  } aCases[] = {{2, 2, 12.9f, 0},
                {9, 2, 14.0f, C3Ddata::ms_nHighMask},
                {2, 9, 7.6f, 0},
                {9, 9, 7.0f, C3Ddata::ms_nLowMask},
                {5, 1, -1000.0f, C3Ddata::ms_nBadMask}};
  for (const auto& c : aCases) {
    Fill(oBox, 10.0, nullptr);
    oBox.m_pfData[c.x + 12 * c.y] = c.v;
    ASSERT_EQ(0, oBox.nBackgroundAvgSD(0, afPlane, &fAvg, &fSD, &fMax, afMaxCent, nullptr));
    const int nClass = C3Ddata::ms_nHighMask | C3Ddata::ms_nLowMask | C3Ddata::ms_nBadMask;
    EXPECT_EQ(c.nMask, MaskAt(oBox, c.x, c.y, 0) & nClass) << c.v;
    if (c.nMask == C3Ddata::ms_nBadMask) {
      EXPECT_NEAR(10.0f, fAvg, 1e-4);
    }
  }
}

TEST(ShoeboxSlice, BorderRingAroundHighPixel) {
  C3Ddata oBox(11, 11, 1, 0, 0, 0, e3Ddata_float);
  Fill(oBox, 10.0, nullptr);
  oBox.m_pfData[5 + 11 * 5] = 100.0f;
  // The strongest central pixels are looked for near the reflection.
  oBox.m_a3fAbsCentroid[0] = oBox.m_a3fAbsCentroid[1] = 5.0f;
  std::memset(C3Ddata::ms_pnMask, 0, sizeof(int) * 121);
  float afPlane[3], fAvg, fSD, fMax, afMaxCent[2];
  ASSERT_EQ(0, oBox.nBackgroundAvgSD(0, afPlane, &fAvg, &fSD, &fMax, afMaxCent, nullptr));
  int nBorder = 0;
  for (int y = 0; y < 11; y++)
    for (int x = 0; x < 11; x++) {
      bool bRing = std::abs(x - 5) <= 2 && std::abs(y - 5) <= 2 && !(x == 5 && y == 5);
      bool bBorder = (MaskAt(oBox, x, y, 0) & C3Ddata::ms_nBorderMask) != 0;
      EXPECT_EQ(bRing, bBorder) << x << "," << y;
      nBorder += bBorder;
    }
  EXPECT_EQ(24, nBorder);
  EXPECT_NE(0, MaskAt(oBox, 5, 5, 0) & C3Ddata::ms_nHighMask);
  EXPECT_NEAR(90.0f, fMax, 1e-3);  // the central maximum, background removed
  EXPECT_FLOAT_EQ(5.0f, afMaxCent[0]);
  EXPECT_FLOAT_EQ(5.0f, afMaxCent[1]);
  EXPECT_NEAR(10.0f, fAvg, 1e-4);
}

TEST(ShoeboxSlice, ContiguousPeakNeedsNeighbours) {
  struct {
    int nHalf;  // half width of the square of high pixels; -1: one pixel
    int nExpected;
  } aCases[] = {{-1, 1}, {0, 1}, {1, 0}, {2, 0}};
  for (const auto& c : aCases) {
    C3Ddata oBox(15, 15, 1, 0, 0, 0, e3Ddata_float);
    std::memset(C3Ddata::ms_pnMask, 0, sizeof(int) * 225);
    int nHalf = c.nHalf < 0 ? 0 : c.nHalf;
    for (int y = 7 - nHalf; y <= 7 + nHalf; y++)
      for (int x = 7 - nHalf; x <= 7 + nHalf; x++)
        C3Ddata::ms_pnMask[x + 15 * y] |= C3Ddata::ms_nHighMask;
    if (c.nHalf == 0) C3Ddata::ms_pnMask[8 + 15 * 7] |= C3Ddata::ms_nHighMask;  // a pair
    int anCent[2] = {7, 7};
    EXPECT_EQ(c.nExpected, oBox.nCalcContiguous(0, C3Ddata::ms_nHighMask,
                                                C3Ddata::ms_nContiguousHighMask, anCent))
        << c.nHalf;
    if (c.nExpected == 0) {
      // The high square is contiguous; the capsule pixels around it are not
      // kept once the high region outnumbers them.
      int nContig = 0;
      for (int i = 0; i < 225; i++)
        nContig += (C3Ddata::ms_pnMask[i] & C3Ddata::ms_nContiguousHighMask) != 0;
      int nSide = 2 * nHalf + 1;
      EXPECT_GE(nContig, nSide * nSide);
    }
  }
}

TEST(ShoeboxSlice, EllipseOfDiscAndItsMask) {
  C3Ddata oBox(21, 21, 1, 0, 0, 0, e3Ddata_float);
  Fill(oBox, 0.0, nullptr);
  std::memset(C3Ddata::ms_pnMask, 0, sizeof(int) * 441);
  // A disc of radius 3 around (11, 9).
  for (int y = 0; y < 21; y++)
    for (int x = 0; x < 21; x++)
      if ((x - 11) * (x - 11) + (y - 9) * (y - 9) <= 9)
        C3Ddata::ms_pnMask[x + 21 * y] |= C3Ddata::ms_nContiguousHighMask;
  int anCent[2] = {10, 10};
  float afA[4], afB[2], fC;
  ASSERT_EQ(0, oBox.nCalcEllipsoid(0, anCent, afA, afB, fC));
  EXPECT_EQ(11, anCent[0]);
  EXPECT_EQ(9, anCent[1]);
  // Nearly a circle of radius 3 + fattening.
  EXPECT_NEAR(afA[0], afA[3], 0.2 * afA[0]);
  EXPECT_EQ(afA[1], afA[2]);
  EXPECT_NEAR(1.0 / (4.2 * 4.2), afA[0], 0.02);
  int anRange[4];
  EXPECT_EQ(0, oBox.nCalcEllipsoidBitmask(0, anCent, C3Ddata::ms_nEllipsoidMask, afA, afB, fC,
                                          anRange, nullptr));
  EXPECT_LE(anRange[0], 8);
  EXPECT_GE(anRange[1], 14);
  EXPECT_LE(anRange[2], 6);
  EXPECT_GE(anRange[3], 12);
  EXPECT_EQ(0, oBox.nCheckFuzzySpotShape(0));
  int nContig, nEll, nBoundary;
  oBox.vGet2DPeakAreaPixelsCount(nContig, nEll, nBoundary);
  EXPECT_EQ(29, nContig);  // lattice points of a radius-3 disc
  EXPECT_GT(nEll, nContig);
  EXPECT_EQ(16, nBoundary);
  // A contiguous tail far outside the ellipse makes the shape fuzzy.
  for (int x = 15; x < 21; x++)
    for (int y = 0; y < 3; y++) C3Ddata::ms_pnMask[x + 21 * y] |= C3Ddata::ms_nContiguousHighMask;
  EXPECT_EQ(Bit(Crefln::ms_nErrorUnaccountedPix), oBox.nCheckFuzzySpotShape(0));
  // No contiguous pixel at all: no ellipse.
  std::memset(C3Ddata::ms_pnMask, 0, sizeof(int) * 441);
  EXPECT_EQ(Bit(Crefln::ms_nErrorIntProblem), oBox.nCalcEllipsoid(0, anCent, afA, afB, fC));
}

TEST(ShoeboxSlice, CentroidTrackAndBestSlice) {
  float afGuess[2] = {7.9f, 3.2f};
  int anCent[2];
  C3Ddata::vGetShiftedCentroid(nullptr, 0.0, -1, true, nullptr);
  C3Ddata::vGetShiftedCentroid(afGuess, 0.0, 5, false, anCent);
  EXPECT_EQ(7, anCent[0]);
  EXPECT_EQ(3, anCent[1]);
  float afObs[2] = {10.5f, 4.0f};
  C3Ddata::vGetShiftedCentroid(afObs, 50.0, 2, true, nullptr);
  float afIgnored[2] = {99.0f, 99.0f};
  C3Ddata::vGetShiftedCentroid(afIgnored, 0.0, 3, true, nullptr);  // no weight
  for (int z : {0, 2, 9}) {
    C3Ddata::vGetShiftedCentroid(afGuess, 0.0, z, false, anCent);
    EXPECT_EQ(10, anCent[0]);
    EXPECT_EQ(4, anCent[1]);
  }
  float afObs2[2] = {12.5f, 4.0f};
  C3Ddata::vGetShiftedCentroid(afObs2, 500.0, 4, true, nullptr);
  C3Ddata::vGetShiftedCentroid(afGuess, 0.0, 5, false, anCent);
  EXPECT_EQ(13, anCent[0]);
  EXPECT_EQ(4, anCent[1]);
  C3Ddata::vGetShiftedCentroid(nullptr, 0.0, -1, true, nullptr);

  const float afValues[6] = {1, 5, 2, 9, 9, 3};
  struct {
    float fZ;
    int nStart, nEnd, nBest;
  } aCases[] = {{4.7f, 0, 4, 4},  // 4 and 3 only; the first candidate of equal values
                {4.7f, 0, 5, 4},  // 4, 3 and 5
                {2.2f, 2, 2, 2},  {0.5f, 3, 5, 1},  // z0 + 1 is a candidate below nStart
                {0.5f, 1, 0, 0},                   // no candidate: z0 itself
                {1.1f, 0, 5, 1}};
  for (const auto& c : aCases) {
    float afCent[3] = {0, 0, c.fZ};
    EXPECT_EQ(c.nBest, C3Ddata::nFindBestCentroidSlice(afCent, afValues, c.nStart, c.nEnd))
        << c.fZ << " " << c.nStart << " " << c.nEnd;
  }
}

TEST(ShoeboxSlice, PrintMaskLayout) {
  C3Ddata oBox(3, 2, 2, 0, 0, 0, e3Ddata_float);
  std::memset(C3Ddata::ms_pnMask, 0, sizeof(int) * 12);
  C3Ddata::ms_pnMask[1] = C3Ddata::ms_nSatMask;
  C3Ddata::ms_pnMask[6 + 5] = C3Ddata::ms_nSatMask;
  testing::internal::CaptureStdout();
  oBox.nPrintMask(true, C3Ddata::ms_nSatMask);
  EXPECT_EQ("\nSaturated Mask\n\n----\n.*.\n...\n\n...\n..*\n\n",
            testing::internal::GetCapturedStdout());
  oBox.m_nPeakStart = oBox.m_nPeakEnd = 1;
  testing::internal::CaptureStdout();
  oBox.nPrintMask(false, 4096);
  EXPECT_EQ("\n\n\n----\n...\n...\n\n", testing::internal::GetCapturedStdout());
}

// ---------------------------------------------------------------------------
// Whole analysis
// ---------------------------------------------------------------------------

class ShoeboxAnalysis : public ::testing::Test {
 protected:
  void SetUp() override {
    m_nSaved = C3Ddata::ms_nSpecialOptions;
    C3Ddata::ms_nSpecialOptions = 5;
  }
  void TearDown() override { C3Ddata::ms_nSpecialOptions = m_nSaved; }
  int m_nSaved = 0;
};

TEST_F(ShoeboxAnalysis, GaussianSpotRecovered) {
  struct {
    Spot oSpot;
    bool bPeakInfo;  // through nCalcGetPeakInfo (guess in the middle slice)
  } aCases[] = {
      {{10.3, 9.7, 3.5, 20000, 1.4, 0.8}, true},
      {{11.6, 8.4, 3.5, 50000, 1.8, 0.6}, true},
      {{9.2, 10.9, 3.6, 30000, 1.5, 0.9}, false},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.oSpot.dCx);
    C3Ddata oBox(21, 21, 7, 100, 200, 40, e3Ddata_float);
    Fill(oBox, 20.0, &c.oSpot);
    double adTrue[3], dSum;
    WeightedCentre(oBox, 20.0, adTrue, &dSum);
    int nStat;
    float afCent[3] = {10.5f, 10.5f, 3.5f};
    float fI = 0, fSig = 0, fBack = 0, fBackSig = 0, afSize[3];
    if (c.bPeakInfo) {
      nStat = oBox.nCalcGetPeakInfo(afCent, &fI, &fSig, &fBack, &fBackSig, afSize);
    } else {
      float afGuess[3] = {100 + 9.5f, 200 + 10.5f, 40 + 3.5f};
      nStat = oBox.nCalcMask(afGuess, 4.0f);
      oBox.vGetCentroid(afCent);
      fI = oBox.m_fPeakIntensity;
      fSig = oBox.m_fPeakIntensitySigma;
      fBack = oBox.m_fAvgBackgroundAvg;
    }
    EXPECT_EQ(0, nStat & ~Bit(Crefln::ms_nErrorTooFewPix));
    for (int d = 0; d < 3; d++) EXPECT_NEAR(adTrue[d], afCent[d], 0.5) << d;
    // The ellipse reaches out to where the spot fades into the background:
    // a few percent of a Gaussian's tails lie beyond it.
    EXPECT_GT(fI, 0.88 * dSum);
    EXPECT_LT(fI, 1.01 * dSum);
    EXPECT_NEAR(20.0f, fBack, 0.1);
    EXPECT_NEAR(std::sqrt(fI * oBox.m_fDetectorGain), fSig, 0.05 * fSig);
    EXPECT_GE(oBox.m_nPeakStart, 0);
    EXPECT_LE(oBox.m_nPeakStart, oBox.m_nCentroid);
    EXPECT_GE(oBox.m_nPeakEnd, oBox.m_nCentroid);
    EXPECT_EQ(static_cast<int>(adTrue[2]), oBox.m_nCentroid);
    // The ellipse of the centroid slice is centred near the spot and its
    // axes are a few spot widths.
    EXPECT_GT(oBox.m_a2x2fEllipsoidA[0][0], 0.0f);
    float afA[4], afB[2], fC;
    oBox.vGetPerSliceEllipsoidRelObsCent(oBox.m_nCentroid, afA, afB, &fC, nullptr);
    // Relative to the centroid the ellipse centre is within a pixel.
    double dDet = afA[0] * afA[3] - afA[1] * afA[2];
    double dX = -(afA[3] * afB[0] - afA[1] * afB[1]) / dDet / 2;
    double dY = -(-afA[2] * afB[0] + afA[0] * afB[1]) / dDet / 2;
    EXPECT_NEAR(0.0, dX, 1.0);
    EXPECT_NEAR(0.0, dY, 1.0);
    EXPECT_GT(oBox.m_a3fPeakSize[0], 4 * c.oSpot.dSxy);
    EXPECT_LT(oBox.m_a3fPeakSize[0], 21.0f);
    int nFlags = static_cast<int>(oBox.m_apfScratchFloat[9][oBox.m_nCentroid]);
    EXPECT_NE(0, nFlags & C3Ddata::ms_nPerSliceCentroid);
    EXPECT_NE(0, nFlags & C3Ddata::ms_nPerSliceInMosaicity);
  }
}

TEST_F(ShoeboxAnalysis, GuessAndWindowEdges) {
  const Spot oSpot = {10.5, 10.5, 2.5, 20000, 1.4, 0.8};
  C3Ddata oBox(20, 20, 5, 0, 0, 0, e3Ddata_float);
  struct {
    float afGuess[3];
    float fWidth;
    int nBits;  // -1: none of the OffEdge bits
  } aCases[] = {
      {{3.5f, 10.5f, 2.5f}, 2.0f, -1},   {{16.9f, 10.5f, 2.5f}, 2.0f, -1},
      {{2.9f, 10.5f, 2.5f}, 2.0f, Bit(Crefln::ms_nErrorOffEdge0)},
      {{17.0f, 10.5f, 2.5f}, 2.0f, Bit(Crefln::ms_nErrorOffEdge0)},
      {{10.5f, 2.5f, 2.5f}, 2.0f, Bit(Crefln::ms_nErrorOffEdge1)},
      {{10.5f, 10.5f, 5.2f}, 2.0f, Bit(Crefln::ms_nErrorOffEdge2)},
      {{10.5f, 10.5f, 1.4f}, 3.0f, Bit(Crefln::ms_nErrorOffEdge2)},
      {{10.5f, 10.5f, 3.6f}, 3.0f, Bit(Crefln::ms_nErrorOffEdge2)},
  };
  for (const auto& c : aCases) {
    Fill(oBox, 20.0, &oSpot);
    int nStat = oBox.nCalcMask(c.afGuess, c.fWidth);
    const int nOff = Bit(Crefln::ms_nErrorOffEdge0) | Bit(Crefln::ms_nErrorOffEdge1) |
                     Bit(Crefln::ms_nErrorOffEdge2);
    if (c.nBits < 0)
      EXPECT_EQ(0, nStat & nOff) << c.afGuess[0];
    else
      EXPECT_EQ(c.nBits, nStat) << c.afGuess[0] << " " << c.afGuess[1] << " " << c.afGuess[2];
  }
  // The middle-slice entry accepts exactly the middle of a 5-slice box.
  for (float fZ : {2.5f, 2.4f, 2.6f}) {
    Fill(oBox, 20.0, &oSpot);
    float afCent[3] = {10.5f, 10.5f, fZ};
    int nStat = oBox.nCalcGetPeakInfo(afCent, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(fZ == 2.5f ? 0 : Bit(Crefln::ms_nErrorOffEdge2),
              nStat & Bit(Crefln::ms_nErrorOffEdge2))
        << fZ;
    EXPECT_FALSE(oBox.m_bSpotChase);
  }
}

TEST_F(ShoeboxAnalysis, WeakSlicesBorrowTheSavedEllipse) {
  // The spot lies on slice 2 only; slices 1 and 3 (inside the predicted
  // window 1..3) hold a faint glow of 3 x 3 pixels, too weak to be a peak.
  const Spot oSpot = {10.5, 10.5, 2.5, 20000, 1.4, 0.15};
  struct {
    int nWeakFlag;
    int nPeakStart, nPeakEnd;
  } aCases[] = {{1, 1, 3}, {2, 0, 4}};
  for (const auto& c : aCases) {
    C3Ddata oBox(21, 21, 5, 0, 0, 0, e3Ddata_float);
    Fill(oBox, 20.0, &oSpot);
    for (int z : {1, 3})
      for (int y = 9; y <= 11; y++)
        for (int x = 9; x <= 11; x++) oBox.m_pfData[x + 21 * (y + 21 * z)] += 2.5f;
    oBox.m_nIntegrateWeakFlag = c.nWeakFlag;
    oBox.m_bProfileFitWeak = true;  // no profile object: nothing fitted
    float afGuess[3] = {10.5f, 10.5f, 2.5f};
    EXPECT_EQ(0, oBox.nCalcMask(afGuess, 2.9f));
    EXPECT_EQ(c.nPeakStart, oBox.m_nPeakStart);
    EXPECT_EQ(c.nPeakEnd, oBox.m_nPeakEnd);
    for (int z : {1, 3}) {
      int nFlags = static_cast<int>(oBox.m_apfScratchFloat[9][z]);
      EXPECT_NE(0, nFlags & C3Ddata::ms_nPerSliceIntegrateWeak) << z;
      EXPECT_NE(0, nFlags & C3Ddata::ms_nPerSliceInMosaicity) << z;
      EXPECT_EQ(0.0f, oBox.m_apfScratchFloat[10][z]);
      EXPECT_EQ(0.0f, oBox.m_apfScratchFloat[2][z]);
      EXPECT_EQ(0.0f, oBox.m_apfScratchFloat[3][z]);
    }
    // With the limit of flag 1 the walk never reaches slices 0 and 4.
    EXPECT_EQ(c.nWeakFlag == 1 ? 0 : C3Ddata::ms_nPerSliceIntegrateWeak,
              static_cast<int>(oBox.m_apfScratchFloat[9][4]));
    // Without a profile fit every slice, the weak ones too, contributes its
    // own intensity.
    double dOwn = 0.0;
    for (int z = oBox.m_nPeakStart; z <= oBox.m_nPeakEnd; z++) dOwn += oBox.m_apfScratchFloat[0][z];
    EXPECT_NEAR(dOwn, oBox.m_fPeakIntensity, 1.0f);
    for (int z : {1, 3}) EXPECT_NEAR(22.5f, oBox.m_apfScratchFloat[0][z], 3.0f) << z;
    EXPECT_EQ(1, oBox.m_nIntensePeakStart == 2 && oBox.m_nIntensePeakEnd == 2);
  }
}

// A Gaussian spot on a Poisson background, every voxel a Poisson count:
// over many boxes the reflection's intensity is unbiased and its sigma
// matches the scatter. The spot's outer slices hold no contiguous peak and
// are integrated with the saved ellipse, without a profile fit.
TEST_F(ShoeboxAnalysis, NoisySpotsAreUnbiased) {
  struct {
    double dTotal;
    unsigned uSeed;
  } aCases[] = {{1500, 11}, {1500, 12}, {1500, 13}, {1500, 14},
                {3000, 21}, {3000, 22}, {3000, 23}, {3000, 24}};
  const int nTrialsPerSeed = 40;
  const double dBackground = 20.0;
  for (double dTotal : {1500.0, 3000.0}) {
    std::vector<double> adI, adSig;
    int nWeakSlices = 0;
    for (const auto& c : aCases) {
      if (c.dTotal != dTotal) continue;
      std::mt19937 oGen(c.uSeed);
      for (int t = 0; t < nTrialsPerSeed; t++) {
        C3Ddata oBox(21, 21, 7, 0, 0, 0, e3Ddata_float);
        const Spot oSpot = {10.5, 10.5, 3.5, dTotal, 0.8, 1.0};
        Fill(oBox, dBackground, &oSpot);
        for (int v = 0; v < oBox.nVoxels(); v++) {
          std::poisson_distribution<int> oPoisson(oBox.m_pfData[v]);
          oBox.m_pfData[v] = static_cast<float>(oPoisson(oGen));
        }
        oBox.m_fDetectorGain = 1.0f;
        oBox.m_bProfileFitWeak = true;  // no profile object: nothing fitted
        float afGuess[3] = {10.5f, 10.5f, 3.5f};
        int nStat = oBox.nCalcMask(afGuess, 4.0f);
        if (nStat != 0) continue;
        for (int z = oBox.m_nPeakStart; z <= oBox.m_nPeakEnd; z++)
          nWeakSlices += (static_cast<int>(oBox.m_apfScratchFloat[9][z]) &
                          C3Ddata::ms_nPerSliceIntegrateWeak) != 0;
        adI.push_back(oBox.m_fPeakIntensity);
        adSig.push_back(oBox.m_fPeakIntensitySigma);
      }
    }
    SCOPED_TRACE(dTotal);
    ASSERT_GT(adI.size(), 0.9 * 4 * nTrialsPerSeed);
    EXPECT_GT(nWeakSlices, 0);
    double dSum = 0, dSum2 = 0, dSigSum = 0;
    for (size_t i = 0; i < adI.size(); i++) {
      dSum += adI[i];
      dSum2 += adI[i] * adI[i];
      dSigSum += adSig[i];
    }
    const double n = static_cast<double>(adI.size());
    const double dMean = dSum / n;
    const double dScatter = std::sqrt((dSum2 - dSum * dSum / n) / (n - 1));
    const double dMeanSigma = dSigSum / n;
    EXPECT_NEAR(dTotal, dMean, 0.03 * dTotal) << n << " boxes, " << nWeakSlices << " weak slices";
    EXPECT_NEAR(dScatter, dMeanSigma, 0.2 * dScatter) << "mean " << dMean;
  }
}

TEST_F(ShoeboxAnalysis, FaultyBoxesAndPixels) {
  const Spot oSpot = {10.5, 10.5, 2.5, 20000, 1.4, 0.8};
  float afGuess[3] = {10.5f, 10.5f, 2.5f};
  // Not float: only the BackgroundSD bit, results untouched.
  C3Ddata oU(21, 21, 5, 0, 0, 0, e3Ddata_ushort);
  oU.m_fPeakIntensity = 123.0f;
  EXPECT_EQ(Bit(Crefln::ms_nErrorBackgroundSD), oU.nCalcMask(afGuess, 2.0f));
  EXPECT_FLOAT_EQ(123.0f, oU.m_fPeakIntensity);

  C3Ddata oBox(21, 21, 5, 0, 0, 0, e3Ddata_float);
  // Pure background: no contiguous peak on the centroid slice; the walk is
  // then held inside the predicted window (slices 1 to 3) and each slice is
  // integrated over the peak capsule's ellipse.
  Fill(oBox, 20.0, nullptr);
  int nStat = oBox.nCalcMask(afGuess, 2.0f);
  EXPECT_EQ(Bit(Crefln::ms_nErrorTooFewPix), nStat);
  EXPECT_EQ(1, oBox.m_nPeakStart);
  EXPECT_EQ(3, oBox.m_nPeakEnd);
  EXPECT_NEAR(0.0f, oBox.m_fPeakIntensity, 1e-3);

  // A saturated pixel inside the peak ellipse.
  Cimage oImage(4, 4);
  oImage.m_fSatVal = 600.0f;
  Fill(oBox, 20.0, &oSpot);
  oBox.m_poImage = &oImage;
  oBox.m_pfData[10 + 21 * (10 + 21 * 2)] = 700.0f;
  EXPECT_EQ(Bit(Crefln::ms_nErrorTooDark), oBox.nCalcMask(afGuess, 2.0f));
  EXPECT_GE(oBox.m_nSatCount, 1);
  // Saturated pixels included as ordinary ones.
  oBox.m_bIncludeSat = true;
  EXPECT_EQ(0, oBox.nCalcMask(afGuess, 2.0f) & Bit(Crefln::ms_nErrorTooDark));
  oBox.m_bIncludeSat = false;
  oBox.m_poImage = nullptr;

  // A bad pixel inside the peak ellipse.
  Fill(oBox, 20.0, &oSpot);
  oBox.m_pfData[9 + 21 * (11 + 21 * 2)] = -1000.0f;
  EXPECT_EQ(Bit(Crefln::ms_nErrorNonunfB), oBox.nCalcMask(afGuess, 2.0f));

  // A competing spot inside the ellipse of the centroid slice.
  Fill(oBox, 20.0, &oSpot);
  oBox.vSetCompetingSpot(2, 11.0f, 10.0f);
  EXPECT_EQ(Bit(Crefln::ms_nErrorIntProblem), oBox.nCalcMask(afGuess, 2.0f));
  oBox.vSetCompetingSpot(2, 0.0f, 0.0f);

  // A spot touching the first row of the box.
  C3Ddata oEdge(21, 9, 5, 0, 0, 0, e3Ddata_float);
  const Spot oLow = {10.5, 3.5, 2.5, 40000, 1.6, 0.8};
  Fill(oEdge, 20.0, &oLow);
  float afLow[3] = {10.5f, 3.5f, 2.5f};
  nStat = oEdge.nCalcMask(afLow, 2.0f);
  EXPECT_NE(0, nStat & Bit(Crefln::ms_nErrorOnEdge0));
}

}  // namespace
