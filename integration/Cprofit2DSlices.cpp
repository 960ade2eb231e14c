// Post-integration analysis: data, construction, loading and groupings.
#include "Cprofit2DSlices.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Ccrystal.h"
#include "Cimage_header.h"
#include "Crefln.h"
#include "Creflnlist.h"
#include "Csource.h"
#include "pomrixsys_files.h"

// Loads the integrate, partial and optional scale lists of an integration run and sorts the
// reflections into the groups that later analyses work on. nLoadHeader comes first, because nLoad
// takes the wavelength from the source it builds; without a source every Bragg angle comes out 0.
// nLoad finds the refine batches, angles and resolution groups and ends in nLoadProfileBatches,
// which builds on both groupings. nSyncLists runs after nLoad and links integrate reflections to
// their partials and scales. The per-reflection arrays share one index, the position in the
// integrate list, and the raw pointers set while loading point into them.
Cprofit2DSlices::Cprofit2DSlices()
    : m_poIntegrate(nullptr),
      m_poPartial(nullptr),
      m_poScaleList(nullptr),
      m_poAxialRefs(nullptr),
      m_poSource(nullptr),
      m_poCrystal(nullptr),
      m_nIntRefs(0),
      m_pfRefineParamShift(nullptr),
      m_pfRefineBatchChiSq(nullptr),
      m_pnRefineBatchContrib(nullptr),
      m_pfRefineBatchObsShift(nullptr),
      m_pfRefineBatchContrib(nullptr),
      m_pfLorentz(nullptr),
      m_pfTheta(nullptr),
      m_pfDStar(nullptr),
      m_a2pnProfileBatch{nullptr, nullptr},
      m_pnBestProfileBatchi(nullptr),
      m_pnResoBatch(nullptr),
      m_pfStandardProfileX(nullptr),
      m_pfStandardProfileY(nullptr),
      m_pfStandardProfileYNext(nullptr),
      m_pfStandardProfileWidthY(nullptr),
      m_fStandardProfileStep(0.01),
      m_fStandardProfileMax(2.0),
      m_fBroadening(1.0),
      m_fGainEst(-1.0),
      m_fMaxIntensityToProfit(1e6),
      m_fBestChiSq(0.0),
      m_nMinRefsPerProfile(500),
      m_nResoGroups(ms_nMaxResoGroups),
      m_nNumProfiles(0),
      m_nProfilePoints(0),
      m_fIntersectMax(0.03),
      m_nTotalIntersections(0) {}

// Frees the owned objects only. Raw pointers such as m_pfTheta point into storage held by the itr
// members and must not be deleted here.
Cprofit2DSlices::~Cprofit2DSlices() {
  delete m_poIntegrate;
  delete m_poPartial;
  delete m_poScaleList;
  delete m_poAxialRefs;
  delete m_poSource;
  delete m_poCrystal;
}

int Cprofit2DSlices::nLoadHeader(Cstring& sHeader) {
  Cimage_header oHeader(sHeader);
  if (!oHeader.bIsAvailable()) return 1;
  return nLoadHeader(oHeader);
}

// Replaces the source and the crystal before either is checked, so after a return of 1 the members
// hold the newly built objects, not the earlier ones.
int Cprofit2DSlices::nLoadHeader(Cimage_header& oHeader) {
  delete m_poSource;
  m_poSource = new Csource(oHeader);
  delete m_poCrystal;
  m_poCrystal = new Ccrystal(oHeader, 1);
  if (m_poSource->m_eThe_State == eSource_unknown_state) return 1;
  if (m_poCrystal->m_eThe_State == eCrystal_unknown_state) return 1;
  return 0;
}

// The caller owns the returned list. With nFilePart -1 the bounds are ignored and the whole file
// is read.
Creflnlist* Cprofit2DSlices::poReadList(Cstring& sName, int nFilePart, itr<int>& anStart,
                                        itr<int>& anEnd) {
  Creflnlist* poList;
  if (nFilePart != -1) {
    // A part without bounds cannot be read.
    if (nFilePart < 0 || nFilePart >= anStart.size() || nFilePart >= anEnd.size()) return nullptr;
    const int nStart = anStart[nFilePart];
    const int nEnd = anEnd[nFilePart];
    if (nStart < 0 || nEnd < nStart) return nullptr;
    // Both bounds are inclusive, hence the + 1: a part from 10 to 19 is read as 10 reflections
    // starting at 10.
    poList = new Creflnlist(sName, nEnd - nStart + 1, nStart);
  } else {
    poList = new Creflnlist(sName);
  }
  if (poList->m_eThe_State == eReflnlist_unknown_state) {
    delete poList;
    return nullptr;
  }
  return poList;
}

// Returns 1 when a list cannot be read or a required rotation field is missing, and 0 otherwise.
// The groupings are rebuilt only after these checks, so on failure they still describe whatever
// was loaded before.
int Cprofit2DSlices::nLoad(Cstring& sIntegrateList, Cstring& sPartialList, Cstring& sScaleList,
                           int nFilePart) {
  delete m_poIntegrate;
  m_poIntegrate = poReadList(sIntegrateList, nFilePart, m_anIntegrateFilePartStart,
                             m_anIntegrateFilePartEnd);
  m_sIntegrate = sIntegrateList;
  if (m_poIntegrate == nullptr) return 1;

  delete m_poPartial;
  delete m_poScaleList;
  // Set to null because the scale list is read only for whole files: a load of one part would
  // otherwise leave a deleted pointer that nSyncLists tests and uses.
  m_poScaleList = nullptr;
  m_poPartial =
      poReadList(sPartialList, nFilePart, m_anPartialFilePartStart, m_anPartialFilePartEnd);
  m_sPartial = sPartialList;
  if (m_poPartial == nullptr) return 1;

  if (sScaleList.length() > 0 && nFilePart == -1) {
    m_poScaleList = poReadList(sScaleList, -1, m_anIntegrateFilePartStart, m_anIntegrateFilePartEnd);
    if (m_poScaleList == nullptr) return 1;
  }

  m_sEllipsoid = sTransSymbol(sPomrixGetPrefix()) + "ellipsoids.ref";

  Creflnlist& oInt = *m_poIntegrate;
  m_nIntRefs = oInt.nGetNumReflns();
  const int nFI_ObsRotMid = oInt.nGetFieldIndex(Cstring("fObs_rot_mid"));
  const int nFI_ObsRotWidth = oInt.nGetFieldIndex(Cstring("fObs_rot_width"));
  const int nFI_CalcRotMid = oInt.nGetFieldIndex(Cstring("fCalc_rot_mid"));
  const int nFP_CalcRotMid = m_poPartial->nGetFieldIndex(Cstring("fCalc_rot_mid"));
  const int nFP_ObsRotMid = m_poPartial->nGetFieldIndex(Cstring("fObs_rot_mid"));
  if (nFI_ObsRotMid < 0 || nFI_ObsRotWidth < 0 || nFI_CalcRotMid < 0 || nFP_CalcRotMid < 0 ||
      nFP_ObsRotMid < 0) {
    printf("ERROR: The proper fields were not in the reflection list for truncaction.\n");
    return 1;
  }
  // These three fields are optional. Without nRefineBatch the whole list forms one batch, without
  // fCalc_lorentz the factors are 0, and without fResolution all angles are 0.
  const int nFI_RefineBatch = oInt.nGetFieldIndex(Cstring("nRefineBatch"));
  const int nFI_Lorentz = oInt.nGetFieldIndex(Cstring("fCalc_lorentz"));
  const int nFI_Resolution = oInt.nGetFieldIndex(Cstring("fResolution"));

  // Refine batches: a new batch wherever the batch number changes.
  -m_anRefineBatchStart;
  -m_anRefineBatchEnd;
  // Starts and ends are inclusive indices. Batch numbers 1, 1, 2, 2, 2 give the starts 0, 2 and
  // the ends 1, 4. Only neighbours are compared, so a number that returns later in the list opens
  // a further batch.
  for (int j = 0; j < m_nIntRefs; j++) {
    const int nBatch = (nFI_RefineBatch >= 0) ? oInt[j].nGetField(nFI_RefineBatch) : 0;
    const int nPrev =
        (j > 0 && nFI_RefineBatch >= 0) ? oInt[j - 1].nGetField(nFI_RefineBatch) : nBatch;
    if (j == 0 || nBatch != nPrev) {
      m_anRefineBatchStart + j;
      m_anRefineBatchEnd + j;
    } else {
      m_anRefineBatchEnd.last() = j;
    }
  }

  // Per reflection: lambda / d, the Bragg angle and the Lorentz factor.
  const double fLambda = (m_poSource != nullptr) ? m_poSource->fGetWavelength(0) : 0.0;
  m_afDStar.setsize(m_nIntRefs);
  m_afTheta.setsize(m_nIntRefs);
  m_afLorentz.setsize(m_nIntRefs);
  // The raw pointers are taken again after setsize, since resizing can move the storage they point
  // to.
  m_pfDStar = m_afDStar.d;
  m_pfTheta = m_afTheta.d;
  m_pfLorentz = m_afLorentz.d;
  for (int j = 0; j < m_nIntRefs; j++) {
    const double fD = (nFI_Resolution >= 0) ? oInt[j].fGetField(nFI_Resolution) : 0.0;
    const double fX = (fD != 0.0) ? fLambda / fD : 0.0;
    // cos(theta) = sqrt(x^2 - x^4 / 4) / x; at x = 0 its limit 1, beyond
    // x = 2 (no Bragg angle) 0.
    double fCos = 1.0;
    // With x = lambda / d = 2 sin(theta) the expression equals sqrt(1 - x^2 / 4). For lambda 1 and
    // d 1, x is 1, the cosine 0.866 and theta about 0.524 rad. The cap at 1 below keeps rounding
    // from handing acos a value outside its domain.
    if (fX != 0.0 && std::isfinite(fX)) {
      const double fRad = fX * fX - fX * fX * fX * fX / 4.0;
      fCos = (fRad > 0.0) ? std::sqrt(fRad) / std::fabs(fX) : 0.0;
      if (fCos > 1.0) fCos = 1.0;
    }
    m_pfDStar[j] = fX;
    m_pfTheta[j] = std::acos(fCos);
    m_pfLorentz[j] = (nFI_Lorentz >= 0) ? oInt[j].fGetField(nFI_Lorentz) : 0.0;
  }

  // Resolution groups of about equal size by Bragg angle.
  if (m_nResoGroups > ms_nMaxResoGroups) m_nResoGroups = ms_nMaxResoGroups;
  if (m_nResoGroups < 1) m_nResoGroups = 1;
  const int nMinRefs = (m_nMinRefsPerProfile > 0) ? m_nMinRefsPerProfile : 1;
  // Lowers the number of groups until each can hold nMinRefs reflections. With 3000 reflections, 8
  // groups would get 375 each, under the default 500, so 6 groups remain. The lowered number stays
  // in m_nResoGroups and is the starting point of the next load.
  if (m_nIntRefs / m_nResoGroups < nMinRefs) {
    m_nResoGroups = m_nIntRefs / nMinRefs;
    if (m_nResoGroups < 1) m_nResoGroups = 1;
  }
  std::vector<int> anOrder(m_nIntRefs);
  for (int j = 0; j < m_nIntRefs; j++) anOrder[j] = j;
  // Sorts indices rather than reflections, because the integrate list has to keep its order for
  // the refine batches and for nSyncLists.
  std::stable_sort(anOrder.begin(), anOrder.end(),
                   [&](int a, int b) { return m_pfTheta[a] < m_pfTheta[b]; });
  const int nPerGroup = m_nIntRefs / m_nResoGroups;
  m_afShellThetaGroupMin.setsize(m_nResoGroups);
  m_afShellThetaGroupMax.setsize(m_nResoGroups);
  m_afShellResoGroupMin.setsize(m_nResoGroups);
  m_afShellResoGroupMax.setsize(m_nResoGroups);
  for (int g = 0; g < m_nResoGroups; g++) {
    const int nFirst = g * nPerGroup;
    // The last group also takes the remainder of the division: 3250 reflections in 6 groups give
    // five of 541 and a last one of 545.
    const int nLast = (g == m_nResoGroups - 1) ? m_nIntRefs - 1 : (g + 1) * nPerGroup - 1;
    double fThMin = 0, fThMax = 0, fDMin = 0, fDMax = 0;
    if (nFirst <= nLast && nFirst < m_nIntRefs) {
      const int a = anOrder[nFirst], b = anOrder[nLast];
      fThMin = m_pfTheta[a];
      fThMax = m_pfTheta[b];
      // Min and Max follow the angle, not the spacing: the low-angle end has the larger d, so
      // fDMin is normally the larger number. A zero lambda / d is stored as 0 instead of being
      // divided by.
      fDMin = (m_pfDStar[a] != 0.0) ? fLambda / m_pfDStar[a] : 0.0;
      fDMax = (m_pfDStar[b] != 0.0) ? fLambda / m_pfDStar[b] : 0.0;
    }
    m_afShellThetaGroupMin[g] = fThMin;
    m_afShellThetaGroupMax[g] = fThMax;
    m_afShellResoGroupMin[g] = fDMin;
    m_afShellResoGroupMax[g] = fDMax;
  }
  m_anResoBatch.setsize(m_nIntRefs);
  m_pnResoBatch = m_anResoBatch.d;
  for (int j = 0; j < m_nIntRefs; j++) {
    int nGroup = m_nResoGroups - 1;
    for (int g = 0; g < m_nResoGroups; g++) {
      // Both limits are inclusive, so an angle equal to the end of one group and the start of the
      // next goes to the lower group.
      if (m_pfTheta[j] >= m_afShellThetaGroupMin[g] && m_pfTheta[j] <= m_afShellThetaGroupMax[g]) {
        nGroup = g;
        break;
      }
    }
    m_pnResoBatch[j] = nGroup;
  }
  nLoadProfileBatches();
  return 0;
}

// Builds, for each resolution group, runs of refine batches with at least m_nMinRefsPerProfile
// reflections of that group, then enters each reflection in up to two of the runs. The refine
// batches and m_anResoBatch must already be set. An entry of -1 means that no batch was assigned.
int Cprofit2DSlices::nLoadProfileBatches() {
  for (int s = 0; s < 2; s++) {
    m_a2anProfileBatch[s].setsize(m_nIntRefs);
    m_a2pnProfileBatch[s] = m_a2anProfileBatch[s].d;
    for (int j = 0; j < m_nIntRefs; j++) m_a2pnProfileBatch[s][j] = -1;
  }
  m_anBestProfileBatchi.setsize(m_nIntRefs);
  m_pnBestProfileBatchi = m_anBestProfileBatchi.d;
  for (int j = 0; j < m_nIntRefs; j++) m_pnBestProfileBatchi[j] = -1;
  m_nNumProfiles = 0;

  const int nRefineBatches = m_anRefineBatchStart.size();
  const int nResoGroups = (m_nResoGroups < ms_nMaxResoGroups) ? m_nResoGroups : ms_nMaxResoGroups;
  const int nInGroups = m_anResoBatch.size();
  // The -1 for a reflection without a resolution entry matches no group, which keeps it out of all
  // counts.
  auto nGroupOf = [&](int j) { return (j < nInGroups) ? m_anResoBatch.d[j] : -1; };
  for (int g = 0; g < nResoGroups; g++) {
    -m_anProfileBatchContrib[g];
    -m_anProfileBatchStart[g];
    -m_anProfileBatchEnd[g];
    -m_anProfileBatchIndex[g];
    int r = 0;
    while (r < nRefineBatches) {
      const int nStart = m_anRefineBatchStart[r];
      int nEnd = nStart;
      int nCount = 0;
      int e = r;
      bool bReached = false;
      for (; e < nRefineBatches; e++) {
        // Count the reflections of group g added by refine batch e.
        const int nFrom = (e == r) ? nStart : m_anRefineBatchEnd[e - 1] + 1;
        nEnd = m_anRefineBatchEnd[e];
        for (int j = nFrom; j <= nEnd; j++)
          if (nGroupOf(j) == g) nCount++;
        if (nCount >= m_nMinRefsPerProfile) {
          bReached = true;
          break;
        }
      }
      if (bReached) {
        m_anProfileBatchStart[g] + nStart;
        m_anProfileBatchEnd[g] + nEnd;
        m_anProfileBatchContrib[g] + 0;
        // This is a running number over all groups, whereas m_a2pnProfileBatch stores the position
        // within the reflection's own group.
        m_anProfileBatchIndex[g] + m_nNumProfiles;
        m_nNumProfiles++;
        // The next run starts halfway into this one, so neighbours overlap. If each refine batch
        // adds 100 reflections and 500 are needed, the first run covers batches 0 to 4 and the
        // next 2 to 6. Starting at least at r + 1 makes the loop end even when a single refine
        // batch is enough.
        int nNext = (r + e) / 2;
        if (nNext < r + 1) nNext = r + 1;
        r = nNext;
      } else {
        // Too few reflections remain for another run, so the previous one is stretched to the end
        // of the list. With no previous run, a single short one is made, which leaves no
        // reflection of the group uncovered.
        if (m_anProfileBatchStart[g].size() > 0) {
          m_anProfileBatchEnd[g].last() = nEnd;
        } else {
          m_anProfileBatchStart[g] + nStart;
          m_anProfileBatchEnd[g] + nEnd;
          m_anProfileBatchContrib[g] + 0;
          m_anProfileBatchIndex[g] + m_nNumProfiles;
          m_nNumProfiles++;
        }
        break;
      }
    }
    const int nBatches = m_anProfileBatchStart[g].size();
    for (int k = 0; k < m_nIntRefs; k++) {
      if (nGroupOf(k) != g) continue;
      for (int b = 0; b < nBatches; b++) {
        if (k < m_anProfileBatchStart[g][b] || k > m_anProfileBatchEnd[g][b]) continue;
        // The first two runs that contain the reflection are recorded and counted; a third
        // overlapping run is passed over. The contribution counts can therefore be smaller than
        // the number of group members inside a run.
        if (m_a2pnProfileBatch[0][k] == -1) {
          m_a2pnProfileBatch[0][k] = b;
          m_anProfileBatchContrib[g][b]++;
        } else if (m_a2pnProfileBatch[1][k] == -1) {
          m_a2pnProfileBatch[1][k] = b;
          m_anProfileBatchContrib[g][b]++;
        }
      }
    }
  }
  return 0;
}

// Walks both lists once in parallel, comparing packed indices, so the partials must stand in the
// order of the integrate list. Returns 1 when a list is missing or the scales cannot be used.
int Cprofit2DSlices::nSyncLists(bool /*bSyncWithHKL*/) {
  if (m_poIntegrate == nullptr || m_poPartial == nullptr) return 1;
  Creflnlist& oInt = *m_poIntegrate;
  Creflnlist& oPart = *m_poPartial;
  const int nInt = oInt.nGetNumReflns();
  const int nPart = oPart.nGetNumReflns();
  m_anPartialStart.setsize(nInt);
  m_anPartialEnd.setsize(nInt);
  // A start of -1 marks a reflection without linked partials; nCalcWidthsHKL skips such entries.
  for (int j = 0; j < nInt; j++) m_anPartialStart[j] = m_anPartialEnd[j] = -1;
  int nOrphans = 0;
  int j = 0, p = 0;
  while (j < nInt) {
    if (p >= nPart) break;
    const int nPacked = oInt[j].nPackHKL();
    int nLast = -1;
    const int nFirst = p;
    while (p < nPart && oPart[p].nPackHKL() == nPacked) nLast = p++;
    // No slice matched at p, so that partial is counted and passed over while j stays put. The
    // integrate index advances only once its own slices have been found.
    if (nLast < 0) {
      nOrphans++;
      p++;
    } else {
      m_anPartialStart[j] = nFirst;
      m_anPartialEnd[j] = nLast;
      j++;
    }
  }
  if (nOrphans > 0)
    printf("WARNING:  %d partial reflections did not have an associated integrated reflection.\n",
           nOrphans);

  int nStatus = 0;
  // An emptied scale array is the sign for "unscaled" that nCalcWidthsHKL tests through its size.
  if (m_poScaleList == nullptr) {
    -m_afPerReflnScale;
    return 0;
  }
  Creflnlist& oScale = *m_poScaleList;
  int nField = oScale.nGetFieldIndex(Cstring("fScale"), eReflnField_float_type);
  eReflnFieldType eType = eReflnField_float_type;
  // The scale column may be stored as float, integer or text, so the types are tried in turn and
  // the one found decides how the values are read below.
  if (nField < 0) {
    nField = oScale.nGetFieldIndex(Cstring("fScale"), eReflnField_int_type);
    eType = eReflnField_int_type;
  }
  if (nField < 0) {
    nField = oScale.nGetFieldIndex(Cstring("fScale"), eReflnField_Cstring_type);
    eType = eReflnField_Cstring_type;
  }
  if (nField < 0) {
    printf("ERROR:  The input scale list is invalid!\n");
    nStatus = 1;
  } else {
    m_afPerReflnScale.setsize(m_nIntRefs);
    // Reflections that the scale list does not mention keep the neutral factor 1.
    for (int k = 0; k < m_nIntRefs; k++) m_afPerReflnScale[k] = 1.0;
    int h = 0;
    for (int s = 0; s < oScale.nGetNumReflns(); s++) {
      if (h >= nInt) {
        printf("ERROR:  Could not sync. scale file with integrate list.\n");
        nStatus = 1;
        break;
      }
      const int nPacked = oScale[s].nPackHKL();
      while (h < nInt && oInt[h].nPackHKL() != nPacked) h++;
      if (h >= nInt) continue;  // no partner; the next reflection finds the end
      double fValue;
      if (eType == eReflnField_float_type)
        fValue = oScale[s].fGetField(nField);
      else if (eType == eReflnField_int_type)
        fValue = static_cast<float>(oScale[s].nGetField(nField));
      else
        fValue = static_cast<float>(atof(oScale[s].sGetField(nField).string()));
      if (h < m_nIntRefs) m_afPerReflnScale[h] = fValue;
    }
  }
  // The scales now live in m_afPerReflnScale, so the list is released, also after an error. A
  // further call without a new nLoad finds no list and empties the scales.
  delete m_poScaleList;
  m_poScaleList = nullptr;
  return nStatus;
}
