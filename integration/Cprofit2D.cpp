// Two-dimensional reflection profile records.
#include "Cprofit2D.h"

#include <cmath>
#include <cstdio>

#include "Cimage.h"
#include "pomrixsys_files.h"

// Divides observed spot images by their sum, places them on a shared grid, adds them up into
// models and fits a model back onto one observation. nLoad shifts an image so that its centre
// falls on ms_a2nCOG, which is what lets nAdd and nScale work pixel by pixel. nSave and
// nDiagnostic write values divided by the contributor count. The grid is process-wide and starts
// at 0 x 0, so the constructor taking dimensions must run before records of a useful size can be
// made; each record remembers the pixel count it was made with.
int tProfitRec::ms_a3nDim[3] = {0, 0, 0};
int tProfitRec::ms_a2nCOG[2] = {0, 0};
itr<int> tProfitRec::ms_anInUse;

namespace {
// Largest grid accepted (pixels); keeps every size computation in range.
const int64_t knMaxGridPoints = 1 << 24;

bool bVerbose() { return sGetEnv("POMRIX_VERBOSE").length() > 0; }
}  // namespace

// Changes the grid for the whole process, while records made earlier keep their old m_nPoints. A
// missing or non-positive dimension counts as 0, and a grid above the limit, such as 5000 x 5000,
// becomes 0 x 0.
tProfitRec::tProfitRec(int* pnDim) {
  int nCols = (pnDim != nullptr && pnDim[0] > 0) ? pnDim[0] : 0;
  int nRows = (pnDim != nullptr && pnDim[1] > 0) ? pnDim[1] : 0;
  if (static_cast<int64_t>(nCols) * nRows > knMaxGridPoints) nCols = nRows = 0;
  ms_a3nDim[0] = nCols;
  ms_a3nDim[1] = nRows;
  ms_a3nDim[2] = nCols * nRows;
  ms_a2nCOG[0] = nCols / 2;
  ms_a2nCOG[1] = nRows / 2;
  vAllocate();
}

tProfitRec::tProfitRec() { vAllocate(); }

// Borrows the arrays, so with both ownership flags false the destructor leaves them alone; the
// caller must keep them alive as long as the record. The count is a copy: changes to it do not
// reach the caller's storage.
tProfitRec::tProfitRec(double* pfX, double* pfVar, double fContrib)
    : m_pfX(pfX),
      m_pfVar(pfVar),
      m_fContrib(fContrib),
      m_fIntensity(0.0),
      m_fNominalVar(0.0),
      bHasX(false),
      bHasX2(false),
      m_nPoints(ms_a3nDim[2]) {}

// At least one double is allocated even for an empty grid. m_fIntensity is set here because vClear
// leaves it as it is.
void tProfitRec::vAllocate() {
  m_nPoints = ms_a3nDim[2];
  m_pfX = new double[m_nPoints > 0 ? m_nPoints : 1];
  m_pfVar = new double[m_nPoints > 0 ? m_nPoints : 1];
  bHasX = true;
  bHasX2 = true;
  m_fIntensity = 0.0;
  vClear();
}

tProfitRec::~tProfitRec() {
  if (bHasX) delete[] m_pfX;
  if (bHasX2) delete[] m_pfVar;
}

void tProfitRec::vClear() {
  for (int i = 0; i < m_nPoints; i++) {
    m_pfX[i] = 0.0;
    m_pfVar[i] = 0.0;
  }
  m_fContrib = 0.0;
  m_fNominalVar = 0.0;
}

// Adds only the pixels both records have, which matters when the grid changed between their
// construction.
int tProfitRec::nAdd(tProfitRec& oOther) {
  const int nPoints = (oOther.m_nPoints < m_nPoints) ? oOther.m_nPoints : m_nPoints;
  for (int i = 0; i < nPoints; i++) {
    m_pfX[i] += oOther.m_pfX[i];
    m_pfVar[i] += oOther.m_pfVar[i];
  }
  m_fContrib += oOther.m_fContrib;
  return 0;
}

int tProfitRec::nCalcCOG(double* pfCOG) {
  double fSum = 0.0, fSumC = 0.0, fSumR = 0.0;
  const int nCols = ms_a3nDim[0];
  for (int i = 0; i < m_nPoints && nCols > 0; i++) {
    const int nC = i % nCols;
    const int nR = i / nCols;
    fSum += m_pfX[i];
    fSumC += nC * m_pfX[i];
    fSumR += nR * m_pfX[i];
  }
  pfCOG[0] = (fSum != 0.0) ? fSumC / fSum : 0.0;
  pfCOG[1] = (fSum != 0.0) ? fSumR / fSum : 0.0;
  return 0;
}

// Two passes: the first finds the sum and the centre, the second spreads each pixel over the grid.
// The record is cleared first, so after a return of 1 it holds zeros and no contributor, though
// m_fIntensity still has the new sum.
int tProfitRec::nLoad(float* pfDataX, float* pfDataVar, float fNominalVar, int* pnDim,
                      double* pfCOG) {
  vClear();
  const int nSrcCols = (pnDim != nullptr && pnDim[0] > 0) ? pnDim[0] : 0;
  const int nSrcRows = (pnDim != nullptr && pnDim[1] > 0) ? pnDim[1] : 0;
  double fS = 0.0, fMomC = 0.0, fMomR = 0.0;
  for (int nR = 0; nR < nSrcRows; nR++) {
    for (int nC = 0; nC < nSrcCols; nC++) {
      const float fV = pfDataX[static_cast<int64_t>(nR) * nSrcCols + nC];
      if (fV > ms_fOutsideValue) {
        fS += fV;
        fMomC += static_cast<double>(fV) * nC;
        fMomR += static_cast<double>(fV) * nR;
      } else if (fV < ms_fOutsideValue && bVerbose()) {
        printf("WARNING:  Pixels less than '%f' encountered in 2D profile .dat file.\n",
               ms_fOutsideValue);
        for (int nR2 = 0; nR2 < nSrcRows; nR2++) {
          for (int nC2 = 0; nC2 < nSrcCols; nC2++)
            printf("%.1f ", pfDataX[static_cast<int64_t>(nR2) * nSrcCols + nC2]);
          printf("\n");
        }
        printf("\n");
      }
    }
  }
  m_fIntensity = fS;
  // Written as a negation so that a NaN sum is refused too.
  if (!(fS > 1.0)) return 1;

  double a2fCOG[2];
  a2fCOG[0] = (pfCOG != nullptr) ? pfCOG[0] : fMomC / fS;
  a2fCOG[1] = (pfCOG != nullptr) ? pfCOG[1] : fMomR / fS;
  // A centre that is not a finite number of moderate size places nothing.
  if (!(std::fabs(a2fCOG[0]) < 1e8) || !(std::fabs(a2fCOG[1]) < 1e8)) return 1;
  const int a2nInt[2] = {static_cast<int>(std::trunc(a2fCOG[0])),
                         static_cast<int>(std::trunc(a2fCOG[1]))};
  const double a2fFrac[2] = {a2fCOG[0] - a2nInt[0], a2fCOG[1] - a2nInt[1]};

  const int nCols = ms_a3nDim[0];
  const int nRows = ms_a3nDim[1];
  if (ms_anInUse.size() < ms_a3nDim[2]) ms_anInUse.setsize(ms_a3nDim[2]);
  // Values are divided by the sum, so variances are divided by its square.
  const double fS2 = fS * fS;
  for (int nR = 0; nR < nSrcRows; nR++) {
    for (int nC = 0; nC < nSrcCols; nC++) {
      const int64_t nSrc = static_cast<int64_t>(nR) * nSrcCols + nC;
      const float fV = pfDataX[nSrc];
      if (!(fV > ms_fOutsideValue)) continue;
      const double fW = (pfDataVar != nullptr) ? pfDataVar[nSrc] : 0.0;
      // Each source pixel is shared by a 2 x 2 block whose first pixel is (nTC, nTR). With a
      // centre at column 5.25 and ms_a2nCOG[0] = 15, source column 5 belongs at 14.75: nTC is 14,
      // column 14 gets weight 0.25 and column 15 gets 0.75.
      const int64_t nTC = static_cast<int64_t>(nC) + ms_a2nCOG[0] - a2nInt[0] - 1;
      const int64_t nTR = static_cast<int64_t>(nR) + ms_a2nCOG[1] - a2nInt[1] - 1;
      // The whole 2 x 2 block must fit: with 30 columns nTC may be 0 to 28. A pixel whose block
      // crosses the edge is dropped entirely.
      if (nTC < 0 || nTC > nCols - 2 || nTR < 0 || nTR > nRows - 2) continue;
      for (int nDR = 0; nDR < 2; nDR++) {
        const double fWR = (nDR == 0) ? a2fFrac[1] : 1.0 - a2fFrac[1];
        for (int nDC = 0; nDC < 2; nDC++) {
          const double fWC = (nDC == 0) ? a2fFrac[0] : 1.0 - a2fFrac[0];
          const int64_t nT = (nTR + nDR) * nCols + nTC + nDC;
          // The record may have been made for a smaller grid than the current one.
          if (nT >= m_nPoints) continue;
          const double fWeight = fWR * fWC;
          m_pfX[nT] += fWeight * fV / fS;
          m_pfVar[nT] += fWeight * fW / fS2;
          ms_anInUse[static_cast<int>(nT)] = 1;
        }
      }
    }
  }
  m_fContrib = 1.0;
  m_fNominalVar = fNominalVar / fS2;
  return 0;
}

// Least-squares fit over the positive model pixels. For a model (6, 2) and an observation (0.75,
// 0.25), A = 5, B = 40 and T = 8, so k = 1 and the result is exactly the observation's
// m_fIntensity. The model need not be divided by its contributor count, since that factor cancels
// in k.
int tProfitRec::nScale(tProfitRec& oRaw, double& fIntensity, double& fVariance, double& fCorr) {
  const int nPoints = (oRaw.m_nPoints < m_nPoints) ? oRaw.m_nPoints : m_nPoints;
  double fT = 0.0, fA = 0.0, fB = 0.0;
  for (int i = 0; i < m_nPoints; i++) fT += m_pfX[i];
  for (int i = 0; i < nPoints; i++) {
    if (m_pfX[i] > 0.0) {
      fA += oRaw.m_pfX[i] * m_pfX[i];
      fB += m_pfX[i] * m_pfX[i];
    }
  }
  if (fB == 0.0) {
    fIntensity = 0.0;
    fVariance = 1e20;
    return 1;
  }
  // k = A / B x T; the prediction (k / T) x M is formed as (A / B) x M so
  // that a model summing to 0 still gives a defined prediction.
  const double fRatio = fA / fB;
  const double fK = fRatio * fT;
  double fQ = 0.0, fN = 0.0, fSo = 0.0, fSo2 = 0.0, fSp = 0.0, fSp2 = 0.0, fSop = 0.0;
  for (int i = 0; i < nPoints; i++) {
    if (!(m_pfX[i] > 0.0)) continue;
    const double fP = fRatio * m_pfX[i];
    const double fO = (oRaw.m_pfX[i] > 0.0) ? oRaw.m_pfX[i] : 0.0;
    fQ += (fO - fP) * (fO - fP);
    if (fP != 0.0) {
      fN += 1.0;
      fSo += fO;
      fSo2 += fO * fO;
      fSp += fP;
      fSp2 += fP * fP;
      fSop += fO * fP;
    }
  }
  // A ratio of 0 makes every prediction 0 and leaves nothing to correlate; -1 ranks such a fit
  // last.
  if (fN == 0.0) {
    fCorr = -1.0;
  } else {
    const double fVo = fN * fSo2 - fSo * fSo;
    const double fVp = fN * fSp2 - fSp * fSp;
    const double fDen = std::sqrt(fVo > 0.0 ? fVo : 0.0) * std::sqrt(fVp > 0.0 ? fVp : 0.0);
    // No spread in either set: the correlation is not defined.
    fCorr = (fDen > 0.0) ? (fN * fSop - fSo * fSp) / fDen : -1.0;
  }
  // nLoad divided the observation by its sum; multiplying by the sum, squared for the variance,
  // returns to observed units.
  fVariance = fQ * oRaw.m_fIntensity * oRaw.m_fIntensity;
  fIntensity = fK * oRaw.m_fIntensity;
  return 0;
}

int tProfitRec::nSave(Cimage& oImage, int* pnOrigin, double fScale) {
  // A record with no contributor holds only zeros; divide by 1 then.
  const double fContrib = (m_fContrib != 0.0) ? m_fContrib : 1.0;
  // A negative scale asks for a total instead of a factor: -1000 with averaged pixels summing to 2
  // gives a factor of 500. A sum that is not positive gives an all-zero image.
  if (fScale < 0.0) {
    double fSum = 0.0;
    for (int i = 0; i < m_nPoints; i++) fSum += m_pfX[i] / fContrib;
    fScale = (fSum > 0.0) ? -fScale / fSum : 0.0;
  }
  const int a2nOrig[2] = {pnOrigin != nullptr ? pnOrigin[0] : 0,
                          pnOrigin != nullptr ? pnOrigin[1] : 0};
  const int nCols = ms_a3nDim[0];
  for (int i = 0; i < m_nPoints && nCols > 0; i++) {
    const double fV = (m_pfX[i] > 0.0) ? m_pfX[i] : 0.0;
    (oImage.*oImage.prnSetPixel)(i % nCols + a2nOrig[0], i / nCols + a2nOrig[1],
                                 static_cast<float>(fScale * fV / fContrib));
  }
  return 0;
}

// trunc(x) as an unsigned 16-bit word, held inside 0 to 65535.
static unsigned short uiTrunc16(double fValue) {
  if (!(fValue > 0.0)) return 0;
  if (fValue >= 65535.0) return 65535;
  return static_cast<unsigned short>(fValue);
}

int tProfitRec::nDiagnostic(Cstring& sName, tProfitRec& oRaw, tProfitRec& oAverage,
                            double fScale) {
  static int s_nCounter = 0;
  const int nCols = ms_a3nDim[0];
  const int nRows = ms_a3nDim[1];
  if (nCols < 1 || nRows < 1) return 0;
  Cimage oImage(nCols, 2 * nRows, eImage_uI2, Cstring(""));
  const double fAvgContrib = (oAverage.m_fContrib != 0.0) ? oAverage.m_fContrib : 1.0;
  const double fRawContrib = (oRaw.m_fContrib != 0.0) ? oRaw.m_fContrib : 1.0;
  for (int nR = 0; nR < nRows; nR++) {
    for (int nC = 0; nC < nCols; nC++) {
      const int i = nR * nCols + nC;
      const double fAvg = (i < oAverage.m_nPoints) ? oAverage.m_pfX[i] : 0.0;
      const double fRaw = (i < oRaw.m_nPoints) ? oRaw.m_pfX[i] : 0.0;
      oImage.nSetPixel(nC, nR, uiTrunc16(1000.0 * fAvg / fAvgContrib));
      oImage.nSetPixel(nC, nR + nRows, uiTrunc16(1000.0 * fRaw / fRawContrib * fScale));
    }
  }
  Cstring sOut = sName;
  // The name is cut at ".img" before the counter goes in, so repeated calls with one name produce
  // separate files.
  const int nPos = sOut.find(".img");
  if (nPos >= 0) sOut = sOut.before(nPos);
  sOut += s_nCounter;
  sOut += ".img";
  s_nCounter++;
  oImage.nWrite(sOut, false);
  return 0;
}

// The mesh passes both items as double pointers, but the new item is really a tProfitRec. For a 30
// x 30 grid the cell holds 1801 doubles: values at 0 to 899, variances at 900 to 1799, the count
// at 1800. nAdd updates the arrays in place, but the count lives in the wrapper and has to be
// written back.
int tProfitRec_nAddFunctionPerSlice(int /*nDataPoints*/, double* pfInData, double* pfOutData) {
  const int nPoints = tProfitRec::ms_a3nDim[2];
  tProfitRec oCell(pfOutData, pfOutData + nPoints, pfOutData[2 * nPoints]);
  oCell.nAdd(*reinterpret_cast<tProfitRec*>(pfInData));
  pfOutData[2 * nPoints] = oCell.m_fContrib;
  return 0;
}
