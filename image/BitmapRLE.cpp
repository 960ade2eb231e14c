// Run-length coded two-valued masks of images.

#include "BitmapRLE.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "Cimage.h"
#include "pomrixsys_fd.h"

// Codes which pixels of an image are non-zero as run words, and puts such a mask back onto an
// image. Generate builds the marker and runs in a scratch buffer and passes them to Set, which
// keeps a copy and adds up the run lengths. Apply and Interpret walk the stored words and refuse
// an image whose pixel count differs from that sum, so Set or Generate must have succeeded first.
// Words stay most significant byte first in memory and are swapped only when a little-endian host
// makes or decodes them.
const unsigned short BitmapRLE::m_MaximumRunLength;
const unsigned short BitmapRLE::m_MSB;

BitmapRLE::BitmapRLE()
    : m_BigEndian(nGetByteOrderCPU() == eCPU_big_endian),
      m_pBuffer(nullptr),
      m_AllocatedSize(0),
      m_BufferSize(0),
      m_ResultantImageSize(0) {}

BitmapRLE::~BitmapRLE() { delete[] m_pBuffer; }

unsigned short BitmapRLE::Swap(unsigned short uiWord) const {
  return static_cast<unsigned short>((uiWord << 8) | (uiWord >> 8));
}

// The bytes 80 05 load as 0x0580 on a little-endian host; swapped to 0x8005 they give length 5
// here and true in GetValue.
long BitmapRLE::GetRunLength(unsigned short uiWord) const {
  if (!m_BigEndian) uiWord = Swap(uiWord);
  return uiWord & m_MaximumRunLength;
}

bool BitmapRLE::GetValue(unsigned short uiWord) const {
  if (!m_BigEndian) uiWord = Swap(uiWord);
  return (uiWord & m_MSB) != 0;
}

// Copied as bytes, so the marker needs no swap; it fills exactly the first two words, which is why
// runs start at index 2.
void BitmapRLE::AddMarker(unsigned short* puiBuffer) { memcpy(puiBuffer, "BRLE", 4); }

bool BitmapRLE::Set(const unsigned short* puiBuffer, long lSize) {
  // The size test comes before memcmp, which reads four bytes, or two words.
  if (puiBuffer == nullptr || lSize < 2 || memcmp(puiBuffer, "BRLE", 4) != 0) return false;
  // The buffer only grows; a shorter mask reuses it, and m_BufferSize tells how much of it counts.
  if (m_AllocatedSize < lSize) {
    delete[] m_pBuffer;
    m_pBuffer = new unsigned short[lSize];
    m_AllocatedSize = lSize;
  }
  memcpy(m_pBuffer, puiBuffer, sizeof(unsigned short) * lSize);
  m_BufferSize = lSize;
  m_ResultantImageSize = 0;
  for (long i = 2; i < lSize; i++) m_ResultantImageSize += GetRunLength(m_pBuffer[i]);
  return true;
}

// The caller's buffer needs room for SizeOf() words; Size() leaves out the two marker words.
void BitmapRLE::Get(unsigned short* puiBuffer) {
  if (puiBuffer == nullptr || m_pBuffer == nullptr) return;
  memcpy(puiBuffer, m_pBuffer, sizeof(unsigned short) * m_BufferSize);
}

// Returns the position after the last word written, so calls can be chained. A run of 70000 ones
// becomes lengths 32767, 32767 and 4466, that is 0xFFFF, 0xFFFF and 0x9172 before any swap.
unsigned short* BitmapRLE::SetRunLengthValue(unsigned short* puiOut, long lRunLength, bool bValue) {
  while (lRunLength > 0) {
    unsigned short uiWord = static_cast<unsigned short>(
        lRunLength < m_MaximumRunLength ? lRunLength : m_MaximumRunLength);
    if (bValue) uiWord |= m_MSB;
    *puiOut++ = m_BigEndian ? uiWord : Swap(uiWord);
    // On the last word this reaches zero or goes below it, which ends the loop.
    lRunLength -= m_MaximumRunLength;
  }
  return puiOut;
}

template <class T>
unsigned short* BitmapRLE::pGenerate(const T* pData, long lPixels, unsigned short* puiOut) {
  if (lPixels <= 0) return puiOut;
  bool bValue = (pData[0] != 0);
  long lRun = 1;
  for (long i = 1; i < lPixels; i++) {
    bool bPixel = (pData[i] != 0);
    if (bPixel != bValue) {
      puiOut = SetRunLengthValue(puiOut, lRun, bValue);
      bValue = bPixel;
      lRun = 1;
    } else {
      lRun++;
    }
  }
  return SetRunLengthValue(puiOut, lRun, bValue);
}

// A dimension of 0 or less counts as an empty image and passes with 0 pixels; *plPixels is written
// only when the result is true.
bool BitmapRLE::bMaskableImage(Cimage& oImage, long* plPixels) {
  eImage_data_types eType = oImage.nGetDataType();
  if (eType != eImage_uI2 && eType != eImage_realIEEE) return false;
  int nDim0 = oImage.nGetDimension(0);
  int nDim1 = oImage.nGetDimension(1);
  long lPixels = (nDim0 > 0 && nDim1 > 0) ? static_cast<long>(nDim0) * nDim1 : 0;
  if (lPixels > 0 && (oImage.m_The_Data.pv == nullptr || oImage.m_nBytesAllocated < lPixels ||
                      oImage.m_nBytesAllocated < lPixels * oImage.nBytesPerPixel()))
    return false;
  *plPixels = lPixels;
  return true;
}

// The pixels are read as 16-bit whichever accepted type the image has, so the caller must choose
// by type, as Generate does. A refused image adds no words.
unsigned short* BitmapRLE::GenerateFromUnsignedShortImage(Cimage& oImage, unsigned short* puiOut) {
  long lPixels = 0;
  if (!bMaskableImage(oImage, &lPixels)) return puiOut;
  return pGenerate(oImage.m_The_Data.pui, lPixels, puiOut);
}

unsigned short* BitmapRLE::GenerateFromFloatImage(Cimage& oImage, unsigned short* puiOut) {
  long lPixels = 0;
  if (!bMaskableImage(oImage, &lPixels)) return puiOut;
  return pGenerate(oImage.m_The_Data.pf, lPixels, puiOut);
}

bool BitmapRLE::Generate(Cimage& oImage) {
  long lPixels = 0;
  if (!bMaskableImage(oImage, &lPixels)) return false;
  // At most one word per pixel, plus the marker.
  std::vector<unsigned short> vecScratch(static_cast<size_t>(lPixels) + 2);
  unsigned short* puiStart = vecScratch.data();
  AddMarker(puiStart);
  unsigned short* puiEnd;
  if (oImage.nGetDataType() == eImage_uI2)
    puiEnd = GenerateFromUnsignedShortImage(oImage, puiStart + 2);
  else
    puiEnd = GenerateFromFloatImage(oImage, puiStart + 2);
  // The pointer difference is the word count, marker included. Set copies the words, since the
  // scratch buffer ends with this call; an empty image leaves just the marker.
  return Set(puiStart, static_cast<long>(puiEnd - puiStart));
}

bool BitmapRLE::Apply(Cimage& oImage) {
  long lPixels = 0;
  // Equal counts keep lPos + j within the image's pixels. Only the totals are compared, so a mask
  // made from 100 by 200 pixels also fits 200 by 100.
  if (m_pBuffer == nullptr || !bMaskableImage(oImage, &lPixels) ||
      lPixels != m_ResultantImageSize)
    return false;
  if (lPixels == 0) return true;
  if (oImage.nSetNextPixel(0, 0) != 0) return false;
  bool bFloat = (oImage.nGetDataType() == eImage_realIEEE);
  long lPos = 0;
  for (long i = 2; i < m_BufferSize; i++) {
    long lRun = GetRunLength(m_pBuffer[i]);
    // Pixels under 1-runs keep their values; those runs only move lPos on.
    if (!GetValue(m_pBuffer[i])) {
      if (bFloat)
        for (long j = 0; j < lRun; j++) oImage.m_Next_Pixel.pf[lPos + j] = 0.0f;
      else
        for (long j = 0; j < lRun; j++) oImage.m_Next_Pixel.pui[lPos + j] = 0;
    }
    lPos += lRun;
  }
  return true;
}

// Unlike Apply, this overwrites every pixel, so the image's former values are lost.
bool BitmapRLE::Interpret(Cimage& oImage) {
  long lPixels = 0;
  if (m_pBuffer == nullptr || !bMaskableImage(oImage, &lPixels) ||
      lPixels != m_ResultantImageSize)
    return false;
  if (lPixels == 0) return true;
  if (oImage.nSetNextPixel(0, 0) != 0) return false;
  bool bFloat = (oImage.nGetDataType() == eImage_realIEEE);
  long lPos = 0;
  for (long i = 2; i < m_BufferSize; i++) {
    long lRun = GetRunLength(m_pBuffer[i]);
    bool bValue = GetValue(m_pBuffer[i]);
    if (bFloat)
      for (long j = 0; j < lRun; j++) oImage.m_Next_Pixel.pf[lPos + j] = bValue ? 1.0f : 0.0f;
    else
      for (long j = 0; j < lRun; j++) oImage.m_Next_Pixel.pui[lPos + j] = bValue ? 1 : 0;
    lPos += lRun;
  }
  return true;
}

bool BitmapRLE::Write(const std::string& sFileName) {
  // Appended to the file (made when there is none), through a stream
  // whose descriptor is closed on exec and off the standard numbers.
  FILE* pOut = pFopenKept(sFileName.c_str(), "ab");
  if (pOut == nullptr) return false;
  bool bGood = true;
  // With no mask loaded the file is still opened, nothing is added and the result is true.
  if (m_pBuffer != nullptr && m_BufferSize > 0) {
    const size_t nWords = static_cast<size_t>(m_BufferSize);
    // The words already lie in memory in their coded byte order, so a raw write gives the same
    // bytes on every host.
    bGood = std::fwrite(m_pBuffer, sizeof(unsigned short), nWords, pOut) == nWords;
  }
  // Data the close could not write is lost as well.
  if (std::fclose(pOut) != 0) bGood = false;
  return bGood;
}
