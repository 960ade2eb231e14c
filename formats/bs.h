// Bruker/Siemens frames: header and pixel readers.
#pragma once

#include "Cimage_header.h"

int nReadSiemensHeader(const int* pnFile, const Cstring& rsFilename, char* pcBuffer,
                       Cimage_header* poHeader);
int nReadSiemensData(const int* pnFile, unsigned short* puiData, Cimage_header* poHeader,
                     int* pnFormat);
