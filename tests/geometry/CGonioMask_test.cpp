// Goniometer box masks: adding boxes, stages and scale, building the mask of
// boxes projected onto a synthetic detector, applying and writing it, and
// the failures.

#include "CGonioMask.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Cdetector.h"
#include "Cgoniometer.h"
#include "Cimage.h"
#include "Cscan.h"
#include "Cspatial.h"
#include "pomrixvec.h"
#include "test_support.h"

using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;

namespace {

const int kDim = 20;

class BoxMaskTest : public ::testing::Test {
 protected:
  BoxMaskTest() {
    for (const char* pc :
         {"DETECTOR_NAMES", "D1_GONIO_NUM_VALUES", "D1_GONIO_NAMES", "D1_GONIO_UNITS",
          "D1_GONIO_VECTORS", "D1_GONIO_VALUES", "D1_GONIO_KEY", "D1_SPATIAL_DISTORTION_TYPE",
          "D1_SPATIAL_DISTORTION_INFO", "D1_DETECTOR_DIMENSIONS", "D1_DETECTOR_SIZE",
          "D1_DETECTOR_KEY", "D1_NONUNF_TYPE", "CRYSTAL_GONIO_NUM_VALUES", "CRYSTAL_GONIO_NAMES",
          "CRYSTAL_GONIO_UNITS", "CRYSTAL_GONIO_VECTORS", "CRYSTAL_GONIO_VALUES",
          "CRYSTAL_GONIO_KEY", "SCAN_TEMPLATE", "SCAN_SEQ_INFO", "SCAN_ROTATION", "SCAN_KEY",
          "SCAN_ROTATION_AXIS_NAME", "POMRIX_OVERWRITE", "POMRIX_IMAGE_APPLYMASK"})
      m_vecEnv.emplace_back(new ScopedEnv(pc, nullptr));
  }
  std::vector<std::unique_ptr<ScopedEnv>> m_vecEnv;
};

void vSet(Cimage_header& oH, const char* pcKey, const char* pcValue) {
  oH.nReplaceValue(Cstring(pcKey), Cstring(pcValue));
}

// A 20 x 20 detector of 0.1 mm pixels (the detector's default spatial
// distortion, beam at pixel (0, 0)), 100 mm from
// the crystal; a three-axis crystal goniometer at 0 and a scan about omega.
// pcRotation: start, end and increment.
void vExperiment(Cimage_header& oH, const char* pcRotation = "0 0 1",
                 const char* pcAxis = "Omega") {
  vSet(oH, "DETECTOR_NAMES", "D1_");
  vSet(oH, "D1_GONIO_NUM_VALUES", "6");
  vSet(oH, "D1_GONIO_NAMES", "RotZ RotX RotY TransX TransY Distance");
  vSet(oH, "D1_GONIO_UNITS", "deg deg deg mm mm mm");
  vSet(oH, "D1_GONIO_VECTORS", "0 0 1 1 0 0 0 1 0 1 0 0 0 1 0 0 0 -1");
  vSet(oH, "D1_GONIO_VALUES", "0 0 0 0 0 100");
  vSet(oH, "D1_SPATIAL_DISTORTION_TYPE", "Simple_spatial");
  vSet(oH, "D1_SPATIAL_DISTORTION_INFO", "10 10 0.1 0.1");
  vSet(oH, "D1_DETECTOR_DIMENSIONS", "20 20");
  vSet(oH, "D1_DETECTOR_SIZE", "20 20");
  vSet(oH, "CRYSTAL_GONIO_NUM_VALUES", "3");
  vSet(oH, "CRYSTAL_GONIO_NAMES", "Omega Chi Phi");
  vSet(oH, "CRYSTAL_GONIO_UNITS", "deg deg deg");
  vSet(oH, "CRYSTAL_GONIO_VECTORS", "1 0 0 0 1 0 1 0 0");
  vSet(oH, "CRYSTAL_GONIO_VALUES", "0 0 0");
  vSet(oH, "SCAN_TEMPLATE", "/d/s_???.img");
  vSet(oH, "SCAN_SEQ_INFO", "1 1 1");
  vSet(oH, "SCAN_ROTATION", (std::string(pcRotation) + " 0 0 0 0 0 0 0").c_str());
  vSet(oH, "SCAN_ROTATION_AXIS_NAME", pcAxis);
}

std::string Mask(const CGonioMask& o) {
  std::string s;
  for (int y = 0; y < kDim; y++) {
    for (int x = 0; x < kDim; x++) s += o.m_pcMask[y * kDim + x] ? '#' : '.';
    s += '\n';
  }
  return s;
}

// Adds the box whose corners project onto the centres of the given
// pixels: each corner is twice the laboratory position of its pixel centre.
void vAddPixelBox(CGonioMask& o, const int (*a4x2nPx)[2]) {
  o.m_poDetector->vUpdateDDDN();
  double a9dDD[9], a3dDN[3];
  ASSERT_EQ(0, o.m_poDetector->nCalcGetDDDN(a9dDD, a3dDN));
  itr<double> aX, aY, aZ;
  for (int c = 0; c < 4; c++) {
    float fX, fY, fZ;
    ASSERT_EQ(0, o.m_poDetector->m_poSpatial->nPixeltoMM(a4x2nPx[c][0] + 0.5f,
                                                         a4x2nPx[c][1] + 0.5f, &fX, &fY, &fZ));
    const double a3dV[3] = {fX, fY, fZ};
    double a3dLab[3];
    vMulMat3DVec3D(a9dDD, a3dV, a3dLab);
    aX[c] = 20.0 * a3dLab[0];
    aY[c] = 20.0 * a3dLab[1];
    aZ[c] = 20.0 * a3dLab[2];
  }
  o.vSetScale(1.0);
  ASSERT_EQ(0, o.nAddBox(aX, aY, aZ));
}

// Keeps the library's messages off the test output (shown again when the
// test fails); released however the test body ends.
struct Quiet {
  Quiet() { testing::internal::CaptureStdout(); }
  ~Quiet() {
    const std::string s = testing::internal::GetCapturedStdout();
    if (::testing::Test::HasFailure()) fputs(s.c_str(), stdout);
  }
};

const int kBox[4][2] = {{4, 4}, {8, 4}, {8, 8}, {4, 8}};

// Mask text of a predicate over (x, y).
template <class F>
std::string Expect(F bMasked) {
  std::string s;
  for (int y = 0; y < kDim; y++) {
    for (int x = 0; x < kDim; x++) s += bMasked(x, y) ? '#' : '.';
    s += '\n';
  }
  return s;
}

bool bIn(int n, int nLo, int nHi) { return n >= nLo && n <= nHi; }

TEST_F(BoxMaskTest, AddBoxStagesAndScale) {
  CGonioMask o;
  const struct {
    int nCount, nStat;
  } aSizes[] = {{3, 1}, {5, 1}, {4, 0}};
  for (const auto& c : aSizes) {
    itr<double> aX, aY, aZ;
    for (int i = 0; i < c.nCount; i++) aX[i] = aY[i] = aZ[i] = 1.0;
    EXPECT_EQ(c.nStat, o.nAddBox(aX, aY, aZ)) << c.nCount;
  }
  EXPECT_EQ(1, o.m_anStage.size());
  itr<double> aX, aY, aZ;
  const double a4d[4] = {1.9, -1.9, 0.3, 10.0};
  for (int i = 0; i < 4; i++) aX[i] = aY[i] = aZ[i] = a4d[i];
  o.vSetScale(2.5);
  o.vSetChiStage();
  EXPECT_EQ(0, o.nAddBox(aX, aY, aZ));
  o.vSetPhiStage();
  EXPECT_EQ(0, o.nAddBox(aX, aY, aZ));
  o.vSetOmegaStage();
  EXPECT_EQ(0, o.nAddBox(aX, aY, aZ));
  ASSERT_EQ(4, o.m_anStage.size());
  const int a4nStage[4] = {0, 1, 2, 0};
  const int a4nStored[4] = {4, -4, 0, 25};
  for (int b = 0; b < 4; b++) EXPECT_EQ(a4nStage[b], o.m_anStage[b]);
  for (int c = 0; c < 4; c++) {
    EXPECT_EQ(1, o.m_a4anBoxX[c][0]);
    EXPECT_EQ(a4nStored[c], o.m_a4anBoxX[c][1]);
    EXPECT_EQ(a4nStored[c], o.m_a4anBoxY[c][2]);
    EXPECT_EQ(a4nStored[c], o.m_a4anBoxZ[c][3]);
  }
}

// The fill runs toward the edge lying farthest along laboratory X, whichever
// way the detector is turned about the beam.
TEST_F(BoxMaskTest, FillRunsTowardTheEdgeFarthestAlongX) {
  const struct {
    const char* pcRotZ;
    int nX0, nX1, nY0, nY1;
  } aCases[] = {{"0", 4, 19, 4, 8}, {"90", 4, 8, 0, 8}, {"180", 0, 8, 4, 8}, {"270", 4, 8, 4, 19}};
  Quiet oQuiet;
  for (const auto& c : aCases) {
    Cimage_header oH;
    vExperiment(oH);
    vSet(oH, "D1_GONIO_VALUES", (std::string(c.pcRotZ) + " 0 0 0 0 100").c_str());
    CGonioMask o;
    ASSERT_EQ(0, o.nReadGonio(oH));
    vAddPixelBox(o, kBox);
    ASSERT_EQ(0, o.nBuildMask());
    EXPECT_EQ(Expect([&](int x, int y) { return bIn(x, c.nX0, c.nX1) && bIn(y, c.nY0, c.nY1); }),
              Mask(o))
        << c.pcRotZ;
  }
}

// Boxes move with their stage: the scan rotation turns every stage, the
// chi datum only the chi and phi stages.  The beam falls on pixel (0, 0),
// so a half turn about the beam brings the box at pixels -8 to -4 onto
// pixels 4 to 8; a box beside the detector or behind the crystal marks
// nothing.
TEST_F(BoxMaskTest, BoxesMoveWithTheirStageForStartAndEnd) {
  const std::string sBox = Expect([](int x, int y) { return bIn(x, 4, 19) && bIn(y, 4, 8); });
  const std::string sNone = Expect([](int, int) { return false; });
  const struct {
    const char* pcRotation;
    int nStage;
    double dChi;
    int nSign;  // +1: box at pixels 4 to 8; -1: at pixels -8 to -4
    const std::string& sMask;
  } aCases[] = {
      {"0 0 1", 0, 0, 1, sBox},      {"0 0 1", 0, 0, -1, sNone},
      {"0 180 1", 0, 0, -1, sBox},   {"0 180 1", 2, 0, -1, sBox},
      {"180 180 1", 1, 0, -1, sBox}, {"0 0 1", 0, 180, 1, sBox},
      {"0 0 1", 1, 180, 1, sNone},   {"0 0 1", 2, 180, 1, sNone},
  };
  Quiet oQuiet;
  for (const auto& c : aCases) {
    Cimage_header oH;
    vExperiment(oH, c.pcRotation);
    vSet(oH, "CRYSTAL_GONIO_VECTORS", "0 0 1 0 1 0 0 0 1");  // omega and phi about the beam
    CGonioMask o;
    ASSERT_EQ(0, o.nReadGonio(oH));
    // Twice the laboratory position of the pixel centres (0.1 mm pixels,
    // 100 mm away).
    itr<double> aX, aY, aZ;
    for (int k = 0; k < 4; k++) {
      aX[k] = c.nSign * (2 * kBox[k][0] + 1);
      aY[k] = c.nSign * (2 * kBox[k][1] + 1);
      aZ[k] = -2000;
    }
    if (c.nStage == 1) o.vSetChiStage();
    if (c.nStage == 2) o.vSetPhiStage();
    ASSERT_EQ(0, o.nAddBox(aX, aY, aZ));
    ASSERT_EQ(0, o.nReadGonio(0.0, c.dChi, 0.0));
    ASSERT_EQ(0, o.nBuildMask());
    EXPECT_EQ(c.sMask, Mask(o)) << c.pcRotation << " stage " << c.nStage << " chi " << c.dChi
                                << " sign " << c.nSign;
  }
}

TEST_F(BoxMaskTest, FailuresLeaveNoMask) {
  CGonioMask o;
  testing::internal::CaptureStdout();
  EXPECT_EQ(1, o.nReadGonio(1.0, 2.0, 3.0));
  EXPECT_EQ("ERROR:  Need to extract detector information from an actual image!\n",
            testing::internal::GetCapturedStdout());
  Cimage oImage(kDim, kDim, eImage_uI2, Cstring("mem"));
  Cstring sOut("unused"), sIn("");
  EXPECT_EQ(1, o.nBuildMask());
  EXPECT_EQ(1, o.nApplyMask(oImage));
  EXPECT_EQ(1, o.nWriteMask(sOut, sIn, 3));

  // A scan axis the crystal goniometer lacks.
  Cimage_header oH;
  vExperiment(oH, "0 0 1", "Kappa");
  testing::internal::CaptureStdout();
  ASSERT_EQ(0, o.nReadGonio(oH));
  vAddPixelBox(o, kBox);
  EXPECT_EQ(1, o.nBuildMask());
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStdout().find(
                "ERROR:  Could not find rotation axis 'Kappa' for goniometer shadow masking!\n"));
  // The goniometer's first three datum values are set.
  EXPECT_EQ(0, o.nReadGonio(1.0, 2.0, 3.0));
  float a3f[3];
  o.m_poCrysGonio->nGetDatum(3, a3f);
  EXPECT_EQ(1.0f, a3f[0]);
  EXPECT_EQ(2.0f, a3f[1]);
  EXPECT_EQ(3.0f, a3f[2]);
}

// Between reading the header and building the mask there is no mask
// array (it is made where it is filled): applying or writing it is
// refused, and so it is again after a later header read, whose detector
// the old mask does not fit; a mask is built only after a read that
// succeeded.
TEST_F(BoxMaskTest, MaskMustBeBuiltBeforeUse) {
  TempDir oDir;
  Quiet oQuiet;
  Cimage oImage(kDim, kDim, eImage_uI2, Cstring("mem"));
  for (int i = 0; i < kDim * kDim; i++) oImage.m_The_Data.pui[i] = 7;
  vExperiment(oImage.m_oHeader);
  const std::string sName = oDir.file("mask.img");
  Cstring sOut(sName.c_str()), sIn("");
  auto bUntouched = [&] {
    for (int i = 0; i < kDim * kDim; i++)
      if (oImage.m_The_Data.pui[i] != 7) return false;
    return true;
  };
  CGonioMask o;
  ASSERT_EQ(0, o.nReadGonio(oImage.m_oHeader));
  EXPECT_EQ(nullptr, o.m_pcMask);
  EXPECT_EQ(1, o.nApplyMask(oImage));
  EXPECT_EQ(1, o.nWriteMask(sOut, sIn, 3));
  EXPECT_TRUE(bUntouched());
  EXPECT_FALSE(pomrix_test::FileExists(sName));

  vAddPixelBox(o, kBox);
  ASSERT_EQ(0, o.nBuildMask());
  Cimage oCopy(oImage);
  EXPECT_EQ(0, o.nApplyMask(oCopy));

  // A larger detector whose header lacks the scan: the read fails.
  Cimage_header oLarger;
  vExperiment(oLarger);
  vSet(oLarger, "D1_DETECTOR_DIMENSIONS", "40 40");
  oLarger.nDelete(Cstring("SCAN_SEQ_INFO"));
  EXPECT_EQ(1, o.nReadGonio(oLarger));
  EXPECT_EQ(40, o.m_poDetector->m_a2nDim[0]);
  EXPECT_EQ(1, o.nApplyMask(oImage));
  EXPECT_EQ(1, o.nWriteMask(sOut, sIn, 3));
  EXPECT_TRUE(bUntouched());
  EXPECT_EQ(1, o.nBuildMask());
  EXPECT_EQ(nullptr, o.m_pcMask);
  // A read that fails at the crystal goniometer, after one that worked.
  ASSERT_EQ(0, o.nReadGonio(oImage.m_oHeader));
  Cimage_header oNoGonio;
  vExperiment(oNoGonio);
  oNoGonio.nDelete(Cstring("CRYSTAL_GONIO_NAMES"));
  EXPECT_EQ(1, o.nReadGonio(oNoGonio));
  EXPECT_EQ(1, o.nBuildMask());
  EXPECT_EQ(nullptr, o.m_pcMask);
}

TEST_F(BoxMaskTest, ApplyWriteAndTestMask) {
  TempDir oDir;
  Quiet oQuiet;
  Cimage oImage(kDim, kDim, eImage_uI2, Cstring("mem"));
  for (int i = 0; i < kDim * kDim; i++) oImage.m_The_Data.pui[i] = 7;
  vExperiment(oImage.m_oHeader);
  CGonioMask o;
  ASSERT_EQ(0, o.nReadGonio(oImage.m_oHeader));
  vAddPixelBox(o, kBox);
  ASSERT_EQ(0, o.nBuildMask());
  const std::string sBox = Expect([](int x, int y) { return bIn(x, 4, 19) && bIn(y, 4, 8); });
  auto Pixels = [](Cimage& oIm, unsigned short uMasked, unsigned short uFree) {
    std::string s;
    for (int y = 0; y < kDim; y++) {
      for (int x = 0; x < kDim; x++) {
        const unsigned short u = oIm.m_The_Data.pui[y * kDim + x];
        s += (u == uMasked) ? '#' : (u == uFree ? '.' : '?');
      }
      s += '\n';
    }
    return s;
  };
  Cimage oCopy(oImage);
  EXPECT_EQ(0, o.nApplyMask(oCopy));
  EXPECT_EQ(sBox, Pixels(oCopy, 0, 7));

  // A new image: every pixel written; the value, or the mask byte.
  const struct {
    int nValue;
    unsigned short uMasked, uFree;
    bool bFromFile;
  } aCases[] = {{3, 3, 3, false}, {-1, 1, 0, false}, {5, 5, 7, true}, {-1, 1, 7, true}};
  ASSERT_EQ(0, oImage.nWrite(Cstring(oDir.file("in.img").c_str())));
  for (const auto& c : aCases) {
    Cstring sOut(oDir.file("out.img").c_str());
    Cstring sIn(c.bFromFile ? oDir.file("in.img").c_str() : "");
    ScopedEnv oOverwrite("POMRIX_OVERWRITE", "1");
    ASSERT_EQ(0, o.nWriteMask(sOut, sIn, c.nValue));
    Cimage oRead(sOut);
    ASSERT_TRUE(oRead.bIsAvailable());
    const std::string sExpect =
        (c.uMasked == c.uFree) ? Expect([](int, int) { return true; }) : sBox;
    EXPECT_EQ(sExpect, Pixels(oRead, c.uMasked, c.uFree)) << c.nValue;
  }
  Cstring sMissing(oDir.file("missing.img").c_str()), sOut(oDir.file("x.img").c_str());
  EXPECT_EQ(1, o.nWriteMask(sOut, sMissing, 1));

  // The test mask of an image: named after it, written with the value.
  const struct {
    const char* pcIn;
    const char* pcOut;
  } aNames[] = {{"frame.img", "frame_masked.img"}, {"frame", "frame_masked."},
                {"a.b.c", "a_masked.b.c"}};
  for (const auto& c : aNames) {
    ASSERT_EQ(0, oImage.nWrite(Cstring(oDir.file(c.pcIn).c_str())));
    Cstring sIn(oDir.file(c.pcIn).c_str());
    CGonioMask oTest;
    vAddPixelBox(o, kBox);  // keeps o's box count independent of oTest
    ASSERT_EQ(0, oTest.nReadGonio(sIn));
    vAddPixelBox(oTest, kBox);
    EXPECT_EQ(0, oTest.nWriteTestMask(sIn, 9.7));
    Cimage oRead(Cstring(oDir.file(c.pcOut).c_str()));
    ASSERT_TRUE(oRead.bIsAvailable()) << c.pcOut;
    EXPECT_EQ(sBox, Pixels(oRead, 9, 7)) << c.pcOut;
  }
  Cstring sMissingIn(oDir.file("none.img").c_str());
  CGonioMask oTest;
  EXPECT_EQ(1, oTest.nWriteTestMask(sMissingIn, 1.0));
}

}  // namespace
