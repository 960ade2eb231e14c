// Placeholder entry points: this format is not read by the library yet, so
// every call reports that and fails.
#include <cstdio>

#include "marip.h"

int nReadMARIPHeader(const int*, const Cstring&, char*, Cimage_header*) {
  std::printf("ERROR in nReadMARIPHeader: MAR imaging-plate images cannot be read yet.\n");
  return 1;
}
