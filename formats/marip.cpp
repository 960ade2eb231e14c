// MAR imaging-plate header reader: the packed "1234" block, the MAR300
// binary header and the keyword text header, and the overflow list.

#include "marip.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dskio.h"
#include "pomrixsys.h"
#include "vendorblock.h"

namespace {

const char* const kPrefix = "MARIP_";

const int kBlockSize = 512;
const int kAreaSize = 4096;       // header area of the usual form
const int kShortAreaSize = 4000;  // header area when the block holds "MAR" at byte 124
const int kTextStart = 128;       // the keyword text follows the integer block
const int kNumInts = 32;
const char* const kSeparators = " \n";

// Positions of the integer header block.
enum {
  kPosPacked = 0,
  kPosSize = 1,
  kPosHigh = 2,
  kPosPixel1 = 6,
  kPosPixel2 = 7,
  kPosDistance = 8,
  kPosWavelength = 9,
  kPosPhiStart = 10,
  kPosPhiEnd = 11,
  kPosOmega = 12,
  kPosChi = 14,
  kPosTwoTheta = 15,
  kPosTime = 29,
  kPosBeam1 = 30,
  kPosBeam2 = 31
};

// trunc(d) as an int; values beyond the int range are clamped, NaN gives 0.
int nTrunc(double d) {
  if (!(d == d)) return 0;
  if (d >= 2147483647.0) return INT_MAX;
  if (d <= -2147483648.0) return INT_MIN;
  return static_cast<int>(d);
}

// A word read as a number: its leading number, 0 when it has none (or the
// number is not finite).
double dWordNumber(const Cstring& rsWord) {
  const char* pc = rsWord.string();
  char* pcEnd = nullptr;
  double d = std::strtod(pc, &pcEnd);
  if (pcEnd == pc || !std::isfinite(d)) return 0.0;
  return d;
}

// A word read as an integer: its leading integer, 0 when it has none,
// clamped to the int range.
int nWordInteger(const Cstring& rsWord) {
  const char* pc = rsWord.string();
  char* pcEnd = nullptr;
  long long ll = std::strtoll(pc, &pcEnd, 10);
  if (pcEnd == pc) return 0;
  if (ll > INT_MAX) return INT_MAX;
  if (ll < INT_MIN) return INT_MIN;
  return static_cast<int>(ll);
}

// The words that follow the first occurrence of pcKeyword anywhere in the
// text (at most nMax of them); their number.
int nWordsAfter(const Cstring& rsText, const char* pcKeyword, Cstring* psWords, int nMax) {
  if (rsText.find(pcKeyword) < 0) return 0;
  return split(rsText.right(pcKeyword), psWords, nMax, kSeparators);
}

void vAppendNumber(std::string& s, long long ll) {
  char ac[24];
  char* pc = ac;
  if (!s.empty()) *pc++ = ' ';
  const std::to_chars_result t = std::to_chars(pc, ac + sizeof(ac), ll);
  s.append(ac, static_cast<size_t>(t.ptr - ac));
}

// Entries of the overflow list read at a time.
const int kOverflowPiece = 8192;
// Most entries of an overflow list: the text of each list (at most 12
// characters an entry) must fit in a keyword's value.  Fifteen times the
// pixels of the largest plate (3450 x 3450).
const int kMaxOverflowEntries = INT_MAX / 12;

// Reads the nOverflow entries of the overflow list from the unit in pieces,
// each one straight into its two integers, appended to the offset list
// (counted from 0) and the value list as they come.  *pnEntries gets the
// number of whole entries read.  0, or the block layer's status of the
// read of the first entry that could not be read whole (as reading the
// entries one by one gives it).  Time and memory are linear in the
// entries the file actually holds.
int nReadOverflowList(const int* pnFile, int nOverflow, bool bSwapped, int* pnEntries,
                      std::string* psOffsets, std::string* psValues) {
  *pnEntries = 0;
  if (pnFile == nullptr) return -1;
  std::vector<int32_t> vecPiece;
  while (*pnEntries < nOverflow) {
    const int nWant = std::min(nOverflow - *pnEntries, kOverflowPiece);
    vecPiece.resize(2 * static_cast<size_t>(nWant));
    int nCount = nWant * 8;
    int nStat = 0;
    dskbr(pnFile, reinterpret_cast<char*>(vecPiece.data()), &nCount, &nStat);
    const int nWhole = nStat == 0 ? nWant : (nStat > 0 ? nStat / 8 : 0);
    if (bSwapped) vVendorSwapWords32(vecPiece.data(), 2 * nWhole);
    for (int i = 0; i < nWhole; ++i) {
      vAppendNumber(*psOffsets, static_cast<long long>(vecPiece[2 * i]) - 1);
      vAppendNumber(*psValues, vecPiece[2 * i + 1]);
    }
    *pnEntries += nWhole;
    if (nStat != 0) {
      const int nPart = nStat > 0 ? nStat % 8 : 0;
      return nPart > 0 ? nPart : -1;
    }
  }
  return 0;
}

// Stores a list as the keyword's value with one copy of its text (the
// general replace would copy it three times), and releases the list.
void vStoreList(Cimage_header* poHeader, const char* pcKeyword, std::string* psList) {
  const Cstring sKeyword(pcKeyword);
  poHeader->nDelete(sKeyword);
  poHeader->m_oKeywords[sKeyword].assign(psList->data(), static_cast<int>(psList->size()));
  std::string().swap(*psList);
}

// The first integer of the header area read in the file's byte order: the
// packed form's 1234 or a MAR300 image size.
bool bFirstIntegerInOrder(int32_t n) { return n >= 1200 && n <= 3450; }

}  // namespace

bool bMARIPHeaderLayout(const char* pcBytes, size_t nBytes) {
  if (pcBytes == nullptr || nBytes < sizeof(int32_t)) return false;
  int32_t nFirst = 0;
  std::memcpy(&nFirst, pcBytes, sizeof(nFirst));
  if (bFirstIntegerInOrder(nFirst) || bFirstIntegerInOrder(nVendorSwapInt32(nFirst))) return true;
  // The keyword form: its text, from byte 128 to the first NUL byte of the
  // header area, names the format.
  const bool bShortForm = nBytes >= 127 && std::memcmp(pcBytes + 124, "MAR", 3) == 0;
  const size_t nArea = static_cast<size_t>(bShortForm ? kShortAreaSize : kAreaSize);
  if (nBytes > nArea) nBytes = nArea;
  if (nBytes <= static_cast<size_t>(kTextStart)) return false;
  const char* pcText = pcBytes + kTextStart;
  const std::string sText(pcText, strnlen(pcText, nBytes - kTextStart));
  return sText.find("FORMAT") != std::string::npos;
}

int nReadMARIPHeader(const int* pnFile, long lFileSize, const Cstring& rsFilename,
                     char* pcBuffer, Cimage_header* poHeader) {
  if (poHeader == nullptr) return -1;

  // 1. The header area, zeroed first so that what a short read leaves out
  //    is not taken from stale memory, and terminated for the text.
  bool bShortForm = pcBuffer != nullptr && std::memcmp(pcBuffer + 124, "MAR", 3) == 0;
  int nArea = bShortForm ? kShortAreaSize : kAreaSize;
  char acArea[kAreaSize + 1];
  std::memset(acArea, 0, sizeof(acArea));
  int nHave = 0;
  if (pcBuffer != nullptr) {
    std::memcpy(acArea, pcBuffer, kBlockSize);
    nHave = kBlockSize;
  }
  if (pnFile != nullptr) {
    int nCount = nArea - nHave;
    int nStat = 0;
    dskbr(pnFile, acArea + nHave, &nCount, &nStat);
  }
  Cstring sText(acArea + kTextStart);

  // 2. Byte order from the first integer.
  int32_t anPos[kNumInts];
  std::memcpy(anPos, acArea, sizeof(anPos));
  bool bSwapped = !bFirstIntegerInOrder(anPos[0]);
  if (bSwapped) vVendorSwapWords32(anPos, kNumInts);

  Cstring asWords[4];
  Cstring sCompression;
  bool bSwappedRaw = false;  // a swapped MAR300 file whose pixels are stored as they are

  // 3. The form.
  if (anPos[kPosPacked] == 1234) {
    // Packed images: the block as read.  Images with this block are always
    // packed, whether or not the text names the format.
    sCompression = "PCK";
  } else if (sText.find("FORMAT") < 0) {
    // 4. MAR300 binary header.
    MAR300_HEADER oMar;
    std::memcpy(&oMar, acArea, sizeof(oMar));
    if (bSwapped) vVendorSwapWords32(&oMar, 25);  // ten integers and fifteen floats
    anPos[kPosHigh] = oMar.high_pixels;
    anPos[kPosSize] = oMar.pixels_x;
    if (oMar.pixels_x != oMar.pixels_y) std::printf("WARNING MARIP image is NOT square!\n");
    anPos[kPosPixel1] = 150;
    anPos[kPosPixel2] = 150;
    anPos[kPosTwoTheta] = 0;
    anPos[kPosDistance] = nTrunc(1000.0 * static_cast<double>(oMar.distance));
    anPos[kPosWavelength] = nTrunc(1000000.0 * static_cast<double>(oMar.lambda));
    long long llUnpacked = static_cast<long long>(oMar.lrecl) +
                           2LL * static_cast<long long>(oMar.pixels_x) * oMar.pixels_y;
    if (static_cast<long long>(lFileSize) < llUnpacked)
      sCompression = "PCK";
    else
      bSwappedRaw = bSwapped;
    double dOmega = oMar.omega;
    anPos[kPosOmega] = (dOmega == 0.0 || dOmega >= 1000.0) ? nTrunc(dOmega)
                                                            : nTrunc(1000.0 * dOmega);
    anPos[kPosChi] = 0;
    anPos[kPosPhiStart] = nTrunc(1000.0 * static_cast<double>(oMar.phi_start));
    anPos[kPosPhiEnd] = nTrunc(1000.0 * static_cast<double>(oMar.phi_end));
    anPos[kPosBeam1] = nTrunc(static_cast<double>(oMar.centre_x) / 0.15 * 100.0 + 0.5);
    anPos[kPosBeam2] = nTrunc(static_cast<double>(oMar.centre_y) / 0.15 * 100.0 + 0.5);
    anPos[kPosTime] = nTrunc(1000.0 * static_cast<double>(oMar.exptime_sec));
  } else {
    // 5. Keyword text header.
    anPos[kPosSize] = nWordsAfter(sText, "FORMAT", asWords, 1) > 0 ? nWordInteger(asWords[0]) : 2000;
    anPos[kPosHigh] = nWordsAfter(sText, "HIGH", asWords, 1) > 0 ? nWordInteger(asWords[0]) : 0;
    if (nWordsAfter(sText, "LENGTH", asWords, 1) > 0) anPos[kPosPixel1] = nWordInteger(asWords[0]);
    if (nWordsAfter(sText, "HEIGHT", asWords, 1) > 0) anPos[kPosPixel2] = nWordInteger(asWords[0]);
    if (nWordsAfter(sText, "TWOTHETA", asWords, 1) > 0)
      anPos[kPosTwoTheta] = nTrunc(1000.0 * dWordNumber(asWords[0]));
    if (nWordsAfter(sText, "DISTANCE", asWords, 1) > 0)
      anPos[kPosDistance] = nTrunc(1000.0 * dWordNumber(asWords[0]));
    if (nWordsAfter(sText, "CHI", asWords, 1) > 0)
      anPos[kPosChi] = nTrunc(1000.0 * dWordNumber(asWords[0]));
    if (nWordsAfter(sText, "OMEGA", asWords, 2) >= 2)
      anPos[kPosOmega] = nTrunc(1000.0 * dWordNumber(asWords[1]));
    int nPhi = nWordsAfter(sText, "PHI", asWords, 3);
    if (nPhi >= 2) {
      anPos[kPosPhiStart] = nTrunc(1000.0 * dWordNumber(asWords[1]));
      anPos[kPosPhiEnd] = nPhi >= 3 ? nTrunc(1000.0 * dWordNumber(asWords[2])) : 0;
    }
    anPos[kPosTime] = 0;
    anPos[kPosBeam1] = 0;
    anPos[kPosBeam2] = 0;
  }

  int nSize = anPos[kPosSize];

  // 13. The format named in the text.
  if (nWordsAfter(sText, "FORMAT", asWords, 3) >= 3) {
    poHeader->nReplaceValue(sVendorKeyword(kPrefix, "FORMAT"), asWords[1]);
    if (asWords[1] == "PCK") sCompression = "PCK";
  }

  // 6 and 11. Image keywords.
  tVendorImageKeywords tImage;
  tImage.eFormat = enImage_format_MAR_IP;
  tImage.nSize1 = nSize;
  tImage.nSize2 = nSize;
  tImage.sDataType = "unsigned short int";
  tImage.sCompression = sCompression;
  if (bSwappedRaw)
    tImage.sByteOrder = nGetByteOrderCPU() == eCPU_big_endian ? "little_endian" : "big_endian";
  else
    tImage.sByteOrder = sGetByteOrderCPU();
  tImage.sOrientation = bShortForm ? "-Y-X" : "-X+Y";
  tImage.bWriteSaturation = true;
  tImage.lSaturatedValue = 65535;
  nVendorWriteImageKeywords(poHeader, tImage);

  // 7 to 10. Detector.
  tVendorDetectorKeywords tDet;
  tDet.sPrefix = kPrefix;
  tDet.nSize1 = nSize;
  tDet.nSize2 = nSize;
  tDet.adPixelSize[0] = anPos[kPosPixel1] * 0.001;
  tDet.adPixelSize[1] = anPos[kPosPixel2] * 0.001;
  tDet.adDetectorSize[0] = static_cast<double>(anPos[kPosPixel1]) * nSize * 0.001;
  tDet.adDetectorSize[1] = static_cast<double>(anPos[kPosPixel2]) * nSize * 0.001;
  tDet.sDescription = "MARIP conversion";
  tDet.bSwingPositive = true;

  double dDistance = nWordsAfter(sText, "DISTANCE", asWords, 1) > 0
                         ? dWordNumber(asWords[0])
                         : anPos[kPosDistance] * 0.001;
  if (dDistance <= 0.0) dDistance = 100.0;
  tDet.adGonioValues[0] = 0.0;
  tDet.adGonioValues[1] = anPos[kPosTwoTheta] * 0.001;
  tDet.adGonioValues[2] = 0.0;
  tDet.adGonioValues[3] = 0.0;
  tDet.adGonioValues[4] = 0.0;
  tDet.adGonioValues[5] = dDistance;
  tDet.bSimpleMask = true;
  tDet.sSpatialType = "Simple_spatial";

  double dBeam1, dBeam2;
  if (nWordsAfter(sText, "CENTER", asWords, 4) >= 4) {
    dBeam1 = dWordNumber(asWords[1]);
    dBeam2 = dWordNumber(asWords[3]);
  } else if (anPos[kPosBeam1] > 0) {
    dBeam1 = anPos[kPosBeam1] * 0.01;
    dBeam2 = anPos[kPosBeam2] * 0.01;
  } else {
    dBeam1 = 0.5 * nSize;
    dBeam2 = 0.5 * nSize;
  }
  tDet.adSpatialInfo[0] = dBeam1;
  tDet.adSpatialInfo[1] = dBeam2;
  tDet.adSpatialInfo[2] = anPos[kPosPixel1] * 0.001;
  tDet.adSpatialInfo[3] = anPos[kPosPixel2] * 0.001;
  tDet.nSpatialDecimals = 5;
  tDet.sSpatialVectors = bShortForm ? "0 1 1 0" : "1 0 0 -1";
  nVendorWriteDetectorKeywords(poHeader, tDet);

  // 12 and 14. Source.
  tVendorSourceKeywords tSource;
  double dWavelength = nWordsAfter(sText, "WAVELENGTH", asWords, 1) > 0
                           ? dWordNumber(asWords[0])
                           : anPos[kPosWavelength] * 0.000001;
  if (dWavelength <= 0.0) dWavelength = 1.0;
  tSource.dWavelength = dWavelength;
  tSource.nWavelengthDecimals = 4;
  tSource.bRefineFlags = false;
  nVendorWriteSourceKeywords(poHeader, tSource);
  double dPolar = nWordsAfter(sText, "POLAR", asWords, 1) > 0 ? dWordNumber(asWords[0]) : 1.0;
  if (dPolar <= 0.0) dPolar = 0.5;
  double adPolarz[4] = {dPolar, 0.0, 1.0, 0.0};
  poHeader->nReplaceValue(Cstring("SOURCE_POLARZ"), 4, adPolarz, 5);

  // 15. Crystal goniometer.
  tVendorCrystalGonioKeywords tCrystal;
  tCrystal.nNumValues = 3;
  tCrystal.sNames = "Omega LgArc SmArc";
  tCrystal.sVectors = "1 0 0 0 0 1 0 1 0";
  tCrystal.adValues[0] = anPos[kPosOmega] * 0.001;
  tCrystal.adValues[1] = anPos[kPosChi] * 0.001;
  tCrystal.adValues[2] = 0.0;
  tCrystal.sDescription = "Single w/2-arc goniometer head";
  nVendorWriteCrystalGonioKeywords(poHeader, tCrystal);

  // 16. Scan template.
  int nSeqNum = 0;
  nVendorWriteScanTemplate(poHeader, rsFilename, 4, &nSeqNum);

  // 17. Rotation.  A range that crosses 0/360 is unwrapped the short way
  //     round, whichever way it was written: early images of a scan move
  //     the larger end down, later ones the smaller end up.
  double dStart = anPos[kPosPhiStart] * 0.001;
  double dEnd = anPos[kPosPhiEnd] * 0.001;
  double dWidth = dEnd - dStart;
  if (dWidth > 180.0 || dWidth < -180.0) {
    std::printf("WARNING, inconsistence rotation start and end adjusted, likely cause:\n");
    std::printf("    crosses from less than 360 to more than 0 degrees.\n");
    std::printf("\n");
    if (dWidth < 0.0) {
      if (nSeqNum <= 4)
        dStart -= 360.0;
      else
        dEnd += 360.0;
    } else {
      if (nSeqNum <= 4)
        dEnd -= 360.0;
      else
        dStart += 360.0;
    }
  }
  double dTime;
  if (nWordsAfter(sText, "TIME", asWords, 1) > 0)
    dTime = dWordNumber(asWords[0]);
  else if (anPos[kPosTime] > 0)
    dTime = anPos[kPosTime] * 0.001;
  else
    dTime = 20.0;
  nVendorWriteRotation(poHeader, dStart, dEnd, dTime, 1.0);

  // 18. Rotation axis.
  const float afAxis[3] = {1.0f, 0.0f, 0.0f};
  nVendorWriteRotationAxis(poHeader, Cstring("Omega"), afAxis);

  // 19 and 20. Overflow list: pairs of 32-bit offset (from 1) and value.
  int nOverflow = anPos[kPosHigh];
  poHeader->nReplaceValue(Cstring("OVERFLOW_COUNT"), nOverflow);
  int nStat = 0;
  if (nOverflow > 0) {
    // Each entry names a pixel of its own: a list of more entries than the
    // image has pixels is damaged, and is refused before it is read; so is
    // one whose text a keyword cannot hold.
    const long long llPixels = nSize > 0 ? static_cast<long long>(nSize) * nSize : 0;
    if (nOverflow > llPixels) {
      std::printf("ERROR in nReadMARIPHeader: overflow list of %d entries for an image of %lld"
                  " pixels is damaged!\n",
                  nOverflow, llPixels);
      return -1;
    }
    if (nOverflow > kMaxOverflowEntries) {
      std::printf("ERROR in nReadMARIPHeader: overflow list of %d entries exceeds the %d a"
                  " header keyword holds!\n",
                  nOverflow, kMaxOverflowEntries);
      return -1;
    }
    int nEntries = 0;
    std::string sOffsets, sValues;
    nStat = nReadOverflowList(pnFile, nOverflow, bSwapped, &nEntries, &sOffsets, &sValues);
    if (nStat != 0)
      std::printf("ERROR in nReadMARIPHeader: overflow list ends after %d of %d entries!\n",
                  nEntries, nOverflow);
    vStoreList(poHeader, "OVERFLOW_OFFSET", &sOffsets);
    vStoreList(poHeader, "OVERFLOW_VALUES", &sValues);
    if (nStat == 0) {
      // The entries that pad the list are skipped; they hold no data, so a
      // file that ends among them is not a failed read.
      int nPad = 8 - nOverflow % 8;
      for (int i = 0; i < nPad; ++i) {
        int32_t anEntry[2];
        int nCount = static_cast<int>(sizeof(anEntry));
        int nPadStat = 0;
        dskbr(pnFile, reinterpret_cast<char*>(anEntry), &nCount, &nPadStat);
        if (nPadStat != 0) break;
      }
    }
  }
  return nStat;
}
