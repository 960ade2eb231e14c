// The inflating of deflate data by gunzip's rules (see
// pomrixsys_unpack_deflate.h).
//
// Each code is read through a table of its first bits, whose entry gives
// what the codeword is (a literal, a length or distance with the count of
// its extra bits, the end of the block, a codeword that gunzip refuses, or
// where the table of a longer codeword's further bits is) and how many
// bits it takes. Most symbols are decoded in a loop that checks the room
// left in the input and the output once for a few of them, with the
// stream's bits in a 64-bit window refilled eight bytes at a time; near
// the end of either, one symbol at a time is decoded with every check.
#include "pomrixsys_unpack_deflate.h"

#include <endian.h>

#include <cstring>

namespace pomrix_unpack {

namespace {

const int kMaxCodeBits = 15;
const int kMostLitLen = 286;  // a header may declare; the fixed code has 288
const int kMostDist = 30;     // a header may declare; the fixed code has 32
const int kPrecodeSymbols = 19;

// The base and extra bits of the length symbols 257..285 and of the
// distance symbols 0..29.
const uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic header gives the code lengths' own code.
const uint8_t kPrecodeOrder[kPrecodeSymbols] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                11, 4,  12, 3, 13, 2, 14, 1, 15};

// A table entry: the bits it takes (the low six bits: a codeword's with
// the extra bits after it, a length's or distance's; of a first table's
// entry whose codeword is longer, the table's bits), the codeword's bits
// alone (bits 8 to 11; of such an entry, the further table's bits), what
// it is, and its value (a literal's byte, a length's or distance's base,
// where the further table starts). The bits of a further table's entry
// are those past the first table's.
const uint32_t kBitsMask = 63;
const unsigned kCodeShift = 8;
const uint32_t kBad = 1u << 12;   // a codeword that no symbol gunzip takes has
const uint32_t kSub = 1u << 13;   // the first bits of longer codewords
const uint32_t kEnd = 1u << 14;   // the end of the block
const uint32_t kLit = 1u << 15;   // a literal
const unsigned kValueShift = 16;

uint32_t uEntry(uint32_t uFlags, unsigned nCode, unsigned nExtra, unsigned uValue) {
  return uFlags | (nCode + nExtra) | nCode << kCodeShift | uValue << kValueShift;
}

// The entry of a symbol of a literal/length or distance code.
uint32_t uSymbolEntry(bool bLitLen, unsigned nSymbol, unsigned nBits) {
  if (bLitLen) {
    if (nSymbol < 256) return uEntry(kLit, nBits, 0, nSymbol);
    if (nSymbol == 256) return uEntry(kEnd, nBits, 0, 0);
    if (nSymbol < static_cast<unsigned>(kMostLitLen))
      return uEntry(0, nBits, kLengthExtra[nSymbol - 257], kLengthBase[nSymbol - 257]);
    return uEntry(kBad, nBits, 0, 0);  // 286, 287: no length
  }
  if (nSymbol < static_cast<unsigned>(kMostDist))
    return uEntry(0, nBits, kDistExtra[nSymbol], kDistBase[nSymbol]);
  return uEntry(kBad, nBits, 0, 0);  // 30, 31: no distance
}

// The bits of a byte in the other order.
struct tReversed {
  uint8_t au[256];
  constexpr tReversed() : au() {
    for (unsigned i = 0; i < 256; ++i) {
      unsigned u = 0;
      for (unsigned k = 0; k < 8; ++k) u |= (i >> k & 1) << (7 - k);
      au[i] = static_cast<uint8_t>(u);
    }
  }
};
constexpr tReversed kReversed;

// A codeword of nBits bits, its first bit highest, as the stream gives it:
// first bit lowest.
unsigned uReversed(unsigned uCode, unsigned nBits) {
  const unsigned u = unsigned(kReversed.au[uCode & 0xff]) << 8 | kReversed.au[uCode >> 8 & 0xff];
  return u >> (16 - nBits);
}

// How complete a code is.
enum eShape { kComplete, kOneOfOneBit, kEmpty, kOther };

// The shape of the code of the lengths given, and the count of each length.
eShape eShapeOf(const uint8_t* puLengths, unsigned nCount, unsigned* anCount) {
  std::memset(anCount, 0, sizeof(unsigned) * (kMaxCodeBits + 1));
  for (unsigned i = 0; i < nCount; ++i) ++anCount[puLengths[i]];
  anCount[0] = 0;
  int nLeft = 1;
  unsigned nUsed = 0;
  for (int nLen = 1; nLen <= kMaxCodeBits; ++nLen) {
    nLeft = nLeft * 2 - static_cast<int>(anCount[nLen]);
    if (nLeft < 0) return kOther;  // over-subscribed
    nUsed += anCount[nLen];
  }
  if (nLeft == 0) return kComplete;
  if (nUsed == 0) return kEmpty;
  if (nUsed == 1 && anCount[1] == 1) return kOneOfOneBit;
  return kOther;
}

// Builds the table of a literal/length or distance code whose shape is
// not kOther, of nTableBits first bits and further tables after those, in
// pu (nEntries at most: false past them, which no code of at most 15 bits
// takes). An entry that no codeword reaches (of a code not complete) is
// kBad.
bool bBuildTable(const uint8_t* puLengths, unsigned nCount, const unsigned* anCount,
                 eShape eShape, bool bLitLen, unsigned nTableBits, uint32_t* pu,
                 size_t nEntries) {
  const size_t nFirst = size_t(1) << nTableBits;
  if (eShape != kComplete)
    for (size_t i = 0; i < nFirst; ++i) pu[i] = kBad;
  // The symbols by their codewords, and those in canonical order.
  unsigned anOffset[kMaxCodeBits + 2];
  anOffset[1] = 0;
  for (int nLen = 1; nLen <= kMaxCodeBits; ++nLen)
    anOffset[nLen + 1] = anOffset[nLen] + anCount[nLen];
  uint16_t anSorted[288];
  for (unsigned nSymbol = 0; nSymbol < nCount; ++nSymbol)
    if (puLengths[nSymbol] != 0)
      anSorted[anOffset[puLengths[nSymbol]]++] = static_cast<uint16_t>(nSymbol);
  const unsigned nUsed = anOffset[kMaxCodeBits + 1];
  unsigned uCode = 0;
  unsigned nLenOf = 0;
  size_t nNext = nFirst;           // where the next further table goes
  unsigned uPrefix = ~0u;          // the first bits of the further table under way
  size_t nSubAt = 0;
  unsigned nSubBits = 0;
  for (unsigned i = 0; i < nUsed; ++i) {
    const unsigned nSymbol = anSorted[i];
    const unsigned nLen = puLengths[nSymbol];
    if (i > 0) uCode = (uCode + 1) << (nLen - nLenOf);
    nLenOf = nLen;
    const unsigned uWord = uReversed(uCode, nLen);
    if (nLen <= nTableBits) {
      const uint32_t u = uSymbolEntry(bLitLen, nSymbol, nLen);
      for (size_t k = uWord; k < nFirst; k += size_t(1) << nLen) pu[k] = u;
      continue;
    }
    const unsigned uFirst = uWord & static_cast<unsigned>(nFirst - 1);
    if (uFirst != uPrefix) {
      // A further table for the codewords of these first bits: as many
      // bits as the longest of them has past the first table's. They
      // follow in canonical order, the longest last.
      uPrefix = uFirst;
      unsigned nLongest = nLen;
      unsigned uAhead = uCode;
      for (unsigned j = i + 1; j < nUsed; ++j) {
        const unsigned nAheadLen = puLengths[anSorted[j]];
        uAhead = (uAhead + 1) << (nAheadLen - puLengths[anSorted[j - 1]]);
        if ((uReversed(uAhead, nAheadLen) & (nFirst - 1)) != uFirst) break;
        nLongest = nAheadLen;
      }
      nSubBits = nLongest - nTableBits;
      nSubAt = nNext;
      nNext += size_t(1) << nSubBits;
      if (nNext > nEntries) return false;
      for (size_t k = nSubAt; k < nNext; ++k) pu[k] = kBad;
      pu[uFirst] = kSub | nTableBits | nSubBits << kCodeShift |
                   static_cast<uint32_t>(nSubAt) << kValueShift;
    }
    const uint32_t u = uSymbolEntry(bLitLen, nSymbol, nLen - nTableBits);
    const size_t nStep = size_t(1) << (nLen - nTableBits);
    for (size_t k = uWord >> nTableBits; k < (size_t(1) << nSubBits); k += nStep)
      pu[nSubAt + k] = u;
  }
  return true;
}

// The stream's bits, first bit lowest, in a window of 64 bits: bits
// [0, nBits) are the next ones, those above either zero or the ones after
// them. Past the input's end it reads zeros, and counts them.
struct tBits {
  const uint8_t* puStart;
  const uint8_t* pu;
  const uint8_t* puEnd;
  uint64_t ull = 0;
  unsigned nBits = 0;
  size_t nPast = 0;

  // At least 56 bits, eight bytes of input there at pu.
  void vRefillFast() {
    uint64_t ullWord;
    std::memcpy(&ullWord, pu, 8);
    ull |= le64toh(ullWord) << nBits;
    pu += (63 - nBits) >> 3;
    nBits |= 56;
  }
  // At least 56 bits; false when the stream has run far past the input's
  // end (no sound stream takes those zeros: at most the window's bytes of
  // them are ever read).
  bool bRefill() {
    if (puEnd - pu >= 8) {
      vRefillFast();
      return true;
    }
    while (nBits <= 56) {
      if (pu < puEnd)
        ull |= uint64_t(*pu++) << nBits;
      else
        ++nPast;
      nBits += 8;
    }
    return nPast <= 16;
  }
  void vDrop(unsigned n) {
    ull >>= n;
    nBits -= n;
  }
  // n bits (at most 32, in the window).
  unsigned uTake(unsigned n) {
    const unsigned u = static_cast<unsigned>(ull & ((uint64_t(1) << n) - 1));
    vDrop(n);
    return u;
  }
  // The bits taken so far.
  uint64_t ullTaken() const {
    return uint64_t(static_cast<size_t>(pu - puStart) + nPast) * 8 - nBits;
  }
  // Goes on from byte nAt, the window emptied.
  void vSeek(size_t nAt) {
    pu = puStart + nAt;
    ull = 0;
    nBits = 0;
    nPast = 0;
  }
};

// The outcome of a block's symbols.
enum eBlock { kBlockDone, kBlockNoRoom, kBlockRefused };

// The entry of a literal/length or distance codeword at the window's start
// (at least 15 bits there), the further table's looked up.
inline uint32_t uLookUp(const uint32_t* pu, uint64_t ullMask, tBits& oBits) {
  uint32_t u = pu[oBits.ull & ullMask];
  if (u & kSub) {
    oBits.vDrop(u & kBitsMask);
    u = pu[(u >> kValueShift) +
           (static_cast<uint32_t>(oBits.ull) & ~(~0u << (u >> kCodeShift & 15)))];
  }
  return u;
}

// The length or distance of an entry of one, from the codeword's extra
// bits at the window's start (its flags, above the codeword's bits, are
// clear).
inline uint32_t uValueOf(uint32_t u, uint64_t ull) {
  const uint64_t ullBits = ull & ((uint64_t(1) << (u & kBitsMask)) - 1);
  return (u >> kValueShift) + static_cast<uint32_t>(ullBits >> (u >> kCodeShift & kBitsMask));
}

// Copies a match of nLength bytes from nDist bytes back, in words of 16
// or 8 bytes (up to 16 bytes written past its end).
inline __attribute__((always_inline)) void vCopyFast(uint8_t* puOut, size_t nDist,
                                                     unsigned nLength) {
  uint8_t* const puEnd = puOut + nLength;
  const uint8_t* puFrom = puOut - nDist;
  if (nDist >= 16) {
    do {
      std::memcpy(puOut, puFrom, 16);
      puOut += 16;
      puFrom += 16;
    } while (puOut < puEnd);
    return;
  }
  if (nDist >= 8) {
    do {
      std::memcpy(puOut, puFrom, 8);
      puOut += 8;
      puFrom += 8;
    } while (puOut < puEnd);
    return;
  }
  if (nDist == 1) {
    // A run of one byte.
    const uint64_t ullRun = *puFrom * 0x0101010101010101ull;
    do {
      std::memcpy(puOut, &ullRun, 8);
      std::memcpy(puOut + 8, &ullRun, 8);
      puOut += 16;
    } while (puOut < puEnd);
    return;
  }
  // A shorter distance: its first eight bytes one by one, then words from
  // the bytes a whole number of periods back (8 to 14 bytes), which are
  // made by then.
  for (int i = 0; i < 8; ++i) puOut[i] = puFrom[i];
  static const uint8_t kPeriods[8] = {0, 8, 8, 9, 8, 10, 12, 14};
  puFrom = puOut + 8 - kPeriods[nDist];
  puOut += 8;
  while (puOut < puEnd) {
    std::memcpy(puOut, puFrom, 8);
    puOut += 8;
    puFrom += 8;
  }
}

// The symbols of one block up to its end, into the output from *ppuOut on
// (the output's start at puStart, its end at puLimit).
inline __attribute__((always_inline)) eBlock eSymbolsHere(tBits& oBits, const uint32_t* puLitLen,
                                                          const uint32_t* puDist,
                                                          uint8_t* puStart, uint8_t** ppuOut,
                                                          uint8_t* puLimit) {
  const uint64_t ullLitLenMask = (uint64_t(1) << CgunzipInflater::kLitLenTableBits) - 1;
  const uint64_t ullDistMask = (uint64_t(1) << CgunzipInflater::kDistTableBits) - 1;
  uint8_t* puOut = *ppuOut;
  eBlock e = kBlockDone;
  // While there are 16 bytes of input (two refills) and room for two
  // literals, a match and the 16 bytes a copy may write past it, no check
  // of either for the symbols of one turn. A turn starts with at least 56
  // bits in the window and the entry of the first codeword looked up (an
  // entry of the first table needs its 11 bits; a refill leaves the bits
  // there as they are): three literals of the first table (11 bits each at
  // most), then the next entry; or up to two, then a length (its codeword
  // and extra bits, 20 bits at most), a refill when fewer than 28 bits are
  // left, a distance (28 bits at most). Each turn ends with a refill, and
  // the next entry is looked up while the match is copied. The reader's
  // state is in registers: the window's bit count in the low byte of nBits
  // (an entry's bits are taken off with the whole entry: what is above the
  // low byte is not looked at).
  const size_t kInTurn = 16, kOutTurn = 2 + 258 + 16;
  if (oBits.puEnd - oBits.pu >= static_cast<ptrdiff_t>(kInTurn) &&
      puLimit - puOut >= static_cast<ptrdiff_t>(kOutTurn)) {
    const uint8_t* const puInLast = oBits.puEnd - kInTurn;
    uint8_t* const puOutLast = puLimit - kOutTurn;
    const uint8_t* pu = oBits.pu;
    uint64_t ull = oBits.ull;
    uint32_t nBits = oBits.nBits;
    auto Refill = [&] {
      uint64_t ullWord;
      std::memcpy(&ullWord, pu, 8);
      ull |= le64toh(ullWord) << (nBits & 63);
      pu += 7 - (nBits >> 3 & 7);
      nBits |= 56;
    };
    auto Drop = [&](uint32_t u) {
      ull >>= u & kBitsMask;
      nBits -= u;
    };
    bool bEnded = false;
    Refill();
    uint32_t u = puLitLen[ull & ullLitLenMask];
    while (pu <= puInLast && puOut <= puOutLast) {
      if (u & kLit) {
        uint32_t uLit = u;
        Drop(u);
        u = puLitLen[ull & ullLitLenMask];
        *puOut++ = static_cast<uint8_t>(uLit >> kValueShift);
        if (u & kLit) {
          uLit = u;
          Drop(u);
          u = puLitLen[ull & ullLitLenMask];
          *puOut++ = static_cast<uint8_t>(uLit >> kValueShift);
          if (u & kLit) {
            uLit = u;
            Drop(u);
            u = puLitLen[ull & ullLitLenMask];
            Refill();
            *puOut++ = static_cast<uint8_t>(uLit >> kValueShift);
            continue;
          }
        }
      }
      if (u & (kSub | kEnd | kBad)) {
        if (u & kSub) {
          Drop(u);
          u = puLitLen[(u >> kValueShift) +
                       (static_cast<uint32_t>(ull) & ~(~0u << (u >> kCodeShift & 15)))];
          if (u & kLit) {
            const uint32_t uLit = u;
            Drop(u);
            u = puLitLen[ull & ullLitLenMask];
            Refill();
            *puOut++ = static_cast<uint8_t>(uLit >> kValueShift);
            continue;
          }
        }
        if (u & (kEnd | kBad)) {
          if (u & kBad) {
            e = kBlockRefused;
          } else {
            Drop(u);
            bEnded = true;
          }
          break;
        }
      }
      // A length, then its distance.
      const uint32_t nLength = uValueOf(u, ull);
      Drop(u);
      if ((nBits & 0xff) < 28) Refill();
      uint32_t uDist = puDist[ull & ullDistMask];
      if (uDist & (kSub | kBad)) {
        if (uDist & kSub) {
          Drop(uDist);
          uDist = puDist[(uDist >> kValueShift) +
                         (static_cast<uint32_t>(ull) & ~(~0u << (uDist >> kCodeShift & 15)))];
        }
        if (uDist & kBad) {
          e = kBlockRefused;
          break;
        }
      }
      const size_t nDist = uValueOf(uDist, ull);
      Drop(uDist);
      if (nDist > static_cast<size_t>(puOut - puStart)) {
        e = kBlockRefused;  // before the output's start
        break;
      }
      Refill();
      u = puLitLen[ull & ullLitLenMask];
      vCopyFast(puOut, nDist, nLength);
      puOut += nLength;
    }
    oBits.pu = pu;
    oBits.ull = ull;
    oBits.nBits = nBits & 0xff;
    if (e != kBlockDone || bEnded) {
      *ppuOut = puOut;
      return e;
    }
  }

  // Near the end of the input or of the output: one symbol at a time,
  // every check made.
  for (;;) {
    // At least 48 bits: a length with its extra bits, a distance with its.
    if (oBits.nBits < 48 && !oBits.bRefill()) {
      e = kBlockRefused;
      break;
    }
    const uint32_t u = uLookUp(puLitLen, ullLitLenMask, oBits);
    if (u & kLit) {
      if (puOut == puLimit) {
        e = kBlockNoRoom;
        break;
      }
      oBits.vDrop(u & kBitsMask);
      *puOut++ = static_cast<uint8_t>(u >> kValueShift);
      continue;
    }
    if (u & (kEnd | kBad)) {
      if (u & kBad)
        e = kBlockRefused;
      else
        oBits.vDrop(u & kBitsMask);
      break;
    }
    const uint32_t nLength = uValueOf(u, oBits.ull);
    oBits.vDrop(u & kBitsMask);
    const uint32_t uDist = uLookUp(puDist, ullDistMask, oBits);
    if (uDist & kBad) {
      e = kBlockRefused;
      break;
    }
    const size_t nDist = uValueOf(uDist, oBits.ull);
    oBits.vDrop(uDist & kBitsMask);
    if (nDist > static_cast<size_t>(puOut - puStart)) {
      e = kBlockRefused;
      break;
    }
    if (nLength > static_cast<size_t>(puLimit - puOut)) {
      e = kBlockNoRoom;
      break;
    }
    const uint8_t* puFrom = puOut - nDist;
    for (uint32_t i = 0; i < nLength; ++i) puOut[i] = puFrom[i];
    puOut += nLength;
  }
  *ppuOut = puOut;
  return e;
}

// The same for any processor of the family, and, where the processor has
// them, with the shifts and masks of a variable count that take one
// instruction (BMI2: most of the work is such shifts and masks).
eBlock eSymbolsAnywhere(tBits& oBits, const uint32_t* puLitLen, const uint32_t* puDist,
                        uint8_t* puStart, uint8_t** ppuOut, uint8_t* puLimit) {
  return eSymbolsHere(oBits, puLitLen, puDist, puStart, ppuOut, puLimit);
}
using tSymbols = eBlock (*)(tBits&, const uint32_t*, const uint32_t*, uint8_t*, uint8_t**,
                            uint8_t*);
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("bmi2"))) eBlock eSymbolsBmi2(tBits& oBits, const uint32_t* puLitLen,
                                                    const uint32_t* puDist, uint8_t* puStart,
                                                    uint8_t** ppuOut, uint8_t* puLimit) {
  return eSymbolsHere(oBits, puLitLen, puDist, puStart, ppuOut, puLimit);
}
tSymbols pfSymbolsHere() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("bmi2") ? eSymbolsBmi2 : eSymbolsAnywhere;
}
#else
tSymbols pfSymbolsHere() { return eSymbolsAnywhere; }
#endif

}  // namespace

CgunzipInflater::CgunzipInflater() = default;

void CgunzipInflater::vBuildFixed() {
  // The fixed codes, whose length symbols 286 and 287 and distance symbols
  // 30 and 31 gunzip refuses.
  m_bFixedBuilt = true;
  uint8_t au[288];
  unsigned anCount[kMaxCodeBits + 1];
  for (int i = 0; i < 288; ++i) au[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  eShapeOf(au, 288, anCount);
  bBuildTable(au, 288, anCount, kComplete, true, kLitLenTableBits, m_auFixedLitLen,
              sizeof m_auFixedLitLen / sizeof m_auFixedLitLen[0]);
  for (int i = 0; i < 32; ++i) au[i] = 5;
  eShapeOf(au, 32, anCount);
  bBuildTable(au, 32, anCount, kComplete, false, kDistTableBits, m_auFixedDist,
              sizeof m_auFixedDist / sizeof m_auFixedDist[0]);
}

CgunzipInflater::eEnd CgunzipInflater::eInflate(const uint8_t* pu, size_t n, uint8_t* puOut,
                                                size_t nCap, size_t* pnUsed, size_t* pnMade) {
  tBits oBits;
  oBits.puStart = oBits.pu = pu;
  oBits.puEnd = pu + n;
  uint8_t* const puLimit = puOut + nCap;
  uint8_t* puAt = puOut;
  for (bool bFinal = false; !bFinal;) {
    if (!oBits.bRefill()) return kRefused;
    bFinal = oBits.uTake(1) != 0;
    const unsigned uType = oBits.uTake(2);
    if (uType == 0) {
      // Stored: from the next byte, the length, its complement, the bytes.
      oBits.vDrop(oBits.nBits % 8);
      const uint64_t ullAt = oBits.ullTaken();
      if (ullAt > uint64_t(n) * 8) return kRefused;
      const size_t nAt = static_cast<size_t>(ullAt / 8);
      if (n - nAt < 4) return kRefused;
      const unsigned uLen = pu[nAt] | unsigned(pu[nAt + 1]) << 8;
      const unsigned uNot = pu[nAt + 2] | unsigned(pu[nAt + 3]) << 8;
      if ((uLen ^ 0xffffu) != uNot || n - nAt - 4 < uLen) return kRefused;
      if (uLen > static_cast<size_t>(puLimit - puAt)) return kNoRoom;
      if (uLen != 0) std::memcpy(puAt, pu + nAt + 4, uLen);
      puAt += uLen;
      oBits.vSeek(nAt + 4 + uLen);
      continue;
    }
    if (uType == 3) return kRefused;
    if (uType == 1 && !m_bFixedBuilt) vBuildFixed();
    const uint32_t* puLitLen = m_auFixedLitLen;
    const uint32_t* puDist = m_auFixedDist;
    if (uType == 2) {
      // Dynamic: the counts of the codes, the code of their lengths, the
      // lengths.
      const unsigned nLitLen = oBits.uTake(5) + 257;
      const unsigned nDist = oBits.uTake(5) + 1;
      const unsigned nPrecode = oBits.uTake(4) + 4;
      if (nLitLen > kMostLitLen || nDist > kMostDist) return kRefused;
      uint8_t auPrecode[kPrecodeSymbols] = {};
      for (unsigned i = 0; i < nPrecode; ++i) {
        if (oBits.nBits < 3 && !oBits.bRefill()) return kRefused;
        auPrecode[kPrecodeOrder[i]] = static_cast<uint8_t>(oBits.uTake(3));
      }
      unsigned anCount[kMaxCodeBits + 1];
      if (eShapeOf(auPrecode, kPrecodeSymbols, anCount) != kComplete) return kRefused;
      {
        // A complete code of at most 7 bits: every codeword in the table,
        // an entry the symbol above its bits.
        unsigned anNext[8];
        unsigned uCode = 0;
        anNext[0] = 0;
        for (int nLen = 1; nLen <= 7; ++nLen) {
          uCode = (uCode + anCount[nLen - 1]) << 1;
          anNext[nLen] = uCode;
        }
        for (unsigned nSymbol = 0; nSymbol < kPrecodeSymbols; ++nSymbol) {
          const unsigned nLen = auPrecode[nSymbol];
          if (nLen == 0) continue;
          const uint16_t u = static_cast<uint16_t>(nSymbol << 8 | nLen);
          for (unsigned k = uReversed(anNext[nLen]++, nLen); k < 128; k += 1u << nLen)
            m_auPrecode[k] = u;
        }
      }
      uint8_t auLengths[kMostLitLen + kMostDist];
      const unsigned nLengths = nLitLen + nDist;
      for (unsigned i = 0; i < nLengths;) {
        if (oBits.nBits < 16 && !oBits.bRefill()) return kRefused;
        const uint16_t u = m_auPrecode[oBits.ull & 127];
        oBits.vDrop(u & 0xff);
        const unsigned uSymbol = u >> 8;
        if (uSymbol < 16) {
          auLengths[i++] = static_cast<uint8_t>(uSymbol);
          continue;
        }
        unsigned uRepeat;
        uint8_t uLength = 0;
        if (uSymbol == 16) {
          if (i == 0) return kRefused;  // nothing to repeat
          uLength = auLengths[i - 1];
          uRepeat = 3 + oBits.uTake(2);
        } else if (uSymbol == 17) {
          uRepeat = 3 + oBits.uTake(3);
        } else {
          uRepeat = 11 + oBits.uTake(7);
        }
        if (uRepeat > nLengths - i) return kRefused;  // past the codes declared
        std::memset(auLengths + i, uLength, uRepeat);
        i += uRepeat;
      }
      const eShape eLitLen = eShapeOf(auLengths, nLitLen, anCount);
      if (eLitLen != kComplete && eLitLen != kOneOfOneBit) return kRefused;
      if (!bBuildTable(auLengths, nLitLen, anCount, eLitLen, true, kLitLenTableBits, m_auLitLen,
                       kLitLenEntries))
        return kRefused;
      const eShape eDist = eShapeOf(auLengths + nLitLen, nDist, anCount);
      if (eDist == kOther) return kRefused;
      if (!bBuildTable(auLengths + nLitLen, nDist, anCount, eDist, false, kDistTableBits,
                       m_auDist, kDistEntries))
        return kRefused;
      puLitLen = m_auLitLen;
      puDist = m_auDist;
    }
    static const tSymbols s_pfSymbols = pfSymbolsHere();
    switch (s_pfSymbols(oBits, puLitLen, puDist, puOut, &puAt, puLimit)) {
      case kBlockDone:
        break;
      case kBlockNoRoom:
        return kNoRoom;
      case kBlockRefused:
        return kRefused;
    }
  }
  const uint64_t ullTaken = oBits.ullTaken();
  if (ullTaken > uint64_t(n) * 8) return kRefused;
  *pnUsed = static_cast<size_t>((ullTaken + 7) / 8);
  *pnMade = static_cast<size_t>(puAt - puOut);
  return kInflated;
}

}  // namespace pomrix_unpack
