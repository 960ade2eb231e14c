// Windows bitmaps: the header keywords, row stride and padding, palettes,
// the grey conversion, info headers larger than 40 bytes, pixel offsets,
// the order of the rows (bottom-up and top-down, the picture's top row
// first in the image and in the JPEG), the bitmaps that are refused, and
// the outside fixture bitmaps.
#include "winbmp.h"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Cimage.h"
#include "Cimage_header.h"
#include "dskio.h"
#include "test_support.h"

using pomrix_test::ExpectedImage;
using pomrix_test::FixturePath;
using pomrix_test::LoadExpected;
using pomrix_test::ReadFile;
using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;
using pomrix_test::WriteFile;

namespace {

const char* const kEnvNames[] = {"SIZE1",           "SIZE2",
                                 "BMP_DATA_BYTE",   "BMP_HEADER_BYTE",
                                 "BMP_COLORS",      "Data_type",
                                 "COMPRESSION",     "BYTE_ORDER",
                                 "SATURATED_VALUE", "SCAN_TEMPLATE",
                                 "ROTATION",        "DETECTOR_NAMES",
                                 "OSC_START",       "OSC_RANGE",
                                 "PHIST",           "PHIINC",
                                 "HEADER_BYTES",    "KORVA_COMPRESSION_RATIO",
                                 "BitmapSize",      "CRYSTAL_GONIO_NUM_SHADOWS",
                                 "TMPDIR"};

const int kUnit = 3;

void PutLE(std::string* ps, size_t nAt, uint64_t v, int nBytes) {
  for (int i = 0; i < nBytes; ++i) (*ps)[nAt + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

struct Rgb {
  uint8_t r, g, b;
};

// A bitmap file: headers, palette, an optional gap, then the rows as given
// (each row already padded).
struct Bmp {
  int32_t width = 0;
  int32_t height = 0;
  uint16_t bits = 24;
  uint32_t compression = 0;
  uint32_t infoSize = 40;
  uint32_t clrUsed = 0;
  std::vector<Rgb> palette;
  int gap = 0;                // bytes between the palette and the pixels
  int32_t offBitsAdjust = 0;  // added to the true pixel offset
  std::string rows;
};

std::string BuildBmp(const Bmp& m) {
  const size_t nOff = 14 + m.infoSize + 4 * m.palette.size() + m.gap;
  // At least the 54 bytes of the two headers, even for a short info header.
  std::string s(std::max<size_t>(nOff, 54), '\0');
  s[0] = 'B';
  s[1] = 'M';
  PutLE(&s, 2, nOff + m.rows.size(), 4);
  PutLE(&s, 10, static_cast<uint64_t>(static_cast<int64_t>(nOff) + m.offBitsAdjust), 4);
  PutLE(&s, 14, m.infoSize, 4);
  PutLE(&s, 18, static_cast<uint32_t>(m.width), 4);
  PutLE(&s, 22, static_cast<uint32_t>(m.height), 4);
  PutLE(&s, 26, 1, 2);
  PutLE(&s, 28, m.bits, 2);
  PutLE(&s, 30, m.compression, 4);
  PutLE(&s, 34, m.rows.size(), 4);
  PutLE(&s, 38, 2835, 4);
  PutLE(&s, 42, 2835, 4);
  PutLE(&s, 46, m.clrUsed, 4);
  // Fields of larger info headers hold non-zero bytes, so a reader that
  // took them for the palette would be seen.
  for (size_t i = 54; i < 14 + m.infoSize; ++i) s[i] = static_cast<char>(0x77);
  size_t nAt = 14 + m.infoSize;
  for (const Rgb& c : m.palette) {
    s[nAt++] = static_cast<char>(c.b);
    s[nAt++] = static_cast<char>(c.g);
    s[nAt++] = static_cast<char>(c.r);
    s[nAt++] = '\0';
  }
  for (int i = 0; i < m.gap; ++i) s[nAt++] = static_cast<char>(0xEE);
  return s + m.rows;
}

unsigned short Grey(const Rgb& c) {
  return static_cast<unsigned short>(255 - (c.r + c.g + c.b + 2) / 3);
}

// A colour that changes with every pixel.
Rgb Colour(int x, int y) {
  return {static_cast<uint8_t>(40 + 13 * x + 2 * y), static_cast<uint8_t>(20 + 5 * x + 11 * y),
          static_cast<uint8_t>(3 * x + 7 * y)};
}

std::string Raw(const Cimage_header& oHeader, const std::string& sKeyword) {
  auto it = oHeader.m_oKeywords.find(Cstring(sKeyword.c_str()));
  return it == oHeader.m_oKeywords.end() ? "<absent>" : it->second.string();
}

std::string Captured(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  fn();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

class WinBmpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* pcName : kEnvNames) m_env.emplace_back(new ScopedEnv(pcName, nullptr));
  }

  // Writes the file and runs the two readers on it as the image model does:
  // the header from the first block with the unit at byte 512, the pixels
  // after reopening at the first byte.  The header status is returned; the
  // pixel status goes to *pnDataStat (-99 when the pixels were not read).
  int Read(const std::string& sBytes, Cimage_header* poH, std::vector<unsigned short>* pvecPixels,
           int* pnDataStat, std::string* psOut = nullptr) {
    const std::string sPath = m_dir.file("image_0042.bmp");
    EXPECT_TRUE(WriteFile(sPath, sBytes));
    *pnDataStat = -99;
    int nStat = 0;
    std::string sOut = Captured([&] {
      char acBlock[513] = {};
      std::memcpy(acBlock, sBytes.data(), std::min<size_t>(512, sBytes.size()));
      int nLen = static_cast<int>(sPath.size());
      int nOpen = 0, nClose = 0;
      dskbor(&kUnit, sPath.c_str(), &nLen, &nOpen);
      ASSERT_EQ(0, nOpen);
      nStat = nReadWindowsBMPHeader(&kUnit, Cstring(sPath.c_str()), acBlock, poH);
      dskbcr(&kUnit, &nClose);
      if (nStat != 0) return;
      int nW = 0, nH = 0;
      poH->nGetValue(Cstring("SIZE1"), &nW);
      poH->nGetValue(Cstring("SIZE2"), &nH);
      pvecPixels->assign(static_cast<size_t>(nW) * nH, 0x5a5a);
      dskbor(&kUnit, sPath.c_str(), &nLen, &nOpen);
      *pnDataStat = nReadWindowsBMPData(&kUnit, pvecPixels->data(), poH);
      dskbcr(&kUnit, &nClose);
    });
    if (psOut) *psOut = sOut;
    return nStat;
  }

  // Writes sBytes to sPath and reads the file through the image model into
  // *poImage: the read succeeds.
  void ReadAsImage(const std::string& sPath, const std::string& sBytes, Cimage* poImage) {
    ASSERT_TRUE(WriteFile(sPath, sBytes));
    int nStat = -1;
    std::string sOut = Captured([&] { nStat = poImage->nRead(Cstring(sPath.c_str())); });
    ASSERT_EQ(0, nStat) << sOut;
  }

  std::vector<std::unique_ptr<ScopedEnv>> m_env;
  TempDir m_dir;
};

// The place in the image of pixel x of stored row y of a bottom-up bitmap
// nH rows high: its rows are stored from the picture's bottom row up, and
// the image holds them from the top.
size_t AtStored(int x, int y, int nW, int nH) {
  return static_cast<size_t>(nH - 1 - y) * static_cast<size_t>(nW) + static_cast<size_t>(x);
}

// 24-bit rows of W pixels, each padded with the given number of bytes.
std::string Rows24(int nW, int nH, int nPad) {
  std::string s;
  for (int y = 0; y < nH; ++y) {
    for (int x = 0; x < nW; ++x) {
      Rgb c = Colour(x, y);
      s += static_cast<char>(c.b);
      s += static_cast<char>(c.g);
      s += static_cast<char>(c.r);
    }
    s.append(static_cast<size_t>(nPad), static_cast<char>(0xAA));
  }
  return s;
}

// 8-bit rows: palette index (7 x + 3 y) % nColors, padded.
std::string Rows8(int nW, int nH, int nPad, int nColors) {
  std::string s;
  for (int y = 0; y < nH; ++y) {
    for (int x = 0; x < nW; ++x) s += static_cast<char>((7 * x + 3 * y) % nColors);
    s.append(static_cast<size_t>(nPad), static_cast<char>(0xAA));
  }
  return s;
}

std::vector<Rgb> Palette(int n) {
  std::vector<Rgb> v;
  for (int i = 0; i < n; ++i)
    v.push_back(
        {static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i), static_cast<uint8_t>(i / 2)});
  return v;
}

TEST_F(WinBmpTest, HeaderKeywords) {
  Bmp m;
  m.width = 130;
  m.height = 96;
  m.bits = 8;
  m.palette = Palette(256);
  m.rows = Rows8(130, 96, 2, 256);
  Cimage_header oH;
  std::vector<unsigned short> vec;
  int nData = 0;
  ASSERT_EQ(0, Read(BuildBmp(m), &oH, &vec, &nData));
  EXPECT_EQ(0, nData);
  const std::pair<const char*, const char*> kExpected[] = {
      {"ORIGINAL_IMAGE_FORMAT", "Windows_Bitmap"},
      {"TYPE", "mad"},
      {"DIM", "2"},
      {"SIZE1", "130"},
      {"SIZE2", "96"},
      {"Data_type", "Compressed"},
      {"COMPRESSION", "WinBMP"},
      {"VIZIZEVOR_ORIENTATION", "-X-Y"},
      {"BYTE_ORDER", "big_endian"},
      {"DETECTOR_NUMBER", "1"},
      {"DETECTOR_NAMES", "BMP_"},
      {"BMP_DETECTOR_DIMENSIONS", "130 96"},
      {"BMP_DETECTOR_SIZE", " 1.36500  1.00800"},
      {"BMP_DETECTOR_DESCRIPTION", "WinBMP conversion"},
      {"BMP_DETECTOR_VECTORS", "1 0 0 0 1 0"},
      {"BMP_GONIO_NUM_VALUES", "6"},
      {"BMP_GONIO_UNITS", "deg deg deg mm mm mm"},
      {"BMP_GONIO_NAMES", "RotZ RotX/Swing RotY TransX TransY TransZ/Dist"},
      {"BMP_GONIO_VECTORS", "0 0 1 -1 0 0 0 1 0 1 0 0 0 1 0 0 0 -1"},
      {"BMP_GONIO_VALUES", "0.000 0.000 0.000 0.000 0.000  100.000"},
      {"BMP_NONUNF_TYPE", "None"},
      {"BMP_SPATIAL_DISTORTION_TYPE", "Simple_spatial"},
      {"BMP_SPATIAL_DISTORTION_INFO", " 65.00000  48.00000 0.01050 0.01050"},
      {"BMP_SPATIAL_DISTORTION_VECTORS", "1 0 0 -1"},
      {"SATURATED_VALUE", "500000"},
      {"SOURCE_WAVELENGTH", " 1.000000  1.541780"},
      {"SOURCE_POLARZ", "0.50 1 0 0"},
      {"SOURCE_SPECTRAL_DISPERSION", "0.0002 0.0002"},
      {"SOURCE_CROSSFIRE", "0.0002 0.0002 0.0 0.0"},
      {"SOURCE_SIZE", "0.0 0.0 0.0 0.0"},
      {"SOURCE_VECTORS", "0 0 1 0 1 0 1 0 0"},
      {"SOURCE_VALUES", "0 0"},
      {"CRYSTAL_GONIO_NUM_VALUES", "3"},
      {"CRYSTAL_GONIO_NAMES", "Omega Kappa Phi"},
      {"CRYSTAL_GONIO_UNITS", "deg deg deg"},
      {"CRYSTAL_GONIO_VECTORS",
       " 1.0000 0.0000 0.0000 -0.6428 0.0000 0.7660  1.0000 0.0000 0.0000"},
      {"CRYSTAL_GONIO_VALUES", "0.000 0.000 0.000"},
      {"CRYSTAL_GONIO_DESCRIPTION", "Single w/2-arc goniometer head"},
      {"ROTATION", "0.000  1.000  1.000  300.000  1.000 0.000 0.000 0.000 0.000 0.000"},
      {"SCAN_ROTATION", "0.000  1.000  1.000  300.000  1.000 0.000 0.000 0.000 0.000 0.000"},
      {"ROTATION_AXIS_NAME", "Phi"},
      {"SCAN_ROTATION_AXIS_NAME", "Phi"},
      {"ROTATION_VECTOR", " 1.0000 0.0000 0.0000"},
      {"SCAN_ROTATION_VECTOR", " 1.0000 0.0000 0.0000"},
      {"SCAN_SEQ_INFO", "42 1 0"},
      {"BMP_DATA_BYTE", "1"},
      {"BMP_HEADER_BYTE", "1078"},
      {"BMP_COLORS", "256"},
  };
  for (const auto& kv : kExpected) EXPECT_EQ(kv.second, Raw(oH, kv.first)) << kv.first;
  EXPECT_EQ(m_dir.file("image_0???.bmp"), Raw(oH, "SCAN_TEMPLATE"));

  // A 24-bit bitmap: three bytes a pixel, no palette, 2^24 colours.
  m.bits = 24;
  m.palette.clear();
  m.rows = Rows24(130, 96, 2);
  Cimage_header oH24;
  ASSERT_EQ(0, Read(BuildBmp(m), &oH24, &vec, &nData));
  EXPECT_EQ("3", Raw(oH24, "BMP_DATA_BYTE"));
  EXPECT_EQ("54", Raw(oH24, "BMP_HEADER_BYTE"));
  EXPECT_EQ("16777216", Raw(oH24, "BMP_COLORS"));
}

// Rows are padded to 4 bytes: 24 bits x 3 to 6 pixels take 12, 12, 16 and
// 20 bytes, 8 bits x 3 to 6 pixels 4, 4, 8 and 8 bytes.  The padding holds
// 0xAA, so a wrong stride shifts every later row.
TEST_F(WinBmpTest, RowStrideAndPadding) {
  struct Row {
    uint16_t bits;
    int width;
    int stride;
  };
  const Row kRows[] = {{24, 3, 12}, {24, 4, 12}, {24, 5, 16}, {24, 6, 20},
                       {8, 3, 4},   {8, 4, 4},   {8, 5, 8},   {8, 6, 8}};
  const int nH = 3;
  for (const Row& r : kRows) {
    SCOPED_TRACE(std::to_string(r.bits) + " bits, width " + std::to_string(r.width));
    Bmp m;
    m.width = r.width;
    m.height = nH;
    m.bits = r.bits;
    const int nPad = r.stride - r.width * r.bits / 8;
    if (r.bits == 8) {
      m.palette = Palette(256);
      m.rows = Rows8(r.width, nH, nPad, 256);
    } else {
      m.rows = Rows24(r.width, nH, nPad);
    }
    ASSERT_EQ(static_cast<size_t>(r.stride * nH), m.rows.size());
    Cimage_header oH;
    std::vector<unsigned short> vec;
    int nData = 0;
    ASSERT_EQ(0, Read(BuildBmp(m), &oH, &vec, &nData));
    ASSERT_EQ(0, nData);
    const std::vector<Rgb> vecPalette = Palette(256);
    for (int y = 0; y < nH; ++y)
      for (int x = 0; x < r.width; ++x) {
        const Rgb c = r.bits == 8 ? vecPalette[(7 * x + 3 * y) % 256] : Colour(x, y);
        EXPECT_EQ(Grey(c), vec[AtStored(x, y, r.width, nH)]) << x << "," << y;
      }
  }
}

TEST_F(WinBmpTest, GreyLevelsAreInverted) {
  // White, black, pure red and a mid grey, in one 24-bit row; the last row
  // of the file (the picture's top row) is row 0.
  const Rgb kColours[] = {{255, 255, 255}, {0, 0, 0}, {255, 0, 0}, {100, 100, 100}};
  const unsigned short kGrey[] = {0, 255, 170, 155};
  Bmp m;
  m.width = 4;
  m.height = 2;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) {
      const Rgb& c = kColours[(x + y) % 4];
      m.rows += static_cast<char>(c.b);
      m.rows += static_cast<char>(c.g);
      m.rows += static_cast<char>(c.r);
    }
  Cimage_header oH;
  std::vector<unsigned short> vec;
  int nData = 0;
  ASSERT_EQ(0, Read(BuildBmp(m), &oH, &vec, &nData));
  ASSERT_EQ(0, nData);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x)
      EXPECT_EQ(kGrey[(x + y) % 4], vec[AtStored(x, y, 4, 2)]) << x << "," << y;
}

// "biClrUsed" 0 means a full palette of 256 entries; 16 means 16 entries,
// the pixels right after them; indices beyond the palette read 0.
TEST_F(WinBmpTest, PaletteSizes) {
  for (uint32_t nClrUsed : {0u, 16u}) {
    SCOPED_TRACE(nClrUsed);
    const int nEntries = nClrUsed == 0 ? 256 : static_cast<int>(nClrUsed);
    Bmp m;
    m.width = 8;
    m.height = 4;
    m.bits = 8;
    m.clrUsed = nClrUsed;
    m.palette = Palette(nEntries);
    // Indices run up to 7 x 7 + 3 x 3 = 58, beyond a palette of 16.
    m.rows = Rows8(8, 4, 0, 256);
    Cimage_header oH;
    std::vector<unsigned short> vec;
    int nData = 0;
    ASSERT_EQ(0, Read(BuildBmp(m), &oH, &vec, &nData));
    ASSERT_EQ(0, nData);
    EXPECT_EQ(std::to_string(nEntries), Raw(oH, "BMP_COLORS"));
    EXPECT_EQ(std::to_string(54 + 4 * nEntries), Raw(oH, "BMP_HEADER_BYTE"));
    const std::vector<Rgb> vecPalette = Palette(nEntries);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 8; ++x) {
        const int nIndex = 7 * x + 3 * y;
        const unsigned short uiWant = nIndex < nEntries ? Grey(vecPalette[nIndex]) : 0;
        EXPECT_EQ(uiWant, vec[AtStored(x, y, 8, 4)]) << x << "," << y;
      }
  }
}

// Larger info headers move the palette; a larger pixel offset moves the
// pixels; both are followed through the image model's read as well.
TEST_F(WinBmpTest, LargeInfoHeaderAndPixelOffset) {
  struct Row {
    const char* pcName;
    uint16_t bits;
    uint32_t infoSize;
    int gap;
  };
  const Row kRows[] = {{"8 bits, 124-byte info header", 8, 124, 0},
                       {"24 bits, 124-byte info header", 24, 124, 0},
                       {"8 bits, gap after the palette", 8, 40, 10},
                       {"24 bits, pixel offset 64", 24, 40, 10},
                       {"24 bits, 124-byte header and gap", 24, 124, 6}};
  const int nW = 20, nH = 12;
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.pcName);
    Bmp m;
    m.width = nW;
    m.height = nH;
    m.bits = r.bits;
    m.infoSize = r.infoSize;
    m.gap = r.gap;
    if (r.bits == 8) {
      m.palette = Palette(256);
      m.rows = Rows8(nW, nH, 0, 256);
    } else {
      m.rows = Rows24(nW, nH, 0);
    }
    const std::string sBytes = BuildBmp(m);
    Cimage_header oH;
    std::vector<unsigned short> vec;
    int nData = 0;
    ASSERT_EQ(0, Read(sBytes, &oH, &vec, &nData));
    ASSERT_EQ(0, nData);
    EXPECT_EQ(std::to_string(14 + r.infoSize + 4 * m.palette.size() + r.gap),
              Raw(oH, "BMP_HEADER_BYTE"));
    const std::vector<Rgb> vecPalette = Palette(256);
    auto Want = [&](int x, int y) {
      return Grey(r.bits == 8 ? vecPalette[(7 * x + 3 * y) % 256] : Colour(x, y));
    };
    for (int y = 0; y < nH; ++y)
      for (int x = 0; x < nW; ++x) EXPECT_EQ(Want(x, y), vec[AtStored(x, y, nW, nH)]) << x << "," << y;

    // The same file through the image model (it is longer than one block).
    ASSERT_GT(sBytes.size(), 512u);
    const std::string sPath = m_dir.file("whole.bmp");
    Cimage oImage;
    ASSERT_NO_FATAL_FAILURE(ReadAsImage(sPath, sBytes, &oImage));
    ASSERT_EQ(nW, oImage.m_nDim[0]);
    ASSERT_EQ(nH, oImage.m_nDim[1]);
    for (int y = 0; y < nH; ++y)
      for (int x = 0; x < nW; ++x)
        EXPECT_EQ(Want(x, y), (oImage.*oImage.prfGetPixel)(x, nH - 1 - y)) << x << "," << y;
  }
}

// The rows of a picture (top row first, each padded) stored bottom-up or
// top-down: a bitmap of it, the height's sign telling the order.
Bmp Stored(Bmp m, const std::vector<std::string>& vecPictureRows, bool bTopDown) {
  m.height = static_cast<int32_t>(vecPictureRows.size());
  m.rows.clear();
  for (size_t i = 0; i < vecPictureRows.size(); ++i)
    m.rows += vecPictureRows[bTopDown ? i : vecPictureRows.size() - 1 - i];
  if (bTopDown) m.height = -m.height;
  return m;
}

// A JPEG file's pixels, grey (one byte a pixel) or colour (three).
struct Jpeg {
  int nW = 0, nH = 0, nComponents = 0;
  std::vector<unsigned char> vec;
  int Grey(int x, int y) const {
    const unsigned char* p = &vec[(static_cast<size_t>(y) * nW + x) * nComponents];
    return nComponents == 3 ? (p[0] + p[1] + p[2]) / 3 : p[0];
  }
};

bool DecodeJpeg(const std::string& sPath, Jpeg* po) {
  FILE* pFile = std::fopen(sPath.c_str(), "rb");
  if (pFile == nullptr) return false;
  jpeg_decompress_struct tInfo;
  jpeg_error_mgr tErr;
  tInfo.err = jpeg_std_error(&tErr);
  jpeg_create_decompress(&tInfo);
  jpeg_stdio_src(&tInfo, pFile);
  jpeg_read_header(&tInfo, TRUE);
  jpeg_start_decompress(&tInfo);
  po->nW = static_cast<int>(tInfo.output_width);
  po->nH = static_cast<int>(tInfo.output_height);
  po->nComponents = tInfo.output_components;
  po->vec.resize(static_cast<size_t>(po->nW) * po->nH * po->nComponents);
  while (tInfo.output_scanline < tInfo.output_height) {
    JSAMPROW p = &po->vec[static_cast<size_t>(tInfo.output_scanline) * po->nW * po->nComponents];
    jpeg_read_scanlines(&tInfo, &p, 1);
  }
  jpeg_finish_decompress(&tInfo);
  jpeg_destroy_decompress(&tInfo);
  std::fclose(pFile);
  return true;
}

// A picture of a black square at its top left on white, a mid grey pixel
// at its top right and a light one at its bottom left, every other pixel a
// shade of its place, stored bottom-up and top-down at 8 and 24 bits (odd
// widths: rows with padding): both orders give the picture's top row as
// image row 0, pixel (0, 0) its top-left pixel, the same pixels through
// the reader and the image model, and the same JPEG through the converter,
// whose top left is black.
TEST_F(WinBmpTest, BothRowOrdersReadAsThePictureIsShown) {
  const int nW = 41, nH = 30, nSquare = 10;
  auto Picture = [&](int x, int y) -> Rgb {
    if (x < nSquare && y < nSquare) return {0, 0, 0};
    if (x == nW - 1 && y == 0) return {128, 128, 128};
    if (x == 0 && y == nH - 1) return {200, 200, 200};
    const uint8_t u = static_cast<uint8_t>(230 + (x + 2 * y) % 20);
    return {u, static_cast<uint8_t>(u + 3), static_cast<uint8_t>(u - 3)};
  };
  // A palette of the picture's colours, for the 8-bit bitmap.
  std::vector<Rgb> vecPalette;
  auto Index = [&](const Rgb& c) {
    for (size_t i = 0; i < vecPalette.size(); ++i)
      if (vecPalette[i].r == c.r && vecPalette[i].g == c.g && vecPalette[i].b == c.b)
        return static_cast<char>(i);
    vecPalette.push_back(c);
    return static_cast<char>(vecPalette.size() - 1);
  };
  for (uint16_t uiBits : {uint16_t(8), uint16_t(24)}) {
    SCOPED_TRACE(std::to_string(uiBits) + " bits");
    vecPalette.clear();
    std::vector<std::string> vecRows;
    for (int y = 0; y < nH; ++y) {
      std::string sRow;
      for (int x = 0; x < nW; ++x) {
        const Rgb c = Picture(x, y);
        if (uiBits == 8) {
          sRow += Index(c);
        } else {
          sRow += static_cast<char>(c.b);
          sRow += static_cast<char>(c.g);
          sRow += static_cast<char>(c.r);
        }
      }
      sRow.resize((sRow.size() + 3) / 4 * 4, static_cast<char>(0xAA));
      vecRows.push_back(sRow);
    }
    ASSERT_LE(vecPalette.size(), 256u);
    Bmp m;
    m.width = nW;
    m.bits = uiBits;
    if (uiBits == 8) {
      m.palette = vecPalette;
      m.clrUsed = static_cast<uint32_t>(vecPalette.size());
    }
    std::vector<unsigned short> avecPixels[2];
    std::string asJpeg[2];
    for (int nOrder = 0; nOrder < 2; ++nOrder) {
      const bool bTopDown = nOrder == 1;
      SCOPED_TRACE(bTopDown ? "top-down" : "bottom-up");
      const std::string sBytes = BuildBmp(Stored(m, vecRows, bTopDown));
      Cimage_header oH;
      int nData = 0;
      ASSERT_EQ(0, Read(sBytes, &oH, &avecPixels[nOrder], &nData));
      ASSERT_EQ(0, nData);
      EXPECT_EQ(std::to_string(nH), Raw(oH, "SIZE2"));
      EXPECT_EQ(std::to_string(nW) + " " + std::to_string(nH), Raw(oH, "BMP_DETECTOR_DIMENSIONS"));
      const std::vector<unsigned short>& vec = avecPixels[nOrder];
      EXPECT_EQ(255, vec[0]);                                  // top left: black
      EXPECT_EQ(Grey({128, 128, 128}), vec[nW - 1]);           // top right
      EXPECT_EQ(Grey({200, 200, 200}), vec[(nH - 1) * nW]);    // bottom left
      for (int y = 0; y < nH; ++y)
        for (int x = 0; x < nW; ++x)
          ASSERT_EQ(Grey(Picture(x, y)), vec[static_cast<size_t>(y) * nW + x]) << x << "," << y;

      // Through the image model, and the converter (window 0 to 255, at
      // the bitmap's own size).
      const std::string sName = bTopDown ? "top_down.bmp" : "bottom_up.bmp";
      const std::string sPath = m_dir.file(sName);
      Cimage oImage;
      ASSERT_NO_FATAL_FAILURE(ReadAsImage(sPath, sBytes, &oImage));
      ASSERT_EQ(nW, oImage.m_nDim[0]);
      ASSERT_EQ(nH, oImage.m_nDim[1]);
      for (int y = 0; y < nH; ++y)
        for (int x = 0; x < nW; ++x)
          ASSERT_EQ(vec[static_cast<size_t>(y) * nW + x], (oImage.*oImage.prfGetPixel)(x, y))
              << x << "," << y;
#ifdef POMRIX2JPEG_PATH
      std::string sOut;
      const std::string sOutDir =
          m_dir.file((bTopDown ? "jpeg_top_down_" : "jpeg_bottom_up_") + std::to_string(uiBits));
      ASSERT_EQ(0, mkdir(sOutDir.c_str(), 0700));
      ASSERT_EQ(0, pomrix_test::RunProgram(
                       {POMRIX2JPEG_PATH, "-s", "0", "0", "-c", "0", "255", "-d", sOutDir, sPath},
                       &sOut))
          << sOut;
      const std::string sJpeg = sOutDir + "/" + (bTopDown ? "top_down.jpg" : "bottom_up.jpg");
      asJpeg[nOrder] = ReadFile(sJpeg);
      Jpeg tJpeg;
      ASSERT_TRUE(DecodeJpeg(sJpeg, &tJpeg));
      ASSERT_EQ(nW, tJpeg.nW);
      ASSERT_EQ(nH, tJpeg.nH);
      // The square's middle black, below it and right of it white.
      EXPECT_LT(tJpeg.Grey(nSquare / 2, nSquare / 2), 40);
      EXPECT_GT(tJpeg.Grey(nSquare / 2, nH - 1 - nSquare / 2), 200);
      EXPECT_GT(tJpeg.Grey(nW - 1 - nSquare / 2, nSquare / 2), 200);
#endif
    }
    EXPECT_TRUE(avecPixels[0] == avecPixels[1]);
#ifdef POMRIX2JPEG_PATH
    ASSERT_FALSE(asJpeg[0].empty());
    EXPECT_TRUE(asJpeg[0] == asJpeg[1]) << "the two orders give different JPEGs";
#endif
  }
}

TEST_F(WinBmpTest, UnreadableBitmapsAreRefused) {
  struct Row {
    const char* pcName;
    std::function<void(Bmp*)> fnChange;
    const char* pcMessage;
  };
  const Row kRows[] = {
      {"1 bit", [](Bmp* p) { p->bits = 1; }, "1 bits per pixel"},
      {"4 bits", [](Bmp* p) { p->bits = 4; }, "4 bits per pixel"},
      {"16 bits", [](Bmp* p) { p->bits = 16; }, "16 bits per pixel"},
      {"32 bits", [](Bmp* p) { p->bits = 32; }, "32 bits per pixel"},
      {"run-length 8",
       [](Bmp* p) {
         p->bits = 8;
         p->palette = Palette(256);
         p->compression = 1;
       },
       "compression 1"},
      {"bit fields", [](Bmp* p) { p->compression = 3; }, "compression 3"},
      {"zero width", [](Bmp* p) { p->width = 0; }, "dimensions 0 by 4"},
      {"negative width", [](Bmp* p) { p->width = -4; }, "dimensions -4 by 4"},
      {"zero height", [](Bmp* p) { p->height = 0; }, "dimensions 4 by 0"},
      // No row count in 32 bits.
      {"height of -2^31", [](Bmp* p) { p->height = INT32_MIN; }, "dimensions 4 by -2147483648"},
      // Rows of 6 GiB, 2^31 - 1 of them, in either order: no size in 63 bits.
      {"largest bottom-up pixel array",
       [](Bmp* p) {
         p->width = INT32_MAX;
         p->height = INT32_MAX;
       },
       "pixel array of 2147483647 by 2147483647 does not fit"},
      {"largest top-down pixel array",
       [](Bmp* p) {
         p->width = INT32_MAX;
         p->height = -INT32_MAX;
       },
       "pixel array of 2147483647 by -2147483647 does not fit"},
      {"top-down, rows missing",
       [](Bmp* p) {
         p->height = -p->height;
         p->rows.resize(p->rows.size() - 1);
       },
       "its pixels need"},
      {"top-down run-length 8",
       [](Bmp* p) {
         p->height = -p->height;
         p->bits = 8;
         p->palette = Palette(256);
         p->compression = 1;
       },
       "compression 1"},
      {"12-byte info header", [](Bmp* p) { p->infoSize = 12; }, "info header of 12 bytes"},
      {"pixels inside the palette",
       [](Bmp* p) {
         p->bits = 8;
         p->palette = Palette(256);
         p->offBitsAdjust = -4;
       },
       "inside the headers or palette"},
      {"pixels inside the info header", [](Bmp* p) { p->offBitsAdjust = -20; },
       "inside the headers or palette"},
      {"pixels beyond the file", [](Bmp* p) { p->offBitsAdjust = 100; }, "its pixels need"},
      // Refused for every input, a pipe's as a file's, whatever the file holds.
      {"pixel offset beyond the header limit",
       [](Bmp* p) { p->offBitsAdjust = static_cast<int32_t>(Cimage_header::ms_llMaxHeaderBytes); },
       "exceeds the 4194304 bytes a header may hold"},
      {"rows missing", [](Bmp* p) { p->rows.resize(p->rows.size() - 1); }, "its pixels need"},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.pcName);
    Bmp m;
    m.width = 4;
    m.height = 4;
    m.rows = Rows24(4, 4, 0);
    r.fnChange(&m);
    Cimage_header oH;
    std::vector<unsigned short> vec;
    int nData = 0;
    std::string sOut;
    EXPECT_EQ(1, Read(BuildBmp(m), &oH, &vec, &nData, &sOut));
    EXPECT_NE(std::string::npos, sOut.find("ERROR in nReadWindowsBMPHeader")) << sOut;
    EXPECT_NE(std::string::npos, sOut.find(r.pcMessage)) << sOut;
    EXPECT_TRUE(oH.m_oKeywords.empty());
  }
}

TEST_F(WinBmpTest, PixelReadFailures) {
  Bmp m;
  m.width = 4;
  m.height = 4;
  m.rows = Rows24(4, 4, 0);
  const std::string sBytes = BuildBmp(m);
  Cimage_header oH;
  std::vector<unsigned short> vec;
  int nData = 0;
  ASSERT_EQ(0, Read(sBytes, &oH, &vec, &nData));
  ASSERT_EQ(0, nData);

  const std::string sPath = m_dir.file("short.bmp");
  auto ReadData = [&](const std::string& sFile, Cimage_header* poH, std::string* psOut) {
    EXPECT_TRUE(WriteFile(sPath, sFile));
    int nLen = static_cast<int>(sPath.size()), nOpen = 0, nClose = 0, nStat = 0;
    *psOut = Captured([&] {
      dskbor(&kUnit, sPath.c_str(), &nLen, &nOpen);
      nStat = nReadWindowsBMPData(&kUnit, vec.data(), poH);
      dskbcr(&kUnit, &nClose);
    });
    return nStat;
  };
  std::string sOut;
  // A pixel array cut short: the block read's status.
  EXPECT_NE(0, ReadData(sBytes.substr(0, sBytes.size() - 5), &oH, &sOut));
  EXPECT_NE(std::string::npos, sOut.find("ERROR in nReadWindowsBMP!\n"));
  // A missing layout keyword: its lookup status.
  for (const char* pcKeyword : {"SIZE1", "BMP_DATA_BYTE", "BMP_HEADER_BYTE", "BMP_COLORS"}) {
    SCOPED_TRACE(pcKeyword);
    Cimage_header oLess(oH);
    oLess.nDelete(Cstring(pcKeyword));
    EXPECT_EQ(2, ReadData(sBytes, &oLess, &sOut));
    EXPECT_NE(std::string::npos, sOut.find("ERROR in nReadWindowsBMP!\n"));
  }
  // Layout keywords that do not fit the file.
  for (const std::pair<const char*, const char*>& kv :
       {std::make_pair("BMP_DATA_BYTE", "2"), std::make_pair("BMP_HEADER_BYTE", "20")}) {
    SCOPED_TRACE(kv.first);
    Cimage_header oBad(oH);
    oBad.nReplaceValue(Cstring(kv.first), Cstring(kv.second));
    EXPECT_NE(0, ReadData(sBytes, &oBad, &sOut));
    EXPECT_NE(std::string::npos, sOut.find("ERROR in nReadWindowsBMP!\n"));
  }
}

// Run-length compressed 8-bit rows, decoded into plain rows of the stride.
bool DecodeRLE8(const unsigned char* pc, size_t nLen, int nW, int nH, int nStride,
                std::string* psRows) {
  psRows->assign(static_cast<size_t>(nStride) * nH, '\0');
  size_t i = 0;
  int x = 0, y = 0;
  while (i + 1 < nLen && y < nH) {
    const int nCount = pc[i], nValue = pc[i + 1];
    i += 2;
    if (nCount > 0) {
      for (int k = 0; k < nCount && x < nW; ++k)
        (*psRows)[y * nStride + x++] = static_cast<char>(nValue);
    } else if (nValue == 0) {
      x = 0;
      ++y;
    } else if (nValue == 1) {
      return true;
    } else if (nValue == 2) {
      if (i + 1 >= nLen) return false;
      x += pc[i];
      y += pc[i + 1];
      i += 2;
    } else {
      for (int k = 0; k < nValue && i < nLen; ++k, ++i)
        if (x < nW) (*psRows)[y * nStride + x++] = static_cast<char>(pc[i]);
      if (nValue % 2) ++i;
    }
  }
  return y >= nH - 1;
}

void CheckAgainstExpected(Cimage& oImage, const ExpectedImage& oExp) {
  ASSERT_EQ(oExp.size1, oImage.m_nDim[0]);
  ASSERT_EQ(oExp.size2, oImage.m_nDim[1]);
  // The expected values are the stored grey levels; the image holds 255
  // minus them.
  double dSum = 0, dMin = 1e30, dMax = -1e30;
  for (int y = 0; y < oImage.m_nDim[1]; ++y)
    for (int x = 0; x < oImage.m_nDim[0]; ++x) {
      double d = 255.0 - (oImage.*oImage.prfGetPixel)(x, y);
      dSum += d;
      dMin = std::min(dMin, d);
      dMax = std::max(dMax, d);
    }
  EXPECT_EQ(oExp.sum, dSum);
  EXPECT_EQ(oExp.min, dMin);
  EXPECT_EQ(oExp.max, dMax);
  // The listing counts rows from the top of the picture, as the image holds
  // them.
  for (const auto& p : oExp.pixels)
    EXPECT_EQ(p.value, 255.0 - (oImage.*oImage.prfGetPixel)(p.x, p.y)) << p.x << "," << p.y;
}

TEST_F(WinBmpTest, OutsideBitmaps) {
  POMRIX_REQUIRE_FIXTURES();
  ExpectedImage oExp;

  // The 24-bit bitmap is read as stored.
  ASSERT_TRUE(LoadExpected("rgb24_130x96.bmp", &oExp));
  {
    Cimage oImage;
    int nStat = -1;
    std::string sOut =
        Captured([&] { nStat = oImage.nRead(Cstring(FixturePath("rgb24_130x96.bmp").c_str())); });
    ASSERT_EQ(0, nStat) << sOut;
    EXPECT_EQ("Windows_Bitmap", Raw(oImage.m_oHeader, "ORIGINAL_IMAGE_FORMAT"));
    CheckAgainstExpected(oImage, oExp);
  }
  // Its rows stored top-down (the height negated, the rows in reverse)
  // read as the same picture.
  {
    const std::string sRgb = ReadFile(FixturePath("rgb24_130x96.bmp"));
    const unsigned char* pcRgb = reinterpret_cast<const unsigned char*>(sRgb.data());
    const size_t nOff = pcRgb[10] | (pcRgb[11] << 8), nRow = 392;
    ASSERT_EQ(nOff + 96 * nRow, sRgb.size());
    std::string sTopDown = sRgb.substr(0, nOff);
    PutLE(&sTopDown, 22, static_cast<uint32_t>(-96), 4);
    for (int y = 95; y >= 0; --y) sTopDown += sRgb.substr(nOff + static_cast<size_t>(y) * nRow, nRow);
    const std::string sPath = m_dir.file("rgb24_top_down.bmp");
    Cimage oImage;
    ASSERT_NO_FATAL_FAILURE(ReadAsImage(sPath, sTopDown, &oImage));
    CheckAgainstExpected(oImage, oExp);
  }

  // The 8-bit bitmap is run-length compressed, which is refused; its rows,
  // decoded here and stored plainly after its own palette, read right.
  ASSERT_TRUE(LoadExpected("grey8_130x96.bmp", &oExp));
  const std::string sFixture = ReadFile(FixturePath("grey8_130x96.bmp"));
  ASSERT_GT(sFixture.size(), 1078u);
  {
    Cimage_header oH;
    std::vector<unsigned short> vec;
    int nData = 0;
    std::string sOut;
    EXPECT_EQ(1, Read(sFixture, &oH, &vec, &nData, &sOut));
    EXPECT_NE(std::string::npos, sOut.find("compression 1")) << sOut;
    Cimage oRefused;
    int nStat = 0;
    sOut =
        Captured([&] { nStat = oRefused.nRead(Cstring(FixturePath("grey8_130x96.bmp").c_str())); });
    EXPECT_NE(0, nStat) << sOut;
    EXPECT_NE(std::string::npos, sOut.find("compression 1")) << sOut;
  }
  const unsigned char* pc = reinterpret_cast<const unsigned char*>(sFixture.data());
  ASSERT_EQ(1078u, pc[10] | (pc[11] << 8));
  Bmp m;
  m.width = 130;
  m.height = 96;
  m.bits = 8;
  for (int i = 0; i < 256; ++i)
    m.palette.push_back({pc[54 + 4 * i + 2], pc[54 + 4 * i + 1], pc[54 + 4 * i]});
  ASSERT_TRUE(DecodeRLE8(pc + 1078, sFixture.size() - 1078, 130, 96, 132, &m.rows));
  {
    const std::string sPath = m_dir.file("grey8_plain.bmp");
    Cimage oImage;
    ASSERT_NO_FATAL_FAILURE(ReadAsImage(sPath, BuildBmp(m), &oImage));
    CheckAgainstExpected(oImage, oExp);
  }
  // The same rows stored top-down read as the same picture.
  std::vector<std::string> vecRows;
  for (int y = 95; y >= 0; --y) vecRows.push_back(m.rows.substr(static_cast<size_t>(y) * 132, 132));
  const std::string sPath = m_dir.file("grey8_top_down.bmp");
  Cimage oImage;
  ASSERT_NO_FATAL_FAILURE(ReadAsImage(sPath, BuildBmp(Stored(m, vecRows, true)), &oImage));
  CheckAgainstExpected(oImage, oExp);
}

}  // namespace
