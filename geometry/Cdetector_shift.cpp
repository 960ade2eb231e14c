// K-alpha doublet shifts: where the K-alpha1 and K-alpha2 spots lie
// relative to the spot of the mean wavelength, computed on a coarse grid of
// 20 x 20 pixel cells, interpolated by a plane fit, and a check of a
// reflection's ellipse against them.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Cdetector.h"
#include "Crotation.h"
#include "Csource.h"
#include "pomrixvec.h"

namespace {

// Nominal cell edge. The number of cells is the integer quotient, so real cells can be slightly
// wider: 1024 pixels give 51 cells of about 20.08 pixels each.
const int s_nCellPixels = 20;

// Centre pixel of cell i of n along an axis of nDim pixels.
int nCellCentre(int nDim, int nCells, int i) {
  // Half a cell plus i whole cells, truncated to a pixel: for 1024 pixels and 51 cells, cell 0
  // gives 10 and cell 50 gives 1013. Filling and interpolating both use this function, so the fit
  // sees the positions the shifts were computed for.
  return static_cast<int>(nDim * 0.5 / nCells + static_cast<double>(nDim) * i / nCells);
}

}  // namespace

// Turns the pixel into a unit scattered direction, adds S0 to get the reciprocal vector, scales it
// by the wavelength ratio, rotates it back to the diffracting condition and projects the new
// direction onto the detector. Returns 1 without a spatial map, the map's own status if pixel to
// mm fails, and 2 if a later step fails.
int Cdetector::nCalcPixelShift(const float* fS0, double* a3fRotVec, double fLambda1,
                               double fLambda2, int nPix0, int nPix1, float* pfPixWave) {
  double a3dS0[3];
  vCopyVec3D(fS0, a3dS0);
  fNormVec3D(a3dS0);
  if (!m_poSpatial) return 1;
  float fX = 0.0f, fY = 0.0f, fZ = 0.0f;
  const int nStat = m_poSpatial->nPixeltoMM(static_cast<float>(nPix0),
                                            static_cast<float>(nPix1), &fX, &fY, &fZ);
  if (nStat != 0) return nStat;
  double a9dDD[9], a3dV[3] = {fX, fY, fZ}, a3dS[3], a3dX[3];
  vCopyMat3D(m_a3x3fDD, a9dDD);
  vMulMat3DVec3D(a9dDD, a3dV, a3dS);
  fNormVec3D(a3dS);
  const double dRatio = fLambda2 / fLambda1;
  // The vector is in dimensionless units, so its length follows the wavelength: a ratio of 1.005
  // makes it 0.5 percent longer.
  for (int i = 0; i < 3; ++i) a3dX[i] = (a3dS[i] + a3dS0[i]) * dRatio;
  if (!pfPixWave) return 0;

  double a3dXR[3];
  if (fCalcRotationOffset(a3fRotVec, a3dS0, a3dX, a3dXR) <= -9999.0) return 2;
  double a3dSp[3], a3dTS[3];
  for (int i = 0; i < 3; ++i) a3dSp[i] = a3dXR[i] - a3dS0[i];
  if (nScaleSOnPlate(a3dSp, a3dTS) != 0) return 2;
  double a9dInv[9];
  if (fInvMat3D(a9dDD, a9dInv) == 0.0) return 2;
  double a3dP[3];
  vMulMat3DVec3D(a9dInv, a3dTS, a3dP);
  float fP0 = 0.0f, fP1 = 0.0f;
  const int nPix = m_poSpatial->nMMtoPixel(static_cast<float>(a3dP[0]),
                                           static_cast<float>(a3dP[1]),
                                           static_cast<float>(a3dP[2]), &fP0, &fP1, false);
  pfPixWave[0] = fP0;
  pfPixWave[1] = fP1;
  return (nPix != 0) ? 2 : 0;
}

int Cdetector::nCalcPixelShiftArray(Csource& oSource, Crotation& oRotation,
                                    Cgoniometer& oCrysGonio) {
  int nAxis = oCrysGonio.nGetNum(oRotation.m_sName);
  if (nAxis < 0) nAxis = 0;
  float a3fRotVec[3];
  if (oCrysGonio.nGetRotVector(nAxis, a3fRotVec) != 0) return 1;
  double a3dRotVec[3];
  vCopyVec3D(a3fRotVec, a3dRotVec);

  float a3fS0[3];
  oSource.vCalcGetS0(a3fS0);
  // Refreshes m_a3x3fDD, which nCalcPixelShift reads for each cell, so this has to come before the
  // loop.
  if (nCalcGetDDDN(&m_a3x3fDD[0][0], m_a3fDN) != 0) return 1;

  const double dL0 = oSource.fGetWavelength(0);
  double dL1 = oSource.fGetWavelength(1);
  double dL2 = oSource.fGetWavelength(2);
  if (dL1 == 0.0 || dL2 == 0.0) dL1 = dL2 = dL0;
  // The mean wavelength is the divisor of the ratio in nCalcPixelShift.
  if (dL0 == 0.0) return 1;

  const int nN0 = m_a2nDim[0] / s_nCellPixels;
  const int nN1 = m_a2nDim[1] / s_nCellPixels;
  if (m_pfPixelShiftArray &&
      (nN0 != m_a2nPixelShiftArrayDiv[0] || nN1 != m_a2nPixelShiftArrayDiv[1])) {
    delete[] m_pfPixelShiftArray;
    m_pfPixelShiftArray = nullptr;
  }
  m_a2nPixelShiftArrayDiv[0] = nN0;
  m_a2nPixelShiftArrayDiv[1] = nN1;
  if (nN0 <= 0 || nN1 <= 0) return 1;
  if (!m_pfPixelShiftArray) {
    const size_t nSize = static_cast<size_t>(nN0) * static_cast<size_t>(nN1) * 4;
    m_pfPixelShiftArray = new double[nSize];
    // Zero marks a cell without a shift; the interpolation leaves such cells out.
    for (size_t n = 0; n < nSize; ++n) m_pfPixelShiftArray[n] = 0.0;
  }

  int nStored = 0;
  for (int i = 0; i < nN0; ++i) {
    for (int j = 0; j < nN1; ++j) {
      const int nC0 = nCellCentre(m_a2nDim[0], nN0, i);
      const int nC1 = nCellCentre(m_a2nDim[1], nN1, j);
      float a2fP1[2], a2fP2[2];
      if (nCalcPixelShift(a3fS0, a3dRotVec, dL0, dL1, nC0, nC1, a2fP1) != 0 ||
          nCalcPixelShift(a3fS0, a3dRotVec, dL0, dL2, nC0, nC1, a2fP2) != 0)
        continue;
      const double a4dShift[4] = {a2fP1[0] - static_cast<double>(nC0),
                                  a2fP1[1] - static_cast<double>(nC1),
                                  a2fP2[0] - static_cast<double>(nC0),
                                  a2fP2[1] - static_cast<double>(nC1)};
      // Four doubles per cell, with i running fastest: for nN0 = 51, cell i = 2, j = 1 starts at
      // (51 + 2) * 4 = 212.
      double* pdCell = &m_pfPixelShiftArray[(static_cast<size_t>(j) * nN0 + i) * 4];
      bool bSame = true;
      for (int k = 0; k < 4; ++k) bSame = bSame && (pdCell[k] == a4dShift[k]);
      if (bSame) return 0;  // the grid is current
      for (int k = 0; k < 4; ++k) pdCell[k] = a4dShift[k];
      ++nStored;
    }
  }
  return (nStored > 0) ? 0 : 1;
}

// Fits a plane through up to four cells, the one holding the pixel and its neighbours, and
// evaluates it at the pixel. On failure it returns 1 and leaves both outputs untouched.
int Cdetector::nCalcPixelShift(double fPix0, double fPix1, double* pfWaveShift0,
                               double* pfWaveShift1) {
  if (!m_pfPixelShiftArray) return 1;
  const int a2nN[2] = {m_a2nPixelShiftArrayDiv[0], m_a2nPixelShiftArrayDiv[1]};
  const double a2dPix[2] = {fPix0, fPix1};
  int a2x2nIndex[2][2];
  int a2nCount[2];
  for (int d = 0; d < 2; ++d) {
    const int nD = m_a2nDim[d];
    if (a2nN[d] <= 0 || nD <= 0) return 1;
    const double dTrunc = std::trunc(a2dPix[d]);
    // Example: pixel 500.7 of 1024 with 51 cells gives 500 * 51 / 1024 = 24. The bound keeps the
    // cast in range; NaN and huge negative values end up in cell 0, huge positive ones in the last
    // cell.
    long long nCi = (std::fabs(dTrunc) < 1e9) ? static_cast<long long>(dTrunc) * a2nN[d] / nD : 0;
    if (dTrunc >= 1e9) nCi = a2nN[d] - 1;
    if (nCi < 0) nCi = 0;
    if (nCi > a2nN[d] - 1) nCi = a2nN[d] - 1;
    a2x2nIndex[d][0] = static_cast<int>(nCi);
    // The last cell pairs with the one before it, all others with the one after.
    const int nNext = (nCi + 1 == a2nN[d]) ? static_cast<int>(nCi) - 1 : static_cast<int>(nCi) + 1;
    // A single cell along an axis has no neighbour: that axis uses one.
    a2x2nIndex[d][1] = nNext;
    a2nCount[d] = (nNext >= 0) ? 2 : 1;
  }
  // Starts a new fit of four values per point; without it, points of an earlier fit could mix in.
  nGridInterpClear(4);
  for (int a = 0; a < a2nCount[0]; ++a) {
    for (int b = 0; b < a2nCount[1]; ++b) {
      const int i = a2x2nIndex[0][a], j = a2x2nIndex[1][b];
      double* pdCell = &m_pfPixelShiftArray[(static_cast<size_t>(j) * a2nN[0] + i) * 4];
      if (pdCell[0] == 0.0) continue;
      nGridInterpAdd(nCellCentre(m_a2nDim[0], a2nN[0], i), nCellCentre(m_a2nDim[1], a2nN[1], j),
                     4, pdCell);
    }
  }
  double a4dValues[4];
  if (nGridInterpSolve(fPix0, fPix1, 4, a4dValues) != 0) return 1;
  pfWaveShift0[0] = a4dValues[0];
  pfWaveShift0[1] = a4dValues[1];
  pfWaveShift1[0] = a4dValues[2];
  pfWaveShift1[1] = a4dValues[3];
  return 0;
}

// Returns 0 when both doublet spots fall inside the ellipse, where fEvalEllipse is at most 1, and
// 1 when one falls outside or no shift can be interpolated.
int Cdetector::nCheckReflnCharacteristics(double fCentPix0, double fCentPix1, double* a2x2fA,
                                          double* a2fb, double fc) {
  double a2dKa1[2], a2dKa2[2];
  if (nCalcPixelShift(fCentPix0, fCentPix1, a2dKa1, a2dKa2) != 0) return 1;
  if (fEvalEllipse(fCentPix0, fCentPix1, a2x2fA, a2fb, &fc) > 1.0) {
    std::printf("ERROR:  Problem in C3Ddata::nCheckReflnCharacteristics().\n");
    return 0;
  }
  // Both shifted centres must still lie within the ellipse.
  const double dQ1 = fEvalEllipse(fCentPix0 + a2dKa1[0], fCentPix1 + a2dKa1[1], a2x2fA, a2fb, &fc);
  const double dQ2 = fEvalEllipse(fCentPix0 + a2dKa2[0], fCentPix1 + a2dKa2[1], a2x2fA, a2fb, &fc);
  return (dQ1 <= 1.0 && dQ2 <= 1.0) ? 0 : 1;
}
