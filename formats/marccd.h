// MAR CCD images: header reader.
#pragma once

#include "Cimage_header.h"

int nReadMARCCDHeader(const int* pnFile, const Cstring& rsFilename, char* pcBuffer,
                      Cimage_header* poHeader);
