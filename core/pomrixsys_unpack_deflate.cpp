// The walk of a deflate stream's codewords (see pomrixsys_unpack_deflate.h).
//
// Each code is read through a table of its first bits: an entry gives
// what the codeword is (a literal, a length, the end of the block, a
// codeword no symbol has, or the first bits of a longer codeword, decoded
// then one bit after another) and how many bits the codeword and the extra
// bits after it take, which is all the walk needs of it.
#include "pomrixsys_unpack_deflate.h"

#include <endian.h>

#include <cstring>

namespace pomrix_unpack {

namespace {

const int kMaxCodeBits = 15;
const int kLitLenSymbols = 288;  // of the fixed code; a header may declare 286
const int kDistSymbols = 32;     // of the fixed code; a header may declare 30
const int kMostLitLen = 286;
const int kMostDist = 30;
const int kPrecodeSymbols = 19;

// Extra bits of the length symbols 257..285 and of the distance symbols
// 0..29.
const uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic header gives the code lengths' own code.
const uint8_t kPrecodeOrder[kPrecodeSymbols] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                11, 4,  12, 3, 13, 2, 14, 1, 15};

// A table entry: the bits the codeword takes with the extra bits after it
// (the low five bits), whether a distance follows (a length), and for the
// few entries that the walk does not pass over at once, what they are:
// the end of the block, a codeword no symbol has, or the first bits of a
// longer codeword (decoded then one bit after another). An entry of the
// literal/length table may stand for two codewords, a literal and what
// follows it, when both fit in the table's bits.
// (Above those, a plain entry keeps the codeword's own bits, for the
// pairing.)
const uint16_t kBitsMask = 31;
const uint16_t kLengthFlag = 1u << 5;
const uint16_t kSpecialFlag = 1u << 6;
const unsigned kSpecialShift = 7;
const unsigned kCodewordShift = 7;
enum eSpecial : uint16_t { kEndOfBlock = 0, kNone = 1, kLonger = 2 };

uint16_t uPlain(unsigned nBits, bool bLength, unsigned nCodeword) {
  return static_cast<uint16_t>(nBits | (bLength ? kLengthFlag : 0) | nCodeword << kCodewordShift);
}
unsigned nCodewordOf(uint16_t u) { return u >> kCodewordShift & 15; }
uint16_t uSpecial(eSpecial e, unsigned nBits) {
  return static_cast<uint16_t>(kSpecialFlag | e << kSpecialShift | nBits);
}
eSpecial eSpecialOf(uint16_t u) { return static_cast<eSpecial>(u >> kSpecialShift & 3); }

// Which code a table is of: a symbol's entry depends on it.
enum eCodeOf { kOfLitLen, kOfDist, kOfPrecode };

uint16_t uSymbolEntry(eCodeOf eOf, int nSymbol, unsigned nLength) {
  switch (eOf) {
    case kOfLitLen:
      if (nSymbol < 256) return uPlain(nLength, false, nLength);
      if (nSymbol == 256) return uSpecial(kEndOfBlock, nLength);
      if (nSymbol < kMostLitLen)
        return uPlain(nLength + kLengthExtra[nSymbol - 257], true, nLength);
      return uSpecial(kNone, 0);  // 286, 287: no length
    case kOfDist:
      if (nSymbol < kMostDist) return uPlain(nLength + kDistExtra[nSymbol], false, nLength);
      return uSpecial(kNone, 0);  // 30, 31: no distance
    case kOfPrecode:
      break;
  }
  // The precode: the symbol itself is wanted (below the bits).
  return static_cast<uint16_t>(nSymbol << 8 | nLength);
}

// How complete a code is.
enum eShape { kComplete, kOneOfOneBit, kEmpty, kOther };

// A canonical code, its table of the first nTableBits bits, and what the
// decoding of a longer codeword bit by bit needs.
template <int nTableBits, int nSymbols>
struct tCode {
  uint16_t au[1u << nTableBits];
  uint16_t anCount[kMaxCodeBits + 1];
  uint16_t anSorted[nSymbols];
  eCodeOf eOf;

  // Builds the code of the lengths given; its shape.
  eShape eBuild(const uint8_t* puLengths, int nCount, eCodeOf eOfWhat) {
    eOf = eOfWhat;
    std::memset(anCount, 0, sizeof anCount);
    for (int i = 0; i < nCount; ++i) ++anCount[puLengths[i]];
    anCount[0] = 0;
    int nLeft = 1, nUsed = 0;
    for (int nLen = 1; nLen <= kMaxCodeBits; ++nLen) {
      nLeft = nLeft * 2 - anCount[nLen];
      if (nLeft < 0) return kOther;  // over-subscribed
      nUsed += anCount[nLen];
    }
    uint16_t anOffset[kMaxCodeBits + 2];
    anOffset[1] = 0;
    for (int nLen = 1; nLen <= kMaxCodeBits; ++nLen)
      anOffset[nLen + 1] = static_cast<uint16_t>(anOffset[nLen] + anCount[nLen]);
    unsigned auNext[kMaxCodeBits + 1];
    unsigned uCode = 0;
    auNext[0] = 0;
    for (int nLen = 1; nLen <= kMaxCodeBits; ++nLen) {
      uCode = (uCode + anCount[nLen - 1]) << 1;
      auNext[nLen] = uCode;
    }
    const uint16_t uNone = uSpecial(kNone, 0);
    for (uint16_t& u : au) u = uNone;
    for (int nSymbol = 0; nSymbol < nCount; ++nSymbol) {
      const unsigned nLen = puLengths[nSymbol];
      if (nLen == 0) continue;
      anSorted[anOffset[nLen]++] = static_cast<uint16_t>(nSymbol);
      // The codeword's bits come first-bit-first from the stream: its
      // table index is the codeword reversed.
      const unsigned uWord = auNext[nLen]++;
      unsigned uReversed = 0;
      for (unsigned k = 0; k < nLen; ++k) uReversed |= (uWord >> k & 1) << (nLen - 1 - k);
      if (nLen <= static_cast<unsigned>(nTableBits)) {
        const uint16_t u = uSymbolEntry(eOf, nSymbol, nLen);
        for (unsigned i = uReversed; i < (1u << nTableBits); i += 1u << nLen) au[i] = u;
      } else {
        au[uReversed & ((1u << nTableBits) - 1)] = uSpecial(kLonger, 0);
      }
    }
    if (eOf == kOfLitLen) vPairLiterals();
    if (nLeft == 0) return kComplete;
    if (nUsed == 0) return kEmpty;
    if (nUsed == 1 && anCount[1] == 1) return kOneOfOneBit;
    return kOther;
  }

  // The entry of a codeword longer than the table, from its bits
  // (first bit lowest); kNone when no symbol has it.
  uint16_t uLonger(uint64_t ullBits) const {
    int nCode = 0, nFirst = 0, nIndex = 0;
    for (int nLen = 1; nLen <= kMaxCodeBits; ++nLen) {
      nCode |= static_cast<int>(ullBits >> (nLen - 1) & 1);
      const int nHere = anCount[nLen];
      if (nCode - nHere < nFirst)
        return uSymbolEntry(eOf, anSorted[nIndex + nCode - nFirst], static_cast<unsigned>(nLen));
      nIndex += nHere;
      nFirst = (nFirst + nHere) << 1;
      nCode <<= 1;
    }
    return uSpecial(kNone, 0);
  }

  // Entries of a literal whose codeword leaves room in the table's bits
  // for the whole of the next one (a literal or a length, not the end of
  // a block) stand for both.
  void vPairLiterals() {
    uint16_t auSingle[1u << nTableBits];
    std::memcpy(auSingle, au, sizeof au);
    for (unsigned i = 0; i < (1u << nTableBits); ++i) {
      const uint16_t u = auSingle[i];
      if (u & (kSpecialFlag | kLengthFlag)) continue;
      const unsigned nFirst = u & kBitsMask;
      if (nFirst >= static_cast<unsigned>(nTableBits)) continue;
      // The next codeword's entry: its bits are those above the first's
      // (the entries of a codeword that short repeat over the rest).
      const uint16_t uNext = auSingle[i >> nFirst];
      if ((uNext & kSpecialFlag) == 0 &&
          nCodewordOf(uNext) <= static_cast<unsigned>(nTableBits) - nFirst)
        au[i] = static_cast<uint16_t>((uNext & kLengthFlag) | (nFirst + (uNext & kBitsMask)));
    }
  }
};

const int kLitLenTableBits = 12;
const int kDistTableBits = 10;
const uint64_t kLitLenTableMask = (uint64_t(1) << kLitLenTableBits) - 1;
const uint64_t kDistTableMask = (uint64_t(1) << kDistTableBits) - 1;
using tLitLenCode = tCode<kLitLenTableBits, kLitLenSymbols>;
using tDistCode = tCode<kDistTableBits, kDistSymbols>;
using tPrecode = tCode<7, kPrecodeSymbols>;

// The fixed codes, whose length symbols 286 and 287 and distance symbols
// 30 and 31 gunzip refuses.
struct tFixedCodes {
  tLitLenCode oLitLen;
  tDistCode oDist;
  tFixedCodes() {
    uint8_t au[kLitLenSymbols];
    for (int i = 0; i < kLitLenSymbols; ++i) au[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    oLitLen.eBuild(au, kLitLenSymbols, kOfLitLen);
    for (int i = 0; i < kDistSymbols; ++i) au[i] = 5;
    oDist.eBuild(au, kDistSymbols, kOfDist);
  }
};

// The stream's bits, first bit lowest. Past the input's end it reads
// zeros, and says so once a few bytes of them have been read.
class CbitReader {
 public:
  CbitReader(const uint8_t* pu, size_t n) : m_puStart(pu), m_pu(pu), m_puEnd(pu + n) {}
  // At least 56 bits in the window; false when the stream ran far past
  // the input's end.
  bool bRefill() {
    if (m_puEnd - m_pu >= 8) {
      uint64_t ull;
      std::memcpy(&ull, m_pu, 8);
      m_ull |= le64toh(ull) << m_nBits;
      m_pu += (63 - m_nBits) >> 3;
      m_nBits |= 56;
      return true;
    }
    while (m_nBits <= 56) {
      if (m_pu < m_puEnd)
        m_ull |= uint64_t(*m_pu++) << m_nBits;
      else
        ++m_nPast;
      m_nBits += 8;
    }
    return m_nPast <= 16;
  }
  uint64_t ull() const { return m_ull; }
  unsigned nBits() const { return m_nBits; }
  void vDrop(unsigned n) {
    m_ull >>= n;
    m_nBits -= n;
  }
  // n bits (at most 32; the window refilled before).
  unsigned uTake(unsigned n) {
    const unsigned u = static_cast<unsigned>(m_ull & ((uint64_t(1) << n) - 1));
    vDrop(n);
    return u;
  }
  // The bits taken so far.
  uint64_t ullTaken() const {
    return uint64_t(static_cast<size_t>(m_pu - m_puStart) + m_nPast) * 8 - m_nBits;
  }
  // Goes on from byte nAt, the window emptied.
  void vSeek(size_t nAt) {
    m_pu = m_puStart + nAt;
    m_ull = 0;
    m_nBits = 0;
    m_nPast = 0;
  }

 private:
  const uint8_t* m_puStart;
  const uint8_t* m_pu;
  const uint8_t* m_puEnd;
  uint64_t m_ull = 0;
  unsigned m_nBits = 0;
  size_t m_nPast = 0;
};

template <class Code>
uint16_t uDecode(const Code& o, uint64_t ullBits, unsigned nTableBits) {
  const uint16_t u = o.au[ullBits & ((uint64_t(1) << nTableBits) - 1)];
  return (u & kSpecialFlag) && eSpecialOf(u) == kLonger ? o.uLonger(ullBits) : u;
}

// The symbols of one block, up to its end; false at a codeword gunzip
// refuses, or past the input's end.
inline __attribute__((always_inline)) bool bWalkSymbolsHere(CbitReader& oBits,
                                                             const tLitLenCode& oLitLen,
                                                             const tDistCode& oDist,
                                                             const std::atomic<bool>* pbGiveUp) {
  unsigned nCountdown = 0;
  // At least 48 bits in the window: the most a step takes (a literal and
  // a length with its extra bits, in the table's bits and five more, then
  // a distance with its own).
  auto Refilled = [&] {
    if (oBits.nBits() >= 48) return true;
    // Now and then: is the answer still wanted?
    if (nCountdown-- == 0) {
      if (pbGiveUp != nullptr && pbGiveUp->load(std::memory_order_relaxed)) return false;
      nCountdown = 1u << 14;
    }
    return oBits.bRefill();
  };
  const auto IsLiteral = [](uint16_t u) { return (u & (kSpecialFlag | kLengthFlag)) == 0; };
  for (;;) {
    if (!Refilled()) return false;
    uint16_t u = oLitLen.au[oBits.ull() & kLitLenTableMask];
    // Literals, the most of a stream, are passed over first, up to three
    // entries (of one or two each) in the window's bits. (An entry rests on
    // the window's low bits, which a refill leaves as they are.)
    if (IsLiteral(u)) {
      oBits.vDrop(u & kBitsMask);
      u = oLitLen.au[oBits.ull() & kLitLenTableMask];
      if (!IsLiteral(u)) {
        if (!Refilled()) return false;
      } else {
        oBits.vDrop(u & kBitsMask);
        u = oLitLen.au[oBits.ull() & kLitLenTableMask];
        if (IsLiteral(u)) {
          oBits.vDrop(u & kBitsMask);
          continue;
        }
        if (!Refilled()) return false;
      }
    }
    const uint64_t ull = oBits.ull();
    if (u & kSpecialFlag) {
      const eSpecial e = eSpecialOf(u);
      if (e == kNone) return false;
      if (e == kEndOfBlock) {
        oBits.vDrop(u & kBitsMask);
        return true;
      }
      u = oLitLen.uLonger(ull);
      if (u & kSpecialFlag) {
        if (eSpecialOf(u) != kEndOfBlock) return false;
        oBits.vDrop(u & kBitsMask);
        return true;
      }
      if ((u & kLengthFlag) == 0) {
        oBits.vDrop(u & kBitsMask);
        continue;
      }
    }
    // A length (after a literal, maybe), then its distance.
    const unsigned nFirst = u & kBitsMask;
    uint16_t uDist = oDist.au[(ull >> nFirst) & kDistTableMask];
    if (uDist & kSpecialFlag) {
      uDist = uDecode(oDist, ull >> nFirst, kDistTableBits);
      if (uDist & kSpecialFlag) return false;
    }
    oBits.vDrop(nFirst + (uDist & kBitsMask));
  }
}

// The same with the reader's state in registers (a local copy, its
// address never taken), given back at the end.
bool bWalkSymbols(CbitReader& oBits, const tLitLenCode& oLitLen, const tDistCode& oDist,
                  const std::atomic<bool>* pbGiveUp) {
  CbitReader oHere = oBits;
  const bool b = bWalkSymbolsHere(oHere, oLitLen, oDist, pbGiveUp);
  oBits = oHere;
  return b;
}

}  // namespace

bool bGunzipTakesDeflate(const uint8_t* pu, size_t n, size_t* pnUsed,
                         const std::atomic<bool>* pbGiveUp) {
  static const tFixedCodes s_tFixed;
  CbitReader oBits(pu, n);
  // The codes of the block under way (a few kilobytes, on the stack: the
  // walk may run in a thread of the decoders, which takes nothing from
  // the heap).
  struct tDynamic {
    tLitLenCode oLitLen;
    tDistCode oDist;
    tPrecode oPrecode;
  } tCodes;
  tDynamic* const poCodes = &tCodes;
  for (bool bFinal = false; !bFinal;) {
    if (pbGiveUp != nullptr && pbGiveUp->load(std::memory_order_relaxed)) return false;
    if (!oBits.bRefill()) return false;
    bFinal = oBits.uTake(1) != 0;
    const unsigned uType = oBits.uTake(2);
    if (uType == 0) {
      // Stored: from the next byte, the length, its complement, the bytes.
      oBits.vDrop(oBits.nBits() % 8);
      const size_t nAt = static_cast<size_t>(oBits.ullTaken() / 8);
      if (nAt > n || n - nAt < 4) return false;
      const unsigned uLen = pu[nAt] | unsigned(pu[nAt + 1]) << 8;
      const unsigned uNot = pu[nAt + 2] | unsigned(pu[nAt + 3]) << 8;
      if ((uLen ^ 0xffffu) != uNot || n - nAt - 4 < uLen) return false;
      oBits.vSeek(nAt + 4 + uLen);
      continue;
    }
    if (uType == 1) {
      if (!bWalkSymbols(oBits, s_tFixed.oLitLen, s_tFixed.oDist, pbGiveUp)) return false;
      continue;
    }
    if (uType == 3) return false;
    // Dynamic: the counts of the codes, the code of their lengths, the
    // lengths.
    const unsigned nLitLen = oBits.uTake(5) + 257;
    const unsigned nDist = oBits.uTake(5) + 1;
    const unsigned nPrecode = oBits.uTake(4) + 4;
    if (nLitLen > kMostLitLen || nDist > kMostDist) return false;
    uint8_t auPrecode[kPrecodeSymbols] = {};
    for (unsigned i = 0; i < nPrecode; ++i) {
      if (oBits.nBits() < 3 && !oBits.bRefill()) return false;
      auPrecode[kPrecodeOrder[i]] = static_cast<uint8_t>(oBits.uTake(3));
    }
    if (poCodes->oPrecode.eBuild(auPrecode, kPrecodeSymbols, kOfPrecode) != kComplete)
      return false;
    uint8_t auLengths[kMostLitLen + kMostDist];
    const unsigned nLengths = nLitLen + nDist;
    for (unsigned i = 0; i < nLengths;) {
      if (oBits.nBits() < 16 && !oBits.bRefill()) return false;
      // A complete code of at most 7 bits: every codeword is in the table.
      const uint16_t u = poCodes->oPrecode.au[oBits.ull() & 127];
      oBits.vDrop(u & 0xff);
      const unsigned uSymbol = u >> 8;
      if (uSymbol < 16) {
        auLengths[i++] = static_cast<uint8_t>(uSymbol);
        continue;
      }
      unsigned uRepeat;
      uint8_t uLength = 0;
      if (uSymbol == 16) {
        if (i == 0) return false;  // nothing to repeat
        uLength = auLengths[i - 1];
        uRepeat = 3 + oBits.uTake(2);
      } else if (uSymbol == 17) {
        uRepeat = 3 + oBits.uTake(3);
      } else {
        uRepeat = 11 + oBits.uTake(7);
      }
      if (uRepeat > nLengths - i) return false;  // past the codes declared
      std::memset(auLengths + i, uLength, uRepeat);
      i += uRepeat;
    }
    const eShape eLitLen = poCodes->oLitLen.eBuild(auLengths, static_cast<int>(nLitLen), kOfLitLen);
    if (eLitLen != kComplete && eLitLen != kOneOfOneBit) return false;
    const eShape eDist =
        poCodes->oDist.eBuild(auLengths + nLitLen, static_cast<int>(nDist), kOfDist);
    if (eDist == kOther) return false;
    if (!bWalkSymbols(oBits, poCodes->oLitLen, poCodes->oDist, pbGiveUp)) return false;
  }
  const uint64_t ullTaken = oBits.ullTaken();
  if (ullTaken > uint64_t(n) * 8) return false;
  *pnUsed = static_cast<size_t>((ullTaken + 7) / 8);
  return true;
}

}  // namespace pomrix_unpack
