// The packed decoders of CBF sections on their own: arrays of every element
// type, variant and shape written by CBFlib's writer, decoded against the
// values it was given; sections built bit by bit where the writer cannot
// make them; and damaged sections, each refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <cbf.h>

#include "cbf_packed.h"
#include "test_support.h"

using pomrix_test::ReadFile;
using pomrix_test::TempDir;

namespace {

// ---- sections and their decode ---------------------------------------------------

// The section of an array written by CBFlib's writer: the low nElSize bytes
// of each value, compressed as uiCompression asks, in a CBF file with MIME
// headers; the X-Binary-Size bytes after the start marker.  "" when the
// writer fails.
std::string WriterSection(const std::vector<uint64_t>& vecValues, size_t nElSize, bool bSigned,
                          unsigned uiCompression, const tCbfArrayShape& stShape) {
  std::vector<unsigned char> vecBytes(vecValues.size() * nElSize);
  for (size_t i = 0; i < vecValues.size(); ++i)
    for (size_t b = 0; b < nElSize; ++b)
      vecBytes[i * nElSize + b] = static_cast<unsigned char>(vecValues[i] >> (8 * b));
  static TempDir s_dir;
  const std::string sPath = s_dir.file("packed.cbf");
  cbf_handle h = nullptr;
  if (cbf_make_handle(&h) != 0) return "";
  bool bOk = cbf_new_datablock(h, "image_1") == 0 && cbf_new_category(h, "array_data") == 0 &&
             cbf_new_column(h, "data") == 0 &&
             cbf_set_integerarray_wdims_fs(h, uiCompression, 1, vecBytes.data(), nElSize,
                                           bSigned ? 1 : 0, vecValues.size(), "little_endian",
                                           stShape.nFast, stShape.nMid, stShape.nSlow, 0) == 0;
  FILE* pFile = bOk ? std::fopen(sPath.c_str(), "wb+") : nullptr;
  bOk = pFile != nullptr && cbf_write_file(h, pFile, 1, CBF, MIME_HEADERS, 0) == 0;
  cbf_free_handle(h);  // also closes the file
  if (!bOk) return "";
  const std::string sFile = ReadFile(sPath);
  const size_t nSize = sFile.find("X-Binary-Size:");
  const size_t nMarker = sFile.find("\x0c\x1a\x04\xd5", nSize);
  if (nSize == std::string::npos || nMarker == std::string::npos) return "";
  const size_t nBytes = std::strtoull(sFile.c_str() + nSize + 14, nullptr, 10);
  return sFile.substr(nMarker + 4, nBytes);
}

tCbfPackedMode ModeOf(unsigned uiCompression) {
  tCbfPackedMode stMode;
  stMode.bV2 = (uiCompression & 0xff) == CBF_PACKED_V2;
  stMode.bFlat = (uiCompression & CBF_FLAT_IMAGE) != 0;
  stMode.bUncorrelatedSections = (uiCompression & CBF_UNCORRELATED_SECTIONS) != 0;
  return stMode;
}

template <typename Elem>
struct tDecoded {
  eCbfDecode eOutcome = eCbfDecode::kGood;
  std::vector<typename Elem::T> vec;  // the elements the sink was handed
  bool bInOrder = true;               // each index the next one, below the count
};

// Our decode of exactly the bytes of sSection (a heap copy of their size,
// so that a read past them shows under the address sanitizer).
template <typename Elem>
tDecoded<Elem> Decode(const std::string& sSection, size_t nElements, const tCbfArrayShape& stShape,
                      const tCbfPackedMode& stMode) {
  std::vector<uint8_t> vecBytes(sSection.begin(), sSection.end());
  tDecoded<Elem> r;
  auto fnSink = [&](size_t i, typename Elem::T v) {
    if (i != r.vec.size() || i >= nElements)
      r.bInOrder = false;
    else
      r.vec.push_back(v);
  };
  r.eOutcome = eCbfDecodePacked<Elem>(vecBytes.empty() ? nullptr : vecBytes.data(),
                                      vecBytes.size(), nElements, stShape, stMode, fnSink);
  return r;
}

template <typename Elem>
std::vector<typename Elem::T> Elements(const std::vector<uint64_t>& vecValues) {
  std::vector<typename Elem::T> vec;
  for (uint64_t u : vecValues) vec.push_back(Elem::tFromBits(u));
  return vec;
}

// A section built field by field: the count, 24 zero bytes, then blocks.
class tSectionBits {
 public:
  explicit tSectionBits(uint64_t ullCount) {
    for (int b = 0; b < 8; ++b) m_s.push_back(static_cast<char>(ullCount >> (8 * b)));
    m_s.append(24, '\0');
  }
  // nWidth bits of ull, least significant first (up to 65: the 65th is
  // the sign of a 64-bit pattern, bSign).
  tSectionBits& Bits(uint64_t ull, unsigned nWidth, bool bSign = false) {
    for (unsigned k = 0; k < nWidth; ++k) {
      const bool bBit = k < 64 ? ((ull >> k) & 1u) != 0 : bSign;
      if (m_nBit % 8 == 0) m_s.push_back('\0');
      if (bBit) m_s.back() = static_cast<char>(m_s.back() | (1 << (m_nBit % 8)));
      ++m_nBit;
    }
    return *this;
  }
  // A block header: log2 of the offset count, then the width index.
  tSectionBits& Header(unsigned nLog2, unsigned nIndex, bool bV2) {
    return Bits(nLog2 | nIndex << 3, bV2 ? 7 : 6);
  }
  const std::string& s() const { return m_s; }

 private:
  std::string m_s;
  size_t m_nBit = 0;
};

// ---- values ---------------------------------------------------------------------

enum class eValues { kCounts, kExtremes, kRuns, kJumps, kRandom, kRising, kBand, kHigh, kColumn };

const char* pcValuesName(eValues e) {
  switch (e) {
    case eValues::kCounts: return "counts";
    case eValues::kExtremes: return "extremes";
    case eValues::kRuns: return "runs";
    case eValues::kJumps: return "jumps";
    case eValues::kRandom: return "random";
    case eValues::kRising: return "rising";
    case eValues::kBand: return "band";
    case eValues::kHigh: return "high";
    case eValues::kColumn: return "column";
  }
  return "?";
}

// n values of the element type (their bit patterns), from a seed:
//   counts    a frame's pixel counts, mostly 0-100, a few bright spots;
//   extremes  the type's limits and their neighbours, 0, halves;
//   runs      runs of one value, of 1 to 40 elements;
//   jumps     small counts with jumps to the limits;
//   random    every value alike;
//   rising    from 0, never falling, mostly by less than 300;
//   band      anywhere in [2^31 - 16, 2^31);
//   high      anywhere above 15 x 2^60 (unsigned) or -2^35 (signed)
//             by less than 2^32, so all of the same high 32 bits;
//   column    from 15, each 0 or 1 below the one before.
template <typename Elem>
std::vector<uint64_t> Values(eValues e, size_t n, uint32_t uSeed) {
  constexpr int kBits = Elem::kBits;
  const uint64_t ullMask = kBits == 64 ? ~uint64_t{0} : (uint64_t{1} << kBits) - 1u;
  const uint64_t ullMax = Elem::kSigned ? ullMask >> 1 : ullMask;
  const uint64_t ullMin = Elem::kSigned ? ullMax + 1 : 0;  // as a pattern
  std::mt19937_64 gen(uSeed);
  std::vector<uint64_t> vec;
  uint64_t ull = 0;
  while (vec.size() < n) {
    const uint64_t r = gen();
    switch (e) {
      case eValues::kCounts:
        ull = r % 101;
        if (r % 97 == 0) ull = (r >> 20) % (ullMax < 70000 ? ullMax : 70000);
        break;
      case eValues::kExtremes: {
        const uint64_t a[] = {ullMin, ullMax, ullMin + 1, ullMax - 1, 0, ullMask,
                              ullMax / 2, ullMax / 2 + 1, ullMin | ullMin >> 1, r};
        ull = a[(r >> 32) % 10];
        break;
      }
      case eValues::kRuns:
        for (uint64_t k = (r >> 40) % 40; k > 0 && vec.size() + 1 < n; --k)
          vec.push_back(r & ullMask);
        ull = r;
        break;
      case eValues::kJumps:
        ull = r % 10 == 0 ? (r % 20 == 0 ? ullMax : ullMin) : (r >> 8) % 20;
        break;
      case eValues::kRandom:
        ull = r;
        break;
      case eValues::kRising:
        ull += (r >> 1) % 7 == 0 ? (r >> 8) % (uint64_t{1} << 20) : (r >> 8) % 300;
        break;
      case eValues::kBand:
        ull = (uint64_t{1} << 31) - 16 + r % 16;
        break;
      case eValues::kHigh:
        ull = (Elem::kSigned ? uint64_t{0xfffffff8} : uint64_t{0xf0000000}) << 32 | (r & 0xffffffffu);
        break;
      case eValues::kColumn:
        ull = vec.empty() ? 15 : vec.back() - (r & 1);
        break;
    }
    vec.push_back(ull & ullMask);
  }
  return vec;
}

// The value kinds an array of this type and shape is written with, where
// the writer stores them.  It averages an element of a one-column array
// with itself, so those hold only where the element above alone gives the
// same base.  Between 64-bit values whose high 32 bits differ, an offset
// that fits in 32 signed bits is stored as the difference of their low 32
// bits (0 then -1 stores 2^32 - 1, 3e9 then 5e9 stores 2e9 - 2^32); its
// 65-bit flat offsets keep only their low 32 bits.
template <typename Elem>
std::vector<eValues> KindsFor(const tCbfArrayShape& stShape, bool bFlat) {
  if (stShape.nFast == 1 && stShape.nMid > 1) return {eValues::kColumn};
  if (Elem::kBits == 64 && bFlat) return {eValues::kRising};
  if (Elem::kBits == 64) return {eValues::kRising, eValues::kBand, eValues::kHigh};
  return {eValues::kCounts, eValues::kExtremes, eValues::kRuns, eValues::kJumps,
          eValues::kRandom};
}

// ---- CBFlib's arrays, decoded against the values written ---------------------------

template <typename Elem>
class CbfPackedTyped : public ::testing::Test {};

using tElementTypes =
    ::testing::Types<tCbfElement<8, false>, tCbfElement<8, true>, tCbfElement<16, false>,
                     tCbfElement<16, true>, tCbfElement<32, false>, tCbfElement<32, true>,
                     tCbfElement<64, false>, tCbfElement<64, true>>;
TYPED_TEST_SUITE(CbfPackedTyped, tElementTypes);

const unsigned kCompressions[] = {
    CBF_PACKED,
    CBF_PACKED_V2,
    CBF_PACKED | CBF_UNCORRELATED_SECTIONS,
    CBF_PACKED_V2 | CBF_UNCORRELATED_SECTIONS,
    CBF_PACKED | CBF_FLAT_IMAGE,
    CBF_PACKED_V2 | CBF_FLAT_IMAGE,
    CBF_PACKED | CBF_FLAT_IMAGE | CBF_UNCORRELATED_SECTIONS,
    CBF_PACKED_V2 | CBF_FLAT_IMAGE | CBF_UNCORRELATED_SECTIONS,
};

const tCbfArrayShape kShapes[] = {
    {300, 0, 0},  // no rows: more blocks than one, of every length
    {40, 1, 0},   // one row
    {1, 6, 0},    // one column
    {1, 1, 0},
    {2, 2, 0},
    {9, 7, 0},
    {40, 25, 0},
    {5, 4, 3},
    {2, 2, 2},
    {6, 0, 3},  // sections of one row, without the middle dimension
    {1, 1, 4},
};

TYPED_TEST(CbfPackedTyped, GivesBackTheValuesWritten) {
  using Elem = TypeParam;
  uint32_t uSeed = 1;
  for (unsigned uiCompression : kCompressions) {
    for (const tCbfArrayShape& stShape : kShapes) {
      const size_t n = stShape.nFast * (stShape.nMid > 0 ? stShape.nMid : 1) *
                       (stShape.nSlow > 0 ? stShape.nSlow : 1);
      for (eValues e : KindsFor<Elem>(stShape, (uiCompression & CBF_FLAT_IMAGE) != 0)) {
        SCOPED_TRACE(testing::Message()
                     << "compression 0x" << std::hex << uiCompression << std::dec << ", shape "
                     << stShape.nFast << " x " << stShape.nMid << " x " << stShape.nSlow << ", "
                     << pcValuesName(e));
        const std::vector<uint64_t> vecValues = Values<Elem>(e, n, uSeed++);
        const std::string sSection = WriterSection(vecValues, Elem::kBits / 8, Elem::kSigned,
                                                   uiCompression, stShape);
        ASSERT_FALSE(sSection.empty());
        const tDecoded<Elem> r = Decode<Elem>(sSection, n, stShape, ModeOf(uiCompression));
        ASSERT_EQ(r.eOutcome, eCbfDecode::kGood);
        ASSERT_TRUE(r.bInOrder);
        ASSERT_EQ(r.vec, Elements<Elem>(vecValues));
      }
    }
  }
}

// Sections cut anywhere are short, sections with bytes after them long,
// and no bit flipped anywhere makes the decoder read past the bytes (the
// sanitizers watch) or hand the sink an element out of order.
TYPED_TEST(CbfPackedTyped, RefusesCutAndLongSectionsAndSurvivesEveryBitFlip) {
  using Elem = TypeParam;
  const tCbfArrayShape stShape{6, 5, 3};
  const size_t n = 90;
  for (unsigned uiCompression : {unsigned{CBF_PACKED}, unsigned{CBF_PACKED_V2 | CBF_FLAT_IMAGE}}) {
    SCOPED_TRACE(uiCompression);
    const tCbfPackedMode stMode = ModeOf(uiCompression);
    const std::vector<uint64_t> vecValues =
        Values<Elem>(Elem::kBits == 64 ? eValues::kBand : eValues::kCounts, n, 7);
    const std::string sSection =
        WriterSection(vecValues, Elem::kBits / 8, Elem::kSigned, uiCompression, stShape);
    ASSERT_FALSE(sSection.empty());
    for (size_t nCut = 0; nCut < sSection.size(); ++nCut) {
      const tDecoded<Elem> r = Decode<Elem>(sSection.substr(0, nCut), n, stShape, stMode);
      EXPECT_EQ(r.eOutcome, eCbfDecode::kShort) << nCut;
      EXPECT_TRUE(r.bInOrder);
    }
    for (const std::string& sMore : {std::string(1, '\0'), std::string(1, '\x01'),
                                    std::string(9, '\xff')}) {
      const tDecoded<Elem> r = Decode<Elem>(sSection + sMore, n, stShape, stMode);
      EXPECT_EQ(r.eOutcome, eCbfDecode::kLong);
    }
    for (size_t nBit = 8 * 32; nBit < 8 * sSection.size(); ++nBit) {
      std::string s = sSection;
      s[nBit / 8] = static_cast<char>(s[nBit / 8] ^ (1 << (nBit % 8)));
      const tDecoded<Elem> r = Decode<Elem>(s, n, stShape, stMode);
      EXPECT_TRUE(r.bInOrder) << nBit;
      EXPECT_LE(r.vec.size(), n);
    }
  }
}

// ---- the arithmetic where the writer cannot show it --------------------------------

// CBFlib's writer takes no 3-byte elements.  A 32-bit section whose values
// and offsets are all narrow reads the same at 24 bits.
TEST(CbfPacked, ReadsNarrow32BitSectionsAt24Bits) {
  const tCbfArrayShape stShape{7, 5, 3};
  std::vector<uint64_t> vecValues;
  std::mt19937 gen(3);
  for (int i = 0; i < 105; ++i) vecValues.push_back(gen() % 16);
  for (unsigned uiCompression : kCompressions) {
    SCOPED_TRACE(uiCompression);
    const std::string sSection = WriterSection(vecValues, 4, true, uiCompression, stShape);
    using tSigned = tCbfElement<24, true>;
    using tUnsigned = tCbfElement<24, false>;
    const tDecoded<tSigned> rSigned =
        Decode<tSigned>(sSection, 105, stShape, ModeOf(uiCompression));
    const tDecoded<tUnsigned> rUnsigned =
        Decode<tUnsigned>(sSection, 105, stShape, ModeOf(uiCompression));
    EXPECT_EQ(rSigned.eOutcome, eCbfDecode::kGood);
    EXPECT_EQ(rSigned.vec, Elements<tSigned>(vecValues));
    EXPECT_EQ(rUnsigned.eOutcome, eCbfDecode::kGood);
    EXPECT_EQ(rUnsigned.vec, Elements<tUnsigned>(vecValues));
  }
}

// Sections built bit by bit, each with the values its offsets give at the
// element's width.
struct tBuiltCase {
  const char* pcName;
  tCbfArrayShape stShape;
  tCbfPackedMode stMode;
  std::string sSection;
  std::vector<int64_t> vecSigned;  // the values, read as signed at the element's width
};

template <typename Elem>
void ExpectBuilt(const tBuiltCase& c) {
  SCOPED_TRACE(c.pcName);
  const tDecoded<Elem> r = Decode<Elem>(c.sSection, c.vecSigned.size(), c.stShape, c.stMode);
  EXPECT_EQ(r.eOutcome, eCbfDecode::kGood);
  std::vector<uint64_t> vec(c.vecSigned.begin(), c.vecSigned.end());
  EXPECT_EQ(r.vec, Elements<Elem>(vec));
}

TEST(CbfPacked, Reads24BitElementsAtTheirWidth) {
  const tCbfPackedMode stV1, stV2{true, false, false}, stFlat{false, true, false};
  // The widest offset of version 1 and 2 is 24 bits, and sums wrap there.
  ExpectBuilt<tCbfElement<24, true>>(
      {"widest entry", {2, 0, 0}, stV1,
       tSectionBits(2).Header(0, 7, false).Bits(0x7fffff, 24).Header(0, 1, false).Bits(1, 4).s(),
       {0x7fffff, -0x800000}});
  ExpectBuilt<tCbfElement<24, false>>(
      {"widest entry of version 2", {2, 0, 0}, stV2,
       tSectionBits(2).Header(1, 15, true).Bits(0xfffffe, 24).Bits(2, 24).s(),
       {-2, 0}});
  // Row 2 starts from the average of 0x7fffff twice: -2 at 24 bits, + 1,
  // halved: -1; its last element from -1 and 0x7fffff: 0x3fffff.
  ExpectBuilt<tCbfElement<24, true>>(
      {"average wraps", {2, 2, 0}, stV1,
       tSectionBits(4).Header(0, 7, false).Bits(0x7fffff, 24).Header(0, 0, false)
           .Header(1, 1, false).Bits(0, 4).Bits(1, 4).s(),
       {0x7fffff, 0x7fffff, -1, 0x400000}});
  // A flat offset of 25 bits: the difference of the limits.
  ExpectBuilt<tCbfElement<24, true>>(
      {"flat difference", {2, 0, 0}, stFlat,
       tSectionBits(2).Header(0, 7, false).Bits(0x7fffff, 65).Header(0, 7, false)
           .Bits(~uint64_t{0xfffffe}, 65, true).s(),
       {0x7fffff, -0x800000}});
}

// CBFlib's writer breaks these, its reader the narrow ones; the values are
// those the offsets give.
TEST(CbfPacked, Reads64BitOffsetsOfEveryWidth) {
  const tCbfPackedMode stV1, stV2{true, false, false}, stFlat{false, true, false};
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  ExpectBuilt<tCbfElement<64, true>>(
      {"falling offsets of 64 bits", {3, 0, 0}, stV1,
       tSectionBits(3).Header(0, 7, false).Bits(~uint64_t{0}, 64).Header(1, 7, false)
           .Bits(~uint64_t{0xffffffff}, 64).Bits(0x80000000ull << 32, 64).s(),
       {-1, -0x100000001ll, 0x7ffffffeffffffffll}});
  ExpectBuilt<tCbfElement<64, false>>(
      {"narrow falling offsets", {4, 0, 0}, stV2,
       tSectionBits(4).Header(0, 15, true).Bits(0x100000005ull, 64).Header(1, 1, true)
           .Bits(0x4, 3).Bits(0x5, 3).Header(0, 14, true).Bits(0x8000, 16).s(),
       {0x100000005ll, 0x100000001ll, 0xfffffffell, 0xffff7ffell}});
  ExpectBuilt<tCbfElement<64, true>>(
      {"flat differences of 65 bits", {3, 0, 0}, stFlat,
       tSectionBits(3).Header(0, 7, false).Bits(kMax, 65).Header(0, 7, false)
           .Bits(1, 65, true).Header(0, 7, false).Bits(uint64_t{kMax}, 65).s(),
       {kMax, kMin, -1}});
  // Averages of 64-bit elements wrap at 64 bits: the row above, kMax twice,
  // sums to -2, + 1, halved: -1; then -1 and kMax give kMax / 2.
  ExpectBuilt<tCbfElement<64, true>>(
      {"average wraps", {2, 2, 0}, stV1,
       tSectionBits(4).Header(0, 7, false).Bits(kMax, 64).Header(0, 0, false)
           .Header(1, 1, false).Bits(0, 4).Bits(1, 4).s(),
       {kMax, kMax, -1, 0x4000000000000000ll}});
}

// ---- damaged sections ------------------------------------------------------------

// A damage and the outcome it must give, for signed 32-bit elements or
// (b8Bit) signed 8-bit ones.
struct tDamage {
  const char* pcName;
  std::string sSection;
  size_t nElements;
  tCbfArrayShape stShape;
  tCbfPackedMode stMode;
  eCbfDecode eOutcome;
  bool b8Bit = false;
};

TEST(CbfPacked, RefusesDamagedSections) {
  const tCbfPackedMode stV1, stV2{true, false, false};
  // The writer's section of 0, 1, 2, 3: one block of four 4-bit offsets,
  // 22 bits.
  const tCbfArrayShape st1D{4, 0, 0};
  const std::string s0123 =
      WriterSection(std::vector<uint64_t>{0, 1, 2, 3}, 4, true, CBF_PACKED, st1D);
  ASSERT_EQ(s0123.size(), 35u);
  const tDecoded<tCbfElement<32, true>> r = Decode<tCbfElement<32, true>>(s0123, 4, st1D, stV1);
  ASSERT_EQ(r.eOutcome, eCbfDecode::kGood);
  ASSERT_EQ(r.vec, (std::vector<int32_t>{0, 1, 2, 3}));
  auto fnFlip = [&](size_t nByte, int nMask) {
    std::string s = s0123;
    s[nByte] = static_cast<char>(s[nByte] ^ nMask);
    return s;
  };
  const std::vector<tDamage> vecDamages = {
      {"no header", "", 4, st1D, stV1, eCbfDecode::kShort},
      {"header cut", s0123.substr(0, 31), 4, st1D, stV1, eCbfDecode::kShort},
      {"header alone", s0123.substr(0, 32), 4, st1D, stV1, eCbfDecode::kShort},
      {"last byte cut", s0123.substr(0, 34), 4, st1D, stV1, eCbfDecode::kShort},
      {"count one more", fnFlip(0, 0x04 ^ 0x05), 4, st1D, stV1, eCbfDecode::kBadCount},
      {"count one less", fnFlip(0, 0x04 ^ 0x03), 4, st1D, stV1, eCbfDecode::kBadCount},
      {"count's top byte", fnFlip(7, 0x80), 4, st1D, stV1, eCbfDecode::kBadCount},
      {"a zero byte more", s0123 + '\0', 4, st1D, stV1, eCbfDecode::kLong},
      {"a padding bit set", fnFlip(34, 0x80), 4, st1D, stV1, eCbfDecode::kLong},
      // The block's count bits: 8 offsets for the 4 elements.
      {"block beyond the elements", fnFlip(32, 0x01), 4, st1D, stV1, eCbfDecode::kLong},
      // Width index 3: four offsets of 6 bits do not fit in 22 bits.
      {"offsets past the end", fnFlip(32, 0x10), 4, st1D, stV1, eCbfDecode::kShort},
      // Width index 0: the offsets take no bits and 16 are left.
      {"offsets of no bits", fnFlip(32, 0x08), 4, st1D, stV1, eCbfDecode::kLong},
      // 16-bit offsets of 8-bit elements, 9-bit ones in version 2.
      {"16 bits for 8-bit elements", tSectionBits(1).Header(0, 6, false).Bits(1, 16).s(), 1,
       {1, 0, 0}, stV1, eCbfDecode::kBadCode, true},
      {"9 bits for 8-bit elements", tSectionBits(1).Header(0, 7, true).Bits(1, 9).s(), 1,
       {1, 0, 0}, stV2, eCbfDecode::kBadCode, true},
      // The shape matters only where the average takes rows or sections.
      {"one row of 3 elements", s0123, 4, {3, 1, 1}, stV1, eCbfDecode::kGood},
      {"rows of 3 elements", s0123, 4, {3, 2, 0}, stV1, eCbfDecode::kBadCode},
      {"rows of no elements", s0123, 4, {0, 4, 0}, stV1, eCbfDecode::kBadCode},
      {"shape beyond 64 bits", s0123, 4, {size_t{1} << 40, size_t{1} << 40, 16}, stV1,
       eCbfDecode::kBadCode},
      // A count far beyond what the bits can hold is refused before any
      // history is sized from the shape.
      {"count beyond the bits", tSectionBits(uint64_t{1} << 40).Bits(0, 64).s(),
       size_t{1} << 40, {size_t{1} << 20, size_t{1} << 10, size_t{1} << 10}, stV1,
       eCbfDecode::kShort},
  };
  for (const tDamage& d : vecDamages) {
    SCOPED_TRACE(d.pcName);
    if (d.b8Bit) {
      const tDecoded<tCbfElement<8, true>> r8 =
          Decode<tCbfElement<8, true>>(d.sSection, d.nElements, d.stShape, d.stMode);
      EXPECT_EQ(r8.eOutcome, d.eOutcome);
      EXPECT_TRUE(r8.bInOrder);
    } else {
      const tDecoded<tCbfElement<32, true>> r32 =
          Decode<tCbfElement<32, true>>(d.sSection, d.nElements, d.stShape, d.stMode);
      EXPECT_EQ(r32.eOutcome, d.eOutcome);
      EXPECT_TRUE(r32.bInOrder);
    }
  }
}

// What a 16-bit entry holds for 16-bit elements is allowed; no width is
// refused for an element at least as wide.
TEST(CbfPacked, TakesEveryWidthUpToTheElements) {
  for (unsigned nIndex = 0; nIndex < 16; ++nIndex) {
    const unsigned nWidth = nIndex == 15 ? 16 : nIndex == 0 ? 0 : nIndex + 2;
    const std::string s = tSectionBits(1).Header(0, nIndex, true).Bits(0, nWidth).s();
    const tDecoded<tCbfElement<16, false>> r =
        Decode<tCbfElement<16, false>>(s, 1, tCbfArrayShape{}, tCbfPackedMode{true, false, false});
    EXPECT_EQ(r.eOutcome, eCbfDecode::kGood) << nIndex;
  }
}

}  // namespace
