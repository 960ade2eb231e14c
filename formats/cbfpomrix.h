// CBF images: header reader and pixel reader.
#pragma once

#include "Cimage_header.h"

int nReadCBFHeader(const int* pnFile, const Cstring& rsFilename, char* pcBuffer,
                   Cimage_header* poHeader);
int nReadCBFData(const Cstring& rsFilename, void* pvData, Cimage_header* poHeader);
