// Brandeis header edit: the detector prefix from "DETNAME", the exchanged
// beam position, the pixel sizes, the rotation and its axis name, and the
// defaults of every keyword read.
#include "brandeisccd.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Cimage_header.h"
#include "test_support.h"

using pomrix_test::ScopedEnv;

namespace {

// Keywords whose environment variables are cleared for each test, so that a setting in the
// caller's shell cannot stand in for a header value or a default. A keyword the edit starts to
// read belongs here too.
const char* const kEnvNames[] = {"SIZE1",    "SIZE2",      "DETNAME",       "THETA",
                                 "DIST",     "PIXEL_SIZE", "BEAM_POSITION", "SATURATED_VALUE",
                                 "DATUM",    "PHIST",      "PHIINC",        "TIME",
                                 "ROT_AXIS", "WAVE",       "FirstScanImage"};

// Looks in the keyword map directly, so the tests compare the stored text exactly, leading and
// doubled spaces included. A missing keyword gives "<absent>", which keeps it apart from one
// stored with an empty value.
std::string Raw(const Cimage_header& oHeader, const std::string& sKeyword) {
  auto it = oHeader.m_oKeywords.find(Cstring(sKeyword.c_str()));
  return it == oHeader.m_oKeywords.end() ? "<absent>" : it->second.string();
}

// Each test gets a new fixture, so the environment guards are set up afresh and released when that
// test ends.
class BrandeisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A null value leaves the variable unset. The guards are held by pointer, so the vector can
    // grow without copying or moving a guard.
    for (const char* pcName : kEnvNames) m_env.emplace_back(new ScopedEnv(pcName, nullptr));
  }

  // Builds a header from "KEY=value;" lines, runs the edit on it in place and returns the result.
  // The file name matters as well: the scan template and the first sequence number come from it.
  // The status is checked with EXPECT because gtest's ASSERT macros cannot be used in a function
  // that returns a value.
  Cimage_header Edit(const std::string& sLines, const char* pcName = "/data/frame_0012.img") {
    Cimage_header oHeader(sLines.c_str());
    EXPECT_EQ(0, nEditBrandeisCCDHeader(Cstring(pcName), &oHeader));
    return oHeader;
  }

  // Must live as long as the test body; the variables stay cleared only while these guards exist.
  std::vector<std::unique_ptr<ScopedEnv>> m_env;
};

TEST_F(BrandeisTest, DefaultsFillTheWholeBlock) {
  Cimage_header oH = Edit("PHIST=0;\nPHIINC=0.5;\n");
  EXPECT_EQ("Brandeis", Raw(oH, "ORIGINAL_IMAGE_FORMAT"));
  EXPECT_EQ("B1p2_", Raw(oH, "DETECTOR_NAMES"));
  EXPECT_EQ("1", Raw(oH, "DETECTOR_NUMBER"));
  EXPECT_EQ("RotZ RotX/Swing RotY TransX TransY TransZ/Dist", Raw(oH, "B1p2_GONIO_NAMES"));
  EXPECT_EQ("6", Raw(oH, "B1p2_GONIO_NUM_VALUES"));
  EXPECT_EQ("deg deg deg mm mm mm", Raw(oH, "B1p2_GONIO_UNITS"));
  EXPECT_EQ("0 0 1  1 0 0 0 1 0 1 0 0 0 1 0 0 0 -1", Raw(oH, "B1p2_GONIO_VECTORS"));
  EXPECT_EQ("0.000 0.000 0.000 0.000 0.000  100.000", Raw(oH, "B1p2_GONIO_VALUES"));
  // No sizes: the beam sits at 0, 0; 0.1 mm pixels; 2048 x 2048 pixels.
  EXPECT_EQ("0.00000 0.00000 0.10000 0.10000", Raw(oH, "B1p2_SPATIAL_DISTORTION_INFO"));
  EXPECT_EQ("0.0 0.0", Raw(oH, "B1p2_SPATIAL_BEAM_POSITION"));
  EXPECT_EQ("B1p2_ conversion", Raw(oH, "B1p2_DETECTOR_DESCRIPTION"));
  EXPECT_EQ("2048 2048", Raw(oH, "B1p2_DETECTOR_DIMENSIONS"));
  // 2048 pixels of 0.1 mm give 204.80 mm along each axis.
  EXPECT_EQ(" 204.80  204.80", Raw(oH, "B1p2_DETECTOR_SIZE"));
  EXPECT_EQ("1 0 0 0 1 0", Raw(oH, "B1p2_DETECTOR_VECTORS"));
  EXPECT_EQ("Simple_mask", Raw(oH, "B1p2_NONUNF_TYPE"));
  // The reference is stored as literal text; the edit does not expand it.
  EXPECT_EQ("$(FirstScanImage)", Raw(oH, "B1p2_NONUNF_INFO"));
  EXPECT_EQ("Simple_spatial", Raw(oH, "B1p2_SPATIAL_DISTORTION_TYPE"));
  EXPECT_EQ("1 0 0 -1", Raw(oH, "B1p2_SPATIAL_DISTORTION_VECTORS"));
  EXPECT_EQ("60000", Raw(oH, "SATURATED_VALUE"));
  EXPECT_EQ("-X+Y", Raw(oH, "VIZIZEVOR_ORIENTATION"));
  EXPECT_EQ("0.000 0.000 0.000", Raw(oH, "CRYSTAL_GONIO_VALUES"));
  EXPECT_EQ("3", Raw(oH, "CRYSTAL_GONIO_NUM_VALUES"));
  EXPECT_EQ("Omega Kappa Phi", Raw(oH, "CRYSTAL_GONIO_NAMES"));
  EXPECT_EQ("deg deg deg", Raw(oH, "CRYSTAL_GONIO_UNITS"));
  EXPECT_EQ("Kappa 3-circle", Raw(oH, "CRYSTAL_GONIO_DESCRIPTION"));
  EXPECT_EQ("1 0 0 0.6427876 0 -0.7660444 1 0 0", Raw(oH, "CRYSTAL_GONIO_VECTORS"));
  // Default exposure time 5 s.
  EXPECT_EQ("0.0000 0.5000 0.5000  5.0000  1.0000 0.0000 0.0000 0.0000 0.0000 0.0000",
            Raw(oH, "ROTATION"));
  EXPECT_EQ(Raw(oH, "ROTATION"), Raw(oH, "SCAN_ROTATION"));
  EXPECT_EQ("PHI", Raw(oH, "ROTATION_AXIS_NAME"));
  EXPECT_EQ("PHI", Raw(oH, "SCAN_ROTATION_AXIS_NAME"));
  EXPECT_EQ(" 1.000 0.000 0.000", Raw(oH, "ROTATION_VECTOR"));
  EXPECT_EQ(" 1.000 0.000 0.000", Raw(oH, "SCAN_ROTATION_VECTOR"));
  EXPECT_EQ("RotStart RotEnd RotInc RotTime", Raw(oH, "SCAN_FIELDS"));
  EXPECT_EQ("RotStart RotEnd RotInc RotTime", Raw(oH, "ROTATION_FIELDS"));
  // Only the last three digits of 0012 become wildcards, so the leading 0 stays; the number 12
  // itself starts the sequence information checked next.
  EXPECT_EQ("/data/frame_0???.img", Raw(oH, "SCAN_TEMPLATE"));
  EXPECT_EQ("12 1 0", Raw(oH, "SCAN_SEQ_INFO"));
  EXPECT_EQ("1.0", Raw(oH, "SOURCE_INTENSITY"));
  EXPECT_EQ(" 1.00000  1.00000", Raw(oH, "SOURCE_WAVELENGTH"));
  EXPECT_EQ("0.95 0 1 0", Raw(oH, "SOURCE_POLARZ"));
  EXPECT_EQ("0.0002 0.0002 0.0 0.0", Raw(oH, "SOURCE_CROSSFIRE"));
  EXPECT_EQ("0.0 0.0 0.0 0.0", Raw(oH, "SOURCE_SIZE"));
  EXPECT_EQ("0.0002 0.0002", Raw(oH, "SOURCE_SPECTRAL_DISPERSION"));
  EXPECT_EQ("0 0 1 0 1 0 1 0 0", Raw(oH, "SOURCE_VECTORS"));
  EXPECT_EQ("0 0", Raw(oH, "SOURCE_VALUES"));
  // The keywords by which the edit was chosen stay.
  EXPECT_EQ("0", Raw(oH, "PHIST"));
}

TEST_F(BrandeisTest, DetectorPrefixFromDetname) {
  struct Row {
    const char* pcDetname;  // null: no "DETNAME"
    const char* pcPrefix;
  };
  // Blanks around a name are trimmed, as "  CCD7_  " shows. An empty name, or one with an inner
  // blank, a hyphen or a dot, falls back to the default prefix.
  const Row kRows[] = {
      {nullptr, "B1p2_"},   {"B2_", "B2_"},    {"  CCD7_  ", "CCD7_"}, {"", "B1p2_"},
      {"my det_", "B1p2_"}, {"B-2_", "B1p2_"}, {"B2.1_", "B1p2_"},
  };
  for (const Row& r : kRows) {
    // The null row needs its own label, since a null pointer cannot be used as trace text.
    SCOPED_TRACE(r.pcDetname ? r.pcDetname : "(none)");
    std::string sLines = "PHIST=0;\nPHIINC=0.5;\n";
    // The empty row still writes "DETNAME=;", so a keyword present without a value is tested apart
    // from an absent one.
    if (r.pcDetname) sLines += std::string("DETNAME=") + r.pcDetname + ";\n";
    Cimage_header oH = Edit(sLines);
    const std::string sP = r.pcPrefix;
    EXPECT_EQ(sP, Raw(oH, "DETECTOR_NAMES"));
    EXPECT_EQ(sP + " conversion", Raw(oH, sP + "DETECTOR_DESCRIPTION"));
    EXPECT_EQ("Simple_spatial", Raw(oH, sP + "SPATIAL_DISTORTION_TYPE"));
    EXPECT_EQ("2048 2048", Raw(oH, sP + "DETECTOR_DIMENSIONS"));
    // A name that is accepted must replace the default prefix, not add a second block beside it.
    // For the default itself the two keywords are the same, so the check would fail.
    if (sP != "B1p2_") {
      EXPECT_EQ("<absent>", Raw(oH, "B1p2_DETECTOR_DIMENSIONS"));
    }
  }
}

TEST_F(BrandeisTest, BeamPositionIsExchangedAndPixelSizesKeepTheirAxes) {
  Cimage_header oH = Edit(
      "PHIST=0;\nPHIINC=0.5;\nBEAM_POSITION=1000 "
      "1100;\nSIZE1=2048;\nSIZE2=1024;\n");
  // The header's 1000 1100 comes out as 1100 1000, in both the beam position and the first two
  // distortion values.
  EXPECT_EQ(" 1100.0  1000.0", Raw(oH, "B1p2_SPATIAL_BEAM_POSITION"));
  EXPECT_EQ(" 1100.00000  1000.00000 0.10000 0.10000", Raw(oH, "B1p2_SPATIAL_DISTORTION_INFO"));

  oH = Edit(
      "PHIST=0;\nPHIINC=0.5;\nSIZE1=2048;\nSIZE2=1024;\nPIXEL_SIZE=0.05 "
      "0.08;\n");
  // Without BEAM_POSITION the beam falls at half of each size, 2048 / 2 = 1024 and 1024 / 2 = 512,
  // and this fallback is not exchanged. The unequal sizes and pixel sizes would show a swap of
  // axes.
  EXPECT_EQ(" 1024.0  512.0", Raw(oH, "B1p2_SPATIAL_BEAM_POSITION"));
  EXPECT_EQ(" 1024.00000  512.00000 0.05000 0.08000", Raw(oH, "B1p2_SPATIAL_DISTORTION_INFO"));
  EXPECT_EQ("2048 1024", Raw(oH, "B1p2_DETECTOR_DIMENSIONS"));
  // Each dimension times the pixel size along it.
  EXPECT_EQ(" 102.40  81.92", Raw(oH, "B1p2_DETECTOR_SIZE"));

  // A missing second pixel size, and non-positive ones, become 0.1 mm.
  oH = Edit("PHIST=0;\nPHIINC=0.5;\nPIXEL_SIZE=0.05;\n");
  // The valid first size is kept; only the missing second one takes the default.
  EXPECT_EQ("0.00000 0.00000 0.05000 0.10000", Raw(oH, "B1p2_SPATIAL_DISTORTION_INFO"));
  oH = Edit("PHIST=0;\nPHIINC=0.5;\nPIXEL_SIZE=0 -1;\n");
  EXPECT_EQ("0.00000 0.00000 0.10000 0.10000", Raw(oH, "B1p2_SPATIAL_DISTORTION_INFO"));
}

TEST_F(BrandeisTest, HeaderValuesReplaceTheDefaults) {
  Cimage_header oH = Edit(
      "PHIST=10;\nPHIINC=0.25;\nTIME=2;\nROT_AXIS=omega;"
      "\nTHETA=15;\nDIST=80.5;\n"
      "SATURATED_VALUE=50000;\nDATUM=5;\nWAVE=1.5418;\n",
      "/data/frame_0012.img");
  // The end angle is start plus increment, 10 + 0.25 = 10.25, and TIME=2 replaces the default
  // exposure of 5.
  EXPECT_EQ(
      " 10.0000  10.2500 0.2500  2.0000  1.0000 0.0000 0.0000 0.0000 "
      "0.0000 0.0000",
      Raw(oH, "ROTATION"));
  EXPECT_EQ(Raw(oH, "ROTATION"), Raw(oH, "SCAN_ROTATION"));
  // The axis name is stored in upper case, although the header gives "omega".
  EXPECT_EQ("OMEGA", Raw(oH, "ROTATION_AXIS_NAME"));
  EXPECT_EQ("OMEGA", Raw(oH, "SCAN_ROTATION_AXIS_NAME"));
  // The axis vector does not follow the axis name.
  EXPECT_EQ(" 1.000 0.000 0.000", Raw(oH, "ROTATION_VECTOR"));
  // THETA goes to the second goniometer value, the swing, and DIST to the sixth, the distance; the
  // other four stay 0.
  EXPECT_EQ("0.000  15.000 0.000 0.000 0.000  80.500", Raw(oH, "B1p2_GONIO_VALUES"));
  EXPECT_EQ("50000", Raw(oH, "SATURATED_VALUE"));
  // DATUM sets the first crystal angle only.
  EXPECT_EQ(" 5.000 0.000 0.000", Raw(oH, "CRYSTAL_GONIO_VALUES"));
  // WAVE replaces the second number; the leading 1.00000 is the same as in the default.
  EXPECT_EQ(" 1.00000  1.54180", Raw(oH, "SOURCE_WAVELENGTH"));
}

}  // namespace
