// Reflection list: overlap groups of spots close on the detector and in
// rotation, found through a grid of cells on (pixel 0, pixel 1, rotation).

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "Creflnlist.h"
#include "pomrixvec.h"

namespace {

// Finds spots that overlap on the detector and in rotation and links them into groups. The two
// nOverlapCheck overloads, one using spot ellipses and one a box width, check their input and hand
// a pair test to nOverlapWalk, which does the search. Results are left in int fields of the
// reflections as a group head and a next link. Both are list positions, so they hold only for the
// order the list had during the walk. vRemoveOverlapReflns runs the ellipse check and deletes all
// but the head of each group.
struct tSpotEllipse {
  double adA[4];
  double adb[2];
  double dc;
  double adCentre[2];
};

}  // namespace

// Tells whether two reflections touch a common rotation frame. True is also the answer when it
// cannot be decided, because a field is missing, an index is out of range or the width is zero, so
// the frame test then separates no pair.
bool Creflnlist::bTwoReflnsOnSameFrame(int index1, int index2, double fScanRotStart,
                                       double fRotWidth) {
  const int nS = m_nFI_fCalcRotStart, nE = m_nFI_fCalcRotEnd, nM = m_nFI_fCalcRotMid;
  if (nS < 0 || nE < 0 || nM < 0 || index1 < 0 || index2 < 0 || index1 >= m_nNumReflns ||
      index2 >= m_nNumReflns || fRotWidth == 0.0)
    return true;
  const Crefln* p1 = m_ppoTheReflns[index1];
  const Crefln* p2 = m_ppoTheReflns[index2];
  double s1 = p1->fGetField(nS), e1 = p1->fGetField(nE), m1 = p1->fGetField(nM);
  double s2 = p2->fGetField(nS), e2 = p2->fGetField(nE), m2 = p2->fGetField(nM);
  auto bShared = [&](double dEndFirst, double dStartSecond) {
    // Finds the frame that holds the middle of the gap between the two ranges; a and b are its
    // limits. With frames of width 1 from 0, an end of 0.25 and a start of 0.5 fall in frame 0 to
    // 1 and share it. For 0.75 and 1.25 the middle is exactly 1, so a and b coincide and the
    // answer is false.
    double x = ((dEndFirst + dStartSecond) / 2.0 - fScanRotStart) / fRotWidth;
    double a = std::floor(x) * fRotWidth + fScanRotStart;
    double b = std::ceil(x) * fRotWidth + fScanRotStart;
    return a < dEndFirst && dStartSecond < b;
  };
  // Only ranges with a real gap between them need the frame calculation; ranges that meet or
  // overlap reach the final true.
  if (m2 > m1 && s2 > e1) return bShared(e1, s2);
  if (m1 > m2 && s1 > e2) return bShared(e2, s1);
  return true;
}

// The walk shared by both tests: grid cells of widths adW, a code-sorted
// index and the joining of groups.  Returns the number of reflections found
// in groups, or -1.
static int nOverlapWalk(Creflnlist& oList, int nFIHead, int nFINext, int nFIIndex,
                        const int anPos[3], const double adW[3], bool bSingle, bool bProgress,
                        const std::function<bool(int, int)>& bTest) {
  const int n = oList.nGetNumReflns();
  double adMin[3], adMax[3];
  for (int d = 0; d < 3; d++) {
    // Reflection 0 is read without a check, so callers must rule out an empty list.
    adMin[d] = adMax[d] = oList[0].fGetField(anPos[d]);
    for (int i = 1; i < n; i++) {
      double v = oList[i].fGetField(anPos[d]);
      if (v < adMin[d]) adMin[d] = v;
      if (v > adMax[d]) adMax[d] = v;
    }
  }
  // Cells at least as wide as the test widths; widened when the grid would
  // have more cells than a code can number.
  double adCell[3] = {adW[0], adW[1], adW[2]};
  int64_t anCells[3];
  for (;;) {
    double dTotal = 1.0;
    for (int d = 0; d < 3; d++) {
      double dCells = std::ceil((adMax[d] - adMin[d]) / adCell[d]);
      // Catches a zero extent, where all values are equal, as well as a NaN.
      if (!(dCells >= 1.0)) dCells = 1.0;
      // The replacement value alone exceeds the limit on the total, so another widening follows,
      // and the cast to int64_t stays in range.
      if (dCells > 1.0e9) dCells = 1.0e10;
      anCells[d] = static_cast<int64_t>(dCells);
      dTotal *= dCells;
    }
    // The limit lies below the largest 32-bit int, 2147483647, so each cell code fits the int
    // field it is stored in.
    if (dTotal <= 2.0e9) break;
    for (int d = 0; d < 3; d++) adCell[d] *= 2.0;
  }
  auto nCellOf = [&](int i, int d) -> int64_t {
    double v = oList[i].fGetField(anPos[d]);
    int64_t c;
    // With bSingle the cell number is worked out in float, the precision in which the box test
    // compares its differences.
    if (bSingle)
      c = static_cast<int64_t>(static_cast<float>((static_cast<float>(v) - static_cast<float>(adMin[d])) /
                                                  static_cast<float>(adCell[d])));
    else
      c = static_cast<int64_t>((v - adMin[d]) / adCell[d]);
    if (c < 0) c = 0;
    // The largest value can land one past the end: with a range of 100 and cells of 10 it gives
    // 10, while the last cell is 9.
    if (c > anCells[d] - 1) c = anCells[d] - 1;
    return c;
  };
  std::vector<int64_t> anCoord(static_cast<size_t>(3) * n);
  for (int i = 0; i < n; i++) {
    for (int d = 0; d < 3; d++) anCoord[3 * i + d] = nCellOf(i, d);
    // Numbers the cells with the first coordinate running fastest. In a grid of 10 x 8 x 5, cell
    // (3, 2, 1) gets 3 + 20 + 80 = 103.
    int64_t nCode = anCoord[3 * i] + anCells[0] * anCoord[3 * i + 1] +
                    anCells[0] * anCells[1] * anCoord[3 * i + 2];
    oList[i].vSetField(nFIIndex, static_cast<int>(nCode));
    // Each reflection starts as a group of its own: it is its own head and has no next. The
    // counting below recognises a lone reflection by exactly this state.
    oList[i].vSetField(nFIHead, i);
    oList[i].vSetField(nFINext, -1);
  }
  std::vector<int> anSorted(static_cast<size_t>(n));
  // Sorting by code puts the reflections of one cell next to each other in anSorted, which lets
  // nFindFirst locate a cell and the loop below run through it.
  oList.vSortIntHeap(nFIIndex, anSorted.data());

  int nStep = n / 49;
  if (nStep < 1) nStep = 1;
  if (bProgress) printf("\n");
  int nCount = 0;
  for (int i = 0; i < n; i++) {
    if (bProgress && i % nStep == 0) printf(".");
    bool bNotCounted = true;
    // Two values no more than one cell width apart lie in the same or in adjacent cells, so 27
    // cells are enough for such pairs. This is why cells may be widened but never made narrower
    // than adW.
    for (int dz = -1; dz <= 1; dz++)
      for (int dy = -1; dy <= 1; dy++)
        for (int dx = -1; dx <= 1; dx++) {
          int64_t c0 = anCoord[3 * i] + dx, c1 = anCoord[3 * i + 1] + dy, c2 = anCoord[3 * i + 2] + dz;
          if (c0 < 0 || c1 < 0 || c2 < 0 || c0 >= anCells[0] || c1 >= anCells[1] || c2 >= anCells[2])
            continue;
          int nCode = static_cast<int>(c0 + anCells[0] * c1 + anCells[0] * anCells[1] * c2);
          int nPos = oList.nFindFirst(nFIIndex, nCode, anSorted.data(), false);
          if (nPos < 0) continue;
          for (; nPos < n && oList[anSorted[nPos]].nGetField(nFIIndex) == nCode; nPos++) {
            int j = anSorted[nPos];
            if (j == i) continue;
            Crefln& oI = oList[i];
            Crefln& oJ = oList[j];
            // Skipping pairs already in one group saves the test and also keeps a chain from being
            // linked to itself, which would make the loops over next links endless.
            if (oI.nGetField(nFIHead) == oJ.nGetField(nFIHead)) continue;
            if (!bTest(i, j)) continue;
            // Counting must come before the joining, while lone reflections can still be told
            // apart. Two lone ones add 2, a lone one joining a group adds 1, and two groups
            // joining add nothing.
            if (oJ.nGetField(nFIHead) == j && oJ.nGetField(nFINext) == -1) nCount++;
            if (oI.nGetField(nFIHead) == i && oI.nGetField(nFINext) == -1 && bNotCounted) {
              nCount++;
              bNotCounted = false;
            }
            int h = oI.nGetField(nFIHead), g = oJ.nGetField(nFIHead);
            // The lower head survives, so a group's head is its member with the lowest list
            // position.
            if (g < h) std::swap(h, g);
            int m = h;
            while (oList[m].nGetField(nFINext) != -1) m = oList[m].nGetField(nFINext);
            // The second chain is hung on the tail of the first and then relabelled. Chains 2-6
            // and 4-5 become 2-6-4-5, with head 2 in all four. Members are therefore linked in the
            // order of joining, not by position.
            oList[m].vSetField(nFINext, g);
            for (int k = g; k != -1; k = oList[k].nGetField(nFINext)) oList[k].vSetField(nFIHead, h);
          }
        }
  }
  if (bProgress) printf("\n");
  return nCount;
}

// The position fields (observed, else calculated); false with the message
// when one is not a float field of the list.
static bool bPositionFields(const Creflnlist& oList, int anPos[3]) {
  // Each of the three fields is chosen on its own, so observed pixels may be combined with a
  // calculated rotation.
  anPos[0] = oList.m_nFI_fObsPx0 >= 0 ? oList.m_nFI_fObsPx0 : oList.m_nFI_fCalcPx0;
  anPos[1] = oList.m_nFI_fObsPx1 >= 0 ? oList.m_nFI_fObsPx1 : oList.m_nFI_fCalcPx1;
  anPos[2] = oList.m_nFI_fObsRotMid >= 0 ? oList.m_nFI_fObsRotMid : oList.m_nFI_fCalcRotMid;
  for (int d = 0; d < 3; d++)
    if (anPos[d] < 0 || anPos[d] >= oList.m_nFloatReflnFields) {
      printf("ERROR, overlap field %d is not valid!\n", anPos[d]);
      return false;
    }
  return true;
}

// Ellipse variant: the caller supplies the int fields for head and next, and any reflection whose
// ellipse cannot be converted makes the whole check return -1. A fScanRotStart of -999 turns the
// frame test off.
int Creflnlist::nOverlapCheck(int nFI_nHead, int nFI_nNext, double fRotWidth,
                              double fScanRotStart) {
  int anPos[3];
  if (!bPositionFields(*this, anPos)) return -1;
  if (nFI_nHead < 0 || nFI_nNext < 0 || nFI_nHead >= m_nIntReflnFields ||
      nFI_nNext >= m_nIntReflnFields)
    return -1;
  const int n = m_nNumReflns;
  if (n <= 0 || !m_ppoTheReflns[0]->bEllipsoidAvailable(false)) return -1;
  int nFIIndex = nExpandGetField("nIndex", eReflnField_int_type);
  if (nFIIndex < 0) return -1;

  std::vector<tSpotEllipse> aoE(static_cast<size_t>(n));
  double dMaxAxis = 0.0;
  for (int i = 0; i < n; i++) {
    tSpotEllipse& e = aoE[i];
    e.adCentre[0] = e.adCentre[1] = 0.0;
    m_ppoTheReflns[i]->nPutGetEllipse(false, e.adA, e.adb, &e.dc, e.adCentre);
    double dMajor = 0.0;
    if (m_ppoTheReflns[i]->nConvertToAxialEllipse(&dMajor, NULL) != 0) return -1;
    // The largest major axis in the list becomes the cell width in both pixel directions, so a
    // single very large spot coarsens the grid for all.
    if (dMajor > dMaxAxis) dMaxAxis = dMajor;
  }
  // Written as negated comparisons so that a NaN is refused along with zero and negative values.
  if (!(dMaxAxis > 0.0) || !(fRotWidth > 0.0)) return -1;
  const double adW[3] = {dMaxAxis, dMaxAxis, fRotWidth};
  const bool bFrameTest = (fScanRotStart != -999.0);
  return nOverlapWalk(*this, nFI_nHead, nFI_nNext, nFIIndex, anPos, adW, false, false,
                      [&](int i, int j) {
                        double dRotI = m_ppoTheReflns[i]->fGetField(anPos[2]);
                        double dRotJ = m_ppoTheReflns[j]->fGetField(anPos[2]);
                        if (!(std::fabs(dRotI - dRotJ) <= 1.01 * fRotWidth)) return false;
                        if (bFrameTest && !bTwoReflnsOnSameFrame(i, j, fScanRotStart, fRotWidth))
                          return false;
                        tSpotEllipse& a = aoE[i];
                        tSpotEllipse& b = aoE[j];
                        // Spots overlap when the centre of either lies in the ellipse of the
                        // other, that is, where the form is at most 1. Both directions are tried
                        // because a small spot's centre can lie within a large ellipse while the
                        // large spot's centre lies outside the small one.
                        if (fEvalEllipse(a.adCentre[0] - b.adCentre[0], a.adCentre[1] - b.adCentre[1],
                                         b.adA, b.adb, &b.dc) <= 1.0)
                          return true;
                        return fEvalEllipse(b.adCentre[0] - a.adCentre[0],
                                            b.adCentre[1] - a.adCentre[1], a.adA, a.adb,
                                            &a.dc) <= 1.0;
                      });
}

// Box variant: spots overlap when all three position differences are within their widths and the
// frame test agrees. The frame test always runs here, and -999 has no special meaning as a scan
// start.
int Creflnlist::nOverlapCheck(double dSpotIntegrBoxWidth, double fRotWidth, double fScanRotStart,
                              bool bDisplay) {
  int anPos[3];
  if (!bPositionFields(*this, anPos)) return -1;
  if (m_nNumReflns <= 0) {
    printf("/nERROR in reflection overlap checking: no reflections found in the list.\n");
    return -1;
  }
  if (!(dSpotIntegrBoxWidth > 0.0) || !(fRotWidth > 0.0)) {
    printf("ERROR: cannot test reflection overlap, a test difference is zero or negative.\n");
    return -1;
  }
  int nFIHead = nExpandGetField("nMergeHead", eReflnField_int_type);
  int nFINext = nExpandGetField("nMergeNext", eReflnField_int_type);
  int nFIIndex = nExpandGetField("nIndex", eReflnField_int_type);
  if (nFIHead < 0 || nFINext < 0 || nFIIndex < 0) return -1;
  const double adW[3] = {dSpotIntegrBoxWidth, dSpotIntegrBoxWidth, fRotWidth};
  // The differences are float, so the limits are too. Against a double 0.1, a float difference of
  // 0.1 would come out slightly larger and be rejected.
  const float afW[3] = {static_cast<float>(adW[0]), static_cast<float>(adW[1]),
                        static_cast<float>(adW[2])};
  int nCount = nOverlapWalk(*this, nFIHead, nFINext, nFIIndex, anPos, adW, true, true,
                            [&](int i, int j) {
                              for (int d = 0; d < 3; d++) {
                                float fDiff = m_ppoTheReflns[i]->fGetField(anPos[d]) -
                                              m_ppoTheReflns[j]->fGetField(anPos[d]);
                                if (!(std::fabs(fDiff) <= afW[d])) return false;
                              }
                              return bTwoReflnsOnSameFrame(i, j, fScanRotStart, fRotWidth);
                            });
  if (bDisplay && nCount > 0) {
    int nFIFlag = nExpandGetField(ms_snNonunfFlag, eReflnField_int_type);
    if (nFIFlag >= 0) {
      for (int i = 0; i < m_nNumReflns; i++) {
        Crefln* po = m_ppoTheReflns[i];
        // A reflection belongs to a group if it has another head or a next link; checking the head
        // alone would miss the group's first member. Lone reflections keep the flag they had.
        if (po->nGetField(nFIHead) != i || po->nGetField(nFINext) != -1) po->vSetField(nFIFlag, 3);
      }
    }
  }
  return nCount;
}

// Needs ellipses in the list, since it relies on the ellipse variant, which it calls with the
// frame test off. A width that is not positive returns silently.
void Creflnlist::vRemoveOverlapReflns(double fRotWidth) {
  if (!(fRotWidth > 0.0)) return;
  int nFIHead = nExpandGetField("nMergeHead", eReflnField_int_type);
  int nFINext = nExpandGetField("nMergeNext", eReflnField_int_type);
  int nCount = (nFIHead < 0 || nFINext < 0) ? -1 : nOverlapCheck(nFIHead, nFINext, fRotWidth, -999.0);
  if (nCount == -1) {
    printf("\n\nError: reflection overlap check failed.\n\n");
    return;
  }
  printf("\nFound %d overlapped reflections.\n", nCount);
  std::vector<int> anFlags(static_cast<size_t>(m_nNumReflns) + 1, 0);
  for (int i = 0; i < m_nNumReflns; i++) {
    if (m_ppoTheReflns[i]->nGetField(nFIHead) != i) continue;
    // Starts at the head's next link, so the head itself stays unflagged and is kept, whatever its
    // intensity. For the chain 2-6-4-5 the walk counts 4 reflections, and 6, 4 and 5 are flagged.
    for (int k = m_ppoTheReflns[i]->nGetField(nFINext); k >= 0 && k < m_nNumReflns && !anFlags[k];
         k = m_ppoTheReflns[k]->nGetField(nFINext))
      anFlags[k] = 1;
  }
  // Deletion waits until all chains are followed, because removing reflections earlier would shift
  // the positions the links refer to.
  int nDeleted = nDelete(1, anFlags.data());
  if (nDeleted > 0)
    printf("Deleted %d overlapped reflections (kept one in each overlapped group).\n\n", nDeleted);
}
