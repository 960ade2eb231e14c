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
using pomrix_test::CbflibWrite;
using pomrix_test::FixturePath;
using pomrix_test::ReadFile;
using pomrix_test::TempDir;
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
  const std::vector<uint8_t> bytes = Bytes(sFile);
  if (eCbfCheckFraming(bytes.data(), bytes.size(), &vec) != eCbfFramingGood || vec.empty() ||
      !vec.back().bHasData)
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
    ASSERT_TRUE(CbflibWrite(lib, values, values.size(), 1));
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
  const std::vector<uint8_t> bytes = Bytes(file);
  return eCbfCheckFraming(bytes.empty() ? nullptr : bytes.data(), bytes.size(), pvec ? pvec : &vec);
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
  EXPECT_EQ(s.nBoundary, file.find("--CIF-BINARY-FORMAT-SECTION--"));
  EXPECT_EQ(s.nDataStart, file.find(std::string("\x0c\x1a\x04\xd5", 4)) + 4);
  EXPECT_EQ(s.llSize, static_cast<long long>(data.size()));
  EXPECT_EQ(s.llElements, 3);
  EXPECT_EQ(s.llId, 1);
  EXPECT_EQ(s.sConversions, "x-CBF_BYTE_OFFSET");
  EXPECT_EQ(s.sElementType, "signed 32-bit integer");
  EXPECT_EQ(s.sByteOrder, "LITTLE_ENDIAN");
  EXPECT_EQ(s.sMd5, "PLeosxX24B0+dGO8xErkTg==");
  // A text-only file has no sections and nothing to refuse.
  EXPECT_EQ(Check("###CBF: VERSION 1.5\r\ndata_t\r\n_array_data.header_contents\r\n;\r\n# x\r\n;\r\n"),
            eCbfFramingGood);
}

// CBFlib's own decode of a file's bytes (written to a file of dir).
pomrix_test::CbflibDecode CbflibOn(const TempDir& dir, const std::string& file) {
  const std::string path = dir.file("framing.cbf");
  EXPECT_TRUE(WriteFile(path, file));
  return pomrix_test::CbflibDecodeOf(path);
}

// The text parts of a one-section file (before the start marker and after
// the data) with their CR LF line ends replaced.
std::string WithLineEnds(const std::string& file, size_t nData, const std::string& sEnd) {
  const size_t nMarker = file.find(std::string("\x0c\x1a\x04\xd5", 4));
  auto fnReplace = [&](std::string t) {
    for (size_t n = t.find("\r\n"); n != std::string::npos; n = t.find("\r\n", n + sEnd.size()))
      t.replace(n, 2, sEnd);
    return t;
  };
  return fnReplace(file.substr(0, nMarker)) + file.substr(nMarker, 4 + nData) +
         fnReplace(file.substr(nMarker + 4 + nData));
}

// Every damaged byte of the boundary line, of the ";" line that opens its
// text field and of their line ends: refused, or a layout CBFlib parses
// too, and reads rightly where the section is still a byte-offset one.
TEST(CbfFraming, DamagedBoundaryLinesAreRefusedUnlessCbflibReadsThem) {
  TempDir dir;
  const std::vector<int32_t> values = {1, 2, 300};
  const std::string file = MiniCbf(HandEncoded(values), 3);
  const size_t nLine = file.find("--CIF-BINARY-FORMAT-SECTION--");
  long nRefused = 0;
  for (size_t nPos = nLine - 3; nPos < nLine + 31; ++nPos) {
    for (char c : {'X', '\0', '\n', '-', ' '}) {
      if (file[nPos] == c) continue;
      std::string bad = file;
      bad[nPos] = c;
      SCOPED_TRACE("byte " + std::to_string(static_cast<long>(nPos - nLine)) + " as " +
                   std::to_string(int(c)));
      std::vector<tCbfSection> vec;
      const eCbfFraming e = Check(bad, &vec);
      // The ";" and the boundary itself: no section CBFlib would see.
      if (nPos == nLine - 3 || (nPos >= nLine && nPos < nLine + 29)) {
        EXPECT_NE(e, eCbfFramingGood);
      }
      // Text after the ";" on its line, or an empty line after it: the
      // field's first line, before the boundary line.
      if (nPos == nLine - 2) {
        EXPECT_EQ(e, eCbfFramingGood);
      }
      if (e != eCbfFramingGood) {
        ++nRefused;
        continue;
      }
      const pomrix_test::CbflibDecode lib = CbflibOn(dir, bad);
      EXPECT_EQ(lib.nStatus, 0);
      ASSERT_EQ(vec.size(), 1u);
      // (A CR alone ending the boundary line, then a field of another name
      // where "Content-Type" stood: a section that declares no compression.)
      if (vec[0].sConversions == "x-CBF_BYTE_OFFSET") {
        EXPECT_EQ(lib.values, values);
        EXPECT_EQ(lib.nRead, values.size());
      }
    }
  }
  EXPECT_GT(nRefused, 29 * 4);
}

TEST(CbfFraming, DamagedHeaderFieldsAreRefused) {
  const std::string data = HandEncoded({1, 2, 300});
  const std::string good = MiniCbf(data, 3);
  ASSERT_EQ(Check(good), eCbfFramingGood);
  const struct {
    const char* pcFrom;
    std::string sTo;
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
      {"X-Binary-ID: 1", "X-Binary-ID: 1\x04", eCbfFramingDamaged},
      // a start marker in a continuation line
      {"     conversions", "     \x0c\x1a\x04\xd5 conversions", eCbfFramingDamaged},
      {"Content-Type: ", " Content-Type: ", eCbfFramingDamaged},
      // counts and sizes that are not plain numbers
      {"X-Binary-Size: ", "X-Binary-Size: x", eCbfFramingDamaged},
      {"X-Binary-Size: ", "X-Binary-Size: -", eCbfFramingDamaged},
      {"X-Binary-Size: ", "X-Binary-Size: + ", eCbfFramingDamaged},
      {"X-Binary-Size: ", "X-Binary-Size: ++", eCbfFramingDamaged},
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
      // no empty line before the marker: LF CR is one line end
      {"Padding: 1\r\n\r\n", "Padding: 1\n\r", eCbfFramingDamaged},
      // a line that starts with the boundary text but is not the boundary
      {"--CIF-BINARY-FORMAT-SECTION--\r\n", "--CIF-BINARY-FORMAT-SECTION-- \r\n", eCbfFramingDamaged},
      {"--CIF-BINARY-FORMAT-SECTION--\r\n", "--CIF-BINARY-FORMAT-SECTION----\r\n", eCbfFramingDamaged},
      // a header line that runs on for more than 64 KiB
      {"X-Binary-ID: 1\r\n", "X-Binary-ID: 1\r\nX-Other: " + std::string(70000, 'a') + "\r\n",
       eCbfFramingDamaged},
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
    bad.replace(n, std::strlen(c.pcFrom), c.sTo);
    EXPECT_EQ(Check(bad), c.eWant) << c.pcFrom << " -> " << c.sTo.substr(0, 60);
  }
  // A marker in the text with no header before it, and a header cut by the
  // end of the bytes.
  EXPECT_EQ(Check("###CBF\r\ntext " + std::string("\x0c\x1a\x04\xd5", 4) + "abc"), eCbfFramingDamaged);
  EXPECT_EQ(Check(good.substr(0, good.find("X-Binary-ID") + 5)), eCbfFramingDamaged);
  // After the data CBFlib skips to the first "----": no closing boundary,
  // a damaged one without it, or an opening one.
  const size_t nEnd = good.find(std::string("\x0c\x1a\x04\xd5", 4)) + 4 + data.size();
  const std::string kTails[] = {std::string("\0\r\n;\r\n", 6),
                                std::string("\0\r\n--CIF-BINARY-FORMAT-SECTION-X--\r\n;\r\n", 40),
                                std::string("\0\r\n--CIF-BINARY-FORMAT-SECTION--\r\n;\r\n", 37)};
  for (const std::string& tail : kTails)
    EXPECT_EQ(Check(good.substr(0, nEnd) + tail), eCbfFramingDamaged) << tail.substr(1);
}

// Binary data that CBFlib's parser would take as text: a section whose text
// field, boundary and first header lines are lost (its remaining header
// lines and data stand in the CIF text), and a start marker in a text
// field that no boundary line opens.  CBFlib fails on each; with a data
// block name in front of the header lines its parser also leaks what it
// has read.
TEST(CbfFraming, BinaryDataInTheTextIsRefused) {
  TempDir dir;
  const std::string good = MiniCbf(HandEncoded({1, 2, 300}), 3);
  const size_t nHeader = good.find("X-Binary-Element-Byte-Order");
  const std::string kFiles[] = {
      good.substr(0, good.find("_array_data.data")) + good.substr(nHeader),
      "###CBF: VERSION 1.5\r\ndata_" + good.substr(nHeader + std::strlen("X-Binary-Eleme")),
      // the boundary line damaged: header and data inside the text field
      std::string(good).replace(good.find("--CIF-BINARY-FORMAT-SECTION--"), 2, "- "),
      "###CBF: VERSION 1.5\r\ndata_t\r\n_x.y\r\n;\r\nabc" + std::string("\x0c\x1a\x04\xd5", 4) +
          "\r\n;\r\n",
  };
  for (const std::string& file : kFiles) {
    SCOPED_TRACE(file.substr(0, 60));
    EXPECT_EQ(Check(file), eCbfFramingDamaged);
  }
  // The same marker bytes in the padding after a section's data are skipped,
  // as CBFlib skips them.
  std::string padded = good;
  padded.insert(good.find("\r\n--CIF-BINARY-FORMAT-SECTION----"),
                std::string(70000, '\0') + std::string("\x0c\x1a\x04\xd5", 4));
  EXPECT_EQ(Check(padded), eCbfFramingGood);
  EXPECT_EQ(CbflibOn(dir, padded).nStatus, 0);
}

// Layouts other than the writer's that CBFlib reads rightly: each is
// accepted, its section found where it is, and CBFlib reads the values.
TEST(CbfFraming, LayoutsCbflibReadsAreAccepted) {
  TempDir dir;
  const std::vector<int32_t> values = {1, 2, 300, -5, 70000, 0};
  const std::string data = HandEncoded(values);
  const std::string good = MiniCbf(data, values.size());
  const std::string sSize = "X-Binary-Size: " + std::to_string(data.size());
  const std::string sTextHeader =
      "_array_data.header_contents\r\n;\r\n# Detector: a comment --CIF-BINARY-FORMAT-SECTION-- in "
      "it\r\n#--CIF-BINARY-FORMAT-SECTION--\r\n;\r\n# --CIF-BINARY-FORMAT-SECTION--\r\n"
      "_array_data.data";
  const struct {
    const char* pcName;
    std::string sFrom, sTo;
  } kCases[] = {
      {"a blank after the \";\"", ";\r\n--CIF", "; \r\n--CIF"},
      {"blanks and text after the \";\"", ";\r\n--CIF", "; \t x\r\n--CIF"},
      {"an empty line before the boundary", ";\r\n--CIF", ";\r\n\r\n--CIF"},
      {"text lines before the boundary", ";\r\n--CIF", ";\r\nsome text\r\n\r\n--CIF"},
      {"a header ended by blanks", "Padding: 1\r\n\r\n", "Padding: 1\r\n   \r\n"},
      {"a header ended by a blank and a tab", "Padding: 1\r\n\r\n", "Padding: 1\r\n \t\r\n"},
      {"\"_\" and \".\" in field names", "X-Binary-ID: 1\r\n", "X_Binary.ID: 1\r\nX_Other.f: yes\r\n"},
      {"a size with a plus sign", sSize, "X-Binary-Size: +" + std::to_string(data.size())},
      {"counts with plus signs", "Elements: 6", "Elements: +6"},
      {"the boundary text in comments", "_array_data.data", sTextHeader},
      {"CR LF and LF CR ending header lines", "X-Binary-ID: 1\r\n", "X-Binary-ID: 1\n\r"},
      {"CR, LF and LF CR ending the header", "Padding: 1\r\n\r\n", "Padding: 1\r\n\n\r"},
      {"CR alone ending the header", "Padding: 1\r\n\r\n", "Padding: 1\r\n\r"},
      {"the closing boundary right after the data", std::string("\0\r\n--CIF", 8), "--CIF"},
      {"text after the closing boundary", "SECTION----\r\n;", "SECTION----\r\nmore text\r\n;"},
      {"boundaries and a marker after the closing boundary", "SECTION----\r\n;",
       "SECTION----\r\n--CIF-BINARY-FORMAT-SECTION----\r\n--CIF-BINARY-FORMAT-SECTION--\r\n\x0c\x1a\x04"
       "\xd5\r\n;"},
      {"a damaged closing boundary", "SECTION----", "SECTIOX----"},
      {"dashes before the closing boundary", std::string("\0\r\n--CIF", 8),
       std::string("\0\r\n;\r\n----\r\n--CIF", 14)},
      {"a control character in a continuation line", "BYTE_OFFSET\"\r\n", "BYTE_OFFSET\" \x04\r\n"},
  };
  std::vector<std::pair<std::string, std::string>> vecFiles;
  for (const auto& c : kCases) {
    std::string file = good;
    const size_t n = file.find(c.sFrom);
    ASSERT_NE(n, std::string::npos) << c.pcName;
    file.replace(n, c.sFrom.size(), c.sTo);
    vecFiles.emplace_back(c.pcName, file);
  }
  for (const char* pcEnd : {"\r", "\n", "\n\r"})
    vecFiles.emplace_back(std::string("line ends ") + (pcEnd[0] == '\r' ? "CR" : pcEnd[1] ? "LF CR" : "LF"),
                          WithLineEnds(good, data.size(), pcEnd));
  for (const auto& f : vecFiles) {
    SCOPED_TRACE(f.first);
    const std::string& file = f.second;
    std::vector<tCbfSection> vec;
    ASSERT_EQ(Check(file, &vec), eCbfFramingGood);
    const pomrix_test::CbflibDecode lib = CbflibOn(dir, file);
    EXPECT_EQ(lib.nStatus, 0);
    EXPECT_EQ(lib.values, values);
    ASSERT_EQ(vec.size(), 1u);
    EXPECT_EQ(vec[0].nDataStart, file.find(std::string("\x0c\x1a\x04\xd5", 4)) + 4);
    EXPECT_EQ(vec[0].llSize, static_cast<long long>(data.size()));
    EXPECT_EQ(vec[0].llElements, static_cast<long long>(values.size()));
  }
}

// Sections are found however far apart they lie: a second section behind a
// long text field, its header at and across every place of a 64 KiB piece,
// and padding longer than a piece.
TEST(CbfFraming, EverySectionOfTheFileIsFollowed) {
  TempDir dir;
  const std::vector<int32_t> values = {4, 5, 6, 1000};
  const std::string data = HandEncoded(values);
  const std::string first = MiniCbf(data, values.size());
  const std::string second =
      first.substr(first.find("_array_data.data")).replace(0, 16, "_array_data_2.data");
  for (size_t nText : {size_t{0}, size_t{60000}, size_t{64900}, size_t{65300}, size_t{65536},
                       size_t{70000}, size_t{200000}}) {
    for (size_t nPadding : {size_t{0}, size_t{70000}}) {
      SCOPED_TRACE(std::to_string(nText) + " bytes of text, padding " + std::to_string(nPadding));
      std::string file = first;
      file.insert(file.find("\r\n--CIF-BINARY-FORMAT-SECTION----"), std::string(nPadding, '\0'));
      std::string text = "_note.text\r\n;\r\n";
      while (text.size() < nText) text += "# a line of text between the sections\r\n";
      file += text + ";\r\n" + second;
      std::vector<tCbfSection> vec;
      ASSERT_EQ(Check(file, &vec), eCbfFramingGood);
      ASSERT_EQ(vec.size(), 2u);
      EXPECT_EQ(vec[1].nBoundary, file.rfind("--CIF-BINARY-FORMAT-SECTION--\r\n"));
      EXPECT_EQ(vec[1].nDataStart, file.rfind(std::string("\x0c\x1a\x04\xd5", 4)) + 4);
      const pomrix_test::CbflibDecode lib = CbflibOn(dir, file);
      EXPECT_EQ(lib.nStatus, 0);
      EXPECT_EQ(lib.values, values);
      // The second section's header damaged, however far from the first.
      std::string bad = file;
      bad.replace(bad.rfind("X-Binary-ID: 1"), 14, "X-Binary-ID 1");
      EXPECT_EQ(Check(bad), eCbfFramingDamaged);
      // ... or its size beyond the file.
      bad = file;
      bad.replace(bad.rfind("X-Binary-Size: "), 15, "X-Binary-Size: 99999999");
      EXPECT_EQ(Check(bad), eCbfFramingSizeDoesNotFit);
    }
  }
}

}  // namespace
