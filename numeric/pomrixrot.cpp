// Rotation matrices about given axes, the product of three rotations with
// its angle derivatives, and the decompositions of a matrix into angles.
// The float forms work through the double routines and round the results.
#include "pomrixvec.h"

#include <cmath>

namespace {

// Angles cross the interface in degrees and the formulas work in radians: multiplying by this goes
// to radians, dividing comes back. It also turns a derivative per radian into one per degree.
const double kDeg = Gs_dRADIANS_PER_DEGREE;

template <typename S, typename D>
void vConvert(int n, const S* pIn, D* pOut) {
  for (int i = 0; i < n; ++i) pOut[i] = static_cast<D>(pIn[i]);
}

// Element (i, j) of a flat column-major 3 x 3 matrix.
inline double& rAt(double* m, int i, int j) { return m[i + 3 * j]; }
inline double dAt(const double* m, int i, int j) { return m[i + 3 * j]; }

// Writes the matrix given by its rows r0, r1, r2 in column-major order.
void vSetRows(double* m, const double r0[3], const double r1[3], const double r2[3]) {
  for (int j = 0; j < 3; ++j) {
    rAt(m, 0, j) = r0[j];
    rAt(m, 1, j) = r1[j];
    rAt(m, 2, j) = r2[j];
  }
}

// Builds R = c I + t v v^T + s [v]x column-major, for an angle in degrees. The axis v is used as
// given and not normalised, so it must have length 1 for R to be a rotation. About (0, 0, 1), 90
// degrees carries x onto y. Each derivative output is skipped when its pointer is null; R is
// required.
void vRotation(double dRot, const double* v, double* R, double* D, double* Dx, double* Dy,
               double* Dz) {
  const double dTheta = dRot * kDeg;
  const double c = std::cos(dTheta), s = std::sin(dTheta), t = 1.0 - c;
  const double x = v[0], y = v[1], z = v[2];
  {
    const double r0[3] = {c + x * x * t, x * y * t - z * s, x * z * t + y * s};
    const double r1[3] = {x * y * t + z * s, c + y * y * t, y * z * t - x * s};
    const double r2[3] = {x * z * t - y * s, y * z * t + x * s, c + z * z * t};
    vSetRows(R, r0, r1, r2);
  }
  // Derivative by the angle: c becomes -s, s becomes c and t becomes s. The factor kDeg makes it a
  // change per degree, which the iterative decomposition relies on to get its steps in degrees.
  if (D != nullptr) {
    const double r0[3] = {x * x * s - s, x * y * s - z * c, x * z * s + y * c};
    const double r1[3] = {x * y * s + z * c, y * y * s - s, y * z * s - x * c};
    const double r2[3] = {x * z * s - y * c, y * z * s + x * c, z * z * s - s};
    vSetRows(D, r0, r1, r2);
    for (int n = 0; n < 9; ++n) D[n] *= kDeg;
  }
  // Dx, Dy and Dz differentiate the same formula by one axis component, holding the angle and the
  // other two components fixed. The unit length of the axis is not imposed here, so a caller
  // moving along these derivatives must keep it.
  if (Dx != nullptr) {
    const double r0[3] = {2.0 * x * t, y * t, z * t};
    const double r1[3] = {y * t, 0.0, -s};
    const double r2[3] = {z * t, s, 0.0};
    vSetRows(Dx, r0, r1, r2);
  }
  if (Dy != nullptr) {
    const double r0[3] = {0.0, x * t, s};
    const double r1[3] = {x * t, 2.0 * y * t, z * t};
    const double r2[3] = {-s, z * t, 0.0};
    vSetRows(Dy, r0, r1, r2);
  }
  if (Dz != nullptr) {
    const double r0[3] = {0.0, -s, x * t};
    const double r1[3] = {s, 0.0, y * t};
    const double r2[3] = {x * t, y * t, 2.0 * z * t};
    vSetRows(Dz, r0, r1, r2);
  }
}

// Product of three rotations and the requested derivatives, computed into
// locals first so that no output can disturb another.
void vThreeRotations(const double adRot[3], const double* apdVec[3], double* pdMat,
                     double* apdDeriv[3]) {
  double aadR[3][9], aadD[3][9];
  for (int k = 0; k < 3; ++k)
    vRotation(adRot[k], apdVec[k], aadR[k], apdDeriv[k] ? aadD[k] : nullptr, nullptr,
              nullptr, nullptr);
  // The product is R2 R1 R0, so rotation 0 acts on a vector first and rotation 2 last. R2 R1 is
  // kept because both the product and the derivative by angle 0 need it.
  double adR21[9], adProd[9], adTemp[9];
  vMulMat3DMat3D(aadR[2], aadR[1], adR21);
  vMulMat3DMat3D(adR21, aadR[0], adProd);
  double aadOut[3][9];
  // Only one factor depends on each angle, so the derivative by angle k is the same product with
  // Rk replaced by its own derivative, in the same order.
  if (apdDeriv[0]) vMulMat3DMat3D(adR21, aadD[0], aadOut[0]);
  if (apdDeriv[1]) {
    vMulMat3DMat3D(aadR[2], aadD[1], adTemp);
    vMulMat3DMat3D(adTemp, aadR[0], aadOut[1]);
  }
  if (apdDeriv[2]) {
    vMulMat3DMat3D(aadD[2], aadR[1], adTemp);
    vMulMat3DMat3D(adTemp, aadR[0], aadOut[2]);
  }
  for (int n = 0; n < 9; ++n) pdMat[n] = adProd[n];
  for (int k = 0; k < 3; ++k)
    if (apdDeriv[k])
      for (int n = 0; n < 9; ++n) apdDeriv[k][n] = aadOut[k][n];
}

double dDot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// c is written while a and b are still being read, so it must be separate storage from both.
void vCross(const double* a, const double* b, double* c) {
  c[0] = a[1] * b[2] - a[2] * b[1];
  c[1] = a[2] * b[0] - a[0] * b[2];
  c[2] = a[0] * b[1] - a[1] * b[0];
}

// w must not be v: its first element is stored before the later rows read v.
void vMulVec(const double* M, const double* v, double* w) {
  for (int i = 0; i < 3; ++i) w[i] = dAt(M, i, 0) * v[0] + dAt(M, i, 1) * v[1] + dAt(M, i, 2) * v[2];
}

// Lies outside the range of angles that the decomposition produces. An output still holding it
// after a failing return was not reached.
const double kUndetermined = -999.0;

}  // namespace

// --- single rotation --------------------------------------------------------

void vConvRotVec3DMat3D(double fRot, const double* pfVec, tMat3DRef<double> pfMat0,
                        double* pfMat1, double* pfMat2, double* pfMat3, double* pfMat4) {
  double adR[9], adD[9], adDx[9], adDy[9], adDz[9];
  // A derivative is computed only when its output pointer is set; the local array behind a null
  // pointer stays unset and must not be converted below.
  vRotation(fRot, pfVec, adR, pfMat1 ? adD : nullptr, pfMat2 ? adDx : nullptr,
            pfMat3 ? adDy : nullptr, pfMat4 ? adDz : nullptr);
  vConvert(9, adR, pfMat0.p());
  if (pfMat1) vConvert(9, adD, pfMat1);
  if (pfMat2) vConvert(9, adDx, pfMat2);
  if (pfMat3) vConvert(9, adDy, pfMat3);
  if (pfMat4) vConvert(9, adDz, pfMat4);
}

void vConvRotVec3DMat3D(float fRot, const float* pfVec, tMat3DRef<float> pfMat0,
                        float* pfMat1, float* pfMat2, float* pfMat3, float* pfMat4) {
  double adVec[3];
  vConvert(3, pfVec, adVec);
  double adR[9], adD[9], adDx[9], adDy[9], adDz[9];
  vRotation(fRot, adVec, adR, pfMat1 ? adD : nullptr, pfMat2 ? adDx : nullptr,
            pfMat3 ? adDy : nullptr, pfMat4 ? adDz : nullptr);
  vConvert(9, adR, pfMat0.p());
  if (pfMat1) vConvert(9, adD, pfMat1);
  if (pfMat2) vConvert(9, adDx, pfMat2);
  if (pfMat3) vConvert(9, adDy, pfMat3);
  if (pfMat4) vConvert(9, adDz, pfMat4);
}

// --- three rotations ----------------------------------------------------------

void vConv3Rot3Vec3DMat3D(double fRot0, double fRot1, double fRot2, const double* fVec0,
                          const double* fVec1, const double* fVec2,
                          tMat3DRef<double> pfMat0, double* pfMatDeriv0,
                          double* pfMatDeriv1, double* pfMatDeriv2) {
  const double adRot[3] = {fRot0, fRot1, fRot2};
  const double* apdVec[3] = {fVec0, fVec1, fVec2};
  double* apdDeriv[3] = {pfMatDeriv0, pfMatDeriv1, pfMatDeriv2};
  vThreeRotations(adRot, apdVec, pfMat0.p(), apdDeriv);
}

void vConv3Rot3Vec3DMat3D(float fRot0, float fRot1, float fRot2, const float* fVec0,
                          const float* fVec1, const float* fVec2, tMat3DRef<float> pfMat0,
                          float* pfMatDeriv0, float* pfMatDeriv1, float* pfMatDeriv2) {
  const double adRot[3] = {fRot0, fRot1, fRot2};
  double aadVec[3][3];
  vConvert(3, fVec0, aadVec[0]);
  vConvert(3, fVec1, aadVec[1]);
  vConvert(3, fVec2, aadVec[2]);
  const double* apdVec[3] = {aadVec[0], aadVec[1], aadVec[2]};
  float* apfDeriv[3] = {pfMatDeriv0, pfMatDeriv1, pfMatDeriv2};
  double aadDeriv[3][9];
  double* apdDeriv[3];
  // The pointers handed on mirror which outputs the caller asked for, so an array in aadDeriv that
  // was not requested is neither filled nor read.
  for (int k = 0; k < 3; ++k) apdDeriv[k] = apfDeriv[k] ? aadDeriv[k] : nullptr;
  double adMat[9];
  vThreeRotations(adRot, apdVec, adMat, apdDeriv);
  vConvert(9, adMat, pfMat0.p());
  for (int k = 0; k < 3; ++k)
    if (apfDeriv[k]) vConvert(9, aadDeriv[k], apfDeriv[k]);
}

// --- goniometer constants -----------------------------------------------------

int nCalcGetGonConstants(const double* pfVec1, const double* pfVec2, const double* pfVec3,
                         double* pfSubConst, double* pfDivConst, double* pfZeroConst) {
  // For R the rotation by theta about b: c . (R a) =
  //   (a . b)(b . c) + (a . c - (a . b)(b . c)) cos(theta) - a . (b x c) sin(theta).
  const double* a = pfVec1;
  // With x the cosine factor and y the triple product, x cos(theta) - y sin(theta) equals div
  // cos(theta + zero), where div = sqrt(x^2 + y^2) and zero = atan2(y, x) in radians. This needs b
  // of unit length. Example: a = (1,0,0), b = (0,0,1), c = (0,1,0) give sub 0, x 0, y -1, div 1
  // and zero -pi/2, that is cos(theta - pi/2) = sin(theta).
  const double* b = pfVec2;
  const double* c = pfVec3;
  const double dSub = dDot(a, b) * dDot(b, c);
  const double x = dDot(a, c) - dSub;
  double adBxC[3];
  vCross(b, c, adBxC);
  const double y = dDot(a, adBxC);
  const double dDiv = std::sqrt(x * x + y * y);
  *pfSubConst = dSub;
  *pfDivConst = dDiv;
  // With div near 0 the projection does not depend on the angle, for instance when a or c lies
  // along b, so no zero angle exists. The negated test also catches NaN. The first two constants
  // are already written; the third is left untouched.
  if (!(dDiv > 1e-15)) return 1;
  *pfZeroConst = std::atan2(y, x);
  return 0;
}

int nCalcGetGonConstants(const float* pfVec1, const float* pfVec2, const float* pfVec3,
                         float* pfSubConst, float* pfDivConst, float* pfZeroConst) {
  double a[3], b[3], c[3];
  vConvert(3, pfVec1, a);
  vConvert(3, pfVec2, b);
  vConvert(3, pfVec3, c);
  double dSub = 0.0, dDiv = 0.0, dZero = 0.0;
  const int nStat = nCalcGetGonConstants(a, b, c, &dSub, &dDiv, &dZero);
  *pfSubConst = static_cast<float>(dSub);
  *pfDivConst = static_cast<float>(dDiv);
  // On failure the zero angle was never computed, so the caller's value is left alone, as in the
  // double form.
  if (nStat == 0) *pfZeroConst = static_cast<float>(dZero);
  return nStat;
}

// --- closed-form decomposition into three axes ------------------------------

int nDeconvMat3DVec3DRot3(tMat3DRef<const double> fMatrix, const double* pfVec0,
                          const double* pfVec1, const double* pfVec2, double* pfRot0,
                          double* pfRot1, double* pfRot2, double fSignRot1) {
  // Solves M = R2 R1 R0 for the angles in the order middle, last, first, each step using the ones
  // before. The axes must have unit length. On a failing return the angles already found stay
  // written and the others hold kUndetermined.
  const double* M = fMatrix.p();
  const double* e0 = pfVec0;
  const double* e1 = pfVec1;
  const double* e2 = pfVec2;
  *pfRot0 = kUndetermined;
  *pfRot1 = kUndetermined;
  *pfRot2 = kUndetermined;

  double dSub = 0.0, dDiv = 0.0, dZero = 0.0;
  const int nStat = nCalcGetGonConstants(e0, e1, e2, &dSub, &dDiv, &dZero);
  if (nStat != 0) return nStat;

  // For M = R2 R1 R0: e2 . (M e0) = e2 . (R1 e0) = sub + div cos(theta1 + zero).
  double s = 0.0;
  // Forms e2 . (M e0). R0 leaves e0 fixed and R2 leaves e2 fixed, so this number depends on the
  // middle angle alone.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) s += e0[i] * e2[j] * dAt(M, j, i);
  double a = (s - dSub) / dDiv;
  // A cosine slightly beyond 1 comes from rounding and is clamped below; further out, no middle
  // angle can reach M. NaN needs its own test because it passes both comparisons.
  if (a > 1.0001 || a < -1.0001 || std::isnan(a)) return -2;
  if (a > 1.0) a = 1.0;
  if (a < -1.0) a = -1.0;

  // theta1 + zero = +-acos(a), so the zero-angle constant enters with a minus.
  double dTheta1 = fSignRot1 * std::acos(a) - dZero;
  // Removes whole turns while keeping the sign. With fSignRot1 of 1 or -1 the sum stays within one
  // turn either way, so only a full turn itself changes, to 0. The two signs select the two
  // possible solutions.
  const double dTwoPi = 2.0 * Gs_dPI;
  const double dTurns = std::trunc(dTheta1 / dTwoPi);
  dTheta1 -= dTurns * dTwoPi;
  *pfRot1 = dTheta1 / kDeg;

  // Middle rotation known: the last angle turns w = R1 e0 onto u = M e0.
  double R1[9];
  vRotation(*pfRot1, e1, R1, nullptr, nullptr, nullptr, nullptr);
  double w[3], c[3], q[3], u[3];
  vMulVec(R1, e0, w);
  vCross(e2, w, c);
  // q is the part of w perpendicular to e2 and c = e2 x w is q turned by 90 degrees about e2. As u
  // = R2 w, u . q is |q|^2 cos(theta2) and u . c is |q|^2 sin(theta2), and atan2 cancels the
  // common factor.
  const double dE2W = dDot(e2, w);
  for (int i = 0; i < 3; ++i) q[i] = w[i] - dE2W * e2[i];
  vMulVec(M, e0, u);
  const double y = dDot(u, c);
  const double x = dDot(u, q);
  // The sum is |q|^4, so the limit corresponds to |q| of about 1e-5. Below it w lies along e2, and
  // turning about e2 does not move it.
  if (!(x * x + y * y >= 1e-20)) return -2;  // also NaN
  *pfRot2 = std::atan2(y, x) / kDeg;

  // What remains, P = (R2 R1)^-1 M, is the rotation about e0.
  double R2[9], T[9], Tinv[9], P[9];
  vRotation(*pfRot2, e2, R2, nullptr, nullptr, nullptr, nullptr);
  vMulMat3DMat3D(R2, R1, T);
  if (fInvMat3D(T, Tinv) == 0.0) return -2;
  vMulMat3DMat3D(Tinv, M, P);

  // For a rotation P about e0, xx is trace(P) - e0 . (P e0) = 2 cos(theta0) and yy is 2
  // sin(theta0). For 90 degrees about (0,0,1), xx is 0 and yy is 1 - (-1) = 2, giving 90.
  double xx = 0.0;
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i)
      xx -= (e0[i] * e0[j] - (i == j ? 1.0 : 0.0)) * dAt(P, i, j);
  const double yy = (dAt(P, 2, 1) - dAt(P, 1, 2)) * e0[0] +
                    (dAt(P, 0, 2) - dAt(P, 2, 0)) * e0[1] +
                    (dAt(P, 1, 0) - dAt(P, 0, 1)) * e0[2];
  if (!(xx * xx + yy * yy >= 1e-20)) return -3;  // also NaN
  *pfRot0 = std::atan2(yy, xx) / kDeg;
  return 0;
}

int nDeconvMat3DVec3DRot3(tMat3DRef<const float> fMatrix, const float* pfVec0,
                          const float* pfVec1, const float* pfVec2, float* pfRot0,
                          float* pfRot1, float* pfRot2, float fSignRot1) {
  double M[9], e0[3], e1[3], e2[3];
  vConvert(9, fMatrix.p(), M);
  vConvert(3, pfVec0, e0);
  vConvert(3, pfVec1, e1);
  vConvert(3, pfVec2, e2);
  double d0 = kUndetermined, d1 = kUndetermined, d2 = kUndetermined;
  const int nStat = nDeconvMat3DVec3DRot3(M, e0, e1, e2, &d0, &d1, &d2, fSignRot1);
  *pfRot0 = static_cast<float>(d0);
  *pfRot1 = static_cast<float>(d1);
  *pfRot2 = static_cast<float>(d2);
  return nStat;
}

// --- iterative decomposition ------------------------------------------------

int nDeconvMat3DMat3D(double* a3fRots, tMat3DRef<const double> a3x3fRotVecs,
                      tMat3DRef<const double> a3x3fDeltaRot, bool bPreMultiply,
                      double* pfResultMat) {
  // Gauss-Newton search for the angles whose three-axis product matches a target. The axes are the
  // columns of a3x3fRotVecs. a3fRots holds the starting angles in degrees on entry and is updated
  // in place, so after a failing return it may hold a partly advanced set.
  const double* pdAxes = a3x3fRotVecs.p();
  const double* pdDelta = a3x3fDeltaRot.p();
  const double kTolerance = 0.0001;
  const int kLastPass = 50;
  double T[9];
  for (int nPass = 0; nPass <= kLastPass; ++nPass) {
    double R[9], aadD[3][9];
    vConv3Rot3Vec3DMat3D(a3fRots[0], a3fRots[1], a3fRots[2], pdAxes, pdAxes + 3, pdAxes + 6,
                         R, aadD[0], aadD[1], aadD[2]);
    // The target is fixed once, from the starting angles and the extra rotation. Later passes only
    // move R towards T; forming T again would apply the extra rotation repeatedly.
    if (nPass == 0) {
      if (bPreMultiply)
        vMulMat3DMat3D(pdDelta, R, T);
      else
        vMulMat3DMat3D(R, pdDelta, T);
    }
    // Normal equations over the nine matrix elements.
    double N[9], b[3];
    // b is J^T (T - R) and N is J^T J, where column j of J is the derivative by angle j. Solving N
    // delta = b gives the least-squares step in degrees.
    for (int j = 0; j < 3; ++j) {
      b[j] = 0.0;
      for (int e = 0; e < 9; ++e) b[j] += (T[e] - R[e]) * aadD[j][e];
      for (int k = 0; k < 3; ++k) {
        double d = 0.0;
        for (int e = 0; e < 9; ++e) d += aadD[j][e] * aadD[k][e];
        N[j + 3 * k] = d;
      }
    }
    // The normal matrix is a Gram matrix, so its determinant is at most the
    // product of its diagonal; a determinant that is negligible against that
    // product means two axes act alike (coincident axes) and no unique step
    // exists.
    double Ninv[9];
    const double dDet = fInvMat3D(N, Ninv);
    const double dScale = N[0] * N[4] * N[8];
    if (!(std::fabs(dDet) > 1e-12 * dScale)) return 1;
    double adDelta[3];
    vMulMat3DVec3D(Ninv, b, adDelta);
    if (!std::isfinite(adDelta[0]) || !std::isfinite(adDelta[1]) ||
        !std::isfinite(adDelta[2]))
      return 1;
    double dLargest = 0.0;
    for (int k = 0; k < 3; ++k) {
      a3fRots[k] += adDelta[k];
      if (std::fabs(adDelta[k]) > dLargest) dLargest = std::fabs(adDelta[k]);
    }
    // The step has already been added when this test ends the loop, so the angles include it. The
    // matrix returned is the target T, not the product rebuilt from the final angles.
    if (dLargest < kTolerance) {
      if (pfResultMat != nullptr)
        for (int n = 0; n < 9; ++n) pfResultMat[n] = T[n];
      return 0;
    }
  }
  return 1;
}

// --- z-y-x Euler angles -----------------------------------------------------

void vDeconvMat3D3XYZ(tMat3DRef<const double> fMatrix, double* pfRotX, double* pfRotY,
                      double* pfRotZ) {
  // Reads the angles from M = Rz Ry Rx, where element (2,0) is -sin(Y), (2,1) and (2,2) are cos(Y)
  // times the sine and cosine of X, and (1,0) and (0,0) are cos(Y) times those of Z. Rounding can
  // push sin(Y) just past 1, hence the clamp.
  const double* M = fMatrix.p();
  double dSinY = -dAt(M, 2, 0);
  if (dSinY > 1.0) dSinY = 1.0;
  if (dSinY < -1.0) dSinY = -1.0;
  // This is cos(Y)^2, so the special case starts where |cos(Y)| falls below 0.001, roughly 0.06
  // degrees from +-90.
  const double d = 1.0 - dSinY * dSinY;
  if (d < 1e-6) {
    // Y at +-90 degrees: only rotZ - sinY rotX is determined.
    double dRotZ = std::atan2(-dAt(M, 0, 1), dAt(M, 1, 1)) / kDeg;
    *pfRotY = (dSinY < 0.0) ? -90.0 : 90.0;
    // rotX is an input here: a value within one turn is kept and rotZ is adjusted to it, any other
    // becomes 0. With Y at 90, an incoming X of 30 and a measured difference of 20, Z is 50. The
    // caller must therefore set it before the call.
    if (*pfRotX >= -360.0 && *pfRotX <= 360.0)
      dRotZ += dSinY * *pfRotX;
    else
      *pfRotX = 0.0;
    *pfRotZ = dRotZ;
  } else {
    *pfRotX = std::atan2(dAt(M, 2, 1), dAt(M, 2, 2)) / kDeg;
    *pfRotY = std::atan2(dSinY, std::sqrt(d)) / kDeg;
    *pfRotZ = std::atan2(dAt(M, 1, 0), dAt(M, 0, 0)) / kDeg;
  }
}

void vDeconvMat3D3XYZ(tMat3DRef<const float> fMatrix, float* pfRotX, float* pfRotY,
                      float* pfRotZ) {
  double M[9];
  vConvert(9, fMatrix.p(), M);
  // The incoming X is passed through because the +-90 degree case reads it; Y and Z are outputs
  // only.
  double dX = *pfRotX, dY = 0.0, dZ = 0.0;
  vDeconvMat3D3XYZ(M, &dX, &dY, &dZ);
  *pfRotX = static_cast<float>(dX);
  *pfRotY = static_cast<float>(dY);
  *pfRotZ = static_cast<float>(dZ);
}
