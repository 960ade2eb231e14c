// The nibble-offset decoder of CBF binary sections: the reading of its codes.
#include "cbf_nibble.h"

namespace {

using namespace cbf_detail;

constexpr uint8_t uEntry(unsigned uKind, unsigned uLength) {
  return static_cast<uint8_t>(uLength << 4 | uKind);
}

// The code that 8 bits of stream start with (one dibit, two dibits, or two
// dibits and a nibble, lowest bits first): its kind in the low nibble of
// the entry, its length in bits in the high one.
constexpr uint8_t uCodeOf(unsigned u) {
  switch (u & 3) {
    case 1: return uEntry(kNibbleUp1, 2);
    case 2: return uEntry(0, 2);  // dibits
    case 3: return uEntry(kNibbleUpN, 2);
    default: break;
  }
  switch (u >> 2 & 3) {
    case 1: return uEntry(1, 4);  // nibbles
    case 2: return uEntry(3, 4);  // bytes
    case 3: return uEntry(2, 4);  // 6 bits
    default: break;
  }
  switch (u >> 4) {
    case 0x0: return uEntry(kNibbleReset, 8);
    case 0x1: return uEntry(5, 8);  // 16 bits
    case 0x2: return uEntry(6, 8);  // 32 bits
    case 0x3: return uEntry(4, 8);  // 12 bits
    case 0x4: return uEntry(7, 8);  // 64 bits
    case 0xc: return uEntry(kNibbleStart, 8);
    default: return uEntry(kNibbleBadCode, 8);
  }
}

struct tCodeTable {
  uint8_t auc[256];
  constexpr tCodeTable() : auc() {
    for (unsigned u = 0; u < 256; ++u) auc[u] = uCodeOf(u);
  }
};

constexpr tCodeTable kCodes;

}  // namespace

eCbfDecode cbf_detail::eNibbleReadCode(tNibbleBits& tBits, unsigned* puKind) {
  const uint8_t uEntry = kCodes.auc[tBits.uPeek8()];
  const unsigned uLength = uEntry >> 4;
  if (tBits.ullLeft() < uLength) return eCbfDecode::kShort;
  *puKind = uEntry & 0x0fu;
  if (*puKind == kNibbleBadCode) return eCbfDecode::kBadCode;
  tBits.Skip(uLength);
  return eCbfDecode::kGood;
}
