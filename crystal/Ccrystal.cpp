// The crystal's keyword prefix.

#include "Ccrystal.h"

Cstring Ccrystal::ms_sCrystalPrefix("CRYSTAL_");
