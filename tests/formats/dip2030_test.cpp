// DIP2030 header from the file size and the trailer: both plate sizes,
// trailers in both byte orders, the oscillation axes, the pixel coding, a
// trailer cut short, and whole frames read through recognition.

#include "dip2030.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Cimage.h"
#include "Cimage_header.h"
#include "dskio.h"
#include "test_support.h"

using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;
using pomrix_test::WriteFile;

namespace {

const long kSize3000 = 18001024L;
const long kSize4000 = 32001024L;

// Trailer offsets of the fields used here.
enum : size_t {
  kDtype = 12,
  kPixelsize = 16,
  kPixelsize2 = 20,
  kComment = 40,
  kLamda = 120,
  kCdist = 124,
  kIpx = 164,
  kIpy = 168,
  kExposure = 172,
  kPhi1 = 192,
  kPhi2 = 196,
  kRepet = 204,
  kOscAxis = 208,
  kGOmega = 212,
  kGKappa = 216,
  kGPhi = 220,
  kSecondPart = 384,
};

// A trailer built byte by byte in either byte order.
class Trailer {
 public:
  explicit Trailer(bool bBig) : m_bBig(bBig), m_sBytes(1024, '\0') {}
  void Put(size_t nOffset, int32_t nValue) {
    uint32_t u;
    std::memcpy(&u, &nValue, 4);
    PutWord(nOffset, u);
  }
  void PutF(size_t nOffset, float fValue) {
    uint32_t u;
    std::memcpy(&u, &fValue, 4);
    PutWord(nOffset, u);
  }
  void PutText(size_t nOffset, const std::string& s) { m_sBytes.replace(nOffset, s.size(), s); }
  const std::string& Bytes() const { return m_sBytes; }

 private:
  void PutWord(size_t nOffset, uint32_t u) {
    for (int i = 0; i < 4; ++i) {
      int nShift = m_bBig ? 8 * (3 - i) : 8 * i;
      m_sBytes[nOffset + i] = static_cast<char>((u >> nShift) & 0xff);
    }
  }
  bool m_bBig;
  std::string m_sBytes;
};

Trailer oTypical(bool bBig) {
  Trailer t(bBig);
  t.PutText(0, "DIP2");
  t.Put(kDtype, 21);
  t.Put(kPixelsize, 100);
  t.Put(kPixelsize2, 100);
  t.PutText(kComment, "lysozyme test");
  t.PutF(kLamda, 1.5418f);
  t.PutF(kCdist, 150.5f);
  t.Put(kIpx, 1500);
  t.Put(kIpy, 1510);
  t.PutF(kExposure, 60.0f);
  t.PutF(kPhi1, 10.0f);
  t.PutF(kPhi2, 11.5f);
  t.Put(kRepet, 2);
  t.Put(kOscAxis, 0);
  t.PutF(kGOmega, 1.5f);
  t.PutF(kGKappa, -2.0f);
  t.PutF(kGPhi, 30.0f);
  t.Put(kSecondPart, 12345);  // second part: read and not used
  return t;
}

std::string V(const Cimage_header& oHeader, const char* pcKeyword) {
  auto it = oHeader.m_oKeywords.find(Cstring(pcKeyword));
  return it == oHeader.m_oKeywords.end() ? "<absent>" : it->second.string();
}

std::map<std::string, std::string> Map(const Cimage_header& oHeader) {
  std::map<std::string, std::string> o;
  for (const auto& e : oHeader.m_oKeywords) o[e.first.string()] = e.second.string();
  return o;
}

// A sparse frame of lFileSize bytes: the given first pixels (big-endian
// words) and the trailer in the last 1024 bytes.
bool bMakeFrame(const std::string& sPath, long lFileSize, const std::vector<uint16_t>& vecPixels,
                const std::string& sTrailer) {
  int nFd = ::open(sPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (nFd < 0) return false;
  bool bOk = ::ftruncate(nFd, lFileSize) == 0;
  std::string sPixels;
  for (uint16_t u : vecPixels) {
    sPixels += static_cast<char>(u >> 8);
    sPixels += static_cast<char>(u & 0xff);
  }
  bOk = bOk &&
        ::pwrite(nFd, sPixels.data(), sPixels.size(), 0) == static_cast<ssize_t>(sPixels.size());
  bOk = bOk && ::pwrite(nFd, sTrailer.data(), sTrailer.size(), lFileSize - 1024) ==
                   static_cast<ssize_t>(sTrailer.size());
  ::close(nFd);
  return bOk;
}

class DIP2030Test : public ::testing::Test {
 protected:
  // Reads a trailer from the start of a file holding sBytes.
  int ReadTrailer(const std::string& sBytes, Cimage_header* poHeader, std::string* psOut) {
    std::string sPath = m_oDir.file("trailer.bin");
    EXPECT_TRUE(WriteFile(sPath, sBytes));
    int nUnit = 3, nLen = static_cast<int>(sPath.size()), nStat = 0;
    dskbor(&nUnit, sPath.c_str(), &nLen, &nStat);
    EXPECT_EQ(nStat, 0);
    ::testing::internal::CaptureStdout();
    int nRet = nReadDIP2030Trailer(nUnit, poHeader);
    *psOut = ::testing::internal::GetCapturedStdout();
    dskbcr(&nUnit, &nStat);
    return nRet;
  }

  // The header as the size alone gives it, for a plate of nSize pixels.
  std::map<std::string, std::string> Defaults(int nSize) {
    std::string sN = std::to_string(nSize);
    std::string sMM = nSize == 3000 ? " 300.00000" : " 400.00000";
    std::string sHalf = nSize == 3000 ? " 1500.00000" : " 2000.00000";
    return {
        {"ORIGINAL_IMAGE_FORMAT", "DIP"},
        {"TYPE", "mad"},
        {"DIM", "2"},
        {"SIZE1", sN},
        {"SIZE2", sN},
        {"Data_type", "unsigned short int"},
        {"VIZIZEVOR_ORIENTATION", "-X+Y"},
        {"BYTE_ORDER", "big_endian"},
        {"SATURATED_VALUE", "500000"},
        {"DETECTOR_NUMBER", "1"},
        {"DETECTOR_NAMES", "DIP2030_"},
        {"DIP2030_DETECTOR_DIMENSIONS", sN + " " + sN},
        {"DIP2030_DETECTOR_SIZE", sMM + " " + sMM},
        {"DIP2030_DETECTOR_DESCRIPTION", "DIP2030 conversion"},
        {"DIP2030_DETECTOR_VECTORS", "1 0 0 0 1 0"},
        {"DIP2030_GONIO_NUM_VALUES", "6"},
        {"DIP2030_GONIO_UNITS", "deg deg deg mm mm mm"},
        {"DIP2030_GONIO_NAMES", "RotZ RotX/Swing RotY TransX TransY TransZ/Dist"},
        {"DIP2030_GONIO_VECTORS", "0 0 1 -1 0 0 0 1 0 1 0 0 0 1 0 0 0 -1"},
        {"DIP2030_GONIO_VALUES", "0.000 0.000 0.000 0.000 0.000  100.000"},
        {"DIP2030_NONUNF_TYPE", "None"},
        {"DIP2030_SPATIAL_DISTORTION_TYPE", "Simple_spatial"},
        {"DIP2030_SPATIAL_DISTORTION_INFO", sHalf + " " + sHalf + " 0.10000 0.10000"},
        {"DIP2030_SPATIAL_DISTORTION_VECTORS", "1 0 0 -1"},
        {"SOURCE_WAVELENGTH", " 1.0000  1.5418"},
        {"SOURCE_POLARZ", "0.50 1 0 0"},
        {"SOURCE_SPECTRAL_DISPERSION", "0.0002 0.0002"},
        {"SOURCE_CROSSFIRE", "0.0002 0.0002 0.0 0.0"},
        {"SOURCE_SIZE", "0.0 0.0 0.0 0.0"},
        {"SOURCE_VECTORS", "0 0 1 0 1 0 1 0 0"},
        {"SOURCE_VALUES", "0 0"},
        {"CRYSTAL_GONIO_NUM_VALUES", "3"},
        {"CRYSTAL_GONIO_NAMES", "Omega Kappa Phi"},
        {"CRYSTAL_GONIO_UNITS", "deg deg deg"},
        {"CRYSTAL_GONIO_VECTORS",
         " 1.0000 0.0000 0.0000 -0.6428 0.0000 0.7660  1.0000 0.0000 0.0000"},
        {"CRYSTAL_GONIO_VALUES", "0.000 0.000 0.000"},
        {"CRYSTAL_GONIO_DESCRIPTION", "Single w/2-arc goniometer head"},
        {"ROTATION", "0.000  1.000  1.000  300.000  1.000 0.000 0.000 0.000 0.000 0.000"},
        {"SCAN_ROTATION", "0.000  1.000  1.000  300.000  1.000 0.000 0.000 0.000 0.000 0.000"},
        {"ROTATION_AXIS_NAME", "Phi"},
        {"SCAN_ROTATION_AXIS_NAME", "Phi"},
        {"ROTATION_VECTOR", " 1.0000 0.0000 0.0000"},
        {"SCAN_ROTATION_VECTOR", " 1.0000 0.0000 0.0000"},
        {"SCAN_TEMPLATE", m_oDir.path() + "/plate_???.dip"},
        {"SCAN_SEQ_INFO", "42 1 0"},
    };
  }

  // What the typical trailer replaces.
  static void vApplyTypicalTrailer(std::map<std::string, std::string>* poMap) {
    std::map<std::string, std::string>& o = *poMap;
    o["DIP2030_TRAILER"] = "1";
    o["DIP2030_Compression"] = " 8.0000";
    o["DIP2030_SPATIAL_DISTORTION_INFO"] = " 1500.00000  1510.00000 0.10000 0.10000";
    o["SOURCE_WAVELENGTH"] = " 1.0000  1.5418";
    o["DIP2030_GONIO_VALUES"] = "0.000 0.000 0.000 0.000 0.000  150.500";
    o["ROTATION"] = " 10.000  11.500  1.500  60.000  2.000 0.000 0.000 0.000 0.000 0.000";
    o["SCAN_ROTATION"] = o["ROTATION"];
    o["COMMENT"] = "lysozyme test";
    o["CRYSTAL_GONIO_VALUES"] = " 1.500  -2.000  30.000";
  }

  TempDir m_oDir;
};

// The file size alone gives the plate size; any other size is refused.
TEST_F(DIP2030Test, HeaderFromFileSize) {
  const std::string sName = m_oDir.file("plate_042.dip");
  struct Case {
    long lSize;
    int nPixels;  // 0: refused
  } aCases[] = {
      {kSize3000, 3000}, {kSize4000, 4000}, {kSize3000 - 1, 0}, {kSize4000 + 1, 0}, {0, 0},
      {-1, 0},           {2097162L, 0}};
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.lSize);
    Cimage_header oHeader;
    ::testing::internal::CaptureStdout();
    int nStat = nReadDIP2030Header(nullptr, c.lSize, Cstring(sName.c_str()), nullptr, &oHeader);
    std::string sOut = ::testing::internal::GetCapturedStdout();
    if (c.nPixels == 0) {
      EXPECT_EQ(nStat, -1);
      EXPECT_TRUE(oHeader.m_oKeywords.empty());
      EXPECT_EQ(sOut,
                "ERROR with filesize (" + std::to_string(c.lSize) + ") in nReadDIP20??Header!\n\n");
    } else {
      EXPECT_EQ(nStat, 0);
      EXPECT_EQ(sOut, "");
      EXPECT_EQ(Map(oHeader), Defaults(c.nPixels));
    }
  }
}

// The pixel size tells the trailer's byte order: both orders give the same
// keywords.
TEST_F(DIP2030Test, TrailerInBothByteOrders) {
  for (bool bBig : {false, true}) {
    SCOPED_TRACE(bBig ? "big-endian trailer" : "little-endian trailer");
    Cimage_header oHeader;
    ASSERT_EQ(nReadDIP2030Header(nullptr, kSize3000, Cstring(m_oDir.file("plate_042.dip").c_str()),
                                 nullptr, &oHeader),
              0);
    std::string sOut;
    EXPECT_EQ(ReadTrailer(oTypical(bBig).Bytes(), &oHeader, &sOut), 0);
    EXPECT_EQ(sOut, "");
    std::map<std::string, std::string> oExpected = Defaults(3000);
    vApplyTypicalTrailer(&oExpected);
    EXPECT_EQ(Map(oHeader), oExpected);
  }
}

// Oscillation about -omega turns the rotation and omega vectors; kappa is
// reported and changes nothing.
TEST_F(DIP2030Test, OscillationAxes) {
  const std::string sPlus = " 1.0000 0.0000 0.0000";
  const std::string sMinus = " -1.0000 0.0000 0.0000";
  const std::string sCrystal = "-0.6428 0.0000 0.7660  1.0000 0.0000 0.0000";
  struct Case {
    int nAxis;
    bool bMinus;
    bool bWarning;
  } aCases[] = {{0, false, false}, {1, true, false}, {2, false, true}, {3, false, false}};
  for (bool bBig : {false, true}) {
    for (const Case& c : aCases) {
      SCOPED_TRACE(testing::Message() << "axis " << c.nAxis << " big " << bBig);
      Trailer t = oTypical(bBig);
      t.Put(kOscAxis, c.nAxis);
      Cimage_header oHeader;
      nReadDIP2030Header(nullptr, kSize4000, Cstring("plate_001.dip"), nullptr, &oHeader);
      std::string sOut;
      EXPECT_EQ(ReadTrailer(t.Bytes(), &oHeader, &sOut), 0);
      const std::string& sVector = c.bMinus ? sMinus : sPlus;
      EXPECT_EQ(V(oHeader, "ROTATION_VECTOR"), sVector);
      EXPECT_EQ(V(oHeader, "SCAN_ROTATION_VECTOR"), sVector);
      EXPECT_EQ(V(oHeader, "CRYSTAL_GONIO_VECTORS"), sVector + " " + sCrystal);
      EXPECT_EQ(V(oHeader, "ROTATION_AXIS_NAME"), "Phi");
      EXPECT_EQ(sOut == "WARNING! oscillation axis appears to be unsupported KAPPA!\n", c.bWarning)
          << sOut;
    }
  }
}

// The pixel coding gives the factor of the values whose top bit is set.
TEST_F(DIP2030Test, CompressionFactorFromPixelCoding) {
  struct Case {
    int nDtype;
    const char* pcFactor;
    const char* pcOut;
  } aCases[] = {{0, " 8.0000", ""},
                {21, " 8.0000", ""},
                {5, " 5.0000", "WARNING!!  DIP2030 dtype is: 5.  Please contact NQS!\n\n"},
                {-1, " 5.0000", "WARNING!!  DIP2030 dtype is: -1.  Please contact NQS!\n\n"}};
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.nDtype);
    Trailer t = oTypical(true);
    t.Put(kDtype, c.nDtype);
    Cimage_header oHeader;
    std::string sOut;
    EXPECT_EQ(ReadTrailer(t.Bytes(), &oHeader, &sOut), 0);
    EXPECT_EQ(V(oHeader, "DIP2030_Compression"), c.pcFactor);
    EXPECT_EQ(sOut, c.pcOut);
  }
}

// A trailer cut short marks the trailer as read, reports the error and
// leaves the defaults.
TEST_F(DIP2030Test, ShortTrailerKeepsDefaults) {
  for (size_t nBytes : {size_t{0}, size_t{600}, size_t{1023}}) {
    SCOPED_TRACE(nBytes);
    Cimage_header oHeader;
    nReadDIP2030Header(nullptr, kSize3000, Cstring(m_oDir.file("plate_042.dip").c_str()), nullptr,
                       &oHeader);
    std::string sOut;
    int nStat = ReadTrailer(oTypical(true).Bytes().substr(0, nBytes), &oHeader, &sOut);
    EXPECT_EQ(nStat, nBytes == 0 ? -1 : static_cast<int>(nBytes));
    EXPECT_EQ(sOut, "ERROR reading DIP2030 trailer.\n");
    std::map<std::string, std::string> oExpected = Defaults(3000);
    oExpected["DIP2030_TRAILER"] = "1";
    EXPECT_EQ(Map(oHeader), oExpected);
  }
}

// Whole frames of both sizes, as sparse files, read through recognition:
// the trailer is applied and the pixels are read as stored.
TEST_F(DIP2030Test, FramesReadThroughRecognition) {
  std::vector<std::unique_ptr<ScopedEnv>> vecEnv;
  for (const char* pc : {"SIZE1",
                         "SIZE2",
                         "Data_type",
                         "BYTE_ORDER",
                         "COMPRESSION",
                         "DETECTOR_NAMES",
                         "SATURATED_VALUE",
                         "SCAN_TEMPLATE",
                         "ROTATION",
                         "KORVA_COMPRESSION_RATIO",
                         "BitmapSize",
                         "HEADER_BYTES",
                         "OSC_START",
                         "OSC_RANGE",
                         "PHIST",
                         "PHIINC",
                         "DIP2030_TRAILER",
                         "DIP2030_Compression",
                         "CRYSTAL_GONIO_NUM_SHADOWS",
                         "POMRIX_IGNORE_ROTATION"})
    vecEnv.emplace_back(new ScopedEnv(pc, nullptr));
  struct Case {
    long lSize;
    int nPixels;
    bool bBigTrailer;
    int nDtype;
    float fTopBit;  // the count that the word 0xfffe stands for
  } aCases[] = {{kSize3000, 3000, true, 21, 33024.0f}, {kSize4000, 4000, false, 5, 32.0f}};
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.nPixels);
    Trailer t = oTypical(c.bBigTrailer);
    t.Put(kDtype, c.nDtype);
    t.Put(kOscAxis, 1);
    std::string sPath = m_oDir.file("frame_007.dip");
    ASSERT_TRUE(bMakeFrame(sPath, c.lSize, {1, 2, 300, 32767, 0xfffe}, t.Bytes()));

    ::testing::internal::CaptureStdout();
    Cimage oImage{Cstring(sPath.c_str())};
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(oImage.bIsAvailable());
    Cimage_header& oHeader = oImage.m_oHeader;
    EXPECT_EQ(V(oHeader, "SIZE1"), std::to_string(c.nPixels));
    EXPECT_EQ(V(oHeader, "SIZE2"), std::to_string(c.nPixels));
    EXPECT_EQ(V(oHeader, "DIP2030_TRAILER"), "1");
    EXPECT_EQ(V(oHeader, "DIP2030_SPATIAL_DISTORTION_INFO"),
              " 1500.00000  1510.00000 0.10000 0.10000");
    EXPECT_EQ(V(oHeader, "ROTATION_VECTOR"), " -1.0000 0.0000 0.0000");
    EXPECT_EQ(V(oHeader, "COMMENT"), "lysozyme test");
    EXPECT_EQ(V(oHeader, "SCAN_TEMPLATE"), m_oDir.path() + "/frame_???.dip");
    EXPECT_EQ(V(oHeader, "COMPRESSION"), "<absent>");

    const float afExpected[] = {1.0f, 2.0f, 300.0f, 32767.0f, c.fTopBit};
    for (int i = 0; i < 5; ++i) EXPECT_EQ((oImage.*oImage.prfGetPixel)(i, 0), afExpected[i]) << i;
    EXPECT_EQ((oImage.*oImage.prfGetPixel)(c.nPixels - 1, c.nPixels - 1), 0.0f);
  }
}

}  // namespace
