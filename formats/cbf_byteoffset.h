// The byte-offset decoder of CBF binary sections: the plain decoder, fed
// the section in pieces, and the pixel-count decoder with its SSE2 and AVX2
// bodies.  It works on bytes in memory, so that damaged input can be tried
// on it alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cbf_elements.h"

// Running state of a decode that is fed the section in pieces.
struct tCbfByteOffsetState {
  uint32_t uiLast = 0;   // the last value decoded (all arithmetic wraps at 32 bits)
  size_t nDecoded = 0;   // elements written so far
};

// Decodes byte-offset elements from pcData[0, nLen), element number
// st.nDecoded up to nElements, and hands each to rSink(index, value).  Each
// element is the previous one plus a delta: one signed byte; the byte -128
// escapes to a little-endian signed 16-bit delta, whose value -32768 escapes
// to a 32-bit delta, whose value INT32_MIN escapes to a 64-bit delta.
// Values are kept to their low 32 bits.  Stops when nElements are decoded
// or when the bytes left do not hold a whole element (an escape cut by the
// end of the piece).  Returns the bytes consumed; bytes after a cut element
// are for the next piece.
template <typename Sink>
size_t nCbfDecodeByteOffsetInto(const uint8_t* pcData, size_t nLen, size_t nElements,
                                tCbfByteOffsetState* pstState, Sink& rSink);

// The same, storing the elements in pnOut[st.nDecoded, nElements).
size_t nCbfDecodeByteOffsetPiece(const uint8_t* pcData, size_t nLen, int32_t* pnOut,
                                 size_t nElements, tCbfByteOffsetState* pstState);

// The value a pixel count v is stored as: 0 when v is negative, else
// v + nAdd (nAdd 0 or 1) kept within 32 bits.
inline int32_t nCbfStoredCount(int32_t nValue, int32_t nAdd) {
  return nValue < 0 ? 0 : (nValue > INT32_MAX - nAdd ? INT32_MAX : nValue + nAdd);
}

// The same, storing each element v as a pixel count does: 0 when v is
// negative, else v + nAdd (nAdd 0 or 1) kept within 32 bits; *pnMin and
// *pnMax follow the elements as decoded.  Runs of one-byte deltas are
// decoded sixteen at a time.
size_t nCbfDecodeByteOffsetCounts(const uint8_t* pcData, size_t nLen, size_t nElements,
                                  tCbfByteOffsetState* pstState, int32_t* pnOut, int32_t nAdd,
                                  int32_t* pnMin, int32_t* pnMax);

// Decodes a whole section: returns the elements written (at most
// nElements).  A delta that runs past nLen ends the decode before it.
size_t nCbfDecodeByteOffset(const uint8_t* pcData, size_t nLen, int32_t* pnOut,
                            size_t nElements);

// Running state of a decode of elements of any type fed in pieces.
struct tCbfByteOffsetState64 {
  uint64_t ullLast = 0;  // the running value, wrapping at 64 bits
  size_t nDecoded = 0;   // elements handed on so far
};

// The byte-offset decode of elements of any type Elem (see cbf_elements.h),
// with the contract of nCbfDecodeByteOffsetInto: the running value is kept
// in 64 bits, a 64-bit delta is added whole, and each element handed to
// rSink(index, value) is the running value wrapped to the element's width
// (the deltas are little-endian whatever the elements' byte order).
template <typename Elem, typename Sink>
size_t nCbfDecodeByteOffsetElements(const uint8_t* pcData, size_t nLen, size_t nElements,
                                    tCbfByteOffsetState64* pstState, Sink& rSink);

// ---- the decoder's body -------------------------------------------------------

namespace cbf_detail {

inline uint32_t uiLoad32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint16_t uiLoad16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline uint32_t uiWiden8(uint8_t c) {
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)));
}

inline uint32_t uiWiden16(uint16_t u) {
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(u)));
}

// The longest element: escape byte, 16-bit escape, 32-bit escape, 64-bit delta.
constexpr size_t kLongestElement = 1 + 2 + 4 + 8;

// Adds the delta of the escaped element at pc (its escape byte first, all
// kLongestElement bytes there) to *puiValue; the element's length.
inline size_t nWholeEscape(const uint8_t* pc, uint32_t* puiValue) {
  const uint16_t u16 = uiLoad16(pc + 1);
  if (u16 != 0x8000u) {
    *puiValue += uiWiden16(u16);
    return 3;
  }
  const uint32_t u32 = uiLoad32(pc + 3);
  if (u32 != 0x80000000u) {
    *puiValue += u32;
    return 7;
  }
  *puiValue += uiLoad32(pc + 7);  // the low half of the 64-bit delta
  return 15;
}

// The two bodies of nCbfDecodeByteOffsetCounts, which takes the AVX2 one
// where the processor has AVX2 (bAvx2Decoder); both are here for the tests.
// Without AVX2 in the build, nDecodeCountsAvx2 is the SSE2 one.
bool bAvx2Decoder();
size_t nDecodeCountsSse2(const uint8_t* pcData, size_t nLen, size_t nElements,
                         tCbfByteOffsetState* pstState, int32_t* pnOut, int32_t nAdd,
                         int32_t* pnMin, int32_t* pnMax);
size_t nDecodeCountsAvx2(const uint8_t* pcData, size_t nLen, size_t nElements,
                         tCbfByteOffsetState* pstState, int32_t* pnOut, int32_t nAdd,
                         int32_t* pnMin, int32_t* pnMax);

}  // namespace cbf_detail

template <typename Sink>
size_t nCbfDecodeByteOffsetInto(const uint8_t* pcData, size_t nLen, size_t nElements,
                                tCbfByteOffsetState* pstState, Sink& rSink) {
  using namespace cbf_detail;
  size_t i = 0;
  size_t n = pstState->nDecoded;
  uint32_t v = pstState->uiLast;
  if (pcData == nullptr) nLen = 0;
  // While a whole element of any width fits, no element needs a bounds check.
  while (n < nElements && nLen - i >= kLongestElement) {
    const uint8_t c = pcData[i];
    if (c != 0x80) {
      v += uiWiden8(c);
      ++i;
    } else {
      i += nWholeEscape(pcData + i, &v);
    }
    rSink(n++, v);
  }
  // The last bytes: an element that does not fit is left for the next piece.
  while (n < nElements && i < nLen) {
    const size_t nLeft = nLen - i;
    const uint8_t c = pcData[i];
    size_t nStep = 1;
    uint32_t uiDelta = 0;
    if (c != 0x80) {
      uiDelta = uiWiden8(c);
    } else {
      if (nLeft < 3) break;
      const uint16_t u16 = uiLoad16(pcData + i + 1);
      if (u16 != 0x8000u) {
        uiDelta = uiWiden16(u16);
        nStep = 3;
      } else {
        if (nLeft < 7) break;
        const uint32_t u32 = uiLoad32(pcData + i + 3);
        if (u32 != 0x80000000u) {
          uiDelta = u32;
          nStep = 7;
        } else {
          if (nLeft < 15) break;
          uiDelta = uiLoad32(pcData + i + 7);
          nStep = 15;
        }
      }
    }
    v += uiDelta;
    i += nStep;
    rSink(n++, v);
  }
  pstState->nDecoded = n;
  pstState->uiLast = v;
  return i;
}

template <typename Elem, typename Sink>
size_t nCbfDecodeByteOffsetElements(const uint8_t* pcData, size_t nLen, size_t nElements,
                                    tCbfByteOffsetState64* pstState, Sink& rSink) {
  using namespace cbf_detail;
  size_t i = 0;
  size_t n = pstState->nDecoded;
  uint64_t v = pstState->ullLast;
  if (pcData == nullptr) nLen = 0;
  while (n < nElements && i < nLen) {
    const size_t nLeft = nLen - i;
    const uint8_t c = pcData[i];
    if (c != 0x80) {
      v += static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(c)));
      ++i;
    } else {
      if (nLeft < 3) break;
      const uint16_t u16 = uiLoad16(pcData + i + 1);
      if (u16 != 0x8000u) {
        v += static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(u16)));
        i += 3;
      } else {
        if (nLeft < 7) break;
        const uint32_t u32 = uiLoad32(pcData + i + 3);
        if (u32 != 0x80000000u) {
          v += static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(u32)));
          i += 7;
        } else {
          if (nLeft < 15) break;
          v += static_cast<uint64_t>(uiLoad32(pcData + i + 7)) |
               static_cast<uint64_t>(uiLoad32(pcData + i + 11)) << 32;
          i += 15;
        }
      }
    }
    rSink(n++, Elem::tFromBits(v));
  }
  pstState->nDecoded = n;
  pstState->ullLast = v;
  return i;
}
