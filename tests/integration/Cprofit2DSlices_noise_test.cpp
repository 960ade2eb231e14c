// Post-integration analysis, noise and gain: position test, gain estimate,
// re-summing from in-range slices, the printed table and the totals.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Cprofit2DSlices.h"
#include "Crefln.h"
#include "Creflnlist.h"
#include "test_support.h"

namespace {

using pomrix_test::ScopedEnv;

// Each test builds integrated reflections and their slices in memory, and vLoad installs both
// lists in one Cprofit2DSlices and links them. sRun then performs one analysis pass and returns
// the captured printout, in which nTotal finds the labelled counts. Results come back by three
// routes: fields rewritten in the integrate list, m_nSelect marks in both lists, and the printed
// text. The gain has to be set before sRun, because a preset of 1.0 suppresses the estimate that
// -1 allows.
struct Slice {
  float fI, fSig, fIProf, fSigProf, fBkgSig, fRot;
  int nFlags;
};

// The brace initialisers in the tests depend on this member order: indices, observed pixels,
// calculated pixels, rotation, background with its sigma, then the slices.
struct Ref {
  int h, k, l;
  float fObs0, fObs1, fCalc0, fCalc1, fRot, fBkg, fBkgSig;
  std::vector<Slice> aSlices;
};

// Builds the two lists in memory, hands them to the analysis and links them.
class NoiseTest : public ::testing::Test {
 protected:
  // Fields are added before the first Crefln is built on a list, because the returned indices
  // address the columns in vSetField. Slices are inserted reflection by reflection, so their
  // positions in the partial list can be counted off from aRef. An anSelect shorter than aRef
  // leaves the remaining reflections with the mark they were created with. The new lists overwrite
  // the pointers in m_o without freeing earlier ones, so a test that loads twice must delete them
  // first.
  void vLoad(const std::vector<Ref>& aRef, const std::vector<int>& anSelect = {}) {
    Creflnlist* poInt = new Creflnlist;
    const int n0 = poInt->nExpandGetField(Cstring("fObs_pixel0"));
    const int n1 = poInt->nExpandGetField(Cstring("fObs_pixel1"));
    const int nC0 = poInt->nExpandGetField(Cstring("fCalc_pixel0"));
    const int nC1 = poInt->nExpandGetField(Cstring("fCalc_pixel1"));
    const int nRot = poInt->nExpandGetField(Cstring("fObs_rot_mid"));
    poInt->nExpandGetField(Cstring("fObs_rot_width"));
    const int nBkg = poInt->nExpandGetField(Cstring("fBackground"));
    const int nBkgSig = poInt->nExpandGetField(Cstring("fBackgroundSigma"));
    Creflnlist* poPart = new Creflnlist;
    const int nIP = poPart->nExpandGetField(Cstring("fIntensityProfit"));
    const int nSP = poPart->nExpandGetField(Cstring("fSigmaIProfit"));
    const int nPB = poPart->nExpandGetField(Cstring("fBackgroundSigma"));
    const int nPR = poPart->nExpandGetField(Cstring("fObs_rot_mid"));
    const int nPF = poPart->nExpandGetField(Cstring("nPartialFlag"));
    for (size_t j = 0; j < aRef.size(); j++) {
      const Ref& r = aRef[j];
      Crefln o(poInt, r.h, r.k, r.l);
      o.vSetField(n0, r.fObs0);
      o.vSetField(n1, r.fObs1);
      o.vSetField(nC0, r.fCalc0);
      o.vSetField(nC1, r.fCalc1);
      o.vSetField(nRot, r.fRot);
      o.vSetField(nBkg, r.fBkg);
      o.vSetField(nBkgSig, r.fBkgSig);
      poInt->nInsert(&o);
      if (j < anSelect.size()) (*poInt)[static_cast<int>(j)].m_nSelect = anSelect[j];
      for (const Slice& s : r.aSlices) {
        Crefln oS(poPart, r.h, r.k, r.l);
        oS.vSetIntensity(s.fI);
        oS.vSetSigmaI(s.fSig);
        oS.vSetField(nIP, s.fIProf);
        oS.vSetField(nSP, s.fSigProf);
        oS.vSetField(nPB, s.fBkgSig);
        oS.vSetField(nPR, s.fRot);
        oS.vSetField(nPF, s.nFlags);
        poPart->nInsert(&oS);
      }
    }
    m_o.m_poIntegrate = poInt;
    m_o.m_poPartial = poPart;
    // Set by hand because nLoad, which fills this count when it reads files, is bypassed here.
    m_o.m_nIntRefs = poInt->nGetNumReflns();
    // A fatal failure at this point returns from vLoad only; the calling test carries on.
    ASSERT_EQ(m_o.nSyncLists(true), 0);
  }
  // The column is looked up by name on each call, so fields that vLoad never added, such as
  // fIntensity, can be read too.
  float fInt(int j, const char* pcField) {
    Creflnlist& o = *m_o.m_poIntegrate;
    return o[j].fGetField(o.nGetFieldIndex(Cstring(pcField)));
  }
  // The two flags mark the first and last pass of a series. With bLast false nothing is printed
  // and the counts carry over to the next pass.
  std::string sRun(bool bFirst = true, bool bLast = true) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(m_o.nCalcRemoveNoise(bFirst, bLast), 0);
    return testing::internal::GetCapturedStdout();
  }
  // Reads the number after the first occurrence of the label; atoi skips the padding blanks. A
  // missing label gives -1, which keeps it distinct from a printed count of 0.
  static int nTotal(const std::string& sOut, const std::string& sLine) {
    const size_t n = sOut.find(sLine);
    if (n == std::string::npos) return -1;
    return std::atoi(sOut.c_str() + n + sLine.size());
  }
  // Declared before m_o, so it takes effect before the analysis object is constructed. Tests that
  // want the verbose blocks set the variable again in an inner scope.
  ScopedEnv m_oVerbose{"POMRIX_VERBOSE", nullptr};
  Cprofit2DSlices m_o;
};

// Bit flags, combined with |. A slice contributes when it carries kIn or kCen; kStat or kRmerge
// alone leaves it out.
const int kIn = 1, kCen = 2, kStat = 8, kRmerge = 16;

TEST_F(NoiseTest, ResumsFromInRangeSlices) {
  m_o.m_fGainEst = 1.0;  // preset: no gain block
  vLoad({
      // 0: two in-range slices 1 apart, rotmid halfway: width 2; profile
      // values taken for the first, summed for the second (sigma too big).
      {1, 0, 0, 0, 0, 0, 0, 0.5f, 0, 0,
       {{100, 10, 90, 9, 3, 0.0f, kIn | kCen}, {50, 5, 40, 21, 4, 1.0f, kIn}}},
      // 1: profile intensity exactly 0 uses the summed one even with a small
      // sigma; the tail slice (flag 16) is dropped.
      {2, 0, 0, 0, 0, 0, 0, 1.0f, 0, 0,
       {{30, 3, 0, 1, 0, 0.0f, kIn | kCen}, {20, 2, 25, 2, 0, 1.0f, kIn}, {7, 1, 6, 1, 0, 2.0f, kRmerge}}},
      // 2: only slices outside the mosaicity ranges and not the centroid.
      {3, 0, 0, 0, 0, 0, 0, 1.0f, 0, 0, {{5, 1, 5, 1, 1, 0.0f, kStat}, {6, 1, 6, 1, 1, 1.0f, kRmerge}}},
      // 3: the centroid slice contributes although flagged 8; only profiled.
      {4, 0, 0, 0, 0, 0, 0, 0.0f, 0, 0, {{8, 2, 9, 2, 0, 0.0f, kCen | kStat}}},
  });
  const std::string sOut = sRun();
  struct Expect { float fI, fSig, fBkgSig, fWidth; };
  // Variances add, so reflection 0 gets sigma sqrt(9² + 5²) from its profiled and its summed
  // slice, and background sigma sqrt(3² + 4²) = 5. Reflection 1 takes 30 ± 3 summed and 25 ± 2
  // profiled. Reflection 2 has no contributing slice and ends at zero throughout.
  const Expect aExp[4] = {{90 + 50, std::sqrt(81.f + 25.f), 5, 2},
                          {30 + 25, std::sqrt(9.f + 4.f), 0, 1.0f},
                          {0, 0, 0, 0},
                          {9, 2, 0, 0}};
  for (int j = 0; j < 4; j++) {
    EXPECT_FLOAT_EQ(fInt(j, "fIntensity"), aExp[j].fI) << j;
    EXPECT_FLOAT_EQ(fInt(j, "fSigmaI"), aExp[j].fSig) << j;
    EXPECT_FLOAT_EQ(fInt(j, "fBackgroundSigma"), aExp[j].fBkgSig) << j;
    EXPECT_FLOAT_EQ(fInt(j, "fObs_rot_width"), aExp[j].fWidth) << j;
  }
  // Contributing slices have selection 0, the others 1.
  const int anSel[8] = {0, 0, 0, 0, 1, 1, 1, 0};
  // Slices 0-1 belong to reflection 0, 2-4 to reflection 1, 5-6 to reflection 2 and 7 to
  // reflection 3.
  for (int p = 0; p < 8; p++) EXPECT_EQ((*m_o.m_poPartial)[p].m_nSelect, anSel[p]) << p;

  EXPECT_EQ(sOut.find("Estimation of Detector Gain"), std::string::npos);
  EXPECT_EQ(sOut.find("Analysis of profile fitted"), std::string::npos);  // not verbose
  // Three profiles are used: the first slice of reflection 0 (90), the second of reflection 1 (25)
  // and the only one of reflection 3 (9). Mixed data means reflections 0 and 1. Reflection 2 still
  // counts towards the four output, although its intensity is zero.
  const struct { const char* pc; int n; } aTotals[] = {
      {"Reflections removed with highly deviant pixel positions:", 0},
      {"Reflections with noisy tails removed:", 2},
      {"Reflections containing both profiled and non-profiled data:", 2},
      {"Reflections containing only profiled data:", 1},
      {"Reflections containing only non-profiled data:", 0},
      {"Reflections which lacked adequate profile information:", 0},
      {"Reflections containing intensity beyond predicted mosaicity bounds:", 1},
      {"Reflections containing intensity only in the centroid slice:", 2},
      {"Total profiles examined:", 6},
      {"Total profiles used:", 3},
      {"Total reflections to be output:", 4},
  };
  for (const auto& t : aTotals) EXPECT_EQ(nTotal(sOut, t.pc), t.n) << t.pc << "\n" << sOut;
  EXPECT_NE(sOut.find("Analysis of partials contributing to integrated data\n"
                      "-----------------------------------------------------------------------------\n"),
            std::string::npos);
}

TEST_F(NoiseTest, PositionOutlierRemovedAndTotalsAccumulate) {
  m_o.m_fGainEst = 0.0;
  std::vector<Ref> aRef;
  for (int j = 0; j < 40; j++)
    aRef.push_back({j, 1, 1, j == 7 ? 100.0f : 10.0f, 10, 10, 10, 0, 0, 0, {{5, 1, 5, 1, 0, 0, kCen}}});
  // Reflection 3 was removed earlier (by the overlap search): not counted
  // again, its slices do not contribute.  Reflection 39 has no slices.
  aRef[39].aSlices.clear();
  vLoad(aRef, std::vector<int>{0, 0, 0, 1});
  // Stands for the one overlap removal that the mark on reflection 3 represents. It is added in
  // each pass, hence the 2 expected after two passes.
  m_o.m_nTotalIntersections = 1;
  // Read before the analysis, so that a re-sum of the removed reflection's slice would show as a
  // change.
  const float fBefore = fInt(7, "fIntensity");
  std::string sOut = sRun(true, false);
  EXPECT_EQ(sOut, "");
  EXPECT_EQ((*m_o.m_poIntegrate)[7].m_nSelect, 1);
  EXPECT_EQ((*m_o.m_poPartial)[7].m_nSelect, 1);
  EXPECT_EQ((*m_o.m_poPartial)[3].m_nSelect, 1);
  EXPECT_FLOAT_EQ(fInt(7, "fIntensity"), fBefore);  // values of removed ones stay
  // The second pass runs over the same lists. Reflection 7 is already marked, so the deviant count
  // stays at 1, while reflection 39 is counted as lacking profiles once per pass. Each pass
  // outputs 40 - 2 = 38 reflections; the one without slices is among them.
  sOut = sRun(false, true);
  EXPECT_EQ(nTotal(sOut, "Reflections removed with highly deviant pixel positions:"), 1);
  EXPECT_EQ(nTotal(sOut, "Reflections removed due to overlaps:"), 2);
  EXPECT_EQ(nTotal(sOut, "Reflections which lacked adequate profile information:"), 2);
  EXPECT_EQ(nTotal(sOut, "Total reflections to be output:"), 2 * 38);
  // mean 2.25, SD sqrt(202.5): the printed bound is mean + 5 SD.
  EXPECT_NE(sOut.find("Maximum deviation allowed between calculated and observed positions:     73.4\n"),
            std::string::npos)
      << sOut;
}

TEST_F(NoiseTest, GainEstimate) {
  // 100 reflections: no fit, the warning block with the held gain.
  const struct { int nRefs; bool bEstimated; } aCases[] = {{100, false}, {101, true}};
  for (const auto& c : aCases) {
    Cprofit2DSlices& o = m_o;
    // Reset on each pass because m_o is shared, and a gain left by an earlier case would prevent
    // the estimate.
    o.m_fGainEst = -1.0;
    std::vector<Ref> aRef;
    for (int j = 0; j < c.nRefs; j++) {
      const float fBkg = 10.0f + j;
      // The background variance is made exactly linear, 2 x background + 10, so the fitted slope,
      // which is the gain, must come out as 2.
      aRef.push_back({j, 0, 1, 0, 0, 0, 0, 0, fBkg, std::sqrt(2.0f * fBkg + 10.0f), {}});
    }
    // vLoad only overwrites these pointers. Deleting is harmless on the first pass, when they are
    // null; between here and vLoad they dangle and must not be used.
    delete o.m_poIntegrate;
    delete o.m_poPartial;
    vLoad(aRef);
    ScopedEnv oVerbose("POMRIX_VERBOSE", "1");
    const std::string sOut = sRun();
    if (c.bEstimated) {
      EXPECT_NEAR(o.m_fGainEst, 2.0, 1e-3);
      // The noise is the background sigma at the printed minimum: sqrt(2 x 12 + 10) = 5.83.
      EXPECT_NE(sOut.find("Estimation of Detector Gain\n----------------------------------------------\n"
                          "Gain                     2.00\nSQRT(Gain)               1.41\n"
                          "Min Background          12.00\nDetector Noise           5.83\n"
                          "----------------------------------------------\n"),
                std::string::npos)
          << sOut;
    } else {
      // A failed estimate leaves the gain as it was, and that value is what the warning block
      // prints.
      EXPECT_DOUBLE_EQ(o.m_fGainEst, -1.0);
      EXPECT_NE(sOut.find("Estimation of Detector Gain\n----------------------------------------------\n"
                          "WARNING:             Could not estimate detector gain.\n"
                          "Gain                    -1.00\n"),
                std::string::npos)
          << sOut;
    }
  }
}

TEST_F(NoiseTest, VerboseTableAndMissingPartials) {
  m_o.m_fGainEst = 1.0;
  // One slice for each of three intensity bins. The first is profiled; the other two have profile
  // intensity 0 and therefore count as integrated, with I/sigma of 2000 / 40 = 50 and 80000 / 100
  // = 800.
  vLoad({{1, 0, 0, 0, 0, 0, 0, 0, 0, 0,
          {{100, 10, 100, 10, 0, 0, kCen}, {2000, 40, 0, 1, 0, 1, kIn}, {80000, 100, 0, 0, 0, 2, kIn}}}});
  ScopedEnv oVerbose("POMRIX_VERBOSE", "yes");
  const std::string sOut = sRun();
  const std::string s0 = "        0 ";
  // The bin limits fall from 70000 by a factor of e: 25752, 9473, 3485, 1282, 472. Bins without
  // slices print 0 rather than dividing by their count.
  const std::string sTable =
      "Analysis of profile fitted and non-profile fitted data\n"
      "-------------------------------------------------------------------------------\n"
      "Intensity" "    <=472 " "   <=1282 " "   <=3485 " "   <=9473 " "  <=25752 " "  <=70000 "
      "   >70000 \n"
      "<Sigma>  " "       10 " + s0 + "       40 " + s0 + s0 + s0 + "      100 \n"
      "<I/Sigma>" "     10.0 " "      0.0 " "     50.0 " "      0.0 " "      0.0 " "      0.0 "
      "    800.0 \n"
      "#Profited" "        1 " + s0 + s0 + s0 + s0 + s0 + s0 + "\n"
      "#Integ.  " + s0 + s0 + "        1 " + s0 + s0 + s0 + "        1 \n"
      "-------------------------------------------------------------------------------\n\n\n";
  EXPECT_NE(sOut.find(sTable), std::string::npos) << sOut;

  // Without lists the analysis returns 1 before printing anything, even though the verbose setting
  // is still in force here.
  Cprofit2DSlices oEmpty;
  testing::internal::CaptureStdout();
  EXPECT_EQ(oEmpty.nCalcRemoveNoise(true, true), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
