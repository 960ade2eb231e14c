// Windows bitmaps: header and pixel readers.
#pragma once

#include "Cimage_header.h"

int nReadWindowsBMPHeader(const int* pnFile, const Cstring& rsFilename, char* pcBuffer,
                          Cimage_header* poHeader);
int nReadWindowsBMPData(const int* pnFile, unsigned short* puiData, Cimage_header* poHeader);
