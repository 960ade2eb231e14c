// CCP4 packed images: decoder of the packed pixel stream.
#pragma once

#include <cstdio>

// Decodes the packed image of an open stream into at most lNumWords 16-bit
// words; 0 on success, non-zero when the image could not be decoded.
int get_pck(FILE* pFile, unsigned short* puiImage, long lNumWords);
