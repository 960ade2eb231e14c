// Cubic splines, inverse tables, monotone envelopes, the one-to-many integer
// map, rounding helpers, "x y" plot files and the skipped-argument test.
#include "pomrixvec_util.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <vector>

#include "pomrixsys_fd.h"

// ---------------------------------------------------------------------------
// Cubic spline
// ---------------------------------------------------------------------------

int nSplineCompute(double* pfX, double* pfY, int nPoints, double fYp0, double fYpN,
                   double* pfYpp) {
  if (nPoints < 2) {
    // A single point has no curvature (and no interval to solve over).
    if (nPoints == 1) pfYpp[0] = 0.0;
    return 0;
  }
  const int n = nPoints;
  // Scratch for the right-hand side of the tridiagonal system. The forward sweep fills it while
  // pfYpp temporarily holds elimination factors, and pfYpp becomes second derivatives only in the
  // final backward loop.
  itr<double> afU;
  afU.setsize(n);
  double* u = afU.d;
  if (fYp0 > 9.9e29) {
    pfYpp[0] = u[0] = 0.0;
  } else {
    pfYpp[0] = -0.5;
    u[0] = (3.0 / (pfX[1] - pfX[0])) * ((pfY[1] - pfY[0]) / (pfX[1] - pfX[0]) - fYp0);
  }
  // Each step divides by the gaps between neighbouring x values, so pfX must be strictly ordered
  // with no repeated value.
  for (int i = 1; i < n - 1; i++) {
    const double sig = (pfX[i] - pfX[i - 1]) / (pfX[i + 1] - pfX[i - 1]);
    const double p = sig * pfYpp[i - 1] + 2.0;
    pfYpp[i] = (sig - 1.0) / p;
    u[i] = (pfY[i + 1] - pfY[i]) / (pfX[i + 1] - pfX[i]) -
           (pfY[i] - pfY[i - 1]) / (pfX[i] - pfX[i - 1]);
    u[i] = (6.0 * u[i] / (pfX[i + 1] - pfX[i - 1]) - sig * u[i - 1]) / p;
  }
  double qn, un;
  if (fYpN > 9.9e29) {
    qn = un = 0.0;
  } else {
    qn = 0.5;
    un = (3.0 / (pfX[n - 1] - pfX[n - 2])) *
         (fYpN - (pfY[n - 1] - pfY[n - 2]) / (pfX[n - 1] - pfX[n - 2]));
  }
  pfYpp[n - 1] = (un - qn * u[n - 2]) / (qn * pfYpp[n - 2] + 1.0);
  // Back substitution must run from the end down, since each entry needs the finished one after
  // it. For x 0, 1, 2 and y 0, 1, 0 with natural ends, the sweep leaves pfYpp[1] = -0.25 and u[1]
  // = -3, and this loop gives 0, -3, 0.
  for (int k = n - 2; k >= 0; k--) pfYpp[k] = pfYpp[k] * pfYpp[k + 1] + u[k];
  return 0;
}

double fSplineCalc(double fX, double fX1, double fY1, double fYpp1, double fX2, double fY2,
                   double fYpp2) {
  double xlo = fX1, ylo = fY1, y2lo = fYpp1;
  double xhi = fX2, yhi = fY2, y2hi = fYpp2;
  if (fX2 < fX1) {
    xlo = fX2, ylo = fY2, y2lo = fYpp2;
    xhi = fX1, yhi = fY1, y2hi = fYpp1;
  }
  const double h = xhi - xlo;
  if (h == 0.0) return ylo;  // no interval to interpolate over
  // a and b are the weights of the two ends and sum to 1. The cubic terms vanish at both ends, so
  // the curve meets the given values there. fX is not clamped; outside the interval one weight
  // turns negative and the same cubic is extrapolated.
  const double a = (xhi - fX) / h;
  const double b = (fX - xlo) / h;
  return a * ylo + b * yhi + ((a * a * a - a) * y2lo + (b * b * b - b) * y2hi) * (h * h) / 6.0;
}

// ---------------------------------------------------------------------------
// Inverse of a tabulated function
// ---------------------------------------------------------------------------

int nInvFunc(double fStartX, double fStepX, itr<double>& afFunctionY, double fInvStartY,
             double fInvEndY, double fInvStepY, itr<double>& afInvFunctionX,
             bool bForceMonotonic) {
  const int nSize = afFunctionY.size();
  if (nSize == 0) return 1;
  afInvFunctionX.clear();
  double* y = afFunctionY.d;
  const int L = nSize - 1;

  // Extremes from the two end values.
  double fMinY = y[0], fMinX = fStartX;
  double fMaxY = y[0], fMaxX = fStartX;
  const double fEndX = fStartX + fStepX * L;
  if (y[0] > y[L]) {
    fMinY = y[L];
    fMinX = fEndX;
  }
  if (y[L] > y[0]) {
    fMaxY = y[L];
    fMaxX = fEndX;
  }

  int nFalling = 0, nRising = 0;
  for (int i = 1; i <= L; i++) {
    if (y[i] < y[i - 1]) nFalling++;
    if (y[i] > y[i - 1]) nRising++;
  }
  // A constant table counts as not upward. Its lowest and highest values are then equal, so each
  // target resolves to fStartX without entering the bracket search.
  bool bUpward = nRising > 0 && nFalling == 0;
  if (nFalling > 0 && nRising > 0) {
    if (!bForceMonotonic) return 1;
    const bool bFall = nFalling >= nRising;
    // Each value is compared with its already adjusted predecessor, so one pass is enough. For
    // example 5, 3, 4, 1 has two falls and one rise and becomes 5, 3, 3, 1. A tie between rises
    // and falls counts as falling.
    for (int i = 1; i <= L; i++) {
      if (bFall ? y[i] > y[i - 1] : y[i] < y[i - 1]) y[i] = y[i - 1];
    }
    bUpward = !bFall;
  }

  // An end below the start means "up to the table's largest value"; when the start is above that
  // as well, the range is empty. fEnd is therefore not below fInvStartY, and only a positive step
  // can give a positive count.
  const double fEnd =
      fInvStartY <= fInvEndY ? fInvEndY : (fInvStartY > fMaxY ? fInvStartY : fMaxY);
  // Rounded to the nearest whole number of steps, with the end itself left out: 0 to 1 in steps of
  // 0.25 gives four points, the last at 0.75.
  const double dCount = std::floor((fEnd - fInvStartY) / fInvStepY + 0.5);
  // A grid that cannot be counted (zero or non-finite step) or held.
  if (std::isnan(dCount) || dCount > static_cast<double>(INT_MAX / sizeof(double)))
    return 1;
  // A negative count, as from a negative step, yields an empty table and still returns 0.
  const int nPointsInv = dCount > 0.0 ? static_cast<int>(dCount) : 0;
  afInvFunctionX.setsize(nPointsInv);
  for (int j = 0; j < nPointsInv; j++) afInvFunctionX.d[j] = 0.0;

  // k is the side of the bracket with the lower y and l the side with the higher y. A falling
  // table is walked from its last element, so y grows along the walk in both cases. Because the
  // targets grow with j too, the bracket carries over from one target to the next and does not
  // restart.
  int k = bUpward ? 0 : L;
  int l = bUpward ? 1 : L - 1;
  const int nDir = bUpward ? 1 : -1;
  for (int j = 0; j < nPointsInv; j++) {
    const double fY = fInvStartY + j * fInvStepY;
    double fX;
    if (fY <= fMinY) {
      fX = fMinX;
    } else if (fY >= fMaxY) {
      fX = fMaxX;
    } else {
      for (;;) {
        if (k < 0 || k > L || l < 0 || l > L) return 1;
        if (y[k] <= fY && fY <= y[l]) break;
        k += nDir;
        l += nDir;
      }
      const double dSpan = y[l] - y[k];
      // Interpolates the fractional index between the bracket's ends; a flat bracket takes k. For
      // y = 10, 6, 0 and target 3, k = 2 and l = 1 give (3 * 2 + 3 * 1) / 6 = 1.5.
      const double dIndex = dSpan == 0.0 ? k : ((y[l] - fY) * k + (fY - y[k]) * l) / dSpan;
      fX = fStartX + fStepX * dIndex;
    }
    afInvFunctionX.d[j] = fX;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Monotone envelope
// ---------------------------------------------------------------------------

int nUpperLowerEnvelope(int nMode, itr<double>& afDataYIn, itr<double>& afDataYOut,
                        int nRangeLower, int nRangeUpper, itr<double>* pafDataXIn) {
  const int n = afDataYIn.size();
  if (n == 0) return 0;
  // The lower envelope is the upper envelope of the negated curve; the sign is undone when the
  // output is written.
  const double dSign = nMode == 0 ? 1.0 : -1.0;
  // All work is done on local copies and the output is cleared only at the end, so afDataYOut may
  // be the same array as afDataYIn.
  std::vector<double> w(afDataYIn.d, afDataYIn.d + n);
  for (double& d : w) d *= dSign;
  std::vector<double> out = w;

  int lo = nRangeLower < 0 ? 0 : nRangeLower;
  int hi = (nRangeUpper == -1 || nRangeUpper >= n) ? n - 1 : nRangeUpper;
  // x by point when a complete x table is given, else the index.
  const bool bX = pafDataXIn != nullptr && pafDataXIn->size() >= n;
  auto dXAt = [&](int i) { return bX ? pafDataXIn->d[i] : static_cast<double>(i); };

  if (lo <= hi) {
    // The first of equal maxima becomes the peak. As no point in the range exceeds it, it can
    // serve as the anchor of last resort for any bridge.
    int nPeak = lo;
    for (int i = lo + 1; i <= hi; i++)
      if (w[i] > w[nPeak]) nPeak = i;
    // Walks outward from the peak, first to the left and then to the right.
    for (int nDir = -1; nDir <= 1; nDir += 2) {
      auto bIn = [&](int i) { return i >= lo && i <= hi; };
      int i = nPeak + nDir;
      while (bIn(i)) {
        if (w[i] <= w[i - nDir]) {
          out[i] = w[i];
          i += nDir;
          continue;
        }
        // A rise: find its top, then bridge from the first point toward the
        // peak that is at least as high.
        const int r = i;
        int t = r;
        while (bIn(t + nDir) && w[t + nDir] > w[t]) t += nDir;
        for (int m = r; m != t + nDir; m += nDir) out[m] = w[m];
        // The point just before the rise is lower than the rise, so the search starts one further
        // in. A rise cannot begin right beside the peak, so this start does not pass it. Heights
        // are read from out because earlier bridges may have raised them.
        int j = r - 2 * nDir;
        while (j != nPeak && out[j] < w[t]) j -= nDir;
        // The line runs by x unless both ends share one x.
        const bool bByX = bX && dXAt(t) != dXAt(j);
        auto dPos = [&](int m) { return bByX ? dXAt(m) : static_cast<double>(m); };
        // Overwrites everything strictly between the anchor and the top, including the rising
        // points. By index, 5, 1, 3, 4, 2 has its anchor at 0 and its top at 3, and becomes 5,
        // 4.67, 4.33, 4, 2.
        for (int m = j + nDir; m != t; m += nDir)
          out[m] = out[j] + (out[t] - out[j]) * (dPos(m) - dPos(j)) / (dPos(t) - dPos(j));
        i = t + nDir;
      }
    }
  }

  afDataYOut.clear();
  for (int i = 0; i < n; i++) afDataYOut.add(dSign * out[i]);
  return 0;
}

// ---------------------------------------------------------------------------
// One-to-many integer map
// ---------------------------------------------------------------------------

int nCreateMapping(itr<int>& anMap, int nNumEntries) {
  // Three keys give 3, -1, -1, -1; nodes are appended behind these heads.
  anMap.clear();
  anMap.add(nNumEntries);
  for (int k = 0; k < nNumEntries; k++) anMap.add(-1);
  return 0;
}

namespace {

// Whether key nFrom exists in a well-formed map.
bool bValidKey(itr<int>& anMap, int nFrom) {
  if (anMap.size() == 0) return false;
  const int n = anMap.d[0];
  // Requiring n to be below the array size ensures that the head slot nFrom + 1 exists before it
  // is read.
  return nFrom >= 0 && nFrom < n && n < anMap.size();
}

// Calls fn(value) for each node of key nFrom, newest first, following only
// positions of nodes inside the array (and never more nodes than it holds).
template <typename F>
void vWalk(itr<int>& anMap, int nFrom, F fn) {
  const int nFirstNode = anMap.d[0] + 1;
  const int nSize = anMap.size();
  int nPos = anMap.d[nFrom + 1];
  for (int nGuard = 0; nGuard <= nSize / 2; nGuard++) {
    // Both elements of a node must lie behind the heads and inside the array. The end marker -1
    // fails the first test, so it needs no check of its own.
    if (nPos < nFirstNode || nPos > nSize - 2) return;
    // The callback returns true to stop the walk early.
    if (fn(anMap.d[nPos + 1])) return;
    nPos = anMap.d[nPos];
  }
}

}  // namespace

int nAddToMapping(itr<int>& anMap, int nFrom, int nTo, bool bPruneDuplicates) {
  if (!bValidKey(anMap, nFrom)) return 1;
  if (bPruneDuplicates) {
    bool bFound = false;
    vWalk(anMap, nFrom, [&](int nValue) { return bFound = (nValue == nTo); });
    if (bFound) return 0;
  }
  // The new node goes at the end and becomes the key's head, linking to the former head. With
  // three keys, adding 7 and then 9 to key 1 gives 3, -1, 6, -1, -1, 7, 4, 9. Links are positions,
  // not addresses, so they stay valid as the array grows.
  const int nPos = anMap.size();
  const int nNext = anMap.d[nFrom + 1];
  anMap.add(nNext);
  anMap.add(nTo);
  anMap.d[nFrom + 1] = nPos;
  return 0;
}

int nGetMapping(itr<int>& anMap, int nFrom, itr<int>& anTo, bool bFIFO) {
  // A rejected key leaves anTo as it was; a valid key without values empties it.
  if (!bValidKey(anMap, nFrom)) return 1;
  anTo.clear();
  vWalk(anMap, nFrom, [&](int nValue) {
    anTo.add(nValue);
    return false;
  });
  if (bFIFO) {
    for (int i = 0, j = anTo.size() - 1; i < j; i++, j--) {
      const int n = anTo.d[i];
      anTo.d[i] = anTo.d[j];
      anTo.d[j] = n;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Rounding
// ---------------------------------------------------------------------------

double dRoundOff(double dIn, int nDecDigits, POMRIX_WORD wCtrl) {
  if (dIn == 0.0) return 0.0;
  // A negative digit count rounds to the left of the decimal point: 1234 with -2 scales to 12.34,
  // rounds to 12 and returns 1200.
  const double dScale = std::pow(10.0, nDecDigits);
  const double dValue = std::fabs(dIn) * dScale;
  double dRound;
  // Rounding acts on the magnitude and the sign is restored at the end, so -2.1 with no decimals
  // gives -3 in mode 1 and -2 in mode 2.
  if (wCtrl == 1) {
    dRound = std::ceil(dValue);
  } else if (wCtrl == 2) {
    dRound = std::floor(dValue);
  } else {
    const double dCeil = std::ceil(dValue);
    dRound = dCeil - dValue <= 0.5 ? dCeil : std::floor(dValue);
  }
  dRound /= dScale;
  return dIn < 0.0 ? -dRound : dRound;
}

double dGetNearestMultipleInteger(double dIn, int nMultInteger, POMRIX_WORD wCtrl) {
  if (nMultInteger < 1) return dIn;
  // For 17 and a multiple of 5 the quotient 3.4 gives 20 in mode 1 and 15 in mode 2.
  return dRoundOff(dIn / nMultInteger, 0, wCtrl) * nMultInteger;
}

int nGetNearestIntFromVector(double fIn, std::vector<int>& anCheckValues, POMRIX_WORD wCtrl) {
  if (anCheckValues.empty()) {
    // Out-of-range values are held at the ends of the int range, NaN gives 0.
    const double d = dRoundOff(fIn, 0, wCtrl);
    // NaN has to be caught first: it fails both range comparisons, and converting it or an
    // out-of-range value to int is undefined.
    if (std::isnan(d)) return 0;
    if (d >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (d <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(d);
  }
  int nChoice = anCheckValues[0];
  double dBest = std::fabs(fIn - nChoice);
  for (size_t i = 1; i < anCheckValues.size(); i++) {
    const int nMember = anCheckValues[i];
    const double dDist = std::fabs(fIn - nMember);
    // Distances must match exactly to count as a tie. For 5 and the list 3, 7, mode 1 returns 7
    // and mode 2 returns 3.
    if (dDist < dBest || (dDist == dBest && ((wCtrl == 1 && nMember > nChoice) ||
                                             (wCtrl == 2 && nMember < nChoice)))) {
      nChoice = nMember;
      dBest = dDist;
    }
  }
  return nChoice;
}

// ---------------------------------------------------------------------------
// Plot files
// ---------------------------------------------------------------------------

namespace {

// Opens the plot file: a non-empty name is remembered in sLastName and
// created, otherwise the remembered file is appended to.  Null when it
// cannot be opened; *pbAppend tells which happened.
FILE* pfOpenPlot(const char* pcName, Cstring& sLastName, bool* pbAppend) {
  *pbAppend = pcName == nullptr || pcName[0] == '\0';
  if (!*pbAppend) sLastName = pcName;
  // Appending before any name has been given fails here, and the caller returns 1.
  if (sLastName.length() == 0) return nullptr;
  return pFopenKept(sLastName.string(), *pbAppend ? "a" : "w");
}

}  // namespace

int nPlot(const char* pcName, itr<double>& afY, itr<double>* pafX) {
  // Each nPlot overload remembers its own file name, so appending through one does not continue a
  // file created through the other.
  static Cstring sLastName;
  bool bAppend;
  FILE* pf = pfOpenPlot(pcName, sLastName, &bAppend);
  if (pf == nullptr) return 1;
  if (bAppend) fprintf(pf, "\n");
  const int nX = pafX != nullptr ? pafX->size() : 0;
  for (int i = 0; i < afY.size(); i++) {
    // A missing x value reads as a fresh element would: 0.
    const double dX = pafX == nullptr ? i : (i < nX ? pafX->d[i] : 0.0);
    fprintf(pf, "%lf %lf\n", dX, afY.d[i]);
  }
  fclose(pf);
  return 0;
}

int nPlot(const char* pcName, itr<double>& afY, double fStartX, double fStepX) {
  static Cstring sLastName;
  bool bAppend;
  FILE* pf = pfOpenPlot(pcName, sLastName, &bAppend);
  if (pf == nullptr) return 1;
  for (int i = 0; i < afY.size(); i++) fprintf(pf, "%lf %lf\n", fStartX + fStepX * i, afY.d[i]);
  fclose(pf);
  return 0;
}

// ---------------------------------------------------------------------------
// Command-line arguments
// ---------------------------------------------------------------------------

bool bIsSkipCommandLineArgument(const char* sArg) {
  // The null test must come first, since the later tests read the string. A backslash followed by
  // more text is not skipped.
  if (sArg == nullptr || sArg[0] == '\0' || (sArg[0] == '\\' && sArg[1] == '\0')) {
    printf("\n--------- Skipping argument --------\n");
    return true;
  }
  return false;
}
