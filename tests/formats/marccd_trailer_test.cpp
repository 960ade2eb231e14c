// A MAR CCD frame with a trailer shorter than one row of pixels after them
// and no sound TIFF part: read by its frame header, whose byte-order code
// it needs, in either byte order and under either depth a 16-bit frame is
// written with; refused without that code.  The smallest such frames: two
// pixels in one row, and one or three bytes after them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Cimage.h"
#include "test_support.h"

using pomrix_test::TempDir;
using pomrix_test::WriteFile;

namespace {

// The frame header's fields these frames set, by their byte offsets.
const size_t kHeaderByteOrder = 1052, kDataByteOrder = 1056, kNfast = 1104, kNslow = 1108, kDepth = 1112;

void PutWord(std::string& s, size_t nAt, uint32_t u, int nBytes, bool bBig) {
  for (int i = 0; i < nBytes; ++i)
    s[nAt + static_cast<size_t>(i)] = static_cast<char>((u >> (bBig ? 8 * (nBytes - 1 - i) : 8 * i)) & 0xff);
}

// Two pixels whose bytes read the other way round are other values.
const uint32_t kPixels[2] = {1000, 0x1234};

// A frame of 2 x 1 pixels in the byte order given (header and pixels), its
// byte-order codes 1234 or 4321 (or none), the depth given, a TIFF part
// that is absent (1024 NUL bytes) or damaged (not 42 after "II" or "MM"),
// and nTrailer bytes after the pixels.
std::string Frame(bool bBig, bool bOrderCode, uint32_t uDepth, bool bDamagedTiff, int nTrailer) {
  std::string s(4096, '\0');
  if (bDamagedTiff) {
    s[0] = s[1] = bBig ? 'M' : 'I';
    PutWord(s, 2, 43, 2, bBig);
  }
  if (bOrderCode) {
    PutWord(s, kHeaderByteOrder, bBig ? 4321 : 1234, 4, bBig);
    PutWord(s, kDataByteOrder, bBig ? 4321 : 1234, 4, bBig);
  }
  PutWord(s, kNfast, 2, 4, bBig);
  PutWord(s, kNslow, 1, 4, bBig);
  PutWord(s, kDepth, uDepth, 4, bBig);
  std::string sPixels(4, '\0');
  PutWord(sPixels, 0, kPixels[0], 2, bBig);
  PutWord(sPixels, 2, kPixels[1], 2, bBig);
  return s + sPixels + std::string(static_cast<size_t>(nTrailer), 't');
}

}  // namespace

// Either byte order, a depth of 0 or 2, no TIFF part or a damaged one, one
// byte or a row less one after the pixels: the two pixels, with the
// warning of the bytes not read.  Without the frame header's byte-order
// code the same bytes are no MAR CCD frame, and are refused as such.
TEST(MarCCDTrailer, AShortTrailerWithoutASoundTiffPartReadsByTheByteOrderCode) {
  pomrix_test::ScopedReadEnvironment oEnvironment;
  TempDir dir;
  const std::string sPath = dir.file("trailer_0001.mccd");
  for (bool bBig : {false, true}) {
    for (uint32_t uDepth : {0u, 2u}) {
      for (bool bDamagedTiff : {false, true}) {
        for (int nTrailer : {1, 3}) {
          for (bool bOrderCode : {true, false}) {
            SCOPED_TRACE(std::string(bBig ? "big-endian" : "little-endian") + ", depth " + std::to_string(uDepth) +
                         (bDamagedTiff ? ", damaged TIFF part" : ", no TIFF part") + ", trailer of " +
                         std::to_string(nTrailer) + (bOrderCode ? "" : ", no byte-order code"));
            ASSERT_TRUE(WriteFile(sPath, Frame(bBig, bOrderCode, uDepth, bDamagedTiff, nTrailer)));
            Cimage oImage;
            testing::internal::CaptureStdout();
            const int nStat = oImage.nRead(Cstring(sPath.c_str()));
            const std::string sOut = testing::internal::GetCapturedStdout();
            const std::string sPart = bDamagedTiff ? "a damaged TIFF part, and " : "no TIFF part, and ";
            if (!bOrderCode) {
              // (Its fields then read in this machine's byte order: in the
              // other one its dimensions are out of range.)
              EXPECT_NE(nStat, 0) << sOut;
              if (bBig == (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)) {
                EXPECT_NE(sOut.find(std::string("ERROR in nReadMARCCDHeader: ") +
                                    (bDamagedTiff ? "the file is a TIFF image with" : "the file has no TIFF part and") +
                                    " no MAR CCD frame header"),
                          std::string::npos)
                    << sOut;
              }
              continue;
            }
            ASSERT_EQ(nStat, 0) << sOut;
            EXPECT_EQ(sOut.find("ERROR"), std::string::npos) << sOut;
            EXPECT_NE(sOut.find("WARNING in nReadMARCCDHeader: " + sPart + "the file's " +
                                std::to_string(4100 + nTrailer) + " bytes run " + std::to_string(nTrailer) +
                                " past the 4096 + 2 x 2 x 1 of uncompressed 16-bit pixels, less than one row of "
                                "4 bytes; the pixels are read from byte 4096, the bytes after them are not read.\n"),
                      std::string::npos)
                << sOut;
            ASSERT_EQ(oImage.m_nDim[0], 2);
            ASSERT_EQ(oImage.m_nDim[1], 1);
            EXPECT_EQ((oImage.*oImage.prfGetPixel)(0, 0), static_cast<float>(kPixels[0]));
            EXPECT_EQ((oImage.*oImage.prfGetPixel)(1, 0), static_cast<float>(kPixels[1]));
          }
        }
      }
    }
  }
}
