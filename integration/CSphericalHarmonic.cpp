// Spherical-harmonic absorption surface.
#include "CSphericalHarmonic.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "pomrixvec.h"

namespace {
const double kfDegToRad = 3.14159265358979323846 / 180.0;
const double kfRadToDeg = 180.0 / 3.14159265358979323846;

// The scan unit is 16 reject units, so a reject field of 0 to 15 fits between two scans and the
// remainder taken in vGetGroupInfo splits cleanly. Both constants must keep that ratio.
const uint32_t knCodeScan = 160000000u;
const uint32_t knCodeReject = 10000000u;

// Rounding can push the dot product of two unit vectors just past 1, where acos gives NaN; this
// holds it in range. A NaN passes through unchanged, since both comparisons are false.
double fClamp1(double f) { return (f < -1.0) ? -1.0 : ((f > 1.0) ? 1.0 : f); }

bool bFinite(double f) { return std::isfinite(f); }
}  // namespace

// The counts must agree with the orders: order 1 gives (1+1)^2 = 4 harmonic terms, incident order
// 1 gives 2*1+1 = 3, so 12 products. The two term pointers stay null until vSizeTerms first runs.
CSphericalHarmonic::CSphericalHarmonic()
    : m_fSigma(3.0),
      m_fRejectSigma(50.0),
      m_nMaxIterations(5),
      m_fConvergeFraction(0.005),
      m_nMinDataToParameterRatio(2),
      m_nPrintFlag(1),
      m_nHarmonicOrder(1),
      m_nIncidentHarmonicOrder(1),
      m_nCentroSymmetric(1),
      m_nCoeffs(4),
      m_nIncidentCoeffs(3),
      m_nScans(1),
      m_nTotalCoeffs(12),
      m_pfHarmonicCoeffs(nullptr),
      m_pfIncidentHarmonicCoeffs(nullptr) {}

// The harmonic order is limited because its terms come from a fixed table; the incident order has
// no upper limit, since its terms are plain cosines and sines of multiples of the angle.
// Coefficients of an earlier fit are not cleared.
void CSphericalHarmonic::vSetHarmonics(int nHarmonicOrder, int nIncidentHarmonicOrder) {
  if (nHarmonicOrder < 0) nHarmonicOrder = 0;
  if (nHarmonicOrder > ms_nMaxHarmonicOrder) nHarmonicOrder = ms_nMaxHarmonicOrder;
  if (nIncidentHarmonicOrder < 0) nIncidentHarmonicOrder = 0;
  m_nHarmonicOrder = nHarmonicOrder;
  m_nIncidentHarmonicOrder = nIncidentHarmonicOrder;
  vSizeTerms();
}

// Values are stored unchecked. The first is the limit below which the grouped nScale calls a
// reflection weak, the second is handed to the least-squares solver by nFit, and an iteration
// count of 0 or less makes the grouped nScale return factors of 1.
void CSphericalHarmonic::vSetScaleInfo(double fSigma, double fRejectSigma, int nMaxIterations,
                                       double fConvergeFraction) {
  m_fSigma = fSigma;
  m_fRejectSigma = fRejectSigma;
  m_nMaxIterations = nMaxIterations;
  m_fConvergeFraction = fConvergeFraction;
}

// Brings the counts, the term arrays and the raw pointers into step with the current orders. The
// pointers are taken again after each setsize because resizing may move the storage, so no caller
// may hold them across a call.
void CSphericalHarmonic::vSizeTerms() {
  if (m_nHarmonicOrder < 0) m_nHarmonicOrder = 0;
  if (m_nHarmonicOrder > ms_nMaxHarmonicOrder) m_nHarmonicOrder = ms_nMaxHarmonicOrder;
  if (m_nIncidentHarmonicOrder < 0) m_nIncidentHarmonicOrder = 0;
  m_nCoeffs = (m_nHarmonicOrder + 1) * (m_nHarmonicOrder + 1);
  m_nIncidentCoeffs = 2 * m_nIncidentHarmonicOrder + 1;
  m_nTotalCoeffs = m_nCoeffs * m_nIncidentCoeffs;
  m_afHarmonicCoeffs.setsize(m_nCoeffs);
  m_pfHarmonicCoeffs = m_afHarmonicCoeffs.d;
  m_afIncidentHarmonicCoeffs.setsize(m_nIncidentCoeffs);
  m_pfIncidentHarmonicCoeffs = m_afIncidentHarmonicCoeffs.d;
}

// Fills one term per (l, k) at the given direction, in degrees, with negative k taking the sine
// and positive k the cosine of the azimuth multiple. Sizing comes first, so the order used below
// is already limited.
int CSphericalHarmonic::nCalcHarmonics(double fPolar, double fAzi) {
  vSizeTerms();
  const double c = std::cos(fPolar * kfDegToRad);
  const double s = std::sin(fPolar * kfDegToRad);
  const double c2 = c * c, c3 = c2 * c, c4 = c3 * c, c5 = c4 * c;
  const double s2 = s * s, s3 = s2 * s, s4 = s3 * s, s5 = s4 * s;
  // Unnormalised associated Legendre functions P(l, m), l and m up to 5.
  const double a6x6fP[6][6] = {
      {1.0, 0, 0, 0, 0, 0},
      {c, s, 0, 0, 0, 0},
      {3 * c2 - 1, c * s, s2, 0, 0, 0},
      {5 * c3 - 3 * c, s * (5 * c2 - 1), c * s2, s3, 0, 0},
      {35 * c4 - 30 * c2 + 3, s * (7 * c3 - 3 * c), (7 * c2 - 1) * s2, c * s3, s4, 0},
      {63 * c5 - 70 * c3 + 15 * c, s * (21 * c4 - 14 * c2 + 1), (3 * c3 - c) * s2,
       (9 * c2 - 1) * s3, c * s4, s5}};
  // The table above has rows for l up to 5 only, so the order limit cannot be raised beyond that
  // without adding rows.
  const double fAziRad = fAzi * kfDegToRad;
  for (int l = 0; l <= m_nHarmonicOrder; l++) {
    for (int k = -l; k <= l; k++) {
      double fTerm;
      if (k < 0)
        fTerm = a6x6fP[l][-k] * std::sin(-k * fAziRad);
      else if (k == 0)
        fTerm = a6x6fP[l][0];
      else
        fTerm = a6x6fP[l][k] * std::cos(k * fAziRad);
      // Order l occupies the 2l+1 places from l*l to l*l+2l. For example l = 2, k = -1 goes to
      // 4+2-1 = 5, right after l = 2, k = -2 at 4.
      m_pfHarmonicCoeffs[l * l + l + k] = fTerm;
    }
  }
  return 0;
}

// Term layout is the constant 1, then the nN cosines, then the nN sines; order 2 gives 1, cos r,
// cos 2r, sin r, sin 2r. Order 0 leaves only the constant, so the rotation then has no effect.
int CSphericalHarmonic::nCalcIncidentHarmonics(double fRot) {
  vSizeTerms();
  const double fRotRad = fRot * kfDegToRad;
  const int nN = m_nIncidentHarmonicOrder;
  m_pfIncidentHarmonicCoeffs[0] = 1.0;
  for (int i = 1; i <= nN; i++) {
    m_pfIncidentHarmonicCoeffs[i] = std::cos(i * fRotRad);
    m_pfIncidentHarmonicCoeffs[nN + i] = std::sin(i * fRotRad);
  }
  return 0;
}

// Sums harmonic term times incident term times fitted coefficient. It overwrites the shared term
// arrays, so terms computed earlier by a caller are lost.
double CSphericalHarmonic::fEvaluate(double fPolar, double fAzi, double fRot) {
  nCalcHarmonics(fPolar, fAzi);
  nCalcIncidentHarmonics(fRot);
  double fSum = 0.0;
  const int nFit = m_afFit.size();
  for (int j = 0; j < m_nCoeffs; j++) {
    for (int i = 0; i < m_nIncidentCoeffs; i++) {
      // The incident index runs fastest. nFit lays out its product terms in the same order, and
      // the two must change together.
      const int nC = i + j * m_nIncidentCoeffs;
      // Coefficients beyond the stored fit count as zero, so the result is 0 before any fit has
      // succeeded.
      if (nC < nFit)
        fSum += m_pfHarmonicCoeffs[j] * m_pfIncidentHarmonicCoeffs[i] * m_afFit.d[nC];
    }
  }
  return fSum;
}

// Solves by weighted least squares for the coefficients that fEvaluate uses. Returns 1 on too
// little data, an unsolved system or non-finite results, with m_afFit unchanged; the outlier flags
// may already have been replaced by then. An empty anUse takes every point, while an empty sigma
// or rotation array stands for 1 or 0 throughout.
int CSphericalHarmonic::nFit(itr<double>& afValues, itr<double>& afValuesSigma,
                             itr<double>& afPolar, itr<double>& afAzi, itr<double>& afScanRot,
                             itr<int>& anUse) {
  const int nPoints = afValues.size();
  if (nPoints < 1) return 1;
  if (afPolar.size() < nPoints || afAzi.size() < nPoints) return 1;
  // These two calls serve only to bring m_nTotalCoeffs up to date with the orders before it is
  // read below; the terms themselves are overwritten later.
  nCalcHarmonics(0.0, 0.0);
  nCalcIncidentHarmonics(0.0);
  const int nMates = (m_nCentroSymmetric != 0) ? 2 : 1;
  const int nT = m_nTotalCoeffs;

  // Rows of the fit: value, sigma and the product terms.
  std::vector<double> afRowValues, afRowSigmas, afRowTerms;
  afRowValues.reserve(static_cast<size_t>(nPoints) * nMates);
  afRowSigmas.reserve(static_cast<size_t>(nPoints) * nMates);
  afRowTerms.reserve(static_cast<size_t>(nPoints) * nMates * nT);
  for (int p = 0; p < nPoints; p++) {
    // With a non-empty anUse, points past its end are skipped just like those marked 0.
    if (anUse.size() > 0 && (p >= anUse.size() || anUse.d[p] == 0)) continue;
    const double fSigma = (afValuesSigma.size() > 0)
                              ? ((p < afValuesSigma.size()) ? afValuesSigma.d[p] : 1.0)
                              : 1.0;
    const double fValue = afValues.d[p];
    // A point without a positive finite sigma cannot be weighed.
    if (!(fSigma > 0.0) || !bFinite(fSigma) || !bFinite(fValue)) continue;
    const double fRot = (p < afScanRot.size()) ? afScanRot.d[p] : 0.0;
    // In the centrosymmetric case the same value is entered for v and -v, two adjacent rows per
    // point. Polar 30, azimuth 40 is paired with polar 150, azimuth 220. The flag folding at the
    // end relies on this adjacency.
    for (int nMate = 0; nMate < nMates; nMate++) {
      afRowValues.push_back(fValue);
      afRowSigmas.push_back(fSigma);
      // The mate is the inverted direction -v.
      if (nMate == 0)
        nCalcHarmonics(afPolar.d[p], afAzi.d[p]);
      else
        nCalcHarmonics(180.0 - afPolar.d[p], afAzi.d[p] + 180.0);
      nCalcIncidentHarmonics(fRot);
      for (int j = 0; j < m_nCoeffs; j++)
        for (int i = 0; i < m_nIncidentCoeffs; i++)
          afRowTerms.push_back(m_pfHarmonicCoeffs[j] * m_pfIncidentHarmonicCoeffs[i]);
    }
  }
  const int nRows = static_cast<int>(afRowValues.size());
  // Rows are counted, not points: with 12 coefficients and mates on, 6 usable points give 12 rows
  // and pass this test.
  if (nRows < nT) return 1;

  // The design matrix as one block of nT columns of nRows values.
  std::vector<double> afDesign(static_cast<size_t>(nRows) * nT);
  std::vector<double*> apfFuncs(nT);
  for (int nC = 0; nC < nT; nC++) {
    // The terms were collected row by row, while the solver is given one pointer per coefficient,
    // so they are transposed here. The pointers lead into afDesign, which must not be resized
    // while they are in use.
    apfFuncs[nC] = afDesign.data() + static_cast<size_t>(nC) * nRows;
    for (int r = 0; r < nRows; r++) apfFuncs[nC][r] = afRowTerms[static_cast<size_t>(r) * nT + nC];
  }
  std::vector<double> afArgs(nT, 0.0), afSigmas(nT, 0.0);
  -m_anOutlierReject;
  // The solver's rejection limit is a static shared with its other callers. It is put back right
  // after the call and before any return, so this object's limit does not leak into their fits.
  const double fOldReject = ms_fLeastSquaresOutlierRejectIoverSig;
  ms_fLeastSquaresOutlierRejectIoverSig = m_fRejectSigma;
  const int nSolve =
      nSolveLeastSquares(nT, nRows, afRowValues.data(), afRowSigmas.data(), apfFuncs.data(),
                         afArgs.data(), afSigmas.data(), nullptr, nullptr, &m_anOutlierReject);
  ms_fLeastSquaresOutlierRejectIoverSig = fOldReject;
  // A system that could not be solved leaves the previous coefficients.
  if (nSolve != 0) return 1;
  // All results are checked before any is stored, so a bad one cannot leave m_afFit half replaced.
  for (int nC = 0; nC < nT; nC++) {
    if (!bFinite(afArgs[nC]) || !bFinite(afSigmas[nC])) return 1;
  }
  m_afFit.setsize(nT);
  m_afFitSigma.setsize(nT);
  for (int nC = 0; nC < nT; nC++) {
    m_afFit.d[nC] = afArgs[nC];
    m_afFitSigma.d[nC] = afSigmas[nC];
  }
  const int nFlags = m_anOutlierReject.size();
  // Folds one flag per row into one per point by keeping the flag of the direct direction: with
  // mates, flag 4 becomes flag 2. Working in place is sound because the source index 2p is never
  // below p. Points left out of the rows have no flag, so the index counts the points kept.
  if (nMates == 2 && nFlags % 2 == 0) {
    for (int p = 0; p < nFlags / 2; p++) m_anOutlierReject.d[p] = m_anOutlierReject.d[2 * p];
    m_anOutlierReject.setsize(nFlags / 2);
  }
  return 0;
}

// Evaluates the current fit at each direction, up to the shorter of the two angle arrays; missing
// rotations count as 0. The output is emptied before the inputs are read, so it must not be one of
// them.
int CSphericalHarmonic::nSimulate(itr<double>& afValues, itr<double>& afPolar, itr<double>& afAzi,
                                  itr<double>& afRotAngle) {
  const int nPoints = (afPolar.size() < afAzi.size()) ? afPolar.size() : afAzi.size();
  -afValues;
  for (int p = 0; p < nPoints; p++) {
    const double fRot = (p < afRotAngle.size()) ? afRotAngle.d[p] : 0.0;
    afValues + fEvaluate(afPolar.d[p], afAzi.d[p], fRot);
  }
  return 0;
}

// Ungrouped form: the empty use list takes every point and the empty rotation array puts all of
// them at rotation 0. The result is the fit left in m_afFit; the simulated values are local and
// dropped.
int CSphericalHarmonic::nScale(itr<double>& afValues, itr<double>& afValuesSigma,
                               itr<double>& afPolar, itr<double>& afAzi) {
  itr<double> afNoRot;
  itr<int> anNoUse;
  itr<double> afSim;
  for (int nRound = 0; nRound < 2; nRound++) {
    if (nFit(afValues, afValuesSigma, afPolar, afAzi, afNoRot, anNoUse) != 0) return 1;
    if (nSimulate(afSim, afPolar, afAzi, afNoRot) != 0) return 1;
  }
  return 0;
}

// Packs the three fields into one 32-bit code that vGetGroupInfo takes apart. Scan 2, reject 3,
// group 45 gives 320000000 + 30000000 + 45 = 350000045.
void CSphericalHarmonic::vSetGroupInfo(int& nCode, int nGroup, int nScan, int nReject) {
  // A code holds a group of 0 to 9,999,999, a reject field of 0 to 15 and
  // a scan of 0 to 26, within 32 bits: the last scan cannot take every
  // group with every reject field. A value the code cannot hold would
  // decode as another group, scan and reject: it is refused and the code
  // is left as it was.
  const int64_t nU = static_cast<int64_t>(nReject) * knCodeReject +
                     static_cast<int64_t>(nScan) * knCodeScan + static_cast<int64_t>(nGroup);
  if (nGroup < 0 || nGroup >= static_cast<int>(knCodeReject) || nScan < 0 || nReject < 0 ||
      nReject >= static_cast<int>(knCodeScan / knCodeReject) || nU > UINT32_MAX) {
    std::printf(
        "ERROR in CSphericalHarmonic::vSetGroupInfo: group %d, scan %d, reject %d cannot be "
        "packed.\n",
        nGroup, nScan, nReject);
    return;
  }
  nCode = static_cast<int>(static_cast<uint32_t>(nU));
}

// The code must be read as unsigned: from scan 14 on it exceeds the signed range and is stored as
// a negative int. The group can be taken straight from the whole code because the scan unit is a
// multiple of the reject unit.
void CSphericalHarmonic::vGetGroupInfo(int nCode, int& nGroup, int& nScan, int& nReject) {
  const uint32_t nU = static_cast<uint32_t>(nCode);
  nScan = static_cast<int>(nU / knCodeScan);
  nReject = static_cast<int>((nU % knCodeScan) / knCodeReject);
  nGroup = static_cast<int>(nU % knCodeReject);
}

// Refines one factor per reflection by fitting a surface to each scan in turn, with values divided
// by their group's mean as data. Reflections of one group must be adjacent in the arrays. The
// reject bits in anGroup are updated on the way, also when the call later returns 1;
// afScaleFactorsOut is written only on success.
int CSphericalHarmonic::nScale(itr<double>& afValues, itr<double>& afValuesSigma,
                               itr<double>& afPolar, itr<double>& afAzi, itr<int>& anGroup,
                               itr<double>& afScanRot, itr<double>& afScaleFactorsOut) {
  const int nRefs = afValues.size();
  if (anGroup.size() < nRefs || afPolar.size() < nRefs || afAzi.size() < nRefs) return 1;
  int nGroup, nScan, nReject;
  m_nScans = 1;
  for (int r = 0; r < nRefs; r++) {
    vGetGroupInfo(anGroup.d[r], nGroup, nScan, nReject);
    // Scans are numbered from 0, so the count is the highest number found plus one; gaps are
    // allowed and skipped below.
    if (nScan + 1 > m_nScans) m_nScans = nScan + 1;
  }
  // afA holds the factors every scan of a round works from, afS the ones being made. Starting at 1
  // means the first round averages the uncorrected values.
  std::vector<double> afA(nRefs, 1.0), afS(nRefs, 1.0);
  auto fSigmaOf = [&](int r) {
    return (r < afValuesSigma.size()) ? afValuesSigma.d[r] : 1.0;
  };
  auto fRotOf = [&](int r) { return (r < afScanRot.size()) ? afScanRot.d[r] : 0.0; };
  // Weight of a reflection: a sigma that is not positive counts as 1.
  auto fWeightSigmaOf = [&](int r) {
    const double f = fSigmaOf(r);
    return (f > 0.0) ? f : 1.0;
  };
  // Sets or clears bits in the packed code, keeping group and scan. It also leaves nGroup, nScan
  // and nReject, captured by reference, holding the fields of reflection r.
  auto vAddBits = [&](int r, int nBits, bool bSet) {
    vGetGroupInfo(anGroup.d[r], nGroup, nScan, nReject);
    nReject = bSet ? (nReject | nBits) : (nReject & ~nBits);
    vSetGroupInfo(anGroup.d[r], nGroup, nScan, nReject);
  };

  itr<double> afFitValues, afFitSigmas, afFitPolar, afFitAzi, afFitRot;
  itr<double> afScanPolar, afScanAzi, afScanRotN, afSim;
  itr<int> anNoUse;
  std::vector<int> anFitPointOf(nRefs, -1);

  for (int nRound = 0; nRound < m_nMaxIterations; nRound++) {
    for (int n = 0; n < m_nScans; n++) {
      -afFitValues;
      -afFitSigmas;
      -afFitPolar;
      -afFitAzi;
      -afFitRot;
      int nInScan = 0;
      for (int r = 0; r < nRefs; r++) {
        // The point numbers belong to one scan's fit, so they are reset for each scan; otherwise a
        // reflection could pick up an outlier flag from a different fit.
        anFitPointOf[r] = -1;
        vGetGroupInfo(anGroup.d[r], nGroup, nScan, nReject);
        if (nScan == n) nInScan++;
      }
      // A scan number no reflection carries has nothing to fit.
      if (nInScan == 0) continue;

      int nStart = 0;
      while (nStart < nRefs) {
        int nGroupNum;
        vGetGroupInfo(anGroup.d[nStart], nGroupNum, nScan, nReject);
        int nEnd = nStart;
        // Finds the end of the run sharing this group number. The run may span several scans,
        // which is what ties their factors to a common mean.
        while (nEnd < nRefs) {
          int nG;
          vGetGroupInfo(anGroup.d[nEnd], nG, nScan, nReject);
          if (nG != nGroupNum) break;
          nEnd++;
        }
        double fSumI = 0.0, fSumW = 0.0, fSumInvA = 0.0;
        int nCount = 0, nUsable = 0;
        for (int r = nStart; r < nEnd; r++) {
          vGetGroupInfo(anGroup.d[r], nGroup, nScan, nReject);
          if (nReject & ms_nRejectExcluded) continue;
          const double fSig = fWeightSigmaOf(r);
          fSumI += (afValues.d[r] / afA[r]) / (fSig * fSig);
          fSumW += 1.0 / (fSig * fSig);
          fSumInvA += 1.0 / afA[r];
          nCount++;
          const double fSigma = fSigmaOf(r);
          // The sigma is held at 1 or more for this test, so a small sigma cannot rescue a small
          // value: 2 with sigma 0.5 is judged as 2, not 4, and is weak at a limit of 3. The weak
          // bit is never cleared in this method, so it carries over to later scans and rounds.
          if (afValues.d[r] / ((fSigma > 1.0) ? fSigma : 1.0) < m_fSigma) {
            vAddBits(r, ms_nRejectWeak, true);
            nReject |= ms_nRejectWeak;
          }
          // The mean uses members from all scans, but a fit point can come only from a member of
          // scan n that is not weak.
          if (nScan == n && !(nReject & ms_nRejectWeak)) nUsable++;
        }
        if (nCount > 1 && nUsable > 0) {
          const double fMeanInvA = fSumInvA / nCount;
          // The weighted mean of the corrected values, divided by the mean inverse factor. With
          // sigmas and factors of 1, values 90 and 110 give 200 / (2 * 1) = 100, and the fit
          // points become 0.9 and 1.1.
          const double fG = fSumI / (fSumW * fMeanInvA);
          // A group whose mean intensity is not positive gives no points.
          if (fG > 0.0 && bFinite(fG)) {
            for (int r = nStart; r < nEnd; r++) {
              vGetGroupInfo(anGroup.d[r], nGroup, nScan, nReject);
              if (nScan != n || (nReject & (ms_nRejectWeak | ms_nRejectExcluded))) continue;
              // The index must be taken before the value is appended, so that it names the place
              // the point is about to fill.
              anFitPointOf[r] = afFitValues.size();
              afFitValues + afValues.d[r] / fG;
              // The sigma is divided by the same mean as the value, which keeps their ratio and
              // thus the point's relative weight.
              afFitSigmas + fSigmaOf(r) / fG;
              afFitPolar + afPolar.d[r];
              afFitAzi + afAzi.d[r];
              afFitRot + fRotOf(r);
            }
          }
        } else if (nCount > 0) {
          for (int r = nStart; r < nEnd; r++) {
            vGetGroupInfo(anGroup.d[r], nGroup, nScan, nReject);
            if (nScan == n) vAddBits(r, ms_nRejectFewMembers, true);
          }
        }
        nStart = nEnd;
      }

      // A scan with too few points for the number of coefficients ends the whole scaling here, not
      // just its own part.
      if (nFit(afFitValues, afFitSigmas, afFitPolar, afFitAzi, afFitRot, anNoUse) != 0) return 1;

      -afScanPolar;
      -afScanAzi;
      -afScanRotN;
      // The surface is evaluated for every reflection of the scan, including those kept out of the
      // fit, so each gets a factor. The loop after the simulation walks in the same order, which
      // is why the running count k finds the right value.
      for (int r = 0; r < nRefs; r++) {
        vGetGroupInfo(anGroup.d[r], nGroup, nScan, nReject);
        if (nScan != n) continue;
        afScanPolar + afPolar.d[r];
        afScanAzi + afAzi.d[r];
        afScanRotN + fRotOf(r);
      }
      nSimulate(afSim, afScanPolar, afScanAzi, afScanRotN);
      double fMax = 0.0, fMin = 0.0, fChange = 0.0;
      int k = 0;
      for (int r = 0; r < nRefs; r++) {
        vGetGroupInfo(anGroup.d[r], nGroup, nScan, nReject);
        if (nScan != n) continue;
        afS[r] = afSim.d[k];
        // Each fit point takes its own outlier flag; other reflections of
        // the scan are not outliers of this fit.
        const int nPoint = anFitPointOf[r];
        const bool bOutlier = nPoint >= 0 && nPoint < m_anOutlierReject.size() &&
                              m_anOutlierReject.d[nPoint] != 0;
        // Unlike the weak bit, this one is rewritten each round, so a reflection can stop being an
        // outlier as the factors settle.
        vAddBits(r, ms_nRejectOutlier, bOutlier);
        if (k == 0 || afS[r] > fMax) fMax = afS[r];
        if (k == 0 || afS[r] < fMin) fMin = afS[r];
        fChange += std::fabs(afS[r] - afA[r]);
        k++;
      }
      // k cannot be 0 here, because scans without reflections were skipped at the top of the loop.
      fChange /= k;
      if (m_nPrintFlag != 0)
        printf("Scan %d Maximum Absorb = %.3lf Minimum Absorb = %.3lf Change = %.2lf%%\n", n + 1,
               fMax, fMin, 100.0 * fChange);
    }
    // New factors take effect only after all scans are done, so the result of a round does not
    // depend on the order of the scans.
    afA = afS;
  }
  -afScaleFactorsOut;
  for (int r = 0; r < nRefs; r++) afScaleFactorsOut + afA[r];
  return 0;
}

// Gives angles in degrees relative to three axes stored as consecutive rows, or the standard axes
// when the matrix is null. Vector and axes must be of unit length, and the axes mutually
// perpendicular, because the dot product is used directly as the cosine.
void CSphericalHarmonic::vVec3DToSpherical(double* pfVec, double& fPolar, double& fAzi,
                                           double* pfAxisMatIn) {
  static const double a9fIdent[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const double* pfAxes = (pfAxisMatIn != nullptr) ? pfAxisMatIn : a9fIdent;
  const double* pfA0 = pfAxes;
  const double* pfA1 = pfAxes + 3;
  const double* pfA2 = pfAxes + 6;
  const double fDot2 = pfVec[0] * pfA2[0] + pfVec[1] * pfA2[1] + pfVec[2] * pfA2[2];
  fPolar = std::acos(fClamp1(fDot2)) * kfRadToDeg;
  double a3fW[3];
  // Removing the part along axis 2 leaves the projection on the plane of axes 0 and 1, where the
  // azimuth is measured.
  for (int i = 0; i < 3; i++) a3fW[i] = pfVec[i] - fDot2 * pfA2[i];
  const double fLen = std::sqrt(a3fW[0] * a3fW[0] + a3fW[1] * a3fW[1] + a3fW[2] * a3fW[2]);
  if (!(fLen > 0.0)) {
    // Along axis 2 the azimuth is not defined; take 0.
    fAzi = 0.0;
    return;
  }
  for (int i = 0; i < 3; i++) a3fW[i] /= fLen;
  fAzi = std::acos(fClamp1(a3fW[0] * pfA0[0] + a3fW[1] * pfA0[1] + a3fW[2] * pfA0[2])) * kfRadToDeg;
  // acos covers only 0 to 180, so the side of axis 1 decides the half. For (0, -1, 0) on the
  // standard axes acos gives 90, the product with axis 1 is -1, and the azimuth becomes 270.
  if (a3fW[0] * pfA1[0] + a3fW[1] * pfA1[1] + a3fW[2] * pfA1[2] < 0.0) fAzi = 360.0 - fAzi;
}

// Inverse of vVec3DToSpherical for the same axes: the components along the three rows are added
// up, giving a unit vector when the axes are orthonormal. Polar 90, azimuth 90 returns axis 1.
void CSphericalHarmonic::vSphericalToVec3D(double fPolar, double fAzi, double* pfVec,
                                           double* pfAxisMatIn) {
  static const double a9fIdent[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const double* pfAxes = (pfAxisMatIn != nullptr) ? pfAxisMatIn : a9fIdent;
  const double fP = fPolar * kfDegToRad;
  const double fA = fAzi * kfDegToRad;
  const double f0 = std::sin(fP) * std::cos(fA);
  const double f1 = std::sin(fP) * std::sin(fA);
  const double f2 = std::cos(fP);
  for (int i = 0; i < 3; i++) pfVec[i] = f0 * pfAxes[i] + f1 * pfAxes[3 + i] + f2 * pfAxes[6 + i];
}

// Copies the harmonic term array out or in. These are the terms that nCalcHarmonics overwrites at
// its next call, not the fitted coefficients in m_afFit. On setting, the argument must not be the
// member array, which is emptied first.
int CSphericalHarmonic::nGetSetHarmonicCoeffs(bool bGet, itr<double>& afHarmonicCoeffs) {
  if (bGet) {
    -afHarmonicCoeffs;
    for (int i = 0; i < m_afHarmonicCoeffs.size(); i++) afHarmonicCoeffs + m_afHarmonicCoeffs.d[i];
  } else {
    -m_afHarmonicCoeffs;
    for (int i = 0; i < afHarmonicCoeffs.size(); i++) m_afHarmonicCoeffs + afHarmonicCoeffs.d[i];
    // Appending may have moved the storage, so the raw pointer is taken again.
    m_pfHarmonicCoeffs = m_afHarmonicCoeffs.d;
  }
  return 0;
}

int CSphericalHarmonic::nList() {
  for (int i = 0; i < m_afFit.size(); i++) printf("%3d = %5.4lf\n", i, m_afFit.d[i]);
  printf("\n");
  return 0;
}

// Prints trials of simulating and refitting a random surface without end; the loop has no exit. It
// overwrites the object's fit.
void CSphericalHarmonic::nTest() {
  const int nPoints = 500;
  itr<double> afValues, afSigmas, afPolar, afAzi, afRot, afPolarDef, afAziDef, afSim;
  itr<int> anUse;
  for (;;) {
    // A random orthonormal frame from two random vectors.
    double a9fFrame[9];
    double a3fU[3], a3fV[3];
    for (int i = 0; i < 3; i++) {
      a3fU[i] = rand() / static_cast<double>(RAND_MAX) - 0.5;
      a3fV[i] = rand() / static_cast<double>(RAND_MAX) - 0.5;
    }
    double fLen = std::sqrt(a3fU[0] * a3fU[0] + a3fU[1] * a3fU[1] + a3fU[2] * a3fU[2]);
    // A vector too short to normalise, or below a pair too nearly parallel for a usable cross
    // product, starts a new trial.
    if (!(fLen > 1e-6)) continue;
    for (int i = 0; i < 3; i++) a9fFrame[i] = a3fU[i] / fLen;
    double a3fW[3] = {a9fFrame[1] * a3fV[2] - a9fFrame[2] * a3fV[1],
                      a9fFrame[2] * a3fV[0] - a9fFrame[0] * a3fV[2],
                      a9fFrame[0] * a3fV[1] - a9fFrame[1] * a3fV[0]};
    fLen = std::sqrt(a3fW[0] * a3fW[0] + a3fW[1] * a3fW[1] + a3fW[2] * a3fW[2]);
    if (!(fLen > 1e-6)) continue;
    for (int i = 0; i < 3; i++) a9fFrame[6 + i] = a3fW[i] / fLen;
    // Axis 1 is axis 2 cross axis 0, which completes a right-handed frame.
    a9fFrame[3] = a9fFrame[7] * a9fFrame[2] - a9fFrame[8] * a9fFrame[1];
    a9fFrame[4] = a9fFrame[8] * a9fFrame[0] - a9fFrame[6] * a9fFrame[2];
    a9fFrame[5] = a9fFrame[6] * a9fFrame[1] - a9fFrame[7] * a9fFrame[0];

    vSizeTerms();
    m_afFit.setsize(m_nTotalCoeffs);
    for (int i = 0; i < m_nTotalCoeffs; i++) m_afFit.d[i] = 1 + rand() % 10;
    -afPolar;
    -afAzi;
    -afRot;
    -afPolarDef;
    -afAziDef;
    -afSigmas;
    for (int p = 0; p < nPoints; p++) {
      double a3fDir[3];
      // Points are drawn in a cube and kept only inside the unit ball, so the directions are
      // spread evenly instead of crowding toward the corners. Very short ones are dropped before
      // the division.
      do {
        for (int i = 0; i < 3; i++) a3fDir[i] = 2.0 * rand() / static_cast<double>(RAND_MAX) - 1.0;
        fLen = std::sqrt(a3fDir[0] * a3fDir[0] + a3fDir[1] * a3fDir[1] + a3fDir[2] * a3fDir[2]);
      } while (!(fLen > 1e-3) || fLen > 1.0);
      for (int i = 0; i < 3; i++) a3fDir[i] /= fLen;
      double fPolar, fAzi;
      vVec3DToSpherical(a3fDir, fPolar, fAzi, a9fFrame);
      afPolar + fPolar;
      afAzi + fAzi;
      // The surface is simulated in the random frame but fitted in the standard one. A rotation
      // mixes harmonics only within one order, so the two coefficient lists need not match; the
      // value columns are what to compare.
      vVec3DToSpherical(a3fDir, fPolar, fAzi, nullptr);
      afPolarDef + fPolar;
      afAziDef + fAzi;
      afRot + static_cast<double>(rand() % 360);
      afSigmas + 1.0;
    }
    // The values must be made before nFit, which replaces the random coefficients they come from.
    nSimulate(afValues, afPolar, afAzi, afRot);
    nList();
    nFit(afValues, afSigmas, afPolarDef, afAziDef, afRot, anUse);
    nSimulate(afSim, afPolarDef, afAziDef, afRot);
    for (int p = 0; p < 20 && p < nPoints; p++) printf("%.5lf %.5lf\n", afValues.d[p], afSim.d[p]);
    nList();
  }
}

// ---------------------------------------------------------------------------
// Spherical lookup mesh
// ---------------------------------------------------------------------------

namespace {
// Cells per axis: floor(range / step + 0.5), at least 2; a step that is
// not a positive number gives 2 cells; at most 100000 cells.
int nCellsFor(double fRange, double fStep) {
  // Written as a negated comparison so that a NaN step also ends here. A step of 5 gives 72 cells
  // over 360 degrees and 18 over 90.
  if (!(fStep > 0.0) || !bFinite(fStep) || !bFinite(fRange)) return 2;
  const double fCells = std::floor(fRange / fStep + 0.5);
  if (!(fCells >= 2.0)) return 2;
  if (fCells > 100000.0) return 100000;
  return static_cast<int>(fCells);
}
}  // namespace

CSphericalMesh::CSphericalMesh()
    : m_nDim0Azi(0),
      m_fStep0Azi(0.0),
      m_nDim1Polar(0),
      m_fStep1Polar(0.0),
      m_nNumContrib(0),
      m_nNumContribAtLastRecompute(0),
      m_nWidth(0) {
  vInit(3, 1, 90.0, 5.0, 5.0);
}

// Sets the table's shape and empties it, since stored items and cells follow the old width and
// cell counts. The steps are kept as given, not recomputed from the rounded cell count. Incident
// order 0 makes the surface depend on direction alone, and each contribution also counts for its
// opposite direction.
void CSphericalMesh::vInit(int nHarmonicOrder, int nWidth, double fMaxPolar, double fPolarStep,
                           double fAziStep) {
  m_nWidth = (nWidth > 0) ? nWidth : 0;
  m_nDim0Azi = nCellsFor(360.0, fAziStep);
  m_fStep0Azi = fAziStep;
  m_nDim1Polar = nCellsFor(fMaxPolar, fPolarStep);
  m_fStep1Polar = fPolarStep;
  if (nHarmonicOrder < 1) nHarmonicOrder = 1;
  if (nHarmonicOrder > CSphericalHarmonic::ms_nMaxHarmonicOrder)
    nHarmonicOrder = CSphericalHarmonic::ms_nMaxHarmonicOrder;
  m_oHarmonics.vSetHarmonics(nHarmonicOrder, 0);
  m_oHarmonics.m_nMinDataToParameterRatio = 2;
  m_oHarmonics.vSetCentroSymmetric(1);
  vClear();
}

// Drops contributions and table but not the shape. With both counts at 0, nGet reports failure
// until data are added and nRecompute has run.
void CSphericalMesh::vClear() {
  m_nNumContrib = 0;
  m_nNumContribAtLastRecompute = 0;
  -m_afOrigItems;
  -m_afOrigItemsSigma;
  -m_afPolar;
  -m_afAzi;
  -m_afMeshValues;
  -m_afValues;
}

// Appends m_nWidth items per contribution, stored one contribution after another. The table is not
// updated: the raised count makes nGet return 1 until nRecompute runs. A null pointer is accepted
// only when the width is 0.
int CSphericalMesh::nAdd(double fPolar, double fAzi, double fSigma, double* pfItems) {
  if (pfItems == nullptr && m_nWidth > 0) return 1;
  m_afPolar + fPolar;
  m_afAzi + fAzi;
  m_afOrigItemsSigma + fSigma;
  for (int i = 0; i < m_nWidth; i++) m_afOrigItems + pfItems[i];
  m_nNumContrib++;
  return 0;
}

// Fits a separate surface to each of the m_nWidth items and tabulates it at the cell centres, so
// that nGet needs only a lookup. Without contributions it does nothing and returns 0.
int CSphericalMesh::nRecompute() {
  if (m_nNumContrib == 0) return 0;
  const int nCells = m_nDim0Azi * m_nDim1Polar;
  itr<double> afCentrePolar, afCentreAzi, afNoRot, afSim;
  for (int p = 0; p < m_nDim1Polar; p++) {
    for (int a = 0; a < m_nDim0Azi; a++) {
      // Centres are listed with the azimuth running fastest, the order nGet's cell number assumes.
      // With steps of 5 the first is at polar 2.5, azimuth 2.5.
      afCentrePolar + (p + 0.5) * m_fStep1Polar;
      afCentreAzi + (a + 0.5) * m_fStep0Azi;
    }
  }
  m_afMeshValues.setsize(nCells * m_nWidth);
  for (int v = 0; v < m_nWidth; v++) {
    -m_afValues;
    // Picks item v out of the interleaved contributions: at width 3, item 1 comes from places 1,
    // 4, 7 and so on.
    for (int c = 0; c < m_nNumContrib; c++) m_afValues + m_afOrigItems.d[v + m_nWidth * c];
    m_oHarmonics.nScale(m_afValues, m_afOrigItemsSigma, m_afPolar, m_afAzi);
    m_oHarmonics.nSimulate(afSim, afCentrePolar, afCentreAzi, afNoRot);
    for (int g = 0; g < nCells && g < afSim.size(); g++) m_afMeshValues.d[v + m_nWidth * g] = afSim.d[g];
  }
  m_nNumContribAtLastRecompute = m_nNumContrib;
  return 0;
}

// Returns the tabulated items of the cell holding the direction, without interpolation. On a
// return of 1 pfItems is untouched; otherwise it must have room for m_nWidth values.
int CSphericalMesh::nGet(double fPolar, double fAzi, double* pfItems) {
  // The counts differ when something was added after the last nRecompute, so an outdated table is
  // refused.
  if (m_nNumContrib == 0 || m_nNumContrib != m_nNumContribAtLastRecompute) return 1;
  const int nCells = m_nDim0Azi * m_nDim1Polar;
  if (m_afMeshValues.size() < nCells * m_nWidth) return 1;
  if (!bFinite(fPolar) || !bFinite(fAzi)) return 1;
  // The cell whose range holds the angle: index floor(angle / width), the
  // azimuth taken modulo 360 degrees and the polar index held inside the
  // table.
  double fA = std::fmod(fAzi, 360.0);
  // fmod keeps the sign of its argument, so -10 stays -10 and becomes 350 here.
  if (fA < 0.0) fA += 360.0;
  double fAziIndex = (m_fStep0Azi > 0.0) ? std::floor(fA / m_fStep0Azi) : 0.0;
  double fPolarIndex = (m_fStep1Polar > 0.0) ? std::floor(fPolar / m_fStep1Polar) : 0.0;
  if (!(fAziIndex >= 0.0)) fAziIndex = 0.0;
  // The cells may not cover the full circle: a step of 7 gives 51 cells reaching 357 degrees, so
  // azimuth 358 has index 51 and is held at 50. Rounding a tiny negative angle up to exactly 360
  // is caught as well.
  if (fAziIndex > m_nDim0Azi - 1) fAziIndex = m_nDim0Azi - 1;
  if (!(fPolarIndex >= 0.0)) fPolarIndex = 0.0;
  if (fPolarIndex > m_nDim1Polar - 1) fPolarIndex = m_nDim1Polar - 1;
  // With steps of 5, polar 12 and azimuth -10 give indices 2 and 70, hence cell 2 * 72 + 70 = 214.
  const int nCell = static_cast<int>(fPolarIndex) * m_nDim0Azi + static_cast<int>(fAziIndex);
  for (int i = 0; i < m_nWidth; i++) pfItems[i] = m_afMeshValues.d[i + m_nWidth * nCell];
  return 0;
}
