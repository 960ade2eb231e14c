// Post-integration analysis, overlap search: neighbours on the same image
// whose centre lies in the other's slice ellipse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Cprofit2DSlices.h"
#include "Crefln.h"
#include "Creflnlist.h"

namespace {

// The tests place circular slices around chosen centres, run nFindIntersections and compare the
// removal marks, the removal count and the printed histogram. vLoad fills the lists and the slice
// ranges directly instead of calling nSyncLists, so reflections with repeated indices keep their
// own slices. The ratio judged for a reflection is the intensity of its overlapped slice divided
// by its own total intensity, and the reflection is removed when that exceeds m_fIntersectMax. Two
// reflections that overlap are judged separately, so one can go while the other stays.
struct Slice {
  float fI, fRot, fRadius;
  int nFlags;
};

struct Ref {
  int h, k, l;
  float fX, fY, fI;
  std::vector<Slice> aSlices;
};

// Builds the lists in memory and links each reflection to its own slices
// (in list order, also for repeated indices).
void vLoad(Cprofit2DSlices& o, const std::vector<Ref>& aRef) {
  // The field indices are collected before any record is built, and each list keeps its own set:
  // the pixel centre belongs to the reflection, the ellipse, rotation and flags to the slice.
  Creflnlist* poInt = new Creflnlist;
  const int nX = poInt->nExpandGetField(Cstring("fObs_pixel0"));
  const int nY = poInt->nExpandGetField(Cstring("fObs_pixel1"));
  Creflnlist* poPart = new Creflnlist;
  const char* apcEllipse[6] = {"fEllipsoidA00", "fEllipsoidA01", "fEllipsoidA11",
                               "fEllipsoidb0",  "fEllipsoidb1",  "fEllipsoidc"};
  int anE[6];
  for (int i = 0; i < 6; i++) anE[i] = poPart->nExpandGetField(Cstring(apcEllipse[i]));
  const int nRot = poPart->nExpandGetField(Cstring("fObs_rot_mid"));
  const int nFlag = poPart->nExpandGetField(Cstring("nPartialFlag"));
  -o.m_anPartialStart;
  -o.m_anPartialEnd;
  for (const Ref& r : aRef) {
    Crefln oR(poInt, r.h, r.k, r.l);
    oR.vSetIntensity(r.fI);
    oR.vSetField(nX, r.fX);
    oR.vSetField(nY, r.fY);
    poInt->nInsert(&oR);
    // The next free position in the partial list, which becomes this reflection's first slice if
    // it has any.
    const int nFirst = poPart->nGetNumReflns();
    for (const Slice& s : r.aSlices) {
      Crefln oS(poPart, r.h, r.k, r.l);
      oS.vSetIntensity(s.fI);
      // A circle of the slice's radius around the reflection's centre.
      const float afVal[6] = {1.0f / (s.fRadius * s.fRadius), 0, 1.0f / (s.fRadius * s.fRadius),
                              0, 0, 0};
      for (int i = 0; i < 6; i++) oS.vSetField(anE[i], afVal[i]);
      oS.vSetField(nRot, s.fRot);
      oS.vSetField(nFlag, s.nFlags);
      poPart->nInsert(&oS);
    }
    // Both ends of a slice range are inclusive. Without slices nLast is nFirst - 1, and the pair
    // is stored as -1, -1.
    const int nLast = poPart->nGetNumReflns() - 1;
    o.m_anPartialStart + (nLast >= nFirst ? nFirst : -1);
    o.m_anPartialEnd + (nLast >= nFirst ? nLast : -1);
  }
  o.m_poIntegrate = poInt;
  o.m_poPartial = poPart;
  o.m_nIntRefs = poInt->nGetNumReflns();
}

const int kStat = 8;

TEST(OverlapTest, PairsOfReflections) {
  // Reflection A = (1 1 1) at (100, 100), intensity 100; B varies.  A's
  // ratio is its slice intensity / 100, B's its slice intensity / 1000.
  struct Case {
    const char* pcName;
    Ref oA, oB;
    // Expected m_nSelect after the search: 1 when removed, 0 when kept.
    int nSelA, nSelB;
    int nBinA, nBinB;  // histogram bin, -1 when not counted
  };
  // The default limit is 0.03 and only a larger ratio removes: 3.1 / 100 does, 3 / 100 does not.
  // Neighbours differ by at most 1 in each index, so (3 1 1) is never compared with (1 1 1). A
  // rotation difference of 0.002 already means another image. A pair is skipped only if both
  // slices are flagged kStat. A reflection with zero intensity has no ratio and is kept, yet its
  // neighbour is still judged.
  const Case aCases[] = {
      {"both overlap", {1, 1, 1, 100, 100, 100, {{3.1f, 0.5f, 5, 0}}},
       {2, 1, 1, 103, 100, 1000, {{1100, 0.5f, 5, 0}}}, 1, 1, 4, 10},
      {"ratio at the limit", {1, 1, 1, 100, 100, 100, {{3, 0.5f, 5, 0}}},
       {2, 1, 1, 103, 100, 1000, {{1.9f, 0.5f, 5, 0}}}, 0, 0, 4, 0},
      {"other image", {1, 1, 1, 100, 100, 100, {{50, 0.5f, 5, 0}}},
       {0, 0, 0, 103, 100, 1000, {{500, 0.502f, 5, 0}}}, 0, 0, -1, -1},
      {"far apart", {1, 1, 1, 100, 100, 100, {{50, 0.5f, 5, 0}}},
       {1, 2, 2, 120, 100, 1000, {{500, 0.5f, 5, 0}}}, 0, 0, -1, -1},
      {"one slice outside the mosaicity", {1, 1, 1, 100, 100, 100, {{50, 0.5f, 5, kStat}}},
       {2, 2, 2, 103, 100, 1000, {{500, 0.5f, 5, 0}}}, 1, 1, 8, 8},
      {"both outside the mosaicity", {1, 1, 1, 100, 100, 100, {{50, 0.5f, 5, kStat}}},
       {2, 2, 2, 103, 100, 1000, {{500, 0.5f, 5, kStat}}}, 0, 0, -1, -1},
      {"same indices", {1, 1, 1, 100, 100, 100, {{50, 0.5f, 5, 0}}},
       {1, 1, 1, 103, 100, 1000, {{500, 0.5f, 5, 0}}}, 0, 0, -1, -1},
      {"no intensity", {1, 1, 1, 100, 100, 0, {{50, 0.5f, 5, 0}}},
       {1, 1, 0, 103, 100, 1000, {{500, 0.5f, 5, 0}}}, 0, 1, -1, 8},
      {"no partials", {1, 1, 1, 100, 100, 100, {}},
       {1, 1, 0, 103, 100, 1000, {{500, 0.5f, 5, 0}}}, 0, 0, -1, -1},
      {"not a neighbour", {1, 1, 1, 100, 100, 100, {{50, 0.5f, 5, 0}}},
       {3, 1, 1, 103, 100, 1000, {{500, 0.5f, 5, 0}}}, 0, 0, -1, -1},
  };
  for (const Case& c : aCases) {
    // A new object per case, so no marks or counts carry over.
    Cprofit2DSlices o;
    vLoad(o, {c.oA, c.oB});
    testing::internal::CaptureStdout();
    EXPECT_EQ(o.nFindIntersections(), 0);
    const std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ((*o.m_poIntegrate)[0].m_nSelect, c.nSelA) << c.pcName;
    EXPECT_EQ((*o.m_poIntegrate)[1].m_nSelect, c.nSelB) << c.pcName;
    EXPECT_EQ(o.m_nTotalIntersections, c.nSelA + c.nSelB) << c.pcName;
    // The search must not leave a sort index behind, because the slice ranges are tied to the list
    // order.
    EXPECT_EQ(o.m_poIntegrate->pnGetSortIndex(), nullptr) << c.pcName;
    // Packed indices written for every reflection.
    const int nPacked = o.m_poIntegrate->nGetFieldIndex(Cstring("nPackedHKL"));
    ASSERT_GE(nPacked, 0);
    EXPECT_EQ((*o.m_poIntegrate)[1].nGetField(nPacked), (*o.m_poIntegrate)[1].nPackHKL());
    // Nothing is printed when no reflection was removed, so the histogram is compared only in the
    // other cases.
    if (c.nSelA + c.nSelB == 0) {
      EXPECT_EQ(sOut, "") << c.pcName;
      continue;
    }
    std::string sCounts = "   ";
    for (int b = 0; b < 11; b++) {
      char ac[16];
      // A bin's label is its lower limit, except in the first: 0.031 falls in bin 4 (0.016 up to
      // 0.032), 0.5 in bin 8 (0.256 up to 0.512), and 1.1 in the last. Both reflections can fall
      // in the same bin, which then shows 2.
      snprintf(ac, sizeof(ac), "%5d ", (b == c.nBinA) + (b == c.nBinB));
      sCounts += ac;
    }
    const std::string sExpected =
        "\nTotal spatial overlaps (intersections): " + std::to_string(c.nSelA + c.nSelB) +
        "\n--------------------------------------------------------------------\n"
        " <=0.001 0.002 0.004 0.008 0.016 0.032 0.064 0.128 0.256 0.512 >=1.0\n" +
        sCounts + "\n--------------------------------------------------------------------\n\n";
    EXPECT_EQ(sOut, sExpected) << c.pcName;
  }
}

TEST(OverlapTest, LargestOverlapOverSlicesAndNeighbours) {
  // A has two slices; only the second (intensity 20) meets a neighbour's
  // slice on its image; the first meets nothing.  Ratio 0.2.
  Cprofit2DSlices o;
  // The second reflection is sqrt(5) = 2.2 pixels from A, inside A's radius of 4 but outside its
  // own radius of 1, so one centre inside the other ellipse is enough. The third is 10 pixels away
  // and reaches nothing.
  vLoad(o, {{5, 5, 5, 50, 50, 100, {{70, 1.0f, 4, 0}, {20, 2.0f, 4, 0}}},
            {5, 6, 4, 52, 51, 100000, {{1, 2.0f, 1, 0}}},
            {4, 4, 4, 40, 50, 100000, {{1, 1.0f, 1, 0}}}});
  testing::internal::CaptureStdout();
  o.nFindIntersections();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ((*o.m_poIntegrate)[0].m_nSelect, 1);
  EXPECT_EQ((*o.m_poIntegrate)[1].m_nSelect, 0);
  // With the limit equal to the ratio, A is kept. This also shows that the ratio was 20 / 100 and
  // not 70 / 100 from the slice that meets nothing. The mark must be cleared first, since the
  // first search set it.
  o.m_fIntersectMax = 0.2;
  (*o.m_poIntegrate)[0].m_nSelect = 0;
  testing::internal::CaptureStdout();
  o.nFindIntersections();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ((*o.m_poIntegrate)[0].m_nSelect, 0);
  // Each search counts from zero instead of adding to the previous one.
  EXPECT_EQ(o.m_nTotalIntersections, 0);
}

}  // namespace
