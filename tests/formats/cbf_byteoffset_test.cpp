// The byte-offset decoder of CBF sections on its own: against CBFlib's
// decoder, in pieces and on cut data.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <cbf.h>

#include "cbf_byteoffset.h"
#include "cbf_framing.h"
#include "cbf_md5.h"
#include "cbf_test_helpers.h"
#include "test_support.h"

using pomrix_test::ByteOffsetEncoded;
using pomrix_test::Bytes;
using pomrix_test::MiniCbf;
using pomrix_test::CbflibCounts;
using pomrix_test::CbflibWrite;
using pomrix_test::FixturePath;
using pomrix_test::ReadFile;
using pomrix_test::TempDir;
using pomrix_test::tCollect;
using pomrix_test::WriteFile;

namespace {

const int32_t kMax = std::numeric_limits<int32_t>::max();
const int32_t kMin = std::numeric_limits<int32_t>::min();

std::string HandEncoded(const std::vector<int32_t>& values) { return ByteOffsetEncoded(values); }

bool SectionData(const std::string& sFile, std::string* psData, tCbfSection* psSection = nullptr) {
  std::vector<tCbfSection> vec;
  const std::vector<uint8_t> bytes = Bytes(sFile);
  if (eCbfCheckFraming(bytes.data(), bytes.size(), &vec) != eCbfFramingGood || vec.empty() ||
      !vec.back().bHasData)
    return false;
  *psData = sFile.substr(vec.back().nDataStart, static_cast<size_t>(vec.back().llSize));
  if (psSection) *psSection = vec.back();
  return true;
}

// Ours on the exact bytes (a heap copy of their size, so that a read past
// them shows under the address sanitizer).
std::vector<int32_t> OurDecode(const std::string& data, size_t nElements, size_t* pnDecoded) {
  std::vector<uint8_t> bytes = Bytes(data);
  std::vector<int32_t> out(nElements, 0x5a5a5a5a);
  *pnDecoded = nCbfDecodeByteOffset(bytes.empty() ? nullptr : bytes.data(), bytes.size(),
                                    out.data(), nElements);
  return out;
}

// Value sequences for every delta width, negative values and escaped first
// and last elements.
std::vector<std::vector<int32_t>> ValueTables() {
  std::vector<std::vector<int32_t>> tables = {
      {0},
      {-1},
      {127, 0, -127, 0},
      {128, 0, -128, 0, -129},            // 16-bit deltas
      {32767, 0, -32767, 0},
      {32768, 0, -32768, 0, -32769},      // 32-bit deltas
      {kMax, 0, kMin + 1, 0},
      {kMax, kMin, kMax, -1},             // 64-bit deltas
      {kMin, kMax, 0},
      {100000, 5, 6, 7, -100000},         // escaped first and last
      {-2, -1, 0, 1, 1048576, 1048575, 3, -3},
  };
  // A long mixed run: counts of a frame, flagged pixels, bursts.
  std::vector<int32_t> mixed;
  uint32_t s = 12345;
  for (int i = 0; i < 20000; ++i) {
    s = s * 1103515245u + 12345u;
    const uint32_t r = s >> 8;
    int32_t v = static_cast<int32_t>(r % 200);
    if (r % 97 == 0) v = -1 - static_cast<int32_t>(r % 2);
    if (r % 101 == 0) v = static_cast<int32_t>(r % 70000);
    if (r % 1009 == 0) v = static_cast<int32_t>(r) ^ static_cast<int32_t>(0x80000000u);
    mixed.push_back(v);
  }
  tables.push_back(mixed);
  return tables;
}

// ---- the decoder against CBFlib -------------------------------------------------

TEST(CbfByteOffset, AgreesWithCbflibOnEveryDeltaWidth) {
  TempDir dir;
  int nTable = 0;
  for (const std::vector<int32_t>& values : ValueTables()) {
    SCOPED_TRACE("table " + std::to_string(nTable++));
    // Written by hand and written by CBFlib.
    std::string hand = dir.file("hand.cbf");
    ASSERT_TRUE(WriteFile(hand, MiniCbf(HandEncoded(values), values.size())));

    std::string lib = dir.file("lib.cbf");
    ASSERT_TRUE(CbflibWrite(lib, values, values.size(), 1));
    // CBFlib's writer takes deltas modulo 2^32 and writes one of exactly
    // INT32_MIN as a 32-bit delta, which reads as the escape to 64 bits: its
    // files with such a delta are broken, and only the hand-written one is
    // read then.
    bool bLibWritesIt = true;
    uint32_t uiPrev = 0;
    for (int32_t v : values) {
      if (static_cast<uint32_t>(v) - uiPrev == 0x80000000u) bLibWritesIt = false;
      uiPrev = static_cast<uint32_t>(v);
    }
    std::vector<std::string> paths = {hand};
    if (bLibWritesIt) paths.push_back(lib);
    for (const std::string& path : paths) {
      SCOPED_TRACE(path);
      const std::string file = ReadFile(path);
      std::string data;
      ASSERT_TRUE(SectionData(file, &data));
      std::vector<int32_t> ref;
      ASSERT_TRUE(CbflibCounts(path, &ref));
      ASSERT_EQ(ref, values);
      size_t nDecoded = 0;
      EXPECT_EQ(OurDecode(data, ref.size(), &nDecoded), ref);
      EXPECT_EQ(nDecoded, ref.size());
    }
  }
}

TEST(CbfByteOffset, AgreesWithCbflibOnTheRealFrames) {
  POMRIX_REQUIRE_FIXTURES();
  TempDir dir;
  std::string therm = dir.file("therm.cbf");
  std::string sUnpacked;
  ASSERT_EQ(pomrix_test::RunProgram({"gzip", "-dc", FixturePath("dlsnxs2cbf_therm_0001.cbf.gz")},
                                    &sUnpacked),
            0);
  ASSERT_TRUE(WriteFile(therm, sUnpacked));
  for (const std::string& path : {FixturePath("cbf_192.cbf"), therm}) {
    SCOPED_TRACE(path);
    const std::string file = ReadFile(path);
    std::string data;
    tCbfSection section;
    ASSERT_TRUE(SectionData(file, &data, &section));
    std::vector<int32_t> ref;
    ASSERT_TRUE(CbflibCounts(path, &ref));
    ASSERT_EQ(static_cast<long long>(ref.size()), section.llElements);
    size_t nDecoded = 0;
    const std::vector<int32_t> ours = OurDecode(data, ref.size(), &nDecoded);
    EXPECT_EQ(nDecoded, ref.size());
    size_t nDiffer = 0;
    for (size_t i = 0; i < ref.size(); ++i)
      if (ours[i] != ref[i] && ++nDiffer <= 5) ADD_FAILURE() << "element " << i;
    EXPECT_EQ(nDiffer, 0u);
    // The frame's digest, where it has one, is the one of these bytes.
    if (!section.sMd5.empty()) {
      CcbfMd5 oMd5;
      oMd5.vUpdate(reinterpret_cast<const uint8_t*>(data.data()), data.size());
      EXPECT_EQ(oMd5.sFinalBase64(), section.sMd5);
    }
  }
}

// ---- pieces and cut data ----------------------------------------------------------

TEST(CbfByteOffset, PiecesGiveTheWholeAndCutDataStopsBeforeTheCut) {
  const std::vector<int32_t> values = {5, 300, -40000, kMax, kMin, 0, -3, 70000, kMin, 9};
  const std::string data = HandEncoded(values);
  // The elements that end at or before each byte.
  std::vector<size_t> complete(data.size() + 1, 0);
  {
    std::string prefix;
    for (size_t k = 0; k < values.size(); ++k) {
      prefix = HandEncoded(std::vector<int32_t>(values.begin(), values.begin() + k + 1));
      for (size_t n = prefix.size(); n <= data.size(); ++n) complete[n] = k + 1;
    }
  }
  for (size_t nCut = 0; nCut <= data.size(); ++nCut) {
    SCOPED_TRACE("cut at " + std::to_string(nCut));
    // Whole data cut short: only the complete elements, each right.
    size_t nDecoded = 0;
    std::vector<int32_t> out = OurDecode(data.substr(0, nCut), values.size(), &nDecoded);
    ASSERT_EQ(nDecoded, complete[nCut]);
    for (size_t k = 0; k < nDecoded; ++k) EXPECT_EQ(out[k], values[k]);
    for (size_t k = nDecoded; k < values.size(); ++k) EXPECT_EQ(out[k], 0x5a5a5a5a);

    // The data in two pieces split there, the cut element carried over.
    std::vector<int32_t> whole(values.size(), 0);
    tCbfByteOffsetState st;
    std::vector<uint8_t> first = Bytes(data.substr(0, nCut));
    const size_t nUsed = nCbfDecodeByteOffsetPiece(first.empty() ? nullptr : first.data(),
                                                   first.size(), whole.data(), values.size(), &st);
    EXPECT_EQ(st.nDecoded, complete[nCut]);
    std::vector<uint8_t> second = Bytes(data.substr(nUsed));
    nCbfDecodeByteOffsetPiece(second.data(), second.size(), whole.data(), values.size(), &st);
    EXPECT_EQ(st.nDecoded, values.size());
    EXPECT_EQ(whole, values);
  }
  // No more elements are written than asked for, whatever the bytes hold.
  size_t nDecoded = 0;
  std::vector<int32_t> out = OurDecode(data, 4, &nDecoded);
  EXPECT_EQ(nDecoded, 4u);
  EXPECT_EQ(out, std::vector<int32_t>(values.begin(), values.begin() + 4));
  EXPECT_EQ(nCbfDecodeByteOffset(nullptr, 0, nullptr, 0), 0u);
}

// The stored counts of decoded values: 0 for a negative one, else the value
// plus nAdd within 32 bits.
std::vector<int32_t> StoredCounts(const std::vector<int32_t>& values, int32_t nAdd) {
  std::vector<int32_t> out;
  for (int32_t v : values) out.push_back(v < 0 ? 0 : (v > kMax - nAdd ? kMax : v + nAdd));
  return out;
}

TEST(CbfByteOffset, CountsDecodeAgreesWithTheElementDecoder) {
  std::vector<std::vector<int32_t>> tables = ValueTables();
  // Runs of one-byte deltas, long and short, broken by escapes at every
  // place of a run of sixteen, around the wrap of the 32-bit range too.
  for (int nBreak = 0; nBreak <= 17; ++nBreak) {
    std::vector<int32_t> values;
    int32_t v = nBreak % 2 ? kMax - 600 : -300;
    for (int i = 0; i < 200; ++i) {
      v = static_cast<int32_t>(static_cast<uint32_t>(v) + (i % 7) * 18u - 54u);
      if (i % 17 == nBreak) v = static_cast<int32_t>(static_cast<uint32_t>(v) + 40000u);
      values.push_back(v);
    }
    tables.push_back(values);
  }
  // Escapes of every width, alone and in clusters, after runs of every
  // length up to seventeen one-byte deltas.
  for (int nRun = 0; nRun <= 17; ++nRun) {
    std::vector<int32_t> values;
    int64_t v = 5;
    const int64_t kDeltas[] = {1000, -100000, 3, -3000000000LL, 129, -129, 4000000000LL, -30000};
    for (int i = 0; i < 12; ++i) {
      for (int j = 0; j < nRun; ++j) values.push_back(static_cast<int32_t>(v += (j % 5) - 2));
      for (int j = 0; j <= i % 3; ++j) {
        v = std::min<int64_t>(kMax, std::max<int64_t>(kMin, v + kDeltas[(i + j) % 8]));
        values.push_back(static_cast<int32_t>(v));
      }
    }
    tables.push_back(values);
  }
  typedef size_t (*tCountsDecoder)(const uint8_t*, size_t, size_t, tCbfByteOffsetState*, int32_t*,
                                   int32_t, int32_t*, int32_t*);
  std::vector<std::pair<const char*, tCountsDecoder>> vecDecoders = {
      {"chosen", nCbfDecodeByteOffsetCounts}, {"sse2", cbf_detail::nDecodeCountsSse2}};
  if (cbf_detail::bAvx2Decoder()) vecDecoders.push_back({"avx2", cbf_detail::nDecodeCountsAvx2});
  for (const auto& decoder : vecDecoders) {
    for (size_t t = 0; t < tables.size(); ++t) {
      const std::vector<int32_t>& values = tables[t];
      const std::vector<uint8_t> data = Bytes(HandEncoded(values));
      const tCountsDecoder fnCounts = decoder.second;
      for (int32_t nAdd : {0, 1}) {
        // Cut at every byte (the long table at a few), and with the elements
        // asked for one short of all.
        const size_t nStep = data.size() > 4000 ? 997 : 1;
        for (size_t nCut = 0; nCut <= data.size(); nCut += nStep) {
          SCOPED_TRACE(std::string(decoder.first) + " table " + std::to_string(t) + " add " +
                       std::to_string(nAdd) + " cut " + std::to_string(nCut));
          std::vector<uint8_t> piece(data.begin(), data.begin() + static_cast<long>(nCut));
          std::vector<int32_t> raw(values.size(), 0x5a5a5a5a);
          tCbfByteOffsetState stRaw;
          const size_t nRawUsed = nCbfDecodeByteOffsetPiece(
              piece.empty() ? nullptr : piece.data(), piece.size(), raw.data(), values.size(), &stRaw);
          std::vector<int32_t> counts(values.size(), 0x5a5a5a5a);
          tCbfByteOffsetState st;
          int32_t nMin = kMax, nMax = kMin;
          const size_t nUsed = fnCounts(piece.empty() ? nullptr : piece.data(), piece.size(),
                                        values.size(), &st, counts.data(), nAdd, &nMin, &nMax);
          ASSERT_EQ(nUsed, nRawUsed);
          ASSERT_EQ(st.nDecoded, stRaw.nDecoded);
          ASSERT_EQ(st.uiLast, stRaw.uiLast);
          std::vector<int32_t> decoded(values.begin(), values.begin() + static_cast<long>(st.nDecoded));
          std::vector<int32_t> want = StoredCounts(decoded, nAdd);
          want.resize(values.size(), 0x5a5a5a5a);
          ASSERT_EQ(counts, want);
          if (!decoded.empty()) {
            EXPECT_EQ(nMin, *std::min_element(decoded.begin(), decoded.end()));
            EXPECT_EQ(nMax, *std::max_element(decoded.begin(), decoded.end()));
          }
        }
        // No element past the count asked for is written.
        std::vector<int32_t> counts(values.size(), 0x5a5a5a5a);
        tCbfByteOffsetState st;
        int32_t nMin = kMax, nMax = kMin;
        fnCounts(data.data(), data.size(), values.size() - 1, &st, counts.data(), nAdd, &nMin,
                 &nMax);
        EXPECT_EQ(st.nDecoded, values.size() - 1);
        EXPECT_EQ(counts.back(), 0x5a5a5a5a);
      }
    }
  }
}

}  // namespace

// ---- elements of every type -------------------------------------------------------

namespace {

// The values of a test of elements of nElSize bytes: small steps, the
// extremes of the type and steps of every delta width, as the low bytes of
// 64-bit values.
std::vector<int64_t> ElementValues(size_t nElSize, bool bSigned, uint32_t uSeed) {
  const int nBits = static_cast<int>(8 * nElSize);
  const uint64_t uMask = nBits == 64 ? UINT64_MAX : (uint64_t{1} << nBits) - 1;
  const int64_t nLow = bSigned ? (nBits == 64 ? INT64_MIN : -(int64_t{1} << (nBits - 1))) : 0;
  const int64_t nHigh = bSigned ? (nBits == 64 ? INT64_MAX : (int64_t{1} << (nBits - 1)) - 1)
                                : static_cast<int64_t>(uMask);
  std::vector<int64_t> vec = {0, 1, 2, nHigh, nLow, nHigh, 0, nHigh, nLow, 5, 100, -100, 1000, 70000, 3};
  uint64_t u = uSeed;
  for (int i = 0; i < 3000; ++i) {
    u = u * 6364136223846793005ull + 1442695040888963407ull;
    const uint64_t r = u >> 11;
    switch (r % 5) {
      case 0: vec.push_back(static_cast<int64_t>(r % 200)); break;
      case 1: vec.push_back(vec.back() + static_cast<int64_t>(r % 255) - 127); break;
      case 2: vec.push_back(static_cast<int64_t>(r % 60000)); break;
      case 3: vec.push_back(static_cast<int64_t>(r & uMask)); break;
      default: vec.push_back(static_cast<int64_t>(u)); break;
    }
  }
  // CBFlib's writer writes a step of -2147483648 between 32-bit elements
  // as a 32-bit step, which the format takes for the escape to a 64-bit
  // one: such steps are left out here (see the reader's tests).
  if (nBits == 32)
    for (size_t i = 1; i < vec.size(); ++i)
      if (((static_cast<uint64_t>(vec[i]) - static_cast<uint64_t>(vec[i - 1])) & uMask) == 0x80000000u)
        vec[i] ^= 1;
  return vec;
}

// An element as the decoders hand it on, from the low bytes of a value.
template <typename Elem>
typename Elem::T AsElement(int64_t n) {
  return Elem::tFromBits(static_cast<uint64_t>(n));
}

// The generic decoder of Elem on CBFlib's own byte-offset arrays of every
// element type, whole and in pieces of every size from 1 to 40 bytes: the
// values written, each wrapped to the element's width.
template <typename Elem>
void ExpectElementsAsWritten(const TempDir& dir) {
  const size_t nElSize = static_cast<size_t>(Elem::kBits / 8);
  SCOPED_TRACE(std::to_string(Elem::kBits) + (Elem::kSigned ? "-bit signed" : "-bit unsigned"));
  const std::vector<int64_t> vecValues = ElementValues(nElSize, Elem::kSigned, 7);
  const std::string path = dir.file("elements.cbf");
  ASSERT_TRUE(pomrix_test::CbflibWriteElements(path, vecValues, nElSize, Elem::kSigned,
                                               vecValues.size(), 1, CBF_BYTE_OFFSET));
  std::string sData;
  ASSERT_TRUE(SectionData(ReadFile(path), &sData));
  std::vector<typename Elem::T> vecWant;
  for (int64_t n : vecValues) vecWant.push_back(AsElement<Elem>(n));
  const std::vector<uint8_t> bytes = Bytes(sData);
  for (size_t nPiece : {bytes.size(), size_t{1}, size_t{2}, size_t{7}, size_t{15}, size_t{40}}) {
    SCOPED_TRACE("pieces of " + std::to_string(nPiece));
    tCollect<Elem> tGot;
    tCbfByteOffsetState64 tState;
    std::vector<uint8_t> vecCarry;
    size_t nAt = 0;
    while (nAt < bytes.size()) {
      const size_t nTake = std::min(nPiece, bytes.size() - nAt);
      vecCarry.insert(vecCarry.end(), bytes.begin() + static_cast<long>(nAt),
                      bytes.begin() + static_cast<long>(nAt + nTake));
      nAt += nTake;
      const size_t nUsed = nCbfDecodeByteOffsetElements<Elem>(vecCarry.data(), vecCarry.size(),
                                                              vecValues.size(), &tState, tGot);
      ASSERT_LE(nUsed, vecCarry.size());
      // A decoder leaves only the bytes of an element the piece cuts.
      ASSERT_LT(vecCarry.size() - nUsed, cbf_detail::kLongestElement);
      vecCarry.erase(vecCarry.begin(), vecCarry.begin() + static_cast<long>(nUsed));
    }
    EXPECT_TRUE(vecCarry.empty());
    EXPECT_TRUE(tGot.bInOrder);
    EXPECT_EQ(tState.nDecoded, vecValues.size());
    EXPECT_TRUE(tGot.vec == vecWant);
  }
}

}  // namespace

// CBFlib's writer computes the steps of elements of up to 32 bits at the
// element's width (an unsigned 0 after 4294967295 is a step of +1), of
// 64-bit elements in 64 bits; either way the running value, wrapped to the
// element's width, gives the values written.
TEST(CbfByteOffset, ElementsOfEveryTypeReadAsWritten) {
  TempDir dir;
  pomrix_test::ForEachCbflibElementType([&](auto e) { ExpectElementsAsWritten<decltype(e)>(dir); });
}

// Steps of every width by hand, in elements of 8, 24 and 64 bits: a
// 64-bit step is taken whole, the running value wraps at the element's
// width; an element cut by the end of the data is not handed on.
TEST(CbfByteOffset, StepsOfEveryWidthWrapAtTheElementsWidth) {
  const std::string kData(
      "\x05"                                          // +5
      "\x80\xe8\x03"                                  // +1000
      "\x80\x00\x80\x00\x00\x01\x00"                  // +65536
      "\x80\x00\x80\x00\x00\x00\x80\x00\x00\x00\x00\x01\x00\x00\x00"  // +2^32
      "\xfa",                                         // -6
      27);
  const std::vector<uint8_t> bytes = Bytes(kData);
  {
    using Elem = tCbfElement<64, true>;
    tCollect<Elem> t;
    tCbfByteOffsetState64 st;
    EXPECT_EQ(nCbfDecodeByteOffsetElements<Elem>(bytes.data(), bytes.size(), 10, &st, t),
              bytes.size());
    EXPECT_EQ(t.vec, (std::vector<int64_t>{5, 1005, 66541, 4295033837, 4295033831}));
  }
  {
    tCollect<tCbfElement<24, true>> t;
    tCbfByteOffsetState64 st;
    nCbfDecodeByteOffsetElements<tCbfElement<24, true>>(bytes.data(), bytes.size(), 10, &st, t);
    // 4295033837 wraps to 66541 at 24 bits; 66535 after it.
    EXPECT_EQ(t.vec, (std::vector<int32_t>{5, 1005, 66541, 66541, 66535}));
  }
  {
    tCollect<tCbfElement<8, false>> t;
    tCbfByteOffsetState64 st;
    nCbfDecodeByteOffsetElements<tCbfElement<8, false>>(bytes.data(), bytes.size(), 10, &st, t);
    EXPECT_EQ(t.vec, (std::vector<uint8_t>{5, 237, 237, 237, 231}));
  }
  // Cut inside each escaped step: the elements before it only.
  for (size_t nCut : {size_t{2}, size_t{5}, size_t{10}, size_t{25}}) {
    tCollect<tCbfElement<64, true>> t;
    tCbfByteOffsetState64 st;
    const size_t nUsed =
        nCbfDecodeByteOffsetElements<tCbfElement<64, true>>(bytes.data(), nCut, 10, &st, t);
    EXPECT_EQ(st.nDecoded, t.vec.size());
    EXPECT_EQ(t.vec.size(), nCut < 4 ? 1u : nCut < 11 ? 2u : 3u) << nCut;
    EXPECT_LT(nCut - nUsed, cbf_detail::kLongestElement);
  }
}
