// Windows bitmaps: uncompressed bitmaps of 8 bits per pixel (with a colour
// palette) or 24 bits per pixel, stored bottom-up (a positive height) or
// top-down (a negative one), are read as unsigned 16-bit grey images,
// inverted so that dark picture areas become high values, their rows top to
// bottom as the picture is shown.
#pragma once

#include <cstddef>

#include "Cimage_header.h"

// Reads the file and info headers from the first block (pcBuffer, 512
// bytes) and writes the complete keyword set of the image, under the
// detector prefix "BMP_", with "BMP_DATA_BYTE", "BMP_HEADER_BYTE" and
// "BMP_COLORS" carrying the layout to nReadWindowsBMPData.  Returns 0, or 1
// with a message and no keyword written for a bitmap that cannot be read:
// a bit count other than 8 and 24, a compressed bitmap, a width that is
// not positive, a height of 0 or of -2^31 (no row count in 32 bits), an
// info header shorter than 40 bytes, a pixel offset inside the headers or
// palette or beyond what a header may hold, a pixel array whose size does
// not fit in 63 bits, or (when the size of the file open on pnFile is
// known) pixels beyond the end of the file.  "SIZE2" is the number of rows
// whichever order they are stored in.  rsFilename serves for the scan
// template.
int nReadWindowsBMPHeader(const int* pnFile, const Cstring& rsFilename, char* pcBuffer,
                          Cimage_header* poHeader);

// Whether the first nBytes bytes of a file are the start of a bitmap: "BM"
// and an info header of a size the format defines (12 to 124 bytes), be it
// one the reader can read or not.  A keyword file whose first keyword
// begins with "BM" has text there; the image model then reads it as keyword
// text when the reader fails on it.
bool bWindowsBMPHeaderLayout(const char* pcBytes, size_t nBytes);

// Reads the palette and the pixel rows of the bitmap open on pnFile, which
// must stand at the first byte of the file, into puiData ("SIZE1" x "SIZE2"
// values).  Each pixel becomes 255 - (R + G + B + 2) / 3; an 8-bit value
// beyond the palette reads 0.  Row 0 of the image is the top row of the
// picture: the last row stored of a bottom-up bitmap, the first of a
// top-down one (the order is taken from the sign of the height in the
// file's info header), so that a bitmap gives the same image in either
// order.  Returns 0, or with "ERROR in nReadWindowsBMP!" the status of the
// keyword lookup or read that failed (1 for a layout that does not fit).
int nReadWindowsBMPData(const int* pnFile, unsigned short* puiData, Cimage_header* poHeader);
