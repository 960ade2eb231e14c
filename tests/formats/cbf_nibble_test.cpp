// The nibble-offset decoder of CBF sections on its own: arrays of every
// element type written by CBFlib's writer and decoded back, streams built
// bit by bit for what the writer does not make, and damaged sections.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <cbf.h>

#include "cbf_nibble.h"

namespace {

// ---- CBFlib's writer and our decode ----------------------------------------------

// The section data CBFlib's writer makes of nElements values of nElSize
// bytes each: the X-Binary-Size bytes after the first start marker that
// follows the MIME header.
bool CbflibSection(const void* pvValues, size_t nElSize, bool bSigned, size_t nElements,
                   std::string* psData) {
  cbf_handle h = nullptr;
  if (cbf_make_handle(&h) != 0) return false;
  std::vector<char> copy(static_cast<const char*>(pvValues),
                         static_cast<const char*>(pvValues) + nElSize * nElements);
  FILE* pFile = std::tmpfile();
  bool bOk = pFile != nullptr && cbf_new_datablock(h, "image_1") == 0 &&
             cbf_new_category(h, "array_data") == 0 && cbf_new_column(h, "data") == 0 &&
             cbf_set_integerarray_wdims_fs(h, CBF_NIBBLE_OFFSET, 1, copy.data(), nElSize,
                                           bSigned ? 1 : 0, nElements, "little_endian",
                                           nElements, 0, 0, 0) == 0 &&
             cbf_write_file(h, pFile, 0, CBF, MIME_HEADERS, 0) == 0;
  cbf_free_handle(h);
  std::string sFile;
  if (bOk) {
    std::rewind(pFile);
    char ac[65536];
    size_t n = 0;
    while ((n = std::fread(ac, 1, sizeof ac, pFile)) > 0) sFile.append(ac, n);
  }
  if (pFile != nullptr) std::fclose(pFile);
  if (!bOk) return false;
  const size_t nMime = sFile.find("--CIF-BINARY-FORMAT-SECTION--");
  const size_t nSize = sFile.find("X-Binary-Size:", nMime);
  const size_t nHeaderEnd = sFile.find("\r\n\r\n", nSize);
  const size_t nMarker = sFile.find(std::string("\x0c\x1a\x04\xd5", 4), nHeaderEnd);
  if (nMime == std::string::npos || nSize == std::string::npos || nMarker == std::string::npos)
    return false;
  const unsigned long long ullSize = std::strtoull(sFile.c_str() + nSize + 14, nullptr, 10);
  if (ullSize > sFile.size() - nMarker - 4) return false;
  *psData = sFile.substr(nMarker + 4, static_cast<size_t>(ullSize));
  return true;
}

template <typename Elem>
std::string Written(const std::vector<typename Elem::T>& values) {
  std::string sData;
  EXPECT_TRUE(CbflibSection(values.data(), sizeof(typename Elem::T), Elem::kSigned, values.size(),
                            &sData));
  return sData;
}

// What the decoder handed over: the outcome, the elements, and whether
// every index came in order and below the count.
template <typename Elem>
struct tDecoded {
  eCbfDecode eOutcome = eCbfDecode::kGood;
  std::vector<typename Elem::T> values;
  size_t nHanded = 0;
  bool bInOrder = true;
};

// Ours on an exact heap copy of the data, so that a read past it shows
// under the address sanitizer.
template <typename Elem>
tDecoded<Elem> Decode(const std::string& sData, size_t nElements) {
  std::unique_ptr<uint8_t[]> pc(new uint8_t[sData.size()]);
  std::memcpy(pc.get(), sData.data(), sData.size());
  tDecoded<Elem> r;
  r.values.resize(nElements);
  auto fnSink = [&r, nElements](size_t i, typename Elem::T v) {
    if (i != r.nHanded || i >= nElements) {
      r.bInOrder = false;
      return;
    }
    r.values[i] = v;
    ++r.nHanded;
  };
  r.eOutcome = eCbfDecodeNibbleOffset<Elem>(sData.empty() ? nullptr : pc.get(), sData.size(),
                                            nElements, fnSink);
  return r;
}

// ---- streams built bit by bit -----------------------------------------------------

// The codes as fields of the stream: their bits, lowest first, and length.
struct tCode {
  uint64_t ullBits;
  unsigned uLength;
};
constexpr tCode kDibits{0x2, 2}, kNibbles{0x4, 4}, kSixBits{0xc, 4}, kBytes{0x8, 4},
    kTwelveBits{0x30, 8}, kSixteenBits{0x10, 8}, kThirtyTwoBits{0x20, 8}, kSixtyFourBits{0x40, 8},
    kReset{0x00, 8}, kUp1{0x1, 2}, kUpN{0x3, 2}, kStart{0xc0, 8};

// Fields appended lowest bit first, the stream padded with zero bits.
class tBitStream {
 public:
  tBitStream& Put(uint64_t ullValue, unsigned uBits) {
    for (unsigned k = 0; k < uBits; ++k) m_vBits.push_back((ullValue >> k & 1) != 0);
    return *this;
  }
  tBitStream& Code(tCode c) { return Put(c.ullBits, c.uLength); }
  // A mode's code, then deltas of its width.
  tBitStream& Mode(tCode c, unsigned uWidth, std::initializer_list<int64_t> deltas) {
    Code(c);
    for (int64_t ll : deltas) Put(static_cast<uint64_t>(ll), uWidth);
    return *this;
  }
  std::string sBytes() const {
    std::string s((m_vBits.size() + 7) / 8, '\0');
    for (size_t k = 0; k < m_vBits.size(); ++k)
      if (m_vBits[k]) s[k / 8] = static_cast<char>(s[k / 8] | 1 << (k % 8));
    return s;
  }

 private:
  std::vector<bool> m_vBits;
};

// ---- CBFlib-written arrays of every element type -----------------------------------

template <typename Elem>
class CbfNibbleWritten : public testing::Test {};

using ElementTypes =
    testing::Types<tCbfElement<8, false>, tCbfElement<8, true>, tCbfElement<16, false>,
                   tCbfElement<16, true>, tCbfElement<32, false>, tCbfElement<32, true>,
                   tCbfElement<64, false>, tCbfElement<64, true>>;
TYPED_TEST_SUITE(CbfNibbleWritten, ElementTypes);

// A value sequence grown from deltas, each wrapped to the element's width.
template <typename Elem>
struct tValues {
  std::vector<typename Elem::T> values;
  uint64_t ullLast = 0;
  void Add(uint64_t ullDelta) {
    ullLast += ullDelta;
    values.push_back(Elem::tFromBits(ullLast));
  }
  void Put(typename Elem::T v) {
    ullLast = static_cast<uint64_t>(v);
    values.push_back(v);
  }
};

uint64_t ullRandom(uint64_t* pullState) {
  *pullState = *pullState * 6364136223846793005ull + 1442695040888963407ull;
  return *pullState >> 11 ^ *pullState << 21;
}

// The tables of values for the element type.  CBFlib's writer ends a run of
// 64-bit deltas that a narrower one follows with bits other than the
// escape.  It takes the 64-bit mode for a delta of 2^31 in 32-bit arrays and
// for any delta of 2^31 or more in 64-bit arrays, so the tables have those
// only where nothing narrower follows.
template <typename Elem>
std::vector<std::pair<std::string, std::vector<typename Elem::T>>> WrittenTables() {
  using T = typename Elem::T;
  constexpr T kMin = std::numeric_limits<T>::min();
  constexpr T kMax = std::numeric_limits<T>::max();
  constexpr unsigned kBits = Elem::kBits;
  // The largest delta magnitude the body of a table takes.
  const uint64_t ullLargest = kBits >= 32 ? 0x7fffffffull : (uint64_t{1} << (kBits - 1));
  std::vector<uint64_t> vDeltas;  // every mode's largest delta and its escape
  for (unsigned uWidth : {2u, 4u, 6u, 8u, 12u, 16u, 32u}) {
    const uint64_t ullTop = uint64_t{1} << (uWidth - 1);
    if (ullTop - 1 <= ullLargest) vDeltas.push_back(ullTop - 1);
    if (ullTop <= ullLargest) vDeltas.push_back(ullTop);
  }
  std::vector<std::pair<std::string, std::vector<T>>> tables;
  tables.push_back({"zero", {0}});
  tables.push_back({"largest", {kMax}});
  // No stream starts a signed 64-bit array with its smallest value: the
  // delta from 0 would be the widest mode's escape.
  if (kBits < 64 || !Elem::kSigned) tables.push_back({"smallest", {kMin}});

  // Runs of every delta width, growing then shrinking, of one, three and
  // forty deltas each: short runs take one delta up a mode or more, long
  // ones change the mode.
  for (size_t nRun : {1, 3, 40}) {
    tValues<Elem> t;
    t.Put(0);
    std::vector<uint64_t> vOrder(vDeltas);
    vOrder.insert(vOrder.end(), vDeltas.rbegin(), vDeltas.rend());
    for (uint64_t ullDelta : vOrder)
      for (size_t k = 0; k < nRun; ++k) t.Add(k % 2 == 0 ? ullDelta : 0 - ullDelta);
    tables.push_back({"runs of " + std::to_string(nRun), t.values});
  }
  // Single jumps of every width out of long runs of deltas of one width,
  // then back: the up-one and up-n codes.  The writer goes up to the 64-bit
  // mode by an up code (which needs no escape to leave) from the 6-bit mode
  // on.
  std::vector<uint64_t> vJumps(vDeltas);
  if (kBits == 64) vJumps.insert(vJumps.end(), {uint64_t{1} << 40, (uint64_t{1} << 62) - 1});
  for (uint64_t ullBase : {1ull, 7ull, 31ull, 127ull, 2047ull, 32767ull, 0x7fffffffull}) {
    if (ullBase > ullLargest) continue;
    tValues<Elem> t;
    t.Put(0);
    for (uint64_t ullJump : vJumps) {
      if (ullJump <= ullBase || (ullJump > ullLargest && ullBase < 31)) continue;
      for (int k = 0; k < 30; ++k) t.Add(k % 2 == 0 ? ullBase : 0 - ullBase);
      t.Add(ullJump);
      for (int k = 0; k < 30; ++k) t.Add(k % 2 == 0 ? ullBase : 0 - ullBase);
      t.Add(0 - ullJump);
    }
    tables.push_back({"jumps from " + std::to_string(ullBase), t.values});
  }
  // Counts: mostly small, a few large ones, and runs of one value.
  {
    tValues<Elem> t;
    uint64_t ullState = 7;
    while (t.values.size() < 5000) {
      const uint64_t r = ullRandom(&ullState);
      if (r % 17 == 0) {
        for (uint64_t k = r % 64; k > 0; --k)
          t.values.push_back(t.values.empty() ? 0 : t.values.back());
        continue;
      }
      uint64_t ullCount = r % 100;
      if (r % 101 == 0) ullCount = (r >> 20) % (ullLargest / 2);
      t.Put(static_cast<T>(ullCount));
    }
    tables.push_back({"counts", t.values});
  }
  // Random values all over the element's range.  The writer takes their
  // deltas at the element's width, so that only the 64-bit elements need
  // the 64-bit mode, throughout, which it then never leaves.
  {
    std::vector<T> v;
    uint64_t ullState = 11;
    for (int k = 0; k < 3000; ++k) v.push_back(Elem::tFromBits(ullRandom(&ullState)));
    tables.push_back({"random", v});
  }
  // Full-range jumps at the end of small deltas: the largest and smallest
  // values, which wrap, then zero and half the range, the widest delta (the
  // escape of the element's own width).  A 64-bit delta of half the range
  // is the escape of the widest mode, which no stream can hold.
  {
    tValues<Elem> t;
    for (int k = 0; k < 20; ++k) t.Add(k % 3);
    for (T v : {kMax, kMin, kMax, kMin, kMax, kMin, kMax}) t.Put(v);
    if (kBits < 64) {
      t.Put(0);
      t.Add(uint64_t{1} << (kBits - 1));
    }
    tables.push_back({"full range", t.values});
  }
  // One value, a few hundred thousand times, and a frame of counts.
  tables.push_back({"flat", std::vector<T>(300000, static_cast<T>(kBits == 8 ? 100 : 1000))});
  {
    std::vector<T> v(600 * 500);
    uint64_t ullState = 3;
    for (T& x : v) {
      const uint64_t r = ullRandom(&ullState);
      x = static_cast<T>(r % 64 + (r % 997 == 0 ? (r >> 30) % ullLargest : 0));
    }
    tables.push_back({"frame", v});
  }
  return tables;
}

TYPED_TEST(CbfNibbleWritten, GivesBackWhatWasWritten) {
  for (const auto& table : WrittenTables<TypeParam>()) {
    SCOPED_TRACE(table.first);
    const std::string sData = Written<TypeParam>(table.second);
    const tDecoded<TypeParam> r = Decode<TypeParam>(sData, table.second.size());
    EXPECT_EQ(r.eOutcome, eCbfDecode::kGood) << pcCbfDecodeText(r.eOutcome);
    EXPECT_TRUE(r.bInOrder);
    EXPECT_EQ(r.nHanded, table.second.size());
    size_t nWrong = 0;
    for (size_t i = 0; i < table.second.size(); ++i)
      if (r.values[i] != table.second[i] && nWrong++ < 3)
        ADD_FAILURE() << "element " << i << ": " << +r.values[i] << " for " << +table.second[i];
    EXPECT_EQ(nWrong, 0u);
  }
}

// Elements of 24 bits, which the writer does not make: its 32-bit arrays
// of values within 24 bits read the same at 24 bits.
TEST(CbfNibble, TwentyFourBitElementsFromThirtyTwoBitStreams) {
  for (bool bSigned : {false, true}) {
    SCOPED_TRACE(bSigned ? "signed" : "unsigned");
    const int32_t nMin = bSigned ? -(1 << 23) : 0;
    const int32_t nMax = bSigned ? (1 << 23) - 1 : (1 << 24) - 1;
    std::vector<int32_t> vValues = {nMax, nMin, nMax, 0, 1, nMin, nMin + 1, nMax - 1};
    uint64_t ullState = 5;
    for (int k = 0; k < 2000; ++k) {
      const uint64_t r = ullRandom(&ullState);
      const int32_t nSpan = k % 3 == 0 ? nMax - nMin : 64;
      vValues.push_back(nMin + static_cast<int32_t>(r % static_cast<uint64_t>(nSpan)));
    }
    std::string sData;
    ASSERT_TRUE(CbflibSection(vValues.data(), 4, bSigned, vValues.size(), &sData));
    std::vector<int64_t> vGot;
    eCbfDecode e;
    if (bSigned) {
      const auto r = Decode<tCbfElement<24, true>>(sData, vValues.size());
      e = r.eOutcome;
      vGot.assign(r.values.begin(), r.values.end());
    } else {
      const auto r = Decode<tCbfElement<24, false>>(sData, vValues.size());
      e = r.eOutcome;
      vGot.assign(r.values.begin(), r.values.end());
    }
    EXPECT_EQ(e, eCbfDecode::kGood);
    EXPECT_EQ(vGot, std::vector<int64_t>(vValues.begin(), vValues.end()));
  }
}

// ---- streams built for each code -------------------------------------------------

// The element types of the streams below.
enum class eType { kS32, kU64, kS64, kU24, kS24 };

// The decode of a stream as elements of the type, widened to 64 bits (the
// unsigned 64-bit ones by their bits).
struct tWideDecode {
  eCbfDecode eOutcome;
  std::vector<int64_t> values;
  size_t nHanded;
  bool bInOrder;
};

template <typename Elem>
tWideDecode WideDecode(const std::string& sData, size_t nElements) {
  const tDecoded<Elem> r = Decode<Elem>(sData, nElements);
  tWideDecode w{r.eOutcome, {}, r.nHanded, r.bInOrder};
  for (typename Elem::T v : r.values) w.values.push_back(static_cast<int64_t>(v));
  return w;
}

tWideDecode DecodeAs(eType eElem, const std::string& sData, size_t nElements) {
  switch (eElem) {
    case eType::kU64: return WideDecode<tCbfElement<64, false>>(sData, nElements);
    case eType::kS64: return WideDecode<tCbfElement<64, true>>(sData, nElements);
    case eType::kU24: return WideDecode<tCbfElement<24, false>>(sData, nElements);
    case eType::kS24: return WideDecode<tCbfElement<24, true>>(sData, nElements);
    default: return WideDecode<tCbfElement<32, true>>(sData, nElements);
  }
}

// A stream, the element type and count it is decoded for, and the outcome
// and elements expected (all of them, where the outcome is good).
struct tStreamCase {
  std::string sName;
  std::string sData;
  size_t nElements;
  eCbfDecode eOutcome;
  std::vector<int64_t> vValues;
  eType eElem = eType::kS32;
};

constexpr uint64_t ullEscape(unsigned uWidth) { return uint64_t{1} << (uWidth - 1); }

// Up through every mode and down again, each mode left by its escape, with
// its largest delta each way.
tStreamCase EveryModeCase() {
  const std::pair<tCode, unsigned> aModes[] = {
      {kDibits, 2},      {kNibbles, 4},      {kSixBits, 6},        {kBytes, 8},
      {kTwelveBits, 12}, {kSixteenBits, 16}, {kThirtyTwoBits, 32}, {kSixtyFourBits, 64}};
  tBitStream s;
  std::vector<int64_t> vValues;
  uint32_t uiValue = 0;
  for (int k = 0; k < 15; ++k) {
    const auto& m = aModes[k < 8 ? k : 14 - k];
    const uint64_t ullLargest = ullEscape(m.second) - 1;
    s.Mode(m.first, m.second,
           {static_cast<int64_t>(ullLargest), -static_cast<int64_t>(ullLargest)});
    s.Put(ullEscape(m.second), m.second);
    uiValue += static_cast<uint32_t>(ullLargest);
    vValues.push_back(static_cast<int32_t>(uiValue));
    uiValue -= static_cast<uint32_t>(ullLargest);
    vValues.push_back(static_cast<int32_t>(uiValue));
  }
  s.Mode(kDibits, 2, {1});
  vValues.push_back(static_cast<int32_t>(uiValue + 1));
  return {"every mode and its escape", s.sBytes(), vValues.size(), eCbfDecode::kGood, vValues};
}

std::vector<tStreamCase> GoodStreams() {
  const int64_t kMin32 = std::numeric_limits<int32_t>::min();
  const int64_t kMax32 = std::numeric_limits<int32_t>::max();
  const int64_t kMax64 = std::numeric_limits<int64_t>::max();
  const int64_t kMin64 = std::numeric_limits<int64_t>::min();
  const auto G = eCbfDecode::kGood;
  std::vector<tStreamCase> v;
  // The writer's bytes of 1, 2, 3, 4: the dibit mode's code 10 and four
  // deltas 01, lowest bit first, then padding.
  v.push_back({"bit order", std::string("\x56\x01", 2), 4, G, {1, 2, 3, 4}});
  v.push_back(EveryModeCase());
  v.push_back({"the widest mode to the last element",
               tBitStream().Mode(kSixtyFourBits, 64, {kMin32, 0xffffffffll, 1}).sBytes(), 3, G,
               {kMin32, kMax32, kMin32}});
  // Its escape, which the writer does not write: the top bit of 64.
  v.push_back({"the widest mode left by its escape",
               tBitStream()
                   .Mode(kSixtyFourBits, 64, {kMin32})
                   .Put(ullEscape(64), 64)
                   .Mode(kDibits, 2, {1})
                   .sBytes(),
               2, G, {kMin32, kMin32 + 1}});
  v.push_back({"unsigned 64 bits: the widest mode left by its escape",
               tBitStream()
                   .Mode(kSixtyFourBits, 64, {kMax64, -kMax64})
                   .Put(ullEscape(64), 64)
                   .Mode(kDibits, 2, {-1})
                   .sBytes(),
               3, G, {kMax64, 0, -1}, eType::kU64});
  v.push_back({"signed 64 bits: wrapping past the largest value",
               tBitStream()
                   .Mode(kSixtyFourBits, 64, {kMax64})
                   .Put(ullEscape(64), 64)
                   .Mode(kDibits, 2, {1})
                   .sBytes(),
               2, G, {kMax64, kMin64}, eType::kS64});
  v.push_back({"unsigned 24 bits wrap",
               tBitStream().Mode(kDibits, 2, {0, -1, 1}).sBytes(), 3, G, {0, 0xffffff, 0},
               eType::kU24});
  v.push_back({"signed 24 bits wrap",
               tBitStream()
                   .Mode(kThirtyTwoBits, 32, {0x7fffff})
                   .Put(ullEscape(32), 32)
                   .Mode(kDibits, 2, {1})
                   .sBytes(),
               2, G, {0x7fffff, -0x800000}, eType::kS24});
  // A 64-bit delta counts only by its low 32 bits in a 32-bit array.
  v.push_back({"one mode up to the widest",
               tBitStream()
                   .Mode(kThirtyTwoBits, 32, {5})
                   .Put(ullEscape(32), 32)
                   .Code(kUp1)
                   .Put((uint64_t{1} << 40) + 1, 64)
                   .Put(1, 32)
                   .sBytes(),
               3, G, {5, 6, 7}});
  v.push_back({"three modes up to the widest",
               tBitStream()
                   .Mode(kTwelveBits, 12, {1})
                   .Put(ullEscape(12), 12)
                   .Code(kUpN)
                   .Put(1, 2)
                   .Put(2, 64)
                   .Put(1, 12)
                   .sBytes(),
               3, G, {1, 3, 4}});
  v.push_back({"one mode up and back",
               tBitStream()
                   .Mode(kDibits, 2, {1})
                   .Put(ullEscape(2), 2)
                   .Code(kUp1)
                   .Put(7, 4)
                   .Put(3, 2)
                   .sBytes(),
               3, G, {1, 8, 7}});
  v.push_back({"five modes up and back",
               tBitStream()
                   .Mode(kDibits, 2, {1})
                   .Put(ullEscape(2), 2)
                   .Code(kUpN)
                   .Put(3, 2)
                   .Put(30000, 16)
                   .Put(1, 2)
                   .sBytes(),
               3, G, {1, 30001, 30002}});
  v.push_back({"an escape in a delta modes up",
               tBitStream()
                   .Mode(kDibits, 2, {1})
                   .Put(ullEscape(2), 2)
                   .Code(kUp1)
                   .Put(ullEscape(4), 4)
                   .Mode(kBytes, 8, {100, -100})
                   .sBytes(),
               3, G, {1, 101, 1}});
  v.push_back({"a reset",
               tBitStream()
                   .Mode(kBytes, 8, {100, 1})
                   .Put(ullEscape(8), 8)
                   .Code(kReset)
                   .Mode(kDibits, 2, {1})
                   .sBytes(),
               3, G, {100, 101, 1}});
  v.push_back({"up codes before a mode do nothing",
               tBitStream().Code(kUp1).Code(kUpN).Put(3, 2).Mode(kDibits, 2, {1, 1}).sBytes(), 2,
               G, {1, 2}});
  v.push_back({"up codes after a reset do nothing",
               tBitStream()
                   .Mode(kBytes, 8, {5})
                   .Put(ullEscape(8), 8)
                   .Code(kReset)
                   .Code(kUp1)
                   .Code(kUpN)
                   .Put(0, 2)
                   .Mode(kNibbles, 4, {3})
                   .sBytes(),
               2, G, {5, 3}});
  v.push_back({"a starting address at the start",
               tBitStream().Code(kStart).Code(kBytes).Put(0, 8).Mode(kDibits, 2, {1, 1}).sBytes(),
               2, G, {1, 2}});
  v.push_back({"a starting address resets",
               tBitStream()
                   .Mode(kDibits, 2, {1})
                   .Put(ullEscape(2), 2)
                   .Code(kStart)
                   .Code(kSixteenBits)
                   .Put(1, 16)
                   .Mode(kNibbles, 4, {5})
                   .sBytes(),
               2, G, {1, 5}});
  v.push_back({"a 64-bit starting address",
               tBitStream()
                   .Code(kStart)
                   .Code(kSixtyFourBits)
                   .Put(0, 64)
                   .Mode(kDibits, 2, {-1})
                   .sBytes(),
               1, G, {-1}});
  // The writer makes an empty array's stream one reset.
  v.push_back({"an empty array", "", 0, G, {}});
  v.push_back({"an empty array's reset", std::string(1, '\0'), 0, G, {}});
  return v;
}

// Each stream, and each of its cuts, which end short (the last byte holds
// part of the last element).
TEST(CbfNibble, DecodesEveryCode) {
  for (const tStreamCase& c : GoodStreams()) {
    SCOPED_TRACE(c.sName);
    const tWideDecode r = DecodeAs(c.eElem, c.sData, c.nElements);
    EXPECT_EQ(r.eOutcome, c.eOutcome) << pcCbfDecodeText(r.eOutcome);
    EXPECT_TRUE(r.bInOrder);
    EXPECT_EQ(r.values, c.vValues);
    for (size_t nCut = 0; c.nElements > 0 && nCut < c.sData.size(); ++nCut) {
      const tWideDecode rCut = DecodeAs(c.eElem, c.sData.substr(0, nCut), c.nElements);
      EXPECT_EQ(rCut.eOutcome, eCbfDecode::kShort) << "cut at " << nCut;
      EXPECT_TRUE(rCut.bInOrder);
    }
  }
}

// ---- damaged sections -------------------------------------------------------------

std::vector<tStreamCase> DamagedStreams() {
  const auto S = eCbfDecode::kShort, L = eCbfDecode::kLong, B = eCbfDecode::kBadCode;
  const std::string sFour("\x56\x01", 2);  // 1, 2, 3, 4 in dibits
  std::vector<tStreamCase> v;
  v.push_back({"no data", "", 1, S, {}});
  // The six bits of padding read as three zero deltas: a count up to 7
  // reads.
  v.push_back({"ends before the last element", sFour, 8, S, {}});
  v.push_back({"cut within a code",
               tBitStream().Mode(kNibbles, 4, {1}).Put(ullEscape(4), 4).Put(0, 4).sBytes(), 2, S,
               {}});
  v.push_back({"cut within a delta", tBitStream().Code(kThirtyTwoBits).Put(7, 24).sBytes(), 1, S,
               {}});
  v.push_back({"cut within a 64-bit delta",
               tBitStream().Code(kSixtyFourBits).Put(7, 56).sBytes(), 1, S, {}});
  v.push_back({"cut within the count of an up-n",
               tBitStream().Mode(kDibits, 2, {0, 0}).Put(ullEscape(2), 2).Code(kUpN).sBytes(), 3,
               S, {}});
  v.push_back({"cut within an up code's delta",
               tBitStream().Mode(kNibbles, 4, {1}).Put(ullEscape(4), 4).Code(kUp1).sBytes(), 2, S,
               {}});
  v.push_back({"cut within a starting address",
               tBitStream().Code(kStart).Code(kSixteenBits).Put(0, 8).sBytes(), 1, S, {}});
  v.push_back({"an element count too small", sFour, 3, L, {}});
  v.push_back({"a byte after the last element", sFour + std::string(1, '\0'), 4, L, {}});
  v.push_back({"bytes after the last element", sFour + "\x02\x55", 4, L, {}});
  v.push_back({"a set bit in the padding", std::string("\x56\x05", 2), 4, L, {}});
  v.push_back({"an empty array's stream other than a reset", std::string(1, '\x02'), 0, L, {}});
  v.push_back({"an empty array's stream of two resets", std::string(2, '\0'), 0, L, {}});
  // Codes 00 00 bbbb the compression does not have.
  for (uint64_t ullB : {5, 6, 7, 8, 9, 10, 11, 13, 14, 15}) {
    v.push_back({"code " + std::to_string(ullB) + " at the start",
                 tBitStream().Put(ullB << 4, 8).Mode(kDibits, 2, {1, 1, 1, 1}).sBytes(), 4, B, {}});
    v.push_back({"code " + std::to_string(ullB) + " after an escape",
                 tBitStream()
                     .Mode(kDibits, 2, {1})
                     .Put(ullEscape(2), 2)
                     .Put(ullB << 4, 8)
                     .Put(0, 16)
                     .sBytes(),
                 3, B, {}});
  }
  for (tCode c : {kReset, kUp1, kUpN, kStart, tCode{0x50, 8}})
    v.push_back({"a starting address of no mode's width " + std::to_string(c.ullBits),
                 tBitStream().Code(kStart).Code(c).Put(0, 16).Mode(kDibits, 2, {1}).sBytes(), 1, B,
                 {}});
  v.push_back({"a starting address ahead at the start",
               tBitStream().Code(kStart).Code(kBytes).Put(1, 8).Mode(kDibits, 2, {1, 1}).sBytes(),
               2, B, {}});
  for (uint64_t ullAddress : {uint64_t{0}, uint64_t{1}, uint64_t{3}, ~uint64_t{0}})
    v.push_back({"a starting address " + std::to_string(ullAddress) + " for element 2",
                 tBitStream()
                     .Mode(kDibits, 2, {1, 1})
                     .Put(ullEscape(2), 2)
                     .Code(kStart)
                     .Code(kSixtyFourBits)
                     .Put(ullAddress, 64)
                     .Mode(kDibits, 2, {1})
                     .sBytes(),
                 3, B, {}});
  // Up codes past the widest mode.
  const std::pair<tCode, unsigned> aPast[][2] = {{{kSixtyFourBits, 64}, {kUp1, 0}},
                                                 {{kThirtyTwoBits, 32}, {kUpN, 0}},
                                                 {{kSixteenBits, 16}, {kUpN, 2}},
                                                 {{kTwelveBits, 12}, {kUpN, 3}}};
  for (const auto& a : aPast) {
    tBitStream s;
    s.Mode(a[0].first, a[0].second, {1}).Put(ullEscape(a[0].second), a[0].second).Code(a[1].first);
    if (a[1].first.ullBits == kUpN.ullBits) s.Put(a[1].second, 2);
    s.Put(1, 64).Put(1, 64);
    v.push_back({"up past the widest mode from " + std::to_string(a[0].second) + " bits",
                 s.sBytes(), 3, B, {}});
  }
  return v;
}

TEST(CbfNibble, RefusesDamagedStreams) {
  for (const tStreamCase& c : DamagedStreams()) {
    SCOPED_TRACE(c.sName);
    const tWideDecode r = DecodeAs(c.eElem, c.sData, c.nElements);
    EXPECT_EQ(r.eOutcome, c.eOutcome) << pcCbfDecodeText(r.eOutcome);
    EXPECT_TRUE(r.bInOrder);
  }
}

// Every cut of a written section ends short; every single flipped bit
// keeps the decode within the data and the element count.
template <typename Elem>
void CutAndFlip(const std::vector<typename Elem::T>& values) {
  const std::string sData = Written<Elem>(values);
  for (size_t nCut = 0; nCut < sData.size(); ++nCut) {
    const tDecoded<Elem> r = Decode<Elem>(sData.substr(0, nCut), values.size());
    EXPECT_EQ(r.eOutcome, eCbfDecode::kShort) << "cut at " << nCut;
    EXPECT_TRUE(r.bInOrder);
  }
  for (size_t nBit = 0; nBit < sData.size() * 8; ++nBit) {
    std::string s(sData);
    s[nBit / 8] = static_cast<char>(s[nBit / 8] ^ (1 << (nBit % 8)));
    const tDecoded<Elem> r = Decode<Elem>(s, values.size());
    EXPECT_TRUE(r.bInOrder) << "bit " << nBit;
    if (r.eOutcome == eCbfDecode::kGood) {
      EXPECT_EQ(r.nHanded, values.size());
    }
  }
}

TEST(CbfNibble, CutOrFlippedWrittenSections) {
  std::vector<int32_t> vCounts;
  uint64_t ullState = 9;
  for (int k = 0; k < 300; ++k) {
    const uint64_t r = ullRandom(&ullState);
    vCounts.push_back(static_cast<int32_t>(r % 50 + (r % 13 == 0 ? r % 100000 : 0)) -
                      (r % 29 == 0 ? 60 : 0));
  }
  CutAndFlip<tCbfElement<32, true>>(vCounts);
  std::vector<uint8_t> vBytes(vCounts.begin(), vCounts.end());
  CutAndFlip<tCbfElement<8, false>>(vBytes);
  std::vector<uint64_t> vWide;
  for (int k = 0; k < 40; ++k) vWide.push_back(ullRandom(&ullState));
  CutAndFlip<tCbfElement<64, false>>(vWide);
}

// An element count no data could hold: the decode ends short at the end of
// the data (the padding read as three zero deltas), its indices in order.
TEST(CbfNibble, HugeElementCount) {
  const std::string sData("\x56\x01", 2);
  size_t nHanded = 0;
  bool bInOrder = true;
  auto fnSink = [&](size_t i, int32_t) {
    bInOrder = bInOrder && i == nHanded;
    ++nHanded;
  };
  const size_t nHuge = std::numeric_limits<size_t>::max();
  EXPECT_EQ((eCbfDecodeNibbleOffset<tCbfElement<32, true>>(
                reinterpret_cast<const uint8_t*>(sData.data()), sData.size(), nHuge, fnSink)),
            eCbfDecode::kShort);
  EXPECT_EQ(nHanded, 7u);
  EXPECT_TRUE(bInOrder);
}

}  // namespace
