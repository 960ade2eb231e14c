// Reflection list: reduction by a space group, tag merging and anomalous
// pairs.

#include <gtest/gtest.h>

#include <string>

#include "Creflnlist.h"
#include "Cspacegroup.h"

namespace {

int Quiet(int n) { return n; }

}  // namespace

TEST(CreflnlistReduceTest, FriedelMatesInP1) {
  Cspacegroup oP1(1);
  // With 0 Friedel mates count as equivalent and share one even key and the same reduced indices.
  // With 1 their keys differ by 1, the low bit being set for the plus mate, and their reduced
  // indices have opposite signs.
  for (int nAnom : {0, 1}) {
    Creflnlist oList;
    oList.nInsert(1, 2, 3);
    oList.nInsert(-1, -2, -3);
    oList.nInsert(4, 0, 0);
    ASSERT_EQ(0, oList.nReduce(oP1, nAnom, 0));
    ASSERT_GE(oList.m_nFI_nPackedHKL, 0);
    const int nKey = oList.m_nFI_nPackedHKL;
    int nK0 = oList[0].nGetField(nKey), nK1 = oList[1].nGetField(nKey);
    const int nRH = oList.m_nFI_nReducedH;
    if (nAnom == 0) {
      EXPECT_EQ(nK0, nK1);
      EXPECT_EQ(0, nK0 & 1);
      EXPECT_EQ(oList[0].nGetField(nRH), oList[1].nGetField(nRH));
    } else {
      EXPECT_EQ(1, std::abs(nK0 - nK1));
      // The low bit of the key decides which mate is plus, so the test does not depend on which
      // one the reduction chooses.
      const Crefln& oPlus = (nK0 & 1) ? oList[0] : oList[1];
      const Crefln& oMinus = (nK0 & 1) ? oList[1] : oList[0];
      EXPECT_EQ(1, oPlus.nGetField(oList.m_nFI_nFplusminusFlag));
      EXPECT_EQ(-1, oMinus.nGetField(oList.m_nFI_nFplusminusFlag));
      EXPECT_EQ(-oPlus.nGetField(nRH), oMinus.nGetField(nRH));
    }
    // The sort index puts equal keys together in key order.
    const int* pn = oList.pnGetSortIndex();
    // The index holds list positions in sorted order; the reflections themselves do not move.
    ASSERT_NE(nullptr, pn);
    for (int i = 1; i < 3; i++)
      EXPECT_LE(oList[pn[i - 1]].nGetField(nKey), oList[pn[i]].nGetField(nKey));
  }
}

TEST(CreflnlistReduceTest, BatchOrderWithinEquivalents) {
  Cspacegroup oP1(1);
  Creflnlist oList;
  oList.nExpandGetField("sBatch");
  // The three reflections share one key, so the batch decides their order. Batches compare as
  // numbers, giving 9, 10, 100; as text, "10" and "100" would come before "9".
  const char* apc[3] = {"10", "9", "100"};
  for (const char* pc : apc) {
    Crefln o(&oList, 1, 1, 1);
    o.vSetField(0, pc);
    oList.nInsert(&o);
  }
  ASSERT_EQ(0, oList.nReduce(oP1, 0, 0));
  const int* pn = oList.pnGetSortIndex();
  EXPECT_STREQ("9", oList[pn[0]].pcGetField(0));
  EXPECT_STREQ("10", oList[pn[1]].pcGetField(0));
  EXPECT_STREQ("100", oList[pn[2]].pcGetField(0));
}

TEST(CreflnlistReduceTest, TagDiffs) {
  Creflnlist oList;
  oList.nExpandGetField("sTag");
  oList.nExpandGetField("fScale");
  struct Row {
    int h;
    const char* pcTag;
    float fScale;
  } arRows[] = {{1, "10_a", 10.0f}, {1, "01_b", 11.0f}, {2, "01_c", 10.0f}, {1, "00_d", 20.0f}};
  for (const Row& r : arRows) {
    Crefln o(&oList, r.h, 0, 0);
    o.vSetField(0, r.pcTag);
    // Float field 2 is fScale, because fIntensity and fSigmaI take positions 0 and 1. anFields
    // below names the same position.
    o.vSetField(2, r.fScale);
    oList.nInsert(&o);
  }
  eReflnFieldType aeTypes[1] = {eReflnField_float_type};
  int anFields[1] = {2};
  // The tolerance is a fraction of the values: 10 and 11 differ by 1, about a tenth, and match,
  // though an absolute limit of 0.1 would part them.
  float afTol[1] = {0.1f};
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, oList.nDiffs(1, aeTypes, anFields, afTol));
  std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_EQ("Sorting HKL's into unique groups...done.\n", sOut);
  // Matching reflections combine the digits before the underscore, a 1 in either giving 1: 10 and
  // 01 become 11 in both. The suffixes stay, and h = 2 forms a group of its own, so its tag is
  // unchanged.
  EXPECT_STREQ("11_a", oList[0].pcGetField(0));
  EXPECT_STREQ("11_b", oList[1].pcGetField(0));
  EXPECT_STREQ("01_c", oList[2].pcGetField(0));
  EXPECT_STREQ("00_d", oList[3].pcGetField(0));  // 20 against 10 and 11: outside the tolerance

  eReflnFieldType aeBad[1] = {eReflnField_unknown_type};
  testing::internal::CaptureStdout();
  // A field type that cannot be compared gives status 1, as does a list without sTag below.
  EXPECT_EQ(1, oList.nDiffs(1, aeBad, anFields, afTol));
  testing::internal::GetCapturedStdout();
  Creflnlist oNoTag;
  oNoTag.nInsert(1, 1, 1);
  EXPECT_EQ(1, Quiet(oNoTag.nDiffs(0, nullptr, nullptr, nullptr)));
}

TEST(CreflnlistReduceTest, ConvertFromAnom) {
  Creflnlist oList;
  const char* apc[4] = {"fIntensity+", "fSigmaI+", "fIntensity-", "fSigmaI-"};
  testing::internal::CaptureStdout();
  // This selection string asks for a conversion, which splits each anomalous pair into separate
  // reflections, and fails while the plus and minus fields are missing.
  EXPECT_EQ(-1, oList.nSelect(Cstring("-1to2")));
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStdout().find("required fields missing.\n\n"));
  for (const char* pc : apc) oList.nExpandGetField(pc);
  struct Row {
    float af[4];
  } arRows[] = {{{100, 10, -1.0f, 5}}, {{7, 1, 8, 2}}, {{-1.0f, -1.0f, -1.0f, -1.0f}}};
  // An intensity of -1 means no measurement, even with a sigma of 5 beside it. The rows therefore
  // yield one, two and no reflections, three in all.
  int h = 1;
  for (const Row& r : arRows) {
    Crefln o(&oList, h, 2 * h, 3 * h);
    for (int i = 0; i < 4; i++) o.vSetField(2 + i, r.af[i]);
    oList.nInsert(&o);
    h++;
  }
  // Sorting builds an index over the old reflections. The conversion changes the list, so it must
  // drop that index, as the null check below confirms.
  oList.vSort(eReflnField_int_type, 0, nullptr);
  EXPECT_EQ(0, oList.nSelect(Cstring("-1to2")));
  ASSERT_EQ(3, oList.nGetNumReflns());
  EXPECT_EQ(nullptr, oList.pnGetSortIndex());
  EXPECT_EQ(1, oList[0].nGetH());
  EXPECT_EQ(100.0f, oList[0].fGetIntensity());
  EXPECT_EQ(10.0f, oList[0].fGetSigmaI());
  EXPECT_EQ(-999.0f, oList[0].fGetField(2));
  EXPECT_EQ(2, oList[1].nGetH());
  // The minus half of row two becomes a reflection with negated indices, (-2, -4, -6), and takes
  // its sigma of 2 from fSigmaI-.
  EXPECT_EQ(-2, oList[2].nGetH());
  EXPECT_EQ(-6, oList[2].nGetL());
  EXPECT_EQ(2.0f, oList[2].fGetSigmaI());
  // The converted list must still accept an ordinary insert.
  oList.nInsert(5, 5, 5);
  EXPECT_EQ(4, oList.nGetNumReflns());
}
