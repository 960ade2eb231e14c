// MedOptics CCD images: the keyword header built from the file size.
//
// A MedOptics file starts with its pixels, unsigned 16-bit little-endian
// values, and has no header that is read: the file size alone tells the
// image size.
#pragma once

#include "Cimage_header.h"

// Builds the keyword block under the prefix "MEDOPT_" from the size of the
// file named rsFilename (taken literally): 524298 bytes give 512 x 512
// pixels, 2097162 bytes 1024 x 1024, 45785088 bytes 4968 x 4608.  Reads
// nothing from the unit and does not use pcBuffer; the name also gives the
// scan template.  0, or -1 with a message and nothing written for a file of
// any other size.
int nReadMedOpticsHeader(const int* pnFile, const Cstring& rsFilename, char* pcBuffer,
                         Cimage_header* poHeader);
