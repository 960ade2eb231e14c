// Rocking-curve model of the post-integration analysis: one standard
// profile per profile batch, stretched per reflection by its expansion
// factor and centred on its calculated rotation angle plus a shift per
// refine batch, compared with the observed slice intensities.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "Cprofit2DSlices.h"
#include "Crefln.h"
#include "Creflnlist.h"

namespace {
// Slice flags of a partial reflection.
const int knFlagCentroid = 2;
const int knFlagNotInStatistical = 8;

// Sizing an array may move its storage, so callers take the raw pointer from d again after each
// call.
void vSizeZero(itr<double>& af, int n) {
  af.setsize(n);
  for (int i = 0; i < n; i++) af.d[i] = 0.0;
}
void vSizeZero(itr<int>& an, int n) {
  an.setsize(n);
  for (int i = 0; i < n; i++) an.d[i] = 0;
}
}  // namespace

// With bInit set, lays out the x grid and gives each profile the same starting curve; otherwise
// takes over the curves that the last fEvaluate gathered in m_afStandardProfileYNext. Profile p
// occupies nProfilePoints values from p * m_nProfilePoints on. The curves are not normalised here;
// fEvaluate divides by their sum.
int Cprofit2DSlices::nBuildStandardProfile(bool bInit) {
  if (bInit) {
    -m_afStandardProfileX;
    if (m_fStandardProfileStep > 0.0) {
      // A maximum of 1 and a step of 0.5 give the five points -1, -0.5, 0, 0.5, 1. The cap bounds
      // the grid when the step is tiny, and a step of 0 or less leaves it empty.
      for (double fX = -m_fStandardProfileMax; fX <= m_fStandardProfileMax;
           fX += m_fStandardProfileStep) {
        if (m_afStandardProfileX.size() >= 1000000) break;
        m_afStandardProfileX + fX;
      }
    }
    m_pfStandardProfileX = m_afStandardProfileX.d;
    m_nProfilePoints = m_afStandardProfileX.size();
    const int nValues = m_nNumProfiles * m_nProfilePoints;
    m_afStandardProfileY.setsize(nValues);
    m_pfStandardProfileY = m_afStandardProfileY.d;
    // 1 / (1 + 4 (2^(1/m) - 1) (x - x0)^2 / w^2)^m with m = 1, x0 = 0, w = 1.
    for (int p = 0; p < m_nNumProfiles; p++) {
      for (int k = 0; k < m_nProfilePoints; k++) {
        const double fX = m_pfStandardProfileX[k];
        // At x = 0.5 this is 1 / (1 + 1) = 0.5, so the starting curve has a full width of 1 at
        // half height.
        m_pfStandardProfileY[p * m_nProfilePoints + k] = 1.0 / (1.0 + 4.0 * fX * fX);
      }
    }
    vSizeZero(m_afStandardProfileYNext, nValues);
    m_pfStandardProfileYNext = m_afStandardProfileYNext.d;
  } else {
    const int nValues = m_nNumProfiles * m_nProfilePoints;
    m_afStandardProfileY.setsize(nValues);
    m_pfStandardProfileY = m_afStandardProfileY.d;
    for (int i = 0; i < nValues; i++)
      m_pfStandardProfileY[i] = (i < m_afStandardProfileYNext.size()) ? m_afStandardProfileYNext.d[i] : 0.0;
  }
  return 0;
}

int Cprofit2DSlices::nSuggest() {
  vSizeZero(m_afRefineParamShift, m_anRefineBatchStart.size());
  m_pfRefineParamShift = m_afRefineParamShift.d;
  return 0;
}

// Fits the current curves to the observed slices and returns the mean chi-square per reflection,
// taking the better of its two profile batches. On the way it gathers the next curves, the width
// histogram and the chi-square and shift sums per refine batch, all zeroed at the start. The three
// output arrays get one value per slice for each profile batch evaluated, so a reflection can
// appear in them twice.
double Cprofit2DSlices::fEvaluate(itr<double>& afCalcValues, itr<double>& afObsValues,
                                  itr<double>& afSigmaValues) {
  const int nPoints = m_nProfilePoints;
  const int nRefineBatches = m_anRefineBatchStart.size();
  vSizeZero(m_afStandardProfileYNext, m_nNumProfiles * nPoints);
  m_pfStandardProfileYNext = m_afStandardProfileYNext.d;
  vSizeZero(m_afStandardProfileWidthY, nPoints * m_nResoGroups);
  m_pfStandardProfileWidthY = m_afStandardProfileWidthY.d;
  vSizeZero(m_afRefineBatchChiSq, nRefineBatches);
  m_pfRefineBatchChiSq = m_afRefineBatchChiSq.d;
  vSizeZero(m_anRefineBatchContrib, nRefineBatches);
  m_pnRefineBatchContrib = m_anRefineBatchContrib.d;
  vSizeZero(m_afRefineBatchObsShift, nRefineBatches);
  m_pfRefineBatchObsShift = m_afRefineBatchObsShift.d;
  vSizeZero(m_afRefineBatchContrib, nRefineBatches);
  m_pfRefineBatchContrib = m_afRefineBatchContrib.d;
  // Unlike the sums above, the shifts carry over from call to call; only newly added batches start
  // at 0.
  if (m_afRefineParamShift.size() < nRefineBatches) {
    const int nOld = m_afRefineParamShift.size();
    m_afRefineParamShift.setsize(nRefineBatches);
    for (int i = nOld; i < nRefineBatches; i++) m_afRefineParamShift.d[i] = 0.0;
  }
  m_pfRefineParamShift = m_afRefineParamShift.d;
  -afCalcValues;
  -afObsValues;
  -afSigmaValues;
  m_fBestChiSq = 0.0;
  if (m_poIntegrate == nullptr || m_poPartial == nullptr) return 0.0;

  Creflnlist& oPart = *m_poPartial;
  const int nFP_Flag = oPart.nGetFieldIndex(Cstring("nPartialFlag"));
  const int nFP_ObsMid = oPart.nGetFieldIndex(Cstring("fObs_rot_mid"));
  const int nFP_CalcMid = oPart.nGetFieldIndex(Cstring("fCalc_rot_mid"));
  const int nFP_I = oPart.nGetFieldIndex(Cstring("fIntensity"));
  const int nFP_SigI = oPart.nGetFieldIndex(Cstring("fSigmaI"));
  const int nFP_IProfit = oPart.nGetFieldIndex(Cstring("fIntensityProfit"));
  const int nFP_SigIProfit = oPart.nGetFieldIndex(Cstring("fSigmaIProfit"));
  const int nParts = oPart.nGetNumReflns();
  auto vSetFlag8 = [&](int nSlice, bool bSet) {
    if (nFP_Flag < 0) return;
    int nFlag = oPart[nSlice].nGetField(nFP_Flag);
    nFlag = bSet ? (nFlag | knFlagNotInStatistical) : (nFlag & ~knFlagNotInStatistical);
    oPart[nSlice].vSetField(nFP_Flag, nFlag);
  };
  // Cleared for all slices first, so those of a reflection skipped below end up without the flag.
  for (int i = 0; i < nParts; i++) vSetFlag8(i, false);
  if (nFP_ObsMid < 0 || nFP_CalcMid < 0) return 0.0;

  const double fDeltaX = (nPoints > 1) ? m_pfStandardProfileX[1] - m_pfStandardProfileX[0] : 0.0;
  const int nLinked = (m_anPartialStart.size() < m_anPartialEnd.size()) ? m_anPartialStart.size()
                                                                        : m_anPartialEnd.size();
  std::vector<double> afF, afI, afSig;
  double fChiSum = 0.0;
  int nChiCount = 0;
  // Moves forward only, as j rises, so the refine batches must be in ascending order; reflections
  // past the last end stay with the last batch.
  int nRB = 0;
  for (int j = 0; j < m_nIntRefs; j++) {
    while (nRB < nRefineBatches - 1 && j > m_anRefineBatchEnd[nRB]) nRB++;
    double fS = 0.0;
    bool bHalfFound = false;  // the half-intensity angle has been found
    double fTRefl = 0.0;  // the sum of the reflection's slice intensities
    double a2fChi[2] = {0.0, 0.0};
    bool a2bDone[2] = {false, false};
    const int nStart = (j < nLinked) ? m_anPartialStart[j] : -1;
    const int nEnd = (j < nLinked) ? m_anPartialEnd[j] : -1;
    const int nSlices = (nStart >= 0 && nEnd >= nStart && nEnd < nParts) ? nEnd - nStart + 1 : 0;
    const int nGroup = (j < m_anResoBatch.size()) ? m_pnResoBatch[j] : -1;
    for (int nSlot = 0; nSlot < 2; nSlot++) {
      const int nBatch = (j < m_a2anProfileBatch[nSlot].size()) ? m_a2pnProfileBatch[nSlot][j] : -1;
      // Two slices are the minimum, because both the slice width and the chi-square divide by
      // nSlices - 1.
      if (nBatch < 0 || nSlices < 2 || nGroup < 0 || nGroup >= ms_nMaxResoGroups) continue;
      if (nBatch >= m_anProfileBatchIndex[nGroup].size()) continue;
      const int p = m_anProfileBatchIndex[nGroup][nBatch];
      if (p < 0 || p >= m_nNumProfiles) continue;
      // fE stretches the profile's x scale to degrees of rotation for this reflection, and fPhiC
      // is the angle on which the curve is centred.
      const double fE = m_pfLorentz[j] * m_pfDStar[j];
      const double fPhiC = (nRB < nRefineBatches ? m_pfRefineParamShift[nRB] : 0.0) +
                           oPart[nEnd].fGetField(nFP_CalcMid);
      const double fPhi0 = oPart[nStart].fGetField(nFP_ObsMid);
      // Mean spacing of the slice centres: 10.0 to 10.4 over five slices gives 0.1, and the first
      // slice then begins at fPhiS = 9.95.
      const double fW = (oPart[nEnd].fGetField(nFP_ObsMid) - fPhi0) / (nSlices - 1);
      // Slices that do not advance in rotation, or a reflection without an
      // expansion factor, cannot be mapped onto the profile.
      if (!(fW > 0.0) || !(fE > 0.0) || nPoints < 2) continue;
      const double fPhiS = fPhi0 - fW / 2.0;
      const double* pfY = m_pfStandardProfileY + static_cast<size_t>(p) * nPoints;

      afF.assign(nSlices, 0.0);
      double fTotal = 0.0;
      for (int k = 0; k < nPoints; k++) {
        const double fPhi = fE * m_pfStandardProfileX[k] / m_fBroadening + fPhiC;
        fTotal += pfY[k];
        // Without this test a point up to one width before the first slice would truncate to 0 and
        // be counted in it. Points outside the slices still add to fTotal, so the fractions in afF
        // can sum to less than 1.
        if (fPhi >= fPhiS) {
          const double fL = std::trunc((fPhi - fPhiS) / fW);
          if (fL < nSlices) afF[static_cast<int>(fL)] += pfY[k];
        }
      }
      const double fDiv = (fTotal < 0.00001) ? 0.00001 : fTotal;
      for (int l = 0; l < nSlices; l++) afF[l] /= fDiv;

      afI.assign(nSlices, 0.0);
      afSig.assign(nSlices, 1.0);
      for (int l = 0; l < nSlices; l++) {
        const Crefln& oR = oPart[nStart + l];
        const double fSum = (nFP_I >= 0) ? oR.fGetField(nFP_I) : 0.0;
        const double fSumSig = (nFP_SigI >= 0) ? oR.fGetField(nFP_SigI) : 0.0;
        double fI = fSum, fSig = fSumSig;
        if (nFP_IProfit >= 0 && nFP_SigIProfit >= 0) {
          const double fProf = oR.fGetField(nFP_IProfit);
          const double fProfSig = oR.fGetField(nFP_SigIProfit);
          // The profile-fitted intensity is preferred unless it is exactly 0 or its sigma is over
          // four times the summed one: against a summed sigma of 10, 40 is accepted and 45 is not.
          if (!(fProf == 0.0 || fProfSig > 4.0 * fSumSig)) {
            fI = fProf;
            fSig = fProfSig;
          }
        }
        afI[l] = fI;
        // A slice without a positive sigma is weighed as sigma 1.
        afSig[l] = (fSig > 0.0) ? fSig : 1.0;
      }
      double fNum = 0.0, fDen = 0.0, fT = 0.0;
      for (int l = 0; l < nSlices; l++) {
        fNum += afI[l] * afF[l] / (afSig[l] * afSig[l]);
        fDen += afF[l] * afF[l] / (afSig[l] * afSig[l]);
        fT += afI[l];
      }
      // Least-squares scale of the curve to the slices, weighted by 1 / sigma^2. Fractions 0.25,
      // 0.5, 0.25 and intensities 100, 200, 100 with sigma 10 give 1.5 / 0.00375 = 400.
      const double fK = (fDen != 0.0) ? fNum / fDen : 0.0;
      double fChi = 0.0, fSummed = 0.0;
      int nWidth = 0;
      for (int l = 0; l < nSlices; l++) {
        const double fFit = fK * afF[l];
        const double fRes = (fFit - afI[l]) / afSig[l];
        fChi += fRes * fRes;
        afCalcValues + fFit;
        afObsValues + afI[l];
        afSigmaValues + afSig[l];
        // Marked by a flag, not by a value of 0: a curve centred exactly on
        // the calculated angle has a half-intensity shift of 0.
        if (fT > 0.0 && afI[l] > 0.0 && !bHalfFound && fSummed + afI[l] > fT / 2.0) {
          // Interpolates within the slice where the running sum passes half the total. Intensities
          // 10, 30, 10 have their half at 25, so the angle lies (25 - 10) / 30 = 0.5 into the
          // second slice. Subtracting fPhiC, which already holds the current shift, leaves a
          // correction to add to that shift.
          fS = fPhiS + fW * l + fW * (fT / 2.0 - fSummed) / afI[l] - fPhiC;
          bHalfFound = true;
        }
        fSummed += afI[l];
        const int nFlag = (nFP_Flag >= 0) ? oPart[nStart + l].nGetField(nFP_Flag) : 0;
        const bool bInside = afSig[l] <= std::fmin(afI[l], fFit) || (nFlag & knFlagCentroid);
        vSetFlag8(nStart + l, !bInside);
        if (fK > 0.0 && fT > 0.0) {
          auto nPointOf = [&](double fPhi) {
            double fKk = std::trunc(((fPhi - fPhiC) / fE - m_pfStandardProfileX[0]) / fDeltaX);
            if (!(fKk >= 0.0)) fKk = 0.0;
            if (fKk > nPoints - 1) fKk = nPoints - 1;
            return static_cast<int>(fKk);
          };
          const int nK0 = nPointOf(fPhiS + l * fW);
          const int nK1 = nPointOf(fPhiS + (l + 1) * fW);
          // The slice's share of the total goes to each grid point it covers, ends included; a
          // negative intensity adds nothing.
          const double fAdd = (afI[l] / fT > 0.0) ? afI[l] / fT : 0.0;
          double* pfNext = m_pfStandardProfileYNext + static_cast<size_t>(p) * nPoints;
          for (int k = nK0; k <= nK1; k++) pfNext[k] += fAdd;
          if (nK1 - nK0 > nWidth) nWidth = nK1 - nK0;
        }
      }
      // One degree of freedom is used up by the fitted scale fK.
      fChi /= (nSlices - 1);
      if (nWidth > 0) {
        double* pfHist = m_pfStandardProfileWidthY + static_cast<size_t>(nGroup) * nPoints;
        // Adds a centred bar to the group's histogram: a width of 4 raises the five points from -2
        // to 2 around the middle.
        for (int i = -(nWidth / 2); i <= nWidth / 2; i++) {
          const int nIdx = nPoints / 2 + i;
          if (nIdx >= 0 && nIdx < nPoints) pfHist[nIdx] += 1.0;
        }
      }
      a2fChi[nSlot] = fChi;
      a2bDone[nSlot] = true;
      fTRefl = fT;
    }
    if (a2bDone[0] || a2bDone[1]) {
      // On equal chi-squares the second profile batch wins.
      const int nBest = (a2bDone[1] && (!a2bDone[0] || a2fChi[1] <= a2fChi[0])) ? 1 : 0;
      if (j < m_anBestProfileBatchi.size()) m_pnBestProfileBatchi[j] = nBest;
      fChiSum += a2fChi[nBest];
      nChiCount++;
      if (nRB < nRefineBatches) {
        m_pfRefineBatchChiSq[nRB] += a2fChi[nBest];
        m_pnRefineBatchContrib[nRB]++;
        const double fT = fTRefl;
        if (bHalfFound && fT > 0.0) {
          // Weighted by total intensity, so strong reflections dominate the mean shift that
          // nRefineMosaicityModel forms from the two sums.
          m_pfRefineBatchObsShift[nRB] += fT * fS;
          m_pfRefineBatchContrib[nRB] += fT;
        }
      }
    }
  }
  m_fBestChiSq = (nChiCount > 0) ? fChiSum / nChiCount : 0.0;
  // Turns the sums into means; a batch with 10 or fewer reflections reports 0.
  for (int b = 0; b < nRefineBatches; b++)
    m_pfRefineBatchChiSq[b] =
        (m_pnRefineBatchContrib[b] >= 11) ? m_pfRefineBatchChiSq[b] / m_pnRefineBatchContrib[b] : 0.0;
  return m_fBestChiSq;
}

// Each cycle evaluates with the old curves to gather new ones, installs those, and evaluates again
// so that the shifts are measured against them. The sums left at the end belong to the shifts
// before the last step was added.
int Cprofit2DSlices::nRefineMosaicityModel() {
  if (nBuildStandardProfile(true) != 0) return 1;
  if (nSuggest() != 0) return 1;
  printf("\nWorking ... ");
  fflush(stdout);
  itr<double> afCalc, afObs, afSigma;
  double fStep = 0.0;
  for (int nCycle = 0; nCycle < 4; nCycle++) {
    fEvaluate(afCalc, afObs, afSigma);
    nBuildStandardProfile(false);
    fEvaluate(afCalc, afObs, afSigma);
    for (int b = 0; b < m_anRefineBatchStart.size(); b++) {
      // fStep lives outside both loops, so a batch without contributions moves by the step last
      // computed, possibly in the previous cycle. Before a first step exists it moves by 0.
      if (m_pfRefineBatchContrib[b] > 0.0) fStep = m_pfRefineBatchObsShift[b] / m_pfRefineBatchContrib[b];
      m_pfRefineParamShift[b] += fStep;
    }
  }
  printf(" Almost done.\n");
  fflush(stdout);
  return 0;
}

// Prints widths averaged over the profiles now held in m_afStandardProfileY; nPart affects only
// the heading.
int Cprofit2DSlices::nPrintMosaicityModel(int nPart) {
  static const double afFractions[6] = {0.7, 0.5, 0.3, 0.1, 0.05, 0.01};
  const int nPoints = m_nProfilePoints;
  const double fDeltaX = (nPoints > 1) ? m_pfStandardProfileX[1] - m_pfStandardProfileX[0] : 0.0;
  double afArea[6], afHeight[6];
  for (int f = 0; f < 6; f++) {
    const double fFrac = afFractions[f];
    double fSumArea = 0.0, fSumHeight = 0.0;
    int nProfiles = 0;
    for (int p = 0; p < m_nNumProfiles && nPoints > 0; p++) {
      if (static_cast<int64_t>(p + 1) * nPoints > m_afStandardProfileY.size()) break;
      const double* pfY = m_pfStandardProfileY + static_cast<size_t>(p) * nPoints;
      int nPeak = 0;
      double fTotal = 0.0;
      for (int k = 0; k < nPoints; k++) {
        fTotal += pfY[k];
        if (pfY[k] > pfY[nPeak]) nPeak = k;
      }
      // Total-area width: widen the window until at most the fraction lies
      // outside it.
      int nLeft = nPeak, nRight = nPeak, nSteps = 0;
      double fInside = pfY[nPeak];
      while (fTotal > 0.0 && (fTotal - fInside) / fTotal > fFrac && (nLeft > 0 || nRight < nPoints - 1)) {
        if (nLeft > 0) fInside += pfY[--nLeft];
        if (nRight < nPoints - 1) fInside += pfY[++nRight];
        nSteps++;
      }
      // 2 * nSteps + 1 points, counted as if the window grew on both sides even when one side has
      // reached the grid's end. Two steps on a 0.01 grid give 0.05.
      fSumArea += fDeltaX * (2 * (nSteps + 1) - 1);
      // Peak-height width.
      int nL = nPeak, nR = nPeak;
      while (nL > 0 && !(pfY[nL] < fFrac * pfY[nPeak])) nL--;
      while (nR < nPoints - 1 && !(pfY[nR] < fFrac * pfY[nPeak])) nR++;
      // Both searches stop on the first point below the limit, and that point is counted: heights
      // 0.2, 0.6, 1, 0.6, 0.2 at fraction 0.5 give five points.
      fSumHeight += fDeltaX * (nR - nL + 1);
      nProfiles++;
    }
    afArea[f] = (nProfiles > 0) ? fSumArea / nProfiles : 0.0;
    afHeight[f] = (nProfiles > 0) ? fSumHeight / nProfiles : 0.0;
  }
  printf("\nRocking curve width analysis");
  if (nPart == -1 || nPart < 0 || nPart >= m_anIntegrateFilePartStart.size() ||
      nPart >= m_anIntegrateFilePartEnd.size())
    printf("\n");
  else
    printf(" (for reflections %d through %d only)\n", m_anIntegrateFilePartStart[nPart],
           m_anIntegrateFilePartEnd[nPart]);
  printf("------------------------------------\n");
  printf(" Full-width         (Degrees)\n");
  printf(" at %% of     Total_area   Max_height\n");
  printf("------------------------------------\n");
  for (int f = 0; f < 6; f++)
    printf("  %4.0lf%%         %.3lf        %.3lf\n", afFractions[f] * 100.0, afArea[f], afHeight[f]);
  printf("------------------------------------\n");
  printf("\n");
  return 0;
}
