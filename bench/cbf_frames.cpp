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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <cbf.h>

#include "Cimage.h"

namespace {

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
  std::fprintf(stderr,
               "usage: cbf_frames tocbf NATIVE.img OUT.cbf [COMPRESSION] | tonative IN.cbf OUT.img\n");
  return 2;
}
