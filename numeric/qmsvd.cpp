// Singular value decomposition (Golub-Reinsch with Householder
// bidiagonalisation and implicit QR), back-substitution, Gauss-Jordan
// elimination with full pivoting, the 1-based allocators they use, and the
// solvers the fitting code calls with flat column-major matrices.
#include "qmsvd.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Number of elements of the index range [nl..nh]; 0 for an empty range.
size_t nRange(int nl, int nh) {
  const int64_t n = static_cast<int64_t>(nh) - nl + 1;
  return n > 0 ? static_cast<size_t>(n) : 0;
}

[[noreturn]] void vAllocFailure(const char* pcMessage) {
  std::fputs(pcMessage, stderr);
  std::fflush(stderr);
  std::exit(1);
}

// Zeroed storage for the range [nl..nh], returned as a pointer p with
// p[nl] the first element.  One element more than the range is allocated
// and the range starts at the second one, so that p itself stays inside
// the block for the usual ranges from 0 or 1.
template <typename T>
T* pAllocRange(int nl, int nh, const char* pcMessage) {
  T* pBlock = static_cast<T*>(std::calloc(nRange(nl, nh) + 1, sizeof(T)));
  if (!pBlock) vAllocFailure(pcMessage);
  return pBlock + 1 - nl;
}

template <typename T>
void vFreeRange(T* p, int nl) {
  if (p) std::free(p + nl - 1);
}

template <typename T>
T tMax(T a, T b) {
  return a > b ? a : b;
}

// Grow-only work storage of one solver overload: 1-based matrices and
// vectors of order nMatSize, released and allocated anew (of exactly the
// order needed) when a larger order is asked for; never shrunk or freed.
struct SolverWork {
  int nMatSize = 0;
  double** fMatA = nullptr;
  double** fMatV = nullptr;
  double* fVecW = nullptr;
  double* fVecB = nullptr;
  double* fVecX = nullptr;

  void vGrow(int nN) {
    if (nN <= nMatSize) return;
    if (nMatSize > 0) {
      free_matrix(fMatA, 1, nMatSize, 1, nMatSize);
      free_matrix(fMatV, 1, nMatSize, 1, nMatSize);
      free_vector(fVecW, 1, nMatSize);
      free_vector(fVecB, 1, nMatSize);
      free_vector(fVecX, 1, nMatSize);
    }
    fMatA = matrix(1, nN, 1, nN);
    fMatV = matrix(1, nN, 1, nN);
    fVecW = vectorQM(1, nN);
    fVecB = vectorQM(1, nN);
    fVecX = vectorQM(1, nN);
    nMatSize = nN;
  }
};

void vWarn(const char* pcMessage) {
  std::fputs(pcMessage, stdout);
  std::fflush(stdout);
}

template <typename T>
T tScale(int nN, int nM, T* pfA, bool bApply) {
  const size_t n = static_cast<size_t>(nN > 0 ? nN : 0) * static_cast<size_t>(nM > 0 ? nM : 0);
  double dSum = 0.0;
  for (size_t k = 0; k < n; ++k) dSum += std::fabs(static_cast<double>(pfA[k]));
  if (n == 0 || dSum == 0.0) return static_cast<T>(1);
  const double dMean = dSum / static_cast<double>(n);
  if (bApply)
    for (size_t k = 0; k < n; ++k) pfA[k] = static_cast<T>(pfA[k] / dMean);
  return static_cast<T>(1.0 / dMean);
}

// Whether dTerm is negligible beside dNorm in double precision, the
// precision the decomposition works in.
inline bool bNegligible(double dTerm, double dNorm) {
  return std::fabs(dTerm) + dNorm == dNorm;
}

// Singular values at or below this limit count as zero: nN times the
// machine epsilon of the precision the matrix was given in, relative to the
// largest singular value.  Rounding leaves the singular values of a
// rank-deficient matrix near that level instead of at an exact 0.
double dRankLimit(int nN, const double* pfW, double dEpsilon) {
  double dMax = 0.0;
  for (int k = 1; k <= nN; ++k) dMax = tMax(dMax, pfW[k]);
  return static_cast<double>(nN) * dEpsilon * dMax;
}

// True when one of the nN singular values counts as zero (an all-zero
// matrix included).
bool bRankDeficient(int nN, const double* pfW, double dEpsilon) {
  const double dLimit = dRankLimit(nN, pfW, dEpsilon);
  for (int k = 1; k <= nN; ++k)
    if (!(pfW[k] > dLimit)) return true;
  return false;
}

// Whether the determinant of an order-nN matrix (nN <= 3) from a closed
// form is small enough that the matrix may be rank-deficient by the rule
// above: |det| <= nN eps sigma_max^nN for such a matrix, sigma_max is at
// most the Frobenius norm, and the determinant's own rounding error is a few
// eps times that norm to the nN.  Such a matrix is decided by the
// decomposition.
template <typename T>
bool bDeterminantSmall(int nN, const T* pfA, double dDet, double dEpsilon) {
  double dNorm2 = 0.0;
  for (int k = 0; k < nN * nN; ++k) dNorm2 += static_cast<double>(pfA[k]) * pfA[k];
  const double dNorm = std::sqrt(dNorm2);
  double dBound = 16.0 * dEpsilon;
  for (int k = 0; k < nN; ++k) dBound *= dNorm;
  return !(std::fabs(dDet) > dBound);
}

}  // namespace

// --- allocators ----------------------------------------------------------------

double* vectorQM(int nl, int nh) {
  return pAllocRange<double>(nl, nh, "allocation failure in vectorQM()\n");
}

int* ivector(int nl, int nh) {
  return pAllocRange<int>(nl, nh, "allocation failure in ivector()\n");
}

double** matrix(int nrl, int nrh, int ncl, int nch) {
  double** m = pAllocRange<double*>(nrl, nrh, "allocation failure 1 in matrix()\n");
  const size_t nRows = nRange(nrl, nrh);
  for (size_t k = 0; k < nRows; ++k)
    m[nrl + static_cast<int>(k)] =
        pAllocRange<double>(ncl, nch, "allocation failure 2 in matrix()\n");
  return m;
}

void free_vector(double* v, int nl, int /*nh*/) { vFreeRange(v, nl); }
void free_ivector(int* v, int nl, int /*nh*/) { vFreeRange(v, nl); }

void free_matrix(double** m, int nrl, int nrh, int ncl, int /*nch*/) {
  if (!m) return;
  for (int64_t i = nrh; i >= nrl; --i) vFreeRange(m[i], ncl);
  vFreeRange(m, nrl);
}

// --- auxiliaries -----------------------------------------------------------------

double pythag(double a, double b) {
  const double absa = std::fabs(a), absb = std::fabs(b);
  if (absa > absb) {
    const double r = absb / absa;
    return absa * std::sqrt(1.0 + r * r);
  }
  if (absb == 0.0) return 0.0;
  const double r = absa / absb;
  return absb * std::sqrt(1.0 + r * r);
}

double fCopySign(double a, double b) { return b >= 0.0 ? std::fabs(a) : -std::fabs(a); }

// --- singular value decomposition ---------------------------------------------

int svdcmp(double** a, int m, int n, double* w, double** v) {
  if (m < 1 || n < 1) return 0;
  double* rv1 = vectorQM(1, n);
  double g = 0.0, scale = 0.0, anorm = 0.0;
  int l = 1;

  // Householder reduction to bidiagonal form.
  for (int i = 1; i <= n; ++i) {
    l = i + 1;
    rv1[i] = scale * g;
    g = scale = 0.0;
    double s = 0.0;
    if (i <= m) {
      for (int k = i; k <= m; ++k) scale += std::fabs(a[k][i]);
      if (scale != 0.0) {
        for (int k = i; k <= m; ++k) {
          a[k][i] /= scale;
          s += a[k][i] * a[k][i];
        }
        double f = a[i][i];
        g = -fCopySign(std::sqrt(s), f);
        const double h = f * g - s;
        a[i][i] = f - g;
        for (int j = l; j <= n; ++j) {
          s = 0.0;
          for (int k = i; k <= m; ++k) s += a[k][i] * a[k][j];
          f = s / h;
          for (int k = i; k <= m; ++k) a[k][j] += f * a[k][i];
        }
        for (int k = i; k <= m; ++k) a[k][i] *= scale;
      }
    }
    w[i] = scale * g;
    g = s = scale = 0.0;
    if (i <= m && i != n) {
      for (int k = l; k <= n; ++k) scale += std::fabs(a[i][k]);
      if (scale != 0.0) {
        for (int k = l; k <= n; ++k) {
          a[i][k] /= scale;
          s += a[i][k] * a[i][k];
        }
        const double f = a[i][l];
        g = -fCopySign(std::sqrt(s), f);
        const double h = f * g - s;
        a[i][l] = f - g;
        for (int k = l; k <= n; ++k) rv1[k] = a[i][k] / h;
        for (int j = l; j <= m; ++j) {
          s = 0.0;
          for (int k = l; k <= n; ++k) s += a[j][k] * a[i][k];
          for (int k = l; k <= n; ++k) a[j][k] += s * rv1[k];
        }
        for (int k = l; k <= n; ++k) a[i][k] *= scale;
      }
    }
    anorm = tMax(anorm, std::fabs(w[i]) + std::fabs(rv1[i]));
  }

  // Accumulation of the right-hand transformations.
  for (int i = n; i >= 1; --i) {
    if (i < n) {
      if (g != 0.0) {
        // Double division avoids a possible underflow.
        for (int j = l; j <= n; ++j) v[j][i] = (a[i][j] / a[i][l]) / g;
        for (int j = l; j <= n; ++j) {
          double s = 0.0;
          for (int k = l; k <= n; ++k) s += a[i][k] * v[k][j];
          for (int k = l; k <= n; ++k) v[k][j] += s * v[k][i];
        }
      }
      for (int j = l; j <= n; ++j) v[i][j] = v[j][i] = 0.0;
    }
    v[i][i] = 1.0;
    g = rv1[i];
    l = i;
  }

  // Accumulation of the left-hand transformations.
  for (int i = (m < n ? m : n); i >= 1; --i) {
    l = i + 1;
    g = w[i];
    for (int j = l; j <= n; ++j) a[i][j] = 0.0;
    if (g != 0.0) {
      g = 1.0 / g;
      for (int j = l; j <= n; ++j) {
        double s = 0.0;
        for (int k = l; k <= m; ++k) s += a[k][i] * a[k][j];
        const double f = (s / a[i][i]) * g;
        for (int k = i; k <= m; ++k) a[k][j] += f * a[k][i];
      }
      for (int j = i; j <= m; ++j) a[j][i] *= g;
    } else {
      for (int j = i; j <= m; ++j) a[j][i] = 0.0;
    }
    ++a[i][i];
  }

  // Diagonalisation of the bidiagonal form: loop over singular values and
  // over allowed iterations.
  for (int k = n; k >= 1; --k) {
    for (int its = 1; its <= 200; ++its) {
      bool bFlag = true;
      int nm = 0;
      for (l = k; l >= 1; --l) {
        nm = l - 1;
        // rv1[1] is always 0, so the scan stops at l = 1 at the latest
        // (also when non-finite values defeat the test).
        if (l == 1 || bNegligible(rv1[l], anorm)) {
          bFlag = false;
          break;
        }
        if (bNegligible(w[nm], anorm)) break;
      }
      if (bFlag) {
        // Cancellation of rv1[l] when w[nm] is negligible.
        double c = 0.0, s = 1.0;
        for (int i = l; i <= k; ++i) {
          const double f = s * rv1[i];
          rv1[i] = c * rv1[i];
          if (bNegligible(f, anorm)) break;
          g = w[i];
          double h = pythag(f, g);
          w[i] = h;
          h = 1.0 / h;
          c = g * h;
          s = -f * h;
          for (int j = 1; j <= m; ++j) {
            const double y = a[j][nm];
            const double z = a[j][i];
            a[j][nm] = y * c + z * s;
            a[j][i] = z * c - y * s;
          }
        }
      }
      double z = w[k];
      if (l == k) {
        // Convergence: make the singular value non-negative.
        if (z < 0.0) {
          w[k] = -z;
          for (int j = 1; j <= n; ++j) v[j][k] = -v[j][k];
        }
        break;
      }
      if (its == 200) {
        free_vector(rv1, 1, n);
        return 1;
      }
      // Shift from the bottom 2 x 2 minor.
      double x = w[l];
      nm = k - 1;
      double y = w[nm];
      g = rv1[nm];
      double h = rv1[k];
      double f = ((y - z) * (y + z) + (g - h) * (g + h)) / (2.0 * h * y);
      g = pythag(f, 1.0);
      f = ((x - z) * (x + z) + h * ((y / (f + fCopySign(g, f))) - h)) / x;
      // Next QR transformation.
      double c = 1.0, s = 1.0;
      for (int j = l; j <= nm; ++j) {
        const int i = j + 1;
        g = rv1[i];
        y = w[i];
        h = s * g;
        g = c * g;
        z = pythag(f, h);
        rv1[j] = z;
        c = f / z;
        s = h / z;
        f = x * c + g * s;
        g = g * c - x * s;
        h = y * s;
        y *= c;
        for (int jj = 1; jj <= n; ++jj) {
          x = v[jj][j];
          z = v[jj][i];
          v[jj][j] = x * c + z * s;
          v[jj][i] = z * c - x * s;
        }
        z = pythag(f, h);
        w[j] = z;
        // The rotation can be arbitrary when z is 0.
        if (z != 0.0) {
          z = 1.0 / z;
          c = f * z;
          s = h * z;
        }
        f = c * g + s * y;
        x = c * y - s * g;
        for (int jj = 1; jj <= m; ++jj) {
          y = a[jj][j];
          z = a[jj][i];
          a[jj][j] = y * c + z * s;
          a[jj][i] = z * c - y * s;
        }
      }
      rv1[l] = 0.0;
      rv1[k] = f;
      w[k] = x;
    }
  }
  free_vector(rv1, 1, n);
  return 0;
}

void svbksb(double** u, double* w, double** v, int m, int n, double* b, double* x) {
  if (n < 1) return;
  double* tmp = vectorQM(1, n);
  for (int j = 1; j <= n; ++j) {
    double s = 0.0;
    if (w[j] != 0.0) {
      for (int i = 1; i <= m; ++i) s += u[i][j] * b[i];
      s /= w[j];
    }
    tmp[j] = s;
  }
  for (int j = 1; j <= n; ++j) {
    double s = 0.0;
    for (int jj = 1; jj <= n; ++jj) s += v[j][jj] * tmp[jj];
    x[j] = s;
  }
  free_vector(tmp, 1, n);
}

// --- Gauss-Jordan ------------------------------------------------------------------

int gaussj(double** a, int n, double** b, int m) {
  if (n < 1) return 0;
  int* indxc = ivector(1, n);
  int* indxr = ivector(1, n);
  int* ipiv = ivector(1, n);
  int nStatus = 0;
  // A pivot counts as zero at n times the double epsilon relative to the
  // largest entry: rounding rarely leaves an exact 0 in a singular matrix.
  double dMaxEntry = 0.0;
  for (int j = 1; j <= n; ++j)
    for (int k = 1; k <= n; ++k) dMaxEntry = tMax(dMaxEntry, std::fabs(a[j][k]));
  const double dPivotLimit = n * DBL_EPSILON * dMaxEntry;
  for (int i = 1; i <= n && nStatus == 0; ++i) {
    double big = 0.0;
    int irow = 0, icol = 0;
    // Search for the pivot element among the rows and columns not used.
    for (int j = 1; j <= n && nStatus == 0; ++j) {
      if (ipiv[j] == 1) continue;
      for (int k = 1; k <= n; ++k) {
        if (ipiv[k] == 0) {
          if (std::fabs(a[j][k]) >= big) {
            big = std::fabs(a[j][k]);
            irow = j;
            icol = k;
          }
        } else if (ipiv[k] > 1) {
          std::fputs("Singular matrix-1 in gaussj()\n", stderr);
          nStatus = 1;
          break;
        }
      }
    }
    if (nStatus != 0) break;
    // Without a candidate (values that are not numbers) there is no pivot.
    if (icol == 0) {
      std::fprintf(stderr, "Singular matrix-2 in gaussj(): icol %d\n", icol);
      nStatus = 1;
      break;
    }
    ++ipiv[icol];
    if (irow != icol) {
      for (int l = 1; l <= n; ++l) std::swap(a[irow][l], a[icol][l]);
      for (int l = 1; l <= m; ++l) std::swap(b[irow][l], b[icol][l]);
    }
    indxr[i] = irow;
    indxc[i] = icol;
    if (!(std::fabs(a[icol][icol]) > dPivotLimit)) {
      std::fprintf(stderr, "Singular matrix-2 in gaussj(): icol %d\n", icol);
      nStatus = 1;
      break;
    }
    const double pivinv = 1.0 / a[icol][icol];
    a[icol][icol] = 1.0;
    for (int l = 1; l <= n; ++l) a[icol][l] *= pivinv;
    for (int l = 1; l <= m; ++l) b[icol][l] *= pivinv;
    for (int ll = 1; ll <= n; ++ll) {
      if (ll == icol) continue;
      const double dum = a[ll][icol];
      a[ll][icol] = 0.0;
      for (int l = 1; l <= n; ++l) a[ll][l] -= a[icol][l] * dum;
      for (int l = 1; l <= m; ++l) b[ll][l] -= b[icol][l] * dum;
    }
  }
  if (nStatus == 0) {
    // Undo the column interchanges in the reverse order.
    for (int l = n; l >= 1; --l) {
      if (indxr[l] != indxc[l])
        for (int k = 1; k <= n; ++k) std::swap(a[k][indxr[l]], a[k][indxc[l]]);
    }
  }
  std::fflush(stderr);
  free_ivector(ipiv, 1, n);
  free_ivector(indxr, 1, n);
  free_ivector(indxc, 1, n);
  return nStatus;
}

// --- solvers -----------------------------------------------------------------------

namespace {

// Decomposes s A into the work arrays (s the reciprocal mean absolute
// entry, returned in dScale); false when the decomposition does not
// converge.
template <typename T>
bool bDecompose(SolverWork& oWork, int nN, const T* pfA, double& dScale) {
  oWork.vGrow(nN);
  dScale = fScaleMatMN(nN, nN, const_cast<T*>(pfA), false);
  const size_t n = static_cast<size_t>(nN);
  for (size_t j = 0; j < n; ++j)
    for (size_t i = 0; i < n; ++i) oWork.fMatA[i + 1][j + 1] = dScale * pfA[i + n * j];
  return svdcmp(oWork.fMatA, nN, nN, oWork.fVecW, oWork.fMatV) == 0;
}

// Solves A x = b by decomposition; 1 (x untouched) when the decomposition
// does not converge or A is rank-deficient at the precision dEpsilon.
// bScaleB: b is scaled with A (x comes out directly); otherwise x is the
// solution of the scaled system times the scale.
template <typename T>
int nSolveBySvd(SolverWork& oWork, int nN, const T* pfA, T* pfX, const T* pfB,
                double dEpsilon, bool bScaleB) {
  if (nN < 1) return 1;
  double s = 1.0;
  if (!bDecompose(oWork, nN, pfA, s)) return 1;
  if (bRankDeficient(nN, oWork.fVecW, dEpsilon)) return 1;
  const size_t n = static_cast<size_t>(nN);
  for (size_t i = 0; i < n; ++i) oWork.fVecB[i + 1] = (bScaleB ? s : 1.0) * pfB[i];
  svbksb(oWork.fMatA, oWork.fVecW, oWork.fMatV, nN, nN, oWork.fVecB, oWork.fVecX);
  for (size_t i = 0; i < n; ++i)
    pfX[i] = static_cast<T>((bScaleB ? 1.0 : s) * oWork.fVecX[i + 1]);
  return 0;
}

// A^-1 = s V diag(1/w) U' by decomposition, with the optional singular
// values and vectors (double only).  1 when the decomposition does not
// converge or a singular value counts as zero at the precision dEpsilon;
// the latter writes the divide-by-0 warning when bWarn is set.
template <typename T>
int nInvertBySvd(SolverWork& oWork, int nN, const T* pfA, T* pfAInv, double* pfVecs,
                 double* pfVals, double dEpsilon, bool bWarn) {
  double s = 1.0;
  if (!bDecompose(oWork, nN, pfA, s)) return 1;
  double** U = oWork.fMatA;
  double** V = oWork.fMatV;
  double* W = oWork.fVecW;
  const size_t n = static_cast<size_t>(nN);
  for (size_t k = 0; k < n; ++k) {
    if (pfVals) pfVals[k] = W[k + 1] / s;
    if (pfVecs)
      for (size_t i = 0; i < n; ++i) pfVecs[i + n * k] = V[i + 1][k + 1];
  }
  if (bRankDeficient(nN, W, dEpsilon)) {
    if (bWarn) vWarn("WARNING in nInvMatND_svd, divide by 0 fVecW[nx]!\n");
    return 1;
  }
  for (size_t j = 0; j < n; ++j)
    for (size_t i = 0; i < n; ++i) {
      double dSum = 0.0;
      for (size_t k = 1; k <= n; ++k) dSum += V[i + 1][k] / W[k] * U[j + 1][k];
      pfAInv[i + n * j] = static_cast<T>(s * dSum);
    }
  return 0;
}

// Orders 1 to 3 by closed forms; a determinant small enough that the
// matrix may be rank-deficient is decided by the decomposition (silently,
// like the closed forms).  pfAInv is written only on success.
template <typename T>
int nInvertClosedForm(SolverWork& oWork, int nN, const T* pfA, T* pfAInv, double dEpsilon) {
  if (nN == 1) {
    if (pfA[0] == 0) return 1;
    pfAInv[0] = static_cast<T>(1) / pfA[0];
    return 0;
  }
  T afInv[9];
  const double dDet = (nN == 2) ? fInvMat2D(pfA, afInv) : fInvMat3D(pfA, afInv);
  if (dDet == 0.0) return 1;
  if (bDeterminantSmall(nN, pfA, dDet, dEpsilon))
    return nInvertBySvd(oWork, nN, pfA, pfAInv, nullptr, nullptr, dEpsilon, false);
  for (int k = 0; k < nN * nN; ++k) pfAInv[k] = afInv[k];
  return 0;
}

}  // namespace

int nSolveAxB_svd(int nN, double* fANxN, double* fXN, double* fBN) {
  static SolverWork s_oWork;
  return nSolveBySvd(s_oWork, nN, fANxN, fXN, fBN, DBL_EPSILON, true);
}

// The values are single precision, so a singular value counts as zero at
// the single-precision limit although the arithmetic is done in double.
int nSolveAxB_svd(int nN, float* fANxN, float* fXN, float* fBN) {
  static SolverWork s_oWork;
  return nSolveBySvd(s_oWork, nN, fANxN, fXN, fBN, FLT_EPSILON, false);
}

int nInvMatND_svd(int nN, double* fANxN, double* fANxNInv, double* fANxNEigenVecs,
                  double* fANEigenValues) {
  static SolverWork s_oWork;
  if (nN < 1) {
    vWarn("WARNING in nInvMATND_svd, nN is 0!\n");
    return 1;
  }
  if (!fANxNEigenVecs && !fANEigenValues && nN <= 3)
    return nInvertClosedForm(s_oWork, nN, fANxN, fANxNInv, DBL_EPSILON);
  return nInvertBySvd(s_oWork, nN, fANxN, fANxNInv, fANxNEigenVecs, fANEigenValues,
                      DBL_EPSILON, true);
}

int nInvMatND_svd(int nN, float* fANxN, float* fANxNInv) {
  static SolverWork s_oWork;
  if (nN < 1) {
    vWarn("WARNING in nInvMATND_svd, nN is 0!\n");
    return 1;
  }
  if (nN <= 3) return nInvertClosedForm(s_oWork, nN, fANxN, fANxNInv, FLT_EPSILON);
  return nInvertBySvd(s_oWork, nN, fANxN, fANxNInv, nullptr, nullptr, FLT_EPSILON, true);
}

int nSolveAxB_gauss(int nN, float* fANxN, float* fXN, float* fBN) {
  static int nMatSize = 0;
  static double** fMatA = nullptr;
  static double** fMatB = nullptr;
  if (nN < 1) return 1;
  if (nN > nMatSize) {
    if (nMatSize > 0) {
      free_matrix(fMatA, 1, nMatSize, 1, nMatSize);
      free_matrix(fMatB, 1, nMatSize, 1, 1);
    }
    fMatA = matrix(1, nN, 1, nN);
    fMatB = matrix(1, nN, 1, 1);
    nMatSize = nN;
  }
  const size_t n = static_cast<size_t>(nN);
  for (size_t j = 0; j < n; ++j)
    for (size_t i = 0; i < n; ++i) fMatA[i + 1][j + 1] = fANxN[i + n * j];
  for (size_t i = 0; i < n; ++i) fMatB[i + 1][1] = fBN[i];
  if (gaussj(fMatA, nN, fMatB, 1) != 0) return 1;
  for (size_t i = 0; i < n; ++i) fXN[i] = static_cast<float>(fMatB[i + 1][1]);
  return 0;
}

double fScaleMatMN(int nN, int nM, double* fANxN, bool bApply) {
  return tScale(nN, nM, fANxN, bApply);
}

float fScaleMatMN(int nN, int nM, float* fANxN, bool bApply) {
  return tScale(nN, nM, fANxN, bApply);
}

int bCheck_matrix(double** m, int nrl, int nrh, int ncl, int /*nch*/) {
  for (int64_t i = nrh; i >= nrl; --i) {
    // A row has no storage when its pointer is null or, advanced to the
    // first column, points nowhere.
    const bool bNull =
        !m || !m[i] ||
        reinterpret_cast<uintptr_t>(m[i]) + static_cast<uintptr_t>(static_cast<intptr_t>(ncl)) *
                    sizeof(double) ==
            0;
    if (bNull) {
      std::fputs("NULL pointer found in a scratch matrix.", stdout);
      std::fflush(stdout);
      return 1;
    }
  }
  return 0;
}

int test_svd(int nDim) {
  const size_t n = static_cast<size_t>(nDim > 0 ? nDim : 0);
  std::vector<float> afA(n * n), afB(n), afX(n), afAx(n);
  for (float& f : afA) f = static_cast<float>(rand() % 20 + 1000);
  for (size_t i = 0; i < n; ++i) afB[i] = static_cast<float>(i + 3);

  std::printf("\n----Initial B Vector----\n");
  for (size_t i = 0; i < n; ++i) std::printf("%f ", afB[i]);

  auto vReport = [&](const char* pcTitle) {
    vMulMatNDVecND(nDim, afA.data(), afX.data(), afAx.data());
    std::printf("%s\n", pcTitle);
    float fResid = 0.0f;
    for (size_t i = 0; i < n; ++i) {
      std::printf("%f ", afAx[i]);
      fResid += std::fabs(afAx[i] - afB[i]);
    }
    std::printf("\nResid: %g\n", fResid);
  };
  nSolveAxB_svd(nDim, afA.data(), afX.data(), afB.data());
  vReport("\n----Solution B Vector (SVD)----");
  nSolveAxB_gauss(nDim, afA.data(), afX.data(), afB.data());
  vReport("\n----Solution B Vector (GAUSS)----");
  std::fflush(stdout);
  return 0;
}
