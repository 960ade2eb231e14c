// Singular value decomposition, back-substitution, Gauss-Jordan
// elimination and the flat-matrix solvers, checked against known answers.
#include "qmsvd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A 1-based matrix from the allocators, freed on scope exit.
struct NRMatrix {
  NRMatrix(int nRows, int nCols) : nR(nRows), nC(nCols), m(matrix(1, nRows, 1, nCols)) {}
  ~NRMatrix() { free_matrix(m, 1, nR, 1, nC); }
  int nR, nC;
  double** m;
};

std::vector<double> RandomMatrix(int nRows, int nCols, unsigned nSeed) {
  srand(nSeed);
  std::vector<double> a(size_t(nRows) * nCols);
  for (double& d : a) d = (rand() % 2001 - 1000) / 100.0;
  return a;
}

// Decomposes the column-major nRows x nCols matrix and checks
// A = U diag(w) V', w >= 0, V orthogonal and U with orthonormal columns.
void CheckSvd(int nRows, int nCols, const std::vector<double>& a) {
  SCOPED_TRACE(testing::Message() << nRows << " x " << nCols);
  NRMatrix u(nRows, nCols), v(nCols, nCols);
  double* w = vectorQM(1, nCols);
  for (int i = 1; i <= nRows; ++i)
    for (int j = 1; j <= nCols; ++j) u.m[i][j] = a[(i - 1) + size_t(nRows) * (j - 1)];
  ASSERT_EQ(svdcmp(u.m, nRows, nCols, w, v.m), 0);
  double dMax = 1;
  for (int j = 1; j <= nCols; ++j) {
    EXPECT_GE(w[j], 0.0);
    dMax = std::max(dMax, w[j]);
  }
  // Convergence is judged in double precision: the product reconstructs
  // the matrix to rounding level.
  const double dTol = 1e-13 * dMax;
  for (int i = 1; i <= nRows; ++i)
    for (int j = 1; j <= nCols; ++j) {
      double d = 0;
      for (int k = 1; k <= nCols; ++k) d += u.m[i][k] * w[k] * v.m[j][k];
      EXPECT_NEAR(d, a[(i - 1) + size_t(nRows) * (j - 1)], dTol) << i << "," << j;
    }
  for (int k = 1; k <= nCols; ++k)
    for (int l = 1; l <= nCols; ++l) {
      double dV = 0, dU = 0;
      for (int j = 1; j <= nCols; ++j) dV += v.m[j][k] * v.m[j][l];
      for (int i = 1; i <= nRows; ++i) dU += u.m[i][k] * u.m[i][l];
      EXPECT_NEAR(dV, k == l ? 1 : 0, 1e-12);
      // Columns of U that belong to a zero singular value are zero.
      if (nRows >= nCols && w[k] > 1e-12 && w[l] > 1e-12) {
        EXPECT_NEAR(dU, k == l ? 1 : 0, 1e-12);
      }
    }
  free_vector(w, 1, nCols);
}

TEST(Svd, ReconstructsMatrices) {
  CheckSvd(1, 1, {-3});
  CheckSvd(3, 3, {2, 0, 0, 0, -3, 0, 0, 0, 1});
  CheckSvd(3, 3, {1, 2, 3, 2, 4, 6, 1, 0, 1});  // rank 2
  CheckSvd(3, 3, std::vector<double>(9, 0.0));   // zero matrix
  CheckSvd(5, 5, RandomMatrix(5, 5, 1));
  CheckSvd(6, 3, RandomMatrix(6, 3, 2));
  CheckSvd(7, 4, RandomMatrix(7, 4, 5));
  CheckSvd(9, 6, RandomMatrix(9, 6, 6));
  CheckSvd(12, 12, RandomMatrix(12, 12, 3));
}

TEST(Svd, NonFiniteMatrixFailsToConverge) {
  NRMatrix u(2, 2), v(2, 2);
  double w[3];
  u.m[1][1] = NAN;
  u.m[1][2] = 1;
  u.m[2][1] = 2;
  u.m[2][2] = 3;
  EXPECT_EQ(svdcmp(u.m, 2, 2, w, v.m), 1);
}

TEST(Svd, BackSubstitutionDropsZeroSingularValues) {
  // U = V = I, w = (2, 0): only the first component is determined.
  NRMatrix u(2, 2), v(2, 2);
  u.m[1][1] = u.m[2][2] = v.m[1][1] = v.m[2][2] = 1;
  double w[3] = {0, 2, 0}, b[3] = {0, 6, 5}, x[3] = {0, 9, 9};
  svbksb(u.m, w, v.m, 2, 2, b, x);
  EXPECT_EQ(x[1], 3);
  EXPECT_EQ(x[2], 0);
}

TEST(Auxiliaries, PythagAndCopysign) {
  EXPECT_EQ(pythag(0, 0), 0);
  EXPECT_DOUBLE_EQ(pythag(3, -4), 5);
  EXPECT_DOUBLE_EQ(pythag(-4, 3), 5);
  EXPECT_DOUBLE_EQ(pythag(3e200, 4e200), 5e200);  // no overflow
  EXPECT_DOUBLE_EQ(pythag(3e-200, 4e-200), 5e-200);
  EXPECT_EQ(fCopySign(-2.0, 0.0), 2.0);
  EXPECT_EQ(fCopySign(2.0, -1e-300), -2.0);
  EXPECT_EQ(fCopySign(-2.0, 5.0), 2.0);
  // Integer and float arguments reach this function, not the C library's
  // copysign family: -0.0 counts as not negative here.
  EXPECT_EQ(fCopySign(-3, 1), 3.0);
  EXPECT_EQ(fCopySign(3, -1), -3.0);
  EXPECT_EQ(fCopySign(2.0f, -0.0f), 2.0);
  EXPECT_EQ(fCopySign(0.1f, -1.0f), -double(0.1f));
}

TEST(Allocators, ZeroedRangesAndScratchCheck) {
  double* v = vectorQM(-2, 3);
  int* n = ivector(1, 4);
  for (int i = -2; i <= 3; ++i) EXPECT_EQ(v[i], 0.0);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(n[i], 0);
  v[3] = 1;
  n[4] = 1;
  free_vector(v, -2, 3);
  free_ivector(n, 1, 4);

  NRMatrix a(3, 4);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 4; ++j) EXPECT_EQ(a.m[i][j], 0.0);
  EXPECT_EQ(bCheck_matrix(a.m, 1, 3, 1, 4), 0);
  double* pSaved = a.m[2];
  a.m[2] = nullptr;
  testing::internal::CaptureStdout();
  EXPECT_EQ(bCheck_matrix(a.m, 1, 3, 1, 4), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "NULL pointer found in a scratch matrix.");
  a.m[2] = pSaved;
}

TEST(GaussJordan, InvertsAndSolves) {
  // A = [[2, 1, 1], [1, 3, 2], [1, 0, 0]] (rows), x = (1, -2, 3).
  const double adA[3][3] = {{2, 1, 1}, {1, 3, 2}, {1, 0, 0}};
  const double adX[3] = {1, -2, 3};
  NRMatrix a(3, 3), b(3, 2);
  for (int i = 1; i <= 3; ++i) {
    double dB = 0;
    for (int j = 1; j <= 3; ++j) {
      a.m[i][j] = adA[i - 1][j - 1];
      dB += adA[i - 1][j - 1] * adX[j - 1];
    }
    b.m[i][1] = dB;
    b.m[i][2] = 2 * dB;
  }
  ASSERT_EQ(gaussj(a.m, 3, b.m, 2), 0);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_NEAR(b.m[i][1], adX[i - 1], 1e-12);
    EXPECT_NEAR(b.m[i][2], 2 * adX[i - 1], 1e-12);
    for (int j = 1; j <= 3; ++j) {
      double d = 0;
      for (int k = 1; k <= 3; ++k) d += a.m[i][k] * adA[k - 1][j - 1];
      EXPECT_NEAR(d, i == j ? 1 : 0, 1e-12);
    }
  }
}

TEST(GaussJordan, SingularMatricesReported) {
  struct Case {
    double a[2][2];
    std::string sMessage;
  } const aCases[] = {
      {{{1, 0}, {2, 0}}, "Singular matrix-2 in gaussj(): icol 2\n"},
      {{{0, 0}, {0, 0}}, "Singular matrix-2 in gaussj(): icol 2\n"},
      {{{NAN, NAN}, {NAN, NAN}}, "Singular matrix-2 in gaussj(): icol 0\n"},
  };
  for (const Case& c : aCases) {
    NRMatrix a(2, 2), b(2, 1);
    for (int i = 1; i <= 2; ++i)
      for (int j = 1; j <= 2; ++j) a.m[i][j] = c.a[i - 1][j - 1];
    testing::internal::CaptureStderr();
    EXPECT_EQ(gaussj(a.m, 2, b.m, 1), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.sMessage);
  }
}

TEST(SolveAxB, KnownSystemsBothPrecisionsAndGauss) {
  // Column-major A; b = A x.
  struct Case {
    int n;
    std::vector<double> a, x;
  } const aCases[] = {
      {1, {4}, {2.5}},
      {2, {1, 3, 2, 4}, {-1, 2}},
      {3, {2, 1, 1, 1, 3, 0, 1, 2, 0}, {1, -2, 3}},
      {4, {1e-3, 0, 0, 0, 0, 1e3, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1}, {7, -3, 0.5, 2}},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.n);
    std::vector<double> a = c.a, b(c.n), x(c.n);
    for (int i = 0; i < c.n; ++i)
      for (int j = 0; j < c.n; ++j) b[i] += c.a[i + c.n * j] * c.x[j];
    const std::vector<double> bKeep = b;
    ASSERT_EQ(nSolveAxB_svd(c.n, a.data(), x.data(), b.data()), 0);
    EXPECT_EQ(a, c.a);
    EXPECT_EQ(b, bKeep);
    for (int i = 0; i < c.n; ++i) EXPECT_NEAR(x[i], c.x[i], 1e-6 * (1 + std::fabs(c.x[i])));

    std::vector<float> af(a.begin(), a.end()), bf(b.begin(), b.end()), xf(c.n), xg(c.n);
    ASSERT_EQ(nSolveAxB_svd(c.n, af.data(), xf.data(), bf.data()), 0);
    ASSERT_EQ(nSolveAxB_gauss(c.n, af.data(), xg.data(), bf.data()), 0);
    for (int i = 0; i < c.n; ++i) {
      EXPECT_NEAR(xf[i], c.x[i], 1e-4 * (1 + std::fabs(c.x[i])));
      EXPECT_NEAR(xg[i], c.x[i], 1e-4 * (1 + std::fabs(c.x[i])));
      EXPECT_EQ(af[i], float(c.a[i]));
    }
  }
}

TEST(SolveAxB, DegenerateSystems) {
  // All zero: rank 0, no solution is determined; x is left alone.
  double adZ[9] = {0}, adB[3] = {1, 2, 3}, adX[3] = {9, 9, 9};
  EXPECT_EQ(nSolveAxB_svd(3, adZ, adX, adB), 1);
  for (double d : adX) EXPECT_EQ(d, 9.0);
  // Singular: rows (1, 1), (1, 1).
  double adS[4] = {1, 1, 1, 1}, adB2[2] = {2, 2}, adX2[2] = {9, 9};
  EXPECT_EQ(nSolveAxB_svd(2, adS, adX2, adB2), 1);
  EXPECT_EQ(adX2[0], 9);
  // Gauss-Jordan refuses the singular one and leaves x alone.
  float afS[4] = {1, 1, 1, 1}, afB[2] = {2, 2}, afX[2] = {9, 9};
  testing::internal::CaptureStderr();
  EXPECT_EQ(nSolveAxB_gauss(2, afS, afX, afB), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Singular matrix-2"), std::string::npos);
  EXPECT_EQ(afX[0], 9);
  // Bad orders.
  EXPECT_EQ(nSolveAxB_svd(0, adS, adX2, adB2), 1);
  EXPECT_EQ(nSolveAxB_svd(-3, afS, afX, afB), 1);
  EXPECT_EQ(nSolveAxB_gauss(0, afS, afX, afB), 1);
}

// Column-major n x n product B C of an n x r and an r x n matrix of small
// integers: exactly representable in float and double and of rank at most
// r, but rounding in the decomposition leaves no singular value at an exact
// 0.
std::vector<double> LowRankMatrix(int n, int r, unsigned nSeed) {
  srand(nSeed);
  std::vector<double> b(size_t(n) * r), c(size_t(r) * n), a(size_t(n) * n, 0.0);
  for (double& d : b) d = rand() % 19 - 9;
  for (double& d : c) d = rand() % 19 - 9;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < r; ++k) a[i + size_t(n) * j] += b[i + size_t(n) * k] * c[k + size_t(r) * j];
  return a;
}

TEST(SolveAxB, RankDeficientSystemsFailInEverySolver) {
  // Ranks 1 and n - 1 for orders 2 to 8, with a consistent right-hand side
  // (b = A x0): a solver that took rounding for rank would return a huge x.
  for (int n = 2; n <= 8; ++n)
    for (int r : {1, n - 1}) {
      SCOPED_TRACE(testing::Message() << "order " << n << " rank " << r);
      std::vector<double> a = LowRankMatrix(n, r, 100 * n + r), b(n, 0.0);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) b[i] += a[i + size_t(n) * j] * (j + 1);
      std::vector<double> x(n, 9.0), ai(size_t(n) * n, 9.0);
      std::vector<float> af(a.begin(), a.end()), bf(b.begin(), b.end());
      std::vector<float> xf(n, 9.0f), afi(size_t(n) * n, 9.0f);
      EXPECT_EQ(nSolveAxB_svd(n, a.data(), x.data(), b.data()), 1);
      EXPECT_EQ(nSolveAxB_svd(n, af.data(), xf.data(), bf.data()), 1);
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      EXPECT_EQ(nInvMatND_svd(n, a.data(), ai.data()), 1);
      EXPECT_EQ(nInvMatND_svd(n, af.data(), afi.data()), 1);
      EXPECT_EQ(nSolveAxB_gauss(n, af.data(), xf.data(), bf.data()), 1);
      testing::internal::GetCapturedStderr();
      const std::string sOut = testing::internal::GetCapturedStdout();
      // Orders up to 3 take the closed forms, which fail silently.
      EXPECT_EQ(sOut.empty(), n <= 3) << sOut;
      // Failed solvers leave their outputs alone.
      for (double d : x) EXPECT_EQ(d, 9.0);
      for (float f : xf) EXPECT_EQ(f, 9.0f);
      for (double d : ai) EXPECT_EQ(d, 9.0);
      for (float f : afi) EXPECT_EQ(f, 9.0f);
      // With the decomposition's singular values requested the order-2 and
      // order-3 inverses decide by the decomposition, and warn.
      std::vector<double> adVals(n);
      testing::internal::CaptureStdout();
      EXPECT_EQ(nInvMatND_svd(n, a.data(), ai.data(), nullptr, adVals.data()), 1);
      EXPECT_EQ(testing::internal::GetCapturedStdout(),
                "WARNING in nInvMatND_svd, divide by 0 fVecW[nx]!\n");
    }
}

TEST(SolveAxB, IllConditionedButRegularSystemsAreSolved) {
  // Full-rank systems far from the rank limit: a Hilbert matrix (order 6,
  // condition about 1.5e7) and a diagonal spread of 1e9.  Each is solved
  // with a small residual and the inverse reproduces the identity.
  struct Case {
    int n;
    std::vector<double> a;
  };
  std::vector<Case> aCases;
  for (int n : {3, 6}) {
    Case c{n, std::vector<double>(size_t(n) * n)};
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) c.a[i + size_t(n) * j] = 1.0 / (i + j + 1);
    aCases.push_back(c);
  }
  aCases.push_back({2, {1e9, 0, 0, 1}});
  aCases.push_back({4, {1, 0, 0, 0, 0, 1e-9, 0, 0, 0, 0, 1, 1, 0, 0, 0, 1}});
  for (const Case& c : aCases) {
    const int n = c.n;
    SCOPED_TRACE(n);
    std::vector<double> a = c.a, x(n), b(n, 0.0), ai(size_t(n) * n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) b[i] += a[i + size_t(n) * j] * (j % 2 ? -1.0 : 2.0);
    ASSERT_EQ(nSolveAxB_svd(n, a.data(), x.data(), b.data()), 0);
    double dNormB = 0, dResid = 0;
    for (int i = 0; i < n; ++i) {
      double d = -b[i];
      for (int j = 0; j < n; ++j) d += a[i + size_t(n) * j] * x[j];
      dResid = std::max(dResid, std::fabs(d));
      dNormB = std::max(dNormB, std::fabs(b[i]));
    }
    EXPECT_LT(dResid, 1e-12 * dNormB);
    ASSERT_EQ(nInvMatND_svd(n, a.data(), ai.data()), 0);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        double d = 0;
        for (int k = 0; k < n; ++k) d += a[i + size_t(n) * k] * ai[k + size_t(n) * j];
        EXPECT_NEAR(d, i == j ? 1 : 0, 1e-8);
      }
  }
}

TEST(SolveAxB, WorkArraysFollowTheOrder) {
  // 10, then 3 (reusing the larger arrays), then 12 (replacing them).
  for (int n : {10, 3, 12, 1}) {
    std::vector<double> a = RandomMatrix(n, n, 40 + n), x(n), b(n), xExpect(n);
    for (int j = 0; j < n; ++j) a[j + size_t(n) * j] += 50;  // well conditioned
    for (int i = 0; i < n; ++i) xExpect[i] = i - 1.5;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) b[i] += a[i + size_t(n) * j] * xExpect[j];
    ASSERT_EQ(nSolveAxB_svd(n, a.data(), x.data(), b.data()), 0);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(x[i], xExpect[i], 1e-6) << n;
    std::vector<double> ai(size_t(n) * n);
    ASSERT_EQ(nInvMatND_svd(n, a.data(), ai.data()), 0);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        double d = 0;
        for (int k = 0; k < n; ++k) d += ai[i + size_t(n) * k] * a[k + size_t(n) * j];
        EXPECT_NEAR(d, i == j ? 1 : 0, 1e-6) << n;
      }
  }
}

TEST(InvMatSvd, ClosedFormsAndFailures) {
  for (int n = 1; n <= 5; ++n) {
    std::vector<double> a = RandomMatrix(n, n, 70 + n), ai(size_t(n) * n);
    std::vector<float> af(a.begin(), a.end()), afi(size_t(n) * n);
    ASSERT_EQ(nInvMatND_svd(n, a.data(), ai.data()), 0);
    ASSERT_EQ(nInvMatND_svd(n, af.data(), afi.data()), 0);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        double d = 0, df = 0;
        for (int k = 0; k < n; ++k) {
          d += ai[i + size_t(n) * k] * a[k + size_t(n) * j];
          df += afi[i + size_t(n) * k] * af[k + size_t(n) * j];
        }
        EXPECT_NEAR(d, i == j ? 1 : 0, 1e-6) << n;
        EXPECT_NEAR(df, i == j ? 1 : 0, 1e-4) << n;
      }
  }
  // Zero matrices: silent for the closed forms, a warning for order 4.
  double adZ[16] = {0}, adI[16];
  float afZ[16] = {0}, afI[16];
  for (int n : {1, 2, 3}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(nInvMatND_svd(n, adZ, adI), 1);
    EXPECT_EQ(nInvMatND_svd(n, afZ, afI), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(nInvMatND_svd(4, adZ, adI), 1);
  EXPECT_EQ(nInvMatND_svd(4, afZ, afI), 1);
  EXPECT_EQ(nInvMatND_svd(0, adZ, adI), 1);
  EXPECT_EQ(nInvMatND_svd(-1, afZ, afI), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "WARNING in nInvMatND_svd, divide by 0 fVecW[nx]!\n"
            "WARNING in nInvMatND_svd, divide by 0 fVecW[nx]!\n"
            "WARNING in nInvMATND_svd, nN is 0!\n"
            "WARNING in nInvMATND_svd, nN is 0!\n");
  // A singular 2 x 2 with an eigenvalue output takes the decomposition
  // route, which warns.
  double adS[4] = {1, 1, 1, 1}, adVals[2];
  testing::internal::CaptureStdout();
  EXPECT_EQ(nInvMatND_svd(2, adS, adI, nullptr, adVals), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "WARNING in nInvMatND_svd, divide by 0 fVecW[nx]!\n");
}

TEST(InvMatSvd, EigenOutputsOfSymmetricMatrix) {
  // [[2, 1], [1, 2]]: eigenvalues 3 and 1; a scale of 10 shows they are
  // those of A itself, not of the scaled matrix.
  double adA[4] = {20, 10, 10, 20}, adI[4], adVecs[4], adVals[2];
  ASSERT_EQ(nInvMatND_svd(2, adA, adI, adVecs, adVals), 0);
  EXPECT_NEAR(std::max(adVals[0], adVals[1]), 30, 1e-6);
  EXPECT_NEAR(std::min(adVals[0], adVals[1]), 10, 1e-6);
  for (int k = 0; k < 2; ++k) {
    const double x = adVecs[2 * k], y = adVecs[2 * k + 1];
    EXPECT_NEAR(x * x + y * y, 1, 1e-12);
    EXPECT_NEAR(20 * x + 10 * y, adVals[k] * x, 1e-6);
    EXPECT_NEAR(10 * x + 20 * y, adVals[k] * y, 1e-6);
  }
  const double adExpect[4] = {2.0 / 30, -1.0 / 30, -1.0 / 30, 2.0 / 30};
  for (int n = 0; n < 4; ++n) EXPECT_NEAR(adI[n], adExpect[n], 1e-8);
}

TEST(ScaleMat, MeanAbsoluteEntry) {
  double adA[4] = {-2, 2, 2, -2};
  EXPECT_EQ(fScaleMatMN(2, 2, adA, false), 0.5);
  EXPECT_EQ(adA[0], -2);
  EXPECT_EQ(fScaleMatMN(2, 2, adA, true), 0.5);
  EXPECT_EQ(adA[0], -1);
  EXPECT_EQ(adA[1], 1);
  float afZ[3] = {0, 0, 0};
  EXPECT_EQ(fScaleMatMN(3, 1, afZ, true), 1.0f);
  for (float f : afZ) EXPECT_EQ(f, 0.0f);  // no division by a zero mean
  float afA[2] = {1, 3};
  EXPECT_EQ(fScaleMatMN(1, 2, afA, true), 0.5f);
  EXPECT_EQ(afA[1], 1.5f);
  EXPECT_EQ(fScaleMatMN(0, 5, afA, true), 1.0f);
}

TEST(SelfTest, PrintsHeadingsAndSmallResiduals) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(test_svd(3), 0);
  const std::string s = testing::internal::GetCapturedStdout();
  EXPECT_EQ(s.rfind("\n----Initial B Vector----\n3.000000 4.000000 5.000000 ", 0), 0u) << s;
  const size_t nSvd = s.find("\n----Solution B Vector (SVD)----\n");
  const size_t nGauss = s.find("\n----Solution B Vector (GAUSS)----\n");
  ASSERT_NE(nSvd, std::string::npos);
  ASSERT_NE(nGauss, std::string::npos);
  EXPECT_LT(nSvd, nGauss);
  EXPECT_NE(s.find("\nResid: "), std::string::npos);
}

}  // namespace
