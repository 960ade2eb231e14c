// Weighted linear least squares with outlier rejection, the quadratic-form
// fits, the per-entry plane fit over a grid, and the straight-line fit with
// the incomplete gamma function behind its goodness of fit.
#include "pomrixvec_linalg.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "pomrixvec_util.h"
#include "pomrixsys_fd.h"
#include "qmsvd.h"

namespace {

// Token number of a basis-function pointer, 0 for a table.
int nToken(const double* pf) {
  const uintptr_t n = reinterpret_cast<uintptr_t>(pf);
  return (n >= 1 && n <= 20) ? static_cast<int>(n) : 0;
}

// Per-entry sums of the grid plane fit: [0] x^2, [1] x y, [2] y^2, [3] x,
// [4] y, [5] the number of points, [6] x v, [7] y v, [8] v.
itr<double> gs_aafInterpData[9];

void vWriteLine(const char* pcText) {
  std::fputs(pcText, stdout);
  std::fflush(stdout);
}

// Scales the n x n matrix pfA to a unit diagonal: pfS = D^-1 A D^-1 (pfS
// may be pfA), with the square roots of the diagonal in pfD.  false, with
// pfS not written, when a diagonal element is not positive.
bool bScaleToUnitDiagonal(size_t n, const double* pfA, double* pfS, double* pfD) {
  for (size_t k = 0; k < n; ++k) {
    if (!(pfA[k + n * k] > 0.0)) return false;
    pfD[k] = std::sqrt(pfA[k + n * k]);
  }
  for (size_t j = 0; j < n; ++j)
    for (size_t i = 0; i < n; ++i) pfS[i + n * j] = pfA[i + n * j] / (pfD[i] * pfD[j]);
  return true;
}

// Inverts the symmetric nN x nN normal matrix pfA into pfAInv with every
// unknown scaled to a unit diagonal first (D^-1 A D^-1, D the square roots
// of the diagonal), so that whether the matrix counts as rank-deficient does
// not depend on the units of the basis functions.  1 when a diagonal
// element is not positive (a function that is 0 wherever it is used) or the
// inversion fails.
int nInvertNormalMatrix(int nN, const double* pfA, double* pfAInv) {
  const size_t n = static_cast<size_t>(nN);
  std::vector<double> adD(n), adS(n * n);
  if (!bScaleToUnitDiagonal(n, pfA, adS.data(), adD.data())) return 1;
  std::vector<double> adSInv(n * n);
  if (nInvMatND_svd(nN, adS.data(), adSInv.data()) != 0) return 1;
  for (size_t j = 0; j < n; ++j)
    for (size_t i = 0; i < n; ++i) pfAInv[i + n * j] = adSInv[i + n * j] / (adD[i] * adD[j]);
  return 0;
}

}  // namespace

double ms_fLeastSquaresOutlierRejectIoverSig = 3.0;

// --- least squares ------------------------------------------------------------

double fStandardFunction(double* pfFunction, int nPoint, int nNumPoints) {
  const int nTok = nToken(pfFunction);
  if (nTok == 0) return pfFunction ? pfFunction[nPoint] : 0.0;
  const double x = static_cast<double>(nPoint) / static_cast<double>(nNumPoints);
  switch (nTok) {
    case 1:
      return std::sqrt(x);
    case 2:
      return 1.0;
    case 3:
      return x;
    case 4:
      return x * x;
    default: {
      double d = 1.0;
      for (int k = 0; k < nTok - 2; ++k) d *= x;
      return d;
    }
  }
}

int nSetLeastSquaresOutput(char* pcFile, int nMode) {
  ms_pcLeastSquaresOutputFile = pcFile;
  ms_nLeastSquaresOutputMode = nMode;
  return 0;
}

int nSolveLeastSquares(int nNumFuncs, int nNumPoints, double* pfVals, double* pfValSigmas,
                       double** ppfFuncs, double* pfArgs, double* pfSigmas, int* pnUse,
                       double* pfTotalVariance, itr<int>* panOutlierReject) {
  static int nMatSize = 0;
  static double* pfMatA = nullptr;
  static double* pfMatAInv = nullptr;
  static double* pfMatB = nullptr;
  static double* pfMatX = nullptr;
  static int* pnRelIndex = nullptr;

  if (nNumFuncs < 0 || nNumPoints < 0) return 1;
  const int n = nNumFuncs;
  const int m = nNumPoints;
  if (n > nMatSize) {
    delete[] pfMatA;
    delete[] pfMatAInv;
    delete[] pfMatB;
    delete[] pfMatX;
    delete[] pnRelIndex;
    const size_t nn = static_cast<size_t>(n);
    pfMatA = new double[nn * nn];
    pfMatAInv = new double[nn * nn];
    pfMatB = new double[nn];
    pfMatX = new double[nn];
    pnRelIndex = new int[nn];
    nMatSize = n;
  }

  int nf = 0;
  for (int j = 0; j < n; ++j)
    if (!pnUse || pnUse[j] == 1) pnRelIndex[nf++] = j;
  const size_t nfs = static_cast<size_t>(nf);
  auto bFixed = [&](int j) { return pnUse && pnUse[j] == 2; };
  auto fFunc = [&](int j, int p) { return fStandardFunction(ppfFuncs[j], p, m); };
  // Contribution of the fixed functions at point p.
  auto fFixed = [&](int p) {
    double d = 0.0;
    if (pnUse)
      for (int j = 0; j < n; ++j)
        if (bFixed(j)) d += fFunc(j, p) * pfArgs[j];
    return d;
  };
  // Residual of point p: the whole model (fitted and fixed functions)
  // minus the observed value.
  auto fResidual = [&](int p) {
    double d = fFixed(p);
    for (int k = 0; k < nf; ++k) d += fFunc(pnRelIndex[k], p) * pfArgs[pnRelIndex[k]];
    return d - pfVals[p];
  };
  auto fVariance = [&](int p) { return pfValSigmas ? pfValSigmas[p] * pfValSigmas[p] : 1.0; };

  // Distance beyond which a point is an outlier: none before the first fit.
  double dLimit = std::numeric_limits<double>::infinity();
  const int nPasses = (m > 5 * n) ? 2 : 1;
  bool bFailed = false;
  for (int nPass = 0; nPass < nPasses && !bFailed; ++nPass) {
    for (size_t k = 0; k < nfs; ++k) {
      pfMatB[k] = 0.0;
      for (size_t i = 0; i <= k; ++i) pfMatA[i + nfs * k] = 0.0;
    }
    for (int p = 0; p < m; ++p) {
      if (nPass == 0) {
        if (panOutlierReject) (*panOutlierReject)[p] = 0;
      } else if (std::fabs(fResidual(p)) > dLimit) {
        if (panOutlierReject) (*panOutlierReject)[p] = 1;
        continue;
      }
      const double dVar = fVariance(p);
      const double dY = pfVals[p] - fFixed(p);
      for (size_t k = 0; k < nfs; ++k) {
        const double fk = fFunc(pnRelIndex[k], p);
        pfMatB[k] += fk * dY / dVar;
        for (size_t i = 0; i <= k; ++i) pfMatA[i + nfs * k] += fFunc(pnRelIndex[i], p) * fk / dVar;
      }
    }
    for (size_t k = 0; k < nfs; ++k)
      for (size_t i = 0; i < k; ++i) pfMatA[k + nfs * i] = pfMatA[i + nfs * k];
    if (nf > 0) {
      if (nInvertNormalMatrix(nf, pfMatA, pfMatAInv) != 0)
        bFailed = true;
      else
        vMulMatNDVecND(nf, pfMatAInv, pfMatB, pfMatX);
    }
    for (int j = 0; j < n; ++j) {
      if (!bFixed(j)) pfArgs[j] = 0.0;
      if (pfSigmas) pfSigmas[j] = 0.0;
    }
    if (bFailed) break;
    for (int k = 0; k < nf; ++k) pfArgs[pnRelIndex[k]] = pfMatX[k];

    if (nPass == 0 && m >= 2) {
      double dSum = 0.0, dSum2 = 0.0;
      for (int p = 0; p < m; ++p) {
        const double r = fResidual(p);
        dSum += r;
        dSum2 += r * r;
      }
      double dVarR = (m * dSum2 - dSum * dSum) / m / (m - 1);
      if (dVarR < 0.0) dVarR = 0.0;  // rounding of a perfect fit
      dLimit = ms_fLeastSquaresOutlierRejectIoverSig * std::sqrt(dVarR);
    }
  }
  if (bFailed) return 1;

  if (pfSigmas) {
    double dSum = 0.0;
    int nUsed = 0;
    for (int p = 0; p < m; ++p) {
      const double r = fResidual(p);
      if (std::fabs(r) <= dLimit) {
        dSum += r * r / fVariance(p);
        ++nUsed;
      }
    }
    const double dV = nUsed > 0 ? dSum / nUsed : 0.0;
    for (size_t k = 0; k < nfs; ++k)
      pfSigmas[pnRelIndex[k]] = std::sqrt(dV * std::fabs(pfMatAInv[k + nfs * k]));
    if (pfTotalVariance) *pfTotalVariance = dV;
  }

  if (ms_pcLeastSquaresOutputFile) {
    const int nMode = ms_nLeastSquaresOutputMode;
    if (nMode < 0 || nMode > 3) {
      vWriteLine("Illegal setting for ms_nLeastSquaresOutputMode.\n");
      return 0;
    }
    std::vector<float> afObs, afFit;
    for (int p = 0; p < m; ++p) {
      const double r = fResidual(p);
      if (std::fabs(r) <= dLimit) {
        afObs.push_back(static_cast<float>(pfVals[p]));
        afFit.push_back(static_cast<float>(r + pfVals[p]));
      }
    }
    std::vector<int> anOrder(afObs.size());
    for (size_t k = 0; k < anOrder.size(); ++k) anOrder[k] = static_cast<int>(k);
    if ((nMode == 0 || nMode == 1) && !anOrder.empty()) {
      g_pfCmpFloats = (nMode == 0) ? afObs.data() : afFit.data();
      std::qsort(anOrder.data(), anOrder.size(), sizeof(int), float_cmp_rel);
    }
    const std::string sBase = ms_pcLeastSquaresOutputFile;
    if (nMode == 3) {
      if (FILE* pf = pFopenKept((sBase + ".txt").c_str(), "w")) {
        for (size_t k = 0; k < afObs.size(); ++k) std::fprintf(pf, "%f %f\n", afObs[k], afFit[k]);
        std::fclose(pf);
      }
    } else {
      if (FILE* pf = pFopenKept((sBase + ".txt").c_str(), "w")) {
        for (size_t k = 0; k < anOrder.size(); ++k)
          std::fprintf(pf, "%d %f\n", static_cast<int>(k), afObs[anOrder[k]]);
        std::fclose(pf);
      }
      if (FILE* pf = pFopenKept((sBase + "_interp.txt").c_str(), "w")) {
        for (size_t k = 0; k < anOrder.size(); ++k)
          std::fprintf(pf, "%d %f\n", static_cast<int>(k), afFit[anOrder[k]]);
        std::fclose(pf);
      }
    }
  }
  return 0;
}

// --- 3 x 3 tensor --------------------------------------------------------------

int nInitQuadratic(double a9x9fCoeffA[9][9], double* a9fCoeffb) {
  for (int u = 0; u < 9; ++u) {
    a9fCoeffb[u] = 0.0;
    for (int v = 0; v < 9; ++v) a9x9fCoeffA[u][v] = 0.0;
  }
  return 0;
}

int nAddQuadratic(double fVal, double fSigma, double* a3fVec, double a9x9fCoeffA[9][9],
                  double* a9fCoeffb) {
  double a3fN[3] = {a3fVec[0], a3fVec[1], a3fVec[2]};
  fNormVec3D(a3fN);
  double afPhi[9];
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) afPhi[i + 3 * j] = a3fN[i] * a3fN[j];
  const double dWeight = 1.0 / (fSigma * fSigma);
  for (int u = 0; u < 9; ++u) {
    a9fCoeffb[u] += fVal * afPhi[u] * dWeight;
    for (int v = 0; v < 9; ++v) a9x9fCoeffA[v][u] += afPhi[u] * afPhi[v] * dWeight;
  }
  return 0;
}

int nSolveQuadratic(double a3x3fQuad[3][3], double a9x9fCoeffA[9][9], double* a9fCoeffb) {
  // The six unique entries Q(0,0), Q(1,1), Q(2,2), Q(0,1), Q(0,2), Q(1,2)
  // with their coefficient numbers (an off-diagonal entry has two).
  static const int anPrimary[6] = {0, 4, 8, 1, 2, 5};
  static const int anMirror[6] = {-1, -1, -1, 3, 6, 7};
  float afA[36], afB[6], afX[6];
  for (int x = 0; x < 6; ++x) {
    const int anX[2] = {anPrimary[x], anMirror[x]};
    double dB = 0.0;
    for (int u : anX)
      if (u >= 0) dB += a9fCoeffb[u];
    afB[x] = static_cast<float>(dB);
    for (int y = 0; y < 6; ++y) {
      const int anY[2] = {anPrimary[y], anMirror[y]};
      double d = 0.0;
      for (int u : anX)
        for (int v : anY)
          if (u >= 0 && v >= 0) d += a9x9fCoeffA[v][u];
      afA[x + 6 * y] = static_cast<float>(d);
    }
  }
  if (nSolveAxB_svd(6, afA, afX, afB) != 0) return 1;
  for (int x = 0; x < 6; ++x) {
    const int i = anPrimary[x] % 3, j = anPrimary[x] / 3;
    a3x3fQuad[j][i] = afX[x];
    a3x3fQuad[i][j] = afX[x];
  }
  return 0;
}

// --- N-dimensional quadratic ---------------------------------------------------

namespace {

size_t nQuadCoeffs(int nN) {
  const size_t n = static_cast<size_t>(nN);
  return n * n + n + 1;
}

}  // namespace

int nInitQuadratic(int nN, bool bAllocateMemory, double** pfCoeffA, double** pfCoeffb) {
  if (nN < 0) return 1;
  const size_t nK = nQuadCoeffs(nN);
  if (bAllocateMemory) {
    delete[] *pfCoeffA;
    delete[] *pfCoeffb;
    *pfCoeffA = new double[nK * nK];
    *pfCoeffb = new double[nK];
  }
  for (size_t k = 0; k < nK * nK; ++k) (*pfCoeffA)[k] = 0.0;
  for (size_t k = 0; k < nK; ++k) (*pfCoeffb)[k] = 0.0;
  return 0;
}

int nAddQuadratic(int nN, double fVal, double fSigma, double* pfVec, double* pfCoeffA,
                  double* pfCoeffb) {
  if (nN < 0) return 1;
  const size_t n = static_cast<size_t>(nN);
  const size_t nK = nQuadCoeffs(nN);
  std::vector<double> adPhi(nK);
  for (size_t b = 0; b < n; ++b)
    for (size_t a = 0; a < n; ++a) adPhi[a + n * b] = pfVec[a] * pfVec[b];
  for (size_t k = 0; k < n; ++k) adPhi[n * n + k] = pfVec[k];
  adPhi[n * n + n] = 1.0;
  const double dWeight = 1.0 / (fSigma * fSigma);
  for (size_t v = 0; v < nK; ++v) {
    pfCoeffb[v] += fVal * adPhi[v] * dWeight;
    for (size_t u = 0; u < nK; ++u) pfCoeffA[u + nK * v] += adPhi[u] * adPhi[v] * dWeight;
  }
  return 0;
}

int nSolveQuadratic(int nN, double* pfGMat, double* pfhVec, double* pfConst,
                    double* pfCoeffA, double* pfCoeffb) {
  static double* pfCoeffSol = nullptr;
  if (nN < 1) return 1;
  const size_t n = static_cast<size_t>(nN);
  const size_t nK = nQuadCoeffs(nN);
  delete[] pfCoeffSol;
  pfCoeffSol = new double[nK];

  // Unknown of each coefficient: G(a, b) and G(b, a) share one, as their
  // basis functions are the same product and the normal matrix is singular
  // along their difference.  The shared unknown is the common value of both.
  // The loop meets G(b, a) before G(a, b) when a < b.
  std::vector<size_t> anUnknown(nK);
  size_t nU = 0;
  for (size_t b = 0; b < n; ++b)
    for (size_t a = 0; a < n; ++a)
      anUnknown[a + n * b] = (a < b) ? anUnknown[b + n * a] : nU++;
  for (size_t k = n * n; k < nK; ++k) anUnknown[k] = nU++;

  std::vector<double> adA(nU * nU, 0.0), adB(nU, 0.0), adX(nU);
  for (size_t v = 0; v < nK; ++v) {
    adB[anUnknown[v]] += pfCoeffb[v];
    for (size_t u = 0; u < nK; ++u)
      adA[anUnknown[u] + nU * anUnknown[v]] += pfCoeffA[u + nK * v];
  }
  // Each unknown scaled to a unit diagonal: the squares, products and
  // linear terms differ by powers of the coordinates, and the rank decision
  // of the solver must not depend on their units.
  std::vector<double> adD(nU);
  if (!bScaleToUnitDiagonal(nU, adA.data(), adA.data(), adD.data())) return 1;
  for (size_t j = 0; j < nU; ++j) adB[j] /= adD[j];
  const int nUnknowns = static_cast<int>(nU);
  if (nSolveAxB_svd(nUnknowns, adA.data(), adX.data(), adB.data()) != 0) return 1;
  // One step of refinement with the residual of the scaled system: the
  // constant and linear terms are small beside the square terms far from
  // the origin, and the step recovers the digits the decomposition's
  // rounding costs them.
  std::vector<double> adR(nU), adStep(nU);
  for (size_t i = 0; i < nU; ++i) {
    double d = adB[i];
    for (size_t j = 0; j < nU; ++j) d -= adA[i + nU * j] * adX[j];
    adR[i] = d;
  }
  if (nSolveAxB_svd(nUnknowns, adA.data(), adStep.data(), adR.data()) != 0) return 1;
  for (size_t k = 0; k < nU; ++k) adX[k] += adStep[k];
  for (size_t k = 0; k < nK; ++k) pfCoeffSol[k] = adX[anUnknown[k]] / adD[anUnknown[k]];

  for (size_t j = 0; j < n; ++j)
    for (size_t i = 0; i < n; ++i)
      pfGMat[i + n * j] = (pfCoeffSol[i + n * j] + pfCoeffSol[j + n * i]) / 2.0;
  if (pfhVec)
    for (size_t i = 0; i < n; ++i) pfhVec[i] = pfCoeffSol[n * n + i];
  if (pfConst) *pfConst = pfCoeffSol[n * n + n];
  return 0;
}

double fEvalQuadratic(int nN, double* pfCoeffA, double* pfCoeffb, double fCoeffC,
                      double* pfVector) {
  const size_t n = static_cast<size_t>(nN > 0 ? nN : 0);
  double d = fCoeffC;
  for (size_t b = 0; b < n; ++b)
    for (size_t a = 0; a < n; ++a) d += pfVector[a] * pfCoeffA[a + n * b] * pfVector[b];
  if (pfCoeffb)
    for (size_t k = 0; k < n; ++k) d += pfCoeffb[k] * pfVector[k];
  return d;
}

// --- grid plane fit ----------------------------------------------------------------

int nGridInterpClear(int nEntries) {
  for (itr<double>& a : gs_aafInterpData) {
    a.setsize(nEntries);
    for (int i = 0; i < a.size(); ++i) a[i] = 0.0;
  }
  return 0;
}

int nGridInterpAdd(double fPos0, double fPos1, int nEntries, double* pfData) {
  if (nEntries != gs_aafInterpData[0].size()) return 1;
  const double x = fPos0, y = fPos1;
  for (int i = 0; i < nEntries; ++i) {
    const double v = pfData[i];
    gs_aafInterpData[0][i] += x * x;
    gs_aafInterpData[1][i] += x * y;
    gs_aafInterpData[2][i] += y * y;
    gs_aafInterpData[3][i] += x;
    gs_aafInterpData[4][i] += y;
    gs_aafInterpData[5][i] += 1.0;
    gs_aafInterpData[6][i] += x * v;
    gs_aafInterpData[7][i] += y * v;
    gs_aafInterpData[8][i] += v;
  }
  return 0;
}

int nGridInterpSolve(double fPos0, double fPos1, int nEntries, double* pfData) {
  for (int i = 0; i < nEntries; ++i) pfData[i] = 0.0;
  if (nEntries <= 0 || nEntries != gs_aafInterpData[0].size()) return 1;
  if (gs_aafInterpData[5][0] <= 2.0) return 1;
  for (int i = 0; i < nEntries; ++i) {
    const double dSxx = gs_aafInterpData[0][i], dSxy = gs_aafInterpData[1][i];
    const double dSyy = gs_aafInterpData[2][i], dSx = gs_aafInterpData[3][i];
    const double dSy = gs_aafInterpData[4][i], dN = gs_aafInterpData[5][i];
    const double adM[9] = {dSxx, dSxy, dSx, dSxy, dSyy, dSy, dSx, dSy, dN};
    const double adR[3] = {gs_aafInterpData[6][i], gs_aafInterpData[7][i],
                           gs_aafInterpData[8][i]};
    // Collinear points leave the plane undetermined.  Rounding rarely makes
    // the determinant exactly 0, so the scatter about the centroid is
    // tested: its smaller eigenvalue (about its determinant over its trace)
    // must stand above the rounding that the sums carry, about the epsilon
    // times the second moments, for the 3 unknowns.
    const double dCxx = dSxx - dSx * dSx / dN, dCyy = dSyy - dSy * dSy / dN;
    const double dCxy = dSxy - dSx * dSy / dN;
    const double dTrace = dCxx + dCyy;
    const double dDet2 = dCxx * dCyy - dCxy * dCxy;
    const double dNoise = 3.0 * DBL_EPSILON * (dSxx + dSyy);
    if (!(dTrace > 0.0) || !(dDet2 > dNoise * dTrace)) return 1;
    double adInv[9], adCoef[3];
    if (fInvMat3D(adM, adInv) == 0.0) return 1;
    vMulMat3DVec3D(adInv, adR, adCoef);
    pfData[i] = adCoef[0] * fPos0 + adCoef[1] * fPos1 + adCoef[2];
  }
  return 0;
}

// --- straight line and incomplete gamma ----------------------------------------

bool bLinearFit(float* x, float* y, int ndata, float* sig, bool mwt, float* a, float* b,
                float* siga, float* sigb, float* chi2, float* q) {
  if (ndata < 2) return false;
  // Without weights the sigmas come from the scatter about the line, which
  // two points leave undetermined (0 / 0).
  if (!mwt && ndata < 3) return false;
  float sx = 0.0f, sy = 0.0f, st2 = 0.0f, ss;
  float fB = 0.0f;
  if (mwt) {
    ss = 0.0f;
    for (int i = 1; i <= ndata; ++i) {
      const float wt = 1.0f / (sig[i] * sig[i]);
      ss += wt;
      sx += x[i] * wt;
      sy += y[i] * wt;
    }
  } else {
    for (int i = 1; i <= ndata; ++i) {
      sx += x[i];
      sy += y[i];
    }
    ss = static_cast<float>(ndata);
  }
  const float sxoss = sx / ss;
  if (mwt) {
    for (int i = 1; i <= ndata; ++i) {
      const float t = (x[i] - sxoss) / sig[i];
      st2 += t * t;
      fB += t * y[i] / sig[i];
    }
  } else {
    for (int i = 1; i <= ndata; ++i) {
      const float t = x[i] - sxoss;
      st2 += t * t;
      fB += t * y[i];
    }
  }
  // Every x the same: no slope can be determined.
  if (st2 == 0.0f) return false;
  fB /= st2;
  const float fA = (sy - sx * fB) / ss;
  *b = fB;
  *a = fA;
  *siga = std::sqrt((1.0f + sx * sx / (ss * st2)) / ss);
  *sigb = std::sqrt(1.0f / st2);
  float fChi2 = 0.0f;
  *q = 1.0f;
  if (!mwt) {
    for (int i = 1; i <= ndata; ++i) {
      const float d = y[i] - fA - fB * x[i];
      fChi2 += d * d;
    }
    *chi2 = fChi2;
    const float sigdat = std::sqrt(fChi2 / static_cast<float>(ndata - 2));
    *siga *= sigdat;
    *sigb *= sigdat;
  } else {
    for (int i = 1; i <= ndata; ++i) {
      const float d = (y[i] - fA - fB * x[i]) / sig[i];
      fChi2 += d * d;
    }
    *chi2 = fChi2;
    if (ndata > 2) {
      if (!gammq(0.5f * static_cast<float>(ndata - 2), 0.5f * fChi2, *q)) return false;
    }
  }
  return true;
}

namespace {
const int knItMax = 100;
const float kfEps = 3.0e-7f;
const float kfFpMin = 1.0e-30f;
}  // namespace

float gammln(float xx) {
  static const double cof[6] = {76.18009172947146,     -86.50532032941677,
                                24.01409824083091,     -1.231739572450155,
                                0.1208650973866179e-2, -0.5395239384953e-5};
  double x = xx, y = xx;
  double tmp = x + 5.5;
  tmp -= (x + 0.5) * std::log(tmp);
  double ser = 1.000000000190015;
  for (int j = 0; j <= 5; ++j) ser += cof[j] / ++y;
  return static_cast<float>(-tmp + std::log(2.5066282746310005 * ser / x));
}

bool gser(float* gamser, float a, float x, float* gln) {
  *gln = gammln(a);
  if (x <= 0.0f) {
    if (x < 0.0f) {
      vWriteLine("ERROR: x less than 0 in routine gser");
      return false;
    }
    *gamser = 0.0f;
    return true;
  }
  float ap = a;
  float sum = 1.0f / a;
  float del = sum;
  for (int n = 1; n <= knItMax; ++n) {
    ++ap;
    del *= x / ap;
    sum += del;
    if (std::fabs(del) < std::fabs(sum) * kfEps) {
      *gamser = sum * std::exp(-x + a * std::log(x) - (*gln));
      return true;
    }
  }
  vWriteLine("ERROR: a too large, ITMAX too small in routine gser");
  return false;
}

bool gcf(float* gammcf, float a, float x, float* gln) {
  *gln = gammln(a);
  float b = x + 1.0f - a;
  float c = 1.0f / kfFpMin;
  float d = 1.0f / b;
  float h = d;
  int i;
  for (i = 1; i <= knItMax; ++i) {
    const float an = -i * (i - a);
    b += 2.0f;
    d = an * d + b;
    if (std::fabs(d) < kfFpMin) d = kfFpMin;
    c = b + an / c;
    if (std::fabs(c) < kfFpMin) c = kfFpMin;
    d = 1.0f / d;
    const float del = d * c;
    h *= del;
    if (std::fabs(del - 1.0f) < kfEps) break;
  }
  if (i > knItMax) {
    vWriteLine("ERROR: a too large, ITMAX too small in gcf");
    return false;
  }
  *gammcf = std::exp(-x + a * std::log(x) - (*gln)) * h;
  return true;
}

bool gammq(float a, float x, float& fOut) {
  if (x < 0.0f || a <= 0.0f) {
    vWriteLine("\nERROR: Invalid arguments in routine gammq\n");
    return false;
  }
  float gln;
  if (x < a + 1.0f) {
    float gamser;
    if (!gser(&gamser, a, x, &gln)) return false;
    fOut = 1.0f - gamser;
  } else {
    float gammcf;
    if (!gcf(&gammcf, a, x, &gln)) return false;
    fOut = gammcf;
  }
  return true;
}
