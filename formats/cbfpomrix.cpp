// CBF images: the text-header reader with the companion-header merge, and
// the pixel reader through CBFlib.
#include "cbfpomrix.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "cbf_byteoffset.h"
#include "cbf_framing.h"
#include "cbf_md5.h"
#include "dskio.h"
#include "pomrixmem.h"
#include "pomrixsys.h"
#include "vendorblock.h"

#include <cbf.h>
#include <cbf_binary.h>
#include <cbf_file.h>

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

// Whether an image of these dimensions is made of 487 x 195 modules with
// 7-column and 17-row gaps, with more than one module in each direction:
// other detectors have no gaps at these places, and every pixel of theirs
// is a measurement.
bool bModuleLayout(int nSize1, int nSize2) {
  return nSize1 > kModuleWidth && nSize2 > kModuleHeight &&
         (nSize1 + kGapWidth) % (kModuleWidth + kGapWidth) == 0 &&
         (nSize2 + kGapHeight) % (kModuleHeight + kGapHeight) == 0;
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

// Whether the section is one the reader decodes itself: byte-offset
// compression of signed 32-bit little-endian elements, with a digest (when
// it has one) of the usual form.
bool bDecodedHere(const tCbfSection& rSection) {
  return rSection.bHasData && rSection.sConversions == "x-CBF_BYTE_OFFSET" &&
         rSection.sElementType == "signed 32-bit integer" &&
         rSection.sByteOrder == "LITTLE_ENDIAN" &&
         (rSection.sMd5.empty() || rSection.sMd5.size() == 24);
}

constexpr size_t kDecodePiece = 65536;

// Decodes the section's byte-offset data from the descriptor, at most
// nElements, in pieces handed to fnDecode(data, length, elements, state)
// (a decoder of nCbfDecodeByteOffsetPiece's contract).  Returns the
// elements decoded, or nElements + 1 when bytes of the section are left
// after the last of them: each leftover byte starts another element, so
// the section holds more elements than asked for.  *pbReadAll tells whether
// all of the section's bytes were there.
template <typename Decode>
size_t nDecodeSectionWith(int nFd, const tCbfSection& rSection, size_t nElements,
                          bool* pbReadAll, Decode& fnDecode) {
  // The buffer has room before each piece for the bytes of an element cut
  // by the end of the piece before.
  constexpr size_t kHeadroom = 64;
  static_assert(cbf_detail::kLongestElement <= kHeadroom, "a cut element fits before the next piece");
  std::vector<uint8_t> vecBuffer(kHeadroom + kDecodePiece);
  uint8_t* const pcPiece = vecBuffer.data() + kHeadroom;
  tCbfByteOffsetState tState;
  // A decoder leaves fewer bytes than the longest element unused.
  uint8_t aucCarried[cbf_detail::kLongestElement];
  size_t nCarried = 0;
  long long llOffset = static_cast<long long>(rSection.nDataStart);
  long long llLeft = rSection.llSize;
  size_t nUnused = 0;  // bytes of the last piece the decoder left
  *pbReadAll = true;
  // Once the elements are all there, the rest of the section is not read:
  // only the digest needs it, and its size tells whether it holds more.
  while (llLeft > 0 && tState.nDecoded < nElements) {
    const size_t nWant = static_cast<size_t>(std::min<long long>(kDecodePiece, llLeft));
    const size_t nGot = nCbfReadAt(nFd, llOffset, pcPiece, nWant);
    llOffset += static_cast<long long>(nGot);
    llLeft -= static_cast<long long>(nGot);
    uint8_t* pcData = pcPiece - nCarried;
    if (nCarried > 0) std::memcpy(pcData, aucCarried, nCarried);
    const size_t nHave = nCarried + nGot;
    const size_t nUsed = fnDecode(pcData, nHave, nElements, &tState);
    nUnused = nHave - nUsed;
    nCarried = std::min(nUnused, sizeof(aucCarried));
    if (nCarried > 0) std::memcpy(aucCarried, pcData + nHave - nCarried, nCarried);
    if (nGot < nWant) {
      *pbReadAll = false;
      break;
    }
  }
  if (tState.nDecoded == nElements && (nUnused > 0 || llLeft > 0)) return nElements + 1;
  return tState.nDecoded;
}

// The same, handing the elements to rSink (see nCbfDecodeByteOffsetInto).
template <typename Sink>
size_t nDecodeSection(int nFd, const tCbfSection& rSection, size_t nElements,
                      bool* pbReadAll, Sink& rSink) {
  auto fnDecode = [&rSink](const uint8_t* pc, size_t n, size_t nAll, tCbfByteOffsetState* pst) {
    return nCbfDecodeByteOffsetInto(pc, n, nAll, pst, rSink);
  };
  return nDecodeSectionWith(nFd, rSection, nElements, pbReadAll, fnDecode);
}

// Receivers of decoded counts: each stores the count's value (32-bit, or
// folded into 16 bits) and follows the minimum and maximum of the counts.
template <typename TPixel>
struct tStoreCounts {
  TPixel* m_pOut;
  int32_t m_nAdd;
  int32_t m_nMin = INT32_MAX;
  int32_t m_nMax = INT32_MIN;
  void operator()(size_t i, uint32_t uiValue) {
    const int32_t nValue = static_cast<int32_t>(uiValue);
    m_nMin = nValue < m_nMin ? nValue : m_nMin;
    m_nMax = nValue > m_nMax ? nValue : m_nMax;
    if constexpr (sizeof(TPixel) == 2) {
      m_pOut[i] = uiFoldCount(nCbfStoredCount(nValue, m_nAdd));
    } else {
      m_pOut[i] = nCbfStoredCount(nValue, m_nAdd);
    }
  }
};
using tStore16 = tStoreCounts<unsigned short>;

// The smallest and the largest element, as the reader reports them.
std::string sMinMaxText(int64_t nMin, int64_t nMax) {
  char ac[64];
  std::snprintf(ac, sizeof(ac), "%" PRId64 ", %" PRId64, nMin, nMax);
  return ac;
}

std::string sMinMaxText(uint64_t uMin, uint64_t uMax) {
  char ac[64];
  std::snprintf(ac, sizeof(ac), "%" PRIu64 ", %" PRIu64, uMin, uMax);
  return ac;
}

// The count of an element of any integer type as the 32-bit value the
// count conversion takes: any negative value stays negative, a value above
// the largest 32-bit count becomes that count (so an unsigned 32-bit value
// above the signed range, or a 64-bit one, is stored as the largest count,
// never as a negative or a wrapped one).
template <typename TElem>
inline int32_t nCountOf(TElem tValue) {
  if constexpr (std::is_signed<TElem>::value) {
    if (tValue < 0) return -1;
  }
  if constexpr (sizeof(TElem) >= sizeof(int32_t)) {
    if (static_cast<uint64_t>(tValue) > static_cast<uint64_t>(INT32_MAX)) return INT32_MAX;
  }
  return static_cast<int32_t>(tValue);
}

// Stores elements ptIn[0, n) as pixels ptOut[0, n): each the stored count
// of its element, 32-bit or folded into 16 bits.  ptOut may be ptIn itself
// (elements of the pixels' size, read before they are written).  Returns
// the smallest and the largest element, exactly as stored.
template <typename TElem, typename TPixel>
std::string sStoreElements(const TElem* ptIn, TPixel* ptOut, size_t n, int32_t nAdd) {
  using TWide = typename std::conditional<std::is_signed<TElem>::value, int64_t, uint64_t>::type;
  TElem tMin = ptIn[0];
  TElem tMax = ptIn[0];
  for (size_t i = 0; i < n; ++i) {
    const TElem tValue = ptIn[i];
    tMin = tValue < tMin ? tValue : tMin;
    tMax = tValue > tMax ? tValue : tMax;
    const int32_t nStored = nCbfStoredCount(nCountOf(tValue), nAdd);
    if constexpr (sizeof(TPixel) == 2) {
      ptOut[i] = uiFoldCount(nStored);
    } else {
      ptOut[i] = nStored;
    }
  }
  return sMinMaxText(static_cast<TWide>(tMin), static_cast<TWide>(tMax));
}

// The bytes CBFlib's decoder may write for nPixels elements of nElSize
// bytes from a file of llFileBytes bytes; false when they do not fit a
// size_t.
bool bDecodeBytes(size_t nPixels, long long llFileBytes, size_t nElSize, size_t* pnBytes) {
  const unsigned long long ullFile = llFileBytes < 0 ? 0ull : static_cast<unsigned long long>(llFileBytes);
  const size_t nMax = SIZE_MAX;
  if (ullFile > nMax - 64 || nPixels > nMax - 64 - ullFile) return false;
  const size_t nElements = nPixels + static_cast<size_t>(ullFile) + 64;
  if (nElements > nMax / nElSize) return false;
  *pnBytes = nElements * nElSize;
  return true;
}

// Whether the section's digest, when it carries one, matches the bytes
// (poDigest: their digest being computed).
bool bSectionDigestGood(CcbfFileMd5* poDigest, const tCbfSection& rSection) {
  return rSection.sMd5.empty() || (poDigest != nullptr && poDigest->sFinalBase64() == rSection.sMd5);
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

namespace {

// The array parameters CBFlib reports.
struct tArrayParams {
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
};

// Opens the file in a CBFlib handle (with the digest check when
// uiDigestFlags asks for it), finds the array and queries its parameters.
// The handle takes pFile over.  0 with the handle in *phCBF, or the failed
// call's status after its message (the handle then released).
int nOpenArray(FILE* pFile, unsigned int uiDigestFlags, cbf_handle* phCBF, tArrayParams* ptP) {
  cbf_handle hCBF = nullptr;
  int nErr = cbf_make_handle(&hCBF);
  if (nErr != 0) {
    std::printf("ERROR in cbf_make_handle\n");
    std::fclose(pFile);
    return nErr;
  }
  struct stat oOpened;
  const int nFd = fileno(pFile);
  const bool bOpenedKnown = fstat(nFd, &oOpened) == 0;
  nErr = cbf_read_widefile(hCBF, pFile, static_cast<int>(uiDigestFlags));
  const bool bReadFailed = (nErr != 0);
  const char* pcFailed = nullptr;
  if (nErr != 0) {
    pcFailed = "ERROR in cbf_read_widefile\n";
  } else if ((nErr = cbf_find_tag(hCBF, "_array_data.data")) != 0) {
    pcFailed = "ERROR in cbf_find_tag\n";
  } else if ((nErr = cbf_find_column(hCBF, "data")) != 0) {
    pcFailed = "ERROR in cbf_find_column data\n";
  } else {
    nErr = cbf_get_integerarrayparameters_wdims(
        hCBF, &ptP->uiCompression, &ptP->nBinaryId, &ptP->nElSize, &ptP->nElSigned,
        &ptP->nElUnsigned, &ptP->nElements, &ptP->nMinElem, &ptP->nMaxElem, &ptP->pcByteOrder,
        &ptP->nDimFast, &ptP->nDimMid, &ptP->nDimSlow, &ptP->nPadding);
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
  *phCBF = hCBF;
  return 0;
}

// The message and status CBFlib's digest check gives when a section's
// digest does not match: its parameter query fails.
int nDigestMismatch(cbf_handle hCBF) {
  std::printf("ERROR in cbf_get_integerarrayparameters_wdims\n");
  cbf_free_handle(hCBF);
  return CBF_FORMAT;
}

// Where CBFlib takes the binary value the handle stands on from, as
// cbf_get_bintext reports it.
struct tBinaryValue {
  bool bInFile = false;  // binary data in the stream CBFlib was given, read from there
  long lStart = -1;      // offset of its first byte (right after the start marker)
  size_t nSize = 0;      // its size in bytes
  std::string sDigest;   // its Content-MD5, empty without one
  int nElBits = 0;       // the element width the MIME header gives, in bits
};

// Queries the binary value the handle stands on; false when it is none.
// Data CBFlib decoded from a text encoding (base64 and the others) is held
// in a temporary copy, not in the file.
bool bGetBinaryValue(cbf_handle hCBF, FILE* pFile, tBinaryValue* ptValue) {
  if (hCBF == nullptr || hCBF->node == nullptr || hCBF->row < 0) return false;
  const unsigned int uiRow = static_cast<unsigned int>(hCBF->row);
  if (!cbf_is_binary(hCBF->node, uiRow)) return false;
  int nType = 0, nId = 0, nChecked = 0, nElSign = 0, nReal = 0;
  cbf_file* pcbfFile = nullptr;
  size_t nDimOver = 0, nDim1 = 0, nDim2 = 0, nDim3 = 0, nPadding = 0;
  char acDigest[64] = {0};
  const char* pcByteOrder = nullptr;
  unsigned int uiCompression = 0;
  if (cbf_get_bintext(hCBF->node, uiRow, &nType, &nId, &pcbfFile, &ptValue->lStart,
                      &ptValue->nSize, &nChecked, acDigest, &ptValue->nElBits, &nElSign, &nReal,
                      &pcByteOrder, &nDimOver, &nDim1, &nDim2, &nDim3, &nPadding,
                      &uiCompression) != 0)
    return false;
  ptValue->bInFile = static_cast<char>(nType) == CBF_TOKEN_BIN && pcbfFile != nullptr &&
                     pcbfFile->temporary == 0 && pcbfFile->stream == pFile &&
                     !cbf_is_mimebinary(hCBF->node, uiRow) && ptValue->lStart >= 0 && nReal == 0;
  // CBFlib holds a section without a digest as a row of dashes.
  acDigest[sizeof(acDigest) - 1] = '\0';
  ptValue->sDigest = acDigest;
  if (ptValue->sDigest.find_first_not_of('-') == std::string::npos) ptValue->sDigest.clear();
  return true;
}

// The section of the framing check whose bytes CBFlib decodes for the
// binary value, or null when it is none of them: the value is read from
// the file and starts where the section's data starts, with the section's
// size and digest.  Only then are the bytes our decoder reads the ones
// CBFlib's decoder reads.  *pbOtherSize tells whether CBFlib starts at a
// section's data but takes another size for it than its header gives (it
// guesses the size of a section whose header has none, or 0).
const tCbfSection* pSectionCbflibReads(const tBinaryValue& rtValue,
                                       const std::vector<tCbfSection>& rvecSections,
                                       bool* pbOtherSize) {
  *pbOtherSize = false;
  if (!rtValue.bInFile) return nullptr;
  for (const tCbfSection& r : rvecSections) {
    if (!r.bHasData || r.nDataStart != static_cast<size_t>(rtValue.lStart)) continue;
    if (r.llSize < 0 || static_cast<unsigned long long>(r.llSize) != rtValue.nSize) {
      *pbOtherSize = true;
      return nullptr;
    }
    return r.sMd5 == rtValue.sDigest ? &r : nullptr;
  }
  return nullptr;
}

// Closes a descriptor when it goes out of scope.
struct CfdCloser {
  int m_nFd = -1;
  ~CfdCloser() {
    if (m_nFd >= 0) close(m_nFd);
  }
};

}  // namespace

int nReadCBFData(const Cstring& rsFilename, void* pvData, Cimage_header* poHeader,
                 size_t nDataBytes) {
  return nReadCBFData(rsFilename, pvData, poHeader, nDataBytes, true);
}

int nReadCBFData(const Cstring& rsFilename, void* pvData, Cimage_header* poHeader,
                 size_t nDataBytes, bool bOwnDecoder) {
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

  // The framing of the binary sections is checked before CBFlib parses the
  // file: a damaged boundary or MIME header can make its parser run through
  // the binary data as text.  Our own reads go through a second descriptor
  // of the same open file, by offset, so the stream CBFlib gets stays at its
  // start.
  CfdCloser oFd;
  oFd.m_nFd = dup(fileno(pFile));
  struct stat oStat;
  if (oFd.m_nFd < 0 || fstat(oFd.m_nFd, &oStat) != 0) {
    std::printf("     Error opening file %s\n", rsFilename.string());
    std::fclose(pFile);
    return 1;
  }
  const long long llFileBytes = static_cast<long long>(oStat.st_size);
  std::vector<tCbfSection> vecSections;
  std::vector<tCbfTextRange> vecCostlyText;
  const eCbfFraming eFraming =
      eCbfCheckFileFraming(oFd.m_nFd, llFileBytes, &vecSections, &vecCostlyText);
  if (eFraming != eCbfFramingGood) {
    std::printf("ERROR in cbfpomrix: %s in file %s!\n", pcCbfFramingText(eFraming),
                rsFilename.string());
    std::fclose(pFile);
    return 1;
  }
  // CBFlib's parser rescans a text field at each of its dashes, so its time
  // grows with the field's length times its dashes: it parses a file with
  // such fields through a stream that shows their dashes as "+", all else
  // as it is.
  CcbfParserStream oParserStream;
  auto fnCbflibStream = [&]() -> FILE* {
    return vecCostlyText.empty() ? std::fopen(rsFilename.string(), "rb")
                                 : oParserStream.pOpen(oFd.m_nFd, vecCostlyText);
  };
  if (!vecCostlyText.empty()) {
    std::fclose(pFile);
    pFile = fnCbflibStream();
    if (pFile == nullptr) {
      std::printf("     Error opening file %s\n", rsFilename.string());
      return 1;
    }
  }
  // A byte-offset section of signed 32-bit integers is decoded here, when
  // it is the one CBFlib reads for the array: CBFlib then only parses the
  // text, and the digest is checked here too.
  const tCbfSection* pLast = nullptr;  // the last section with data
  bool bTryOwn = false;
  size_t nDataSections = 0;
  for (const tCbfSection& r : vecSections) {
    if (!r.bHasData) continue;
    ++nDataSections;
    pLast = &r;
    bTryOwn = bTryOwn || (bOwnDecoder && bDecodedHere(r));
  }
  const tCbfSection* pOnly = nDataSections == 1 ? pLast : nullptr;
  // A single section's digest is computed from here on while CBFlib parses
  // the text and the pixels are decoded.  Declared after the descriptor it
  // reads, so that it is stopped before the descriptor is closed.
  std::unique_ptr<CcbfFileMd5> poDigest;
  const tCbfSection* pDigested = nullptr;
  if (bTryOwn && pOnly != nullptr && !pOnly->sMd5.empty()) {
    poDigest.reset(new CcbfFileMd5(oFd.m_nFd, static_cast<long long>(pOnly->nDataStart),
                                   pOnly->llSize));
    pDigested = pOnly;
  }

  cbf_handle hCBF = nullptr;
  tArrayParams tP;
  int nErr = nOpenArray(pFile, bTryOwn ? MSG_NODIGEST : MSG_DIGEST, &hCBF, &tP);
  if (nErr != 0) return nErr;
  const tCbfSection* pSection = nullptr;
  if (bTryOwn) {
    // The section CBFlib would decode, when it is one of ours and CBFlib
    // reads it as our decoder does.
    tBinaryValue tValue;
    bool bOtherSize = false;
    if (bGetBinaryValue(hCBF, pFile, &tValue))
      pSection = pSectionCbflibReads(tValue, vecSections, &bOtherSize);
    if (bOtherSize) {
      // Then CBFlib's decoder reads other bytes than the section holds, as
      // it does for a section cut short.
      std::printf("ERROR in cbfpomrix: cbf_get_integerarray failure!\n");
      cbf_free_handle(hCBF);
      return 1;
    }
    const bool bAgrees = pSection != nullptr && bDecodedHere(*pSection) &&
                         tP.uiCompression == CBF_BYTE_OFFSET && tP.nElSize == 4 &&
                         tP.nElSigned == 1 && tP.pcByteOrder != nullptr &&
                         std::strcmp(tP.pcByteOrder, "little_endian") == 0 &&
                         pSection->llElements >= 0 &&
                         tP.nElements == static_cast<size_t>(pSection->llElements);
    if (!bAgrees) {
      // CBFlib reads another section, or sees the array otherwise than the
      // section's header says: it reads the file itself, digest check
      // included.
      cbf_free_handle(hCBF);
      hCBF = nullptr;
      pSection = nullptr;
      poDigest.reset();
      pFile = fnCbflibStream();
      if (pFile == nullptr) {
        std::printf("     Error opening file %s\n", rsFilename.string());
        return 1;
      }
      tP = tArrayParams();
      nErr = nOpenArray(pFile, MSG_DIGEST, &hCBF, &tP);
      if (nErr != 0) return nErr;
    } else if (pSection != pDigested) {
      poDigest.reset();
      if (!pSection->sMd5.empty())
        poDigest.reset(new CcbfFileMd5(oFd.m_nFd, static_cast<long long>(pSection->nDataStart),
                                       pSection->llSize));
    }
  }

  int nSize1 = 0, nSize2 = 0;
  int nDimStat = poHeader->nGetDimensions(&nSize1, &nSize2);
  if (nDimStat != 0 || nSize1 <= 0 || nSize2 <= 0 ||
      static_cast<size_t>(nSize1) != tP.nDimFast || static_cast<size_t>(nSize2) != tP.nDimMid) {
    if (pSection && !bSectionDigestGood(poDigest.get(), *pSection)) return nDigestMismatch(hCBF);
    std::printf("ERROR in cbfpomrix: image dimensions do NOT match!\n");
    cbf_free_handle(hCBF);
    return 1;
  }
  const size_t nPixels = static_cast<size_t>(nSize1) * static_cast<size_t>(nSize2);
  // The decoder writes as many elements as the binary section announces,
  // so that count must be the image's pixel count (and the section one
  // frame deep).
  if (tP.nElements != nPixels || tP.nDimSlow > 1) {
    if (pSection && !bSectionDigestGood(poDigest.get(), *pSection)) return nDigestMismatch(hCBF);
    std::printf("ERROR in cbfpomrix: %zu elements in the binary section, %zu pixels expected!\n",
                tP.nElements, nPixels);
    cbf_free_handle(hCBF);
    return 1;
  }

  const bool bAddOne = sGetEnv("DODI_DO_NOT_ADD_1").length() == 0;
  const int32_t nAdd = bAddOne ? 1 : 0;
  std::string sMinMax;  // the smallest and the largest element, as stored
  unsigned short* puiOut = b32 ? nullptr : static_cast<unsigned short*>(pvData);
  if (pSection) {
    // Our decoder writes the pixels' values straight into the caller's
    // buffer, no more than the pixel count.
    bool bReadAll = false;
    size_t nRead = 0;
    int32_t nMin = INT32_MAX;
    int32_t nMax = INT32_MIN;
    if (b32) {
      int32_t* pnOut = static_cast<int32_t*>(pvData);
      auto fnDecode = [&](const uint8_t* pc, size_t n, size_t nAll, tCbfByteOffsetState* pst) {
        return nCbfDecodeByteOffsetCounts(pc, n, nAll, pst, pnOut, nAdd, &nMin, &nMax);
      };
      nRead = nDecodeSectionWith(oFd.m_nFd, *pSection, nPixels, &bReadAll, fnDecode);
    } else {
      tStore16 tStore{puiOut, nAdd};
      nRead = nDecodeSection(oFd.m_nFd, *pSection, nPixels, &bReadAll, tStore);
      nMin = tStore.m_nMin;
      nMax = tStore.m_nMax;
    }
    // A section cut short reads as one whose digest does not match.
    if (!bReadAll || !bSectionDigestGood(poDigest.get(), *pSection)) return nDigestMismatch(hCBF);
    // Fewer or more elements than pixels: CBFlib's decoder, which counts
    // every element of the section, reports the same.
    if (nRead != nPixels) {
      std::printf("ERROR in cbfpomrix: cbf_get_integerarray failure!\n");
      cbf_free_handle(hCBF);
      return 1;
    }
    sMinMax = sMinMaxText(static_cast<int64_t>(nMin), static_cast<int64_t>(nMax));
  } else {
    // CBFlib decodes the elements at the size and signedness the file
    // stores, which it converts to other sizes and signedness only
    // approximately.  It delivers no 3-byte elements: those it widens to
    // 4 bytes of the same signedness, exactly.  Widths that are no whole
    // number of bytes it rounds up, truncating the values: refused.
    tBinaryValue tValue;
    const int nElBits = bGetBinaryValue(hCBF, pFile, &tValue)
                            ? tValue.nElBits
                            : static_cast<int>(std::min<size_t>(tP.nElSize, 1024) * 8);
    if (nElBits != 8 && nElBits != 16 && nElBits != 24 && nElBits != 32 && nElBits != 64) {
      std::printf("ERROR in cbfpomrix: %d-bit elements are not read!\n", nElBits);
      cbf_free_handle(hCBF);
      return 1;
    }
    const size_t nElSize = nElBits == 24 ? 4 : static_cast<size_t>(nElBits / 8);
    const bool bSigned = tP.nElSigned != 0;
    if (nElSize != (tP.nElSize == 3 ? 4 : tP.nElSize)) {
      std::printf("ERROR in cbfpomrix: cbf_get_integerarray failure!\n");
      cbf_free_handle(hCBF);
      return 1;
    }
    // Its nibble-offset decoder fails on 8-byte elements, even on arrays
    // its own writer made, and some of them it crashes on.
    if (nElSize == 8 && (tP.uiCompression & CBF_COMPRESSION_MASK) == CBF_NIBBLE_OFFSET) {
      std::printf("ERROR in cbfpomrix: nibble-offset arrays of 8-byte elements are not read!\n");
      cbf_free_handle(hCBF);
      return 1;
    }
    // On a damaged section its decoder goes on past the count asked for,
    // up to the elements the section's bytes hold (one byte at least each),
    // so the array it writes has room for as many more as the file has
    // bytes.  4-byte elements for 32-bit pixels are decoded straight into
    // the caller's buffer when it has that room; all others into a work
    // array, whose unwritten end is never touched.
    size_t nDecodeBytes = 0;
    if (!bDecodeBytes(nPixels, llFileBytes, nElSize, &nDecodeBytes)) {
      std::printf("ERROR in cbfpomrix: cannot allocate %zu pixels!\n", nPixels);
      cbf_free_handle(hCBF);
      return 1;
    }
    struct CworkArray {
      void* m_pv = nullptr;
      size_t m_nBytes = 0;
      ~CworkArray() { vFreeZeroedBlock(m_pv, m_nBytes); }
    } oWork;
    void* pvValues = pvData;
    if (!b32 || nElSize != sizeof(int32_t) || nDataBytes < nDecodeBytes) {
      try {
        oWork.m_pv = pvAllocZeroedBlock(nDecodeBytes);
        oWork.m_nBytes = nDecodeBytes;
      } catch (const std::bad_alloc&) {
        std::printf("ERROR in cbfpomrix: cannot allocate %zu pixels!\n", nPixels);
        cbf_free_handle(hCBF);
        return 1;
      }
      pvValues = oWork.m_pv;
    }
    size_t nRead = 0;
    nErr = cbf_get_integerarray(hCBF, &tP.nBinaryId, pvValues, nElSize, bSigned ? 1 : 0, nPixels,
                                &nRead);
    if (nErr != 0 || nRead != nPixels) {
      std::printf("ERROR in cbfpomrix: cbf_get_integerarray failure!\n");
      cbf_free_handle(hCBF);
      return nErr != 0 ? nErr : 1;
    }
    // The stored values go to the caller's buffer.
    auto fnStore = [&](auto* ptElements) {
      if (b32)
        sMinMax = sStoreElements(ptElements, static_cast<int32_t*>(pvData), nPixels, nAdd);
      else
        sMinMax = sStoreElements(ptElements, puiOut, nPixels, nAdd);
    };
    switch (nElSize * 2 + (bSigned ? 1 : 0)) {
      case 2: fnStore(static_cast<const uint8_t*>(pvValues)); break;
      case 3: fnStore(static_cast<const int8_t*>(pvValues)); break;
      case 4: fnStore(static_cast<const uint16_t*>(pvValues)); break;
      case 5: fnStore(static_cast<const int16_t*>(pvValues)); break;
      case 8: fnStore(static_cast<const uint32_t*>(pvValues)); break;
      case 9: fnStore(static_cast<const int32_t*>(pvValues)); break;
      case 16: fnStore(static_cast<const uint64_t*>(pvValues)); break;
      default: fnStore(static_cast<const int64_t*>(pvValues)); break;
    }
  }
  nErr = cbf_free_handle(hCBF);
  if (nErr != 0) {
    std::printf("ERROR in cbf_free_handle\n");
    return nErr;
  }

  if (bAddOne && bModuleLayout(nSize1, nSize2)) {
    if (b32)
      vBlankGaps(static_cast<int32_t*>(pvData), nSize1, nSize2);
    else
      vBlankGaps(puiOut, nSize1, nSize2);
  }
  std::printf("INFO: Min, Max pixel values in pseudo-CBF image: %s\n", sMinMax.c_str());
  return 0;
}
