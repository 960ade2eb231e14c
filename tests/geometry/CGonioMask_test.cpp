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
          "D1_GONIO_VECTORS", "D1_GONIO_VALUES", "D1_GONIO_KEY", "D1_SPATIAL_BEAM_POSITION", "D1_DETECTOR_DIMENSIONS", "D1_DETECTOR_SIZE",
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

// A 20 x 20 detector of 0.1 mm pixels, beam at pixel (10, 10), 100 mm from
// the crystal; a three-axis crystal goniometer at 0 and a scan about omega.
void vExperiment(Cimage_header& oH, const char* pcRotation = "0 0 1",
                 const char* pcAxis = "Omega") {
  vSet(oH, "DETECTOR_NAMES", "D1_");
  vSet(oH, "D1_GONIO_NUM_VALUES", "6");
  vSet(oH, "D1_GONIO_NAMES", "RotZ RotX RotY TransX TransY Distance");
  vSet(oH, "D1_GONIO_UNITS", "deg deg deg mm mm mm");
  vSet(oH, "D1_GONIO_VECTORS", "0 0 1 1 0 0 0 1 0 1 0 0 0 1 0 0 0 -1");
  vSet(oH, "D1_GONIO_VALUES", "0 0 0 0 0 100");
  vSet(oH, "D1_SPATIAL_BEAM_POSITION", "10 10");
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

TEST_F(BoxMaskTest, Probe) {
  const int a4x2nBox[4][2] = {{4, 4}, {8, 4}, {8, 8}, {4, 8}};
  for (const char* pc : {"0", "90", "180", "270"}) {
    Cimage_header oH;
    vExperiment(oH);
    vSet(oH, "D1_GONIO_VALUES", (std::string(pc) + " 0 0 0 0 100").c_str());
    CGonioMask o;
    ASSERT_EQ(0, o.nReadGonio(oH));
    vAddPixelBox(o, a4x2nBox);
    printf("build %d\n", o.nBuildMask());
    printf("%s\n", Mask(o).c_str());
  }
}

}  // namespace
