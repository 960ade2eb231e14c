// The inflating of a gzip member's deflate data, by gunzip's rules.
//
// Some deflate streams are inflated by one decoder and refused by another:
// gunzip refuses as "invalid compressed data--format violated" length
// symbols 286 and 287 and distance symbols 30 and 31 of the fixed codes,
// dynamic headers that declare more than 286 literal/length or 30 distance
// codes, code lengths whose repeat runs past the codes declared, and the
// codewords that a code of one symbol (or of none) leaves unused; where
// such a stream is inflated here, the copy would not be gunzip's. The
// inflating below takes a stream only where gunzip inflates it to the same
// bytes: every code complete, or (the literal/length and distance codes)
// of one symbol of one bit, or (the distance code) empty, no codeword used
// that such a code leaves unused, and every distance within the output
// made so far. Anything else (damaged data among it, and a few shapes that
// gunzip takes, such as a repeat of the previous code length before any)
// is refused, and left to gunzip to judge in its own words.
//
// The rules cost the inflating nothing: a block's header is checked as it
// is read, and a codeword that no symbol may have is an entry of the
// decoding tables like any other, refused where it is met (the fixed
// codes' tables give symbols 286, 287, 30 and 31 such entries).
#pragma once

#include <cstddef>
#include <cstdint>

namespace pomrix_unpack {

class CgunzipInflater {
 public:
  enum eEnd {
    kInflated,  // the stream is whole and gunzip's: *pnUsed, *pnMade
    kNoRoom,    // the output passes nCap bytes (what it made is not said)
    kRefused    // damaged, cut short, or a shape gunzip refuses (above)
  };
  CgunzipInflater();
  // Inflates the deflate stream at pu[0] (n bytes of input from there) into
  // puOut[0..nCap): *pnUsed is then the bytes of input it takes (its last
  // byte completed by padding), *pnMade the bytes it made. The output
  // buffer may be written up to 16 bytes past what is made, within nCap.
  eEnd eInflate(const uint8_t* pu, size_t n, uint8_t* puOut, size_t nCap, size_t* pnUsed,
                size_t* pnMade);

  // Entries of the decoding tables: a first table of the codewords' first
  // bits, and tables of the bits after those for longer codewords (at most
  // one a symbol, of at most 2^(15 - table bits) entries each).
  static const int kLitLenTableBits = 11;
  static const int kDistTableBits = 8;
  static const size_t kLitLenEntries =
      (size_t(1) << kLitLenTableBits) + 288 * (size_t(1) << (15 - kLitLenTableBits));
  static const size_t kDistEntries =
      (size_t(1) << kDistTableBits) + 32 * (size_t(1) << (15 - kDistTableBits));

 private:
  // The tables of the fixed codes, made for the first block of them.
  void vBuildFixed();
  bool m_bFixedBuilt = false;
  uint32_t m_auLitLen[kLitLenEntries];
  uint32_t m_auDist[kDistEntries];
  uint32_t m_auFixedLitLen[size_t(1) << kLitLenTableBits];
  uint32_t m_auFixedDist[size_t(1) << kDistTableBits];
  uint16_t m_auPrecode[128];
};

}  // namespace pomrix_unpack
