// Reflection list: powder-ring rejection, oblique-incidence correction,
// exposure-time proposal, display colours and removal of unmeasured spots.

#include <cmath>
#include <cstdio>
#include <iostream>
#include <vector>

#include "Creflnlist.h"
#include "Crefln.h"
#include "Cimage_header.h"
#include "Crotation.h"
#include "Cwavelength.h"
#include "pomrixsys_files.h"
#include "pomrixvec.h"

namespace {

// Name of the calling module's ranking dictionary, e.g. QMFIND_RANK.
Cstring sRankDictionaryName() {
  Cstring sModule = sPomrixGetModuleName();
  sModule.upcase();
  return sModule + "_RANK";
}

// pcName has to be given in upper case, as the module name is upcased before the comparison.
bool bModuleIs(const char* pcName) {
  Cstring sModule = sPomrixGetModuleName();
  sModule.upcase();
  return sModule == pcName;
}

}  // namespace

// Turns each ring's d-spacing into a band of d-spacings and flags the reflections inside it. The
// flagged ones are deleted, or, with bit 2 of wCtrl, kept and given the value 5 in the nonunf
// field if the list has one. Returns 0 in either case, also when there is no resolution field.
int Creflnlist::nDeleteRing(double* afIceRingReso, int nRings, double fFull2ThetaWidthToReject,
                            double fWavelength, POMRIX_WORD wCtrl) {
  int nFI = (m_nFI_fDetResolution >= 0) ? m_nFI_fDetResolution : m_nFI_fResolution;
  // The detector resolution is preferred unless bits 1 and 8 are both set.
  if ((wCtrl & 1) && (wCtrl & 8)) nFI = m_nFI_fResolution;
  if (nFI < 0) return 0;
  // vRemoveReflnsInResolutionRingAreas passes 0 when the header has no wavelength; left at 0,
  // every band would shrink to nothing.
  if (fWavelength == 0.0) fWavelength = 1.0;
  const bool bMarkOnly = (wCtrl & 2) != 0;
  // Kept from before the deletion, so the messages quote the original number.
  const int nNum = m_nNumReflns;
  std::vector<int> anFlag(static_cast<size_t>(nNum), 0);
  int nCount = 0;
  // Half the full width, turned from degrees into radians.
  const double fHalf = fFull2ThetaWidthToReject * M_PI / 180.0 * 0.5;
  for (int i = 0; afIceRingReso != NULL && i < nRings; i++) {
    const double fSin = fWavelength / (2.0 * afIceRingReso[i]);
    if (!(fSin <= 1.0) || !(fSin >= -1.0)) continue;  // no such ring at this wavelength
    const double f2Theta = 2.0 * asin(fSin);
    // A larger angle means a smaller d, so adding the half width gives the lower limit. For a ring
    // at 1.0 with wavelength 1.0, 2-theta is 60 degrees; a full width of 2 degrees gives a band
    // from 0.985 to 1.015.
    const double fDLow = fWavelength / (2.0 * sin((f2Theta + fHalf) / 2.0));
    const double fDHigh = fWavelength / (2.0 * sin((f2Theta - fHalf) / 2.0));
    for (int j = 0; j < nNum; j++) {
      // Where bands overlap, a reflection is counted once.
      if (anFlag[j]) continue;
      const double fReso = m_ppoTheReflns[j]->fGetField(nFI);
      if (fReso >= fDLow && fReso <= fDHigh) {
        anFlag[j] = 1;
        nCount++;
        if (bMarkOnly && m_nFI_nNonunfFlag >= 0) m_ppoTheReflns[j]->vSetField(m_nFI_nNonunfFlag, 5);
      }
    }
  }
  if (!bMarkOnly) {
    if (nCount > 0) {
      nDelete(1, anFlag.data());
      printf("\nINFO: %d reflns deleted out of %d that might be in ice rings.\n\n", nCount, nNum);
    } else {
      printf("\nINFO: No reflns deleted out of %d that might be in ice rings.\n\n", nNum);
    }
  }
  return 0;
}

void Creflnlist::vRemoveReflnsInResolutionRingAreas(Cimage_header* poHeader,
                                                    double dRingWidthToExclude,
                                                    POMRIX_WORD wCtrl) {
  if (poHeader == NULL) return;
  const Cstring sDict = sRankDictionaryName();
  std::vector<double> afRings;
  // Rings are numbered from 0 without gaps: the first missing number ends the list, and later
  // entries are not read.
  for (int n = 0;; n++) {
    double dValue = 0.0;
    if (poHeader->nGetValueDictionary(sDict, Cstring("RESO_RING_MID_RESO_") + Cstring(n), dValue) != 0)
      break;
    afRings.push_back(dValue);
  }
  if (afRings.empty()) return;
  Cwavelength oWave(*poHeader, "SOURCE_");
  // 0 when the header gives no wavelength.
  const double fWavelength = oWave.fGetWavelength(0);
  nDeleteRing(afRings.data(), static_cast<int>(afRings.size()), dRingWidthToExclude, fWavelength,
              wCtrl);
}

// Scales intensity and sigma by a product of factors taken from the header. Despite its name, a
// nonzero nApply takes the correction out again by dividing; 0 puts it in.
void Creflnlist::vObliqueIncidenceCorrection(int nApply, Cimage_header* poHeader) {
  if (m_nFI_fOblique < 0) {
    std::cout << "ERROR - no " << ms_sfOblique << " field in the reflnlist.\n" << std::flush;
    return;
  }
  if (poHeader == NULL || !poHeader->bIsAvailable()) {
    std::cout << "ERROR - no header info available.\n" << std::flush;
    return;
  }
  int nNum = 0;
  if (poHeader->nGetValue("VUREZAZEVEZ_OBLIQUE", &nNum) != 0 || nNum <= 0) {
    std::cout << "INFO: no oblique incidence info in input header.\n" << std::flush;
    return;
  }
  // The count must be one the keyword's own values can hold (a type and a
  // coefficient per factor): it is never used as a size beyond them.
  Cstring sValue;
  poHeader->nGetValue("VUREZAZEVEZ_OBLIQUE", &sValue);
  const long long llTokens = splitcount(sValue, " \t\n\r");
  // The keyword holds the count followed by a type and coefficient pair for each factor, so a
  // count of 2 needs 5 tokens. The product is formed in long long because a huge count would
  // overflow an int before it could be rejected.
  if (2LL * nNum + 1 > llTokens) {
    std::cout << "ERROR: oblique incidence count " << nNum << " but "
              << (llTokens > 0 ? (llTokens - 1) / 2 : 0) << " factors in input header.\n"
              << std::flush;
    return;
  }
  std::vector<double> afValues(static_cast<size_t>(2 * nNum + 1), 0.0);
  if (poHeader->nGetValue("VUREZAZEVEZ_OBLIQUE", 2 * nNum + 1, afValues.data()) != 0) {
    // The count promises more values than the keyword holds.
    std::cout << "INFO: no oblique incidence info in input header.\n" << std::flush;
    return;
  }
  std::vector<double> afType(static_cast<size_t>(nNum)), afCoeff(static_cast<size_t>(nNum)),
      afNorm(static_cast<size_t>(nNum));
  for (int j = 0; j < nNum; j++) {
    afType[j] = afValues[1 + 2 * j];
    afCoeff[j] = afValues[2 + 2 * j];
  }
  for (int j = 0; j < nNum; j++) {
    if (afType[j] != 0.0 && afType[j] != 1.0)
      std::cout << "WARNING, oblique incidence correction type is not 0 or 1!" << std::endl;
    // This is the denominator used below for an oblique value of 1, so such a reflection gets a
    // factor of 1. It becomes 0 for type 1 with coefficient 0, for example.
    afNorm[j] = afType[j] - exp(afCoeff[j]);
    if (afNorm[j] == 0.0) {
      std::cout << "ERROR: Oblique incidence correction factor SHOULD NOT be 0!\n";
      if (nNum == 1) {
        std::cout << "       NOT USING any OBLIQUE INCIDENCE CORRECTION!\n\n";
        // Ends this loop and makes the function return further down with all reflections
        // unchanged.
        nNum = 0;
      } else {
        std::cout << "       Reset to normal to detector factor to 1.0!\n"
                  << "       ALL RESULTS WILL BE BOGUS!\n\n";
        afNorm[j] = 1.0;
      }
    }
  }
  std::cout << "\nINFO: Num oblique incidence factors:" << nNum;
  for (int j = 0; j < nNum; j++)
    std::cout << "\n    Oblique incidence factor " << (j + 1) << ":   " << afCoeff[j]
              << "   Norm: " << afNorm[j] << "   Type: " << afType[j];
  std::cout << (nApply ? "\nThe above factors will be UNAPPLIED.\n"
                       : "\nThe above factors will be APPLIED.\n")
            << std::flush;
  if (nNum == 0) return;
  for (int i = 0; i < m_nNumReflns; i++) {
    Crefln* po = m_ppoTheReflns[i];
    const float fO = po->fGetField(m_nFI_fOblique);
    float fF = 1.0f;
    // With type 1, coefficient -0.1 and an oblique value of 1.2, the factor is 0.0952 / 0.1131,
    // about 0.842, so an intensity of 1000 becomes about 842.
    for (int j = 0; j < nNum; j++)
      fF *= static_cast<float>(afNorm[j]) /
            (static_cast<float>(afType[j]) - expf(fO * static_cast<float>(afCoeff[j])));
    // Sigma is scaled along with the intensity, which leaves I/sigma as it was.
    if (nApply) {
      po->vSetIntensity(po->fGetIntensity() / fF);
      po->vSetSigmaI(po->fGetSigmaI() / fF);
    } else {
      po->vSetIntensity(po->fGetIntensity() * fF);
      po->vSetSigmaI(po->fGetSigmaI() * fF);
    }
  }
}

// Fits log10(I/sigma) as a straight line in 0.25/d^2, reads off the I/sigma expected at the target
// resolution, and scales the present exposure time to reach the wanted one. Both results go into
// the module's ranking dictionary; when false is returned, nothing has been written.
bool Creflnlist::bEvaluateExpTime(Cimage_header* poHeader, double fTargetReso,
                                  double fTargetIOverSigma, double fIOverSigmaTimePower) {
  if (poHeader == NULL || fTargetReso < 0.0) return false;
  int nFI = m_nFI_fResolution;
  if (bModuleIs("QMFIND") && m_nFI_fDetResolution >= 0) nFI = m_nFI_fDetResolution;
  if (nFI < 0) return false;
  // The cast keeps a negative selection value negative on platforms where plain char is unsigned.
  const int nSelectValue = static_cast<signed char>(m_pcSelect[m_nTotalFieldsPlus1 - 1]);
  // The line fit takes 1-based arrays: element 0 is unused.
  std::vector<float> afX(1, 0.0f), afY(1, 0.0f);
  for (int i = 0; i < m_nNumReflns; i++) {
    const Crefln* po = m_ppoTheReflns[i];
    if (po->m_nSelect != nSelectValue) continue;
    const float fI = po->fGetIntensity();
    const float fS = po->fGetSigmaI();
    const float fD = po->fGetField(nFI);
    // Only spacings up to 1.5 enter the fit. The logarithm needs a positive ratio, and the negated
    // tests drop NaN as well.
    if (!(fI > 0.0f) || !(fS > 0.0f) || !(fD > 0.0f) || !(fD <= 1.5f)) continue;
    afX.push_back(0.25f / (fD * fD));
    afY.push_back(static_cast<float>(log10(fI / fS)));
  }
  // The unused element 0 is not a point.
  const int nPoints = static_cast<int>(afX.size()) - 1;
  if (nPoints < 10) return false;
  float fA = 0.0f, fB = 0.0f, fSigA = 0.0f, fSigB = 0.0f, fChi2 = 0.0f, fQ = 0.0f;
  if (!bLinearFit(afX.data(), afY.data(), nPoints, NULL, false, &fA, &fB,
                  &fSigA, &fSigB, &fChi2, &fQ))
    return false;
  const float fR = static_cast<float>(fTargetReso);
  // With an intercept of 2, a slope of -5 and a target of 1.0, the exponent is 2 - 1.25 = 0.75, an
  // expected I/sigma of about 5.6.
  const double fE = pow(10.0, static_cast<double>(fA) + static_cast<double>(fB) * 0.25 / (fR * fR));
  Crotation oRot(*poHeader, "");
  if (!oRot.bIsAvailable()) return false;
  const double fW = oRot.fGetIncrement();
  const double fT = oRot.fGetExposureTime();
  const double fP = fIOverSigmaTimePower;
  // Takes I/sigma to grow as time to the power fP. With fP 0.5, a present time of 10, an expected
  // value of 5 and a wanted value of 10, the time comes to 40: twice the ratio needs four times
  // the exposure.
  double fTime = pow(fTargetIOverSigma * pow(fT, fP) / fE, 1.0 / fP);
  fTime = dGetNearestMultipleInteger(fTime, 5, 1);
  const Cstring sDict = sRankDictionaryName();
  char acBuf[256];
  // The rotation width is recorded in both entries but does not enter the calculated time.
  snprintf(acBuf, sizeof(acBuf), "%.3f %.3f %.3f %.3f %.2f %.1f %.3f", fA, fSigA, fB, fSigB, fW,
           fT, fP);
  poHeader->nReplaceValueDictionary(sDict, "EXPOSURE_TIME_EVALUATION_INFO", Cstring(acBuf));
  snprintf(acBuf, sizeof(acBuf), "%.0f %.2f %.2f %.1f %.1f", fTime, fW, fTargetReso,
           fTargetIOverSigma, fE);
  poHeader->nReplaceValueDictionary(sDict, "PROPOSED_EXPOSURE_TIME", Cstring(acBuf));
  return true;
}

void Creflnlist::vSetColorsForDisplay() {
  if (m_nFI_nNonunfFlag < 0) nExpandGetField(ms_snNonunfFlag);
  if (m_nFI_nNonunfFlag < 0) return;
  for (int i = 0; i < m_nNumReflns; i++) {
    Crefln* po = m_ppoTheReflns[i];
    const float fI = po->fGetIntensity();
    // Overwrites whatever the field held, including the 5 set by nDeleteRing. Since
    // vToStratResoBins counts nonzero flags as rejected, reflections with intensity -999 or 0
    // count as rejections there afterwards.
    po->vSetField(m_nFI_nNonunfFlag, (fI == -999.0f) ? 1 : (fI == 0.0f) ? 2 : 0);
  }
}

void Creflnlist::vRemoveIntensityOrSigmaMarkedReflections() {
  if (m_nNumReflns == 0) return;
  std::vector<int> anFlag(static_cast<size_t>(m_nNumReflns), 0);
  int nCount = 0;
  for (int i = 0; i < m_nNumReflns; i++) {
    const Crefln* po = m_ppoTheReflns[i];
    // Written as negated comparisons so that a NaN intensity or sigma is removed along with zero
    // and negative ones.
    if (!(po->fGetIntensity() > 0.0f) || !(po->fGetSigmaI() > 0.0f)) {
      anFlag[i] = 1;
      nCount++;
    }
  }
  if (nCount > 0) {
    nDelete(1, anFlag.data());
    printf("\n\nDeleted %d reflections not found on images(s).\n\n", nCount);
  }
}

void Creflnlist::vAnalyzeBkgVsResolution() {}
