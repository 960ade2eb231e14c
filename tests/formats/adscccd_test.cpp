// ADSC header edit: defaults, the beam position crossed over to the image
// axes, the rotation moved under the detector prefix, the serial-number
// rules, the choice between the ADSC and Brandeis edits after a header read,
// and the outside text-header frames read whole.
#include "adscccd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Cimage.h"
#include "Cimage_header.h"
#include "pomrixsys.h"
#include "test_support.h"

using pomrix_test::ExpectedImage;
using pomrix_test::FixturePath;
using pomrix_test::LoadExpected;
using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;
using pomrix_test::WriteFile;

namespace {

// Keywords the edits and the header read look up: an environment variable
// of that name would override the header.
const char* const kEnvNames[] = {"SIZE1",
                                 "SIZE2",
                                 "DETECTOR_SN",
                                 "TWOTHETA",
                                 "DISTANCE",
                                 "PIXEL_SIZE",
                                 "BEAM_CENTER_X",
                                 "BEAM_CENTER_Y",
                                 "CCD_IMAGE_SATURATION",
                                 "DATUM",
                                 "OSC_START",
                                 "OSC_RANGE",
                                 "PHI",
                                 "TIME",
                                 "WAVELENGTH",
                                 "DETNAME",
                                 "THETA",
                                 "DIST",
                                 "BEAM_POSITION",
                                 "SATURATED_VALUE",
                                 "PHIST",
                                 "PHIINC",
                                 "ROT_AXIS",
                                 "WAVE",
                                 "ROTATION",
                                 "DETECTOR_NAMES",
                                 "POMRIX_IGNORE_ROTATION",
                                 "SCAN_TEMPLATE",
                                 "HEADER_BYTES",
                                 "Data_type",
                                 "COMPRESSION",
                                 "BYTE_ORDER",
                                 "TYPE",
                                 "DIM",
                                 "KORVA_COMPRESSION_RATIO",
                                 "FirstScanImage",
                                 "BitmapSize",
                                 "ORIGINAL_IMAGE_FORMAT",
                                 "CRYSTAL_GONIO_NUM_SHADOWS",
                                 "TMPDIR"};

// Reads the stored text straight from the keyword map, so no environment variable can stand in for
// it. The "<absent>" marker keeps a missing keyword apart from one stored with an empty value.
std::string Raw(const Cimage_header& oHeader, const char* pcKeyword) {
  auto it = oHeader.m_oKeywords.find(Cstring(pcKeyword));
  return it == oHeader.m_oKeywords.end() ? "<absent>" : it->second.string();
}

// Runs fn and returns what it printed to stdout. The flush pushes out text still held in the C
// buffer before the capture ends. fn must not start a capture of its own, since gtest allows one
// at a time.
std::string Captured(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  fn();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// A native text header of 512 bytes with the given keyword lines.
std::string TextHeaderFile(const std::string& sLines) {
  std::string s = "{\nHEADER_BYTES=  512;\n" + sLines + "}\n\f\n";
  // Blanks fill the text up to the length declared in HEADER_BYTES. Longer text is not cut, so the
  // keyword lines passed in have to fit within the 512 bytes together with the frame around them.
  if (s.size() < 512) s.append(512 - s.size(), ' ');
  return s;
}

// Gives each test an environment free of the listed keywords, a helper that edits a header held in
// memory, and a directory for tests that need a real file.
class AdscTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A null value means the variable is unset. The guards are kept in m_env because they must
    // last through the test body, not just this function.
    for (const char* pcName : kEnvNames) m_env.emplace_back(new ScopedEnv(pcName, nullptr));
  }

  // Parses the keyword lines and runs the edit on them.
  Cimage_header Edit(const std::string& sLines, const char* pcName = "/data/frame_0012.img") {
    Cimage_header oHeader(sLines.c_str());
    // This is an EXPECT because the ASSERT macros return without a value and cannot be used in a
    // function that returns a header. On failure the header is still handed back and the caller's
    // checks go on.
    EXPECT_EQ(0, nEditADSCCCDHeader(Cstring(pcName), &oHeader));
    return oHeader;
  }

  // Members are built before SetUp runs, so m_dir exists before TMPDIR is cleared. They are
  // destroyed in reverse order, so the directory goes first and the guards after it.
  std::vector<std::unique_ptr<ScopedEnv>> m_env;
  TempDir m_dir;
};

TEST_F(AdscTest, DefaultsFillTheWholeBlock) {
  // The two rotation keywords are the whole input, so every other value checked below is a default
  // or is worked out from defaults and the file name.
  Cimage_header oH = Edit("OSC_START=0;\nOSC_RANGE=1;\n");
  EXPECT_EQ("ADSC", Raw(oH, "ORIGINAL_IMAGE_FORMAT"));
  // This name is also the prefix of the detector keywords, which is why the checks below look for
  // "A4_GONIO_NAMES" and the like.
  EXPECT_EQ("A4_", Raw(oH, "DETECTOR_NAMES"));
  EXPECT_EQ("1", Raw(oH, "DETECTOR_NUMBER"));
  EXPECT_EQ("RotZ RotX/Swing RotY TransX TransY TransZ/Dist", Raw(oH, "A4_GONIO_NAMES"));
  EXPECT_EQ("6", Raw(oH, "A4_GONIO_NUM_VALUES"));
  EXPECT_EQ("deg deg deg mm mm mm", Raw(oH, "A4_GONIO_UNITS"));
  // The vectors come as three numbers for each of the six axes named above. The second group, -1 0
  // 0, belongs to RotX/Swing, and its sign depends on the serial number.
  EXPECT_EQ("0 0 1 -1 0 0 0 1 0 1 0 0 0 1 0 0 0 -1", Raw(oH, "A4_GONIO_VECTORS"));
  EXPECT_EQ("2304 2304", Raw(oH, "A4_DETECTOR_DIMENSIONS"));
  // The distance takes the last place, in the order of the axis names. Spacing matters in these
  // comparisons: a formatted number of size one or more carries an extra blank in front, as
  // 100.000 does here, while one below one does not.
  EXPECT_EQ("0.000 0.000 0.000 0.000 0.000  100.000", Raw(oH, "A4_GONIO_VALUES"));
  // 0.0816 mm pixels; no beam centre gives the origin.
  EXPECT_EQ("0.00000 0.00000", Raw(oH, "A4_SPATIAL_BEAM_POSITION"));
  EXPECT_EQ("0.00000 0.00000 0.08160 0.08160", Raw(oH, "A4_SPATIAL_DISTORTION_INFO"));
  EXPECT_EQ("A4_ conversion", Raw(oH, "A4_DETECTOR_DESCRIPTION"));
  // The size is pixels times pixel size, 2304 * 0.0816 = 188.0064, written with two decimals.
  EXPECT_EQ(" 188.01  188.01", Raw(oH, "A4_DETECTOR_SIZE"));
  EXPECT_EQ("1 0 0 0 1 0", Raw(oH, "A4_DETECTOR_VECTORS"));
  EXPECT_EQ("Simple_mask", Raw(oH, "A4_NONUNF_TYPE"));
  EXPECT_EQ("$(FirstScanImage)", Raw(oH, "A4_NONUNF_INFO"));
  EXPECT_EQ("Simple_spatial", Raw(oH, "A4_SPATIAL_DISTORTION_TYPE"));
  EXPECT_EQ("1 0 0 -1", Raw(oH, "A4_SPATIAL_DISTORTION_VECTORS"));
  EXPECT_EQ("65535", Raw(oH, "SATURATED_VALUE"));
  EXPECT_EQ("-X+Y", Raw(oH, "VIZIZEVOR_ORIENTATION"));
  EXPECT_EQ("0.000 0.000 0.000", Raw(oH, "CRYSTAL_GONIO_VALUES"));
  EXPECT_EQ("3", Raw(oH, "CRYSTAL_GONIO_NUM_VALUES"));
  EXPECT_EQ("Omega Chi Phi", Raw(oH, "CRYSTAL_GONIO_NAMES"));
  EXPECT_EQ("deg deg deg", Raw(oH, "CRYSTAL_GONIO_UNITS"));
  EXPECT_EQ("Eulerian 3-circle", Raw(oH, "CRYSTAL_GONIO_DESCRIPTION"));
  EXPECT_EQ("1 0 0 0 1 0 1 0 0", Raw(oH, "CRYSTAL_GONIO_VECTORS"));
  // Default exposure time 10 s.
  EXPECT_EQ(
      "0.0000  1.0000  1.0000  10.0000  1.0000 0.0000 0.0000 0.0000 "
      "0.0000 0.0000",
      Raw(oH, "ROTATION"));
  // The scan is given the same text as the image. Its first four fields are start 0, end 0 + 1,
  // increment 1 and the time.
  EXPECT_EQ(Raw(oH, "ROTATION"), Raw(oH, "SCAN_ROTATION"));
  EXPECT_EQ("Omega", Raw(oH, "ROTATION_AXIS_NAME"));
  EXPECT_EQ("Omega", Raw(oH, "SCAN_ROTATION_AXIS_NAME"));
  EXPECT_EQ("1 0 0", Raw(oH, "ROTATION_VECTOR"));
  EXPECT_EQ("1 0 0", Raw(oH, "SCAN_ROTATION_VECTOR"));
  EXPECT_EQ("RotStart RotEnd RotInc RotTime", Raw(oH, "SCAN_FIELDS"));
  EXPECT_EQ("RotStart RotEnd RotInc RotTime", Raw(oH, "ROTATION_FIELDS"));
  // The digits at the end of the file name, 0012, turn into one question mark each. Their value,
  // 12, opens the sequence information below.
  EXPECT_EQ("/data/frame_????.img", Raw(oH, "SCAN_TEMPLATE"));
  EXPECT_EQ("12 1 0", Raw(oH, "SCAN_SEQ_INFO"));
  EXPECT_EQ("1.0", Raw(oH, "SOURCE_INTENSITY"));
  // The wavelength is the second number. The next test gives 0.9795, and the first number stays at
  // 1.
  EXPECT_EQ(" 1.00000  1.00000", Raw(oH, "SOURCE_WAVELENGTH"));
  EXPECT_EQ("0.0002 0.0002 0.0 0.0", Raw(oH, "SOURCE_CROSSFIRE"));
  EXPECT_EQ("0.95 0 1 0", Raw(oH, "SOURCE_POLARZ"));
  EXPECT_EQ("0.0 0.0 0.0 0.0", Raw(oH, "SOURCE_SIZE"));
  EXPECT_EQ("0.0002 0.0002", Raw(oH, "SOURCE_SPECTRAL_DISPERSION"));
  EXPECT_EQ("0 0 1 0 1 0 1 0 0", Raw(oH, "SOURCE_VECTORS"));
  EXPECT_EQ("0 0", Raw(oH, "SOURCE_VALUES"));
  // The image keywords are the image model's, left as found (here absent).
  for (const char* pc : {"TYPE", "DIM", "SIZE1", "SIZE2", "Data_type", "BYTE_ORDER", "COMPRESSION"})
    EXPECT_EQ("<absent>", Raw(oH, pc)) << pc;
}

TEST_F(AdscTest, HeaderValuesAndImageKeywordsLeftAsFound) {
  Cimage_header oH = Edit(
      "OSC_START=0;\nOSC_RANGE=1;\nSIZE1=1024;\nSIZE2=512;\nPIXEL_SIZE=0.1;\n"
      "TWOTHETA=-12.5;\nDISTANCE=250;\nCCD_IMAGE_SATURATION=60000;\nDATUM=1 2 "
      "3;\n"
      "WAVELENGTH=0.9795;\nTYPE=unsigned_short;\nDIM=2;\nData_type=unsigned "
      "short int;\n"
      "BYTE_ORDER=big_endian;\n");
  // SIZE1 comes first. The two sizes differ here so that a swap would show, both in this value and
  // in the products 1024 * 0.1 and 512 * 0.1 below.
  EXPECT_EQ("1024 512", Raw(oH, "A4_DETECTOR_DIMENSIONS"));
  EXPECT_EQ(" 102.40  51.20", Raw(oH, "A4_DETECTOR_SIZE"));
  // TWOTHETA lands in the second place, the swing axis, with its sign kept, and DISTANCE lands in
  // the last.
  EXPECT_EQ("0.000  -12.500 0.000 0.000 0.000  250.000", Raw(oH, "A4_GONIO_VALUES"));
  EXPECT_EQ("60000", Raw(oH, "SATURATED_VALUE"));
  EXPECT_EQ(" 1.000  2.000  3.000", Raw(oH, "CRYSTAL_GONIO_VALUES"));
  EXPECT_EQ(" 1.00000 0.97950", Raw(oH, "SOURCE_WAVELENGTH"));
  EXPECT_EQ("unsigned_short", Raw(oH, "TYPE"));
  EXPECT_EQ("1024", Raw(oH, "SIZE1"));
  EXPECT_EQ("unsigned short int", Raw(oH, "Data_type"));
  EXPECT_EQ("big_endian", Raw(oH, "BYTE_ORDER"));
  // A keyword that was missing stays missing, even when the other image keywords are there.
  EXPECT_EQ("<absent>", Raw(oH, "COMPRESSION"));

  // A datum of fewer than three numbers, or a non-positive pixel size, falls
  // back to the defaults.
  oH = Edit(
      "OSC_START=0;\nOSC_RANGE=1;\nDATUM=1 "
      "2;\nPIXEL_SIZE=0;\nSIZE1=100;\nSIZE2=100;\n");
  // Two numbers are not filled up with a zero: the whole datum is dropped, so the 1 and the 2 do
  // not appear.
  EXPECT_EQ("0.000 0.000 0.000", Raw(oH, "CRYSTAL_GONIO_VALUES"));
  // The zero pixel size gives way to 0.0816, and 100 * 0.0816 = 8.16.
  EXPECT_EQ(" 8.16  8.16", Raw(oH, "A4_DETECTOR_SIZE"));
  oH = Edit("OSC_START=0;\nOSC_RANGE=1;\nDATUM=1 x 3;\nPIXEL_SIZE=-0.2;\n");
  // Three words are not enough if one is not a number. The x makes the whole datum fall back,
  // including the valid 1 and 3.
  EXPECT_EQ("0.000 0.000 0.000", Raw(oH, "CRYSTAL_GONIO_VALUES"));
  EXPECT_EQ("0.00000 0.00000 0.08160 0.08160", Raw(oH, "A4_SPATIAL_DISTORTION_INFO"));
}

TEST_F(AdscTest, BeamCentreCrossesOverAndSerial908MirrorsIt) {
  const std::string sBeam =
      "OSC_START=0;\nOSC_RANGE=1;\nBEAM_CENTER_X=94.0;\nBEAM_CENTER_Y=96.0;\n"
      "PIXEL_SIZE=0.1;\nSIZE2=2304;\n";
  Cimage_header oH = Edit(sBeam);
  // In pixels the centre is X = 94 / 0.1 = 940 and Y = 96 / 0.1 = 960. Y is written first, since
  // the axes cross over.
  EXPECT_EQ(" 960.00000  940.00000", Raw(oH, "A4_SPATIAL_BEAM_POSITION"));
  // The distortion information repeats the beam position and adds the two pixel sizes, so both
  // keywords have to change together.
  EXPECT_EQ(" 960.00000  940.00000 0.10000 0.10000", Raw(oH, "A4_SPATIAL_DISTORTION_INFO"));
  oH = Edit(sBeam + "DETECTOR_SN=908;\n");
  // For this serial X stays first, and Y is mirrored within SIZE2: 2304 - 960 = 1344.
  EXPECT_EQ(" 940.00000  1344.00000", Raw(oH, "A4_SPATIAL_BEAM_POSITION"));
  EXPECT_EQ(" 940.00000  1344.00000 0.10000 0.10000", Raw(oH, "A4_SPATIAL_DISTORTION_INFO"));
}

TEST_F(AdscTest, RotationMovesUnderThePrefix) {
  // Without one of the special serial numbers PHI has no effect: the start stays at 10, the end is
  // 10 + 0.5, and the last field of the rotation is 0.
  Cimage_header oH = Edit("OSC_START=10;\nOSC_RANGE=0.5;\nTIME=30;\nPHI=90;\n");
  EXPECT_EQ(
      " 10.0000  10.5000 0.5000  30.0000  1.0000 0.0000 0.0000 0.0000 "
      "0.0000 0.0000",
      Raw(oH, "ROTATION"));
  EXPECT_EQ(Raw(oH, "ROTATION"), Raw(oH, "SCAN_ROTATION"));
  EXPECT_EQ(" 10.0000", Raw(oH, "A4_OSC_START"));
  EXPECT_EQ("0.5000", Raw(oH, "A4_OSC_RANGE"));
  // The keywords are moved and not copied, so the unprefixed names must be gone afterwards.
  EXPECT_EQ("<absent>", Raw(oH, "OSC_START"));
  EXPECT_EQ("<absent>", Raw(oH, "OSC_RANGE"));

  // Serials 413, 420 and 428 record the start relative to phi.
  for (const char* pcSerial : {"413", "420", "428"}) {
    SCOPED_TRACE(pcSerial);
    // The true start is 10 + 90 = 100 and the end is 100.5. Phi itself goes into the last field of
    // the rotation.
    oH = Edit(std::string("OSC_START=10;\nOSC_RANGE=0.5;\nTIME=30;\nPHI=90;\nDETECTOR_SN=") +
              pcSerial + ";\n");
    EXPECT_EQ(
        " 100.0000  100.5000 0.5000  30.0000  1.0000 0.0000 0.0000 "
        "0.0000 0.0000  90.0000",
        Raw(oH, "ROTATION"));
    // The prefixed start holds the corrected angle as well, not the 10 found in the header.
    EXPECT_EQ(" 100.0000", Raw(oH, "A4_OSC_START"));
  }
  // ...unless the start already is phi.
  oH = Edit("OSC_START=90;\nOSC_RANGE=0.5;\nPHI=90;\nDETECTOR_SN=413;\n");
  EXPECT_EQ(
      " 90.0000  90.5000 0.5000  10.0000  1.0000 0.0000 0.0000 0.0000 "
      "0.0000  90.0000",
      Raw(oH, "ROTATION"));
}

TEST_F(AdscTest, SerialNumberRules) {
  // One row holds a serial number and the values expected from it. The axis name and the rotation
  // vector are each checked twice, for the image and for the scan.
  struct Row {
    const char* pcSerial;
    const char* pcGonioVectors;  // detector goniometer
    const char* pcNames;
    const char* pcDescription;
    const char* pcAxis;
    const char* pcRotVector;
    const char* pcCrystalVectors;
  };
  // The two vector sets differ in the fourth number alone, the sign of the swing axis.
  const char* kSwingNeg = "0 0 1 -1 0 0 0 1 0 1 0 0 0 1 0 0 0 -1";
  const char* kSwingPos = "0 0 1 1 0 0 0 1 0 1 0 0 0 1 0 0 0 -1";
  // Serials 0 and 457 show the plain result; each other row departs from it in one or two places.
  // 416 and 443 flip the swing axis; 443, 413, 420 and 428 rotate about Phi; 903 names a Kappa
  // axis; 418 exchanges the second and third crystal vectors; 406, 414, 415 and 914 reverse Omega.
  // A new serial rule needs its own row here.
  const Row kRows[] = {
      {"0", kSwingNeg, "Omega Chi Phi", "Eulerian 3-circle", "Omega", "1 0 0", "1 0 0 0 1 0 1 0 0"},
      {"416", kSwingPos, "Omega Chi Phi", "Eulerian 3-circle", "Omega", "1 0 0",
       "1 0 0 0 1 0 1 0 0"},
      {"443", kSwingPos, "Omega Chi Phi", "Eulerian 3-circle", "Phi", "1 0 0", "1 0 0 0 1 0 1 0 0"},
      {"903", kSwingNeg, "Omega Kappa Phi", "Crystal Logic Kappa orienter for Q315", "Omega",
       "1 0 0", "1 0 0 0 1 0 1 0 0"},
      {"413", kSwingNeg, "Omega Chi Phi", "Eulerian 3-circle", "Phi", "1 0 0", "1 0 0 0 1 0 1 0 0"},
      {"420", kSwingNeg, "Omega Chi Phi", "Eulerian 3-circle", "Phi", "1 0 0", "1 0 0 0 1 0 1 0 0"},
      {"428", kSwingNeg, "Omega Chi Phi", "Eulerian 3-circle", "Phi", "1 0 0", "1 0 0 0 1 0 1 0 0"},
      {"418", kSwingNeg, "Omega Chi Phi", "Eulerian 3-circle", "Omega", "1 0 0",
       "1 0 0 0 0 1 0 1 0"},
      {"406", kSwingNeg, "Omega Chi Phi", "Eulerian 3-circle", "Omega", "-1 0 0",
       "-1 0 0 0 1 0 1 0 0"},
      {"414", kSwingNeg, "Omega Chi Phi", "Eulerian 3-circle", "Omega", "-1 0 0",
       "-1 0 0 0 1 0 1 0 0"},
      {"415", kSwingNeg, "Omega Chi Phi", "Eulerian 3-circle", "Omega", "-1 0 0",
       "-1 0 0 0 1 0 1 0 0"},
      {"914", kSwingNeg, "Omega Chi Phi", "Eulerian 3-circle", "Omega", "-1 0 0",
       "-1 0 0 0 1 0 1 0 0"},
      {"457", kSwingNeg, "Omega Chi Phi", "Eulerian 3-circle", "Omega", "1 0 0",
       "1 0 0 0 1 0 1 0 0"},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.pcSerial);
    Cimage_header oH =
        Edit(std::string("OSC_START=0;\nOSC_RANGE=1;\nDETECTOR_SN=") + r.pcSerial + ";\n");
    EXPECT_EQ(r.pcGonioVectors, Raw(oH, "A4_GONIO_VECTORS"));
    EXPECT_EQ(r.pcNames, Raw(oH, "CRYSTAL_GONIO_NAMES"));
    EXPECT_EQ(r.pcDescription, Raw(oH, "CRYSTAL_GONIO_DESCRIPTION"));
    EXPECT_EQ(r.pcAxis, Raw(oH, "ROTATION_AXIS_NAME"));
    EXPECT_EQ(r.pcAxis, Raw(oH, "SCAN_ROTATION_AXIS_NAME"));
    EXPECT_EQ(r.pcRotVector, Raw(oH, "ROTATION_VECTOR"));
    EXPECT_EQ(r.pcRotVector, Raw(oH, "SCAN_ROTATION_VECTOR"));
    // The first three numbers are the Omega vector. Where Omega is reversed they must agree with
    // the rotation vector checked above, or the goniometer and the rotation would contradict each
    // other.
    EXPECT_EQ(r.pcCrystalVectors, Raw(oH, "CRYSTAL_GONIO_VECTORS"));
  }
}

TEST_F(AdscTest, EnvironmentOverridesAndEarlierValuesLeaveOneValue) {
  // This guard is made after SetUp has unset the same variable, so its value is the one in force,
  // and it is released before the guards in m_env.
  ScopedEnv oPixel("PIXEL_SIZE", "0.2");
  Cimage_header oH = Edit(
      "OSC_START=0;\nOSC_RANGE=1;\nPIXEL_SIZE=0.1;\nSIZE1=10;\nSIZE2=10;\n"
      "A4_OSC_START=99;\nROTATION=5 6;\nSOURCE_POLARZ=0.5 1 0 0;\n");
  // The environment wins over the header: 10 * 0.2 = 2.00, where the header's 0.1 would give 1.00.
  EXPECT_EQ(" 2.00  2.00", Raw(oH, "A4_DETECTOR_SIZE"));
  // The 99 already stored under the prefixed name is replaced by the start from OSC_START. The
  // older polarization below is overwritten in the same way.
  EXPECT_EQ("0.0000", Raw(oH, "A4_OSC_START"));
  EXPECT_EQ("0.95 0 1 0", Raw(oH, "SOURCE_POLARZ"));
  size_t nRotation = 0;
  // A lookup by name shows a single entry and would hide a second one, so the map is walked and
  // each match adds one to the count.
  for (const auto& oEntry : oH.m_oKeywords) nRotation += oEntry.first == "ROTATION";
  EXPECT_EQ(1u, nRotation);
}

// After a header read the image model runs one edit, or none, by the rule:
// nothing when "ROTATION" is there, unless "POMRIX_IGNORE_ROTATION" is set
// or the detector is "ADSC914_"; else ADSC for OSC_RANGE and OSC_START,
// Brandeis for PHIST and PHIINC.
TEST_F(AdscTest, ChoiceOfTheEditAfterAHeaderRead) {
  // A null pcIgnore leaves the variable unset. An empty string is a separate case, and the table
  // expects it to act as if unset, while both "1" and "yes" switch the rule on.
  struct Row {
    const char* pcName;
    const char* pcLines;
    const char* pcIgnore;
    const char* pcFormat;  // "ORIGINAL_IMAGE_FORMAT" after the read
  };
  const Row kRows[] = {
      {"ADSC", "OSC_START=1;\nOSC_RANGE=0.5;\n", nullptr, "ADSC"},
      {"ADSC needs both", "OSC_START=1;\nPHIINC=0.5;\n", nullptr, "<absent>"},
      {"Brandeis", "PHIST=1;\nPHIINC=0.5;\n", nullptr, "Brandeis"},
      {"ADSC before Brandeis", "PHIST=1;\nPHIINC=0.5;\nOSC_START=1;\nOSC_RANGE=0.5;\n", nullptr,
       "ADSC"},
      {"rotation present", "ROTATION=0 1 1 1 1 0 0 0 0 0;\nOSC_START=1;\nOSC_RANGE=0.5;\n", nullptr,
       "<absent>"},
      {"rotation present, Brandeis", "ROTATION=0 1;\nPHIST=1;\nPHIINC=0.5;\n", nullptr, "<absent>"},
      {"rotation ignored", "ROTATION=0 1;\nOSC_START=1;\nOSC_RANGE=0.5;\n", "1", "ADSC"},
      {"rotation ignored, Brandeis", "ROTATION=0 1;\nPHIST=1;\nPHIINC=0.5;\n", "yes", "Brandeis"},
      {"empty ignore variable", "ROTATION=0 1;\nOSC_START=1;\nOSC_RANGE=0.5;\n", "", "<absent>"},
      {"ADSC914_",
       "ROTATION=0 "
       "1;\nDETECTOR_NAMES=ADSC914_;\nOSC_START=1;\nOSC_RANGE=0.5;\n",
       nullptr, "ADSC"},
      {"other detector", "ROTATION=0 1;\nDETECTOR_NAMES=A4_;\nOSC_START=1;\nOSC_RANGE=0.5;\n",
       nullptr, "<absent>"},
  };
  // Every row writes its header to this same path, so each read sees the text of its own row.
  const std::string sPath = m_dir.file("scan_0007.img");
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.pcName);
    // The guard lives for one pass of the loop, so a row that sets the variable does not affect
    // the next.
    ScopedEnv oIgnore("POMRIX_IGNORE_ROTATION", r.pcIgnore);
    ASSERT_TRUE(WriteFile(sPath, TextHeaderFile(r.pcLines)));
    std::unique_ptr<Cimage_header> poH;
    // The constructor that takes a path reads the file and then applies the choice of edit. The
    // pointer is declared outside the lambda so that the header outlives the capture, whose text
    // is dropped.
    Captured([&] { poH.reset(new Cimage_header(Cstring(sPath.c_str()))); });
    ASSERT_TRUE(poH->bIsAvailable());
    EXPECT_EQ(r.pcFormat, Raw(*poH, "ORIGINAL_IMAGE_FORMAT"));
    if (std::string(r.pcFormat) == "ADSC") {
      // The format name alone would not show that the edit ran to the end, so its effects are
      // checked too: the start has moved under the prefix, and the detector name is now "A4_" even
      // in the row that began with "ADSC914_".
      EXPECT_EQ("<absent>", Raw(*poH, "OSC_START"));
      EXPECT_EQ(" 1.0000", Raw(*poH, "A4_OSC_START"));
      EXPECT_EQ("A4_", Raw(*poH, "DETECTOR_NAMES"));
    }
  }
}

// The outside frames: text headers with OSC_START and OSC_RANGE, read whole.
TEST_F(AdscTest, OutsideFramesReadWithTheirExperiment) {
  POMRIX_REQUIRE_FIXTURES();
  for (const char* pcFile : {"adsc_192_little_endian.img", "adsc_192_big_endian.img",
                             "TIMEPIX_SU_512-stdgoni_0001.img"}) {
    SCOPED_TRACE(pcFile);
    ExpectedImage oExp;
    ASSERT_TRUE(LoadExpected(pcFile, &oExp));
    Cimage oImage;
    // Starting from a failure value means the check below passes only if the read has really
    // returned 0. The captured text is added to the message if it did not.
    int nStat = -1;
    std::string sOut =
        Captured([&] { nStat = oImage.nRead(Cstring(FixturePath(pcFile).c_str())); });
    ASSERT_EQ(0, nStat) << sOut;
    // A wrong size ends the test here, because the pixel positions listed for the frame are valid
    // only for the expected dimensions.
    ASSERT_EQ(oExp.size1, oImage.m_nDim[0]);
    ASSERT_EQ(oExp.size2, oImage.m_nDim[1]);
    // The starting limits lie far outside 16-bit pixel values, so the first pixel replaces both.
    double dSum = 0, dMin = 1e30, dMax = -1e30;
    // These are the largest signed and unsigned 16-bit values. A high pixel wrongly read as
    // negative, or cut to 16 bits, would change one of the counts.
    long nAbove32767 = 0, nAbove65535 = 0;
    for (int y = 0; y < oImage.m_nDim[1]; ++y) {
      for (int x = 0; x < oImage.m_nDim[0]; ++x) {
        // prfGetPixel is a pointer to a member function kept in the image itself, so the object
        // appears twice: once to fetch the pointer and once to call through it.
        double d = (oImage.*oImage.prfGetPixel)(x, y);
        dSum += d;
        dMin = std::min(dMin, d);
        dMax = std::max(dMax, d);
        nAbove32767 += d > 32767;
        nAbove65535 += d > 65535;
      }
    }
    // Comparing doubles exactly works for whole pixel counts, because their sum stays exact in a
    // double up to 2^53.
    EXPECT_EQ(oExp.sum, dSum);
    EXPECT_EQ(oExp.min, dMin);
    EXPECT_EQ(oExp.max, dMax);
    EXPECT_EQ(oExp.count_above_32767, nAbove32767);
    EXPECT_EQ(oExp.count_above_65535, nAbove65535);
    // Single pixels are checked as well, since a transposed or shifted image could still have the
    // right sum, limits and counts.
    for (const auto& p : oExp.pixels)
      EXPECT_EQ(p.value, (oImage.*oImage.prfGetPixel)(p.x, p.y)) << p.x << "," << p.y;

    const Cimage_header& oH = oImage.m_oHeader;
    // These checks show that a full image read, and not just a header read, goes through the ADSC
    // edit.
    EXPECT_EQ("ADSC", Raw(oH, "ORIGINAL_IMAGE_FORMAT"));
    EXPECT_EQ("A4_", Raw(oH, "DETECTOR_NAMES"));
    EXPECT_EQ("<absent>", Raw(oH, "OSC_START"));
    EXPECT_EQ(Raw(oH, "ROTATION"), Raw(oH, "SCAN_ROTATION"));
  }

  // The header values of one frame: serial 914 turns the rotation axis.
  Cimage_header oH(Cstring(FixturePath("adsc_192_big_endian.img").c_str()));
  // The end is 12.5 + 0.5 = 13, followed by the increment and a time of 1.
  EXPECT_EQ(
      " 12.5000  13.0000 0.5000  1.0000  1.0000 0.0000 0.0000 0.0000 "
      "0.0000 0.0000",
      Raw(oH, "ROTATION"));
  EXPECT_EQ("-1 0 0", Raw(oH, "ROTATION_VECTOR"));
  // Beam centre 10.5, 9.5 mm at 0.1026 mm pixels, crossed over.
  EXPECT_EQ(" 92.59259  102.33918 0.10260 0.10260", Raw(oH, "A4_SPATIAL_DISTORTION_INFO"));
  // The frame is wider than it is high, so exchanged sizes would show here.
  EXPECT_EQ("224 192", Raw(oH, "A4_DETECTOR_DIMENSIONS"));
  EXPECT_EQ("0.000 0.000 0.000 0.000 0.000  150.000", Raw(oH, "A4_GONIO_VALUES"));
  EXPECT_EQ(" 1.00000 0.97950", Raw(oH, "SOURCE_WAVELENGTH"));
}

}  // namespace
