// The element types of CBF arrays and what the pixel decoders share: the
// outcome of a decode and the shape of the array.
//
// Every decoder of a compression works on the section's bytes in memory,
// reads only within them and hands each element, in storage order, to a
// sink: rSink(i, v) for i = 0, 1, ... up to the element count, v of the
// element's type.  Arithmetic on elements wraps at the element's width, as
// the values are stored at that width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

// An integer element type: its width in bits (8, 16, 24, 32 or 64) and
// whether it is signed.  T holds the values; a 24-bit element is held in 32
// bits, its value within the 24-bit range.
template <int Bits, bool Signed>
struct tCbfElement {
  static_assert(Bits == 8 || Bits == 16 || Bits == 24 || Bits == 32 || Bits == 64,
                "CBF elements are 8, 16, 24, 32 or 64 bits wide");
  static constexpr int kBits = Bits;
  static constexpr bool kSigned = Signed;
  static constexpr int kStorageBits = Bits == 24 ? 32 : Bits;
  using TUnsigned = typename std::conditional<
      kStorageBits == 8, uint8_t,
      typename std::conditional<kStorageBits == 16, uint16_t,
                                typename std::conditional<kStorageBits == 32, uint32_t,
                                                          uint64_t>::type>::type>::type;
  using T = typename std::conditional<Signed, typename std::make_signed<TUnsigned>::type,
                                      TUnsigned>::type;

  // The element whose bits are the low Bits bits of u: sign-extended from
  // bit Bits - 1 when signed.
  static T tFromBits(uint64_t u) {
    if constexpr (Bits == 64) {
      return static_cast<T>(u);
    } else if constexpr (Signed) {
      constexpr unsigned kShift = 64u - static_cast<unsigned>(Bits);
      return static_cast<T>(static_cast<int64_t>(u << kShift) >> kShift);
    } else {
      return static_cast<T>(u & ((uint64_t{1} << Bits) - 1));
    }
  }
};

// The 8 bytes at p as a little-endian number, whatever the host's order.
inline uint64_t ullCbfLoadLE64(const uint8_t* p) {
  uint64_t u;
  std::memcpy(&u, p, sizeof u);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  u = __builtin_bswap64(u);
#endif
  return u;
}

// The outcome of decoding a section.  A decode that is not good has handed
// some elements to the sink, perhaps all of them; none of them counts.
enum class eCbfDecode {
  kGood = 0,
  kShort,     // the data ends before the last element
  kLong,      // data is left after the last element: the section holds more
  kBadCode,   // a code, width, table or field the compression does not allow
  kBadCount,  // the element count the data itself gives is not the array's
  kOutOfRange,  // a value the element type cannot hold
};

// A few words on what went wrong, for the reader's message: "data cut
// short", "more data than elements", "a code the compression does not
// allow", "an element count other than the array's", "a value outside
// the element's range".
const char* pcCbfDecodeText(eCbfDecode eOutcome);

// The dimensions of an array, fastest first; an absent dimension is 0 (a
// section without dimensions is one row of all its elements).
struct tCbfArrayShape {
  size_t nFast = 0;
  size_t nMid = 0;
  size_t nSlow = 0;
};
