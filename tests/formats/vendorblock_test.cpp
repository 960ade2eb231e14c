// The keyword block shared by the vendor header readers: value forms, the
// reader-specific parameters, replace semantics, the scan template, the
// ignore rule and folded counts.

#include <gtest/gtest.h>

#include <string>

#include "Cimage_header.h"
#include "pomrixsys.h"
#include "test_support.h"
#include "vendorblock.h"

using pomrix_test::ScopedEnv;

namespace {

// Fills the parameter structures of the vendor keyword writers, lets them write into a header and
// compares the stored texts. Values are compared as strings, so decimals and spacing are checked
// along with the numbers. Several tests keep one header through a series of calls, where a later
// call replaces the keywords of an earlier one. The remaining tests cover the helpers around the
// writers: the status override, the folding of counts into 16-bit words and the fixed-width text
// fields.
std::string Value(Cimage_header& oHeader, const char* pcKey) {
  Cstring s;
  if (oHeader.nGetValue(Cstring(pcKey), &s) != 0) return "<absent>";
  return s.string();
}

// Counts matching keywords, which Value cannot do: a duplicate left behind by a replace would go
// unseen there.
int Count(Cimage_header& oHeader, const char* pcMask) {
  std::vector<Cstring> v;
  oHeader.nFindKeywordMask(Cstring(pcMask), v);
  return static_cast<int>(v.size());
}

TEST(VendorBlock, ImageKeywords) {
  Cimage_header oHeader;
  oHeader.nReplaceValue(Cstring("SIZE1"), 5);  // an earlier value is replaced
  tVendorImageKeywords t;
  t.eFormat = enImage_format_BRUKER_SIEMENS;
  t.nSize1 = 512;
  t.nSize2 = 256;
  t.sCompression = "BS1";
  t.sByteOrder = "little_endian";
  t.sOrientation = "-X+Y";
  t.lSaturatedValue = 1048512;
  EXPECT_EQ(0, nVendorWriteImageKeywords(&oHeader, t));
  // The expected name comes from the same lookup by format, so the test holds the link to eFormat
  // and not a spelling.
  EXPECT_EQ(Cimage_header::sGetFormatTypeName(enImage_format_BRUKER_SIEMENS).string(),
            Value(oHeader, "ORIGINAL_IMAGE_FORMAT"));
  EXPECT_EQ("mad", Value(oHeader, "TYPE"));
  EXPECT_EQ("2", Value(oHeader, "DIM"));
  EXPECT_EQ("512", Value(oHeader, "SIZE1"));
  EXPECT_EQ(1, Count(oHeader, "SIZE1"));
  EXPECT_EQ("256", Value(oHeader, "SIZE2"));
  // The data type is not set above, so this is the structure's default, as are TYPE and DIM.
  EXPECT_EQ("unsigned short int", Value(oHeader, "Data_type"));
  EXPECT_EQ("BS1", Value(oHeader, "COMPRESSION"));
  EXPECT_EQ("little_endian", Value(oHeader, "BYTE_ORDER"));
  EXPECT_EQ("-X+Y", Value(oHeader, "VIZIZEVOR_ORIENTATION"));
  EXPECT_EQ("1048512", Value(oHeader, "SATURATED_VALUE"));

  // Readers whose pixels are read as stored write no compression.
  Cimage_header oPlain;
  // The compression and orientation are left unset here, and an unset one must leave its keyword
  // out rather than write it empty.
  tVendorImageKeywords tPlain;
  tPlain.eFormat = enImage_format_MAR_CCD;
  tPlain.sByteOrder = "big_endian";
  nVendorWriteImageKeywords(&oPlain, tPlain);
  EXPECT_EQ("<absent>", Value(oPlain, "COMPRESSION"));
  EXPECT_EQ("<absent>", Value(oPlain, "VIZIZEVOR_ORIENTATION"));
}

TEST(VendorBlock, DetectorKeywords) {
  Cimage_header oHeader;
  tVendorDetectorKeywords t;
  t.sPrefix = "BS_";
  t.nSize1 = 1024;
  t.nSize2 = 512;
  // The detector size is derived from pixels times pixel size: 1024 x 0.12 = 122.88 and 512 x 0.1
  // = 51.2. In the expected texts, a number of magnitude 1 or more has an extra blank before it.
  t.adPixelSize[0] = 0.12;
  t.adPixelSize[1] = 0.1;
  t.sDescription = "Bruker conversion";
  t.bRefineFlags = true;
  t.bSwingPositive = true;
  // The order follows the names in BS_GONIO_NAMES, so -20 is the swing and 60 the distance.
  const double adGonio[6] = {0, -20, 0, 0, 0, 60};
  for (int i = 0; i < 6; ++i) t.adGonioValues[i] = adGonio[i];
  t.bSimpleMask = true;
  const double adInfo[4] = {512.25, 256.5, 0.12, 0.1};
  for (int i = 0; i < 4; ++i) t.adSpatialInfo[i] = adInfo[i];
  t.nSpatialDecimals = 4;
  EXPECT_EQ(0, nVendorWriteDetectorKeywords(&oHeader, t));
  EXPECT_EQ("1", Value(oHeader, "DETECTOR_NUMBER"));
  EXPECT_EQ("BS_", Value(oHeader, "DETECTOR_NAMES"));
  EXPECT_EQ("1024 512", Value(oHeader, "BS_DETECTOR_DIMENSIONS"));
  EXPECT_EQ(" 122.88000  51.20000", Value(oHeader, "BS_DETECTOR_SIZE"));
  EXPECT_EQ("Bruker conversion", Value(oHeader, "BS_DETECTOR_DESCRIPTION"));
  EXPECT_EQ("1 0 0 0 1 0", Value(oHeader, "BS_DETECTOR_VECTORS"));
  EXPECT_EQ("0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0", Value(oHeader, "BS_DETECTOR_REFINE_FLAGS"));
  EXPECT_EQ("6", Value(oHeader, "BS_GONIO_NUM_VALUES"));
  EXPECT_EQ("deg deg deg mm mm mm", Value(oHeader, "BS_GONIO_UNITS"));
  EXPECT_EQ("RotZ RotX/Swing RotY TransX TransY TransZ/Dist", Value(oHeader, "BS_GONIO_NAMES"));
  // bSwingPositive changes only the second vector, 1 0 0 here against -1 0 0 in the default case
  // below.
  EXPECT_EQ("0 0 1 1 0 0 0 1 0 1 0 0 0 1 0 0 0 -1", Value(oHeader, "BS_GONIO_VECTORS"));
  EXPECT_EQ("0.000  -20.000 0.000 0.000 0.000  60.000", Value(oHeader, "BS_GONIO_VALUES"));
  EXPECT_EQ("Simple_mask", Value(oHeader, "BS_NONUNF_TYPE"));
  // Stored literally; a lookup would expand the reference.
  EXPECT_EQ("$(FirstScanImage)",
            std::string(oHeader.m_oKeywords[Cstring("BS_NONUNF_INFO")].string()));
  EXPECT_EQ("Simple_spatial", Value(oHeader, "BS_SPATIAL_DISTORTION_TYPE"));
  EXPECT_EQ(" 512.2500  256.5000 0.1200 0.1000", Value(oHeader, "BS_SPATIAL_DISTORTION_INFO"));
  EXPECT_EQ("1 0 0 -1", Value(oHeader, "BS_SPATIAL_DISTORTION_VECTORS"));

  // Defaults: swing vector -1, no mask, 5 decimals, no refine flags.
  Cimage_header oOther;
  tVendorDetectorKeywords tDef;
  tDef.sPrefix = "MARCCD_";
  tDef.nSize1 = tDef.nSize2 = 10;
  // The spatial values come from their own array: 0.079 is written although adPixelSize is not set
  // here.
  tDef.adSpatialInfo[2] = tDef.adSpatialInfo[3] = 0.079;
  nVendorWriteDetectorKeywords(&oOther, tDef);
  EXPECT_EQ("0 0 1 -1 0 0 0 1 0 1 0 0 0 1 0 0 0 -1", Value(oOther, "MARCCD_GONIO_VECTORS"));
  EXPECT_EQ("None", Value(oOther, "MARCCD_NONUNF_TYPE"));
  EXPECT_EQ("<absent>", Value(oOther, "MARCCD_NONUNF_INFO"));
  EXPECT_EQ("<absent>", Value(oOther, "MARCCD_DETECTOR_REFINE_FLAGS"));
  EXPECT_EQ("0.00000 0.00000 0.07900 0.07900", Value(oOther, "MARCCD_SPATIAL_DISTORTION_INFO"));
}

TEST(VendorBlock, SourceGonioAndRotation) {
  Cimage_header oHeader;
  tVendorSourceKeywords tSource;
  tSource.dWavelength = 0.71073;
  tSource.nWavelengthDecimals = 5;
  tSource.sPolarz = "0.5 1 0 0";
  tSource.bRefineFlags = true;
  nVendorWriteSourceKeywords(&oHeader, tSource);
  EXPECT_EQ(" 1.00000 0.71073", Value(oHeader, "SOURCE_WAVELENGTH"));
  EXPECT_EQ("0.5 1 0 0", Value(oHeader, "SOURCE_POLARZ"));
  EXPECT_EQ("0.0002 0.0002", Value(oHeader, "SOURCE_SPECTRAL_DISPERSION"));
  EXPECT_EQ("0.0002 0.0002 0.0 0.0", Value(oHeader, "SOURCE_CROSSFIRE"));
  EXPECT_EQ("0.0 0.0 0.0 0.0", Value(oHeader, "SOURCE_SIZE"));
  EXPECT_EQ("0 0 1 0 1 0 1 0 0", Value(oHeader, "SOURCE_VECTORS"));
  EXPECT_EQ("0 0", Value(oHeader, "SOURCE_VALUES"));
  EXPECT_EQ("0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0", Value(oHeader, "SOURCE_REFINE_FLAGS"));

  tVendorCrystalGonioKeywords tGonio;
  // The count decides how many units and values are written, and each value needs its own three
  // numbers in sVectors, here 12. Values 1 and 2 are not set and read as zero.
  tGonio.nNumValues = 4;
  tGonio.sNames = "Omega Kappa Phi Extra";
  tGonio.sVectors = "1 0 0 0 0 1 1 0 0 0 1 0";
  tGonio.adValues[0] = 1.5;
  tGonio.adValues[3] = -2;
  tGonio.sDescription = "Kappa";
  nVendorWriteCrystalGonioKeywords(&oHeader, tGonio);
  EXPECT_EQ("4", Value(oHeader, "CRYSTAL_GONIO_NUM_VALUES"));
  EXPECT_EQ("deg deg deg deg", Value(oHeader, "CRYSTAL_GONIO_UNITS"));
  EXPECT_EQ(" 1.500 0.000 0.000  -2.000", Value(oHeader, "CRYSTAL_GONIO_VALUES"));
  EXPECT_EQ("Kappa", Value(oHeader, "CRYSTAL_GONIO_DESCRIPTION"));

  // The third number written is derived from the first two, 10.25 - 10 = 0.25. The arguments 30
  // and 1 follow it, and zeros fill the record up to ten numbers.
  nVendorWriteRotation(&oHeader, 10, 10.25, 30, 1);
  EXPECT_EQ(" 10.000  10.250 0.250  30.000  1.000 0.000 0.000 0.000 0.000 0.000",
            Value(oHeader, "ROTATION"));
  EXPECT_EQ(Value(oHeader, "ROTATION"), Value(oHeader, "SCAN_ROTATION"));
  const float afVec[3] = {0, -1, 0};
  nVendorWriteRotationAxis(&oHeader, "Omega", afVec);
  EXPECT_EQ("Omega", Value(oHeader, "ROTATION_AXIS_NAME"));
  EXPECT_EQ("Omega", Value(oHeader, "SCAN_ROTATION_AXIS_NAME"));
  EXPECT_EQ("0.0000  -1.0000 0.0000", Value(oHeader, "ROTATION_VECTOR"));
  EXPECT_EQ("0.0000  -1.0000 0.0000", Value(oHeader, "SCAN_ROTATION_VECTOR"));
}

TEST(VendorBlock, ScanTemplatePlaces) {
  Cimage_header oHeader;
  int nSeq = 0;
  nVendorWriteScanTemplate(&oHeader, "/data/frame_0012.img", 3, &nSeq);
  EXPECT_EQ(12, nSeq);
  EXPECT_EQ("/data/frame_0???.img", Value(oHeader, "SCAN_TEMPLATE"));
  EXPECT_EQ("12 1 0", Value(oHeader, "SCAN_SEQ_INFO"));
  // The pointer for the sequence number may be left out; SCAN_SEQ_INFO is still written.
  nVendorWriteScanTemplate(&oHeader, "/data/frame_0012.img", 4);
  EXPECT_EQ("/data/frame_????.img", Value(oHeader, "SCAN_TEMPLATE"));
  EXPECT_EQ("12 1 0", Value(oHeader, "SCAN_SEQ_INFO"));
  // A name without a directory gets the working directory in front. The expected text adds no
  // slash, so sGetCWD has to supply it.
  nVendorWriteScanTemplate(&oHeader, "frame_0012.img", 4);
  EXPECT_EQ(std::string(sGetCWD().string()) + "frame_????.img", Value(oHeader, "SCAN_TEMPLATE"));
}

TEST(VendorBlock, IgnoreRule) {
  ScopedEnv oUnset("POMRIX_KORVA_IGNORE", nullptr);
  EXPECT_EQ(3, nVendorApplyIgnore(3, g_pcKorvaIgnoreVariable, "ignored\n"));
  EXPECT_EQ(0, nVendorApplyIgnore(0, g_pcKorvaIgnoreVariable, "ignored\n"));
  {
    // A variable that is set but empty counts as unset, so the status passes through, negative
    // ones included.
    ScopedEnv oEmpty("POMRIX_KORVA_IGNORE", "");
    EXPECT_EQ(-1, nVendorApplyIgnore(-1, g_pcKorvaIgnoreVariable, "ignored\n"));
  }
  ScopedEnv oSet("POMRIX_KORVA_IGNORE", "any text");
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, nVendorApplyIgnore(7, g_pcKorvaIgnoreVariable, "ignored\n"));
  // Only the variable named in the call matters, and a null name turns the rule off. The captured
  // text shows that neither call prints its message.
  EXPECT_EQ(2, nVendorApplyIgnore(2, g_pcSiemensIgnoreVariable, "other\n"));
  EXPECT_EQ(2, nVendorApplyIgnore(2, nullptr, "none\n"));
  EXPECT_EQ("ignored\n", testing::internal::GetCapturedStdout());
}

TEST(VendorBlock, FoldedCounts) {
  // Counts up to 32767 are stored as they are, cut to whole numbers. Above that the word is 32768
  // + count / ratio: 40000 / 8 = 5000 gives 37768, and 70000 / 32 = 2187.5 gives 34955. Results
  // stop at 65535 and negative counts become 0. With a ratio of 1 or less nothing is folded and
  // the limit is 32767.
  struct {
    double dCount, dRatio;
    unsigned short uiWord;
  } aCases[] = {
      {0, 8, 0},           {32767, 8, 32767},      {32767.9, 8, 36863},  {40000, 8, 37768},
      {32768, 8, 36864},   {262136, 8, 65535},     {1e9, 8, 65535},      {70000, 32, 34955},
      {-5, 8, 0},          {40000, 1, 32767},      {65535, 0.5, 32767},  {12.7, 1, 12},
  };
  for (const auto& c : aCases)
    EXPECT_EQ(c.uiWord, uiVendorFoldCount(c.dCount, c.dRatio)) << c.dCount << " " << c.dRatio;
  // The way back is (37768 - 32768) x 8 = 40000. Division drops the remainder, so only multiples
  // of the ratio return exactly; words up to 32767 come back unchanged.
  EXPECT_EQ(40000.0, dVendorUnfoldWord(37768, 8));
  EXPECT_EQ(262136.0, dVendorUnfoldWord(65535, 8));
  EXPECT_EQ(32767.0, dVendorUnfoldWord(32767, 8));
}

TEST(VendorBlock, TextFields) {
  // Only blanks are trimmed, so the tab stops the trimming and stays, with the blank before it.
  Cstring s("abc \t  ");
  vTrimTrailingSpaces(s);
  EXPECT_EQ(std::string("abc \t"), s.string());
  Cstring sBlank("   ");
  vTrimTrailingSpaces(sBlank);
  EXPECT_EQ(0, sBlank.length());
  // The field has no terminating NUL, so its length must be passed; where a NUL does occur, as in
  // acNul, the text ends there.
  const char acField[6] = {'a', 'b', ' ', ' ', ' ', ' '};
  EXPECT_EQ(std::string("ab"), sVendorFieldText(acField, 6).string());
  const char acNul[6] = {'x', '\0', 'y', ' ', ' ', ' '};
  EXPECT_EQ(std::string("x"), sVendorFieldText(acNul, 6).string());
  // The setter fills all five characters and leaves no room for a NUL, so the checks build their
  // strings with an explicit length.
  char acOut[5];
  vVendorSetFieldText(acOut, 5, "longer text");
  EXPECT_EQ(std::string("longe"), std::string(acOut, 5));
  // The padding blanks must overwrite the "nge" left from the longer text.
  vVendorSetFieldText(acOut, 5, "ab");
  EXPECT_EQ(std::string("ab   "), std::string(acOut, 5));
}

}  // namespace
