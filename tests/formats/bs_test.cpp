// Bruker/Siemens frame header reader: records and their joining, header
// blocks, detector types, beam position and spatial distortion, two-theta,
// rotation direction, crystal goniometers (kappa tilt), scan axis, the
// NEXP failure with its ignore variable, distortion-table search and
// recognition through the image model.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Cimage.h"
#include "Cimage_header.h"
#include "bs.h"
#include "bs_fixture.h"
#include "pomrixsys.h"
#include "test_support.h"

using bs_test::FrameRead;
using bs_test::Header;
using bs_test::ReadFrame;
using bs_test::Record;
using bs_test::Records;
using bs_test::Value;
using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;
using pomrix_test::WriteFile;

namespace {

// Each test gets a fresh directory and an environment cleared of the names in EnvGuard, so a SIZE1
// or SCAN_TEMPLATE set in the caller's shell cannot take the place of a header value. Members are
// destroyed in reverse order: the directory goes first, then the environment is put back.
class BsHeaderTest : public ::testing::Test {
 protected:
  bs_test::EnvGuard m_oEnv;
  TempDir m_oDir;

  // Reads a frame made of these records (one block unless given) as the
  // image model would; the header only.
  FrameRead Read(const Records& vec, Cimage_header* poHeader, int nBlocks = 0,
                 const std::string& sName = "frame_0012.sfrm") {
    // With bData false no pixels are read, so nDataStat stays at its initial 99 and vecWords stays
    // empty. A second Read under the same name writes the same path again, which lets a test
    // change one record and read anew. The default name carries the number 0012.
    return ReadFrame(m_oDir.file(sName), Header(vec, nBlocks), poHeader, false);
  }
};

// The status of the lookup is dropped on purpose of the fill value: an absent or short keyword
// leaves -12345 in the result, which no expectation here matches, so the comparison itself reports
// the failure.
std::vector<float> Floats(Cimage_header& oHeader, const char* pcKey, int n) {
  std::vector<float> v(static_cast<size_t>(n), -12345.0f);
  oHeader.nGetValue(Cstring(pcKey), n, v.data());
  return v;
}

// The value exactly as stored (no environment override, no expansion).
std::string Stored(Cimage_header& oHeader, const char* pcKey) {
  // Going straight to the keyword map is what lets a test see a reference such as "$(distor)" as
  // text; Value goes through nGetValue, which may replace it.
  auto it = oHeader.m_oKeywords.find(Cstring(pcKey));
  return it == oHeader.m_oKeywords.end() ? "<absent>" : it->second.string();
}

// ------------------------------------------------------------------ records

TEST(BsRecords, ParsesNamesValuesAndRepeats) {
  // This is a plain TEST without the fixture, so it has to clear the environment itself.
  bs_test::EnvGuard oEnv;
  std::string s;
  s += Record("TITLE", "first line");
  s += Record("TITLE", "second line");
  s += Record("TITLE", "");                          // empty: stored value kept
  s += Record("WAVELEN", "   1.5418   ");            // blanks stripped
  s += Record("EMPTY", std::string(72, ' '));        // all blanks: empty value
  s += Record("", "blank name");                     // skipped
  s += Record(".DOTS", "skipped");                   // "." and smaller codes skipped
  s += Record("#HASH", "skipped");
  s += Record(std::string("\xC3X"), "skipped");      // a first byte of 128 or more
  s += Record("AB", "short name");                   // trailing blanks of the name removed
  // Ten full records and these 18 characters make 818 bytes, so the length is no multiple of 80.
  // The parser must stop at the length it is given and not assume that 80 characters remain.
  s += "LAST   :tail value";                         // a short last record
  Cimage_header oH;
  vSiemensParseRecords(s.data(), s.size(), &oH);

  struct {
    const char* pcKey;
    const char* pcValue;
  } const aCases[] = {{"BS_TITLE", "first line second line"},
                      {"BS_WAVELEN", "1.5418"},
                      {"BS_EMPTY", ""},
                      {"BS_AB", "short name"},
                      {"BS_LAST", "tail value"}};
  for (const auto& c : aCases) EXPECT_EQ(c.pcValue, Stored(oH, c.pcKey)) << c.pcKey;
  // The count shows that the four skipped records left nothing behind under some other name, and
  // that the three TITLE records ended as one keyword. The parser is called directly, so none of
  // the keywords that the full header reader adds are present.
  EXPECT_EQ(5u, oH.m_oKeywords.size());
}

// Repeats join as if each record were stored in turn: onto a value the
// header held before, afresh after a value the header refuses (";"), not at
// all under a name the header refuses; many repeats of one name join whole.
TEST(BsRecords, RepeatsJoinAsStoredRecordByRecord) {
  bs_test::EnvGuard oEnv;
  std::string s;
  s += Record("OLD", "after");
  s += Record("SEMI", "x");
  s += Record("SEMI", "y;z");  // refused: the name is gone
  s += Record("SEMI", "w");    // and starts afresh
  s += Record("GONE", "a");
  // The refused value comes last for this name, unlike SEMI above, so nothing starts it afresh and
  // the "a" stored before is lost as well.
  s += Record("GONE", "b;");
  s += Record("CCD-PXL", "1");  // a name the header does not take
  s += Record("CCD-PXL", "2");
  std::string sMany;
  // The joined value comes to 108,889 characters: 88,890 digits and 19,999 blanks. It is far
  // longer than a record or a block, so a fixed buffer or a cut anywhere along the way would show
  // in the comparison.
  for (int i = 0; i < 20000; ++i) {
    const std::string sValue = std::to_string(i);
    s += Record("MANY", sValue);
    sMany += (i > 0 ? " " : "") + sValue;
  }
  Cimage_header oH;
  // Written into the map before parsing, so the first OLD record already counts as a repeat and
  // must join onto it with one blank.
  oH.m_oKeywords[Cstring("BS_OLD")] = Cstring("before");
  vSiemensParseRecords(s.data(), s.size(), &oH);
  EXPECT_EQ("before after", Stored(oH, "BS_OLD"));
  EXPECT_EQ("w", Stored(oH, "BS_SEMI"));
  EXPECT_EQ("<absent>", Stored(oH, "BS_GONE"));
  EXPECT_EQ("<absent>", Stored(oH, "BS_CCD-PXL"));
  EXPECT_EQ(sMany, Stored(oH, "BS_MANY"));
  // Only OLD, SEMI and MANY remain; a refused name must not linger with an empty value.
  EXPECT_EQ(3u, oH.m_oKeywords.size());
}

TEST_F(BsHeaderTest, FifteenBlocksYieldNinetySixRecordsAndThePixelsFollow) {
  Records vec = {{"FORMAT", "100"}, {"NPIXELB", "1 1"}, {"NOVERFL", "-1 0 0"},
                 {"NCOLS", "4"},    {"NROWS", "1"}};
  while (vec.size() < 95) {
    char ac[8];
    // The number is the record's place in the finished header, counted from 1. Header adds HDRBLKS
    // after FORMAT, so with 5 entries in vec the next record is the 7th, R007, and the last, added
    // at 94 entries, is R096.
    std::snprintf(ac, sizeof(ac), "R%03d", static_cast<int>(vec.size()) + 2);
    vec.push_back({ac, std::string("value ") + ac});
  }
  std::string sHeader = Header(vec, 15);
  // 96 records of 80 bytes are 7680 bytes, exactly 15 x 512, so Header adds no blanks. A reader
  // that loses the last record, or that carries records wrongly over block borders (512 is no
  // multiple of 80), fails below.
  ASSERT_EQ(15u * 512u, sHeader.size());  // HDRBLKS and 95 records fill 15 blocks
  Cimage_header oH;
  // The four pixel bytes start right behind the last record, so they come out right only if the
  // header reader has consumed exactly 15 blocks, leaving the unit at the first pixel.
  FrameRead r = ReadFrame(m_oDir.file("f.sfrm"), sHeader + bs_test::Bytes8({1, 2, 3, 4}), &oH);
  EXPECT_EQ(0, r.nHeaderStat);
  EXPECT_EQ(0, r.nDataStat) << r.sOut;
  int nRecords = 0;
  for (const auto& kv : oH.m_oKeywords)
    if (std::string(kv.first.string()).rfind("BS_R", 0) == 0) ++nRecords;
  EXPECT_EQ(90, nRecords);  // R007..R096 plus HDRBLKS and the five named = 96
  EXPECT_EQ("15", Stored(oH, "BS_HDRBLKS"));
  EXPECT_EQ("value R096", Stored(oH, "BS_R096"));
  EXPECT_EQ((std::vector<unsigned short>{1, 2, 3, 4}), r.vecWords);
}

TEST_F(BsHeaderTest, OneBlockReadsNoFurtherBlockAndKeepsTheRecords) {
  Records vec = {{"FORMAT", "100"}, {"NPIXELB", "1 1"}, {"NOVERFL", "-1 0 0"},
                 {"NCOLS", "2"},    {"NROWS", "2"}};
  Cimage_header oH;
  // Six records take 480 bytes, padded to 512. ReadFrame has already read that block before the
  // header reader is called, so one further block read would swallow the pixels 5 to 8.
  FrameRead r = ReadFrame(m_oDir.file("f.sfrm"), Header(vec, 1) + bs_test::Bytes8({5, 6, 7, 8}),
                          &oH);
  EXPECT_EQ(std::string::npos, r.sOut.find("ERROR reading header")) << r.sOut;
  EXPECT_EQ("2", Value(oH, "SIZE1"));
  EXPECT_EQ("100", Stored(oH, "BS_FORMAT"));
  EXPECT_EQ(0, r.nDataStat);
  EXPECT_EQ((std::vector<unsigned short>{5, 6, 7, 8}), r.vecWords);
}

TEST_F(BsHeaderTest, HeaderBlocksBeyondTheFileStoreNoRecords) {
  // A block count the file cannot hold, moderately or absurdly large.
  for (const char* pcBlocks : {"3", "100000", "99999999999999999"}) {
    // HDRBLKS comes first here, and all three records lie in the first block, which does get read.
    // The expectations below show that they are dropped all the same when the later blocks cannot
    // be had.
    std::string s = Record("HDRBLKS", pcBlocks) + Record("NCOLS", "64") + Record("FORMAT", "100");
    s.resize(1024, ' ');  // two blocks in the file
    Cimage_header oH;
    FrameRead r = ReadFrame(m_oDir.file("f.sfrm"), s, &oH, false);
    // The failure is reported only as printed text: the status stays 0 and the header is filled
    // with defaults, such as 512 for SIZE1 in place of the 64 in NCOLS.
    EXPECT_EQ(0, r.nHeaderStat) << pcBlocks;
    EXPECT_NE(std::string::npos, r.sOut.find("ERROR reading header!\n")) << pcBlocks;
    EXPECT_NE(std::string::npos, r.sOut.find("nstat cols non-zero\n")) << pcBlocks;
    EXPECT_EQ("512", Value(oH, "SIZE1")) << pcBlocks;
    EXPECT_EQ("<absent>", Value(oH, "BS_FORMAT")) << pcBlocks;
    EXPECT_EQ("BS1", Value(oH, "COMPRESSION"));
  }
}

// Reads the header of the input named (a FIFO or a pipe as well as a file)
// on unit 3 as the image model does; the output goes to *psOut.
int ReadHeaderFrom(const std::string& sPath, Cimage_header* poHeader, std::string* psOut) {
  int nUnit = 3, nLen = static_cast<int>(sPath.size()), nStat = 0;
  dskbor(&nUnit, sPath.c_str(), &nLen, &nStat);
  EXPECT_EQ(0, nStat) << sPath;
  // Leaving here comes before the captures start; returning later without ending them would break
  // the next capture in the process.
  if (nStat != 0) return nStat;
  char acBuf[513];
  std::memset(acBuf, 0, sizeof(acBuf));
  int nCount = 512;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The first block is taken here, as in ReadFrame, because the header reader is given a block
  // already read and goes on from the unit's position. A FIFO or a pipe cannot be wound back, so
  // nothing may be read twice.
  dskbr(&nUnit, acBuf, &nCount, &nStat);
  const int nRead = nReadSiemensHeader(&nUnit, Cstring(sPath.c_str()), acBuf, poHeader);
  *psOut = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  dskbcr(&nUnit, &nStat);
  return nRead;
}

// A claimed header count is bounded alike for every input: beyond the
// header limit it is refused before anything is read or allocated, from a
// file as from a FIFO or a pipe (whose size is not known); within it, a
// stream's header is read as the bytes come, and one that ends early
// stores no records.
TEST_F(BsHeaderTest, HeaderBlocksAreBoundedForEveryInput) {
  // The limit is taken from the header class, so the cases move with it: one more block than this
  // must be refused, exactly this many must be accepted as a claim.
  const long long llLimitBlocks = Cimage_header::ms_llMaxHeaderBytes / 512;
  // 2000000000 blocks would be 1,024,000,000,000 bytes, more than 32 bits hold, so the comparison
  // with the limit must not be made on a product that has wrapped.
  const std::string sRefusal = "ERROR in nReadSiemensHeader: HDRBLKS 2000000000 claims more than"
                               " the " +
                               std::to_string(Cimage_header::ms_llMaxHeaderBytes) +
                               " bytes a header may hold!\nERROR reading header!\n";
  struct {
    const char* pcWhat;
    std::string sBlocks;
    int nBlocksSent;     // blocks of records the input holds
    size_t nMoreBytes;   // bytes after them
    // Whether the records are expected in the header. They are kept only when the claimed blocks
    // have all arrived; a header cut short yields none, not the part that came.
    bool bRecords;
    std::string sMessage;  // printed before the records' messages
  } const aCases[] = {
      {"claim far beyond the limit", "2000000000", 2, 8u << 20, false, sRefusal},
      {"one block beyond the limit", std::to_string(llLimitBlocks + 1), 2, 0, false,
       "ERROR in nReadSiemensHeader: HDRBLKS " + std::to_string(llLimitBlocks + 1) +
           " claims more than the " + std::to_string(Cimage_header::ms_llMaxHeaderBytes) +
           " bytes a header may hold!\nERROR reading header!\n"},
      {"claim within the limit, all sent", "20", 20, 100, true, ""},
      {"claim within the limit, cut short", std::to_string(llLimitBlocks), 3, 0, false,
       "ERROR reading header!\n"},
  };
  for (const auto& c : aCases) {
    std::string sBytes = Record("FORMAT", "100") + Record("HDRBLKS", c.sBlocks) +
                         Record("NCOLS", "64") + Record("NROWS", "32");
    // Blanks fill the blocks, then the LAST record overwrites 80 of them at the first record start
    // in the last block. For 2 blocks that is (512 + 79) / 80 * 80 = 560, for 20 blocks 9760,
    // which lies past 19 x 512 = 9728. Finding it proves that the last block was read.
    sBytes.resize(512 * static_cast<size_t>(c.nBlocksSent), ' ');
    // A record in the last block sent (records start every 80 bytes).
    sBytes.replace((512 * static_cast<size_t>(c.nBlocksSent - 1) + 79) / 80 * 80, 80,
                   Record("LAST", "block"));
    sBytes += std::string(c.nMoreBytes, 'x');
    for (const char* pcKind : {"file", "FIFO", "pipe"}) {
      SCOPED_TRACE(std::string(c.pcWhat) + ", " + pcKind);
      // The first letter decides and its case matters: "file" gives 0, "FIFO" gives 1, "pipe"
      // gives 2.
      const int nKind = pcKind[0] == 'f' ? 0 : pcKind[0] == 'F' ? 1 : 2;
      // Declared outside the branch so that the feed lives until the read below has ended, and is
      // gone before the next kind of input starts.
      std::unique_ptr<pomrix_test::StreamFeed> poFeed;
      std::string sPath = m_oDir.file("frame.sfrm");
      if (nKind == 0) {
        ASSERT_TRUE(WriteFile(sPath, sBytes));
      } else {
        poFeed.reset(new pomrix_test::StreamFeed(
            nKind == 1 ? pomrix_test::StreamFeed::kFifo : pomrix_test::StreamFeed::kPipe,
            m_oDir.path(), sBytes));
        sPath = poFeed->path();
        ASSERT_FALSE(sPath.empty());
      }
      Cimage_header oH;
      std::string sOut;
      EXPECT_EQ(0, ReadHeaderFrom(sPath, &oH, &sOut));
      // Position 0 is asked for, not mere presence: the refusal has to come before the messages
      // that the missing records cause.
      EXPECT_EQ(0u, sOut.find(c.sMessage)) << sOut;
      EXPECT_EQ(c.bRecords ? "64" : "512", Value(oH, "SIZE1"));
      EXPECT_EQ(c.bRecords ? "block" : "<absent>", Value(oH, "BS_LAST"));
    }
  }
}

TEST_F(BsHeaderTest, NullBlockIsReadFromTheUnitAndAFailedFirstReadLeavesTheHeader) {
  std::string sPath = m_oDir.file("f.sfrm");
  ASSERT_TRUE(WriteFile(sPath, Header({{"NCOLS", "7"}, {"NROWS", "3"}}, 1)));
  int nUnit = 3, nLen = static_cast<int>(sPath.size()), nStat = 0;
  dskbor(&nUnit, sPath.c_str(), &nLen, &nStat);
  Cimage_header oH;
  // A key from before the read, used to tell a header that is replaced from one that is only added
  // to.
  oH.nReplaceValue(Cstring("OLD_KEY"), "x");
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, nReadSiemensHeader(&nUnit, Cstring(sPath.c_str()), nullptr, &oH));
  testing::internal::GetCapturedStdout();
  dskbcr(&nUnit, &nStat);
  EXPECT_EQ("7", Value(oH, "SIZE1"));
  EXPECT_EQ("<absent>", Value(oH, "OLD_KEY"));  // replaced as a whole
  EXPECT_EQ(sPath, oH.m_sFilename.string());

  std::string sEmpty = m_oDir.file("empty.sfrm");
  ASSERT_TRUE(WriteFile(sEmpty, ""));
  dskbor(&nUnit, sEmpty.c_str(), &nLen, &nStat);
  Cimage_header oKeep;
  oKeep.nReplaceValue(Cstring("OLD_KEY"), "x");
  testing::internal::CaptureStderr();
  EXPECT_NE(0, nReadSiemensHeader(&nUnit, Cstring(sEmpty.c_str()), nullptr, &oKeep));
  testing::internal::GetCapturedStderr();
  dskbcr(&nUnit, &nStat);
  EXPECT_EQ("x", Value(oKeep, "OLD_KEY"));
}

// ------------------------------------------------------------ detector types

struct DetCase {
  // Null stands for a frame with no DETTYPE record at all, which is a case of its own beside an
  // unknown type.
  const char* pcDetType;
  const char* pcOrientation;
  float fSize;
  float fDistance;         // DISTANC 5 cm plus the type's offset
  const char* pcSaturated;
  // The expected text is the second number of NCOUNTS, 777, or "<absent>" for the types that write
  // no intensity.
  const char* pcIntensity;
  const char* pcSpatial;
  bool bWarning;
};

class BsDetTypeTest : public BsHeaderTest, public ::testing::WithParamInterface<DetCase> {};

TEST_P(BsDetTypeTest, WritesTheTypesValues) {
  const DetCase& c = GetParam();
  Records vec = {{"NCOLS", "100"}, {"NROWS", "200"}, {"DISTANC", "5"}, {"NCOUNTS", "10 777"},
                 {"NEXP", "1 1 0 0 0"}, {"AXIS", "2"}};
  if (c.pcDetType) vec.push_back({"DETTYPE", c.pcDetType});
  Cimage_header oH;
  FrameRead r = Read(vec, &oH);
  EXPECT_EQ(0, r.nHeaderStat);
  EXPECT_EQ(c.pcOrientation, Value(oH, "VIZIZEVOR_ORIENTATION"));
  std::vector<float> vSize = Floats(oH, "BS_DETECTOR_SIZE", 2);
  EXPECT_FLOAT_EQ(c.fSize, vSize[0]);
  EXPECT_FLOAT_EQ(c.fSize, vSize[1]);
  // The sixth goniometer value is the distance in mm. DISTANC 5 is in cm, so it becomes 50, and
  // for Multiwire 50 + 8 = 58.
  EXPECT_FLOAT_EQ(c.fDistance, Floats(oH, "BS_GONIO_VALUES", 6)[5]);
  EXPECT_EQ(c.pcSaturated, Value(oH, "SATURATED_VALUE"));
  EXPECT_EQ(c.pcIntensity, Value(oH, "SOURCE_INTENSITY"));
  EXPECT_EQ(c.pcSpatial, Value(oH, "BS_SPATIAL_DISTORTION_TYPE"));
  EXPECT_EQ(c.bWarning,
            r.sOut.find("WARNING:  Pomrix does not know the exact type of detector used!\n") !=
                std::string::npos);
}

// The L6000 case has text on both sides of the name, so a type is found within the value and need
// not fill it. UNKNOWN and the null case expect the same values as CCD-PXL-2K, and differ from it
// only in the warning.
INSTANTIATE_TEST_SUITE_P(
    Types, BsDetTypeTest,
    ::testing::Values(
        DetCase{"CCD-PXL-ARR", "-Y-X", 160.0f, 50.0f, "65535", "777", "Interp_spatial", false},
        DetCase{"CCD-PXL-2K", "-X+Y", 80.4f, 50.0f, "<absent>", "<absent>", "Interp_spatial",
                false},
        DetCase{"x CCD-PXL-L6000 y", "-X+Y", 160.0f, 50.0f, "262136", "777", "Interp_spatial",
                false},
        DetCase{"Multiwire", "+X+Y", 92.16f, 58.0f, "<absent>", "<absent>", "Simple_spatial",
                false},
        DetCase{"UNKNOWN", "-X+Y", 80.4f, 50.0f, "<absent>", "<absent>", "Interp_spatial", true},
        DetCase{nullptr, "-X+Y", 80.4f, 50.0f, "<absent>", "<absent>", "Interp_spatial", true}));

TEST_F(BsHeaderTest, ArrayDetectorSaturationAndItsNexpFailure) {
  Records vec = {{"DETTYPE", "CCD-PXL-ARR"}, {"AXIS", "2"}};
  Cimage_header oH;
  oH.nReplaceValue(Cstring("OLD_KEY"), "x");
  FrameRead r = Read(vec, &oH);
  // Status 2 comes after the header has been filled, so a caller sees the failure and yet holds
  // the new keywords, as the next checks show.
  EXPECT_EQ(2, r.nHeaderStat);  // NEXP absent
  EXPECT_EQ("<absent>", Value(oH, "OLD_KEY"));  // replaced even on failure
  EXPECT_EQ("BS1", Value(oH, "COMPRESSION"));
  EXPECT_EQ("131071", Value(oH, "SATURATED_VALUE"));
  {
    // The braces end this setting before the later reads; left in force it would hide the failure
    // expected at the end of the test.
    ScopedEnv oIgnore("POMRIX_SIEMENS_IGNORE", "1");
    r = Read(vec, &oH);
    EXPECT_EQ(0, r.nHeaderStat);
    EXPECT_NE(std::string::npos,
              r.sOut.find("Warning in bs, error reading header, but ignored!\n"));
  }
  vec.push_back({"NEXP", "2"});
  r = Read(vec, &oH);
  EXPECT_EQ(0, r.nHeaderStat);
  EXPECT_EQ("131071", Value(oH, "SATURATED_VALUE"));
  // NEXP is the last record, so back() is the one changed. The leading number goes from 2 to 1 and
  // the expected saturation from 131071 to 65535, that is from 2 x 65536 - 1 to 65536 - 1; the 32
  // in third place does not lower it.
  vec.back().second = "1 1 32 0 0";
  r = Read(vec, &oH);
  EXPECT_EQ("65535", Value(oH, "SATURATED_VALUE"));
  // KORVA's ignore variable has no effect here.
  ScopedEnv oKorva("POMRIX_KORVA_IGNORE", "1");
  // NEXP goes again, bringing back the failing header from the start of the test.
  vec.pop_back();
  EXPECT_EQ(2, Read(vec, &oH).nHeaderStat);
}

// ------------------------------------------------------- geometry keywords

TEST_F(BsHeaderTest, BeamPositionLinearDistortionAndTwoTheta) {
  Records vec = {{"NCOLS", "1024"},         {"NROWS", "1024"},
                 {"DETTYPE", "CCD-PXL-2K"}, {"CENTER", "512.0 500.0"},
                 {"WARPFIL", "LINEAR"},     {"ANGLES", "350.0 10.0 20.0 30.0"},
                 {"AXIS", "2"},             {"WAVELEN", "0.71073 0.7 0.7"},
                 {"CELL", "10 11 12 90 91 92"}};
  Cimage_header oH;
  Read(vec, &oH);
  // The second coordinate is counted from the other edge: 1024 rows - 500 = 524. The first stays
  // at 512.
  EXPECT_EQ((std::vector<float>{512.0f, 524.0f}), Floats(oH, "BS_SPATIAL_BEAM_POSITION", 2));
  EXPECT_EQ("Simple_spatial", Value(oH, "BS_SPATIAL_DISTORTION_TYPE"));
  std::vector<float> vInfo = Floats(oH, "BS_SPATIAL_DISTORTION_INFO", 4);
  EXPECT_FLOAT_EQ(512.0f, vInfo[0]);
  EXPECT_FLOAT_EQ(524.0f, vInfo[1]);
  // 80.4 / 1024 is 0.078516, and the tolerance of 5e-5 admits a value kept to four decimals,
  // 0.0785.
  EXPECT_NEAR(80.4 / 1024, vInfo[2], 5e-5);
  EXPECT_NEAR(80.4 / 1024, vInfo[3], 5e-5);
  EXPECT_EQ("0 1 1 0", Value(oH, "BS_SPATIAL_DISTORTION_VECTORS"));
  std::vector<float> vGonio = Floats(oH, "BS_GONIO_VALUES", 6);
  // The first angle, 350, is brought to 350 - 360 = -10 and stands second among the goniometer
  // values, at RotX/Swing.
  EXPECT_FLOAT_EQ(-10.0f, vGonio[1]);
  EXPECT_EQ("0 0 1 -1 0 0 0 1 0 1 0 0 0 1 0 0 0 -1", Value(oH, "BS_GONIO_VECTORS"));
  EXPECT_NEAR(0.7107f, Floats(oH, "SOURCE_WAVELENGTH", 2)[1], 1e-6);
  EXPECT_FLOAT_EQ(92.0f, Floats(oH, "CRYSTAL_UNIT_CELL", 6)[5]);
  // Omega and phi of the frame, the scanned omega at 0.
  std::vector<float> vCrystal = Floats(oH, "CRYSTAL_GONIO_VALUES", 3);
  // The ANGLES record gives phi (20) before chi (30), while the header keeps the order omega, chi,
  // phi, so the last two change places.
  EXPECT_EQ((std::vector<float>{0.0f, 30.0f, 20.0f}), vCrystal);
  EXPECT_EQ("Omega", Value(oH, "ROTATION_AXIS_NAME"));
  EXPECT_EQ("Omega", Value(oH, "SCAN_ROTATION_AXIS_NAME"));

  // Defaults: no wavelength, five cell values.
  vec.pop_back();
  // The two calls take off CELL and then WAVELEN, which is why these are the last records of the
  // list. CELL then comes back one value short, and a cell with fewer than six is not stored at
  // all.
  vec.pop_back();
  vec.push_back({"CELL", "10 11 12 90 91"});
  Read(vec, &oH);
  EXPECT_NEAR(1.5418f, Floats(oH, "SOURCE_WAVELENGTH", 2)[1], 1e-6);
  EXPECT_EQ("<absent>", Value(oH, "CRYSTAL_UNIT_CELL"));
}

TEST_F(BsHeaderTest, NegativeIncrementRunsTheScanBackwards) {
  // START 10 and RANGE 0.3 give the rotation 10 to 10.3. INCREME stands last and RANGE second
  // because the test changes them below through back() and vec[1].
  Records vec = {{"START", "10"}, {"RANGE", "0.3"}, {"CUMULAT", "20"}, {"NSTEPS", "3"},
                 {"AXIS", "2"}, {"INCREME", "0.3"}};
  Cimage_header oH;
  Read(vec, &oH);
  std::vector<float> vRot = Floats(oH, "ROTATION", 10);
  EXPECT_NEAR(10.0f, vRot[0], 1e-4);
  EXPECT_NEAR(10.3f, vRot[1], 1e-4);
  EXPECT_NEAR(20.0f, vRot[3], 1e-4);
  EXPECT_NEAR(3.0f, vRot[4], 1e-4);
  EXPECT_EQ((std::vector<float>{-1.0f, 0.0f, 0.0f}), Floats(oH, "ROTATION_VECTOR", 3));

  vec.back().second = "-0.3";
  Read(vec, &oH);
  vRot = Floats(oH, "ROTATION", 10);
  // Both ends change sign and places, 10 to 10.3 becoming -10.3 to -10, and the rotation vector is
  // reversed with them. Turning by -10.3 about the opposite axis is the same turn as 10.3 about
  // the first, so the angles still rise while the crystal runs backwards.
  EXPECT_NEAR(-10.3f, vRot[0], 1e-4);
  EXPECT_NEAR(-10.0f, vRot[1], 1e-4);
  EXPECT_NEAR(0.3f, vRot[2], 1e-4);
  EXPECT_EQ(Value(oH, "ROTATION"), Value(oH, "SCAN_ROTATION"));
  EXPECT_EQ((std::vector<float>{1.0f, 0.0f, 0.0f}), Floats(oH, "ROTATION_VECTOR", 3));
  EXPECT_EQ(Value(oH, "ROTATION_VECTOR"), Value(oH, "SCAN_ROTATION_VECTOR"));

  vec[1].second = "-0.3";
  FrameRead r = Read(vec, &oH);
  EXPECT_NE(std::string::npos, r.sOut.find("BS_WARNING: RANGE is negative!\n"));
}

TEST_F(BsHeaderTest, ScanAxisPhiAndUnknownAxis) {
  // Phi scanned: chi 90 about z turns the phi axis (1 0 0) onto y, omega 40
  // about -x then tilts it.
  Records vec = {{"ANGLES", "0 40 25 90"}, {"AXIS", "3"}, {"MODEL", "P4"}};
  Cimage_header oH;
  FrameRead r = Read(vec, &oH);
  EXPECT_EQ("Phi", Value(oH, "ROTATION_AXIS_NAME"));
  // Phi was 25 and is the scanned axis, so it is set to 0, while omega keeps its 40. In an omega
  // scan it is the other way round.
  EXPECT_EQ((std::vector<float>{40.0f, 90.0f, 0.0f}), Floats(oH, "CRYSTAL_GONIO_VALUES", 3));
  std::vector<float> v = Floats(oH, "ROTATION_VECTOR", 3);
  // After chi the axis is (0 1 0), and omega 40 about -x makes it (0, cos 40, -sin 40) = (0,
  // 0.7660, -0.6428).
  EXPECT_NEAR(0.0f, v[0], 1e-4);
  EXPECT_NEAR(0.7660f, v[1], 1e-4);
  EXPECT_NEAR(-0.6428f, v[2], 1e-4);

  vec[1].second = "1";
  r = Read(vec, &oH);
  EXPECT_NE(std::string::npos, r.sOut.find("ERROR NON-Omega and NON-Phi rotation axis!\n"));
  // The header still held "Phi" from the first read, so its absence also shows that nothing of an
  // earlier frame survives. The values and the vector fall back to those of an omega scan, omega
  // at 0 and phi at its 25.
  EXPECT_EQ("<absent>", Value(oH, "ROTATION_AXIS_NAME"));
  EXPECT_EQ("<absent>", Value(oH, "SCAN_ROTATION_AXIS_NAME"));
  EXPECT_EQ((std::vector<float>{0.0f, 90.0f, 25.0f}), Floats(oH, "CRYSTAL_GONIO_VALUES", 3));
  EXPECT_EQ((std::vector<float>{-1.0f, 0.0f, 0.0f}), Floats(oH, "ROTATION_VECTOR", 3));
}

struct GonioCase {
  const char* pcModel;
  const char* pcDescription;
  const char* pcNames;
  // Nine numbers, three for each axis, in the order of the names.
  const char* pcVectors;
};

class BsGonioTest : public BsHeaderTest, public ::testing::WithParamInterface<GonioCase> {};

TEST_P(BsGonioTest, ModelSelectsTheGoniometer) {
  const GonioCase& c = GetParam();
  Cimage_header oH;
  Read({{"MODEL", c.pcModel}, {"AXIS", "2"}}, &oH);
  EXPECT_EQ(c.pcDescription, Value(oH, "CRYSTAL_GONIO_DESCRIPTION"));
  EXPECT_EQ(c.pcNames, Value(oH, "CRYSTAL_GONIO_NAMES"));
  EXPECT_EQ(c.pcVectors, Value(oH, "CRYSTAL_GONIO_VECTORS"));
  EXPECT_EQ("deg deg deg", Value(oH, "CRYSTAL_GONIO_UNITS"));
  EXPECT_EQ("3", Value(oH, "CRYSTAL_GONIO_NUM_VALUES"));
  EXPECT_EQ("0.5 1 0 0", Value(oH, "SOURCE_POLARZ"));
}

// The kappa vector is (cos t, 0, -sin t): a tilt of 49.5 is in range and gives 0.6494 and -0.7604,
// while 60.0, 47.9 and no tilt all give the values for 50, 0.6428 and -0.7660. P4X shows that P4
// must match as a whole, whereas KAPPA is found inside a longer model name.
INSTANTIATE_TEST_SUITE_P(
    Models, BsGonioTest,
    ::testing::Values(
        GonioCase{"P4", "Bruker/Siemens P4 3-circle", "Omega Chi Phi", "-1 0 0 0 0 1 1 0 0"},
        GonioCase{"P4X", "Bruker/Siemens Unknown", "Omega Chi Phi", "-1 0 0 0 0 1 1 0 0"},
        GonioCase{"SMART PLATFORM", "Bruker/Siemens Platform 3-circle, fixed Chi",
                  "Omega Chi Phi", "-1 0 0 0 0 1 1 0 0"},
        // The tilt is clamped to 48..52, else 50.
        GonioCase{"KAPPA [60.0]", "Bruker Kappa", "Omega Kappa Phi",
                  "-1 0 0 0.6428 0 -0.7660 -1 0 0"},
        GonioCase{"X8 KAPPA [49.5] APEX", "Bruker Kappa", "Omega Kappa Phi",
                  "-1 0 0 0.6494 0 -0.7604 -1 0 0"},
        GonioCase{"KAPPA [47.9]", "Bruker Kappa", "Omega Kappa Phi",
                  "-1 0 0 0.6428 0 -0.7660 -1 0 0"},
        GonioCase{"KAPPA", "Bruker Kappa", "Omega Kappa Phi", "-1 0 0 0.6428 0 -0.7660 -1 0 0"},
        GonioCase{"OTHER", "Bruker/Siemens Unknown", "Omega Chi Phi", "-1 0 0 0 0 1 1 0 0"}));

// References in records: each value the reader looks up warns once, and
// a value whose references would substitute more than the bound of one
// text is read as given (here DETTYPE, then of no known type).
TEST_F(BsHeaderTest, RecordReferencesWarnOnceAndAreBounded) {
  std::string sLong = "CCD-PXL-L6000";
  // The dots only add length; the value still begins with a known type, so expanding it leads to
  // the L6000 saturation.
  sLong.resize(1500, '.');
  ScopedEnv oLong("PXT_LONG", sLong.c_str());
  ScopedEnv oUnset("x", nullptr);
  std::string sSix;
  // Six references take 66 of the 72 characters a record's value may have; a seventh would be cut
  // by Record.
  for (int i = 0; i < 6; ++i) sSix += "$(PXT_LONG)";
  const std::string sUnclosed = "WARNING in sTransSymbol: no ')' found!\n";
  const std::string sOver =
      "WARNING in sTransSymbol: the values substituted pass 1048576 bytes, text left unexpanded!\n";
  const std::string sUnknown = "WARNING:  Pomrix does not know the exact type of detector used!\n";
  // 6 x 1500 bytes a record: 116 records substitute 1,044,000 bytes, 117
  // pass 1 MiB.
  for (int nRecords : {116, 117}) {
    Records vec = {{"NCOLS", "4 $("}, {"NROWS", "4"}, {"AXIS", "2 $(x"}, {"MODEL", "$($($("}};
    // The DETTYPE records join into one value, so the bound applies to the sum of them all: 117 x
    // 9000 = 1,053,000 bytes, just over 1,048,576.
    for (int i = 0; i < nRecords; ++i) vec.push_back({"DETTYPE", sSix});
    Cimage_header oH;
    FrameRead r = Read(vec, &oH);
    EXPECT_EQ(0, r.nHeaderStat);
    EXPECT_EQ("4", Value(oH, "SIZE1"));
    EXPECT_EQ("Omega", Value(oH, "ROTATION_AXIS_NAME"));
    const bool bOver = nRecords == 117;
    EXPECT_EQ(bOver ? "<absent>" : "262136", Value(oH, "SATURATED_VALUE"));
    size_t nUnclosed = 0;
    for (size_t n = r.sOut.find(sUnclosed); n != std::string::npos; n = r.sOut.find(sUnclosed, n + 1))
      ++nUnclosed;
    // One warning each for NCOLS, AXIS and MODEL. The three openings in MODEL count once, and
    // looking the same value up repeatedly would raise the number.
    EXPECT_EQ(3u, nUnclosed) << r.sOut;
    EXPECT_EQ(bOver, r.sOut.find(sOver) != std::string::npos) << nRecords;
    EXPECT_EQ(bOver, r.sOut.find(sUnknown) != std::string::npos) << nRecords;
  }
}

TEST_F(BsHeaderTest, KappaProgramTakesAxes2) {
  Cimage_header oH;
  // MODEL says P4, yet the kappa names below win, so the program name has precedence. The fourth
  // number of AXES2 is the tilt: cos 50 = 0.6428 and sin 50 = 0.7660, with the opposite signs of
  // the kappa vectors that MODEL selects.
  Read({{"PROGRAM", "SMART KAPPA 5.0"}, {"AXES2", "10 20 30 50"}, {"AXIS", "2"},
        {"MODEL", "P4"}},
       &oH);
  EXPECT_EQ("Kappa 3-circle", Value(oH, "CRYSTAL_GONIO_DESCRIPTION"));
  EXPECT_EQ("Omega Kappa Phi", Value(oH, "CRYSTAL_GONIO_NAMES"));
  std::vector<float> v = Floats(oH, "CRYSTAL_GONIO_VECTORS", 9);
  const float afExpect[9] = {-1, 0, 0, -0.6428f, 0, 0.7660f, 1, 0, 0};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(afExpect[i], v[i], 1e-6) << i;
  // There is no ANGLES record, so these come from AXES2: kappa is its third number, phi its
  // second, and the scanned omega is 0.
  EXPECT_EQ((std::vector<float>{0.0f, 30.0f, 20.0f}), Floats(oH, "CRYSTAL_GONIO_VALUES", 3));
  EXPECT_EQ("0.98 1 0 0", Value(oH, "SOURCE_POLARZ"));
  EXPECT_EQ("Simple_mask", Value(oH, "BS_NONUNF_TYPE"));
  EXPECT_EQ("$(bruker.mask)", Stored(oH, "BS_NONUNF_INFO"));
}

// --------------------------------------------------------- distortion tables

TEST_F(BsHeaderTest, DistortionTableSearch) {
  std::string sFrame = m_oDir.file("image.sfrm");
  // The frame itself has not been written; the search goes by its name and looks only for the
  // table beside it.
  EXPECT_EQ("$(distor)", std::string(sSiemensFindDistortionTable(Cstring(sFrame.c_str()))));
  ASSERT_TRUE(WriteFile(m_oDir.file("image.spin"), "table"));
  // A compression ending is taken off before the name is examined, so all four names lead to the
  // one table.
  for (const char* pcEnd : {"", ".gz", ".bz2", ".Z"})
    EXPECT_EQ(m_oDir.file("image.spin"),
              std::string(sSiemensFindDistortionTable(Cstring((sFrame + pcEnd).c_str()))))
        << pcEnd;

  // Other frame names: ".p4p", then ".P4P".
  std::string sOther = m_oDir.file("scan_0001.001");
  EXPECT_EQ("$(distor)", std::string(sSiemensFindDistortionTable(Cstring(sOther.c_str()))));
  // The upper-case table is written first, while it is the only one, and the lower-case one after
  // it, to show which is preferred when both exist. This needs a file system that tells upper from
  // lower case.
  ASSERT_TRUE(WriteFile(m_oDir.file("scan_0001.P4P"), "table"));
  EXPECT_EQ(m_oDir.file("scan_0001.P4P"),
            std::string(sSiemensFindDistortionTable(Cstring(sOther.c_str()))));
  ASSERT_TRUE(WriteFile(m_oDir.file("scan_0001.p4p"), "table"));
  EXPECT_EQ(m_oDir.file("scan_0001.p4p"),
            std::string(sSiemensFindDistortionTable(Cstring((sOther + ".gz").c_str()))));

  // Through the reader: the name is stored as found, "$(distor)" unexpanded.
  Cimage_header oH;
  Read({{"AXIS", "2"}}, &oH, 0, "image.sfrm");
  EXPECT_EQ("Interp_spatial", Value(oH, "BS_SPATIAL_DISTORTION_TYPE"));
  EXPECT_EQ(m_oDir.file("image.spin"), Value(oH, "BS_SPATIAL_DISTORTION_INFO"));
  Read({{"AXIS", "2"}}, &oH, 0, "other.sfrm");
  EXPECT_EQ("$(distor)", Stored(oH, "BS_SPATIAL_DISTORTION_INFO"));
}

// ----------------------------------------------------------- the whole block

TEST_F(BsHeaderTest, KeywordBlockAndScanTemplate) {
  Cimage_header oH;
  // The digits 0012 of the file name become question marks in SCAN_TEMPLATE and the 12 that opens
  // SCAN_SEQ_INFO.
  Read({{"NCOLS", "256"}, {"NROWS", "192"}, {"AXIS", "2"}}, &oH, 0, "frame_0012.sfrm");
  struct {
    const char* pcKey;
    const char* pcValue;
  } const aCases[] = {{"ORIGINAL_IMAGE_FORMAT", "Bruker_Siemens"},
                      {"TYPE", "mad"},
                      {"DIM", "2"},
                      {"SIZE1", "256"},
                      {"SIZE2", "192"},
                      {"Data_type", "unsigned short int"},
                      {"COMPRESSION", "BS1"},
                      {"DETECTOR_NUMBER", "1"},
                      {"DETECTOR_NAMES", "BS_"},
                      {"BS_DETECTOR_DIMENSIONS", "256 192"},
                      {"BS_DETECTOR_DESCRIPTION", "BS conversion"},
                      {"BS_DETECTOR_VECTORS", "1 0 0 0 1 0"},
                      {"BS_DETECTOR_REFINE_FLAGS", "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0"},
                      {"BS_GONIO_NUM_VALUES", "6"},
                      {"BS_GONIO_UNITS", "deg deg deg mm mm mm"},
                      {"BS_GONIO_NAMES", "RotZ RotX/Swing RotY TransX TransY TransZ/Dist"},
                      {"BS_NONUNF_TYPE", "None"},
                      {"SOURCE_SPECTRAL_DISPERSION", "0.0002 0.0002"},
                      {"SOURCE_REFINE_FLAGS", "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0"},
                      {"SCAN_SEQ_INFO", "12 1 0"}};
  for (const auto& c : aCases) EXPECT_EQ(c.pcValue, Value(oH, c.pcKey)) << c.pcKey;
  EXPECT_EQ(std::string(sGetByteOrderCPU()), Value(oH, "BYTE_ORDER"));
  std::string sTemplate = Value(oH, "SCAN_TEMPLATE");
  EXPECT_EQ("frame_????.sfrm", sTemplate.substr(sTemplate.size() - 15));
}

TEST_F(BsHeaderTest, RecognisedAndReadByTheImageModel) {
  std::string sPath = m_oDir.file("frame_0003.sfrm");
  Records vec = {{"FORMAT", "100"}, {"NPIXELB", "1 1"}, {"NOVERFL", "-1 0 0"},
                 {"NCOLS", "3"},    {"NROWS", "2"},     {"NEXP", "1 1 0 0 0"}};
  // Seven records with HDRBLKS make 560 bytes, so Header takes two blocks and the pixels begin at
  // byte 1024. FORMAT is first in the list, which keeps it ahead of HDRBLKS, as in a real frame.
  ASSERT_TRUE(WriteFile(sPath, Header(vec) + bs_test::Bytes8({1, 2, 3, 4, 5, 6})));
  Cimage oImage;
  testing::internal::CaptureStdout();
  int nStat = oImage.nRead(Cstring(sPath.c_str()));
  std::string sOut = testing::internal::GetCapturedStdout();
  ASSERT_EQ(0, nStat) << sOut;
  EXPECT_EQ("Bruker_Siemens", Value(oImage.m_oHeader, "ORIGINAL_IMAGE_FORMAT"));
  EXPECT_EQ(3, oImage.m_nDim[0]);
  EXPECT_EQ(2, oImage.m_nDim[1]);
  // The first index runs fastest: (0, 1) is byte 0 + 1 x 3 = 3, the fourth pixel, and (2, 1) is
  // the sixth. The accessor is a pointer to a member function held by the image, so it is called
  // only after the read has succeeded.
  EXPECT_FLOAT_EQ(4.0f, (oImage.*(oImage.prfGetPixel))(0, 1));
  EXPECT_FLOAT_EQ(6.0f, (oImage.*(oImage.prfGetPixel))(2, 1));
}

}  // namespace
