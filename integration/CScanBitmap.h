// Scan bitmap file: for every image of a scan one small label per pixel
// (1 to 4 bits), run-length coded so that pixels holding the typical value
// cost almost nothing.
//
// File layout (little-endian): the 28-byte magic, dim0, dim1, first and last
// image number (unsigned 16-bit each), bits, mask and typical value (one byte
// each); then one record per image from first to last; then the trailer of
// last - first + 2 unsigned 32-bit offsets: every record's start and the
// trailer's own start.
//
// A record is an alternating sequence of entries beginning with an atypical
// one.  A typical entry is its count in base 128 (low group first, top bit
// set on all but the last byte).  An atypical entry is a first byte
// (code << (8 - bits)) + c; with M = 2^(8 - bits) - 5, counts up to M are c
// itself, larger ones are c = M + n followed by n little-endian count bytes.
// The single byte 0 is the empty entry of either kind.
#pragma once

#include <cstdint>
#include <cstdio>

#include "Cstring.h"
#include "qmarray.h"

class C3Ddata;
class Cimage;
class Cimage_header;
class Cscan;

// The 39-byte file header as stored.
struct tScanBitmapFileHeader {
  char acMagic[28];
  uint8_t aucDim0[2];
  uint8_t aucDim1[2];
  uint8_t aucFirst[2];
  uint8_t aucLast[2];
  uint8_t ucBits;
  uint8_t ucMask;
  uint8_t ucTypical;
};
static_assert(sizeof(tScanBitmapFileHeader) == 39, "scan bitmap header is 39 bytes");

class CScanBitmap {
 public:
  static const char ms_acMagic[28];  // "vurezazevez bitmap file." 0x1A 0x0A 0x0C 0x00
  static const int ms_nHeaderSize = 39;

  int m_a2nImageDim[2];        // dim0 (fast), dim1
  int m_a2nScanRange[2];       // first and last image number
  int m_nDataBits;             // bits per pixel, 1 to 4
  int m_nDataBitMask;          // 2^bits - 1
  int m_nTypicalValue;         // the value most pixels hold
  char m_pcHeaderString[50];   // holds the magic
  itr<int> m_anBitmapStart;    // record offsets, then the trailer's offset
  Cstring m_sFileName;         // name of the file last opened
  FILE* m_pFBitmapDataIn;
  FILE* m_pFBitmapDataOut;
  int m_nOutImagePointer;      // image number of the next write
  int m_nInImagePointer;       // image number of the next sequential read
  int m_nLocalBitmapSize;      // bytes of the local bitmap
  unsigned char* m_pcLocalBitmap;  // the local bitmap, owned
  itr<char> m_acIOBuffer;      // one record being coded or decoded
  itr<int> m_anRealToCompressed;   // value -> code (-1 for the typical value)
  itr<int> m_anCompressedToReal;   // code -> value

  CScanBitmap();
  ~CScanBitmap();
  CScanBitmap(const CScanBitmap&) = delete;
  CScanBitmap& operator=(const CScanBitmap&) = delete;

  void vInit();

  int nOpenOutput(Cstring& sOutput, int nDim0, int nDim1, int nFirstInScan, int nLastInScan,
                  int nDataBits, int nTypicalValue);
  int nWriteNextBitmap();
  int nCloseOutput();

  int nOpenInput(Cimage_header& oHeader);
  int nOpenInput(Cstring& sInput);
  int nReadNextBitmap();
  int nReadBitmapForScan(int nScanNumber);
  int nReadBitmapForScan(Cscan& oScan);
  int nCloseInput();

  // In these three a null pcBitmapOther means the local bitmap; another
  // buffer must have the local bitmap's layout and size.
  void vClearLocalBitmap(unsigned char* pcBitmapOther = nullptr);
  // Value of pixel (nPix0, nPix1); -1 for a pixel outside the bitmap.
  int nGetLocalBitmap(int nPix0, int nPix1, unsigned char* pcBitmapOther = nullptr);
  // Stores nValue & mask at (nPix0, nPix1); nPix1 -1 makes nPix0 the linear
  // index.  Pixels outside the bitmap are ignored.
  void vSetLocalBitmap(int nPix0, int nPix1, int nValue, unsigned char* pcBitmapOther = nullptr);
  // Marks the ellipsoid of one shoebox slice (3-bit labels; 7 on overlaps).
  void vSetLocalBitmap(C3Ddata& oShoebox, int nSlice);

  int nWriteMaskedImage(Cstring& sImageName, Cimage* poOtherImage = nullptr);
  int nMaskOut(Cimage& oImage);
  int nUpdateHeader(Cimage_header& oHeader);

  int nConsistencyCheck();
  int nWriteHeaderInfo();
  int nWriteTrailerInfo();
  int nReadHeaderInfo();
  int nReadTrailerInfo();

 private:
  int64_t nNumPixels() const;
  int64_t nBitmapBytesNeeded() const;
  // Makes the local bitmap nBytes long (kept when already that size); 0, or
  // 1 when it cannot be allocated.
  int nSizeLocalBitmap(int64_t nBytes, bool bClearNew);
  int nDecodeRecord(int64_t nRecordBytes);
  // Pixel by 64-bit linear index (images may hold more than 2^31 pixels);
  // -1, or nothing stored, outside the bitmap.
  int nGetAt(const unsigned char* puc, int64_t k) const;
  void vSetAt(unsigned char* puc, int64_t k, int nValue);
};
