// Entry functions of the fuzz targets: each takes the bytes of one input,
// hands them to one reader of outside data the way a program would, and
// then uses what was read so that damage carried through is found too.
// The fuzz programs call them from libFuzzer; the regression test feeds
// them the saved inputs, so both exercise the same code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pomrix_fuzz {

// Image file of any detector format, recognised by its contents; the same
// bytes (up to 64 KiB) read through a pipe must give the same image, else
// the run aborts.
int nFuzzImage(const uint8_t* pucData, size_t nSize);
// Keyword header text parsed from memory, and the same bytes as a header file.
int nFuzzHeader(const uint8_t* pucData, size_t nSize);
// Packed 16-bit image stream after its "CCP4 packed image" size line.
int nFuzzPck(const uint8_t* pucData, size_t nSize);
// Reflection list file, text or binary.
int nFuzzReflnlist(const uint8_t* pucData, size_t nSize);
// Scan bitmap file.
int nFuzzScanBitmap(const uint8_t* pucData, size_t nSize);
// Spatial distortion: the Bruker text tables, or a fileset of a parameter
// file and four table images given as parts separated by kSpatialSeparator.
int nFuzzSpatial(const uint8_t* pucData, size_t nSize);

// One section of a CBF binary array, decoded by our own decoders.  The
// first 8 bytes choose: byte 0 the compression (low 6 bits modulo 6:
// uncompressed, canonical, packed, packed v2, byte offset, nibble offset;
// bit 6 flat, bit 7 uncorrelated sections), byte 1 the element type (low 7
// bits modulo 10: 8, 16, 24, 32, 64 bits, unsigned then signed; bit 7 big
// endian), byte 2 the text encoding (modulo 8: binary, base64,
// quoted-printable, base8, base10, base16, base32k, base64), bytes 3-5 the
// shape (fast 1 + b3 % 128, mid b4 % 64, slow b5 % 4), bytes 6-7 the bytes
// the text holds (big-endian); the rest are the section's bytes or its text.
// Every element must arrive in order and within the count.
int nFuzzCbfDecode(const uint8_t* pucData, size_t nSize);

// A compressed input through the unpacked copy's decoders: byte 0 chooses
// the form (bit 0: gzip or bzip2) and, for bzip2, the threads (2 + bits
// 1-2); the rest is the input. A bzip2 input decoded by its blocks in
// parallel must come out as the one-block-after-another decoding gives it
// (status, end, messages, bytes), else the run aborts; a gzip input is
// decoded with a member budget of 1 MiB. The output is bounded to 16 MiB.
int nFuzzUnpack(const uint8_t* pucData, size_t nSize);

// Separates the parts of a spatial distortion fileset input; the first byte
// of the input chooses the form (even: fileset, odd: Bruker text tables).
extern const char kSpatialSeparator[];

// Quietens the library and clears the environment of everything a header
// lookup or a reader could take a value from, so that an input gives the
// same run everywhere.  Called once before the first input.
void vPrepareProcess(bool bQuiet);

// Writes bytes to a fresh private file (made with mkstemps in the temporary
// directory, the name ending in pcSuffix) and removes it by that exact name
// when destroyed.  name() is "" when the file could not be made.
class CFuzzFile {
 public:
  CFuzzFile(const uint8_t* pucData, size_t nSize, const char* pcSuffix);
  ~CFuzzFile();
  CFuzzFile(const CFuzzFile&) = delete;
  CFuzzFile& operator=(const CFuzzFile&) = delete;
  const std::string& name() const { return m_sName; }

 private:
  std::string m_sName;
};

// A fresh private directory (mkdtemp) whose files, added by name, are
// removed by their exact names before the directory itself.
class CFuzzDir {
 public:
  CFuzzDir();
  ~CFuzzDir();
  CFuzzDir(const CFuzzDir&) = delete;
  CFuzzDir& operator=(const CFuzzDir&) = delete;
  const std::string& path() const { return m_sPath; }
  // Writes a file of the directory; its full name, or "" on failure.
  std::string sAdd(const std::string& sName, const uint8_t* pucData, size_t nSize);
  // A name in the directory that a reader will create; removed at the end.
  std::string sReserve(const std::string& sName);

 private:
  std::string m_sPath;
  std::vector<std::string> m_vecFiles;
};

}  // namespace pomrix_fuzz
