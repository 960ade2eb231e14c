// Noise and gain analysis of the post-integration analysis: removes
// reflections with strongly deviating positions, estimates the detector
// gain from the backgrounds, and re-sums every remaining reflection from its
// partial slices, dropping the slices outside its mosaicity ranges.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "C3Ddata.h"
#include "Cprofit2DSlices.h"
#include "Crefln.h"
#include "Creflnlist.h"
#include "Cstat.h"
#include "pomrixsys_files.h"
#include "pomrixvec.h"

namespace {

// Bins of the intensity table in step 5: six with an upper bound and one open bin above the last
// bound.
const int knBins = 7;

// Totals kept over the parts of one run, one per line of the summary.
struct tNoiseTotals {
  int nRemovedPosition;
  int nRemovedProfile;
  int nRemovedOverlap;
  int nOutput;
  int nNoisyTails;
  int nMixed;
  int nOnlyProfiled;
  int nOnlyNonProfiled;
  // Reflections whose slice range is missing or empty, counted whether or not they are selected.
  int nNoPartials;
  int nBeyondMosaicity;
  int nOnlyCentroid;
  // Fitted slices that went into a sum. nProfilesExamined also counts fitted slices that were
  // dropped afterwards, so this is never the larger of the two.
  int nProfilesUsed;
  int nProfilesExamined;
};
// Static, so it is shared by every Cprofit2DSlices object in the process and outlives a call.
tNoiseTotals s_oTotals = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// A negative index means the list has no such field, which then reads as 0. A list without
// profile-fitted fields thus falls back to the summed intensities in step 3 without a separate
// check.
float fFloatOr0(const Crefln& oRefln, int nField) {
  return (nField >= 0) ? oRefln.fGetField(nField) : 0.0f;
}

void vSetFloatIf(Crefln& oRefln, int nField, double fValue) {
  if (nField >= 0) oRefln.vSetField(nField, static_cast<float>(fValue));
}

const char* const kpcDashesTable =
    "-------------------------------------------------------------------------------";
const char* const kpcDashesGain = "----------------------------------------------";
const char* const kpcDashesTotals =
    "-----------------------------------------------------------------------------";

}  // namespace

// Works in place: intensity, sigmas and rotation width are rewritten in the integrate list, while
// in the partial list only m_nSelect changes, with 0 for kept and 1 for left out.
// nFindIntersections has to run first for its removals and its count to be taken in. Returns 1
// when a list is missing or the partial list is in the unknown state; the totals are then neither
// reset, added to nor printed.
int Cprofit2DSlices::nCalcRemoveNoise(bool bFirstPart, bool bLastPart) {
  if (m_poPartial == nullptr || m_poPartial->m_eThe_State == eReflnlist_unknown_state ||
      m_poIntegrate == nullptr)
    return 1;
  Creflnlist& oInt = *m_poIntegrate;
  Creflnlist& oPart = *m_poPartial;
  const int nInt = oInt.nGetNumReflns();
  const int nPart = oPart.nGetNumReflns();
  const bool bVerbose = sGetEnv(Cstring("POMRIX_VERBOSE")).length() > 0;

  const int nFI_ObsPx0 = oInt.nGetFieldIndex(Creflnlist::ms_sfObsPx0, eReflnField_float_type);
  const int nFI_ObsPx1 = oInt.nGetFieldIndex(Creflnlist::ms_sfObsPx1, eReflnField_float_type);
  const int nFI_CalcPx0 = oInt.nGetFieldIndex(Creflnlist::ms_sfCalcPx0, eReflnField_float_type);
  const int nFI_CalcPx1 = oInt.nGetFieldIndex(Creflnlist::ms_sfCalcPx1, eReflnField_float_type);
  const int nFI_RotMid = oInt.nGetFieldIndex(Creflnlist::ms_sfObsRotMid, eReflnField_float_type);
  const int nFI_RotWidth =
      oInt.nGetFieldIndex(Creflnlist::ms_sfObsRotWidth, eReflnField_float_type);
  const int nFI_Bkg = oInt.nGetFieldIndex(Creflnlist::ms_sfBackground, eReflnField_float_type);
  const int nFI_BkgSig =
      oInt.nGetFieldIndex(Creflnlist::ms_sfBackgroundSigma, eReflnField_float_type);
  const int nFI_I = oInt.nGetFieldIndex(Creflnlist::ms_sfIntensity, eReflnField_float_type);
  const int nFI_SigI = oInt.nGetFieldIndex(Creflnlist::ms_sfSigmaI, eReflnField_float_type);

  const int nFP_I = oPart.nGetFieldIndex(Creflnlist::ms_sfIntensity, eReflnField_float_type);
  const int nFP_SigI = oPart.nGetFieldIndex(Creflnlist::ms_sfSigmaI, eReflnField_float_type);
  const int nFP_IProf =
      oPart.nGetFieldIndex(Creflnlist::ms_sfProfitIntensity, eReflnField_float_type);
  const int nFP_SigIProf =
      oPart.nGetFieldIndex(Creflnlist::ms_sfProfitSigmaI, eReflnField_float_type);
  const int nFP_BkgSig =
      oPart.nGetFieldIndex(Creflnlist::ms_sfBackgroundSigma, eReflnField_float_type);
  const int nFP_RotMid = oPart.nGetFieldIndex(Creflnlist::ms_sfObsRotMid, eReflnField_float_type);
  const int nFP_Flag = oPart.nGetFieldIndex(Creflnlist::ms_snPartialFlag, eReflnField_int_type);

  tNoiseTotals oCall = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

  // 1. Observed against calculated position.
  std::vector<double> afDist(static_cast<size_t>(nInt));
  Cstat oStat(0, 16);
  oStat.vClearRaw();
  // Reflections deselected earlier still enter the mean and deviation, although the removal below
  // passes over them.
  for (int j = 0; j < nInt; j++) {
    const double f0 = static_cast<double>(fFloatOr0(oInt[j], nFI_ObsPx0)) -
                      static_cast<double>(fFloatOr0(oInt[j], nFI_CalcPx0));
    const double f1 = static_cast<double>(fFloatOr0(oInt[j], nFI_ObsPx1)) -
                      static_cast<double>(fFloatOr0(oInt[j], nFI_CalcPx1));
    afDist[j] = std::sqrt(f0 * f0 + f1 * f1);
    oStat.vAddRaw(afDist[j], 1.0);
  }
  const double fDistMean = oStat.fAverageRaw();
  const double fDistSD = oStat.fStandardDeviationRaw();
  for (int j = 0; j < nInt; j++) {
    if (oInt[j].m_nSelect != 0) continue;
    // One-sided: only distances above the mean count as deviating. With a mean of 0.5 and a
    // deviation of 0.2 the limit is 1.5. A single reflection has deviation 0 and lies at the mean,
    // so it stays.
    if (afDist[j] - fDistMean > 5.0 * fDistSD) {
      oInt[j].m_nSelect = 1;
      oCall.nRemovedPosition++;
    }
  }

  // 2. Detector gain from the backgrounds: sigma^2 = gain * background + offset.
  if (m_fGainEst < 0.0) {
    // A negative m_fGainEst stands for not yet known; once a part has given an estimate, later
    // calls keep it. This step has to come before step 3, which overwrites the background sigmas
    // read here.
    bool bEstimated = false;
    if (nInt >= 101) {
      std::vector<double> afBkg(static_cast<size_t>(nInt)), afBkgVar(static_cast<size_t>(nInt));
      for (int j = 0; j < nInt; j++) {
        afBkg[j] = fFloatOr0(oInt[j], nFI_Bkg);
        const double fSig = fFloatOr0(oInt[j], nFI_BkgSig);
        afBkgVar[j] = fSig * fSig;
      }
      // The order of the columns fixes the order of the results: afArgs[0] belongs to the
      // background, afArgs[1] to ms_pfConst.
      double* apfFuncs[2] = {afBkg.data(), ms_pfConst};
      double afArgs[2] = {0.0, 0.0};
      const int nStat = nSolveLeastSquares(2, nInt, afBkgVar.data(), nullptr, apfFuncs, afArgs,
                                           nullptr, nullptr, nullptr, nullptr);
      const double fGain = afArgs[0];
      const double fOffset = afArgs[1];
      // A negative slope cannot be a gain; m_fGainEst then stays negative, so the next call tries
      // again.
      if (nStat == 0 && fGain >= 0.0) {
        // Sorting breaks the pairing of afBkg with afBkgVar by index, so it must wait until the
        // fit is done.
        std::sort(afBkg.begin(), afBkg.end());
        // Takes a background near the low end instead of the very lowest: with 500 reflections
        // floor(0.02 * 500) = 10, the eleventh smallest.
        int nMinPos = static_cast<int>(std::floor(0.02 * nInt));
        if (nMinPos > nInt - 1) nMinPos = nInt - 1;
        const double fMinBkg = afBkg[nMinPos];
        const double fRad = fGain * fMinBkg + fOffset;
        // The fitted offset may be negative and pull the variance below 0, where there is no root
        // to take.
        const double fNoise = (fRad < 0.0) ? 0.0 : std::sqrt(fRad);
        m_fGainEst = fGain;
        bEstimated = true;
        if (bVerbose) {
          printf("Estimation of Detector Gain\n%s\n", kpcDashesGain);
          printf("Gain                 %8.2lf\n", fGain);
          printf("SQRT(Gain)           %8.2lf\n", std::sqrt(fGain));
          printf("Min Background       %8.2lf\n", fMinBkg);
          printf("Detector Noise       %8.2lf\n", fNoise);
          printf("%s\n", kpcDashesGain);
        }
      }
    }
    if (!bEstimated) {
      printf("Estimation of Detector Gain\n%s\n", kpcDashesGain);
      printf("WARNING:             Could not estimate detector gain.\n");
      printf("Gain                 %8.2lf\n", m_fGainEst);
      printf("SQRT(Gain)           %8.2lf\n", std::sqrt(m_fGainEst));
      printf("%s\n", kpcDashesGain);
    }
  }

  // 3. Re-sum every reflection from its slices.
  double afBound[knBins];
  // Each bound is e times the one before, from about 472 up to 70000 at b = 5. The last entry
  // repeats 70000 because the open bin prints it as its lower limit.
  for (int b = 0; b < knBins - 1; b++) afBound[b] = 70000.0 * std::exp(static_cast<double>(b - 5));
  afBound[knBins - 1] = afBound[knBins - 2];
  int anBinCount[knBins] = {0}, anBinProfit[knBins] = {0}, anBinInteg[knBins] = {0};
  double afBinSigma[knBins] = {0}, afBinIoverSig[knBins] = {0};

  // The link arrays may be shorter than the list or differ in length; reflections past the shorter
  // one count as having no slices.
  const int nLinked = std::min(m_anPartialStart.size(), m_anPartialEnd.size());
  for (int j = 0; j < nInt; j++) {
    int nStart = (j < nLinked) ? m_anPartialStart.d[j] : -1;
    int nEnd = (j < nLinked) ? m_anPartialEnd.d[j] : -1;
    if (nEnd >= nPart) nEnd = nPart - 1;
    // Such a reflection keeps its intensity and its selection, so it still counts in nOutput if it
    // was selected.
    if (nStart < 0 || nStart > nEnd) {
      oCall.nNoPartials++;
      continue;
    }
    Crefln& oRefln = oInt[j];
    if (oRefln.m_nSelect != 0) {
      // The slices of a removed reflection go out with it, so that the two lists agree.
      for (int p = nStart; p <= nEnd; p++) oPart[p].m_nSelect = 1;
      continue;
    }
    double fSumI = 0.0, fSumVar = 0.0, fSumBkgVar = 0.0;
    int nContrib = 0, nContribProfit = 0, nContribInteg = 0;
    int nOutsideMosaicity = 0, nOutsideCentroid = 0, nInRange = 0;
    double fMinAll = 0.0, fMaxAll = 0.0, fMinIn = 0.0, fMaxIn = 0.0;
    for (int p = nStart; p <= nEnd; p++) {
      Crefln& oSlice = oPart[p];
      const int nFlags = (nFP_Flag >= 0) ? oSlice.nGetField(nFP_Flag) : 0;
      oSlice.m_nSelect = 1;
      double fI = fFloatOr0(oSlice, nFP_IProf);
      double fSig = fFloatOr0(oSlice, nFP_SigIProf);
      const double fSigSum = fFloatOr0(oSlice, nFP_SigI);
      // The fitted value is used unless it is 0 or much less certain than the plain sum. With a
      // summed sigma of 10, a fitted sigma of 40 is still accepted and 41 is not.
      const bool bProfit = !(fI == 0.0 || fSig > 4.0 * fSigSum);
      if (bProfit) {
        oCall.nProfilesExamined++;
      } else {
        fI = fFloatOr0(oSlice, nFP_I);
        fSig = fSigSum;
      }
      const double fRot = fFloatOr0(oSlice, nFP_RotMid);
      // The full range takes in dropped slices as well, since the slice spacing is worked out from
      // it below.
      if (p == nStart) {
        fMinAll = fMaxAll = fRot;
      } else {
        fMinAll = std::min(fMinAll, fRot);
        fMaxAll = std::max(fMaxAll, fRot);
      }
      const bool bInRange = (nFlags & (C3Ddata::ms_nPerSlicePostRefineNotInStatisticalMosaicity |
                                       C3Ddata::ms_nPerSlicePostRefineNotInRmergeMosaicity)) == 0;
      if (bInRange) {
        if (nInRange == 0) {
          fMinIn = fMaxIn = fRot;
        } else {
          fMinIn = std::min(fMinIn, fRot);
          fMaxIn = std::max(fMaxIn, fRot);
        }
        nInRange++;
      }
      // The centroid slice is summed even when out of range, but it does not widen fMinIn and
      // fMaxIn. A slice skipped here keeps m_nSelect at 1.
      if (!bInRange && (nFlags & C3Ddata::ms_nPerSliceCentroid) == 0) continue;
      const double fBkgSig = fFloatOr0(oSlice, nFP_BkgSig);
      fSumI += fI;
      // Variances add, not sigmas: slices with sigmas 3 and 4 give 5.
      fSumVar += fSig * fSig;
      fSumBkgVar += fBkgSig * fBkgSig;
      oSlice.m_nSelect = 0;
      nContrib++;
      // Finds the first bound not below the intensity. 30000 passes 25752 and stops at 70000, so
      // it goes into bin 5; 80000 passes all six and lands in bin 6. Negative intensities fall
      // into bin 0.
      int nBin = 0;
      while (nBin < knBins - 1 && fI > afBound[nBin]) nBin++;
      anBinCount[nBin]++;
      afBinSigma[nBin] += fSig;
      // Sigmas below 1 count as 1, which also avoids dividing by 0: an intensity of 20 with sigma
      // 0.5 gives 20, not 40.
      afBinIoverSig[nBin] += fI / ((fSig < 1.0) ? 1.0 : fSig);
      if (bProfit) {
        anBinProfit[nBin]++;
        nContribProfit++;
      } else {
        anBinInteg[nBin]++;
        nContribInteg++;
      }
      if ((nFlags & C3Ddata::ms_nPerSliceInMosaicity) == 0) nOutsideMosaicity++;
      if ((nFlags & C3Ddata::ms_nPerSliceCentroid) == 0) nOutsideCentroid++;
    }
    vSetFloatIf(oRefln, nFI_I, fSumI);
    vSetFloatIf(oRefln, nFI_SigI, std::sqrt(fSumVar));
    vSetFloatIf(oRefln, nFI_BkgSig, std::sqrt(fSumBkgVar));
    const int nSlices = nEnd - nStart + 1;
    if (nContrib < nSlices) oCall.nNoisyTails++;
    if (nContribProfit > 0 && nContribInteg > 0)
      oCall.nMixed++;
    else if (nContribInteg > 0)
      oCall.nOnlyNonProfiled++;
    else if (nContribProfit > 0)
      oCall.nOnlyProfiled++;
    if (nOutsideMosaicity > 0) oCall.nBeyondMosaicity++;
    if (nOutsideCentroid == 0) oCall.nOnlyCentroid++;
    oCall.nProfilesUsed += nContribProfit;

    double fWidth = 0.0;
    if (nInRange >= 2) {
      // Two slices in range mean nSlices is at least 2, so the divisor is not 0. For slices at
      // 10.0, 10.5, 11.0 and 11.5 with the last out of range, the half spacing is 0.25 and the
      // range runs from 9.75 to 11.25. A midpoint of 10.4 is 0.65 and 0.85 from the ends, so the
      // width becomes 2 * 0.65 = 1.3. With fewer than two slices in range, 0 is written.
      const double fHalf = (fMaxAll - fMinAll) / (nSlices - 1) / 2.0;
      const double fLo = fMinIn - fHalf;
      const double fHi = fMaxIn + fHalf;
      const double fRotMid = fFloatOr0(oRefln, nFI_RotMid);
      fWidth = 2.0 * std::min(std::fabs(fRotMid - fLo), std::fabs(fRotMid - fHi));
    }
    vSetFloatIf(oRefln, nFI_RotWidth, fWidth);
  }

  // 4. What is left for output.
  for (int j = 0; j < nInt; j++)
    if (oInt[j].m_nSelect == 0) oCall.nOutput++;
  oCall.nRemovedOverlap = m_nTotalIntersections;
  oCall.nRemovedProfile = 0;

  // 5. Intensity table.
  if (bVerbose) {
    printf("Analysis of profile fitted and non-profile fitted data\n%s\n", kpcDashesTable);
    printf("Intensity");
    for (int b = 0; b < knBins; b++) {
      char acText[64];
      snprintf(acText, sizeof(acText), "%2s%-.0lf", (b < knBins - 1) ? "<=" : " >", afBound[b]);
      printf("%9s ", acText);
    }
    printf("\n<Sigma>  ");
    // An empty bin has sums of 0, and the divisor 1 makes it print 0 instead of dividing by 0.
    for (int b = 0; b < knBins; b++)
      printf("  %7.0lf ", afBinSigma[b] / std::max(anBinCount[b], 1));
    printf("\n<I/Sigma>");
    for (int b = 0; b < knBins; b++)
      printf("  %7.1lf ", afBinIoverSig[b] / std::max(anBinCount[b], 1));
    printf("\n#Profited");
    for (int b = 0; b < knBins; b++) printf("  %7d ", anBinProfit[b]);
    printf("\n#Integ.  ");
    for (int b = 0; b < knBins; b++) printf("  %7d ", anBinInteg[b]);
    printf("\n%s\n\n\n", kpcDashesTable);
  }

  // 6. Totals over the parts.
  if (bFirstPart) s_oTotals = tNoiseTotals{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The reset for a first part has to come before these sums, or the part's own counts would be
  // lost.
  s_oTotals.nRemovedPosition += oCall.nRemovedPosition;
  s_oTotals.nRemovedProfile += oCall.nRemovedProfile;
  s_oTotals.nRemovedOverlap += oCall.nRemovedOverlap;
  s_oTotals.nOutput += oCall.nOutput;
  s_oTotals.nNoisyTails += oCall.nNoisyTails;
  s_oTotals.nMixed += oCall.nMixed;
  s_oTotals.nOnlyProfiled += oCall.nOnlyProfiled;
  s_oTotals.nOnlyNonProfiled += oCall.nOnlyNonProfiled;
  s_oTotals.nNoPartials += oCall.nNoPartials;
  s_oTotals.nBeyondMosaicity += oCall.nBeyondMosaicity;
  s_oTotals.nOnlyCentroid += oCall.nOnlyCentroid;
  s_oTotals.nProfilesUsed += oCall.nProfilesUsed;
  s_oTotals.nProfilesExamined += oCall.nProfilesExamined;
  if (bLastPart) {
    const tNoiseTotals& t = s_oTotals;
    printf("Analysis of partials contributing to integrated data\n%s\n", kpcDashesTotals);
    printf("Reflections removed with highly deviant pixel positions:             %8d\n",
           t.nRemovedPosition);
    printf("Reflections removed due to highly deviant profile fit:               %8d\n",
           t.nRemovedProfile);
    printf("Reflections removed due to overlaps:                                 %8d\n",
           t.nRemovedOverlap);
    // This limit belongs to the last part alone, while the counts around it cover all parts.
    printf("Maximum deviation allowed between calculated and observed positions: %8.1lf\n",
           fDistMean + 5.0 * fDistSD);
    printf("Reflections with noisy tails removed:                                %8d\n",
           t.nNoisyTails);
    printf("Reflections containing both profiled and non-profiled data:          %8d\n",
           t.nMixed);
    printf("Reflections containing only profiled data:                           %8d\n",
           t.nOnlyProfiled);
    printf("Reflections containing only non-profiled data:                       %8d\n",
           t.nOnlyNonProfiled);
    printf("Reflections which lacked adequate profile information:               %8d\n",
           t.nNoPartials);
    printf("Reflections containing intensity beyond predicted mosaicity bounds:  %8d\n",
           t.nBeyondMosaicity);
    printf("Reflections containing intensity only in the centroid slice:         %8d\n",
           t.nOnlyCentroid);
    printf("%s\n", kpcDashesTotals);
    printf("Total profiles examined:                                             %8d\n",
           t.nProfilesExamined);
    printf("Total profiles used:                                                 %8d\n",
           t.nProfilesUsed);
    printf("Total reflections to be output:                                      %8d\n",
           t.nOutput);
    printf("%s\n", kpcDashesTotals);
  }
  return 0;
}
