// The crystal: this holds the keyword prefix of the crystal description in
// an image header.
#pragma once

#include "Cstring.h"

class Ccrystal {
 public:
  // "CRYSTAL_": prefix of the crystal keywords (and of the crystal
  // goniometer's keywords) in an image header.
  static Cstring ms_sCrystalPrefix;
};
