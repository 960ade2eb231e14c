// Reflection list: ring rejection, oblique incidence, exposure time,
// display colours and removal of unmeasured reflections.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Cimage_header.h"
#include "Creflnlist.h"
#include "pomrixsys_files.h"

namespace {

// A list with intensity, sigma and resolution per reflection.
void Fill(Creflnlist& oList, const std::vector<std::vector<float>>& aRows) {
  // The field is obtained before the first Crefln is built on the list, so that each row has a
  // place for its third value, and the returned index is what vSetField needs.
  int nFI = oList.nExpandGetField(Creflnlist::ms_sfResolution);
  for (const auto& r : aRows) {
    // The rows share the indices 1 2 3, so the tests tell reflections apart by their values and
    // their position in the list.
    Crefln o(&oList, 1, 2, 3);
    o.vSetIntensity(r[0]);
    o.vSetSigmaI(r[1]);
    o.vSetField(nFI, r[2]);
    oList.nInsert(&o);
  }
}

// The two calls work on the same list: the first deletes three of five reflections, and the second
// must find the remaining two and leave them alone.
TEST(CreflnlistRings, DeleteRingRemovesOnlyRingReflections) {
  Creflnlist oList;
  // Ring at 3.9 A, lambda 1.54, 1 degree: about 3.82 to 3.99 A.
  Fill(oList, {{1, 1, 3.80f}, {1, 1, 3.83f}, {1, 1, 3.90f}, {1, 1, 3.98f}, {1, 1, 4.00f}});
  // Taking 1 degree as the full width in 2-theta, the 3.89 ring spans about 3.808 to 3.976 A. So
  // 3.83 and 3.90 lie in both rings and 3.98 in the first alone; adding up hits ring by ring would
  // give 5, not 3.
  double afRings[2] = {3.9, 3.89};  // overlapping rings: each reflection counted once
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, oList.nDeleteRing(afRings, 2, 1.0, 1.54, 0));
  // The total of 5 is the length of the list before the deletion.
  EXPECT_EQ("\nINFO: 3 reflns deleted out of 5 that might be in ice rings.\n\n",
            testing::internal::GetCapturedStdout());
  ASSERT_EQ(2, oList.nGetNumReflns());
  // 3.80 and 4.00 lie just outside both rings, and the survivors keep their list order.
  EXPECT_FLOAT_EQ(3.80f, oList[0].fGetField(oList.m_nFI_fResolution));
  EXPECT_FLOAT_EQ(4.00f, oList[1].fGetField(oList.m_nFI_fResolution));

  // A ring below lambda / 2 rejects nothing.
  double fTiny = 0.5;
  testing::internal::CaptureStdout();
  // The sine of the Bragg angle would be 1.54 / (2 * 0.5) = 1.54; above 1 there is no angle, so
  // the ring has no band to reject.
  oList.nDeleteRing(&fTiny, 1, 1.0, 1.54, 0);
  EXPECT_EQ("\nINFO: No reflns deleted out of 2 that might be in ice rings.\n\n",
            testing::internal::GetCapturedStdout());
  EXPECT_EQ(2, oList.nGetNumReflns());
}

TEST(CreflnlistRings, DeleteRingMarkModeFlagsSilently) {
  Creflnlist oList;
  // The flag field is added before the rows, so both reflections own one; the reflection outside
  // the ring is later expected to still hold 0.
  oList.nExpandGetField(Creflnlist::ms_snNonunfFlag);
  Fill(oList, {{1, 1, 3.90f}, {1, 1, 5.0f}});
  double fRing = 3.9;
  testing::internal::CaptureStdout();
  // A last argument of 2 marks instead of deleting: the reflection at 3.90 A gets flag 5 and stays
  // in the list, and no summary is printed.
  oList.nDeleteRing(&fRing, 1, 1.0, 1.54, 2);
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  ASSERT_EQ(2, oList.nGetNumReflns());
  EXPECT_EQ(5, oList[0].nGetField(oList.m_nFI_nNonunfFlag));
  EXPECT_EQ(0, oList[1].nGetField(oList.m_nFI_nNonunfFlag));
}

TEST(CreflnlistRings, ColoursAndRemovalOfUnmeasured) {
  Creflnlist oList;
  // The rows are an intensity of -999, a zero intensity, a normal reflection and a zero sigma,
  // which should get the colours 1, 2, 0 and 0.
  Fill(oList, {{-999.0f, 1, 2}, {0.0f, 1, 2}, {12.5f, 1, 2}, {5.0f, 0.0f, 2}});
  oList.vSetColorsForDisplay();
  // Fill does not create the flag field, so vSetColorsForDisplay has to; the index is checked here
  // because the loop below reads through it.
  ASSERT_GE(oList.m_nFI_nNonunfFlag, 0);
  const int anWant[4] = {1, 2, 0, 0};
  for (int i = 0; i < 4; i++) EXPECT_EQ(anWant[i], oList[i].nGetField(oList.m_nFI_nNonunfFlag));
  testing::internal::CaptureStdout();
  // Removal does not follow the colours: the zero-sigma reflection has colour 0, like the good
  // one, yet it goes too, which makes the count 3.
  oList.vRemoveIntensityOrSigmaMarkedReflections();
  EXPECT_EQ("\n\nDeleted 3 reflections not found on images(s).\n\n",
            testing::internal::GetCapturedStdout());
  ASSERT_EQ(1, oList.nGetNumReflns());
  EXPECT_FLOAT_EQ(12.5f, oList[0].fGetIntensity());
}

TEST(CreflnlistRings, ObliqueIncidence) {
  Creflnlist oList;
  Fill(oList, {{100, 10, 2}, {50, 5, 2}});
  // Without the field nothing happens.
  testing::internal::CaptureStdout();
  // The header is missing here as well, but the field is reported: the field is checked before the
  // header.
  oList.vObliqueIncidenceCorrection(0, NULL);
  EXPECT_EQ("ERROR - no fCalc_oblique field in the reflnlist.\n",
            testing::internal::GetCapturedStdout());
  int nFI = oList.nExpandGetField(Creflnlist::ms_sfOblique);
  // The field was added after the rows, so its values are set now. 1.0 is the reference at which
  // the factor is 1, and 0.8 gives a factor that can be seen.
  oList[0].vSetField(nFI, 1.0f);
  oList[1].vSetField(nFI, 0.8f);
  testing::internal::CaptureStdout();
  oList.vObliqueIncidenceCorrection(0, NULL);
  EXPECT_EQ("ERROR - no header info available.\n", testing::internal::GetCapturedStdout());

  Cimage_header oHeader;
  testing::internal::CaptureStdout();
  oList.vObliqueIncidenceCorrection(0, &oHeader);
  EXPECT_EQ("INFO: no oblique incidence info in input header.\n",
            testing::internal::GetCapturedStdout());
  std::string s;

  // Counts the keyword's values cannot hold change nothing and are reported;
  // a huge one does not make the correction allocate for it.
  for (const char* pcValue : {"2000000000 1 0.5", "2 1 0.5", "1073741824", "2147483647 1"}) {
    oHeader.nReplaceValue("VUREZAZEVEZ_OBLIQUE", pcValue);
    testing::internal::CaptureStdout();
    oList.vObliqueIncidenceCorrection(0, &oHeader);
    s = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, s.find("ERROR: oblique incidence count")) << pcValue << s;
    // The same list serves each value, so a correction applied by mistake would show as an
    // intensity other than 50.
    EXPECT_FLOAT_EQ(50.0f, oList[1].fGetIntensity()) << pcValue;
  }

  // Type 1, coefficient 0: a zero norm, the correction is dropped.
  oHeader.nReplaceValue("VUREZAZEVEZ_OBLIQUE", "1 1 0");
  testing::internal::CaptureStdout();
  oList.vObliqueIncidenceCorrection(0, &oHeader);
  s = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, s.find("ERROR: Oblique incidence correction factor SHOULD NOT be 0!\n"
                                      "       NOT USING any OBLIQUE INCIDENCE CORRECTION!\n\n"));
  EXPECT_FLOAT_EQ(50.0f, oList[1].fGetIntensity());

  // Apply then unapply restores; o = 1 is unchanged.
  oHeader.nReplaceValue("VUREZAZEVEZ_OBLIQUE", "1 0 0.5");
  testing::internal::CaptureStdout();
  oList.vObliqueIncidenceCorrection(0, &oHeader);
  s = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, s.find("\nThe above factors will be APPLIED.\n"));
  // With o = 1 numerator and denominator are both -exp(0.5), so the factor is 1 and the intensity
  // stays 100.
  EXPECT_FLOAT_EQ(100.0f, oList[0].fGetIntensity());
  // For o = 0.8 the factor is exp(0.5) / exp(0.4) = exp(0.1), about 1.105. Intensity 50 becomes
  // about 55.26 and sigma 5 about 5.53, so I/sigma is unchanged.
  const float fF = static_cast<float>(-exp(0.5)) / (0.0f - expf(0.8f * 0.5f));
  EXPECT_NEAR(50.0f * fF, oList[1].fGetIntensity(), 1e-4);
  EXPECT_NEAR(5.0f * fF, oList[1].fGetSigmaI(), 1e-5);
  testing::internal::CaptureStdout();
  // A first argument of 1 divides the factor out again, 55.26 / 1.105 = 50; the tolerance allows
  // for float rounding on the way there and back.
  oList.vObliqueIncidenceCorrection(1, &oHeader);
  s = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, s.find("UNAPPLIED"));
  EXPECT_NEAR(50.0f, oList[1].fGetIntensity(), 1e-4);
}

TEST(CreflnlistRings, EvaluateExposureTime) {
  // The result is looked up below under QMTEST_RANK, which is this name in capitals, so the name
  // must be set before the evaluation.
  vPomrixSetModuleName("qmtest");
  Cimage_header oHeader;
  // The 20 is the present exposure time, the first factor in the products 20 * 20 / 10 and 20 *
  // 21.1 / 10.
  oHeader.nReplaceValue("ROTATION", "0 1 1 20 0 0 0 0 0 0");
  Creflnlist oList;
  // I/sigma = 10 everywhere (a = 1, b = 0) and one low-resolution outlier.
  std::vector<std::vector<float>> aRows;
  // Ten points from 1.00 to 1.45 A in steps of 0.05, just enough to be accepted.
  for (int i = 0; i < 10; i++) aRows.push_back({100, 10, 1.0f + 0.05f * i});
  // I/sigma is 100 at 3.0 A; if it took part in the fit, the 10.0 at the end of the result would
  // not come out.
  aRows.push_back({100, 1, 3.0f});
  Fill(oList, aRows);
  // Target 20 with power 1: 20 * 20 / 10 = 40.
  EXPECT_TRUE(oList.bEvaluateExpTime(&oHeader, 1.2, 20.0, 1.0));
  Cstring sValue;
  ASSERT_EQ(0, oHeader.nGetValueDictionary("QMTEST_RANK", "PROPOSED_EXPOSURE_TIME", sValue));
  // 1.20 and 20.0 repeat the resolution and target arguments, and the last number is the I/sigma
  // found at that resolution.
  EXPECT_EQ("40 1.00 1.20 20.0 10.0", std::string(sValue.string()));
  // 21.1 -> 42.2, raised to 45.
  EXPECT_TRUE(oList.bEvaluateExpTime(&oHeader, 1.2, 21.1, 1.0));
  oHeader.nGetValueDictionary("QMTEST_RANK", "PROPOSED_EXPOSURE_TIME", sValue);
  EXPECT_EQ("45 1.00 1.20 21.1 10.0", std::string(sValue.string()));

  // Nine usable points are too few; no header or a negative target too.
  oList.nDelete(0);
  // A fresh header is needed because oHeader already carries a proposed time; on this one the
  // failed lookup below proves that nothing was written.
  Cimage_header oEmpty;
  oEmpty.nReplaceValue("ROTATION", "0 1 1 20 0 0 0 0 0 0");
  EXPECT_FALSE(oList.bEvaluateExpTime(&oEmpty, 1.2, 20.0, 1.0));
  EXPECT_FALSE(oList.bEvaluateExpTime(NULL, 1.2, 20.0, 1.0));
  EXPECT_FALSE(oList.bEvaluateExpTime(&oHeader, -1.0, 20.0, 1.0));
  EXPECT_NE(0, oEmpty.nGetValueDictionary("QMTEST_RANK", "PROPOSED_EXPOSURE_TIME", sValue));
  // The module name is global state, so it is reset for the tests that run later in the process.
  vPomrixSetModuleName("");
}

}  // namespace
