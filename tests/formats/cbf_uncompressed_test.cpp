// The decoder of uncompressed CBF sections on its own: every element type
// and both byte orders, whole and in pieces.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <cbf.h>

#include "cbf_framing.h"
#include "cbf_test_helpers.h"
#include "cbf_uncompressed.h"
#include "test_support.h"

using pomrix_test::Bytes;
using pomrix_test::ReadFile;
using pomrix_test::TempDir;
using pomrix_test::tCollect;

namespace {

// Decodes bytes in pieces of nPiece, carrying a cut element over: the
// elements handed on and the bytes left at the end.
template <typename Elem>
tCollect<Elem> Decoded(const std::vector<uint8_t>& bytes, size_t nElements, bool bBigEndian,
                       size_t nPiece, size_t* pnLeft) {
  tCollect<Elem> t;
  size_t nDecoded = 0;
  std::vector<uint8_t> vecCarry;
  size_t nAt = 0;
  while (nAt < bytes.size()) {
    const size_t nTake = std::min(nPiece, bytes.size() - nAt);
    vecCarry.insert(vecCarry.end(), bytes.begin() + static_cast<long>(nAt),
                    bytes.begin() + static_cast<long>(nAt + nTake));
    nAt += nTake;
    const size_t nUsed = nCbfDecodeUncompressedPiece<Elem>(vecCarry.data(), vecCarry.size(),
                                                           nElements, bBigEndian, &nDecoded, t);
    vecCarry.erase(vecCarry.begin(), vecCarry.begin() + static_cast<long>(nUsed));
  }
  EXPECT_EQ(nDecoded, t.vec.size());
  *pnLeft = vecCarry.size();
  return t;
}

// CBFlib's own uncompressed arrays of every element type it writes (it
// writes little-endian ones only): the values written, whole and in pieces.
template <typename Elem>
void ExpectCbflibArrayAsWritten(const TempDir& dir) {
  const size_t nElSize = static_cast<size_t>(Elem::kBits / 8);
  SCOPED_TRACE(std::to_string(Elem::kBits) + (Elem::kSigned ? "-bit signed" : "-bit unsigned"));
  std::vector<int64_t> vecValues = {0, 1, -1, 127, -128, 255, 32767, -32768, 65535, 2147483647,
                                    -2147483647 - 1, 4294967295, INT64_MAX, INT64_MIN, 7, 3};
  const std::string path = dir.file("none.cbf");
  ASSERT_TRUE(pomrix_test::CbflibWriteElements(path, vecValues, nElSize, Elem::kSigned, 4, 4, CBF_NONE));
  const std::string sFile = ReadFile(path);
  std::vector<tCbfSection> vecSections;
  const std::vector<uint8_t> file = Bytes(sFile);
  ASSERT_EQ(eCbfCheckFraming(file.data(), file.size(), &vecSections), eCbfFramingGood);
  ASSERT_EQ(vecSections.size(), 1u);
  const std::vector<uint8_t> bytes(file.begin() + static_cast<long>(vecSections[0].nDataStart),
                                   file.begin() + static_cast<long>(vecSections[0].nDataStart) +
                                       vecSections[0].llSize);
  ASSERT_EQ(bytes.size(), vecValues.size() * nElSize);
  std::vector<typename Elem::T> vecWant;
  for (int64_t n : vecValues) vecWant.push_back(Elem::tFromBits(static_cast<uint64_t>(n)));
  for (size_t nPiece : {bytes.size(), size_t{1}, size_t{3}, size_t{5}, size_t{9}}) {
    size_t nLeft = 0;
    const tCollect<Elem> t = Decoded<Elem>(bytes, vecValues.size(), false, nPiece, &nLeft);
    EXPECT_TRUE(t.bInOrder);
    EXPECT_TRUE(t.vec == vecWant) << nPiece;
    EXPECT_EQ(nLeft, 0u);
  }
}

}  // namespace

TEST(CbfUncompressed, CbflibArraysOfEveryTypeReadAsWritten) {
  TempDir dir;
  pomrix_test::ForEachCbflibElementType([&](auto e) { ExpectCbflibArrayAsWritten<decltype(e)>(dir); });
}

// Both byte orders, 3-byte elements among them; a last element cut short
// is left, and the elements stop at the count.
TEST(CbfUncompressed, ByteOrdersAndCutElements) {
  const std::vector<uint8_t> bytes = {0x01, 0x02, 0x03, 0xff, 0xfe, 0xfd, 0x80, 0x00, 0x00, 0x7f};
  size_t nLeft = 0;
  {
    const auto t = Decoded<tCbfElement<24, true>>(bytes, 10, false, bytes.size(), &nLeft);
    EXPECT_EQ(t.vec, (std::vector<int32_t>{0x030201, -0x020101, 0x000080}));
    EXPECT_EQ(nLeft, 1u);
  }
  {
    const auto t = Decoded<tCbfElement<24, false>>(bytes, 10, true, 4, &nLeft);
    EXPECT_EQ(t.vec, (std::vector<uint32_t>{0x010203, 0xfffefd, 0x800000}));
    EXPECT_EQ(nLeft, 1u);
  }
  {
    const auto t = Decoded<tCbfElement<16, true>>(bytes, 10, true, 1, &nLeft);
    EXPECT_EQ(t.vec, (std::vector<int16_t>{0x0102, 0x03ff, -0x0103, -0x7fff - 1, 0x007f}));
    EXPECT_EQ(nLeft, 0u);
  }
  {
    const auto t = Decoded<tCbfElement<64, false>>(bytes, 10, true, bytes.size(), &nLeft);
    EXPECT_EQ(t.vec, (std::vector<uint64_t>{0x010203fffefd8000ull}));
    EXPECT_EQ(nLeft, 2u);
  }
  {
    // The count stops the decode; the rest is left.
    const auto t = Decoded<tCbfElement<8, false>>(bytes, 4, false, 3, &nLeft);
    EXPECT_EQ(t.vec, (std::vector<uint8_t>{1, 2, 3, 0xff}));
    EXPECT_EQ(nLeft, 6u);
  }
}
