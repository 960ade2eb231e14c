// Cimage operations over many pixels: rectangle statistics, the intensity
// histogram, copying rectangles of 16-bit words, listing a region and the
// conversion of 32-bit counts to unsigned 16-bit.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "Cimage.h"
#include "Cimage_rows.h"

namespace {

// Truncates toward zero into an int; values beyond its range are clamped and
// NaN gives 0, so no conversion is undefined.
int nTruncToInt(double dValue) {
  // Only a NaN compares unequal to itself. It is caught first because both range tests below are
  // false for it and would let it reach the cast.
  if (!(dValue == dValue)) return 0;
  // Both int limits are exact in double, so these comparisons involve no rounding.
  if (dValue >= static_cast<double>(std::numeric_limits<int>::max()))
    return std::numeric_limits<int>::max();
  if (dValue <= static_cast<double>(std::numeric_limits<int>::min()))
    return std::numeric_limits<int>::min();
  return static_cast<int>(dValue);
}

// Sums of an nAvgSD rectangle.  The sums are taken in double precision of
// the values less the first value inside the window, so that large frames
// keep their mean and a uniform area has no spurious deviation.
struct AvgSDSums {
  // The window is inclusive at both ends and governs the count and the sums, not the extremes.
  float fExcludeMin;
  float fExcludeMax;
  // The extremes start at a real pixel, set by nAvgSD, and cover every value added, inside the
  // window or not.
  float fMin;
  float fMax;
  int64_t nCount = 0;
  // Fixed by the first value inside the window and unchanged afterwards; dSum and dSumSq mean
  // nothing without it.
  double dShift = 0.0;
  double dSum = 0.0;
  double dSumSq = 0.0;

  void vAdd(float fValue) {
    if (fValue >= fExcludeMin && fValue <= fExcludeMax) {
      // For 1000, 1002, 1004 the shift is 1000 and the differences are 0, 2, 4, giving dSum 6 and
      // dSumSq 20.
      if (nCount == 0) dShift = fValue;
      const double d = static_cast<double>(fValue) - dShift;
      ++nCount;
      dSum += d;
      dSumSq += d * d;
    }
    if (fValue < fMin) fMin = fValue;
    if (fValue > fMax) fMax = fValue;
  }
};

}  // namespace

// Takes the rectangle as first column, first row, width, height. Returns 0 on success, 1 when the
// variance came out below zero, and 2 when too few pixels lie in the window. The minimum and
// maximum are written in every case, but the average and deviation stay untouched on 2, so the
// caller must test the result before using them.
int Cimage::nAvgSD(const int* a4nRect, float fExcludeMin, float fExcludeMax, float* pfAvg,
                   float* pfSD, float* pfMin, float* pfMax) {
  const int nX0 = a4nRect[0], nY0 = a4nRect[1], nNx = a4nRect[2], nNy = a4nRect[3];
  // Read through the getter even for an empty rectangle, where it alone supplies the minimum and
  // maximum that are returned with status 2.
  const float fFirst = (this->*prfGetPixel)(nX0, nY0);
  AvgSDSums oSums{fExcludeMin, fExcludeMax, fFirst, fFirst};

  if (nNx > 0 && nNy > 0) {
    // The sums are formed in 64 bits, since an origin near the int maximum plus a width would
    // overflow an int.
    const bool bInside = nX0 >= 0 && nY0 >= 0 &&
                         static_cast<int64_t>(nX0) + nNx <= m_nDim[0] &&
                         static_cast<int64_t>(nY0) + nNy <= m_nDim[1];
    // A rectangle wholly inside the image can be read straight from its rows; one that crosses the
    // edge needs the getter for each pixel.
    if (bInside) {
      CimageRows oRows(*this);
      oRows.vVisit([&](const auto& oLoad) {
        for (int y = nY0; y < nY0 + nNy; ++y) {
          const auto oRow = oLoad.row(y);
          for (int x = nX0; x < nX0 + nNx; ++x) oSums.vAdd(oRow[x]);
        }
      });
    } else {
      // Pixels outside the image give the getter's outside value.
      for (int64_t y = nY0; y < static_cast<int64_t>(nY0) + nNy; ++y)
        for (int64_t x = nX0; x < static_cast<int64_t>(nX0) + nNx; ++x)
          oSums.vAdd((this->*prfGetPixel)(static_cast<int>(x), static_cast<int>(y)));
    }
  }

  *pfMin = oSums.fMin;
  *pfMax = oSums.fMax;
  // More than half of the area must lie in the window: of 10 pixels 5 are too few and 6 are
  // enough. The separate test for one or none keeps the divisor n - 1 above zero.
  const int64_t nArea = (nNx > 0 && nNy > 0) ? static_cast<int64_t>(nNx) * nNy : 0;
  if (oSums.nCount <= 1 || oSums.nCount <= nArea / 2) return 2;

  const double dCount = static_cast<double>(oSums.nCount);
  const double dMeanShift = oSums.dSum / dCount;
  *pfAvg = static_cast<float>(oSums.dShift + dMeanShift);
  // Sample variance from the shifted sums; the shift cancels out. With sums 6 and 20 over 3 values
  // the mean shift is 2, so the variance is (20 - 6 * 2) / 2 = 4 and the deviation 2.
  const double dVariance = (oSums.dSumSq - oSums.dSum * dMeanShift) / (dCount - 1.0);
  // Rounding can push the difference slightly below zero. The root of its magnitude is then stored
  // and status 1 reports it.
  if (dVariance >= 0.0) {
    *pfSD = static_cast<float>(std::sqrt(dVariance));
    return 0;
  }
  *pfSD = static_cast<float>(std::sqrt(-dVariance));
  return 1;
}

// Adds the image's pixels to up to three independent tallies chosen by the bits of wCtrl: 1 for
// the bit bins, 2 for the intensity bins, 4 for a step of 8 instead of 32, and 8 to switch the
// nPMT1 and nPMT2 count off. Those two counters restart at zero, whereas both vectors are added to
// as they stand, so a caller who wants fresh counts must clear them first.
void Cimage::vBuildIntensityHistogram(std::vector<_tagPIXEL_INTENSITY_BIN>& aoBins,
                                      std::vector<int>& anBitBins, int& nPMT1, int& nPMT2,
                                      POMRIX_WORD wCtrl) {
  nPMT1 = 0;
  nPMT2 = 0;
  const bool bBits = (wCtrl & 1) != 0 && !anBitBins.empty();
  const bool bBins = (wCtrl & 2) != 0 && !aoBins.empty();
  const int nStep = (wCtrl & 4) != 0 ? 8 : 32;
  const bool bOverlap = (wCtrl & 8) == 0;
  const int nWidth = m_nDim[0], nHeight = m_nDim[1];
  if (nWidth <= 0 || nHeight <= 0) return;

  const size_t nBins = aoBins.size();
  // With 18 bit bins, bits 0 to 15 go to indices 1 to 16, index 0 counts zeros and index 17 takes
  // values with none of the tested bits set.
  const size_t nBitBins = anBitBins.size();
  // Bits examined: 0 to size - 3, and never beyond the 32 bits of a value.
  const int nBitsTested =
      nBitBins >= 3 ? static_cast<int>(std::min<size_t>(nBitBins - 2, 32)) : 0;

  auto vCount = [&](float fValue) {
    // Fractions are dropped before sorting, so 0.7 and -0.7 both count as zero.
    const int v = nTruncToInt(fValue);
    // With a step of 32 the value 8192 raises nPMT2 and 8200 raises nPMT1; with a step of 8 both
    // are multiples and raise nPMT2.
    if (bOverlap && v >= 8192 && v <= 16383) {
      if (v % nStep == 0)
        ++nPMT2;
      else
        ++nPMT1;
    }
    if (bBins) {
      // The outer bins are open-ended: the first takes everything below its end and the last
      // everything from its begin upwards. The first bin is tested first and so wins where the two
      // overlap.
      if (v < aoBins[0].m_nEnd) {
        ++aoBins[0].m_nCount;
      } else if (v >= aoBins[nBins - 1].m_nBegin) {
        ++aoBins[nBins - 1].m_nCount;
      } else {
        // Stops at the first matching bin, so overlapping bins never count a pixel twice. A value
        // in a gap between bins is not counted at all.
        for (size_t i = 1; i + 1 < nBins; ++i) {
          if (aoBins[i].m_nBegin <= v && v < aoBins[i].m_nEnd) {
            ++aoBins[i].m_nCount;
            break;
          }
        }
      }
    }
    if (bBits) {
      if (v == 0) {
        ++anBitBins[0];
      } else {
        // A negative value keeps its two's complement pattern: -1 has all 32 bits set and raises
        // every tested bin.
        const uint32_t u = static_cast<uint32_t>(v);
        bool bAny = false;
        // One pixel can raise several bins, so their sum may exceed the pixel count: 5 has bits 0
        // and 2 and raises indices 1 and 3.
        for (int b = 0; b < nBitsTested; ++b) {
          if (u & (1u << b)) {
            ++anBitBins[static_cast<size_t>(b) + 1];
            bAny = true;
          }
        }
        // Example: 65536 has only bit 16, so with 18 bins it lands in index 17.
        if (!bAny) ++anBitBins[nBitBins - 1];
      }
    }
  };

  // Every pixel counts once; the counts do not depend on the order of the
  // visit, so the buffer is walked row by row.
  CimageRows oRows(*this);
  oRows.vVisit([&](const auto& oLoad) {
    for (int y = 0; y < nHeight; ++y) {
      const auto oRow = oLoad.row(y);
      for (int x = 0; x < nWidth; ++x) vCount(oRow[x]);
    }
  });
}

// Copies the rectangle into *ppcBuffer with its rows packed, allocating the buffer when the
// pointer is null. A buffer passed in must already hold width * height * 2 bytes, as its size
// cannot be checked here. Returns 1 for missing or too little image data, 2 or 6 for an unsuitable
// type, 3 for a rectangle off the image and 5 for a missing buffer pointer.
int Cimage::nGetRect(const int* a4nRect, char** ppcBuffer) {
  if (m_The_Data.pv == nullptr) return 1;
  if (m_eData_type == eImage_compressed || m_eData_type == eImage_other_type) return 2;
  const int nX0 = a4nRect[0], nY0 = a4nRect[1], nNx = a4nRect[2], nNy = a4nRect[3];
  if (nX0 < 0 || nY0 < 0 || nNx <= 0 || nNy <= 0 ||
      static_cast<int64_t>(nX0) + nNx > m_nDim[0] ||
      static_cast<int64_t>(nY0) + nNy > m_nDim[1])
    return 3;
  if (ppcBuffer == nullptr) return 5;
  const int nBytes = nBytesPerPixel();
  // The caller owns the new array and releases it with delete[], also when one of the later checks
  // returns an error.
  if (*ppcBuffer == nullptr) {
    const int64_t nSize = static_cast<int64_t>(nNx) * nNy * nBytes;
    if (nSize <= 0) return 5;
    *ppcBuffer = new char[static_cast<size_t>(nSize)];
  }
  if (m_eData_type != eImage_I2 && m_eData_type != eImage_uI2) return 6;
  // The buffer must hold every pixel of the rectangle's last row.
  const int64_t nLast = (static_cast<int64_t>(nY0) + nNy - 1) * m_nDim[0] + nX0 + nNx;
  // For a width of 100 and the rectangle 10, 20, 5, 3 the last word needed is 22 * 100 + 15 =
  // 2215, or 4430 bytes.
  if (nLast * 2 > m_nBytesAllocated) return 1;
  const size_t nRowBytes = static_cast<size_t>(nNx) * 2;
  for (int r = 0; r < nNy; ++r) {
    // The source advances by the full image width, the destination only by the rectangle's width.
    const char* pcFrom = m_The_Data.pc + ((static_cast<int64_t>(nY0) + r) * m_nDim[0] + nX0) * 2;
    std::memcpy(*ppcBuffer + static_cast<size_t>(r) * nRowBytes, pcFrom, nRowBytes);
  }
  return 0;
}

// The rectangle is in oSource and a2nOrig is where its first pixel goes in this image. Nothing is
// written unless all checks pass. Returns 2 for pixels that are not 2 bytes wide, 3 when either
// rectangle does not fit and 5 when a buffer is absent or too short.
int Cimage::nCopyRect(Cimage& oSource, const int* a4nRect, const int* a2nOrig) {
  if (nBytesPerPixel() != 2 || oSource.nBytesPerPixel() != 2) {
    printf("ERROR! Cimage::nCopyRect() supports only 2-byte datatypes!\n");
    fflush(stdout);
    return 2;
  }
  // Differing types only bring a warning: the raw words are copied without converting their
  // values.
  if (m_eData_type != oSource.m_eData_type) {
    printf("WARNING: Mismatched image data types, IGNORED!\n");
    fflush(stdout);
    if (nBytesPerPixel() != oSource.nBytesPerPixel()) {
      printf("ERROR: Mismatched bytes per pixel!\n");
      return 2;
    }
  }
  const int nX0 = a4nRect[0], nY0 = a4nRect[1], nNx = a4nRect[2], nNy = a4nRect[3];
  const int nX = a2nOrig[0], nY = a2nOrig[1];
  const int nSw = oSource.m_nDim[0], nSh = oSource.m_nDim[1];
  if (nX0 < 0 || nY0 < 0 || nNx <= 0 || nNy <= 0 || nX0 >= nSw || nY0 >= nSh ||
      static_cast<int64_t>(nX0) + nNx > nSw || static_cast<int64_t>(nY0) + nNy > nSh || nX < 0 ||
      nY < 0 || static_cast<int64_t>(nX) + nNx > m_nDim[0] ||
      static_cast<int64_t>(nY) + nNy > m_nDim[1])
    return 3;
  if (m_The_Data.pv == nullptr || oSource.m_The_Data.pv == nullptr) return 5;
  // Both buffers must hold the last row of their rectangle.
  const int64_t nSrcLast = (static_cast<int64_t>(nY0) + nNy - 1) * nSw + nX0 + nNx;
  const int64_t nDstLast = (static_cast<int64_t>(nY) + nNy - 1) * m_nDim[0] + nX + nNx;
  if (nSrcLast * 2 > oSource.m_nBytesAllocated || nDstLast * 2 > m_nBytesAllocated) return 5;
  const size_t nRowBytes = static_cast<size_t>(nNx) * 2;
  for (int r = 0; r < nNy; ++r) {
    const char* pcFrom =
        oSource.m_The_Data.pc + ((static_cast<int64_t>(nY0) + r) * nSw + nX0) * 2;
    char* pcTo = m_The_Data.pc + ((static_cast<int64_t>(nY) + r) * m_nDim[0] + nX) * 2;
    // The source may be this same image, where the two spans of a row can overlap; memcpy would
    // not allow that.
    std::memmove(pcTo, pcFrom, nRowBytes);
  }
  return 0;
}

// Here the first two numbers of the rectangle are its centre, not its corner. Half the size is
// taken to each side, so centre 10 with width 4 or 5 lists columns 8 to 12.
int Cimage::nList(const int* a4nRect) {
  const int nCx = a4nRect[0], nCy = a4nRect[1], nW = a4nRect[2], nH = a4nRect[3];
  const int nLastX = m_nDim[0] - 1, nLastY = m_nDim[1] - 1;
  int64_t nX0 = static_cast<int64_t>(nCx) - nW / 2;
  int64_t nY0 = static_cast<int64_t>(nCy) - nH / 2;
  // Clamping trims the region to the image: in a width of 100, centre 200 with width 5 shrinks to
  // column 99 alone. In an image without columns nLastX is -1, nX0 becomes -1 and nGetRect refuses
  // the rectangle.
  nX0 = std::min<int64_t>(std::max<int64_t>(nX0, 0), nLastX);
  nY0 = std::min<int64_t>(std::max<int64_t>(nY0, 0), nLastY);
  int64_t nX1 = static_cast<int64_t>(nW / 2) + nCx;
  int64_t nY1 = static_cast<int64_t>(nH / 2) + nCy;
  nX1 = std::max<int64_t>(std::min<int64_t>(nX1, nLastX), 0);
  nY1 = std::max<int64_t>(std::min<int64_t>(nY1, nLastY), 0);
  const int64_t nNx = nX1 - nX0 + 1;
  const int64_t nNy = nY1 - nY0 + 1;
  // Reached with a negative size: centre 50 and width -10 give columns 55 to 45 and a count of -9.
  if (nNx < 1 || nNy < 1) {
    printf("     Error Cimage::nList: bad new [%lld]!\n", static_cast<long long>(nNx * nNy));
    return 1;
  }

  // Two bytes per pixel suffice, because nGetRect returns an error for other pixel sizes before it
  // writes. Since the pointer is not null, nGetRect allocates nothing and this method frees the
  // buffer on both ways out.
  char* pcBuffer = new char[static_cast<size_t>(nNx * nNy) * 2];
  const int anRect[4] = {static_cast<int>(nX0), static_cast<int>(nY0), static_cast<int>(nNx),
                         static_cast<int>(nNy)};
  const int nStat = nGetRect(anRect, &pcBuffer);
  if (nStat != 0) {
    printf("     Error Cimage::nList: bad nGetRect,nStat = %d!\n", nStat);
    delete[] pcBuffer;
    return nStat;
  }

  printf("\n   Fast>");
  for (int64_t x = nX0; x <= nX1; ++x) printf("%6d", static_cast<int>(x));
  printf("\nSlow\\/");
  for (int64_t r = 0; r < nNy; ++r) {
    const int y = static_cast<int>(nY0 + r);
    printf("\n%6d: ", y);
    for (int64_t c = 0; c < nNx; ++c) {
      unsigned short uiWord;
      std::memcpy(&uiWord, pcBuffer + static_cast<size_t>(r * nNx + c) * 2, 2);
      // Shows the pixel value after the image's own conversion, not the stored word.
      printf("%6d", nTruncToInt((this->*prfCvtUItoFloat)(uiWord)));
    }
    printf("  :%d", y);
  }
  printf("\nSlow/\\\n   Fast>");
  for (int64_t x = nX0; x <= nX1; ++x) printf("%6d", static_cast<int>(x));
  printf("\n\n");
  delete[] pcBuffer;
  return 0;
}

// Narrows the pixels within the existing buffer. A wrong type returns -1 with the image unchanged;
// zeros become nZeroValue, or 1 when the pixel offset is 1.
int Cimage::nConvertIntToUIShort(int nZeroValue) {
  if (m_nPixValOffset == 1) nZeroValue = 1;
  printf("INFO: 0's converted to a value of %u\n",
         static_cast<unsigned>(static_cast<unsigned short>(nZeroValue)));
  if (m_eData_type != eImage_I4) {
    printf("WARNING, attempt to convert non-I4 image to uiShort image\n");
    return -1;
  }
  const int nWidth = m_nDim[0], nHeight = m_nDim[1];
  const uint16_t uiZero = static_cast<uint16_t>(nZeroValue);
  int64_t nWord = 0;
  // The rising order is essential: word 5 fills bytes 10 and 11, part of pixel 2, which was read
  // three steps before.
  for (int y = 0; y < nHeight; ++y) {
    for (int x = 0; x < nWidth; ++x) {
      // Word k overwrites bytes 2k and 2k+1, which belong to 32-bit pixel
      // k / 2, already read.
      const float fValue = (this->*prfGetPixel)(x, y);
      // The limit of 65534 leaves room for an offset of 1: 65534 becomes 65535 and still fits,
      // while anything larger saturates there.
      uint16_t uiWord;
      if (fValue < 0.0f)
        uiWord = 0;
      else if (fValue == 0.0f)
        uiWord = uiZero;
      else if (fValue > 65534.0f)
        uiWord = 65535;
      else
        uiWord = static_cast<uint16_t>(static_cast<int>(fValue) + m_nPixValOffset);
      // A word beyond the buffer is dropped, but nWord still advances to stay in step with the
      // pixels.
      if ((nWord + 1) * 2 <= m_nBytesAllocated && m_The_Data.pv != nullptr)
        std::memcpy(m_The_Data.pc + nWord * 2, &uiWord, 2);
      ++nWord;
    }
  }
  // The type, offset and accessors may change only after the loop, which reads through the old
  // getter and adds the old offset. That offset is now part of the stored words, so it goes back
  // to 0.
  m_eData_type = eImage_uI2;
  m_nPixValOffset = 0;
  m_fSatVal = 65535.0f;
  prfGetPixel = &Cimage::fGetPixel;
  prfCvtUItoFloat = &Cimage::fCvtUItoFloat;
  prnSetPixel = static_cast<int (Cimage::*)(int, int, float)>(&Cimage::nSetPixel);
  // The pixels now take half of the buffer.
  const int64_t nNeed = nDataSizeNeeded();
  // Relies on the new type being set already. The size in use can only shrink here, and
  // m_nBytesAllocated keeps its value.
  if (nNeed >= 0 && nNeed < m_nData_size) m_nData_size = nNeed;
  return 0;
}
