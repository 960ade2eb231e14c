// The decompressor programs' words and statuses.
#include "pomrixsys_unpack_words.h"

#include <cstdio>
#include <cstring>

namespace pomrix_unpack {

namespace {

// Every outcome below is built here. Only the status and the text are set; any other member of t
// stays as its default initialisation leaves it.
tDecoded tSays(int nStatus, std::string sText) {
  tDecoded t;
  t.nStatus = nStatus;
  t.sMessages = std::move(sText);
  return t;
}

// gunzip's name for itself, and the input after it.
std::string sGzip(const std::string& sName) { return "gzip: " + sName; }

// bunzip2 names both files after its fuller failures.
std::string sBzipFiles(const std::string& sName) {
  // Ends in a newline of its own, so kBzipAdvice, which begins with one, shows after an empty
  // line.
  return "\tInput file = " + sName + ", output file = (stdout)\n";
}

const char kBzipAdvice[] =
    "\nIt is possible that the compressed file(s) have become corrupted.\n"
    "You can use the -tvv option to test integrity of such files.\n\n"
    "You can use the `bzip2recover' program to attempt to recover\n"
    "data from undamaged sections of corrupted files.\n\n";

}  // namespace

// The error number comes in as a parameter rather than being read from errno here, where building
// the strings could already have changed it.
tDecoded tGunzipCannotOpen(const std::string& sName, int nErrno) {
  return tSays(1, sGzip(sName) + ": " + std::strerror(nErrno) + "\n");
}

tDecoded tGunzipIsDirectory(const std::string& sName) {
  return tSays(2, sGzip(sName) + " is a directory -- ignored\n");
}

tDecoded tGunzipReadFailed(const std::string& sName, int nErrno) {
  return tSays(1, "\n" + sGzip(sName) + ": " + std::strerror(nErrno) + "\n");
}

tDecoded tGunzipEnds(const std::string& sName) {
  return tSays(1, "\n" + sGzip(sName) + ": unexpected end of file\n");
}

tDecoded tGunzipNotGzip(const std::string& sName) {
  return tSays(1, "\n" + sGzip(sName) + ": not in gzip format\n");
}

// Status 2 is gzip's exit status for a warning, as for a directory; the errors give 1.
tDecoded tGunzipTrailingGarbage(const std::string& sName) {
  return tSays(2, "\n" + sGzip(sName) + ": decompression OK, trailing garbage ignored\n");
}

tDecoded tGunzipUnknownMethod(const std::string& sName, int nMethod) {
  return tSays(1, sGzip(sName) + ": unknown method " + std::to_string(nMethod) +
                      " -- not supported\n");
}

tDecoded tGunzipEncrypted(const std::string& sName) {
  return tSays(1, sGzip(sName) + " is encrypted -- not supported\n");
}

// The flags print as unpadded hex: 0xe0 gives "has flags 0xe0". With a 32-bit unsigned the text
// takes at most 10 characters and the null, within the 16.
tDecoded tGunzipFlags(const std::string& sName, int nFlags) {
  char ac[16];
  std::snprintf(ac, sizeof ac, "0x%x", static_cast<unsigned>(nFlags));
  return tSays(1, sGzip(sName) + " has flags " + ac + " -- not supported\n");
}

// Both sums are padded to four hex digits, so 0x1f prints as 0x001f. Even two values of eight
// digits make 61 characters, within the 96; the name is joined outside the buffer, so its length
// does not matter.
tDecoded tGunzipHeaderCrc(const std::string& sName, unsigned uStored, unsigned uComputed) {
  char ac[96];
  std::snprintf(ac, sizeof ac, ": header checksum 0x%04x != computed checksum 0x%04x\n", uStored,
                uComputed);
  return tSays(1, sGzip(sName) + ac);
}

// With both flags set the CRC line comes first, then the length line. With neither the text is
// empty but the status is still 1, so call it only for a mismatch.
tDecoded tGunzipTrailerWrong(const std::string& sName, bool bCrc, bool bLength) {
  std::string s;
  if (bCrc) s += "\n" + sGzip(sName) + ": invalid compressed data--crc error\n";
  if (bLength) s += "\n" + sGzip(sName) + ": invalid compressed data--length error\n";
  return tSays(1, s);
}

tDecoded tBunzip2CannotOpen(const std::string& sName, int nErrno) {
  return tSays(1, "bunzip2: Can't open input file " + sName + ": " + std::strerror(nErrno) +
                      ".\n");
}

tDecoded tBunzip2IsDirectory(const std::string& sName) {
  return tSays(1, "bunzip2: Input file " + sName + " is a directory.\n");
}

tDecoded tBunzip2ReadFailed(const std::string& sName, int nErrno) {
  // The std::string is needed for the + that follows, since two plain char pointers cannot be
  // added.
  return tSays(1, std::string("\nbunzip2: I/O or other error, bailing out.  Possible reason "
                              "follows.\nbunzip2: ") +
                      std::strerror(nErrno) + "\n" + sBzipFiles(sName));
}

tDecoded tBunzip2NotBzip2(const std::string& sName) {
  return tSays(2, "bunzip2: " + sName + " is not a bzip2 file.\n");
}

// Status 0 although there is text: messages alone do not mean failure here, and gunzip's
// counterpart gives 2.
tDecoded tBunzip2TrailingGarbage(const std::string& sName) {
  return tSays(0, "\nbunzip2: " + sName + ": trailing garbage after EOF ignored\n");
}

tDecoded tBunzip2Damaged(const std::string& sName) {
  return tSays(2, "\nbunzip2: Data integrity error when decompressing.\n" + sBzipFiles(sName) +
                      kBzipAdvice);
}

tDecoded tBunzip2Ends(const std::string& sName) {
  // bunzip2 adds what errno says then: nothing went wrong in a read.
  return tSays(2,
               "\nbunzip2: Compressed file ends unexpectedly;\n\tperhaps it is corrupted?  "
               "*Possible* reason follows.\nbunzip2: Success\n" +
                   sBzipFiles(sName) + kBzipAdvice);
}

// Names the files but leaves out kBzipAdvice, as memory running out says nothing about the input
// being corrupted.
tDecoded tBunzip2NoMemory(const std::string& sName) {
  return tSays(1, "\nbunzip2: couldn't allocate enough memory\n" + sBzipFiles(sName));
}

}  // namespace pomrix_unpack
