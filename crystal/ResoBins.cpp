// Resolution shells: counts, ranking statistics, the expected-completeness
// table and the anomalous-signal table.

#include "ResoBins.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "Ccrystal.h"

// Turns the values and counts gathered in resolution shells into averages, spreads and two printed
// tables. For the completeness table, the crystal supplies the calculated counts,
// vCalculateTotalStats adds up the shells and vListStats prints them; the order matters because
// the last row comes from stored totals. The anomalous table works the same way: vTallyUpStats
// must store the means before vPrintStats shows them. Ranking shells stand apart, each working out
// its own results from its pairs and accumulators, with -1 for a result not yet worked out.
double CResoBin::fGetMiddleReso() const {
  // A limit of 0 would divide by zero. Unset limits of -1 pass this test and still give -1, since
  // the mean of -1 and -1 is -1 and so is its cube root.
  if (m_dLow == 0.0 || m_dHigh == 0.0) return -1.0;
  // Averaging 1/d^3 instead of d cuts the shell into halves of equal reciprocal volume. For 4 to 2
  // Angstrom, (0.125 + 0.015625) / 2 = 0.0703 gives d = 2.42, not 3.
  double dMid = (1.0 / (m_dHigh * m_dHigh * m_dHigh) + 1.0 / (m_dLow * m_dLow * m_dLow)) / 2.0;
  return 1.0 / std::cbrt(dMid);
}

// The bits combine: 6 clears everything, while 4 clears the measured counts and keeps the
// calculated one, so it need not be fetched again for the same shells.
void tagReflectionStats::vInit(unsigned short wCtrl) {
  if (wCtrl & 4) {
    m_nNumRefls = 0;
    m_nNumRejs = 0;
    m_nNumUsed = 0;
    m_nNumMults = 0;
    m_nNumSingles = 0;
  }
  if (wCtrl & 2) m_nNumUniqueCalc = 0;
}

tagReflectionStats& tagReflectionStats::operator+=(const tagReflectionStats& o) {
  m_nNumRefls += o.m_nNumRefls;
  m_nNumRejs += o.m_nNumRejs;
  m_nNumUsed += o.m_nNumUsed;
  m_nNumMults += o.m_nNumMults;
  m_nNumSingles += o.m_nNumSingles;
  m_nNumUniqueCalc += o.m_nNumUniqueCalc;
  return *this;
}

// wCtrl is compared as a whole here, not bit by bit as in vInit, so 6 changes nothing. Each count
// is cut to an integer on its own: 5 multiples and 5 singles at scale 0.5 become 2 and 2, though
// half their sum is 5.
void tagReflectionStats::vScaleReflnCount(double dScale, unsigned short wCtrl) {
  if (wCtrl == 4) {
    m_nNumRefls = static_cast<int>(m_nNumRefls * dScale);
    m_nNumRejs = static_cast<int>(m_nNumRejs * dScale);
    m_nNumUsed = static_cast<int>(m_nNumUsed * dScale);
    m_nNumMults = static_cast<int>(m_nNumMults * dScale);
    m_nNumSingles = static_cast<int>(m_nNumSingles * dScale);
  } else if (wCtrl == 2) {
    m_nNumUniqueCalc = static_cast<int>(m_nNumUniqueCalc * dScale);
  }
}

// ---------------------------------------------------------- ranking shells

void CResoRankingBin::vInitResults() {
  // With a minimum of 0, one pair is enough for a rotation segment to count in vCalcIOverSigma.
  m_nMinNumberOfReflnsForStats = 0;
  m_fIOverSigmaMean = -1.0;
  m_fIOverSigmaStandardDeviation = -1.0;
  m_fIOverSigmaStandardDeviationWRTRotation = -1.0;
  m_fIntensityDistributionMean = -1.0;
  m_fIntensityDistributionSigma = -1.0;
  m_fIntensityDistributionMin = -1.0;
  m_fIntensityDistributionMax = -1.0;
  m_nIntensityDistributionReflnCount = -1;
  m_fIOverSigmaDistributionMean = -1.0;
  m_fIOverSigmaDistributionSigma = -1.0;
}

CResoRankingBin::CResoRankingBin() : CResoBin(), m_oIntensityStats(0, 16), m_oIOverSigmaStats(0, 16) {
  vInitResults();
  m_oIntensityStats.vClearRaw();
  m_oIOverSigmaStats.vClearRaw();
}

CResoRankingBin::CResoRankingBin(double dLow, double dHigh)
    : CResoBin(dLow, dHigh), m_oIntensityStats(0, 16), m_oIOverSigmaStats(0, 16) {
  vInitResults();
  m_oIntensityStats.vClearRaw();
  m_oIOverSigmaStats.vClearRaw();
}

// The results are not preset here because the assignment fills every one of them. A new field must
// therefore be added to operator= too, or a copied shell may hold it uninitialised.
CResoRankingBin::CResoRankingBin(const CResoRankingBin& o)
    : CResoBin(o), m_oIntensityStats(0, 16), m_oIOverSigmaStats(0, 16) {
  m_oIntensityStats.vClearRaw();
  m_oIOverSigmaStats.vClearRaw();
  *this = o;
}

CResoRankingBin& CResoRankingBin::operator=(const CResoRankingBin& o) {
  if (this == &o) return *this;
  CResoBin::operator=(o);
  m_vecRotAndIOverSigma = o.m_vecRotAndIOverSigma;
  m_nMinNumberOfReflnsForStats = o.m_nMinNumberOfReflnsForStats;
  m_fIOverSigmaMean = o.m_fIOverSigmaMean;
  m_fIOverSigmaStandardDeviation = o.m_fIOverSigmaStandardDeviation;
  m_fIOverSigmaStandardDeviationWRTRotation = o.m_fIOverSigmaStandardDeviationWRTRotation;
  m_fIntensityDistributionMean = o.m_fIntensityDistributionMean;
  m_fIntensityDistributionSigma = o.m_fIntensityDistributionSigma;
  m_fIntensityDistributionMin = o.m_fIntensityDistributionMin;
  m_fIntensityDistributionMax = o.m_fIntensityDistributionMax;
  m_nIntensityDistributionReflnCount = o.m_nIntensityDistributionReflnCount;
  m_fIOverSigmaDistributionMean = o.m_fIOverSigmaDistributionMean;
  m_fIOverSigmaDistributionSigma = o.m_fIOverSigmaDistributionSigma;
  return *this;
}

// Works out the mean I/sigma of all pairs and how far the averages of the rotation segments
// scatter. Pairs outside every segment count in the mean but not in the scatter. Call it once the
// pairs and the minimum are in place, and again after either changes.
void CResoRankingBin::vCalcIOverSigma(const std::vector<CSegment>& vecSegments) {
  const size_t nSeg = vecSegments.size();
  std::vector<std::pair<int, double> > vecSums(nSeg, std::make_pair(0, 0.0));
  m_fIOverSigmaMean = 0.0;
  for (const auto& pr : m_vecRotAndIOverSigma) {
    for (size_t i = 0; i < nSeg; i++) {
      // Segments are half-open, so with segments 0 to 10 and 10 to 20 a rotation of 10 falls in
      // the second. When segments overlap, the break gives the pair to the first match.
      if (vecSegments[i].m_dBeg <= pr.first && pr.first < vecSegments[i].m_dEnd) {
        vecSums[i].first++;
        vecSums[i].second += pr.second;
        break;
      }
    }
    m_fIOverSigmaMean += pr.second;
  }
  size_t nPairs = m_vecRotAndIOverSigma.size();
  m_fIOverSigmaMean /= static_cast<double>(nPairs > 0 ? nPairs : 1);
  // A single segment has nothing to be compared with, so its scatter is 0 whatever the pairs are.
  if (nSeg == 1) {
    m_fIOverSigmaStandardDeviationWRTRotation = 0.0;
    return;
  }
  Cstat oStat(0, 16);
  oStat.vClearRaw();
  bool bAny = false;
  for (size_t i = 0; i < nSeg; i++) {
    // The count must exceed the minimum: with a minimum of 10, a segment of 10 pairs is too thin.
    // At a minimum of 0 this test also keeps an empty segment from dividing by zero.
    if (vecSums[i].first > m_nMinNumberOfReflnsForStats) {
      oStat.vAddRaw(vecSums[i].second / vecSums[i].first, 1.0);
      bAny = true;
    } else {
      // A thin segment enters as 0 instead of being left out, so gaps in rotation raise the
      // scatter: averages of 8 and 8 beside a thin segment are compared as 8, 8 and 0.
      oStat.vAddRaw(0.0, 1.0);
    }
  }
  // If no segment passed the minimum, all entries are 0 and would look perfectly even; -1 tells
  // that case apart.
  m_fIOverSigmaStandardDeviationWRTRotation = bAny ? oStat.fStandardDeviationRaw() : -1.0;
}

// Freezes the present state of both accumulators into the result fields, so values added later
// show only after another call. The stored count is that of the intensities, not of the I/sigma
// values.
void CResoRankingBin::vDoIntensityStatistics() {
  m_fIntensityDistributionMean = m_oIntensityStats.fAverageRaw();
  m_fIntensityDistributionSigma = m_oIntensityStats.fStandardDeviationRaw();
  m_nIntensityDistributionReflnCount = m_oIntensityStats.nSize();
  m_fIOverSigmaDistributionMean = m_oIOverSigmaStats.fAverageRaw();
  m_fIOverSigmaDistributionSigma = m_oIOverSigmaStats.fStandardDeviationRaw();
}

// ------------------------------------------------------- strategy shells

CResoStrategyBins::CResoStrategyBins(double dMinReso, double dMaxReso, int nNumberOfBins)
    : CResoBins<CResoStrategyBin>(dMinReso, dMaxReso, nNumberOfBins) {
  vInitTotalStats();
}

void CResoStrategyBins::vInitTotalStats() {
  m_stTotalStats.vInit(6);
  m_dCompleteness = 0.0;
  m_dMultiplicity = 0.0;
  m_dMultiplicityDev = 0.0;
}

// Only the shells are scaled; the stored totals keep their old values until vCalculateTotalStats
// runs again.
void CResoStrategyBins::vScaleReflnCount(double dScale, unsigned short wCtrl) {
  for (CResoStrategyBin* po : m_apoBins) po->vScaleReflnCount(dScale, wCtrl);
}

// Overwrites the calculated count of each shell. Without a crystal or shells it returns early and
// earlier counts stay.
void CResoStrategyBins::vCountTheoreticalUniqueReflectionsInResoShells(Ccrystal* poCrystal, bool bAnom) {
  const int nBins = nGetNumberOfBins();
  if (!poCrystal || nBins <= 0) return;
  std::vector<double> vecLow(static_cast<size_t>(nBins)), vecHigh(static_cast<size_t>(nBins));
  std::vector<int> vecCount(static_cast<size_t>(nBins), 0);
  for (int i = 0; i < nBins; i++) {
    vecLow[i] = m_apoBins[i]->m_dLow;
    vecHigh[i] = m_apoBins[i]->m_dHigh;
  }
  poCrystal->nCountUnique(nBins, vecLow.data(), vecHigh.data(), vecCount.data(), bAnom ? 1 : 0);
  for (int i = 0; i < nBins; i++) m_apoBins[i]->vSetUniqueCalc(vecCount[i]);
}

void CResoStrategyBins::vCalculateTotalStats() {
  m_stTotalStats.vInit(6);
  Cstat oStat(0, 16);
  oStat.vClearRaw();
  for (CResoStrategyBin* po : m_apoBins) {
    m_stTotalStats += po->m_stStats;
    int nFound = po->nGetNumUniqueFound();
    // Each shell enters once whatever its size, so the deviation describes the scatter of
    // multiplicity between shells. A shell with nothing found divides by 1 instead of 0.
    oStat.vAddRaw(static_cast<double>(po->nGetNumUsed()) / (nFound > 1 ? nFound : 1), 1.0);
  }
  const int nFound = m_stTotalStats.m_nNumMults + m_stTotalStats.m_nNumSingles;
  const int nCalc = m_stTotalStats.m_nNumUniqueCalc;
  if (nCalc <= 0) {
    m_dCompleteness = 0.0;
  } else {
    // 95 found of 100 calculated gives 95. More found than calculated, such as 103 of 100, is
    // reported as 100.
    m_dCompleteness = 100.0 * nFound / nCalc;
    if (m_dCompleteness > 100.0) m_dCompleteness = 100.0;
  }
  m_dMultiplicity = (nFound <= 0) ? 0.0 : static_cast<double>(m_stTotalStats.m_nNumUsed) / nFound;
  m_dMultiplicityDev = oStat.fStandardDeviationRaw();
}

void CResoStrategyBins::vListStats() {
  const std::string sDash(80, '-');
  std::printf("\n\nExpected Completeness vs Resolution\n");
  std::printf("%s\n", sDash.c_str());
  std::printf("%14s %7s %7s %5s %7s %7s %6s %6s %6s %6s\n", "Resolution  ", "  Calc", "Num", " Num", " Num",
              "   Num", "Num", " Avg", "%Comp", "%Comp");
  std::printf("%14s %7s %7s %5s %7s %7s %6s %6s %6s %6s\n", "   range    ", "unique", "reflns", "rejs", "mults",
              "single", "unique", "mult", "shell", "cumul");
  std::printf("%s\n", sDash.c_str());
  tagReflectionStats stRun;
  for (CResoStrategyBin* po : m_apoBins) {
    if (!po) continue;
    // The cumulative column has its own running sum: shells with 90 of 100 and 60 of 100 found
    // show 90 and then 75 percent.
    stRun += po->m_stStats;
    const tagReflectionStats& st = po->m_stStats;
    int c = st.m_nNumUniqueCalc, u = st.m_nNumUsed, f = st.m_nNumMults + st.m_nNumSingles;
    // 999.99 is the largest value that fits the six-character column, so a very large
    // low-resolution limit is shown as that.
    double dLow = (po->m_dLow > 999.99) ? 999.99 : po->m_dLow;
    if (c != 0 && u != 0 && f != 0) {
      double dComp = 100.0 * f / c;
      std::printf("%6.2f - %5.2f %7d %7d %5d %7d %7d %6d %6.2f %6.1f ", dLow, po->m_dHigh, c, st.m_nNumRefls,
                  st.m_nNumRejs, st.m_nNumMults, st.m_nNumSingles, f, static_cast<double>(u) / f,
                  dComp > 100.0 ? 100.0 : dComp);
    } else if (c < 1) {
      std::printf("%6.2f - %5.2f %7d %7d %5d %7d %7d %6d %6s %6s ", dLow, po->m_dHigh, c, st.m_nNumRefls,
                  st.m_nNumRejs, st.m_nNumMults, st.m_nNumSingles, f, "---", "---");
    } else {
      // Reflections are possible here but none were found or used, so completeness is still
      // printed and only the multiplicity is dashed.
      double dComp = 100.0 * f / c;
      std::printf("%6.2f - %5.2f %7d %7d %5d %7d %7d %6d %6s %6.1f ", dLow, po->m_dHigh, c, st.m_nNumRefls,
                  st.m_nNumRejs, st.m_nNumMults, st.m_nNumSingles, f, "---", dComp > 100.0 ? 100.0 : dComp);
    }
    if (stRun.m_nNumUniqueCalc == 0) {
      std::printf("%6s\n", "---");
    } else {
      double dCum = 100.0 * (stRun.m_nNumMults + stRun.m_nNumSingles) / stRun.m_nNumUniqueCalc;
      std::printf("%6.1f\n", dCum > 100.0 ? 100.0 : dCum);
    }
  }
  std::printf("%s\n", sDash.c_str());
  const tagReflectionStats& st = m_stTotalStats;
  int nFound = st.m_nNumMults + st.m_nNumSingles;
  std::printf("%6.2f - %5.2f %7d %7d %5d %7d %7d %6d ", m_dResoMin > 999.99 ? 999.99 : m_dResoMin, m_dResoMax,
              st.m_nNumUniqueCalc, st.m_nNumRefls, st.m_nNumRejs, st.m_nNumMults, st.m_nNumSingles, nFound);
  if (st.m_nNumUniqueCalc == 0) {
    std::printf("%6s %6s %6s\n", "---", "---", "---");
  } else {
    std::printf("%6.2f ", static_cast<double>(st.m_nNumUsed) / (nFound > 1 ? nFound : 1));
    // The last row covers the whole range, so the shell and cumulative columns show the same
    // figure.
    std::printf("%6.1f ", m_dCompleteness);
    std::printf("%6.1f\n", m_dCompleteness);
  }
  std::fflush(stdout);
}

// ------------------------------------------------- anomalous-signal shells

void CResoRASBins::vTallyUpStats() {
  m_dMeanAcentric = 0.0;
  m_dMeanCentric = 0.0;
  m_nNumAcentric = 0;
  m_nNumCentric = 0;
  double dSumA = 0.0, dSumC = 0.0;
  for (CResoRASBin* po : m_apoBins) {
    po->m_dMeanAcentric = po->m_oAcentricStats.fAverageRaw();
    po->m_dMeanCentric = po->m_oCentricStats.fAverageRaw();
    int nA = po->m_oAcentricStats.nSize();
    int nC = po->m_oCentricStats.nSize();
    m_nNumAcentric += nA;
    m_nNumCentric += nC;
    // Weighting by the count makes the overall mean that of all pairs: 10 pairs averaging 1.2 and
    // 30 averaging 0.8 give (12 + 24) / 40 = 0.9, not 1.0.
    dSumA += nA * po->m_dMeanAcentric;
    dSumC += nC * po->m_dMeanCentric;
  }
  m_dMeanAcentric = (m_nNumAcentric > 0) ? dSumA / m_nNumAcentric : 0.0;
  m_dMeanCentric = (m_nNumCentric > 0) ? dSumC / m_nNumCentric : 0.0;
}

namespace {

// Prints one row for a shell or for the whole range. A mean without pairs becomes a dash padded to
// the same width, so the columns stay aligned.
void vPrintRASLine(double dLow, double dHigh, int nA, int nC, double dMeanA, double dMeanC) {
  char acA[32], acC[32], acR[32];
  if (nA > 0)
    std::snprintf(acA, sizeof(acA), "%9.2f", dMeanA);
  else
    std::snprintf(acA, sizeof(acA), "%8s-", "");
  if (nC > 0)
    std::snprintf(acC, sizeof(acC), "%9.2f", dMeanC);
  else
    std::snprintf(acC, sizeof(acC), "%8s-", "");
  // The ratio needs pairs of both kinds and a centric mean other than 0; means of 1.2 and 0.8
  // print 1.50.
  if (nA > 0 && nC > 0 && dMeanC != 0.0)
    std::snprintf(acR, sizeof(acR), "%7.2f", dMeanA / dMeanC);
  else
    std::snprintf(acR, sizeof(acR), "%6s-", "");
  std::printf("%6.2lf -%5.2lf%9d%9d%9s%9s%7s\n", dLow, dHigh, nA, nC, acA, acC, acR);
}

}  // namespace

void CResoRASBins::vPrintStats() {
  const std::string sDash(56, '-');
  std::printf("\n\nAnomalous scattering signal analysis*\n");
  std::printf("%s\n", sDash.c_str());
  std::printf("   Resolution    Num |I+ - I-|    Delta    Delta   R(as)\n");
  std::printf("        range  acentric  centric  acentric centric shell\n");
  std::printf("%s\n", sDash.c_str());
  for (CResoRASBin* po : m_apoBins) {
    // The pair counts are read live but the means come from the last vTallyUpStats, so pairs added
    // since then would make a row disagree with itself.
    vPrintRASLine(po->m_dLow, po->m_dHigh, po->m_oAcentricStats.nSize(), po->m_oCentricStats.nSize(),
                  po->m_dMeanAcentric, po->m_dMeanCentric);
  }
  std::printf("%s\n", sDash.c_str());
  vPrintRASLine(dGetMinReso(), dGetMaxReso(), m_nNumAcentric, m_nNumCentric, m_dMeanAcentric, m_dMeanCentric);
  std::printf("\n*See Acta Cryst. D60, 499-506 (2004),\n");
  std::printf("   equations 7, 8 and 9. Delta = <|I+ - I-|/sigma(I)>\n");
  std::printf("   for acentric (A) and centric (C) reflns.  R(as) = DeltaA / DeltaC\n");
  std::fflush(stdout);
}
