// Keyword store of Cimage_header: typed lookups, the environment override,
// add/replace/delete, masks, dictionaries and utilities.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Cimage_header.h"
#include "test_support.h"

using pomrix_test::ScopedEnv;

namespace {

// Every keyword the tests look up, unset so that the environment override
// cannot act unless a test sets it.
class HeaderStore : public ::testing::Test {
 protected:
  HeaderStore() {
    for (const char* pc : {"SIZE1", "SIZE2", "A", "B", "C", "X", "Data_type", "FLAGS",
                           "LIST", "NUMS", "WORDS", "PATH", "D_NAMES", "D_P_X", "D_A3", "D_A",
                           "D_AB", "D_V", "D_N", "CRYSTAL_UNIT_CELL", "SOURCE_VECTORS"})
      m_vecEnv.emplace_back(new ScopedEnv(pc, nullptr));
  }
  std::vector<std::unique_ptr<ScopedEnv>> m_vecEnv;
};

std::string Value(Cimage_header& oH, const char* pcKeyword) {
  Cstring s;
  EXPECT_EQ(0, oH.nGetValue(pcKeyword, &s)) << pcKeyword;
  return s.string();
}

std::string Stored(const Cimage_header& oH, const char* pcKeyword) {
  auto it = oH.m_oKeywords.find(pcKeyword);
  return it == oH.m_oKeywords.end() ? std::string("<absent>") : std::string(it->second.string());
}

TEST_F(HeaderStore, NewHeaderIsAvailableAndEmpty) {
  Cimage_header oH;
  EXPECT_TRUE(oH.bIsAvailable());
  EXPECT_TRUE(oH.m_bAllowEnvironmentOverride);
  EXPECT_EQ(0, oH.m_nLength);
  EXPECT_TRUE(oH.m_oKeywords.empty());
  EXPECT_EQ(0, oH.nEmpty());
  EXPECT_EQ(eImage_header_empty_state, oH.eGetState());
}

TEST_F(HeaderStore, AddKeepsFirstValueReplaceChangesIt) {
  Cimage_header oH;
  EXPECT_EQ(0, oH.nAddValue("SIZE1", 100));
  EXPECT_EQ(0, oH.nAddValue("SIZE1", 200));
  EXPECT_EQ("100", Value(oH, "SIZE1"));
  EXPECT_EQ(0, oH.nReplaceValue("SIZE1", 300));
  EXPECT_EQ("300", Value(oH, "SIZE1"));
  EXPECT_EQ(0, oH.nDelete("SIZE1"));
  EXPECT_EQ(1, oH.nDelete("SIZE1"));
  // A text value given as a C string is stored as text, not as a bool.
  EXPECT_EQ(0, oH.nReplaceValue("A", "abc"));
  EXPECT_EQ("abc", Value(oH, "A"));
}

TEST_F(HeaderStore, AddValueChecksInOrder) {
  Cimage_header oH;
  testing::internal::CaptureStdout();
  EXPECT_EQ(1, oH.nAddValue("A-B", Cstring("x;y")));  // bad character before value
  EXPECT_EQ(2, oH.nAddValue("", Cstring("x;y")));     // empty keyword before value
  EXPECT_EQ(4, oH.nAddValue("AB", Cstring("x;y")));
  EXPECT_EQ(0, oH.nAddValue("AB", Cstring("")));
  std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_EQ("ERROR in Cimage_header, sKeyword too short!\n", sOut);
  // A refused replacement leaves the keyword absent.
  oH.nReplaceValue("A", 1);
  EXPECT_EQ(4, oH.nReplaceValue("A", Cstring("1;2")));
  EXPECT_FALSE(oH.bKeywordExists("A"));
}

TEST_F(HeaderStore, ValueTextForms) {
  Cimage_header oH;
  const float afList[] = {1.0f, 2.5f, -0.25f};
  const double adList[] = {12.345, 0.5};
  const int anList[] = {1, -22, 333};
  const long alList[] = {7L, -8L};
  const bool abList[] = {true, false, true};
  const Cstring asList[] = {"ab", "cd"};
  struct {
    const char* pcKeyword;
    int nStat;
    const char* pcText;
  } astCases[] = {
      {"B1", oH.nReplaceValue("B1", true), "t"},
      {"B2", oH.nReplaceValue("B2", false), "f"},
      {"I1", oH.nReplaceValue("I1", -42), "-42"},
      {"I2", oH.nReplaceValue("I2", 42, 5), "   42"},
      {"L1", oH.nReplaceValue("L1", 1234567890123L), "1234567890123"},
      {"L2", oH.nReplaceValue("L2", -5L, 4), "  -5"},
      {"F1", oH.nReplaceValue("F1", 1.5f), " 1.5000"},
      {"F2", oH.nReplaceValue("F2", 0.5f), "0.5000"},
      {"F3", oH.nReplaceValue("F3", -1.5f, 2), " -1.50"},
      {"D1", oH.nReplaceValue("D1", 9.99996), "10.0000"},
      {"D2", oH.nReplaceValue("D2", 2.25, -1), "  2"},
      {"FL", oH.nReplaceValue("FL", 3, afList), " 1.0000  2.5000 -0.2500"},
      {"DL", oH.nReplaceValue("DL", 2, adList, 1), " 12.3 0.5"},
      {"IL", oH.nReplaceValue("IL", 3, anList), "1 -22 333"},
      {"IW", oH.nReplaceValue("IW", 3, anList, 4), "   1  -22  333"},
      {"LL", oH.nReplaceValue("LL", 2, alList), "7 -8"},
      {"BL", oH.nReplaceValue("BL", 3, abList), "t f t"},
      {"SL", oH.nReplaceValue("SL", 2, asList), "ab cd"},
      {"E0", oH.nReplaceValue("E0", 0, anList), ""},
  };
  for (const auto& stCase : astCases) {
    EXPECT_EQ(0, stCase.nStat) << stCase.pcKeyword;
    EXPECT_EQ(stCase.pcText, Stored(oH, stCase.pcKeyword)) << stCase.pcKeyword;
  }
}

TEST_F(HeaderStore, ScalarLookupStatuses) {
  Cimage_header oH;
  oH.nReplaceValue("A", Cstring("letters"));
  oH.nReplaceValue("B", Cstring("   "));
  oH.nReplaceValue("C", Cstring(" \n\t 17 rest"));
  oH.nReplaceValue("X", Cstring("99999999999"));
  int n = -7;
  EXPECT_EQ(0, oH.nGetValue("A", &n));
  EXPECT_EQ(-7, n);  // untouched
  EXPECT_EQ(-1, oH.nGetValue("B", &n));
  EXPECT_EQ(2, oH.nGetValue("NUMS", &n));
  EXPECT_EQ(-7, n);
  EXPECT_EQ(0, oH.nGetValue("C", &n));
  EXPECT_EQ(17, n);
  // A count too large for an int does not wrap around.
  EXPECT_EQ(0, oH.nGetValue("X", &n));
  EXPECT_EQ(2147483647, n);
  long l = 0;
  EXPECT_EQ(0, oH.nGetValue("X", &l));
  EXPECT_EQ(99999999999L, l);
  float f = 0;
  double d = 0;
  oH.nReplaceValue("A", 2.5);
  EXPECT_EQ(0, oH.nGetValue("A", &f));
  EXPECT_EQ(0, oH.nGetValue("A", &d));
  EXPECT_FLOAT_EQ(2.5f, f);
  EXPECT_DOUBLE_EQ(2.5, d);

  bool b = false;
  struct {
    const char* pcText;
    int nStat;
    bool bValue;
  } astBool[] = {{"True", 0, true}, {" \tF", 0, false}, {"yes", 1, false}, {"", 1, false}};
  for (const auto& st : astBool) {
    b = !st.bValue;
    oH.nReplaceValue("FLAGS", Cstring(st.pcText));
    EXPECT_EQ(st.nStat, oH.nGetValue("FLAGS", &b)) << st.pcText;
    if (st.nStat == 0) {
      EXPECT_EQ(st.bValue, b) << st.pcText;
    }
  }
  EXPECT_EQ(2, oH.nGetValue("NUMS", &b));
}

TEST_F(HeaderStore, ListLookups) {
  Cimage_header oH;
  Cstring as[3];
  oH.nReplaceValue("WORDS", Cstring("  one two"));
  EXPECT_EQ(-1, oH.nGetValue("WORDS", 3, as));
  EXPECT_EQ("one", std::string(as[0].string()));
  EXPECT_EQ("two", std::string(as[1].string()));
  EXPECT_EQ(0, oH.nGetValue("WORDS", 2, as));
  EXPECT_EQ(2, oH.nGetValue("NUMS", 2, as));

  // Floats written as a list read back, leading blanks and double blanks
  // included.
  const float afIn[] = {1.0f, 2.5f, -0.25f};
  oH.nReplaceValue("LIST", 3, afIn);
  float afOut[3] = {0, 0, 0};
  EXPECT_EQ(0, oH.nGetValue("LIST", 3, afOut));
  EXPECT_FLOAT_EQ(1.0f, afOut[0]);
  EXPECT_FLOAT_EQ(2.5f, afOut[1]);
  EXPECT_FLOAT_EQ(-0.25f, afOut[2]);

  int an[3] = {-1, -1, -1};
  oH.nReplaceValue("NUMS", Cstring("1 2 x"));
  EXPECT_EQ(0, oH.nGetValue("NUMS", 3, an));  // stops at the word, status 0
  EXPECT_EQ(1, an[0]);
  EXPECT_EQ(2, an[1]);
  EXPECT_EQ(-1, an[2]);
  an[2] = -1;
  oH.nReplaceValue("NUMS", Cstring("4 5"));
  EXPECT_EQ(-1, oH.nGetValue("NUMS", 3, an));  // runs out
  EXPECT_EQ(4, an[0]);
  EXPECT_EQ(5, an[1]);
  EXPECT_EQ(-1, an[2]);
  EXPECT_EQ(0, oH.nGetValue("NUMS", 0, an));
  double ad[2];
  long al[2];
  EXPECT_EQ(0, oH.nGetValue("NUMS", 2, ad));
  EXPECT_EQ(0, oH.nGetValue("NUMS", 2, al));
  EXPECT_EQ(5L, al[1]);

  bool ab[3];
  oH.nReplaceValue("FLAGS", Cstring("T f t"));
  EXPECT_EQ(0, oH.nGetValue("FLAGS", 3, ab));
  EXPECT_TRUE(ab[0]);
  EXPECT_FALSE(ab[1]);
  EXPECT_TRUE(ab[2]);
  EXPECT_EQ(1, oH.nGetValue("FLAGS", 4, ab));  // text ran out
  oH.nReplaceValue("FLAGS", Cstring("t x"));
  EXPECT_EQ(1, oH.nGetValue("FLAGS", 2, ab));

  std::vector<int> vn;
  std::vector<double> vd;
  oH.nReplaceValue("LIST", Cstring("1,2,,3"));
  EXPECT_EQ(0, oH.nGetValue("LIST", vn, ","));
  EXPECT_EQ((std::vector<int>{1, 2, 3}), vn);
  EXPECT_EQ(0, oH.nGetValue("LIST", vd, ","));
  EXPECT_EQ(3u, vd.size());
  oH.nReplaceValue("LIST", Cstring(",,"));
  EXPECT_EQ(1, oH.nGetValue("LIST", vn, ","));
  EXPECT_EQ(1, oH.nGetValue("NOPE", vd, ","));
}

TEST_F(HeaderStore, EnvironmentOverride) {
  Cimage_header oH;
  {
    ScopedEnv oEnv("SIZE1", "100");
    int n = 0;
    EXPECT_EQ(0, oH.nGetValue("SIZE1", &n));
    EXPECT_EQ(100, n);
    EXPECT_EQ("100", Stored(oH, "SIZE1"));  // written into the header
    oH.nReplaceValue("SIZE1", 5);
    oH.vSetEnvironmentOverride(false);
    EXPECT_EQ(0, oH.nGetValue("SIZE1", &n));
    EXPECT_EQ(5, n);
  }
  {
    // An override holding a reference is stored unexpanded, returned expanded.
    ScopedEnv oHome("HOME", "/home/u");
    ScopedEnv oEnv("PATH", "$(HOME)/env");
    oH.vSetEnvironmentOverride(true);
    EXPECT_EQ("/home/u/env", Value(oH, "PATH"));
    EXPECT_EQ("$(HOME)/env", Stored(oH, "PATH"));
  }
  {
    ScopedEnv oHome("HOME", "/home/u");
    oH.nReplaceValue("A", Cstring("$(HOME)/x"));
    EXPECT_EQ("/home/u/x", Value(oH, "A"));
    EXPECT_EQ("$(HOME)/x", Stored(oH, "A"));
  }
  {
    // An empty variable does not override.
    ScopedEnv oEnv("A", "");
    oH.nReplaceValue("A", Cstring("stored"));
    EXPECT_EQ("stored", Value(oH, "A"));
  }
  // Copies always start with the override on; assignment keeps the target's.
  Cimage_header oOff;
  oOff.vSetEnvironmentOverride(false);
  Cimage_header oCopy(oOff);
  EXPECT_TRUE(oCopy.m_bAllowEnvironmentOverride);
  Cimage_header oTarget;
  oTarget.vSetEnvironmentOverride(false);
  oTarget = oH;
  EXPECT_FALSE(oTarget.m_bAllowEnvironmentOverride);
  EXPECT_EQ("stored", Stored(oTarget, "A"));
  oH.m_nLength = 512;
  oH.nEmpty();
  Cimage_header oCopy2(oH);
  EXPECT_EQ(512, oCopy2.m_nLength);
  EXPECT_EQ(eImage_header_empty_state, oCopy2.eGetState());
}

// A value's expansion warnings are written once, however often it is looked
// up, in the header and its copies; an emptied header warns again.
TEST_F(HeaderStore, ExpansionWarnsOncePerValue) {
  ScopedEnv oHome("HOME", "/h");
  const std::string sUnclosed = "WARNING in sTransSymbol: no ')' found!\n";
  Cimage_header oH;
  oH.nReplaceValue("A", Cstring("$(HOME)/$(x"));
  oH.nReplaceValue("B", Cstring("$(HOME)/$(x"));
  oH.nReplaceValue("C", Cstring("$($("));
  testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) EXPECT_EQ("/h/$(x", Value(oH, "A"));
  EXPECT_EQ("/h/$(x", Value(oH, "B"));  // the same text
  Cimage_header oCopy(oH);
  EXPECT_EQ("/h/$(x", Value(oCopy, "A"));
  EXPECT_EQ(sUnclosed, testing::internal::GetCapturedStdout());
  testing::internal::CaptureStdout();
  EXPECT_EQ("$($(", Value(oH, "C"));
  EXPECT_EQ("$($(", Value(oH, "C"));
  oH.nEmpty();
  oH.nReplaceValue("A", Cstring("$(HOME)/$(x"));
  EXPECT_EQ("/h/$(x", Value(oH, "A"));
  EXPECT_EQ(sUnclosed + sUnclosed, testing::internal::GetCapturedStdout());
}

const char kReadSpent[] =
    "WARNING in sTransSymbol: the values substituted into this header pass 16777216 bytes, "
    "values left unexpanded!\n";

// The values substituted by the lookups of one read are bounded together,
// in whatever header of the read: 16 values of 1 MiB each expand, the next
// is left as given with one warning, and so is every later one that needs
// more than is left; a value that passes the bound of one text alone is
// refused without spending it. A budget opened within the read (the copy of
// a header's keywords opens one) shares the read's; the next read starts
// afresh, and lookups outside any read have the bound of one text alone.
TEST_F(HeaderStore, ExpansionsOfOneReadAreBounded) {
  const std::string sHalf(kTransSymbolMaxBytes / 2, 'h');
  ScopedEnv oHalf("PXT_HALF", sHalf.c_str());
  ScopedEnv oOne("PXT_ONE", "1");
  ScopedEnv oUnset("PXT_UNSET", nullptr);
  const std::string sMiB = "$(PXT_HALF)$(PXT_HALF)";
  Cimage_header oH;
  std::vector<std::unique_ptr<ScopedEnv>> vecKeys;
  for (int i = 0; i < 18; ++i) {
    const std::string sKey = "PXH_K" + std::to_string(100 + i);
    vecKeys.emplace_back(new ScopedEnv(sKey.c_str(), nullptr));
    oH.nReplaceValue(Cstring(sKey.c_str()), Cstring(sMiB.c_str()));
  }
  oH.nReplaceValue("A", Cstring((sMiB + "$(PXT_ONE)").c_str()));
  oH.nReplaceValue("B", Cstring("$(PXT_ONE)"));
  oH.nReplaceValue("C", Cstring("$(PXT_UNSET)"));

  {
    CsymbolReadBudget oRead;
    testing::internal::CaptureStdout();
    EXPECT_EQ(sMiB + "$(PXT_ONE)", Value(oH, "A"));
    EXPECT_EQ(sMiB + "$(PXT_ONE)", Value(oH, "A"));
    Cimage_header oDest;
    EXPECT_EQ(0, oDest.nCopyMask(oH, "PXH_K*"));
    EXPECT_EQ(sMiB, Stored(oDest, "PXH_K116"));
    EXPECT_EQ(sMiB, Stored(oDest, "PXH_K117"));
    Cimage_header oOther;
    oOther.nReplaceValue("B", Cstring("$(PXT_ONE)"));
    EXPECT_EQ("$(PXT_ONE)", Value(oOther, "B"));
    EXPECT_EQ("$(PXT_ONE)", Value(oH, "B"));
    EXPECT_EQ("PXT_UNSET", Value(oH, "C"));  // substitutes nothing
    EXPECT_EQ(std::string("WARNING in sTransSymbol: the values substituted pass 1048576 bytes, "
                          "text left unexpanded!\n") +
                  kReadSpent,
              testing::internal::GetCapturedStdout());
    for (int i = 0; i < 16; ++i)
      EXPECT_EQ(sHalf + sHalf, Stored(oDest, ("PXH_K" + std::to_string(100 + i)).c_str())) << i;
    ASSERT_EQ(&oRead, CsymbolReadBudget::poCurrent());
    EXPECT_EQ(0u, oRead.nLeft());
  }
  EXPECT_EQ(nullptr, CsymbolReadBudget::poCurrent());
  testing::internal::CaptureStdout();
  EXPECT_EQ("1", Value(oH, "B"));
  {
    CsymbolReadBudget oNext;
    Cimage_header oDest;
    EXPECT_EQ(0, oDest.nCopyMask(oH, "PXH_K*"));
    EXPECT_EQ(sHalf + sHalf, Stored(oDest, "PXH_K115"));
    EXPECT_EQ(sMiB, Stored(oDest, "PXH_K116"));
  }
  // Outside a read, the copy of a header's keywords is bounded on its own.
  Cimage_header oDest;
  EXPECT_EQ(0, oDest.nCopyMask(oH, "PXH_K*"));
  EXPECT_EQ(sHalf + sHalf, Stored(oDest, "PXH_K115"));
  EXPECT_EQ(sMiB, Stored(oDest, "PXH_K117"));
  EXPECT_EQ(std::string(kReadSpent) + kReadSpent, testing::internal::GetCapturedStdout());
}

// A program that looks a value up again and again, outside any read, gets
// it expanded every time (D of 64 KiB: 300 lookups substitute more than a
// read's budget); the same lookups within one read stop at its budget, 256
// of them, with one warning.
TEST_F(HeaderStore, LookupsOutsideAReadAlwaysExpand) {
  const std::string sD(65536, 'd');
  ScopedEnv oD("PXT_D", sD.c_str());
  Cimage_header oH;
  oH.nReplaceValue("A", Cstring("$(PXT_D)/frame_0001.img"));
  const std::string sName = sD + "/frame_0001.img";
  testing::internal::CaptureStdout();
  int nExpanded = 0;
  for (int i = 0; i < 300; ++i) nExpanded += Value(oH, "A") == sName;
  EXPECT_EQ(300, nExpanded);
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  {
    CsymbolReadBudget oRead;
    testing::internal::CaptureStdout();
    nExpanded = 0;
    for (int i = 0; i < 300; ++i) nExpanded += Value(oH, "A") == sName;
    EXPECT_EQ(256, nExpanded);
    EXPECT_EQ("$(PXT_D)/frame_0001.img", Value(oH, "A"));
    EXPECT_EQ(kReadSpent, testing::internal::GetCapturedStdout());
  }
  EXPECT_EQ(sName, Value(oH, "A"));
}

TEST_F(HeaderStore, SizesAndDataType) {
  Cimage_header oH;
  int n0 = -1, n1 = -1;
  EXPECT_EQ(4, oH.nGetDimensions(&n0, &n1));
  EXPECT_EQ(0, oH.nGetImageSize());
  EXPECT_EQ(eImage_other_type, oH.eGetImageDataType());
  oH.nReplaceValue("SIZE1", 3);
  oH.nReplaceValue("SIZE2", 4);
  oH.m_nLength = 512;
  EXPECT_EQ(0, oH.nGetDimensions(&n0, &n1));
  EXPECT_EQ(3, n0);
  EXPECT_EQ(4, n1);
  EXPECT_EQ(2 * 3 * 4 + 512, oH.nGetImageSize());
  const char* apcTypes[] = {"signed char", "unsigned char", "short int",
                            "long int",    "unsigned short int", "unsigned long int",
                            "float IEEE",  "Compressed"};
  for (int i = 0; i < 8; ++i) {
    oH.nReplaceValue("Data_type", Cstring(apcTypes[i]));
    EXPECT_EQ(i + 1, oH.eGetImageDataType()) << apcTypes[i];
  }
  oH.nReplaceValue("Data_type", Cstring("unsigned short"));
  EXPECT_EQ(eImage_other_type, oH.eGetImageDataType());
}

TEST_F(HeaderStore, KeywordsOrderedByUnsignedBytes) {
  Cimage_header oH;
  for (const char* pc : {"a", "_", "Z", "A", "9", "0"}) oH.nReplaceValue(pc, 1);
  // A byte above 127 sorts after every ASCII character.
  oH.m_oKeywords[Cstring("\xe9")] = Cstring("x");
  std::string sOrder;
  for (const auto& oEntry : oH.m_oKeywords) sOrder += oEntry.first.string();
  EXPECT_EQ("09AZ_a\xe9", sOrder);
}

TEST_F(HeaderStore, Masks) {
  Cimage_header oH;
  for (const char* pc : {"SIZE2", "SIZE1", "SCAN_KEY", "S_IZE1", "TYPE"}) oH.nReplaceValue(pc, 1);
  std::vector<Cstring> vec;
  vec.push_back("stale");
  EXPECT_EQ(0, oH.nFindKeywordMask("SIZE*", vec));
  ASSERT_EQ(2u, vec.size());
  EXPECT_EQ("SIZE1", std::string(vec[0].string()));
  EXPECT_EQ("SIZE2", std::string(vec[1].string()));
  // Without a "*" the whole mask is the required beginning.
  EXPECT_EQ(0, oH.nFindKeywordMask("S?ZE1", vec));
  EXPECT_TRUE(vec.empty());
  // Each mask is applied in turn; a keyword found twice is listed twice.
  EXPECT_EQ(0, oH.nFindKeywordMask("TYPE;SIZE*;*1", vec));
  std::vector<std::string> vs;
  for (const auto& s : vec) vs.push_back(s.string());
  EXPECT_EQ((std::vector<std::string>{"TYPE", "SIZE1", "SIZE2", "SIZE1", "S_IZE1"}), vs);
  EXPECT_EQ(0, oH.nDeleteMask("SIZE*"));
  EXPECT_FALSE(oH.bKeywordExists("SIZE1"));
  EXPECT_FALSE(oH.bKeywordExists("SIZE2"));
  EXPECT_TRUE(oH.bKeywordExists("S_IZE1"));
}

TEST_F(HeaderStore, CopyMask) {
  Cimage_header oSource, oDest;
  oSource.nReplaceValue("CRYSTAL_UNIT_CELL", Cstring("$(HOME) 1 2"));
  oSource.nReplaceValue("SOURCE_VECTORS", Cstring("0 0 1"));
  {
    ScopedEnv oHome("HOME", "/h");
    ScopedEnv oEnv("SOURCE_VECTORS", "1 0 0");
    EXPECT_EQ(0, oDest.nCopyMask(oSource, "CRYSTAL_*;SOURCE_*"));
  }
  EXPECT_EQ("/h 1 2", Stored(oDest, "CRYSTAL_UNIT_CELL"));  // expanded on the way
  EXPECT_EQ("1 0 0", Stored(oDest, "SOURCE_VECTORS"));
  EXPECT_EQ("1 0 0", Stored(oSource, "SOURCE_VECTORS"));  // override stored in the source

  // Renaming copy: stored text, no lookup.
  Cimage_header oRenamed;
  Cstring sMasks("CRYSTAL_*"), sPrefix("CRYSTAL_2_");
  EXPECT_EQ(0, oRenamed.nCopyMask(oSource, sMasks, sPrefix));
  EXPECT_EQ("$(HOME) 1 2", Stored(oRenamed, "CRYSTAL_2_UNIT_CELL"));
  EXPECT_EQ(1u, oRenamed.m_oKeywords.size());
  Cstring sAll("*"), sP("P_");
  EXPECT_EQ(0, oSource.nCopyMask(oSource, sAll, sP));  // into itself
  EXPECT_EQ("1 0 0", Stored(oSource, "P_SOURCE_VECTORS"));
  EXPECT_TRUE(oSource.bKeywordExists("P_CRYSTAL_UNIT_CELL"));

  // From header text.
  Cimage_header oFromText;
  EXPECT_EQ(0, oFromText.nCopyMask(Cstring("{\nHEADER_BYTES=  512;\nA=1;\nB=2;\nC=3;\n}\n\f\n"), "A;C"));
  EXPECT_EQ("1", Stored(oFromText, "A"));
  EXPECT_EQ("<absent>", Stored(oFromText, "B"));
  EXPECT_EQ("3", Stored(oFromText, "C"));
}

TEST_F(HeaderStore, Dictionaries) {
  Cimage_header oH;
  EXPECT_EQ(0, oH.nReplaceValueDictionary("D", "*_X", Cstring("vx"), 3, "P"));
  EXPECT_EQ(0, oH.nReplaceValueDictionary("D", "A*", Cstring("va"), 3, "P"));
  EXPECT_EQ("vx", Stored(oH, "D_P_X"));
  EXPECT_EQ("va", Stored(oH, "D_A3"));
  EXPECT_EQ("D_P_X D_A3", Stored(oH, "D_NAMES"));
  EXPECT_EQ(1, oH.nReplaceValueDictionary("D", "NAMES", Cstring("x")));

  // A name that is a substring of a listed one is stored but not listed.
  EXPECT_EQ(0, oH.nReplaceValueDictionary("D", "AB", Cstring("ab")));
  EXPECT_EQ(0, oH.nReplaceValueDictionary("D", "A", Cstring("a")));
  EXPECT_EQ("D_P_X D_A3 D_AB", Stored(oH, "D_NAMES"));
  Cstring s;
  EXPECT_EQ(0, oH.nGetValueDictionary("D", "A", s));
  EXPECT_EQ("a", std::string(s.string()));
  EXPECT_EQ(1, oH.nGetValueDictionary("D", "Q", s));
  EXPECT_EQ(1, oH.nGetValueDictionary("E", "A", s));

  EXPECT_EQ(0, oH.nReplaceValueDictionary("D", "V", 1.5));
  EXPECT_EQ(0, oH.nReplaceValueDictionary("D", "N", 7));
  EXPECT_EQ(" 1.5000", Stored(oH, "D_V"));
  double d = 0;
  int n = 0;
  EXPECT_EQ(0, oH.nGetValueDictionary("D", "V", d));
  EXPECT_DOUBLE_EQ(1.5, d);
  EXPECT_EQ(0, oH.nGetValueDictionary("D", "N", n));
  EXPECT_EQ(7, n);
  EXPECT_EQ(1, oH.nGetValueDictionary("D", "AB", n));  // not a number

  std::vector<Cstring> vec;
  EXPECT_EQ(1, oH.nGetDictionaryNames("E", vec));
  EXPECT_EQ(0, oH.nGetDictionaryNames("D", vec));
  EXPECT_EQ(5u, vec.size());

  EXPECT_EQ(1, oH.nClearDictionary("E", "*"));
  EXPECT_EQ(0, oH.nClearDictionary("D", "_A*"));
  EXPECT_FALSE(oH.bKeywordExists("D_A3"));
  EXPECT_FALSE(oH.bKeywordExists("D_AB"));
  EXPECT_TRUE(oH.bKeywordExists("D_A"));  // never listed, so never cleared
  EXPECT_EQ("D_P_X D_V D_N ", Stored(oH, "D_NAMES"));
}

TEST_F(HeaderStore, Validity) {
  EXPECT_TRUE(Cimage_header::bIsKeywordValid("A_1"));
  EXPECT_TRUE(Cimage_header::bIsKeywordValid(Cstring('K', 32)));
  EXPECT_FALSE(Cimage_header::bIsKeywordValid(Cstring('K', 33)));
  EXPECT_FALSE(Cimage_header::bIsKeywordValid(""));
  EXPECT_FALSE(Cimage_header::bIsKeywordValid("A B"));
  EXPECT_TRUE(Cimage_header::bIsValueValid(""));
  EXPECT_TRUE(Cimage_header::bIsValueValid("a=b c"));
  for (const char* pc : {"{", "a}", "x;"}) EXPECT_FALSE(Cimage_header::bIsValueValid(pc)) << pc;
}

TEST(HeaderHeapSort, SortsPointersByUnsignedBytes) {
  std::vector<std::string> vsIn = {"b", "\xe9", "a", "B", "_", "aa", "", "b", "0", "zz", "Z"};
  for (size_t n = 1; n <= vsIn.size(); ++n) {
    std::vector<Cstring> vsStrings;
    for (size_t i = 0; i < n; ++i) vsStrings.push_back(Cstring(vsIn[i].c_str()));
    std::vector<Cstring*> vp;
    for (auto& s : vsStrings) vp.push_back(&s);
    std::vector<Cstring*> vpOrig = vp;
    Cimage_header::vHeapSort(static_cast<int>(n), vp.data());
    std::vector<std::string> vsExpect(vsIn.begin(), vsIn.begin() + n);
    std::sort(vsExpect.begin(), vsExpect.end(), [](const std::string& a, const std::string& b) {
      return std::strcmp(a.c_str(), b.c_str()) < 0;
    });
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(vsExpect[i], vp[i]->string()) << n << " " << i;
    // The strings themselves are not moved.
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(vsIn[i], vsStrings[i].string());
    std::sort(vpOrig.begin(), vpOrig.end());
    std::sort(vp.begin(), vp.end());
    EXPECT_EQ(vpOrig, vp);
  }
}

// Fixed-count number arrays read from one keyword, all or nothing.

TEST(HeaderWholeArray, StatusesAndOutputs) {
  ScopedEnv oEnv("ARRAY_UNDER_TEST", nullptr);
  const struct {
    const char* pcValue;  // nullptr: keyword absent
    int nNum;
    int nStatus;
    float afOut[3];       // the outputs after the read (start as 7)
  } aCases[] = {
      {"1 2.5 -3", 3, 0, {1, 2.5f, -3}},
      {"  1 2 3 4", 2, 0, {1, 2, 7}},       // leading blanks skipped, extra ignored
      {"\t1\t2 3", 2, 0, {1, 3, 7}},       // a tab ends no element: on after the blank
      {"1 2.5", 3, -1, {7, 7, 7}},          // short
      {"   ", 1, -1, {7, 7, 7}},
      {"1000 n/a", 2, 1, {7, 7, 7}},        // not a number
      {"1 1 many", 3, 1, {7, 7, 7}},
      {"abc 1 2", 3, 1, {7, 7, 7}},
      {"1 2 3", 0, 0, {7, 7, 7}},
      {nullptr, 2, 2, {7, 7, 7}},           // absent
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.pcValue ? c.pcValue : "(absent)");
    Cimage_header oHeader;
    if (c.pcValue) oHeader.nReplaceValue(Cstring("ARRAY_UNDER_TEST"), c.pcValue);
    float afOut[3] = {7, 7, 7};
    EXPECT_EQ(c.nStatus, oHeader.nGetWholeArray(Cstring("ARRAY_UNDER_TEST"), c.nNum, afOut));
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(c.afOut[i], afOut[i]) << i;
  }
}

TEST(HeaderWholeArray, IntegersAndTheEnvironment) {
  Cimage_header oHeader;
  oHeader.nReplaceValue(Cstring("ARRAY_UNDER_TEST"), "1 2");
  int anOut[2] = {0, 0};
  {
    // The environment overrides the stored value, as for every lookup.
    ScopedEnv oEnv("ARRAY_UNDER_TEST", "30 99999999999");
    EXPECT_EQ(0, oHeader.nGetWholeArray(Cstring("ARRAY_UNDER_TEST"), 2, anOut));
  }
  EXPECT_EQ(30, anOut[0]);
  EXPECT_EQ(2147483647, anOut[1]);  // clamped, as the header's own lookup does
  double adOut[2] = {0, 0};
  oHeader.nReplaceValue(Cstring("ARRAY_UNDER_TEST"), "0.25 1e-3");
  EXPECT_EQ(0, oHeader.nGetWholeArray(Cstring("ARRAY_UNDER_TEST"), 2, adOut));
  EXPECT_DOUBLE_EQ(0.001, adOut[1]);
  // A count far beyond what the text can hold is short at once.
  EXPECT_EQ(-1, oHeader.nGetWholeArray(Cstring("ARRAY_UNDER_TEST"), 2000000000, adOut));
}

// The array lookups as they scan by definition: each number with the C
// library's scanner on the whole rest of the value.
template <typename T>
int nScanRest(const char* pc, T* pt);
template <>
int nScanRest(const char* pc, double* pd) { return std::sscanf(pc, "%lf", pd); }
template <>
int nScanRest(const char* pc, int* pn) {
  long long ll = 0;
  const int nStat = std::sscanf(pc, "%lld", &ll);
  if (nStat == 1) *pn = static_cast<int>(std::min<long long>(INT_MAX, std::max<long long>(INT_MIN, ll)));
  return nStat;
}
const char* pcSkip(const char* pc) {
  while (*pc == ' ' || *pc == '\n' || *pc == '\t') ++pc;
  return pc;
}
const char* pcAfterBlank(const char* pc) {
  const char* pcBlank = std::strchr(pc, ' ');
  return pcBlank ? pcBlank + 1 : pc + std::strlen(pc);
}
template <typename T>
int nArrayByDefinition(const char* pcValue, int nNum, T* pt) {
  const char* pc = pcValue;
  for (int i = 0; i < nNum; ++i) {
    pc = pcSkip(pc);
    const int nStat = nScanRest(pc, &pt[i]);
    if (nStat != 1) return nStat;
    pc = pcAfterBlank(pc);
  }
  return 0;
}
template <typename T>
int nWholeByDefinition(const char* pcValue, int nNum, T* pt) {
  if (nNum <= 0) return 0;
  if (static_cast<size_t>(nNum) > std::strlen(pcValue)) return -1;
  std::vector<T> vec(static_cast<size_t>(nNum));
  const char* pc = pcValue;
  for (int i = 0; i < nNum; ++i) {
    pc = pcSkip(pc);
    if (*pc == '\0') return -1;
    if (nScanRest(pc, &vec[static_cast<size_t>(i)]) != 1) return 1;
    pc = pcAfterBlank(pc);
  }
  std::copy(vec.begin(), vec.end(), pt);
  return 0;
}

// Values of many numbers, white space of every kind between them (a scan
// then reads the number after a CR, VT or FF more than once), numbers cut
// by the value's end and text that is no number give the numbers and the
// statuses of the scans on the rest of the value, for both lookups.
// Equal to the bit (a NaN equals a NaN of the same bits).
template <typename T>
bool bSameBits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}
template <typename T>
void vExpectArraysAsDefined(const std::string& sValue, int nNum) {
  SCOPED_TRACE(sValue.size() < 60 ? sValue : sValue.substr(0, 60) + "...");
  Cimage_header oHeader;
  oHeader.nReplaceValue(Cstring("ARRAY_UNDER_TEST"), sValue.c_str());
  std::vector<T> vecWant(static_cast<size_t>(nNum) + 1, T(7)), vecGot(vecWant);
  EXPECT_EQ(nArrayByDefinition(sValue.c_str(), nNum, vecWant.data()),
            oHeader.nGetValue(Cstring("ARRAY_UNDER_TEST"), nNum, vecGot.data()));
  EXPECT_TRUE(bSameBits(vecWant, vecGot));
  std::fill(vecWant.begin(), vecWant.end(), T(7));
  std::fill(vecGot.begin(), vecGot.end(), T(7));
  EXPECT_EQ(nWholeByDefinition(sValue.c_str(), nNum, vecWant.data()),
            oHeader.nGetWholeArray(Cstring("ARRAY_UNDER_TEST"), nNum, vecGot.data()));
  EXPECT_TRUE(bSameBits(vecWant, vecGot));
}

TEST(HeaderWholeArray, NumbersScanAsOnTheRestOfTheValue) {
  ScopedEnv oEnv("ARRAY_UNDER_TEST", nullptr);
  std::string sMany;
  for (int i = 0; i < 20000; ++i) sMany += std::to_string(i * 7 % 1000) + ".5 ";
  const std::string asValues[] = {
      sMany,
      "1 \r 2 \r 3 \v 4\f 5 \r\r 6",
      "1 \r\r\r \r \r 2",
      " \f 1e 2e5 0x1p3 -inf nan 1",
      "1 2 -",
      "1 2 - ",
      "1 2 \r",
      "12345678901234567890 -12345678901234567890 3",
      std::string(50000, '0') + "1 " + std::string(20000, '9'),
  };
  for (const std::string& sValue : asValues) {
    for (int nNum : {1, 3, 6, 7, 9}) {
      vExpectArraysAsDefined<double>(sValue, nNum);
      vExpectArraysAsDefined<int>(sValue, nNum);
    }
  }
  vExpectArraysAsDefined<double>(sMany, 20000);
  vExpectArraysAsDefined<int>(sMany, 20001);
}

}  // namespace
