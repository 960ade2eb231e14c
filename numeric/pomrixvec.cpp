// Vector and matrix kernels.  Every kernel is written once as a template
// over the element type; sums and products are formed in double and rounded
// to the element type when stored.
#include "pomrixvec.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <utility>
#include <vector>

namespace {

// True when the byte ranges [pa, pa + na) and [pb, pb + nb) overlap.
bool bOverlaps(const void* pa, size_t na, const void* pb, size_t nb) {
  // The ranges are half-open, so blocks that merely touch do not overlap: 36 bytes at 100 and a
  // block at 136 are separate. The comparison uses integers because ordering pointers into
  // different arrays is not defined by the language.
  if (na == 0 || nb == 0) return false;
  const uintptr_t a = reinterpret_cast<uintptr_t>(pa);
  const uintptr_t b = reinterpret_cast<uintptr_t>(pb);
  return a < b + nb && b < a + na;
}

// Negative dimensions count as 0. Working in size_t keeps products such as 50000 x 50000 from
// overflowing int.
size_t nCount(int nDim) { return nDim > 0 ? static_cast<size_t>(nDim) : 0; }

// The cast of the first factor makes the whole product double. For two float elements that product
// is exact, so only the additions round.
template <typename A, typename B>
double dDot3(const A* a, const B* b) {
  double d = static_cast<double>(a[0]) * b[0];
  d += static_cast<double>(a[1]) * b[1];
  d += static_cast<double>(a[2]) * b[2];
  return d;
}

// Gives 0 when nDim is 0 or negative.
template <typename T>
double dDotN(int nDim, const T* a, const T* b) {
  double d = 0.0;
  for (int i = 0; i < nDim; ++i) d += static_cast<double>(a[i]) * b[i];
  return d;
}

// The six inputs are read before anything is stored, so c may be a or b.
template <typename T>
void vCross(const T* a, const T* b, T* c) {
  const double a0 = a[0], a1 = a[1], a2 = a[2];
  const double b0 = b[0], b1 = b[1], b2 = b[2];
  c[0] = static_cast<T>(a1 * b2 - a2 * b1);
  c[1] = static_cast<T>(a2 * b0 - a0 * b2);
  c[2] = static_cast<T>(a0 * b1 - a1 * b0);
}

// C (nM x nK) = A (nM x nN) B (nN x nK), all column-major.  C may be the same
// storage as A or B: the product is then formed in a temporary.
template <typename T>
void vMulMK(int nM, int nN, int nK, const T* A, const T* B, T* C) {
  // Without rows or columns C has no elements to write. An inner dimension nN of 0 is different:
  // it goes on, each sum is empty, and C is filled with zeros.
  if (nM <= 0 || nK <= 0) return;
  const size_t nC = nCount(nM) * nCount(nK);
  const size_t nA = nCount(nM) * nCount(nN);
  const size_t nB = nCount(nN) * nCount(nK);
  std::vector<T> oTemp;
  T* pOut = C;
  // Partial overlap counts too, since storing one element of C would change inputs that later sums
  // still read. The temporary is allocated only in that case.
  if (bOverlaps(C, nC * sizeof(T), A, nA * sizeof(T)) ||
      bOverlaps(C, nC * sizeof(T), B, nB * sizeof(T))) {
    oTemp.resize(nC);
    pOut = oTemp.data();
  }
  for (int j = 0; j < nK; ++j) {
    for (int i = 0; i < nM; ++i) {
      double d = 0.0;
      for (int k = 0; k < nN; ++k)
        d += static_cast<double>(A[i + static_cast<size_t>(nM) * k]) *
             B[k + static_cast<size_t>(nN) * j];
      pOut[i + static_cast<size_t>(nM) * j] = static_cast<T>(d);
    }
  }
  if (pOut != C) std::memcpy(C, pOut, nC * sizeof(T));
}

// The 3 x 3 product goes through a small local array each time, so C may share storage with A or B
// without an overlap test or an allocation.
template <typename T>
void vMul33(const T* A, const T* B, T* C) {
  double adTemp[9];
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) {
      double d = 0.0;
      for (int k = 0; k < 3; ++k) d += static_cast<double>(A[i + 3 * k]) * B[k + 3 * j];
      adTemp[i + 3 * j] = d;
    }
  for (int n = 0; n < 9; ++n) C[n] = static_cast<T>(adTemp[n]);
}

// As in vMul33, the result is completed before it is stored, so w may be v or part of M.
template <typename T>
void vMul3Vec(const T* M, const T* v, T* w) {
  double adTemp[3];
  for (int i = 0; i < 3; ++i) {
    double d = 0.0;
    for (int k = 0; k < 3; ++k) d += static_cast<double>(M[i + 3 * k]) * v[k];
    adTemp[i] = d;
  }
  for (int i = 0; i < 3; ++i) w[i] = static_cast<T>(adTemp[i]);
}

template <typename T>
void vMulNVec(int nDim, const T* M, const T* v, T* w) {
  if (nDim <= 0) return;
  const size_t n = nCount(nDim);
  std::vector<T> oTemp;
  T* pOut = w;
  // w may be the vector itself or lie inside the matrix, for instance one of its columns; either
  // case needs the temporary.
  if (bOverlaps(w, n * sizeof(T), v, n * sizeof(T)) ||
      bOverlaps(w, n * sizeof(T), M, n * n * sizeof(T))) {
    oTemp.resize(n);
    pOut = oTemp.data();
  }
  for (size_t i = 0; i < n; ++i) {
    double d = 0.0;
    for (size_t k = 0; k < n; ++k) d += static_cast<double>(M[i + n * k]) * v[k];
    pOut[i] = static_cast<T>(d);
  }
  if (pOut != w) std::memcpy(w, pOut, n * sizeof(T));
}

// Identical pointers need no work. Otherwise the copy runs forward one element at a time, so pOut
// must not begin inside the part of pIn still to be read.
template <typename S, typename D>
void vCopyN(int nDim, const S* pIn, D* pOut) {
  if (static_cast<const void*>(pIn) == static_cast<const void*>(pOut)) return;
  for (int i = 0; i < nDim; ++i) pOut[i] = static_cast<D>(pIn[i]);
}

// Swaps each element above the diagonal with its mirror below. The inner loop stops at i < j
// because running over the full square would swap every pair back.
template <typename T>
void vTranSquare(int nDim, T* M) {
  const size_t n = nCount(nDim);
  for (size_t j = 1; j < n; ++j)
    for (size_t i = 0; i < j; ++i) std::swap(M[i + n * j], M[j + n * i]);
}

// A is nDimM x nDimN and B becomes nDimN x nDimM, both column-major. For 2 x 3, element (1,0) at
// A[1] goes to B[3], position (0,1) of the result.
template <typename T>
void vTranMN(int nDimM, int nDimN, const T* A, T* B) {
  if (nDimM <= 0 || nDimN <= 0) return;
  const size_t m = nCount(nDimM), n = nCount(nDimN);
  if (bOverlaps(A, m * n * sizeof(T), B, m * n * sizeof(T))) {
    // Only a square matrix on its own storage can be handled by pairwise swaps. In any other
    // overlap an element's new place can hold one not yet moved, so the input is copied first.
    if (A == B && m == n) {
      vTranSquare(nDimM, B);
      return;
    }
    std::vector<T> oCopy(A, A + m * n);
    for (size_t j = 0; j < n; ++j)
      for (size_t i = 0; i < m; ++i) B[j + n * i] = oCopy[i + m * j];
    return;
  }
  for (size_t j = 0; j < n; ++j)
    for (size_t i = 0; i < m; ++i) B[j + n * i] = A[i + m * j];
}

// Scales v to unit length and returns the length it had: (3, 0, 4) becomes (0.6, 0, 0.8) and 5 is
// returned. For a zero vector the test fails, v is left unchanged and 0 is returned, so callers
// can detect it.
template <typename T>
T tNormVec3(T* v) {
  const double s = dDot3(v, v);
  if (s > 0.0) {
    const double dLen = std::sqrt(s);
    const double dRecip = 1.0 / dLen;
    for (int i = 0; i < 3; ++i) v[i] = static_cast<T>(v[i] * dRecip);
    return static_cast<T>(dLen);
  }
  return static_cast<T>(s);
}

void vNormVec3Double(double* v) {
  const double s = dDot3(v, v);
  if (s > 0.0) {
    const double dRecip = 1.0 / std::sqrt(s);
    for (int i = 0; i < 3; ++i) v[i] *= dRecip;
  }
}

// Makes the columns orthonormal in order: column 0 keeps its direction, column 1 loses its part
// along column 0, and column 2 its parts along both. The order matters, since the errors of the
// matrix are pushed into the later columns.
template <typename T>
void vGramSchmidt(T* M) {
  double c[9];
  for (int n = 0; n < 9; ++n) c[n] = M[n];
  double* c0 = c;
  double* c1 = c + 3;
  double* c2 = c + 6;
  vNormVec3Double(c0);
  double d = dDot3(c0, c1);
  for (int i = 0; i < 3; ++i) c1[i] -= d * c0[i];
  vNormVec3Double(c1);
  // Each projection is taken from the column as already reduced, and c0 and c1 must be of unit
  // length by now, because the subtraction does not divide by their squared length.
  d = dDot3(c0, c2);
  for (int i = 0; i < 3; ++i) c2[i] -= d * c0[i];
  d = dDot3(c1, c2);
  for (int i = 0; i < 3; ++i) c2[i] -= d * c1[i];
  vNormVec3Double(c2);
  for (int n = 0; n < 9; ++n) M[n] = static_cast<T>(c[n]);
}

// Returns the determinant and, when it is usable and out is not null, writes the inverse. Elements
// are column-major, so m1 is (1,0) and m2 is (0,1). {2, 0, 1, 4} has determinant 8 and inverse
// {0.5, 0, -0.125, 0.25}. The input is read first, so out may be m.
template <typename T>
double dInv2(const T* m, T* out) {
  const double m0 = m[0], m1 = m[1], m2 = m[2], m3 = m[3];
  const double det = m0 * m3 - m1 * m2;
  // A matrix holding NaN or infinities has no inverse; report it as singular
  // so that callers testing the determinant for 0 see the failure.
  if (!std::isfinite(det)) return 0.0;
  if (det != 0.0 && static_cast<T>(det) != 0 && out != nullptr) {
    const double r[4] = {m3 / det, -m1 / det, -m2 / det, m0 / det};
    for (int n = 0; n < 4; ++n) out[n] = static_cast<T>(r[n]);
  }
  return det;
}

// Same contract as dInv2: a null out asks for the determinant alone, a singular matrix leaves out
// untouched, and out may be m because the elements are copied first.
template <typename T>
double dInv3(const T* m, T* out) {
  double a[3][3];  // a[i][j] = element (i, j)
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) a[i][j] = m[i + 3 * j];
  const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                     a[1][0] * (a[0][1] * a[2][2] - a[2][1] * a[0][2]) +
                     a[2][0] * (a[0][1] * a[1][2] - a[1][1] * a[0][2]);
  // A matrix holding NaN or infinities has no inverse (see dInv2).
  if (!std::isfinite(det)) return 0.0;
  // The rounded determinant is what the caller tests, so a float overload
  // whose determinant rounds to 0 leaves the output untouched too.
  if (det != 0.0 && static_cast<T>(det) != 0 && out != nullptr) {
    double r[9];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        // Inverse (i, j) is the cofactor of a(j, i) over the determinant.
        const int r1 = (j + 1) % 3, r2 = (j + 2) % 3;
        // Taking the next two indices cyclically builds the cofactor sign into the difference, so
        // no separate (-1)^(i+j) is needed. For i = 0, j = 1 it gives a21 a02 - a22 a01, the minor
        // already negated.
        const int c1 = (i + 1) % 3, c2 = (i + 2) % 3;
        const double dCof = a[r1][c1] * a[r2][c2] - a[r1][c2] * a[r2][c1];
        r[i + 3 * j] = dCof / det;
      }
    for (int n = 0; n < 9; ++n) out[n] = static_cast<T>(r[n]);
  }
  return det;
}

// Gauss-Jordan elimination with full pivoting on a double work copy.
template <typename T>
T tInvN(int nDim, const T* pIn, T* pOut) {
  // W is replaced step by step by the inverse, so no second matrix is carried along. pOut is
  // written only after success, which lets it be pIn and leaves it untouched for a singular
  // matrix. A dimension of 0 or less succeeds and writes nothing.
  const size_t n = nCount(nDim);
  std::vector<double> W(n * n);
  bool bSingular = false;
  for (size_t k = 0; k < n * n; ++k) {
    W[k] = pIn[k];
    // NaN or infinities leave no inverse: reported as singular.
    if (!std::isfinite(W[k])) bSingular = true;
  }
  // ipiv[c] becomes 1 once column c has supplied a pivot. indxr and indxc record, for each pass,
  // the row and column where the pivot was found; the final column swaps need them.
  std::vector<int> ipiv(n, 0), indxr(n, 0), indxc(n, 0);
  auto at = [&W, n](size_t r, size_t c) -> double& { return W[r + n * c]; };
  for (size_t i = 0; i < n && !bSingular; ++i) {
    // Starting from 0 and comparing with >= means that a remaining block of zeros still yields a
    // candidate. Its zero pivot is then reported as singular below.
    double dBig = 0.0;
    long nRow = -1, nCol = -1;
    for (size_t j = 0; j < n && !bSingular; ++j) {
      if (ipiv[j] == 1) continue;
      for (size_t k = 0; k < n; ++k) {
        if (ipiv[k] == 0) {
          const double dMag = std::fabs(at(j, k));
          if (dMag >= dBig) {
            dBig = dMag;
            nRow = static_cast<long>(j);
            nCol = static_cast<long>(k);
          }
        } else if (ipiv[k] > 1) {
          bSingular = true;
          break;
        }
      }
    }
    // No candidate at all means every remaining element is NaN.
    if (bSingular || nCol < 0) {
      bSingular = true;
      break;
    }
    const size_t row = static_cast<size_t>(nRow), col = static_cast<size_t>(nCol);
    ++ipiv[col];
    // Moves the pivot onto the diagonal at (col, col). From here on row col is the finished one,
    // which is why the search can skip rows by the same ipiv index as columns.
    if (row != col)
      for (size_t c = 0; c < n; ++c) std::swap(at(row, c), at(col, c));
    indxr[i] = static_cast<int>(row);
    indxc[i] = static_cast<int>(col);
    if (at(col, col) == 0.0) {
      bSingular = true;
      break;
    }
    const double dPivInv = 1.0 / at(col, col);
    // The pivot's slot is set to 1 before the scaling so that it ends as 1 / pivot, the entry the
    // inverse needs there. dPivInv must be taken before this line overwrites the pivot.
    at(col, col) = 1.0;
    for (size_t c = 0; c < n; ++c) at(col, c) *= dPivInv;
    for (size_t r = 0; r < n; ++r) {
      if (r == col) continue;
      // The factor is saved and its slot cleared first, so the subtraction leaves -d / pivot
      // there: the inverse's column grows in the place of the eliminated one.
      const double d = at(r, col);
      at(r, col) = 0.0;
      for (size_t c = 0; c < n; ++c) at(r, c) -= at(col, c) * d;
    }
  }
  // An elimination that overflowed leaves no usable inverse either.
  for (size_t k = 0; k < n * n && !bSingular; ++k)
    if (!std::isfinite(W[k])) bSingular = true;
  if (bSingular) {
    std::cout << "Singular matrix" << std::endl;
    return 0;
  }
  // Row swaps on the input appear as column swaps in the inverse and are undone last to first. For
  // rows (0,2) and (1,0), the first pivot 2 at (0,1) swaps the rows; elimination leaves (1,0) and
  // (0,0.5), and swapping columns 0 and 1 gives the inverse (0,1) and (0.5,0).
  for (size_t l = n; l-- > 0;) {
    if (indxr[l] != indxc[l]) {
      const size_t c1 = static_cast<size_t>(indxr[l]), c2 = static_cast<size_t>(indxc[l]);
      for (size_t r = 0; r < n; ++r) std::swap(at(r, c1), at(r, c2));
    }
  }
  for (size_t k = 0; k < n * n; ++k) pOut[k] = static_cast<T>(W[k]);
  return 1;
}

// Fills the columns of B with a, a vector u perpendicular to a, and a x u. The columns are
// mutually perpendicular but not normalised. The input is read before B is written, so a may be
// the first column of B.
template <typename T>
void vBasis(const T* a, T* B) {
  int l = 0;
  for (int i = 0; i < 3; ++i)
    if (a[i] > a[l]) l = i;
  // l and s index the largest and smallest component by signed value. Starting s at 1 and l at 0
  // keeps them different when the components are equal, so o = 3 - l - s is the remaining index.
  int s = 1;
  for (int i = 0; i < 3; ++i)
    if (a[i] < a[s]) s = i;
  const int o = 3 - l - s;
  const T a0 = a[0], a1 = a[1], a2 = a[2];
  T u[3];
  // a . u = a[s] a[l] - a[l] a[s] = 0. u vanishes only when the largest and smallest components
  // are both 0, that is for a zero vector. For a = (0,0,1), u is (0,1,0) and the third column is
  // (-1,0,0).
  u[s] = a[l];
  u[l] = -a[s];
  u[o] = 0;
  B[0] = a0;
  B[1] = a1;
  B[2] = a2;
  B[3] = u[0];
  B[4] = u[1];
  B[5] = u[2];
  const T av[3] = {a0, a1, a2};
  vCross(av, u, B + 6);
}

template <typename T>
void vAffine(int n0Start, int n0End, int n1Start, int n1End, int n2Start, int n2End,
             const T* M, const T* t, T* pResult) {
  // The ranges include both ends, and an empty one writes nothing. pResult needs three elements
  // for each point, with coordinate 0 running fastest. With an identity matrix, no shift and
  // ranges 0..1, 0..0, 0..0 the output is 1, 1, 1, 2, 1, 1.
  if (n0Start > n0End || n1Start > n1End || n2Start > n2End) return;
  // Running sums: start from M times the start coordinates (index plus one)
  // and add a column of M each time its coordinate advances.
  double adZ[3];
  for (int i = 0; i < 3; ++i)
    adZ[i] = static_cast<double>(t[i]) + static_cast<double>(M[i]) * (n0Start + 1.0) +
             static_cast<double>(M[i + 3]) * (n1Start + 1.0) +
             static_cast<double>(M[i + 6]) * (n2Start + 1.0);
  size_t nOut = 0;
  for (int z = n2Start; z <= n2End; ++z) {
    // Each row starts from the saved sum of its plane, and each point run from that of its row, so
    // the steps taken along an inner coordinate need not be subtracted again.
    double adY[3] = {adZ[0], adZ[1], adZ[2]};
    for (int y = n1Start; y <= n1End; ++y) {
      double adX[3] = {adY[0], adY[1], adY[2]};
      for (int x = n0Start; x <= n0End; ++x) {
        for (int i = 0; i < 3; ++i) {
          pResult[nOut++] = static_cast<T>(adX[i]);
          adX[i] += M[i];
        }
      }
      for (int i = 0; i < 3; ++i) adY[i] += M[i + 3];
    }
    for (int i = 0; i < 3; ++i) adZ[i] += M[i + 6];
  }
}

template <typename T>
void vListV(const T* v) {
  std::cout << "Vector is: " << v[0] << ", " << v[1] << ", " << v[2] << std::endl;
}

// Prints in storage order: each output line is one column of the matrix, with j as the column
// index and nDim0 elements on the line.
template <typename T>
void vListMN(int nDim0, int nDim1, const T* m, bool bTrailingLine) {
  std::cout << "Matrix is:" << std::endl;
  size_t nAt = 0;
  for (int j = 0; j < nDim1; ++j) {
    std::cout << "[" << j << "][*]: ";
    for (int i = 0; i < nDim0; ++i) {
      if (i > 0) std::cout << ", ";
      std::cout << m[nAt++];
    }
    std::cout << std::endl;
  }
  if (bTrailingLine) std::cout << std::endl;
}

// Process-wide conversion slots.
const int kNumSlots = 5;
// Upper limit on nDim for pfCastND, since the slots are fixed arrays.
const int kSlotSizeND = 10;
// The pfCast functions return pointers into these arrays. A result holds until the next call with
// the same function, result type and slot number, so conversions needed at the same time must use
// different slots.
float s_a5x3fCast3D[kNumSlots][3];
float s_a5x10fCastND[kNumSlots][kSlotSizeND];
double s_a5x3dCast3D[kNumSlots][3];
double s_a5x10dCastND[kNumSlots][kSlotSizeND];

// Only a notice: the kernels form the product in a temporary, so the result is still right when
// the vectors coincide. The double overloads of the matrix-vector products call it.
void vWarnSameVector(const char* pcWhere) {
  std::cout << "WARNING in " << pcWhere << ", pfVec1 == pfVec2!\n" << std::flush;
}

}  // namespace

// --- dot and cross products, lengths ---------------------------------------

float fDot3D(const float* fVec1, const float* fVec2) {
  return static_cast<float>(dDot3(fVec1, fVec2));
}
double fDot3D(const double* fVec1, const double* fVec2) { return dDot3(fVec1, fVec2); }
// Mixed arguments are multiplied in double, but the result is rounded to float.
float fDot3D(const double* fVec1, const float* fVec2) {
  return static_cast<float>(dDot3(fVec1, fVec2));
}
float fDot3D(const float* fVec1, const double* fVec2) {
  return static_cast<float>(dDot3(fVec1, fVec2));
}

float fDotND(int nDim, const float* fVec1, const float* fVec2) {
  return static_cast<float>(dDotN(nDim, fVec1, fVec2));
}
double fDotND(int nDim, const double* fVec1, const double* fVec2) {
  return dDotN(nDim, fVec1, fVec2);
}

void vCross3D(const float* fVec1, const float* fVec2, float* fResult) {
  vCross(fVec1, fVec2, fResult);
}
void vCross3D(const double* fVec1, const double* fVec2, double* fResult) {
  vCross(fVec1, fVec2, fResult);
}

// The squares are summed in double, so a float component such as 1e30, whose square is beyond the
// float range, still gives its length.
float fLenVec3D(const float* fVec) { return static_cast<float>(std::sqrt(dDot3(fVec, fVec))); }
double fLenVec3D(const double* fVec) { return std::sqrt(dDot3(fVec, fVec)); }
float fLenVecND(int nDim, const float* pfVec) {
  return static_cast<float>(std::sqrt(dDotN(nDim, pfVec, pfVec)));
}
double fLenVecND(int nDim, const double* pfVec) {
  return std::sqrt(dDotN(nDim, pfVec, pfVec));
}

float fNormVec3D(float* fVec) { return tNormVec3(fVec); }
double fNormVec3D(double* fVec) { return tNormVec3(fVec); }

void vNormMat3D(tMat3DRef<float> a3x3fMat) { vGramSchmidt(a3x3fMat.p()); }
void vNormMat3D(tMat3DRef<double> a3x3fMat) { vGramSchmidt(a3x3fMat.p()); }

// --- products ---------------------------------------------------------------

void vMulMat3DMat3D(tMat3DRef<const float> fMat1, tMat3DRef<const float> fMat2,
                    tMat3DRef<float> fMat3) {
  vMul33(fMat1.p(), fMat2.p(), fMat3.p());
}
void vMulMat3DMat3D(tMat3DRef<const double> fMat1, tMat3DRef<const double> fMat2,
                    tMat3DRef<double> fMat3) {
  vMul33(fMat1.p(), fMat2.p(), fMat3.p());
}

void vMulMatNDMatND(int nDim, const float* pfMat1, const float* pfMat2, float* pfMat3) {
  vMulMK(nDim, nDim, nDim, pfMat1, pfMat2, pfMat3);
}
void vMulMatNDMatND(int nDim, const double* pfMat1, const double* pfMat2, double* pfMat3) {
  vMulMK(nDim, nDim, nDim, pfMat1, pfMat2, pfMat3);
}

void vMulMatMDNDMatMDKD(int nDimM, int nDimN, int nDimK, const float* pfMat1,
                        const float* pfMat2, float* pfMat3) {
  vMulMK(nDimM, nDimN, nDimK, pfMat1, pfMat2, pfMat3);
}
void vMulMatMDNDMatMDKD(int nDimM, int nDimN, int nDimK, const double* pfMat1,
                        const double* pfMat2, double* pfMat3) {
  vMulMK(nDimM, nDimN, nDimK, pfMat1, pfMat2, pfMat3);
}

void vMulMat3DVec3D(tMat3DRef<const float> fMat, const float* pfVec1, float* pfVec2) {
  vMul3Vec(fMat.p(), pfVec1, pfVec2);
}
void vMulMat3DVec3D(tMat3DRef<const double> fMat, const double* pfVec1, double* pfVec2) {
  if (pfVec1 == pfVec2) vWarnSameVector("vMulMat3DVec3D");
  vMul3Vec(fMat.p(), pfVec1, pfVec2);
}

void vMulMatNDVecND(int nDim, const float* pfMat, const float* pfVec1, float* pfVec2) {
  vMulNVec(nDim, pfMat, pfVec1, pfVec2);
}
void vMulMatNDVecND(int nDim, const double* pfMat, const double* pfVec1, double* pfVec2) {
  if (pfVec1 == pfVec2) vWarnSameVector("vMulMatNDVecND");
  vMulNVec(nDim, pfMat, pfVec1, pfVec2);
}

// Element n of the result depends on element n of the input alone, so both arguments may be the
// same matrix. The same holds for the vector scalings and sums below.
void vMulMat3DScalar(tMat3DRef<const float> fMat1, float fScalar, tMat3DRef<float> fMat2) {
  for (int n = 0; n < 9; ++n)
    fMat2[n] = static_cast<float>(static_cast<double>(fMat1[n]) * fScalar);
}
void vMulMat3DScalar(tMat3DRef<const double> fMat1, double fScalar,
                     tMat3DRef<double> fMat2) {
  for (int n = 0; n < 9; ++n) fMat2[n] = fMat1[n] * fScalar;
}

void vMulVec3DScalar(const float* fVec1, float fScalar, float* fVec2) {
  for (int i = 0; i < 3; ++i)
    fVec2[i] = static_cast<float>(static_cast<double>(fVec1[i]) * fScalar);
}
void vMulVec3DScalar(const double* fVec1, double fScalar, double* fVec2) {
  for (int i = 0; i < 3; ++i) fVec2[i] = fVec1[i] * fScalar;
}
void vMulVecNDScalar(int nDim, const float* pfVec1, float fScalar, float* pfVec2) {
  for (int i = 0; i < nDim; ++i)
    pfVec2[i] = static_cast<float>(static_cast<double>(pfVec1[i]) * fScalar);
}
void vMulVecNDScalar(int nDim, const double* pfVec1, double fScalar, double* pfVec2) {
  for (int i = 0; i < nDim; ++i) pfVec2[i] = pfVec1[i] * fScalar;
}

// --- sums, differences ------------------------------------------------------

void vAddVec3DVec3D(const float* fVec1, const float* fVec2, float* fVec3) {
  for (int i = 0; i < 3; ++i)
    fVec3[i] = static_cast<float>(static_cast<double>(fVec1[i]) + fVec2[i]);
}
void vAddVec3DVec3D(const double* fVec1, const double* fVec2, double* fVec3) {
  for (int i = 0; i < 3; ++i) fVec3[i] = fVec1[i] + fVec2[i];
}
void vAddVecNDVecND(int nDim, const float* pfVec1, const float* pfVec2, float* pfVec3) {
  for (int i = 0; i < nDim; ++i)
    pfVec3[i] = static_cast<float>(static_cast<double>(pfVec1[i]) + pfVec2[i]);
}
void vAddVecNDVecND(int nDim, const double* pfVec1, const double* pfVec2, double* pfVec3) {
  for (int i = 0; i < nDim; ++i) pfVec3[i] = pfVec1[i] + pfVec2[i];
}

void vSubVec3DVec3D(const float* fVec1, const float* fVec2, float* fVec3) {
  for (int i = 0; i < 3; ++i)
    fVec3[i] = static_cast<float>(static_cast<double>(fVec1[i]) - fVec2[i]);
}
void vSubVec3DVec3D(const double* fVec1, const double* fVec2, double* fVec3) {
  for (int i = 0; i < 3; ++i) fVec3[i] = fVec1[i] - fVec2[i];
}
void vSubVecNDVecND(int nDim, const float* pfVec1, const float* pfVec2, float* pfVec3) {
  for (int i = 0; i < nDim; ++i)
    pfVec3[i] = static_cast<float>(static_cast<double>(pfVec1[i]) - pfVec2[i]);
}
void vSubVecNDVecND(int nDim, const double* pfVec1, const double* pfVec2, double* pfVec3) {
  for (int i = 0; i < nDim; ++i) pfVec3[i] = pfVec1[i] - pfVec2[i];
}

// --- transposes, copies, builders -------------------------------------------

void vTranMat3D(tMat3DRef<float> fMat) { vTranSquare(3, fMat.p()); }
void vTranMat3D(tMat3DRef<double> fMat) { vTranSquare(3, fMat.p()); }
void vTranMatND(int nDim, float* pfMat) { vTranSquare(nDim, pfMat); }
void vTranMatND(int nDim, double* pfMat) { vTranSquare(nDim, pfMat); }

void vTranMatMDND(int nDimM, int nDimN, const float* pfMat1, float* pfMat2) {
  vTranMN(nDimM, nDimN, pfMat1, pfMat2);
}
void vTranMatMDND(int nDimM, int nDimN, const double* pfMat1, double* pfMat2) {
  vTranMN(nDimM, nDimN, pfMat1, pfMat2);
}

void vCopyMat3D(tMat3DRef<const float> pfMat1, tMat3DRef<float> pfMat2) {
  vCopyN(9, pfMat1.p(), pfMat2.p());
}
void vCopyMat3D(tMat3DRef<const double> pfMat1, tMat3DRef<double> pfMat2) {
  vCopyN(9, pfMat1.p(), pfMat2.p());
}
void vCopyMat3D(tMat3DRef<const float> pfMat1, tMat3DRef<double> pfMat2) {
  vCopyN(9, pfMat1.p(), pfMat2.p());
}
void vCopyMat3D(tMat3DRef<const double> pfMat1, tMat3DRef<float> pfMat2) {
  vCopyN(9, pfMat1.p(), pfMat2.p());
}
void vCopyMat3D(tMat3DRef<const int> pnMat1, tMat3DRef<int> pnMat2) {
  vCopyN(9, pnMat1.p(), pnMat2.p());
}
void vCopyMat3D(tMat3DRef<const int> pnMat1, tMat3DRef<double> pfMat2) {
  vCopyN(9, pnMat1.p(), pfMat2.p());
}

void vCopyVec3D(const float* pfVec1, float* pfVec2) { vCopyN(3, pfVec1, pfVec2); }
void vCopyVec3D(const double* pfVec1, double* pfVec2) { vCopyN(3, pfVec1, pfVec2); }
void vCopyVec3D(const float* pfVec1, double* pfVec2) { vCopyN(3, pfVec1, pfVec2); }
void vCopyVec3D(const double* pfVec1, float* pfVec2) { vCopyN(3, pfVec1, pfVec2); }
void vCopyVecND(int nDim, const float* pfVec1, float* pfVec2) {
  vCopyN(nDim, pfVec1, pfVec2);
}
void vCopyVecND(int nDim, const double* pfVec1, double* pfVec2) {
  vCopyN(nDim, pfVec1, pfVec2);
}
void vCopyVecND(int nDim, const float* pfVec1, double* pfVec2) {
  vCopyN(nDim, pfVec1, pfVec2);
}
void vCopyVecND(int nDim, const double* pfVec1, float* pfVec2) {
  vCopyN(nDim, pfVec1, pfVec2);
}

void vZeroMat3D(tMat3DRef<float> fMatrix) {
  for (int n = 0; n < 9; ++n) fMatrix[n] = 0.0f;
}
void vZeroMat3D(tMat3DRef<double> fMatrix) {
  for (int n = 0; n < 9; ++n) fMatrix[n] = 0.0;
}
// A negative dimension gives a count of 0, so nothing is written.
void vZeroMat(int nDim0, int nDim1, float* fMatrix) {
  const size_t n = nCount(nDim0) * nCount(nDim1);
  for (size_t k = 0; k < n; ++k) fMatrix[k] = 0.0f;
}
void vZeroMat(int nDim0, int nDim1, double* fMatrix) {
  const size_t n = nCount(nDim0) * nCount(nDim1);
  for (size_t k = 0; k < n; ++k) fMatrix[k] = 0.0;
}
void vIdentMat3D(tMat3DRef<float> fMatrix) {
  // In a flat 3 x 3 matrix the diagonal sits at 0, 4 and 8, the multiples of 4.
  for (int n = 0; n < 9; ++n) fMatrix[n] = (n % 4 == 0) ? 1.0f : 0.0f;
}
void vIdentMat3D(tMat3DRef<double> fMatrix) {
  for (int n = 0; n < 9; ++n) fMatrix[n] = (n % 4 == 0) ? 1.0 : 0.0;
}

// Completes a symmetric matrix whose lower triangle is filled: element (i, j) with i < j is taken
// from (j, i). For nDim 3, element 3 is copied from element 1. The diagonal and lower triangle are
// not changed.
void vBuildUpperRightND(int nDim, float* pfMat) {
  const size_t n = nCount(nDim);
  for (size_t j = 1; j < n; ++j)
    for (size_t i = 0; i < j; ++i) pfMat[i + n * j] = pfMat[j + n * i];
}
void vBuildUpperRightND(int nDim, double* pfMat) {
  const size_t n = nCount(nDim);
  for (size_t j = 1; j < n; ++j)
    for (size_t i = 0; i < j; ++i) pfMat[i + n * j] = pfMat[j + n * i];
}

void vBuildBasis3D(const float* a3fVec, tMat3DRef<float> a3x3fVecBasis) {
  vBasis(a3fVec, a3x3fVecBasis.p());
}
void vBuildBasis3D(const double* a3fVec, tMat3DRef<double> a3x3fVecBasis) {
  vBasis(a3fVec, a3x3fVecBasis.p());
}

void vAffineTransform(int n0Start, int n0End, int n1Start, int n1End, int n2Start,
                      int n2End, tMat3DRef<const float> pfMatrix, const float* pfTrans,
                      float* pfResult) {
  vAffine(n0Start, n0End, n1Start, n1End, n2Start, n2End, pfMatrix.p(), pfTrans, pfResult);
}
void vAffineTransform(int n0Start, int n0End, int n1Start, int n1End, int n2Start,
                      int n2End, tMat3DRef<const double> pfMatrix, const double* pfTrans,
                      double* pfResult) {
  vAffine(n0Start, n0End, n1Start, n1End, n2Start, n2End, pfMatrix.p(), pfTrans, pfResult);
}

// --- inverses ---------------------------------------------------------------

float fInvMat2D(const float* pfMat1, float* pfMat2) {
  // The kernel tests the determinant after the same rounding to float, so a returned 0 means that
  // pfMat2 was not written.
  return static_cast<float>(dInv2(pfMat1, pfMat2));
}
double fInvMat2D(const double* pfMat1, double* pfMat2) { return dInv2(pfMat1, pfMat2); }
float fInvMat3D(tMat3DRef<const float> pfMat1, float* pfMat2) {
  return static_cast<float>(dInv3(pfMat1.p(), pfMat2));
}
double fInvMat3D(tMat3DRef<const double> pfMat1, double* pfMat2) {
  return dInv3(pfMat1.p(), pfMat2);
}

double fInvMat4D(const double* /*pfMat1*/, double* /*pfMat2*/) { return 0.0; }

// Returns 1 on success and 0 for a singular matrix, not the determinant as the 2 x 2 and 3 x 3
// forms do.
float fInvMatND(int nDim, const float* pfMat1, float* pfMat2) {
  return tInvN(nDim, pfMat1, pfMat2);
}
double fInvMatND(int nDim, const double* pfMat1, double* pfMat2) {
  return tInvN(nDim, pfMat1, pfMat2);
}

// --- scalars, comparison, rounding ------------------------------------------

float fSign(float fVar) { return fVar >= 0.0f ? 1.0f : -1.0f; }
// Zero counts as positive and gives 1. NaN fails the comparison and gives -1.
double fSign(double fVar) { return fVar >= 0.0 ? 1.0 : -1.0; }

// Returns 0 when the vectors are equal and 1 at the first difference. The comparison is exact,
// without a tolerance, and a NaN element differs even from itself. With nDim 0 or less the result
// is 0.
int nCompVecND(int nDim, const double* pfComp1, const double* pfComp2) {
  for (int i = 0; i < nDim; ++i)
    if (!(pfComp1[i] == pfComp2[i])) return 1;
  return 0;
}

// Rounds halves away from zero by adding 0.5 with the sign of the value and truncating: 2.5 gives
// 3 and -2.5 gives -3. The sum is formed in double because in float a value just below 0.5 would
// round up to 1.
int nint(float fTemp) {
  const double d = fTemp;
  const double dSum = (fTemp > 0.0f) ? d + 0.5 : d - 0.5;
  if (std::isnan(dSum)) return 0;
  // The limits apply to the sum before truncation, which is why they are not symmetric: anything
  // above -2147483649 still truncates to INT_MIN or higher and can be converted.
  if (dSum >= 2147483648.0) return INT_MAX;
  if (dSum <= -2147483649.0) return INT_MIN;
  return static_cast<int>(dSum);
}

// --- listing ----------------------------------------------------------------

void vListVec3D(const float* fVec) { vListV(fVec); }
void vListVec3D(const double* fVec) { vListV(fVec); }
void vListMat3D(tMat3DRef<const float> pfMat) { vListMN(3, 3, pfMat.p(), false); }
void vListMat3D(tMat3DRef<const double> pfMat) { vListMN(3, 3, pfMat.p(), false); }
void vListMatMN(int nDim0, int nDim1, const float* pfMat) {
  vListMN(nDim0, nDim1, pfMat, true);
}
void vListMatMN(int nDim0, int nDim1, const double* pfMat) {
  vListMN(nDim0, nDim1, pfMat, true);
}

// --- conversion slots -------------------------------------------------------

float* pfCast3D(const double* pfIn, int nWhich) {
  // A slot number outside 0 to 4 gives a null pointer before pfIn is read, so callers that compute
  // nWhich must test the result.
  if (nWhich < 0 || nWhich >= kNumSlots) return nullptr;
  vCopyN(3, pfIn, s_a5x3fCast3D[nWhich]);
  return s_a5x3fCast3D[nWhich];
}
double* pfCast3D(const float* pfIn, int nWhich) {
  if (nWhich < 0 || nWhich >= kNumSlots) return nullptr;
  vCopyN(3, pfIn, s_a5x3dCast3D[nWhich]);
  return s_a5x3dCast3D[nWhich];
}
float* pfCastND(int nDim, const double* pfIn, int nWhich) {
  // More elements than a slot holds is refused with a null pointer rather than cut short. nDim 0
  // is accepted and returns the slot with its earlier contents.
  if (nWhich < 0 || nWhich >= kNumSlots || nDim < 0 || nDim > kSlotSizeND) return nullptr;
  vCopyN(nDim, pfIn, s_a5x10fCastND[nWhich]);
  return s_a5x10fCastND[nWhich];
}
double* pfCastND(int nDim, const float* pfIn, int nWhich) {
  if (nWhich < 0 || nWhich >= kNumSlots || nDim < 0 || nDim > kSlotSizeND) return nullptr;
  vCopyN(nDim, pfIn, s_a5x10dCastND[nWhich]);
  return s_a5x10dCastND[nWhich];
}
