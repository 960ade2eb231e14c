// Rotation matrices, their derivatives, the product of three rotations and
// the decompositions of a matrix into goniometer angles.
#include "pomrixvec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

const double kX[3] = {1, 0, 0};
const double kY[3] = {0, 1, 0};
const double kZ[3] = {0, 0, 1};

void vRot(double dDeg, const double* pdAxis, double* pdMat) {
  vConvRotVec3DMat3D(dDeg, pdAxis, pdMat);
}

void vUnit(double* v) { fNormVec3D(v); }

void ExpectMatNear(const double* a, const double* b, double dTol, const char* pcWhat) {
  for (int n = 0; n < 9; ++n) EXPECT_NEAR(a[n], b[n], dTol) << pcWhat << " element " << n;
}

// Angle difference folded into (-180, 180].
double dAngleDiff(double a, double b) {
  double d = std::fmod(a - b, 360.0);
  if (d > 180) d -= 360;
  if (d <= -180) d += 360;
  return d;
}

TEST(Rotation, RightHandedWithKnownDerivative) {
  double adR[9], adD[9];
  vConvRotVec3DMat3D(90.0, kZ, adR);
  double adOut[3];
  vMulMat3DVec3D(adR, kX, adOut);
  EXPECT_NEAR(adOut[0], 0, 1e-15);
  EXPECT_NEAR(adOut[1], 1, 1e-15);
  EXPECT_NEAR(adOut[2], 0, 1e-15);

  vConvRotVec3DMat3D(0.0, kZ, adR, adD);
  const double k = Gs_dRADIANS_PER_DEGREE;
  // Rows (0, -k, 0), (k, 0, 0), (0, 0, 0) in column-major storage.
  const double adExpect[9] = {0, k, 0, -k, 0, 0, 0, 0, 0};
  ExpectMatNear(adD, adExpect, 1e-18, "dR/dtheta");

  // The float form agrees with the double one and takes the axis as given.
  const float afAxis[3] = {0.48f, -0.6f, 0.64f};
  float afR[9], afD[9];
  double adAxis[3] = {0.48f, -0.6f, 0.64f};
  vConvRotVec3DMat3D(37.5f, afAxis, afR, afD);
  vConvRotVec3DMat3D(37.5, adAxis, adR, adD);
  for (int n = 0; n < 9; ++n) {
    EXPECT_FLOAT_EQ(afR[n], float(adR[n]));
    EXPECT_FLOAT_EQ(afD[n], float(adD[n]));
  }
}

TEST(Rotation, DerivativesMatchCentralDifferences) {
  double adAxis[3] = {0.3, -0.5, 0.81};
  vUnit(adAxis);
  const double adAngles[] = {-170.0, -33.3, 0.0, 12.5, 95.0};
  for (double dAngle : adAngles) {
    double adR[9], adD[9], aadDAxis[3][9];
    vConvRotVec3DMat3D(dAngle, adAxis, adR, adD, aadDAxis[0], aadDAxis[1], aadDAxis[2]);

    // Orthogonal with determinant 1.
    double adRT[9], adP[9], adI[9];
    vCopyMat3D(adR, adRT);
    vTranMat3D(adRT);
    vMulMat3DMat3D(adRT, adR, adP);
    vIdentMat3D(adI);
    ExpectMatNear(adP, adI, 1e-14, "R'R");
    EXPECT_NEAR(fInvMat3D(adR, nullptr), 1.0, 1e-14);

    const double h = 1e-4;
    double adPlus[9], adMinus[9];
    vRot(dAngle + h, adAxis, adPlus);
    vRot(dAngle - h, adAxis, adMinus);
    for (int n = 0; n < 9; ++n)
      EXPECT_NEAR(adD[n], (adPlus[n] - adMinus[n]) / (2 * h), 1e-9) << "angle " << dAngle;

    // Axis derivatives with the axis taken as given (not normalised).
    for (int c = 0; c < 3; ++c) {
      double adAp[3] = {adAxis[0], adAxis[1], adAxis[2]};
      double adAm[3] = {adAxis[0], adAxis[1], adAxis[2]};
      adAp[c] += h;
      adAm[c] -= h;
      vRot(dAngle, adAp, adPlus);
      vRot(dAngle, adAm, adMinus);
      for (int n = 0; n < 9; ++n)
        EXPECT_NEAR(aadDAxis[c][n], (adPlus[n] - adMinus[n]) / (2 * h), 1e-8)
            << "axis component " << c << " angle " << dAngle;
    }
  }
}

TEST(ThreeRotations, OrderIsR2R1R0WithR0First) {
  double adR[9];
  // R0 = 90 about z takes x to y; R1 = 90 about x takes y to z.
  vConv3Rot3Vec3DMat3D(90.0, 90.0, 0.0, kZ, kX, kY, adR);
  double adOut[3];
  vMulMat3DVec3D(adR, kX, adOut);
  EXPECT_NEAR(adOut[0], 0, 1e-15);
  EXPECT_NEAR(adOut[1], 0, 1e-15);
  EXPECT_NEAR(adOut[2], 1, 1e-15);

  // General angles against the explicit product, and not the reverse order.
  const double adRot[3] = {25.0, -40.0, 70.0};
  double aadR[3][9];
  vRot(adRot[0], kZ, aadR[0]);
  vRot(adRot[1], kX, aadR[1]);
  vRot(adRot[2], kY, aadR[2]);
  double adT[9], adExpect[9], adReverse[9];
  vMulMat3DMat3D(aadR[2], aadR[1], adT);
  vMulMat3DMat3D(adT, aadR[0], adExpect);
  vMulMat3DMat3D(aadR[0], aadR[1], adT);
  vMulMat3DMat3D(adT, aadR[2], adReverse);
  vConv3Rot3Vec3DMat3D(adRot[0], adRot[1], adRot[2], kZ, kX, kY, adR);
  ExpectMatNear(adR, adExpect, 1e-15, "R2 R1 R0");
  double dDiff = 0;
  for (int n = 0; n < 9; ++n) dDiff += std::fabs(adR[n] - adReverse[n]);
  EXPECT_GT(dDiff, 0.1);

  // Axes given as rows of an array of three vectors, float form.
  const float a3x3fAxes[3][3] = {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}};
  float afR[9];
  vConv3Rot3Vec3DMat3D(25.0f, -40.0f, 70.0f, a3x3fAxes[0], a3x3fAxes[1], a3x3fAxes[2], afR);
  for (int n = 0; n < 9; ++n) EXPECT_NEAR(afR[n], adExpect[n], 1e-6);
}

TEST(ThreeRotations, DerivativesEachOnItsOwn) {
  double adE0[3] = {0.1, 0.2, 0.97}, adE1[3] = {0.9, -0.3, 0.1}, adE2[3] = {-0.2, 0.95, 0.3};
  vUnit(adE0);
  vUnit(adE1);
  vUnit(adE2);
  const double adRot[3] = {33.0, -71.0, 140.0};
  double adR[9], aadD[3][9];
  vConv3Rot3Vec3DMat3D(adRot[0], adRot[1], adRot[2], adE0, adE1, adE2, adR, aadD[0], aadD[1],
                       aadD[2]);
  const double h = 1e-4;
  for (int k = 0; k < 3; ++k) {
    double adP[3] = {adRot[0], adRot[1], adRot[2]}, adM[3] = {adRot[0], adRot[1], adRot[2]};
    adP[k] += h;
    adM[k] -= h;
    double adRp[9], adRm[9];
    vConv3Rot3Vec3DMat3D(adP[0], adP[1], adP[2], adE0, adE1, adE2, adRp);
    vConv3Rot3Vec3DMat3D(adM[0], adM[1], adM[2], adE0, adE1, adE2, adRm);
    for (int n = 0; n < 9; ++n)
      EXPECT_NEAR(aadD[k][n], (adRp[n] - adRm[n]) / (2 * h), 1e-9) << "angle " << k;
  }

  // Any subset of the derivative outputs may be asked for; the others are
  // not touched, and what is written is the same as with all three.
  for (int nMask = 0; nMask < 8; ++nMask) {
    double aadOut[3][9];
    for (auto& a : aadOut)
      for (double& d : a) d = -7;
    double* apd[3];
    for (int k = 0; k < 3; ++k) apd[k] = (nMask >> k) & 1 ? aadOut[k] : nullptr;
    double adR2[9];
    vConv3Rot3Vec3DMat3D(adRot[0], adRot[1], adRot[2], adE0, adE1, adE2, adR2, apd[0], apd[1],
                         apd[2]);
    ExpectMatNear(adR2, adR, 0, "product");
    for (int k = 0; k < 3; ++k)
      for (int n = 0; n < 9; ++n)
        EXPECT_EQ(aadOut[k][n], (nMask >> k) & 1 ? aadD[k][n] : -7.0) << nMask << " " << k;
  }
  // Float form, two derivatives only (first and second), third stays null.
  float afE0[3], afE1[3], afE2[3], afR[9], afD[18];
  vCopyVec3D(adE0, afE0);
  vCopyVec3D(adE1, afE1);
  vCopyVec3D(adE2, afE2);
  vConv3Rot3Vec3DMat3D(33.0f, -71.0f, 140.0f, afE0, afE1, afE2, afR, afD, afD + 9);
  for (int n = 0; n < 9; ++n) {
    EXPECT_NEAR(afD[n], aadD[0][n], 1e-7);
    EXPECT_NEAR(afD[9 + n], aadD[1][n], 1e-7);
  }

  // All angles 0: the identity, and the first derivative is that of R0.
  double adI[9], adD0[9], adD1[9], adD2[9], adRef[9], adDRef[9];
  vConv3Rot3Vec3DMat3D(0.0, 0.0, 0.0, adE0, adE1, adE2, adI, adD0, adD1, adD2);
  vIdentMat3D(adRef);
  ExpectMatNear(adI, adRef, 0, "identity");
  vConvRotVec3DMat3D(0.0, adE0, adRef, adDRef);
  ExpectMatNear(adD0, adDRef, 1e-18, "dR0");
}

TEST(GonConstants, ExpressTheProjectedRotation) {
  double a[3] = {0.3, 0.4, 0.2}, b[3] = {0.1, 0.7, -0.5}, c[3] = {-0.6, 0.1, 0.9};
  vUnit(a);
  vUnit(b);
  vUnit(c);
  double dSub, dDiv, dZero;
  ASSERT_EQ(nCalcGetGonConstants(a, b, c, &dSub, &dDiv, &dZero), 0);
  for (double dTheta = -180; dTheta <= 180; dTheta += 22.5) {
    double adR[9], adRa[3];
    vRot(dTheta, b, adR);
    vMulMat3DVec3D(adR, a, adRa);
    EXPECT_NEAR(fDot3D(c, adRa), dSub + dDiv * std::cos(dTheta * Gs_dRADIANS_PER_DEGREE + dZero),
                1e-14);
  }
  float af[3] = {0.3f, 0.4f, 0.2f}, bf[3] = {0.1f, 0.7f, -0.5f}, cf[3] = {-0.6f, 0.1f, 0.9f};
  fNormVec3D(af);
  fNormVec3D(bf);
  fNormVec3D(cf);
  float fSub, fDiv, fZero;
  ASSERT_EQ(nCalcGetGonConstants(af, bf, cf, &fSub, &fDiv, &fZero), 0);
  EXPECT_NEAR(fSub, dSub, 1e-6);
  EXPECT_NEAR(fDiv, dDiv, 1e-6);
  EXPECT_NEAR(fZero, dZero, 1e-6);

  // Middle axis parallel to the first: status 1, zero constant not written.
  dZero = 123;
  EXPECT_EQ(nCalcGetGonConstants(kZ, kZ, kX, &dSub, &dDiv, &dZero), 1);
  EXPECT_EQ(dDiv, 0);
  EXPECT_EQ(dZero, 123);
}

TEST(DeconvThreeAxes, KnownSolutionsBothSigns) {
  double adM[9];
  vConv3Rot3Vec3DMat3D(10.0, 20.0, 30.0, kZ, kX, kZ, adM);
  double d0, d1, d2;
  ASSERT_EQ(nDeconvMat3DVec3DRot3(adM, kZ, kX, kZ, &d0, &d1, &d2, 1.0), 0);
  EXPECT_NEAR(d0, 10, 1e-10);
  EXPECT_NEAR(d1, 20, 1e-10);
  EXPECT_NEAR(d2, 30, 1e-10);
  ASSERT_EQ(nDeconvMat3DVec3DRot3(adM, kZ, kX, kZ, &d0, &d1, &d2, -1.0), 0);
  EXPECT_NEAR(d0, -170, 1e-10);
  EXPECT_NEAR(d1, -20, 1e-10);
  EXPECT_NEAR(d2, -150, 1e-10);

  float afM[9], f0, f1, f2;
  vCopyMat3D(adM, afM);
  const float afZ[3] = {0, 0, 1}, afX[3] = {1, 0, 0};
  ASSERT_EQ(nDeconvMat3DVec3DRot3(afM, afZ, afX, afZ, &f0, &f1, &f2, 1.0f), 0);
  EXPECT_NEAR(f0, 10, 1e-3);
  EXPECT_NEAR(f1, 20, 1e-3);
  EXPECT_NEAR(f2, 30, 1e-3);
}

TEST(DeconvThreeAxes, RoundTripsForGeneralAxes) {
  // Axis sets whose first axis is not in the plane of the other two, so the
  // zero-angle constant is neither 0 nor 180 degrees.
  double aadSets[3][3][3] = {
      {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
      {{0.2, 0.1, 0.97}, {0.95, 0.3, -0.1}, {0.1, -0.2, 0.96}},
      {{0, 0.6, 0.8}, {1, 0, 0}, {0, 0, 1}},
  };
  const double aadAngles[][3] = {
      {10, 20, 30}, {-120, 75, 160}, {45, -30, -10}, {170, 5, -95}, {0, 0, 0}};
  for (auto& set : aadSets) {
    for (auto& e : set) vUnit(e);
    for (const auto& ang : aadAngles) {
      double adM[9];
      vConv3Rot3Vec3DMat3D(ang[0], ang[1], ang[2], set[0], set[1], set[2], adM);
      int nMatched = 0;
      for (double dSign : {1.0, -1.0}) {
        double d0, d1, d2;
        const int nStat = nDeconvMat3DVec3DRot3(adM, set[0], set[1], set[2], &d0, &d1, &d2, dSign);
        ASSERT_EQ(nStat, 0);
        double adBack[9];
        vConv3Rot3Vec3DMat3D(d0, d1, d2, set[0], set[1], set[2], adBack);
        ExpectMatNear(adBack, adM, 1e-9, "rebuilt matrix");
        if (std::fabs(dAngleDiff(d0, ang[0])) < 1e-7 && std::fabs(dAngleDiff(d1, ang[1])) < 1e-7 &&
            std::fabs(dAngleDiff(d2, ang[2])) < 1e-7)
          ++nMatched;
      }
      EXPECT_GE(nMatched, 1) << ang[0] << " " << ang[1] << " " << ang[2];
    }
  }
}

TEST(DeconvThreeAxes, StatusCases) {
  double adM[9], d0, d1, d2;
  vConv3Rot3Vec3DMat3D(10.0, 20.0, 30.0, kZ, kX, kZ, adM);

  // Middle axis parallel to the first: status 1, every angle undetermined.
  EXPECT_EQ(nDeconvMat3DVec3DRot3(adM, kZ, kZ, kX, &d0, &d1, &d2, 1.0), 1);
  EXPECT_EQ(d0, -999);
  EXPECT_EQ(d1, -999);
  EXPECT_EQ(d2, -999);

  // A tilted middle axis cannot turn z onto -z: not reachable.
  double adTilt[3] = {1, 0, 1};
  vUnit(adTilt);
  double adFlip[9];
  vRot(180.0, kX, adFlip);
  EXPECT_EQ(nDeconvMat3DVec3DRot3(adFlip, kZ, adTilt, kZ, &d0, &d1, &d2, 1.0), -2);
  EXPECT_EQ(d0, -999);
  EXPECT_EQ(d1, -999);
  EXPECT_EQ(d2, -999);

  // Only the column of the first axis carries a rotation: the last two
  // angles are found, the first is undefined.
  double adPart[9] = {0, 0, 0, 0, 0, 0, adM[6], adM[7], adM[8]};
  EXPECT_EQ(nDeconvMat3DVec3DRot3(adPart, kZ, kX, kZ, &d0, &d1, &d2, 1.0), -3);
  EXPECT_EQ(d0, -999);
  EXPECT_NEAR(d1, 20, 1e-10);
  EXPECT_NEAR(d2, 30, 1e-10);

  // A zero matrix leaves the last angle undefined.
  const double adZero[9] = {0};
  EXPECT_EQ(nDeconvMat3DVec3DRot3(adZero, kZ, kX, kZ, &d0, &d1, &d2, 1.0), -2);
  EXPECT_EQ(d0, -999);
  EXPECT_EQ(d2, -999);

  // NaN in the matrix, or a NaN sign, is never reported as a solution.
  const double dNaN = std::nan("");
  for (int nAt = 0; nAt < 10; ++nAt) {
    double adBad[9];
    std::memcpy(adBad, adM, sizeof(adBad));
    if (nAt < 9) adBad[nAt] = dNaN;
    const double dSign = nAt < 9 ? 1.0 : dNaN;
    EXPECT_NE(nDeconvMat3DVec3DRot3(adBad, kZ, kX, kZ, &d0, &d1, &d2, dSign), 0) << nAt;
    EXPECT_EQ(d0, -999) << nAt;
  }
}

TEST(DeconvIterative, ConvergesAndCopiesTheTarget) {
  const double a3x3dAxes[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  double adIdent[9];
  vIdentMat3D(adIdent);

  // Identity change: converged on the first pass, angles unchanged.
  double adRots[3] = {12.0, -7.0, 33.0};
  double adResult[9], adR[9];
  vConv3Rot3Vec3DMat3D(adRots[0], adRots[1], adRots[2], kX, kY, kZ, adR);
  ASSERT_EQ(nDeconvMat3DMat3D(adRots, a3x3dAxes, adIdent, true, adResult), 0);
  EXPECT_DOUBLE_EQ(adRots[0], 12.0);
  EXPECT_DOUBLE_EQ(adRots[1], -7.0);
  EXPECT_DOUBLE_EQ(adRots[2], 33.0);
  ExpectMatNear(adResult, adR, 0, "copied target");

  // A change that only the last angle absorbs: the first angle does not
  // move, yet the refinement goes on until every angle has settled.
  double adDelta[9];
  vRot(10.0, kZ, adDelta);
  for (bool bPre : {true, false}) {
    double adStart[3] = {0.0, 0.0, 0.0};
    ASSERT_EQ(nDeconvMat3DMat3D(adStart, a3x3dAxes, adDelta, bPre, adResult), 0);
    EXPECT_NEAR(adStart[0], 0.0, 1e-9);
    EXPECT_NEAR(adStart[1], 0.0, 1e-9);
    EXPECT_NEAR(adStart[2], 10.0, 1e-6);
    ExpectMatNear(adResult, adDelta, 1e-15, "target");
  }

  // General pre- and post-multiplied changes: the refined angles rebuild the
  // target.
  double adE[3][3] = {{0.1, 0.2, 0.97}, {0.9, -0.3, 0.1}, {-0.2, 0.95, 0.3}};
  for (auto& e : adE) vUnit(e);
  double adSmall[9];
  vConv3Rot3Vec3DMat3D(3.0, -2.0, 4.0, kX, kY, kZ, adSmall);
  for (bool bPre : {true, false}) {
    double adAng[3] = {20.0, 40.0, -30.0};
    double adR0[9], adTarget[9];
    vConv3Rot3Vec3DMat3D(adAng[0], adAng[1], adAng[2], adE[0], adE[1], adE[2], adR0);
    if (bPre)
      vMulMat3DMat3D(adSmall, adR0, adTarget);
    else
      vMulMat3DMat3D(adR0, adSmall, adTarget);
    ASSERT_EQ(nDeconvMat3DMat3D(adAng, adE, adSmall, bPre, nullptr), 0);
    double adBack[9];
    vConv3Rot3Vec3DMat3D(adAng[0], adAng[1], adAng[2], adE[0], adE[1], adE[2], adBack);
    ExpectMatNear(adBack, adTarget, 1e-8, "refined");
  }
}

TEST(DeconvIterative, CoincidentAxesGiveStatusAndKeepAngles) {
  // The first two axes coincide: their derivatives are always equal and the
  // normal matrix is singular.
  const double a3x3dAxes[3][3] = {{0, 0, 1}, {0, 0, 1}, {1, 0, 0}};
  double adDelta[9];
  vRot(5.0, kY, adDelta);
  double adRots[3] = {10.0, 20.0, 30.0};
  double adResult[9];
  for (double& d : adResult) d = -7;
  EXPECT_NE(nDeconvMat3DMat3D(adRots, a3x3dAxes, adDelta, true, adResult), 0);
  for (double d : adRots) EXPECT_TRUE(std::isfinite(d));
  EXPECT_EQ(adRots[0], 10.0);
  EXPECT_EQ(adRots[1], 20.0);
  EXPECT_EQ(adRots[2], 30.0);
  for (double d : adResult) EXPECT_EQ(d, -7);

  // First and last axes coincide with the middle angle at 0 (gimbal lock).
  const double a3x3dLock[3][3] = {{0, 0, 1}, {1, 0, 0}, {0, 0, 1}};
  double adLock[3] = {10.0, 0.0, 30.0};
  EXPECT_NE(nDeconvMat3DMat3D(adLock, a3x3dLock, adDelta, false, nullptr), 0);
  for (double d : adLock) EXPECT_TRUE(std::isfinite(d));
}

TEST(DeconvXYZ, EulerAnglesAndTheNinetyDegreeCase) {
  double adX[9], adY[9], adZ[9], adT[9], adM[9];
  vRot(30.0, kX, adX);
  vRot(90.0, kY, adY);
  vRot(50.0, kZ, adZ);
  vMulMat3DMat3D(adZ, adY, adT);
  vMulMat3DMat3D(adT, adX, adM);
  double dX = 30, dY, dZ;
  vDeconvMat3D3XYZ(adM, &dX, &dY, &dZ);
  EXPECT_NEAR(dX, 30, 1e-9);
  EXPECT_EQ(dY, 90);
  EXPECT_NEAR(dZ, 50, 1e-6);
  dX = 400;
  vDeconvMat3D3XYZ(adM, &dX, &dY, &dZ);
  EXPECT_EQ(dX, 0);
  EXPECT_EQ(dY, 90);
  EXPECT_NEAR(dZ, 20, 1e-6);

  // Round trips away from +-90.
  const double aadAngles[][3] = {{10, 20, 30}, {-170, -80, 120}, {95, 45, -60}, {0, 0, 0}};
  for (const auto& a : aadAngles) {
    vRot(a[0], kX, adX);
    vRot(a[1], kY, adY);
    vRot(a[2], kZ, adZ);
    vMulMat3DMat3D(adZ, adY, adT);
    vMulMat3DMat3D(adT, adX, adM);
    dX = -1e6;
    vDeconvMat3D3XYZ(adM, &dX, &dY, &dZ);
    EXPECT_NEAR(dX, a[0], 1e-9);
    EXPECT_NEAR(dY, a[1], 1e-9);
    EXPECT_NEAR(dZ, a[2], 1e-9);
    float afM[9], fX = 0, fY, fZ;
    vCopyMat3D(adM, afM);
    vDeconvMat3D3XYZ(afM, &fX, &fY, &fZ);
    EXPECT_NEAR(fX, a[0], 1e-3);
    EXPECT_NEAR(fY, a[1], 1e-3);
    EXPECT_NEAR(fZ, a[2], 1e-3);
  }
}

}  // namespace
