// Tests of the detector: header reading, DD and DN, pixel to laboratory
// and back, resolution and chi, 2-theta/chi to pixel, pixel distances and
// the resolution range of the plate.
#include "Cdetector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Cimage_header.h"
#include "Crotation.h"
#include "Csource.h"
#include "test_support.h"

using pomrix_test::ScopedEnv;

namespace {

const double kPi = 3.141592653589793;

class DetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* pcKey : {"SIZE1", "SIZE2", "DETECTOR_NAMES", "DETECTOR_TYPE",
                              "DETECTOR_CYLINDER_RADIUS"})
      m_vecEnv.emplace_back(new ScopedEnv(pcKey, nullptr));
    for (const char* pcKey :
         {"SPATIAL_DISTORTION_KEY", "SPATIAL_DISTORTION_TYPE", "SPATIAL_DISTORTION_INFO",
          "SPATIAL_DISTORTION_VECTORS", "SPATIAL_BEAM_POSITION", "GONIO_NUM_VALUES",
          "GONIO_NAMES", "GONIO_UNITS", "GONIO_VECTORS", "GONIO_VALUES", "GONIO_KEY",
          "GONIO_DESCRIPTION", "GONIO_VALUES_MIN", "GONIO_VALUES_MAX", "DETECTOR_KEY",
          "DETECTOR_DIMENSIONS", "DETECTOR_SIZE", "DETECTOR_DESCRIPTION", "NONUNF_TYPE",
          "NONUNF_INFO", "NONUNF_KEY"})
      m_vecEnv.emplace_back(new ScopedEnv(std::string("D1_") + pcKey, nullptr));
  }
  std::vector<std::unique_ptr<ScopedEnv>> m_vecEnv;
};

void vSet(Cimage_header& oHeader, const std::string& sKey, const std::string& sValue) {
  oHeader.nReplaceValue(Cstring(sKey.c_str()), Cstring(sValue.c_str()));
}

// A 100 x 100 plate of 0.1 mm pixels, beam at pixel (50, 50), 100 mm from
// the crystal along -z (the beam travels along -z, s0 along +z); the angles
// rotate about z, x and y.
Cimage_header oMakeHeader(const std::string& sAngles = "0 0 0") {
  Cimage_header oHeader;
  vSet(oHeader, "DETECTOR_NAMES", "D1_");
  vSet(oHeader, "SIZE1", "100");
  vSet(oHeader, "SIZE2", "100");
  vSet(oHeader, "D1_GONIO_NUM_VALUES", "6");
  vSet(oHeader, "D1_GONIO_NAMES", "RotZ RotX RotY TransX TransY Distance");
  vSet(oHeader, "D1_GONIO_UNITS", "deg deg deg mm mm mm");
  vSet(oHeader, "D1_GONIO_VECTORS", "0 0 1 1 0 0 0 1 0 1 0 0 0 1 0 0 0 -1");
  vSet(oHeader, "D1_GONIO_VALUES", sAngles + " 0 0 100");
  vSet(oHeader, "D1_SPATIAL_DISTORTION_TYPE", "Simple_spatial");
  vSet(oHeader, "D1_SPATIAL_DISTORTION_INFO", "50 50 0.1 0.1");
  vSet(oHeader, "D1_DETECTOR_DIMENSIONS", "100 100");
  vSet(oHeader, "D1_DETECTOR_SIZE", "10 10");
  vSet(oHeader, "D1_DETECTOR_DESCRIPTION", "test plate");
  vSet(oHeader, "D1_NONUNF_TYPE", "None");
  return oHeader;
}

// d-spacing of a scattered direction (unit vector) for s0.
double dReso(const double* pdS, const double* pdS0) {
  const double dL = std::sqrt(pdS0[0] * pdS0[0] + pdS0[1] * pdS0[1] + pdS0[2] * pdS0[2]);
  double dSum = 0.0;
  for (int i = 0; i < 3; ++i) dSum += (dL * pdS[i] + pdS0[i]) * (dL * pdS[i] + pdS0[i]);
  return 1.0 / std::sqrt(dSum);
}

// ------------------------------------------------------------ reading

TEST_F(DetectorTest, HeaderReading) {
  Cimage_header oHeader = oMakeHeader();
  testing::internal::CaptureStdout();
  Cdetector oDet(oHeader, "", true, true);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(eDetector_notrefined_state, oDet.m_eThe_State);
  EXPECT_STREQ("D1_", oDet.m_sPrefix.string());
  EXPECT_EQ(100, oDet.m_a2nDim[1]);
  EXPECT_FLOAT_EQ(10.0f, oDet.m_a2fSize[0]);
  EXPECT_STREQ("test plate", oDet.m_sDescription.string());
  ASSERT_NE(nullptr, oDet.m_poSpatial);
  EXPECT_FLOAT_EQ(99.0f, oDet.m_poSpatial->m_a2fMaxPixel[0]);
  // DD and DN are not computed by the reader.
  EXPECT_FLOAT_EQ(0.0f, oDet.m_a3fDN[2]);
  oDet.vUpdateDDDN();
  EXPECT_FLOAT_EQ(-100.0f, oDet.m_a3fDN[2]);
  EXPECT_FLOAT_EQ(-100.0f, oDet.m_a3x3fDD[2][2]);
  EXPECT_FLOAT_EQ(1.0f, oDet.m_a3x3fDD[0][0]);

  // The writer writes the goniometer only.
  Cimage_header oOut;
  EXPECT_EQ(0, oDet.nUpdateHeader(&oOut, ""));
  EXPECT_TRUE(oOut.bKeywordExists(Cstring("D1_GONIO_NAMES")));
  EXPECT_FALSE(oOut.bKeywordExists(Cstring("D1_DETECTOR_SIZE")));
  EXPECT_FALSE(oOut.bKeywordExists(Cstring("D1_SPATIAL_DISTORTION_TYPE")));

  // Re-reading keeps the spatial distortion and re-reads its beam.
  Cspatial* poSpatial = oDet.m_poSpatial;
  vSet(oHeader, "D1_SPATIAL_BEAM_POSITION", "40 45");
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, oDet.nUpdateFromHeader(oHeader, "D1_", true, true));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(poSpatial, oDet.m_poSpatial);
  EXPECT_FLOAT_EQ(45.0f, oDet.m_poSpatial->m_a2fBeamPx[1]);
}

TEST_F(DetectorTest, HeaderFailures) {
  struct {
    const char* pcDrop;
    const char* pcMessage;
  } const aoCases[] = {
      {"D1_DETECTOR_SIZE", "Cdetector WARNING: no D1_DETECTOR_SIZE keyword!\n"},
      {"D1_DETECTOR_DIMENSIONS", "Cdetector WARNING no: D1_DETECTOR_DIMENSIONS keyword!\n"},
      {"D1_GONIO_NAMES", ""},
  };
  for (const auto& oCase : aoCases) {
    SCOPED_TRACE(oCase.pcDrop);
    Cimage_header oHeader = oMakeHeader();
    oHeader.nDelete(Cstring(oCase.pcDrop));
    testing::internal::CaptureStdout();
    Cdetector oDet(oHeader, "D1_", true, false);
    const std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, sOut.find(oCase.pcMessage));
    EXPECT_FALSE(oDet.bIsAvailable());
    EXPECT_NE(nullptr, oDet.m_poGoniometer);
    EXPECT_NE(nullptr, oDet.m_poSpatial);
  }
  Cimage_header oKeyed = oMakeHeader();
  vSet(oKeyed, "D1_DETECTOR_KEY", "x");
  testing::internal::CaptureStdout();
  Cdetector oKeyDet(oKeyed, "D1_", true, false);
  EXPECT_EQ("Cdetector ERROR: cannot use database key yet!\n",
            testing::internal::GetCapturedStdout());
  EXPECT_EQ(nullptr, oKeyDet.m_poGoniometer);

  // Without spatial information: unavailable distortion, resolution -1.
  Cimage_header oHeader = oMakeHeader();
  Cdetector oNoSpd(oHeader, "D1_", false, false);
  EXPECT_FALSE(oNoSpd.bIsAvailable() && oNoSpd.m_poSpatial->bIsAvailable());
  const float afS0[3] = {0, 0, 1};
  testing::internal::CaptureStdout();
  EXPECT_DOUBLE_EQ(-1.0, oNoSpd.fCalcGetResolution(10, 10, afS0));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find(
                                   "spatial distortion info not available!"));

  Cdetector oEmpty;
  EXPECT_EQ(1, oKeyDet.nDiff(oEmpty, oEmpty));
  EXPECT_EQ(1, oEmpty.nCalcDDDNRotMat(static_cast<float*>(nullptr)));
}

// An array that is short or holds an element that is not a number is a
// failed read, as a missing keyword is: the detector is not available and
// keeps no half-read values.
TEST_F(DetectorTest, BadArraysAreFailedReads) {
  const struct {
    const char* pcKey;
    const char* pcValue;
  } aoCases[] = {
      {"D1_DETECTOR_DIMENSIONS", "1000 n/a"},
      {"D1_DETECTOR_DIMENSIONS", "1000"},
      {"D1_DETECTOR_SIZE", "10 ten"},
      {"D1_GONIO_VECTORS", "0 0 1 1 0 0 0 1 0 1 0 0 0 1 0 0 0 abc"},
      {"D1_GONIO_VALUES", "0 0 0 0 0 far"},
  };
  for (const auto& oCase : aoCases) {
    SCOPED_TRACE(std::string(oCase.pcKey) + " = " + oCase.pcValue);
    Cimage_header oHeader = oMakeHeader();
    vSet(oHeader, oCase.pcKey, oCase.pcValue);
    testing::internal::CaptureStdout();
    Cdetector oDet(oHeader, "D1_", true, false);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(oDet.bIsAvailable());
    if (std::string(oCase.pcKey) == "D1_DETECTOR_DIMENSIONS") {
      EXPECT_EQ(0, oDet.m_a2nDim[0]);
      EXPECT_EQ(0, oDet.m_a2nDim[1]);
    }
  }
  // A bad beam position on re-reading counts as none.
  Cimage_header oHeader = oMakeHeader();
  Cdetector oDet(oHeader, "D1_", true, false);
  ASSERT_TRUE(oDet.bIsAvailable());
  vSet(oHeader, "D1_SPATIAL_BEAM_POSITION", "40 x");
  testing::internal::CaptureStdout();
  oDet.nUpdateFromHeader(oHeader, "D1_", true, false);
  testing::internal::GetCapturedStdout();
  EXPECT_FLOAT_EQ(0.0f, oDet.m_poSpatial->m_a2fBeamPx[0]);
  EXPECT_FLOAT_EQ(0.0f, oDet.m_poSpatial->m_a2fBeamPx[1]);
}

// Dimensions that are no pixel grid (negative, out-of-range text read as
// the int's ends, more pixels than an image can hold) are refused as a
// damaged keyword; the grids at the bound are read, their last pixel
// (dimension - 1) the spatial distortion's largest.
TEST_F(DetectorTest, DimensionsOutsideAPixelGridAreRefused) {
  const struct {
    const char* pcValue;
    bool bRead;
    int nDim0, nDim1;
  } aoCases[] = {
      {"12 -2147483649", false, 0, 0},      {"-2147483648 12", false, 0, 0},
      {"-1 100", false, 0, 0},              {"2147483647 12", false, 0, 0},
      {"99999999999 1", false, 0, 0},       {"32768 32769", false, 0, 0},
      {"0 1073741825", false, 0, 0},        {"32768 32768", true, 32768, 32768},
      {"1 1073741824", true, 1, 1073741824}, {"0 0", true, 0, 0},
      {"100 100", true, 100, 100},
  };
  for (const auto& oCase : aoCases) {
    SCOPED_TRACE(oCase.pcValue);
    Cimage_header oHeader = oMakeHeader();
    vSet(oHeader, "D1_DETECTOR_DIMENSIONS", oCase.pcValue);
    testing::internal::CaptureStdout();
    Cdetector oDet(oHeader, "D1_", true, false);
    const std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(oCase.bRead, oDet.bIsAvailable());
    EXPECT_EQ(oCase.nDim0, oDet.m_a2nDim[0]);
    EXPECT_EQ(oCase.nDim1, oDet.m_a2nDim[1]);
    const bool bMessage =
        sOut.find("Cdetector WARNING: D1_DETECTOR_DIMENSIONS ") != std::string::npos &&
        sOut.find(" is not a pixel grid of at most 1073741824 pixels!\n") != std::string::npos;
    EXPECT_EQ(!oCase.bRead, bMessage) << sOut;
    if (oCase.bRead && oCase.nDim0 > 0) {
      EXPECT_FLOAT_EQ(static_cast<float>(oCase.nDim0 - 1), oDet.m_poSpatial->m_a2fMaxPixel[0]);
      EXPECT_FLOAT_EQ(static_cast<float>(oCase.nDim1 - 1), oDet.m_poSpatial->m_a2fMaxPixel[1]);
    }
  }
  testing::internal::CaptureStdout();
  Cimage_header oHeader = oMakeHeader();
  vSet(oHeader, "D1_DETECTOR_DIMENSIONS", "12 -2147483649");
  Cdetector oDet(oHeader, "D1_", true, false);
  EXPECT_EQ("Cdetector WARNING: D1_DETECTOR_DIMENSIONS 12 by -2147483648 is not a pixel grid of "
            "at most 1073741824 pixels!\n",
            testing::internal::GetCapturedStdout());
}

// ------------------------------------------------------------ geometry

TEST_F(DetectorTest, PixelToLabAndBack) {
  Cimage_header oHeader = oMakeHeader();
  Cdetector oDet(oHeader, "D1_", true, false);
  oDet.vUpdateDDDN();
  const float afS0[3] = {0.0f, 0.0f, 1.0f};  // the direct beam runs along -s0
  const double adS0[3] = {0.0, 0.0, 1.0};

  EXPECT_DOUBLE_EQ(999.99, oDet.fCalcGetResolution(50, 50, afS0));
  struct {
    double dPx0, dPx1, dChi;
  } const aoCases[] = {{60, 50, 3 * kPi / 2}, {40, 50, kPi / 2}, {50, 70, 0.0},
                       {50, 30, kPi},         {70, 70, 7 * kPi / 4}};
  for (const auto& oCase : aoCases) {
    SCOPED_TRACE(oCase.dPx0);
    SCOPED_TRACE(oCase.dPx1);
    double adX[3], dChi = -1.0;
    const double dRes = oDet.fCalcGetResolution(oCase.dPx0, oCase.dPx1, afS0, adX, &dChi);
    double adS[3] = {(oCase.dPx0 - 50) * 0.1, (oCase.dPx1 - 50) * 0.1, -100.0};
    const double dLen = std::sqrt(adS[0] * adS[0] + adS[1] * adS[1] + adS[2] * adS[2]);
    for (double& d : adS) d /= dLen;
    EXPECT_NEAR(dReso(adS, adS0), dRes, 1e-6 * dRes);
    EXPECT_NEAR(oCase.dChi, dChi, 1e-5);

    // The reciprocal vector maps back to the pixel.
    const float afXR[3] = {static_cast<float>(adX[0]), static_cast<float>(adX[1]),
                           static_cast<float>(adX[2])};
    float fXmm, fYmm, fPx0, fPx1;
    ASSERT_EQ(0, oDet.nCalcDetCoords(afXR, afS0, &fXmm, &fYmm, &fPx0, &fPx1));
    EXPECT_NEAR(oCase.dPx0, fPx0, 2e-3);
    EXPECT_NEAR(oCase.dPx1, fPx1, 2e-3);
    EXPECT_NEAR((oCase.dPx0 - 50) * 0.1, fXmm, 2e-4);

    // And so do its 2-theta and chi.
    const double d2Theta = std::atan2(std::hypot((oCase.dPx0 - 50) * 0.1,
                                                 (oCase.dPx1 - 50) * 0.1), 100.0);
    double dPix0 = 0, dPix1 = 0;
    ASSERT_EQ(0, oDet.nCalcGetPixelFromThetaChi(d2Theta, dChi, dPix0, dPix1, afS0, true));
    EXPECT_NEAR(oCase.dPx0, dPix0, 2e-3);
    EXPECT_NEAR(oCase.dPx1, dPix1, 2e-3);
  }

  // The direct beam reaches the plate; a beam the other way does not.
  const float afZero[3] = {0, 0, 0};
  const float afOther[3] = {0, 0, -1};
  float fXmm, fYmm, fPx0, fPx1;
  EXPECT_EQ(0, oDet.nCalcDetCoords(afZero, afS0, &fXmm, &fYmm, &fPx0, &fPx1));
  EXPECT_NEAR(50.0f, fPx0, 1e-4);
  EXPECT_EQ(1, oDet.nCalcDetCoords(afZero, afOther, &fXmm, &fYmm, &fPx0, &fPx1));
  // Off the plate: clamped and 1.
  double dPix0 = 0, dPix1 = 0;
  EXPECT_EQ(1, oDet.nCalcGetPixelFromThetaChi(0.3, 0.0, dPix0, dPix1, afS0, true));

  EXPECT_FLOAT_EQ(1.0f, oDet.fGetPixelDistance(-1, 0, 10, 0));
  EXPECT_FLOAT_EQ(5.0f, oDet.fGetPixelDistance(10, 10, 40, 50));
  EXPECT_FLOAT_EQ(-1.0f, oDet.fGetPixelDistance(10, 10, 400, 50));
}

TEST_F(DetectorTest, RotatedPlateAndDerivatives) {
  // 90 degrees about z: the fast pixel axis points along +y.
  Cimage_header oHeader = oMakeHeader("90 0 0");
  Cdetector oDet(oHeader, "D1_", true, false);
  oDet.vUpdateDDDN();
  EXPECT_NEAR(1.0f, oDet.m_a3x3fDD[0][1], 1e-6);
  EXPECT_NEAR(-100.0f, oDet.m_a3fDN[2], 1e-4);
  float afR[9], afD0[9], afD1[9], afD2[9];
  ASSERT_EQ(0, oDet.nCalcDDDNRotMat(afR, afD0, afD1, afD2));
  // d/dangle of the z rotation at 90 degrees, per degree: element (0, 0) is
  // -sin(90) * pi / 180.
  EXPECT_NEAR(-kPi / 180.0, afD0[0], 1e-6);
  double adR[9];
  ASSERT_EQ(0, oDet.nCalcDDDNRotMat(adR));
  EXPECT_NEAR(1.0f, oDet.m_a3x3fDDRot[0][1], 1e-6);
  double adDD[9], adDN[3];
  ASSERT_EQ(0, oDet.nCalcGetDDDN(adDD, adDN));
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(oDet.m_a3x3fDD[i / 3][i % 3], adDD[i], 1e-5);
}

TEST_F(DetectorTest, CylindricalPlateScaling) {
  for (const char* pcShiftDistance : {"127.4", "160"}) {
    SCOPED_TRACE(pcShiftDistance);
    Cimage_header oHeader = oMakeHeader();
    vSet(oHeader, "D1_GONIO_VALUES", std::string("0 0 0 0 0 ") + pcShiftDistance);
    vSet(oHeader, "DETECTOR_TYPE", "KORVA-CS");
    vSet(oHeader, "SIZE1", "2000");
    vSet(oHeader, "SIZE2", "4000");
    vSet(oHeader, "D1_DETECTOR_DIMENSIONS", "2000 4000");
    vSet(oHeader, "D1_SPATIAL_DISTORTION_INFO", "1000 2000 0.1 0.1");
    Cdetector oDet(oHeader, "D1_", true, false);
    ASSERT_EQ(eSpatial_cylindrical_geometry, oDet.m_poSpatial->eSpatialType());
    oDet.vUpdateDDDN();
    const float afS0[3] = {0.0f, 0.0f, 1.0f};
    for (double dPx1 : {2000.0, 2300.0, 1500.0, 3500.0}) {
      SCOPED_TRACE(dPx1);
      double adX[3];
      ASSERT_GT(oDet.fCalcGetResolution(700, dPx1, afS0, adX), 0.0);
      const float afXR[3] = {static_cast<float>(adX[0]), static_cast<float>(adX[1]),
                             static_cast<float>(adX[2])};
      float fXmm, fYmm, fPx0, fPx1;
      ASSERT_EQ(0, oDet.nCalcDetCoords(afXR, afS0, &fXmm, &fYmm, &fPx0, &fPx1));
      EXPECT_NEAR(700.0, fPx0, 0.05);
      EXPECT_NEAR(dPx1, fPx1, 0.05);
    }
  }
}

// ------------------------------------------------------------ resolution range

TEST_F(DetectorTest, EdgeScanResolution) {
  const float afS0[3] = {0.0f, 0.0f, 10.0f};  // 0.1 Angstrom
  Cimage_header oHeader = oMakeHeader();
  Cdetector oDet(oHeader, "D1_", true, false);
  float fMin = 0, fMax = 0, fEdge = 0;
  ASSERT_EQ(0, oDet.nGetResolution(afS0, &fMin, &fMax, &fEdge));
  EXPECT_FLOAT_EQ(999.99f, fMin);
  EXPECT_FLOAT_EQ(static_cast<float>(oDet.fCalcGetResolution(0, 0, afS0)), fMax);
  // Reached all round the plate: the middle of the edge farthest from the beam.
  EXPECT_NEAR(static_cast<float>(oDet.fCalcGetResolution(0, 50, afS0)), fEdge, 1e-4);

  // Swung by 40 degrees about y: the beam misses the plate.
  Cimage_header oSwung = oMakeHeader("0 0 40");
  Cdetector oFar(oSwung, "D1_", true, false);
  ASSERT_EQ(0, oFar.nGetResolution(afS0, &fMin, &fMax, nullptr));
  EXPECT_LT(fMin, 999.0f);
  EXPECT_GT(fMin, fMax);
  float fMaxHere = 0.0f;
  for (int i = 0; i < 100; ++i)
    for (int j : {0, 99}) {
      fMaxHere = std::max(fMaxHere, static_cast<float>(oFar.fCalcGetResolution(i, j, afS0)));
      fMaxHere = std::max(fMaxHere, static_cast<float>(oFar.fCalcGetResolution(j, i, afS0)));
    }
  EXPECT_FLOAT_EQ(fMaxHere, fMin);

  Cdetector oNone;
  EXPECT_EQ(1, oNone.nGetResolution(afS0, &fMin, &fMax, nullptr));
  EXPECT_FLOAT_EQ(0.0f, fMin);
  EXPECT_FLOAT_EQ(999.99f, fMax);
}

TEST_F(DetectorTest, GridResolutionAndChiCoverage) {
  const float afS0[3] = {0.0f, 0.0f, 10.0f};
  Cimage_header oHeader = oMakeHeader();
  testing::internal::CaptureStdout();
  Cdetector oDet(oHeader, "D1_", true, true);
  testing::internal::GetCapturedStdout();
  float fMin = 0, fMax = 0;
  double adReso[3] = {2.0, 2.005, 2.01};
  double adCover[3] = {0, 0, 0};
  ASSERT_EQ(0, oDet.nGetResolution(afS0, 0, 5, 0.0f, &fMin, &fMax, 3, adReso, adCover));
  EXPECT_FLOAT_EQ(0.0f, fMax);
  EXPECT_FLOAT_EQ(999.99f, fMin);  // the beam is on the plate
  EXPECT_GT(adCover[0], 0.0);
  EXPECT_NEAR(0.5 * (adCover[0] + adCover[2]), adCover[1], 0.01 * adCover[1] + 1e-9);

  ASSERT_EQ(0, oDet.nGetResolution(afS0, 0, 5, 0.5f, &fMin, &fMax, 0, nullptr, nullptr));
  const float fCorner = static_cast<float>(oDet.fCalcGetResolution(0, 0, afS0));
  EXPECT_GE(fMax, fCorner - 0.011f);
  EXPECT_LT(fMax, 9.99f);
  EXPECT_EQ(1, oDet.nGetResolution(afS0, 0, 0, 0.5f, &fMin, &fMax));  // no progress
  EXPECT_EQ(1, oDet.nGetResolution(afS0, 0, 5, 100.0f, &fMin, &fMax));
}

// The grid finds no range when no cell can be used: every pixel bad (the
// default correction of a detector built without nonuniformity), no pixel
// that converts, or a border that leaves no cell.
TEST_F(DetectorTest, GridResolutionWithoutUsableCellsFails) {
  const float afS0[3] = {0.0f, 0.0f, 10.0f};
  const struct {
    const char* pcCase;
    bool bNonunf;
    bool bSpatial;
    int nBorder;
  } aoCases[] = {
      {"default correction", false, true, 0},
      {"no distortion model", true, false, 0},
      {"border wider than the plate", true, true, 60},
  };
  for (const auto& oCase : aoCases) {
    SCOPED_TRACE(oCase.pcCase);
    Cimage_header oHeader = oMakeHeader();
    testing::internal::CaptureStdout();
    Cdetector oDet(oHeader, "D1_", oCase.bSpatial, oCase.bNonunf);
    float fMin = -1.0f, fMax = -1.0f;
    double adReso[1] = {2.0};
    double adCover[1] = {-1.0};
    EXPECT_EQ(1, oDet.nGetResolution(afS0, oCase.nBorder, 5, 0.5f, &fMin, &fMax, 1, adReso,
                                     adCover));
    testing::internal::GetCapturedStdout();
    EXPECT_FLOAT_EQ(999.99f, fMax);
    EXPECT_FLOAT_EQ(0.0f, fMin);
  }
}

// ------------------------------------------------------------ refinement

TEST_F(DetectorTest, ParametersAndDerivativesAgainstFiniteDifferences) {
  Cimage_header oHeader = oMakeHeader("10 -20 5");
  vSet(oHeader, "D1_GONIO_VALUES", "10 -20 5 1.5 -2 100");
  Cdetector oDet(oHeader, "D1_", true, false);
  double adStd[6];
  ASSERT_EQ(0, oDet.nGetStandardDetectorParams(adStd, 0, 6));
  EXPECT_DOUBLE_EQ(-20.0, adStd[1]);
  EXPECT_DOUBLE_EQ(100.0, adStd[5]);

  for (bool bModified : {false, true}) {
    SCOPED_TRACE(bModified);
    double adDeriv[6][3][3];
    ASSERT_EQ(0, bModified ? oDet.nCalcGetDDDNDerivModified(adDeriv)
                           : oDet.nCalcGetDDDNDerivStandard(adDeriv));
    double adBase[6];
    if (bModified)
      oDet.nGetModifiedDetectorParams(adBase, 0, 6);
    else
      oDet.nGetStandardDetectorParams(adBase, 0, 6);
    for (int k = 0; k < 6; ++k) {
      const double dH = 0.01;
      double adDD[2][9], adDN[3];
      for (int n = 0; n < 2; ++n) {
        double adP[6];
        for (int i = 0; i < 6; ++i) adP[i] = adBase[i];
        adP[k] += (n == 0 ? dH : -dH);
        if (bModified)
          oDet.nSetModifiedDetectorParams(adP, 0, 6);
        else
          oDet.nSetStandardDetectorParams(adP, 0, 6);
        ASSERT_EQ(0, oDet.nCalcGetDDDN(adDD[n], adDN));
      }
      if (bModified)
        oDet.nSetModifiedDetectorParams(adBase, 0, 6);
      else
        oDet.nSetStandardDetectorParams(adBase, 0, 6);
      for (int i = 0; i < 9; ++i)
        EXPECT_NEAR((adDD[0][i] - adDD[1][i]) / (2 * dH), adDeriv[k][i / 3][i % 3], 2e-3)
            << "parameter " << k << " element " << i;
    }
  }
  // Setting the modified parameters keeps the rotated translation.
  double adMod[6], adBack[6];
  oDet.nGetModifiedDetectorParams(adMod, 0, 6);
  adMod[0] += 3.0;
  ASSERT_EQ(0, oDet.nSetModifiedDetectorParams(adMod, 0, 6));
  oDet.nGetModifiedDetectorParams(adBack, 0, 6);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(adMod[i], adBack[i], 1e-3) << i;
}

TEST_F(DetectorTest, ShiftBins) {
  struct {
    double dV;
    int nLo;
    double dW0, dW1;
    int nNear;
  } const aoCases[] = {
      {2.3, 2, 0.7, 0.3, 2}, {2.5, 2, 0.5, 0.5, 3}, {-0.4, -1, 0.4, 0.6, 0}, {3.0, 3, 1.0, 0.0, 3}};
  Cdetector oDet;
  for (const auto& oCase : aoCases) {
    SCOPED_TRACE(oCase.dV);
    double adKa1[2] = {oCase.dV, oCase.dV}, adKa2[2] = {oCase.dV, oCase.dV + 1.0};
    double adW[3][2][2];
    int anBin[3][2][2], anNear[3][2];
    ASSERT_EQ(0, oDet.nCalcPixelShiftBin(adKa1, adKa2, adW, anBin, anNear));
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(oCase.nLo, anBin[k][0][0]);
      EXPECT_EQ(oCase.nLo + 1, anBin[k][0][1]);
      EXPECT_NEAR(oCase.dW0, adW[k][0][0], 1e-6);
      EXPECT_NEAR(oCase.dW1, adW[k][0][1], 1e-6);
      EXPECT_EQ(oCase.nNear, anNear[k][0]);
    }
    EXPECT_EQ(0, anBin[2][0][0]);  // the difference along the fast axis is 0
    EXPECT_EQ(1, anNear[2][1]);    // and 1 along the slow axis
  }
  // The shifts of a degenerate geometry may be huge or NaN: the bins stay
  // ints, the upper one too.
  const struct {
    double dV;
    int nLo;
  } aoFar[] = {{1e30, 2147483646}, {-1e30, -2147483647 - 1}, {NAN, 0}};
  for (const auto& oCase : aoFar) {
    SCOPED_TRACE(oCase.dV);
    double adKa1[2] = {oCase.dV, oCase.dV}, adKa2[2] = {oCase.dV, oCase.dV};
    double adW[3][2][2];
    int anBin[3][2][2], anNear[3][2];
    ASSERT_EQ(0, oDet.nCalcPixelShiftBin(adKa1, adKa2, adW, anBin, anNear));
    EXPECT_EQ(oCase.nLo, anBin[0][0][0]);
    EXPECT_EQ(oCase.nLo + 1, anBin[0][0][1]);
  }
}

// ------------------------------------------------------------ doublet shifts

TEST_F(DetectorTest, DoubletShiftGrid) {
  std::vector<std::unique_ptr<ScopedEnv>> vecEnv;
  for (const char* pcKey :
       {"SOURCE_WAVELENGTH", "SOURCE_WAVELENGTH_KEY", "SOURCE_KEY", "SOURCE_VECTORS",
        "SOURCE_VALUES", "SOURCE_POLARZ", "SOURCE_SPECTRAL_DISPERSION", "SOURCE_CROSSFIRE",
        "SOURCE_SIZE", "CRYSTAL_GONIO_NUM_VALUES", "CRYSTAL_GONIO_NAMES", "CRYSTAL_GONIO_UNITS",
        "CRYSTAL_GONIO_VECTORS", "CRYSTAL_GONIO_VALUES", "CRYSTAL_GONIO_KEY"})
    vecEnv.emplace_back(new ScopedEnv(pcKey, nullptr));
  // A 200 x 200 plate of 0.5 mm pixels 100 mm away: 10 x 10 cells.
  Cimage_header oHeader = oMakeHeader();
  vSet(oHeader, "SIZE1", "200");
  vSet(oHeader, "SIZE2", "200");
  vSet(oHeader, "D1_DETECTOR_DIMENSIONS", "200 200");
  vSet(oHeader, "D1_SPATIAL_DISTORTION_INFO", "100 100 0.5 0.5");
  vSet(oHeader, "SOURCE_WAVELENGTH", "1 1.5418");
  vSet(oHeader, "CRYSTAL_GONIO_NUM_VALUES", "1");
  vSet(oHeader, "CRYSTAL_GONIO_NAMES", "Omega");
  vSet(oHeader, "CRYSTAL_GONIO_UNITS", "deg");
  vSet(oHeader, "CRYSTAL_GONIO_VECTORS", "1 0 0");
  vSet(oHeader, "CRYSTAL_GONIO_VALUES", "0");
  Cdetector oDet(oHeader, "D1_", true, false);
  testing::internal::CaptureStdout();
  Csource oSource(oHeader);
  testing::internal::GetCapturedStdout();
  ASSERT_FLOAT_EQ(1.5443f, oSource.fGetWavelength(2));
  Crotation oRot;
  oRot.vSetName("Omega");
  Cgoniometer oCrysGonio(oHeader, "CRYSTAL_");
  ASSERT_TRUE(oCrysGonio.bIsAvailable());

  double adKa1[2], adKa2[2];
  EXPECT_EQ(1, oDet.nCalcPixelShift(30.0, 30.0, adKa1, adKa2));  // no grid yet
  ASSERT_EQ(0, oDet.nCalcPixelShiftArray(oSource, oRot, oCrysGonio));
  EXPECT_EQ(10, oDet.m_a2nPixelShiftArrayDiv[0]);
  // Cell (1, 8) has its centre at pixel (30, 170); away from the beam the
  // K-alpha2 spot lies farther out than the K-alpha1 spot.
  const double* pdCell = &oDet.m_pfPixelShiftArray[(8 * 10 + 1) * 4];
  const double adOut[2] = {30.0 - 100.0, 170.0 - 100.0};
  EXPECT_GT((pdCell[2] - pdCell[0]) * adOut[0] + (pdCell[3] - pdCell[1]) * adOut[1], 0.0);
  // About tan(theta) dlambda / lambda of the distance: a fraction of a pixel.
  const double dShift2 = std::hypot(pdCell[2], pdCell[3]);
  EXPECT_GT(dShift2, 0.05);
  EXPECT_LT(dShift2, 1.0);
  ASSERT_EQ(0, oDet.nCalcPixelShift(30.0, 170.0, adKa1, adKa2));
  EXPECT_NEAR(pdCell[0], adKa1[0], 0.05);
  EXPECT_NEAR(pdCell[3], adKa2[1], 0.05);
  // The same geometry again: the first cell is current.
  EXPECT_EQ(0, oDet.nCalcPixelShiftArray(oSource, oRot, oCrysGonio));

  // An ellipse around the spot that holds both shifted centres passes; a
  // tiny one does not; a centre outside the ellipse is reported.
  // q = ((x - 30)^2 + (y - 170)^2) / 100 - 1, radius 10 pixels.
  double adA[4] = {0.01, 0, 0, 0.01}, adB[2] = {-0.6, -3.4};
  const double dC = 0.01 * (30.0 * 30.0 + 170.0 * 170.0) - 1.0;
  EXPECT_EQ(0, oDet.nCheckReflnCharacteristics(30.0, 170.0, adA, adB, dC));
  double adSmall[4] = {1e4, 0, 0, 1e4}, adBs[2] = {-2e4 * 30.0, -2e4 * 170.0};
  const double dCs = 1e4 * (30.0 * 30.0 + 170.0 * 170.0) - 1.0;
  EXPECT_EQ(1, oDet.nCheckReflnCharacteristics(30.0, 170.0, adSmall, adBs, dCs));
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, oDet.nCheckReflnCharacteristics(60.0, 170.0, adSmall, adBs, dCs));
  EXPECT_EQ("ERROR:  Problem in C3Ddata::nCheckReflnCharacteristics().\n",
            testing::internal::GetCapturedStdout());

  // Without a doublet every shift is 0: the fresh grid looks current at
  // once and nothing can be interpolated.
  Cdetector oPlain(oHeader, "D1_", true, false);
  Csource oMono;
  oMono.m_poWavelength->nSetWavelength(1.0f);
  EXPECT_EQ(0, oPlain.nCalcPixelShiftArray(oMono, oRot, oCrysGonio));
  EXPECT_EQ(1, oPlain.nCalcPixelShift(30.0, 170.0, adKa1, adKa2));
}

}  // namespace
