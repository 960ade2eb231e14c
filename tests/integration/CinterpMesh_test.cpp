// Interpolation mesh: level tables, queries of known fields, level walk,
// rejection mode, domain bounds, image output and nFindMinimum.
#include "CinterpMesh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "Cimage.h"
#include "test_support.h"

namespace {

TEST(CinterpMesh, LevelTables) {
  CinterpMesh oMesh;
  const int anExpected[22] = {0,   1,   5,   14,   30,   55,   91,   140,  204,  285,  385,
                              506, 650, 819, 1015, 1240, 1496, 1785, 2109, 2470, 2870, 3311};
  for (int nL = 0; nL < 22; nL++) {
    EXPECT_EQ(CinterpMesh::ms_nLevelPointers[nL], anExpected[nL]) << nL;
    EXPECT_EQ(CinterpMesh::ms_nLevelGridStep[nL], nL + 1);
    EXPECT_DOUBLE_EQ(CinterpMesh::ms_fLevelGridStep[nL], 1.0 / (nL + 1));
  }
  oMesh.vInit(8, 1, 0, 1, 0, 1);
  EXPECT_EQ(oMesh.nNumCells(), 285);
  oMesh.vInit(25, 1, 0, 1, 0, 1);  // limited to level 20: levels 0..20 need 3311 cells
  EXPECT_EQ(oMesh.m_nMaxLevel, 20);
  EXPECT_EQ(oMesh.nNumCells(), 3311);
  double fItem = 5.0;
  EXPECT_EQ(oMesh.nAdd(1.0, 1.0, &fItem), 0);  // the far corner lands in the finest level's last cell
  double fOut = 0.0;
  EXPECT_EQ(oMesh.nGet(1.0, 1.0, &fOut), 20);
  EXPECT_DOUBLE_EQ(fOut, 5.0);
}

// A linear field sampled on a regular grid of points: the finest cell's
// answer is the field at the mean of the points in it.
TEST(CinterpMesh, AveragesKnownLinearField) {
  CinterpMesh oMesh;
  oMesh.vInit(3, 2, 0.0, 100.0, 0.0, 100.0);
  for (int j = 0; j < 100; j++) {
    for (int i = 0; i < 100; i++) {
      const double fX = i + 0.5, fY = j + 0.5;
      double a2fItem[2] = {2.0 * fX + 3.0 * fY, 1.0};
      ASSERT_EQ(oMesh.nAdd(fX, fY, a2fItem), 0);
    }
  }
  EXPECT_EQ(oMesh.m_nNumContrib, 10000);
  struct Case {
    double fX, fY;
    int nLevel;
    double fExpected;
  };
  const Case aCases[] = {
      {12.3, 60.1, 3, 2 * 12.5 + 3 * 62.5},  // cell [0,25) x [50,75)
      {99.9, 0.0, 3, 2 * 87.5 + 3 * 12.5},
      {50.0, 50.0, 3, 2 * 62.5 + 3 * 62.5},
  };
  for (const Case& c : aCases) {
    double a2fOut[2] = {-1, -1};
    EXPECT_EQ(oMesh.nGet(c.fX, c.fY, a2fOut), c.nLevel);
    EXPECT_NEAR(a2fOut[0], c.fExpected, 1e-9);
    EXPECT_DOUBLE_EQ(a2fOut[1], 1.0);
  }
  // Asking for level 0 gives the mean over the whole domain.
  double a2fOut[2];
  EXPECT_EQ(oMesh.nGet(12.3, 60.1, a2fOut, nullptr, 0), 0);
  EXPECT_NEAR(a2fOut[0], 2 * 50.0 + 3 * 50.0, 1e-9);
  EXPECT_EQ(oMesh.m_anInterpOffset.size(), 1);
}

TEST(CinterpMesh, LevelWalkAndMinimumContributors) {
  CinterpMesh oMesh;
  oMesh.vSetInterpConditions(2, 0.0);
  oMesh.vInit(2, 1, 0.0, 90.0, 0.0, 90.0);
  double f1 = 1.0, f2 = 3.0;
  oMesh.nAdd(10, 10, &f1);
  oMesh.nAdd(40, 40, &f2);  // same level-1 cell, another level-2 cell
  double fOut = -1;
  EXPECT_EQ(oMesh.nGet(10, 10, &fOut, nullptr, 2), -1);
  EXPECT_EQ(fOut, 0.0);
  EXPECT_EQ(oMesh.nGet(10, 10, &fOut, nullptr, -1), 1);
  EXPECT_DOUBLE_EQ(fOut, 2.0);
  EXPECT_EQ(oMesh.m_anInterpCounts.size(), 2);
  EXPECT_EQ(oMesh.m_anInterpCounts[1], 2);

  // Three contributors needed, two in the mesh: no answer anywhere.
  CinterpMesh oMesh3;
  oMesh3.vSetInterpConditions(3, 0.0);
  oMesh3.vInit(4, 1, 0.0, 90.0, 0.0, 90.0);
  oMesh3.nAdd(10, 10, &f1);
  oMesh3.nAdd(80, 80, &f2);
  for (double fX : {0.0, 10.0, 45.0, 90.0}) EXPECT_EQ(oMesh3.nGet(fX, fX, &fOut), -1);

  // Level 0 only: every point answers from the one cell.
  CinterpMesh oMesh0;
  oMesh0.vInit(0, 1, -5.0, 5.0, 0.0, 1.0);
  oMesh0.nAdd(-5.0, 0.0, &f1);
  oMesh0.nAdd(5.0, 1.0, &f2);
  for (double fX : {-5.0, 0.0, 5.0}) {
    EXPECT_EQ(oMesh0.nGet(fX, 0.5, &fOut), 0);
    EXPECT_DOUBLE_EQ(fOut, 2.0);
  }
  // vClear starts again with the same geometry.
  oMesh0.vClear();
  EXPECT_EQ(oMesh0.nGet(0.0, 0.5, &fOut), -1);
}

TEST(CinterpMesh, DomainBounds) {
  CinterpMesh oMesh;
  oMesh.vInit(3, 1, 10.0, 20.0, 100.0, 200.0);
  double fItem = 7.0, fOut = 1.0;
  struct Case {
    double fX, fY;
    int nAdd;
  };
  const Case aCases[] = {{10.0, 100.0, 0}, {20.0, 200.0, 0}, {9.999, 150, 1},
                         {15, 99.99, 1},   {20.001, 150, 1}, {15, 200.01, 1}};
  for (const Case& c : aCases) {
    EXPECT_EQ(oMesh.nAdd(c.fX, c.fY, &fItem), c.nAdd) << c.fX << " " << c.fY;
    if (c.nAdd == 1) {
      EXPECT_EQ(oMesh.nGet(c.fX, c.fY, &fOut), -1);
      EXPECT_EQ(fOut, 0.0);
    }
  }
  EXPECT_EQ(oMesh.m_nNumContrib, 2);
  // The lower corner is column 0, row 0 of the finest level.
  EXPECT_EQ(oMesh.nGet(10.0, 100.0, &fOut), 3);
  EXPECT_EQ(oMesh.m_anInterpOffset[3], CinterpMesh::ms_nLevelPointers[3]);
  // The upper corner is the last cell of the finest level.
  EXPECT_EQ(oMesh.nGet(20.0, 200.0, &fOut), 3);
  EXPECT_EQ(oMesh.m_anInterpOffset[3], CinterpMesh::ms_nLevelPointers[4] - 1);
}

TEST(CinterpMesh, RejectionMode) {
  struct Case {
    std::vector<double> afValues;
    double fMean;
    double fVar;
  };
  const Case aCases[] = {
      {{10, 10, 10, 100}, 32.5, (4 * 10300.0 - 130.0 * 130.0) / 4 / 3},  // under 5: plain mean
      {{10, 10, 10, 10, 100, 10}, 10.0, 0.0},  // the far value is left out
      {{4, 4, 4, 4, 4}, 4.0, 0.0},             // no spread: the common value
      {{1, 2, 3, 4, 5}, 3.0, 2.5},             // all within limits
  };
  for (const Case& c : aCases) {
    CinterpMesh oMesh;
    oMesh.vSetInterpConditions(1, 1.5);
    oMesh.vInit(1, 1, 0, 10, 0, 10);
    EXPECT_EQ(oMesh.m_pfItems, nullptr);
    for (size_t i = 0; i < c.afValues.size(); i++) {
      double f = c.afValues[i];
      ASSERT_EQ(oMesh.nAdd(1.0 + 0.1 * i, 2.0, &f), 0);
    }
    double fOut = 0, fVar = -1;
    EXPECT_EQ(oMesh.nGet(1.0, 2.0, &fOut, &fVar), 1);
    EXPECT_NEAR(fOut, c.fMean, 1e-12);
    EXPECT_NEAR(fVar, c.fVar, 1e-9);
    EXPECT_EQ(oMesh.fGetAverageLevel(), 0.0);
  }
}

int g_nCallbackCalls = 0;
int nSumCallback(int nWidth, double* pfNew, double* pfCell) {
  g_nCallbackCalls++;
  for (int i = 0; i < nWidth; i++) pfCell[i] += 2.0 * pfNew[i];
  return 0;
}

TEST(CinterpMesh, CallbackMergesOnEveryLevel) {
  CinterpMesh oMesh;
  oMesh.vInit(2, 1, 0, 3, 0, 3);
  g_nCallbackCalls = 0;
  double f = 1.5, fOut = 0;
  EXPECT_EQ(oMesh.nAdd(0.5, 0.5, &f, nSumCallback), 0);
  EXPECT_EQ(g_nCallbackCalls, 3);
  EXPECT_EQ(oMesh.nGet(0.5, 0.5, &fOut), 2);
  EXPECT_DOUBLE_EQ(fOut, 3.0);  // the merged item divided by the count of 1
  // A mesh in rejection mode keeps no items for a callback to merge into.
  CinterpMesh oReject;
  oReject.vSetInterpConditions(1, 2.0);
  oReject.vInit(2, 1, 0, 3, 0, 3);
  EXPECT_EQ(oReject.nAdd(0.5, 0.5, &f, nSumCallback), 1);
  // A mesh never initialised takes nothing.
  CinterpMesh oBare;
  EXPECT_EQ(oBare.nAdd(0.0, 0.0, &f), 1);
  EXPECT_EQ(oBare.nGet(0.0, 0.0, &fOut), -1);
}

TEST(CinterpMesh, AverageLevel) {
  CinterpMesh oMesh;
  oMesh.vInit(2, 1, 0, 1, 0, 1);
  EXPECT_EQ(oMesh.fGetAverageLevel(), 0.0);
  double f = 1;
  oMesh.nAdd(0, 0, &f);
  // Level 0 fully covered, level 1 a quarter; level 2 not counted.
  EXPECT_NEAR(oMesh.fGetAverageLevel(), 0.25 / 1.25, 1e-12);
}

TEST(CinterpMesh, PrintWritesImage) {
  pomrix_test::TempDir oDir;
  CinterpMesh oMesh;
  oMesh.vInit(1, 1, 0, 8, 0, 4);
  double fLow = 100, fHigh = 300;
  oMesh.nAdd(1, 1, &fLow);
  oMesh.nAdd(7, 3, &fHigh);
  Cstring sName(oDir.file("mesh.img").c_str());
  EXPECT_EQ(oMesh.nPrint(sName, 8, 4), 0);
  ASSERT_TRUE(pomrix_test::FileExists(oDir.file("mesh.img")));
  Cimage oImage(sName);
  ASSERT_TRUE(oImage.bIsAvailable());
  EXPECT_EQ(oImage.nGetDimension(0), 8);
  EXPECT_EQ((oImage.*oImage.prfGetPixel)(0, 0), 100.0f);
  EXPECT_EQ((oImage.*oImage.prfGetPixel)(7, 3), 300.0f);
  EXPECT_EQ((oImage.*oImage.prfGetPixel)(0, 3), 200.0f);  // empty cell: level 0 mean

  CinterpMesh oWide;
  oWide.vInit(1, 2, 0, 8, 0, 4);
  Cstring sWide(oDir.file("wide.img").c_str());
  testing::internal::CaptureStdout();
  EXPECT_EQ(oWide.nPrint(sWide, 8, 4), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: CinterpMesh::nPrint() called with non unity field width.\n");
  EXPECT_FALSE(pomrix_test::FileExists(oDir.file("wide.img")));
}

TEST(CinterpMesh, FindMinimum) {
  struct Case {
    std::vector<double> afValues;
    int nToFind;
    std::vector<int> anExpected;  // sorted
  };
  const Case aCases[] = {
      {{5, 1, 4, 1, 3}, 2, {1, 3}},
      {{5, 1, 4, 1, 3}, 3, {1, 3, 4}},
      {{2, 2, 2}, 2, {0, 1}},
      {{9}, 3, {-1, -1, 0}},
      {{3, 2, 1, 0}, 1, {3}},
  };
  for (const Case& c : aCases) {
    std::vector<double> afValues = c.afValues;
    std::vector<int> anIdx(c.nToFind, 99);
    EXPECT_EQ(nFindMinimum(static_cast<int>(afValues.size()), c.nToFind, afValues.data(), anIdx.data()), 0);
    std::sort(anIdx.begin(), anIdx.end());
    EXPECT_EQ(anIdx, c.anExpected);
  }
}

}  // namespace
