// Profile records: loading onto the common centre, summing through the mesh
// callback, scaling a model onto an observation, and the image outputs.
#include "Cprofit2D.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Cimage.h"
#include "CinterpMesh.h"
#include "test_support.h"

namespace {

// Profiles are kept on a grid whose size and centre are static members of tProfitRec, so the
// fixture constructs one record with dimensions first, and records made later without arguments
// use the same 30 x 30 grid. nLoad moves a measured spot so that its centre falls on the grid
// centre and divides it by its intensity. Such records can then be summed cell by cell through the
// mesh callback, scaled onto an observation, or written out as images. Cells are addressed as row
// x 30 + column throughout.
class ProfitRecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int a2nDim[2] = {30, 30};
    m_poGrid = new tProfitRec(a2nDim);
  }
  void TearDown() override { delete m_poGrid; }
  static double fSum(const tProfitRec& o) {
    double f = 0;
    for (int i = 0; i < tProfitRec::ms_a3nDim[2]; i++) f += o.m_pfX[i];
    return f;
  }
  tProfitRec* m_poGrid = nullptr;
};

TEST_F(ProfitRecTest, GridAndSinglePixelLoad) {
  EXPECT_EQ(tProfitRec::ms_a3nDim[2], 900);
  EXPECT_EQ(tProfitRec::ms_a2nCOG[0], 15);
  EXPECT_EQ(tProfitRec::ms_a2nCOG[1], 15);
  std::vector<float> afX(25, 0.0f), afVar(25, 0.0f);
  // Row 2, column 2 of the 5 x 5 input. Being the only pixel, it is also the centre of gravity and
  // moves by a whole 13 pixels to (15, 15).
  afX[2 * 5 + 2] = 100.0f;
  afVar[2 * 5 + 2] = 400.0f;
  int a2nDim[2] = {5, 5};
  tProfitRec oRec;
  EXPECT_EQ(oRec.nLoad(afX.data(), afVar.data(), 50.0f, a2nDim, nullptr), 0);
  EXPECT_DOUBLE_EQ(oRec.m_fIntensity, 100.0);
  EXPECT_DOUBLE_EQ(oRec.m_fContrib, 1.0);
  // Variances are divided by the squared intensity, 100² = 10000, to match the profile, which is
  // divided by 100.
  EXPECT_DOUBLE_EQ(oRec.m_fNominalVar, 50.0 / 10000.0);
  EXPECT_DOUBLE_EQ(oRec.m_pfX[15 * 30 + 15], 1.0);
  EXPECT_DOUBLE_EQ(oRec.m_pfVar[15 * 30 + 15], 400.0 / 10000.0);
  EXPECT_DOUBLE_EQ(fSum(oRec), 1.0);
  EXPECT_EQ(tProfitRec::ms_anInUse[15 * 30 + 15], 1);
}

TEST_F(ProfitRecTest, FractionalCentreLandsOnGridCentre) {
  // Pixels at -99999 lie outside the reflection and do not enter the sum or the centre.
  std::vector<float> afX(5 * 4, -99999.0f);
  afX[2 * 5 + 1] = 30.0f;  // centre of gravity x = 1.7, y = 2
  afX[2 * 5 + 2] = 70.0f;
  int a2nDim[2] = {5, 4};
  tProfitRec oRec;
  ASSERT_EQ(oRec.nLoad(afX.data(), nullptr, 0.0f, a2nDim, nullptr), 0);
  // The shift is 15 - 1.7 = 13.3, so each pixel is split 0.7 : 0.3 between two columns. The 0.3
  // pixel gives 0.21 to column 14 and 0.09 to column 15; the 0.7 pixel gives 0.49 to column 15 and
  // 0.21 to column 16. Column 15 therefore holds 0.58, and the total stays 1.
  EXPECT_NEAR(oRec.m_pfX[15 * 30 + 14], 0.21, 1e-12);
  EXPECT_NEAR(oRec.m_pfX[15 * 30 + 15], 0.58, 1e-12);
  EXPECT_NEAR(oRec.m_pfX[15 * 30 + 16], 0.21, 1e-12);
  EXPECT_NEAR(fSum(oRec), 1.0, 1e-12);
  double a2fCOG[2];
  oRec.nCalcCOG(a2fCOG);
  EXPECT_NEAR(a2fCOG[0], 15.0, 1e-12);
  EXPECT_NEAR(a2fCOG[1], 15.0, 1e-12);
  // A given centre overrides the computed one: the pixels move by it.
  double a2fGiven[2] = {2.0, 2.0};
  // The shift is now a whole 13 pixels, so nothing is split. The same record is loaded again,
  // which replaces the earlier profile instead of adding to it.
  ASSERT_EQ(oRec.nLoad(afX.data(), nullptr, 0.0f, a2nDim, a2fGiven), 0);
  EXPECT_NEAR(oRec.m_pfX[15 * 30 + 14], 0.3, 1e-12);
  EXPECT_NEAR(oRec.m_pfX[15 * 30 + 15], 0.7, 1e-12);
}

TEST_F(ProfitRecTest, LoadRefusals) {
  int a2nDim[2] = {3, 3};
  tProfitRec oRec;
  struct Case {
    std::vector<float> afX;
    double fIntensity;
  };
  const Case aCases[] = {
      {std::vector<float>(9, -99999.0f), 0.0},  // nothing inside the reflection
      {{0.5f, 0.5f, 0, 0, 0, 0, 0, 0, 0}, 1.0},  // a sum of 1 is not enough
      {{-5.0f, 2, 0, 0, 0, 0, 0, 0, 0}, -3.0},
  };
  for (const Case& c : aCases) {
    // A leftover value, to show that a refused load still clears the profile. The intensity is
    // stored even then, so a caller can see what was rejected.
    oRec.m_pfX[0] = 9.0;
    std::vector<float> afX = c.afX;
    EXPECT_EQ(oRec.nLoad(afX.data(), nullptr, 1.0f, a2nDim, nullptr), 1);
    EXPECT_DOUBLE_EQ(oRec.m_fIntensity, c.fIntensity);
    EXPECT_EQ(oRec.m_pfX[0], 0.0);
    EXPECT_EQ(oRec.m_fContrib, 0.0);
  }
  // A centre that is not a number places nothing.
  std::vector<float> afX(9, 10.0f);
  double a2fBad[2] = {std::nan(""), 1.0};
  EXPECT_EQ(oRec.nLoad(afX.data(), nullptr, 1.0f, a2nDim, a2fBad), 1);
}

TEST_F(ProfitRecTest, VerboseWarningForValuesBelowMarker) {
  pomrix_test::ScopedEnv oEnv("POMRIX_VERBOSE", "1");
  int a2nDim[2] = {2, 1};
  // The first value is below the marker, which brings the warning and a dump of the pixels. It is
  // still left out, and the remaining 5 is enough for the load to succeed.
  std::vector<float> afX = {-100000.0f, 5.0f};
  tProfitRec oRec;
  testing::internal::CaptureStdout();
  EXPECT_EQ(oRec.nLoad(afX.data(), nullptr, 0.0f, a2nDim, nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "WARNING:  Pixels less than '-99999.000000' encountered in 2D profile .dat file.\n"
            "-100000.0 5.0 \n\n");
}

TEST_F(ProfitRecTest, ScaleModelOntoObservation) {
  tProfitRec oModel, oRaw;
  const int nN = tProfitRec::ms_a3nDim[2];
  // Every seventh cell gets a value from 1 to 5 and the rest stay 0, so the fit has both positive
  // and empty model pixels.
  for (int i = 0; i < nN; i++) oModel.m_pfX[i] = (i % 7 == 0) ? (i % 5) + 1.0 : 0.0;
  double fT = fSum(oModel);
  for (int i = 0; i < nN; i++) oRaw.m_pfX[i] = 0.25 * oModel.m_pfX[i];
  oRaw.m_fIntensity = 1000.0;
  double fI = 0, fV = 0, fCorr = 0;
  EXPECT_EQ(oModel.nScale(oRaw, fI, fV, fCorr), 0);
  EXPECT_NEAR(fV, 0.0, 1e-12);
  EXPECT_NEAR(fCorr, 1.0, 1e-12);
  // The fitted factor is 0.25. The intensity is that factor times the model's sum times the
  // observation's own intensity, because the observed profile is stored as a fraction of it.
  EXPECT_NEAR(fI, 0.25 * fT * 1000.0, 1e-9);

  // Residuals: observation off by 1 on one pixel of the model.
  oRaw.m_pfX[0] += 1.0;
  EXPECT_EQ(oModel.nScale(oRaw, fI, fV, fCorr), 0);
  EXPECT_GT(fV, 0.0);
  EXPECT_LT(fCorr, 1.0);

  // No positive model pixel.
  tProfitRec oEmpty;
  EXPECT_EQ(oEmpty.nScale(oRaw, fI, fV, fCorr), 1);
  // A failed fit overwrites the results of the previous call: intensity 0 with a variance large
  // enough to carry no weight.
  EXPECT_EQ(fI, 0.0);
  EXPECT_EQ(fV, 1e20);
}

TEST_F(ProfitRecTest, MeshCallbackSumsProfiles) {
  const int nN = tProfitRec::ms_a3nDim[2];
  CinterpMesh oMesh;
  // An item is one flat run of doubles: nN profile values, nN variances, then the contribution,
  // which makes 2 x nN + 1.
  oMesh.vInit(1, 2 * nN + 1, 0, 100, 0, 100);
  tProfitRec oA, oB;
  oA.m_pfX[3] = 1.0;
  oA.m_pfVar[3] = 0.5;
  oA.m_fContrib = 1.0;
  oB.m_pfX[3] = 2.0;
  oB.m_pfX[4] = 1.0;
  oB.m_fContrib = 2.0;
  // The mesh takes a double pointer and hands it on to the callback, which treats it as a record
  // again. The cast is valid only together with this callback.
  ASSERT_EQ(oMesh.nAdd(10, 10, reinterpret_cast<double*>(&oA), tProfitRec_nAddFunctionPerSlice), 0);
  ASSERT_EQ(oMesh.nAdd(20, 20, reinterpret_cast<double*>(&oB), tProfitRec_nAddFunctionPerSlice), 0);
  // The level-1 cell holds the sum of both records.
  const double* pfCell = oMesh.m_pfItems + static_cast<size_t>(1) * (2 * nN + 1);
  EXPECT_EQ(pfCell[3], 3.0);
  EXPECT_EQ(pfCell[4], 1.0);
  EXPECT_EQ(pfCell[nN + 3], 0.5);
  EXPECT_EQ(pfCell[2 * nN], 3.0);
  // This constructor works directly on the mesh cell instead of allocating, which bHasX being
  // false records. The mesh has to outlive the wrapper.
  tProfitRec oWrapped(const_cast<double*>(pfCell), const_cast<double*>(pfCell) + nN, pfCell[2 * nN]);
  EXPECT_FALSE(oWrapped.bHasX);
  EXPECT_EQ(oWrapped.m_fContrib, 3.0);
}

TEST_F(ProfitRecTest, SaveAndDiagnosticImages) {
  pomrix_test::TempDir oDir;
  tProfitRec oRec;
  oRec.m_pfX[0] = 2.0;
  oRec.m_pfX[31] = 6.0;
  oRec.m_fContrib = 2.0;
  Cimage oImage(40, 40, eImage_realIEEE, Cstring(""));
  int a2nOrig[2] = {5, 3};
  // A negative scale asks for a total of 1, so 2 and 6 become 2 / 8 and 6 / 8. Cell 31 is row 1,
  // column 1, and appears at (6, 4) once the origin (5, 3) is added.
  EXPECT_EQ(oRec.nSave(oImage, a2nOrig, -1.0), 0);
  double fTotal = 0;
  for (int y = 0; y < 40; y++)
    for (int x = 0; x < 40; x++) fTotal += (oImage.*oImage.prfGetPixel)(x, y);
  EXPECT_NEAR(fTotal, 1.0, 1e-6);
  EXPECT_NEAR((oImage.*oImage.prfGetPixel)(5, 3), 0.25, 1e-6);
  EXPECT_NEAR((oImage.*oImage.prfGetPixel)(6, 4), 0.75, 1e-6);
  oRec.m_pfX[32] = -1.0;  // written as 0
  // With a positive scale the value is divided by the contribution: 6 / 2 x 10 = 30. A null origin
  // places the grid at (0, 0).
  EXPECT_EQ(oRec.nSave(oImage, nullptr, 10.0), 0);
  EXPECT_NEAR((oImage.*oImage.prfGetPixel)(1, 1), 30.0, 1e-5);
  EXPECT_EQ((oImage.*oImage.prfGetPixel)(2, 1), 0.0f);

  tProfitRec oAvg;
  oAvg.m_pfX[1] = 0.5;
  oAvg.m_fContrib = 1.0;
  // The last extension is dropped and the counter goes in front of the one before it, so
  // diag.img.x becomes diag0.img, diag1.img and so on.
  Cstring sName((oDir.file("diag.img") + ".x").c_str());
  int nFirst = -1;
  for (int nCall = 0; nCall < 2; nCall++) {
    EXPECT_EQ(oRec.nDiagnostic(sName, oRec, oAvg, 2.0), 0);
  }
  // The counter is process-wide: find the two names written.
  for (int n = 0; n < 100 && nFirst < 0; n++)
    if (pomrix_test::FileExists(oDir.file("diag" + std::to_string(n) + ".img"))) nFirst = n;
  ASSERT_GE(nFirst, 0);
  EXPECT_TRUE(pomrix_test::FileExists(oDir.file("diag" + std::to_string(nFirst + 1) + ".img")));
  Cimage oDiag(Cstring(oDir.file("diag" + std::to_string(nFirst) + ".img").c_str()));
  ASSERT_TRUE(oDiag.bIsAvailable());
  // Two 30-row panels are stacked, the average above the record, so row 31 is row 1 of the record.
  EXPECT_EQ(oDiag.nGetDimension(1), 60);
  EXPECT_EQ((oDiag.*oDiag.prfGetPixel)(1, 0), 500.0f);       // 1000 x 0.5 / 1
  EXPECT_EQ((oDiag.*oDiag.prfGetPixel)(1, 31), 6000.0f);     // 1000 x 6 / 2 x 2
  EXPECT_EQ((oDiag.*oDiag.prfGetPixel)(2, 31), 0.0f);        // negative clamps to 0
}

}  // namespace
