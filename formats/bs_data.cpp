// Bruker/Siemens frame pixels: one- or two-byte pixels, the underflow table
// and the two overflow tables of frames of format 100 and later, the ASCII
// overflow table of older frames, the baseline offset and the folding of
// large counts; and the frame writer in the KORVA layout.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Cimage.h"
#include "bs.h"
#include "dskio.h"
#include "korva.h"
#include "pomrixsys.h"
#include "pomrixsys_repeats.h"
#include "vendorblock.h"

namespace {

const char* const kDataWarning = "WARNING in bs, error reading file, but ignored!\n";

// The largest count whose folded word fits 16 bits.
const long long kMaxFoldedCount = 262136;

// Table sizes are made up to a multiple of 16 bytes.
long long llPadded16(long long llBytes) { return (llBytes + 15) / 16 * 16; }

// A count taken from a header: negative counts mean no table; the count is
// bounded so that size arithmetic cannot overflow (the file's size bounds
// what is actually read).
long long llTableCount(long long ll) {
  if (ll <= 0) return 0;
  const long long kMax = 1LL << 40;
  return ll > kMax ? kMax : ll;
}

// The leading integers of a record value; the number read.
int nRecordInts(Cimage_header* poHeader, const char* pcName, int nMax, long long* pll) {
  Cstring sValue;
  if (poHeader->nGetValue(Cstring(g_pcSiemensPrefix) + pcName, &sValue) != 0) return 0;
  const char* p = sValue.string();
  int n = 0;
  while (n < nMax) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    if (!*p) break;
    char* pcEnd = nullptr;
    long long ll = std::strtoll(p, &pcEnd, 10);
    if (pcEnd == p) break;
    pll[n++] = ll;
    p = pcEnd;
    // The token ends at a blank; anything else in it is skipped.
    while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') ++p;
  }
  return n;
}

// Reads a table of llCount little-endian entries of nEntry bytes, made up
// to a multiple of 16 bytes when bPad, and widens the entries that were read
// completely.  Returns the read's status.
int nReadTable(const int* pnFile, long long llCount, int nEntry, bool bPad,
               std::vector<uint32_t>* pvecOut) {
  pvecOut->clear();
  long long llBytes = llCount * nEntry;
  if (bPad) llBytes = llPadded16(llBytes);
  std::vector<char> vecRaw;
  int nStat = nSiemensReadVector(pnFile, llBytes, &vecRaw);
  long long llEntries = static_cast<long long>(vecRaw.size()) / nEntry;
  if (llEntries > llCount) llEntries = llCount;
  pvecOut->resize(static_cast<size_t>(llEntries));
  const unsigned char* pc = reinterpret_cast<const unsigned char*>(vecRaw.data());
  for (long long i = 0; i < llEntries; ++i, pc += nEntry) {
    uint32_t ul = 0;
    for (int b = nEntry - 1; b >= 0; --b) ul = (ul << 8) | pc[b];
    (*pvecOut)[static_cast<size_t>(i)] = ul;
  }
  return nStat;
}

// A failure is kept until a later failure replaces it; a later success
// does not clear it.
inline void vKeepFailure(int* pnStatus, int nStat) {
  if (nStat != 0) *pnStatus = nStat;
}

// Bounded decimal integer of a fixed-width ASCII field.
long long llField(const char* pc, int nWidth) {
  char ac[32];
  std::memcpy(ac, pc, static_cast<size_t>(nWidth));
  ac[nWidth] = '\0';
  return std::strtoll(ac, nullptr, 10);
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

int nWritePadding(const int* pnFile, long long llBytes, std::vector<char>& vecZeros) {
  if (llBytes <= 0) return 0;
  if (vecZeros.empty()) vecZeros.assign(65536, 0);
  while (llBytes > 0) {
    long long llChunk = static_cast<long long>(vecZeros.size());
    int nStat = nWriteBytes(pnFile, vecZeros.data(), llBytes < llChunk ? llBytes : llChunk);
    if (nStat != 0) return nStat;
    llBytes -= llChunk;
  }
  return 0;
}

}  // namespace

unsigned short uiSiemensFold(long long llCount) {
  if (llCount <= 0) return 0;
  if (llCount <= 32767) return static_cast<unsigned short>(llCount);
  if (llCount > kMaxFoldedCount) llCount = kMaxFoldedCount;
  return static_cast<unsigned short>(llCount / 8 + 32768);
}

// ------------------------------------------------------------------ reading

int nReadSiemensData(const int* pnFile, unsigned short* puiData, Cimage_header* poHeader,
                     int* /*pnFormat*/) {
  if (!poHeader) return 1;
  // The messages about pixels and records come once, with their count.
  CrepeatScope oRepeats;

  // 1-2. Pixels.
  int nSize1 = 0, nSize2 = 0, nPixelBytes = 0;
  int nLookup = poHeader->nGetValue(Cimage_header::ms_sSize1, &nSize1) +
                poHeader->nGetValue(Cimage_header::ms_sSize2, &nSize2) +
                poHeader->nGetValue(Cstring(g_pcSiemensPrefix) + "NPIXELB", &nPixelBytes);
  long long llPixels = 0;
  int nPixelStat = 0;
  if (nLookup == 0) {
    if (nPixelBytes != 1 && nPixelBytes != 2) {
      std::printf("ERROR, unable to read 4-bytes per pixel image!\n");
      std::fflush(stdout);
      return -2;
    }
    if (nSize1 > 0 && nSize2 > 0 && puiData)
      llPixels = static_cast<long long>(nSize1) * nSize2;
    long long llGot = 0;
    if (nPixelBytes == 2) {
      nPixelStat = nSiemensReadBytes(pnFile, reinterpret_cast<char*>(puiData), 2 * llPixels,
                                     &llGot);
      long long llWords = llGot / 2;
      const unsigned char* pc = reinterpret_cast<const unsigned char*>(puiData);
      for (long long i = 0; i < llWords; ++i)
        puiData[i] = static_cast<unsigned short>(pc[2 * i] | (pc[2 * i + 1] << 8));
      // Words the file did not hold are 0, not stale bytes.
      for (long long i = llWords; i < llPixels; ++i) puiData[i] = 0;
    } else {
      // The bytes go to the upper half of the buffer and are spread out
      // from the start: word i is written after byte i has been taken.
      unsigned char* pcUpper = reinterpret_cast<unsigned char*>(puiData) + llPixels;
      nPixelStat = nSiemensReadBytes(pnFile, reinterpret_cast<char*>(pcUpper), llPixels, &llGot);
      for (long long i = 0; i < llGot; ++i) {
        unsigned short ui = pcUpper[i];
        puiData[i] = ui;
      }
      for (long long i = llGot; i < llPixels; ++i) puiData[i] = 0;
    }
    if (nPixelStat != 0) std::printf("ERROR reading pixels: the pixel section is short!\n");
  } else {
    // Without the pixel keywords nothing is read; that is a failed read.
    nPixelStat = nLookup;
  }

  // 3. Format.
  int nFormat = 0;
  int nStatus = poHeader->nGetValue(Cstring(g_pcSiemensPrefix) + "FORMAT", &nFormat);
  if (nFormat == 101) {
    std::printf("\nWARNING, BS FORMAT = 101 is not supported!\n");
    std::printf("         please contact Lumvex/NQS for help!\n\n");
    std::printf("\n");
  }
  const bool bNew = nFormat >= 100;

  // 4. Table counts.
  long long llU = 0, llO = 0, llB = 0;
  int nUnderBytes = 0;
  long long allCounts[3] = {0, 0, 0};
  if (!bNew) {
    nRecordInts(poHeader, "NOVERFL", 1, allCounts);
    llO = llTableCount(allCounts[0]);
  } else {
    nRecordInts(poHeader, "NOVERFL", 3, allCounts);
    llU = llTableCount(allCounts[0]);
    llO = llTableCount(allCounts[1]);
    llB = llTableCount(allCounts[2]);
    long long allPix[2] = {0, 0};
    nRecordInts(poHeader, "NPIXELB", 2, allPix);
    nUnderBytes = static_cast<int>(allPix[1] >= 0 && allPix[1] <= 8 ? allPix[1] : 0);
  }

  // 5. Underflow table.
  std::vector<uint32_t> vecUnder, vecOver, vecBig;
  std::vector<long long> vecOldValue, vecOldOffset;
  if (llU > 0) {
    int nStat = -1;
    if (nUnderBytes == 1 || nUnderBytes == 2 || nUnderBytes == 4)
      nStat = nReadTable(pnFile, llU, nUnderBytes, true, &vecUnder);
    if (nStat != 0) std::printf("ERROR reading underflow table!\n");
    vKeepFailure(&nStatus, nStat);
  }

  // 6. Overflow table.
  if (llO > 0 && !bNew) {
    std::vector<char> vecRaw;
    int nStat = nSiemensReadVector(pnFile, llO * 16, &vecRaw);
    long long llRecords = static_cast<long long>(vecRaw.size()) / 16;
    if (llRecords > llO) llRecords = llO;
    vecOldValue.resize(static_cast<size_t>(llRecords));
    vecOldOffset.resize(static_cast<size_t>(llRecords));
    for (long long i = 0; i < llRecords; ++i) {
      const char* pc = vecRaw.data() + 16 * i;
      vecOldValue[static_cast<size_t>(i)] = llField(pc, 9);
      vecOldOffset[static_cast<size_t>(i)] = llField(pc + 9, 7);
    }
    if (nStat != 0) {
      std::printf("WARNING in bs, error reading old-style ASCII overflow table!\n");
      std::printf("   Required %lld, but error at overflow number %lld\n", llO, llRecords);
      // The status of the failed record's read.
      long long llPartial = static_cast<long long>(vecRaw.size()) - 16 * llRecords;
      nStat = llPartial > 0 ? static_cast<int>(llPartial) : -1;
    }
    vKeepFailure(&nStatus, nStat);
  } else if (llO > 0) {
    int nStat = nReadTable(pnFile, llO, 2, true, &vecOver);
    if (nStat != 0) std::printf("ERROR reading 1st overflow table!\n");
    vKeepFailure(&nStatus, nStat);
  }

  // 7. Second overflow table; a table that is missing altogether at the end
  // of the file is excused when it is short.
  if (llB > 0 && bNew) {
    int nStat = nReadTable(pnFile, llB, 4, true, &vecBig);
    if (nStat == -1 && llB <= 29) {
      std::printf("INFO: 2nd overflow table missing or incomplete!\n");
      std::printf("      Error ignored!\n");
      nStat = 0;
    } else if (nStat != 0) {
      std::printf("ERROR reading 2nd overflow table!\n");
    }
    vKeepFailure(&nStatus, nStat);
  }

  // 8. Baseline offset.  Only a frame with an underflow table had its
  // baseline subtracted when it was stored: a frame of format 100 or later
  // whose underflow count is -1, and every older frame (which has no
  // underflow table at all), holds the counts themselves, and NEXP's
  // baseline is not added back.
  long long llBaseline = 0;
  long long allExp[5] = {0, 0, 0, 0, 0};
  const bool bBaselineSubtracted = bNew && allCounts[0] != -1;
  if (bBaselineSubtracted && nRecordInts(poHeader, "NEXP", 5, allExp) == 5)
    llBaseline = allExp[2];
  if (llBaseline > INT_MAX) llBaseline = INT_MAX;
  if (llBaseline < INT_MIN) llBaseline = INT_MIN;

  // 9-10. Markers and folding.
  if (bNew) {
    size_t iU = 0, iO = 0, iB = 0;
    const size_t nU = vecUnder.size(), nO = vecOver.size(), nB = vecBig.size();
    for (long long n = 0; n < llPixels; ++n) {
      unsigned short w = puiData[n];
      if (w == 0) {
        if (iU < nU) puiData[n] = uiSiemensFold(vecUnder[iU++]);
      } else if (w == 255) {
        if (iO < nO) {
          long long llValue;
          uint32_t e = vecOver[iO++];
          if (e == 65535) {
            if (iB < nB) {
              llValue = llBaseline + vecBig[iB++];
            } else {
              vPrintRepeatable("ERROR not enough big overflows!\n");
              llValue = 65535;
            }
          } else {
            llValue = e + llBaseline;
          }
          puiData[n] = uiSiemensFold(llValue);
        }
      } else if (w == 65535) {
        if (iB < nB) {
          puiData[n] = uiSiemensFold(llBaseline + vecBig[iB++]);
        } else {
          vPrintRepeatable("ERROR not enough big overflows!\n");
        }
      } else {
        puiData[n] = uiSiemensFold(llBaseline + w);
      }
    }

    // 11. Consistency.
    size_t nOverLeft = nO - iO, nUnderLeft = nU - iU;
    if (nOverLeft != 0 && nUnderLeft != 0) {
      std::printf("WARNING in bs, mis-match among over/under flows!\n");
      std::printf("nNumOverflows = %lld\n", static_cast<long long>(nOverLeft));
      std::printf("nNumUnderflows = %lld\n", static_cast<long long>(nUnderLeft));
      nStatus = -1;
    }
  } else {
    for (long long n = 0; n < llPixels; ++n) puiData[n] = uiSiemensFold(llBaseline + puiData[n]);
    for (size_t i = 0; i < vecOldValue.size(); ++i) {
      long long llOffset = vecOldOffset[i];
      if (llOffset < 0 || llOffset >= llPixels) {
        vPrintRepeatable("WARNING in bs, overflow offset %lld lies outside the image, skipped!\n",
                         llOffset);
        continue;
      }
      puiData[llOffset] = uiSiemensFold(vecOldValue[i]);
    }
  }

  // A short or missing pixel section fails the read as well.
  if (nStatus == 0) nStatus = nPixelStat;

  // 12. Ignore variable.
  nStatus = nVendorApplyIgnore(nStatus, g_pcSiemensIgnoreVariable, kDataWarning);
  std::fflush(stdout);
  return nStatus;
}

// ------------------------------------------------------------------ writing

int nWriteSiemens(Cimage& oImage, const Cstring& rsFilename) {
  // The header is always built: no scan template, beam position from the
  // spatial-distortion keyword (the builder takes an interpolated
  // distortion's table name for absent and falls back to the detector's size
  // and dimensions and the image's centre).
  _KORVA_header oK;
  nBuildKORVAHeader(oK, oImage, false, false);

  const int nSize1 = oImage.m_nDim[0] > 0 ? oImage.m_nDim[0] : 0;
  const int nSize2 = oImage.m_nDim[1] > 0 ? oImage.m_nDim[1] : 0;
  const long long llLine = 2LL * nSize1;
  const long long llPixels = static_cast<long long>(nSize1) * nSize2;
  const bool bBig = (nGetByteOrderCPU() == eCPU_big_endian);
  // The KORVA reader takes the computer names "PC" and "IRIS" as marks of
  // big-endian pixels; a little-endian file must not carry them.
  if (!bBig) vVendorSetFieldText(oK.a10cCpu, 10, "Unknown");

  // Pixel words.
  float fRatioKey = 0.0f;
  const bool bRatioKey =
      oImage.m_oHeader.nGetValue(Cimage_header::ms_sKorvaCompressionRatio, &fRatioKey) == 0;
  if (bRatioKey) oK.fRatio = fRatioKey;
  const bool bOwnBuffer = bRatioKey && oImage.m_eData_type == eImage_uI2 &&
                          oImage.m_The_Data.pui != nullptr &&
                          oImage.m_nBytesAllocated >= 2 * llPixels;
  std::vector<unsigned short> vecWords;
  const unsigned short* puiWords = oImage.m_The_Data.pui;
  if (!bOwnBuffer && llPixels > 0) {
    vecWords.resize(static_cast<size_t>(llPixels));
    double dRatio = oK.fRatio;
    if (!bRatioKey) {
      // Counts are stored as they are; only an image holding counts that a
      // word cannot carry is folded, by the ratio 8, so that every count
      // reads back.
      for (int y = 0; y < nSize2 && dRatio <= 1.0; ++y)
        for (int x = 0; x < nSize1; ++x)
          if ((oImage.*(oImage.prfGetPixel))(x, y) >= 65536.0f) {
            dRatio = 8.0;
            oK.fRatio = 8.0f;
            break;
          }
    }
    size_t n = 0;
    for (int y = 0; y < nSize2; ++y) {
      for (int x = 0; x < nSize1; ++x, ++n) {
        double dV = (oImage.*(oImage.prfGetPixel))(x, y);
        unsigned short ui = 0;
        if (dRatio > 1.0)
          ui = uiVendorFoldCount(dV, dRatio);
        else if (dV > 0.0)
          ui = static_cast<unsigned short>(dV < 65535.0 ? dV : 65535.0);
        vecWords[n] = ui;
      }
    }
    puiWords = vecWords.data();
  }

  int nUnit = 1;
  int nLen = rsFilename.length();
  long long llRecord = oK.a2nRecord[0];
  long long llExpected = llRecord * (static_cast<long long>(oK.a2nRecord[1]) + 1);
  int nExpected = llExpected > INT_MAX ? INT_MAX : static_cast<int>(llExpected);
  int nStat = 0;
  dskbow(&nUnit, rsFilename.string(), &nLen, &nExpected, &nStat);
  if (nStat != 0) {
    std::printf("     Error opening file %sError is: %d\n", rsFilename.string(), nStat);
    return nStat;
  }
  std::printf("     File %s successfully opened.\n", rsFilename.string());

  // Header record and line records, in the host's byte order.
  std::vector<char> vecZeros;
  nStat = nWriteBytes(&nUnit, reinterpret_cast<const char*>(&oK), 1024);
  if (nStat == 0 && llRecord > 1024) nStat = nWritePadding(&nUnit, llRecord - 1024, vecZeros);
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

  // Closed before the result is told: a failed final flush is a failed write.
  int nClose = 0;
  dskbcw(&nUnit, &nClose);
  if (nStat == 0 && nClose != 0) nStat = nClose;
  if (nStat != 0)
    std::printf("     Error writing file %s!  Error is: %d\n", rsFilename.string(), nStat);
  else
    std::printf("     Success writing file %s!\n", rsFilename.string());
  std::fflush(stdout);
  return nStat;
}
