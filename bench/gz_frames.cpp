// Frames of the .gz read-cost benchmark (gz_costs.sh), 1024 x 1024
// unsigned 16-bit pixels each: an ADSC frame (its text header of 512 bytes,
// then the pixels) and a mar345 packed frame (its 4096-byte header, then
// the packed words), both of the pixels given: the 2 MiB that follow the
// 4096-byte header of a MAR CCD frame of 1024 x 1024 (the real frame the
// benchmark unpacks), or, without one, a synthetic frame (background,
// noise, spots).
//
// usage: gz_frames OUTDIR [MARCCD-FRAME]
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pck.h"

namespace {

const int kSide = 1024;

bool bWrite(const std::string& sPath, const std::string& sBytes) {
  std::ofstream o(sPath, std::ios::binary | std::ios::trunc);
  o.write(sBytes.data(), static_cast<std::streamsize>(sBytes.size()));
  return static_cast<bool>(o);
}

std::vector<uint16_t> vecSynthetic() {
  std::vector<uint16_t> vec(size_t(kSide) * kSide);
  uint64_t ull = 88172645463325252ull;
  auto Next = [&ull] {
    ull ^= ull << 13;
    ull ^= ull >> 7;
    ull ^= ull << 17;
    return static_cast<double>(ull >> 11) / 9007199254740992.0;
  };
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      const double dR = std::hypot(x - 530.0, y - 480.0) / 724.0;
      double d = 150.0 * (1.0 - 0.6 * dR) + 60.0 * std::exp(-std::pow((dR - 0.35) / 0.03, 2));
      d += std::sqrt(d) * std::sqrt(-2.0 * std::log(Next() + 1e-12)) * std::cos(6.2831853 * Next());
      vec[size_t(y) * kSide + x] = static_cast<uint16_t>(std::max(0.0, std::min(65535.0, d)));
    }
  for (int i = 0; i < 700; ++i) {
    const int nX = 4 + static_cast<int>(Next() * (kSide - 8));
    const int nY = 4 + static_cast<int>(Next() * (kSide - 8));
    const double dPeak = 200.0 * std::pow(2.0, Next() * 7.0);
    for (int y = nY - 3; y <= nY + 3; ++y)
      for (int x = nX - 3; x <= nX + 3; ++x) {
        const double d = vec[size_t(y) * kSide + x] +
                         dPeak * std::exp(-((x - nX) * (x - nX) + (y - nY) * (y - nY)) / 2.0);
        vec[size_t(y) * kSide + x] = static_cast<uint16_t>(std::min(65535.0, d));
      }
  }
  return vec;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: gz_frames OUTDIR [MARCCD-FRAME]\n");
    return 2;
  }
  const std::string sDir = argv[1];
  std::vector<uint16_t> vecPixels;
  if (argc > 2) {
    std::ifstream oIn(argv[2], std::ios::binary);
    std::ostringstream oText;
    oText << oIn.rdbuf();
    const std::string s = oText.str();
    if (s.size() != 4096 + size_t(2) * kSide * kSide) {
      std::fprintf(stderr, "gz_frames: %s is no MAR CCD frame of 1024 x 1024\n", argv[2]);
      return 1;
    }
    vecPixels.resize(size_t(kSide) * kSide);
    std::memcpy(vecPixels.data(), s.data() + 4096, vecPixels.size() * 2);
  } else {
    vecPixels = vecSynthetic();
  }

  // ADSC: the header's lines, padded with blanks to 512 bytes.
  {
    std::string s =
        "{\nHEADER_BYTES=  512;\nDIM=2;\nBYTE_ORDER=little_endian;\nTYPE=unsigned_short;\n"
        "SIZE1=1024;\nSIZE2=1024;\nPIXEL_SIZE=0.1024;\nBIN=2x2;\nTIME=1.0;\nDISTANCE=150.0;\n"
        "OSC_RANGE=0.5;\nPHI=12.5;\nOSC_START=12.5;\nWAVELENGTH=0.9795;\n"
        "BEAM_CENTER_X=52.4;\nBEAM_CENTER_Y=51.2;\nDETECTOR_SN=914;\n}";
    s.resize(512, ' ');
    s.append(reinterpret_cast<const char*>(vecPixels.data()), vecPixels.size() * 2);
    if (!bWrite(sDir + "/adsc_1024.img", s)) return 1;
  }

  // mar345: 1234, the size, no overflow records, 100 um pixels, then the
  // size line and the packed words.
  {
    std::string s(4096, '\0');
    auto Put = [&s](int nIndex, int32_t n) { std::memcpy(&s[size_t(nIndex) * 4], &n, 4); };
    Put(0, 1234);
    Put(1, kSide);
    Put(2, 0);
    Put(6, 100);
    Put(7, 100);
    Put(8, 150000);
    Put(9, 1541800);
    Put(10, 10000);
    Put(11, 11000);
    s.replace(64, 12, "mar research");
    char acLine[64];
    std::snprintf(acLine, sizeof acLine, "\nCCP4 packed image, X: %04d, Y: %04d\n", kSide, kSide);
    s += acLine;
    const std::string sPath = sDir + "/mar345_1024.mar2300";
    if (!bWrite(sPath, s)) return 1;
    const int nFd = open(sPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (nFd < 0 || !put_pck(vecPixels.data(), kSide, kSide, nFd)) return 1;
    close(nFd);
  }
  return 0;
}
