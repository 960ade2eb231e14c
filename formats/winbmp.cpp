// Windows bitmap reader: the header keywords from the file and info headers,
// and the pixels as inverted grey levels, the picture's top row first.
//
// Every header field is decoded from its little-endian bytes at its fixed
// offset, so no structure layout or machine byte order is involved.  The
// palette follows the info header, whose size the file states; the pixel
// array starts at the offset given in the file header.
#include "winbmp.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "dskio.h"
#include "vendorblock.h"

namespace {

const int64_t kFileHeaderSize = 14;
const int64_t kInfoHeaderMin = 40;
// The info header sizes the format defines, from the oldest form (12 bytes)
// to the latest (124 bytes).
const uint32_t kInfoHeaderSmallest = 12;
const uint32_t kInfoHeaderLargest = 124;
// The palette of an 8-bit bitmap: at most this many entries can be indexed.
const int64_t kMaxPalette = 256;

// The detector prefix, created on first use and kept for the process.
const Cstring& sWinBMP() {
  static const Cstring s_sWinBMP("BMP_");
  return s_sWinBMP;
}

uint16_t uiLE16(const unsigned char* pc) { return static_cast<uint16_t>(pc[0] | (pc[1] << 8)); }
uint32_t uiLE32(const unsigned char* pc) {
  return static_cast<uint32_t>(pc[0]) | (static_cast<uint32_t>(pc[1]) << 8) |
         (static_cast<uint32_t>(pc[2]) << 16) | (static_cast<uint32_t>(pc[3]) << 24);
}
int32_t nLE32(const unsigned char* pc) { return static_cast<int32_t>(uiLE32(pc)); }

// The fields of the file header (offsets 0 to 13) and of the info header
// (offsets 14 to 53) that the reader uses.
struct tBitmapHeaders {
  uint32_t uiOffBits = 0;
  uint32_t uiInfoSize = 0;
  int32_t nWidth = 0;
  int32_t nHeight = 0;
  uint16_t uiBitCount = 0;
  uint32_t uiCompression = 0;
  uint32_t uiClrUsed = 0;
};

tBitmapHeaders tDecodeHeaders(const unsigned char* pc) {
  tBitmapHeaders t;
  t.uiOffBits = uiLE32(pc + 10);
  t.uiInfoSize = uiLE32(pc + 14);
  t.nWidth = nLE32(pc + 18);
  t.nHeight = nLE32(pc + 22);
  t.uiBitCount = uiLE16(pc + 28);
  t.uiCompression = uiLE32(pc + 30);
  t.uiClrUsed = uiLE32(pc + 46);
  return t;
}

// Bytes of one row: the pixels rounded up to a multiple of 4.
int64_t llRowBytes(int64_t llWidth, int64_t llBytesPerPixel) {
  return (llWidth * llBytesPerPixel + 3) / 4 * 4;
}

// The rows of a bitmap of the stored height: a positive height stores
// them bottom-up, a negative one top-down, its magnitude the rows.
int64_t llHeightRows(int32_t nHeight) {
  return nHeight < 0 ? -static_cast<int64_t>(nHeight) : static_cast<int64_t>(nHeight);
}

// Palette entries read for an 8-bit bitmap that declares nColors.
int64_t llPaletteEntries(int64_t llColors) {
  if (llColors < 0) return 0;
  return llColors < kMaxPalette ? llColors : kMaxPalette;
}

// Size of the regular file open on the unit, -1 when it is not known.
int64_t llUnitFileSize(const int* pnFile) {
  if (pnFile == nullptr) return -1;
  FILE* pFile = pFdskfile(pnFile);
  if (pFile == nullptr) return -1;
  struct stat oStat;
  if (fstat(fileno(pFile), &oStat) != 0 || !S_ISREG(oStat.st_mode)) return -1;
  return static_cast<int64_t>(oStat.st_size);
}

int nRefuse(const char* pcWhy) {
  std::printf("ERROR in nReadWindowsBMPHeader: %s\n", pcWhy);
  std::fflush(stdout);
  return 1;
}

inline unsigned short uiGrey(unsigned int uiR, unsigned int uiG, unsigned int uiB) {
  return static_cast<unsigned short>(255 - (uiR + uiG + uiB + 2) / 3);
}

int nDataError(int nStat) {
  std::printf("ERROR in nReadWindowsBMP!\n");
  std::fflush(stdout);
  return nStat;
}

// Reads nBytes into pc; 0 or the block layer's status.
int nReadUnit(const int* pnFile, unsigned char* pc, int64_t llBytes) {
  const int64_t kChunk = 1 << 30;
  while (llBytes > 0) {
    int nLen = static_cast<int>(llBytes < kChunk ? llBytes : kChunk);
    int nStat = 0;
    dskbr(pnFile, reinterpret_cast<char*>(pc), &nLen, &nStat);
    if (nStat != 0) return nStat;
    pc += nLen;
    llBytes -= nLen;
  }
  return 0;
}

// Reads and discards nBytes; 0 or the block layer's status.
int nSkipUnit(const int* pnFile, int64_t llBytes) {
  unsigned char acScratch[4096];
  while (llBytes > 0) {
    int64_t llNow = llBytes < static_cast<int64_t>(sizeof(acScratch))
                        ? llBytes
                        : static_cast<int64_t>(sizeof(acScratch));
    int nStat = nReadUnit(pnFile, acScratch, llNow);
    if (nStat != 0) return nStat;
    llBytes -= llNow;
  }
  return 0;
}

}  // namespace

bool bWindowsBMPHeaderLayout(const char* pcBytes, size_t nBytes) {
  if (pcBytes == nullptr || nBytes < static_cast<size_t>(kFileHeaderSize) + 4) return false;
  const unsigned char* pc = reinterpret_cast<const unsigned char*>(pcBytes);
  if (pc[0] != 'B' || pc[1] != 'M') return false;
  const uint32_t uiInfoSize = uiLE32(pc + kFileHeaderSize);
  return uiInfoSize >= kInfoHeaderSmallest && uiInfoSize <= kInfoHeaderLargest;
}

int nReadWindowsBMPHeader(const int* pnFile, const Cstring& rsFilename, char* pcBuffer,
                          Cimage_header* poHeader) {
  if (pcBuffer == nullptr || poHeader == nullptr) return 1;
  const unsigned char* pc = reinterpret_cast<const unsigned char*>(pcBuffer);
  if (pc[0] != 'B' || pc[1] != 'M') return nRefuse("not a Windows bitmap.");
  const tBitmapHeaders t = tDecodeHeaders(pc);

  char acWhy[200];
  if (t.uiInfoSize < kInfoHeaderMin) {
    std::snprintf(acWhy, sizeof(acWhy), "an info header of %u bytes cannot be read.",
                  static_cast<unsigned>(t.uiInfoSize));
    return nRefuse(acWhy);
  }
  if (t.uiBitCount != 8 && t.uiBitCount != 24) {
    std::snprintf(acWhy, sizeof(acWhy),
                  "bitmaps of %u bits per pixel cannot be read, only 8 and 24.",
                  static_cast<unsigned>(t.uiBitCount));
    return nRefuse(acWhy);
  }
  if (t.uiCompression != 0) {
    std::snprintf(acWhy, sizeof(acWhy), "compressed bitmaps (compression %u) cannot be read.",
                  static_cast<unsigned>(t.uiCompression));
    return nRefuse(acWhy);
  }
  // A negative height stores the rows top-down; its magnitude is the
  // height, which the most negative value has none of in 32 bits.
  const int64_t llRows = llHeightRows(t.nHeight);
  if (t.nWidth <= 0 || llRows <= 0 || llRows > INT32_MAX) {
    std::snprintf(acWhy, sizeof(acWhy), "invalid bitmap dimensions %d by %d.",
                  static_cast<int>(t.nWidth), static_cast<int>(t.nHeight));
    return nRefuse(acWhy);
  }

  const int nBytesPerPixel = t.uiBitCount / 8;
  const int64_t llColors =
      t.uiClrUsed != 0 ? static_cast<int64_t>(t.uiClrUsed) : (int64_t{1} << t.uiBitCount);
  // The headers, and for 8 bits the palette, lie before the pixel array.
  int64_t llHeadersEnd = kFileHeaderSize + static_cast<int64_t>(t.uiInfoSize);
  if (nBytesPerPixel == 1) llHeadersEnd += 4 * llPaletteEntries(llColors);
  if (static_cast<int64_t>(t.uiOffBits) < llHeadersEnd) {
    std::snprintf(acWhy, sizeof(acWhy),
                  "the pixel offset %u lies inside the headers or palette (%lld bytes).",
                  static_cast<unsigned>(t.uiOffBits), static_cast<long long>(llHeadersEnd));
    return nRefuse(acWhy);
  }
  // The pixel offset is the length of what precedes the pixels, a header:
  // bounded for every input, as a pipe's size is not known.
  if (static_cast<int64_t>(t.uiOffBits) > Cimage_header::ms_llMaxHeaderBytes) {
    std::snprintf(acWhy, sizeof(acWhy),
                  "the pixel offset %u exceeds the %lld bytes a header may hold.",
                  static_cast<unsigned>(t.uiOffBits), Cimage_header::ms_llMaxHeaderBytes);
    return nRefuse(acWhy);
  }
  // The pixel array's end, when it fits in 63 bits (rows of up to 6 GiB
  // times up to 2^31 rows may not).
  const int64_t llRow = llRowBytes(t.nWidth, nBytesPerPixel);
  if (llRows > (INT64_MAX - static_cast<int64_t>(t.uiOffBits)) / llRow) {
    std::snprintf(acWhy, sizeof(acWhy), "a pixel array of %d by %d does not fit in a file.",
                  static_cast<int>(t.nWidth), static_cast<int>(t.nHeight));
    return nRefuse(acWhy);
  }
  const int64_t llPixelEnd = static_cast<int64_t>(t.uiOffBits) + llRow * llRows;
  const int64_t llFileSize = llUnitFileSize(pnFile);
  if (llFileSize >= 0 && llPixelEnd > llFileSize) {
    std::snprintf(acWhy, sizeof(acWhy), "the file holds %lld bytes, its pixels need %lld.",
                  static_cast<long long>(llFileSize), static_cast<long long>(llPixelEnd));
    return nRefuse(acWhy);
  }

  const Cstring& sP = sWinBMP();
  const int nWidth = t.nWidth;
  const int nHeight = static_cast<int>(llRows);
  const double dPixel = 0.0105;

  tVendorImageKeywords tImage;
  tImage.eFormat = enImage_format_WINBMP;
  tImage.nSize1 = nWidth;
  tImage.nSize2 = nHeight;
  tImage.sDataType = "Compressed";
  tImage.sCompression = "WinBMP";
  tImage.sOrientation = "-X-Y";
  tImage.sByteOrder = "big_endian";
  tImage.lSaturatedValue = 500000;
  nVendorWriteImageKeywords(poHeader, tImage);

  tVendorDetectorKeywords tDetector;
  tDetector.sPrefix = sP;
  tDetector.nSize1 = nWidth;
  tDetector.nSize2 = nHeight;
  tDetector.adPixelSize[0] = dPixel;
  tDetector.adPixelSize[1] = dPixel;
  tDetector.sDescription = "WinBMP conversion";
  tDetector.adGonioValues[5] = 100.0;
  tDetector.adSpatialInfo[0] = nWidth * 0.5;
  tDetector.adSpatialInfo[1] = nHeight * 0.5;
  tDetector.adSpatialInfo[2] = dPixel;
  tDetector.adSpatialInfo[3] = dPixel;
  nVendorWriteDetectorKeywords(poHeader, tDetector);

  tVendorSourceKeywords tSource;
  tSource.dWavelength = 1.54178;
  tSource.nWavelengthDecimals = 6;
  tSource.sPolarz = "0.50 1 0 0";
  nVendorWriteSourceKeywords(poHeader, tSource);

  // A kappa-type head: the middle axis tilted 50 degrees.
  const double dTilt = 50.0 * std::acos(-1.0) / 180.0;
  const double adVectors[9] = {1.0, 0.0, 0.0, -std::cos(dTilt), 0.0, std::sin(dTilt),
                               1.0, 0.0, 0.0};
  tVendorCrystalGonioKeywords tCrystal;
  tCrystal.sNames = "Omega Kappa Phi";
  for (int i = 0; i < 9; ++i) {
    if (i > 0) tCrystal.sVectors += ' ';
    tCrystal.sVectors += Cstring(adVectors[i], 0, 4);
  }
  tCrystal.sDescription = "Single w/2-arc goniometer head";
  nVendorWriteCrystalGonioKeywords(poHeader, tCrystal);

  nVendorWriteRotation(poHeader, 0.0, 1.0, 300.0, 1.0);
  const float afAxis[3] = {1.0f, 0.0f, 0.0f};
  nVendorWriteRotationAxis(poHeader, Cstring("Phi"), afAxis);
  nVendorWriteScanTemplate(poHeader, rsFilename, 3);

  poHeader->nReplaceValue(sP + "DATA_BYTE", nBytesPerPixel);
  poHeader->nReplaceValue(sP + "HEADER_BYTE", static_cast<long>(t.uiOffBits));
  poHeader->nReplaceValue(sP + "COLORS", static_cast<long>(llColors));
  return 0;
}

int nReadWindowsBMPData(const int* pnFile, unsigned short* puiData, Cimage_header* poHeader) {
  if (poHeader == nullptr || puiData == nullptr) return nDataError(1);
  const Cstring& sP = sWinBMP();

  int nWidth = 0, nHeight = 0, nBytesPerPixel = 0;
  long lPixelOffset = 0, lColors = 0;
  int nStat = poHeader->nGetValue(Cstring("SIZE1"), &nWidth);
  if (nStat == 0) nStat = poHeader->nGetValue(Cstring("SIZE2"), &nHeight);
  if (nStat == 0) nStat = poHeader->nGetValue(sP + "DATA_BYTE", &nBytesPerPixel);
  if (nStat == 0) nStat = poHeader->nGetValue(sP + "HEADER_BYTE", &lPixelOffset);
  if (nStat == 0) nStat = poHeader->nGetValue(sP + "COLORS", &lColors);
  if (nStat != 0) return nDataError(nStat);
  const int64_t llRow = llRowBytes(nWidth, nBytesPerPixel);
  if (nWidth <= 0 || nHeight <= 0 || (nBytesPerPixel != 1 && nBytesPerPixel != 3) ||
      lPixelOffset < kFileHeaderSize + kInfoHeaderMin || llRow > (int64_t{1} << 30))
    return nDataError(1);

  // File header, and of the info header its size, width and height: the
  // sign of the height tells the order of the rows.
  unsigned char acHead[kFileHeaderSize + 12];
  nStat = nReadUnit(pnFile, acHead, sizeof(acHead));
  if (nStat != 0) return nDataError(nStat);
  const int64_t llInfoSize = uiLE32(acHead + kFileHeaderSize);
  const bool bTopDown = nLE32(acHead + kFileHeaderSize + 8) < 0;
  int64_t llPos = static_cast<int64_t>(sizeof(acHead));
  const int64_t llPaletteStart = kFileHeaderSize + llInfoSize;

  // Grey level of every 8-bit value; values beyond the palette read 0.
  unsigned short auiGrey[kMaxPalette] = {};
  if (nBytesPerPixel == 1) {
    const int64_t llEntries = llPaletteEntries(lColors);
    if (llInfoSize < kInfoHeaderMin || llPaletteStart + 4 * llEntries > lPixelOffset)
      return nDataError(1);
    nStat = nSkipUnit(pnFile, llPaletteStart - llPos);
    if (nStat != 0) return nDataError(nStat);
    unsigned char acPalette[4 * kMaxPalette];
    nStat = nReadUnit(pnFile, acPalette, 4 * llEntries);
    if (nStat != 0) return nDataError(nStat);
    llPos = llPaletteStart + 4 * llEntries;
    // Entries are blue, green, red, reserved.
    for (int64_t i = 0; i < llEntries; ++i)
      auiGrey[i] = uiGrey(acPalette[4 * i + 2], acPalette[4 * i + 1], acPalette[4 * i]);
  } else if (llInfoSize < kInfoHeaderMin || llPaletteStart > lPixelOffset) {
    return nDataError(1);
  }
  nStat = nSkipUnit(pnFile, lPixelOffset - llPos);
  if (nStat != 0) return nDataError(nStat);

  // The image holds the rows as the picture shows them, the top row
  // first: a bottom-up bitmap's rows are stored from the last one up.
  std::vector<unsigned char> vecRow(static_cast<size_t>(llRow));
  for (int nY = 0; nY < nHeight; ++nY) {
    nStat = nReadUnit(pnFile, vecRow.data(), llRow);
    if (nStat != 0) return nDataError(nStat);
    const int nImageRow = bTopDown ? nY : nHeight - 1 - nY;
    unsigned short* pui = puiData + static_cast<size_t>(nImageRow) * static_cast<size_t>(nWidth);
    const unsigned char* pc = vecRow.data();
    if (nBytesPerPixel == 1) {
      for (int nX = 0; nX < nWidth; ++nX) *pui++ = auiGrey[pc[nX]];
    } else {
      for (int nX = 0; nX < nWidth; ++nX, pc += 3) *pui++ = uiGrey(pc[2], pc[1], pc[0]);
    }
  }
  return 0;
}
