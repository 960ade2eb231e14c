// Run-length coded masks: coding byte for byte, loading, applying and
// interpreting, appending to a file.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "BitmapRLE.h"
#include "Cimage.h"
#include "test_support.h"

using pomrix_test::TempDir;

namespace {

// Returns the coded form as raw bytes. SizeOf counts 16-bit words, so the byte buffer is twice
// that long, and copying with memcpy keeps the memory order, so the tests can check the order in
// which each word's bytes are stored.
std::vector<unsigned char> Coded(BitmapRLE& oMask) {
  std::vector<unsigned short> vec(static_cast<size_t>(oMask.SizeOf()));
  oMask.Get(vec.data());
  std::vector<unsigned char> vecBytes(vec.size() * 2);
  memcpy(vecBytes.data(), vec.data(), vecBytes.size());
  return vecBytes;
}

// After the four marker bytes, each word is one run: the top bit says whether its pixels are
// non-zero, the low 15 bits give its length. Pixels 0, 5, 5, 0 give 0x0001, 0x8002, 0x0001, so the
// value 5 itself is not kept.
TEST(BitmapRLE, CodesSmallImageByteForByte) {
  Cimage oImage(2, 2);
  const unsigned short aui[4] = {0, 5, 5, 0};
  memcpy(oImage.m_The_Data.pui, aui, sizeof(aui));
  BitmapRLE oMask;
  ASSERT_TRUE(oMask.Generate(oImage));
  EXPECT_EQ(3, oMask.Size());
  // Three run words plus the two words that the marker fills.
  EXPECT_EQ(5, oMask.SizeOf());
  const std::vector<unsigned char> vecExpected = {'B', 'R', 'L', 'E', 0x00, 0x01,
                                                  0x80, 0x02, 0x00, 0x01};
  EXPECT_EQ(vecExpected, Coded(oMask));
  EXPECT_EQ(4, oMask.lGetResultantImageSize());
}

// A run length has 15 bits, so 32767 is the longest run in one word and 40000 pixels need 32767 +
// 7233.
TEST(BitmapRLE, SplitsLongRuns) {
  Cimage oImage(200, 200);  // 40000 zero pixels
  BitmapRLE oMask;
  ASSERT_TRUE(oMask.Generate(oImage));
  const std::vector<unsigned char> vecExpected = {'B', 'R', 'L', 'E', 0x7F, 0xFF,
                                                  0x1C, 0x41};  // 7233 = 0x1C41
  EXPECT_EQ(vecExpected, Coded(oMask));
  // Two neighbouring words may carry the same value; a 1-run too.
  Cimage oOnes(40000, 1);
  for (int i = 0; i < 40000; i++) oOnes.m_The_Data.pui[i] = 1;
  ASSERT_TRUE(oMask.Generate(oOnes));
  // The same two lengths with the top bit set: 0x7FFF becomes 0xFFFF and 0x1C41 becomes 0x9C41.
  const std::vector<unsigned char> vecOnes = {'B', 'R', 'L', 'E', 0xFF, 0xFF, 0x9C, 0x41};
  EXPECT_EQ(vecOnes, Coded(oMask));
}

TEST(BitmapRLE, SetRefusesBadInputAndKeepsTheOldMask) {
  BitmapRLE oMask;
  const unsigned short auiGood[3] = {0, 0, 0};
  unsigned short auiWords[3];
  memcpy(auiWords, "BRLE", 4);
  auiWords[2] = 0x0300;  // one 0-run of 3 pixels, most significant byte first
  ASSERT_TRUE(oMask.Set(auiWords, 3));
  EXPECT_EQ(3, oMask.lGetResultantImageSize());
  EXPECT_FALSE(oMask.Set(nullptr, 3));
  // One word is too short to hold even the marker.
  EXPECT_FALSE(oMask.Set(auiWords, 1));
  EXPECT_FALSE(oMask.Set(auiGood, 3));  // no marker
  unsigned short auiBad[3];
  memcpy(auiBad, "BRLF", 4);
  EXPECT_FALSE(oMask.Set(auiBad, 3));
  // The four refused calls must leave the mask loaded above as it was: two marker words and one
  // run of 3 pixels.
  EXPECT_EQ(3, oMask.SizeOf());
  EXPECT_EQ(3, oMask.lGetResultantImageSize());
}

TEST(BitmapRLE, ApplyZeroesMaskedPixelsOnly) {
  // Mask from an image, applied to a float image of the same size.
  Cimage oSource(3, 2);
  const unsigned short auiSrc[6] = {1, 0, 0, 7, 7, 0};
  memcpy(oSource.m_The_Data.pui, auiSrc, sizeof(auiSrc));
  BitmapRLE oMask;
  ASSERT_TRUE(oMask.Generate(oSource));
  Cimage oFloat(3, 2, eImage_realIEEE, Cstring("f"));
  const float afValues[6] = {1.1f, -2.5f, 3e30f, 0.1f, -0.0f, 9.0f};
  memcpy(oFloat.m_The_Data.pf, afValues, sizeof(afValues));
  ASSERT_TRUE(oMask.Apply(oFloat));
  const float afExpected[6] = {1.1f, 0.0f, 0.0f, 0.1f, -0.0f, 0.0f};
  // Compared bit for bit, because == would accept 0.0f for the -0.0f at index 4. That pixel lies
  // under a non-zero source pixel, so its sign must survive.
  EXPECT_EQ(0, memcmp(afExpected, oFloat.m_The_Data.pf, sizeof(afExpected)));
  // Interpret gives 1 exactly where the source was non-zero.
  Cimage oOut(3, 2);
  ASSERT_TRUE(oMask.Interpret(oOut));
  for (int i = 0; i < 6; i++) EXPECT_EQ(auiSrc[i] != 0 ? 1 : 0, oOut.m_The_Data.pui[i]) << i;
  Cimage oOutF(3, 2, eImage_realIEEE, Cstring("f"));
  ASSERT_TRUE(oMask.Interpret(oOutF));
  EXPECT_FLOAT_EQ(1.0f, oOutF.m_The_Data.pf[4]);
  EXPECT_FLOAT_EQ(0.0f, oOutF.m_The_Data.pf[5]);
}

TEST(BitmapRLE, ApplyRefusesOtherSizesAndTypes) {
  Cimage oSource(3, 2);
  BitmapRLE oMask;
  EXPECT_FALSE(oMask.Apply(oSource));  // nothing loaded
  ASSERT_TRUE(oMask.Generate(oSource));
  Cimage oSmaller(2, 2);
  oSmaller.m_The_Data.pui[0] = 5;
  EXPECT_FALSE(oMask.Apply(oSmaller));
  EXPECT_FALSE(oMask.Interpret(oSmaller));
  // The mask is all zeros, so a call that began work before checking the size would have cleared
  // this pixel.
  EXPECT_EQ(5, oSmaller.m_The_Data.pui[0]);
  Cimage oShort(3, 2, eImage_I2, Cstring("s"));
  EXPECT_FALSE(oMask.Apply(oShort));
  EXPECT_FALSE(oMask.Generate(oShort));
  // Runs covering more pixels than the buffer holds are refused.
  Cimage oNoBuffer;
  // Only the dimensions are set, to match the mask's 3 x 2, so comparing dimensions alone would
  // not catch this image.
  oNoBuffer.m_nDim[0] = 3;
  oNoBuffer.m_nDim[1] = 2;
  EXPECT_FALSE(oMask.Apply(oNoBuffer));
}

TEST(BitmapRLE, WriteAppends) {
  TempDir oDir;
  Cimage oImage(2, 2);
  oImage.m_The_Data.pui[1] = 3;
  BitmapRLE oMask;
  ASSERT_TRUE(oMask.Generate(oImage));
  std::string sFile = oDir.file("mask.brle");
  ASSERT_TRUE(oMask.Write(sFile));
  ASSERT_TRUE(oMask.Write(sFile));
  std::vector<unsigned char> vec = Coded(oMask);
  std::string sOnce(vec.begin(), vec.end());
  // The second write adds a whole record, marker included, after the first instead of replacing
  // it.
  EXPECT_EQ(sOnce + sOnce, pomrix_test::ReadFile(sFile));
  EXPECT_FALSE(oMask.Write(oDir.file("no/such/dir/mask")));
}

}  // namespace
