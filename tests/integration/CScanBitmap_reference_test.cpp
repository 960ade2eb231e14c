// Scan bitmap reading against a plain reference reader: random files of
// sound and damaged records are read through random sequences of reads in
// turn and by number, pixel reads and writes, clears, masking and reopens,
// and every status, pixel and byte of the local bitmap must equal what the
// reference gives.  The reference clears the whole bitmap and stores every
// pixel of every run for every record, as the file layout reads.
#include "CScanBitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Cimage.h"
#include "test_support.h"

namespace {

using pomrix_test::TempDir;
using pomrix_test::WriteFile;

typedef std::vector<int> Pixels;

// nTypical has to be a value that fits in nBits, since it gets no code of its own in the records
// and is what a cleared bitmap holds.
struct Layout {
  int nDim0, nDim1, nBits, nTypical;
};

std::string sLE(uint32_t n, int nBytes) {
  std::string s;
  for (int i = 0; i < nBytes; i++) s += static_cast<char>((n >> (8 * i)) & 0xFF);
  return s;
}

// A file of the given record bytes, with its header and trailer; a
// trailer whose second offset is not above the first when bBadTrailer.
std::string sFile(const Layout& o, int nFirst, const std::vector<std::string>& asRecords,
                  bool bBadTrailer = false) {
  // The header comes to 39 bytes: RefReader::nOpen expects the magic to fill the first 28, then
  // four 2-byte numbers and three single bytes. The records start right behind it.
  std::string s(CScanBitmap::ms_acMagic, sizeof(CScanBitmap::ms_acMagic));
  s += sLE(o.nDim0, 2) + sLE(o.nDim1, 2) + sLE(nFirst, 2) +
       sLE(nFirst + static_cast<int>(asRecords.size()) - 1, 2);
  s += static_cast<char>(o.nBits);
  s += static_cast<char>((1 << o.nBits) - 1);
  s += static_cast<char>(o.nTypical);
  std::vector<uint32_t> anOffsets;
  for (const std::string& sRecord : asRecords) {
    anOffsets.push_back(static_cast<uint32_t>(s.size()));
    s += sRecord;
  }
  // The extra offset marks the end of the last record, so a record's length is the difference of
  // two neighbouring offsets and n records need n + 1 entries.
  anOffsets.push_back(static_cast<uint32_t>(s.size()));
  if (bBadTrailer) anOffsets[1] = anOffsets[0];
  for (uint32_t n : anOffsets) s += sLE(n, 4);
  return s;
}

// The record of an image.  With bOdd, runs are cut in pieces (joined by
// empty entries) and counts are written wider than they need.
std::string sEncode(const Pixels& a, const Layout& o, bool bOdd, std::mt19937& oRng) {
  std::string s;
  // The low 8 - nBits bits of an atypical entry hold the count up to nM; the four values above it
  // say that 1 to 4 count bytes follow. With 4 bits nM is 11, and 12 to 15 announce the bytes.
  const int nM = (1 << (8 - o.nBits)) - 5;
  // Entries alternate between atypical and typical, starting with an atypical one. When a piece
  // comes out of turn, a zero byte is written first as an empty entry of the other kind.
  bool bExpectAtypical = true;
  auto vPiece = [&](int nValue, int64_t nCount) {
    if (nValue == o.nTypical) {
      if (bExpectAtypical) s += '\0';
      int64_t nRest = nCount;
      // Typical counts go out in groups of 7 bits, lowest first, with the top bit set while more
      // follow: 300 becomes 0xAC 0x02.
      while (nRest >= 128) {
        s += static_cast<char>(0x80 | (nRest & 0x7F));
        nRest >>= 7;
      }
      if (bOdd && nCount < (int64_t(1) << 21) && oRng() % 4 == 0) {
        s += static_cast<char>(0x80 | nRest);  // a needless group of zero
        s += '\0';
      } else {
        s += static_cast<char>(nRest);
      }
      bExpectAtypical = true;
    } else {
      if (!bExpectAtypical) s += '\0';
      // Codes skip the typical value: with typical 5, values 0 to 4 keep their number and 6
      // becomes 5. The highest code is therefore left without a value.
      const int nCode = nValue < o.nTypical ? nValue : nValue - 1;
      const int nHigh = nCode << (8 - o.nBits);
      int nBytes = nCount <= nM ? 0 : nCount <= 255 ? 1 : nCount <= 65535 ? 2 : nCount <= 16777215 ? 3 : 4;
      if (bOdd && nBytes < 4 && oRng() % 3 == 0) nBytes++;
      if (nBytes == 0) {
        s += static_cast<char>(nHigh + nCount);
      } else {
        // With 4 bits and typical 0, a run of 200 pixels of value 3 has code 2 and needs one count
        // byte: 0x20 + 11 + 1 = 0x2C, then 0xC8.
        s += static_cast<char>(nHigh + nM + nBytes);
        s += sLE(static_cast<uint32_t>(nCount), nBytes);
      }
      bExpectAtypical = false;
    }
  };
  for (size_t k = 0; k < a.size();) {
    size_t n = 1;
    while (k + n < a.size() && a[k + n] == a[k]) n++;
    if (bOdd && n > 1 && oRng() % 3 == 0) {
      // The cut lies between 1 and n - 1, so both pieces hold pixels. The n > 1 test above also
      // keeps the modulus from being 0.
      const size_t nCut = 1 + oRng() % (n - 1);
      vPiece(a[k], static_cast<int64_t>(nCut));
      vPiece(a[k], static_cast<int64_t>(n - nCut));
    } else {
      vPiece(a[k], static_cast<int64_t>(n));
    }
    k += n;
  }
  return s;
}

// The reader as plainly described, over the file's bytes in memory.
class RefReader {
 public:
  int m_nDim0 = 0, m_nDim1 = 0, m_nFirst = -1, m_nLast = -1, m_nBits = 0, m_nMask = 0, m_nTypical = 0;
  std::vector<unsigned char> m_acBitmap;  // empty: no bitmap
  bool m_bOpen = false;
  std::string m_sFile;
  size_t m_nPos = 0;
  int m_nPointer = -1;
  std::vector<int64_t> m_anOffsets;

  int64_t nPixels() const { return static_cast<int64_t>(m_nDim0) * m_nDim1; }

  // Opens a file that sFile() wrote.
  int nOpen(const std::string& s) {
    // A failed open leaves the reader closed, but the layout fields below are already those of the
    // new file.
    m_bOpen = false;
    m_sFile = s;
    auto nLE = [&](size_t n, int nBytes) {
      int64_t v = 0;
      for (int i = 0; i < nBytes; i++) v |= static_cast<int64_t>(static_cast<uint8_t>(s[n + i])) << (8 * i);
      return v;
    };
    m_nDim0 = static_cast<int>(nLE(28, 2));
    m_nDim1 = static_cast<int>(nLE(30, 2));
    m_nFirst = static_cast<int>(nLE(32, 2));
    m_nLast = static_cast<int>(nLE(34, 2));
    m_nBits = static_cast<uint8_t>(s[36]);
    m_nMask = static_cast<uint8_t>(s[37]);
    m_nTypical = static_cast<uint8_t>(s[38]);
    const int nEntries = m_nLast - m_nFirst + 2;
    const size_t nTrailer = s.size() - 4 * static_cast<size_t>(nEntries);
    m_anOffsets.clear();
    for (int i = 0; i < nEntries; i++) {
      const int64_t nOff = nLE(nTrailer + 4 * i, 4);
      // Offsets must rise strictly. This return comes before the bitmap is sized, so the old
      // bitmap, or none, stays in place under the new layout, and the accessors must check the
      // byte index as well as the pixel number.
      if (!m_anOffsets.empty() && nOff <= m_anOffsets.back()) return 1;
      m_anOffsets.push_back(nOff);
    }
    // One spare byte follows the whole bytes of pixels: 6 x 4 pixels of 4 bits take 12 bytes and
    // get 13. Pixel counts that do not fill a byte are covered by it too.
    const size_t nBytes = static_cast<size_t>(nPixels() * m_nBits / 8 + 1);
    // A bitmap of the same size keeps its old bytes uncleared, and they are then read in the new
    // layout.
    if (m_acBitmap.size() != nBytes) {
      m_acBitmap.assign(nBytes, 0);
      vClear();
    }
    m_bOpen = true;
    m_nPos = 39;
    m_nPointer = m_nFirst;
    return 0;
  }

  void vClear() {
    if (m_acBitmap.empty() || m_nBits < 1) return;
    // Widths 1, 2 and 4 repeat within a byte, while 3-bit pixels line up with bytes again after 24
    // bits, or 8 pixels. Typical value 5 at 3 bits gives the bytes 0x6D, 0xDB, 0xB6 over and over.
    const int nPatternBytes = m_nBits == 3 ? 3 : 1;
    unsigned char auc[3] = {0, 0, 0};
    for (int i = 0; i < nPatternBytes * 8 / m_nBits; i++) {
      const int nBit = i * m_nBits, nWord = m_nTypical << (nBit % 8);
      auc[nBit / 8] |= static_cast<unsigned char>(nWord & 0xFF);
      if (nBit / 8 + 1 < nPatternBytes) auc[nBit / 8 + 1] |= static_cast<unsigned char>(nWord >> 8);
    }
    for (size_t i = 0; i < m_acBitmap.size(); i++) m_acBitmap[i] = auc[i % nPatternBytes];
  }

  int nGetAt(int64_t k) const {
    if (m_acBitmap.empty() || k < 0 || k >= nPixels()) return -1;
    const int64_t nBit = k * m_nBits;
    const size_t nByte = static_cast<size_t>(nBit / 8);
    if (nByte >= m_acBitmap.size()) return -1;
    // A pixel may straddle two bytes, so both are joined before shifting: at 3 bits, pixel 2
    // starts at bit 6 and ends in the next byte. At the last byte the upper half counts as 0.
    const int nWord = m_acBitmap[nByte] | (nByte + 1 < m_acBitmap.size() ? m_acBitmap[nByte + 1] << 8 : 0);
    return (nWord >> (nBit % 8)) & m_nMask;
  }
  void vSetAt(int64_t k, int nValue) {
    if (m_acBitmap.empty() || k < 0 || k >= nPixels()) return;
    const int64_t nBit = k * m_nBits;
    const size_t nByte = static_cast<size_t>(nBit / 8);
    if (nByte >= m_acBitmap.size()) return;
    const int nShift = static_cast<int>(nBit % 8);
    const bool bLast = nByte + 1 >= m_acBitmap.size();
    int nWord = m_acBitmap[nByte] | (bLast ? 0 : m_acBitmap[nByte + 1] << 8);
    // The field is cleared before the new value is put in, which leaves the neighbouring pixels in
    // the same two bytes as they were.
    nWord = (nWord & ~(m_nMask << nShift)) | ((nValue & m_nMask) << nShift);
    m_acBitmap[nByte] = static_cast<unsigned char>(nWord & 0xFF);
    if (!bLast) m_acBitmap[nByte + 1] = static_cast<unsigned char>((nWord >> 8) & 0xFF);
  }
  bool bLinear(int nPix0, int nPix1, int64_t* pk) const {
    *pk = nPix0;
    // A second coordinate of -1 makes the first one a linear pixel index, whose range is checked
    // later by nGetAt and vSetAt. Real coordinates are checked one by one, or column nDim0 would
    // quietly mean the first pixel of the next row.
    if (nPix1 == -1) return true;
    if (nPix0 < 0 || nPix1 < 0 || nPix0 >= m_nDim0 || nPix1 >= m_nDim1) return false;
    *pk = static_cast<int64_t>(nPix1) * m_nDim0 + nPix0;
    return true;
  }
  int nGet(int nPix0, int nPix1) const {
    int64_t k;
    return bLinear(nPix0, nPix1, &k) ? nGetAt(k) : -1;
  }
  void vSet(int nPix0, int nPix1, int nValue) {
    int64_t k;
    if (bLinear(nPix0, nPix1, &k)) vSetAt(k, nValue);
  }

  int nReadNext() {
    if (!m_bOpen || m_acBitmap.empty()) return 1;
    if (m_nPointer < m_nFirst || m_nPointer > m_nLast) return 1;
    const size_t k = static_cast<size_t>(m_nPointer - m_nFirst);
    if (k + 1 >= m_anOffsets.size()) return 1;
    const size_t nLength = static_cast<size_t>(m_anOffsets[k + 1] - m_anOffsets[k]);
    const size_t nGot = std::min(nLength, m_sFile.size() - m_nPos);
    const std::string sRecord = m_sFile.substr(m_nPos, nGot);
    // The file position moves on even when the read or the decoding fails, but the image number
    // does not. The next read in turn then applies the same record's length to the bytes that
    // follow, and the tested reader must do likewise.
    m_nPos += nGot;
    if (nGot < nLength) return 1;
    // Clearing comes after the length check, so a short read leaves the bitmap alone, while a
    // record that fails in decoding leaves the pixels stored up to that point.
    vClear();
    if (nDecode(sRecord) != 0) return 1;
    m_nPointer++;
    return 0;
  }
  int nReadForScan(int n) {
    if (!m_bOpen || n < m_nFirst || n > m_nLast) return 1;
    // Number and position are set together, which brings them back in step after a failed read. A
    // number out of range changes neither.
    m_nPointer = n;
    m_nPos = static_cast<size_t>(m_anOffsets[static_cast<size_t>(n - m_nFirst)]);
    return nReadNext();
  }
  int nDecode(const std::string& s) {
    const int nM = (1 << (8 - m_nBits)) - 5;
    int64_t k = 0;
    size_t nPos = 0;
    bool bAtypical = true;
    // Decoding stops as soon as the image is full, so bytes left over at the end of a record are
    // no error.
    while (k < nPixels()) {
      if (nPos >= s.size()) return 1;
      if (!bAtypical) {
        int64_t nCount = 0;
        for (int nShift = 0;; nShift += 7) {
          if (nPos >= s.size() || nShift > 35) return 1;
          const int nByte = static_cast<uint8_t>(s[nPos++]);
          nCount |= static_cast<int64_t>(nByte & 0x7F) << nShift;
          if (!(nByte & 0x80)) break;
        }
        // A typical run just moves on, because nReadNext has already filled the bitmap with the
        // typical value.
        if (nCount > nPixels() - k) return 1;
        k += nCount;
      } else {
        const int nFirstByte = static_cast<uint8_t>(s[nPos++]);
        const int nCode = nFirstByte >> (8 - m_nBits);
        const int nC = nFirstByte & ((1 << (8 - m_nBits)) - 1);
        const int nValue = nCode < m_nTypical ? nCode : nCode + 1;
        if (nValue > m_nMask) return 1;
        int64_t nCount = nC;
        if (nC > nM) {
          if (nPos + (nC - nM) > s.size()) return 1;
          nCount = 0;
          for (int b = 0; b < nC - nM; b++)
            nCount |= static_cast<int64_t>(static_cast<uint8_t>(s[nPos++])) << (8 * b);
        }
        // The count is checked before anything is stored, so a run past the image fails without
        // writing its first pixels.
        if (nCount > nPixels() - k) return 1;
        for (int64_t i = 0; i < nCount; i++) vSetAt(k + i, nValue);
        k += nCount;
      }
      bAtypical = !bAtypical;
    }
    return 0;
  }
};

// Families of layouts whose bitmaps have the same number of bytes, so that
// a file opened after another keeps the bitmap (and its bytes are read in
// the new layout).  One family spans several blocks of the lazy filling.
const Layout aaFamilies[][4] = {
    {{6, 4, 4, 0}, {8, 6, 2, 1}, {12, 8, 1, 0}, {8, 4, 3, 5}},
    {{120, 100, 4, 0}, {240, 100, 2, 3}, {480, 100, 1, 1}, {160, 100, 3, 0}},
    {{211, 149, 4, 7}, {211, 149, 3, 0}, {13, 7, 2, 2}, {1, 1, 1, 1}},
};

std::vector<std::string> asRandomRecords(const Layout& o, int nImages, std::mt19937& oRng) {
  const int nMask = (1 << o.nBits) - 1;
  const size_t nPixels = static_cast<size_t>(o.nDim0) * o.nDim1;
  auto nOther = [&]() {  // a value other than the typical one
    // Drawing from one value fewer and stepping over the typical one keeps the choice even: with
    // mask 7 and typical 5, a draw of 5 gives 6 and 6 gives 7.
    int v = static_cast<int>(oRng() % nMask);
    return v >= o.nTypical ? v + 1 : v;
  };
  std::vector<std::string> as;
  for (int i = 0; i < nImages; i++) {
    Pixels a(nPixels, o.nTypical);
    // Kind 0 stays wholly typical and kind 1 is one run of another value. Of the rest, even kinds
    // have runs of up to 3 pixels and odd ones up to about a quarter of the image.
    const int nKind = static_cast<int>(oRng() % 9);
    if (nKind == 1 && nMask > 0) a.assign(nPixels, nOther());
    if (nKind >= 2) {
      // Runs of random values; short ones (many runs) or long ones.
      const size_t nMaxRun = (nKind % 2 == 0) ? 3 : 1 + nPixels / 4;
      for (size_t k = 0; k < nPixels;) {
        const size_t n = std::min(nPixels - k, 1 + oRng() % nMaxRun);
        const int v = (oRng() % 2) ? o.nTypical : static_cast<int>(oRng() % (nMask + 1));
        std::fill(a.begin() + k, a.begin() + k + n, v);
        k += n;
      }
    }
    const int nDamage = static_cast<int>(oRng() % 12);
    // The extra pixel either lengthens the last run, which must be refused, or starts a new run
    // that the reader never reaches because the image is already full. Which one applies is left
    // to the reference to decide.
    if (nDamage == 1) a.push_back(oRng() % 2 ? a.back() : nOther());  // a run past the image
    std::string s = sEncode(a, o, oRng() % 2 == 0, oRng);
    switch (nDamage) {
      case 0:  // cut short
        s.resize(oRng() % (s.size() + 1));
        break;
      case 2:  // a code without a value, somewhere
        // In an atypical entry 0xFF is the highest code, which has no value in any width. Where a
        // typical count is expected, the same byte is a group with more to follow.
        s.insert(oRng() % (s.size() + 1), 1, static_cast<char>(0xFF));
        break;
      case 3:  // a byte changed
        if (!s.empty()) s[oRng() % s.size()] = static_cast<char>(oRng());
        break;
      default:
        break;
    }
    as.push_back(s);
  }
  return as;
}

TEST(CScanBitmapReference, RandomRecordSequencesReadAsTheReference) {
  TempDir oDir;
  // The fixed seed makes a failing sequence repeat on the next run. Both readers get the same
  // drawn arguments and draw nothing themselves.
  std::mt19937 oRng(20240601);
  int nFiles = 0, nReadsOk = 0, nReadsFailed = 0;
  for (int nTrial = 0; nTrial < 60; nTrial++) {
    const Layout* aoFamily = aaFamilies[nTrial % 3];
    CScanBitmap oMap;
    // Reader and reference are kept over three opens, so state left by one file meets the next
    // one. After a refused open the operations still run and must agree on failing.
    RefReader oRef;
    for (int nOpen = 0; nOpen < 3; nOpen++) {
      const Layout& o = aoFamily[oRng() % 4];
      const int nFirst = static_cast<int>(oRng() % 5);
      const int nImages = 1 + static_cast<int>(oRng() % 6);
      const bool bBadTrailer = nImages > 1 && oRng() % 8 == 0;
      const std::string sBytes = sFile(o, nFirst, asRandomRecords(o, nImages, oRng), bBadTrailer);
      const std::string sPath = oDir.file("r" + std::to_string(nFiles++) + ".dat");
      ASSERT_TRUE(WriteFile(sPath, sBytes));
      Cstring sName(sPath.c_str());
      const int nStatus = oRef.nOpen(sBytes);
      ASSERT_EQ(oMap.nOpenInput(sName), nStatus);
      ASSERT_EQ(oMap.m_nLocalBitmapSize, static_cast<int>(oRef.m_acBitmap.size()));
      const int64_t nPixels = oRef.nPixels();

      auto vCompareSome = [&](int nCount, const char* pcAfter) {
        for (int i = 0; i < nCount; i++) {
          // Coordinates run from -1 to one past the edge. When nY is -1, nX is taken as a linear
          // index, so both ways of addressing are mixed here.
          const int nX = static_cast<int>(oRng() % (oRef.m_nDim0 + 2)) - 1;
          const int nY = static_cast<int>(oRng() % (oRef.m_nDim1 + 2)) - 1;
          ASSERT_EQ(oMap.nGetLocalBitmap(nX, nY), oRef.nGet(nX, nY)) << pcAfter << " " << nX << "," << nY;
        }
      };
      auto vCompareAll = [&](const char* pcAfter) {
        for (int64_t k = -2; k < nPixels + 2; k++)
          ASSERT_EQ(oMap.nGetLocalBitmap(static_cast<int>(k), -1), oRef.nGet(static_cast<int>(k), -1))
              << pcAfter << " pixel " << k;
      };
      for (int nOp = 0; nOp < 40; nOp++) {
        const int nR = static_cast<int>(oRng() % 100);
        if (nR < 40) {
          const int nExpect = oRef.nReadNext();
          ASSERT_EQ(oMap.nReadNextBitmap(), nExpect) << "read in turn";
          (nExpect == 0 ? nReadsOk : nReadsFailed)++;
          vCompareSome(30, "read in turn");
        } else if (nR < 60) {
          // The number ranges from one before the first image to one after the last, so refusals
          // are drawn as well.
          const int n = oRef.m_nFirst - 1 + static_cast<int>(oRng() % (oRef.m_nLast - oRef.m_nFirst + 3));
          const int nExpect = oRef.nReadForScan(n);
          ASSERT_EQ(oMap.nReadBitmapForScan(n), nExpect) << "read image " << n;
          (nExpect == 0 ? nReadsOk : nReadsFailed)++;
          vCompareSome(30, "read by number");
        } else if (nR < 75) {
          // A pixel written, by coordinates or by index (values beyond the
          // mask are stored masked; pixels outside are ignored).
          const int nValue = static_cast<int>(oRng() % 20);
          if (oRng() % 2) {
            const int nX = static_cast<int>(oRng() % (oRef.m_nDim0 + 2)) - 1;
            const int nY = static_cast<int>(oRng() % (oRef.m_nDim1 + 2)) - 1;
            oMap.vSetLocalBitmap(nX, nY, nValue);
            oRef.vSet(nX, nY, nValue);
          } else {
            const int k = static_cast<int>(oRng() % (nPixels + 4)) - 2;
            oMap.vSetLocalBitmap(k, -1, nValue);
            oRef.vSet(k, -1, nValue);
          }
          vCompareSome(10, "pixel written");
        } else if (nR < 80) {
          oMap.vClearLocalBitmap();
          oRef.vClear();
          vCompareSome(10, "clear");
        } else if (nR < 85) {
          // The local bitmap named as the other buffer is the local bitmap.
          const int k = static_cast<int>(oRng() % (nPixels + 1));
          ASSERT_EQ(oMap.nGetLocalBitmap(k, -1, oMap.m_pcLocalBitmap), oRef.nGet(k, -1));
        } else if (nR < 93) {
          vCompareAll("every pixel");
        } else {
          // Masking looks at every pixel; the bitmap's bytes are then
          // filled and equal the reference's, the spare byte included.
          Cimage oImage(oRef.m_nDim0, oRef.m_nDim1, eImage_uI2, Cstring(""));
          for (int y = 0; y < oRef.m_nDim1; y++)
            for (int x = 0; x < oRef.m_nDim0; x++) oImage.nSetPixel(x, y, static_cast<unsigned short>(9));
          ASSERT_EQ(oMap.nMaskOut(oImage), 0);
          const bool bBitmap = !oRef.m_acBitmap.empty();
          for (int y = 0; y < oRef.m_nDim1; y++)
            for (int x = 0; x < oRef.m_nDim0; x++)
              ASSERT_EQ((oImage.*oImage.prfGetPixel)(x, y), bBitmap && oRef.nGet(x, y) != 0 ? 0.0f : 9.0f)
                  << x << "," << y;
          if (bBitmap) {
            ASSERT_EQ(std::memcmp(oMap.m_pcLocalBitmap, oRef.m_acBitmap.data(), oRef.m_acBitmap.size()), 0);
          }
        }
      }
      // Compared in full before the next open, which may replace the bitmap or reinterpret its
      // bytes.
      vCompareAll("the file's last operation");
    }
  }
  // The sequences reached both outcomes often.
  printf("%d reads, %d failed\n", nReadsOk + nReadsFailed, nReadsFailed);
  // These floors keep the test from passing on a mix of files where nearly all reads end the same
  // way.
  EXPECT_GT(nReadsOk, 500);
  EXPECT_GT(nReadsFailed, 300);
}

// A record of many short runs (more than the reader keeps as runs) reads as
// one of few, in every width and over blocks of the bitmap.
TEST(CScanBitmapReference, ManyRunsAndWholeImageRuns) {
  TempDir oDir;
  std::mt19937 oRng(7);
  for (int nBits = 1; nBits <= 4; nBits++) {
    const Layout o{509, 211, nBits, 0};
    const size_t nPixels = 509 * 211;
    Pixels aAlternating(nPixels), aOne(nPixels, 1), aTypical(nPixels, 0);
    for (size_t k = 0; k < nPixels; k++) aAlternating[k] = static_cast<int>(k % 2);
    // The last index, 107398, is even and would hold 0. Setting the highest value there puts two
    // atypical pixels side by side; above 1 bit they differ, so an empty typical entry has to
    // separate them.
    aAlternating[nPixels - 1] = (1 << nBits) - 1;
    // The second record is one run of 107399 pixels, too many for two count bytes, so it uses
    // three. The third is an empty atypical entry followed by one typical count of three groups.
    const std::vector<std::string> asRecords = {sEncode(aAlternating, o, false, oRng),
                                                sEncode(aOne, o, false, oRng),
                                                sEncode(aTypical, o, false, oRng)};
    const std::string sBytes = sFile(o, 0, asRecords);
    const std::string sPath = oDir.file("many.dat");
    ASSERT_TRUE(WriteFile(sPath, sBytes));
    CScanBitmap oMap;
    RefReader oRef;
    Cstring sName(sPath.c_str());
    ASSERT_EQ(oRef.nOpen(sBytes), 0);
    ASSERT_EQ(oMap.nOpenInput(sName), 0);
    // Images are read again in changing order, so pixels left from the one before would show.
    for (int nImage : {0, 1, 2, 0, 2, 1}) {
      ASSERT_EQ(oMap.nReadBitmapForScan(nImage), 0);
      ASSERT_EQ(oRef.nReadForScan(nImage), 0);
      // This changes pixel 100 * 509 + 300 = 51200 between reading and comparing, so a single
      // pixel must differ inside a run that covers the image. At 1 bit the value 2 is masked to 0.
      oMap.vSetLocalBitmap(300, 100, 2);
      oRef.vSet(300, 100, 2);
      for (size_t k = 0; k < nPixels; k++)
        ASSERT_EQ(oMap.nGetLocalBitmap(static_cast<int>(k), -1), oRef.nGet(static_cast<int>(k), -1))
            << "bits " << nBits << " image " << nImage << " pixel " << k;
    }
  }
}

}  // namespace
