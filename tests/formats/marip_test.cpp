// Tests of the MAR imaging-plate header reader: the choice of header form,
// keyword text overrides, rotations across 0/360, overflow lists, and the
// packed outside fixture read through the reader and the image model.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cimage.h"
#include "Cimage_header.h"
#include "dskio.h"
#include "marip.h"
#include "pck.h"
#include "pomrixsys.h"
#include "test_support.h"

using pomrix_test::ExpectedImage;
using pomrix_test::FixturePath;
using pomrix_test::LoadExpected;
using pomrix_test::ReadFile;
using pomrix_test::RunProgram;
using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;
using pomrix_test::WriteFile;

namespace {

bool HostIsBig() { return nGetByteOrderCPU() == eCPU_big_endian; }
// The expected byte orders are named relative to the machine the test runs on, so the same cases
// hold on a little-endian and on a big-endian host.
std::string HostOrder() { return HostIsBig() ? "big_endian" : "little_endian"; }
std::string OtherOrder() { return HostIsBig() ? "little_endian" : "big_endian"; }

// Reverses the four bytes: 0x11223344 becomes 0x44332211. It is its own inverse, so the same
// function writes words of the other byte order and reads them back.
uint32_t Swap32(uint32_t u) {
  return (u >> 24) | ((u >> 8) & 0xFF00u) | ((u << 8) & 0xFF0000u) | (u << 24);
}

// A header area of nSize zero bytes, filled field by field.
class Area {
 public:
  // The bytes start as zeros, so a field that no setter touches is read as 0. The swap flag is
  // fixed here and holds for integers, floats and overflow entries alike, but not for text.
  // Setters return the object so that calls can be chained.
  explicit Area(size_t nSize = 4096, bool bSwap = false) : m_s(nSize, '\0'), m_bSwap(bSwap) {}
  Area& Int(size_t nPos, int32_t n) {
    // The bits are handled as unsigned, so the shifts in the swap bring in no sign bits; a value
    // such as -1500 keeps its two's complement pattern. The four bytes must lie inside the area,
    // since this setter does not lengthen it.
    uint32_t u = static_cast<uint32_t>(n);
    if (m_bSwap) u = Swap32(u);
    std::memcpy(&m_s[nPos], &u, 4);
    return *this;
  }
  // Addresses the area as an array of 32-bit words: position 30 is byte 120, and position 31 ends
  // at byte 127, just before the text that many tests put at 128.
  Area& Pos(int nIndex, int32_t n) { return Int(static_cast<size_t>(nIndex) * 4, n); }
  Area& Float(size_t nPos, float f) {
    // The float goes through its bit pattern, not its numeric value, so that Int can swap its
    // bytes like those of an integer.
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return Int(nPos, static_cast<int32_t>(u));
  }
  Area& Text(size_t nPos, const std::string& s) {
    // As many bytes are replaced as are put in, so the fields after the text stay where they are
    // as long as the text ends inside the area.
    m_s.replace(nPos, s.size(), s);
    return *this;
  }
  // Overflow entries (offset from 1, value) appended after the area.
  Area& Entry(int32_t nOffset, int32_t nValue) {
    // The old length is where the new entry starts. Entries therefore follow the area in the order
    // of the calls, and a packed stream has to be appended only after the last of them and its
    // padding.
    size_t n = m_s.size();
    m_s.resize(n + 8);
    uint32_t au[2] = {static_cast<uint32_t>(nOffset), static_cast<uint32_t>(nValue)};
    if (m_bSwap) {
      au[0] = Swap32(au[0]);
      au[1] = Swap32(au[1]);
    }
    std::memcpy(&m_s[n], au, 8);
    return *this;
  }
  Area& Append(const std::string& s) {
    m_s += s;
    return *this;
  }
  const std::string& str() const { return m_s; }

 private:
  std::string m_s;
  bool m_bSwap;
};

// A packed-form block: 1234, the size, the overflow count, pixel 100 um.
Area Packed(int nSize, int nHigh = 0, bool bSwap = false) {
  // Lengths and angles are stored here in thousandths: 150000 is read as a distance of 150.0, and
  // 10000 and 11000 as a rotation from 10 to 11 degrees. The wavelength is in millionths, 1541800
  // being 1.5418. Tests set or overwrite further positions on the returned area.
  Area o(4096, bSwap);
  o.Pos(0, 1234).Pos(1, nSize).Pos(2, nHigh).Pos(6, 100).Pos(7, 100);
  o.Pos(8, 150000).Pos(9, 1541800).Pos(10, 10000).Pos(11, 11000);
  return o;
}

// A MAR300 binary header.
Area Mar300(int nPixels, int nRecl, bool bSwap, float fOmega = 0.0f) {
  // Unlike the packed block, this form has no leading 1234: the first two words are the plate's
  // dimensions and the third a record length, in these tests twice the pixels of a row. Physical
  // values are floats in their own units, so 200.0 at byte 80 is the distance itself.
  Area o(4096, bSwap);
  o.Int(0, nPixels).Int(4, nPixels).Int(8, nRecl).Int(16, 0).Int(32, 30);
  o.Float(68, 90.0f).Float(72, 91.5f).Float(76, 0.9f).Float(80, 200.0f);
  o.Float(84, 5.0f).Float(88, 6.0f).Float(92, fOmega);
  return o;
}

// Cleared before each test, so that a value left in the calling shell cannot reach a read or a
// keyword lookup. The one test that wants POMRIX_KORVA_IGNORE sets it again around a single read.
const char* const kEnvUnset[] = {
    "SIZE1", "SIZE2", "COMPRESSION", "BYTE_ORDER", "Data_type", "TYPE", "DIM",
    "VIZIZEVOR_ORIENTATION", "ORIGINAL_IMAGE_FORMAT", "SATURATED_VALUE", "ROTATION",
    "SCAN_ROTATION", "CRYSTAL_GONIO_VALUES", "SOURCE_WAVELENGTH", "SOURCE_POLARZ",
    "OVERFLOW_COUNT", "OVERFLOW_OFFSET", "OVERFLOW_VALUES", "SCAN_SEQ_INFO", "SCAN_TEMPLATE",
    "DETECTOR_NAMES", "MARIP_FORMAT", "MARIP_DETECTOR_SIZE", "MARIP_GONIO_VALUES",
    "MARIP_GONIO_VECTORS", "MARIP_SPATIAL_DISTORTION_INFO", "MARIP_SPATIAL_DISTORTION_VECTORS",
    "KORVA_COMPRESSION_RATIO", "FILENAME", "HEADER_BYTES", "POMRIX_IMAGE_APPLYMASK",
    "POMRIX_KORVA_IGNORE", "OSC_RANGE", "OSC_START", "PHIST", "PHIINC", "BitmapSize",
    "MARIP_NONUNF_TYPE", "POMRIX_IGNORE_ROTATION"};

// Gives each test a fresh directory and a cleared environment. Read calls the header reader
// directly, which allows a file size to be claimed that the file does not have; tests of pixel
// values go through Cimage instead.
class MarIP : public ::testing::Test {
 protected:
  void SetUp() override {
    // The guards are kept in a member of the fixture, so they stay in force for the whole test
    // body and end with the fixture object, not with this function.
    for (const char* pc : kEnvUnset) m_vecEnv.emplace_back(new ScopedEnv(pc, nullptr));
  }

  // Writes the bytes to a file and reads its header as the image model
  // does: unit 1, the first 512 bytes handed over.  The unit's position
  // after the read goes to *plPos.
  int Read(const std::string& sBytes, Cimage_header* poH, long lFileSize = -2,
           const std::string& sName = "img_0001.mar2300", long* plPos = nullptr) {
    std::string sPath = m_oDir.file(sName);
    // EXPECT is used in this helper because a fatal ASSERT can stand only in a function returning
    // void, and this one returns the reader's status.
    EXPECT_TRUE(WriteFile(sPath, sBytes));
    // The default of -2 stands for the true length. A test passes another size to make the reader
    // choose between plain and packed pixels without writing megabytes of them.
    if (lFileSize == -2) lFileSize = static_cast<long>(sBytes.size());
    int nUnit = 1, nLen = static_cast<int>(sPath.size()), nStat = 0;
    dskbor(&nUnit, sPath.c_str(), &nLen, &nStat);
    EXPECT_EQ(0, nStat);
    // One byte longer than the block and zeroed first, so the text in it is terminated even when
    // all 512 bytes are filled.
    char acBlock[513];
    std::memset(acBlock, 0, sizeof(acBlock));
    int nCount = 512;
    dskbr(&nUnit, acBlock, &nCount, &nStat);
    int nRead = nReadMARIPHeader(&nUnit, lFileSize, Cstring(sPath.c_str()), acBlock, poH);
    // The position has to be taken before the unit is closed. It shows how much of the overflow
    // list and its padding the reader consumed.
    if (plPos) *plPos = std::ftell(pFdskfile(&nUnit));
    // Every call uses unit 1, so it is released here for the next file.
    dskbcr(&nUnit, &nStat);
    return nRead;
  }

  static std::string Value(Cimage_header& oH, const char* pcKeyword) {
    Cstring s;
    // The marker keeps a keyword that is missing apart from one that is present with an empty
    // value; tests rely on both.
    if (oH.nGetValue(Cstring(pcKeyword), &s) != 0) return "<absent>";
    return s.string();
  }
  static std::vector<double> Numbers(Cimage_header& oH, const char* pcKeyword, int n) {
    // The filler is a number that no test expects, so an element the lookup leaves unwritten shows
    // up in the comparison.
    std::vector<double> vec(static_cast<size_t>(n), -12345.0);
    EXPECT_EQ(0, oH.nGetValue(Cstring(pcKeyword), n, vec.data())) << pcKeyword;
    return vec;
  }

  TempDir m_oDir;
  std::vector<std::unique_ptr<ScopedEnv>> m_vecEnv;
};

void ExpectNear(const std::vector<double>& vecExpected, const std::vector<double>& vecGot,
                const char* pcWhat) {
  // A fatal failure here leaves only this helper, not the calling test. It also keeps the loop
  // from indexing past the shorter of the two vectors.
  ASSERT_EQ(vecExpected.size(), vecGot.size()) << pcWhat;
  for (size_t i = 0; i < vecGot.size(); ++i)
    EXPECT_NEAR(vecExpected[i], vecGot[i], 1e-6) << pcWhat << " [" << i << "]";
}

}  // namespace

// Runs one small file through each way of recognising the header: the leading 1234, the MAR300
// binary fields, and the word FORMAT in the text. The expected byte order follows the file only
// for plain pixels; for packed ones it is the host's, even when the header was swapped.
TEST_F(MarIP, FormSelection) {
  // One record of 2400 bytes and 1200 x 1200 pixels of two bytes make 2882400. A claimed size of
  // at least this reads as plain, one byte less as packed. The 2000-pixel case claims 100000
  // bytes, far below the 8004000 its plain form would take.
  const long kUnpacked = 2400 + 2 * 1200L * 1200L;
  // The text is placed at byte 128, inside the 512 bytes handed to the reader, and the leading
  // words stay zero so that no binary form matches. Where nothing follows FORMAT, the size
  // expected is 2000 and the distance 100.
  std::string sText = "FORMAT 1500 PCK 2250000\nDISTANCE 120.0\n";
  struct {
    const char* pcName;
    std::string sBytes;
    long lFileSize;
    int nSize;
    const char* pcCompression;
    std::string sOrder;
    double dDistance;
  } astCases[] = {
      {"packed, native", Packed(300).str(), -2, 300, "PCK", HostOrder(), 150.0},
      {"packed, swapped", Packed(300, 0, true).str(), -2, 300, "PCK", HostOrder(), 150.0},
      {"MAR300 plain", Mar300(1200, 2400, false).str(), kUnpacked, 1200, "<absent>",
       HostOrder(), 200.0},
      {"MAR300 plain, swapped", Mar300(1200, 2400, true).str(), kUnpacked + 10, 1200,
       "<absent>", OtherOrder(), 200.0},
      {"MAR300 packed", Mar300(1200, 2400, false).str(), kUnpacked - 1, 1200, "PCK",
       HostOrder(), 200.0},
      {"MAR300 packed, swapped", Mar300(2000, 4000, true).str(), 100000, 2000, "PCK",
       HostOrder(), 200.0},
      {"keyword text", Area().Text(128, sText).str(), -2, 1500, "PCK", HostOrder(), 120.0},
      {"keyword text, no words after FORMAT", Area().Text(128, "x FORMAT").str(), -2, 2000,
       "<absent>", HostOrder(), 100.0},
  };
  for (auto& st : astCases) {
    Cimage_header oH;
    // The checks in this loop are non-fatal, so one failing form does not hide the results of the
    // others.
    EXPECT_EQ(0, Read(st.sBytes, &oH, st.lFileSize)) << st.pcName;
    EXPECT_EQ(std::to_string(st.nSize), Value(oH, "SIZE1")) << st.pcName;
    EXPECT_EQ(std::to_string(st.nSize), Value(oH, "SIZE2")) << st.pcName;
    EXPECT_EQ(st.pcCompression, Value(oH, "COMPRESSION")) << st.pcName;
    EXPECT_EQ(st.sOrder, Value(oH, "BYTE_ORDER")) << st.pcName;
    EXPECT_EQ("unsigned short int", Value(oH, "Data_type")) << st.pcName;
    EXPECT_EQ("MARIP_", Value(oH, "DETECTOR_NAMES")) << st.pcName;
    EXPECT_EQ("65535", Value(oH, "SATURATED_VALUE")) << st.pcName;
    EXPECT_EQ("-X+Y", Value(oH, "VIZIZEVOR_ORIENTATION")) << st.pcName;
    EXPECT_NEAR(st.dDistance, Numbers(oH, "MARIP_GONIO_VALUES", 6)[5], 1e-9) << st.pcName;
  }
}

TEST_F(MarIP, PackedBlockValues) {
  // The block is written swapped, so each number below also proves that the reader turned its word
  // round, including the negative angle at position 14.
  Area o = Packed(300, 0, true);
  // The beam centre is stored in hundredths of a pixel, 15050 giving 150.5 and 14925 giving
  // 149.25. Angles and the time are in thousandths, so 2500 is 2.5 degrees and 45000 is 45
  // seconds.
  o.Pos(12, 2500).Pos(14, -1500).Pos(15, 12000).Pos(29, 45000).Pos(30, 15050).Pos(31, 14925);
  Cimage_header oH;
  ASSERT_EQ(0, Read(o.str(), &oH));
  // 300 pixels of 100 um are 30 mm along each side.
  ExpectNear({30.0, 30.0}, Numbers(oH, "MARIP_DETECTOR_SIZE", 2), "detector size");
  ExpectNear({0, 12.0, 0, 0, 0, 150.0}, Numbers(oH, "MARIP_GONIO_VALUES", 6), "gonio");
  EXPECT_EQ("0 0 1 1 0 0 0 1 0 1 0 0 0 1 0 0 0 -1", Value(oH, "MARIP_GONIO_VECTORS"));
  ExpectNear({150.5, 149.25, 0.1, 0.1}, Numbers(oH, "MARIP_SPATIAL_DISTORTION_INFO", 4),
             "spatial");
  EXPECT_EQ("1 0 0 -1", Value(oH, "MARIP_SPATIAL_DISTORTION_VECTORS"));
  ExpectNear({1.0, 1.5418}, Numbers(oH, "SOURCE_WAVELENGTH", 2), "wavelength");
  ExpectNear({1.0, 0.0, 1.0, 0.0}, Numbers(oH, "SOURCE_POLARZ", 4), "polarz");
  ExpectNear({2.5, -1.5, 0.0}, Numbers(oH, "CRYSTAL_GONIO_VALUES", 3), "crystal gonio");
  EXPECT_EQ("Omega LgArc SmArc", Value(oH, "CRYSTAL_GONIO_NAMES"));
  ExpectNear({10, 11, 1, 45, 1, 0, 0, 0, 0, 0}, Numbers(oH, "ROTATION", 10), "rotation");
  ExpectNear({10, 11, 1, 45, 1, 0, 0, 0, 0, 0}, Numbers(oH, "SCAN_ROTATION", 10), "scan rot");
  EXPECT_EQ("Omega", Value(oH, "ROTATION_AXIS_NAME"));
  EXPECT_EQ("Simple_mask", Value(oH, "MARIP_NONUNF_TYPE"));
  EXPECT_EQ("1 1 0", Value(oH, "SCAN_SEQ_INFO"));
  std::string sTemplate = Value(oH, "SCAN_TEMPLATE");
  // The template starts with the path of the temporary directory, which changes from run to run,
  // so only the last 16 characters, the length of the file name, are compared.
  EXPECT_EQ("img_????.mar2300", sTemplate.substr(sTemplate.size() - 16));
  EXPECT_EQ("0", Value(oH, "OVERFLOW_COUNT"));
  EXPECT_EQ("MARIP conversion", Value(oH, "MARIP_DETECTOR_DESCRIPTION"));
  EXPECT_EQ("", Value(oH, "ORIGINAL_IMAGE_FORMAT"));
}

// Checks the order of precedence: a usable word in the text wins over the block, the block over a
// default. With TIME 60.0 and 30000 in the block the time is 60; without the word it is 30; with
// neither it is 20.
TEST_F(MarIP, KeywordTextOverrides) {
  struct {
    const char* pcName;
    std::string sText;
    int nBeam30;
    int nTime29;
    std::vector<double> vecBeam;
    double dTime;
    double dDistance;
    double dWavelength;
    double dPolar;
  } astCases[] = {
      {"CENTER words", "CENTER X 1150.0 Y 1151.5\n", 115000, 0, {1150.0, 1151.5}, 20, 150, 1.5418,
       1.0},
      {"beam from the block", "", 115000, 0, {1150.0, 1150.0}, 20, 150, 1.5418, 1.0},
      {"half the size", "CENTER X 5\n", 0, 0, {150.0, 150.0}, 20, 150, 1.5418, 1.0},
      {"TIME word", "TIME 60.0\n", 0, 30000, {150.0, 150.0}, 60, 150, 1.5418, 1.0},
      {"time from the block", "", 0, 30000, {150.0, 150.0}, 30, 150, 1.5418, 1.0},
      {"DISTANCE 0", "DISTANCE 0\n", 0, 0, {150.0, 150.0}, 20, 100, 1.5418, 1.0},
      {"DISTANCE word", "DISTANCE 333.5\n", 0, 0, {150.0, 150.0}, 20, 333.5, 1.5418, 1.0},
      {"WAVELENGTH and POLAR", "WAVELENGTH 0.9793\nPOLAR 0.95\n", 0, 0, {150, 150}, 20, 150,
       0.9793, 0.95},
      {"POLAR 0", "POLAR 0\nWAVELENGTH -1\n", 0, 0, {150, 150}, 20, 150, 1.0, 0.5},
  };
  for (auto& st : astCases) {
    Area o = Packed(300);
    // Position 31 ends at byte 127 and the text starts at 128, so the block's values and the words
    // cannot overwrite each other. A zero at positions 29 to 31 means that the block gives no
    // value.
    o.Pos(30, st.nBeam30).Pos(31, st.nBeam30).Pos(29, st.nTime29).Text(128, st.sText);
    Cimage_header oH;
    ASSERT_EQ(0, Read(o.str(), &oH)) << st.pcName;
    std::vector<double> vecInfo = Numbers(oH, "MARIP_SPATIAL_DISTORTION_INFO", 4);
    EXPECT_NEAR(st.vecBeam[0], vecInfo[0], 1e-6) << st.pcName;
    // CENTER X 5 without a Y word does not set the beam: both coordinates come out as 150, half of
    // the 300 pixels.
    EXPECT_NEAR(st.vecBeam[1], vecInfo[1], 1e-6) << st.pcName;
    EXPECT_NEAR(st.dTime, Numbers(oH, "ROTATION", 10)[3], 1e-9) << st.pcName;
    // DISTANCE 0 does not fall back to the block's 150 but gives 100. In the same way WAVELENGTH
    // -1 gives 1.0 and POLAR 0 gives 0.5 in the checks below.
    EXPECT_NEAR(st.dDistance, Numbers(oH, "MARIP_GONIO_VALUES", 6)[5], 1e-9) << st.pcName;
    EXPECT_NEAR(st.dWavelength, Numbers(oH, "SOURCE_WAVELENGTH", 2)[1], 1e-9) << st.pcName;
    EXPECT_NEAR(st.dPolar, Numbers(oH, "SOURCE_POLARZ", 4)[0], 1e-9) << st.pcName;
  }
}

TEST_F(MarIP, KeywordForm) {
  std::string sText =
      "mar research\nFORMAT 1800 PCK 3240000\nHIGH 0\nPIXEL LENGTH 150 HEIGHT 160\n"
      "TWOTHETA 12.5\nCHI 3.25\nOMEGA START 7.5 END 8.5\nPHI START 33.5\n"
      "DISTANCE 250.0\nWAVELENGTH 1.0000\n";
  Area o;
  // There is no leading 1234, so the text decides the form. The large number at position 30 is
  // there to be ignored: taken as a beam coordinate in hundredths of a pixel it would give 9999.99
  // and not 900.
  o.Pos(30, 999999).Text(128, sText);
  Cimage_header oH;
  ASSERT_EQ(0, Read(o.str(), &oH));
  EXPECT_EQ("1800", Value(oH, "SIZE1"));
  EXPECT_EQ("PCK", Value(oH, "MARIP_FORMAT"));
  EXPECT_EQ("PCK", Value(oH, "COMPRESSION"));
  // Length and height of a pixel are kept apart: 1800 x 0.150 mm is 270 and 1800 x 0.160 mm is
  // 288.
  ExpectNear({270.0, 288.0}, Numbers(oH, "MARIP_DETECTOR_SIZE", 2), "detector size");
  ExpectNear({0, 12.5, 0, 0, 0, 250.0}, Numbers(oH, "MARIP_GONIO_VALUES", 6), "gonio");
  ExpectNear({7.5, 3.25, 0.0}, Numbers(oH, "CRYSTAL_GONIO_VALUES", 3), "crystal");
  // PHI: the second word is the start, the third (here "DISTANCE") reads as 0.
  std::vector<double> vecRot = Numbers(oH, "ROTATION", 10);
  EXPECT_NEAR(33.5, vecRot[0], 1e-9);
  EXPECT_NEAR(0.0, vecRot[1], 1e-9);
  // Positions 29 to 31 are cleared: the beam is half the size, the time 20.
  ExpectNear({900, 900, 0.15, 0.16}, Numbers(oH, "MARIP_SPATIAL_DISTORTION_INFO", 4), "beam");
  EXPECT_NEAR(20.0, vecRot[3], 1e-9);
}

TEST_F(MarIP, Mar300Fields) {
  const long kUnpacked = 2400 + 2 * 1200L * 1200L;
  // Both values must read as 10 degrees: the small one is taken as degrees, the large one as
  // thousandths of a degree.
  for (float fOmega : {10.0f, 10000.0f}) {
    for (bool bSwap : {false, true}) {
      Cimage_header oH;
      ASSERT_EQ(0, Read(Mar300(1200, 2400, bSwap, fOmega).str(), &oH, kUnpacked));
      ExpectNear({10.0, 0.0, 0.0}, Numbers(oH, "CRYSTAL_GONIO_VALUES", 3), "omega");
      // The beam is stored in millimetres and reported in pixels: 90.0 / 0.15 is 600 and 91.5 /
      // 0.15 is 610.
      ExpectNear({600.0, 610.0, 0.15, 0.15}, Numbers(oH, "MARIP_SPATIAL_DISTORTION_INFO", 4),
                 "beam");
      ExpectNear({180.0, 180.0}, Numbers(oH, "MARIP_DETECTOR_SIZE", 2), "size");
      ExpectNear({1.0, 0.9}, Numbers(oH, "SOURCE_WAVELENGTH", 2), "wavelength");
      ExpectNear({5, 6, 1, 30, 1, 0, 0, 0, 0, 0}, Numbers(oH, "ROTATION", 10), "rotation");
    }
  }
  // A non-square plate is reported, and read all the same.
  Area o = Mar300(1200, 2400, false);
  // Only the second dimension is changed. The read still succeeds, and SIZE2 follows the first
  // dimension, 1200.
  o.Int(4, 1300);
  Cimage_header oH;
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, Read(o.str(), &oH, kUnpacked));
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStdout().find("WARNING MARIP image is NOT square!\n"));
  EXPECT_EQ("1200", Value(oH, "SIZE2"));
}

// A start of 359.5 and an end of 0.5 is one degree across zero, not -359. Images 1 and 4 take the
// branch around zero, -0.5 to 0.5, and image 5 the one around 360, 359.5 to 360.5. The reversed
// pair gives a width of -1. A sweep of exactly 180 and a plain backward step from 20 to 19 stay as
// stored.
TEST_F(MarIP, RotationAcrossZero) {
  struct {
    int nStart, nEnd;
    const char* pcName;
    double dStart, dEnd, dWidth;
  } astCases[] = {
      {359500, 500, "img_0001.mar2300", -0.5, 0.5, 1.0},
      {359500, 500, "img_0004.mar2300", -0.5, 0.5, 1.0},
      {359500, 500, "img_0005.mar2300", 359.5, 360.5, 1.0},
      {500, 359500, "img_0001.mar2300", 0.5, -0.5, -1.0},
      {500, 359500, "img_0005.mar2300", 360.5, 359.5, -1.0},
      {10000, 190000, "img_0001.mar2300", 10.0, 190.0, 180.0},
      {20000, 19000, "img_0009.mar2300", 20.0, 19.0, -1.0},
  };
  for (auto& st : astCases) {
    Area o = Packed(300);
    o.Pos(10, st.nStart).Pos(11, st.nEnd);
    Cimage_header oH;
    // The file name is part of the case, because the image number in it decides on which side of
    // the turn the angles are placed.
    ASSERT_EQ(0, Read(o.str(), &oH, -2, st.pcName));
    std::vector<double> vec = Numbers(oH, "ROTATION", 3);
    EXPECT_NEAR(st.dStart, vec[0], 1e-9) << st.nStart << " " << st.pcName;
    EXPECT_NEAR(st.dEnd, vec[1], 1e-9) << st.nStart << " " << st.pcName;
    EXPECT_NEAR(st.dWidth, vec[2], 1e-9) << st.nStart << " " << st.pcName;
  }
}

TEST_F(MarIP, OverflowLists) {
  for (bool bSwap : {false, true}) {
    // 9 is not a multiple of 8 and 16 is one. The list and its padding end at the next multiple of
    // 8 above the count, so a full group of 8 is still followed by another 8.
    for (int nHigh : {9, 16}) {
      Area o = Packed(300, nHigh, bSwap);
      std::string sOffsets, sValues;
      for (int i = 0; i < nHigh; ++i) {
        // Offsets are stored counting from 1 and reported counting from 0: the first entry is
        // written as 1001 and read as 1000.
        o.Entry(1000 + 300 * i + 1, 70000 + i);
        sOffsets += (i ? " " : "") + std::to_string(1000 + 300 * i);
        sValues += (i ? " " : "") + std::to_string(70000 + i);
      }
      for (int i = 0; i < 8; ++i) o.Entry(-1, -1);  // padding
      // With bytes left after the padding, the position checked below is where the reader stopped
      // by itself and not the end of the file.
      o.Append(std::string(64, 'x'));
      Cimage_header oH;
      long lPos = 0;
      ASSERT_EQ(0, Read(o.str(), &oH, -2, "img_0001.mar2300", &lPos)) << nHigh;
      EXPECT_EQ(std::to_string(nHigh), Value(oH, "OVERFLOW_COUNT"));
      EXPECT_EQ(sOffsets, Value(oH, "OVERFLOW_OFFSET"));
      EXPECT_EQ(sValues, Value(oH, "OVERFLOW_VALUES"));
      // 9 entries are followed by 7 skipped ones, 16 by 8.
      EXPECT_EQ(4096 + 8 * (nHigh == 9 ? 16 : 24), lPos) << nHigh;
    }
  }

  // A list cut short fails the read, whatever the KORVA ignore variable
  // says; the entries read are kept.
  Area o = Packed(300, 5);
  // Five entries are claimed and two are present.
  o.Entry(11, 70011).Entry(21, 70021);
  Cimage_header oH;
  {
    ScopedEnv oIgnore("POMRIX_KORVA_IGNORE", "1");
    EXPECT_NE(0, Read(o.str(), &oH));
  }
  // The count keeps the claim of the header while the two lists hold just the entries read, so
  // after a failed read they need not agree.
  EXPECT_EQ("5", Value(oH, "OVERFLOW_COUNT"));
  EXPECT_EQ("10 20", Value(oH, "OVERFLOW_OFFSET"));
  EXPECT_EQ("70011 70021", Value(oH, "OVERFLOW_VALUES"));

  // A list that ends the file, without its padding, is read.
  Area o2 = Packed(300, 2);
  // The seventh and eighth entry places are absent along with the rest of the padding; a missing
  // pad is no error once all counted entries were read.
  o2.Entry(11, 70011).Entry(21, 70021);
  Cimage_header oH2;
  EXPECT_EQ(0, Read(o2.str(), &oH2));
  EXPECT_EQ("10 20", Value(oH2, "OVERFLOW_OFFSET"));
}

TEST_F(MarIP, ShortHeaderFormAndShortFiles) {
  // "MAR" at byte 124: a 4000-byte area, other orientation and vectors.
  Area o(4000);
  // Byte 124 is position 31, so the mark takes the place of a beam coordinate in this form.
  o.Pos(0, 1234).Pos(1, 100).Pos(2, 1).Pos(6, 100).Pos(7, 100).Text(124, "MAR");
  o.Entry(5, 99999);
  Cimage_header oH;
  long lPos = 0;
  // The 64 zero bytes cover the seven skipped entries, 56 bytes, and leave 8 over. The unit must
  // then stand at 4000 + 64 = 4064, short of the 4072 bytes of the file.
  ASSERT_EQ(0, Read(o.str() + std::string(64, '\0'), &oH, -2, "s_0001.mar", &lPos));
  EXPECT_EQ("-Y-X", Value(oH, "VIZIZEVOR_ORIENTATION"));
  EXPECT_EQ("0 1 1 0", Value(oH, "MARIP_SPATIAL_DISTORTION_VECTORS"));
  EXPECT_EQ("4", Value(oH, "OVERFLOW_OFFSET"));
  EXPECT_EQ(4000 + 8 * 8, lPos);

  // A file shorter than the header area: the rest reads as zeros, the
  // keywords come from what is there.
  Area oShort(700);
  // The text ends well before byte 700, so the distance can be found although the area breaks off.
  oShort.Pos(0, 1234).Pos(1, 64).Pos(6, 100).Pos(7, 100).Text(128, "DISTANCE 77.0\n");
  Cimage_header oH2;
  EXPECT_EQ(0, Read(oShort.str(), &oH2));
  EXPECT_EQ("64", Value(oH2, "SIZE1"));
  EXPECT_EQ("PCK", Value(oH2, "COMPRESSION"));
  EXPECT_NEAR(77.0, Numbers(oH2, "MARIP_GONIO_VALUES", 6)[5], 1e-9);
}

// The choice between plain and packed depends on the size compared. The compressed file is far
// smaller than the 2880000 bytes of pixels, so going by its size would choose packed.
TEST_F(MarIP, CompressedMar300UsesTheSizeOfTheFileRead) {
  // An unpacked MAR300 plate, gzip-compressed: the decompressed copy is large
  // enough to hold the pixels, so they are read as stored.
  const int kN = 1200;
  Area o(4000);
  o.Int(0, kN).Int(4, kN).Int(8, 2 * kN).Float(80, 100.0f).Text(124, "MAR");
  std::string sPixels(2 * static_cast<size_t>(kN) * kN, '\0');
  for (size_t k = 0; k < static_cast<size_t>(kN) * kN; ++k) {
    // The period of 4099 does not divide into rows of 1200, so neighbouring rows start with
    // different values and a read displaced by a pixel or a row gives wrong numbers.
    unsigned short u = static_cast<unsigned short>(k % 4099);
    std::memcpy(&sPixels[2 * k], &u, 2);
  }
  std::string sPath = m_oDir.file("plate_0001.mar");
  ASSERT_TRUE(WriteFile(sPath, o.str() + sPixels));
  // gzip replaces the file by its compressed copy, so the plain one is no longer there to be read
  // in its place.
  ASSERT_EQ(0, RunProgram({"gzip", "-f", sPath}));
  ASSERT_TRUE(pomrix_test::FileExists(sPath + ".gz"));

  Cimage oImage;
  ASSERT_EQ(0, oImage.nRead(Cstring((sPath + ".gz").c_str())));
  EXPECT_EQ("<absent>", Value(oImage.m_oHeader, "COMPRESSION"));
  EXPECT_EQ(HostOrder(), Value(oImage.m_oHeader, "BYTE_ORDER"));
  // The pixels chosen are the first two, the two on either side of the first wrap (4098, then 0)
  // and the very last.
  for (int k : {0, 1, 4098, 4099, kN * kN - 1}) {
    float f = (oImage.*oImage.prfGetPixel)(k % kN, k / kN);
    EXPECT_EQ(static_cast<float>(k % 4099), f) << k;
  }
}

// Checks the same plate in three layers: the header alone, then the decoder with the overflow list
// applied by hand, which must match the expected counts exactly, and last the image model, which
// may lose a little in folding.
TEST_F(MarIP, PackedFixture) {
  POMRIX_REQUIRE_FIXTURES();
  ExpectedImage oExp;
  ASSERT_TRUE(LoadExpected("mar345_192.mar2300", &oExp));
  std::string sBytes = ReadFile(FixturePath("mar345_192.mar2300"));
  ASSERT_GT(sBytes.size(), 4096u);

  // The reader on the file as written.
  Cimage_header oH;
  ASSERT_EQ(0, Read(sBytes, &oH, -2, "mar345_192.mar2300"));
  EXPECT_EQ(std::to_string(oExp.size1), Value(oH, "SIZE1"));
  EXPECT_EQ(std::to_string(oExp.size2), Value(oH, "SIZE2"));
  EXPECT_EQ("PCK", Value(oH, "COMPRESSION"));
  EXPECT_EQ(std::to_string(oExp.count_above_65535), Value(oH, "OVERFLOW_COUNT"));

  // The decoder and the overflow list give the counts exactly.
  const long nPixels = oExp.size1 * oExp.size2;
  std::vector<unsigned short> vecWords(static_cast<size_t>(nPixels));
  FILE* pFile = std::fopen(FixturePath("mar345_192.mar2300").c_str(), "rb");
  ASSERT_NE(nullptr, pFile);
  ASSERT_EQ(0, get_pck(pFile, vecWords.data(), nPixels));
  std::fclose(pFile);
  // The 16-bit words are widened first, since an overflow value does not fit in the type the
  // decoder writes.
  std::vector<double> vecCounts(vecWords.begin(), vecWords.end());
  int nOverflow = 0;
  ASSERT_EQ(0, oH.nGetValue(Cstring("OVERFLOW_COUNT"), &nOverflow));
  std::vector<int> vecOffsets(static_cast<size_t>(nOverflow)),
      vecValues(static_cast<size_t>(nOverflow));
  ASSERT_EQ(0, oH.nGetValue(Cstring("OVERFLOW_OFFSET"), nOverflow, vecOffsets.data()));
  ASSERT_EQ(0, oH.nGetValue(Cstring("OVERFLOW_VALUES"), nOverflow, vecValues.data()));
  for (int i = 0; i < nOverflow; ++i) {
    // The offset comes from the file, so it is checked against the image before it is used as an
    // index.
    ASSERT_GE(vecOffsets[i], 0);
    ASSERT_LT(vecOffsets[i], nPixels);
    // The entry replaces the decoded word; it is not added to it.
    vecCounts[static_cast<size_t>(vecOffsets[i])] = vecValues[i];
  }
  auto Stats = [&](const std::vector<double>& vec, double* pdMin, double* pdMax, double* pdSum,
                   long* pl32767, long* pl65535) {
    *pdMin = 1e30;
    *pdMax = -1e30;
    *pdSum = 0;
    *pl32767 = *pl65535 = 0;
    for (double d : vec) {
      *pdMin = std::min(*pdMin, d);
      *pdMax = std::max(*pdMax, d);
      *pdSum += d;
      // The two tallies overlap: a count of 70000 goes into both.
      if (d > 32767) ++*pl32767;
      if (d > 65535) ++*pl65535;
    }
  };
  double dMin, dMax, dSum;
  long l32767, l65535;
  Stats(vecCounts, &dMin, &dMax, &dSum, &l32767, &l65535);
  // Exact comparison is sound here because the counts are whole numbers, which a double holds
  // exactly at this size.
  EXPECT_EQ(oExp.min, dMin);
  EXPECT_EQ(oExp.max, dMax);
  EXPECT_EQ(oExp.sum, dSum);
  EXPECT_EQ(oExp.count_above_32767, l32767);
  EXPECT_EQ(oExp.count_above_65535, l65535);
  for (const auto& stP : oExp.pixels)
    EXPECT_EQ(stP.value, vecCounts[static_cast<size_t>(stP.y * oExp.size1 + stP.x)])
        << stP.x << "," << stP.y;

  // Through the image model, on the file as written (recognised by its
  // leading 1234 word and text mark); counts come back through the folded
  // accessor within the folding ratio.
  std::string sPath = FixturePath("mar345_192.mar2300");
  Cimage oImage;
  ASSERT_EQ(0, oImage.nRead(Cstring(sPath.c_str())));
  ASSERT_EQ(oExp.size1, oImage.m_nDim[0]);
  ASSERT_EQ(oExp.size2, oImage.m_nDim[1]);
  std::vector<double> vecImage(static_cast<size_t>(nPixels));
  for (long k = 0; k < nPixels; ++k)
    vecImage[static_cast<size_t>(k)] =
        (oImage.*oImage.prfGetPixel)(static_cast<int>(k % oExp.size1),
                                     static_cast<int>(k / oExp.size1));
  Stats(vecImage, &dMin, &dMax, &dSum, &l32767, &l65535);
  // Large counts are held in steps of 8, so a pixel may read up to, but not including, 8 below its
  // true count and never above it. An exact 70001 may thus come back as 70000.
  const double kRatio = 8.0;
  EXPECT_EQ(oExp.min, dMin);
  EXPECT_LE(dMax, oExp.max);
  EXPECT_GT(dMax, oExp.max - kRatio);
  EXPECT_LE(dSum, oExp.sum);
  // Only counts above 32767 are folded, and each loses less than 8, which bounds the loss of the
  // whole sum.
  EXPECT_GT(dSum, oExp.sum - kRatio * oExp.count_above_32767);
  // Both tallies survive the fold: 32768 and 65536 are multiples of 8, so rounding a count down to
  // such a multiple cannot take it below either limit.
  EXPECT_EQ(oExp.count_above_32767, l32767);
  EXPECT_EQ(oExp.count_above_65535, l65535);
  for (size_t k = 0; k < vecImage.size(); ++k) {
    ASSERT_LE(vecImage[k], vecCounts[k]) << k;
    ASSERT_GT(vecImage[k], vecCounts[k] - kRatio) << k;
  }
}

namespace {

// The packed stream of the words, as the encoder writes it, after the size
// line the decoder looks for.
std::string PackedStream(const std::vector<unsigned short>& vecWords, int nX, int nY,
                         const std::string& sScratch) {
  // A failure to open or to encode gives an empty string, which callers must check before they
  // build a file from the result.
  int nFd = ::open(sScratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (nFd < 0) return "";
  int nOk = put_pck(vecWords.data(), nX, nY, nFd);
  ::close(nFd);
  // put_pck reports success by a nonzero value, the opposite of get_pck, which returns 0.
  if (!nOk) return "";
  char acLine[64];
  // The sizes are padded to four digits, so a 16-pixel plate is written as 0016.
  std::snprintf(acLine, sizeof(acLine), "\nCCP4 packed image, X: %04d, Y: %04d\n", nX, nY);
  return acLine + ReadFile(sScratch);
}

}  // namespace

// Overflow counts beyond what the fold can hold read as the saturation
// value, never as a small count wrapped from the large one.
TEST_F(MarIP, OverflowBeyondTheFoldReadsSaturated) {
  // The highest count the fold can return is 262136, or 32767 x 8. The cases lie on either side of
  // it: 70000 is 8 x 8750 and returns unchanged, while 262137 is already capped.
  const int kN = 16;
  std::vector<unsigned short> vecWords(kN * kN, 100);
  vecWords[5] = 31724;  // what the plate stores in the word of each entry
  // This is 70000 - 65536, the low 16 bits of the entry's count. The pixel must still read 70000,
  // so the entry has to win over the word.
  vecWords[10] = 4464;
  vecWords[20] = 65535;
  struct {
    int nIndex;
    int nValue;
    float fRead;
  } const aEntries[] = {
      {5, 1500000, 262136.0f},   // far beyond the fold
      {10, 70000, 70000.0f},     // folds exactly
      {20, 262137, 262136.0f},   // just beyond
      {30, 999999, 262136.0f},   // the largest the plate format knows
      {40, 2147483647, 262136.0f},
  };
  const int nEntries = static_cast<int>(sizeof(aEntries) / sizeof(aEntries[0]));
  Area o = Packed(kN, nEntries);
  // The image model chooses the format by the leading 1234 and a text mark, so files read through
  // Cimage need the mark; those given straight to the header reader do without it.
  o.Text(64, "mar research");
  for (const auto& e : aEntries) o.Entry(e.nIndex + 1, e.nValue);
  // Five entries are filled up to eight, which is where the reader stops skipping and the stream
  // has to begin.
  for (int i = nEntries; i < 8; ++i) o.Entry(-1, -1);
  const std::string sStream = PackedStream(vecWords, kN, kN, m_oDir.file("stream.bin"));
  ASSERT_FALSE(sStream.empty());
  o.Append(sStream);
  const std::string sPath = m_oDir.file("over_0001.mar2300");
  ASSERT_TRUE(WriteFile(sPath, o.str()));
  Cimage oImage;
  testing::internal::CaptureStdout();
  int nStat = oImage.nRead(Cstring(sPath.c_str()));
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(0, nStat);
  for (const auto& e : aEntries)
    EXPECT_FLOAT_EQ(e.fRead, (oImage.*oImage.prfGetPixel)(e.nIndex % kN, e.nIndex / kN))
        << e.nValue;
  // A pixel without an entry and below the fold keeps its word unchanged.
  EXPECT_FLOAT_EQ(100.0f, (oImage.*oImage.prfGetPixel)(0, 0));
}

// The fixture with one overflow record raised beyond the fold: that pixel
// reads saturated, every other pixel as before.
TEST_F(MarIP, FixtureOverflowBeyondTheFoldReadsSaturated) {
  POMRIX_REQUIRE_FIXTURES();
  std::string sBytes = ReadFile(FixturePath("mar345_192.mar2300"));
  ASSERT_GT(sBytes.size(), 4096u + 8u);
  uint32_t uFirst = 0;
  std::memcpy(&uFirst, sBytes.data(), 4);
  // The byte order is taken from the fixture itself, so that the changed record is written in the
  // same order as the rest of the file.
  const bool bSwap = uFirst != 1234;
  auto Put = [&](size_t nAt, uint32_t u) {
    if (bSwap) u = Swap32(u);
    std::memcpy(&sBytes[nAt], &u, 4);
  };
  uint32_t uOffset = 0;
  // The list starts right after the 4096-byte header: the first entry's offset is at 4096 and its
  // value at 4100.
  std::memcpy(&uOffset, sBytes.data() + 4096, 4);
  if (bSwap) uOffset = Swap32(uOffset);
  const std::string sPlain = FixturePath("mar345_192.mar2300");
  Cimage oBefore;
  testing::internal::CaptureStdout();
  ASSERT_EQ(0, oBefore.nRead(Cstring(sPlain.c_str())));
  // Only the value is raised. The offset stays, so exactly one pixel is affected.
  Put(4096 + 4, 1500000);
  const std::string sPath = m_oDir.file("raised.mar2300");
  ASSERT_TRUE(WriteFile(sPath, sBytes));
  Cimage oAfter;
  int nStat = oAfter.nRead(Cstring(sPath.c_str()));
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(0, nStat);
  const int nW = oAfter.nGetDimension(0), nH = oAfter.nGetDimension(1);
  // Offsets count from 1; a zero would turn into -1 in the next step.
  ASSERT_GT(uOffset, 0u);
  const long lAt = static_cast<long>(uOffset) - 1;
  ASSERT_LT(lAt, static_cast<long>(nW) * nH);
  EXPECT_FLOAT_EQ(oAfter.fGetSatValue(),
                  (oAfter.*oAfter.prfGetPixel)(static_cast<int>(lAt % nW),
                                               static_cast<int>(lAt / nW)));
  long lDiffer = 0;
  for (int y = 0; y < nH; ++y)
    for (int x = 0; x < nW; ++x)
      if ((oAfter.*oAfter.prfGetPixel)(x, y) != (oBefore.*oBefore.prfGetPixel)(x, y)) ++lDiffer;
  // Finding just one difference shows both that the raised pixel changed and that no other pixel
  // was disturbed.
  EXPECT_EQ(1, lDiffer);
}

// A packed file cannot make the reader allocate more than its bytes can
// decode to: a 30 KB file claiming 16000 x 16000 pixels fails at once, and
// a file whose stream can give its pixels reads.
TEST_F(MarIP, PackedClaimsBeyondTheFileAreRefused) {
  struct {
    const char* pcWhat;
    int nSize;
    size_t nStreamBytes;
    bool bRefused;
  } const aCases[] = {
      {"16000 square in 30 KB", 16000, 26000, true},
      {"9000 square in 30 KB", 9000, 26000, true},
      {"2000 square in 30 KB", 2000, 26000, false},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.pcWhat);
    Area o = Packed(c.nSize, 0);
    o.Text(64, "mar research");
    // The size line repeats the size of the header, so the two agree and the refusal rests on the
    // claim against the file's length.
    o.Append("\nCCP4 packed image, X: " + std::to_string(c.nSize) +
             ", Y: " + std::to_string(c.nSize) + "\n");
    o.Append(std::string(c.nStreamBytes, '\0'));
    const std::string sPath = m_oDir.file("claim_0001.mar2300");
    ASSERT_TRUE(WriteFile(sPath, o.str()));
    Cimage oImage;
    testing::internal::CaptureStdout();
    int nStat = oImage.nRead(Cstring(sPath.c_str()));
    std::string sOut = testing::internal::GetCapturedStdout();
    if (c.bRefused) {
      EXPECT_NE(0, nStat);
      EXPECT_NE(std::string::npos, sOut.find("cannot hold")) << sOut;
      // The pixel buffer must still be null, which shows that the refusal came before anything was
      // kept for the image.
      EXPECT_EQ(nullptr, oImage.m_The_Data.pv);
    } else {
      // All-zero groups decode to a flat image; the size line's four-digit
      // fields make this a mismatch or a read, but never a refusal by size.
      EXPECT_EQ(std::string::npos, sOut.find("cannot hold")) << sOut;
    }
  }
}

// An overflow entry names a pixel of its own: a list of more entries than
// the image has pixels is damaged and refused before any of it is read; a
// list of as many entries as pixels reads whole.
TEST_F(MarIP, OverflowListsOfMoreEntriesThanPixelsAreRefused) {
  // The size sets the number of pixels, the count in the header may claim more entries than are
  // written, and a negative size counts as no pixels and not as its square. The 20000 case has 400
  // million pixels, so its 200 million entries pass the pixel limit and meet the keyword limit
  // instead.
  struct {
    const char* pcWhat;
    int nSize;
    int nHigh;
    int nWritten;
    const char* pcMessage;  // null: read
  } const aCases[] = {
      {"as many as pixels", 10, 100, 100, nullptr},
      {"one more than pixels", 10, 101, 101,
       "overflow list of 101 entries for an image of 100 pixels is damaged!\n"},
      {"no pixels", 0, 1, 1, "overflow list of 1 entries for an image of 0 pixels is damaged!\n"},
      {"negative size", -3, 1, 1,
       "overflow list of 1 entries for an image of 0 pixels is damaged!\n"},
      {"claim far beyond the file: read as far as it goes", 300, 90000, 2, nullptr},
      {"more than a keyword holds", 20000, 200000000, 0,
       "overflow list of 200000000 entries exceeds the 178956970 a header keyword holds!\n"},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.pcWhat);
    Area o = Packed(c.nSize, c.nHigh);
    std::string sOffsets;
    for (int i = 0; i < c.nWritten; ++i) {
      o.Entry(i + 1, 70000 + i);
      sOffsets += (i ? " " : "") + std::to_string(i);
    }
    Cimage_header oH;
    long lPos = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int nStat = Read(o.str(), &oH, -2, "img_0001.mar2300", &lPos);
    const std::string sOut = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    // The count is stored before the list is judged, so it is there even when the list is refused.
    EXPECT_EQ(std::to_string(c.nHigh), Value(oH, "OVERFLOW_COUNT"));
    if (c.pcMessage != nullptr) {
      EXPECT_NE(0, nStat);
      // The whole output is compared, so a refused list must give this one message and no other.
      EXPECT_EQ(std::string("ERROR in nReadMARIPHeader: ") + c.pcMessage, sOut);
      EXPECT_EQ("<absent>", Value(oH, "OVERFLOW_OFFSET"));
      EXPECT_EQ(4096, lPos);  // nothing of the list was read
    } else if (c.nWritten == c.nHigh) {
      EXPECT_EQ(0, nStat);
      EXPECT_EQ(sOffsets, Value(oH, "OVERFLOW_OFFSET"));
    } else {
      // 90000 entries for 300 x 300 pixels is just within the limit, so the reader starts on the
      // list and fails only at the end of the file, keeping the two entries it found.
      EXPECT_NE(0, nStat);
      EXPECT_NE(std::string::npos, sOut.find("overflow list ends after 2 of 90000 entries!"));
      EXPECT_EQ(sOffsets, Value(oH, "OVERFLOW_OFFSET"));
    }
  }
}

// Lists longer than one read of the reader come out as the entries are in
// the file; a list cut short anywhere keeps its whole entries and gives the
// status of the entry it ends in (its bytes, or -1 when none are there).
TEST_F(MarIP, LongOverflowListsReadWholeAndCutShortAnywhere) {
  // 20001 entries take 160008 bytes. The count also leaves a remainder of 1 when divided by 8.
  const int kHigh = 20001;
  for (bool bSwap : {false, true}) {
    Area o = Packed(300, kHigh, bSwap);
    std::string sOffsets, sValues;
    for (int i = 0; i < kHigh; ++i) {
      // 7919 shares no factor with 90000, so no offset comes twice, and the order is far from
      // sorted. A reader that sorted, dropped or repeated entries would give a different text.
      const int nOffset = (i * 7919) % 90000;
      o.Entry(nOffset + 1, 65536 + i);
      sOffsets += (i ? " " : "") + std::to_string(nOffset);
      sValues += (i ? " " : "") + std::to_string(65536 + i);
    }
    Cimage_header oH;
    ASSERT_EQ(0, Read(o.str(), &oH)) << bSwap;
    EXPECT_EQ(sOffsets, Value(oH, "OVERFLOW_OFFSET")) << bSwap;
    EXPECT_EQ(sValues, Value(oH, "OVERFLOW_VALUES")) << bSwap;

    // The cuts fall on a whole entry (8192), inside an entry further on (three bytes after the
    // 12000th), inside the first entry, and before any entry. The status is the number of odd
    // bytes left, or -1 when the cut leaves none.
    struct {
      size_t nBytes;  // list bytes the file holds
      int nStat;
      int nEntries;
    } const aCuts[] = {{8192 * 8, -1, 8192}, {12000 * 8 + 3, 3, 12000}, {7, 7, 0}, {0, -1, 0}};
    for (const auto& c : aCuts) {
      Cimage_header oCut;
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      const int nStat = Read(o.str().substr(0, 4096 + c.nBytes), &oCut);
      const std::string sOut = testing::internal::GetCapturedStdout();
      testing::internal::GetCapturedStderr();
      EXPECT_EQ(c.nStat, nStat) << c.nBytes;
      EXPECT_NE(std::string::npos, sOut.find("overflow list ends after " +
                                             std::to_string(c.nEntries) + " of 20001 entries!"))
          << sOut;
      std::string sKept;
      for (int i = 0; i < c.nEntries; ++i)
        sKept += (i ? " " : "") + std::to_string((i * 7919) % 90000);
      // With no whole entry read, the keyword is still expected to be present, with an empty
      // value, unlike after a refused list.
      EXPECT_EQ(sKept, Value(oCut, "OVERFLOW_OFFSET")) << c.nBytes;
    }
  }
}

// A plate whose every pixel has an overflow entry, read plain and
// compressed: each pixel reads its entry's count (capped at saturation).
TEST_F(MarIP, EveryPixelOverflowingReadsItsCounts) {
  const int kN = 64;
  std::vector<unsigned short> vecWords(kN * kN, 65535);
  Area o = Packed(kN, kN * kN);
  o.Text(64, "mar research");
  // Counts run from 65536 to 315331 and pass the saturation value of 262136 from pixel 3223 on, so
  // one plate covers both folded and capped counts. Steps of 61 also vary the remainder lost in
  // folding by 8.
  auto Count = [](int k) { return 65536 + 61 * k; };
  // Entries are written from the last pixel to the first, so a reader that matched them to pixels
  // by their place in the list would fail.
  for (int k = kN * kN - 1; k >= 0; --k) o.Entry(k + 1, Count(k));
  // 4096 entries are a multiple of 8, so a full group of eight is skipped before the stream.
  for (int i = 0; i < 8; ++i) o.Entry(-1, -1);
  const std::string sStream = PackedStream(vecWords, kN, kN, m_oDir.file("stream.bin"));
  ASSERT_FALSE(sStream.empty());
  o.Append(sStream);
  const std::string sPath = m_oDir.file("all_0001.mar2300");
  ASSERT_TRUE(WriteFile(sPath, o.str()));
  // The original is kept beside the compressed copy, since both are read below.
  ASSERT_EQ(0, RunProgram({"gzip", "-k", sPath}));
  for (const std::string& sName : {sPath, sPath + ".gz"}) {
    Cimage oImage;
    testing::internal::CaptureStdout();
    const int nStat = oImage.nRead(Cstring(sName.c_str()));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(0, nStat) << sName;
    ASSERT_EQ(kN * kN, oImage.m_nOverflowCount) << sName;
    int nBad = 0;
    for (int k = 0; k < kN * kN; ++k) {
      const float fWant = std::min(262136.0f, static_cast<float>(Count(k)));
      const float fGot = (oImage.*oImage.prfGetPixel)(k % kN, k / kN);
      // The test is written as a negated range, so a value that is not a number also counts as
      // bad.
      if (!(fGot <= fWant && fGot > fWant - 8.0f)) ++nBad;
    }
    EXPECT_EQ(0, nBad) << sName;
  }
}
