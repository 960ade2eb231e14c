// Helpers of the CBF reader's tests: byte-offset encoding, files written by
// CBFlib's own writer, and CBFlib's own decode of a file as the reference.
#ifndef POMRIX_TESTS_CBF_TEST_HELPERS_H
#define POMRIX_TESTS_CBF_TEST_HELPERS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <cbf.h>

#include "Cimage_header.h"
#include "Cstring.h"
#include "cbf_elements.h"
#include "cbfpomrix.h"
#include "dskio.h"
#include "test_support.h"

namespace pomrix_test {

// Variables that steer the CBF reader, and header keywords whose
// environment override would change a lookup: the tests run with them
// unset.
inline const char* const kCbfReaderEnvNames[] = {
    "POMRIX_CBF_PIXDATATYPE",  "POMRIX_CBFPOMRIX_IGNORE",     "POMRIX_CBF_HEADER_OTHER",
    "POMRIX_CBF_HEADER_OTHERDIR", "DODI_DO_NOT_ADD_1",        "POMRIX_KORVA_IGNORE",
    "SIZE1",                   "SIZE2",                       "Data_type",
    "COMPRESSION",             "KORVA_COMPRESSION_RATIO",     "SATURATED_VALUE",
    "BYTE_ORDER",              "DODI_SPATIAL_DISTORTION_INFO", "PLT_SPATIAL_DISTORTION_INFO",
    "HEADER_BYTES",            "FirstScanImage"};

// A test of the CBF reader: the variables that steer it unset, the prefix
// of the Pilatus header keywords at its default, and a folder of its own.
class CbfReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* pcName : kCbfReaderEnvNames) m_env.emplace_back(new ScopedEnv(pcName, nullptr));
    sPILATUS = "DODI_";
  }
  void TearDown() override { sPILATUS = "DODI_"; }

  std::vector<std::unique_ptr<ScopedEnv>> m_env;
  TempDir m_dir;
};

// What fn writes on standard output.
inline std::string Captured(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  fn();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// Reads the header of a CBF file the way the image model does: the first
// block from the unit, then the reader with that block and the unit, under
// the image name given.  -100 when the file cannot be opened.
inline int ReadCbfHeader(const std::string& path, const Cstring& name, Cimage_header* poHeader) {
  int nUnit = 3;
  int nLen = static_cast<int>(path.size());
  int nStat = 0;
  dskbor(&nUnit, path.c_str(), &nLen, &nStat);
  if (nStat != 0) return -100;
  char acBlock[513] = {0};
  int nCount = 512;
  int nBlockStat = 0;
  dskbr(&nUnit, acBlock, &nCount, &nBlockStat);
  int nResult = nReadCBFHeader(&nUnit, name, acBlock, poHeader);
  int nClose = 0;
  dskbcr(&nUnit, &nClose);
  return nResult;
}

// 60 x 40 counts of every delta width with flagged pixels, from a seed.
inline std::vector<int32_t> MixedCounts(uint32_t uSeed) {
  std::vector<int32_t> vec(60 * 40);
  uint32_t u = uSeed;
  for (int32_t& n : vec) {
    u = u * 1664525u + 1013904223u;
    const uint32_t r = u >> 8;
    n = static_cast<int32_t>(r % 120);
    if (r % 53 == 0) n = -1 - static_cast<int32_t>(r % 2);
    if (r % 61 == 0) n = static_cast<int32_t>(r % 60000);
    if (r % 331 == 0) n = static_cast<int32_t>(r % 5000000);
  }
  return vec;
}

inline std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// A mini-CBF file around byte-offset data.
inline std::string MiniCbf(const std::string& data, size_t nElements, const std::string& extra = "") {
  std::string t = "###CBF: VERSION 1.5\r\ndata_t\r\n\r\n_array_data.data\r\n;\r\n";
  t += "--CIF-BINARY-FORMAT-SECTION--\r\nContent-Type: application/octet-stream;\r\n";
  t += "     conversions=\"x-CBF_BYTE_OFFSET\"\r\nContent-Transfer-Encoding: BINARY\r\n";
  t += "X-Binary-Size: " + std::to_string(data.size()) + "\r\nX-Binary-ID: 1\r\n";
  t += "X-Binary-Element-Type: \"signed 32-bit integer\"\r\n";
  t += "X-Binary-Element-Byte-Order: LITTLE_ENDIAN\r\n" + extra;
  t += "X-Binary-Number-of-Elements: " + std::to_string(nElements) + "\r\n";
  t += "X-Binary-Size-Fastest-Dimension: " + std::to_string(nElements) + "\r\n";
  t += "X-Binary-Size-Second-Dimension: 1\r\nX-Binary-Size-Padding: 1\r\n\r\n";
  t += std::string("\x0c\x1a\x04\xd5", 4) + data;
  t += std::string(1, '\0') + "\r\n--CIF-BINARY-FORMAT-SECTION----\r\n;\r\n\r\n";
  return t;
}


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

// A file written by CBFlib's own writer: one array of 4-byte values as the
// "_array_data.data" of the block, with the writer's options, and further
// arrays after it, each behind a text field of about nTextBetween bytes.
struct CbflibWriterOptions {
  unsigned int uiCompression = CBF_BYTE_OFFSET;
  int nCifOrCbf = CBF;
  int nHeaders = MIME_HEADERS | MSG_DIGEST;  // with any PAD_ flag
  int nEncoding = 0;                          // ENC_ flags; 0 the writer's choice
  size_t nPadding = 0;                        // the array's padding
  int nSections = 1;
  size_t nTextBetween = 0;
  std::string sHeaderContents;                // "_array_data.header_contents"
};

inline bool CbflibWrite(const std::string& path, const std::vector<int32_t>& values, size_t nFast,
                        size_t nMid, const CbflibWriterOptions& o = CbflibWriterOptions()) {
  cbf_handle h = nullptr;
  if (cbf_make_handle(&h) != 0) return false;
  bool bOk = cbf_new_datablock(h, "image_1") == 0 && cbf_new_category(h, "array_data") == 0;
  if (bOk && !o.sHeaderContents.empty())
    bOk = cbf_new_column(h, "header_contents") == 0 && cbf_set_value(h, o.sHeaderContents.c_str()) == 0 &&
          cbf_set_typeofvalue(h, "text") == 0;
  bOk = bOk && cbf_new_column(h, "data") == 0;
  for (int nSection = 0; bOk && nSection < o.nSections; ++nSection) {
    if (nSection > 0) {
      const std::string sNote = "note_" + std::to_string(nSection);
      std::string sText = "\n";
      while (sText.size() < o.nTextBetween) sText += "# a line of text between the binary sections\n";
      const std::string sArray = "array_data_" + std::to_string(nSection);
      bOk = cbf_new_category(h, sNote.c_str()) == 0 && cbf_new_column(h, "text") == 0 &&
            cbf_set_value(h, sText.c_str()) == 0 && cbf_set_typeofvalue(h, "text") == 0 &&
            cbf_new_category(h, sArray.c_str()) == 0 && cbf_new_column(h, "data") == 0;
    }
    std::vector<int32_t> copy(values);
    bOk = bOk && cbf_set_integerarray_wdims_fs(h, o.uiCompression, 1 + nSection, copy.data(),
                                               sizeof(int32_t), 1, copy.size(), "little_endian",
                                               nFast, nMid, 0, o.nPadding) == 0;
  }
  FILE* pFile = bOk ? std::fopen(path.c_str(), "wb+") : nullptr;
  bOk = pFile != nullptr && cbf_write_file(h, pFile, 1, o.nCifOrCbf, o.nHeaders, o.nEncoding) == 0;
  cbf_free_handle(h);  // also closes the file
  return bOk;
}

// CBFlib's own decode of the one binary section of a CBF file, its digest
// checked: the status of the first call that failed (0 when all succeed),
// the element count and dimensions the section announces, and the elements
// its decoder delivered, which on a section holding more elements than
// announced goes on past the count, one element for every extra delta
// (an escape cut by the end of the section counts as one).
struct CbflibDecode {
  int nStatus = -1;
  size_t nElements = 0;
  size_t nRead = 0;
  size_t nFast = 0;
  size_t nMid = 0;
  std::vector<int32_t> values;  // the first nElements elements
};

// The parameters CBFlib reports for the "_array_data.data" array of a file.
struct CbflibArray {
  unsigned int uiCompression = 0;
  int nId = 0;
  size_t nElSize = 0;
  bool bSigned = false;
  size_t nElements = 0;
  size_t nFast = 0;
  size_t nMid = 0;
  long lFileBytes = 0;
};

// Opens a file in a CBFlib handle, its digests checked, and finds its
// array: 0 with the handle in *ph (the caller frees it, which also closes
// the file), else the status of the first call that failed (-1 when the
// file cannot be opened; no handle then).
inline int CbflibOpenArray(const std::string& path, cbf_handle* ph, CbflibArray* pa) {
  *ph = nullptr;
  FILE* pFile = std::fopen(path.c_str(), "rb");
  if (pFile == nullptr) return -1;
  std::fseek(pFile, 0, SEEK_END);
  pa->lFileBytes = std::ftell(pFile);
  std::rewind(pFile);
  if (cbf_make_handle(ph) != 0) {
    std::fclose(pFile);
    *ph = nullptr;
    return -1;
  }
  int nSigned = 0, nUnsigned = 0, nMinE = 0, nMaxE = 0;
  size_t nSlow = 0, nPad = 0;
  const char* pcOrder = nullptr;
  int nStatus = cbf_read_widefile(*ph, pFile, MSG_DIGEST);
  if (nStatus == 0) nStatus = cbf_find_tag(*ph, "_array_data.data");
  if (nStatus == 0) nStatus = cbf_find_column(*ph, "data");
  if (nStatus == 0)
    nStatus = cbf_get_integerarrayparameters_wdims(*ph, &pa->uiCompression, &pa->nId, &pa->nElSize,
                                                   &nSigned, &nUnsigned, &pa->nElements, &nMinE,
                                                   &nMaxE, &pcOrder, &pa->nFast, &pa->nMid, &nSlow,
                                                   &nPad);
  pa->bSigned = nSigned != 0;
  return nStatus;
}

inline CbflibDecode CbflibDecodeOf(const std::string& path) {
  CbflibDecode r;
  cbf_handle h = nullptr;
  CbflibArray a;
  r.nStatus = CbflibOpenArray(path, &h, &a);
  if (h == nullptr) return r;
  r.nElements = a.nElements;
  r.nFast = a.nFast;
  r.nMid = a.nMid;
  const long lBytes = a.lFileBytes;
  int nId = a.nId;
  if (r.nStatus == 0) {
    // Room for every element the section's bytes can hold.
    std::vector<int32_t> vec(r.nElements + static_cast<size_t>(lBytes > 0 ? lBytes : 0) + 64);
    r.nStatus = cbf_get_integerarray(h, &nId, vec.data(), sizeof(int32_t), 1, r.nElements, &r.nRead);
    vec.resize(r.nElements);
    r.values.swap(vec);
  }
  cbf_free_handle(h);  // also closes the file
  return r;
}

// The counts of the one binary section of a CBF file as CBFlib decodes them
// (its digest checked), with the fast and middle dimensions it reports;
// false unless every call succeeds and exactly the announced count is read.
inline bool CbflibCounts(const std::string& path, std::vector<int32_t>* pvec,
                         size_t* pnFast = nullptr, size_t* pnMid = nullptr) {
  CbflibDecode r = CbflibDecodeOf(path);
  if (pnFast != nullptr) *pnFast = r.nFast;
  if (pnMid != nullptr) *pnMid = r.nMid;
  pvec->swap(r.values);
  return r.nStatus == 0 && r.nRead == r.nElements;
}

// ---- arrays of any element type -----------------------------------------------

// Calls fn(E{}) for each element type CBFlib's writer writes: 8, 16, 32
// and 64 bits, signed and unsigned.
template <typename Fn>
void ForEachCbflibElementType(Fn&& fn) {
  fn(tCbfElement<8, true>{});
  fn(tCbfElement<8, false>{});
  fn(tCbfElement<16, true>{});
  fn(tCbfElement<16, false>{});
  fn(tCbfElement<32, true>{});
  fn(tCbfElement<32, false>{});
  fn(tCbfElement<64, true>{});
  fn(tCbfElement<64, false>{});
}

// Collects the elements a decoder hands on, noting any index out of order.
template <typename Elem>
struct tCollect {
  std::vector<typename Elem::T> vec;
  bool bInOrder = true;
  void operator()(size_t i, typename Elem::T v) {
    bInOrder = bInOrder && i == vec.size();
    vec.push_back(v);
  }
};

// How CBFlib's writer is to write an array of elements.
struct CbflibArrayOptions {
  unsigned int uiCompression = CBF_BYTE_OFFSET;  // with any flags
  int nCifOrCbf = CBF;
  int nHeaders = MIME_HEADERS | MSG_DIGEST;
  int nEncoding = 0;       // ENC_ flags; 0 the writer's choice
  size_t nPadding = 2048;  // enough for the reader's 2048 bytes of header text
  std::string sTextAfter;  // a text field after the array, when not empty
};

// A file of CBFlib's own writer holding one array of nFast x nMid elements
// of nElSize bytes (1, 2, 4 or 8), signed or unsigned, as the
// "_array_data.data" of its block: the low nElSize bytes of each value,
// written as the options say.
inline bool CbflibWriteArray(const std::string& path, const std::vector<int64_t>& values,
                             size_t nElSize, bool bSigned, size_t nFast, size_t nMid,
                             const CbflibArrayOptions& o) {
  std::vector<unsigned char> vecBytes(values.size() * nElSize);
  for (size_t i = 0; i < values.size(); ++i)
    for (size_t b = 0; b < nElSize; ++b)
      vecBytes[i * nElSize + b] =
          static_cast<unsigned char>((static_cast<uint64_t>(values[i]) >> (8 * b)) & 0xff);
  cbf_handle h = nullptr;
  if (cbf_make_handle(&h) != 0) return false;
  bool bOk = cbf_new_datablock(h, "image_1") == 0 && cbf_new_category(h, "array_data") == 0 &&
             cbf_new_column(h, "data") == 0 &&
             cbf_set_integerarray_wdims_fs(h, o.uiCompression, 1, vecBytes.data(), nElSize,
                                           bSigned ? 1 : 0, values.size(), "little_endian", nFast,
                                           nMid, 0, o.nPadding) == 0;
  if (bOk && !o.sTextAfter.empty())
    bOk = cbf_new_category(h, "note") == 0 && cbf_new_column(h, "text") == 0 &&
          cbf_set_value(h, o.sTextAfter.c_str()) == 0 && cbf_set_typeofvalue(h, "text") == 0;
  FILE* pFile = bOk ? std::fopen(path.c_str(), "wb+") : nullptr;
  bOk = pFile != nullptr && cbf_write_file(h, pFile, 1, o.nCifOrCbf, o.nHeaders, o.nEncoding) == 0;
  cbf_free_handle(h);  // also closes the file
  return bOk;
}

// The same with the compression and, for nCifOrCbf CIF, the text
// encoding nEncoding; nPadding bytes after the data (by default enough for
// the reader's first 2048 bytes of header text to be there).
inline bool CbflibWriteElements(const std::string& path, const std::vector<int64_t>& values,
                                size_t nElSize, bool bSigned, size_t nFast, size_t nMid,
                                unsigned int uiCompression, int nCifOrCbf = CBF,
                                int nEncoding = 0, size_t nPadding = 2048) {
  CbflibArrayOptions o;
  o.uiCompression = uiCompression;
  o.nCifOrCbf = nCifOrCbf;
  o.nEncoding = nEncoding;
  o.nPadding = nPadding;
  return CbflibWriteArray(path, values, nElSize, bSigned, nFast, nMid, o);
}

// CBFlib's own decode of the "_array_data.data" array of a file at the
// element size and signedness it reports, its digest checked: the status
// of the first call that failed (0 when all succeed), what it reports, and
// the first nElements elements, each widened exactly (for signed elements
// in vecSigned, for unsigned ones in vecUnsigned).
struct CbflibElements {
  int nStatus = -1;
  unsigned int uiCompression = 0;
  size_t nElSize = 0;
  bool bSigned = false;
  size_t nElements = 0;
  size_t nRead = 0;
  size_t nFast = 0;
  size_t nMid = 0;
  std::vector<int64_t> vecSigned;
  std::vector<uint64_t> vecUnsigned;
};

inline CbflibElements CbflibDecodeAtStoredSize(const std::string& path) {
  CbflibElements r;
  cbf_handle h = nullptr;
  CbflibArray a;
  r.nStatus = CbflibOpenArray(path, &h, &a);
  if (h == nullptr) return r;
  r.uiCompression = a.uiCompression;
  r.nElSize = a.nElSize;
  r.bSigned = a.bSigned;
  r.nElements = a.nElements;
  r.nFast = a.nFast;
  r.nMid = a.nMid;
  const long lBytes = a.lFileBytes;
  int nId = a.nId;
  if (r.nStatus == 0 && r.nElSize != 1 && r.nElSize != 2 && r.nElSize != 4 && r.nElSize != 8)
    r.nStatus = CBF_ARGUMENT;
  if (r.nStatus == 0) {
    // Room for every element the section's bytes can hold.
    std::vector<unsigned char> vec((r.nElements + static_cast<size_t>(lBytes > 0 ? lBytes : 0) + 64) *
                                   r.nElSize);
    r.nStatus = cbf_get_integerarray(h, &nId, vec.data(), r.nElSize, r.bSigned ? 1 : 0, r.nElements,
                                     &r.nRead);
    for (size_t i = 0; i < r.nElements; ++i) {
      uint64_t u = 0;
      for (size_t b = 0; b < r.nElSize; ++b) u |= static_cast<uint64_t>(vec[i * r.nElSize + b]) << (8 * b);
      if (r.bSigned) {
        // Sign-extended from the element's top bit.
        const unsigned nShift = static_cast<unsigned>(64 - 8 * r.nElSize);
        r.vecSigned.push_back(static_cast<int64_t>(u << nShift) >> nShift);
      } else {
        r.vecUnsigned.push_back(u);
      }
    }
  }
  cbf_free_handle(h);  // also closes the file
  return r;
}

}  // namespace pomrix_test

#endif
