// Bruker/Siemens area-detector frames: the text header reader, the pixel
// reader with its underflow and overflow tables, and the frame writer.
//
// A frame starts with HDRBLKS blocks of 512 bytes of 80-character records
// (7-character name, separator, 72-character value).  Every record becomes
// the keyword "BS_" + name; from them the header reader derives the vendor
// keyword block (detector prefix "BS_").  The pixels follow the header: one
// or two bytes per pixel, then the tables that carry the values that do not
// fit a pixel.  Counts above 32767 are kept folded by the ratio 8: the word
// trunc(count / 8) + 32768, at most 65535 (count 262136).
#pragma once

#include <cstddef>
#include <vector>

#include "Cimage_header.h"
#include "Cstring.h"

class Cimage;

// The keyword prefix of the detector and of the frame's records.
extern const char* const g_pcSiemensPrefix;  // "BS_"

// The header reader: the unit stands at byte 512 (or at 0 when pcBuffer is
// null, the first block then being read from the unit), rsFilename is the
// name under which the image was requested, pcBuffer the first 512-byte
// block and poHeader the header to fill.  The caller's header is replaced
// by the one built here (also when a failure is reported), except when the
// first block cannot be read.  Returns 0; for a "CCD-PXL-ARR" frame the
// status of the NEXP lookup.  "POMRIX_SIEMENS_IGNORE" turns a failure into
// a warning.  On return the unit stands after the HDRBLKS header blocks.
int nReadSiemensHeader(const int* pnFile, const Cstring& rsFilename, char* pcBuffer,
                       Cimage_header* poHeader);

// The pixel reader: the unit stands at the first pixel byte, puiData holds
// SIZE1 x SIZE2 words, poHeader is the header the reader above filled; the
// last argument is not used.  The third NEXP value, the baseline, is added
// back to the counts of a frame that had it subtracted (one of format 100
// or later whose underflow count is 0 or more), not to a frame without an
// underflow table (an old-format frame, or one whose underflow count is
// -1), whose stored values are the counts.  Returns 0 on
// success; -2 for pixels of other than 1 or 2 bytes; otherwise the status
// of the last step that failed (the FORMAT lookup, a short pixel section or
// table, the over/underflow consistency test).  "POMRIX_SIEMENS_IGNORE"
// turns a failure other than -2 into a warning.
int nReadSiemensData(const int* pnFile, unsigned short* puiData, Cimage_header* poHeader,
                     int* pnFormat);

// Writes the image as a file in the KORVA layout, header and pixels in the
// host's byte order, with a header built from the image's keywords.  The
// name is used literally (no "$(" expansion, no versioned backup).  0 on
// success, else the block layer's status.
int nWriteSiemens(Cimage& oImage, const Cstring& rsFilename);

// ----------------------------------------------------------------- helpers

// Stores the records of a header text of nLength bytes as "BS_" keywords:
// records with an empty name, or whose name begins with "." or a smaller
// code or with a byte of 128 or more, are skipped; a name met again has its
// non-empty values joined to the stored one with one blank.
void vSiemensParseRecords(const char* pcText, size_t nLength, Cimage_header* poHeader);

// The distortion table that belongs to a frame name (".gz", ".bz2" or ".Z"
// removed first): the ".p4p"/".P4P" (or, for an ".sfrm" frame, ".spin")
// companion beside the frame or in the working directory, or "$(distor)".
Cstring sSiemensFindDistortionTable(const Cstring& rsFilename);

// The 16-bit word of a count in the folded encoding of these frames: counts
// of 0 or less give 0, counts up to 32767 are stored as they are, larger
// ones (lowered to 262136 first) as trunc(count / 8) + 32768.
unsigned short uiSiemensFold(long long llCount);

// The bytes the file open on the unit still holds after its current
// position; -1 when that cannot be told (no regular file).
long long llSiemensBytesLeft(const int* pnFile);

// Reads llBytes from the unit into pcData, in chunks, never past what the
// file still holds.  *pllGot gets the number of bytes read.  The status
// follows the block layer: 0 when all were read, the number read (at most
// the largest int) on a short read, -1 when nothing could be read.
int nSiemensReadBytes(const int* pnFile, char* pcData, long long llBytes, long long* pllGot);

// Reads llBytes from the unit into *pvecData, which is sized to what was
// read.  Storage grows only with the bytes the file actually holds (at once
// when the file's size is known, in chunks otherwise).  Status as above.
int nSiemensReadVector(const int* pnFile, long long llBytes, std::vector<char>* pvecData);
