// The CBF header text and where it ends: frames whose text runs far past
// the first 2048 bytes (a detector's comment header followed by a
// beamline's imgCIF template) read as the same frames with a short text;
// the end at the MIME header of the first binary section or at a NUL byte,
// wherever it lies; the status of a file that ends before its text does;
// the header limit; and a real Pilatus 2M frame with such a text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <cbf.h>

#include "Cimage.h"
#include "Cimage_header.h"
#include "cbf_test_helpers.h"
#include "cbfpomrix.h"
#include "test_support.h"

using pomrix_test::Captured;
using pomrix_test::CbfReaderTest;
using pomrix_test::CbflibCounts;
using pomrix_test::CbflibWrite;
using pomrix_test::CbflibWriterOptions;
using pomrix_test::ExpectedImage;
using pomrix_test::FixturePath;
using pomrix_test::kCbfReaderEnvNames;
using pomrix_test::LoadExpected;
using pomrix_test::MixedCounts;
using pomrix_test::ReadCbfHeader;
using pomrix_test::ReadFile;
using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;
using pomrix_test::WriteFile;

namespace {

const char kDetectorHeader[] =
    "\n# Detector: PILATUS 2M, S/N 24-0107\n# Pixel_size 172e-6 m x 172e-6 m\n"
    "# Exposure_time 0.0964000 s\n# Wavelength 0.68890 A\n# Detector_distance 0.16000 m\n"
    "# Beam_xy (730.00, 865.00) pixels\n# Start_angle -145.0000 deg.\n"
    "# Angle_increment 0.1000 deg.\n# Detector_2theta 30.0000 deg.\n# Chi -54.7000 deg.\n";

// imgCIF text of at least nBytes bytes, its lines ended by sEol, as a
// beamline's template holds it: comments, blank lines, items, a text field
// with a blank line in it, and a loop whose rows hold quoted values and
// axis names that resemble the keys.
std::string ImgCifTemplate(size_t nBytes, const std::string& sEol) {
  std::string s = "# This and all subsequent lines will appear in the header" + sEol + sEol;
  s += "_diffrn.id DLS_I19" + sEol + "_diffrn.crystal_id xtal001" + sEol + sEol;
  s += "_diffrn_source.details" + sEol + ";" + sEol + "a text field" + sEol + sEol +
       "after a blank line" + sEol + ";" + sEol + sEol;
  s += "loop_" + sEol + "_diffrn_scan_frame_axis.frame_id" + sEol +
       "_diffrn_scan_frame_axis.axis_id" + sEol + "_diffrn_scan_frame_axis.angle" + sEol +
       "_diffrn_scan_frame_axis.details" + sEol;
  for (int i = 0; s.size() < nBytes; ++i) {
    s += "FRAME1 GON_PHI_" + std::to_string(i) + " 0.0000 'Phi Chi'" + sEol;
    if (i % 8 == 7) s += sEol;
  }
  return s + sEol;
}

// A frame of CBFlib's writer with the detector header, with sTemplate
// standing between that header and the array (empty: none).
struct Frame {
  unsigned int uiCompression = CBF_BYTE_OFFSET;
  int nCifOrCbf = CBF;
  int nEncoding = 0;
  std::string sEol = "\r\n";
};

std::string Written(const Frame& f, const TempDir& dir) {
  CbflibWriterOptions o;
  o.uiCompression = f.uiCompression;
  o.nCifOrCbf = f.nCifOrCbf;
  o.nEncoding = f.nEncoding;
  o.sHeaderContents = kDetectorHeader;
  const std::string path = dir.file("written.cbf");
  if (!CbflibWrite(path, MixedCounts(7), 60, 40, o)) return std::string();
  return ReadFile(path);
}

// A 30 x 20 frame of CBFlib's writer with the detector header, written to
// path; its bytes ("" when it could not be written).
std::string DetectorFrame(const std::string& path) {
  CbflibWriterOptions o;
  o.sHeaderContents = kDetectorHeader;
  return CbflibWrite(path, std::vector<int32_t>(600, 3), 30, 20, o) ? ReadFile(path)
                                                                     : std::string();
}

std::string WithTemplate(const std::string& sFrame, const std::string& sTemplate) {
  const size_t nAt = sFrame.find("\n_array_data.data");
  if (nAt == std::string::npos) return std::string();
  return sFrame.substr(0, nAt + 1) + sTemplate + sFrame.substr(nAt + 1);
}

// The stored value of a keyword; "<absent>" when it is not there.
std::string Raw(const Cimage_header& oHeader, const char* pcKeyword) {
  auto it = oHeader.m_oKeywords.find(Cstring(pcKeyword));
  return it == oHeader.m_oKeywords.end() ? "<absent>" : it->second.string();
}

// What the image model makes of a file: status, messages, header, pixels.
struct ImageRead {
  int nStat = -1;
  std::string sOut;
  Cimage_header::tKeywordMap oKeywords;
  std::vector<unsigned char> vecPixels;
};

ImageRead ReadImage(const std::string& path) {
  ImageRead r;
  Cimage oImage;
  r.sOut = Captured([&] { r.nStat = oImage.nRead(Cstring(path.c_str())); });
  r.oKeywords = oImage.m_oHeader.m_oKeywords;
  if (r.nStat == 0) {
    const unsigned char* pc = static_cast<const unsigned char*>(oImage.m_The_Data.pv);
    r.vecPixels.assign(pc, pc + oImage.m_nData_size);
  }
  return r;
}

// The bytes of a small frame padded with nPadding NUL bytes (by default
// past 2048), written to path, read as the frame itself was read (oSmall).
void ExpectReadsAsPadded(const std::string& path, const std::string& sFile,
                         const ImageRead& oSmall, size_t nPadding = 2048) {
  ASSERT_TRUE(WriteFile(path, sFile + std::string(nPadding, '\0')));
  const ImageRead oPadded = ReadImage(path);
  ASSERT_EQ(oPadded.nStat, 0) << oPadded.sOut;
  EXPECT_EQ(oSmall.sOut, oPadded.sOut);
  EXPECT_TRUE(oSmall.oKeywords == oPadded.oKeywords);
  EXPECT_TRUE(oSmall.vecPixels == oPadded.vecPixels);
}

// The header read of a file by the reader itself, as the image model calls it.
struct HeaderRead {
  int nStat = -1;
  std::string sOut;
  Cimage_header oHeader;
};

HeaderRead ReadHeader(const std::string& path) {
  HeaderRead r;
  r.sOut = Captured([&] { r.nStat = ReadCbfHeader(path, Cstring(path.c_str()), &r.oHeader); });
  return r;
}

class CbfHeaderTest : public CbfReaderTest {};

// A frame with an imgCIF template past the first 2048 bytes reads as the
// same frame without it: the same messages, keywords and pixels, in binary
// sections and in text encodings, whatever the template's length.
TEST_F(CbfHeaderTest, LongTextReadsAsTheSameFrameWithAShortText) {
  const struct {
    const char* pcName;
    Frame f;
    size_t nTemplate;
  } kCases[] = {
      {"byte offset, CR LF, 6 KB", {CBF_BYTE_OFFSET, CBF, 0, "\r\n"}, 6000},
      {"packed, LF, 6 KB", {CBF_PACKED, CBF, ENC_NONE | ENC_LFTERM, "\n"}, 6000},
      {"BASE64 text, 6 KB", {CBF_BYTE_OFFSET, CIF, ENC_BASE64 | ENC_LFTERM, "\n"}, 6000},
      {"QUOTED-PRINTABLE text, 20 KB", {CBF_NONE, CIF, ENC_QP | ENC_CRTERM | ENC_LFTERM, "\r\n"},
       20000},
      {"byte offset, 1 MiB", {CBF_BYTE_OFFSET, CBF, 0, "\r\n"}, 1 << 20},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pcName);
    const std::string sShort = Written(c.f, m_dir);
    ASSERT_FALSE(sShort.empty());
    const std::string sLong = WithTemplate(sShort, ImgCifTemplate(c.nTemplate, c.f.sEol));
    ASSERT_GT(sLong.find("X-Binary-Size-Second-Dimension"), c.nTemplate);
    const std::string path = m_dir.file("frame_0001.cbf");
    ASSERT_TRUE(WriteFile(path, sShort));
    const ImageRead oShort = ReadImage(path);
    ASSERT_EQ(oShort.nStat, 0) << oShort.sOut;
    ASSERT_TRUE(WriteFile(path, sLong));
    const ImageRead oLong = ReadImage(path);
    EXPECT_EQ(oLong.nStat, 0) << oLong.sOut;
    EXPECT_EQ(oLong.sOut, oShort.sOut);
    EXPECT_TRUE(oLong.oKeywords == oShort.oKeywords);
    EXPECT_EQ(oLong.oKeywords.at(Cstring("SIZE1")), "60");
    EXPECT_EQ(oLong.oKeywords.at(Cstring("SOURCE_WAVELENGTH")), " 1.0000 0.6889");
    EXPECT_TRUE(oLong.vecPixels == oShort.vecPixels);
  }
}

// The text ends at the blank line that ends the first binary section's
// MIME header, or at the first NUL byte, on either side of byte 2048 and
// far past it; blank lines of the CIF text and of text fields before the
// section do not end it, and a key after its end is not read.
TEST_F(CbfHeaderTest, TextEndsAtTheFirstMimeHeaderOrNulWhereverItLies) {
  const std::string kHead =
      "###CBF: VERSION 1.5\r\n\r\ndata_t\r\n\r\n_array_data.header_contents\r\n;\r\n"
      "# Wavelength 0.9 A\r\n\r\n;\r\n\r\n";
  const std::string kMime =
      "_array_data.data\r\n;\r\n--CIF-BINARY-FORMAT-SECTION--\r\n"
      "Content-Type: application/octet-stream;\r\n     conversions=\"x-CBF_BYTE_OFFSET\"\r\n"
      "Content-Transfer-Encoding: BINARY\r\nX-Binary-Size: 6\r\n"
      "X-Binary-Size-Fastest-Dimension: 3\r\nX-Binary-Size-Second-Dimension: 2\r\n";
  const std::string kAfter = std::string("\x0c\x1a\x04\xd5", 4) + std::string(6, '\x01') +
                             "\r\n# Wavelength 5.0\r\n--CIF-BINARY-FORMAT-SECTION----\r\n;\r\n";
  // Filler lines of the CIF text, blank lines among them, up to nBytes.
  auto fnFiller = [](size_t nBytes) {
    std::string s;
    while (s.size() + 10 <= nBytes) s += s.size() % 90 < 10 ? "\r\n" : "# filler\r\n";
    return s + std::string(nBytes - s.size(), ' ');
  };
  // The blank line that ends the MIME header starts at nEnd.
  for (size_t nEnd : {2030, 2046, 2047, 2048, 2049, 2050, 4096, 300000}) {
    SCOPED_TRACE(nEnd);
    const size_t nFill = nEnd - kHead.size() - kMime.size() - 2;
    const std::string sFile = kHead + fnFiller(nFill) + "\r\n" + kMime + "\r\n" + kAfter;
    ASSERT_EQ(sFile.find("\r\n\r\n\x0c"), nEnd - 2);
    const std::string path = m_dir.file("t_0001.cbf");
    ASSERT_TRUE(WriteFile(path, sFile));
    const HeaderRead r = ReadHeader(path);
    EXPECT_EQ(r.nStat, 0) << r.sOut;
    EXPECT_EQ(Raw(r.oHeader, "DODI_DETECTOR_DIMENSIONS"), "3 2");
    // The key after the end is not read.
    if (nEnd >= 2048) {
      EXPECT_EQ(Raw(r.oHeader, "SOURCE_WAVELENGTH"), " 1.0000 0.9000");
    }
  }
  // A NUL byte ends the text before the section's MIME header.
  for (size_t nNul : {1500, 2100}) {
    SCOPED_TRACE(nNul);
    const std::string sFile = kHead + "X-Binary-Size-Fastest-Dimension: 4\r\n" +
                              fnFiller(nNul - kHead.size() - 36) + std::string(1, '\0') +
                              fnFiller(3000) + kMime + "\r\n" + kAfter;
    const std::string path = m_dir.file("n_0001.cbf");
    ASSERT_TRUE(WriteFile(path, sFile));
    const HeaderRead r = ReadHeader(path);
    EXPECT_EQ(Raw(r.oHeader, "DODI_DETECTOR_DIMENSIONS"), "4 0");
  }
}

// A file that ends before a text longer than 2048 bytes does reports the
// bytes it read from the unit, as a file shorter than 2048 bytes reports
// a short block read, and gets the keywords of what it read.
TEST_F(CbfHeaderTest, FileEndingBeforeItsLongTextIsAShortRead) {
  std::string sText =
      "###CBF: VERSION 1.5\r\ndata_t\r\nX-Binary-Size-Fastest-Dimension: 3\r\n"
      "X-Binary-Size-Second-Dimension: 2\r\n";
  while (sText.size() < 5000) sText += "# a line of text that no binary section follows\r\n";
  sText += "# Wavelength 1.25 A\r\n";
  const std::string path = m_dir.file("c_0001.cbf");
  ASSERT_TRUE(WriteFile(path, sText));
  {
    const HeaderRead r = ReadHeader(path);
    EXPECT_EQ(r.nStat, static_cast<int>(sText.size()) - 512);
    EXPECT_EQ(Raw(r.oHeader, "SIZE1"), "3");
    EXPECT_EQ(Raw(r.oHeader, "SOURCE_WAVELENGTH"), " 1.0000  1.2500");
  }
  ScopedEnv oIgnore("POMRIX_CBFPOMRIX_IGNORE", "yes");
  const HeaderRead r = ReadHeader(path);
  EXPECT_EQ(r.nStat, 0);
  EXPECT_NE(r.sOut.find("Warning in cbfpomrix, error reading header, but ignored!\n"),
            std::string::npos);
}

// A small frame's file holds fewer than 2048 bytes: a short first block in
// which the text ends (at the MIME header's end or a NUL byte) is a whole
// header, and the frame reads as the same bytes padded past 2048 do.  A
// short block in which the text does not end stays a short read.
TEST_F(CbfHeaderTest, FileShorterThan2048BytesWhoseTextEndsReads) {
  const struct {
    const char* pcName;
    unsigned int uiCompression;
    size_t nFast, nMid;
  } kCases[] = {{"byte offset, 30 x 20", CBF_BYTE_OFFSET, 30, 20},
                {"packed, 30 x 20", CBF_PACKED, 30, 20},
                {"byte offset, 4 x 3", CBF_BYTE_OFFSET, 4, 3}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pcName);
    std::vector<int32_t> vec(c.nFast * c.nMid);
    for (size_t i = 0; i < vec.size(); ++i) vec[i] = i % 37 == 5 ? -1 : static_cast<int32_t>(i * 13 % 90);
    const std::string path = m_dir.file("small_0001.cbf");
    CbflibWriterOptions o;
    o.uiCompression = c.uiCompression;
    ASSERT_TRUE(CbflibWrite(path, vec, c.nFast, c.nMid, o));
    const std::string sFile = ReadFile(path);
    ASSERT_LT(sFile.size(), 2048u);
    ASSERT_GT(sFile.size(), 512u);
    const HeaderRead oHeader = ReadHeader(path);
    EXPECT_EQ(oHeader.nStat, 0) << oHeader.sOut;
    testing::internal::CaptureStderr();
    const ImageRead oSmall = ReadImage(path);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // no notice of the file's end
    ASSERT_EQ(oSmall.nStat, 0) << oSmall.sOut;
    EXPECT_EQ(oSmall.oKeywords.at(Cstring("SIZE1")), std::to_string(c.nFast).c_str());
    ExpectReadsAsPadded(path, sFile, oSmall);
  }

  const std::string sText =
      "###CBF: VERSION 1.5\r\ndata_t\r\nX-Binary-Size-Fastest-Dimension: 3\r\n"
      "X-Binary-Size-Second-Dimension: 2\r\n# Wavelength 1.25 A\r\n";
  const std::string path = m_dir.file("t_0001.cbf");
  // A NUL ends the text; what follows it is not read.
  for (size_t nSize : {600, 1500, 2047}) {
    SCOPED_TRACE(nSize);
    std::string sFile = sText + std::string(1, '\0') + "# Wavelength 9.0 A\r\n";
    sFile.resize(nSize, 'x');
    ASSERT_TRUE(WriteFile(path, sFile));
    const HeaderRead r = ReadHeader(path);
    EXPECT_EQ(r.nStat, 0) << r.sOut;
    EXPECT_EQ(Raw(r.oHeader, "DODI_DETECTOR_DIMENSIONS"), "3 2");
    EXPECT_EQ(Raw(r.oHeader, "SOURCE_WAVELENGTH"), " 1.0000  1.2500");
  }
  // Cut inside the MIME header after its dimensions, or text with no end
  // at all: a short read.
  const std::string sFrame = DetectorFrame(path);
  ASSERT_FALSE(sFrame.empty());
  const size_t nSecond = sFrame.find("X-Binary-Size-Second-Dimension");
  ASSERT_NE(nSecond, std::string::npos);
  const size_t nCut = sFrame.find('\n', nSecond) + 1;  // before the MIME header's blank line
  ASSERT_GT(nCut, 512u);
  std::string sNoEnd = sText;
  while (sNoEnd.size() < 1200) sNoEnd += "# more text\r\n";
  for (const std::string& sFile : {sFrame.substr(0, nCut), sNoEnd}) {
    ASSERT_TRUE(WriteFile(path, sFile));
    const HeaderRead r = ReadHeader(path);
    EXPECT_EQ(r.nStat, static_cast<int>(sFile.size()) - 512);
  }
}

// A frame is read by the CBF reader whatever its size (that of a format
// told by its size alone) and whatever its text holds where the MAR
// imaging-plate marks stand ("mar" at byte 128 or 207, "MAR" at 124).
TEST_F(CbfHeaderTest, FrameOfAnotherFormatsSizeOrMarkReads) {
  const std::string path = m_dir.file("frame_0001.cbf");
  const std::string sFrame = DetectorFrame(path);
  ASSERT_FALSE(sFrame.empty());
  const ImageRead oFrame = ReadImage(path);
  ASSERT_EQ(oFrame.nStat, 0) << oFrame.sOut;
  for (size_t nSize : {524298u, 2097162u, 18001024u, 32001024u, 45785088u}) {
    SCOPED_TRACE(nSize);
    ExpectReadsAsPadded(path, sFrame, oFrame, nSize - sFrame.size());
  }
  // A comment line after the first puts the mark where the test looks.
  const size_t nLine = sFrame.find('\n') + 1;
  for (const auto& tMark : {std::make_pair(size_t{128}, "mar"), std::make_pair(size_t{207}, "mar"),
                            std::make_pair(size_t{124}, "MAR")}) {
    SCOPED_TRACE(tMark.first);
    std::string sComment = "#" + std::string(tMark.first - nLine - 1, ' ') + tMark.second + "\r\n";
    const std::string sMarked = sFrame.substr(0, nLine) + sComment + sFrame.substr(nLine);
    ASSERT_EQ(sMarked.substr(tMark.first, 3), tMark.second);
    ASSERT_TRUE(WriteFile(path, sMarked));
    const ImageRead oMarked = ReadImage(path);
    ASSERT_EQ(oMarked.nStat, 0) << oMarked.sOut;
    EXPECT_EQ(oMarked.oKeywords.at(Cstring("SIZE1")), "30");
    EXPECT_EQ(oMarked.oKeywords.at(Cstring("SIZE2")), "20");
    EXPECT_TRUE(oFrame.vecPixels == oMarked.vecPixels);
  }
}

// A frame of one pixel as CBFlib writes it, without the writer's comment
// line and the digest line (as some writers leave them out), is shorter
// than the first 512-byte block the image model reads: it reads all the
// same, as the same bytes padded past 2048 do, in either pixel type.
TEST_F(CbfHeaderTest, FrameShorterThanOneBlockReads) {
  const std::string path = m_dir.file("one_0001.cbf");
  ASSERT_TRUE(CbflibWrite(path, {41}, 1, 1));
  std::string sWritten = ReadFile(path);
  for (const char* pcLine : {"# CBF file written by CBFlib", "Content-MD5: "}) {
    const size_t nAt = sWritten.find(pcLine);
    ASSERT_NE(nAt, std::string::npos) << pcLine;
    sWritten.erase(nAt, sWritten.find('\n', nAt) + 1 - nAt);
  }
  ASSERT_LT(sWritten.size(), 512u);
  for (const char* pcType : {static_cast<const char*>(nullptr), "2"}) {
    SCOPED_TRACE(pcType ? "16-bit" : "32-bit");
    ScopedEnv oType("POMRIX_CBF_PIXDATATYPE", pcType);
    const std::string sFile = sWritten;
    ASSERT_TRUE(WriteFile(path, sFile));
    const ImageRead oSmall = ReadImage(path);
    ASSERT_EQ(oSmall.nStat, 0) << oSmall.sOut;
    EXPECT_EQ(oSmall.sOut.find("Error"), std::string::npos) << oSmall.sOut;
    EXPECT_EQ(oSmall.oKeywords.at(Cstring("SIZE1")), "1");
    EXPECT_EQ(oSmall.oKeywords.at(Cstring("SIZE2")), "1");
    ASSERT_EQ(oSmall.vecPixels.size(), pcType ? 2u : 4u);
    // The count plus one, as every CBF count is stored.
    if (pcType) {
      uint16_t u = 0;
      std::memcpy(&u, oSmall.vecPixels.data(), 2);
      EXPECT_EQ(u, 42);
    } else {
      int32_t n = 0;
      std::memcpy(&n, oSmall.vecPixels.data(), 4);
      EXPECT_EQ(n, 42);
    }
    ExpectReadsAsPadded(path, sFile, oSmall);
  }
}

// A CBF template (CIF text with no array, so no dimensions) is refused with
// the reader's status of a refusal, 1, whatever its length and whether its
// text ends in a NUL byte or runs to the file's end; so is a frame cut
// before its dimensions.
TEST_F(CbfHeaderTest, TemplateWithoutAnArrayIsRefusedWithStatus1) {
  const std::string path = m_dir.file("template_0001.cbf");
  const std::string sFrame = DetectorFrame(path);
  ASSERT_FALSE(sFrame.empty());
  const size_t nCut = sFrame.find("X-Binary-Size-Second-Dimension");
  ASSERT_NE(nCut, std::string::npos);
  const std::string sHead = "###CBF: VERSION 1.5\r\n\r\ndata_template\r\n";
  for (const std::string& sFile :
       {sHead + ImgCifTemplate(300, "\r\n"), sHead + ImgCifTemplate(5293, "\r\n"),
        sHead + ImgCifTemplate(65661, "\n"), sHead + ImgCifTemplate(3000, "\n") + '\0' + "x",
        sFrame.substr(0, nCut + 10)}) {
    SCOPED_TRACE(sFile.size());
    ASSERT_TRUE(WriteFile(path, sFile));
    const HeaderRead r = ReadHeader(path);
    EXPECT_EQ(r.nStat, 1);
    EXPECT_NE(r.sOut.find("ERROR in nReadCBFHeader: no valid image dimensions in"),
              std::string::npos)
        << r.sOut;
    testing::internal::CaptureStderr();
    const ImageRead oImage = ReadImage(path);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(oImage.nStat, 0);
    EXPECT_EQ(oImage.sOut.find("Error is: " + std::to_string(sFile.size() - 512)),
              std::string::npos)
        << oImage.sOut;
    // The ignore variable does not read a file without dimensions.
    ScopedEnv oIgnore("POMRIX_CBFPOMRIX_IGNORE", "yes");
    EXPECT_EQ(ReadHeader(path).nStat, 1);
  }
}

// A text of exactly the bytes a header may hold is read to its end, keys
// after millions of tokens found; one byte more is refused with a message
// that says so, without keywords, whatever the ignore variable says, also
// when the file ends there.
TEST_F(CbfHeaderTest, TextUpToTheHeaderLimitReadsAndALongerOneIsRefused) {
  const size_t nLimit = static_cast<size_t>(Cimage_header::ms_llMaxHeaderBytes);
  const std::string kKeys =
      "\r\n# Wavelength 1.5 A\r\nX-Binary-Size-Fastest-Dimension: 7\r\n"
      "X-Binary-Size-Second-Dimension: 5\r\n";
  const struct {
    size_t nText;
    bool bNulAfter;  // else the file ends with the text
  } kCases[] = {{nLimit, true}, {nLimit + 1, true}, {nLimit + 1, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.nText) + (c.bNulAfter ? ", NUL after it" : ", file ends"));
    std::string s = "###CBF: VERSION 1.5\r\n";
    const size_t nTokens = c.nText - s.size() - kKeys.size();
    for (size_t i = 0; i < nTokens / 2; ++i) s += "x ";
    s.append(nTokens % 2, ' ');
    s += kKeys;
    ASSERT_EQ(s.size(), c.nText);
    if (c.bNulAfter) s += std::string(1, '\0') + "# Wavelength 9.0 A\r\n";
    const std::string path = m_dir.file("l_0001.cbf");
    ASSERT_TRUE(WriteFile(path, s));
    for (const char* pcIgnore : {static_cast<const char*>(nullptr), "yes"}) {
      ScopedEnv oIgnore("POMRIX_CBFPOMRIX_IGNORE", pcIgnore);
      const HeaderRead r = ReadHeader(path);
      if (c.nText == nLimit) {
        EXPECT_EQ(r.nStat, 0) << r.sOut;
        EXPECT_EQ(Raw(r.oHeader, "DODI_DETECTOR_DIMENSIONS"), "7 5");
        EXPECT_EQ(Raw(r.oHeader, "SOURCE_WAVELENGTH"), " 1.0000  1.5000");
      } else {
        EXPECT_EQ(r.nStat, 1);
        EXPECT_EQ(r.sOut, "ERROR in nReadCBFHeader: the text header of " + path +
                              " runs past the 4194304 bytes a header may hold!\n");
        EXPECT_TRUE(r.oHeader.m_oKeywords.empty());
      }
    }
  }
}

// A real Pilatus 2M frame whose MIME header starts at byte 6182, read from
// its compressed file: the counts of the independent reader and of CBFlib,
// and the geometry its detector header states.
TEST_F(CbfHeaderTest, RealFrameWithAFullImgCifHeaderReads) {
  POMRIX_REQUIRE_FIXTURES();
  ExpectedImage oExp;
  ASSERT_TRUE(LoadExpected("l-cyst_01_00001.cbf.gz", &oExp));
  ScopedEnv oTmp("TMPDIR", m_dir.path().c_str());
  Cimage oImage;
  int nStat = -1;
  const std::string sOut =
      Captured([&] { nStat = oImage.nRead(Cstring(FixturePath("l-cyst_01_00001.cbf.gz").c_str())); });
  ASSERT_EQ(nStat, 0) << sOut;
  ASSERT_EQ(oImage.m_nDim[0], 1475);
  ASSERT_EQ(oImage.m_nDim[1], 1679);
  ASSERT_EQ(oExp.size1, 1475);
  ASSERT_EQ(oExp.size2, 1679);
  EXPECT_NE(sOut.find("INFO: Min, Max pixel values in pseudo-CBF image: -2, 252\n"),
            std::string::npos)
      << sOut;
  const Cimage_header& oHeader = oImage.m_oHeader;
  // # Wavelength 0.68890 A, # Detector_distance 0.16000 m, # Detector_2theta
  // 30.0000 deg., # Beam_xy (730.00, 865.00) pixels, # Pixel_size 172e-6 m.
  EXPECT_EQ(Raw(oHeader, "SOURCE_WAVELENGTH"), " 1.0000 0.6889");
  EXPECT_EQ(Raw(oHeader, "DODI_GONIO_VALUES"), "0.000  30.000 0.000 0.000 0.000  160.000");
  EXPECT_EQ(Raw(oHeader, "DODI_SPATIAL_DISTORTION_INFO"), " 730.00000  865.00000 0.17200 0.17200");
  // # Start_angle -145.0000, # Angle_increment 0.1000, # Exposure_time 0.0964.
  EXPECT_EQ(Raw(oHeader, "ROTATION"),
            " -145.000  -144.900 0.100 0.096  1.000 0.000 0.000 0.000 0.000 0.000");
  EXPECT_EQ(Raw(oHeader, "CRYSTAL_GONIO_VALUES"), "0.000  -54.700 0.000");

  // Pixel for pixel against CBFlib's decode, whose counts are the
  // independent reader's: the module gaps and the flagged pixels read -1.
  const std::string sPlain = m_dir.file("l-cyst_01_00001.cbf");
  std::string sBytes;
  ASSERT_EQ(pomrix_test::RunProgram({"gzip", "-dc", FixturePath("l-cyst_01_00001.cbf.gz")}, &sBytes),
            0);
  ASSERT_TRUE(WriteFile(sPlain, sBytes));
  std::vector<int32_t> vecRaw;
  ASSERT_TRUE(CbflibCounts(sPlain, &vecRaw));
  ASSERT_EQ(vecRaw.size(), 1475u * 1679u);
  auto fnInGap = [](int x, int y) {
    return (x % 494) >= 487 || (y % 212) >= 195;
  };
  double dSum = 0;
  int32_t nMin = vecRaw[0], nMax = vecRaw[0];
  long long nWrong = 0, nAbove = 0;
  for (int y = 0; y < 1679; ++y) {
    for (int x = 0; x < 1475; ++x) {
      const int32_t n = vecRaw[static_cast<size_t>(y) * 1475 + static_cast<size_t>(x)];
      dSum += n;
      nMin = std::min(nMin, n);
      nMax = std::max(nMax, n);
      const float fGot = (oImage.*oImage.prfGetPixel)(x, y);
      if (fGot > 32767.0f) ++nAbove;
      const float fWant = (n < 0 || fnInGap(x, y)) ? -1.0f : static_cast<float>(n);
      if (fGot != fWant && ++nWrong <= 5)
        ADD_FAILURE() << "pixel " << x << "," << y << ": " << fGot << " for " << n;
    }
  }
  EXPECT_EQ(nWrong, 0);
  EXPECT_EQ(dSum, oExp.sum);
  EXPECT_EQ(nMin, oExp.min);
  EXPECT_EQ(nMax, oExp.max);
  EXPECT_EQ(nAbove, oExp.count_above_32767);
  for (const auto& p : oExp.pixels) {
    const float fWant = (p.value < 0 || fnInGap(p.x, p.y)) ? -1.0f : static_cast<float>(p.value);
    EXPECT_EQ((oImage.*oImage.prfGetPixel)(p.x, p.y), fWant) << p.x << "," << p.y;
  }
}

}  // namespace
