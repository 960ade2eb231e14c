// Resolution range of a detector plate: an edge scan, and a coarse grid
// with a table of the chi coverage at each resolution.
#include <cmath>
#include <vector>

#include "Cdetector.h"
#include "pomrixvec.h"

namespace {

const double s_dPi = 3.141592653589793;
// One row per whole degree of chi, one column per resolution bin; with the width below, the table
// covers resolutions from 0 to 10.
const int s_nChiDegrees = 360;
const int s_nResoBins = 1000;
const double s_dBinWidth = 0.01;

}  // namespace

// Walks inward from each of the four edges and keeps the extreme resolutions met there. Resolution
// is a spacing, so the "min" limit is the largest number and the "max" limit the smallest. Both
// outputs are first set to a crossed range, 999.99 over 0, which is what a caller sees after the
// early return.
int Cdetector::nGetResolution(const float* fS0, float* pfResoMin, float* pfResoMax,
                              float* pfResoMaxEdge) {
  *pfResoMax = 999.99f;
  *pfResoMin = 0.0f;
  float a4fLargest[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  float a4fSmallest[4] = {999.99f, 999.99f, 999.99f, 999.99f};
  if (!m_poGoniometer || !m_poGoniometer->bIsAvailable()) return 1;
  // Overwrites the stored DD and DN with values for the current goniometer setting.
  nCalcGetDDDN(&m_a3x3fDD[0][0], m_a3fDN);

  const int nDim0 = m_a2nDim[0], nDim1 = m_a2nDim[1];
  for (int nEdge = 0; nEdge < 4; ++nEdge) {
    const bool bAlongFast = (nEdge < 2);  // edges 0 and 1 walk along the fast axis
    const int nLines = bAlongFast ? nDim1 : nDim0;
    const int nLength = bAlongFast ? nDim0 : nDim1;
    // Even edges start at pixel 0 and odd ones at the last pixel, so each pair covers opposite
    // sides.
    const bool bUp = (nEdge % 2 == 0);
    for (int nLine = 0; nLine < nLines; ++nLine) {
      for (int n = 0; n < nLength; ++n) {
        const int nPos = bUp ? n : nLength - 1 - n;
        const double dPx0 = bAlongFast ? nPos : nLine;
        const double dPx1 = bAlongFast ? nLine : nPos;
        const float fReso = static_cast<float>(fCalcGetResolution(dPx0, dPx1, fS0));
        if (fReso > 0.0f) {
          if (fReso > a4fLargest[nEdge]) a4fLargest[nEdge] = fReso;
          if (fReso < a4fSmallest[nEdge]) a4fSmallest[nEdge] = fReso;
        }
        // A negative value means the pixel is off the plate, so the walk goes on inward. The first
        // other value ends the line, even a zero, which is not recorded.
        if (!(fReso < 0.0f)) break;
      }
    }
  }

  float a3fMinusS0[3];
  vMulVec3DScalar(fS0, -1.0f, a3fMinusS0);
  float fX, fY, fP0, fP1;
  const bool bBeamOnPlate = (nCalcDetCoords(a3fMinusS0, fS0, &fX, &fY, &fP0, &fP1) == 0);

  // The overall limits take the extremes over the edges, while the edge limit takes the smallest
  // of the four per-edge largest values. An edge with no recorded pixel contributes 0 to it.
  float fMin = a4fLargest[0], fMax = a4fSmallest[0], fMaxEdge = a4fLargest[0];
  for (int i = 1; i < 4; ++i) {
    if (a4fLargest[i] > fMin) fMin = a4fLargest[i];
    if (a4fSmallest[i] < fMax) fMax = a4fSmallest[i];
    if (a4fLargest[i] < fMaxEdge) fMaxEdge = a4fLargest[i];
  }
  *pfResoMin = bBeamOnPlate ? 999.99f : fMin;
  *pfResoMax = fMax;
  if (pfResoMaxEdge) *pfResoMaxEdge = fMaxEdge;
  return (*pfResoMax <= *pfResoMin) ? 0 : 1;
}

// Marks which chi degrees the plate covers in each resolution bin, one square cell of nStep pixels
// at a time, then takes the outermost bins whose coverage reaches a fraction of the average.
// Failure returns 1 before the coverage array is written.
int Cdetector::nGetResolution(const float* fS0, int nBorder, int nStep, float fMinFraction,
                              float* pfResoMin, float* pfResoMax, int nChiTestArraySize,
                              double* pfResolutions, double* pfChiCoverageArray) {
  // Marks are 0 or 1, so a degree reached by several overlapping cells still counts once.
  std::vector<unsigned char> vecMarks(static_cast<size_t>(s_nChiDegrees) * s_nResoBins, 0);
  *pfResoMax = 999.99f;
  *pfResoMin = 0.0f;
  nCalcGetDDDN(&m_a3x3fDD[0][0], m_a3fDN);
  // A step that does not advance would never end the walk.
  if (nStep <= 0) return 1;

  const int nDim0 = m_a2nDim[0], nDim1 = m_a2nDim[1];
  // The second condition keeps the cell's far corner on an existing pixel.
  for (int nX = nBorder; nX < nDim0 - nBorder && nX + nStep < nDim0; nX += nStep) {
    for (int nY = nBorder; nY < nDim1 - nBorder && nY + nStep < nDim1; nY += nStep) {
      const int a4x2nCorner[4][2] = {
          {nX, nY}, {nX, nY + nStep}, {nX + nStep, nY}, {nX + nStep, nY + nStep}};
      if (m_poNonunf) {
        bool bBad = false;
        // Only the corners are tested; a bad pixel inside the cell does not exclude it.
        for (const auto& a2n : a4x2nCorner) bBad = bBad || m_poNonunf->bPixelIsBad(a2n[0], a2n[1]);
        if (bBad) continue;
      }
      double dR1 = 0.0, dR2 = 0.0, dC1 = 0.0, dC2 = 0.0;
      bool bUsable = true;
      for (int k = 0; k < 4; ++k) {
        double dChi = 0.0;
        const double dReso =
            fCalcGetResolution(a4x2nCorner[k][0], a4x2nCorner[k][1], fS0, nullptr, &dChi);
        // A corner off the plate leaves chi undefined: the cell is skipped.
        if (dReso < 0.0) {
          bUsable = false;
          break;
        }
        if (k == 0 || dReso < dR1) dR1 = dReso;
        if (k == 0 || dReso > dR2) dR2 = dReso;
        if (k == 0 || dChi < dC1) dC1 = dChi;
        if (k == 0 || dChi > dC2) dC2 = dChi;
      }
      if (!bUsable) continue;
      double dLow = dC1, dHigh = dC2;
      if (dC2 - dC1 > s_dPi) {
        dLow = dC2;
        dHigh = dC1 + 2.0 * s_dPi;
      }
      // Rounds outward to whole degrees, so chi from 10.2 to 11.5 degrees marks rows 10, 11 and
      // 12. The limits below keep the row index inside the table.
      int nDeg0 = static_cast<int>(std::floor(dLow * 180.0 / s_dPi));
      int nDeg1 = static_cast<int>(std::ceil(dHigh * 180.0 / s_dPi));
      if (nDeg0 < 0) nDeg0 = 0;
      if (nDeg1 > s_nChiDegrees - 1) nDeg1 = s_nChiDegrees - 1;
      const double dBin0 = dR1 / s_dBinWidth, dBin1 = dR2 / s_dBinWidth;
      // Comparing before the cast avoids converting a value too large for an int. A cell starting
      // at resolution 10 or beyond gets first bin 1000, past the highest last bin of 999, so it
      // marks nothing. A resolution of 1.234 falls in bin 123.
      int nBin0 = (dBin0 < s_nResoBins) ? static_cast<int>(dBin0) : s_nResoBins;
      int nBin1 = (dBin1 < s_nResoBins) ? static_cast<int>(dBin1) : s_nResoBins - 1;
      if (nBin0 < 0) nBin0 = 0;
      if (nBin1 > s_nResoBins - 1) nBin1 = s_nResoBins - 1;
      for (int nDeg = nDeg0; nDeg <= nDeg1; ++nDeg)
        for (int nBin = nBin0; nBin <= nBin1; ++nBin)
          vecMarks[static_cast<size_t>(nDeg) * s_nResoBins + nBin] = 1;
    }
  }

  std::vector<double> vecCount(s_nResoBins, 0.0);
  double dSum = 0.0;
  int nNonZero = 0;
  for (int nBin = 0; nBin < s_nResoBins; ++nBin) {
    int nCount = 0;
    for (int nDeg = 0; nDeg < s_nChiDegrees; ++nDeg)
      nCount += vecMarks[static_cast<size_t>(nDeg) * s_nResoBins + nBin];
    vecCount[nBin] = nCount;
    if (nCount > 0) {
      dSum += nCount;
      ++nNonZero;
    }
  }
  // No usable cell marks nothing: there is no range to report.
  if (nNonZero == 0) return 1;
  // The average runs over non-empty bins only. Counts of 360, 360 and 90 average 270; with a
  // fraction of 0.5 the threshold is 135 and the bin with 90 fails.
  const double dThreshold = dSum / nNonZero * fMinFraction;

  int nFirst = -1;
  for (int nBin = 0; nBin < s_nResoBins && nFirst < 0; ++nBin)
    if (vecCount[nBin] >= dThreshold) nFirst = nBin;
  // Reached when the fraction is so high that no bin meets the threshold.
  if (nFirst < 0) return 1;
  *pfResoMax = static_cast<float>(nFirst * s_dBinWidth);
  int nLast = -1;
  for (int nBin = s_nResoBins - 1; nBin >= 0 && nLast < 0; --nBin)
    if (vecCount[nBin] >= dThreshold) nLast = nBin;
  // Also refuses the case where bin 0 alone qualifies, which would give a lower limit of zero.
  if (nLast <= 0) return 1;
  *pfResoMin = static_cast<float>(nLast * s_dBinWidth);

  // Reports coverage as a count of degrees, interpolated between neighbouring bins. A resolution
  // of 1.234 gives 123.4, so counts of 100 in bin 123 and 200 in bin 124 yield 140.
  for (int i = 0; i < nChiTestArraySize && pfResolutions && pfChiCoverageArray; ++i) {
    const double dV = pfResolutions[i] / s_dBinWidth;
    double dFloor = std::floor(dV), dCeil = std::ceil(dV);
    auto nClamp = [](double d) {
      return d < 0.0 ? 0 : (d > s_nResoBins - 1 ? s_nResoBins - 1 : static_cast<int>(d));
    };
    // Positions outside the table take the count of the nearest end bin.
    const int nLo = nClamp(dFloor), nHi = nClamp(dCeil);
    if (nLo == nHi)
      pfChiCoverageArray[i] = vecCount[nLo];
    else
      pfChiCoverageArray[i] = vecCount[nLo] + (dV - dFloor) * (vecCount[nHi] - vecCount[nLo]);
  }

  float a3fZero[3] = {0.0f, 0.0f, 0.0f};
  float fX, fY, fP0, fP1;
  // Success here replaces the low-resolution limit found from the table, leaving the range open at
  // that end.
  if (nCalcDetCoords(a3fZero, fS0, &fX, &fY, &fP0, &fP1) == 0) *pfResoMin = 999.99f;
  return 0;
}
