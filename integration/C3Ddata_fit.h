// Small solvers and ellipse helpers used inside the shoebox analysis and the
// detector peak-area profile: normal equations solved by Gaussian
// elimination with partial pivoting, and the quadratic-form description of
// 2D ellipses (q(p) = p'Ap + b'p + c, A column-major, inside when q <= 1).
//
// Internal to the integration code; every function is inline so that each
// source file that includes this header shares one definition.
#pragma once

#include <cmath>
#include <utility>

namespace c3dfit {

// Solves the n x n system M x = r (M column-major, both overwritten).
// False when a pivot is negligible against the largest element of M.
inline bool bSolve(int n, double* pdM, double* pdR, double* pdX) {
  double dScale = 0.0;
  for (int i = 0; i < n * n; i++) dScale = std::fmax(dScale, std::fabs(pdM[i]));
  if (!(dScale > 0.0)) return false;
  for (int k = 0; k < n; k++) {
    int nPiv = k;
    for (int i = k + 1; i < n; i++)
      if (std::fabs(pdM[i + n * k]) > std::fabs(pdM[nPiv + n * k])) nPiv = i;
    if (!(std::fabs(pdM[nPiv + n * k]) > 1e-12 * dScale)) return false;
    if (nPiv != k) {
      for (int j = 0; j < n; j++) std::swap(pdM[k + n * j], pdM[nPiv + n * j]);
      std::swap(pdR[k], pdR[nPiv]);
    }
    for (int i = k + 1; i < n; i++) {
      double dF = pdM[i + n * k] / pdM[k + n * k];
      if (dF == 0.0) continue;
      for (int j = k; j < n; j++) pdM[i + n * j] -= dF * pdM[k + n * j];
      pdR[i] -= dF * pdR[k];
    }
  }
  for (int k = n - 1; k >= 0; k--) {
    double dSum = pdR[k];
    for (int j = k + 1; j < n; j++) dSum -= pdM[k + n * j] * pdX[j];
    pdX[k] = dSum / pdM[k + n * k];
    if (!std::isfinite(pdX[k])) return false;
  }
  return true;
}

// Normal equations of a least-squares fit with N basis functions.
template <int N>
struct CNormal {
  double m_adM[N * N] = {};
  double m_adR[N] = {};
  int m_nCount = 0;
  void vAdd(const double* pdPhi, double dValue, double dWeight) {
    for (int i = 0; i < N; i++) {
      m_adR[i] += dWeight * pdPhi[i] * dValue;
      for (int j = 0; j < N; j++) m_adM[i + N * j] += dWeight * pdPhi[i] * pdPhi[j];
    }
    m_nCount++;
  }
  bool bSolve(double* pdX) const {
    double adM[N * N], adR[N];
    for (int i = 0; i < N * N; i++) adM[i] = m_adM[i];
    for (int i = 0; i < N; i++) adR[i] = m_adR[i];
    return c3dfit::bSolve(N, adM, adR, pdX);
  }
};

// Background plane a (x / ext0) + b (y / ext1) + c.
struct CPlaneFit {
  CNormal<3> m_oN;
  double m_dExt0, m_dExt1;
  CPlaneFit(int nExt0, int nExt1) : m_dExt0(nExt0), m_dExt1(nExt1) {}
  void vAdd(int nX, int nY, double dValue) {
    double adPhi[3] = {nX / m_dExt0, nY / m_dExt1, 1.0};
    m_oN.vAdd(adPhi, dValue, 1.0);
  }
  bool bSolve(double* pdPlane) const { return m_oN.bSolve(pdPlane); }
};

// Fit of q(p) = p'Ap + b'p + c to observations q(p) = value.  The two
// off-diagonal elements of A enter the form only through their sum, so A is
// solved symmetric.
struct CQuadraticFit {
  CNormal<6> m_oN;
  void vAdd(double dX, double dY, double dValue, double dSigma) {
    double adPhi[6] = {dX * dX, dX * dY, dY * dY, dX, dY, 1.0};
    m_oN.vAdd(adPhi, dValue, 1.0 / (dSigma * dSigma));
  }
  bool bSolve(double* pdA, double* pdB, double* pdC) const {
    double adX[6];
    if (!m_oN.bSolve(adX)) return false;
    pdA[0] = adX[0];
    pdA[1] = pdA[2] = adX[1] / 2.0;
    pdA[3] = adX[2];
    pdB[0] = adX[3];
    pdB[1] = adX[4];
    *pdC = adX[5];
    return true;
  }
};

// q at the offset (x, y).
inline double dEvalEllipse(double dX, double dY, const double* pdA, const double* pdB, double dC) {
  return pdA[0] * dX * dX + (pdA[1] + pdA[2]) * dX * dY + pdA[3] * dY * dY + pdB[0] * dX +
         pdB[1] * dY + dC;
}

// Re-expresses b and c for a new reference point (A unchanged): with
// d = from - to, c becomes c - d'b + d'Ad and b becomes b - 2 M d, M being A
// with its element A[2] in both off-diagonal places.
template <class T>
inline void vConvertRelative(const T* pA, T* pB, T* pC, double dFrom0, double dFrom1,
                             double dTo0, double dTo1) {
  double d0 = dFrom0 - dTo0, d1 = dFrom1 - dTo1;
  double a0 = pA[0], a1 = pA[1], a2 = pA[2], a3 = pA[3];
  double b0 = pB[0], b1 = pB[1];
  double dAd = a0 * d0 * d0 + (a1 + a2) * d0 * d1 + a3 * d1 * d1;
  *pC = static_cast<T>(*pC - (d0 * b0 + d1 * b1) + dAd);
  pB[0] = static_cast<T>(b0 - 2.0 * (a0 * d0 + a2 * d1));
  pB[1] = static_cast<T>(b1 - 2.0 * (a2 * d0 + a3 * d1));
}

// Centre offset, semi-axes (major first) and tilt of the major axis in
// degrees [0, 360) of an ellipse; false when the coefficients describe none.
inline bool bEllipseAxes(const double* pdA, const double* pdB, double dC, double* pdCentre,
                         double* pdAxes, double* pdTilt) {
  double a00 = pdA[0], a11 = pdA[3], a01 = (pdA[1] + pdA[2]) / 2.0;
  double dDet = a00 * a11 - a01 * a01;
  if (dDet == 0.0 || !std::isfinite(dDet)) return false;
  // s = A^-1 b / 2.
  double s0 = (a11 * pdB[0] - a01 * pdB[1]) / dDet / 2.0;
  double s1 = (-a01 * pdB[0] + a00 * pdB[1]) / dDet / 2.0;
  double dC0 = dC - (s0 * pdB[0] + s1 * pdB[1]) +
               (a00 * s0 * s0 + 2.0 * a01 * s0 * s1 + a11 * s1 * s1);
  if (!(dC0 < 1.0)) return false;
  double dF = 1.0 / (1.0 - dC0);
  double m00 = a00 * dF, m11 = a11 * dF, m01 = a01 * dF;
  double dMean = (m00 + m11) / 2.0;
  double dRoot = std::sqrt(((m00 - m11) / 2.0) * ((m00 - m11) / 2.0) + m01 * m01);
  double dLow = dMean - dRoot, dHigh = dMean + dRoot;  // major axis: the smaller value
  if (!(dLow > 0.0) || !(dHigh > 0.0)) return false;
  double ex, ey;
  if (m01 == 0.0) {
    if (m00 <= m11) {
      ex = 1.0;
      ey = 0.0;
    } else {
      ex = 0.0;
      ey = 1.0;
    }
  } else {
    ex = m01;
    ey = dLow - m00;
    double dLen = std::sqrt(ex * ex + ey * ey);
    ex /= dLen;
    ey /= dLen;
  }
  pdCentre[0] = 0.0 - s0;  // (no negative zero)
  pdCentre[1] = 0.0 - s1;
  pdAxes[0] = 1.0 / std::sqrt(dLow);
  pdAxes[1] = 1.0 / std::sqrt(dHigh);
  double dAngle = std::acos(std::fmax(-1.0, std::fmin(1.0, ex))) * 45.0 / std::atan(1.0);
  if (ey < 0.0) dAngle = 360.0 - dAngle;
  if (dAngle >= 360.0) dAngle -= 360.0;
  *pdTilt = dAngle;
  return true;
}

}  // namespace c3dfit
