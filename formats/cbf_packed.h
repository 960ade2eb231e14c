// The CCP4-style "packed" decoders of CBF binary sections (version 1 and
// version 2, each also flat and with uncorrelated sections).  They work on
// the section's bytes in memory, so that damaged input can be tried on them
// alone.
//
// A section is 8 bytes of element count (little-endian), 24 unused bytes,
// then a bit stream, least significant bit first, of blocks.  A block is a
// header of 6 bits (version 1) or 7 bits (version 2): its low 3 bits give
// log2 of the block's offset count (1 to 128), the others an index into the
// version's table of offset widths; then that many offsets of that width,
// signed.  The widest entry of a table is the element's width, or 65 bits
// for a flat array, whose offsets are plain differences.  The last block
// holds exactly the elements left; zero bits fill its last byte.
//
// Each element is its offset plus a base, all at the element's width.  The
// base of the first element is 0.  In a flat array or one of a single row,
// the base is the element before.  Otherwise it is the rounded average of
// earlier neighbours that lie on the element's side of the array: left (L),
// the row above (UL, U, UR), and in sections after the first, when they are
// correlated, the same places in the section before (S under the element,
// SUL, SU, SUR):
//   first row of a section: L; its first element S alone (also when the
//     sections are uncorrelated), 0 in the first section;
//   later rows: first element UR U, inner ones L UL U UR, last one L U, a
//     row of one element U; in correlated later sections each with S for L
//     and SUL SU SUR for UL U UR.
// The average of n (1, 2, 4 or 8) neighbours is their sum at the element's
// width read as signed (for unsigned elements too), plus n / 2, shifted
// right by log2 n, in 32-bit arithmetic (64-bit for 64-bit elements).
//
// CBFlib's writer departs from this in places, and its files then do not
// hold the values it was given: in an array of one column it takes the
// element itself for the one above and to the right; of 64-bit elements it
// stores an offset that fits in 32 signed bits between values whose high
// halves differ as the difference of their low halves, and a 65-bit flat
// offset as its low 32 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "cbf_elements.h"

// The variant of the compression: the MIME conversion x-CBF_PACKED_V2 and
// its parameters "flat" and "uncorrelated_sections".
struct tCbfPackedMode {
  bool bV2 = false;                   // 7-bit block headers, the longer width table
  bool bFlat = false;                 // every base the element before; 65-bit widest offsets
  bool bUncorrelatedSections = false; // no average takes the section before
};

// Decodes the nElements elements of a packed section pcData[0, nLen) (the
// bytes after the start marker) of an array of shape rShape, handing each to
// rSink(i, v) for i = 0 .. nElements - 1 in order.  Refuses data shorter
// than the section header and data that ends before the last element
// (kShort); a count field other than nElements (kBadCount); a fixed offset
// width wider than the element, and a shape whose product is not nElements
// where the average needs it (kBadCode); a block announcing more offsets
// than elements are left, bits set after the last element, and bytes after
// its byte (kLong).
template <typename Elem, typename Sink>
eCbfDecode eCbfDecodePacked(const uint8_t* pcData, size_t nLen, size_t nElements,
                            const tCbfArrayShape& rShape, const tCbfPackedMode& rMode,
                            Sink& rSink);

// ---- the decoder's body -------------------------------------------------------

namespace cbf_packed_detail {

constexpr size_t kHeaderBytes = 32;
constexpr unsigned kMaxBlock = 128;
// The table entry of the widest offset, whose width depends on the mode.
constexpr uint8_t kWidestEntry = 0xff;

// What the section's header, the array and the mode give the decoder.
struct tPlan {
  unsigned nHeaderBits = 6;
  const uint8_t* pucWidths = nullptr;  // indexed by the header's high bits
  unsigned nWidest = 0;                // the width of kWidestEntry
  bool bOneRow = true;                 // every base the element before
  size_t nFast = 0;
  size_t nRows = 0;                    // rows of a section
  size_t nSections = 0;
  bool bCorrelated = false;            // averages take the section before
};

// Checks the section's header against the array and lays out the decode:
// kGood with *pstPlan filled, or the outcome that refuses the section.
eCbfDecode ePlan(const uint8_t* pcData, size_t nLen, size_t nElements,
                 const tCbfArrayShape& rShape, const tCbfPackedMode& rMode, unsigned nElementBits,
                 tPlan* pstPlan);

// After the last element, at bit llBit of the coded bytes pcCoded[0, nBytes):
// kGood when only zero bits fill the last byte, else kLong.
eCbfDecode eTail(const uint8_t* pcCoded, size_t nBytes, uint64_t llBit);

// The bytes pc[0, nLeft) (fewer than 8) as the low bytes of a word.
inline uint64_t ullLoadTail(const uint8_t* pc, size_t nLeft) {
  uint64_t ull = 0;
  for (size_t k = 0; k < nLeft; ++k) ull |= static_cast<uint64_t>(pc[k]) << (8 * k);
  return ull;
}

// The arithmetic of averages: 32 bits, 64 for 64-bit elements.
template <typename Elem>
using tArith = typename std::conditional<Elem::kStorageBits == 64, uint64_t, uint32_t>::type;

// The base of n = 2^nShift neighbours whose sum at the element's width is
// the low bits of uSum.
template <typename Elem, unsigned nShift>
inline tArith<Elem> uAverage(tArith<Elem> uSum) {
  using A = tArith<Elem>;
  constexpr A kHalf = static_cast<A>((A{1} << nShift) >> 1);
  if constexpr (Elem::kBits == 32 || Elem::kBits == 64) {
    // The half is added at the element's width, where it may wrap.
    using S = typename std::make_signed<A>::type;
    return static_cast<A>(static_cast<S>(static_cast<A>(uSum + kHalf)) >> nShift);
  } else {
    // The sum is signed at the element's width; the half cannot wrap.
    constexpr unsigned kUp = 32u - static_cast<unsigned>(Elem::kBits);
    const int32_t nSum = static_cast<int32_t>(uSum << kUp) >> kUp;
    return static_cast<A>((nSum + static_cast<int32_t>(kHalf)) >> nShift);
  }
}

// The offsets of the bit stream, one block at a time, each kept at the
// element's width.
template <typename Elem>
class tOffsets {
 public:
  using TU = typename Elem::TUnsigned;

  tOffsets(const uint8_t* pcCoded, size_t nBytes, const tPlan& rstPlan)
      : m_pc(pcCoded), m_nBytes(nBytes), m_llEnd(static_cast<uint64_t>(nBytes) * 8u),
        m_rstPlan(rstPlan) {}

  unsigned nAvail() const { return m_nAvail; }
  const TU* pNext() const { return m_aOff + m_nNext; }
  void Take(unsigned n) {
    m_nAvail -= n;
    m_nNext += n;
  }
  uint64_t llBit() const { return m_llPos; }

  // Reads the next block; nLeft elements are still to be decoded.
  eCbfDecode eFill(size_t nLeft) {
    const unsigned nHeader = m_rstPlan.nHeaderBits;
    if (m_llEnd - m_llPos < nHeader) return eCbfDecode::kShort;
    const unsigned uHeader = static_cast<unsigned>(ullBits(nHeader));
    const unsigned nCount = 1u << (uHeader & 7u);
    unsigned nWidth = m_rstPlan.pucWidths[uHeader >> 3];
    if (nWidth == kWidestEntry) {
      nWidth = m_rstPlan.nWidest;
    } else if (nWidth > static_cast<unsigned>(Elem::kBits)) {
      // Offsets are taken at the element's width: a narrower table entry
      // than this one always holds them, and the writer takes the widest
      // entry past them.
      return eCbfDecode::kBadCode;
    }
    if (nCount > nLeft) return eCbfDecode::kLong;
    if (static_cast<uint64_t>(nCount) * nWidth > m_llEnd - m_llPos) return eCbfDecode::kShort;
    Decode(nCount, nWidth);
    m_nAvail = nCount;
    m_nNext = 0;
    return eCbfDecode::kGood;
  }

 private:
  // nWidth (at most 57) bits at the read position, which has them.
  uint64_t ullBits(unsigned nWidth) {
    const size_t nByte = static_cast<size_t>(m_llPos >> 3);
    const size_t nLeft = m_nBytes - nByte;
    const uint64_t ull = nLeft >= 8 ? ullCbfLoadLE64(m_pc + nByte) : ullLoadTail(m_pc + nByte, nLeft);
    const uint64_t ullValue = (ull >> (m_llPos & 7u)) & ((uint64_t{1} << nWidth) - 1u);
    m_llPos += nWidth;
    return ullValue;
  }

  // The low element bits of an nWidth-bit signed field (1 to 64 bits).
  static TU uWiden(uint64_t ull, unsigned nWidth) {
    const unsigned nUp = 64u - nWidth;
    return static_cast<TU>(static_cast<uint64_t>(static_cast<int64_t>(ull << nUp) >> nUp));
  }

  void Decode(unsigned nCount, unsigned nWidth) {
    if (nWidth == 0) {
      for (unsigned k = 0; k < nCount; ++k) m_aOff[k] = 0;
      return;
    }
    if (nWidth <= 57) {
      // While an 8-byte load at each offset stays within the data, no
      // offset needs a check.
      const uint64_t llLast = m_llPos + static_cast<uint64_t>(nCount - 1) * nWidth;
      if ((llLast >> 3) + 8 <= m_nBytes) {
        // The field's top bit to the word's, then sign-extended down.
        const unsigned nDown = 64u - nWidth;
        uint64_t llPos = m_llPos;
        for (unsigned k = 0; k < nCount; ++k, llPos += nWidth) {
          const uint64_t ull = ullCbfLoadLE64(m_pc + (llPos >> 3)) << (nDown - (llPos & 7u));
          m_aOff[k] = static_cast<TU>(static_cast<uint64_t>(static_cast<int64_t>(ull) >> nDown));
        }
        m_llPos = llPos;
      } else {
        for (unsigned k = 0; k < nCount; ++k) m_aOff[k] = uWiden(ullBits(nWidth), nWidth);
      }
      return;
    }
    // Up to 65 bits, in two reads; bits past the 64th never reach an element.
    for (unsigned k = 0; k < nCount; ++k) {
      const uint64_t ullLow = ullBits(32);
      const uint64_t ullHigh = ullBits(nWidth - 32);
      const uint64_t ull = ullLow | ullHigh << 32;
      m_aOff[k] = nWidth >= 64 ? static_cast<TU>(ull) : uWiden(ull, nWidth);
    }
  }

  const uint8_t* m_pc;
  size_t m_nBytes;
  uint64_t m_llEnd;
  uint64_t m_llPos = 0;
  const tPlan& m_rstPlan;
  unsigned m_nAvail = 0;
  unsigned m_nNext = 0;
  TU m_aOff[kMaxBlock];
};

template <typename Elem, typename Sink>
class tDecoder {
 public:
  using T = typename Elem::T;
  using A = tArith<Elem>;

  tDecoder(const uint8_t* pcCoded, size_t nBytes, size_t nElements, const tPlan& rstPlan,
           Sink& rSink)
      : m_tOff(pcCoded, nBytes, rstPlan), m_nElements(nElements), m_rstPlan(rstPlan),
        m_rSink(rSink) {}

  // Decodes every element; no block reaches past the last one.
  eCbfDecode eRun() { return m_rstPlan.bOneRow ? eOneRow() : eSections(); }

  uint64_t llBit() const { return m_tOff.llBit(); }

 private:
  // The element whose bits are the low element bits of u.
  static T tElement(A u) {
    if constexpr (Elem::kBits == Elem::kStorageBits)
      return static_cast<T>(static_cast<typename Elem::TUnsigned>(u));
    else
      return Elem::tFromBits(static_cast<uint64_t>(u));
  }

  // Elements x .. xEnd - 1 of the row starting at element nFirst, each its
  // offset plus fnBase(x, uLeft) (uLeft the element before); stored in
  // pRow when bStore.
  template <bool bStore, typename FnBase>
  eCbfDecode eSpan(size_t x, size_t xEnd, size_t nFirst, T* pRow, A* puLeft, FnBase fnBase) {
    A uLeft = *puLeft;
    while (x < xEnd) {
      if (m_tOff.nAvail() == 0) {
        const eCbfDecode e = m_tOff.eFill(m_nElements - (nFirst + x));
        if (e != eCbfDecode::kGood) return e;
      }
      const size_t nWant = xEnd - x;
      const unsigned nTake = m_tOff.nAvail() < nWant ? m_tOff.nAvail() : static_cast<unsigned>(nWant);
      const typename Elem::TUnsigned* puOff = m_tOff.pNext();
      for (unsigned k = 0; k < nTake; ++k, ++x) {
        const T v = tElement(static_cast<A>(fnBase(x, uLeft) + puOff[k]));
        if constexpr (bStore) pRow[x] = v;
        m_rSink(nFirst + x, v);
        uLeft = static_cast<A>(v);
      }
      m_tOff.Take(nTake);
    }
    *puLeft = uLeft;
    return eCbfDecode::kGood;
  }

  eCbfDecode eOneRow() {
    A uLeft = 0;
    return eSpan<false>(0, m_nElements, 0, nullptr, &uLeft, [](size_t, A uL) { return uL; });
  }

  // One row of a section: pRow receives it; pAbove is the row above (null
  // in the first row), pUnder and pUnderAbove the same rows of the section
  // before (null when the averages do not take it); uFirst the first element
  // of the section before, the base of this section's first element.
  eCbfDecode eRow(size_t nFirst, T* pRow, const T* pAbove, const T* pUnder,
                  const T* pUnderAbove, A uFirst) {
    const size_t nFast = m_rstPlan.nFast;
    A uLeft = 0;
    if (pAbove == nullptr) {
      // The first row: the first element from the base given, then each
      // from the element before.
      eCbfDecode e = eSpan<true>(0, 1, nFirst, pRow, &uLeft, [uFirst](size_t, A) { return uFirst; });
      if (e != eCbfDecode::kGood) return e;
      return eSpan<true>(1, nFast, nFirst, pRow, &uLeft, [](size_t, A uL) { return uL; });
    }
    // The rows are captured by value: stores into pRow may alias anything
    // for 8-bit elements.
    auto a = [](const T* p, size_t x) { return static_cast<A>(p[x]); };
    eCbfDecode e;
    if (pUnder == nullptr) {
      if (nFast == 1)
        return eSpan<true>(0, 1, nFirst, pRow, &uLeft,
                           [=](size_t, A) { return a(pAbove, 0); });
      e = eSpan<true>(0, 1, nFirst, pRow, &uLeft, [=](size_t, A) {
        return uAverage<Elem, 1>(a(pAbove, 0) + a(pAbove, 1));
      });
      if (e != eCbfDecode::kGood) return e;
      e = eSpan<true>(1, nFast - 1, nFirst, pRow, &uLeft, [=](size_t x, A uL) {
        return uAverage<Elem, 2>(uL + (a(pAbove, x - 1) + a(pAbove, x) + a(pAbove, x + 1)));
      });
      if (e != eCbfDecode::kGood) return e;
      return eSpan<true>(nFast - 1, nFast, nFirst, pRow, &uLeft, [=](size_t x, A uL) {
        return uAverage<Elem, 1>(uL + a(pAbove, x));
      });
    }
    if (nFast == 1)
      return eSpan<true>(0, 1, nFirst, pRow, &uLeft, [=](size_t, A) {
        return uAverage<Elem, 1>(a(pAbove, 0) + a(pUnderAbove, 0));
      });
    e = eSpan<true>(0, 1, nFirst, pRow, &uLeft, [=](size_t, A) {
      return uAverage<Elem, 2>(a(pAbove, 0) + a(pAbove, 1) + a(pUnderAbove, 0) +
                               a(pUnderAbove, 1));
    });
    if (e != eCbfDecode::kGood) return e;
    e = eSpan<true>(1, nFast - 1, nFirst, pRow, &uLeft, [=](size_t x, A uL) {
      return uAverage<Elem, 3>(uL + (a(pAbove, x - 1) + a(pAbove, x) + a(pAbove, x + 1) +
                                     a(pUnder, x) + a(pUnderAbove, x - 1) + a(pUnderAbove, x) +
                                     a(pUnderAbove, x + 1)));
    });
    if (e != eCbfDecode::kGood) return e;
    return eSpan<true>(nFast - 1, nFast, nFirst, pRow, &uLeft, [=](size_t x, A uL) {
      return uAverage<Elem, 2>(uL + (a(pAbove, x) + a(pUnder, x) + a(pUnderAbove, x)));
    });
  }

  eCbfDecode eSections() {
    const size_t nFast = m_rstPlan.nFast;
    const size_t nRows = m_rstPlan.nRows;
    // Two rows of the current section; with correlated sections also the
    // whole section before, into which each row of this one goes once the
    // row after it no longer needs the row it replaces.
    std::vector<T> vecRows(2 * nFast);
    std::vector<T> vecPrior(m_rstPlan.bCorrelated ? nFast * nRows : 0);
    A uFirst = 0;
    size_t nFirst = 0;
    for (size_t z = 0; z < m_rstPlan.nSections; ++z) {
      const bool bPrior = m_rstPlan.bCorrelated && z > 0;
      for (size_t y = 0; y < nRows; ++y, nFirst += nFast) {
        T* pRow = vecRows.data() + (y & 1) * nFast;
        T* pAbove = y > 0 ? vecRows.data() + ((y - 1) & 1) * nFast : nullptr;
        const T* pUnder = bPrior ? vecPrior.data() + y * nFast : nullptr;
        const T* pUnderAbove = bPrior && y > 0 ? pUnder - nFast : nullptr;
        const eCbfDecode e = eRow(nFirst, pRow, pAbove, pUnder, pUnderAbove, uFirst);
        if (e != eCbfDecode::kGood) return e;
        if (y == 0) uFirst = static_cast<A>(pRow[0]);
        if (m_rstPlan.bCorrelated) {
          if (pAbove != nullptr)
            std::memcpy(vecPrior.data() + (y - 1) * nFast, pAbove, nFast * sizeof(T));
          if (y + 1 == nRows) std::memcpy(vecPrior.data() + y * nFast, pRow, nFast * sizeof(T));
        }
      }
    }
    return eCbfDecode::kGood;
  }

  tOffsets<Elem> m_tOff;
  size_t m_nElements;
  const tPlan& m_rstPlan;
  Sink& m_rSink;
};

}  // namespace cbf_packed_detail

template <typename Elem, typename Sink>
eCbfDecode eCbfDecodePacked(const uint8_t* pcData, size_t nLen, size_t nElements,
                            const tCbfArrayShape& rShape, const tCbfPackedMode& rMode,
                            Sink& rSink) {
  using namespace cbf_packed_detail;
  if (pcData == nullptr) nLen = 0;
  tPlan stPlan;
  eCbfDecode e = ePlan(pcData, nLen, nElements, rShape, rMode,
                       static_cast<unsigned>(Elem::kBits), &stPlan);
  if (e != eCbfDecode::kGood) return e;
  const uint8_t* pcCoded = pcData + kHeaderBytes;
  const size_t nBytes = nLen - kHeaderBytes;
  tDecoder<Elem, Sink> tDec(pcCoded, nBytes, nElements, stPlan, rSink);
  e = tDec.eRun();
  if (e != eCbfDecode::kGood) return e;
  return eTail(pcCoded, nBytes, tDec.llBit());
}
