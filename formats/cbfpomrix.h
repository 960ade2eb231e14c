// CBF images of pixel-array detectors written as mini-CBF files: a CIF text
// header whose detector settings stand in comment lines, one binary section
// holding the pixel array.
//
// nReadCBFHeader parses the text header with our own code and writes the
// complete vendor keyword block; it can merge keywords from a companion
// header in the suite's native format.  nReadCBFData checks the framing of
// the binary sections, decodes the pixel array CBFlib finds for
// "_array_data.data" with our own decoders, shifts every count by one,
// blanks the gaps between the detector modules of a 487 x 195 module layout
// and stores the pixels as 32-bit integers or as folded 16-bit words.
#pragma once

#include <cstddef>
#include <string>

#include "Cimage_header.h"
#include "Cstring.h"

// The parsed text header, zeroed before each read.
struct _CBFPOMRIX_header {
  // The header text: from the file's start up to the end of the MIME header
  // of its first binary section, or up to its first NUL byte; when that end
  // lies in the first 2048 bytes, those bytes up to their first NUL.
  std::string sText;
  int nSize1;             // fast dimension, pixels
  int nSize2;             // slow dimension, pixels (second times third for three)
  int nSize3;             // third dimension of the array, 0 when none is given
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
// (pcBuffer may be null: then the unit stands at the file's start).  The
// first 2048 bytes are read as one block; a text that runs past them is
// read on up to its end, however far, within the bytes a header may hold
// (Cimage_header::ms_llMaxHeaderBytes).  rsFilename is the image's name as
// requested (a compressed name keeps its ".gz", ".bz2" or ".Z").  A file
// shorter than 2048 bytes whose text ends in it (a small frame) reads as a
// longer one.  An array of three dimensions is shown as its planes one
// below the other: "SIZE2" is its second times its third dimension.  0 on
// success; the block read's status on a short or failed read of the first
// 2048 bytes in which the text does not end, or, when the file ends before
// a longer text does, the count of bytes read from the unit (either 0 with
// a warning when "POMRIX_CBFPOMRIX_IGNORE" is set); 1 when the text runs
// past the bytes a header may hold or an array of three dimensions holds
// more pixels than an image may (no keywords are written then) or the
// header gives no usable dimensions (a template with no array, a text cut
// before them; whatever the block read's status); or the status of the
// last keyword copy of a companion merge.  A file shorter than its first
// 512-byte block is read from the bytes in pcBuffer.
int nReadCBFHeader(const int* pnFile, const Cstring& rsFilename, char* pcBuffer,
                   Cimage_header* poHeader);

// Reads the pixels of the CBF file rsFilename into pvData: "SIZE1" x
// "SIZE2" 4-byte integers when "Data_type" is "long int", else 2-byte
// folded words.  CBFlib parses the file and says which binary section is
// "_array_data.data" and how its MIME header describes it; our own
// decoders read that section (uncompressed, canonical, packed, packed v2,
// byte-offset or nibble-offset data, in binary or in a text encoding) and
// check its digest.  An array of three dimensions fills the image with its
// planes one below the other, every element where it is stored (the
// header's "SIZE2" being its second times its third dimension), and its
// pixels are not taken as a module layout with gaps.  Elements of 8, 16,
// 24, 32 and 64 bits, signed or not,
// are taken exactly; a count stored with its add-one is at most
// 2147483647, so a value beyond the signed 32-bit range (of an unsigned
// 32-bit or a 64-bit element) is stored as 2147483647, never as a negative
// or wrapped value, and a negative one as 0.  0 on success; non-zero (with
// a message) when the file cannot be opened, the framing of a binary
// section is damaged or its size does not fit in the file, a CBFlib call
// fails, the section's digest does not match, the array's dimensions
// differ from the header's, the section holds fewer or more elements than
// pixels, its data is damaged, or its elements, compression or encoding
// are of a kind the reader does not take.
int nReadCBFData(const Cstring& rsFilename, void* pvData, Cimage_header* poHeader);

// The same, pvData holding nDataBytes (0: as many as the pixels need).
int nReadCBFData(const Cstring& rsFilename, void* pvData, Cimage_header* poHeader,
                 size_t nDataBytes);

// The same, reading the file rsFileRead (the temporary copy of a compressed
// image or of a stream) while the messages, CBFlib's among them, name the
// image as it was given, rsFilename.
int nReadCBFData(const Cstring& rsFileRead, void* pvData, Cimage_header* poHeader,
                 size_t nDataBytes, const Cstring& rsFilename);
