// Post-integration analysis, mosaicity from equivalent reflections: slice
// mosaicities, the Rmerge walk, the estimate per resolution group, the slice
// marks, the plot files and the table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Ccrystal.h"
#include "Cprofit2DSlices.h"
#include "Crefln.h"
#include "Creflnlist.h"
#include "Cspacegroup.h"
#include "test_support.h"

namespace {

using pomrix_test::ReadFile;
using pomrix_test::TempDir;

const int kRmerge = 16;

struct Slice {
  float fI, fObsRot, fCalcRot;
  int nFlags;
};

struct Ref {
  int h, k, l;
  double fE;  // expansion factor (Lorentz x lambda / d)
  int nResoGroup;
  std::vector<Slice> aSlices;
};

// Works inside a temporary directory, where the plot files go.
class EquivalentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(m_acOldDir, sizeof(m_acOldDir)), nullptr);
    ASSERT_EQ(chdir(m_oDir.path().c_str()), 0);
  }
  void TearDown() override { EXPECT_EQ(chdir(m_acOldDir), 0); }

  // The lists, links and per-reflection arrays as the loading leaves them;
  // a crystal in space group P1.
  void vLoad(const std::vector<Ref>& aRef) {
    Creflnlist* poInt = new Creflnlist;
    Creflnlist* poPart = new Creflnlist;
    const int nObs = poPart->nExpandGetField(Cstring("fObs_rot_mid"));
    const int nCalc = poPart->nExpandGetField(Cstring("fCalc_rot_mid"));
    const int nFlag = poPart->nExpandGetField(Cstring("nPartialFlag"));
    for (const Ref& r : aRef) {
      Crefln oR(poInt, r.h, r.k, r.l);
      poInt->nInsert(&oR);
      m_o.m_anPartialStart + poPart->nGetNumReflns();
      for (const Slice& s : r.aSlices) {
        Crefln oS(poPart, r.h, r.k, r.l);
        oS.vSetIntensity(s.fI);
        oS.vSetField(nObs, s.fObsRot);
        oS.vSetField(nCalc, s.fCalcRot);
        oS.vSetField(nFlag, s.nFlags);
        poPart->nInsert(&oS);
      }
      m_o.m_anPartialEnd + (poPart->nGetNumReflns() - 1);
      m_o.m_afLorentz + r.fE;
      m_o.m_afDStar + 1.0;
      m_o.m_anResoBatch + r.nResoGroup;
    }
    m_o.m_poIntegrate = poInt;
    m_o.m_poPartial = poPart;
    m_o.m_nIntRefs = poInt->nGetNumReflns();
    m_o.m_poCrystal = new Ccrystal;
    delete m_o.m_poCrystal->m_poSpacegroup;
    m_o.m_poCrystal->m_poSpacegroup = new Cspacegroup(1);
  }
  int nFlags(int p) {
    Creflnlist& o = *m_o.m_poPartial;
    return o[p].nGetField(o.nGetFieldIndex(Cstring("nPartialFlag")));
  }
  std::string sRun(double fFixed) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(m_o.nCalcWidthsHKL(fFixed), 0);
    return testing::internal::GetCapturedStdout();
  }

  TempDir m_oDir;
  char m_acOldDir[4096];
  Cprofit2DSlices m_o;
};

TEST_F(EquivalentsTest, EstimateFromEquivalents) {
  // Each member has slices at 0 and 1 (half width 0.5), the calculated
  // angle inside the second: the first slice's mosaicity is 0.52 / E.
  // Pairs (1 2 3)/(-1 -2 -3) and (2 0 0)/(-2 0 0) give bin 10 (0.52) the
  // mean R (1/12 + 0) / 2 and bin 5 (0.27) the mean (3/23 + 1/21) / 2, so
  // the estimate of resolution group 0 is 0.55.  (3 3 3) is alone: no
  // statistics, but its slice of mosaicity 1.0 is marked.  The pair
  // (4 0 0)/(-4 0 0) in group 1 disagrees (R > 0.2) with all slices.
  vLoad({{1, 2, 3, 1.0, 0, {{10, 0, 1.02f, kRmerge}, {100, 1, 1.02f, kRmerge}}},
         {-1, -2, -3, 2.0, 0, {{30, 0, 1.04f, 0}, {100, 1, 1.04f, 0}}},
         {2, 0, 0, 1.0, 0, {{10, 0, 1.02f, 0}, {100, 1, 1.02f, 0}}},
         {-2, 0, 0, 2.0, 0, {{10, 0, 1.04f, 0}, {100, 1, 1.04f, 0}}},
         {3, 3, 3, 0.5, 0, {{5, 0, 1.0f, 0}, {50, 1, 1.0f, kRmerge | 1}}},
         {4, 0, 0, 1.0, 1, {{10, 0, 1.02f, 0}, {100, 1, 1.02f, 0}}},
         {-4, 0, 0, 1.0, 1, {{300, 0, 1.02f, 0}, {400, 1, 1.02f, 0}}}});
  m_o.m_nResoGroups = 2;
  m_o.m_afShellResoGroupMin + 3.5;
  m_o.m_afShellResoGroupMin + 1.25;
  m_o.m_afShellResoGroupMax + 1.25;
  m_o.m_afShellResoGroupMax + 0.9;
  const std::string sOut = sRun(0.0);
  std::string sRows;
  for (int g = 2; g < 8; g++) sRows += "  0.00 - 0.00      0  0.00   1.000     0.050\n";
  EXPECT_EQ(sOut,
            "Estimated mosaicity per resolution\n"
            "----------------------------------------------\n"
            "  Resolution     Num   Avg  Rmerge Mosaicity\n"
            "     range     mults  mult   shell     shell\n"
            "----------------------------------------------\n"
            "  3.50 - 1.25      2  2.00   0.042     0.550\n"
            "  1.25 - 0.90      1  2.00   1.000     0.050\n" +
                sRows + "----------------------------------------\n");
  // Marks against 0.55 (group 0) and 0.05 (group 1).
  const int anFlags[14] = {0, 0, 0, 0, 0, 0, 0, 0, kRmerge, 1, kRmerge, 0, kRmerge, 0};
  for (int p = 0; p < 14; p++) EXPECT_EQ(nFlags(p), anFlags[p]) << p;

  const std::string sPlot0 = ReadFile(m_oDir.file("RmergevsResoPlot0.txt"));
  EXPECT_NE(sPlot0.find("0.200000 0.000000\n0.250000 0.089027\n0.300000 0.000000\n"),
            std::string::npos);
  EXPECT_NE(sPlot0.find("\n0.500000 0.041667\n"), std::string::npos);
  for (int g = 1; g < 8; g++) {
    const std::string sPlot = ReadFile(m_oDir.file("RmergevsResoPlot" + std::to_string(g) + ".txt"));
    EXPECT_EQ(std::count(sPlot.begin(), sPlot.end(), '\n'), 200) << g;
    EXPECT_EQ(sPlot.find("0.000000 0.000000\n"), 0u) << g;
  }
}

TEST_F(EquivalentsTest, FixedMosaicityAndFailure) {
  // Slice mosaicities 0.25 and 0.35 (E = 2): only the first is within 0.3.
  vLoad({{1, 0, 0, 2.0, 0, {{1, 0, 2.0f, kRmerge}, {1, 1, 2.0f, kRmerge}, {1, 2, 2.0f, kRmerge}}},
         {2, 0, 0, 2.0, 0, {{1, 0, 2.2f, 0}, {1, 1, 2.2f, 0}, {1, 2, 2.2f, 0}}},
         {3, 0, 0, 2.0, 0, {{1, 7, 7.0f, kRmerge}}}});
  sRun(0.3);
  const int anFlags[7] = {kRmerge, 0, 0, kRmerge, kRmerge, 0, 0};
  for (int p = 0; p < 7; p++) EXPECT_EQ(nFlags(p), anFlags[p]) << p;

  Cprofit2DSlices oNoCrystal;
  EXPECT_EQ(oNoCrystal.nCalcWidthsHKL(0.0), 1);
}

}  // namespace
