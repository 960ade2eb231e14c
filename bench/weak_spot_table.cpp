// Accuracy table of the shoebox integration of weak spots, with and without
// per-slice profile fitting.
//
// Gaussian spots of several widths (pixels in the plane, images over the
// slices) lie wholly inside 21 x 21 x 7 shoeboxes on a flat background of
// 50.  For each width, twelve strong reflections of the same shape feed the
// per-slice profiles; then weak spots of COUNTS counts are integrated:
//   - noise-free at nine positions within the centre pixel: integrated over
//     true intensity (true = the spot's counts inside the box), fitted and
//     summed, and where the shortfall goes: slices outside the peak range,
//     spot counts outside the peak ellipse of the slices kept, background
//     under them, and what the profile fit changes;
//   - with Poisson counts in every voxel (DRAWS boxes, fixed seed, gain 1):
//     mean integrated over true intensity, and the mean reported sigma over
//     the scatter of the integrated intensities.
//
// usage: weak_spot_table [COUNTS [ROTWIDTH [DRAWS]]]   (1000, 4, 1000)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "C3Ddata.h"
#include "Cprofit2DPerSlice.h"

namespace {

const int knExt0 = 21, knExt1 = 21, knExt2 = 7;
const double kdBackground = 50.0;

struct Spot {
  double dCx, dCy, dCz, dTotal, dSxy, dSz;
};

// Spot counts of voxel (x, y, z), pixel centres at +0.5.
double dSpotAt(const Spot& s, int x, int y, int z) {
  const double dNorm = s.dTotal / (2 * M_PI * s.dSxy * s.dSxy * std::sqrt(2 * M_PI) * s.dSz);
  const double dx = x + 0.5 - s.dCx, dy = y + 0.5 - s.dCy, dz = z + 0.5 - s.dCz;
  return dNorm * std::exp(-(dx * dx + dy * dy) / (2 * s.dSxy * s.dSxy) -
                          dz * dz / (2 * s.dSz * s.dSz));
}

// Fills the box (Poisson counts when a generator is given); returns the
// spot's counts inside the box.
double dFill(C3Ddata& oBox, const Spot& s, std::mt19937* poGen) {
  double dIn = 0.0;
  for (int z = 0; z < knExt2; z++)
    for (int y = 0; y < knExt1; y++)
      for (int x = 0; x < knExt0; x++) {
        const double dSpot = dSpotAt(s, x, y, z);
        double v = kdBackground + dSpot;
        dIn += dSpot;
        if (poGen != nullptr) v = std::poisson_distribution<int>(v)(*poGen);
        oBox.m_pfData[x + knExt0 * (y + knExt1 * z)] = static_cast<float>(v);
      }
  return dIn;
}

struct Result {
  bool bOk;
  double dI, dSigma;      // over true
  double adLoss[4];       // slices, ellipse, background, fit (over true)
};

// Integrates one weak spot against the profiles learnt so far.
Result oIntegrate(const Spot& s, bool bFit, float fRotWidth, std::mt19937* poGen) {
  Result o = {false, 0, 0, {0, 0, 0, 0}};
  C3Ddata oBox(knExt0, knExt1, knExt2, 80, 80, 0, e3Ddata_float);
  const double dIn = dFill(oBox, s, poGen);
  oBox.m_fDetectorGain = 1.0f;
  oBox.m_bProfileFitWeak = bFit;
  oBox.m_fMinProfitPeakIntensity = 1e30f;  // the weak spot feeds no profile
  const float afGuess[3] = {80 + 10.5f, 80 + 10.5f, 3.5f};
  oBox.nCalcMask(afGuess, fRotWidth);
  if (oBox.m_nPeakStart < 0) return o;
  o.bOk = true;
  o.dI = oBox.m_fPeakIntensity / dIn;
  o.dSigma = oBox.m_fPeakIntensitySigma / dIn;
  double dOwn = 0.0;
  for (int z = 0; z < knExt2; z++) {
    const float fOwn = oBox.m_apfScratchFloat[0][z];
    double dSlice = 0.0, dInEllipse = 0.0;
    for (int y = 0; y < knExt1; y++)
      for (int x = 0; x < knExt0; x++) {
        const double d = dSpotAt(s, x, y, z);
        dSlice += d;
        if (C3Ddata::ms_pnMask[x + knExt0 * (y + knExt1 * z)] & C3Ddata::ms_nEllipsoidMask)
          dInEllipse += d;
      }
    if (z < oBox.m_nPeakStart || z > oBox.m_nPeakEnd || fOwn == 0.0f) {
      o.adLoss[0] += dSlice / dIn;
    } else {
      o.adLoss[1] += (dSlice - dInEllipse) / dIn;
      o.adLoss[2] += (dInEllipse - fOwn) / dIn;
      dOwn += fOwn;
    }
  }
  o.adLoss[3] = (dOwn - oBox.m_fPeakIntensity) / dIn;
  return o;
}

// Twelve strong reflections of the spot's shape at several positions feed
// the profiles of the profile object in use.
void vLearn(double dSxy, double dSz, float fRotWidth, std::mt19937* poGen) {
  for (int n = 0; n < 12; n++) {
    C3Ddata oBox(knExt0, knExt1, knExt2, 60 + 3 * n, 70 + 2 * n, 0, e3Ddata_float);
    const Spot s = {10.3 + 0.04 * n, 10.7 - 0.035 * n, 3.4 + 0.02 * n, 100000.0, dSxy, dSz};
    dFill(oBox, s, poGen);
    oBox.m_fDetectorGain = 1.0f;
    const float afGuess[3] = {60 + 3 * n + 10.5f, 70 + 2 * n + 10.5f, 3.5f};
    oBox.nCalcMask(afGuess, fRotWidth);
  }
}

struct Stats {
  double dMeanI, dSigmaOverScatter;
};

Stats oNoisy(double dSxy, double dSz, double dCounts, float fRotWidth, int nDraws, bool bFit) {
  Cprofit2DPerSlice oProfit;
  oProfit.m_nDim0 = oProfit.m_nDim1 = 400;
  oProfit.m_nMaxProfilesLevel = 2;
  oProfit.vSetCurrentImage(40);
  C3Ddata::m_poProfit = &oProfit;
  std::mt19937 oGen(1234);
  vLearn(dSxy, dSz, fRotWidth, &oGen);
  std::vector<double> adI;
  double dSigma = 0.0;
  for (int t = 0; t < nDraws; t++) {
    const Spot s = {10.5, 10.5, 3.5, dCounts, dSxy, dSz};
    const Result o = oIntegrate(s, bFit, fRotWidth, &oGen);
    if (!o.bOk) continue;
    adI.push_back(o.dI);
    dSigma += o.dSigma;
  }
  C3Ddata::m_poProfit = nullptr;
  const double n = static_cast<double>(adI.size());
  double dSum = 0.0, dSum2 = 0.0;
  for (double d : adI) {
    dSum += d;
    dSum2 += d * d;
  }
  const double dScatter = std::sqrt((dSum2 - dSum * dSum / n) / (n - 1));
  return {dSum / n, dSigma / n / dScatter};
}

}  // namespace

int main(int argc, char** argv) {
  const double dCounts = argc > 1 ? std::atof(argv[1]) : 1000.0;
  const float fRotWidth = argc > 2 ? static_cast<float>(std::atof(argv[2])) : 4.0f;
  const int nDraws = argc > 3 ? std::atoi(argv[3]) : 1000;
  C3Ddata::ms_nSpecialOptions = 5;
  std::printf("Weak spots of %.0f counts on a background of %.0f, %d x %d x %d boxes, "
              "rotation width %.4g, %d noisy draws\n\n",
              dCounts, kdBackground, knExt0, knExt1, knExt2, fRotWidth, nDraws);
  std::printf("  width       noise-free I/true     lost (fitted): slices ellipse background fit"
              "    noisy I/true      sigma/scatter\n");
  std::printf("  px   img    fitted  summed                                                "
              "     fitted summed    fitted summed\n");
  const double aadWidths[][2] = {{0.8, 0.8}, {0.8, 1.5}, {1.0, 1.0},
                                 {1.2, 1.3}, {1.5, 1.2}, {1.5, 1.5}};
  for (const auto& w : aadWidths) {
    Cprofit2DPerSlice oProfit;
    oProfit.m_nDim0 = oProfit.m_nDim1 = 400;
    oProfit.m_nMaxProfilesLevel = 2;
    oProfit.vSetCurrentImage(40);
    C3Ddata::m_poProfit = &oProfit;
    vLearn(w[0], w[1], fRotWidth, nullptr);
    double adClean[2] = {0, 0}, adLoss[4] = {0, 0, 0, 0};
    int nClean = 0;
    for (int k = 0; k < 9; k++) {
      const Spot s = {10.2 + 0.15 * (k % 3), 10.3 + 0.15 * (k / 3), 3.5, dCounts, w[0], w[1]};
      const Result oFit = oIntegrate(s, true, fRotWidth, nullptr);
      const Result oSum = oIntegrate(s, false, fRotWidth, nullptr);
      if (!oFit.bOk || !oSum.bOk) continue;
      nClean++;
      adClean[0] += oFit.dI;
      adClean[1] += oSum.dI;
      for (int i = 0; i < 4; i++) adLoss[i] += oFit.adLoss[i];
    }
    C3Ddata::m_poProfit = nullptr;
    const Stats oFitted = oNoisy(w[0], w[1], dCounts, fRotWidth, nDraws, true);
    const Stats oSummed = oNoisy(w[0], w[1], dCounts, fRotWidth, nDraws, false);
    const double n = nClean > 0 ? nClean : 1;
    std::printf("  %.1f  %.1f    %.3f   %.3f        %7.3f %7.3f %7.3f %7.3f"
                "             %.3f  %.3f      %.2f   %.2f\n",
                w[0], w[1], adClean[0] / n, adClean[1] / n, adLoss[0] / n, adLoss[1] / n,
                adLoss[2] / n, adLoss[3] / n, oFitted.dMeanI, oSummed.dMeanI,
                oFitted.dSigmaOverScatter, oSummed.dSigmaOverScatter);
  }
  return 0;
}
