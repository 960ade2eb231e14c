// Frames for the CBF conversion benchmark.
//
// usage: cbf_frames tocbf NATIVE.img OUT.cbf [COMPRESSION]
//          writes the counts of a native image as a mini-CBF frame with
//          CBFlib: signed 32-bit elements, a Content-MD5 digest and a
//          detector header, as pixel-array detectors write them, in
//          byte-offset compression (the detectors' own) or the one named:
//          none, canonical, packed, packed_v2, byte_offset, nibble_offset.
//        cbf_frames tonative IN.cbf OUT.img
//          reads a CBF frame with the library and writes the same pixels
//          in the native format with the library's writer.
//        cbf_frames imgcif IN.cbf OUT.cbf BYTES [SHAPE]
//          writes the frame with an imgCIF text of about BYTES bytes
//          between its detector header and its array, as beamlines put
//          their template there; or, for the header reader's scaling, with
//          text of the SHAPE named there: tokens (one-letter tokens), keys
//          (key tokens, each with its values), lines (empty lines), number
//          (one key whose value is one number of BYTES digits).
//        cbf_frames headerread FILE COUNT
//          reads the header of a CBF frame COUNT times as the image model
//          does (its first block, then the CBF header reader on the unit)
//          and prints the time of one read in microseconds: the best mean
//          over batches of 50 (of COUNT when fewer).
//        cbf_frames pilatus6m OUT.cbf [SEED]
//          writes a 2463 x 2527 frame shaped as a Pilatus 6M detector's:
//          its modules and gaps, a background of a few counts and Bragg
//          spots, in byte-offset compression.
#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <cbf.h>

#include "Cimage.h"
#include "Cimage_header.h"
#include "cbfpomrix.h"
#include "dskio.h"

namespace {

// Writes the counts as a mini-CBF frame with CBFlib (which takes them
// through a pointer to non-const).
int nWriteCbf(std::vector<int32_t>& vecCounts, int nW, int nH, const char* pcOut,
              unsigned int uiCompression) {
  const std::string sContents =
      "\n# Detector: PILATUS 6M, S/N 60-0100\n# 2026-01-01T00:00:00.000\n"
      "# Pixel_size 172e-6 m x 172e-6 m\n# Silicon sensor, thickness 0.000320 m\n"
      "# Exposure_time 0.1000000 s\n# Exposure_period 0.1000000 s\n"
      "# Count_cutoff 1048500 counts\n# Wavelength 0.97950 A\n"
      "# Detector_distance 0.30000 m\n# Beam_xy (1231.50, 1263.50) pixels\n"
      "# Start_angle 10.0000 deg.\n# Angle_increment 0.1000 deg.\n"
      "# Detector_2theta 0.0000 deg.\n# Polarization 0.990\n";
  cbf_handle hCBF = nullptr;
  int nErr = cbf_make_handle(&hCBF);
  nErr |= cbf_new_datablock(hCBF, "image_1");
  nErr |= cbf_new_category(hCBF, "array_data");
  nErr |= cbf_new_column(hCBF, "header_convention");
  nErr |= cbf_set_value(hCBF, "PILATUS_1.2");
  nErr |= cbf_new_column(hCBF, "header_contents");
  nErr |= cbf_set_value(hCBF, sContents.c_str());
  nErr |= cbf_new_column(hCBF, "data");
  nErr |= cbf_set_integerarray_wdims_fs(hCBF, uiCompression, 1, vecCounts.data(),
                                        sizeof(int32_t), 1, vecCounts.size(), "little_endian",
                                        static_cast<size_t>(nW), static_cast<size_t>(nH), 0, 4095);
  FILE* pFile = std::fopen(pcOut, "wb+");
  if (pFile == nullptr || nErr != 0) {
    std::fprintf(stderr, "cbf_frames: cannot build %s\n", pcOut);
    return 1;
  }
  // The handle takes the stream over and closes it.
  nErr = cbf_write_file(hCBF, pFile, 1, CBF, MSG_DIGEST | MIME_HEADERS | PAD_4K, 0);
  cbf_free_handle(hCBF);
  if (nErr != 0) {
    std::fprintf(stderr, "cbf_frames: writing %s failed (%d)\n", pcOut, nErr);
    return 1;
  }
  return 0;
}

int nToCbf(const char* pcIn, const char* pcOut, unsigned int uiCompression) {
  Cimage oImage;
  if (oImage.nRead(Cstring(pcIn)) != 0) {
    std::fprintf(stderr, "cbf_frames: cannot read %s\n", pcIn);
    return 1;
  }
  const int nW = oImage.m_nDim[0], nH = oImage.m_nDim[1];
  std::vector<int32_t> vecCounts(static_cast<size_t>(nW) * nH);
  for (int y = 0; y < nH; ++y)
    for (int x = 0; x < nW; ++x)
      vecCounts[static_cast<size_t>(y) * nW + x] =
          static_cast<int32_t>((oImage.*oImage.prfGetPixel)(x, y));
  return nWriteCbf(vecCounts, nW, nH, pcOut, uiCompression);
}

// Small deterministic generator, so that frames are reproducible.
struct Lcg {
  unsigned long long m_n;
  explicit Lcg(unsigned long long n) : m_n(n * 2862933555777941757ULL + 3037000493ULL) {}
  double dNext() {  // uniform in [0, 1)
    m_n = m_n * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(m_n >> 11) / 9007199254740992.0;
  }
  // A Poisson count of the mean (small means by multiplication, larger
  // ones by the normal approximation).
  int nPoisson(double dMean) {
    if (dMean > 30) {
      const double d1 = dNext() + 1e-12, d2 = dNext();
      const double dG = std::sqrt(-2.0 * std::log(d1)) * std::cos(6.283185307179586 * d2);
      return std::max(0, static_cast<int>(std::lround(dMean + std::sqrt(dMean) * dG)));
    }
    const double dLimit = std::exp(-dMean);
    int n = 0;
    for (double d = dNext(); d > dLimit; d *= dNext()) ++n;
    return n;
  }
};

// A frame shaped as a Pilatus 6M detector writes one: 5 x 12 modules of
// 487 x 195 pixels with gaps of 7 and 17 pixels that hold -1, a few dead
// pixels at -2, a background of a few counts (Poisson, falling off from
// the beam, with a diffuse ring), and Bragg spots, a few of them strong.
// Its byte-offset stream is about one byte a pixel and compresses as the
// detector's frames do (gzip about 2.6 MB, bzip2 in 7 blocks).
int nPilatus6M(const char* pcOut, unsigned long long nSeed) {
  const int nW = 2463, nH = 2527, nModW = 487, nModH = 195, nGapW = 7, nGapH = 17;
  Lcg oRng(nSeed);
  std::vector<double> adMean(static_cast<size_t>(nW) * nH);
  const double dCx = 1231.5, dCy = 1263.5;
  for (int y = 0; y < nH; ++y)
    for (int x = 0; x < nW; ++x) {
      const double dR = std::hypot(x - dCx, y - dCy) / 1800.0;
      adMean[static_cast<size_t>(y) * nW + x] =
          1.0 + 5.0 * std::exp(-dR * 3.0) + 2.0 * std::exp(-std::pow((dR - 0.45) / 0.04, 2));
    }
  for (int i = 0; i < 4000; ++i) {
    const double dX = oRng.dNext() * nW, dY = oRng.dNext() * nH;
    const double dSigma = 0.7 + oRng.dNext() * 0.8;
    const double dPeak = i < 20 ? 1e5 : 5.0 * std::pow(2.0, oRng.dNext() * 10.0);
    const int nR = static_cast<int>(std::ceil(4 * dSigma));
    for (int y = static_cast<int>(dY) - nR; y <= static_cast<int>(dY) + nR; ++y)
      for (int x = static_cast<int>(dX) - nR; x <= static_cast<int>(dX) + nR; ++x) {
        if (x < 0 || y < 0 || x >= nW || y >= nH) continue;
        const double d2 = (x - dX) * (x - dX) + (y - dY) * (y - dY);
        adMean[static_cast<size_t>(y) * nW + x] += dPeak * std::exp(-d2 / (2 * dSigma * dSigma));
      }
  }
  std::vector<int32_t> vecCounts(adMean.size());
  for (int y = 0; y < nH; ++y)
    for (int x = 0; x < nW; ++x) {
      const size_t n = static_cast<size_t>(y) * nW + x;
      const bool bGap = x % (nModW + nGapW) >= nModW || y % (nModH + nGapH) >= nModH;
      vecCounts[n] = bGap ? -1 : std::min(oRng.nPoisson(adMean[n]), 1048500);
    }
  for (int i = 0; i < 300; ++i) {
    const size_t n = static_cast<size_t>(oRng.dNext() * static_cast<double>(vecCounts.size()));
    if (vecCounts[n] >= 0) vecCounts[n] = -2;
  }
  return nWriteCbf(vecCounts, nW, nH, pcOut, CBF_BYTE_OFFSET);
}

int nToNative(const char* pcIn, const char* pcOut) {
  Cimage oImage;
  if (oImage.nRead(Cstring(pcIn)) != 0) {
    std::fprintf(stderr, "cbf_frames: cannot read %s\n", pcIn);
    return 1;
  }
  setenv("POMRIX_OVERWRITE", "1", 1);
  if (oImage.nWrite(Cstring(pcOut)) != 0) {
    std::fprintf(stderr, "cbf_frames: writing %s failed\n", pcOut);
    return 1;
  }
  return 0;
}

// An imgCIF text of at least nBytes bytes: the axes, scan and array
// categories a beamline's template holds, its rows repeated; or text of
// the shape named.
std::string sImgCifText(size_t nBytes, const std::string& sShape) {
  std::string sRepeat;
  if (sShape == "tokens") sRepeat = "x ";
  if (sShape == "keys") sRepeat = "# Pixel_size 172e-6 m x 172e-6 m\r\n";
  if (sShape == "lines") sRepeat = "\r\n";
  if (sShape == "number") return "# Wavelength 1" + std::string(nBytes, '0') + "\r\n";
  if (!sRepeat.empty()) {
    std::string s;
    while (s.size() < nBytes) s += sRepeat;
    return s;
  }
  std::string s =
      "\r\n# This and all subsequent lines will appear in the header\r\n\r\n"
      "_diffrn.id BEAMLINE\r\n_diffrn.crystal_id xtal001\r\n\r\n"
      "loop_\r\n_diffrn_radiation.diffrn_id\r\n_diffrn_radiation.wavelength_id\r\n"
      "_diffrn_radiation.monochromator\r\n_diffrn_radiation.polarizn_source_ratio\r\n"
      "BEAMLINE WAVELENGTH1 'Si 111' 0.99\r\n\r\n"
      "loop_\r\n_axis.id\r\n_axis.type\r\n_axis.equipment\r\n_axis.depends_on\r\n"
      "_axis.vector[1] _axis.vector[2] _axis.vector[3]\r\n";
  for (int i = 0; s.size() < nBytes; ++i)
    s += "AXIS_" + std::to_string(i) + "  rotation goniometer .  1 0 0\r\n";
  return s + "\r\n";
}

int nWithImgCif(const char* pcIn, const char* pcOut, const char* pcBytes, const char* pcShape) {
  std::ifstream oIn(pcIn, std::ios::binary);
  std::ostringstream oText;
  oText << oIn.rdbuf();
  const std::string sFrame = oText.str();
  const size_t nAt = sFrame.find("\n_array_data.data");
  const long lBytes = std::atol(pcBytes);
  if (nAt == std::string::npos || lBytes < 0) {
    std::fprintf(stderr, "cbf_frames: %s holds no _array_data.data\n", pcIn);
    return 1;
  }
  std::ofstream oOut(pcOut, std::ios::binary | std::ios::trunc);
  oOut << sFrame.substr(0, nAt + 1) << sImgCifText(static_cast<size_t>(lBytes), pcShape)
       << sFrame.substr(nAt + 1);
  return oOut ? 0 : 1;
}

int nHeaderRead(const char* pcFile, const char* pcCount) {
  const long lCount = std::atol(pcCount);
  const int nUnit = 3;
  int nLen = static_cast<int>(std::strlen(pcFile));
  // The best mean over batches of 50 reads: the time of the read itself,
  // not of what else the machine does meanwhile.
  const long kBatch = lCount < 50 ? std::max(lCount, 1L) : 50;
  double dBest = -1;
  for (long lDone = 0; lDone < lCount; lDone += kBatch) {
    const auto tStart = std::chrono::steady_clock::now();
    for (long l = 0; l < kBatch; ++l) {
      int nStat = 0;
      dskbor(&nUnit, pcFile, &nLen, &nStat);
      char acBlock[512];
      int nCount = 512;
      if (nStat == 0) dskbr(&nUnit, acBlock, &nCount, &nStat);
      Cimage_header oHeader;
      if (nStat == 0) nStat = nReadCBFHeader(&nUnit, Cstring(pcFile), acBlock, &oHeader);
      int nClose = 0;
      dskbcr(&nUnit, &nClose);
      if (nStat != 0) {
        std::fprintf(stderr, "cbf_frames: reading the header of %s failed (%d)\n", pcFile, nStat);
        return 1;
      }
    }
    const double dMean =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count() / kBatch;
    if (dBest < 0 || dMean < dBest) dBest = dMean;
  }
  std::fprintf(stderr, "%.2f\n", dBest * 1e6);
  return 0;
}

}  // namespace

// The compression of a name; false when there is none of that name.
bool bCompressionOf(const char* pcName, unsigned int* puiCompression) {
  const struct {
    const char* pcName;
    unsigned int uiCompression;
  } kNames[] = {{"none", CBF_NONE},           {"canonical", CBF_CANONICAL},
                {"packed", CBF_PACKED},       {"packed_v2", CBF_PACKED_V2},
                {"byte_offset", CBF_BYTE_OFFSET}, {"nibble_offset", CBF_NIBBLE_OFFSET}};
  for (const auto& c : kNames) {
    if (std::strcmp(pcName, c.pcName) == 0) {
      *puiCompression = c.uiCompression;
      return true;
    }
  }
  return false;
}

int main(int argc, char* argv[]) {
  unsigned int uiCompression = CBF_BYTE_OFFSET;
  if ((argc == 4 || (argc == 5 && bCompressionOf(argv[4], &uiCompression))) &&
      std::strcmp(argv[1], "tocbf") == 0)
    return nToCbf(argv[2], argv[3], uiCompression);
  if (argc == 4 && std::strcmp(argv[1], "tonative") == 0) return nToNative(argv[2], argv[3]);
  if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "imgcif") == 0)
    return nWithImgCif(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : "template");
  if (argc == 4 && std::strcmp(argv[1], "headerread") == 0) return nHeaderRead(argv[2], argv[3]);
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "pilatus6m") == 0)
    return nPilatus6M(argv[2], argc == 4 ? std::strtoull(argv[3], nullptr, 10) : 1);
  std::fprintf(stderr,
               "usage: cbf_frames tocbf NATIVE.img OUT.cbf [COMPRESSION] | tonative IN.cbf OUT.img"
               " | imgcif IN.cbf OUT.cbf BYTES [SHAPE] | headerread FILE COUNT | pilatus6m OUT.cbf [SEED]\n");
  return 2;
}
