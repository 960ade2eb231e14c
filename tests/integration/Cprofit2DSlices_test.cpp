// Post-integration analysis, loading: refine batches, resolution groups,
// profile batches, links to partials and the scale list.
#include "Cprofit2DSlices.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Cimage_header.h"
#include "Crefln.h"
#include "Creflnlist.h"
#include "Csource.h"
#include "test_support.h"

namespace {

using pomrix_test::TempDir;

// The tests write small reflection lists to a temporary directory, read them back through nLoad
// and check the tables it derives. Loading finds the runs of equal refine batch, sorts reflections
// into resolution groups of similar size, and covers each group with overlapping profile batches
// made of whole refine batches. nSyncLists runs afterwards, giving each reflection its range of
// slices and its scale factor. The source has to be in place before loading, because theta is
// calculated from its wavelength.
struct Refl {
  int h, k, l;
  int nBatch;
  float fReso;
};

// Writes a list with the fields the analysis reads; bRotFields false leaves
// out "fObs_rot_width".
void vWriteList(const std::string& sPath, const std::vector<Refl>& aRefl, bool bRotFields = true,
                const std::vector<float>* pafScale = nullptr) {
  // Fields that are left out keep index -1, and the loop below skips them. The remaining values
  // are the same constants for each reflection, so only indices, batch, resolution and scale
  // distinguish the records.
  Creflnlist oList;
  const int nBatch = oList.nExpandGetField(Cstring("nRefineBatch"));
  const int nReso = oList.nExpandGetField(Cstring("fResolution"));
  const int nLor = oList.nExpandGetField(Cstring("fCalc_lorentz"));
  const int nObsMid = oList.nExpandGetField(Cstring("fObs_rot_mid"));
  const int nCalcMid = oList.nExpandGetField(Cstring("fCalc_rot_mid"));
  const int nWidth = bRotFields ? oList.nExpandGetField(Cstring("fObs_rot_width")) : -1;
  const int nScale = pafScale ? oList.nExpandGetField(Cstring("fScale")) : -1;
  for (size_t i = 0; i < aRefl.size(); i++) {
    Crefln oR(&oList, aRefl[i].h, aRefl[i].k, aRefl[i].l);
    oR.vSetField(nBatch, aRefl[i].nBatch);
    oR.vSetField(nReso, aRefl[i].fReso);
    oR.vSetField(nLor, 1.5f);
    oR.vSetField(nObsMid, 0.5f);
    oR.vSetField(nCalcMid, 0.5f);
    if (nWidth >= 0) oR.vSetField(nWidth, 1.0f);
    if (nScale >= 0) oR.vSetField(nScale, (*pafScale)[i]);
    oList.nInsert(&oR);
  }
  // A failed write ends this helper only, so the test goes on to the load.
  ASSERT_EQ(oList.nWrite(Cstring(sPath.c_str())), 0);
}

class Profit2DSlicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With wavelength 1, sin(theta) is simply 1 / (2d), which keeps the expected angles easy to
    // work out.
    Cimage_header oHeader("SOURCE_WAVELENGTH=1 1.0;SOURCE_VECTORS=0 0 1 0 1 0 1 0 0;");
    testing::internal::CaptureStdout();
    m_oSlices.nLoadHeader(oHeader);  // no crystal in the header: 1, the source is kept
    testing::internal::GetCapturedStdout();
    ASSERT_NE(m_oSlices.m_poSource, nullptr);
    ASSERT_FLOAT_EQ(m_oSlices.m_poSource->fGetWavelength(0), 1.0f);
  }
  // bRot applies to the integrate list only; the partial list is written with its full set of
  // fields. The final -1 loads the files whole, and no scale list is named.
  int nLoad(const std::vector<Refl>& aInt, const std::vector<Refl>& aPart, bool bRot = true) {
    vWriteList(m_oDir.file("int.ref"), aInt, bRot);
    vWriteList(m_oDir.file("part.ref"), aPart);
    Cstring sInt(m_oDir.file("int.ref").c_str()), sPart(m_oDir.file("part.ref").c_str()), sNone;
    return m_oSlices.nLoad(sInt, sPart, sNone, -1);
  }
  TempDir m_oDir;
  Cprofit2DSlices m_oSlices;
};

TEST_F(Profit2DSlicesTest, Defaults) {
  Cprofit2DSlices o;
  EXPECT_EQ(o.m_nResoGroups, 8);
  EXPECT_EQ(o.m_nMinRefsPerProfile, 500);
  EXPECT_DOUBLE_EQ(o.m_fStandardProfileStep, 0.01);
  EXPECT_DOUBLE_EQ(o.m_fStandardProfileMax, 2.0);
  EXPECT_DOUBLE_EQ(o.m_fGainEst, -1.0);
  EXPECT_DOUBLE_EQ(o.m_fIntersectMax, 0.03);
  EXPECT_EQ(o.m_poIntegrate, nullptr);
  // Linking needs loaded lists and returns 1 without them.
  EXPECT_EQ(o.nSyncLists(true), 1);
}

TEST_F(Profit2DSlicesTest, GroupsAndBatches) {
  // 2250 reflections in 9 refine batches of 250, resolution falling with
  // the index: 4 resolution groups of 562, 562, 562 and 564.
  std::vector<Refl> aInt;
  // 2250 reflections at a minimum of 500 per profile allow 2250 / 500 = 4 groups instead of the
  // default 8. The spacing falls from 10.0 to about 1.0, so file order is also resolution order.
  for (int j = 0; j < 2250; j++) aInt.push_back({j % 20, j / 20, 1, j / 250, 10.0f - j * 0.004f});
  ASSERT_EQ(nLoad(aInt, aInt), 0);
  EXPECT_EQ(m_oSlices.m_nIntRefs, 2250);
  EXPECT_EQ(m_oSlices.m_nResoGroups, 4);
  ASSERT_EQ(m_oSlices.m_anRefineBatchStart.size(), 9);
  EXPECT_EQ(m_oSlices.m_anRefineBatchStart[3], 750);
  // Batch ends are inclusive: batch 3 holds reflections 750 to 999.
  EXPECT_EQ(m_oSlices.m_anRefineBatchEnd[3], 999);
  // 2250 / 4 rounds down to 562, and the last group takes the two left over.
  std::vector<int> anCount(4, 0);
  for (int j = 0; j < 2250; j++) anCount[m_oSlices.m_pnResoBatch[j]]++;
  EXPECT_EQ(anCount, (std::vector<int>{562, 562, 562, 564}));
  // theta grows with the index here (d falls), so group 0 is the first 562.
  EXPECT_EQ(m_oSlices.m_pnResoBatch[0], 0);
  EXPECT_EQ(m_oSlices.m_pnResoBatch[2249], 3);
  // The first spacing is 10, hence d* = 1 / 10 and theta = asin(1 / 20).
  EXPECT_NEAR(m_oSlices.m_pfDStar[0], 0.1, 1e-6);
  EXPECT_NEAR(m_oSlices.m_pfTheta[0], std::asin(0.05), 1e-6);
  // The group's minimum refers to the angle, so it holds the largest spacing in the group.
  EXPECT_NEAR(m_oSlices.m_afShellResoGroupMin[0], 10.0, 1e-4);
  EXPECT_NEAR(m_oSlices.m_pfLorentz[5], 1.5, 1e-6);
  // Profile batches start at a refine batch's first reflection whatever
  // its group: group 0 has one (extended to the last refine batch), group 3
  // four, the last ending at the last refine batch.
  const int anBatches[4] = {1, 2, 3, 4};
  for (int g = 0; g < 4; g++) {
    ASSERT_EQ(m_oSlices.m_anProfileBatchStart[g].size(), anBatches[g]) << g;
    EXPECT_EQ(m_oSlices.m_anProfileBatchEnd[g].last(), 2249) << g;
  }
  EXPECT_EQ(m_oSlices.m_anProfileBatchStart[0][0], 0);
  // Reflections 0 to 561 are in group 0. The batch runs to the end of the list, but only members
  // of its group contribute.
  EXPECT_EQ(m_oSlices.m_anProfileBatchContrib[0][0], 562);
  EXPECT_EQ(m_oSlices.m_anProfileBatchStart[3][3], 1750);
  // The sum over the groups: 1 + 2 + 3 + 4.
  EXPECT_EQ(m_oSlices.m_nNumProfiles, 10);
  // The second slot stays -1 for a reflection that lies in one profile batch only.
  EXPECT_EQ(m_oSlices.m_a2pnProfileBatch[1][0], -1);
  EXPECT_EQ(std::string(m_oSlices.m_sEllipsoid.string()), "ellipsoids.ref");

  // The group count only shrinks over later loads.
  std::vector<Refl> aSmall(aInt.begin(), aInt.begin() + 600);
  ASSERT_EQ(nLoad(aSmall, aSmall), 0);
  EXPECT_EQ(m_oSlices.m_nResoGroups, 1);
}

TEST_F(Profit2DSlicesTest, OverlappingProfileBatches) {
  // One resolution group, 12 refine batches of 100: a batch of 5 refine
  // batches reaches 500 reflections; consecutive batches overlap by half.
  m_oSlices.m_nResoGroups = 1;
  std::vector<Refl> aInt;
  for (int j = 0; j < 1200; j++) aInt.push_back({j % 30, j / 30, 2, j / 100, 3.0f});
  ASSERT_EQ(nLoad(aInt, aInt), 0);
  const itr<int>& anS = m_oSlices.m_anProfileBatchStart[0];
  const itr<int>& anE = m_oSlices.m_anProfileBatchEnd[0];
  // Batches start at refine batches 0, 2, 4, 6 (each 5 long); the last is
  // extended to the end.
  ASSERT_EQ(anS.size(), 4);
  // A batch starting at refine batch 8 would find only 400 reflections, short of the 500 needed.
  // So the one starting at 600 is the last, and its end moves from 1099 to 1199.
  const int anStart[4] = {0, 200, 400, 600};
  const int anEnd[4] = {499, 699, 899, 1199};
  for (int b = 0; b < 4; b++) {
    EXPECT_EQ(m_oSlices.m_anProfileBatchStart[0][b], anStart[b]) << b;
    EXPECT_EQ(m_oSlices.m_anProfileBatchEnd[0][b], anEnd[b]) << b;
  }
  (void)anE;
  // A reflection lies in at most two batches.
  EXPECT_EQ(m_oSlices.m_a2pnProfileBatch[0][450], 0);
  EXPECT_EQ(m_oSlices.m_a2pnProfileBatch[1][450], 1);
  EXPECT_EQ(m_oSlices.m_a2pnProfileBatch[0][650], 1);
  EXPECT_EQ(m_oSlices.m_a2pnProfileBatch[1][650], 2);  // batch 3 finds both slots taken
  // The batch spans 600 reflections, but 600 to 699 already have both slots filled by batches 1
  // and 2 and do not contribute.
  EXPECT_EQ(m_oSlices.m_anProfileBatchContrib[0][3], 500);  // 700 to 1199
  EXPECT_EQ(m_oSlices.m_anProfileBatchIndex[0][2], 2);
}

TEST_F(Profit2DSlicesTest, LoadFailures) {
  std::vector<Refl> aInt;
  for (int j = 0; j < 10; j++) aInt.push_back({1, 2, j, 0, 2.0f});
  testing::internal::CaptureStdout();
  // The file itself is readable; the load fails because the integrate list lacks fObs_rot_width.
  EXPECT_EQ(nLoad(aInt, aInt, false), 1);
  const std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_NE(sOut.find("ERROR: The proper fields were not in the reflection list for truncaction.\n"),
            std::string::npos)
      << sOut;
  Cstring sMissing(m_oDir.file("missing.ref").c_str()), sNone;
  testing::internal::CaptureStdout();
  EXPECT_EQ(m_oSlices.nLoad(sMissing, sMissing, sNone, -1), 1);
  // A failed load leaves no integrate list behind, not even the one from an earlier attempt.
  EXPECT_EQ(m_oSlices.m_poIntegrate, nullptr);
  EXPECT_EQ(m_oSlices.nLoad(sMissing, sMissing, sNone, 2), 1);  // no part bounds
  testing::internal::GetCapturedStdout();
}

TEST_F(Profit2DSlicesTest, LinksPartialsAndScaleList) {
  // Both lists hold their reflections in the same order, which lets the linking walk them side by
  // side.
  std::vector<Refl> aInt = {{1, 0, 0, 0, 2}, {2, 0, 0, 0, 2}, {3, 0, 0, 0, 2}, {4, 0, 0, 0, 2}};
  // Slices: two of (1,0,0), an orphan (9,9,9), three of (2,0,0), one each
  // of (3,0,0) and (4,0,0).
  std::vector<Refl> aPart = {{1, 0, 0, 0, 2}, {1, 0, 0, 0, 2}, {9, 9, 9, 0, 2}, {2, 0, 0, 0, 2},
                             {2, 0, 0, 0, 2}, {2, 0, 0, 0, 2}, {3, 0, 0, 0, 2}, {4, 0, 0, 0, 2}};
  vWriteList(m_oDir.file("int.ref"), aInt);
  vWriteList(m_oDir.file("part.ref"), aPart);
  // The scale list may skip reflections but has to follow the order of the integrate list.
  const std::vector<Refl> aScaleRefl = {{2, 0, 0, 0, 2}, {4, 0, 0, 0, 2}};
  const std::vector<float> afScale = {0.5f, 2.5f};
  vWriteList(m_oDir.file("scale.ref"), aScaleRefl, true, &afScale);
  Cstring sInt(m_oDir.file("int.ref").c_str()), sPart(m_oDir.file("part.ref").c_str());
  Cstring sScale(m_oDir.file("scale.ref").c_str());
  ASSERT_EQ(m_oSlices.nLoad(sInt, sPart, sScale, -1), 0);
  ASSERT_NE(m_oSlices.m_poScaleList, nullptr);
  testing::internal::CaptureStdout();
  // A slice without a reflection is only a warning, and linking still succeeds.
  EXPECT_EQ(m_oSlices.nSyncLists(true), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "WARNING:  1 partial reflections did not have an associated integrated reflection.\n");
  // Inclusive slice ranges. The orphan at position 2 falls between the first two and belongs to
  // none.
  const int anStart[4] = {0, 3, 6, 7}, anEnd[4] = {1, 5, 6, 7};
  for (int j = 0; j < 4; j++) {
    EXPECT_EQ(m_oSlices.m_anPartialStart[j], anStart[j]) << j;
    EXPECT_EQ(m_oSlices.m_anPartialEnd[j], anEnd[j]) << j;
  }
  ASSERT_EQ(m_oSlices.m_afPerReflnScale.size(), 4);
  // Reflections missing from the scale list get factor 1.
  const double afExpected[4] = {1.0, 0.5, 1.0, 2.5};
  for (int j = 0; j < 4; j++) EXPECT_FLOAT_EQ(m_oSlices.m_afPerReflnScale[j], afExpected[j]);
  // The scale list is dropped once its factors have been transferred.
  EXPECT_EQ(m_oSlices.m_poScaleList, nullptr);

  // A scale reflection after the integrate cursor reached the end.
  const std::vector<Refl> aLate = {{4, 0, 0, 0, 2}, {1, 0, 0, 0, 2}, {3, 0, 0, 0, 2}};
  const std::vector<float> afLate = {1, 2, 3};
  vWriteList(m_oDir.file("late.ref"), aLate, true, &afLate);
  Cstring sLate(m_oDir.file("late.ref").c_str());
  ASSERT_EQ(m_oSlices.nLoad(sInt, sPart, sLate, -1), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(m_oSlices.nSyncLists(false), 1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "ERROR:  Could not sync. scale file with integrate list.\n"),
            std::string::npos);
}

TEST_F(Profit2DSlicesTest, LoadsOneFilePart) {
  std::vector<Refl> aInt;
  for (int j = 0; j < 12; j++) aInt.push_back({j + 1, 0, 0, j / 4, 2.0f});
  vWriteList(m_oDir.file("int.ref"), aInt);
  vWriteList(m_oDir.file("part.ref"), aInt);
  // The + operator appends to these arrays. Bounds are inclusive and counted from 0, so part 0 is
  // reflections 0 to 3 and part 1 is 4 to 9; both files need their own set.
  m_oSlices.m_anIntegrateFilePartStart + 0;
  m_oSlices.m_anIntegrateFilePartEnd + 3;
  m_oSlices.m_anIntegrateFilePartStart + 4;
  m_oSlices.m_anIntegrateFilePartEnd + 9;
  m_oSlices.m_anPartialFilePartStart + 0;
  m_oSlices.m_anPartialFilePartEnd + 3;
  m_oSlices.m_anPartialFilePartStart + 4;
  m_oSlices.m_anPartialFilePartEnd + 9;
  Cstring sInt(m_oDir.file("int.ref").c_str()), sPart(m_oDir.file("part.ref").c_str());
  Cstring sScale(m_oDir.file("no-scale-for-parts.ref").c_str());
  ASSERT_EQ(m_oSlices.nLoad(sInt, sPart, sScale, 1), 0);  // a part reads no scale list
  EXPECT_EQ(m_oSlices.m_nIntRefs, 6);
  // Part 1 begins at file position 4, whose h is 5.
  EXPECT_EQ((*m_oSlices.m_poIntegrate)[0].nGetH(), 5);
  // Positions 4 to 7 are refine batch 1; 8 and 9 are the part of batch 2 that falls inside the
  // bounds.
  EXPECT_EQ(m_oSlices.m_anRefineBatchStart.size(), 2);  // batches 1 and 2
  EXPECT_EQ(m_oSlices.nSyncLists(true), 0);
  // Slice positions count from the start of the loaded part, so the last one is 5 and not 9.
  EXPECT_EQ(m_oSlices.m_anPartialEnd[5], 5);
  EXPECT_EQ(m_oSlices.m_afPerReflnScale.size(), 0);
}

}  // namespace
