// MAR imaging-plate images: header reader.
//
// Three header forms are read: the integer header block of packed images
// whose first integer is 1234, the binary 124-byte header of MAR300 images,
// and a keyword text header.  All three are brought into one block of 32
// integers from which the "MARIP_" keyword set is written; the keyword text
// from byte 128 on can still override the distance, wavelength, beam
// position, format, polarisation and exposure time.  The list of overflow
// pixels that follows the header area is left in "OVERFLOW_COUNT",
// "OVERFLOW_OFFSET" and "OVERFLOW_VALUES".
#pragma once

#include <cstddef>
#include <cstdint>

#include "Cimage_header.h"

// The binary header at the start of a MAR300 file, in the file's byte order.
struct _MAR300_HEADER {
  int32_t pixels_x;
  int32_t pixels_y;
  int32_t lrecl;
  int32_t max_rec;
  int32_t high_pixels;
  int32_t high_records;
  int32_t counts_start;
  int32_t counts_end;
  int32_t exptime_sec;
  int32_t exptime_units;
  float prog_time;
  float r_max;
  float r_min;
  float p_r;
  float p_l;
  float p_x;
  float p_y;
  float centre_x;
  float centre_y;
  float lambda;
  float distance;
  float phi_start;
  float phi_end;
  float omega;
  float multiplier;
  char date[24];
};
typedef _MAR300_HEADER MAR300_HEADER;
static_assert(sizeof(_MAR300_HEADER) == 124, "MAR300 header is 124 bytes");
static_assert(offsetof(_MAR300_HEADER, prog_time) == 40, "MAR300 floats start at byte 40");
static_assert(offsetof(_MAR300_HEADER, centre_x) == 68, "MAR300 centre_x at byte 68");
static_assert(offsetof(_MAR300_HEADER, omega) == 92, "MAR300 omega at byte 92");
static_assert(offsetof(_MAR300_HEADER, date) == 100, "MAR300 date at byte 100");

// Reads the header of a MAR imaging-plate file open on the unit *pnFile,
// which stands after the first 512-byte block pcBuffer (a null pcBuffer: the
// unit stands at the start and the whole header area is read from it).
// lFileSize is the size of the file actually read (the decompressed copy of
// a compressed image); rsFilename is the name the image was asked for, used
// for the scan template.  Writes the keywords into poHeader.  Returns 0, or
// the block layer's status when the overflow list could not be read, or -1
// (with a message, before the list is read) for a list of more entries
// than the image has pixels.
int nReadMARIPHeader(const int* pnFile, long lFileSize, const Cstring& rsFilename,
                     char* pcBuffer, Cimage_header* poHeader);

// Whether the first nBytes bytes of a file have one of the header forms the
// reader takes: a first integer of 1200 to 3450 in one of the byte orders
// (the packed form's 1234 or a MAR300 image size), or a keyword text from
// byte 128 that names the FORMAT.  A keyword file that merely holds "mar"
// where recognition looks for it has neither; the image model then reads it
// as keyword text when the reader fails on it.
bool bMARIPHeaderLayout(const char* pcBytes, size_t nBytes);
