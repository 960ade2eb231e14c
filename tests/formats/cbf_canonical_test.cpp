// The canonical-code decoder of CBF sections on its own: arrays written by
// CBFlib's writer given back as written, sections coded here for what that
// writer does not make, and damaged sections refused.
#include "cbf_canonical.h"

#include <cbf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

using pomrix_test::ReadFile;
using pomrix_test::TempDir;

namespace {

using Bytes = std::vector<uint8_t>;

// ---- arrays written by CBFlib -------------------------------------------------

// The canonical section CBFlib's writer makes of values (elements of T):
// the X-Binary-Size bytes after the first start marker after the MIME
// header.  Empty when the writer fails.
template <typename T>
Bytes CbflibSection(const std::vector<T>& values) {
  TempDir dir;
  const std::string path = dir.file("canonical.cbf");
  cbf_handle h = nullptr;
  if (cbf_make_handle(&h) != 0) return {};
  std::vector<T> copy(values);
  bool bOk = cbf_new_datablock(h, "image_1") == 0 && cbf_new_category(h, "array_data") == 0 &&
             cbf_new_column(h, "data") == 0 &&
             cbf_set_integerarray_wdims_fs(h, CBF_CANONICAL, 1, copy.data(), sizeof(T),
                                           std::numeric_limits<T>::is_signed ? 1 : 0, copy.size(),
                                           "little_endian", copy.size(), 0, 0, 0) == 0;
  FILE* pFile = bOk ? std::fopen(path.c_str(), "wb+") : nullptr;
  bOk = pFile != nullptr && cbf_write_file(h, pFile, 1, CBF, MIME_HEADERS, 0) == 0;
  cbf_free_handle(h);  // also closes the file
  if (!bOk) return {};
  const std::string sFile = ReadFile(path);
  const size_t nSize = sFile.find("X-Binary-Size:");
  if (nSize == std::string::npos) return {};
  const size_t nBytes = std::strtoull(sFile.c_str() + nSize + 14, nullptr, 10);
  const size_t nStart = sFile.find("\x0c\x1a\x04\xd5", nSize);
  if (nStart == std::string::npos || sFile.size() - nStart - 4 < nBytes) return {};
  return Bytes(sFile.begin() + static_cast<std::ptrdiff_t>(nStart + 4),
               sFile.begin() + static_cast<std::ptrdiff_t>(nStart + 4 + nBytes));
}

// ---- the decoder's result -------------------------------------------------------

// What the decoder handed on: the elements in order, and whether any index
// came out of order or at or past the element count.
template <typename T>
struct Decoded {
  eCbfDecode eOutcome = eCbfDecode::kGood;
  std::vector<T> values;
  bool bIndexFault = false;
};

// Decodes a heap copy of exactly the section's bytes, so that a read past
// them shows under the address sanitizer.
template <typename Elem>
Decoded<typename Elem::T> Decode(const Bytes& section, size_t nElements) {
  Decoded<typename Elem::T> d;
  std::unique_ptr<uint8_t[]> pcCopy(new uint8_t[section.size()]);
  std::copy(section.begin(), section.end(), pcCopy.get());
  auto fnSink = [&d, nElements](size_t i, typename Elem::T v) {
    if (i != d.values.size() || i >= nElements) {
      d.bIndexFault = true;
      return;
    }
    d.values.push_back(v);
  };
  d.eOutcome = eCbfDecodeCanonical<Elem>(pcCopy.get(), section.size(), nElements, fnSink);
  return d;
}

// ---- sections coded here ---------------------------------------------------------

// The choices of a section coded by the test: the directly coded bits, the
// widest error, the code lengths (empty: Huffman lengths of the symbols
// the values use), and whether indirect errors take all maxbits bits
// rather than the fewest that hold them.
struct HandCode {
  unsigned nDirect = 8;
  unsigned nMaxBits = 0;  // 0: the element's width + 1
  std::vector<uint8_t> lengths;
  bool bWidestErrors = false;
};

// Huffman code lengths of symbols of the given counts (0: unused).
std::vector<uint8_t> HuffmanLengths(const std::vector<uint64_t>& counts) {
  struct Node {
    uint64_t ullWeight;
    int nLeft, nRight;
  };
  std::vector<Node> nodes;
  using Item = std::pair<uint64_t, int>;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue;
  for (size_t s = 0; s < counts.size(); ++s) {
    nodes.push_back({counts[s], -1, -1});
    if (counts[s] != 0) queue.push({counts[s], static_cast<int>(s)});
  }
  while (queue.size() > 1) {
    const Item a = queue.top();
    queue.pop();
    const Item b = queue.top();
    queue.pop();
    nodes.push_back({a.first + b.first, a.second, b.second});
    queue.push({a.first + b.first, static_cast<int>(nodes.size() - 1)});
  }
  std::vector<uint8_t> lengths(counts.size(), 0);
  std::function<void(int, int)> fnWalk = [&](int nNode, int nDepth) {
    if (nodes[nNode].nLeft < 0) {
      lengths[nNode] = static_cast<uint8_t>(nDepth);
      return;
    }
    fnWalk(nodes[nNode].nLeft, nDepth + 1);
    fnWalk(nodes[nNode].nRight, nDepth + 1);
  };
  fnWalk(queue.top().second, 0);
  return lengths;
}

struct BitWriter {
  Bytes bytes;
  size_t nBits = 0;
  void Put(unsigned uBit) {
    if (nBits % 8 == 0) bytes.push_back(0);
    bytes.back() = static_cast<uint8_t>(bytes.back() | (uBit & 1) << (nBits % 8));
    ++nBits;
  }
};

void AppendLE64(Bytes* pOut, uint64_t u) {
  for (int i = 0; i < 8; ++i) pOut->push_back(static_cast<uint8_t>(u >> (8 * i)));
}

// A canonical section of values (the bit patterns of nWidth-bit elements,
// signed or not).  As CBFlib's writer forms them, the errors of 8- and
// 16-bit elements are the plain differences of the values, those of wider
// elements differences at the element's width.
Bytes HandSection(const std::vector<uint64_t>& values, unsigned nWidth, const HandCode& c,
                  bool bSigned = false) {
  const unsigned nMaxBits = c.nMaxBits != 0 ? c.nMaxBits : nWidth + 1;
  const uint64_t ullMask = nWidth == 64 ? ~uint64_t{0} : (uint64_t{1} << nWidth) - 1;
  const size_t nDirectSymbols = size_t{1} << c.nDirect;
  const size_t nStop = nDirectSymbols;
  // Each element's symbol and the error bits after it.
  struct Coded {
    size_t nSymbol;
    int64_t llError;
    unsigned nErrorBits;
  };
  std::vector<Coded> coded;
  auto fnValue = [&](uint64_t u) {
    u &= ullMask;
    return bSigned && (u >> (nWidth - 1)) != 0 ? static_cast<int64_t>(u) - (int64_t{1} << nWidth)
                                               : static_cast<int64_t>(u);
  };
  uint64_t ullPrev = 0;
  for (uint64_t v : values) {
    uint64_t ullDiff = (v - ullPrev) & ullMask;
    if (nWidth < 64 && (ullDiff >> (nWidth - 1)) != 0) ullDiff |= ~ullMask;  // sign-extended
    const int64_t e = nWidth <= 16 ? fnValue(v) - fnValue(ullPrev) : static_cast<int64_t>(ullDiff);
    ullPrev = v;
    const int64_t llHalf = int64_t{1} << (c.nDirect - 1);
    if (e >= -llHalf && e < llHalf) {
      coded.push_back({static_cast<size_t>(e & static_cast<int64_t>(nDirectSymbols - 1)), 0, 0});
      continue;
    }
    unsigned nBits = c.nDirect + 1;
    while (nBits < 64 && (e < -(int64_t{1} << (nBits - 1)) || e >= (int64_t{1} << (nBits - 1))))
      ++nBits;
    if (c.bWidestErrors) nBits = nMaxBits;
    coded.push_back({nStop + (nBits - c.nDirect), e, nBits});
  }
  const size_t nSymbols = nDirectSymbols + 1 + (nMaxBits - c.nDirect);
  std::vector<uint8_t> lengths = c.lengths;
  if (lengths.empty()) {
    std::vector<uint64_t> counts(nSymbols, 0);
    for (const Coded& k : coded) ++counts[k.nSymbol];
    ++counts[nStop];
    lengths = HuffmanLengths(counts);
  }
  lengths.resize(nSymbols, 0);
  // The canonical codes, the longest lowest, ascending by symbol within a
  // length.
  int nLongest = 0;
  for (uint8_t l : lengths) nLongest = std::max<int>(nLongest, l);
  std::vector<uint64_t> codes(nSymbols, 0);
  uint64_t ullNext = 0;
  for (int l = nLongest; l >= 1; --l) {
    for (size_t s = 0; s < nSymbols; ++s)
      if (lengths[s] == l) codes[s] = ullNext++;
    ullNext = (ullNext + 1) / 2;
  }
  Bytes out;
  AppendLE64(&out, values.size());
  AppendLE64(&out, 0);  // minimum and maximum: the decoder does not use them
  AppendLE64(&out, 0);
  AppendLE64(&out, 0);
  out.push_back(static_cast<uint8_t>(c.nDirect));
  out.push_back(static_cast<uint8_t>(nMaxBits));
  out.insert(out.end(), lengths.begin(), lengths.end());
  BitWriter w;
  auto fnCode = [&](size_t s) {
    for (int i = lengths[s] - 1; i >= 0; --i) w.Put(static_cast<unsigned>(codes[s] >> i));
  };
  for (const Coded& k : coded) {
    fnCode(k.nSymbol);
    for (unsigned i = 0; i < k.nErrorBits; ++i)
      w.Put(i < 64 ? static_cast<unsigned>(k.llError >> i) : (k.llError < 0 ? 1u : 0u));
  }
  fnCode(nStop);
  out.insert(out.end(), w.bytes.begin(), w.bytes.end());
  return out;
}

template <typename T>
std::vector<uint64_t> Patterns(const std::vector<T>& values) {
  std::vector<uint64_t> out;
  for (T v : values) out.push_back(static_cast<uint64_t>(static_cast<int64_t>(v)));
  return out;
}

// ---- value sets ---------------------------------------------------------------------

// Values of T from lo to hi: extremes, runs of equal values, large jumps,
// random, Poisson-like counts with a few spots, and single elements.
template <typename T>
std::vector<std::vector<T>> ValueSets(T lo, T hi, size_t nLarge) {
  std::vector<std::vector<T>> sets = {
      {lo},
      {hi},
      {0},
      {lo, hi, lo, hi, hi, lo},
      {hi, lo, 0, 1, hi, static_cast<T>(hi - 1), lo, static_cast<T>(lo + 1)},
  };
  std::mt19937_64 rng(static_cast<uint64_t>(sizeof(T)) * 7919 + (lo < 0 ? 1 : 0));
  const uint64_t ullRange = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
  auto fnRandom = [&]() {
    const uint64_t u = ullRange == ~uint64_t{0} ? rng() : rng() % (ullRange + 1);
    return static_cast<T>(static_cast<uint64_t>(lo) + u);
  };
  std::vector<T> runs;
  for (int r = 0; r < 40; ++r) runs.insert(runs.end(), 1 + rng() % 300, fnRandom());
  sets.push_back(runs);
  std::vector<T> jumps;
  for (int i = 0; i < 500; ++i) {
    jumps.push_back(i % 2 ? hi : lo);
    jumps.push_back(fnRandom());
  }
  sets.push_back(jumps);
  std::vector<T> random(nLarge);
  for (T& v : random) v = fnRandom();
  sets.push_back(random);
  // Counts up to hi (or INT32_MAX) from 0.
  const int64_t llTop = static_cast<uint64_t>(hi) > static_cast<uint64_t>(INT32_MAX)
                            ? INT32_MAX
                            : static_cast<int64_t>(hi);
  std::vector<T> counts(nLarge);
  std::poisson_distribution<int> poisson(30);
  for (T& v : counts) {
    const int64_t n = rng() % 500 == 0 ? static_cast<int64_t>(rng() % 200000) : poisson(rng);
    v = static_cast<T>(std::min(n, llTop));
  }
  sets.push_back(counts);
  return sets;
}

template <typename Elem, typename T>
void ExpectCbflibArraysBack(T lo, T hi, size_t nLarge) {
  int nSet = 0;
  for (const std::vector<T>& values : ValueSets<T>(lo, hi, nLarge)) {
    SCOPED_TRACE("value set " + std::to_string(nSet++) + " of " + std::to_string(values.size()));
    const Bytes section = CbflibSection(values);
    ASSERT_FALSE(section.empty());
    const auto d = Decode<Elem>(section, values.size());
    EXPECT_EQ(d.eOutcome, eCbfDecode::kGood);
    EXPECT_FALSE(d.bIndexFault);
    ASSERT_EQ(d.values.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i)
      ASSERT_EQ(static_cast<int64_t>(d.values[i]), static_cast<int64_t>(values[i])) << i;
  }
}

using Int8 = tCbfElement<8, true>;
using UInt8 = tCbfElement<8, false>;
using Int16 = tCbfElement<16, true>;
using UInt16 = tCbfElement<16, false>;
using Int24 = tCbfElement<24, true>;
using UInt24 = tCbfElement<24, false>;
using Int32 = tCbfElement<32, true>;
using UInt32 = tCbfElement<32, false>;
using Int64 = tCbfElement<64, true>;
using UInt64 = tCbfElement<64, false>;

// ---- arrays of CBFlib's writer given back ----------------------------------------------

// CBFlib's writer stores every negative element of a signed 8- or 16-bit
// array as the type's largest value (its section says so in its minimum and
// maximum too), so its arrays of those types are tried from 0 up; negative
// ones are coded by the test below.
// Its writer refuses some 64-bit arrays (a lone 100 among them), but
// writes these.
TEST(CbfCanonical, GivesBackCbflibArraysOfEveryType) {
  {
    SCOPED_TRACE("signed 8-bit");
    ExpectCbflibArraysBack<Int8, int8_t>(0, INT8_MAX, 5000);
  }
  {
    SCOPED_TRACE("unsigned 8-bit");
    ExpectCbflibArraysBack<UInt8, uint8_t>(0, UINT8_MAX, 5000);
  }
  {
    SCOPED_TRACE("signed 16-bit");
    ExpectCbflibArraysBack<Int16, int16_t>(0, INT16_MAX, 20000);
  }
  {
    SCOPED_TRACE("unsigned 16-bit");
    ExpectCbflibArraysBack<UInt16, uint16_t>(0, UINT16_MAX, 20000);
  }
  {
    SCOPED_TRACE("signed 32-bit");
    ExpectCbflibArraysBack<Int32, int32_t>(INT32_MIN, INT32_MAX, 300000);
  }
  {
    SCOPED_TRACE("unsigned 32-bit");
    ExpectCbflibArraysBack<UInt32, uint32_t>(0, UINT32_MAX, 20000);
  }
  {
    SCOPED_TRACE("signed 64-bit");
    ExpectCbflibArraysBack<Int64, int64_t>(INT64_MIN, INT64_MAX, 20000);
  }
  {
    SCOPED_TRACE("unsigned 64-bit");
    ExpectCbflibArraysBack<UInt64, uint64_t>(0, UINT64_MAX, 20000);
  }
}

// Codes longer than the look-up from CBFlib's writer: errors 1..20 with
// Fibonacci counts give a Huffman code of 1 to 20 bits.
TEST(CbfCanonical, GivesBackCbflibArrayOfLongCodes) {
  std::vector<int32_t> errors;
  uint64_t a = 1, b = 1;
  for (int k = 1; k <= 20; ++k) {
    errors.insert(errors.end(), a, k);
    const uint64_t c = a + b;
    a = b;
    b = c;
  }
  std::shuffle(errors.begin(), errors.end(), std::mt19937(5));
  std::vector<int32_t> values;
  int32_t v = 0;
  for (int32_t e : errors) values.push_back(v -= e);
  const Bytes section = CbflibSection(values);
  ASSERT_FALSE(section.empty());
  EXPECT_EQ(*std::max_element(section.begin() + 34, section.begin() + 34 + 257), 20);
  const auto d = Decode<Int32>(section, values.size());
  EXPECT_EQ(d.eOutcome, eCbfDecode::kGood);
  EXPECT_EQ(d.values, values);
}

// ---- sections CBFlib's writer does not make -----------------------------------------------

template <typename Elem>
void ExpectHandSectionBack(const std::vector<uint64_t>& patterns, const HandCode& c) {
  const Bytes section = HandSection(patterns, Elem::kBits, c, Elem::kSigned);
  const auto d = Decode<Elem>(section, patterns.size());
  EXPECT_EQ(d.eOutcome, eCbfDecode::kGood);
  EXPECT_FALSE(d.bIndexFault);
  ASSERT_EQ(d.values.size(), patterns.size());
  for (size_t i = 0; i < patterns.size(); ++i)
    ASSERT_EQ(d.values[i], Elem::tFromBits(patterns[i])) << i;
}

TEST(CbfCanonical, GivesBackNegativeSmallElements) {
  std::mt19937 rng(3);
  std::vector<int8_t> v8 = {-1, INT8_MIN, INT8_MAX, -1, 0, INT8_MIN, -2};
  for (int i = 0; i < 3000; ++i) v8.push_back(static_cast<int8_t>(rng()));
  std::vector<int16_t> v16 = {-1, INT16_MIN, INT16_MAX, -1, 0, INT16_MIN, -300};
  for (int i = 0; i < 3000; ++i) v16.push_back(static_cast<int16_t>(rng() % 700) - 350);
  // As CBFlib's writer sizes errors: up to one bit wider than the element.
  ExpectHandSectionBack<Int8>(Patterns(v8), HandCode{8, 9, {}, false});
  ExpectHandSectionBack<Int16>(Patterns(v16), HandCode{8, 17, {}, false});
}

// Sums of elements of 24 bits and more wrap at the element's width, and an
// error may take every bit up to one more than the element's.
TEST(CbfCanonical, GivesBackWrappingSumsAndWidestErrors) {
  const std::vector<uint64_t> vWide = {0xffffff, 0, 0x800000, 0x7fffff, 0x123456, 5, 0xfffffe};
  const std::vector<uint64_t> v64 = {
      ~uint64_t{0}, 0, uint64_t{1} << 63, (uint64_t{1} << 63) - 1, 0x0123456789abcdef, 7, 8};
  for (bool bWidest : {false, true}) {
    SCOPED_TRACE(bWidest ? "errors of maxbits bits" : "errors of the fewest bits");
    ExpectHandSectionBack<Int24>(vWide, HandCode{8, 25, {}, bWidest});
    ExpectHandSectionBack<UInt24>(vWide, HandCode{8, 25, {}, bWidest});
    ExpectHandSectionBack<UInt8>({255, 0, 255, 1}, HandCode{8, 9, {}, bWidest});
    ExpectHandSectionBack<Int64>(v64, HandCode{8, 65, {}, bWidest});
    ExpectHandSectionBack<UInt64>(v64, HandCode{8, 65, {}, bWidest});
    ExpectHandSectionBack<UInt32>(v64, HandCode{8, 33, {}, bWidest});
  }
}

// Other direct widths than the writer's 8 bits, and no indirect symbols.
TEST(CbfCanonical, GivesBackEveryDirectWidth) {
  std::mt19937 rng(11);
  std::vector<uint64_t> values;
  for (int i = 0; i < 4000; ++i) values.push_back(rng() % (i % 7 == 0 ? 100000 : 40));
  for (unsigned nDirect : {1u, 2u, 5u, 12u, 16u}) {
    SCOPED_TRACE("direct bits " + std::to_string(nDirect));
    ExpectHandSectionBack<Int32>(values, HandCode{nDirect, 0, {}, false});
  }
  // Frequent direct errors beyond 8 bits: short codes of wide errors.
  std::vector<uint64_t> wide;
  for (int i = 0; i < 1000; ++i) wide.push_back(i % 2 ? 300 + rng() % 3 : rng() % 2);
  ExpectHandSectionBack<Int32>(wide, HandCode{12, 0, {}, false});
  std::vector<uint64_t> small;
  for (int i = 0; i < 1000; ++i) small.push_back(rng() % 8);
  ExpectHandSectionBack<Int32>(small, HandCode{4, 4, {}, false});
}

// A code of every length from 1 to 64 bits: error j has a code of j + 1
// bits, error 63 and the stop symbol 64 bits.
TEST(CbfCanonical, GivesBackCodesOfUpTo64Bits) {
  std::vector<uint8_t> lengths(257, 0);
  for (int j = 0; j <= 62; ++j) lengths[j] = static_cast<uint8_t>(j + 1);
  lengths[63] = 64;
  lengths[256] = 64;
  std::vector<uint64_t> values;
  uint64_t v = 0;
  for (int r = 0; r < 3; ++r)
    for (int j = 63; j >= 0; --j) values.push_back(v += static_cast<uint64_t>(j));
  ExpectHandSectionBack<UInt32>(values, HandCode{8, 8, lengths, false});
}

// An empty array (which CBFlib's writer does not write): the stop symbol
// alone, in a complete code.
TEST(CbfCanonical, GivesBackAnEmptyArray) {
  std::vector<uint8_t> lengths(257, 0);
  lengths[0] = 1;
  lengths[256] = 1;
  const Bytes section = HandSection({}, 32, HandCode{8, 8, lengths, false});
  ASSERT_EQ(section.size(), 34u + 257 + 1);
  const auto d = Decode<Int32>(section, 0);
  EXPECT_EQ(d.eOutcome, eCbfDecode::kGood);
  EXPECT_TRUE(d.values.empty());
  EXPECT_FALSE(d.bIndexFault);
}

// ---- damaged sections ------------------------------------------------------------------

// A signed 16-bit frame of counts from CBFlib's writer.
const Bytes& Frame16() {
  static const Bytes section = [] {
    std::vector<int16_t> values(64 * 48);
    std::mt19937 rng(17);
    std::poisson_distribution<int> poisson(20);
    for (int16_t& v : values)
      v = static_cast<int16_t>(rng() % 97 == 0 ? rng() % 30000 : poisson(rng));
    return CbflibSection(values);
  }();
  return section;
}
constexpr size_t kFrame16Elements = 64 * 48;
constexpr size_t kFrame16Coded = 34 + 256 + 1 + 8;  // header and table: 8 direct, 16 most bits

TEST(CbfCanonical, RefusesDamagedSections) {
  ASSERT_FALSE(Frame16().empty());
  ASSERT_EQ(Frame16()[32], 8);
  ASSERT_EQ(Frame16()[33], 16);
  // The used direct symbol with the shortest code, and an unused one.
  size_t nShortest = 34;
  for (size_t i = 34; i < 34 + 256; ++i)
    if (Frame16()[i] != 0 && Frame16()[i] < Frame16()[nShortest]) nShortest = i;
  size_t nUnused = 34;
  while (Frame16()[nUnused] != 0) ++nUnused;

  struct Case {
    const char* pcName;
    std::function<void(Bytes*, size_t*)> fnDamage;  // on the bytes and the element count
    eCbfDecode eExpected;
  };
  auto fnCut = [](size_t n) { return [n](Bytes* p, size_t*) { p->resize(n); }; };
  auto fnSet = [](size_t i, uint8_t c) { return [i, c](Bytes* p, size_t*) { (*p)[i] = c; }; };
  // The count field set to the array's count plus nField, the array's count
  // changed by nArray.
  auto fnCount = [](int nField, int nArray) {
    return [nField, nArray](Bytes* p, size_t* pn) {
      const uint64_t ullCount = *pn + static_cast<uint64_t>(static_cast<int64_t>(nField));
      for (int i = 0; i < 8; ++i)
        (*p)[static_cast<size_t>(i)] = static_cast<uint8_t>(ullCount >> (8 * i));
      *pn += static_cast<size_t>(static_cast<int64_t>(nArray));
    };
  };
  const std::vector<Case> cases = {
      {"no bytes", fnCut(0), eCbfDecode::kShort},
      {"cut in the count", fnCut(5), eCbfDecode::kShort},
      {"cut after the count", fnCut(8), eCbfDecode::kShort},
      {"cut in the minimum", fnCut(12), eCbfDecode::kShort},
      {"cut after the maximum", fnCut(24), eCbfDecode::kShort},
      {"cut after the reserved bytes", fnCut(32), eCbfDecode::kShort},
      {"cut after the direct bits", fnCut(33), eCbfDecode::kShort},
      {"cut after maxbits", fnCut(34), eCbfDecode::kShort},
      {"cut in the direct lengths", fnCut(34 + 100), eCbfDecode::kShort},
      {"cut before the stop length", fnCut(34 + 256), eCbfDecode::kShort},
      {"cut in the indirect lengths", fnCut(kFrame16Coded - 1), eCbfDecode::kShort},
      {"cut before the codes", fnCut(kFrame16Coded), eCbfDecode::kShort},
      {"cut in the codes", fnCut(kFrame16Coded + 500), eCbfDecode::kShort},
      {"last byte dropped", [](Bytes* p, size_t*) { p->pop_back(); }, eCbfDecode::kShort},
      {"count one more", fnCount(1, 0), eCbfDecode::kBadCount},
      {"count one less", fnCount(-1, 0), eCbfDecode::kBadCount},
      {"count's top byte set", fnSet(7, 0x80), eCbfDecode::kBadCount},
      {"array one shorter than written", fnCount(-1, -1), eCbfDecode::kLong},
      {"array one longer than written", fnCount(1, 1), eCbfDecode::kShort},
      {"no direct bits", fnSet(32, 0), eCbfDecode::kBadCode},
      {"17 direct bits", fnSet(32, 17), eCbfDecode::kBadCode},
      {"maxbits below the direct bits", fnSet(33, 7), eCbfDecode::kBadCode},
      {"maxbits wider than an error of 16 bits", fnSet(33, 18), eCbfDecode::kBadCode},
      {"over-subscribed: an unused symbol given 1 bit",
       [nUnused](Bytes* p, size_t*) { (*p)[nUnused] = 1; }, eCbfDecode::kBadCode},
      {"over-subscribed: the shortest code shorter",
       [nShortest](Bytes* p, size_t*) { --(*p)[nShortest]; }, eCbfDecode::kBadCode},
      {"incomplete: the shortest code longer",
       [nShortest](Bytes* p, size_t*) { ++(*p)[nShortest]; }, eCbfDecode::kBadCode},
      {"incomplete: the stop symbol unused", fnSet(34 + 256, 0), eCbfDecode::kBadCode},
      {"a length beyond 64 bits", fnSet(34 + 256, 65), eCbfDecode::kBadCode},
      {"every length zero",
       [](Bytes* p, size_t*) { std::fill(p->begin() + 34, p->begin() + kFrame16Coded, 0); },
       eCbfDecode::kBadCode},
      {"64 lengths zeroed",
       [](Bytes* p, size_t*) { std::fill(p->begin() + 34, p->begin() + 34 + 64, 0); },
       eCbfDecode::kBadCode},
      {"a byte after the stop symbol", [](Bytes* p, size_t*) { p->push_back(0); },
       eCbfDecode::kLong},
      {"eight bytes after the stop symbol", [](Bytes* p, size_t*) { p->insert(p->end(), 8, 0x5a); },
       eCbfDecode::kLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pcName);
    Bytes section = Frame16();
    size_t nElements = kFrame16Elements;
    c.fnDamage(&section, &nElements);
    const auto d = Decode<Int16>(section, nElements);
    EXPECT_EQ(d.eOutcome, c.eExpected);
    EXPECT_FALSE(d.bIndexFault);
  }
}

// What follows the last element: the stop symbol, then zero bits to the
// end of its byte.  One element of CBFlib's writer: its code is the bit 0,
// the stop symbol's the bit 1.
TEST(CbfCanonical, RefusesAnythingButTheStopSymbolAfterTheLastElement) {
  const Bytes section = CbflibSection(std::vector<int32_t>{3});
  ASSERT_EQ(section.size(), 34u + 257 + 1);
  ASSERT_EQ(section.back(), 0x02);
  struct Case {
    uint8_t cLast;
    eCbfDecode eExpected;
  };
  const std::vector<Case> cases = {
      {0x02, eCbfDecode::kGood},  {0x06, eCbfDecode::kLong}, {0x0a, eCbfDecode::kLong},
      {0x82, eCbfDecode::kLong},  {0xfe, eCbfDecode::kLong},  // padding bits set
      {0x00, eCbfDecode::kLong},   // an element where the stop symbol belongs, then zeros
      {0x01, eCbfDecode::kShort},  // the stop symbol before the element
  };
  for (const Case& c : cases) {
    Bytes damaged = section;
    damaged.back() = c.cLast;
    EXPECT_EQ(Decode<Int32>(damaged, 1).eOutcome, c.eExpected) << int{c.cLast};
  }
}

// The field checks that depend on the element's width: maxbits up to one
// more than the width.
TEST(CbfCanonical, RefusesErrorsWiderThanTheElement) {
  const std::vector<uint64_t> values = {1, 2, 1000};
  EXPECT_EQ(Decode<UInt8>(HandSection(values, 8, HandCode{8, 10, {}, false}), 3).eOutcome,
            eCbfDecode::kBadCode);
  EXPECT_EQ(Decode<Int24>(HandSection(values, 24, HandCode{8, 26, {}, false}), 3).eOutcome,
            eCbfDecode::kBadCode);
  EXPECT_EQ(Decode<Int32>(HandSection(values, 32, HandCode{8, 34, {}, false}), 3).eOutcome,
            eCbfDecode::kBadCode);
  EXPECT_EQ(Decode<Int64>(HandSection(values, 64, HandCode{8, 66, {}, false}), 3).eOutcome,
            eCbfDecode::kBadCode);
}

// A sum outside an 8- or 16-bit element's range is no value the element
// holds: damaged data, not read as a capped or wrapped value.  The errors
// are formed as for 32-bit elements, so that the sums pass the range.
TEST(CbfCanonical, RefusesSumsOutsideASmallElementsRange) {
  struct Case {
    const char* pcName;
    std::vector<uint64_t> values;
    unsigned nMaxBits;  // the most the element's width allows
    eCbfDecode (*pfnDecode)(const Bytes&);
  };
  const Case cases[] = {
      {"unsigned 8-bit above 255", {255, 256}, 9,
       [](const Bytes& b) { return Decode<UInt8>(b, 2).eOutcome; }},
      {"unsigned 8-bit below 0", {0, 0xffffffff}, 9,
       [](const Bytes& b) { return Decode<UInt8>(b, 2).eOutcome; }},
      {"signed 8-bit above 127", {127, 128}, 9,
       [](const Bytes& b) { return Decode<Int8>(b, 2).eOutcome; }},
      {"signed 16-bit below -32768", {0xffff8000, 0xffff7fff}, 17,
       [](const Bytes& b) { return Decode<Int16>(b, 2).eOutcome; }},
      {"unsigned 16-bit above 65535, by a direct error", {65535, 65536}, 17,
       [](const Bytes& b) { return Decode<UInt16>(b, 2).eOutcome; }},
      {"unsigned 16-bit above 65535, by an indirect error", {1, 65536}, 17,
       [](const Bytes& b) { return Decode<UInt16>(b, 2).eOutcome; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pcName);
    EXPECT_EQ(c.pfnDecode(HandSection(c.values, 32, HandCode{8, c.nMaxBits, {}, false})),
              eCbfDecode::kOutOfRange);
  }
}

// Zeroed runs of 64 bytes at every place: never an index past the array,
// never a read past the bytes (under the address sanitizer).  A run that
// zeroes a used symbol's length leaves an incomplete code; a run in the
// unused lengths alone changes nothing; a run in the codes is refused.
TEST(CbfCanonical, RefusesZeroedRuns) {
  const Bytes& frame = Frame16();
  for (size_t nAt = 34; nAt + 64 <= frame.size(); ++nAt) {
    Bytes section = frame;
    std::fill(section.begin() + static_cast<std::ptrdiff_t>(nAt),
              section.begin() + static_cast<std::ptrdiff_t>(nAt + 64), 0);
    const auto d = Decode<Int16>(section, kFrame16Elements);
    EXPECT_FALSE(d.bIndexFault) << nAt;
    bool bUsedLength = false;
    for (size_t i = nAt; i < std::min(nAt + 64, kFrame16Coded); ++i)
      bUsedLength = bUsedLength || frame[i] != 0;
    if (bUsedLength) {
      EXPECT_EQ(d.eOutcome, eCbfDecode::kBadCode) << nAt;
    } else if (nAt + 64 <= kFrame16Coded) {
      EXPECT_EQ(d.eOutcome, eCbfDecode::kGood) << nAt;
    } else {
      EXPECT_NE(d.eOutcome, eCbfDecode::kGood) << nAt;
    }
  }
}

// Every single bit flipped in a small section: a flip in the header or the
// table is refused; a flip in the codes may still decode (the code is
// complete and has no check), but never hands on an index past the array.
TEST(CbfCanonical, SurvivesEveryBitFlip) {
  std::vector<int32_t> values;
  std::mt19937 rng(23);
  for (int i = 0; i < 60; ++i)
    values.push_back(static_cast<int32_t>(rng() % 50) - (i % 9 ? 0 : 70000));
  const Bytes section = CbflibSection(values);
  ASSERT_FALSE(section.empty());
  const size_t nCoded = 34 + 256 + 1 + (section[33] - section[32]);
  for (size_t nBit = 0; nBit < section.size() * 8; ++nBit) {
    // The reserved bytes and the minimum and maximum are not read.
    if (nBit >= 8 * 8 && nBit < 32 * 8) continue;
    Bytes flipped = section;
    flipped[nBit / 8] = static_cast<uint8_t>(flipped[nBit / 8] ^ 1 << (nBit % 8));
    const auto d = Decode<Int32>(flipped, values.size());
    EXPECT_FALSE(d.bIndexFault) << nBit;
    if (nBit < nCoded * 8) {
      EXPECT_NE(d.eOutcome, eCbfDecode::kGood) << nBit;
    }
  }
}

}  // namespace
