// Reflection list: embedded header, crystal, comments and processing log.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Ccrystal.h"
#include "Cimage_header.h"
#include "Creflnlist.h"
#include "pomrixsys.h"
#include "test_support.h"

using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;

namespace {

// Gives header text for a cubic cell in space group 1. %g prints 50.0 as "50", and some tests
// compare an embedded header with this text byte for byte, so a change of format here changes what
// they expect.
std::string CrystalText(double dCell) {
  char ac[300];
  snprintf(ac, sizeof(ac),
           "CRYSTAL_MOSAICITY=0.3;\nCRYSTAL_ORIENT_ANGLES=10 20 30;\nCRYSTAL_SPACEGROUP=1;\n"
           "CRYSTAL_UNIT_CELL=%g %g %g 90 90 90;\n",
           dCell, dCell, dCell);
  return ac;
}

// googletest builds a new fixture for each test, so the command line is saved before the test body
// runs and put back even when a failed ASSERT leaves the body early. Tests may therefore assign
// g_sCommandLine freely.
class ReflnExtraTest : public ::testing::Test {
 protected:
  ScopedEnv m_aoEnv[9] = {{"POMRIX_REFLN_BINARY", nullptr}, {"POMRIX_REFLN_NOLOG", nullptr},
                          {"POMRIX_OVERWRITE", nullptr},    {"CRYSTAL_UNIT_CELL", nullptr},
                          {"CRYSTAL_SPACEGROUP", nullptr},  {"CRYSTAL_ORIENT_ANGLES", nullptr},
                          {"CRYSTAL_MOSAICITY", nullptr},   {"CRYSTAL_KEY", nullptr},
                          {"SOURCE_X", nullptr}};
  TempDir m_oDir;
  Cstring m_sSavedCommandLine = g_sCommandLine;
  ~ReflnExtraTest() override { g_sCommandLine = m_sSavedCommandLine; }

  // Reflection i gets the indices i, 1, 2, the intensity i + 0.5 and sigma 1. Halves are exact in
  // a float at these sizes, so values read back can be compared with ==.
  static void Fill(Creflnlist& oList, int n) {
    for (int i = 0; i < n; i++) {
      Crefln o(&oList, i, 1, 2);
      o.vSetIntensity(i + 0.5f);
      o.vSetSigmaI(1.0f);
      oList.nInsert(&o);
    }
  }
  // Leaves overwriting switched on in the caller's list, so writing again to the same path makes
  // no backup. googletest allows one stdout capture at a time: callers must not hold one here or
  // in ReadQuiet.
  int WriteQuiet(Creflnlist& oList, const std::string& sPath) {
    oList.vSetOverwrite(true);
    testing::internal::CaptureStdout();
    int n = oList.nWrite(sPath.c_str());
    testing::internal::GetCapturedStdout();
    return n;
  }
  // The list passed in must hold no reflections, or nRead refuses it; that is why the tests
  // declare a new list for each read.
  int ReadQuiet(Creflnlist& oList, const std::string& sPath) {
    testing::internal::CaptureStdout();
    int n = oList.nRead(sPath.c_str());
    testing::internal::GetCapturedStdout();
    return n;
  }
};

}  // namespace

TEST_F(ReflnExtraTest, GeneratedLogEntry) {
  // The entry expected below has "PROG 3 refine -x 5": the directory and ".exe" are dropped, and 3
  // is the number of words that follow. The numbers before the field names are 100 reflections,
  // then 3 int, 2 float and 0 string fields.
  g_sCommandLine = "/usr/bin/refine.exe -x 5";
  Creflnlist oList;
  Fill(oList, 100);
  tagBinary_Ref_Header oH;
  oH.nLoadHeader(oList, nullptr);
  Cstring sLog;
  oList.nSetWriteLog(eLogoutput_log);
  EXPECT_EQ(0, oList.nGenerateLog(sLog, "a.ref", oH));
  EXPECT_EQ("0 FIELDS a.ref 100 3 2 0 nH nK nL fIntensity fSigmaI PROG 3 refine -x 5  \n ", sLog);

  // Comments: replaced, or added with line ends around them.
  oList.nLogComment("first", false);
  oList.nLogComment("second", true);
  EXPECT_EQ("second \n ", oList.sGetComment());
  // With the log emptied by hand, the same call also puts a line end in front of the text, which
  // it did not do on the earlier log.
  oList.m_sCommentLog = "";
  oList.nLogComment("first", true);
  EXPECT_EQ(" \n first \n ", oList.sGetComment());
  // Without a command line the entry has no PROG part, only the two spaces left around its place.
  // The REM count is 1, so the line ends stored around "first" are not counted as words.
  g_sCommandLine = "";
  EXPECT_EQ(0, oList.nGenerateLog(sLog, "a.ref", oH));
  EXPECT_EQ("0 FIELDS a.ref 100 3 2 0 nH nK nL fIntensity fSigmaI  REM 1 first  \n ", sLog);
}

TEST_F(ReflnExtraTest, LogLevelsThroughBinaryFiles) {
  g_sCommandLine = "prog a";
  std::string sPath = m_oDir.file("log.bin");
  Creflnlist oList;
  Fill(oList, 10);
  // The text form holds no processing log, so only a binary file can carry the entries from one
  // list to the next.
  oList.eSetWriteBinary(eReflnoutput_binary);
  ASSERT_EQ(0, WriteQuiet(oList, sPath));
  Creflnlist oOnce;
  ASSERT_EQ(0, ReadQuiet(oOnce, sPath));
  EXPECT_EQ(0, oOnce.m_sChildLog.find("0 FIELDS "));
  // Reading a binary file has already set oOnce to the binary form. This write keeps the entry
  // that was read and adds its own at level 1, which the search for " \n 1 FIELDS " checks.
  ASSERT_EQ(0, WriteQuiet(oOnce, sPath));
  Creflnlist oTwice;
  ASSERT_EQ(0, ReadQuiet(oTwice, sPath));
  std::string sLog = oTwice.m_sChildLog.string();
  EXPECT_EQ(0u, sLog.find("0 FIELDS "));
  EXPECT_NE(std::string::npos, sLog.find(" \n 1 FIELDS "));
  {
    // The variable is set for this one write only. The file must then carry the old log unchanged,
    // so the third read has to give the same text as the second.
    ScopedEnv oNoLog("POMRIX_REFLN_NOLOG", "yes");
    ASSERT_EQ(0, WriteQuiet(oTwice, sPath));
  }
  Creflnlist oThrice;
  ASSERT_EQ(0, ReadQuiet(oThrice, sPath));
  EXPECT_EQ(sLog, std::string(oThrice.m_sChildLog.string()));

  testing::internal::CaptureStdout();
  EXPECT_EQ(0, oThrice.nDisplayLog(1));
  std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_EQ(0u, sOut.find("\nReflection Log\n--------------\n"));
  EXPECT_NE(std::string::npos, sOut.find("Program: prog a"));
  EXPECT_NE(std::string::npos, sOut.find("\nEnd Log\n-------\n"));
}

TEST_F(ReflnExtraTest, DisplayLog) {
  Creflnlist oList;
  struct Case {
    const char* pcLog;
    int nVerbose;
    int nResult;
    const char* pcFind;
  } acCases[] = {
      {"0 FIELDS a.ref 100 3 2 0 nH nK nL fIntensity fSigmaI \n ", 0, 0,
       "Name:    a.ref ( 100 Reflns) ( 3 2 0 ) Program: ??? \n"},
      {"0 FIELDS a.ref 1 3 2 0 nH nK nL fIntensity fSigmaI REM 2 hello world \n "
       "7 FIELDS b.ref 2 3 2 0 nH nK nL fIntensity fSigmaI \n ",
       2, 0, "\n                        Name:    b.ref"},
      {"0 FIELDS a.ref 1 3 2 0 nH nK nL fIntensity fSigmaI REM 2 hello world \n ", 1, 0,
       "Remarks: hello world"},
      {"0 FIELDS a.ref 100 3 2 0 nH nK \n ", 0, 1, "Bad log format!\n"},
      {"0 FIELDS a.ref 1 3 2 0 nH nK nL fIntensity fSigmaI", 0, 1, "Bad log format!\n"},
      {"-1 FIELDS a.ref 1 3 2 0 nH nK nL fIntensity fSigmaI \n ", 0, 1, "Bad log format!\n"},
  };
  for (const Case& c : acCases) {
    // The text is set directly, replacing that of the case before, so one list serves all cases
    // and no file is needed.
    oList.m_sChildLog = c.pcLog;
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.nResult, oList.nDisplayLog(c.nVerbose)) << c.pcLog;
    std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, sOut.find(c.pcFind)) << sOut;
  }
}

TEST_F(ReflnExtraTest, HeaderInfoAndCrystal) {
  Creflnlist oList;
  // The caller owns what poGetHeader and poGetCrystal return. For a list with no embedded header
  // the first still gives an object, while the second gives null.
  std::unique_ptr<Cimage_header> poEmpty(oList.poGetHeader());
  ASSERT_NE(nullptr, poEmpty);
  EXPECT_EQ(nullptr, oList.poGetCrystal());

  oList.m_sEmbeddedHeader = "CRYSTAL_NAME=old;\nDETECTOR_X=1;\n";
  Cimage_header oHeader;
  oHeader.nReplaceValue("CRYSTAL_NAME", Cstring("new"));
  oHeader.nReplaceValue("CRYSTAL_SPACEGROUP", 19);
  oHeader.nReplaceValue("SOURCE_X", Cstring("s"));
  oHeader.nReplaceValue("CRYSTAL_TEXT", Cstring("two\nlines"));
  // SOURCE_X does not match the pattern and stays out. CRYSTAL_TEXT matches but is left out too:
  // its value contains a line end, which would break the one-line KEY=value; form.
  EXPECT_EQ(0, oList.nPutHeaderInfo(oHeader, "CRYSTAL*", false));
  EXPECT_EQ("CRYSTAL_NAME=new;\nCRYSTAL_SPACEGROUP=19;\nDETECTOR_X=1;\n", oList.m_sEmbeddedHeader);
  oList.m_sEmbeddedHeader = "CRYSTAL_OLD=1;\nDETECTOR_X=1;\n";
  // The narrower pattern picks only CRYSTAL_SPACEGROUP. CRYSTAL_OLD lies outside it and stays, and
  // the new line goes in before DETECTOR_X.
  EXPECT_EQ(0, oList.nPutHeaderInfo(oHeader, "CRYSTAL_S*", true));
  EXPECT_EQ("CRYSTAL_OLD=1;\nCRYSTAL_SPACEGROUP=19;\nDETECTOR_X=1;\n", oList.m_sEmbeddedHeader);

  // A crystal of zero volume is not stored.
  Ccrystal oZero;
  Cstring sBefore = oList.m_sEmbeddedHeader;
  EXPECT_EQ(0, oList.nPutCrystal(oZero));
  EXPECT_EQ(sBefore, oList.m_sEmbeddedHeader);

  Cimage_header oCrystalHeader(CrystalText(50.0).c_str());
  Ccrystal oCrystal(oCrystalHeader, 1);
  // Stops here if the text did not give a usable crystal, since the checks that follow would then
  // say nothing about nPutCrystal.
  ASSERT_NE(eCrystal_unknown_state, oCrystal.m_eThe_State);
  // Emptied so that the cell found afterwards can only come from nPutCrystal.
  oList.m_sEmbeddedHeader = "";
  EXPECT_EQ(0, oList.nPutCrystal(oCrystal));
  EXPECT_TRUE(oList.m_sEmbeddedHeader.contains("CRYSTAL_UNIT_CELL="));
  EXPECT_FALSE(oList.m_sEmbeddedHeader.contains("DESCRIPTION"));
  std::unique_ptr<Ccrystal> poBack(oList.poGetCrystal());
  ASSERT_NE(nullptr, poBack);
  double ad[6];
  poBack->vGetCell(ad);
  EXPECT_DOUBLE_EQ(50.0, ad[0]);
}

TEST_F(ReflnExtraTest, MergingTextsComparesCrystals) {
  struct Case {
    // Cell length of the second list against 50 in the first. Both cases fit a 5 percent limit on
    // the difference over the sum of the two: 6/106 is 5.7 percent and warns, 5/105 is 4.8 percent
    // and does not.
    double dOther;
    bool bWarn;
  } acCases[] = {{56.0, true}, {55.0, false}};
  for (const Case& c : acCases) {
    Creflnlist oA, oB;
    oA.m_sEmbeddedHeader = CrystalText(50.0).c_str();
    oB.m_sEmbeddedHeader = CrystalText(c.dOther).c_str();
    oA.m_sChildLog = "0 A \n ";
    oB.m_sChildLog = "0 B \n ";
    testing::internal::CaptureStdout();
    oA.nAddExtra(oB);
    std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.bWarn, sOut.find("Cell parameters differ by more than 5 percent") != std::string::npos);
    // Both texts name space group 1, so only the cells can differ.
    EXPECT_EQ(std::string::npos, sOut.find("Spacegroups"));
    // The first list keeps its own header even when the cells disagree; the warning changes
    // nothing in it.
    EXPECT_EQ(CrystalText(50.0), std::string(oA.m_sEmbeddedHeader.string()));
    // The logs are joined with the first list's in front, and the levels are not renumbered: both
    // entries stay at 0.
    EXPECT_EQ("0 A \n 0 B \n ", oA.m_sChildLog);
  }
  // A header without a crystal gives way to the other list's.
  Creflnlist oA, oB;
  oA.m_sEmbeddedHeader = "DETECTOR_X=1;\n";
  oB.m_sEmbeddedHeader = CrystalText(40.0).c_str();
  oA.nAddExtra(oB);
  // The header is replaced as a whole, not merged: the DETECTOR_X line is gone.
  EXPECT_EQ(CrystalText(40.0), std::string(oA.m_sEmbeddedHeader.string()));
}

TEST_F(ReflnExtraTest, UpdateCrystalKeepsReflections) {
  Cimage_header oCrystalHeader(CrystalText(60.0).c_str());
  Ccrystal oCrystal(oCrystalHeader, 1);
  for (eReflnoutput eMode : {eReflnoutput_text, eReflnoutput_binary}) {
    Creflnlist oList;
    Fill(oList, 12);
    oList.m_sEmbeddedHeader = "DETECTOR_X=1;\n";
    oList.eSetWriteBinary(eMode);
    Cstring sPath = m_oDir.file(eMode == eReflnoutput_text ? "u.ref" : "u.bin").c_str();
    ASSERT_EQ(0, WriteQuiet(oList, sPath.string()));
    // This list stays empty: nUpdateCrystal is given the path and changes the header of the file
    // there.
    Creflnlist oUpdate;
    Cstring sComment("new cell");
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, oUpdate.nUpdateCrystal(sPath, &oCrystal, &sComment));
    testing::internal::GetCapturedStdout();
    Creflnlist oBack;
    ASSERT_EQ(0, ReadQuiet(oBack, sPath.string()));
    // Must hold before the last reflection, index 11, is used below. Its intensity 11 + 0.5 shows
    // that the records survived a header of a new length.
    ASSERT_EQ(12, oBack.nGetNumReflns());
    EXPECT_EQ(11.5f, oBack[11].fGetIntensity());
    EXPECT_TRUE(oBack.m_sEmbeddedHeader.contains("CRYSTAL_UNIT_CELL="));
    EXPECT_TRUE(oBack.m_sEmbeddedHeader.contains("DETECTOR_X=1;"));
    if (eMode == eReflnoutput_binary) {
      EXPECT_EQ(0, oBack.m_sChildLog.find("0 FIELDS "));
      // The entry added by the update counts 0 reflections although the file holds 12, because
      // oUpdate itself has none.
      EXPECT_TRUE(oBack.m_sChildLog.contains(" 0 3 2 0 "));
      EXPECT_TRUE(oBack.m_sChildLog.contains("REM 2 new cell"));
      EXPECT_TRUE(oBack.m_sChildLog.contains(" \n 1 FIELDS "));
    }
  }
}
