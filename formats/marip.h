// MAR imaging-plate images: header reader.
#pragma once

#include "Cimage_header.h"

int nReadMARIPHeader(const int* pnFile, const Cstring& rsFilename, char* pcBuffer,
                     Cimage_header* poHeader);
