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
// as CBFlib's parser meets it: a text field (from a line starting with ";"
// to the next such line) holding a line that is the opening boundary
// "--CIF-BINARY-FORMAT-SECTION--" (any other line of a text field that
// starts with the boundary text is damage); a MIME header of "Name: value"
// lines without control characters and continuation lines, none of them
// nor a field longer than 64 KiB, ended by a line of nothing but blanks,
// its counts and sizes plain decimal numbers (a leading "+" allowed); a
// binary section's start marker right after that line and its
// X-Binary-Size data within the file; after the data, past any padding, a
// "----", as at the end of the closing boundary
// "--CIF-BINARY-FORMAT-SECTION----": CBFlib skips to the first one, then
// the rest of the text field, whatever it holds.  A start marker anywhere
// else in the text is damage: binary data that CBFlib's parser would read
// as text.
// Lines end at CR, LF, CR LF or LF CR.  The whole file is followed, however
// far apart its sections lie; the data of a section is not read.  The
// sections found go to *pvecSections, their offsets file offsets.
// On the bytes pcFile[0, nFile), the whole file:
eCbfFraming eCbfCheckFraming(const uint8_t* pcFile, size_t nFile,
                             std::vector<tCbfSection>* pvecSections);
// On a file of llFileBytes bytes open on nFd, read by offset (its position
// is left alone):
eCbfFraming eCbfCheckFileFraming(int nFd, long long llFileBytes,
                                 std::vector<tCbfSection>* pvecSections);
