// Placeholder entry points: this format is not read by the library yet, so
// every call reports that and fails.
#include <cstdio>

#include "brandeisccd.h"

int nEditBrandeisCCDHeader(const Cstring&, Cimage_header*) {
  std::printf("ERROR in nEditBrandeisCCDHeader: Brandeis headers cannot be converted yet.\n");
  return 1;
}
