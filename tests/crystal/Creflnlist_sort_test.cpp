// Reflection list: sort kernels, two-field sorts and searches.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Creflnlist.h"
#include "test_support.h"

namespace {

// A list with one int field (nH), one float field (fIntensity) and a string
// field "sBatch" holding the given values.
struct SortList {
  Creflnlist oList;
  // The string field exists before any reflection is inserted, so AddStrings can write to string
  // index 0.
  SortList() { oList.nExpandGetField("sBatch"); }
  void AddInts(const std::vector<int>& an) {
    for (int n : an) oList.nInsert(n, 0, 0);
  }
  void AddFloats(const std::vector<float>& af) {
    for (float f : af) {
      Crefln o(&oList);
      o.vSetIntensity(f);
      oList.nInsert(&o);
    }
  }
  void AddStrings(const std::vector<const char*>& apc) {
    for (const char* pc : apc) {
      Crefln o(&oList);
      o.vSetField(0, pc);
      oList.nInsert(&o);
    }
  }
  // pn maps a sorted position to a reflection number and must have an entry for each reflection in
  // the list. Floats and Strings read it the same way.
  std::string Ints(const int* pn) const {
    std::string s;
    for (int i = 0; i < oList.nGetNumReflns(); i++) s += std::to_string(oList[pn[i]].nGetH()) + " ";
    return s;
  }
  // The cast drops the fraction, so this suits the whole-number intensities used with it.
  std::string Floats(const int* pn) const {
    std::string s;
    for (int i = 0; i < oList.nGetNumReflns(); i++)
      s += std::to_string(static_cast<int>(oList[pn[i]].fGetIntensity())) + " ";
    return s;
  }
  std::string Strings(const int* pn) const {
    std::string s;
    for (int i = 0; i < oList.nGetNumReflns(); i++) s += std::string(oList[pn[i]].pcGetField(0)) + " ";
    return s;
  }
};

}  // namespace

TEST(CreflnlistSortTest, Kernels) {
  {
    SortList o;
    o.AddInts({5, 3, 5, 1});
    // With a null index the result goes into an index the list keeps itself, which pnGetSortIndex
    // returns.
    o.oList.vSort(eReflnField_int_type, 0, nullptr);
    EXPECT_EQ("1 3 5 5 ", o.Ints(o.oList.pnGetSortIndex()));
    // The list's own index has one entry beyond the four reflections, and it holds 0.
    EXPECT_EQ(0, o.oList.pnGetSortIndex()[4]);
  }
  {
    SortList o;
    o.AddInts({-1, 2, 0, 7, 3, 1});
    int an[6];
    // The radix kernel orders the bit pattern as unsigned, so -1, with all bits set, comes after
    // 7. The heap kernel below compares signed values and puts it first.
    o.oList.vSortIntRadix(0, an);
    EXPECT_EQ("0 1 2 3 7 -1 ", o.Ints(an));
    o.oList.vSortIntHeap(0, an);
    EXPECT_EQ("-1 0 1 2 3 7 ", o.Ints(an));
  }
  {
    SortList o;
    o.AddFloats({-3.0f, 1.0f, 2.0f});
    int an[3];
    // The order goes by magnitude, 1, 2, 3, while the printed value keeps its sign.
    o.oList.vSortAbsFloatHeap(0, an);
    EXPECT_EQ("1 2 -3 ", o.Floats(an));
    o.oList.vSortFloatHeap(0, an);
    EXPECT_EQ("-3 1 2 ", o.Floats(an));
  }
  {
    SortList o;
    o.AddStrings({"10", "9", "100", "2"});
    // vSort puts number-like strings in numeric order. The two string kernels below go character
    // by character, so "100" comes before "2".
    o.oList.vSort(eReflnField_Cstring_type, 0, nullptr);
    EXPECT_EQ("2 9 10 100 ", o.Strings(o.oList.pnGetSortIndex()));
    int an[4];
    o.oList.vSortStringRadix(0, an);
    EXPECT_EQ("10 100 2 9 ", o.Strings(an));
    o.oList.vSortStringHeap(0, an);
    EXPECT_EQ("10 100 2 9 ", o.Strings(an));
  }
}

TEST(CreflnlistSortTest, RadixSortsAreStableAndRangesWork) {
  SortList o;
  o.AddInts({2, 1, 2, 1, 2});
  // Int field 1 is k; storing the original position there shows how equal h values were ordered.
  for (int i = 0; i < 5; i++) o.oList[i].vSetField(1, i);  // nK: original position
  int an[5];
  o.oList.vSortIntRadix(0, an);
  // Each index entry is replaced by the original position of its reflection. The two 1s come from
  // 1 and 3 and the 2s from 0, 2 and 4, so a stable sort gives 1 3 0 2 4.
  for (int i = 0; i < 5; i++) an[i] = o.oList[an[i]].nGetK();
  EXPECT_EQ(std::vector<int>({1, 3, 0, 2, 4}), std::vector<int>(an, an + 5));
  // A range: reflections 1 to 3 only.
  int anRange[3];
  // The arguments are a start and a count. Reflections 1, 2 and 3 hold 1, 2, 1, and the output
  // contains list positions, not offsets into the range.
  o.oList.vSortIntRadix(0, anRange, 1, 3);
  EXPECT_EQ(std::vector<int>({1, 3, 2}), std::vector<int>(anRange, anRange + 3));
  // Reordering an index given by the caller.
  int anGiven[3] = {4, 3, 0};
  // With true, the entries already in anGiven are reordered. Their h values are 2, 1, 2; the two
  // 2s may end in either order, so values are checked and not positions.
  o.oList.vSortIntHeap(0, anGiven, 0, 3, true);
  EXPECT_EQ(1, o.oList[anGiven[0]].nGetH());
  EXPECT_EQ(2, o.oList[anGiven[2]].nGetH());
}

TEST(CreflnlistSortTest, TwoFieldSort) {
  SortList o;
  struct Row {
    const char* pcBatch;
    int h;
  } arRows[] = {{"10", 3}, {"9", 5}, {"10", 1}, {"9", 2}, {"10", 2}, {"2", 7}};
  for (const Row& r : arRows) {
    Crefln oR(&o.oList, r.h, 0, 0);
    oR.vSetField(0, r.pcBatch);
    o.oList.nInsert(&oR);
  }
  // Both indices are 0 but count within their own type: string field 0 is the batch and int field
  // 0 is h. h decides only among equal batches, so batch 9 gives 2 5 and batch 10 gives 1 2 3.
  o.oList.vSort2(eReflnField_Cstring_type, 0, eReflnField_int_type, 0, nullptr);
  const int* pn = o.oList.pnGetSortIndex();
  EXPECT_EQ("2 9 9 10 10 10 ", o.Strings(pn));
  EXPECT_EQ("7 2 5 1 2 3 ", o.Ints(pn));
}

TEST(CreflnlistSortTest, Searches) {
  // nFirst is the position of the first equal value, or -1. nGreater is the position of the first
  // larger value, or the list length if there is none: for 3 in 1 3 3 3 8 they are 1 and 4. The
  // values must be ascending, as no sort is done.
  struct IntCase {
    std::vector<int> an;
    int nValue;
    int nFirst, nGreater;
  } acInts[] = {{{1, 3, 5}, 4, -1, 2}, {{5, 5, 7}, 5, 0, 2},   {{1, 3}, 9, -1, 2},
                {{1, 3}, 0, -1, 0},    {{1, 3, 3, 3, 8}, 3, 1, 4}, {{}, 1, -1, 0}};
  for (const IntCase& c : acInts) {
    SortList o;
    o.AddInts(c.an);
    EXPECT_EQ(c.nFirst, o.oList.nFindFirst(0, c.nValue, nullptr, false)) << c.nValue;
    EXPECT_EQ(c.nGreater, o.oList.nFindFirst(0, c.nValue, nullptr, true)) << c.nValue;
  }
  {
    SortList o;
    o.AddFloats({1.0f, 2.95f, 3.05f, 5.0f});
    // The third argument is a tolerance: 2.95 and 3.05 both count as 3.0, so the first match is 1
    // and the first larger value is 5.0 at position 3.
    EXPECT_EQ(1, o.oList.nFindFirst(0, 3.0, 0.1, nullptr, false));
    EXPECT_EQ(3, o.oList.nFindFirst(0, 3.0, 0.1, nullptr, true));
    EXPECT_EQ(-1, o.oList.nFindFirst(0, 4.0, 0.1, nullptr, false));
    EXPECT_EQ(4, o.oList.nFindFirst(0, 9.0, 0.1, nullptr, true));
  }
  {
    // Searching through an index: positions in that order.
    SortList o;
    o.AddStrings({"c", "a", "b", "a"});
    o.oList.vSort(eReflnField_Cstring_type, 0, nullptr);
    EXPECT_EQ(0, o.oList.nFindFirst(0, Cstring("a"), nullptr, false));
    EXPECT_EQ(2, o.oList.nFindFirst(0, Cstring("a"), nullptr, true));
    // "c" is reflection 0 but stands last in the sort order a a b c, so the answer is 3. A null
    // index here means the list's own sort index.
    EXPECT_EQ(3, o.oList.nFindFirst(0, Cstring("c"), nullptr, false));
    int anOwn[4] = {0, 1, 2, 3};
    EXPECT_EQ(-1, o.oList.nFindFirst(0, Cstring("zz"), anOwn, false));
  }
}

// Growing a list after it was sorted drops the sort index, which has one
// entry per reflection of the list it was built on: the writers and the
// searches then take list order and never read past the old index.
TEST(CreflnlistSortTest, GrowingTheListDropsTheSortIndex) {
  // Both variables are overridden for this scope, so that settings in the caller's environment do
  // not decide how the files are written.
  pomrix_test::ScopedEnv oBinary("POMRIX_REFLN_BINARY", nullptr);
  pomrix_test::ScopedEnv oOverwrite("POMRIX_OVERWRITE", nullptr);
  pomrix_test::TempDir oDir;
  struct Case {
    const char* pcName;
    int nAdded;
    // The lambdas capture nothing, so they convert to plain function pointers. nAdded must match
    // what each one inserts.
    void (*pfGrow)(Creflnlist&);
  } acCases[] = {
      {"insert reflection", 1, [](Creflnlist& o) { Crefln r(&o, 7, 0, 0); o.nInsert(&r); }},
      {"insert at the front", 1, [](Creflnlist& o) { Crefln r(&o, 7, 0, 0); o.nInsert(&r, 0); }},
      {"insert h k l", 1, [](Creflnlist& o) { o.nInsert(7, 0, 0); }},
      {"insert a list", 40,
       [](Creflnlist& o) {
         // Forty more reflections take the list far beyond the old index, so a stale one would be
         // read well past its end.
         Creflnlist oOther;
         for (int i = 0; i < 40; i++) oOther.nInsert(100 + i, 1, 1);
         o.nInsertListFrom(oOther);
       }},
      {"insert the list into itself in its sort order", 4,
       [](Creflnlist& o) { o.nInsertListFrom(o, nullptr, o.pnGetSortIndex()); }},
      {"add a spot", 1,
       [](Creflnlist& o) {
         o.nExpandGetField(Creflnlist::ms_sfObsPx0);
         o.nExpandGetField(Creflnlist::ms_sfObsPx1);
         o.vAddSpot(1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 0.5f);
       }},
  };
  for (const Case& c : acCases) {
    Creflnlist oList;
    // The list order 5 3 9 1 differs from the sorted order, so a writer that still followed the
    // old index would fail the comparison after reading back.
    for (int h : {5, 3, 9, 1}) oList.nInsert(h, 0, 0);
    oList.vSort(eReflnField_int_type, 0, nullptr);
    // The index must exist at this point, or finding it null after the growth would prove nothing.
    ASSERT_NE(nullptr, oList.pnGetSortIndex()) << c.pcName;
    c.pfGrow(oList);
    ASSERT_EQ(4 + c.nAdded, oList.nGetNumReflns()) << c.pcName;
    EXPECT_EQ(nullptr, oList.pnGetSortIndex()) << c.pcName;
    // Every reflection is written, in list order.
    oList.vSetOverwrite(true);
    oList.eSetWriteBinary(eReflnoutput_text);
    std::string sPath = oDir.file("grown.ref");
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, oList.nWrite(sPath.c_str()));
    // The partial file is not read back; the call is here to run that writer without a sort index.
    oList.vWritePartial(oDir.file("partial.ref").c_str());
    std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos,
              sOut.find("written in '" + sPath + "': " + std::to_string(4 + c.nAdded) + "\n"))
        << c.pcName << "\n" << sOut;
    Creflnlist oBack;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, oBack.nRead(sPath.c_str()));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(oList.nGetNumReflns(), oBack.nGetNumReflns()) << c.pcName;
    for (int i = 0; i < oList.nGetNumReflns(); i++)
      EXPECT_EQ(oList[i].nGetH(), oBack[i].nGetH()) << c.pcName << " " << i;
    // The search runs over list order (not sorted: any answer it gives
    // must name a reflection holding the value).
    int nFound = oList.nFindFirst(0, 1);
    EXPECT_TRUE(nFound == -1 || oList[nFound].nGetH() == 1) << c.pcName;
    // Sorting again gives a full index of the grown list.
    oList.vSort(eReflnField_int_type, 0, nullptr);
    // The pointer is fetched again because the index from the first sort is gone.
    const int* pn = oList.pnGetSortIndex();
    ASSERT_NE(nullptr, pn);
    // Neighbours may be equal, since inserting the list into itself doubles each value.
    for (int i = 1; i < oList.nGetNumReflns(); i++)
      EXPECT_LE(oList[pn[i - 1]].nGetH(), oList[pn[i]].nGetH()) << c.pcName;
  }
}
