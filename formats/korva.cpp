// Placeholder entry points: this format is not read by the library yet, so
// every call reports that and fails.
#include <cstdio>

#include "korva.h"

_KORVA_header g_oKorvaHeader = {};

int nReadKORVAheader(const int*, const Cstring&, char*, Cimage_header*) {
  std::printf("ERROR in nReadKORVAheader: KORVA images cannot be read yet.\n");
  return 1;
}

int nReadKORVAdata(const int*, unsigned short*, Cimage_header*) {
  std::printf("ERROR in nReadKORVAdata: KORVA images cannot be read yet.\n");
  return 1;
}

int nWriteKORVA(Cimage&, const Cstring&, _KORVA_header*) {
  std::printf("ERROR in nWriteKORVA: KORVA images cannot be written yet.\n");
  return 1;
}
