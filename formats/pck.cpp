// Placeholder entry points: this format is not read by the library yet, so
// every call reports that and fails.
#include <cstdio>

#include "pck.h"

int get_pck(FILE*, unsigned short*, long) {
  std::printf("ERROR in get_pck: packed images cannot be read yet.\n");
  return 1;
}
