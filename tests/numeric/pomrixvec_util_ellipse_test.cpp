// Ellipses, rotation offsets, axis-angle decomposition, integer helpers and
// the approximate convex hull.
#include "pomrixvec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Checks the ellipse, rotation, integer-matrix and hull helpers on inputs whose answers are known
// in closed form. An ellipse is held as a 2x2 matrix A, a vector b and a scalar c, and its value
// x'Ax + b·x + c is 0 at the centre and 1 on the boundary for freshly built ellipses. The ellipse
// tests build coefficients from axes, centre and tilt, then either evaluate points or convert back
// to the geometric form. The rotation tests turn a known axis and angle into a matrix or vector
// and recover them. No state is shared between the tests.
const double kPi = 3.14159265358979323846;

struct Ellipse {
  double A[4], b[2], c;
};

TEST(Ellipse, CircleRoundTrip) {
  Ellipse e;
  // The radius form gives A = I / r², so r = 2 puts 0.25 on the diagonal. That number is exact in
  // binary, which is why the coefficients are compared without a tolerance.
  ASSERT_EQ(nBuildEllipse(2.0, e.A, e.b, &e.c), 0);
  EXPECT_EQ(e.A[0], 0.25);
  EXPECT_EQ(e.A[1], 0.0);
  EXPECT_EQ(e.A[2], 0.0);
  EXPECT_EQ(e.A[3], 0.25);
  EXPECT_EQ(e.c, 0.0);
  double afCentre[2], afAxes[2], fTilt;
  ASSERT_EQ(nGetEllipsoidTiltAngleCenter(e.A, e.b, e.c, afCentre, afAxes, &fTilt), 0);
  EXPECT_NEAR(afCentre[0], 0.0, 1e-12);
  EXPECT_NEAR(afCentre[1], 0.0, 1e-12);
  EXPECT_NEAR(afAxes[0], 2.0, 1e-9);
  EXPECT_NEAR(afAxes[1], 2.0, 1e-9);
  EXPECT_NEAR(fEvalEllipse(2.0, 0.0, e.A, e.b, &e.c), 1.0, 1e-12);
  // The value grows with the square of the distance: half the radius gives (1/2)² = 0.25, not 0.5.
  EXPECT_NEAR(fEvalEllipse(0.0, 1.0, e.A, e.b, &e.c), 0.25, 1e-12);
}

TEST(Ellipse, BuildAndDescribeTiltedEllipses) {
  struct Case {
    double dMajor, dMinor, dX, dY, dTilt;
  } aCases[] = {{3, 1, 0, 0, 0},       {3, 1, 1.5, -2, 30},   {5, 2, -4, 3, 135},
                {2, 1.5, 0.2, 0.1, 200}, {4, 1, 10, 10, 300}};
  for (const Case& c : aCases) {
    double afAxesIn[2] = {c.dMajor, c.dMinor}, afCentreIn[2] = {c.dX, c.dY};
    Ellipse e;
    ASSERT_EQ(nBuildEllipse(afAxesIn, afCentreIn, c.dTilt, e.A, e.b, &e.c), 0) << c.dTilt;
    // Boundary points give 1, the centre 0.
    for (double t = 0; t < 360; t += 37) {
      // (u, v) is a boundary point in the frame of the ellipse's own axes. It is rotated by the
      // tilt and then moved to the centre; shifting first would rotate the centre as well.
      const double u = c.dMajor * std::cos(t * kPi / 180), v = c.dMinor * std::sin(t * kPi / 180);
      const double ct = std::cos(c.dTilt * kPi / 180), st = std::sin(c.dTilt * kPi / 180);
      EXPECT_NEAR(fEvalEllipse(c.dX + ct * u - st * v, c.dY + st * u + ct * v, e.A, e.b, &e.c),
                  1.0, 1e-6)
          << c.dTilt << " t " << t;
    }
    EXPECT_NEAR(fEvalEllipse(c.dX, c.dY, e.A, e.b, &e.c), 0.0, 1e-6);
    double afCentre[2], afAxes[2], fTilt;
    ASSERT_EQ(nGetEllipsoidTiltAngleCenter(e.A, e.b, e.c, afCentre, afAxes, &fTilt), 0);
    EXPECT_NEAR(afCentre[0], c.dX, 1e-6);
    EXPECT_NEAR(afCentre[1], c.dY, 1e-6);
    // The larger semi-axis is expected first. Each case lists its axes in that order, so no
    // sorting is needed here.
    EXPECT_NEAR(afAxes[0], c.dMajor, 1e-6);
    EXPECT_NEAR(afAxes[1], c.dMinor, 1e-6);
    // The major axis direction is defined up to its sign.
    EXPECT_NEAR(std::fmod(fTilt, 180.0), std::fmod(c.dTilt, 180.0), 1e-5) << c.dTilt;
    // Reducing modulo 180 above would also accept a negative or oversized angle in some cases, so
    // the range [0, 360) is checked separately.
    EXPECT_GE(fTilt, 0.0);
    EXPECT_LT(fTilt, 360.0);
  }
}

TEST(Ellipse, CoefficientsThatAreNoEllipse) {
  double afCentre[2], afAxes[2], fTilt;
  // Each row breaks one condition for a real ellipse. With b = (2, 0) and c = 2.5 the centre is
  // (-1, 0) and its value is 2.5 - 1 = 1.5, so the level 1 is reached nowhere. The negative
  // definite row has determinant +2, so a test of the determinant's sign alone would let it
  // through.
  struct Case {
    const char* pcName;
    Ellipse e;
  } aCases[] = {
      {"centre value 1", {{1, 0, 0, 1}, {0, 0}, 1.0}},
      {"centre value above 1", {{1, 0, 0, 1}, {2, 0}, 2.5}},
      {"singular A", {{1, 1, 1, 1}, {0, 0}, 0.0}},
      {"zero A", {{0, 0, 0, 0}, {0, 0}, 0.0}},
      {"hyperbola", {{1, 0, 0, -1}, {0, 0}, 0.0}},
      {"negative definite", {{-1, 0, 0, -2}, {0, 0}, 0.0}},
  };
  for (Case& c : aCases)
    EXPECT_EQ(nGetEllipsoidTiltAngleCenter(c.e.A, c.e.b, c.e.c, afCentre, afAxes, &fTilt), 1)
        << c.pcName;
}

TEST(Ellipse, ConvertRelativeKeepsTheCurve) {
  double afAxes[2] = {3, 1}, afCentre[2] = {1, 2};
  Ellipse e;
  ASSERT_EQ(nBuildEllipse(afAxes, afCentre, 25, e.A, e.b, &e.c), 0);
  // Make the off-diagonal entries equal, as the conversion assumes.
  e.A[1] = e.A[2] = 0.5 * (e.A[1] + e.A[2]);
  Ellipse m = e;
  // Moving the reference from (10, 20) to (7, 15) adds (3, 5) to relative coordinates, since 10 +
  // x = 7 + (x + 3). The same physical point must therefore give the same value before and after.
  vConvertEllipsoidRelative(m.A, m.b, &m.c, 10.0, 20.0, 7.0, 15.0);
  for (double x : {-1.0, 0.5, 2.0})
    for (double y : {-2.0, 1.0, 3.0})
      EXPECT_NEAR(fEvalEllipse(x + 3.0, y + 5.0, m.A, m.b, &m.c), fEvalEllipse(x, y, e.A, e.b, &e.c),
                  1e-9);
  // A translation changes only b and c; the quadratic part stays bit for bit the same.
  EXPECT_EQ(m.A[0], e.A[0]);
  // The float overload starts from the unconverted ellipse e and is compared with the double
  // result m, hence the wider tolerance.
  float afA[4], afb[2], fc = static_cast<float>(e.c);
  for (int i = 0; i < 4; i++) afA[i] = static_cast<float>(e.A[i]);
  afb[0] = static_cast<float>(e.b[0]);
  afb[1] = static_cast<float>(e.b[1]);
  vConvertEllipsoidRelative(afA, afb, &fc, 10.0, 20.0, 7.0, 15.0);
  EXPECT_NEAR(afb[0], m.b[0], 1e-4);
  EXPECT_NEAR(afb[1], m.b[1], 1e-4);
  EXPECT_NEAR(fc, m.c, 1e-4);
}

// In coordinates relative to offset 1 the circles span x from -2 to 2 and from 1 to 3. Together
// they cover -2 to 3, a half-length of 2.5, which the bound of 2.2 on the major axis leaves some
// room for.
TEST(Ellipse, MergeEnclosesBoth) {
  // Two circles of radius 2 and 1, given relative to their own offsets.
  double afOff1[2] = {10, 10}, afOff2[2] = {12, 10};
  Ellipse e1, e2;
  nBuildEllipse(2.0, e1.A, e1.b, &e1.c);
  nBuildEllipse(1.0, e2.A, e2.b, &e2.c);
  const Ellipse e2Before = e2;
  Ellipse m;
  ASSERT_EQ(nMergeEllipsoids(afOff1, e1.A, e1.b, e1.c, afOff2, e2.A, e2.b, e2.c, m.A, m.b, &m.c),
            0);
  // The inputs are unchanged.
  EXPECT_EQ(e2.b[0], e2Before.b[0]);
  EXPECT_EQ(e2.b[1], e2Before.b[1]);
  EXPECT_EQ(e2.c, e2Before.c);
  // The merged ellipse (relative to offset 1) holds the reference point and
  // reaches the far sides of both circles.
  EXPECT_LT(fEvalEllipse(0, 0, m.A, m.b, &m.c), 0.5);
  EXPECT_NEAR(fEvalEllipse(-2, 0, m.A, m.b, &m.c), 1.0, 0.15);
  EXPECT_NEAR(fEvalEllipse(3, 0, m.A, m.b, &m.c), 1.0, 0.15);
  double afCentre[2], afAxes[2], fTilt;
  ASSERT_EQ(nGetEllipsoidTiltAngleCenter(m.A, m.b, m.c, afCentre, afAxes, &fTilt), 0);
  // Both circles are centred on the line y = 0 of this frame, so by symmetry the merged centre
  // lies on it too.
  EXPECT_NEAR(afCentre[1], 0.0, 1e-6);
  EXPECT_GT(afAxes[0], 2.2);
  // An input that is no ellipse fails the merge.
  Ellipse bad = {{1, 0, 0, -1}, {0, 0}, 0};
  EXPECT_EQ(nMergeEllipsoids(afOff1, e1.A, e1.b, e1.c, afOff2, bad.A, bad.b, bad.c, m.A, m.b,
                             &m.c),
            1);
}

TEST(Ellipse, MergeOfIdenticalAndContainedEllipsesIsTheLargerOne) {
  // Ellipses given by axes, centre (relative to their own offset) and tilt.
  struct Shape {
    double adOffset[2], adAxes[2], adCentre[2], dTilt;
  };
  // When one shape contains the other, the merge must return the container without enlarging it.
  // In the touching row the small circle reaches (2, 0), exactly the edge of the large one. In the
  // last row the reference point lies just outside the ellipse, so c is about 1.04; this is still
  // a valid ellipse because the limit of 1 applies to the value at the centre, not to c.
  struct Case {
    const char* pcName;
    Shape s1, s2;
    int nLarger;  // 1 or 2
  } const aCases[] = {
      {"identical", {{10, 10}, {3, 1}, {0.5, -0.2}, 30}, {{10, 10}, {3, 1}, {0.5, -0.2}, 30}, 1},
      {"identical, other offset",
       {{10, 10}, {4, 2}, {0, 0}, 120}, {{12, 9}, {4, 2}, {-2, 1}, 120}, 1},
      {"second inside", {{0, 0}, {5, 3}, {0, 0}, 10}, {{0, 0}, {1.5, 1}, {1, 0.5}, 70}, 1},
      {"first inside", {{5, 5}, {1, 0.5}, {0.2, 0}, 0}, {{4, 5}, {4, 3}, {1, 0}, 45}, 2},
      {"touching inside", {{0, 0}, {2, 2}, {0, 0}, 0}, {{0, 0}, {1, 1}, {1, 0}, 0}, 1},
      {"identical, reference point outside",
       {{3, 3}, {1, 0.4}, {0.6, -0.2}, 15}, {{3, 3}, {1, 0.4}, {0.6, -0.2}, 15}, 1},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pcName);
    Shape s1 = c.s1, s2 = c.s2;
    Ellipse e1, e2;
    ASSERT_EQ(nBuildEllipse(s1.adAxes, s1.adCentre, s1.dTilt, e1.A, e1.b, &e1.c), 0);
    ASSERT_EQ(nBuildEllipse(s2.adAxes, s2.adCentre, s2.dTilt, e2.A, e2.b, &e2.c), 0);
    Ellipse m;
    ASSERT_EQ(nMergeEllipsoids(s1.adOffset, e1.A, e1.b, e1.c, s2.adOffset, e2.A, e2.b, e2.c,
                               m.A, m.b, &m.c),
              0);
    // The merge is relative to offset 1: its boundary is the larger ellipse.
    const Shape& sL = (c.nLarger == 1) ? s1 : s2;
    // Carries the larger shape's centre into the frame of offset 1. For "first inside" the shift
    // is 4 - 5 = -1, so the centre (1, 0) becomes (0, 0).
    const double dDx = sL.adOffset[0] - s1.adOffset[0], dDy = sL.adOffset[1] - s1.adOffset[1];
    double afCentre[2], afAxes[2], fTilt;
    ASSERT_EQ(nGetEllipsoidTiltAngleCenter(m.A, m.b, m.c, afCentre, afAxes, &fTilt), 0);
    EXPECT_NEAR(afCentre[0], sL.adCentre[0] + dDx, 1e-6);
    EXPECT_NEAR(afCentre[1], sL.adCentre[1] + dDy, 1e-6);
    EXPECT_NEAR(afAxes[0], sL.adAxes[0], 1e-6);
    EXPECT_NEAR(afAxes[1], sL.adAxes[1], 1e-6);
    // The tilt is checked through boundary points instead of the returned angle, because a circle
    // has no defined tilt and an ellipse's is ambiguous by 180 degrees.
    for (double t = 0; t < 360; t += 25) {
      const double u = sL.adAxes[0] * std::cos(t * kPi / 180);
      const double v = sL.adAxes[1] * std::sin(t * kPi / 180);
      const double ct = std::cos(sL.dTilt * kPi / 180), st = std::sin(sL.dTilt * kPi / 180);
      EXPECT_NEAR(fEvalEllipse(sL.adCentre[0] + dDx + ct * u - st * v,
                               sL.adCentre[1] + dDy + st * u + ct * v, m.A, m.b, &m.c),
                  1.0, 1e-6)
          << t;
    }
  }
}

TEST(RotationOffset, BringsTheVectorOntoTheSphere) {
  // With a rotation axis along z and a unit s0, the condition |Rx - s0| = 1 reduces to Rx·s0 =
  // |x|²/2. Here |x|² = 0.51, so the rotated x component must be -0.255, within reach of the
  // in-plane radius of about 0.71.
  double e[3] = {0, 0, 1};
  double s0[3] = {-1, 0, 0};
  // x at unit distance from the origin in the xy plane: the sphere around
  // s0 through the origin is met at rotation angles where |R x - s0| = 1.
  double x[3] = {0.5, 0.5, 0.1};
  double xr[3];
  const double dPhi = fCalcRotationOffset(e, s0, x, xr);
  // -9999 is the return value for "no solution", so it has to be ruled out before xr is used.
  ASSERT_NE(dPhi, -9999.0);
  double d[3] = {xr[0] - s0[0], xr[1] - s0[1], xr[2] - s0[2]};
  EXPECT_NEAR(fLenVec3D(d), 1.0, 1e-9);
  // A rotation about z keeps both the length and the z component, which shows that xr was rotated
  // and not merely projected onto the sphere.
  EXPECT_NEAR(fLenVec3D(xr), fLenVec3D(x), 1e-12);
  EXPECT_NEAR(xr[2], 0.1, 1e-12);
  // Without the rotated vector the same angle comes back.
  EXPECT_EQ(fCalcRotationOffset(e, s0, x, nullptr), dPhi);
  // A vector already on the sphere needs no rotation.
  double xOn[3] = {-1 + std::cos(0.3), std::sin(0.3), 0};
  EXPECT_NEAR(fCalcRotationOffset(e, s0, xOn, nullptr), 0.0, 1e-6);
  // Too long to reach the sphere at any angle: no real root.
  double xFar[3] = {5, 0, 0};
  // Reaching the sphere would need an x component of -25/2 = -12.5, but rotation keeps it between
  // -5 and 5.
  EXPECT_EQ(fCalcRotationOffset(e, s0, xFar, nullptr), -9999.0);
}

TEST(RotationAxis, AxisAndAngleOfRotationMatrices) {
  struct Case {
    double adAxis[3];
    double dAngle;
  } aCases[] = {{{0, 1, 0}, 30},  {{1, 0, 0}, 75},      {{1, 2, 2}, 123},
                {{0, 0, 1}, 100}, {{0, 0, 1}, 30},      {{0, 0, 1}, 60},
                {{-1, 1, 0.5}, 200}, {{0, 1, 0}, 180}};
  for (Case& c : aCases) {
    // The recovered axis is compared component by component, so the given one must have unit
    // length; (1, 2, 2) has length 3.
    fNormVec3D(c.adAxis);
    double aaMat[3][3];
    vConvRotVec3DMat3D(c.dAngle, c.adAxis, aaMat);
    double afAxis[3], fAngle;
    ASSERT_EQ(nDeconvMat3DVec3DRot1(aaMat, afAxis, &fAngle), 0);
    // The same rotation: the axis as given with the angle, or reversed with
    // 360 minus the angle.
    const double dSign = fDot3D(afAxis, c.adAxis) >= 0 ? 1.0 : -1.0;
    for (int i = 0; i < 3; i++) EXPECT_NEAR(afAxis[i], dSign * c.adAxis[i], 1e-9) << c.dAngle;
    // For example, 200 degrees about an axis may come back as 160 about its opposite. At 180
    // degrees both forms have the same angle.
    EXPECT_NEAR(fAngle, dSign > 0 ? c.dAngle : 360 - c.dAngle, 1e-7) << c.dAngle;
  }
  double aaIdent[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  double afAxis[3], fAngle;
  ASSERT_EQ(nDeconvMat3DVec3DRot1(aaIdent, afAxis, &fAngle), 0);
  EXPECT_EQ(afAxis[0], 1.0);
  EXPECT_EQ(fAngle, 0.0);
  // x to y, y to z, z to x (columns are the images of the axes).
  double aaCyc[3][3] = {{0, 1, 0}, {0, 0, 1}, {1, 0, 0}};
  // The trace is 0, so the cosine is -1/2 and the angle is 120 or 240. The expected pair is 240
  // about -(1, 1, 1)/√3, the same rotation as 120 about the positive diagonal.
  ASSERT_EQ(nDeconvMat3DVec3DRot1(aaCyc, afAxis, &fAngle), 0);
  for (int i = 0; i < 3; i++) EXPECT_NEAR(afAxis[i], -1 / std::sqrt(3.0), 1e-12);
  EXPECT_NEAR(fAngle, 240.0, 1e-9);
  // An entry of 1e-11 still counts as zero: no axis can be found and the result is 1.
  double aaZero[3][3] = {{0, 0, 0}, {0, 1e-11, 0}, {0, 0, 0}};
  EXPECT_EQ(nDeconvMat3DVec3DRot1(aaZero, afAxis, &fAngle), 1);
}

TEST(IntegerHelpers, InverseProductsAndFactors) {
  int anM[9] = {2, 0, 1, 1, 3, 0, 0, 1, 4};  // columns (2,0,1), (1,3,0), (0,1,4)
  int anAdj[9];
  // The determinant is the return value and the output receives the adjugate, not the inverse, so
  // everything stays in integers.
  const int nDet = nInvMat3D(anM, anAdj);
  EXPECT_EQ(nDet, 25);
  // M adj(M) = det I.
  for (int j = 0; j < 3; j++) {
    int anCol[3];
    vMulMat3DVec3D(anM, anAdj + 3 * j, anCol);
    for (int i = 0; i < 3; i++) EXPECT_EQ(anCol[i], i == j ? nDet : 0);
  }
  // The second column is twice the first, so the determinant is 0. The fill value 7 shows that a
  // singular matrix leaves the output alone.
  int anSing[9] = {1, 2, 3, 2, 4, 6, 0, 1, 5}, anOut[9] = {7, 7, 7, 7, 7, 7, 7, 7, 7};
  EXPECT_EQ(nInvMat3D(anSing, anOut), 0);
  EXPECT_EQ(anOut[0], 7);
  EXPECT_EQ(nInvMat3D(anM, nullptr), 25);
  int anV[3] = {1, -2, 3}, anW[3];
  vMulMat3DVec3D(anM, anV, anW);
  EXPECT_EQ(anW[0], 0);   // 2 - 2 + 0
  EXPECT_EQ(anW[1], -3);  // 0 - 6 + 3
  EXPECT_EQ(anW[2], 13);  // 1 + 0 + 12

  // Without a factor the question is whether the numbers share a divisor above 1: {0, 9} does,
  // while {0, 0} and {1, 0} do not. With a factor, each number must be a multiple of it, which
  // zeros always are, and a negative factor gives false. The smallest int is included because its
  // magnitude does not fit in an int.
  struct Case {
    std::vector<int> an;
    int nFactor;  // 0: the common-factor form
    bool bResult;
  } aCases[] = {{{4, -6, 8}, 0, true},  {{3, 5, 7}, 0, false}, {{0, 0}, 0, false},
                {{0, 9}, 0, true},      {{1, 0}, 0, false},    {{-2147483647 - 1, 4}, 0, true},
                {{4, -6, 8}, 2, true},  {{4, -6, 8}, 4, false}, {{4, 6}, 0 - 1, false},
                {{0, 0}, 3, true},      {{5}, 5, true}};
  for (Case& c : aCases) {
    const int n = static_cast<int>(c.an.size());
    const bool b = c.nFactor == 0 ? bDivides(n, c.an.data()) : bDivides(n, c.an.data(), c.nFactor);
    EXPECT_EQ(b, c.bResult) << c.an[0] << " factor " << c.nFactor;
  }
}

TEST(ConvexHull, MarksExtremePoints) {
  double aPoints[] = {1, 0, 0, 1, -1, 0, 0, -1, 0, 0};
  // Prefilled with 9 so that a mark the function failed to write would show up.
  int anMarks[5] = {9, 9, 9, 9, 9};
  EXPECT_EQ(nConvexHull(5, aPoints, anMarks), 0);
  EXPECT_EQ(std::vector<int>(anMarks, anMarks + 5), (std::vector<int>{1, 1, 1, 1, 0}));
  // Interior points and points behind the origin in every direction stay 0.
  double aSquare[] = {2, 2, -2, 2, -2, -2, 2, -2, 0.5, 0.5, 1, -1};
  int anSq[6];
  nConvexHull(6, aSquare, anSq);
  // (1, -1) lies on the segment from the origin to (2, -2), so the corner in the same direction
  // hides it.
  EXPECT_EQ(std::vector<int>(anSq, anSq + 6), (std::vector<int>{1, 1, 1, 1, 0, 0}));
  double aOne[] = {0, 0};
  int anOne[1] = {5};
  nConvexHull(1, aOne, anOne);
  EXPECT_EQ(anOne[0], 0);
  EXPECT_EQ(nConvexHull(0, nullptr, nullptr), 0);
}

}  // namespace
