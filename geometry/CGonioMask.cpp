// CGonioMask: construction, the header reader and the goniometer shadows.

#include "CGonioMask.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "Ccrystal.h"
#include "Cdetector.h"
#include "Cgoniometer.h"
#include "Cscan.h"
#include "pomrixsys_files.h"
#include "pomrixsys_repeats.h"

CGonioMask::CGonioMask()
    : m_nStage(0),
      m_fScale(1.0),
      m_poDetector(nullptr),
      m_poCrysGonio(nullptr),
      m_poScan(nullptr),
      m_pcMask(nullptr),
      m_bMaskBuilt(false),
      m_dDetDistance(100.0),
      m_dDetSwing(0.0) {}

CGonioMask::~CGonioMask() {
  delete m_poDetector;
  m_poDetector = nullptr;
  delete m_poCrysGonio;
  m_poCrysGonio = nullptr;
  delete m_poScan;
  m_poScan = nullptr;
  delete[] m_pcMask;
  m_pcMask = nullptr;
  for (CGonioShadow*& po : m_vpShadows) {
    delete po;
    po = nullptr;
  }
  m_vpShadows.clear();
}

namespace {

const char kShadowPrefix[] = "CRYSTAL_GONIO_SHADOW_";

// The shadow number of a keyword: the prefix followed by a number from 1 to
// nNum in decimal without leading zeros; 0 for any other keyword.
int nShadowNumber(const char* pcKeyword, size_t nLength, int nNum) {
  const size_t nPrefix = sizeof(kShadowPrefix) - 1;
  if (nLength <= nPrefix || std::strncmp(pcKeyword, kShadowPrefix, nPrefix) != 0) return 0;
  if (pcKeyword[nPrefix] == '0' || nLength - nPrefix > 10) return 0;
  long long ll = 0;
  for (size_t i = nPrefix; i < nLength; ++i) {
    if (pcKeyword[i] < '0' || pcKeyword[i] > '9') return 0;
    ll = ll * 10 + (pcKeyword[i] - '0');
  }
  return ll <= nNum ? static_cast<int>(ll) : 0;
}

// The numbers from 1 to nNum, in increasing order, whose shadow keyword the
// header holds or the environment sets (not empty; a lookup reads the
// environment first).
std::vector<int> vecShadowNumbersGiven(const Cimage_header& oHeader, int nNum) {
  std::vector<int> vecNumbers;
  const Cstring sPrefix(kShadowPrefix);
  for (auto it = oHeader.m_oKeywords.lower_bound(sPrefix);
       it != oHeader.m_oKeywords.end() &&
       std::strncmp(it->first.string(), kShadowPrefix, sizeof(kShadowPrefix) - 1) == 0;
       ++it) {
    const int n = nShadowNumber(it->first.string(), std::strlen(it->first.string()), nNum);
    if (n > 0) vecNumbers.push_back(n);
  }
  for (const std::string& sName : vecEnvNamesWithPrefix(kShadowPrefix)) {
    const int n = nShadowNumber(sName.c_str(), sName.size(), nNum);
    if (n > 0) vecNumbers.push_back(n);
  }
  std::sort(vecNumbers.begin(), vecNumbers.end());
  vecNumbers.erase(std::unique(vecNumbers.begin(), vecNumbers.end()), vecNumbers.end());
  return vecNumbers;
}

}  // namespace

int CGonioMask::nReadGonio(Cimage_header& oHeader) {
  if (!oHeader.bIsAvailable()) return 1;
  // A mask of the previous detector does not fit the one built now.
  delete[] m_pcMask;
  m_pcMask = nullptr;
  m_bMaskBuilt = false;
  Cstring sPrefix;
  if (oHeader.nGetValue(Cdetector::ms_sDetectorNames, 1, &sPrefix) != 0) sPrefix = "";
  delete m_poDetector;
  m_poDetector = new Cdetector(oHeader, sPrefix, true, false);
  if (m_poDetector->m_eThe_State == eDetector_unknown_state) return 1;
  delete m_poCrysGonio;
  m_poCrysGonio = new Cgoniometer(oHeader, Ccrystal::ms_sCrystalPrefix);
  if (m_poCrysGonio->m_eThe_State == eGoniometer_unknown_state) return 1;
  delete m_poScan;
  m_poScan = new Cscan(oHeader, Cstring(""));
  if (!m_poScan->bIsAvailable()) return 1;
  // The mask array is made by nBuildMask, which fills it.
  return 0;
}

int CGonioMask::nInitShadows(Cimage* poImage) {
  if (poImage == nullptr) return 0;
  // One message for each kind of fault however many shadows have it.
  CrepeatScope oRepeats;
  CsymbolReadBudget oSymbols;  // the shadows' values share one budget
  Cimage_header& oHeader = poImage->m_oHeader;
  if (nReadGonio(oHeader) == 0 && m_poDetector->m_poGoniometer != nullptr) {
    m_dDetDistance = m_poDetector->m_poGoniometer->fGetDistance();
    m_dDetSwing = m_poDetector->m_poGoniometer->fGetSwing();
  }
  int nNum = 0;
  if (oHeader.nGetValue(Cstring("CRYSTAL_GONIO_NUM_SHADOWS"), &nNum) != 0) nNum = 0;
  double a2dPixSize[2] = {0.0, 0.0};
  if (nNum > 0) {
    bGetImagePixelSize(&oHeader, a2dPixSize);
    // Only the numbers whose keyword the header or the environment holds
    // are looked up: a count far beyond the shadows given costs one warning
    // for each run of numbers missing, not one for each number.
    long lMissingFrom = 1;
    auto vWarnMissing = [&](long lUpTo) {
      if (lUpTo < lMissingFrom) return;
      if (lUpTo == lMissingFrom)
        vPrintRepeatable("WARNING expected keyword %s%ld has problems.\n", kShadowPrefix, lUpTo);
      else
        vPrintRepeatable("WARNING expected keywords %s%ld to %s%ld have problems.\n",
                         kShadowPrefix, lMissingFrom, kShadowPrefix, lUpTo);
    };
    for (int n : vecShadowNumbersGiven(oHeader, nNum)) {
      Cstring sKeyword = Cstring(kShadowPrefix) + Cstring(n);
      Cstring sValue;
      if (oHeader.nGetValue(sKeyword, &sValue) != 0) continue;
      vWarnMissing(static_cast<long>(n) - 1);
      lMissingFrom = static_cast<long>(n) + 1;
      m_vpShadows.push_back(new CGonioShadow(sValue, a2dPixSize));
    }
    vWarnMissing(nNum);
  }
  return 0;
}

int CGonioMask::nMaskShadows(Cimage* poImage) {
  if (poImage == nullptr) return 0;
  CrepeatScope oRepeats;
  CsymbolReadBudget oSymbols;
  Cimage_header& oHeader = poImage->m_oHeader;
  double a3dValues[3];
  int nStat = oHeader.nGetWholeArray(Cstring("CRYSTAL_GONIO_VALUES"), 3, a3dValues);
  if (nStat != 0) return nStat;
  Cgoniometer oGonio(oHeader, Cstring("CRYSTAL_"));
  // An axis that is missing, or beyond the three values read, counts as 0.
  auto value = [&](const char* pcName) {
    int n = oGonio.nGetNum(Cstring(pcName));
    return (n >= 0 && n <= 2) ? a3dValues[n] : 0.0;
  };
  double dPhi = value("phi");
  double dChi = value("chi");
  double a2dRot[2];
  nStat = oHeader.nGetWholeArray(Cstring("SCAN_ROTATION"), 2, a2dRot);
  if (nStat != 0) return nStat;
  if (!std::isfinite(a2dRot[0]) || !std::isfinite(a2dRot[1])) {
    printf("WARNING goniometer shadows not applied, SCAN_ROTATION is not finite!\n");
    fflush(stdout);
    return 1;
  }
  std::vector<double> vecRotations;
  // Every whole degree from the start to the end, ten full turns at most
  // (the tenth's end included): the bound ends a range read from a file
  // whose start is too large to be advanced by adding 1.  An angle
  // outside -360 to 360 is compared as it is, with one message for each
  // run of such angles.
  const long kMaxSteps = 3601;
  long lSteps = 0;
  while (lSteps < kMaxSteps && a2dRot[0] + static_cast<double>(lSteps) <= a2dRot[1]) ++lSteps;
  // Every shadow's pixels are gathered and erased together at the end; past
  // the bound on their work, the shadow being erased and those after it
  // are left out, with one warning.
  CShadowErasure oErasure(poImage);
  size_t nCutFrom = 0;
  for (size_t nShadow = 0; nShadow < m_vpShadows.size() && !oErasure.bSpent(); ++nShadow) {
    CGonioShadow* po = m_vpShadows[nShadow];
    nCutFrom = nShadow + 1;
    if (po == nullptr || !po->bIsAvailable()) continue;
    if (!po->bIsHardwareLimitsApply(dChi, 2) || !po->bIsHardwareLimitsApply(dPhi, 4) ||
        !po->bIsHardwareLimitsApply(m_dDetDistance, 8) ||
        !po->bIsHardwareLimitsApply(m_dDetSwing, 16))
      continue;
    // Each step of the rotation, whether or not the shadow applies there,
    // is work of the shadow's (one unit: a few comparisons).
    if (!oErasure.bSpend(lSteps)) break;
    vecRotations.clear();
    long lRun = 0;
    double dRunFirst = 0.0, dRunLast = 0.0;
    auto vEndRun = [&]() {
      if (lRun == 1) vPrintRepeatable("\nInvalid shadow angle value%g\n", dRunFirst);
      if (lRun > 1)
        vPrintRepeatable("\nInvalid shadow angle values %g to %g\n", dRunFirst, dRunLast);
      lRun = 0;
    };
    for (long k = 0; k < lSteps; k++) {
      double dR = a2dRot[0] + static_cast<double>(k);
      if (bIsShadowAngleInRange(dR)) {
        vEndRun();
      } else {
        if (lRun++ == 0) dRunFirst = dR;
        dRunLast = dR;
      }
      if (po->bIsRotationWithinLimits(dR)) vecRotations.push_back(dR);
    }
    vEndRun();
    // The shape at every rotation, a shape that cannot be placed at one
    // erasing nothing there.
    vEraseAtRotations(po->m_poShadowGeometry, vecRotations, oErasure);
  }
  if (oErasure.bSpent()) {
    printf("WARNING goniometer shadows %zu to %zu (of %zu) not applied in full: erasing them "
           "takes more than %lld steps!\n",
           nCutFrom, m_vpShadows.size(), m_vpShadows.size(),
           static_cast<long long>(CShadowErasure::kWorkBound));
    fflush(stdout);
  }
  oErasure.vFinish();
  return 0;
}

bool bGetImagePixelSize(Cimage_header* poHeader, double* daPixSize) {
  if (poHeader == nullptr) return false;
  Cstring sPrefix;
  if (poHeader->nGetValue(Cstring("DETECTOR_NAMES"), &sPrefix) != 0) return false;
  float a2fDim[2], a2fSize[2];
  if (poHeader->nGetWholeArray(sPrefix + "DETECTOR_DIMENSIONS", 2, a2fDim) != 0) return false;
  if (poHeader->nGetWholeArray(sPrefix + "DETECTOR_SIZE", 2, a2fSize) != 0) return false;
  if (a2fDim[0] == 0.0f || a2fDim[1] == 0.0f || a2fSize[0] == 0.0f || a2fSize[1] == 0.0f)
    return false;
  daPixSize[0] = a2fSize[0] / a2fDim[0];
  daPixSize[1] = a2fSize[1] / a2fDim[1];
  return true;
}
