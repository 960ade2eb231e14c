// Detector peak-area profile: defaults, mesh answers, the printed table and
// the round trip through header keywords.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "C3Ddata.h"
#include "C3DdataDetectorProfile.h"
#include "Cimage_header.h"
#include "test_support.h"

using pomrix_test::ScopedEnv;

namespace {

// Fixture that keeps the DA_ and DAV_ variable of each record field, and both dimension variables,
// overridden while a test runs, so a value in the caller's environment can't stand in for a header
// keyword.
class DetectorProfile : public ::testing::Test {
 protected:
  DetectorProfile() {
    // Header lookups read the environment first.
    for (int p = 0; p < 2; p++)
      for (const char* pc : C3DdataDetectorArea::ms_apcFieldNames)
        m_vecEnv.emplace_back(new ScopedEnv(std::string(p ? "DAV_" : "DA_") + pc, nullptr));
    m_vecEnv.emplace_back(new ScopedEnv("DA_DIM0", nullptr));
    m_vecEnv.emplace_back(new ScopedEnv("DA_DIM1", nullptr));
  }
  // Owned by the fixture because the overrides must outlive the constructor; as locals there they
  // would end before the test body starts.
  std::vector<std::unique_ptr<ScopedEnv>> m_vecEnv;
};

// A shoebox whose analysis results describe a spot of the given intensity.
void SetResults(C3Ddata& oBox, float fIntensity, float fRadius) {
  // With b and c zero the quadratic form is (x*x + y*y) / (fRadius * fRadius), which reaches 1 at
  // distance fRadius. Radius 4 puts 1/16 on the diagonal.
  oBox.m_a2x2fEllipsoidA[0][0] = 1.0f / (fRadius * fRadius);
  oBox.m_a2x2fEllipsoidA[0][1] = oBox.m_a2x2fEllipsoidA[1][0] = 0.0f;
  oBox.m_a2x2fEllipsoidA[1][1] = 1.0f / (fRadius * fRadius);
  oBox.m_a2fEllipsoidb[0] = oBox.m_a2fEllipsoidb[1] = 0.0f;
  oBox.m_fEllipsoidc = 0.0f;
  oBox.m_fPeakIntensity = fIntensity;
  oBox.m_fPeakIntensitySigma = 50.0f;
  oBox.m_fAvgBackgroundAvg = 20.0f;
  oBox.m_fAvgBackgroundSigma = 4.0f;
  // Sizes are full widths, so radius 4 is stored as 8; the third size is a number of slices.
  oBox.m_a3fPeakSize[0] = oBox.m_a3fPeakSize[1] = 2 * fRadius;
  oBox.m_a3fPeakSize[2] = 3.0f;
}

TEST_F(DetectorProfile, NothingKnownGivesDefaults) {
  C3DdataDetectorProfile oProfile(1000, 800);
  C3Ddata oBox(24, 26, 5, 0, 0, 0, e3Ddata_float);
  SetResults(oBox, 5000.0f, 4.0f);
  // Fewer than 10 reflections: no mesh cell qualifies.
  for (int n = 0; n < 9; n++) EXPECT_EQ(0, oProfile.nAddPeakArea(100 * n, 80 * n, oBox));
  C3DdataDetectorArea oArea, oSigma;
  // A nonzero value planted beforehand, so the zero expected below shows that the call overwrites
  // the sigma record even when it has only defaults to give.
  oSigma.m_afField[3] = 9.0;
  // The -1 marks an answer made of defaults; oArea is still filled, with 1/144 on the ellipse
  // diagonal, a circle of radius 12.
  EXPECT_EQ(-1, oProfile.nGetPeakArea(500, 400, oArea, &oSigma, -1));
  EXPECT_EQ(0, oProfile.m_nLastNumContrib);
  EXPECT_DOUBLE_EQ(1000.0, oArea.m_afField[C3DdataDetectorArea::nIntensity]);
  EXPECT_DOUBLE_EQ(100.0, oArea.m_afField[C3DdataDetectorArea::nSigma]);
  EXPECT_DOUBLE_EQ(1.0 / 144, oArea.m_afField[C3DdataDetectorArea::nEllipsoidA00]);
  EXPECT_DOUBLE_EQ(0.0, oArea.m_afField[C3DdataDetectorArea::nEllipsoidA10]);
  EXPECT_DOUBLE_EQ(30.0, oArea.m_afField[C3DdataDetectorArea::nShoebox1]);
  EXPECT_DOUBLE_EQ(0.0, oSigma.m_afField[3]);
  for (bool bNoPrint : {false, true}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, oProfile.nPrintPeakAreas(bNoPrint, 1.0));
    std::string sOut = testing::internal::GetCapturedStdout();
    std::string sExpected =
        "WARNING:  No strong spots found on first pass of integration:  Using estimated "
        "defaults!\n";
    // bNoPrint silences only this second warning; the one about estimated defaults appears either
    // way.
    if (!bNoPrint) sExpected += "WARNING: Cannot Print strong peak table.\n";
    EXPECT_EQ(sExpected, sOut);
  }
  Cimage_header oHeader;
  testing::internal::CaptureStdout();
  // With no areas to store the update reports failure, and the lookup below finds no DA_DIM0 in
  // the header.
  EXPECT_EQ(1, oProfile.nUpdateHeader(oHeader));
  testing::internal::GetCapturedStdout();
  Cstring sValue;
  EXPECT_EQ(2, oHeader.nGetValue(Cstring("DA_DIM0"), &sValue));
  // A shoebox without an ellipse is not added.
  C3Ddata oNone(4, 4, 1, 0, 0, 0, e3Ddata_float);
  EXPECT_EQ(1, oProfile.nAddPeakArea(10, 10, oNone));
}

TEST_F(DetectorProfile, MeshAnswersTableAndHeaderRoundTrip) {
  C3DdataDetectorProfile oProfile(1000, 800);
  C3Ddata oBox(24, 26, 5, 0, 0, 0, e3Ddata_float);
  // 40 reflections spread over the detector, stronger towards larger x.
  for (int n = 0; n < 40; n++) {
    // 137 shares no factor with 1000, nor 251 with 800, so no x or y repeats within the 40 steps.
    // For example, n = 8 gives (96, 408) and intensity 1096.
    int nX = (n * 137) % 1000, nY = (n * 251) % 800;
    SetResults(oBox, 1000.0f + nX, 4.0f);
    EXPECT_EQ(0, oProfile.nAddPeakArea(nX, nY, oBox));
  }
  // Outside the detector: dropped by the mesh.
  EXPECT_EQ(0, oProfile.nAddPeakArea(5000, 10, oBox));
  C3DdataDetectorArea oArea;
  EXPECT_GE(oProfile.nGetPeakArea(oArea), 0);
  // Ten is the fewest reflections that let a mesh cell qualify, so the answer comes from the mesh
  // and not from the defaults.
  EXPECT_GE(oProfile.m_nLastNumContrib, 10);
  EXPECT_NEAR(8.0, oArea.m_afField[C3DdataDetectorArea::nSize0], 1e-9);
  EXPECT_DOUBLE_EQ(24.0, oArea.m_afField[C3DdataDetectorArea::nShoebox0]);

  testing::internal::CaptureStdout();
  EXPECT_EQ(0, oProfile.nPrintPeakAreas(false, 0.5));
  std::string sOut = testing::internal::GetCapturedStdout();
  const std::string sRule(79, '=');
  EXPECT_EQ(0u, sOut.find("\nStrong peak info listing\n" + sRule + "\n"
                          "  Pix  Pix  Num  Counts  Sigma Back Back Box Box Major Minor  Rot. "
                          "Shift Shift\n"));
  // First cell: its representative position, a circle of diameter 8 and
  // 0.5 x 3 slices.
  EXPECT_NE(std::string::npos, sOut.find("\n  100   80 "));
  // Background 20 and its sigma 4, the 24 x 26 box, both axes 8.0, then the 3 slices times the 0.5
  // passed in, giving 1.5.
  EXPECT_NE(std::string::npos, sOut.find("  20    4  24  26   8.0   8.0   1.5   0.0   0.0\n"));
  EXPECT_NE(std::string::npos, sOut.find("\n  All area avg: "));
  EXPECT_TRUE(oProfile.m_bAreasLoaded);

  Cimage_header oHeader;
  EXPECT_EQ(0, oProfile.nUpdateHeader(oHeader));
  std::vector<Cstring> asKeys;
  int nDA = 0, nDAV = 0;
  for (const auto& oEntry : oHeader.m_oKeywords) {
    std::string sKey = oEntry.first.string();
    if (sKey.rfind("DAV_", 0) == 0) nDAV++;
    else if (sKey.rfind("DA_", 0) == 0) nDA++;
  }
  // One keyword for each of the 16 record fields, plus DA_DIM0 and DA_DIM1. DAV_ names can't be
  // counted here, since their third character is not an underscore.
  EXPECT_EQ(16 + 2, nDA);
  EXPECT_EQ(16, nDAV);
  Cstring sValue;
  ASSERT_EQ(0, oHeader.nGetValue(Cstring("DA_Intensity"), &sValue));
  std::vector<Cstring> asTokens;
  EXPECT_EQ(0, sValue.nListToVector(asTokens, " "));
  // Each field keyword holds the whole 5 x 5 grid as one list.
  EXPECT_EQ(25u, asTokens.size());

  // A profile without a mesh answers from the loaded grid.
  C3DdataDetectorProfile oLoaded(0, 0);
  EXPECT_FALSE(oLoaded.m_bMeshReady);
  EXPECT_EQ(0, oLoaded.nInitValues(oHeader));
  // Built with zero dimensions, so the 1000 can only have come from the header.
  EXPECT_EQ(1000, oLoaded.m_a2nDetDim[0]);
  // Values pass through text with five decimals, so rounding may shift each by up to half of the
  // last digit, 0.000005.
  for (int i = 0; i < 5; i++)
    for (int j = 0; j < 5; j++)
      for (int f = 0; f < 16; f++)
        EXPECT_NEAR(oProfile.m_aoPeakArea[i][j].m_afField[f],
                    oLoaded.m_aoPeakArea[i][j].m_afField[f], 0.5e-5);
  C3DdataDetectorArea oFar, oSigma;
  // The position is clamped to the grid: x = 99999 falls in the last column, index 4, and y = 10
  // in row 0, so a single cell supplies the answer.
  EXPECT_EQ(0, oLoaded.nGetPeakArea(99999, 10, oFar, &oSigma, -1));  // beyond the far edge
  EXPECT_EQ(1, oLoaded.m_nLastNumContrib);
  EXPECT_DOUBLE_EQ(oLoaded.m_aoPeakArea[4][0].m_afField[C3DdataDetectorArea::nIntensity],
                   oFar.m_afField[C3DdataDetectorArea::nIntensity]);

  // Missing or short keywords.
  Cimage_header oShort(oHeader);
  oShort.nReplaceValue(Cstring("DA_Sigma"), Cstring("1.0 2.0"));
  EXPECT_EQ(1, oLoaded.nInitValues(oShort));
  // A failed read also clears the flag left by the earlier successful load, so the old grid no
  // longer counts as loaded.
  EXPECT_FALSE(oLoaded.m_bAreasLoaded);
  // Start again from the complete header, so that each case lacks just one thing.
  oShort = oHeader;
  oShort.nDelete(Cstring("DA_DIM1"));
  EXPECT_EQ(1, oLoaded.nInitValues(oShort));
  oShort = oHeader;
  oShort.nDeleteMask(Cstring("DAV_*"));
  EXPECT_EQ(0, oLoaded.nInitValues(oShort));  // no variance grid: still loaded
  EXPECT_TRUE(oLoaded.m_bAreasLoaded);
}

TEST_F(DetectorProfile, RecordFieldsThroughHeaderText) {
  C3DdataDetectorArea oRec;
  // Leaves the record with the default values, intensity 1000 and sigma 100, which the checks
  // below rely on.
  oRec.vDup();
  Cstring sValues, sName;
  EXPECT_EQ(0, oRec.nReadWriteHeader(false, 7, sValues, sName));
  EXPECT_STREQ("Intensity", sName.string());
  EXPECT_STREQ("1000.00000 ", sValues.string());
  // Valid field indices run from 0 to 15; 16 and -1 are refused in either direction.
  EXPECT_EQ(1, oRec.nReadWriteHeader(false, 16, sValues, sName));
  EXPECT_EQ(1, oRec.nReadWriteHeader(true, -1, sValues, sName));
  Cstring sEmptyName;
  sValues = "3.5 4.25";
  EXPECT_EQ(0, oRec.nReadWriteHeader(true, 8, sValues, sEmptyName));  // a name lookup only
  EXPECT_STREQ("Sigma", sEmptyName.string());
  // An empty name asks only for the field's name, so the default stays and the text is not
  // consumed.
  EXPECT_DOUBLE_EQ(100.0, oRec.m_afField[8]);
  EXPECT_EQ(0, oRec.nReadWriteHeader(true, 8, sValues, sName));
  EXPECT_DOUBLE_EQ(3.5, oRec.m_afField[8]);
  // A real read removes the token it used, so repeated calls can walk through a list of values.
  EXPECT_STREQ("4.25", sValues.string());
  sValues = "x 1";
  EXPECT_EQ(1, oRec.nReadWriteHeader(true, 8, sValues, sName));
}

}  // namespace
