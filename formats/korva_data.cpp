// KORVA pixel records: the pixel reader, the header builder and the writer.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Cimage.h"
#include "dskio.h"
#include "korva.h"
#include "pomrixsys.h"

namespace {

const char* const kDataWarning = "Warning in korva, error reading file, but ignored!\n";

// Largest record length the builder takes from a keyword: a line of the
// widest image the format allows plus generous padding.
const int kMaxRecordLength = 1 << 24;

// Reads nBytes (64-bit) into pcData in chunks; 0 or the failed read's status.
// *pllGot (when given) gets the number of bytes read.
int nReadBytes(const int* pnFile, char* pcData, long long llBytes, long long* pllGot = nullptr) {
  const long long kChunk = 1LL << 26;
  long long llGot = 0;
  int nStat = 0;
  while (llBytes > 0) {
    int nLen = static_cast<int>(llBytes < kChunk ? llBytes : kChunk);
    dskbr(pnFile, pcData, &nLen, &nStat);
    if (nStat != 0) {
      if (nStat > 0) llGot += nStat;  // a short read tells how much it read
      break;
    }
    pcData += nLen;
    llBytes -= nLen;
    llGot += nLen;
  }
  if (pllGot) *pllGot = llGot;
  return nStat;
}

// Reads and discards nBytes; 0 or the failed read's status.
int nDiscardBytes(const int* pnFile, long long llBytes, std::vector<char>& vecScratch) {
  if (llBytes <= 0) return 0;
  if (vecScratch.empty()) vecScratch.resize(65536);
  while (llBytes > 0) {
    long long llChunk = static_cast<long long>(vecScratch.size());
    int nLen = static_cast<int>(llBytes < llChunk ? llBytes : llChunk);
    int nStat = 0;
    dskbr(pnFile, vecScratch.data(), &nLen, &nStat);
    if (nStat != 0) return nStat;
    llBytes -= nLen;
  }
  return 0;
}

// Writes nBytes in chunks; 0 or the failed write's status.
int nWriteBytes(const int* pnFile, const char* pcData, long long llBytes) {
  const long long kChunk = 1LL << 26;
  while (llBytes > 0) {
    int nLen = static_cast<int>(llBytes < kChunk ? llBytes : kChunk);
    int nStat = 0;
    dskbw(pnFile, pcData, &nLen, &nStat);
    if (nStat != 0) return nStat;
    pcData += nLen;
    llBytes -= nLen;
  }
  return 0;
}

// Writes nBytes of zero padding; 0 or the failed write's status.
int nWritePadding(const int* pnFile, long long llBytes, std::vector<char>& vecZeros) {
  if (llBytes <= 0) return 0;
  if (vecZeros.empty()) vecZeros.assign(65536, 0);
  while (llBytes > 0) {
    long long llChunk = static_cast<long long>(vecZeros.size());
    int nLen = static_cast<int>(llBytes < llChunk ? llBytes : llChunk);
    int nStat = 0;
    dskbw(pnFile, vecZeros.data(), &nLen, &nStat);
    if (nStat != 0) return nStat;
    llBytes -= nLen;
  }
  return 0;
}

// Shifts the chosen rows d pixels to the left, each taking its last d pixels
// from the following line; pixels that would come from beyond the buffer
// become 0.
void vDejitter(unsigned short* puiData, int nSize1, int nSize2, long long llShift) {
  if (llShift == 0 || nSize1 <= 0 || nSize2 <= 0) return;
  int nFirstRow = 0;
  if (llShift < 0) {
    llShift = -llShift;
    nFirstRow = 1;
  }
  const long long llTotal = static_cast<long long>(nSize1) * nSize2;
  for (int nRow = nFirstRow; nRow < nSize2; nRow += 2) {
    const long long llStart = static_cast<long long>(nRow) * nSize1;
    for (int x = 0; x < nSize1; ++x) {
      long long llFrom = llStart + x + llShift;
      puiData[llStart + x] = (llFrom < llTotal) ? puiData[llFrom] : 0;
    }
  }
}

inline void vSetText(char* pc, int nWidth, const char* pcText) {
  vVendorSetFieldText(pc, nWidth, pcText);
}

// Reads the first nCount blank-separated values of a keyword into pfOut, but
// only when all of them are numbers: a keyword that names a table (an
// interpolated distortion's "SPATIAL_DISTORTION_INFO", for instance) or
// holds too few values counts as absent and pfOut is left untouched.
bool bGetNumbers(Cimage_header& roHeader, const Cstring& rsKey, int nCount, float* pfOut) {
  Cstring sValue;
  if (nCount <= 0 || nCount > 8 || roHeader.nGetValue(rsKey, &sValue) != 0) return false;
  float afValues[8];
  const char* p = sValue.string();
  for (int i = 0; i < nCount; ++i) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    if (!*p) return false;
    char* pcEnd = nullptr;
    double d = std::strtod(p, &pcEnd);
    if (pcEnd == p || !std::isfinite(d)) return false;
    if (*pcEnd && *pcEnd != ' ' && *pcEnd != '\t' && *pcEnd != '\n' && *pcEnd != '\r')
      return false;  // a token that only begins with a number
    afValues[i] = static_cast<float>(d);
    p = pcEnd;
  }
  for (int i = 0; i < nCount; ++i) pfOut[i] = afValues[i];
  return true;
}

}  // namespace

// ------------------------------------------------------------------ reading

int nReadKORVAdata(const int* pnFile, unsigned short* puiData, Cimage_header* poHeader) {
  if (!poHeader) return 1;
  int nSize1 = 0, nSize2 = 0, nReadStart = 0, nReadLines = 0, nRecord = 0;
  int nStat = 0;
  int nStat1 = poHeader->nGetValue(Cimage_header::ms_sSize1, &nSize1);
  int nStat2 = poHeader->nGetValue(Cimage_header::ms_sSize2, &nSize2);
  nStat += nStat1 + nStat2;
  nStat += poHeader->nGetValue(Cimage_header::ms_sKorvaReadStart, &nReadStart);
  nStat += poHeader->nGetValue(Cimage_header::ms_sKorvaReadLines, &nReadLines);
  nStat += poHeader->nGetValue(Cimage_header::ms_sKorvaRecordSize, &nRecord);

  if (nReadStart == 1 && static_cast<long long>(nSize2) < static_cast<long long>(nReadLines) + 1)
    nReadStart = 0;

  const bool bDims = (nStat1 == 0 && nStat2 == 0 && nSize1 > 0 && nSize2 > 0 && puiData);
  if (nStat == 0 && !bDims) {
    std::printf("ERROR in korva, image dimensions %d x %d cannot be read!\n", nSize1, nSize2);
    nStat = 1;
  }
  if (nStat == 0 && nRecord < 1) {
    std::printf("ERROR in korva, record length %d is not valid!\n", nRecord);
    nStat = 1;
  }
  // Every line record holds a whole image line; the stored lines exist and
  // lie inside the image.  Anything else would read shifted or blank pixels.
  if (nStat == 0 && static_cast<long long>(nRecord) < 2LL * nSize1) {
    std::printf("ERROR in korva, record length %d is shorter than a line of %d pixels!\n",
                nRecord, nSize1);
    nStat = 1;
  }
  if (nStat == 0 && nReadLines < 1) {
    std::printf("ERROR in korva, the file holds %d image lines!\n", nReadLines);
    nStat = 1;
  }
  if (nStat == 0 && (nReadStart < 0 || static_cast<long long>(nReadStart) + nReadLines >
                                           static_cast<long long>(nSize2))) {
    std::printf("ERROR in korva, %d lines stored from line %d do not fit %d image lines!\n",
                nReadLines, nReadStart, nSize2);
    nStat = 1;
  }

  if (nStat == 0) {
    const long long llLine = 2LL * nSize1;  // bytes of one image line
    // Stored lines that fit the image: nothing lands outside the buffer.
    long long llStart = nReadStart < 0 ? 0 : nReadStart;
    if (llStart > nSize2) llStart = nSize2;
    long long llLines = nReadLines < 0 ? 0 : nReadLines;
    if (llLines > nSize2 - llStart) llLines = nSize2 - llStart;

    std::memset(puiData, 0, static_cast<size_t>(llStart * llLine));
    char* pcOut = reinterpret_cast<char*>(puiData) + llStart * llLine;
    const long long llEnd = llStart + llLines;
    char* const pcStoredEnd = reinterpret_cast<char*>(puiData) + llEnd * llLine;
    if (llLines > 0) {
      long long llGot = 0;
      if (nRecord > llLine) {
        std::vector<char> vecScratch;
        const long long llPad = nRecord - llLine;
        for (long long i = 0; i < llLines && nStat == 0; ++i) {
          nStat = nReadBytes(pnFile, pcOut, llLine, &llGot);
          pcOut += nStat == 0 ? llLine : llGot;
          if (nStat == 0 && i + 1 < llLines) nStat = nDiscardBytes(pnFile, llPad, vecScratch);
        }
      } else {
        nStat = nReadBytes(pnFile, pcOut, static_cast<long long>(nRecord) * llLines, &llGot);
        pcOut += llGot;
      }
      // What a failed read left unread is 0, not the buffer's old content.
      if (nStat != 0 && pcOut < pcStoredEnd)
        std::memset(pcOut, 0, static_cast<size_t>(pcStoredEnd - pcOut));
    }
    if (llEnd < nSize2)
      std::memset(reinterpret_cast<char*>(puiData) + llEnd * llLine, 0,
                  static_cast<size_t>((nSize2 - llEnd) * llLine));
  }

  // Row dejitter, whatever the read gave.
  if (bDims) {
    int nDejit = 0;
    poHeader->nGetValue(Cstring("POMRIX_KORVA_DEJIT"), &nDejit);
    vDejitter(puiData, nSize1, nSize2, nDejit);
  }

  if (nStat != 0) nStat = nVendorApplyIgnore(nStat, g_pcKorvaIgnoreVariable, kDataWarning);
  return nStat;
}

// ------------------------------------------------------------------ building

int nBuildKORVAHeader(_KORVA_header& roKorva, Cimage& oImage) {
  return nBuildKORVAHeader(roKorva, oImage, true, true);
}

int nBuildKORVAHeader(_KORVA_header& roKorva, Cimage& oImage, bool bUseScanTemplate,
                      bool bUseSpatialBeamPosition) {
  _KORVA_header& oK = roKorva;
  std::memset(&oK, 0, sizeof(oK));
  Cimage_header& oH = oImage.m_oHeader;

  vSetText(oK.a10cDevice, 10, "KORVA");
  vSetText(oK.a10cVersion, 10, "CCD");
  vSetText(oK.a20cCrystal, 20, "Unknown");
  vSetText(oK.a12cCry_system, 12, "Unknown");
  vSetText(oK.a12cSpace, 12, "P1");
  vSetText(oK.a80cMemo, 80, "memo");
  vSetText(oK.a84cReserve1, 84, "Reserve1");
  vSetText(oK.a12cDate, 12, "39-Jug-2001");
  vSetText(oK.a20cOperatorname, 20, "Unknown Pomrix");
  vSetText(oK.a4cTarget, 4, "Unk ");
  vSetText(oK.a20cMonochro, 20, "Unknown");
  vSetText(oK.a20cCollimator, 20, "Unknown");
  vSetText(oK.a4cFilter, 4, "Unk ");
  vSetText(oK.a12cFocus, 12, "Unknown");
  vSetText(oK.a80cXraymemo, 80, "xraymemo");
  vSetText(oK.a56cReserve2, 56, "reserve2");
  vSetText(oK.a4cSpindle, 4, "Unk ");
  vSetText(oK.a4cXray_axis, 4, "Unk ");
  vSetText(oK.a10cCpu, 10, "IRIS");
  vSetText(oK.a10cIp, 10, "Unknown");
  vSetText(oK.a40cAxesNames, 40, "");

  // Crystal.
  const float afCell[6] = {1, 1, 1, 90, 90, 90};
  std::memcpy(oK.a6fCell, afCell, sizeof(afCell));
  oH.nGetValue(Cstring("CRYSTAL_UNIT_CELL"), 6, oK.a6fCell);
  oK.fMosaic = 0.2f;
  oH.nGetValue(Cstring("CRYSTAL_MOSAICITY"), &oK.fMosaic);

  // Source.
  float afWave[2] = {1.0f, 1.54178f};
  oH.nGetValue(Cstring("SOURCE_WAVELENGTH"), 2, afWave);
  oK.fWave = afWave[1];
  oK.fMono_2 = 0.0f;

  // Detector distance under the detector's prefix.
  Cstring sPrefix;
  oH.nGetValue(Cstring("DETECTOR_NAMES"), 1, &sPrefix);
  float afTrans[3] = {0.0f, 0.0f, 100.0f};
  oH.nGetValue(sPrefix + "DETECTOR_TRANSLATION", 3, afTrans);
  oK.fCamera = afTrans[2];
  oK.fKv = 0.0f;
  oK.fMa = 0.0f;
  oK.nCylinder = 0;
  oK.fWeissenberg = 0.0f;

  // Rotation and beam.
  oK.a3fPhi[0] = oK.a3fPhi[1] = oK.a3fPhi[2] = 0.0f;
  oK.nOsc = 1;
  oK.fEx_time = 0.0f;
  oK.a2fXray[0] = oK.a2fXray[1] = 100.0f;
  int nDim0 = 0, nDim1 = 0;
  if (oImage.nGetDimensions(&nDim0, &nDim1) > 0) {
    oK.a2nPix_num[0] = nDim0;
    oK.a2nPix_num[1] = nDim1;
    oK.a2fXray[0] = 0.5f * static_cast<float>(nDim0);
    oK.a2fXray[1] = 0.5f * static_cast<float>(nDim1);
  }
  oK.a3fCircle[0] = oK.a3fCircle[1] = oK.a3fCircle[2] = 0.0f;

  float afRot[10] = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
  if (oH.nGetValue(Cstring("ROTATION"), 10, afRot) != 2) {
    oK.a3fPhi[1] = afRot[0];
    oK.a3fPhi[2] = afRot[1];
    oK.fEx_time = afRot[3] / 60.0f;
    float fOsc = afRot[4];
    oK.nOsc = (fOsc > -2147483520.0f && fOsc < 2147483520.0f) ? static_cast<int32_t>(fOsc) : 1;
  }
  float afGonio[3] = {0, 0, 0};
  if (oH.nGetValue(Cstring("CRYSTAL_GONIO_VALUES"), 3, afGonio) != 2) {
    oK.a3fCircle[0] = afGonio[0];
    oK.a3fCircle[1] = afGonio[1];
    oK.a3fPhi[0] = afGonio[2];
  }
  oK.fMu = 0.0f;

  // Scan template.
  Cstring sTemplate;
  if (bUseScanTemplate) oH.nGetValue(Cstring("SCAN_TEMPLATE"), &sTemplate);
  vSetText(oK.a204cScanTemplate, 204, sTemplate.string());

  // Pixel size and beam position from the detector keywords.
  oK.a2fPix_size[0] = oK.a2fPix_size[1] = 0.1f;
  // A distortion keyword that names a table instead of holding four numbers
  // is treated as absent.
  float afInfo[4] = {0, 0, 0, 0};
  if (bGetNumbers(oH, sPrefix + "SPATIAL_DISTORTION_INFO", 4, afInfo)) {
    oK.a2fXray[0] = afInfo[0];
    oK.a2fXray[1] = afInfo[1];
    float afBeam[2] = {afInfo[0], afInfo[1]};
    if (bUseSpatialBeamPosition &&
        bGetNumbers(oH, sPrefix + "SPATIAL_BEAM_POSITION", 2, afBeam)) {
      oK.a2fXray[0] = afBeam[0];
      oK.a2fXray[1] = afBeam[1];
    }
    oK.a2fPix_size[0] = afInfo[2];
    oK.a2fPix_size[1] = afInfo[3];
  } else {
    float afSize[2] = {0, 0};
    float afDim[2] = {0, 0};
    if (bGetNumbers(oH, sPrefix + "DETECTOR_SIZE", 2, afSize) &&
        bGetNumbers(oH, sPrefix + "DETECTOR_DIMENSIONS", 2, afDim) && afDim[0] >= 1.0f &&
        afDim[1] >= 1.0f) {
      oK.a2fPix_size[0] = afSize[0] / std::trunc(afDim[0]);
      oK.a2fPix_size[1] = afSize[1] / std::trunc(afDim[1]);
    }
  }

  // Records.
  long long llRecord = 2LL * oK.a2nPix_num[0];
  if (llRecord < 1024) llRecord = 1024;
  int nRecordKey = 0;
  if (oH.nGetValue(sPrefix + "KORVA_RECORD_SIZE", &nRecordKey) == 0 && nRecordKey > llRecord &&
      nRecordKey <= kMaxRecordLength)
    llRecord = nRecordKey;
  if (llRecord > 2147483647LL) llRecord = 2147483647LL;
  oK.a2nRecord[0] = static_cast<int32_t>(llRecord);
  oK.a2nRecord[1] = oK.a2nPix_num[1];
  oK.nRead_start = 0;
  oK.nIP_num = 1;
  oK.fRatio = 1.0f;
  oK.a2fFading[0] = oK.a2fFading[1] = 1.0f;
  oK.a3nDrxz[0] = oK.a3nDrxz[1] = oK.a3nDrxz[2] = 0;
  oK.fPixShiftOdd = 0.0f;
  oK.fIntRatioOdd = 1.0f;
  oK.nMagicNum = 0;
  oK.nNumGonAxes = 0;
  std::memset(oK.a5x3fGonVecs, 0, 30 * sizeof(float));
  oK.nScanAxisNum = 0;
  return 0;
}

// ------------------------------------------------------------------ writing

int nWriteKORVA(Cimage& oImage, const Cstring& rsFilename, _KORVA_header* poKorva) {
  // The header written: a copy of the known header (or a built one), made
  // to describe this image's lines exactly.
  _KORVA_header oK;
  if (poKorva)
    oK = *poKorva;
  else
    nBuildKORVAHeader(oK, oImage);

  const int nSize1 = oImage.m_nDim[0] > 0 ? oImage.m_nDim[0] : 0;
  const int nSize2 = oImage.m_nDim[1] > 0 ? oImage.m_nDim[1] : 0;
  const long long llLine = 2LL * nSize1;
  const long long llPixels = static_cast<long long>(nSize1) * nSize2;
  if (llLine > 2147483647LL) {
    // A line that no 32-bit record length can hold.
    std::printf("     Error writing file %s!  Error is: %d\n", rsFilename.string(), -1);
    return -1;
  }
  oK.a2nPix_num[0] = nSize1;
  oK.a2nPix_num[1] = nSize2;
  if (oK.a2nRecord[0] < llLine) oK.a2nRecord[0] = static_cast<int32_t>(llLine);
  oK.a2nRecord[1] = nSize2;
  oK.nRead_start = 0;
  const long long llRecord = oK.a2nRecord[0];

  int nUnit = 1;
  int nLen = rsFilename.length();
  long long llExpected = llRecord * (static_cast<long long>(nSize2) + 1);
  int nExpected = llExpected > 2147483647LL ? 2147483647 : static_cast<int>(llExpected);
  int nStat = 0;
  dskbow(&nUnit, rsFilename.string(), &nLen, &nExpected, &nStat);
  if (nStat != 0) {
    std::printf("     Error opening file %sError is: %d\n", rsFilename.string(), nStat);
    return nStat;
  }
  std::printf("     File %s successfully opened.\n", rsFilename.string());

  // The ratio keyword means the buffer already holds KORVA words.
  float fRatioKey = 0.0f;
  const bool bRatioKey =
      oImage.m_oHeader.nGetValue(Cimage_header::ms_sKorvaCompressionRatio, &fRatioKey) == 0;
  if (bRatioKey) {
    oK.fRatio = fRatioKey;
    if (poKorva) poKorva->fRatio = fRatioKey;
  }
  const bool bOwnBuffer = bRatioKey && oImage.m_eData_type == eImage_uI2 &&
                          oImage.m_The_Data.pui != nullptr &&
                          oImage.m_nBytesAllocated >= 2 * llPixels;

  // Pixel words.
  std::vector<unsigned short> vecWords;
  unsigned short* puiWords = nullptr;
  if (bOwnBuffer) {
    puiWords = oImage.m_The_Data.pui;
  } else {
    vecWords.resize(static_cast<size_t>(llPixels));
    double dRatio = oK.fRatio;
    bool bRefold = true;
    for (int nPass = 0; nPass < 2 && bRefold; ++nPass) {
      bRefold = false;
      size_t n = 0;
      for (int y = 0; y < nSize2 && !bRefold; ++y) {
        for (int x = 0; x < nSize1; ++x, ++n) {
          double dV = (oImage.*(oImage.prfGetPixel))(x, y);
          if (dV > 32767.0 && !(dRatio > 1.0)) {
            // Counts above 32767 are kept folded: switch to ratio 8.
            dRatio = 8.0;
            oK.fRatio = 8.0f;
            bRefold = true;
            break;
          }
          vecWords[n] = uiVendorFoldCount(dV, dRatio);
        }
      }
    }
    puiWords = vecWords.data();
  }

  const bool bLittle = (nGetByteOrderCPU() != eCPU_big_endian);

  // Header record, big-endian.
  _KORVA_header oOut = oK;
  if (bLittle) vKorvaSwapHeader(&oOut);
  std::vector<char> vecZeros;
  nStat = nWriteBytes(&nUnit, reinterpret_cast<const char*>(&oOut), 1024);
  if (nStat == 0 && llRecord > 1024) nStat = nWritePadding(&nUnit, llRecord - 1024, vecZeros);

  // Line records, big-endian.
  if (bLittle && llPixels > 0) vVendorSwapWords16(puiWords, static_cast<size_t>(llPixels));
  if (nStat == 0 && llPixels > 0) {
    const long long llPad = llRecord - llLine;
    const char* pcData = reinterpret_cast<const char*>(puiWords);
    if (llPad > 0) {
      for (int y = 0; y < nSize2 && nStat == 0; ++y) {
        nStat = nWriteBytes(&nUnit, pcData + y * llLine, llLine);
        if (nStat == 0) nStat = nWritePadding(&nUnit, llPad, vecZeros);
      }
    } else {
      nStat = nWriteBytes(&nUnit, pcData, llLine * nSize2);
    }
  }
  if (bLittle && bOwnBuffer && llPixels > 0)
    vVendorSwapWords16(puiWords, static_cast<size_t>(llPixels));

  // Closed before the result is told: a failed final flush is a failed write.
  int nClose = 0;
  dskbcw(&nUnit, &nClose);
  if (nStat == 0 && nClose != 0) nStat = nClose;
  if (nStat != 0)
    std::printf("     Error writing file %s!  Error is: %d\n", rsFilename.string(), nStat);
  else
    std::printf("     Success writing file %s!\n", rsFilename.string());
  return nStat;
}
