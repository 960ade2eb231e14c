// Goniometer shadows erased over a sweep of rotations.
//
// At every rotation a shape lies at the same outline moved along X: a
// polygon's vertices by the shift (and wrap offset) of the rotation, a
// circle's centre likewise.  Erasing it rotation by rotation costs the
// rotations times its box.  Here each row of the outline is cut once into
// its boundaries (a polygon's edge crossings, a circle's arc ends), and the
// shifted copies of each span between them are joined wherever they
// overlap, so that a row costs its boundaries, the runs of copies that do
// not overlap, and the pixels erased.
//
// The pixels erased are exactly those of erasing at each rotation.  A
// boundary's position at a copy is the one at the shape's own position
// plus the copy's shift, up to the rounding of the sums that place it: a
// bound on that rounding (the margin) makes a zone around each boundary.
// Between zones a pixel is inside or outside at every copy for certain;
// inside a zone it is decided by computing its test exactly as one
// rotation's erase computes it.  Only the copies at the ends of a run of
// overlapping copies need such tests: the zone of any other copy lies
// inside the span of its neighbours.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "CGonioShadow.h"
#include "pomrixint.h"
#include "pomrixsys_repeats.h"

namespace {

// One copy of the shape: polygon X' = (X + dShift) + dOffset, the offset
// added only when it is not 0; circle centre X' = dAt.
struct tCopy {
  double dShift = 0.0;
  double dOffset = 0.0;
  double dAt = 0.0;  // where the copy lies: shift plus offset, or the centre
  int nX0 = 0;       // columns of the copy's box, within the image
  int nX1 = -1;
};

// The work of the steps of an erase, against that of one crossing of a
// polygon's edge with a row: a row of a shape (its buffers and the
// boundaries' groups), the two searches for a row's distances from a
// circle's centre, a range of columns given to the erasure (its joins).
const int64_t kRowWork = 16;
const int64_t kCircleRowWork = 32;
const int64_t kRangeWork = 4;

// Bounds clamped into 0 .. nDim - 1, from a 64-bit value.
int nBound(int64_t n, int nDim) {
  if (n >= nDim) n = nDim - 1;
  if (n < 0) n = 0;
  return static_cast<int>(n);
}

// The copies ordered by position, with the gaps between neighbours kept in
// blocks so that the end of a run of close copies is found without
// visiting each copy of the run.
class CCopies {
 public:
  std::vector<tCopy> m_vec;

  void vSortAndIndex() {
    std::sort(m_vec.begin(), m_vec.end(), [](const tCopy& a, const tCopy& b) {
      if (a.dAt != b.dAt) return a.dAt < b.dAt;
      if (a.dShift != b.dShift) return a.dShift < b.dShift;
      return a.dOffset < b.dOffset;
    });
    // Copies of the same shift and offset erase the same pixels.
    m_vec.erase(std::unique(m_vec.begin(), m_vec.end(),
                            [](const tCopy& a, const tCopy& b) {
                              return a.dAt == b.dAt && a.dShift == b.dShift &&
                                     a.dOffset == b.dOffset;
                            }),
                m_vec.end());
    m_vecGap.clear();
    for (size_t i = 1; i < m_vec.size(); ++i) m_vecGap.push_back(m_vec[i].dAt - m_vec[i - 1].dAt);
    m_vecBlockMax.assign((m_vecGap.size() + kBlock - 1) / kBlock, 0.0);
    m_dMinGap = HUGE_VAL;
    for (size_t i = 0; i < m_vecGap.size(); ++i) {
      m_vecBlockMax[i / kBlock] = std::max(m_vecBlockMax[i / kBlock], m_vecGap[i]);
      m_dMinGap = std::min(m_dMinGap, m_vecGap[i]);
    }
    // The copies by the fractional part of minus their position: the
    // column x lies at x - position, whose fractional part that is.
    m_vecByFraction.clear();
    for (size_t i = 0; i < m_vec.size(); ++i) {
      const double d = -m_vec[i].dAt;
      m_vecByFraction.emplace_back(d - std::floor(d), i);
    }
    std::sort(m_vecByFraction.begin(), m_vecByFraction.end());
  }
  // The smallest gap between neighbouring copies.
  double dMinGap() const { return m_dMinGap; }
  // Calls fnEach(i) for each copy i of [i0, iEnd) for which a column may
  // lie in [dLo, dHi] relative to the copy's position (dSlack the rounding
  // of that position), in no particular order: by the fractional parts
  // when the range is shorter than a column and fewer copies lie in its
  // window of fractions than in [i0, iEnd), else each copy of [i0, iEnd).
  template <class F>
  void vEachWithColumnIn(double dLo, double dHi, double dSlack, size_t i0, size_t iEnd,
                         const F& fnEach) const {
    if (i0 >= iEnd) return;
    dLo -= dSlack;
    dHi += dSlack;
    if (dHi - dLo < 1.0) {
      // x - position lies in [dLo, dHi] for a column x when the fraction
      // lies in [f, f + dHi - dLo] (mod 1), f the fractional part of dLo.
      const double dFrom = dLo - std::floor(dLo), dTo = dFrom + (dHi - dLo);
      auto itFrom = std::lower_bound(m_vecByFraction.begin(), m_vecByFraction.end(),
                                     std::make_pair(dFrom, size_t{0}));
      auto itTo = std::upper_bound(m_vecByFraction.begin(), m_vecByFraction.end(),
                                   std::make_pair(std::min(dTo, 1.0), m_vec.size()));
      auto itWrapTo = m_vecByFraction.begin();
      if (dTo >= 1.0)
        itWrapTo = std::upper_bound(m_vecByFraction.begin(), m_vecByFraction.end(),
                                    std::make_pair(dTo - 1.0, m_vec.size()));
      if (static_cast<size_t>((itTo - itFrom) + (itWrapTo - m_vecByFraction.begin())) < iEnd - i0) {
        for (auto it = itFrom; it != itTo; ++it)
          if (it->second >= i0 && it->second < iEnd) fnEach(it->second);
        for (auto it = m_vecByFraction.begin(); it != itWrapTo; ++it)
          if (it->second >= i0 && it->second < iEnd) fnEach(it->second);
        return;
      }
    }
    for (size_t i = i0; i < iEnd; ++i) fnEach(i);
  }
  size_t size() const { return m_vec.size(); }
  const tCopy& operator[](size_t i) const { return m_vec[i]; }
  // The first copy at or beyond d, and the first beyond d.
  size_t nFirstFrom(double d) const {
    return static_cast<size_t>(
        std::lower_bound(m_vec.begin(), m_vec.end(), d,
                         [](const tCopy& o, double dAt) { return o.dAt < dAt; }) -
        m_vec.begin());
  }
  size_t nFirstBeyond(double d) const {
    return static_cast<size_t>(
        std::upper_bound(m_vec.begin(), m_vec.end(), d,
                         [](double dAt, const tCopy& o) { return dAt < o.dAt; }) -
        m_vec.begin());
  }
  // The last copy j of [i, iEnd) such that no gap between copies i and j
  // exceeds dMaxGap.
  size_t nRunEnd(size_t i, size_t iEnd, double dMaxGap) const {
    if (!(dMaxGap >= 0.0)) return i;
    size_t m = i;  // gap m lies between copies m and m + 1
    while (m + 1 < iEnd) {
      if (m % kBlock == 0 && m + kBlock < iEnd && !(m_vecBlockMax[m / kBlock] > dMaxGap)) {
        m += kBlock;
        continue;
      }
      if (m_vecGap[m] > dMaxGap) return m;
      ++m;
    }
    return iEnd - 1;
  }

 private:
  static const size_t kBlock = 64;
  std::vector<double> m_vecGap;       // m_vecGap[i]: position of copy i + 1 minus that of copy i
  std::vector<double> m_vecBlockMax;  // the largest gap of each block of kBlock gaps
  double m_dMinGap = HUGE_VAL;
  std::vector<std::pair<double, size_t>> m_vecByFraction;
};

// Boundaries of a row closer than three margins apart, with the zone of
// uncertain pixels around them.
struct tGroup {
  double dFirst, dLast;  // first and last boundary
  int nFirst, nLast;     // their indexes in the row's sorted boundaries
};

// The pixels of one row that the shape covers at any copy, as inclusive
// column ranges appended to vecOut.  vecBounds holds the row's boundaries
// relative to a copy's position, in increasing order, but for nFarBeyond
// more that lie beyond the image at every copy: the shape covers a
// position where an odd number of boundaries lie beyond it.  dMargin
// bounds how far a boundary, computed at a copy, lies from its position
// here moved by the copy's position; dSlack bounds the rounding of the sums
// made here.  fnTest(nGroup, oCopy, nX) decides the pixel nX of a copy
// exactly, for a pixel whose position lies in the zone of boundary group
// nGroup.  The work done is added to rllWork: a unit for each group, run
// of copies and zone pixel, and one for each boundary a zone pixel's test
// computes.
template <class Test>
void vUnionRow(const std::vector<double>& vecBounds, int nFarBeyond, double dMargin, double dSlack,
               const CCopies& oCopies, int nWidth, const Test& fnTest,
               std::vector<tGroup>& vecGroups, std::vector<std::pair<int, int>>& vecOut,
               int64_t& rllWork) {
  vecGroups.clear();
  const int nBounds = static_cast<int>(vecBounds.size()) + nFarBeyond;
  for (int i = 0; i < static_cast<int>(vecBounds.size()); ++i) {
    if (vecGroups.empty() || !(vecBounds[i] - vecGroups.back().dLast < 3.0 * dMargin))
      vecGroups.push_back({vecBounds[i], vecBounds[i], i, i});
    else
      vecGroups.back().dLast = vecBounds[i], vecGroups.back().nLast = i;
  }
  const int nGroups = static_cast<int>(vecGroups.size());
  rllWork += nGroups + 1;
  auto dZoneLo = [&](int g) { return vecGroups[g].dFirst - dMargin; };
  auto dZoneHi = [&](int g) { return vecGroups[g].dLast + dMargin; };
  // The span right of group g (g = -1: the span left of all) is covered
  // when an odd number of boundaries lie beyond it.
  auto bCoreRightOf = [&](int g) {
    return (g < 0 ? nBounds : nBounds - 1 - vecGroups[static_cast<size_t>(g)].nLast) % 2 == 1;
  };
  const double dLastX = nWidth - 1, dInf = HUGE_VAL;
  auto vTestZone = [&](int g, const tCopy& oCopy) {
    double dLo = std::ceil(dZoneLo(g) + oCopy.dAt - dSlack);
    double dHi = std::floor(dZoneHi(g) + oCopy.dAt + dSlack);
    dLo = std::max(dLo, static_cast<double>(std::max(0, oCopy.nX0)));
    dHi = std::min(dHi, static_cast<double>(std::min(nWidth - 1, oCopy.nX1)));
    if (!(dLo <= dHi)) return;
    const tGroup& oGroup = vecGroups[static_cast<size_t>(g)];
    const int64_t llTest = 2 + oGroup.nLast - oGroup.nFirst;
    rllWork += (static_cast<int64_t>(dHi) - static_cast<int64_t>(dLo) + 1) * llTest;
    for (int nX = static_cast<int>(dLo); nX <= static_cast<int>(dHi); ++nX)
      if (fnTest(g, oCopy, nX)) vecOut.emplace_back(nX, nX);
  };
  for (int g = -1; g < nGroups; ++g) {
    if (!bCoreRightOf(g)) {
      // A zone with no covered span beside it is tested at every copy that
      // brings it onto the image.
      if (g < 0 || bCoreRightOf(g - 1)) continue;
      oCopies.vEachWithColumnIn(dZoneLo(g), dZoneHi(g), 2.0 * dSlack,
                                oCopies.nFirstFrom(-dZoneHi(g) - dSlack),
                                oCopies.nFirstBeyond(dLastX - dZoneLo(g) + dSlack),
                                [&](size_t i) { vTestZone(g, oCopies[i]); });
      continue;
    }
    // The covered span between the zones of groups g and g + 1 (open at an
    // end without a group), and the copies that bring the span or its zones
    // onto the image.
    const bool bZoneL = g >= 0, bZoneR = g + 1 < nGroups;
    const double dCoreLo = bZoneL ? dZoneHi(g) : -dInf, dCoreHi = bZoneR ? dZoneLo(g + 1) : dInf;
    const double dWidthL = bZoneL ? dZoneHi(g) - dZoneLo(g) + 3.0 * dSlack : 0.0;
    const double dWidthR = bZoneR ? dZoneHi(g + 1) - dZoneLo(g + 1) + 3.0 * dSlack : 0.0;
    const size_t iEnd = oCopies.nFirstBeyond(dLastX - (bZoneL ? dZoneLo(g) : -dInf) + dSlack);
    // Neighbouring copies closer than the span (less the rounding) overlap:
    // a run of them covers the span from the first copy's start to the
    // last one's end.
    const double dMaxGap = (dCoreHi - dCoreLo) - 2.0 * dSlack;
    // The run of copies i to j: the span from the first's start to the
    // last's end, and the zones of the copies nearest its ends, which may
    // reach beyond it.
    auto vRun = [&](size_t i, size_t j) {
      ++rllWork;
      const double dAtI = oCopies[i].dAt, dAtJ = oCopies[j].dAt;
      const double dLo = std::max(0.0, std::ceil(dCoreLo + dAtI + dSlack));
      const double dHi = std::min(dLastX, std::ceil(dCoreHi + dAtJ - dSlack) - 1.0);
      if (dLo <= dHi) vecOut.emplace_back(static_cast<int>(dLo), static_cast<int>(dHi));
      if (bZoneL)
        for (size_t k = i; k <= j && oCopies[k].dAt - dAtI < dWidthL; ++k) vTestZone(g, oCopies[k]);
      if (bZoneR)
        for (size_t k = j + 1; k-- > i && dAtJ - oCopies[k].dAt < dWidthR;)
          vTestZone(g + 1, oCopies[k]);
    };
    const size_t iFrom = oCopies.nFirstFrom((bZoneR ? -dZoneHi(g + 1) : -dInf) - dSlack);
    if (bZoneL && bZoneR && dMaxGap < oCopies.dMinGap()) {
      // No two copies overlap: each is a run of its own, and only those
      // that bring a column within the span or its zones cover any.
      oCopies.vEachWithColumnIn(dZoneLo(g), dZoneHi(g + 1), 2.0 * dSlack, iFrom, iEnd,
                                [&](size_t i) { vRun(i, i); });
      continue;
    }
    for (size_t i = iFrom; i < iEnd;) {
      const size_t j = oCopies.nRunEnd(i, iEnd, dMaxGap);
      vRun(i, j);
      i = j + 1;
    }
  }
}

// Joins the column ranges of a row into runs apart and gives them to
// oErasure: sorted when they are few against the columns they reach,
// counted into the columns otherwise (vecCount is kept zero between calls).
void vGiveRanges(CShadowErasure& oErasure, int nY, std::vector<std::pair<int, int>>& vecRanges,
                 std::vector<int>& vecCount) {
  if (vecRanges.empty()) return;
  int nLo = vecRanges[0].first, nHi = vecRanges[0].second;
  for (const auto& oRange : vecRanges) {
    nLo = std::min(nLo, oRange.first);
    nHi = std::max(nHi, oRange.second);
  }
  const size_t nRanges = vecRanges.size();
  if (nRanges < 64 || nRanges * 8 < static_cast<size_t>(nHi - nLo) + 1) {
    std::sort(vecRanges.begin(), vecRanges.end());
    int nFrom = vecRanges[0].first, nTo = vecRanges[0].second;  // the run being joined
    for (const auto& oRange : vecRanges) {
      if (oRange.first > nTo + 1) {
        oErasure.vAdd(nY, nFrom, nTo);
        nFrom = oRange.first;
      }
      nTo = std::max(nTo, oRange.second);
    }
    oErasure.vAdd(nY, nFrom, nTo);
  } else {
    // Each range adds 1 at its first column and takes it off past its last.
    if (vecCount.size() < static_cast<size_t>(nHi) + 2)
      vecCount.resize(static_cast<size_t>(nHi) + 2, 0);
    for (const auto& oRange : vecRanges) {
      ++vecCount[static_cast<size_t>(oRange.first)];
      --vecCount[static_cast<size_t>(oRange.second) + 1];
    }
    int nDepth = 0, nFrom = nLo;
    for (int nX = nLo; nX <= nHi + 1; ++nX) {
      const int nBefore = nDepth;
      nDepth += vecCount[static_cast<size_t>(nX)];
      vecCount[static_cast<size_t>(nX)] = 0;
      if (nBefore == 0 && nDepth > 0) nFrom = nX;
      if (nBefore > 0 && nDepth == 0) oErasure.vAdd(nY, nFrom, nX - 1);
    }
  }
  vecRanges.clear();
}

// A polygon's X coordinate moved to a copy, rounded as bRotate rounds it.
inline double dMoved(double dX, const tCopy& oCopy) {
  double d = dX + oCopy.dShift;
  if (oCopy.dOffset != 0.0) d += oCopy.dOffset;
  return d;
}

// Erases the pixels of a polygon (vertices pdX, pdY) at any of the copies.
void vErasePolygon(const double* pdX, const double* pdY, int nVertices, CCopies& oCopies,
                   CShadowErasure& oErasure) {
  Cimage* poImage = oErasure.poImage();
  const int nDim0 = poImage->nGetDimension(0), nDim1 = poImage->nGetDimension(1);
  if (nDim0 <= 0 || nDim1 <= 0 || oCopies.size() == 0) return;
  oCopies.vSortAndIndex();
  // The rows of the polygon's box, as the erase bounds them.
  double dY0 = 999999.0, dY1 = -999999.0, dMaxAbsX = 0.0;
  for (int i = 0; i < nVertices; i++) {
    if (pdY[i] < dY0) dY0 = pdY[i];
    if (pdY[i] > dY1) dY1 = pdY[i];
    dMaxAbsX = std::max(dMaxAbsX, std::fabs(pdX[i]));
  }
  const int nRow0 = nBound(nTruncToInt(dY0), nDim1), nRow1 = nBound(nTruncToInt(dY1), nDim1);
  // The margin: a crossing computed at a copy differs from the one computed
  // at the polygon's own position, moved by the copy's shift and offset, by
  // less than 25 units in the last place of the magnitudes summed (the
  // largest vertex X, shift and offset); the margin is 128 such units, the
  // slack for the sums made here 8.
  double dMaxMove = 0.0;
  for (size_t k = 0; k < oCopies.size(); ++k)
    dMaxMove = std::max(dMaxMove, std::fabs(oCopies[k].dShift) + std::fabs(oCopies[k].dOffset));
  const double dMagnitude = dMaxAbsX + dMaxMove + nDim0 + 2.0;
  const double dMargin = std::ldexp(dMagnitude, -46), dSlack = std::ldexp(dMagnitude, -50);
  // The crossings that some copy brings within reach of the image.
  const double dWindowLo = -oCopies[oCopies.size() - 1].dAt - 2.0 - 4.0 * dMargin;
  const double dWindowHi = (nDim0 - 1) - oCopies[0].dAt + 2.0 + 4.0 * dMargin;
  // Where the edge (i, j), j the vertex before i, crosses row dY, computed
  // as the point test computes it; for the rows an edge spans, it moves
  // one way only as the row goes on (every step of the sum is rounded
  // monotonically), so that the rows in which it lies left of the window,
  // within it and beyond it follow each other in one order.
  auto dCross = [&](int i, double dY) {
    const int j = i > 0 ? i - 1 : nVertices - 1;
    return pdX[i] + (pdX[j] - pdX[i]) * (dY - pdY[i]) / (pdY[j] - pdY[i]);
  };
  auto nSide = [&](int i, int nY) {  // 0 left of the window, 1 within, 2 beyond
    const double d = dCross(i, nY);
    return d > dWindowHi ? 2 : (d < dWindowLo ? 0 : 1);
  };
  // The first row of (nA, nB] on another side than nA's, nB's being other.
  auto nSideChange = [&](int i, int nA, int nB) {
    const int nSideA = nSide(i, nA);
    while (nB - nA > 1) {
      const int nMid = nA + (nB - nA) / 2;
      (nSide(i, nMid) == nSideA ? nA : nB) = nMid;
    }
    return nB;
  };
  // Each edge's rows within the box, rows y with min(y_i, y_j) <= y <
  // max(y_i, y_j): those in which it lies within the window are computed
  // row by row; those beyond the window count only as one crossing beyond
  // every pixel (kept as the rows where they begin and end), those left of
  // it not at all.
  struct tEdgeRows {
    int nFirst, nLast, nEdge;
    bool operator<(const tEdgeRows& o) const {
      return nFirst != o.nFirst ? nFirst < o.nFirst : nEdge < o.nEdge;
    }
  };
  std::vector<tEdgeRows> vecWithin;
  std::vector<int> vecBeyondFrom, vecBeyondPast;
  for (int i = 0, j = nVertices - 1; i < nVertices; j = i++) {
    const double dLo = std::min(pdY[i], pdY[j]), dHi = std::max(pdY[i], pdY[j]);
    if (!(dLo < dHi)) continue;  // spans no row
    const double dFirst = std::max(std::ceil(dLo), static_cast<double>(nRow0));
    if (dFirst > static_cast<double>(nRow1) || !(dFirst < dHi)) continue;
    const int nA = static_cast<int>(dFirst);
    const int nB = static_cast<int>(std::min(std::ceil(dHi) - 1.0, static_cast<double>(nRow1)));
    auto vRows = [&](int nSideOf, int nFrom, int nTo) {
      if (nSideOf == 1) vecWithin.push_back({nFrom, nTo, i});
      if (nSideOf == 2) {
        vecBeyondFrom.push_back(nFrom);
        vecBeyondPast.push_back(nTo + 1);
      }
    };
    const int nSideA = nSide(i, nA), nSideB = nSide(i, nB);
    if (nSideA == nSideB) {
      vRows(nSideA, nA, nB);
      continue;
    }
    const int nC = nSideChange(i, nA, nB);
    vRows(nSideA, nA, nC - 1);
    const int nSideC = nSide(i, nC);
    if (nSideC == nSideB) {
      vRows(nSideB, nC, nB);
      continue;
    }
    const int nD = nSideChange(i, nC, nB);  // from within the window to beyond it, or back
    vRows(nSideC, nC, nD - 1);
    vRows(nSideB, nD, nB);
  }
  if (!oErasure.bSpend(nVertices)) return;
  std::sort(vecWithin.begin(), vecWithin.end());
  std::sort(vecBeyondFrom.begin(), vecBeyondFrom.end());
  std::sort(vecBeyondPast.begin(), vecBeyondPast.end());
  std::vector<std::pair<int, int>> vecActive, vecStill;  // (last row, edge)
  std::vector<std::pair<double, int>> vecCross;
  std::vector<double> vecBounds;
  std::vector<int> vecEdge;
  std::vector<tGroup> vecGroups;
  std::vector<std::pair<int, int>> vecRanges;
  std::vector<int> vecCount;
  size_t nNext = 0, nBeyondFrom = 0, nBeyondPast = 0;
  int nBeyond = 0;  // edges beyond the window in this row
  for (int nY = nRow0; nY <= nRow1; nY++) {
    if (vecActive.empty() && nBeyond % 2 == 0) {
      // No pixel of the rows up to the next change is inside.
      int64_t llNext = static_cast<int64_t>(nRow1) + 1;
      if (nNext < vecWithin.size()) llNext = std::min<int64_t>(llNext, vecWithin[nNext].nFirst);
      if (nBeyondFrom < vecBeyondFrom.size())
        llNext = std::min<int64_t>(llNext, vecBeyondFrom[nBeyondFrom]);
      if (nBeyondPast < vecBeyondPast.size())
        llNext = std::min<int64_t>(llNext, vecBeyondPast[nBeyondPast]);
      if (llNext > nRow1) break;
      nY = std::max(nY, static_cast<int>(llNext));
    }
    for (; nBeyondFrom < vecBeyondFrom.size() && vecBeyondFrom[nBeyondFrom] <= nY; ++nBeyondFrom)
      ++nBeyond;
    for (; nBeyondPast < vecBeyondPast.size() && vecBeyondPast[nBeyondPast] <= nY; ++nBeyondPast)
      --nBeyond;
    for (; nNext < vecWithin.size() && vecWithin[nNext].nFirst <= nY; ++nNext)
      vecActive.emplace_back(vecWithin[nNext].nLast, vecWithin[nNext].nEdge);
    const double dY = nY;
    vecCross.clear();
    vecStill.clear();
    for (const auto& oActive : vecActive) {
      if (oActive.first < nY) continue;
      vecStill.push_back(oActive);
      const double dAt = dCross(oActive.second, dY);
      if (dAt == dAt) vecCross.emplace_back(dAt, oActive.second);  // no pixel lies left of a NaN
    }
    vecActive.swap(vecStill);
    // The row, its crossings and their sort.
    int64_t llCrossings = static_cast<int64_t>(vecCross.size()), llLog = 1;
    while ((int64_t{1} << llLog) < llCrossings) ++llLog;
    if (!oErasure.bSpend(kRowWork + llCrossings * llLog)) return;
    // The active edges cross the row within the window (their rows were
    // split so); those beyond it count only by their number.
    const int nFarBeyond = nBeyond;
    if (vecCross.empty() && nFarBeyond % 2 == 0) continue;
    std::sort(vecCross.begin(), vecCross.end());
    vecBounds.clear();
    vecEdge.clear();
    for (const auto& o : vecCross) {
      vecBounds.push_back(o.first);
      vecEdge.push_back(o.second);
    }
    const int nCrossings = static_cast<int>(vecBounds.size()) + nFarBeyond;
    // A pixel of a zone is inside when an odd number of the row's crossings
    // at that copy lie beyond it, computed as the point test computes them.
    auto fnTest = [&](int g, const tCopy& oCopy, int nX) {
      if (nX < oCopy.nX0 || nX > oCopy.nX1) return false;
      const tGroup& oGroup = vecGroups[static_cast<size_t>(g)];
      int nAtCopyBeyond = nCrossings - 1 - oGroup.nLast;
      const double dX = nX;
      for (int n = oGroup.nFirst; n <= oGroup.nLast; ++n) {
        const int i = vecEdge[static_cast<size_t>(n)];
        const int j = i > 0 ? i - 1 : nVertices - 1;
        const double dXi = dMoved(pdX[i], oCopy), dXj = dMoved(pdX[j], oCopy);
        if (dX < dXi + (dXj - dXi) * (dY - pdY[i]) / (pdY[j] - pdY[i])) ++nAtCopyBeyond;
      }
      return nAtCopyBeyond % 2 == 1;
    };
    int64_t llWork = 0;
    vUnionRow(vecBounds, nFarBeyond, dMargin, dSlack, oCopies, nDim0, fnTest, vecGroups, vecRanges,
              llWork);
    if (!oErasure.bSpend(llWork + kRangeWork * static_cast<int64_t>(vecRanges.size()))) return;
    vGiveRanges(oErasure, nY, vecRanges, vecCount);
  }
}

// Largest non-negative double d with f(d) <= dLimit (bLargest) or smallest
// with f(d) >= dLimit, for f non-decreasing on the non-negative doubles,
// whose bit patterns are ordered as the values; f(dFrom) lies on the near
// side of the limit and f(dTo) on the far side.  The search starts at
// dGuess and goes out from it in doubling steps before it halves, so that
// a guess a few units in the last place off costs a few evaluations.
template <class F>
double dThreshold(const F& f, double dLimit, bool bLargest, double dFrom, double dTo,
                  double dGuess) {
  auto bNear = [&](uint64_t n) {
    double d;
    std::memcpy(&d, &n, sizeof(d));
    return bLargest ? f(d) <= dLimit : f(d) < dLimit;
  };
  uint64_t nFrom, nTo, nGuess;
  std::memcpy(&nFrom, &dFrom, sizeof(nFrom));
  std::memcpy(&nTo, &dTo, sizeof(nTo));
  if (dGuess > dFrom && dGuess < dTo) {
    std::memcpy(&nGuess, &dGuess, sizeof(nGuess));
    if (bNear(nGuess)) {
      nFrom = nGuess;
      for (uint64_t nStep = 1; nTo - nFrom > nStep; nStep *= 2) {
        if (!bNear(nFrom + nStep)) {
          nTo = nFrom + nStep;
          break;
        }
        nFrom += nStep;
      }
    } else {
      nTo = nGuess;
      for (uint64_t nStep = 1; nTo - nFrom > nStep; nStep *= 2) {
        if (bNear(nTo - nStep)) {
          nFrom = nTo - nStep;
          break;
        }
        nTo -= nStep;
      }
    }
  }
  while (nTo - nFrom > 1) {
    const uint64_t nMid = nFrom + (nTo - nFrom) / 2;
    (bNear(nMid) ? nFrom : nTo) = nMid;
  }
  double d;
  const uint64_t nAt = bLargest ? nFrom : nTo;
  std::memcpy(&d, &nAt, sizeof(d));
  return d;
}

// Erases the pixels of the annulus nI^2 <= d^2 <= nO^2 around the copies'
// centres (centre Y dCenterY), and the centre pixel of every copy.
void vEraseCircle(double dCenterY, double dInner, double dOuter, CCopies& oCopies,
                  const std::vector<int>& vecCenterX, CShadowErasure& oErasure) {
  Cimage* poImage = oErasure.poImage();
  const int nDim0 = poImage->nGetDimension(0), nDim1 = poImage->nGetDimension(1);
  const int nI = nTruncToInt(dInner), nO = nTruncToInt(dOuter), nCY = nTruncToInt(dCenterY);
  if (nDim0 > 0 && nDim1 > 0 && oCopies.size() > 0) {
    oCopies.vSortAndIndex();
    const int64_t nReach = static_cast<int64_t>(nO) + 1;
    const int nY0 = nBound(nCY - nReach, nDim1), nY1 = nBound(nCY + nReach, nDim1);
    const double dI2 = static_cast<double>(nI) * nI, dO2 = static_cast<double>(nO) * nO;
    // A pixel's distance from a copy's centre is rounded by a unit of the
    // last place of the column plus the centre at most.
    double dMaxAt = 0.0;
    for (size_t k = 0; k < oCopies.size(); ++k)
      dMaxAt = std::max(dMaxAt, std::fabs(oCopies[k].dAt));
    const double dMagnitude = nDim0 + dMaxAt + 2.0;
    const double dMargin = std::ldexp(dMagnitude, -46), dSlack = std::ldexp(dMagnitude, -50);
    std::vector<double> vecBounds;
    std::vector<tGroup> vecGroups;
    std::vector<std::pair<int, int>> vecRanges;
    std::vector<int> vecCount;
    for (int nY = nY0; nY <= nY1; nY++) {
      const double dDY = nY + 0.5 - dCenterY;
      const double dDY2 = dDY * dDY;
      // The squared distance as the erase computes it, from the X distance.
      auto fD2 = [&](double dDX) { return dDX * dDX + dDY2; };
      if (!(dDY2 <= dO2)) continue;
      // The X distances d the row erases are those with dLoD <= |d| <= dHiD,
      // searched from where the exact distances lie.
      const double dFar = 2.0 * std::sqrt(dO2 + std::fabs(dDY2)) + 1.0;
      const double dHiD = dThreshold(fD2, dO2, true, 0.0, dFar, std::sqrt(dO2 - dDY2));
      const double dLoD =
          dDY2 >= dI2 ? 0.0
                      : dThreshold(fD2, dI2, false, 0.0, 2.0 * std::sqrt(dI2) + 1.0,
                                   std::sqrt(dI2 - dDY2));
      if (!oErasure.bSpend(kRowWork + kCircleRowWork)) return;
      if (!(dLoD <= dHiD)) continue;
      // Column x of a copy lies at x + 0.5 - centre: the boundaries of the
      // row relative to the centre.
      vecBounds.clear();
      vecBounds.push_back(-dHiD - 0.5);
      if (dLoD > 0.0) {
        vecBounds.push_back(-dLoD - 0.5);
        vecBounds.push_back(dLoD - 0.5);
      }
      vecBounds.push_back(dHiD - 0.5);
      auto fnTest = [&](int, const tCopy& oCopy, int nX) {
        if (nX < oCopy.nX0 || nX > oCopy.nX1) return false;
        const double dDX = nX + 0.5 - oCopy.dAt;
        const double dD2 = dDX * dDX + dDY * dDY;
        return dI2 <= dD2 && dD2 <= dO2;
      };
      int64_t llWork = 0;
      vUnionRow(vecBounds, 0, dMargin, dSlack, oCopies, nDim0, fnTest, vecGroups, vecRanges, llWork);
      if (!oErasure.bSpend(llWork + kRangeWork * static_cast<int64_t>(vecRanges.size()))) return;
      vGiveRanges(oErasure, nY, vecRanges, vecCount);
    }
  }
  for (int nCX : vecCenterX) oErasure.vAddPixel(nCX, nCY);
}

// The copy of a polygon placed by a shift and offset, with its box, or
// false when it lies wholly beside the image (it covers no pixel there:
// every crossing lies within rounding of the vertices' X range).
bool bPolygonCopy(double dShift, double dOffset, double dMinX, double dMaxX, int nDim0,
                  tCopy* poCopy) {
  poCopy->dShift = dShift;
  poCopy->dOffset = dOffset;
  poCopy->dAt = dOffset != 0.0 ? dShift + dOffset : dShift;
  const double dLo = dMoved(dMinX, *poCopy), dHi = dMoved(dMaxX, *poCopy);
  if (!(dHi >= -1.0 && dLo <= nDim0 + 1.0)) return false;
  poCopy->nX0 = nBound(nTruncToInt(std::min(999999.0, dLo)), nDim0);
  poCopy->nX1 = nBound(nTruncToInt(std::max(-999999.0, dHi)), nDim0);
  return true;
}

// The copy of a circle centred at dCenterX, or false when its annulus lies
// wholly beside the image.
bool bCircleCopy(double dCenterX, int nO, int nDim0, tCopy* poCopy) {
  const double dReach = std::fabs(static_cast<double>(nO)) + 2.0;
  if (!(dCenterX + dReach >= 0.0 && dCenterX - dReach <= nDim0)) return false;
  poCopy->dAt = dCenterX;
  const int64_t nCX = nTruncToInt(dCenterX), nR = static_cast<int64_t>(nO) + 1;
  poCopy->nX0 = nBound(nCX - nR, nDim0);
  poCopy->nX1 = nBound(nCX + nR, nDim0);
  return true;
}

void vWarnNotTwoBytes(Cimage* poImage) {
  if (poImage->nBytesPerPixel() == 2) return;
  vPrintRepeatable("WARNING! Erasing a polygon in non-two-byte pixels!\n");
}

}  // namespace

bool CPolygonGonioShadowGeometry::bErasePixels(Cimage* poImage) {
  if (poImage == nullptr) return false;
  if (!bIsAvailable()) return true;
  vWarnNotTwoBytes(poImage);
  double dMinX = 999999.0, dMaxX = -999999.0;
  for (int i = 0; i < m_nNumberOfVertices; i++) {
    dMinX = std::min(dMinX, m_pdRotated_Vertice_X_Coords[i]);
    dMaxX = std::max(dMaxX, m_pdRotated_Vertice_X_Coords[i]);
  }
  CCopies oCopies;
  tCopy oCopy;
  if (bPolygonCopy(0.0, 0.0, dMinX, dMaxX, poImage->nGetDimension(0), &oCopy))
    oCopies.m_vec.push_back(oCopy);
  CShadowErasure oErasure(poImage);
  vErasePolygon(m_pdRotated_Vertice_X_Coords, m_pdVertice_Y_Coords, m_nNumberOfVertices, oCopies,
                oErasure);
  return true;
}

bool CCircularGonioShadowGeometry::bErasePixels(Cimage* poImage) {
  if (poImage == nullptr) return false;
  CCopies oCopies;
  tCopy oCopy;
  if (bCircleCopy(m_dRotated_Center_X_Coord, nTruncToInt(m_dOuterRadius),
                  poImage->nGetDimension(0), &oCopy))
    oCopies.m_vec.push_back(oCopy);
  CShadowErasure oErasure(poImage);
  vEraseCircle(m_dCenter_Y_Coord, m_dInnerRadius, m_dOuterRadius, oCopies,
               {nTruncToInt(m_dRotated_Center_X_Coord)}, oErasure);
  return true;
}

void vEraseAtRotations(CGonioShadowGeometry* poShape, const std::vector<double>& vecRotations,
                       CShadowErasure& oErasure) {
  Cimage* poImage = oErasure.poImage();
  if (poShape == nullptr || poImage == nullptr || vecRotations.empty()) return;
  if (!oErasure.bSpend(static_cast<int64_t>(vecRotations.size()))) return;
  const int nDim0 = poImage->nGetDimension(0);
  const double dWidth = nDim0;
  CShadowWrap oWrap(poShape->m_dPixelsPerDegree, poShape->m_dPixelScaleFactor_0, dWidth);
  auto dShiftAt = [&](double dRotation) {
    return (poShape->m_dOmegaOffset - dRotation) * poShape->m_dPixelsPerDegree *
           poShape->m_dPixelScaleFactor_0;
  };
  CCopies oCopies;
  tCopy oCopy;
  if (auto* poPolygon = dynamic_cast<CPolygonGonioShadowGeometry*>(poShape)) {
    if (!poPolygon->bIsAvailable()) return;
    const double* pdX = poPolygon->m_pdVertice_X_Coords;
    double dMinX = pdX[0], dMaxX = pdX[0];
    for (int i = 1; i < poPolygon->m_nNumberOfVertices; i++) {
      dMinX = std::min(dMinX, pdX[i]);
      dMaxX = std::max(dMaxX, pdX[i]);
    }
    bool bPlaced = false;
    for (const double dRotation : vecRotations) {
      // As bRotate moves it: each vertex by the shift, then all by the wrap
      // offset of their range (a vertex that is not a number moves no end).
      const double dShift = dShiftAt(dRotation);
      double dLo = 999999.0, dHi = -999999.0, dOffset = 0.0;
      if (dMinX + dShift < dLo) dLo = dMinX + dShift;
      if (dMaxX + dShift > dHi) dHi = dMaxX + dShift;
      if (!oWrap.bOffset(dLo, dHi, &dOffset)) continue;
      bPlaced = true;
      // A shift that is not a number leaves no vertex to erase around.
      if (std::isfinite(dShift) && bPolygonCopy(dShift, dOffset, dMinX, dMaxX, nDim0, &oCopy))
        oCopies.m_vec.push_back(oCopy);
    }
    if (bPlaced) vWarnNotTwoBytes(poImage);
    if (std::isfinite(dMinX) && std::isfinite(dMaxX))
      vErasePolygon(pdX, poPolygon->m_pdVertice_Y_Coords, poPolygon->m_nNumberOfVertices, oCopies,
                    oErasure);
  } else if (auto* poCircle = dynamic_cast<CCircularGonioShadowGeometry*>(poShape)) {
    if (!poCircle->bIsAvailable()) return;
    const int nO = nTruncToInt(poCircle->m_dOuterRadius);
    std::vector<int> vecCenterX;
    for (const double dRotation : vecRotations) {
      double dCenterX = poCircle->m_dCenter_X_Coord + dShiftAt(dRotation);
      double dHi = dCenterX, dOffset = 0.0;
      if (dHi > 999999.0) dHi = 999999.0;
      if (!oWrap.bOffset(dHi - poCircle->m_dInnerRadius, dHi, &dOffset)) continue;
      dCenterX += dOffset;
      vecCenterX.push_back(nTruncToInt(dCenterX));
      if (bCircleCopy(dCenterX, nO, nDim0, &oCopy)) oCopies.m_vec.push_back(oCopy);
    }
    std::sort(vecCenterX.begin(), vecCenterX.end());
    vecCenterX.erase(std::unique(vecCenterX.begin(), vecCenterX.end()), vecCenterX.end());
    vEraseCircle(poCircle->m_dCenter_Y_Coord, poCircle->m_dInnerRadius, poCircle->m_dOuterRadius,
                 oCopies, vecCenterX, oErasure);
  } else {
    return;
  }
  // The shape holds the position of the last rotation, as after its step.
  poShape->bRotate(vecRotations.back(), dWidth);
}

// ---------------------------------------------------------------------------
// The pixels erased
// ---------------------------------------------------------------------------

CShadowErasure::CShadowErasure(Cimage* poImage) : m_poImage(poImage) {
  int64_t llPixels = 0;
  if (poImage != nullptr && poImage->nGetDimension(0) > 0 && poImage->nGetDimension(1) > 0)
    llPixels = static_cast<int64_t>(poImage->nGetDimension(0)) * poImage->nGetDimension(1);
  m_nMaxApart = std::max<size_t>(size_t{1} << 18, static_cast<size_t>(llPixels / 128));
}

bool CShadowErasure::bSpend(int64_t llWork) {
  if (m_llWork > kWorkBound - llWork) {
    m_llWork = kWorkBound + 1;
    return false;
  }
  m_llWork += llWork;
  return true;
}

void CShadowErasure::vAdd(int nY, int nX0, int nX1) {
  if (nX1 < nX0) return;
  m_vecRuns.push_back({nY, nX0, nX1});
  if (m_vecRuns.size() < 2 * std::max<size_t>(m_nJoined, 4096)) return;
  vJoin();
  if (m_nJoined > m_nMaxApart) vErase();
}

void CShadowErasure::vAddPixel(int nX, int nY) {
  if (m_poImage == nullptr || nX < 0 || nY < 0 || nX >= m_poImage->nGetDimension(0) ||
      nY >= m_poImage->nGetDimension(1))
    return;
  vAdd(nY, nX, nX);
}

void CShadowErasure::vJoin() {
  std::sort(m_vecRuns.begin(), m_vecRuns.end(), [](const tRun& a, const tRun& b) {
    return a.nY != b.nY ? a.nY < b.nY : a.nX0 < b.nX0;
  });
  size_t nOut = 0;
  for (const tRun& o : m_vecRuns) {
    if (nOut > 0 && m_vecRuns[nOut - 1].nY == o.nY &&
        static_cast<int64_t>(o.nX0) <= static_cast<int64_t>(m_vecRuns[nOut - 1].nX1) + 1) {
      m_vecRuns[nOut - 1].nX1 = std::max(m_vecRuns[nOut - 1].nX1, o.nX1);
      continue;
    }
    m_vecRuns[nOut++] = o;
  }
  m_vecRuns.resize(nOut);
  m_nJoined = nOut;
}

void CShadowErasure::vErase() {
  if (m_poImage != nullptr)
    for (const tRun& o : m_vecRuns)
      for (int nX = o.nX0; nX <= o.nX1; ++nX) (m_poImage->*m_poImage->prnSetPixel)(nX, o.nY, 0.0f);
  m_vecRuns.clear();
  m_nJoined = 0;
}

void CShadowErasure::vFinish() {
  vJoin();
  vErase();
  std::vector<tRun>().swap(m_vecRuns);
}
