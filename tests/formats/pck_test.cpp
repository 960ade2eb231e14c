// Tests of the CCP4 packed-image codec: exact stream bytes, predictions,
// round trips over a table of images, and the decoder's bounds and errors.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pck.h"
#include "test_support.h"

using pomrix_test::ReadFile;
using pomrix_test::TempDir;
using pomrix_test::WriteFile;

namespace {

typedef std::vector<unsigned short> Words;

// The packed stream of an image as put_pck writes it.
std::string Encode(const TempDir& oDir, const Words& vecImage, int nX, int nY) {
  std::string sPath = oDir.file("stream.bin");
  int nFd = ::open(sPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(nFd, 0);
  EXPECT_EQ(1, put_pck(vecImage.data(), nX, nY, nFd));
  ::close(nFd);
  return ReadFile(sPath);
}

std::string SizeLine(int nX, int nY) {
  char ac[64];
  std::snprintf(ac, sizeof(ac), "\nCCP4 packed image, X: %04d, Y: %04d\n", nX, nY);
  return ac;
}

// Decodes a file's bytes with get_pck into nWords words, first set to nFill.
int Decode(const TempDir& oDir, const std::string& sBytes, long nWords, Words* pvecOut,
           unsigned short uFill = 0xABCD) {
  std::string sPath = oDir.file("image.pck");
  EXPECT_TRUE(WriteFile(sPath, sBytes));
  pvecOut->assign(static_cast<size_t>(nWords), uFill);
  FILE* pFile = std::fopen(sPath.c_str(), "rb");
  EXPECT_NE(nullptr, pFile);
  int nStat = get_pck(pFile, pvecOut->data(), nWords);
  std::fclose(pFile);
  return nStat;
}

unsigned short W(int n) { return static_cast<unsigned short>(n & 0xFFFF); }

}  // namespace

TEST(PckEncoder, TwoByTwoZerosIsThreeZeroBitChunks) {
  TempDir oDir;
  std::string s = Encode(oDir, Words(4, 0), 2, 2);
  ASSERT_EQ(3u, s.size());
  EXPECT_EQ(0x01, static_cast<unsigned char>(s[0]));
  EXPECT_EQ(0x00, static_cast<unsigned char>(s[1]));
  EXPECT_EQ(0x00, static_cast<unsigned char>(s[2]));
}

TEST(PckEncoder, FirstPixelIsStoredUnpredicted) {
  TempDir oDir;
  std::string s = Encode(oDir, Words{1000, 1000, 1000, 1000}, 2, 2);
  ASSERT_GE(s.size(), 3u);
  // Size code of the first chunk: bits 3 to 5 of the first byte; 6 is 16 bits.
  EXPECT_EQ(6, (static_cast<unsigned char>(s[0]) >> 3) & 7);
  // Count code 0 (one value), then the 16-bit value 1000 from bit 6 on.
  EXPECT_EQ(0, static_cast<unsigned char>(s[0]) & 7);
  unsigned uValue = (static_cast<unsigned char>(s[0]) >> 6) |
                    (static_cast<unsigned char>(s[1]) << 2) |
                    ((static_cast<unsigned char>(s[2]) & 0x3F) << 10);
  EXPECT_EQ(1000u, uValue);
}

TEST(PckEncoder, DifferencesUseTheLeftAndFourNeighbourPredictions) {
  // 3 x 2 image a b c / d e f.
  int a = 10, b = 20, c = 40, d = 70, e = 90, f = -5;
  Words vec = {W(a), W(b), W(c), W(d), W(e), W(f)};
  int al[16384];
  int* plLast = diff_words(vec.data(), 3, 2, al, 0);
  ASSERT_EQ(al + 5, plLast);
  EXPECT_EQ(a, al[0]);
  EXPECT_EQ(b - a, al[1]);
  EXPECT_EQ(c - b, al[2]);
  EXPECT_EQ(d - c, al[3]);  // first pixel of row 2: the pixel before
  EXPECT_EQ(e - (d + c + b + a + 2) / 4, al[4]);
  EXPECT_EQ(f - (e + d + c + b + 2) / 4, al[5]);  // upper right is the row's first pixel

  // The mean truncates toward zero: -3 -2 -1 -1 (sum -7) predicts -1.
  Words vecNeg = {W(-3), W(-2), W(-1), W(-1), W(0), W(0)};
  diff_words(vecNeg.data(), 3, 2, al, 0);
  EXPECT_EQ(1, al[4]);

  // A later segment starts at the given pixel.
  plLast = diff_words(vec.data(), 3, 2, al, 4);
  ASSERT_EQ(al + 1, plLast);
  EXPECT_EQ(e - (d + c + b + a + 2) / 4, al[0]);
  EXPECT_EQ(nullptr, diff_words(vec.data(), 3, 2, al, 6));
}

TEST(PckEncoder, WordsAreReadAsSigned) {
  int al[16384];
  Words vec = {0, 65535};
  diff_words(vec.data(), 2, 1, al, 0);
  EXPECT_EQ(-1, al[1]);
  EXPECT_EQ(4, bits(al + 1, 1));

  Words vec2 = {32768, 32767};
  diff_words(vec2.data(), 2, 1, al, 0);
  EXPECT_EQ(65535, al[1]);
  EXPECT_EQ(16, bits(al + 1, 1));

  TempDir oDir;
  Words vecOut;
  ASSERT_EQ(0, Decode(oDir, SizeLine(2, 1) + Encode(oDir, vec2, 2, 1), 2, &vecOut));
  EXPECT_EQ(vec2, vecOut);
}

TEST(PckEncoder, BitSizes) {
  struct {
    int nMax;
    int nBits;
  } astCases[] = {{0, 0},   {7, 4},   {-7, 4},     {8, 5},      {15, 5},     {-16, 6},
                  {31, 6},  {63, 7},  {127, 8},    {-128, 16},  {65535, 16}, {65536, 32},
                  {-65536, 32}};
  for (const auto& st : astCases) {
    int al[3] = {0, st.nMax, 0};
    EXPECT_EQ(3 * st.nBits, bits(al, 3)) << st.nMax;
  }
}

TEST(PckEncoder, PackLongsAppendsLeastSignificantBitsFirst) {
  unsigned char auc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  unsigned char* puc = auc;
  int nBit = 0;
  int al[2] = {5, 0x1F};
  pack_longs(al, 1, &puc, &nBit, 3);
  pack_longs(al + 1, 1, &puc, &nBit, 5);
  EXPECT_EQ(auc + 1, puc);
  EXPECT_EQ(0, nBit);
  EXPECT_EQ(0xFD, auc[0]);

  // A 32-bit value from bit 3: all 32 bits, nothing more.
  int alAll[1] = {-1};
  nBit = 3;
  puc = auc + 2;
  auc[2] = 0x05;
  pack_longs(alAll, 1, &puc, &nBit, 32);
  EXPECT_EQ(auc + 6, puc);
  EXPECT_EQ(3, nBit);
  EXPECT_EQ(0xFD, auc[2]);
  EXPECT_EQ(0xFF, auc[3]);
  EXPECT_EQ(0xFF, auc[5]);
  EXPECT_EQ(0x07, auc[6]);

  // A size of 0 appends nothing.
  pack_longs(alAll, 1, &puc, &nBit, 0);
  EXPECT_EQ(auc + 6, puc);
  EXPECT_EQ(3, nBit);
}

TEST(PckCodec, RoundTrips) {
  std::mt19937 oRand(12345);
  auto Make = [&](int nX, int nY, int nKind) {
    Words vec(static_cast<size_t>(nX) * nY);
    for (size_t k = 0; k < vec.size(); ++k) {
      switch (nKind) {
        case 0: vec[k] = 0; break;
        case 1: vec[k] = W(static_cast<int>(k * 37)); break;           // ramp
        case 2: vec[k] = (k % 2) ? 65535 : 0; break;                  // alternating extremes
        case 3: vec[k] = (k % 3) ? 32767 : 32768; break;              // signed extremes
        default: vec[k] = W(static_cast<int>(oRand())); break;        // random 16-bit
      }
    }
    return vec;
  };
  struct {
    const char* pcName;
    int nX, nY, nKind;
  } astCases[] = {
      {"zeros", 64, 48, 0},          {"ramp", 100, 80, 1},         {"alternating", 33, 17, 2},
      {"signed extremes", 40, 9, 3}, {"random", 50, 40, 4},         {"width 1", 1, 300, 4},
      {"width 1 ramp", 1, 50, 1},    {"height 1", 700, 1, 4},      {"prime width", 127, 61, 4},
      {"one pixel", 1, 1, 4},        {"two pixels", 2, 1, 4},      {"segments", 200, 190, 4},
      {"segments smooth", 300, 120, 1}};
  TempDir oDir;
  for (const auto& st : astCases) {
    Words vec = Make(st.nX, st.nY, st.nKind);
    std::string sStream = Encode(oDir, vec, st.nX, st.nY);
    Words vecOut;
    ASSERT_EQ(0, Decode(oDir, "head\n" + SizeLine(st.nX, st.nY) + sStream,
                        static_cast<long>(vec.size()), &vecOut))
        << st.pcName;
    EXPECT_EQ(vec, vecOut) << st.pcName;
  }
}

TEST(PckCodec, EncoderRecoversAfterAFailedWrite) {
  TempDir oDir;
  std::string sPath = oDir.file("ro.bin");
  ASSERT_TRUE(WriteFile(sPath, ""));
  int nFd = ::open(sPath.c_str(), O_RDONLY);
  ASSERT_GE(nFd, 0);
  Words vec(100 * 100);
  for (size_t k = 0; k < vec.size(); ++k) vec[k] = W(static_cast<int>(k * 7919));
  EXPECT_EQ(0, put_pck(vec.data(), 100, 100, nFd));
  ::close(nFd);
  // The next stream starts clean.
  EXPECT_EQ(std::string("\x01\x00\x00", 3), Encode(oDir, Words(4, 0), 2, 2));
  EXPECT_EQ(0, put_pck(nullptr, 2, 2, 1));
  EXPECT_EQ(0, put_pck(vec.data(), 0, 2, 1));
}

TEST(PckDecoder, SizeLineSearch) {
  TempDir oDir;
  Words vec = {1, 2, 3, 4, 5, 6};
  std::string sStream = Encode(oDir, vec, 3, 2);
  Words vecOut;
  struct {
    const char* pcName;
    std::string sBytes;
    int nStat;
  } astCases[] = {
      {"at the very start", "CCP4 packed image, X: 0003, Y: 0002\n" + sStream, 0},
      {"after binary bytes", std::string("\xff\x00\xfe\n", 4) + SizeLine(3, 2) + sStream, 0},
      {"byte 255 right before", std::string("\xff") + SizeLine(3, 2) + sStream, 0},
      {"without Y", "\nCCP4 packed image, X: 0003\n" + sStream, 1},
      {"text before it on the line", "x CCP4 packed image, X: 0003, Y: 0002\n" + sStream, 1},
      {"five digits", "\nCCP4 packed image, X: 10000, Y: 0002\n" + sStream, 1},
      {"zero size", "\nCCP4 packed image, X: 0000, Y: 0002\n" + sStream, 1},
      {"empty file", "", 1},
  };
  for (const auto& st : astCases) {
    EXPECT_EQ(st.nStat, Decode(oDir, st.sBytes, 6, &vecOut)) << st.pcName;
    if (st.nStat == 0)
      EXPECT_EQ(vec, vecOut) << st.pcName;
    else
      EXPECT_EQ(Words(6, 0xABCD), vecOut) << st.pcName;  // left as they were
  }
  // An over-long line before the size line is cut and does not hide it.
  std::string sLong(20000, 'x');
  EXPECT_EQ(0, Decode(oDir, sLong + SizeLine(3, 2) + sStream, 6, &vecOut));
  EXPECT_EQ(vec, vecOut);
}

TEST(PckDecoder, BoundsAndShortStreams) {
  TempDir oDir;
  std::mt19937 oRand(7);
  Words vec(10 * 10);
  for (auto& u : vec) u = W(static_cast<int>(oRand()));
  std::string sFile = SizeLine(10, 10) + Encode(oDir, vec, 10, 10);

  // A smaller buffer: only its pixels are written, and the mismatch is an error.
  std::string sPath = oDir.file("small.pck");
  ASSERT_TRUE(WriteFile(sPath, sFile));
  Words vecGuarded(60, 0x5A5A);
  FILE* pFile = std::fopen(sPath.c_str(), "rb");
  ASSERT_NE(nullptr, pFile);
  EXPECT_EQ(ePCK_size_mismatch, get_pck(pFile, vecGuarded.data(), 50));
  std::fclose(pFile);
  EXPECT_EQ(Words(vec.begin(), vec.begin() + 50), Words(vecGuarded.begin(), vecGuarded.begin() + 50));
  EXPECT_EQ(Words(10, 0x5A5A), Words(vecGuarded.begin() + 50, vecGuarded.end()));

  // A larger buffer: the image, then zeros; also an error.
  Words vecOut;
  EXPECT_EQ(ePCK_size_mismatch, Decode(oDir, sFile, 120, &vecOut));
  EXPECT_EQ(vec, Words(vecOut.begin(), vecOut.begin() + 100));
  EXPECT_EQ(Words(20, 0), Words(vecOut.begin() + 100, vecOut.end()));

  // A stream cut short: an error, the missing pixels 0.
  std::string sCut = sFile.substr(0, sFile.size() - 40);
  EXPECT_EQ(ePCK_stream_short, Decode(oDir, sCut, 100, &vecOut));
  EXPECT_EQ(0, vecOut[99]);
  EXPECT_EQ(vec[0], vecOut[0]);
  EXPECT_EQ(ePCK_stream_short, Decode(oDir, SizeLine(10, 10), 100, &vecOut));
  EXPECT_EQ(Words(100, 0), vecOut);

  // No file, no buffer.
  unsigned short u = 0;
  EXPECT_EQ(ePCK_bad_argument, get_pck(nullptr, &u, 1));
  pFile = std::fopen(sPath.c_str(), "rb");
  ASSERT_NE(nullptr, pFile);
  EXPECT_EQ(ePCK_bad_argument, get_pck(pFile, nullptr, 1));
  EXPECT_EQ(ePCK_bad_argument, get_pck(pFile, &u, 0));
  std::fclose(pFile);
}

TEST(PckDecoder, ThirtyTwoBitChunks) {
  // A hand-made stream: one chunk of one 32-bit value (-2) after pixel 0 = 5.
  unsigned char auc[16] = {0};
  unsigned char* puc = auc;
  int nBit = 0;
  int alHead1[2] = {0, 6};  // one value of 16 bits: the pixel 5
  pack_longs(alHead1, 1, &puc, &nBit, 3);
  pack_longs(alHead1 + 1, 1, &puc, &nBit, 3);
  int al5[1] = {5};
  pack_longs(al5, 1, &puc, &nBit, 16);
  int alHead2[2] = {0, 7};  // one value of 32 bits
  pack_longs(alHead2, 1, &puc, &nBit, 3);
  pack_longs(alHead2 + 1, 1, &puc, &nBit, 3);
  int alM2[1] = {-2};
  pack_longs(alM2, 1, &puc, &nBit, 32);
  std::string sStream(reinterpret_cast<char*>(auc), static_cast<size_t>(puc - auc) + 1);
  TempDir oDir;
  Words vecOut;
  ASSERT_EQ(0, Decode(oDir, SizeLine(2, 1) + sStream, 2, &vecOut));
  EXPECT_EQ(5, vecOut[0]);
  EXPECT_EQ(3, vecOut[1]);
}
