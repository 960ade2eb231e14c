// The binary section of CBF files on its own: the byte-offset decoder
// against CBFlib's, pieces and cut data, the digest, and the framing check
// of damaged MIME headers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <cbf.h>

#include "cbf_section.h"
#include "cbf_test_helpers.h"
#include "test_support.h"

using pomrix_test::ByteOffsetEncoded;
using pomrix_test::CbflibCounts;
using pomrix_test::FixturePath;
using pomrix_test::ReadFile;
using pomrix_test::TempDir;
using pomrix_test::WriteFile;
using pomrix_test::WriteFile;

namespace {

const int32_t kMax = std::numeric_limits<int32_t>::max();
const int32_t kMin = std::numeric_limits<int32_t>::min();

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::string HandEncoded(const std::vector<int32_t>& values) { return ByteOffsetEncoded(values); }

// A mini-CBF file around byte-offset data.
std::string MiniCbf(const std::string& data, size_t nElements, const std::string& extra = "") {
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

// The data bytes of the one binary section of a file.
bool SectionData(const std::string& sFile, std::string* psData, tCbfSection* psSection = nullptr) {
  std::vector<tCbfSection> vec;
  const std::vector<uint8_t> head = Bytes(sFile.substr(0, 65536));
  if (eCbfCheckFraming(head.data(), head.size(), 0, static_cast<long long>(sFile.size()), &vec) !=
          eCbfFramingGood ||
      vec.empty() || !vec.back().bHasData)
    return false;
  *psData = sFile.substr(vec.back().nDataStart, static_cast<size_t>(vec.back().llSize));
  if (psSection) *psSection = vec.back();
  return true;
}

// Ours on the exact bytes (a heap copy of their size, so that a read past
// them shows under the address sanitizer).
std::vector<int32_t> OurDecode(const std::string& data, size_t nElements, size_t* pnDecoded) {
  std::vector<uint8_t> bytes = Bytes(data);
  std::vector<int32_t> out(nElements, 0x5a5a5a5a);
  *pnDecoded = nCbfDecodeByteOffset(bytes.empty() ? nullptr : bytes.data(), bytes.size(),
                                    out.data(), nElements);
  return out;
}

// Value sequences for every delta width, negative values and escaped first
// and last elements.
std::vector<std::vector<int32_t>> ValueTables() {
  std::vector<std::vector<int32_t>> tables = {
      {0},
      {-1},
      {127, 0, -127, 0},
      {128, 0, -128, 0, -129},            // 16-bit deltas
      {32767, 0, -32767, 0},
      {32768, 0, -32768, 0, -32769},      // 32-bit deltas
      {kMax, 0, kMin + 1, 0},
      {kMax, kMin, kMax, -1},             // 64-bit deltas
      {kMin, kMax, 0},
      {100000, 5, 6, 7, -100000},         // escaped first and last
      {-2, -1, 0, 1, 1048576, 1048575, 3, -3},
  };
  // A long mixed run: counts of a frame, flagged pixels, bursts.
  std::vector<int32_t> mixed;
  uint32_t s = 12345;
  for (int i = 0; i < 20000; ++i) {
    s = s * 1103515245u + 12345u;
    const uint32_t r = s >> 8;
    int32_t v = static_cast<int32_t>(r % 200);
    if (r % 97 == 0) v = -1 - static_cast<int32_t>(r % 2);
    if (r % 101 == 0) v = static_cast<int32_t>(r % 70000);
    if (r % 1009 == 0) v = static_cast<int32_t>(r) ^ static_cast<int32_t>(0x80000000u);
    mixed.push_back(v);
  }
  tables.push_back(mixed);
  return tables;
}

// ---- the decoder against CBFlib -------------------------------------------------

TEST(CbfByteOffset, AgreesWithCbflibOnEveryDeltaWidth) {
  TempDir dir;
  int nTable = 0;
  for (const std::vector<int32_t>& values : ValueTables()) {
    SCOPED_TRACE("table " + std::to_string(nTable++));
    // Written by hand and written by CBFlib.
    std::string hand = dir.file("hand.cbf");
    ASSERT_TRUE(WriteFile(hand, MiniCbf(HandEncoded(values), values.size())));

    std::string lib = dir.file("lib.cbf");
    {
      cbf_handle h = nullptr;
      ASSERT_EQ(cbf_make_handle(&h), 0);
      std::vector<int32_t> copy(values);
      ASSERT_EQ(cbf_new_datablock(h, "t"), 0);
      ASSERT_EQ(cbf_new_category(h, "array_data"), 0);
      ASSERT_EQ(cbf_new_column(h, "data"), 0);
      ASSERT_EQ(cbf_set_integerarray_wdims_fs(h, CBF_BYTE_OFFSET, 1, copy.data(), sizeof(int32_t), 1,
                                              copy.size(), "little_endian", copy.size(), 1, 0, 0),
                0);
      FILE* pFile = std::fopen(lib.c_str(), "wb+");
      ASSERT_NE(pFile, nullptr);
      ASSERT_EQ(cbf_write_file(h, pFile, 1, CBF, MSG_DIGEST | MIME_HEADERS, 0), 0);
      cbf_free_handle(h);
    }
    // CBFlib's writer takes deltas modulo 2^32 and writes one of exactly
    // INT32_MIN as a 32-bit delta, which reads as the escape to 64 bits: its
    // files with such a delta are broken, and only the hand-written one is
    // read then.
    bool bLibWritesIt = true;
    uint32_t uiPrev = 0;
    for (int32_t v : values) {
      if (static_cast<uint32_t>(v) - uiPrev == 0x80000000u) bLibWritesIt = false;
      uiPrev = static_cast<uint32_t>(v);
    }
    std::vector<std::string> paths = {hand};
    if (bLibWritesIt) paths.push_back(lib);
    for (const std::string& path : paths) {
      SCOPED_TRACE(path);
      const std::string file = ReadFile(path);
      std::string data;
      ASSERT_TRUE(SectionData(file, &data));
      std::vector<int32_t> ref;
      ASSERT_TRUE(CbflibCounts(path, &ref));
      ASSERT_EQ(ref, values);
      size_t nDecoded = 0;
      EXPECT_EQ(OurDecode(data, ref.size(), &nDecoded), ref);
      EXPECT_EQ(nDecoded, ref.size());
    }
  }
}

TEST(CbfByteOffset, AgreesWithCbflibOnTheRealFrames) {
  POMRIX_REQUIRE_FIXTURES();
  TempDir dir;
  std::string therm = dir.file("therm.cbf");
  std::string sUnpacked;
  ASSERT_EQ(pomrix_test::RunProgram({"gzip", "-dc", FixturePath("dlsnxs2cbf_therm_0001.cbf.gz")},
                                    &sUnpacked),
            0);
  ASSERT_TRUE(WriteFile(therm, sUnpacked));
  for (const std::string& path : {FixturePath("cbf_192.cbf"), therm}) {
    SCOPED_TRACE(path);
    const std::string file = ReadFile(path);
    std::string data;
    tCbfSection section;
    ASSERT_TRUE(SectionData(file, &data, &section));
    std::vector<int32_t> ref;
    ASSERT_TRUE(CbflibCounts(path, &ref));
    ASSERT_EQ(static_cast<long long>(ref.size()), section.llElements);
    size_t nDecoded = 0;
    const std::vector<int32_t> ours = OurDecode(data, ref.size(), &nDecoded);
    EXPECT_EQ(nDecoded, ref.size());
    size_t nDiffer = 0;
    for (size_t i = 0; i < ref.size(); ++i)
      if (ours[i] != ref[i] && ++nDiffer <= 5) ADD_FAILURE() << "element " << i;
    EXPECT_EQ(nDiffer, 0u);
    // The frame's digest, where it has one, is the one of these bytes.
    if (!section.sMd5.empty()) {
      CcbfMd5 oMd5;
      oMd5.vUpdate(reinterpret_cast<const uint8_t*>(data.data()), data.size());
      EXPECT_EQ(oMd5.sFinalBase64(), section.sMd5);
    }
  }
}

// ---- pieces and cut data ----------------------------------------------------------

TEST(CbfByteOffset, PiecesGiveTheWholeAndCutDataStopsBeforeTheCut) {
  const std::vector<int32_t> values = {5, 300, -40000, kMax, kMin, 0, -3, 70000, kMin, 9};
  const std::string data = HandEncoded(values);
  // The elements that end at or before each byte.
  std::vector<size_t> complete(data.size() + 1, 0);
  {
    std::string prefix;
    for (size_t k = 0; k < values.size(); ++k) {
      prefix = HandEncoded(std::vector<int32_t>(values.begin(), values.begin() + k + 1));
      for (size_t n = prefix.size(); n <= data.size(); ++n) complete[n] = k + 1;
    }
  }
  for (size_t nCut = 0; nCut <= data.size(); ++nCut) {
    SCOPED_TRACE("cut at " + std::to_string(nCut));
    // Whole data cut short: only the complete elements, each right.
    size_t nDecoded = 0;
    std::vector<int32_t> out = OurDecode(data.substr(0, nCut), values.size(), &nDecoded);
    ASSERT_EQ(nDecoded, complete[nCut]);
    for (size_t k = 0; k < nDecoded; ++k) EXPECT_EQ(out[k], values[k]);
    for (size_t k = nDecoded; k < values.size(); ++k) EXPECT_EQ(out[k], 0x5a5a5a5a);

    // The data in two pieces split there, the cut element carried over.
    std::vector<int32_t> whole(values.size(), 0);
    tCbfByteOffsetState st;
    std::vector<uint8_t> first = Bytes(data.substr(0, nCut));
    const size_t nUsed = nCbfDecodeByteOffsetPiece(first.empty() ? nullptr : first.data(),
                                                   first.size(), whole.data(), values.size(), &st);
    EXPECT_EQ(st.nDecoded, complete[nCut]);
    std::vector<uint8_t> second = Bytes(data.substr(nUsed));
    nCbfDecodeByteOffsetPiece(second.data(), second.size(), whole.data(), values.size(), &st);
    EXPECT_EQ(st.nDecoded, values.size());
    EXPECT_EQ(whole, values);
  }
  // No more elements are written than asked for, whatever the bytes hold.
  size_t nDecoded = 0;
  std::vector<int32_t> out = OurDecode(data, 4, &nDecoded);
  EXPECT_EQ(nDecoded, 4u);
  EXPECT_EQ(out, std::vector<int32_t>(values.begin(), values.begin() + 4));
  EXPECT_EQ(nCbfDecodeByteOffset(nullptr, 0, nullptr, 0), 0u);
}

// The stored counts of decoded values: 0 for a negative one, else the value
// plus nAdd within 32 bits.
std::vector<int32_t> StoredCounts(const std::vector<int32_t>& values, int32_t nAdd) {
  std::vector<int32_t> out;
  for (int32_t v : values) out.push_back(v < 0 ? 0 : (v > kMax - nAdd ? kMax : v + nAdd));
  return out;
}

TEST(CbfByteOffset, CountsDecodeAgreesWithTheElementDecoder) {
  std::vector<std::vector<int32_t>> tables = ValueTables();
  // Runs of one-byte deltas, long and short, broken by escapes at every
  // place of a run of sixteen, around the wrap of the 32-bit range too.
  for (int nBreak = 0; nBreak <= 17; ++nBreak) {
    std::vector<int32_t> values;
    int32_t v = nBreak % 2 ? kMax - 600 : -300;
    for (int i = 0; i < 200; ++i) {
      v = static_cast<int32_t>(static_cast<uint32_t>(v) + (i % 7) * 18u - 54u);
      if (i % 17 == nBreak) v = static_cast<int32_t>(static_cast<uint32_t>(v) + 40000u);
      values.push_back(v);
    }
    tables.push_back(values);
  }
  // Escapes of every width, alone and in clusters, after runs of every
  // length up to seventeen one-byte deltas.
  for (int nRun = 0; nRun <= 17; ++nRun) {
    std::vector<int32_t> values;
    int64_t v = 5;
    const int64_t kDeltas[] = {1000, -100000, 3, -3000000000LL, 129, -129, 4000000000LL, -30000};
    for (int i = 0; i < 12; ++i) {
      for (int j = 0; j < nRun; ++j) values.push_back(static_cast<int32_t>(v += (j % 5) - 2));
      for (int j = 0; j <= i % 3; ++j) {
        v = std::min<int64_t>(kMax, std::max<int64_t>(kMin, v + kDeltas[(i + j) % 8]));
        values.push_back(static_cast<int32_t>(v));
      }
    }
    tables.push_back(values);
  }
  typedef size_t (*tCountsDecoder)(const uint8_t*, size_t, size_t, tCbfByteOffsetState*, int32_t*,
                                   int32_t, int32_t*, int32_t*);
  std::vector<std::pair<const char*, tCountsDecoder>> vecDecoders = {
      {"chosen", nCbfDecodeByteOffsetCounts}, {"sse2", cbf_detail::nDecodeCountsSse2}};
  if (cbf_detail::bAvx2Decoder()) vecDecoders.push_back({"avx2", cbf_detail::nDecodeCountsAvx2});
  for (const auto& decoder : vecDecoders) {
    for (size_t t = 0; t < tables.size(); ++t) {
      const std::vector<int32_t>& values = tables[t];
      const std::vector<uint8_t> data = Bytes(HandEncoded(values));
      const tCountsDecoder fnCounts = decoder.second;
      for (int32_t nAdd : {0, 1}) {
        // Cut at every byte (the long table at a few), and with the elements
        // asked for one short of all.
        const size_t nStep = data.size() > 4000 ? 997 : 1;
        for (size_t nCut = 0; nCut <= data.size(); nCut += nStep) {
          SCOPED_TRACE(std::string(decoder.first) + " table " + std::to_string(t) + " add " +
                       std::to_string(nAdd) + " cut " + std::to_string(nCut));
          std::vector<uint8_t> piece(data.begin(), data.begin() + static_cast<long>(nCut));
          std::vector<int32_t> raw(values.size(), 0x5a5a5a5a);
          tCbfByteOffsetState stRaw;
          const size_t nRawUsed = nCbfDecodeByteOffsetPiece(
              piece.empty() ? nullptr : piece.data(), piece.size(), raw.data(), values.size(), &stRaw);
          std::vector<int32_t> counts(values.size(), 0x5a5a5a5a);
          tCbfByteOffsetState st;
          int32_t nMin = kMax, nMax = kMin;
          const size_t nUsed = fnCounts(piece.empty() ? nullptr : piece.data(), piece.size(),
                                        values.size(), &st, counts.data(), nAdd, &nMin, &nMax);
          ASSERT_EQ(nUsed, nRawUsed);
          ASSERT_EQ(st.nDecoded, stRaw.nDecoded);
          ASSERT_EQ(st.uiLast, stRaw.uiLast);
          std::vector<int32_t> decoded(values.begin(), values.begin() + static_cast<long>(st.nDecoded));
          std::vector<int32_t> want = StoredCounts(decoded, nAdd);
          want.resize(values.size(), 0x5a5a5a5a);
          ASSERT_EQ(counts, want);
          if (!decoded.empty()) {
            EXPECT_EQ(nMin, *std::min_element(decoded.begin(), decoded.end()));
            EXPECT_EQ(nMax, *std::max_element(decoded.begin(), decoded.end()));
          }
        }
        // No element past the count asked for is written.
        std::vector<int32_t> counts(values.size(), 0x5a5a5a5a);
        tCbfByteOffsetState st;
        int32_t nMin = kMax, nMax = kMin;
        fnCounts(data.data(), data.size(), values.size() - 1, &st, counts.data(), nAdd, &nMin,
                 &nMax);
        EXPECT_EQ(st.nDecoded, values.size() - 1);
        EXPECT_EQ(counts.back(), 0x5a5a5a5a);
      }
    }
  }
}

// ---- MD5 -------------------------------------------------------------------------

TEST(CbfMd5, KnownDigestsWholeAndInPieces) {
  const struct {
    std::string sText;
    const char* pcDigest;
  } kCases[] = {
      {"", "1B2M2Y8AsgTpgAmY7PhCfg=="},
      {"a", "DMF1ucDxtqgxw5niaXcmYQ=="},
      {"abc", "kAFQmDzST7DWlj99KOF/cg=="},
      {"message digest", "+WtpfXy3k41SWi8xqvFh0A=="},
      {"abcdefghijklmnopqrstuvwxyz", "w/zT12GS5AB9+0lsymfhOw=="},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "V+30oivjyVWsSdouIQe2eg=="},
      {std::string(1000000, 'a'), "dwfWrk4CfHDuoqk1wilvIQ=="},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sText.substr(0, 20));
    const uint8_t* p = reinterpret_cast<const uint8_t*>(c.sText.data());
    CcbfMd5 oWhole;
    oWhole.vUpdate(p, c.sText.size());
    EXPECT_EQ(oWhole.sFinalBase64(), c.pcDigest);
    // Split at every place (the long text at a few): the same digest.
    const size_t nStep = c.sText.size() > 1000 ? 99991 : 1;
    for (size_t nSplit = 0; nSplit <= c.sText.size(); nSplit += nStep) {
      CcbfMd5 oParts;
      oParts.vUpdate(p, nSplit);
      oParts.vUpdate(p + nSplit, c.sText.size() - nSplit);
      ASSERT_EQ(oParts.sFinalBase64(), c.pcDigest) << nSplit;
    }
  }
}

// The digest of bytes of a file, read by the worker or inline: from the
// start or an offset, one byte, a piece and one byte more, many pieces, and
// a range that runs past the end of the file (no digest).
TEST(CbfFileMd5, DigestOfAFileRangeIsTheDigestOfItsBytes) {
  TempDir dir;
  std::string sBytes(20 * CcbfFileMd5::kPieceBytes + 777, '\0');
  uint32_t u = 12345;
  for (char& c : sBytes) {
    u = u * 1103515245u + 12345u;
    c = static_cast<char>(u >> 24);
  }
  const std::string path = dir.file("bytes.bin");
  ASSERT_TRUE(WriteFile(path, sBytes));
  const int nFd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(nFd, 0);
  const long long llAll = static_cast<long long>(sBytes.size());
  const long long llPiece = static_cast<long long>(CcbfFileMd5::kPieceBytes);
  const struct {
    long long llOffset, llBytes;
  } kRanges[] = {{0, 0}, {0, 1}, {5, llPiece + 1}, {0, llAll}, {3, llAll - 3},
                 {1000, llAll - 2000}, {llAll, 0}, {10, llAll}, {llAll + 5, 1}};
  for (const auto& r : kRanges) {
    std::string sExpected;
    if (r.llOffset + r.llBytes <= llAll) {
      CcbfMd5 oMd5;
      oMd5.vUpdate(reinterpret_cast<const uint8_t*>(sBytes.data()) + r.llOffset,
                   static_cast<size_t>(r.llBytes));
      sExpected = oMd5.sFinalBase64();
    }
    for (bool bThread : {true, false}) {
      SCOPED_TRACE(std::to_string(r.llOffset) + " + " + std::to_string(r.llBytes) +
                   (bThread ? ", worker" : ", inline"));
      CcbfFileMd5 oDigest(nFd, r.llOffset, r.llBytes, bThread);
      EXPECT_EQ(oDigest.bThreaded(), bThread);
      EXPECT_EQ(oDigest.sFinalBase64(), sExpected);
    }
  }
  // Dropped before its digest is asked for, at once or after a while: the
  // destructor stops and joins the worker (a hang fails by the timeout, a
  // leak under the sanitizers).
  for (int nWaitUs : {0, 300, 3000}) {
    CcbfFileMd5 oDigest(nFd, 0, llAll);
    std::this_thread::sleep_for(std::chrono::microseconds(nWaitUs));
  }
  close(nFd);
}

// ---- framing ---------------------------------------------------------------------

eCbfFraming Check(const std::string& file, std::vector<tCbfSection>* pvec = nullptr) {
  std::vector<tCbfSection> vec;
  const std::vector<uint8_t> head = Bytes(file.substr(0, 65536));
  return eCbfCheckFraming(head.data(), head.size(), 0, static_cast<long long>(file.size()),
                          pvec ? pvec : &vec);
}

TEST(CbfFraming, GoodHeaderIsReadFieldByField) {
  const std::string data = HandEncoded({1, 2, 300});
  const std::string file = MiniCbf(data, 3, "Content-MD5: PLeosxX24B0+dGO8xErkTg==\r\n");
  std::vector<tCbfSection> vec;
  ASSERT_EQ(Check(file, &vec), eCbfFramingGood);
  ASSERT_EQ(vec.size(), 1u);
  const tCbfSection& s = vec[0];
  EXPECT_TRUE(s.bHasData);
  EXPECT_TRUE(s.bBinaryEncoding);
  EXPECT_EQ(s.nDataStart, file.find(std::string("\x0c\x1a\x04\xd5", 4)) + 4);
  EXPECT_EQ(s.llSize, static_cast<long long>(data.size()));
  EXPECT_EQ(s.llElements, 3);
  EXPECT_EQ(s.llId, 1);
  EXPECT_EQ(s.sConversions, "x-CBF_BYTE_OFFSET");
  EXPECT_EQ(s.sElementType, "signed 32-bit integer");
  EXPECT_EQ(s.sByteOrder, "LITTLE_ENDIAN");
  EXPECT_EQ(s.sMd5, "PLeosxX24B0+dGO8xErkTg==");
  const std::string tail = file.substr(s.nDataStart + data.size());
  const std::vector<uint8_t> t = Bytes(tail);
  EXPECT_EQ(nCbfClosingBoundaryEnd(t.data(), t.size()),
            tail.find("--CIF-BINARY-FORMAT-SECTION----") + 31);
  // A text-only file has no sections and nothing to refuse.
  EXPECT_EQ(Check("###CBF: VERSION 1.5\r\ndata_t\r\n_array_data.header_contents\r\n;\r\n# x\r\n;\r\n"),
            eCbfFramingGood);
}

TEST(CbfFraming, EveryDamagedByteOfTheBoundaryLineIsRefused) {
  const std::string file = MiniCbf(HandEncoded({1, 2, 300}), 3);
  const size_t nLine = file.find("--CIF-BINARY-FORMAT-SECTION--");
  // The line, its line end, and the ";" line that opens the text field.
  for (size_t nPos = nLine - 3; nPos < nLine + 31; ++nPos) {
    for (char c : {'X', '\0', '\n', '-', ' '}) {
      if (file[nPos] == c) continue;
      std::string bad = file;
      bad[nPos] = c;
      EXPECT_NE(Check(bad), eCbfFramingGood) << "byte " << nPos - nLine << " as " << int(c);
    }
  }
}

TEST(CbfFraming, DamagedHeaderFieldsAreRefused) {
  const std::string data = HandEncoded({1, 2, 300});
  const std::string good = MiniCbf(data, 3);
  ASSERT_EQ(Check(good), eCbfFramingGood);
  const struct {
    const char* pcFrom;
    const char* pcTo;
    eCbfFraming eWant;
  } kCases[] = {
      // a line end inside a field ends the header before the marker
      {"X-Binary-Size: ", "X-Binary-Size:\r\n\r\n ", eCbfFramingDamaged},
      {"X-Binary-ID: 1\r\n", "X-Binary-ID: 1\r\n\r\n", eCbfFramingDamaged},
      {"\r\nX-Binary-ID", "\n\nX-Binary-ID", eCbfFramingDamaged},
      // a field without its name or colon
      {"X-Binary-ID: 1", "X-Binary-ID 1", eCbfFramingDamaged},
      {"X-Binary-ID: 1", ": 1", eCbfFramingDamaged},
      {"X-Binary-ID: 1", "X-Binary\x01ID: 1", eCbfFramingDamaged},
      {"Content-Type: ", " Content-Type: ", eCbfFramingDamaged},
      // counts and sizes that are not plain numbers
      {"X-Binary-Size: ", "X-Binary-Size: x", eCbfFramingDamaged},
      {"X-Binary-Size: ", "X-Binary-Size: -", eCbfFramingDamaged},
      {"X-Binary-Number-of-Elements: 3", "X-Binary-Number-of-Elements: 3x", eCbfFramingDamaged},
      {"Fastest-Dimension: 3", "Fastest-Dimension: 0x3", eCbfFramingDamaged},
      {"X-Binary-Size-Padding: 1", "X-Binary-Size-Padding: 1e3", eCbfFramingDamaged},
      {"X-Binary-ID: 1", "X-Binary-ID: 99999999999999999999", eCbfFramingDamaged},
      // no size, no encoding, an encoding that is not binary before the marker
      {"X-Binary-Size: ", "X-Binary-Sizf: ", eCbfFramingDamaged},
      {"Content-Transfer-Encoding: BINARY", "Content-Transfer-Encodinf: BINARY", eCbfFramingDamaged},
      {"Content-Transfer-Encoding: BINARY", "Content-Transfer-Encoding: BINARZ", eCbfFramingDamaged},
      // the marker damaged: binary text after the header
      {"\x0c\x1a\x04\xd5", "\x0c\x1a\x05\xd5", eCbfFramingDamaged},
      // a size beyond the file
      {"X-Binary-Size: ", "X-Binary-Size: 99999", eCbfFramingSizeDoesNotFit},
      // a field of its own kind, and letter case of the names, are fine
      {"X-Binary-ID: 1\r\n", "X-Binary-ID: 1\r\nX-Other: yes\r\n", eCbfFramingGood},
      {"X-Binary-Size: ", "x-binary-size: ", eCbfFramingGood},
  };
  for (const auto& c : kCases) {
    std::string bad = good;
    const size_t n = bad.find(c.pcFrom);
    ASSERT_NE(n, std::string::npos) << c.pcFrom;
    bad.replace(n, std::strlen(c.pcFrom), c.pcTo);
    EXPECT_EQ(Check(bad), c.eWant) << c.pcFrom << " -> " << c.pcTo;
  }
  // A marker in the text with no header before it, and a header cut by the
  // end of the bytes.
  EXPECT_EQ(Check("###CBF\r\ntext " + std::string("\x0c\x1a\x04\xd5", 4) + "abc"), eCbfFramingDamaged);
  EXPECT_EQ(Check(good.substr(0, good.find("X-Binary-ID") + 5)), eCbfFramingDamaged);
  // The closing boundary missing or damaged after the data.
  const std::string kTails[] = {std::string("\0\r\n;\r\n", 6),
                                std::string("\0\r\n--CIF-BINARY-FORMAT-SECTION-X--\r\n", 36),
                                std::string("\0\r\n--CIF-BINARY-FORMAT-SECTION--\r\n", 34)};
  for (const std::string& tail : kTails) {
    const std::vector<uint8_t> t = Bytes(tail);
    EXPECT_EQ(nCbfClosingBoundaryEnd(t.data(), t.size()), 0u) << tail.substr(1);
  }
}

}  // namespace
