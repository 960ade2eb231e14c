// Times the stages of a conversion as pomrix2jpeg performs them (read,
// resampling, statistics, grey mapping, JPEG), for the benchmark script.
//
// usage: convert_stages [pomrix2jpeg options] image
// The converter's own output goes to standard output; one line of times in
// milliseconds goes to standard error:
//   read R resample S statistics T grey G jpeg J
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Cimage.h"
#include "pomrix2jpg.h"
#include "pomrixmem.h"
#include "pomrixsys.h"

namespace {

double dNowMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char* argv[]) {
  std::vector<std::string> asNames;
  ParseCommandLine(argc, argv, asNames);
  for (const std::string& sImage : asNames) {
    const Cstring sName(sImage.c_str());
    const double dStart = dNowMs();
    Cimage oImage;
    oImage.nRead(sName);
    const double dRead = dNowMs();
    if (!oImage.bIsAvailable() || oImage.nGetDimension(0) <= 0 || oImage.nGetDimension(1) <= 0) {
      std::fprintf(stderr, "convert_stages: cannot read %s\n", sImage.c_str());
      return 1;
    }
    const int nW = nOutputDimension(xSize, oImage.nGetDimension(0));
    const int nH = nOutputDimension(ySize, oImage.nGetDimension(1));
    std::unique_ptr<Cimage> poResampled;
    Cimage* poWork = &oImage;
    if (xSize != 0 || ySize != 0) {
      poResampled = poNewResampleTarget(oImage, nW, nH);
      ResampleImage(oImage, *poResampled);
      poWork = poResampled.get();
    }
    const double dResample = dNowMs();
    int nLow = 0, nHigh = 0;
    GetContrastValues(nLow, nHigh, *poWork);
    const double dStats = dNowMs();
    // The grey buffer comes from the block allocator, as in the converter.
    const size_t nRGBBytes = static_cast<size_t>(nW) * static_cast<size_t>(nH) * 3;
    unsigned char* pucBlock = static_cast<unsigned char*>(pvAllocZeroedBlock(nRGBBytes));
    vMapGreyImage(*poWork, nLow, nHigh, pucBlock);
    const double dGrey = dNowMs();
    const Cstring sPath = sJPEGOutputName(sName);
    FILE* fp = std::fopen(sPath.string(), "wb");
    if (fp == nullptr) {
      vFreeZeroedBlock(pucBlock, nRGBBytes);
      std::fprintf(stderr, "convert_stages: cannot write %s\n", sPath.string());
      return 1;
    }
    Cstring sFile = sFileGetBasename(sName).before('.') + ".jpg";
    const bool bOK = bWriteJPEG(fp, pucBlock, nW, nH, sFile);
    vFreeZeroedBlock(pucBlock, nRGBBytes);
    std::fclose(fp);
    StopProgressMonitor(nullptr);
    const double dJpeg = dNowMs();
    FlushPomrixOutput();
    std::fprintf(stderr, "read %.1f resample %.1f statistics %.1f grey %.1f jpeg %.1f%s\n",
                 dRead - dStart, dResample - dRead, dStats - dResample, dGrey - dStats,
                 dJpeg - dGrey, bOK ? "" : " (JPEG failed)");
  }
  return 0;
}
