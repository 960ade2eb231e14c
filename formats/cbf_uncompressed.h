// Uncompressed CBF binary sections: elements stored one after the other at
// their width, little- or big-endian.  Works on bytes in memory, fed in
// pieces.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cbf_elements.h"

// Decodes whole elements of the type Elem (1, 2, 3, 4 or 8 bytes each) from
// pcData[0, nLen), element number *pnDecoded up to nElements, and hands each
// to rSink(index, value).  Stops at nElements or when the bytes left do not
// hold a whole element.  Returns the bytes consumed: the bytes of an element
// cut by the end of the piece are for the next one.
template <typename Elem, typename Sink>
size_t nCbfDecodeUncompressedPiece(const uint8_t* pcData, size_t nLen, size_t nElements,
                                   bool bBigEndian, size_t* pnDecoded, Sink& rSink) {
  constexpr size_t kBytes = static_cast<size_t>(Elem::kBits / 8);
  if (pcData == nullptr) nLen = 0;
  size_t n = *pnDecoded;
  if (n >= nElements) return 0;
  const size_t nWhole = nLen / kBytes;
  const size_t nTake = nWhole < nElements - n ? nWhole : nElements - n;
  const uint8_t* pc = pcData;
  for (size_t k = 0; k < nTake; ++k, pc += kBytes) {
    uint64_t u = 0;
    for (size_t b = 0; b < kBytes; ++b) {
      const unsigned nShift = static_cast<unsigned>(8 * (bBigEndian ? kBytes - 1 - b : b));
      u |= static_cast<uint64_t>(pc[b]) << nShift;
    }
    rSink(n++, Elem::tFromBits(u));
  }
  *pnDecoded = n;
  return nTake * kBytes;
}
