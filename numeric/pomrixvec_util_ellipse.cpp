// 2D ellipses by quadratic coefficients, the rotation that brings a vector
// onto a sphere, the axis and angle of a rotation matrix, integer 3 x 3
// helpers, common factors and an approximate convex hull.
#include "pomrixvec_util.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "qmsvd.h"

namespace {

const double s_dDegPerRad = 1.0 / Gs_dRADIANS_PER_DEGREE;

// Point of an ellipse given by centre, semi-axes and tilt at parameter t
// (degrees).
void vEllipsePoint(const double* pfCentre, const double* pfMajorMinor, double fTilt, double fT,
                   double* pfOut) {
  const double dCos = std::cos(fTilt * Gs_dRADIANS_PER_DEGREE);
  const double dSin = std::sin(fTilt * Gs_dRADIANS_PER_DEGREE);
  const double u = pfMajorMinor[0] * std::cos(fT * Gs_dRADIANS_PER_DEGREE);
  const double v = pfMajorMinor[1] * std::sin(fT * Gs_dRADIANS_PER_DEGREE);
  pfOut[0] = pfCentre[0] + dCos * u - dSin * v;
  pfOut[1] = pfCentre[1] + dSin * u + dCos * v;
}

// A two-dimensional quadratic fit with its normal equations in local
// storage: 4 + 2 + 1 coefficients.
class CEllipseFit {
 public:
  CEllipseFit() {
    double* pfA = m_afA;
    double* pfb = m_afb;
    nInitQuadratic(2, false, &pfA, &pfb);
  }
  void vAdd(const double* pfPoint, double fValue) {
    double afPoint[2] = {pfPoint[0], pfPoint[1]};
    nAddQuadratic(2, fValue, 1.0, afPoint, m_afA, m_afb);
  }
  // 0, or 1 when the solver fails (too few points to determine the
  // coefficients, among them).
  int nSolve(double* pfA, double* pfb, double* pfc) {
    double afG[4], afh[2], fConst;
    if (nSolveQuadratic(2, afG, afh, &fConst, m_afA, m_afb) != 0) return 1;
    for (int i = 0; i < 4; i++) pfA[i] = afG[i];
    pfb[0] = afh[0];
    pfb[1] = afh[1];
    *pfc = fConst;
    return 0;
  }

 private:
  double m_afA[49];
  double m_afb[7];
};

}  // namespace

// ---------------------------------------------------------------------------
// Ellipses
// ---------------------------------------------------------------------------

int nGetEllipsoidTiltAngleCenter(double* a2x2fEllipsoidA, double* a2fEllipsoidb,
                                 double fEllipsoidc, double* a2fRelOffset,
                                 double* a2fMajorMinor, double* pfRotOffset) {
  double afA[4] = {a2x2fEllipsoidA[0], a2x2fEllipsoidA[1], a2x2fEllipsoidA[2],
                   a2x2fEllipsoidA[3]};
  double afAInv[4];
  if (nInvMatND_svd(2, afA, afAInv) != 0) return 1;
  const double* b = a2fEllipsoidb;
  // s = A^-1 b / 2; the centre is -s.
  double s[2];
  s[0] = 0.5 * (afAInv[0] * b[0] + afAInv[2] * b[1]);
  s[1] = 0.5 * (afAInv[1] * b[0] + afAInv[3] * b[1]);
  const double dAs0 = afA[0] * s[0] + afA[2] * s[1];
  const double dAs1 = afA[1] * s[0] + afA[3] * s[1];
  const double c0 = fEllipsoidc - (s[0] * b[0] + s[1] * b[1]) + (s[0] * dAs0 + s[1] * dAs1);
  if (!(c0 < 1.0)) return 1;  // the centre is not inside
  double afA0[4];
  for (int i = 0; i < 4; i++) afA0[i] = afA[i] / (1.0 - c0);
  double afVals[2] = {0.0, 0.0}, afVecs[4] = {0.0, 0.0, 0.0, 0.0};
  double afA0Copy[4] = {afA0[0], afA0[1], afA0[2], afA0[3]};
  vEigen(2, afA0Copy, afVals, afVecs);
  // The decomposition gives magnitudes; the sign of each eigenvalue is that
  // of the quadratic form along its eigenvector, so an indefinite matrix (a
  // hyperbola) is not taken for an ellipse.
  for (int k = 0; k < 2; k++) {
    const double* v = afVecs + 2 * k;
    const double dForm = v[0] * (afA0[0] * v[0] + afA0[2] * v[1]) +
                         v[1] * (afA0[1] * v[0] + afA0[3] * v[1]);
    if (!(dForm > 0.0)) return 1;
    if (!(afVals[k] > 0.0)) return 1;
  }
  double dAxis0 = 1.0 / std::sqrt(afVals[0]);
  double dAxis1 = 1.0 / std::sqrt(afVals[1]);
  double ex = afVecs[0], ey = afVecs[1];
  if (dAxis1 > dAxis0) {
    std::swap(dAxis0, dAxis1);
    ex = afVecs[2];
    ey = afVecs[3];
  }
  const double dLen = std::sqrt(ex * ex + ey * ey);
  if (dLen > 0.0) {
    ex /= dLen;
    ey /= dLen;
  }
  if (ex > 1.0) ex = 1.0;
  if (ex < -1.0) ex = -1.0;
  double dTilt = std::acos(ex) * s_dDegPerRad;
  if (ey < 0.0) dTilt = 360.0 - dTilt;
  if (dTilt >= 360.0) dTilt -= 360.0;
  a2fRelOffset[0] = -s[0];
  a2fRelOffset[1] = -s[1];
  a2fMajorMinor[0] = dAxis0;
  a2fMajorMinor[1] = dAxis1;
  *pfRotOffset = dTilt;
  return 0;
}

double fEvalEllipse(double fPix0, double fPix1, double* pfA, double* pfb, double* pfc) {
  return pfA[0] * fPix0 * fPix0 + (pfA[1] + pfA[2]) * fPix0 * fPix1 + pfA[3] * fPix1 * fPix1 +
         pfb[0] * fPix0 + pfb[1] * fPix1 + *pfc;
}

int nBuildEllipse(double* a2fMajorMinor, double* a2fRelOffset, double fRotOffset,
                  double* a2x2fEllipsoidAOut, double* a2fEllipsoidbOut,
                  double* pfEllipsoidcOut) {
  // The fit runs in coordinates centred on the ellipse, where the points lie
  // symmetrically and the normal equations are best conditioned; the
  // coefficients are then moved to the reference point.  A quadratic moved
  // that way is the same function, so the result is that of the fit in
  // reference coordinates.
  const double afZero[2] = {0.0, 0.0};
  CEllipseFit oFit;
  for (int k = 0; k < 8; k++) {
    double afPoint[2];
    vEllipsePoint(afZero, a2fMajorMinor, fRotOffset, 45.0 * k, afPoint);
    oFit.vAdd(afPoint, 1.0);
  }
  oFit.vAdd(afZero, 0.0);
  if (oFit.nSolve(a2x2fEllipsoidAOut, a2fEllipsoidbOut, pfEllipsoidcOut) != 0) return 1;
  vConvertEllipsoidRelative(a2x2fEllipsoidAOut, a2fEllipsoidbOut, pfEllipsoidcOut,
                            a2fRelOffset[0], a2fRelOffset[1], 0.0, 0.0);
  return 0;
}

int nBuildEllipse(double fRadius, double* a2x2fEllipsoidA, double* a2fEllipsoidb,
                  double* pfEllipsoidc) {
  const double d = 1.0 / (fRadius * fRadius);
  a2x2fEllipsoidA[0] = d;
  a2x2fEllipsoidA[1] = 0.0;
  a2x2fEllipsoidA[2] = 0.0;
  a2x2fEllipsoidA[3] = d;
  a2fEllipsoidb[0] = 0.0;
  a2fEllipsoidb[1] = 0.0;
  *pfEllipsoidc = 0.0;
  return 0;
}

void vConvertEllipsoidRelative(double* a2x2fEllipsoidAIn, double* a2fEllipsoidb,
                               double* pfEllipsoidc, double fCentIn0, double fCentIn1,
                               double fCentOut0, double fCentOut1) {
  const double* A = a2x2fEllipsoidAIn;
  double* b = a2fEllipsoidb;
  const double d0 = fCentIn0 - fCentOut0;
  const double d1 = fCentIn1 - fCentOut1;
  const double dAd = d0 * (A[0] * d0 + A[2] * d1) + d1 * (A[1] * d0 + A[3] * d1);
  *pfEllipsoidc = *pfEllipsoidc - (d0 * b[0] + d1 * b[1]) + dAd;
  const double dM0 = A[0] * d0 + A[2] * d1;
  const double dM1 = A[2] * d0 + A[3] * d1;
  b[0] -= 2.0 * dM0;
  b[1] -= 2.0 * dM1;
}

void vConvertEllipsoidRelative(float* a2x2fEllipsoidAIn, float* a2fEllipsoidb,
                               float* pfEllipsoidc, double fCentIn0, double fCentIn1,
                               double fCentOut0, double fCentOut1) {
  double afA[4] = {a2x2fEllipsoidAIn[0], a2x2fEllipsoidAIn[1], a2x2fEllipsoidAIn[2],
                   a2x2fEllipsoidAIn[3]};
  double afb[2] = {a2fEllipsoidb[0], a2fEllipsoidb[1]};
  double fc = *pfEllipsoidc;
  vConvertEllipsoidRelative(afA, afb, &fc, fCentIn0, fCentIn1, fCentOut0, fCentOut1);
  a2fEllipsoidb[0] = static_cast<float>(afb[0]);
  a2fEllipsoidb[1] = static_cast<float>(afb[1]);
  *pfEllipsoidc = static_cast<float>(fc);
}

int nMergeEllipsoids(double* pfOffset1, double* a2x2fEllipsoidA1, double* a2fEllipsoidb1,
                     double fEllipsoidc1, double* pfOffset2, double* a2x2fEllipsoidA2,
                     double* a2fEllipsoidb2, double fEllipsoidc2, double* a2x2fEllipsoidAOut,
                     double* a2fEllipsoidbOut, double* pfEllipsoidcOut) {
  // Ellipse 2 relative to offset 1, on copies: the caller's ellipse stays as
  // it was given.
  double afb2[2] = {a2fEllipsoidb2[0], a2fEllipsoidb2[1]};
  double fc2 = fEllipsoidc2;
  vConvertEllipsoidRelative(a2x2fEllipsoidA2, afb2, &fc2, pfOffset2[0], pfOffset2[1],
                            pfOffset1[0], pfOffset1[1]);
  double* apfA[2] = {a2x2fEllipsoidA1, a2x2fEllipsoidA2};
  double* apfb[2] = {a2fEllipsoidb1, afb2};
  double afc[2] = {fEllipsoidc1, fc2};
  double aafCentre[2][2], aafAxes[2][2], afTilt[2];
  for (int e = 0; e < 2; e++)
    if (nGetEllipsoidTiltAngleCenter(apfA[e], apfb[e], afc[e], aafCentre[e], aafAxes[e],
                                     &afTilt[e]) != 0)
      return 1;
  // Boundary points of each ellipse and their values on the other.
  double aafPoints[2][20][2], aafOnOther[2][20];
  for (int e = 0; e < 2; e++)
    for (int k = 0; k < 20; k++) {
      vEllipsePoint(aafCentre[e], aafAxes[e], afTilt[e], 18.0 * k, aafPoints[e][k]);
      aafOnOther[e][k] = fEvalEllipse(aafPoints[e][k][0], aafPoints[e][k][1], apfA[1 - e],
                                      apfb[1 - e], &afc[1 - e]);
    }
  // An ellipse whose boundary lies inside or on the other (to within
  // rounding) adds nothing: the merge is the larger one, as given (relative
  // to offset 1).  Identical ellipses are the extreme case, where rounding
  // alone would put a few points on either side and leave the fit
  // underdetermined.
  const double dOnBoundary = 1.0 + 1e-9;
  for (int e = 0; e < 2; e++) {
    bool bInside = true;
    for (int k = 0; k < 20; k++)
      if (!(aafOnOther[e][k] <= dOnBoundary)) bInside = false;
    if (bInside) {
      const int nLarger = 1 - e;
      for (int i = 0; i < 4; i++) a2x2fEllipsoidAOut[i] = apfA[nLarger][i];
      a2fEllipsoidbOut[0] = apfb[nLarger][0];
      a2fEllipsoidbOut[1] = apfb[nLarger][1];
      *pfEllipsoidcOut = afc[nLarger];
      return 0;
    }
  }
  // The fit runs in coordinates centred on ellipse 1 for better
  // conditioning; the result is moved back to the reference point.
  const double* pfShift = aafCentre[0];
  CEllipseFit oFit;
  int nCollected = 0;
  for (int e = 0; e < 2; e++) {
    for (int k = 0; k < 20 && nCollected < 40; k++) {
      if (aafOnOther[e][k] > 1.0) {
        const double afShifted[2] = {aafPoints[e][k][0] - pfShift[0],
                                     aafPoints[e][k][1] - pfShift[1]};
        oFit.vAdd(afShifted, 1.0);
        nCollected++;
      }
    }
  }
  const double afOrigin[2] = {-pfShift[0], -pfShift[1]};
  oFit.vAdd(afOrigin, 0.0);
  double afA[4], afb[2], fc;
  if (oFit.nSolve(afA, afb, &fc) != 0) return 1;
  vConvertEllipsoidRelative(afA, afb, &fc, pfShift[0], pfShift[1], 0.0, 0.0);
  // The fit must describe an ellipse (positive definite, its centre inside).
  double afCentreOut[2], afAxesOut[2], fTiltOut;
  if (nGetEllipsoidTiltAngleCenter(afA, afb, fc, afCentreOut, afAxesOut, &fTiltOut) != 0)
    return 1;
  for (int i = 0; i < 4; i++) a2x2fEllipsoidAOut[i] = afA[i];
  a2fEllipsoidbOut[0] = afb[0];
  a2fEllipsoidbOut[1] = afb[1];
  *pfEllipsoidcOut = fc;
  return 0;
}

// ---------------------------------------------------------------------------
// Rotation axes
// ---------------------------------------------------------------------------

double fCalcRotationOffset(double* a3fE3, double* a3fS0, double* a3fXRC, double* a3fXRCR) {
  const double* e = a3fE3;
  const double* x = a3fXRC;
  const double dEx = fDot3D(e, x);
  double afPar[3], afPerp[3], afW[3], afExPerp[3];
  for (int i = 0; i < 3; i++) {
    afPar[i] = dEx * e[i];
    afPerp[i] = x[i] - afPar[i];
    afW[i] = afPar[i] - a3fS0[i];
  }
  vCross3D(e, afPerp, afExPerp);
  const double a = fDot3D(afPerp, afPerp);
  const double k1 = 2.0 * fDot3D(afPerp, afW);
  const double k2 = 2.0 * fDot3D(afExPerp, afW);
  const double f = fDot3D(afW, afW) + a - 1.0;
  double afRoots[2];
  const int nRoots = nSolveQuadratic(k1 * k1 + k2 * k2, k2 * f, f * f - k1 * k1, afRoots);
  if (nRoots < 1) return -9999.0;
  for (int i = 0; i < nRoots && i < 2; i++)
    if (!(afRoots[i] >= -1.0 && afRoots[i] <= 1.0)) return -9999.0;
  // Each root is the sine of a solution; its cosine follows from the
  // condition itself (f + k1 cos + k2 sin = 0), which puts the angle in the
  // right half-turn.  Without a cosine term (k1 = 0) both half-turns solve
  // it and the arcsine, the smaller, is taken.
  auto dAngleOf = [&](double dSin) {
    if (k1 == 0.0) return std::asin(dSin);
    return std::atan2(dSin, -(f + k2 * dSin) / k1);
  };
  double dPhi = dAngleOf(afRoots[0]);
  if (nRoots > 1) {
    const double dPhi2 = dAngleOf(afRoots[1]);
    if (std::fabs(dPhi2) < std::fabs(dPhi)) dPhi = dPhi2;
  }
  const double dDeg = dPhi * s_dDegPerRad;
  if (a3fXRCR != nullptr) {
    double afMat[9];
    vConvRotVec3DMat3D(dDeg, e, afMat);
    double afOut[3];
    vMulMat3DVec3D(afMat, x, afOut);
    for (int i = 0; i < 3; i++) a3fXRCR[i] = afOut[i];
  }
  return dDeg;
}

int nDeconvMat3DVec3DRot1(double fMatrix[3][3], double* pfVector, double* pfRot) {
  // Element (i, j) is fMatrix[j][i].
  auto M = [&](int i, int j) { return fMatrix[j][i]; };
  double dMax = 0.0;
  for (int j = 0; j < 3; j++)
    for (int i = 0; i < 3; i++)
      if (std::fabs(M(i, j)) > dMax) dMax = std::fabs(M(i, j));
  if (!(dMax >= 1e-10)) return 1;
  double N[3][3];  // N[i][j] = element (i, j) of M - I
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) N[i][j] = M(i, j) - (i == j ? 1.0 : 0.0);
  int p = 0;
  for (int i = 1; i < 3; i++)
    if (std::fabs(N[i][0]) > std::fabs(N[p][0])) p = i;

  double afAxis[3], afV[3];
  if (std::fabs(N[p][0]) / dMax < 1e-10) {
    afAxis[0] = 1.0, afAxis[1] = 0.0, afAxis[2] = 0.0;
    afV[0] = 0.0, afV[1] = 1.0, afV[2] = 0.0;
  } else {
    const double* r1 = N[p];
    double r2[3];
    // Eliminate the first element of the next row with the pivot row; when
    // that row is a multiple of the pivot row (a rotation about the third
    // axis, for instance) the remaining row is used instead.
    for (int nStep = 1; nStep <= 2; nStep++) {
      const int q = (p + nStep) % 3;
      const double dFactor = N[q][0] / N[p][0];
      for (int k = 0; k < 3; k++) r2[k] = N[q][k] - dFactor * r1[k];
      vCross3D(r2, r1, afAxis);
      if (fLenVec3D(afAxis) > 1e-10 * dMax * fLenVec3D(r1)) break;
    }
    fNormVec3D(afAxis);
    vCross3D(r2, afAxis, afV);
  }
  fNormVec3D(afV);
  double afVp[3];
  for (int i = 0; i < 3; i++) afVp[i] = M(i, 0) * afV[0] + M(i, 1) * afV[1] + M(i, 2) * afV[2];
  fNormVec3D(afVp);
  double dDot = fDot3D(afV, afVp);
  if (dDot > 1.0) dDot = 1.0;
  if (dDot < -1.0) dDot = -1.0;
  double dAngle = std::acos(dDot) * s_dDegPerRad;
  double afCross[3];
  vCross3D(afV, afVp, afCross);
  if (fDot3D(afCross, afAxis) < 0.0) dAngle = 360.0 - dAngle;
  for (int i = 0; i < 3; i++) pfVector[i] = afAxis[i];
  *pfRot = dAngle;
  return 0;
}

// ---------------------------------------------------------------------------
// Integer helpers
// ---------------------------------------------------------------------------

int nInvMat3D(int* pnMat1, int* pnMat2) {
  // Products in 64 bits: no intermediate overflow.
  auto m = [&](int i, int j) { return static_cast<int64_t>(pnMat1[i + 3 * j]); };
  const int64_t nDet = m(0, 0) * (m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1)) +
                       m(0, 1) * (m(1, 2) * m(2, 0) - m(1, 0) * m(2, 2)) +
                       m(0, 2) * (m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0));
  if (nDet != 0 && pnMat2 != nullptr) {
    int anAdj[9];
    for (int i = 0; i < 3; i++) {
      for (int j = 0; j < 3; j++) {
        // Cofactor of (j, i): the minor without row j and column i, signed.
        const int r0 = (j + 1) % 3, r1 = (j + 2) % 3;
        const int c0 = (i + 1) % 3, c1 = (i + 2) % 3;
        const int64_t nCof = m(r0, c0) * m(r1, c1) - m(r0, c1) * m(r1, c0);
        anAdj[i + 3 * j] = static_cast<int>(nCof);
      }
    }
    for (int k = 0; k < 9; k++) pnMat2[k] = anAdj[k];
  }
  return static_cast<int>(nDet);
}

void vMulMat3DVec3D(int* pnMat, int* pnVec1, int* pnVec2) {
  int64_t anOut[3];
  for (int i = 0; i < 3; i++) {
    anOut[i] = 0;
    for (int j = 0; j < 3; j++)
      anOut[i] += static_cast<int64_t>(pnMat[i + 3 * j]) * pnVec1[j];
  }
  for (int i = 0; i < 3; i++) pnVec2[i] = static_cast<int>(anOut[i]);
}

bool bDivides(int nDim, int* pnVec, int nFactor) {
  if (nFactor <= 0) return false;
  for (int i = 0; i < nDim; i++)
    if (static_cast<int64_t>(pnVec[i]) % nFactor != 0) return false;
  return true;
}

bool bDivides(int nDim, int* pnVec) {
  // Some factor from the largest magnitude down to 2 divides every component
  // exactly when the greatest common divisor exceeds 1.
  uint64_t nGcd = 0;
  for (int i = 0; i < nDim; i++) {
    uint64_t a = static_cast<uint64_t>(std::llabs(static_cast<long long>(pnVec[i])));
    uint64_t b = nGcd;
    while (b != 0) {
      const uint64_t t = a % b;
      a = b;
      b = t;
    }
    nGcd = a;
  }
  return nGcd > 1;
}

int nConvexHull(int nNumPoints, double* aa2fPoints, int* anPointsInHull) {
  if (nNumPoints <= 0) return 0;
  for (int i = 0; i < nNumPoints; i++) anPointsInHull[i] = 0;
  const double dStep = 360.0 / (2.0 * nNumPoints);
  for (int64_t k = 0; k < 2 * static_cast<int64_t>(nNumPoints); k++) {
    const double dAngle = dStep * k * Gs_dRADIANS_PER_DEGREE;
    const double dCos = std::cos(dAngle), dSin = std::sin(dAngle);
    int nBest = -1;
    double dBest = 0.0;
    for (int i = 0; i < nNumPoints; i++) {
      const double d = aa2fPoints[2 * i] * dCos + aa2fPoints[2 * i + 1] * dSin;
      if (nBest < 0 || d > dBest) {
        nBest = i;
        dBest = d;
      }
    }
    if (nBest >= 0 && dBest > 0.0) anPointsInHull[nBest] = 1;
  }
  return 0;
}
