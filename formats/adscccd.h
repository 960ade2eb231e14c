// ADSC images: their text header is parsed as a native header; this edit
// adds the experiment keywords (detector "A4_", its goniometer, spatial
// distortion and nonuniformity, the crystal goniometer, rotation, scan and
// source) built from the detector maker's keywords.
#pragma once

#include "Cimage_header.h"

// Edits a parsed ADSC header in place.  rsFilename serves only for the scan
// template.  Every keyword read has a default, so the edit cannot fail: the
// result is always 0.
int nEditADSCCCDHeader(const Cstring& rsFilename, Cimage_header* poHeader);
