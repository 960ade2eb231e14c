// Tests of the rotation range: header reading with its fallbacks and
// overrides, writing back, listing and the rotation matrix.
#include "Crotation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Cgoniometer.h"
#include "Cimage_header.h"
#include "Cscan.h"
#include "test_support.h"

using pomrix_test::ScopedEnv;

namespace {

// Holds one ScopedEnv guard, built with a null value, for each keyword in the lists below, so that
// variables in the caller's environment do not mix with the header values a test sets. GoogleTest
// builds a new fixture object for each test, so the guards last exactly one test.
class RotationTest : public ::testing::Test {
 protected:
  // The six rotation keywords are guarded twice, bare and with SCAN_, because the tests read
  // headers under both prefixes. A test that reads a further keyword needs it added here.
  void SetUp() override {
    for (const char* pcPre : {"", "SCAN_"})
      for (const char* pcKey : {"ROTATION", "ROTATION_VECTOR", "ROTATION_AXIS_NAME",
                                "ROTATION_LIMITS", "OSC_START", "OSC_RANGE"})
        m_vecEnv.emplace_back(new ScopedEnv(std::string(pcPre) + pcKey, nullptr));
    // The beamline and goniometer keywords are listed in full, without the prefix loop. The
    // reading table below sets the BM19 and ID19 ones bare, next to an equally bare ROTATION.
    for (const char* pcKey :
         {"BM19_ROTATION_START", "BM19_ROTATION_END", "BM19_SCAN_EXPOSURE_TIME",
          "ID19_ROTATION_START", "ID19_ROTATION_END", "ID19_SCAN_EXPOSURE_TIME",
          "CRYSTAL_GONIO_NUM_VALUES", "CRYSTAL_GONIO_NAMES", "CRYSTAL_GONIO_UNITS",
          "CRYSTAL_GONIO_VECTORS", "CRYSTAL_GONIO_VALUES", "CRYSTAL_GONIO_KEY",
          "CRYSTAL_GONIO_DESCRIPTION"})
      m_vecEnv.emplace_back(new ScopedEnv(pcKey, nullptr));
  }
  std::vector<std::unique_ptr<ScopedEnv>> m_vecEnv;
};

void vSet(Cimage_header& oHeader, const char* pcKey, const char* pcValue) {
  oHeader.nReplaceValue(Cstring(pcKey), pcValue);
}

// One row of the reading table: the header keys to set and the state expected after construction.
// The four floats are compared for unavailable rows too, so their zeros are a requirement and not
// filler.
struct ReadCase {
  const char* pcName;
  std::vector<std::pair<const char*, const char*>> vecKeys;
  bool bAvailable;
  float fStart, fEnd, fIncrement, fTime;
};

// Checks the order of sources: ten good values in ROTATION are used as they are, a bad ROTATION
// gives way to OSC_START and OSC_RANGE, and with neither the object is unavailable. Complete BM19
// or ID19 start and end pairs then replace the range.
TEST_F(RotationTest, HeaderReadingTable) {
  const char* const pcTen = "1 2 0.5 30 3 4 5 6 7 8";
  // In the fallback the end is start plus range, 10 + 0.5 = 10.5, and the range becomes the
  // increment; without OSC_RANGE the end equals the start. An override recomputes the increment as
  // end minus start: 9 - 5 = 4 for BM19 and 21 - 20 = 1 for ID19. The ID19 row gives no exposure
  // time, so 30 from ROTATION stays. A BM19 end without its start changes nothing, and its
  // exposure time of 12 is ignored with it.
  const ReadCase aoCases[] = {
      {"osc fallback", {{"OSC_START", "10"}, {"OSC_RANGE", "0.5"}}, true, 10, 10.5f, 0.5f, 0},
      {"osc start only", {{"OSC_START", "10"}}, true, 10, 10, 0, 0},
      {"nothing", {}, false, 0, 0, 0, 0},
      {"nine values fall back",
       {{"ROTATION", "1 2 0.5 30 3 4 5 6 7"}, {"OSC_START", "4"}}, true, 4, 4, 0, 0},
      {"nine values, no fallback", {{"ROTATION", "1 2 0.5 30 3 4 5 6 7"}}, false, 0, 0, 0, 0},
      {"a tenth value that is not a number falls back",
       {{"ROTATION", "1 2 0.5 30 3 4 5 6 7 abc"}, {"OSC_START", "4"}}, true, 4, 4, 0, 0},
      {"a tenth value that is not a number, no fallback",
       {{"ROTATION", "1 2 0.5 30 3 4 5 6 7 abc"}}, false, 0, 0, 0, 0},
      {"ten values", {{"ROTATION", pcTen}}, true, 1, 2, 0.5f, 30},
      {"bm19", {{"ROTATION", pcTen}, {"BM19_ROTATION_START", "5"}, {"BM19_ROTATION_END", "9"},
                {"BM19_SCAN_EXPOSURE_TIME", "12"}}, true, 5, 9, 4, 12},
      {"id19 wins",
       {{"ROTATION", pcTen}, {"BM19_ROTATION_START", "5"}, {"BM19_ROTATION_END", "9"},
        {"ID19_ROTATION_START", "20"}, {"ID19_ROTATION_END", "21"}},
       true, 20, 21, 1, 30},
      {"bm19 end alone ignored",
       {{"ROTATION", pcTen}, {"BM19_ROTATION_END", "9"}, {"BM19_SCAN_EXPOSURE_TIME", "12"}},
       true, 1, 2, 0.5f, 30},
  };
  for (const ReadCase& oCase : aoCases) {
    SCOPED_TRACE(oCase.pcName);
    Cimage_header oHeader;
    for (const auto& oKey : oCase.vecKeys) vSet(oHeader, oKey.first, oKey.second);
    // Capturing spans the constructor alone, so the text compared below is exactly what
    // construction printed.
    testing::internal::CaptureStdout();
    Crotation oRot(oHeader, "");
    const std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(oCase.bAvailable, oRot.bIsAvailable());
    // The message is compared for unavailable rows alone; the value checks after it run for both
    // kinds.
    if (!oCase.bAvailable) {
      EXPECT_EQ("Crotation ERROR: image header is not valid.   Cannot construct rotation "
                "object!\n",
                sOut);
    }
    EXPECT_FLOAT_EQ(oCase.fStart, oRot.fGetRotStart());
    EXPECT_FLOAT_EQ(oCase.fEnd, oRot.fGetRotEnd());
    EXPECT_FLOAT_EQ(oCase.fIncrement, oRot.fGetIncrement());
    EXPECT_FLOAT_EQ(oCase.fTime, oRot.fGetExposureTime());
    // No row sets ROTATION_AXIS_NAME, so the default name must appear whichever source supplied
    // the numbers.
    EXPECT_EQ("Unknown X axis", std::string(oRot.sGetName().string()));
  }
}

// The counts among the ten values (oscillations, dark and DC-offset image
// numbers) are whole numbers held as floats: beyond the int range they
// truncate to its ends, NaN to 0, in the header form and the array form.
TEST_F(RotationTest, CountsBeyondTheIntRangeTruncateToItsEnds) {
  Cimage_header oHeader;
  vSet(oHeader, "ROTATION", "1 2 1 30 1e30 nan -1e30 0.5 3e9 -2.75");
  Crotation oRot(oHeader, "");
  // Repeats the header text value for value, so that one loop can hold both constructors to the
  // same results.
  const float afTen[10] = {1, 2, 1, 30, 1e30f, NAN, -1e30f, 0.5f, 3e9f, -2.75f};
  Crotation oArray(afTen);
  for (const Crotation* po : {&oRot, &oArray}) {
    EXPECT_EQ(2147483647, po->m_nNumOscillations);
    EXPECT_EQ(0, po->m_a2nDarkImages[0]);
    // Written as a subtraction because 2147483648 does not fit an int, so the lowest int cannot be
    // spelled as a negated literal.
    EXPECT_EQ(-2147483647 - 1, po->m_a2nDarkImages[1]);
    EXPECT_FLOAT_EQ(0.5f, po->m_fDarkChangeLimit);
    EXPECT_EQ(2147483647, po->m_a2nDCoffsetImages[0]);
    // Truncation goes towards zero: -2.75 gives -2, where rounding down would give -3.
    EXPECT_EQ(-2, po->m_a2nDCoffsetImages[1]);
  }
}

TEST_F(RotationTest, VectorLimitsAndRoundTrip) {
  Cimage_header oHeader;
  // In order: start, end, increment, exposure time, oscillations, first and second dark value,
  // dark change limit and the two DC-offset values. The 7.9 is there to show the cut to a whole
  // number.
  vSet(oHeader, "SCAN_ROTATION", "-10 80.5 0.25 12.5 2 3 4 99.5 -6 7.9");
  // A zero vector has no direction. Unlike a bad ROTATION it does not make the object unavailable:
  // it is reported under its prefixed keyword and replaced by 1 0 0.
  vSet(oHeader, "SCAN_ROTATION_VECTOR", "0 0 0");
  vSet(oHeader, "SCAN_ROTATION_AXIS_NAME", "Omega");
  // The first two limits are given in reverse; the object must sort them into minimum 0 and
  // maximum 360. The third, 1000, is the range limit.
  vSet(oHeader, "SCAN_ROTATION_LIMITS", "360 0 1000");
  testing::internal::CaptureStdout();
  Crotation oRot(oHeader, "SCAN_");
  EXPECT_EQ("Crotation ERROR: image header is not valid!\n  BOGUS value for "
            "SCAN_ROTATION_VECTOR\n     changed to 1 0 0!\n\n",
            testing::internal::GetCapturedStdout());
  ASSERT_TRUE(oRot.bIsAvailable());
  EXPECT_EQ(2, oRot.nGetNumOsc());
  EXPECT_EQ(3, oRot.nGetDarkInit());
  EXPECT_EQ(4, oRot.nGetDarkIntvl());
  EXPECT_EQ(-6, oRot.m_a2nDCoffsetImages[0]);
  EXPECT_EQ(7, oRot.m_a2nDCoffsetImages[1]);  // truncated
  EXPECT_FLOAT_EQ(0.0f, oRot.fGetRotMin());
  EXPECT_FLOAT_EQ(360.0f, oRot.fGetRotMax());
  EXPECT_FLOAT_EQ(1000.0f, oRot.fGetRotRange());
  EXPECT_FLOAT_EQ(1.0f, oRot.m_a3fVector[0]);
  EXPECT_EQ("Omega", std::string(oRot.sGetName().string()));

  // An empty header and another prefix, so whatever is found under X_ must have been written by
  // nUpdateHeader.
  Cimage_header oOut;
  EXPECT_EQ(0, oRot.nUpdateHeader(&oOut, "X_"));
  Cstring sValue;
  ASSERT_EQ(0, oOut.nGetValue(Cstring("X_ROTATION"), &sValue));
  std::string sExpected;
  // The last value is 7 and not 7.9, since the object stores the truncated int. The expected text
  // is built with the Cstring number constructor, so this check does not fix the digits itself.
  for (float f : {-10.0f, 80.5f, 0.25f, 12.5f, 2.0f, 3.0f, 4.0f, 99.5f, -6.0f, 7.0f})
    sExpected += (sExpected.empty() ? "" : " ") + std::string(Cstring(f, 0, 3).string());
  EXPECT_EQ(sExpected, std::string(sValue.string()));
  ASSERT_EQ(0, oOut.nGetValue(Cstring("X_ROTATION_LIMITS"), &sValue));
  // The limits are written in sorted order, 0 360 1000, not in the order they were read.
  EXPECT_EQ(std::string(Cstring(0.0f, 0, 3).string()) + " " + Cstring(360.0f, 0, 3).string() +
                " " + Cstring(1000.0f, 0, 3).string(),
            std::string(sValue.string()));

  // Reading back keeps every value.
  Crotation oBack(oOut, "X_");
  EXPECT_FLOAT_EQ(oRot.fGetRotStart(), oBack.fGetRotStart());
  EXPECT_FLOAT_EQ(oRot.fGetRotEnd(), oBack.fGetRotEnd());
  EXPECT_FLOAT_EQ(oRot.m_fDarkChangeLimit, oBack.m_fDarkChangeLimit);
  EXPECT_EQ(oRot.m_a2nDCoffsetImages[1], oBack.m_a2nDCoffsetImages[1]);
  EXPECT_EQ(oRot.m_a2nDarkImages[1], oBack.m_a2nDarkImages[1]);
  EXPECT_EQ("Omega", std::string(oBack.sGetName().string()));

  // Deletion needs the prefix used for writing; all four keywords that make up a rotation must go.
  oRot.vDeleteFromHeader(&oOut, "X_");
  for (const char* pcKey :
       {"X_ROTATION", "X_ROTATION_VECTOR", "X_ROTATION_AXIS_NAME", "X_ROTATION_LIMITS"})
    EXPECT_FALSE(oOut.bKeywordExists(Cstring(pcKey))) << pcKey;
}

// A vector or limits array that is short or holds an element that is not a
// number counts as absent: the defaults stand whole.
TEST_F(RotationTest, BadVectorAndLimitsKeepTheDefaults) {
  // The bad element comes last, is missing, or comes first. Copying the good part of "0 1 x" would
  // turn the default 1 0 0 into 0 1 0, which the element checks below would catch.
  for (const char* pcBad : {"0 1 x", "0 1", "up 1 0"}) {
    SCOPED_TRACE(pcBad);
    Cimage_header oHeader;
    // ROTATION itself is good, so the object stays available and the two optional arrays are the
    // sole difference.
    vSet(oHeader, "ROTATION", "1 2 0.5 30 3 4 5 6 7 8");
    vSet(oHeader, "ROTATION_VECTOR", pcBad);
    vSet(oHeader, "ROTATION_LIMITS", pcBad);
    Crotation oRot(oHeader, "");
    ASSERT_TRUE(oRot.bIsAvailable());
    EXPECT_FLOAT_EQ(1.0f, oRot.m_a3fVector[0]);
    EXPECT_FLOAT_EQ(0.0f, oRot.m_a3fVector[1]);
    EXPECT_FLOAT_EQ(0.0f, oRot.m_a3fVector[2]);
    EXPECT_FLOAT_EQ(0.0f, oRot.fGetRotMin());
    EXPECT_FLOAT_EQ(360.0f, oRot.fGetRotMax());
    EXPECT_FLOAT_EQ(1000.0f, oRot.fGetRotRange());
  }
}

TEST_F(RotationTest, ArrayCopyAndMatrix) {
  // The fifth and sixth values are truncated towards zero: 2.9 gives 2 oscillations and -1.7 gives
  // -1.
  const float afInit[10] = {1, 3, 0.5f, 9, 2.9f, -1.7f, 4, 50, 6, 7};
  Crotation oRot(afInit);
  EXPECT_TRUE(oRot.bIsAvailable());
  EXPECT_EQ(2, oRot.nGetNumOsc());
  EXPECT_EQ(-1, oRot.nGetDarkInit());
  Crotation oCopy(oRot);
  // Self-assignment must leave the values intact; the end of 3 is read afterwards to show it.
  oCopy = oCopy;
  EXPECT_FLOAT_EQ(3.0f, oCopy.fGetRotEnd());
  Crotation oAssigned;
  oAssigned = oRot;
  EXPECT_TRUE(oAssigned.bIsAvailable());
  // An end below the start is refused with 1, and the old range stays: the start is still 1. The
  // accepted range 4 to 5 then has its middle at 4.5.
  EXPECT_EQ(1, oAssigned.nSetRotRange(5, 4));
  EXPECT_FLOAT_EQ(1.0f, oAssigned.fGetRotStart());
  EXPECT_EQ(0, oAssigned.nSetRotRange(4, 5));
  EXPECT_FLOAT_EQ(4.5f, oAssigned.fGetMidValue());

  // Deliberately of length 2: the axis must read back with length 1 below.
  const float afVec[3] = {0, 0, 2};
  oRot.vSetVector(afVec);
  float afMat[9];
  oRot.vCalcGetRotMatrix(90.0f, afMat);
  // Axis used as stored: 2 * z; check that x goes to y about +z.
  float afOut[3];
  oRot.vGetVector(afOut);
  EXPECT_FLOAT_EQ(1.0f, afOut[2]);
  oRot.vCalcGetRotMatrix(90.0f, afMat);
  // The first three elements are the image of x, so the matrix is stored column by column: cos 90
  // = 0, then sin 90 = 1. Row order would put -1 in the second place. The tolerance is for float
  // rounding of the cosine.
  EXPECT_NEAR(0.0f, afMat[0], 1e-6);
  EXPECT_NEAR(1.0f, afMat[1], 1e-6);
}

TEST_F(RotationTest, RotationOfOneScanImage) {
  Cscan oScan(Cstring("img####.img"), 1, 1);
  // An ASSERT, because the following lines dereference the pointer.
  ASSERT_NE(nullptr, oScan.m_poRotation);
  oScan.m_poRotation->vSetRotStart(10.0f);
  oScan.m_poRotation->vSetIncrement(0.5f);
  oScan.m_poRotation->vSetName("Omega");
  Crotation oRot(&oScan, 5);
  EXPECT_TRUE(oRot.bIsAvailable());
  // The expected angles come from the scan's own methods, so this checks that the two classes
  // agree on image 5. The increment and the axis name must be carried over as well.
  EXPECT_FLOAT_EQ(oScan.fCalcGetRotStart(5), oRot.fGetRotStart());
  EXPECT_FLOAT_EQ(oScan.fCalcGetRotEnd(5), oRot.fGetRotEnd());
  EXPECT_FLOAT_EQ(0.5f, oRot.fGetIncrement());
  EXPECT_EQ("Omega", std::string(oRot.sGetName().string()));
}

TEST_F(RotationTest, Listing) {
  Crotation oRot;
  oRot.vSetName("Phi");
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, oRot.nList(0, nullptr));
  const std::string sOut = testing::internal::GetCapturedStdout();
  // Finding the text at position 0 means the listing starts with it; the later searches accept any
  // position.
  EXPECT_EQ(0u, sOut.find("\nRotation list:\n            Start:    0.000\n"));
  EXPECT_NE(std::string::npos, sOut.find("     Oscillations: 0\n      Axis vector: 1, 0, 0\n"
                                         "        Axis name: Phi\n"));
  EXPECT_NE(std::string::npos, sOut.find("  Rot Range limit: 1000\n"));

  Cimage_header oHeader;
  vSet(oHeader, "CRYSTAL_GONIO_NUM_VALUES", "2");
  vSet(oHeader, "CRYSTAL_GONIO_NAMES", "Omega Phi");
  vSet(oHeader, "CRYSTAL_GONIO_UNITS", "deg deg");
  // Three components per axis in the order of the names: 1 0 0 for Omega and 0 0 1 for Phi.
  vSet(oHeader, "CRYSTAL_GONIO_VECTORS", "1 0 0 0 0 1");
  vSet(oHeader, "CRYSTAL_GONIO_VALUES", "0 0");
  Cgoniometer oGonio(oHeader, "CRYSTAL_");
  ASSERT_TRUE(oGonio.bIsAvailable());
  oRot.nSetRotRange(10, 20);
  testing::internal::CaptureStdout();
  // The short listing matches the axis name Phi with the goniometer and prints that axis, 0 0 1,
  // although the rotation's own vector is 1 0 0.
  oRot.nList(11, &oGonio);
  const std::string sLine(69, '=');
  EXPECT_EQ("Rotation axis:          Phi (   0 -  360)               (  0.000,   0.000,   "
            "1.000)\n" + sLine + "\nRotation range:   10 -   20\n" + sLine + "\n",
            testing::internal::GetCapturedStdout());
}

}  // namespace
