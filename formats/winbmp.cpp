// Placeholder entry points: this format is not read by the library yet, so
// every call reports that and fails.
#include <cstdio>

#include "winbmp.h"

int nReadWindowsBMPHeader(const int*, const Cstring&, char*, Cimage_header*) {
  std::printf("ERROR in nReadWindowsBMPHeader: Windows bitmaps cannot be read yet.\n");
  return 1;
}

int nReadWindowsBMPData(const int*, unsigned short*, Cimage_header*) {
  std::printf("ERROR in nReadWindowsBMPData: Windows bitmaps cannot be read yet.\n");
  return 1;
}
