// Cscan: header reading and writing, image names from the template and back,
// per-image rotations, datum lists and the scan's own nonuniformity copy.

#include "Cscan.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "Cimage.h"
#include "Cnonunf.h"
#include "pomrixint.h"
#include "pomrixsys.h"

// Describes a series of numbered images by a file name template, the start, step and count of the
// numbers, and one rotation from which the angles of each image are worked out. The constructors
// set defaults through nInitValues and then apply their arguments or a header; nUpdateHeader
// writes the scan back. m_nFileSeqNum is the current image number, which name building and image
// reading depend on. The scan owns its rotation and datum lists, but the nonuniformity object only
// while m_bNewNonunf is true. Setting a new rotation, nonuniformity or longer datum list frees the
// old one, so pointers taken earlier must not be kept.
const Cstring Cscan::ms_sScanPrefix = "SCAN_";
const Cstring Cscan::ms_sScanTemplate = "SCAN_TEMPLATE";
const Cstring Cscan::ms_sScanKey = "SCAN_KEY";
const Cstring Cscan::ms_sScanSeqInfo = "SCAN_SEQ_INFO";
const Cstring Cscan::ms_sScanWavelength = "SCAN_WAVELENGTH";
const Cstring Cscan::ms_sScanWavelengthOpts = "SCAN_WAVELENGTH_OPTIONS";
const Cstring Cscan::ms_sScanCrysDatum = "SCAN_CRYS_RELZERO";
const Cstring Cscan::ms_sScanDetDatum = "SCAN_DET_RELZERO";
const Cstring Cscan::ms_sScanDezinger = "SCAN_DEZINGER_IMAGE";
const Cstring Cscan::ms_sScanMode = "SCAN_MODE";
const Cstring Cscan::ms_sScanDetBinMode = "SCAN_DET_BINMODE";
const Cstring Cscan::ms_sScanDetectorOptions = "SCAN_DETECTOR_OPTIONS";
const Cstring Cscan::ms_sScanModeUnknown = "Scan_Unknown";
const Cstring Cscan::ms_sScanModeStillC = "Still_Closed";
const Cstring Cscan::ms_sScanModeStillO = "Still_Open";
const Cstring Cscan::ms_sScanModeScanC = "Scan_Closed";
const Cstring Cscan::ms_sScanModeScanO = "Scan_Open";

// The pointers and the flag must be set before nInitValues runs, since it deletes what they hold
// and would otherwise free garbage.
Cscan::Cscan() : m_poRotation(nullptr), m_poNonunf(nullptr), m_bNewNonunf(false),
                 m_pfDetDatum(nullptr), m_pfCrysDatum(nullptr) {
  nInitValues();
}

// The first number also becomes the current one. The state stays unknown here; only the header
// constructor makes it available.
Cscan::Cscan(Cstring sTemplate, int nSeqNum, int nStepNum)
    : m_poRotation(nullptr), m_poNonunf(nullptr), m_bNewNonunf(false), m_pfDetDatum(nullptr),
      m_pfCrysDatum(nullptr) {
  nInitValues();
  m_sFileTemplate = sTemplate;
  m_nFileStartSeqNum = nSeqNum;
  m_nFileSeqNum = nSeqNum;
  m_nFileStepNum = nStepNum;
}

Cscan::~Cscan() {
  delete m_poRotation;
  m_poRotation = nullptr;
  delete[] m_pfDetDatum;
  m_pfDetDatum = nullptr;
  delete[] m_pfCrysDatum;
  m_pfCrysDatum = nullptr;
  // Without the flag the object belongs to someone else and must outlive the scan untouched.
  if (m_bNewNonunf) delete m_poNonunf;
  m_poNonunf = nullptr;
}

// Also works as a reset of a filled scan: owned objects are freed before their pointers are
// replaced.
int Cscan::nInitValues() {
  m_sDetectorOptions = "None";
  m_eThe_State = eScan_unknown_state;
  m_eThe_Mode = eScanMode_Unknown;
  m_sScan_key = "unknown";
  m_sFileTemplate = "";
  m_nFileStartSeqNum = 0;
  m_nFileStepNum = 1;
  m_nFileSeqNum = 0;
  m_nNumImages = 0;
  m_nNumImagesAlloc = 0;
  m_nNumImagesAvail = 0;
  m_poTheImages = nullptr;
  m_nNumDarkImagesAlloc = 0;
  m_nNumDarkImagesAvail = 0;
  m_poTheDarkImages = nullptr;
  m_nNumDCoffsetImagesAlloc = 0;
  m_nNumDCoffsetImagesAvail = 0;
  m_poTheDCoffsetImages = nullptr;
  delete m_poRotation;
  // A default rotation rather than null, because the angle methods and nGetNumImages use the
  // pointer without testing it.
  m_poRotation = new Crotation;
  m_poSpatial = nullptr;
  if (m_bNewNonunf) delete m_poNonunf;
  m_poNonunf = nullptr;
  // Cleared together with the pointer; a flag left true would make the scan delete an object it
  // does not own.
  m_bNewNonunf = false;
  m_nNumDetectors = 0;
  m_nNumCounters = 0;
  m_fWavelength = 0.0f;
  m_nWavelengthOption = 0;
  m_nWavelengthOptimize = 0;
  m_nNumDetDatum = 0;
  delete[] m_pfDetDatum;
  m_pfDetDatum = nullptr;
  m_nNumCrysDatum = 0;
  delete[] m_pfCrysDatum;
  m_pfCrysDatum = nullptr;
  return 0;
}

// ---------------------------------------------------------------------------
// Header
// ---------------------------------------------------------------------------

void Cscan::vReadDatum(Cimage_header& oHeader, const Cstring& sKeyword, int* pnNum,
                       float** ppfList) {
  // The keyword holds the count and then the values, so "3 10 20 30" is a list of three. Every
  // early return leaves the caller's count and list as they were.
  int nCount = 0;
  if (oHeader.nGetWholeArray(sKeyword, 1, &nCount) != 0 || nCount <= 0) return;
  // The count is checked against the values present, so a bogus count
  // neither allocates nor reads beyond them.
  std::vector<double> vecValues;
  if (oHeader.nGetValue(sKeyword, vecValues, " ") != 0) return;
  // Compared in 64 bits because adding 1 to the largest int would overflow. Surplus values are
  // accepted and ignored.
  if (static_cast<int64_t>(vecValues.size()) < static_cast<int64_t>(nCount) + 1) return;
  std::vector<float> vecRead(static_cast<size_t>(nCount) + 1);
  if (oHeader.nGetWholeArray(sKeyword, nCount + 1, vecRead.data()) != 0) return;
  float* pfList = new float[nCount];
  // The offset of one skips the count at the front.
  for (int i = 0; i < nCount; i++) pfList[i] = vecRead[i + 1];
  // The old list goes only after the new one is complete, so a failed read cannot lose it.
  delete[] *ppfList;
  *ppfList = pfList;
  *pnNum = nCount;
}

Cscan::Cscan(Cimage_header& oHeader, const Cstring& sPre)
    : m_poRotation(nullptr), m_poNonunf(nullptr), m_bNewNonunf(false), m_pfDetDatum(nullptr),
      m_pfCrysDatum(nullptr) {
  nInitValues();
  // Collects problems: 1 for an invalid header, 2 for a database key, otherwise one for each
  // missing template or sequence entry. Anything but 0 leaves the state unknown, though values
  // already read stay in place.
  int nStat = 0;
  Cstring sValue;
  if (!oHeader.bIsAvailable()) {
    printf("Cscan ERROR: image header is not valid.  Cannot construct scan!\n");
    nStat = 1;
  } else if (oHeader.nGetValue(sPre + ms_sScanKey, &sValue) == 0) {
    printf("Cscan ERROR: cannot use database key yet!\n");
    nStat = 2;
  } else {
    // Replaces the default from nInitValues. The prefixes add up, so sPre "A_" makes the rotation
    // look for "A_SCAN_ROTATION". Its own success is not counted in nStat; ask the rotation's
    // bIsAvailable for that.
    delete m_poRotation;
    m_poRotation = new Crotation(oHeader, sPre + ms_sScanPrefix);

    if (oHeader.nGetValue(sPre + ms_sScanTemplate, &sValue) == 0) {
      m_sFileTemplate = sValue;
    } else if (oHeader.nGetValue(Cimage_header::ms_sFilename, &sValue) == 0) {
      // A template derived from the file name, which is looked up without sPre, counts as success.
      m_sFileTemplate = sBuildScanTemplate(sValue, 3);
    } else {
      printf("Cscan WARNING: no %s keyword!\n", (sPre + ms_sScanTemplate).string());
      printf("Cscan WARNING: no FILENAME keyword!\n");
      nStat++;
    }

    // Start, step and count, read as floats and truncated. The current number begins at the start.
    float a3fSeq[3];
    if (oHeader.nGetWholeArray(sPre + ms_sScanSeqInfo, 3, a3fSeq) == 0) {
      m_nFileStartSeqNum = nTruncToInt(a3fSeq[0]);
      m_nFileSeqNum = m_nFileStartSeqNum;
      m_nFileStepNum = nTruncToInt(a3fSeq[1]);
      m_nNumImages = nTruncToInt(a3fSeq[2]);
    } else {
      printf("Cscan WARNING: no %s keyword!\n", (sPre + ms_sScanSeqInfo).string());
      nStat++;
    }

    float fWavelength = 0.0f;
    // From here on the entries are optional: a missing one keeps its default and does not affect
    // nStat.
    if (oHeader.nGetValue(sPre + ms_sScanWavelength, &fWavelength) == 0)
      m_fWavelength = fWavelength;
    int a2nOpts[2];
    if (oHeader.nGetWholeArray(sPre + ms_sScanWavelengthOpts, 2, a2nOpts) == 0) {
      m_nWavelengthOption = a2nOpts[0];
      m_nWavelengthOptimize = a2nOpts[1];
    }

    vReadDatum(oHeader, sPre + ms_sScanCrysDatum, &m_nNumCrysDatum, &m_pfCrysDatum);
    vReadDatum(oHeader, sPre + ms_sScanDetDatum, &m_nNumDetDatum, &m_pfDetDatum);

    // Text that matches none of the four modes leaves the unknown mode set by nInitValues.
    if (oHeader.nGetValue(sPre + ms_sScanMode, &sValue) != 0) {
      m_eThe_Mode = eScanMode_Unknown;
    } else if (sValue == ms_sScanModeStillO) {
      m_eThe_Mode = eScanMode_StillOpen;
    } else if (sValue == ms_sScanModeStillC) {
      m_eThe_Mode = eScanMode_StillClosed;
    } else if (sValue == ms_sScanModeScanO) {
      m_eThe_Mode = eScanMode_ScanOpen;
    } else if (sValue == ms_sScanModeScanC) {
      m_eThe_Mode = eScanMode_ScanClosed;
    }

    if (oHeader.nGetValue(sPre + ms_sScanDetectorOptions, &sValue) == 0)
      m_sDetectorOptions = sValue;
  }
  if (nStat == 0) m_eThe_State = eScan_available_state;
}

int Cscan::nUpdateHeader(Cimage_header* poHeader, const Cstring& sPre) {
  if (!poHeader) return -1;
  poHeader->nReplaceValue(sPre + ms_sScanTemplate,
                          sFileGetDirectory(m_sFileTemplate) + sFileGetBasename(m_sFileTemplate));
  // The start goes out, not the current number, so a scan read back stands at its first image.
  int a3nSeq[3] = {m_nFileStartSeqNum, m_nFileStepNum, m_nNumImages};
  poHeader->nReplaceValue(sPre + ms_sScanSeqInfo, 3, a3nSeq);
  poHeader->nReplaceValue(sPre + ms_sScanWavelength, m_fWavelength, 6);
  int a2nOpts[2] = {m_nWavelengthOption, m_nWavelengthOptimize};
  poHeader->nReplaceValue(sPre + ms_sScanWavelengthOpts, 2, a2nOpts);

  const struct {
    const Cstring& sKeyword;
    int nNum;
    const float* pfList;
  } aLists[2] = {{ms_sScanCrysDatum, m_nNumCrysDatum, m_pfCrysDatum},
                 {ms_sScanDetDatum, m_nNumDetDatum, m_pfDetDatum}};
  for (const auto& o : aLists) {
    // An empty or null list is written as a single 0, which vReadDatum takes as no list. Two
    // values 10 and 20 go out as 2, 10, 20.
    int nNum = (o.pfList != nullptr && o.nNum > 0) ? o.nNum : 0;
    std::vector<float> vecValues(static_cast<size_t>(nNum) + 1);
    vecValues[0] = static_cast<float>(nNum);
    for (int i = 0; i < nNum; i++) vecValues[i + 1] = o.pfList[i];
    poHeader->nReplaceValue(sPre + o.sKeyword, nNum + 1, vecValues.data(), 3);
  }

  const Cstring* psMode = &ms_sScanModeUnknown;
  // Any other mode is written as unknown.
  switch (m_eThe_Mode) {
    case eScanMode_StillClosed: psMode = &ms_sScanModeStillC; break;
    case eScanMode_StillOpen: psMode = &ms_sScanModeStillO; break;
    case eScanMode_ScanClosed: psMode = &ms_sScanModeScanC; break;
    case eScanMode_ScanOpen: psMode = &ms_sScanModeScanO; break;
    default: break;
  }
  poHeader->nReplaceValue(sPre + ms_sScanMode, *psMode);
  if (m_poRotation != nullptr) m_poRotation->nUpdateHeader(poHeader, sPre + ms_sScanPrefix);
  // The header constructor reads neither of these two keywords; deleting them keeps a reused
  // header from carrying old values on.
  poHeader->nDelete(sPre + ms_sScanDezinger);
  poHeader->nDelete(sPre + ms_sScanDetBinMode);
  poHeader->nReplaceValue(sPre + ms_sScanDetectorOptions, m_sDetectorOptions);
  return 0;
}

void Cscan::vDeleteFromHeader(Cimage_header* poHeader, const Cstring& sPre) {
  if (!poHeader) return;
  for (const Cstring* ps : {&ms_sScanTemplate, &ms_sScanSeqInfo, &ms_sScanWavelength,
                            &ms_sScanCrysDatum, &ms_sScanDetDatum, &ms_sScanMode,
                            &ms_sScanDezinger, &ms_sScanDetBinMode, &ms_sScanDetectorOptions})
    poHeader->nDelete(sPre + *ps);
  // The deletion needs only the keywords, so a default rotation serves even when the scan has
  // none.
  Crotation oRotation;
  oRotation.vDeleteFromHeader(poHeader, sPre + ms_sScanPrefix);
}

int Cscan::nList() {
  printf("Scan key:  %s\n", m_sScan_key.string());
  if (m_poRotation != nullptr) {
    // Level 0 gives the fullest listing of the rotation and needs no goniometer.
    m_poRotation->nList(0, nullptr);
  } else {
    printf("Rotation value unknown.\n");
  }
  printf("Template: %s\n   Start: %d\n    Step: %d\n", m_sFileTemplate.string(),
         m_nFileStartSeqNum, m_nFileStepNum);
  fflush(stdout);
  return 0;
}

// ---------------------------------------------------------------------------
// Rotation, correction and datum lists
// ---------------------------------------------------------------------------

int Cscan::nSetRotation(const Crotation& oRotation) {
  // Copied before the old one is deleted, so the scan's own rotation may be passed in.
  Crotation* poNew = new Crotation(oRotation);
  delete m_poRotation;
  m_poRotation = poNew;
  return 0;
}

int Cscan::nSetNonunf(const Cnonunf& oNonunf) {
  // The copy takes its own pool references to the shared images, so that
  // the scan's copy and the original each give back one.
  Cnonunf* poNew = new Cnonunf(oNonunf);
  // Freed only after the copy is made, so oNonunf may be the scan's own object; one that is merely
  // borrowed is left alone.
  if (m_bNewNonunf) delete m_poNonunf;
  m_poNonunf = poNew;
  m_bNewNonunf = true;
  // The return value 1 is a report, not a rollback: the copy stays installed even in the unknown
  // state.
  if (m_poNonunf->m_eThe_State == eNonunf_unknown_state) {
    printf("Cscan::nSetNonunf error!\n");
    fflush(stdout);
    return 1;
  }
  return 0;
}

// Returns how many of the two lists were not set, 0 to 2. A count below 1 or a null pointer skips
// that list and keeps its old values.
int Cscan::nSetDatum(int nCrys, float* pfCrys, int nDet, float* pfDet) {
  int nNotSet = 0;
  const struct {
    int nNum;
    const float* pfIn;
    int* pnNum;
    float** ppfList;
  } aLists[2] = {{nCrys, pfCrys, &m_nNumCrysDatum, &m_pfCrysDatum},
                 {nDet, pfDet, &m_nNumDetDatum, &m_pfDetDatum}};
  for (const auto& o : aLists) {
    if (o.nNum < 1 || o.pfIn == nullptr) {
      nNotSet++;
      continue;
    }
    // The array is reused when the present count is large enough. Going from 4 values to 2 keeps
    // the array and lowers the count; 3 values after that allocate anew, because the count is
    // compared and not the size once allocated.
    if (*o.ppfList == nullptr || *o.pnNum < o.nNum) {
      delete[] *o.ppfList;
      *o.ppfList = new float[o.nNum];
    }
    for (int i = 0; i < o.nNum; i++) (*o.ppfList)[i] = o.pfIn[i];
    *o.pnNum = o.nNum;
  }
  return nNotSet;
}

// On entry the two counts give the room in the caller's arrays, on return the number copied. The
// result adds 1 if the first list was cut short and 2 if the second was: with room for 2 of 3
// values in both, 2 are copied to each and the result is 3.
int Cscan::nGetDatum(int* pnCrys, float* pfCrys, int* pnDet, float* pfDet) {
  int nStat = 0;
  int nCopy = (*pnCrys < m_nNumCrysDatum) ? *pnCrys : m_nNumCrysDatum;
  // Negative room counts as none, and is still reported as cut short if the scan holds values.
  if (nCopy < 0) nCopy = 0;
  if (nCopy < m_nNumCrysDatum) nStat += 1;
  for (int i = 0; i < nCopy; i++) pfCrys[i] = m_pfCrysDatum[i];
  *pnCrys = nCopy;
  nCopy = (*pnDet < m_nNumDetDatum) ? *pnDet : m_nNumDetDatum;
  if (nCopy < 0) nCopy = 0;
  if (nCopy < m_nNumDetDatum) nStat += 2;
  for (int i = 0; i < nCopy; i++) pfDet[i] = m_pfDetDatum[i];
  *pnDet = nCopy;
  return nStat;
}

// ---------------------------------------------------------------------------
// Image names
// ---------------------------------------------------------------------------

int Cscan::nGetImageName(Cstring* psName) {
  // Digits of the magnitude, least significant first (64-bit, so that the
  // most negative int has a magnitude too).
  int64_t nMagnitude = m_nFileSeqNum;
  if (nMagnitude < 0) nMagnitude = -nMagnitude;
  char acDigits[24];
  int nDigits = 0;
  // Runs at least once, so that number 0 yields the digit 0 and not an empty name part.
  do {
    acDigits[nDigits++] = static_cast<char>('0' + nMagnitude % 10);
    nMagnitude /= 10;
  } while (nMagnitude > 0);

  Cstring sName = m_sFileTemplate;
  int nUsed = 0;
  int nLeftmost = -1;
  for (int i = sName.length() - 1; i >= 0; i--) {
    char c = sName.GetAt(i);
    if (c != '?' && c != '#') continue;
    sName.SetAt(i, nUsed < nDigits ? acDigits[nUsed] : '0');
    nUsed++;
    nLeftmost = i;
  }
  bool bWarn = (nLeftmost < 0) || (nUsed < nDigits);
  if (m_nFileSeqNum < 0 && nLeftmost >= 0) {
    if (nUsed > nDigits && sName.GetAt(nLeftmost) == '0') {
      sName.SetAt(nLeftmost, '-');
    } else {
      bWarn = true;
    }
  } else if (m_nFileSeqNum < 0) {
    bWarn = true;
  }
  if (bWarn) {
    printf("WARNING: Cscan not enough ?'s in m_sFileTemplate!\n");
    fflush(stdout);
  }
  *psName = sName;
  // A warning does not make the call fail; the name is handed back either way.
  return 0;
}

Cstring Cscan::sGetImageName(int nSeqNum) {
  // nGetImageName takes the number from the member, so it is swapped in for the call and restored
  // afterwards; the current image does not move. kScanCurrentSeqNum asks for the current number.
  int nSaved = m_nFileSeqNum;
  if (nSeqNum != kScanCurrentSeqNum) m_nFileSeqNum = nSeqNum;
  Cstring sName;
  if (nGetImageName(&sName) != 0) sName = "INVALID_IMAGE.001";
  m_nFileSeqNum = nSaved;
  return sName;
}

int Cscan::nGetSeqNum(const Cstring& rsImageName) {
  const int kBad = -99999;
  Cstring sName = sFileGetBasename(rsImageName);
  Cstring sTemplate = sFileGetBasename(m_sFileTemplate);
  int64_t nValue = 0;
  int64_t nWeight = 1;
  for (int i = sTemplate.length(); i >= 0; i--) {
    char cName = sName.GetAt(i);
    char cTemplate = sTemplate.GetAt(i);
    if (cName == cTemplate) continue;
    if (cTemplate != '?' && cTemplate != '#') return kBad;
    if (cName == '-') return static_cast<int>(-nValue);
    if (cName >= '0' && cName <= '9') {
      nValue += (cName - '0') * nWeight;
    } else if (cName >= 'a' && cName <= 'z') {
      // Letters stand for 10 to 35 in their place, so "a5" is 10 * 10 + 5 = 105 and two places
      // reach beyond 99.
      nValue += (cName - 'a' + 10) * nWeight;
    } else {
      return kBad;
    }
    // More places than an int holds cannot name an image.
    if (nValue > std::numeric_limits<int>::max()) return kBad;
    // The weight stops growing at 10 to the 13th, so a long run of marks cannot overflow 64 bits.
    // Any nonzero digit at that weight already exceeds an int and is rejected above.
    if (nWeight < (int64_t{1} << 40)) nWeight *= 10;
  }
  return static_cast<int>(nValue);
}

// Reads the image of the current number. A null image gives -1; otherwise the result is that of
// the read itself.
int Cscan::nGetImage(Cimage* poImage) {
  Cstring sName;
  int nStat = nGetImageName(&sName);
  if (nStat != 0) return nStat;
  if (poImage == nullptr) return -1;
  return poImage->nRead(sName);
}

// ---------------------------------------------------------------------------
// Rotation per image
// ---------------------------------------------------------------------------

float Cscan::fCalcGetRotStart(int nSeqNum) {
  float fStart = m_poRotation->fGetRotStart();
  // A step of 0 would divide by zero; every image then gets the start of the scan.
  if (m_nFileStepNum == 0) return fStart;
  // Whole steps from the first image, in 64 bits so that distant numbers cannot overflow the
  // difference. With first number 1, step 2, start 10 and increment 0.5, number 5 is two steps on
  // and starts at 11; number 4 truncates to one step.
  int64_t nSteps = (static_cast<int64_t>(nSeqNum) - m_nFileStartSeqNum) / m_nFileStepNum;
  return fStart + m_poRotation->fGetIncrement() * static_cast<float>(nSteps);
}

float Cscan::fCalcGetRotEnd(int nSeqNum) {
  return fCalcGetRotStart(nSeqNum) + m_poRotation->fGetIncrement();
}

int Cscan::nGetNumImages() {
  float fIncrement = m_poRotation->fGetIncrement();
  // The rotation range takes precedence over the stored count. Adding 0.5 rounds to the nearest
  // whole number, so a quotient of 179.9999 still gives 180 images.
  if (fIncrement != 0.0f)
    return nTruncToInt((m_poRotation->fGetRotEnd() - m_poRotation->fGetRotStart()) / fIncrement +
                       0.5f);
  // Without an increment the stored count decides; a negative one is taken as a single image,
  // while 0 stays 0.
  return (m_nNumImages < 0) ? 1 : m_nNumImages;
}
