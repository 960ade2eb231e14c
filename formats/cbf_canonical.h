// The canonical-code decoder of CBF binary sections ("x-CBF_CANONICAL").
//
// A section holds a header, a table of code lengths and a stream of codes:
//   bytes 0-7    element count (little-endian)
//   bytes 8-15   minimum element, bytes 16-23 maximum element, 24-31 reserved
//   byte 32      n, the bits of an error coded directly
//   byte 33      maxbits, the most bits of any error
//   then one length byte per symbol: the 2^n direct symbols, the stop
//   symbol, the maxbits - n indirect symbols; a length of 0 is an unused
//   symbol.
// Each element is the one before (0 before the first) plus an error.  A
// direct symbol s is the error whose low n bits are s (sign-extended from
// n bits).  Indirect symbol 2^n + k is followed by an error of n + k bits,
// least significant first, sign-extended from its top bit.  Sums of 24-,
// 32- and 64-bit elements wrap at the element's width; a sum outside the
// range of an 8- or 16-bit element is refused (kOutOfRange).  After the last element comes the stop symbol, then
// zero bits up to the end of its byte.
//
// Bits are taken from each byte least significant first.  The codes are
// the canonical codes of their lengths with the longest codes lowest: the
// codes of the longest length count up from all zeros, each shorter length
// starts at the half (rounded up) of the code after the last code of the
// length below it, and within a length the symbols take ascending codes in
// symbol order.  A code is sent most significant bit first.
//
// The decoder reads only pcData[0, nLen) and refuses every table that is
// not a complete prefix code: CBFlib's writer builds Huffman codes, which
// always are, over the stop symbol and at least one element's symbol (it
// writes no empty arrays), so it makes no incomplete tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "cbf_elements.h"

// Decodes the canonical-code section pcData[0, nLen) of nElements elements
// and hands each to rSink(i, v), i = 0 .. nElements - 1 in order.
template <typename Elem, typename Sink>
eCbfDecode eCbfDecodeCanonical(const uint8_t* pcData, size_t nLen, size_t nElements, Sink& rSink);

// ---- the decoder's body -------------------------------------------------------

namespace cbf_detail {

// Codes up to this many bits are decoded by one look-up of the next bits;
// longer ones bit by bit.
constexpr int kCanonicalLookupBits = 12;
constexpr uint32_t kCanonicalLookupMask = (1u << kCanonicalLookupBits) - 1;

// The longest code taken.  A Huffman code needs a total count of at least
// the Fibonacci number F(L + 2) for a code of L bits, so a code of more than
// 64 bits would take some 10^13 elements.
constexpr int kCanonicalLongestCode = 64;

// The fixed header before the length table.
constexpr size_t kCanonicalHeaderBytes = 34;

// The most directly coded bits taken: a table of 65536 direct symbols.
// CBFlib's writer codes 8 bits directly.
constexpr unsigned kCanonicalMostDirectBits = 16;

// A symbol's entry: bits 0-5 the bits of its code still to consume, bit 7
// set unless the symbol is direct; then bits 8-15 say what it is (0 the
// stop symbol, 1-65 the bits of the error after an indirect symbol, 0xff a
// code longer than the look-up); a direct symbol's error in bits 16-31.
// An entry of the look-up of pairs with bit 6 set is two direct symbols:
// bits 0-5 the bits of both codes, bits 8-15 the second error.
constexpr uint32_t kEntryLength = 0x3f;
constexpr uint32_t kEntryPair = 0x40;
constexpr uint32_t kEntryNotDirect = 0x80;
constexpr uint32_t kEntryStop = 0;
constexpr uint32_t kEntryLong = 0xff;

inline uint32_t uEntryKind(uint32_t uEntry) { return (uEntry >> 8) & 0xff; }

// The decoding tables of a section's code.
struct tCanonicalCode {
  size_t nCodedStart = 0;                         // the byte where the codes start
  int nLongest = 0;                               // the longest code's bits
  uint32_t auLookup[1u << kCanonicalLookupBits];  // by the next bits, first bit lowest
  // The same, but where the next bits hold two direct codes with a second
  // error of 8 bits, the entry of both.
  uint32_t auPairs[1u << kCanonicalLookupBits];
  // For each code length: its first (lowest) code, its number of codes and
  // the index in vuEntries of the entry of its first code.
  uint64_t aullFirst[kCanonicalLongestCode + 1];
  uint32_t auCount[kCanonicalLongestCode + 1];
  uint32_t auOffset[kCanonicalLongestCode + 1];
  std::vector<uint32_t> vuEntries;  // by code length, then symbol (bits to consume 0)
};

// Reads and checks the header and the length table of a section of
// nElements elements of nElementBits bits, and builds the tables.
eCbfDecode eReadCanonicalCode(const uint8_t* pcData, size_t nLen, size_t nElements,
                              int nElementBits, tCanonicalCode* pstCode);

// The stream of codes: bits are taken from uBuf's lowest bit up; nBits of
// them are data (bits above them may be the next bytes' bits, never bits
// from outside the data); bytes from nPos on are still to be loaded.
struct tCanonicalBits {
  const uint8_t* pc = nullptr;
  size_t nLen = 0;
  size_t nPos = 0;
  uint64_t uBuf = 0;
  unsigned nBits = 0;
};

// Brings the bits held to at least 56 while 8 bytes remain, with one load
// (the bytes whose bits do not all fit are loaded again next time); near the
// end byte by byte, as many as fit.
inline void CanonicalRefill(tCanonicalBits* pstBits) {
  tCanonicalBits& b = *pstBits;
  if (b.nLen - b.nPos >= 8) {
    b.uBuf |= ullCbfLoadLE64(b.pc + b.nPos) << b.nBits;
    b.nPos += (63 - b.nBits) >> 3;
    b.nBits |= 56;
  } else {
    while (b.nBits <= 56 && b.nPos < b.nLen) {
      b.uBuf |= static_cast<uint64_t>(b.pc[b.nPos++]) << b.nBits;
      b.nBits += 8;
    }
  }
}

// Drops nCount (below 64, at most nBits) bits.
inline void CanonicalConsume(tCanonicalBits* pstBits, unsigned nCount) {
  pstBits->uBuf >>= nCount;
  pstBits->nBits -= nCount;
}

// Decodes a code longer than the look-up at the stream's head, bit by bit:
// *puEntry gets its symbol's entry.  kShort when the data ends in it.
eCbfDecode eCanonicalLongCode(const tCanonicalCode& stCode, tCanonicalBits* pstBits,
                              uint32_t* puEntry);

// The next nCount (up to 65) bits as a number, first bit lowest; the bits
// past 64 are dropped.  False when the data ends first.
bool bCanonicalBits(tCanonicalBits* pstBits, unsigned nCount, uint64_t* pullValue);

// The symbol at the stream's head: its entry, its code consumed.
inline eCbfDecode eCanonicalSymbol(const tCanonicalCode& stCode, tCanonicalBits* pstBits,
                                   uint32_t* puEntry) {
  CanonicalRefill(pstBits);
  const uint32_t uEntry = stCode.auLookup[pstBits->uBuf & kCanonicalLookupMask];
  if ((uEntry & kEntryNotDirect) != 0 && uEntryKind(uEntry) == kEntryLong)
    return eCanonicalLongCode(stCode, pstBits, puEntry);
  const unsigned nCodeBits = uEntry & kEntryLength;
  // Past the data's end the look-up saw zero bits: a code that needs them
  // is cut.
  if (nCodeBits > pstBits->nBits) return eCbfDecode::kShort;
  CanonicalConsume(pstBits, nCodeBits);
  *puEntry = uEntry;
  return eCbfDecode::kGood;
}

// After the stop symbol: at most the rest of its byte, all zero.
inline eCbfDecode eCanonicalEnd(const tCanonicalBits& stBits) {
  if (stBits.nLen - stBits.nPos > 0 || stBits.nBits >= 8) return eCbfDecode::kLong;
  const uint64_t ullPadding = stBits.uBuf & ((uint64_t{1} << stBits.nBits) - 1);
  return ullPadding == 0 ? eCbfDecode::kGood : eCbfDecode::kLong;
}

}  // namespace cbf_detail

template <typename Elem, typename Sink>
eCbfDecode eCbfDecodeCanonical(const uint8_t* pcData, size_t nLen, size_t nElements, Sink& rSink) {
  using namespace cbf_detail;
  // Sums are kept in 32 bits (64 for 64-bit elements) and narrowed to the
  // element's width as they are handed on.
  using TSum = typename std::conditional<Elem::kBits == 64, uint64_t, uint32_t>::type;
  if (pcData == nullptr) nLen = 0;
  std::vector<tCanonicalCode> vstCode(1);  // 32 kB of tables: on the heap
  tCanonicalCode& stCode = vstCode[0];
  const eCbfDecode eTable = eReadCanonicalCode(pcData, nLen, nElements, Elem::kBits, &stCode);
  if (eTable != eCbfDecode::kGood) return eTable;

  tCanonicalBits b;
  b.pc = pcData;
  b.nLen = nLen;
  b.nPos = stCode.nCodedStart;
  // The rare paths work on a copy of the bits: b's address is never
  // taken, so that it stays in registers (and the sink's stores cannot
  // alias it).
  auto fnOnCopy = [&b](auto fnRare) {
    tCanonicalBits stCopy = b;
    const auto result = fnRare(&stCopy);
    b = stCopy;
    return result;
  };
  TSum tSum = 0;
  size_t i = 0;
  // CBFlib's writer forms the errors of 8- and 16-bit elements at a wider
  // width, so that every sum of its streams is an element; a sum outside
  // the element's range is damaged data (CBFlib's reader would cap it at
  // the range's end).  32-bit errors wrap, as the writer's do.
  auto fnInRange = [&tSum]() {
    if constexpr (Elem::kBits <= 16) {
      const int64_t llSum = Elem::kSigned ? static_cast<int64_t>(static_cast<int32_t>(tSum))
                                          : static_cast<int64_t>(tSum);
      return llSum == static_cast<int64_t>(Elem::tFromBits(tSum));
    } else {
      (void)tSum;  // wider elements wrap: every sum is one
      return true;
    }
  };
  // One or two direct errors of short codes: false when uPair is not that
  // (or is cut by the data's end).  A direct code where the stop symbol
  // belongs is data past the end (*peFault kLong); a sum that is no
  // element stops the decode too (*peFault kOutOfRange).
  auto fnPair = [&](uint32_t uPair, eCbfDecode* peFault) {
    if ((uPair & kEntryNotDirect) != 0 || (uPair & kEntryLength) > b.nBits) return false;
    CanonicalConsume(&b, uPair & kEntryLength);
    tSum += static_cast<TSum>(static_cast<int32_t>(uPair) >> 16);
    if (!fnInRange()) {
      *peFault = eCbfDecode::kOutOfRange;
      return false;
    }
    rSink(i++, Elem::tFromBits(tSum));
    if ((uPair & kEntryPair) != 0) {
      if (i == nElements) {
        *peFault = eCbfDecode::kLong;
        return false;
      }
      tSum += static_cast<TSum>(static_cast<int8_t>(uPair >> 8));
      if (!fnInRange()) {
        *peFault = eCbfDecode::kOutOfRange;
        return false;
      }
      rSink(i++, Elem::tFromBits(tSum));
    }
    return true;
  };
  eCbfDecode eFault = eCbfDecode::kGood;
  while (i < nElements) {
    // The common case: after a refill the bits hold four look-ups.
    CanonicalRefill(&b);
    int nPairs = 0;
    while (nPairs < 4 && i < nElements &&
           fnPair(stCode.auPairs[b.uBuf & kCanonicalLookupMask], &eFault))
      ++nPairs;
    if (eFault != eCbfDecode::kGood) return eFault;
    if (nPairs == 4 || i == nElements) continue;
    if (nPairs != 0) CanonicalRefill(&b);
    // An indirect symbol, a long code, the stop symbol, or near the end of
    // the data a direct code on its own.
    uint32_t uEntry = stCode.auLookup[b.uBuf & kCanonicalLookupMask];
    if ((uEntry & kEntryNotDirect) != 0 && uEntryKind(uEntry) == kEntryLong) {
      const eCbfDecode eLong = fnOnCopy(
          [&](tCanonicalBits* pstBits) { return eCanonicalLongCode(stCode, pstBits, &uEntry); });
      if (eLong != eCbfDecode::kGood) return eLong;
    }
    const unsigned nCodeBits = uEntry & kEntryLength;
    if (nCodeBits > b.nBits) return eCbfDecode::kShort;
    CanonicalConsume(&b, nCodeBits);
    if ((uEntry & kEntryNotDirect) == 0) {
      tSum += static_cast<TSum>(static_cast<int32_t>(uEntry) >> 16);
    } else {
      const unsigned nErrorBits = uEntryKind(uEntry);
      if (nErrorBits == kEntryStop) return eCbfDecode::kShort;  // the stream ends early
      uint64_t ullError = 0;
      if (nErrorBits <= b.nBits && nErrorBits < 64) {
        ullError = b.uBuf & ((uint64_t{1} << nErrorBits) - 1);
        CanonicalConsume(&b, nErrorBits);
      } else if (!fnOnCopy([&](tCanonicalBits* pstBits) {
                   return bCanonicalBits(pstBits, nErrorBits, &ullError);
                 })) {
        return eCbfDecode::kShort;
      }
      if (nErrorBits < 64) {
        const unsigned nShift = 64 - nErrorBits;
        ullError = static_cast<uint64_t>(static_cast<int64_t>(ullError << nShift) >> nShift);
      }
      tSum += static_cast<TSum>(ullError);
    }
    if (!fnInRange()) return eCbfDecode::kOutOfRange;
    rSink(i++, Elem::tFromBits(tSum));
  }
  // The stop symbol must follow the last element.
  uint32_t uEntry = 0;
  const eCbfDecode eStop =
      fnOnCopy([&](tCanonicalBits* pstBits) { return eCanonicalSymbol(stCode, pstBits, &uEntry); });
  if (eStop != eCbfDecode::kGood) return eStop;
  if ((uEntry & kEntryNotDirect) == 0 || uEntryKind(uEntry) != kEntryStop) return eCbfDecode::kLong;
  return eCanonicalEnd(b);
}
