// The framing of the binary sections of a CBF file: its text followed as
// CBFlib's parser meets it, each section's MIME header read and checked.
// The check works on bytes in memory or on a descriptor read by offset, so
// that damaged input can be tried on it alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One binary section as its MIME header describes it.
struct tCbfSection {
  size_t nBoundary = 0;         // offset of the opening boundary line
  bool bBinaryEncoding = false; // Content-Transfer-Encoding BINARY
  bool bHasData = false;        // the start marker follows the header
  size_t nDataStart = 0;        // offset of the first data byte (after the marker)
  long long llSize = -1;        // X-Binary-Size, -1 when absent
  long long llElements = -1;    // X-Binary-Number-of-Elements
  long long llId = -1;          // X-Binary-ID
  std::string sConversions;     // the conversions parameter of Content-Type, unquoted
  std::string sElementType;     // X-Binary-Element-Type, unquoted
  std::string sByteOrder;       // X-Binary-Element-Byte-Order
  std::string sMd5;             // Content-MD5
};

enum eCbfFraming {
  eCbfFramingGood = 0,
  eCbfFramingDamaged = 1,   // a boundary, header line or field that is not well formed
  eCbfFramingSizeDoesNotFit = 2,  // an announced size that the file cannot hold
};

// Checks the framing of every binary section of a file, following its text
// as CBFlib's parser meets it:
//  - NUL bytes are dropped from the text wherever they stand (in lines,
//    header lines, boundaries and the "----" after the data), as CBFlib
//    drops them; lines end at CR, LF, CR LF or LF CR;
//  - a line of the CIF text starting with ";" opens a text field; in a text
//    field, a line starting with ";" followed by white space (blank, tab,
//    CR, LF, VT, FF) or the end of the file closes it, and one followed by
//    anything else (";note: beam refilled", ";x") is text of the field;
//  - a line of a text field that is the boundary
//    "--CIF-BINARY-FORMAT-SECTION--", in any letter case, opens a section;
//    any other line of a text field that starts with the boundary text is
//    damage (CBFlib fails on it);
//  - a MIME header of "Name: value" lines without control characters and
//    of continuation lines, none of them nor a field longer than 64 KiB,
//    ended by a line of nothing but blanks, tabs, VT and FF; its counts and
//    sizes plain decimal numbers (a leading "+" allowed);
//  - a binary section's start marker after that line: CBFlib takes the
//    bytes up to the first 0xd5 as the marker, so any run of blanks, line
//    ends and the marker's first bytes 0x0c 0x1a 0x04 before the 0xd5 is
//    one ("d5", "04 d5", "1a 04 d5" as well as the "0c 1a 04 d5" its
//    writer writes); text there (CBFlib skips it too, but a header cut
//    short looks like it) or any other byte is damage; then the
//    X-Binary-Size data bytes within the file;
//  - after the data, past any padding, a "----", as at the end of the
//    closing boundary "--CIF-BINARY-FORMAT-SECTION----": CBFlib skips to
//    the first one, then the rest of the text field, whatever it holds.
// A start marker 0c 1a 04 d5 anywhere else in the text is damage: binary
// data that CBFlib's parser would read as text.  The whole file is
// followed, however far apart its sections lie; the data of a section is
// not read.  The sections found go to *pvecSections, their offsets file
// offsets.
// On the bytes pcFile[0, nFile), the whole file:
eCbfFraming eCbfCheckFraming(const uint8_t* pcFile, size_t nFile,
                             std::vector<tCbfSection>* pvecSections);
// On a file of llFileBytes bytes open on nFd, read by offset (its position
// is left alone):
eCbfFraming eCbfCheckFileFraming(int nFd, long long llFileBytes,
                                 std::vector<tCbfSection>* pvecSections);
