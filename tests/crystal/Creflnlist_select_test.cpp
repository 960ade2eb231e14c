// Reflection list: selection expressions, typed selections, select bytes
// and batch rejection.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Creflnlist.h"

namespace {

// One reflection as a test writes it. pcBatch points to a string literal, so a Row owns nothing
// and can be copied freely.
struct Row {
  int h, k, l;
  float fI, fSig;
  const char* pcBatch;
};

// The batch field is added before any Crefln is built, and as the first string field it has index
// 0, which Batches reads back.
void Fill(Creflnlist& oList, const std::vector<Row>& arRows) {
  oList.nExpandGetField("sBatch");
  for (const Row& r : arRows) {
    Crefln o(&oList, r.h, r.k, r.l);
    o.vSetIntensity(r.fI);
    o.vSetSigmaI(r.fSig);
    o.vSetField(0, r.pcBatch);
    oList.nInsert(&o);
  }
}

// Gives the select mark of each reflection in list order. A space follows the last mark too, so
// the expected strings end in one.
std::string Marks(const Creflnlist& oList) {
  std::string s;
  for (int i = 0; i < oList.nGetNumReflns(); i++) s += std::to_string(oList[i].m_nSelect) + " ";
  return s;
}

std::string Batches(const Creflnlist& oList) {
  std::string s;
  for (int i = 0; i < oList.nGetNumReflns(); i++) s += std::string(oList[i].pcGetField(0)) + " ";
  return s;
}

// Runs a text expression with stdout captured, which keeps messages out of the test log and hands
// them to psOut if the caller wants them.
int Select(Creflnlist& oList, const char* pc, std::string* psOut = nullptr) {
  testing::internal::CaptureStdout();
  int n = oList.nSelect(Cstring(pc));
  std::string s = testing::internal::GetCapturedStdout();
  if (psOut) *psOut = s;
  return n;
}

// I/sigma is 4, 2, undefined (zero sigma), 2 and 3.1. The batches mix numbers with "12a", so text
// order and numeric order differ.
const std::vector<Row> s_arRows = {{0, 0, 5, 40, 10, "10"},  {1, 0, 0, 20, 10, "3"},
                                   {1, 2, 0, 5, 0, "12a"},   {0, 0, 0, 100, 50, "35"},
                                   {2, 1, 1, 31, 10, "4"}};

}  // namespace

TEST(CreflnlistSelectTest, Comparisons) {
  // nResult is the number of matching reflections for "+" and "-" alike. "-" sets their mark to 1,
  // while "+" sets it to 0, so it leaves no trace on a new list. "-sBatch<3" compares text: "10"
  // and "12a" come before "3". "-nonaxial" matches the reflections with at least two non-zero
  // indices.
  struct Case {
    const char* pcExpr;
    int nResult;
    const char* pcMarks;
  } acCases[] = {
      {"+fIntensity/fSigmaI>3", 2, "0 0 0 0 0 "},  // the zero sigma gives -0.0001
      {"-fIntensity/fSigmaI>3", 2, "1 0 0 0 1 "},
      {"-fIntensity/fSigmaI<0", 1, "0 0 1 0 0 "},
      {"-nH.EQ.1", 2, "0 1 1 0 0 "},
      {"-nH+nK==3", 2, "0 0 1 0 1 "},
      {"-nK&1", 1, "0 0 0 0 1 "},
      {"-sBatch==12*", 1, "0 0 1 0 0 "},
      {"-sBatch<3", 2, "1 0 1 0 0 "},
      {"-sBatch!=3*", 3, "1 0 1 0 1 "},
      {"-nonaxial", 2, "0 0 1 0 1 "},
      {"-fSigmaI.GE.10.5", 1, "0 0 0 1 0 "},
  };
  for (const Case& c : acCases) {
    Creflnlist oList;
    Fill(oList, s_arRows);
    EXPECT_EQ(c.nResult, Select(oList, c.pcExpr)) << c.pcExpr;
    EXPECT_EQ(c.pcMarks, Marks(oList)) << c.pcExpr;
  }
  // Successive exclusions accumulate.
  Creflnlist oList;
  Fill(oList, s_arRows);
  Select(oList, "-nH==0");
  // The first call marked reflections 0 and 3; this one adds reflection 4, the one with k = 1, and
  // leaves the earlier marks.
  Select(oList, "-nK==1");
  EXPECT_EQ("1 0 0 1 1 ", Marks(oList));
  // Including h = 2 clears the mark of reflection 4 alone.
  Select(oList, "+nH==2");
  EXPECT_EQ("1 0 0 1 0 ", Marks(oList));
  // The exclude mark is the select value plus one, as a signed byte.
  oList.m_pcSelect[oList.m_nTotalFieldsPlus1 - 1] = 127;
  // This overload takes the int field index, 0 for h, and false for exclude. Reflection 4 matches
  // and gets 127 + 1, which wraps to -128 in a signed byte.
  EXPECT_EQ(1, oList.nSelect(0, Creflnlist::ms_sOpEqual, 2, false));
  EXPECT_EQ(-128, oList[4].m_nSelect);
}

TEST(CreflnlistSelectTest, FailuresAndAssignments) {
  // -1 stands for an expression that cannot be split up or is not supported, -2 for a value or
  // operator that does not suit the field, and -3 for an unknown field. "+fIntensity+>0" gives -3
  // because the second name of the sum is empty.
  struct Case {
    const char* pcExpr;
    int nResult;
    const char* pcMessage;
  } acCases[] = {
      {"nH==1", -1, "Creflnlist::nSelect(nH==1) is illegal!\n"},
      {"+==3", -1, "Comparison operator not found!\n"},
      {"+nonaxial", -1, "WARNING +axes not supported!\n"},
      {"+nH==x", -2, "is illegal!"},
      {"+fIntensity+>0", -3, "Fieldname  not found!\n"},
      {"+fMissing>1", -3, "Creflnlist::nSelect(+fMissing>1) is illegal!\n"},
      {"+sBatch*=ab", -2, "is illegal!"},
      {"+nH/=0", -2, "is illegal!"},
      {"+x-1to2", -1, "is illegal!"},
      {"-rejectbatchid=1*-3", -1, "no wildcards allowed in a sBatch RANGE"},
  };
  for (const Case& c : acCases) {
    Creflnlist oList;
    Fill(oList, s_arRows);
    std::string sOut;
    EXPECT_EQ(c.nResult, Select(oList, c.pcExpr, &sOut)) << c.pcExpr;
    EXPECT_NE(std::string::npos, sOut.find(c.pcMessage)) << c.pcExpr << ": " << sOut;
    // A refused expression must not remove reflections.
    EXPECT_EQ(5, oList.nGetNumReflns());
  }
  Creflnlist oList;
  Fill(oList, s_arRows);
  // The typed overloads refuse a bitwise AND on a float field, int field 7 where there are three,
  // and string field 1 where sBatch is alone.
  EXPECT_EQ(-1, oList.nSelect(1, Creflnlist::ms_sOpAnd, 1.0f, true));
  EXPECT_EQ(-1, oList.nSelect(7, Creflnlist::ms_sOpEqual, 1, true));
  EXPECT_EQ(-1, oList.nSelect(1, Creflnlist::ms_sOpEqual, Cstring("x"), true));

  // A single "=" assigns, creating the field if needed. fScale follows intensity and sigma, hence
  // float index 2, and the result counts the reflections set.
  EXPECT_EQ(5, Select(oList, "+fScale=1.5"));
  ASSERT_EQ(2, oList.nGetFieldIndex("fScale"));
  EXPECT_EQ(1.5f, oList[3].fGetField(2));
  EXPECT_EQ(5, Select(oList, "+fScale*=4"));
  EXPECT_EQ(6.0f, oList[3].fGetField(2));
  EXPECT_EQ(5, Select(oList, "+nL-=2"));
  EXPECT_EQ(3, oList[0].nGetL());
  EXPECT_EQ(5, Select(oList, "+sTag=xyz"));
  // On strings "+=" puts the text in front, giving "abxyz", while "-=" puts it behind; of "cdef"
  // two characters are expected to arrive.
  EXPECT_EQ(5, Select(oList, "+sTag+=ab"));
  EXPECT_STREQ("abxyz", oList[0].pcGetField(1));
  EXPECT_EQ(5, Select(oList, "+sTag-=cdef"));
  EXPECT_STREQ("abxyzcd", oList[0].pcGetField(1));
}

TEST(CreflnlistSelectTest, SelectFieldBytes) {
  Creflnlist oList;
  oList.nExpandGetField("sBatch");
  EXPECT_EQ(0, oList.nSelectField(eReflnField_float_type, 1, 1));
  // The select bytes run through the int fields (0 to 2), the float fields (3 and 4), the string
  // field (5) and one last byte for the reflection. Float field 1 is therefore byte 3 + 1 = 4.
  EXPECT_EQ(1, oList.m_pcSelect[4]);
  EXPECT_EQ(0, oList.nSelectField(eReflnField_Cstring_type, 0, 2));
  EXPECT_EQ(2, oList.m_pcSelect[5]);
  EXPECT_EQ(-1, oList.nSelectField(eReflnField_unknown_type, 0, 1));
  EXPECT_EQ(-1, oList.nSelectField(eReflnField_int_type, -1, 1));
  // An index one past the last int field gives -2, whereas a negative index or an unknown type
  // gives -1.
  EXPECT_EQ(-2, oList.nSelectField(eReflnField_int_type, 3, 1));
  char acOwn[7] = {0, 0, 0, 0, 0, 0, 0};
  // With a caller's array, which needs all seven bytes, the value goes there and the list's own
  // byte stays 0.
  EXPECT_EQ(0, oList.nSelectField(eReflnField_int_type, 2, 5, acOwn));
  EXPECT_EQ(5, acOwn[2]);
  EXPECT_EQ(0, oList.m_pcSelect[2]);
}

TEST(CreflnlistSelectTest, BatchRejection) {
  // "10,,3" stops at the empty item, so batch 3 stays. "2-4" is a numeric range: 3 and 4 go, but
  // 35 stays although it lies between them as text. "1?" needs exactly one more character, so it
  // takes "10" and not "12a".
  struct Case {
    const char* pcExpr;
    const char* pcLeft;
  } acCases[] = {{"-rejectbatchid=10,,3", "3 12a 35 4 5 "},
                 {"-rejectbatchid=2-4", "10 12a 5 "},
                 {"-rejectbatchid=1?", "3 12a 35 4 5 "},
                 {"-rejectbatchid=12a,5", "10 3 35 4 "}};
  for (const Case& c : acCases) {
    Creflnlist oList;
    std::vector<Row> arRows = s_arRows;
    arRows.push_back({3, 3, 3, 1, 1, "5"});
    Fill(oList, arRows);
    // Success is 0 here, not a count, and the reflections are really deleted instead of marked.
    EXPECT_EQ(0, Select(oList, c.pcExpr)) << c.pcExpr;
    EXPECT_EQ(c.pcLeft, Batches(oList)) << c.pcExpr;
  }
}
