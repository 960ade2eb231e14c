// Eigen solvers for real symmetric matrices, the closed-form 2 x 2 eigen
// decomposition, the radix-2 complex and packed real FFTs and the removal
// of flagged rows and columns from a square system.
#include "pomrixvec_linalg.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

// Finds eigenvalues and eigenvectors by two independent routes, and also holds a closed form for 2
// x 2, two FFTs and a matrix compaction. The public overloads mostly check sizes or convert types
// and pass the work to shared kernels in the unnamed namespace. The Jacobi route is one call; the
// other needs vTRED2, vTQLI and vEigsrt in that order on the same 1-based arrays, each using what
// the one before left there. nRealFFT1D runs the complex kernel at half length, and nEigen2D takes
// its eigenvalues from nSolveQuadratic. No state survives a call; results land in the caller's
// arrays.
bool bIsPowerOf2(int n) { return n > 0 && (n & (n - 1)) == 0; }

// --- Jacobi method on packed storage ---------------------------------------

// Index of element (i, j), i <= j, in packed upper-triangle storage.
inline size_t nPacked(size_t i, size_t j) { return i + j * (j + 1) / 2; }
// Packed storage has no slot of its own for the lower triangle, so the indices are ordered first:
// (2, 1) and (1, 2) both give 1 + 2 * 3 / 2 = 4.
inline size_t nPackedAny(size_t i, size_t j) {
  return i <= j ? nPacked(i, j) : nPacked(j, i);
}

// The Jacobi rotations work in double whatever the element type.  A group
// of sweeps with one threshold normally ends after a handful of sweeps; the
// cap only guards against rounding keeping an element at the threshold for
// ever.
const int knMaxSweepsPerThreshold = 1000;

// Zeroes one off-diagonal element at a time by a plane rotation, lowering the threshold in stages
// so that large elements go first. r must hold n * n values when bVectors is true and is not
// accessed otherwise.
void vJacobi(int nDim, bool bVectors, double* a, double* r) {
  const size_t n = static_cast<size_t>(nDim);
  if (bVectors) {
    for (size_t j = 0; j < n; ++j)
      for (size_t i = 0; i < n; ++i) r[i + n * j] = (i == j) ? 1.0 : 0.0;
  }
  double dSum = 0.0;
  for (size_t j = 1; j < n; ++j)
    for (size_t i = 0; i < j; ++i) dSum += a[nPacked(i, j)] * a[nPacked(i, j)];
  // The negated test also returns on a NaN sum. Getting past it implies nDim >= 2, so the division
  // of the threshold by nDim below really shrinks it.
  if (!(dSum > 0.0)) return;

  // The sum covers one triangle; the factor sqrt(2) counts the mirrored elements too and gives the
  // off-diagonal norm of the full matrix.
  const double dNorm = 1.41421356 * std::sqrt(dSum);
  const double dNormFinal = dNorm * 1.0e-6 / nDim;
  double dThr = dNorm;
  do {
    dThr /= nDim;
    bool bRotated;
    int nSweeps = 0;
    do {
      bRotated = false;
      for (size_t l = 0; l + 1 < n; ++l) {
        for (size_t m = l + 1; m < n; ++m) {
          const size_t lm = nPacked(l, m);
          if (!(std::fabs(a[lm]) >= dThr)) continue;
          bRotated = true;
          const size_t ll = nPacked(l, l);
          const size_t mm = nPacked(m, m);
          // y is the sine of twice the rotation angle. For diagonal 2, 2 and off-diagonal 1: x =
          // 0, y = -1, dSin = -0.7071, dSinCos = -0.5, which gives the new diagonal 3 and 1 and a
          // zero off-diagonal.
          double x = 0.5 * (a[ll] - a[mm]);
          double y = -a[lm] / std::sqrt(a[lm] * a[lm] + x * x);
          // Flipping the sign with x keeps the angle within 45 degrees, the smaller of the
          // possible rotations.
          if (x < 0.0) y = -y;
          const double dSin = y / std::sqrt(2.0 * (1.0 + std::sqrt(1.0 - y * y)));
          const double dSin2 = dSin * dSin;
          const double dCos = std::sqrt(1.0 - dSin2);
          const double dCos2 = dCos * dCos;
          const double dSinCos = dSin * dCos;
          for (size_t i = 0; i < n; ++i) {
            // Rows l and m are left out because their 2 x 2 block is updated after this loop from
            // its old values.
            if (i != l && i != m) {
              const size_t il = nPackedAny(i, l);
              const size_t im = nPackedAny(i, m);
              x = a[il] * dCos - a[im] * dSin;
              a[im] = a[il] * dSin + a[im] * dCos;
              a[il] = x;
            }
            if (bVectors) {
              const size_t ilr = i + n * l;
              const size_t imr = i + n * m;
              x = r[ilr] * dCos - r[imr] * dSin;
              r[imr] = r[ilr] * dSin + r[imr] * dCos;
              r[ilr] = x;
            }
          }
          // Both new diagonal values wait in x and y, since the off-diagonal update still needs
          // the old a[ll] and a[mm].
          x = 2.0 * a[lm] * dSinCos;
          y = a[ll] * dCos2 + a[mm] * dSin2 - x;
          x = a[ll] * dSin2 + a[mm] * dCos2 + x;
          a[lm] = (a[ll] - a[mm]) * dSinCos + a[lm] * (dCos2 - dSin2);
          a[ll] = y;
          a[mm] = x;
        }
      }
    } while (bRotated && ++nSweeps < knMaxSweepsPerThreshold);
  } while (dThr > dNormFinal);

  // Descending order of the eigenvalues, with their vectors.
  for (size_t i = 0; i < n; ++i) {
    const size_t ii = nPacked(i, i);
    for (size_t j = i; j < n; ++j) {
      const size_t jj = nPacked(j, j);
      if (a[ii] < a[jj]) {
        std::swap(a[ii], a[jj]);
        if (bVectors)
          for (size_t k = 0; k < n; ++k) std::swap(r[k + n * i], r[k + n * j]);
      }
    }
  }
}

// --- Householder tridiagonalisation, QL, sort (1-based) --------------------

template <typename T>
void vTred2(int n, T** a, T* d, T* e) {
  // Works from the last row up, reflecting row i so that only its element next to the diagonal
  // remains. Only the diagonal and the lower triangle are read as input; the upper part serves as
  // scratch space.
  for (int i = n; i >= 2; --i) {
    const int l = i - 1;
    T h = 0, scale = 0;
    if (l > 1) {
      for (int k = 1; k <= l; ++k) scale += std::fabs(a[i][k]);
      // The row is already zero left of the diagonal, so no reflection is needed; h stays 0 and
      // marks that for the second phase.
      if (scale == 0) {
        e[i] = a[i][l];
      } else {
        for (int k = 1; k <= l; ++k) {
          a[i][k] /= scale;
          h += a[i][k] * a[i][k];
        }
        T f = a[i][l];
        // g takes the sign opposite to f so that f - g adds magnitudes and cannot cancel. Ignoring
        // the scaling, a row (3, 4) gives g = -5, h = 25 + 20 = 45 and the vector (3, 9), whose
        // squared length is 2h.
        T g = (f >= 0 ? -std::sqrt(h) : std::sqrt(h));
        e[i] = scale * g;
        h -= f * g;
        a[i][l] = f - g;
        f = 0;
        for (int j = 1; j <= l; ++j) {
          // Column i keeps the reflection vector divided by h, which the accumulation phase
          // multiplies by later.
          a[j][i] = a[i][j] / h;
          g = 0;
          for (int k = 1; k <= j; ++k) g += a[j][k] * a[i][k];
          for (int k = j + 1; k <= l; ++k) g += a[k][j] * a[i][k];
          // The part of e not yet final holds the matrix times the vector, over h; later passes
          // overwrite it with subdiagonal values.
          e[j] = g / h;
          f += e[j] * a[i][j];
        }
        const T hh = f / (h + h);
        for (int j = 1; j <= l; ++j) {
          f = a[i][j];
          e[j] = g = e[j] - hh * f;
          // Symmetric rank-2 update of the lower triangle. e[k] for k <= j has already been
          // corrected by hh at this point, which the formula relies on.
          for (int k = 1; k <= j; ++k) a[j][k] -= (f * e[k] + g * a[i][k]);
        }
      }
    } else {
      e[i] = a[i][l];
    }
    d[i] = h;
  }
  if (n < 1) return;
  d[1] = 0;
  e[1] = 0;
  for (int i = 1; i <= n; ++i) {
    const int l = i - 1;
    // d[i] still holds h here, and 0 means there was no reflection to apply. The diagonal element
    // replaces it only afterwards.
    if (d[i] != 0) {
      for (int j = 1; j <= l; ++j) {
        T g = 0;
        for (int k = 1; k <= l; ++k) g += a[i][k] * a[k][j];
        for (int k = 1; k <= l; ++k) a[k][j] -= g * a[k][i];
      }
    }
    d[i] = a[i][i];
    a[i][i] = 1;
    // Clears the stored vector so that the leading i x i block is a proper transformation before
    // the next pass extends it.
    for (int j = 1; j <= l; ++j) a[j][i] = a[i][j] = 0;
  }
}

// A b of zero counts as positive, so in vTqli g + tSign(r, g) has magnitude of at least 1 and is
// never a zero divisor.
template <typename T>
T tSign(T a, T b) {
  return b >= 0 ? std::fabs(a) : -std::fabs(a);
}

template <typename T>
void vTqli(int n, T* d, T* e, T** z) {
  if (n < 1) return;
  // Moves the subdiagonal down by one, so that e[m] couples d[m] with d[m + 1].
  for (int i = 2; i <= n; ++i) e[i - 1] = e[i];
  e[n] = 0;
  for (int l = 1; l <= n; ++l) {
    int iter = 0;
    int m;
    do {
      // Looks for the first negligible coupling. Without one, m ends at n; m == l means d[l] has
      // separated and is final.
      for (m = l; m <= n - 1; ++m) {
        // The convergence sum is compared in the element type.
        const T dd = std::fabs(d[m]) + std::fabs(d[m + 1]);
        const T dSum = std::fabs(e[m]) + dd;
        if (dSum == dd) break;
      }
      if (m != l) {
        if (iter++ == 30) {
          std::fputs("Too many iterations in vTQLI!\n", stdout);
          std::fflush(stdout);
          return;
        }
        // Forms the shift from the 2 x 2 block at l; g then becomes d[m] minus that shift.
        T g = (d[l + 1] - d[l]) / (static_cast<T>(2) * e[l]);
        T r = std::sqrt((g * g) + static_cast<T>(1));
        g = d[m] - d[l] + e[l] / (g + tSign(r, g));
        T s = 1, c = 1, p = 0;
        for (int i = m - 1; i >= l; --i) {
          T f = s * e[i];
          const T b = c * e[i];
          // Dividing by the larger of the two keeps the ratio at most 1 in magnitude, so squaring
          // it cannot overflow.
          if (std::fabs(f) >= std::fabs(g)) {
            c = g / f;
            r = std::sqrt((c * c) + static_cast<T>(1));
            e[i + 1] = f * r;
            s = static_cast<T>(1) / r;
            c *= s;
          } else {
            s = f / g;
            r = std::sqrt((s * s) + static_cast<T>(1));
            e[i + 1] = g * r;
            c = static_cast<T>(1) / r;
            s *= c;
          }
          g = d[i + 1] - p;
          r = (d[i] - g) * s + static_cast<T>(2) * c * b;
          p = s * r;
          d[i + 1] = g + p;
          g = c * r - b;
          // The same rotation is applied to columns i and i + 1 of z, which is why z must hold the
          // vTRED2 transformation or the identity on entry.
          for (int k = 1; k <= n; ++k) {
            f = z[k][i + 1];
            z[k][i + 1] = s * z[k][i] + c * f;
            z[k][i] = c * z[k][i] - s * f;
          }
        }
        d[l] = d[l] - p;
        e[l] = g;
        e[m] = 0;
      }
    } while (m != l);
  }
}

// Selection sort, with at most one column swap per position, which matters because a swap touches
// n elements.
template <typename T>
void vEigsrtT(int n, T* d, T** v) {
  for (int i = 1; i < n; ++i) {
    int k = i;
    T p = d[i];
    for (int j = i + 1; j <= n; ++j)
      if (d[j] >= p) p = d[k = j];
    if (k != i) {
      d[k] = d[i];
      d[i] = p;
      for (int j = 1; j <= n; ++j) std::swap(v[j][i], v[j][k]);
    }
  }
}

// --- FFT -------------------------------------------------------------------

template <typename T>
void vFour1(int nSize, int nSign, T* pfData) {
  T* data = pfData - 1;  // 1-based view: data[1..2 nSize]
  const unsigned long n = static_cast<unsigned long>(nSize) << 1;
  unsigned long j = 1;
  // Bit-reversal reordering; j is a counter incremented from its top bit down. Swapping only when
  // j > i avoids undoing a swap. With nSize 4, complex values 1 and 2 change places.
  for (unsigned long i = 1; i < n; i += 2) {
    if (j > i) {
      std::swap(data[j], data[i]);
      std::swap(data[j + 1], data[i + 1]);
    }
    unsigned long m = n >> 1;
    while (m >= 2 && j > m) {
      j -= m;
      m >>= 1;
    }
    j += m;
  }
  // Each pass merges pairs of transforms of mmax / 2 complex values into ones twice as long.
  unsigned long mmax = 2;
  while (n > mmax) {
    const unsigned long istep = mmax << 1;
    const double theta = 6.28318530717959 / (nSign * static_cast<double>(mmax));
    double wtemp = std::sin(0.5 * theta);
    // wpr is cos(theta) - 1 written through the half angle, which keeps precision for small angles
    // in the recurrence for wr and wi.
    const double wpr = -2.0 * wtemp * wtemp;
    const double wpi = std::sin(theta);
    double wr = 1.0, wi = 0.0;
    for (unsigned long m = 1; m < mmax; m += 2) {
      for (unsigned long i = m; i <= n; i += istep) {
        j = i + mmax;
        const T tempr = static_cast<T>(wr * data[j] - wi * data[j + 1]);
        const T tempi = static_cast<T>(wr * data[j + 1] + wi * data[j]);
        data[j] = data[i] - tempr;
        data[j + 1] = data[i + 1] - tempi;
        data[i] += tempr;
        data[i + 1] += tempi;
      }
      wr = (wtemp = wr) * wpr - wi * wpi + wr;
      wi = wi * wpr + wtemp * wpi + wi;
    }
    mmax = istep;
  }
}

// Compacts in place going forward: the write position never passes the read position, so nothing
// is overwritten before it is read. With n = 3 and flags 0, 1, 0 elements 0, 2, 6 and 8 move to 0
// to 3.
template <typename T>
int nCompress(int n, const int* pnDelFlags, T* pfMatrix, T* pfVector) {
  if (n <= 0) return 0;
  const size_t nn = static_cast<size_t>(n);
  size_t nVec = 0, nMat = 0;
  int nKept = 0;
  for (size_t i = 0; i < nn; ++i) {
    if (pnDelFlags[i] != 0) continue;
    ++nKept;
    if (pfVector) pfVector[nVec] = pfVector[i];
    ++nVec;
    for (size_t j = 0; j < nn; ++j)
      if (pnDelFlags[j] == 0) pfMatrix[nMat++] = pfMatrix[nn * i + j];
  }
  return nKept;
}

}  // namespace

// --- Jacobi ------------------------------------------------------------------

void vEigen(int nDim, int nMode, float* pfA, float* pfR) {
  if (static_cast<void*>(pfA) == static_cast<void*>(pfR)) {
    std::fputs("WARNING in vEigen, pfA == pfR!\n", stdout);
    std::fflush(stdout);
  }
  if (nDim <= 0) return;
  const size_t n = static_cast<size_t>(nDim);
  const bool bVectors = (nMode == 0);
  std::vector<double> a(pfA, pfA + n * (n + 1) / 2);
  // Without vectors r stays empty, so the copy loop at the end does not write to pfR.
  std::vector<double> r(bVectors ? n * n : 0);
  vJacobi(nDim, bVectors, a.data(), r.data());
  for (size_t k = 0; k < a.size(); ++k) pfA[k] = static_cast<float>(a[k]);
  for (size_t k = 0; k < r.size(); ++k) pfR[k] = static_cast<float>(r[k]);
}

// Works directly in the caller's arrays, without the copies of the float overload.
void vEigen(int nDim, int nMode, double* pfA, double* pfR) {
  if (nDim <= 0) return;
  vJacobi(nDim, nMode == 0, pfA, pfR);
}

void vTRED2(int nDim, float** ppfMat, float* pfDiag, float* pfOffDiag) {
  vTred2(nDim, ppfMat, pfDiag, pfOffDiag);
}
void vTRED2(int nDim, double** ppfMat, double* pfDiag, double* pfOffDiag) {
  vTred2(nDim, ppfMat, pfDiag, pfOffDiag);
}

void vTQLI(int nDim, float* pfDiag, float* pfOffDiag, float** ppfEigenVecs) {
  vTqli(nDim, pfDiag, pfOffDiag, ppfEigenVecs);
}
void vTQLI(int nDim, double* pfDiag, double* pfOffDiag, double** ppfEigenVecs) {
  vTqli(nDim, pfDiag, pfOffDiag, ppfEigenVecs);
}

void vEigsrt(int nDim, float* pfEigval, float** ppfEigvec) {
  vEigsrtT(nDim, pfEigval, ppfEigvec);
}
void vEigsrt(int nDim, double* pfEigval, double** ppfEigvec) {
  vEigsrtT(nDim, pfEigval, ppfEigvec);
}

// --- 2 x 2 ---------------------------------------------------------------------

int nSolveQuadratic(double fA, double fB, double fC, double* pfV) {
  if (fA != 0.0) {
    // This is a quarter of the usual discriminant, because the middle coefficient is 2 fB. For x^2
    // - 6x + 5, fB = -3, D = 9 - 5 = 4 and the roots are 5 and 1.
    const double dDisc = fB * fB - fA * fC;
    if (dDisc == 0.0) {
      pfV[0] = -fB / fA;
      return 1;
    }
    if (dDisc > 0.0) {
      const double dRoot = std::sqrt(dDisc);
      pfV[0] = (dRoot - fB) / fA;
      pfV[1] = (-fB - dRoot) / fA;
      return 2;
    }
    return 0;
  }
  if (fB != 0.0) {
    // With fA zero the equation is linear, 2 fB x + fC = 0.
    pfV[0] = -0.5 * fC / fB;
    return 1;
  }
  return 0;
}

int nEigen2D(double a2x2fMat[2][2], double a2x2fEigenVec[2][2], double* a2fEigenVals) {
  // Element (row, column); the first index of the arrays is the column.
  const double m00 = a2x2fMat[0][0], m10 = a2x2fMat[0][1];
  const double m01 = a2x2fMat[1][0], m11 = a2x2fMat[1][1];

  // Characteristic polynomial x^2 - trace x + determinant; the trace is halved to suit the factor
  // 2 in nSolveQuadratic. With fA = 1 the larger root comes first.
  const int nRoots =
      nSolveQuadratic(1.0, -(m00 + m11) / 2.0, m00 * m11 - m10 * m01, a2fEigenVals);
  if (nRoots == 0) return 1;

  // Eigenvector of eigenvalue dLambda from the longer of the two rows of
  // A - dLambda I, turned by 90 degrees.
  auto vVector = [&](double dLambda, double* pdVec) {
    const double a0 = -m01, a1 = m00 - dLambda;
    const double b0 = m11 - dLambda, b1 = -m10;
    // One row can vanish although the other does not, as for a diagonal matrix, so the longer row
    // gives the reliable direction.
    if (a0 * a0 + a1 * a1 > b0 * b0 + b1 * b1) {
      pdVec[0] = a0;
      pdVec[1] = a1;
    } else {
      pdVec[0] = b0;
      pdVec[1] = b1;
    }
  };

  vVector(a2fEigenVals[0], a2x2fEigenVec[0]);
  double dMax = std::fabs(m00);
  if (std::fabs(m11) > dMax) dMax = std::fabs(m11);
  if (std::fabs(m10) > dMax) dMax = std::fabs(m10);
  if (std::fabs(m01) > dMax) dMax = std::fabs(m01);
  const double dLen = std::sqrt(a2x2fEigenVec[0][0] * a2x2fEigenVec[0][0] +
                                a2x2fEigenVec[0][1] * a2x2fEigenVec[0][1]);
  // The length is compared with the largest element, so the test does not depend on the scale of
  // the matrix.
  if (dLen / dMax < 1.0e-6) {
    // A multiple of the identity: every vector is an eigenvector.
    a2x2fEigenVec[0][0] = 1.0;
    a2x2fEigenVec[0][1] = 0.0;
    a2x2fEigenVec[1][0] = 0.0;
    a2x2fEigenVec[1][1] = 1.0;
    if (nRoots == 1) a2fEigenVals[1] = a2fEigenVals[0];
  } else {
    // A double root with a nonzero row has only one eigenvector direction: rows (1, 1) and (0, 1)
    // end here.
    if (nRoots == 1) return 1;
    vVector(a2fEigenVals[1], a2x2fEigenVec[1]);
  }
  for (int k = 0; k < 2; ++k) {
    const double d = std::sqrt(a2x2fEigenVec[k][0] * a2x2fEigenVec[k][0] +
                               a2x2fEigenVec[k][1] * a2x2fEigenVec[k][1]);
    a2x2fEigenVec[k][0] /= d;
    a2x2fEigenVec[k][1] /= d;
  }
  return 0;
}

// --- FFT -------------------------------------------------------------------------

int nFFT1D(int nSize, int nSign, float* pfData) {
  if (!bIsPowerOf2(nSize)) return 1;
  vFour1(nSize, nSign, pfData);
  return 0;
}

int nFFT1D(int nSize, int nSign, double* pfData) {
  if (!bIsPowerOf2(nSize)) return 1;
  vFour1(nSize, nSign, pfData);
  return 0;
}

int nRealFFT1D(int nSize, int nSign, double* pfData) {
  // The half-length complex transform needs at least one complex value, hence the minimum of 2.
  if (nSize < 2 || !bIsPowerOf2(nSize)) return 1;
  double* data = pfData - 1;  // 1-based view: data[1..nSize]
  const unsigned long n = static_cast<unsigned long>(nSize);
  const double c1 = 0.5;
  double c2;
  double theta = 3.141592653589793 / static_cast<double>(n >> 1);
  if (nSign == 1) {
    // Neighbouring reals are treated as one complex value; the loop below then separates the
    // spectra of the even and odd elements. The inverse does these steps in the opposite order,
    // transforming last.
    c2 = -0.5;
    vFour1(nSize / 2, 1, pfData);
  } else {
    c2 = 0.5;
    theta = -theta;
  }
  double wtemp = std::sin(0.5 * theta);
  const double wpr = -2.0 * wtemp * wtemp;
  const double wpi = std::sin(theta);
  double wr = 1.0 + wpr;
  double wi = wpi;
  const unsigned long np3 = n + 3;
  // Handles bin i together with its mirror bin. For nSize 8 the only pass pairs data[3..4] with
  // data[7..8]; the middle bin data[5..6] needs no change and is left out.
  for (unsigned long i = 2; i <= (n >> 2); ++i) {
    const unsigned long i1 = i + i - 1;
    const unsigned long i2 = 1 + i1;
    const unsigned long i3 = np3 - i2;
    const unsigned long i4 = 1 + i3;
    const double h1r = c1 * (data[i1] + data[i3]);
    const double h1i = c1 * (data[i2] - data[i4]);
    const double h2r = -c2 * (data[i2] + data[i4]);
    const double h2i = c2 * (data[i1] - data[i3]);
    data[i1] = h1r + wr * h2r - wi * h2i;
    data[i2] = h1i + wr * h2i + wi * h2r;
    data[i3] = h1r - wr * h2r + wi * h2i;
    data[i4] = -h1i + wr * h2i + wi * h2r;
    wr = (wtemp = wr) * wpr - wi * wpi + wr;
    wi = wi * wpr + wtemp * wpi + wi;
  }
  const double h1r = data[1];
  if (nSign == 1) {
    // The first and last frequencies are both real, so they share the first complex slot.
    data[1] = h1r + data[2];
    data[2] = h1r - data[2];
  } else {
    // Undoes the sum and difference of the forward branch; for example 3 and 1 were stored as 4
    // and 2, and half their sum and difference give 3 and 1 again.
    data[1] = c1 * (h1r + data[2]);
    data[2] = c1 * (h1r - data[2]);
    vFour1(nSize / 2, -1, pfData);
  }
  return 0;
}

// --- compression ---------------------------------------------------------------

int nMatrixCompress(int nNumRowsCols, const int* pnDelFlags, float* pfMatrix,
                    float* pfVector) {
  return nCompress(nNumRowsCols, pnDelFlags, pfMatrix, pfVector);
}
int nMatrixCompress(int nNumRowsCols, const int* pnDelFlags, double* pfMatrix,
                    double* pfVector) {
  return nCompress(nNumRowsCols, pnDelFlags, pfMatrix, pfVector);
}
