// Placeholder entry points: this format is not read by the library yet, so
// every call reports that and fails.
#include <cstdio>

#include "adscccd.h"

int nEditADSCCCDHeader(const Cstring&, Cimage_header*) {
  std::printf("ERROR in nEditADSCCCDHeader: ADSC headers cannot be converted yet.\n");
  return 1;
}
