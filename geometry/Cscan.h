// A scan: a series of images named by a file-name template whose "?" or "#"
// characters stand for the image's sequence number, with the first number,
// the step, the number of images, the scan's rotation, its mode, a
// wavelength, relative-zero (datum) lists of the crystal and detector
// goniometers, a detector options text and optionally its own copy of a
// nonuniformity correction. Read from and written to an image header under a
// keyword prefix.
#pragma once

#include "Cimage_header.h"
#include "Crotation.h"
#include "Cstring.h"
#include "pomrixint.h"

class Cimage;
class Cnonunf;
class Cspatial;

enum eScan_states {
  eScan_unknown_state = 0,
  eScan_ready_to_start_state = 1,
  eScan_not_ready_to_start_state = 2,
  eScan_active_state = 3,
  eScan_finished_state = 4,
  eScan_available_state = 5
};

enum eScan_modes {
  eScanMode_Unknown = 0,
  eScanMode_StillClosed = 1,
  eScanMode_StillOpen = 2,
  eScanMode_ScanClosed = 3,
  eScanMode_ScanOpen = 4
};

// Sequence number that names the scan's current image.
constexpr int kScanCurrentSeqNum = -999999;

class Cscan {
 public:
  Cstring m_sDetectorOptions;
  eScan_states m_eThe_State;
  eScan_modes m_eThe_Mode;
  Cstring m_sScan_key;
  Cstring m_sFileTemplate;
  int m_nFileStartSeqNum;
  int m_nFileStepNum;
  int m_nFileSeqNum;
  int m_nNumImages;
  int m_nNumImagesAlloc;
  int m_nNumImagesAvail;
  Cimage* m_poTheImages;
  int m_nNumDarkImagesAlloc;
  int m_nNumDarkImagesAvail;
  Cimage* m_poTheDarkImages;
  int m_nNumDCoffsetImagesAlloc;
  int m_nNumDCoffsetImagesAvail;
  Cimage* m_poTheDCoffsetImages;
  Crotation* m_poRotation;  // owned, always present
  Cspatial* m_poSpatial;
  Cnonunf* m_poNonunf;
  bool m_bNewNonunf;        // true when the scan owns m_poNonunf
  int m_nNumDetectors;
  int m_nNumCounters;
  float m_fWavelength;
  int m_nWavelengthOption;
  int m_nWavelengthOptimize;
  int m_nNumDetDatum;
  float* m_pfDetDatum;      // owned
  int m_nNumCrysDatum;
  float* m_pfCrysDatum;     // owned

  static const Cstring ms_sScanPrefix;
  static const Cstring ms_sScanTemplate;
  static const Cstring ms_sScanKey;
  static const Cstring ms_sScanSeqInfo;
  static const Cstring ms_sScanWavelength;
  static const Cstring ms_sScanWavelengthOpts;
  static const Cstring ms_sScanCrysDatum;
  static const Cstring ms_sScanDetDatum;
  static const Cstring ms_sScanDezinger;
  static const Cstring ms_sScanMode;
  static const Cstring ms_sScanDetBinMode;
  static const Cstring ms_sScanDetectorOptions;
  static const Cstring ms_sScanModeUnknown;
  static const Cstring ms_sScanModeStillC;
  static const Cstring ms_sScanModeStillO;
  static const Cstring ms_sScanModeScanC;
  static const Cstring ms_sScanModeScanO;

  Cscan();
  Cscan(Cstring sTemplate, int nSeqNum, int nStepNum);
  Cscan(Cimage_header& oHeader, const Cstring& sPre);
  ~Cscan();
  // A scan owns its rotation, datum lists and possibly its correction.
  Cscan(const Cscan&) = delete;
  Cscan& operator=(const Cscan&) = delete;

  int nInitValues();
  int nUpdateHeader(Cimage_header* poHeader, const Cstring& sPre);
  void vDeleteFromHeader(Cimage_header* poHeader, const Cstring& sPre);
  int nList();

  int nSetRotation(const Crotation& oRotation);
  int nSetNonunf(const Cnonunf& oNonunf);
  int nSetDatum(int nCrys, float* pfCrys, int nDet, float* pfDet);
  int nGetDatum(int* pnCrys, float* pfCrys, int* pnDet, float* pfDet);

  int nGetImageName(Cstring* psName);
  Cstring sGetImageName(int nSeqNum = kScanCurrentSeqNum);
  int nGetSeqNum(const Cstring& rsImageName);
  int nGetImage(Cimage* poImage);

  // ---- multi-image operations ----
  // Each reads nNum images from the first sequence number on, combining
  // them into poImage: 0 when all were read, 1 when the first is not
  // available, -1 when the progress function cancelled (it is called before
  // each further image with pObj and an int holding the image's place; the
  // work stops when it changes the int), else the number of images read.
  typedef void (*tProgressCallback)(void* pObj, int* pnValue);
  // Pixelwise maximum.
  int nOverlay(Cimage* poImage, int nNum, tProgressCallback prvProgressCallbackProc,
               void* pObj);
  // Pixelwise minimum of the non-zero values (0 counts as no data).
  int nUnderlay(Cimage* poImage, int nNum, tProgressCallback prvProgressCallbackProc,
                void* pObj);
  // A reduced mosaic of the images; "VIZIZEVOR_TILE" receives rows and
  // columns when all were read.
  int nTile(Cimage* poImage, int nNum, tProgressCallback prvProgressCallbackProc, void* pObj);
  // Pixelwise mean into poImage; the standard deviation image is written to
  // the current directory under the first image's base name followed by "sd".
  int nAvgSD(Cimage* poImage, int nNum, tProgressCallback prvProgressCallbackProc, void* pObj);

  float fCalcGetRotStart(int nSeqNum);
  float fCalcGetRotEnd(int nSeqNum);
  int nGetNumImages();

  // ---- inline accessors ----
  eScan_modes eGetMode() const { return m_eThe_Mode; }
  void vSetMode(eScan_modes eMode) { m_eThe_Mode = eMode; }
  bool bIsAvailable() const { return m_eThe_State == eScan_available_state; }
  // The current sequence number moved to the first image, the next or the
  // previous one.  The start and step come from a header and may be any
  // int: the sums are formed in 64 bits and a number beyond the int range
  // stops at its end (no image is named by one beyond it).
  void vInitSeqNum() { m_nFileSeqNum = m_nFileStartSeqNum; }
  void vNextSeqNum() {
    m_nFileSeqNum = nClampToInt(static_cast<long long>(m_nFileSeqNum) + m_nFileStepNum);
  }
  void vPrevSeqNum() {
    m_nFileSeqNum = nClampToInt(static_cast<long long>(m_nFileSeqNum) - m_nFileStepNum);
  }
  void vSetNumImgs(int nNum) { m_nNumImages = nNum; }
  void vSetSeqNum(int nSeqNum) { m_nFileSeqNum = nSeqNum; }
  // Current image by its place in the scan (0 is the first image).
  void vSetImgNum(int nImgNum) { m_nFileSeqNum = nSeqNumOfImage(nImgNum); }
  // The current sequence number; with an image place (0 first), the
  // sequence number of that image.
  int nGetSeqNum() const { return m_nFileSeqNum; }
  int nGetSeqNum(int nImgNum) const { return nSeqNumOfImage(nImgNum); }
  int nGetSeqInc() const { return m_nFileStepNum; }
  int nSeqNumOfImage(int nImgNum) const {
    return nClampToInt(m_nFileStartSeqNum + static_cast<long long>(nImgNum) * m_nFileStepNum);
  }
  void vSetSeqInc(int nStep) { m_nFileStepNum = nStep; }
  void vSetSeqStart(int nStart) { m_nFileStartSeqNum = nStart; }
  // Number of images recorded in the sequence information.
  int nGetSeqNumImages() const { return m_nNumImages; }
  // Number of "?" and "#" placeholders in the template.
  int nGetNumWildcards() const {
    int n = 0;
    for (int i = 0; i < m_sFileTemplate.length(); i++)
      if (m_sFileTemplate.GetAt(i) == '?' || m_sFileTemplate.GetAt(i) == '#') n++;
    return n;
  }
  Cstring sGetTemplate() const { return m_sFileTemplate; }
  void vSetTemplate(const Cstring& sTemplate) { m_sFileTemplate = sTemplate; }
  void vSetWavelength(float fWavelength) { m_fWavelength = fWavelength; }
  float fGetWavelength() const { return m_fWavelength; }
  void vSetWavelengthOpts(int nOption, int nOptimize) {
    m_nWavelengthOption = nOption;
    m_nWavelengthOptimize = nOptimize;
  }
  void vGetWavelengthOpts(int* pnOption, int* pnOptimize) const {
    if (pnOption != nullptr) *pnOption = m_nWavelengthOption;
    if (pnOptimize != nullptr) *pnOptimize = m_nWavelengthOptimize;
  }
  Cstring sGetDetectorOptions() const { return m_sDetectorOptions; }
  void vSetDetectorOptions(const Cstring& sOptions) { m_sDetectorOptions = sOptions; }

 private:
  void vReadDatum(Cimage_header& oHeader, const Cstring& sKeyword, int* pnNum, float** ppfList);
};
