// Overlap search of the post-integration analysis: removes the integrate
// reflections whose intensity is spoiled by a neighbouring reflection (h, k
// and l each within 1) on the same image.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "C3Ddata.h"
#include "Cprofit2DSlices.h"
#include "Crefln.h"
#include "Creflnlist.h"
#include "pomrixvec.h"

namespace {

const int knHistBins = 11;

float fFloatOr0(const Crefln& oRefln, int nField) {
  return (nField >= 0) ? oRefln.fGetField(nField) : 0.0f;
}

// The slice's ellipse; false when the list has no ellipse fields.
struct tSliceEllipse {
  double a4fA[4];
  double a2fb[2];
  double fc;
  // Callers have to test this before they use the ellipse.
  bool bOk;
};

tSliceEllipse oGetEllipse(Crefln& oSlice) {
  tSliceEllipse o = {{0, 0, 0, 0}, {0, 0}, 0, false};
  o.bOk = (oSlice.nPutGetEllipse(false, o.a4fA, o.a2fb, &o.fc) == 0);
  return o;
}

}  // namespace

// Each reflection with slices and a positive intensity is tested in turn against its 26 index
// neighbours. It is removed when its strongest overlapped slice holds more than m_fIntersectMax of
// its own intensity. m_nSelect is not read, so a reflection already removed still counts as a
// neighbour.
int Cprofit2DSlices::nFindIntersections() {
  int nRemoved = 0;
  int anHist[knHistBins] = {0};
  if (m_poIntegrate != nullptr && m_poPartial != nullptr) {
    Creflnlist& oInt = *m_poIntegrate;
    Creflnlist& oPart = *m_poPartial;
    const int nInt = oInt.nGetNumReflns();
    const int nPart = oPart.nGetNumReflns();
    const int nFI_Packed = oInt.nExpandGetField(Creflnlist::ms_snPackedHKL, eReflnField_int_type);
    const int nFI_I = oInt.nGetFieldIndex(Creflnlist::ms_sfIntensity, eReflnField_float_type);
    const int nFI_Px0 = oInt.nGetFieldIndex(Creflnlist::ms_sfObsPx0, eReflnField_float_type);
    const int nFI_Px1 = oInt.nGetFieldIndex(Creflnlist::ms_sfObsPx1, eReflnField_float_type);
    const int nFP_I = oPart.nGetFieldIndex(Creflnlist::ms_sfIntensity, eReflnField_float_type);
    const int nFP_Rot = oPart.nGetFieldIndex(Creflnlist::ms_sfObsRotMid, eReflnField_float_type);
    const int nFP_Flag = oPart.nGetFieldIndex(Creflnlist::ms_snPartialFlag, eReflnField_int_type);
    const int nLinked = std::min(std::min(m_anPartialStart.size(), m_anPartialEnd.size()), nInt);

    // The slices of reflection j, [*pnStart, *pnEnd]; false when it has none.
    auto bSlices = [&](int j, int* pnStart, int* pnEnd) {
      // The range is inclusive and clipped to the partial list. The outputs are left unset when
      // the index has no link.
      if (j < 0 || j >= nLinked) return false;
      *pnStart = m_anPartialStart.d[j];
      *pnEnd = std::min(m_anPartialEnd.d[j], nPart - 1);
      return *pnStart >= 0 && *pnStart <= *pnEnd;
    };
    auto nFlags = [&](int p) { return (nFP_Flag >= 0) ? oPart[p].nGetField(nFP_Flag) : 0; };
    const int nNotStat = C3Ddata::ms_nPerSlicePostRefineNotInStatisticalMosaicity;

    if (nFI_Packed >= 0 && nInt > 0) {
      // nFindFirst searches the sorted order, so all indices are packed and sorted before the
      // first lookup.
      for (int j = 0; j < nInt; j++) oInt[j].vSetField(nFI_Packed, oInt[j].nPackHKL());
      oInt.vSort(eReflnField_int_type, nFI_Packed, nullptr);
      int* pnSort = oInt.pnGetSortIndex();

      for (int j1 = 0; j1 < nInt && pnSort != nullptr; j1++) {
        int nS1Start, nS1End;
        if (!bSlices(j1, &nS1Start, &nS1End)) continue;
        Crefln& oR1 = oInt[j1];
        const double fI1 = fFloatOr0(oR1, nFI_I);
        // Written so that NaN is rejected too; it also keeps a zero divisor out of the ratio
        // further down.
        if (!(fI1 > 0.0)) continue;
        const double fX1 = fFloatOr0(oR1, nFI_Px0);
        const double fY1 = fFloatOr0(oR1, nFI_Px1);
        const int a3nHKL[3] = {oR1.nGetH(), oR1.nGetK(), oR1.nGetL()};
        double fMax = 0.0;
        for (int p1 = nS1Start; p1 <= nS1End; p1++) {
          Crefln& oS1 = oPart[p1];
          tSliceEllipse oE1 = oGetEllipse(oS1);
          const double fRot1 = fFloatOr0(oS1, nFP_Rot);
          const bool bS1Stat = (nFlags(p1) & nNotStat) == 0;
          const double fIS1 = fFloatOr0(oS1, nFP_I);
          for (int n = 0; n < 27; n++) {
            if (n == 13) continue;  // the reflection's own indices
            // n counts through the offsets in base 3: n = 5 has the digits 0, 1, 2, that is (-1,
            // 0, +1), and n = 13 gives (0, 0, 0), the case skipped above.
            const int a3nNext[3] = {a3nHKL[0] + n / 9 - 1, a3nHKL[1] + (n / 3) % 3 - 1,
                                    a3nHKL[2] + n % 3 - 1};
            const int nPacked = oR1.nPackHKL(a3nNext);
            if (nPacked < 0) continue;
            int nPos = oInt.nFindFirst(nFI_Packed, nPacked, pnSort, false);
            if (nPos < 0) continue;
            // The same indices may occur more than once; equal keys are adjacent in the sorted
            // order, so the loop takes them all.
            for (; nPos < nInt && oInt[pnSort[nPos]].nGetField(nFI_Packed) == nPacked; nPos++) {
              const int j2 = pnSort[nPos];
              int nS2Start, nS2End;
              if (!bSlices(j2, &nS2Start, &nS2End)) continue;
              const double fX2 = fFloatOr0(oInt[j2], nFI_Px0);
              const double fY2 = fFloatOr0(oInt[j2], nFI_Px1);
              double fOverlap = 0.0;
              for (int p2 = nS2Start; p2 <= nS2End; p2++) {
                Crefln& oS2 = oPart[p2];
                // Slices count as lying on the same image when their rotation midpoints agree
                // within 0.001.
                if (!(std::fabs(fRot1 - fFloatOr0(oS2, nFP_Rot)) < 0.001)) continue;
                tSliceEllipse oE2 = oGetEllipse(oS2);
                // Tests the centre of j1 in the ellipse of the j2 slice, where a value up to 1
                // lies inside; the next test does the reverse. Each time the slice whose centre is
                // tested must be within the statistical mosaicity, and what is recorded is the
                // intensity of the j1 slice.
                if (oE2.bOk && bS1Stat &&
                    fEvalEllipse(fX1 - fX2, fY1 - fY2, oE2.a4fA, oE2.a2fb, &oE2.fc) <= 1.0)
                  fOverlap = std::max(fOverlap, fIS1);
                if (oE1.bOk && (nFlags(p2) & nNotStat) == 0 &&
                    fEvalEllipse(fX2 - fX1, fY2 - fY1, oE1.a4fA, oE1.a2fb, &oE1.fc) <= 1.0)
                  fOverlap = std::max(fOverlap, fIS1);
              }
              fMax = std::max(fMax, fOverlap);
            }
          }
        }
        const double fRatio = fMax / fI1;
        if (fRatio > 0.0) {
          // Bins double in ratio: 0.25 gives log2(250) = 7.97 and bin 7. Anything below 0.002 goes
          // into bin 0, negative logarithms included.
          const double fLog = std::log2(fRatio * 1000.0);
          int nBin = 0;
          if (fLog >= knHistBins - 1)
            nBin = knHistBins - 1;
          else if (fLog > 0.0)
            nBin = static_cast<int>(fLog);
          anHist[nBin]++;
        }
        // An intensity of 1000 whose strongest overlapped slice holds 250 has ratio 0.25 and goes
        // out under a limit of 0.2. The reflection is only deselected, so positions in the list
        // and the slice links stay valid.
        if (fRatio > m_fIntersectMax) {
          oR1.m_nSelect = 1;
          nRemoved++;
        }
      }
    }
    oInt.vSetExternalSortIndex(nullptr);
  }

  if (nRemoved > 0) {
    printf("\nTotal spatial overlaps (intersections): %d\n", nRemoved);
    printf("--------------------------------------------------------------------\n");
    printf(" <=0.001 0.002 0.004 0.008 0.016 0.032 0.064 0.128 0.256 0.512 >=1.0\n");
    printf("   ");
    for (int b = 0; b < knHistBins; b++) printf("%5d ", anHist[b]);
    printf("\n--------------------------------------------------------------------\n\n");
  }
  // Written on every call, as 0 when a list is missing, because nCalcRemoveNoise adds it to its
  // totals.
  m_nTotalIntersections = nRemoved;
  return 0;
}
