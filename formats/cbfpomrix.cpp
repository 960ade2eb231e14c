// CBF images: the text-header reader with the companion-header merge, and
// the pixel reader through CBFlib.
#include "cbfpomrix.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "dskio.h"
#include "pomrixmem.h"
#include "pomrixsys.h"
#include "vendorblock.h"

#include <cbf.h>

Cstring sPILATUS("DODI_");

namespace {

// Detector module layout: modules 487 x 195 pixels, gaps 7 columns wide and
// 17 rows high, 5 x 12 modules in all.
constexpr int kModuleWidth = 487;
constexpr int kModuleHeight = 195;
constexpr int kGapWidth = 7;
constexpr int kGapHeight = 17;
constexpr int kGapColumnRuns = 4;
constexpr int kGapRowRuns = 11;

constexpr int kSaturatedValue = 1048512;  // largest count kept in 16-bit storage
constexpr int kHeaderTextBytes = 2048;
constexpr int kFirstBlockBytes = 512;
constexpr int kCompanionBytes = 8192;
constexpr int kFoldRatio = 32;

const char* const kTokenSeparators = "# ,;\r\t\n=()";
const char* const kHeaderWarning = "Warning in cbfpomrix, error reading header, but ignored!\n";

float fLeadingNumber(const Cstring& rsToken) {
  return static_cast<float>(std::strtod(rsToken.string(), nullptr));
}

// A decimal integer token; a value that does not fit an int gives 0.
int nLeadingInteger(const Cstring& rsToken) {
  long long ll = std::strtoll(rsToken.string(), nullptr, 10);
  if (ll > INT_MAX || ll < INT_MIN) return 0;
  return static_cast<int>(ll);
}

bool bEndsWith(const Cstring& rsText, const char* pcEnd) {
  int nEnd = static_cast<int>(std::strlen(pcEnd));
  int nLen = rsText.length();
  return nLen >= nEnd && std::strcmp(rsText.string() + nLen - nEnd, pcEnd) == 0;
}

// Parses the header text of the record: tokens split at the separators, each
// key token storing the value tokens that follow it.  A value token that
// would lie past the last token leaves its field as it was.
void vParseHeaderText(tagCBFPOMRIX_header* ptHeader) {
  size_t nText = strnlen(ptHeader->ac2048text, sizeof(ptHeader->ac2048text));
  Cstring sText;
  sText.assign(ptHeader->ac2048text, static_cast<int>(nText));
  std::vector<Cstring> vecTokens;
  sText.nListToVector(vecTokens, kTokenSeparators);
  const size_t nTokens = vecTokens.size();
  auto pToken = [&](size_t i, size_t nAhead) -> const Cstring* {
    return (nAhead < nTokens - i) ? &vecTokens[i + nAhead] : nullptr;
  };

  for (size_t i = 0; i < nTokens; ++i) {
    const Cstring& sKey = vecTokens[i];
    const Cstring* psNext = pToken(i, 1);
    float* pfField = nullptr;
    if (sKey == "time:" || sKey == "Exposure_time") {
      pfField = &ptHeader->fExpTime;
    } else if (sKey == "Pixel_size") {
      // "172e-6 m x 172e-6 m": metres to mm.
      if (psNext) ptHeader->fPixSize0 = static_cast<float>(std::strtod(*psNext, nullptr) * 1000.0);
      const Cstring* psSecond = pToken(i, 4);
      if (psSecond)
        ptHeader->fPixSize1 = static_cast<float>(std::strtod(*psSecond, nullptr) * 1000.0);
    } else if (sKey == "Wavelength") {
      pfField = &ptHeader->fWavelength;
    } else if (sKey == "Polarization") {
      pfField = &ptHeader->fPolarz;
    } else if (sKey == "Detector_2theta") {
      pfField = &ptHeader->fDet2theta;
    } else if (sKey == "Beam_xy") {
      if (psNext) ptHeader->fBeam0 = fLeadingNumber(*psNext);
      const Cstring* psSecond = pToken(i, 2);
      if (psSecond) ptHeader->fBeam1 = fLeadingNumber(*psSecond);
    } else if (sKey == "Detector_distance") {
      if (psNext) {
        double dDist = std::strtod(*psNext, nullptr);
        const Cstring* psUnit = pToken(i, 2);
        if (psUnit && *psUnit == "m") dDist *= 1000.0;
        ptHeader->fDetDist = static_cast<float>(dDist);
      }
    } else if (sKey == "Start_angle") {
      pfField = &ptHeader->fRotStart;
    } else if (sKey == "Angle_increment") {
      pfField = &ptHeader->fRotInc;
    } else if (sKey == "Phi") {
      pfField = &ptHeader->fPhi;
    } else if (sKey == "Chi") {
      pfField = &ptHeader->fChi;
    } else if (sKey == "Kappa") {
      pfField = &ptHeader->fKappa;
    } else if (sKey == "X-Binary-Size-Fastest-Dimension:") {
      if (psNext) ptHeader->nSize1 = nLeadingInteger(*psNext);
    } else if (sKey == "X-Binary-Size-Second-Dimension:") {
      if (psNext) ptHeader->nSize2 = nLeadingInteger(*psNext);
    }
    if (pfField && psNext) *pfField = fLeadingNumber(*psNext);
  }
}

// Writes the keyword block of a CBF image under the current prefix.
void vWriteKeywords(const tagCBFPOMRIX_header& rtH, const Cstring& rsFilename,
                    Cimage_header* poHeader) {
  int nDataType = 0;
  Cstring sDataType = sGetEnv("POMRIX_CBF_PIXDATATYPE");
  bool b16 = std::sscanf(sDataType.string(), "%d", &nDataType) == 1 && nDataType == 2;

  tVendorImageKeywords tImage;
  tImage.eFormat = enImage_format_CBFPOMRIX;
  tImage.nSize1 = rtH.nSize1;
  tImage.nSize2 = rtH.nSize2;
  tImage.sDataType = b16 ? "unsigned short int" : "long int";
  tImage.sCompression = "CBF";
  tImage.sByteOrder = sGetByteOrderCPU();
  tImage.sOrientation = "-X+Y";
  tImage.bWriteSaturation = true;
  tImage.lSaturatedValue = kSaturatedValue;
  nVendorWriteImageKeywords(poHeader, tImage);

  tVendorDetectorKeywords tDet;
  tDet.sPrefix = sPILATUS;
  tDet.nSize1 = rtH.nSize1;
  tDet.nSize2 = rtH.nSize2;
  tDet.adPixelSize[0] = rtH.fPixSize0;
  tDet.adPixelSize[1] = rtH.fPixSize1;
  // The sizes are the single-precision products of the dimensions and the
  // pixel sizes.
  float fSize0 = static_cast<float>(rtH.nSize1) * rtH.fPixSize0;
  float fSize1 = static_cast<float>(rtH.nSize2) * rtH.fPixSize1;
  tDet.adDetectorSize[0] = fSize0;
  tDet.adDetectorSize[1] = fSize1;
  tDet.sDescription = "PILATUS conversion";
  tDet.bRefineFlags = false;
  tDet.bSwingPositive = true;
  double adGonio[6] = {0.0, rtH.fDet2theta, 0.0, 0.0, 0.0, rtH.fDetDist};
  for (int i = 0; i < 6; ++i) tDet.adGonioValues[i] = adGonio[i];
  tDet.bSimpleMask = true;
  tDet.sSpatialType = "Simple_spatial";
  tDet.adSpatialInfo[0] = rtH.fBeam0;
  tDet.adSpatialInfo[1] = rtH.fBeam1;
  tDet.adSpatialInfo[2] = rtH.fPixSize0;
  tDet.adSpatialInfo[3] = rtH.fPixSize1;
  tDet.nSpatialDecimals = 5;
  tDet.sSpatialVectors = "1 0 0 -1";
  nVendorWriteDetectorKeywords(poHeader, tDet);

  tVendorSourceKeywords tSource;
  tSource.dWavelength = rtH.fWavelength;
  tSource.nWavelengthDecimals = 4;
  tSource.bRefineFlags = false;
  nVendorWriteSourceKeywords(poHeader, tSource);
  float afPolarz[4] = {rtH.fPolarz, 0.0f, 1.0f, 0.0f};
  poHeader->nReplaceValue(Cstring("SOURCE_POLARZ"), 4, afPolarz, 4);

  tVendorCrystalGonioKeywords tCrystal;
  tCrystal.nNumValues = 3;
  tCrystal.sNames = "Omega Chi Phi";
  tCrystal.sVectors = "1 0 0 0 0 1 1 0 0";
  tCrystal.adValues[0] = rtH.fOmega;
  tCrystal.adValues[1] = rtH.fChi;
  tCrystal.adValues[2] = rtH.fPhi;
  tCrystal.sDescription = "Pilatus 3-circle";
  nVendorWriteCrystalGonioKeywords(poHeader, tCrystal);

  float fRotEnd = rtH.fRotStart + rtH.fRotInc;
  if (rtH.fRotStart == fRotEnd) std::printf("WARNING: rotation start == rotation end.\n");
  nVendorWriteRotation(poHeader, rtH.fRotStart, fRotEnd, rtH.fExpTime, 1.0);
  const float afRotVector[3] = {1.0f, 0.0f, 0.0f};
  nVendorWriteRotationAxis(poHeader, Cstring("Omega"), afRotVector);

  nVendorWriteScanTemplate(poHeader, rsFilename, 3);
  poHeader->nReplaceValue(Cstring("COMPRESSION"), "CBF");
}

// The name of the companion header of an image: the name without a
// compression suffix, its last four characters replaced by ".img", in the
// directory of "POMRIX_CBF_HEADER_OTHERDIR" when that is set.
Cstring sCompanionName(const Cstring& rsFilename) {
  Cstring sName(rsFilename);
  const char* const apcSuffixes[] = {".gz", ".bz2", ".Z"};
  for (const char* pcSuffix : apcSuffixes) {
    if (bEndsWith(sName, pcSuffix)) {
      sName = sName.before(sName.length() - static_cast<int>(std::strlen(pcSuffix)));
      break;
    }
  }
  int nKeep = sName.length() - 4;
  if (nKeep < 0) nKeep = 0;
  Cstring sCompanion = sName.before(nKeep);
  sCompanion += ".img";
  Cstring sDir = sGetEnv("POMRIX_CBF_HEADER_OTHERDIR");
  if (sDir.length() > 0) sCompanion = sDir + sFileGetBasename(sCompanion);
  return sCompanion;
}

// Merges keywords of the companion header.  Returns true when a header was
// merged, with the status of the last keyword copy in *pnCopyStat.
bool bMergeCompanion(const tagCBFPOMRIX_header& rtH, const Cstring& rsFilename,
                     Cimage_header* poHeader, int* pnCopyStat) {
  Cstring sName = sCompanionName(rsFilename);
  FILE* pFile = std::fopen(sName.string(), "rb");
  if (pFile == nullptr) {
    std::printf("ERROR opening other header file: %s\n", sName.string());
    return false;
  }
  std::vector<char> vecBuffer(kCompanionBytes + 1, '\0');
  size_t nRead = std::fread(vecBuffer.data(), 1, kCompanionBytes, pFile);
  std::fclose(pFile);

  // "{\nHEADER_BYTES=" is followed by the length, ended by ";".
  long lLength = 0;
  if (nRead == static_cast<size_t>(kCompanionBytes)) {
    int nSemi = -1;
    for (int i = 15; i <= 36; ++i) {
      if (vecBuffer[static_cast<size_t>(i)] == ';') {
        nSemi = i;
        break;
      }
    }
    if (nSemi >= 15 && nSemi <= 21) {
      char acDigits[8] = {0};
      std::memcpy(acDigits, vecBuffer.data() + 15, static_cast<size_t>(nSemi - 15));
      lLength = std::strtol(acDigits, nullptr, 10);
    }
  }
  if (lLength <= 0) {
    std::printf("WARNING in nReadCBFHeader(), other header not available!\n");
    return false;
  }
  // Only the bytes read can be used, whatever length the header announces.
  if (lLength > kCompanionBytes) lLength = kCompanionBytes;
  std::printf("INFO other header: %s\n", sName.string());

  Cstring sText;
  sText.assign(vecBuffer.data(), static_cast<int>(lLength));
  Cimage_header oOther(sText.string());

  int nStat = 0;
  const char* const apcFirstMasks[] = {"CRYS*", "PLT*", "DET*"};
  for (const char* pcMask : apcFirstMasks) nStat = poHeader->nCopyMask(oOther, Cstring(pcMask));

  sPILATUS = "PLT_";
  poHeader->nReplaceValue(sPILATUS + "SPATIAL_DISTORTION_VECTORS", "0 1 1 0");
  float afInfo[4] = {rtH.fBeam0, rtH.fBeam1, rtH.fPixSize0, rtH.fPixSize1};
  poHeader->nGetValue(sPILATUS + "SPATIAL_DISTORTION_INFO", 4, afInfo);
  afInfo[0] = static_cast<float>(rtH.nSize1) - afInfo[0];
  poHeader->nReplaceValue(sPILATUS + "SPATIAL_DISTORTION_INFO", 4, afInfo, 4);
  poHeader->nReplaceValue(sPILATUS + "SPATIAL_BEAM_POSITION", 2, afInfo, 4);

  const char* const apcLastMasks[] = {"SOURCE*", "SCAN_ROT*", "ROT*", "OPT*", "COM*"};
  for (const char* pcMask : apcLastMasks) nStat = poHeader->nCopyMask(oOther, Cstring(pcMask));
  poHeader->nReplaceValue(Cstring("COMPRESSION"), "CBF");
  *pnCopyStat = nStat;
  return true;
}

// The 16-bit word of a stored count s >= 0: s itself up to 32767, above that
// 32768 + s / 32, the count first capped at the saturation value.
inline unsigned short uiFoldCount(int32_t nStored) {
  if (nStored > kSaturatedValue) nStored = kSaturatedValue;
  if (nStored <= 32767) return static_cast<unsigned short>(nStored);
  return static_cast<unsigned short>(32767 + (nStored + kFoldRatio) / kFoldRatio);
}

// Sets the gap pixels of the module layout to 0, as far as they lie inside
// the image.
template <typename T>
void vBlankGaps(T* ptData, int nSize1, int nSize2) {
  const size_t nRow = static_cast<size_t>(nSize1);
  for (int k = 0; k < kGapRowRuns; ++k) {
    int nStart = kModuleHeight + (kModuleHeight + kGapHeight) * k;
    if (nStart >= nSize2) break;
    int nEnd = nStart + kGapHeight < nSize2 ? nStart + kGapHeight : nSize2;
    std::memset(ptData + nRow * static_cast<size_t>(nStart), 0,
                nRow * static_cast<size_t>(nEnd - nStart) * sizeof(T));
  }
  for (int k = 0; k < kGapColumnRuns; ++k) {
    int nStart = kModuleWidth + (kModuleWidth + kGapWidth) * k;
    if (nStart >= nSize1) break;
    int nEnd = nStart + kGapWidth < nSize1 ? nStart + kGapWidth : nSize1;
    size_t nBytes = static_cast<size_t>(nEnd - nStart) * sizeof(T);
    for (int y = 0; y < nSize2; ++y)
      std::memset(ptData + nRow * static_cast<size_t>(y) + static_cast<size_t>(nStart), 0, nBytes);
  }
}

// Whether every "X-Binary-Size:" of the text before the first binary
// section is a number that fits in the file: the decoder allocates the size
// a section announces before reading it.  *pllFileBytes receives the size
// of the file.  The stream is left at its start.
bool bBinarySizesFit(FILE* pFile, long long* pllFileBytes) {
  if (std::fseek(pFile, 0, SEEK_END) != 0) return false;
  const long lFileSize = std::ftell(pFile);
  std::rewind(pFile);
  if (lFileSize < 0) return false;
  std::vector<char> vecText(65536);
  const size_t nRead = std::fread(vecText.data(), 1, vecText.size(), pFile);
  std::rewind(pFile);
  std::string sText(vecText.data(), nRead);
  const size_t nBinary = sText.find("\x0c\x1a\x04\xd5");
  if (nBinary != std::string::npos) sText.resize(nBinary);
  const char* const pcKey = "X-Binary-Size:";
  for (size_t nPos = sText.find(pcKey); nPos != std::string::npos;
       nPos = sText.find(pcKey, nPos + 1)) {
    const char* pcValue = sText.c_str() + nPos + std::strlen(pcKey);
    while (*pcValue == ' ' || *pcValue == '\t') ++pcValue;
    char* pcEnd = nullptr;
    errno = 0;
    const long long llSize = std::strtoll(pcValue, &pcEnd, 10);
    if (pcEnd == pcValue || errno != 0 || llSize < 0 || llSize > lFileSize) return false;
  }
  *pllFileBytes = lFileSize;
  return true;
}

// Whether the descriptor is still open on the file it was opened on.
bool bStillOpenOn(int nFd, const struct stat& rsOpened) {
  struct stat oNow;
  return fstat(nFd, &oNow) == 0 && oNow.st_dev == rsOpened.st_dev &&
         oNow.st_ino == rsOpened.st_ino;
}

}  // namespace

int nReadCBFHeader(const int* pnFile, const Cstring& rsFilename, char* pcBuffer,
                   Cimage_header* poHeader) {
  if (poHeader == nullptr) return 1;
  tagCBFPOMRIX_header tHeader;
  std::memset(&tHeader, 0, sizeof(tHeader));
  tHeader.fPolarz = 0.99f;
  tHeader.fExpTime = 1.0f;

  int nStat = 0;
  if (pcBuffer != nullptr) {
    std::memcpy(tHeader.ac2048text, pcBuffer, kFirstBlockBytes);
    int nCount = kHeaderTextBytes - kFirstBlockBytes;
    dskbr(pnFile, tHeader.ac2048text + kFirstBlockBytes, &nCount, &nStat);
  } else {
    int nCount = kHeaderTextBytes;
    dskbr(pnFile, tHeader.ac2048text, &nCount, &nStat);
  }

  vParseHeaderText(&tHeader);
  tHeader.fOmega = 0.0f;
  vWriteKeywords(tHeader, rsFilename, poHeader);

  if (nStat != 0) nStat = nVendorApplyIgnore(nStat, g_pcCBFPomrixIgnoreVariable, kHeaderWarning);

  // Without both dimensions there are no pixels to read.
  if (tHeader.nSize1 <= 0 || tHeader.nSize2 <= 0) {
    std::printf("ERROR in nReadCBFHeader: no valid image dimensions in %s!\n",
                rsFilename.string());
    return nStat != 0 ? nStat : 1;
  }

  if (sGetEnv("POMRIX_CBF_HEADER_OTHER").length() > 0) {
    int nCopyStat = 0;
    // A failed header read stays failed whatever the copies give.
    if (bMergeCompanion(tHeader, rsFilename, poHeader, &nCopyStat) && nStat == 0)
      nStat = nCopyStat;
  }
  return nStat;
}

size_t nCBFDecodeBytes(size_t nPixels, long long llFileBytes) {
  if (llFileBytes < 0) llFileBytes = 0;
  return (nPixels + static_cast<size_t>(llFileBytes) + 64) * sizeof(int32_t);
}

int nReadCBFData(const Cstring& rsFilename, void* pvData, Cimage_header* poHeader) {
  return nReadCBFData(rsFilename, pvData, poHeader, 0);
}

int nReadCBFData(const Cstring& rsFilename, void* pvData, Cimage_header* poHeader,
                 size_t nDataBytes) {
  if (pvData == nullptr || poHeader == nullptr) {
    std::printf("ERROR in cbfpomrix: no pixel buffer or header!\n");
    return 1;
  }
  Cstring sType("unsigned short int");
  poHeader->nGetValue(Cimage_header::ms_sDataType, &sType);
  const bool b32 = (sType == "long int");

  FILE* pFile = std::fopen(rsFilename.string(), "rb");
  if (pFile == nullptr) {
    std::printf("     Error opening file %s\n", rsFilename.string());
    return 1;
  }

  long long llFileBytes = 0;
  if (!bBinarySizesFit(pFile, &llFileBytes)) {
    std::printf("ERROR in cbfpomrix: binary section size does not fit in file %s!\n",
                rsFilename.string());
    std::fclose(pFile);
    return 1;
  }

  cbf_handle hCBF = nullptr;
  int nErr = cbf_make_handle(&hCBF);
  if (nErr != 0) {
    std::printf("ERROR in cbf_make_handle\n");
    std::fclose(pFile);
    return nErr;
  }
  // The handle takes the stream over and closes it; the message digests of
  // the binary sections are checked.
  struct stat oOpened;
  const int nFd = fileno(pFile);
  const bool bOpenedKnown = fstat(nFd, &oOpened) == 0;
  nErr = cbf_read_widefile(hCBF, pFile, MSG_DIGEST);
  const bool bReadFailed = (nErr != 0);
  const char* pcFailed = nullptr;
  if (nErr != 0) {
    pcFailed = "ERROR in cbf_read_widefile\n";
  } else if ((nErr = cbf_find_tag(hCBF, "_array_data.data")) != 0) {
    pcFailed = "ERROR in cbf_find_tag\n";
  } else if ((nErr = cbf_find_column(hCBF, "data")) != 0) {
    pcFailed = "ERROR in cbf_find_column data\n";
  }

  unsigned int uiCompression = 0;
  int nBinaryId = 0;
  size_t nElSize = 0;
  int nElSigned = 0;
  int nElUnsigned = 0;
  size_t nElements = 0;
  int nMinElem = 0;
  int nMaxElem = 0;
  const char* pcByteOrder = nullptr;
  size_t nDimFast = 0, nDimMid = 0, nDimSlow = 0, nPadding = 0;
  if (pcFailed == nullptr) {
    nErr = cbf_get_integerarrayparameters_wdims(hCBF, &uiCompression, &nBinaryId, &nElSize,
                                                &nElSigned, &nElUnsigned, &nElements,
                                                &nMinElem, &nMaxElem, &pcByteOrder,
                                                &nDimFast, &nDimMid, &nDimSlow, &nPadding);
    if (nErr != 0) pcFailed = "ERROR in cbf_get_integerarrayparameters_wdims\n";
  }
  if (pcFailed != nullptr) {
    std::printf("%s", pcFailed);
    cbf_free_handle(hCBF);
    // A read that fails on a damaged file can leave the stream it was given
    // open, with no reference left to release it by: close it here when its
    // descriptor still stands on the file, so that damaged files do not use
    // up the descriptors of a long run.
    if (bReadFailed && bOpenedKnown && bStillOpenOn(nFd, oOpened)) std::fclose(pFile);
    return nErr;
  }

  int nSize1 = 0, nSize2 = 0;
  int nDimStat = poHeader->nGetDimensions(&nSize1, &nSize2);
  if (nDimStat != 0 || nSize1 <= 0 || nSize2 <= 0 ||
      static_cast<size_t>(nSize1) != nDimFast || static_cast<size_t>(nSize2) != nDimMid) {
    std::printf("ERROR in cbfpomrix: image dimensions do NOT match!\n");
    cbf_free_handle(hCBF);
    return 1;
  }
  const size_t nPixels = static_cast<size_t>(nSize1) * static_cast<size_t>(nSize2);
  // The decoder writes as many elements as the binary section announces,
  // so that count must be the image's pixel count (and the section one
  // frame deep).
  if (nElements != nPixels || nDimSlow > 1) {
    std::printf("ERROR in cbfpomrix: %zu elements in the binary section, %zu pixels expected!\n",
                nElements, nPixels);
    cbf_free_handle(hCBF);
    return 1;
  }

  // The pixels are decoded as 4-byte integers.  On a damaged section the
  // decoder goes on past the count asked for, up to the elements the
  // section's bytes hold (one byte at least each), so the array it writes
  // has room for as many more as the file has bytes.  32-bit pixels are
  // decoded straight into the caller's buffer when it has that room;
  // otherwise into a work array, whose unwritten end is never touched.
  const size_t nDecodeBytes = nCBFDecodeBytes(nPixels, llFileBytes);
  struct CworkArray {
    void* m_pv = nullptr;
    size_t m_nBytes = 0;
    ~CworkArray() { vFreeZeroedBlock(m_pv, m_nBytes); }
  } oWork;
  int32_t* pnValues = nullptr;
  if (b32 && nDataBytes >= nDecodeBytes) {
    pnValues = static_cast<int32_t*>(pvData);
  } else {
    try {
      oWork.m_pv = pvAllocZeroedBlock(nDecodeBytes);
      oWork.m_nBytes = nDecodeBytes;
    } catch (const std::bad_alloc&) {
      std::printf("ERROR in cbfpomrix: cannot allocate %zu pixels!\n", nPixels);
      cbf_free_handle(hCBF);
      return 1;
    }
    pnValues = static_cast<int32_t*>(oWork.m_pv);
  }

  // Always signed 4-byte integers, whatever the file stores: CBFlib converts.
  size_t nRead = 0;
  nErr = cbf_get_integerarray(hCBF, &nBinaryId, pnValues, sizeof(int32_t), 1, nPixels, &nRead);
  if (nErr != 0 || nRead != nPixels) {
    std::printf("ERROR in cbfpomrix: cbf_get_integerarray failure!\n");
    cbf_free_handle(hCBF);
    return nErr != 0 ? nErr : 1;
  }
  if (b32 && pnValues != pvData) {
    std::memcpy(pvData, pnValues, nPixels * sizeof(int32_t));
    pnValues = static_cast<int32_t*>(pvData);
  }
  nErr = cbf_free_handle(hCBF);
  if (nErr != 0) {
    std::printf("ERROR in cbf_free_handle\n");
    return nErr;
  }

  const bool bAddOne = sGetEnv("DODI_DO_NOT_ADD_1").length() == 0;
  const int32_t nAdd = bAddOne ? 1 : 0;
  int32_t nMin = pnValues[0];
  int32_t nMax = pnValues[0];
  unsigned short* puiOut = b32 ? nullptr : static_cast<unsigned short*>(pvData);
  for (size_t i = 0; i < nPixels; ++i) {
    int32_t nValue = pnValues[i];
    if (nValue < nMin) nMin = nValue;
    if (nValue > nMax) nMax = nValue;
    int32_t nStored;
    if (nValue < 0)
      nStored = 0;
    else
      nStored = nValue > INT32_MAX - nAdd ? INT32_MAX : nValue + nAdd;
    if (b32)
      pnValues[i] = nStored;
    else
      puiOut[i] = uiFoldCount(nStored);
  }

  if (bAddOne && nSize1 > kModuleWidth && nSize2 > kModuleHeight) {
    if (b32)
      vBlankGaps(pnValues, nSize1, nSize2);
    else
      vBlankGaps(puiOut, nSize1, nSize2);
  }
  std::printf("INFO: Min, Max pixel values in pseudo-CBF image: %d, %d\n", nMin, nMax);
  return 0;
}
