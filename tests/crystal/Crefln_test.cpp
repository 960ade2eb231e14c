// Reflection record: layout, copying, text line, packed indices, re-indexing,
// ellipse fields and header export.

#include "Crefln.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "Cimage_header.h"
#include "Creflnlist.h"
#include "test_support.h"

namespace {

// The text line that vWrite gives for a record.
std::string Line(Crefln& oRefln, const char* pcSelect = nullptr) {
  FILE* pF = tmpfile();
  oRefln.vWrite(pF, pcSelect);
  std::string s;
  // The stream goes from writing to reading, which in C requires a repositioning in between; it
  // also takes the reader to the start of the line.
  rewind(pF);
  // An int, so that EOF stays distinct from every byte value.
  int c;
  while ((c = fgetc(pF)) != EOF) s += static_cast<char>(c);
  fclose(pF);
  return s;
}

// Builds a list with the given number of fields of each type. A new list already has three integer
// fields and two float fields, so the loops start at 3 and 2, and smaller numbers add nothing. The
// caller has to delete the list.
Creflnlist* NewList(int nInts, int nFloats, int nStrings) {
  Creflnlist* po = new Creflnlist();
  for (int i = 3; i < nInts; i++) po->nExpandGetField(Cstring("nX") + Cstring(i));
  for (int i = 2; i < nFloats; i++) po->nExpandGetField(Cstring("fX") + Cstring(i));
  for (int i = 0; i < nStrings; i++) po->nExpandGetField(Cstring("sX") + Cstring(i));
  return po;
}

}  // namespace

TEST(CreflnTest, LayoutAndDefaults) {
  // Integers and floats take 4 bytes each, strings 8. The first offset counts 4-byte units up to
  // the floats, the second 8-byte units up to the strings, rounded up for alignment. With 4
  // integers, 2 floats and 2 strings, the strings start at 6 * 4 / 8 = 3 and the total is 24 + 16
  // = 40. With 3 and 2, the 20 bytes become 24.
  struct Case {
    int nI, nF, nS, nOff0, nOff1, nTotal;
  } acCases[] = {{3, 2, 0, 3, 3, 24}, {3, 3, 1, 3, 3, 32}, {4, 2, 2, 4, 3, 40}, {3, 4, 0, 3, 4, 32}};
  for (const Case& c : acCases) {
    Creflnlist* poList = NewList(c.nI, c.nF, c.nS);
    Crefln oRefln(poList, 1, 2, 3);
    EXPECT_EQ(c.nOff0, oRefln.m_a2cOffsets[0]);
    EXPECT_EQ(c.nOff1, oRefln.m_a2cOffsets[1]);
    EXPECT_EQ(c.nTotal, oRefln.m_nTotalDataSize);
    EXPECT_EQ(3, oRefln.nGetL());
    for (int j = 0; j < c.nF; j++) EXPECT_EQ(-999.0f, oRefln.fGetField(j));
    for (int k = 0; k < c.nS; k++) EXPECT_STREQ("", oRefln.pcGetField(k));
    EXPECT_EQ(eRefln_unknown_state, oRefln.m_eThe_State);
    delete poList;
  }
  // Without a list: h, k, l and intensity, sigma.
  Crefln oBare(nullptr, 4, 5, 6);
  EXPECT_EQ(24, oBare.m_nTotalDataSize);
  EXPECT_EQ(-999.0f, oBare.fGetSigmaI());
}

TEST(CreflnTest, StringFieldsKeepSevenCharactersAndCopiesMarkEmpty) {
  Creflnlist* poList = NewList(3, 2, 2);
  Crefln oRefln(poList);
  // A string field has 8 bytes, so seven characters and the terminator fit and the rest is cut
  // off.
  oRefln.vSetField(0, "abcdefghij");
  EXPECT_STREQ("abcdefg", oRefln.pcGetField(0));
  EXPECT_STREQ("", oRefln.pcGetField(1));
  oRefln.m_nSelect = 4;
  oRefln.m_eThe_State = eRefln_integrated_state;
  // A copy is not identical to its source: empty strings turn into "?" and the selection mark
  // returns to 0, while the state is kept.
  Crefln oCopy(oRefln);
  EXPECT_STREQ("abcdefg", oCopy.pcGetField(0));
  EXPECT_STREQ("?", oCopy.pcGetField(1));
  EXPECT_EQ(0, oCopy.m_nSelect);
  EXPECT_EQ(eRefln_integrated_state, oCopy.m_eThe_State);
  delete poList;
}

TEST(CreflnTest, AssignmentAcrossListsCopiesByName) {
  Creflnlist oA;
  oA.nExpandGetField("fBackground");
  oA.nExpandGetField("sBatch");
  Creflnlist oB;
  // The additional float comes first, so fBackground has index 2 in one list and 3 in the other.
  // Copying by position would put 7.5 into fOther.
  oB.nExpandGetField("fOther");
  oB.nExpandGetField("fBackground");
  oB.nExpandGetField("sTag");
  Crefln oSrc(&oA, 1, 2, 3);
  oSrc.vSetField(2, 7.5f);  // fBackground
  oSrc.vSetField(0, "b1");
  Crefln oDst(&oB);
  oDst.vSetField(2, 1.0f);  // fOther keeps its value
  oDst = oSrc;
  EXPECT_EQ(2, oDst.nGetK());
  EXPECT_EQ(1.0f, oDst.fGetField(2));
  EXPECT_EQ(7.5f, oDst.fGetField(3));
  // The source has no sTag, so the field gets the marker "?" and does not receive the text of
  // sBatch.
  EXPECT_STREQ("?", oDst.pcGetField(0));
  // A record built for another list of another layout is copied by name.
  Crefln oMoved(oB, oSrc);
  EXPECT_EQ(&oB, oMoved.m_poReflnlist);
  EXPECT_EQ(7.5f, oMoved.fGetField(3));
  EXPECT_EQ(3, oMoved.nGetL());
}

TEST(CreflnTest, PackAndUnpack) {
  Crefln oRefln(nullptr);
  // Each index is stored as index + 512 in ten bits, starting at bits 21, 11 and 1. For 0 0 0 that
  // is 512 * 2^21 + 512 * 2^11 + 512 * 2 = 1074791424. The range is -511 to 511: 512 would need an
  // eleventh bit, and -512 is refused as well although it would become 0. Refusal is reported as
  // -1, which no packed value can equal.
  struct Case {
    int h, k, l, nPacked;
  } acCases[] = {{0, 0, 0, 1074791424}, {-511, -511, -511, 2099202}, {512, 0, 0, -1},
                 {0, -512, 0, -1},      {511, 511, 511, (1023 << 21) + (1023 << 11) + 2046}};
  for (const Case& c : acCases) {
    int an[3] = {c.h, c.k, c.l};
    EXPECT_EQ(c.nPacked, oRefln.nPackHKL(an)) << c.h << " " << c.k << " " << c.l;
    if (c.nPacked >= 0) {
      int anOut[3];
      EXPECT_EQ(0, oRefln.nUnPackHKL(c.nPacked + 1, anOut));  // bit 0 ignored
      EXPECT_EQ(c.h, anOut[0]);
      EXPECT_EQ(c.k, anOut[1]);
      EXPECT_EQ(c.l, anOut[2]);
    }
  }
  EXPECT_EQ(-1, oRefln.nUnPackHKL(-1));
  // The record still holds the indices of the last case, so the refused number did not change
  // them.
  EXPECT_EQ(511, oRefln.nGetH());
  EXPECT_EQ(511, oRefln.nGetL());
}

TEST(CreflnTest, Reindex) {
  Crefln oRefln(nullptr, 1, 2, 3);
  const float afSwap[9] = {0, 1, 0, 1, 0, 0, 0, 0, 1};
  oRefln.vReindex(afSwap);
  EXPECT_EQ(2, oRefln.nGetH());
  EXPECT_EQ(1, oRefln.nGetK());
  EXPECT_EQ(3, oRefln.nGetL());
  Crefln oHalf(nullptr, -3, 3, 1);
  // Halving gives -1.5, 1.5 and 0.5. These are rounded to the nearest integer with halves going
  // away from zero, hence -2, 2 and 1; plain truncation would give -1, 1 and 0.
  const float afHalf[9] = {0.5f, 0, 0, 0, 0.5f, 0, 0, 0, 0.5f};
  oHalf.vReindex(afHalf);
  EXPECT_EQ(-2, oHalf.nGetH());
  EXPECT_EQ(2, oHalf.nGetK());
  EXPECT_EQ(1, oHalf.nGetL());
}

TEST(CreflnTest, FreeFormLine) {
  Creflnlist oList;
  Crefln oRefln(&oList, 1, -2, 3);
  oRefln.vSetIntensity(100.0f);
  oRefln.vSetSigmaI(10.0f);
  EXPECT_EQ("     1    -2     3 100.000 10.0000\n", Line(oRefln));
  // Floats get six significant digits after one blank, so the number of decimals shrinks as the
  // value grows: 12.3450, then 9999.50. Large values are written out with one decimal and no
  // exponent, as in -2000000.0.
  struct Case {
    float f;
    const char* pc;
  } acCases[] = {{0.5f, " 0.500000"},         {12.345f, " 12.3450"},
                 {9999.5f, " 9999.50"},       {123456.0f, " 123456.0"},
                 {-2000000.0f, " -2000000.0"}, {-7.25f, " -7.25000"}};
  for (const Case& c : acCases) {
    oRefln.vSetSigmaI(c.f);
    std::string s = Line(oRefln);
    EXPECT_EQ(std::string("     1    -2     3 100.000") + c.pc + "\n", s);
  }
  // With a select array: deselected fields and reflections are left out.
  char acSelect[6] = {0, 1, 0, 0, 1, 0};
  // The array has one entry for each of the five fields, where nonzero leaves the field out: here
  // k and sigma. The sixth entry concerns the reflection as a whole.
  oRefln.vSetSigmaI(1.0f);
  EXPECT_EQ("     1     3 100.000\n", Line(oRefln, acSelect));
  acSelect[5] = 2;
  EXPECT_EQ("", Line(oRefln, acSelect));
}

TEST(CreflnTest, NotANumberIsRepaired) {
  Creflnlist oList;
  Crefln oRefln(&oList, 1, 2, 3);
  oRefln.vSetIntensity(5.0f);
  oRefln.vSetSigmaI(std::nanf(""));
  // The repair is reported on standard output, so that is captured while the line is written.
  testing::internal::CaptureStdout();
  std::string s = Line(oRefln);
  std::string sOut = testing::internal::GetCapturedStdout();
  // The NaN is replaced by -9, a text that a reader can parse as a number. It does not follow the
  // usual six-digit format and keeps a trailing blank.
  EXPECT_EQ("     1     2     3 5.00000 -9 \n", s);
  EXPECT_NE(std::string::npos, sOut.find("numeric fields: 2\n"));
  EXPECT_NE(std::string::npos, sOut.find("REPAIRED: 2\n"));
  EXPECT_TRUE(std::signbit(oRefln.fGetSigmaI()));
  // The repaired line reads back as numbers.
  Creflnlist oBack;
  Crefln oRead(&oBack);
  FILE* pF = tmpfile();
  fputs(s.c_str(), pF);
  rewind(pF);
  EXPECT_EQ(0, oRead.nRead(pF));
  fclose(pF);
  EXPECT_EQ(-9.0f, oRead.fGetSigmaI());
}

TEST(CreflnTest, FixedWidthLine) {
  Creflnlist oList;
  oList.nExpandGetField("sBatch");
  Crefln oRefln(&oList, 12, -3, 123456);
  oRefln.vSetIntensity(3.14159f);
  oRefln.vSetSigmaI(-0.987f);
  oRefln.vSetField(0, "ab");
  // One width for each field in the order h, k, l, intensity, sigma, sBatch. The columns are
  // joined without separators, so the line has 4 + 4 + 4 + 8 + 7 + 4 = 31 characters.
  int anWidth[6] = {4, 4, 4, 8, 7, 4};
  // Zero decimals cut the number without rounding, so the sigma of -0.987 is printed as -0 and not
  // as -1.
  int anDec[6] = {0, 0, 0, 2, 0, 0};
  oList.vSetFortranFormat(anWidth, anDec);
  testing::internal::CaptureStdout();
  std::string s = Line(oRefln);
  std::string sOut = testing::internal::GetCapturedStdout();
  // The int too wide keeps its first four characters; decimals are cut.
  EXPECT_EQ("  12  -31234    3.14     -0  ab\n", s);
  EXPECT_NE(std::string::npos, sOut.find("could not format integer 123456\n for formated output.\n"));
  // A float whose integer part does not fit: the record is not written.
  oRefln.vSetIntensity(123456789.0f);
  testing::internal::CaptureStdout();
  // Nine digits do not fit in the column of eight. Unlike the integer above, the float is not cut
  // short: the whole line is dropped.
  s = Line(oRefln);
  sOut = testing::internal::GetCapturedStdout();
  EXPECT_EQ("", s);
  EXPECT_NE(std::string::npos, sOut.find("could not format float"));
  EXPECT_NE(std::string::npos, sOut.find("refln not written because of previous warning(s)"));
}

TEST(CreflnTest, OverlongLineIsNotWritten) {
  Creflnlist* poList = NewList(3, 200, 0);
  Crefln oRefln(poList);
  // Every field gets a huge value so that the line as a whole becomes too long. Nothing at all is
  // written then, not even the part that would fit.
  for (int j = 0; j < 200; j++) oRefln.vSetField(j, 1.0e30f);
  testing::internal::CaptureStdout();
  std::string s = Line(oRefln);
  std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_EQ("", s);
  EXPECT_NE(std::string::npos, sOut.find("refln not written"));
  delete poList;
}

TEST(CreflnTest, ReadLineCodes) {
  Creflnlist oList;
  oList.nExpandGetField("fBackground");
  oList.nExpandGetField("sBatch");
  // The result names the first field that failed: 10 times its number for an integer, 1000 times
  // for a float and 100000 times for a string. The x in place of the third float gives 3000, the x
  // in place of k gives 20, and an empty file fails at the first integer with 10.
  struct Case {
    const char* pcText;
    int nResult;
  } acCases[] = {{"1 2 3 4.5 6.5 7.5 b12\n", 0},
                 {"1 2 3 4.5 6.5 x b12\n", 3000},
                 {"1 x 3\n", 20},
                 {"1 2 3 4.5 6.5 7.5", 100000},
                 {"", 10}};
  for (const Case& c : acCases) {
    Crefln oRefln(&oList);
    FILE* pF = tmpfile();
    fputs(c.pcText, pF);
    rewind(pF);
    EXPECT_EQ(c.nResult, oRefln.nRead(pF)) << c.pcText;
    fclose(pF);
    if (c.nResult == 0) {
      EXPECT_EQ(7.5f, oRefln.fGetField(2));
      EXPECT_STREQ("b12", oRefln.pcGetField(0));
    }
    // Fields ahead of the failing one have already been stored and keep their values.
    if (c.nResult == 3000) {
      EXPECT_EQ(6.5f, oRefln.fGetSigmaI());
    }
  }
}

TEST(CreflnTest, UpdateHeaderAndErrorTables) {
  pomrix_test::ScopedEnv oE1("nK", nullptr);
  pomrix_test::ScopedEnv oE2("R_fIntensity", nullptr);
  pomrix_test::ScopedEnv oE3("R_sTag", nullptr);
  Creflnlist oList;
  oList.nExpandGetField("sTag");
  Crefln oRefln(&oList, 1, -2, 3);
  oRefln.vSetIntensity(1.5f);
  oRefln.vSetField(0, "abc");
  Cimage_header oHeader;
  // Each field is stored under the prefix followed by its field name, so the names of the list
  // become part of the header keywords.
  EXPECT_EQ(0, oRefln.nUpdateHeader(&oHeader, "R_"));
  Cstring s;
  EXPECT_EQ(0, oHeader.nGetValue("R_nK", &s));
  EXPECT_EQ("-2", s);
  EXPECT_EQ(0, oHeader.nGetValue("R_fIntensity", &s));
  // Floats are stored with four decimals and a leading blank, integers without padding.
  EXPECT_EQ(" 1.5000", s);
  EXPECT_EQ(0, oHeader.nGetValue("R_sTag", &s));
  EXPECT_EQ("abc", s);
  // A prefix that makes an illegal keyword stops at the first field.
  EXPECT_NE(0, oRefln.nUpdateHeader(&oHeader, "bad key"));

  EXPECT_EQ(20, Crefln::ms_nErrorOverlap);
  EXPECT_EQ("UnaccountedPix", Crefln::ms_asErrorsNames[Crefln::ms_nErrorUnaccountedPix]);
  EXPECT_EQ("Spatial overlaps (qmprofit)", Crefln::ms_asErrorPhrases[20]);
  EXPECT_EQ("?", Crefln::ms_asErrorStrings[26]);
  EXPECT_EQ("", Crefln::ms_asErrorStrings[27]);
  EXPECT_EQ("", Crefln::ms_asErrorsNames[21]);
}

TEST(CreflnTest, EllipseFields) {
  Creflnlist oList;
  Crefln oBefore(&oList);
  // The two off-diagonal elements differ on purpose. There is one field for both, so their mean (2
  // + 4) / 2 = 3 is stored.
  double adA[4] = {1, 2, 4, 5}, adb[2] = {0.5, -0.5}, dc = 0.25, adOff[2] = {10, 20};
  EXPECT_FALSE(oBefore.bEllipsoidAvailable(false));
  EXPECT_EQ(1, oBefore.nPutGetEllipse(true, adA, adb, &dc, adOff));
  const char* apcNames[] = {"fEllipsoidA00", "fEllipsoidA01", "fEllipsoidA11", "fEllipsoidb0",
                            "fEllipsoidb1",  "fEllipsoidc",   "fCalc_pixel0",  "fCalc_pixel1"};
  for (const char* pc : apcNames) oList.nExpandGetField(pc);
  // A new record is needed, because oBefore was built before the list gained these fields.
  Crefln oRefln(&oList);
  EXPECT_TRUE(oRefln.bEllipsoidAvailable(false));
  EXPECT_FALSE(oRefln.bEllipsoidAvailable(true));
  EXPECT_EQ(0, oRefln.nPutGetEllipse(true, adA, adb, &dc, adOff));
  EXPECT_EQ(3.0f, oRefln.fGetField(oList.m_nFI_fEllipsoidA01));
  // b[0] is stored under the name "fEllipsoidb1".
  EXPECT_EQ(0.5f, oRefln.fGetField(oList.nGetFieldIndex("fEllipsoidb1")));
  EXPECT_EQ(20.0f, oRefln.fGetField(oList.m_nFI_fCalcPx1));
  float afA[4], afb[2], fc, afOff[2];
  EXPECT_EQ(0, oRefln.nPutGetEllipse(false, afA, afb, &fc, afOff));
  EXPECT_EQ(3.0f, afA[1]);
  // The single stored value fills both off-diagonal places, so the matrix comes back symmetric: 1,
  // 3, 3, 5.
  EXPECT_EQ(3.0f, afA[2]);
  EXPECT_EQ(-0.5f, afb[1]);
  EXPECT_EQ(0.25f, fc);
  EXPECT_EQ(10.0f, afOff[0]);
}

TEST(CreflnTest, AxialEllipse) {
  Creflnlist oList;
  const char* apcNames[] = {"fEllipsoidA00", "fEllipsoidA01", "fEllipsoidA11",
                            "fEllipsoidb0",  "fEllipsoidb1",  "fEllipsoidc",
                            "fObs_pixel0",   "fObs_pixel1"};
  for (const char* pc : apcNames) oList.nExpandGetField(pc);
  Crefln oRefln(&oList);
  // With b and c zero, 0.25 x^2 + 0.25 y^2 = 1 is a circle of radius 2, so the major and the minor
  // result must agree.
  double adA[4] = {0.25, 0, 0, 0.25}, adb[2] = {0, 0}, dc = 0, adOff[2] = {10, 20};
  oRefln.nPutGetEllipse(true, adA, adb, &dc, adOff);
  double dMax = 0, dMin = 0;
  EXPECT_EQ(0, oRefln.nConvertToAxialEllipse(&dMax, &dMin));
  EXPECT_NEAR(4.0, dMax, 1e-9);
  EXPECT_NEAR(4.0, dMin, 1e-9);
  EXPECT_EQ(1, oRefln.nConvertToAxialEllipse());  // no axis fields yet
  oList.nExpandGetField("fEllipseAxisMajor");
  oList.nExpandGetField("fEllipseAxisMinor");
  oList.nExpandGetField("fEllipseAxisMajorOffset");
  // The record is built again after the axis fields were added, since its layout follows the
  // fields the list had at construction.
  Crefln oAxes(&oList);
  oAxes.nPutGetEllipse(true, adA, adb, &dc, adOff);
  EXPECT_EQ(0, oAxes.nConvertToAxialEllipse());
  // The field holds 2, while the output arguments above gave 4 for the same circle, so the two
  // results are not interchangeable.
  EXPECT_FLOAT_EQ(2.0f, oAxes.fGetField(oList.m_nFI_fEllipseMajorAxis));
  // The stored centre moves by one half in the conversion, from 10 to 10.5.
  EXPECT_FLOAT_EQ(10.5f, oAxes.fGetField(oList.m_nFI_fObsPx0));
  // A form without real axes.
  double adBad[4] = {-1, 0, 0, 1};
  // The signs of the diagonal differ, so the curve is a hyperbola and the conversion has to fail.
  oAxes.nPutGetEllipse(true, adBad, adb, &dc, adOff);
  EXPECT_EQ(1, oAxes.nConvertToAxialEllipse(&dMax, nullptr));
}
