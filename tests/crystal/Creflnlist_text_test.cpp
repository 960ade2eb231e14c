// Text reflection files hold a string value as one word: the writer refuses
// a list holding a value that would not read back, before it touches the
// file, and writes every other value as before; binary files keep every
// value. Field names that no reader takes are refused in both forms.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Creflnlist.h"
#include "pomrixsys.h"
#include "test_support.h"

using pomrix_test::FileExists;
using pomrix_test::ReadFile;
using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;
using pomrix_test::WriteFile;

namespace {

class ReflnTextTest : public ::testing::Test {
 protected:
  ScopedEnv m_oBinary{"POMRIX_REFLN_BINARY", nullptr};
  ScopedEnv m_oNoLog{"POMRIX_REFLN_NOLOG", nullptr};
  ScopedEnv m_oOverwrite{"POMRIX_OVERWRITE", nullptr};
  ScopedEnv m_oVersioning{"POMRIX_FILE_VERSIONING", nullptr};
  TempDir m_oDir;

  // Ten reflections with the string fields "sBatch" ("b0" to "b9") and
  // "sTag" ("t0" to "t9"); reflection 5 gets sTag = sValue.
  static void Fill(Creflnlist& oList, const std::string& sValue) {
    oList.nExpandGetField("sBatch");
    oList.nExpandGetField("sTag");
    for (int i = 0; i < 10; i++) {
      Crefln o(&oList, i, -i, 2 * i);
      o.vSetIntensity(10.0f * i + 0.5f);
      o.vSetSigmaI(i + 0.25f);
      o.vSetField(0, ("b" + std::to_string(i)).c_str());
      o.vSetField(1, ("t" + std::to_string(i)).c_str());
      oList.nInsert(&o);
    }
    oList[5].vSetField(1, sValue.c_str());
  }
  static int Write(Creflnlist& oList, const std::string& sPath, eReflnoutput eMode,
                   std::string* psOut = nullptr, const char* pcSelect = nullptr, int nFirst = -1,
                   int nLast = -1) {
    oList.eSetWriteBinary(eMode);
    testing::internal::CaptureStdout();
    int nStat = oList.nWrite(sPath.c_str(), nullptr, pcSelect, nullptr, nFirst, nLast);
    std::string sOut = testing::internal::GetCapturedStdout();
    if (psOut) *psOut = sOut;
    return nStat;
  }
  static int Read(Creflnlist& oList, const std::string& sPath) {
    testing::internal::CaptureStdout();
    int nStat = oList.nRead(sPath.c_str());
    testing::internal::GetCapturedStdout();
    return nStat;
  }
  // The names in the directory.
  std::vector<std::string> Names() const {
    std::vector<std::string> v;
    std::string sList;
    pomrix_test::RunProgram({"ls", "-A", m_oDir.path()}, &sList);
    size_t p = 0;
    while (p < sList.size()) {
      size_t e = sList.find('\n', p);
      if (e == std::string::npos) e = sList.size();
      if (e > p) v.push_back(sList.substr(p, e - p));
      p = e + 1;
    }
    return v;
  }
};

// The value a reflection read back holds for one the writer was given: a
// list's copy of a record holds the empty-string marker for an empty
// string, in either form.
std::string Kept(const std::string& s) { return s.empty() ? "?" : s; }

}  // namespace

// String values that are not one word (a blank, tab, line end, vertical
// tab or form feed inside, before or after them, or nothing but blanks)
// would end their token early or leave one over: the text writer refuses
// the list with status 3 and a message naming the reflection, the field
// and the value, and leaves the old file as it was, with no backup made
// (also when the caller gives the stream: nothing goes to it). Values that
// are one word are written as before and read back; the binary form keeps
// every value. A select array, a sort index or a range that leaves the
// value out writes the rest.
TEST_F(ReflnTextTest, StringsThatAreNotOneWordAreRefusedInTextFiles) {
  struct Case {
    const char* pcName;
    std::string sValue;
    bool bText;  // the text form holds it
  } aoCases[] = {
      {"blank inside", "x y", false},
      {"tab inside", "x\ty", false},
      {"line end inside", "x\ny", false},
      {"carriage return inside", "x\ry", false},
      {"vertical tab inside", "x\vy", false},
      {"form feed inside", "x\fy", false},
      {"leading blank", " xy", false},
      {"trailing blank", "xy ", false},
      {"only a blank", " ", false},
      {"seven blanks", "       ", false},
      {"empty (written as the marker)", "", true},
      {"seven characters", "abcdefg", true},
      {"the empty-string marker", "?", true},
      {"a number", "-12.5e3", true},
      {"nan", "nan", true},
      {"punctuation", "#;\"'=", true},
      {"control character", "a\x01z", true},
      {"UTF-8", "\xC3\xA9t\xC3\xA9", true},
  };
  const std::string sOldText = "the old file\n";
  for (const Case& c : aoCases) {
    const std::string sPath = m_oDir.file("list.ref");
    ASSERT_TRUE(WriteFile(sPath, sOldText));
    Creflnlist oList;
    Fill(oList, c.sValue);
    oList.NeedsSaving(true);
    std::string sOut;
    const int nStat = Write(oList, sPath, eReflnoutput_text, &sOut);
    if (c.bText) {
      EXPECT_EQ(0, nStat) << c.pcName << "\n" << sOut;
      Creflnlist oBack;
      EXPECT_EQ(0, Read(oBack, sPath)) << c.pcName;
      ASSERT_EQ(10, oBack.nGetNumReflns()) << c.pcName;
      for (int i = 0; i < 10; i++) {
        EXPECT_EQ(i, oBack[i].nGetH()) << c.pcName;
        EXPECT_STREQ(("b" + std::to_string(i)).c_str(), oBack[i].pcGetField(0)) << c.pcName;
        const std::string sTag = i == 5 ? Kept(c.sValue) : "t" + std::to_string(i);
        EXPECT_EQ(sTag, oBack[i].pcGetField(1)) << c.pcName;
      }
    } else {
      EXPECT_EQ(3, nStat) << c.pcName << "\n" << sOut;
      EXPECT_NE(std::string::npos, sOut.find("ERROR in Creflnlist::nWrite: reflection 5 holds"))
          << c.pcName << "\n" << sOut;
      EXPECT_NE(std::string::npos, sOut.find("string field sTag")) << c.pcName << "\n" << sOut;
      EXPECT_EQ(std::string::npos, sOut.find("Number of reflections written")) << c.pcName;
      EXPECT_EQ(sOldText, ReadFile(sPath)) << c.pcName;
      EXPECT_EQ(std::vector<std::string>{"list.ref"}, Names()) << c.pcName;
      EXPECT_TRUE(oList.bNeedsSaving()) << c.pcName;
      // Through the caller's stream nothing is written either.
      FILE* pF = std::fopen(sPath.c_str(), "wb");
      ASSERT_NE(nullptr, pF);
      testing::internal::CaptureStdout();
      EXPECT_EQ(3, oList.nWrite(sPath.c_str(), nullptr, nullptr, pF)) << c.pcName;
      testing::internal::GetCapturedStdout();
      std::fclose(pF);
      EXPECT_EQ("", ReadFile(sPath)) << c.pcName;
      ASSERT_TRUE(WriteFile(sPath, sOldText));

      // Left out by the select array (the reflection or the field), by a
      // sort index or by the range, the value does not stop the write.
      std::vector<char> acSelect(static_cast<size_t>(oList.m_nTotalFieldsPlus1), 0);
      oList[5].m_nSelect = 1;
      EXPECT_EQ(0, Write(oList, sPath, eReflnoutput_text, nullptr, acSelect.data())) << c.pcName;
      Creflnlist oNoFive;
      EXPECT_EQ(0, Read(oNoFive, sPath)) << c.pcName;
      EXPECT_EQ(9, oNoFive.nGetNumReflns()) << c.pcName;
      oList[5].m_nSelect = 0;
      acSelect[static_cast<size_t>(oList.m_nIntReflnFields + oList.m_nFloatReflnFields + 1)] = 1;
      EXPECT_EQ(0, Write(oList, sPath, eReflnoutput_text, nullptr, acSelect.data())) << c.pcName;
      Creflnlist oNoTag;
      EXPECT_EQ(0, Read(oNoTag, sPath)) << c.pcName;
      EXPECT_EQ(10, oNoTag.nGetNumReflns()) << c.pcName;
      EXPECT_EQ(1, oNoTag.m_nCstringReflnFields) << c.pcName;
      EXPECT_EQ(0, Write(oList, sPath, eReflnoutput_text, nullptr, nullptr, 6, 9)) << c.pcName;
      std::vector<int> anOrder = {9, 8, 7, 6, -1, 4};
      testing::internal::CaptureStdout();
      EXPECT_EQ(0, oList.nWrite(sPath.c_str(), anOrder.data(), nullptr, nullptr, 0, 5))
          << c.pcName;
      testing::internal::GetCapturedStdout();
    }
    // The binary form keeps the value as it was given.
    const std::string sBin = m_oDir.file("list.bin");
    EXPECT_EQ(0, Write(oList, sBin, eReflnoutput_binary)) << c.pcName;
    Creflnlist oBin;
    EXPECT_EQ(0, Read(oBin, sBin)) << c.pcName;
    ASSERT_EQ(10, oBin.nGetNumReflns()) << c.pcName;
    EXPECT_EQ(Kept(c.sValue), oBin[5].pcGetField(1)) << c.pcName;
    // Read from the binary file, the list is refused in the text form too.
    EXPECT_EQ(c.bText ? 0 : 3, Write(oBin, sPath, eReflnoutput_text)) << c.pcName;
    std::remove(sPath.c_str());
    std::remove(sBin.c_str());
    for (const std::string& s : Names()) std::remove(m_oDir.file(s).c_str());
  }
}

// In fixed-width lines (ints 4 wide, floats 8 wide with 2 decimals) a string
// is right-aligned in its column: it reads back when it is one word that
// the token reader takes apart from the text before it, also where it fills
// its column and follows a number that ends before it. A string cut to its
// column, one glued into the number or the string before it, or one holding
// a blank is refused.
TEST_F(ReflnTextTest, FixedWidthStringsThatDoNotReadBackAreRefused) {
  struct Case {
    const char* pcName;
    int nWidth0, nWidth1;  // columns of sBatch and sTag
    std::string sBatch, sTag;
    bool bText;
  } aoCases[] = {
      {"narrower than their columns", 4, 4, "ab", "c", true},
      {"the first fills its column after a float", 4, 3, "abcd", "cd", true},
      {"both fill their columns", 4, 3, "abcd", "cde", false},
      {"a leading blank", 4, 4, "ab", " cd", false},
      {"glued to the float as its exponent", 2, 3, "e5", "cd", false},
      {"glued to the float as its digits", 2, 3, "12", "cd", false},
      {"glued to the string before", 4, 2, "ab", "cd", false},
      {"cut to its column", 4, 3, "ab", "cdefg", false},
      {"a blank inside", 4, 4, "ab", "c d", false},
      {"empty, as the marker", 4, 2, "", "", true},
  };
  for (const Case& c : aoCases) {
    Creflnlist oList;
    Fill(oList, "t");
    for (int i = 0; i < 10; i++) {
      oList[i].vSetField(0, c.sBatch.c_str());
      oList[i].vSetField(1, c.sTag.c_str());
    }
    int anWidth[7] = {4, 4, 4, 8, 8, c.nWidth0, c.nWidth1};
    int anDec[7] = {0, 0, 0, 2, 2, 0, 0};
    oList.vSetFortranFormat(anWidth, anDec);
    const std::string sPath = m_oDir.file("fixed.ref");
    std::string sOut;
    const int nStat = Write(oList, sPath, eReflnoutput_text, &sOut);
    if (!c.bText) {
      EXPECT_EQ(3, nStat) << c.pcName << "\n" << sOut;
      EXPECT_NE(std::string::npos, sOut.find("no wider than its column")) << c.pcName;
      EXPECT_FALSE(FileExists(sPath)) << c.pcName;
      continue;
    }
    EXPECT_EQ(0, nStat) << c.pcName << "\n" << sOut;
    Creflnlist oBack;
    EXPECT_EQ(0, Read(oBack, sPath)) << c.pcName;
    ASSERT_EQ(10, oBack.nGetNumReflns()) << c.pcName;
    for (int i = 0; i < 10; i++) {
      EXPECT_EQ(i, oBack[i].nGetH()) << c.pcName;
      EXPECT_EQ(10.0f * i + 0.5f, oBack[i].fGetIntensity()) << c.pcName;
      EXPECT_EQ(Kept(c.sBatch), oBack[i].pcGetField(0)) << c.pcName;
      EXPECT_EQ(Kept(c.sTag), oBack[i].pcGetField(1)) << c.pcName;
    }
    std::remove(sPath.c_str());
  }
}

// A field name that is empty or holds a blank, a tab or a line end would
// give a header that no reader takes: such a list is refused in either form
// before its file is touched. Without the text header the name is not
// written and does not matter.
TEST_F(ReflnTextTest, FieldNamesThatDoNotReadBackAreRefused) {
  struct Case {
    const char* pcName;
    const char* pcField;
    eReflnFieldType eType;
  } aoCases[] = {
      {"blank", "sA B", eReflnField_Cstring_type},
      {"tab", "fA\tB", eReflnField_float_type},
      {"line end", "nA\nB", eReflnField_int_type},
      {"empty", "", eReflnField_float_type},
  };
  for (const Case& c : aoCases) {
    for (eReflnoutput eMode : {eReflnoutput_text, eReflnoutput_binary}) {
      Creflnlist oList;
      Fill(oList, "t");
      oList.nExpandGetField(c.pcField, c.eType);
      const std::string sPath = m_oDir.file("names.ref");
      std::string sOut;
      EXPECT_EQ(3, Write(oList, sPath, eMode, &sOut)) << c.pcName << "\n" << sOut;
      EXPECT_NE(std::string::npos, sOut.find("ERROR in Creflnlist::nWrite: the field name"))
          << c.pcName;
      EXPECT_FALSE(FileExists(sPath)) << c.pcName;
      // Left out by the select array, the field is not in the file.
      std::vector<char> acSelect(static_cast<size_t>(oList.m_nTotalFieldsPlus1), 0);
      const int nIndex = oList.nGetFieldIndex(c.pcField, c.eType);
      ASSERT_GE(nIndex, 0) << c.pcName;
      const int nBase = c.eType == eReflnField_int_type     ? 0
                        : c.eType == eReflnField_float_type ? oList.m_nIntReflnFields
                                                            : oList.m_nIntReflnFields +
                                                                  oList.m_nFloatReflnFields;
      acSelect[static_cast<size_t>(nBase + nIndex)] = 1;
      EXPECT_EQ(0, Write(oList, sPath, eMode, nullptr, acSelect.data())) << c.pcName;
      Creflnlist oBack;
      EXPECT_EQ(0, Read(oBack, sPath)) << c.pcName;
      EXPECT_EQ(10, oBack.nGetNumReflns()) << c.pcName;
      std::remove(sPath.c_str());
    }
    Creflnlist oBare;
    Fill(oBare, "t");
    oBare.nExpandGetField(c.pcField, c.eType);
    oBare.vSetNoWriteHeader();
    const std::string sBare = m_oDir.file("bare.ref");
    EXPECT_EQ(0, Write(oBare, sBare, eReflnoutput_text)) << c.pcName;
    std::remove(sBare.c_str());
  }
}

// The text header reads back: an embedded header is counted in lines as the
// reader cuts them ("\n", "\r" and "\r\n"), so one that mixes line ends no
// longer leaves lines for the field names (a text of one kind of line end
// gives the count it gave before). Field names that hold the
// identification bytes of a binary file, and a text header longer than the
// bytes the reader takes, are refused before the file is touched; a binary
// file keeps a long embedded header behind its header.
TEST_F(ReflnTextTest, TextHeadersReadBackOrAreRefused) {
  struct Case {
    const char* pcName;
    std::string sHeader, sCountLine, sBack;
  } aoCases[] = {
      {"line feeds", "A=1;\nB=2;\n", "0 0 2 2\n", "A=1;\nB=2;\n"},
      {"carriage returns and line feeds", "A=1;\r\nB=2;\r\n", "0 0 2 2\n", "A=1;\nB=2;\n"},
      {"carriage returns", "A=1;\rB=2;\r", "0 0 2 2\n", "A=1;\nB=2;\n"},
      {"a line feed, then a carriage return", "A=1;\n\rB=2;\rC=3;\n", "0 0 2 4\n",
       "A=1;\n\nB=2;\nC=3;\n"},
      {"no line end at the end", "A=1;\rB=2;\nC=3;", "0 0 2 3\n", "A=1;\nB=2;\nC=3;\n"},
  };
  for (const Case& c : aoCases) {
    Creflnlist oList;
    Fill(oList, "t5");
    oList.m_sEmbeddedHeader = c.sHeader.c_str();
    const std::string sPath = m_oDir.file("header.ref");
    std::string sOut;
    ASSERT_EQ(0, Write(oList, sPath, eReflnoutput_text, &sOut)) << c.pcName << "\n" << sOut;
    EXPECT_EQ(0u, ReadFile(sPath).find("3 2 2" + c.sCountLine.substr(5))) << c.pcName;
    Creflnlist oBack;
    ASSERT_EQ(0, Read(oBack, sPath)) << c.pcName;
    EXPECT_EQ(c.sBack, std::string(oBack.m_sEmbeddedHeader.string())) << c.pcName;
    ASSERT_EQ(10, oBack.nGetNumReflns()) << c.pcName;
    EXPECT_STREQ("nH", oBack.m_psIntNames[0].string()) << c.pcName;
    EXPECT_STREQ("sTag", oBack.m_psCstringNames[1].string()) << c.pcName;
    EXPECT_STREQ("t9", oBack[9].pcGetField(1)) << c.pcName;
    std::remove(sPath.c_str());
  }

  // The reflections begin where the header parser ends the header, also
  // where it skips empty lines or cuts lines at a lone "\r".
  struct Layout {
    const char* pcName;
    std::string sText;
  } aoLayouts[] = {
      {"empty lines before the count line and among the names",
       "\n\n3 2 0\nnH\n\nnK\nnL\n\n\nfIntensity\nfSigmaI\n"},
      {"names ended by a line feed and a carriage return", "3 2 0\nnH\n\rnK\n\rnL\nfIntensity\nfSigmaI\n"},
      {"names ended by carriage returns", "3 2 0\rnH\rnK\rnL\rfIntensity\rfSigmaI\r"},
      {"header lines ended by carriage returns", "3 2 0 2\nA=1;\rB=2;\rnH\nnK\nnL\nfIntensity\nfSigmaI\n"},
  };
  for (const Layout& l : aoLayouts) {
    const std::string sPath = m_oDir.file("layout.ref");
    ASSERT_TRUE(WriteFile(sPath, l.sText + "     1    -2     3 100.000 10.0000\n     4     5     6 7.00000 8.00000\n"));
    Creflnlist oBack;
    EXPECT_EQ(0, Read(oBack, sPath)) << l.pcName;
    ASSERT_EQ(2, oBack.nGetNumReflns()) << l.pcName;
    EXPECT_EQ(-2, oBack[0].nGetK()) << l.pcName;
    EXPECT_EQ(8.0f, oBack[1].fGetSigmaI()) << l.pcName;
    testing::internal::CaptureStdout();
    EXPECT_EQ(2, oBack.nGetNumReflns(sPath.c_str())) << l.pcName;
    testing::internal::GetCapturedStdout();
  }

  // A NUL byte in the last name's line leaves that line unreadable.
  {
    const std::string sPath = m_oDir.file("nul.ref");
    ASSERT_TRUE(WriteFile(sPath, std::string("3 2 0\nnH\nnK\nnL\nfIntensity\nfSigmaI\0x\n", 36) +
                                     "     1    -2     3 100.000 10.0000\n"));
    Creflnlist oBack;
    EXPECT_EQ(1, Read(oBack, sPath));
  }

  // A list without reflections: the file is its header, which ends at the
  // file's end (a file of more than 200 bytes is parsed without its last
  // byte).
  for (const char* pcEnd : {"\n", "\r\n", "\r"}) {
    const std::string sPath = m_oDir.file("empty.ref");
    std::string sText = "0 0 2 1\nCRYSTAL_X=1;\n";
    for (int i = 0; i < 20; i++) sText += "fLong_name_" + std::to_string(i) + pcEnd;
    sText = "3 22 0\nnH\nnK\nnL\nfIntensity\nfSigmaI\n" + sText.substr(sText.find("fLong"));
    ASSERT_GT(sText.size(), 200u);
    ASSERT_TRUE(WriteFile(sPath, sText));
    Creflnlist oBack;
    EXPECT_EQ(0, Read(oBack, sPath)) << sText;
    EXPECT_EQ(0, oBack.nGetNumReflns());
    EXPECT_EQ(22, oBack.m_nFloatReflnFields);
    ASSERT_TRUE(WriteFile(sPath, sText.substr(0, sText.size() - std::strlen(pcEnd))));
    Creflnlist oCut;
    EXPECT_EQ(1, Read(oCut, sPath)) << "no line end after the last name";
  }

  // Names whose lines make the identification bytes.
  for (eReflnoutput eMode : {eReflnoutput_text, eReflnoutput_binary}) {
    Creflnlist oList;
    Fill(oList, "t5");
    oList.nExpandGetField("f\x1A", eReflnField_float_type);
    oList.nExpandGetField("\x0C", eReflnField_float_type);
    oList.nExpandGetField("\x04POMRIX_BIN", eReflnField_float_type);
    const std::string sPath = m_oDir.file("id.ref");
    std::string sOut;
    EXPECT_EQ(3, Write(oList, sPath, eMode, &sOut)) << sOut;
    EXPECT_NE(std::string::npos, sOut.find("identification bytes")) << sOut;
    EXPECT_FALSE(FileExists(sPath));
  }

  // An embedded header of some 9 and some 15 kilobytes.
  for (int nLines : {300, 500}) {
    std::string sText;
    for (int i = 0; i < nLines; i++) sText += "CRYSTAL_KEY_" + std::to_string(10000 + i) + "=1 2 3;\n";
    Creflnlist oList;
    Fill(oList, "t5");
    oList.m_sEmbeddedHeader = sText.c_str();
    const std::string sPath = m_oDir.file("long.ref");
    std::string sOut;
    const bool bFits = nLines == 300;
    EXPECT_EQ(bFits ? 0 : 3, Write(oList, sPath, eReflnoutput_text, &sOut)) << nLines << sOut;
    EXPECT_EQ(bFits, FileExists(sPath)) << nLines;
    if (bFits) {
      Creflnlist oBack;
      EXPECT_EQ(0, Read(oBack, sPath)) << nLines;
      EXPECT_EQ(sText, std::string(oBack.m_sEmbeddedHeader.string()));
      EXPECT_EQ(10, oBack.nGetNumReflns());
    } else {
      EXPECT_NE(std::string::npos, sOut.find("more than the 10239 that the reader takes")) << sOut;
    }
    const std::string sBin = m_oDir.file("long.bin");
    EXPECT_EQ(0, Write(oList, sBin, eReflnoutput_binary)) << nLines;
    Creflnlist oBin;
    EXPECT_EQ(0, Read(oBin, sBin)) << nLines;
    EXPECT_EQ(sText, std::string(oBin.m_sEmbeddedHeader.string())) << nLines;
    EXPECT_EQ(10, oBin.nGetNumReflns()) << nLines;
    for (const std::string& s : Names()) std::remove(m_oDir.file(s).c_str());
  }
}
