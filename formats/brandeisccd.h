// Brandeis images: their text header is parsed as a native header; this
// edit adds the experiment keywords (detector under the header's "DETNAME"
// prefix or "B1p2_", its goniometer, spatial distortion and nonuniformity,
// the crystal goniometer, rotation, scan and source).
#pragma once

#include "Cimage_header.h"

// Edits a parsed Brandeis header in place.  rsFilename serves only for the
// scan template.  Every keyword read has a default, so the edit cannot fail:
// the result is always 0.
int nEditBrandeisCCDHeader(const Cstring& rsFilename, Cimage_header* poHeader);
