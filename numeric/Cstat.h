// Statistics accumulator: weighted values with inclusion markers, averages,
// deviations, covariance, extremes and outlier marking, a light raw mode that
// keeps only running sums, and the library's random deviates.
//
// Element mode: vAdd appends values; statistics use the included elements
// (marker 1) only.  Raw mode: vClearRaw, then vAddRaw any number of times;
// raw additions advance the count without storing elements, so one
// accumulator is used in one mode only.
//
// The random deviates share one process-wide state: their sequence depends on
// every call made anywhere in the process.
#pragma once

typedef double CstatValue;
typedef int CstatMarker;

class Cstat {
 public:
  // The tests of nMarkStat.
  enum eMarkTest {
    S_ABOVE = 0,            // x - avg > fVal sd
    S_BELOW = 1,            // x - avg < -fVal sd
    S_ABOVEBELOW = 2,       // |x - avg| > fVal sd
    S_ABOVEBELOW_ITER = 3,  // S_ABOVEBELOW repeated with fresh statistics
    V_ABOVE = 4,            // x > fVal
    V_BELOW = 5,            // x < fVal
    ALL = 6,                // every element
    P_ABOVE = 7,            // the largest candidates
    P_BELOW = 8             // the smallest candidates
  };

  // Empty; when nInitialSize is not 0 the storage is grown at once.
  // _nDefAlloc is the capacity taken at the first growth.
  explicit Cstat(int nInitialSize = 0, int _nDefAlloc = 16);
  // Empty, then roCopy(oCopy, bCopyMarkedOnly).
  Cstat(const Cstat& oCopy, bool bCopyMarkedOnly = false, int _nDefAlloc = 16);
  virtual ~Cstat();

  // Empties this accumulator and copies oCopy into it: with bCopyMarkedOnly
  // only the elements whose marker is not 0, each with weight 1 and
  // included; otherwise every element with its value, weight and marker.
  Cstat& roCopy(const Cstat& oCopy, bool bCopyMarkedOnly);
  Cstat& operator=(const Cstat& oCopy) { return roCopy(oCopy, false); }

  // Appends value d with weight dWeight, included when bMarked.
  void vAdd(double d, double dWeight = 1.0, bool bMarked = true);
  // Appends d with weight 1, included.
  Cstat& operator+(double d) {
    vAdd(d, 1.0, true);
    return *this;
  }

  // Sets marker nIndex to bValue and returns whether it was not 0; nIndex -1
  // sets every marker and returns true; any other index changes nothing and
  // returns false.
  bool bMark(bool bValue, int nIndex);

  // Element count 0; the storage is kept.
  void vClear() { m_nNumElements = 0; }
  // Element count nSize (0 to the count there is, or more after growing:
  // new elements are 0 with weight 1, included); 0, or 1 for a negative size.
  int nSetSize(int nSize);

  int nSize() const { return m_nNumElements; }
  // Value nIndex, or the shared error slot for an index outside the elements.
  CstatValue& fGet(int nIndex) {
    return (nIndex >= 0 && nIndex < m_nNumElements) ? m_fValues[nIndex] : ms_fErrRef;
  }
  CstatValue& operator[](int nIndex) { return fGet(nIndex); }
  bool bIsMarked(int nIndex) const {
    return nIndex >= 0 && nIndex < m_nNumElements && m_cMarkers[nIndex] != 0;
  }

  // Weighted average and unweighted sample standard deviation of the included
  // elements; without bRecompute the value of the last computation.
  CstatValue fAverage(bool bRecompute = true);
  CstatValue fStandardDeviation(bool bRecompute = true);
  CstatValue fSigma() { return fStandardDeviation(true); }

  // Sum over this accumulator's included elements i of
  // (x_i - average) (y_i - other average), y_i being oOther's value at i.
  CstatValue fCovariance(Cstat& oOther);

  // Smallest and largest included value (0 when none is included); nMin and
  // nMax give the index of that element (-1 when none is included).
  CstatValue fMin();
  CstatValue fMax();
  int nMin();
  int nMax();

  // Sets the elements that pass eTest to the marker bMark (1 or 0) and
  // returns how many changed.
  int nMarkStat(bool bMark, eMarkTest eTest, double fVal);

  // Grows the storage to hold at least nSizeDesired elements.
  void vGrowList(int nSizeDesired);

  // Raw mode.
  void vAddRaw(double fd, double fw);
  void vClearRaw();
  CstatValue fAverageRaw();
  CstatValue fStandardDeviationRaw();
  CstatValue fSigmaRaw() { return fStandardDeviationRaw(); }

  // Random deviates.  fUniformDeviate lies in (0, 1); a negative nSeed
  // restarts the sequence from that seed, any other seed is ignored.
  CstatValue fUniformDeviate(int nSeed);
  CstatValue fNormalDeviate(double fAverage, double fSigma);
  CstatValue fPoissonDeviate(double fAverage);
  // Natural logarithm of the gamma function, fX > 0.
  CstatValue fGamma(double fX);

  static CstatValue ms_fErrRef;

 private:
  // Number of included elements.
  int nNumIncluded() const;
  // Index of the first included element with the smallest (bMax false) or
  // largest value, -1 when none is included.
  int nExtremeIndex(bool bMax) const;
  int nMarkProportion(int nTarget, bool bAbove, double fVal);

  int m_nDefAlloc;
  int m_nNumElements;
  int m_nNumAllocated;
  CstatValue* m_fValues;
  CstatValue* m_fWeights;
  CstatMarker* m_cMarkers;
  CstatValue m_fLastAverage;
  CstatValue m_fLastDeviation;
  CstatValue m_fSumX;
  CstatValue m_fSumX2;
  CstatValue m_fSumXW;
  CstatValue m_fSumW;
};
