// MedOptics images: header reader (the pixels are read as stored).
#pragma once

#include "Cimage_header.h"

int nReadMedOpticsHeader(const int* pnFile, const Cstring& rsFilename, char* pcBuffer,
                         Cimage_header* poHeader);
