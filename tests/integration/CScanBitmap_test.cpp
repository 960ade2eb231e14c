// Scan bitmap file: record coding against known bytes, round trips for every
// bit width, direct access, damaged files, errors, shoebox marking, masking
// and the outline image.
#include "CScanBitmap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "C3Ddata.h"
#include "Cimage.h"
#include "Cimage_header.h"
#include "test_support.h"

namespace {

using pomrix_test::ReadFile;
using pomrix_test::TempDir;
using pomrix_test::WriteFile;

typedef std::vector<int> Pixels;

// Writes one file of the given images; 0 on success.
int nWriteFile(const std::string& sPath, int nDim0, int nDim1, int nFirst, int nBits,
               int nTypical, const std::vector<Pixels>& aImages) {
  CScanBitmap oMap;
  Cstring sName(sPath.c_str());
  if (oMap.nOpenOutput(sName, nDim0, nDim1, nFirst, nFirst + static_cast<int>(aImages.size()) - 1,
                       nBits, nTypical) != 0)
    return 1;
  for (const Pixels& a : aImages) {
    // The object keeps its pixels between writes, so without this reset an image would inherit
    // labels from the one before. The reset fills in nTypical, which is why only the other pixels
    // need to be set below.
    oMap.vClearLocalBitmap();
    for (size_t k = 0; k < a.size(); k++)
      if (a[k] != nTypical) oMap.vSetLocalBitmap(static_cast<int>(k), -1, a[k]);
    if (oMap.nWriteNextBitmap() != 0) return 1;
  }
  return oMap.nCloseOutput();
}

// Cuts off the 39 header bytes and the trailer, which holds one 4-byte offset per image plus a
// closing one. For one image the trailer is 8 bytes. With several images the records come back
// joined together.
std::string sRecordBytes(const std::string& sFile, int nImages) {
  // Records lie between the header and the trailer.
  const size_t nTrailer = 4 * (nImages + 1);
  return sFile.substr(39, sFile.size() - 39 - nTrailer);
}

// Reads four bytes with the lowest first. The uint8_t casts stop a char above 0x7F from being
// sign-extended, and the top byte is widened to uint32_t before the shift because shifting it by
// 24 as an int could reach the sign bit.
uint32_t nLE32(const std::string& s, size_t nPos) {
  return static_cast<uint8_t>(s[nPos]) | (static_cast<uint8_t>(s[nPos + 1]) << 8) |
         (static_cast<uint8_t>(s[nPos + 2]) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[nPos + 3])) << 24);
}

// Pins the file format byte by byte, so a change that still reads its own output but breaks
// existing files shows up here. Header fields are two bytes, low byte first, up to the last scan
// number at 34; bits, mask and typical value take one byte each.
TEST(CScanBitmap, KnownRecordsAndLayout) {
  TempDir oDir;
  struct Case {
    int nDim0, nDim1, nBits, nTypical;
    Pixels aPixels;  // empty: all typical
    std::string sRecord;
  };
  // A record alternates a run of one non-typical value with a count of typical pixels. The run
  // byte has the code in its top nBits and the count below. In the first case 0x00 is an empty
  // run, 0x03 three typical pixels, 0x82 code 4 with count 2, and 0x03 three typical pixels again.
  // Codes skip the typical value, so with typical 0 the value 5 has code 4. Typical counts use 7
  // bits per byte, low part first, with the top bit meaning more follows: 0xAC 0x02 is 44 + 2 *
  // 128 = 300. Nothing follows once the image is full.
  const Case aCases[] = {
      {8, 1, 3, 0, {0, 0, 0, 5, 5, 0, 0, 0}, std::string("\x00\x03\x82\x03", 4)},
      {3, 1, 3, 0, {7, 7, 1}, std::string("\xC2\x00\x01", 3)},
      {100, 1, 3, 0, Pixels(100, 2), std::string("\x3C\x64", 2)},
      {1024, 1024, 3, 0, {}, std::string("\x00\x80\x80\x40", 4)},
      {300, 1, 2, 1, {}, std::string("\x00\xAC\x02", 3)},
      {4, 1, 2, 2, {0, 1, 3, 3}, std::string("\x01\x00\x41\x00\x82", 5)},  // value 3 has code 2
  };
  for (const Case& c : aCases) {
    const std::string sPath = oDir.file("known.dat");
    Pixels a = c.aPixels;
    if (a.empty()) a.assign(static_cast<size_t>(c.nDim0) * c.nDim1, c.nTypical);
    ASSERT_EQ(nWriteFile(sPath, c.nDim0, c.nDim1, 7, c.nBits, c.nTypical, {a}), 0);
    const std::string sFile = ReadFile(sPath);
    ASSERT_GE(sFile.size(), 39u + 8u);
    EXPECT_EQ(sFile.substr(0, 28), std::string("vurezazevez bitmap file.\x1A\x0A\x0C\x00", 28));
    EXPECT_EQ(static_cast<uint8_t>(sFile[28]) | (static_cast<uint8_t>(sFile[29]) << 8), c.nDim0);
    // One image starting at scan 7 makes the first and the last scan number both 7.
    EXPECT_EQ(static_cast<uint8_t>(sFile[32]), 7);
    EXPECT_EQ(static_cast<uint8_t>(sFile[34]), 7);
    EXPECT_EQ(static_cast<uint8_t>(sFile[36]), c.nBits);
    EXPECT_EQ(static_cast<uint8_t>(sFile[37]), (1 << c.nBits) - 1);
    EXPECT_EQ(static_cast<uint8_t>(sFile[38]), c.nTypical);
    EXPECT_EQ(sRecordBytes(sFile, 1), c.sRecord);
    // The first trailer entry is the start of the only record, right behind the header. The last
    // entry is the position of the trailer itself, which marks where the last record ends.
    EXPECT_EQ(nLE32(sFile, sFile.size() - 8), 39u);
    EXPECT_EQ(nLE32(sFile, sFile.size() - 4), sFile.size() - 8);
  }
}

// One run of value 1 over the whole image (typical 0): the count moves
// from the first byte to one, two, three and four count bytes.
TEST(CScanBitmap, CountWidths) {
  TempDir oDir;
  struct Case {
    int nBits, nDim0, nDim1;
    std::string sRecord;
  };
  // The four highest values of the count field are escapes for one to four count bytes, low byte
  // first. With 1 bit the field has 7 bits, so 0x7C to 0x7F are escapes and 123 is the largest
  // count held directly. With 4 bits the field ends at 15, the escapes start at 12 and the limit
  // is 11. The dimensions are picked to sit on both sides of a step: 255 * 257 = 65535 needs two
  // bytes, 256 * 256 = 65536 needs three.
  const Case aCases[] = {
      {1, 123, 1, std::string("\x7B", 1)},
      {1, 124, 1, std::string("\x7C\x7C", 2)},
      {1, 255, 1, std::string("\x7C\xFF", 2)},
      {1, 256, 1, std::string("\x7D\x00\x01", 3)},
      {1, 255, 257, std::string("\x7D\xFF\xFF", 3)},
      {1, 256, 256, std::string("\x7E\x00\x00\x01", 4)},
      {1, 4095, 4097, std::string("\x7E\xFF\xFF\xFF", 4)},
      {1, 4096, 4096, std::string("\x7F\x00\x00\x00\x01", 5)},
      {4, 11, 1, std::string("\x0B", 1)},  // value 1 has code 0 with typical 0
      {4, 12, 1, std::string("\x0C\x0C", 2)},
  };
  for (const Case& c : aCases) {
    const std::string sPath = oDir.file("count.dat");
    const Pixels a(static_cast<size_t>(c.nDim0) * c.nDim1, 1);
    ASSERT_EQ(nWriteFile(sPath, c.nDim0, c.nDim1, 0, c.nBits, 0, {a}), 0);
    const std::string sFile = ReadFile(sPath);
    EXPECT_EQ(sRecordBytes(sFile, 1), c.sRecord) << c.nDim0 << "x" << c.nDim1;
    CScanBitmap oIn;
    Cstring sName(sPath.c_str());
    ASSERT_EQ(oIn.nOpenInput(sName), 0);
    ASSERT_EQ(oIn.nReadNextBitmap(), 0);
    // The last pixel shows that the run was expanded to its full length and not cut short by a
    // misread count.
    EXPECT_EQ(oIn.nGetLocalBitmap(c.nDim0 - 1, c.nDim1 - 1), 1);
    EXPECT_EQ(oIn.nGetLocalBitmap(0, 0), 1);
  }
}

TEST(CScanBitmap, RoundTripEveryWidthAndDirectAccess) {
  TempDir oDir;
  // A fixed seed repeats the same images on each run with the same C library, so a failure can be
  // reproduced.
  srand(12345);
  for (int nBits = 1; nBits <= 4; nBits++) {
    const int nMask = (1 << nBits) - 1;
    // Typical values at the bottom, middle and top of the range exercise the codes that skip it
    // from both sides. For 1 bit the middle one is 0 again.
    for (int nTypical : {0, nMask / 2, nMask}) {
      const int nDim0 = 13, nDim1 = 7;  // 91 pixels: not a whole number of bytes
      std::vector<Pixels> aImages;
      for (int nImg = 0; nImg < 4; nImg++) {
        Pixels a(nDim0 * nDim1, nTypical);
        for (size_t k = 0; k < a.size(); k++) {
          // Three draws in ten give a random value, which may be the typical one, and one in ten
          // copies the previous pixel to lengthen a run. The rest stay typical.
          const int nR = rand() % 10;
          if (nR < 3) a[k] = rand() % (nMask + 1);
          if (nR == 9 && k > 0) a[k] = a[k - 1];
        }
        // Image 1 is entirely typical, so its record has no non-typical pixels. Image 2 starts
        // with a non-typical pixel, so its record opens with a real run; the mask wraps the value
        // to 0 when nTypical is the highest one.
        if (nImg == 1) a.assign(a.size(), nTypical);
        if (nImg == 2) a[0] = (nTypical + 1) & nMask;
        aImages.push_back(a);
      }
      const std::string sPath = oDir.file("rt.dat");
      ASSERT_EQ(nWriteFile(sPath, nDim0, nDim1, 10, nBits, nTypical, aImages), 0);
      CScanBitmap oIn;
      Cstring sName(sPath.c_str());
      ASSERT_EQ(oIn.nOpenInput(sName), 0);
      EXPECT_EQ(oIn.m_a2nScanRange[0], 10);
      EXPECT_EQ(oIn.m_a2nScanRange[1], 13);
      // The size is whole bytes plus one: 91 pixels of 3 bits are 273 bits, so 273 / 8 + 1 = 35.
      EXPECT_EQ(oIn.m_nLocalBitmapSize, nDim0 * nDim1 * nBits / 8 + 1);
      // ASSERT_EQ returns from the enclosing function and so needs one that returns void. Here it
      // leaves only the lambda, and the test goes on with the next image.
      auto vCheck = [&](int nImg) {
        for (int k = 0; k < nDim0 * nDim1; k++)
          ASSERT_EQ(oIn.nGetLocalBitmap(k % nDim0, k / nDim0), aImages[nImg][k])
              << "bits " << nBits << " typical " << nTypical << " image " << nImg << " pixel " << k;
      };
      for (int nImg = 0; nImg < 4; nImg++) {
        ASSERT_EQ(oIn.nReadNextBitmap(), 0);
        vCheck(nImg);
      }
      EXPECT_EQ(oIn.nReadNextBitmap(), 1);  // past the last image
      // Going backwards shows that a scan is found through its own offset and does not depend on
      // the read position. The loop ends on scan 10, which sets the position for the sequential
      // read after it.
      for (int nImg = 3; nImg >= 0; nImg--) {
        ASSERT_EQ(oIn.nReadBitmapForScan(10 + nImg), 0);
        vCheck(nImg);
      }
      ASSERT_EQ(oIn.nReadNextBitmap(), 0);  // sequential reading goes on after image 10
      vCheck(1);
      EXPECT_EQ(oIn.nReadBitmapForScan(9), 1);
      EXPECT_EQ(oIn.nReadBitmapForScan(14), 1);
    }
  }
}

TEST(CScanBitmap, ClearPatternAndPixelAccess) {
  TempDir oDir;
  CScanBitmap oMap;
  Cstring sName(oDir.file("p.dat").c_str());
  // Opening for output already fills the bitmap with the typical value, so the pixels can be read
  // before any clear.
  ASSERT_EQ(oMap.nOpenOutput(sName, 5, 2, 0, 0, 3, 5), 0);
  // Ten pixels of 3 bits: 4 bytes and the spare byte, every pixel 5.
  ASSERT_EQ(oMap.m_nLocalBitmapSize, 4);
  for (int k = 0; k < 10; k++) EXPECT_EQ(oMap.nGetLocalBitmap(k, -1), 5);
  // Pixel 2 occupies bits 6 to 8, so it is split over two bytes. Its neighbours are checked
  // because a careless write would spill into them.
  oMap.vSetLocalBitmap(2, 0, 0xFF);  // stored masked; crosses a byte boundary
  EXPECT_EQ(oMap.nGetLocalBitmap(2, 0), 7);
  EXPECT_EQ(oMap.nGetLocalBitmap(1, 0), 5);
  EXPECT_EQ(oMap.nGetLocalBitmap(3, 0), 5);
  oMap.vSetLocalBitmap(4, 1, 1);
  // With -1 as second argument the first one is the flat index: (4, 1) is 1 * 5 + 4 = 9.
  EXPECT_EQ(oMap.nGetLocalBitmap(9, -1), 1);
  // Outside the bitmap: ignored and answered with -1.
  oMap.vSetLocalBitmap(5, 0, 1);
  oMap.vSetLocalBitmap(0, 2, 1);
  EXPECT_EQ(oMap.nGetLocalBitmap(5, 0), -1);
  EXPECT_EQ(oMap.nGetLocalBitmap(10, -1), -1);
  // A caller's buffer needs m_nLocalBitmapSize bytes. Pixel 9 of the object's own bitmap is 1 by
  // now, so reading 5 proves that the buffer was used.
  std::vector<unsigned char> acOther(oMap.m_nLocalBitmapSize, 0);
  oMap.vClearLocalBitmap(acOther.data());
  EXPECT_EQ(oMap.nGetLocalBitmap(9, -1, acOther.data()), 5);
}

TEST(CScanBitmap, ReopenWithSettingsOfReadFile) {
  TempDir oDir;
  const Pixels a = {0, 3, 3, 0, 1, 2};
  ASSERT_EQ(nWriteFile(oDir.file("a.dat"), 3, 2, 4, 2, 0, {a, a}), 0);
  CScanBitmap oMap;
  Cstring sIn(oDir.file("a.dat").c_str());
  ASSERT_EQ(oMap.nOpenInput(sIn), 0);
  ASSERT_EQ(oMap.nReadNextBitmap(), 0);
  Cstring sOut(oDir.file("b.dat").c_str());
  // Zeros for all settings take over those of the file opened for input: 3 x 2 pixels, scans 4 to
  // 5, 2 bits, typical 0. The input must therefore be opened first.
  ASSERT_EQ(oMap.nOpenOutput(sOut, 0, 0, 0, 0, 0, 0), 0);
  for (int i = 0; i < 6; i++) oMap.vSetLocalBitmap(i, -1, a[i]);
  ASSERT_EQ(oMap.nWriteNextBitmap(), 0);
  // Writing leaves the bitmap as it is, so a second call stores the same image again.
  ASSERT_EQ(oMap.nWriteNextBitmap(), 0);
  EXPECT_EQ(oMap.nWriteNextBitmap(), 1);  // the range holds two images
  ASSERT_EQ(oMap.nCloseOutput(), 0);
  EXPECT_EQ(ReadFile(oDir.file("a.dat")), ReadFile(oDir.file("b.dat")));
}

TEST(CScanBitmap, OutputErrors) {
  TempDir oDir;
  CScanBitmap oMap;
  Cstring sMissingDir(oDir.file("no/such/dir.dat").c_str());
  testing::internal::CaptureStdout();
  EXPECT_EQ(oMap.nOpenOutput(sMissingDir, 4, 4, 0, 1, 3, 0), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR:  Could not open '" + oDir.file("no/such/dir.dat") + "' for output.\n");
  // A failed open leaves no output, and writing then reports 1.
  EXPECT_EQ(oMap.nWriteNextBitmap(), 1);
  struct Case {
    int nDim0, nDim1, nFirst, nLast, nBits, nTypical;
  };
  // In order: a zero dimension, a negative first scan, last before first, 0 bits, 5 bits, a
  // dimension and a last scan too big for their two header bytes, typical value 4 in 2 bits, and
  // one column more than 8192 x 8192.
  const Case aBad[] = {{4, 0, 0, 1, 3, 0},     {4, 4, -1, 1, 3, 0}, {4, 4, 2, 1, 3, 0},
                       {4, 4, 0, 1, 0, 0},     {4, 4, 0, 1, 5, 0},  {70000, 1, 0, 1, 1, 0},
                       {4, 4, 0, 70000, 1, 0}, {4, 4, 0, 1, 2, 4},  {8193, 8192, 0, 1, 1, 0}};
  for (const Case& c : aBad) {
    Cstring sName(oDir.file("bad.dat").c_str());
    EXPECT_EQ(oMap.nOpenOutput(sName, c.nDim0, c.nDim1, c.nFirst, c.nLast, c.nBits, c.nTypical), 1);
    EXPECT_EQ(oMap.nWriteNextBitmap(), 1);
  }
  oMap.nCloseOutput();
  // The largest bitmap allowed is written and read back.
  Cstring sLargest(oDir.file("largest.dat").c_str());
  ASSERT_EQ(oMap.nOpenOutput(sLargest, 8192, 8192, 0, 0, 1, 0), 0);
  EXPECT_EQ(oMap.nWriteNextBitmap(), 0);
  EXPECT_EQ(oMap.nCloseOutput(), 0);
  CScanBitmap oLargest;
  ASSERT_EQ(oLargest.nOpenInput(sLargest), 0);
  EXPECT_EQ(oLargest.nReadNextBitmap(), 0);
  EXPECT_EQ(oLargest.nGetLocalBitmap(8191, 8191), 0);
  // Fewer images than the range: a warning and status 1.
  Cstring sShort(oDir.file("short.dat").c_str());
  ASSERT_EQ(oMap.nOpenOutput(sShort, 2, 2, 1, 3, 1, 0), 0);
  ASSERT_EQ(oMap.nWriteNextBitmap(), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(oMap.nCloseOutput(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "WARNING:  Expecting 3 files to be added.  Only found 1.\n");
  EXPECT_EQ(oMap.nCloseOutput(), 0);  // nothing open any more
  CScanBitmap oIn;
  EXPECT_EQ(oIn.nOpenInput(sShort), 1);  // its trailer is short of entries
}

TEST(CScanBitmap, DamagedFilesAreRefused) {
  TempDir oDir;
  const Pixels a = {0, 0, 5, 5, 5, 0, 7, 1};
  ASSERT_EQ(nWriteFile(oDir.file("good.dat"), 4, 2, 0, 3, 0, {a, a}), 0);
  const std::string sGood = ReadFile(oDir.file("good.dat"));
  // Two images give three offsets of 4 bytes. The records are 7 bytes each, so they start at 39
  // and 46 and the trailer at 53.
  const size_t nT = sGood.size() - 12;  // trailer start
  // Overwrites bytes in a copy without changing its length, so the positions of everything else
  // stay valid.
  auto sWith = [&](size_t nPos, const std::string& sBytes) {
    std::string s = sGood;
    s.replace(nPos, sBytes.size(), sBytes);
    return s;
  };
  struct Case {
    const char* pcWhat;
    std::string sFile;
    bool bOpens;  // opens, but the first record fails
  };
  // The huge dimensions are 65529 x 65266, whose product does not fit a signed 32-bit int. The run
  // past the image claims 9 typical pixels out of 8. In 0xE3 the code is 7, but 3 bits with one
  // typical value leave only codes 0 to 6. In the last case the second offset becomes 40, so the
  // first record is a single byte and ends before its typical count.
  const Case aCases[] = {
      {"empty", std::string(), false},
      {"bad magic", sWith(3, "X"), false},
      {"short header", sGood.substr(0, 35), false},
      {"no trailer", sGood.substr(0, nT), false},
      {"dimension 0", sWith(28, std::string("\x00\x00", 2)), false},
      {"last before first", sWith(32, std::string("\x05\x00", 2)), false},
      {"mask does not match", sWith(37, "\x03"), false},
      {"bits 6", sWith(36, "\x06"), false},
      {"offsets not increasing", sWith(nT + 4, std::string("\x27\x00\x00\x00", 4)), false},
      {"offset past trailer", sWith(nT + 8, std::string("\xFF\xFF\x00\x00", 4)), false},
      {"offset inside header", sWith(nT, std::string("\x05\x00\x00\x00", 4)), false},
      {"huge image range", sWith(34, std::string("\xFF\xFF", 2)), false},
      {"huge dimensions", sWith(28, std::string("\xF9\xFF\xF2\xFE", 4)), false},
      {"more than 8192 x 8192", sWith(28, std::string("\x01\x20\x00\x20", 4)), false},
      {"run past the image", sWith(39, std::string("\x00\x09", 2)), true},
      {"code without a value", sWith(39, std::string("\x00\x02\xE3", 3)), true},
      {"record runs out", sWith(nT + 4, std::string("\x28\x00\x00\x00", 4)), true},
  };
  for (const Case& c : aCases) {
    const std::string sPath = oDir.file("damaged.dat");
    ASSERT_TRUE(WriteFile(sPath, c.sFile));
    CScanBitmap oIn;
    Cstring sName(sPath.c_str());
    EXPECT_EQ(oIn.nOpenInput(sName), c.bOpens ? 0 : 1) << c.pcWhat;
    if (c.bOpens) {
      EXPECT_EQ(oIn.nReadNextBitmap(), 1) << c.pcWhat;
      // That case moved the start of the second record as well, so only the other two still have a
      // good one to read.
      if (std::string(c.pcWhat) != "record runs out") {
        EXPECT_EQ(oIn.nReadBitmapForScan(1), 0) << c.pcWhat;  // the second record is intact
      }
    } else {
      // A refused open must leave the input pointer null, so that later reads fail cleanly with 1.
      EXPECT_EQ(oIn.m_pFBitmapDataIn, nullptr) << c.pcWhat;
      EXPECT_EQ(oIn.nReadNextBitmap(), 1) << c.pcWhat;
    }
  }
  CScanBitmap oIn;
  Cstring sMissing(oDir.file("missing.dat").c_str());
  testing::internal::CaptureStdout();
  EXPECT_EQ(oIn.nOpenInput(sMissing), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR:  Could not open '" + oDir.file("missing.dat") + "' for input.\n");
}

TEST(CScanBitmap, HeaderNamesTheFile) {
  TempDir oDir;
  pomrix_test::ScopedEnv oNoKeyword("BITMAP_IMAGE_FILE", nullptr);
  ASSERT_EQ(nWriteFile(oDir.file("vurezazevez.dat"), 2, 2, 0, 1, 0, {{0, 1, 1, 0}}), 0);
  CScanBitmap oMap;
  Cimage_header oHeader;
  {
    pomrix_test::ScopedEnv oPrefixDir("INTA_TEST_DIR", oDir.path().c_str());
    pomrix_test::ScopedEnv oPrefix("POMRIX_PREFIX", "$(INTA_TEST_DIR)/");
    // The header carries no file name, so the default name is used behind POMRIX_PREFIX, whose own
    // value refers to another environment variable that has to be expanded too.
    ASSERT_EQ(oMap.nOpenInput(oHeader), 0);
  }
  EXPECT_EQ(std::string(oMap.m_sFileName.string()), oDir.file("vurezazevez.dat"));
  Cimage_header oOut;
  EXPECT_EQ(oMap.nUpdateHeader(oOut), 0);
  Cstring sValue;
  ASSERT_EQ(oOut.nGetValue(Cstring("BITMAP_IMAGE_FILE"), &sValue), 0);
  EXPECT_EQ(std::string(sValue.string()), oDir.file("vurezazevez.dat"));
  CScanBitmap oAgain;
  // Both prefix objects ended with the block above, so this open has to work from the full path
  // that nUpdateHeader stored.
  ASSERT_EQ(oAgain.nOpenInput(oOut), 0);
  ASSERT_EQ(oAgain.nReadNextBitmap(), 0);
  EXPECT_EQ(oAgain.nGetLocalBitmap(1, 0), 1);
}

TEST(CScanBitmap, MaskOutAndOutlineImage) {
  TempDir oDir;
  const int nD0 = 6, nD1 = 5;
  Pixels a(nD0 * nD1, 0);
  for (int y = 1; y <= 3; y++)
    for (int x = 1; x <= 3; x++) a[y * nD0 + x] = 2;  // a 3 x 3 region: centre is inside
  a[0 * nD0 + 5] = 4;                                   // a corner pixel
  ASSERT_EQ(nWriteFile(oDir.file("m.dat"), nD0, nD1, 0, 3, 0, {a}), 0);
  CScanBitmap oMap;
  Cstring sName(oDir.file("m.dat").c_str());
  ASSERT_EQ(oMap.nOpenInput(sName), 0);
  ASSERT_EQ(oMap.nReadNextBitmap(), 0);

  Cimage oOther(nD0, nD1, eImage_uI2, Cstring(""));
  // Gives each pixel its own value, 100 + x + 10 * y, so a copied pixel can be traced to its
  // place: (2, 2) is 122 and (0, 4) is 140.
  for (int y = 0; y < nD1; y++)
    for (int x = 0; x < nD0; x++) oOther.nSetPixel(x, y, static_cast<unsigned short>(100 + x + 10 * y));
  oOther.m_oHeader.nReplaceValue(Cstring("EXTRA_KEY"), Cstring("kept"));
  oOther.m_oHeader.nReplaceValue(Cstring("BitmapSize"), 12);
  Cstring sOutline(oDir.file("outline.img").c_str());
  // Edge pixels of a labelled region get their label, while inner and unlabelled pixels come from
  // the other image. Header entries of that image are carried over, except BitmapSize, which must
  // not describe the new file.
  EXPECT_EQ(oMap.nWriteMaskedImage(sOutline, &oOther), 0);
  Cimage oRead(sOutline);
  ASSERT_TRUE(oRead.bIsAvailable());
  EXPECT_EQ((oRead.*oRead.prfGetPixel)(1, 1), 2.0f);    // edge of the region
  EXPECT_EQ((oRead.*oRead.prfGetPixel)(2, 2), 122.0f);  // inside: the other image
  EXPECT_EQ((oRead.*oRead.prfGetPixel)(5, 0), 4.0f);
  EXPECT_EQ((oRead.*oRead.prfGetPixel)(0, 4), 140.0f);
  Cstring sValue;
  EXPECT_EQ(oRead.m_oHeader.nGetValue(Cstring("EXTRA_KEY"), &sValue), 0);
  EXPECT_NE(oRead.m_oHeader.nGetValue(Cstring("BitmapSize"), &sValue), 0);

  Cimage oWrongSize(nD0 + 1, nD1, eImage_uI2, Cstring(""));
  oWrongSize.nSetPixel(1, 1, static_cast<unsigned short>(9));
  // On a size mismatch the image is refused before any pixel changes.
  EXPECT_EQ(oMap.nMaskOut(oWrongSize), 1);
  EXPECT_EQ((oWrongSize.*oWrongSize.prfGetPixel)(1, 1), 9.0f);
  EXPECT_EQ(oMap.nMaskOut(oOther), 0);
  // Masking clears the whole region including its inside, unlike the outline image, where this
  // pixel kept 122.
  EXPECT_EQ((oOther.*oOther.prfGetPixel)(2, 2), 0.0f);
  EXPECT_EQ((oOther.*oOther.prfGetPixel)(5, 0), 0.0f);
  EXPECT_EQ((oOther.*oOther.prfGetPixel)(0, 0), 100.0f);

  CScanBitmap oEmpty;
  // Without a bitmap both calls succeed and do nothing, so no output file appears.
  EXPECT_EQ(oEmpty.nMaskOut(oOther), 0);
  Cstring sNone(oDir.file("none.img").c_str());
  EXPECT_EQ(oEmpty.nWriteMaskedImage(sNone), 0);
  EXPECT_FALSE(pomrix_test::FileExists(oDir.file("none.img")));
}

}  // namespace

namespace {

TEST(CScanBitmap, MarksShoeboxEllipsoid) {
  TempDir oDir;
  CScanBitmap oMap;
  Cstring sName(oDir.file("s.dat").c_str());
  ASSERT_EQ(oMap.nOpenOutput(sName, 10, 10, 0, 0, 3, 0), 0);
  // A 4 x 3 x 2 shoebox at (-1, 2): its first column lies off the image.
  C3Ddata oBox(4, 3, 2, -1, 2, 0, e3Ddata_ushort);
  // The mask is a static array shared by C3Ddata objects, and it is filled here only after a
  // shoebox has been created.
  ASSERT_NE(C3Ddata::ms_pnMask, nullptr);
  const int nSlice = 1;
  // The mask is ordered by column, row, then slice, and a slice has 4 * 3 = 12 entries.
  int* pnMask = C3Ddata::ms_pnMask + nSlice * 12;
  for (int i = 0; i < 24; i++) C3Ddata::ms_pnMask[i] = 0;
  for (int j = 0; j < 3; j++)
    for (int i = 0; i < 4; i++) pnMask[j * 4 + i] = C3Ddata::ms_nEllipsoidMask | C3Ddata::ms_nHighMask;
  // Box column 3 is image column -1 + 3 = 2, and box row 2 is image row 2 + 2 = 4.
  pnMask[2 * 4 + 3] = C3Ddata::ms_nHighMask;  // not in the ellipsoid: pixel (2, 4) untouched
  oMap.vSetLocalBitmap(0, 2, 1);  // labels already in the area
  oMap.vSetLocalBitmap(1, 3, 2);
  oMap.vSetLocalBitmap(5, 5, 3);  // outside the area: does not count
  oMap.vSetLocalBitmap(oBox, nSlice);
  // Labels 1 and 2 are taken in the area, so the box gets 3, the lowest free one. Pixels that
  // already had a label become 7, which marks an overlap.
  const int anExpected[3][3] = {{7, 3, 3}, {3, 7, 3}, {3, 3, 0}};  // rows 2..4, columns 0..2
  for (int j = 0; j < 3; j++)
    for (int i = 0; i < 3; i++) EXPECT_EQ(oMap.nGetLocalBitmap(i, 2 + j), anExpected[j][i]) << i << "," << j;
  EXPECT_EQ(oMap.nGetLocalBitmap(3, 2), 0);
  EXPECT_EQ(oMap.nGetLocalBitmap(5, 5), 3);

  // With 1 to 5 all used in the area the label is 6.
  oMap.vClearLocalBitmap();
  oMap.vSetLocalBitmap(0, 3, 4);
  oMap.vSetLocalBitmap(1, 3, 5);
  oMap.vSetLocalBitmap(0, 2, 1);
  oMap.vSetLocalBitmap(1, 2, 2);
  oMap.vSetLocalBitmap(2, 2, 3);
  oMap.vSetLocalBitmap(2, 3, 0);
  // The mask is still filled from before, so the same ellipsoid is marked again.
  oMap.vSetLocalBitmap(oBox, nSlice);
  EXPECT_EQ(oMap.nGetLocalBitmap(2, 3), 6);
  EXPECT_EQ(oMap.nGetLocalBitmap(0, 2), 7);

  // A slice the shoebox does not have changes nothing.
  oMap.vClearLocalBitmap();
  // The box has slices 0 and 1, so 2 and -1 lie just outside on either side.
  oMap.vSetLocalBitmap(oBox, 2);
  oMap.vSetLocalBitmap(oBox, -1);
  for (int k = 0; k < 100; k++) ASSERT_EQ(oMap.nGetLocalBitmap(k, -1), 0);
}

}  // namespace
