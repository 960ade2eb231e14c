// Mosaicity from equivalent reflections: per resolution group, the rocking
// width at which symmetry-equivalent reflections agree best, and the marking
// of the partial slices that lie outside it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "C3Ddata.h"
#include "Ccrystal.h"
#include "Cprofit2DSlices.h"
#include "Crefln.h"
#include "Creflnlist.h"
#include "Cspacegroup.h"
#include "pomrixvec.h"

namespace {

// Estimates for each resolution group the mosaicity at which symmetry-equivalent reflections agree
// best, and flags the partial slices beyond it. The integrate list is reduced to find the
// equivalents, and each slice gets the mosaicity at which it is first reached. A first pass strips
// slices from the widest inward and collects Rmerge in mosaicity bins; the best bin gives the
// estimate. A second pass lists the same slices again and sets or clears their flag, after which
// plots and a table are written. The header, nLoad and nSyncLists must have run, since the
// crystal, angles, groups and partial links come from them.
const int knGroups = 8;
const double kfBinWidth = 0.05;
// A starting size only: 200 bins of 0.05 reach up to 10, and the first pass enlarges the arrays
// when a slice lies further out.
const int knStartBins = 200;
// Mosaicities beyond this many bins (a reflection without a usable
// expansion factor) are kept out of the statistics.
const int knMaxBins = 1000000;

// One partial slice with the smallest mosaicity that reaches it, 0 when the slice contains the
// calculated centre. nPartial is its index in the partial list.
struct tSliceMos {
  double fMos;
  int nPartial;
  int nMember;  // index within the equivalence group
};

// A missing field reads as 0. Without an intensity column all sums are 0 and the first pass skips
// every group.
float fFloatOr0(const Crefln& oRefln, int nField) {
  return (nField >= 0) ? oRefln.fGetField(nField) : 0.0f;
}

}  // namespace

// A nonzero fFixedMosaicity replaces the estimate only in the marking; the statistics, plots and
// table still show the estimated values.
int Cprofit2DSlices::nCalcWidthsHKL(double fFixedMosaicity) {
  if (m_poIntegrate == nullptr || m_poCrystal == nullptr ||
      m_poCrystal->m_poSpacegroup == nullptr)
    return 1;
  Creflnlist& oInt = *m_poIntegrate;
  if (oInt.nReduce(*m_poCrystal->m_poSpacegroup) != 0) return 1;
  const int nInt = oInt.nGetNumReflns();
  const int nFI_Packed = oInt.nGetFieldIndex(Creflnlist::ms_snPackedHKL, eReflnField_int_type);
  const int* pnSort = oInt.pnGetSortIndex();
  if (nFI_Packed < 0 || (pnSort == nullptr && nInt > 0)) return 1;

  Creflnlist* poPart = m_poPartial;
  const int nPart = (poPart != nullptr) ? poPart->nGetNumReflns() : 0;
  const int nFP_I =
      poPart ? poPart->nGetFieldIndex(Creflnlist::ms_sfIntensity, eReflnField_float_type) : -1;
  const int nFP_ObsRot =
      poPart ? poPart->nGetFieldIndex(Creflnlist::ms_sfObsRotMid, eReflnField_float_type) : -1;
  const int nFP_CalcRot =
      poPart ? poPart->nGetFieldIndex(Creflnlist::ms_sfCalcRotMid, eReflnField_float_type) : -1;
  const int nFP_Flag =
      poPart ? poPart->nGetFieldIndex(Creflnlist::ms_snPartialFlag, eReflnField_int_type) : -1;
  // Without a run of nSyncLists the link arrays are empty, nLinked is 0 and no slice gets listed.
  const int nLinked = std::min(std::min(m_anPartialStart.size(), m_anPartialEnd.size()), nInt);
  const bool bScaled = m_afPerReflnScale.size() > 0;

  // Per resolution group statistics.
  std::vector<std::vector<double>> aafRSum(knGroups, std::vector<double>(knStartBins, 0.0));
  std::vector<std::vector<int>> aanRCount(knGroups, std::vector<int>(knStartBins, 0));
  int anMults[knGroups] = {0};
  int anMemberSum[knGroups] = {0};

  // The equivalence groups: runs of equal reduced keys in the sort order.
  std::vector<int> anGroupStart;
  for (int i = 0; i < nInt; i++) {
    if (i == 0 || oInt[pnSort[i]].nGetField(nFI_Packed) != oInt[pnSort[i - 1]].nGetField(nFI_Packed))
      anGroupStart.push_back(i);
  }
  // The closing entry lets group q span anGroupStart[q] up to, but not including, anGroupStart[q +
  // 1]. Sorted keys 5, 5, 7 give 0, 2, 3; an empty list gives 0 alone and so no groups.
  anGroupStart.push_back(nInt);

  auto nResoGroupOf = [&](int j) {
    int g = (j >= 0 && j < m_anResoBatch.size()) ? m_anResoBatch.d[j] : 0;
    // Clamped because the result indexes arrays with a fixed length of knGroups.
    return std::max(0, std::min(knGroups - 1, g));
  };
  auto fScaleOf = [&](int j) {
    return (bScaled && j >= 0 && j < m_afPerReflnScale.size()) ? m_afPerReflnScale.d[j] : 1.0;
  };

  // The slices of the members of equivalence group q, with their mosaicity.
  auto vListSlices = [&](int q, std::vector<int>& anMembers, std::vector<tSliceMos>& aoSlices) {
    anMembers.clear();
    aoSlices.clear();
    for (int i = anGroupStart[q]; i < anGroupStart[q + 1]; i++) {
      // pnSort turns the sorted position into the integrate index, which is the one that the
      // partial links, scales and resolution groups use.
      const int j = pnSort[i];
      const int m = static_cast<int>(anMembers.size());
      anMembers.push_back(j);
      if (j >= nLinked) continue;
      const int nStart = m_anPartialStart.d[j];
      const int nEnd = std::min(m_anPartialEnd.d[j], nPart - 1);
      if (nStart < 0 || nStart > nEnd) continue;
      const int nSlices = nEnd - nStart + 1;
      if (nSlices < 2) {
        // A single slice has no neighbour to derive a width from. Its 0 means that it is never
        // stripped and never flagged.
        aoSlices.push_back({0.0, nStart, m});
        continue;
      }
      // The expansion factor, Lorentz factor times lambda / d, converts an angular distance into a
      // mosaicity.
      const double fE = ((j < m_afLorentz.size()) ? m_afLorentz.d[j] : 0.0) *
                        ((j < m_afDStar.size()) ? m_afDStar.d[j] : 0.0);
      const double fCalc = fFloatOr0((*poPart)[nEnd], nFP_CalcRot);
      // Half the mean spacing of the slice centres. Centres 10.0, 10.5 and 11.0 give 0.25; with a
      // calculated centre of 10.6 the middle slice gets 0, while the others are 0.35 and 0.15
      // away, or 0.175 and 0.075 for a factor of 2.
      const double fHalf = (static_cast<double>(fFloatOr0((*poPart)[nEnd], nFP_ObsRot)) -
                            fFloatOr0((*poPart)[nStart], nFP_ObsRot)) /
                           (nSlices - 1) / 2.0;
      for (int p = nStart; p <= nEnd; p++) {
        const double fMid = fFloatOr0((*poPart)[p], nFP_ObsRot);
        const double fLo = fMid - fHalf, fHi = fMid + fHalf;
        double fMos = 0.0;
        if (!(fCalc >= fLo && fCalc <= fHi)) {
          const double fDist = std::min(std::fabs(fCalc - fLo), std::fabs(fCalc - fHi));
          // Without an expansion factor the slice is never reached.
          fMos = (fE != 0.0) ? fDist / fE : HUGE_VAL;
        }
        aoSlices.push_back({fMos, p, m});
      }
    }
  };

  std::vector<int> anMembers;
  std::vector<tSliceMos> aoSlices;
  const int nEquivGroups = static_cast<int>(anGroupStart.size()) - 1;

  // First pass: Rmerge against the mosaicity, from the widest slice down.
  for (int q = 0; q < nEquivGroups; q++) {
    vListSlices(q, anMembers, aoSlices);
    // Groups with three slices or fewer stay out of the statistics, though the second pass still
    // marks them.
    if (aoSlices.size() <= 3) continue;
    const int g = nResoGroupOf(anMembers[0]);
    std::stable_sort(aoSlices.begin(), aoSlices.end(),
                     [](const tSliceMos& a, const tSliceMos& b) { return a.fMos < b.fMos; });
    const int nMembers = static_cast<int>(anMembers.size());
    std::vector<double> afSum(nMembers, 0.0);
    std::vector<bool> abValid(nMembers, true);
    // A member with a scale of 0 or below is left out of the mean and the total. When no scales
    // are loaded, every member counts.
    for (int m = 0; m < nMembers; m++) abValid[m] = !bScaled || fScaleOf(anMembers[m]) > 0.0;
    for (const tSliceMos& s : aoSlices)
      afSum[s.nMember] += fFloatOr0((*poPart)[s.nPartial], nFP_I) * fScaleOf(anMembers[s.nMember]);
    int nValid = 0;
    double fTotal = 0.0;
    for (int m = 0; m < nMembers; m++) {
      if (!abValid[m]) continue;
      nValid++;
      fTotal += afSum[m];
    }
    // Agreement needs at least two valid members, and R is divided by the total, which must be
    // positive.
    if (nValid <= 1 || !(fTotal > 0.0)) continue;
    // R is taken before slice i is removed, so the bin of its mosaicity describes the sums with
    // that slice still included.
    for (int i = static_cast<int>(aoSlices.size()) - 1; i >= 0; i--) {
      const tSliceMos& s = aoSlices[i];
      // Slices with mosaicity 0 sort to the front, so the walk ends there and the central slices
      // stay in the sums.
      if (!(s.fMos > 0.0) || !(fTotal > 0.0)) break;
      const double fMean = fTotal / nValid;
      double fR = 0.0;
      for (int m = 0; m < nMembers; m++)
        if (abValid[m]) fR += std::fabs(fMean - afSum[m]);
      // For member sums 100 and 80 the mean is 90, the deviations add up to 20 and R is 20 / 180 =
      // 0.111.
      fR /= fTotal;
      // Equivalents that disagree by more than 0.2 with all slices included add nothing to the
      // bins. The group is still counted in anMults below.
      if (i == static_cast<int>(aoSlices.size()) - 1 && fR > 0.2) break;
      const double fBin = s.fMos / kfBinWidth;
      // Also stops HUGE_VAL, which cannot be converted to an index. Such a slice is still
      // subtracted below, so the narrower steps do not contain it.
      if (fBin < knMaxBins) {
        const size_t nBin = static_cast<size_t>(fBin);
        if (nBin >= aafRSum[g].size()) {
          aafRSum[g].resize(nBin + 1, 0.0);
          aanRCount[g].resize(nBin + 1, 0);
        }
        aafRSum[g][nBin] += fR;
        aanRCount[g][nBin]++;
      }
      const double fI =
          fFloatOr0((*poPart)[s.nPartial], nFP_I) * fScaleOf(anMembers[s.nMember]);
      afSum[s.nMember] -= fI;
      if (abValid[s.nMember]) fTotal -= fI;
    }
    anMults[g]++;
    anMemberSum[g] += nValid;
  }

  // The estimate: the bin with the smallest mean R among those counted
  // more than once.
  double afBestR[knGroups], afEstMos[knGroups];
  for (int g = 0; g < knGroups; g++) {
    afBestR[g] = 1.0;
    int nBest = -1;
    for (size_t b = 0; b < aafRSum[g].size(); b++) {
      if (aanRCount[g][b] <= 1) continue;
      const double fMeanR = aafRSum[g][b] / aanRCount[g][b];
      // The strict comparison keeps the narrowest bin on a tie, and a mean R of 1 or more is never
      // chosen.
      if (fMeanR < afBestR[g]) {
        afBestR[g] = fMeanR;
        nBest = static_cast<int>(b);
      }
    }
    // The estimate is the upper edge of the best bin: bin 3 gives 4 * 0.05 = 0.20. When no bin
    // qualifies, one bin width is used, so the estimate is never 0.
    afEstMos[g] = (nBest + 1) * kfBinWidth;
    if (nBest < 0) afEstMos[g] = kfBinWidth;
  }

  // Second pass: mark every listed slice.
  const int nNotInRmerge = C3Ddata::ms_nPerSlicePostRefineNotInRmergeMosaicity;
  for (int q = 0; q < nEquivGroups && nFP_Flag >= 0; q++) {
    vListSlices(q, anMembers, aoSlices);
    if (anMembers.empty()) continue;
    const int g = nResoGroupOf(anMembers[0]);
    const double fLimit = (fFixedMosaicity != 0.0) ? fFixedMosaicity : afEstMos[g];
    for (const tSliceMos& s : aoSlices) {
      Crefln& oSlice = (*poPart)[s.nPartial];
      const int nFlags = oSlice.nGetField(nFP_Flag);
      // The second condition keeps central slices unflagged even under a negative fixed limit.
      // Only this one flag changes; the other bits are written back as read.
      if (s.fMos <= fLimit || s.fMos <= 0.0)
        oSlice.vSetField(nFP_Flag, nFlags & ~nNotInRmerge);
      else
        oSlice.vSetField(nFP_Flag, nFlags | nNotInRmerge);
    }
  }

  // Plot files of the mean R against the mosaicity.
  for (int g = 0; g < knGroups; g++) {
    // The divisor of at least 1 gives empty bins the value 0, which in the plot does not mean
    // perfect agreement.
    itr<double> afMeanR;
    for (size_t b = 0; b < aafRSum[g].size(); b++)
      afMeanR + (aafRSum[g][b] / std::max(aanRCount[g][b], 1));
    Cstring sName("RmergevsResoPlot");
    sName.append(static_cast<long>(g));
    sName.append(".txt");
    nPlot(sName.string(), afMeanR, 0.0, kfBinWidth);
  }

  printf("Estimated mosaicity per resolution\n");
  printf("----------------------------------------------\n");
  printf("  Resolution     Num   Avg  Rmerge Mosaicity\n");
  printf("     range     mults  mult   shell     shell\n");
  printf("----------------------------------------------\n");
  // All knGroups rows are printed; those beyond the resolution groups in use show the range 0 to
  // 0.
  for (int g = 0; g < knGroups; g++) {
    const bool bExists = g < m_nResoGroups && g < m_afShellResoGroupMin.size() &&
                         g < m_afShellResoGroupMax.size();
    printf(" %5.2lf - %4.2lf %6d %5.2lf %7.3lf %9.3lf\n",
           bExists ? m_afShellResoGroupMin.d[g] : 0.0, bExists ? m_afShellResoGroupMax.d[g] : 0.0,
           anMults[g], static_cast<double>(anMemberSum[g]) / std::max(anMults[g], 1), afBestR[g],
           afEstMos[g]);
  }
  printf("----------------------------------------\n");
  return 0;
}
