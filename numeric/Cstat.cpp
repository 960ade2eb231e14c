// Statistics accumulator and the random deviates of the numerical library.
#include "Cstat.h"

#include <climits>
#include <cmath>
#include <cstdint>

CstatValue Cstat::ms_fErrRef = 0.0;

Cstat::Cstat(int nInitialSize, int _nDefAlloc)
    : m_nDefAlloc(_nDefAlloc),
      m_nNumElements(0),
      m_nNumAllocated(0),
      m_fValues(nullptr),
      m_fWeights(nullptr),
      m_cMarkers(nullptr),
      m_fLastAverage(0.0),
      m_fLastDeviation(0.0),
      m_fSumX(0.0),
      m_fSumX2(0.0),
      m_fSumXW(0.0),
      m_fSumW(0.0) {
  if (nInitialSize != 0) vGrowList(nInitialSize);
}

Cstat::Cstat(const Cstat& oCopy, bool bCopyMarkedOnly, int _nDefAlloc)
    : Cstat(0, _nDefAlloc) {
  roCopy(oCopy, bCopyMarkedOnly);
}

Cstat::~Cstat() {
  delete[] m_fValues;
  delete[] m_fWeights;
  delete[] m_cMarkers;
}

// A full copy takes values, weights and markers. The marked-only form takes the elements with a
// nonzero marker and gives each weight 1 and marker 1. Both reset the cached average and
// deviation.
Cstat& Cstat::roCopy(const Cstat& oCopy, bool bCopyMarkedOnly) {
  if (&oCopy == this) {
    // Copying onto itself: only the marked-only form changes anything.
    if (bCopyMarkedOnly) {
      int nOut = 0;
      for (int i = 0; i < m_nNumElements; i++) {
        if (m_cMarkers[i] != 0) {
          m_fValues[nOut] = m_fValues[i];
          m_fWeights[nOut] = 1.0;
          m_cMarkers[nOut] = 1;
          nOut++;
        }
      }
      m_nNumElements = nOut;
    }
    m_fLastAverage = 0.0;
    m_fLastDeviation = 0.0;
    return *this;
  }
  vClear();
  if (bCopyMarkedOnly) {
    for (int i = 0; i < oCopy.m_nNumElements; i++)
      if (oCopy.m_cMarkers[i] != 0) vAdd(oCopy.m_fValues[i], 1.0, true);
  } else {
    vGrowList(oCopy.m_nNumElements);
    for (int i = 0; i < oCopy.m_nNumElements; i++) {
      m_fValues[i] = oCopy.m_fValues[i];
      // The weights travel with the values.
      m_fWeights[i] = oCopy.m_fWeights[i];
      m_cMarkers[i] = oCopy.m_cMarkers[i];
    }
    m_nNumElements = oCopy.m_nNumElements;
  }
  m_fLastAverage = 0.0;
  m_fLastDeviation = 0.0;
  return *this;
}

// Keeps the three arrays at the same capacity. Later growth at least doubles it, so adding one by
// one stays cheap: with m_nDefAlloc 16, the 17th element makes room for 32. Cells past
// m_nNumElements are not initialised.
void Cstat::vGrowList(int nSizeDesired) {
  if (m_nNumAllocated >= nSizeDesired) return;
  int64_t nNew = nSizeDesired;
  if (m_nNumAllocated == 0) {
    if (nNew < m_nDefAlloc) nNew = m_nDefAlloc;
  } else if (nNew < 2 * static_cast<int64_t>(m_nNumAllocated)) {
    nNew = 2 * static_cast<int64_t>(m_nNumAllocated);
  }
  if (nNew > INT_MAX) nNew = INT_MAX;
  CstatValue* pfValues = new CstatValue[nNew];
  CstatValue* pfWeights = new CstatValue[nNew];
  CstatMarker* pnMarkers = new CstatMarker[nNew];
  for (int i = 0; i < m_nNumElements; i++) {
    pfValues[i] = m_fValues[i];
    pfWeights[i] = m_fWeights[i];
    pnMarkers[i] = m_cMarkers[i];
  }
  delete[] m_fValues;
  delete[] m_fWeights;
  delete[] m_cMarkers;
  m_fValues = pfValues;
  m_fWeights = pfWeights;
  m_cMarkers = pnMarkers;
  m_nNumAllocated = static_cast<int>(nNew);
}

void Cstat::vAdd(double d, double dWeight, bool bMarked) {
  if (m_nNumElements == INT_MAX) return;  // no room for another element
  vGrowList(m_nNumElements + 1);
  m_fValues[m_nNumElements] = d;
  m_fWeights[m_nNumElements] = dWeight;
  m_cMarkers[m_nNumElements] = bMarked ? 1 : 0;
  m_nNumElements++;
}

// Index -1 sets every marker and returns true. Otherwise the previous state comes back, so false
// can mean either an unmarked element or an index out of range.
bool Cstat::bMark(bool bValue, int nIndex) {
  if (nIndex == -1) {
    for (int i = 0; i < m_nNumElements; i++) m_cMarkers[i] = bValue ? 1 : 0;
    return true;
  }
  if (nIndex < 0 || nIndex >= m_nNumElements) return false;
  const bool bOld = m_cMarkers[nIndex] != 0;
  m_cMarkers[nIndex] = bValue ? 1 : 0;
  return bOld;
}

// New elements are included, with value 0 and weight 1. Shrinking keeps the storage, but growing
// again refills it with zeros.
int Cstat::nSetSize(int nSize) {
  if (nSize < 0) return 1;
  vGrowList(nSize);
  for (int i = m_nNumElements; i < nSize; i++) {
    m_fValues[i] = 0.0;
    m_fWeights[i] = 1.0;
    m_cMarkers[i] = 1;
  }
  m_nNumElements = nSize;
  return 0;
}

int Cstat::nNumIncluded() const {
  int n = 0;
  for (int i = 0; i < m_nNumElements; i++)
    if (m_cMarkers[i] == 1) n++;
  return n;
}

// Weighted mean of the included elements: values 2 and 4 with weights 1 and 3 give 14 / 4 = 3.5.
// With bRecompute false the last result is returned, even if elements or markers have changed
// since.
CstatValue Cstat::fAverage(bool bRecompute) {
  if (!bRecompute) return m_fLastAverage;
  m_fSumX = 0.0;
  m_fSumXW = 0.0;
  m_fSumW = 0.0;
  int nIncluded = 0;
  for (int i = 0; i < m_nNumElements; i++) {
    if (m_cMarkers[i] != 1) continue;
    m_fSumX += m_fValues[i];
    m_fSumXW += m_fValues[i] * m_fWeights[i];
    m_fSumW += m_fWeights[i];
    nIncluded++;
  }
  m_fLastAverage = nIncluded > 0 ? m_fSumXW / m_fSumW : 0.0;
  return m_fLastAverage;
}

// Unweighted sample standard deviation from the count and the sums of x and
// x squared.  Rounding can leave the difference of the sums slightly
// negative for equal values: that is a deviation of 0, not NaN.
static CstatValue fSampleDeviation(double dN, double dSumX, double dSumX2) {
  // For 1, 2, 3 this is (3 * 14 - 6 * 6) / 3 / 2 = 1. The count must be at least 2, which both
  // callers check.
  const double dVar = (dN * dSumX2 - dSumX * dSumX) / dN / (dN - 1.0);
  return dVar > 0.0 ? std::sqrt(dVar) : 0.0;
}

CstatValue Cstat::fStandardDeviation(bool bRecompute) {
  if (!bRecompute) return m_fLastDeviation;
  // Fills m_fSumX and refreshes m_fLastAverage, which nMarkStat reads straight after this call.
  fAverage(true);
  int nIncluded = 0;
  m_fSumX2 = 0.0;
  for (int i = 0; i < m_nNumElements; i++) {
    if (m_cMarkers[i] != 1) continue;
    m_fSumX2 += m_fValues[i] * m_fValues[i];
    nIncluded++;
  }
  if (nIncluded < 2)
    m_fLastDeviation = 0.0;
  else
    m_fLastDeviation = fSampleDeviation(nIncluded, m_fSumX, m_fSumX2);
  return m_fLastDeviation;
}

// Returns the plain sum of the products of deviations, not divided by a count. The cached averages
// of both objects are recomputed on the way.
CstatValue Cstat::fCovariance(Cstat& oOther) {
  const double dAvg = fAverage(true);
  const double dOtherAvg = oOther.fAverage(true);
  // Only indices that both accumulators hold take part.
  const int nCount =
      m_nNumElements < oOther.m_nNumElements ? m_nNumElements : oOther.m_nNumElements;
  double dSum = 0.0;
  for (int i = 0; i < nCount; i++)
    if (m_cMarkers[i] == 1) dSum += (m_fValues[i] - dAvg) * (oOther.m_fValues[i] - dOtherAvg);
  return dSum;
}

// Strict comparison keeps the first of equal values. Returns -1 when no element is included; fMin
// and fMax turn that into 0, so only nMin and nMax tell it from a true 0.
int Cstat::nExtremeIndex(bool bMax) const {
  int nBest = -1;
  for (int i = 0; i < m_nNumElements; i++) {
    if (m_cMarkers[i] != 1) continue;
    if (nBest < 0 || (bMax ? m_fValues[i] > m_fValues[nBest] : m_fValues[i] < m_fValues[nBest]))
      nBest = i;
  }
  return nBest;
}

CstatValue Cstat::fMin() {
  const int n = nExtremeIndex(false);
  return n < 0 ? 0.0 : m_fValues[n];
}

CstatValue Cstat::fMax() {
  const int n = nExtremeIndex(true);
  return n < 0 ? 0.0 : m_fValues[n];
}

int Cstat::nMin() { return nExtremeIndex(false); }
int Cstat::nMax() { return nExtremeIndex(true); }

// One pass keeps the most extreme candidates so far in a fixed number of slots; a later candidate
// displaces the least extreme one only if it lies strictly beyond it. Markers are set after the
// scan.
int Cstat::nMarkProportion(int nTarget, bool bAbove, double fVal) {
  const int nOpposite = 1 - nTarget;
  // Slots: the integer part of fVal times the element count, plus 1.  More
  // slots than elements can never fill, so the count is bounded by that.
  const double dSlots = std::trunc(fVal) * m_nNumElements + 1.0;
  int nReject;
  if (!(dSlots >= 1.0))
    nReject = 0;  // no slot at all (also for NaN): nothing is marked
  else if (dSlots > m_nNumElements + 1.0)
    nReject = m_nNumElements + 1;
  else
    nReject = static_cast<int>(dSlots);
  if (nReject == 0) return 0;

  int* pnSlots = new int[nReject];
  int nFilled = 0;
  for (int i = 0; i < m_nNumElements; i++) {
    if (m_cMarkers[i] != nOpposite) continue;
    if (nFilled < nReject) {
      pnSlots[nFilled++] = i;
      continue;
    }
    // The least extreme of the filled slots, the first one on a tie.
    int nLeast = 0;
    for (int s = 1; s < nFilled; s++) {
      const double d = m_fValues[pnSlots[s]];
      const double dLeast = m_fValues[pnSlots[nLeast]];
      if (bAbove ? d < dLeast : d > dLeast) nLeast = s;
    }
    const double x = m_fValues[i];
    const double dLeast = m_fValues[pnSlots[nLeast]];
    if (bAbove ? x > dLeast : x < dLeast) pnSlots[nLeast] = i;
  }
  for (int s = 0; s < nFilled; s++) m_cMarkers[pnSlots[s]] = nTarget;
  delete[] pnSlots;
  return nFilled;
}

// Moves elements from the opposite state into the target state and returns how many changed.
// Elements with another marker value are left alone, which the iterative test uses for parking.
int Cstat::nMarkStat(bool bMark, eMarkTest eTest, double fVal) {
  const int nTarget = bMark ? 1 : 0;
  const int nOpposite = 1 - nTarget;
  int nChanged = 0;
  switch (eTest) {
    case S_ABOVE:
    case S_BELOW:
    case S_ABOVEBELOW: {
      // Taken once before the loop, so changing markers does not shift the limit. With average 10,
      // deviation 2 and fVal 3, S_ABOVE takes values above 16, S_BELOW those below 4 and
      // S_ABOVEBELOW both.
      const double dSd = fStandardDeviation(true);
      const double dAvg = m_fLastAverage;
      const double dLimit = fVal * dSd;
      for (int i = 0; i < m_nNumElements; i++) {
        if (m_cMarkers[i] != nOpposite) continue;
        const double dDiff = m_fValues[i] - dAvg;
        bool bPass;
        if (eTest == S_ABOVE)
          bPass = dDiff > dLimit;
        else if (eTest == S_BELOW)
          bPass = dDiff < -dLimit;
        else
          bPass = std::fabs(dDiff) > dLimit;
        if (bPass) {
          m_cMarkers[i] = nTarget;
          nChanged++;
        }
      }
      return nChanged;
    }
    case V_ABOVE:
    case V_BELOW:
      for (int i = 0; i < m_nNumElements; i++) {
        if (m_cMarkers[i] != nOpposite) continue;
        if (eTest == V_ABOVE ? m_fValues[i] > fVal : m_fValues[i] < fVal) {
          m_cMarkers[i] = nTarget;
          nChanged++;
        }
      }
      return nChanged;
    case ALL:
      for (int i = 0; i < m_nNumElements; i++) {
        if (m_cMarkers[i] == nOpposite) {
          m_cMarkers[i] = nTarget;
          nChanged++;
        }
      }
      return nChanged;
    case S_ABOVEBELOW_ITER: {
      // Elements already in the target state are parked so that they neither
      // take part in the statistics nor change.
      for (int i = 0; i < m_nNumElements; i++)
        if (m_cMarkers[i] == nTarget) m_cMarkers[i] = 2;
      int nPass;
      do {
        // Each pass that changes something leaves fewer elements in the opposite state, so the
        // loop ends. With bMark false a pass drops outliers and the next one recomputes the limits
        // from the rest.
        nPass = nMarkStat(bMark, S_ABOVEBELOW, fVal);
        nChanged += nPass;
      } while (nPass != 0);
      // Readmit what lies within the limits of the last pass.
      const double dAvg = m_fLastAverage;
      const double dLimit = fVal * m_fLastDeviation;
      // The last pass changed nothing, so its average and deviation describe the final set.
      // Elements thrown out early, under other limits, may lie within these and return.
      for (int i = 0; i < m_nNumElements; i++) {
        if (m_cMarkers[i] == nTarget && std::fabs(m_fValues[i] - dAvg) <= dLimit) {
          m_cMarkers[i] = nOpposite;
          nChanged--;
        }
      }
      // Has to follow the readmission, or the parked elements would be taken for ones that this
      // call had changed.
      for (int i = 0; i < m_nNumElements; i++)
        if (m_cMarkers[i] == 2) m_cMarkers[i] = nTarget;
      return nChanged;
    }
    case P_ABOVE:
      return nMarkProportion(nTarget, true, fVal);
    case P_BELOW:
      return nMarkProportion(nTarget, false, fVal);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Raw mode
// ---------------------------------------------------------------------------

void Cstat::vAddRaw(double fd, double fw) {
  // Raw mode shares the sums and m_nNumElements with the list but stores no element. Call
  // vClearRaw before the first value, and keep the list methods off the same object meanwhile:
  // they would take the count for stored elements.
  m_fSumX += fd;
  m_fSumXW += fd * fw;
  m_fSumW += fw;
  m_fSumX2 += fd * fd;
  m_nNumElements++;
}

void Cstat::vClearRaw() {
  m_fSumX = 0.0;
  m_fSumXW = 0.0;
  m_fSumW = 0.0;
  m_fSumX2 = 0.0;
  m_nNumElements = 0;
}

CstatValue Cstat::fAverageRaw() { return m_fSumW == 0.0 ? 0.0 : m_fSumXW / m_fSumW; }

CstatValue Cstat::fStandardDeviationRaw() {
  if (m_nNumElements < 2) return 0.0;
  return fSampleDeviation(m_nNumElements, m_fSumX, m_fSumX2);
}

// ---------------------------------------------------------------------------
// Random deviates (process-wide state)
// ---------------------------------------------------------------------------

namespace {

// nStep computes s_nIA * n modulo s_nIM. s_nIQ and s_nIR are the quotient and remainder of s_nIM
// by s_nIA, 16807 * 127773 + 2836 = 2147483647, so these four change only together.
const int32_t s_nIA = 16807;
const int32_t s_nIM = 2147483647;
const int32_t s_nIQ = 127773;
const int32_t s_nIR = 2836;
const int s_nNTAB = 32;
// Comes to 67108864, so that a state of up to 2147483646 divided by it gives a table index from 0
// to 31.
const int32_t s_nNDIV = 1 + (s_nIM - 1) / s_nNTAB;
const double s_dAM = 1.0 / s_nIM;
const double s_dRNMX = 1.0 - 1.2e-7;

struct tUniformState {
  int32_t idum = 0;
  int32_t iy = 0;
  int32_t iv[32] = {};
};

tUniformState& roUniformState() {
  static tUniformState s_oState;
  return s_oState;
}

// One step of the minimal-standard generator by Schrage's method.
int32_t nStep(int32_t n) {
  // Splitting n keeps each product within 32 bits. For n = 127774, k is 1 and the remainder 1, so
  // 16807 - 2836 = 13971, which is 16807 * 127774 modulo s_nIM. An n of 0 would stay 0, so the
  // state must never become 0.
  const int32_t k = n / s_nIQ;
  int32_t nNext = s_nIA * (n - k * s_nIQ) - s_nIR * k;
  if (nNext < 0) nNext += s_nIM;
  return nNext;
}

}  // namespace

// A negative nSeed restarts the sequence; other values only draw the next number. The state is
// shared by all callers in the process. Results lie strictly between 0 and 1.
CstatValue Cstat::fUniformDeviate(int nSeed) {
  tUniformState& st = roUniformState();
  if (nSeed < 0) st.idum = nSeed;
  if (st.idum <= 0 || st.iy == 0) {
    // A seed of 0 starts like 1; the magnitude of a negative seed is used,
    // brought into the generator's range.
    int64_t nStart = -static_cast<int64_t>(st.idum);
    if (nStart < 1) nStart = 1;
    if (nStart >= s_nIM) nStart %= s_nIM;
    if (nStart == 0) nStart = 1;
    st.idum = static_cast<int32_t>(nStart);
    // Forty steps: the first eight are thrown away, the other 32 fill the table from the top down.
    for (int j = s_nNTAB + 7; j >= 0; j--) {
      st.idum = nStep(st.idum);
      if (j < s_nNTAB) st.iv[j] = st.idum;
    }
    st.iy = st.iv[0];
  }
  st.idum = nStep(st.idum);
  // The previous output picks the slot, whose value goes out and is replaced by the new state.
  // This shuffle breaks up correlation between successive numbers.
  const int j = st.iy / s_nNDIV;
  st.iy = st.iv[j];
  st.iv[j] = st.idum;
  // Rounding to float can turn the largest states into 1.0, so the result is capped just below it.
  const float fTemp = static_cast<float>(s_dAM * st.iy);
  if (fTemp > s_dRNMX) return static_cast<float>(s_dRNMX);
  return fTemp;
}

CstatValue Cstat::fNormalDeviate(double fAverage, double fSigma) {
  // The polar method yields two deviates at once; the second is kept unscaled, so the next call
  // applies its own average and sigma. A new seed does not clear it.
  static int s_nIset = 0;
  static float s_fGset = 0.0f;
  if (s_nIset == 0) {
    float a, b, r;
    do {
      a = static_cast<float>(2.0 * fUniformDeviate(0) - 1.0);
      b = static_cast<float>(2.0 * fUniformDeviate(0) - 1.0);
      r = a * a + b * b;
    } while (r >= 1.0f || r == 0.0f);
    const float fac = static_cast<float>(std::sqrt(-2.0 * std::log(r) / r));
    s_fGset = a * fac;
    s_nIset = 1;
    return fAverage + static_cast<double>(b * fac) * fSigma;
  }
  s_nIset = 0;
  return fAverage + static_cast<double>(s_fGset) * fSigma;
}

CstatValue Cstat::fPoissonDeviate(double fAverage) {
  // Set-up terms are kept for repeated calls with one mean. s_fG holds different things in the two
  // branches, but changing branch implies a new mean, so it is recomputed.
  static float s_fOldm = -1.0f;
  static float s_fSq = 0.0f, s_fAlxm = 0.0f, s_fG = 0.0f;
  static const float s_fPI = 3.1415927f;
  const float xm = static_cast<float>(fAverage);
  float em;
  if (xm < 12.0f) {
    if (xm != s_fOldm) {
      s_fOldm = xm;
      s_fG = static_cast<float>(std::exp(-static_cast<double>(xm)));
    }
    em = -1.0f;
    float t = 1.0f;
    // Counts the uniform factors needed for the product to fall to exp(-xm) or below, less one. A
    // mean of 0 gives the limit 1 and ends after one factor with 0.
    do {
      em += 1.0f;
      t = static_cast<float>(t * fUniformDeviate(0));
    } while (t > s_fG);
  } else {
    if (xm != s_fOldm) {
      s_fOldm = xm;
      s_fSq = static_cast<float>(std::sqrt(2.0 * xm));
      s_fAlxm = static_cast<float>(std::log(static_cast<double>(xm)));
      s_fG = static_cast<float>(xm * static_cast<double>(s_fAlxm) - fGamma(xm + 1.0));
    }
    float t;
    // Rejection method: a tangent deviate proposes em, negative ones are redrawn, and t decides
    // whether the whole-number part is accepted. fGamma(em + 1) supplies the logarithm of em
    // factorial, since the factorial itself would soon overflow.
    do {
      float y;
      do {
        y = static_cast<float>(std::tan(s_fPI * fUniformDeviate(0)));
        em = s_fSq * y + xm;
      } while (em < 0.0f);
      em = std::floor(em);
      t = static_cast<float>(0.9 * (1.0 + static_cast<double>(y) * y) *
                             std::exp(em * static_cast<double>(s_fAlxm) - fGamma(em + 1.0) -
                                      s_fG));
    } while (fUniformDeviate(0) > t);
  }
  return em;
}

// Returns the logarithm of the gamma function, not its value: for 5 it is ln 24, about 3.18. fX
// must be greater than 0, since it is a divisor inside a logarithm.
CstatValue Cstat::fGamma(double fX) {
  static const double s_adCof[6] = {76.18009172947146,     -86.50532032941677,
                                    24.01409824083091,     -1.231739572450155,
                                    0.1208650973866179e-2, -0.5395239384953e-5};
  double y = fX;
  double dTmp = fX + 5.5;
  dTmp -= (fX + 0.5) * std::log(dTmp);
  double dSer = 1.000000000190015;
  for (int j = 0; j < 6; j++) dSer += s_adCof[j] / ++y;
  return -dTmp + std::log(2.5066282746310005 * dSer / fX);
}
