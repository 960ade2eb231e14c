// CCP4 packed images: decoder (get_pck, unpack_word) and encoder (put_pck,
// diff_words, bits, pack_chunk, pack_longs) of the packed pixel stream.

#include "pck.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// 2^n - 1 for n = 0 to 32, built without a 32-bit shift.
struct tSetBits {
  uint32_t a[33];
  constexpr tSetBits() : a() {
    uint64_t u = 1;
    for (int n = 0; n <= 32; ++n) {
      a[n] = static_cast<uint32_t>(u - 1);
      u <<= 1;
    }
  }
};
constexpr tSetBits setbits;

// Bit size of each size code.
const int bitdecode[8] = {0, 4, 5, 6, 7, 8, 16, 32};

// Size code of each bit size 0, 4, 5, 6, 7, 8, 16 and 32; -1 for the others.
const int bitsize_encode[33] = {0,  -1, -1, -1, 1,  2,  3,  4,  5,  -1, -1,
                                -1, -1, -1, -1, -1, 6,  -1, -1, -1, -1, -1,
                                -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 7};

// One batch of differences. Chunks are formed inside a batch, so none spans two of them.
const int kMaxDiffs = 16384;
const int kOutBufferSize = 8192;
// Buffered complete bytes beyond which the buffer is written out before a
// chunk; a chunk adds fewer than 520 bytes, so the buffer never overflows.
const long kOutFlushLimit = 7672;
const int kLineSize = 8192;

// Values from 32768 up turn negative (65535 gives -1). Encoder and decoder must share this view,
// or their predictions differ.
inline int nSigned(unsigned short u) { return static_cast<int16_t>(u); }

// The prediction of pixel k from the pixels before it (signed 16-bit view).
inline int nPredict(const unsigned short* pui, long long k, int nX) {
  if (k == 0) return 0;
  // The first row and the first pixel of the second have no complete set of neighbours above (k -
  // nX - 1 would be -1 at k = nX). With nX == 1, k - nX + 1 would be pixel k itself.
  if (k <= nX || nX == 1) return nSigned(pui[k - 1]);
  int nSum = nSigned(pui[k - 1]) + nSigned(pui[k - nX + 1]) + nSigned(pui[k - nX]) +
             nSigned(pui[k - nX - 1]) + 2;
  // Neighbours 10, 11, 12 and 12 give 47 / 4 = 11. A sum of -3 gives 0 where a right shift would
  // give -1, and such an error would spread to the later pixels.
  return nSum / 4;  // truncates toward zero
}

// Writes all bytes, retrying interrupted and partial writes.
bool bWriteAll(int nFd, const unsigned char* puc, size_t nCount) {
  while (nCount > 0) {
    ssize_t n = ::write(nFd, puc, nCount);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    puc += n;
    nCount -= static_cast<size_t>(n);
  }
  return true;
}

// Encoder state: one stream at a time.
int s_alDiffs[kMaxDiffs];
// Null while no stream is open. s_pucOutPos is the byte that takes the next bit, and s_nOutBit (0
// to 7) counts the bits already used in it.
unsigned char* s_pucOut = nullptr;
unsigned char* s_pucOutPos = nullptr;
int s_nOutBit = 0;

void vDiscardOutput() {
  delete[] s_pucOut;
  s_pucOut = nullptr;
  s_pucOutPos = nullptr;
  s_nOutBit = 0;
}

}  // namespace

// ------------------------------------------------------------------ decoder

int unpack_word(FILE* pFile, int nX, int nY, unsigned short* puiImage, long lNumWords) {
  if (pFile == nullptr || puiImage == nullptr || nX <= 0 || nY <= 0 || lNumWords <= 0)
    return ePCK_bad_argument;
  long long llCount = static_cast<long long>(nX) * nY;
  // Only the pixel count is limited by the buffer; nX stays the row length, which the prediction
  // depends on.
  if (llCount > lNumWords) llCount = lNumWords;

  // Window of valid bits, filled a byte at a time above the valid ones; it
  // never holds more than 39 bits.
  uint64_t uWindow = 0;
  int nValid = 0;
  auto bNeed = [&](int nBits) -> bool {
    while (nValid < nBits) {
      int c = getc(pFile);
      if (c == EOF) return false;
      uWindow |= static_cast<uint64_t>(static_cast<unsigned char>(c)) << nValid;
      nValid += 8;
    }
    return true;
  };
  // Needs a successful bNeed for the same count first. Bits leave from the low end, in the order
  // pack_longs puts them in.
  auto uTake = [&](int nBits) -> uint32_t {
    uint32_t u = static_cast<uint32_t>(uWindow) & setbits.a[nBits];
    uWindow >>= nBits;
    nValid -= nBits;
    return u;
  };

  long long k = 0;
  bool bShort = false;
  while (k < llCount && !bShort) {
    if (!bNeed(6)) {
      bShort = true;
      break;
    }
    // Six bits open a chunk: the power of two of its pixel count, then its size code. Codes 2 and
    // 3 mean 4 pixels of 6 bits each.
    int nNum = 1 << uTake(3);
    int nBits = bitdecode[uTake(3)];
    for (int i = 0; i < nNum && k < llCount; ++i, ++k) {
      long long llDiff = 0;
      // A chunk of width 0 has no data bits: its pixels equal their predictions.
      if (nBits > 0) {
        if (!bNeed(nBits)) {
          bShort = true;
          break;
        }
        uint32_t u = uTake(nBits);
        llDiff = u;
        // Extends the sign: 13 in 4 bits has its top bit set and becomes 13 - 16 = -3.
        if (u & (static_cast<uint32_t>(1) << (nBits - 1)))
          llDiff -= static_cast<long long>(1) << nBits;
      }
      long long llPixel = nPredict(puiImage, k, nX) + llDiff;
      // Keeping the low 16 bits undoes the wrap of differences that the encoder cut to 16 bits.
      puiImage[k] = static_cast<unsigned short>(static_cast<uint64_t>(llPixel) & 0xFFFFu);
    }
  }
  if (bShort) {
    for (; k < llCount; ++k) puiImage[k] = 0;
    return ePCK_stream_short;
  }
  return ePCK_ok;
}

// Looks for the size line, then decodes from the byte after its newline. On a size mismatch the
// pixels that fit are still decoded and the rest zeroed, but the status is an error; a short
// stream is reported first.
int get_pck(FILE* pFile, unsigned short* puiImage, long lNumWords) {
  if (pFile == nullptr || puiImage == nullptr || lNumWords <= 0) {
    std::printf("ERROR in get_pck: no file or no pixel buffer!\n");
    return ePCK_bad_argument;
  }
  rewind(pFile);

  // The current line, after a newline that stands for the line before.
  char acLine[kLineSize + 2];
  acLine[0] = '\n';
  int nLen = 1;
  int nX = 0, nY = 0;
  bool bFound = false;
  int c;
  while ((c = getc(pFile)) != EOF) {
    if (c == '\n') {
      acLine[nLen++] = '\n';
      acLine[nLen] = '\0';
      nX = nY = 0;
      if (std::sscanf(acLine, "\nCCP4 packed image, X: %4d, Y: %4d\n", &nX, &nY) == 2 &&
          nX > 0 && nY > 0) {
        bFound = true;
        break;
      }
      nLen = 1;
    } else {
      if (nLen > kLineSize - 2) nLen = 1;  // an over-long line is cut
      acLine[nLen++] = static_cast<char>(c);
    }
  }
  if (!bFound) {
    std::printf("ERROR in get_pck: no CCP4 packed image size line found!\n");
    return ePCK_no_size_line;
  }

  long long llImage = static_cast<long long>(nX) * nY;
  int nStat = unpack_word(pFile, nX, nY, puiImage, lNumWords);
  // unpack_word fills no more than the image's own pixels, so the buffer beyond them is cleared
  // here.
  if (llImage < lNumWords)
    for (long long k = llImage; k < lNumWords; ++k) puiImage[k] = 0;
  if (nStat != ePCK_ok) {
    std::printf("ERROR in get_pck: packed image stream ends before its last pixel!\n");
    return nStat;
  }
  if (llImage != lNumWords) {
    std::printf("ERROR in get_pck: packed image of %d x %d pixels, but %ld expected!\n", nX, nY,
                lNumWords);
    return ePCK_size_mismatch;
  }
  return ePCK_ok;
}

// ------------------------------------------------------------------ encoder

int* diff_words(const unsigned short* puiImage, int nX, int nY, int* plDiffs, long lDone) {
  // Fills plDiffs from pixel lDone on and returns its last entry, not one past it; null means no
  // pixels were left.
  long long llTotal = static_cast<long long>(nX) * nY;
  long long k = lDone;
  int nCount = 0;
  for (; k < llTotal && nCount < kMaxDiffs; ++k)
    plDiffs[nCount++] = nSigned(puiImage[k]) - nPredict(puiImage, k, nX);
  return nCount > 0 ? plDiffs + nCount - 1 : nullptr;
}

// Returns the cost of the whole chunk, n times the width its largest magnitude needs: 3, -9, 0, 2
// take 5 bits each, so 20.
int bits(const int* plChunk, int n) {
  long long llMax = 0;
  for (int i = 0; i < n; ++i) {
    long long ll = plChunk[i];
    if (ll < 0) ll = -ll;
    if (ll > llMax) llMax = ll;
  }
  int nBits;
  if (llMax == 0)
    nBits = 0;
  else if (llMax <= 7)
    nBits = 4;
  else if (llMax <= 15)
    nBits = 5;
  else if (llMax <= 31)
    nBits = 6;
  else if (llMax <= 63)
    nBits = 7;
  else if (llMax <= 127)
    nBits = 8;
  else if (llMax <= 65535)
    nBits = 16;
  else
    nBits = 32;
  return n * nBits;
}

// Appends the low nSize bits of each value, lowest first, and advances the caller's position. From
// bit 6, a 4-bit value fills two bits here and two in the next byte, leaving the position at bit
// 2.
void pack_longs(const int* plValues, int n, unsigned char** ppucTarget, int* pnBit, int nSize) {
  if (nSize <= 0 || nSize > 32) return;
  unsigned char* puc = *ppucTarget;
  int nBit = *pnBit;
  uint32_t uMask = setbits.a[nSize];
  for (int i = 0; i < n; ++i) {
    uint64_t u = static_cast<uint64_t>(static_cast<uint32_t>(plValues[i]) & uMask) << nBit;
    // A byte entered at bit 0 is overwritten, since it may hold old data; otherwise the bits
    // already there are kept.
    if (nBit == 0)
      puc[0] = static_cast<unsigned char>(u & 0xFF);
    else
      puc[0] = static_cast<unsigned char>(puc[0] | (u & 0xFF));
    int nEnd = nBit + nSize;
    for (int j = 1; 8 * j < nEnd; ++j) puc[j] = static_cast<unsigned char>((u >> (8 * j)) & 0xFF);
    puc += nEnd / 8;
    nBit = nEnd % 8;
  }
  *ppucTarget = puc;
  *pnBit = nBit;
}

// Opens the buffer on first use; a null plChunk writes out what remains and closes the stream.
// Returns 1, or 0 on failure.
int pack_chunk(const int* plChunk, int n, int nBits, int nFd) {
  if (s_pucOut == nullptr) {
    s_pucOut = new unsigned char[kOutBufferSize]();
    s_pucOutPos = s_pucOut;
    s_nOutBit = 0;
  }
  if (plChunk == nullptr) {
    // The partial byte, or one byte beyond the last full one.
    if (s_nOutBit == 0) *s_pucOutPos = 0;
    size_t nBytes = static_cast<size_t>(s_pucOutPos - s_pucOut) + 1;
    bool bOK = bWriteAll(nFd, s_pucOut, nBytes);
    vDiscardOutput();
    return bOK ? 1 : 0;
  }

  int nCountCode = -1;
  for (int c = 0; c < 8; ++c)
    if (n == (1 << c)) nCountCode = c;
  int nSizeCode = (nBits >= 0 && nBits <= 32) ? bitsize_encode[nBits] : -1;
  if (nCountCode < 0 || nSizeCode < 0) return 0;

  if (s_pucOutPos - s_pucOut > kOutFlushLimit) {
    size_t nBytes = static_cast<size_t>(s_pucOutPos - s_pucOut);
    if (!bWriteAll(nFd, s_pucOut, nBytes)) return 0;
    // The unfinished byte moves to the front; s_nOutBit is unchanged, so the next bits continue in
    // it.
    s_pucOut[0] = *s_pucOutPos;
    s_pucOutPos = s_pucOut;
  }
  int anCodes[2] = {nCountCode, nSizeCode};
  pack_longs(anCodes, 1, &s_pucOutPos, &s_nOutBit, 3);
  pack_longs(anCodes + 1, 1, &s_pucOutPos, &s_nOutBit, 3);
  pack_longs(plChunk, n, &s_pucOutPos, &s_nOutBit, nBits);
  return 1;
}

int put_pck(const unsigned short* puiImage, int nX, int nY, int nFd) {
  if (puiImage == nullptr || nX <= 0 || nY <= 0) return 0;
  // A stream left over from a failed write is not continued.
  vDiscardOutput();
  long long llTotal = static_cast<long long>(nX) * nY;
  long long llDone = 0;
  while (llDone < llTotal) {
    const int* plEnd = diff_words(puiImage, nX, nY, s_alDiffs, static_cast<long>(llDone));
    // plEnd points at the last difference, hence the one added.
    llDone += (plEnd - s_alDiffs) + 1;
    const int* pl = s_alDiffs;
    while (pl <= plEnd) {
      int n = 1;
      int nCost = bits(pl, 1);
      // Doubles the chunk while it ends before plEnd, so the tail of a batch goes out in smaller
      // chunks.
      while (pl + 2 * n < plEnd) {
        int nNext = bits(pl + n, n);
        // Merged halves share the wider width. Costs 16 and 32 for 4 values each stay apart, as 16
        // + 32 + 6 for another chunk header is below 64; 16 and 20 merge, as 42 exceeds 40.
        int nMerged = 2 * (nCost > nNext ? nCost : nNext);
        if (nCost + nNext + 6 <= nMerged) break;
        nCost = nMerged;
        n *= 2;
        if (n == 128) break;
      }
      // nCost is a multiple of n, so the division gives the exact width.
      if (!pack_chunk(pl, n, nCost / n, nFd)) {
        vDiscardOutput();
        return 0;
      }
      pl += n;
    }
  }
  // Without this closing call the buffered tail would never reach the file.
  return pack_chunk(nullptr, 0, 0, nFd);
}
