// Per-slice profile fitting: image batches and their meshes, profiles fed
// by the shoebox analysis, fitting of weak slices, peak bitmaps and the scan
// bitmap file.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "C3Ddata.h"
#include "CScanBitmap.h"
#include "Cimage_header.h"
#include "CinterpMesh.h"
#include "Cprofit2D.h"
#include "Cprofit2DPerSlice.h"
#include "Crefln.h"
#include "test_support.h"

using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;

namespace {

// A float box of flat background 20 with a Gaussian spot at (cx, cy, cz) in
// box coordinates.
void FillSpot(C3Ddata& oBox, double dCx, double dCy, double dCz, double dTotal) {
  const int n0 = oBox.m_nExt[0], n1 = oBox.m_nExt[1], n2 = oBox.m_nExt[2];
  const double dSxy = 1.5, dSz = 0.7;
  const double dNorm = dTotal / (2 * M_PI * dSxy * dSxy * std::sqrt(2 * M_PI) * dSz);
  for (int z = 0; z < n2; z++)
    for (int y = 0; y < n1; y++)
      for (int x = 0; x < n0; x++) {
        double dx = x + 0.5 - dCx, dy = y + 0.5 - dCy, dz = z + 0.5 - dCz;
        oBox.m_pfData[x + n0 * (y + n1 * z)] = static_cast<float>(
            20.0 + dNorm * std::exp(-(dx * dx + dy * dy) / (2 * dSxy * dSxy) - dz * dz / (2 * dSz * dSz)));
      }
}

class PerSlice : public ::testing::Test {
 protected:
  void SetUp() override {
    m_nSaved = C3Ddata::ms_nSpecialOptions;
    C3Ddata::ms_nSpecialOptions = 5;
    m_oProfit.m_nDim0 = 200;
    m_oProfit.m_nDim1 = 200;
  }
  void TearDown() override {
    C3Ddata::m_poProfit = nullptr;
    C3Ddata::ms_nSpecialOptions = m_nSaved;
  }
  int m_nSaved = 0;
  Cprofit2DPerSlice m_oProfit;
};

TEST_F(PerSlice, BatchesOfImagesAndTheirMeshes) {
  m_oProfit.m_nMaxProfilesLevel = 2;  // small meshes
  struct {
    int nMode, nImage, nExpected;
  } aSteps[] = {
      {0, 100, 0}, {1, 100, -1}, {0, 104, 0}, {1, 104, -1},
      {0, 107, 1}, {1, 107, 0},  {0, 112, 2}, {1, 112, 1},
      {2, 112, -1}, {0, -5, -1},
  };
  for (const auto& s : aSteps)
    EXPECT_EQ(s.nExpected, m_oProfit.nDetermineMesh(s.nMode, s.nImage))
        << s.nMode << " " << s.nImage;
  ASSERT_EQ(3, m_oProfit.m_anImageStart.size());
  EXPECT_EQ(105, m_oProfit.m_anImageStart[1]);
  EXPECT_EQ(110, m_oProfit.m_anImageStart[2]);
  EXPECT_EQ(119, m_oProfit.m_anImageEnd[2]);
  CinterpMesh* poMesh = m_oProfit.m_apoProfiles[0];
  ASSERT_NE(nullptr, poMesh);
  EXPECT_EQ(2 * 30 * 30 + 1, poMesh->m_nWidth);
  EXPECT_EQ(10, poMesh->m_nMinimumToInterp);
  // Image 130 (index 6): batches 0 to 3 are released; image 101 then falls
  // to batch 4, the first still kept.
  EXPECT_EQ(6, m_oProfit.nDetermineMesh(0, 130));
  for (int k = 0; k < 4; k++) EXPECT_EQ(nullptr, m_oProfit.m_apoProfiles[k]) << k;
  EXPECT_NE(nullptr, m_oProfit.m_apoProfiles[4]);
  EXPECT_EQ(4, m_oProfit.nDetermineMesh(0, 101));
  // A jump far ahead builds no mesh for the batches it passes and releases
  // the meshes left behind; an old image then answers with the first batch
  // still kept, never a stale one.
  const int nJump = m_oProfit.nDetermineMesh(0, 5000);
  EXPECT_EQ((5000 - 100) / 5, nJump);
  int nMeshes = 0;
  for (int k = 0; k < m_oProfit.m_apoProfiles.size(); k++) {
    nMeshes += m_oProfit.m_apoProfiles[k] != nullptr;
    EXPECT_EQ(k > nJump - 3, m_oProfit.m_apoProfiles[k] != nullptr) << k;
  }
  EXPECT_EQ(3, nMeshes);
  EXPECT_EQ(nJump - 2, m_oProfit.nDetermineMesh(0, 101));
  EXPECT_EQ(nJump - 2, m_oProfit.nDetermineMesh(0, 140));
  // The current image stands in for -1 and widens the image range.
  m_oProfit.vSetCurrentImage(5003);
  EXPECT_GE(m_oProfit.nDetermineMesh(0, -1), 0);
  EXPECT_EQ(5003, m_oProfit.m_nMinImage);
  EXPECT_EQ(5003, m_oProfit.m_nMaxImage);
}

TEST_F(PerSlice, StrongReflectionsFeedProfilesThatFitWeakSlices) {
  C3Ddata::m_poProfit = &m_oProfit;
  m_oProfit.m_nMaxProfilesLevel = 2;
  // Twelve strong clean reflections on images around 40.
  int nAdded = 0;
  for (int n = 0; n < 12; n++) {
    C3Ddata oBox(21, 21, 5, 60 + 3 * n, 70 + 2 * n, 0, e3Ddata_float);
    FillSpot(oBox, 10.4 + 0.05 * n, 10.6 - 0.03 * n, 2.5, 30000.0);
    m_oProfit.vSetCurrentImage(40);
    float afGuess[3] = {60 + 3 * n + 10.5f, 70 + 2 * n + 10.5f, 2.5f};
    EXPECT_EQ(0, oBox.nCalcMask(afGuess, 2.0f));
    nAdded++;
    EXPECT_EQ(0, m_oProfit.nAddBitmap(oBox));
  }
  ASSERT_GT(m_oProfit.m_apoProfiles.size(), 0);
  EXPECT_EQ(nAdded, m_oProfit.m_apoProfiles[0]->m_nNumContrib);
  EXPECT_EQ(12, m_oProfit.m_anBitmapOffset.size());

  // A weaker reflection of the same shape is profile-fitted slice by slice.
  C3Ddata oWeak(21, 21, 5, 80, 80, 0, e3Ddata_float);
  FillSpot(oWeak, 10.5, 10.5, 2.5, 3000.0);
  oWeak.m_bProfileFitWeak = true;
  oWeak.m_fMinProfitPeakIntensity = 1e9;  // not added itself
  float afGuess[3] = {80 + 10.5f, 80 + 10.5f, 2.5f};
  EXPECT_EQ(0, oWeak.nCalcMask(afGuess, 2.0f));
  EXPECT_EQ(nAdded, m_oProfit.m_apoProfiles[0]->m_nNumContrib);
  const int z = oWeak.m_nCentroid;
  float fFitI = oWeak.m_apfScratchFloat[2][z], fFitSig = oWeak.m_apfScratchFloat[3][z];
  float fOwnI = oWeak.m_apfScratchFloat[0][z];
  EXPECT_GT(fFitSig, 0.0f);
  // The model scaled onto the slice: on a noiseless spot it agrees with the
  // slice's own sum, wherever the spot sits within its pixel.
  EXPECT_NEAR(fOwnI, fFitI, 0.02 * fOwnI);
  const double aadOffsets[][2] = {{10.35, 10.65}, {10.65, 10.4}};
  for (const double* pd : aadOffsets) {
    C3Ddata oOther(21, 21, 5, 80, 80, 0, e3Ddata_float);
    FillSpot(oOther, pd[0], pd[1], 2.5, 3000.0);
    oOther.m_bProfileFitWeak = true;
    oOther.m_fMinProfitPeakIntensity = 1e9;
    ASSERT_EQ(0, oOther.nCalcMask(afGuess, 2.0f));
    const int zo = oOther.m_nCentroid;
    EXPECT_NEAR(oOther.m_apfScratchFloat[0][zo], oOther.m_apfScratchFloat[2][zo],
                0.02 * oOther.m_apfScratchFloat[0][zo])
        << pd[0] << " " << pd[1];
  }
  oWeak.nCalcMask(afGuess, 2.0f);  // the shared mask is that of oWeak again
  double adCent[2] = {oWeak.m_a3fCentroid[0], oWeak.m_a3fCentroid[1]};
  float fI = 0, fSig = 0;
  EXPECT_EQ(0, m_oProfit.nFit(z, oWeak, adCent, fI, fSig));
  EXPECT_FLOAT_EQ(fFitI, fI);

  // No batch for the image: nothing to fit with.
  Cprofit2DPerSlice oEmpty;
  oEmpty.m_nDim0 = oEmpty.m_nDim1 = 200;
  EXPECT_EQ(1, oEmpty.nFit(z, oWeak, adCent, fI, fSig));
  // A reflection without a strong slice is not added.
  C3Ddata oFaint(21, 21, 5, 80, 80, 0, e3Ddata_float);
  FillSpot(oFaint, 10.5, 10.5, 2.5, 10.0);
  EXPECT_EQ(1, m_oProfit.nAdd(0, 4, oFaint));
  EXPECT_EQ(1, m_oProfit.nAdd(3, 2, oWeak));
}

// Noise-free weak spots of several widths over seven slices, on a background
// of 50, fitted with profiles learnt from strong spots of the same shape and
// the same place within their pixel. Every peak slice is fitted; a fitted
// slice is never below the plain sum over its ellipse and never above the
// spot's counts on the slice: the fit takes nothing from a wide spot (and
// recovers a little of what a slice's ellipse leaves out, where the
// profile's ellipses are the wider ones).
TEST_F(PerSlice, WideWeakSpotsLoseNothingToTheFit) {
  struct {
    double dSxy, dSz;
  } aCases[] = {{0.8, 0.8}, {1.2, 1.3}, {1.5, 1.2}, {1.5, 1.5}};
  const double dCx = 10.8, dCy = 10.65;
  // Fills the box; returns the spot's counts on each slice.
  auto vFill = [&](C3Ddata& oBox, double dSxy, double dSz, double dTotal, double* pdSlices) {
    const double dNorm = dTotal / (2 * M_PI * dSxy * dSxy * std::sqrt(2 * M_PI) * dSz);
    for (int z = 0; z < 7; z++) {
      pdSlices[z] = 0.0;
      for (int y = 0; y < 21; y++)
        for (int x = 0; x < 21; x++) {
          double dx = x + 0.5 - dCx, dy = y + 0.5 - dCy, dz = z + 0.5 - 3.5;
          double dSpot = dNorm * std::exp(-(dx * dx + dy * dy) / (2 * dSxy * dSxy) -
                                          dz * dz / (2 * dSz * dSz));
          oBox.m_pfData[x + 21 * (y + 21 * z)] = static_cast<float>(50.0 + dSpot);
          pdSlices[z] += dSpot;
        }
    }
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(testing::Message() << c.dSxy << " px, " << c.dSz << " images");
    Cprofit2DPerSlice oProfit;
    oProfit.m_nDim0 = oProfit.m_nDim1 = 200;
    oProfit.m_nMaxProfilesLevel = 2;
    oProfit.vSetCurrentImage(40);
    C3Ddata::m_poProfit = &oProfit;
    double adSlices[7];
    for (int n = 0; n < 12; n++) {
      C3Ddata oStrong(21, 21, 7, 60 + 3 * n, 70 + 2 * n, 0, e3Ddata_float);
      vFill(oStrong, c.dSxy, c.dSz, 100000.0, adSlices);
      float afGuess[3] = {60 + 3 * n + 10.5f, 70 + 2 * n + 10.5f, 3.5f};
      ASSERT_EQ(0, oStrong.nCalcMask(afGuess, 4.0f));
    }
    ASSERT_EQ(12, oProfit.m_apoProfiles[0]->m_nNumContrib);
    float afTotal[2];
    for (bool bFit : {false, true}) {
      C3Ddata oWeak(21, 21, 7, 80, 80, 0, e3Ddata_float);
      vFill(oWeak, c.dSxy, c.dSz, 1000.0, adSlices);
      oWeak.m_bProfileFitWeak = bFit;
      oWeak.m_fMinProfitPeakIntensity = 1e9;
      float afGuess[3] = {80 + 10.5f, 80 + 10.5f, 3.5f};
      ASSERT_EQ(0, oWeak.nCalcMask(afGuess, 4.0f) & ~(1 << Crefln::ms_nErrorTooFewPix));
      ASSERT_GE(oWeak.m_nPeakEnd - oWeak.m_nPeakStart, 2);
      afTotal[bFit] = oWeak.m_fPeakIntensity;
      if (!bFit) continue;
      double dTrue = 0.0;
      for (int z = oWeak.m_nPeakStart; z <= oWeak.m_nPeakEnd; z++) {
        const float fOwn = oWeak.m_apfScratchFloat[0][z], fFit = oWeak.m_apfScratchFloat[2][z];
        EXPECT_GT(oWeak.m_apfScratchFloat[3][z], 0.0f) << z;  // fitted
        EXPECT_GT(fFit, 0.99 * fOwn - 0.3) << z;
        EXPECT_LT(fFit, 1.01 * adSlices[z] + 0.3) << z;
        dTrue += adSlices[z];
      }
      EXPECT_LT(afTotal[1], dTrue);
    }
    EXPECT_GT(afTotal[1], 0.995 * afTotal[0]);
    C3Ddata::m_poProfit = nullptr;
  }
}

TEST_F(PerSlice, PeakBitmapsAndScanBitmapFile) {
  m_oProfit.m_nDim0 = 40;
  m_oProfit.m_nDim1 = 30;
  EXPECT_EQ(0, m_oProfit.nAllocBitmaps(10));
  EXPECT_EQ(100000, m_oProfit.m_nBitmapAlloc);
  // Two reflections on images 7 and 8; the second overlaps part of the first.
  C3Ddata oBox(21, 21, 5, 5, 4, 0, e3Ddata_float);
  FillSpot(oBox, 10.5, 10.5, 2.5, 30000.0);
  float afGuess[3] = {5 + 10.5f, 4 + 10.5f, 2.5f};
  ASSERT_EQ(0, oBox.nCalcMask(afGuess, 2.0f));
  m_oProfit.vSetCurrentImage(5);
  EXPECT_EQ(0, m_oProfit.nAddBitmap(oBox));
  const int nX0 = m_oProfit.m_a3nOrigOffset[0][0], nY0 = m_oProfit.m_a3nOrigOffset[1][0];
  const int nZ0 = m_oProfit.m_a3nOrigOffset[2][0];
  int anExt[3] = {m_oProfit.m_a3nExt[0][0], m_oProfit.m_a3nExt[1][0], m_oProfit.m_a3nExt[2][0]};
  EXPECT_EQ(5 + oBox.m_nPeakStart, nZ0);
  EXPECT_EQ(oBox.m_nPeakEnd - oBox.m_nPeakStart + 1, anExt[2]);
  EXPECT_EQ(5 + oBox.m_a2x2nEllipsoidRange[0][0], nX0);
  // The bits follow the ellipse mask of the shoebox.
  int nCentre[3] = {15 - nX0, 14 - nY0, 2 + 5 - nZ0};
  EXPECT_EQ(1, m_oProfit.nGetBitmapPixel(0, nCentre, anExt));
  int nCorner[3] = {0, 0, 0};
  EXPECT_EQ(0, m_oProfit.nGetBitmapPixel(0, nCorner, anExt));
  int nOutside[3] = {anExt[0], 0, 0};
  EXPECT_EQ(0, m_oProfit.nGetBitmapPixel(0, nOutside, anExt));
  // The same analysed shoebox recorded again one image later and two
  // columns over: its pixels that meet the first one's become 7.
  oBox.m_nOrigOffset[0] += 2;
  m_oProfit.vSetCurrentImage(6);
  EXPECT_EQ(0, m_oProfit.nAddBitmap(oBox));
  // The file covers every image of both peaks.
  EXPECT_EQ(5 + oBox.m_nPeakStart, m_oProfit.m_nMinImage);
  EXPECT_EQ(6 + oBox.m_nPeakEnd, m_oProfit.m_nMaxImage);

  TempDir oDir;
  ScopedEnv oOverwrite("POMRIX_OVERWRITE", nullptr);
  ScopedEnv oBitmapEnv("BITMAP_IMAGE_FILE", nullptr);
  Cstring sName(oDir.file("scan.bitmap").c_str());
  Cimage_header oHeader;
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, m_oProfit.nWriteScanBitmap(sName, &oHeader));
  EXPECT_EQ("Writing scan bitmap.\nFinished writing scan bitmap.\n",
            testing::internal::GetCapturedStdout());
  Cstring sStored;
  EXPECT_EQ(0, oHeader.nGetValue(Cstring("BITMAP_IMAGE_FILE"), &sStored));
  EXPECT_STREQ(sName.string(), sStored.string());

  CScanBitmap oRead;
  ASSERT_EQ(0, oRead.nOpenInput(sName));
  const int nCentreImage = 5 + 2;  // the centroid slice of the first reflection
  ASSERT_EQ(0, oRead.nReadBitmapForScan(nCentreImage));
  EXPECT_EQ(7, oRead.nGetLocalBitmap(15, 14));  // in both ellipses
  EXPECT_EQ(0, oRead.nGetLocalBitmap(0, 0));
  ASSERT_EQ(0, oRead.nReadBitmapForScan(5 + oBox.m_nPeakStart));
  EXPECT_EQ(1, oRead.nGetLocalBitmap(15, 14));  // first reflection alone
  ASSERT_EQ(0, oRead.nReadBitmapForScan(6 + oBox.m_nPeakEnd));
  EXPECT_EQ(1, oRead.nGetLocalBitmap(17, 14));  // second reflection alone: code 1
  EXPECT_EQ(5 + oBox.m_nPeakStart, oRead.m_a2nScanRange[0]);
  EXPECT_EQ(6 + oBox.m_nPeakEnd, oRead.m_a2nScanRange[1]);
  oRead.nCloseInput();

  // Nothing recorded: nothing written.
  Cprofit2DPerSlice oNone;
  Cstring sOther(oDir.file("none.bitmap").c_str());
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, oNone.nWriteScanBitmap(sOther, nullptr));
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(pomrix_test::FileExists(sOther.string()));
}

// A peak over several images, recorded from a shoebox whose first slice
// lies before it: the file holds every image of the peak, each with the
// labels of its slice of the peak.
TEST_F(PerSlice, ScanBitmapOfAMultiImagePeak) {
  m_oProfit.m_nDim0 = 40;
  m_oProfit.m_nDim1 = 30;
  C3Ddata oBox(21, 21, 9, 5, 4, 0, e3Ddata_float);
  FillSpot(oBox, 10.5, 10.5, 4.5, 60000.0);
  float afGuess[3] = {5 + 10.5f, 4 + 10.5f, 4.5f};
  ASSERT_EQ(0, oBox.nCalcMask(afGuess, 2.0f));
  ASSERT_GT(oBox.m_nPeakStart, 0);
  ASSERT_GE(oBox.m_nPeakEnd - oBox.m_nPeakStart, 2);
  m_oProfit.vSetCurrentImage(100);
  EXPECT_EQ(0, m_oProfit.nAddBitmap(oBox));
  EXPECT_EQ(100 + oBox.m_nPeakStart, m_oProfit.m_nMinImage);
  EXPECT_EQ(100 + oBox.m_nPeakEnd, m_oProfit.m_nMaxImage);

  TempDir oDir;
  ScopedEnv oOverwrite("POMRIX_OVERWRITE", nullptr);
  Cstring sName(oDir.file("peak.bitmap").c_str());
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, m_oProfit.nWriteScanBitmap(sName, nullptr));
  testing::internal::GetCapturedStdout();
  CScanBitmap oRead;
  ASSERT_EQ(0, oRead.nOpenInput(sName));
  EXPECT_EQ(100 + oBox.m_nPeakStart, oRead.m_a2nScanRange[0]);
  EXPECT_EQ(100 + oBox.m_nPeakEnd, oRead.m_a2nScanRange[1]);
  const int nX0 = m_oProfit.m_a3nOrigOffset[0][0], nY0 = m_oProfit.m_a3nOrigOffset[1][0];
  int anExt[3] = {m_oProfit.m_a3nExt[0][0], m_oProfit.m_a3nExt[1][0], m_oProfit.m_a3nExt[2][0]};
  for (int z = oBox.m_nPeakStart; z <= oBox.m_nPeakEnd; z++) {
    ASSERT_EQ(0, oRead.nReadBitmapForScan(100 + z)) << z;
    int nLabelled = 0, nWant = 0;
    for (int y = 0; y < anExt[1]; y++)
      for (int x = 0; x < anExt[0]; x++) {
        int anPix[3] = {x, y, z - oBox.m_nPeakStart};
        int nBit = m_oProfit.nGetBitmapPixel(0, anPix, anExt);
        nWant += nBit;
        int nValue = oRead.nGetLocalBitmap(nX0 + x, nY0 + y);
        EXPECT_EQ(nBit, nValue) << z << " " << x << " " << y;
        nLabelled += nValue != 0;
      }
    EXPECT_GT(nWant, 0) << z;
    EXPECT_EQ(nWant, nLabelled) << z;
  }
  oRead.nCloseInput();
}

}  // namespace
