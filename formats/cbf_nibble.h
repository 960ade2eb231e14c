// The nibble-offset decoder of CBF binary sections.  It works on the
// section's bytes in memory, so that damaged input can be tried on it alone.
//
// The section is a stream of bits, each byte's lowest bit first; every field
// in it is little-endian in that order.  Each element is the previous one
// plus a signed delta of the current mode's width: 2, 4, 6, 8, 12, 16, 32 or
// 64 bits.  A mode code sets the mode, which holds for the deltas after it;
// the delta whose bits are the mode's escape (only its top bit set) is no
// element but announces the next code.  The codes, read from the stream
// dibit by dibit (each dibit and nibble here its value in binary):
//
//   01          one delta one mode up, then back to the mode before
//   11 dd       one delta dd + 2 modes up, then back
//   10          dibit mode
//   00 01       nibble mode          00 11   6-bit mode     00 10   byte mode
//   00 00 0011  12-bit mode          00 00 0001  16-bit     00 00 0010  32-bit
//   00 00 0100  64-bit mode
//   00 00 0000  reset: the previous value becomes 0, no mode holds
//   00 00 1100  starting address: a mode code whose width is the address's,
//               the index of the next element in that width, then a reset
//
// The stream starts with a code.  Where no mode holds, an up code does
// nothing (it may pad the stream).  After the last element the stream is
// padded with zero bits to a whole byte; an empty array's stream is empty or
// one reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cbf_elements.h"

// Decodes nElements elements of type Elem (a tCbfElement) from the section
// data pcData[0, nLen) and hands each to rSink(index, value), in order.
// kShort when the stream ends before the last element, kLong when more
// than padding follows it, kBadCode on a code the compression does not
// have, an up code past the widest mode or a starting address other than
// the next element's index.  Reads only within pcData[0, nLen) and never
// hands an index of nElements or more, whatever the data.
template <typename Elem, typename Sink>
eCbfDecode eCbfDecodeNibbleOffset(const uint8_t* pcData, size_t nLen, size_t nElements,
                                  Sink& rSink);

// ---- the decoder's body -------------------------------------------------------

namespace cbf_detail {

// The modes, narrowest first: an up code goes up this table.
constexpr int kNibbleModes = 8;
constexpr unsigned kNibbleWidths[kNibbleModes] = {2, 4, 6, 8, 12, 16, 32, 64};

// What a code is: a mode (its index), or one of these.
enum eNibbleKind : uint8_t {
  kNibbleUp1 = kNibbleModes,
  kNibbleUpN,
  kNibbleReset,
  kNibbleStart,
  kNibbleBadCode,
};

// No section in memory comes near this size; the limit keeps bit positions
// within 64 bits.
constexpr uint64_t kNibbleLongest = uint64_t{1} << 60;

inline uint64_t ullNibbleLoad64(const uint8_t* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint64_t u;
  std::memcpy(&u, p, sizeof u);
  return u;
#else
  uint64_t u = 0;
  for (int k = 7; k >= 0; --k) u = u << 8 | p[k];
  return u;
#endif
}

// Reads the stream's bits: the fast reads where 16 bytes of data are ahead
// (bFast), the others checked against the end of the data.
class tNibbleBits {
 public:
  tNibbleBits(const uint8_t* pcData, size_t nLen)
      : m_pcData(pcData),
        m_nLen(nLen),
        m_nFastBytes(nLen >= 16 ? nLen - 15 : 0),
        m_ullEnd(static_cast<uint64_t>(nLen) * 8) {}

  uint64_t ullLeft() const { return m_ullEnd - m_ullPos; }
  void Skip(uint64_t ullBits) { m_ullPos += ullBits; }

  // Whether 16 bytes from the position on are data: room for any field.
  bool bFast() const { return (m_ullPos >> 3) < m_nFastBytes; }
  // The next 57 bits or more, where bFast().
  uint64_t ullFast57() const {
    return ullNibbleLoad64(m_pcData + (m_ullPos >> 3)) >> (m_ullPos & 7);
  }
  // The next 64 bits, where bFast().
  uint64_t ullFast64() const {
    const uint8_t* p = m_pcData + (m_ullPos >> 3);
    const unsigned uShift = static_cast<unsigned>(m_ullPos & 7);
    const uint64_t ull = ullNibbleLoad64(p) >> uShift;
    return uShift == 0 ? ull : ull | static_cast<uint64_t>(p[8]) << (64 - uShift);
  }

  // The next 8 bits.
  unsigned uPeek8() const {
    const size_t nByte = static_cast<size_t>(m_ullPos >> 3);
    unsigned u = nByte < m_nLen ? m_pcData[nByte] : 0u;
    if (nByte + 1 < m_nLen) u |= static_cast<unsigned>(m_pcData[nByte + 1]) << 8;
    return (u >> (m_ullPos & 7)) & 0xffu;
  }

  // The next uBits bits (1 to 64) into *pullField; false when fewer are left.
  bool bTake(unsigned uBits, uint64_t* pullField) {
    if (ullLeft() < uBits) return false;
    const size_t nByte = static_cast<size_t>(m_ullPos >> 3);
    const unsigned uShift = static_cast<unsigned>(m_ullPos & 7);
    // The field's bytes, all within the data as uBits are left.
    const size_t nBytes = (uShift + uBits + 7) / 8;
    uint64_t ullLow = 0;
    for (size_t k = 0; k < nBytes && k < 8; ++k)
      ullLow |= static_cast<uint64_t>(m_pcData[nByte + k]) << (8 * k);
    uint64_t ull = ullLow >> uShift;
    if (nBytes > 8) ull |= static_cast<uint64_t>(m_pcData[nByte + 8]) << (64 - uShift);
    if (uBits < 64) ull &= (uint64_t{1} << uBits) - 1;
    *pullField = ull;
    m_ullPos += uBits;
    return true;
  }

  // Whether nothing but zero bits completing the current byte is left.
  bool bOnlyPadding() const {
    const uint64_t ullUsedBytes = (m_ullPos + 7) >> 3;
    if (ullUsedBytes < m_nLen) return false;
    if ((m_ullPos & 7) == 0) return true;
    return (m_pcData[m_ullPos >> 3] >> (m_ullPos & 7)) == 0;
  }

 private:
  const uint8_t* m_pcData;
  size_t m_nLen;
  size_t m_nFastBytes;
  uint64_t m_ullEnd;
  uint64_t m_ullPos = 0;
};

// How a run of deltas in one mode ended.
enum class eNibbleRun { kEscape, kDone, kShort };

// The running decode: the next element's index and the previous value,
// kept to 64 bits (the element takes its low bits).
template <typename Elem, typename Sink>
struct tNibbleState {
  tNibbleBits tBits;
  size_t nElements;
  Sink& rSink;
  size_t n = 0;
  uint64_t ullValue = 0;

  // Adds the delta whose bits are ullField, of the width whose escape is
  // ullEscape (its top bit), and hands on the element.
  void Add(uint64_t ullField, uint64_t ullEscape) {
    ullValue += (ullField ^ ullEscape) - ullEscape;  // sign-extended from the top bit
    rSink(n, Elem::tFromBits(ullValue));
    ++n;
  }
};

// Deltas of W bits until the escape or the last element.  Where the data
// leaves room, each load of 57 bits gives 57 / W deltas.
template <unsigned W, typename Elem, typename Sink>
inline eNibbleRun eNibbleRunOf(tNibbleState<Elem, Sink>& st) {
  constexpr uint64_t kEscape = uint64_t{1} << (W - 1);
  if constexpr (W < 64) {
    constexpr uint64_t kMask = (uint64_t{1} << W) - 1;
    constexpr unsigned kPerLoad = 57 / W;
    while (st.tBits.bFast()) {
      const uint64_t ull = st.tBits.ullFast57();
      for (unsigned j = 0; j < kPerLoad; ++j) {
        const uint64_t ullField = (ull >> (j * W)) & kMask;
        if (ullField == kEscape) {
          st.tBits.Skip((j + 1) * W);
          return eNibbleRun::kEscape;
        }
        st.Add(ullField, kEscape);
        if (st.n == st.nElements) {
          st.tBits.Skip((j + 1) * W);
          return eNibbleRun::kDone;
        }
      }
      st.tBits.Skip(kPerLoad * W);
    }
  } else {
    while (st.tBits.bFast()) {
      const uint64_t ullField = st.tBits.ullFast64();
      st.tBits.Skip(64);
      if (ullField == kEscape) return eNibbleRun::kEscape;
      st.Add(ullField, kEscape);
      if (st.n == st.nElements) return eNibbleRun::kDone;
    }
  }
  // The last bytes, each field checked against their end.
  while (true) {
    uint64_t ullField = 0;
    if (!st.tBits.bTake(W, &ullField)) return eNibbleRun::kShort;
    if (ullField == kEscape) return eNibbleRun::kEscape;
    st.Add(ullField, kEscape);
    if (st.n == st.nElements) return eNibbleRun::kDone;
  }
}

template <typename Elem, typename Sink>
inline eNibbleRun eNibbleRunIn(int nMode, tNibbleState<Elem, Sink>& st) {
  switch (nMode) {
    case 0: return eNibbleRunOf<2>(st);
    case 1: return eNibbleRunOf<4>(st);
    case 2: return eNibbleRunOf<6>(st);
    case 3: return eNibbleRunOf<8>(st);
    case 4: return eNibbleRunOf<12>(st);
    case 5: return eNibbleRunOf<16>(st);
    case 6: return eNibbleRunOf<32>(st);
    default: return eNibbleRunOf<64>(st);
  }
}

// Reads the code at the position into *puKind (a mode's index or an
// eNibbleKind): kGood, kShort when the data ends within the code, kBadCode
// when the compression has no such code.
eCbfDecode eNibbleReadCode(tNibbleBits& tBits, unsigned* puKind);

}  // namespace cbf_detail

template <typename Elem, typename Sink>
eCbfDecode eCbfDecodeNibbleOffset(const uint8_t* pcData, size_t nLen, size_t nElements,
                                  Sink& rSink) {
  using namespace cbf_detail;
  if (pcData == nullptr) nLen = 0;
  if (static_cast<uint64_t>(nLen) >= kNibbleLongest) return eCbfDecode::kLong;
  // CBFlib's writer makes an empty array's stream one reset.
  if (nElements == 0)
    return nLen == 0 || (nLen == 1 && pcData[0] == 0) ? eCbfDecode::kGood : eCbfDecode::kLong;

  tNibbleState<Elem, Sink> st{tNibbleBits(pcData, nLen), nElements, rSink};
  int nMode = -1;  // the mode that holds, none at the start and after a reset
  while (true) {
    unsigned uKind = 0;
    eCbfDecode e = eNibbleReadCode(st.tBits, &uKind);
    if (e != eCbfDecode::kGood) return e;
    if (uKind < kNibbleModes) {
      nMode = static_cast<int>(uKind);
    } else if (uKind == kNibbleReset) {
      st.ullValue = 0;
      nMode = -1;
      continue;
    } else if (uKind == kNibbleStart) {
      // Elements arrive in order, so the address can only be the next one.
      unsigned uWidth = 0;
      e = eNibbleReadCode(st.tBits, &uWidth);
      if (e != eCbfDecode::kGood) return e;
      if (uWidth >= kNibbleModes) return eCbfDecode::kBadCode;
      uint64_t ullAddress = 0;
      if (!st.tBits.bTake(kNibbleWidths[uWidth], &ullAddress)) return eCbfDecode::kShort;
      if (ullAddress != static_cast<uint64_t>(st.n)) return eCbfDecode::kBadCode;
      st.ullValue = 0;
      nMode = -1;
      continue;
    } else {
      // One delta some modes up; the mode that holds stays.
      uint64_t ullModesUp = 1;
      if (uKind == kNibbleUpN) {
        if (!st.tBits.bTake(2, &ullModesUp)) return eCbfDecode::kShort;
        ullModesUp += 2;
      }
      if (nMode < 0) continue;
      const uint64_t ullUp = static_cast<uint64_t>(nMode) + ullModesUp;
      if (ullUp >= kNibbleModes) return eCbfDecode::kBadCode;
      const unsigned uWidth = kNibbleWidths[ullUp];
      uint64_t ullField = 0;
      if (!st.tBits.bTake(uWidth, &ullField)) return eCbfDecode::kShort;
      const uint64_t ullEscape = uint64_t{1} << (uWidth - 1);
      if (ullField == ullEscape) continue;
      st.Add(ullField, ullEscape);
      if (st.n == nElements) return st.tBits.bOnlyPadding() ? eCbfDecode::kGood : eCbfDecode::kLong;
    }
    switch (eNibbleRunIn(nMode, st)) {
      case eNibbleRun::kEscape: break;
      case eNibbleRun::kShort: return eCbfDecode::kShort;
      case eNibbleRun::kDone:
        return st.tBits.bOnlyPadding() ? eCbfDecode::kGood : eCbfDecode::kLong;
    }
  }
}
