// Fast reading of an image's counts row by row.
//
// Whole-image loops (statistics, resampling, grey mapping) would otherwise
// make one indirect call per pixel through Cimage::prfGetPixel.  For the
// getters whose value depends only on the stored word, CimageRows reads the
// buffer directly, giving exactly the getter's value; any other getter (and
// any image whose buffer does not hold all its pixels) is read through the
// getter itself.
//
// Use:  CimageRows oRows(oImage);
//       oRows.vVisit([&](const auto& oLoad) { ... oLoad.row(y)[x] ... });
// The visitor is instantiated once per kind of buffer, so its inner loop
// sees an inlineable load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Cimage.h"

class CimageRows {
 public:
  enum eKind {
    eGeneric,  // through the getter
    eU16,
    eI16,
    eU8,
    eI8,
    eI32,
    eU32,
    eF32,
    eI32Offset,  // 32-bit counts with a pixel value offset
    eTable16     // 16-bit words through a table of all 65536 values
  };

  explicit CimageRows(Cimage& oImage) : m_roImage(oImage) {
    m_nWidth = oImage.nGetDimension(0);
    m_nHeight = oImage.nGetDimension(1);
    vChoose();
  }

  eKind eGetKind() const { return m_eKind; }

  // Row loaders: row(y) gives an object whose operator[](x) is the count
  // at (x, y); x and y must lie inside the image.
  template <class T>
  struct RowOf {
    const T* m_p;
    float operator[](int nX) const { return static_cast<float>(m_p[nX]); }
  };
  template <class T>
  struct LoadPlain {
    const T* m_p;
    size_t m_nWidth;
    RowOf<T> row(int nY) const { return RowOf<T>{m_p + static_cast<size_t>(nY) * m_nWidth}; }
  };
  struct RowOffset {
    const int32_t* m_p;
    int m_nOffset;
    float operator[](int nX) const {
      return static_cast<float>(static_cast<int64_t>(m_p[nX]) - m_nOffset);
    }
  };
  struct LoadOffset {
    const int32_t* m_p;
    size_t m_nWidth;
    int m_nOffset;
    RowOffset row(int nY) const {
      return RowOffset{m_p + static_cast<size_t>(nY) * m_nWidth, m_nOffset};
    }
  };
  struct RowTable {
    const uint16_t* m_p;
    const float* m_pfTable;
    float operator[](int nX) const { return m_pfTable[m_p[nX]]; }
  };
  struct LoadTable {
    const uint16_t* m_p;
    size_t m_nWidth;
    const float* m_pfTable;
    RowTable row(int nY) const {
      return RowTable{m_p + static_cast<size_t>(nY) * m_nWidth, m_pfTable};
    }
  };
  struct RowGeneric {
    Cimage* m_po;
    float (Cimage::*m_prf)(int, int);
    int m_nY;
    float operator[](int nX) const { return (m_po->*m_prf)(nX, m_nY); }
  };
  struct LoadGeneric {
    Cimage* m_po;
    float (Cimage::*m_prf)(int, int);
    RowGeneric row(int nY) const { return RowGeneric{m_po, m_prf, nY}; }
  };

  template <class V>
  void vVisit(V&& oVisitor) {
    const size_t nW = static_cast<size_t>(m_nWidth > 0 ? m_nWidth : 0);
    const Cimage_pixel_pointers& u = m_roImage.m_The_Data;
    switch (m_eKind) {
      case eU16: oVisitor(LoadPlain<uint16_t>{u.pui, nW}); break;
      case eI16: oVisitor(LoadPlain<int16_t>{u.pi, nW}); break;
      case eU8: oVisitor(LoadPlain<unsigned char>{u.puc, nW}); break;
      case eI8:
        oVisitor(LoadPlain<signed char>{reinterpret_cast<const signed char*>(u.pc), nW});
        break;
      case eI32: oVisitor(LoadPlain<int32_t>{u.pn, nW}); break;
      case eU32: oVisitor(LoadPlain<uint32_t>{u.pun, nW}); break;
      case eF32: oVisitor(LoadPlain<float>{u.pf, nW}); break;
      case eI32Offset: oVisitor(LoadOffset{u.pn, nW, m_roImage.m_nPixValOffset}); break;
      case eTable16: oVisitor(LoadTable{u.pui, nW, m_afTable.data()}); break;
      case eGeneric:
      default: oVisitor(LoadGeneric{&m_roImage, m_roImage.prfGetPixel}); break;
    }
  }

 private:
  // Smallest image for which a table of all 16-bit words pays for itself.
  static constexpr int64_t ms_nTableMinPixels = 65536;

  bool bHolds(int nBytesPerPixel) const {
    if (m_nWidth <= 0 || m_nHeight <= 0 || m_roImage.m_The_Data.pv == nullptr) return false;
    const int64_t nNeed = static_cast<int64_t>(m_nWidth) * m_nHeight * nBytesPerPixel;
    return m_roImage.m_nBytesAllocated >= nNeed;
  }

  void vTable(float (Cimage::*prfCvt)(unsigned short)) {
    if (static_cast<int64_t>(m_nWidth) * m_nHeight < ms_nTableMinPixels || !bHolds(2)) return;
    m_afTable.resize(65536);
    for (int i = 0; i < 65536; ++i)
      m_afTable[static_cast<size_t>(i)] = (m_roImage.*prfCvt)(static_cast<unsigned short>(i));
    m_eKind = eTable16;
  }

  void vChoose() {
    m_eKind = eGeneric;
    const auto prfGet = m_roImage.prfGetPixel;
    if (prfGet == &Cimage::fGetuiPixel) {
      if (bHolds(2)) m_eKind = eU16;
    } else if (prfGet == &Cimage::fGetfPixel) {
      if (bHolds(4)) m_eKind = eF32;
    } else if (prfGet == &Cimage::fGetKORVAPixel) {
      vTable(&Cimage::fCvtKORVAtoFloat);
    } else if (prfGet == &Cimage::fGetDIP2030Pixel) {
      vTable(&Cimage::fCvtDIP2030toFloat);
    } else if (prfGet == &Cimage::fGetCBFPixel) {
      if (bHolds(4)) m_eKind = eI32Offset;
    } else if (prfGet == &Cimage::fGetPixel) {
      switch (m_roImage.m_eData_type) {
        case eImage_uI2: if (bHolds(2)) m_eKind = eU16; break;
        case eImage_I2: if (bHolds(2)) m_eKind = eI16; break;
        case eImage_ubyte: if (bHolds(1)) m_eKind = eU8; break;
        case eImage_byte: if (bHolds(1)) m_eKind = eI8; break;
        case eImage_I4: if (bHolds(4)) m_eKind = eI32; break;
        case eImage_uI4: if (bHolds(4)) m_eKind = eU32; break;
        case eImage_realIEEE: if (bHolds(4)) m_eKind = eF32; break;
        default: break;
      }
    }
  }

  Cimage& m_roImage;
  int m_nWidth = 0;
  int m_nHeight = 0;
  eKind m_eKind = eGeneric;
  std::vector<float> m_afTable;
};
