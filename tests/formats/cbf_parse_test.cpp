// CBFlib's parse in a child process: the values it reports are those of a
// parse in the calling process, for frames of every compression, element
// type and encoding CBFlib writes; a frame of several arrays reads its
// first with one warning; a parse that ends by a signal, passes a limit or
// floods its messages is refused or cut, with a message that says which.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <cbf.h>

#include "Cimage.h"
#include "Cimage_header.h"
#include "cbf_parse.h"
#include "cbf_test_helpers.h"
#include "cbfpomrix.h"
#include "test_support.h"

using pomrix_test::Captured;
using pomrix_test::CbfReaderTest;
using pomrix_test::CbflibWriteElements;
using pomrix_test::kCbfReaderEnvNames;
using pomrix_test::ReadCbfHeader;
using pomrix_test::ReadFile;
using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;
using pomrix_test::WriteFile;

namespace {

// Where the parse runs for one test; the default comes back afterwards.
class ScopedParseInChild {
 public:
  explicit ScopedParseInChild(bool b) : m_bBefore(bCbfParseInChild()) { vSetCbfParseInChild(b); }
  ~ScopedParseInChild() { vSetCbfParseInChild(m_bBefore); }

 private:
  bool m_bBefore;
};

struct Parsed {
  int nStatus = -1;
  tCbfValue tValue;
  size_t nArrays = 0;
  std::string sOut, sErr;
};

Parsed Parse(const std::string& path, bool bInChild, const tChildLimits& rLimits = tCbfParseLimits()) {
  ScopedParseInChild oWhere(bInChild);
  Parsed p;
  const int nFd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (nFd < 0) return p;
  testing::internal::CaptureStderr();
  p.sOut = Captured([&] {
    p.nStatus = nCbflibValue(nFd, {}, Cstring(path.c_str()), &p.tValue, &p.nArrays, rLimits);
  });
  p.sErr = testing::internal::GetCapturedStderr();
  close(nFd);
  return p;
}

void ExpectSameValue(const tCbfValue& a, const tCbfValue& b) {
  EXPECT_EQ(a.bBinary, b.bBinary);
  EXPECT_EQ(a.bEncoded, b.bEncoded);
  EXPECT_EQ(a.lStart, b.lStart);
  EXPECT_EQ(a.nSize, b.nSize);
  EXPECT_EQ(a.sDigest, b.sDigest);
  EXPECT_EQ(a.nElBits, b.nElBits);
  EXPECT_EQ(a.bSigned, b.bSigned);
  EXPECT_EQ(a.bReal, b.bReal);
  EXPECT_EQ(a.bBigEndian, b.bBigEndian);
  EXPECT_EQ(a.nElements, b.nElements);
  EXPECT_EQ(a.tShape.nFast, b.tShape.nFast);
  EXPECT_EQ(a.tShape.nMid, b.tShape.nMid);
  EXPECT_EQ(a.tShape.nSlow, b.tShape.nSlow);
  EXPECT_EQ(a.uiCompression, b.uiCompression);
}

// A frame of CBFlib's writer holding one array per entry of vecDims (fast,
// middle) in the rows of "_array_data.data", array i of values i + 1000 r.
bool WriteArrays(const std::string& path, const std::vector<std::pair<size_t, size_t>>& vecDims) {
  cbf_handle h = nullptr;
  if (cbf_make_handle(&h) != 0) return false;
  bool bOk = cbf_new_datablock(h, "image_1") == 0 && cbf_new_category(h, "array_data") == 0 &&
             cbf_new_column(h, "header_contents") == 0 &&
             cbf_set_value(h, "\n# Detector: PILATUS 6M, S/N 60-0100\n# Wavelength 0.97950 A\n") == 0 &&
             cbf_new_column(h, "data") == 0;
  for (size_t r = 0; bOk && r < vecDims.size(); ++r) {
    std::vector<int32_t> vec(vecDims[r].first * vecDims[r].second);
    for (size_t i = 0; i < vec.size(); ++i) vec[i] = static_cast<int32_t>(i % 500 + 1000 * r);
    if (r > 0) bOk = cbf_new_row(h) == 0 && cbf_find_column(h, "data") == 0;
    bOk = bOk && cbf_set_integerarray_wdims_fs(h, CBF_BYTE_OFFSET, static_cast<int>(r + 1), vec.data(),
                                               sizeof(int32_t), 1, vec.size(), "little_endian",
                                               vecDims[r].first, vecDims[r].second, 0,
                                               r + 1 == vecDims.size() ? 4096 : 0) == 0;
  }
  FILE* pFile = bOk ? std::fopen(path.c_str(), "wb+") : nullptr;
  bOk = pFile != nullptr && cbf_write_widefile(h, pFile, 1, CBF, MSG_DIGEST | MIME_HEADERS, 0) == 0;
  cbf_free_handle(h);
  return bOk;
}

// A small frame with text after its binary section.
std::string FrameWithText(const TempDir& dir, const std::string& sText) {
  const std::string path = dir.file("text.cbf");
  std::vector<int32_t> vec(64 * 48, 5);
  EXPECT_TRUE(pomrix_test::CbflibWrite(path, vec, 64, 48));
  EXPECT_TRUE(WriteFile(path, ReadFile(path) + sText));
  return path;
}

// Each of n data blocks in a save frame left open in the block before it:
// CBFlib's tree as deep as 2 n.
std::string Nested(long n) {
  std::string s;
  for (long i = 0; i < n; ++i)
    s += "save_s" + std::to_string(i) + "\r\n_s.i " + std::to_string(i) + "\r\ndata_b" +
         std::to_string(i) + "\r\n";
  return s;
}

class CbfParse : public CbfReaderTest {};

}  // namespace

// What the child answers is what CBFlib reports in this process, every
// field of it, for frames of each compression and element type CBFlib
// writes, in binary and text encodings, with and without their digest, and
// for a frame of several arrays.
TEST_F(CbfParse, TheChildAnswersWhatCbflibReportsInTheProcess) {
  std::vector<int64_t> vecValues(40 * 30);
  for (size_t i = 0; i < vecValues.size(); ++i) vecValues[i] = static_cast<int64_t>((i * 7919) % 200);
  struct Case {
    std::string sName;
    size_t nElSize;
    bool bSigned;
    unsigned int uiCompression;
    int nCifOrCbf;
    int nEncoding;
  };
  std::vector<Case> vecCases;
  const unsigned int auiCompressions[] = {CBF_NONE, CBF_CANONICAL, CBF_PACKED, CBF_PACKED_V2,
                                          CBF_BYTE_OFFSET, CBF_NIBBLE_OFFSET};
  for (unsigned int ui : auiCompressions)
    for (size_t nElSize : {1, 2, 4, 8})
      for (bool bSigned : {true, false})
        vecCases.push_back({"compression " + std::to_string(ui) + ", " + std::to_string(nElSize) +
                                " bytes" + (bSigned ? " signed" : " unsigned"),
                            nElSize, bSigned, ui, CBF, 0});
  for (int nEncoding : {ENC_BASE64, ENC_QP, ENC_BASE10, ENC_BASE16, ENC_BASE8, ENC_BASE32K})
    vecCases.push_back({"text encoding " + std::to_string(nEncoding), 4, true, CBF_BYTE_OFFSET, CIF,
                        nEncoding});
  for (const Case& c : vecCases) {
    SCOPED_TRACE(c.sName);
    const std::string path = m_dir.file("frame.cbf");
    if (!CbflibWriteElements(path, vecValues, c.nElSize, c.bSigned, 40, 30, c.uiCompression,
                             c.nCifOrCbf, c.nEncoding)) {
      // (CBFlib's writer does not write 64-bit canonical arrays.)
      EXPECT_TRUE(c.nElSize == 8 && c.uiCompression == CBF_CANONICAL);
      continue;
    }
    const Parsed pChild = Parse(path, true), pHere = Parse(path, false);
    ASSERT_EQ(pHere.nStatus, 0) << pHere.sOut;
    ASSERT_EQ(pChild.nStatus, 0) << pChild.sOut;
    ExpectSameValue(pChild.tValue, pHere.tValue);
    EXPECT_EQ(pChild.nArrays, 1u);
    EXPECT_EQ(pHere.nArrays, 1u);
    EXPECT_EQ(pChild.tValue.tShape.nFast, 40u);
    EXPECT_EQ(pChild.sOut, pHere.sOut);
  }
  // Without a digest, and of several arrays.
  const std::string path = m_dir.file("frame.cbf");
  ASSERT_TRUE(pomrix_test::CbflibWrite(path, std::vector<int32_t>(600, 3), 30, 20));
  // (CBFlib's writer writes the digest whatever it is told: the line goes.)
  std::string sFile = ReadFile(path);
  const size_t nMd5 = sFile.find("Content-MD5:");
  ASSERT_NE(nMd5, std::string::npos);
  ASSERT_TRUE(WriteFile(path, sFile.erase(nMd5, sFile.find('\n', nMd5) + 1 - nMd5)));
  const Parsed pNoDigest = Parse(path, true);
  ASSERT_EQ(pNoDigest.nStatus, 0);
  EXPECT_TRUE(pNoDigest.tValue.sDigest.empty());
  ExpectSameValue(pNoDigest.tValue, Parse(path, false).tValue);
  ASSERT_TRUE(WriteArrays(path, {{64, 48}, {32, 16}, {20, 10}}));
  const Parsed pChild = Parse(path, true), pHere = Parse(path, false);
  ASSERT_EQ(pChild.nStatus, 0);
  ExpectSameValue(pChild.tValue, pHere.tValue);
  EXPECT_EQ(pChild.nArrays, 3u);
  EXPECT_EQ(pHere.nArrays, 3u);
  EXPECT_EQ(pChild.tValue.tShape.nFast, 64u);
  EXPECT_EQ(pChild.tValue.tShape.nMid, 48u);
  EXPECT_FALSE(pChild.tValue.sDigest.empty());
  // A failing CBFlib call is reported as in the process.
  ASSERT_TRUE(WriteFile(path, "###CBF: VERSION 1.5\r\ndata_x\r\n_other.item 1\r\n"));
  const Parsed pNoTag = Parse(path, true), pNoTagHere = Parse(path, false);
  EXPECT_NE(pNoTag.nStatus, 0);
  EXPECT_EQ(pNoTag.nStatus, pNoTagHere.nStatus);
  EXPECT_EQ(pNoTag.sOut, "ERROR in cbf_find_tag\n");
  EXPECT_EQ(pNoTag.sOut, pNoTagHere.sOut);
}

// Multi-panel detectors write an array for each panel: the frame reads the
// first at its own dimensions (the header's, from its MIME header), with
// one warning that counts them.  A header whose size is that of another
// array than the first is refused as before.
TEST_F(CbfParse, AFrameOfSeveralArraysReadsTheFirstWithOneWarning) {
  const std::string path = m_dir.file("panels_0001.cbf");
  for (const auto& vecDims : std::vector<std::vector<std::pair<size_t, size_t>>>{
           {{64, 48}, {32, 16}, {20, 10}}, {{10, 8}, {64, 48}}, {{64, 48}, {64, 48}}}) {
    SCOPED_TRACE(vecDims.size());
    ASSERT_TRUE(WriteArrays(path, vecDims));
    Cimage oImage;
    int nStat = -1;
    const std::string sOut = Captured([&] { nStat = oImage.nRead(Cstring(path.c_str())); });
    ASSERT_EQ(nStat, 0) << sOut;
    const int nFast = static_cast<int>(vecDims[0].first), nMid = static_cast<int>(vecDims[0].second);
    EXPECT_EQ(oImage.m_nDim[0], nFast);
    EXPECT_EQ(oImage.m_nDim[1], nMid);
    for (int y = 0; y < nMid; ++y)
      for (int x = 0; x < nFast; ++x)
        ASSERT_EQ((oImage.*oImage.prfGetPixel)(x, y), static_cast<float>((y * nFast + x) % 500))
            << x << " " << y;
    const std::string sWarning = "WARNING in cbfpomrix: file " + path + " holds " +
                                 std::to_string(vecDims.size()) +
                                 " arrays in _array_data.data; only the first (" +
                                 std::to_string(nFast) + " x " + std::to_string(nMid) +
                                 ") is shown!\n";
    const size_t nAt = sOut.find(sWarning);
    EXPECT_NE(nAt, std::string::npos) << sOut;
    EXPECT_EQ(sOut.find("arrays in _array_data.data", nAt + sWarning.size()), std::string::npos)
        << sOut;
  }
  // A frame of one array says nothing of arrays.
  ASSERT_TRUE(WriteArrays(path, {{64, 48}}));
  Cimage oOne;
  const std::string sOne = Captured([&] { ASSERT_EQ(oOne.nRead(Cstring(path.c_str())), 0); });
  EXPECT_EQ(sOne.find("arrays in _array_data.data"), std::string::npos) << sOne;

  // The header given the second array's size: that is no match for the first.
  ASSERT_TRUE(WriteArrays(path, {{64, 48}, {32, 16}}));
  Cimage_header oHeader;
  Captured([&] { ASSERT_EQ(ReadCbfHeader(path, Cstring(path.c_str()), &oHeader), 0); });
  oHeader.nReplaceValue(Cstring("SIZE1"), 32);
  oHeader.nReplaceValue(Cstring("SIZE2"), 16);
  std::vector<int32_t> vec(32 * 16, 0x5a5a5a5a);
  int nStat = 0;
  const std::string sOut = Captured([&] { nStat = nReadCBFData(Cstring(path.c_str()), vec.data(), &oHeader); });
  EXPECT_NE(nStat, 0);
  EXPECT_NE(sOut.find("ERROR in cbfpomrix: image dimensions do NOT match!\n"), std::string::npos) << sOut;
  for (int32_t v : vec) ASSERT_EQ(v, 0x5a5a5a5a);
}

// Text that the framing check refuses, given to the parse itself under low
// limits: CBFlib's recursive release of a deep tree passes the stack, its
// parse of a long one the CPU time; each is refused with a message that
// says which, and the next frame reads.
TEST_F(CbfParse, AParseThatEndsBySignalOrPassesALimitIsRefused) {
  const std::string sFrame = m_dir.file("sound.cbf");
  ASSERT_TRUE(pomrix_test::CbflibWrite(sFrame, std::vector<int32_t>(600, 3), 30, 20));
  tChildLimits t = tCbfParseLimits();

  t.llStackBytes = 1 << 20;
  const std::string sDeep = FrameWithText(m_dir, Nested(6000));
  const Parsed pStack = Parse(sDeep, true, t);
  EXPECT_EQ(pStack.nStatus, 1);
  EXPECT_EQ(pStack.sOut, "ERROR in cbfpomrix: CBFlib's parse of file " + sDeep +
                             " ended by signal 11 (Segmentation fault: a fault, or its stack passing 1 MiB)!\n");
  EXPECT_EQ(Parse(sFrame, true, t).nStatus, 0);

  t = tCbfParseLimits();
  t.nCpuSeconds = 1;
  const std::string sLong = FrameWithText(m_dir, Nested(30000));
  const Parsed pCpu = Parse(sLong, true, t);
  EXPECT_EQ(pCpu.nStatus, 1);
  EXPECT_EQ(pCpu.sOut, "ERROR in cbfpomrix: CBFlib's parse of file " + sLong +
                           " passed its limit of 1 s of CPU time!\n");
  EXPECT_EQ(Parse(sFrame, true, t).nStatus, 0);

}

// CBFlib's message for each of 300,000 invalid bytes: the first 100 lines
// of what it writes pass, then one line that counts the rest; the frame
// reads.
TEST_F(CbfParse, CbflibsMessagesAreCutAfterAHundredLines) {
  const std::string path = FrameWithText(m_dir, "# " + std::string(300000, '\x01') + "\r\n");
  // In the process, CBFlib writes them all.
  const Parsed pHere = Parse(path, false);
  ASSERT_EQ(pHere.nStatus, 0);
  size_t nAll = 0, nFirst = 0;
  for (char c : pHere.sErr) nAll += c == '\n';
  EXPECT_GE(nAll, 300000u);
  for (int i = 0; i < 100; ++i) nFirst = pHere.sErr.find('\n', nFirst) + 1;
  const Parsed p = Parse(path, true);
  ASSERT_EQ(p.nStatus, 0);
  ASSERT_EQ(p.sErr.substr(0, nFirst), pHere.sErr.substr(0, nFirst));
  EXPECT_EQ(p.sErr.substr(nFirst), "... " + std::to_string(nAll - 100) + " more lines (" +
                                       std::to_string(pHere.sErr.size() - nFirst) +
                                       " bytes) of messages from CBFlib's parse of " + path +
                                       " not shown\n");
}
