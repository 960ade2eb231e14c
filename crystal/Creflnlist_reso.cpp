// Reflection list: resolution and intensity statistics tables, quality
// rankings stored in a header, resolution limits and strategy-shell tallies.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "CSegment.h"
#include "Cimage_header.h"
#include "Crefln.h"
#include "Creflnlist.h"
#include "ResoBins.h"
#include "pomrixsys_cmdline.h"
#include "pomrixsys_files.h"
#include "qmarray.h"

namespace {

Cstring sModuleUpper() {
  Cstring sModule = sPomrixGetModuleName();
  sModule.upcase();
  return sModule;
}

int nSelectValue(const Creflnlist& oList) {
  return static_cast<signed char>(oList.m_pcSelect[oList.m_nTotalFieldsPlus1 - 1]);
}

// Whether the reflection's values of the float fields are all finite. A
// NaN or infinite value would turn every row, sum and limit it enters into
// nan or inf, so a statistic leaves such a reflection out altogether.
bool bFiniteFields(const Crefln& oRefln, const std::vector<int>& anFields) {
  for (int n : anFields)
    if (!std::isfinite(oRefln.fGetField(n))) return false;
  return true;
}

// Resolution limits over the selected reflections that a statistic can use:
// the value of the field is a real d-spacing (above 0; a reflection without
// a resolution computed would otherwise make a limit 0 and every shell
// boundary infinite) and the fields it reads are finite. Both -1 when there
// is none.
void vUsableResoLimits(const Creflnlist& oList, int nFI, const std::vector<int>& anRead,
                       double& fResoMin, double& fResoMax) {
  fResoMin = -1.0;
  fResoMax = -1.0;
  const int nSel = nSelectValue(oList);
  for (int i = 0; i < oList.m_nNumReflns; i++) {
    const Crefln* po = oList.m_ppoTheReflns[i];
    if (po->m_nSelect != nSel) continue;
    const double f = po->fGetField(nFI);
    if (!(f > 0.0) || !bFiniteFields(*po, anRead)) continue;
    if (fResoMin < 0.0) {
      fResoMin = f;
      fResoMax = f;
    } else {
      fResoMin = std::max(fResoMin, f);
      fResoMax = std::min(fResoMax, f);
    }
  }
}

// Default column sets (bit c for column c) of the two tables.
const int kDefaultResoColumns = 0x1DD;
const int kDefaultIntensityColumns = 0x1EE;
const int kIOverSigmaRows = 10;

// Adds one reflection to a table row.
void vEnter(tResoTableEntry& oRow, const Creflnlist& oList, const Crefln& oRefln, bool bSelected,
            double fReso, double fIOverSig) {
  if (!bSelected) {
    oRow.m_nNumRejs++;
    return;
  }
  if (oRow.m_nNumRefs == 0)
    oRow.m_fResoMax = fReso;
  else
    oRow.m_fResoMax = std::min(oRow.m_fResoMax, fReso);
  oRow.m_fIoverSigAvg += fIOverSig;
  if (oList.m_nFI_fBackground >= 0) {
    const double fBack = oRefln.fGetField(oList.m_nFI_fBackground);
    if (oList.m_nFI_fBackgroundSigma >= 0)
      oRow.m_fBackgroundOverSig +=
          fBack / std::max(static_cast<double>(oRefln.fGetField(oList.m_nFI_fBackgroundSigma)), 0.01);
    oRow.m_fBackgroundAvg += fBack;
  }
  if (oList.m_nFI_fObsSharpness >= 0) oRow.m_fSharpness += oRefln.fGetField(oList.m_nFI_fObsSharpness);
  oRow.m_nNumRefs++;
}

// Values of columns 2 to 8 of a row.
void vAppendEntryColumn(itr<double>& afValues, const tResoTableEntry& oRow, int nColumn) {
  const double fDiv = std::max(1, oRow.m_nNumRefs);
  switch (nColumn) {
    case 2: afValues + static_cast<double>(oRow.m_nNumRefs); break;
    case 3: afValues + static_cast<double>(oRow.m_nNumRejs); break;
    case 4: afValues + oRow.m_fIoverSigAvg / fDiv; break;
    case 5: afValues + oRow.m_fResoMax; break;
    case 6: afValues + oRow.m_fBackgroundAvg / fDiv; break;
    case 7: afValues + oRow.m_fBackgroundOverSig / fDiv; break;
    case 8: afValues + oRow.m_fSharpness / fDiv; break;
    default: break;
  }
}

}  // namespace

void Creflnlist::vGetResoLimits(double& fResoMin, double& fResoMax, int nResoFieldIndex) {
  if (nResoFieldIndex < 0) return;
  fResoMin = -1.0;
  fResoMax = -1.0;
  const int nSel = nSelectValue(*this);
  for (int i = 0; i < m_nNumReflns; i++) {
    const Crefln* po = m_ppoTheReflns[i];
    if (po->m_nSelect != nSel) continue;
    const double f = po->fGetField(nResoFieldIndex);
    // NaN or infinity is no resolution; a NaN taken first would stick.
    if (!std::isfinite(f)) continue;
    if (fResoMin == -1.0) {
      fResoMin = f;
      fResoMax = f;
    } else {
      fResoMin = std::max(fResoMin, f);
      fResoMax = std::min(fResoMax, f);
    }
  }
  if (fResoMin < fResoMax) std::swap(fResoMin, fResoMax);
}

int Creflnlist::nResoTable(double fResoMin, double fResoMax, int nNumberOfResoBins,
                           int nNumberOfIOverSigmaBins, int nTableTypes, int nColsToPrint,
                           Cimage_header* poHeader, uint16_t wCtrl) {
  (void)poHeader;
  if (nNumberOfResoBins < 1 || nNumberOfIOverSigmaBins < 1) return 1;
  const Cstring sModule = sModuleUpper();
  const bool bFind = (sModule == "QMFIND");
  const bool bRefine = (sModule == "QMREFINE");
  if (!bFind && !bRefine) return 1;

  int nFI = (m_nFI_fDetResolution >= 0) ? m_nFI_fDetResolution : m_nFI_fResolution;
  if (bRefine && (wCtrl & 1)) nFI = m_nFI_fResolution;
  // Without a resolution field no reflection can be placed in a shell.
  if (nFI < 0) return 1;
  const bool bPositiveOnly = bFind || (wCtrl & 1);

  // The float fields the tables read: intensity, sigma, resolution,
  // background (its sigma only beside it) and sharpness.
  std::vector<int> anRead = {0, 1, nFI};
  if (m_nFI_fBackground >= 0) {
    anRead.push_back(m_nFI_fBackground);
    if (m_nFI_fBackgroundSigma >= 0) anRead.push_back(m_nFI_fBackgroundSigma);
  }
  if (m_nFI_fObsSharpness >= 0) anRead.push_back(m_nFI_fObsSharpness);

  if (fResoMin < 0.0 || fResoMax < 0.0) vUsableResoLimits(*this, nFI, anRead, fResoMin, fResoMax);
  // A limit of 0 would put every shell boundary at infinity.
  if (!(fResoMin > 0.0) || !(fResoMax > 0.0)) return 1;
  if (fResoMin < fResoMax) std::swap(fResoMin, fResoMax);

  // The reflections looked at, with their resolution and I/sigma.
  const int nSel = nSelectValue(*this);
  std::vector<int> anLooked;
  std::vector<float> afIOverSig;
  int nSelected = 0;
  for (int i = 0; i < m_nNumReflns; i++) {
    const Crefln* po = m_ppoTheReflns[i];
    const float fI = po->fGetIntensity();
    if (bPositiveOnly && !(fI > 0.0f)) continue;
    if (!(po->fGetField(nFI) > 0.0f) || !bFiniteFields(*po, anRead)) continue;
    anLooked.push_back(i);
    afIOverSig.push_back(fI / std::max(po->fGetSigmaI(), 1.0f));
    if (po->m_nSelect == nSel) nSelected++;
  }
  // Nothing to show: no table rather than rows of zeros.
  if (nSelected == 0) return 1;

  // Shells equal in 1/d^3, from low to high resolution.
  const double fX0 = 1.0 / (fResoMin * fResoMin * fResoMin);
  const double fStep = (1.0 / (fResoMax * fResoMax * fResoMax) - fX0) / nNumberOfResoBins;
  std::vector<double> afStart(static_cast<size_t>(nNumberOfResoBins));
  std::vector<double> afEnd(static_cast<size_t>(nNumberOfResoBins));
  for (int i = 0; i < nNumberOfResoBins; i++) {
    afStart[i] = std::min(99.99, 1.0 / std::max(1e-10, std::cbrt(fX0 + i * fStep)));
    afEnd[i] = 1.0 / std::max(1e-10, std::cbrt(fX0 + (i + 1) * fStep));
  }

  // I/sigma ranges: ten rows of width w from the top down.
  std::vector<float> afSorted(afIOverSig);
  std::sort(afSorted.begin(), afSorted.end());
  const double fMedian = afSorted[static_cast<size_t>(0.5 * static_cast<double>(afSorted.size()))];
  const double fWidth = std::max(2.0, std::ceil(fMedian / 9.0));

  itr<tResoTableEntry> aoShells;
  itr<tResoTableEntry> aoIOverSig;
  itr<tResoTableEntry> aoSummary;
  aoShells.setsize(nNumberOfResoBins);
  aoIOverSig.setsize(kIOverSigmaRows);
  aoSummary.setsize(1);
  aoShells.dupc(0, nNumberOfResoBins);
  aoIOverSig.dupc(0, kIOverSigmaRows);
  aoSummary.dupc(0, 1);

  for (size_t k = 0; k < anLooked.size(); k++) {
    const Crefln& oRefln = *m_ppoTheReflns[anLooked[k]];
    const bool bSelected = (oRefln.m_nSelect == nSel);
    const double fReso = oRefln.fGetField(nFI);
    const double fIOverSig = afIOverSig[k];
    int nShell = nNumberOfResoBins - 1;
    for (int i = 0; i < nNumberOfResoBins; i++)
      if (afEnd[i] <= fReso) {
        nShell = i;
        break;
      }
    int nRow = kIOverSigmaRows - 1;
    for (int r = 0; r < kIOverSigmaRows; r++)
      if ((kIOverSigmaRows - 1 - r) * fWidth <= fIOverSig) {
        nRow = r;
        break;
      }
    vEnter(aoShells[nShell], *this, oRefln, bSelected, fReso, fIOverSig);
    vEnter(aoIOverSig[nRow], *this, oRefln, bSelected, fReso, fIOverSig);
    vEnter(aoSummary[0], *this, oRefln, bSelected, fReso, fIOverSig);
  }

  int nWritten = 0;
  bool bFirst = true;
  for (int nTable = 0; nTable < 2; nTable++) {
    if (!(nTableTypes & (1 << nTable))) continue;
    const bool bReso = (nTable == 0);
    int nColumns = bReso ? kDefaultResoColumns : kDefaultIntensityColumns;
    if (bFirst && nColsToPrint != -1) nColumns = nColsToPrint;
    bFirst = false;

    std::vector<Cstring> asHeaders;
    std::vector<Cstring> asFormats;
    std::vector<int> anColumns;
    for (int c = 0; c < 10 && ms_asTableHeaders[c].length() > 0; c++) {
      if (!(nColumns & (1 << c))) continue;
      asHeaders.push_back(ms_asTableHeaders[c]);
      asFormats.push_back(ms_asTableFormat[c]);
      anColumns.push_back(c);
    }

    // Data rows, then the summary row. A resolution row spans the whole
    // I/sigma range and an intensity row the whole resolution range.
    const int nRows = bReso ? nNumberOfResoBins : kIOverSigmaRows;
    itr<double> afValues;
    for (int nRow = 0; nRow <= nRows; nRow++) {
      const bool bSummary = (nRow == nRows);
      const tResoTableEntry& oEntry =
          bSummary ? aoSummary[0] : (bReso ? aoShells[nRow] : aoIOverSig[nRow]);
      for (int c : anColumns) {
        if (c == 0) {
          if (bSummary) {
            afValues + g_fTableMax;
            afValues + g_fTableMin;
          } else if (bReso) {
            afValues + afStart[nRow];
            afValues + afEnd[nRow];
          } else {
            afValues + afStart[0];
            afValues + afEnd[nNumberOfResoBins - 1];
          }
        } else if (c == 1) {
          if (bSummary) {
            afValues + 60.0;
            afValues + g_fTableMin;
            afValues + 62.0;
            afValues + g_fTableMax;
          } else if (bReso) {
            afValues + 60.0;
            afValues + 0.0;
            afValues + 62.0;
            afValues + kIOverSigmaRows * fWidth;
          } else {
            afValues + ((nRow == kIOverSigmaRows - 1) ? 60.0 : 32.0);
            afValues + (kIOverSigmaRows - 1 - nRow) * fWidth;
            afValues + ((nRow == 0) ? 62.0 : 32.0);
            afValues + (kIOverSigmaRows - nRow) * fWidth;
          }
        } else {
          vAppendEntryColumn(afValues, oEntry, c);
        }
      }
    }

    Cstring sTitle(bReso ? "Resolution statistics" : "Intensity statistics");
    if (nPrintTable(sTitle, asHeaders, asFormats, afValues, true) == 0) nWritten++;
  }
  return (nWritten > 0) ? 0 : 1;
}

void Creflnlist::vRank(Cimage_header* poHeader, double fResoMin, double fResoMax,
                       int nNumberOfResoBins, int nMinReflnsForStats, bool bEvalExpTime) {
  (void)bEvalExpTime;
  if (poHeader == NULL) return;
  const Cstring sModule = sModuleUpper();
  int nFI = m_nFI_fResolution;
  if (sModule == "QMFIND" && m_nFI_fDetResolution >= 0) nFI = m_nFI_fDetResolution;

  // The shells need the resolution of every reflection, limits given or not.
  if (nFI < 0) {
    printf("ERROR: Failed to rank reflection list. Resolution field is invalid.\n");
    return;
  }

  // The float fields the ranking reads: intensity, sigma, resolution,
  // rotation, sharpness, peak area and border, and the ellipse where the
  // list holds one (the same for every reflection of the list).
  std::vector<int> anRead = {0, 1, nFI};
  for (int n : {m_nFI_fObsRotMid, m_nFI_fObsSharpness, m_nFI_fObsPeakAreaCount,
                m_nFI_fObsPeakBorderCount})
    if (n >= 0) anRead.push_back(n);
  if (m_nNumReflns > 0 && m_ppoTheReflns[0]->bEllipsoidAvailable(false))
    anRead.insert(anRead.end(), {m_nFI_fEllipsoidA00, m_nFI_fEllipsoidA01, m_nFI_fEllipsoidA11,
                                 m_nFI_fEllipsoidb0, m_nFI_fEllipsoidb1, m_nFI_fEllipsoidc});

  if (fResoMin < 0.0 || fResoMax < 0.0) vUsableResoLimits(*this, nFI, anRead, fResoMin, fResoMax);
  if (!(fResoMin > 0.0) || !(fResoMax > 0.0)) {
    printf("ERROR: Failed to rank reflection list. Invalid resolution limits.\n");
    return;
  }
  if (fResoMin < fResoMax) std::swap(fResoMin, fResoMax);

  CResoBins<CResoRankingBin> oBins(fResoMin, fResoMax, nNumberOfResoBins);
  if (!oBins.bIsAvailable()) {
    printf("ERROR: Failed to rank reflection list. Cannot set up resolution bins.\n");
    return;
  }
  for (int i = 0; i < nNumberOfResoBins && i < oBins.nGetNumberOfBins(); i++)
    oBins.pGetBin(i)->m_nMinNumberOfReflnsForStats = nMinReflnsForStats;

  // 10-degree rotation ranges from -360 to 360 that hold a used reflection.
  const int kRotRanges = 73;
  bool abCovered[kRotRanges] = {false};

  const float fPi = static_cast<float>(M_PI);
  const int nSel = nSelectValue(*this);
  int nUsed = 0;
  double fAsymmetry = 0.0, fIrregularity = 0.0, fAnisotropy = 0.0, fDensity = 0.0;
  for (int i = 0; i < m_nNumReflns; i++) {
    Crefln& oRefln = *m_ppoTheReflns[i];
    if (oRefln.m_nSelect != nSel) continue;
    const double fI = oRefln.fGetIntensity();
    const double fS = oRefln.fGetSigmaI();
    if (!(fI > 0.0) || !(fS > 0.0) || !bFiniteFields(oRefln, anRead)) continue;
    nUsed++;

    if (m_nFI_fObsRotMid >= 0) {
      const double fRot = oRefln.fGetField(m_nFI_fObsRotMid);
      if (fRot >= -360.0 && fRot <= 360.0) {
        abCovered[static_cast<int>(std::floor((fRot + 360.0) / 10.0))] = true;
        const double fReso = oRefln.fGetField(nFI);
        CResoRankingBin* poBin =
            (fReso > 0.0) ? oBins.pGetBin(1.0 / (fReso * fReso * fReso)) : nullptr;
        if (poBin != nullptr) {
          poBin->vAddIOverSigmaValue(fRot, fI / fS);
          poBin->vAddToIntensityStats(fI);
          poBin->vAddToIOverSigmaStats(fI / fS);
        }
      }
    }
    if (m_nFI_fObsSharpness >= 0) fAsymmetry += oRefln.fGetField(m_nFI_fObsSharpness);

    const double fArea =
        (m_nFI_fObsPeakAreaCount >= 0) ? oRefln.fGetField(m_nFI_fObsPeakAreaCount) : 0.0;
    const double fBorder =
        (m_nFI_fObsPeakBorderCount >= 0) ? oRefln.fGetField(m_nFI_fObsPeakBorderCount) : 0.0;
    if (fArea > 0.0)
      fIrregularity += std::max(0.0, 10.0 * (std::sqrt(fArea / M_PI) * fBorder * 0.5 / fArea - 1.0));

    double fMajor = 0.0, fMinor = 0.0;
    if (oRefln.nConvertToAxialEllipse(&fMajor, &fMinor) == 0) {
      if (fMajor < fMinor) std::swap(fMajor, fMinor);
      if (fMinor != 0.0) fAnisotropy += fMajor / fMinor - 1.0;
      const double fEllipseArea = fMajor * fMinor * 0.25 * fPi;
      if (fEllipseArea > 0.0) fDensity += fI / fEllipseArea;
    }
  }
  if (nUsed == 0) return;

  const Cstring sDict = sModule + "_RANK";
  poHeader->nReplaceValueDictionary(sDict, "PEAK_PROFILE_ASYMMETRY", fAsymmetry / nUsed);
  poHeader->nReplaceValueDictionary(sDict, "PEAK_INTENSITY_DENSITY", fDensity / nUsed);
  poHeader->nReplaceValueDictionary(sDict, "PEAK_SHAPE_IRREGULARITY", fIrregularity / nUsed);
  poHeader->nReplaceValueDictionary(sDict, "PEAK_SHAPE_ANISOTROPY", fAnisotropy / nUsed);

  std::vector<CSegment> aoCovered;
  for (int n = 0; n < kRotRanges; n++)
    if (abCovered[n]) aoCovered.push_back(CSegment(-360.0 + 10.0 * n, -360.0 + 10.0 * n + 10.0));

  char acBuf[256];
  snprintf(acBuf, sizeof(acBuf), "%d %d", nNumberOfResoBins, nMinReflnsForStats);
  poHeader->nReplaceValueDictionary(sDict, "RESO_SHELLS", Cstring(acBuf));
  for (int i = 0; i < nNumberOfResoBins && i < oBins.nGetNumberOfBins(); i++) {
    CResoRankingBin* poBin = oBins.pGetBin(i);
    poBin->vCalcIOverSigma(aoCovered);
    snprintf(acBuf, sizeof(acBuf), "%.2f %.2f %d %.1f %.1f", poBin->m_dLow, poBin->m_dHigh,
             poBin->nGetReflnCount(), poBin->m_fIOverSigmaMean,
             poBin->m_fIOverSigmaStandardDeviationWRTRotation);
    poHeader->nReplaceValueDictionary(sDict, "RESO_SHELL_*", Cstring(acBuf), i);
  }
}

void Creflnlist::vToStratResoBins(CResoStrategyBins* poResoBins) {
  if (poResoBins == NULL || m_nFI_fResolution < 0) return;
  for (int i = 0; i < m_nNumReflns; i++) {
    const Crefln& oRefln = *m_ppoTheReflns[i];
    CResoStrategyBin* poBin = poResoBins->pGetBinReso(oRefln.fGetField(m_nFI_fResolution));
    if (poBin == nullptr) continue;
    poBin->m_stStats.m_nNumRefls++;
    // A list without the flag field has no rejection marks.
    if (m_nFI_nNonunfFlag >= 0 && oRefln.nGetField(m_nFI_nNonunfFlag) != 0)
      poBin->m_stStats.m_nNumRejs++;
    else
      poBin->m_stStats.m_nNumUsed++;
  }
}
