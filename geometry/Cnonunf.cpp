// Cnonunf: reading the correction from a header or from image names, and
// correcting images, pixels and shoeboxes.

#include "Cnonunf.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "C3Ddata.h"
#include "CImageWait.h"
#include "Cimage.h"
#include "Cscan.h"
#include "ImagePool.h"
#include "pomrixsys.h"

// Corrects detector images, single pixels and shoeboxes for pixel sensitivity, with a mask or with
// nonuniformity and dark images. A reading overload of nInitValues first resets the object, then
// takes images from the shared pool and sets both the state and the factor function that matches
// it. The correction methods branch on that state, and the shoebox and single-pixel paths get
// their ratio through the factor function. A reading that fails leaves the state unknown, so
// callers should look at the state and not only at return codes. Images are held by reference and
// go back to the pool under the names saved beside them.
const Cstring Cnonunf::ms_sNonunfStateUnknown = "Unknown";
const Cstring Cnonunf::ms_sNonunfStateNone = "None";
const Cstring Cnonunf::ms_sNonunfStateSimpleScale = "Simple_scale";
const Cstring Cnonunf::ms_sNonunfStateSimpleMask = "Simple_mask";
const Cstring Cnonunf::ms_sNonunfStateDarkNonunf = "Dark_nonunf";
const Cstring Cnonunf::ms_sNonunfStateDarkDCoffsetNonunf = "Dark_dcoffset_nonunf";
// The type, info and key keywords are looked up with the detector prefix in front; the
// denominator, numerator and flag keywords are read without a prefix from the nonuniformity
// image's own header.
const Cstring Cnonunf::ms_sNonunfType = "NONUNF_TYPE";
const Cstring Cnonunf::ms_sNonunfInfo = "NONUNF_INFO";
const Cstring Cnonunf::ms_sNonunfKey = "NONUNF_KEY";
const Cstring Cnonunf::ms_sNonunfDenominator = "NONUNF_DENOMINATOR";
const Cstring Cnonunf::ms_sNonunfNumerator = "NONUNF_NUMERATOR";
const Cstring Cnonunf::ms_sNonunfFlag1 = "NONUNF_FLAG1";
const Cstring Cnonunf::ms_sNonunfFlag2 = "NONUNF_FLAG2";
const Cstring Cnonunf::ms_sNonunfFlag3 = "NONUNF_FLAG3";
const Cstring Cnonunf::ms_sNonunfFlag4 = "NONUNF_FLAG4";
// The two flags are different single bits, so nCorrect3Ddata can add them and a caller can still
// tell them apart: 2048 + 4096 = 6144 means both.
int Cnonunf::ms_nBadPixFlag = 2048;
int Cnonunf::ms_nSatPixFlag = 4096;

namespace {

const char* const kCbfPixDataType = "POMRIX_CBF_PIXDATATYPE";

// Reads through the accessor pointer that the image itself carries, so the callers need not know
// the pixel type.
inline float fPixel(Cimage* poImage, int nX, int nY) {
  return (poImage->*poImage->prfGetPixel)(nX, nY);
}

// Truncates toward zero and keeps the low 16 bits; values beyond 64 bits
// are clamped first and NaN gives 0.
uint16_t uiLow16(double dValue) {
  // NaN is the one value that differs from itself. It must leave here, because converting it to an
  // integer is undefined.
  if (!(dValue == dValue)) return 0;
  // The limits lie just inside the signed 64-bit range (about 9.223e18), since converting a
  // floating value outside that range is undefined.
  if (dValue >= 9.2e18) dValue = 9.2e18;
  if (dValue <= -9.2e18) dValue = -9.2e18;
  // Going through the signed type first makes negative values wrap in a defined way. For example,
  // 70000.7 becomes 70000 and then 70000 - 65536 = 4464, and -1 becomes 65535.
  return static_cast<uint16_t>(static_cast<uint64_t>(static_cast<int64_t>(dValue)) & 0xFFFFu);
}

// The first dimension is widened before the multiplication, so that a size such as 50000 x 50000
// (2.5e9 pixels) does not overflow a 32-bit int.
int64_t nPixels(const Cimage* poImage) {
  return static_cast<int64_t>(poImage->nGetDimension(0)) * poImage->nGetDimension(1);
}

// True when the image's buffer holds all its pixels as 16-bit words.
bool bHas16BitPixels(const Cimage* poImage) {
  int64_t n = nPixels(poImage);
  // Code that walks the raw buffer relies on this test: two bytes per pixel, a buffer that exists,
  // and at least 2 * n bytes allocated for it.
  return poImage->nBytesPerPixel() == 2 && poImage->m_The_Data.pv != nullptr && n >= 0 &&
         poImage->m_nBytesAllocated >= 2 * n;
}

// Compares each dimension and not just the pixel count: 2 x 6 and 3 x 4 both hold 12 pixels, but
// the same index would mean different positions.
bool bSameSize(const Cimage* poA, const Cimage* poB) {
  return poA->nGetDimension(0) == poB->nGetDimension(0) &&
         poA->nGetDimension(1) == poB->nGetDimension(1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction, copies and initial values
// ---------------------------------------------------------------------------

Cnonunf::Cnonunf() { nInitValues(); }

// The null header selects the simple-mask reading. Without a header, the names "None" and
// "FirstScanImage" cannot be resolved to a scan image, and the state ends up unknown.
Cnonunf::Cnonunf(const Cstring& sNonunfName) { nInitValues(sNonunfName, nullptr); }

Cnonunf::Cnonunf(const Cstring& sNonunfName, const Cstring& sDarkName) {
  nInitValues(sNonunfName, sDarkName);
}

Cnonunf::Cnonunf(const Cstring& sNonunfName, const Cstring& sDarkName,
                 const Cstring& sDCoffsetName) {
  nInitValues(sNonunfName, sDarkName, sDCoffsetName);
}

// A constructor cannot pass on the reading's return value, so the state is where a failure shows.
Cnonunf::Cnonunf(Cimage_header& oHeader, const Cstring& sPrefix) {
  nInitValues(oHeader, sPrefix);
}

// Nothing is held yet, so the copy can start without a release, unlike in the assignment.
Cnonunf::Cnonunf(const Cnonunf& oOther) { vCopyFrom(oOther); }

Cnonunf& Cnonunf::operator=(const Cnonunf& oOther) {
  // Without this test, self-assignment would release the images and null the very pointers that
  // are about to be copied.
  if (this != &oOther) {
    // The old images must go back before vCopyFrom overwrites the pointers and pool names needed
    // to release them.
    vReleaseImages();
    vCopyFrom(oOther);
  }
  return *this;
}

Cnonunf::~Cnonunf() { vReleaseImages(); }

// Makes a shallow copy: both objects point to the same images, so a pixel changed through one is
// seen through the other. The caller must have released the images held before. A new member has
// to be added here by hand, or copies will miss it.
void Cnonunf::vCopyFrom(const Cnonunf& oOther) {
  m_eThe_State = oOther.m_eThe_State;
  m_sNonunf_key = oOther.m_sNonunf_key;
  m_nMethod = oOther.m_nMethod;
  m_fScaleFactor = oOther.m_fScaleFactor;
  m_fMinFactorLimit = oOther.m_fMinFactorLimit;
  m_fMaxFactorLimit = oOther.m_fMaxFactorLimit;
  m_fNumerator = oOther.m_fNumerator;
  m_fDenominator = oOther.m_fDenominator;
  for (int i = 0; i < 4; i++) m_a4nBadFlag[i] = oOther.m_a4nBadFlag[i];
  m_fBadFlag = oOther.m_fBadFlag;
  m_fMinRawPixOKValue = oOther.m_fMinRawPixOKValue;
  m_poNonunfImage = oOther.m_poNonunfImage;
  m_poDarkImage = oOther.m_poDarkImage;
  m_poDCoffsetImage = oOther.m_poDCoffsetImage;
  m_prfNonunfFactor = oOther.m_prfNonunfFactor;
  m_pImagePool = oOther.m_pImagePool;
  // The names have to travel with the pointers, because vReleaseImages gives images back by name.
  m_sNonunfPoolName = oOther.m_sNonunfPoolName;
  m_sDarkPoolName = oOther.m_sDarkPoolName;
  m_sDCoffsetPoolName = oOther.m_sDCoffsetPoolName;
  // Each copy counts as one more holder of an image, to balance the release that its own
  // destructor will make.
  for (Cimage* po : {m_poNonunfImage, m_poDarkImage, m_poDCoffsetImage})
    if (po != nullptr) po->m_nRef++;
}

// Gives back the images that are held and nulls the pointers, so a second call does nothing. The
// pool names must still be those under which the images were taken.
void Cnonunf::vReleaseImages() {
  if (m_pImagePool != nullptr) {
    if (m_poNonunfImage != nullptr) m_pImagePool->bFreeImage(m_sNonunfPoolName, false);
    if (m_poDarkImage != nullptr) m_pImagePool->bFreeImage(m_sDarkPoolName, false);
    if (m_poDCoffsetImage != nullptr) m_pImagePool->bFreeImage(m_sDCoffsetPoolName, false);
  }
  m_poNonunfImage = nullptr;
  m_poDarkImage = nullptr;
  m_poDCoffsetImage = nullptr;
}

int Cnonunf::nInitValues() {
  // Images taken by an earlier reading go back to the pool.
  vReleaseImages();
  // From here on the object is in the unknown state with factor 0; the readings build on this and
  // raise the state only once they succeed.
  m_eThe_State = eNonunf_unknown_state;
  m_sNonunf_key = "Unknown";
  m_nMethod = 0;
  m_fScaleFactor = 1.0f;
  m_fMinFactorLimit = 0.0f;
  m_fMaxFactorLimit = 32767.0f;
  m_fNumerator = 0.0f;
  m_fDenominator = 0.0f;
  for (int i = 0; i < 4; i++) m_a4nBadFlag[i] = 0;
  m_fBadFlag = -99999.0f;
  m_fMinRawPixOKValue = 1.0f;
  // The names may be cleared only after the release above, which still needs them.
  m_sNonunfPoolName = "";
  m_sDarkPoolName = "";
  m_sDCoffsetPoolName = "";
  m_prfNonunfFactor = &Cnonunf::fUnknownNonunfFactor;
  // The environment can replace the default limit of 1. Text that is not a number makes atof
  // return 0, which sets the limit to 0.
  Cstring sOK = sGetEnv("POMRIX_NONUNF_OKVALUE");
  if (sOK.length() > 0) {
    m_fMinRawPixOKValue = static_cast<float>(atof(sOK.string()));
    if (m_fMinRawPixOKValue != 1.0f) {
      printf("INFO: Min raw image pixel OK value in image file: %g\nNOTE: nonunf/mask min value "
             "is kept at 1.\n",
             m_fMinRawPixOKValue);
      fflush(stdout);
    }
  }
  m_pImagePool = CImagePool::poGetInstance();
  return 0;
}

// ---------------------------------------------------------------------------
// Reading from a header
// ---------------------------------------------------------------------------

int Cnonunf::nInitValues(Cimage_header& oHeader, const Cstring& sPrefix) {
  // Starts from the defaults, so what an earlier reading left behind cannot show through if this
  // one stops halfway.
  nInitValues();
  Cstring sPre = sPrefix;
  // An empty prefix is replaced by the first detector name in the header; if there is none, the
  // keywords are looked up without a prefix.
  if (sPre.length() == 0) {
    Cstring sNames;
    if (oHeader.nGetValue(Cstring("DETECTOR_NAMES"), 1, &sNames) == 0) sPre = sNames;
  }
  int nErrors = 0;
  Cstring sValue;
  // These two errors do not end the reading. They are only counted, and the count discards the
  // result at the end.
  if (!oHeader.bIsAvailable()) {
    printf("Cnonunf ERROR: image header is not valid.  Cannot construct mask/nonunf object!\n");
    nErrors = 1;
  } else if (oHeader.nGetValue(sPre + ms_sNonunfKey, &sValue) == 0) {
    printf("Cnonunf ERROR: cannot use database key yet!\n");
    nErrors = 2;
  }

  Cstring sType;
  int nStat = oHeader.nGetValue(sPre + ms_sNonunfType, &sType);
  printf("%s%s: >>%s<<\n", sPre.string(), ms_sNonunfType.string(), sType.string());
  fflush(stdout);
  // The raw text is printed above, but it is the translated text that is compared with the state
  // names below.
  sType = sTransSymbol(sType);
  Cstring sInfo = sPre + ms_sNonunfInfo;
  if (nStat != 0) {
    printf("CNonunf ERROR: reading %s%s keyword!\n", sPre.string(), ms_sNonunfType.string());
    nErrors++;
  } else if (sType == ms_sNonunfStateUnknown) {
    m_eThe_State = eNonunf_unknown_state;
  } else if (sType == ms_sNonunfStateNone) {
    m_eThe_State = eNonunf_none_state;
    m_prfNonunfFactor = &Cnonunf::fNoneNonunfFactor;
  } else if (sType == ms_sNonunfStateSimpleScale) {
    // The factor is put at 1 before the read, and the state changes only if the header really
    // supplies a value.
    m_fScaleFactor = 1.0f;
    if (oHeader.nGetValue(sInfo, &m_fScaleFactor) == 0) {
      m_eThe_State = eNonunf_simple_scale_state;
      m_prfNonunfFactor = &Cnonunf::fSimpleNonunfFactor;
    } else {
      printf("Cnonunf: error reading %s from header!\n", sInfo.string());
      nErrors++;
    }
  } else if (sType == ms_sNonunfStateSimpleMask) {
    Cstring sName;
    // The tests run from left to right, so the mask file is read only when a non-empty name was
    // found. A mask that cannot be used counts as an error like a missing name.
    if (oHeader.nGetValue(sInfo, &sName) != 0 || sName.length() == 0 ||
        nInitValues(sName, &oHeader) != 0) {
      printf("Cnonunf: error reading simple Mask/Nonunf file name from header!\n");
      nErrors++;
    }
  } else if (sType == ms_sNonunfStateDarkNonunf) {
    Cstring asNames[2];
    if (oHeader.nGetValue(sInfo, 2, asNames) == 0 && asNames[0].length() > 0 &&
        asNames[1].length() > 0) {
      // The return value is not counted here; a failed reading shows in the state, which
      // nReadDarkNonunf leaves unknown.
      nInitValues(asNames[0], asNames[1]);
    } else {
      printf("Cnonunf: error reading Nonunf and Dark file names from header!\n");
      nErrors++;
    }
  } else if (sType == ms_sNonunfStateDarkDCoffsetNonunf) {
    Cstring asNames[3];
    // The order of names in the header value is fixed: nonuniformity, dark, DC offset. A missing
    // or empty one stops the reading before files are touched.
    if (oHeader.nGetValue(sInfo, 3, asNames) == 0 && asNames[0].length() > 0 &&
        asNames[1].length() > 0 && asNames[2].length() > 0) {
      nInitValues(asNames[0], asNames[1], asNames[2]);
    } else {
      printf("Cnonunf: error reading Nonunf, Dark and DCoffset file names from header!\n");
      nErrors++;
    }
  } else {
    printf("Cnonunf: invalid %s in header!\n", sInfo.string());
    nErrors++;
  }

  // This must come after the file readings above, because each of them resets the limit through
  // nInitValues(). The header value, or 1 without one, thus takes the place of the environment
  // value.
  m_fMinRawPixOKValue = 1.0f;
  oHeader.nGetValue(Cstring("POMRIX_NONUNF_OKVALUE"), &m_fMinRawPixOKValue);
  printf("Min raw image pixel OK value in mask/nonunf/image file: %g\n", m_fMinRawPixOKValue);
  fflush(stdout);
  // One error is enough to drop everything, including images already taken, and to return to the
  // defaults. The function still returns 0, so the caller has to look at the state.
  if (nErrors != 0) nInitValues();
  return 0;
}

// ---------------------------------------------------------------------------
// Simple mask
// ---------------------------------------------------------------------------

int Cnonunf::nInitValues(const Cstring& sNonunfName, Cimage_header* poHeader) {
  // Reads one mask image, in which a 0 pixel means bad. Returns 0 with the simple-mask state set,
  // or non-zero with the state unknown. The header matters only for the two special names that
  // stand for an image of the scan.
  nInitValues();
  int nStat = 1;
  // The pixel type setting is changed only while the mask is being read. The function has a single
  // return at its end, so the old text is put back on each path that returns.
  Cstring sOldPixType = sGetEnv(kCbfPixDataType);
  nPutEnv(kCbfPixDataType, "2");

  // "None" and "FirstScanImage" are not file names: they ask for the scan's own image, found
  // through the header, to serve as the mask.
  if (sNonunfName != "None" && sNonunfName != "FirstScanImage") {
    printf("...reading mask file: %s ...\n", sNonunfName.string());
    fflush(stdout);
    m_poNonunfImage = m_pImagePool->poGetImage(sNonunfName, true);
    m_sNonunfPoolName = sNonunfName;
  } else {
    Cstring sPath;
    if (poHeader != nullptr && poHeader->bIsAvailable()) {
      Cscan* poScan = new Cscan(*poHeader, Cstring(""));
      if (poScan->bIsAvailable()) {
        sPath = poScan->sGetImageName(kScanCurrentSeqNum);
        printf("INFO in Cnonunf: using\n     %s\n     as the simple mask/nonunf file, was %s.\n",
               sPath.string(), sNonunfName.string());
        fflush(stdout);
        CImageWait* poWait = g_poGetImageWaitObjectPtr(1);
        // With a wait time of 0 or less the image is read at once; otherwise it is read only if
        // the wait reports success.
        if (poWait->m_fWaitTime <= 0.0 || poWait->bDoWaitForFirstImage(sPath)) {
          m_poNonunfImage = m_pImagePool->poGetImage(sPath, true);
          m_sNonunfPoolName = sPath;
          // In this branch the status only decides whether the warning below is printed.
          if (m_poNonunfImage->bIsAvailable()) nStat = 0;
        }
      }
      delete poScan;
    }
    if (nStat != 0) {
      // Names the scan image if its path was found, otherwise the name that was asked for.
      printf("WARNING in Cnonunf: mask file %s not available.\n",
             (sPath.length() > 0 ? sPath : sNonunfName).string());
      fflush(stdout);
    }
  }

  // The status starts again as a failure, so that both branches above are judged by the same test:
  // an image is held and available.
  nStat = 1;
  if (m_poNonunfImage != nullptr && m_poNonunfImage->bIsAvailable()) {
    nStat = 0;
    Cimage* poMask = m_poNonunfImage;
    // Unsigned 16-bit words are needed because nCorrectImage walks the mask buffer as such. A
    // 4-byte integer image is converted in place; a different type ends the whole program.
    if (poMask->nGetDataType() != eImage_uI2) {
      printf("INFO: non-uniformity image is not unsigned short int!\n");
      if (poMask->nGetDataType() == eImage_I4) {
        printf("      Attempting conversion ...\n");
        fflush(stdout);
        nStat = poMask->nConvertIntToUIShort(1);
        printf(nStat != 0 ? "ERROR: Conversion UNSUCCESSFUL.\n"
                          : "      ... conversion successful.\n");
      } else {
        printf("SEVERE ERROR.\n");
        fflush(stdout);
        exit(-1);
      }
      fflush(stdout);
    }

    Cstring sDetNames;
    if (nStat == 0 && poMask->m_oHeader.nGetValue(Cstring("DETECTOR_NAMES"), &sDetNames) == 0 &&
        (sDetNames == "MARIP_" || sDetNames == "MARCCD_")) {
      float fSize = 0.0f;
      // A missing size counts as 0, which is outside both known ranges, so the pixel test below is
      // still made. A size of 225 or 300 skips it.
      if (poMask->m_oHeader.nGetValue(Cstring("MARCCD_DETECTOR_SIZE"), &fSize) != 0) fSize = 0.0f;
      bool bKnownSize = (fSize >= 220.0f && fSize <= 230.0f) || (fSize >= 290.0f && fSize <= 310.0f);
      // Three neighbouring pixels at the corner are taken as a sample of the inactive area. Only
      // if they are equal and within 1 to 199 is their value used as the background level.
      unsigned short a3uiP[3] = {0, 0, 0};
      if (!bKnownSize && poMask->nGetPixel(0, 0, &a3uiP[0]) == 0 &&
          poMask->nGetPixel(0, 1, &a3uiP[1]) == 0 && poMask->nGetPixel(0, 2, &a3uiP[2]) == 0 &&
          a3uiP[0] >= 1 && a3uiP[0] <= 199 && a3uiP[1] == a3uiP[0] && a3uiP[2] == a3uiP[0] &&
          bHas16BitPixels(poMask)) {
        printf("INFO: MAR image with non-zero inactive pixels.\n");
        printf("      Setting values <= %u to 0 in the mask file.\n",
               static_cast<unsigned>(a3uiP[2]));
        fflush(stdout);
        int64_t n = nPixels(poMask);
        // With a corner value of 10, each pixel of 10 or less becomes 0 and so counts as bad,
        // while 11 stays. The shared image itself is changed, so copies of this object see it too.
        uint16_t* pui = poMask->m_The_Data.pui;
        for (int64_t i = 0; i < n; i++)
          if (pui[i] <= a3uiP[2]) pui[i] = 0;
      }
    }
  }

  if (nStat != 0) {
    m_eThe_State = eNonunf_unknown_state;
    m_prfNonunfFactor = &Cnonunf::fUnknownNonunfFactor;
    printf("ERROR with mask/non-uniformity image header info!\n");
    fflush(stdout);
  } else {
    // With the scale at 1 the factor function gives 1 for every pixel, bad ones included. Bad
    // pixels can be told only from the mask value itself.
    m_eThe_State = eNonunf_simple_mask_state;
    m_fScaleFactor = 1.0f;
    m_prfNonunfFactor = &Cnonunf::fSimpleNonunfFactor;
  }
  nPutEnv(kCbfPixDataType, sOldPixType);
  return nStat;
}

// ---------------------------------------------------------------------------
// Dark and nonuniformity (and DC offset)
// ---------------------------------------------------------------------------

int Cnonunf::nInitValues(const Cstring& sNonunfName, const Cstring& sDarkName) {
  return nReadDarkNonunf(sNonunfName, sDarkName, nullptr);
}

int Cnonunf::nInitValues(const Cstring& sNonunfName, const Cstring& sDarkName,
                         const Cstring& sDCoffsetName) {
  return nReadDarkNonunf(sNonunfName, sDarkName, &sDCoffsetName);
}

// Shared by the two-image and three-image readings; a null DC offset name selects the first.
// Returns 1 if an image is unavailable, but 0 with an unknown state if the header values are
// unusable, so the state is the reliable sign of success.
int Cnonunf::nReadDarkNonunf(const Cstring& sNonunfName, const Cstring& sDarkName,
                             const Cstring* psDCoffsetName) {
  nInitValues();
  printf(psDCoffsetName == nullptr ? "...reading nonunf and dark image files...\n"
                                   : "...reading nonunf, dark and DCoffset image files...\n");
  fflush(stdout);
  m_poNonunfImage = m_pImagePool->poGetImage(sNonunfName, true);
  // Each name is stored right beside its image, since vReleaseImages will need exactly this name.
  m_sNonunfPoolName = sNonunfName;
  m_poDarkImage = m_pImagePool->poGetImage(sDarkName, true);
  m_sDarkPoolName = sDarkName;
  if (psDCoffsetName != nullptr) {
    m_poDCoffsetImage = m_pImagePool->poGetImage(*psDCoffsetName, true);
    m_sDCoffsetPoolName = *psDCoffsetName;
  }

  if (psDCoffsetName == nullptr && m_poNonunfImage->bIsAvailable()) {
    // Shadowed pixels of the nonuniformity image become 0 (bad).
    m_poNonunfImage->m_bReadApplyGonioMask = true;
    // This runs before the bad pixels are counted, so that shadowed ones are included in the
    // count.
    m_poNonunfImage->nComputeApplyActiveMask();
  }

  // The DC offset image is tested only if one was asked for; its pointer stays null in the
  // two-image form.
  if (!m_poNonunfImage->bIsAvailable() || !m_poDarkImage->bIsAvailable() ||
      (m_poDCoffsetImage != nullptr && !m_poDCoffsetImage->bIsAvailable())) {
    printf("Error reading one or more mask/non-uniformity files\n");
    fflush(stdout);
    m_eThe_State = eNonunf_unknown_state;
    m_prfNonunfFactor = &Cnonunf::fUnknownNonunfFactor;
    return 1;
  }
  Cimage* poNonunf = m_poNonunfImage;
  if (poNonunf->nGetDataType() != eImage_uI2) {
    printf("INFO: non-uniformity image is not unsigned short int!\n");
    fflush(stdout);
  }

  Cimage_header& oH = poNonunf->m_oHeader;
  bool bError = false;
  const Cstring* apsFlags[4] = {&ms_sNonunfFlag1, &ms_sNonunfFlag2, &ms_sNonunfFlag3,
                                &ms_sNonunfFlag4};
  // All four flag keywords must be present; a flag that is not used is given as 0 and skipped in
  // the comparison below.
  for (int i = 0; i < 4; i++)
    if (oH.nGetValue(*apsFlags[i], &m_a4nBadFlag[i]) != 0) bError = true;
  float fDenominator = 0.0f, fNumerator = 0.0f;
  bool bDenominator = oH.nGetValue(ms_sNonunfDenominator, &fDenominator) == 0;
  bool bNumerator = oH.nGetValue(ms_sNonunfNumerator, &fNumerator) == 0;
  // Denominator and numerator are two ways to state the same ratio, so having both is an error.
  // The one given must be above 0: a zero denominator would divide by zero, and a negative value
  // would turn the factors negative.
  if (bDenominator && bNumerator) bError = true;
  if (bDenominator && !bNumerator && fDenominator <= 0.0f) bError = true;
  if (bNumerator && fNumerator <= 0.0f) bError = true;
  if (bError) {
    printf("Error with mask/non-uniformity image header info!\n");
    fflush(stdout);
    m_eThe_State = eNonunf_unknown_state;
    m_prfNonunfFactor = &Cnonunf::fUnknownNonunfFactor;
    return 0;
  }
  if (bDenominator) {
    // With a denominator of 1000, a pixel of 500 gives the factor 500 / 1000 = 0.5.
    m_fDenominator = fDenominator;
    m_prfNonunfFactor = &Cnonunf::fDarkDenomNonunfFactor;
  } else {
    // m_fDenominator keeps its 0 from the reset here, and nCorrectImage relies on that to
    // recognise the numerator form. With a numerator of 1000, a pixel of 500 gives 1000 / 500 = 2.
    m_fNumerator = bNumerator ? fNumerator : 0.0f;
    m_prfNonunfFactor = &Cnonunf::fDarkNumerNonunfFactor;
  }

  // Pixels carrying a bad-pixel flag become 0; every 0 counts as bad.
  int64_t nTotal = nPixels(poNonunf);
  int64_t nBad = 0;
  if (bHas16BitPixels(poNonunf) && poNonunf->nGetDataType() == eImage_uI2) {
    uint16_t* pui = poNonunf->m_The_Data.pui;
    for (int64_t i = 0; i < nTotal; i++) {
      for (int f = 0; f < 4; f++) {
        // Once one flag matches, the pixel is 0 and the other flags need no test. Later code then
        // has only 0 to look for and does not need the flags.
        if (m_a4nBadFlag[f] != 0 && pui[i] == m_a4nBadFlag[f]) {
          pui[i] = 0;
          break;
        }
      }
      if (pui[i] == 0) nBad++;
    }
  } else {
    // Other data types go through the typed accessors.
    for (int nY = 0; nY < poNonunf->nGetDimension(1); nY++) {
      for (int nX = 0; nX < poNonunf->nGetDimension(0); nX++) {
        float fV = fPixel(poNonunf, nX, nY);
        for (int f = 0; f < 4; f++) {
          // The flags are compared as floats here because the accessor returns a float.
          if (m_a4nBadFlag[f] != 0 && fV == static_cast<float>(m_a4nBadFlag[f])) {
            (poNonunf->*poNonunf->prnSetPixel)(nX, nY, 0.0f);
            fV = 0.0f;
            break;
          }
        }
        if (fV == 0.0f) nBad++;
      }
    }
  }
  printf("There were %lld pixels, with %lld bad pixels in the nonunf file.\n",
         static_cast<long long>(nTotal), static_cast<long long>(nBad));
  fflush(stdout);
  // The state is set last, so the object counts as usable only after the header values and the
  // pixels have been dealt with.
  m_eThe_State =
      (psDCoffsetName == nullptr) ? eNonunf_dark_nonunf_state : eNonunf_dark_dcoffset_nonunf_state;
  return 0;
}

// ---------------------------------------------------------------------------
// Factor functions
// ---------------------------------------------------------------------------

float Cnonunf::fUnknownNonunfFactor(const int, const int) { return 0.0f; }
float Cnonunf::fNoneNonunfFactor(const int, const int) { return 1.0f; }
// Serves both the simple-scale and the simple-mask state; in the latter the scale is 1.
float Cnonunf::fSimpleNonunfFactor(const int, const int) { return m_fScaleFactor; }

// A pixel of 0 or less gives the bad flag in place of a ratio, so callers must test for that
// before multiplying.
float Cnonunf::fDarkDenomNonunfFactor(const int nPx0, const int nPx1) {
  if (m_poNonunfImage == nullptr) return m_fBadFlag;
  float fV = fPixel(m_poNonunfImage, nPx0, nPx1);
  return (fV > 0.0f) ? fV / m_fDenominator : m_fBadFlag;
}

float Cnonunf::fDarkNumerNonunfFactor(const int nPx0, const int nPx1) {
  if (m_poNonunfImage == nullptr) return m_fBadFlag;
  float fV = fPixel(m_poNonunfImage, nPx0, nPx1);
  // The test for a positive pixel also keeps the division away from zero.
  return (fV > 0.0f) ? m_fNumerator / fV : m_fBadFlag;
}

// Without an image the answer is 0, which the shoebox correction treats as bad.
float Cnonunf::fGetMaskValue(const int nPx0, const int nPx1) {
  if (m_poNonunfImage == nullptr) return 0.0f;
  return fPixel(m_poNonunfImage, nPx0, nPx1);
}

// The state decides first: with an unknown state each pixel is bad, with the none state no pixel
// is. Otherwise only a mask value of exactly 0 is bad.
bool Cnonunf::bPixelIsBad(int nPx0, int nPx1) {
  if (m_eThe_State == eNonunf_unknown_state) return true;
  if (m_eThe_State == eNonunf_none_state) return false;
  // The simple-scale state holds no image: no pixel of it is bad.
  if (m_poNonunfImage == nullptr) return false;
  unsigned short uiValue = 0;
  // A pixel that cannot be read, as reported by a non-zero status, counts as bad.
  if (m_poNonunfImage->nGetPixel(nPx0, nPx1, &uiValue) != 0) return true;
  return uiValue == 0;
}

// ---------------------------------------------------------------------------
// Corrections
// ---------------------------------------------------------------------------

int Cnonunf::nCorrectImage(Cimage* poImage) {
  // Corrects the image in place. Returns 0 if it was handled or needed nothing, -1 if the image
  // does not fit the correction, and 1 if the state has no whole-image correction; in the last two
  // cases the pixels are untouched.
  switch (m_eThe_State) {
    case eNonunf_none_state:
      return 0;
    case eNonunf_simple_mask_state: {
      Cimage* poMask = m_poNonunfImage;
      // Every walk goes over the image and the mask together: they must be
      // of one size, and the mask must hold 16-bit words.
      if (poImage == nullptr || poMask == nullptr || !bSameSize(poImage, poMask) ||
          !bHas16BitPixels(poMask)) {
        printf("WARNING in Cnonunf::nCorrectImage(), image and mask sizes differ!\n");
        fflush(stdout);
        return -1;
      }
      const uint16_t* puiMask = poMask->m_The_Data.pui;
      if (poImage->nGetDataType() == eImage_uI2 && bHas16BitPixels(poImage)) {
        uint16_t* pui = poImage->m_The_Data.pui;
        int64_t n = nPixels(poImage);
        // Only pixels under a 0 in the mask change; the others keep their raw value without
        // scaling.
        for (int64_t i = 0; i < n; i++)
          if (puiMask[i] == 0) pui[i] = 0;
      } else {
        // Other pixel types are set through the accessor. The mask index nY * nDim0 + nX assumes
        // that the first dimension runs fastest, and is widened first so that large images do not
        // overflow.
        int nDim0 = poImage->nGetDimension(0);
        for (int nY = 0; nY < poImage->nGetDimension(1); nY++)
          for (int nX = 0; nX < nDim0; nX++)
            if (puiMask[static_cast<int64_t>(nY) * nDim0 + nX] == 0)
              (poImage->*poImage->prnSetPixel)(nX, nY, 0.0f);
      }
      return 0;
    }
    case eNonunf_dark_nonunf_state: {
      if (poImage == nullptr || poImage->nGetDataType() != eImage_uI2 ||
          !bHas16BitPixels(poImage)) {
        printf("WARNING in Cnonunf::nCorrectImage(), unsupported image data type!\n");
        fflush(stdout);
        return -1;
      }
      Cimage* poN = m_poNonunfImage;
      Cimage* poD = m_poDarkImage;
      // One index i runs through three buffers at once, so sizes and storage must be checked
      // before the loop.
      if (poN == nullptr || poD == nullptr || !bSameSize(poImage, poN) ||
          !bSameSize(poImage, poD) || !bHas16BitPixels(poN) || !bHas16BitPixels(poD)) {
        printf("WARNING in Cnonunf::nCorrectImage(), image and correction image sizes differ!\n");
        fflush(stdout);
        return -1;
      }
      uint16_t* pui = poImage->m_The_Data.pui;
      const uint16_t* puiN = poN->m_The_Data.pui;
      const uint16_t* puiD = poD->m_The_Data.pui;
      int64_t n = nPixels(poImage);
      for (int64_t i = 0; i < n; i++) {
        // A bad pixel is cleared before the ratio is formed, which also prevents a division by 0
        // in the numerator form.
        if (puiN[i] == 0) {
          pui[i] = 0;
          continue;
        }
        // The difference is signed, so a raw value of 100 with a dark value of 120 gives -20,
        // which the clamp below turns into 0.
        float fDiff = static_cast<float>(static_cast<int>(pui[i]) - static_cast<int>(puiD[i]));
        // A denominator other than 0 selects the denominator form. With raw 1100, dark 100,
        // nonuniformity 500 and denominator 1000, the result is 0.5 * 1000 = 500.
        float fR = (m_fDenominator != 0.0f)
                       ? static_cast<float>(puiN[i]) / m_fDenominator * fDiff
                       : m_fNumerator / static_cast<float>(puiN[i]) * fDiff;
        if (fR < 0.0f) fR = 0.0f;
        pui[i] = uiLow16(fR);
      }
      return 0;
    }
    case eNonunf_simple_scale_state:
    case eNonunf_dark_dcoffset_nonunf_state:
      return 1;
    default:
      printf("Cnonunf::nCorrectImage - unknown nonunf state!\n");
      fflush(stdout);
      return 1;
  }
}

namespace {

// The shoebox correction over values of type T (float or double).
template <typename T>
int nCorrectValues(Cnonunf& o, T* ptData, const int* pnExt, const int* pnOrig,
                   const float* pfLayer, float fSat, bool* pbBad, bool* pbSat) {
  // The limit and the saturation value are compared with raw values, so both tests below come
  // before the scaling.
  const float fOK = o.m_fMinRawPixOKValue;
  const float fB = o.m_fBadFlag;
  // Voxels are stored with i fastest, then j, then k. In a 10 x 8 x 5 box a layer has 80 voxels,
  // and voxel (3, 2, 1) lies at 1 * 80 + 2 * 10 + 3 = 103.
  const int64_t nLayer = static_cast<int64_t>(pnExt[0]) * pnExt[1];
  auto value = [&](int i, int j, int k) -> T& {
    return ptData[k * nLayer + static_cast<int64_t>(j) * pnExt[0] + i];
  };
  // Without per-layer factors each layer counts with 1.
  auto layer = [&](int k) -> float { return pfLayer != nullptr ? pfLayer[k] : 1.0f; };
  const eNonunf_states eState = o.m_eThe_State;
  for (int j = 0; j < pnExt[1]; j++) {
    for (int i = 0; i < pnExt[0]; i++) {
      // The box offset turns box positions into detector pixels, which is what the mask and the
      // factor function expect.
      int nX = pnOrig[0] + i, nY = pnOrig[1] + j;
      // Without a correction the layer factors are not applied either. Low values still get the
      // bad flag value, but they are not reported through pbBad.
      if (eState == eNonunf_none_state) {
        for (int k = 0; k < pnExt[2]; k++) {
          T& v = value(i, j, k);
          if (v < fOK) {
            v = fB;
          } else if (v >= fSat) {
            *pbSat = true;
          }
        }
        continue;
      }
      if (eState == eNonunf_simple_mask_state) {
        float fM = o.fGetMaskValue(nX, nY);
        // The mask value belongs to the detector pixel, so a bad one spoils that position in every
        // layer of the box.
        if (fM == fB || fM <= 0.0f) {
          for (int k = 0; k < pnExt[2]; k++) value(i, j, k) = fB;
          if (pnExt[2] > 0) *pbBad = true;
          continue;
        }
        for (int k = 0; k < pnExt[2]; k++) {
          T& v = value(i, j, k);
          // A low value becomes the flag value and a saturated one stays raw; only values in
          // between are scaled.
          if (v < fOK) {
            v = fB;
            *pbBad = true;
          } else if (v >= fSat) {
            *pbSat = true;
          } else {
            v = v * layer(k);
          }
        }
        continue;
      }
      // Ratio states; the dark-nonunf state alone counts.
      const bool bCount = (eState == eNonunf_dark_nonunf_state);
      // The factor depends only on the detector pixel, so it is fetched once for the whole column
      // of layers.
      float fF = o.fGetNonunfFactor(nX, nY);
      if (fF == fB || fF <= 0.0f) {
        for (int k = 0; k < pnExt[2]; k++) value(i, j, k) = fB;
        if (bCount && pnExt[2] > 0) *pbBad = true;
        continue;
      }
      // The simple-scale state holds no dark image, so nothing is subtracted there.
      float fD = (o.m_poDarkImage != nullptr)
                     ? (o.m_poDarkImage->*o.m_poDarkImage->prfGetPixel)(nX, nY)
                     : 0.0f;
      for (int k = 0; k < pnExt[2]; k++) {
        T& v = value(i, j, k);
        if (v < fOK) {
          v = fB;
          if (bCount) *pbBad = true;
        } else if (v >= fSat) {
          if (bCount) *pbSat = true;
        } else {
          // The dark value is removed before the scaling: raw 1100, dark 100, layer factor 0.5 and
          // ratio 2 give 1000 * 0.5 * 2 = 1000.
          v = (v - fD) * layer(k) * fF;
        }
      }
    }
  }
  return 0;
}

}  // namespace

// Corrects a shoebox in place. The result is 0, or the sum of the bad-pixel and saturated-pixel
// flags; 1 or the conversion's own status means that the correction was not made.
// pfPerLayerFactors may be null, otherwise it needs one entry per layer of the third dimension.
int Cnonunf::nCorrect3Ddata(C3Ddata* po3Ddata, float* pfPerLayerFactors) {
  if (po3Ddata == nullptr) return 1;
  int nStat = 0;
  if (po3Ddata->m_eType != e3Ddata_float) {
    // The conversion comes before the state test, so a box may have been converted even when 1 is
    // returned for an unknown state.
    nStat = po3Ddata->nConvertToFloat(nullptr, nullptr);
    if (nStat != 0) return nStat;
  }
  if (m_eThe_State == eNonunf_unknown_state) {
    printf("Cnonunf::nCorrect3Ddata - unknown nonunf state!\n");
    fflush(stdout);
    return 1;
  }
  if (m_eThe_State == eNonunf_simple_mask_state && m_poNonunfImage == nullptr) return 1;
  // An empty box is a success with no flags; the state tests above still come first.
  if (po3Ddata->nVoxels() <= 0) return 0;

  // Without an image the saturation value is unknown, and the largest float stands in so that
  // ordinary values never count as saturated.
  float fSat = (po3Ddata->m_poImage != nullptr) ? po3Ddata->m_poImage->fGetSatValue()
                                                : std::numeric_limits<float>::max();
  bool bBad = false, bSat = false;
  if (po3Ddata->m_eType == e3Ddata_float && po3Ddata->m_pfData != nullptr) {
    nCorrectValues(*this, po3Ddata->m_pfData, po3Ddata->m_nExt, po3Ddata->m_nOrigOffset,
                   pfPerLayerFactors, fSat, &bBad, &bSat);
  } else if (po3Ddata->m_eType == e3Ddata_double && po3Ddata->m_pflData != nullptr) {
    nCorrectValues(*this, po3Ddata->m_pflData, po3Ddata->m_nExt, po3Ddata->m_nOrigOffset,
                   pfPerLayerFactors, fSat, &bBad, &bSat);
  } else {
    // Integer shoeboxes are not converted and cannot hold the bad flag.
    printf("WARNING in Cnonunf::nCorrect3Ddata, unsupported shoebox data type!\n");
    fflush(stdout);
    return 1;
  }
  // nStat is 0 at this point, so the result consists of the flags alone.
  return nStat + (bBad ? ms_nBadPixFlag : 0) + (bSat ? ms_nSatPixFlag : 0);
}

int Cnonunf::nCorrectPixel(int nPx0, int nPx1, Cimage* poImage, float* pfValue,
                           bool bCheckBounds) {
  *pfValue = 0.0f;
  // Code 3 means there is no pixel to read: either no image, or a position outside it when bounds
  // are checked. The output is already 0 by then.
  if (poImage == nullptr) return 3;
  // With bCheckBounds false the caller must make sure that the position lies within the image.
  if (bCheckBounds && (nPx0 < 0 || nPx1 < 0 || nPx0 >= poImage->nGetDimension(0) ||
                       nPx1 >= poImage->nGetDimension(1)))
    return 3;
  float fP = fPixel(poImage, nPx0, nPx1);
  switch (m_eThe_State) {
    case eNonunf_none_state:
      *pfValue = fP;
      return 0;
    case eNonunf_dark_nonunf_state:
    case eNonunf_dark_dcoffset_nonunf_state: {
      float fF = fGetNonunfFactor(nPx0, nPx1);
      // The bad flag is stored as the value, and code 1 tells the caller not to use it as an
      // intensity.
      if (fF == m_fBadFlag || fF <= 0.0f) {
        *pfValue = m_fBadFlag;
        return 1;
      }
      if (fP < poImage->fGetSatValue()) {
        // The order is the same as in the shoebox correction: subtract the dark value, then scale.
        // Raw 1100, dark 100 and factor 0.5 give 500.
        float fD = (m_poDarkImage != nullptr) ? fPixel(m_poDarkImage, nPx0, nPx1) : 0.0f;
        *pfValue = (fP - fD) * fF;
      }
      return 0;
    }
    // The factor is 1 after a mask has been read, so the raw value comes back unchanged even where
    // the mask is 0; bPixelIsBad is the method that tests the mask.
    case eNonunf_simple_mask_state:
      *pfValue = fP * fGetNonunfFactor(nPx0, nPx1);
      return 0;
    case eNonunf_simple_scale_state:
      printf("Cnonunf::correct simple not implemented yet!\n");
      fflush(stdout);
      *pfValue = fP;
      return 2;
    default:
      printf("Cnonunf::nCorrectPixel - unknown nonunf state!\n");
      fflush(stdout);
      *pfValue = fP;
      return 1;
  }
}

// ---------------------------------------------------------------------------
// Listing
// ---------------------------------------------------------------------------

int Cnonunf::nList() {
  // An image that is not held is listed as "undefined", so the list can be printed without testing
  // each pointer.
  auto name = [](Cimage* po) { return po != nullptr ? po->m_sFilename.string() : "undefined"; };
  printf("Nonunf key:  %s\nNonunf state: ", m_sNonunf_key.string());
  printf("Minimum raw (before correction) pixel value that is still OK: %g\n",
         m_fMinRawPixOKValue);
  switch (m_eThe_State) {
    case eNonunf_unknown_state:
      printf("%s", ms_sNonunfStateUnknown.string());
      break;
    case eNonunf_none_state:
      printf("%s", ms_sNonunfStateNone.string());
      break;
    case eNonunf_simple_scale_state:
      printf("%s: %g", ms_sNonunfStateSimpleScale.string(), m_fScaleFactor);
      break;
    case eNonunf_dark_nonunf_state:
      printf("%s\nNonunf image and dark image will be used\nNon-uniformity image is: %s"
             "\nDark image is: %s",
             ms_sNonunfStateDarkNonunf.string(), name(m_poNonunfImage), name(m_poDarkImage));
      break;
    case eNonunf_dark_dcoffset_nonunf_state:
      printf("%s\nDCoffset and dark images will be used\nNon-uniformity image is: %s"
             "\nDark image is: %s\nDC offset image is: %s",
             ms_sNonunfStateDarkDCoffsetNonunf.string(), name(m_poNonunfImage),
             name(m_poDarkImage), name(m_poDCoffsetImage));
      break;
    default:
      break;
  }
  printf("\n");
  fflush(stdout);
  return 0;
}
