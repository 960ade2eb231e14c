// Byte order, float byte patterns, scan templates and batch names.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "pomrixsys.h"

namespace {

uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

float FromBits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// A float-sized word holding the given bytes in memory order.
struct Word {
  unsigned char b[4];
  const float* p() const { return reinterpret_cast<const float*>(b); }
};

// The VAX F-floating bytes of a normal IEEE value (little-endian machine):
// the halves exchanged and the exponent raised by 2.
Word VaxOf(float f) {
  unsigned char ie[4];
  std::memcpy(ie, &f, 4);
  return Word{{ie[2], static_cast<unsigned char>(ie[3] + 1), ie[0], ie[1]}};
}

std::string S(const Cstring& s) { return std::string(s.string(), s.length()); }

TEST(ByteOrder, MachineOrder) {
  ASSERT_EQ(nGetByteOrderCPU(), eCPU_little_endian);  // the build targets
  EXPECT_EQ(S(sGetByteOrderCPU()), "little_endian");
}

TEST(ByteOrder, SwapFloatKeepsEveryBitPattern) {
  // 1.0, a signalling NaN, a word whose reversal is a signalling NaN, a
  // denormal and negative zero.
  const uint32_t aPatterns[] = {0x3f800000u, 0x7fa00001u, 0x01a0807fu, 0x00000001u, 0x80000000u};
  for (uint32_t u : aPatterns) {
    const float fSwapped = fSwapFloat(FromBits(u));
    EXPECT_EQ(Bits(fSwapped), __builtin_bswap32(u)) << std::hex << u;
    EXPECT_EQ(Bits(fSwapFloat(fSwapped)), u) << std::hex << u;
  }
}

TEST(VaxFloat, KnownWords) {
  struct Case {
    Word w;
    float fExpected;
  };
  const Case aCases[] = {
      {{{0x80, 0x40, 0x00, 0x00}}, 1.0f},
      {{{0x80, 0xc0, 0x00, 0x00}}, -1.0f},
      {{{0x00, 0x40, 0x00, 0x00}}, 0.5f},
      {{{0x40, 0x41, 0x00, 0x00}}, 3.0f},
      {{{0x00, 0x00, 0x00, 0x00}}, 0.0f},
      {{{0x00, 0x00, 0x00, 0x80}}, 0.0f},  // reads as IEEE -0
      // VAX exponent 0 is zero whatever the fraction (a plain byte move
      // would make a NaN of it).
      {{{0x12, 0x00, 0x34, 0x56}}, 0.0f},
      // Exponents 1 and 2 lie below the IEEE normal range.
      {{{0x80, 0x00, 0x00, 0x00}}, std::ldexp(1.0f, -128)},
      {{{0x00, 0x01, 0x00, 0x00}}, std::ldexp(1.0f, -127)},
      {{{0x80, 0x80, 0x00, 0x00}}, -std::ldexp(1.0f, -128)},
  };
  for (const Case& c : aCases) {
    const Word wBefore = c.w;
    EXPECT_EQ(Bits(fVAXtoIEEE(c.w.p())), Bits(c.fExpected))
        << std::hex << int(c.w.b[0]) << " " << int(c.w.b[1]) << " " << int(c.w.b[2]) << " "
        << int(c.w.b[3]);
    EXPECT_EQ(std::memcmp(wBefore.b, c.w.b, 4), 0);
  }
}

TEST(VaxFloat, NormalValuesComeBackExactly) {
  const float aValues[] = {1234.2f, -1234.2f, 0.04f, -0.75f, 1e-30f, 1e38f, 3.14159f, -2.5e-20f};
  for (float f : aValues) {
    const Word w = VaxOf(f);
    EXPECT_EQ(Bits(fVAXtoIEEE(w.p())), Bits(f)) << f;
  }
}

TEST(VaxFloat, IeeeToVaxIsTheKorvaRearrangement) {
  // 1.0 = bytes 00 00 80 3f becomes 01 00 3f 80.
  const float fOne = 1.0f;
  const uint32_t uExpected = 0x803f0001u;
  EXPECT_EQ(Bits(fIEEEtoVAX(&fOne)), uExpected);

  const Word w{{0x10, 0x20, 0x30, 0x40}};
  EXPECT_EQ(Bits(fIEEEtoVAX(w.p())), 0x30401021u);
  const Word wWrap{{0x10, 0xff, 0x30, 0x40}};  // y1 + 1 wraps to 0
  EXPECT_EQ(Bits(fIEEEtoVAX(wWrap.p())), 0x30401000u);

  const float fZero = 0.0f, fNegZero = -0.0f;
  EXPECT_EQ(Bits(fIEEEtoVAX(&fZero)), 0u);
  EXPECT_EQ(Bits(fIEEEtoVAX(&fNegZero)), 0u);

  // It is not the inverse of the VAX conversion.
  const float fBack = fIEEEtoVAX(&fOne);
  EXPECT_NE(Bits(fVAXtoIEEE(&fBack)), Bits(fOne));
  const Word wVaxOne{{0x80, 0x40, 0x00, 0x00}};
  const float fIeee = fVAXtoIEEE(wVaxOne.p());
  EXPECT_NE(Bits(fIEEEtoVAX(&fIeee)), Bits(*wVaxOne.p()));
}

TEST(ScanTemplate, Table) {
  const std::string sCwd = S(sGetCWD());
  ASSERT_FALSE(sCwd.empty());
  struct Case {
    const char* pcName;
    int nPlaces;
    std::string sTemplate;
    int nSeq;
  };
  const Case aCases[] = {
      {"scan_001.img", 3, sCwd + "scan_???.img", 1},
      {"/d/x12345.img", 3, "/d/x12???.img", 345},
      {"/d/lys_001.mar2300", 3, "/d/lys_???.mar2300", 1},
      {"/d/LYS_017.MAR3450", 3, "/d/LYS_???.MAR3450", 17},
      {"/d/lys_001.mar2300.bz2", 3, "/d/lys_???.mar2300.bz2", 1},
      {"lys_002.mar2300.bz2", 3, sCwd + "lys_???.mar2300.bz2", 2},
      {"/d/x_001.img.bz2", 3, "/d/x_???.img.bz2", 1},
      {"/d/img_0042.pck", 4, "/d/img_????.pck", 42},
      {"/d/abc1.img", 3, "/d/abc?.img", 1221},
      {"/d/abc1.img", 4, "/d/abc?.img", 1},
      {"/d/run-12.img", 3, "/d/run-??.img", 12},
      {"/d/run12.img", 0, "/d/run12.img", 0},
      {"/d_1/a_12.img", 4, "/d_1/a_??.img", 12},
      {"x:y9", 3, "x:y?", 349},  // "y" counts 34; ":" ends the walk and is a directory
  };
  for (const Case& c : aCases) {
    int nSeq = -7;
    const Cstring sTemplate = sBuildScanTemplate(Cstring(c.pcName), c.nPlaces, &nSeq);
    EXPECT_EQ(S(sTemplate), c.sTemplate) << c.pcName << " " << c.nPlaces;
    EXPECT_EQ(nSeq, c.nSeq) << c.pcName << " " << c.nPlaces;
    EXPECT_EQ(S(sBuildScanTemplate(Cstring(c.pcName), c.nPlaces)), c.sTemplate);
  }

  int nSeq = -7;
  EXPECT_EQ(S(sBuildScanTemplate(Cstring(""), 3, &nSeq)), "");
  EXPECT_EQ(nSeq, 0);

  // A long run of digits fills the template without overflowing the number.
  nSeq = -7;
  EXPECT_EQ(S(sBuildScanTemplate(Cstring("/d/a_123456789012.img"), 12, &nSeq)),
            "/d/a_????????????.img");
  EXPECT_GE(nSeq, 0);
}

TEST(ScanNames, Prefixes) {
  const Cstring sPre("lys_");
  EXPECT_EQ(S(sBuildScanPrefix(sPre, 0)), "lys_");
  EXPECT_EQ(S(sBuildScanPrefix(sPre, -2)), "lys_");
  EXPECT_EQ(S(sBuildScanPrefix(sPre, 3)), "S3_lys_");
  EXPECT_EQ(S(sBuildStrategyScanPrefix(Cstring("T"), sPre, 0)), "TS0_lys_");
  EXPECT_EQ(S(sBuildStrategyScanPrefix(Cstring("T"), sPre, 12)), "TS12_lys_");
  EXPECT_EQ(S(sBuildStrategyScanPrefix(Cstring(""), sPre, 0)), "lys_");
}

TEST(ScanNames, BatchNumbers) {
  struct Case {
    const char* pcBatch;
    int nNumber;
    const char* pcScanID;
  };
  const Case aCases[] = {
      {"S1_0003", 3, "S1_"}, {"1234567", 4567, "123"}, {"ABC", 0, "ABC"},
      {"", 0, ""},           {"x9", 9, "x"},           {"0000", 0, ""},
  };
  for (const Case& c : aCases) {
    Cstring sBatch(c.pcBatch), sScanID("old");
    EXPECT_EQ(nGetBatchNumber(sBatch, sScanID), c.nNumber) << c.pcBatch;
    EXPECT_EQ(S(sScanID), c.pcScanID) << c.pcBatch;
    EXPECT_EQ(S(sBatch), c.pcBatch);
  }

  Cstring sName("old");
  vMakeBatchName(7, "S1_", sName);
  EXPECT_EQ(S(sName), "S1_0007");
  vMakeBatchName(12345, "S1_", sName);
  EXPECT_EQ(S(sName), "S1_12345");
  vMakeBatchName(0, "", sName);
  EXPECT_EQ(S(sName), "0000");

  // A batch name made here splits back into its parts.
  vMakeBatchName(42, "S2_", sName);
  Cstring sScanID;
  EXPECT_EQ(nGetBatchNumber(sName, sScanID), 42);
  EXPECT_EQ(S(sScanID), "S2_");
}

}  // namespace

// Suffixes are matched byte for byte at the very end of the name only.
TEST(Suffix, EndsWithComparesTheLastBytes) {
  struct {
    const char* pcText;
    const char* pcSuffix;
    bool bEnds;
  } astCases[] = {
      {"frame_0001.img.gz", ".gz", true}, {"frame.gz.img", ".gz", false},
      {"frame.GZ", ".gz", false},         {"gz", ".gz", false},
      {".gz", ".gz", true},               {"x.bz2", ".bz2", true},
      {"x.Z", ".Z", true},                {"x.z", ".Z", false},
      {"", "", true},                     {"name", "", true},
  };
  for (const auto& st : astCases)
    EXPECT_EQ(st.bEnds, bEndsWith(Cstring(st.pcText), st.pcSuffix)) << st.pcText << " " << st.pcSuffix;
}
