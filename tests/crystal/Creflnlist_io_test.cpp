// Reflection files: text and binary round trips, header layout, other byte
// orders and VAX floats, partial reads, counts, backups, writes through the
// caller's streams, files of the previous writer and damaged files.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Ccrystal.h"
#include "Creflnlist.h"
#include "pomrixsys.h"
#include "test_support.h"

using pomrix_test::ReadFile;
using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;
using pomrix_test::WriteFile;

namespace {

class ReflnFileTest : public ::testing::Test {
 protected:
  ScopedEnv m_oBinary{"POMRIX_REFLN_BINARY", nullptr};
  ScopedEnv m_oNoLog{"POMRIX_REFLN_NOLOG", nullptr};
  ScopedEnv m_oOverwrite{"POMRIX_OVERWRITE", nullptr};
  ScopedEnv m_oVersioning{"POMRIX_FILE_VERSIONING", nullptr};
  TempDir m_oDir;

  // A list of n reflections h = i, k = -i, l = 2i, intensity 10 i + 0.5,
  // sigma i + 0.25; with bExtra also "fBackground" (i / 4) and "sBatch".
  static void Fill(Creflnlist& oList, int n, bool bExtra) {
    if (bExtra) {
      oList.nExpandGetField("fBackground");
      oList.nExpandGetField("sBatch");
    }
    for (int i = 0; i < n; i++) {
      Crefln o(&oList, i, -i, 2 * i);
      o.vSetIntensity(10.0f * i + 0.5f);
      o.vSetSigmaI(i + 0.25f);
      if (bExtra) {
        o.vSetField(2, i / 4.0f);
        o.vSetField(0, (std::string("b") + std::to_string(i)).c_str());
      }
      oList.nInsert(&o);
    }
  }
  static void ExpectSame(const Creflnlist& oA, const Creflnlist& oB) {
    ASSERT_EQ(oA.nGetNumReflns(), oB.nGetNumReflns());
    ASSERT_EQ(oA.m_nIntReflnFields, oB.m_nIntReflnFields);
    ASSERT_EQ(oA.m_nFloatReflnFields, oB.m_nFloatReflnFields);
    ASSERT_EQ(oA.m_nCstringReflnFields, oB.m_nCstringReflnFields);
    for (int i = 0; i < oA.nGetNumReflns(); i++) {
      for (int f = 0; f < oA.m_nIntReflnFields; f++) EXPECT_EQ(oA[i].nGetField(f), oB[i].nGetField(f));
      for (int f = 0; f < oA.m_nFloatReflnFields; f++)
        EXPECT_EQ(oA[i].fGetField(f), oB[i].fGetField(f));
      for (int f = 0; f < oA.m_nCstringReflnFields; f++)
        EXPECT_STREQ(oA[i].pcGetField(f), oB[i].pcGetField(f));
    }
  }
  std::string Write(Creflnlist& oList, const std::string& sName, eReflnoutput eMode) {
    std::string sPath = m_oDir.file(sName);
    oList.eSetWriteBinary(eMode);
    oList.vSetOverwrite(true);
    testing::internal::CaptureStdout();
    int nStat = oList.nWrite(sPath.c_str());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, nStat);
    return sPath;
  }
  // Puts a crystal (cell 40, 50, 60) into the header of the file sPath.
  static int UpdateCrystal(const std::string& sPath) {
    Ccrystal oCrystal;
    oCrystal.vSetCell(40.0, 50.0, 60.0, 90.0, 90.0, 90.0);
    Creflnlist oUpd;
    Cstring sName(sPath.c_str());
    testing::internal::CaptureStdout();
    int nStat = oUpd.nUpdateCrystal(sName, &oCrystal, nullptr);
    testing::internal::GetCapturedStdout();
    return nStat;
  }
  static int Read(Creflnlist& oList, const std::string& sPath, int nMax = -1, int nFirst = 0,
                  bool bIgnore = false, std::string* psOut = nullptr) {
    testing::internal::CaptureStdout();
    int nStat = oList.nRead(sPath.c_str(), nMax, nFirst, bIgnore);
    std::string sOut = testing::internal::GetCapturedStdout();
    if (psOut) *psOut = sOut;
    return nStat;
  }
};

const char s_acStdNames[] = "nH\nnK\nnL\nfIntensity\nfSigmaI\n";

uint32_t Swap(uint32_t u) {
  return (u >> 24) | ((u >> 8) & 0xFF00u) | ((u << 8) & 0xFF0000u) | (u << 24);
}
void SwapWordAt(std::string& s, size_t nPos) {
  uint32_t u;
  std::memcpy(&u, &s[nPos], 4);
  u = Swap(u);
  std::memcpy(&s[nPos], &u, 4);
}
// The VAX F-floating word of an IEEE single stored in little-endian bytes
// b0 b1 b2 b3: bytes b2, b3 + 1, b0, b1 (exponent bias 2 higher).
void VaxWordAt(std::string& s, size_t nPos) {
  unsigned char ab[4];
  std::memcpy(ab, &s[nPos], 4);
  unsigned char am[4] = {ab[2], static_cast<unsigned char>(ab[3] + 1), ab[0], ab[1]};
  std::memcpy(&s[nPos], am, 4);
}

}  // namespace

TEST_F(ReflnFileTest, TextHeaderAndRoundTrip) {
  Creflnlist oList;
  Fill(oList, 10, false);
  std::string sPath = Write(oList, "plain.ref", eReflnoutput_text);
  std::string sText = ReadFile(sPath);
  EXPECT_EQ(std::string("3 2 0\n") + s_acStdNames + "     0     0     0 0.500000 0.250000\n",
            sText.substr(0, 6 + sizeof(s_acStdNames) - 1 + 37));
  Creflnlist oBack;
  EXPECT_EQ(0, Read(oBack, sPath));
  ExpectSame(oList, oBack);
  EXPECT_EQ(eReflnoutput_text, oBack.m_eWriteBinary);
  EXPECT_EQ(6, oBack.m_nBytesOrLinesReadInHeader);

  // An embedded header of two lines; a text without its last line end gets one.
  oList.m_sEmbeddedHeader = "CRYSTAL_X=1;\nSOURCE_Y=2;";
  Fill(oList, 0, true);
  sPath = Write(oList, "header.ref", eReflnoutput_text);
  sText = ReadFile(sPath);
  EXPECT_EQ("3 3 1 2\nCRYSTAL_X=1;\nSOURCE_Y=2;\nnH\n", sText.substr(0, 36));
  Creflnlist oBack2;
  EXPECT_EQ(0, Read(oBack2, sPath));
  EXPECT_EQ("CRYSTAL_X=1;\nSOURCE_Y=2;\n", oBack2.m_sEmbeddedHeader);
  EXPECT_EQ(0, oBack2.m_nFI_sBatch);
  // The string field added after the reflections were made is empty: it is
  // written as "?" so that the line still has one token per field.
  ASSERT_EQ(10, oBack2.nGetNumReflns());
  EXPECT_STREQ("?", oBack2[9].pcGetField(0));
  EXPECT_EQ(9, oBack2[9].nGetH());
  EXPECT_EQ(0.0f, oBack2[9].fGetField(2));
}

TEST_F(ReflnFileTest, BinaryLayoutAndRoundTrip) {
  Creflnlist oList;
  Fill(oList, 10, false);
  oList.m_sEmbeddedHeader = "CRYSTAL_X=1;\n";
  std::string sPath = Write(oList, "plain.bin", eReflnoutput_binary);
  std::string s = ReadFile(sPath);
  std::string sText = std::string("3 2 0\n") + s_acStdNames + "\n\n";
  ASSERT_EQ(sText, s.substr(0, sText.size()));
  EXPECT_EQ(0, std::memcmp(&s[sText.size()], tagBinary_Ref_Header::ms_pcId, 15));
  tagBinary_Ref_Header oH;
  std::memcpy(&oH, &s[sText.size() + 15], 64);
  EXPECT_EQ(4, oH.cSizeFloat);
  EXPECT_EQ(4, oH.cSizeInt);
  EXPECT_EQ(0, oH.nVersion);
  EXPECT_EQ(10, oH.nNumRefs);
  EXPECT_EQ(100, oH.nMaxString);
  EXPECT_EQ(3, oH.a3nFields[0]);
  EXPECT_EQ(2, oH.a3nFields[1]);
  EXPECT_EQ(0, oH.a3nFields[2]);
  uint32_t uCode;
  std::memcpy(&uCode, oH.a16cSampleFloat, 4);
  EXPECT_EQ(0x449A4666u, uCode);
  EXPECT_EQ(1234, oH.a16cSampleInt[0] + 256 * oH.a16cSampleInt[1]);
  size_t nExtra = sText.size() + 15 + 64;
  std::string sLog(&s[nExtra]);
  EXPECT_EQ(0u, sLog.find("0 FIELDS "));
  EXPECT_EQ(static_cast<int>(sLog.size() + 1 + 13 + 1), oH.nExtraSize);
  EXPECT_EQ("CRYSTAL_X=1;\n", std::string(&s[nExtra + sLog.size() + 1]));
  EXPECT_EQ(nExtra + oH.nExtraSize + 10 * 20, s.size());

  Creflnlist oBack;
  EXPECT_EQ(0, Read(oBack, sPath));
  ExpectSame(oList, oBack);
  EXPECT_EQ(eReflnoutput_binary, oBack.m_eWriteBinary);
  EXPECT_EQ(static_cast<int>(nExtra + oH.nExtraSize), oBack.m_nBytesOrLinesReadInHeader);
  EXPECT_EQ("CRYSTAL_X=1;\n", oBack.m_sEmbeddedHeader);
  EXPECT_EQ(sLog, std::string(oBack.m_sChildLog.string()));

  // Strings: each with its NUL and padding to a multiple of 4 bytes.
  Creflnlist oStr;
  Fill(oStr, 12, true);
  sPath = Write(oStr, "strings.bin", eReflnoutput_binary);
  Creflnlist oBackStr;
  EXPECT_EQ(0, Read(oBackStr, sPath));
  ExpectSame(oStr, oBackStr);
  EXPECT_EQ(1, oBackStr.m_nFI_sBatch == 0 ? 1 : 0);
}

TEST_F(ReflnFileTest, OtherByteOrderAndVaxFloats) {
  Creflnlist oList;
  Fill(oList, 10, false);
  oList.nSetWriteLog(eLogoutput_nolog);
  std::string sPath = Write(oList, "native.bin", eReflnoutput_binary);
  const std::string sNative = ReadFile(sPath);
  const size_t nHeader = 6 + sizeof(s_acStdNames) - 1 + 2 + 15;
  tagBinary_Ref_Header oH;
  std::memcpy(&oH, &sNative[nHeader], 64);
  const size_t nRecords = nHeader + 64 + oH.nExtraSize;

  std::string sSwapped = sNative;
  for (size_t nPos : {4, 8, 12, 16, 20, 24, 28, 32, 48}) SwapWordAt(sSwapped, nHeader + nPos);
  for (size_t nPos = nRecords; nPos < sSwapped.size(); nPos += 4) SwapWordAt(sSwapped, nPos);
  std::string sVax = sNative;
  VaxWordAt(sVax, nHeader + 32);
  for (size_t r = 0; r < 10; r++) {
    VaxWordAt(sVax, nRecords + 20 * r + 12);
    VaxWordAt(sVax, nRecords + 20 * r + 16);
  }
  struct Case {
    const char* pcName;
    const std::string* ps;
  } acCases[] = {{"swapped.bin", &sSwapped}, {"vax.bin", &sVax}};
  for (const Case& c : acCases) {
    std::string sFile = m_oDir.file(c.pcName);
    ASSERT_TRUE(WriteFile(sFile, *c.ps));
    Creflnlist oBack;
    EXPECT_EQ(0, Read(oBack, sFile)) << c.pcName;
    ExpectSame(oList, oBack);
  }
  EXPECT_TRUE(tagBinary_Ref_Header::ms_bVax2IEEE);
  EXPECT_FALSE(tagBinary_Ref_Header::ms_bSwapLong);
}

TEST_F(ReflnFileTest, PartialReadsAndCounts) {
  Creflnlist oList;
  Fill(oList, 10, true);
  for (eReflnoutput eMode : {eReflnoutput_text, eReflnoutput_binary}) {
    std::string sPath = Write(oList, eMode == eReflnoutput_text ? "p.ref" : "p.bin", eMode);
    Creflnlist oPart;
    EXPECT_EQ(0, Read(oPart, sPath, 2, 3));
    ASSERT_EQ(2, oPart.nGetNumReflns());
    EXPECT_EQ(3, oPart[0].nGetH());
    EXPECT_EQ(4, oPart[1].nGetH());
    EXPECT_STREQ("b4", oPart[1].pcGetField(0));
    testing::internal::CaptureStdout();
    EXPECT_EQ(10, oList.nGetNumReflns(sPath.c_str()));
    testing::internal::GetCapturedStdout();
    // Only the header.
    Creflnlist oHead;
    EXPECT_EQ(0, Read(oHead, sPath, 0, 0));
    EXPECT_EQ(0, oHead.nGetNumReflns());
    EXPECT_EQ(0, oHead.m_nFI_sBatch);
  }
  // A last line without its line end is read but not counted.
  std::string sPath = Write(oList, "nolf.ref", eReflnoutput_text);
  std::string s = ReadFile(sPath);
  ASSERT_TRUE(WriteFile(sPath, s.substr(0, s.size() - 1)));
  Creflnlist oBack;
  EXPECT_EQ(0, Read(oBack, sPath));
  EXPECT_EQ(10, oBack.nGetNumReflns());
  testing::internal::CaptureStdout();
  EXPECT_EQ(9, oList.nGetNumReflns(sPath.c_str()));
  EXPECT_EQ(-1, oList.nGetNumReflns(m_oDir.file("absent.ref").c_str()));
  testing::internal::GetCapturedStdout();
  // Reading into a list that holds reflections is refused.
  EXPECT_EQ(1, Read(oBack, sPath));
}

TEST_F(ReflnFileTest, SelectArrayPartialWriteAndOrder) {
  Creflnlist oList;
  Fill(oList, 10, true);
  // Leave out fSigmaI and the reflections whose mark is not 1.
  char acSelect[8] = {0, 0, 0, 0, 1, 0, 0, 1};
  for (int i = 0; i < 10; i++) oList[i].m_nSelect = (i % 3 == 0) ? 1 : 0;
  std::string sPath = m_oDir.file("sel.ref");
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, oList.nWrite(sPath.c_str(), nullptr, acSelect));
  std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, sOut.find("Number of reflections written in '"));
  Creflnlist oBack;
  EXPECT_EQ(0, Read(oBack, sPath));
  EXPECT_EQ(4, oBack.nGetNumReflns());
  EXPECT_EQ(1, oBack.m_nFloatReflnFields - 1);
  EXPECT_EQ(-1, oBack.m_nFI_fSigmaI);
  EXPECT_EQ(9, oBack[3].nGetH());

  // The partial write follows the sort index: descending h.
  oList.nExpandGetField("nOrder");
  for (int i = 0; i < 10; i++) oList[i].vSetField(3, 9 - i);
  oList.vSort(eReflnField_int_type, 3, nullptr);
  oList.m_fPercentRefToDisplay = 0.5f;
  oList.vSetOverwrite(true);
  sPath = m_oDir.file("partial.ref");
  testing::internal::CaptureStdout();
  oList.vWritePartial(sPath.c_str());
  testing::internal::GetCapturedStdout();
  Creflnlist oPart;
  EXPECT_EQ(0, Read(oPart, sPath));
  ASSERT_EQ(6, oPart.nGetNumReflns());
  EXPECT_EQ(9, oPart[0].nGetH());
  EXPECT_EQ(4, oPart[5].nGetH());
}

TEST_F(ReflnFileTest, BackupsAndFormChoice) {
  Creflnlist oList;
  Fill(oList, 10, false);
  std::string sPath = m_oDir.file("v.ref");
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, oList.nWrite(sPath.c_str()));
  EXPECT_EQ(0, oList.nWrite(sPath.c_str()));
  EXPECT_TRUE(pomrix_test::FileExists(sPath + ".1"));
  oList.vSetOverwrite(true);
  EXPECT_EQ(0, oList.nWrite(sPath.c_str()));
  EXPECT_FALSE(pomrix_test::FileExists(sPath + ".2"));
  oList.vSetOverwrite(false);
  {
    ScopedEnv oBin("POMRIX_REFLN_BINARY", "1");
    EXPECT_EQ(0, oList.nWrite(sPath.c_str()));
  }
  EXPECT_TRUE(pomrix_test::FileExists(sPath + ".2"));
  EXPECT_NE(std::string::npos, ReadFile(sPath).find("POMRIX_BIN"));
  EXPECT_EQ(2, oList.nWrite(m_oDir.file("no/such/dir.ref").c_str()));
  std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, sOut.find("ERROR in Creflnlist::nWrite opening: "));
  // A stream given by the caller: no backup, not closed.
  FILE* pF = tmpfile();
  testing::internal::CaptureStdout();
  oList.eSetWriteBinary(eReflnoutput_text);
  EXPECT_EQ(0, oList.nWrite("stream", nullptr, nullptr, pF, 2, 3));
  testing::internal::GetCapturedStdout();
  std::string sStream;
  rewind(pF);
  for (int c; (c = fgetc(pF)) != EOF;) sStream += static_cast<char>(c);
  fclose(pF);
  EXPECT_EQ(std::string("3 2 0\n") + s_acStdNames +
                "     2    -2     4 20.5000 2.25000\n     3    -3     6 30.5000 3.25000\n",
            sStream);
}

TEST_F(ReflnFileTest, DamagedTextFiles) {
  Creflnlist oList;
  Fill(oList, 10, true);
  std::string sGood = ReadFile(Write(oList, "good.ref", eReflnoutput_text));
  std::string sLastLine = sGood.substr(sGood.rfind('\n', sGood.size() - 2) + 1);
  struct Case {
    const char* pcName;
    std::string sText;
    int nStatus;
    int nReflns;
  } acCases[] = {
      {"cut in the field names", sGood.substr(0, 20), 1, 0},
      {"count line", "x 2 0\n" + sGood.substr(6), 1, 0},
      {"names missing", "3 2 9\n" + sGood.substr(6, 190), 1, 0},
      {"too many ints", "300 2 0\n" + sGood.substr(6), 1, 0},
      {"name with blank", "3 3 1\nnH\nnK\nnL\nfIntensity\nfSigma I\nfBackground\nsBatch\n" +
                              sGood.substr(sGood.find("sBatch\n") + 7), 1, 0},
      {"header lines missing", "3 3 1 900\n" + sGood.substr(6), 1, 0},
      {"cut inside a record", sGood.substr(0, sGood.size() - sLastLine.size() / 2), 3, 9},
      {"bad token", sGood.substr(0, sGood.size() - sLastLine.size()) + "  1 2 x\n", 3, 9},
  };
  for (const Case& c : acCases) {
    std::string sPath = m_oDir.file("damaged.ref");
    ASSERT_TRUE(WriteFile(sPath, c.sText));
    Creflnlist oBack;
    EXPECT_EQ(c.nStatus, Read(oBack, sPath)) << c.pcName;
    EXPECT_EQ(c.nReflns, oBack.nGetNumReflns()) << c.pcName;
  }
  // A header beyond the first 10239 bytes cannot be read (the writer
  // refuses to write one; the file is made from one with a shorter header).
  Creflnlist oLong;
  Fill(oLong, 10, false);
  std::string sHeader;
  for (int i = 0; i < 800; i++) sHeader += "KEYWORD_" + std::to_string(i) + "=1;\n";
  oLong.m_sEmbeddedHeader = sHeader.substr(0, sHeader.find("KEYWORD_100=")).c_str();
  std::string sPath = Write(oLong, "long.ref", eReflnoutput_text);
  std::string sLong = ReadFile(sPath);
  ASSERT_EQ(0u, sLong.find("3 2 0 100\n"));
  sLong = "3 2 0 800\n" + sHeader + sLong.substr(sLong.find("nH\n"));
  ASSERT_TRUE(WriteFile(sPath, sLong));
  Creflnlist oBack;
  std::string sOut;
  EXPECT_EQ(1, Read(oBack, sPath, -1, 0, false, &sOut));
  EXPECT_NE(std::string::npos, sOut.find("Could not read text header for file "));
}

TEST_F(ReflnFileTest, DamagedBinaryFiles) {
  Creflnlist oList;
  Fill(oList, 10, true);
  oList.nSetWriteLog(eLogoutput_nolog);
  const std::string sGood = ReadFile(Write(oList, "good.bin", eReflnoutput_binary));
  const size_t nHeader = sGood.find("POMRIX_BIN") + 10;
  tagBinary_Ref_Header oH;
  std::memcpy(&oH, &sGood[nHeader], 64);
  const size_t nRecords = nHeader + 64 + oH.nExtraSize;
  auto Patched = [&](size_t nOffset, int32_t nValue) {
    std::string s = sGood;
    std::memcpy(&s[nHeader + nOffset], &nValue, 4);
    return s;
  };
  struct Case {
    const char* pcName;
    std::string sBytes;
    int nStatus;
    int nReflns;
    int nCount;  // nGetNumReflns: -1 unreadable; the header's count where the data is cut
  } acCases[] = {
      {"negative count", Patched(8, -5), 1, 0, -1},
      {"negative extra size", Patched(16, -1), 1, 0, -1},
      {"huge extra size", Patched(16, 0x7FFFFFF0), 1, 0, -1},
      {"bad integer code", Patched(48, 99), 1, 0, -1},
      {"bad float code", Patched(32, 99), 1, 0, -1},
      {"bad int size", [&] {
         std::string s = sGood;
         s[nHeader + 1] = 8;
         return s;
       }(), 1, 0, -1},
      {"fields differ from the text header", Patched(28, 0), 1, 0, -1},
      {"header cut", sGood.substr(0, nHeader + 30), 1, 0, -1},
      {"cut inside a record", sGood.substr(0, sGood.size() - 7), 1, 9, 10},
      {"string without its NUL", sGood.substr(0, sGood.size() - 1), 1, 9, 10},
  };
  for (const Case& c : acCases) {
    std::string sPath = m_oDir.file("damaged.bin");
    ASSERT_TRUE(WriteFile(sPath, c.sBytes));
    Creflnlist oBack;
    EXPECT_EQ(c.nStatus, Read(oBack, sPath)) << c.pcName;
    EXPECT_EQ(c.nReflns, oBack.nGetNumReflns()) << c.pcName;
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.nCount, oBack.nGetNumReflns(sPath.c_str())) << c.pcName;
    testing::internal::GetCapturedStdout();
  }
  // The read error can be ignored; what was read stays.
  std::string sPath = m_oDir.file("cut.bin");
  ASSERT_TRUE(WriteFile(sPath, sGood.substr(0, nRecords + 3 * 20 + 5)));
  Creflnlist oBack;
  std::string sOut;
  EXPECT_EQ(0, Read(oBack, sPath, -1, 0, true, &sOut));
  EXPECT_NE(std::string::npos, sOut.find("read error ignored"));
  EXPECT_GT(oBack.nGetNumReflns(), 0);
  EXPECT_LT(oBack.nGetNumReflns(), 10);
}

namespace {

// Bit-for-bit equality, so that NaN compares equal to itself.
bool SameBits(float fA, float fB) { return std::memcmp(&fA, &fB, sizeof(float)) == 0; }

}  // namespace

// Every list the writer produces reads back whole, in both forms: lists of
// none, one, a few and many reflections, an embedded header with empty lines
// or other line ends, and values that are not finite.
TEST_F(ReflnFileTest, EveryWrittenListReadsBackWhole) {
  const float fInf = std::numeric_limits<float>::infinity();
  const float fNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* pcName;
    int nReflns;
    bool bExtra;
    const char* pcHeader;
    int nBadRefln;   // reflection given a non-finite value, or -1
    int nBadField;   // its float field
    float fBad;
  } acCases[] = {
      {"empty", 0, false, "", -1, 0, 0.0f},
      {"empty with strings and header", 0, true, "A=1;\n", -1, 0, 0.0f},
      {"one", 1, false, "", -1, 0, 0.0f},
      {"one with strings", 1, true, "", -1, 0, 0.0f},
      {"three", 3, true, "CRYSTAL_X=1;\n", -1, 0, 0.0f},
      {"many", 2000, true, "", -1, 0, 0.0f},
      {"empty header line", 3, false, "A=1;\n\nB=2;\n", -1, 0, 0.0f},
      {"header ends in empty lines", 3, false, "A=1;\n\n\n", -1, 0, 0.0f},
      {"header in CR LF lines", 3, false, "A=1;\r\n\r\nB=2;\r\n", -1, 0, 0.0f},
      {"intensity -inf", 10, false, "", 4, 0, -fInf},
      {"intensity +inf", 10, true, "", 0, 0, fInf},
      {"sigma nan", 10, false, "", 9, 1, fNaN},
      {"sigma -nan", 10, false, "", 2, 1, -fNaN},
      {"background nan", 10, true, "", 3, 2, fNaN},
  };
  for (const Case& c : acCases) {
    for (eReflnoutput eMode : {eReflnoutput_text, eReflnoutput_binary}) {
      const bool bBinary = eMode == eReflnoutput_binary;
      const std::string sWhat = std::string(c.pcName) + (bBinary ? " binary" : " text");
      Creflnlist oList;
      Fill(oList, c.nReflns, c.bExtra);
      if (c.bExtra && c.nReflns == 0) Fill(oList, 0, true);
      oList.m_sEmbeddedHeader = c.pcHeader;
      if (c.nBadRefln >= 0) oList[c.nBadRefln].vSetField(c.nBadField, c.fBad);
      std::string sPath = Write(oList, bBinary ? "t.bin" : "t.ref", eMode);
      // Written twice: the repair of the first write must not spoil the second.
      std::string sPath2 = Write(oList, bBinary ? "t2.bin" : "t2.ref", eMode);
      for (const std::string& sFile : {sPath, sPath2}) {
        Creflnlist oBack;
        std::string sOut;
        EXPECT_EQ(0, Read(oBack, sFile, -1, 0, false, &sOut)) << sWhat << "\n" << sOut;
        ASSERT_EQ(c.nReflns, oBack.nGetNumReflns()) << sWhat;
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.nReflns, oBack.nGetNumReflns(sFile.c_str())) << sWhat;
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(oList.m_nFloatReflnFields, oBack.m_nFloatReflnFields) << sWhat;
        ASSERT_EQ(oList.m_nCstringReflnFields, oBack.m_nCstringReflnFields) << sWhat;
        for (int i = 0; i < c.nReflns; i++) {
          for (int f = 0; f < 3; f++) EXPECT_EQ(oList[i].nGetField(f), oBack[i].nGetField(f)) << sWhat;
          for (int f = 0; f < oList.m_nFloatReflnFields; f++) {
            float fWant = oList[i].fGetField(f);
            float fGot = oBack[i].fGetField(f);
            if (!bBinary && i == c.nBadRefln) {
              // The text form holds the marker -9 where a value is not
              // finite; the sigma is flagged negative in memory after the
              // line was formatted, so the first file holds it unsigned.
              if (f == c.nBadField) fWant = -9.0f;
              if (f == 1 && f != c.nBadField) fGot = -std::fabs(fGot);
            }
            EXPECT_TRUE(SameBits(fWant, fGot))
                << sWhat << " reflection " << i << " field " << f << ": " << fWant << " read as "
                << fGot;
          }
          for (int f = 0; f < oList.m_nCstringReflnFields; f++)
            EXPECT_STREQ(oList[i].pcGetField(f), oBack[i].pcGetField(f)) << sWhat;
        }
        std::string sHeader = c.pcHeader;
        if (!bBinary)
          for (size_t p; (p = sHeader.find("\r\n")) != std::string::npos;) sHeader.erase(p, 1);
        EXPECT_EQ(sHeader, std::string(oBack.m_sEmbeddedHeader.string())) << sWhat;
      }
      if (c.nBadRefln >= 0 && !bBinary) {
        // The text form flags the reflection by a negative sigma, never a
        // "-nan" that no reader takes for a number.
        const float fSigma = oList[c.nBadRefln].fGetSigmaI();
        EXPECT_FALSE(std::isnan(fSigma)) << sWhat;
        EXPECT_TRUE(std::signbit(fSigma)) << sWhat;
        const std::string sText = ReadFile(sPath2);
        EXPECT_EQ(std::string::npos, sText.find("nan")) << sWhat;
        EXPECT_EQ(std::string::npos, sText.find("inf")) << sWhat;
        EXPECT_EQ(std::string::npos, sText.find("--")) << sWhat;
      }
    }
  }
}

// A crystal put into the embedded header, twin laws and reciprocal shifts
// included, comes back whole from either form of file.
TEST_F(ReflnFileTest, CrystalWithTwinLawsTravelsWithTheList) {
  Ccrystal oCrystal;
  oCrystal.vSetCell(40.0, 50.0, 60.0, 90.0, 95.0, 90.0);
  oCrystal.vSetOrientAngles(10.0, -20.0, 30.0);
  double a3dLaw[3] = {0.0, 0.0, 180.0};
  oCrystal.vSetTwinLaw(1, a3dLaw, false);
  oCrystal.m_afTwinFraction[0] = 0.3;
  double a3dShift[3] = {0.0, 0.01, -0.02};
  oCrystal.vSetRecipShift(1, a3dShift);
  ASSERT_EQ(1, oCrystal.m_nTwinLaws);
  for (eReflnoutput eMode : {eReflnoutput_text, eReflnoutput_binary}) {
    Creflnlist oList;
    Fill(oList, 5, false);
    ASSERT_EQ(0, oList.nPutCrystal(oCrystal));
    const std::string sHeader = oList.m_sEmbeddedHeader.string();
    for (const char* pc : {"CRYSTAL_NUM_TWIN_LAWS=", "CRYSTAL_TWINLAWS=", "CRYSTAL_TWINFRACTION=",
                           "CRYSTAL_RECIP_SHIFT="})
      EXPECT_NE(std::string::npos, sHeader.find(pc)) << pc;
    std::string sPath = Write(oList, eMode == eReflnoutput_binary ? "c.bin" : "c.ref", eMode);
    Creflnlist oBack;
    ASSERT_EQ(0, Read(oBack, sPath));
    std::unique_ptr<Ccrystal> poBack(oBack.poGetCrystal());
    ASSERT_NE(nullptr, poBack);
    EXPECT_EQ(1, poBack->m_nTwinLaws);
    for (int i = 0; i < 6; i++) EXPECT_NEAR(oCrystal.m_fCell[i], poBack->m_fCell[i], 1e-4);
    for (int t = 0; t < 1; t++) {
      for (int j = 0; j < 3; j++)
        EXPECT_NEAR(oCrystal.m_aa3fTwinLaw[t][j], poBack->m_aa3fTwinLaw[t][j], 1e-4) << t;
      EXPECT_NEAR(oCrystal.m_afTwinFraction[t], poBack->m_afTwinFraction[t], 1e-4) << t;
    }
    for (int j = 0; j < 3; j++)
      EXPECT_NEAR(oCrystal.m_aa3fRecipShift[1][j], poBack->m_aa3fRecipShift[1][j], 1e-4) << j;
  }
}

// Replacing a binary file's header keeps its reflections countable and
// readable; a header count that disagrees with the records is an error.
TEST_F(ReflnFileTest, BinaryHeaderCountMatchesTheRecords) {
  Creflnlist oList;
  Fill(oList, 30, true);
  std::string sPath = Write(oList, "u.bin", eReflnoutput_binary);
  EXPECT_EQ(0, UpdateCrystal(sPath));
  testing::internal::CaptureStdout();
  EXPECT_EQ(30, oList.nGetNumReflns(sPath.c_str()));
  testing::internal::GetCapturedStdout();
  Creflnlist oBack;
  EXPECT_EQ(0, Read(oBack, sPath));
  ExpectSame(oList, oBack);
  std::unique_ptr<Ccrystal> poBack(oBack.poGetCrystal());
  ASSERT_NE(nullptr, poBack);
  EXPECT_NEAR(50.0, poBack->m_fCell[1], 1e-4);

  // A select array leaves reflections out: the header counts what is there.
  std::vector<char> acSelect(static_cast<size_t>(oList.m_nTotalFieldsPlus1), 0);
  for (int i = 0; i < 30; i += 3) oList[i].m_nSelect = 1;
  oList.vSetOverwrite(true);
  oList.eSetWriteBinary(eReflnoutput_binary);
  std::string sSel = m_oDir.file("sel.bin");
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, oList.nWrite(sSel.c_str(), nullptr, acSelect.data()));
  testing::internal::GetCapturedStdout();
  Creflnlist oSel;
  EXPECT_EQ(0, Read(oSel, sSel));
  EXPECT_EQ(20, oSel.nGetNumReflns());
  testing::internal::CaptureStdout();
  EXPECT_EQ(20, oSel.nGetNumReflns(sSel.c_str()));
  testing::internal::GetCapturedStdout();

  // An extra-block size that reaches into the records: fewer records than
  // the header counts.
  Creflnlist oPlain;
  Fill(oPlain, 20, false);
  oPlain.nSetWriteLog(eLogoutput_nolog);
  std::string sGood = ReadFile(Write(oPlain, "plain.bin", eReflnoutput_binary));
  const size_t nHeader = sGood.find("POMRIX_BIN") + 10;
  int32_t nExtra;
  std::memcpy(&nExtra, &sGood[nHeader + 16], 4);
  nExtra += 40;
  std::memcpy(&sGood[nHeader + 16], &nExtra, 4);
  std::string sBad = m_oDir.file("bad.bin");
  ASSERT_TRUE(WriteFile(sBad, sGood));
  Creflnlist oBad;
  std::string sOut;
  EXPECT_EQ(1, Read(oBad, sBad, -1, 0, false, &sOut));
  EXPECT_EQ(18, oBad.nGetNumReflns());
  EXPECT_NE(std::string::npos, sOut.find("Could not read entire reflection list!"));
}

namespace {

// How a written file reaches the writer: opened by the writer itself, or a
// stream the caller opened ("wb", "ab" on a new file, a pipe).
enum class eStream { kNamed, kCallerWb, kCallerAb, kPipe };

const char* pcStreamName(eStream e) {
  switch (e) {
    case eStream::kNamed: return "named file";
    case eStream::kCallerWb: return "caller's wb stream";
    case eStream::kCallerAb: return "caller's ab stream";
    case eStream::kPipe: return "pipe";
  }
  return "";
}

// Which reflections of a list of 30 a write takes: a select array leaving
// out the reflections marked 1 (every third one), a sort index whose every
// fourth entry is -1, a first and a last position (-1: from the first, to
// the last).
struct Selection {
  const char* pcName;
  bool bSelect;
  bool bIndexGaps;
  int nFirst;
  int nLast;
};

const Selection s_aoSelections[] = {
    {"everything", false, false, -1, -1},
    {"select array", true, false, -1, -1},
    {"sort index with -1 entries", false, true, -1, -1},
    {"first position", false, false, 25, -1},
    {"last position", false, false, -1, 9},
    {"first and last position", false, false, 3, 8},
    {"select array, index with gaps, first position", true, true, 4, -1},
};

const int s_nListSize = 30;

// The order used by the writes with gaps: descending, every fourth entry -1.
std::vector<int> IndexWithGaps() {
  std::vector<int> an(s_nListSize);
  for (int p = 0; p < s_nListSize; p++) an[p] = (p % 4 == 1) ? -1 : s_nListSize - 1 - p;
  return an;
}

// The list positions of the reflections a selection writes, in file order.
std::vector<int> Expected(const Selection& c) {
  const std::vector<int> anIndex = IndexWithGaps();
  const int nFrom = c.nFirst >= 0 ? c.nFirst : 0;
  const int nTo = c.nLast >= 0 ? c.nLast : s_nListSize - 1;
  std::vector<int> an;
  for (int p = nFrom; p <= nTo; p++) {
    const int n = c.bIndexGaps ? anIndex[p] : p;
    if (n < 0) continue;
    if (c.bSelect && n % 3 == 0) continue;
    an.push_back(n);
  }
  return an;
}

// The count the writer before this one put in a binary header: the whole
// list's, unless both a first and a last position were given.
int OldHeaderCount(const Selection& c) {
  if (c.nFirst == -1 || c.nLast == -1) return s_nListSize;
  return c.nLast - c.nFirst + 1;
}

struct WriteArgs {
  std::vector<int> anIndex;
  std::vector<char> acSelect;
  int* pnIndex = nullptr;
  const char* pcSelect = nullptr;
};

// Marks every third reflection 1 and builds the select array (select value
// 0) and index a selection needs.
WriteArgs Args(Creflnlist& oList, const Selection& c) {
  WriteArgs o;
  for (int i = 0; i < oList.nGetNumReflns(); i++) oList[i].m_nSelect = (i % 3 == 0) ? 1 : 0;
  o.acSelect.assign(static_cast<size_t>(oList.m_nTotalFieldsPlus1), 0);
  o.anIndex = IndexWithGaps();
  if (c.bSelect) o.pcSelect = o.acSelect.data();
  if (c.bIndexGaps) o.pnIndex = o.anIndex.data();
  return o;
}

int WriteThrough(Creflnlist& oList, const std::string& sPath, eStream e, WriteArgs& o, int nFirst,
                 int nLast) {
  std::remove(sPath.c_str());
  oList.vSetOverwrite(true);
  testing::internal::CaptureStdout();
  int nStat = -1;
  if (e == eStream::kNamed) {
    nStat = oList.nWrite(sPath.c_str(), o.pnIndex, o.pcSelect, nullptr, nFirst, nLast);
  } else if (e == eStream::kPipe) {
    FILE* pF = popen(("cat > '" + sPath + "'").c_str(), "w");
    if (pF != nullptr) {
      nStat = oList.nWrite(sPath.c_str(), o.pnIndex, o.pcSelect, pF, nFirst, nLast);
      if (pclose(pF) != 0) nStat = -2;
    }
  } else {
    FILE* pF = std::fopen(sPath.c_str(), e == eStream::kCallerAb ? "ab" : "wb");
    if (pF != nullptr) {
      nStat = oList.nWrite(sPath.c_str(), o.pnIndex, o.pcSelect, pF, nFirst, nLast);
      if (std::fclose(pF) != 0) nStat = -2;
    }
  }
  testing::internal::GetCapturedStdout();
  return nStat;
}

// The reflections read back are those written, in file order, with the
// values of the list.
void ExpectWritten(const Creflnlist& oList, const std::vector<int>& anWritten,
                   const Creflnlist& oBack, const std::string& sWhat) {
  ASSERT_EQ(static_cast<int>(anWritten.size()), oBack.nGetNumReflns()) << sWhat;
  ASSERT_EQ(oList.m_nIntReflnFields, oBack.m_nIntReflnFields) << sWhat;
  ASSERT_EQ(oList.m_nFloatReflnFields, oBack.m_nFloatReflnFields) << sWhat;
  ASSERT_EQ(oList.m_nCstringReflnFields, oBack.m_nCstringReflnFields) << sWhat;
  for (size_t i = 0; i < anWritten.size(); i++) {
    const Crefln& oWant = oList[anWritten[i]];
    const Crefln& oGot = oBack[static_cast<int>(i)];
    for (int f = 0; f < oList.m_nIntReflnFields; f++)
      EXPECT_EQ(oWant.nGetField(f), oGot.nGetField(f)) << sWhat << " record " << i;
    for (int f = 0; f < oList.m_nFloatReflnFields; f++)
      EXPECT_EQ(oWant.fGetField(f), oGot.fGetField(f)) << sWhat << " record " << i;
    for (int f = 0; f < oList.m_nCstringReflnFields; f++)
      EXPECT_STREQ(oWant.pcGetField(f), oGot.pcGetField(f)) << sWhat << " record " << i;
  }
}

// Offset of the 64-byte binary header in a file's bytes.
size_t BinaryHeaderAt(const std::string& s) { return s.find("POMRIX_BIN") + 10; }

int32_t HeaderCount(const std::string& s) {
  int32_t n;
  std::memcpy(&n, &s[BinaryHeaderAt(s) + 8], 4);
  return n;
}

}  // namespace

// A write through any stream, the caller's included, gives a file that
// reads back as written, whatever the select array, the sort index and the
// positions leave out; a binary header counts exactly the records written.
TEST_F(ReflnFileTest, EveryStreamGivesTheFileWritten) {
  for (eReflnoutput eMode : {eReflnoutput_text, eReflnoutput_binary}) {
    const bool bBinary = eMode == eReflnoutput_binary;
    for (const Selection& c : s_aoSelections) {
      Creflnlist oList;
      Fill(oList, s_nListSize, true);
      oList.m_sEmbeddedHeader = "CRYSTAL_X=1;\nSOURCE_Y=2;\n";
      oList.eSetWriteBinary(eMode);
      WriteArgs oArgs = Args(oList, c);
      const std::vector<int> anWritten = Expected(c);
      const std::string sPath = m_oDir.file(bBinary ? "s.bin" : "s.ref");
      std::string sNamed;
      for (eStream e : {eStream::kNamed, eStream::kCallerWb, eStream::kCallerAb, eStream::kPipe}) {
        const std::string sWhat = std::string(c.pcName) + ", " + pcStreamName(e) +
                                  (bBinary ? ", binary" : ", text");
        ASSERT_EQ(0, WriteThrough(oList, sPath, e, oArgs, c.nFirst, c.nLast)) << sWhat;
        const std::string sBytes = ReadFile(sPath);
        // The same bytes whichever way they went.
        if (e == eStream::kNamed)
          sNamed = sBytes;
        else
          EXPECT_TRUE(sNamed == sBytes) << sWhat;
        if (bBinary) {
          EXPECT_EQ(static_cast<int>(anWritten.size()), HeaderCount(sBytes)) << sWhat;
          EXPECT_EQ(std::string::npos, sBytes.find("POMRIX_BIN", BinaryHeaderAt(sBytes))) << sWhat;
        }
        Creflnlist oBack;
        std::string sOut;
        EXPECT_EQ(0, Read(oBack, sPath, -1, 0, false, &sOut)) << sWhat << "\n" << sOut;
        EXPECT_EQ(std::string::npos, sOut.find("ERROR")) << sWhat << "\n" << sOut;
        EXPECT_EQ(std::string::npos, sOut.find("WARNING")) << sWhat << "\n" << sOut;
        ExpectWritten(oList, anWritten, oBack, sWhat);
        EXPECT_EQ("CRYSTAL_X=1;\nSOURCE_Y=2;\n", std::string(oBack.m_sEmbeddedHeader.string()))
            << sWhat;
        testing::internal::CaptureStdout();
        EXPECT_EQ(static_cast<int>(anWritten.size()), oBack.nGetNumReflns(sPath.c_str())) << sWhat;
        testing::internal::GetCapturedStdout();
      }
    }
  }
}

namespace {

// The file as a writer of the other byte order (bSwap) or one writing
// 8-byte floats (bDouble) would have written it.
std::string Converted(const std::string& s, bool bSwap, bool bDouble) {
  const size_t nHeader = BinaryHeaderAt(s);
  tagBinary_Ref_Header oH;
  std::memcpy(&oH, &s[nHeader], 64);
  const size_t nRecords = nHeader + 64 + oH.nExtraSize;
  std::string sOut = s.substr(0, nRecords);
  if (bSwap)
    for (size_t nPos : {4, 8, 12, 16, 20, 24, 28, 32, 48}) SwapWordAt(sOut, nHeader + nPos);
  if (bDouble) {
    sOut[nHeader] = 8;
    const double d = tagBinary_Ref_Header::ms_fCodeFloat;
    std::memcpy(&sOut[nHeader + 32], &d, 8);
  }
  auto Word = [&](size_t nPos) {
    std::string sWord = s.substr(nPos, 4);
    if (bSwap) SwapWordAt(sWord, 0);
    return sWord;
  };
  size_t p = nRecords;
  while (p + 4 <= s.size()) {
    for (int i = 0; i < oH.a3nFields[0]; i++, p += 4) sOut += Word(p);
    for (int i = 0; i < oH.a3nFields[1]; i++, p += 4) {
      if (bDouble) {
        float f;
        std::memcpy(&f, &s[p], 4);
        const double d = f;
        sOut.append(reinterpret_cast<const char*>(&d), 8);
      } else {
        sOut += Word(p);
      }
    }
    size_t nStringBytes = 0;
    for (int i = 0; i < oH.a3nFields[2]; i++) {
      const size_t nEnd = s.find('\0', p);
      sOut += s.substr(p, nEnd + 1 - p);
      nStringBytes += nEnd + 1 - p;
      p = nEnd + 1;
    }
    sOut += s.substr(p, (3 * nStringBytes) % 4);
    p += (3 * nStringBytes) % 4;
  }
  return sOut;
}

}  // namespace

// Until the writer counted the records it put in a binary file, its header
// recorded the whole list's count (or the span of positions when both were
// given) although a select array, a sort index with -1 entries or a first or
// last position left reflections out. Such a file ends at the end of a
// record and reads whole, in any byte order, float size and with an
// embedded header and log in its extra block; its count is the records it
// holds. A file cut inside a record still fails.
TEST_F(ReflnFileTest, FilesOfThePreviousWriterReadWhole) {
  struct Form {
    const char* pcName;
    bool bStrings;
    bool bExtraTexts;
    bool bSwap;
    bool bDouble;
  } aoForms[] = {
      {"plain", false, false, false, false},
      {"strings", true, false, false, false},
      {"strings, embedded header and log", true, true, false, false},
      {"other byte order", false, false, true, false},
      {"strings, other byte order, header and log", true, true, true, false},
      {"8-byte floats", false, false, false, true},
      {"strings and 8-byte floats", true, true, false, true},
  };
  for (const Form& f : aoForms) {
    for (const Selection& c : s_aoSelections) {
      const std::vector<int> anWritten = Expected(c);
      const int nOld = OldHeaderCount(c);
      if (nOld == static_cast<int>(anWritten.size())) continue;  // nothing left out
      const std::string sWhat = std::string(f.pcName) + ", " + c.pcName;
      Creflnlist oList;
      Fill(oList, s_nListSize, f.bStrings);
      if (f.bExtraTexts) {
        oList.m_sEmbeddedHeader = "CRYSTAL_X=1;\nSOURCE_Y=2;\n";
        oList.m_sChildLog = "0 FIELDS a.ref 100 3 2 0 nH nK nL fIntensity fSigmaI \n ";
        oList.nSetWriteLog(eLogoutput_log);
      } else {
        oList.nSetWriteLog(eLogoutput_nolog);
      }
      oList.eSetWriteBinary(eReflnoutput_binary);
      WriteArgs oArgs = Args(oList, c);
      const std::string sPath = m_oDir.file("old.bin");
      ASSERT_EQ(0, WriteThrough(oList, sPath, eStream::kNamed, oArgs, c.nFirst, c.nLast)) << sWhat;
      std::string sOld = ReadFile(sPath);
      std::memcpy(&sOld[BinaryHeaderAt(sOld) + 8], &nOld, 4);
      sOld = Converted(sOld, f.bSwap, f.bDouble);
      ASSERT_TRUE(WriteFile(sPath, sOld));

      Creflnlist oBack;
      std::string sOut;
      EXPECT_EQ(0, Read(oBack, sPath, -1, 0, false, &sOut)) << sWhat << "\n" << sOut;
      const std::string sWarning = "WARNING:  Binary reflection list holds " +
                                   std::to_string(anWritten.size()) + " reflections, its header " +
                                   std::to_string(nOld);
      EXPECT_NE(std::string::npos, sOut.find(sWarning)) << sWhat << "\n" << sOut;
      EXPECT_EQ(std::string::npos, sOut.find("ERROR")) << sWhat << "\n" << sOut;
      ExpectWritten(oList, anWritten, oBack, sWhat);
      if (f.bExtraTexts) {
        EXPECT_EQ("CRYSTAL_X=1;\nSOURCE_Y=2;\n", std::string(oBack.m_sEmbeddedHeader.string()))
            << sWhat;
        EXPECT_EQ(0u, std::string(oBack.m_sChildLog.string()).find("0 FIELDS ")) << sWhat;
        EXPECT_NE(std::string::npos, std::string(oBack.m_sChildLog.string()).find("1 FIELDS a.ref"))
            << sWhat;
      }
      testing::internal::CaptureStdout();
      EXPECT_EQ(static_cast<int>(anWritten.size()), oBack.nGetNumReflns(sPath.c_str())) << sWhat;
      testing::internal::GetCapturedStdout();
      // A partial read is unchanged.
      Creflnlist oPart;
      EXPECT_EQ(0, Read(oPart, sPath, 2, 1)) << sWhat;
      ExpectWritten(oList, {anWritten[1], anWritten[2]}, oPart, sWhat + ", partial");

      // Cut inside its last record, the file fails as before.
      ASSERT_TRUE(WriteFile(sPath, sOld.substr(0, sOld.size() - 3)));
      Creflnlist oCut;
      EXPECT_EQ(1, Read(oCut, sPath, -1, 0, false, &sOut)) << sWhat << "\n" << sOut;
      EXPECT_NE(std::string::npos, sOut.find("Could not read entire reflection list!")) << sWhat;
      EXPECT_EQ(static_cast<int>(anWritten.size()) - 1, oCut.nGetNumReflns()) << sWhat;
    }
  }
}

// A header replaced in place on a file of the previous writer counts the
// records the file holds, so the file reads without a warning afterwards.
// Still an error: a header that counts fewer records than the file holds,
// which no writer makes. A file to whose end a writer given an append
// stream wrote its header a second time reads without the copy, also where
// records of 32 bytes would take the copy in as two whole records.
TEST_F(ReflnFileTest, CountsOfThePreviousWriterAndDamagedCounts) {
  const Selection& c = s_aoSelections[1];  // the select array
  const std::vector<int> anWritten = Expected(c);
  Creflnlist oList;
  Fill(oList, s_nListSize, true);
  oList.eSetWriteBinary(eReflnoutput_binary);
  WriteArgs oArgs = Args(oList, c);
  const std::string sPath = m_oDir.file("old.bin");
  ASSERT_EQ(0, WriteThrough(oList, sPath, eStream::kNamed, oArgs, -1, -1));
  const std::string sGood = ReadFile(sPath);
  std::string sOld = sGood;
  const int32_t nOld = s_nListSize;
  std::memcpy(&sOld[BinaryHeaderAt(sOld) + 8], &nOld, 4);
  ASSERT_TRUE(WriteFile(sPath, sOld));
  EXPECT_EQ(0, UpdateCrystal(sPath));
  EXPECT_EQ(static_cast<int>(anWritten.size()), HeaderCount(ReadFile(sPath)));
  Creflnlist oBack;
  std::string sOut;
  EXPECT_EQ(0, Read(oBack, sPath, -1, 0, false, &sOut)) << sOut;
  EXPECT_EQ(std::string::npos, sOut.find("WARNING")) << sOut;
  ExpectWritten(oList, anWritten, oBack, "header replaced");

  std::string sLow = sGood;
  const int32_t nLow = 10;
  std::memcpy(&sLow[BinaryHeaderAt(sLow) + 8], &nLow, 4);
  ASSERT_TRUE(WriteFile(sPath, sLow));
  Creflnlist oLow;
  EXPECT_EQ(1, Read(oLow, sPath, -1, 0, false, &sOut));
  EXPECT_NE(std::string::npos, sOut.find("Could not read entire reflection list!")) << sOut;

  Creflnlist oWide;
  Fill(oWide, s_nListSize, false);
  for (const char* pc : {"fA", "fB", "fC"}) oWide.nExpandGetField(pc);
  oWide.eSetWriteBinary(eReflnoutput_binary);
  WriteArgs oWideArgs = Args(oWide, c);
  ASSERT_EQ(0, WriteThrough(oWide, sPath, eStream::kNamed, oWideArgs, -1, -1));
  const std::string sWide = ReadFile(sPath);
  const size_t nAt = BinaryHeaderAt(sWide);
  std::string sAppended = sWide + sWide.substr(nAt, 64);
  std::memcpy(&sAppended[nAt + 8], &nOld, 4);
  ASSERT_TRUE(WriteFile(sPath, sAppended));
  Creflnlist oAppended;
  EXPECT_EQ(0, Read(oAppended, sPath, -1, 0, false, &sOut)) << sOut;
  EXPECT_NE(std::string::npos, sOut.find("second copy of its header")) << sOut;
  ExpectWritten(oWide, anWritten, oAppended, "header copy after the records");
}

namespace {

// A list of n reflections with nI int, nF float and nS string fields (at
// least h, k, l, intensity and sigma); every value differs, the strings
// have 1 to 7 characters.
void FillLayout(Creflnlist& oList, int n, int nI, int nF, int nS) {
  for (int i = 3; i < nI; i++) oList.nExpandGetField(("nX" + std::to_string(i)).c_str());
  for (int i = 2; i < nF; i++) oList.nExpandGetField(("fX" + std::to_string(i)).c_str());
  for (int i = 0; i < nS; i++) oList.nExpandGetField(("sX" + std::to_string(i)).c_str());
  for (int r = 0; r < n; r++) {
    Crefln o(&oList, r, -r, 2 * r);
    for (int i = 3; i < nI; i++) o.vSetField(i, 100 * r + i);
    o.vSetIntensity(10.0f * r + 0.5f);
    o.vSetSigmaI(r + 0.25f);
    for (int i = 2; i < nF; i++) o.vSetField(i, r / 4.0f + i);
    for (int i = 0; i < nS; i++)
      o.vSetField(i, (std::string(static_cast<size_t>((r + i) % 6), static_cast<char>('a' + i)) +
                      "z").c_str());
    oList.nInsert(&o);
  }
}

// The bytes the writer before the present one made of a binary write whose
// header it filled with the count nOld, given a stream opened for
// appending: sNow is the present writer's file of the same write, whose
// header counts the records written. That writer put nOld in the header,
// wrote the records and, when they were fewer, wrote the header again with
// their count to put it in place; the append stream put those 64 bytes at
// the end of the file. (These bytes agree with that writer's own files for
// every selection and layout below.)
std::string AppendStreamFile(const std::string& sNow, int32_t nOld) {
  std::string s = sNow;
  const size_t nAt = BinaryHeaderAt(s);
  const std::string sCopy = s.substr(nAt, 64);
  std::memcpy(&s[nAt + 8], &nOld, 4);
  if (nOld != HeaderCount(sNow)) s += sCopy;
  return s;
}

// The same file in the other byte order or with 8-byte floats: the records
// and the header converted, and the copy of the header after them too.
std::string ConvertedWithCopy(const std::string& sOld, size_t nCopyBytes, bool bSwap,
                              bool bDouble) {
  std::string s = Converted(sOld.substr(0, sOld.size() - nCopyBytes), bSwap, bDouble);
  if (nCopyBytes == 0) return s;
  std::string sCopy = s.substr(BinaryHeaderAt(s), 64);
  std::memcpy(&sCopy[8], &sOld[sOld.size() - 64 + 8], 4);
  if (bSwap) SwapWordAt(sCopy, 8);
  return s + sCopy;
}

}  // namespace

// The writer before the present one, given a stream opened for appending,
// left a copy of the binary header after the records (AppendStreamFile).
// Whatever the record layout and the count, the copy is not read as
// reflections: the file reads as the records written, with a warning, in
// any byte order and float size; so does it after its header was replaced
// in place. Among the layouts are those whose copy decodes as whole records
// (two of 32 bytes, one of 64, two with strings), which with a selection
// leaving out as many reflections gave the count of the header.
TEST_F(ReflnFileTest, HeaderCopyOfThePreviousWriterIsNotRead) {
  struct Layout {
    int nI, nF, nS;
  } aoLayouts[] = {{3, 2, 0}, {5, 3, 0}, {8, 8, 0}, {3, 3, 1}, {3, 4, 1}, {4, 3, 2}, {5, 2, 1}};
  struct Cut {
    const char* pcName;
    std::vector<int> anOut;  // reflections the select array leaves out
    int nFirst, nLast;
  } aoCuts[] = {
      {"one left out", {7}, -1, -1},
      {"two left out", {3, 17}, -1, -1},
      {"ten left out", {0, 3, 6, 9, 12, 15, 18, 21, 24, 27}, -1, -1},
      {"first position 28", {}, 28, -1},
      {"last position 27", {}, -1, 27},
      {"positions 3 to 8, one left out", {5}, 3, 8},
      {"positions 3 to 8, two left out", {4, 6}, 3, 8},
      {"all left out", {}, -1, -1},
  };
  struct Form {
    const char* pcName;
    bool bSwap, bDouble;
  } aoForms[] = {{"", false, false}, {", other byte order", true, false},
                 {", 8-byte floats", false, true}};
  for (const Layout& l : aoLayouts) {
    for (const Cut& c : aoCuts) {
      const bool bAllOut = std::string(c.pcName) == "all left out";
      Creflnlist oList;
      FillLayout(oList, s_nListSize, l.nI, l.nF, l.nS);
      oList.eSetWriteBinary(eReflnoutput_binary);
      std::vector<char> acSelect(static_cast<size_t>(oList.m_nTotalFieldsPlus1), 0);
      for (int i = 0; i < s_nListSize; i++) oList[i].m_nSelect = bAllOut ? 1 : 0;
      for (int n : c.anOut) oList[n].m_nSelect = 1;
      const bool bSelect = bAllOut || !c.anOut.empty();
      std::vector<int> anWritten;
      for (int p = c.nFirst >= 0 ? c.nFirst : 0; p <= (c.nLast >= 0 ? c.nLast : s_nListSize - 1);
           p++)
        if (oList[p].m_nSelect == 0) anWritten.push_back(p);
      const int nOld = (c.nFirst == -1 || c.nLast == -1) ? s_nListSize : c.nLast - c.nFirst + 1;
      const std::string sPath = m_oDir.file("append.bin");
      WriteArgs oArgs;
      oArgs.pcSelect = bSelect ? acSelect.data() : nullptr;
      ASSERT_EQ(0, WriteThrough(oList, sPath, eStream::kNamed, oArgs, c.nFirst, c.nLast));
      const std::string sOld = AppendStreamFile(ReadFile(sPath), nOld);
      const size_t nCopyBytes = nOld != static_cast<int>(anWritten.size()) ? 64 : 0;
      ASSERT_EQ(64u, nCopyBytes) << c.pcName;
      for (const Form& f : aoForms) {
        const std::string sWhat = std::to_string(l.nI) + " ints, " + std::to_string(l.nF) +
                                  " floats, " + std::to_string(l.nS) + " strings, " + c.pcName +
                                  f.pcName;
        ASSERT_TRUE(WriteFile(sPath, ConvertedWithCopy(sOld, nCopyBytes, f.bSwap, f.bDouble)));
        Creflnlist oBack;
        std::string sOut;
        EXPECT_EQ(0, Read(oBack, sPath, -1, 0, false, &sOut)) << sWhat << "\n" << sOut;
        EXPECT_NE(std::string::npos, sOut.find("WARNING:  Binary reflection list ends in a second "
                                               "copy of its header"))
            << sWhat << "\n" << sOut;
        EXPECT_EQ(std::string::npos, sOut.find("ERROR")) << sWhat << "\n" << sOut;
        ExpectWritten(oList, anWritten, oBack, sWhat);
        testing::internal::CaptureStdout();
        EXPECT_EQ(static_cast<int>(anWritten.size()), oBack.nGetNumReflns(sPath.c_str())) << sWhat;
        testing::internal::GetCapturedStdout();
        // Partial reads stop at the copy too.
        if (!anWritten.empty()) {
          Creflnlist oTail;
          const int nLastOne = static_cast<int>(anWritten.size()) - 1;
          EXPECT_EQ(0, Read(oTail, sPath, 100, nLastOne)) << sWhat;
          ExpectWritten(oList, {anWritten.back()}, oTail, sWhat + ", last one");
        }
      }
      // A header replaced in place keeps the copy after the records.
      ASSERT_TRUE(WriteFile(sPath, sOld));
      ASSERT_EQ(0, UpdateCrystal(sPath));
      Creflnlist oUpd;
      std::string sOut;
      EXPECT_EQ(0, Read(oUpd, sPath, -1, 0, false, &sOut)) << c.pcName << "\n" << sOut;
      EXPECT_EQ(std::string::npos, sOut.find("ERROR")) << c.pcName << "\n" << sOut;
      ExpectWritten(oList, anWritten, oUpd, std::string(c.pcName) + ", header replaced");
      std::unique_ptr<Ccrystal> poCrystal(oUpd.poGetCrystal());
      EXPECT_NE(nullptr, poCrystal) << c.pcName;
    }
  }
}

// Records at the end of a file that look like a binary header (h = 1028,
// the sample codes 1234.2 and 1234) are read as records unless they are a
// copy of the file's own header that counts the records before it: files
// of the present writer whose last records are its header with a count
// not that of the records before them, or with one other byte changed,
// read whole, and so do files of the writer before whose header counts the
// whole list.
TEST_F(ReflnFileTest, LastRecordsThatLookLikeAHeaderAreRead) {
  struct Layout {
    int nI, nF, nS;
  } aoLayouts[] = {{5, 3, 0}, {8, 8, 0}, {3, 4, 1}, {5, 2, 1}};
  // The 64 bytes of the last records: the file's header with its count word
  // given as an offset from the records before them and one byte changed.
  struct Look {
    const char* pcName;
    int nCountFromBefore;  // count word = records before them + this
    int nByte;             // byte changed (-1: none)
  } aoLooks[] = {
      {"the header's own count", 2, -1},  // adjusted per layout below
      {"one more than the records before", 1, -1},
      {"one fewer than the records before", -1, -1},
      {"version 1", 0, 4},
      {"reserved byte", 0, 2},
      {"longest string", 0, 12},
      {"field count", 0, 20},
      {"sample float", 0, 33},
      {"sample int padding", 0, 60},
  };
  for (const Layout& l : aoLayouts) {
    for (const Look& k : aoLooks) {
      for (bool bOldCount : {false, true}) {
        Creflnlist oList;
        FillLayout(oList, s_nListSize, l.nI, l.nF, l.nS);
        oList.eSetWriteBinary(eReflnoutput_binary);
        const std::string sPath = m_oDir.file("look.bin");
        const std::string sFirst = ReadFile(Write(oList, "look.bin", eReflnoutput_binary));
        const std::string sHeader = sFirst.substr(BinaryHeaderAt(sFirst), 64);
        // How many records the header's 64 bytes make in this layout.
        tagBinary_Ref_Header oDecoder;
        std::memcpy(&oDecoder, sHeader.data(), 64);
        tagBinary_Ref_Header::ms_bSwapLong = tagBinary_Ref_Header::ms_bSwapFloat =
            tagBinary_Ref_Header::ms_bVax2IEEE = false;
        std::vector<char> acLook(sHeader.begin(), sHeader.end());
        Crefln oProbe(&oList);
        int nRecords = 0;
        for (int nPos = 0; nPos < 64; nRecords++) {
          const int nLen = oDecoder.nRead(acLook.data() + nPos, oProbe, 64 - nPos);
          ASSERT_GT(nLen, 0) << l.nI << l.nF << l.nS;
          nPos += nLen;
        }
        const int nBefore = s_nListSize - nRecords;
        int32_t nWord = nBefore + (std::string(k.pcName) == "the header's own count"
                                       ? nRecords
                                       : k.nCountFromBefore);
        std::memcpy(&acLook[8], &nWord, 4);
        if (k.nByte >= 0) acLook[static_cast<size_t>(k.nByte)] ^= 1;
        // The last records take those bytes as their values.
        for (int nPos = 0, r = nBefore; r < s_nListSize; r++) {
          const int nLen = oDecoder.nRead(acLook.data() + nPos, oProbe, 64 - nPos);
          ASSERT_GT(nLen, 0);
          nPos += nLen;
          for (int f = 0; f < l.nI; f++) oList[r].vSetField(f, oProbe.nGetField(f));
          for (int f = 0; f < l.nF; f++) oList[r].vSetField(f, oProbe.fGetField(f));
          for (int f = 0; f < l.nS; f++) oList[r].vSetField(f, oProbe.pcGetField(f));
        }
        std::string sFile = ReadFile(Write(oList, "look.bin", eReflnoutput_binary));
        const std::string sWhat = std::to_string(l.nI) + " ints, " + std::to_string(l.nF) +
                                  " floats, " + std::to_string(l.nS) + " strings, " + k.pcName +
                                  (bOldCount ? ", header of the writer before" : "");
        ASSERT_EQ(sHeader, sFile.substr(BinaryHeaderAt(sFile), 64)) << sWhat;
        ASSERT_EQ(std::string(acLook.begin(), acLook.end()), sFile.substr(sFile.size() - 64))
            << sWhat;
        if (bOldCount) {
          // The writer before counted the whole list of 34 where a
          // selection wrote these 30.
          const int32_t nOld = s_nListSize + 4;
          std::memcpy(&sFile[BinaryHeaderAt(sFile) + 8], &nOld, 4);
          ASSERT_TRUE(WriteFile(sPath, sFile));
        }
        Creflnlist oBack;
        std::string sOut;
        EXPECT_EQ(0, Read(oBack, sPath, -1, 0, false, &sOut)) << sWhat << "\n" << sOut;
        EXPECT_EQ(std::string::npos, sOut.find("copy of its header")) << sWhat << "\n" << sOut;
        EXPECT_EQ(std::string::npos, sOut.find("ERROR")) << sWhat << "\n" << sOut;
        // A record read is stored as a copy, whose empty strings hold the
        // empty-string marker.
        for (int r = nBefore; r < s_nListSize; r++) oList[r].vCheckStrings();
        ExpectSame(oList, oBack);
        testing::internal::CaptureStdout();
        EXPECT_EQ(s_nListSize, oBack.nGetNumReflns(sPath.c_str())) << sWhat;
        testing::internal::GetCapturedStdout();
      }
    }
  }
}
