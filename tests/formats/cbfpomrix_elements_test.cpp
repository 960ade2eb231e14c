// CBF pixel reads held to what was written: arrays of every element type
// and compression CBFlib's writer makes, read against the values written;
// and files of several binary sections, whose pixels must be those of the
// section CBFlib's parser gives for "_array_data.data".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <cbf.h>

#include "Cimage.h"
#include "Cimage_header.h"
#include "cbf_md5.h"
#include "cbfpomrix.h"
#include "cbf_test_helpers.h"
#include "dskio.h"
#include "test_support.h"

using pomrix_test::Captured;
using pomrix_test::CbfReaderTest;
using pomrix_test::CbflibDecodeAtStoredSize;
using pomrix_test::kCbfReaderEnvNames;
using pomrix_test::ReadCbfHeader;
using pomrix_test::CbflibElements;
using pomrix_test::CbflibWriteElements;
using pomrix_test::ReadFile;
using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;
using pomrix_test::WriteFile;

namespace {

struct ReadResult {
  int nStat = 0;
  std::string sOut;
  std::vector<int32_t> vec32;
  std::vector<uint16_t> vec16;
};

// Reads the header and the pixels of a file into a buffer of exactly the
// pixels; 32-bit or 16-bit storage follows "POMRIX_CBF_PIXDATATYPE".
ReadResult ReadFrame(const std::string& path) {
  ReadResult r;
  Cimage_header oHeader;
  r.sOut = Captured([&] {
    r.nStat = ReadCbfHeader(path, Cstring(path.c_str()), &oHeader);
    if (r.nStat != 0) return;
    int nSize1 = 0, nSize2 = 0;
    oHeader.nGetDimensions(&nSize1, &nSize2);
    const size_t n = static_cast<size_t>(nSize1) * static_cast<size_t>(nSize2);
    Cstring sDataType;
    oHeader.nGetValue(Cstring("Data_type"), &sDataType);
    if (sDataType == "long int") {
      r.vec32.assign(n, 0x5a5a5a5a);
      r.nStat = nReadCBFData(Cstring(path.c_str()), r.vec32.data(), &oHeader, n * 4);
    } else {
      r.vec16.assign(n, 0x5a5a);
      r.nStat = nReadCBFData(Cstring(path.c_str()), r.vec16.data(), &oHeader, n * 2);
    }
  });
  return r;
}

// An element value, exactly: its sign and its magnitude.
struct Exact {
  bool bNegative = false;
  uint64_t uMagnitude = 0;
  bool operator<(const Exact& o) const {
    if (bNegative != o.bNegative) return bNegative;
    return bNegative ? uMagnitude > o.uMagnitude : uMagnitude < o.uMagnitude;
  }
  std::string Text() const { return (bNegative ? "-" : "") + std::to_string(uMagnitude); }
};

Exact OfSigned(int64_t n) {
  return n < 0 ? Exact{true, static_cast<uint64_t>(-(n + 1)) + 1} : Exact{false, static_cast<uint64_t>(n)};
}

// What the reader stores for a value: 0 when negative, else the value plus
// nAdd, at most the largest 32-bit count; 16-bit words capped at 1048512
// and folded above 32767.
int32_t Stored(const Exact& e, int nAdd) {
  if (e.bNegative) return 0;
  const uint64_t u = e.uMagnitude + static_cast<uint64_t>(nAdd);
  return u > 2147483647u || e.uMagnitude > 2147483647u ? 2147483647 : static_cast<int32_t>(u);
}

uint16_t Folded(int32_t s) {
  if (s > 1048512) s = 1048512;
  return static_cast<uint16_t>(s <= 32767 ? s : 32767 + (s + 32) / 32);
}

// The reader's report of the smallest and largest element.
std::string MinMaxLine(const std::vector<Exact>& vec) {
  const auto mm = std::minmax_element(vec.begin(), vec.end());
  return "INFO: Min, Max pixel values in pseudo-CBF image: " + mm.first->Text() + ", " +
         mm.second->Text() + "\n";
}

// Holds a read to the elements it must give: status 0, each pixel as the
// reader stores its element (32-bit or folded 16-bit, with or without the
// add-one) and the smallest and largest element reported exactly.
void ExpectPixels(const ReadResult& r, const std::vector<Exact>& want, bool b16, int nAdd) {
  ASSERT_EQ(r.nStat, 0) << r.sOut;
  EXPECT_NE(r.sOut.find(MinMaxLine(want)), std::string::npos) << r.sOut;
  ASSERT_EQ(b16 ? r.vec16.size() : r.vec32.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const int32_t s = Stored(want[i], nAdd);
    if (b16)
      EXPECT_EQ(r.vec16[i], Folded(s)) << "element " << i << " " << want[i].Text();
    else
      EXPECT_EQ(r.vec32[i], s) << "element " << i << " " << want[i].Text();
  }
}

// The extremes of an element type and the values around them, with the
// limits of the reader's storage (the 16-bit fold, the saturation value,
// the largest 32-bit count) where the type holds them, as the low bytes of
// 64-bit values.  A multiple of 4 values.
std::vector<int64_t> Extremes(size_t nElSize, bool bSigned) {
  const int nBits = static_cast<int>(nElSize * 8);
  std::vector<int64_t> v;
  if (bSigned) {
    const int64_t nMin = nBits == 64 ? INT64_MIN : -(int64_t{1} << (nBits - 1));
    const int64_t nMax = nBits == 64 ? INT64_MAX : (int64_t{1} << (nBits - 1)) - 1;
    v = {0, 1, -1, nMin, nMax, nMin + 1, nMax - 1, 0, nMax, nMin, 5, -5, 100, -100, 0, 2};
    if (nBits >= 16) v.insert(v.end(), {32766, 32767, -32768, 32768 < nMax ? 32768 : 0});
    if (nBits >= 32)
      v.insert(v.end(), {2147483647, 2147483646, -2147483647 - 1, 1048511, 1048512, 0, 40000, -2});
    if (nBits == 64)
      v.insert(v.end(), {int64_t{2147483648}, int64_t{-2147483649}, int64_t{4294967295}, 1});
  } else {
    const uint64_t uMax = nBits == 64 ? UINT64_MAX : (uint64_t{1} << nBits) - 1;
    v = {0, 1, static_cast<int64_t>(uMax), static_cast<int64_t>(uMax - 1),
         static_cast<int64_t>(uMax / 2), static_cast<int64_t>(uMax / 2 + 1), 0, static_cast<int64_t>(uMax),
         5, 100, 0, 3, 2, 1, 0, 7};
    if (nBits >= 16) v.insert(v.end(), {32767, 32768, 65535, 65534});
    if (nBits >= 32)
      v.insert(v.end(), {2147483647, 2147483646, int64_t{2147483648}, int64_t{4294967295}, 1048512,
                         1048511, 40000, 0});
  }
  return v;
}

class CbfElementsTest : public CbfReaderTest {};

const struct {
  const char* pcName;
  unsigned int uiCompression;
} kCompressions[] = {{"none", CBF_NONE},           {"canonical", CBF_CANONICAL},
                     {"packed", CBF_PACKED},       {"packed v2", CBF_PACKED_V2},
                     {"byte offset", CBF_BYTE_OFFSET}, {"nibble offset", CBF_NIBBLE_OFFSET}};

// ---- element types ------------------------------------------------------------

// The low bytes of a 64-bit value as an element of nElSize bytes.
Exact ElementOf(int64_t nValue, size_t nElSize, bool bSigned) {
  if (bSigned) {
    const unsigned nShift = static_cast<unsigned>(64 - 8 * nElSize);
    return OfSigned(static_cast<int64_t>(static_cast<uint64_t>(nValue) << nShift) >> nShift);
  }
  return Exact{false, static_cast<uint64_t>(nValue) &
                          (nElSize == 8 ? UINT64_MAX : (uint64_t{1} << (8 * nElSize)) - 1)};
}

// Where CBFlib's writer, given these extremes, stores other than the
// format's definition says.
enum class eWriterDeparture {
  kNone,
  // Signed 8- and 16-bit canonical arrays: every negative value is coded
  // as the type's largest one (the section holds 127 or 32767).
  kNegativeAsLargest,
  // Steps the format cannot hold as written: a step of -2147483648 between
  // 32-bit byte-offset values written as a 32-bit step (the format's
  // escape to a 64-bit one), nibble-offset streams that leave the 64-bit
  // mode without its escape.  Such a section holds other elements than its
  // count says: refused.
  kUnreadable,
  // 64-bit packed arrays: offsets between values whose upper 32 bits
  // differ are stored as the difference of their lower halves, so the
  // section holds other values than those given (the decoder's own tests
  // hold it to sections coded as the format says).
  kOtherValues,
};

eWriterDeparture eDepartureOf(size_t nElSize, bool bSigned, unsigned int uiCompression) {
  if (uiCompression == CBF_CANONICAL && bSigned && nElSize <= 2) return eWriterDeparture::kNegativeAsLargest;
  if (uiCompression == CBF_BYTE_OFFSET && !bSigned && nElSize == 4) return eWriterDeparture::kUnreadable;
  if (uiCompression == CBF_NIBBLE_OFFSET && nElSize == 8) return eWriterDeparture::kUnreadable;
  if ((uiCompression == CBF_PACKED || uiCompression == CBF_PACKED_V2) && nElSize == 8)
    return eWriterDeparture::kOtherValues;
  return eWriterDeparture::kNone;
}

// Every element type of 8, 16, 32 and 64 bits, signed and unsigned, in
// every compression CBFlib writes, at the extremes of the type: each pixel
// is its value as written (as its section holds it where CBFlib's writer
// departs from the format), stored as the reader stores counts, in 32-bit
// and in folded 16-bit pixels, with and without the add-one; the smallest
// and largest values reported exactly.  Sections that cannot hold what was
// written are refused.
TEST_F(CbfElementsTest, EveryElementTypeAndCompressionReadsAsWritten) {
  const std::string path = m_dir.file("typed_0001.cbf");
  for (size_t nElSize : {size_t{1}, size_t{2}, size_t{4}, size_t{8}}) {
    for (bool bSigned : {true, false}) {
      for (const auto& c : kCompressions) {
        const std::string sWhat = std::string(bSigned ? "signed " : "unsigned ") +
                                  std::to_string(nElSize * 8) + "-bit, " + c.pcName;
        SCOPED_TRACE(sWhat);
        // CBFlib's nibble-offset writer reads past an element of its own
        // stack for an unsigned 32-bit 0 next to 4294967295: its decoder's
        // tests take such steps from streams coded by hand.
        if (c.uiCompression == CBF_NIBBLE_OFFSET && nElSize == 4 && !bSigned) continue;
        const std::vector<int64_t> vecValues = Extremes(nElSize, bSigned);
        const bool bWritten = CbflibWriteElements(path, vecValues, nElSize, bSigned, 4,
                                                  vecValues.size() / 4, c.uiCompression);
        if (!bWritten) {
          // CBFlib's writer makes no canonical arrays of 64-bit elements.
          EXPECT_TRUE(nElSize == 8 && c.uiCompression == CBF_CANONICAL);
          continue;
        }
        const eWriterDeparture eDeparture = eDepartureOf(nElSize, bSigned, c.uiCompression);
        if (eDeparture == eWriterDeparture::kOtherValues) continue;
        std::vector<Exact> vecWritten;
        for (int64_t n : vecValues) {
          Exact e = ElementOf(n, nElSize, bSigned);
          if (eDeparture == eWriterDeparture::kNegativeAsLargest && e.bNegative)
            e = Exact{false, (uint64_t{1} << (8 * nElSize - 1)) - 1};
          vecWritten.push_back(e);
        }
        for (const char* pcType : {static_cast<const char*>(nullptr), "2"}) {
          for (const char* pcNoAdd : {static_cast<const char*>(nullptr), "1"}) {
            SCOPED_TRACE(std::string(pcType ? "16-bit" : "32-bit") + (pcNoAdd ? ", no add" : ""));
            ScopedEnv oType("POMRIX_CBF_PIXDATATYPE", pcType);
            ScopedEnv oNoAdd("DODI_DO_NOT_ADD_1", pcNoAdd);
            const ReadResult r = ReadFrame(path);
            if (eDeparture == eWriterDeparture::kUnreadable) {
              EXPECT_EQ(r.nStat, 1);
              EXPECT_NE(r.sOut.find("ERROR in cbfpomrix: damaged "), std::string::npos) << r.sOut;
              continue;
            }
            ExpectPixels(r, vecWritten, pcType != nullptr, pcNoAdd ? 0 : 1);
          }
        }
      }
    }
  }
}

// Unsigned 16-bit byte-offset frames (a common detector type): a saturated
// 65535 and the counts of 32768 and above are counts, never flagged pixels,
// over a frame large enough to hold long runs of each delta width.  (Mostly
// small counts: CBFlib's writer overruns its buffer on long runs of large
// 16-bit deltas.)
TEST_F(CbfElementsTest, UnsignedSixteenBitFrameKeepsItsHighCounts) {
  std::vector<int64_t> vecValues(static_cast<size_t>(300) * 200);
  uint32_t u = 17;
  for (int64_t& n : vecValues) {
    u = u * 1664525u + 1013904223u;
    const uint32_t r = u >> 8;
    n = r % 5 == 0    ? 65535 - static_cast<int64_t>(r % 3)
        : r % 11 == 0 ? 32768 + static_cast<int64_t>(r % 32767)
                      : static_cast<int64_t>(r % 100);
  }
  const std::string path = m_dir.file("u16_0001.cbf");
  ASSERT_TRUE(CbflibWriteElements(path, vecValues, 2, false, 300, 200, CBF_BYTE_OFFSET));
  std::vector<Exact> vecWant;
  for (int64_t n : vecValues) vecWant.push_back(Exact{false, static_cast<uint64_t>(n)});
  for (const char* pcType : {static_cast<const char*>(nullptr), "2"}) {
    ScopedEnv oType("POMRIX_CBF_PIXDATATYPE", pcType);
    ExpectPixels(ReadFrame(path), vecWant, pcType != nullptr, 1);
  }
}

// Through the image model, which reads each stored 32-bit pixel less one:
// unsigned 32-bit counts above the signed range read as the largest count,
// 2147483646, as the signed 2147483647 does; a 0 reads as 0 and a flagged
// signed -1 as -1.
TEST_F(CbfElementsTest, CountsAboveTheSignedRangeReadAsTheLargestCount) {
  const std::string path = m_dir.file("u32_0001.cbf");
  const struct {
    bool bSigned;
    std::vector<int64_t> vecValues;
    std::vector<float> vecRead;
  } kCases[] = {
      {false,
       {0, 4294967295, 2147483648, 2147483647, 2147483646, 7, 65535, 1},
       {0, 2147483646.0f, 2147483646.0f, 2147483646.0f, 2147483646.0f, 7, 65535, 1}},
      {true,
       {0, -1, 2147483647, -2147483647 - 1, 2147483646, 7, 65535, 1},
       {0, -1, 2147483646.0f, -1, 2147483646.0f, 7, 65535, 1}},
  };
  for (const auto& c : kCases) {
    for (unsigned int uiCompression : {CBF_NONE, CBF_PACKED}) {
      SCOPED_TRACE(std::string(c.bSigned ? "signed" : "unsigned") + " " + std::to_string(uiCompression));
      ASSERT_TRUE(CbflibWriteElements(path, c.vecValues, 4, c.bSigned, 4, 2, uiCompression));
      Cimage oImage;
      int nStat = -1;
      const std::string sOut = Captured([&] { nStat = oImage.nRead(Cstring(path.c_str())); });
      ASSERT_EQ(nStat, 0) << sOut;
      ASSERT_EQ(oImage.m_nDim[0], 4);
      ASSERT_EQ(oImage.m_nDim[1], 2);
      for (int i = 0; i < 8; ++i)
        EXPECT_EQ((oImage.*oImage.prfGetPixel)(i % 4, i / 4), c.vecRead[static_cast<size_t>(i)]) << i;
    }
  }
}

// Elements of 24 bits, which CBFlib's writer does not make but its reader
// widens exactly to 32: read as written, signed and unsigned.  Elements of
// widths the reader does not take are refused, not truncated.
TEST_F(CbfElementsTest, TwentyFourBitElementsReadAndOtherSizesRefused) {
  // Uncompressed, little-endian, 3 bytes each.
  const std::string kData("\xff\xff\xff" "\xff\xff\x7f" "\x00\x00\x80" "\x01\x00\x00"
                          "\x00\x00\x00" "\xfe\xff\xff" "\x10\x27\x00" "\x40\x42\x0f", 24);
  auto fnFile = [&](const std::string& sType) {
    std::string t = "###CBF: VERSION 1.5\r\ndata_t\r\n\r\n_array_data.data\r\n;\r\n";
    t += "--CIF-BINARY-FORMAT-SECTION--\r\nContent-Type: application/octet-stream;\r\n";
    t += "     conversions=\"x-CBF_NONE\"\r\nContent-Transfer-Encoding: BINARY\r\n";
    t += "X-Binary-Size: 24\r\nX-Binary-ID: 1\r\nX-Binary-Element-Type: \"" + sType + "\"\r\n";
    t += "X-Binary-Element-Byte-Order: LITTLE_ENDIAN\r\nX-Binary-Number-of-Elements: 8\r\n";
    t += "X-Binary-Size-Fastest-Dimension: 4\r\nX-Binary-Size-Second-Dimension: 2\r\n";
    t += "X-Binary-Size-Padding: 2048\r\n\r\n" + std::string("\x0c\x1a\x04\xd5", 4) + kData;
    t += std::string(2048, '\0') + "\r\n--CIF-BINARY-FORMAT-SECTION----\r\n;\r\n\r\n";
    return t;
  };
  const std::string path = m_dir.file("odd_0001.cbf");
  const struct {
    const char* pcType;
    std::vector<Exact> vecWant;
  } kReadCases[] = {
      {"signed 24-bit integer",
       {{true, 1}, {false, 8388607}, {true, 8388608}, {false, 1}, {false, 0}, {true, 2}, {false, 10000},
        {false, 1000000}}},
      {"unsigned 24-bit integer",
       {{false, 16777215}, {false, 8388607}, {false, 8388608}, {false, 1}, {false, 0}, {false, 16777214},
        {false, 10000}, {false, 1000000}}},
  };
  for (const auto& c : kReadCases) {
    SCOPED_TRACE(c.pcType);
    ASSERT_TRUE(WriteFile(path, fnFile(c.pcType)));
    ExpectPixels(ReadFrame(path), c.vecWant, false, 1);
  }
  // Widths CBFlib rounds up to whole bytes, and sizes it delivers no
  // elements of.
  for (const char* pcType : {"signed 2-bit integer", "unsigned 12-bit integer", "signed 40-bit integer",
                             "unsigned 56-bit integer"}) {
    SCOPED_TRACE(pcType);
    ASSERT_TRUE(WriteFile(path, fnFile(pcType)));
    const ReadResult r = ReadFrame(path);
    EXPECT_EQ(r.nStat, 1);
    EXPECT_NE(r.sOut.find("-bit elements are not read!\n"), std::string::npos) << r.sOut;
  }
}

// ---- the section CBFlib reads ---------------------------------------------------

const char kBoundary[] = "--CIF-BINARY-FORMAT-SECTION--";
const char kClosing[] = "--CIF-BINARY-FORMAT-SECTION----";
const std::string kMarker("\x0c\x1a\x04\xd5", 4);

// The text field holding the binary section of a file of CBFlib's writer
// (CR LF line ends): from its opening ";" line to its closing one.
std::string BinaryField(const std::string& sFile) {
  const size_t nStart = sFile.find(std::string(";\r\n") + kBoundary);
  const size_t nEnd = sFile.find(std::string(kClosing) + "\r\n;\r\n");
  if (nStart == std::string::npos || nEnd == std::string::npos) return std::string();
  return sFile.substr(nStart, nEnd + sizeof(kClosing) - 1 + 5 - nStart);
}

std::vector<int64_t> Counts(size_t n, uint32_t uSeed) {
  std::vector<int64_t> vec(n);
  for (int64_t& v : vec) {
    uSeed = uSeed * 1664525u + 1013904223u;
    v = static_cast<int64_t>((uSeed >> 8) % 3000);
  }
  return vec;
}

// Files holding another binary section beside the array CBFlib reads for
// "_array_data.data": the read gives CBFlib's pixels for that array, or
// fails; never the other section's.
TEST_F(CbfElementsTest, PixelsComeFromTheSectionCbflibReads) {
  const size_t nFast = 30, nMid = 20;
  const std::vector<int64_t> vecArray = Counts(nFast * nMid, 3);
  const std::vector<int64_t> vecOther = Counts(nFast * nMid, 4);
  const std::string sScratch = m_dir.file("scratch.cbf");
  // The array as base64 text (LF line ends), and as a binary section.
  ASSERT_TRUE(CbflibWriteElements(sScratch, vecArray, 4, true, nFast, nMid, CBF_BYTE_OFFSET, CIF,
                                  ENC_BASE64));
  const std::string sBase64 = ReadFile(sScratch);
  ASSERT_TRUE(CbflibWriteElements(sScratch, vecArray, 4, true, nFast, nMid, CBF_BYTE_OFFSET));
  const std::string sArrayFile = ReadFile(sScratch);
  const std::string sArray = BinaryField(sArrayFile);
  ASSERT_TRUE(CbflibWriteElements(sScratch, vecOther, 4, true, nFast, nMid, CBF_BYTE_OFFSET));
  const std::string sOther = BinaryField(ReadFile(sScratch));
  ASSERT_FALSE(sArray.empty());
  ASSERT_FALSE(sOther.empty());
  // The head of CBFlib's file, up to the array's tag.
  const std::string sHead = sArrayFile.substr(0, sArrayFile.find("_array_data.data\r\n"));

  auto fnReplaced = [](std::string s, const std::string& sFrom, const std::string& sTo) {
    const size_t n = s.find(sFrom);
    if (n != std::string::npos) s.replace(n, sFrom.size(), sTo);
    return s;
  };
  // The closing boundary of a section with one NUL byte among its last dashes.
  auto fnNulInClosing = [&](const std::string& sField, size_t nAt) {
    std::string sClosingNul = kClosing;
    sClosingNul.insert(sClosingNul.size() - 4 + nAt, 1, '\0');
    return fnReplaced(sField, kClosing, sClosingNul);
  };
  // A section with its boundaries in lower case and the start marker cut to
  // the run CBFlib also takes.
  auto fnLowerCaseShortMarker = [&](const std::string& sField, const std::string& sShort, bool bClosing) {
    std::string s = fnReplaced(sField, kBoundary, "--cif-binary-format-section--");
    if (bClosing) s = fnReplaced(s, kClosing, "--cif-binary-format-section----");
    return fnReplaced(s, kMarker, sShort);
  };
  const std::string sOtherTag = "_array_data_2.data\r\n";
  const struct {
    const char* pcName;
    std::string sFile;
    bool bMustRead;  // a sound file, which must read
  } kCases[] = {
      {"base64 array, binary section in another column", sBase64 + "\n" + sOtherTag + sOther + "\r\n",
       true},
      {"binary section in another column, then the base64 array",
       fnReplaced(sBase64, "_array_data.data\n", sOtherTag + sOther + "\r\n_array_data.data\n"), true},
      {"base64 array, binary section in a second data block",
       sBase64 + "\ndata_image_2\n\n_array_data.data\r\n" + sOther + "\r\n", true},
      {"calibration section first, then the array",
       sHead + "_calibration.data\r\n" + sOther + "\r\n_array_data.data\r\n" + sArray, true},
      {"the array first, then another section",
       sHead + "_array_data.data\r\n" + sArray + "\r\n" + sOtherTag + sOther, true},
      {"three sections, the array in the middle",
       sHead + "_calibration.data\r\n" + sOther + "\r\n_array_data.data\r\n" + sArray + "\r\n" +
           sOtherTag + sOther,
       true},
      {"a NUL in the first section's closing dashes (1)",
       sHead + "_calibration.data\r\n" + fnNulInClosing(sOther, 1) + "\r\n_array_data.data\r\n" + sArray,
       false},
      {"a NUL in the first section's closing dashes (2)",
       sHead + "_calibration.data\r\n" + fnNulInClosing(sOther, 2) + "\r\n_array_data.data\r\n" + sArray,
       false},
      {"a NUL in the first section's closing dashes (3)",
       sHead + "_calibration.data\r\n" + fnNulInClosing(sOther, 3) + "\r\n_array_data.data\r\n" + sArray,
       false},
      {"lower-case boundary and short marker in the first section",
       sHead + "_array_data.data\r\n" +
           fnLowerCaseShortMarker(sArray, std::string("\x1a\x04\xd5", 3), true) + "\r\n" + sOtherTag +
           sOther,
       false},
      {"lower-case opening boundary and a one-byte marker in the first section",
       sHead + "_array_data.data\r\n" + fnLowerCaseShortMarker(sArray, "\xd5", false) + "\r\n" +
           sOtherTag + sOther,
       false},
  };
  const std::string path = m_dir.file("sections_0001.cbf");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pcName);
    ASSERT_TRUE(WriteFile(path, c.sFile));
    // CBFlib reads the array for "_array_data.data", not the other section.
    const CbflibElements lib = CbflibDecodeAtStoredSize(path);
    ASSERT_EQ(lib.nStatus, 0);
    ASSERT_EQ(lib.nRead, vecArray.size());
    ASSERT_EQ(lib.vecSigned, vecArray);
    std::vector<Exact> vecWant;
    for (int64_t n : vecArray) vecWant.push_back(OfSigned(n));
    for (const char* pcType : {static_cast<const char*>(nullptr), "2"}) {
      SCOPED_TRACE(pcType ? "16-bit" : "32-bit");
      ScopedEnv oType("POMRIX_CBF_PIXDATATYPE", pcType);
      const ReadResult r = ReadFrame(path);
      if (c.bMustRead || r.nStat == 0) ExpectPixels(r, vecWant, pcType != nullptr, 1);
    }
  }
}

// In files of several sections the digest of the array's section is
// checked, and only its own (CBFlib does not check the other sections'
// either).
TEST_F(CbfElementsTest, DigestOfTheSectionReadIsCheckedAmongSeveral) {
  const size_t nFast = 40, nMid = 25;
  const std::vector<int64_t> vecArray = Counts(nFast * nMid, 7);
  const std::vector<int64_t> vecOther = Counts(nFast * nMid, 8);
  const std::string sScratch = m_dir.file("scratch.cbf");
  ASSERT_TRUE(CbflibWriteElements(sScratch, vecArray, 4, true, nFast, nMid, CBF_BYTE_OFFSET));
  const std::string sArrayFile = ReadFile(sScratch);
  const std::string sArray = BinaryField(sArrayFile);
  ASSERT_TRUE(CbflibWriteElements(sScratch, vecOther, 4, true, nFast, nMid, CBF_BYTE_OFFSET));
  const std::string sOther = BinaryField(ReadFile(sScratch));
  const std::string sHead = sArrayFile.substr(0, sArrayFile.find("_array_data.data\r\n"));
  // One letter of a section's digest changed, or one byte of its data.
  auto fnOtherDigest = [](std::string sField) {
    const size_t n = sField.find("Content-MD5: ") + 13;
    sField[n] = sField[n] == 'A' ? 'B' : 'A';
    return sField;
  };
  auto fnOtherData = [&](std::string sField) {
    const size_t n = sField.find(kMarker) + kMarker.size() + 100;
    sField[n] = static_cast<char>(sField[n] ^ 0x01);
    return sField;
  };
  auto fnFile = [&](const std::string& sFirst, const std::string& sSecond, bool bArrayFirst) {
    return bArrayFirst ? sHead + "_array_data.data\r\n" + sFirst + "\r\n_calibration.data\r\n" + sSecond
                       : sHead + "_calibration.data\r\n" + sFirst + "\r\n_array_data.data\r\n" + sSecond;
  };
  const std::string kMismatch = "ERROR in cbfpomrix: binary section digest does not match in file ";
  const struct {
    const char* pcName;
    std::string sFile;
    bool bReads;
  } kCases[] = {
      {"sound, array second", fnFile(sOther, sArray, false), true},
      {"sound, array first", fnFile(sArray, sOther, true), true},
      {"the other section's digest wrong", fnFile(fnOtherDigest(sOther), sArray, false), true},
      {"the other section's data changed", fnFile(fnOtherData(sOther), sArray, false), true},
      {"the array's digest wrong, array second", fnFile(sOther, fnOtherDigest(sArray), false), false},
      {"the array's data changed, array second", fnFile(sOther, fnOtherData(sArray), false), false},
      {"the array's digest wrong, array first", fnFile(fnOtherDigest(sArray), sOther, true), false},
      {"the array's data changed, array first", fnFile(fnOtherData(sArray), sOther, true), false},
  };
  std::vector<Exact> vecWant;
  for (int64_t n : vecArray) vecWant.push_back(OfSigned(n));
  const std::string path = m_dir.file("digests_0001.cbf");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pcName);
    ASSERT_TRUE(WriteFile(path, c.sFile));
    for (const char* pcType : {static_cast<const char*>(nullptr), "2"}) {
      ScopedEnv oType("POMRIX_CBF_PIXDATATYPE", pcType);
      const ReadResult own = ReadFrame(path);
      if (c.bReads) {
        ExpectPixels(own, vecWant, pcType != nullptr, 1);
      } else {
        // (A failed read leaves the buffer as the decoder left it.)
        EXPECT_EQ(own.nStat, CBF_FORMAT);
        EXPECT_NE(own.sOut.find(kMismatch), std::string::npos) << own.sOut;
      }
    }
  }
}

// Counts of a frame of the element type: mostly small, some of the type's
// large values, flagged pixels in signed arrays, as the low bytes of 64-bit
// values.  Values CBFlib's writer cannot store as given are left out: no
// negative values in signed 8- and 16-bit canonical arrays, none beyond 31
// bits in 64-bit packed arrays (nor steps out of the 64-bit mode in
// nibble-offset ones).
std::vector<int64_t> FrameCounts(size_t n, size_t nElSize, bool bSigned, bool bWithin31Bits,
                                 bool bNoNegative, uint32_t uSeed) {
  const int nBits = static_cast<int>(8 * nElSize);
  const int64_t nTop = nBits >= 32 ? (bWithin31Bits || nBits == 32 ? 2000000000 : int64_t{1} << 40)
                                   : (int64_t{1} << (bSigned ? nBits - 1 : nBits)) - 1;
  std::vector<int64_t> vec(n);
  uint32_t u = uSeed;
  for (int64_t& v : vec) {
    u = u * 1664525u + 1013904223u;
    const uint32_t r = u >> 8;
    v = static_cast<int64_t>(r % 100);
    if (r % 37 == 0) v = static_cast<int64_t>(r % static_cast<uint32_t>(std::min<int64_t>(nTop, 4000000000))) ;
    if (r % 211 == 0) v = nTop;
    if (bSigned && !bNoNegative && r % 53 == 0) v = -1 - static_cast<int64_t>(r % 2);
  }
  return vec;
}

// Files of CBFlib's writer over its options: every element type and
// compression, binary and in every text encoding, LF and CR LF line ends,
// with and without a digest, with and without a text field after the
// data.  Each reads the values written.
TEST_F(CbfElementsTest, WriterOptionsReadAsWritten) {
  const struct {
    const char* pcName;
    int nCifOrCbf;
    int nEncoding;
  } kEncodings[] = {{"binary", CBF, ENC_NONE},       {"base64", CIF, ENC_BASE64},
                    {"quoted-printable", CIF, ENC_QP}, {"base8", CIF, ENC_BASE8},
                    {"base10", CIF, ENC_BASE10},     {"base16", CIF, ENC_BASE16},
                    {"base32k", CIF, ENC_BASE32K}};
  const size_t nFast = 64, nMid = 48;
  const std::string path = m_dir.file("options_0001.cbf");
  long nFiles = 0;
  for (size_t nElSize : {size_t{1}, size_t{2}, size_t{4}, size_t{8}}) {
    for (bool bSigned : {true, false}) {
      for (const auto& c : kCompressions) {
        const bool bPacked64 =
            nElSize == 8 && (c.uiCompression == CBF_PACKED || c.uiCompression == CBF_PACKED_V2);
        const bool bNoNegative = bPacked64 || (c.uiCompression == CBF_CANONICAL && nElSize <= 2);
        const bool bWithin31Bits = bPacked64 || c.uiCompression == CBF_NIBBLE_OFFSET;
        const std::vector<int64_t> vecValues =
            FrameCounts(nFast * nMid, nElSize, bSigned, bWithin31Bits, bNoNegative,
                        static_cast<uint32_t>(nElSize * 7 + c.uiCompression));
        std::vector<Exact> vecWant;
        for (int64_t n : vecValues) vecWant.push_back(ElementOf(n, nElSize, bSigned));
        for (const auto& e : kEncodings) {
          for (int nLineEnds : {ENC_LFTERM, ENC_CRTERM | ENC_LFTERM}) {
            for (int nDigest : {MSG_DIGEST, MSG_NODIGEST}) {
              for (bool bText : {false, true}) {
                const std::string sWhat = std::string(bSigned ? "signed " : "unsigned ") +
                                          std::to_string(nElSize * 8) + "-bit, " + c.pcName + ", " +
                                          e.pcName + (nLineEnds == ENC_LFTERM ? ", LF" : ", CR LF") +
                                          (nDigest == MSG_DIGEST ? ", digest" : "") +
                                          (bText ? ", text after" : "");
                SCOPED_TRACE(sWhat);
                pomrix_test::CbflibArrayOptions o;
                o.uiCompression = c.uiCompression;
                o.nCifOrCbf = e.nCifOrCbf;
                o.nEncoding = e.nEncoding | nLineEnds;
                o.nHeaders = MIME_HEADERS | nDigest;
                if (bText) o.sTextAfter = "\n# Detector: test\n;note\n# -- after the data --\n";
                if (!pomrix_test::CbflibWriteArray(path, vecValues, nElSize, bSigned, nFast, nMid, o)) {
                  // CBFlib's writer refuses some 64-bit canonical arrays.
                  EXPECT_TRUE(nElSize == 8 && c.uiCompression == CBF_CANONICAL);
                  continue;
                }
                ++nFiles;
                ExpectPixels(ReadFrame(path), vecWant, false, 1);
              }
            }
          }
        }
      }
    }
  }
  EXPECT_GT(nFiles, 2000);
}

// Counts of a 64 x 48 unsigned 16-bit frame: mostly small, a few spots near
// 65535, every seventh pixel of any value.
std::vector<int64_t> Base32kFrameCounts(uint32_t uSeed) {
  std::vector<int64_t> vec(64 * 48);
  uint32_t u = uSeed * 2654435761u + 1u;
  for (size_t i = 0; i < vec.size(); ++i) {
    u = u * 1664525u + 1013904223u;
    const uint32_t r = u >> 8;
    vec[i] = r % 61 + (r >> 6) % 41;
    if (r % 97 == 0) vec[i] = 65535 - r % 1000;
    if (i % 7 == 0) vec[i] = r % 65536;
  }
  return vec;
}

// X-BASE32K text is one line of UTF-16 characters, whose bytes may be
// those of a line end, ";" and a blank, the line that closes a text field;
// CBFlib's parser skips the text by the section's size and reads on to the
// first "----" after it.  Frames of CBFlib's writer whose text holds
// 0A 3B 20, in every compression, read the values written.  (CBFlib's own
// reader reads them back too, but decodes X-BASE32K only once in a
// process: it fails on every later section in that encoding.)
TEST_F(CbfElementsTest, Base32kTextHoldingAFieldEndReadsAsWritten) {
  const struct {
    unsigned int uiCompression;
    uint32_t uSeed;  // counts whose text holds 0A 3B 20
  } kFrames[] = {{CBF_NONE, 263},       {CBF_CANONICAL, 285},  {CBF_PACKED, 1507},
                 {CBF_PACKED_V2, 494},  {CBF_BYTE_OFFSET, 49}, {CBF_NIBBLE_OFFSET, 2148}};
  const std::string path = m_dir.file("base32k_0001.cbf");
  for (const auto& f : kFrames) {
    SCOPED_TRACE(f.uiCompression);
    const std::vector<int64_t> vecValues = Base32kFrameCounts(f.uSeed);
    pomrix_test::CbflibArrayOptions o;
    o.uiCompression = f.uiCompression;
    o.nCifOrCbf = CIF;
    o.nEncoding = ENC_BASE32K | ENC_LFTERM;
    ASSERT_TRUE(pomrix_test::CbflibWriteArray(path, vecValues, 2, false, 64, 48, o));
    const std::string sFile = ReadFile(path);
    const size_t nText = sFile.find("\n\n", sFile.find("X-Binary-Size-Second-Dimension")) + 2;
    const size_t nEnd = sFile.find("--CIF-BINARY-FORMAT-SECTION----", nText);
    ASSERT_NE(nEnd, std::string::npos);
    ASSERT_NE(sFile.substr(nText, nEnd - nText).find("\n; "), std::string::npos);
    std::vector<Exact> vecWant;
    for (int64_t n : vecValues) vecWant.push_back(ElementOf(n, 2, false));
    ExpectPixels(ReadFrame(path), vecWant, false, 1);
  }
}

// Damaged sections of every compression, without a digest: the data cut
// by a byte, or holding one byte more (the size announcing the first byte
// of the padding too), is refused with a message naming the file and the
// compression; with the digest of the damaged bytes as well.  A digest
// that does not match is reported as such.
TEST_F(CbfElementsTest, DamagedSectionsOfEveryCompressionAreRefused) {
  const struct {
    unsigned int uiCompression;
    const char* pcName;
  } kNames[] = {{CBF_NONE, "uncompressed"},   {CBF_CANONICAL, "canonical"},
                {CBF_PACKED, "packed"},       {CBF_PACKED_V2, "packed v2"},
                {CBF_BYTE_OFFSET, "byte-offset"}, {CBF_NIBBLE_OFFSET, "nibble-offset"}};
  const std::string path = m_dir.file("damaged_0001.cbf");
  const std::vector<int64_t> vecValues = FrameCounts(64 * 48, 4, true, true, false, 11);
  for (const auto& c : kNames) {
    SCOPED_TRACE(c.pcName);
    pomrix_test::CbflibArrayOptions o;
    o.uiCompression = c.uiCompression;
    o.nHeaders = MIME_HEADERS | MSG_NODIGEST;
    ASSERT_TRUE(pomrix_test::CbflibWriteArray(path, vecValues, 4, true, 64, 48, o));
    std::string sFile = ReadFile(path);
    // CBFlib writes the digest whatever it is told.
    const size_t nDigest = sFile.find("Content-MD5: ");
    if (nDigest != std::string::npos) sFile.erase(nDigest, sFile.find('\n', nDigest) + 1 - nDigest);
    const size_t nSize = sFile.find("X-Binary-Size: ");
    ASSERT_NE(nSize, std::string::npos);
    const size_t nSizeEnd = sFile.find('\r', nSize);
    const long long llSize = std::stoll(sFile.substr(nSize + 15, nSizeEnd - nSize - 15));
    const size_t nData = sFile.find(std::string("\x0c\x1a\x04\xd5", 4)) + 4;
    auto fnSized = [&](long long llNew, bool bDigest) {
      std::string s = sFile;
      s.replace(nSize, nSizeEnd - nSize, "X-Binary-Size: " + std::to_string(llNew));
      if (bDigest) {
        CcbfMd5 oMd5;
        const size_t nAt = nData + (s.size() - sFile.size());
        oMd5.vUpdate(reinterpret_cast<const uint8_t*>(s.data()) + nAt, static_cast<size_t>(llNew));
        s.insert(s.find("X-Binary-Element-Type"), "Content-MD5: " + oMd5.sFinalBase64() + "\r\n");
      }
      return s;
    };
    const struct {
      const char* pcWhat;
      std::string sFile;
      std::string sOut;
      int nStat;
    } kCases[] = {
        {"sound", sFile, "", 0},
        {"cut by a byte", fnSized(llSize - 1, false),
         std::string("ERROR in cbfpomrix: damaged ") + c.pcName + " data (data cut short) in file " + path + "!\n", 1},
        {"cut by a byte, its digest", fnSized(llSize - 1, true),
         std::string("ERROR in cbfpomrix: damaged ") + c.pcName + " data (data cut short) in file " + path + "!\n", 1},
        {"a byte more", fnSized(llSize + 1, false),
         std::string("ERROR in cbfpomrix: damaged ") + c.pcName + " data (more data than elements) in file " +
             path + "!\n",
         1},
        {"a byte more, its digest", fnSized(llSize + 1, true),
         std::string("ERROR in cbfpomrix: damaged ") + c.pcName + " data (more data than elements) in file " +
             path + "!\n",
         1},
        {"another digest",
         std::string(sFile).insert(sFile.find("X-Binary-Element-Type"),
                                   "Content-MD5: rpzwttrHszEWEGW8ZvZm1A==\r\n"),
         "ERROR in cbfpomrix: binary section digest does not match in file " + path + "!\n", CBF_FORMAT},
    };
    std::vector<Exact> vecWant;
    for (int64_t n : vecValues) vecWant.push_back(OfSigned(n));
    for (const auto& k : kCases) {
      SCOPED_TRACE(k.pcWhat);
      ASSERT_TRUE(WriteFile(path, k.sFile));
      const ReadResult r = ReadFrame(path);
      if (k.nStat == 0) {
        ExpectPixels(r, vecWant, false, 1);
        continue;
      }
      EXPECT_EQ(r.nStat, k.nStat);
      EXPECT_NE(r.sOut.find(k.sOut), std::string::npos) << r.sOut;
    }
  }
}

}  // namespace
