// Eigen solvers, the 2 x 2 eigen decomposition, the complex and real FFTs
// and matrix compression, checked against known mathematical answers.
#include "pomrixvec.h"

#include <gtest/gtest.h>

#include "qmarray.h"

#include <cmath>
#include <complex>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A 1-based n x n matrix: rows [1..n], columns [1..n]; row 0 and column 0
// exist but are unused, so no pointer leaves its storage.
template <typename T>
struct OneBased {
  // Row i starts at store[i * (n + 1)]. With n = 4 there are 25 elements and (1, 1) is store[6].
  // The row pointers refer to this object's own store, so a copy would still point into the
  // original; pass the object by reference or hand out p().
  explicit OneBased(int n) : nN(n), store((n + 1) * (n + 1), T(0)), rows(n + 1) {
    for (int i = 0; i <= n; ++i) rows[i] = &store[i * (n + 1)];
  }
  T** p() { return rows.data(); }
  T& operator()(int i, int j) { return rows[i][j]; }
  int nN;
  std::vector<T> store;
  std::vector<T*> rows;
};

// Symmetric test matrix (full, column-major) with distinct eigenvalues.
const double kSym4[16] = {4, 1, -2, 2, 1, 2, 0, 1, -2, 0, 3, -2, 2, 1, -2, -1};

// Checks A v_k = lambda_k v_k and orthonormal vectors (full column-major A,
// vectors as columns of pdVecs).
void ExpectEigenPairs(int n, const double* pdA, const double* pdVals,
                      const double* pdVecs, double dTol) {
  // For each k the first loop compares A v_k with lambda_k v_k row by row, and the second takes
  // the dot product of column k with every column. Neither v_k against -v_k nor the order of the
  // pairs matters, as long as value k belongs to column k. dTol is an absolute tolerance for both
  // checks.
  for (int k = 0; k < n; ++k) {
    for (int i = 0; i < n; ++i) {
      double dAv = 0;
      for (int j = 0; j < n; ++j) dAv += pdA[i + n * j] * pdVecs[j + n * k];
      EXPECT_NEAR(dAv, pdVals[k] * pdVecs[i + n * k], dTol) << "pair " << k << " row " << i;
    }
    for (int l = 0; l < n; ++l) {
      double d = 0;
      for (int i = 0; i < n; ++i) d += pdVecs[i + n * k] * pdVecs[i + n * l];
      EXPECT_NEAR(d, k == l ? 1.0 : 0.0, dTol) << "columns " << k << ", " << l;
    }
  }
}

// The second coefficient is half the linear one: the equation is a x^2 + 2 b x + c = 0. For {1,
// -3, 8}, D = b^2 - a c = 9 - 8 = 1, so the roots are (1 + 3) / 1 = 4 and (-1 + 3) / 1 = 2. With a
// = 0 the root is -c / (2 b), which is -1 for {0, 2, 4}.
TEST(SolveQuadratic, KnownRoots) {
  struct Case {
    double a, b, c;
    int nRoots;
    double v0, v1;
  } const aCases[] = {
      {1, -3, 8, 2, 4, 2},   // x^2 - 6x + 8
      {1, 1, 1, 1, -1, 0},   // (x + 1)^2
      {1, 1, 2, 0, 0, 0},    // no real root
      {0, 2, 4, 1, -1, 0},   // 4x + 4
      {0, 0, 4, 0, 0, 0},    // no equation
      {-1, 0, 9, 2, -3, 3},  // -x^2 + 9: (sqrt(D) - b)/a first
  };
  for (const Case& c : aCases) {
    // The 99s mark slots that were not written: with fewer than two roots, adV[1] must still hold
    // its 99 afterwards.
    double adV[2] = {99, 99};
    ASSERT_EQ(nSolveQuadratic(c.a, c.b, c.c, adV), c.nRoots) << c.a << " " << c.b << " " << c.c;
    if (c.nRoots >= 1) {
      EXPECT_DOUBLE_EQ(adV[0], c.v0);
    }
    if (c.nRoots == 2) {
      EXPECT_DOUBLE_EQ(adV[1], c.v1);
    } else {
      EXPECT_EQ(adV[1], 99);
    }
  }
}

TEST(JacobiEigen, DiagonalReturnsAtOnceUnsorted) {
  // The upper triangle is packed by columns, element (i, j) with i <= j at i + j (j + 1) / 2, so
  // the diagonal sits at j (j + 3) / 2: indices 0, 2 and 5.
  double adA[6] = {1, 0, 5, 0, 0, 3};  // diag(1, 5, 3) packed
  double adR[9];
  for (double& d : adR) d = 7;
  vEigen(3, 0, adA, adR);
  EXPECT_EQ(adA[0], 1);
  EXPECT_EQ(adA[2], 5);
  EXPECT_EQ(adA[5], 3);
  // Indices 0, 4 and 8 are the diagonal of a 3 x 3 matrix, so this expects the identity. The 7s
  // put in beforehand make sure that the zeros are really written too.
  for (int n = 0; n < 9; ++n) EXPECT_EQ(adR[n], (n % 4 == 0) ? 1.0 : 0.0);
}

TEST(JacobiEigen, TwoByTwoAndFourByFour) {
  // Rows (2, 1) and (1, 2): the eigenvalues are 2 + 1 = 3 and 2 - 1 = 1, and the larger one is
  // expected first.
  double adA2[3] = {2, 1, 2};
  double adR2[4];
  vEigen(2, 0, adA2, adR2);
  EXPECT_NEAR(adA2[0], 3, 1e-12);
  EXPECT_NEAR(adA2[2], 1, 1e-12);

  // Pack the 4 x 4 symmetric matrix; other modes leave pfR untouched.
  double adP[10], adR[16];
  // Element (1, 3), for example, goes to 1 + 3 * 4 / 2 = 7.
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i <= j; ++i) adP[i + j * (j + 1) / 2] = kSym4[i + 4 * j];
  double adUntouched[16];
  for (double& d : adUntouched) d = -5;
  double adP2[10];
  // vEigen overwrites the packed matrix with its result, so the mode 1 call needs its own copy;
  // adP must still hold the input for the mode 0 call below.
  std::copy(adP, adP + 10, adP2);
  vEigen(4, 1, adP2, adUntouched);
  for (double d : adUntouched) EXPECT_EQ(d, -5);

  vEigen(4, 0, adP, adR);
  double adVals[4];
  // The eigenvalues are left on the packed diagonal, here at indices 0, 2, 5 and 9.
  for (int j = 0; j < 4; ++j) adVals[j] = adP[j * (j + 3) / 2];
  for (int j = 0; j < 4; ++j) EXPECT_NEAR(adVals[j], adP2[j * (j + 3) / 2], 1e-12);
  // Once rotations are needed the values come out in descending order, unlike in the diagonal case
  // above. The strict comparison relies on the eigenvalues of kSym4 being distinct.
  for (int j = 1; j < 4; ++j) EXPECT_GT(adVals[j - 1], adVals[j]);
  ExpectEigenPairs(4, kSym4, adVals, adR, 1e-6);
  // The sum of the eigenvalues equals the trace of the matrix, 8 here, which catches a wrong value
  // independently of the vectors.
  double dTrace = 0;
  for (double d : adVals) dTrace += d;
  EXPECT_NEAR(dTrace, 4 + 2 + 3 - 1, 1e-9);

  // Float overload.
  float afP[10], afR[16];
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i <= j; ++i) afP[i + j * (j + 1) / 2] = float(kSym4[i + 4 * j]);
  vEigen(4, 0, afP, afR);
  for (int j = 0; j < 4; ++j) EXPECT_NEAR(afP[j * (j + 3) / 2], adVals[j], 1e-4);
  // An eigenvector is fixed only up to its sign, and the two precisions may settle on opposite
  // ones, so magnitudes are compared.
  for (int n = 0; n < 16; ++n) EXPECT_NEAR(std::fabs(afR[n]), std::fabs(adR[n]), 1e-4);
}

TEST(JacobiEigen, FloatWarnsWhenArraysAlias) {
  float afA[3] = {2, 0, 3};
  testing::internal::CaptureStdout();
  // Passing the same array twice triggers the warning. Mode 1 is used, so no vectors are asked for
  // and the three floats are enough for both arguments.
  vEigen(2, 1, afA, afA);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "WARNING in vEigen, pfA == pfR!\n");
}

// Runs the three routines in the order they depend on each other: vTRED2 reduces the matrix to
// diagonal d and off-diagonal e and leaves the transformation in a, vTQLI turns these into
// eigenvalues and eigenvectors, and vEigsrt sorts both together. The result is then checked
// against the untouched kSym4.
template <typename T>
void CheckTridiagonalQL(double dTol) {
  const int n = 4;
  OneBased<T> a(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) a(i, j) = T(kSym4[(i - 1) + n * (j - 1)]);
  std::vector<T> d(n + 1), e(n + 1);
  vTRED2(n, a.p(), d.data(), e.data());
  // A 4 x 4 tridiagonal matrix has only three off-diagonal elements, kept in e[2] to e[4]; e[1] is
  // the spare one and must be zero.
  EXPECT_EQ(e[1], T(0));
  vTQLI(n, d.data(), e.data(), a.p());
  vEigsrt(n, d.data(), a.p());
  double adVals[4], adVecs[16];
  // Shifts back from 1-based to 0-based indices; eigenvector k is column k + 1 of a.
  for (int k = 0; k < n; ++k) {
    adVals[k] = d[k + 1];
    for (int i = 0; i < n; ++i) adVecs[i + n * k] = a(i + 1, k + 1);
  }
  for (int k = 1; k < n; ++k) EXPECT_GT(adVals[k - 1], adVals[k]);
  ExpectEigenPairs(n, kSym4, adVals, adVecs, dTol);
}

TEST(TridiagonalQL, DecomposesSymmetricMatrix) {
  CheckTridiagonalQL<double>(1e-10);
  CheckTridiagonalQL<float>(1e-4);
}

TEST(TridiagonalQL, NonConvergenceReportsAndReturns) {
  const int n = 2;
  OneBased<double> z(n);
  z(1, 1) = z(2, 2) = 1;
  // Index 0 is unused. A NaN compares unequal to everything and spreads through arithmetic, so the
  // iteration cannot settle; the call must still come back, with the message printed exactly once.
  double d[3] = {0, NAN, 1}, e[3] = {0, 0, 1};
  testing::internal::CaptureStdout();
  vTQLI(n, d, e, z.p());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Too many iterations in vTQLI!\n");
}

TEST(TridiagonalQL, SortTakesLastOfEqualValues) {
  const int n = 3;
  OneBased<double> v(n);
  // The last digit of each element names its original column, so the checks below can tell where
  // every column went.
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) v(i, j) = 10 * i + j;
  double d[4] = {0, 1, 3, 3};
  // The values 1, 3, 3 show the tie rule: the last 3 is chosen first and swapped with position 1,
  // which gives the column order 3, 2, 1. Taking the first 3 instead would give 2, 1, 3 after one
  // swap.
  vEigsrt(n, d, v.p());
  EXPECT_EQ(d[1], 3);
  EXPECT_EQ(d[2], 3);
  EXPECT_EQ(d[3], 1);
  for (int i = 1; i <= n; ++i) {
    EXPECT_EQ(v(i, 1), 10 * i + 3);  // old column 3 came first
    EXPECT_EQ(v(i, 2), 10 * i + 2);
    EXPECT_EQ(v(i, 3), 10 * i + 1);
  }
}

TEST(Eigen2D, KnownMatrices) {
  // [col][row]
  double aI[2][2] = {{2, 0}, {0, 2}}, aV[2][2], adL[2];
  // A multiple of the identity has every direction as an eigenvector; the unit axes are the
  // expected choice, and the return value 0 means success.
  EXPECT_EQ(nEigen2D(aI, aV, adL), 0);
  EXPECT_EQ(adL[0], 2);
  EXPECT_EQ(adL[1], 2);
  EXPECT_EQ(aV[0][0], 1);
  EXPECT_EQ(aV[0][1], 0);
  EXPECT_EQ(aV[1][0], 0);
  EXPECT_EQ(aV[1][1], 1);

  // The eigenvalue 1 is double but has only one eigenvector direction, so no full set of vectors
  // exists and the call reports 1.
  double aJordan[2][2] = {{1, 0}, {1, 1}};  // rows (1, 1), (0, 1)
  EXPECT_EQ(nEigen2D(aJordan, aV, adL), 1);
  double aZero[2][2] = {{0, 0}, {0, 0}};
  EXPECT_EQ(nEigen2D(aZero, aV, adL), 1);
  double aRot[2][2] = {{0, 1}, {-1, 0}};  // 90-degree rotation: no real root
  EXPECT_EQ(nEigen2D(aRot, aV, adL), 1);

  // Non-symmetric with rows (4, 1), (2, 3): eigenvalues 5 and 2.
  double aM[2][2] = {{4, 2}, {1, 3}};
  // The trace is 7 and the determinant 10, so l^2 - 7 l + 10 = 0 gives 5 and 2, the larger first.
  // The assertion is fatal because the checks below read the vectors.
  ASSERT_EQ(nEigen2D(aM, aV, adL), 0);
  EXPECT_NEAR(adL[0], 5, 1e-12);
  EXPECT_NEAR(adL[1], 2, 1e-12);
  for (int k = 0; k < 2; ++k) {
    // aV[k] is the k-th vector. The vectors of a non-symmetric matrix need not be orthogonal, so
    // only unit length and A v = lambda v are checked.
    const double x = aV[k][0], y = aV[k][1];
    EXPECT_NEAR(x * x + y * y, 1, 1e-12);
    EXPECT_NEAR(4 * x + 1 * y, adL[k] * x, 1e-12);
    EXPECT_NEAR(2 * x + 3 * y, adL[k] * y, 1e-12);
  }
}

// Direct DFT: sum of x_k exp(nSign 2 pi i jk / n).
std::vector<std::complex<double>> Dft(const std::vector<std::complex<double>>& x, int nSign) {
  const size_t n = x.size();
  std::vector<std::complex<double>> y(n);
  // Reducing j * k modulo n leaves the phase unchanged and keeps the angle below one turn, where
  // the rounding error is small. No 1/n factor is applied for either sign.
  for (size_t j = 0; j < n; ++j)
    for (size_t k = 0; k < n; ++k)
      y[j] += x[k] * std::polar(1.0, nSign * 2 * M_PI * double(j * k % n) / double(n));
  return y;
}

TEST(FFT, SmallKnownTransforms) {
  double ad1[2] = {3, -4};
  EXPECT_EQ(nFFT1D(1, 1, ad1), 0);
  EXPECT_EQ(ad1[0], 3);
  EXPECT_EQ(ad1[1], -4);
  // The data are interleaved real and imaginary parts. A unit impulse transforms to 1 in every
  // bin, hence 1, 0, 1, 0.
  double ad2[4] = {1, 0, 0, 0};
  EXPECT_EQ(nFFT1D(2, -1, ad2), 0);
  const double adExpect[4] = {1, 0, 1, 0};
  for (int n = 0; n < 4; ++n) EXPECT_NEAR(ad2[n], adExpect[n], 1e-15);

  // A pure tone exp(-2 pi i 3k / 8) lands in bin 3 of the +1 transform.
  double ad8[16];
  for (int k = 0; k < 8; ++k) {
    ad8[2 * k] = std::cos(2 * M_PI * 3 * k / 8);
    ad8[2 * k + 1] = -std::sin(2 * M_PI * 3 * k / 8);
  }
  nFFT1D(8, 1, ad8);
  // In bin 3 the kernel cancels the phase of the tone, so eight ones add up to 8; in the other
  // bins the terms sum to zero.
  for (int j = 0; j < 8; ++j) {
    EXPECT_NEAR(ad8[2 * j], j == 3 ? 8 : 0, 1e-12) << j;
    EXPECT_NEAR(ad8[2 * j + 1], 0, 1e-12) << j;
  }
}

TEST(FFT, MatchesDirectTransformBothSignsAndPrecisions) {
  const int n = 16;
  std::vector<std::complex<double>> x(n);
  srand(7);
  for (auto& c : x) c = {rand() % 100 / 10.0 - 5, rand() % 100 / 10.0 - 5};
  for (int nSign : {1, -1}) {
    std::vector<double> ad(2 * n);
    std::vector<float> af(2 * n);
    for (int k = 0; k < n; ++k) {
      // The inputs are rounded to float for both arrays, and the reference is built from these
      // rounded values. With the unrounded x, the input difference alone could exceed the 1e-10
      // tolerance of the double check.
      ad[2 * k] = af[2 * k] = float(x[k].real());
      ad[2 * k + 1] = af[2 * k + 1] = float(x[k].imag());
    }
    std::vector<std::complex<double>> xf(n);
    for (int k = 0; k < n; ++k) xf[k] = {ad[2 * k], ad[2 * k + 1]};
    const auto y = Dft(xf, nSign);
    ASSERT_EQ(nFFT1D(n, nSign, ad.data()), 0);
    ASSERT_EQ(nFFT1D(n, nSign, af.data()), 0);
    for (int j = 0; j < n; ++j) {
      EXPECT_NEAR(ad[2 * j], y[j].real(), 1e-10);
      EXPECT_NEAR(ad[2 * j + 1], y[j].imag(), 1e-10);
      EXPECT_NEAR(af[2 * j], y[j].real(), 1e-4);
      EXPECT_NEAR(af[2 * j + 1], y[j].imag(), 1e-4);
    }
  }
}

TEST(FFT, RealTransformPackedLayoutAndRoundTrip) {
  const int n = 16;
  std::vector<double> ad(n), adOrig(n);
  srand(11);
  for (double& d : ad) d = rand() % 1000 / 100.0 - 5;
  adOrig = ad;
  std::vector<std::complex<double>> x(ad.begin(), ad.end());
  const auto y = Dft(x, 1);
  ASSERT_EQ(nRealFFT1D(n, 1, ad.data()), 0);
  // For real input, bins 0 and n/2 are purely real, so they share the first two slots. Bins 1 to 7
  // take two slots each: 2 + 7 * 2 = 16 values fit in place.
  EXPECT_NEAR(ad[0], y[0].real(), 1e-10);
  EXPECT_NEAR(ad[1], y[n / 2].real(), 1e-10);
  for (int j = 1; j < n / 2; ++j) {
    EXPECT_NEAR(ad[2 * j], y[j].real(), 1e-10) << j;
    EXPECT_NEAR(ad[2 * j + 1], y[j].imag(), 1e-10) << j;
  }
  ASSERT_EQ(nRealFFT1D(n, -1, ad.data()), 0);
  // The inverse is not normalised: the round trip multiplies by n / 2, which is 8 here, and
  // callers must divide it out.
  for (int k = 0; k < n; ++k) EXPECT_NEAR(ad[k], adOrig[k] * n / 2, 1e-10);

  // The smallest size, 2: the sum and the alternating sum.
  double ad2[2] = {3, 1};
  // 3 + 1 = 4 and 3 - 1 = 2. On the way back the factor n / 2 is 1, so the original values return
  // unscaled.
  ASSERT_EQ(nRealFFT1D(2, 1, ad2), 0);
  EXPECT_DOUBLE_EQ(ad2[0], 4);
  EXPECT_DOUBLE_EQ(ad2[1], 2);
  nRealFFT1D(2, -1, ad2);
  EXPECT_DOUBLE_EQ(ad2[0], 3);
  EXPECT_DOUBLE_EQ(ad2[1], 1);
}

TEST(FFT, SizesThatAreNotPowersOfTwoAreRefused) {
  double ad[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  float af[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Size 1 is missing here because the complex transform accepts it, while the real transform
  // below needs at least 2.
  for (int nSize : {0, -4, 3, 6}) {
    EXPECT_EQ(nFFT1D(nSize, 1, ad), 1) << nSize;
    EXPECT_EQ(nFFT1D(nSize, 1, af), 1) << nSize;
  }
  for (int nSize : {0, 1, 6, 12}) EXPECT_EQ(nRealFFT1D(nSize, 1, ad), 1) << nSize;
  // A refused call must leave its data alone, so both arrays still count from 1 to 12.
  for (int n = 0; n < 12; ++n) {
    EXPECT_EQ(ad[n], n + 1);
    EXPECT_EQ(af[n], n + 1);
  }
}

TEST(MatrixCompress, RemovesFlaggedRowsAndColumns) {
  // 3 x 3, element (i, j) = 10 i + j at i + 3 j; remove parameter 1.
  double adM[9], adV[3] = {0, 1, 2};
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) adM[i + 3 * j] = 10 * i + j;
  const int anFlags[3] = {0, 1, 0};
  // The return value is the new dimension. The kept elements (0, 0), (2, 0), (0, 2) and (2, 2)
  // move to the front and are packed with a column length of 2, not 3.
  ASSERT_EQ(nMatrixCompress(3, anFlags, adM, adV), 2);
  const double adExpect[4] = {0, 20, 2, 22};
  for (int n = 0; n < 4; ++n) EXPECT_EQ(adM[n], adExpect[n]);
  EXPECT_EQ(adV[0], 0);
  EXPECT_EQ(adV[1], 2);

  float afM[4] = {1, 2, 3, 4}, afV[2] = {5, 6};
  // Any non-zero flag removes its parameter, not just 1.
  const int anNone[2] = {0, 0}, anAll[2] = {1, 2};
  EXPECT_EQ(nMatrixCompress(2, anNone, afM, afV), 2);
  EXPECT_EQ(afM[1], 2);
  EXPECT_EQ(afM[2], 3);
  EXPECT_EQ(afV[1], 6);
  EXPECT_EQ(nMatrixCompress(2, anAll, afM, afV), 0);
  EXPECT_EQ(afM[0], 1);
  EXPECT_EQ(nMatrixCompress(0, anAll, afM, afV), 0);
}

// --- convolution, normal-equation compression, eigen decomposition by SVD ---

itr<double> Series(const std::vector<double>& ad) {
  itr<double> a;
  for (double d : ad) a.add(d);
  return a;
}

// Circular convolution with the response laid out in wrap-around order.
std::vector<double> DirectConvolve(const std::vector<double>& d, const std::vector<double>& r) {
  // Element 0 of r is lag 0, the next (m - 1) / 2 are positive lags and the rest, counted from the
  // end, negative ones. For n = 16 and m = 3, r[1] goes to w[1] and r[2] to w[15]. An even m would
  // leave out r[m / 2], so r should have an odd length, at most n.
  const int n = int(d.size()), m = int(r.size());
  std::vector<double> w(n, 0.0), res(n, 0.0);
  w[0] = r[0];
  for (int k = 1; k <= (m - 1) / 2; ++k) {
    w[k] = r[k];
    w[n - k] = r[m - k];
  }
  // The remainder of a negative number is negative in C++, so n is added before the second modulo:
  // j = 0, k = 15 gives -15, then 1, and d[1] is used.
  for (int j = 0; j < n; ++j)
    for (int k = 0; k < n; ++k) res[j] += d[((j - k) % n + n) % n] * w[k];
  return res;
}

TEST(Convolve, SingleElementResponseScales) {
  const std::vector<double> ad = {1, -2, 3, 0.5, 4, 0, -1, 2};
  itr<double> aData = Series(ad), aResp = Series({2.5}), aResult;
  aResult.add(99);  // cleared first
  ASSERT_EQ(nConvolve(aData, aResp, true, aResult), 0);
  ASSERT_EQ(aResult.size(), 8);
  for (int k = 0; k < 8; ++k) EXPECT_NEAR(aResult[k], 2.5 * ad[k], 1e-12);
  // With false the call deconvolves, which for a single-element response is a division by 2.5.
  ASSERT_EQ(nConvolve(aData, aResp, false, aResult), 0);
  for (int k = 0; k < 8; ++k) EXPECT_NEAR(aResult[k], ad[k] / 2.5, 1e-12);
}

TEST(Convolve, MatchesDirectConvolutionAndDeconvolves) {
  std::vector<double> ad(16);
  srand(5);
  for (double& d : ad) d = rand() % 100 / 10.0;
  // Deconvolution divides by the spectrum of the response, which must not vanish. Here its
  // magnitude is at least 1 - 0.25 - 0.125 = 0.625, so the round trip stays accurate.
  const std::vector<double> adResp = {1.0, 0.25, 0.125};  // lags 0, +1, -1
  itr<double> aData = Series(ad), aResp = Series(adResp), aConv, aBack;
  ASSERT_EQ(nConvolve(aData, aResp, true, aConv), 0);
  const std::vector<double> adExpect = DirectConvolve(ad, adResp);
  for (int k = 0; k < 16; ++k) EXPECT_NEAR(aConv[k], adExpect[k], 1e-12) << k;
  ASSERT_EQ(nConvolve(aConv, aResp, false, aBack), 0);
  for (int k = 0; k < 16; ++k) EXPECT_NEAR(aBack[k], ad[k], 1e-12) << k;
  // The result may be the data array itself.
  ASSERT_EQ(nConvolve(aData, aResp, true, aData), 0);
  for (int k = 0; k < 16; ++k) EXPECT_NEAR(aData[k], adExpect[k], 1e-12) << k;
}

TEST(Convolve, BadSizesAreRefused) {
  // The 7 must survive every refused call in the loop: the sizes are checked before the result is
  // cleared.
  itr<double> aEmpty, aResult = Series({7});
  struct Case {
    std::vector<double> adData, adResp;
  } const aCases[] = {
      {{1, 2, 3, 4, 5, 6}, {1}},  // not a power of 2
      {{1}, {1}},                 // too short for the real FFT
      {{1, 2}, {1, 2, 3}},        // response longer than the data
      {{1, 2, 3, 4}, {}},         // no response
  };
  for (const Case& c : aCases) {
    itr<double> aData = Series(c.adData), aResp = Series(c.adResp);
    EXPECT_EQ(nConvolve(aData, aResp, true, aResult), 1);
    ASSERT_EQ(aResult.size(), 1);
    EXPECT_EQ(aResult[0], 7);
  }
  EXPECT_EQ(nConvolve(aEmpty, aEmpty, true, aResult), 1);
}

TEST(SmartMatrixCompress, WithoutGroupingKeepsEverything) {
  double adA[4] = {1, 2, 3, 4}, adB[2] = {5, 6};
  // The -1 entries show that the status is written even when nothing is grouped; 1 means the
  // parameter is kept.
  int anStatus[2] = {-1, -1};
  int nDim = 2;
  EXPECT_EQ(nSmartMatrixCompress(nDim, adA, adB, anStatus, false, nullptr, 0.5), 0);
  EXPECT_EQ(nDim, 2);
  EXPECT_EQ(anStatus[0], 1);
  EXPECT_EQ(anStatus[1], 1);
  const double adExpect[4] = {1, 2, 3, 4};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(adA[k], adExpect[k]);
  EXPECT_EQ(adB[1], 6);
}

TEST(SmartMatrixCompress, OverlapGroupsAndZeroCounts) {
  // Parameters 0-1 and 1-2 overlap (0 and 2 only through 1); parameter 3
  // has no own count.  Element (i, j) = 10 i + j + 1.
  const int n = 4;
  double adA[16], adB[4] = {100, 200, 300, 400};
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) adA[i + n * j] = 10 * i + j + 1;
  int anOv[16] = {0};
  auto ov = [&](int i, int j) -> int& { return anOv[i + n * j]; };
  ov(0, 0) = 5;
  ov(1, 1) = 9;
  ov(2, 2) = 4;
  ov(0, 1) = ov(1, 0) = 2;
  ov(1, 2) = 3;
  int anStatus[4];
  int nDim = n;
  // The counts in both directions are added and compared with the fraction of the smaller own
  // count: 2 + 2 >= 0.5 * 5 and 3 + 0 >= 0.5 * 4, so 0, 1 and 2 form one group. Parameter 1
  // represents it with the largest count, 9. Status 2 marks a representative, 0 a parameter
  // without counts, and the return value is the number of representatives.
  EXPECT_EQ(nSmartMatrixCompress(nDim, adA, adB, anStatus, true, anOv, 0.5), 1);
  EXPECT_EQ(nDim, 2);
  const int anExpectStatus[4] = {1, 2, 1, 0};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(anStatus[k], anExpectStatus[k]) << k;
  // Kept 0 and 2; the representative 1's column moves to the right side.
  const double adExpectA[4] = {1, 21, 3, 23};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(adA[k], adExpectA[k]) << k;
  // This is the system with the representative held at 1: its elements A(0, 1) = 2 and A(2, 1) =
  // 22 are subtracted from the right side.
  EXPECT_EQ(adB[0], 100 - 2);
  EXPECT_EQ(adB[1], 300 - 22);

  // A stricter overlap fraction separates 0 from 1 (2 + 2 < 0.9 x 5).
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) adA[i + n * j] = 10 * i + j + 1;
  // The first call reduced nDim to 2, so it must be set again along with the matrix. Now 3 < 0.9 *
  // 4 separates 1 from 2 as well; each parameter represents itself and nothing is left to solve
  // for.
  nDim = n;
  EXPECT_EQ(nSmartMatrixCompress(nDim, adA, adB, anStatus, true, anOv, 0.9), 3);
  EXPECT_EQ(nDim, 0);
  const int anExpect2[4] = {2, 2, 2, 0};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(anStatus[k], anExpect2[k]) << k;
}

TEST(SmartMatrixCompress, MatrixCouplingWithoutCounts) {
  // 0 and 2 coupled through element (0, 2); 1 alone.  Diagonal 3, 7, 5.
  double adA[9] = {3, 0, 0.5, 0, 7, 0, 0.5, 0, 5}, adB[3] = {1, 2, 3};
  int anStatus[3];
  int nDim = 3;
  // Without counts, non-zero off-diagonal elements link parameters and the largest diagonal picks
  // the representative: 2 wins over 0 with 5 against 3, and 1 stands alone. Only parameter 0
  // remains.
  EXPECT_EQ(nSmartMatrixCompress(nDim, adA, adB, anStatus, true, nullptr, 0), 2);
  EXPECT_EQ(anStatus[0], 1);
  EXPECT_EQ(anStatus[1], 2);
  EXPECT_EQ(anStatus[2], 2);
  ASSERT_EQ(nDim, 1);
  EXPECT_EQ(adA[0], 3);
  EXPECT_EQ(adB[0], 1 - 0 - 0.5);

  // Equal diagonals: the lowest index represents the group.
  double adT[4] = {2, 1, 1, 2}, adTB[2] = {0, 0};
  nDim = 2;
  EXPECT_EQ(nSmartMatrixCompress(nDim, adT, adTB, anStatus, true, nullptr, 0), 1);
  EXPECT_EQ(anStatus[0], 2);
  EXPECT_EQ(anStatus[1], 1);
}

TEST(EigenBySvd, DiagonalAndSymmetricMatrices) {
  double adD[9] = {2, 0, 0, 0, 5, 0, 0, 0, 0.5}, adVals[3], adVecs[9];
  vEigen(3, adD, adVals, adVecs);
  for (int k = 0; k < 3; ++k) {
    // No order of the eigenvalues is assumed: the axis is found from the dominant component, and
    // the value is compared with that axis's diagonal element, at index 4 * nAxis.
    int nAxis = 0;
    for (int i = 0; i < 3; ++i)
      if (std::fabs(adVecs[i + 3 * k]) > 0.5) nAxis = i;
    EXPECT_NEAR(std::fabs(adVecs[nAxis + 3 * k]), 1, 1e-12);
    EXPECT_NEAR(adVals[k], adD[nAxis * 4], 1e-12);
  }
  // Symmetric positive definite: A v = lambda v.
  double adS[9] = {4, 1, 0, 1, 3, 1, 0, 1, 2};
  // For a symmetric positive definite matrix the singular values equal the eigenvalues, so the
  // pairs from the SVD can be checked as eigenpairs.
  vEigen(3, adS, adVals, adVecs);
  ExpectEigenPairs(3, adS, adVals, adVecs, 1e-6);
  double adVals2[3];
  // Either output may be null. Leaving out the vectors must not change the values, hence the exact
  // comparison.
  vEigen(3, adS, adVals2, nullptr);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(adVals2[k], adVals[k]);
  vEigen(3, adS, nullptr, nullptr);

  // No convergence: outputs untouched.
  double adN[4] = {NAN, 1, 1, 1}, adV2[2] = {-7, -7}, adE2[4] = {-7, -7, -7, -7};
  vEigen(2, adN, adV2, adE2);
  EXPECT_EQ(adV2[0], -7);
  EXPECT_EQ(adE2[3], -7);
}

}  // namespace
