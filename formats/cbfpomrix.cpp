// Placeholder entry points: this format is not read by the library yet, so
// every call reports that and fails.
#include <cstdio>

#include "cbfpomrix.h"

int nReadCBFHeader(const int*, const Cstring&, char*, Cimage_header*) {
  std::printf("ERROR in nReadCBFHeader: CBF images cannot be read yet.\n");
  return 1;
}

int nReadCBFData(const Cstring&, void*, Cimage_header*) {
  std::printf("ERROR in nReadCBFData: CBF images cannot be read yet.\n");
  return 1;
}
