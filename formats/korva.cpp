// KORVA header reader (being completed): entry points kept failing until the
// reader is in place.
#include <cstdio>

#include "korva.h"

_KORVA_header g_oKorvaHeader = {};
const char* const g_pcKorvaPrefix = "KV_";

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
