// The keyword block shared by the detector-format header readers.
#include "vendorblock.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "pomrixsys.h"

// Turns the values that a format reader collects in its structures into header keywords, and
// supplies the text, byte order and count conversions that go with them. The writing functions
// store one keyword at a time and add up the failures, so a failed write does not stop the ones
// after it and a result of 0 means that all went in. A null header gives a nonzero result without
// any write. The structures are only read and nothing is kept between calls, so a reader may call
// just the parts it needs.
const char* const g_pcKorvaIgnoreVariable = "POMRIX_KORVA_IGNORE";
// A const pointer at namespace scope would be local to its source file; the extern declarations in
// vendorblock.h, included above, make these names visible to the readers.
const char* const g_pcSiemensIgnoreVariable = "POMRIX_SIEMENS_IGNORE";
const char* const g_pcCBFPomrixIgnoreVariable = "POMRIX_CBFPOMRIX_IGNORE";

// ------------------------------------------------------------------ texts

void vTrimTrailingSpaces(Cstring& rsText) {
  // n ends one past the last character that is not a blank: "AB" with two blanks has length 4, n
  // stops at 2 and the first two characters are kept. The string is assigned only when something
  // is cut.
  int n = rsText.length();
  while (n > 0 && rsText.GetAt(n - 1) == ' ') --n;
  if (n != rsText.length()) rsText = rsText.before(n);
}

// A null field or a width of 0 or less gives an empty string. The trimming comes after the cut at
// the NUL, so blanks in front of the NUL go as well.
Cstring sVendorFieldText(const char* pcField, int nWidth) {
  Cstring s;
  if (pcField && nWidth > 0) s.assign(pcField, nWidth);  // stops at a NUL
  vTrimTrailingSpaces(s);
  return s;
}

void vVendorSetFieldText(char* pcField, int nWidth, const char* pcText) {
  if (!pcField || nWidth <= 0) return;
  // The blanks go in first: they pad a short text, and a null text leaves the field blank.
  std::memset(pcField, ' ', static_cast<size_t>(nWidth));
  if (!pcText) return;
  // The length is bounded by the width, so a longer text is cut and a source without a terminator
  // is not read past the field's width.
  size_t nLen = strnlen(pcText, static_cast<size_t>(nWidth));
  std::memcpy(pcField, pcText, nLen);
}

// ------------------------------------------------------------- byte order

void vVendorSwapWords32(void* pvData, size_t nCount) {
  // Working through a byte pointer puts no alignment demand on pvData. The swap is unconditional,
  // so the caller decides whether the byte order differs; a second call restores the data.
  unsigned char* pc = static_cast<unsigned char*>(pvData);
  for (size_t i = 0; i < nCount; ++i, pc += 4) {
    // Both leading bytes are saved before they are overwritten: 01 02 03 04 becomes 04 03 02 01.
    unsigned char c0 = pc[0], c1 = pc[1];
    pc[0] = pc[3];
    pc[1] = pc[2];
    pc[2] = c1;
    pc[3] = c0;
  }
}

void vVendorSwapWords16(void* pvData, size_t nCount) {
  unsigned char* pc = static_cast<unsigned char*>(pvData);
  for (size_t i = 0; i < nCount; ++i, pc += 2) {
    unsigned char c0 = pc[0];
    pc[0] = pc[1];
    pc[1] = c0;
  }
}

// Swaps the by-value copy, so the caller's variable is untouched: 0x01020304 returns 0x04030201.
int32_t nVendorSwapInt32(int32_t nValue) {
  vVendorSwapWords32(&nValue, 1);
  return nValue;
}

// -------------------------------------------------------- ignore variable

int nVendorApplyIgnore(int nStat, const char* pcIgnoreVariable, const char* pcWarning) {
  // Success returns before the environment is looked at, so the warning can appear only for a real
  // failure.
  if (nStat == 0 || !pcIgnoreVariable) return nStat;
  // Only the length counts, not the content: a variable set to "0" also turns the failure into a
  // warning.
  if (sGetEnv(Cstring(pcIgnoreVariable)).length() == 0) return nStat;
  if (pcWarning) {
    std::fputs(pcWarning, stdout);
    std::fflush(stdout);
  }
  return 0;
}

// ------------------------------------------------------------ folded counts

unsigned short uiVendorFoldCount(double dCount, double dRatio) {
  // The negated test catches NaN, for which every comparison is false; converting NaN to an
  // integer would be undefined.
  if (!(dCount > 0.0)) return 0;  // negative counts and NaN
  if (dCount <= 32767.0) return static_cast<unsigned short>(dCount);
  // Without a usable ratio, NaN included, the word must stay below 32768, since larger words are
  // read back as folded.
  if (!(dRatio > 1.0)) return 32767;
  double dMax = 32767.0 * dRatio;
  if (dCount > dMax) dCount = dMax;
  // With a ratio of 8, 100000 gives 12500 + 32768 = 45268, which unfolds to 100000. A count of
  // 100005 gives the same word: folding loses the remainder of the division.
  double dWord = std::trunc(dCount / dRatio) + 32768.0;
  // The highest count gives 32767 + 32768 = 65535; the limit keeps the value within what the cast
  // can hold.
  if (dWord > 65535.0) dWord = 65535.0;
  return static_cast<unsigned short>(dWord);
}

// The ratio must be the one used for folding, as the word itself does not carry it. Words below
// 32768 ignore it.
double dVendorUnfoldWord(unsigned short uiWord, double dRatio) {
  if (uiWord < 32768) return static_cast<double>(uiWord);
  return static_cast<double>(uiWord - 32768) * dRatio;
}

// ------------------------------------------------------------- the block

Cstring sVendorKeyword(const Cstring& rsPrefix, const char* pcName) {
  return rsPrefix + pcName;
}

namespace {

// Adds the status of one write to a running count of failures.
inline void vAdd(int& nFail, int nStat) {
  // Counts one per failed write instead of summing the statuses, so values of opposite sign cannot
  // cancel out to 0.
  if (nStat != 0) ++nFail;
}

const char* const kTwentyZeros = "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0";

}  // namespace

int nVendorWriteImageKeywords(Cimage_header* poHeader, const tVendorImageKeywords& rtKeys) {
  if (!poHeader) return 1;
  int nFail = 0;
  vAdd(nFail, poHeader->nReplaceValue(Cstring("ORIGINAL_IMAGE_FORMAT"),
                                      Cimage_header::sGetFormatTypeName(rtKeys.eFormat)));
  vAdd(nFail, poHeader->nReplaceValue(Cstring("TYPE"), "mad"));
  vAdd(nFail, poHeader->nReplaceValue(Cstring("DIM"), "2"));
  vAdd(nFail, poHeader->nReplaceValue(Cstring("SIZE1"), rtKeys.nSize1));
  vAdd(nFail, poHeader->nReplaceValue(Cstring("SIZE2"), rtKeys.nSize2));
  vAdd(nFail, poHeader->nReplaceValue(Cstring("Data_type"), rtKeys.sDataType));
  // A keyword skipped here or below is not deleted: a value that the header already holds stays in
  // force.
  if (rtKeys.sCompression.length() > 0)
    vAdd(nFail, poHeader->nReplaceValue(Cstring("COMPRESSION"), rtKeys.sCompression));
  if (rtKeys.sByteOrder.length() > 0)
    vAdd(nFail, poHeader->nReplaceValue(Cstring("BYTE_ORDER"), rtKeys.sByteOrder));
  if (rtKeys.sOrientation.length() > 0)
    vAdd(nFail, poHeader->nReplaceValue(Cstring("VIZIZEVOR_ORIENTATION"), rtKeys.sOrientation));
  if (rtKeys.bWriteSaturation)
    vAdd(nFail, poHeader->nReplaceValue(Cstring("SATURATED_VALUE"), rtKeys.lSaturatedValue));
  return nFail;
}

int nVendorWriteDetectorKeywords(Cimage_header* poHeader, const tVendorDetectorKeywords& rtKeys) {
  if (!poHeader) return 1;
  const Cstring& sP = rtKeys.sPrefix;
  int nFail = 0;
  vAdd(nFail, poHeader->nReplaceValue(Cstring("DETECTOR_NUMBER"), 1));
  vAdd(nFail, poHeader->nReplaceValue(Cstring("DETECTOR_NAMES"), sP));

  int anDim[2] = {rtKeys.nSize1, rtKeys.nSize2};
  vAdd(nFail, poHeader->nReplaceValue(sVendorKeyword(sP, "DETECTOR_DIMENSIONS"), 2, anDim));
  double adSize[2];
  // The first element alone decides, and then both are taken, so a reader that gives a size must
  // set both elements.
  if (rtKeys.adDetectorSize[0] >= 0.0) {
    adSize[0] = rtKeys.adDetectorSize[0];
    adSize[1] = rtKeys.adDetectorSize[1];
  } else {
    // For example, 1000 pixels of 0.0105 mm give 10.5 mm.
    adSize[0] = static_cast<double>(rtKeys.nSize1) * rtKeys.adPixelSize[0];
    adSize[1] = static_cast<double>(rtKeys.nSize2) * rtKeys.adPixelSize[1];
  }
  vAdd(nFail, poHeader->nReplaceValue(sVendorKeyword(sP, "DETECTOR_SIZE"), 2, adSize, 5));
  vAdd(nFail, poHeader->nReplaceValue(sVendorKeyword(sP, "DETECTOR_DESCRIPTION"),
                                      rtKeys.sDescription));
  vAdd(nFail, poHeader->nReplaceValue(sVendorKeyword(sP, "DETECTOR_VECTORS"), "1 0 0 0 1 0"));
  if (rtKeys.bRefineFlags)
    vAdd(nFail, poHeader->nReplaceValue(sVendorKeyword(sP, "DETECTOR_REFINE_FLAGS"),
                                        kTwentyZeros));

  vAdd(nFail, poHeader->nReplaceValue(sVendorKeyword(sP, "GONIO_NUM_VALUES"), 6));
  vAdd(nFail, poHeader->nReplaceValue(sVendorKeyword(sP, "GONIO_UNITS"), "deg deg deg mm mm mm"));
  vAdd(nFail, poHeader->nReplaceValue(sVendorKeyword(sP, "GONIO_NAMES"),
                                      "RotZ RotX/Swing RotY TransX TransY TransZ/Dist"));
  // Six vectors of three numbers, in the order of the names above and the values below. Only the
  // second, the swing axis, depends on the flag, which reverses the sense of a positive swing
  // value.
  vAdd(nFail, poHeader->nReplaceValue(sVendorKeyword(sP, "GONIO_VECTORS"),
                                      rtKeys.bSwingPositive
                                          ? "0 0 1 1 0 0 0 1 0 1 0 0 0 1 0 0 0 -1"
                                          : "0 0 1 -1 0 0 0 1 0 1 0 0 0 1 0 0 0 -1"));
  vAdd(nFail, poHeader->nReplaceValue(sVendorKeyword(sP, "GONIO_VALUES"), 6,
                                      rtKeys.adGonioValues, 3));

  if (rtKeys.bSimpleMask) {
    vAdd(nFail, poHeader->nReplaceValue(sVendorKeyword(sP, "NONUNF_TYPE"), "Simple_mask"));
    // The text is stored literally; nothing is substituted here.
    vAdd(nFail, poHeader->nReplaceValue(sVendorKeyword(sP, "NONUNF_INFO"), "$(FirstScanImage)"));
  } else {
    vAdd(nFail, poHeader->nReplaceValue(sVendorKeyword(sP, "NONUNF_TYPE"), "None"));
  }

  vAdd(nFail, poHeader->nReplaceValue(sVendorKeyword(sP, "SPATIAL_DISTORTION_TYPE"),
                                      rtKeys.sSpatialType));
  vAdd(nFail, poHeader->nReplaceValue(sVendorKeyword(sP, "SPATIAL_DISTORTION_INFO"), 4,
                                      rtKeys.adSpatialInfo, rtKeys.nSpatialDecimals));
  vAdd(nFail, poHeader->nReplaceValue(sVendorKeyword(sP, "SPATIAL_DISTORTION_VECTORS"),
                                      rtKeys.sSpatialVectors));
  return nFail;
}

int nVendorWriteSourceConstants(Cimage_header* poHeader, bool bRefineFlags) {
  if (!poHeader) return 1;
  int nFail = 0;
  vAdd(nFail, poHeader->nReplaceValue(Cstring("SOURCE_SPECTRAL_DISPERSION"), "0.0002 0.0002"));
  vAdd(nFail, poHeader->nReplaceValue(Cstring("SOURCE_CROSSFIRE"), "0.0002 0.0002 0.0 0.0"));
  vAdd(nFail, poHeader->nReplaceValue(Cstring("SOURCE_SIZE"), "0.0 0.0 0.0 0.0"));
  vAdd(nFail, poHeader->nReplaceValue(Cstring("SOURCE_VECTORS"), "0 0 1 0 1 0 1 0 0"));
  vAdd(nFail, poHeader->nReplaceValue(Cstring("SOURCE_VALUES"), "0 0"));
  if (bRefineFlags)
    vAdd(nFail, poHeader->nReplaceValue(Cstring("SOURCE_REFINE_FLAGS"), kTwentyZeros));
  return nFail;
}

int nVendorWriteSourceKeywords(Cimage_header* poHeader, const tVendorSourceKeywords& rtKeys) {
  if (!poHeader) return 1;
  int nFail = 0;
  // The count shares the array with the wavelength, so both are written with the same number of
  // decimals.
  double adWave[2] = {1.0, rtKeys.dWavelength};
  vAdd(nFail, poHeader->nReplaceValue(Cstring("SOURCE_WAVELENGTH"), 2, adWave,
                                      rtKeys.nWavelengthDecimals));
  if (rtKeys.sPolarz.length() > 0)
    vAdd(nFail, poHeader->nReplaceValue(Cstring("SOURCE_POLARZ"), rtKeys.sPolarz));
  // The result is already a count of failures, so it is added directly; vAdd would reduce several
  // failures to one.
  nFail += nVendorWriteSourceConstants(poHeader, rtKeys.bRefineFlags);
  return nFail;
}

int nVendorWriteCrystalGonioKeywords(Cimage_header* poHeader,
                                     const tVendorCrystalGonioKeywords& rtKeys) {
  if (!poHeader) return 1;
  // The count is limited to 0 to 10 because adValues has ten elements and is read up to nNum. The
  // names and vectors are written as given, so the reader must keep them in step with the count.
  int nNum = rtKeys.nNumValues;
  if (nNum < 0) nNum = 0;
  if (nNum > 10) nNum = 10;
  int nFail = 0;
  vAdd(nFail, poHeader->nReplaceValue(Cstring("CRYSTAL_GONIO_NUM_VALUES"), nNum));
  vAdd(nFail, poHeader->nReplaceValue(Cstring("CRYSTAL_GONIO_NAMES"), rtKeys.sNames));
  Cstring sUnits;
  // Three axes give "deg deg deg", with no blank at either end; no axes give an empty text.
  for (int i = 0; i < nNum; ++i) {
    if (i > 0) sUnits += ' ';
    sUnits += "deg";
  }
  vAdd(nFail, poHeader->nReplaceValue(Cstring("CRYSTAL_GONIO_UNITS"), sUnits));
  vAdd(nFail, poHeader->nReplaceValue(Cstring("CRYSTAL_GONIO_VECTORS"), rtKeys.sVectors));
  vAdd(nFail, poHeader->nReplaceValue(Cstring("CRYSTAL_GONIO_VALUES"), nNum, rtKeys.adValues, 3));
  vAdd(nFail, poHeader->nReplaceValue(Cstring("CRYSTAL_GONIO_DESCRIPTION"), rtKeys.sDescription));
  return nFail;
}

int nVendorWriteRotation(Cimage_header* poHeader, double dStart, double dEnd, double dTime,
                         double dOscillations) {
  if (!poHeader) return 1;
  // The increment is a plain difference without wrapping at 360: 350 to 10 gives -340. A start of
  // 0, end of 1, time of 300 and one oscillation give 0 1 1 300 1 and five zeros.
  double adRot[10] = {dStart, dEnd, dEnd - dStart, dTime, dOscillations, 0, 0, 0, 0, 0};
  int nFail = 0;
  vAdd(nFail, poHeader->nReplaceValue(Cstring("ROTATION"), 10, adRot, 3));
  vAdd(nFail, poHeader->nReplaceValue(Cstring("SCAN_ROTATION"), 10, adRot, 3));
  return nFail;
}

int nVendorWriteRotationAxisName(Cimage_header* poHeader, const Cstring& rsAxisName) {
  if (!poHeader) return 1;
  int nFail = 0;
  vAdd(nFail, poHeader->nReplaceValue(Cstring("ROTATION_AXIS_NAME"), rsAxisName));
  vAdd(nFail, poHeader->nReplaceValue(Cstring("SCAN_ROTATION_AXIS_NAME"), rsAxisName));
  return nFail;
}

// The array parameter is really a pointer, so the caller must supply three readable floats.
int nVendorWriteRotationVector(Cimage_header* poHeader, const float afVector[3]) {
  if (!poHeader) return 1;
  int nFail = 0;
  vAdd(nFail, poHeader->nReplaceValue(Cstring("ROTATION_VECTOR"), 3, afVector, 4));
  vAdd(nFail, poHeader->nReplaceValue(Cstring("SCAN_ROTATION_VECTOR"), 3, afVector, 4));
  return nFail;
}

int nVendorWriteRotationAxis(Cimage_header* poHeader, const Cstring& rsAxisName,
                             const float afVector[3]) {
  // The two calls write different keywords, so their order of evaluation does not matter. With a
  // null header each returns 1 and the sum is 2.
  return nVendorWriteRotationAxisName(poHeader, rsAxisName) +
         nVendorWriteRotationVector(poHeader, afVector);
}

int nVendorWriteScanKeywords(Cimage_header* poHeader, const Cstring& rsTemplate, int nSeqNum) {
  if (!poHeader) return 1;
  int anSeq[3] = {nSeqNum, 1, 0};
  int nFail = 0;
  vAdd(nFail, poHeader->nReplaceValue(Cstring("SCAN_TEMPLATE"), rsTemplate));
  vAdd(nFail, poHeader->nReplaceValue(Cstring("SCAN_SEQ_INFO"), 3, anSeq));
  return nFail;
}

int nVendorWriteScanTemplate(Cimage_header* poHeader, const Cstring& rsFilename, int nPlaces,
                             int* pnSeqNum) {
  int nSeq = 0;
  Cstring sTemplate = sBuildScanTemplate(rsFilename, nPlaces, &nSeq);
  // The number is handed out before the header is checked, so the caller receives it even when the
  // keywords cannot be written.
  if (pnSeqNum) *pnSeqNum = nSeq;
  return nVendorWriteScanKeywords(poHeader, sTemplate, nSeq);
}
