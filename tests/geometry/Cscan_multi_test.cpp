// Operations over several images of a scan: overlay, underlay, tile and
// average with standard deviation, with progress cancelling and missing
// images.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Cimage.h"
#include "Cscan.h"
#include "test_support.h"

using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;

namespace {

// Writes small numbered images into a temporary directory and gives each test fresh scans over
// them. The operations move a scan's current number, so most checks start from a new scan.
class ScanMultiTest : public ::testing::Test {
 protected:
  // Guards the image and tiling keywords with null values, so that the environment does not alter
  // how the small test images are written and read.
  ScanMultiTest() {
    for (const char* pc : {"SIZE1", "SIZE2", "Data_type", "TYPE", "DIM", "COMPRESSION",
                           "BYTE_ORDER", "SATURATED_VALUE", "POMRIX_IMAGE_APPLYMASK",
                           "POMRIX_OVERWRITE", "HEADER_BYTES", "FILENAME", "COMMENT",
                           "VIZIZEVOR_TILE"})
      m_vecEnv.emplace_back(new ScopedEnv(pc, nullptr));
  }
  // Writes image n of the scan with the given pixels (row by row).
  void Write(int n, int nDim0, int nDim1, eImage_data_types eType,
             const std::vector<float>& vecValues) {
    Cimage oImage(nDim0, nDim1, eType, Cstring("mem"));
    // Index i becomes column i % nDim0 and row i / nDim0: with a width of 4, i = 6 is pixel (2,
    // 1). The setter is reached through a member pointer held by the image, so one loop serves
    // both pixel types.
    for (size_t i = 0; i < vecValues.size(); i++)
      (oImage.*oImage.prnSetPixel)(static_cast<int>(i) % nDim0, static_cast<int>(i) / nDim0,
                                   vecValues[i]);
    char ac[32];
    // Three padded digits match the three question marks in NewScan, so image 1 is t_001.img.
    snprintf(ac, sizeof ac, "t_%03d.img", n);
    // ASSERT macros return without a value, which is why Write returns void.
    ASSERT_EQ(0, oImage.nWrite(Cstring(m_oDir.file(ac).c_str())));
  }
  // The caller owns the scan. It starts at image 1 with step 1.
  Cscan* NewScan() { return new Cscan(Cstring(m_oDir.file("t_???.img").c_str()), 1, 1); }
  // Reads in the order Write uses, so results compare directly with the vectors given there.
  std::vector<float> Pixels(Cimage& o) {
    std::vector<float> v;
    for (int y = 0; y < o.nGetDimension(1); y++)
      for (int x = 0; x < o.nGetDimension(0); x++) v.push_back((o.*o.prfGetPixel)(x, y));
    return v;
  }
  TempDir m_oDir;
  std::vector<std::unique_ptr<ScopedEnv>> m_vecEnv;
};

// The signature shared by the multi-image methods, which lets the tests loop over them.
typedef int (Cscan::*Operation)(Cimage*, int, Cscan::tProgressCallback, void*);

// Runs f and drops what it prints. Captures cannot be nested, so f must not start one itself.
template <class F>
int Quiet(F f) {
  testing::internal::CaptureStdout();
  int n = f();
  testing::internal::GetCapturedStdout();
  return n;
}

TEST_F(ScanMultiTest, OverlayAndUnderlay) {
  // Overlay keeps the larger pixel: 5 and 3 give 5, 0 and 7 give 7. Underlay keeps the smaller but
  // passes over zeros, from either image: 0 and 7 give 7, 6 and 0 give 6. A pixel stays 0 when
  // both are 0.
  const struct {
    Operation pOp;
    std::vector<float> a, b, result;
  } aCases[] = {
      {&Cscan::nOverlay, {5, 0}, {3, 7}, {5, 7}},
      {&Cscan::nUnderlay, {5, 0}, {3, 7}, {3, 7}},
      {&Cscan::nUnderlay, {0, 0}, {0, 4}, {0, 4}},
      {&Cscan::nUnderlay, {6, 2}, {0, 9}, {6, 2}},
  };
  for (eImage_data_types eType : {eImage_uI2, eImage_realIEEE}) {
    for (const auto& c : aCases) {
      Write(1, 2, 1, eType, c.a);
      Write(2, 2, 1, eType, c.b);
      std::unique_ptr<Cscan> po(NewScan());
      Cimage oImage;
      EXPECT_EQ(0, (po.get()->*c.pOp)(&oImage, 2, nullptr, nullptr));
      EXPECT_EQ(c.result, Pixels(oImage)) << eType;
      EXPECT_EQ(2, po->nGetSeqNum());  // left where the loop ended
    }
  }
}

TEST_F(ScanMultiTest, TileLayouts) {
  // Image k (1-based) of 4 x 4 pixels holds 100 k + 4 y + x.
  auto write = [&](int nImages) {
    for (int k = 1; k <= nImages; k++) {
      std::vector<float> v;
      // The value names its origin: 210 is image 2 at column 2, row 2, since 200 + 4 * 2 + 2 =
      // 210.
      for (int i = 0; i < 16; i++) v.push_back(static_cast<float>(100 * k + i));
      Write(k, 4, 4, eImage_uI2, v);
    }
  };
  write(4);
  {  // 2 x 2 tiles of 2 x 2 pixels, step 2.
    std::unique_ptr<Cscan> po(NewScan());
    Cimage oImage;
    EXPECT_EQ(0, po->nTile(&oImage, 4, nullptr, nullptr));
    // Every second pixel in both directions is taken. The first output row is row 0 of images 1
    // and 2; the second starts with 108 = 100 + 4 * 2, which is row 2 of image 1.
    EXPECT_EQ((std::vector<float>{100, 102, 200, 202, 108, 110, 208, 210, 300, 302, 400, 402,
                                  308, 310, 408, 410}),
              Pixels(oImage));
    Cstring s;
    ASSERT_EQ(0, oImage.m_oHeader.nGetValue(Cstring("VIZIZEVOR_TILE"), &s));
    EXPECT_STREQ("2 2", s.string());
  }
  {  // 3 images: the fourth tile keeps the first image's pixels.
    std::unique_ptr<Cscan> po(NewScan());
    Cimage oImage;
    EXPECT_EQ(0, po->nTile(&oImage, 3, nullptr, nullptr));
    std::vector<float> v = Pixels(oImage);
    // Index 8 is pixel (0, 2), where the third tile begins; index 10 is (2, 2), the corner of the
    // fourth.
    EXPECT_EQ(300, v[8]);
    EXPECT_EQ(110, v[10]);  // first image's own (2, 2)
    EXPECT_EQ(115, v[15]);
  }
  {  // 2 images: one column, two rows, step 2; the right half samples
     // beyond the image (0 outside a plain image).
    std::unique_ptr<Cscan> po(NewScan());
    Cimage oImage;
    EXPECT_EQ(0, po->nTile(&oImage, 2, nullptr, nullptr));
    // With step 2 an output row samples columns 0, 2, 4 and 6; the last two lie outside the
    // 4-pixel image and give 0.
    EXPECT_EQ((std::vector<float>{100, 102, 0, 0, 108, 110, 0, 0, 200, 202, 0, 0, 208, 210, 0,
                                  0}),
              Pixels(oImage));
    Cstring s;
    oImage.m_oHeader.nGetValue(Cstring("VIZIZEVOR_TILE"), &s);
    // Rows come first in the keyword: two rows, one column.
    EXPECT_STREQ("2 1", s.string());
  }
  std::unique_ptr<Cscan> po(NewScan());
  Cimage oImage;
  EXPECT_EQ(1, po->nTile(&oImage, 0, nullptr, nullptr));
  EXPECT_FALSE(oImage.bIsAvailable());  // nothing read
}

TEST_F(ScanMultiTest, AverageAndStandardDeviation) {
  Write(1, 2, 1, eImage_uI2, {2, 10});
  Write(2, 2, 1, eImage_uI2, {4, 10});
  std::string sCwd = std::string(sGetCWD().string());
  // The deviation image is expected in the temporary directory, so the working directory is moved
  // there for the run. It belongs to the whole process and must be put back for later tests.
  ASSERT_EQ(0, chdir(m_oDir.path().c_str()));
  std::unique_ptr<Cscan> po(NewScan());
  Cimage oImage;
  int nStat = Quiet([&] { return po->nAvgSD(&oImage, 2, nullptr, nullptr); });
  EXPECT_EQ(0, nStat);
  EXPECT_EQ((std::vector<float>{3, 10}), Pixels(oImage));
  Cstring s;
  oImage.m_oHeader.nGetValue(Cstring("COMMENT"), &s);
  EXPECT_EQ("Average of 2 images with template: " + m_oDir.file("t_???.img") +
                ", start: 1 and incr: 1",
            std::string(s.string()));
  // Averaging leaves the scan at its first image, unlike overlay and underlay, which stay at the
  // last.
  EXPECT_EQ(1, po->nGetSeqNum());

  Cimage oSD(Cstring(m_oDir.file("t_001.imgsd").c_str()));
  ASSERT_EQ(0, chdir(sCwd.c_str()));
  ASSERT_TRUE(oSD.bIsAvailable());
  EXPECT_EQ(eImage_realIEEE, oSD.nGetDataType());
  // The divisor is n - 1: the squared deviations of 2 and 4 from 3 add up to 2, divided by 1. Two
  // equal pixels give exactly 0.
  EXPECT_NEAR(std::sqrt(2.0f), oSD.m_The_Data.pf[0], 1e-5);
  EXPECT_EQ(0.0f, oSD.m_The_Data.pf[1]);
  oSD.m_oHeader.nGetValue(Cstring("COMMENT"), &s);
  EXPECT_EQ("Standard deviation of 2 images with template: " + m_oDir.file("t_???.img") +
                ", start: 1 and incr: 1",
            std::string(s.string()));
  EXPECT_EQ(0, oSD.m_oHeader.nGetValue(Cstring("SCAN_TEMPLATE"), &s));
}

// Counts its calls through pObj and, at image 2, changes the number it was handed, which the
// operation takes as the request to stop.
void CancelAtTwo(void* pObj, int* pn) {
  ++*static_cast<int*>(pObj);
  if (*pn == 2) *pn = 99;
}

TEST_F(ScanMultiTest, CancellingAndMissingImages) {
  for (int k = 1; k <= 5; k++)
    if (k != 3) Write(k, 2, 1, eImage_uI2, {static_cast<float>(k), 0});
  for (Operation pOp : {&Cscan::nOverlay, &Cscan::nUnderlay, &Cscan::nTile}) {
    std::unique_ptr<Cscan> po(NewScan());
    Cimage oImage;
    int nCalls = 0;
    // Cancelling gives -1, and the count of 2 shows that no call follows the one that cancelled.
    EXPECT_EQ(-1, (po.get()->*pOp)(&oImage, 5, &CancelAtTwo, &nCalls));
    EXPECT_EQ(2, nCalls);
    // With image 3 absent the result is the number of images used, 2. The tiling keyword must then
    // be missing, and the next call on the same scan succeeds because it starts again from the
    // first image.
    EXPECT_EQ(2, Quiet([&] { return (po.get()->*pOp)(&oImage, 5, nullptr, nullptr); }));
    EXPECT_FALSE(oImage.m_oHeader.bKeywordExists(Cstring("VIZIZEVOR_TILE")));
    EXPECT_EQ(0, (po.get()->*pOp)(&oImage, 2, nullptr, nullptr));
  }
  std::string sCwd = std::string(sGetCWD().string());
  ASSERT_EQ(0, chdir(m_oDir.path().c_str()));
  std::unique_ptr<Cscan> po(NewScan());
  Cimage oImage;
  EXPECT_EQ(2, Quiet([&] { return po->nAvgSD(&oImage, 5, nullptr, nullptr); }));
  EXPECT_EQ(1.0f, (oImage.*oImage.prfGetPixel)(0, 0));  // 1.5 stored as 16-bit
  Cimage oSD(Cstring(m_oDir.file("t_001.imgsd").c_str()));
  ASSERT_TRUE(oSD.bIsAvailable());
  // Images 1 and 2 have the mean 1.5, so the deviation is sqrt((0.25 + 0.25) / 1). It comes from
  // the exact mean, not from the stored 1.
  EXPECT_NEAR(std::sqrt(0.5f), oSD.m_The_Data.pf[0], 1e-5);
  ASSERT_EQ(0, chdir(sCwd.c_str()));

  // A missing first image.
  Cscan oMissing(Cstring(m_oDir.file("u_???.img").c_str()), 1, 1);
  // With no first image there is nothing to count, and all four operations return 1.
  for (Operation pOp : {&Cscan::nOverlay, &Cscan::nUnderlay, &Cscan::nTile, &Cscan::nAvgSD})
    EXPECT_EQ(1, Quiet([&] { return (oMissing.*pOp)(&oImage, 3, nullptr, nullptr); }));
}

// A scan whose numbers reach the end of the int range stops there, as at a
// missing image: the last image is not read again.
TEST_F(ScanMultiTest, ScanEndsAtTheEndOfTheIntRange) {
  // The two highest int values; n % 7 gives them the pixels 0 and 1.
  for (int n : {2147483646, 2147483647}) {
    Cimage oImage(2, 1, eImage_uI2, Cstring("mem"));
    (oImage.*oImage.prnSetPixel)(0, 0, static_cast<float>(n % 7));
    const std::string sName = m_oDir.file("t_" + std::to_string(n) + ".img");
    ASSERT_EQ(0, oImage.nWrite(Cstring(sName.c_str())));
  }
  for (Operation pOp : {&Cscan::nOverlay, &Cscan::nUnderlay, &Cscan::nTile}) {
    // Ten placeholders, because both numbers have ten digits.
    Cscan oScan(Cstring(m_oDir.file("t_??????????.img").c_str()), 2147483646, 1);
    Cimage oImage;
    // Five images are asked for, but two exist before the numbers run out. The scan must rest on
    // 2147483647 and not wrap to a negative number.
    EXPECT_EQ(2, Quiet([&] { return (oScan.*pOp)(&oImage, 5, nullptr, nullptr); }));
    EXPECT_EQ(2147483647, oScan.nGetSeqNum());
  }
}

}  // namespace
