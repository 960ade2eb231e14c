// KORVA imaging-plate files: header reader, pixel reader and writer.
#pragma once

#include <cstdint>

#include "Cimage_header.h"

class Cimage;

// The 1024-byte KORVA header block as stored in the first record of a file.
struct _KORVA_header {
  char acBytes[1024];
};
typedef _KORVA_header KORVA_header;
static_assert(sizeof(_KORVA_header) == 1024, "KORVA header block is 1024 bytes");

// Raw header of the last KORVA file whose header was read.
extern _KORVA_header g_oKorvaHeader;

int nReadKORVAheader(const int* pnFile, const Cstring& rsFilename, char* pcBuffer,
                     Cimage_header* poHeader);
int nReadKORVAdata(const int* pnFile, unsigned short* puiData, Cimage_header* poHeader);
int nWriteKORVA(Cimage& oImage, const Cstring& rsFilename, _KORVA_header* poHeader);
