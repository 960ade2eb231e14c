// MAR CCD header reader.
#include "marccd.h"

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include "dskio.h"
#include "pomrixsys.h"
#include "vendorblock.h"

namespace {

const int kHeaderBytes = 4096;
const int kFirstBlock = 512;

// Byte-reverses the 32-bit words from field pvFirst up to (not including)
// pvEnd.
void vSwapRange32(void* pvFirst, const void* pvEnd) {
  char* pcFirst = static_cast<char*>(pvFirst);
  const char* pcEnd = static_cast<const char*>(pvEnd);
  vVendorSwapWords32(pcFirst, static_cast<size_t>(pcEnd - pcFirst) / 4);
}

// Byte-reverses every integer field; the text fields stay as stored.
void vSwapHeader(_MARCCD_header* ptHead) {
  _MARCCD_header& t = *ptHead;
  vSwapRange32(&t.header_type, t.header_name);
  vSwapRange32(&t.header_major_version, t.reserve1);
  vSwapRange32(t.total_counts, t.reserve2);
  vVendorSwapWords16(t.percentile, sizeof(t.percentile) / sizeof(t.percentile[0]));
  vSwapRange32(&t.xtal_to_detector, t.reserve3);
  vSwapRange32(&t.detector_type, t.reserve_source);
  vSwapRange32(&t.optics_type, t.reserve_optics);
}

// The serial number written in the file comments after
// "Detector Serial Number = ", read as a decimal integer up to the line
// feed; 0 when the text is absent or not a number.
int nSerialNumber(const Cstring& rsComments) {
  static const char* const pcTag = "Detector Serial Number = ";
  int nPos = rsComments.find(pcTag);
  if (nPos < 0) return 0;
  Cstring sRest(rsComments.string() + nPos + std::strlen(pcTag));
  int nEnd = sRest.find('\n');
  if (nEnd >= 0) sRest = sRest.before(nEnd);
  long lSerial = std::strtol(sRest.string(), nullptr, 10);
  if (lSerial > INT_MAX) lSerial = INT_MAX;
  if (lSerial < INT_MIN) lSerial = INT_MIN;
  return static_cast<int>(lSerial);
}

// The beam position along one direction: the header value is in thousandths
// of a pixel, or in the older form scaled once more by 1e6.  The test on the
// size is made in double, so that no header value can overflow it.
double dBeamPosition(int32_t nBeam, uint32_t uiSize) {
  double dBeam = static_cast<double>(nBeam) / 0.001;
  if (!(dBeam > 0.0)) dBeam = static_cast<double>(uiSize) * 0.5;
  if (std::trunc(dBeam) >= 2.0 * static_cast<double>(uiSize)) dBeam *= 1.0e-6;
  return dBeam;
}

bool bEnvSet(const char* pcName) { return sGetEnv(Cstring(pcName)).length() > 0; }

// ---- the TIFF part --------------------------------------------------------------

// A MAR CCD file is a TIFF file: its first 1024 bytes hold a TIFF header
// and one image file directory that describes the pixels after the
// 4096-byte frame header.  Writers fill the frame header's compression_type
// with codes of their own (1003 on frames whose pixels are plain words), so
// what the pixels are is judged from the TIFF part and from the file's
// size, never from that field.  The TIFF part's byte order is that of its
// 16-bit samples, the pixels; some writers leave data_byte_order at 0.
enum class eTiffPixels {
  kAbsent,      // the part holds no TIFF header
  kDamaged,     // a TIFF header whose directory cannot be read soundly
  kPlain,       // uncompressed (or no compression tag), strips where the pixels are
  kOtherSize,   // uncompressed, strips from the header's end, but an image of
                // another size than the frame header's (a writer that always
                // writes one directory, whatever the frame)
  kCompressed,  // a compression other than 1
  kElsewhere    // strips that are not the 2 x nfast x nslow bytes after the header
};

struct tTiffFinding {
  eTiffPixels e = eTiffPixels::kAbsent;
  uint32_t uCompression = 1;
  bool bBig = false;  // the part's byte order ("MM"), when it holds a TIFF header
  // The image size the directory gives (the frame header's where it gives none).
  uint32_t uWidth = 0, uLength = 0;
};

// Whether the TIFF part was read soundly, so that its byte order holds for
// the pixels.
bool bSoundTiff(const tTiffFinding& rtF) {
  return rtF.e == eTiffPixels::kPlain || rtF.e == eTiffPixels::kOtherSize;
}

const uint16_t kTagImageWidth = 256;
const uint16_t kTagImageLength = 257;
const uint16_t kTagCompression = 259;
const uint16_t kTagStripOffsets = 273;
const uint16_t kTagStripByteCounts = 279;
const uint16_t kTypeShort = 3;
const uint16_t kTypeLong = 4;

// Reads the TIFF part's words in its own byte order; every access lies
// within the part.
class CtiffPart {
 public:
  explicit CtiffPart(const unsigned char* puc) : m_puc(puc) {}
  static const size_t kBytes = sizeof(_MARCCD_header::acTIFF);

  void vSetBig(bool bBig) { m_bBig = bBig; }
  // The value of nBytes (2 or 4) at nAt, false when it does not lie in the part.
  bool bWord(uint64_t nAt, int nBytes, uint32_t* pu) const {
    if (nAt > kBytes || static_cast<uint64_t>(nBytes) > kBytes - nAt) return false;
    uint32_t u = 0;
    for (int i = 0; i < nBytes; ++i) {
      const uint32_t b = m_puc[nAt + static_cast<size_t>(i)];
      u |= m_bBig ? b << (8 * (nBytes - 1 - i)) : b << (8 * i);
    }
    *pu = u;
    return true;
  }

 private:
  const unsigned char* m_puc;
  bool m_bBig = false;
};

// One directory entry of a tag the reader uses: the place and width of its
// values, which must lie in the part.
struct tTiffEntry {
  bool bFound = false;
  uint32_t uCount = 0;
  int nWidth = 0;
  uint64_t nValues = 0;  // offset of the first value in the part
};

// The entry at nEntry, when its tag is one the reader uses and of a sound
// form (SHORT or LONG values, at least one, all within the part); false
// when it is not.
bool bTiffEntry(const CtiffPart& oPart, uint64_t nEntry, tTiffEntry* ptEntry) {
  uint32_t uType = 0, uCount = 0;
  if (!oPart.bWord(nEntry + 2, 2, &uType) || !oPart.bWord(nEntry + 4, 4, &uCount)) return false;
  if ((uType != kTypeShort && uType != kTypeLong) || uCount == 0) return false;
  const int nWidth = uType == kTypeShort ? 2 : 4;
  const uint64_t nBytes = static_cast<uint64_t>(uCount) * static_cast<uint64_t>(nWidth);
  uint64_t nValues = nEntry + 8;
  if (nBytes > 4) {
    uint32_t uOffset = 0;
    if (!oPart.bWord(nEntry + 8, 4, &uOffset)) return false;
    nValues = uOffset;
  }
  if (nValues > CtiffPart::kBytes || nBytes > CtiffPart::kBytes - nValues) return false;
  ptEntry->bFound = true;
  ptEntry->uCount = uCount;
  ptEntry->nWidth = nWidth;
  ptEntry->nValues = nValues;
  return true;
}

// What the TIFF part says of the pixels of an nfast x nslow frame.
tTiffFinding tReadTiffPart(const _MARCCD_header& rtHead, uint32_t uiFast, uint32_t uiSlow) {
  tTiffFinding tF;
  tF.uWidth = uiFast;
  tF.uLength = uiSlow;
  const unsigned char* puc = reinterpret_cast<const unsigned char*>(rtHead.acTIFF);
  CtiffPart oPart(puc);
  if (puc[0] == 'I' && puc[1] == 'I')
    tF.bBig = false;
  else if (puc[0] == 'M' && puc[1] == 'M')
    tF.bBig = true;
  else
    return tF;  // absent
  oPart.vSetBig(tF.bBig);
  tF.e = eTiffPixels::kDamaged;
  uint32_t uMagic = 0, uDirectory = 0, uEntries = 0;
  if (!oPart.bWord(2, 2, &uMagic) || uMagic != 42 || !oPart.bWord(4, 4, &uDirectory) ||
      uDirectory < 8 || !oPart.bWord(uDirectory, 2, &uEntries) || uEntries == 0 ||
      static_cast<uint64_t>(uDirectory) + 2 + 12ull * uEntries > CtiffPart::kBytes)
    return tF;

  tTiffEntry tCompression, tOffsets, tCounts, tWidth, tLength;
  for (uint32_t n = 0; n < uEntries; ++n) {
    const uint64_t nEntry = static_cast<uint64_t>(uDirectory) + 2 + 12ull * n;
    uint32_t uTag = 0;
    if (!oPart.bWord(nEntry, 2, &uTag)) return tF;
    tTiffEntry* ptEntry = uTag == kTagCompression      ? &tCompression
                          : uTag == kTagStripOffsets    ? &tOffsets
                          : uTag == kTagStripByteCounts ? &tCounts
                          : uTag == kTagImageWidth      ? &tWidth
                          : uTag == kTagImageLength     ? &tLength
                                                        : nullptr;
    if (ptEntry == nullptr) continue;  // other tags are not looked at
    // A tag given twice leaves its value in doubt.
    if (ptEntry->bFound || !bTiffEntry(oPart, nEntry, ptEntry)) return tF;
  }
  if (tCompression.bFound && tCompression.uCount != 1) return tF;
  if ((tWidth.bFound && tWidth.uCount != 1) || (tLength.bFound && tLength.uCount != 1)) return tF;
  if (tOffsets.bFound != tCounts.bFound || tOffsets.uCount != tCounts.uCount) return tF;

  if (tCompression.bFound) {
    oPart.bWord(tCompression.nValues, tCompression.nWidth, &tF.uCompression);
    if (tF.uCompression != 1) {
      tF.e = eTiffPixels::kCompressed;
      return tF;
    }
  }
  if (tWidth.bFound) oPart.bWord(tWidth.nValues, tWidth.nWidth, &tF.uWidth);
  if (tLength.bFound) oPart.bWord(tLength.nValues, tLength.nWidth, &tF.uLength);
  const bool bOtherSize = tF.uWidth != uiFast || tF.uLength != uiSlow;
  // The strips, in order, must start at the header's end and follow one
  // another; for an image of the frame header's size they must be its
  // pixel bytes.
  if (tOffsets.bFound) {
    const uint64_t nPixelBytes = 2ull * uiFast * uiSlow;
    uint64_t nNext = sizeof(_MARCCD_header);
    for (uint32_t n = 0; n < tOffsets.uCount; ++n) {
      uint32_t uOffset = 0, uBytes = 0;
      oPart.bWord(tOffsets.nValues + static_cast<uint64_t>(n) * tOffsets.nWidth, tOffsets.nWidth,
                  &uOffset);
      oPart.bWord(tCounts.nValues + static_cast<uint64_t>(n) * tCounts.nWidth, tCounts.nWidth,
                  &uBytes);
      if (uOffset != nNext) {
        tF.e = eTiffPixels::kElsewhere;
        return tF;
      }
      nNext += uBytes;
    }
    if (!bOtherSize && nNext != sizeof(_MARCCD_header) + nPixelBytes) {
      tF.e = eTiffPixels::kElsewhere;
      return tF;
    }
  }
  tF.e = bOtherSize ? eTiffPixels::kOtherSize : eTiffPixels::kPlain;
  return tF;
}

// The size of the file open on the unit; -1 when it is not a regular file
// or cannot be told.
long long llUnitFileSize(const int* pnFile) {
  FILE* pFile = pnFile != nullptr ? pFdskfile(pnFile) : nullptr;
  struct stat oStat;
  if (pFile == nullptr || fstat(fileno(pFile), &oStat) != 0 || !S_ISREG(oStat.st_mode)) return -1;
  return static_cast<long long>(oStat.st_size);
}

// Refuses the frame with the message of pcFormat, or, for a file whose
// bytes after its first 1024 are no frame header (bOrderCode false), with
// one that says what the file lacks rather than what its stray bytes would
// mean as header fields.  Returns false.
bool bRefuse(bool bOrderCode, const tTiffFinding& rtF, const char* pcFormat, ...)
    __attribute__((format(printf, 3, 4)));
bool bRefuse(bool bOrderCode, const tTiffFinding& rtF, const char* pcFormat, ...) {
  if (!bOrderCode) {
    std::printf(
        "ERROR in nReadMARCCDHeader: %s no MAR CCD frame header (no byte-order code 1234 or "
        "4321 at byte 1052): it is not a MAR CCD image and cannot be read.\n",
        rtF.e == eTiffPixels::kAbsent ? "the file has no TIFF part and"
                                      : "the file is a TIFF image with");
    return false;
  }
  std::va_list oArgs;
  va_start(oArgs, pcFormat);
  std::vprintf(pcFormat, oArgs);
  va_end(oArgs);
  return false;
}

// How the file's size stands to the header and the frame header's pixels.
// A frame is read where the file holds exactly the 4096-byte header and
// the 2 x nfast x nslow bytes of 16-bit pixels, or those and a trailer
// shorter than one row of pixels (2 x nfast bytes), which is not read.  A
// file that runs a row or more past them holds something other than the
// frame header's pixels: pixels of another depth (32-bit words under a
// depth of 0) or of another size (a binned header on unbinned pixels), and
// reading it as the header describes would give wrong pixels.
struct tFileFit {
  long long llFile = -1;     // the file's size; -1 when it cannot be told
  long long llPixels = 0;    // 2 x nfast x nslow
  long long llExpected = 0;  // the header and the pixels
  long long llRow = 0;       // 2 x nfast
  uint32_t uiFast = 0, uiSlow = 0;

  bool bKnown() const { return llFile >= 0; }
  bool bExact() const { return llFile == llExpected; }
  long long llPast() const { return llFile - llExpected; }
  bool bShortTrailer() const { return bKnown() && llPast() > 0 && llPast() < llRow; }
  bool bMore() const { return bKnown() && llPast() >= llRow; }
};

tFileFit tFitOf(const _MARCCD_header& rtHead, const int* pnFile) {
  tFileFit t;
  t.uiFast = rtHead.nfast;
  t.uiSlow = rtHead.nslow;
  t.llPixels = 2LL * t.uiFast * t.uiSlow;
  t.llExpected = kHeaderBytes + t.llPixels;
  t.llRow = 2LL * t.uiFast;
  t.llFile = llUnitFileSize(pnFile);
  return t;
}

// Warns that the bytes after the pixels, fewer than a row, are not read;
// pcPart begins the sentence ("no TIFF part, and " and the like, or "").
void vWarnTrailer(const char* pcPart, const tFileFit& rt) {
  std::printf(
      "WARNING in nReadMARCCDHeader: %sthe file's %lld bytes run %lld past the %d + 2 x %u x %u "
      "of uncompressed 16-bit pixels, less than one row of %lld bytes; the pixels are read from "
      "byte %d, the bytes after them are not read.\n",
      pcPart, rt.llFile, rt.llPast(), kHeaderBytes, static_cast<unsigned>(rt.uiFast),
      static_cast<unsigned>(rt.uiSlow), rt.llRow, kHeaderBytes);
}

// Refuses a file that runs a row or more past the frame header's pixels;
// pcPart begins the sentence as for vWarnTrailer.  Returns false.
bool bRefuseMore(bool bOrderCode, const tTiffFinding& rtF, const char* pcPart, const tFileFit& rt) {
  // Where the bytes after the header are a whole multiple of the pixels,
  // the number says what they likely are (2: 32-bit words, 4: a binned
  // header on the unbinned frame).
  char acTimes[96] = "";
  const long long llAfter = rt.llFile - kHeaderBytes;
  if (rt.llPixels > 0 && llAfter % rt.llPixels == 0)
    std::snprintf(acTimes, sizeof(acTimes), " (the bytes after the header are %lld times them)",
                  llAfter / rt.llPixels);
  return bRefuse(bOrderCode, rtF,
                 "ERROR in nReadMARCCDHeader: %sthe file holds more than the frame header's "
                 "pixels: its %lld bytes run %lld past the %d + 2 x %u x %u of uncompressed "
                 "16-bit pixels%s, a row of %lld bytes or more; they cannot be read as stored.\n",
                 pcPart, rt.llFile, rt.llPast(), kHeaderBytes, static_cast<unsigned>(rt.uiFast),
                 static_cast<unsigned>(rt.uiSlow), acTimes, rt.llRow);
}

// Whether the pixels of the frame can be read as stored, plain 16-bit
// words right after the header; false after a message when they cannot.
// The TIFF part tells whether they are compressed or lie elsewhere; the
// file's size, whatever the TIFF part, whether the file holds the frame
// header's pixels: exactly those, or those and a trailer shorter than a
// row (read, with a warning), and not a row or more past them (refused).
// A file too short for the pixels is left to the image read when a sound
// TIFF part of the frame header's size places them; one whose TIFF part
// describes another size, or that has none (or a damaged one, which counts
// as none), is refused.  A trailer is passed over without a sound TIFF
// part only where the frame header has its byte-order code.  bOrderCode:
// the frame header has its byte-order code; without it a refusal says so.
bool bPlainPixels(const _MARCCD_header& rtHead, const tTiffFinding& rtF, const int* pnFile,
                  bool bOrderCode) {
  const uint32_t uiFast = rtHead.nfast, uiSlow = rtHead.nslow;
  switch (rtF.e) {
    case eTiffPixels::kCompressed:
      return bRefuse(bOrderCode, rtF,
                     "ERROR in nReadMARCCDHeader: compressed pixels (compression type %u) "
                     "are not supported.\n",
                     static_cast<unsigned>(rtF.uCompression));
    case eTiffPixels::kElsewhere:
      return bRefuse(bOrderCode, rtF,
                     "ERROR in nReadMARCCDHeader: the TIFF part does not place the pixels in the "
                     "%lld bytes after the %d-byte header; they cannot be read as stored.\n",
                     2LL * uiFast * uiSlow, kHeaderBytes);
    case eTiffPixels::kPlain: {
      const tFileFit tFit = tFitOf(rtHead, pnFile);
      if (tFit.bMore()) return bRefuseMore(bOrderCode, rtF, "", tFit);
      if (tFit.bShortTrailer()) vWarnTrailer("", tFit);
      return true;
    }
    case eTiffPixels::kOtherSize: {
      const tFileFit tFit = tFitOf(rtHead, pnFile);
      char acPart[160];
      std::snprintf(acPart, sizeof(acPart),
                    "the TIFF part describes an image of %u x %u pixels, the frame header one of "
                    "%u x %u, and ",
                    static_cast<unsigned>(rtF.uWidth), static_cast<unsigned>(rtF.uLength),
                    static_cast<unsigned>(uiFast), static_cast<unsigned>(uiSlow));
      if (tFit.bMore()) return bRefuseMore(bOrderCode, rtF, acPart, tFit);
      if (tFit.bExact() || tFit.bShortTrailer()) {
        std::printf(
            "WARNING in nReadMARCCDHeader: the TIFF part describes an image of %u x %u pixels, "
            "the frame header one of %u x %u; the file holds %sthe frame header's pixels "
            "after the %d-byte header%s, and they are read as the frame header describes them.\n",
            static_cast<unsigned>(rtF.uWidth), static_cast<unsigned>(rtF.uLength),
            static_cast<unsigned>(uiFast), static_cast<unsigned>(uiSlow),
            tFit.bExact() ? "exactly " : "", kHeaderBytes,
            tFit.bExact() ? "" : " and less than a row after them");
        if (tFit.bShortTrailer()) vWarnTrailer("", tFit);
        return true;
      }
      return bRefuse(
          bOrderCode, rtF,
          "ERROR in nReadMARCCDHeader: %sthe file's %lld bytes are not the %d + 2 x %u x %u "
          "of the frame header's pixels: they cannot be read as stored.\n",
          acPart, tFit.llFile, kHeaderBytes, static_cast<unsigned>(uiFast),
          static_cast<unsigned>(uiSlow));
    }
    case eTiffPixels::kAbsent:
    case eTiffPixels::kDamaged:
      break;
  }
  const tFileFit tFit = tFitOf(rtHead, pnFile);
  if (tFit.bExact()) return true;
  const char* pcPart =
      rtF.e == eTiffPixels::kAbsent ? "no TIFF part, and " : "a damaged TIFF part, and ";
  if (tFit.bMore()) return bRefuseMore(bOrderCode, rtF, pcPart, tFit);
  if (tFit.bShortTrailer() && bOrderCode) {
    vWarnTrailer(pcPart, tFit);
    return true;
  }
  if (!tFit.bKnown())
    return bRefuse(bOrderCode, rtF,
                   "ERROR in nReadMARCCDHeader: %sa file of unknown size: the pixels "
                   "cannot be read as stored.\n",
                   pcPart);
  return bRefuse(bOrderCode, rtF,
                 "ERROR in nReadMARCCDHeader: %sthe file's %lld bytes are not the %d + 2 x "
                 "%u x %u of uncompressed 16-bit pixels: they cannot be read as stored.\n",
                 pcPart, tFit.llFile, kHeaderBytes, static_cast<unsigned>(uiFast),
                 static_cast<unsigned>(uiSlow));
}

// The byte order of the pixels: the TIFF part's, when it was read soundly
// (a data_byte_order that names the other order is told and overruled),
// else data_byte_order's (1234 little-endian, anything else big-endian).
const char* pcPixelByteOrder(const _MARCCD_header& rtHead, const tTiffFinding& rtF) {
  const uint32_t uiData = rtHead.data_byte_order;
  if (!bSoundTiff(rtF)) return uiData == 1234 ? "little_endian" : "big_endian";
  if ((uiData == 1234 && rtF.bBig) || (uiData == 4321 && !rtF.bBig))
    std::printf(
        "WARNING in nReadMARCCDHeader: data_byte_order %u says the pixels are %s, the TIFF part "
        "that they are %s; they are read %s, as the TIFF part says.\n",
        static_cast<unsigned>(uiData), rtF.bBig ? "little-endian" : "big-endian",
        rtF.bBig ? "big-endian" : "little-endian", rtF.bBig ? "big-endian" : "little-endian");
  return rtF.bBig ? "big_endian" : "little_endian";
}

}  // namespace

int nReadMARCCDHeader(const int* pnFile, const Cstring& rsFilename, char* pcBuffer,
                      Cimage_header* poHeader) {
  static const Cstring sMARCCD("MARCCD_");
  if (poHeader == nullptr) return -1;

  // The header record, from the first block and the unit; bytes that a
  // short file does not supply stay 0.
  _MARCCD_header tHead;
  std::memset(&tHead, 0, sizeof(tHead));
  char* pcHead = reinterpret_cast<char*>(&tHead);
  int nStat = -1;
  if (pnFile != nullptr) {
    if (pcBuffer != nullptr) {
      std::memcpy(pcHead, pcBuffer, kFirstBlock);
      int nCount = kHeaderBytes - kFirstBlock;
      dskbr(pnFile, pcHead + kFirstBlock, &nCount, &nStat);
    } else {
      int nCount = kHeaderBytes;
      dskbr(pnFile, pcHead, &nCount, &nStat);
    }
  } else if (pcBuffer != nullptr) {
    std::memcpy(pcHead, pcBuffer, kFirstBlock);
  }

  // Byte order of the header.
  uint32_t uiOrder = tHead.header_byte_order;
  if (uiOrder != 4321 && uiOrder != 1234)
    uiOrder = static_cast<uint32_t>(nVendorSwapInt32(static_cast<int32_t>(uiOrder)));
  // Whether the header carries a MAR CCD frame header's byte-order code
  // (1234 or 4321, in either byte order): files that no other reader
  // claims come to this reader, and a TIFF image of another kind has
  // pixels where the frame header would stand.
  const bool bOrderCode = uiOrder == 4321 || uiOrder == 1234;
  int nCPU = nGetByteOrderCPU();
  if ((uiOrder == 4321 && nCPU == eCPU_little_endian) ||
      (uiOrder == 1234 && nCPU == eCPU_big_endian))
    vSwapHeader(&tHead);

  // Dimensions: this test rejects the files that are not MAR CCD images.
  if (tHead.nfast < 1 || tHead.nfast > 10000 || tHead.nslow < 1 || tHead.nslow > 10000)
    return g_nMARCCDBadDimensions;

  // Only plain 16-bit words can be read as stored.
  const tTiffFinding tTiff = tReadTiffPart(tHead, tHead.nfast, tHead.nslow);
  if (tHead.depth != 0 && tHead.depth != 2) {
    bRefuse(bOrderCode, tTiff,
            "ERROR in nReadMARCCDHeader: pixels of %u bytes are not supported, "
            "only 2-byte pixels can be read.\n",
            static_cast<unsigned>(tHead.depth));
    std::fflush(stdout);
    return g_nMARCCDUnsupportedPixels;
  }
  // What the file shows of its pixels; a header cut short is told by the
  // block read's status below (the pixels are then not in the file).
  if (nStat == 0 && !bPlainPixels(tHead, tTiff, pnFile, bOrderCode)) {
    std::fflush(stdout);
    return g_nMARCCDUnsupportedPixels;
  }
  const char* const pcByteOrder = pcPixelByteOrder(tHead, tTiff);

  // Serial number.
  Cstring sComments;
  sComments.assign(tHead.file_comments, static_cast<int>(sizeof(tHead.file_comments)));
  int nSerial = nSerialNumber(sComments);
  bool bNumber38 = sComments.contains("Number = 38");

  // Computed values.
  const uint32_t uiFast = tHead.nfast;
  const uint32_t uiSlow = tHead.nslow;
  int32_t nPixelX = tHead.pixelsize_x;
  int32_t nPixelY = tHead.pixelsize_y;
  if (nPixelX <= 0 && uiFast == 3072) {
    std::printf("WARNING: pixel size is: %d\n", static_cast<int>(nPixelX));
    nPixelX = 73242;
  }
  if (nPixelY <= 0 && uiFast == 3072) nPixelY = 73242;
  const double dPixelX = static_cast<double>(nPixelX) * 1.0e-6;
  const double dPixelY = static_cast<double>(nPixelY) * 1.0e-6;

  double dDistance = static_cast<double>(tHead.xtal_to_detector) * 0.001;
  if (!(dDistance > 0.0)) dDistance = static_cast<double>(tHead.start_xtal_to_detector) * 0.001;
  if (!(dDistance > 0.0)) dDistance = 100.0;

  double dBeamX = dBeamPosition(tHead.beam_x, uiFast);
  double dBeamY = dBeamPosition(tHead.beam_y, uiSlow);
  if (nSerial == 3) dBeamX = static_cast<double>(uiFast) - dBeamX;

  double dWavelength = static_cast<double>(tHead.source_wavelength) * 1.0e-5;
  if (!(dWavelength > 0.0)) dWavelength = 1.0;

  int nAxis = tHead.rotation_axis;
  if (bEnvSet("POMRIX_MARCCD_USEPHI") || nSerial == 19 || nSerial == 25) nAxis = 4;
  if (bEnvSet("POMRIX_MARCCD_USEOMEGA")) nAxis = 1;

  // Sums of two header values are formed in double: they cannot overflow.
  const double dRange = static_cast<double>(tHead.rotation_range);
  double adCrystal[3] = {0.0, 0.0, 0.0};
  double dStart = 0.0, dEnd = 0.0;
  Cstring sAxisName;
  if (nAxis == 4) {
    adCrystal[0] = static_cast<double>(tHead.start_omega) * 0.001;
    adCrystal[1] = static_cast<double>(tHead.start_chi) * 0.001;
    dStart = static_cast<double>(tHead.start_phi) * 0.001;
    dEnd = static_cast<double>(tHead.end_phi) * 0.001;
    if ((dStart == dEnd && tHead.rotation_range != 0) || tHead.end_phi == 0 || bNumber38)
      dEnd = (static_cast<double>(tHead.start_phi) + dRange) * 0.001;
    sAxisName = "Phi";
  } else {
    if (nAxis != 1) std::printf("WARNING: rotation axis neither phi nor omega.\n");
    adCrystal[1] = static_cast<double>(tHead.start_chi) * 0.001;
    adCrystal[2] = static_cast<double>(tHead.start_phi) * 0.001;
    dStart = static_cast<double>(tHead.start_omega) * 0.001;
    dEnd = static_cast<double>(tHead.end_omega) * 0.001;
    if (tHead.end_omega == 0) dEnd = (static_cast<double>(tHead.start_omega) + dRange) * 0.001;
    sAxisName = "Omega";
  }
  if (dStart == dEnd) {
    std::printf("WARNING: rotation start == rotation end.\n");
    std::printf("MARhead: start_phi, end_phi, start_delta, end_delta: %g, %g, %g, %g, \n",
                tHead.start_phi * 0.001, tHead.end_phi * 0.001, tHead.start_delta * 0.001,
                tHead.end_delta * 0.001);
    std::printf("MARhead: start_omega, end_omega, start_chi, end_chi: %g, %g, %g, %g, \n",
                tHead.start_omega * 0.001, tHead.end_omega * 0.001, tHead.start_chi * 0.001,
                tHead.end_chi * 0.001);
    std::printf("MARhead: rotation_axis, rotation_range: %d, %d\n", nAxis,
                static_cast<int>(tHead.rotation_range));
  }
  std::fflush(stdout);

  // The keyword block.
  tVendorImageKeywords tImage;
  tImage.eFormat = enImage_format_MAR_CCD;
  tImage.nSize1 = static_cast<int>(uiFast);
  tImage.nSize2 = static_cast<int>(uiSlow);
  tImage.sDataType = "unsigned short int";
  tImage.sOrientation = "-X+Y";
  tImage.sByteOrder = pcByteOrder;
  tImage.lSaturatedValue = static_cast<long>(tHead.saturated_value);
  nVendorWriteImageKeywords(poHeader, tImage);

  tVendorDetectorKeywords tDetector;
  tDetector.sPrefix = sMARCCD;
  tDetector.nSize1 = tImage.nSize1;
  tDetector.nSize2 = tImage.nSize2;
  tDetector.adPixelSize[0] = dPixelX;
  tDetector.adPixelSize[1] = dPixelY;
  tDetector.sDescription = "MARCCD conversion";
  tDetector.bSwingPositive = true;
  double adGonio[6] = {0.0,      static_cast<double>(tHead.start_twotheta) * 0.001, 0.0, 0.0, 0.0,
                       dDistance};
  for (int i = 0; i < 6; ++i) tDetector.adGonioValues[i] = adGonio[i];
  tDetector.bSimpleMask = true;
  tDetector.adSpatialInfo[0] = dBeamX;
  tDetector.adSpatialInfo[1] = dBeamY;
  tDetector.adSpatialInfo[2] = dPixelX;
  tDetector.adSpatialInfo[3] = dPixelY;
  tDetector.nSpatialDecimals = 5;
  tDetector.sSpatialVectors = "1 0 0 -1";
  nVendorWriteDetectorKeywords(poHeader, tDetector);

  tVendorSourceKeywords tSource;
  tSource.dWavelength = dWavelength;
  tSource.nWavelengthDecimals = 4;
  tSource.sPolarz = "0.99 0 1 0";
  nVendorWriteSourceKeywords(poHeader, tSource);

  tVendorCrystalGonioKeywords tCrystal;
  tCrystal.nNumValues = 3;
  tCrystal.sNames = "Omega Chi Phi";
  tCrystal.sVectors = nSerial == 3 ? "-1 0 0 0 0 1 -1 0 0" : "1 0 0 0 0 1 1 0 0";
  for (int i = 0; i < 3; ++i) tCrystal.adValues[i] = adCrystal[i];
  tCrystal.sDescription = "Single w/2-arc goniometer head";
  nVendorWriteCrystalGonioKeywords(poHeader, tCrystal);

  nVendorWriteRotation(poHeader, dStart, dEnd, static_cast<double>(tHead.exposure_time) * 0.001,
                       1.0);
  const float afVector[3] = {1.0f, 0.0f, 0.0f};
  nVendorWriteRotationAxis(poHeader, sAxisName, afVector);
  nVendorWriteScanTemplate(poHeader, rsFilename, 4);

  // A short or failed read may be ignored.
  return nVendorApplyIgnore(nStat, g_pcKorvaIgnoreVariable,
                            "Warning in marccd, error reading header, but ignored!\n");
}
