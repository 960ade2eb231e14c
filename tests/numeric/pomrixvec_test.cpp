// Vector and matrix kernels: rounding, precision, storage convention,
// products that overwrite their input, inverses, builders, listings and the
// conversion slots.
#include "pomrixvec.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Deterministic pseudo-random values in [-1, 1).
class Rng {
 public:
  explicit Rng(unsigned nSeed) : m_n(nSeed) {}
  double next() {
    m_n = m_n * 1103515245u + 12345u;
    return ((m_n >> 8) & 0xFFFFFF) / double(0x800000) - 1.0;
  }

 private:
  unsigned m_n;
};

// A random matrix made well conditioned by a dominant diagonal.
std::vector<double> vRandomDominant(int n, Rng& rng) {
  std::vector<double> m(n * n);
  for (auto& d : m) d = rng.next();
  for (int i = 0; i < n; ++i) m[i + n * i] += (rng.next() < 0 ? -1 : 1) * (n + 1.0);
  return m;
}

void ExpectIdentity(int n, const std::vector<double>& a, const std::vector<double>& b,
                    double dTol) {
  std::vector<double> p(n * n);
  vMulMatNDMatND(n, a.data(), b.data(), p.data());
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i)
      EXPECT_NEAR(p[i + n * j], i == j ? 1.0 : 0.0, dTol) << "n=" << n << " (" << i << "," << j << ")";
}

TEST(Nint, RoundsHalvesAwayFromZeroInDoublePrecision) {
  const float fNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float fIn;
    int nOut;
  } aCases[] = {
      {2.5f, 3},          {-2.5f, -3},         {0.49999997f, 0},    {-0.49999997f, 0},
      {-0.4f, 0},         {0.0f, 0},           {-0.0f, 0},          {0.5f, 1},
      {-0.5f, -1},        {1.5f, 2},           {-1.5f, -2},         {1.4999999f, 1},
      // Above 2^23 a float cannot hold the half: x + 0.5 formed in float
      // would round up to the next even integer.
      {8388609.0f, 8388609}, {-8388609.0f, -8388609}, {16777216.0f, 16777216},
      {2147483520.0f, 2147483520}, {-2147483648.0f, INT_MIN},
      // Out of range and NaN do not invoke an undefined conversion.
      {3.0e9f, INT_MAX},  {-3.0e9f, INT_MIN},  {std::numeric_limits<float>::infinity(), INT_MAX},
      {fNaN, 0},
  };
  for (const Case& c : aCases) EXPECT_EQ(nint(c.fIn), c.nOut) << "nint(" << c.fIn << ")";
}

TEST(Precision, FloatKernelsAccumulateInDouble) {
  // Summed in single precision, 1e8 + 1 rounds back to 1e8 and the 1 is lost.
  const float afA[3] = {1.0e8f, 1.0f, -1.0e8f};
  const float afOnes[3] = {1.0f, 1.0f, 1.0f};
  const double adOnes[3] = {1.0, 1.0, 1.0};
  EXPECT_EQ(fDot3D(afA, afOnes), 1.0f);
  EXPECT_EQ(fDot3D(afA, adOnes), 1.0f);
  EXPECT_EQ(fDot3D(adOnes, afA), 1.0f);
  EXPECT_EQ(fDotND(3, afA, afOnes), 1.0f);

  // The same trap through the matrix products: row 0 of M is (1e8, 1, -1e8).
  const float afM[9] = {1.0e8f, 0, 0, 1.0f, 1, 0, -1.0e8f, 0, 1};
  float afOut[3];
  vMulMat3DVec3D(afM, afOnes, afOut);
  EXPECT_EQ(afOut[0], 1.0f);
  vMulMatNDVecND(3, afM, afOnes, afOut);
  EXPECT_EQ(afOut[0], 1.0f);
  float afP[9];
  const float afCols[9] = {1, 1, 1, 0, 0, 0, 0, 0, 0};
  vMulMat3DMat3D(afM, afCols, afP);
  EXPECT_EQ(afP[0], 1.0f);
}

TEST(Convention, MatricesAreColumnMajorAndArrayFormHasColumnFirst) {
  // Element (i, j) at i + 3 j: the flat values 1..9 have columns (1,2,3), ...
  const double adM[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const double adX[3] = {1, 0, 0}, adY[3] = {0, 1, 0};
  double adOut[3];
  vMulMat3DVec3D(adM, adX, adOut);
  EXPECT_EQ(adOut[0], 1);
  EXPECT_EQ(adOut[1], 2);
  EXPECT_EQ(adOut[2], 3);

  // The same matrix as an array of columns; both forms mix in one call.
  const float a3x3fM[3][3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  const float afY[3] = {0, 1, 0};
  float afOut[3];
  vMulMat3DVec3D(a3x3fM, afY, afOut);
  EXPECT_EQ(afOut[0], 4);
  EXPECT_EQ(afOut[1], 5);
  EXPECT_EQ(afOut[2], 6);
  vMulMat3DVec3D(adM, adY, adOut);
  EXPECT_EQ(adOut[0], 4);

  float afFlat[9];
  vCopyMat3D(a3x3fM, afFlat);
  float a3x3fProd[3][3];
  vMulMat3DMat3D(afFlat, a3x3fM, a3x3fProd);
  // (M M)(0, 1) = row 0 of M . column 1 of M = (1, 4, 7) . (4, 5, 6)
  EXPECT_EQ(a3x3fProd[1][0], 1 * 4 + 4 * 5 + 7 * 6);

  // Transpose in place swaps (i, j) and (j, i).
  double adT[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  vTranMat3D(adT);
  EXPECT_EQ(adT[1], 4);
  EXPECT_EQ(adT[3], 2);

  // Rectangular: A is 2 x 3, B is 3 x 2; C = A B is 2 x 2.
  const double adA[6] = {1, 2, 3, 4, 5, 6};  // rows (1,3,5), (2,4,6)
  const double adB[6] = {1, 0, 2, 0, 1, 1};  // columns (1,0,2), (0,1,1)
  double adC[4];
  vMulMatMDNDMatMDKD(2, 3, 2, adA, adB, adC);
  EXPECT_EQ(adC[0], 1 + 10);  // (1,3,5).(1,0,2)
  EXPECT_EQ(adC[1], 2 + 12);  // (2,4,6).(1,0,2)
  EXPECT_EQ(adC[2], 3 + 5);   // (1,3,5).(0,1,1)
  EXPECT_EQ(adC[3], 4 + 6);
  double adAT[6];
  vTranMatMDND(2, 3, adA, adAT);  // 3 x 2: rows (1,2), (3,4), (5,6)
  const double adATExpect[6] = {1, 3, 5, 2, 4, 6};
  for (int n = 0; n < 6; ++n) EXPECT_EQ(adAT[n], adATExpect[n]);

  // The lower triangle is copied onto the upper one.
  double adS[9] = {1, 2, 3, -1, 5, 6, -1, -1, 9};
  vBuildUpperRightND(3, adS);
  const double adSExpect[9] = {1, 2, 3, 2, 5, 6, 3, 6, 9};
  for (int n = 0; n < 9; ++n) EXPECT_EQ(adS[n], adSExpect[n]);
}

TEST(Aliasing, ProductsIntoTheirOwnInputAreRight) {
  Rng rng(7);
  double adA[9], adB[9], adRef[9];
  for (int n = 0; n < 9; ++n) {
    adA[n] = rng.next();
    adB[n] = rng.next();
  }
  vMulMat3DMat3D(adA, adB, adRef);
  double adOut[9];
  vCopyMat3D(adA, adOut);
  vMulMat3DMat3D(adOut, adB, adOut);
  for (int n = 0; n < 9; ++n) EXPECT_DOUBLE_EQ(adOut[n], adRef[n]);
  vCopyMat3D(adB, adOut);
  vMulMat3DMat3D(adA, adOut, adOut);
  for (int n = 0; n < 9; ++n) EXPECT_DOUBLE_EQ(adOut[n], adRef[n]);
  vCopyMat3D(adA, adOut);
  vMulMatNDMatND(3, adOut, adB, adOut);
  for (int n = 0; n < 9; ++n) EXPECT_DOUBLE_EQ(adOut[n], adRef[n]);

  // Matrix times vector: the double forms warn, and all forms are right.
  const double adV[3] = {0.3, -1.2, 2.0};
  double adWRef[3];
  vMulMat3DVec3D(adA, adV, adWRef);
  for (int nForm = 0; nForm < 2; ++nForm) {
    double adW[3] = {adV[0], adV[1], adV[2]};
    CaptureStdout();
    if (nForm == 0)
      vMulMat3DVec3D(adA, adW, adW);
    else
      vMulMatNDVecND(3, adA, adW, adW);
    const std::string sOut = GetCapturedStdout();
    EXPECT_EQ(sOut, nForm == 0 ? "WARNING in vMulMat3DVec3D, pfVec1 == pfVec2!\n"
                               : "WARNING in vMulMatNDVecND, pfVec1 == pfVec2!\n");
    for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(adW[i], adWRef[i]);
  }
  float afA[9], afW[3] = {0.3f, -1.2f, 2.0f}, afWRef[3];
  vCopyMat3D(adA, afA);
  vMulMat3DVec3D(afA, afW, afWRef);
  CaptureStdout();
  vMulMat3DVec3D(afA, afW, afW);
  EXPECT_EQ(GetCapturedStdout(), "");
  for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(afW[i], afWRef[i]);

  // Cross product into one of its inputs.
  double adX[3] = {1, 0, 0};
  const double adY[3] = {0, 1, 0};
  vCross3D(adX, adY, adX);
  EXPECT_EQ(adX[0], 0);
  EXPECT_EQ(adX[1], 0);
  EXPECT_EQ(adX[2], 1);

  // In-place inverse.
  double adInv[9];
  vCopyMat3D(adA, adOut);
  const double dDet = fInvMat3D(adA, adInv);
  EXPECT_EQ(fInvMat3D(adOut, adOut), dDet);
  for (int n = 0; n < 9; ++n) EXPECT_DOUBLE_EQ(adOut[n], adInv[n]);
}

TEST(Inverse, RandomWellConditionedMatrices) {
  Rng rng(12345);
  for (int nTrial = 0; nTrial < 20; ++nTrial) {
    for (int n = 1; n <= 7; ++n) {
      const std::vector<double> m = vRandomDominant(n, rng);
      std::vector<double> inv(n * n, 0.0);
      ASSERT_EQ(fInvMatND(n, m.data(), inv.data()), 1.0);
      ExpectIdentity(n, m, inv, 1e-12);

      std::vector<float> fm(m.begin(), m.end()), finv(n * n);
      ASSERT_EQ(fInvMatND(n, fm.data(), finv.data()), 1.0f);
      ExpectIdentity(n, m, std::vector<double>(finv.begin(), finv.end()), 1e-6);
    }
    const std::vector<double> m3 = vRandomDominant(3, rng);
    std::vector<double> inv3(9);
    const double dDet = fInvMat3D(m3.data(), inv3.data());
    EXPECT_NE(dDet, 0.0);
    ExpectIdentity(3, m3, inv3, 1e-12);
    std::vector<double> invN(9);
    fInvMatND(3, m3.data(), invN.data());
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(inv3[k], invN[k], 1e-12);

    const std::vector<double> m2 = vRandomDominant(2, rng);
    std::vector<double> inv2(4);
    EXPECT_DOUBLE_EQ(fInvMat2D(m2.data(), inv2.data()), m2[0] * m2[3] - m2[1] * m2[2]);
    ExpectIdentity(2, m2, inv2, 1e-12);
  }
  // Determinant expanded along the first column, signs of a known matrix.
  const double adM[9] = {2, 0, 0, 1, 3, 0, 4, 5, 6};  // upper triangular
  EXPECT_DOUBLE_EQ(fInvMat3D(adM, nullptr), 36.0);
  const float afM[9] = {2, 0, 0, 1, 3, 0, 4, 5, 6};
  EXPECT_FLOAT_EQ(fInvMat3D(afM, nullptr), 36.0f);
  EXPECT_EQ(fInvMat4D(adM, nullptr), 0.0);
}

TEST(Inverse, SingularMatricesLeaveTheOutputUntouched) {
  const double adSing[9] = {1, 2, 3, 2, 4, 6, 0, 1, 1};  // column 1 = 2 x column 0
  double adOut[9];
  for (double& d : adOut) d = -7;
  EXPECT_EQ(fInvMat3D(adSing, adOut), 0.0);
  for (double d : adOut) EXPECT_EQ(d, -7);
  double adOut2[4] = {-7, -7, -7, -7};
  const double adSing2[4] = {1, 2, 2, 4};
  EXPECT_EQ(fInvMat2D(adSing2, adOut2), 0.0);
  for (double d : adOut2) EXPECT_EQ(d, -7);

  // A zero row: "Singular matrix" on standard output, result 0.
  const double adZeroRow[9] = {1, 0, 3, 2, 0, 6, 5, 0, 1};
  CaptureStdout();
  EXPECT_EQ(fInvMatND(3, adZeroRow, adOut), 0.0);
  EXPECT_EQ(GetCapturedStdout(), "Singular matrix\n");
  for (double d : adOut) EXPECT_EQ(d, -7);

  // All elements NaN: no pivot can be chosen, reported singular.
  const float fNaN = std::numeric_limits<float>::quiet_NaN();
  const float afNaN[4] = {fNaN, fNaN, fNaN, fNaN};
  float afOut[4] = {-7, -7, -7, -7};
  CaptureStdout();
  EXPECT_EQ(fInvMatND(2, afNaN, afOut), 0.0f);
  EXPECT_EQ(GetCapturedStdout(), "Singular matrix\n");
  for (float f : afOut) EXPECT_EQ(f, -7);

  // A permutation matrix inverts to its transpose.
  const double adPerm[16] = {0, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0};
  double adInv[16], adT[16];
  EXPECT_EQ(fInvMatND(4, adPerm, adInv), 1.0);
  vTranMatMDND(4, 4, adPerm, adT);
  for (int n = 0; n < 16; ++n) EXPECT_EQ(adInv[n], adT[n]);
}

TEST(Inverse, NonFiniteMatricesAreNotReportedAsInverted) {
  // One NaN or infinite element among finite ones: the elimination would
  // carry it into the result, so every inverse reports failure and leaves
  // its output untouched.
  const double dNaN = std::numeric_limits<double>::quiet_NaN();
  const double dInf = std::numeric_limits<double>::infinity();
  for (double dBad : {dNaN, dInf, -dInf}) {
    for (int nAt = 0; nAt < 9; ++nAt) {
      double adM[9] = {2, 0.5, 0, -1, 3, 0.25, 0, 1, 4};
      adM[nAt] = dBad;
      double adOut[9];
      for (double& d : adOut) d = -7;
      EXPECT_EQ(fInvMat3D(adM, adOut), 0.0) << dBad << " at " << nAt;
      float afM[9], afOut[9];
      for (int n = 0; n < 9; ++n) afM[n] = static_cast<float>(adM[n]);
      for (float& f : afOut) f = -7;
      EXPECT_EQ(fInvMat3D(afM, afOut), 0.0f) << dBad << " at " << nAt;
      CaptureStdout();
      EXPECT_EQ(fInvMatND(3, adM, adOut), 0.0) << dBad << " at " << nAt;
      EXPECT_EQ(GetCapturedStdout(), "Singular matrix\n");
      for (double d : adOut) EXPECT_EQ(d, -7);
      for (float f : afOut) EXPECT_EQ(f, -7);
      if (nAt < 4) {
        double adM2[4] = {2, 0.5, -1, 3};
        adM2[nAt] = dBad;
        double adOut2[4] = {-7, -7, -7, -7};
        EXPECT_EQ(fInvMat2D(adM2, adOut2), 0.0) << dBad << " at " << nAt;
        for (double d : adOut2) EXPECT_EQ(d, -7);
      }
    }
  }
}

TEST(Vectors, NormalisationAndOrthonormalisation) {
  double adZero[3] = {0, 0, 0};
  EXPECT_EQ(fNormVec3D(adZero), 0.0);
  for (double d : adZero) EXPECT_EQ(d, 0.0);
  float afZero[3] = {0, 0, 0};
  EXPECT_EQ(fNormVec3D(afZero), 0.0f);

  double adV[3] = {3, 0, 4};
  EXPECT_DOUBLE_EQ(fNormVec3D(adV), 5.0);
  EXPECT_DOUBLE_EQ(adV[0], 0.6);
  EXPECT_EQ(adV[1], 0.0);
  EXPECT_DOUBLE_EQ(adV[2], 0.8);
  float afV[3] = {3, 0, 4};
  EXPECT_FLOAT_EQ(fNormVec3D(afV), 5.0f);
  EXPECT_FLOAT_EQ(afV[0], 0.6f);
  EXPECT_FLOAT_EQ(afV[2], 0.8f);
  EXPECT_DOUBLE_EQ(fLenVecND(4, std::vector<double>{1, 2, 2, 4}.data()), 5.0);

  double a3x3dM[3][3] = {{2, 0, 0}, {1, 1, 0}, {1, 1, 1}};
  vNormMat3D(a3x3dM);
  for (int j = 0; j < 3; ++j)
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(fDot3D(a3x3dM[j], a3x3dM[k]), j == k ? 1.0 : 0.0, 1e-15);
  EXPECT_DOUBLE_EQ(a3x3dM[0][0], 1.0);  // column 0 keeps its direction
  EXPECT_NEAR(a3x3dM[1][1], 1.0, 1e-15);
  EXPECT_NEAR(a3x3dM[2][2], 1.0, 1e-15);
}

TEST(Builders, BasisAndAffineBox) {
  const double adV[3] = {1, 1, 1};
  double a3x3dB[3][3];
  vBuildBasis3D(adV, a3x3dB);
  const double adExpect[9] = {1, 1, 1, -1, 1, 0, -1, -1, 2};
  for (int n = 0; n < 9; ++n) EXPECT_EQ(a3x3dB[n / 3][n % 3], adExpect[n]);
  // The vector may be column 0 of the basis itself; columns stay orthogonal.
  float a3x3fB[3][3] = {{0.2f, -3.0f, 1.5f}};
  vBuildBasis3D(a3x3fB[0], a3x3fB);
  EXPECT_EQ(a3x3fB[0][1], -3.0f);
  EXPECT_NEAR(fDot3D(a3x3fB[0], a3x3fB[1]), 0.0f, 1e-6f);
  EXPECT_NEAR(fDot3D(a3x3fB[0], a3x3fB[2]), 0.0f, 1e-5f);
  EXPECT_NEAR(fDot3D(a3x3fB[1], a3x3fB[2]), 0.0f, 1e-5f);

  double adIdent[9], adZero3[3] = {0, 0, 0}, adOut[6] = {0};
  vIdentMat3D(adIdent);
  vAffineTransform(0, 1, 0, 0, 0, 0, adIdent, adZero3, adOut);
  const double adBox[6] = {1, 1, 1, 2, 1, 1};
  for (int n = 0; n < 6; ++n) EXPECT_EQ(adOut[n], adBox[n]);

  // A general map over a 3 x 2 x 2 box against the direct formula, x fastest.
  const float afM[9] = {0.5f, 0.25f, -1, 2, 0, 0.125f, -0.75f, 1, 3};
  const float afT[3] = {10, -20, 30};
  std::vector<float> oRes(3 * 12 + 3, -1.0f);
  vAffineTransform(-1, 1, 2, 3, 0, 1, afM, afT, oRes.data());
  size_t nAt = 0;
  for (int z = 0; z <= 1; ++z)
    for (int y = 2; y <= 3; ++y)
      for (int x = -1; x <= 1; ++x) {
        const float afP[3] = {float(x + 1), float(y + 1), float(z + 1)};
        float afE[3];
        vMulMat3DVec3D(afM, afP, afE);
        for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(oRes[nAt++], afE[i] + afT[i]);
      }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(oRes[nAt + i], -1.0f);  // nothing past the box

  double adSentinel[3] = {-5, -5, -5};
  vAffineTransform(1, 0, 0, 0, 0, 0, adIdent, adZero3, adSentinel);
  EXPECT_EQ(adSentinel[0], -5);
}

TEST(Listing, TextFormats) {
  CaptureStdout();
  const double adV[3] = {1.5, -2, 0.25};
  vListVec3D(adV);
  const float afM[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  vListMat3D(afM);
  const double adM[6] = {1, 2, 3, 4, 5, 6};
  vListMatMN(2, 3, adM);
  EXPECT_EQ(GetCapturedStdout(),
            "Vector is: 1.5, -2, 0.25\n"
            "Matrix is:\n[0][*]: 1, 2, 3\n[1][*]: 4, 5, 6\n[2][*]: 7, 8, 9\n"
            "Matrix is:\n[0][*]: 1, 2\n[1][*]: 3, 4\n[2][*]: 5, 6\n\n");
}

TEST(Scalars, SignComparisonAndCopies) {
  const double dNaN = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(fSign(0.0), 1.0);
  EXPECT_EQ(fSign(-0.0f), 1.0f);
  EXPECT_EQ(fSign(-1e-30), -1.0);
  EXPECT_EQ(fSign(dNaN), -1.0);
  EXPECT_EQ(fSign(float(dNaN)), -1.0f);

  const double adA[3] = {1, 2, 3}, adB[3] = {1, 2, 3}, adC[3] = {1, 2, dNaN};
  EXPECT_EQ(nCompVecND(3, adA, adB), 0);
  EXPECT_EQ(nCompVecND(2, adA, adC), 0);
  EXPECT_EQ(nCompVecND(3, adA, adC), 1);
  EXPECT_EQ(nCompVecND(3, adC, adC), 1);

  const int anM[9] = {1, -2, 3, 4, 5, 6, 7, 8, 9};
  int anOut[9];
  double adOut[9];
  vCopyMat3D(anM, anOut);
  vCopyMat3D(anM, adOut);
  EXPECT_EQ(anOut[1], -2);
  EXPECT_EQ(adOut[8], 9.0);
  float afV[5];
  vCopyVecND(5, std::vector<double>{0.1, 2, 3, 4, 5}.data(), afV);
  EXPECT_EQ(afV[0], 0.1f);

  double adZ[6] = {1, 1, 1, 1, 1, 1};
  vZeroMat(2, 2, adZ);
  EXPECT_EQ(adZ[3], 0.0);
  EXPECT_EQ(adZ[4], 1.0);
}

TEST(CastSlots, SlotRangeAndIndependence) {
  const double adIn[3] = {1.25, -2.5, 3.75};
  float* pf4 = pfCast3D(adIn, 4);
  ASSERT_NE(pf4, nullptr);
  EXPECT_EQ(pf4[2], 3.75f);
  EXPECT_EQ(pfCast3D(adIn, 5), nullptr);
  EXPECT_EQ(pfCast3D(adIn, -1), nullptr);

  const double adOther[3] = {9, 9, 9};
  float* pf0 = pfCast3D(adOther, 0);
  EXPECT_NE(pf0, pf4);
  EXPECT_EQ(pf4[0], 1.25f);  // slot 4 kept its values

  const float afIn[11] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  double* pd = pfCastND(10, afIn, 2);
  ASSERT_NE(pd, nullptr);
  EXPECT_EQ(pd[9], 9.0);
  EXPECT_EQ(pfCastND(11, afIn, 2), nullptr);  // more than a slot holds
  EXPECT_EQ(pd[9], 9.0);                      // and nothing was copied
  EXPECT_EQ(pfCastND(-1, afIn, 2), nullptr);
  EXPECT_EQ(pfCastND(3, afIn, 5), nullptr);
  double* pd3 = pfCast3D(afIn, 2);
  ASSERT_NE(pd3, nullptr);
  EXPECT_NE(pd3, pd);  // 3D and ND slots are separate arrays
}

}  // namespace
