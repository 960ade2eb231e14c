// DIP2030 imaging plates: the keyword header built from the file size, and
// the 1024-byte trailer that follows the pixels.
//
// A DIP2030 file holds a square array of unsigned 16-bit big-endian pixels
// (3000 x 3000 or 4000 x 4000) and then the trailer; the file size alone
// tells the image size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Cimage_header.h"

typedef int32_t INT4;

// First part of the trailer: the exposure and the plate.
struct _tagDIP2030_CO_TAIL {
  char id[4];
  INT4 m_type1;
  INT4 m_type2;
  INT4 dtype;       // pixel coding; 0 or 21 expected
  INT4 pixelsize;   // micrometres; also tells the byte order
  INT4 pixelsize2;  // micrometres
  float radius;
  INT4 xsize;
  INT4 ysize;
  INT4 ipno;
  char comment[80];
  float x_lamda;  // wavelength, Angstrom
  float cdist;    // crystal-to-plate distance, mm
  char monochro[32];
  float pttheta;
  INT4 ipx;  // beam position, pixels
  INT4 ipy;
  float exposure;
  float kv;
  float ma;
  float collimator;
  float coupling;
  float phi1;  // rotation start and end, degrees
  float phi2;
  float phispeed;
  INT4 repet;     // repeated passes
  INT4 osc_axis;  // 1 and 2 are treated specially
  float g_omega;  // goniometer angles, degrees
  float g_kappa;
  float g_phi;
  INT4 xstart;
  INT4 ystart;
  char dummy[152];
};

// Second part of the trailer: the scanner's read-out; read and not used.
struct _tagDIP2030_SR_TAIL {
  INT4 colour;
  INT4 max_val;
  INT4 min_val;
  INT4 start_x;
  INT4 start_y;
  INT4 AOI_w;
  INT4 AOI_h;
  INT4 f1x;
  INT4 f1y;
  INT4 f2x;
  INT4 f2y;
  char dummy[596];
};

struct _tagDIP2030_header {
  _tagDIP2030_CO_TAIL tPart1;
  _tagDIP2030_SR_TAIL tPart2;
};
typedef _tagDIP2030_header tagDIP2030_header;

static_assert(sizeof(float) == 4, "DIP2030 trailer floats are 4 bytes");
static_assert(sizeof(_tagDIP2030_CO_TAIL) == 384, "DIP2030 trailer first part must be 384 bytes");
static_assert(sizeof(_tagDIP2030_SR_TAIL) == 640, "DIP2030 trailer second part must be 640 bytes");
static_assert(sizeof(_tagDIP2030_header) == 1024, "DIP2030 trailer must be 1024 bytes");
static_assert(offsetof(_tagDIP2030_CO_TAIL, dtype) == 12, "DIP2030 trailer layout");
static_assert(offsetof(_tagDIP2030_CO_TAIL, pixelsize) == 16, "DIP2030 trailer layout");
static_assert(offsetof(_tagDIP2030_CO_TAIL, radius) == 24, "DIP2030 trailer layout");
static_assert(offsetof(_tagDIP2030_CO_TAIL, xsize) == 28, "DIP2030 trailer layout");
static_assert(offsetof(_tagDIP2030_CO_TAIL, comment) == 40, "DIP2030 trailer layout");
static_assert(offsetof(_tagDIP2030_CO_TAIL, x_lamda) == 120, "DIP2030 trailer layout");
static_assert(offsetof(_tagDIP2030_CO_TAIL, cdist) == 124, "DIP2030 trailer layout");
static_assert(offsetof(_tagDIP2030_CO_TAIL, monochro) == 128, "DIP2030 trailer layout");
static_assert(offsetof(_tagDIP2030_CO_TAIL, pttheta) == 160, "DIP2030 trailer layout");
static_assert(offsetof(_tagDIP2030_CO_TAIL, ipx) == 164, "DIP2030 trailer layout");
static_assert(offsetof(_tagDIP2030_CO_TAIL, exposure) == 172, "DIP2030 trailer layout");
static_assert(offsetof(_tagDIP2030_CO_TAIL, kv) == 176, "DIP2030 trailer layout");
static_assert(offsetof(_tagDIP2030_CO_TAIL, phi1) == 192, "DIP2030 trailer layout");
static_assert(offsetof(_tagDIP2030_CO_TAIL, phispeed) == 200, "DIP2030 trailer layout");
static_assert(offsetof(_tagDIP2030_CO_TAIL, repet) == 204, "DIP2030 trailer layout");
static_assert(offsetof(_tagDIP2030_CO_TAIL, osc_axis) == 208, "DIP2030 trailer layout");
static_assert(offsetof(_tagDIP2030_CO_TAIL, g_omega) == 212, "DIP2030 trailer layout");
static_assert(offsetof(_tagDIP2030_CO_TAIL, xstart) == 224, "DIP2030 trailer layout");
static_assert(offsetof(_tagDIP2030_CO_TAIL, dummy) == 232, "DIP2030 trailer layout");
static_assert(offsetof(_tagDIP2030_SR_TAIL, dummy) == 44, "DIP2030 trailer layout");
static_assert(offsetof(_tagDIP2030_header, tPart2) == 384, "DIP2030 trailer layout");

// Builds the keyword block under the prefix "DIP2030_" from the file size
// alone (18001024 bytes: 3000 x 3000 pixels, 32001024 bytes: 4000 x 4000),
// with defaults for everything the trailer later replaces.  Reads nothing
// from the unit and does not use pcBuffer; rsFilename gives the scan
// template.  0, or -1 for any other file size (nothing written).
int nReadDIP2030Header(const int* pnFile, long lFileSize, const Cstring& rsFilename,
                       char* pcBuffer, Cimage_header* poHeader);

// Reads the 1024-byte trailer from unit nFile at its current position and
// writes what it holds over the defaults; "DIP2030_TRAILER" is set whatever
// the read gives.  The status of the block read: 0, the count read on a
// short read, -1 when nothing could be read.
int nReadDIP2030Trailer(int nFile, Cimage_header* poHeader);
