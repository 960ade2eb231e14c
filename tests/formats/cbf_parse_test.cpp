// CBFlib's parse in the helper process: the values it reports are those
// of a parse in the calling process, for frames of every compression,
// element type and encoding CBFlib writes; a frame of several arrays reads
// its first with one warning; a parse that ends by a signal, passes a
// limit or floods its messages is refused or cut, with a message that says
// which; the parse sees the bytes the framing check judged, however the
// file grows.  A program that reads CBF frames (the host) pays nothing it
// can see for the helper: no page of its memory shared, no child, its
// privileges, its forks and its threads as they are; and when no helper
// can be had, the frames read in the process, with one warning.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <cbf.h>

#include "Cimage.h"
#include "Cimage_header.h"
#include "cbf_parse.h"
#include "cbf_test_helpers.h"
#include "cbfpomrix.h"
#include "pomrixsanitize.h"
#include "pomrixsys_helper.h"
#include "test_support.h"

using pomrix_test::Captured;
using pomrix_test::CbfReaderTest;
using pomrix_test::CbflibWriteElements;
using pomrix_test::kCbfReaderEnvNames;
using pomrix_test::ReadCbfHeader;
using pomrix_test::ProcessEnded;
using pomrix_test::ProcessEndsWithin;
using pomrix_test::ReadFile;
using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;
using pomrix_test::WaitStatusOfChild;
using pomrix_test::WriteFile;

namespace {

// Where the parse runs for one test; the default comes back afterwards.
class ScopedParseInHelper {
 public:
  explicit ScopedParseInHelper(bool b) : m_bBefore(bCbfParseInHelper()) { vSetCbfParseInHelper(b); }
  ~ScopedParseInHelper() { vSetCbfParseInHelper(m_bBefore); }

 private:
  bool m_bBefore;
};

struct Parsed {
  int nStatus = -1;
  tCbfValue tValue;
  size_t nArrays = 0;
  std::string sOut, sErr;
};

// The parse of the file's first llChecked bytes (all of them when -1).
Parsed Parse(const std::string& path, bool bInHelper, const tHelperLimits& rLimits = tCbfParseLimits(),
             long long llChecked = -1) {
  ScopedParseInHelper oWhere(bInHelper);
  Parsed p;
  const int nFd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (nFd < 0) return p;
  struct stat tFile;
  if (llChecked < 0 && fstat(nFd, &tFile) == 0) llChecked = static_cast<long long>(tFile.st_size);
  testing::internal::CaptureStderr();
  p.sOut = Captured([&] {
    p.nStatus = nCbflibValue(nFd, llChecked, {}, Cstring(path.c_str()), &p.tValue, &p.nArrays, rLimits);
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

// What the helper answers is what CBFlib reports in this process, every
// field of it, for frames of each compression and element type CBFlib
// writes, in binary and text encodings, with and without their digest, and
// for a frame of several arrays.
TEST_F(CbfParse, TheHelperAnswersWhatCbflibReportsInTheProcess) {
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
    const Parsed pHelper = Parse(path, true), pHere = Parse(path, false);
    ASSERT_EQ(pHere.nStatus, 0) << pHere.sOut;
    ASSERT_EQ(pHelper.nStatus, 0) << pHelper.sOut;
    ExpectSameValue(pHelper.tValue, pHere.tValue);
    EXPECT_EQ(pHelper.nArrays, 1u);
    EXPECT_EQ(pHere.nArrays, 1u);
    EXPECT_EQ(pHelper.tValue.tShape.nFast, 40u);
    EXPECT_EQ(pHelper.sOut, pHere.sOut);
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
  const Parsed pHelper = Parse(path, true), pHere = Parse(path, false);
  ASSERT_EQ(pHelper.nStatus, 0);
  ExpectSameValue(pHelper.tValue, pHere.tValue);
  EXPECT_EQ(pHelper.nArrays, 3u);
  EXPECT_EQ(pHere.nArrays, 3u);
  EXPECT_EQ(pHelper.tValue.tShape.nFast, 64u);
  EXPECT_EQ(pHelper.tValue.tShape.nMid, 48u);
  EXPECT_FALSE(pHelper.tValue.sDigest.empty());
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
// says which, and the next frame reads.  (Under the sanitizers the
// overflow is theirs to report, with its stack, and the message says so.)
TEST_F(CbfParse, AParseThatEndsBySignalOrPassesALimitIsRefused) {
  const std::string sFrame = m_dir.file("sound.cbf");
  ASSERT_TRUE(pomrix_test::CbflibWrite(sFrame, std::vector<int32_t>(600, 3), 30, 20));
  tHelperLimits t = tCbfParseLimits();

  t.llStackBytes = 1 << 20;
  const std::string sDeep = FrameWithText(m_dir, Nested(6000));
  const Parsed pStack = Parse(sDeep, true, t);
  EXPECT_EQ(pStack.nStatus, 1);
  if (kSanitized) {
    EXPECT_EQ(pStack.sOut, "ERROR in cbfpomrix: CBFlib's parse of file " + sDeep +
                               " was ended by a sanitizer's report (on standard error)!\n");
    EXPECT_NE(pStack.sErr.find("stack-overflow"), std::string::npos) << pStack.sErr;
  } else {
    EXPECT_EQ(pStack.sOut, "ERROR in cbfpomrix: CBFlib's parse of file " + sDeep +
                               " ended by signal 11 (Segmentation fault: a fault, or its stack passing 1 MiB)!\n");
  }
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

// A frame that grows after the framing check (a frame still being written)
// is parsed as it was checked: text appended after the checked bytes,
// which CBFlib would fail on and complain of, costs nothing and says
// nothing, in the helper and in the process.
TEST_F(CbfParse, AFrameThatGrowsAfterTheCheckIsParsedAsChecked) {
  const std::string path = m_dir.file("growing_0001.cbf");
  ASSERT_TRUE(pomrix_test::CbflibWrite(path, pomrix_test::MixedCounts(3), 60, 40));
  const Parsed pBefore = Parse(path, true);
  ASSERT_EQ(pBefore.nStatus, 0);
  const long long llChecked = static_cast<long long>(ReadFile(path).size());
  std::string sGrown = ReadFile(path) + "\r\n" + std::string(5000, '\x01') + "\r\ndata_grown\r\n";
  for (int i = 0; i < 2000; ++i) sGrown += "_grown.item_" + std::to_string(i) + " " + std::to_string(i) + "\r\n";
  sGrown += "loop_ 1\r\n";
  ASSERT_TRUE(WriteFile(path, sGrown));
  for (bool bInHelper : {true, false}) {
    SCOPED_TRACE(bInHelper ? "in the helper" : "in the process");
    const Parsed p = Parse(path, bInHelper, tCbfParseLimits(), llChecked);
    ASSERT_EQ(p.nStatus, 0) << p.sOut;
    ExpectSameValue(p.tValue, pBefore.tValue);
    EXPECT_EQ(p.sOut, "");
    EXPECT_EQ(p.sErr, "");
    // The whole file, as it has become, is another matter.
    const Parsed pWhole = Parse(path, bInHelper);
    EXPECT_NE(pWhole.nStatus, 0);
    EXPECT_NE(pWhole.sErr, "");
  }
}

namespace {

// A frame's pixels and messages as the image model reads it.
struct Read {
  int nStatus = -1;
  std::string sPixels;
  std::string sOut;
};

Read ReadImage(const std::string& path) {
  Read r;
  Cimage oImage;
  r.sOut = Captured([&] { r.nStatus = oImage.nRead(Cstring(path.c_str())); });
  if (r.nStatus == 0 && oImage.m_The_Data.pv != nullptr)
    r.sPixels.assign(static_cast<const char*>(oImage.m_The_Data.pv), static_cast<size_t>(oImage.m_nData_size));
  return r;
}

// Writes the frame of MixedCounts(uSeed) at path in dir, both open to
// every user (a host that drops its privileges reads it too), and reads it
// here into *prWant: the read succeeds.
void WriteFrameForAll(const TempDir& dir, const std::string& path, uint32_t uSeed, Read* prWant) {
  ASSERT_TRUE(pomrix_test::CbflibWrite(path, pomrix_test::MixedCounts(uSeed), 60, 40));
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  *prWant = ReadImage(path);
  ASSERT_EQ(prWant->nStatus, 0);
}

// The same read in a forked process whose standard output goes to a file:
// 0 when the read gives rWant's pixels.
int ReadsAs(const std::string& path, const Read& rWant) {
  Cimage oImage;
  if (oImage.nRead(Cstring(path.c_str())) != 0 || oImage.m_The_Data.pv == nullptr) return 10;
  std::fflush(stdout);
  const std::string s(static_cast<const char*>(oImage.m_The_Data.pv), static_cast<size_t>(oImage.m_nData_size));
  return s == rWant.sPixels ? 0 : 11;
}

// Runs fn in a forked process, its standard output in *psOut; expects 0.
void ExpectInForkedHost(const TempDir& dir, const std::function<int()>& fn, std::string* psOut = nullptr) {
  const std::string sLog = dir.file("child.log");
  const int nStatus = WaitStatusOfChild([&]() {
    alarm(100);  // a stuck child ends
    const int nLog = open(sLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (nLog < 0 || dup2(nLog, 1) != 1) return 90;
    close(nLog);
    return fn();
  });
  const std::string sOut = ReadFile(sLog);
  if (psOut) *psOut = sOut;
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << "wait status " << nStatus << "\n" << sOut;
}

// The kB of a field ("Shared_Dirty", ...) of the mapping at pv in
// /proc/self/smaps; -1 when it is not found.
long SmapsField(const void* pv, const std::string& sField) {
  const std::string s = ReadFile("/proc/self/smaps");
  char acStart[32];
  std::snprintf(acStart, sizeof acStart, "%lx-", reinterpret_cast<unsigned long>(pv));
  size_t n = 0;
  while (n < s.size()) {
    if (s.compare(n, std::strlen(acStart), acStart) == 0) break;
    n = s.find('\n', n);
    if (n == std::string::npos) return -1;
    ++n;
  }
  const size_t nField = s.find("\n" + sField + ":", n);
  return nField == std::string::npos ? -1 : std::atol(s.c_str() + nField + sField.size() + 2);
}

int g_nChildSignals = 0;
void CountChildSignal(int) { ++g_nChildSignals; }

const char* const kWarning = "WARNING in cbfpomrix: CBFlib parses CBF files in this process, without its time and memory limits: ";

size_t Count(const std::string& s, const std::string& sPart) {
  size_t n = 0;
  for (size_t at = s.find(sPart); at != std::string::npos; at = s.find(sPart, at + 1)) ++n;
  return n;
}

// Drops this process to the unprivileged user (as root only).
bool DropToNobody() {
  return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

}  // namespace

// A host holding memory pays nothing for a read: no process shares its
// pages (it writes them again without copies), it has no child (its wait
// loop ends at once), its SIGCHLD handler never runs.
TEST_F(CbfParse, AHostPaysNothingForTheHelper) {
  const std::string path = m_dir.file("host_0001.cbf");
  ASSERT_TRUE(pomrix_test::CbflibWrite(path, pomrix_test::MixedCounts(5), 60, 40));
  const Read rWant = ReadImage(path);
  ASSERT_EQ(rWant.nStatus, 0) << rWant.sOut;
  ExpectInForkedHost(m_dir, [&]() {
    // (Between two pages of no access, so that its mapping is its own.)
    const size_t nHeld = size_t(64) << 20, nPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* pvRegion = mmap(nullptr, nHeld + 2 * nPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pvRegion == MAP_FAILED) return 1;
    char* pcHeld = static_cast<char*>(pvRegion) + nPage;
    if (mprotect(pcHeld, nHeld, PROT_READ | PROT_WRITE) != 0) return 1;
    std::memset(pcHeld, 'h', nHeld);
    pomrix_test::SetSigchld(CountChildSignal, 0);
    if (ReadsAs(path, rWant) != 0 || ReadsAs(path, rWant) != 0) return 2;
    if (lCbfParseHelperPid() <= 1) return 3;
    if (SmapsField(pcHeld, "Shared_Dirty") != 0 || SmapsField(pcHeld, "Private_Dirty") != 65536) return 4;
    std::memset(pcHeld, 'H', nHeld);
    if (g_nChildSignals != 0) return 5;
    while (wait(nullptr) > 0) {
    }
    if (errno != ECHILD) return 6;
    return 0;
  });
}

// A host that forks a process of its own without exec: the forked process
// reads with a helper of its own, and the host's helper ends with the host
// while the forked process lives on.
TEST_F(CbfParse, AForkWithoutExecKeepsNoHelperAlive) {
  const std::string path = m_dir.file("fork_0001.cbf");
  ASSERT_TRUE(pomrix_test::CbflibWrite(path, pomrix_test::MixedCounts(6), 60, 40));
  const Read rWant = ReadImage(path);
  ASSERT_EQ(rWant.nStatus, 0);
  int anPid[2], anHold[2];
  ASSERT_EQ(pipe(anPid), 0);
  ASSERT_EQ(pipe(anHold), 0);
  ExpectInForkedHost(m_dir, [&]() {
    close(anPid[0]);
    close(anHold[1]);
    if (ReadsAs(path, rWant) != 0) return 1;
    const long lHost = lCbfParseHelperPid();
    const pid_t nForked = fork();
    if (nForked == 0) {
      // The forked process: its own helper, then it waits for the test.
      int n = ReadsAs(path, rWant);
      if (n == 0 && (lCbfParseHelperPid() == lHost || lCbfParseHelperPid() <= 1)) n = 12;
      char c;
      if (read(anHold[0], &c, 1) < 0) n = 13;
      _exit(n);
    }
    if (nForked < 0 || ReadsAs(path, rWant) != 0 || lCbfParseHelperPid() != lHost) return 2;
    if (write(anPid[1], &lHost, sizeof lHost) != sizeof lHost) return 3;
    return 0;  // the host ends, the forked process lives on
  });
  close(anPid[1]);
  close(anHold[0]);
  long lHost = -1;
  ASSERT_EQ(read(anPid[0], &lHost, sizeof lHost), static_cast<ssize_t>(sizeof lHost));
  close(anPid[0]);
  EXPECT_TRUE(ProcessEndsWithin(lHost, 60000));
  close(anHold[1]);  // the forked process ends (it is init's to reap)
}

// A host that drops its privileges after a read as root: the next frame is
// parsed by a new helper under the new user, and the root one ends.
TEST_F(CbfParse, ADropOfPrivilegesGetsAHelperUnderTheNewUser) {
  if (geteuid() != 0) GTEST_SKIP() << "the tests do not run as root";
  const std::string path = m_dir.file("drop_0001.cbf");
  Read rWant;
  ASSERT_NO_FATAL_FAILURE(WriteFrameForAll(m_dir, path, 7, &rWant));
  std::string sOut;
  ExpectInForkedHost(m_dir, [&]() {
    if (ReadsAs(path, rWant) != 0) return 1;
    const long lRoot = lCbfParseHelperPid();
    if (!DropToNobody()) return 2;
    if (ReadsAs(path, rWant) != 0) return 3;
    const long lNobody = lCbfParseHelperPid();
    if (lNobody == lRoot || lNobody <= 1) return 4;
    const std::string sStatus = ReadFile("/proc/" + std::to_string(lNobody) + "/status");
    if (sStatus.find("\nUid:\t65534\t65534\t65534\t65534\n") == std::string::npos) return 5;
    if (!ProcessEndsWithin(lRoot, 60000)) return 6;
    return 0;
  }, &sOut);
  EXPECT_EQ(sOut.find(kWarning), std::string::npos) << sOut;
}

// In a user namespace of an unprivileged user (`unshare -U -r`), where the
// helper of root's installation and its folders show as the overflow
// user, frames are parsed in the helper, without a warning.
TEST_F(CbfParse, InAUserNamespaceFramesAreParsedInTheHelper) {
  if (!pomrix_test::UserNamespacesHere()) GTEST_SKIP() << "this system makes no user namespace for the tests";
  const std::string path = m_dir.file("namespace_0001.cbf");
  Read rWant;
  ASSERT_NO_FATAL_FAILURE(WriteFrameForAll(m_dir, path, 8, &rWant));
  std::string sOut;
  ExpectInForkedHost(m_dir, [&]() {
    if (!pomrix_test::EnterUserNamespace()) return 1;
    for (int i = 0; i < 2; ++i)
      if (ReadsAs(path, rWant) != 0) return 2 + i;
    return lCbfParseHelperPid() > 1 ? 0 : 4;
  }, &sOut);
  EXPECT_EQ(sOut.find(kWarning), std::string::npos) << sOut;
  EXPECT_EQ(sOut, rWant.sOut + rWant.sOut);
}

// A helper whose start is slowed past its deadline (a busy machine): that
// frame is parsed in the process, with the one warning, and the next one
// in a helper started for it.
TEST_F(CbfParse, AfterASlowStartTheNextFrameIsParsedInTheHelper) {
  const std::string path = m_dir.file("slow_0001.cbf");
  ASSERT_TRUE(pomrix_test::CbflibWrite(path, pomrix_test::MixedCounts(10), 60, 40));
  const Read rWant = ReadImage(path);
  ASSERT_EQ(rWant.nStatus, 0);
  TempDir oDir;
  const std::string sMark = oDir.file("stall"), sWrapper = oDir.file("pomrix_cbfparse");
  ASSERT_TRUE(WriteFile(sMark, ""));
  ASSERT_TRUE(WriteFile(sWrapper, "#!/bin/sh\n[ -e " + sMark + " ] && rm " + sMark + " && exec sleep 600\nexec " +
                                      POMRIX_BINARY_DIR + "/libexec/pomrix/pomrix_cbfparse \"$@\"\n"));
  ASSERT_EQ(chmod(sWrapper.c_str(), 0755), 0);
  std::string sOut;
  ExpectInForkedHost(m_dir, [&]() {
    if (setenv(kHelperDirVariable, oDir.path().c_str(), 1) != 0) return 1;
    if (ReadsAs(path, rWant) != 0 || lCbfParseHelperPid() != -1) return 2;
    for (int i = 0; i < 2; ++i)
      if (ReadsAs(path, rWant) != 0 || lCbfParseHelperPid() <= 1) return 3 + i;
    return 0;
  }, &sOut);
  const std::string sLine = std::string(kWarning) + "the helper program " + sWrapper + " did not start within 5 s!\n";
  EXPECT_EQ(Count(sOut, kWarning), 1u) << sOut;
  ASSERT_NE(sOut.find(sLine), std::string::npos) << sOut;
  sOut.erase(sOut.find(sLine), sLine.size());
  EXPECT_EQ(sOut, rWant.sOut + rWant.sOut + rWant.sOut);
}

// A helper killed between frames is replaced: the next frame reads as the
// first did.  Two threads that read in turn share the helper.
TEST_F(CbfParse, AKilledHelperIsReplacedAndThreadsReadInTurn) {
  const std::string path = m_dir.file("killed_0001.cbf");
  ASSERT_TRUE(pomrix_test::CbflibWrite(path, pomrix_test::MixedCounts(8), 60, 40));
  const Read rFirst = ReadImage(path);
  ASSERT_EQ(rFirst.nStatus, 0);
  const long lPid = lCbfParseHelperPid();
  ASSERT_GT(lPid, 1);
  ASSERT_EQ(kill(static_cast<pid_t>(lPid), SIGKILL), 0);
  ASSERT_TRUE(ProcessEndsWithin(lPid, 60000));
  const Read rAfter = ReadImage(path);
  EXPECT_EQ(rAfter.nStatus, 0);
  EXPECT_EQ(rAfter.sOut, rFirst.sOut);
  EXPECT_EQ(rAfter.sPixels, rFirst.sPixels);
  const long lNew = lCbfParseHelperPid();
  EXPECT_NE(lNew, lPid);
  for (int i = 0; i < 2; ++i) {
    Read r;
    std::thread oThread([&]() { r = ReadImage(path); });
    oThread.join();
    EXPECT_EQ(r.nStatus, 0);
    EXPECT_EQ(r.sPixels, rFirst.sPixels);
  }
  EXPECT_EQ(lCbfParseHelperPid(), lNew);
}

// No helper, no refusal: with the helper program missing, under a process
// limit, or with descriptors short, frames read in the process, as they
// read with the helper, and one warning in the run says why.
TEST_F(CbfParse, WithoutAHelperFramesReadInTheProcessWithOneWarning) {
  const std::string path = m_dir.file("alone_0001.cbf");
  Read rWant;
  ASSERT_NO_FATAL_FAILURE(WriteFrameForAll(m_dir, path, 9, &rWant));
  TempDir oEmpty;
  struct Case {
    const char* pcName;
    std::function<bool()> fnSetUp;
    std::string sWhy;
  };
  const std::vector<Case> vecCases = {
      {"program missing",
       [&]() { return setenv(kHelperDirVariable, oEmpty.path().c_str(), 1) == 0; },
       "no program pomrix_cbfparse in " + oEmpty.path()},
      {"process limit",
       []() {
         const struct rlimit t = {1, 1};
         return (geteuid() != 0 || DropToNobody()) && setrlimit(RLIMIT_NPROC, &t) == 0;
       },
       "(Resource temporarily unavailable)"},
      {"descriptors short",
       []() {
         struct rlimit t;
         getrlimit(RLIMIT_NOFILE, &t);
         t.rlim_cur = 256;
         if (setrlimit(RLIMIT_NOFILE, &t) != 0) return false;
         int nLast = -1, nBefore = -1;
         for (int n; (n = open("/dev/null", O_RDONLY)) >= 0;) {
           nBefore = nLast;
           nLast = n;
         }
         return nBefore >= 0 && close(nLast) == 0 && close(nBefore) == 0;
       },
       "(Too many open files)"},
  };
  for (const Case& c : vecCases) {
    SCOPED_TRACE(c.pcName);
    std::string sOut;
    ExpectInForkedHost(m_dir, [&]() {
      if (!c.fnSetUp()) return 1;
      for (int i = 0; i < 3; ++i)
        if (ReadsAs(path, rWant) != 0) return 2 + i;
      return lCbfParseHelperPid() == -1 ? 0 : 5;
    }, &sOut);
    EXPECT_EQ(Count(sOut, kWarning), 1u) << sOut;
    const size_t nAt = sOut.find(kWarning);
    ASSERT_NE(nAt, std::string::npos);
    const std::string sLine = sOut.substr(nAt, sOut.find('\n', nAt) + 1 - nAt);
    EXPECT_NE(sLine.find(c.sWhy + "!\n"), std::string::npos) << sLine;
    // Without the warning, the three reads say what a read with the helper says.
    std::string sRest = sOut;
    sRest.erase(nAt, sLine.size());
    EXPECT_EQ(sRest, rWant.sOut + rWant.sOut + rWant.sOut);
  }
}

namespace {

// A CBF frame as three inputs: plain, compressed by compress (.Z, read
// through zcat) and compressed by compress under a .gz name (read through
// gunzip, which takes the older format the decoder in the process leaves
// to it).
struct Inputs {
  std::string sPlain, sZ, sGz;
};

Inputs WriteInputs(const TempDir& dir, const std::string& sName, uint32_t uSeed) {
  Inputs t;
  t.sPlain = dir.file(sName + ".cbf");
  EXPECT_TRUE(pomrix_test::CbflibWrite(t.sPlain, pomrix_test::MixedCounts(uSeed), 60, 40));
  t.sZ = t.sPlain + ".Z";
  t.sGz = t.sPlain + ".gz";
  EXPECT_EQ(pomrix_test::RunProgram({"sh", "-c", "compress -c \"$0\" > \"$1\" && cp \"$1\" \"$2\"", t.sPlain, t.sZ, t.sGz}),
            0);
  return t;
}

// All three read as the plain frame reads in the test's own process.
int ReadAll(const Inputs& t, const Read& rWant) {
  for (const std::string& s : {t.sPlain, t.sZ, t.sGz, t.sPlain, t.sZ, t.sGz}) {
    const int n = ReadsAs(s, rWant);
    if (n != 0) return n;
  }
  return 0;
}

std::atomic<int> g_nReaped{0};
std::atomic<int> g_nHandlerCalls{0};
// The usual SIGCHLD handler of a program that reaps its children.
void ReapAll(int) {
  const int nErrno = errno;
  ++g_nHandlerCalls;
  while (waitpid(-1, nullptr, WNOHANG) > 0) ++g_nReaped;
  errno = nErrno;
}

// After the reads: no handler call, nothing reaped, and a wait loop that
// ends at once.
int NothingSeen() {
  if (g_nHandlerCalls != 0 || g_nReaped != 0) return 60;
  errno = 0;
  while (wait(nullptr) > 0) return 61;
  return errno == ECHILD ? 0 : 62;
}

}  // namespace

// The host shapes of programs that link the library, each in a host of
// its own that reads a CBF frame (which starts the helper), the frame
// through zcat and the frame through gunzip, twice each: a reaping SIGCHLD
// handler in the reading thread or in another thread, a child subreaper,
// process 1 of a PID namespace, and SIGCHLD ignored (also with
// SA_NOCLDWAIT).  Every read gives the frame's pixels, and the host sees
// no child of the library's.
TEST_F(CbfParse, EveryHostShapeReadsAndSeesNoChildOfTheLibrarys) {
  const Inputs t = WriteInputs(m_dir, "shapes_0001", 11);
  const Read rWant = ReadImage(t.sPlain);
  ASSERT_EQ(rWant.nStatus, 0) << rWant.sOut;
  struct Case {
    const char* pcWhat;
    std::function<int()> fnHost;
  };
  const std::vector<Case> vecCases = {
      {"reaping handler in the reading thread",
       [&]() {
         pomrix_test::SetSigchld(ReapAll, SA_RESTART);
         const int n = ReadAll(t, rWant);
         return n != 0 ? n : NothingSeen();
       }},
      {"reaping handler in another thread",
       [&]() {
         pomrix_test::SetSigchld(ReapAll, SA_RESTART);
         const int n = pomrix_test::WithSigchldInAnotherThread([&]() { return ReadAll(t, rWant); });
         return n != 0 ? n : NothingSeen();
       }},
      {"child subreaper",
       [&]() {
         if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 70;
         const int n = ReadAll(t, rWant);
         return n != 0 ? n : NothingSeen();
       }},
      {"SIGCHLD ignored",
       [&]() {
         pomrix_test::SetSigchld(SIG_IGN, 0);
         return ReadAll(t, rWant);
       }},
      {"SA_NOCLDWAIT",
       [&]() {
         pomrix_test::SetSigchld(SIG_DFL, SA_NOCLDWAIT);
         return ReadAll(t, rWant);
       }},
  };
  for (const Case& c : vecCases) {
    SCOPED_TRACE(c.pcWhat);
    std::string sOut;
    ExpectInForkedHost(m_dir, c.fnHost, &sOut);
    EXPECT_EQ(sOut.find(kWarning), std::string::npos) << sOut;
  }
  // Process 1 of a PID namespace, where one can be made (where none can,
  // the case is left out: the spawn tests skip it then).
  std::string sOut;
  ExpectInForkedHost(m_dir, [&]() {
    if (unshare(CLONE_NEWPID) != 0) return 0;
    const pid_t nOne = fork();
    if (nOne == 0) {
      if (getpid() != 1) _exit(80);
      pomrix_test::SetSigchld(ReapAll, SA_RESTART);
      const int n = ReadAll(t, rWant);
      std::fflush(stdout);
      _exit(n != 0 ? n : NothingSeen());
    }
    int nStatus = 0;
    if (nOne < 0 || waitpid(nOne, &nStatus, 0) != nOne) return 81;
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 82;
  }, &sOut);
  EXPECT_EQ(sOut.find(kWarning), std::string::npos) << sOut;
}

// A host whose standard descriptors are closed (as many daemons close
// them) reads every sound frame: nothing of the library's lands on 0, 1
// or 2, where CBFlib's and the program's messages would go into it.
TEST_F(CbfParse, AHostWithoutStandardDescriptorsReadsEveryFrame) {
  const Inputs t = WriteInputs(m_dir, "closed_0001", 12);
  const Read rWant = ReadImage(t.sPlain);
  ASSERT_EQ(rWant.nStatus, 0);
  // CBFlib complains of the text after the frame on its standard error.
  const std::string sNoisy = FrameWithText(m_dir, "# \x01\x02\r\n");
  const Read rNoisy = ReadImage(sNoisy);
  ASSERT_EQ(rNoisy.nStatus, 0);
  ExpectInForkedHost(m_dir, [&]() {
    close(0);
    close(1);
    close(2);
    for (int i = 0; i < 20; ++i) {
      if (ReadsAs(sNoisy, rNoisy) != 0) return 1;
      if (ReadAll(t, rWant) != 0) return 2;
      if (fcntl(0, F_GETFD) >= 0 || fcntl(1, F_GETFD) >= 0 || fcntl(2, F_GETFD) >= 0) return 3;
    }
    return lCbfParseHelperPid() > 1 ? 0 : 4;
  });
}

namespace {

// The running helpers of this process's (their parent, the keeper, is a
// child of this process: the caller is a child subreaper, whose helpers
// keep their keepers), and the helper numbered lAlso when it runs, with
// the CPU time (clock ticks) each has spent.
std::vector<std::pair<long, long>> HelpersOfThisProcess(long lAlso = -1) {
  std::vector<std::pair<long, long>> vec;
  DIR* pDir = opendir("/proc");
  if (pDir == nullptr) return vec;
  const auto Stat = [](const std::string& sPid, std::string* psName, long* plParent, long* plTicks) {
    const std::string s = ReadFile("/proc/" + sPid + "/stat");
    const size_t nOpen = s.find('('), nClose = s.rfind(')');
    if (nOpen == std::string::npos || nClose == std::string::npos) return false;
    *psName = s.substr(nOpen + 1, nClose - nOpen - 1);
    char cState = 0;
    long lUser = 0, lSystem = 0;
    if (std::sscanf(s.c_str() + nClose + 1, " %c %ld %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &cState, plParent,
                    &lUser, &lSystem) != 4 ||
        cState == 'Z' || cState == 'X')
      return false;
    *plTicks = lUser + lSystem;
    return true;
  };
  while (const dirent* p = readdir(pDir)) {
    if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    std::string sName, sKeeperName;
    long lParent = 0, lTicks = 0, lGrandParent = 0, lKeeperTicks = 0;
    if (!Stat(p->d_name, &sName, &lParent, &lTicks) || sName != "pomrix_cbfparse") continue;
    if (std::atol(p->d_name) == lAlso) {
      vec.push_back({lAlso, lTicks});
      continue;
    }
    if (!Stat(std::to_string(lParent), &sKeeperName, &lGrandParent, &lKeeperTicks)) continue;
    if (lGrandParent == getpid()) vec.push_back({std::atol(p->d_name), lTicks});
  }
  closedir(pDir);
  return vec;
}

}  // namespace

// A helper killed from outside during a parse (as the OOM killer or an
// administrator kill it) gets the frame once more in a new helper; when
// that one is killed too, the message says so.
TEST_F(CbfParse, AHelperKilledDuringAParseGetsItOnceMore) {
  // A loop of many rows, long enough that its parse takes CBFlib a tenth
  // of a second of CPU time or more, however CBFlib is built (the
  // sanitizers slow it, an uninstrumented build under them does not): the
  // rows are doubled until a watched parse shows its helper past that.  The
  // killer below stops a helper half way through the CPU time seen.
  const long lTicks = sysconf(_SC_CLK_TCK);
  tHelperLimits tLimits = tCbfParseLimits();
  tLimits.nCpuSeconds = 100 * kSlowdown;
  // A child subreaper: its helpers keep their keepers, by which they are
  // found (a helper of another host is left without its keeper).
  struct ScopedSubreaper {
    ScopedSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~ScopedSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } oSubreaper;
  std::string sLong;
  Parsed pWhole;
  long lMostTicks = 0;
  for (int nRows = 1000000 / kSlowdown; nRows <= 16000000 / kSlowdown; nRows *= 2) {
    std::string sRows = "loop_\r\n_l.a\r\n";
    for (int i = 0; i < nRows; ++i) sRows += std::to_string(i) + "\r\n";
    sLong = FrameWithText(m_dir, sRows);
    std::atomic<bool> bDone{false};
    // A helper this process started before it became a subreaper (an
    // earlier test's, in a run of the whole file) has no keeper that
    // tells it: it is found by its number.
    const long lEarlier = lCbfParseHelperPid();
    std::thread oWatcher([&]() {
      while (!bDone) {
        for (const auto& oHelper : HelpersOfThisProcess(lEarlier)) lMostTicks = std::max(lMostTicks, oHelper.second);
        usleep(2000);
      }
    });
    pWhole = Parse(sLong, true, tLimits);
    bDone = true;
    oWatcher.join();
    ASSERT_EQ(pWhole.nStatus, 0) << pWhole.sOut;
    if (lMostTicks >= lTicks / 10 && lMostTicks >= 6) break;
  }
  ASSERT_GE(lMostTicks, 6) << "no parse of the rows took its helper a tenth of a second of CPU time";
  const long lKillAt = lMostTicks / 2;
  for (int nKills : {1, 2}) {
    SCOPED_TRACE(nKills);
    std::string sOut;
    ExpectInForkedHost(m_dir, [&]() {
      prctl(PR_SET_CHILD_SUBREAPER, 1);
      // The killer: each helper of this process that has spent half the
      // CPU time the whole parse took, which only a parse of the long text
      // takes (a helper's start takes a few milliseconds).
      std::atomic<bool> bDone{false};
      std::atomic<int> nKilled{0};
      std::thread oKiller([&]() {
        std::vector<long> vecKilled;
        while (!bDone && nKilled < nKills) {
          for (const auto& oHelper : HelpersOfThisProcess())
            if (oHelper.second >= lKillAt &&
                std::find(vecKilled.begin(), vecKilled.end(), oHelper.first) == vecKilled.end() &&
                kill(static_cast<pid_t>(oHelper.first), SIGKILL) == 0) {
              vecKilled.push_back(oHelper.first);
              ++nKilled;
            }
          usleep(2000);
        }
      });
      const Parsed p = Parse(sLong, true, tLimits);
      bDone = true;
      oKiller.join();
      if (nKilled != nKills) return 1;
      if (nKills == 1) return p.nStatus == 0 && p.sOut == pWhole.sOut && p.tValue.lStart == pWhole.tValue.lStart ? 0 : 2;
      if (p.nStatus != 1) return 3;
      std::printf("%s", p.sOut.c_str());
      return 0;
    }, &sOut);
    if (nKills == 2) {
      EXPECT_EQ(sOut, "ERROR in cbfpomrix: CBFlib's parse of file " + sLong +
                          " was stopped: its helper process was killed from outside, twice!\n");
    }
  }
}

namespace {

bool CopyFile(const std::string& sFrom, const std::string& sTo, mode_t uMode) {
  return pomrix_test::RunProgram({"cp", sFrom, sTo}) == 0 && chmod(sTo.c_str(), uMode) == 0;
}

}  // namespace

#ifdef POMRIX2JPEG_PATH
// An installed converter (a copy outside the build tree) never runs what
// lies in the build tree's helper folder: it looks beside its own
// installation and in the configured one.  A helper in its own
// installation runs, unless that folder may be written by others.
TEST_F(CbfParse, AnInstalledProgramUsesItsOwnHelperOnly) {
  const std::string path = m_dir.file("installed_0001.cbf");
  ASSERT_TRUE(pomrix_test::CbflibWrite(path, pomrix_test::MixedCounts(13), 60, 40));
  ScopedEnv oNone(kHelperDirVariable, nullptr);
  const std::string sBin = m_dir.file("bin"), sLibexec = m_dir.file("libexec");
  ASSERT_EQ(mkdir(sBin.c_str(), 0755), 0);
  ASSERT_TRUE(CopyFile(POMRIX2JPEG_PATH, sBin + "/pomrix2jpeg", 0755));
  const std::vector<std::string> asArgv = {sBin + "/pomrix2jpeg", "-d", m_dir.path(), path};
  std::string sOut;
  ASSERT_EQ(pomrix_test::RunProgram(asArgv, &sOut), 0) << sOut;
  const std::string sOwn = sBin + "/../libexec/pomrix";
  EXPECT_NE(sOut.find(kWarning + std::string("no program pomrix_cbfparse in ") + sOwn + ", "), std::string::npos)
      << sOut;
  EXPECT_EQ(sOut.find(POMRIX_BINARY_DIR), std::string::npos) << sOut;

  ASSERT_EQ(mkdir(sLibexec.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((sLibexec + "/pomrix").c_str(), 0755), 0);
  ASSERT_TRUE(CopyFile(std::string(POMRIX_BINARY_DIR) + "/libexec/pomrix/pomrix_cbfparse",
                       sLibexec + "/pomrix/pomrix_cbfparse", 0755));
  ASSERT_EQ(pomrix_test::RunProgram(asArgv, &sOut), 0) << sOut;
  EXPECT_EQ(sOut.find(kWarning), std::string::npos) << sOut;

  ASSERT_EQ(chmod(sLibexec.c_str(), 0777), 0);
  ASSERT_EQ(pomrix_test::RunProgram(asArgv, &sOut), 0) << sOut;
  EXPECT_NE(sOut.find(kWarning + std::string("the folder ") + sLibexec + " of the helper program " + sLibexec +
                      "/pomrix/pomrix_cbfparse is writable by group or others, and is not used!"),
            std::string::npos)
      << sOut;
}

// A setuid-root copy of the converter, run by an ordinary user who names
// a folder of helpers: the folder is not looked in (the environment is the
// user's), and the frame reads all the same.  The same copy without its
// setuid bit takes the folder.
TEST_F(CbfParse, ASetuidProgramTakesNoHelperFolderFromItsCaller) {
  if (geteuid() != 0) GTEST_SKIP() << "the tests do not run as root";
  struct statvfs tFs;
  if (statvfs(m_dir.path().c_str(), &tFs) != 0 || (tFs.f_flag & ST_NOSUID) != 0)
    GTEST_SKIP() << "no setuid program can run from " << m_dir.path();
  ASSERT_EQ(chmod(m_dir.path().c_str(), 0755), 0);
  const std::string path = m_dir.file("setuid_0001.cbf");
  ASSERT_TRUE(pomrix_test::CbflibWrite(path, pomrix_test::MixedCounts(14), 60, 40));
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  const std::string sBin = m_dir.file("bin"), sPlanted = m_dir.file("planted"), sMarks = m_dir.file("marks"),
                    sOutDir = m_dir.file("out");
  for (const std::string& s : {sBin, sPlanted}) ASSERT_EQ(mkdir(s.c_str(), 0755), 0);
  for (const std::string& s : {sMarks, sOutDir}) {
    ASSERT_EQ(mkdir(s.c_str(), 0777), 0);
    ASSERT_EQ(chmod(s.c_str(), 0777), 0);
  }
  ASSERT_TRUE(WriteFile(sPlanted + "/pomrix_cbfparse", "#!/bin/sh\nid -u > " + sMarks + "/ran\nexit 1\n"));
  ASSERT_EQ(chmod((sPlanted + "/pomrix_cbfparse").c_str(), 0755), 0);
  ASSERT_TRUE(CopyFile(POMRIX2JPEG_PATH, sBin + "/pomrix2jpeg", 04755));
  const std::string sLog = m_dir.file("run.log");
  const auto Run = [&]() {
    pomrix_test::StartedProgram oRun({sBin + "/pomrix2jpeg", "-d", sOutDir, path}, sLog, [&]() {
      setenv(kHelperDirVariable, sPlanted.c_str(), 1);
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    });
    return oRun.Wait();
  };
  int nStatus = Run();
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus << "\n" << ReadFile(sLog);
  EXPECT_FALSE(pomrix_test::FileExists(sMarks + "/ran")) << ReadFile(sMarks + "/ran");
  EXPECT_EQ(ReadFile(sLog).find(sPlanted), std::string::npos) << ReadFile(sLog);
  EXPECT_TRUE(pomrix_test::FileExists(sOutDir + "/setuid_0001.jpg"));

  ASSERT_EQ(chmod((sBin + "/pomrix2jpeg").c_str(), 0755), 0);
  ASSERT_EQ(unlink((sOutDir + "/setuid_0001.jpg").c_str()), 0);
  nStatus = Run();
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus << "\n" << ReadFile(sLog);
  EXPECT_EQ(ReadFile(sMarks + "/ran"), "65534\n");
  EXPECT_NE(ReadFile(sLog).find("the helper program " + sPlanted + "/pomrix_cbfparse did not start"),
            std::string::npos)
      << ReadFile(sLog);
}

// A setuid-root copy of the converter, run by an ordinary user who put a
// zcat and a gunzip of their own first on PATH: the frames they would
// unpack are unpacked by the system's programs (the user's never run) and
// read.  The same copy without its setuid bit runs the user's, as PATH
// tells.
TEST_F(CbfParse, ASetuidProgramRunsNoProgramFromItsCallersPath) {
  if (geteuid() != 0) GTEST_SKIP() << "the tests do not run as root";
  struct statvfs tFs;
  if (statvfs(m_dir.path().c_str(), &tFs) != 0 || (tFs.f_flag & ST_NOSUID) != 0)
    GTEST_SKIP() << "no setuid program can run from " << m_dir.path();
  ASSERT_EQ(chmod(m_dir.path().c_str(), 0755), 0);
  const Inputs t = WriteInputs(m_dir, "setuid_path_0001", 15);
  const std::string sGz = m_dir.file("setuid_path_0002.cbf.gz");  // a JPEG name of its own
  ASSERT_EQ(rename(t.sGz.c_str(), sGz.c_str()), 0);
  for (const std::string& s : {t.sZ, sGz}) ASSERT_EQ(chmod(s.c_str(), 0644), 0);
  const std::string sBin = m_dir.file("bin"), sPlanted = m_dir.file("planted"), sMarks = m_dir.file("marks"),
                    sOutDir = m_dir.file("out"), sLog = m_dir.file("run.log");
  for (const std::string& s : {sBin, sPlanted}) ASSERT_EQ(mkdir(s.c_str(), 0755), 0);
  for (const std::string& s : {sMarks, sOutDir}) {
    ASSERT_EQ(mkdir(s.c_str(), 0777), 0);
    ASSERT_EQ(chmod(s.c_str(), 0777), 0);
  }
  for (const char* pcName : {"zcat", "gunzip"}) {
    const std::string sPlant = sPlanted + "/" + pcName;
    ASSERT_TRUE(WriteFile(sPlant, "#!/bin/sh\nid -u >> " + sMarks + "/" + pcName + "\nexit 1\n"));
    ASSERT_EQ(chmod(sPlant.c_str(), 0755), 0);
  }
  ASSERT_TRUE(CopyFile(POMRIX2JPEG_PATH, sBin + "/pomrix2jpeg", 04755));
  const auto Run = [&]() {
    pomrix_test::StartedProgram oRun({sBin + "/pomrix2jpeg", "-d", sOutDir, t.sZ, sGz}, sLog, [&]() {
      const char* pcPath = getenv("PATH");
      setenv("PATH", (sPlanted + ":" + (pcPath != nullptr ? pcPath : "/bin:/usr/bin")).c_str(), 1);
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    });
    return oRun.Wait();
  };
  const int nStatus = Run();
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus << "\n" << ReadFile(sLog);
  EXPECT_TRUE(pomrix_test::Listing(sMarks).empty()) << ReadFile(sLog);
  EXPECT_EQ(pomrix_test::Listing(sOutDir).size(), 2u) << ReadFile(sLog);

  ASSERT_EQ(chmod((sBin + "/pomrix2jpeg").c_str(), 0755), 0);
  Run();
  EXPECT_EQ(ReadFile(sMarks + "/zcat"), "65534\n");
  EXPECT_EQ(ReadFile(sMarks + "/gunzip"), "65534\n");
}
#endif
