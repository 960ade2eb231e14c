// The packed decoders of CBF sections: the section's header, the layout of
// the decode and the end of the bit stream.
#include "cbf_packed.h"

namespace {

// Offset widths by table index; the last entry of each is the widest, whose
// width depends on the mode.
const uint8_t kWidthsV1[8] = {0, 4, 5, 6, 7, 8, 16, cbf_packed_detail::kWidestEntry};
const uint8_t kWidthsV2[16] = {0,  3,  4,  5,  6,  7,  8,  9,
                               10, 11, 12, 13, 14, 15, 16, cbf_packed_detail::kWidestEntry};

// a * b, false when it does not fit.
bool bTimes(size_t a, size_t b, size_t* pnProduct) {
  if (a != 0 && b > SIZE_MAX / a) return false;
  *pnProduct = a * b;
  return true;
}

}  // namespace

eCbfDecode cbf_packed_detail::ePlan(const uint8_t* pcData, size_t nLen, size_t nElements,
                                    const tCbfArrayShape& rShape, const tCbfPackedMode& rMode,
                                    unsigned nElementBits, tPlan* pstPlan) {
  if (pcData == nullptr || nLen < kHeaderBytes) return eCbfDecode::kShort;
  // The element count; the minimum, maximum and reserved fields after it
  // are not used.
  if (ullCbfLoadLE64(pcData) != static_cast<uint64_t>(nElements)) return eCbfDecode::kBadCount;

  tPlan st;
  st.nHeaderBits = rMode.bV2 ? 7 : 6;
  st.pucWidths = rMode.bV2 ? kWidthsV2 : kWidthsV1;
  // A flat array's offsets are differences, one bit wider than the elements.
  st.nWidest = rMode.bFlat ? 65 : nElementBits;

  // Every block takes at least a header and gives at most kMaxBlock
  // elements: a count the bits cannot hold is refused before any history
  // is sized from it.
  const uint64_t llBits = static_cast<uint64_t>(nLen - kHeaderBytes) * 8u;
  const uint64_t llBlocks = llBits / st.nHeaderBits;
  const uint64_t llElements = static_cast<uint64_t>(nElements);
  if (llElements / kMaxBlock + (llElements % kMaxBlock != 0 ? 1 : 0) > llBlocks)
    return eCbfDecode::kShort;

  // Without rows above or sections before, every base is the element
  // before and the shape does not matter.
  st.bOneRow = rMode.bFlat || (rShape.nMid <= 1 && rShape.nSlow <= 1);
  if (!st.bOneRow) {
    st.nFast = rShape.nFast;
    st.nRows = rShape.nMid > 1 ? rShape.nMid : 1;
    st.nSections = rShape.nSlow > 1 ? rShape.nSlow : 1;
    size_t nSection = 0;
    size_t nAll = 0;
    if (!bTimes(st.nFast, st.nRows, &nSection) || !bTimes(nSection, st.nSections, &nAll) ||
        nAll != nElements)
      return eCbfDecode::kBadCode;
    st.bCorrelated = !rMode.bUncorrelatedSections && st.nSections > 1;
  }
  if (nElements == 0) st.bOneRow = true;
  *pstPlan = st;
  return eCbfDecode::kGood;
}

eCbfDecode cbf_packed_detail::eTail(const uint8_t* pcCoded, size_t nBytes, uint64_t llBit) {
  // The writer fills the last block's byte with zero bits and ends there.
  const uint64_t llUsed = llBit / 8 + (llBit % 8 != 0 ? 1 : 0);
  if (static_cast<uint64_t>(nBytes) > llUsed) return eCbfDecode::kLong;
  if (llBit % 8 != 0 && (pcCoded[llBit / 8] >> (llBit % 8)) != 0) return eCbfDecode::kLong;
  return eCbfDecode::kGood;
}
