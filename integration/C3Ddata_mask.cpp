// The spot analysis of one shoebox: finds the spot slice by slice, builds
// the per-voxel mask, fits an ellipse to the spot on every slice walked,
// integrates each slice against its background and leaves the centroid,
// intensity, peak size, slice ranges and per-slice results in the shoebox.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "C3Ddata.h"
#include "C3Ddata_fit.h"
#include "Cprofit2DPerSlice.h"
#include "Crefln.h"

namespace {

inline int nBit(int nCode) { return 1 << nCode; }

// Converts without the undefined behaviour of casting a NaN or an out-of-range double: NaN gives 0
// and large values are clamped to the int limits. The cast cuts towards zero, so 12.7 gives 12 and
// -0.5 gives 0, not -1.
inline int nTrunc(double d) {
  if (!(d == d)) return 0;
  if (d >= 2147483647.0) return 2147483647;
  if (d <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int>(d);
}

}  // namespace

// Runs nCalcMask over nearly the whole depth of the box. The width leaves no room to shift the
// window, so the guess must lie in the exact middle: with 10 slices the width is 9.9999, a guess
// of 5.0 spans 0.00005 to 9.99995 and passes, while 5.5 ends beyond slice 9 and gives the OffEdge2
// bit.
int C3Ddata::nCalcGetPeakInfo(float* pfCentroid, float* pfIntensity, float* pfSigma,
                              float* pfBackground, float* pfBackgroundSigma, float* pfPeakSize) {
  float afGuess[3];
  // nCalcMask takes detector coordinates and subtracts the same offsets again, so the box-relative
  // guess is shifted first.
  for (int d = 0; d < 3; d++) afGuess[d] = pfCentroid[d] + m_nOrigOffset[d];
  // nCalcMask returns before its own reset when the voxels are not float; resetting here keeps
  // results of an earlier analysis from being handed out in that case.
  C3DdataOutput::vInit();
  // This changes the shoebox's own setting and does not restore it, so spot chasing stays off for
  // later analyses of this box.
  m_bSpotChase = false;
  int nStat = nCalcMask(afGuess, static_cast<float>(m_nExt[2] - 0.0001));
  // The outputs are copied whatever the status, so after an early error they hold reset or partly
  // computed values. The caller has to look at the returned bits first.
  for (int d = 0; d < 3; d++) pfCentroid[d] = m_a3fCentroid[d];
  if (pfIntensity != nullptr) *pfIntensity = m_fPeakIntensity;
  if (pfSigma != nullptr) *pfSigma = m_fPeakIntensitySigma;
  if (pfBackground != nullptr) *pfBackground = m_fAvgBackgroundAvg;
  if (pfBackgroundSigma != nullptr) *pfBackgroundSigma = m_fAvgBackgroundSigma;
  if (pfPeakSize != nullptr)
    for (int d = 0; d < 3; d++) pfPeakSize[d] = m_a3fPeakSize[d];
  return nStat;
}

// Works in two passes. The first measures the background of every slice and picks the centroid
// slice; the second walks outwards from that slice, forwards and then backwards, until a slice is
// rejected or a limit is reached. Totals are formed from the accepted slices afterwards. Several
// errors return from the middle, leaving the later results unset.
int C3Ddata::nCalcMask(const float* pfCentroid, float fRotWidth) {
  // A slice whose only error bits are TooFewPix or UnaccountedPix is still accepted; any other bit
  // rejects it.
  const int nFatal = ~(nBit(Crefln::ms_nErrorTooFewPix) | nBit(Crefln::ms_nErrorUnaccountedPix));
  const int nIntProblem = nBit(Crefln::ms_nErrorIntProblem);
  const int anOffEdge[3] = {nBit(Crefln::ms_nErrorOffEdge0), nBit(Crefln::ms_nErrorOffEdge1),
                            nBit(Crefln::ms_nErrorOffEdge2)};

  // 1. Setup.
  if (m_eType != e3Ddata_float) return nBit(Crefln::ms_nErrorBackgroundSD);
  C3DdataOutput::vInit();
  const int nExt0 = m_nExt[0], nExt1 = m_nExt[1], nExt2 = m_nExt[2];
  float afG[3];
  int anRC[3];
  for (int d = 0; d < 3; d++) {
    afG[d] = pfCentroid[d] - m_nOrigOffset[d];
    // anRC is the pixel holding the original guess. It stays fixed even if afG moves in step 6,
    // because the centroid sums are taken relative to it.
    anRC[d] = nTrunc(afG[d]);
    m_a3fAbsCentroid[d] = pfCentroid[d];
  }
  m_fRotWidth = fRotWidth;
  m_nCentroid = anRC[2];
  if (m_pfData == nullptr || nVoxels() == 0) return anOffEdge[0];
  vAllocScratch(1);
  // Flags are combined by OR and a zero in the profile arrays later means "no fitted value", so
  // old contents must go. The per-slice ellipse arrays 11, 15 and 17 are not cleared here; step e
  // writes them for slices without a fatal error.
  for (int nA : {0, 1, 2, 3, 9, 10, 18})
    std::memset(m_apfScratchFloat[nA], 0, sizeof(float) * static_cast<size_t>(nExt2));
  float* pfI = m_apfScratchFloat[0];
  float* pfSig = m_apfScratchFloat[1];
  float* pfProI = m_apfScratchFloat[2];
  float* pfProSig = m_apfScratchFloat[3];
  float* pfPlanes = m_apfScratchFloat[6];
  float* pfFlags = m_apfScratchFloat[9];
  float* pfErr = m_apfScratchFloat[10];
  float* pfBackSig = m_apfScratchFloat[18];

  // 2. Edge test.
  for (int d = 0; d < 3; d++) {
    bool bIn = anRC[d] >= 0 && anRC[d] <= m_nExt[d] - 1;
    // Within the image the guess must keep three pixels away from each side: with 20 columns, 3 to
    // 16 are allowed. Along the slices the first and last are allowed here, and the next step
    // tests the whole rotation width instead.
    if (d < 2) bIn = bIn && anRC[d] >= 3 && anRC[d] <= m_nExt[d] - 4;
    if (!bIn) return anOffEdge[d];
  }

  // 3. Predicted window.
  const double dW = fRotWidth;
  if (afG[2] + dW / 2.0 >= nExt2 || afG[2] - dW / 2.0 <= 0.0) return anOffEdge[2];
  // A very narrow reflection near a slice boundary also gets the neighbouring slice. For a guess
  // of 5.05 and a width of 0.05 the limits become 4.925 and 5.175, so the window is slices 4 to 5.
  const double dPad = (dW < 0.1) ? 0.1 : 0.0;
  int nStart = nTrunc(afG[2] - dW / 2.0 - dPad);
  int nEnd = nTrunc(afG[2] + dW / 2.0 + dPad);
  if (nStart < 0) nStart = 0;
  // The padding can push the end past the box: with 10 slices, 9.96 + 0.025 + 0.1 truncates to 10
  // and is brought back to 9.
  if (nEnd > nExt2 - 1) nEnd = nExt2 - 1;
  const bool bWindowWalk = (ms_nSpecialOptions & 8) != 0;
  const int nWalkStart = bWindowWalk ? nStart : 0;
  const int nWalkEnd = bWindowWalk ? nEnd : nExt2 - 1;

  // 4. Mask, spot area and centroid track.
  const int64_t lSlice = static_cast<int64_t>(nExt0) * nExt1;
  std::memset(ms_pnMask, 0, sizeof(int) * static_cast<size_t>(nVoxels()));
  if (m_a2x2fEllipsoidAIn[0][0] > 0.0f && m_bSpotChase) {
    float afA[4] = {m_a2x2fEllipsoidAIn[0][0], m_a2x2fEllipsoidAIn[0][1],
                    m_a2x2fEllipsoidAIn[1][0], m_a2x2fEllipsoidAIn[1][1]};
    float afB[2] = {m_a2fEllipsoidbIn[0], m_a2fEllipsoidbIn[1]};
    int anCent[2] = {anRC[0], anRC[1]};
    int anRange[4];
    nCalcEllipsoidBitmask(0, anCent, ms_nEllipsoidMask, afA, afB, m_fEllipsoidcIn, anRange,
                          nullptr);
  }
  // The track is static and shared by all shoeboxes. Without emptying it, observations of the
  // previous reflection would steer the centroid of this one.
  vGetShiftedCentroid(nullptr, 0.0, -1, true, nullptr);

  // 5. Background pass.
  double dSumSx = 0.0, dSumSy = 0.0, dSumKS = 0.0, dSumS = 0.0;
  float fBestMax = 0.0f;
  int anSlot[2] = {-1, -1};
  float afSlotSD[2] = {0.0f, 0.0f}, afSlotAvg[2] = {0.0f, 0.0f};
  float aafSlotPlane[2][3] = {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}};
  for (int k = 0; k < nExt2; k++) {
    float afPlane[3], fAvg, fSD, fMax, afMaxCent[2], afSpot[3];
    int nStat = nBackgroundAvgSD(k, afPlane, &fAvg, &fSD, &fMax, afMaxCent, afSpot);
    if (nStat != 0) return nStat;
    for (int i = 0; i < 3; i++) pfPlanes[3 * k + i] = afPlane[i];
    // The intensity array is borrowed here for the spot-area sums that choose the centroid slice.
    // Step 6 clears it before the walk stores real intensities.
    pfI[k] = afSpot[2];
    // Only slices of the predicted window may move the centroid, and a zero sum is left out
    // because it is the divisor below.
    if (m_bSpotChase && k >= nStart && k <= nEnd && afSpot[2] != 0.0f) {
      dSumSx += afSpot[0];
      dSumSy += afSpot[1];
      dSumKS += static_cast<double>(k) * afSpot[2];
      dSumS += afSpot[2];
      float afObs[2] = {afSpot[0] / afSpot[2], afSpot[1] / afSpot[2]};
      vGetShiftedCentroid(afObs, afSpot[2], k, true, nullptr);
    }
    // The strict comparison keeps the earliest slice on a tie, and a maximum that is zero or
    // negative is never recorded.
    if (fMax > fBestMax) {
      fBestMax = fMax;
      m_a3fPeakMaxValue[0] = afMaxCent[0];
      m_a3fPeakMaxValue[1] = afMaxCent[1];
      m_a3fPeakMaxValue[2] = static_cast<float>(k);
    }
    int nPut = -1;
    if (anSlot[0] < 0)
      nPut = 0;
    else if (anSlot[1] < 0)
      nPut = 1;
    else if (afSlotSD[0] > fSD)
      nPut = 0;
    else if (afSlotSD[1] > fSD)
      nPut = 1;
    if (nPut >= 0) {
      anSlot[nPut] = k;
      afSlotSD[nPut] = fSD;
      afSlotAvg[nPut] = fAvg;
      for (int i = 0; i < 3; i++) aafSlotPlane[nPut][i] = afPlane[i];
    }
  }

  // 6. Centroid slice; the guess may move to the spot found in the spot area.
  const int nBest = nFindBestCentroidSlice(afG, pfI, nStart, nEnd);
  // The window is widened to hold the chosen slice, so the walk can rely on the centroid slice
  // being inside it.
  if (nBest < nStart) nStart = nBest;
  if (nBest > nEnd) nEnd = nBest;
  if (dSumS != 0.0 && m_bSpotChase) {
    int nFirstLargest = 0;
    for (int k = 1; k < nExt2; k++)
      if (pfI[k] > pfI[nFirstLargest]) nFirstLargest = k;
    // The guess moves only if the chosen slice is both the strongest in the box and the
    // intensity-weighted mean slice. Sums of 10, 30, 10 in slices 4 to 6 have mean 5 and agree;
    // 10, 30, 40 have mean 5.375, rounded to 5, but the strongest is 6, so the guess stays.
    if (nBest == nFirstLargest && nBest == nTrunc(dSumKS / dSumS + 0.5)) {
      afG[0] = static_cast<float>(dSumSx / dSumS);
      afG[1] = static_cast<float>(dSumSy / dSumS);
      m_a3fAbsCentroid[0] = m_nOrigOffset[0] + afG[0];
      m_a3fAbsCentroid[1] = m_nOrigOffset[1] + afG[1];
    }
  }
  m_nCentroid = nBest;
  std::memset(pfI, 0, sizeof(float) * static_cast<size_t>(nExt2));
  std::memset(pfSig, 0, sizeof(float) * static_cast<size_t>(nExt2));

  // 7. Average background from the two quietest slices.
  {
    int nSlots = (anSlot[0] >= 0) + (anSlot[1] >= 0);
    if (nSlots > 0) {
      double adPlane[3] = {0.0, 0.0, 0.0}, dAvg = 0.0, dVar = 0.0;
      for (int s = 0; s < nSlots; s++) {
        for (int i = 0; i < 3; i++) adPlane[i] += aafSlotPlane[s][i];
        dAvg += afSlotAvg[s];
        // Variances are averaged, not deviations: kept slices with SD 3 and 4 give sqrt((9 + 16) /
        // 2) = 3.54.
        dVar += static_cast<double>(afSlotSD[s]) * afSlotSD[s];
      }
      for (int i = 0; i < 3; i++) m_a3fAvgBackground[i] = static_cast<float>(adPlane[i] / nSlots);
      m_fAvgBackgroundAvg = static_cast<float>(dAvg / nSlots);
      m_fAvgBackgroundSigma = static_cast<float>(std::sqrt(dVar / nSlots));
    }
    if (!m_bUsePerSliceBackground)
      for (int k = 0; k < nExt2; k++)
        for (int i = 0; i < 3; i++) pfPlanes[3 * k + i] = m_a3fAvgBackground[i];
  }

  // 8. The walk over slices from the centroid slice.
  double dCS = 0.0, dCSx = 0.0, dCSy = 0.0, dCSz = 0.0;  // centroid sums of r+
  double dMinR = 1e8, dMaxR = 0.0;
  double dAccI = 0.0, dAccI2 = 0.0, dAccWidth = 0.0, dAccHeight = 0.0;
  int nAccepted = 0, nAccum = 0;
  int nFwdSteps = 0, nBwdSteps = 0;
  bool bFwdLimited = false, bBwdLimited = false, bForward = true;
  bool bBestHadPeak = false;
  // The saved ellipse has its b and c relative to this centre, so a slice that borrows the ellipse
  // must take the centre with it.
  int anSavedCentre[2] = {anRC[0], anRC[1]};
  const double dBackVar = static_cast<double>(m_fAvgBackgroundSigma) * m_fAvgBackgroundSigma;
  int nZ = nBest;
  // The order of visits matters because earlier slices supply the saved ellipse and the centroid
  // track for later ones. From slice 5 with slice 7 rejected, the order is 5, 6, 7, 4, 3 and so on
  // down.
  while (nZ >= 0 && nZ < nExt2) {
    int* pnM = ms_pnMask + lSlice * nZ;
    const float* pfV = m_pfData + lSlice * nZ;
    int nE = 0;
    int anCent[2];
    vGetShiftedCentroid(afG, 0.0, nZ, false, anCent);
    // The fit may move anCent to the middle of the peak; step f has to test the position that was
    // tracked before that.
    const int anTracked[2] = {anCent[0], anCent[1]};
    // A centre outside the slice sets a fatal bit, which skips all work below that would index the
    // mask with it.
    if (anCent[0] < 0 || anCent[0] > nExt0 - 1) nE |= anOffEdge[0];
    if (anCent[1] < 0 || anCent[1] > nExt1 - 1) nE |= anOffEdge[1];
    bool bSliceContig = false;
    double dI = 0.0;
    int anRange[4] = {anCent[0], anCent[0], anCent[1], anCent[1]};
    if (nE == 0) {
      // a. Centroid pixel, empty ellipse.
      pnM[anCent[0] + static_cast<int64_t>(nExt0) * anCent[1]] |= ms_nCentroidPixelMask;
      float afA[4] = {0.0f, 0.0f, 0.0f, 0.0f}, afB[2] = {0.0f, 0.0f}, fC = 0.0f;
      // b. Contiguous peak and its ellipse.
      bSliceContig = nCalcContiguous(nZ, ms_nHighMask, ms_nContiguousHighMask, anCent) == 0;
      if (bSliceContig) {
        nE = nCalcEllipsoid(nZ, anCent, afA, afB, fC);
        if (nZ == nBest) bBestHadPeak = true;
      } else {
        // c. No contiguous peak: an ellipse from outside, the first fitted
        // one, or the saved one.
        if (nZ == nBest && m_a2x2fEllipsoidAIn[0][0] != 0.0f) {
          afA[0] = m_a2x2fEllipsoidAIn[0][0];
          afA[1] = m_a2x2fEllipsoidAIn[0][1];
          afA[2] = m_a2x2fEllipsoidAIn[1][0];
          afA[3] = m_a2x2fEllipsoidAIn[1][1];
          afB[0] = m_a2fEllipsoidbIn[0];
          afB[1] = m_a2fEllipsoidbIn[1];
          fC = m_fEllipsoidcIn;
          // The flag marks a slice integrated with an ellipse that was not fitted to it; step 11
          // then prefers a profile-fitted intensity for it. Flags are kept as floats, which hold
          // these small integers exactly.
          pfFlags[nZ] = static_cast<float>(static_cast<int>(pfFlags[nZ]) | ms_nPerSliceIntegrateWeak);
        } else if (m_a2x2fEllipsoidA[0][0] == 0.0f) {
          nE = nCalcEllipsoid(nZ, anCent, afA, afB, fC);
        } else {
          afA[0] = m_a2x2fEllipsoidA[0][0];
          afA[1] = m_a2x2fEllipsoidA[0][1];
          afA[2] = m_a2x2fEllipsoidA[1][0];
          afA[3] = m_a2x2fEllipsoidA[1][1];
          afB[0] = m_a2fEllipsoidb[0];
          afB[1] = m_a2fEllipsoidb[1];
          fC = m_fEllipsoidc;
          anCent[0] = anSavedCentre[0];
          anCent[1] = anSavedCentre[1];
          pfFlags[nZ] = static_cast<float>(static_cast<int>(pfFlags[nZ]) | ms_nPerSliceIntegrateWeak);
        }
        // Without a contiguous peak the outcome depends on the weak flag. Above 1, the slice is
        // integrated wherever it lies. At 1, it is integrated inside the window and rejected
        // outside. At 0, it is also rejected inside the window if the centroid slice had a peak.
        bool bInWindow = nZ >= nStart && nZ <= nEnd;
        if (!bInWindow && m_nIntegrateWeakFlag > 1) {
          // integrated as it is
        } else {
          if (!bInWindow)
            nE |= nIntProblem;
          else if (m_nIntegrateWeakFlag == 0 && bBestHadPeak)
            nE |= nIntProblem;
          if (m_nIntegrateWeakFlag < 2) {
            if (nZ == nBest) {
              nE |= nBit(Crefln::ms_nErrorTooFewPix);
              // From a weak centroid slice neither direction may leave the predicted window; a
              // weak slice further out limits only its own side.
              bFwdLimited = bBwdLimited = true;
            } else if (nZ < nBest) {
              bBwdLimited = true;
            } else {
              bFwdLimited = true;
            }
          }
        }
      }
      // d. The slice's ellipse mask.
      nCalcEllipsoidBitmask(nZ, anCent, ms_nEllipsoidMask, afA, afB, fC, anRange, nullptr);
      // e. Shape check; the first ellipse is saved; per-slice ellipse.
      if (!(nE & nFatal)) {
        nE |= nCheckFuzzySpotShape(nZ);
        // A zero first element means that no ellipse has been saved yet. The first slice to get
        // here sets it, and later slices only widen the covered range.
        if (m_a2x2fEllipsoidA[0][0] == 0.0f) {
          m_a2x2fEllipsoidA[0][0] = afA[0];
          m_a2x2fEllipsoidA[0][1] = afA[1];
          m_a2x2fEllipsoidA[1][0] = afA[2];
          m_a2x2fEllipsoidA[1][1] = afA[3];
          m_a2fEllipsoidb[0] = afB[0];
          m_a2fEllipsoidb[1] = afB[1];
          m_fEllipsoidc = fC;
          m_a2x2nEllipsoidRange[0][0] = anRange[0];
          m_a2x2nEllipsoidRange[0][1] = anRange[1];
          m_a2x2nEllipsoidRange[1][0] = anRange[2];
          m_a2x2nEllipsoidRange[1][1] = anRange[3];
          anSavedCentre[0] = anCent[0];
          anSavedCentre[1] = anCent[1];
        } else {
          if (anRange[0] < m_a2x2nEllipsoidRange[0][0]) m_a2x2nEllipsoidRange[0][0] = anRange[0];
          if (anRange[1] > m_a2x2nEllipsoidRange[0][1]) m_a2x2nEllipsoidRange[0][1] = anRange[1];
          if (anRange[2] < m_a2x2nEllipsoidRange[1][0]) m_a2x2nEllipsoidRange[1][0] = anRange[2];
          if (anRange[3] > m_a2x2nEllipsoidRange[1][1]) m_a2x2nEllipsoidRange[1][1] = anRange[3];
        }
        float afRelB[2] = {afB[0], afB[1]}, fRelC = fC;
        // The stored ellipse is made relative to voxel (0, 0), so readers need not know the
        // slice's centre. A circle of radius 2 (A = 0.25 on the diagonal, b = c = 0) centred at
        // (10, 10) becomes b = (-5, -5), c = 50; at (12, 10) that gives 61 - 110 + 50 = 1, still
        // on the edge.
        c3dfit::vConvertRelative(afA, afRelB, &fRelC, anCent[0], anCent[1], 0.0, 0.0);
        for (int i = 0; i < 4; i++) m_apfScratchFloat[11][4 * nZ + i] = afA[i];
        m_apfScratchFloat[15][2 * nZ] = afRelB[0];
        m_apfScratchFloat[15][2 * nZ + 1] = afRelB[1];
        m_apfScratchFloat[17][nZ] = fRelC;
      }
      // f. Before the first accepted slice the tracked centroid must lie
      // inside the ellipse.
      if (nAccepted == 0 &&
          !(pnM[anTracked[0] + static_cast<int64_t>(nExt0) * anTracked[1]] & ms_nEllipsoidMask))
        nE |= nIntProblem;
      // g. A competing spot inside the ellipse.
      if (ms_nSpecialOptions & 4) {
        float fCx, fCy;
        vGetCompetingSpot(nZ, &fCx, &fCy);
        if (fCx != 0.0f || fCy != 0.0f) {
          int nPx = nTrunc(fCx - m_nOrigOffset[0]), nPy = nTrunc(fCy - m_nOrigOffset[1]);
          if (nPx >= 0 && nPy >= 0 && nPx < nExt0 && nPy < nExt1 &&
              (pnM[nPx + static_cast<int64_t>(nExt0) * nPy] & ms_nEllipsoidMask)) {
            // Inside the predicted window a competing spot spoils the whole reflection; outside it
            // only this slice is rejected, which ends the walk on that side.
            if (nZ >= nStart && nZ <= nEnd) return nIntProblem;
            nE |= nIntProblem;
          }
        }
      }
      // h. Integration over the ellipse.
      double dRowEdge = 0.0, dColEdge = 0.0, dV = 0.0;
      double dSRp = 0.0, dSRpX = 0.0, dSRpY = 0.0;
      double dSliceCS = 0.0, dSliceCSx = 0.0, dSliceCSy = 0.0, dSliceCSz = 0.0;
      if (!(nE & nFatal)) {
        const float* pfPlane = pfPlanes + 3 * nZ;
        for (int nY = 0; nY < nExt1; nY++)
          for (int nX = 0; nX < nExt0; nX++) {
            int nMask = pnM[nX + static_cast<int64_t>(nExt0) * nY];
            if (!(nMask & ms_nEllipsoidMask)) continue;
            // One saturated or bad pixel inside the ellipse ends the whole analysis, not just the
            // slice, before any total intensity is formed.
            if (nMask & ms_nSatMask) return nBit(Crefln::ms_nErrorTooDark);
            if (nMask & ms_nBadMask) return nBit(Crefln::ms_nErrorNonunfB);
            // The plane is evaluated in fractions of the box: with plane (10, 0, 50) and 20
            // columns, column 5 has background 10 x 5 / 20 + 50 = 52.5.
            double dB = m_bFitToPlanar ? pfPlane[0] * (static_cast<double>(nX) / nExt0) +
                                             pfPlane[1] * (static_cast<double>(nY) / nExt1) +
                                             pfPlane[2]
                                       : m_a3fAvgBackground[2];
            double dR = pfV[nX + static_cast<int64_t>(nExt0) * nY] - dB;
            if (nY == 0 || nY == nExt1 - 1) dRowEdge += dR;
            if (nX == 0 || nX == nExt0 - 1) dColEdge += dR;
            dI += dR;
            // The centroid is weighted with positive residuals only, so pixels below background
            // cannot pull it away or make the weights cancel. The intensity above keeps the signed
            // values, as clipping them would bias it upwards.
            double dRp = dR > 0.0 ? dR : 0.0;
            dSRp += dRp;
            dSRpX += dRp * (nX - anRC[0]);
            dSRpY += dRp * (nY - anRC[1]);
            dSliceCS += dRp;
            dSliceCSx += dRp * (nX - anRC[0]);
            dSliceCSy += dRp * (nY - anRC[1]);
            dSliceCSz += dRp * (nZ - nBest);
            dV += dBackVar;
            if (dR < dMinR) dMinR = dR;
            if (dR > dMaxR) dMaxR = dR;
          }
        dCS += dSliceCS;
        dCSx += dSliceCSx;
        dCSy += dSliceCSy;
        dCSz += dSliceCSz;
        // i. Track observation and per-slice results.
        if (dSRp > 0.0) {
          float afObs[2] = {static_cast<float>(anRC[0] + dSRpX / dSRp),
                            static_cast<float>(anRC[1] + dSRpY / dSRp)};
          vGetShiftedCentroid(afObs, dI, nZ, true, nullptr);
        }
        pfI[nZ] = static_cast<float>(dI);
        // Background variance per pixel plus counting variance of the signal: 100 pixels with
        // background sigma 2 and 1200 counts at gain 1 give sqrt(400 + 1200) = 40. A negative
        // intensity adds no counting term.
        pfSig[nZ] = static_cast<float>(std::sqrt(dV + (dI > 0.0 ? dI : 0.0) * m_fDetectorGain));
        pfBackSig[nZ] = static_cast<float>(std::sqrt(dV));
      }
      // j. Intense range.
      if (nAccepted == 0) {
        m_nIntensePeakStart = m_nIntensePeakEnd = nZ;
      } else {
        if ((ms_nSpecialOptions & 2) && !(nE & nFatal)) {
          static const double s_aadPairs[2][2] = {{3.0, 1.0}, {5.0, 2.0}};
          // This cuts weak tails off clear spots. If the centroid slice has I/sigma above 3, a
          // slice below 1 is rejected; above 5, one below 2 is. A slice at 1.5 thus survives next
          // to a centroid slice at 4 but not at 6.
          double dBestRatio = pfI[nBest] / std::fmax(pfSig[nBest], 1.0);
          double dRatio =
              dI / std::fmax(std::sqrt(dV + (dI > 0.0 ? dI : 0.0) * m_fDetectorGain), 1.0);
          for (const auto& adPair : s_aadPairs)
            if (dBestRatio > adPair[0] && dRatio < adPair[1]) nE |= nIntProblem;
        }
        // Even an error bit that does not reject the slice keeps it out of the intense range.
        if (bSliceContig && nE == 0) {
          if (nZ < m_nIntensePeakStart) m_nIntensePeakStart = nZ;
          if (nZ > m_nIntensePeakEnd) m_nIntensePeakEnd = nZ;
        }
      }
      // k. Flags and error bits of the slice.
      int nFlags = static_cast<int>(pfFlags[nZ]);
      if (nZ >= nStart && nZ <= nEnd) nFlags |= ms_nPerSliceInMosaicity;
      if (nZ == nBest) nFlags |= ms_nPerSliceCentroid;
      pfFlags[nZ] = static_cast<float>(nFlags);
      pfErr[nZ] = static_cast<float>(nE);
      // l. A rejected slice gives back what it added.
      if (nE & nFatal) {
        pfI[nZ] = 0.0f;
        dI = 0.0;
        dCS -= dSliceCS;
        dCSx -= dSliceCSx;
        dCSy -= dSliceCSy;
        dCSz -= dSliceCSz;
      }
      // m. Intensity on the box edges.
      if ((dRowEdge != 0.0 || dColEdge != 0.0) &&
          (dI < 0.0 || dI * m_fOnEdgeMaxPercent < dRowEdge + dColEdge)) {
        // With an edge limit of 0.1, a slice of 1000 counts may have 100 on the box edges; 150
        // sets the bit of each direction that contributed.
        if (dRowEdge != 0.0) nE |= nBit(Crefln::ms_nErrorOnEdge0);
        if (dColEdge != 0.0) nE |= nBit(Crefln::ms_nErrorOnEdge1);
      }
    }

    // 3. Accept or reject.
    const bool bAccept = !(nE & nFatal);
    if (bAccept) {
      nAccum |= nE;
      if (m_nPeakStart < 0 || nZ < m_nPeakStart) m_nPeakStart = nZ;
      if (m_nPeakEnd < 0 || nZ > m_nPeakEnd) m_nPeakEnd = nZ;
      dAccWidth += anRange[1] - anRange[0] + 1;
      dAccHeight += anRange[3] - anRange[2] + 1;
      dAccI += dI;
      // Together with dAccI this yields the rotation spread of step 15: all intensity in one slice
      // gives sqrt(1/12) = 0.289, the SD of a uniform slice, and four equal slices give 0.144.
      dAccI2 += dI * dI;
      nAccepted++;
    } else if (nAccepted == 0) {
      // A rejected slice passes on its errors only while none has been accepted, which means the
      // centroid slice. A rejected tail merely ends the peak and leaves the reflection's status
      // alone.
      nAccum |= nE;
    }

    // 4. Next slice.
    if (nZ == nBest && !bAccept) break;
    // The first rejection on the way forward turns the walk round to the slice before the centroid
    // slice; a rejection on the way back ends it.
    if (bForward && !bAccept) bForward = false;
    else if (!bForward && !bAccept) break;
    int nNext = -1;
    if (bForward) {
      int nCand = nBest + nFwdSteps + 1;
      // Once a weak slice has limited this side, the walk stops at the end of the predicted window
      // instead of the walk limit.
      if (nCand <= nWalkEnd && (nCand <= nEnd || !bFwdLimited)) {
        nFwdSteps++;
        nNext = nCand;
      } else {
        bForward = false;
      }
    }
    if (!bForward) {
      int nCand = nBest - (nBwdSteps + 1);
      if (nCand >= nWalkStart && (nCand >= nStart || !bBwdLimited)) {
        nBwdSteps++;
        nNext = nCand;
      } else {
        break;
      }
    }
    nZ = nNext;
  }

  // 9. Centroid.
  m_a3fCentroid[0] = anRC[0] + 0.5f;
  m_a3fCentroid[1] = anRC[1] + 0.5f;
  m_a3fCentroid[2] = nBest + 0.5f;
  // Adds the mean offset back to the guess pixel; 0.5 moves from pixel index to pixel centre. With
  // guess 10, dCSx = 30 and dCS = 100, the centroid is 10.8. Without positive residuals the centre
  // of the guess pixel stands.
  if (dCS > 0.0) {
    m_a3fCentroid[0] = static_cast<float>(anRC[0] + 0.5 + dCSx / dCS);
    m_a3fCentroid[1] = static_cast<float>(anRC[1] + 0.5 + dCSy / dCS);
    m_a3fCentroid[2] = static_cast<float>(nBest + 0.5 + dCSz / dCS);
  }

  // 10. Profile fitting of the peak slices.
  std::vector<char> abFitted(static_cast<size_t>(m_nExt[2] > 0 ? m_nExt[2] : 0), 0);
  if (m_bProfileFitWeak && m_poProfit != nullptr && m_nPeakStart >= 0) {
    // The fit is given the centroid just computed, so this step has to follow step 9.
    double adCent[2] = {m_a3fCentroid[0], m_a3fCentroid[1]};
    for (int z = m_nPeakStart; z <= m_nPeakEnd; z++) {
      float fFitI = 0.0f, fFitSig = 0.0f;
      if (m_poProfit->nFit(z, *this, adCent, fFitI, fFitSig) == 0) {
        pfProI[z] = fFitI;
        pfProSig[z] = fFitSig;
        abFitted[static_cast<size_t>(z)] = 1;
      } else {
        pfProI[z] = pfProSig[z] = 0.0f;
      }
    }
  }

  // 11. Intensity over the peak slices.
  m_fPeakIntensity = m_fPeakIntensitySigma = m_fPeakBackgroundSigma = 0.0f;
  if (m_nPeakStart >= 0) {
    double dSumI = 0.0, dSumVar = 0.0, dSumBack = 0.0;
    for (int z = m_nPeakStart; z <= m_nPeakEnd; z++) {
      if (pfI[z] == 0.0f) continue;
      double dSliceI, dSliceSig;
      // A weak slice takes its profile-fitted values only when it was
      // fitted; without a fit (no profile object, the default, or a fit
      // that failed) every slice contributes its own intensity and variance.
      if ((static_cast<int>(pfFlags[z]) & ms_nPerSliceIntegrateWeak) &&
          abFitted[static_cast<size_t>(z)]) {
        dSliceI = pfProI[z];
        dSliceSig = pfProSig[z];
      } else if (pfProI[z] == 0.0f || pfSig[z] < pfProSig[z]) {
        dSliceI = pfI[z];
        dSliceSig = pfSig[z];
      } else {
        dSliceI = pfProI[z];
        dSliceSig = pfProSig[z];
      }
      dSumI += dSliceI;
      dSumVar += dSliceSig * dSliceSig;
      dSumBack += static_cast<double>(pfBackSig[z]) * pfBackSig[z];
    }
    m_fPeakIntensity = static_cast<float>(dSumI);
    m_fPeakIntensitySigma = static_cast<float>(std::sqrt(dSumVar));
    m_fPeakBackgroundSigma = static_cast<float>(std::sqrt(dSumBack));
  }

  // 12. Strong clean reflections feed the per-slice profiles.
  if (nAccum == 0 && m_poProfit != nullptr && m_nPeakStart >= 0 &&
      m_fPeakIntensity >= m_fMinProfitPeakIntensity)
    m_poProfit->nAdd(m_nPeakStart, m_nPeakEnd, *this);

  // 13. Centroid check.
  {
    const int anGuess[3] = {anRC[0], anRC[1], nBest};
    bool bOutside = false, bGuessOutside = false;
    // Each coordinate outside the box is replaced by that of the guess, the others being kept. The
    // negated comparison also catches a NaN.
    for (int d = 0; d < 3; d++)
      if (m_a3fCentroid[d] < 0.0f || !(m_a3fCentroid[d] < m_nExt[d])) {
        if (!bOutside)
          printf("OCentroid: %.2f, %.2f, %.2f\n", m_a3fCentroid[0], m_a3fCentroid[1],
                 m_a3fCentroid[2]);
        bOutside = true;
        m_a3fCentroid[d] = anGuess[d] + 0.5f;
        if (anGuess[d] < 0 || anGuess[d] >= m_nExt[d]) bGuessOutside = true;
      }
    if (bGuessOutside) printf("NOCentroid: %d, %d, %d\n", anRC[0], anRC[1], nBest);
  }

  // 14. Range of the background-subtracted peak values.
  m_fPeakMinValue = static_cast<float>(dMinR);
  m_fPeakMaxValue = static_cast<float>(dMaxR);

  // 15. Spread over slices, peak size and sharpness.
  m_fRotSigma = (dAccI == 0.0) ? 1.0f
                               : static_cast<float>(std::sqrt(dAccI2 / (dAccI * dAccI * 12.0)));
  m_a3fPeakSize[0] = nAccepted > 0 ? static_cast<float>(dAccWidth / nAccepted) : 10.0f;
  m_a3fPeakSize[1] = nAccepted > 0 ? static_cast<float>(dAccHeight / nAccepted) : 10.0f;
  m_a3fPeakSize[2] = static_cast<float>(m_nPeakEnd - m_nPeakStart + 1);
  {
    // The strongest position is in pixel indices and the centroid in box coordinates, hence the
    // 0.5. The distance is taken relative to half the peak's diagonal: 1 pixel apart in a 6 by 8
    // peak gives 2 x 1 / 10 = 0.2, and 0 means that they coincide.
    double dDx = m_a3fPeakMaxValue[0] + 0.5 - m_a3fCentroid[0];
    double dDy = m_a3fPeakMaxValue[1] + 0.5 - m_a3fCentroid[1];
    double dLen = std::hypot(m_a3fPeakSize[0], m_a3fPeakSize[1]);
    m_fPeakSharpness = dLen > 0.0 ? static_cast<float>(2.0 * std::hypot(dDx, dDy) / dLen) : 0.0f;
  }

  // 16. Trimming of the intense range.
  if ((ms_nSpecialOptions & 1) && m_fPeakIntensity > 0.0f && m_nIntensePeakStart != -1 &&
      m_nIntensePeakEnd != -1 && m_nIntensePeakStart != m_nIntensePeakEnd) {
    const double dF = 1.0 - m_fFractionIntense;
    double dT = 0.0;
    // An end slice is low if cutting it keeps the total removed below the allowed share, or if its
    // I/sigma is too small. With a fraction of 0.9 and total 1000, an end of 60 goes; a next one
    // of 70 would make 130, above 100, and stays unless its I/sigma is low.
    auto bLow = [&](int s, double dTotal) {
      double dRatio = pfSig[s] > 0.0f ? pfI[s] / pfSig[s] : 0.0;
      return (dTotal + pfI[s]) / m_fPeakIntensity < dF || dRatio < m_fMosaicityLowestSpotIoverSig;
    };
    bool bRemoved = true;
    while (bRemoved && m_nIntensePeakEnd - m_nIntensePeakStart + 1 > 1) {
      bRemoved = false;
      const int s = m_nIntensePeakStart, e = m_nIntensePeakEnd;
      // Both ends are judged against the same dT before either is cut, so the result does not
      // depend on which end comes first.
      const bool bLowS = bLow(s, dT), bLowE = bLow(e, dT);
      // Cutting both of the last two slices would leave the start behind the end, so the range is
      // marked empty with -1 instead.
      if (e - s + 1 == 2 && bLowS && bLowE) {
        m_nIntensePeakStart = m_nIntensePeakEnd = -1;
        break;
      }
      if (bLowS) {
        dT += pfI[s];
        m_nIntensePeakStart++;
        bRemoved = true;
      }
      if (bLowE) {
        dT += pfI[e];
        m_nIntensePeakEnd--;
        bRemoved = true;
      }
    }
  }
  return nAccum;
}
