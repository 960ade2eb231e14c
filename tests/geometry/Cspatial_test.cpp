// Tests of the spatial distortion: the simple and cylindrical models, the
// header reader's fallbacks, the header writer, and the interpolation
// tables read from a fileset or a Bruker text file.
#include "Cspatial.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Cimage.h"
#include "Cimage_header.h"
#include "ImagePool.h"
#include "test_support.h"

using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;

namespace {

// Fixture for the tests below. They build a Cspatial from a header, from plain numbers or from
// table files, then check its public members, its status codes and the text it prints. Header
// lookups consult the environment before the stored value, so SetUp clears the variables that
// share a name with a keyword in use; otherwise the shell running the tests could change the
// results.
class SpatialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* pcKey :
         {"SIZE1", "SIZE2", "DETECTOR_NAMES", "DETECTOR_TYPE", "DETECTOR_CYLINDER_RADIUS",
          "ZQ150_SPD_BADTABLE_OVERRIDE", "BS_PIXEL_SIZE", "POMRIX_OVERWRITE"})
      m_vecEnv.emplace_back(new ScopedEnv(pcKey, nullptr));
    // Prefixed keywords are looked up under the detector's prefix, so they are cleared once for
    // each prefix the tests build a model with. A test that reads a model under a new prefix needs
    // that prefix added here.
    for (const char* pcPre : {"D1_", "X_"})
      for (const char* pcKey :
           {"SPATIAL_DISTORTION_KEY", "SPATIAL_DISTORTION_TYPE", "SPATIAL_DISTORTION_INFO",
            "SPATIAL_DISTORTION_VECTORS", "SPATIAL_BEAM_POSITION", "GONIO_NUM_VALUES",
            "GONIO_NAMES", "GONIO_UNITS", "GONIO_VECTORS", "GONIO_VALUES", "GONIO_KEY"})
        m_vecEnv.emplace_back(new ScopedEnv(std::string(pcPre) + pcKey, nullptr));
    // Keywords of the .calpar parameter file. It is read as a header too, so the same override
    // would reach the table geometry.
    for (const char* pcKey :
         {"PIXEL_SIZE", "PSCALE", "XINT_START", "YINT_START", "XINV_START", "YINV_START",
          "XINT_STEP", "YINT_STEP", "XINV_STEP", "YINV_STEP", "X_SIZE", "Y_SIZE", "X_BEAM",
          "Y_BEAM", "BAD_FLAG"})
      m_vecEnv.emplace_back(new ScopedEnv(pcKey, nullptr));
  }
  // Owns the guards until the fixture is destroyed, after the test body. A ScopedEnv inside a test
  // therefore sits on top of these and ends first.
  std::vector<std::unique_ptr<ScopedEnv>> m_vecEnv;
};

// A later call with the same key replaces the earlier value. Several tests rely on that to turn a
// good header into a bad one.
void vSet(Cimage_header& oHeader, const std::string& sKey, const char* pcValue) {
  oHeader.nReplaceValue(Cstring(sKey.c_str()), pcValue);
}

// ------------------------------------------------------------ header reader

struct HeaderCase {
  const char* pcName;
  const char* pcType;   // null: keyword absent
  const char* pcInfo;   // null: keyword absent
  // SIZE2 is set for every case; only SIZE1 can be left out.
  bool bSize1;
  const char* pcMessage;  // expected text within the output, or ""
  eSpatial_types eType;
  // Expected beam pixel on both axes, and the nominal pixel size of the first axis only.
  float fBeam0, fBeam1, fPx;
};

// Runs one header per row through the constructor. A header that gives no usable model falls back
// to a simple model with the beam in the middle of the image: for sizes 100 and 80 that is (100 -
// 1) / 2 = 49.5 and (80 - 1) / 2 = 39.5, with 0.1 pixels.
TEST_F(SpatialTest, HeaderReaderTable) {
  // Two rows differ from the common fallback. A zero pixel size is no failed read: it gives the
  // unknown type with the beam at 0. Without SIZE1 the numbers of the INFO keyword are not used
  // although they are valid, and only the second beam coordinate, 39.5, still follows from a size.
  const HeaderCase aoCases[] = {
      {"simple", "Simple_spatial", "50.5 40 0.2 0.3", true, "", eSpatial_simple_type, 50.5f,
       40, 0.2f},
      {"unknown", "Unknown", nullptr, true, "", eSpatial_simple_type, 49.5f, 39.5f, 0.1f},
      {"none", "None", nullptr, true, "Cspatial: invalid D1_SPATIAL_DISTORTION_TYPE keyword in "
       "header!\n", eSpatial_simple_type, 49.5f, 39.5f, 0.1f},
      {"absent", nullptr, nullptr, true, "Cspatial ERROR: reading D1_SPATIAL_DISTORTION_TYPE "
       "keyword!\n", eSpatial_simple_type, 49.5f, 39.5f, 0.1f},
      {"complex", "Complex_spatial", nullptr, true, "Cspatial: do not know how to create "
       "complex spatial  object!\n", eSpatial_simple_type, 49.5f, 39.5f, 0.1f},
      {"simple without info", "Simple_spatial", "1 2", true,
       "Cspatial: error reading simple spatial distortion from header!\n",
       eSpatial_simple_type, 49.5f, 39.5f, 0.1f},
      {"interp without info", "Interp_spatial", nullptr, true,
       "Cspatial: error reading spatial distortion fileset name from header!\n",
       eSpatial_simple_type, 49.5f, 39.5f, 0.1f},
      {"zero pixel size", "Simple_spatial", "50 40 0 0.1", true, "", eSpatial_unknown_type, 0,
       0, 0.1f},
      {"no SIZE1", "Simple_spatial", "50 40 0.1 0.1", false, "", eSpatial_simple_type, 0, 39.5f,
       0.1f},
  };
  for (const HeaderCase& oCase : aoCases) {
    SCOPED_TRACE(oCase.pcName);
    Cimage_header oHeader;
    // Two detectors are named; the expected messages carry the prefix of the first.
    vSet(oHeader, "DETECTOR_NAMES", "D1_ D2_");
    if (oCase.bSize1) vSet(oHeader, "SIZE1", "100");
    vSet(oHeader, "SIZE2", "80");
    if (oCase.pcType) vSet(oHeader, "D1_SPATIAL_DISTORTION_TYPE", oCase.pcType);
    if (oCase.pcInfo) vSet(oHeader, "D1_SPATIAL_DISTORTION_INFO", oCase.pcInfo);
    // The messages are printed by the constructor itself, so capturing has to start before the
    // object is built.
    testing::internal::CaptureStdout();
    Cspatial oSpatial(oHeader, "");
    const std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, sOut.find(oCase.pcMessage)) << sOut;
    // Holds for every row: even the failed reads and the unknown type report themselves available,
    // so availability alone does not tell that the header was good.
    EXPECT_TRUE(oSpatial.bIsAvailable());
    EXPECT_EQ(oCase.eType, oSpatial.m_eThe_Type);
    EXPECT_FLOAT_EQ(oCase.fBeam0, oSpatial.m_a2fBeamPx[0]);
    EXPECT_FLOAT_EQ(oCase.fBeam1, oSpatial.m_a2fBeamPx[1]);
    EXPECT_FLOAT_EQ(oCase.fPx, oSpatial.m_a2fNominalPxSize[0]);
    EXPECT_EQ(eSpatial_flat_geometry, oSpatial.eSpatialType());
  }
}

// The fallback model's beam lies at (SIZE1 - 1) / 2, (SIZE2 - 1) / 2 for
// any int the sizes read as, the ends of the range included; a last pixel
// below 0 is not taken as the largest valid one (the default stays).
TEST_F(SpatialTest, FallbackAtTheEndsOfTheIntRange) {
  const struct {
    const char* pcSize;
    // Held as a double because the lowest int minus 1 does not fit an int. Sizes beyond the range
    // are clamped first, so -99999999999 gives the same last pixel as -2147483648.
    double dLast;  // SIZE1 - 1, as the size is read
  } aoCases[] = {{"-2147483648", -2147483649.0}, {"-99999999999", -2147483649.0},
                 {"2147483647", 2147483646.0},   {"99999999999", 2147483646.0},
                 {"0", -1.0},                    {"1", 0.0}};
  for (const auto& oCase : aoCases) {
    SCOPED_TRACE(oCase.pcSize);
    Cimage_header oHeader;
    vSet(oHeader, "SIZE1", oCase.pcSize);
    vSet(oHeader, "SIZE2", oCase.pcSize);
    vSet(oHeader, "X_SPATIAL_DISTORTION_TYPE", "Unknown");
    Cspatial oSpatial(oHeader, "X_");
    // The lowest int stays itself (as invalid a last pixel as one below it).
    const double dLast = oCase.dLast < -2147483648.0 ? -2147483648.0 : oCase.dLast;
    // The subtraction has to stop at the lowest int instead of wrapping. Size "-2147483648" gives
    // a last pixel of -2147483648 and a beam at -1073741824; a wrapped result would put the beam
    // at a large positive pixel.
    EXPECT_FLOAT_EQ(static_cast<float>(dLast) * 0.5f, oSpatial.m_a2fBeamPx[0]);
    EXPECT_FLOAT_EQ(static_cast<float>(dLast) * 0.5f, oSpatial.m_a2fBeamPx[1]);
    // 3071 is the default limit that stays in place. Size "0" has last pixel -1 and keeps 3071,
    // while size "1" has last pixel 0, which is valid and becomes the limit.
    const float fMax = dLast < 0.0 ? 3071.0f : static_cast<float>(dLast);
    EXPECT_FLOAT_EQ(fMax, oSpatial.m_a2fMaxPixel[0]);
  }
}

// Covers three states in turn, reusing one header: a fallback model with no first size, a model of
// unknown type, and a header with a database key.
TEST_F(SpatialTest, FallbackRefusesPixelsAndUnknownTypeFails) {
  Cimage_header oHeader;
  vSet(oHeader, "SIZE2", "80");
  vSet(oHeader, "X_SPATIAL_DISTORTION_TYPE", "Unknown");
  Cspatial oSpatial(oHeader, "X_");
  float fX, fY, fZ;
  // Without SIZE1 only pixel 0 is accepted on the first axis; pixel 1 is already off the image and
  // returns 1.
  EXPECT_EQ(0, oSpatial.nPixeltoMM(0.0f, 10.0f, &fX, &fY, &fZ));
  EXPECT_EQ(1, oSpatial.nPixeltoMM(1.0f, 10.0f, &fX, &fY, &fZ));  // nDim0 = 0

  vSet(oHeader, "SIZE1", "100");
  vSet(oHeader, "X_SPATIAL_DISTORTION_TYPE", "Simple_spatial");
  vSet(oHeader, "X_SPATIAL_DISTORTION_INFO", "50 40 0 0.1");
  // The zero pixel size gives the unknown type. Both transforms then return 2, unlike the 1 of a
  // pixel outside the limits, and each prints its own message.
  Cspatial oZero(oHeader, "X_");
  testing::internal::CaptureStdout();
  EXPECT_EQ(2, oZero.nPixeltoMM(1.0f, 1.0f, &fX, &fY, &fZ));
  EXPECT_EQ(2, oZero.nMMtoPixel(1.0f, 1.0f, 1.0f, &fX, &fY));
  EXPECT_EQ("     Error in Cspatial::nPixeltoMM, unsupported spd type\n"
            "     Error in Cspatial::nMMtoPixel, unsupported spd type\n",
            testing::internal::GetCapturedStdout());

  // The type and the zero pixel size are still in the header, yet the result is a simple model
  // with the beam at 49.5. So once a key is present, the INFO numbers are not used.
  vSet(oHeader, "X_SPATIAL_DISTORTION_KEY", "k");
  testing::internal::CaptureStdout();
  Cspatial oKeyed(oHeader, "X_");
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find(
                                   "Cspatial ERROR: cannot use database key yet!\n"));
  EXPECT_EQ(eSpatial_simple_type, oKeyed.m_eThe_Type);
  EXPECT_FLOAT_EQ(49.5f, oKeyed.m_a2fBeamPx[0]);  // fallback
}

// Checks that the separate beam keyword wins over the first two INFO numbers, that the vectors act
// in both directions, and what the writer puts into a fresh header.
TEST_F(SpatialTest, HeaderBeamVectorsAndWriter) {
  Cimage_header oHeader;
  vSet(oHeader, "SIZE1", "100");
  vSet(oHeader, "SIZE2", "80");
  vSet(oHeader, "X_SPATIAL_DISTORTION_TYPE", "Simple_spatial");
  vSet(oHeader, "X_SPATIAL_DISTORTION_INFO", "50 40 0.2 0.3");
  vSet(oHeader, "X_SPATIAL_DISTORTION_VECTORS", "0 1 1 0");
  vSet(oHeader, "X_SPATIAL_BEAM_POSITION", "51.25 41.5");
  testing::internal::CaptureStdout();
  Cspatial oSpatial(oHeader, "X_");
  EXPECT_EQ("", testing::internal::GetCapturedStdout());  // det -1: no message
  EXPECT_FLOAT_EQ(51.25f, oSpatial.m_a2fBeamPx[0]);
  // x and y swapped against the pixel axes.
  float fX, fY, fZ;
  // The pixel is 10 to the right of the beam on the first axis, so 10 * 0.2 = 2 mm; the swapped
  // vectors put it on y and leave x at 0. A flat plate gives 1 for z.
  ASSERT_EQ(0, oSpatial.nPixeltoMM(61.25f, 41.5f, &fX, &fY, &fZ));
  EXPECT_FLOAT_EQ(0.0f, fX);
  EXPECT_FLOAT_EQ(2.0f, fY);
  EXPECT_FLOAT_EQ(1.0f, fZ);
  float fP0, fP1;
  // The way back swaps as well: y = -1 mm is -1 / 0.2 = -5 pixels on the first axis, and x = 3 mm
  // is 3 / 0.3 = 10 pixels on the second.
  ASSERT_EQ(0, oSpatial.nMMtoPixel(3.0f, -1.0f, 1.0f, &fP0, &fP1));
  EXPECT_FLOAT_EQ(51.25f - 5.0f, fP0);
  EXPECT_FLOAT_EQ(41.5f + 10.0f, fP1);

  Cimage_header oOut;
  EXPECT_EQ(0, oSpatial.nUpdateHeader(&oOut, "Y_"));
  Cstring s;
  ASSERT_EQ(0, oOut.nGetValue(Cstring("Y_SPATIAL_BEAM_POSITION"), &s));
  // The expected text is built with the library's own number formatting, so the test does not
  // depend on its exact layout.
  EXPECT_EQ(std::string(Cstring(51.25f, 0, 2).string()) + " " + Cstring(41.5f, 0, 2).string(),
            s.string());
  ASSERT_EQ(0, oOut.nGetValue(Cstring("Y_SPATIAL_DISTORTION_TYPE"), &s));
  EXPECT_STREQ("Simple_spatial", s.string());
  ASSERT_EQ(0, oOut.nGetValue(Cstring("Y_SPATIAL_DISTORTION_INFO"), &s));
  std::string sInfo;
  // The INFO keyword carries the beam in force, 51.25 41.5, and not the 50 40 that was read from
  // the same keyword. It is written with a precision of 5, against 2 for the beam position
  // keyword.
  for (float f : {51.25f, 41.5f, 0.2f, 0.3f})
    sInfo += (sInfo.empty() ? "" : " ") + std::string(Cstring(f, 0, 5).string());
  EXPECT_EQ(sInfo, s.string());
  EXPECT_FALSE(oOut.bKeywordExists(Cstring("Y_SPATIAL_DISTORTION_VECTORS")));

  // An object that was never given a model writes "None", replacing the INFO value left by the
  // first writer call.
  Cspatial oDefault;
  oDefault.nUpdateHeader(&oOut, "Y_");
  ASSERT_EQ(0, oOut.nGetValue(Cstring("Y_SPATIAL_DISTORTION_INFO"), &s));
  EXPECT_STREQ("None", s.string());
}

// Arrays that are short or hold an element that is not a number are failed
// reads: bad simple-model numbers give the fallback model with the message of
// a missing one, bad vectors and beam positions leave the defaults whole.
TEST_F(SpatialTest, BadArraysAreFailedReads) {
  const struct {
    const char* pcKey;
    const char* pcValue;
    bool bMessage;
    // fDir00 and fDir01 are the first direction vector; 1 0 is its default. In the row "0 1 1 x"
    // the first two numbers are valid and would give 0 1, so finding 1 0 shows that nothing was
    // stored before the bad element was met.
    float fBeam0, fBeam1, fDir00, fDir01;
  } aCases[] = {
      {"X_SPATIAL_DISTORTION_INFO", "50 40 0.2 wide", true, 49.5f, 39.5f, 1, 0},
      {"X_SPATIAL_DISTORTION_INFO", "50 40 0.2", true, 49.5f, 39.5f, 1, 0},
      {"X_SPATIAL_DISTORTION_VECTORS", "0 1 1 x", false, 50, 40, 1, 0},
      {"X_SPATIAL_BEAM_POSITION", "51.25 n/a", false, 50, 40, 1, 0},
      {"X_SPATIAL_BEAM_POSITION", "51.25 41.5", false, 51.25f, 41.5f, 1, 0},  // as it should
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(std::string(c.pcKey) + " = " + c.pcValue);
    Cimage_header oHeader;
    vSet(oHeader, "SIZE1", "100");
    vSet(oHeader, "SIZE2", "80");
    vSet(oHeader, "X_SPATIAL_DISTORTION_TYPE", "Simple_spatial");
    vSet(oHeader, "X_SPATIAL_DISTORTION_INFO", "50 40 0.2 0.3");
    // Replaces one keyword of an otherwise good header, so whatever differs from beam 50 40 comes
    // from that row alone.
    vSet(oHeader, c.pcKey, c.pcValue);
    testing::internal::CaptureStdout();
    Cspatial oSpatial(oHeader, "X_");
    const std::string sOut = testing::internal::GetCapturedStdout();
    // Compares both ways: the message must appear for bad INFO numbers and must not appear for bad
    // vectors or beam positions.
    EXPECT_EQ(c.bMessage, sOut.find("Cspatial: error reading simple spatial distortion from "
                                    "header!\n") != std::string::npos);
    EXPECT_FLOAT_EQ(c.fBeam0, oSpatial.m_a2fBeamPx[0]);
    EXPECT_FLOAT_EQ(c.fBeam1, oSpatial.m_a2fBeamPx[1]);
    EXPECT_FLOAT_EQ(c.fDir00, oSpatial.m_a2x2fDirVec[0][0]);
    EXPECT_FLOAT_EQ(c.fDir01, oSpatial.m_a2x2fDirVec[0][1]);
    EXPECT_TRUE(std::isfinite(oSpatial.m_a2fNominalPxSize[0]));
    EXPECT_TRUE(std::isfinite(oSpatial.m_a2fNominalPxSize[1]));
  }
}

// ------------------------------------------------------------ simple model

TEST_F(SpatialTest, SimpleModelTransformsAndLimits) {
  Cspatial oSpatial(100.0f, 50.0f, 0.1f, 0.2f, 199, 99, 1.0f, 0.0f, 0.0f, 1.0f);
  ASSERT_TRUE(oSpatial.bIsAvailable());
  struct {
    float fPx0, fPx1, fX, fY;
    // Pixel (110, 40) is 10 * 0.1 = 1 mm and -10 * 0.2 = -2 mm from the beam. The last two rows
    // are half a pixel off the image: they return 1 and set both outputs to 0.1 instead of
    // extrapolating, which for the first of them would give -10.05 and -8.
    int nStat;
  } const aoCases[] = {
      {100, 50, 0, 0, 0}, {110, 40, 1.0f, -2.0f, 0}, {0, 0, -10, -10, 0},
      {199, 99, 9.9f, 9.8f, 0}, {-0.5f, 10, 0.1f, 0.1f, 1}, {199.5f, 10, 0.1f, 0.1f, 1},
  };
  for (const auto& oCase : aoCases) {
    float fX, fY, fZ;
    EXPECT_EQ(oCase.nStat, oSpatial.nPixeltoMM(oCase.fPx0, oCase.fPx1, &fX, &fY, &fZ));
    EXPECT_NEAR(oCase.fX, fX, 1e-5);
    EXPECT_NEAR(oCase.fY, fY, 1e-5);
    if (oCase.nStat == 0) {
      float fP0, fP1;
      EXPECT_EQ(0, oSpatial.nMMtoPixel(fX, fY, fZ, &fP0, &fP1));
      EXPECT_NEAR(oCase.fPx0, fP0, 1e-4);
      EXPECT_NEAR(oCase.fPx1, fP1, 1e-4);
    }
  }
  // Off the plate: clamped with truncation, negative without.
  float fP0, fP1;
  // -20 mm is 100 - 200 = pixel -100 and 30 mm is 50 + 150 = pixel 200. With truncation they are
  // moved to the limits 0 and 99 and the status is 1; without it they are returned as they are
  // with status 0.
  EXPECT_EQ(1, oSpatial.nMMtoPixel(-20.0f, 30.0f, 1.0f, &fP0, &fP1, true));
  EXPECT_FLOAT_EQ(0.0f, fP0);
  EXPECT_FLOAT_EQ(99.0f, fP1);
  EXPECT_EQ(0, oSpatial.nMMtoPixel(-20.0f, 30.0f, 1.0f, &fP0, &fP1, false));
  EXPECT_FLOAT_EQ(-100.0f, fP0);
  EXPECT_FLOAT_EQ(200.0f, fP1);

  EXPECT_EQ(1, oSpatial.nSetMaxPixel(-1, 5));
  EXPECT_EQ(1, oSpatial.nSetScaleFactors(0.0f, 1.0f));
  // After the two refused calls the object is no longer available, so the binning checks start
  // from a new one.
  EXPECT_FALSE(oSpatial.bIsAvailable());

  Cspatial oBin(100.0f, 50.0f, 0.1f, 0.2f, 199, 99, 1.0f, 0.0f, 0.0f, 1.0f);
  EXPECT_FALSE(oBin.bChangeBinning(0, 2));
  // The beam is divided by the factors and the pixel size multiplied: 100 / 2 = 50, 50 / 5 = 10
  // and 0.2 * 5 = 1. The refused zero factor before it must have left the object unchanged for
  // these numbers to hold.
  EXPECT_TRUE(oBin.bChangeBinning(2, 5));
  EXPECT_FLOAT_EQ(50.0f, oBin.m_a2fBeamPx[0]);
  EXPECT_FLOAT_EQ(10.0f, oBin.m_a2fBeamPx[1]);
  EXPECT_FLOAT_EQ(1.0f, oBin.m_a2fNominalPxSize[1]);

  Cspatial oA(1, 2, 0.1f, 0.1f, 10, 10), oB(4, 4, 0.1f, 0.1f, 10, 10);
  // Shifts the beam by the first argument minus the second: 50 + (1 - 4) = 47 and 10 + (2 - 4) =
  // 8.
  oBin.nDiff(oA, oB);
  EXPECT_FLOAT_EQ(47.0f, oBin.m_a2fBeamPx[0]);
  EXPECT_FLOAT_EQ(8.0f, oBin.m_a2fBeamPx[1]);

  testing::internal::CaptureStdout();
  // The vectors (1, 2) and (2, 4) are parallel, determinant 1 * 4 - 2 * 2 = 0, so there is no
  // inverse for going from millimetres to pixels.
  Cspatial oSingular(1, 2, 0.1f, 0.1f, 10, 10, 1, 2, 2, 4);
  EXPECT_EQ("Cspatial WARNING: problem with spatial distortion vectors!\n"
            "Cspatial ERROR: problem with spatial distortion vectors!\n",
            testing::internal::GetCapturedStdout());
}

// Makes 60 * 2 = 120 failing calls. Both transforms draw on the same limit: were they counted
// apart, neither would reach 100 and all 120 messages would appear. The status stays 1 after the
// messages stop.
TEST_F(SpatialTest, NotAvailableMessageIsCappedAt100) {
  Cspatial oSpatial;
  float fA, fB, fC;
  testing::internal::CaptureStdout();
  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(1, oSpatial.nPixeltoMM(1, 1, &fA, &fB, &fC));
    EXPECT_EQ(1, oSpatial.nMMtoPixel(1, 1, 1, &fA, &fB));
  }
  const std::string sOut = testing::internal::GetCapturedStdout();
  size_t nCount = 0;
  for (size_t n = sOut.find("not available!\n"); n != std::string::npos;
       n = sOut.find("not available!\n", n + 1))
    ++nCount;
  EXPECT_EQ(100u, nCount);
  EXPECT_EQ(0u, sOut.find("     Error in Cspatial::nPixeltoMM, spatial distortion info not "
                          "available!\n     Error in Cspatial::nMMtoPixel, spatial"));
}

// ------------------------------------------------------------ cylinder

TEST_F(SpatialTest, CylindricalPlateRoundTrips) {
  const float fR = 100.0f;
  for (float fShift : {0.0f, 30.0f}) {
    Cspatial oSpatial(0.0f, 500.0f, 1.0f, 1.0f, 10, 1000, 1.0f, 0.0f, 0.0f, 1.0f);
    // The constructor used here takes no geometry, so the cylinder is set directly in the members.
    oSpatial.m_eThe_Geometry = eSpatial_cylindrical_geometry;
    oSpatial.m_fRadius = fR;
    oSpatial.m_fCylindricalDetectorShift = fShift;
    // Offsets from the beam of 0, 0.2, -1, a quarter turn (157.08 mm), 2 and -2.5 radians. All
    // stay within half a turn; beyond that, two pixels would share one direction.
    for (float fPx1 : {500.0f, 520.0f, 400.0f, 500.0f + 157.08f, 500.0f + 200.0f, 250.0f}) {
      SCOPED_TRACE(fShift);
      SCOPED_TRACE(fPx1);
      float fX, fY, fZ;
      ASSERT_EQ(0, oSpatial.nPixeltoMM(3.0f, fPx1, &fX, &fY, &fZ));
      const double dA = (fPx1 - 500.0) / fR;
      EXPECT_NEAR(fR * std::sin(dA), fY, 1e-3);
      if (fShift == 0.0f) {
        // z is relative, not in millimetres: 1 at the beam, 0 at a quarter turn and negative past
        // it.
        EXPECT_NEAR(std::cos(dA), fZ, 1e-6);
        if (fPx1 - 500.0f >= fR * 3.14159265f / 2) {
          EXPECT_LE(fZ, 1e-6);
        }
      } else if (std::fabs(dA) > 3.14159265 / 2 + 0.01) {
        // With a shift of 30 the limit is 30 / 130 = 0.231, so z may still be positive on the far
        // half.
        EXPECT_LT(fZ, fShift / (fR + fShift));  // far half of the cylinder
      }
      float fP0, fP1;
      // y alone cannot decide the pixel: 2 and 1.14 radians have the same sine. The z from the
      // forward step tells the two halves apart, so it must be passed on unchanged.
      EXPECT_EQ(0, oSpatial.nMMtoPixel(fX, fY, fZ, &fP0, &fP1));
      EXPECT_NEAR(3.0f, fP0, 1e-4);
      EXPECT_NEAR(fPx1, fP1, 2e-3);
    }
  }
}

TEST_F(SpatialTest, CylindricalFromHeader) {
  // Overrides the fixture's cleared variable for this test only; the radius comes from the
  // environment and not from the header.
  ScopedEnv oRadius("DETECTOR_CYLINDER_RADIUS", "200");
  Cimage_header oHeader;
  vSet(oHeader, "SIZE1", "100");
  vSet(oHeader, "SIZE2", "80");
  vSet(oHeader, "DETECTOR_NAMES", "D1_");
  vSet(oHeader, "DETECTOR_TYPE", "SOLEN KORVA-CS plate");
  vSet(oHeader, "D1_SPATIAL_DISTORTION_TYPE", "Unknown");
  vSet(oHeader, "D1_GONIO_NUM_VALUES", "1");
  vSet(oHeader, "D1_GONIO_NAMES", "Distance");
  vSet(oHeader, "D1_GONIO_UNITS", "mm");
  vSet(oHeader, "D1_GONIO_VECTORS", "0 0 1");
  vSet(oHeader, "D1_GONIO_VALUES", "250");
  Cspatial oSpatial(oHeader, "D1_");
  EXPECT_EQ(eSpatial_cylindrical_geometry, oSpatial.eSpatialType());
  EXPECT_FLOAT_EQ(200.0f, oSpatial.fGetCylindricalDetectorRadius());
  // The shift is the goniometer distance minus the radius, 250 - 200 = 50.
  EXPECT_FLOAT_EQ(50.0f, oSpatial.fGetCylindricalDetectorShift());
  EXPECT_TRUE(oSpatial.bIsAvailable());
}

// ------------------------------------------------------------ tables

// A linear fileset: 11 x 11 cells, step 10, covering pixels 0 to 100 with
// 0.1 mm pixels; the beam at pixel (51, 51) from 1.
struct Fileset {
  // Common path of the files without extension; set by vWrite, so it is valid only after that
  // call.
  std::string sBase;
  // nBadCellValue goes into the last cell of the first table and marks it bad only when it equals
  // the BAD_FLAG value. nInvOffset shifts both inverse tables by whole pixels; 0 keeps them
  // consistent with the forward ones. The function returns void because the ASSERT macros need it.
  void vWrite(const TempDir& oDir, bool bBadFlag, int nBadCellValue, int nInvOffset) {
    sBase = oDir.file("det");
    Cimage_header oCalpar;
    const std::pair<const char*, const char*> aoKeys[] = {
        {"PIXEL_SIZE", "0.1"}, {"PSCALE", "1"},     {"XINT_START", "1"}, {"YINT_START", "1"},
        {"XINV_START", "0"},   {"YINV_START", "0"}, {"XINT_STEP", "10"}, {"YINT_STEP", "10"},
        {"XINV_STEP", "10"},   {"YINV_STEP", "10"}, {"X_SIZE", "101"},   {"Y_SIZE", "101"},
        {"X_BEAM", "51"},      {"Y_BEAM", "51"}};
    for (const auto& oKey : aoKeys) vSet(oCalpar, oKey.first, oKey.second);
    if (bBadFlag) vSet(oCalpar, "BAD_FLAG", "-99999");
    ASSERT_EQ(0, oCalpar.nWrite(Cstring((sBase + ".calpar").c_str())));
    const char* apcExt[4] = {".x_int", ".y_int", ".inv_x_int", ".inv_y_int"};
    for (int t = 0; t < 4; ++t) {
      Cimage oTable(11, 11, eImage_I4, Cstring("table"));
      for (int j = 0; j < 11; ++j)
        for (int i = 0; i < 11; ++i) {
          // Even tables hold the x value and grow with i, odd ones the y value and grow with j.
          int nValue = (t % 2 == 0) ? 10 * i : 10 * j;
          // The inverse tables hold pixels counted from 1, hence the extra 1.
          if (t >= 2) nValue += 1 + nInvOffset;
          oTable.m_The_Data.pn[j * 11 + i] = nValue;
        }
      if (t == 0) oTable.m_The_Data.pn[10 * 11 + 10] = nBadCellValue;
      ASSERT_EQ(0, oTable.nWrite(Cstring((sBase + apcExt[t]).c_str())));
    }
  }
};

// Follows one good fileset through lookup, writing, sharing between three objects and repeated
// reading. The reference counts depend on the order in which those objects are built.
TEST_F(SpatialTest, FilesetTablesReadAndLookedUp) {
  ScopedEnv oOverwrite("POMRIX_OVERWRITE", "1");
  TempDir oDir;
  Fileset oSet;
  testing::internal::CaptureStdout();
  oSet.vWrite(oDir, true, -99999, 0);
  Cspatial oSpatial{Cstring(oSet.sBase.c_str())};
  const std::string sOut = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(oSpatial.bIsAvailable()) << sOut;
  EXPECT_EQ(eSpatial_interp_table, oSpatial.m_eThe_Type);
  // The beam at 51, counted from 1, is 50 pixels from the start, and 50 * 0.1 = 5 mm.
  EXPECT_FLOAT_EQ(5.0f, oSpatial.m_fXCenter);
  EXPECT_FLOAT_EQ(0.1f, oSpatial.m_a2fNominalPxSize[1]);
  float fX, fY, fZ;
  // Pixel 20 falls on a cell of value 20: 20 * 0.1 - 5 = -3 mm. Pixel 35 lies halfway between
  // cells of 30 and 40, which interpolates to 35: 3.5 - 5 = -1.5 mm.
  ASSERT_EQ(0, oSpatial.nPixeltoMM(20.0f, 35.0f, &fX, &fY, &fZ));
  EXPECT_NEAR(-3.0f, fX, 1e-5);
  EXPECT_NEAR(-1.5f, fY, 1e-5);
  float fP0, fP1;
  ASSERT_EQ(0, oSpatial.nMMtoPixel(fX, fY, 1.0f, &fP0, &fP1));
  EXPECT_NEAR(20.0f, fP0, 1e-4);
  EXPECT_NEAR(35.0f, fP1, 1e-4);
  // The bad cell at the far corner and cells beyond the table fail.
  EXPECT_EQ(1, oSpatial.nPixeltoMM(95.0f, 95.0f, &fX, &fY, &fZ));
  EXPECT_EQ(1, oSpatial.nPixeltoMM(105.0f, 5.0f, &fX, &fY, &fZ));
  // Outside the covered image.
  EXPECT_EQ(2, oSpatial.nMMtoPixel(-5.05f, 0.0f, 1.0f, &fP0, &fP1));

  Cimage_header oOut;
  oSpatial.nUpdateHeader(&oOut, "D1_");
  Cstring s;
  oOut.nGetValue(Cstring("D1_SPATIAL_DISTORTION_INFO"), &s);
  EXPECT_EQ(oSet.sBase, s.string());

  // The tables are pooled once and shared.
  testing::internal::CaptureStdout();
  Cspatial oSecond{Cstring(oSet.sBase.c_str())};
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(oSpatial.m_poX_int, oSecond.m_poX_int);
  EXPECT_EQ(2, oSpatial.m_poX_int->m_nRef);

  // The same tables named by a header.
  Cimage_header oHeader;
  vSet(oHeader, "SIZE1", "101");
  vSet(oHeader, "SIZE2", "101");
  vSet(oHeader, "X_SPATIAL_DISTORTION_TYPE", "Interp_spatial");
  vSet(oHeader, "X_SPATIAL_DISTORTION_INFO", oSet.sBase.c_str());
  testing::internal::CaptureStdout();
  Cspatial oFromHeader(oHeader, "X_");
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(oFromHeader.bIsAvailable());
  EXPECT_EQ(eSpatial_interp_table, oFromHeader.m_eThe_Type);
  EXPECT_EQ(3, oSpatial.m_poX_int->m_nRef);

  // Reading the set again into an object that holds it gives its old
  // references back first: the counts stay as they were.
  testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(0, oSecond.nRead(Cstring(oSet.sBase.c_str())));
  testing::internal::GetCapturedStdout();
  ASSERT_NE(nullptr, oSecond.m_poX_int);
  // Still one reference for each of the three live objects; without giving back the old ones,
  // three reads would have raised the count to 6.
  EXPECT_EQ(3, oSecond.m_poX_int->m_nRef);
  for (Cimage* po : {oSecond.m_poY_int, oSecond.m_poInv_x_int, oSecond.m_poInv_y_int}) {
    ASSERT_NE(nullptr, po);
    EXPECT_EQ(3, po->m_nRef);
  }
}

TEST_F(SpatialTest, FilesetFailures) {
  ScopedEnv oOverwrite("POMRIX_OVERWRITE", "1");
  TempDir oDir;
  Fileset oSet;
  testing::internal::CaptureStdout();
  oSet.vWrite(oDir, false, 0, 0);
  const Cstring sBase(oSet.sBase.c_str());
  {
    Cspatial oSpatial(sBase);
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStdout().find("ERROR reading keyword: BAD_FLAG\n"));
    EXPECT_FALSE(oSpatial.bIsAvailable());
    EXPECT_EQ(eSpatial_unknown_type, oSpatial.m_eThe_Type);
    EXPECT_EQ(nullptr, oSpatial.m_poX_int);
    EXPECT_EQ(nullptr, oSpatial.m_poCalpar);
    // Given back with deletion: nothing left in the pool.
    EXPECT_EQ(0u, CImagePool::poGetInstance()->m_map_pImages.count(sBase + ".x_int"));
  }
  // Missing files.
  testing::internal::CaptureStdout();
  Cspatial oMissing;
  EXPECT_EQ(-5, oMissing.nRead(Cstring(oDir.file("nothere").c_str())));
  testing::internal::GetCapturedStdout();

  // Inverse tables off by one pixel: the round trip fails the read, unless
  // overridden.
  testing::internal::CaptureStdout();
  // Here 7 is an ordinary value, not the bad flag, so the corner cell is not marked bad. The
  // offset of 1 is what breaks the round trip from pixel to millimetres and back.
  oSet.vWrite(oDir, true, 7, 1);
  Cspatial oBad(sBase);
  std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, sOut.find("ERROR: Bad spatial distortion tables: PX -> MM -> PX "
                                         "operations are inconsistent!\n"));
  EXPECT_NE(std::string::npos, sOut.find("ERROR Cspatial::nRead() setting direct beam position.\n"));
  EXPECT_FALSE(oBad.bIsAvailable());
  EXPECT_EQ(nullptr, oBad.m_poInv_x_int);
  {
    // Same files as before; with the variable set, the inconsistency is reported as a warning and
    // the tables are kept.
    ScopedEnv oOverride("ZQ150_SPD_BADTABLE_OVERRIDE", "yes");
    testing::internal::CaptureStdout();
    Cspatial oForced(sBase);
    sOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, sOut.find("WARNING: You requested to override the ERROR!\n"));
    EXPECT_TRUE(oForced.bIsAvailable());
  }
}

// ------------------------------------------------------------ Bruker tables

std::string sBrukerText(int nSize, int nTables, int nFirstValue) {
  std::string s = "FORMAT junk line\nDATA\tSPATIAL a b c d e f g " + std::to_string(nSize) +
                  " more\n";
  for (int t = 0; t < nTables; ++t) {
    for (int n = 0; n < 56 * 56; ++n) {
      s += std::to_string(t == 0 && n == 0 ? nFirstValue : t * 10000 + n);
      s += (n % 17 == 16) ? "\r\n" : "  \t";
    }
  }
  return s;
}

TEST_F(SpatialTest, BrukerTables) {
  TempDir oDir;
  const std::string sFile1 = oDir.file("one.SPIN");
  std::string sText = sBrukerText(1024, 1, 5);
  // Puts a minus sign inside the first number. The reader is expected to collect the digits and
  // negate the whole, giving -123.
  sText.replace(sText.find("\n5 ") + 1, 1, "12-3");
  ASSERT_TRUE(pomrix_test::WriteFile(sFile1, sText));
  const std::string sFile2 = oDir.file("two.p4p");
  ASSERT_TRUE(pomrix_test::WriteFile(sFile2, sBrukerText(512, 4, 1)));

  Cspatial oFirst;
  // The tables are stored in the order inverse x, inverse y, x, y. Having only the first is no
  // error: the read returns 0 and the remaining cells are 0.
  EXPECT_EQ(0, oFirst.nRead_BS(Cstring(sFile1.c_str())));
  ASSERT_NE(nullptr, oFirst.m_poInv_x_int);
  EXPECT_EQ(-123, oFirst.m_poInv_x_int->m_The_Data.pn[0]);
  EXPECT_EQ(1, oFirst.m_poInv_x_int->m_The_Data.pn[1]);
  EXPECT_EQ(0, oFirst.m_poInv_y_int->m_The_Data.pn[5]);  // the file ended
  EXPECT_EQ(1024, oFirst.m_n0ImageSize);

  Cspatial oSecond;
  EXPECT_EQ(0, oSecond.nRead_BS(Cstring(sFile2.c_str())));
  EXPECT_EQ(oFirst.m_poX_int, oSecond.m_poX_int);  // shared images
  // Reading the second file changes what the first object sees, from -123 to 1, because both hold
  // the same images. Checks on the first file's values must come before this read.
  EXPECT_EQ(1, oFirst.m_poInv_x_int->m_The_Data.pn[0]);
  EXPECT_EQ(20005, oFirst.m_poX_int->m_The_Data.pn[5]);
  EXPECT_EQ(30000 + 56 * 56 - 1, oFirst.m_poY_int->m_The_Data.pn[56 * 56 - 1]);

  // The full reader takes the parameters from the image size.
  ScopedEnv oPx("BS_PIXEL_SIZE", "0.1");
  testing::internal::CaptureStdout();
  Cspatial oFull;
  oFull.nRead(Cstring(sFile1.c_str()));
  const std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, sOut.find("BS pixel size is: 0.1\n"));
  // The step, starts and origin are not in the text file; these are the values that go with an
  // image size of 1024.
  EXPECT_EQ(20, oFull.m_n0Step);
  EXPECT_EQ(-40, oFull.m_n1InvStart);
  EXPECT_EQ(1024, oFull.m_n1ImageSize);
  EXPECT_FLOAT_EQ(100.0f, oFull.m_a2fMMOriginPx[0]);
  EXPECT_FLOAT_EQ(400.0f, oFull.m_a2fMMOriginPx[1]);

  Cspatial oNone;
  const std::string sBad = oDir.file("bad.spin");
  ASSERT_TRUE(pomrix_test::WriteFile(sBad, "DATA SPATIAL only three\n"));
  EXPECT_EQ(1, oNone.nRead_BS(Cstring(sBad.c_str())));
  EXPECT_EQ(1, oNone.nRead_BS(Cstring(oDir.file("absent.spin").c_str())));
  const std::string sOdd = oDir.file("odd.spin");
  // The tables are complete but 700 is a size without parameters, so the full reader returns 1 and
  // keeps no image.
  ASSERT_TRUE(pomrix_test::WriteFile(sOdd, sBrukerText(700, 4, 1)));
  testing::internal::CaptureStdout();
  EXPECT_EQ(1, oNone.nRead(Cstring(sOdd.c_str())));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(nullptr, oNone.m_poX_int);
}

}  // namespace
