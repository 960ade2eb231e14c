// The digest of CBF sections: known digests, whole and in pieces, and the
// digest of a file range read by the worker.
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

#include "cbf_byteoffset.h"
#include "cbf_framing.h"
#include "cbf_md5.h"
#include "cbf_test_helpers.h"
#include "test_support.h"

using pomrix_test::TempDir;
using pomrix_test::WriteFile;

namespace {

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

}  // namespace
