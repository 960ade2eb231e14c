// Resolution shells of equal reciprocal-space volume (equal steps in 1/d^3)
// and the shell types that collect statistics in them: counts for the
// expected-completeness table, intensities and I/sigma for rankings, and
// |I+ - I-|/sigma of Friedel pairs for the anomalous-signal table.
#pragma once

#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "CSegment.h"
#include "Cstat.h"

// Cuts a resolution range into a row of touching shells and hands out the one a reflection falls
// in, so that callers can feed values straight into it. The container template creates, owns and
// deletes the shells, and the derived containers turn what the shells gathered into stored totals
// or means. Those stored figures follow neither later additions nor a new vSet until they are
// worked out again. Shell pointers handed out by the container become invalid when it is set up
// anew or destroyed.
class Ccrystal;

// One shell: the low-resolution (larger d) and high-resolution limits in
// Angstrom, -1 when unset.
class CResoBin {
 public:
  double m_dLow;
  double m_dHigh;

  CResoBin() : m_dLow(-1.0), m_dHigh(-1.0) {}
  CResoBin(double dLow, double dHigh) : m_dLow(dLow), m_dHigh(dHigh) {}
  CResoBin(const CResoBin& o) : m_dLow(o.m_dLow), m_dHigh(o.m_dHigh) {}
  CResoBin& operator=(const CResoBin& o) {
    m_dLow = o.m_dLow;
    m_dHigh = o.m_dHigh;
    return *this;
  }
  // Virtual because shells are derived from this class, so deleting one through a base pointer
  // also frees its accumulators and vectors.
  virtual ~CResoBin() {}

  double dGetLowReso() const { return m_dLow; }
  double dGetHighReso() const { return m_dHigh; }
  // The d whose 1/d^3 lies half-way between the limits; -1 when a limit is 0.
  double fGetMiddleReso() const;
};

// Counts of one shell.
struct tagReflectionStats {
  int m_nNumRefls;       // reflections
  int m_nNumRejs;        // rejected
  int m_nNumUsed;        // used
  int m_nNumMults;       // unique reflections measured more than once
  int m_nNumSingles;     // unique reflections measured once
  int m_nNumUniqueCalc;  // theoretically possible unique reflections

  // 6 is both bits together, so a new object starts with all counts at 0.
  tagReflectionStats() { vInit(6); }
  // Bit 4 zeroes the first five counts, bit 2 the calculated count.
  void vInit(unsigned short wCtrl);
  tagReflectionStats& operator+=(const tagReflectionStats& o);
  // wCtrl 4 exactly: the first five counts times the scale (truncated);
  // 2 exactly: the calculated count.
  void vScaleReflnCount(double dScale, unsigned short wCtrl);
};

// Shell of the completeness table. Copies take both the limits and the counts.
class CResoStrategyBin : public CResoBin {
 public:
  tagReflectionStats m_stStats;

  CResoStrategyBin() : CResoBin() {}
  CResoStrategyBin(double dMinReso, double dMaxReso) : CResoBin(dMinReso, dMaxReso) {}
  CResoStrategyBin(const CResoStrategyBin& o) : CResoBin(o), m_stStats(o.m_stStats) {}
  CResoStrategyBin& operator=(const CResoStrategyBin& o) {
    CResoBin::operator=(o);
    m_stStats = o.m_stStats;
    return *this;
  }
  ~CResoStrategyBin() override {}

  // Bit 1 unsets both limits; then the counts with the same bits.
  void vInit(unsigned short wCtrl) {
    if (wCtrl & 1) {
      m_dLow = -1.0;
      m_dHigh = -1.0;
    }
    m_stStats.vInit(wCtrl);
  }
  void vScaleReflnCount(double dScale, unsigned short wCtrl) { m_stStats.vScaleReflnCount(dScale, wCtrl); }

  int nGetNumRefls() const { return m_stStats.m_nNumRefls; }
  int nGetNumRejs() const { return m_stStats.m_nNumRejs; }
  int nGetNumUsed() const { return m_stStats.m_nNumUsed; }
  int nGetNumMults() const { return m_stStats.m_nNumMults; }
  int nGetNumSingles() const { return m_stStats.m_nNumSingles; }
  int nGetNumUniqueCalc() const { return m_stStats.m_nNumUniqueCalc; }
  // Multiples and singles are disjoint, so their sum is the number of distinct reflections
  // measured: 40 multiples and 10 singles make 50, however many measurements lie behind them.
  int nGetNumUniqueFound() const { return m_stStats.m_nNumMults + m_stStats.m_nNumSingles; }
  void vAddRefl(int n = 1) { m_stStats.m_nNumRefls += n; }
  void vAddRej(int n = 1) { m_stStats.m_nNumRejs += n; }
  void vAddUsed(int n = 1) { m_stStats.m_nNumUsed += n; }
  void vAddMult(int n = 1) { m_stStats.m_nNumMults += n; }
  void vAddSingle(int n = 1) { m_stStats.m_nNumSingles += n; }
  void vAddUniqueCalc(int n = 1) { m_stStats.m_nNumUniqueCalc += n; }
  // Replaces the count, whereas vAddUniqueCalc adds to it; repeated fetching from the crystal
  // therefore does not pile up.
  void vSetUniqueCalc(int n) { m_stStats.m_nNumUniqueCalc = n; }
  void vAddStats(const tagReflectionStats& st) { m_stStats += st; }
  // Gives direct write access to the counts inside the shell; the pointer lasts only as long as
  // the shell does.
  tagReflectionStats* pGetStats() { return &m_stStats; }
};

// Shell used for ranking. The pairs feed vCalcIOverSigma and the two accumulators feed
// vDoIntensityStatistics; the inputs are separate, so adding to one does not fill the other.
class CResoRankingBin : public CResoBin {
 public:
  std::vector<std::pair<double, double> > m_vecRotAndIOverSigma;  // (rotation, I/sigma)
  Cstat m_oIntensityStats;
  Cstat m_oIOverSigmaStats;
  // A rotation segment needs more pairs than this to count with its own average in
  // vCalcIOverSigma.
  int m_nMinNumberOfReflnsForStats;
  double m_fIOverSigmaMean;
  double m_fIOverSigmaStandardDeviation;
  // Scatter of the segment averages: 0 for a single segment, -1 when no segment had enough pairs.
  double m_fIOverSigmaStandardDeviationWRTRotation;
  double m_fIntensityDistributionMean;
  double m_fIntensityDistributionSigma;
  double m_fIntensityDistributionMin;
  double m_fIntensityDistributionMax;
  int m_nIntensityDistributionReflnCount;
  double m_fIOverSigmaDistributionMean;
  double m_fIOverSigmaDistributionSigma;

  CResoRankingBin();
  CResoRankingBin(double dLow, double dHigh);
  // Copies limits, pairs, minimum and results; the accumulators start empty.
  CResoRankingBin(const CResoRankingBin& o);
  // Copies the same fields; the accumulators stay as they were.
  CResoRankingBin& operator=(const CResoRankingBin& o);
  ~CResoRankingBin() override {}

  void vCalcIOverSigma(const std::vector<CSegment>& vecSegments);
  void vDoIntensityStatistics();

  // The pairs are kept one by one because the rotation segments are only known when
  // vCalcIOverSigma is called.
  void vAddIOverSigmaValue(double dRot, double dIOverSigma) {
    m_vecRotAndIOverSigma.push_back(std::make_pair(dRot, dIOverSigma));
  }
  void vAddToIntensityStats(double d) { m_oIntensityStats.vAddRaw(d, 1.0); }
  void vAddToIOverSigmaStats(double d) { m_oIOverSigmaStats.vAddRaw(d, 1.0); }
  // Empties the accumulator only; results already taken by vDoIntensityStatistics stay until its
  // next call.
  void vClearIntensityStats() { m_oIntensityStats.vClearRaw(); }
  void vClearIOverSigmaStats() { m_oIOverSigmaStats.vClearRaw(); }
  void vSetMinNumberOfReflnsForStats(int n) { m_nMinNumberOfReflnsForStats = n; }
  // Number of (rotation, I/sigma) pairs held now, unlike nGetIntensityDistributionReflnCount,
  // which gives the number of intensities at the last vDoIntensityStatistics.
  int nGetReflnCount() const { return static_cast<int>(m_vecRotAndIOverSigma.size()); }

  double fGetIOverSigmaMean() const { return m_fIOverSigmaMean; }
  double fGetIOverSigmaStandardDeviation() const { return m_fIOverSigmaStandardDeviation; }
  double fGetIOverSigmaStandardDeviationWRTRotation() const { return m_fIOverSigmaStandardDeviationWRTRotation; }
  double fGetIntensityDistributionMean() const { return m_fIntensityDistributionMean; }
  double fGetIntensityDistributionSigma() const { return m_fIntensityDistributionSigma; }
  double fGetIntensityDistributionMin() const { return m_fIntensityDistributionMin; }
  double fGetIntensityDistributionMax() const { return m_fIntensityDistributionMax; }
  int nGetIntensityDistributionReflnCount() const { return m_nIntensityDistributionReflnCount; }
  double fGetIOverSigmaDistributionMean() const { return m_fIOverSigmaDistributionMean; }
  double fGetIOverSigmaDistributionSigma() const { return m_fIOverSigmaDistributionSigma; }

 private:
  void vInitResults();
};

class CResoRASBin : public CResoBin {
 public:
  Cstat m_oAcentricStats;  // |I+ - I-|/sigma of acentric pairs
  Cstat m_oCentricStats;   // the same of centric pairs
  // Both means stay 0 until CResoRASBins::vTallyUpStats fills them from the accumulators.
  double m_dMeanAcentric;
  double m_dMeanCentric;

  CResoRASBin() : CResoBin(), m_oAcentricStats(0, 16), m_oCentricStats(0, 16), m_dMeanAcentric(0.0), m_dMeanCentric(0.0) {
    vClear();
  }
  CResoRASBin(double dLow, double dHigh)
      : CResoBin(dLow, dHigh), m_oAcentricStats(0, 16), m_oCentricStats(0, 16), m_dMeanAcentric(0.0), m_dMeanCentric(0.0) {
    vClear();
  }
  ~CResoRASBin() override {}
  // Empties the accumulators but leaves the two means as they were, so a new tally is needed
  // before they are read.
  void vClear() {
    m_oAcentricStats.vClearRaw();
    m_oCentricStats.vClearRaw();
  }
  void vAddAcentric(double d) { m_oAcentricStats.vAddRaw(d, 1.0); }
  void vAddCentric(double d) { m_oCentricStats.vAddRaw(d, 1.0); }

 private:
  // Copying is ruled out; the container creates these shells in place and holds them by pointer,
  // so it needs no copies.
  CResoRASBin(const CResoRASBin&) = delete;
  CResoRASBin& operator=(const CResoRASBin&) = delete;
};

// Shells of type T over a resolution range, owned.
template <class T>
class CResoBins {
 public:
  // Ordered from low to high resolution, with each shell starting where the one before it ends;
  // pGetBin relies on this order to compute an index.
  std::vector<T*> m_apoBins;
  double m_dResoMin;                // low-resolution end (larger d)
  double m_dResoMax;                // high-resolution end
  double m_dDStarMinCubed;          // 1 / m_dResoMin^3
  double m_dDStarMaxCubed;          // 1 / m_dResoMax^3
  double m_dDStarCubedConstSlope;   // step in 1/d^3 per shell

  CResoBins(double dMinReso, double dMaxReso, int nNumberOfBins)
      : m_dResoMin(-1.0), m_dResoMax(-1.0), m_dDStarMinCubed(-1.0), m_dDStarMaxCubed(-1.0),
        m_dDStarCubedConstSlope(-1.0) {
    // A count of 0 or less becomes 10 here, whereas vSet itself refuses it. With equal limits no
    // shells are made and all fields stay -1, which bIsAvailable reports as false.
    vSet(dMinReso, dMaxReso, (nNumberOfBins <= 0) ? 10 : nNumberOfBins);
  }
  virtual ~CResoBins() { vDeleteBins(); }
  // The shells are owned through raw pointers, so a copied container would delete them a second
  // time.
  CResoBins(const CResoBins&) = delete;
  CResoBins& operator=(const CResoBins&) = delete;

  // Builds the shells anew. Both refusals come before the old shells are deleted, so a bad call
  // leaves the container as it was.
  void vSet(double dMinReso, double dMaxReso, int nNumberOfBins) {
    if (nNumberOfBins <= 0) {
      std::printf("\n\nError: invalid number of resolution bins.\n\n");
      return;
    }
    if (dMinReso == dMaxReso) {
      std::printf(
          "\n\nERROR: cannot set up resolution bins when minimum resolution is equal to "
          "maximum.\n\n");
      return;
    }
    vDeleteBins();
    // The limits may come in either order; the larger d becomes the low-resolution end, which
    // keeps the step positive.
    m_dResoMin = (dMinReso > dMaxReso) ? dMinReso : dMaxReso;
    m_dResoMax = (dMinReso > dMaxReso) ? dMaxReso : dMinReso;
    m_dDStarMinCubed = 1.0 / (m_dResoMin * m_dResoMin * m_dResoMin);
    m_dDStarMaxCubed = 1.0 / (m_dResoMax * m_dResoMax * m_dResoMax);
    // For 4 to 2 Angstrom in 7 shells, 1/d^3 runs from 0.015625 to 0.125 in steps of 0.015625. The
    // first shell is then 4 to 3.17 and the second 3.17 to 2.77, so shells get narrower in d.
    m_dDStarCubedConstSlope = (m_dDStarMaxCubed - m_dDStarMinCubed) / nNumberOfBins;
    double dX = m_dDStarMinCubed;
    for (int i = 0; i < nNumberOfBins; i++) {
      double dLow = 1.0 / std::cbrt(dX);
      double dHigh = 1.0 / std::cbrt(dX + m_dDStarCubedConstSlope);
      m_apoBins.push_back(new T(dLow, dHigh));
      dX += m_dDStarCubedConstSlope;
    }
  }

  bool bIsAvailable() const {
    return !m_apoBins.empty() && m_dDStarCubedConstSlope > 0.0 && m_dResoMax < m_dResoMin &&
           m_dDStarMinCubed < m_dDStarMaxCubed;
  }

  // The argument type picks the overload: an int is a shell index, a double is a value of 1/d^3.
  // Passing a whole number as an int by mistake therefore looks up a position, not a resolution.
  T* pGetBin(int iIndex) {
    if (iIndex < 0 || iIndex >= static_cast<int>(m_apoBins.size())) return nullptr;
    return m_apoBins[static_cast<size_t>(iIndex)];
  }
  T* pGetBin(double dDStarCubed) {
    // The range is half-open, so the high-resolution end itself gives null. Writing the tests as
    // negated comparisons also turns away NaN, which fails every comparison.
    if (!(m_dDStarMinCubed <= dDStarCubed && dDStarCubed < m_dDStarMaxCubed) || m_apoBins.empty() ||
        !(m_dDStarCubedConstSlope > 0.0))
      return nullptr;
    // Equal steps allow a direct index without a search. In the range 4 to 2 Angstrom with 7
    // shells, 0.05 gives (0.05 - 0.015625) / 0.015625 = 2.2 and so index 2, the shell from 2.77 to
    // 2.52.
    int nIndex = static_cast<int>((dDStarCubed - m_dDStarMinCubed) / m_dDStarCubedConstSlope);
    // Rounding near the upper limit may give the shell count.
    if (nIndex >= static_cast<int>(m_apoBins.size())) nIndex = static_cast<int>(m_apoBins.size()) - 1;
    if (nIndex < 0) nIndex = 0;
    return m_apoBins[static_cast<size_t>(nIndex)];
  }
  // Takes d in Angstrom and searches shell by shell. A d on a shared limit belongs to the
  // higher-resolution shell, matching the half-open rule of pGetBin, and a d outside the range
  // gives null.
  T* pGetBinReso(double fReso) {
    for (T* po : m_apoBins)
      if (po->m_dHigh < fReso && fReso <= po->m_dLow) return po;
    return nullptr;
  }
  // Clearing the vector after the deletes keeps the destructor or a later vSet from freeing the
  // same shells twice.
  void vDeleteBins() {
    for (T* po : m_apoBins) delete po;
    m_apoBins.clear();
  }

  double dGetMinReso() const { return m_dResoMin; }
  double dGetMaxReso() const { return m_dResoMax; }
  double dGetDStarCubedMin() const { return m_dDStarMinCubed; }
  double dGetDStarCubedMax() const { return m_dDStarMaxCubed; }
  int nGetNumberOfBins() const { return static_cast<int>(m_apoBins.size()); }
};

class CResoStrategyBins : public CResoBins<CResoStrategyBin> {
 public:
  // These three figures are written by vCalculateTotalStats and are 0 before it runs; completeness
  // is in percent and at most 100.
  double m_dCompleteness;
  double m_dMultiplicity;
  double m_dMultiplicityDev;

  CResoStrategyBins(double dMinReso, double dMaxReso, int nNumberOfBins);
  ~CResoStrategyBins() override {}

  void vInitTotalStats();
  void vScaleReflnCount(double dScale, unsigned short wCtrl);
  void vCountTheoreticalUniqueReflectionsInResoShells(Ccrystal* poCrystal, bool bAnom);
  void vCalculateTotalStats();
  void vListStats();
  double dGetCompleteness() const { return m_dCompleteness; }
  double dGetMultiplicity() const { return m_dMultiplicity; }
  double dGetMultiplicityDev() const { return m_dMultiplicityDev; }
  const tagReflectionStats& stGetTotalStats() const { return m_stTotalStats; }

 private:
  tagReflectionStats m_stTotalStats;  // sums over the shells
};

// The totals of the anomalous table. They are 0 until vTallyUpStats runs, which has to come after
// the pairs are added and before vPrintStats.
class CResoRASBins : public CResoBins<CResoRASBin> {
 public:
  double m_dMeanAcentric;
  double m_dMeanCentric;
  int m_nNumAcentric;
  int m_nNumCentric;

  CResoRASBins(double dMinReso, double dMaxReso, int nNumberOfBins)
      : CResoBins<CResoRASBin>(dMinReso, dMaxReso, nNumberOfBins),
        m_dMeanAcentric(0.0), m_dMeanCentric(0.0), m_nNumAcentric(0), m_nNumCentric(0) {}
  ~CResoRASBins() override {}

  void vTallyUpStats();
  void vPrintStats();
};
