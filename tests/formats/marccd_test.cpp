// MAR CCD header reader: byte orders, the dimension gate, pixels that cannot
// be read as stored (judged from the TIFF part and the file's size), beam
// position, distance, wavelength and rotation rules, short headers, the road
// through format recognition to the pixels, and the outside frame.

#include "marccd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Cimage.h"
#include "Cimage_header.h"
#include "dskio.h"
#include "test_support.h"

using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;
using pomrix_test::WriteFile;

namespace {

// Byte offsets of the header fields used here.
enum : size_t {
  kHeaderByteOrder = 1052,
  kDataByteOrder = 1056,
  kCompressionType = 1072,
  kNfast = 1104,
  kNslow = 1108,
  kDepth = 1112,
  kSaturated = 1128,
  kXtalToDetector = 1664,
  kBeamX = 1668,
  kBeamY = 1672,
  kExposureTime = 1680,
  kStartTwotheta = 1692,
  kStartOmega = 1696,
  kStartChi = 1700,
  kStartPhi = 1708,
  kStartDelta = 1712,
  kStartXtalToDetector = 1720,
  kEndOmega = 1728,
  kEndPhi = 1740,
  kRotationAxis = 1756,
  kRotationRange = 1760,
  kPixelsizeX = 1796,
  kPixelsizeY = 1800,
  kSourceWavelength = 1932,
  kFileComments = 2464,
};

// Puts the nBytes (2 or 4) of u at nAt of s, big-endian or little-endian.
void PutWord(std::string& s, size_t nAt, uint32_t u, int nBytes = 4, bool bBig = false) {
  for (int i = 0; i < nBytes; ++i) {
    const int nShift = bBig ? 8 * (nBytes - 1 - i) : 8 * i;
    s[nAt + static_cast<size_t>(i)] = static_cast<char>((u >> nShift) & 0xff);
  }
}

// One entry of a TIFF image file directory: tag, type (3 SHORT, 4 LONG),
// and its values (the count is theirs unless nCount says otherwise).
struct TiffEntry {
  uint16_t uTag;
  uint16_t uType;
  std::vector<uint32_t> vecValues;
  int64_t nCount = -1;
};

// The 1024-byte TIFF part that MAR CCD writers put before the frame header:
// "II" or "MM", 42, one directory at byte 8; values that do not fit an
// entry go from byte 512 on.
std::string TiffPart(bool bBig, const std::vector<TiffEntry>& vecEntries) {
  std::string s(1024, '\0');
  auto fnPut = [&](size_t nAt, uint32_t u, int nBytes) { PutWord(s, nAt, u, nBytes, bBig); };
  s[0] = s[1] = bBig ? 'M' : 'I';
  fnPut(2, 42, 2);
  fnPut(4, 8, 4);
  fnPut(8, static_cast<uint32_t>(vecEntries.size()), 2);
  size_t nExtra = 512;
  for (size_t n = 0; n < vecEntries.size(); ++n) {
    const TiffEntry& e = vecEntries[n];
    const size_t nAt = 10 + 12 * n;
    const int nWidth = e.uType == 3 ? 2 : 4;
    fnPut(nAt, e.uTag, 2);
    fnPut(nAt + 2, e.uType, 2);
    fnPut(nAt + 4, static_cast<uint32_t>(e.nCount >= 0 ? e.nCount : int64_t(e.vecValues.size())), 4);
    size_t nValues = nAt + 8;
    if (e.vecValues.size() * nWidth > 4) {
      fnPut(nAt + 8, static_cast<uint32_t>(nExtra), 4);
      nValues = nExtra;
      nExtra += e.vecValues.size() * nWidth;
    }
    for (size_t i = 0; i < e.vecValues.size(); ++i) fnPut(nValues + i * nWidth, e.vecValues[i], nWidth);
  }
  return s;
}

// The directory of a real frame of nFast x nSlow pixels: uncompressed
// 16-bit words in one strip after the 4096-byte header.
std::vector<TiffEntry> FrameDirectory(uint32_t uFast, uint32_t uSlow) {
  return {{256, 4, {uFast}},       {257, 4, {uSlow}}, {258, 3, {16}},
          {259, 3, {1}},           {262, 3, {1}},     {273, 4, {4096}},
          {278, 4, {uSlow}},       {279, 4, {2 * uFast * uSlow}}};
}

// A MAR CCD header built byte by byte, in either byte order, with the TIFF
// part of a real frame of its size (in the same byte order) unless it is
// given another one or none.
class MarHeader {
 public:
  explicit MarHeader(bool bBig = false) : m_bBig(bBig), m_acBytes(4096, '\0') {
    Put(kHeaderByteOrder, bBig ? 4321 : 1234);
    Put(kDataByteOrder, 1234);
  }
  void Put(size_t nOffset, int64_t llValue) {
    uint32_t u = static_cast<uint32_t>(llValue);
    if (nOffset == kNfast) m_uFast = u;
    if (nOffset == kNslow) m_uSlow = u;
    PutWord(m_acBytes, nOffset, u, 4, m_bBig);
  }
  void PutText(size_t nOffset, const std::string& s) { m_acBytes.replace(nOffset, s.size(), s); }
  // The TIFF part as given ("" for none: 1024 NUL bytes).
  void SetTiff(const std::string& s) {
    m_bOwnTiff = true;
    m_sTiff = s;
  }
  std::string Bytes() const {
    std::string s = m_acBytes;
    const std::string sTiff = m_bOwnTiff ? m_sTiff : TiffPart(m_bBig, FrameDirectory(m_uFast, m_uSlow));
    s.replace(0, sTiff.size(), sTiff);
    return s;
  }

 private:
  bool m_bBig;
  std::string m_acBytes;
  uint32_t m_uFast = 0, m_uSlow = 0;
  bool m_bOwnTiff = false;
  std::string m_sTiff;
};

// The header every test starts from: a 2048 x 1024 phi scan.
MarHeader oTypical(bool bBig = false) {
  MarHeader h(bBig);
  h.Put(kNfast, 2048);
  h.Put(kNslow, 1024);
  h.Put(kDepth, 2);
  h.Put(kSaturated, 65535);
  h.Put(kPixelsizeX, 79000);
  h.Put(kPixelsizeY, 80000);
  h.Put(kXtalToDetector, 120500);
  h.Put(kStartTwotheta, 15000);
  h.Put(kBeamX, 1024500);
  h.Put(kBeamY, 512000);
  h.Put(kSourceWavelength, 154180);
  h.Put(kRotationAxis, 4);
  h.Put(kStartPhi, 10000);
  h.Put(kEndPhi, 11000);
  h.Put(kRotationRange, 1000);
  h.Put(kStartOmega, 5000);
  h.Put(kStartChi, 2000);
  h.Put(kExposureTime, 30000);
  h.Put(kCompressionType, 1003);  // what real writers put there
  h.PutText(kFileComments, "Detector Serial Number = 7\nrest of the comments");
  return h;
}

// The value of a keyword as stored, "<absent>" when the header lacks it.
std::string V(const Cimage_header& oHeader, const char* pcKeyword) {
  auto it = oHeader.m_oKeywords.find(Cstring(pcKeyword));
  return it == oHeader.m_oKeywords.end() ? "<absent>" : it->second.string();
}

std::vector<double> Numbers(const Cimage_header& oHeader, const char* pcKeyword) {
  std::vector<double> v;
  std::string s = V(oHeader, pcKeyword);
  const char* pc = s.c_str();
  char* pcEnd = nullptr;
  for (double d = std::strtod(pc, &pcEnd); pcEnd != pc; d = std::strtod(pc, &pcEnd)) {
    v.push_back(d);
    pc = pcEnd;
  }
  return v;
}

class MarCCDTest : public ::testing::Test {
 protected:
  // Opens the file on unit 1, reads its first block as the image model
  // does, and runs the reader.
  int Read(const std::string& sBytes, Cimage_header* poHeader, std::string* psOut = nullptr,
           long* plPos = nullptr, const std::string& sName = "frame_0012.mccd") {
    std::string sPath = m_oDir.file(sName);
    EXPECT_TRUE(WriteFile(sPath, sBytes));
    int nUnit = 1, nLen = static_cast<int>(sPath.size()), nStat = 0;
    dskbor(&nUnit, sPath.c_str(), &nLen, &nStat);
    EXPECT_EQ(nStat, 0);
    char acBlock[513] = {};
    int nCount = 512;
    dskbr(&nUnit, acBlock, &nCount, &nStat);
    if (psOut) ::testing::internal::CaptureStdout();
    int nRet = nReadMARCCDHeader(&nUnit, Cstring(sPath.c_str()), acBlock, poHeader);
    if (psOut) *psOut = ::testing::internal::GetCapturedStdout();
    if (plPos) *plPos = std::ftell(pFdskfile(&nUnit));
    dskbcr(&nUnit, &nStat);
    return nRet;
  }

  TempDir m_oDir;
  ScopedEnv m_oPhi{"POMRIX_MARCCD_USEPHI", nullptr};
  ScopedEnv m_oOmega{"POMRIX_MARCCD_USEOMEGA", nullptr};
  ScopedEnv m_oIgnore{"POMRIX_KORVA_IGNORE", nullptr};
};

// The whole keyword block of a typical header, in both header byte orders
// and for both pixel byte orders (the TIFF part and data_byte_order
// agreeing).
TEST_F(MarCCDTest, KeywordBlockInBothByteOrders) {
  for (bool bBig : {false, true}) {
    for (int nDataOrder : {1234, 4321}) {
      SCOPED_TRACE(testing::Message()
                   << "big-endian header " << bBig << ", data order " << nDataOrder);
      MarHeader h = oTypical(bBig);
      h.Put(kDataByteOrder, nDataOrder);
      // The TIFF part, whose byte order is that of the pixels, agrees.
      h.SetTiff(TiffPart(nDataOrder == 4321, FrameDirectory(2048, 1024)));
      Cimage_header oHeader;
      long lPos = 0;
      ASSERT_EQ(Read(h.Bytes(), &oHeader, nullptr, &lPos), 0);
      EXPECT_EQ(lPos, 4096);  // the pixels follow

      const std::string sDir = m_oDir.path() + "/";
      const std::map<std::string, std::string> oExpected = {
          {"ORIGINAL_IMAGE_FORMAT", ""},
          {"TYPE", "mad"},
          {"DIM", "2"},
          {"SIZE1", "2048"},
          {"SIZE2", "1024"},
          {"Data_type", "unsigned short int"},
          {"VIZIZEVOR_ORIENTATION", "-X+Y"},
          {"BYTE_ORDER", nDataOrder == 1234 ? "little_endian" : "big_endian"},
          {"SATURATED_VALUE", "65535"},
          {"DETECTOR_NUMBER", "1"},
          {"DETECTOR_NAMES", "MARCCD_"},
          {"MARCCD_DETECTOR_DIMENSIONS", "2048 1024"},
          {"MARCCD_DETECTOR_SIZE", " 161.79200  81.92000"},
          {"MARCCD_DETECTOR_DESCRIPTION", "MARCCD conversion"},
          {"MARCCD_DETECTOR_VECTORS", "1 0 0 0 1 0"},
          {"MARCCD_GONIO_NUM_VALUES", "6"},
          {"MARCCD_GONIO_UNITS", "deg deg deg mm mm mm"},
          {"MARCCD_GONIO_NAMES", "RotZ RotX/Swing RotY TransX TransY TransZ/Dist"},
          {"MARCCD_GONIO_VECTORS", "0 0 1 1 0 0 0 1 0 1 0 0 0 1 0 0 0 -1"},
          {"MARCCD_GONIO_VALUES", "0.000  15.000 0.000 0.000 0.000  120.500"},
          {"MARCCD_NONUNF_TYPE", "Simple_mask"},
          {"MARCCD_NONUNF_INFO", "$(FirstScanImage)"},
          {"MARCCD_SPATIAL_DISTORTION_TYPE", "Simple_spatial"},
          {"MARCCD_SPATIAL_DISTORTION_INFO", " 1024.50000  512.00000 0.07900 0.08000"},
          {"MARCCD_SPATIAL_DISTORTION_VECTORS", "1 0 0 -1"},
          {"SOURCE_WAVELENGTH", " 1.0000  1.5418"},
          {"SOURCE_POLARZ", "0.99 0 1 0"},
          {"SOURCE_SPECTRAL_DISPERSION", "0.0002 0.0002"},
          {"SOURCE_CROSSFIRE", "0.0002 0.0002 0.0 0.0"},
          {"SOURCE_SIZE", "0.0 0.0 0.0 0.0"},
          {"SOURCE_VECTORS", "0 0 1 0 1 0 1 0 0"},
          {"SOURCE_VALUES", "0 0"},
          {"CRYSTAL_GONIO_NUM_VALUES", "3"},
          {"CRYSTAL_GONIO_NAMES", "Omega Chi Phi"},
          {"CRYSTAL_GONIO_UNITS", "deg deg deg"},
          {"CRYSTAL_GONIO_VECTORS", "1 0 0 0 0 1 1 0 0"},
          {"CRYSTAL_GONIO_VALUES", " 5.000  2.000 0.000"},
          {"CRYSTAL_GONIO_DESCRIPTION", "Single w/2-arc goniometer head"},
          {"ROTATION", " 10.000  11.000  1.000  30.000  1.000 0.000 0.000 0.000 0.000 0.000"},
          {"SCAN_ROTATION", " 10.000  11.000  1.000  30.000  1.000 0.000 0.000 0.000 0.000 0.000"},
          {"ROTATION_AXIS_NAME", "Phi"},
          {"SCAN_ROTATION_AXIS_NAME", "Phi"},
          {"ROTATION_VECTOR", " 1.0000 0.0000 0.0000"},
          {"SCAN_ROTATION_VECTOR", " 1.0000 0.0000 0.0000"},
          {"SCAN_TEMPLATE", sDir + "frame_????.mccd"},
          {"SCAN_SEQ_INFO", "12 1 0"},
      };
      std::map<std::string, std::string> oGot;
      for (const auto& e : oHeader.m_oKeywords) oGot[e.first.string()] = e.second.string();
      EXPECT_EQ(oGot, oExpected);  // no COMPRESSION: the pixels are read as stored
    }
  }
}

// Dimensions outside 1 to 10000 reject the file with no keyword written.
TEST_F(MarCCDTest, DimensionGate) {
  struct Case {
    int64_t nFast, nSlow;
    int nStatus;
  } aCases[] = {{0, 1024, -100},
                {2048, 0, -100},
                {10001, 1024, -100},
                {2048, 10001, -100},
                {-1, 1024, -100},
                {10000, 10000, 0},
                {1, 1, 0}};
  for (bool bBig : {false, true}) {
    for (const Case& c : aCases) {
      SCOPED_TRACE(testing::Message() << c.nFast << " x " << c.nSlow << " big " << bBig);
      MarHeader h = oTypical(bBig);
      h.Put(kNfast, c.nFast);
      h.Put(kNslow, c.nSlow);
      Cimage_header oHeader;
      std::string sOut;
      EXPECT_EQ(Read(h.Bytes(), &oHeader, &sOut), c.nStatus);
      if (c.nStatus != 0) {
        EXPECT_TRUE(oHeader.m_oKeywords.empty());
        EXPECT_EQ(sOut, "");
      } else {
        EXPECT_EQ(V(oHeader, "SIZE1"), std::to_string(c.nFast));
        EXPECT_EQ(V(oHeader, "SIZE2"), std::to_string(c.nSlow));
      }
    }
  }
}

// Pixels other than 2 bytes deep are refused with a message instead of
// being read as 16-bit words; a depth of 0 declares nothing and is read as
// 16-bit.  The compression_type field, which writers fill with codes of
// their own, is not looked at.
TEST_F(MarCCDTest, PixelsThatCannotBeReadAsStoredAreRefused) {
  struct Case {
    int nDepth, nCompression;
    int nStatus;
    const char* pcMessage;
  } aCases[] = {{2, 0, 0, nullptr},
                {0, 0, 0, nullptr},
                {2, 1, 0, nullptr},
                {2, 1003, 0, nullptr},
                {4, 0, g_nMARCCDUnsupportedPixels, "pixels of 4 bytes are not supported"},
                {1, 0, g_nMARCCDUnsupportedPixels, "pixels of 1 bytes are not supported"}};
  for (const Case& c : aCases) {
    SCOPED_TRACE(testing::Message() << "depth " << c.nDepth << " compression " << c.nCompression);
    MarHeader h = oTypical(true);
    h.Put(kDepth, c.nDepth);
    h.Put(kCompressionType, c.nCompression);
    Cimage_header oHeader;
    std::string sOut;
    {
      ScopedEnv oIgnore("POMRIX_KORVA_IGNORE", "yes");  // not an ignorable failure
      EXPECT_EQ(Read(h.Bytes(), &oHeader, &sOut), c.nStatus);
    }
    if (c.pcMessage) {
      EXPECT_NE(sOut.find(c.pcMessage), std::string::npos) << sOut;
      EXPECT_TRUE(oHeader.m_oKeywords.empty());
    } else {
      EXPECT_EQ(V(oHeader, "Data_type"), "unsigned short int");
    }
  }
}

// Whether the pixels are plain 16-bit words is told by the TIFF part (its
// compression tag 1 or absent, its strips the words after the header) and
// by the file's size: the header and the words, and no more than a trailer
// shorter than a row (16 bytes here).  A damaged TIFF part is read within
// its bytes and counts as none.
TEST_F(MarCCDTest, PixelsJudgedFromTheTiffPartAndTheFileSize) {
  const uint32_t uW = 8, uH = 4;
  const std::string sPixels(2 * uW * uH, '\x11');
  auto fnDir = [&](uint16_t uTag, TiffEntry e) {
    std::vector<TiffEntry> vec = FrameDirectory(uW, uH);
    for (TiffEntry& r : vec)
      if (r.uTag == uTag) r = e;
    return vec;
  };
  auto fnWithout = [&](uint16_t uTag) {
    std::vector<TiffEntry> vec = FrameDirectory(uW, uH);
    for (size_t i = 0; i < vec.size(); ++i)
      if (vec[i].uTag == uTag) vec.erase(vec.begin() + static_cast<long>(i));
    return vec;
  };
  std::vector<TiffEntry> vecNoStrips = fnWithout(273);
  vecNoStrips.erase(vecNoStrips.end() - 1);  // 279, the last
  std::vector<TiffEntry> vecTwice = FrameDirectory(uW, uH);
  vecTwice.insert(vecTwice.begin() + 4, TiffEntry{259, 3, {1}});
  std::string sBadMagic = TiffPart(false, FrameDirectory(uW, uH));
  sBadMagic[2] = 43;
  std::string sFarDirectory = TiffPart(false, FrameDirectory(uW, uH));
  sFarDirectory.replace(4, 4, std::string("\xd0\x07\0\0", 4));  // byte 2000
  std::string sManyEntries = TiffPart(false, FrameDirectory(uW, uH));
  sManyEntries[8] = static_cast<char>(90);  // 90 entries pass the part's end
  const std::string sPlain = "";
  const char* const pcNoTiff = "no TIFF part, and the file's";
  const char* const pcDamaged = "a damaged TIFF part, and the file's";
  const char* const pcElsewhere = "the TIFF part does not place the pixels in the 64 bytes after";
  struct Case {
    const char* pcName;
    std::string sTiff;  // "-" for the real frame's
    bool bBig;
    std::string sAfter;  // the bytes after the header
    int nStatus;
    const char* pcMessage;
    const char* pcWarning = nullptr;  // of a frame that is read
  } const aCases[] = {
      {"real frame", "-", false, sPixels, 0, nullptr},
      {"real frame, header alone", "-", false, "", 0, nullptr},  // the image read tells
      // Its byte order, that of the pixels, overrules data_byte_order's.
      {"big-endian TIFF part", TiffPart(true, FrameDirectory(uW, uH)), false, sPixels, 0, nullptr,
       "WARNING in nReadMARCCDHeader: data_byte_order 1234 says the pixels are little-endian"},
      {"no compression tag", TiffPart(false, fnWithout(259)), false, sPixels, 0, nullptr},
      {"no strips", TiffPart(false, vecNoStrips), false, sPixels, 0, nullptr},
      {"two strips in order", TiffPart(false, [&] {
         std::vector<TiffEntry> v = fnDir(273, {273, 4, {4096, 4096 + 2 * uW * 2}});
         for (TiffEntry& r : v)
           if (r.uTag == 279) r = {279, 3, {2 * uW * 2, 2 * uW * 2}};
         return v;
       }()), false, sPixels, 0, nullptr},
      {"LZW", TiffPart(false, fnDir(259, {259, 3, {5}})), false, sPixels,
       g_nMARCCDUnsupportedPixels, "compressed pixels (compression type 5) are not supported.\n"},
      {"PackBits, big-endian", TiffPart(true, fnDir(259, {259, 3, {32773}})), true, sPixels,
       g_nMARCCDUnsupportedPixels, "compressed pixels (compression type 32773) are not supported"},
      {"strip elsewhere", TiffPart(false, fnDir(273, {273, 4, {8192}})), false, sPixels,
       g_nMARCCDUnsupportedPixels, pcElsewhere},
      {"strip of 32-bit words", TiffPart(false, fnDir(279, {279, 4, {4 * uW * uH}})), false,
       sPixels + sPixels, g_nMARCCDUnsupportedPixels, pcElsewhere},
      {"two strips with a gap", TiffPart(false, [&] {
         std::vector<TiffEntry> v = fnDir(273, {273, 4, {4096, 4096 + 2 * uW * 2 + 2}});
         for (TiffEntry& r : v)
           if (r.uTag == 279) r = {279, 3, {2 * uW * 2, 2 * uW * 2}};
         return v;
       }()), false, sPixels, g_nMARCCDUnsupportedPixels, pcElsewhere},
      {"no TIFF part, exact size", sPlain, false, sPixels, 0, nullptr},
      {"no TIFF part, header alone", sPlain, false, "", g_nMARCCDUnsupportedPixels, pcNoTiff},
      // A frame whose file runs on past its pixels by less than a row (16
      // bytes) reads them, the bytes after them left; a row or more past
      // them is refused, whatever the TIFF part.
      {"no TIFF part, two bytes more", sPlain, false, sPixels + "ab", 0, nullptr,
       "WARNING in nReadMARCCDHeader: no TIFF part, and the file's 4162 bytes run 2 past the"
       " 4096 + 2 x 8 x 4 of uncompressed 16-bit pixels, less than one row of 16 bytes; the"
       " pixels are read from byte 4096, the bytes after them are not read.\n"},
      {"no TIFF part, a row more", sPlain, false, sPixels + std::string(16, 'r'),
       g_nMARCCDUnsupportedPixels,
       "no TIFF part, and the file holds more than the frame header's pixels: its 4176 bytes run"
       " 16 past the 4096 + 2 x 8 x 4 of uncompressed 16-bit pixels, a row of 16 bytes or more;"
       " they cannot be read as stored.\n"},
      {"damaged, two bytes more", TiffPart(false, fnWithout(279)), false, sPixels + "ab", 0,
       nullptr,
       "WARNING in nReadMARCCDHeader: a damaged TIFF part, and the file's 4162 bytes run 2 past"
       " the 4096 + 2 x 8 x 4 of uncompressed 16-bit pixels, less than one row of 16 bytes"},
      {"damaged, twice the pixels", TiffPart(false, fnWithout(279)), false, sPixels + sPixels,
       g_nMARCCDUnsupportedPixels,
       "a damaged TIFF part, and the file holds more than the frame header's pixels: its 4224"
       " bytes run 64 past the 4096 + 2 x 8 x 4 of uncompressed 16-bit pixels (the bytes after"
       " the header are 2 times them), a row of 16 bytes or more"},
      {"real frame, 15 bytes more", "-", false, sPixels + std::string(15, 'r'), 0, nullptr,
       "WARNING in nReadMARCCDHeader: the file's 4175 bytes run 15 past the 4096 + 2 x 8 x 4 of"
       " uncompressed 16-bit pixels, less than one row of 16 bytes"},
      {"real frame, a row more", "-", false, sPixels + std::string(16, 'r'),
       g_nMARCCDUnsupportedPixels,
       "the file holds more than the frame header's pixels: its 4176 bytes run 16 past the"
       " 4096 + 2 x 8 x 4 of uncompressed 16-bit pixels, a row of 16 bytes or more"},
      // A directory of another size than the frame header's (a writer that
      // always writes a 3840 x 3840 one), its pixels plain and in place:
      // read by the frame header when the file holds exactly its pixels.
      {"other size", TiffPart(false, FrameDirectory(3840, 3840)), false, sPixels, 0, nullptr,
       "WARNING in nReadMARCCDHeader: the TIFF part describes an image of 3840 x 3840 pixels, the"
       " frame header one of 8 x 4; the file holds exactly the frame header's pixels after the"
       " 4096-byte header, and they are read as the frame header describes them.\n"},
      {"other width only, no strips", TiffPart(false, [&] {
         std::vector<TiffEntry> v = vecNoStrips;
         v[0] = {256, 3, {16}};
         return v;
       }()), false, sPixels, 0, nullptr, "describes an image of 16 x 4 pixels"},
      {"other size, two bytes more", TiffPart(true, FrameDirectory(3840, 3840)), false,
       sPixels + "ab", 0, nullptr,
       "WARNING in nReadMARCCDHeader: the TIFF part describes an image of 3840 x 3840 pixels, the"
       " frame header one of 8 x 4; the file holds the frame header's pixels after the 4096-byte"
       " header and less than a row after them, and they are read as the frame header describes"
       " them.\nWARNING in nReadMARCCDHeader: the file's 4162 bytes run 2 past the 4096 + 2 x 8 x"
       " 4 of uncompressed 16-bit pixels, less than one row of 16 bytes; the pixels are read from"
       " byte 4096, the bytes after them are not read.\n"},
      {"other size, a row more", TiffPart(false, FrameDirectory(3840, 3840)), false,
       sPixels + std::string(16, 'r'), g_nMARCCDUnsupportedPixels,
       "the TIFF part describes an image of 3840 x 3840 pixels, the frame header one of 8 x 4,"
       " and the file holds more than the frame header's pixels: its 4176 bytes run 16 past the"
       " 4096 + 2 x 8 x 4 of uncompressed 16-bit pixels, a row of 16 bytes or more"},
      {"other size, two bytes short", TiffPart(false, FrameDirectory(3840, 3840)), false,
       sPixels.substr(2), g_nMARCCDUnsupportedPixels,
       "the TIFF part describes an image of 3840 x 3840 pixels, the frame header one of 8 x 4,"
       " and the file's 4158 bytes are not the 4096 + 2 x 8 x 4 of the frame header's pixels"},
      {"other size, header alone", TiffPart(false, FrameDirectory(3840, 3840)), false, "",
       g_nMARCCDUnsupportedPixels, "the TIFF part describes an image of 3840 x 3840 pixels"},
      {"other size, compressed", TiffPart(false, [&] {
         std::vector<TiffEntry> v = FrameDirectory(3840, 3840);
         v[3] = {259, 3, {5}};
         return v;
       }()), false, sPixels, g_nMARCCDUnsupportedPixels,
       "compressed pixels (compression type 5) are not supported.\n"},
      {"other size, elsewhere", TiffPart(false, [&] {
         std::vector<TiffEntry> v = FrameDirectory(3840, 3840);
         v[5] = {273, 4, {8192}};
         return v;
       }()), false, sPixels, g_nMARCCDUnsupportedPixels, pcElsewhere},
      {"width given twice", TiffPart(false, [&] {
         std::vector<TiffEntry> v = FrameDirectory(uW, uH);
         v.insert(v.begin() + 1, TiffEntry{256, 4, {uW}});
         return v;
       }()), false, "", g_nMARCCDUnsupportedPixels, pcDamaged},
      {"bad magic, exact size", sBadMagic, false, sPixels, 0, nullptr},
      {"bad magic, short", sBadMagic, false, "", g_nMARCCDUnsupportedPixels, pcDamaged},
      {"directory past the part", sFarDirectory, false, "", g_nMARCCDUnsupportedPixels, pcDamaged},
      {"entries past the part", sManyEntries, false, "", g_nMARCCDUnsupportedPixels, pcDamaged},
      {"compression of type ASCII", TiffPart(false, fnDir(259, {259, 2, {1}})), false, "",
       g_nMARCCDUnsupportedPixels, pcDamaged},
      {"compression given twice", TiffPart(false, vecTwice), false, "", g_nMARCCDUnsupportedPixels,
       pcDamaged},
      {"strip values past the part", TiffPart(false, fnDir(273, {273, 4, {4096}, 300})), false, "",
       g_nMARCCDUnsupportedPixels, pcDamaged},
      {"strip offsets without counts", TiffPart(false, fnWithout(279)), false, "",
       g_nMARCCDUnsupportedPixels, pcDamaged},
      {"damaged, exact size", TiffPart(false, fnWithout(279)), false, sPixels, 0, nullptr},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcName);
    MarHeader h = oTypical(c.bBig);
    h.Put(kNfast, uW);
    h.Put(kNslow, uH);
    if (c.sTiff != "-") h.SetTiff(c.sTiff);
    Cimage_header oHeader;
    std::string sOut;
    ASSERT_EQ(Read(h.Bytes() + c.sAfter, &oHeader, &sOut), c.nStatus) << sOut;
    if (c.pcMessage) {
      EXPECT_NE(sOut.find(std::string("ERROR in nReadMARCCDHeader: ") + c.pcMessage),
                std::string::npos)
          << sOut;
      EXPECT_TRUE(oHeader.m_oKeywords.empty());
    } else {
      EXPECT_EQ(sOut.find("ERROR"), std::string::npos) << sOut;
      EXPECT_EQ(V(oHeader, "SIZE1"), "8");
    }
    if (c.pcWarning) {
      EXPECT_NE(sOut.find(c.pcWarning), std::string::npos) << sOut;
    } else {
      EXPECT_EQ(sOut.find("WARNING in nReadMARCCDHeader"), std::string::npos) << sOut;
    }
  }
}

// The pixels' byte order is the TIFF part's where that part reads soundly
// (its 16-bit samples are in its byte order); data_byte_order, which some
// writers leave at 0, is overruled with a warning when it names the other
// order.  Without a sound TIFF part data_byte_order decides: 1234 little-
// endian, anything else big-endian.
TEST_F(MarCCDTest, PixelByteOrderComesFromTheTiffPart) {
  const uint32_t uW = 8, uH = 4;
  std::string sDamaged = TiffPart(false, FrameDirectory(uW, uH));
  sDamaged[2] = 43;
  const char* const pcWarning = "WARNING in nReadMARCCDHeader: data_byte_order";
  struct Case {
    const char* pcTiff;  // "II", "MM", "" for none, "damaged", "II other size"
    int64_t nDataOrder;
    const char* pcOrder;
    bool bWarning;
  } const aCases[] = {
      {"II", 1234, "little_endian", false}, {"II", 0, "little_endian", false},
      {"II", 4321, "little_endian", true},  {"II", 7, "little_endian", false},
      {"MM", 4321, "big_endian", false},    {"MM", 0, "big_endian", false},
      {"MM", 1234, "big_endian", true},     {"", 0, "big_endian", false},
      {"", 1234, "little_endian", false},   {"damaged", 1234, "little_endian", false},
      {"damaged", 0, "big_endian", false},  {"II other size", 0, "little_endian", false},
      {"MM other size", 1234, "big_endian", true},
  };
  for (bool bBigHeader : {false, true}) {
    for (const Case& c : aCases) {
      SCOPED_TRACE(testing::Message() << "TIFF '" << c.pcTiff << "', data_byte_order "
                                      << c.nDataOrder << ", big-endian header " << bBigHeader);
      MarHeader h = oTypical(bBigHeader);
      h.Put(kNfast, uW);
      h.Put(kNslow, uH);
      h.Put(kDataByteOrder, c.nDataOrder);
      const std::string sTiff = c.pcTiff;
      const bool bOther = sTiff.find("other size") != std::string::npos;
      if (sTiff == "damaged")
        h.SetTiff(sDamaged);
      else if (sTiff.empty())
        h.SetTiff("");
      else
        h.SetTiff(TiffPart(sTiff[0] == 'M', bOther ? FrameDirectory(3840, 3840)
                                                   : FrameDirectory(uW, uH)));
      Cimage_header oHeader;
      std::string sOut;
      ASSERT_EQ(Read(h.Bytes() + std::string(2 * uW * uH, '\x11'), &oHeader, &sOut), 0) << sOut;
      EXPECT_EQ(V(oHeader, "BYTE_ORDER"), c.pcOrder);
      EXPECT_EQ(sOut.find(pcWarning) != std::string::npos, c.bWarning) << sOut;
      if (c.bWarning) {
        const bool bBig = std::string(c.pcOrder) == "big_endian";
        const std::string sWant = std::string(pcWarning) + " " + std::to_string(c.nDataOrder) +
                                  " says the pixels are " +
                                  (bBig ? "little-endian" : "big-endian") +
                                  ", the TIFF part that they are " +
                                  (bBig ? "big-endian" : "little-endian") + "; they are read " +
                                  (bBig ? "big-endian" : "little-endian") +
                                  ", as the TIFF part says.\n";
        EXPECT_NE(sOut.find(sWant), std::string::npos) << sOut;
      }
    }
  }
}

// A file that no other reader claims and that holds no MAR CCD frame
// header (no byte-order code at byte 1052), such as a 32-bit TIFF image of
// beamline software, is refused with a message that says so, not with one
// about the header fields its stray bytes would make.
TEST_F(MarCCDTest, FileWithoutAFrameHeaderIsToldSo) {
  // A TIFF image of 64 x 64 32-bit pixels right after its directory: its
  // pixel values stand where the frame header's fields would.
  std::vector<TiffEntry> vecDir = {{256, 4, {64}}, {257, 4, {64}}, {258, 3, {32}},
                                   {259, 3, {1}},  {262, 3, {1}},  {273, 4, {512}},
                                   {278, 4, {64}}, {279, 4, {64 * 64 * 4}}};
  std::string sTiff32 = TiffPart(false, vecDir);
  sTiff32.resize(512);
  for (uint32_t i = 0; i < 64 * 64; ++i) {
    const uint32_t u = 10 + (i * 37) % 900;  // counts of 10 to 909
    for (int b = 0; b < 4; ++b) sTiff32 += static_cast<char>((u >> (8 * b)) & 0xff);
  }
  // Counts of 14 at the depth field, in range at the dimensions (as the
  // file that showed the fault had them).
  PutWord(sTiff32, kDepth, 14);
  PutWord(sTiff32, kNfast, 700);
  PutWord(sTiff32, kNslow, 900);
  std::string sDepth2 = sTiff32;  // a depth of 2: the TIFF part decides
  PutWord(sDepth2, kDepth, 2);
  std::string sNoTiff = sTiff32;  // no TIFF part either
  sNoTiff.replace(0, 4, "abcd");
  const std::string sTiffWords = "the file is a TIFF image with no MAR CCD frame header (no "
                                 "byte-order code 1234 or 4321 at byte 1052): it is not a MAR "
                                 "CCD image and cannot be read.\n";
  const std::string sNoTiffWords = "the file has no TIFF part and no MAR CCD frame header";
  for (const auto& c : {std::make_pair(sTiff32, sTiffWords), std::make_pair(sDepth2, sTiffWords),
                        std::make_pair(sNoTiff, sNoTiffWords)}) {
    Cimage_header oHeader;
    std::string sOut;
    EXPECT_EQ(Read(c.first, &oHeader, &sOut), g_nMARCCDUnsupportedPixels);
    EXPECT_NE(sOut.find("ERROR in nReadMARCCDHeader: " + c.second), std::string::npos) << sOut;
    EXPECT_EQ(sOut.find("pixels of"), std::string::npos) << sOut;
    EXPECT_TRUE(oHeader.m_oKeywords.empty());
  }
  // Through the image model: refused, with the same words.
  const std::string sPath = m_oDir.file("beamline_0001.tif");
  ASSERT_TRUE(WriteFile(sPath, sTiff32));
  Cimage oImage;
  testing::internal::CaptureStdout();
  const int nStat = oImage.nRead(Cstring(sPath.c_str()));
  const std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_NE(nStat, 0);
  EXPECT_NE(sOut.find(sTiffWords), std::string::npos) << sOut;
}

// Beam position: thousandths of a pixel, the half size when missing, and
// the serial-3 mirror; the size test holds for values beyond 32-bit range.
TEST_F(MarCCDTest, BeamPositionRules) {
  struct Case {
    int64_t nFast;
    int64_t nBeamX;
    const char* pcComment;
    double dBeamX;
  } aCases[] = {
      {3072, 1536000, "", 1536.0},
      {3072, 0, "", 1536.0},
      {3072, -5, "", 1536.0},
      {3072, 2000, "", 2.0},  // 2e6 thousandths
      {3072, 1000000, "Detector Serial Number = 3\n", 2072.0},
      {3072, 1000000, "Detector Serial Number = 19\n", 1000.0},
      {3072, 1000000, "Detector Serial Number = 25\n", 1000.0},
      {3072, 1000000, "Detector Serial Number = 38\n", 1000.0},
      {6144, 3072000, "", 3072.0},  // 3.072e9 before scaling
      {6144, 0, "Detector Serial Number = 3\n", 3072.0},
  };
  for (bool bBig : {false, true}) {
    for (const Case& c : aCases) {
      SCOPED_TRACE(testing::Message()
                   << c.nFast << " beam " << c.nBeamX << " '" << c.pcComment << "' big " << bBig);
      MarHeader h = oTypical(bBig);
      h.Put(kNfast, c.nFast);
      h.Put(kBeamX, c.nBeamX);
      h.Put(kBeamY, 0);
      h.PutText(kFileComments, std::string(c.pcComment) + std::string(40, '\0'));
      Cimage_header oHeader;
      ASSERT_EQ(Read(h.Bytes(), &oHeader), 0);
      std::vector<double> v = Numbers(oHeader, "MARCCD_SPATIAL_DISTORTION_INFO");
      ASSERT_EQ(v.size(), 4u);
      EXPECT_NEAR(v[0], c.dBeamX, 1e-9);
      EXPECT_NEAR(v[1], 512.0, 1e-9);  // half of nslow
      bool bSerial3 = std::string(c.pcComment).find("= 3\n") != std::string::npos;
      EXPECT_EQ(V(oHeader, "CRYSTAL_GONIO_VECTORS"),
                bSerial3 ? "-1 0 0 0 0 1 -1 0 0" : "1 0 0 0 0 1 1 0 0");
    }
  }
}

// Distance, wavelength and pixel-size fallbacks.
TEST_F(MarCCDTest, FallbacksForMissingValues) {
  {
    MarHeader h = oTypical();
    h.Put(kXtalToDetector, 0);
    h.Put(kStartXtalToDetector, 150000);
    h.Put(kSourceWavelength, 0);
    Cimage_header oHeader;
    ASSERT_EQ(Read(h.Bytes(), &oHeader), 0);
    EXPECT_EQ(V(oHeader, "MARCCD_GONIO_VALUES"), "0.000  15.000 0.000 0.000 0.000  150.000");
    EXPECT_EQ(V(oHeader, "SOURCE_WAVELENGTH"), " 1.0000  1.0000");
  }
  {
    MarHeader h = oTypical();
    h.Put(kXtalToDetector, -3);
    h.Put(kStartXtalToDetector, 0);
    Cimage_header oHeader;
    ASSERT_EQ(Read(h.Bytes(), &oHeader), 0);
    EXPECT_EQ(V(oHeader, "MARCCD_GONIO_VALUES"), "0.000  15.000 0.000 0.000 0.000  100.000");
  }
  {
    // A 3072-wide detector without pixel sizes gets 73242 nm.
    MarHeader h = oTypical();
    h.Put(kNfast, 3072);
    h.Put(kPixelsizeX, 0);
    h.Put(kPixelsizeY, -1);
    Cimage_header oHeader;
    std::string sOut;
    ASSERT_EQ(Read(h.Bytes(), &oHeader, &sOut), 0);
    EXPECT_NE(sOut.find("WARNING: pixel size is: 0\n"), std::string::npos) << sOut;
    EXPECT_EQ(V(oHeader, "MARCCD_SPATIAL_DISTORTION_INFO"),
              " 1024.50000  512.00000 0.07324 0.07324");
    EXPECT_EQ(V(oHeader, "MARCCD_DETECTOR_SIZE"), " 224.99942  74.99981");
  }
  {
    // Other widths keep what the header says.
    MarHeader h = oTypical();
    h.Put(kPixelsizeX, 0);
    Cimage_header oHeader;
    std::string sOut;
    ASSERT_EQ(Read(h.Bytes(), &oHeader, &sOut), 0);
    EXPECT_EQ(sOut.find("pixel size"), std::string::npos);
    EXPECT_EQ(V(oHeader, "MARCCD_SPATIAL_DISTORTION_INFO"),
              " 1024.50000  512.00000 0.00000 0.08000");
  }
}

// The rotation axis from the header, the serial numbers and the two
// environment variables, and the rotation range taken about it.
TEST_F(MarCCDTest, RotationAxisMatrix) {
  struct Case {
    int nAxis;
    int nSerial;
    const char* pcUsePhi;
    const char* pcUseOmega;
    int64_t nEndPhi;
    const char* pcName;
    const char* pcRotation;  // first three values of ROTATION
    const char* pcCrystal;   // CRYSTAL_GONIO_VALUES
    bool bAxisWarning;
  } aCases[] = {
      {4, 7, nullptr, nullptr, 12000, "Phi", " 10.000  12.000  2.000", " 20.000  3.000 0.000",
       false},
      {4, 7, nullptr, nullptr, 0, "Phi", " 10.000  10.500 0.500", " 20.000  3.000 0.000", false},
      {1, 7, nullptr, nullptr, 12000, "Omega", " 20.000  20.500 0.500", "0.000  3.000  10.000",
       false},
      {2, 7, nullptr, nullptr, 12000, "Omega", " 20.000  20.500 0.500", "0.000  3.000  10.000",
       true},
      {1, 7, "1", nullptr, 0, "Phi", " 10.000  10.500 0.500", " 20.000  3.000 0.000", false},
      {1, 7, "", nullptr, 0, "Omega", " 20.000  20.500 0.500", "0.000  3.000  10.000", false},
      {4, 7, nullptr, "1", 12000, "Omega", " 20.000  20.500 0.500", "0.000  3.000  10.000", false},
      {1, 7, "1", "1", 12000, "Omega", " 20.000  20.500 0.500", "0.000  3.000  10.000", false},
      {1, 19, nullptr, nullptr, 12000, "Phi", " 10.000  12.000  2.000", " 20.000  3.000 0.000",
       false},
      {1, 25, nullptr, nullptr, 12000, "Phi", " 10.000  12.000  2.000", " 20.000  3.000 0.000",
       false},
      {1, 19, nullptr, "1", 12000, "Omega", " 20.000  20.500 0.500", "0.000  3.000  10.000", false},
      {4, 38, nullptr, nullptr, 12000, "Phi", " 10.000  10.500 0.500", " 20.000  3.000 0.000",
       false},
      {4, 380, nullptr, nullptr, 12000, "Phi", " 10.000  10.500 0.500", " 20.000  3.000 0.000",
       false},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(testing::Message() << "axis " << c.nAxis << " serial " << c.nSerial << " phi "
                                    << (c.pcUsePhi ? c.pcUsePhi : "-") << " omega "
                                    << (c.pcUseOmega ? c.pcUseOmega : "-"));
    ScopedEnv oPhi("POMRIX_MARCCD_USEPHI", c.pcUsePhi);
    ScopedEnv oOmega("POMRIX_MARCCD_USEOMEGA", c.pcUseOmega);
    MarHeader h = oTypical();
    h.Put(kRotationAxis, c.nAxis);
    h.Put(kStartPhi, 10000);
    h.Put(kEndPhi, c.nEndPhi);
    h.Put(kRotationRange, 500);
    h.Put(kStartOmega, 20000);
    h.Put(kEndOmega, 0);
    h.Put(kStartChi, 3000);
    h.PutText(kFileComments, "Detector Serial Number = " + std::to_string(c.nSerial) + "\n");
    Cimage_header oHeader;
    std::string sOut;
    ASSERT_EQ(Read(h.Bytes(), &oHeader, &sOut), 0);
    EXPECT_EQ(V(oHeader, "ROTATION_AXIS_NAME"), c.pcName);
    EXPECT_EQ(V(oHeader, "SCAN_ROTATION_AXIS_NAME"), c.pcName);
    EXPECT_EQ(V(oHeader, "ROTATION").substr(0, std::string(c.pcRotation).size()), c.pcRotation);
    EXPECT_EQ(V(oHeader, "ROTATION"), V(oHeader, "SCAN_ROTATION"));
    EXPECT_EQ(V(oHeader, "CRYSTAL_GONIO_VALUES"), c.pcCrystal);
    EXPECT_EQ(V(oHeader, "ROTATION_VECTOR"), " 1.0000 0.0000 0.0000");
    EXPECT_EQ(sOut.find("WARNING: rotation axis neither phi nor omega.\n") != std::string::npos,
              c.bAxisWarning)
        << sOut;
  }
}

// A rotation of no width is reported with the header values.
TEST_F(MarCCDTest, EmptyRotationIsReported) {
  MarHeader h = oTypical();
  h.Put(kStartPhi, 10000);
  h.Put(kEndPhi, 10000);
  h.Put(kRotationRange, 0);
  h.Put(kStartDelta, 1500);
  Cimage_header oHeader;
  std::string sOut;
  ASSERT_EQ(Read(h.Bytes(), &oHeader, &sOut), 0);
  EXPECT_NE(sOut.find("WARNING: rotation start == rotation end.\n"
                      "MARhead: start_phi, end_phi, start_delta, end_delta: 10, 10, 1.5, 0, \n"
                      "MARhead: start_omega, end_omega, start_chi, end_chi: 5, 0, 2, 0, \n"
                      "MARhead: rotation_axis, rotation_range: 4, 0\n"),
            std::string::npos)
      << sOut;
  EXPECT_EQ(V(oHeader, "ROTATION").substr(0, 21), " 10.000  10.000 0.000");
}

// A header cut short is read from the bytes there are; the read's status is
// returned unless the ignore variable is set.
TEST_F(MarCCDTest, ShortHeader) {
  std::string sBytes = oTypical().Bytes().substr(0, 2500);  // up to the comments
  for (const char* pcIgnore : {static_cast<const char*>(nullptr), "", "1"}) {
    SCOPED_TRACE(pcIgnore ? pcIgnore : "unset");
    ScopedEnv oIgnore("POMRIX_KORVA_IGNORE", pcIgnore);
    Cimage_header oHeader;
    std::string sOut;
    bool bIgnored = pcIgnore && *pcIgnore;
    EXPECT_EQ(Read(sBytes, &oHeader, &sOut), bIgnored ? 0 : 2500 - 512);
    EXPECT_EQ(V(oHeader, "SIZE1"), "2048");
    EXPECT_EQ(V(oHeader, "ROTATION_AXIS_NAME"), "Phi");
    EXPECT_EQ(
        sOut.find("Warning in marccd, error reading header, but ignored!\n") != std::string::npos,
        bIgnored);
  }
  // Without the first block the whole header comes from the unit.
  std::string sPath = m_oDir.file("whole.mccd");
  ASSERT_TRUE(WriteFile(sPath, oTypical().Bytes()));
  int nUnit = 2, nLen = static_cast<int>(sPath.size()), nStat = 0;
  dskbor(&nUnit, sPath.c_str(), &nLen, &nStat);
  Cimage_header oHeader;
  EXPECT_EQ(nReadMARCCDHeader(&nUnit, Cstring(sPath.c_str()), nullptr, &oHeader), 0);
  EXPECT_EQ(std::ftell(pFdskfile(&nUnit)), 4096);
  dskbcr(&nUnit, &nStat);
  EXPECT_EQ(V(oHeader, "MARCCD_SPATIAL_DISTORTION_INFO"), " 1024.50000  512.00000 0.07900 0.08000");
}

// A file no other reader claims comes to this reader through recognition,
// and the image model reads its pixels as stored in the pixel byte order.
TEST_F(MarCCDTest, ImageReadThroughRecognition) {
  std::vector<std::unique_ptr<ScopedEnv>> vecEnv;
  for (const char* pc :
       {"SIZE1", "SIZE2", "Data_type", "BYTE_ORDER", "COMPRESSION", "DETECTOR_NAMES",
        "SATURATED_VALUE", "SCAN_TEMPLATE", "ROTATION", "KORVA_COMPRESSION_RATIO", "BitmapSize",
        "HEADER_BYTES", "OSC_START", "OSC_RANGE", "PHIST", "PHIINC", "CRYSTAL_GONIO_NUM_SHADOWS"})
    vecEnv.emplace_back(new ScopedEnv(pc, nullptr));
  const int nW = 5, nH = 3;
  for (int nDataOrder : {1234, 4321}) {
    SCOPED_TRACE(nDataOrder);
    MarHeader h = oTypical(nDataOrder == 4321);
    h.Put(kNfast, nW);
    h.Put(kNslow, nH);
    h.Put(kDataByteOrder, nDataOrder);
    std::string sBytes = h.Bytes();
    for (int i = 0; i < nW * nH; ++i) {
      unsigned v = 1000u * static_cast<unsigned>(i) + 7u;  // up to 14007
      if (i == nW * nH - 1) v = 65000;
      char ac[2] = {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
      if (nDataOrder == 4321) std::swap(ac[0], ac[1]);
      sBytes.append(ac, 2);
    }
    std::string sPath = m_oDir.file("image_0003.mccd");
    ASSERT_TRUE(WriteFile(sPath, sBytes));

    Cimage oImage{Cstring(sPath.c_str())};
    ASSERT_TRUE(oImage.bIsAvailable());
    EXPECT_EQ(V(oImage.m_oHeader, "DETECTOR_NAMES"), "MARCCD_");
    int nDim0 = 0, nDim1 = 0;
    oImage.nGetDimensions(&nDim0, &nDim1);
    EXPECT_EQ(nDim0, nW);
    EXPECT_EQ(nDim1, nH);
    for (int i = 0; i < nW * nH; ++i) {
      float fExpected = i == nW * nH - 1 ? 65000.0f : 1000.0f * i + 7.0f;
      EXPECT_EQ((oImage.*oImage.prfGetPixel)(i % nW, i / nW), fExpected) << i;
    }
  }
}

// The image model's read of frames made in the test, the keywords it looks
// up unset.
class MarCCDImageTest : public MarCCDTest {
 protected:
  void SetUp() override {
    for (const char* pc :
         {"SIZE1", "SIZE2", "Data_type", "BYTE_ORDER", "COMPRESSION", "SATURATED_VALUE",
          "KORVA_COMPRESSION_RATIO", "BitmapSize", "HEADER_BYTES", "DETECTOR_NAMES"})
      m_vecEnv.emplace_back(new ScopedEnv(pc, nullptr));
  }

  std::vector<std::unique_ptr<ScopedEnv>> m_vecEnv;
};

// Little-endian pixels of a ramp of nW x nH: 16-bit words 1000 + 10x + y,
// or 32-bit words 70000 + 10x + y.
std::string Ramp(uint32_t uW, uint32_t uH, int nBytes) {
  std::string s;
  for (uint32_t y = 0; y < uH; ++y)
    for (uint32_t x = 0; x < uW; ++x) {
      const uint32_t u = (nBytes == 2 ? 1000u : 70000u) + 10u * x + y;
      for (int b = 0; b < nBytes; ++b) s += static_cast<char>((u >> (8 * b)) & 0xff);
    }
  return s;
}

// The file's size against the frame header's pixels, on every road the
// reader takes to the size (a TIFF part of the frame's size, one of
// another size, none, a damaged one): exactly the 4096-byte header and the
// 2 x nfast x nslow bytes, or those and a trailer shorter than one row
// (2 x nfast bytes), are read, with the pixels of the ramp; a row or more
// past them is refused, with the numbers, as are 32-bit pixels under a
// depth of 0 (twice the bytes) and a binned 64 x 64 header on 128 x 128
// pixels (four times), which read as 16-bit words give wrong pixels.
TEST_F(MarCCDImageTest, FileSizeAgainstTheHeadersPixels) {
  const uint32_t uW = 64, uH = 64;  // a row: 128 bytes
  const std::string sRamp = Ramp(uW, uH, 2);
  const std::string sMore = "ERROR in nReadMARCCDHeader: ";
  const std::string sDirectory3840 =
      "the TIFF part describes an image of 3840 x 3840 pixels, the frame header one of 64 x 64";
  std::string sDamaged = TiffPart(false, FrameDirectory(uW, uH));
  sDamaged[2] = 43;  // not 42
  enum class Tiff { kFrame, kNone, k3840, k128, kDamaged };
  struct Case {
    const char* pcName;
    Tiff eTiff;
    int nDepth;
    std::string sPixels;  // what follows the header
    bool bRead;
    std::string sWords;  // the warning of what reads, the refusal of what does not
  } const aCases[] = {
      {"exact size", Tiff::kFrame, 2, sRamp, true, ""},
      {"one byte more", Tiff::kFrame, 2, sRamp + "t", true,
       "WARNING in nReadMARCCDHeader: the file's 12289 bytes run 1 past the 4096 + 2 x 64 x 64 "
       "of uncompressed 16-bit pixels, less than one row of 128 bytes; the pixels are read from "
       "byte 4096, the bytes after them are not read.\n"},
      {"a row less one byte more", Tiff::kFrame, 2, sRamp + std::string(127, 't'), true,
       "WARNING in nReadMARCCDHeader: the file's 12415 bytes run 127 past the 4096 + 2 x 64 x 64"},
      {"a row more", Tiff::kFrame, 2, sRamp + std::string(128, 't'), false,
       sMore + "the file holds more than the frame header's pixels: its 12416 bytes run 128 past "
               "the 4096 + 2 x 64 x 64 of uncompressed 16-bit pixels, a row of 128 bytes or "
               "more; they cannot be read as stored.\n"},
      {"short", Tiff::kFrame, 2, sRamp.substr(1), false, "holds 8191 bytes of pixels, 8192 needed"},
      {"depth 0, 32-bit pixels", Tiff::kNone, 0, Ramp(uW, uH, 4), false,
       sMore + "no TIFF part, and the file holds more than the frame header's pixels: its 20480 "
               "bytes run 8192 past the 4096 + 2 x 64 x 64 of uncompressed 16-bit pixels (the "
               "bytes after the header are 2 times them), a row of 128 bytes or more; they "
               "cannot be read as stored.\n"},
      {"depth 0, 32-bit pixels, TIFF part of the frame", Tiff::kFrame, 0, Ramp(uW, uH, 4), false,
       sMore + "the file holds more than the frame header's pixels: its 20480 bytes run 8192"},
      {"depth 4, 32-bit pixels", Tiff::kNone, 4, Ramp(uW, uH, 4), false,
       sMore + "pixels of 4 bytes are not supported, only 2-byte pixels can be read.\n"},
      {"depth 4, 32-bit pixels, TIFF part of the frame", Tiff::kFrame, 4, Ramp(uW, uH, 4), false,
       sMore + "pixels of 4 bytes are not supported"},
      {"64 x 64 header on 128 x 128 pixels", Tiff::kNone, 2, Ramp(2 * uW, 2 * uH, 2), false,
       sMore + "no TIFF part, and the file holds more than the frame header's pixels: its 36864 "
               "bytes run 24576 past the 4096 + 2 x 64 x 64 of uncompressed 16-bit pixels (the "
               "bytes after the header are 4 times them)"},
      {"64 x 64 header on 128 x 128 pixels, their TIFF part", Tiff::k128, 2,
       Ramp(2 * uW, 2 * uH, 2), false,
       sMore + "the TIFF part describes an image of 128 x 128 pixels, the frame header one of 64 "
               "x 64, and the file holds more than the frame header's pixels: its 36864 bytes"},
      {"3840 x 3840 directory", Tiff::k3840, 2, sRamp, true,
       "WARNING in nReadMARCCDHeader: " + sDirectory3840 +
           "; the file holds exactly the frame header's pixels after the 4096-byte header"},
      {"3840 x 3840 directory, 100 bytes more", Tiff::k3840, 2, sRamp + std::string(100, 't'), true,
       "WARNING in nReadMARCCDHeader: " + sDirectory3840 +
           "; the file holds the frame header's pixels after the 4096-byte header and less than a "
           "row after them, and they are read as the frame header describes them.\n"
           "WARNING in nReadMARCCDHeader: the file's 12388 bytes run 100 past the 4096 + 2 x 64 x "
           "64 of uncompressed 16-bit pixels, less than one row of 128 bytes; the pixels are read "
           "from byte 4096, the bytes after them are not read.\n"},
      {"3840 x 3840 directory, a row more", Tiff::k3840, 2, sRamp + std::string(128, 't'), false,
       sMore + sDirectory3840 +
           ", and the file holds more than the frame header's pixels: its 12416 bytes run 128 "
           "past the 4096 + 2 x 64 x 64 of uncompressed 16-bit pixels, a row of 128 bytes or "
           "more; they cannot be read as stored.\n"},
      {"3840 x 3840 directory, short", Tiff::k3840, 2, sRamp.substr(1), false,
       sMore + sDirectory3840 + ", and the file's 12287 bytes are not the 4096 + 2 x 64 x 64"},
      {"no TIFF part", Tiff::kNone, 2, sRamp, true, ""},
      {"no TIFF part, 100 bytes more", Tiff::kNone, 2, sRamp + std::string(100, 't'), true,
       "WARNING in nReadMARCCDHeader: no TIFF part, and the file's 12388 bytes run 100 past the "
       "4096 + 2 x 64 x 64 of uncompressed 16-bit pixels, less than one row of 128 bytes; the "
       "pixels are read from byte 4096, the bytes after them are not read.\n"},
      {"no TIFF part, a row more", Tiff::kNone, 2, sRamp + std::string(128, 't'), false,
       sMore + "no TIFF part, and the file holds more than the frame header's pixels: its 12416 "
               "bytes run 128 past"},
      {"no TIFF part, short", Tiff::kNone, 2, sRamp.substr(1), false,
       sMore + "no TIFF part, and the file's 12287 bytes are not the 4096 + 2 x 64 x 64 of "
               "uncompressed 16-bit pixels: they cannot be read as stored.\n"},
      {"damaged TIFF part, 100 bytes more", Tiff::kDamaged, 2, sRamp + std::string(100, 't'), true,
       "WARNING in nReadMARCCDHeader: a damaged TIFF part, and the file's 12388 bytes run "
       "100 past"},
      {"damaged TIFF part, a row more", Tiff::kDamaged, 2, sRamp + std::string(128, 't'), false,
       sMore + "a damaged TIFF part, and the file holds more than the frame header's pixels"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcName);
    MarHeader h = oTypical();
    h.Put(kNfast, uW);
    h.Put(kNslow, uH);
    h.Put(kDepth, c.nDepth);
    switch (c.eTiff) {
      case Tiff::kFrame:
        break;
      case Tiff::kNone:
        h.SetTiff("");
        break;
      case Tiff::k3840:
        h.SetTiff(TiffPart(false, FrameDirectory(3840, 3840)));
        break;
      case Tiff::k128:
        h.SetTiff(TiffPart(false, FrameDirectory(2 * uW, 2 * uH)));
        break;
      case Tiff::kDamaged:
        h.SetTiff(sDamaged);
        break;
    }
    const std::string sPath = m_oDir.file("ramp_0001.mccd");
    ASSERT_TRUE(WriteFile(sPath, h.Bytes() + c.sPixels));
    Cimage oImage;
    testing::internal::CaptureStdout();
    const int nStat = oImage.nRead(Cstring(sPath.c_str()));
    const std::string sOut = testing::internal::GetCapturedStdout();
    if (c.sWords.empty())
      EXPECT_EQ(sOut.find("WARNING in nReadMARCCDHeader"), std::string::npos) << sOut;
    else
      EXPECT_NE(sOut.find(c.sWords), std::string::npos) << sOut;
    if (!c.bRead) {
      EXPECT_NE(nStat, 0) << sOut;
      continue;
    }
    // Each case runs whatever an earlier one gave.
    EXPECT_EQ(nStat, 0) << sOut;
    EXPECT_EQ(sOut.find("ERROR"), std::string::npos) << sOut;
    EXPECT_EQ(oImage.m_nDim[0], static_cast<int>(uW));
    EXPECT_EQ(oImage.m_nDim[1], static_cast<int>(uH));
    if (nStat != 0 || oImage.m_nDim[0] != static_cast<int>(uW) ||
        oImage.m_nDim[1] != static_cast<int>(uH))
      continue;
    int nWrong = 0;
    for (uint32_t y = 0; y < uH; ++y)
      for (uint32_t x = 0; x < uW; ++x)
        if ((oImage.*oImage.prfGetPixel)(static_cast<int>(x), static_cast<int>(y)) !=
            1000.0f + 10.0f * x + y)
          ++nWrong;
    EXPECT_EQ(nWrong, 0);
  }
}

// The image holds the counts the independent reader sees in the real
// frame: its dimensions, the listed pixels, minimum, maximum and sum.
void ExpectCountsOf(Cimage& oImage, const pomrix_test::ExpectedImage& oExp) {
  ASSERT_EQ(oImage.m_nDim[0], oExp.size1);
  ASSERT_EQ(oImage.m_nDim[1], oExp.size2);
  for (const auto& p : oExp.pixels)
    EXPECT_EQ((oImage.*oImage.prfGetPixel)(p.x, p.y), p.value) << p.x << "," << p.y;
  double dSum = 0, dMin = 1e30, dMax = -1e30;
  for (int y = 0; y < oImage.m_nDim[1]; ++y)
    for (int x = 0; x < oImage.m_nDim[0]; ++x) {
      const double dV = (oImage.*oImage.prfGetPixel)(x, y);
      dSum += dV;
      dMin = std::min(dMin, dV);
      dMax = std::max(dMax, dV);
    }
  EXPECT_EQ(dMin, oExp.min);
  EXPECT_EQ(dMax, oExp.max);
  EXPECT_EQ(dSum, oExp.sum);
}

// The real frame's tests: the keywords the image read looks up unset, and
// the counts the independent reader sees.
class MarCCDRealFrameTest : public MarCCDTest {
 protected:
  void SetUp() override {
    for (const char* pc : {"SIZE1", "SIZE2", "Data_type", "BYTE_ORDER", "COMPRESSION",
                           "SATURATED_VALUE", "KORVA_COMPRESSION_RATIO", "BitmapSize",
                           "HEADER_BYTES"})
      m_vecEnv.emplace_back(new ScopedEnv(pc, nullptr));
    m_bExpected = pomrix_test::LoadExpected("somedata_0001.mccd.bz2", &m_oExp);
  }

  std::vector<std::unique_ptr<ScopedEnv>> m_vecEnv;
  pomrix_test::ExpectedImage m_oExp;
  bool m_bExpected = false;
};

// The real frame (its compression_type 1003, its TIFF part uncompressed
// words), bzip2-compressed, reads through the image model as the
// independent reader sees it.
TEST_F(MarCCDRealFrameTest, ReadsAsTheIndependentReaderSeesIt) {
  POMRIX_REQUIRE_FIXTURES();
  ASSERT_TRUE(m_bExpected);
  Cimage oImage;
  testing::internal::CaptureStdout();
  const int nStat =
      oImage.nRead(Cstring(pomrix_test::FixturePath("somedata_0001.mccd.bz2").c_str()));
  const std::string sOut = testing::internal::GetCapturedStdout();
  ASSERT_EQ(nStat, 0) << sOut;
  EXPECT_EQ(V(oImage.m_oHeader, "DETECTOR_NAMES"), "MARCCD_");
  ExpectCountsOf(oImage, m_oExp);
}

// The real frame changed as other writers write theirs: its pixels read as
// the independent reader sees them, by the frame header and in the TIFF
// part's byte order, with a warning where the two records disagree or
// where a trailer shorter than a row (2048 bytes) follows the pixels; a
// TIFF part that says the pixels are compressed or elsewhere, or a row or
// more after the pixels, still refuses the frame.
TEST_F(MarCCDRealFrameTest, AsOtherWritersWriteIt) {
  POMRIX_REQUIRE_FIXTURES();
  ASSERT_TRUE(m_bExpected);
  std::string sFrame;
  ASSERT_EQ(pomrix_test::RunProgram(
                {"bzip2", "-dc", pomrix_test::FixturePath("somedata_0001.mccd.bz2")}, &sFrame),
            0);
  ASSERT_EQ(sFrame.size(), 4096u + 2u * 1024 * 1024);
  ASSERT_EQ(sFrame.substr(0, 4), std::string("II*\0", 4));

  // Sets the value of a tag of the frame's little-endian TIFF directory
  // (one value in its entry).
  auto fnTag = [&](std::string& s, uint16_t uTag, uint32_t uValue) {
    const auto uc = [&](size_t n) { return static_cast<unsigned char>(s[n]); };
    const size_t nDir = uc(4) | uc(5) << 8 | uc(6) << 16 | static_cast<size_t>(uc(7)) << 24;
    const size_t nEntries = uc(nDir) | uc(nDir + 1) << 8;
    for (size_t n = 0; n < nEntries; ++n) {
      const size_t nAt = nDir + 2 + 12 * n;
      if ((uc(nAt) | uc(nAt + 1) << 8) != uTag) continue;
      PutWord(s, nAt + 8, uValue, (uc(nAt + 2) | uc(nAt + 3) << 8) == 3 ? 2 : 4);
      return true;
    }
    return false;
  };
  // The directory that a writer of 3840 x 3840 frames writes for any frame.
  std::string sOtherSize = sFrame;
  ASSERT_TRUE(fnTag(sOtherSize, 256, 3840));
  ASSERT_TRUE(fnTag(sOtherSize, 257, 3840));
  ASSERT_TRUE(fnTag(sOtherSize, 278, 3840));
  ASSERT_TRUE(fnTag(sOtherSize, 279, 2u * 3840 * 3840));
  std::string sOtherSizeOrder0 = sOtherSize;
  PutWord(sOtherSizeOrder0, kDataByteOrder, 0);
  std::string sOrder0 = sFrame, sOrder4321 = sFrame;
  PutWord(sOrder0, kDataByteOrder, 0);
  PutWord(sOrder4321, kDataByteOrder, 4321);
  std::string sNoTiffLonger = sFrame;
  sNoTiffLonger.replace(0, 1024, std::string(1024, '\0'));
  // Less than a row (2048 bytes) after the pixels is a trailer; a row is more.
  const std::string sNoTiffRow = sNoTiffLonger + std::string(2048, '\x7f');
  sNoTiffLonger += std::string(2047, '\x7f');
  const std::string sOtherSizeLonger = sOtherSize + std::string(100, '\x7f');
  const std::string sOtherSizeRow = sOtherSize + std::string(2048, '\x7f');
  const std::string sFrameRow = sFrame + std::string(2048, '\x7f');
  std::string sOtherSizeCompressed = sOtherSize, sOtherSizeElsewhere = sOtherSize;
  ASSERT_TRUE(fnTag(sOtherSizeCompressed, 259, 5));
  ASSERT_TRUE(fnTag(sOtherSizeElsewhere, 273, 8192));

  const char* const pcDisagree =
      "WARNING in nReadMARCCDHeader: data_byte_order 4321 says the pixels are big-endian, the "
      "TIFF part that they are little-endian; they are read little-endian, as the TIFF part "
      "says.\n";
  const char* const pcOtherSize =
      "WARNING in nReadMARCCDHeader: the TIFF part describes an image of 3840 x 3840 pixels, the "
      "frame header one of 1024 x 1024; the file holds exactly the frame header's pixels after "
      "the 4096-byte header, and they are read as the frame header describes them.\n";
  const char* const pcNoTiff =
      "WARNING in nReadMARCCDHeader: no TIFF part, and the file's 2103295 bytes run 2047 past the "
      "4096 + 2 x 1024 x 1024 of uncompressed 16-bit pixels, less than one row of 2048 bytes; the "
      "pixels are read from byte 4096, the bytes after them are not read.\n";
  const char* const pcOtherSizeTrailer =
      "WARNING in nReadMARCCDHeader: the TIFF part describes an image of 3840 x 3840 pixels, the "
      "frame header one of 1024 x 1024; the file holds the frame header's pixels after the "
      "4096-byte header and less than a row after them, and they are read as the frame header "
      "describes them.\nWARNING in nReadMARCCDHeader: the file's 2101348 bytes run 100 past the "
      "4096 + 2 x 1024 x 1024 of uncompressed 16-bit pixels, less than one row of 2048 bytes; the "
      "pixels are read from byte 4096, the bytes after them are not read.\n";
  const char* const pcMore =
      "the file holds more than the frame header's pixels: its 2103296 bytes run 2048 past the "
      "4096 + 2 x 1024 x 1024 of uncompressed 16-bit pixels, a row of 2048 bytes or more; they "
      "cannot be read as stored.\n";
  const std::string sNoTiffMore = "ERROR in nReadMARCCDHeader: no TIFF part, and " + std::string(pcMore);
  const std::string sOtherSizeMore =
      "ERROR in nReadMARCCDHeader: the TIFF part describes an image of 3840 x 3840 pixels, the "
      "frame header one of 1024 x 1024, and " + std::string(pcMore);
  const std::string sFrameMore = "ERROR in nReadMARCCDHeader: " + std::string(pcMore);
  struct Case {
    const char* pcName;
    const std::string* psBytes;
    const char* pcWarning;  // null: read without a warning; or the refusal's words
    bool bRead;
  } const aCases[] = {
      {"data_byte_order 0", &sOrder0, nullptr, true},
      {"data_byte_order 4321", &sOrder4321, pcDisagree, true},
      {"a 3840 x 3840 directory", &sOtherSize, pcOtherSize, true},
      {"a 3840 x 3840 directory, data_byte_order 0", &sOtherSizeOrder0, pcOtherSize, true},
      {"no TIFF part, bytes after the pixels", &sNoTiffLonger, pcNoTiff, true},
      {"a 3840 x 3840 directory, 100 bytes after the pixels", &sOtherSizeLonger,
       pcOtherSizeTrailer, true},
      {"no TIFF part, a row after the pixels", &sNoTiffRow, sNoTiffMore.c_str(), false},
      {"a 3840 x 3840 directory, a row after the pixels", &sOtherSizeRow, sOtherSizeMore.c_str(),
       false},
      {"a row after the pixels", &sFrameRow, sFrameMore.c_str(), false},
      {"a 3840 x 3840 directory, compressed", &sOtherSizeCompressed,
       "ERROR in nReadMARCCDHeader: compressed pixels (compression type 5) are not supported.\n",
       false},
      {"a 3840 x 3840 directory, pixels elsewhere", &sOtherSizeElsewhere,
       "ERROR in nReadMARCCDHeader: the TIFF part does not place the pixels", false},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcName);
    const std::string sPath = m_oDir.file("somedata_0001.mccd");
    ASSERT_TRUE(WriteFile(sPath, *c.psBytes));
    Cimage oImage;
    testing::internal::CaptureStdout();
    const int nStat = oImage.nRead(Cstring(sPath.c_str()));
    const std::string sOut = testing::internal::GetCapturedStdout();
    if (c.pcWarning) {
      EXPECT_NE(sOut.find(c.pcWarning), std::string::npos) << sOut;
    } else {
      EXPECT_EQ(sOut.find("WARNING in nReadMARCCDHeader"), std::string::npos) << sOut;
    }
    if (!c.bRead) {
      EXPECT_NE(nStat, 0);
      continue;
    }
    ASSERT_EQ(nStat, 0) << sOut;
    EXPECT_EQ(V(oImage.m_oHeader, "BYTE_ORDER"), "little_endian");
    ExpectCountsOf(oImage, m_oExp);
  }
}

}  // namespace
