// Builders of Bruker/Siemens frames for the frame reader tests: header
// records, header blocks, little-endian tables, and reading a frame file
// through the block layer the way the image model does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Cimage_header.h"
#include "bs.h"
#include "dskio.h"
#include "test_support.h"

namespace bs_test {

typedef std::vector<std::pair<std::string, std::string> > Records;

// One 80-character record: name blank-padded to 7, ":", value padded to 72.
inline std::string Record(const std::string& sName, const std::string& sValue) {
  std::string s = sName.substr(0, 7);
  s.resize(7, ' ');
  s += ':';
  s += sValue.substr(0, 72);
  s.resize(80, ' ');
  return s;
}

// The header blocks: "HDRBLKS" first (after a leading "FORMAT" record, as
// frames begin), then the records, then blanks up to
// nBlocks x 512 bytes (at least the records' length).  A count of 0 takes
// as many blocks as the records need.
inline std::string Header(const Records& vec, int nBlocks = 0, bool bWriteHdrblks = true) {
  if (nBlocks <= 0) nBlocks = static_cast<int>(((vec.size() + 1) * 80 + 511) / 512);
  std::string s;
  size_t i = 0;
  if (!vec.empty() && vec[0].first == "FORMAT") s += Record(vec[i].first, vec[i].second), ++i;
  if (bWriteHdrblks) s += Record("HDRBLKS", std::to_string(nBlocks));
  for (; i < vec.size(); ++i) s += Record(vec[i].first, vec[i].second);
  size_t nSize = static_cast<size_t>(nBlocks > 0 ? nBlocks : 1) * 512;
  if (s.size() < nSize) s.resize(nSize, ' ');
  return s;
}

// Little-endian tables, made up to a multiple of 16 bytes when asked.
inline std::string Table16(const std::vector<uint32_t>& v, bool bPad = true) {
  std::string s;
  for (uint32_t u : v) {
    s += static_cast<char>(u & 0xFF);
    s += static_cast<char>((u >> 8) & 0xFF);
  }
  if (bPad) s.resize((s.size() + 15) / 16 * 16, '\0');
  return s;
}
inline std::string Table32(const std::vector<uint32_t>& v, bool bPad = true) {
  std::string s;
  for (uint32_t u : v)
    for (int b = 0; b < 4; ++b) s += static_cast<char>((u >> (8 * b)) & 0xFF);
  if (bPad) s.resize((s.size() + 15) / 16 * 16, '\0');
  return s;
}
inline std::string Bytes8(const std::vector<unsigned>& v) {
  std::string s;
  for (unsigned u : v) s += static_cast<char>(u & 0xFF);
  return s;
}

// One 16-character old-style overflow record: value in 9, offset in 7.
inline std::string OldOverflow(long long llValue, long long llOffset) {
  char ac[32];
  std::snprintf(ac, sizeof(ac), "%9lld%7lld", llValue, llOffset);
  return std::string(ac, 16);
}

// Result of reading one frame.
struct FrameRead {
  int nHeaderStat = 99;
  int nDataStat = 99;
  std::vector<unsigned short> vecWords;
  std::string sOut;  // standard output of both readers
};

// Writes the bytes as a file, opens it on unit 3, reads the first block and
// hands it to the header reader, then (when bData) the pixels to the pixel
// reader, into a buffer of SIZE1 x SIZE2 words filled with 0xABCD.
inline FrameRead ReadFrame(const std::string& sPath, const std::string& sBytes,
                           Cimage_header* poHeader, bool bData = true,
                           const std::string& sName = "") {
  FrameRead r;
  EXPECT_TRUE(pomrix_test::WriteFile(sPath, sBytes));
  int nUnit = 3;
  int nLen = static_cast<int>(sPath.size());
  int nStat = 0;
  dskbor(&nUnit, sPath.c_str(), &nLen, &nStat);
  EXPECT_EQ(0, nStat);
  testing::internal::CaptureStdout();
  char acBuf[513];
  std::memset(acBuf, 0, sizeof(acBuf));
  int nCount = 512;
  dskbr(&nUnit, acBuf, &nCount, &nStat);
  r.nHeaderStat =
      nReadSiemensHeader(&nUnit, Cstring(sName.empty() ? sPath.c_str() : sName.c_str()), acBuf,
                         poHeader);
  if (bData) {
    int nSize1 = 0, nSize2 = 0;
    poHeader->nGetValue(Cstring("SIZE1"), &nSize1);
    poHeader->nGetValue(Cstring("SIZE2"), &nSize2);
    if (nSize1 < 0) nSize1 = 0;
    if (nSize2 < 0) nSize2 = 0;
    r.vecWords.assign(static_cast<size_t>(nSize1) * nSize2 + 1, 0xABCD);
    int nZero = 0;
    r.nDataStat = nReadSiemensData(&nUnit, r.vecWords.data(), poHeader, &nZero);
    r.vecWords.pop_back();
  }
  r.sOut = testing::internal::GetCapturedStdout();
  dskbcr(&nUnit, &nStat);
  return r;
}

// A keyword's value, "<absent>" when the header lacks it.
inline std::string Value(Cimage_header& oHeader, const char* pcKey) {
  Cstring s;
  if (oHeader.nGetValue(Cstring(pcKey), &s) != 0) return "<absent>";
  return s.string();
}

// Every environment variable that a lookup of the readers could pick up.
class EnvGuard {
 public:
  EnvGuard() {
    static const char* const apcNames[] = {
        "POMRIX_SIEMENS_IGNORE", "POMRIX_KORVA_IGNORE", "SIZE1", "SIZE2", "BS_NPIXELB",
        "BS_FORMAT", "BS_NOVERFL", "BS_NEXP", "BS_NCOLS", "BS_NROWS", "BS_DETTYPE",
        "BS_HDRBLKS", "BS_ANGLES", "BS_AXIS", "BS_MODEL", "BS_PROGRAM", "BS_INCREME",
        "BS_START", "BS_RANGE", "BS_CENTER", "BS_WARPFIL", "BS_TITLE", "CRYSTAL_GONIO_VALUES",
        "CRYSTAL_GONIO_NAMES", "CRYSTAL_GONIO_VECTORS", "CRYSTAL_GONIO_NUM_VALUES",
        "CRYSTAL_GONIO_UNITS", "KORVA_COMPRESSION_RATIO", "DETECTOR_NAMES", "SCAN_TEMPLATE",
        "POMRIX_KORVA_DEJIT", "distor"};
    for (const char* pc : apcNames)
      m_vec.emplace_back(new pomrix_test::ScopedEnv(pc, nullptr));
  }

 private:
  std::vector<std::unique_ptr<pomrix_test::ScopedEnv> > m_vec;
};

}  // namespace bs_test
