// Detector refinement parameters: the standard form (the goniometer's own
// datum values) and the modified form (three angles and the rotated
// translation in laboratory coordinates), with the derivatives of DD.
// Also the split of a spot shift into neighbouring whole pixels.
#include <cmath>

#include "Cdetector.h"
#include "pomrixint.h"
#include "pomrixvec.h"

namespace {

// The order is fixed throughout: indices 0 to 2 are angles, 3 to 5 are translation.
const int s_nNumParams = 6;

// An empty range passes, even nStart 6 with nCount 0; 4 with 3 is refused because it would reach
// index 6.
bool bRangeOK(int nStart, int nCount) {
  return nStart >= 0 && nCount >= 0 && nStart + nCount <= s_nNumParams;
}

}  // namespace

// Output is indexed by parameter number, not from nStart: a call with nStart 3 writes elements 3
// to 5 and leaves 0 to 2 untouched, so the caller's array must reach that far.
int Cdetector::nGetStandardDetectorParams(double* a6fParams, int nStart, int nCount) {
  if (!m_poGoniometer || !bRangeOK(nStart, nCount)) return 1;
  double a6dDatum[s_nNumParams] = {0, 0, 0, 0, 0, 0};
  m_poGoniometer->nGetDatum(s_nNumParams, a6dDatum);
  for (int i = nStart; i < nStart + nCount; ++i) a6fParams[i] = a6dDatum[i];
  return 0;
}

// All six datum values are read first and written back together, so those outside the range keep
// their current values.
int Cdetector::nSetStandardDetectorParams(double* a6fParams, int nStart, int nCount) {
  if (!m_poGoniometer || !bRangeOK(nStart, nCount)) return 1;
  float a6fDatum[s_nNumParams] = {0, 0, 0, 0, 0, 0};
  m_poGoniometer->nGetDatum(s_nNumParams, a6fDatum);
  for (int i = nStart; i < nStart + nCount; ++i) a6fDatum[i] = static_cast<float>(a6fParams[i]);
  return m_poGoniometer->nSetDatum(s_nNumParams, a6fDatum);
}

int Cdetector::nGetModifiedDetectorParams(double* a6fParams, int nStart, int nCount) {
  if (!m_poGoniometer || !bRangeOK(nStart, nCount)) return 1;
  double a6dParams[s_nNumParams] = {0, 0, 0, 0, 0, 0};
  m_poGoniometer->nGetDatum(s_nNumParams, a6dParams);
  double a9dDD[9], a3dDN[3];
  if (nCalcGetDDDN(a9dDD, a3dDN) != 0) return 1;
  // DD is column-major, so elements 6 to 8 are its third column, the rotated translation. It
  // replaces the goniometer's own values read above.
  for (int i = 0; i < 3; ++i) a6dParams[3 + i] = a9dDD[6 + i];
  for (int i = nStart; i < nStart + nCount; ++i) a6fParams[i] = a6dParams[i];
  return 0;
}

// Completes the requested range with the current modified values, then converts the laboratory
// translation back to the goniometer's frame. Changing only an angle therefore keeps the
// laboratory translation and alters the goniometer's own one.
int Cdetector::nSetModifiedDetectorParams(double* a6fParams, int nStart, int nCount) {
  double a6dParams[s_nNumParams];
  if (nGetModifiedDetectorParams(a6dParams, 0, s_nNumParams) != 0 ||
      !bRangeOK(nStart, nCount))
    return 1;
  for (int i = nStart; i < nStart + nCount; ++i) a6dParams[i] = a6fParams[i];
  float a3fAngles[3];
  for (int i = 0; i < 3; ++i) a3fAngles[i] = static_cast<float>(a6dParams[i]);
  // The angles must be stored before the rotation is computed, since the translation has to be
  // undone with the new rotation, not the old one.
  m_poGoniometer->nSetDatum(3, a3fAngles);
  double a9dRot[9];
  if (nCalcDDDNRotMat(a9dRot) != 0) return 1;
  // The transpose of a rotation is its inverse, so this turns T = R t into t = R^T T.
  vTranMat3D(a9dRot);
  double a3dT[3];
  vMulMat3DVec3D(a9dRot, &a6dParams[3], a3dT);
  float a3fT[3];
  vCopyVec3D(a3dT, a3fT);
  m_poGoniometer->nSetTransVector(3, a3fT);
  return 0;
}

// Uses DD = R M, where the columns of M are the fast vector, slow vector and unrotated
// translation. An angle changes only R, giving dR M; a translation parameter changes only M,
// giving R dM. Results are indexed by parameter, column, then component.
int Cdetector::nCalcGetDDDNDerivStandard(double (*a6x3x3fDeriv)[3][3]) {
  if (!m_poGoniometer) return 1;
  float a3fT[3] = {0.0f, 0.0f, 0.0f};
  m_poGoniometer->nCalcGetTransVector(a3fT);
  double a9dR[9], a9dD0[9], a9dD1[9], a9dD2[9];
  if (nCalcDDDNRotMat(a9dR, a9dD0, a9dD1, a9dD2) != 0) return 1;
  double a3x3dM[3][3];
  vCopyVec3D(m_a2x3fVector[0], a3x3dM[0]);
  vCopyVec3D(m_a2x3fVector[1], a3x3dM[1]);
  vCopyVec3D(a3fT, a3x3dM[2]);
  const double* apdDeriv[3] = {a9dD0, a9dD1, a9dD2};
  for (int k = 0; k < 3; ++k) vMulMat3DMat3D(apdDeriv[k], a3x3dM, a6x3x3fDeriv[k]);
  for (int k = 3; k < 6; ++k) {
    // Only the translation column depends on these parameters, so the two pixel vector columns of
    // dM stay zero.
    double a3x3dMp[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    m_poGoniometer->nCalcGetTransVectorDeriv(k - 3, a3x3dMp[2]);
    vMulMat3DMat3D(a9dR, a3x3dMp, a6x3x3fDeriv[k]);
  }
  return 0;
}

int Cdetector::nCalcGetDDDNDerivModified(double (*a6x3x3fDeriv)[3][3]) {
  if (nCalcGetDDDNDerivStandard(a6x3x3fDeriv) != 0) return 1;
  // In the modified form the rotated translation is a parameter of its own, so turning an angle no
  // longer moves it. The pixel vector columns keep their standard derivatives.
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 3; ++i) a6x3x3fDeriv[k][2][i] = 0.0;
  for (int k = 3; k < 6; ++k) {
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < 3; ++i) a6x3x3fDeriv[k][j][i] = 0.0;
    // For example, k = 4 sets component 1 of the translation column to 1.
    a6x3x3fDeriv[k][2][k - 3] = 1.0;
  }
  return 0;
}

int Cdetector::nCalcPixelShiftBin(double* a2fKa1, double* a2fKa2,
                                  double (*a3x2x2fShiftBin)[2][2],
                                  int (*a3x2x2nShiftBin)[2][2], int (*a3x2nShiftBin)[2]) {
  for (int k = 0; k < 3; ++k) {
    for (int d = 0; d < 2; ++d) {
      // The difference is split from the unrounded shifts: 0.4 and 0.6 round to pixels 0 and 1,
      // yet their difference of 0.2 rounds to 0.
      const double dV = (k == 0) ? a2fKa1[d] : (k == 1) ? a2fKa2[d] : a2fKa2[d] - a2fKa1[d];
      const double dLo = std::floor(dV);
      // A shift of a degenerate geometry may be huge or NaN: the bins stay
      // ints (the upper one too).
      int nLo = nTruncToInt(dLo);
      if (nLo == INT_MAX) --nLo;
      a3x2x2nShiftBin[k][d][0] = nLo;
      a3x2x2nShiftBin[k][d][1] = nLo + 1;
      // Each weight is the distance to the opposite bin, so the nearer pixel gets more. A shift of
      // 2.3 gives 0.7 to pixel 2 and 0.3 to pixel 3; -1.25 gives 0.25 to -2 and 0.75 to -1.
      const float fW0 = static_cast<float>(std::fabs(dV - (dLo + 1.0)));
      const float fW1 = static_cast<float>(std::fabs(dV - dLo));
      a3x2x2fShiftBin[k][d][0] = fW0;
      a3x2x2fShiftBin[k][d][1] = fW1;
      // Picks the bin with the larger weight; a tie goes up, so 2.5 becomes 3.
      a3x2nShiftBin[k][d] = (fW0 <= fW1) ? nLo + 1 : nLo;
    }
  }
  return 0;
}
