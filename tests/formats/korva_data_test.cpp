// KORVA pixel records and writer: line records with read start, read lines
// and record length, row dejitter, the header builder, write/read round
// trips through the image model and a KORVA file converted to JPEG.

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Cimage.h"
#include "Cimage_header.h"
#include "bs.h"
#include "dskio.h"
#include "korva.h"
#include "korva_fixture.h"
#include "pomrix2jpg.h"
#include "pomrixsys.h"
#include "test_support.h"

using korva_test::FileBytes;
using korva_test::MakeHeader;
using korva_test::StoredHeader;
using pomrix_test::ReadFile;
using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;
using pomrix_test::WriteFile;

namespace {

// Byte order of the machine running the tests. Words that must sit big-endian in a file are
// swapped when this is true and stored as they are when it is false.
const bool kLittle = nGetByteOrderCPU() == eCPU_little_endian;

// Common state of the tests. A null value unsets a variable, so settings in the caller's shell
// cannot change record lengths, ratios, dejitter or error handling. POMRIX_OVERWRITE is set to 1
// because several tests write the same path more than once. A test that needs another value
// declares its own ScopedEnv in an inner scope.
class KorvaDataTest : public ::testing::Test {
 protected:
  ScopedEnv m_e1{"POMRIX_KORVA_IGNORE", nullptr};
  ScopedEnv m_e2{"POMRIX_KORVA_DEJIT", nullptr};
  ScopedEnv m_e3{"KORVA_COMPRESSION_RATIO", nullptr};
  ScopedEnv m_e4{"KORVA_READ_START", nullptr};
  ScopedEnv m_e5{"KORVA_READ_LINES", nullptr};
  ScopedEnv m_e6{"KORVA_RECORD_SIZE", nullptr};
  ScopedEnv m_e7{"SIZE1", nullptr};
  ScopedEnv m_e8{"SIZE2", nullptr};
  ScopedEnv m_e9{"POMRIX_OVERWRITE", "1"};
  ScopedEnv m_e10{"POMRIX_IMAGE_TERN_SOLEN", nullptr};
  ScopedEnv m_e11{"CRYSTAL_GONIO_NUM_SHADOWS", nullptr};
  TempDir m_oDir;
};

// Test pattern that names its own position: Word(3, 2) is 1 + 3 + 200 = 204. The leading 1 keeps
// it apart from the 0 of blank pixels, and values stay distinct as long as x is below 100.
uint16_t Word(int x, int y) { return static_cast<uint16_t>(1 + x + 100 * y); }

// Runs the pixel reader on a file holding only line records, with the
// buffer followed by guard words.
struct DataRun {
  // Keeps -99 when the file cannot be opened, so a failed open is not taken for a successful read.
  int nStat = -99;
  std::vector<uint16_t> vec;  // SIZE1 x SIZE2 words, then 16 guard words
};

// Opens the file on a block layer unit, calls the reader directly and closes the unit. No KORVA
// file header is involved: the reader gets its layout from the keywords in oHeader.
DataRun RunRead(const std::string& sPath, Cimage_header& oHeader, int nSize1, int nSize2) {
  DataRun r;
  // The fill value shows two things: a pixel still 0xBEEF was not written by the reader, and a
  // changed word among the last 16 means it ran past the image. 0xBEEF is 48879, far above the
  // Word values used here.
  r.vec.assign(static_cast<size_t>(nSize1) * nSize2 + 16, 0xBEEF);
  int nUnit = 1;
  int nLen = static_cast<int>(sPath.size());
  int nStat = 0;
  dskbor(&nUnit, sPath.c_str(), &nLen, &nStat);
  if (nStat != 0) return r;
  r.nStat = nReadKORVAdata(&nUnit, r.vec.data(), &oHeader);
  // The status of the close is dropped, so r.nStat is the reader's own result.
  int nClose = 0;
  dskbcr(&nUnit, &nClose);
  return r;
}

// Builds a header with the five keywords that describe the line records. nRecord is in bytes,
// while nStart and nLines count lines. Leaving the dejitter keyword out means no row is shifted.
Cimage_header DataHeader(int nSize1, int nSize2, int nStart, int nLines, int nRecord) {
  Cimage_header o;
  o.nReplaceValue(Cstring("SIZE1"), nSize1);
  o.nReplaceValue(Cstring("SIZE2"), nSize2);
  o.nReplaceValue(Cstring("KORVA_READ_START"), nStart);
  o.nReplaceValue(Cstring("KORVA_READ_LINES"), nLines);
  o.nReplaceValue(Cstring("KORVA_RECORD_SIZE"), nRecord);
  return o;
}

// Line records k = 0.. of words Word(x, k), padded to the record length.
std::string Records(int nSize1, int nLines, int nRecord) {
  // With 8 pixels and a record of 24, a line is 16 data bytes followed by 8 bytes of padding. A
  // record shorter than the line gets no padding and is not cut, so the stored line still has its
  // full 16 bytes.
  std::string s;
  for (int k = 0; k < nLines; ++k) {
    for (int x = 0; x < nSize1; ++x) {
      uint16_t u = Word(x, k);
      // The bytes go in as the machine holds them, and the tests compare the words read with
      // Word() directly. At this level the reader is therefore expected not to swap bytes.
      s.append(reinterpret_cast<const char*>(&u), 2);
    }
    // The test must come before the cast: a negative difference would become a huge size_t. The
    // filler reads as 0x7777 = 30583, larger than the pattern values, so padding taken for pixels
    // fails the comparison.
    if (nRecord > 2 * nSize1) s.append(static_cast<size_t>(nRecord - 2 * nSize1), '\x77');
  }
  return s;
}

// ------------------------------------------------------------ reading

TEST_F(KorvaDataTest, ReadStartLinesAndRecordLength) {
  // nFirstRow is given apart from nStart because the two differ when all lines are stored with a
  // read start of 1. nStored may exceed nLines: with start 2, one line and 4 records in the file,
  // row 2 must hold record 0 and the other nine rows must be 0.
  struct {
    int nSize1, nSize2, nStart, nLines, nRecord, nStored;
    int nFirstRow;   // image row of the first stored line
    int nRowsRead;   // stored lines that land in the image
  } aCases[] = {
      {8, 6, 0, 6, 16, 6, 0, 6},      // record = line: one piece
      {8, 6, 0, 6, 40, 6, 0, 6},      // padded records
      {8, 6, 1, 6, 40, 6, 0, 6},      // read start 1 with all lines: from row 0
      {8, 110, 5, 100, 24, 100, 5, 100},
      {8, 110, 5, 100, 16, 100, 5, 100},
      {8, 10, 2, 1, 24, 4, 2, 1},     // one line
      {8, 10, 6, 4, 24, 4, 6, 4},     // the last lines of the image
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(testing::Message() << c.nSize2 << " start " << c.nStart << " lines " << c.nLines
                                    << " record " << c.nRecord);
    std::string sPath = m_oDir.file("lines.bin");
    ASSERT_TRUE(WriteFile(sPath, Records(c.nSize1, c.nStored, c.nRecord)));
    Cimage_header oHeader = DataHeader(c.nSize1, c.nSize2, c.nStart, c.nLines, c.nRecord);
    DataRun r = RunRead(sPath, oHeader, c.nSize1, c.nSize2);
    EXPECT_EQ(0, r.nStat);
    for (int y = 0; y < c.nSize2; ++y)
      for (int x = 0; x < c.nSize1; ++x) {
        // Index of the stored line that belongs to row y. With a first row of 6, row 5 gives -1
        // and is blank, and row 6 gives record 0.
        int k = y - c.nFirstRow;
        // Rows without a stored line must be 0 and not the 0xBEEF fill, so the reader has to clear
        // them itself.
        uint16_t uWant = (k >= 0 && k < c.nRowsRead) ? Word(x, k) : 0;
        ASSERT_EQ(uWant, r.vec[static_cast<size_t>(y) * c.nSize1 + x]) << x << "," << y;
      }
    for (size_t i = static_cast<size_t>(c.nSize1) * c.nSize2; i < r.vec.size(); ++i)
      ASSERT_EQ(0xBEEF, r.vec[i]) << "guard word overwritten";
  }
}

// Headers whose line records cannot give the image as stored are refused:
// records shorter than a line (the lines would be read shifted), no stored
// lines, and stored lines that start before the image or run past its end.
TEST_F(KorvaDataTest, RecordsThatDoNotFitTheImageAreRefused) {
  // With this variable on, a failed read can return status 0, which would hide the refusals
  // checked here.
  ScopedEnv oIgnore("POMRIX_KORVA_IGNORE", nullptr);
  // The file holds at least as many records as the header claims in these cases, so a refusal
  // comes from the header values and not from a short file. "More lines than fit" has 10 records
  // but asks for rows 5 to 14 of a 10-line image.
  struct {
    const char* pcWhat;
    int nSize1, nSize2, nStart, nLines, nRecord, nStored;
  } const aCases[] = {
      {"record shorter than a line", 8, 6, 0, 6, 12, 8},
      {"record of one byte", 8, 6, 0, 6, 1, 8},
      {"no stored lines", 8, 10, 2, 0, 24, 4},
      {"negative line count", 8, 10, 0, -4, 24, 4},
      {"negative read start", 8, 10, -3, 4, 24, 4},
      {"read start past the image", 8, 10, 20, 4, 24, 4},
      {"read start past the last line", 8, 10, 10, 1, 24, 4},
      {"more lines than fit", 8, 10, 5, 10, 24, 10},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.pcWhat);
    std::string sPath = m_oDir.file("lines.bin");
    ASSERT_TRUE(WriteFile(sPath, Records(c.nSize1, c.nStored, c.nRecord)));
    Cimage_header oHeader = DataHeader(c.nSize1, c.nSize2, c.nStart, c.nLines, c.nRecord);
    testing::internal::CaptureStdout();
    DataRun r = RunRead(sPath, oHeader, c.nSize1, c.nSize2);
    std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(0, r.nStat);
    // The status alone would not tell a refusal from a failed open, which leaves -99. The message
    // shows that the reader itself rejected the header.
    EXPECT_NE(std::string::npos, sOut.find("ERROR in korva")) << sOut;
  }
}

// The runs share one path, and the file is rewritten between them, so their order matters. The
// ignore variable is set last because it stays on until the end of the test.
TEST_F(KorvaDataTest, FailuresAndIgnoreVariable) {
  std::string sPath = m_oDir.file("lines.bin");
  ASSERT_TRUE(WriteFile(sPath, Records(8, 3, 24)));
  // A missing keyword leaves the buffer untouched and gives the summed status.
  Cimage_header oMissing = DataHeader(8, 4, 0, 4, 24);
  oMissing.nDelete(Cstring("KORVA_READ_LINES"));
  DataRun r = RunRead(sPath, oMissing, 8, 4);
  EXPECT_EQ(2, r.nStat);
  EXPECT_EQ(0xBEEF, r.vec[0]);
  // A short file stops the read with the block layer's status.
  Cimage_header oShort = DataHeader(8, 4, 0, 4, 24);
  testing::internal::CaptureStderr();
  r = RunRead(sPath, oShort, 8, 4);
  testing::internal::GetCapturedStderr();
  EXPECT_NE(0, r.nStat);
  // Word 16 is the first pixel of row 2 (2 * 8), the last line that the file holds in full.
  EXPECT_EQ(Word(0, 2), r.vec[16]);  // the lines before the failure are there
  for (int i = 24; i < 32; ++i) EXPECT_EQ(0, r.vec[i]) << i;  // the unread line is 0
  // The same in one piece (record = line length), failing inside a line.
  ASSERT_TRUE(WriteFile(sPath, Records(8, 2, 16) + std::string(5, '\x01')));
  Cimage_header oShortPiece = DataHeader(8, 4, 0, 4, 16);
  testing::internal::CaptureStderr();
  r = RunRead(sPath, oShortPiece, 8, 4);
  testing::internal::GetCapturedStderr();
  EXPECT_NE(0, r.nStat);
  EXPECT_EQ(Word(7, 1), r.vec[15]);
  // The 5 extra bytes cover words 16 and 17 and half of word 18. The check for 0 starts at word
  // 19, the first one the file has no byte for.
  for (int i = 19; i < 32; ++i) EXPECT_EQ(0, r.vec[i]) << i;
  // Puts the padded three-line file back for the remaining runs.
  ASSERT_TRUE(WriteFile(sPath, Records(8, 3, 24)));
  // An unusable record length.
  Cimage_header oBadRecord = DataHeader(8, 4, 0, 3, 0);
  testing::internal::CaptureStdout();
  r = RunRead(sPath, oBadRecord, 8, 4);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(0, r.nStat);

  // Stays in force to the end of the test. The short file that failed above must now give status 0
  // and a warning.
  ScopedEnv oIgnore("POMRIX_KORVA_IGNORE", "on");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r = RunRead(sPath, oShort, 8, 4);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(0, r.nStat);
  // The whole of stdout must be this one line, which is why stderr is captured separately.
  // Fetching the text inside the macro also ends the stdout capture.
  EXPECT_EQ("Warning in korva, error reading file, but ignored!\n",
            testing::internal::GetCapturedStdout());
}

// The records are 12 bytes, exactly one line of 6 words, so the stored words follow each other
// without gaps and a shift can run on from one row into the next.
TEST_F(KorvaDataTest, RowDejitter) {
  const int nS1 = 6, nS2 = 4;
  std::string sPath = m_oDir.file("lines.bin");
  ASSERT_TRUE(WriteFile(sPath, Records(nS1, nS2, 12)));
  // The sign of the value picks the rows: positive shifts rows 0 and 2, negative shifts rows 1 and
  // 3, and the size gives the distance. In the case with "2" in the environment and "0" in the
  // header, the environment wins.
  struct {
    const char* pcEnv;   // environment value, null: unset
    const char* pcKey;   // header value, null: absent
    int nShift;
    int nFirstRow;       // first shifted row (0 or 1), -1: none
  } aCases[] = {{nullptr, "2", 2, 0},   {nullptr, "-2", 2, 1}, {nullptr, "0", 0, -1},
                {nullptr, nullptr, 0, -1}, {"2", "0", 2, 0},  {nullptr, "7", 7, 0},
                {nullptr, "-1000000", 1000000, 1}};
  for (const auto& c : aCases) {
    SCOPED_TRACE(testing::Message() << (c.pcEnv ? c.pcEnv : "-") << " "
                                    << (c.pcKey ? c.pcKey : "-"));
    ScopedEnv oEnv("POMRIX_KORVA_DEJIT", c.pcEnv);
    Cimage_header oHeader = DataHeader(nS1, nS2, 0, nS2, 12);
    if (c.pcKey) oHeader.nReplaceValue(Cstring("POMRIX_KORVA_DEJIT"), c.pcKey);
    DataRun r = RunRead(sPath, oHeader, nS1, nS2);
    ASSERT_EQ(0, r.nStat);
    const long long llTotal = nS1 * nS2;
    for (int y = 0; y < nS2; ++y)
      for (int x = 0; x < nS1; ++x) {
        bool bShifted = c.nFirstRow >= 0 && (y % 2) == c.nFirstRow;
        // The source index runs through the image as one sequence. With shift 2, pixel (4, 0)
        // takes index 6, which is Word(0, 1) = 101 from the next row.
        long long llFrom = static_cast<long long>(y) * nS1 + x + (bShifted ? c.nShift : 0);
        // Sources are the words as stored, even where the source row is itself shifted: with shift
        // 7, pixel (5, 0) takes index 12, Word(0, 2) = 201. A source past the last pixel gives 0,
        // so with -1000000 rows 1 and 3 become entirely 0.
        uint16_t uWant = llFrom < llTotal ? Word(static_cast<int>(llFrom % nS1),
                                                 static_cast<int>(llFrom / nS1))
                                          : 0;
        ASSERT_EQ(uWant, r.vec[static_cast<size_t>(y) * nS1 + x]) << x << "," << y;
      }
    // A shift that points beyond the image must not disturb the word right after it.
    ASSERT_EQ(0xBEEF, r.vec[nS1 * nS2]);
  }
}

// ------------------------------------------------------------ building

TEST_F(KorvaDataTest, BuildsHeaderFromImage) {
  Cimage oBig(3000, 3000, eImage_uI2, Cstring(""));
  KORVA_header oK;
  // Filling the block with a non-zero pattern makes a field that the builder leaves unset show up,
  // including those expected to be 0 such as nRead_start.
  std::memset(&oK, 0x5A, sizeof(oK));
  EXPECT_EQ(0, nBuildKORVAHeader(oK, oBig));
  // One line of 3000 words of 2 bytes. This exceeds the smallest record length of 1024, which the
  // sized image at the end of this test gets.
  EXPECT_EQ(6000, oK.a2nRecord[0]);
  EXPECT_EQ(3000, oK.a2nRecord[1]);
  EXPECT_EQ(3000, oK.a2nPix_num[0]);
  // Without position keywords the beam centre is the middle of the image, half of 3000 pixels.
  EXPECT_FLOAT_EQ(1500.0f, oK.a2fXray[0]);
  EXPECT_FLOAT_EQ(1500.0f, oK.a2fXray[1]);
  EXPECT_FLOAT_EQ(0.1f, oK.a2fPix_size[0]);
  EXPECT_FLOAT_EQ(0.1f, oK.a2fPix_size[1]);
  // Text fields are padded with spaces and carry no terminator, so they are compared by explicit
  // length.
  EXPECT_EQ(std::string("KORVA     "), std::string(oK.a10cDevice, 10));
  EXPECT_EQ(std::string("Unknown Pomrix      "), std::string(oK.a20cOperatorname, 20));
  EXPECT_EQ(std::string("IRIS      "), std::string(oK.a10cCpu, 10));
  EXPECT_EQ(std::string(204, ' '), std::string(oK.a204cScanTemplate, 204));
  EXPECT_FLOAT_EQ(1.54178f, oK.fWave);
  EXPECT_FLOAT_EQ(100.0f, oK.fCamera);
  EXPECT_FLOAT_EQ(0.2f, oK.fMosaic);
  EXPECT_FLOAT_EQ(90.0f, oK.a6fCell[5]);
  EXPECT_EQ(1, oK.nOsc);
  EXPECT_EQ(1, oK.nIP_num);
  EXPECT_FLOAT_EQ(1.0f, oK.fRatio);
  EXPECT_FLOAT_EQ(1.0f, oK.fIntRatioOdd);
  EXPECT_EQ(0, oK.nRead_start);
  EXPECT_EQ(0, oK.nMagicNum);

  Cimage oSmall(100, 40, eImage_uI2, Cstring(""));
  Cimage_header& oH = oSmall.m_oHeader;
  // Two detectors are named, and the values are expected from the keywords that carry the first
  // prefix, D1_.
  oH.nReplaceValue(Cstring("DETECTOR_NAMES"), "D1_ D2_");
  oH.nReplaceValue(Cstring("D1_DETECTOR_TRANSLATION"), "1 2 150.5");
  oH.nReplaceValue(Cstring("D1_SPATIAL_DISTORTION_INFO"), "50.5 20.25 0.15 0.2");
  oH.nReplaceValue(Cstring("D1_SPATIAL_BEAM_POSITION"), "51 21");
  // An explicit record size wins over the computed one: a line here is 200 bytes, which would
  // otherwise give 1024.
  oH.nReplaceValue(Cstring("D1_KORVA_RECORD_SIZE"), 4096);
  oH.nReplaceValue(Cstring("SOURCE_WAVELENGTH"), "1 0.9");
  oH.nReplaceValue(Cstring("CRYSTAL_UNIT_CELL"), "10 20 30 90 100 110");
  oH.nReplaceValue(Cstring("CRYSTAL_MOSAICITY"), "0.5");
  // The first two numbers become a3fPhi[1] and a3fPhi[2]. The fourth is divided by 60, 120 giving
  // 2.0, and the fifth is truncated, 2.7 giving an nOsc of 2.
  oH.nReplaceValue(Cstring("ROTATION"), "3 4 1 120 2.7 0 0 0 0 0");
  // The values are spread over two fields: 11 and 12 go to a3fCircle, and the third, 13, goes to
  // a3fPhi[0].
  oH.nReplaceValue(Cstring("CRYSTAL_GONIO_VALUES"), "11 12 13");
  oH.nReplaceValue(Cstring("SCAN_TEMPLATE"), "/data/s_????.img");
  EXPECT_EQ(0, nBuildKORVAHeader(oK, oSmall));
  EXPECT_EQ(4096, oK.a2nRecord[0]);
  EXPECT_EQ(40, oK.a2nRecord[1]);
  EXPECT_FLOAT_EQ(150.5f, oK.fCamera);
  // The beam position keyword is preferred to the first two distortion values, 50.5 and 20.25.
  EXPECT_FLOAT_EQ(51.0f, oK.a2fXray[0]);
  EXPECT_FLOAT_EQ(21.0f, oK.a2fXray[1]);
  EXPECT_FLOAT_EQ(0.15f, oK.a2fPix_size[0]);
  EXPECT_FLOAT_EQ(0.2f, oK.a2fPix_size[1]);
  EXPECT_FLOAT_EQ(0.9f, oK.fWave);
  EXPECT_FLOAT_EQ(110.0f, oK.a6fCell[5]);
  EXPECT_FLOAT_EQ(0.5f, oK.fMosaic);
  EXPECT_FLOAT_EQ(3.0f, oK.a3fPhi[1]);
  EXPECT_FLOAT_EQ(4.0f, oK.a3fPhi[2]);
  EXPECT_FLOAT_EQ(2.0f, oK.fEx_time);
  EXPECT_EQ(2, oK.nOsc);
  EXPECT_FLOAT_EQ(11.0f, oK.a3fCircle[0]);
  EXPECT_FLOAT_EQ(12.0f, oK.a3fCircle[1]);
  EXPECT_FLOAT_EQ(13.0f, oK.a3fPhi[0]);
  // The template has 16 characters; the 17th must already be a space, not a terminating zero.
  EXPECT_EQ(std::string("/data/s_????.img "), std::string(oK.a204cScanTemplate, 17));

  // The variant without scan template and beam position keywords.
  EXPECT_EQ(0, nBuildKORVAHeader(oK, oSmall, false, false));
  // With the beam position left out, the centre falls back to the first number of the distortion
  // keyword. The template field must go back to spaces, since oK still holds the text of the
  // previous call.
  EXPECT_FLOAT_EQ(50.5f, oK.a2fXray[0]);
  EXPECT_EQ(std::string(204, ' '), std::string(oK.a204cScanTemplate, 204));

  // Pixel size from the detector size and dimensions.
  Cimage oSized(200, 100, eImage_uI2, Cstring(""));
  oSized.m_oHeader.nReplaceValue(Cstring("DETECTOR_SIZE"), "30 20");
  oSized.m_oHeader.nReplaceValue(Cstring("DETECTOR_DIMENSIONS"), "200 100");
  nBuildKORVAHeader(oK, oSized);
  // 30 / 200 gives 0.15 and 20 / 100 gives 0.2. No detector name is set on this image, so the
  // keywords carry no prefix.
  EXPECT_FLOAT_EQ(0.15f, oK.a2fPix_size[0]);
  EXPECT_FLOAT_EQ(0.2f, oK.a2fPix_size[1]);
  // A line of 200 pixels takes 400 bytes, and the record length is raised to 1024.
  EXPECT_EQ(1024, oK.a2nRecord[0]);
}

// A distortion keyword is used only when it holds four numbers; one that
// names a table (an interpolated distortion) counts as absent.
TEST_F(KorvaDataTest, BuilderTakesOnlyNumericDistortionInfo) {
  // A centre of 100, 50 is the middle of the image, and a pixel size of 0.1 is the default. A
  // numeric beam position counts only next to a usable distortion keyword: with "$(distor)" the
  // position "51 21" is ignored. "1234.p4p" checks that a name starting with digits is not read as
  // a number.
  struct {
    const char* pcInfo;      // null: absent
    const char* pcBeam;      // "SPATIAL_BEAM_POSITION", null: absent
    bool bSized;             // "DETECTOR_SIZE" 30 20 and "DETECTOR_DIMENSIONS" 200 100
    float afXray[2], afPix[2];
  } aCases[] = {
      {"50.5 20.25 0.15 0.2", nullptr, true, {50.5f, 20.25f}, {0.15f, 0.2f}},
      {"50.5 20.25 0.15 0.2", "51 21", false, {51, 21}, {0.15f, 0.2f}},
      {"50.5 20.25 0.15 0.2", "51 frame.p4p", false, {50.5f, 20.25f}, {0.15f, 0.2f}},
      {"/data/frame.p4p", nullptr, true, {100, 50}, {0.15f, 0.2f}},
      {"$(distor)", "51 21", false, {100, 50}, {0.1f, 0.1f}},
      {"1234.p4p", nullptr, false, {100, 50}, {0.1f, 0.1f}},
      {"50.5 20.25 0.15", nullptr, true, {100, 50}, {0.15f, 0.2f}},  // too few values
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.pcInfo ? c.pcInfo : "-");
    Cimage oImage(200, 100, eImage_uI2, Cstring(""));
    Cimage_header& oH = oImage.m_oHeader;
    oH.nReplaceValue(Cstring("DETECTOR_NAMES"), "BS_");
    if (c.pcInfo) oH.nReplaceValue(Cstring("BS_SPATIAL_DISTORTION_INFO"), c.pcInfo);
    if (c.pcBeam) oH.nReplaceValue(Cstring("BS_SPATIAL_BEAM_POSITION"), c.pcBeam);
    if (c.bSized) {
      oH.nReplaceValue(Cstring("BS_DETECTOR_SIZE"), "30 20");
      oH.nReplaceValue(Cstring("BS_DETECTOR_DIMENSIONS"), "200 100");
    }
    KORVA_header oK;
    ASSERT_EQ(0, nBuildKORVAHeader(oK, oImage));
    EXPECT_FLOAT_EQ(c.afXray[0], oK.a2fXray[0]);
    EXPECT_FLOAT_EQ(c.afXray[1], oK.a2fXray[1]);
    EXPECT_FLOAT_EQ(c.afPix[0], oK.a2fPix_size[0]);
    EXPECT_FLOAT_EQ(c.afPix[1], oK.a2fPix_size[1]);
  }
}

// ------------------------------------------------------------ writing

uint16_t BigEndianWord(const std::string& s, size_t nOffset) {
  // Assembles the word from bytes, so the result does not depend on the machine: 0x93 0x88 gives
  // 37768. The casts keep bytes above 0x7F from being sign-extended where char is signed.
  return static_cast<uint16_t>((static_cast<unsigned char>(s[nOffset]) << 8) |
                               static_cast<unsigned char>(s[nOffset + 1]));
}

int32_t BigEndianInt(const std::string& s, size_t nOffset) {
  uint32_t u = 0;
  // Each step moves the bytes so far up by 8 bits: 00 00 02 00 gives 512. The sum is unsigned,
  // which keeps the shifts defined when the top bit is set.
  for (int i = 0; i < 4; ++i) u = (u << 8) | static_cast<unsigned char>(s[nOffset + i]);
  return static_cast<int32_t>(u);
}

float BigEndianFloat(const std::string& s, size_t nOffset) {
  // The integer carries the bit pattern of an IEEE float in the machine's order, and memcpy
  // reinterprets it without breaking aliasing rules. Bytes 41 00 00 00 give 8.0.
  int32_t n = BigEndianInt(s, nOffset);
  float f;
  std::memcpy(&f, &n, 4);
  return f;
}

int Write(Cimage& oImage, const std::string& sPath, KORVA_header* poK, std::string* psOut = nullptr) {
  // Google Test allows one stdout capture at a time, so callers must not have one open. It is
  // closed before returning, which leaves the caller's assertions free to print.
  testing::internal::CaptureStdout();
  int nStat = nWriteKORVA(oImage, Cstring(sPath.c_str()), poK);
  std::string s = testing::internal::GetCapturedStdout();
  if (psOut) *psOut = s;
  return nStat;
}

TEST_F(KorvaDataTest, WritesBigEndianRecords) {
  // A float image of counts, no ratio keyword, built header.
  Cimage oImage(512, 3, eImage_realIEEE, Cstring(""));
  oImage.nSetHeader(nullptr);
  const float afCounts[] = {0, 1.9f, 32767, 40000, 70000, 300000, -4};
  // The counts go into row 1. With a header of 1024 bytes and a first line of 1024 bytes, they
  // start at file byte 2048.
  for (int i = 0; i < 7; ++i) (oImage.*oImage.prnSetPixel)(i, 1, afCounts[i]);
  std::string sPath = m_oDir.file("counts.img");
  std::string sOut;
  ASSERT_EQ(0, Write(oImage, sPath, nullptr, &sOut));
  EXPECT_EQ("     File " + sPath + " successfully opened.\n     Success writing file " + sPath +
                "!\n",
            sOut);
  std::string s = ReadFile(sPath);
  // Record = line = 1024 bytes: no padding anywhere.
  ASSERT_EQ(1024u + 3u * 1024u, s.size());
  // The block is read at fixed byte offsets: the pixel counts at 768 and 772, the pixel sizes from
  // 776, the record length at 784, the number of lines at 788, the read start at 792 and the ratio
  // at 800.
  EXPECT_EQ(512, BigEndianInt(s, 768));
  EXPECT_EQ(3, BigEndianInt(s, 772));
  EXPECT_EQ(1024, BigEndianInt(s, 784));
  EXPECT_EQ(3, BigEndianInt(s, 788));
  EXPECT_FLOAT_EQ(0.1f, BigEndianFloat(s, 776));
  // Counts above 32767 switched the ratio to 8.
  EXPECT_FLOAT_EQ(8.0f, BigEndianFloat(s, 800));
  // Counts up to 32767 are stored truncated, 1.9 as 1, and the negative one as 0. Larger ones
  // become 32768 + count / 8: 40000 gives 32768 + 5000 = 37768 and 70000 gives 41518. 300000 would
  // give 70268, which does not fit, so the largest word is stored.
  const uint16_t auWant[] = {0, 1, 32767, 37768, 41518, 65535, 0};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(auWant[i], BigEndianWord(s, 2048 + 2 * i)) << i;

  // Written twice: the same bytes.
  ASSERT_EQ(0, Write(oImage, m_oDir.file("again.img"), nullptr));
  EXPECT_EQ(s, ReadFile(m_oDir.file("again.img")));

  // Small counts with a built header stay unencoded (ratio 1).
  Cimage oSmall(600, 2, eImage_uI2, Cstring(""));
  oSmall.nSetHeader(nullptr);
  oSmall.nSetPixel(0, 0, static_cast<unsigned short>(12345));
  ASSERT_EQ(0, Write(oSmall, m_oDir.file("small.img"), nullptr));
  std::string sSmall = ReadFile(m_oDir.file("small.img"));
  // The header takes a whole record when records are longer than 1024 bytes, so the first pixel is
  // at byte 1200 and not at 1024.
  ASSERT_EQ(1200u + 2u * 1200u, sSmall.size());
  EXPECT_FLOAT_EQ(1.0f, BigEndianFloat(sSmall, 800));
  EXPECT_EQ(12345, BigEndianWord(sSmall, 1200));
}

TEST_F(KorvaDataTest, KnownHeaderAndRatioKeyword) {
  Cimage oImage(300, 4, eImage_uI2, Cstring(""));
  oImage.nSetHeader(nullptr);
  oImage.nSetPixel(0, 0, static_cast<unsigned short>(32767));
  oImage.nSetPixel(1, 0, static_cast<unsigned short>(40000));
  KORVA_header oK = MakeHeader(300, 4);
  oK.fRatio = 8.0f;
  // A line is 600 bytes, so 400 bytes of padding follow it. This known length is used as it
  // stands, although it is below 1024.
  oK.a2nRecord[0] = 1000;
  // A read start of 5 with 100 lines cannot apply to a 4-line image. The file must get 0 and 4
  // instead, while the caller's block keeps its own values.
  oK.nRead_start = 5;
  oK.a2nRecord[1] = 100;
  const KORVA_header oBefore = oK;
  std::string sPath = m_oDir.file("known.img");
  ASSERT_EQ(0, Write(oImage, sPath, &oK));
  EXPECT_EQ(0, std::memcmp(&oBefore, &oK, sizeof(oK)));  // the caller's block as given
  std::string s = ReadFile(sPath);
  // The header keeps its 1024 bytes even though a record is shorter, so pixel data starts at 1024.
  ASSERT_EQ(1024u + 4u * 1000u, s.size());
  EXPECT_EQ(0, BigEndianInt(s, 792));    // read start
  EXPECT_EQ(4, BigEndianInt(s, 788));    // line records
  EXPECT_EQ(1000, BigEndianInt(s, 784));
  EXPECT_EQ(32767, BigEndianWord(s, 1024));
  EXPECT_EQ(37768, BigEndianWord(s, 1026));

  // With the ratio keyword the buffer's words are written unchanged and the
  // buffer is left in the machine's order.
  oImage.m_oHeader.nReplaceValue(Cstring("KORVA_COMPRESSION_RATIO"), 32.0f);
  // The words 40000 and 50000 now count as already encoded. Folding them again would change them:
  // without the keyword, 40000 was stored as 37768 above.
  oImage.nSetPixel(2, 0, static_cast<unsigned short>(50000));
  ASSERT_EQ(0, Write(oImage, sPath, &oK));
  EXPECT_FLOAT_EQ(32.0f, oK.fRatio);  // the one field that takes the keyword
  s = ReadFile(sPath);
  EXPECT_FLOAT_EQ(32.0f, BigEndianFloat(s, 800));
  EXPECT_EQ(40000, BigEndianWord(s, 1026));
  EXPECT_EQ(50000, BigEndianWord(s, 1028));
  unsigned short u = 0;
  oImage.nGetPixel(2, 0, &u);
  // 50000 is 0xC350. Had the buffer been left in swapped order, a little-endian machine would read
  // 0x50C3 = 20675 here.
  EXPECT_EQ(50000, u);
}

TEST_F(KorvaDataTest, OpenFailure) {
  Cimage oImage(8, 8, eImage_uI2, Cstring(""));
  oImage.nSetHeader(nullptr);
  // The directory "missing" is not created, so the open itself fails.
  std::string sPath = m_oDir.file("missing/dir.img");
  std::string sOut;
  testing::internal::CaptureStderr();
  int nStat = Write(oImage, sPath, nullptr, &sOut);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(-2, nStat);
  EXPECT_EQ("     Error opening file " + sPath + "Error is: -2\n", sOut);

  // A device that takes no data: the failure is reported, not success.
  if (pomrix_test::FileExists("/dev/full")) {
    testing::internal::CaptureStderr();
    // The device can be opened but refuses the data, which leads to the write error message and
    // not to the open error tested above.
    nStat = Write(oImage, "/dev/full", nullptr, &sOut);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(0, nStat);
    EXPECT_NE(std::string::npos, sOut.find("     Error writing file /dev/full!  Error is: "))
        << sOut;
  }
}

// Writes an image of the given counts as a KORVA file whose header came
// from a source file read with the image model.
void WriteSource(const std::string& sPath, int nS1, int nS2, int nReadStart, int nRecord) {
  // Stores the lines from nReadStart to the end of the image, so stored line k belongs to row
  // nReadStart + k.
  KORVA_header o = MakeHeader(nS1, nS2);
  o.fRatio = 8.0f;
  o.a2nRecord[0] = nRecord;
  o.nRead_start = nReadStart;
  o.a2nRecord[1] = nS2 - nReadStart;
  std::vector<uint16_t> vecWords(static_cast<size_t>(nS1) * nS2);
  for (int y = 0; y < nS2; ++y)
    for (int x = 0; x < nS1; ++x) {
      // The first stored word is an encoded count: with the ratio of 8 it stands for (37768 -
      // 32768) * 8 = 40000. The others are below 32768 and stand for themselves.
      uint16_t u = static_cast<uint16_t>(x == 0 && y == 0 ? 37768 : Word(x, y));
      vecWords[static_cast<size_t>(y) * nS1 + x] = kLittle ? static_cast<uint16_t>((u >> 8) | (u << 8)) : u;
    }
  // vecWords has room for nS2 lines, of which the first nS2 - nReadStart are passed on. The ASSERT
  // macro returns from the function on failure and therefore needs it to be void.
  ASSERT_TRUE(WriteFile(sPath, FileBytes(StoredHeader(o, kLittle, korva_test::kFloatNative),
                                         nRecord, vecWords, nS1, nS2 - nReadStart)));
}

TEST_F(KorvaDataTest, RoundTripThroughImageModel) {
  struct {
    int nReadStart, nRecord;
  } aCases[] = {{0, 1024}, {5, 1024}, {0, 3000}};
  for (const auto& c : aCases) {
    SCOPED_TRACE(testing::Message() << "start " << c.nReadStart << " record " << c.nRecord);
    const int nS1 = 40, nS2 = 12;
    std::string sSource = m_oDir.file("src_0001.img");
    WriteSource(sSource, nS1, nS2, c.nReadStart, c.nRecord);
    Cimage oSource;
    testing::internal::CaptureStdout();
    int nStat = oSource.nRead(Cstring(sSource.c_str()));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(0, nStat);
    ASSERT_EQ(nS1, oSource.m_nDim[0]);
    EXPECT_FLOAT_EQ(40000.0f, (oSource.*oSource.prfGetPixel)(0, c.nReadStart));
    // With a read start of 5, row 2 lies before the stored lines and is 0. The same stored word is
    // then found at row 7.
    EXPECT_FLOAT_EQ(c.nReadStart ? 0.0f : Word(3, 2), (oSource.*oSource.prfGetPixel)(3, 2));
    EXPECT_FLOAT_EQ(Word(3, 2), (oSource.*oSource.prfGetPixel)(3, 2 + c.nReadStart));
    ASSERT_NE(nullptr, oSource.m_pcHeader);
    KORVA_header oRaw;
    // A copy of the raw header that the image keeps from its source, taken to show further down
    // that writing does not alter it.
    std::memcpy(&oRaw, oSource.m_pcHeader, sizeof(oRaw));

    // Written back through the image writer: the KORVA format.
    std::string sCopy = m_oDir.file("copy_0001.img");
    testing::internal::CaptureStdout();
    nStat = oSource.nWrite(Cstring(sCopy.c_str()));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(0, nStat);
    EXPECT_EQ(0, std::memcmp(&oRaw, oSource.m_pcHeader, sizeof(oRaw)));
    std::string s = ReadFile(sCopy);
    ASSERT_GE(s.size(), 1024u);
    EXPECT_EQ(std::string("KORVA"), s.substr(0, 5));
    EXPECT_EQ(0, BigEndianInt(s, 792));
    EXPECT_EQ(nS2, BigEndianInt(s, 788));

    Cimage oBack;
    testing::internal::CaptureStdout();
    nStat = oBack.nRead(Cstring(sCopy.c_str()));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(0, nStat);
    for (int y = 0; y < nS2; ++y)
      for (int x = 0; x < nS1; ++x)
        ASSERT_FLOAT_EQ((oSource.*oSource.prfGetPixel)(x, y), (oBack.*oBack.prfGetPixel)(x, y))
            << x << "," << y;
  }
}

TEST_F(KorvaDataTest, CountsRoundTripWithAndWithoutRatio) {
  struct {
    float fCount;
    bool bKnownRatio8;
    // 300000 comes back as 262136 because the word is capped at 65535, which stands for 32767 * 8.
    // 40000 and 70000 are multiples of 8 and survive the folding exactly.
    float fBack;
  } aCases[] = {{40000, true, 40000}, {70000, true, 70000}, {32767, true, 32767},
                {40000, false, 40000}, {70000, false, 70000}, {300000, false, 262136},
                {1234, false, 1234}};
  for (const auto& c : aCases) {
    SCOPED_TRACE(testing::Message() << c.fCount << (c.bKnownRatio8 ? " ratio 8" : " built"));
    Cimage oImage(16, 4, eImage_realIEEE, Cstring(""));
    oImage.nSetHeader(nullptr);
    (oImage.*oImage.prnSetPixel)(5, 2, c.fCount);
    KORVA_header oK = MakeHeader(16, 4);
    std::string sPath = m_oDir.file("counts.img");
    ASSERT_EQ(0, Write(oImage, sPath, c.bKnownRatio8 ? &oK : nullptr));
    Cimage oBack;
    testing::internal::CaptureStdout();
    int nStat = oBack.nRead(Cstring(sPath.c_str()));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(0, nStat);
    EXPECT_FLOAT_EQ(c.fBack, (oBack.*oBack.prfGetPixel)(5, 2));
    // The left neighbour was not set, so a value here would mean that the pixel moved.
    EXPECT_FLOAT_EQ(0.0f, (oBack.*oBack.prfGetPixel)(4, 2));
  }
}

// Line words of a KORVA file whose header says "IRIS": big-endian.
uint16_t StoredWord(uint16_t u) { return kLittle ? static_cast<uint16_t>((u >> 8) | (u << 8)) : u; }

// Counts of stored line k, all of them non-zero and below 32768.
uint16_t LineCount(int x, int k) { return static_cast<uint16_t>(1 + (x * 7 + k * 131) % 32000); }

// The counts an image reads back as after a write that folds by dRatio (1:
// unfolded): a count above 32767 keeps its multiple of the ratio, up to the
// largest word.
float FoldedCount(float fCount, float fRatio) {
  // Counts in the plain range lose just their fraction. A ratio of 1 means no folding, so 65535
  // stays 65535.
  if (fCount <= 32767.0f || fRatio <= 1.0f) return std::trunc(fCount);
  // The remainder is lost in the division: 40001 with ratio 8 gives 5000 steps and comes back as
  // 40000.
  float fSteps = std::trunc(fCount / fRatio);
  // A folded word is 32768 plus the steps and cannot exceed 65535, which leaves 32767 steps. For
  // ratio 8 the ceiling is 262136.
  return (fSteps > 32767.0f ? 32767.0f : fSteps) * fRatio;
}

// Each way the writers store an image (built or known header, folded or
// not, the image's own words under the ratio keyword, padded or unpadded
// records, the Bruker/Siemens writer's KORVA layout) reads back through the
// image model as the counts written, also with row dejitter either way.
TEST_F(KorvaDataTest, EveryWriterOptionReadsBack) {
  enum Writer { kBuiltHeader, kKnownHeader, kSiemens };
  struct {
    const char* pcWhat;
    Writer eWriter;
    int nSize1, nSize2;
    bool bFloat;       // a float image of counts, else 16-bit
    float fKnown;      // ratio of the known header
    int nRecord;       // record length of the known header
    float fRatioKey;   // "KORVA_COMPRESSION_RATIO": the buffer holds words; 0: absent
    int nMaxCount;     // counts (or words) run from 0 to this
    float fFileRatio;  // the folding the file ends up with
  } const aCases[] = {
      {"built header, records of one line", kBuiltHeader, 600, 3, false, 0, 0, 0, 32767, 1},
      {"built header, padded records", kBuiltHeader, 40, 12, false, 0, 0, 0, 32767, 1},
      {"built header, counts folded by 8", kBuiltHeader, 40, 12, true, 0, 0, 0, 300000, 8},
      {"known header, ratio 8, record 3000", kKnownHeader, 40, 12, false, 8, 3000, 0, 65535, 8},
      {"known header, ratio 32, unpadded", kKnownHeader, 512, 4, true, 32, 1024, 0, 1000000, 32},
      {"ratio keyword 8, built header", kBuiltHeader, 40, 12, false, 0, 0, 8, 65535, 8},
      {"ratio keyword 32, known header", kKnownHeader, 40, 12, false, 8, 2000, 32, 65535, 32},
      {"ratio keyword 128, unpadded", kBuiltHeader, 600, 3, false, 0, 0, 128, 65535, 128},
      {"Bruker/Siemens writer, 16-bit counts", kSiemens, 512, 2, false, 0, 0, 0, 65535, 1},
      {"Bruker/Siemens writer, padded records", kSiemens, 40, 12, false, 0, 0, 0, 65535, 1},
      {"Bruker/Siemens writer, counts folded by 8", kSiemens, 40, 12, true, 0, 0, 0, 200000, 8},
      {"Bruker/Siemens writer, ratio keyword 32", kSiemens, 40, 12, false, 0, 0, 32, 65535, 32},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.pcWhat);
    Cimage oImage(c.nSize1, c.nSize2, c.bFloat ? eImage_realIEEE : eImage_uI2, Cstring(""));
    oImage.nSetHeader(nullptr);
    if (c.fRatioKey > 0)
      oImage.m_oHeader.nReplaceValue(Cstring("KORVA_COMPRESSION_RATIO"), c.fRatioKey);
    const size_t nPixels = static_cast<size_t>(c.nSize1) * c.nSize2;
    std::vector<float> vecWant(nPixels);
    for (int y = 0; y < c.nSize2; ++y)
      for (int x = 0; x < c.nSize1; ++x) {
        const size_t n = static_cast<size_t>(y) * c.nSize1 + x;
        // Spreads the values over the range in a repeatable way: n = 0 gives 13, n = 4 gives 31689
        // and n = 5 gives 39608 for a maximum of 65535. Plain and folded values therefore both
        // occur when the range allows it.
        const int nValue = static_cast<int>((n * 7919 + 13) % (c.nMaxCount + 1));
        if (c.fRatioKey > 0) {
          // Goes straight to the buffer because the values are words, not counts, once the keyword
          // is set.
          oImage.m_The_Data.pui[n] = static_cast<unsigned short>(nValue);
          // Decodes the word as a reader should: 39608 with ratio 8 is (39608 - 32768) * 8 =
          // 54720.
          vecWant[n] = nValue < 32768 ? nValue : (nValue - 32768) * c.fRatioKey;
        } else {
          (oImage.*oImage.prnSetPixel)(x, y, static_cast<float>(nValue));
          vecWant[n] = FoldedCount(static_cast<float>(nValue), c.fFileRatio);
        }
      }
    // Filled in for each case but handed over only for kKnownHeader, so the zero ratio and record
    // length of the other cases are not used.
    KORVA_header oKnown = MakeHeader(c.nSize1, c.nSize2);
    oKnown.fRatio = c.fKnown;
    oKnown.a2nRecord[0] = c.nRecord;
    oKnown.nRead_start = 5;  // a partial source: the writer writes every line
    oKnown.a2nRecord[1] = 2;
    const std::string sPath = m_oDir.file("written.img");
    testing::internal::CaptureStdout();
    int nStat = c.eWriter == kSiemens
                    ? nWriteSiemens(oImage, Cstring(sPath.c_str()))
                    : nWriteKORVA(oImage, Cstring(sPath.c_str()),
                                  c.eWriter == kKnownHeader ? &oKnown : nullptr);
    std::string sOut = testing::internal::GetCapturedStdout();
    ASSERT_EQ(0, nStat) << sOut;

    // Dejitter applies when reading, so the file is written once and read three times: as stored,
    // with even rows shifted and with odd rows shifted.
    for (const char* pcDejit : {static_cast<const char*>(nullptr), "2", "-2"}) {
      SCOPED_TRACE(pcDejit ? pcDejit : "no dejitter");
      ScopedEnv oDejit("POMRIX_KORVA_DEJIT", pcDejit);
      const int nShift = pcDejit ? std::atoi(pcDejit) : 0;
      Cimage oBack;
      testing::internal::CaptureStdout();
      nStat = oBack.nRead(Cstring(sPath.c_str()));
      sOut = testing::internal::GetCapturedStdout();
      ASSERT_EQ(0, nStat) << sOut;
      ASSERT_EQ(c.nSize1, oBack.m_nDim[0]);
      ASSERT_EQ(c.nSize2, oBack.m_nDim[1]);
      for (int y = 0; y < c.nSize2; ++y)
        for (int x = 0; x < c.nSize1; ++x) {
          size_t n = static_cast<size_t>(y) * c.nSize1 + x;
          // Dejitter: even rows (shift > 0) or odd rows (shift < 0) take the
          // pixel |shift| further on.
          const bool bShifted = nShift != 0 && (y % 2 == (nShift > 0 ? 0 : 1));
          // The index may run into the next row: in a 40-pixel image with shift -2, pixel (39, 1)
          // takes index 81, which is pixel (1, 2). Past the last pixel the expected value is 0.
          if (bShifted) n += static_cast<size_t>(std::abs(nShift));
          const float fWant = n < nPixels ? vecWant[n] : 0.0f;
          ASSERT_FLOAT_EQ(fWant, (oBack.*oBack.prfGetPixel)(x, y)) << x << "," << y;
        }
    }
  }
}

// A partial image read and written back: the written file holds every line,
// the blank ones as 0, and reads as the source did.
TEST_F(KorvaDataTest, PartialImageWrittenBack) {
  // The file holds 50 lines, which belong to rows 4000 to 4049 of the 10000 in the image.
  const int nS1 = 500, nS2 = 10000, nStart = 4000, nLines = 50;
  KORVA_header oHeader = MakeHeader(nS1, nS2);
  oHeader.a2nRecord[1] = nLines;
  oHeader.nRead_start = nStart;
  std::vector<uint16_t> vecWords(static_cast<size_t>(nS1) * nLines);
  for (int k = 0; k < nLines; ++k)
    for (int x = 0; x < nS1; ++x)
      vecWords[static_cast<size_t>(k) * nS1 + x] = StoredWord(LineCount(x, k));
  const std::string sSource = m_oDir.file("partial_0001.img");
  ASSERT_TRUE(WriteFile(sSource, FileBytes(StoredHeader(oHeader, false, korva_test::kFloatNative),
                                           1024, vecWords, nS1, nLines)));
  Cimage oSource;
  testing::internal::CaptureStdout();
  int nStat = oSource.nRead(Cstring(sSource.c_str()));
  std::string sOut = testing::internal::GetCapturedStdout();
  ASSERT_EQ(0, nStat) << sOut;
  const std::string sCopy = m_oDir.file("copy_0001.img");
  testing::internal::CaptureStdout();
  nStat = oSource.nWrite(Cstring(sCopy.c_str()));
  sOut = testing::internal::GetCapturedStdout();
  ASSERT_EQ(0, nStat) << sOut;
  const std::string s = ReadFile(sCopy);
  // The copy has a 1024-byte header and 10000 records of 1024 bytes, where the source had 50
  // records.
  ASSERT_EQ(1024u + static_cast<size_t>(nS2) * 1024u, s.size());
  EXPECT_EQ(0, BigEndianInt(s, 792));
  EXPECT_EQ(nS2, BigEndianInt(s, 788));
  Cimage oBack;
  testing::internal::CaptureStdout();
  nStat = oBack.nRead(Cstring(sCopy.c_str()));
  sOut = testing::internal::GetCapturedStdout();
  ASSERT_EQ(0, nStat) << sOut;
  for (int y = 0; y < nS2; ++y) {
    // Stored line for this row: negative before row 4000 and 50 or more from row 4050 on, where
    // the expected count is 0. LineCount is at least 1, so a blank row cannot pass for a stored
    // one.
    const int k = y - nStart;
    for (int x = 0; x < nS1; ++x)
      ASSERT_FLOAT_EQ(k >= 0 && k < nLines ? LineCount(x, k) : 0.0f,
                      (oBack.*oBack.prfGetPixel)(x, y))
          << x << "," << y;
  }
}

// ------------------------------------------------------------ conversion

#ifdef POMRIX2JPEG_PATH
bool DecodeJpeg(const std::string& sPath, int* pnW, int* pnH, std::vector<unsigned char>* pv) {
  FILE* fp = std::fopen(sPath.c_str(), "rb");
  if (!fp) return false;
  jpeg_decompress_struct oInfo;
  jpeg_error_mgr oErr;
  // The error manager has to be in place before the decompressor is created. libjpeg's standard
  // one ends the process on a fatal error, so a false result means that the file could not be
  // opened or does not decode to three components.
  oInfo.err = jpeg_std_error(&oErr);
  jpeg_create_decompress(&oInfo);
  jpeg_stdio_src(&oInfo, fp);
  jpeg_read_header(&oInfo, TRUE);
  jpeg_start_decompress(&oInfo);
  *pnW = static_cast<int>(oInfo.output_width);
  *pnH = static_cast<int>(oInfo.output_height);
  const bool bRGB = oInfo.output_components == 3;
  // The output dimensions and component count are final once jpeg_start_decompress has run, so the
  // buffer is sized after it.
  pv->resize(static_cast<size_t>(*pnW) * *pnH * oInfo.output_components);
  while (oInfo.output_scanline < oInfo.output_height) {
    // Points at the row about to be decoded. jpeg_read_scanlines advances output_scanline, which
    // moves the pointer on and ends the loop.
    JSAMPROW p = &(*pv)[static_cast<size_t>(oInfo.output_scanline) * *pnW * oInfo.output_components];
    jpeg_read_scanlines(&oInfo, &p, 1);
  }
  jpeg_finish_decompress(&oInfo);
  jpeg_destroy_decompress(&oInfo);
  std::fclose(fp);
  return bRGB;
}

TEST_F(KorvaDataTest, ConvertedToJpeg) {
  // Four blocks of 32 x 32: 100, 45000 (folded), 262136 (saturated), 20000.
  const int nS1 = 64, nS2 = 64;
  // 45000 is 5625 * 8 and 262136 is 32767 * 8, so both pass through the folding by 8 unchanged.
  const float afBlock[4] = {100, 45000, 262136, 20000};
  Cimage oImage(nS1, nS2, eImage_realIEEE, Cstring(""));
  oImage.nSetHeader(nullptr);
  // The block index counts across first and then down: pixel (40, 10) is in block 1 with 45000,
  // and pixel (10, 40) is in block 2 with 262136.
  for (int y = 0; y < nS2; ++y)
    for (int x = 0; x < nS1; ++x) (oImage.*oImage.prnSetPixel)(x, y, afBlock[(x / 32) + 2 * (y / 32)]);
  KORVA_header oK = MakeHeader(nS1, nS2);
  std::string sPath = m_oDir.file("plate_0001.img");
  ASSERT_EQ(0, Write(oImage, sPath, &oK));
  std::string sOutDir = m_oDir.file("out");
  ASSERT_EQ(0, mkdir(sOutDir.c_str(), 0700));
  std::string sOut;
  ASSERT_EQ(0, pomrix_test::RunProgram({POMRIX2JPEG_PATH, "-s", "0", "0", "-c", "100", "100000",
                                        "-d", sOutDir, sPath},
                                       &sOut));
  int nW = 0, nH = 0;
  std::vector<unsigned char> v;
  ASSERT_TRUE(DecodeJpeg(sOutDir + "/plate_0001.jpg", &nW, &nH, &v)) << sOut;
  ASSERT_EQ(nS1, nW);
  ASSERT_EQ(nS2, nH);
  // Counts per grey level over the range given to the program with -c: 99900 / 255, about 391.8.
  // The limits here must match those arguments.
  const float fStep = (100000.0f - 100.0f) / 255.0f;
  for (int b = 0; b < 4; ++b) {
    unsigned char aucWant[3];
    // The expected colour comes from the mapping function itself, with 262136 as the saturation
    // value, so the test checks the path through file, program and JPEG.
    vMapGreyPixel(afBlock[b], 262136.0f, 100, 100000, fStep, aucWant);
    // Samples the middle of a block, block 3 at (48, 48), away from the edges where JPEG
    // compression blurs neighbouring blocks. The comparison still allows a difference of 8.
    int x = (b % 2) * 32 + 16, y = (b / 2) * 32 + 16;
    const unsigned char* puc = &v[(static_cast<size_t>(y) * nW + x) * 3];
    for (int ch = 0; ch < 3; ++ch)
      EXPECT_NEAR(aucWant[ch], puc[ch], 8) << "block " << b << " channel " << ch;
  }
}
#endif

}  // namespace

namespace {

// A partial image stores fewer lines than it has: the rows outside the
// stored ones are 0, whatever their number, as long as the image stays
// within the pixel limit.  What the file cannot hold is refused before a
// buffer is made: stored lines it lacks, images beyond the limit.
TEST_F(KorvaDataTest, PartialImagesAndClaimsBeyondTheFile) {
  // The cases place the pixel limit at 100,000,000: 5000 by 20000 reads and 5000 by 20001 is
  // refused. 10000 by 10000 is just at the limit, so it is refused for the lines the file lacks
  // and not for its size.
  struct {
    const char* pcWhat;
    int nSize1, nSize2, nStart;
    int nClaimed;  // stored lines the header claims
    int nStored;   // stored lines the file holds
    int nRecord;
    const char* pcRefusal;  // null: the image reads
  } const aCases[] = {
      {"50 of 10000 lines stored", 500, 10000, 0, 50, 50, 1024, nullptr},
      {"one line of 2048 by 1100", 2048, 1100, 0, 1, 1, 4096, nullptr},
      {"50 lines from line 5000 of 10000", 500, 10000, 5000, 50, 50, 1024, nullptr},
      {"the last 3 of 9000 lines", 700, 9000, 8997, 3, 3, 1400, nullptr},
      {"50 of 6000 lines stored", 500, 6000, 0, 50, 50, 1024, nullptr},
      {"50 of 60 lines stored", 500, 60, 0, 50, 50, 1024, nullptr},
      {"one line of an image at the pixel limit", 5000, 20000, 0, 1, 1, 10000, nullptr},
      {"10000 lines claimed, 50 stored", 500, 10000, 0, 10000, 50, 1024, "cannot hold"},
      {"6000 lines claimed, 50 stored", 500, 6000, 0, 6000, 50, 1024, "cannot hold"},
      {"10000 by 10000 claimed, one line stored", 10000, 10000, 0, 10000, 1, 20000,
       "cannot hold"},
      {"one line of an image beyond the pixel limit", 5000, 20001, 0, 1, 1, 10000, "exceeds"},
      {"one line of 10000 by 50000", 10000, 50000, 0, 1, 1, 20000, "exceeds"},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.pcWhat);
    KORVA_header oHeader = MakeHeader(c.nSize1, c.nSize2);
    oHeader.a2nRecord[0] = c.nRecord;
    // The header gets the claimed number of lines while the file gets nStored. The two differ in
    // the "cannot hold" cases.
    oHeader.a2nRecord[1] = c.nClaimed;
    oHeader.nRead_start = c.nStart;
    std::vector<uint16_t> vecWords(static_cast<size_t>(c.nSize1) * c.nStored);
    for (int k = 0; k < c.nStored; ++k)
      for (int x = 0; x < c.nSize1; ++x)
        vecWords[static_cast<size_t>(k) * c.nSize1 + x] = StoredWord(LineCount(x, k));
    const std::string sPath = m_oDir.file("partial.img");
    ASSERT_TRUE(WriteFile(sPath, FileBytes(StoredHeader(oHeader, false, korva_test::kFloatNative),
                                           c.nRecord, vecWords, c.nSize1, c.nStored)));
    Cimage oImage;
    testing::internal::CaptureStdout();
    int nStat = oImage.nRead(Cstring(sPath.c_str()));
    std::string sOut = testing::internal::GetCapturedStdout();
    if (c.pcRefusal) {
      EXPECT_NE(0, nStat);
      EXPECT_NE(std::string::npos, sOut.find(c.pcRefusal)) << sOut;
      // A null data pointer shows that the refusal came without a pixel buffer being left behind.
      EXPECT_EQ(nullptr, oImage.m_The_Data.pv);
      continue;
    }
    EXPECT_EQ(0, nStat) << sOut;
    // The check above does not end the test, so the remaining cases still run, but without an
    // image there is nothing more to compare here.
    if (nStat != 0) continue;
    ASSERT_EQ(c.nSize1, oImage.m_nDim[0]);
    ASSERT_EQ(c.nSize2, oImage.m_nDim[1]);
    for (int k = 0; k < c.nStored; ++k)
      for (int x = 0; x < c.nSize1; ++x)
        ASSERT_FLOAT_EQ(LineCount(x, k), (oImage.*oImage.prfGetPixel)(x, c.nStart + k))
            << x << "," << c.nStart + k;
    // Every other pixel is 0: the stored counts are the only non-zero words.
    const size_t nPixels = static_cast<size_t>(c.nSize1) * c.nSize2;
    // One pass over the 16-bit buffer replaces an assertion per pixel, which matters with up to
    // 100 million of them. It is enough because LineCount is at least 1 and the stored rows have
    // just been compared, so any further non-zero pixel makes the count too large.
    size_t nNonZero = 0;
    for (size_t i = 0; i < nPixels; ++i) nNonZero += oImage.m_The_Data.pui[i] != 0;
    EXPECT_EQ(static_cast<size_t>(c.nSize1) * c.nStored, nNonZero);
  }
}

}  // namespace
