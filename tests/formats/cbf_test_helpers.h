// Helpers of the CBF reader's tests: byte-offset encoding, and CBFlib's own
// decode of a file as the reference.
#ifndef POMRIX_TESTS_CBF_TEST_HELPERS_H
#define POMRIX_TESTS_CBF_TEST_HELPERS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <cbf.h>

namespace pomrix_test {

inline void AppendLE(std::string* out, uint64_t v, int nBytes) {
  for (int i = 0; i < nBytes; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Each value written as the difference to the one before, in one byte or,
// after an escape, in 2, 4 or 8 bytes (the narrowest that holds it).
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

// The counts of the one binary section of a CBF file as CBFlib decodes them
// (its digest checked), with the fast and middle dimensions it reports.
inline bool CbflibCounts(const std::string& path, std::vector<int32_t>* pvec,
                         size_t* pnFast = nullptr, size_t* pnMid = nullptr) {
  FILE* pFile = std::fopen(path.c_str(), "rb");
  if (pFile == nullptr) return false;
  cbf_handle h = nullptr;
  if (cbf_make_handle(&h) != 0) {
    std::fclose(pFile);
    return false;
  }
  unsigned int uiComp = 0;
  int nId = 0, nSigned = 0, nUnsigned = 0, nMinE = 0, nMaxE = 0;
  size_t nElSize = 0, nElements = 0, nFast = 0, nMid = 0, nSlow = 0, nPad = 0;
  const char* pcOrder = nullptr;
  bool bOk = cbf_read_widefile(h, pFile, MSG_DIGEST) == 0 &&
             cbf_find_tag(h, "_array_data.data") == 0 && cbf_find_column(h, "data") == 0 &&
             cbf_get_integerarrayparameters_wdims(h, &uiComp, &nId, &nElSize, &nSigned, &nUnsigned,
                                                  &nElements, &nMinE, &nMaxE, &pcOrder, &nFast,
                                                  &nMid, &nSlow, &nPad) == 0;
  if (bOk) {
    // Room for CBFlib's decoder, which may go on past the count.
    std::vector<int32_t> vec(nElements + 4096);
    size_t nRead = 0;
    bOk = cbf_get_integerarray(h, &nId, vec.data(), sizeof(int32_t), 1, nElements, &nRead) == 0 &&
          nRead == nElements;
    vec.resize(nElements);
    pvec->swap(vec);
  }
  cbf_free_handle(h);  // also closes the file
  if (pnFast != nullptr) *pnFast = nFast;
  if (pnMid != nullptr) *pnMid = nMid;
  return bOk;
}

}  // namespace pomrix_test

#endif
