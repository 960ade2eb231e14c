// Placeholder entry points: this format is not read by the library yet, so
// every call reports that and fails.
#include <cstdio>

#include "dip2030.h"

int nReadDIP2030Header(const int*, long, const Cstring&, char*, Cimage_header*) {
  std::printf("ERROR in nReadDIP2030Header: DIP2030 images cannot be read yet.\n");
  return 1;
}

int nReadDIP2030Trailer(int, Cimage_header*) {
  std::printf("ERROR in nReadDIP2030Trailer: DIP2030 images cannot be read yet.\n");
  return 1;
}
