// The canonical-code decoder of CBF binary sections: the reading of the
// code table and the rare paths of the decode (long codes, wide errors).
#include "cbf_canonical.h"

#include <algorithm>

namespace {

// The low nCount bits of u in reverse order: a code sent most significant
// bit first, as it lies in the stream's bits taken lowest first.
uint32_t uReversed(uint64_t u, int nCount) {
  uint32_t r = 0;
  for (int i = 0; i < nCount; ++i) r = r << 1 | static_cast<uint32_t>((u >> i) & 1);
  return r;
}

// The entry of symbol s (no bits to consume) in a table of nDirect direct
// bits.
uint32_t uSymbolEntry(size_t s, unsigned nDirect) {
  using namespace cbf_detail;
  const size_t nDirectSymbols = size_t{1} << nDirect;
  if (s < nDirectSymbols) {
    const int32_t nError = s >= nDirectSymbols / 2
                               ? static_cast<int32_t>(s) - static_cast<int32_t>(nDirectSymbols)
                               : static_cast<int32_t>(s);
    return static_cast<uint32_t>(static_cast<uint16_t>(nError)) << 16;
  }
  if (s == nDirectSymbols) return kEntryNotDirect | kEntryStop << 8;
  const uint32_t uErrorBits = nDirect + static_cast<uint32_t>(s - nDirectSymbols);
  return kEntryNotDirect | uErrorBits << 8;
}

}  // namespace

eCbfDecode cbf_detail::eReadCanonicalCode(const uint8_t* pcData, size_t nLen, size_t nElements,
                                          int nElementBits, tCanonicalCode* pstCode) {
  if (pcData == nullptr || nLen < kCanonicalHeaderBytes) return eCbfDecode::kShort;
  if (ullCbfLoadLE64(pcData) != static_cast<uint64_t>(nElements)) return eCbfDecode::kBadCount;
  // The minimum and maximum are not held against the elements: CBFlib's
  // writer puts wrong ones in its 64-bit sections.  The reserved bytes are
  // not read.
  // The error of an element against the one before needs at most one bit
  // more than the element; at least one bit is coded directly.
  const unsigned nDirect = pcData[32];
  const unsigned nMaxBits = pcData[33];
  if (nDirect < 1 || nDirect > kCanonicalMostDirectBits || nDirect > nMaxBits ||
      nMaxBits > static_cast<unsigned>(nElementBits) + 1)
    return eCbfDecode::kBadCode;
  const size_t nSymbols = (size_t{1} << nDirect) + 1 + (nMaxBits - nDirect);
  if (nLen - kCanonicalHeaderBytes < nSymbols) return eCbfDecode::kShort;
  const uint8_t* pcLengths = pcData + kCanonicalHeaderBytes;
  pstCode->nCodedStart = kCanonicalHeaderBytes + nSymbols;

  uint32_t* puCount = pstCode->auCount;
  std::fill(puCount, puCount + kCanonicalLongestCode + 1, 0u);
  size_t nUsed = 0;
  for (size_t s = 0; s < nSymbols; ++s) {
    const unsigned nBits = pcLengths[s];
    if (nBits > static_cast<unsigned>(kCanonicalLongestCode)) return eCbfDecode::kBadCode;
    if (nBits == 0) continue;  // a symbol the data does not use
    ++puCount[nBits];
    ++nUsed;
  }
  // The lengths must give a complete prefix code: llOpen counts the codes
  // of the length still free, which the longer codes must fill exactly.
  // Once more are free than longer codes remain, the code cannot be
  // complete (this also keeps llOpen small).
  int64_t llOpen = 1;
  size_t nLonger = nUsed;
  int nLongest = 0;
  for (int l = 1; l <= kCanonicalLongestCode; ++l) {
    llOpen = 2 * llOpen - puCount[l];
    nLonger -= puCount[l];
    if (puCount[l] != 0) nLongest = l;
    if (llOpen < 0) return eCbfDecode::kBadCode;                               // over-subscribed
    if (static_cast<uint64_t>(llOpen) > nLonger) return eCbfDecode::kBadCode;  // incomplete
    if (llOpen == 0) break;
  }
  if (nLonger != 0) return eCbfDecode::kBadCode;  // codes left beyond a full tree
  pstCode->nLongest = nLongest;

  // The first code of each length, the longest lowest.
  uint64_t* pullFirst = pstCode->aullFirst;
  std::fill(pullFirst, pullFirst + kCanonicalLongestCode + 1, uint64_t{0});
  for (int l = nLongest - 1; l >= 1; --l)
    pullFirst[l] = (pullFirst[l + 1] + puCount[l + 1] + 1) >> 1;
  uint32_t* puOffset = pstCode->auOffset;
  uint32_t uOffset = 0;
  for (int l = 0; l <= kCanonicalLongestCode; ++l) {
    puOffset[l] = uOffset;
    uOffset += puCount[l];
  }
  std::vector<uint32_t>& vuEntries = pstCode->vuEntries;
  vuEntries.assign(nUsed, 0);
  uint32_t auNext[kCanonicalLongestCode + 1];
  std::copy(puOffset, puOffset + kCanonicalLongestCode + 1, auNext);
  for (size_t s = 0; s < nSymbols; ++s) {
    const unsigned nBits = pcLengths[s];
    if (nBits != 0) vuEntries[auNext[nBits]++] = uSymbolEntry(s, nDirect);
  }

  // The look-up by the next kCanonicalLookupBits bits of the stream: every
  // code up to that length fills the entries that start with it, a longer
  // code marks the entry of its first bits.
  constexpr uint32_t kLookupSize = 1u << kCanonicalLookupBits;
  constexpr uint32_t kLongEntry = kEntryNotDirect | kEntryLong << 8;
  std::fill(pstCode->auLookup, pstCode->auLookup + kLookupSize, kLongEntry);
  for (int l = 1; l <= nLongest; ++l) {
    for (uint32_t j = 0; j < puCount[l]; ++j) {
      const uint64_t ullCode = pullFirst[l] + j;
      if (l <= kCanonicalLookupBits) {
        const uint32_t uEntry = vuEntries[puOffset[l] + j] | static_cast<uint32_t>(l);
        for (uint32_t k = uReversed(ullCode, l); k < kLookupSize; k += 1u << l)
          pstCode->auLookup[k] = uEntry;
      } else {
        const uint64_t ullHead = ullCode >> (l - kCanonicalLookupBits);
        pstCode->auLookup[uReversed(ullHead, kCanonicalLookupBits)] = kLongEntry;
      }
    }
  }
  // Pairs: a direct code and, in the bits after it, another direct code
  // whose error fits in 8 bits.  The look-up after the first code's bits
  // sees zeros in the bits the index does not hold; its symbol is the next
  // one only if its code lies within the bits held.
  for (uint32_t k = 0; k < kLookupSize; ++k) {
    const uint32_t uFirst = pstCode->auLookup[k];
    pstCode->auPairs[k] = uFirst;
    if ((uFirst & kEntryNotDirect) != 0) continue;
    const uint32_t nFirstBits = uFirst & kEntryLength;
    const uint32_t uSecond = pstCode->auLookup[k >> nFirstBits];
    const uint32_t nSecondBits = uSecond & kEntryLength;
    const int32_t nSecondError = static_cast<int32_t>(uSecond) >> 16;
    if ((uSecond & kEntryNotDirect) != 0 || nFirstBits + nSecondBits > kCanonicalLookupBits ||
        nSecondError < INT8_MIN || nSecondError > INT8_MAX)
      continue;
    pstCode->auPairs[k] = (uFirst & ~kEntryLength) | (nFirstBits + nSecondBits) | kEntryPair |
                          static_cast<uint32_t>(static_cast<uint8_t>(nSecondError)) << 8;
  }
  return eCbfDecode::kGood;
}

eCbfDecode cbf_detail::eCanonicalLongCode(const tCanonicalCode& stCode, tCanonicalBits* pstBits,
                                          uint32_t* puEntry) {
  uint64_t ullCode = 0;
  for (int l = 1; l <= stCode.nLongest; ++l) {
    if (pstBits->nBits == 0) {
      CanonicalRefill(pstBits);
      if (pstBits->nBits == 0) return eCbfDecode::kShort;
    }
    ullCode = ullCode << 1 | (pstBits->uBuf & 1);
    CanonicalConsume(pstBits, 1);
    const uint64_t ullIndex = ullCode - stCode.aullFirst[l];
    if (ullIndex < stCode.auCount[l]) {
      *puEntry = stCode.vuEntries[stCode.auOffset[l] + ullIndex];
      return eCbfDecode::kGood;
    }
  }
  // A complete code leaves no bits that are not a code.
  return eCbfDecode::kBadCode;
}

bool cbf_detail::bCanonicalBits(tCanonicalBits* pstBits, unsigned nCount, uint64_t* pullValue) {
  uint64_t ullValue = 0;
  unsigned nDone = 0;
  while (nDone < nCount) {
    CanonicalRefill(pstBits);
    const unsigned nTake = std::min({nCount - nDone, 32u, pstBits->nBits});
    if (nTake == 0) return false;
    const uint64_t ullChunk = pstBits->uBuf & ((uint64_t{1} << nTake) - 1);
    if (nDone < 64) ullValue |= ullChunk << nDone;
    CanonicalConsume(pstBits, nTake);
    nDone += nTake;
  }
  *pullValue = ullValue;
  return true;
}
