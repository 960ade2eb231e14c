// Placeholder entry points: this format is not read by the library yet, so
// every call reports that and fails.
#include <cstdio>

#include "bs.h"

int nReadSiemensHeader(const int*, const Cstring&, char*, Cimage_header*) {
  std::printf("ERROR in nReadSiemensHeader: Bruker/Siemens frames cannot be read yet.\n");
  return 1;
}

int nReadSiemensData(const int*, unsigned short*, Cimage_header*, int*) {
  std::printf("ERROR in nReadSiemensData: Bruker/Siemens frames cannot be read yet.\n");
  return 1;
}
