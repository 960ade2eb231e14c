// Placeholder entry points: this format is not read by the library yet, so
// every call reports that and fails.
#include <cstdio>

#include "marccd.h"

int nReadMARCCDHeader(const int*, const Cstring&, char*, Cimage_header*) {
  std::printf("ERROR in nReadMARCCDHeader: MAR CCD images cannot be read yet.\n");
  return 1;
}
