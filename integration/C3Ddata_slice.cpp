// Steps of the shoebox analysis that work on one slice: background plane and
// pixel classes, the centroid track, the centroid slice, the contiguous peak
// region, the peak ellipse and its mask, the shape check, and the readers
// and printers of the mask.

#include <cmath>
#include <cstdio>
#include <cstring>

#include "C3Ddata.h"
#include "C3Ddata_fit.h"
#include "Cimage.h"
#include "Crefln.h"

namespace {

// Central region of a slice: |x - ext0/2| < ext0/4 and |y - ext1/2| < ext1/4.
inline bool bCentral(int nX, int nY, int nExt0, int nExt1) {
  // With an extent of 20 this accepts 6 to 14. An extent below 4 makes the quarter zero, so no
  // pixel qualifies.
  return std::abs(nX - nExt0 / 2) < nExt0 / 4 && std::abs(nY - nExt1 / 2) < nExt1 / 4;
}

inline double dPlaneAt(const double* pdPlane, int nX, int nY, int nExt0, int nExt1) {
  // Coordinates are scaled by the box size, so the first two coefficients are the change across
  // the full width and height, not per pixel.
  return pdPlane[0] * (static_cast<double>(nX) / nExt0) +
         pdPlane[1] * (static_cast<double>(nY) / nExt1) + pdPlane[2];
}

// The centroid track: at most 40 observations of one slice each.
const int kMaxTrack = 40;
struct TrackObs {
  int nSlice;
  double adCent[2];
  double dWeight;
};
TrackObs s_aoTrack[kMaxTrack];
// The track is shared by all C3Ddata objects, so it has to be cleared before the centroids of
// another spot are added.
int s_nTrack = 0;

// Weighted straight line v = p0 + p1 z through the track's coordinate d,
// sigma of each observation 1 / sqrt(weight).  A second pass without the
// observations farther than three residual SDs from the first line runs
// when there are more than ten observations.
bool bTrackLine(int nDim, double* pdLine) {
  const int nNum = s_nTrack;
  double dLimit = 0.0;
  for (int nPass = 0; nPass < 2; nPass++) {
    if (nPass == 1 && nNum <= 10) break;
    c3dfit::CNormal<2> oN;
    for (int i = 0; i < nNum; i++) {
      double dValue = s_aoTrack[i].adCent[nDim];
      if (nPass == 1 &&
          std::fabs(pdLine[0] + pdLine[1] * s_aoTrack[i].nSlice - dValue) > dLimit)
        continue;
      double adPhi[2] = {1.0, static_cast<double>(s_aoTrack[i].nSlice)};
      oN.vAdd(adPhi, dValue, s_aoTrack[i].dWeight);
    }
    double adX[2];
    // pdLine is written only after a successful solve, so a failed second pass still leaves the
    // first line in it and counts as success.
    if (!oN.bSolve(adX)) return nPass == 1;  // keep the first line when the second fails
    pdLine[0] = adX[0];
    pdLine[1] = adX[1];
    if (nPass == 0 && nNum > 1) {
      double dSum = 0.0, dSum2 = 0.0;
      for (int i = 0; i < nNum; i++) {
        double dR = pdLine[0] + pdLine[1] * s_aoTrack[i].nSlice - s_aoTrack[i].adCent[nDim];
        dSum += dR;
        dSum2 += dR * dR;
      }
      // Sample variance of the residuals from running sums. Rounding can push it slightly below
      // zero, hence the clamp before the square root.
      double dVar = (nNum * dSum2 - dSum * dSum) / nNum / (nNum - 1);
      dLimit = 3.0 * std::sqrt(dVar > 0.0 ? dVar : 0.0);
    }
  }
  return true;
}

// Integer part of a float, kept inside the int range.
inline int nIntPart(double d) {
  // Only NaN differs from itself; it becomes 0. The two limits below are needed because converting
  // an out-of-range double to int is undefined. Other values are truncated toward zero, so -0.5
  // gives 0.
  if (!(d == d)) return 0;
  if (d >= 2147483647.0) return 2147483647;
  if (d <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int>(d);
}

}  // namespace

// Common guard for the slice methods. The whole box, not just one slice, must fit the allocated
// voxel count, because slices are addressed by their offset from the start of the box.
bool C3Ddata::bSliceReady(int nSlice) const {
  if (m_eType != e3Ddata_float || m_pfData == nullptr || ms_pnMask == nullptr) return false;
  if (nSlice < 0 || nSlice >= m_nExt[2]) return false;
  return nVoxels() <= ms_nAllocSmooth;
}

// ---------------------------------------------------------------------------
// Background
// ---------------------------------------------------------------------------

int C3Ddata::nBackgroundAvgSD(int nSlice, float afPlane[3], float* pfAvg, float* pfSD,
                              float* pfMax, float afMaxCent[2], float afSpot[3]) {
  *pfMax = 0.0f;
  // Failures are returned as a bit at the position of the error code. On this path only the peak
  // height, set to zero, has been written.
  if (!bSliceReady(nSlice)) return 1 << Crefln::ms_nErrorBackground;
  const int nExt0 = m_nExt[0], nExt1 = m_nExt[1];
  const int64_t lBase = static_cast<int64_t>(nExt0) * nExt1 * nSlice;
  const float* pfV = m_pfData + lBase;
  int* pnM = ms_pnMask + lBase;
  const int* pnSpot = ms_pnMask;  // slice 0's plane holds the spot area
  const double dSat = (m_poImage != nullptr) ? m_poImage->m_fSatVal : 999999.0;
  // Including saturated pixels raises the ceiling to 1e20, so they enter the statistics and are
  // not flagged as saturated.
  const double dUpper = m_bIncludeSat ? 1e20 : dSat;
  // The ellipsoid bit is left out on purpose: for slice 0 the mask and the spot area are the same
  // memory, and clearing that bit would erase the spot.
  const int nClear = ms_nHighMask | ms_nLowMask | ms_nSatMask | ms_nBadMask | ms_nBorderMask |
                     ms_nReservedMask;

  int nMaxX = 0, nMaxY = 0;
  double dMax = 0.0;
  double dMean = 0.0;
  // The first pass takes its mean and SD from everything outside the spot; the second leaves out
  // the pixels the first marked high, so stray peaks no longer inflate the thresholds.
  for (int nPass = 0; nPass < 2; nPass++) {
    int64_t n = 0;
    double dSum = 0.0, dSum2 = 0.0;
    for (int nY = 0; nY < nExt1; nY++)
      for (int nX = 0; nX < nExt0; nX++) {
        int64_t l = nX + static_cast<int64_t>(nExt0) * nY;
        double v = pfV[l];
        // The search comes before the spot test so that the peak itself can be found. If no
        // central pixel is above zero, the position stays at pixel (0, 0).
        if (nPass == 0 && v > dMax && bCentral(nX, nY, nExt0, nExt1)) {
          dMax = v;
          nMaxX = nX;
          nMaxY = nY;
        }
        if (pnSpot[l] & ms_nEllipsoidMask) continue;
        if (nPass == 1 && (pnM[l] & ms_nHighMask)) continue;
        if (v > -999.0 && v < dUpper) {
          n++;
          dSum += v;
          dSum2 += v * v;
        }
      }
    double dSD = 0.0;
    if (n >= 2) {
      double dVar = (n * dSum2 - dSum * dSum) / n / (n - 1);
      dSD = std::sqrt(dVar > 0.0 ? dVar : 0.0);
    }
    // The floor keeps a very flat background from turning small ripples into high pixels. With
    // mean 10, SD 0.2 and a factor of 3, the limit is 13 instead of 10.6.
    if (dSD < 1.0) dSD = 1.0;
    dMean = dSum / (n == 0 ? 1 : n);
    const double dHigh = dMean + dSD * m_fSigmaAboveBackground;
    const double dLow = dMean - dSD * m_fSigmaBelowBackground;
    for (int nY = 0; nY < nExt1; nY++)
      for (int nX = 0; nX < nExt0; nX++) {
        int64_t l = nX + static_cast<int64_t>(nExt0) * nY;
        // Classes are rebuilt in each pass. Spot pixels are left unclassified in the first pass
        // and classified in the second, where the spot sums further down need their high bit.
        pnM[l] &= ~nClear;
        if (nPass == 0 && (pnSpot[l] & ms_nEllipsoidMask)) continue;
        double v = pfV[l];
        if (v >= dHigh) {
          pnM[l] |= ms_nHighMask;
          if (v >= dUpper) pnM[l] |= ms_nSatMask;
          // Counted in the second pass only, so a pixel is not counted twice. The test uses the
          // real saturation value, so the count also works when saturated pixels are included. It
          // adds to the existing total.
          if (nPass == 1 && v >= dSat) m_nSatCount++;
        } else if (v <= dLow) {
          pnM[l] |= (v <= -999.0) ? ms_nBadMask : ms_nLowMask;
        }
      }
  }

  // Border: grown m_nBackgroundBorder times around high, saturated and bad
  // pixels, over pixels that carry no class yet.
  const int nGrowFrom = ms_nHighMask | ms_nBorderMask | ms_nSatMask | ms_nBadMask;
  // Low pixels block the growth as well, so they keep their class and remain usable for the plane.
  const int nBlocked = nGrowFrom | ms_nLowMask | ms_nReservedMask;
  for (int nStep = 0; nStep < m_nBackgroundBorder; nStep++) {
    for (int nY = 0; nY < nExt1; nY++)
      for (int nX = 0; nX < nExt0; nX++) {
        if (!(pnM[nX + static_cast<int64_t>(nExt0) * nY] & nGrowFrom)) continue;
        for (int nJ = nY - 1; nJ <= nY + 1; nJ++)
          for (int nI = nX - 1; nI <= nX + 1; nI++) {
            if (nI < 0 || nJ < 0 || nI >= nExt0 || nJ >= nExt1) continue;
            int& rnM = pnM[nI + static_cast<int64_t>(nExt0) * nJ];
            // New pixels get the reserved bit first, because a border bit set now would be grown
            // from again within the same sweep. After the sweep they become border, so each step
            // widens the border by one pixel in all eight directions.
            if (!(rnM & nBlocked)) rnM |= ms_nReservedMask;
          }
      }
    for (int64_t l = 0; l < static_cast<int64_t>(nExt0) * nExt1; l++)
      if (pnM[l] & ms_nReservedMask) pnM[l] = (pnM[l] & ~ms_nReservedMask) | ms_nBorderMask;
  }

  // Plane through the usable background pixels.
  double adPlane[3] = {0.0, 0.0, dMean};
  // Low pixels are not excluded, so they take part in the plane fit.
  const int nNotBack = ms_nBorderMask | ms_nSatMask | ms_nBadMask | ms_nHighMask;
  // Without the fit the background stays flat at the mean of the second pass.
  if (m_bFitToPlanar) {
    c3dfit::CPlaneFit oFit(nExt0, nExt1);
    for (int nY = 0; nY < nExt1; nY++)
      for (int nX = 0; nX < nExt0; nX++) {
        int64_t l = nX + static_cast<int64_t>(nExt0) * nY;
        if ((pnSpot[l] & ms_nEllipsoidMask) || (pnM[l] & nNotBack)) continue;
        oFit.vAdd(nX, nY, pfV[l]);
      }
    if (!oFit.bSolve(adPlane)) return 1 << Crefln::ms_nErrorBackground;
  }
  const double dMaxR =
      pfV[nMaxX + static_cast<int64_t>(nExt0) * nMaxY] - dPlaneAt(adPlane, nMaxX, nMaxY, nExt0, nExt1);
  *pfMax = static_cast<float>(dMaxR);

  // Residual SD, the centroid of the strongest central pixels and the spot sums.
  float fCompX = 0.0f, fCompY = 0.0f;
  // The distance from the expected centroid to the competing spot limits which pixels may shape
  // the peak centroid below. Both are in absolute coordinates, so box pixels need m_nOrigOffset
  // added before comparison.
  vGetCompetingSpot(nSlice, &fCompX, &fCompY);
  const double dCompDist =
      std::hypot(static_cast<double>(fCompX) - m_a3fAbsCentroid[0],
                 static_cast<double>(fCompY) - m_a3fAbsCentroid[1]);
  int64_t nRes = 0;
  double dRes2 = 0.0;
  double dMx = 0.0, dMy = 0.0, dMw = 0.0;
  double dSx = 0.0, dSy = 0.0, dS = 0.0;
  for (int nY = 0; nY < nExt1; nY++)
    for (int nX = 0; nX < nExt0; nX++) {
      int64_t l = nX + static_cast<int64_t>(nExt0) * nY;
      double r = pfV[l] - dPlaneAt(adPlane, nX, nY, nExt0, nExt1);
      bool bSpot = (pnSpot[l] & ms_nEllipsoidMask) != 0;
      // Border pixels count here although the plane fit left them out.
      if (!bSpot && !(pnM[l] & (ms_nSatMask | ms_nBadMask | ms_nHighMask))) {
        nRes++;
        dRes2 += r * r;
      }
      // Only central pixels with at least 80% of the peak height count, and only if nearer to the
      // expected centroid than half the distance to the competitor. With a competitor 20 pixels
      // away, the limit is 10.
      if (r >= 0.8 * dMaxR && bCentral(nX, nY, nExt0, nExt1)) {
        double dDist = std::hypot(nX + m_nOrigOffset[0] - static_cast<double>(m_a3fAbsCentroid[0]),
                                  nY + m_nOrigOffset[1] - static_cast<double>(m_a3fAbsCentroid[1]));
        if (dDist < dCompDist / 2.0) {
          dMx += r * nX;
          dMy += r * nY;
          dMw += r;
        }
      }
      if (bSpot && (pnM[l] & ms_nHighMask) && !(pnM[l] & ms_nSatMask)) {
        dSx += r * nX;
        dSy += r * nY;
        dS += r;
      }
    }
  *pfSD = (nRes >= 2) ? static_cast<float>(std::sqrt(dRes2 / (nRes - 1))) : 0.0f;
  if (dMw != 0.0) {
    afMaxCent[0] = static_cast<float>(dMx / dMw);
    afMaxCent[1] = static_cast<float>(dMy / dMw);
  } else {
    afMaxCent[0] = afMaxCent[1] = 0.0f;
  }
  // These are intensity-weighted coordinate sums and their total, not a centroid; the division is
  // left to the caller. A total that is not positive is reported as 0, so check it before
  // dividing.
  if (afSpot != nullptr) {
    afSpot[0] = static_cast<float>(dSx);
    afSpot[1] = static_cast<float>(dSy);
    afSpot[2] = dS > 0.0 ? static_cast<float>(dS) : 0.0f;
  }
  *pfAvg = static_cast<float>(0.5 * adPlane[0] + 0.5 * adPlane[1] + adPlane[2]);
  for (int i = 0; i < 3; i++) afPlane[i] = static_cast<float>(adPlane[i]);
  return 0;
}

// ---------------------------------------------------------------------------
// Centroid track and centroid slice
// ---------------------------------------------------------------------------

void C3Ddata::vGetShiftedCentroid(float* pfCent, double fWeight, int nSlice, bool bAdd,
                                  int* pnCent) {
  if (bAdd) {
    // A negative slice number in add mode empties the track.
    if (nSlice < 0) {
      s_nTrack = 0;
      return;
    }
    // Written as a negated test so that a NaN weight is rejected too.
    if (!(fWeight > 0.0)) return;
    int i = 0;
    while (i < s_nTrack && s_aoTrack[i].nSlice != nSlice) i++;
    // A slice already on the track is overwritten; a new slice is appended unless the track is
    // full, in which case it is dropped.
    if (i == s_nTrack) {
      if (s_nTrack >= kMaxTrack) return;
      s_nTrack++;
    }
    s_aoTrack[i].nSlice = nSlice;
    s_aoTrack[i].adCent[0] = pfCent[0];
    s_aoTrack[i].adCent[1] = pfCent[1];
    // The floor limits the sigma of one observation to 0.1 pixel, so a weight of 25 counts as 100
    // and weak slices still steer the line.
    s_aoTrack[i].dWeight = fWeight > 100.0 ? fWeight : 100.0;
    return;
  }
  // In read mode pfCent serves as the fallback for an empty track or a failed fit. A single
  // observation is used for every slice; two or more give a line evaluated at nSlice.
  for (int d = 0; d < 2; d++) {
    double dValue = pfCent[d];
    if (s_nTrack == 1) {
      dValue = s_aoTrack[0].adCent[d];
    } else if (s_nTrack > 1) {
      double adLine[2] = {0.0, 0.0};
      if (bTrackLine(d, adLine)) dValue = adLine[0] + adLine[1] * nSlice;
    }
    pnCent[d] = nIntPart(dValue);
  }
}

// Looks at the slice holding the centroid and its direct neighbours and picks the one with the
// largest value. If none of them is a candidate, the centroid slice is returned unchanged.
int C3Ddata::nFindBestCentroidSlice(const float* pfCent, const float* pfSliceValue, int nStart,
                                    int nEnd) {
  const int nZ0 = nIntPart(pfCent[2]);
  int anCand[3];
  int nNum = 0;
  if (nStart <= nZ0 && nZ0 <= nEnd) anCand[nNum++] = nZ0;
  if (nZ0 - 1 >= nStart) anCand[nNum++] = nZ0 - 1;
  if (nZ0 < 2147483647 && nZ0 + 1 <= nEnd) anCand[nNum++] = nZ0 + 1;
  if (nNum == 0) return nZ0;
  int nBest = anCand[0];
  // The strict comparison lets the earlier candidate win a tie, so the centroid slice is preferred
  // to its neighbours and the lower neighbour to the upper one.
  for (int i = 1; i < nNum; i++)
    if (pfSliceValue[anCand[i]] > pfSliceValue[nBest]) nBest = anCand[i];
  return nBest;
}

// ---------------------------------------------------------------------------
// Contiguous peak region
// ---------------------------------------------------------------------------

int C3Ddata::nCalcContiguous(int nSlice, int nHighBit, int nContiguousBit, int* pnCent) {
  // Grows the peak region from pnCent and returns 0 if it is compact enough to be a peak, 1
  // otherwise or when the setup fails. The bits stay in the mask even when the region is judged
  // too thin.
  if (!bSliceReady(nSlice) || ms_apnScratchInt[1] == nullptr) return 1;
  const int nExt0 = m_nExt[0], nExt1 = m_nExt[1];
  const int64_t lPixels = static_cast<int64_t>(nExt0) * nExt1;
  if (lPixels > ms_nAllocScratchInt) return 1;
  int* pnM = ms_pnMask + lPixels * nSlice;
  for (int64_t l = 0; l < lPixels; l++) pnM[l] &= ~nContiguousBit;

  // Equal shifts on both axes would give a segment of length zero and a division by zero in the
  // unit vector below. The small separation is written to the members and persists after the call.
  if (m_a2fShiftKa1[0] == m_a2fShiftKa2[0]) {
    m_a2fShiftKa1[0] = 0.01f;
    m_a2fShiftKa2[0] = -0.01f;
  }
  if (m_a2fShiftKa1[1] == m_a2fShiftKa2[1]) {
    m_a2fShiftKa1[1] = 0.01f;
    m_a2fShiftKa2[1] = -0.01f;
  }
  const int nCx = pnCent[0], nCy = pnCent[1];
  if (nCx < 0 || nCy < 0 || nCx >= nExt0 || nCy >= nExt1) return 1;

  // Capsule of radius r around the segment between the two component shifts.
  const int nR = m_nMinPeakRad;
  const double dMid0 = (m_a2fShiftKa1[0] + m_a2fShiftKa2[0]) / 2.0;
  const double dMid1 = (m_a2fShiftKa1[1] + m_a2fShiftKa2[1]) / 2.0;
  const double dHalf0 = (m_a2fShiftKa1[0] - m_a2fShiftKa2[0]) / 2.0;
  const double dHalf1 = (m_a2fShiftKa1[1] - m_a2fShiftKa2[1]) / 2.0;
  const double dL = std::sqrt(dHalf0 * dHalf0 + dHalf1 * dHalf1);
  const double dU0 = dHalf0 / dL, dU1 = dHalf1 / dL;
  const int nX0 = static_cast<int>(std::fmin(m_a2fShiftKa1[0], m_a2fShiftKa2[0])) - nR;
  const int nX1 = static_cast<int>(std::fmax(m_a2fShiftKa1[0], m_a2fShiftKa2[0])) + nR;
  const int nY0 = static_cast<int>(std::fmin(m_a2fShiftKa1[1], m_a2fShiftKa2[1])) - nR;
  const int nY1 = static_cast<int>(std::fmax(m_a2fShiftKa1[1], m_a2fShiftKa2[1])) + nR;
  int nCapsule = 0;
  for (int nDy = nY0; nDy <= nY1; nDy++)
    for (int nDx = nX0; nDx <= nX1; nDx++) {
      int nX = nCx + nDx, nY = nCy + nDy;
      if (nX < 0 || nY < 0 || nX >= nExt0 || nY >= nExt1) continue;
      double dQ0 = nDx - dMid0, dQ1 = nDy - dMid1;
      double dT = dQ0 * dU0 + dQ1 * dU1;
      // dT is the distance along the segment, and the second test bounds the squared distance
      // across it. The ends are therefore square rather than rounded, and both limits are
      // exclusive, so a radius of 0 marks nothing.
      if (dT * dT < (dL + nR) * (dL + nR) && dQ0 * dQ0 + dQ1 * dQ1 - dT * dT < nR * nR) {
        pnM[nX + static_cast<int64_t>(nExt0) * nY] |= ms_nMinPeakPixels;
        nCapsule++;
      }
    }

  // Flood fill over high and capsule pixels; the stack holds pixel indices
  // (as pairs) in the second slice scratch array.
  int* pnStack = ms_apnScratchInt[1];
  const int64_t lStackMax = lPixels * 8;  // pairs that fit in 16 ints per pixel
  int64_t lTop = 0;
  // The fill starts at the centre whatever its class, so it is marked contiguous even when it is
  // not a high pixel.
  pnStack[0] = nCx + nExt0 * nCy;
  pnStack[1] = 0;
  lTop = 1;
  int nHighPixels = 0, nN3 = 0, nN4 = 0;
  const int nFollow = nHighBit | ms_nMinPeakPixels;
  while (lTop > 0) {
    lTop--;
    int nPix = pnStack[2 * lTop];
    // A pixel can be pushed by several neighbours before it is visited; later copies are dropped
    // here, so it is counted once.
    if (pnM[nPix] & nContiguousBit) continue;
    pnM[nPix] |= nContiguousBit;
    int nX = nPix % nExt0, nY = nPix / nExt0;
    if (pnM[nPix] & nHighBit) {
      nHighPixels++;
      int nNeighbours = 0;
      for (int nJ = nY - 1; nJ <= nY + 1; nJ++)
        for (int nI = nX - 1; nI <= nX + 1; nI++) {
          if ((nI == nX && nJ == nY) || nI < 0 || nJ < 0 || nI >= nExt0 || nJ >= nExt1) continue;
          // Neighbours need only the high bit; capsule pixels do not help the compactness test.
          if (pnM[nI + nExt0 * nJ] & nHighBit) nNeighbours++;
        }
      if (nNeighbours >= 3) nN3++;
      if (nNeighbours >= 4) nN4++;
    }
    for (int nJ = nY - 1; nJ <= nY + 1; nJ++)
      for (int nI = nX - 1; nI <= nX + 1; nI++) {
        if (nI < 0 || nJ < 0 || nI >= nExt0 || nJ >= nExt1) continue;
        int nN = nI + nExt0 * nJ;
        if ((pnM[nN] & nFollow) && !(pnM[nN] & nContiguousBit) && lTop < lStackMax) {
          pnStack[2 * lTop] = nN;
          pnStack[2 * lTop + 1] = 0;
          lTop++;
        }
      }
  }
  // The capsule guarantees a minimum region for weak peaks. Once the fill finds at least as many
  // high pixels, the pixels that belong only to the capsule are removed again.
  if (nCapsule <= nHighPixels)
    for (int64_t l = 0; l < lPixels; l++)
      if ((pnM[l] & ms_nMinPeakPixels) && !(pnM[l] & nHighBit)) pnM[l] &= ~nContiguousBit;
  // Needs one pixel with four high neighbours or two with three. A 2x2 block passes, since each of
  // its pixels has three; a straight line one pixel wide fails, since none has more than two.
  return (nN4 > 0 || nN3 > 1) ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Peak ellipse
// ---------------------------------------------------------------------------

int C3Ddata::nCalcEllipsoid(int nSlice, int* pnCent, float A[4], float b[2], float& c) {
  // Each direction has its opposite in the table, which keeps the mean of the extreme points
  // balanced. Entry k of s_anOff is the outward step for direction k, for example (1, 0) for (3,
  // 1), so the two tables must be changed together.
  static const int s_anDir[16][2] = {{1, -1}, {1, 1},  {3, 1},   {1, 3},   {1, -3}, {3, -1},
                                     {1, 0},  {0, 1},  {-1, 1},  {-1, -1}, {-3, -1}, {-1, -3},
                                     {-1, 3}, {-3, 1}, {-1, 0},  {0, -1}};
  static const int s_anOff[16][2] = {{1, -1}, {1, 1},  {1, 0},   {0, 1},   {0, -1}, {1, 0},
                                     {1, 0},  {0, 1},  {-1, 1},  {-1, -1}, {-1, 0}, {0, -1},
                                     {0, 1},  {-1, 0}, {-1, 0},  {0, -1}};
  const int nProblem = 1 << Crefln::ms_nErrorIntProblem;
  if (!bSliceReady(nSlice)) return nProblem;
  const int nExt0 = m_nExt[0], nExt1 = m_nExt[1];
  const int* pnM = ms_pnMask + static_cast<int64_t>(nExt0) * nExt1 * nSlice;
  int anExtreme[16][2];
  bool abFound[16] = {false};
  long alBest[16] = {0};
  for (int nY = 0; nY < nExt1; nY++)
    for (int nX = 0; nX < nExt0; nX++) {
      if (!(pnM[nX + static_cast<int64_t>(nExt0) * nY] & ms_nContiguousHighMask)) continue;
      for (int k = 0; k < 16; k++) {
        long lProj = static_cast<long>(nX) * s_anDir[k][0] + static_cast<long>(nY) * s_anDir[k][1];
        // abFound is needed because projections can be negative, so zero is no valid starting
        // maximum. On a tie the first pixel in scan order is kept.
        if (!abFound[k] || lProj > alBest[k]) {
          abFound[k] = true;
          alBest[k] = lProj;
          anExtreme[k][0] = nX;
          anExtreme[k][1] = nY;
        }
      }
    }
  if (!abFound[0]) return nProblem;  // every direction finds a point once any pixel qualifies
  long lSumX = 0, lSumY = 0;
  for (int k = 0; k < 16; k++) {
    lSumX += anExtreme[k][0];
    lSumY += anExtreme[k][1];
  }
  // Replaces the caller's centre with the truncated mean of the 16 extreme points. The
  // coefficients are relative to it, so the same pnCent must go to nCalcEllipsoidBitmask. It is
  // changed even if the fit then fails.
  pnCent[0] = static_cast<int>(lSumX / 16);
  pnCent[1] = static_cast<int>(lSumY / 16);
  c3dfit::CQuadraticFit oFit;
  // Moves each extreme point outward before the fit. An extreme 4 pixels to the right with a
  // fattening of 0.5 enters at 4.5.
  const double dF = m_fFattening;
  for (int k = 0; k < 16; k++)
    oFit.vAdd(anExtreme[k][0] - pnCent[0] + dF * s_anOff[k][0],
              anExtreme[k][1] - pnCent[1] + dF * s_anOff[k][1], 1.0, 1.0);
  // The outline points are fitted to 1 and the centre to 0, which is why values up to 1 count as
  // inside the ellipse.
  oFit.vAdd(0.0, 0.0, 0.0, 1.0);
  double adA[4], adB[2], dC;
  if (!oFit.bSolve(adA, adB, &dC)) return nProblem;
  for (int i = 0; i < 4; i++) A[i] = static_cast<float>(adA[i]);
  b[0] = static_cast<float>(adB[0]);
  b[1] = static_cast<float>(adB[1]);
  c = static_cast<float>(dC);
  return 0;
}

// Marks the ellipse in one slice and reports its bounding range as min x, max x, min y, max y.
// With pfPlane it may also refit the background in a ring around the peak. The return value is 0
// on all paths.
int C3Ddata::nCalcEllipsoidBitmask(int nSlice, int* pnCent, int nMaskBit, float A[4], float b[2],
                                   float c, int anRange[4], float* pfPlane) {
  const int nCx = pnCent[0], nCy = pnCent[1];
  // The range starts at the centre, so an ellipse that covers no pixel, or a slice that is not
  // ready, yields just that point.
  anRange[0] = anRange[1] = nCx;
  anRange[2] = anRange[3] = nCy;
  if (!bSliceReady(nSlice)) return 0;
  const int nExt0 = m_nExt[0], nExt1 = m_nExt[1];
  const int64_t lBase = static_cast<int64_t>(nExt0) * nExt1 * nSlice;
  int* pnM = ms_pnMask + lBase;
  const float* pfV = m_pfData + lBase;
  double adA[4] = {A[0], A[1], A[2], A[3]};
  double adB[2] = {b[0], b[1]};
  const double dC = c;
  bool bRing = false;
  double dE1 = 0.0, dE2 = 0.0, dMajor = 0.0;
  if (pfPlane != nullptr) {
    double adCentre[2], adAxes[2], dTilt;
    if (c3dfit::bEllipseAxes(adA, adB, dC, adCentre, adAxes, &dTilt)) {
      dMajor = adAxes[0];
      double dS = adAxes[0] * adAxes[1] * 3.14159265358979323846;
      double dM = std::fmax(std::trunc(dS), 1.0);
      // The ellipse value grows with the square of the radius, hence with the enclosed area, so
      // ring limits can be set as areas. Semi-axes 30 and 10 give an area of about 942 and a ring
      // from about 2.5 to 3.0. For small peaks both limits use the minimum of 50 pixels and the
      // ring is empty.
      dE1 = 1.0 + std::fmax(std::trunc(1.5 * dM), 50.0) / dS;
      dE2 = 1.0 + std::fmax(std::trunc(2.0 * dM), 50.0) / dS;
      bRing = true;
    }
  }
  c3dfit::CPlaneFit oFit(nExt0, nExt1);
  for (int nY = 0; nY < nExt1; nY++)
    for (int nX = 0; nX < nExt0; nX++) {
      int64_t l = nX + static_cast<int64_t>(nExt0) * nY;
      // Cleared across the slice first, so an earlier ellipse with the same bit does not remain.
      pnM[l] &= ~nMaskBit;
      double dQ = c3dfit::dEvalEllipse(nX - nCx, nY - nCy, adA, adB, dC);
      if (dQ <= 1.0) {
        pnM[l] |= nMaskBit;
        if (nX < anRange[0]) anRange[0] = nX;
        if (nX > anRange[1]) anRange[1] = nX;
        if (nY < anRange[2]) anRange[2] = nY;
        if (nY > anRange[3]) anRange[3] = nY;
      } else if (bRing && dQ > dE1 && dQ < dE2 && pfV[l] > 0.0f &&
                 !(pnM[l] & (ms_nHighMask | ms_nBorderMask))) {
        oFit.vAdd(nX, nY, pfV[l]);
      }
    }
  double adPlane[3];
  // The caller's plane is replaced only for a major semi-axis above 25 pixels and a solvable fit;
  // otherwise it keeps its previous values.
  if (bRing && dMajor > 25.0 && oFit.bSolve(adPlane))
    for (int i = 0; i < 3; i++) pfPlane[i] = static_cast<float>(adPlane[i]);
  return 0;
}

// Reports an error bit when more than 15% of the contiguous pixels lie outside the ellipsoid. With
// 100 contiguous pixels, 84 inside fails and 85 passes. Both masks must already be set for this
// slice; no contiguous pixels means no error.
int C3Ddata::nCheckFuzzySpotShape(int nSlice) {
  if (!bSliceReady(nSlice)) return 0;
  const int64_t lPixels = static_cast<int64_t>(m_nExt[0]) * m_nExt[1];
  const int* pnM = ms_pnMask + lPixels * nSlice;
  int64_t lN = 0, lK = 0;
  for (int64_t l = 0; l < lPixels; l++)
    if (pnM[l] & ms_nContiguousHighMask) {
      lN++;
      if (pnM[l] & ms_nEllipsoidMask) lK++;
    }
  if (lN == 0) return 0;
  return (static_cast<double>(lN - lK) / lN > 0.15) ? (1 << Crefln::ms_nErrorUnaccountedPix) : 0;
}

// Returns the stored ellipse of one slice re-expressed around a centroid. If no coefficients are
// stored or the slice is out of range, every coefficient comes back as zero.
void C3Ddata::vGetPerSliceEllipsoidRelObsCent(int nSlice, float A[4], float b[2], float* pfC,
                                              float* pfObsCent) {
  if (m_apfScratchFloat[11] == nullptr || nSlice < 0 || nSlice >= m_nExt[2]) {
    A[0] = A[1] = A[2] = A[3] = 0.0f;
    b[0] = b[1] = 0.0f;
    *pfC = 0.0f;
    return;
  }
  // Per slice, array 11 holds four matrix terms, array 15 two linear terms and array 17 the
  // constant.
  for (int i = 0; i < 4; i++) A[i] = m_apfScratchFloat[11][4 * nSlice + i];
  b[0] = m_apfScratchFloat[15][2 * nSlice];
  b[1] = m_apfScratchFloat[15][2 * nSlice + 1];
  *pfC = m_apfScratchFloat[17][nSlice];
  double dTo0, dTo1;
  if (pfObsCent != nullptr) {
    // A supplied centroid is in absolute coordinates and is moved into the box; the member used
    // otherwise needs no such shift.
    dTo0 = static_cast<double>(pfObsCent[0]) - m_nOrigOffset[0];
    dTo1 = static_cast<double>(pfObsCent[1]) - m_nOrigOffset[1];
  } else {
    dTo0 = m_a3fCentroid[0];
    dTo1 = m_a3fCentroid[1];
  }
  c3dfit::vConvertRelative(A, b, pfC, 0.0, 0.0, dTo0, dTo1);
}

// ---------------------------------------------------------------------------
// Readers and printers of the mask
// ---------------------------------------------------------------------------

void C3Ddata::vGet2DPeakAreaPixelsCount(int& nContiguous, int& nEllipsoid, int& nBoundary) {
  // Counts on the plane of slice 0 only, and also sets the boundary bit there, so the call changes
  // the mask.
  nContiguous = nEllipsoid = nBoundary = 0;
  if (ms_pnMask == nullptr || nVoxels() == 0 || nVoxels() > ms_nAllocSmooth) return;
  const int nExt0 = m_nExt[0], nExt1 = m_nExt[1];
  int* pnM = ms_pnMask;
  for (int nY = 0; nY < nExt1; nY++)
    for (int nX = 0; nX < nExt0; nX++) {
      int& rnM = pnM[nX + static_cast<int64_t>(nExt0) * nY];
      if (rnM & ms_nEllipsoidMask) nEllipsoid++;
      if (!(rnM & ms_nContiguousHighMask)) continue;
      nContiguous++;
      // A contiguous pixel is boundary if it touches the box edge or one of its four direct
      // neighbours is not contiguous. A 3x3 block away from the edges gives 9 contiguous and 8
      // boundary pixels.
      bool bBoundary = nX == 0 || nY == 0 || nX == nExt0 - 1 || nY == nExt1 - 1;
      if (!bBoundary) {
        const int anN[4] = {nX - 1 + nExt0 * nY, nX + 1 + nExt0 * nY, nX + nExt0 * (nY - 1),
                            nX + nExt0 * (nY + 1)};
        for (int nN : anN)
          if (!(pnM[nN] & ms_nContiguousHighMask)) bBoundary = true;
      }
      if (bBoundary) {
        nBoundary++;
        rnM |= ms_nBoundaryPeakPixels;
      }
    }
}

int C3Ddata::nPrintMask(bool bAllSlices, int nMaskBit) {
  static const struct {
    int nBit;
    const char* pcName;
  } s_aoNames[] = {{ms_nHighMask, "High Mask"},
                   {ms_nEllipsoidMask, "Ellipsoid Mask"},
                   {ms_nBorderMask, "Border Mask"},
                   {ms_nLowMask, "Low Mask"},
                   {ms_nSatMask, "Saturated Mask"},
                   {ms_nBadMask, "Bad Mask"},
                   {ms_nReservedMask, "Reserved Mask"},
                   {ms_nCentroidPixelMask, "Centroid Pixel Mask"},
                   {ms_nContiguousHighMask, "Contiguous Mask"},
                   {ms_nMinPeakPixels, "Min Peak Mask"},
                   {ms_nBoundaryPeakPixels, "Boundary Peak Mask"}};
  const char* pcName = "";
  for (const auto& o : s_aoNames)
    if (o.nBit == nMaskBit) pcName = o.pcName;
  printf("\n%s\n\n----\n", pcName);
  if (ms_pnMask == nullptr || nVoxels() == 0 || nVoxels() > ms_nAllocSmooth) return 0;
  int nFirst = bAllSlices ? 0 : m_nPeakStart;
  int nLast = bAllSlices ? m_nExt[2] - 1 : m_nPeakEnd;
  if (nFirst < 0) nFirst = 0;
  if (nLast >= m_nExt[2]) nLast = m_nExt[2] - 1;
  // No peak range has been set, so only the title is printed.
  if (!bAllSlices && m_nPeakStart < 0) return 0;
  const int nExt0 = m_nExt[0], nExt1 = m_nExt[1];
  for (int nZ = nFirst; nZ <= nLast; nZ++) {
    const int* pnM = ms_pnMask + static_cast<int64_t>(nExt0) * nExt1 * nZ;
    for (int nY = 0; nY < nExt1; nY++) {
      for (int nX = 0; nX < nExt0; nX++)
        putchar((pnM[nX + static_cast<int64_t>(nExt0) * nY] & nMaskBit) ? '*' : '.');
      putchar('\n');
    }
    putchar('\n');
  }
  return 0;
}

int C3Ddata::nLoadPrint(bool /* bFlag */) {
  const int64_t lVox = nVoxels();
  if (ms_pfPrint == nullptr || m_pflData == nullptr || lVox > ms_nAllocSmooth) return 0;
  // Copies the whole box first; the marks below then go into the copy, leaving the data untouched.
  for (int64_t l = 0; l < lVox; l++) ms_pfPrint[l] = fVoxel(l);
  if (m_nPeakStart == -1) return 0;
  const int nExt0 = m_nExt[0], nExt1 = m_nExt[1];
  int nFirst = m_nPeakStart < 0 ? 0 : m_nPeakStart;
  int nLast = m_nPeakEnd >= m_nExt[2] ? m_nExt[2] - 1 : m_nPeakEnd;
  for (int nZ = nFirst; nZ <= nLast; nZ++) {
    const int64_t lBase = static_cast<int64_t>(nExt0) * nExt1 * nZ;
    const int* pnM = ms_pnMask + lBase;
    float* pfP = ms_pfPrint + lBase;
    for (int nY = 0; nY < nExt1; nY++)
      for (int nX = 0; nX < nExt0; nX++) {
        int64_t l = nX + static_cast<int64_t>(nExt0) * nY;
        // The centroid pixel is blanked to zero so that it stands out, whether or not it lies in
        // the ellipsoid.
        if (pnM[l] & ms_nCentroidPixelMask) {
          pfP[l] = 0.0f;
          continue;
        }
        if (!(pnM[l] & ms_nEllipsoidMask)) continue;
        bool bOutline = false;
        for (int nJ = nY - 1; nJ <= nY + 1 && !bOutline; nJ++)
          for (int nI = nX - 1; nI <= nX + 1; nI++) {
            // Positions outside the box are skipped, not treated as outside the ellipsoid, so an
            // ellipsoid cut off by the box gets no outline along that edge.
            if (nI < 0 || nJ < 0 || nI >= nExt0 || nJ >= nExt1) continue;
            if (!(pnM[nI + static_cast<int64_t>(nExt0) * nJ] & ms_nEllipsoidMask)) {
              bOutline = true;
              break;
            }
          }
        if (bOutline) pfP[l] = 0.0f;
      }
  }
  return 0;
}
