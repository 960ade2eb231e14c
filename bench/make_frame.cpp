// Writes a synthetic diffraction frame in the library's native format:
// an unsigned 16-bit image with a smooth background, photon noise, a
// diffuse ring, Bragg spots and a few saturated spots.
//
// usage: make_frame WIDTH HEIGHT OUTPUT [SEED]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Cimage.h"

namespace {

// Small deterministic generator, so that frames are reproducible.
struct Lcg {
  unsigned long long m_n;
  explicit Lcg(unsigned long long n) : m_n(n * 2862933555777941757ULL + 3037000493ULL) {}
  double dNext() {  // uniform in [0, 1)
    m_n = m_n * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(m_n >> 11) / 9007199254740992.0;
  }
  double dGauss() {
    const double d1 = dNext() + 1e-12, d2 = dNext();
    return std::sqrt(-2.0 * std::log(d1)) * std::cos(6.283185307179586 * d2);
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: make_frame WIDTH HEIGHT OUTPUT [SEED]\n");
    return 2;
  }
  const int nW = std::atoi(argv[1]);
  const int nH = std::atoi(argv[2]);
  const std::string sOut = argv[3];
  const unsigned long long nSeed = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1;
  if (nW < 16 || nH < 16 || nW > 20000 || nH > 20000) {
    std::fprintf(stderr, "make_frame: sizes must lie between 16 and 20000\n");
    return 2;
  }
  // The frame replaces an earlier one of the same name.
  setenv("POMRIX_OVERWRITE", "1", 1);

  Lcg oRng(nSeed);
  std::vector<float> afCounts(static_cast<size_t>(nW) * nH);
  const double dCx = 0.52 * nW, dCy = 0.47 * nH;
  const double dRmax = std::sqrt(dCx * dCx + dCy * dCy);
  for (int y = 0; y < nH; ++y)
    for (int x = 0; x < nW; ++x) {
      const double dR = std::hypot(x - dCx, y - dCy) / dRmax;
      const double dRing = 60.0 * std::exp(-std::pow((dR - 0.35) / 0.03, 2));
      afCounts[static_cast<size_t>(y) * nW + x] = static_cast<float>(150.0 * (1.0 - 0.6 * dR) + dRing);
    }
  // Bragg spots: about one per 1500 pixels, most weak, a few strong.
  const int nSpots = static_cast<int>(static_cast<long long>(nW) * nH / 1500);
  for (int i = 0; i < nSpots + 8; ++i) {
    // The last eight overflow the detector over a core of a few pixels
    // across, as strong reflections do, so that they stay visible (red) in
    // a preview.
    const bool bSaturated = i >= nSpots;
    const double dX = 8 + oRng.dNext() * (nW - 16), dY = 8 + oRng.dNext() * (nH - 16);
    const double dSigma = bSaturated ? 0.9 + oRng.dNext() * 0.4 : 0.8 + oRng.dNext() * 1.2;
    const double dPeak = bSaturated ? 200000.0 + 200000.0 * oRng.dNext() : 200.0 * std::pow(2.0, oRng.dNext() * 7.0);
    const int nR = static_cast<int>(std::ceil(4 * dSigma));
    for (int y = static_cast<int>(dY) - nR; y <= static_cast<int>(dY) + nR; ++y)
      for (int x = static_cast<int>(dX) - nR; x <= static_cast<int>(dX) + nR; ++x) {
        if (x < 0 || y < 0 || x >= nW || y >= nH) continue;
        const double d2 = (x - dX) * (x - dX) + (y - dY) * (y - dY);
        afCounts[static_cast<size_t>(y) * nW + x] +=
            static_cast<float>(dPeak * std::exp(-d2 / (2 * dSigma * dSigma)));
      }
  }

  Cimage oImage(nW, nH);
  for (int y = 0; y < nH; ++y)
    for (int x = 0; x < nW; ++x) {
      // Photon noise, then the detector's range.
      const double dMean = afCounts[static_cast<size_t>(y) * nW + x];
      double dValue = dMean + std::sqrt(dMean) * oRng.dGauss();
      if (dValue < 0) dValue = 0;
      if (dValue > 65535) dValue = 65535;
      oImage.nSetPixel(x, y, static_cast<unsigned short>(dValue));
    }
  oImage.m_fSatVal = 65535.0f;
  oImage.m_oHeader.nReplaceValue(Cimage_header::ms_sSaturatedValue, 65535);
  const int nStat = oImage.nWrite(Cstring(sOut.c_str()));
  if (nStat != 0) {
    std::fprintf(stderr, "make_frame: writing %s failed (%d)\n", sOut.c_str(), nStat);
    return 1;
  }
  return 0;
}
