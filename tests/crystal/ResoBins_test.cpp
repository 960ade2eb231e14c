// Tests of the resolution shells, their statistics and tables, and of the
// interval class.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "CSegment.h"
#include "Ccrystal.h"
#include "ResoBins.h"

namespace {

// Turns a resolution in d into 1/d^3, the scale on which the shells are equally wide. For example,
// 2.0 gives 0.125 and 20.0 gives 0.000125, so the finer limit has the larger value.
double dCube(double d) { return 1.0 / (d * d * d); }

TEST(CSegment, OrderingAndTests) {
  // The ends are given in reverse and come back sorted, 2 before 5.
  CSegment o(5.0, 2.0);
  EXPECT_DOUBLE_EQ(2.0, o.dGetBeg());
  EXPECT_DOUBLE_EQ(5.0, o.dGetEnd());
  EXPECT_DOUBLE_EQ(3.0, o.dGetWidth());
  // bIsIn counts both ends, while bIsInLeft takes the interval as [2, 5) and so refuses 5.
  EXPECT_TRUE(o.bIsIn(5.0));
  EXPECT_FALSE(o.bIsInLeft(5.0));
  EXPECT_TRUE(o.bIsInLeft(2.0));
  EXPECT_FALSE(o.bIsEmpty());
  double d = 7.0;
  o.vClamp(d);
  EXPECT_DOUBLE_EQ(5.0, d);
  CSegment oInter = o & CSegment(4.0, 9.0);
  EXPECT_DOUBLE_EQ(4.0, oInter.m_dBeg);
  EXPECT_DOUBLE_EQ(5.0, oInter.m_dEnd);
  EXPECT_TRUE((o & CSegment(6.0, 9.0)).bIsEmpty());
  CSegment oRound(0.3, 2.7);
  // The start rounds up and the end rounds down to multiples of the step, so 0.3 becomes 1 and 2.7
  // becomes 2.
  EXPECT_TRUE(oRound.bRoundOffTowardCenter(1.0));
  EXPECT_DOUBLE_EQ(1.0, oRound.m_dBeg);
  EXPECT_DOUBLE_EQ(2.0, oRound.m_dEnd);
  CSegment oNarrow(0.2, 0.8);
  // Rounding inward would give a start of 1 and an end of 0. The crossed ends are reported as
  // false.
  EXPECT_FALSE(oNarrow.bRoundOffTowardCenter(1.0));
}

TEST(CResoBins, EqualVolumeShells) {
  // The limits may come in either order. Shell 0 starts at the larger d both times.
  for (auto pr : {std::make_pair(20.0, 2.0), std::make_pair(2.0, 20.0)}) {
    CResoBins<CResoBin> o(pr.first, pr.second, 10);
    ASSERT_TRUE(o.bIsAvailable());
    ASSERT_EQ(10, o.nGetNumberOfBins());
    EXPECT_DOUBLE_EQ(20.0, o.dGetMinReso());
    EXPECT_DOUBLE_EQ(2.0, o.dGetMaxReso());
    EXPECT_NEAR(20.0, o.pGetBin(0)->m_dLow, 1e-12);
    // One step of 0.0124875 above 0.000125 is 0.0126125, whose inverse cube root is about 4.296.
    EXPECT_NEAR(4.30, o.pGetBin(0)->m_dHigh, 0.005);
    EXPECT_NEAR(2.0, o.pGetBin(9)->m_dHigh, 1e-12);
    double dStep = (dCube(2.0) - dCube(20.0)) / 10;
    for (int i = 0; i < 10; i++) {
      EXPECT_NEAR(dStep, dCube(o.pGetBin(i)->m_dHigh) - dCube(o.pGetBin(i)->m_dLow), 1e-12) << i;
      if (i > 0) {
        // Neighbours must share the very same edge, or a lookup could fall into a gap between two
        // shells.
        EXPECT_DOUBLE_EQ(o.pGetBin(i - 1)->m_dHigh, o.pGetBin(i)->m_dLow);
      }
    }
    EXPECT_EQ(nullptr, o.pGetBin(10));
    EXPECT_EQ(nullptr, o.pGetBin(-1));
  }
  // A count of zero means ten shells in the constructor, but is refused by vSet below.
  CResoBins<CResoBin> oDefault(20.0, 2.0, 0);
  EXPECT_EQ(10, oDefault.nGetNumberOfBins());
  oDefault.vSet(30.0, 3.0, 0);  // error: shells kept
  EXPECT_EQ(10, oDefault.nGetNumberOfBins());
  EXPECT_DOUBLE_EQ(20.0, oDefault.dGetMinReso());
  oDefault.vSet(3.0, 3.0, 4);  // error: shells kept
  EXPECT_EQ(10, oDefault.nGetNumberOfBins());
  oDefault.vSet(3.0, 30.0, 4);
  EXPECT_EQ(4, oDefault.nGetNumberOfBins());
  // Here there are no earlier shells to fall back on, so equal limits leave the object
  // unavailable.
  CResoBins<CResoBin> oEqual(3.0, 3.0, 4);
  EXPECT_FALSE(oEqual.bIsAvailable());
}

TEST(CResoBins, Lookups) {
  CResoBins<CResoBin> o(20.0, 2.0, 10);
  CResoBin* po3 = o.pGetBin(3);
  // A shell owns its low-resolution edge but not its high one. That is why 2.0, the far edge of
  // the last shell, finds nothing while 2.0001 finds shell 9.
  EXPECT_EQ(po3, o.pGetBinReso(po3->m_dLow));
  EXPECT_EQ(po3, o.pGetBinReso((po3->m_dLow + po3->m_dHigh) / 2));
  EXPECT_EQ(nullptr, o.pGetBinReso(2.0));
  EXPECT_EQ(o.pGetBin(9), o.pGetBinReso(2.0001));
  EXPECT_EQ(nullptr, o.pGetBinReso(25.0));
  // With a double, pGetBin takes 1/d^3 instead of an index, so the type of the argument decides
  // which lookup runs.
  EXPECT_EQ(o.pGetBin(0), o.pGetBin(o.dGetDStarCubedMin()));
  EXPECT_EQ(nullptr, o.pGetBin(o.dGetDStarCubedMax()));
  // nextafter gives the largest double below the excluded upper limit, which must still fall into
  // the last shell.
  EXPECT_EQ(o.pGetBin(9), o.pGetBin(std::nextafter(o.dGetDStarCubedMax(), 0.0)));
  EXPECT_EQ(po3, o.pGetBin(dCube(po3->fGetMiddleReso())));
  CResoBin oZero(0.0, 3.0);
  EXPECT_DOUBLE_EQ(-1.0, oZero.fGetMiddleReso());
}

TEST(CResoBins, ReflectionStats) {
  tagReflectionStats st;
  EXPECT_EQ(0, st.m_nNumRefls);
  st.m_nNumRefls = 10;
  st.m_nNumSingles = 5;
  st.m_nNumUniqueCalc = 7;
  tagReflectionStats st2 = st;
  st2 += st;
  EXPECT_EQ(20, st2.m_nNumRefls);
  EXPECT_EQ(14, st2.m_nNumUniqueCalc);
  // Selector 4 scales the found counts and cuts off fractions: 20 * 0.55 is 11, and 10 * 0.55 =
  // 5.5 becomes 5. The calculated count stays at 14.
  st2.vScaleReflnCount(0.55, 4);
  EXPECT_EQ(11, st2.m_nNumRefls);
  EXPECT_EQ(5, st2.m_nNumSingles);
  EXPECT_EQ(14, st2.m_nNumUniqueCalc);
  st2.vScaleReflnCount(0.5, 6);  // neither exactly 4 nor 2: nothing
  EXPECT_EQ(11, st2.m_nNumRefls);
  // Selector 2 scales the calculated count instead, 14 * 0.5 = 7.
  st2.vScaleReflnCount(0.5, 2);
  EXPECT_EQ(7, st2.m_nNumUniqueCalc);
  st2.vInit(2);
  EXPECT_EQ(0, st2.m_nNumUniqueCalc);
  EXPECT_EQ(11, st2.m_nNumRefls);
  CResoStrategyBin oBin(5.0, 4.0);
  oBin.vAddMult(3);
  oBin.vAddSingle();
  EXPECT_EQ(4, oBin.nGetNumUniqueFound());
  // The flags combine as bits. This pair resets the limits to -1 and clears the found counts.
  oBin.vInit(1 | 4);
  EXPECT_DOUBLE_EQ(-1.0, oBin.m_dLow);
  EXPECT_EQ(0, oBin.nGetNumMults());
}

TEST(CResoBins, RankingShell) {
  CResoRankingBin o(5.0, 4.0);
  o.vSetMinNumberOfReflnsForStats(1);
  const double a[][2] = {{0.5, 10.0}, {0.7, 20.0}, {1.5, 4.0}, {1.6, 6.0}, {2.5, 100.0}};
  // Each pair is a rotation position and an I/sigma value. The five values add up to 140, hence
  // the mean of 28 below.
  for (const auto& pr : a) o.vAddIOverSigmaValue(pr[0], pr[1]);
  std::vector<CSegment> vecOne{CSegment(0.0, 3.0)};
  o.vCalcIOverSigma(vecOne);
  EXPECT_DOUBLE_EQ(28.0, o.fGetIOverSigmaMean());
  EXPECT_DOUBLE_EQ(0.0, o.fGetIOverSigmaStandardDeviationWRTRotation());
  // Segment means 15 and 5; the third holds one pair, not above the minimum: 0.
  std::vector<CSegment> vecThree{CSegment(0.0, 1.0), CSegment(1.0, 2.0), CSegment(2.0, 3.0)};
  o.vCalcIOverSigma(vecThree);
  // The means 15, 5 and 0 average 20/3, and the squared differences are divided by n - 1 = 2,
  // giving about 7.64.
  EXPECT_NEAR(std::sqrt(((15 - 20.0 / 3) * (15 - 20.0 / 3) + (5 - 20.0 / 3) * (5 - 20.0 / 3) +
                         (20.0 / 3) * (20.0 / 3)) / 2.0),
              o.fGetIOverSigmaStandardDeviationWRTRotation(), 1e-9);
  // The segments hold two, two and one pairs. None exceeds a minimum of 2, so the result is the -1
  // marker.
  o.vSetMinNumberOfReflnsForStats(2);
  o.vCalcIOverSigma(vecThree);
  EXPECT_DOUBLE_EQ(-1.0, o.fGetIOverSigmaStandardDeviationWRTRotation());

  for (double d : {1.0, 2.0, 3.0, 4.0}) {
    o.vAddToIntensityStats(d * 100.0);
    o.vAddToIOverSigmaStats(d);
  }
  o.vDoIntensityStatistics();
  EXPECT_DOUBLE_EQ(250.0, o.fGetIntensityDistributionMean());
  EXPECT_EQ(4, o.nGetIntensityDistributionReflnCount());
  EXPECT_NEAR(std::sqrt(5.0 / 3.0), o.fGetIOverSigmaDistributionSigma(), 1e-12);

  // The copy takes over the pairs and the finished results, but not the running sums. Repeating
  // the statistics on it therefore replaces 250 with an empty result.
  CResoRankingBin oCopy(o);
  EXPECT_EQ(5, oCopy.nGetReflnCount());
  EXPECT_DOUBLE_EQ(250.0, oCopy.fGetIntensityDistributionMean());
  oCopy.vDoIntensityStatistics();  // the accumulators started empty
  EXPECT_EQ(0, oCopy.nGetIntensityDistributionReflnCount());
  CResoRankingBin oAssigned;
  oAssigned.vAddToIntensityStats(7.0);
  oAssigned = o;
  oAssigned.vDoIntensityStatistics();  // kept its own accumulator
  EXPECT_EQ(1, oAssigned.nGetIntensityDistributionReflnCount());
  EXPECT_DOUBLE_EQ(5.0, oAssigned.m_dLow);
}

TEST(CResoBins, StrategyCompletenessTable) {
  Ccrystal oCrystal;
  oCrystal.vSetCell(10, 10, 10, 90, 90, 90);
  // The old space group is freed before its raw pointer is overwritten, or it would leak.
  delete oCrystal.m_poSpacegroup;
  oCrystal.m_poSpacegroup = new Cspacegroup(1);
  CResoStrategyBins o(100.0, 5.0, 2);
  o.vCountTheoreticalUniqueReflectionsInResoShells(&oCrystal, false);
  int nTotalCalc = o.pGetBin(0)->nGetNumUniqueCalc() + o.pGetBin(1)->nGetNumUniqueCalc();
  // With a 10 cell, d > 5 means h^2+k^2+l^2 < 4. That leaves 6 + 12 + 8 = 26 indices, or 13 when
  // Friedel mates count as one; the true flag below counts them apart.
  EXPECT_EQ(13, nTotalCalc);
  o.vCountTheoreticalUniqueReflectionsInResoShells(&oCrystal, true);
  EXPECT_EQ(26, o.pGetBin(0)->nGetNumUniqueCalc() + o.pGetBin(1)->nGetNumUniqueCalc());
  o.vCountTheoreticalUniqueReflectionsInResoShells(&oCrystal, false);

  // Shell 0: more found than calculated, completeness shown as 100.
  CResoStrategyBin* po0 = o.pGetBin(0);
  int nCalc0 = po0->nGetNumUniqueCalc();
  po0->vAddRefl(50);
  po0->vAddUsed(40);
  po0->vAddMult(nCalc0 + 2);
  CResoStrategyBin* po1 = o.pGetBin(1);
  po1->vAddRefl(10);
  po1->vAddUsed(10);
  po1->vAddSingle(5);
  o.vCalculateTotalStats();
  // The found total is (nCalc0 + 2) + 5. Any excess over the 13 calculated is capped at 100.
  EXPECT_DOUBLE_EQ(100.0 * (nCalc0 + 7) / 13 > 100.0 ? 100.0 : 100.0 * (nCalc0 + 7) / 13, o.dGetCompleteness());
  // Multiplicity divides the used reflections, 40 + 10, and not the 60 added.
  EXPECT_DOUBLE_EQ(50.0 / (nCalc0 + 7), o.dGetMultiplicity());
  EXPECT_GT(o.dGetMultiplicityDev(), 0.0);

  testing::internal::CaptureStdout();
  o.vListStats();
  std::string s = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, s.find("Expected Completeness vs Resolution\n" + std::string(80, '-')));
  EXPECT_NE(std::string::npos, s.find("  Resolution      Calc     Num   Num     Num     Num    Num    Avg  %Comp  %Comp\n"));
  EXPECT_NE(std::string::npos, s.find(" 100.0 "));
  EXPECT_EQ(std::string::npos, s.find(" 166.7 "));

  CResoStrategyBins oEmpty(20.0, 2.0, 1);
  // Nothing was counted, so both ratios must come out as 0 and not as a division by zero.
  oEmpty.vCalculateTotalStats();
  EXPECT_DOUBLE_EQ(0.0, oEmpty.dGetCompleteness());
  EXPECT_DOUBLE_EQ(0.0, oEmpty.dGetMultiplicity());
  testing::internal::CaptureStdout();
  oEmpty.vListStats();
  s = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, s.find("    ---    ---    ---\n"));
}

TEST(CResoBins, AnomalousSignalTable) {
  CResoRASBins o(20.0, 2.0, 2);
  o.pGetBin(0)->vAddAcentric(2.0);
  o.pGetBin(0)->vAddAcentric(4.0);
  o.pGetBin(0)->vAddCentric(1.5);
  o.pGetBin(1)->vAddAcentric(1.0);
  o.vTallyUpStats();
  EXPECT_DOUBLE_EQ(3.0, o.pGetBin(0)->m_dMeanAcentric);
  // The overall mean weights each reflection equally: (2 + 4 + 1) / 3, not the average of the
  // shell means 3 and 1.
  EXPECT_DOUBLE_EQ(7.0 / 3.0, o.m_dMeanAcentric);
  EXPECT_DOUBLE_EQ(1.5, o.m_dMeanCentric);
  EXPECT_EQ(3, o.m_nNumAcentric);
  EXPECT_EQ(1, o.m_nNumCentric);
  testing::internal::CaptureStdout();
  o.vPrintStats();
  std::string s = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, s.find("Anomalous scattering signal analysis*\n" + std::string(56, '-')));
  // The edge 2.52 halves the 1/d^3 range, and the last column is 3.00 / 1.50. A shell without
  // centric reflections prints dashes for both its centric mean and the ratio.
  EXPECT_NE(std::string::npos, s.find(" 20.00 - 2.52        2        1     3.00     1.50   2.00\n"));
  EXPECT_NE(std::string::npos, s.find("        1        0     1.00        -      -\n"));
  EXPECT_NE(std::string::npos, s.find("R(as) = DeltaA / DeltaC"));
}

}  // namespace
