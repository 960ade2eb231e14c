// CGonioMask: construction, the header reader and the goniometer shadows.

#include "CGonioMask.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <new>

#include "Ccrystal.h"
#include "Cdetector.h"
#include "Cgoniometer.h"
#include "Cscan.h"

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
  // The array holds no mask until nBuildMask fills it.
  int64_t nPixels = static_cast<int64_t>(m_poDetector->m_a2nDim[0]) * m_poDetector->m_a2nDim[1];
  if (nPixels > 0) m_pcMask = new (std::nothrow) unsigned char[static_cast<size_t>(nPixels)];
  return 0;
}

int CGonioMask::nInitShadows(Cimage* poImage) {
  if (poImage == nullptr) return 0;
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
    for (int n = 1; n <= nNum; n++) {
      Cstring sKeyword = Cstring("CRYSTAL_GONIO_SHADOW_") + Cstring(n);
      Cstring sValue;
      if (oHeader.nGetValue(sKeyword, &sValue) != 0) {
        printf("WARNING expected keyword %s has problems.\n", sKeyword.string());
        fflush(stdout);
        continue;
      }
      m_vpShadows.push_back(new CGonioShadow(sValue, a2dPixSize));
    }
  }
  return 0;
}

int CGonioMask::nMaskShadows(Cimage* poImage) {
  if (poImage == nullptr) return 0;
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
  double dWidth = poImage->nGetDimension(0);
  for (CGonioShadow* po : m_vpShadows) {
    if (po == nullptr || !po->bIsAvailable()) continue;
    if (!po->bIsHardwareLimitsApply(dChi, 2) || !po->bIsHardwareLimitsApply(dPhi, 4) ||
        !po->bIsHardwareLimitsApply(m_dDetDistance, 8) ||
        !po->bIsHardwareLimitsApply(m_dDetSwing, 16))
      continue;
    // Whole-degree steps from the start; the step count is bounded so that a
    // range read from a file always ends (a huge start could not be
    // advanced by adding 1).
    const long kMaxSteps = 3600;  // ten turns
    for (long k = 0; k < kMaxSteps && a2dRot[0] + static_cast<double>(k) <= a2dRot[1]; k++) {
      double dR = a2dRot[0] + static_cast<double>(k);
      if (!po->bIsHardwareLimitsApply(dR, 1)) continue;
      // A shape that cannot be placed at this rotation erases nothing.
      if (po->m_poShadowGeometry->bRotate(dR, dWidth))
        po->m_poShadowGeometry->bErasePixels(poImage);
    }
  }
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
