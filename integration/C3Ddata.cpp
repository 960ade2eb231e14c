// The shoebox: voxel storage and conversion to float values.

#include "C3Ddata.h"

#include <cstdio>
#include <limits>

#include "Cimage.h"

C3Ddata::C3Ddata(int nExt0, int nExt1, int nExt2, int nOrig0, int nOrig1, int nOrig2,
                 e3Ddata_types eType) {
  m_nExt[0] = nExt0 > 0 ? nExt0 : 0;
  m_nExt[1] = nExt1 > 0 ? nExt1 : 0;
  m_nExt[2] = nExt2 > 0 ? nExt2 : 0;
  m_nOrigOffset[0] = nOrig0;
  m_nOrigOffset[1] = nOrig1;
  m_nOrigOffset[2] = nOrig2;
  vGetMemory(eType);
}

C3Ddata::~C3Ddata() { delete[] m_pflData; }

int64_t C3Ddata::nVoxels() const {
  if (m_nExt[0] <= 0 || m_nExt[1] <= 0 || m_nExt[2] <= 0) return 0;
  // Each factor is at most INT_MAX, so the first product fits; the second
  // may not and is checked.
  int64_t n = static_cast<int64_t>(m_nExt[0]) * m_nExt[1];
  if (__builtin_mul_overflow(n, static_cast<int64_t>(m_nExt[2]), &n) ||
      n > std::numeric_limits<int>::max())
    return 0;
  return n;
}

void C3Ddata::vSetViews(double* pdBlock) {
  m_pflData = pdBlock;
  m_pfData = reinterpret_cast<float*>(pdBlock);
  m_puiData = reinterpret_cast<unsigned short*>(pdBlock);
  m_pnData = reinterpret_cast<int*>(pdBlock);
}

void C3Ddata::vGetMemory(e3Ddata_types eType) {
  delete[] m_pflData;
  vSetViews(nullptr);
  m_eType = eType;
  int64_t nVox = nVoxels();
  // Voxel area in 4-byte words, raised to an even number.
  int64_t nWords;
  if (eType == e3Ddata_ushort)
    nWords = (nVox + 1) / 2;
  else if (eType == e3Ddata_double)
    nWords = 2 * nVox;
  else
    nWords = nVox;
  if (nWords % 2) nWords++;
  m_nAlloc = static_cast<int>(nVox);
  vSetViews(new double[static_cast<size_t>(nWords / 2 + 1)]());
}

int C3Ddata::nConvertToFloat(Cimage* poImage, C3Ddata* /* po3DdataOut */) {
  if (m_eType == e3Ddata_float) return 0;
  if (poImage != nullptr) m_poImage = poImage;
  if (m_eType == e3Ddata_int) {
    // Same size of value: convert in place.
    int64_t nVox = nVoxels();
    for (int64_t i = 0; i < nVox; i++) {
      float fValue = static_cast<float>(m_pnData[i]);
      m_pfData[i] = fValue;
    }
    m_eType = e3Ddata_float;
    return 0;
  }
  if (m_eType == e3Ddata_double) return 0;
  if (m_poImage == nullptr) {
    printf("C3Ddata ERROR, no image properties available for conversion!\n");
    return 4;
  }
  // Unsigned 16-bit values: counts through the image's word converter, into
  // a block sized for floats.
  int64_t nVox = nVoxels();
  double* pdOld = m_pflData;
  unsigned short* puiOld = m_puiData;
  m_pflData = nullptr;
  vGetMemory(e3Ddata_float);
  for (int64_t i = 0; i < nVox; i++)
    m_pfData[i] = (m_poImage->*(m_poImage->prfCvtUItoFloat))(puiOld[i]);
  delete[] pdOld;
  return 0;
}
