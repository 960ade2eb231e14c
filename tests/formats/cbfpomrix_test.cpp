// CBF images: the header keywords built from the text header, the companion
// header merge, the shift by one with folded 16-bit storage, the module gap
// blanking, the outside fixture frames and damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <cbf.h>

#include "Cimage.h"
#include "Cimage_header.h"
#include "cbf_byteoffset.h"
#include "cbf_framing.h"
#include "cbf_md5.h"
#include "cbfpomrix.h"
#include "dskio.h"
#include "pomrixsys.h"
#include "cbf_test_helpers.h"
#include "test_support.h"

using pomrix_test::ExpectedImage;
using pomrix_test::ByteOffsetEncoded;
using pomrix_test::Captured;
using pomrix_test::CbfReaderTest;
using pomrix_test::CbflibCounts;
using pomrix_test::kCbfReaderEnvNames;
using pomrix_test::MixedCounts;
using pomrix_test::ReadCbfHeader;
using pomrix_test::FixturePath;
using pomrix_test::LoadExpected;
using pomrix_test::ReadFile;
using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;
using pomrix_test::WriteFile;

namespace {

// ---- writing mini-CBF files ------------------------------------------------

std::string ByteOffset(const std::vector<int32_t>& values) { return ByteOffsetEncoded(values); }

struct MiniCbf {
  int size1 = 0;
  int size2 = 0;
  std::vector<int32_t> values;  // size1 x size2 values, fast index first
  std::string comments;         // "# key value" lines of the header contents
  long elements = -1;           // announced element count; -1: the values' count
  size_t drop_bytes = 0;        // bytes cut from the end of the binary data,
                                // which then ends the file
  std::string extra;            // bytes after the values' deltas, inside the
                                // section (its size counts them)
  bool digest = false;          // a Content-MD5 of the section's bytes
};

std::string Md5Base64(const std::string& s) {
  CcbfMd5 oMd5;
  oMd5.vUpdate(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  return oMd5.sFinalBase64();
}

std::string BuildMiniCbf(const MiniCbf& m) {
  std::string binary = ByteOffset(m.values) + m.extra;
  long elements = m.elements >= 0 ? m.elements : static_cast<long>(m.values.size());
  std::string text = "###CBF: VERSION 1.5, test frame\r\ndata_test\r\n\r\n";
  text += "_array_data.header_convention \"PILATUS_1.2\"\r\n_array_data.header_contents\r\n;\r\n";
  text += m.comments;
  text += ";\r\n\r\n_array_data.data\r\n;\r\n--CIF-BINARY-FORMAT-SECTION--\r\n";
  text += "Content-Type: application/octet-stream;\r\n     conversions=\"x-CBF_BYTE_OFFSET\"\r\n";
  text += "Content-Transfer-Encoding: BINARY\r\n";
  text += "X-Binary-Size: " + std::to_string(binary.size()) + "\r\n";
  text += "X-Binary-ID: 1\r\nX-Binary-Element-Type: \"signed 32-bit integer\"\r\n";
  text += "X-Binary-Element-Byte-Order: LITTLE_ENDIAN\r\n";
  if (m.digest) text += "Content-MD5: " + Md5Base64(binary) + "\r\n";
  text += "X-Binary-Number-of-Elements: " + std::to_string(elements) + "\r\n";
  text += "X-Binary-Size-Fastest-Dimension: " + std::to_string(m.size1) + "\r\n";
  text += "X-Binary-Size-Second-Dimension: " + std::to_string(m.size2) + "\r\n";
  text += "X-Binary-Size-Padding: 2048\r\n\r\n";
  text += std::string("\x0c\x1a\x04\xd5", 4);
  if (m.drop_bytes > 0) return text + binary.substr(0, binary.size() - std::min(m.drop_bytes, binary.size()));
  text += binary;
  text += std::string(2048, '\0');
  text += "\r\n--CIF-BINARY-FORMAT-SECTION----\r\n;\r\n\r\n";
  return text;
}

// A header-only file: the text, then NUL bytes up to nTotal bytes.
std::string PaddedText(const std::string& text, size_t nTotal = 4096) {
  std::string s = text;
  if (s.size() < nTotal) s.append(nTotal - s.size(), '\0');
  return s;
}

// A file of nTotal bytes whose text runs to its end: comment lines after
// the text, no NUL and no MIME header to end it.
std::string UnendedText(const std::string& text, size_t nTotal) {
  std::string s = text;
  while (s.size() < nTotal) s += "# more text\r\n";
  return s.substr(0, nTotal);
}

std::string DimsText(int size1, int size2, const std::string& comments) {
  return "###CBF: VERSION 1.5\r\n_array_data.header_contents\r\n;\r\n" + comments +
         ";\r\nX-Binary-Size-Fastest-Dimension: " + std::to_string(size1) +
         "\r\nX-Binary-Size-Second-Dimension: " + std::to_string(size2) + "\r\n\r\n";
}

// ---- calling the reader ------------------------------------------------------

// The stored value of a keyword, without the environment override or the
// "$(" expansion of a lookup; "<absent>" when it is not there.
std::string Raw(const Cimage_header& oHeader, const char* pcKeyword) {
  auto it = oHeader.m_oKeywords.find(Cstring(pcKeyword));
  return it == oHeader.m_oKeywords.end() ? "<absent>" : it->second.string();
}

class CbfTest : public CbfReaderTest {
 protected:
  // Writes a frame and reads its header and pixels; 32-bit or 16-bit
  // storage follows the header's "Data_type".
  int ReadFrame(const MiniCbf& m, Cimage_header* poHeader, std::vector<int32_t>* pvec32,
                std::vector<uint16_t>* pvec16, std::string* psOut = nullptr) {
    std::string path = m_dir.file("frame_0001.cbf");
    EXPECT_TRUE(WriteFile(path, BuildMiniCbf(m)));
    int nStat = 0;
    std::string sOut = Captured([&] {
      nStat = ReadCbfHeader(path, Cstring(path.c_str()), poHeader);
      if (nStat != 0) return;
      size_t n = static_cast<size_t>(m.size1) * static_cast<size_t>(m.size2);
      if (Raw(*poHeader, "Data_type") == "long int") {
        pvec32->assign(n, 0x5a5a5a5a);
        nStat = nReadCBFData(Cstring(path.c_str()), pvec32->data(), poHeader);
      } else {
        pvec16->assign(n, 0x5a5a);
        nStat = nReadCBFData(Cstring(path.c_str()), pvec16->data(), poHeader);
      }
    });
    if (psOut) *psOut = sOut;
    return nStat;
  }
};

// ---- the header keywords -------------------------------------------------------

TEST_F(CbfTest, FixedKeywordsOfTheBlock) {
  std::string path = m_dir.file("x_0001.cbf");
  ASSERT_TRUE(WriteFile(path, PaddedText(DimsText(100, 80, ""))));
  Cimage_header oHeader;
  int nStat = 0;
  Captured([&] { nStat = ReadCbfHeader(path, Cstring("/data/run/x_0001.cbf"), &oHeader); });
  ASSERT_EQ(nStat, 0);

  const struct {
    const char* pcKeyword;
    std::string sValue;
  } kCases[] = {
      {"ORIGINAL_IMAGE_FORMAT", "CBF_POMRIX"},
      {"TYPE", "mad"},
      {"DIM", "2"},
      {"SIZE1", "100"},
      {"SIZE2", "80"},
      {"Data_type", "long int"},
      {"COMPRESSION", "CBF"},
      {"BYTE_ORDER", sGetByteOrderCPU().string()},
      {"VIZIZEVOR_ORIENTATION", "-X+Y"},
      {"SATURATED_VALUE", "1048512"},
      {"DETECTOR_NUMBER", "1"},
      {"DETECTOR_NAMES", "DODI_"},
      {"DODI_DETECTOR_DIMENSIONS", "100 80"},
      {"DODI_DETECTOR_DESCRIPTION", "PILATUS conversion"},
      {"DODI_DETECTOR_VECTORS", "1 0 0 0 1 0"},
      {"DODI_GONIO_NUM_VALUES", "6"},
      {"DODI_GONIO_UNITS", "deg deg deg mm mm mm"},
      {"DODI_GONIO_NAMES", "RotZ RotX/Swing RotY TransX TransY TransZ/Dist"},
      {"DODI_GONIO_VECTORS", "0 0 1 1 0 0 0 1 0 1 0 0 0 1 0 0 0 -1"},
      {"DODI_NONUNF_TYPE", "Simple_mask"},
      {"DODI_NONUNF_INFO", "$(FirstScanImage)"},
      {"DODI_SPATIAL_DISTORTION_TYPE", "Simple_spatial"},
      {"DODI_SPATIAL_DISTORTION_VECTORS", "1 0 0 -1"},
      {"SOURCE_SPECTRAL_DISPERSION", "0.0002 0.0002"},
      {"SOURCE_CROSSFIRE", "0.0002 0.0002 0.0 0.0"},
      {"SOURCE_SIZE", "0.0 0.0 0.0 0.0"},
      {"SOURCE_VECTORS", "0 0 1 0 1 0 1 0 0"},
      {"SOURCE_VALUES", "0 0"},
      {"CRYSTAL_GONIO_NUM_VALUES", "3"},
      {"CRYSTAL_GONIO_NAMES", "Omega Chi Phi"},
      {"CRYSTAL_GONIO_UNITS", "deg deg deg"},
      {"CRYSTAL_GONIO_VECTORS", "1 0 0 0 0 1 1 0 0"},
      {"CRYSTAL_GONIO_DESCRIPTION", "Pilatus 3-circle"},
      {"ROTATION_AXIS_NAME", "Omega"},
      {"SCAN_ROTATION_AXIS_NAME", "Omega"},
      {"ROTATION_VECTOR", " 1.0000 0.0000 0.0000"},
      {"SCAN_ROTATION_VECTOR", " 1.0000 0.0000 0.0000"},
      {"SCAN_TEMPLATE", "/data/run/x_0???.cbf"},
      {"SCAN_SEQ_INFO", "1 1 0"},
      // Defaults: polarisation 0.99 and an exposure time of 1 s.
      {"SOURCE_POLARZ", "0.9900 0.0000  1.0000 0.0000"},
      {"ROTATION", "0.000 0.000 0.000  1.000  1.000 0.000 0.000 0.000 0.000 0.000"},
      {"SCAN_ROTATION", "0.000 0.000 0.000  1.000  1.000 0.000 0.000 0.000 0.000 0.000"},
  };
  for (const auto& c : kCases) EXPECT_EQ(Raw(oHeader, c.pcKeyword), c.sValue) << c.pcKeyword;
  EXPECT_EQ(Raw(oHeader, "DODI_DETECTOR_REFINE_FLAGS"), "<absent>");

  // Without the first block the reader takes all 2048 bytes from the unit.
  int nUnit = 4;
  int nLen = static_cast<int>(path.size());
  int nOpen = 0;
  dskbor(&nUnit, path.c_str(), &nLen, &nOpen);
  ASSERT_EQ(nOpen, 0);
  Cimage_header oDirect;
  Captured([&] { nStat = nReadCBFHeader(&nUnit, Cstring("/data/run/x_0001.cbf"), nullptr, &oDirect); });
  dskbcr(&nUnit, &nOpen);
  EXPECT_EQ(nStat, 0);
  EXPECT_TRUE(oDirect.m_oKeywords == oHeader.m_oKeywords);
}

TEST_F(CbfTest, EachKeyGivesItsKeyword) {
  const struct {
    const char* pcLines;
    const char* pcKeyword;
    const char* pcValue;
  } kCases[] = {
      // metres to mm; the sizes are the single-precision products
      {"# Pixel_size 172e-6 m x 172e-6 m\r\n", "DODI_DETECTOR_SIZE", " 423.63602  434.64401"},
      {"# Pixel_size 75e-6 m x 172e-6 m\r\n", "DODI_SPATIAL_DISTORTION_INFO",
       "0.00000 0.00000 0.07500 0.17200"},
      {"# Beam_xy (1231.50, 1263.50) pixels\r\n", "DODI_SPATIAL_DISTORTION_INFO",
       " 1231.50000  1263.50000 0.00000 0.00000"},
      {"# Wavelength 0.97950 A\r\n", "SOURCE_WAVELENGTH", " 1.0000 0.9795"},
      {"# Polarization 0.950\r\n", "SOURCE_POLARZ", "0.9500 0.0000  1.0000 0.0000"},
      {"# Detector_distance 0.19000 m\r\n", "DODI_GONIO_VALUES",
       "0.000 0.000 0.000 0.000 0.000  190.000"},
      // without the unit token the distance is taken in mm as written
      {"# Detector_distance 190.5 mm\r\n", "DODI_GONIO_VALUES",
       "0.000 0.000 0.000 0.000 0.000  190.500"},
      {"# Detector_2theta 5.0000 deg.\r\n", "DODI_GONIO_VALUES",
       "0.000  5.000 0.000 0.000 0.000 0.000"},
      {"# Start_angle 10.0000 deg.\r\n# Angle_increment 0.2500 deg.\r\n", "ROTATION",
       " 10.000  10.250 0.250  1.000  1.000 0.000 0.000 0.000 0.000 0.000"},
      {"# Exposure_time 0.09500 s\r\n", "SCAN_ROTATION",
       "0.000 0.000 0.000 0.095  1.000 0.000 0.000 0.000 0.000 0.000"},
      {"# Exposure time: 2.5 s\r\n", "ROTATION",
       "0.000 0.000 0.000  2.500  1.000 0.000 0.000 0.000 0.000 0.000"},
      {"# Chi 45.0 deg.\r\n# Phi 30.0 deg.\r\n", "CRYSTAL_GONIO_VALUES", "0.000  45.000  30.000"},
      // kappa is parsed but written nowhere
      {"# Kappa 12.5 deg.\r\n", "CRYSTAL_GONIO_VALUES", "0.000 0.000 0.000"},
      // a later line wins
      {"# Wavelength 1.5 A\r\n# Wavelength 0.5 A\r\n", "SOURCE_WAVELENGTH", " 1.0000 0.5000"},
      // "Omega" is not a key: omega is always 0
      {"# Omega 174.0 deg.\r\n", "CRYSTAL_GONIO_VALUES", "0.000 0.000 0.000"},
  };
  for (const auto& c : kCases) {
    std::string path = m_dir.file("k_001.cbf");
    ASSERT_TRUE(WriteFile(path, PaddedText(DimsText(2463, 2527, c.pcLines))));
    Cimage_header oHeader;
    int nStat = -1;
    Captured([&] { nStat = ReadCbfHeader(path, Cstring(path.c_str()), &oHeader); });
    EXPECT_EQ(nStat, 0) << c.pcLines;
    EXPECT_EQ(Raw(oHeader, c.pcKeyword), c.pcValue) << c.pcLines;
  }
}

TEST_F(CbfTest, RotationWarningAndDataType) {
  std::string path = m_dir.file("w_001.cbf");
  ASSERT_TRUE(WriteFile(path, PaddedText(DimsText(10, 10, "# Angle_increment 0 deg.\r\n"))));
  {
    Cimage_header oHeader;
    std::string sOut = Captured([&] { ReadCbfHeader(path, Cstring(path.c_str()), &oHeader); });
    EXPECT_NE(sOut.find("WARNING: rotation start == rotation end.\n"), std::string::npos);
    EXPECT_NE(Raw(oHeader, "ROTATION"), "<absent>");
    EXPECT_NE(Raw(oHeader, "SCAN_TEMPLATE"), "<absent>");
  }
  const struct {
    const char* pcEnv;
    const char* pcType;
  } kTypes[] = {{"2", "unsigned short int"}, {"3", "long int"}, {"abc", "long int"},
                {"", "long int"}};
  for (const auto& t : kTypes) {
    ScopedEnv oEnv("POMRIX_CBF_PIXDATATYPE", t.pcEnv);
    Cimage_header oHeader;
    Captured([&] { ReadCbfHeader(path, Cstring(path.c_str()), &oHeader); });
    EXPECT_EQ(Raw(oHeader, "Data_type"), t.pcType) << "'" << t.pcEnv << "'";
  }
}

TEST_F(CbfTest, KeyAtTheEndOfTheTextAndAnOldValueReplaced) {
  // The text ends right after the key: its values are missing, nothing is
  // read past the last token.
  std::string path = m_dir.file("e_001.cbf");
  ASSERT_TRUE(WriteFile(path, PaddedText(DimsText(10, 12, "") + "# Beam_xy")));
  Cimage_header oHeader;
  oHeader.nReplaceValue(Cstring("SIZE1"), 999);
  oHeader.nAddValue(Cstring("DETECTOR_NAMES"), Cstring("OLD_"));
  int nStat = -1;
  Captured([&] { nStat = ReadCbfHeader(path, Cstring(path.c_str()), &oHeader); });
  EXPECT_EQ(nStat, 0);
  EXPECT_EQ(Raw(oHeader, "DODI_SPATIAL_DISTORTION_INFO"), "0.00000 0.00000 0.00000 0.00000");
  EXPECT_EQ(Raw(oHeader, "SIZE1"), "10");
  EXPECT_EQ(Raw(oHeader, "DETECTOR_NAMES"), "DODI_");
}

// A file shorter than 2048 bytes in which the text does not end (no NUL,
// no end of a MIME header) is a short read.
TEST_F(CbfTest, ShortReadFailsUnlessIgnoredAndMissingDimensionsFail) {
  std::string path = m_dir.file("s_001.cbf");
  ASSERT_TRUE(WriteFile(path, UnendedText(DimsText(10, 12, ""), 1000)));
  {
    Cimage_header oHeader;
    int nStat = 0;
    Captured([&] { nStat = ReadCbfHeader(path, Cstring(path.c_str()), &oHeader); });
    EXPECT_EQ(nStat, 488);  // the bytes read of the 1536 asked for
    EXPECT_EQ(Raw(oHeader, "SIZE1"), "10");  // the keywords are written all the same
  }
  {
    ScopedEnv oIgnore("POMRIX_CBFPOMRIX_IGNORE", "yes");
    Cimage_header oHeader;
    int nStat = -1;
    std::string sOut = Captured([&] { nStat = ReadCbfHeader(path, Cstring(path.c_str()), &oHeader); });
    EXPECT_EQ(nStat, 0);
    EXPECT_NE(sOut.find("Warning in cbfpomrix, error reading header, but ignored!\n"),
              std::string::npos);
  }
  {
    // The variable of another format has no effect.
    ScopedEnv oIgnore("POMRIX_KORVA_IGNORE", "yes");
    Cimage_header oHeader;
    int nStat = 0;
    Captured([&] { nStat = ReadCbfHeader(path, Cstring(path.c_str()), &oHeader); });
    EXPECT_NE(nStat, 0);
  }
  // A header without dimensions cannot describe pixels.
  ASSERT_TRUE(WriteFile(path, PaddedText("###CBF: VERSION 1.5\r\n# Wavelength 1.0 A\r\n")));
  Cimage_header oHeader;
  int nStat = 0;
  Captured([&] { nStat = ReadCbfHeader(path, Cstring(path.c_str()), &oHeader); });
  EXPECT_NE(nStat, 0);
}

// ---- the companion header ------------------------------------------------------

// A native header text of nTotal bytes whose length field holds sLength.
std::string CompanionHeader(const std::string& sLength, const std::string& sKeywords,
                            size_t nTotal = 9000) {
  std::string s = "{\nHEADER_BYTES=" + sLength + ";\n" + sKeywords + "}\n";
  if (s.size() < nTotal) s.append(nTotal - s.size(), ' ');
  return s;
}

const char* const kCompanionKeywords =
    "DETECTOR_NAMES=PLT_;\n"
    "PLT_SPATIAL_DISTORTION_INFO=1200 1300 0.172 0.172;\n"
    "PLT_GONIO_VALUES=0 0 0 0 0 250;\n"
    "CRYSTAL_GONIO_VALUES=1 2 3;\n"
    "SOURCE_WAVELENGTH=1 1.2345;\n"
    "ROTATION=5 6 1 2 1 0 0 0 0 0;\n"
    "SCAN_ROTATION=5 6 1 2 1 0 0 0 0 0;\n"
    "OPTICS_TYPE=mirrors;\n"
    "COMMENT=companion;\n"
    "COMPRESSION=None;\n"
    "SIZE1=7;\n";

TEST_F(CbfTest, CompanionHeaderIsMerged) {
  TempDir oOther;
  std::string run = m_dir.path() + "/";
  std::string hdr = oOther.path() + "/";
  std::string image = run + "x_0001.cbf";
  ASSERT_TRUE(WriteFile(image, PaddedText(DimsText(2463, 2527, "# Beam_xy (10, 20) pixels\r\n"))));

  const struct {
    const char* pcName;   // name under which the image is requested
    const char* pcDir;    // POMRIX_CBF_HEADER_OTHERDIR, or null
    std::string sCompanion;
  } kCases[] = {
      {"x_0001.cbf", nullptr, run + "x_0001.img"},
      {"x_0001.cbf.gz", nullptr, run + "x_0001.img"},
      {"x_0001.cbf.bz2", nullptr, run + "x_0001.img"},
      {"x_0001.cbf.Z", nullptr, run + "x_0001.img"},
      {"x_0001.cbf", "<dir>", hdr + "x_0001.img"},
  };
  for (const auto& c : kCases) {
    sPILATUS = "DODI_";
    std::string sDir = c.pcDir ? hdr : std::string();
    ScopedEnv oOn("POMRIX_CBF_HEADER_OTHER", "1");
    ScopedEnv oDir("POMRIX_CBF_HEADER_OTHERDIR", c.pcDir ? sDir.c_str() : nullptr);
    ASSERT_TRUE(WriteFile(c.sCompanion, CompanionHeader("  512", kCompanionKeywords)));
    Cimage_header oHeader;
    int nStat = -1;
    std::string sName = run + c.pcName;
    std::string sOut = Captured([&] { nStat = ReadCbfHeader(image, Cstring(sName.c_str()), &oHeader); });
    std::remove(c.sCompanion.c_str());
    SCOPED_TRACE(c.pcName);
    EXPECT_EQ(nStat, 0);
    EXPECT_NE(sOut.find("INFO other header: " + c.sCompanion + "\n"), std::string::npos) << sOut;
    EXPECT_EQ(Raw(oHeader, "DETECTOR_NAMES"), "PLT_");
    EXPECT_EQ(Raw(oHeader, "PLT_GONIO_VALUES"), "0 0 0 0 0 250");
    EXPECT_EQ(Raw(oHeader, "PLT_SPATIAL_DISTORTION_VECTORS"), "0 1 1 0");
    // x becomes SIZE1 - x: 2463 - 1200
    EXPECT_EQ(Raw(oHeader, "PLT_SPATIAL_DISTORTION_INFO"), " 1263.0000  1300.0000 0.1720 0.1720");
    EXPECT_EQ(Raw(oHeader, "PLT_SPATIAL_BEAM_POSITION"), " 1263.0000  1300.0000");
    EXPECT_EQ(Raw(oHeader, "CRYSTAL_GONIO_VALUES"), "1 2 3");
    EXPECT_EQ(Raw(oHeader, "SOURCE_WAVELENGTH"), "1 1.2345");
    EXPECT_EQ(Raw(oHeader, "ROTATION"), "5 6 1 2 1 0 0 0 0 0");
    EXPECT_EQ(Raw(oHeader, "OPTICS_TYPE"), "mirrors");
    EXPECT_EQ(Raw(oHeader, "COMMENT"), "companion");
    EXPECT_EQ(Raw(oHeader, "COMPRESSION"), "CBF");
    EXPECT_EQ(Raw(oHeader, "SIZE1"), "2463");  // not one of the masks
    EXPECT_EQ(Raw(oHeader, "DODI_SPATIAL_DISTORTION_INFO"), " 10.00000  20.00000 0.00000 0.00000");
  }

  // The prefix stays "PLT_" for later images, also without a companion: the
  // missing file is reported and the status is unchanged.
  ScopedEnv oOn("POMRIX_CBF_HEADER_OTHER", "1");
  Cimage_header oHeader;
  int nStat = -1;
  std::string sOut = Captured([&] { nStat = ReadCbfHeader(image, Cstring(image.c_str()), &oHeader); });
  EXPECT_EQ(nStat, 0);
  EXPECT_NE(sOut.find("ERROR opening other header file: " + run + "x_0001.img\n"),
            std::string::npos)
      << sOut;
  EXPECT_EQ(Raw(oHeader, "DETECTOR_NAMES"), "PLT_");
  EXPECT_EQ(Raw(oHeader, "PLT_SPATIAL_DISTORTION_INFO"), " 10.00000  20.00000 0.00000 0.00000");
  EXPECT_EQ(Raw(oHeader, "PLT_SPATIAL_DISTORTION_VECTORS"), "1 0 0 -1");
}

TEST_F(CbfTest, CompanionHeaderLengthRules) {
  std::string image = m_dir.file("y_0002.cbf");
  std::string companion = m_dir.file("y_0002.img");
  ASSERT_TRUE(WriteFile(image, PaddedText(DimsText(100, 100, ""))));
  ScopedEnv oOn("POMRIX_CBF_HEADER_OTHER", "1");
  const std::string kWarning = "WARNING in nReadCBFHeader(), other header not available!\n";
  const struct {
    std::string sFile;
    bool bMerged;
  } kCases[] = {
      {CompanionHeader("  512", kCompanionKeywords), true},
      // ";" at position 21 is the last place for it
      {CompanionHeader("   512", kCompanionKeywords), true},
      {CompanionHeader("    512", kCompanionKeywords), false},
      {CompanionHeader("    0", kCompanionKeywords), false},
      // fewer than 8192 bytes
      {CompanionHeader("  512", kCompanionKeywords, 8000), false},
      // a length beyond the bytes read is cut to them
      {CompanionHeader("99999", kCompanionKeywords), true},
  };
  for (size_t i = 0; i < sizeof(kCases) / sizeof(kCases[0]); ++i) {
    sPILATUS = "DODI_";
    ASSERT_TRUE(WriteFile(companion, kCases[i].sFile));
    Cimage_header oHeader;
    int nStat = -1;
    std::string sOut = Captured([&] { nStat = ReadCbfHeader(image, Cstring(image.c_str()), &oHeader); });
    SCOPED_TRACE(i);
    EXPECT_EQ(nStat, 0);
    EXPECT_EQ(sOut.find(kWarning) == std::string::npos, kCases[i].bMerged) << sOut;
    EXPECT_EQ(Raw(oHeader, "DETECTOR_NAMES"), kCases[i].bMerged ? "PLT_" : "DODI_");
    EXPECT_EQ(Raw(oHeader, "COMMENT"), kCases[i].bMerged ? "companion" : "<absent>");
  }
}

TEST_F(CbfTest, FailedHeaderReadStaysFailedAfterAMerge) {
  std::string image = m_dir.file("z_0003.cbf");
  ASSERT_TRUE(WriteFile(image, UnendedText(DimsText(100, 100, ""), 1000)));
  ASSERT_TRUE(WriteFile(m_dir.file("z_0003.img"), CompanionHeader("  512", kCompanionKeywords)));
  ScopedEnv oOn("POMRIX_CBF_HEADER_OTHER", "1");
  Cimage_header oHeader;
  int nStat = 0;
  Captured([&] { nStat = ReadCbfHeader(image, Cstring(image.c_str()), &oHeader); });
  EXPECT_NE(nStat, 0);
  EXPECT_EQ(Raw(oHeader, "COMMENT"), "companion");
}

// ---- pixels ----------------------------------------------------------------------

TEST_F(CbfTest, ShiftByOneAndFoldingAtTheLimits) {
  const std::vector<int32_t> kRaw = {2000000, 40000, 32767, 32766, -1, -2, 0, 1048511,
                                     1048512, 2147483647, 7, 100};
  const struct {
    const char* pcDataType;
    const char* pcNoAdd;
    std::vector<int64_t> vecStored;
  } kCases[] = {
      {nullptr, nullptr,
       {2000001, 40001, 32768, 32767, 0, 0, 1, 1048512, 1048513, 2147483647, 8, 101}},
      {nullptr, "1", {2000000, 40000, 32767, 32766, 0, 0, 0, 1048511, 1048512, 2147483647, 7, 100}},
      // 32767 + (s + 32) / 32 above 32767, capped at 1048512 (65534)
      {"2", nullptr, {65534, 34018, 33792, 32767, 0, 0, 1, 65534, 65534, 65534, 8, 101}},
      {"2", "1", {65534, 34018, 32767, 32766, 0, 0, 0, 65533, 65534, 65534, 7, 100}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.pcDataType ? "16-bit" : "32-bit") + (c.pcNoAdd ? " no add" : ""));
    ScopedEnv oType("POMRIX_CBF_PIXDATATYPE", c.pcDataType);
    ScopedEnv oNoAdd("DODI_DO_NOT_ADD_1", c.pcNoAdd);
    MiniCbf m;
    m.size1 = 4;
    m.size2 = 3;
    m.values = kRaw;
    Cimage_header oHeader;
    std::vector<int32_t> vec32;
    std::vector<uint16_t> vec16;
    std::string sOut;
    ASSERT_EQ(ReadFrame(m, &oHeader, &vec32, &vec16, &sOut), 0) << sOut;
    EXPECT_NE(sOut.find("INFO: Min, Max pixel values in pseudo-CBF image: -2, 2147483647\n"),
              std::string::npos)
        << sOut;
    for (size_t i = 0; i < kRaw.size(); ++i) {
      int64_t nGot = c.pcDataType ? static_cast<int64_t>(vec16[i]) : vec32[i];
      EXPECT_EQ(nGot, c.vecStored[i]) << "raw " << kRaw[i];
    }
  }
}

// Gap starts of the module layout, listed one by one.
const int kGapColumns[] = {487, 981, 1475, 1969};
const int kGapRows[] = {195, 407, 619, 831, 1043, 1255, 1467, 1679, 1891, 2103, 2315};

bool InGap(int x, int y) {
  for (int c : kGapColumns)
    if (x >= c && x < c + 7) return true;
  for (int r : kGapRows)
    if (y >= r && y < r + 17) return true;
  return false;
}

// Sizes of a detector built from 487 x 195 modules with 7-column and
// 17-row gaps.
bool ModuleLayout(int size1, int size2) {
  return size1 > 487 && size2 > 195 && (size1 + 7) % 494 == 0 && (size2 + 17) % 212 == 0;
}

TEST_F(CbfTest, ModuleGapsAreBlanked) {
  const struct {
    int size1, size2;
    const char* pcDataType;
    const char* pcNoAdd;
    long nGapPixels;
  } kCases[] = {
      // 4 column runs and 11 row runs
      {2463, 2527, nullptr, nullptr, 28L * 2527 + 187L * 2463 - 28L * 187},
      // column runs at 487 and 981, row runs up to 1467
      {1475, 1679, "2", nullptr, 14L * 1679 + 119L * 1475 - 14L * 119},
      // two modules each way: one column run, one row run
      {981, 407, "2", nullptr, 7L * 407 + 17L * 981 - 7L * 17},
      // sizes of another module layout keep every pixel, also where the
      // gaps of this one would be
      {1478, 200, nullptr, nullptr, 0},
      {1000, 500, nullptr, nullptr, 0},
      {487, 619, nullptr, nullptr, 0},
      {2463, 2527, nullptr, "1", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.size1) + " x " + std::to_string(c.size2));
    ScopedEnv oType("POMRIX_CBF_PIXDATATYPE", c.pcDataType);
    ScopedEnv oNoAdd("DODI_DO_NOT_ADD_1", c.pcNoAdd);
    MiniCbf m;
    m.size1 = c.size1;
    m.size2 = c.size2;
    m.values.resize(static_cast<size_t>(c.size1) * c.size2);
    for (int y = 0; y < c.size2; ++y)
      for (int x = 0; x < c.size1; ++x) m.values[static_cast<size_t>(y) * c.size1 + x] = (x + 3 * y) % 11;
    Cimage_header oHeader;
    std::vector<int32_t> vec32;
    std::vector<uint16_t> vec16;
    ASSERT_EQ(ReadFrame(m, &oHeader, &vec32, &vec16), 0);
    long nGaps = 0, nWrong = 0;
    const int nAdd = c.pcNoAdd ? 0 : 1;
    for (int y = 0; y < c.size2; ++y) {
      for (int x = 0; x < c.size1; ++x) {
        size_t i = static_cast<size_t>(y) * c.size1 + x;
        int nGot = c.pcDataType ? vec16[i] : vec32[i];
        bool bGap = nAdd == 1 && ModuleLayout(c.size1, c.size2) && InGap(x, y);
        int nWant = bGap ? 0 : m.values[i] + nAdd;
        if (bGap) ++nGaps;
        if (nGot != nWant && ++nWrong <= 5)
          ADD_FAILURE() << "pixel " << x << "," << y << ": " << nGot << " != " << nWant;
      }
    }
    EXPECT_EQ(nWrong, 0);
    EXPECT_EQ(nGaps, c.nGapPixels);
  }
}

TEST_F(CbfTest, BrokenFramesFailWithoutTouchingSuccess) {
  MiniCbf good;
  good.size1 = 60;
  good.size2 = 40;
  good.values.resize(2400);
  for (size_t i = 0; i < good.values.size(); ++i) good.values[i] = static_cast<int32_t>(i * 37 % 1000);

  const struct {
    const char* pcWhat;
    std::function<void(MiniCbf*)> fnBreak;
  } kCases[] = {
      {"fewer elements than the dimensions",
       [](MiniCbf* m) {
         m->values.resize(2000);
         m->elements = 2000;
       }},
      {"binary cut short", [](MiniCbf* m) { m->drop_bytes = 100; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pcWhat);
    MiniCbf m = good;
    c.fnBreak(&m);
    Cimage_header oHeader;
    std::vector<int32_t> vec32;
    std::vector<uint16_t> vec16;
    EXPECT_NE(ReadFrame(m, &oHeader, &vec32, &vec16), 0);
  }

  // Dimensions that differ from the header's: reported, the buffer untouched.
  {
    std::string path = m_dir.file("frame_0001.cbf");
    ASSERT_TRUE(WriteFile(path, BuildMiniCbf(good)));
    Cimage_header oHeader;
    Captured([&] { ASSERT_EQ(ReadCbfHeader(path, Cstring(path.c_str()), &oHeader), 0); });
    oHeader.nReplaceValue(Cstring("SIZE1"), 40);
    oHeader.nReplaceValue(Cstring("SIZE2"), 60);
    std::vector<int32_t> vec(2400, 0x5a5a5a5a);
    int nStat = 0;
    std::string sOut = Captured([&] { nStat = nReadCBFData(Cstring(path.c_str()), vec.data(), &oHeader); });
    EXPECT_NE(nStat, 0);
    EXPECT_NE(sOut.find("ERROR in cbfpomrix: image dimensions do NOT match!\n"), std::string::npos);
    for (int32_t v : vec) ASSERT_EQ(v, 0x5a5a5a5a);
  }
  // A file that cannot be opened.
  {
    Cimage_header oHeader;
    oHeader.nReplaceValue(Cstring("Data_type"), "long int");
    int32_t n = 0;
    int nStat = 0;
    std::string missing = m_dir.file("missing.cbf");
    std::string sOut = Captured([&] { nStat = nReadCBFData(Cstring(missing.c_str()), &n, &oHeader); });
    EXPECT_EQ(nStat, 1);
    EXPECT_NE(sOut.find("     Error opening file " + missing + "\n"), std::string::npos);
  }
}

// ---- outside fixtures through the image model ---------------------------------

long long CountAbove(Cimage& oImage, float fLimit) {
  long long n = 0;
  for (int y = 0; y < oImage.m_nDim[1]; ++y)
    for (int x = 0; x < oImage.m_nDim[0]; ++x)
      if ((oImage.*oImage.prfGetPixel)(x, y) > fLimit) ++n;
  return n;
}

TEST_F(CbfTest, Fixture192ThroughTheImageModel) {
  POMRIX_REQUIRE_FIXTURES();
  ExpectedImage oExp;
  ASSERT_TRUE(LoadExpected("cbf_192.cbf", &oExp));
  for (const char* pcType : {static_cast<const char*>(nullptr), "2"}) {
    SCOPED_TRACE(pcType ? "16-bit" : "32-bit");
    ScopedEnv oType("POMRIX_CBF_PIXDATATYPE", pcType);
    Cimage oImage;
    int nStat = -1;
    std::string sOut = Captured([&] { nStat = oImage.nRead(Cstring(FixturePath("cbf_192.cbf").c_str())); });
    ASSERT_EQ(nStat, 0) << sOut;
    ASSERT_EQ(oImage.m_nDim[0], oExp.size1);
    ASSERT_EQ(oImage.m_nDim[1], oExp.size2);
    EXPECT_NE(sOut.find("INFO: Min, Max pixel values in pseudo-CBF image: -2, 717309\n"),
              std::string::npos);
    // 32-bit pixels read as the counts, flagged pixels (-1, -2) as -1; 16-bit
    // pixels keep the shift by one (flagged pixels 0), a folded count is
    // within the ratio below it.
    const double dTol = pcType ? 32.0 : 0.0;
    const double dShift = pcType ? 1.0 : 0.0;
    const double dFlagged = pcType ? 0.0 : -1.0;
    double dSum = 0, dMin = 1e30, dMax = -1e30;
    for (int y = 0; y < oImage.m_nDim[1]; ++y) {
      for (int x = 0; x < oImage.m_nDim[0]; ++x) {
        double d = (oImage.*oImage.prfGetPixel)(x, y);
        dSum += d;
        dMin = std::min(dMin, d);
        dMax = std::max(dMax, d);
      }
    }
    for (const auto& p : oExp.pixels)
      EXPECT_NEAR((oImage.*oImage.prfGetPixel)(p.x, p.y),
                  p.value < 0 ? dFlagged : p.value + dShift, dTol)
          << p.x << "," << p.y;
    EXPECT_EQ(dMin, dFlagged);
    EXPECT_LE(dMax, oExp.max + dShift);
    EXPECT_GT(dMax, oExp.max + dShift - dTol - 1);
    if (!pcType) {
      // The -1 and -2 pixels read as -1 each.
      EXPECT_EQ(dSum, oExp.sum + 1);
      EXPECT_EQ(CountAbove(oImage, 32767.0f), oExp.count_above_32767);
      EXPECT_EQ(CountAbove(oImage, 65535.0f), oExp.count_above_65535);
      EXPECT_EQ(Raw(oImage.m_oHeader, "Data_type"), "long int");
    }
  }
}

// The shared 4148 x 4362 frame, decompressed into dir.
std::string UnpackedRealFrame(const TempDir& dir) {
  std::string sBytes;
  if (pomrix_test::RunProgram({"gzip", "-dc", FixturePath("dlsnxs2cbf_therm_0001.cbf.gz")},
                              &sBytes) != 0)
    return std::string();
  std::string path = dir.file("therm_0001.cbf");
  return WriteFile(path, sBytes) ? path : std::string();
}

TEST_F(CbfTest, CompressedRealFrameThroughTheImageModel) {
  POMRIX_REQUIRE_FIXTURES();
  ExpectedImage oExp;
  ASSERT_TRUE(LoadExpected("dlsnxs2cbf_therm_0001.cbf.gz", &oExp));
  Cimage oImage;
  int nStat = -1;
  std::string path = FixturePath("dlsnxs2cbf_therm_0001.cbf.gz");
  TempDir oTmp;
  ScopedEnv oTmpDir("TMPDIR", oTmp.path().c_str());
  std::string sOut = Captured([&] { nStat = oImage.nRead(Cstring(path.c_str())); });
  ASSERT_EQ(nStat, 0) << sOut;
  ASSERT_EQ(oImage.m_nDim[0], oExp.size1);
  ASSERT_EQ(oImage.m_nDim[1], oExp.size2);
  EXPECT_NE(sOut.find("INFO: Min, Max pixel values in pseudo-CBF image: -2, 404\n"),
            std::string::npos);
  EXPECT_EQ(Raw(oImage.m_oHeader, "SOURCE_WAVELENGTH"), " 1.0000 0.9803");
  EXPECT_EQ(Raw(oImage.m_oHeader, "DODI_GONIO_VALUES"), "0.000 0.000 0.000 0.000 0.000  213.960");
  EXPECT_EQ(Raw(oImage.m_oHeader, "DODI_SPATIAL_DISTORTION_INFO"),
            " 2216.06006  2300.40991 0.07500 0.07500");
  // This detector's module layout is not the 487 x 195 one: no pixel is
  // blanked, every count reads as itself and only the flagged pixels (-1,
  // -2) read as -1.
  for (const auto& p : oExp.pixels) {
    double dWant = p.value < 0 ? -1.0 : p.value;
    EXPECT_EQ((oImage.*oImage.prfGetPixel)(p.x, p.y), dWant) << p.x << "," << p.y;
  }
  EXPECT_EQ(CountAbove(oImage, 32767.0f), oExp.count_above_32767);

  // Pixel for pixel against CBFlib's decode, whose counts agree with the
  // independent reader's figures.
  std::string sUnpacked = UnpackedRealFrame(m_dir);
  ASSERT_FALSE(sUnpacked.empty());
  std::vector<int32_t> vecRaw;
  size_t nFast = 0, nMid = 0;
  ASSERT_TRUE(CbflibCounts(sUnpacked, &vecRaw, &nFast, &nMid));
  ASSERT_EQ(nFast, static_cast<size_t>(oExp.size1));
  ASSERT_EQ(nMid, static_cast<size_t>(oExp.size2));
  double dSum = 0;
  int32_t nMin = vecRaw[0], nMax = vecRaw[0];
  long long nWrong = 0, nMeasured = 0;
  for (int y = 0; y < oImage.m_nDim[1]; ++y) {
    for (int x = 0; x < oImage.m_nDim[0]; ++x) {
      const int32_t n = vecRaw[static_cast<size_t>(y) * nFast + x];
      dSum += n;
      nMin = std::min(nMin, n);
      nMax = std::max(nMax, n);
      if (n >= 0) ++nMeasured;
      const double dGot = (oImage.*oImage.prfGetPixel)(x, y);
      if (dGot != (n < 0 ? -1.0 : n) && ++nWrong <= 5)
        ADD_FAILURE() << "pixel " << x << "," << y << ": " << dGot << " for " << n;
    }
  }
  EXPECT_EQ(nWrong, 0);
  EXPECT_EQ(dSum, oExp.sum);
  EXPECT_EQ(nMin, oExp.min);
  EXPECT_EQ(nMax, oExp.max);
  // The measured pixels that module-gap blanking used to take.
  EXPECT_GT(nMeasured, 878285);
}

TEST_F(CbfTest, DamagedBinarySectionFailsCleanly) {
  POMRIX_REQUIRE_FIXTURES();
  std::string sBytes = ReadFile(FixturePath("cbf_192.cbf"));
  size_t nStart = sBytes.find(std::string("\x0c\x1a\x04\xd5", 4));
  ASSERT_NE(nStart, std::string::npos);
  // A changed byte no longer matches the section's message digest; a cut
  // file ends inside the section.
  std::string sFlipped = sBytes;
  sFlipped[nStart + 1000] = static_cast<char>(sFlipped[nStart + 1000] ^ 0x21);
  const std::string kFiles[] = {sFlipped, sBytes.substr(0, nStart + 20000)};
  for (const std::string& sFile : kFiles) {
    std::string path = m_dir.file("bad_0001.cbf");
    ASSERT_TRUE(WriteFile(path, sFile));
    Cimage oImage;
    int nStat = 0;
    std::string sOut = Captured([&] { nStat = oImage.nRead(Cstring(path.c_str())); });
    EXPECT_NE(nStat, 0) << sOut;
    EXPECT_FALSE(oImage.bIsAvailable());
    EXPECT_EQ(sOut.find("INFO: Min, Max"), std::string::npos) << sOut;
  }
}

// ---- pixels through the reader -------------------------------------------------------

struct ReadResult {
  int nStat = 0;
  std::string sOut;
  std::vector<int32_t> vec32;
  std::vector<uint16_t> vec16;
};

// Reads the pixels of a file whose header was read into a buffer of
// exactly the pixels.
ReadResult ReadPixels(const std::string& path, Cimage_header oHeader) {
  ReadResult r;
  int nSize1 = 0, nSize2 = 0;
  oHeader.nGetDimensions(&nSize1, &nSize2);
  const size_t n = static_cast<size_t>(nSize1) * static_cast<size_t>(nSize2);
  r.sOut = Captured([&] {
    if (Raw(oHeader, "Data_type") == "long int") {
      r.vec32.assign(n, 0x5a5a5a5a);
      r.nStat = nReadCBFData(Cstring(path.c_str()), r.vec32.data(), &oHeader, n * 4);
    } else {
      r.vec16.assign(n, 0x5a5a);
      r.nStat = nReadCBFData(Cstring(path.c_str()), r.vec16.data(), &oHeader, n * 2);
    }
  });
  return r;
}

// The pixels the reader stores for counts: 32-bit, each count plus one
// (0 for a negative one), or those folded into 16 bits.
std::vector<int32_t> StoredCounts(const std::vector<int32_t>& values) {
  std::vector<int32_t> want;
  for (int32_t n : values) want.push_back(n < 0 ? 0 : (n == 2147483647 ? n : n + 1));
  return want;
}

std::vector<uint16_t> FoldedCounts(const std::vector<int32_t>& values) {
  std::vector<uint16_t> want;
  for (int32_t s : StoredCounts(values)) {
    if (s > 1048512) s = 1048512;
    want.push_back(static_cast<uint16_t>(s <= 32767 ? s : 32767 + (s + 32) / 32));
  }
  return want;
}

// The real frames read as CBFlib's own decode of them gives their counts.
TEST_F(CbfTest, RealFramesReadAsCbflibDecodesThem) {
  POMRIX_REQUIRE_FIXTURES();
  const std::string sTherm = UnpackedRealFrame(m_dir);
  ASSERT_FALSE(sTherm.empty());
  for (const std::string& path : {FixturePath("cbf_192.cbf"), sTherm}) {
    std::vector<int32_t> vecCounts;
    ASSERT_TRUE(pomrix_test::CbflibCounts(path, &vecCounts));
    for (const char* pcType : {static_cast<const char*>(nullptr), "2"}) {
      SCOPED_TRACE(path + (pcType ? " 16-bit" : " 32-bit"));
      ScopedEnv oType("POMRIX_CBF_PIXDATATYPE", pcType);
      Cimage_header oHeader;
      Captured([&] { ASSERT_EQ(ReadCbfHeader(path, Cstring(path.c_str()), &oHeader), 0); });
      ReadResult own = ReadPixels(path, oHeader);
      ASSERT_EQ(own.nStat, 0) << own.sOut;
      EXPECT_EQ(own.sOut.rfind("INFO: Min, Max pixel values", 0), 0u) << own.sOut;
      // The module gaps are blanked.
      int nSize1 = 0, nSize2 = 0;
      oHeader.nGetDimensions(&nSize1, &nSize2);
      std::vector<int32_t> vecWant32 = StoredCounts(vecCounts);
      std::vector<uint16_t> vecWant16 = FoldedCounts(vecCounts);
      for (size_t i = 0; i < vecCounts.size(); ++i) {
        const int x = static_cast<int>(i % static_cast<size_t>(nSize1));
        const int y = static_cast<int>(i / static_cast<size_t>(nSize1));
        if (ModuleLayout(nSize1, nSize2) && InGap(x, y)) {
          vecWant32[i] = 0;
          vecWant16[i] = 0;
        }
      }
      if (pcType)
        EXPECT_TRUE(own.vec16 == vecWant16);
      else
        EXPECT_TRUE(own.vec32 == vecWant32);
    }
  }
}

// The messages of a refused section of the file at path.
std::string DigestMismatch(const std::string& path) {
  return "ERROR in cbfpomrix: binary section digest does not match in file " + path + "!\n";
}
std::string Damaged(const std::string& path, const char* pcCompression, const char* pcWhat) {
  return std::string("ERROR in cbfpomrix: damaged ") + pcCompression + " data (" + pcWhat +
         ") in file " + path + "!\n";
}

TEST_F(CbfTest, DamagedSectionsAreRefusedWithTheirMessages) {
  // Counts with every delta width: 8, 16, 32 and 64 bits.
  MiniCbf m;
  m.size1 = 6;
  m.size2 = 2;
  m.values = {5, 300, -40000, 2147483647, -2147483647 - 1, 0, -3, 70000, 2, 9, 1, 100000};
  const std::string sGood = BuildMiniCbf(m);
  std::string path = m_dir.file("cut_0001.cbf");
  ASSERT_TRUE(WriteFile(path, sGood));
  Cimage_header oHeader;
  Captured([&] { ASSERT_EQ(ReadCbfHeader(path, Cstring(path.c_str()), &oHeader), 0); });
  const size_t nMarker = sGood.find(std::string("\x0c\x1a\x04\xd5", 4));
  const size_t nData = nMarker + 4;
  const std::string sData = sGood.substr(nData, sGood.find("\r\n--CIF-BINARY-FORMAT-SECTION----") - 2048 - nData);
  {
    const ReadResult own = ReadPixels(path, oHeader);
    ASSERT_EQ(own.nStat, 0) << own.sOut;
    for (size_t i = 0; i < m.values.size(); ++i)
      EXPECT_EQ(own.vec32[i], m.values[i] < 0 ? 0 : std::min<int64_t>(int64_t{m.values[i]} + 1, 2147483647)) << i;
  }

  // The data cut at every byte, the announced size with it: fewer elements
  // than the array's, also when the cut falls inside the last element's
  // escape (CBFlib's own decoder read the missing bytes from past the data).
  std::string sHeaderText = sGood.substr(0, nData);
  const std::string sSizeKey = "X-Binary-Size: " + std::to_string(sData.size()) + "\r\n";
  ASSERT_NE(sHeaderText.find(sSizeKey), std::string::npos);
  for (size_t nCut = 0; nCut < sData.size(); ++nCut) {
    SCOPED_TRACE("cut at " + std::to_string(nCut));
    std::string sCut = sHeaderText;
    sCut.replace(sCut.find(sSizeKey), sSizeKey.size(),
                 "X-Binary-Size: " + std::to_string(nCut) + "\r\n");
    sCut += sData.substr(0, nCut) + std::string(2048, '\0') +
            "\r\n--CIF-BINARY-FORMAT-SECTION----\r\n;\r\n\r\n";
    ASSERT_TRUE(WriteFile(path, sCut));
    const ReadResult own = ReadPixels(path, oHeader);
    EXPECT_EQ(own.nStat, 1);
    EXPECT_EQ(own.sOut, Damaged(path, "byte-offset", "data cut short"));
  }

  // A wrong digest, also where the dimensions do not match: the digest is
  // checked first.
  std::string sDigest = sGood;
  sDigest.insert(sDigest.find("X-Binary-Number-of-Elements"), "Content-MD5: rpzwttrHszEWEGW8ZvZm1A==\r\n");
  ASSERT_TRUE(WriteFile(path, sDigest));
  const ReadResult own = ReadPixels(path, oHeader);
  EXPECT_EQ(own.nStat, CBF_FORMAT);
  EXPECT_EQ(own.sOut, DigestMismatch(path));
  Cimage_header oOther(oHeader);
  oOther.nReplaceValue(Cstring("SIZE1"), 4);
  const ReadResult ownDims = ReadPixels(path, oOther);
  EXPECT_EQ(ownDims.nStat, CBF_FORMAT);
  EXPECT_EQ(ownDims.sOut, DigestMismatch(path));

  // A size that does not fit in the file, or smaller than the data (the
  // last element's escape then runs past it).
  const struct {
    long long llSize;
    std::string sOut;
  } kSizes[] = {
      {static_cast<long long>(sGood.size()),
       "ERROR in cbfpomrix: binary section size does not fit in file " + path + "!\n"},
      {static_cast<long long>(sData.size()) - 1, Damaged(path, "byte-offset", "data cut short")},
  };
  for (const auto& c : kSizes) {
    std::string sWrong = sGood;
    sWrong.replace(sWrong.find(sSizeKey), sSizeKey.size(),
                   "X-Binary-Size: " + std::to_string(c.llSize) + "\r\n");
    ASSERT_TRUE(WriteFile(path, sWrong));
    const ReadResult o = ReadPixels(path, oHeader);
    EXPECT_EQ(o.nStat, 1) << c.llSize;
    EXPECT_EQ(o.sOut, c.sOut);
  }
}

// A section whose bytes hold more elements than the array's dimensions
// (CBFlib's own decoder delivers more than the count): the read fails,
// wherever the extra bytes lie.
TEST_F(CbfTest, SectionWithMoreElementsThanTheArrayFails) {
  std::vector<int32_t> vecSmall(60 * 40);
  for (size_t i = 0; i < vecSmall.size(); ++i) vecSmall[i] = static_cast<int32_t>(i * 37 % 1000);
  // A frame of the module layout, its counts one-byte deltas with escapes.
  std::vector<int32_t> vecLarge(static_cast<size_t>(2463) * 2527);
  uint32_t u = 99;
  for (int32_t& n : vecLarge) {
    u = u * 1664525u + 1013904223u;
    n = (u >> 28) == 0 ? static_cast<int32_t>((u >> 8) % 100000) : static_cast<int32_t>((u >> 24) % 50);
  }
  // Two whole pieces of the decoder's reads: the extra byte is alone in a
  // third one.
  const std::vector<int32_t> vecPieces(static_cast<size_t>(512) * 256, 0);
  const std::string kTen = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a";
  const struct {
    const char* pcName;
    int nSize1, nSize2;
    const std::vector<int32_t>* pvec;
    std::string sExtra;
    size_t nExtra;  // the elements the extra bytes hold
    bool bDigest;
    const char* pcType;
  } kCases[] = {
      {"ten one-byte deltas, digest", 60, 40, &vecSmall, kTen, 10, true, nullptr},
      {"ten one-byte deltas", 60, 40, &vecSmall, kTen, 10, false, nullptr},
      {"a 16-bit delta, digest", 60, 40, &vecSmall, std::string("\x80\x00\x01", 3), 1, true, nullptr},
      {"a 16-bit delta", 60, 40, &vecSmall, std::string("\x80\x00\x01", 3), 1, false, nullptr},
      {"a 32-bit delta, digest", 60, 40, &vecSmall, std::string("\x80\x00\x80\x00\x00\x01\x00", 7), 1,
       true, nullptr},
      {"a 32-bit delta", 60, 40, &vecSmall, std::string("\x80\x00\x80\x00\x00\x01\x00", 7), 1, false,
       nullptr},
      {"an escape cut by the end", 60, 40, &vecSmall, "\x80", 1, true, nullptr},
      {"ten one-byte deltas, 16-bit pixels", 60, 40, &vecSmall, kTen, 10, true, "2"},
      {"one element after a large frame", 2463, 2527, &vecLarge, "\x05", 1, true, nullptr},
      {"one element after a large frame, 16-bit pixels", 2463, 2527, &vecLarge, "\x05", 1, false, "2"},
      {"one element in a piece of its own", 512, 256, &vecPieces, "\x01", 1, false, nullptr},
  };
  const std::string path = m_dir.file("extra_0001.cbf");
  for (const auto& c : kCases) {
    ScopedEnv oType("POMRIX_CBF_PIXDATATYPE", c.pcType);
    MiniCbf m;
    m.size1 = c.nSize1;
    m.size2 = c.nSize2;
    m.values = *c.pvec;
    m.digest = c.bDigest;
    for (const std::string& sExtra : {std::string(), c.sExtra}) {
      SCOPED_TRACE(std::string(c.pcName) + (sExtra.empty() ? ", sound" : ", extra"));
      m.extra = sExtra;
      ASSERT_TRUE(WriteFile(path, BuildMiniCbf(m)));
      const pomrix_test::CbflibDecode lib = pomrix_test::CbflibDecodeOf(path);
      ASSERT_EQ(lib.nStatus, 0);
      ASSERT_EQ(lib.nElements, m.values.size());
      // CBFlib counts every element the section's bytes hold.
      EXPECT_EQ(lib.nRead, m.values.size() + (sExtra.empty() ? 0 : c.nExtra));
      Cimage_header oHeader;
      Captured([&] { ASSERT_EQ(ReadCbfHeader(path, Cstring(path.c_str()), &oHeader), 0); });
      const ReadResult own = ReadPixels(path, oHeader);
      if (sExtra.empty()) {
        EXPECT_EQ(own.nStat, 0) << own.sOut;
        std::vector<int32_t> vecWant32 = StoredCounts(m.values);
        std::vector<uint16_t> vecWant16 = FoldedCounts(m.values);
        for (size_t i = 0; i < m.values.size(); ++i) {
          if (ModuleLayout(m.size1, m.size2) &&
              InGap(static_cast<int>(i % static_cast<size_t>(m.size1)),
                    static_cast<int>(i / static_cast<size_t>(m.size1)))) {
            vecWant32[i] = 0;
            vecWant16[i] = 0;
          }
        }
        if (c.pcType)
          EXPECT_TRUE(own.vec16 == vecWant16);
        else
          EXPECT_TRUE(own.vec32 == vecWant32);
      } else {
        EXPECT_EQ(own.nStat, 1);
        EXPECT_EQ(own.sOut, Damaged(path, "byte-offset", "more data than elements"));
      }
    }
  }
}

// Reads a file's header and pixels and holds them to the counts written:
// status 0, the report of the values and each count plus one.
void ExpectReadAsWritten(const std::string& path, const std::vector<int32_t>& values) {
  Cimage_header oHeader;
  int nHeader = -1;
  Captured([&] { nHeader = ReadCbfHeader(path, Cstring(path.c_str()), &oHeader); });
  ASSERT_EQ(nHeader, 0);
  const ReadResult own = ReadPixels(path, oHeader);
  EXPECT_EQ(own.nStat, 0) << own.sOut;
  EXPECT_EQ(own.sOut.rfind("INFO: Min, Max pixel values", 0), 0u) << own.sOut;
  EXPECT_TRUE(own.vec32 == StoredCounts(values));
}

// Files of CBFlib's own writer in each of its options read as written:
// padding of any size, CR, LF or CR LF line
// ends, with and without digests, every compression, text encodings, and
// several sections with long text between them.
TEST_F(CbfTest, WriterLayoutsReadAsWritten) {
  using pomrix_test::CbflibWriterOptions;
  const std::vector<int32_t> values = MixedCounts(5);
  const struct {
    const char* pcName;
    int nEncoding;
  } kLineEnds[] = {{"writer's line ends", 0},
                   {"CR", ENC_CRTERM},
                   {"LF", ENC_LFTERM},
                   {"CR LF", ENC_CRTERM | ENC_LFTERM}};
  std::vector<std::pair<std::string, CbflibWriterOptions>> vecCases;
  for (const auto& e : kLineEnds) {
    for (int nDigest : {MSG_DIGEST, MSG_NODIGEST}) {
      for (size_t nPadding : {size_t{0}, size_t{4095}, size_t{65000}, size_t{70000}, size_t{200000}}) {
        CbflibWriterOptions o;
        o.nHeaders = MIME_HEADERS | nDigest;
        o.nEncoding = e.nEncoding;
        o.nPadding = nPadding;
        vecCases.emplace_back(std::string(e.pcName) + (nDigest == MSG_DIGEST ? ", digest" : "") +
                                  ", padding " + std::to_string(nPadding),
                              o);
      }
      for (int nPad : {PAD_1K, PAD_2K, PAD_4K}) {
        CbflibWriterOptions o;
        o.nHeaders = MIME_HEADERS | nDigest | nPad;
        o.nEncoding = e.nEncoding;
        vecCases.emplace_back(std::string(e.pcName) + ", padding flag " + std::to_string(nPad), o);
      }
    }
    const struct {
      const char* pcName;
      unsigned int uiCompression;
    } kCompressions[] = {{"none", CBF_NONE},
                         {"canonical", CBF_CANONICAL},
                         {"packed", CBF_PACKED},
                         {"packed v2", CBF_PACKED_V2},
                         {"packed, uncorrelated", CBF_PACKED | CBF_UNCORRELATED_SECTIONS},
                         {"packed, flat", CBF_PACKED | CBF_FLAT_IMAGE},
                         {"nibble offset", CBF_NIBBLE_OFFSET}};
    for (const auto& c : kCompressions) {
      CbflibWriterOptions o;
      o.uiCompression = c.uiCompression;
      o.nEncoding = e.nEncoding;
      vecCases.emplace_back(std::string(e.pcName) + ", " + c.pcName, o);
    }
    const struct {
      const char* pcName;
      int nEncoding;
    } kTexts[] = {{"base64", ENC_BASE64}, {"base8", ENC_BASE8},  {"base10", ENC_BASE10},
                  {"base16", ENC_BASE16}, {"binary", ENC_NONE}};
    for (const auto& t : kTexts) {
      CbflibWriterOptions o;
      o.nCifOrCbf = CIF;
      o.nEncoding = t.nEncoding | e.nEncoding;
      vecCases.emplace_back(std::string(e.pcName) + ", CIF " + t.pcName, o);
    }
    for (int nSections : {2, 3}) {
      for (size_t nText : {size_t{1000}, size_t{64000}, size_t{65400}, size_t{70000}, size_t{140000}}) {
        CbflibWriterOptions o;
        o.nEncoding = e.nEncoding;
        o.nSections = nSections;
        o.nTextBetween = nText;
        o.nPadding = nText % 2 == 0 ? 4095 : 0;
        vecCases.emplace_back(std::string(e.pcName) + ", " + std::to_string(nSections) +
                                  " sections, text " + std::to_string(nText),
                              o);
      }
    }
  }
  const std::string path = m_dir.file("writer_0001.cbf");
  for (const auto& c : vecCases) {
    SCOPED_TRACE(c.first);
    ASSERT_TRUE(pomrix_test::CbflibWrite(path, values, 60, 40, c.second));
    ExpectReadAsWritten(path, values);
  }
}

// Layouts made by hand that CBFlib's parser takes, each in a file of
// CBFlib's writer (its digest kept) and in a mini-CBF file: CBFlib reads
// its array from them, and so does the reader.
TEST_F(CbfTest, HandMadeLayoutsReadAsWritten) {
  const std::vector<int32_t> values = MixedCounts(5);
  const std::string path = m_dir.file("hand_0001.cbf");
  pomrix_test::CbflibWriterOptions o;
  o.sHeaderContents = "\n# Detector: test\n# Pixel_size 172e-6 m x 172e-6 m\n";
  ASSERT_TRUE(pomrix_test::CbflibWrite(path, values, 60, 40, o));
  MiniCbf m;
  m.size1 = 60;
  m.size2 = 40;
  m.values = values;
  m.comments = "# Pixel_size 172e-6 m x 172e-6 m\r\n";
  const std::string kBases[] = {ReadFile(path), BuildMiniCbf(m)};
  const std::string sSize = "X-Binary-Size: " + std::to_string(ByteOffset(values).size());
  const std::string kMarker("\x0c\x1a\x04\xd5", 4);
  const std::string kHeaderEnd = "\r\n\r\n" + kMarker;
  const struct {
    const char* pcName;
    std::string sFrom, sTo;
  } kCases[] = {
      {"a blank after the \";\"", ";\r\n--CIF-BINARY-FORMAT-SECTION--", "; \r\n--CIF-BINARY-FORMAT-SECTION--"},
      {"an empty line between \";\" and the boundary", ";\r\n--CIF-BINARY-FORMAT-SECTION--",
       ";\r\n\r\n--CIF-BINARY-FORMAT-SECTION--"},
      {"a header ended by a line of blanks", kHeaderEnd, "\r\n   \r\n" + kMarker},
      {"a header ended by blanks and a tab", kHeaderEnd, "\r\n \t \r\n" + kMarker},
      {"\"_\" and \".\" in field names", "X-Binary-ID: 1\r\n", "X-Binary_ID.1: 1\r\nX_Detector.Name: x\r\n"},
      {"a size written with a plus sign", sSize, "X-Binary-Size: +" + sSize.substr(15)},
      {"the boundary text in a comment line", "# Pixel_size",
       "# --CIF-BINARY-FORMAT-SECTION--\r\n# Pixel_size"},
      {"the boundary text inside a comment", "# Pixel_size",
       "# Comment: --CIF-BINARY-FORMAT-SECTION-- here\r\n# Pixel_size"},
      {"LF and CR line ends in the header", "X-Binary-ID: 1\r\nX-Binary-Element-Type",
       "X-Binary-ID: 1\nX-Binary-Element-Type"},
      {"a CR line end in the header", "X-Binary-ID: 1\r\nX-Binary-Element-Type",
       "X-Binary-ID: 1\rX-Binary-Element-Type"},
      {"CR line ends around the boundary", ";\r\n--CIF-BINARY-FORMAT-SECTION--\r\n",
       ";\r--CIF-BINARY-FORMAT-SECTION--\r"},
  };
  for (const std::string& sBase : kBases) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.pcName) + (&sBase == &kBases[0] ? ", CBFlib's file" : ", mini-CBF"));
      std::string sFile = sBase;
      const size_t n = sFile.find(c.sFrom);
      ASSERT_NE(n, std::string::npos);
      sFile.replace(n, c.sFrom.size(), c.sTo);
      ASSERT_TRUE(WriteFile(path, sFile));
      const pomrix_test::CbflibDecode lib = pomrix_test::CbflibDecodeOf(path);
      ASSERT_EQ(lib.nStatus, 0);
      ASSERT_EQ(lib.values, values);
      ExpectReadAsWritten(path, values);
    }
  }
}

TEST_F(CbfTest, DigestOfALongSectionIsChecked) {
  // A frame whose section is many of the digest's pieces, hashed by the
  // worker while it is decoded: one-byte deltas with runs of 16 and 32-bit
  // ones.
  MiniCbf m;
  m.size1 = 2000;
  m.size2 = 1700;
  m.values.resize(static_cast<size_t>(m.size1) * m.size2);
  uint32_t u = 7;
  uint32_t v = 100;
  for (size_t i = 0; i < m.values.size(); ++i) {
    u = u * 1664525u + 1013904223u;
    const int nKind = static_cast<int>(u >> 28);
    const int32_t nDelta =
        nKind == 0 ? static_cast<int32_t>((u >> 12) % 20000) - 10000
                   : (nKind == 1 && (u & 0xf00) == 0 ? static_cast<int32_t>(u >> 2)
                                                     : static_cast<int32_t>((u >> 20) % 200) - 100);
    v += static_cast<uint32_t>(nDelta);
    m.values[i] = static_cast<int32_t>(v);
  }
  const std::string sData = ByteOffset(m.values);
  ASSERT_GT(sData.size(), 48 * CcbfFileMd5::kPieceBytes);
  const std::string sPlain = BuildMiniCbf(m);
  const size_t nData = sPlain.find(std::string("\x0c\x1a\x04\xd5", 4)) + 4;
  const std::string sSizeKey = "X-Binary-Size: " + std::to_string(sData.size()) + "\r\n";
  ASSERT_NE(sPlain.find(sSizeKey), std::string::npos);
  // The frame with the data's first nKeep bytes (the size announced with
  // them), the digest of sDigested, and the byte at nFlip (if any) changed.
  auto fnFrame = [&](size_t nKeep, const std::string& sDigested, size_t nFlip) {
    std::string sHead = sPlain.substr(0, nData);
    sHead.replace(sHead.find(sSizeKey), sSizeKey.size(),
                  "X-Binary-Size: " + std::to_string(nKeep) + "\r\n");
    sHead.insert(sHead.find("X-Binary-Number-of-Elements"),
                 "Content-MD5: " + Md5Base64(sDigested) + "\r\n");
    std::string sBody = sData.substr(0, nKeep);
    if (nFlip < sBody.size()) sBody[nFlip] = static_cast<char>(sBody[nFlip] ^ 0x04);
    return sHead + sBody + std::string(2048, '\0') +
           "\r\n--CIF-BINARY-FORMAT-SECTION----\r\n;\r\n\r\n";
  };
  const size_t kNone = std::string::npos;
  const std::string path = m_dir.file("long_0001.cbf");
  const std::string sMismatch = DigestMismatch(path);
  const std::string sShort = Damaged(path, "byte-offset", "data cut short");
  const size_t nCut = sData.size() - 70001;
  const struct {
    const char* pcName;
    std::string sFile;
    int nStat;
    const std::string* psOut;  // nullptr: the success message
  } kCases[] = {
      {"sound", fnFrame(sData.size(), sData, kNone), 0, nullptr},
      {"byte changed in the last piece", fnFrame(sData.size(), sData, sData.size() - 999), 1,
       &sMismatch},
      {"byte changed in the first piece", fnFrame(sData.size(), sData, 10), 1, &sMismatch},
      {"cut short, digest of the whole", fnFrame(nCut, sData, kNone), 1, &sMismatch},
      {"cut short, digest of the bytes kept", fnFrame(nCut, sData.substr(0, nCut), kNone), 1,
       &sShort},
  };
  for (const auto& c : kCases) {
    for (const char* pcType : {static_cast<const char*>(nullptr), "2"}) {
      SCOPED_TRACE(std::string(c.pcName) + (pcType ? ", 16-bit" : ", 32-bit"));
      ScopedEnv oType("POMRIX_CBF_PIXDATATYPE", pcType);
      ASSERT_TRUE(WriteFile(path, c.sFile));
      Cimage_header oHeader;
      Captured([&] { ASSERT_EQ(ReadCbfHeader(path, Cstring(path.c_str()), &oHeader), 0); });
      const ReadResult own = ReadPixels(path, oHeader);
      EXPECT_EQ(own.nStat, c.nStat);
      if (c.psOut) {
        EXPECT_EQ(own.sOut, *c.psOut);
      } else {
        EXPECT_EQ(own.sOut.rfind("INFO: Min, Max pixel values", 0), 0u) << own.sOut;
        if (pcType)
          EXPECT_TRUE(own.vec16 == FoldedCounts(m.values));
        else
          EXPECT_TRUE(own.vec32 == StoredCounts(m.values));
      }
    }
  }
}

// Damaged copies of a frame read through the image model: every copy
// either fails as an unreadable image with a message, or reads the pixels
// of the sound frame.
void ExpectEachDamageFailsOrReadsTheSame(const std::string& sGood, size_t nFrom, size_t nTo,
                                         const std::vector<char>& vecValues, const TempDir& dir) {
  const std::string path = dir.file("damaged_0001.cbf");
  ASSERT_TRUE(WriteFile(path, sGood));
  Cimage oGood;
  Captured([&] { ASSERT_EQ(oGood.nRead(Cstring(path.c_str())), 0); });
  const size_t nBytes = static_cast<size_t>(oGood.m_nDim[0]) * oGood.m_nDim[1] * 4;
  long nRefused = 0, nSame = 0;
  for (size_t nPos = nFrom; nPos < nTo; ++nPos) {
    for (char c : vecValues) {
      if (sGood[nPos] == c) continue;
      std::string sBad = sGood;
      sBad[nPos] = c;
      ASSERT_TRUE(WriteFile(path, sBad));
      Cimage oImage;
      int nStat = 0;
      std::string sOut = Captured([&] { nStat = oImage.nRead(Cstring(path.c_str())); });
      SCOPED_TRACE("byte " + std::to_string(nPos) + " as " + std::to_string(int(c)));
      if (nStat != 0) {
        ++nRefused;
        EXPECT_FALSE(oImage.bIsAvailable());
        EXPECT_NE(sOut.find("ERROR"), std::string::npos) << sOut;
      } else {
        ++nSame;
        ASSERT_EQ(oImage.m_nDim[0], oGood.m_nDim[0]);
        ASSERT_EQ(oImage.m_nDim[1], oGood.m_nDim[1]);
        ASSERT_EQ(oImage.nGetDataType(), oGood.nGetDataType());
        EXPECT_EQ(std::memcmp(oImage.m_The_Data.pv, oGood.m_The_Data.pv, nBytes), 0);
      }
    }
  }
  EXPECT_GT(nRefused, 0);
  std::printf("%ld damaged copies refused, %ld read as the sound frame\n", nRefused, nSame);
}

TEST_F(CbfTest, DamagedBinarySectionFramingIsAnUnreadableImage) {
  POMRIX_REQUIRE_FIXTURES();
  // Every byte of the boundary line and the MIME header of the small frame,
  // each replaced in turn by a letter, a NUL, a line end and a blank.
  const std::string sSmall = ReadFile(FixturePath("cbf_192.cbf"));
  const size_t nLine = sSmall.find("--CIF-BINARY-FORMAT-SECTION--");
  const size_t nMarker = sSmall.find(std::string("\x0c\x1a\x04\xd5", 4));
  ASSERT_NE(nLine, std::string::npos);
  ASSERT_NE(nMarker, std::string::npos);
  ExpectEachDamageFailsOrReadsTheSame(sSmall, nLine - 3, nMarker + 4, {'X', '\0', '\n', ' '},
                                      m_dir);
  // The boundary line and the size field of the large real frame.
  const std::string sTherm = UnpackedRealFrame(m_dir);
  ASSERT_FALSE(sTherm.empty());
  const std::string sLarge = ReadFile(sTherm);
  const size_t nLargeLine = sLarge.find("--CIF-BINARY-FORMAT-SECTION--");
  const size_t nSize = sLarge.find("X-Binary-Size: ");
  ExpectEachDamageFailsOrReadsTheSame(sLarge, nLargeLine, nLargeLine + 31, {'X'}, m_dir);
  ExpectEachDamageFailsOrReadsTheSame(sLarge, nSize + 20, nSize + 40, {'\n'}, m_dir);
}

TEST_F(CbfTest, HeaderTextPastTheFirst2048BytesIsRead) {
  // A long header puts the binary section's dimensions after the first
  // 2048 bytes: the text is read up to the end of that section's MIME
  // header.
  MiniCbf m;
  m.size1 = 4;
  m.size2 = 3;
  m.values.assign(12, 7);
  for (int i = 0; i < 80; ++i) m.comments += "# Comment line " + std::to_string(i) + " of a long header\r\n";
  std::string path = m_dir.file("long_0001.cbf");
  const std::string sFile = BuildMiniCbf(m);
  ASSERT_GT(sFile.find("X-Binary-Size-Fastest-Dimension"), 2048u);
  ASSERT_TRUE(WriteFile(path, sFile));
  Cimage oImage;
  int nStat = 0;
  std::string sOut = Captured([&] { nStat = oImage.nRead(Cstring(path.c_str())); });
  ASSERT_EQ(nStat, 0) << sOut;
  ASSERT_EQ(oImage.m_nDim[0], 4);
  ASSERT_EQ(oImage.m_nDim[1], 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ((oImage.*oImage.prfGetPixel)(x, y), 7.0f) << x << "," << y;
}

// ---- arrays of three dimensions, and the names in messages ---------------------

struct ArrayDims {
  size_t nFast, nMid, nSlow;
};

// Element i of array r of a frame written by WriteArrays below: pairs of
// equal counts (so that, as in real frames, NUL bytes in the data end the
// header text the reader takes from the first 2048 bytes), some flagged -1.
int32_t ArrayValue(size_t r, size_t i) {
  return (i / 2) % 41 == 3 ? -1 : static_cast<int32_t>((i / 2 * 7) % 3000 + 5000 * r);
}

// A frame of CBFlib's writer holding one array per entry of vecDims in the
// rows of "_array_data.data" (nSlow 0: two dimensions), in the
// compression given, with sHeader as its header contents.
bool WriteArrays(const std::string& path, const std::vector<ArrayDims>& vecDims,
                 unsigned int uiCompression, const std::string& sHeader = "\n# Wavelength 0.9795 A\n") {
  cbf_handle h = nullptr;
  if (cbf_make_handle(&h) != 0) return false;
  bool bOk = cbf_new_datablock(h, "image_1") == 0 && cbf_new_category(h, "array_data") == 0 &&
             cbf_new_column(h, "header_contents") == 0 && cbf_set_value(h, sHeader.c_str()) == 0 &&
             cbf_new_column(h, "data") == 0;
  for (size_t r = 0; bOk && r < vecDims.size(); ++r) {
    const ArrayDims& d = vecDims[r];
    std::vector<int32_t> vec(d.nFast * d.nMid * (d.nSlow > 0 ? d.nSlow : 1));
    for (size_t i = 0; i < vec.size(); ++i) vec[i] = ArrayValue(r, i);
    if (r > 0) bOk = cbf_new_row(h) == 0 && cbf_find_column(h, "data") == 0;
    bOk = bOk && cbf_set_integerarray_wdims_fs(h, uiCompression, static_cast<int>(r + 1), vec.data(),
                                               sizeof(int32_t), 1, vec.size(), "little_endian",
                                               d.nFast, d.nMid, d.nSlow, 0) == 0;
  }
  FILE* pFile = bOk ? std::fopen(path.c_str(), "wb+") : nullptr;
  bOk = pFile != nullptr && cbf_write_widefile(h, pFile, 1, CBF, MSG_DIGEST | MIME_HEADERS, 0) == 0;
  cbf_free_handle(h);
  return bOk;
}

// The first array of three dimensions reads as its planes one below the
// other, every element where it is stored, and the warning of a frame of
// several arrays names that size; in every compression (the packed ones
// predict from the rows and planes of the array).
TEST_F(CbfTest, ThreeDimensionalFirstArrayReadsAsItsPlanesOneBelowTheOther) {
  const unsigned int auiCompressions[] = {CBF_BYTE_OFFSET, CBF_NONE, CBF_CANONICAL, CBF_PACKED,
                                          CBF_PACKED_V2, CBF_NIBBLE_OFFSET};
  const std::string path = m_dir.file("panels_0001.cbf");
  for (unsigned int ui : auiCompressions) {
    for (const auto& vecDims : std::vector<std::vector<ArrayDims>>{
             {{20, 10, 3}, {20, 10, 0}, {8, 4, 2}}, {{20, 10, 3}}, {{7, 5, 1}, {3, 2, 0}}}) {
      SCOPED_TRACE(testing::Message() << "compression " << ui << ", " << vecDims.size()
                                      << " arrays, the first " << vecDims[0].nSlow << " deep");
      ASSERT_TRUE(WriteArrays(path, vecDims, ui));
      const ArrayDims& d = vecDims[0];
      const int nFast = static_cast<int>(d.nFast);
      const int nRows = static_cast<int>(d.nMid * std::max<size_t>(d.nSlow, 1));
      Cimage oImage;
      int nStat = -1;
      const std::string sOut = Captured([&] { nStat = oImage.nRead(Cstring(path.c_str())); });
      ASSERT_EQ(nStat, 0) << sOut;
      ASSERT_EQ(oImage.m_nDim[0], nFast);
      ASSERT_EQ(oImage.m_nDim[1], nRows);
      EXPECT_EQ(Raw(oImage.m_oHeader, "DODI_DETECTOR_DIMENSIONS"),
                std::to_string(nFast) + " " + std::to_string(nRows));
      for (int y = 0; y < nRows; ++y)
        for (int x = 0; x < nFast; ++x)
          ASSERT_EQ((oImage.*oImage.prfGetPixel)(x, y),
                    static_cast<float>(ArrayValue(0, static_cast<size_t>(y * nFast + x))))
              << x << " " << y;
      const std::string sWarning = "WARNING in cbfpomrix: file " + path + " holds " +
                                   std::to_string(vecDims.size()) +
                                   " arrays in _array_data.data; only the first (" +
                                   std::to_string(nFast) + " x " + std::to_string(nRows) +
                                   ") is shown!\n";
      EXPECT_EQ(sOut.find(sWarning) != std::string::npos, vecDims.size() > 1) << sOut;
      EXPECT_EQ(sOut.find("ERROR"), std::string::npos) << sOut;
    }
  }
}

// The planes of a three-dimensional array that would make more pixels than
// an image holds are refused when the header is read; a header whose rows
// are not those of the array's planes does not match it.
TEST_F(CbfTest, ThreeDimensionalArraysBeyondTheImageLimitAreRefused) {
  const std::string path = m_dir.file("deep_0001.cbf");
  const struct {
    const char* pcThird;
    bool bRefused;
  } kCases[] = {{"5000", false}, {"536870912", true}, {"2147483647", true}, {"1", false},
                {"0", false},    {"-3", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pcThird);
    std::string sText = DimsText(20, 10, "");
    sText.insert(sText.size() - 2, std::string("X-Binary-Size-Third-Dimension: ") + c.pcThird + "\r\n");
    ASSERT_TRUE(WriteFile(path, PaddedText(sText)));
    Cimage_header oHeader;
    int nStat = -1;
    const std::string sOut = Captured([&] { nStat = ReadCbfHeader(path, Cstring(path.c_str()), &oHeader); });
    if (c.bRefused) {
      EXPECT_EQ(nStat, 1);
      EXPECT_NE(sOut.find("ERROR in nReadCBFHeader: the array of " + path + ", 20 x 10 x " +
                          c.pcThird + " elements, holds more than the 1073741824 pixels an image"
                          " may hold!\n"),
                std::string::npos)
          << sOut;
      EXPECT_EQ(Raw(oHeader, "SIZE2"), "<absent>");
    } else {
      EXPECT_EQ(nStat, 0) << sOut;
      const long long llThird = std::atoll(c.pcThird);
      EXPECT_EQ(Raw(oHeader, "SIZE2"), std::to_string(llThird > 1 ? 10 * llThird : 10));
    }
  }
  // The header given the first plane's size only: no match for the array.
  ASSERT_TRUE(WriteArrays(path, {{20, 10, 3}}, CBF_BYTE_OFFSET));
  Cimage_header oHeader;
  Captured([&] { ASSERT_EQ(ReadCbfHeader(path, Cstring(path.c_str()), &oHeader), 0); });
  EXPECT_EQ(Raw(oHeader, "SIZE2"), "30");
  oHeader.nReplaceValue(Cstring("SIZE2"), 10);
  std::vector<int32_t> vec(20 * 10, 0x5a5a5a5a);
  int nStat = 0;
  const std::string sOut = Captured([&] { nStat = nReadCBFData(Cstring(path.c_str()), vec.data(), &oHeader); });
  EXPECT_NE(nStat, 0);
  EXPECT_NE(sOut.find("ERROR in cbfpomrix: image dimensions do NOT match!\n"), std::string::npos) << sOut;
  for (int32_t v : vec) ASSERT_EQ(v, 0x5a5a5a5a);
}

// An image read from a stream or a compressed file is read from a
// temporary copy; the reader's messages (CBFlib's through the line that
// counts those not shown among them) name the image as it was given,
// never the copy, which is gone when the run ends.
TEST_F(CbfTest, MessagesNameTheImageAsGiven) {
  TempDir oTmp;
  ScopedEnv oTmpDir("TMPDIR", oTmp.path().c_str());
  const std::string sPanels = m_dir.file("panels.cbf");
  ASSERT_TRUE(WriteArrays(sPanels, {{20, 10, 3}, {20, 10, 0}}, CBF_BYTE_OFFSET));
  // A section whose digest does not match: one count changed.
  const std::string sBad = m_dir.file("bad.cbf");
  {
    ASSERT_TRUE(WriteArrays(sBad, {{20, 10, 0}}, CBF_BYTE_OFFSET));
    std::string sFile = ReadFile(sBad);
    const size_t nData = sFile.find("\x0c\x1a\x04\xd5");
    ASSERT_NE(nData, std::string::npos);
    sFile[nData + 10] = static_cast<char>(sFile[nData + 10] ^ 1);
    ASSERT_TRUE(WriteFile(sBad, sFile));
  }
  // CBFlib's message for each of 300 invalid bytes: past the first 100
  // lines, one line counts the rest.
  const std::string sNoisy = m_dir.file("noisy.cbf");
  ASSERT_TRUE(WriteArrays(sNoisy, {{20, 10, 0}}, CBF_BYTE_OFFSET,
                          "\n# Wavelength 0.9795 A\n# " + std::string(300, '\x01') + "\n"));
  const struct {
    std::string sPath;
    const char* pcMessage;  // after the name
    bool bStderr;
  } kFrames[] = {
      {sPanels, " holds 2 arrays in _array_data.data; only the first (20 x 30) is shown!", false},
      {sBad, "!", false},  // "binary section digest does not match in file NAME!"
      {sNoisy, " not shown", true},
  };
  for (const auto& f : kFrames) {
    const std::string sBytes = ReadFile(f.sPath);
    std::string sPacked;
    ASSERT_EQ(0, pomrix_test::RunProgram({"gzip", "-c", f.sPath}, &sPacked));
    for (const char* pcKind : {"file", "gz", "pipe", "/dev/stdin"}) {
      SCOPED_TRACE(f.sPath + ", " + pcKind);
      const std::string sKind = pcKind;
      std::unique_ptr<pomrix_test::StreamFeed> poFeed;
      std::unique_ptr<pomrix_test::ScopedStdin> poStdin;
      std::string sName = f.sPath;
      if (sKind == "gz") {
        sName = f.sPath + ".gz";
        ASSERT_TRUE(WriteFile(sName, sPacked));
      } else if (sKind == "pipe") {
        poFeed.reset(new pomrix_test::StreamFeed(pomrix_test::StreamFeed::kPipe, m_dir.path(), sBytes));
        sName = poFeed->path();
      } else if (sKind == "/dev/stdin") {
        poStdin.reset(new pomrix_test::ScopedStdin(pomrix_test::ScopedStdin::kPipe, m_dir.path(), sBytes));
        ASSERT_TRUE(poStdin->ok());
        sName = sKind;
      }
      Cimage oImage;
      testing::internal::CaptureStderr();
      const std::string sOut = Captured([&] { oImage.nRead(Cstring(sName.c_str())); });
      const std::string sErr = testing::internal::GetCapturedStderr();
      const std::string& sWhere = f.bStderr ? sErr : sOut;
      EXPECT_NE(sWhere.find(sName + f.pcMessage), std::string::npos) << sWhere;
      // No message of the reader or of CBFlib's parse names the copy.
      std::string sLine;
      for (const std::string& sText : {sOut, sErr}) {
        for (size_t n = 0; n < sText.size(); n += sLine.size() + 1) {
          sLine = sText.substr(n, sText.find('\n', n) - n);
          if (sLine.find("cbfpomrix") != std::string::npos || sLine.find("CBFlib") != std::string::npos) {
            EXPECT_EQ(sLine.find(oTmp.path()), std::string::npos) << sLine;
          }
        }
      }
    }
  }
}

}  // namespace
