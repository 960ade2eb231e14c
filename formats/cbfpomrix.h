// CBF images of pixel-array detectors written as mini-CBF files: a CIF text
// header whose detector settings stand in comment lines, one binary section
// holding the pixel array.
//
// nReadCBFHeader parses the text header with our own code and writes the
// complete vendor keyword block; it can merge keywords from a companion
// header in the suite's native format.  nReadCBFData checks the framing of
// the binary sections, reads the pixel array CBFlib finds for
// "_array_data.data" (with its own decoder when that is a byte-offset
// section of signed 32-bit integers in the file, else through CBFlib at the
// element size and signedness the file stores), shifts every count by one,
// blanks the gaps between the detector modules of a 487 x 195 module layout
// and stores the pixels as 32-bit integers or as folded 16-bit words.
#pragma once

#include <cstddef>

#include "Cimage_header.h"
#include "Cstring.h"

// The parsed text header, zeroed before each read.
struct _CBFPOMRIX_header {
  char ac2048text[2048];  // the first 2048 bytes of the file (text up to the first NUL)
  int nSize1;             // fast dimension, pixels
  int nSize2;             // slow dimension, pixels
  float fExpTime;         // exposure time, s (1.0 when the file gives none)
  float fPixSize0;        // pixel size along the fast direction, mm
  float fPixSize1;        // pixel size along the slow direction, mm
  float fWavelength;      // Angstrom
  float fDet2theta;       // detector two-theta, degrees
  float fBeam0;           // beam position along the fast direction, pixels
  float fBeam1;           // beam position along the slow direction, pixels
  float fDetDist;         // crystal-to-detector distance, mm
  float fOmega;           // always 0
  float fChi;
  float fKappa;           // parsed, not written
  float fPhi;
  float fRotStart;        // degrees
  float fRotInc;          // degrees
  float fPolarz;          // 0.99 when the file gives none
};
typedef _CBFPOMRIX_header tagCBFPOMRIX_header;

// The keyword prefix of the CBF detector: "DODI_" until a companion header
// has been merged, "PLT_" for every CBF image read after that.
extern Cstring sPILATUS;

// Reads the text header of a CBF image.  pnFile is the block-file unit open
// on the image, standing after the first 512 bytes when pcBuffer holds them
// (pcBuffer may be null: then 2048 bytes are read from the unit).
// rsFilename is the image's name as requested (a compressed name keeps its
// ".gz", ".bz2" or ".Z").  0 on success; the block read's status on a short
// or failed read (0 with a warning when "POMRIX_CBFPOMRIX_IGNORE" is set),
// 1 when the header gives no usable dimensions, or the status of the last
// keyword copy of a companion merge.
int nReadCBFHeader(const int* pnFile, const Cstring& rsFilename, char* pcBuffer,
                   Cimage_header* poHeader);

// Reads the pixels of the CBF file rsFilename into pvData: "SIZE1" x
// "SIZE2" 4-byte integers when "Data_type" is "long int", else 2-byte
// folded words.  Elements of 8, 16, 24, 32 and 64 bits, signed or not, are
// taken exactly; a count stored with its add-one is at most 2147483647, so
// a value beyond the signed 32-bit range (of an unsigned 32-bit or a 64-bit
// element) is stored as 2147483647, never as a negative or wrapped value,
// and a negative one as 0.  0 on success; non-zero (with a
// message) when the file cannot be opened, the framing of a binary section
// is damaged or its size does not fit in the file, a CBFlib call fails, the
// section's digest does not match, the array's dimensions differ from the
// header's, the section holds fewer or more elements than pixels, or its
// elements are of another width or 64-bit ones with nibble-offset
// compression (which CBFlib does not decode).
int nReadCBFData(const Cstring& rsFilename, void* pvData, Cimage_header* poHeader);

// The same, pvData holding nDataBytes.  A section our own decoder takes is
// decoded in place; one CBFlib decodes goes in place too, without a work
// array and a copy, when those bytes are at least nCBFDecodeBytes of the
// image's pixel count and the file's size and the pixels and the stored
// elements are 32-bit.
int nReadCBFData(const Cstring& rsFilename, void* pvData, Cimage_header* poHeader,
                 size_t nDataBytes);

// The same, with the choice of decoder: with bOwnDecoder false every
// section is decoded by CBFlib, the reference our own decoder is held to.
int nReadCBFData(const Cstring& rsFilename, void* pvData, Cimage_header* poHeader,
                 size_t nDataBytes, bool bOwnDecoder);

// The bytes the pixel decoder may write for nPixels pixels of 4-byte
// elements of a file of llFileBytes bytes (a damaged section can make it
// run on past the pixels).
size_t nCBFDecodeBytes(size_t nPixels, long long llFileBytes);
