// Least squares with outlier rejection, quadratic-form fits, the grid plane
// fit, the straight-line fit and the incomplete gamma function.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "pomrixvec.h"
#include "test_support.h"

namespace {

using pomrix_test::ReadFile;
using pomrix_test::TempDir;

TEST(StandardFunction, TokensAndTables) {
  const int m = 8, p = 4;  // x = 0.5
  struct Case {
    int nToken;
    double dExpect;
  } const aCases[] = {
      {1, std::sqrt(0.5)}, {2, 1}, {3, 0.5}, {4, 0.25}, {5, 0.125}, {20, std::pow(0.5, 18)},
  };
  for (const Case& c : aCases)
    EXPECT_DOUBLE_EQ(fStandardFunction(reinterpret_cast<double*>(c.nToken), p, m), c.dExpect)
        << c.nToken;
  EXPECT_EQ(ms_pfConst, ms_pfXN);
  EXPECT_EQ(fStandardFunction(ms_pfX2, 2, 4), 0.25);
  double adTable[5] = {9, 8, 7, 6, 5};
  EXPECT_EQ(fStandardFunction(adTable, 3, 5), 6);
}

TEST(LeastSquares, ExactPolynomialOnePass) {
  // y = 2 + 3x - x^2 at x = p / 10; 10 points <= 5 x 3 functions.
  const int m = 10;
  std::vector<double> y(m);
  for (int p = 0; p < m; ++p) {
    const double x = p / 10.0;
    y[p] = 2 + 3 * x - x * x;
  }
  double* apf[3] = {ms_pfConst, ms_pfX, ms_pfX2};
  double adArgs[3] = {9, 9, 9}, adSig[3], dVar = -1;
  itr<int> anReject;
  EXPECT_EQ(nSolveLeastSquares(3, m, y.data(), nullptr, apf, adArgs, adSig, nullptr, &dVar,
                               &anReject),
            0);
  EXPECT_NEAR(adArgs[0], 2, 1e-6);
  EXPECT_NEAR(adArgs[1], 3, 1e-6);
  EXPECT_NEAR(adArgs[2], -1, 1e-6);
  EXPECT_NEAR(dVar, 0, 1e-10);
  for (double d : adSig) EXPECT_NEAR(d, 0, 1e-4);
  ASSERT_EQ(anReject.size(), m);
  for (int p = 0; p < m; ++p) EXPECT_EQ(anReject[p], 0);
}

TEST(LeastSquares, SecondPassRejectsOutlier) {
  // y = 1 + 2t with alternating noise of 0.01 and one outlier; 30 > 5 x 2.
  const int m = 30;
  std::vector<double> t(m), y(m), sig(m, 0.5);
  for (int p = 0; p < m; ++p) {
    t[p] = 0.1 * p;
    y[p] = 1 + 2 * t[p] + ((p % 2) ? 0.01 : -0.01);
  }
  y[7] += 5;
  double* apf[2] = {ms_pfConst, t.data()};
  double adArgs[2], adSig[2], dVar;
  itr<int> anReject;
  nSolveLeastSquares(2, m, y.data(), sig.data(), apf, adArgs, adSig, nullptr, &dVar, &anReject);
  EXPECT_NEAR(adArgs[0], 1, 0.01);
  EXPECT_NEAR(adArgs[1], 2, 0.01);
  for (int p = 0; p < m; ++p) EXPECT_EQ(anReject[p], p == 7 ? 1 : 0) << p;
  // The variance is over the points kept: residuals of about 0.01 / 0.5.
  EXPECT_NEAR(dVar, 0.0004, 0.0001);
  EXPECT_GT(adSig[1], 0);
  EXPECT_LT(adSig[1], 0.01);

  // With exactly 5 n points only the first pass runs: nothing rejected.
  anReject.clear();
  nSolveLeastSquares(2, 10, y.data(), nullptr, apf, adArgs, nullptr, nullptr, nullptr,
                     &anReject);
  ASSERT_EQ(anReject.size(), 10);
  for (int p = 0; p < 10; ++p) EXPECT_EQ(anReject[p], 0) << p;
}

TEST(LeastSquares, FixedAndUnusedFunctions) {
  // y = 4 + 3t + 0.5t^2 with small alternating noise; the constant is fixed
  // at its true value, t^3 is left out.  20 points > 5 x 4: two passes, and
  // the fixed part must not make every point look like an outlier.
  const int m = 20;
  std::vector<double> t(m), t2(m), t3(m), y(m);
  for (int p = 0; p < m; ++p) {
    t[p] = 0.2 * p;
    t2[p] = t[p] * t[p];
    t3[p] = t2[p] * t[p];
    y[p] = 4 + 3 * t[p] + 0.5 * t2[p] + ((p % 2) ? 0.001 : -0.001);
  }
  double* apf[4] = {ms_pfConst, t.data(), t2.data(), t3.data()};
  int anUse[4] = {2, 1, 1, 0};
  double adArgs[4] = {4, 9, 9, 9}, adSig[4] = {7, 7, 7, 7};
  itr<int> anReject;
  EXPECT_EQ(nSolveLeastSquares(4, m, y.data(), nullptr, apf, adArgs, adSig, anUse, nullptr,
                               &anReject),
            0);
  EXPECT_EQ(adArgs[0], 4);
  EXPECT_NEAR(adArgs[1], 3, 1e-3);
  EXPECT_NEAR(adArgs[2], 0.5, 1e-3);
  EXPECT_EQ(adArgs[3], 0);
  EXPECT_EQ(adSig[0], 0);
  EXPECT_EQ(adSig[3], 0);
  EXPECT_GT(adSig[1], 0);
  for (int p = 0; p < m; ++p) EXPECT_EQ(anReject[p], 0) << p;
}

TEST(LeastSquares, SingularNormalMatrixAndBadCounts) {
  std::vector<double> t = {1, 2, 3}, y = {1, 2, 3};
  double* apf[2] = {t.data(), t.data()};  // the same function twice
  double adArgs[2] = {9, 9}, adSig[2] = {9, 9};
  EXPECT_EQ(nSolveLeastSquares(2, 3, y.data(), nullptr, apf, adArgs, adSig, nullptr, nullptr,
                               nullptr),
            1);
  EXPECT_EQ(adArgs[0], 0);
  EXPECT_EQ(adArgs[1], 0);
  EXPECT_EQ(adSig[0], 0);
  EXPECT_EQ(nSolveLeastSquares(-1, 3, y.data(), nullptr, apf, adArgs, nullptr, nullptr,
                               nullptr, nullptr),
            1);
  // No point at all: nothing to fit, coefficients 0.
  double* apfC[1] = {ms_pfConst};
  double dArg = 5;
  testing::internal::CaptureStdout();
  EXPECT_EQ(nSolveLeastSquares(1, 0, y.data(), nullptr, apfC, &dArg, nullptr, nullptr,
                               nullptr, nullptr),
            1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(dArg, 0);
}

TEST(LeastSquares, RankDeficientBasesFail) {
  // The last function is a combination of the others, so the normal matrix
  // is singular; rounding leaves its smallest singular value near 1e-16 of
  // the largest instead of at 0.  Orders 2 and 3 go through the closed-form
  // inverses, the others through the decomposition.
  const int m = 40;
  for (int n = 2; n <= 8; ++n) {
    SCOPED_TRACE(n);
    std::vector<double> adLast(m), y(m);
    std::vector<double*> apf;
    for (int j = 0; j + 1 < n; ++j) apf.push_back(reinterpret_cast<double*>(j + 2));  // x^j
    for (int p = 0; p < m; ++p) {
      const double x = double(p) / m;
      adLast[p] = 2 * x - 0.5 * (n > 2 ? 1.0 : 0.0);
      if (n == 2) adLast[p] = 3.0;  // three times the constant
      y[p] = 1 + x + 0.3 * std::sin(7.0 * p);
    }
    apf.push_back(adLast.data());
    std::vector<double> adArgs(n, 9.0), adSig(n, 9.0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(nSolveLeastSquares(n, m, y.data(), nullptr, apf.data(), adArgs.data(),
                                 adSig.data(), nullptr, nullptr, nullptr),
              1);
    testing::internal::GetCapturedStdout();
    for (int j = 0; j < n; ++j) {
      EXPECT_EQ(adArgs[j], 0.0) << j;
      EXPECT_EQ(adSig[j], 0.0) << j;
    }
  }
  // The basis 1, x, x^2, 2x.
  std::vector<double> ad2X(m), y(m);
  for (int p = 0; p < m; ++p) {
    ad2X[p] = 2.0 * p / m;
    y[p] = 1 - 0.5 * p / m + 0.01 * (p % 3);
  }
  double* apf4[4] = {ms_pfConst, ms_pfX, ms_pfX2, ad2X.data()};
  double adArgs[4], adSig[4];
  testing::internal::CaptureStdout();
  EXPECT_EQ(nSolveLeastSquares(4, m, y.data(), nullptr, apf4, adArgs, adSig, nullptr, nullptr,
                               nullptr),
            1);
  testing::internal::GetCapturedStdout();
}

TEST(LeastSquares, ScaledFunctionsDoNotLookSingular) {
  // y = 2 + 3x - x^2 with the x^2 function tabulated in units a million
  // times smaller and the constant a million times larger: the fit is as
  // well determined as in natural units and gives the same curve.
  const int m = 30;
  std::vector<double> adBig(m, 1e6), adSmall(m), y(m);
  for (int p = 0; p < m; ++p) {
    const double x = double(p) / m;
    adSmall[p] = 1e-6 * x * x;
    y[p] = 2 + 3 * x - x * x + ((p % 2) ? 1e-3 : -1e-3);
  }
  double* apf[3] = {adBig.data(), ms_pfX, adSmall.data()};
  double adArgs[3], adSig[3];
  ASSERT_EQ(nSolveLeastSquares(3, m, y.data(), nullptr, apf, adArgs, adSig, nullptr, nullptr,
                               nullptr),
            0);
  EXPECT_NEAR(adArgs[0] * 1e6, 2, 1e-2);
  EXPECT_NEAR(adArgs[1], 3, 1e-2);
  EXPECT_NEAR(adArgs[2] * 1e-6, -1, 1e-2);
  for (double d : adSig) EXPECT_GT(d, 0.0);
}

TEST(LeastSquares, RejectionFactorIsSharedAndUsed) {
  // A line with alternating noise of 0.1 and outliers of 2, -6 and 12: the
  // residual deviation of the first pass is about 2.13, so the factor
  // decides which of them are rejected.  The factor is set here, in another
  // file than the solver's, and the solver uses it.
  const int m = 40;
  std::vector<double> t(m), y(m);
  for (int p = 0; p < m; ++p) {
    t[p] = p;
    y[p] = 1 + 0.5 * p + ((p % 2) ? 0.1 : -0.1);
  }
  y[9] += 2;
  y[17] -= 6;
  y[30] += 12;
  double* apf[2] = {ms_pfConst, t.data()};
  EXPECT_EQ(ms_fLeastSquaresOutlierRejectIoverSig, 3.0);
  const double dSaved = ms_fLeastSquaresOutlierRejectIoverSig;
  struct Case {
    double dFactor;
    std::vector<int> anRejected;
  } const aCases[] = {{3.0, {30}}, {50.0, {}}, {2.0, {17, 30}}, {0.7, {9, 17, 30}}};
  for (const Case& c : aCases) {
    ms_fLeastSquaresOutlierRejectIoverSig = c.dFactor;
    double adArgs[2];
    itr<int> anReject;
    ASSERT_EQ(nSolveLeastSquares(2, m, y.data(), nullptr, apf, adArgs, nullptr, nullptr,
                                 nullptr, &anReject),
              0);
    std::vector<int> anGot;
    for (int p = 0; p < m; ++p)
      if (anReject[p]) anGot.push_back(p);
    EXPECT_EQ(anGot, c.anRejected) << c.dFactor;
  }
  ms_fLeastSquaresOutlierRejectIoverSig = dSaved;
}

TEST(LeastSquares, OutputFilesByMode) {
  TempDir oDir;
  std::string sBase = oDir.file("fit");
  std::vector<char> acBase(sBase.begin(), sBase.end());
  acBase.push_back('\0');
  // Fit of a constant to (3, 1, 2): the fitted value is 2 everywhere.
  std::vector<double> y = {3, 1, 2};
  double* apf[1] = {ms_pfConst};
  double dArg;
  struct Case {
    int nMode;
    std::string sTxt, sInterp;
  } const aCases[] = {
      {0, "0 1.000000\n1 2.000000\n2 3.000000\n", "0 2.000000\n1 2.000000\n2 2.000000\n"},
      {2, "0 3.000000\n1 1.000000\n2 2.000000\n", "0 2.000000\n1 2.000000\n2 2.000000\n"},
      {3, "3.000000 2.000000\n1.000000 2.000000\n2.000000 2.000000\n", ""},
  };
  for (const Case& c : aCases) {
    std::remove((sBase + "_interp.txt").c_str());
    EXPECT_EQ(nSetLeastSquaresOutput(acBase.data(), c.nMode), 0);
    nSolveLeastSquares(1, 3, y.data(), nullptr, apf, &dArg, nullptr, nullptr, nullptr, nullptr);
    EXPECT_NEAR(dArg, 2, 1e-9);
    EXPECT_EQ(ReadFile(sBase + ".txt"), c.sTxt) << c.nMode;
    if (!c.sInterp.empty()) {
      EXPECT_EQ(ReadFile(sBase + "_interp.txt"), c.sInterp) << c.nMode;
    } else {
      EXPECT_FALSE(pomrix_test::FileExists(sBase + "_interp.txt"));
    }
  }
  // Mode 1 orders by fitted value: a line through (0, 0), (1, 5), (2, 1).
  std::vector<double> t = {0, 1, 2}, y2 = {0, 5, 1};
  double* apf2[2] = {ms_pfConst, t.data()};
  double adArgs[2];
  nSetLeastSquaresOutput(acBase.data(), 1);
  nSolveLeastSquares(2, 3, y2.data(), nullptr, apf2, adArgs, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(ReadFile(sBase + "_interp.txt"), "0 1.500000\n1 2.000000\n2 2.500000\n");
  EXPECT_EQ(ReadFile(sBase + ".txt"), "0 0.000000\n1 5.000000\n2 1.000000\n");

  std::remove((sBase + ".txt").c_str());
  nSetLeastSquaresOutput(acBase.data(), 4);
  testing::internal::CaptureStdout();
  nSolveLeastSquares(1, 3, y.data(), nullptr, apf, &dArg, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Illegal setting for ms_nLeastSquaresOutputMode.\n");
  EXPECT_FALSE(pomrix_test::FileExists(sBase + ".txt"));
  nSetLeastSquaresOutput(nullptr, 0);
}

TEST(QuadraticForm, TensorFromDirections) {
  // Q symmetric, [column][row].
  const double aQ[3][3] = {{2, 0.5, -0.3}, {0.5, 1, 0.2}, {-0.3, 0.2, 3}};
  double aA[9][9], ab[9];
  EXPECT_EQ(nInitQuadratic(aA, ab), 0);
  const double aDirs[][3] = {{1, 0, 0}, {0, 2, 0}, {0, 0, 1},  {1, 1, 0},  {1, 0, 1},
                             {0, 1, 1}, {1, -1, 0}, {1, 0, -3}, {0, 1, -1}, {1, 2, 3}};
  for (const auto& d : aDirs) {
    double n[3] = {d[0], d[1], d[2]};
    const double dLen = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    double dVal = 0;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) dVal += n[i] / dLen * aQ[j][i] * n[j] / dLen;
    EXPECT_EQ(nAddQuadratic(dVal, 0.1, n, aA, ab), 0);
    EXPECT_EQ(n[1], d[1]);  // normalised on a copy
  }
  double aOut[3][3];
  ASSERT_EQ(nSolveQuadratic(aOut, aA, ab), 0);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(aOut[j][i], aQ[j][i], 1e-4) << i << j;
}

TEST(QuadraticForm, TensorFromDirectionsInOnePlaneFails) {
  // Directions in the xy plane only see nothing of Q(2,2), Q(0,2) and
  // Q(1,2): the fit fails and leaves Q alone instead of returning 0 for
  // them as if they had been measured.
  double aA[9][9], ab[9];
  nInitQuadratic(aA, ab);
  const double aDirs[][3] = {{1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, -1, 0}, {2, 1, 0}, {1, 3, 0}};
  for (const auto& d : aDirs) {
    double n[3] = {d[0], d[1], d[2]};
    nAddQuadratic(1.0 + 0.3 * d[0] * d[1] / (d[0] * d[0] + d[1] * d[1]), 0.1, n, aA, ab);
  }
  double aOut[3][3] = {{7, 7, 7}, {7, 7, 7}, {7, 7, 7}};
  EXPECT_EQ(nSolveQuadratic(aOut, aA, ab), 1);
  EXPECT_EQ(aOut[0][0], 7);
  EXPECT_EQ(aOut[2][2], 7);
}

TEST(QuadraticForm, GeneralQuadraticInTwoDimensions) {
  const double adG[4] = {1, 0.5, 0.5, 2}, adH[2] = {0.3, -1}, dC = 4;
  double* pA = nullptr;
  double* pb = nullptr;
  ASSERT_EQ(nInitQuadratic(2, true, &pA, &pb), 0);
  for (int k = 0; k < 49; ++k) EXPECT_EQ(pA[k], 0);  // K = 7
  for (int i = -2; i <= 2; ++i)
    for (int j = -2; j <= 2; ++j) {
      double x[2] = {0.5 * i, 0.7 * j};
      double adGc[4] = {adG[0], adG[1], adG[2], adG[3]}, adHc[2] = {adH[0], adH[1]};
      EXPECT_EQ(nAddQuadratic(2, fEvalQuadratic(2, adGc, adHc, dC, x), 1.0, x, pA, pb), 0);
    }
  double adGOut[4], adHOut[2], dCOut;
  ASSERT_EQ(nSolveQuadratic(2, adGOut, adHOut, &dCOut, pA, pb), 0);
  EXPECT_EQ(adGOut[1], adGOut[2]);
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(adGOut[k], adG[k], 1e-5) << k;
  for (int k = 0; k < 2; ++k) EXPECT_NEAR(adHOut[k], adH[k], 1e-5) << k;
  EXPECT_NEAR(dCOut, dC, 1e-5);

  double x[2] = {1, 2};
  EXPECT_DOUBLE_EQ(fEvalQuadratic(2, adGOut, nullptr, 0, x),
                   adGOut[0] + 2 * 2 * adGOut[1] + 4 * adGOut[3]);
  // Re-initialising without allocation zeroes the same arrays.
  ASSERT_EQ(nInitQuadratic(2, false, &pA, &pb), 0);
  EXPECT_EQ(pb[6], 0);
  EXPECT_EQ(nSolveQuadratic(0, adGOut, adHOut, &dCOut, pA, pb), 1);
  EXPECT_EQ(nInitQuadratic(-1, false, &pA, &pb), 1);
  delete[] pA;
  delete[] pb;
}

TEST(QuadraticForm, GeneralQuadraticAwayFromTheOrigin) {
  // Noise-free values of x'Gx + h'x + c on a 7 x 7 grid centred at
  // (offset, offset).  The coefficients come back to about 1e-9 of the
  // largest of them; the grid spans +-30 x +-39 so that the problem itself
  // stays well posed at an offset of 100, where the constant is extrapolated
  // over three grid widths.
  const double adG[4] = {1, 0.5, 0.5, 2}, adH[2] = {0.3, -1}, dC = 4;
  struct Case {
    double dOffset, dErr;
  } const aCases[] = {{0, 1e-12}, {10, 1e-11}, {100, 1e-9}};
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.dOffset);
    double* pA = nullptr;
    double* pb = nullptr;
    ASSERT_EQ(nInitQuadratic(2, true, &pA, &pb), 0);
    for (int i = -3; i <= 3; ++i)
      for (int j = -3; j <= 3; ++j) {
        double x[2] = {c.dOffset + 10.0 * i, c.dOffset + 13.0 * j};
        double adGc[4] = {adG[0], adG[1], adG[2], adG[3]}, adHc[2] = {adH[0], adH[1]};
        nAddQuadratic(2, fEvalQuadratic(2, adGc, adHc, dC, x), 1.0, x, pA, pb);
      }
    double adGOut[4], adHOut[2], dCOut;
    ASSERT_EQ(nSolveQuadratic(2, adGOut, adHOut, &dCOut, pA, pb), 0);
    double dErr = 0;
    for (int k = 0; k < 4; ++k) dErr = std::max(dErr, std::fabs(adGOut[k] - adG[k]));
    for (int k = 0; k < 2; ++k) dErr = std::max(dErr, std::fabs(adHOut[k] - adH[k]));
    dErr = std::max(dErr, std::fabs(dCOut - dC));
    EXPECT_LT(dErr / 4, c.dErr);
    delete[] pA;
    delete[] pb;
  }
}

TEST(QuadraticForm, UnderdeterminedQuadraticFails) {
  // Points on one line (a conic through them is not unique) and five points
  // (six coefficients): the fit fails instead of returning one of many.
  struct Case {
    const char* pcName;
    std::vector<double> adPoints;
  } const aCases[] = {
      {"collinear", {0.1, 0.2, 1.3, 2.6, 2.5, 5.0, 3.7, 7.4, 4.9, 9.8, 6.1, 12.2, 7.3, 14.6}},
      {"five points", {0.5, 0.1, 1.3, 2.2, -0.7, 1.9, 2.9, -1.1, 0.3, -2.4}},
      {"one point repeated", {1.5, 2.5, 1.5, 2.5, 1.5, 2.5, 1.5, 2.5, 1.5, 2.5, 1.5, 2.5}},
  };
  for (const Case& c : aCases) {
    double* pA = nullptr;
    double* pb = nullptr;
    ASSERT_EQ(nInitQuadratic(2, true, &pA, &pb), 0);
    for (size_t k = 0; k + 1 < c.adPoints.size(); k += 2) {
      double x[2] = {c.adPoints[k], c.adPoints[k + 1]};
      nAddQuadratic(2, 1.0 + x[0] * x[0] - 0.3 * x[1], 0.5, x, pA, pb);
    }
    double adGOut[4] = {9, 9, 9, 9}, adHOut[2] = {9, 9}, dCOut = 9;
    EXPECT_EQ(nSolveQuadratic(2, adGOut, adHOut, &dCOut, pA, pb), 1) << c.pcName;
    EXPECT_EQ(adGOut[0], 9) << c.pcName;
    EXPECT_EQ(dCOut, 9) << c.pcName;
    delete[] pA;
    delete[] pb;
  }
}

TEST(GridInterp, PlaneFitAndFailures) {
  ASSERT_EQ(nGridInterpClear(2), 0);
  double adV[2];
  auto vAdd = [&](double x, double y) {
    adV[0] = 1 + 2 * x - y;
    adV[1] = 3;
    return nGridInterpAdd(x, y, 2, adV);
  };
  EXPECT_EQ(vAdd(0, 0), 0);
  EXPECT_EQ(vAdd(1, 1), 0);
  double adOut[2] = {9, 9};
  EXPECT_EQ(nGridInterpSolve(0.5, 0.5, 2, adOut), 1);  // two points
  EXPECT_EQ(adOut[0], 0);
  EXPECT_EQ(adOut[1], 0);
  EXPECT_EQ(vAdd(2, 2), 0);
  EXPECT_EQ(nGridInterpSolve(0.5, 0.5, 2, adOut), 1);  // collinear
  EXPECT_EQ(vAdd(1, 0), 0);
  EXPECT_EQ(vAdd(0, 3), 0);
  ASSERT_EQ(nGridInterpSolve(0.5, 0.25, 2, adOut), 0);
  EXPECT_NEAR(adOut[0], 1 + 1 - 0.25, 1e-12);
  EXPECT_NEAR(adOut[1], 3, 1e-12);

  // A mismatched entry count changes nothing.
  double adBad[3] = {100, 100, 100};
  EXPECT_EQ(nGridInterpAdd(5, 5, 3, adBad), 1);
  EXPECT_EQ(nGridInterpSolve(0.5, 0.25, 3, adBad), 1);
  EXPECT_EQ(adBad[2], 0);
  ASSERT_EQ(nGridInterpSolve(0.5, 0.25, 2, adOut), 0);
  EXPECT_NEAR(adOut[0], 1.75, 1e-12);
  ASSERT_EQ(nGridInterpClear(0), 0);
  EXPECT_EQ(nGridInterpSolve(0, 0, 0, adOut), 1);
}

TEST(GridInterp, NearlyCollinearPointsAndFarFromTheOrigin) {
  // Points on the line y = 2.1 x + 0.3 with non-integer coordinates, the
  // value rising from 1 to 2 along it; rounding of the coordinates leaves
  // them off the line by about 1e-16, which says nothing about a slope
  // across it.  The fit fails instead of extrapolating that slope.
  ASSERT_EQ(nGridInterpClear(1), 0);
  for (int k = 0; k < 4; ++k) {
    const double x = 0.1 + 0.7 * k;
    double v = 1.0 + k / 3.0;
    ASSERT_EQ(nGridInterpAdd(x, 2.1 * x + 0.3, 1, &v), 0);
  }
  double dOut = 9;
  EXPECT_EQ(nGridInterpSolve(1.2, 2.1 * 1.2 + 0.3, 1, &dOut), 1);
  EXPECT_EQ(dOut, 0);

  // Four cell centres around pixel (1000, 1000), off by up to 64 pixels: far
  // from the origin but well spread, so the plane is determined and its
  // value comes back to rounding level.
  ASSERT_EQ(nGridInterpClear(2), 0);
  const double adCells[4][2] = {{968, 936}, {1032, 936}, {968, 1064}, {1032, 1064}};
  auto fPlane = [](double x, double y) { return 0.25 + 0.003 * x - 0.0017 * y; };
  for (const auto& a : adCells) {
    double adV[2] = {fPlane(a[0], a[1]), 5.5};
    ASSERT_EQ(nGridInterpAdd(a[0], a[1], 2, adV), 0);
  }
  double adOut[2];
  ASSERT_EQ(nGridInterpSolve(1001.5, 1010.25, 2, adOut), 0);
  EXPECT_NEAR(adOut[0], fPlane(1001.5, 1010.25), 1e-9);
  EXPECT_NEAR(adOut[1], 5.5, 1e-9);
  // Nearly collinear there too: the second coordinate of three points moved
  // onto a line through them, the fourth off it by 1e-10 pixel only.
  ASSERT_EQ(nGridInterpClear(1), 0);
  for (int k = 0; k < 4; ++k) {
    const double x = 968.3 + 21.1 * k;
    double v = 1.0 + k / 3.0;
    ASSERT_EQ(nGridInterpAdd(x, 0.5 * x + 400.7 + (k == 3 ? 1e-10 : 0.0), 1, &v), 0);
  }
  EXPECT_EQ(nGridInterpSolve(1000.0, 900.7, 1, &dOut), 1);
}

TEST(LinearFit, UnweightedAndWeighted) {
  // 1-based arrays: element 0 is unused.
  float x[5] = {0, 1, 2, 3, 4}, y[5] = {0, 3, 5, 7, 9}, sig[5] = {0, 1, 1, 1, 1};
  float a, b, siga, sigb, chi2, q;
  ASSERT_TRUE(bLinearFit(x, y, 4, sig, false, &a, &b, &siga, &sigb, &chi2, &q));
  EXPECT_NEAR(a, 1, 1e-5);
  EXPECT_NEAR(b, 2, 1e-5);
  EXPECT_NEAR(chi2, 0, 1e-8);
  EXPECT_NEAR(siga, 0, 1e-3);
  EXPECT_EQ(q, 1);

  // Weighted, 4 points: q = Q(1, chi2 / 2) = exp(-chi2 / 2).
  float y2[5] = {0, 2.1f, 3.9f, 6.2f, 7.8f};
  ASSERT_TRUE(bLinearFit(x, y2, 4, sig, true, &a, &b, &siga, &sigb, &chi2, &q));
  // Closed-form least squares of the same data.
  double dSx = 10, dSy = 20, dSxx = 30, dSxy = 2.1 + 7.8 + 18.6 + 31.2;
  const double dB = (4 * dSxy - dSx * dSy) / (4 * dSxx - dSx * dSx);
  const double dA = (dSy - dB * dSx) / 4;
  EXPECT_NEAR(b, dB, 1e-5);
  EXPECT_NEAR(a, dA, 1e-5);
  double dChi2 = 0;
  for (int i = 1; i <= 4; ++i) dChi2 += std::pow(y2[i] - dA - dB * x[i], 2);
  EXPECT_NEAR(chi2, dChi2, 1e-5);
  EXPECT_NEAR(q, std::exp(-dChi2 / 2), 1e-5);
  EXPECT_NEAR(sigb, std::sqrt(1.0 / 5), 1e-6);  // sum of (x - mean)^2 is 5

  // Two points: the line is exact; with weights the sigmas come from the
  // weights, without them from the scatter, which two points leave
  // undetermined.
  float sig2[3] = {0, 0.5f, 0.5f};
  ASSERT_TRUE(bLinearFit(x, y, 2, sig2, true, &a, &b, &siga, &sigb, &chi2, &q));
  EXPECT_NEAR(a, 1, 1e-5);
  EXPECT_NEAR(b, 2, 1e-5);
  EXPECT_NEAR(sigb, std::sqrt(2 * 0.25), 1e-6);  // sqrt(sigma^2 / sum (x - mean)^2)
  EXPECT_TRUE(std::isfinite(siga));
  a = b = siga = sigb = -7;
  EXPECT_FALSE(bLinearFit(x, y, 2, sig, false, &a, &b, &siga, &sigb, &chi2, &q));
  EXPECT_EQ(a, -7);
  EXPECT_EQ(siga, -7);
  EXPECT_EQ(sigb, -7);
  // Undetermined lines.
  EXPECT_FALSE(bLinearFit(x, y, 1, sig, false, &a, &b, &siga, &sigb, &chi2, &q));
  float xs[4] = {0, 2, 2, 2};
  a = -7;
  EXPECT_FALSE(bLinearFit(xs, y, 3, sig, false, &a, &b, &siga, &sigb, &chi2, &q));
  EXPECT_EQ(a, -7);
}

TEST(IncompleteGamma, KnownValuesAndErrors) {
  float f = -1;
  // Q(1, x) = exp(-x); Q(0.5, x) = erfc(sqrt(x)); series below a + 1, the
  // continued fraction above.
  struct Case {
    float a, x;
    double dExpect;
  } const aCases[] = {
      {1, 0.5f, std::exp(-0.5)}, {1, 3, std::exp(-3.0)},       {0.5f, 0.2f, std::erfc(std::sqrt(0.2))},
      {0.5f, 4, std::erfc(2.0)}, {3, 0, 1.0},
  };
  for (const Case& c : aCases) {
    ASSERT_TRUE(gammq(c.a, c.x, f)) << c.a << " " << c.x;
    EXPECT_NEAR(f, c.dExpect, 2e-6 + 1e-5 * c.dExpect) << c.a << " " << c.x;
  }
  EXPECT_NEAR(gammln(5), std::log(24.0), 1e-5);
  EXPECT_NEAR(gammln(0.5f), std::log(std::sqrt(M_PI)), 1e-5);

  f = -1;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(gammq(0, 1, f));
  EXPECT_FALSE(gammq(1, -1, f));
  float g, gln;
  EXPECT_FALSE(gser(&g, 1, -1, &gln));
  EXPECT_FALSE(gser(&g, 1, 1000, &gln));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nERROR: Invalid arguments in routine gammq\n"
            "\nERROR: Invalid arguments in routine gammq\n"
            "ERROR: x less than 0 in routine gser"
            "ERROR: a too large, ITMAX too small in routine gser");
  EXPECT_EQ(f, -1);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(gcf(&g, NAN, 1, &gln));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: a too large, ITMAX too small in gcf");
}

}  // namespace
