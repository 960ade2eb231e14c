// Reflection list: resolution and intensity statistics tables, rankings in
// a header, resolution limits and strategy-shell tallies.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "Cimage_header.h"
#include "Creflnlist.h"
#include "ResoBins.h"
#include "pomrixsys_files.h"

namespace {

// Sets the module name for one test and restores the default afterwards.
class ModuleName {
 public:
  explicit ModuleName(const char* pc) { vPomrixSetModuleName(Cstring(pc)); }
  ~ModuleName() { vPomrixSetModuleName(Cstring("Pomrix")); }
};

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> a;
  std::istringstream in(s);
  std::string sLine;
  while (std::getline(in, sLine)) a.push_back(sLine);
  return a;
}

void ExpectLines(const std::string& sOut, const std::vector<std::string>& asWant) {
  const std::vector<std::string> asGot = Lines(sOut);
  ASSERT_EQ(asGot.size(), asWant.size()) << sOut;
  for (size_t i = 0; i < asWant.size(); i++) EXPECT_EQ(asGot[i], asWant[i]) << "line " << i;
}

// One reflection of the table lists.
struct Row {
  float fI, fSigma, fReso, fDetReso, fBack, fBackSigma, fSharp;
  bool bSelected;
};

// R1 to R5: I/sigma 10, 30, 50 (sigma below 1 counts as 1), -2 and 20;
// fResolution and fDetResolution differ so that the field used shows; R5
// lies beyond the low-resolution limit and is not selected.
const std::vector<Row>& TableRows() {
  static const std::vector<Row> a = {
      {100, 10, 5.0f, 5.0f, 4, 2, 0.5f, true},   {300, 10, 3.0f, 2.2f, 6, 3, 1.5f, true},
      {50, 0.5f, 2.2f, 3.0f, 2, 0, 1.0f, true},  {-20, 10, 4.0f, 4.0f, 1, 0.5f, 0.0f, true},
      {40, 2, 50.0f, 50.0f, 1, 1, 1.0f, false},
  };
  return a;
}

void FillTableList(Creflnlist& oList, const std::vector<Row>& aRows) {
  const int nReso = oList.nExpandGetField(Creflnlist::ms_sfResolution);
  const int nDet = oList.nExpandGetField(Creflnlist::ms_sfDetResolution);
  const int nBack = oList.nExpandGetField(Creflnlist::ms_sfBackground);
  const int nBackSig = oList.nExpandGetField(Creflnlist::ms_sfBackgroundSigma);
  const int nSharp = oList.nExpandGetField(Creflnlist::ms_sfObsSharpness);
  for (const Row& r : aRows) {
    Crefln o(&oList, 1, 2, 3);
    o.vSetIntensity(r.fI);
    o.vSetSigmaI(r.fSigma);
    o.vSetField(nReso, r.fReso);
    o.vSetField(nDet, r.fDetReso);
    o.vSetField(nBack, r.fBack);
    o.vSetField(nBackSig, r.fBackSigma);
    o.vSetField(nSharp, r.fSharp);
    oList.nInsert(&o);
    oList[oList.nGetNumReflns() - 1].m_nSelect = r.bSelected ? 0 : 1;
  }
}

struct TableRun {
  int nStatus;
  std::string sOut;
};

TableRun RunTable(Creflnlist& oList, double fMin, double fMax, int nBins, int nTables, int nCols,
             uint16_t wCtrl) {
  testing::internal::CaptureStdout();
  const int n = oList.nResoTable(fMin, fMax, nBins, 5, nTables, nCols, NULL, wCtrl);
  return {n, testing::internal::GetCapturedStdout()};
}

const char* const kResoHead1 = " Resolution      Num  Num  I/sig Backgnd B/sig(B) sharpness";
const char* const kResoHead2 = "    range     reflns rejs    avg     avg      avg       avg";
const std::string kDash59(59, '-');

// QMFIND: fDetResolution, reflections with I > 0 only (R4 left out); limits
// 10 and 2 in two shells 10.00 - 2.51 - 2.00; median I/sigma 30 gives rows
// 4 wide.
TEST(CreflnlistResoTable, QmfindTablesLineByLine) {
  ModuleName oModule("QMFIND");
  Creflnlist oList;
  FillTableList(oList, TableRows());
  TableRun r = RunTable(oList, 10.0, 2.0, 2, 3, -1, 0);
  EXPECT_EQ(r.nStatus, 0);
  const std::string sDash60(60, '-');
  ExpectLines(r.sOut, {
      "Resolution statistics",
      kDash59,
      kResoHead1,
      kResoHead2,
      kDash59,
      " 10.00 - 2.51      2    1   30.0    3.00    101.0      0.75",
      "  2.51 - 2.00      1    0   30.0    6.00      2.0      1.50",
      kDash59,
      " 10.00 - 2.00      3    1   30.0    4.00     68.0      1.00",
      kDash59,
      "Intensity statistics",
      sDash60,
      "     Int/sigmaI    Num  Num  Reso Backgnd B/sig(B) sharpness",
      "        range   reflns rejs   max     avg      avg       avg",
      sDash60,
      "    36 -  >  40      1    0  3.00    2.00    200.0      1.00",
      "    32 -     36      0    0  0.00    0.00      0.0      0.00",
      "    28 -     32      1    0  2.20    6.00      2.0      1.50",
      "    24 -     28      0    0  0.00    0.00      0.0      0.00",
      "    20 -     24      0    1  0.00    0.00      0.0      0.00",
      "    16 -     20      0    0  0.00    0.00      0.0      0.00",
      "    12 -     16      0    0  0.00    0.00      0.0      0.00",
      "     8 -     12      1    0  5.00    4.00      2.0      0.50",
      "     4 -      8      0    0  0.00    0.00      0.0      0.00",
      " <   0 -      4      0    0  0.00    0.00      0.0      0.00",
      sDash60,
      " <   0 -  >  40      3    1  2.20    4.00     68.0      1.00",
      sDash60,
  });

  // The module name is compared in capitals, and limits given the wrong way
  // round are exchanged.
  ModuleName oLower("qmfind");
  TableRun rSwapped = RunTable(oList, 2.0, 10.0, 2, 3, -1, 0);
  EXPECT_EQ(rSwapped.nStatus, 0);
  EXPECT_EQ(rSwapped.sOut, r.sOut);
}

// QMREFINE without bit 0: fDetResolution and every intensity (R4's I/sigma
// -2 counts); limits from the selected reflections, 5.0 and 2.2. An added
// reflection at an infinite d leaves the shell that of the finite values
// rather than one from 99.99.
TEST(CreflnlistResoTable, QmrefineTakesLimitsFromList) {
  ModuleName oModule("QMREFINE");
  for (bool bInfinite : {false, true}) {
    SCOPED_TRACE(bInfinite ? "with an infinite d" : "finite");
    std::vector<Row> aRows = TableRows();
    const float fInf = std::numeric_limits<float>::infinity();
    if (bInfinite) aRows.insert(aRows.begin() + 1, Row{80, 4, fInf, fInf, 3, 1, 0.5f, true});
    Creflnlist oList;
    FillTableList(oList, aRows);
    TableRun r = RunTable(oList, -1.0, -1.0, 1, 1, -1, 0);
    EXPECT_EQ(r.nStatus, 0);
    ExpectLines(r.sOut, {
        "Resolution statistics",
        kDash59,
        kResoHead1,
        kResoHead2,
        kDash59,
        "  5.00 - 2.20      4    1   22.0    3.25     51.5      0.75",
        kDash59,
        "  5.00 - 2.20      4    1   22.0    3.25     51.5      0.75",
        kDash59,
    });
  }
}

// QMREFINE with bit 0: fResolution and I > 0 only. Explicit columns apply to
// the first table written; the second keeps its default.
TEST(CreflnlistResoTable, QmrefineBitZeroAndExplicitColumns) {
  ModuleName oModule("QMREFINE");
  Creflnlist oList;
  FillTableList(oList, TableRows());
  const std::string sDash21(21, '-');
  TableRun r = RunTable(oList, 10.0, 2.0, 2, 2, (1 << 1) | (1 << 5), 1);
  EXPECT_EQ(r.nStatus, 0);
  ExpectLines(r.sOut, {
      "Intensity statistics",
      sDash21,
      "     Int/sigmaI  Reso",
      "        range     max",
      sDash21,
      "    36 -  >  40  2.20",
      "    32 -     36  0.00",
      "    28 -     32  3.00",
      "    24 -     28  0.00",
      "    20 -     24  0.00",
      "    16 -     20  0.00",
      "    12 -     16  0.00",
      "     8 -     12  5.00",
      "     4 -      8  0.00",
      " <   0 -      4  0.00",
      sDash21,
      " <   0 -  >  40  2.20",
      sDash21,
  });

  r = RunTable(oList, 10.0, 2.0, 2, 3, (1 << 0) | (1 << 2), 1);
  EXPECT_EQ(r.nStatus, 0);
  const std::vector<std::string> a = Lines(r.sOut);
  ASSERT_EQ(a.size(), 28u) << r.sOut;
  EXPECT_EQ(a[2], " Resolution      Num");
  EXPECT_EQ(a[5], " 10.00 - 2.51      2");
  EXPECT_EQ(a[6], "  2.51 - 2.00      1");
  EXPECT_EQ(a[8], " 10.00 - 2.00      3");
  EXPECT_EQ(a[12], "     Int/sigmaI    Num  Num  Reso Backgnd B/sig(B) sharpness");
}

// The I/sigma rows are max(2, ceil(median / 9)) wide, the median being the
// value at half the count in ascending order.
TEST(CreflnlistResoTable, IOverSigmaRowWidth) {
  ModuleName oModule("QMFIND");
  struct Case {
    std::vector<float> afIOverSig;
    const char* pcTopRow;  // start of the intensity table's first row
  } cases[] = {
      {{5, 5, 5}, "    18 -  >  20"},
      {{18, 18, 18}, "    18 -  >  20"},
      {{100, 100, 100}, "   108 -  > 120"},
      {{30, 30}, "    36 -  >  40"},
      {{1, 2, 100, 200}, "   108 -  > 120"},
  };
  for (const Case& c : cases) {
    Creflnlist oList;
    std::vector<Row> aRows;
    for (float f : c.afIOverSig) aRows.push_back({f, 1, 3.0f, 3.0f, 0, 1, 0, true});
    FillTableList(oList, aRows);
    TableRun r = RunTable(oList, 10.0, 2.0, 2, 2, -1, 0);
    ASSERT_EQ(r.nStatus, 0);
    const std::vector<std::string> a = Lines(r.sOut);
    ASSERT_GT(a.size(), 5u);
    EXPECT_EQ(a[5].substr(0, 15), c.pcTopRow) << r.sOut;
  }
}

// No usable reflection: nothing is printed and the status is 1.
TEST(CreflnlistResoTable, NothingToShowPrintsNothing) {
  ModuleName oModule("QMFIND");
  struct Case {
    const char* pcWhat;
    std::vector<Row> aRows;
    double fMin, fMax;
  } cases[] = {
      {"empty, limits given", {}, 10.0, 2.0},
      {"empty, limits from list", {}, -1.0, -1.0},
      {"all rejected", {{10, 1, 3, 3, 0, 1, 0, false}, {20, 1, 4, 4, 0, 1, 0, false}}, 10.0, 2.0},
      {"no positive resolution", {{10, 1, 0, 0, 0, 1, 0, true}, {20, 1, -3, -3, 0, 1, 0, true}}, -1.0, -1.0},
      {"no positive resolution, limits given", {{10, 1, 0, 0, 0, 1, 0, true}}, 10.0, 2.0},
      {"no positive intensity", {{-10, 1, 3, 3, 0, 1, 0, true}, {0, 1, 4, 4, 0, 1, 0, true}}, 10.0, 2.0},
      {"a limit of 0", {{10, 1, 3, 3, 0, 1, 0, true}}, 10.0, 0.0},
  };
  for (const Case& c : cases) {
    Creflnlist oList;
    FillTableList(oList, c.aRows);
    TableRun r = RunTable(oList, c.fMin, c.fMax, 2, 3, -1, 0);
    EXPECT_EQ(r.nStatus, 1) << c.pcWhat;
    EXPECT_EQ(r.sOut, "") << c.pcWhat;
  }
}

TEST(CreflnlistResoTable, RefusedCallsPrintNothing) {
  Creflnlist oList;
  FillTableList(oList, TableRows());
  {
    ModuleName oModule("QMINTEGRATE");
    TableRun r = RunTable(oList, 10.0, 2.0, 2, 3, -1, 0);
    EXPECT_EQ(r.nStatus, 1);
    EXPECT_EQ(r.sOut, "");
  }
  ModuleName oModule("QMFIND");
  for (int nBins : {0, -3}) {
    TableRun r = RunTable(oList, 10.0, 2.0, nBins, 3, -1, 0);
    EXPECT_EQ(r.nStatus, 1);
    EXPECT_EQ(r.sOut, "");
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(oList.nResoTable(10.0, 2.0, 2, 0, 3, -1, NULL, 0), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // A list without a resolution field.
  Creflnlist oBare;
  Crefln o(&oBare, 1, 1, 1);
  o.vSetIntensity(10);
  o.vSetSigmaI(1);
  oBare.nInsert(&o);
  TableRun r = RunTable(oBare, 10.0, 2.0, 2, 3, -1, 0);
  EXPECT_EQ(r.nStatus, 1);
  EXPECT_EQ(r.sOut, "");
}

// ------------------------------------------------------ non-finite values

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
const float kBadValues[] = {kNaN, kInf, -kInf};

bool bShowsNonFinite(const std::string& s) {
  return s.find("nan") != std::string::npos || s.find("inf") != std::string::npos;
}

// A reflection with a NaN or infinite value in a field a table reads is
// left out altogether: the tables are those of the list without it. It is
// selected, has I/sigma 20 and lies at 8 A, beyond the limits the other
// selected reflections give, so that it would show if it were let in
// anywhere. Cases: each field read, each non-finite value, first and middle
// position, selected or not, limits from the list and given, for the three
// resolution-field and intensity-filter choices of the modules.
TEST(CreflnlistResoTable, NonFiniteReflectionIsLeftOut) {
  struct Module {
    const char* pcName;
    uint16_t wCtrl;
    bool bDetReso;  // fDetResolution is the resolution field
  } aModules[] = {{"QMFIND", 0, true}, {"QMREFINE", 0, true}, {"QMREFINE", 1, false}};
  const Row oBad = {80, 4, 8.0f, 8.0f, 3, 1, 0.5f, true};
  int nCases = 0;
  for (const Module& m : aModules) {
    ModuleName oModule(m.pcName);
    Creflnlist oTemplate;
    FillTableList(oTemplate, {});
    const int anFields[] = {0, 1, m.bDetReso ? oTemplate.m_nFI_fDetResolution : oTemplate.m_nFI_fResolution,
                            oTemplate.m_nFI_fBackground, oTemplate.m_nFI_fBackgroundSigma,
                            oTemplate.m_nFI_fObsSharpness};
    for (double fLimit : {-1.0, 10.0}) {
      Creflnlist oRef;
      FillTableList(oRef, TableRows());
      const TableRun rRef = RunTable(oRef, fLimit, fLimit < 0 ? -1.0 : 2.0, 2, 3, -1, m.wCtrl);
      ASSERT_EQ(rRef.nStatus, 0);
      for (int nField : anFields)
        for (float fBad : kBadValues)
          for (size_t nPos : {size_t(0), size_t(2)})
            for (bool bSelected : {true, false}) {
              std::vector<Row> aRows = TableRows();
              Row oRow = oBad;
              oRow.bSelected = bSelected;
              aRows.insert(aRows.begin() + nPos, oRow);
              Creflnlist oList;
              FillTableList(oList, aRows);
              oList[static_cast<int>(nPos)].vSetField(nField, fBad);
              const TableRun r = RunTable(oList, fLimit, fLimit < 0 ? -1.0 : 2.0, 2, 3, -1, m.wCtrl);
              const std::string sWhat = std::string(m.pcName) + " ctrl " + std::to_string(m.wCtrl) +
                                        " limit " + std::to_string(fLimit) + " field " +
                                        std::to_string(nField) + " value " + std::to_string(fBad) +
                                        " at " + std::to_string(nPos) + (bSelected ? "" : " rejected");
              EXPECT_EQ(r.nStatus, rRef.nStatus) << sWhat;
              EXPECT_EQ(r.sOut, rRef.sOut) << sWhat;
              EXPECT_FALSE(bShowsNonFinite(r.sOut)) << sWhat << "\n" << r.sOut;
              nCases++;
            }
    }
  }
  EXPECT_EQ(nCases, 3 * 2 * 6 * 3 * 2 * 2);
}

// A field a module does not read may hold anything: the reflection still
// counts, as it does with a finite value there.
TEST(CreflnlistResoTable, NonFiniteUnreadFieldIsIgnored) {
  struct Case {
    const char* pcModule;
    uint16_t wCtrl;
    bool bBadDetReso;  // poison fDetResolution (else fResolution)
  } cases[] = {{"QMFIND", 0, false}, {"QMREFINE", 0, false}, {"QMREFINE", 1, true}};
  for (const Case& c : cases) {
    ModuleName oModule(c.pcModule);
    std::vector<Row> aRows = TableRows();
    aRows.insert(aRows.begin(), Row{80, 4, 8.0f, 8.0f, 3, 1, 0.5f, true});
    Creflnlist oRef;
    FillTableList(oRef, aRows);
    const TableRun rRef = RunTable(oRef, -1.0, -1.0, 2, 3, -1, c.wCtrl);
    Creflnlist oList;
    FillTableList(oList, aRows);
    oList[0].vSetField(c.bBadDetReso ? oList.m_nFI_fDetResolution : oList.m_nFI_fResolution, kNaN);
    const TableRun r = RunTable(oList, -1.0, -1.0, 2, 3, -1, c.wCtrl);
    EXPECT_EQ(r.nStatus, 0) << c.pcModule;
    EXPECT_EQ(r.sOut, rRef.sOut) << c.pcModule;
  }
}

// ---------------------------------------------------------------- rankings

struct RankRow {
  float fI, fSigma, fReso, fRot, fSharp, fArea, fBorder;
  float fA00, fA11;  // ellipse matrix diagonal (0: no ellipse)
  bool bSelected;
};

void FillRankList(Creflnlist& oList, const std::vector<RankRow>& aRows) {
  const char* apcNames[] = {"fResolution",   "fObs_rot_mid",  "fObs_sharpness",
                            "fObs_peak_area", "fObs_peak_border_count", "fObs_pixel0",
                            "fObs_pixel1",   "fEllipsoidA00", "fEllipsoidA01",
                            "fEllipsoidA11", "fEllipsoidb0",  "fEllipsoidb1",
                            "fEllipsoidc"};
  for (const char* pc : apcNames) oList.nExpandGetField(Cstring(pc));
  ASSERT_GE(oList.m_nFI_fObsPx0, 0);
  for (const RankRow& r : aRows) {
    Crefln o(&oList, 1, 2, 3);
    o.vSetIntensity(r.fI);
    o.vSetSigmaI(r.fSigma);
    o.vSetField(oList.m_nFI_fResolution, r.fReso);
    o.vSetField(oList.m_nFI_fObsRotMid, r.fRot);
    o.vSetField(oList.m_nFI_fObsSharpness, r.fSharp);
    o.vSetField(oList.m_nFI_fObsPeakAreaCount, r.fArea);
    o.vSetField(oList.m_nFI_fObsPeakBorderCount, r.fBorder);
    o.vSetField(oList.m_nFI_fObsPx0, 100.0f);
    o.vSetField(oList.m_nFI_fObsPx1, 200.0f);
    o.vSetField(oList.m_nFI_fEllipsoidA00, r.fA00);
    o.vSetField(oList.m_nFI_fEllipsoidA11, r.fA11);
    // New fields start at -999: a centred ellipse has no cross term, b or c.
    o.vSetField(oList.m_nFI_fEllipsoidA01, 0.0f);
    o.vSetField(oList.m_nFI_fEllipsoidb0, 0.0f);
    o.vSetField(oList.m_nFI_fEllipsoidb1, 0.0f);
    o.vSetField(oList.m_nFI_fEllipsoidc, 0.0f);
    oList.nInsert(&o);
    oList[oList.nGetNumReflns() - 1].m_nSelect = r.bSelected ? 0 : 1;
  }
}

// Q1: a circular spot of radius 4 (border = circumference) with an ellipse
// of axes 4 and 4, rotation 5; Q2: a square-ish spot (area 16, border 32)
// with ellipse axes 8 and 4, rotation 25, so 10 to 20 degrees stay
// uncovered; Q3: rotation outside -360 .. 360 and no ellipse. The rest are
// not used: sigma -1, intensity 0, not selected.
const std::vector<RankRow>& RankRows() {
  const float fPi = 3.14159265f;
  static const std::vector<RankRow> a = {
      {100, 10, 4.0f, 5.0f, 0.2f, 16 * fPi, 8 * fPi, 0.25f, 0.25f, true},
      {200, 10, 2.2f, 25.0f, 0.4f, 16, 32, 1.0f / 16, 0.25f, true},
      {30, 10, 4.0f, 400.0f, 0.0f, 0, 0, 0, 0, true},
      {50, -1, 3.0f, 5.0f, 9.0f, 1, 9, 0.25f, 0.25f, true},
      {0, 10, 3.0f, 5.0f, 9.0f, 1, 9, 0.25f, 0.25f, true},
      {500, 10, 3.0f, 15.0f, 9.0f, 1, 9, 0.25f, 0.25f, false},
  };
  return a;
}

std::string sValue(Cimage_header& oHeader, const char* pcKeyword) {
  Cstring s;
  if (oHeader.nGetValue(Cstring(pcKeyword), &s) != 0) return "<absent>";
  return std::string(s.string());
}

double dValue(Cimage_header& oHeader, const char* pcKeyword) {
  return std::atof(sValue(oHeader, pcKeyword).c_str());
}

TEST(CreflnlistRank, ShapeMeasuresAndShellsWithACoverageGap) {
  ModuleName oModule("qmfind");
  Creflnlist oList;
  FillRankList(oList, RankRows());
  const double aadLimits[2][2] = {{5.0, 2.0}, {2.0, 5.0}};
  for (const auto& adLimits : aadLimits) {
    Cimage_header oHeader;
    testing::internal::CaptureStdout();
    oList.vRank(&oHeader, adLimits[0], adLimits[1], 2, 0, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Three used reflections.
    EXPECT_NEAR(dValue(oHeader, "QMFIND_RANK_PEAK_PROFILE_ASYMMETRY"), 0.2, 1e-4);
    EXPECT_NEAR(dValue(oHeader, "QMFIND_RANK_PEAK_INTENSITY_DENSITY"), 50.0 / M_PI / 3, 1e-4);
    EXPECT_NEAR(dValue(oHeader, "QMFIND_RANK_PEAK_SHAPE_IRREGULARITY"),
                10.0 * (std::sqrt(16.0 / M_PI) - 1.0) / 3, 1e-4);
    EXPECT_NEAR(dValue(oHeader, "QMFIND_RANK_PEAK_SHAPE_ANISOTROPY"), 1.0 / 3, 1e-4);
    EXPECT_EQ(sValue(oHeader, "QMFIND_RANK_RESO_SHELLS"), "2 0");
    // Shells 5.00 - 2.47 - 2.00, one pair each; the rotation ranges 0 - 10
    // and 20 - 30 give I/sigma means per range {10, 0} and {0, 20}.
    EXPECT_EQ(sValue(oHeader, "QMFIND_RANK_RESO_SHELL_0"), "5.00 2.47 1 10.0 7.1");
    EXPECT_EQ(sValue(oHeader, "QMFIND_RANK_RESO_SHELL_1"), "2.47 2.00 1 20.0 14.1");
    EXPECT_EQ(sValue(oHeader, "QMFIND_RANK_RESO_SHELL_2"), "<absent>");
    std::vector<Cstring> asNames;
    ASSERT_EQ(oHeader.nGetDictionaryNames("QMFIND_RANK", asNames), 0);
    EXPECT_EQ(asNames.size(), 7u);
  }
}

TEST(CreflnlistRank, ZeroShellsAndLimitsFromList) {
  ModuleName oModule("QMFIND");
  Creflnlist oList;
  FillRankList(oList, RankRows());
  Cimage_header oHeader;
  oList.vRank(&oHeader, -1.0, -1.0, 0, 5, false);
  EXPECT_EQ(sValue(oHeader, "QMFIND_RANK_RESO_SHELLS"), "0 5");
  EXPECT_EQ(sValue(oHeader, "QMFIND_RANK_RESO_SHELL_0"), "<absent>");
  EXPECT_NEAR(dValue(oHeader, "QMFIND_RANK_PEAK_PROFILE_ASYMMETRY"), 0.2, 1e-4);

  // Another module writes its own dictionary.
  ModuleName oOther("QMREFINE");
  oList.vRank(&oHeader, -1.0, -1.0, 1, 0, false);
  EXPECT_NE(sValue(oHeader, "QMREFINE_RANK_RESO_SHELL_0"), "<absent>");
}

TEST(CreflnlistRank, NothingToRankLeavesHeaderUntouched) {
  ModuleName oModule("QMFIND");
  struct Case {
    const char* pcWhat;
    std::vector<RankRow> aRows;
    double fMin, fMax;
    const char* pcMessage;
  } cases[] = {
      {"empty list", {}, -1.0, -1.0,
       "ERROR: Failed to rank reflection list. Invalid resolution limits.\n"},
      {"empty list, limits given", {}, 5.0, 2.0, ""},
      {"all rejected", {{100, 10, 3, 5, 0, 0, 0, 0, 0, false}}, -1.0, -1.0,
       "ERROR: Failed to rank reflection list. Invalid resolution limits.\n"},
      {"all rejected, limits given", {{100, 10, 3, 5, 0, 0, 0, 0, 0, false}}, 5.0, 2.0, ""},
      {"no I and sigma above 0", {{100, 0, 3, 5, 0, 0, 0, 0, 0, true}, {-1, 5, 4, 5, 0, 0, 0, 0, 0, true}},
       -1.0, -1.0, ""},
      {"no positive resolution", {{100, 10, 0, 5, 0, 0, 0, 0, 0, true}}, -1.0, -1.0,
       "ERROR: Failed to rank reflection list. Invalid resolution limits.\n"},
  };
  for (const Case& c : cases) {
    Creflnlist oList;
    FillRankList(oList, c.aRows);
    Cimage_header oHeader;
    oHeader.nReplaceValue(Cstring("SIZE1"), Cstring("100"));
    testing::internal::CaptureStdout();
    oList.vRank(&oHeader, c.fMin, c.fMax, 2, 0, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.pcMessage) << c.pcWhat;
    EXPECT_EQ(oHeader.m_oKeywords.size(), 1u) << c.pcWhat;
  }

  // No resolution field; equal limits give no shells; no header at all.
  Creflnlist oBare;
  Crefln o(&oBare, 1, 1, 1);
  o.vSetIntensity(10);
  o.vSetSigmaI(1);
  oBare.nInsert(&o);
  Cimage_header oHeader;
  testing::internal::CaptureStdout();
  oBare.vRank(&oHeader, -1.0, -1.0, 2, 0, false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: Failed to rank reflection list. Resolution field is invalid.\n");
  Creflnlist oList;
  FillRankList(oList, RankRows());
  testing::internal::CaptureStdout();
  oList.vRank(&oHeader, 3.0, 3.0, 2, 0, false);
  const std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_NE(sOut.find("ERROR: Failed to rank reflection list. Cannot set up resolution bins.\n"),
            std::string::npos)
      << sOut;
  oList.vRank(NULL, 5.0, 2.0, 2, 0, false);
  std::vector<Cstring> asNames;
  EXPECT_NE(oHeader.nGetDictionaryNames("QMFIND_RANK", asNames), 0);
}

std::string sHeaderText(const Cimage_header& oHeader) {
  std::string s;
  for (const auto& kv : oHeader.m_oKeywords)
    s += std::string(kv.first.string()) + "=" + kv.second.string() + "\n";
  return s;
}

// A reflection with a NaN or infinite value in a field the ranking reads is
// not used: the header gets what the list without it gives. It would be a
// used reflection at 8 A (beyond the other limits) with rotation 35 (a range
// no other covers). QMFIND reads fDetResolution when the list has it, other
// modules fResolution.
TEST(CreflnlistRank, NonFiniteReflectionIsNotUsed) {
  const float fPi = 3.14159265f;
  const RankRow oBad = {100, 10, 8.0f, 35.0f, 0.6f, 16 * fPi, 8 * fPi, 0.25f, 0.25f, true};
  struct Module {
    const char* pcName;
    bool bDetReso;  // the list has fDetResolution
  } aModules[] = {{"QMFIND", true}, {"QMFIND", false}, {"QMINTEGRATE", false}};
  // Copies fResolution into a new fDetResolution field.
  auto vAddDetReso = [](Creflnlist& oList) {
    const int nDet = oList.nExpandGetField(Creflnlist::ms_sfDetResolution);
    for (int i = 0; i < oList.nGetNumReflns(); i++)
      oList[i].vSetField(nDet, oList[i].fGetField(oList.m_nFI_fResolution));
  };
  int nCases = 0;
  for (const Module& m : aModules) {
    ModuleName oModule(m.pcName);
    for (double fLimit : {-1.0, 10.0}) {
      const double fLimit2 = fLimit < 0 ? -1.0 : 2.0;
      Creflnlist oRef;
      FillRankList(oRef, RankRows());
      if (m.bDetReso) vAddDetReso(oRef);
      Cimage_header oRefHeader;
      oRef.vRank(&oRefHeader, fLimit, fLimit2, 2, 0, false);
      const std::string sRef = sHeaderText(oRefHeader);
      ASSERT_NE(sRef, "");
      Creflnlist oTemplate;
      FillRankList(oTemplate, {});
      const int anFields[] = {0, 1, m.bDetReso ? oTemplate.nExpandGetField(Creflnlist::ms_sfDetResolution)
                                               : oTemplate.m_nFI_fResolution,
                              oTemplate.m_nFI_fObsRotMid, oTemplate.m_nFI_fObsSharpness,
                              oTemplate.m_nFI_fObsPeakAreaCount, oTemplate.m_nFI_fObsPeakBorderCount,
                              oTemplate.m_nFI_fEllipsoidA00, oTemplate.m_nFI_fEllipsoidA01,
                              oTemplate.m_nFI_fEllipsoidA11, oTemplate.m_nFI_fEllipsoidb0,
                              oTemplate.m_nFI_fEllipsoidb1, oTemplate.m_nFI_fEllipsoidc};
      for (int nField : anFields)
        for (float fBad : kBadValues)
          for (size_t nPos : {size_t(0), size_t(2)}) {
            std::vector<RankRow> aRows = RankRows();
            aRows.insert(aRows.begin() + nPos, oBad);
            Creflnlist oList;
            FillRankList(oList, aRows);
            if (m.bDetReso) vAddDetReso(oList);
            oList[static_cast<int>(nPos)].vSetField(nField, fBad);
            Cimage_header oHeader;
            testing::internal::CaptureStdout();
            oList.vRank(&oHeader, fLimit, fLimit2, 2, 0, false);
            const std::string sOut = testing::internal::GetCapturedStdout();
            const std::string sWhat = std::string(m.pcName) + (m.bDetReso ? " det" : "") +
                                      " limit " + std::to_string(fLimit) + " field " +
                                      std::to_string(nField) + " value " + std::to_string(fBad) +
                                      " at " + std::to_string(nPos);
            EXPECT_EQ(sOut, "") << sWhat;
            const std::string sGot = sHeaderText(oHeader);
            EXPECT_EQ(sGot, sRef) << sWhat;
            EXPECT_FALSE(bShowsNonFinite(sGot)) << sWhat << "\n" << sGot;
            nCases++;
          }
    }
  }
  EXPECT_EQ(nCases, 3 * 2 * 13 * 3 * 2);
}

// ---------------------------------------------------------- limits, tallies

TEST(CreflnlistReso, GetResoLimitsOverSelectedReflections) {
  Creflnlist oList;
  FillTableList(oList, {{1, 1, 3.0f, 0, 0, 0, 0, true},
                        {1, 1, 1.5f, 0, 0, 0, 0, true},
                        {1, 1, 20.0f, 0, 0, 0, 0, false},
                        {1, 1, 8.0f, 0, 0, 0, 0, true},
                        {1, 1, 0.5f, 0, 0, 0, 0, false}});
  double fMin = 0.0, fMax = 0.0;
  oList.vGetResoLimits(fMin, fMax, oList.m_nFI_fResolution);
  EXPECT_DOUBLE_EQ(fMin, 8.0);
  EXPECT_DOUBLE_EQ(fMax, 1.5);

  // A negative field index changes nothing.
  fMin = 7.0;
  fMax = 9.0;
  oList.vGetResoLimits(fMin, fMax, -1);
  EXPECT_EQ(fMin, 7.0);
  EXPECT_EQ(fMax, 9.0);

  // Without selected reflections both are -1.
  for (int i = 0; i < oList.nGetNumReflns(); i++) oList[i].m_nSelect = 3;
  oList.vGetResoLimits(fMin, fMax, oList.m_nFI_fResolution);
  EXPECT_EQ(fMin, -1.0);
  EXPECT_EQ(fMax, -1.0);
}

// A NaN or infinite value is no resolution: the limits are those of the
// finite values wherever it stands, first included.
TEST(CreflnlistReso, GetResoLimitsSkipsNonFiniteValues) {
  for (float fBad : kBadValues)
    for (size_t nPos : {size_t(0), size_t(1), size_t(3)}) {
      std::vector<Row> aRows = {{1, 1, 3.0f, 0, 0, 0, 0, true},
                                {1, 1, 1.5f, 0, 0, 0, 0, true},
                                {1, 1, 8.0f, 0, 0, 0, 0, true}};
      aRows.insert(aRows.begin() + nPos, Row{1, 1, fBad, 0, 0, 0, 0, true});
      Creflnlist oList;
      FillTableList(oList, aRows);
      double fMin = 0.0, fMax = 0.0;
      oList.vGetResoLimits(fMin, fMax, oList.m_nFI_fResolution);
      EXPECT_EQ(fMin, 8.0) << fBad << " at " << nPos;
      EXPECT_EQ(fMax, 1.5) << fBad << " at " << nPos;
    }
  // Only non-finite values: no value at all.
  Creflnlist oList;
  FillTableList(oList, {{1, 1, kNaN, 0, 0, 0, 0, true}, {1, 1, kInf, 0, 0, 0, 0, true}});
  double fMin = 0.0, fMax = 0.0;
  oList.vGetResoLimits(fMin, fMax, oList.m_nFI_fResolution);
  EXPECT_EQ(fMin, -1.0);
  EXPECT_EQ(fMax, -1.0);
}

TEST(CreflnlistReso, ToStratResoBinsCountsEveryReflection) {
  struct Refl {
    float fReso;
    int nFlag;
    bool bSelected;
  };
  const std::vector<Refl> aRefls = {{5.0f, 0, true},  {3.0f, 3, true},   {2.2f, 0, false},
                                    {50.0f, 0, true}, {2.0f, 0, true},   {10.0f, 0, true}};
  for (bool bWithFlag : {true, false}) {
    Creflnlist oList;
    const int nReso = oList.nExpandGetField(Creflnlist::ms_sfResolution);
    const int nFlag = bWithFlag ? oList.nExpandGetField(Creflnlist::ms_snNonunfFlag) : -1;
    for (const Refl& r : aRefls) {
      Crefln o(&oList, 1, 2, 3);
      o.vSetField(nReso, r.fReso);
      if (nFlag >= 0) o.vSetField(nFlag, r.nFlag);
      oList.nInsert(&o);
      oList[oList.nGetNumReflns() - 1].m_nSelect = r.bSelected ? 0 : 1;
    }
    // Shells 10 - 2.51 and 2.51 - 2, each holding high < d <= low.
    CResoStrategyBins oBins(10.0, 2.0, 2);
    oList.vToStratResoBins(&oBins);
    EXPECT_EQ(oBins.pGetBin(0)->nGetNumRefls(), 3);
    EXPECT_EQ(oBins.pGetBin(0)->nGetNumRejs(), bWithFlag ? 1 : 0);
    EXPECT_EQ(oBins.pGetBin(0)->nGetNumUsed(), bWithFlag ? 2 : 3);
    EXPECT_EQ(oBins.pGetBin(1)->nGetNumRefls(), 1);
    EXPECT_EQ(oBins.pGetBin(1)->nGetNumRejs(), 0);
    EXPECT_EQ(oBins.pGetBin(1)->nGetNumUsed(), 1);
    oList.vToStratResoBins(NULL);
  }

  // A list without "fResolution" adds nothing.
  Creflnlist oBare;
  Crefln o(&oBare, 1, 1, 1);
  oBare.nInsert(&o);
  CResoStrategyBins oBins(10.0, 2.0, 2);
  oBare.vToStratResoBins(&oBins);
  EXPECT_EQ(oBins.pGetBin(0)->nGetNumRefls() + oBins.pGetBin(1)->nGetNumRefls(), 0);
}

}  // namespace
