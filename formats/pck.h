// CCP4 packed images: decoder and encoder of the packed 16-bit pixel stream.
//
// The stream follows a text line "CCP4 packed image, X: xxxx, Y: yyyy" and
// holds, pixel by pixel in row order, the difference between each pixel and
// its prediction, packed into chunks of 2^c values of b bits each (bits least
// significant first).  The first pixel is stored as it is, the rest of the
// first row and the first pixel of the second row are predicted from the
// pixel before, every later pixel from the truncated mean of its left, upper
// left, upper and upper right neighbours (linear index arithmetic).  An image
// one pixel wide has no upper right neighbour: each of its pixels is
// predicted from the pixel before it.
#pragma once

#include <cstdio>

// Status codes of the decoder.
enum {
  ePCK_ok = 0,
  ePCK_bad_argument = -1,  // null stream or buffer, or an empty buffer
  ePCK_no_size_line = 1,   // no "CCP4 packed image" size line in the file
  ePCK_stream_short = 2,   // the stream ended before the last pixel
  ePCK_size_mismatch = 3   // X x Y differs from the buffer's length
};

// Finds the size line in the file (read from its start) and decodes the
// packed image that follows it into puiImage, which holds lNumWords 16-bit
// words.  At most lNumWords pixels are decoded.  Returns ePCK_ok when the
// image of the size line filled the buffer exactly, otherwise one of the
// error codes above (with a message on standard output): without a size
// line the words are left as they were; pixels of the buffer that the stream
// did not give are set to 0.
int get_pck(FILE* pFile, unsigned short* puiImage, long lNumWords);

// Decodes min(nX x nY, lNumWords) pixels from the stream, which stands at the
// first byte after the size line.  ePCK_ok, or ePCK_stream_short when the
// file ended first (the remaining pixels then 0).
int unpack_word(FILE* pFile, int nX, int nY, unsigned short* puiImage, long lNumWords);

// Packs the nX x nY words (row by row) and writes the stream (without the
// size line) to the file descriptor.  1 on success, 0 on a failed write or
// when the image is empty.  One stream is encoded at a time in a process.
int put_pck(const unsigned short* puiImage, int nX, int nY, int nFd);

// Fills plDiffs with the next differences (at most 16384) from pixel lDone
// on, the words read as signed 16-bit numbers; returns a pointer to the last
// difference written.
int* diff_words(const unsigned short* puiImage, int nX, int nY, int* plDiffs, long lDone);

// n times the bit size needed by the largest magnitude among the n values
// (0, 4, 5, 6, 7, 8, 16 or 32 bits).
int bits(const int* plChunk, int n);

// Appends one chunk of n values (n a power of two up to 128) of nBits bits
// each to the output buffer, writing full bytes to nFd when the buffer fills.
// A null plChunk flushes the buffer (the partial byte included) and releases
// it.  1, or 0 when a write fails or the chunk is not valid.
int pack_chunk(const int* plChunk, int n, int nBits, int nFd);

// Appends the low nSize bits of each of the n values at *ppucTarget, bit
// position *pnBit (0 to 7) of that byte, and moves both positions on.
void pack_longs(const int* plValues, int n, unsigned char** ppucTarget, int* pnBit, int nSize);
