// Convolution through the packed real FFT, compression of normal equations
// by parameter groups, and the eigen decomposition of symmetric
// non-negative matrices by SVD.
#include "pomrixvec_linalg.h"

#include <cstdint>
#include <vector>

#include "qmsvd.h"

namespace {

// Holds three independent numeric routines. The convolution transforms the data and the response,
// combines the spectra term by term and transforms back. The compression grows groups of coupled
// parameters, fixes one of each group at 1 and shrinks the system in the caller's arrays. The
// eigen decomposition goes through work arrays that persist between calls. Matrices passed in are
// stored by columns, element (i, j) at i + n * j.
bool bIsPowerOf2(int n) { return n > 0 && (n & (n - 1)) == 0; }

}  // namespace

// The convolution is circular, so data at one end reaches the other unless the caller pads with
// zeros. Returns 1, with afResult untouched, when the lengths do not fit.
int nConvolve(itr<double>& afData, itr<double>& afResp, bool bConvolve,
              itr<double>& afResult) {
  const int nN = afData.size();
  const int nM = afResp.size();
  if (nN < 2 || !bIsPowerOf2(nN) || nM < 1 || nM > nN) return 1;

  // The response in wrap-around order over the full data length.
  itr<double> afTemp;
  afTemp.setsize(nN);
  for (int k = 0; k < nN; ++k) afTemp[k] = 0.0;
  afTemp[0] = afResp[0];
  // With nM = 5 and nN = 8, responses 1 and 2 stay at 1 and 2, while 3 and 4 go to 6 and 7, the
  // negative lags.
  for (int k = 1; k <= (nM - 1) / 2; ++k) {
    afTemp[k] = afResp[k];
    afTemp[nN - k] = afResp[nM - k];
  }

  // afResult may be afData itself: take the copy before clearing.
  std::vector<double> adCopy(afData.d, afData.d + nN);
  afResult.clear();
  afResult.setsize(nN);
  for (int k = 0; k < nN; ++k) afResult[k] = adCopy[k];

  nRealFFT1D(nN, 1, afTemp.d);
  nRealFFT1D(nN, 1, afResult.d);

  double* pdAns = afResult.d;
  const double* pdResp = afTemp.d;
  const double dHalf = static_cast<double>(nN / 2);
  for (int k = 2; k + 1 < nN; k += 2) {
    const double dRe = pdAns[k], dIm = pdAns[k + 1];
    const double dRRe = pdResp[k], dRIm = pdResp[k + 1];
    if (bConvolve) {
      pdAns[k] = (dRe * dRRe - dIm * dRIm) / dHalf;
      pdAns[k + 1] = (dIm * dRRe + dRe * dRIm) / dHalf;
    } else {
      // Complex division: the product with the conjugate response over its squared magnitude.
      const double dMag2 = dRRe * dRRe + dRIm * dRIm;
      pdAns[k] = (dRe * dRRe + dIm * dRIm) / dMag2 / dHalf;
      pdAns[k + 1] = (dIm * dRRe - dRe * dRIm) / dMag2 / dHalf;
    }
  }
  // Slots 0 and 1 hold two separate real terms, the zero and the highest frequency, so they must
  // not be combined as one complex number.
  if (bConvolve) {
    pdAns[0] = pdAns[0] * pdResp[0] / dHalf;
    pdAns[1] = pdAns[1] * pdResp[1] / dHalf;
  } else {
    pdAns[0] = pdAns[0] / pdResp[0] / dHalf;
    pdAns[1] = pdAns[1] / pdResp[1] / dHalf;
  }
  nRealFFT1D(nN, -1, afResult.d);
  return 0;
}

// Leaves pnStatus at 0 for dropped, 1 for kept and 2 for a representative, and returns the number
// of groups. Without bTestOverlaps no groups form and only parameters with a zero own count are
// dropped.
int nSmartMatrixCompress(int& nDim, double* pfAMat, double* pfBVec, int* pnStatus,
                         bool bTestOverlaps, int* pnOverlaps, double fPercentOverlap) {
  if (nDim <= 0) return 0;
  const size_t n = static_cast<size_t>(nDim);
  auto nCount = [&](size_t i, size_t j) { return pnOverlaps[i + n * j]; };
  auto dElem = [&](size_t i, size_t j) { return pfAMat[i + n * j]; };

  // Connection marks: 1 not yet considered, 2 in the group being grown,
  // 0 done, 3 removed for a zero own count.
  std::vector<int> anMark(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (!pnOverlaps || nCount(i, i) != 0) {
      if (bTestOverlaps)
        anMark[i] = 1;
      else
        pnStatus[i] = 1;
    } else {
      anMark[i] = 3;
      pnStatus[i] = 0;
    }
  }

  int nGroups = 0;
  if (bTestOverlaps) {
    for (;;) {
      // The representative: the largest own count or diagonal element.
      size_t nRep = n;
      for (size_t i = 0; i < n; ++i) {
        if (anMark[i] != 1) continue;
        if (nRep == n) {
          nRep = i;
        } else if (pnOverlaps ? nCount(i, i) > nCount(nRep, nRep)
                              : dElem(i, i) > dElem(nRep, nRep)) {
          nRep = i;
        }
      }
      if (nRep == n) break;
      anMark[nRep] = 2;
      bool bAdded;
      // Passes repeat until one adds nothing, since a late member may couple to a parameter
      // already passed over.
      do {
        bAdded = false;
        for (size_t j = 0; j < n; ++j) {
          if (anMark[j] != 1) continue;
          for (size_t i = 0; i < n; ++i) {
            if (anMark[i] != 2) continue;
            // The threshold is a plain factor on the candidate's own count: 0.5 with a count of 10
            // needs 5 shared, summed over both orders of the pair.
            const bool bCoupled =
                pnOverlaps ? fPercentOverlap * nCount(j, j) <=
                                 static_cast<double>(nCount(i, j)) + nCount(j, i)
                           : (dElem(i, j) != 0.0 || dElem(j, i) != 0.0);
            if (bCoupled) {
              anMark[j] = 2;
              bAdded = true;
              break;
            }
          }
        }
      } while (bAdded);
      for (size_t i = 0; i < n; ++i) {
        if (anMark[i] != 2) continue;
        anMark[i] = 0;
        pnStatus[i] = 1;
      }
      // Must follow the loop above, which marks the representative as kept too.
      pnStatus[nRep] = 2;
      ++nGroups;
    }
  }

  // The kept parameters form the new system; each representative's value
  // is fixed at 1, so its column moves to the right-hand side.
  std::vector<size_t> anKept, anReps;
  for (size_t i = 0; i < n; ++i) {
    if (pnStatus[i] == 1) anKept.push_back(i);
    if (pnStatus[i] == 2) anReps.push_back(i);
  }
  const size_t nOut = anKept.size();
  std::vector<double> adA(nOut * nOut), adB(nOut);
  for (size_t c = 0; c < nOut; ++c)
    for (size_t r = 0; r < nOut; ++r) adA[r + nOut * c] = dElem(anKept[r], anKept[c]);
  // Reads the representatives' columns in the old layout, so it has to finish before pfAMat is
  // overwritten.
  for (size_t r = 0; r < nOut; ++r) {
    double dB = pfBVec[anKept[r]];
    for (size_t l : anReps) dB -= dElem(anKept[r], l);
    adB[r] = dB;
  }
  // The column stride is now nOut: with 0 and 2 kept out of 3, element (2, 2) moves from index 8
  // to 3.
  for (size_t k = 0; k < adA.size(); ++k) pfAMat[k] = adA[k];
  for (size_t r = 0; r < nOut; ++r) pfBVec[r] = adB[r];
  nDim = static_cast<int>(nOut);
  return nGroups;
}

// Singular values equal eigenvalues only because the matrix is symmetric and non-negative. Either
// output may be null; if the decomposition fails, both stay unwritten.
void vEigen(int nN, double* anxnfMat, double* anfEigenVals, double* anxnfEigenVecs) {
  static int nMatSize = 0;
  static double** fMatA = nullptr;
  static double** fMatV = nullptr;
  static double* fVecW = nullptr;
  if (nN < 1) return;
  // The arrays only grow, and are freed with the bounds they were allocated with. Being static,
  // they rule out overlapping calls.
  if (nN > nMatSize) {
    if (nMatSize > 0) {
      free_matrix(fMatA, 1, nMatSize, 1, nMatSize);
      free_matrix(fMatV, 1, nMatSize, 1, nMatSize);
      free_vector(fVecW, 1, nMatSize);
    }
    fMatA = matrix(1, nN, 1, nN);
    fMatV = matrix(1, nN, 1, nN);
    fVecW = vectorQM(1, nN);
    nMatSize = nN;
  }
  const size_t n = static_cast<size_t>(nN);
  for (size_t j = 0; j < n; ++j)
    for (size_t i = 0; i < n; ++i) fMatA[i + 1][j + 1] = anxnfMat[i + n * j];
  if (svdcmp(fMatA, nN, nN, fVecW, fMatV) != 0) return;
  for (size_t k = 0; k < n; ++k) {
    if (anfEigenVals) anfEigenVals[k] = fVecW[k + 1];
    if (anxnfEigenVecs)
      for (size_t i = 0; i < n; ++i) anxnfEigenVecs[i + n * k] = fMatV[i + 1][k + 1];
  }
}
