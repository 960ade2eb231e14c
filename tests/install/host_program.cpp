// A program of another project, built against an installed copy of the
// library alone: reads each image it is given and prints its size and the
// sum of its pixels.  An installation serves both ways of naming its
// headers: as <pomrix/Cimage.h> (POMRIX_HOST_PREFIXED_INCLUDE) and as
// "Cimage.h".
#include <cstdio>

#ifdef POMRIX_HOST_PREFIXED_INCLUDE
#include <pomrix/Cimage.h>
#else
#include "Cimage.h"
#endif

int main(int argc, char** argv) {
  int nFailed = 0;
  for (int i = 1; i < argc; ++i) {
    Cimage oImage;
    const int nStat = oImage.nRead(Cstring(argv[i]));
    if (nStat != 0) {
      std::printf("host: %s not read, status %d\n", argv[i], nStat);
      ++nFailed;
      continue;
    }
    double dSum = 0.0;
    for (int y = 0; y < oImage.m_nDim[1]; ++y)
      for (int x = 0; x < oImage.m_nDim[0]; ++x) dSum += (oImage.*oImage.prfGetPixel)(x, y);
    std::printf("host: %s %d x %d sum %.0f\n", argv[i], oImage.m_nDim[0], oImage.m_nDim[1], dSum);
  }
  return nFailed == 0 ? 0 : 1;
}
