// DIP2030 imaging plates: header from the file size, and the trailer.
#pragma once

#include "Cimage_header.h"

int nReadDIP2030Header(const int* pnFile, long lFileSize, const Cstring& rsFilename,
                       char* pcBuffer, Cimage_header* poHeader);
int nReadDIP2030Trailer(int nFile, Cimage_header* poHeader);
