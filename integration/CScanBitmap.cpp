// Scan bitmap file: run-length coded per-pixel labels for every image of a
// scan, with a trailer of record offsets for direct access.
#include "CScanBitmap.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "C3Ddata.h"
#include "Cimage.h"
#include "Cscan.h"
#include "Cimage_header.h"
#include "pomrixsys_fd.h"
#include "pomrixsys_files.h"

// The comparisons with this take in all 28 bytes, so the control bytes and the closing zero are
// part of the match and not just the readable text.
const char CScanBitmap::ms_acMagic[28] = {'v', 'u', 'r', 'e', 'z', 'a', 'z', 'e', 'v', 'e',
                                          'z', ' ', 'b', 'i', 't', 'm', 'a', 'p', ' ', 'f',
                                          'i', 'l', 'e', '.', 0x1A, 0x0A, 0x0C, 0x00};

// The header goes to and from disk as raw struct bytes, and the reader fetches everything after
// the magic with one fread starting at aucDim0. Padding or a moved field would therefore change
// the file format; these checks stop the build instead.
static_assert(offsetof(tScanBitmapFileHeader, aucDim0) == 28, "dim0 at 28");
static_assert(offsetof(tScanBitmapFileHeader, aucLast) == 34, "last image at 34");
static_assert(offsetof(tScanBitmapFileHeader, ucBits) == 36, "bits at 36");
static_assert(offsetof(tScanBitmapFileHeader, ucTypical) == 38, "typical value at 38");

namespace {
// Low byte first whatever the host's byte order: 300 (0x012C) is stored as 2C 01. Higher bits are
// dropped, so the value must lie in 0 to 65535, which nConsistencyCheck enforces for the header
// fields.
void vPutLE16(uint8_t* puc, int nValue) {
  puc[0] = static_cast<uint8_t>(nValue & 0xFF);
  puc[1] = static_cast<uint8_t>((nValue >> 8) & 0xFF);
}
int nGetLE16(const uint8_t* puc) { return puc[0] | (puc[1] << 8); }

// File positions are kept as ints: a position beyond INT_MAX is refused.
bool bTell(FILE* pF, int64_t* pnPos) {
  const long lPos = ftell(pF);
  // ftell gives a negative value on failure. The upper bound lets callers cast the position to the
  // int that m_anBitmapStart holds.
  if (lPos < 0 || lPos > INT_MAX) return false;
  *pnPos = lPos;
  return true;
}

// Largest count of one atypical entry: four count bytes.
const int64_t knMaxEntryCount = 0xFFFFFFFFLL;

// Most pixels a bitmap may have (8192 x 8192): about four times the largest
// detector frame.  The 16-bit dimensions allow 2^32, so a damaged header
// could otherwise make an open allocate gigabytes.
const int64_t knMaxPixels = int64_t(1) << 26;

// Bytes of one block of the lazily filled local bitmap: a whole number of
// clear patterns (1 or 3 bytes), so that a block holds whole pixels of
// every width and begins at the pattern's first byte.
const int64_t knBlockBytes = 3072;

// The clear pattern of a value: lcm(bits, 8) / 8 bytes (1, or 3 for 3
// bits) holding whole pixels of that value.
int nPattern(int nBits, int nValue, unsigned char a3ucPattern[3]) {
  const int nPatternBytes = (nBits == 3) ? 3 : 1;
  a3ucPattern[0] = a3ucPattern[1] = a3ucPattern[2] = 0;
  const int nPatternPixels = nPatternBytes * 8 / nBits;
  // With 3 bits a pixel can straddle two bytes. For value 5, pixel 2 starts at bit 6, so the word
  // is 5 << 6 = 0x140: 0x40 goes to byte 0 and 0x01 to byte 1.
  for (int i = 0; i < nPatternPixels; i++) {
    const int nBit = i * nBits;
    const int nByte = nBit / 8;
    const int nWord = static_cast<int>(static_cast<unsigned>(nValue) << (nBit % 8));
    a3ucPattern[nByte] |= static_cast<unsigned char>(nWord & 0xFF);
    if (nByte + 1 < nPatternBytes) a3ucPattern[nByte + 1] |= static_cast<unsigned char>(nWord >> 8);
  }
  return nPatternBytes;
}

// Bytes nFrom to nTo - 1 of a buffer laid out with the pattern from byte 0.
void vFillPattern(unsigned char* puc, int64_t nFrom, int64_t nTo, const unsigned char* pucPattern,
                  int nPatternBytes) {
  if (nFrom >= nTo) return;
  if (nPatternBytes == 1) {
    std::memset(puc + nFrom, pucPattern[0], static_cast<size_t>(nTo - nFrom));
    return;
  }
  // The pattern is indexed by the absolute byte position, not by the distance from nFrom, so a
  // fill that starts inside the buffer stays in phase with the pixels around it.
  for (int64_t i = nFrom; i < nTo; i++) puc[i] = pucPattern[i % nPatternBytes];
}
}  // namespace

// The pointers are set to null before vInit runs because vInit deletes m_pcLocalBitmap.
CScanBitmap::CScanBitmap() : m_pFBitmapDataIn(nullptr), m_pFBitmapDataOut(nullptr),
                             m_pcLocalBitmap(nullptr) {
  vInit();
}

CScanBitmap::~CScanBitmap() {
  // Closing an output also writes its trailer, so this must come while the offsets and scan range
  // still exist.
  nCloseOutput();
  nCloseInput();
  delete[] m_pcLocalBitmap;
  m_pcLocalBitmap = nullptr;
}

// Both files must already be closed, since the FILE pointers are merely overwritten here.
void CScanBitmap::vInit() {
  m_a2nImageDim[0] = m_a2nImageDim[1] = 0;
  m_a2nScanRange[0] = m_a2nScanRange[1] = -1;
  m_nDataBits = 0;
  m_nDataBitMask = 0;
  m_nTypicalValue = 0;
  m_pFBitmapDataIn = nullptr;
  m_pFBitmapDataOut = nullptr;
  m_nOutImagePointer = -1;
  m_nInImagePointer = -1;
  delete[] m_pcLocalBitmap;
  m_pcLocalBitmap = nullptr;
  m_nLocalBitmapSize = 0;
  m_bRuns = false;
  m_vecRuns.clear();
  std::memset(m_pcHeaderString, 0, sizeof(m_pcHeaderString));
  std::memcpy(m_pcHeaderString, ms_acMagic, sizeof(ms_acMagic));
  -m_anBitmapStart;
}

// Tells whether the current dimensions, bits and mask describe the buffer as allocated. The byte
// count must match exactly, not merely fit. The settings can change while the buffer stays, as
// when nOpenOutput refuses its arguments.
bool CScanBitmap::bLayoutOfBuffer() const {
  const int nBits = m_nDataBits;
  if (m_pcLocalBitmap == nullptr || nBits < 1 || nBits > 4) return false;
  if (m_nDataBitMask != (1 << nBits) - 1) return false;
  return nNumPixels() >= 1 && nBitmapBytesNeeded() == m_nLocalBitmapSize;
}

// Clears the bitmap without touching its bytes: every block becomes unfilled, and an unfilled
// pixel reads as the background unless a run covers it. Returns false, with nothing changed, when
// the settings do not suit the buffer.
bool CScanBitmap::bStartRuns() {
  if (!bLayoutOfBuffer()) return false;
  if (m_nTypicalValue < 0 || m_nTypicalValue > m_nDataBitMask) return false;
  const int nBits = m_nDataBits;
  const int64_t nPixels = nNumPixels();
  // Rounded up so that a short last block counts too: 3751 bytes need 2 blocks of 3072.
  const size_t nBlocks = static_cast<size_t>((m_nLocalBitmapSize + knBlockBytes - 1) / knBlockBytes);
  // New marks start at 0, a value the generation never has once it has been advanced below, so
  // they count as unfilled.
  if (m_vecBlockFilled.size() != nBlocks) m_vecBlockFilled.resize(nBlocks, 0);
  // A new generation leaves every block unfilled; at the counter's wrap
  // the marks are reset.
  if (++m_nGeneration == 0) {
    std::fill(m_vecBlockFilled.begin(), m_vecBlockFilled.end(), 0u);
    m_nGeneration = 1;
  }
  m_vecRuns.clear();
  // The layout is remembered with the runs because the members may change before the runs are
  // written out; vSettleRuns compares the two.
  m_nRunsBits = nBits;
  m_nRunsPixels = nPixels;
  m_nRunsBackground = m_nTypicalValue;
  m_bRuns = true;
  return true;
}

bool CScanBitmap::bBlockFilled(int64_t nBlock) const {
  return m_vecBlockFilled[static_cast<size_t>(nBlock)] == m_nGeneration;
}

// Sets pixels k to kEnd - 1 and leaves the neighbours' bits alone. The width is a parameter
// because runs may have to be written in their old layout after m_nDataBits has changed. With 3
// bits, pixels 6 to 19 are written as singles 6 and 7, one whole pattern in bytes 3 to 5 for
// pixels 8 to 15, then singles 16 to 19.
void CScanBitmap::vFillRun(int nBits, int64_t k, int64_t kEnd, int nValue) {
  unsigned char a3uc[3];
  const int nPatternBytes = nPattern(nBits, nValue, a3uc);
  const int64_t nPatternPixels = nPatternBytes * 8 / nBits;
  const int nMask = (1 << nBits) - 1;
  auto vOne = [&](int64_t kPix) {
    const int64_t nBit = kPix * nBits;
    const int64_t nByte = nBit / 8;
    const int nShift = static_cast<int>(nBit % 8);
    // The last byte has no successor to read or write, so the word is then built from one byte.
    const bool bLast = nByte + 1 >= m_nLocalBitmapSize;
    int nWord = m_pcLocalBitmap[nByte] | (bLast ? 0 : (m_pcLocalBitmap[nByte + 1] << 8));
    nWord &= ~(nMask << nShift);
    nWord |= (nValue & nMask) << nShift;
    m_pcLocalBitmap[nByte] = static_cast<unsigned char>(nWord & 0xFF);
    if (!bLast) m_pcLocalBitmap[nByte + 1] = static_cast<unsigned char>((nWord >> 8) & 0xFF);
  };
  // Single pixels up to a pattern boundary, whole patterns, single pixels.
  for (; k < kEnd && k % nPatternPixels != 0; k++) vOne(k);
  const int64_t nWhole = (kEnd - k) / nPatternPixels;
  if (nWhole > 0) {
    // The division is exact because k is now a multiple of the pixels in a pattern.
    const int64_t nFrom = k * nBits / 8;
    vFillPattern(m_pcLocalBitmap, nFrom, nFrom + nWhole * nPatternBytes, a3uc, nPatternBytes);
    k += nWhole * nPatternPixels;
  }
  for (; k < kEnd; k++) vOne(k);
}

// Turns one block from its run form into real bytes: background first, then the runs on top. From
// then on the bytes are the truth for this block, and reads no longer look at the runs.
void CScanBitmap::vFillBlock(int64_t nBlock) {
  const int nBits = m_nRunsBits;
  const int64_t nByte0 = nBlock * knBlockBytes;
  const int64_t nByte1 = std::min<int64_t>(nByte0 + knBlockBytes, m_nLocalBitmapSize);
  unsigned char a3uc[3];
  const int nPatternBytes = nPattern(nBits, m_nRunsBackground, a3uc);
  vFillPattern(m_pcLocalBitmap, nByte0, nByte1, a3uc, nPatternBytes);
  m_vecBlockFilled[static_cast<size_t>(nBlock)] = m_nGeneration;
  // The runs that reach into the block's pixels, clipped to them.
  const int64_t nPixelsPerBlock = knBlockBytes * 8 / nBits;
  // A block holds 24576, 12288, 8192 or 6144 pixels for 1, 2, 3 or 4 bits.
  const int64_t nPix0 = nBlock * nPixelsPerBlock;
  // The buffer's spare byte can form a block of its own with no pixels in it. Both limits then
  // equal the pixel count and no run is drawn.
  const int64_t nPix1 = std::min(nPix0 + nPixelsPerBlock, m_nRunsPixels);
  // Finds the first run that ends after the block's first pixel. This needs the runs sorted and
  // free of overlap, which holds because the decoder adds them in rising pixel order.
  auto pRun = std::upper_bound(m_vecRuns.begin(), m_vecRuns.end(), nPix0,
                               [](int64_t k, const tRun& oRun) { return k < oRun.nEnd; });
  for (; pRun != m_vecRuns.end() && pRun->nStart < nPix1; ++pRun)
    vFillRun(nBits, std::max(pRun->nStart, nPix0), std::min(pRun->nEnd, nPix1), pRun->nValue);
}

// Writes out the blocks still unfilled and ends the run form. Code that reads the bytes directly,
// such as the encoder's scan, has to call this first.
void CScanBitmap::vFillAll() {
  if (!m_bRuns) return;
  const int64_t nBlocks = static_cast<int64_t>(m_vecBlockFilled.size());
  for (int64_t b = 0; b < nBlocks; b++)
    if (!bBlockFilled(b)) vFillBlock(b);
  m_bRuns = false;
  m_vecRuns.clear();
}

// If the dimensions, bits or mask have changed since the runs were started, the runs are written
// out in their old layout. The buffer then holds what it would have held had it been filled at
// once, and the new settings are applied to those bytes.
void CScanBitmap::vSettleRuns() {
  if (!m_bRuns) return;
  if (m_nDataBits != m_nRunsBits || m_nDataBitMask != (1 << m_nRunsBits) - 1 ||
      nNumPixels() != m_nRunsPixels)
    vFillAll();
}

// Reads a pixel without filling its block, so a few lookups in a freshly read image cost a binary
// search each and not a fill.
int CScanBitmap::nGetLocal(int64_t k) {
  vSettleRuns();
  // A position outside the bitmap goes to nGetAt as well, which answers -1.
  if (!m_bRuns || k < 0 || k >= m_nRunsPixels) return nGetAt(m_pcLocalBitmap, k);
  if (bBlockFilled(k * m_nRunsBits / 8 / knBlockBytes)) return nGetAt(m_pcLocalBitmap, k);
  auto pRun = std::upper_bound(m_vecRuns.begin(), m_vecRuns.end(), k,
                               [](int64_t kPix, const tRun& oRun) { return kPix < oRun.nEnd; });
  // The search gives the first run ending after k. If that run starts beyond k, the pixel lies in
  // a gap between runs and has the background value.
  if (pRun != m_vecRuns.end() && pRun->nStart <= k) return pRun->nValue;
  return m_nRunsBackground;
}

void CScanBitmap::vSetLocal(int64_t k, int nValue) {
  vSettleRuns();
  if (m_bRuns && k >= 0 && k < m_nRunsPixels) {
    const int64_t nBlock = k * m_nRunsBits / 8 / knBlockBytes;
    // The block must be filled before the write. Otherwise a later vFillBlock would draw
    // background and runs over the new value.
    if (!bBlockFilled(nBlock)) vFillBlock(nBlock);
  }
  vSetAt(m_pcLocalBitmap, k, nValue);
}

// Takes the runs of a record in rising order. They are kept as runs while the list is short
// enough, and otherwise go straight into the bytes.
void CScanBitmap::vAddDecodedRun(int64_t k0, int64_t k1, int nValue) {
  if (k0 >= k1) return;
  if (m_bRuns) {
    // The runs are bounded by the bitmap's size: a record of more runs
    // pays with its bytes for the bitmap being filled.
    const size_t nMaxRuns = std::max<size_t>(4096, static_cast<size_t>(m_nLocalBitmapSize / 32));
    // The limit is at least 4096 runs and grows with the bitmap: 3751 bytes give 4096, while 8192
    // x 8192 pixels of 3 bits give 786432.
    if (m_vecRuns.size() < nMaxRuns) {
      m_vecRuns.push_back(tRun{k0, k1, nValue});
      return;
    }
    // This also ends the run form, so the present run and the rest of the record are written
    // directly below.
    vFillAll();
  }
  if (bLayoutOfBuffer()) {
    vFillRun(m_nDataBits, k0, std::min(k1, nNumPixels()), nValue);
    return;
  }
  // Settings that do not describe this buffer (an output opened since with
  // settings it refused): pixel by pixel, as far as the buffer goes.
  if (m_nDataBits < 1 || m_nDataBitMask == 0) return;  // nothing is stored
  for (int64_t k = k0; k < k1; k++) {
    if (k * m_nDataBits / 8 >= m_nLocalBitmapSize) break;
    vSetAt(m_pcLocalBitmap, k, nValue);
  }
}

int64_t CScanBitmap::nNumPixels() const {
  return static_cast<int64_t>(m_a2nImageDim[0]) * m_a2nImageDim[1];
}

// The extra byte covers a partly used last byte: 10 pixels of 3 bits take 30 / 8 + 1 = 4 bytes.
// When the bits fill whole bytes it is spare, as with 8 such pixels, which also get 4.
int64_t CScanBitmap::nBitmapBytesNeeded() const { return nNumPixels() * m_nDataBits / 8 + 1; }

int CScanBitmap::nSizeLocalBitmap(int64_t nBytes, bool bClearNew) {
  // A buffer of the right size is kept with its contents, even when bClearNew is set; a caller
  // that needs it cleared must do so itself.
  if (m_pcLocalBitmap != nullptr && m_nLocalBitmapSize == nBytes) return 0;
  delete[] m_pcLocalBitmap;
  m_pcLocalBitmap = nullptr;
  m_nLocalBitmapSize = 0;
  m_bRuns = false;
  m_vecRuns.clear();
  // On this failure and the next the old buffer is already gone, leaving a null pointer and size
  // 0. The upper limit exists because the size is stored as an int.
  if (nBytes < 1 || nBytes > INT_MAX) return 1;
  m_pcLocalBitmap = new (std::nothrow) unsigned char[static_cast<size_t>(nBytes)];
  if (m_pcLocalBitmap == nullptr) return 1;
  m_nLocalBitmapSize = static_cast<int>(nBytes);
  if (bClearNew) vClearLocalBitmap();
  return 0;
}

// Checks the settings and, when they pass, builds the two tables between pixel values and file
// codes. Both opening paths go through here, so encoder and decoder can rely on the ranges and
// tables. A refusal leaves the old tables in place.
int CScanBitmap::nConsistencyCheck() {
  if (m_a2nScanRange[0] < 0 || m_a2nScanRange[1] < 0) return 1;
  if (m_a2nScanRange[1] < m_a2nScanRange[0]) return 1;
  if (m_a2nImageDim[0] < 1 || m_a2nImageDim[1] < 1) return 1;
  if (m_nDataBits < 1 || m_nDataBits > 4) return 1;
  if (std::memcmp(m_pcHeaderString, ms_acMagic, sizeof(ms_acMagic)) != 0) return 1;
  if (m_nDataBitMask != (1 << m_nDataBits) - 1) return 1;
  // Every number must fit its 16-bit field and the typical value must be a
  // pixel value, or the file would not describe what was written.
  if (m_a2nImageDim[0] > 65535 || m_a2nImageDim[1] > 65535 || m_a2nScanRange[1] > 65535)
    return 1;
  if (nNumPixels() > knMaxPixels) {
    printf("ERROR: scan bitmap of %d x %d pixels is too large.\n", m_a2nImageDim[0],
           m_a2nImageDim[1]);
    return 1;
  }
  if (m_nTypicalValue < 0 || m_nTypicalValue > m_nDataBitMask) return 1;

  // The typical value needs no code, so the codes can cover one value more than the pixel width
  // allows. With 2 bits and typical value 0, real values 1 to 4 get codes 0 to 3; code 3 stands
  // for 4, which no pixel can hold and the decoder refuses.
  const int nValues = (1 << m_nDataBits) + 1;
  -m_anRealToCompressed;
  -m_anCompressedToReal;
  m_anRealToCompressed.setsize(nValues);
  m_anCompressedToReal.setsize(nValues - 1);
  for (int i = 0; i < nValues - 1; i++) m_anCompressedToReal.d[i] = -1;
  for (int nV = 0; nV < nValues; nV++) {
    int nCode;
    if (nV < m_nTypicalValue)
      nCode = nV;
    else if (nV == m_nTypicalValue)
      nCode = -1;
    else
      nCode = nV - 1;
    m_anRealToCompressed.d[nV] = nCode;
    if (nCode >= 0) m_anCompressedToReal.d[nCode] = nV;
  }
  return 0;
}

int CScanBitmap::nOpenOutput(Cstring& sOutput, int nDim0, int nDim1, int nFirstInScan,
                             int nLastInScan, int nDataBits, int nTypicalValue) {
  // Must come before the settings change, because closing the previous output writes a trailer
  // from the current scan range and offsets.
  if (nCloseOutput() != 0) return 1;
  m_pFBitmapDataOut = pFopenKept(sOutput.string(), "wb");
  if (m_pFBitmapDataOut == nullptr) {
    printf("ERROR:  Could not open '%s' for output.\n", sOutput.string());
    return 1;
  }
  m_sFileName = sOutput;
  // A first dimension of 0 or less keeps the settings already held, for example those of a bitmap
  // file opened for input.
  if (nDim0 > 0) {
    m_a2nImageDim[0] = nDim0;
    m_a2nImageDim[1] = nDim1;
    m_a2nScanRange[0] = nFirstInScan;
    m_a2nScanRange[1] = nLastInScan;
    m_nDataBits = nDataBits;
    m_nTypicalValue = nTypicalValue;
    // The range test avoids an undefined shift; the mask of 0 is then refused by
    // nConsistencyCheck.
    m_nDataBitMask = (nDataBits >= 0 && nDataBits < 31) ? (1 << nDataBits) - 1 : 0;
  }
  -m_anBitmapStart;
  if (nConsistencyCheck() != 0) return 1;
  m_nOutImagePointer = m_a2nScanRange[0];
  if (nSizeLocalBitmap(nBitmapBytesNeeded(), false) != 0) return 1;
  // Needed in addition to the sizing, which leaves a buffer of the same size as it was.
  vClearLocalBitmap();
  return 0;
}

int CScanBitmap::nWriteHeaderInfo() {
  tScanBitmapFileHeader oHead;
  std::memcpy(oHead.acMagic, ms_acMagic, sizeof(oHead.acMagic));
  vPutLE16(oHead.aucDim0, m_a2nImageDim[0]);
  vPutLE16(oHead.aucDim1, m_a2nImageDim[1]);
  vPutLE16(oHead.aucFirst, m_a2nScanRange[0]);
  vPutLE16(oHead.aucLast, m_a2nScanRange[1]);
  oHead.ucBits = static_cast<uint8_t>(m_nDataBits);
  oHead.ucMask = static_cast<uint8_t>(m_nDataBitMask);
  oHead.ucTypical = static_cast<uint8_t>(m_nTypicalValue);
  -m_anBitmapStart;
  if (fwrite(&oHead, 1, sizeof(oHead), m_pFBitmapDataOut) != sizeof(oHead)) return 1;
  return 0;
}

// Encodes the local bitmap as the record of the next image in the range. Images are thus written
// in order, one per call. The image pointer moves on after a complete write, and the bitmap is not
// cleared for the next image.
int CScanBitmap::nWriteNextBitmap() {
  if (m_pFBitmapDataOut == nullptr || m_pcLocalBitmap == nullptr) return 1;
  if (m_nOutImagePointer < m_a2nScanRange[0] || m_nOutImagePointer > m_a2nScanRange[1]) return 1;
  // The header is written with the first record, not on opening, and before the position is taken
  // so that the first offset points past it.
  if (m_nOutImagePointer == m_a2nScanRange[0]) {
    if (nWriteHeaderInfo() != 0) return 1;
  }
  int64_t nPos;
  if (!bTell(m_pFBitmapDataOut, &nPos)) return 1;
  m_anBitmapStart + static_cast<int>(nPos);

  // The scan below reads the bytes through nGetAt, which knows nothing of runs.
  vFillAll();
  if (m_acIOBuffer.size() < 1001) m_acIOBuffer.setsize(1001);
  int64_t nUsed = 0;
  auto vPut = [&](int nByte) { m_acIOBuffer.d[nUsed++] = static_cast<char>(nByte & 0xFF); };

  const int nBits = m_nDataBits;
  // An atypical entry has the code in its top nBits bits and a count in the rest. Counts up to nM
  // are stored directly; nM + 1 to nM + 4 mean that the count follows in 1 to 4 bytes. For 3 bits
  // nM is 27 and 28 to 31 are the markers.
  const int nM = (1 << (8 - nBits)) - 5;
  const int64_t nPixels = nNumPixels();
  // Entries alternate between atypical and typical with no type mark, and a record begins with an
  // atypical one. Where the pixels do not alternate, an entry of count 0 is put in to keep the
  // order.
  bool bExpectAtypical = true;
  int64_t k = 0;
  while (k < nPixels) {
    const int nValue = nGetAt(m_pcLocalBitmap, k);
    int64_t nCount = 1;
    while (k + nCount < nPixels && nCount < knMaxEntryCount &&
           nGetAt(m_pcLocalBitmap, k + nCount) == nValue)
      nCount++;
    if (nValue == m_nTypicalValue) {
      if (bExpectAtypical) vPut(0);
      int64_t nRest = nCount;
      // Seven bits per byte, lowest first, with the top bit set when more follow: 300 becomes AC
      // 02.
      while (nRest >= 128) {
        vPut(static_cast<int>(0x80 | (nRest & 0x7F)));
        nRest >>= 7;
      }
      vPut(static_cast<int>(nRest));
      bExpectAtypical = true;
    } else {
      // Two atypical runs with different values meet here, so a typical entry of count 0 separates
      // them.
      if (!bExpectAtypical) vPut(0);
      const int nCode = m_anRealToCompressed.d[nValue];
      const int nHigh = nCode << (8 - nBits);
      if (nCount <= nM) {
        // With 3 bits and typical value 0, five pixels of value 2 have code 1 and give the single
        // byte 32 + 5 = 37.
        vPut(static_cast<int>(nHigh + nCount));
      } else {
        const int nBytes = (nCount <= 255) ? 1 : (nCount <= 65535) ? 2 : (nCount <= 16777215) ? 3 : 4;
        // In the same setting 300 pixels need 2 count bytes: 32 + 27 + 2 = 61, followed by 2C 01.
        vPut(nHigh + nM + nBytes);
        for (int b = 0; b < nBytes; b++) vPut(static_cast<int>((nCount >> (8 * b)) & 0xFF));
      }
      bExpectAtypical = false;
    }
    k += nCount;
    // One pass adds at most 6 bytes, a separator and a five-byte count, so 20 free bytes are
    // enough for the next.
    if (m_acIOBuffer.size() - nUsed <= 20) {
      if (2LL * m_acIOBuffer.size() > INT_MAX) return 1;
      m_acIOBuffer.setsize(2 * m_acIOBuffer.size());
    }
  }
  if (fwrite(m_acIOBuffer.d, 1, static_cast<size_t>(nUsed), m_pFBitmapDataOut) !=
      static_cast<size_t>(nUsed))
    return 1;
  m_nOutImagePointer++;
  return 0;
}

// Writes one offset per record and a last one for the end of the final record, so that each
// record's length is the difference of two neighbours. Images 1 to 3 give 4 offsets, 16 bytes. A
// wrong number of records is reported, but the offsets are still written.
int CScanBitmap::nWriteTrailerInfo() {
  int nStatus = 0;
  const int nExpected = m_a2nScanRange[1] - m_a2nScanRange[0] + 1;
  if (m_anBitmapStart.size() != nExpected) {
    printf("WARNING:  Expecting %d files to be added.  Only found %d.\n", nExpected,
           m_anBitmapStart.size());
    nStatus = 1;
  }
  int64_t nPos;
  if (!bTell(m_pFBitmapDataOut, &nPos)) return 1;
  m_anBitmapStart + static_cast<int>(nPos);
  for (int i = 0; i < m_anBitmapStart.size(); i++) {
    uint8_t a4uc[4];
    const uint32_t nOff = static_cast<uint32_t>(m_anBitmapStart.d[i]);
    for (int b = 0; b < 4; b++) a4uc[b] = static_cast<uint8_t>((nOff >> (8 * b)) & 0xFF);
    if (fwrite(a4uc, 1, 4, m_pFBitmapDataOut) != 4) nStatus = 1;
  }
  return nStatus;
}

// The trailer exists only once this has run. A failing fclose counts as an error because buffered
// data may not have reached the disk. With no output open it does nothing and returns 0.
int CScanBitmap::nCloseOutput() {
  if (m_pFBitmapDataOut == nullptr) return 0;
  int nStatus = nWriteTrailerInfo();
  if (fclose(m_pFBitmapDataOut) != 0) nStatus = 1;
  m_pFBitmapDataOut = nullptr;
  return nStatus;
}

int CScanBitmap::nOpenInput(Cimage_header& oHeader) {
  Cstring sName;
  if (oHeader.nGetValue(Cstring("BITMAP_IMAGE_FILE"), &sName) != 0)
    sName = sTransSymbol(sPomrixGetPrefix()) + "vurezazevez.dat";
  return nOpenInput(sName);
}

// Takes dimensions, bits and scan range from the file, replacing those held by the object; output
// uses the same members, offsets and local bitmap. After a failure the input is closed again.
int CScanBitmap::nOpenInput(Cstring& sInput) {
  nCloseInput();
  m_pFBitmapDataIn = pFopenKept(sInput.string(), "rb");
  if (m_pFBitmapDataIn == nullptr) {
    printf("ERROR:  Could not open '%s' for input.\n", sInput.string());
    return 1;
  }
  m_sFileName = sInput;
  if (nReadHeaderInfo() != 0) {
    nCloseInput();
    return 1;
  }
  // A newly allocated buffer is cleared so that it reads as the typical value before the first
  // record is decoded.
  if (nSizeLocalBitmap(nBitmapBytesNeeded(), true) != 0) {
    nCloseInput();
    return 1;
  }
  m_nInImagePointer = m_a2nScanRange[0];
  return 0;
}

int CScanBitmap::nReadHeaderInfo() {
  tScanBitmapFileHeader oHead;
  if (fread(oHead.acMagic, 1, sizeof(oHead.acMagic), m_pFBitmapDataIn) != sizeof(oHead.acMagic))
    return 1;
  if (std::memcmp(oHead.acMagic, ms_acMagic, sizeof(ms_acMagic)) != 0) return 1;
  const size_t nRest = sizeof(oHead) - sizeof(oHead.acMagic);
  if (fread(oHead.aucDim0, 1, nRest, m_pFBitmapDataIn) != nRest) return 1;
  m_a2nImageDim[0] = nGetLE16(oHead.aucDim0);
  m_a2nImageDim[1] = nGetLE16(oHead.aucDim1);
  m_a2nScanRange[0] = nGetLE16(oHead.aucFirst);
  m_a2nScanRange[1] = nGetLE16(oHead.aucLast);
  m_nDataBits = oHead.ucBits;
  m_nDataBitMask = oHead.ucMask;
  m_nTypicalValue = oHead.ucTypical;
  // The scan range must be checked before the trailer is read, because it determines the trailer's
  // size. The check also builds the code table the decoder needs.
  if (nConsistencyCheck() != 0) return 1;
  return nReadTrailerInfo();
}

// The trailer is found from the end of the file, its length following from the scan range. The
// position after the header is saved and restored so that a first nReadNextBitmap starts at the
// first record.
int CScanBitmap::nReadTrailerInfo() {
  int64_t nHere;
  if (!bTell(m_pFBitmapDataIn, &nHere)) return 1;
  if (fseek(m_pFBitmapDataIn, 0, SEEK_END) != 0) return 1;
  int64_t nFileSize;
  if (!bTell(m_pFBitmapDataIn, &nFileSize)) return 1;
  const int64_t nEntries = static_cast<int64_t>(m_a2nScanRange[1]) - m_a2nScanRange[0] + 2;
  const int64_t nTrailerBytes = 4 * nEntries;
  // The trailer must fit after the header.
  if (nFileSize - ms_nHeaderSize < nTrailerBytes) return 1;
  const int64_t nTrailerStart = nFileSize - nTrailerBytes;
  if (fseek(m_pFBitmapDataIn, static_cast<long>(nTrailerStart), SEEK_SET) != 0) return 1;
  std::vector<uint8_t> aucTrailer(static_cast<size_t>(nTrailerBytes));
  if (fread(aucTrailer.data(), 1, aucTrailer.size(), m_pFBitmapDataIn) != aucTrailer.size())
    return 1;
  -m_anBitmapStart;
  int64_t nPrev = -1;
  for (int64_t i = 0; i < nEntries; i++) {
    const uint8_t* puc = aucTrailer.data() + 4 * i;
    // Widened before shifting, so a top byte of 0x80 or more gives a large positive offset, which
    // the range check refuses, and not a negative one.
    const int64_t nOff = static_cast<int64_t>(puc[0]) | (static_cast<int64_t>(puc[1]) << 8) |
                         (static_cast<int64_t>(puc[2]) << 16) | (static_cast<int64_t>(puc[3]) << 24);
    // Offsets must rise strictly. An equal pair would mean an empty record, which the encoder
    // cannot produce since a bitmap has at least one pixel.
    if (nOff <= nPrev) return 1;
    // Every record lies between the header and the trailer.
    if (nOff < ms_nHeaderSize || nOff > nTrailerStart) return 1;
    m_anBitmapStart + static_cast<int>(nOff);
    nPrev = nOff;
  }
  if (fseek(m_pFBitmapDataIn, static_cast<long>(nHere), SEEK_SET) != 0) return 1;
  return 0;
}

int CScanBitmap::nCloseInput() {
  if (m_pFBitmapDataIn != nullptr) fclose(m_pFBitmapDataIn);
  m_pFBitmapDataIn = nullptr;
  return 0;
}

// Reads from the current file position, which must be the start of the record m_nInImagePointer
// names: nOpenInput and nReadBitmapForScan see to that, and each complete read ends at the next
// record.
int CScanBitmap::nReadNextBitmap() {
  if (m_pFBitmapDataIn == nullptr || m_pcLocalBitmap == nullptr) return 1;
  if (m_nInImagePointer < m_a2nScanRange[0] || m_nInImagePointer > m_a2nScanRange[1]) return 1;
  const int k = m_nInImagePointer - m_a2nScanRange[0];
  if (k + 1 >= m_anBitmapStart.size()) return 1;
  const int64_t nRecordBytes =
      static_cast<int64_t>(m_anBitmapStart.d[k + 1]) - m_anBitmapStart.d[k];
  if (nRecordBytes < 0 || nRecordBytes > INT_MAX - 1) return 1;
  if (m_acIOBuffer.size() < nRecordBytes) m_acIOBuffer.setsize(static_cast<int>(nRecordBytes));
  if (fread(m_acIOBuffer.d, 1, static_cast<size_t>(nRecordBytes), m_pFBitmapDataIn) !=
      static_cast<size_t>(nRecordBytes))
    return 1;
  // The decoder skips typical pixels without storing them, so the bitmap must hold the typical
  // value throughout beforehand.
  vClearLocalBitmap();
  if (nDecodeRecord(nRecordBytes) != 0) return 1;
  m_nInImagePointer++;
  return 0;
}

// Reverses the encoding of nWriteNextBitmap and returns 1 when the data runs out or a count passes
// the end of the bitmap. Runs added before an error stay in the bitmap. Decoding stops once all
// pixels are covered, and any bytes left in the record are ignored.
int CScanBitmap::nDecodeRecord(int64_t nRecordBytes) {
  const unsigned char* puc = reinterpret_cast<const unsigned char*>(m_acIOBuffer.d);
  const int nBits = m_nDataBits;
  const int nM = (1 << (8 - nBits)) - 5;
  const int nLowMask = (1 << (8 - nBits)) - 1;
  const int64_t nPixels = nNumPixels();
  int64_t nPos = 0;
  int64_t k = 0;
  bool bAtypical = true;
  while (k < nPixels) {
    if (nPos >= nRecordBytes) return 1;
    if (!bAtypical) {
      int64_t nCount = 0;
      int nShift = 0;
      for (;;) {
        // At most six groups of 7 bits are accepted, 42 bits in all, so the count cannot overflow
        // its 64-bit integer.
        if (nPos >= nRecordBytes || nShift > 35) return 1;
        const int nByte = puc[nPos++];
        nCount |= static_cast<int64_t>(nByte & 0x7F) << nShift;
        nShift += 7;
        if (!(nByte & 0x80)) break;
      }
      // Comparing with the pixels left keeps k from passing nPixels. A count of 0 is valid and
      // just switches the entry type.
      if (nCount > nPixels - k) return 1;
      k += nCount;  // the pixels keep the typical value
    } else {
      const int nFirst = puc[nPos++];
      const int nCode = nFirst >> (8 - nBits);
      const int nC = nFirst & nLowMask;
      const int nValue = (nCode < m_anCompressedToReal.size()) ? m_anCompressedToReal.d[nCode] : -1;
      if (nValue < 0 || nValue > m_nDataBitMask) return 1;
      int64_t nCount = nC;
      // Low fields above nM give the number of count bytes: with 3 bits, 29 - 27 = 2 bytes, lowest
      // first.
      if (nC > nM) {
        const int nBytes = nC - nM;
        if (nPos + nBytes > nRecordBytes) return 1;
        nCount = 0;
        for (int b = 0; b < nBytes; b++) nCount |= static_cast<int64_t>(puc[nPos++]) << (8 * b);
      }
      if (nCount > nPixels - k) return 1;
      vAddDecodedRun(k, k + nCount, nValue);
      k += nCount;
    }
    bAtypical = !bAtypical;
  }
  return 0;
}

int CScanBitmap::nReadBitmapForScan(int nScanNumber) {
  if (m_pFBitmapDataIn == nullptr) return 1;
  if (nScanNumber < m_a2nScanRange[0] || nScanNumber > m_a2nScanRange[1]) return 1;
  const int k = nScanNumber - m_a2nScanRange[0];
  if (k >= m_anBitmapStart.size()) return 1;
  // Set so that the read works on this image and later nReadNextBitmap calls carry on from the one
  // after it.
  m_nInImagePointer = nScanNumber;
  if (fseek(m_pFBitmapDataIn, m_anBitmapStart.d[k], SEEK_SET) != 0) return 1;
  return nReadNextBitmap();
}

int CScanBitmap::nReadBitmapForScan(Cscan& oScan) { return nReadBitmapForScan(oScan.m_nFileSeqNum); }

// Marks the shoebox's ellipsoid pixels of one slice in the local bitmap. The first pass collects
// the labels already present in its rectangle, and the second writes a label not among them, so
// that neighbouring spots can be told apart. Labels go up to 7, so this needs at least 3 bits per
// pixel.
void CScanBitmap::vSetLocalBitmap(C3Ddata& oShoebox, int nSlice) {
  const int nExt0 = oShoebox.m_nExt[0];
  const int nExt1 = oShoebox.m_nExt[1];
  const int nX0 = oShoebox.m_nOrigOffset[0];
  const int nY0 = oShoebox.m_nOrigOffset[1];
  if (m_pcLocalBitmap == nullptr || nExt0 < 1 || nExt1 < 1 || nSlice < 0) return;
  if (nSlice >= oShoebox.m_nExt[2]) return;
  const int64_t nSliceStart = static_cast<int64_t>(nSlice) * nExt0 * nExt1;
  // The shared mask of the last analysis must cover the slice.
  const int* pnMask = C3Ddata::ms_pnMask;
  if (pnMask == nullptr || nSliceStart + static_cast<int64_t>(nExt0) * nExt1 > C3Ddata::ms_nAllocSmooth)
    return;
  // Shoeboxes may reach over the image edge. The test must come before the pixel calls, where a
  // second coordinate of -1 would mean a linear index and not a position off the image.
  auto bOnImage = [&](int64_t nX, int64_t nY) {
    return nX >= 0 && nY >= 0 && nX < m_a2nImageDim[0] && nY < m_a2nImageDim[1];
  };
  bool abUsed[8] = {false, false, false, false, false, false, false, false};
  for (int j = 0; j < nExt1; j++) {
    for (int i = 0; i < nExt0; i++) {
      const int64_t nX = static_cast<int64_t>(nX0) + i, nY = static_cast<int64_t>(nY0) + j;
      if (!bOnImage(nX, nY)) continue;
      const int nLabel = nGetLocalBitmap(static_cast<int>(nX), static_cast<int>(nY));
      if (nLabel >= 0 && nLabel < 8) abUsed[nLabel] = true;
    }
  }
  // Label 6 is shared by spots that find 1 to 5 all taken.
  int nChosen = 6;
  for (int nL = 1; nL <= 5; nL++) {
    if (!abUsed[nL]) {
      nChosen = nL;
      break;
    }
  }
  for (int j = 0; j < nExt1; j++) {
    for (int i = 0; i < nExt0; i++) {
      const int64_t nX = static_cast<int64_t>(nX0) + i, nY = static_cast<int64_t>(nY0) + j;
      if (!bOnImage(nX, nY)) continue;
      if (!(pnMask[nSliceStart + static_cast<int64_t>(j) * nExt0 + i] & C3Ddata::ms_nEllipsoidMask))
        continue;
      const int nLabel = nGetLocalBitmap(static_cast<int>(nX), static_cast<int>(nY));
      // Label 7 marks pixels claimed more than once: with label 2 chosen, an unlabelled pixel
      // becomes 2 and one already holding 1 becomes 7.
      vSetLocalBitmap(static_cast<int>(nX), static_cast<int>(nY), (nLabel == 0) ? nChosen : 7);
    }
  }
}

// Sets every pixel to the typical value, in the local bitmap or in another buffer, which must have
// at least m_nLocalBitmapSize bytes.
void CScanBitmap::vClearLocalBitmap(unsigned char* pcBitmapOther) {
  if (pcBitmapOther == m_pcLocalBitmap) pcBitmapOther = nullptr;
  if (pcBitmapOther == nullptr) {
    // The local bitmap is cleared by starting its runs afresh; settings
    // that do not describe it clear the bytes as they stand.
    if (bStartRuns()) return;
    // Ends any runs still pending; otherwise a later block fill would bring old pixels back over
    // the cleared bytes.
    vFillAll();
  }
  unsigned char* puc = (pcBitmapOther != nullptr) ? pcBitmapOther : m_pcLocalBitmap;
  if (puc == nullptr || m_nLocalBitmapSize < 1 || m_nDataBits < 1) return;
  // One pattern of lcm(bits, 8) / 8 bytes holds a whole number of pixels.
  unsigned char a3ucPattern[3];
  const int nPatternBytes = nPattern(m_nDataBits, m_nTypicalValue, a3ucPattern);
  vFillPattern(puc, 0, m_nLocalBitmapSize, a3ucPattern, nPatternBytes);
}

// Reads a pixel from plain bytes and returns -1 for a null buffer or a position outside it. With 3
// bits, pixel 2 starts at bit 6 and takes two bits from byte 0 and one from byte 1, hence the
// two-byte word.
int CScanBitmap::nGetAt(const unsigned char* puc, int64_t k) const {
  if (puc == nullptr || k < 0 || k >= nNumPixels()) return -1;
  const int64_t nBit = k * m_nDataBits;
  const int64_t nByte = nBit / 8;
  if (nByte < 0 || nByte >= m_nLocalBitmapSize) return -1;
  // The field of a pixel in the last byte lies inside that byte.
  const int nWord = puc[nByte] | ((nByte + 1 < m_nLocalBitmapSize) ? (puc[nByte + 1] << 8) : 0);
  return (nWord >> (nBit % 8)) & m_nDataBitMask;
}

// Counterpart of nGetAt. Positions outside the buffer are ignored, and a value wider than the mask
// loses its upper bits.
void CScanBitmap::vSetAt(unsigned char* puc, int64_t k, int nValue) {
  if (puc == nullptr || k < 0 || k >= nNumPixels()) return;
  const int64_t nBit = k * m_nDataBits;
  const int64_t nByte = nBit / 8;
  if (nByte < 0 || nByte >= m_nLocalBitmapSize) return;
  const int nShift = static_cast<int>(nBit % 8);
  const bool bLastByte = (nByte + 1 >= m_nLocalBitmapSize);
  int nWord = puc[nByte] | (bLastByte ? 0 : (puc[nByte + 1] << 8));
  nWord &= ~(m_nDataBitMask << nShift);
  nWord |= (nValue & m_nDataBitMask) << nShift;
  puc[nByte] = static_cast<unsigned char>(nWord & 0xFF);
  if (!bLastByte) puc[nByte + 1] = static_cast<unsigned char>((nWord >> 8) & 0xFF);
}

int CScanBitmap::nGetLocalBitmap(int nPix0, int nPix1, unsigned char* pcBitmapOther) {
  int64_t k = nPix0;
  // A second coordinate of -1 means that nPix0 is already a linear pixel index. Otherwise the
  // first coordinate runs fastest: (5, 2) on a width of 100 is pixel 205.
  if (nPix1 != -1) {
    if (nPix0 < 0 || nPix1 < 0 || nPix0 >= m_a2nImageDim[0] || nPix1 >= m_a2nImageDim[1]) return -1;
    k = static_cast<int64_t>(nPix1) * m_a2nImageDim[0] + nPix0;
  }
  // The local bitmap may still be partly in run form and needs the run-aware access; any other
  // buffer is plain bytes.
  if (pcBitmapOther == nullptr || pcBitmapOther == m_pcLocalBitmap) return nGetLocal(k);
  return nGetAt(pcBitmapOther, k);
}

void CScanBitmap::vSetLocalBitmap(int nPix0, int nPix1, int nValue, unsigned char* pcBitmapOther) {
  int64_t k = nPix0;
  if (nPix1 != -1) {
    if (nPix0 < 0 || nPix1 < 0 || nPix0 >= m_a2nImageDim[0] || nPix1 >= m_a2nImageDim[1]) return;
    k = static_cast<int64_t>(nPix1) * m_a2nImageDim[0] + nPix0;
  }
  if (pcBitmapOther == nullptr || pcBitmapOther == m_pcLocalBitmap)
    vSetLocal(k, nValue);
  else
    vSetAt(pcBitmapOther, k, nValue);
}

// Draws the outline of each labelled region with its label as pixel value. The other pixels come
// from poOtherImage, or are 0 without one. That image is read at the bitmap's coordinates, so it
// must cover the bitmap's dimensions.
int CScanBitmap::nWriteMaskedImage(Cstring& sImageName, Cimage* poOtherImage) {
  if (m_pcLocalBitmap == nullptr) return 0;
  vFillAll();  // every pixel is looked at
  const int nDim0 = m_a2nImageDim[0];
  const int nDim1 = m_a2nImageDim[1];
  const eImage_data_types eType =
      (poOtherImage != nullptr) ? poOtherImage->m_eData_type : eImage_uI2;
  Cimage oImage(nDim0, nDim1, eType, Cstring(""));
  for (int y = 0; y < nDim1; y++) {
    for (int x = 0; x < nDim0; x++) {
      const int nV = nGetLocalBitmap(x, y);
      bool bOutline = false;
      if (nV != 0) {
        for (int dy = -1; dy <= 1 && !bOutline; dy++) {
          for (int dx = -1; dx <= 1; dx++) {
            if (dx == 0 && dy == 0) continue;
            const int nX = x + dx, nY = y + dy;
            // A labelled pixel is on the outline if one of its eight neighbours has another label
            // or lies off the image. The bounds are tested first, which also keeps a row of -1
            // from being taken as a linear index.
            if (nX < 0 || nY < 0 || nX >= nDim0 || nY >= nDim1 || nGetLocalBitmap(nX, nY) != nV) {
              bOutline = true;
              break;
            }
          }
        }
      }
      float fValue = 0.0f;
      if (bOutline)
        fValue = static_cast<float>(nV);
      else if (poOtherImage != nullptr)
        fValue = (poOtherImage->*poOtherImage->prfGetPixel)(x, y);
      (oImage.*oImage.prnSetPixel)(x, y, fValue);
    }
  }
  if (poOtherImage != nullptr) {
    // The outline image keeps the keywords of its own size and pixel layout.
    static const char* const apcOwn[] = {"SIZE1", "SIZE2", "Data_type", "COMPRESSION",
                                         "BYTE_ORDER"};
    Cstring asOwn[5];
    int anOwn[5];
    // Saved before the copy of all keywords overwrites them, and put back afterwards where they
    // were present.
    for (int i = 0; i < 5; i++) anOwn[i] = oImage.m_oHeader.nGetValue(Cstring(apcOwn[i]), &asOwn[i]);
    oImage.m_oHeader.nCopyMask(poOtherImage->m_oHeader, Cstring("*"));
    for (int i = 0; i < 5; i++)
      if (anOwn[i] == 0) oImage.m_oHeader.nReplaceValue(Cstring(apcOwn[i]), asOwn[i]);
  }
  oImage.m_oHeader.nDelete(Cstring("BitmapSize"));
  oImage.nWrite(sImageName, false);
  return 0;
}

// Sets image pixels with a non-zero label to 0. Without a bitmap the image is left alone and 0 is
// returned; differing dimensions give 1.
int CScanBitmap::nMaskOut(Cimage& oImage) {
  if (m_pcLocalBitmap == nullptr) return 0;
  int nDim0 = 0, nDim1 = 0;
  oImage.nGetDimensions(&nDim0, &nDim1);
  if (nDim0 != m_a2nImageDim[0] || nDim1 != m_a2nImageDim[1]) return 1;
  vFillAll();  // every pixel is looked at
  for (int y = 0; y < nDim1; y++)
    for (int x = 0; x < nDim0; x++)
      if (nGetLocalBitmap(x, y) != 0) (oImage.*oImage.prnSetPixel)(x, y, 0.0f);
  return 0;
}

// Stores the name of the file last opened, for input or output, under the keyword that nOpenInput
// looks up in a header.
int CScanBitmap::nUpdateHeader(Cimage_header& oHeader) {
  return oHeader.nReplaceValue(Cstring("BITMAP_IMAGE_FILE"), m_sFileName);
}
