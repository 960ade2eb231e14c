// MedOptics header from the file size: the three known sizes, files of any
// other size, and images read through recognition.

#include "medoptics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Cimage.h"
#include "Cimage_header.h"
#include "test_support.h"

using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;

namespace {

// Checks that a MedOptics header can be derived from nothing but the byte count and the file name,
// since the images carry no header text of their own. Sparse files of chosen lengths are made in
// the fixture's temporary directory. They are then either handed straight to the header reader,
// with its printed output captured, or opened as a Cimage so that recognition has to choose the
// reader. The keyword map is compared as a whole in the direct tests, while the image test looks
// up single keywords and pixels.
std::string V(const Cimage_header& oHeader, const char* pcKeyword) {
  auto it = oHeader.m_oKeywords.find(Cstring(pcKeyword));
  return it == oHeader.m_oKeywords.end() ? "<absent>" : it->second.string();
}

// Copies the keywords into plain strings so that one EXPECT_EQ compares the complete set; a
// surplus keyword fails just as a missing or changed one does.
std::map<std::string, std::string> Map(const Cimage_header& oHeader) {
  std::map<std::string, std::string> o;
  for (const auto& e : oHeader.m_oKeywords) o[e.first.string()] = e.second.string();
  return o;
}

// A sparse file of lSize bytes starting with the given little-endian words.
bool bMakeFile(const std::string& sPath, long lSize, const std::vector<uint16_t>& vecPixels) {
  // O_TRUNC matters because the tests reuse a path for several sizes: words from the previous
  // round must not survive into the next file.
  int nFd = ::open(sPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (nFd < 0) return false;
  // Sets the exact length without writing data; the extended part reads as zeros, which keeps even
  // the 45 MB case cheap.
  bool bOk = ::ftruncate(nFd, lSize) == 0;
  std::string s;
  for (uint16_t u : vecPixels) {
    // Low byte first, whatever the host order: 258 (0x0102) becomes the bytes 02 01.
    s += static_cast<char>(u & 0xff);
    s += static_cast<char>(u >> 8);
  }
  if (!s.empty())
    bOk = bOk && ::pwrite(nFd, s.data(), s.size(), 0) == static_cast<ssize_t>(s.size());
  ::close(nFd);
  return bOk;
}

// One known size with the results expected for it. The strings are compared exactly, so their
// leading blanks and digit counts matter.
struct SizeCase {
  long lFileSize;
  int nSize1, nSize2;
  const char* pcDetectorSize;
  const char* pcSpatial;
};

// The first two sizes are the pixel data plus 10 bytes (512 * 512 * 2 + 10 = 524298); the third is
// exactly 4968 * 4608 * 2. The detector size is 0.1 per pixel, and 496.79999 is 496.8 in single
// precision. The spatial values start with half of each dimension.
const SizeCase kSizes[] = {
    {524298L, 512, 512, " 51.20000  51.20000", " 256.00000  256.00000 0.10000 0.10000"},
    {2097162L, 1024, 1024, " 102.40000  102.40000", " 512.00000  512.00000 0.10000 0.10000"},
    {45785088L, 4968, 4608, " 496.79999  460.79999", " 2484.00000  2304.00000 0.10000 0.10000"},
};

// GoogleTest builds a new fixture for each test, so files are shared between the rounds of one
// test but not between tests.
class MedOpticsTest : public ::testing::Test {
 protected:
  // Calls the header reader directly, without recognition, and returns its status, 0 meaning
  // success. Whatever it printed replaces the contents of psOut.
  int Read(const std::string& sPath, Cimage_header* poHeader, std::string* psOut) {
    ::testing::internal::CaptureStdout();
    int nStat = nReadMedOpticsHeader(nullptr, Cstring(sPath.c_str()), nullptr, poHeader);
    *psOut = ::testing::internal::GetCapturedStdout();
    return nStat;
  }
  TempDir m_oDir;
};

// Each known size gives its dimensions and the whole keyword block; two
// files of one size differ only in the scan keywords.
TEST_F(MedOpticsTest, KnownSizes) {
  for (const SizeCase& c : kSizes) {
    SCOPED_TRACE(c.lFileSize);
    const std::string sDim1 = std::to_string(c.nSize1), sDim2 = std::to_string(c.nSize2);
    const std::map<std::string, std::string> oExpected = {
        {"ORIGINAL_IMAGE_FORMAT", "Medoptics"},
        {"TYPE", "mad"},
        {"DIM", "2"},
        {"SIZE1", sDim1},
        {"SIZE2", sDim2},
        {"Data_type", "unsigned short int"},
        {"VIZIZEVOR_ORIENTATION", "-X+Y"},
        {"BYTE_ORDER", "little_endian"},
        {"SATURATED_VALUE", "65535"},
        {"DETECTOR_NUMBER", "1"},
        {"DETECTOR_NAMES", "MEDOPT_"},
        {"MEDOPT_DETECTOR_DIMENSIONS", sDim1 + " " + sDim2},
        {"MEDOPT_DETECTOR_SIZE", c.pcDetectorSize},
        {"MEDOPT_DETECTOR_DESCRIPTION", "MedOptics conversion"},
        {"MEDOPT_DETECTOR_VECTORS", "1 0 0 0 1 0"},
        {"MEDOPT_GONIO_NUM_VALUES", "6"},
        {"MEDOPT_GONIO_UNITS", "deg deg deg mm mm mm"},
        {"MEDOPT_GONIO_NAMES", "RotZ RotX/Swing RotY TransX TransY TransZ/Dist"},
        {"MEDOPT_GONIO_VECTORS", "0 0 1 -1 0 0 0 1 0 1 0 0 0 1 0 0 0 -1"},
        {"MEDOPT_GONIO_VALUES", "0.000 0.000 0.000 0.000 0.000  100.000"},
        {"MEDOPT_NONUNF_TYPE", "None"},
        {"MEDOPT_SPATIAL_DISTORTION_TYPE", "Simple_spatial"},
        {"MEDOPT_SPATIAL_DISTORTION_INFO", c.pcSpatial},
        {"MEDOPT_SPATIAL_DISTORTION_VECTORS", "1 0 0 -1"},
        {"SOURCE_WAVELENGTH", " 1.0000  1.5418"},
        {"SOURCE_POLARZ", "0.50 1 0 0"},
        {"SOURCE_SPECTRAL_DISPERSION", "0.0002 0.0002"},
        {"SOURCE_CROSSFIRE", "0.0002 0.0002 0.0 0.0"},
        {"SOURCE_SIZE", "0.0 0.0 0.0 0.0"},
        {"SOURCE_VECTORS", "0 0 1 0 1 0 1 0 0"},
        {"SOURCE_VALUES", "0 0"},
        {"CRYSTAL_GONIO_NUM_VALUES", "3"},
        {"CRYSTAL_GONIO_NAMES", "Omega Chi Phi"},
        {"CRYSTAL_GONIO_UNITS", "deg deg deg"},
        {"CRYSTAL_GONIO_VECTORS", "1 0 0 0 0 1 1 0 0"},
        {"CRYSTAL_GONIO_VALUES", "0.000 0.000 0.000"},
        {"CRYSTAL_GONIO_DESCRIPTION", "Single w/2-arc goniometer head"},
        {"ROTATION", "0.000  1.000  1.000  10.000  1.000 0.000 0.000 0.000 0.000 0.000"},
        {"SCAN_ROTATION", "0.000  1.000  1.000  10.000  1.000 0.000 0.000 0.000 0.000 0.000"},
        {"ROTATION_AXIS_NAME", "Phi"},
        {"SCAN_ROTATION_AXIS_NAME", "Phi"},
        {"ROTATION_VECTOR", " 1.0000 0.0000 0.0000"},
        {"SCAN_ROTATION_VECTOR", " 1.0000 0.0000 0.0000"},
        {"SCAN_TEMPLATE", m_oDir.path() + "/ccd_???.img"},
        {"SCAN_SEQ_INFO", "17 1 0"},
    };
    std::string sPath = m_oDir.file("ccd_017.img");
    ASSERT_TRUE(bMakeFile(sPath, c.lFileSize, {}));
    Cimage_header oHeader;
    std::string sOut;
    EXPECT_EQ(Read(sPath, &oHeader, &sOut), 0);
    // A successful read prints nothing.
    EXPECT_EQ(sOut, "");
    EXPECT_EQ(Map(oHeader), oExpected);

    std::string sOther = m_oDir.file("ccd_203.img");
    // Nonzero pixels here show that the contents do not influence the header.
    ASSERT_TRUE(bMakeFile(sOther, c.lFileSize, {7, 8, 9}));
    Cimage_header oOther;
    EXPECT_EQ(Read(sOther, &oOther, &sOut), 0);
    std::map<std::string, std::string> oOtherExpected = oExpected;
    oOtherExpected["SCAN_TEMPLATE"] = m_oDir.path() + "/ccd_???.img";
    oOtherExpected["SCAN_SEQ_INFO"] = "203 1 0";
    EXPECT_EQ(Map(oOther), oOtherExpected);
  }
}

// A file of any other size has no known dimensions and fails.
TEST_F(MedOpticsTest, OtherSizesFail) {
  // Besides tiny files, these lie one byte off a known size, so a match by range or rounding would
  // be caught.
  for (long lSize : {0L, 10L, 524297L, 524299L, 2097161L, 45785089L, -1L}) {
    SCOPED_TRACE(lSize);
    std::string sPath = m_oDir.file("odd_001.img");
    ::unlink(sPath.c_str());
    // For -1 the file left by the previous round has just been unlinked, so the reader meets a
    // missing path and reports the size as -1.
    if (lSize >= 0) {
      ASSERT_TRUE(bMakeFile(sPath, lSize, {}));  // -1: no file at all
    }
    Cimage_header oHeader;
    std::string sOut;
    EXPECT_NE(Read(sPath, &oHeader, &sOut), 0);
    // A failed read must leave the header untouched, with no partial keyword block.
    EXPECT_TRUE(oHeader.m_oKeywords.empty());
    EXPECT_EQ(sOut,
              "ERROR with filesize (" + std::to_string(lSize) + ") in nReadMedOpticsHeader!\n\n");
  }
}

// Recognition picks the reader by the file size and the image model reads
// SIZE1 x SIZE2 little-endian words from the first byte.
TEST_F(MedOpticsTest, ImagesReadThroughRecognition) {
  // Held until the test ends, so the settings cover every image opened in the loop below.
  std::vector<std::unique_ptr<ScopedEnv>> vecEnv;
  for (const char* pc :
       {"SIZE1", "SIZE2", "Data_type", "BYTE_ORDER", "COMPRESSION", "DETECTOR_NAMES",
        "SATURATED_VALUE", "SCAN_TEMPLATE", "ROTATION", "KORVA_COMPRESSION_RATIO", "BitmapSize",
        "HEADER_BYTES", "OSC_START", "OSC_RANGE", "PHIST", "PHIINC", "CRYSTAL_GONIO_NUM_SHADOWS"})
    vecEnv.emplace_back(new ScopedEnv(pc, nullptr));
  // 258 would read as 513 with its bytes swapped, 40000 would turn negative as a signed word, and
  // 65535 is the saturated value itself. All are exact as floats.
  const std::vector<uint16_t> vecPixels = {1, 258, 40000, 65535, 12};
  for (const SizeCase& c : kSizes) {
    SCOPED_TRACE(c.lFileSize);
    std::string sPath = m_oDir.file("ccd_005.img");
    ASSERT_TRUE(bMakeFile(sPath, c.lFileSize, vecPixels));
    ::testing::internal::CaptureStdout();
    Cimage oImage{Cstring(sPath.c_str())};
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(oImage.bIsAvailable());
    EXPECT_EQ(V(oImage.m_oHeader, "DETECTOR_NAMES"), "MEDOPT_");
    EXPECT_EQ(V(oImage.m_oHeader, "MEDOPT_DETECTOR_SIZE"), c.pcDetectorSize);
    int nDim0 = 0, nDim1 = 0;
    oImage.nGetDimensions(&nDim0, &nDim1);
    EXPECT_EQ(nDim0, c.nSize1);
    EXPECT_EQ(nDim1, c.nSize2);
    for (size_t i = 0; i < vecPixels.size(); ++i)
      EXPECT_EQ((oImage.*oImage.prfGetPixel)(static_cast<int>(i), 0),
                static_cast<float>(vecPixels[i]))
          << i;
    // The last pixel lies in the unwritten part of the file and so reads 0; for 512 x 512 it
    // occupies bytes 524286 and 524287, ahead of the 10 extra bytes.
    EXPECT_EQ((oImage.*oImage.prfGetPixel)(c.nSize1 - 1, c.nSize2 - 1), 0.0f);
  }
}

}  // namespace
