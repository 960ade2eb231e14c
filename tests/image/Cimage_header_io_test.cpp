// Header text form, header files and format recognition of Cimage_header.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Cimage.h"
#include "Cimage_header.h"
#include "marccd.h"
#include "marip.h"
#include "dskio.h"
#include "korva.h"
#include "test_support.h"
#include "winbmp.h"
#include "../formats/korva_fixture.h"

using pomrix_test::FileExists;
using pomrix_test::ReadFile;
using pomrix_test::ScopedEnv;
using pomrix_test::ScopedStdin;
using pomrix_test::StreamFeed;
using pomrix_test::TempDir;
using pomrix_test::WriteFile;

namespace {

// ------------------------------------------------------------ test doubles

struct ReaderCall {
  std::string sReader;
  std::string sName;
  std::string sBlock;  // first bytes of the block handed over
  long lSize = 0;
  long lPos = -1;  // position of the unit's file at the call
};

std::vector<ReaderCall> g_vecCalls;
int g_nResult = 0;         // result of the header readers
int g_nTrailerResult = 0;  // result of the DIP2030 trailer reader

long lUnitPos(int nUnit) {
  FILE* pf = pFdskfile(&nUnit);
  return pf ? std::ftell(pf) : -1;
}

int Record(const char* pcReader, const int* pnUnit, const Cstring& rsName, const char* pcBlock,
           long lSize = 0) {
  ReaderCall oCall;
  oCall.sReader = pcReader;
  oCall.sName = rsName.string();
  if (pcBlock) oCall.sBlock.assign(pcBlock, 8);
  oCall.lSize = lSize;
  oCall.lPos = pnUnit ? lUnitPos(*pnUnit) : -1;
  g_vecCalls.push_back(oCall);
  return g_nResult;
}

#define FAKE_READER(NAME)                                                           \
  int Fake##NAME(const int* pnUnit, const Cstring& rsName, char* pcBlock, Cimage_header*) { \
    return Record(#NAME, pnUnit, rsName, pcBlock);                                  \
  }
FAKE_READER(KORVA)
FAKE_READER(SIEMENS)
FAKE_READER(MEDOPTICS)
FAKE_READER(BMP)
FAKE_READER(CBF)
FAKE_READER(MARCCD)

int FakeMARIP(const int* pnUnit, long lSize, const Cstring& rsName, char* pcBlock,
              Cimage_header*) {
  return Record("MARIP", pnUnit, rsName, pcBlock, lSize);
}
int FakeDIP(const int* pnUnit, long lSize, const Cstring& rsName, char* pcBlock,
            Cimage_header*) {
  return Record("DIP", pnUnit, rsName, pcBlock, lSize);
}
int FakeTrailer(int nUnit, Cimage_header*) {
  Record("TRAILER", &nUnit, "", nullptr);
  return g_nTrailerResult;
}
int FakeADSC(const Cstring& rsName, Cimage_header*) {
  Record("ADSC", nullptr, rsName, nullptr);
  return 0;
}
int FakeBrandeis(const Cstring& rsName, Cimage_header*) {
  Record("BRANDEIS", nullptr, rsName, nullptr);
  return 0;
}

const char* const kEnvUnset[] = {
    "SIZE1",         "SIZE2",      "HEADER_BYTES", "ROTATION",  "DETECTOR_NAMES",
    "OSC_RANGE",     "OSC_START",  "PHIST",        "PHIINC",    "SCAN_TEMPLATE",
    "FILENAME",      "A",          "B",            "C",         "ORIGINAL_IMAGE_FORMAT",
    "POMRIX_IGNORE_ROTATION",      "POMRIX_OVERWRITE",          "POMRIX_FILE_VERSIONING",
    "POMRIX_DATE_TIME", "POMRIX_VERSION", "POMRIX_MODULE", "DENZO_Y_BEAM", "Data_type"};

class HeaderIO : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* pc : kEnvUnset) m_vecEnv.emplace_back(new ScopedEnv(pc, nullptr));
    Cimage_header_readers oFakes = {FakeKORVA, FakeSIEMENS, FakeMEDOPTICS, FakeDIP,
                                    FakeTrailer, FakeMARIP, FakeBMP,      FakeCBF,
                                    FakeMARCCD, FakeADSC,   FakeBrandeis};
    Cimage_header::ms_oReaders = oFakes;
    g_vecCalls.clear();
    g_nResult = 0;
    g_nTrailerResult = 0;
  }
  void TearDown() override { Cimage_header::ms_oReaders = Cimage_header::ms_oDefaultReaders; }

  // Opens the file on unit 1, reads its header and closes the unit; the
  // unit's position after the read goes to *plPos.
  int ReadOnUnit(Cimage_header& oH, const std::string& sPath, long* plPos = nullptr,
                 const char* pcOrigName = "") {
    int nUnit = 1, nLen = static_cast<int>(sPath.size()), nStat = 0;
    dskbor(&nUnit, sPath.c_str(), &nLen, &nStat);
    EXPECT_EQ(0, nStat) << sPath;
    int nRead = oH.nRead(&nUnit, sPath.c_str(), pcOrigName);
    if (plPos) *plPos = lUnitPos(1);
    dskbcr(&nUnit, &nStat);
    return nRead;
  }

  std::vector<std::string> Readers() const {
    std::vector<std::string> vs;
    for (const auto& o : g_vecCalls) vs.push_back(o.sReader);
    return vs;
  }

  TempDir m_oDir;
  std::vector<std::unique_ptr<ScopedEnv>> m_vecEnv;
};

std::string Stored(const Cimage_header& oH, const char* pcKeyword) {
  auto it = oH.m_oKeywords.find(pcKeyword);
  return it == oH.m_oKeywords.end() ? std::string("<absent>") : std::string(it->second.string());
}

std::string Build(Cimage_header& oH) {
  Cstring s;
  EXPECT_EQ(0, oH.nParse(s, true));
  return std::string(s.string(), s.length());
}

// A file that begins with `sBlock` (zero-filled to at least 512 bytes) and
// whose size is lSize (sparse beyond the block).
void MakeFile(const std::string& sPath, const std::string& sBlock, long lSize) {
  std::string s = sBlock;
  if (s.size() < 512) s.resize(512, '\0');
  ASSERT_TRUE(WriteFile(sPath, s));
  ASSERT_EQ(0, truncate(sPath.c_str(), lSize));
}

// --------------------------------------------------------------- text form

TEST_F(HeaderIO, BuildsTwoKeywordHeader) {
  Cimage_header oH;
  oH.nReplaceValue("A", 1);
  oH.nReplaceValue("BB", Cstring("x y"));
  std::string s = Build(oH);
  std::string sExpect = "{\nHEADER_BYTES=  512;\nA=1;\nBB=x y;\n}\n\f\n";
  ASSERT_EQ(512u, s.size());
  EXPECT_EQ(sExpect, s.substr(0, sExpect.size()));
  EXPECT_EQ(std::string(512 - sExpect.size(), ' '), s.substr(sExpect.size()));
}

TEST_F(HeaderIO, HeaderLengthAtBlockBoundaries) {
  // One keyword "A" with a value of v characters: L = v + 4, and the length
  // is ((L + 26) / 512) * 512 + 512.
  struct {
    size_t nValue;
    size_t nLength;
  } astCases[] = {{0, 512}, {481, 512}, {482, 1024}, {993, 1024}, {994, 1536}};
  for (const auto& st : astCases) {
    Cimage_header oH;
    oH.nReplaceValue("A", Cstring('v', static_cast<int>(st.nValue)));
    std::string s = Build(oH);
    EXPECT_EQ(st.nLength, s.size()) << st.nValue;
    EXPECT_EQ(' ', s.back()) << "at least one blank of fill";
    char acLine[32];
    std::snprintf(acLine, sizeof(acLine), "HEADER_BYTES=%5zu;", st.nLength);
    EXPECT_EQ(2u, s.find(acLine)) << st.nValue;
  }
  // A stored HEADER_BYTES entry is counted but not written as a line.
  Cimage_header oH;
  oH.nReplaceValue("A", Cstring('v', 481 - 16));
  oH.nReplaceValue("HEADER_BYTES", 512);  // 12 + 3 + 3 = 18 more
  std::string s = Build(oH);
  EXPECT_EQ(1024u, s.size());
  EXPECT_EQ(std::string::npos, s.find("HEADER_BYTES=512;"));
}

TEST_F(HeaderIO, LengthsOfSixToEightDigitsHoldTheirText) {
  // One keyword "A" with a value of v characters: L = v + 4.  With a length
  // of seven digits and (L + 26) % 512 == 511, or of eight digits and a
  // remainder of 510 or 511, the text is longer than the first estimate of
  // its blocks; it still ends within the length it announces, which is a
  // whole number of blocks, and nothing is warned.
  struct {
    size_t nValue;
    size_t nLength;
  } astCases[] = {
      {481 + 512 * 200, 102912},    // six digits, remainder 511: the text fills the blocks
      {480 + 512 * 1953, 1000448},  // seven digits, remainder 510: the text fills the blocks
      {481 + 512 * 1953, 1000960},  // seven digits, remainder 511: one block more
      {482 + 512 * 1953, 1000960},  // the next estimate's first
      {479 + 512 * 19531, 10000384},  // eight digits, remainder 509: the text fills the blocks
      {480 + 512 * 19531, 10000896},  // eight digits, remainder 510: one block more
      {481 + 512 * 19531, 10000896},  // eight digits, remainder 511: one block more
  };
  for (const auto& st : astCases) {
    SCOPED_TRACE(st.nValue);
    Cimage_header oH;
    oH.nReplaceValue("A", Cstring('v', static_cast<int>(st.nValue)));
    testing::internal::CaptureStdout();
    std::string s = Build(oH);
    const std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ("", sOut);
    EXPECT_EQ(st.nLength, s.size());
    EXPECT_EQ(0u, s.size() % 512);
    const std::string sStart = "{\nHEADER_BYTES=" + std::to_string(st.nLength) + ";\n";
    EXPECT_EQ(sStart, s.substr(0, sStart.size()));
    const size_t nEnd = s.rfind("}\n\f\n");
    ASSERT_NE(std::string::npos, nEnd);
    EXPECT_EQ(std::string(s.size() - nEnd - 4, ' '), s.substr(nEnd + 4));
  }
}

TEST_F(HeaderIO, ImageWithASevenDigitHeaderReadsBackItsPixels) {
  // The library's own image with a header of seven digits whose text is one
  // character past the first estimate: the pixels start where the header
  // says, and read back as written.
  ScopedEnv oOver("POMRIX_OVERWRITE", "1");
  const std::string sPath = m_oDir.file("long_header.img");
  auto Write = [&](size_t nValue) {
    Cimage oImage(4, 4);
    for (int i = 0; i < 16; ++i) oImage.m_The_Data.pui[i] = static_cast<uint16_t>(1000 + 37 * i);
    oImage.m_oHeader.nReplaceValue("A", Cstring('v', static_cast<int>(nValue)));
    testing::internal::CaptureStdout();
    const int nStat = oImage.nWrite(Cstring(sPath.c_str()));
    testing::internal::GetCapturedStdout();
    return nStat;
  };
  // A first write tells how long the other keywords of the image are; the
  // value is then chosen for a remainder of 511.
  const size_t nFirst = 1000000;
  ASSERT_EQ(0, Write(nFirst));
  const std::string sFirst = ReadFile(sPath);
  const size_t nText = sFirst.find("}\n\f\n") + 4;
  ASSERT_GT(nText, nFirst);
  const size_t nSum = nText - 28;  // the lines: the text less its frame and a seven-digit length
  const size_t nValue = nFirst + (511 + 2 * 512 - (nSum + 26) % 512) % 512;
  for (size_t nTry : {nValue - 1, nValue, nValue + 1}) {
    SCOPED_TRACE(nTry);
    ASSERT_EQ(0, Write(nTry));
    const std::string sBytes = ReadFile(sPath);
    const long lAnnounced = std::strtol(sBytes.c_str() + 15, nullptr, 10);
    EXPECT_EQ(0, lAnnounced % 512);
    EXPECT_EQ(static_cast<size_t>(lAnnounced) + 32, sBytes.size());
    EXPECT_LT(sBytes.find("}\n\f\n"), static_cast<size_t>(lAnnounced));
    Cimage oBack;
    testing::internal::CaptureStdout();
    const int nStat = oBack.nRead(Cstring(sPath.c_str()));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(0, nStat);
    ASSERT_EQ(4, oBack.m_nDim[0]);
    ASSERT_EQ(4, oBack.m_nDim[1]);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(1000 + 37 * i, oBack.m_The_Data.pui[i]) << i;
  }
}

TEST_F(HeaderIO, RebuildKeepsLayoutAndFloatsLoseFirstBlank) {
  Cimage_header oH;
  const float af[] = {1.0f, 2.5f, -0.25f};
  oH.nReplaceValue("LIST", 3, af);
  oH.nReplaceValue("SIZE1", 10);
  std::string s1 = Build(oH);
  Cimage_header oBack(s1.c_str());
  ASSERT_TRUE(oBack.bIsAvailable());
  EXPECT_EQ("1.0000  2.5000 -0.2500", Stored(oBack, "LIST"));
  EXPECT_EQ("512", Stored(oBack, "HEADER_BYTES"));
  // Rebuilt, the stored length entry is counted again but not written.
  std::string s2 = Build(oBack);
  EXPECT_EQ(s1.size(), s2.size());
  EXPECT_EQ(s1.substr(0, 22), s2.substr(0, 22));
}

TEST_F(HeaderIO, ParserCases) {
  struct {
    const char* pcText;
    int nStat;
    std::vector<std::pair<std::string, std::string>> vecKeys;
  } astCases[] = {
      {"", 0, {}},
      {"{\nHEADER_BYTES=  512;\nA=1; a comment = here\nB = 2 ;\n}\n\f\n   ", 0,
       {{"A", "1"}, {"B", "2 "}, {"HEADER_BYTES", "512"}}},
      {"MY KEY\t=  \tv w;\n", 0, {{"MYKEY", "\tv w"}}},
      {"A=b=c;\n=skipped;\nA2=x;", 0, {{"A", "b=c"}, {"A2", "x"}}},
      {"A=1;\r\n\r\nB=2;\r\n", 0, {{"A", "1"}, {"B", "2"}}},
      {"A=1\nB=2;\n", 0, {{"A", "1\nB=2"}}},
      {"A=1;\nA=2;\n", 0, {{"A", "2"}}},
      {"A=1;\nbad;\nB=2;\n", 1, {{"A", "1"}}},
      {"xHEADER_BYTESy= 7;\n", 0, {{"HEADER_BYTES", "7"}}},
  };
  for (const auto& st : astCases) {
    Cimage_header oH;
    oH.nReplaceValue("OLD", 1);
    Cstring sText(st.pcText);
    EXPECT_EQ(st.nStat, oH.nParse(sText, false)) << st.pcText;
    EXPECT_EQ(st.nStat == 0 ? eImage_header_available_state : eImage_header_unknown_state,
              oH.eGetState())
        << st.pcText;
    std::vector<std::pair<std::string, std::string>> vecGot;
    for (const auto& o : oH.m_oKeywords) vecGot.emplace_back(o.first.string(), o.second.string());
    EXPECT_EQ(st.vecKeys, vecGot) << st.pcText;
  }
}

TEST_F(HeaderIO, TextHasEnd) {
  EXPECT_TRUE(Cimage_header::bTextHasEnd("x;\n}\n\f\n   "));
  EXPECT_TRUE(Cimage_header::bTextHasEnd("}\f"));
  EXPECT_TRUE(Cimage_header::bTextHasEnd("} \r\n\t\f\r\n "));
  EXPECT_FALSE(Cimage_header::bTextHasEnd("}\n"));
  EXPECT_FALSE(Cimage_header::bTextHasEnd("\f"));
  EXPECT_FALSE(Cimage_header::bTextHasEnd("}\nx\f"));
  EXPECT_FALSE(Cimage_header::bTextHasEnd(""));
}

TEST_F(HeaderIO, TextConstructorAndList) {
  Cimage_header oH("{\nHEADER_BYTES=  512;\nFILENAME=/d/x.img;\nA=1;\n}\n\f\n");
  EXPECT_TRUE(oH.bIsAvailable());
  EXPECT_EQ("/d/x.img", std::string(oH.m_sFilename.string()));
  EXPECT_EQ(0, oH.m_nLength);
  Cimage_header oBad("A=1;\nbad;\n");
  EXPECT_EQ(eImage_header_unknown_state, oBad.eGetState());

  testing::internal::CaptureStdout();
  EXPECT_EQ(0, oH.nList());
  std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_EQ(
      "     Header listing:: \n{\nHEADER_BYTES=  512;\nA=1;\nFILENAME=/d/x.img;\n}\n\f\n"
      "\n:: end of header listing.\n",
      sOut);
}

TEST_F(HeaderIO, FormatNames) {
  EXPECT_EQ("LumvexCCD", std::string(Cimage_header::sGetFormatTypeName(enImage_format_LUMVEX_CCD)));
  EXPECT_EQ("CBF_POMRIX", std::string(Cimage_header::sGetFormatTypeName(enImage_format_CBFPOMRIX)));
  EXPECT_EQ("HiPic", std::string(Cimage_header::sGetFormatTypeName(enImage_format_HIPIC)));
  EXPECT_EQ("", std::string(Cimage_header::sGetFormatTypeName(enImage_format_MAR_CCD)));
  EXPECT_EQ("", std::string(Cimage_header::sGetFormatTypeName(enImage_format_MAR_IP)));
  // Every row maps back to its own value.
  int nRows = 0;
  for (; s_c_stImageFormatTypes[nRows].pcName != nullptr; ++nRows) {
    const auto& st = s_c_stImageFormatTypes[nRows];
    EXPECT_EQ(st.eType, Cimage_header::enGetFormatTypeByName(st.pcName)) << st.pcName;
    EXPECT_EQ(st.pcName, std::string(Cimage_header::sGetFormatTypeName(st.eType)));
  }
  EXPECT_EQ(12, nRows);
  EXPECT_EQ(3, Cimage_header::enGetFormatTypeByName("Medoptics"));
  EXPECT_EQ(-1, Cimage_header::enGetFormatTypeByName("medoptics"));

  Cimage_header oH;
  EXPECT_EQ(enImage_format_LUMVEX_CCD, oH.enGetOriginalFormat());
  oH.nReplaceValue("ORIGINAL_IMAGE_FORMAT", Cstring(""));
  EXPECT_EQ(enImage_format_unknown, oH.enGetOriginalFormat());
  oH.nReplaceValue("ORIGINAL_IMAGE_FORMAT", Cstring("Bruker_Siemens"));
  EXPECT_EQ(enImage_format_BRUKER_SIEMENS, oH.enGetOriginalFormat());
}

// ------------------------------------------------------------ header files

TEST_F(HeaderIO, WriteHeaderOnlyFile) {
  std::string sPath = m_oDir.file("h.head");
  Cimage_header oH;
  oH.nReplaceValue("SIZE1", 100);
  oH.nReplaceValue("A", Cstring("a"));
  EXPECT_EQ(0, oH.nWrite(Cstring(sPath.c_str())));
  std::string s = ReadFile(sPath);
  EXPECT_EQ(0u, s.size() % 512);
  for (const char* pc : {"\nSIZE1=0;\n", "\nSIZE2=0;\n", "\nA=a;\n", "\nPOMRIX_DATE_TIME=",
                         "\nPOMRIX_VERSION=Pomrix version 9.9.8.0L -- Dec 11 2009;\n",
                         "\nPOMRIX_MODULE=Pomrix;\n"})
    EXPECT_NE(std::string::npos, s.find(pc)) << pc;
  EXPECT_EQ("100", Stored(oH, "SIZE1"));
  EXPECT_EQ("0", Stored(oH, "SIZE2"));

  // Read back through the file constructor.
  testing::internal::CaptureStdout();
  Cimage_header oBack(Cstring(sPath.c_str()));
  std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(oBack.bIsAvailable());
  EXPECT_EQ("0", Stored(oBack, "SIZE1"));
  EXPECT_EQ("a", Stored(oBack, "A"));
  EXPECT_EQ(sPath, oBack.m_sFilename.string());
  EXPECT_EQ("     Header of file " + sPath + " successfully read.\n", sOut);

  // Writing again moves the old file aside; with POMRIX_OVERWRITE it does not.
  EXPECT_EQ(0, oH.nWrite(Cstring(sPath.c_str())));
  EXPECT_TRUE(FileExists(sPath + ".1"));
  {
    ScopedEnv oOver("POMRIX_OVERWRITE", "1");
    EXPECT_EQ(0, oH.nWrite(Cstring(sPath.c_str())));
  }
  EXPECT_FALSE(FileExists(sPath + ".2"));

  // An unwritable name fails with the open status.
  EXPECT_NE(0, oH.nWrite(Cstring((m_oDir.path() + "/no/such/dir/x").c_str())));
  int nUnit = 3;
  EXPECT_EQ(-1, oH.nWrite(&nUnit));
}

// Limits the size of files this process writes, so that writes past the
// limit fail (the signal that would end the process is ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t nBytes) {
    m_pfOld = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &m_oOld);
    struct rlimit oNew = m_oOld;
    oNew.rlim_cur = nBytes;
    setrlimit(RLIMIT_FSIZE, &oNew);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &m_oOld);
    signal(SIGXFSZ, m_pfOld);
  }

 private:
  struct rlimit m_oOld;
  void (*m_pfOld)(int);
};

TEST_F(HeaderIO, FailedHeaderWriteLeavesNoBrokenFile) {
  std::string sPath = m_oDir.file("f.head");
  Cimage_header oH;
  oH.nReplaceValue("A", Cstring("good"));
  ASSERT_EQ(0, oH.nWrite(Cstring(sPath.c_str())));
  oH.nReplaceValue("A", Cstring("new"));
  int nStat = 0;
  {
    FileSizeLimit oLimit(300);
    nStat = oH.nWrite(Cstring(sPath.c_str()));
  }
  EXPECT_NE(0, nStat);
  EXPECT_FALSE(FileExists(sPath));
  EXPECT_NE(std::string::npos, ReadFile(sPath + ".1").find("\nA=good;\n"));
  EXPECT_EQ("new", Stored(oH, "A"));
}

TEST_F(HeaderIO, FileConstructorFailures) {
  testing::internal::CaptureStdout();
  Cimage_header oMissing(Cstring(m_oDir.file("missing.img").c_str()));
  std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_EQ(eImage_header_empty_state, oMissing.eGetState());
  EXPECT_NE(std::string::npos, sOut.find("     Error opening file "));

  // A small keyword file without the native start is read whole.
  std::string sPath = m_oDir.file("short.txt");
  std::string sText = "A=1;\nB=two words;\n";
  sText.resize(300, '\n');
  ASSERT_TRUE(WriteFile(sPath, sText));
  testing::internal::CaptureStdout();
  Cimage_header oShort(Cstring(sPath.c_str()));
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(oShort.bIsAvailable());
  EXPECT_EQ("two words", Stored(oShort, "B"));
  EXPECT_TRUE(Readers().empty());  // the short first read goes straight to it
}

TEST_F(HeaderIO, CompressedFilesUseAPrivateCopy) {
  TempDir oTmp;
  ScopedEnv oTmpDir("TMPDIR", oTmp.path().c_str());
  Cimage_header oH;
  oH.nReplaceValue("A", Cstring("zipped"));
  std::string sPlain = m_oDir.file("-v.head");
  ASSERT_EQ(0, oH.nWrite(Cstring(sPlain.c_str())));
  std::string sZipped;
  ASSERT_EQ(0, pomrix_test::RunProgram({"gzip", "-c", sPlain}, &sZipped));
  ASSERT_TRUE(WriteFile(sPlain + ".gz", sZipped));
  std::string sCompressOut;
  bool bHaveCompress = pomrix_test::RunProgram({"compress", "-c", sPlain}, &sCompressOut) == 0;
  if (bHaveCompress) {
    ASSERT_TRUE(WriteFile(sPlain + ".Z", sCompressOut));
  }
  // A file of the plain name in TMPDIR is left alone (the copy has no
  // name there).
  ASSERT_TRUE(WriteFile(oTmp.file("-v.head"), "keep"));

  // A relative name beginning with "-" is not taken as an option.
  std::filesystem::path oOld = std::filesystem::current_path();
  std::filesystem::current_path(m_oDir.path());
  std::vector<std::string> vsNames = {"-v.head.gz"};
  if (bHaveCompress) vsNames.push_back("-v.head.Z");
  for (const std::string& sName : vsNames) {
    testing::internal::CaptureStdout();
    Cimage_header oBack{Cstring(sName.c_str())};
    std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(oBack.bIsAvailable()) << sName << sOut;
    EXPECT_EQ("zipped", Stored(oBack, "A")) << sName;
    EXPECT_EQ(sName, oBack.m_sFilename.string());
    EXPECT_NE(std::string::npos, sOut.find("...uncompressing " + sName + " to an unnamed file in " +
                                           oTmp.path() + "...\n"));
    EXPECT_NE(std::string::npos, sOut.find("...uncompress done.\n"));
  }
  // Not a compressed file: the decompressor fails and so does the read.
  ASSERT_TRUE(WriteFile("bad.head.gz", "not compressed at all"));
  testing::internal::CaptureStdout();
  Cimage_header oBad{Cstring("bad.head.gz")};
  testing::internal::GetCapturedStdout();
  std::filesystem::current_path(oOld);
  EXPECT_EQ(eImage_header_empty_state, oBad.eGetState());

  // Every temporary copy is gone; the file that was there stays.
  std::vector<std::string> vsLeft;
  for (const auto& oEntry : std::filesystem::directory_iterator(oTmp.path()))
    vsLeft.push_back(oEntry.path().filename().string());
  EXPECT_EQ((std::vector<std::string>{"-v.head"}), vsLeft);
  EXPECT_EQ("keep", ReadFile(oTmp.file("-v.head")));
}

// A compressed header whose copy would pass the bound on unpacked copies is
// refused, and the partial copy removed; at the bound it reads.
TEST_F(HeaderIO, CompressedFileBeyondTheBoundIsRefused) {
  TempDir oTmp;
  ScopedEnv oTmpDir("TMPDIR", oTmp.path().c_str());
  Cimage_header oH;
  oH.nReplaceValue("A", Cstring("zipped"));
  const std::string sPlain = m_oDir.file("big.head");
  ASSERT_EQ(0, oH.nWrite(Cstring(sPlain.c_str())));
  const std::string sText = ReadFile(sPlain) + std::string(1 << 20, '\0');
  ASSERT_TRUE(WriteFile(sPlain, sText));
  std::string sZipped;
  ASSERT_EQ(0, pomrix_test::RunProgram({"gzip", "-c", sPlain}, &sZipped));
  ASSERT_TRUE(WriteFile(sPlain + ".gz", sZipped));
  for (long long llBound : {static_cast<long long>(sText.size()) - 1,
                            static_cast<long long>(sText.size())}) {
    pomrix_test::ScopedUnpackBound oBound(llBound);
    testing::internal::CaptureStdout();
    Cimage_header oBack{Cstring((sPlain + ".gz").c_str())};
    const std::string sOut = testing::internal::GetCapturedStdout();
    const bool bFits = llBound == static_cast<long long>(sText.size());
    EXPECT_EQ(bFits, oBack.bIsAvailable()) << sOut;
    EXPECT_EQ(bFits ? "zipped" : "<absent>", Stored(oBack, "A"));
    EXPECT_EQ(!bFits, sOut.find("     Error uncompressing file " + sPlain + ".gz!  The unpacked "
                                "file exceeds " + std::to_string(llBound) + " bytes.\n") !=
                          std::string::npos)
        << sOut;
    EXPECT_TRUE(std::filesystem::is_empty(oTmp.path()));
  }
}

// A compressed header whose copy does not fit in a full TMPDIR says so, and
// leaves nothing there; a .bz2 name is read as it stands, not unpacked.
TEST_F(HeaderIO, CompressedFileInAFullTmpdirSaysSo) {
  TempDir oTmp;
  pomrix_test::ScopedTmpfs oSmall(oTmp.path(), 1 << 20);
  if (!oSmall.mounted()) GTEST_SKIP() << "no memory file system can be mounted here";
  ScopedEnv oTmpDir("TMPDIR", oTmp.path().c_str());
  Cimage_header oH;
  oH.nReplaceValue("A", Cstring("zipped"));
  const std::string sPlain = m_oDir.file("big.head");
  ASSERT_EQ(0, oH.nWrite(Cstring(sPlain.c_str())));
  ASSERT_TRUE(WriteFile(sPlain, ReadFile(sPlain) + std::string(size_t(2) << 20, '\0')));
  std::string sZipped;
  ASSERT_EQ(0, pomrix_test::RunProgram({"gzip", "-c", sPlain}, &sZipped));
  ASSERT_TRUE(WriteFile(sPlain + ".gz", sZipped));
  testing::internal::CaptureStdout();
  Cimage_header oBack{Cstring((sPlain + ".gz").c_str())};
  const std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(oBack.bIsAvailable());
  EXPECT_NE(std::string::npos,
            sOut.find("     Error uncompressing file " + sPlain +
                      ".gz!  No space left on the device for the unpacked copy in " +
                      oTmp.path() + ".\n"))
      << sOut;
  EXPECT_EQ(std::string::npos, sOut.find("...uncompress done.")) << sOut;
  EXPECT_TRUE(std::filesystem::is_empty(oTmp.path()));

  std::string sBzipped;
  ASSERT_EQ(0, pomrix_test::RunProgram({"bzip2", "-c", sPlain}, &sBzipped));
  ASSERT_TRUE(WriteFile(sPlain + ".bz2", sBzipped));
  testing::internal::CaptureStdout();
  Cimage_header oRaw{Cstring((sPlain + ".bz2").c_str())};
  testing::internal::GetCapturedStdout();
  EXPECT_EQ("<absent>", Stored(oRaw, "A"));
  EXPECT_TRUE(std::filesystem::is_empty(oTmp.path()));
}

// ------------------------------------------------------------- recognition

// A first block that begins with the 32-bit word 1234 (in the byte order
// given by the four bytes) and holds sText at byte nAt.
std::string PackedMarBlock(const char (&acWord)[5], const char* pcText, size_t nAt) {
  std::string s(acWord, 4);
  s.resize(nAt, '\0');
  s += pcText;
  return s;
}

TEST_F(HeaderIO, DispatchTable) {
  std::string sMar207(207, 'x'), sMar128(128, 'x'), sMar124(124, 'x');
  const std::string sPackedLE = PackedMarBlock("\xd2\x04\0\0", "mar research", 64);
  const std::string sPackedBE = PackedMarBlock("\0\0\x04\xd2", "mar research", 64);
  struct {
    const char* pcWhat;
    std::string sBlock;
    long lSize;
    std::vector<std::string> vsReaders;
  } astCases[] = {
      {"KORVA beats file size", "KORVA plate", 18001024, {"KORVA"}},
      {"FORMAT beats file size", "FORMAT :  100", 2097162, {"SIEMENS"}},
      {"MedOptics 1", "plain", 2097162, {"MEDOPTICS"}},
      {"MedOptics 2", "plain", 524298, {"MEDOPTICS"}},
      {"MedOptics 3", "plain", 45785088, {"MEDOPTICS"}},
      {"DIP2030 3000", "plain", 18001024, {"DIP", "TRAILER"}},
      {"DIP2030 4000", "plain", 32001024, {"DIP", "TRAILER"}},
      {"mar at 207", sMar207 + "mar", 4096, {"MARIP"}},
      {"mar at 128", sMar128 + "mar", 4096, {"MARIP"}},
      {"MAR at 124", sMar124 + "MAR", 4096, {"MARIP"}},
      {"mar beats BM", "BM" + sMar128.substr(2) + "mar", 4096, {"MARIP"}},
      {"mar at 127 is nothing", sMar128.substr(1) + "mar", 200000, {"MARCCD"}},
      {"bitmap", "BM6", 4096, {"BMP"}},
      {"CBF", "###CBF: VERSION", 200000, {"CBF"}},
      // The CBF mark, like the other marks at the file's start, beats the
      // file sizes and the MAR imaging-plate marks further in (a frame's
      // text may hold "mar" anywhere; its size is that of its pixels).
      {"CBF beats file size 1", "###CBF: VERSION", 2097162, {"CBF"}},
      {"CBF beats file size 2", "###CBF: VERSION", 524298, {"CBF"}},
      {"CBF beats file size 3", "###CBF: VERSION", 45785088, {"CBF"}},
      {"CBF beats file size 4", "###CBF: VERSION", 18001024, {"CBF"}},
      {"CBF beats file size 5", "###CBF: VERSION", 32001024, {"CBF"}},
      {"CBF beats mar at 207", "###CBF: VERSION" + sMar207.substr(15) + "mar", 4096, {"CBF"}},
      {"CBF beats mar at 128", "###CBF: VERSION" + sMar128.substr(15) + "mar", 4096, {"CBF"}},
      {"CBF beats MAR at 124", "###CBF: VERSION" + sMar124.substr(15) + "MAR", 4096, {"CBF"}},
      {"CBF needs seven bytes", "###CBF", 200000, {"MARCCD"}},
      {"catch-all", "anything", 200000, {"MARCCD"}},
      {"native start needs its line feed", "{HEADER_BYTES=", 200000, {"MARCCD"}},
      // Packed MAR files: the leading word 1234 in either byte order and the
      // text at byte 64, both needed; the size rules before it still win.
      {"packed MAR, little-endian word", sPackedLE, 4096, {"MARIP"}},
      {"packed MAR, big-endian word", sPackedBE, 4096, {"MARIP"}},
      {"packed MAR needs the text", PackedMarBlock("\xd2\x04\0\0", "", 64), 200000,
       {"MARCCD"}},
      {"packed MAR needs the word", PackedMarBlock("\xd2\x04\0\1", "mar research", 64),
       200000, {"MARCCD"}},
      {"packed MAR word is 32-bit", PackedMarBlock("\0\0\xd2\x04", "mar research", 64),
       200000, {"MARCCD"}},
      {"packed MAR text at 64 only", PackedMarBlock("\xd2\x04\0\0", "mar research", 65),
       200000, {"MARCCD"}},
      {"MedOptics size beats packed MAR", sPackedLE, 2097162, {"MEDOPTICS"}},
      {"DIP2030 size beats packed MAR", sPackedBE, 32001024, {"DIP", "TRAILER"}},
  };
  std::string sPath = m_oDir.file("frame_0012.img");
  for (const auto& st : astCases) {
    g_vecCalls.clear();
    MakeFile(sPath, st.sBlock, st.lSize);
    Cimage_header oH;
    EXPECT_EQ(0, ReadOnUnit(oH, sPath, nullptr, "/orig/frame_0012.img.gz")) << st.pcWhat;
    EXPECT_EQ(st.vsReaders, Readers()) << st.pcWhat;
    EXPECT_TRUE(oH.bIsAvailable()) << st.pcWhat;
    if (g_vecCalls.empty()) continue;
    const ReaderCall& oFirst = g_vecCalls[0];
    // MedOptics gets the name of the file read, the others the original name.
    EXPECT_EQ(oFirst.sReader == "MEDOPTICS" ? sPath : "/orig/frame_0012.img.gz", oFirst.sName)
        << st.pcWhat;
    size_t nCmp = st.sBlock.size() < 8 ? st.sBlock.size() : 8;
    EXPECT_EQ(st.sBlock.substr(0, nCmp), oFirst.sBlock.substr(0, nCmp)) << st.pcWhat;
    EXPECT_EQ(512, oFirst.lPos) << st.pcWhat;
    if (oFirst.sReader == "DIP") {
      EXPECT_EQ(st.lSize, oFirst.lSize);
      EXPECT_EQ(st.lSize - 1024, g_vecCalls[1].lPos);
    }
  }
}

TEST_F(HeaderIO, DispatchStatuses) {
  std::string sPath = m_oDir.file("x.img");
  long lPos = 0;
  // DIP2030: the trailer's status is the result; the file goes back to its start.
  MakeFile(sPath, "plain", 18001024);
  g_nTrailerResult = 3;
  Cimage_header oH;
  EXPECT_EQ(3, ReadOnUnit(oH, sPath, &lPos));
  EXPECT_EQ(0, lPos);
  EXPECT_EQ(eImage_header_empty_state, oH.eGetState());
  g_vecCalls.clear();
  g_nResult = -1;
  EXPECT_EQ(-1, ReadOnUnit(oH, sPath, &lPos));
  EXPECT_EQ((std::vector<std::string>{"DIP"}), Readers());
  EXPECT_EQ(0, lPos);

  // Other readers' results are passed on; the MAR CCD reader's becomes 1.
  g_nResult = 5;
  MakeFile(sPath, "KORVA", 200000);
  EXPECT_EQ(5, ReadOnUnit(oH, sPath));
  MakeFile(sPath, "anything", 200000);
  EXPECT_EQ(1, ReadOnUnit(oH, sPath));
  EXPECT_EQ(eImage_header_empty_state, oH.eGetState());

  // A small file the MAR CCD reader does not take as its own (the answer
  // for files that match nothing) falls back to reading the file whole.
  g_nResult = g_nMARCCDBadDimensions;
  MakeFile(sPath, "A=1;\nB=2;\n", 600);
  EXPECT_EQ(0, ReadOnUnit(oH, sPath));
  EXPECT_TRUE(oH.bIsAvailable());
  EXPECT_EQ("2", Stored(oH, "B"));
  // The fallback parse can fail too.
  MakeFile(sPath, "A=1;\nnot a keyword;\nB=2;\n", 600);
  EXPECT_EQ(1, ReadOnUnit(oH, sPath));
  EXPECT_EQ(eImage_header_unknown_state, oH.eGetState());
  // Binary bytes without any keyword assignment are no header.
  MakeFile(sPath, std::string("\x01\x02\xff binary", 10), 600);
  EXPECT_EQ(1, ReadOnUnit(oH, sPath));
  EXPECT_FALSE(oH.bIsAvailable());

  // A small file that a vendor reader refused is read as keyword text when
  // it only shares the vendor's mark: its first keyword is named like the
  // format, or "mar" stands where the MAR imaging-plate test looks.
  const std::string sPad128 = "A=1;\n" + std::string(128 - 5, '\n');
  const std::string sPad207 = "A=1;\n" + std::string(207 - 5, '\n');
  const std::string sPad124 = "A=1;\n" + std::string(124 - 5, '\n');
  struct {
    const char* pcWhat;
    std::string sBlock;
  } const astKeywords[] = {
      {"KORVA", "KORVA_COMPRESSION_RATIO=8.0;\nA=1;\n"},
      {"bitmap", "BM_PIXELS=1;\nA=1;\n"},
      {"CBF", "###CBF: VERSION=1.5;\nA=1;\n"},
      {"mar at 128", sPad128 + "mar=1;\n"},
      {"mar at 207", sPad207 + "mar=1;\n"},
      {"MAR at 124", sPad124 + "MARK=1;\n"},
  };
  for (const auto& st : astKeywords) {
    for (long lSize : {600L, 1100L, 5000L}) {
      g_nResult = 5;
      g_vecCalls.clear();
      MakeFile(sPath, st.sBlock, lSize);
      Cimage_header oK;
      EXPECT_EQ(0, ReadOnUnit(oK, sPath)) << st.pcWhat << " " << lSize;
      EXPECT_EQ(1u, g_vecCalls.size()) << st.pcWhat << " " << lSize;
      EXPECT_TRUE(oK.bIsAvailable()) << st.pcWhat << " " << lSize;
      EXPECT_EQ("1", Stored(oK, "A")) << st.pcWhat << " " << lSize;
    }
  }

  // A small file with the layout of the vendor whose reader refused it, or
  // with binary bytes before its first assignment, is a damaged image: it is
  // not parsed again as keyword text, even when its bytes would parse.
  std::string sKorva = "KORVA A=1;\n";
  sKorva.resize(768, ' ');
  sKorva += std::string("\x64\0\0\0", 4);  // a pixel count of 100
  std::string sBitmap = "BM";
  sBitmap.resize(14, '\0');
  sBitmap += std::string("\x28\0\0\0", 4) + "A=1;\n";  // a 40-byte info header
  struct {
    const char* pcWhat;
    std::string sBlock;
    long lSize;
    int nResult;
  } const astVendor[] = {
      {"KORVA header with a pixel count", sKorva, 1100, 5},
      {"KORVA, binary before the first assignment", std::string("KORVA\0A=1;\n", 11), 600, 5},
      {"Bruker frame records", "FORMAT :        86A=1;\n", 600, 5},
      {"bitmap info header", sBitmap, 600, 5},
      {"CBF data block", "###CBF: VERSION 1.5\ndata_x\nA=1;\n", 600, 5},
      {"CBF, binary before the first assignment", std::string("###CBF:\x01" "A=1;\n", 14), 600,
       5},
      {"MAR imaging plate, packed word",
       PackedMarBlock("\xd2\x04\0\0", "mar research", 64) + std::string(52, ' ') + "A=1;\n", 600,
       5},
      {"MAR imaging plate, MAR300 size", PackedMarBlock("\xb0\x04\0\0", "mar A=1;\n", 128),
       600, 5},
      {"MAR imaging plate, keyword form", sPad128 + "mar FORMAT 1200;\n", 600, 5},
      {"MAR CCD, short header", "A=1;\n", 600, 1},
      {"MAR CCD, unsupported pixels", "A=1;\n", 600, g_nMARCCDUnsupportedPixels},
  };
  for (const auto& st : astVendor) {
    g_nResult = st.nResult;
    MakeFile(sPath, st.sBlock, st.lSize);
    Cimage_header oV;
    testing::internal::CaptureStdout();
    const int nStat = ReadOnUnit(oV, sPath);
    std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(st.nResult == 5 ? 5 : 1, nStat) << st.pcWhat;
    EXPECT_NE(std::string::npos, sOut.find("not a readable image of its format!")) << st.pcWhat;
    EXPECT_FALSE(oV.bIsAvailable()) << st.pcWhat;
    EXPECT_EQ("<absent>", Stored(oV, "A")) << st.pcWhat;
  }
}

// A file shorter than one block goes to the CBF reader when it begins with
// the CBF mark (a frame of a few pixels), which reads the bytes there are
// (its unit stands at the file's end); every other short file goes to no
// reader and is read as keyword text when it is that, as before.  A short
// CBF file whose reader refuses it is told as a damaged image when it has
// the CBF layout, and read as keyword text when it only shares the mark.
TEST_F(HeaderIO, FilesShorterThanOneBlock) {
  std::string sFrame = "###CBF: VERSION 1.5\r\ndata_image_1\r\n";
  sFrame.resize(461, '#');
  const struct {
    const char* pcWhat;
    std::string sBytes;
    int nResult;  // of the readers
    std::vector<std::string> vsReaders;
    int nStatus;
    const char* pcA;  // the value of keyword A, or null
  } astCases[] = {
      {"CBF frame of 461 bytes", sFrame, 0, {"CBF"}, 0, nullptr},
      {"the CBF mark alone", "###CBF:", 0, {"CBF"}, 0, nullptr},
      {"a refused CBF frame", sFrame, 5, {"CBF"}, 5, nullptr},
      {"CBF mark on keyword text", "###CBF: VERSION=1.5;\nA=1;\n", 5, {"CBF"}, 0, "1"},
      {"six bytes of the mark", "###CBF", 0, {}, 1, nullptr},
      {"keyword text", "A=1;\nB=2;\n", 0, {}, 0, "1"},
      {"KORVA", "KORVA=5;\nA=1;\n", 0, {}, 0, "1"},
      {"Bruker frame", std::string("FORMAT :        86") + std::string(60, ' '), 0, {}, 1, nullptr},
      {"bitmap mark", "BM\x01\x02", 0, {}, 1, nullptr},
      {"native start, cut", "{\nHEADER_BYTES=  512;\nA=1;\n", 0, {}, 1, nullptr},
  };
  const std::string sPath = m_oDir.file("frame_0001.cbf");
  for (const auto& st : astCases) {
    SCOPED_TRACE(st.pcWhat);
    g_vecCalls.clear();
    g_nResult = st.nResult;
    ASSERT_TRUE(WriteFile(sPath, st.sBytes));
    Cimage_header oH;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int nStat = ReadOnUnit(oH, sPath);
    testing::internal::GetCapturedStderr();
    const std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(st.nStatus, nStat) << sOut;
    EXPECT_EQ(st.vsReaders, Readers());
    EXPECT_EQ(st.pcA ? st.pcA : "<absent>", Stored(oH, "A"));
    if (!g_vecCalls.empty()) {
      EXPECT_EQ(st.sBytes.substr(0, 7), g_vecCalls[0].sBlock.substr(0, 7));
      EXPECT_EQ(static_cast<long>(st.sBytes.size()), g_vecCalls[0].lPos);
    }
    if (st.nResult == 5 && !st.pcA) {
      EXPECT_NE(std::string::npos, sOut.find("not a readable image of its format!")) << sOut;
    }
  }
}

// The real readers refuse files that carry their mark but no valid header:
// a block of zeros after "KORVA", cut short or not.
TEST_F(HeaderIO, RealReadersRefuseDamagedVendorFiles) {
  Cimage_header::ms_oReaders = Cimage_header::ms_oDefaultReaders;
  EXPECT_EQ(&nReadKORVAheader, Cimage_header::ms_oReaders.pfnReadKORVAheader);
  std::string sPath = m_oDir.file("k.img");
  for (long lSize : {200000L, 1199L, 600L}) {
    MakeFile(sPath, "KORVA", lSize);
    testing::internal::CaptureStdout();
    Cimage_header oH;
    int nStat = ReadOnUnit(oH, sPath);
    testing::internal::GetCapturedStdout();
    EXPECT_NE(0, nStat) << lSize;
    EXPECT_FALSE(oH.bIsAvailable()) << lSize;
  }
}

// A keyword-only file built line by line, with the keywords it holds.
struct KeywordFile {
  std::string sText;
  std::vector<std::pair<std::string, std::string>> vecKeys;
  std::string sEol = "\n";

  void Add(const std::string& sKey, const std::string& sValue) {
    sText += sKey + "=" + sValue + ";" + sEol;
    vecKeys.push_back({sKey, sValue});
  }
  // One padding keyword whose line ends at nOffset.
  void PadTo(size_t nOffset) {
    const std::string sKey = "PAD" + std::to_string(vecKeys.size());
    const size_t nLine = nOffset - sText.size();
    Add(sKey, std::string(nLine - sKey.size() - 2 - sEol.size(), 'z'));
  }
  // Comment keywords, then one padding keyword, up to exactly nSize bytes.
  void FillTo(size_t nSize) {
    for (int i = 0; nSize - sText.size() > 60; ++i)
      Add("COMMENT" + std::to_string(i), "a line of a keyword file");
    PadTo(nSize);
  }
};

// Keyword-only files that share a vendor format's mark (a first keyword
// named like the format, "mar" or "MAR" where the MAR imaging-plate test
// looks) are read as keyword text by the file constructor, as any other
// keyword-only file, whatever the vendor reader makes of them.
TEST_F(HeaderIO, KeywordFilesThatBeginLikeVendorFiles) {
  Cimage_header::ms_oReaders = Cimage_header::ms_oDefaultReaders;
  struct {
    const char* pcWhat;
    const char* pcEol;
    void (*pfnStart)(KeywordFile*);
  } const astCases[] = {
      {"KORVA keyword", "\n", [](KeywordFile* p) { p->Add("KORVA_COMPRESSION_RATIO", "8.0"); }},
      {"KORVA keyword, CR LF", "\r\n",
       [](KeywordFile* p) { p->Add("KORVA_COMPRESSION_RATIO", "8.0"); }},
      {"BM keyword", "\n", [](KeywordFile* p) { p->Add("BM_PIXELS", "1"); }},
      {"###CBF: keyword", "\n", [](KeywordFile* p) { p->Add("###CBF:VERSION", "1.5"); }},
      {"mar at byte 128", "\n",
       [](KeywordFile* p) {
         p->Add("SIZE1", "0");
         p->PadTo(128);
         p->Add("marker", "1");
       }},
      {"mar at byte 207", "\n",
       [](KeywordFile* p) {
         p->PadTo(207);
         p->Add("mar_distance", "100");
       }},
      {"MAR at byte 124", "\n",
       [](KeywordFile* p) {
         p->PadTo(124);
         p->Add("MARK", "1");
       }},
      {"no mark", "\n", [](KeywordFile* p) { p->Add("SIZE1", "0"); }},
  };
  const std::string sPath = m_oDir.file("keywords.head");
  // Sizes below and above the KORVA header record and the MAR header areas.
  for (size_t nSize : {600u, 1100u, 5000u}) {
    for (const auto& st : astCases) {
      KeywordFile oFile;
      oFile.sEol = st.pcEol;
      st.pfnStart(&oFile);
      oFile.FillTo(nSize);
      ASSERT_EQ(nSize, oFile.sText.size()) << st.pcWhat;
      ASSERT_TRUE(WriteFile(sPath, oFile.sText));
      testing::internal::CaptureStdout();
      Cimage_header oH{Cstring(sPath.c_str())};
      testing::internal::GetCapturedStdout();
      const std::string sWhat = std::string(st.pcWhat) + ", " + std::to_string(nSize) + " bytes";
      EXPECT_TRUE(oH.bIsAvailable()) << sWhat;
      EXPECT_EQ(oFile.vecKeys.size(), oH.m_oKeywords.size()) << sWhat;
      for (const auto& o : oFile.vecKeys)
        EXPECT_EQ(o.second, Stored(oH, o.first.c_str())) << sWhat << ": " << o.first;
    }
  }
}

std::string Int32LE(uint32_t u) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(u >> (8 * i));
  return s;
}

// A KORVA file of 100 x 50 pixels whose memo holds keyword text.
std::string KorvaFile(int nPixelCount) {
  KORVA_header o = korva_test::MakeHeader(100, 50);
  korva_test::SetText(o.a80cMemo, 80, "A=1;");
  o.a2nPix_num[0] = nPixelCount;
  return korva_test::FileBytes(korva_test::StoredHeader(o, false, korva_test::kFloatNative), 1024,
                               std::vector<uint16_t>(5000, 7), 100, 50);
}

// A 24-bit bitmap of 16 x 10 pixels whose pixel bytes read as keyword text.
std::string BitmapFile(uint32_t uiInfoSize) {
  std::string s = "BM" + Int32LE(54 + 480) + Int32LE(0) + Int32LE(54) + Int32LE(uiInfoSize) +
                  Int32LE(16) + Int32LE(10) + std::string("\x01\0\x18\0", 4) + Int32LE(0) +
                  Int32LE(480) + std::string(16, '\0');
  while (s.size() < 54 + 480) s += "A=1;\n";
  s.resize(54 + 480);
  return s;
}

// A CBF header text with its data block, up to nSize bytes of comments.
std::string CBFText(const std::string& sAfterVersion, size_t nSize) {
  std::string s = "###CBF: VERSION 1.5\n" + sAfterVersion;
  while (s.size() < nSize) s += "# a comment line of the header\n";
  return s;
}

// A MAR imaging-plate header area of 4096 bytes: the integer block (first
// integer, size, the overflow count where the packed and the MAR300 forms
// keep it) and text from byte 128, then overflow entries.
std::string MarIPFile(uint32_t uiFirst, uint32_t uiOverflow, const std::string& sText,
                      size_t nEntries) {
  std::string s = Int32LE(uiFirst) + Int32LE(1000) + Int32LE(uiOverflow) + Int32LE(0) +
                  Int32LE(uiOverflow);
  s.resize(64, '\0');
  s += "mar research";
  s.resize(128, '\0');
  s += sText;
  s.resize(4096, '\0');
  for (size_t i = 0; i < nEntries; ++i) s += Int32LE(static_cast<uint32_t>(i + 1)) + Int32LE(70000);
  return s;
}

// A MAR CCD file of 64 x 48 pixels of nDepth bytes.
std::string MarCCDFile(uint32_t uiDepth) {
  std::string s(1052, '\0');
  s += Int32LE(1234) + Int32LE(1234);
  s.resize(1104, '\0');
  s += Int32LE(64) + Int32LE(48) + Int32LE(uiDepth);
  s.resize(4096, '\0');
  while (s.size() < 4096 + 64 * 48 * 2) s += "A=1;\n";
  s.resize(4096 + 64 * 48 * 2);
  return s;
}

// Damaged or unreadable images of each vendor format stay refused by the
// file constructor, also where the field by which the format is told apart
// from keyword text is the damaged one, and where their bytes hold text
// that would parse as keywords.
TEST_F(HeaderIO, DamagedVendorFilesAreNotReadAsKeywordText) {
  Cimage_header::ms_oReaders = Cimage_header::ms_oDefaultReaders;
  ScopedEnv oKorvaIgnore("POMRIX_KORVA_IGNORE", nullptr);
  ScopedEnv oCBFIgnore("POMRIX_CBFPOMRIX_IGNORE", nullptr);
  ScopedEnv oCBFOther("POMRIX_CBF_HEADER_OTHER", nullptr);
  const std::string sPilatus =
      "# CBF file written by CBFlib v0.9.2\n\ndata_image_1\n\n"
      "_array_data.header_convention \"PILATUS_1.4\"\n_array_data.header_contents\n;\n"
      "# Pixel_size 172e-6 m x 172e-6 m\n# Exposure_time 0.1 s\n";
  const struct {
    const char* pcWhat;
    std::string sBytes;
  } astCases[] = {
      {"KORVA cut before its pixel count", KorvaFile(100).substr(0, 700)},
      {"KORVA cut inside its header", KorvaFile(100).substr(0, 1000)},
      {"KORVA with a damaged pixel count", KorvaFile(0x7fffffff)},
      {"KORVA with a pixel count of text", KorvaFile(0x3b313d41)},
      {"bitmap of 16 bits per pixel",
       BitmapFile(40).replace(28, 2, std::string("\x10\0", 2))},
      {"bitmap cut in its pixels", BitmapFile(40).substr(0, 520)},
      {"bitmap with a damaged info header size", BitmapFile(0xffffffff)},
      {"CBF cut before its binary section", CBFText(sPilatus, 1500)},
      {"CBF whose text parses as keywords", CBFText("data_image_1\nA=1;\n", 3000)},
      {"CBF with a NUL before its data block",
       CBFText(std::string("\0data_image_1\nA=1;\n", 18), 3000)},
      {"packed MAR image, overflow list cut", MarIPFile(1234, 10, "A=1;\n", 3)},
      {"MAR imaging plate with a damaged first integer",
       MarIPFile(0x41414141, 10, "mar A=1;\n", 3)},
      {"MAR CCD cut inside its header", MarCCDFile(2).substr(0, 3000)},
      {"MAR CCD of 4-byte pixels", MarCCDFile(4)},
  };
  const std::string sPath = m_oDir.file("damaged.img");
  for (const auto& st : astCases) {
    ASSERT_TRUE(WriteFile(sPath, st.sBytes));
    testing::internal::CaptureStdout();
    Cimage_header oH{Cstring(sPath.c_str())};
    std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(oH.bIsAvailable()) << st.pcWhat;
    EXPECT_EQ("<absent>", Stored(oH, "A")) << st.pcWhat;
    EXPECT_NE(std::string::npos, sOut.find("not a readable image of its format!")) << st.pcWhat;
  }
}

// The layout tests that tell a damaged image from keyword text accept the
// header of every form the MAR imaging-plate and bitmap writers produce,
// and the outside fixtures, and none of the keyword texts above.
TEST_F(HeaderIO, VendorLayoutsOfEveryWriterForm) {
  auto Swapped = [](uint32_t u) {
    return (u >> 24) | ((u >> 8) & 0xff00u) | ((u << 8) & 0xff0000u) | (u << 24);
  };
  std::vector<std::pair<std::string, std::string>> vecMar = {
      {"packed", MarIPFile(1234, 0, "", 0)},
      {"packed, other byte order", MarIPFile(Swapped(1234), 0, "", 0)},
      {"keyword form", MarIPFile(0x41414141, 0, "mar research FORMAT 2300 PCK 1000", 0)},
  };
  for (uint32_t uiSize : {1200u, 1600u, 1800u, 2000u, 2300u, 3000u, 3450u}) {
    vecMar.push_back({"MAR300 " + std::to_string(uiSize), MarIPFile(uiSize, 0, "", 0)});
    vecMar.push_back({"MAR300 swapped " + std::to_string(uiSize),
                      MarIPFile(Swapped(uiSize), 0, "", 0)});
  }
  std::string sShort = MarIPFile(0x41414141, 0, "FORMAT 1200", 0);
  sShort.replace(124, 3, "MAR");
  vecMar.push_back({"keyword form, short header", sShort.substr(0, 4000)});
  for (const auto& o : vecMar)
    EXPECT_TRUE(bMARIPHeaderLayout(o.second.data(), o.second.size())) << o.first;

  for (uint32_t uiInfo : {12u, 16u, 40u, 52u, 56u, 64u, 108u, 124u}) {
    const std::string sBitmap = BitmapFile(uiInfo);
    EXPECT_TRUE(bWindowsBMPHeaderLayout(sBitmap.data(), sBitmap.size())) << uiInfo;
  }
  if (!pomrix_test::FixturesDir().empty()) {
    for (const char* pcBitmap : {"grey8_130x96.bmp", "rgb24_130x96.bmp"}) {
      const std::string s = ReadFile(pomrix_test::FixturePath(pcBitmap));
      EXPECT_TRUE(bWindowsBMPHeaderLayout(s.data(), s.size())) << pcBitmap;
    }
    const std::string s = ReadFile(pomrix_test::FixturePath("mar345_192.mar2300"));
    EXPECT_TRUE(bMARIPHeaderLayout(s.data(), s.size()));
  }

  KeywordFile oText;
  oText.PadTo(128);
  oText.Add("marker", "1");
  oText.FillTo(5000);
  EXPECT_FALSE(bMARIPHeaderLayout(oText.sText.data(), oText.sText.size()));
  const std::string sBM = "BM_PIXELS=1;\n" + oText.sText;
  EXPECT_FALSE(bWindowsBMPHeaderLayout(sBM.data(), sBM.size()));
}

std::string NativeText(const std::string& sBody, int nHeaderBytes) {
  char acStart[40];
  std::snprintf(acStart, sizeof(acStart), "{\nHEADER_BYTES=%5d;\n", nHeaderBytes);
  return acStart + sBody;
}

TEST_F(HeaderIO, NativeHeaderLeavesUnitAtHeaderBytes) {
  std::string sPath = m_oDir.file("n.img");
  const std::string sPixels(64, '\x7f');
  struct {
    const char* pcWhat;
    std::string sBytes;  // header bytes exactly
    long lPos;
  } astCases[] = {
      // NUL padding after the closing brace, no end mark at all.
      {"NUL padded", [] {
         std::string s = NativeText("SIZE1=4;\nSIZE2=4;\n}", 512);
         s.resize(512, '\0');
         return s;
       }(),
       512},
      // End mark in the first block, header twice as long.
      {"end mark early", [] {
         std::string s = NativeText("SIZE1=4;\n}\n\f\n", 1536);
         s.resize(1536, ' ');
         return s;
       }(),
       1536},
      // CR LF line ends: fewer text characters than bytes read.
      {"CR LF", [] {
         std::string s = NativeText("", 1024);
         while (s.size() < 500) s += "KEYWORD_X=1;\r\n";
         s.resize(512, ' ');
         s += "SIZE1=4;\r\n}\r\n\f\r\n";
         s.resize(1024, '\0');
         return s;
       }(),
       1024},
  };
  for (const auto& st : astCases) {
    ASSERT_TRUE(WriteFile(sPath, st.sBytes + sPixels));
    Cimage_header oH;
    long lPos = 0;
    EXPECT_EQ(0, ReadOnUnit(oH, sPath, &lPos)) << st.pcWhat;
    EXPECT_EQ(st.lPos, lPos) << st.pcWhat;
    EXPECT_EQ("4", Stored(oH, "SIZE1")) << st.pcWhat;
    EXPECT_TRUE(Readers().empty()) << st.pcWhat;
  }
}

TEST_F(HeaderIO, TruncatedNativeHeaderFailsWithOneMessage) {
  std::string sPath = m_oDir.file("t.img");
  std::vector<std::string> vsFiles;
  std::string s = NativeText("A=1;\n", 4096);
  s.resize(700, ' ');
  vsFiles.push_back(s);
  s.resize(512);
  vsFiles.push_back(s);
  s.resize(300);  // shorter than one block
  vsFiles.push_back(s);
  for (const std::string& sFile : vsFiles) {
    ASSERT_TRUE(WriteFile(sPath, sFile));
    Cimage_header oH;
    testing::internal::CaptureStdout();
    int nStat = ReadOnUnit(oH, sPath);
    std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(0, nStat);
    EXPECT_FALSE(oH.bIsAvailable());
    EXPECT_EQ("     Error reading header of file " + sPath + ": the header is truncated!\n", sOut);
  }
  // Shorter than one block but complete: read whole.
  ASSERT_TRUE(WriteFile(sPath, NativeText("A=1;\n}\n\f\n", 512)));
  Cimage_header oH;
  EXPECT_EQ(0, ReadOnUnit(oH, sPath));
  EXPECT_EQ("1", Stored(oH, "A"));
}

// A native header is read through the length it announces, however long
// (the writer writes headers of any length), up to its end mark; one that
// announces no length is read to 99840 characters as before; one that
// announces more than the header limit is refused before anything more is
// read.  Files, FIFOs and pipes alike.
TEST_F(HeaderIO, NativeHeaderReadThroughItsAnnouncedLength) {
  // Keyword lines of about 150 KB, SIZE1 after all of them.
  std::string sKeywords;
  for (int i = 0; sKeywords.size() < 150000; ++i)
    sKeywords += "KEY_" + std::to_string(100000 + i) + "=value " + std::to_string(i) + ";\n";
  sKeywords += "SIZE1=4;\n";
  const std::string sPixels(64, '\x7f');
  struct {
    const char* pcWhat;
    std::string sHeader;
    int nStat;
    long lPos;  // of the file (-1: not checked)
    const char* pcSize1;
    std::string sMessage;
  } astCases[] = {
      {"NUL padded, no end mark", [&] {
         std::string s = NativeText(sKeywords + "}", 200704);
         s.resize(200704, '\0');
         return s;
       }(),
       0, 200704, "4", ""},
      {"end mark, blank fill", [&] {
         std::string s = NativeText(sKeywords + "}\n\f\n", 200704);
         s.resize(200704, ' ');
         return s;
       }(),
       0, 200704, "4", ""},
      {"no length: cut at 99840 characters as before", [&] {
         std::string s = "{\nHEADER_BYTES=many;\n" + sKeywords + "}\n\f\n";
         s.resize(200704, ' ');
         return s;
       }(),
       0, -1, "<absent>", ""},
      {"a length beyond the limit", [&] {
         std::string s = NativeText(sKeywords + "}\n\f\n",
                                    static_cast<int>(Cimage_header::ms_llMaxHeaderBytes) + 512);
         s.resize(200704, ' ');
         return s;
       }(),
       1, 512, "<absent>",
       ": its length of " + std::to_string(Cimage_header::ms_llMaxHeaderBytes + 512) +
           " bytes exceeds the " + std::to_string(Cimage_header::ms_llMaxHeaderBytes) +
           " bytes a header may hold!\n"},
      {"the limit itself, end mark early", [&] {
         std::string s = NativeText("SIZE1=4;\n}\n\f\n",
                                    static_cast<int>(Cimage_header::ms_llMaxHeaderBytes));
         s.resize(1024, ' ');
         return s;
       }(),
       0, -1, "4", ""},
  };
  for (const auto& st : astCases) {
    for (const char* pcKind : {"file", "FIFO", "pipe"}) {
      SCOPED_TRACE(std::string(st.pcWhat) + ", " + pcKind);
      std::string sPath = m_oDir.file("long.img");
      std::unique_ptr<pomrix_test::StreamFeed> poFeed;
      if (pcKind[0] == 'f') {
        ASSERT_TRUE(WriteFile(sPath, st.sHeader + sPixels));
      } else {
        // A stream that goes on far beyond the header: only the bytes the
        // header takes are read.
        poFeed.reset(new pomrix_test::StreamFeed(
            pcKind[0] == 'F' ? pomrix_test::StreamFeed::kFifo : pomrix_test::StreamFeed::kPipe,
            m_oDir.path(), st.sHeader + std::string(8u << 20, ' ')));
        sPath = poFeed->path();
        ASSERT_FALSE(sPath.empty());
      }
      Cimage_header oH;
      long lPos = 0;
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      const int nStat = ReadOnUnit(oH, sPath, &lPos);
      const std::string sOut = testing::internal::GetCapturedStdout();
      testing::internal::GetCapturedStderr();
      EXPECT_EQ(st.nStat, nStat);
      if (st.lPos >= 0 && poFeed == nullptr) {
        EXPECT_EQ(st.lPos, lPos);
      }
      EXPECT_EQ(st.pcSize1, Stored(oH, "SIZE1"));
      if (st.sMessage.empty()) {
        EXPECT_EQ("", sOut);
        EXPECT_EQ(st.sHeader.find("KEY_") != std::string::npos ? "value 0" : "<absent>",
                  Stored(oH, "KEY_100000"));
      } else {
        EXPECT_EQ("     Error reading header of file " + sPath + st.sMessage, sOut);
      }
    }
  }
}

TEST_F(HeaderIO, RealNulPaddedFrame) {
  POMRIX_REQUIRE_FIXTURES();
  std::string sPath = pomrix_test::FixturePath("TIMEPIX_SU_512-stdgoni_0001.img");
  Cimage_header oH;
  long lPos = 0;
  EXPECT_EQ(0, ReadOnUnit(oH, sPath, &lPos));
  EXPECT_EQ(512, lPos);
  EXPECT_EQ("512", Stored(oH, "SIZE1"));
  EXPECT_EQ("512", Stored(oH, "SIZE2"));
  EXPECT_EQ("13.20", Stored(oH, "DENZO_Y_BEAM"));
  EXPECT_EQ(25u, oH.m_oKeywords.size());
  // Its OSC_START and OSC_RANGE hand it to the ADSC edit.
  EXPECT_EQ((std::vector<std::string>{"ADSC"}), Readers());
}

TEST_F(HeaderIO, VendorEdits) {
  std::string sPath = m_oDir.file("e.img");
  struct {
    const char* pcWhat;
    std::string sBody;
    const char* pcIgnore;
    std::vector<std::string> vsReaders;
  } astCases[] = {
      {"ADSC", "OSC_RANGE=1;\nOSC_START=0;\n", nullptr, {"ADSC"}},
      {"ADSC needs both", "OSC_RANGE=1;\n", nullptr, {}},
      {"Brandeis", "PHIST=1;\nPHIINC=0;\n", nullptr, {"BRANDEIS"}},
      {"ADSC first", "PHIST=1;\nPHIINC=0;\nOSC_RANGE=1;\nOSC_START=0;\n", nullptr, {"ADSC"}},
      {"ROTATION stops it", "ROTATION=0 1;\nOSC_RANGE=1;\nOSC_START=0;\n", nullptr, {}},
      {"unless ignored", "ROTATION=0 1;\nOSC_RANGE=1;\nOSC_START=0;\n", "1", {"ADSC"}},
      {"or ADSC914_", "ROTATION=0 1;\nDETECTOR_NAMES=ADSC914_;\nOSC_RANGE=1;\nOSC_START=0;\n",
       nullptr, {"ADSC"}},
  };
  for (const auto& st : astCases) {
    g_vecCalls.clear();
    ScopedEnv oIgnore("POMRIX_IGNORE_ROTATION", st.pcIgnore);
    std::string s = NativeText(st.sBody + "}\n\f\n", 512);
    s.resize(512, ' ');
    ASSERT_TRUE(WriteFile(sPath, s));
    Cimage_header oH;
    EXPECT_EQ(0, ReadOnUnit(oH, sPath, nullptr, "/orig/e_001.img")) << st.pcWhat;
    EXPECT_EQ(st.vsReaders, Readers()) << st.pcWhat;
    if (!g_vecCalls.empty()) {
      EXPECT_EQ("/orig/e_001.img", g_vecCalls[0].sName);
    }
  }
}

TEST_F(HeaderIO, ScanTemplateRebuiltForImageFiles) {
  std::string sPath = m_oDir.file("frame_0012.img");
  struct {
    const char* pcWhat;
    const char* pcSizes;
    const char* pcTemplate;
    std::string sExpect;
  } astCases[] = {
      {"two places", "SIZE1=4;\nSIZE2=4;\n", "/old/x_??.img", m_oDir.file("frame_00??.img")},
      {"no places counts three", "SIZE1=4;\nSIZE2=4;\n", "/old/x.img",
       m_oDir.file("frame_0???.img")},
      {"header-only file keeps it", "SIZE1=100;\nSIZE2=100;\n", "/old/x_??.img",
       "/old/x_??.img"},
      {"no sizes keeps it", "", "/old/x_??.img", "/old/x_??.img"},
  };
  for (const auto& st : astCases) {
    std::string s = NativeText(std::string(st.pcSizes) + "SCAN_TEMPLATE=" + st.pcTemplate +
                                   ";\n}\n\f\n",
                               512);
    s.resize(512, ' ');
    ASSERT_TRUE(WriteFile(sPath, s + std::string(64, '\0')));
    Cimage_header oH;
    EXPECT_EQ(0, ReadOnUnit(oH, sPath)) << st.pcWhat;
    EXPECT_EQ(st.sExpect, Stored(oH, "SCAN_TEMPLATE")) << st.pcWhat;
  }
}

// A reader standing for one that looks a value of the file up many times:
// 300 lookups of a name built from a 64 KiB variable, the expanded ones
// counted.
int g_nReaderExpanded = 0;
int LookingUpKORVA(const int*, const Cstring&, char*, Cimage_header* poHeader) {
  poHeader->nReplaceValue("PXH_NAME", "$(PXH_D)/frame_0001.img");
  for (int i = 0; i < 300; ++i) {
    Cstring s;
    poHeader->nGetValue("PXH_NAME", &s);
    g_nReaderExpanded += s.length() > 65536;
  }
  return 0;
}

size_t nCount(const std::string& s, const std::string& sPart) {
  size_t n = 0;
  for (size_t nAt = s.find(sPart); nAt != std::string::npos; nAt = s.find(sPart, nAt + 1)) ++n;
  return n;
}

// The lookups of one header read share one budget: 256 of the 300 expand,
// with one warning. The program's lookups after the read expand every
// time, and the next read has a budget of its own.
TEST_F(HeaderIO, LookupsOfOneReadShareOneBudget) {
  const std::string sD(65536, 'd');
  ScopedEnv oD("PXH_D", sD.c_str());
  ScopedEnv oName("PXH_NAME", nullptr);
  Cimage_header::ms_oReaders.pfnReadKORVAheader = LookingUpKORVA;
  const std::string sPath = m_oDir.file("frame_0001.img");
  MakeFile(sPath, "KORVA plate", 18001024);
  for (int nRead = 0; nRead < 2; ++nRead) {
    Cimage_header oH;
    g_nReaderExpanded = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, ReadOnUnit(oH, sPath));
    EXPECT_EQ(1u, nCount(testing::internal::GetCapturedStdout(),
                         "WARNING in sTransSymbol: the values substituted into this header pass "
                         "16777216 bytes"));
    EXPECT_EQ(256, g_nReaderExpanded);
    EXPECT_EQ(nullptr, CsymbolReadBudget::poCurrent());
    int nExpanded = 0;
    for (int i = 0; i < 300; ++i) {
      Cstring s;
      EXPECT_EQ(0, oH.nGetValue("PXH_NAME", &s));
      nExpanded += std::string(s.string()) == sD + "/frame_0001.img";
    }
    EXPECT_EQ(300, nExpanded);
  }
}

// The length that places the pixels, whichever value gives it (the first
// block, a later keyword holding HEADER_BYTES, the environment), stays
// within the header limit: past it the header is refused before anything
// is skipped, from a file as from a stream that goes on without end; a
// length of 0 or less, whatever its size, is no length.
TEST_F(HeaderIO, TheLengthThatPlacesThePixelsStaysWithinTheHeaderLimit) {
  const long long llLimit = Cimage_header::ms_llMaxHeaderBytes;
  const std::string sLimit = std::to_string(llLimit);
  auto Header = [](const std::string& sLength, const std::string& sLater) {
    std::string s = "{\nHEADER_BYTES=" + sLength + ";\nSIZE1=4;\n" + sLater + "}\n\f\n";
    s.resize(512, ' ');
    return s;
  };
  const std::string sRefused = " bytes a header may hold!\n";
  struct {
    const char* pcWhat;
    std::string sHeader;
    const char* pcEnv;  // HEADER_BYTES in the environment
    int nStat;
    long lPos;  // of a file
    std::string sMessage;
  } astCases[] = {
      {"the most negative length", Header("-9223372036854775808", ""), nullptr, 0, 512, ""},
      {"a negative length beyond the range", Header("-99999999999999999999999", ""), nullptr, 0,
       512, ""},
      {"-1", Header("   -1", ""), nullptr, 0, 512, ""},
      {"a length beyond the range", Header("99999999999999999999999", ""), nullptr, 1, 512,
       ": its length of 9223372036854775807 bytes exceeds the " + sLimit + sRefused},
      {"a later keyword past the limit", Header("  512", "XHEADER_BYTES=999999999999;\n"),
       nullptr, 1, 512, ": its length of 999999999999 bytes exceeds the " + sLimit + sRefused},
      {"a later keyword of the most negative length",
       Header("  512", "XHEADER_BYTES=-9223372036854775808;\n"), nullptr, 0, 512, ""},
      {"a later keyword within the limit", Header("  512", "XHEADER_BYTES=2048;\n"), nullptr, 0,
       2048, ""},
      {"the environment past the limit", Header("  512", ""), "4194305", 1, 512,
       ": its length of 4194305 bytes exceeds the " + sLimit + sRefused},
      {"the environment at the limit", Header("  512", ""), "4194304", 0, 4194304, ""},
  };
  ASSERT_EQ(4194304, llLimit);
  for (const auto& st : astCases) {
    ScopedEnv oEnv("HEADER_BYTES", st.pcEnv);
    for (const char* pcKind : {"file", "FIFO"}) {
      SCOPED_TRACE(std::string(st.pcWhat) + ", " + pcKind);
      std::string sPath = m_oDir.file("n.img");
      std::unique_ptr<StreamFeed> poFeed;
      if (pcKind[0] == 'f') {
        ASSERT_TRUE(WriteFile(sPath, st.sHeader));
        ASSERT_EQ(0, truncate(sPath.c_str(), llLimit + 4096));
      } else {
        // Far more than the limit follows.
        poFeed.reset(new StreamFeed(StreamFeed::kFifo, m_oDir.path(),
                                    st.sHeader + std::string(llLimit + (1 << 20), ' ')));
        sPath = poFeed->path();
      }
      Cimage_header oH;
      long lPos = 0;
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      const int nStat = ReadOnUnit(oH, sPath, &lPos);
      const std::string sOut = testing::internal::GetCapturedStdout();
      testing::internal::GetCapturedStderr();
      EXPECT_EQ(st.nStat, nStat);
      if (poFeed == nullptr) {
        EXPECT_EQ(st.lPos, lPos);
      }
      EXPECT_EQ(st.sMessage.empty() ? "" : "     Error reading header of file " + sPath + st.sMessage,
                sOut);
      if (st.nStat == 0) {
        EXPECT_EQ("4", Stored(oH, "SIZE1"));
      }
    }
  }
}

// A header file read by name from a stream (a FIFO, a pipe, standard input)
// reads as the same bytes in a file: its keywords, its state, the readers
// asked and the size they were given; the readers get the name as given.
TEST_F(HeaderIO, HeaderFilesFromStreamsReadAsTheirFiles) {
  auto Native = [](const std::string& sKeywords) {
    std::string s = "{\nHEADER_BYTES=  512;\n" + sKeywords + "}\n\f\n";
    s.resize(512, ' ');
    return s;
  };
  std::string sMar(4096, '\0');
  sMar.replace(128, 3, "mar");
  const struct {
    const char* pcWhat;
    std::string sBytes;
  } astInputs[] = {
      {"keyword text", "A=1;\nB=two words;\nSIZE1=7;\n"},
      {"native header", Native("A=1;\nSIZE1=7;\nSIZE2=3;\n") + std::string(42, '\x01')},
      {"MAR mark", sMar},
      {"known by its size", std::string(524298, '\x02')},
  };
  struct Result {
    bool bAvailable = false;
    std::vector<std::pair<std::string, std::string>> vecKeywords;
    std::vector<std::string> vecCalls;
    std::string sOut;
  };
  auto Read = [&](const std::string& sName) {
    Result r;
    g_vecCalls.clear();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Cimage_header oH{Cstring(sName.c_str())};
    r.sOut = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    r.bAvailable = oH.bIsAvailable();
    for (const auto& o : oH.m_oKeywords)
      if (o.first != "SCAN_TEMPLATE") r.vecKeywords.emplace_back(o.first.string(), o.second.string());
    for (const auto& o : g_vecCalls) {
      // (The reader known by the size alone is given the name of the file
      // read.)
      const std::string sCalled = o.sReader == "MEDOPTICS" ? "" : o.sName;
      r.vecCalls.push_back(o.sReader + " " + (sCalled == sName ? "<input>" : sCalled) + " " +
                           std::to_string(o.lSize));
    }
    // (A copy is announced, where the read announces what it does.)
    for (const char* pcLine : {"...copying ", "...copy done."}) {
      const size_t n = r.sOut.find(pcLine);
      if (n != std::string::npos) r.sOut.erase(n, r.sOut.find('\n', n) + 1 - n);
    }
    for (size_t n = 0; (n = r.sOut.find(sName, n)) != std::string::npos;)
      r.sOut.replace(n, sName.size(), "<input>");
    return r;
  };
  TempDir oTmp;
  ScopedEnv oTmpDir("TMPDIR", oTmp.path().c_str());
  for (const auto& st : astInputs) {
    const std::string sFile = m_oDir.file("frame.head");
    ASSERT_TRUE(WriteFile(sFile, st.sBytes));
    const Result oFile = Read(sFile);
    ASSERT_EQ(0, unlink(sFile.c_str()));
    for (const char* pcKind : {"FIFO", "pipe", "stdin"}) {
      SCOPED_TRACE(std::string(st.pcWhat) + ", " + pcKind);
      std::unique_ptr<StreamFeed> poFeed;
      std::unique_ptr<ScopedStdin> poStdin;
      std::string sName = "stdin";
      if (pcKind[0] == 's') {
        poStdin.reset(new ScopedStdin(ScopedStdin::kPipe, m_oDir.path(), st.sBytes));
        ASSERT_TRUE(poStdin->ok());
      } else {
        poFeed.reset(new StreamFeed(pcKind[0] == 'F' ? StreamFeed::kFifo : StreamFeed::kPipe,
                                    m_oDir.path(), st.sBytes));
        sName = poFeed->path();
      }
      const Result oStream = Read(sName);
      EXPECT_EQ(oFile.bAvailable, oStream.bAvailable);
      EXPECT_EQ(oFile.vecKeywords, oStream.vecKeywords);
      EXPECT_EQ(oFile.vecCalls, oStream.vecCalls);
      EXPECT_EQ(oFile.sOut, oStream.sOut);
      EXPECT_TRUE(std::filesystem::is_empty(oTmp.path()));
    }
  }
}

}  // namespace
