// Byte-offset encoding for tests of the CBF reader: each value written as the
// difference to the one before, in one byte or, after an escape, in 2, 4 or
// 8 bytes (the narrowest that holds it).
#ifndef POMRIX_TESTS_BYTEOFFSET_ENCODER_H
#define POMRIX_TESTS_BYTEOFFSET_ENCODER_H

#include <cstdint>
#include <string>
#include <vector>

namespace pomrix_test {

inline void AppendLE(std::string* out, uint64_t v, int nBytes) {
  for (int i = 0; i < nBytes; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

inline std::string ByteOffsetEncoded(const std::vector<int32_t>& values) {
  std::string out;
  int64_t prev = 0;
  for (int32_t v : values) {
    const int64_t d = static_cast<int64_t>(v) - prev;
    prev = v;
    if (d >= -127 && d <= 127) {
      out.push_back(static_cast<char>(static_cast<int8_t>(d)));
      continue;
    }
    out.push_back(static_cast<char>(0x80));
    if (d >= -32767 && d <= 32767) {
      AppendLE(&out, static_cast<uint64_t>(d), 2);
      continue;
    }
    AppendLE(&out, 0x8000, 2);
    if (d >= -2147483647LL && d <= 2147483647LL) {
      AppendLE(&out, static_cast<uint64_t>(d), 4);
      continue;
    }
    AppendLE(&out, 0x80000000u, 4);
    AppendLE(&out, static_cast<uint64_t>(d), 8);
  }
  return out;
}

}  // namespace pomrix_test

#endif
