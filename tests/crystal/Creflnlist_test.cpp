// Reflection list: schema, lookup and expansion, storage growth, insertion
// and deletion.

#include "Creflnlist.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Reflection i gets the indices (i, i + 1, i + 2), so in a list that started empty nGetK() of
// reflection 1 is 2.
void Fill(Creflnlist& oList, int nCount) {
  for (int i = 0; i < nCount; i++) oList.nInsert(i, i + 1, i + 2);
}

// Joins the H values in list order with a blank after each, so expected strings end in a blank and
// show both order and count.
std::string HList(const Creflnlist& oList) {
  std::string s;
  for (int i = 0; i < oList.nGetNumReflns(); i++) s += std::to_string(oList[i].nGetH()) + " ";
  return s;
}

}  // namespace

TEST(CreflnlistTest, NewListSchemaAndLookup) {
  Creflnlist oList;
  EXPECT_TRUE(oList.bIsAvailable());
  EXPECT_EQ(0, oList.m_nNumAlloc);
  // Three integer fields, two float fields and no string field, plus 1.
  EXPECT_EQ(6, oList.m_nTotalFieldsPlus1);
  // Indices count from 0 within one type. A missing name gives -1 when its type is given or
  // follows from its first letter; a name that yields no type, such as "xField" or the empty
  // string, gives -2.
  struct Case {
    const char* pcName;
    eReflnFieldType eType;
    int nIndex;
  } acCases[] = {{"nH", eReflnField_unknown_type, 0},
                 {"nL", eReflnField_int_type, 2},
                 {"fSigmaI", eReflnField_unknown_type, 1},
                 {"fIntensity", eReflnField_float_type, 0},
                 {"fIntensity", eReflnField_int_type, -1},
                 {"fResolution", eReflnField_unknown_type, -1},
                 {"xField", eReflnField_unknown_type, -2},
                 {"", eReflnField_unknown_type, -2}};
  for (const Case& c : acCases)
    EXPECT_EQ(c.nIndex, oList.nGetFieldIndex(c.pcName, c.eType)) << c.pcName;
  EXPECT_EQ("fSigmaI", oList.sGetFieldName(1, eReflnField_float_type));
  EXPECT_EQ("", oList.sGetFieldName(2, eReflnField_float_type));
  EXPECT_EQ("", oList.sGetFieldName(-1, eReflnField_int_type));
  EXPECT_EQ(1, oList.m_nFI_fSigmaI);
  EXPECT_EQ(-1, oList.m_nFI_fResolution);
  EXPECT_EQ(-1, oList.m_nFI_fSvec[0]);
  EXPECT_EQ("fEllipsoidb1", Creflnlist::ms_sfEllipsoidb0);
  EXPECT_EQ("?", Creflnlist::ms_ssIsEmpty);
}

TEST(CreflnlistTest, CapacityGrowth) {
  Creflnlist oList;
  oList.nInsert(0, 0, 0);
  EXPECT_EQ(10000, oList.m_nNumAlloc);
  // Brings the count to 1 + 9998 = 9999, the most that 10000 slots take without growing.
  Fill(oList, 9998);
  EXPECT_EQ(9999, oList.nGetNumReflns());
  EXPECT_EQ(10000, oList.m_nNumAlloc);
  // The 10000th reflection would fit exactly, yet it triggers growth: the list grows once the new
  // count would reach the capacity, so one slot stays spare.
  oList.nInsert(1, 1, 1);
  EXPECT_EQ(20000, oList.m_nNumAlloc);

  Creflnlist oBig;
  oBig.nExpand(220000);
  EXPECT_EQ(220000, oBig.m_nNumAlloc);
  Fill(oBig, 219999);
  EXPECT_EQ(220000, oBig.m_nNumAlloc);
  oBig.nInsert(1, 1, 1);
  // A large list grows in proportion: 219999 held reflections plus a tenth of them rounded down,
  // 21999, make 241998.
  EXPECT_EQ(241998, oBig.m_nNumAlloc);
}

TEST(CreflnlistTest, ExpandFieldsKeepsValuesAndMarks) {
  Creflnlist oEmpty;
  EXPECT_EQ(2, oEmpty.nExpandGetField("fResolution"));
  EXPECT_EQ(2, oEmpty.m_nFI_fResolution);

  Creflnlist oList;
  Fill(oList, 3);
  oList[1].vSetIntensity(42.0f);
  oList[1].m_nSelect = 5;
  // Marks field 1, nK. The mark must survive the expansions below, which enlarge the schema.
  oList.m_pcSelect[1] = 1;
  EXPECT_EQ(2, oList.nExpandGetField("fResolution"));
  EXPECT_EQ(0, oList.nExpandGetField("sBatch"));
  // The new string field is still empty here. The next expansion copies the records once more, and
  // that copy turns the empty string into "?".
  EXPECT_STREQ("", oList[0].pcGetField(0));
  EXPECT_EQ(3, oList.nExpandGetField("nTwinID"));
  // Four integer, three float and one string field, plus 1.
  EXPECT_EQ(9, oList.m_nTotalFieldsPlus1);
  EXPECT_EQ(1, oList.m_pcSelect[1]);
  // Reflections already in the list get 0 in a field added later, while one inserted afterwards
  // starts with -999 and "?".
  EXPECT_EQ(0.0f, oList[0].fGetField(2));
  EXPECT_EQ(0, oList[0].nGetField(3));
  EXPECT_STREQ("?", oList[0].pcGetField(0));  // an empty string is marked when copied
  EXPECT_EQ(42.0f, oList[1].fGetIntensity());
  EXPECT_EQ(2, oList[1].nGetK());
  EXPECT_EQ(5, oList[1].m_nSelect);
  oList.nInsert(9, 9, 9);
  EXPECT_EQ(-999.0f, oList[3].fGetField(2));
  EXPECT_STREQ("?", oList[3].pcGetField(0));

  testing::internal::CaptureStdout();
  // A name that already exists is reported by a warning and status 1, and the schema keeps its
  // four integer fields.
  EXPECT_EQ(1, oList.nExpandRefln(1, &Creflnlist::ms_snH));
  std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, sOut.find("WARNING expanding reflection list fields: nH already"));
  EXPECT_EQ(4, oList.m_nIntReflnFields);
  // For an existing field the call returns that field's index, here 0, so the difference is -1.
  EXPECT_EQ(-1, oList.nExpandGetField("nH", eReflnField_int_type) - 1);
}

TEST(CreflnlistTest, ExpansionBeyondTheRecordLayoutIsRefused) {
  Creflnlist oList;
  Cstring asNames[130];
  for (int i = 0; i < 130; i++) asNames[i] = Cstring("nF") + Cstring(i);
  testing::internal::CaptureStdout();
  // 3 + 125 = 128 integer fields are refused, and the schema must stay as it was so that the 124
  // names below still start from three.
  EXPECT_NE(0, oList.nExpandRefln(125, asNames));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(3, oList.m_nIntReflnFields);
  EXPECT_EQ(0, oList.nExpandRefln(124, asNames));
  EXPECT_EQ(127, oList.m_nIntReflnFields);
  oList.nInsert(1, 2, 3);
  // 126 is the last integer field. Writing it must not spill into the floats that follow, so
  // fSigmaI still has its unset value.
  oList[0].vSetField(126, 77);
  EXPECT_EQ(77, oList[0].nGetField(126));
  EXPECT_EQ(-999.0f, oList[0].fGetSigmaI());
}

TEST(CreflnlistTest, NameArrayConstructor) {
  Cstring asI[3] = {"nH", "nK", "nX"};
  Cstring asF[2] = {"fIntensity", "fSigmaI"};
  Cstring asS[1] = {"sBatch"};
  testing::internal::CaptureStdout();
  // A count precedes the name array of its type, in the order integer, float, string. A wrong
  // third name only causes a warning, and "nX" is kept as given.
  Creflnlist oList(2, asI, 2, asF, 1, asS, 0);
  std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_EQ(3, oList.m_nIntReflnFields);
  EXPECT_EQ(2, oList.nGetFieldIndex("nX"));
  EXPECT_EQ(0, oList.m_nFI_sBatch);
  EXPECT_EQ(10000, oList.m_nNumAlloc);
  EXPECT_EQ("WARNING in Creflnlist::... third integer field is not nL!\n", sOut);
  EXPECT_FALSE(oList.bIsAvailable());
}

TEST(CreflnlistTest, SchemaCopyConstructor) {
  Creflnlist oSrc;
  oSrc.nExpandGetField("fBackground");
  oSrc.nExpandGetField("sTag");
  oSrc.nExpandGetField("nTwinID");
  oSrc.m_sEmbeddedHeader = "A=1;\n";
  Fill(oSrc, 2);
  // The copy takes over the fields and the embedded header but none of the reflections.
  Creflnlist oCopy(oSrc);
  EXPECT_TRUE(oCopy.bIsAvailable());
  EXPECT_EQ(0, oCopy.nGetNumReflns());
  EXPECT_EQ(0, oCopy.m_nFI_sTag);
  EXPECT_EQ(3, oCopy.m_nFI_nTwinID);
  EXPECT_EQ(2, oCopy.m_nFI_fBackground);
  EXPECT_EQ("A=1;\n", oCopy.m_sEmbeddedHeader);
  // With true as second argument the new list does not report itself available, unlike the plain
  // copy above.
  Creflnlist oSel(oSrc, true);
  EXPECT_FALSE(oSel.bIsAvailable());
}

TEST(CreflnlistTest, InsertAndDelete) {
  Creflnlist oList;
  Fill(oList, 5);
  Crefln oNew(&oList, 70, 0, 0);
  // With five reflections, positions 6 and -2 are refused with status 1 and insert nothing;
  // position 0 puts the new one in front.
  EXPECT_EQ(1, oList.nInsert(&oNew, 6));
  EXPECT_EQ(1, oList.nInsert(&oNew, -2));
  EXPECT_EQ(0, oList.nInsert(&oNew, 0));
  EXPECT_EQ("70 0 1 2 3 4 ", HList(oList));

  testing::internal::CaptureStdout();
  EXPECT_EQ(1, oList.nDelete(6));
  EXPECT_EQ(1, oList.nDelete(-1));
  EXPECT_EQ("Reflection index 6 not in reflection list!\nReflection index -1 not in reflection list!\n",
            testing::internal::GetCapturedStdout());
  // Builds a sort index so that the deletion below can show that nDelete discards it.
  oList.vSort(eReflnField_int_type, 0, nullptr);
  ASSERT_NE(nullptr, oList.pnGetSortIndex());
  EXPECT_EQ(0, oList.nDelete(0));
  EXPECT_EQ(nullptr, oList.pnGetSortIndex());
  EXPECT_EQ(1, oList.m_nNumFree);

  // One flag per remaining reflection (H = 0 to 4): the 1s remove H = 0 and H = 2. This overload
  // returns the number deleted, not a status.
  int anFlags[5] = {1, 0, 1, 0, 0};
  EXPECT_EQ(2, oList.nDelete(1, anFlags));
  EXPECT_EQ("1 3 4 ", HList(oList));
  EXPECT_EQ(3, oList.m_nNumFree);

  oList[1].m_nSelect = 2;
  // Entry 5, behind the five field marks, is the value that m_nSelect is compared with. With
  // false, the reflections that differ from it go: H = 1 and H = 4 have 0, H = 3 has 2 and stays.
  oList.m_pcSelect[5] = 2;
  EXPECT_EQ(2, oList.nDelete(nullptr, false));
  EXPECT_EQ("3 ", HList(oList));
  oList.m_pcSelect[5] = 0;

  // Reflections are taken from the free list; the copy carries no old value.
  Creflnlist oOther;
  oOther.nExpandGetField("fBackground");
  Crefln oForeign(&oOther, 8, 8, 8);
  oForeign.vSetIntensity(3.0f);
  int nFree = oList.m_nNumFree;
  // The inserted record belongs to oList, although oForeign was built for a list with one more
  // float field; values are matched to the target's layout.
  EXPECT_EQ(0, oList.nInsert(&oForeign));
  EXPECT_EQ(nFree - 1, oList.m_nNumFree);
  EXPECT_EQ(&oList, oList[1].m_poReflnlist);
  EXPECT_EQ(3.0f, oList[1].fGetIntensity());
  EXPECT_EQ(-999.0f, oList[1].fGetSigmaI());
  EXPECT_EQ(0, oList[1].m_nSelect);

  oList.m_sEmbeddedHeader = "X=1;\n";
  oList.m_sChildLog = "0 FIELDS a 1 3 2 0 nH nK nL fIntensity fSigmaI \n ";
  oList.vDeleteAll();
  EXPECT_EQ(0, oList.nGetNumReflns());
  EXPECT_EQ("", oList.m_sEmbeddedHeader);
  EXPECT_EQ("", oList.m_sChildLog);
  EXPECT_EQ(0, oList.nDeleteFree());
  EXPECT_EQ(0, oList.m_nNumFree);
}

TEST(CreflnlistTest, InsertFromListOfAnotherLayout) {
  Creflnlist oList;
  oList.nExpandGetField("fBackground");
  oList.nExpandGetField("sBatch");
  Creflnlist oSmall;
  Crefln oRefln(&oSmall, 4, 5, 6);
  oRefln.vSetIntensity(9.0f);
  EXPECT_EQ(0, oList.nInsert(&oRefln));
  Crefln& oIn = oList[0];
  EXPECT_EQ(oList.m_nTotalFieldsPlus1 - 1, 5 + 1 + 1);
  // The floats start behind the three integer fields.
  EXPECT_EQ(3, oIn.m_a2cOffsets[0]);
  EXPECT_EQ(9.0f, oIn.fGetIntensity());
  // fBackground has no counterpart in the source list, so it gets the unset value.
  EXPECT_EQ(-999.0f, oIn.fGetField(2));
  oIn.vSetField(0, "b1");
  EXPECT_STREQ("b1", oIn.pcGetField(0));
}

TEST(CreflnlistTest, DeleteSortedKeepsIndexArraysValid) {
  Creflnlist oList;
  int anH[5] = {40, 10, 30, 20, 50};
  for (int h : anH) oList.nInsert(h, 0, 0);
  int anA[5], anB[5];
  oList.vSortIntHeap(0, anA);  // 1 3 2 0 4
  for (int i = 0; i < 5; i++) anB[i] = 4 - i;
  oList.vSort(eReflnField_int_type, 0, nullptr);
  int* pnOwn = oList.pnGetSortIndex();
  EXPECT_EQ(1, oList.nDeleteSorted(0, nullptr));
  // Position 1 of anA names reflection 3. That entry leaves both arrays and entries above 3 drop
  // by one: 1 3 2 0 4 becomes 1 2 0 3, and 4 3 2 1 0 becomes 3 2 1 0.
  EXPECT_EQ(0, oList.nDeleteSorted(1, anA, anB));  // reflection 3 (h = 20)
  EXPECT_EQ("40 10 30 50 ", HList(oList));
  // Unlike nDelete, this call keeps the list's own sort index.
  EXPECT_EQ(pnOwn, oList.pnGetSortIndex());
  int anWantA[4] = {1, 2, 0, 3};
  int anWantB[4] = {3, 2, 1, 0};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(anWantA[i], anA[i]);
    EXPECT_EQ(anWantB[i], anB[i]);
  }
  // Holds no entry for the reflection to delete, anA[0] = 1, so the call fails.
  int anMissing[5] = {9, 9, 9, 9, 9};
  EXPECT_EQ(1, oList.nDeleteSorted(0, anA, anMissing));
}

TEST(CreflnlistTest, InsertSorted) {
  Creflnlist oList;
  int anH[4] = {1, 3, 5, 5};
  for (int h : anH) oList.nInsert(h, 0, 0);
  Crefln oFour(&oList, 4, 0, 0);
  Crefln oFive(&oList, 5, 1, 0);
  Crefln oNine(&oList, 9, 0, 0);
  EXPECT_EQ(0, oList.nInsertSorted(&oFour, eReflnField_int_type, 0));
  EXPECT_EQ(0, oList.nInsertSorted(&oFive, eReflnField_int_type, 0));
  EXPECT_EQ(0, oList.nInsertSorted(&oNine, eReflnField_int_type, 0));
  // Without a field type there is no sort key, and the reflection goes to the front.
  EXPECT_EQ(0, oList.nInsertSorted(&oNine, eReflnField_unknown_type, 0));
  EXPECT_EQ("9 1 3 4 5 5 5 9 ", HList(oList));
  // The new 5 (K = 1) was placed behind the two equal ones; the 9 in front shifts it to index 6.
  EXPECT_EQ(1, oList[6].nGetK());
}
