// Header numbers at the ends of their range.  Every number of the keywords
// that a read with masks looks up (image size, detector, its goniometer and
// spatial distortion, crystal goniometer, shadows, scan and rotation), of
// the companion files it reads (spatial distortion tables and their
// parameter file) and of the detector's nonuniformity correction (its
// keywords and the flags of its image) is set in turn to the ends of the
// int range, to values beyond them, to NaN, infinities and huge floats.
// The masked read, the detector, the scan and the rotation built from each
// header must come back without undefined behaviour (the sanitizer build
// checks every step), and a successful read leaves the image its header
// describes.

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Cdetector.h"
#include "Cimage.h"
#include "Cimage_header.h"
#include "Cscan.h"
#include "../image/damaged_files.h"
#include "test_support.h"

using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;

namespace {

using tKeys = std::vector<std::pair<std::string, std::string>>;

const int kWidth = 16, kHeight = 12;

// The values each number is replaced by.
const char* const kExtremes[] = {
    "-2147483648", "2147483647", "-1",   "0",    "-2147483649", "2147483648",
    "9223372036854775807", "-9223372036854775809", "99999999999999999999999",
    "nan",         "inf",        "-inf", "1e39", "-1e308",      "3e9", "-3e9"};

// A 16 x 12 frame with one detector "CCD_" 50 mm away, a crystal
// goniometer, two shadows (a polygon and a circle) over a rotation of two
// degrees, and the keywords of the scan; vecDetector adds the detector's
// spatial distortion and nonuniformity keywords.
tKeys ImageKeys(const tKeys& vecDetector) {
  tKeys vec = {
      {"BYTE_ORDER", "little_endian"},
      {"COMPRESSION", "None"},
      {"Data_type", "unsigned short int"},
      {"DIM", "2"},
      {"SIZE1", "16"},
      {"SIZE2", "12"},
      {"TYPE", "unsigned_short"},
      {"SATURATED_VALUE", "65535"},
      {"KORVA_COMPRESSION_RATIO", "1"},
      {"DETECTOR_NAMES", "CCD_"},
      {"DETECTOR_NUMBER", "1"},
      {"CCD_DETECTOR_DIMENSIONS", "16 12"},
      {"CCD_DETECTOR_SIZE", "1.6 1.2"},
      {"CCD_GONIO_NUM_VALUES", "6"},
      {"CCD_GONIO_NAMES", "RotZ RotX RotY TransX TransY TransZ"},
      {"CCD_GONIO_UNITS", "deg deg deg mm mm mm"},
      {"CCD_GONIO_VECTORS", "0 0 1 1 0 0 0 1 0 1 0 0 0 1 0 0 0 1"},
      {"CCD_GONIO_VALUES", "0 0 0 0 0 50"},
      {"CCD_GONIO_VALUES_MIN", "0 0 0 0 0 0"},
      {"CCD_GONIO_VALUES_MAX", "1 1 1 1 1 100"},
      {"CCD_GONIO_OFFSET_ENTRIES", "2"},
      {"CCD_GONIO_OFFSET_ROTAXIS", "1"},
      {"CCD_GONIO_OFFSET_OFFSET", "0.5 0.25"},
      {"CCD_GONIO_OFFSET_GONIO", "1 2"},
      {"CCD_SPATIAL_DISTORTION_VECTORS", "1 0 0 1"},
      {"CCD_SPATIAL_BEAM_POSITION", "8 6"},
      {"CRYSTAL_GONIO_NUM_VALUES", "3"},
      {"CRYSTAL_GONIO_NAMES", "Omega Chi Phi"},
      {"CRYSTAL_GONIO_UNITS", "deg deg deg"},
      {"CRYSTAL_GONIO_VECTORS", "1 0 0 0 1 0 1 0 0"},
      {"CRYSTAL_GONIO_VALUES", "0 0 0"},
      {"CRYSTAL_GONIO_NUM_SHADOWS", "2"},
      {"CRYSTAL_GONIO_SHADOW_1",
       "0 -999 999 -999 999 -999 999 0 0.01 0 1000 -999 999 0.1 0.1 4 4 9 4 9 9 4 9"},
      {"CRYSTAL_GONIO_SHADOW_2",
       "1 -999 999 -999 999 -999 999 0 1 0 1000 -999 999 0.1 0.1 12 6 2"},
      {"ROTATION", "0 2 1 1 1 0 0 0 0 0"},
      {"ROTATION_AXIS_NAME", "Omega"},
      {"ROTATION_VECTOR", "1 0 0"},
      {"ROTATION_LIMITS", "0 360 1"},
      {"SCAN_ROTATION", "0 2 1 1 1 0 0 0 0 0"},
      {"SCAN_ROTATION_AXIS_NAME", "Omega"},
      {"SCAN_ROTATION_VECTOR", "1 0 0"},
      {"SCAN_SEQ_INFO", "1 1 3"},
      {"SCAN_TEMPLATE", "frame_???.img"},
      {"SCAN_WAVELENGTH", "1.5418"},
      {"SCAN_WAVELENGTH_OPTIONS", "1 1"},
      {"SCAN_CRYS_RELZERO", "3 0 0 0"},
      {"SCAN_DET_RELZERO", "6 0 0 0 0 0 50"},
  };
  vec.insert(vec.end(), vecDetector.begin(), vecDetector.end());
  return vec;
}

// The pixels: a ramp, so that the shadows' zeros show.
std::string Pixels() {
  std::string s;
  for (int i = 0; i < kWidth * kHeight; ++i) {
    const int n = 100 + i % 50;
    s += static_cast<char>(n & 0xff);
    s += static_cast<char>(n >> 8);
  }
  return s;
}

// A keyword header text with sRest after it (the library's own layout).
std::string NativeText(const tKeys& vecKeys, const std::string& sRest) {
  damaged_test::TextHeader h;
  h.vecKeys = vecKeys;
  h.nHeader = 512;
  h.sRest = sRest;
  return damaged_test::JoinText(h);
}

// Spatial distortion tables that map pixels to millimetres of 0.1 mm
// pixels, 8 x 8 cells of 4 pixels from pixel -9, and their parameters.
tKeys CalparKeys() {
  return {{"PIXEL_SIZE", "0.1"},  {"PSCALE", "0.01"},   {"XINT_START", "-8"},
          {"YINT_START", "-8"},   {"XINV_START", "-8"}, {"YINV_START", "-8"},
          {"XINT_STEP", "4"},     {"YINT_STEP", "4"},   {"XINV_STEP", "4"},
          {"YINV_STEP", "4"},     {"X_SIZE", "16"},     {"Y_SIZE", "12"},
          {"X_BEAM", "8"},        {"Y_BEAM", "6"},      {"BAD_FLAG", "-99999"}};
}

std::string TableText(bool bAlongFast) {
  std::string s;
  for (int j = 0; j < 8; ++j)
    for (int i = 0; i < 8; ++i) {
      const int32_t n = 100 * (-8 + 4 * (bAlongFast ? i : j));
      char ac[4];
      std::memcpy(ac, &n, 4);
      s.append(ac, 4);
    }
  return s;
}

// Nonuniformity and dark images of the frame's size, with the flags of
// bad pixels.
tKeys NonunfKeys() {
  return {{"BYTE_ORDER", "little_endian"}, {"Data_type", "unsigned short int"},
          {"DIM", "2"},                    {"SIZE1", "16"},
          {"SIZE2", "12"},                 {"TYPE", "unsigned_short"},
          {"NONUNF_FLAG1", "101"},         {"NONUNF_FLAG2", "0"},
          {"NONUNF_FLAG3", "-1"},          {"NONUNF_FLAG4", "65535"},
          {"NONUNF_NUMERATOR", "100"}};
}

// The places a number may stand in a value: the blank-separated words that
// begin like a number.
std::vector<size_t> NumberWords(const std::string& sValue, std::vector<std::string>* pvecWords) {
  pvecWords->clear();
  std::vector<size_t> vec;
  size_t nPos = 0;
  while (nPos <= sValue.size()) {
    size_t nEnd = sValue.find(' ', nPos);
    if (nEnd == std::string::npos) nEnd = sValue.size();
    const std::string sWord = sValue.substr(nPos, nEnd - nPos);
    if (!sWord.empty() && (std::isdigit(static_cast<unsigned char>(sWord[0])) ||
                           sWord[0] == '-' || sWord[0] == '.'))
      vec.push_back(pvecWords->size());
    pvecWords->push_back(sWord);
    nPos = nEnd + 1;
  }
  return vec;
}

std::string Join(const std::vector<std::string>& vecWords) {
  std::string s;
  for (size_t i = 0; i < vecWords.size(); ++i) s += (i ? " " : "") + vecWords[i];
  return s;
}

// Which file of a read an edit goes to.
enum class eFile { kImage, kCalpar, kNonunf };

struct tEdit {
  eFile eWhere = eFile::kImage;
  std::string sKey, sValue;
};

// Every number of every keyword of one file at every extreme.
std::vector<tEdit> Edits(eFile eWhere, const tKeys& vecKeys) {
  std::vector<tEdit> vec;
  for (const auto& oKey : vecKeys) {
    std::vector<std::string> vecWords;
    for (size_t nWord : NumberWords(oKey.second, &vecWords))
      for (const char* pcValue : kExtremes) {
        std::vector<std::string> vecNew = vecWords;
        vecNew[nWord] = pcValue;
        vec.push_back({eWhere, oKey.first, Join(vecNew)});
      }
  }
  return vec;
}

tKeys Edited(tKeys vecKeys, const tEdit* pEdit, eFile eWhere) {
  if (pEdit == nullptr || pEdit->eWhere != eWhere) return vecKeys;
  for (auto& oKey : vecKeys)
    if (oKey.first == pEdit->sKey) oKey.second = pEdit->sValue;
  return vecKeys;
}

class HeaderExtremes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every keyword of these files could come from the environment.
    std::vector<std::string> vecNames = {"POMRIX_NONUNF_OKVALUE", "POMRIX_OVERWRITE",
                                         "ZQ150_SPD_BADTABLE_OVERRIDE", "DETECTOR_TYPE",
                                         "HEADER_BYTES", "CCD_SPATIAL_DISTORTION_TYPE",
                                         "CCD_SPATIAL_DISTORTION_INFO", "CCD_NONUNF_TYPE",
                                         "CCD_NONUNF_INFO", "CCD_DETECTOR_KEY", "BitmapSize"};
    for (const tKeys& vec : {ImageKeys({}), CalparKeys(), NonunfKeys()})
      for (const auto& oKey : vec) vecNames.push_back(oKey.first);
    for (const std::string& s : vecNames) m_vecEnv.emplace_back(new ScopedEnv(s, nullptr));
    m_vecEnv.emplace_back(new ScopedEnv("POMRIX_IMAGE_APPLYMASK", "1"));
  }

  // The files of one read in a folder of their own (the pool keeps images
  // by name), the image's name returned.  With bTables the detector has
  // interpolation tables and a dark and nonuniformity correction, else the
  // simple distortion model and a scale factor.
  std::string Write(bool bTables, const tEdit* pEdit) {
    const std::string sBase = m_oDir.file("r" + std::to_string(m_nFiles++));
    tKeys vecDetector;
    if (bTables) {
      vecDetector = {{"CCD_SPATIAL_DISTORTION_TYPE", "Interp_spatial"},
                     {"CCD_SPATIAL_DISTORTION_INFO", sBase + "spd"},
                     {"CCD_NONUNF_TYPE", "Dark_nonunf"},
                     {"CCD_NONUNF_INFO", sBase + "nonunf.img " + sBase + "dark.img"}};
      pomrix_test::WriteFile(sBase + "spd.calpar",
                             NativeText(Edited(CalparKeys(), pEdit, eFile::kCalpar), ""));
      tKeys vecTable = {{"BYTE_ORDER", "little_endian"}, {"Data_type", "long int"},
                        {"DIM", "2"}, {"SIZE1", "8"}, {"SIZE2", "8"}};
      for (const char* pcExt : {".x_int", ".inv_x_int"})
        pomrix_test::WriteFile(sBase + "spd" + pcExt, NativeText(vecTable, TableText(true)));
      for (const char* pcExt : {".y_int", ".inv_y_int"})
        pomrix_test::WriteFile(sBase + "spd" + pcExt, NativeText(vecTable, TableText(false)));
      pomrix_test::WriteFile(sBase + "nonunf.img",
                             NativeText(Edited(NonunfKeys(), pEdit, eFile::kNonunf), Pixels()));
      pomrix_test::WriteFile(sBase + "dark.img",
                             NativeText(Edited(NonunfKeys(), nullptr, eFile::kNonunf),
                                        std::string(2 * kWidth * kHeight, '\0')));
    } else {
      vecDetector = {{"CCD_SPATIAL_DISTORTION_TYPE", "Simple_spatial"},
                     {"CCD_SPATIAL_DISTORTION_INFO", "8 6 0.1 0.1"},
                     {"CCD_NONUNF_TYPE", "Simple_scale"},
                     {"CCD_NONUNF_INFO", "1.5"}};
    }
    const std::string sImage = sBase + ".img";
    pomrix_test::WriteFile(sImage,
                           NativeText(Edited(ImageKeys(vecDetector), pEdit, eFile::kImage),
                                      Pixels()));
    return sImage;
  }

  // Reads the image with masks and builds from its header what the read
  // and the detector's users build, using each; the count of pixels the
  // masks set to 0 (-1 when the read failed).
  int ReadAndUse(const std::string& sImage, Cdetector** ppoDet = nullptr) {
    // (Standard output, where the readers tell of every damaged value, is
    // taken while they run; the checks are made afterwards.)
    testing::internal::CaptureStdout();
    int nZeros = -1;
    Cimage oImage;
    if (oImage.nRead(Cstring(sImage.c_str())) == 0) {
      nZeros = 0;
      for (int y = 0; y < oImage.nGetDimension(1); ++y)
        for (int x = 0; x < oImage.nGetDimension(0); ++x)
          if ((oImage.*oImage.prfGetPixel)(x, y) == 0.0f) ++nZeros;
    }
    Cimage_header oHeader{Cstring(sImage.c_str())};
    std::unique_ptr<Cdetector> poDet(new Cdetector(oHeader, "", true, true));
    poDet->vUpdateDDDN();
    const float afS0[3] = {0.0f, 0.0f, 1.0f / 1.5418f};
    float fMin = 0.0f, fMax = 0.0f;
    poDet->nGetResolution(afS0, &fMin, &fMax);
    poDet->nGetResolution(afS0, 1, 3, 0.5f, &fMin, &fMax);
    poDet->fGetPixelDistance(-1.0f, 0.0f, 3.0f, 2.0f);
    double dPix0 = 0.0, dPix1 = 0.0;
    poDet->nCalcGetPixelFromThetaChi(0.1, 1.0, dPix0, dPix1, afS0);
    if (poDet->m_poNonunf != nullptr) poDet->m_poNonunf->bPixelIsBad(3, 4);

    Cscan oScan(oHeader, Cstring(""));
    oScan.sGetImageName();
    for (int nSeq : {INT_MIN, -1, 0, 1, INT_MAX}) {
      oScan.fCalcGetRotStart(nSeq);
      oScan.nSeqNumOfImage(nSeq);
    }
    oScan.nGetNumImages();
    oScan.vNextSeqNum();
    oScan.vPrevSeqNum();
    oScan.vSetImgNum(INT_MAX);
    testing::internal::GetCapturedStdout();
    if (nZeros >= 0) {
      // The size the header gives ("3e9" reads as 3: the number's text
      // ends at the "e").
      int nSize1 = 0, nSize2 = 0;
      EXPECT_EQ(0, oHeader.nGetDimensions(&nSize1, &nSize2));
      EXPECT_EQ(nSize1, oImage.nGetDimension(0));
      EXPECT_EQ(nSize2, oImage.nGetDimension(1));
      EXPECT_EQ(2LL * nSize1 * nSize2, oImage.m_nData_size);
    }
    if (ppoDet != nullptr) *ppoDet = poDet.release();
    return nZeros;
  }

  std::vector<std::unique_ptr<ScopedEnv>> m_vecEnv;
  TempDir m_oDir;
  int m_nFiles = 0;
};

// The unedited files exercise what the edits are meant to reach: the
// shadows mask pixels, the detector reads its tables and its correction.
TEST_F(HeaderExtremes, UneditedFilesReadWhole) {
  for (bool bTables : {false, true}) {
    SCOPED_TRACE(bTables ? "tables" : "simple");
    Cdetector* poRaw = nullptr;
    const int nZeros = ReadAndUse(Write(bTables, nullptr), &poRaw);
    std::unique_ptr<Cdetector> poDet(poRaw);
    EXPECT_GT(nZeros, 0);
    EXPECT_LT(nZeros, kWidth * kHeight);
    EXPECT_TRUE(poDet->bIsAvailable());
    ASSERT_NE(nullptr, poDet->m_poSpatial);
    EXPECT_TRUE(poDet->m_poSpatial->bIsAvailable());
    EXPECT_EQ(bTables ? eSpatial_interp_table : eSpatial_simple_type,
              poDet->m_poSpatial->m_eThe_Type);
    ASSERT_NE(nullptr, poDet->m_poNonunf);
    EXPECT_EQ(bTables ? eNonunf_dark_nonunf_state : eNonunf_simple_scale_state,
              poDet->m_poNonunf->m_eThe_State);
  }
}

TEST_F(HeaderExtremes, EveryNumberAtEveryExtreme) {
  struct {
    bool bTables;
    eFile eWhere;
    tKeys vecKeys;
  } const aoSets[] = {
      {false, eFile::kImage,
       ImageKeys({{"CCD_SPATIAL_DISTORTION_INFO", "8 6 0.1 0.1"}, {"CCD_NONUNF_INFO", "1.5"}})},
      {true, eFile::kCalpar, CalparKeys()},
      {true, eFile::kNonunf, NonunfKeys()},
  };
  int nEdits = 0, nRead = 0;
  for (const auto& oSet : aoSets) {
    for (const tEdit& oEdit : Edits(oSet.eWhere, oSet.vecKeys)) {
      SCOPED_TRACE(oEdit.sKey + "=" + oEdit.sValue);
      ++nEdits;
      if (ReadAndUse(Write(oSet.bTables, &oEdit)) >= 0) ++nRead;
    }
  }
  // Most edits leave a readable image (only the size and type keywords
  // make it unreadable).
  EXPECT_GT(nEdits, 1500);
  EXPECT_GT(nRead, nEdits / 2);
}

}  // namespace
