// Shoebox storage: block layout, filling from images, conversion to float,
// copying, overlaps and the whole-box operations.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "C3Ddata.h"
#include "Cimage.h"
#include "test_support.h"

using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;

namespace {

// Each listed variable is given a null value, so that a test's outcome does not hang on the
// environment it is started from. The guards sit in a member and so last until the fixture is
// destroyed, after the test body.
class ShoeboxStorage : public ::testing::Test {
 protected:
  ShoeboxStorage() {
    for (const char* pc : {"KORVA_IP2_OFFSETS", "SIZE1", "SIZE2", "Data_type", "SHOEBOX_SIZE",
                           "SHOEBOX_ORIG", "SHOEBOX_DIR", "COMPRESSION", "BYTE_ORDER",
                           "POMRIX_OVERWRITE", "POMRIX_FILE_VERSIONING"})
      m_vecEnv.emplace_back(new ScopedEnv(pc, nullptr));
  }
  std::vector<std::unique_ptr<ScopedEnv>> m_vecEnv;
};

// The voxel bytes are rounded up to a multiple of 8 before the per-slice arrays start. 75 ushorts
// are 150 bytes, rounded to 152, or 38 floats; 75 ints or floats are 300 bytes, rounded to 304, or
// 76 floats; 75 doubles are 600 bytes, or 150 floats.
struct LayoutCase {
  e3Ddata_types eType;
  long lScratchWord;  // float word where per-slice array 0 starts
};

TEST_F(ShoeboxStorage, BlockLayoutPerType) {
  // 5 x 5 x 3 voxels: W words for the voxels, then 19 arrays of 3 floats.
  const LayoutCase aCases[] = {
      {e3Ddata_ushort, 38}, {e3Ddata_int, 76}, {e3Ddata_float, 76}, {e3Ddata_double, 150}};
  for (const LayoutCase& c : aCases) {
    C3Ddata oBox(5, 5, 3, 10, 20, 7, c.eType);
    SCOPED_TRACE(c.eType);
    // Counted in elements, not bytes: 25 voxels plus 19 scratch values in a slice, times 3 slices,
    // gives 132 whatever the type.
    EXPECT_EQ((25 + 19) * 3, oBox.m_nAlloc);
    EXPECT_EQ(c.lScratchWord, oBox.m_apfScratchFloat[0] - oBox.m_pfData);
    // Neighbouring arrays lie 3 floats apart, one value per slice, so all 19 can be walked as one
    // run of 57 floats from array 0.
    EXPECT_EQ(c.lScratchWord + 3, oBox.m_apfScratchFloat[1] - oBox.m_pfData);
    EXPECT_EQ(c.lScratchWord + 18 * 3, oBox.m_apfScratchFloat[18] - oBox.m_pfData);
    EXPECT_EQ(oBox.m_apfScratchFloat[6], oBox.pfGetPerSliceBackground());
    // The typed pointers are views of one block; m_eType decides which of them fits the voxels.
    EXPECT_EQ(static_cast<void*>(oBox.m_pflData), static_cast<void*>(oBox.m_puiData));
    for (int i = 0; i < 19 * 3; i++) EXPECT_EQ(0.0f, oBox.m_apfScratchFloat[0][i]);
    // The voxels can be written to their last element without touching the
    // per-slice arrays (checked by the sanitiser build).
    oBox.vZero();
    EXPECT_EQ(0.0f, oBox.m_apfScratchFloat[0][0]);
  }
  C3Ddata oDefault;
  EXPECT_EQ(0, oDefault.m_nAlloc);
  EXPECT_EQ(nullptr, oDefault.m_pflData);
  EXPECT_EQ(e3Ddata_ushort, oDefault.m_eType);
  EXPECT_FLOAT_EQ(2.5f, oDefault.m_fDetectorGain);
  EXPECT_EQ(-999, oDefault.m_a3nHKL[2]);
  EXPECT_EQ(-1, oDefault.m_nPeakStart);
  EXPECT_FLOAT_EQ(-999.0f, oDefault.m_fPeakIntensity);
  EXPECT_FLOAT_EQ(1.0f, oDefault.m_a3fPeakSize[1]);
}

TEST_F(ShoeboxStorage, EmptyAndHugeBoxesHaveNoBlock) {
  for (int nBad : {0, -4}) {
    C3Ddata oBox(4, nBad, 3, 0, 0, 0, e3Ddata_float);
    EXPECT_EQ(0, oBox.m_nExt[1]);
    EXPECT_EQ(nullptr, oBox.m_pflData);
    Cimage oImage(8, 8);
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, oBox.nFill2D(&oImage, 0));
    EXPECT_EQ("ERROR: 3Ddata No space allocated!\n", testing::internal::GetCapturedStdout());
  }
  // A capacity beyond an int is refused instead of overflowing.
  testing::internal::CaptureStdout();
  // 65536 * 65536 * 2 is 8589934592 voxels, above the limit of a 32-bit int, 2147483647. The
  // refused box must report 0 voxels, so that a loop bounded by nVoxels() does not touch the null
  // block.
  C3Ddata oHuge(65536, 65536, 2, 0, 0, 0, e3Ddata_ushort);
  std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, sOut.find("too large"));
  EXPECT_EQ(nullptr, oHuge.m_pflData);
  EXPECT_EQ(0, oHuge.nVoxels());
}

TEST_F(ShoeboxStorage, FillSlicesInTurnFromImages) {
  // A folded 16-bit image: the ushort box keeps the stored words, the float
  // box gets the unfolded counts.
  Cimage oImage(6, 5);
  // With these two factors a stored word above 32768 stands for (word - 32768) * 8 counts, so
  // 33768 unfolds to 8000. The small words are taken as they are.
  oImage.m_fCompressInfo[0] = 8.0f;
  oImage.m_fCompressInfo[1] = 32768.0f;
  oImage.vSetKORVAAccess();
  for (int y = 0; y < 5; y++)
    for (int x = 0; x < 6; x++) oImage.nSetPixel(x, y, static_cast<unsigned short>(10 * y + x));
  oImage.nSetPixel(3, 2, static_cast<unsigned short>(32768 + 1000));
  C3Ddata oU(3, 2, 3, 2, 1, 50, e3Ddata_ushort);
  C3Ddata oF(3, 2, 3, 2, 1, 50, e3Ddata_float);
  testing::internal::CaptureStdout();
  // Slice -1 asks for the next one not yet filled, so the three calls fill slices 0, 1 and 2 in
  // order.
  for (int n = 0; n < 3; n++) {
    EXPECT_EQ(0, oU.nFill2D(&oImage, -1));
    EXPECT_EQ(0, oF.nFill2D(&oImage, -1));
  }
  // Three refusals: -1 when no unfilled slice is left, 3 as one past the last index, and -2 as no
  // slice at all. They must leave the fill count at 3.
  EXPECT_EQ(2, oU.nFill2D(&oImage, -1));
  EXPECT_EQ(2, oU.nFill2D(&oImage, 3));
  EXPECT_EQ(2, oU.nFill2D(&oImage, -2));
  std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, sOut.find("ERROR: 3Ddata request to fill beyond allocated space!\n"));
  EXPECT_EQ(3, oU.m_nFilled[2]);
  // The box keeps the image's address, not a copy of the image, so the image has to outlive any
  // use of it through the box.
  EXPECT_EQ(&oImage, oU.m_poImage);
  // Voxel (1, 1) of each slice is detector pixel (3, 2).
  for (int z = 0; z < 3; z++) {
    EXPECT_EQ(32768 + 1000, oU.m_puiData[z * 6 + 1 * 3 + 1]);
    EXPECT_FLOAT_EQ(8000.0f, oF.m_pfData[z * 6 + 4]);
    EXPECT_EQ(12, oU.m_puiData[z * 6]);
    EXPECT_FLOAT_EQ(14.0f, oF.m_pfData[z * 6 + 2]);
  }
  // A rectangle hanging off the image: raw words there are 0, getters
  // answer as the image does outside it.
  C3Ddata oEdge(2, 2, 1, 5, 4, 0, e3Ddata_ushort);
  // With origin (5, 4) in a 6 x 5 image, voxel 0 alone lies inside and holds 10 * 4 + 5 = 45. The
  // fill still counts as a success.
  EXPECT_EQ(0, oEdge.nFill2D(&oImage, 0));
  EXPECT_EQ(45, oEdge.m_puiData[0]);
  EXPECT_EQ(0, oEdge.m_puiData[1]);
  EXPECT_EQ(0, oEdge.m_puiData[3]);
  C3Ddata oInt(2, 1, 1, 3, 2, 0, e3Ddata_int);
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, oInt.nFill2D(&oImage, 0));
  EXPECT_EQ("CBF e3Data_int type\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ(8000, oInt.m_pnData[0]);
  EXPECT_EQ(24, oInt.m_pnData[1]);
}

TEST_F(ShoeboxStorage, ConvertToFloatInPlaceAndIntoAnotherBox) {
  Cimage oImage(1, 1);
  oImage.m_fCompressInfo[0] = 8.0f;
  oImage.m_fCompressInfo[1] = 32768.0f;
  oImage.vSetKORVAAccess();
  C3Ddata oBox(3, 1, 2, 0, 0, 0, e3Ddata_ushort);
  for (int i = 0; i < 6; i++) oBox.m_puiData[i] = static_cast<unsigned short>(i);
  oBox.m_puiData[5] = 32768 + 3;
  // Array 18 of slice 1 is element 18 * 2 + 1 = 37, so finding 18.5 there shows that the scratch
  // values were carried over to the last one.
  for (int i = 0; i < 19 * 2; i++) oBox.m_apfScratchFloat[0][i] = 0.5f * i;
  oBox.m_fPeakIntensity = 77.0f;
  // Into another box: the source stays 16-bit.
  C3Ddata oDest(1, 1, 1, 0, 0, 0, e3Ddata_ushort);
  EXPECT_EQ(0, oBox.nConvertToFloat(&oImage, &oDest));
  EXPECT_EQ(e3Ddata_ushort, oBox.m_eType);
  EXPECT_EQ(e3Ddata_float, oDest.m_eType);
  EXPECT_EQ(3, oDest.m_nExt[0]);
  EXPECT_EQ(&oImage, oDest.m_poImage);
  EXPECT_FLOAT_EQ(24.0f, oDest.m_pfData[5]);
  EXPECT_FLOAT_EQ(4.0f, oDest.m_pfData[4]);
  EXPECT_FLOAT_EQ(77.0f, oDest.m_fPeakIntensity);
  EXPECT_FLOAT_EQ(0.5f * 37, oDest.m_apfScratchFloat[18][1]);
  // In place, twice: the second call finds floats and does nothing.
  for (int nPass = 0; nPass < 2; nPass++) {
    // No image is passed, yet the word 32771 must unfold to 24 on the first pass. The one image
    // this box has been given came with the call above, so that call has to come first.
    EXPECT_EQ(0, oBox.nConvertToFloat(nullptr, nullptr));
    EXPECT_EQ(e3Ddata_float, oBox.m_eType);
    EXPECT_FLOAT_EQ(24.0f, oBox.m_pfData[5]);
    EXPECT_FLOAT_EQ(2.0f, oBox.m_pfData[2]);
    EXPECT_FLOAT_EQ(0.5f * 37, oBox.m_apfScratchFloat[18][1]);
    // The voxels grow from 12 bytes, padded to 16 (4 floats), to 24 bytes (6 floats). The scratch
    // arrays start 2 floats further on, and their old and new places in the block overlap.
    EXPECT_EQ(oBox.m_pfData + 6, oBox.m_apfScratchFloat[0]);
  }
}

TEST_F(ShoeboxStorage, CopiesTakeShapeAndRecordsNotVoxels) {
  C3Ddata oSrc(4, 3, 2, 1, 2, 3, e3Ddata_float);
  for (int i = 0; i < 24; i++) oSrc.m_pfData[i] = 100.0f + i;
  oSrc.m_apfScratchFloat[0][1] = 42.0f;
  oSrc.m_fDetectorGain = 7.0f;
  oSrc.m_nPeakEnd = 1;
  // The copy constructor takes extents and origin but otherwise starts afresh: default gain, no
  // filled slices and zeroed scratch arrays.
  C3Ddata oCopy(oSrc);
  EXPECT_EQ(4, oCopy.m_nExt[0]);
  EXPECT_EQ(3, oCopy.m_nOrigOffset[2]);
  EXPECT_EQ(0, oCopy.m_nFilled[2]);
  EXPECT_FLOAT_EQ(2.5f, oCopy.m_fDetectorGain);
  EXPECT_EQ(0.0f, oCopy.m_apfScratchFloat[0][1]);
  // nCopyFrom into a smaller box grows the block instead of overrunning it.
  C3Ddata oSmall(1, 1, 1, 0, 0, 0, e3Ddata_float);
  oSmall.m_pfData[0] = -5.0f;
  // The result is the source's voxel count, 4 * 3 * 2 = 24. Unlike the copy constructor, this call
  // also takes the gain, the peak records and the per-slice arrays.
  EXPECT_EQ(24, oSmall.nCopyFrom(oSrc));
  EXPECT_FLOAT_EQ(7.0f, oSmall.m_fDetectorGain);
  EXPECT_EQ(1, oSmall.m_nPeakEnd);
  EXPECT_FLOAT_EQ(42.0f, oSmall.m_apfScratchFloat[0][1]);
  EXPECT_EQ(oSmall.m_pfData + 24, oSmall.m_apfScratchFloat[0]);
  for (int i = 0; i < 24; i++) oSmall.m_pfData[i] = 0.0f;
}

// anBounds holds the first column, row and image of the overlap and then the last ones, both ends
// inclusive. Without an overlap the bounds are not compared.
struct OverlapCase {
  int anOrig[3];
  int anExt[3];
  bool bOverlap;
  int anBounds[6];
};

TEST_F(ShoeboxStorage, IntersectAndMergeVoxels) {
  // Reference box: columns 10..14, rows 20..23, images 5..7.
  const OverlapCase aCases[] = {
      {{11, 21, 6}, {2, 2, 1}, true, {11, 21, 6, 12, 22, 6}},   // enclosed
      {{14, 23, 7}, {3, 3, 3}, true, {14, 23, 7, 14, 23, 7}},   // shared corner
      {{8, 18, 4}, {20, 20, 20}, true, {10, 20, 5, 14, 23, 7}}, // encloses
      {{15, 20, 5}, {2, 2, 2}, false, {0}},                     // next column
      {{10, 20, 8}, {5, 4, 3}, false, {0}},                     // next image
  };
  for (const OverlapCase& c : aCases) {
    C3Ddata oA(5, 4, 3, 10, 20, 5, e3Ddata_float);
    C3Ddata oB(c.anExt[0], c.anExt[1], c.anExt[2], c.anOrig[0], c.anOrig[1], c.anOrig[2],
               e3Ddata_float);
    int anB[6] = {0, 0, 0, 0, 0, 0};
    EXPECT_EQ(c.bOverlap, oA.bIntersect(oB, anB));
    EXPECT_EQ(c.bOverlap, oB.bIntersect(oA, nullptr));
    if (!c.bOverlap) continue;
    for (int i = 0; i < 6; i++) EXPECT_EQ(c.anBounds[i], anB[i]) << i;
    oA.vZero();
    for (long i = 0; i < oB.nVoxels(); i++) oB.m_pfData[i] = 1.0f + i;
    oA += oB;
    // The overlap's first voxel carries the other box's value there.
    long lFromB = (anB[0] - c.anOrig[0]) +
                  c.anExt[0] * ((anB[1] - c.anOrig[1]) + c.anExt[1] * (anB[2] - c.anOrig[2]));
    // Both indices run columns first, then rows, then images. In the enclosing case the overlap
    // starts at (10, 20, 5), which is 2 + 20 * (2 + 20 * 1) = 442 in oB and 0 in oA, so oA's first
    // voxel must be 443.
    long lInA = (anB[0] - 10) + 5 * ((anB[1] - 20) + 4 * (anB[2] - 5));
    EXPECT_FLOAT_EQ(1.0f + lFromB, oA.m_pfData[lInA]);
    // The fill count is one more than the highest merged slice. The enclosed case ends at image 6
    // and gives 6 - 5 + 1 = 2, although slice 0 received nothing.
    EXPECT_EQ(anB[5] - 5 + 1, oA.m_nFilled[2]);
  }
  // Types differ: nothing copied.
  C3Ddata oF(2, 2, 1, 0, 0, 0, e3Ddata_float);
  C3Ddata oU(2, 2, 1, 0, 0, 0, e3Ddata_ushort);
  oF.vZero();
  oU.m_puiData[0] = 9;
  oF += oU;
  EXPECT_EQ(0.0f, oF.m_pfData[0]);
  EXPECT_EQ(0, oF.m_nFilled[0]);
}

TEST_F(ShoeboxStorage, MaximumZerosAndLowValues) {
  C3Ddata oBox(3, 2, 2, 0, 0, 0, e3Ddata_float);
  const float afValues[12] = {9, 1, 0, -2, 0, 5, 9, 0, 3, -1, 2, 9};
  for (int i = 0; i < 12; i++) oBox.m_pfData[i] = afValues[i];
  int nX = -1, nY = -1, nZ = -1;
  float fMax = 0;
  EXPECT_EQ(0, oBox.nCalcGetMax(&nX, &nY, &nZ, &fMax));
  EXPECT_EQ(0, nX + nY + nZ);  // first voxel, first of the equal maxima
  EXPECT_FLOAT_EQ(9.0f, fMax);
  oBox.m_pfData[10] = 11.0f;
  EXPECT_EQ(0, oBox.nCalcGetMax(&nX, &nY, &nZ, &fMax));
  EXPECT_EQ(1, nX);
  EXPECT_EQ(1, nY);
  EXPECT_EQ(1, nZ);
  long lZeros = -1;
  EXPECT_EQ(0, oBox.nCountZeros(&lZeros));
  EXPECT_EQ(3, lZeros);
  // The limit is inclusive: 0, -2, 0, 0 and -1 make five. The -1 is counted although its value
  // does not change.
  EXPECT_EQ(5, oBox.nResetLowValues(0.0f, -1.0f));
  EXPECT_FLOAT_EQ(-1.0f, oBox.m_pfData[2]);
  EXPECT_FLOAT_EQ(-1.0f, oBox.m_pfData[3]);
  C3Ddata oInt(2, 1, 1, 0, 0, 0, e3Ddata_int);
  oInt.m_pnData[0] = 0;
  oInt.m_pnData[1] = 7;
  // nCalcGetMax refuses an int box with -2 instead of converting it, while nCountZeros below turns
  // the same box into floats in place.
  EXPECT_EQ(-2, oInt.nCalcGetMax(&nX, &nY, &nZ, &fMax));
  // A 16-bit box without an image cannot be converted; counting reports it.
  C3Ddata oU(2, 1, 1, 0, 0, 0, e3Ddata_ushort);
  testing::internal::CaptureStdout();
  EXPECT_EQ(4, oU.nCountZeros(&lZeros));
  EXPECT_EQ(0, oInt.nCountZeros(&lZeros));
  std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, sOut.find("WARNING: converting to float in C3Ddata::nCountZeros()!\n"));
  EXPECT_EQ(1, lZeros);
  EXPECT_EQ(e3Ddata_float, oInt.m_eType);
  // Doubles are counted and reset in their own type.
  C3Ddata oD(2, 1, 1, 0, 0, 0, e3Ddata_double);
  oD.m_pflData[0] = 0.0;
  oD.m_pflData[1] = 4.0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, oD.nCountZeros(&lZeros));
  EXPECT_EQ(1, oD.nResetLowValues(1.0f, 3.0f));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(1, lZeros);
  EXPECT_DOUBLE_EQ(3.0, oD.m_pflData[0]);
  C3Ddata oEmpty;
  EXPECT_EQ(-1, oEmpty.nCalcGetMax(&nX, &nY, &nZ, &fMax));
}

struct OptionCase {
  const char* pcValue;
  int nExpected;
  const char* pcPrinted;
};

TEST_F(ShoeboxStorage, SpecialOptionsReadOnce) {
  const OptionCase aCases[] = {
      {nullptr, 5, ""},
      {"", 5, ""},
      {"9", 9, "SPECIAL OPTIONS: 9\n"},
      {"x1", 11, "Could not read bitmask in POMRIX_C3DDATA_SPECIAL"},
  };
  // The option is static and outlives this test, so it is put back at the end. The loop uses
  // EXPECT, not ASSERT, so a mismatch does not skip that.
  const int nSaved = C3Ddata::ms_nSpecialOptions;
  for (const OptionCase& c : aCases) {
    ScopedEnv oEnv("POMRIX_C3DDATA_SPECIAL", c.pcValue);
    // Setting -1 makes the next constructor read the variable again. The second box then finds a
    // value, which is why the message is expected once.
    C3Ddata::ms_nSpecialOptions = -1;
    testing::internal::CaptureStdout();
    C3Ddata oBox;
    C3Ddata oSecond;
    EXPECT_EQ(c.pcPrinted, testing::internal::GetCapturedStdout());
    EXPECT_EQ(c.nExpected, C3Ddata::ms_nSpecialOptions);
  }
  C3Ddata::ms_nSpecialOptions = nSaved;
}

TEST_F(ShoeboxStorage, ScratchSharedAndReleasedWithLastBox) {
  {
    C3Ddata oBig(6, 5, 4, 0, 0, 0, e3Ddata_float);
    EXPECT_GE(C3Ddata::ms_nAllocSmooth, (30 + 19) * 4);
    EXPECT_GE(C3Ddata::ms_nAllocScratchInt, 30);
    int* pnMask = C3Ddata::ms_pnMask;
    C3Ddata oSmall(2, 2, 1, 0, 0, 0, e3Ddata_float);
    EXPECT_EQ(pnMask, C3Ddata::ms_pnMask);  // grow-only, shared
  }
  // The shared buffers go when the object count reaches 0. This needs no other box alive in the
  // process, so a static C3Ddata in these tests would break it.
  EXPECT_EQ(0, C3Ddata::ms_nNumObjects);
  EXPECT_EQ(nullptr, C3Ddata::ms_pnMask);
  EXPECT_EQ(0, C3Ddata::ms_nAllocSmooth);
}

TEST_F(ShoeboxStorage, WriteAsMosaicImage) {
  TempDir oDir;
  C3Ddata oBox(2, 2, 2, 4, 5, 6, e3Ddata_float);
  // Voxels hold their own index, so the last one, (1, 1, 1), is 7. With slice 1 placed after slice
  // 0 it reads back at column 1, row 2 + 1 = 3.
  for (int i = 0; i < 8; i++) oBox.m_pfData[i] = static_cast<float>(i);
  std::string sName = oDir.file("box.img");
  EXPECT_EQ(0, oBox.nWrite(Cstring(sName.c_str()), 1, nullptr));
  Cimage oRead((Cstring(sName.c_str())));
  EXPECT_TRUE(oRead.bIsAvailable());
  Cstring sValue;
  EXPECT_EQ(0, oRead.m_oHeader.nGetValue("SHOEBOX_ORIG", &sValue));
  EXPECT_STREQ("4 5 6", sValue.string());
  // Two slices stack into one column of tiles.
  EXPECT_FLOAT_EQ(7.0f, (oRead.*oRead.prfGetPixel)(1, 3));
}

}  // namespace
