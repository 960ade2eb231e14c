// Rocking-curve model: the standard profile and its widths, the predicted
// slice fractions, the statistical-mosaicity flag and the refinement loop.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Cimage_header.h"
#include "Cprofit2DSlices.h"
#include "Crefln.h"
#include "Creflnlist.h"
#include "test_support.h"

namespace {

using pomrix_test::TempDir;

// One row of the partial list; h ties it to reflection (h, 0, 0) of the integrate list.
struct Slice {
  int h;
  float fObsMid, fCalcMid, fI, fSigI;
  int nFlag;
};

// ASSERT macros need a void function and leave only the function they are in, so after a failed
// write the caller still runs on.
void vWriteIntegrate(const std::string& sPath, const std::vector<int>& anH) {
  Creflnlist oList;
  const int nBatch = oList.nExpandGetField(Cstring("nRefineBatch"));
  const int nReso = oList.nExpandGetField(Cstring("fResolution"));
  const int nLor = oList.nExpandGetField(Cstring("fCalc_lorentz"));
  const int nObsMid = oList.nExpandGetField(Cstring("fObs_rot_mid"));
  const int nCalcMid = oList.nExpandGetField(Cstring("fCalc_rot_mid"));
  const int nWidth = oList.nExpandGetField(Cstring("fObs_rot_width"));
  for (int h : anH) {
    Crefln oR(&oList, h, 0, 0);
    oR.vSetField(nBatch, 0);
    oR.vSetField(nReso, 1.0f);  // lambda / d = 1
    oR.vSetField(nLor, 1.0f);   // expansion factor 1
    // Centre 11 and width 3 cover 9.5 to 12.5, which is exactly three slices of width 1 centred at
    // 10, 11 and 12.
    oR.vSetField(nObsMid, 11.0f);
    oR.vSetField(nCalcMid, 11.0f);
    oR.vSetField(nWidth, 3.0f);
    oList.nInsert(&oR);
  }
  ASSERT_EQ(oList.nWrite(Cstring(sPath.c_str())), 0);
}

void vWritePartial(const std::string& sPath, const std::vector<Slice>& aSlices) {
  Creflnlist oList;
  const int nFlag = oList.nExpandGetField(Cstring("nPartialFlag"));
  const int nObsMid = oList.nExpandGetField(Cstring("fObs_rot_mid"));
  const int nCalcMid = oList.nExpandGetField(Cstring("fCalc_rot_mid"));
  for (const Slice& s : aSlices) {
    Crefln oR(&oList, s.h, 0, 0);
    oR.vSetField(nFlag, s.nFlag);
    oR.vSetField(nObsMid, s.fObsMid);
    oR.vSetField(nCalcMid, s.fCalcMid);
    oR.vSetField(0, s.fI);     // fIntensity
    oR.vSetField(1, s.fSigI);  // fSigmaI
    oList.nInsert(&oR);
  }
  ASSERT_EQ(oList.nWrite(Cstring(sPath.c_str())), 0);
}

TEST(Profit2DSlicesMosaicity, StandardProfileAndWidthTable) {
  Cprofit2DSlices o;
  o.m_nNumProfiles = 2;
  ASSERT_EQ(o.nBuildStandardProfile(true), 0);
  ASSERT_EQ(o.m_nProfilePoints, 400);
  // The grid has 400 points in steps of 0.01, so the last one is -2 + 3.99 = 1.99 and x = 0 is
  // point 200.
  EXPECT_DOUBLE_EQ(o.m_pfStandardProfileX[0], -2.0);
  EXPECT_NEAR(o.m_pfStandardProfileX[399], 1.99, 1e-9);
  // The profiles lie one after the other in one array, so 400 is the start of the second. Point
  // 250 is -2 + 2.50 = 0.5, where the curve has fallen to half its height.
  EXPECT_NEAR(o.m_pfStandardProfileY[400 + 250], 1.0 / (1.0 + 4.0 * 0.25), 1e-9);  // x = 0.5
  testing::internal::CaptureStdout();
  EXPECT_EQ(o.nPrintMosaicityModel(-1), 0);
  const std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_EQ(sOut.substr(0, 31), "\nRocking curve width analysis\n-");
  // The curve 1 / (1 + 4 x^2) reaches 0.3 at x = 0.764 on either side, a width of about 1.53. The
  // expected 1.550 is the table's own figure, not this exact value.
  EXPECT_NE(sOut.find("    30%         1.350        1.550\n"), std::string::npos) << sOut;
  EXPECT_NE(sOut.find(" at % of     Total_area   Max_height\n"), std::string::npos);
  // Given a part number, the heading names the bounds stored for that part; -1 above printed it
  // without a range.
  o.m_anIntegrateFilePartStart + 5;
  o.m_anIntegrateFilePartEnd + 99;
  testing::internal::CaptureStdout();
  o.nPrintMosaicityModel(0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "\nRocking curve width analysis (for reflections 5 through 99 only)\n"),
            std::string::npos);
}

class MosaicityTest : public ::testing::Test {
 protected:
  // Brings the object to the state fEvaluate and the refinement start from. The order matters: the
  // lists are loaded and synchronised before the profile is built, and nSuggest comes last. The
  // integrate list holds h = 1 to 3, so the slices should use those.
  void Load(const std::vector<Slice>& aSlices) {
    // Wavelength 1 together with resolution 1 and Lorentz factor 1 gives an expansion factor of 1,
    // so profile x is simply the angle from the centre.
    Cimage_header oHeader("SOURCE_WAVELENGTH=1 1.0;SOURCE_VECTORS=0 0 1 0 1 0 1 0 0;");
    m_oSlices.nLoadHeader(oHeader);
    vWriteIntegrate(m_oDir.file("int.ref"), {1, 2, 3});
    vWritePartial(m_oDir.file("part.ref"), aSlices);
    Cstring sInt(m_oDir.file("int.ref").c_str()), sPart(m_oDir.file("part.ref").c_str()), sNone;
    ASSERT_EQ(m_oSlices.nLoad(sInt, sPart, sNone, -1), 0);
    ASSERT_EQ(m_oSlices.nSyncLists(true), 0);
    // afFractions and the array indices used in the tests count on a single profile.
    ASSERT_EQ(m_oSlices.m_nNumProfiles, 1);
    m_oSlices.nBuildStandardProfile(true);
    m_oSlices.nSuggest();
  }
  // Fractions of the initial profile (E = 1, centre 11) on three slices
  // centred at 10, 11 and 12: points between 9.5 and 12.5.
  static std::vector<double> afFractions() {
    std::vector<double> af(3, 0.0);
    double fTotal = 0.0;
    double fX = -2.0;
    // The total runs over all 400 points, angles 9 to 12.99, while the slices take only 9.5 to
    // 12.5. The tails therefore count in the divisor and the three fractions add up to less than
    // 1.
    for (int k = 0; k < 400; k++, fX += 0.01) {
      const double fY = 1.0 / (1.0 + 4.0 * fX * fX);
      fTotal += fY;
      const double fPhi = fX + 11.0;
      // For x = -0.75 the angle is 10.25, and trunc(0.75) selects slice 0. The lower bound is
      // needed because trunc rounds towards zero: 9.2 would give trunc(-0.3) = 0 and land in slice
      // 0 as well.
      if (fPhi >= 9.5 && std::trunc(fPhi - 9.5) < 3) af[static_cast<int>(std::trunc(fPhi - 9.5))] += fY;
    }
    for (double& f : af) f /= fTotal;
    return af;
  }
  // nSlice counts through the whole partial list, not within a reflection: in the evaluation test,
  // 1 to 3 belong to reflection 2 and 4 to 5 to reflection 3.
  int nFlag(int nSlice) {
    const int n = m_oSlices.m_poPartial->nGetFieldIndex(Cstring("nPartialFlag"));
    return (*m_oSlices.m_poPartial)[nSlice].nGetField(n);
  }
  TempDir m_oDir;
  Cprofit2DSlices m_oSlices;
};

TEST_F(MosaicityTest, EvaluatePredictedFractionsAndFlags) {
  const std::vector<double> af = afFractions();
  EXPECT_LT(af[0] + af[1] + af[2], 1.0);  // the curve reaches beyond the slices
  const float fScale = 1000.0f;
  std::vector<Slice> aSlices = {
      {1, 11.0f, 11.0f, 50.0f, 5.0f, 8},  // one slice: not evaluated, flag 8 cleared
      {2, 10.0f, 11.0f, static_cast<float>(fScale * af[0]), 1.0f, 8},
      {2, 11.0f, 11.0f, static_cast<float>(fScale * af[1]), 1.0f, 0},
      {2, 12.0f, 11.0f, static_cast<float>(fScale * af[2]), 1e6f, 0},   // sigma above I: outside
      {3, 10.0f, 11.0f, static_cast<float>(fScale * af[0]), 1e6f, 2},   // centroid slice: inside
      {3, 11.0f, 11.0f, static_cast<float>(fScale * af[1]), 1.0f, 0},
  };
  Load(aSlices);
  itr<double> afCalc, afObs, afSigma;
  const double fChi = m_oSlices.fEvaluate(afCalc, afObs, afSigma);
  ASSERT_EQ(afCalc.size(), 5);  // three slices of reflection 2, two of reflection 3
  for (int i = 0; i < 3; i++) EXPECT_NEAR(afObs[i], fScale * af[i], 1e-3);
  // Reflection 2's slices 0 and 1 carry sigma 1 and dominate the fit: the
  // scale comes back as 1000.
  EXPECT_NEAR(afCalc[0], fScale * af[0], 1e-2);
  EXPECT_NEAR(afCalc[1], fScale * af[1], 1e-2);
  EXPECT_GE(fChi, 0.0);
  EXPECT_EQ(m_oSlices.m_fBestChiSq, fChi);
  // Bit 8 is worked out afresh, not just added: slices 0 and 1 came in with it and lose it. Slices
  // 3 and 4 both have a sigma far above their intensity, but only slice 3 is marked, since the
  // centroid flag keeps slice 4 inside.
  EXPECT_EQ(nFlag(0) & 8, 0);
  EXPECT_EQ(nFlag(1) & 8, 0);
  EXPECT_EQ(nFlag(2) & 8, 0);
  EXPECT_EQ(nFlag(3) & 8, 8);
  EXPECT_EQ(nFlag(4) & 8, 0);
  // The index is the reflection: the one with a single slice was never fitted and holds -1, while
  // reflection 2 took slot 0.
  EXPECT_EQ(m_oSlices.m_pnBestProfileBatchi[0], -1);
  EXPECT_EQ(m_oSlices.m_pnBestProfileBatchi[1], 0);
  // Two reflections evaluated in the refine batch: its chi-square is 0.
  EXPECT_EQ(m_oSlices.m_pnRefineBatchContrib[0], 2);
  EXPECT_EQ(m_oSlices.m_pfRefineBatchChiSq[0], 0.0);
  // The next estimate gathered the observed distribution.
  double fNext = 0.0;
  for (int k = 0; k < 400; k++) fNext += m_oSlices.m_pfStandardProfileYNext[k];
  EXPECT_GT(fNext, 0.0);

  // Both slots on the same profile: equal chi-squares choose the second.
  m_oSlices.m_a2pnProfileBatch[1][1] = m_oSlices.m_a2pnProfileBatch[0][1];
  m_oSlices.fEvaluate(afCalc, afObs, afSigma);
  EXPECT_EQ(m_oSlices.m_pnBestProfileBatchi[1], 1);
  EXPECT_EQ(afCalc.size(), 8);
}

TEST_F(MosaicityTest, RefinementRunsItsCycles) {
  const std::vector<double> af = afFractions();
  std::vector<Slice> aSlices = {{1, 11.0f, 11.0f, 50.0f, 5.0f, 0}};
  for (int h = 2; h <= 3; h++)
    for (int l = 0; l < 3; l++)
      aSlices.push_back({h, 10.0f + l, 11.0f, static_cast<float>(500.0 * af[l]), 2.0f, 0});
  Load(aSlices);
  testing::internal::CaptureStdout();
  EXPECT_EQ(m_oSlices.nRefineMosaicityModel(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nWorking ...  Almost done.\n");
  // Symmetric observations about the calculated centre: no shift.
  ASSERT_EQ(m_oSlices.m_afRefineParamShift.size(), 1);
  // Every reflection is in refine batch 0, so there is one shift; the size check above guards this
  // read through the pointer.
  EXPECT_NEAR(m_oSlices.m_pfRefineParamShift[0], 0.0, 0.05);
  EXPECT_TRUE(std::isfinite(m_oSlices.m_fBestChiSq));
}

}  // namespace
