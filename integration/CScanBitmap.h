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
//
// The local bitmap is filled lazily.  A clear, and a record read, leave it
// as a background value with the record's atypical runs over it; the
// buffer receives those bytes block by block, when a pixel of a block is
// first written or when an operation needs the whole bitmap (writing a
// record, masking, the outline image).  Until then pixels are answered from
// the runs.  So reading a record costs its bytes and the pixels looked at,
// not the bitmap's area.  The bytes of m_pcLocalBitmap are therefore
// current only for the blocks filled: read pixels through nGetLocalBitmap.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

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
  unsigned char* m_pcLocalBitmap;  // the local bitmap, owned (filled lazily, above)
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

  // In these three a null pcBitmapOther (or m_pcLocalBitmap itself) means
  // the local bitmap; another buffer must have the local bitmap's layout
  // and size.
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
  // One run of an atypical value: the pixels nStart to nEnd - 1.
  struct tRun {
    int64_t nStart;
    int64_t nEnd;
    int nValue;
  };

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

  // The local bitmap's pixels, through its runs where a block is not
  // filled yet.
  int nGetLocal(int64_t k);
  void vSetLocal(int64_t k, int nValue);
  // Starts the local bitmap afresh as the typical value over all pixels
  // (the pattern the clear writes), without writing it; false when the
  // settings do not describe a bitmap of this buffer.
  bool bStartRuns();
  // The settings describe a bitmap of the buffer held (1 to 4 bits, its
  // mask, its size).
  bool bLayoutOfBuffer() const;
  // Writes the pixels k to kEnd - 1 of nValue into the buffer, laid out in
  // nBits.
  void vFillRun(int nBits, int64_t k, int64_t kEnd, int nValue);
  // Gives the decoded pixels k0 to k1 - 1 the value nValue.
  void vAddDecodedRun(int64_t k0, int64_t k1, int nValue);
  // Fills one block, or every block not yet filled, of the runs' layout.
  void vFillBlock(int64_t nBlock);
  void vFillAll();
  // Fills every block when the settings have changed since the runs were
  // started (another file opened with a buffer of the same size kept), so
  // that the bytes are read again in the new layout, as they are stored.
  void vSettleRuns();
  bool bBlockFilled(int64_t nBlock) const;

  // State of the lazily filled local bitmap (see the top of this file).
  bool m_bRuns = false;             // the runs hold every block not filled
  int m_nRunsBits = 0;              // the layout the runs were started in
  int64_t m_nRunsPixels = 0;
  int m_nRunsBackground = 0;        // the value of every pixel outside a run
  std::vector<tRun> m_vecRuns;      // in pixel order, disjoint
  std::vector<uint32_t> m_vecBlockFilled;  // per block: m_nGeneration once filled
  uint32_t m_nGeneration = 0;
};
