// KORVA header reader: byte order and float form recognition, the keyword
// map, the derived rules (pixel size, saturation, oblique incidence,
// polarisation, beam position), the stored and default crystal goniometer,
// shadow rows, the scan template, the record skip, the ignore variable and
// recognition through Cimage_header::nRead.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Cimage_header.h"
#include "dskio.h"
#include "korva.h"
#include "korva_fixture.h"
#include "pomrixsys.h"
#include "test_support.h"

using korva_test::FileBytes;
using korva_test::MakeHeader;
using korva_test::ReadHeader;
using korva_test::SetText;
using korva_test::StoredHeader;
using korva_test::Value;
using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;
using pomrix_test::WriteFile;

namespace {

// Every environment variable the reader's lookups could pick up.
class KorvaHeaderTest : public ::testing::Test {
 protected:
  // The members live as long as the fixture, so a test starts from the same settings whatever the
  // shell holds. A test that needs a value declares a local ScopedEnv for the same name, which
  // ends before these members do.
  ScopedEnv m_e1{"POMRIX_KORVA_IGNORE", nullptr};
  ScopedEnv m_e2{"POMRIX_IMAGE_TERN_SOLEN", nullptr};
  ScopedEnv m_e3{"OPTICS_TYPE", nullptr};
  ScopedEnv m_e4{"CRYSTAL_GONIO_NUM_SHADOWS", nullptr};
  ScopedEnv m_e5{"POMRIX_SIEMENS_IGNORE", nullptr};
  TempDir m_oDir;

  // Writes the stored header as a file and reads it back.
  korva_test::HeaderRead Read(const KORVA_header& oStored, Cimage_header* poHeader,
                              int nRecord = 1024, const std::string& sName = "",
                              std::string* psOut = nullptr) {
    std::string sPath = m_oDir.file("image_0007.img");
    EXPECT_TRUE(WriteFile(sPath, FileBytes(oStored, nRecord)));
    // Capturing is optional because googletest allows one stdout capture at a time; a caller that
    // passes psOut must not have its own capture running.
    if (psOut) testing::internal::CaptureStdout();
    korva_test::HeaderRead r = ReadHeader(sPath, poHeader, sName);
    if (psOut) *psOut = testing::internal::GetCapturedStdout();
    return r;
  }
  korva_test::HeaderRead ReadNative(const KORVA_header& o, Cimage_header* poHeader,
                                    std::string* psOut = nullptr) {
    // The padding length comes straight from the header, so o must be in the machine's byte order.
    // For a header from StoredHeader with reversed integers use Read and give the record length
    // separately.
    return Read(o, poHeader, o.a2nRecord[0], "", psOut);
  }
};

std::vector<float> Floats(Cimage_header& oHeader, const char* pcKey, int n) {
  // The status of nGetValue is dropped here; the odd fill value makes a missing keyword fail the
  // caller's comparison, where a zero could pass for a real vector component.
  std::vector<float> v(static_cast<size_t>(n), -12345.0f);
  oHeader.nGetValue(Cstring(pcKey), n, v.data());
  return v;
}

// ------------------------------------------------------------ recognition

struct FormCase {
  // Becomes the suffix of the test's name, so it may hold letters, digits and underscores but no
  // blanks or dashes.
  const char* pcName;
  bool bSwapInts;
  korva_test::StoredFloat eFloat;
};

// Joins the cleared environment and the Read helpers of the plain fixture with the parameter
// interface that TEST_P needs.
class KorvaFormTest : public KorvaHeaderTest, public ::testing::WithParamInterface<FormCase> {};

TEST_P(KorvaFormTest, RecognisesByteOrderAndFloatForm) {
  const FormCase& c = GetParam();
  KORVA_header o = MakeHeader(100, 50);
  // A neutral computer name, so that BYTE_ORDER follows the recognised byte order. With
  // MakeHeader's "IRIS" the answer would be big_endian in either order and the check on it below
  // would prove nothing.
  SetText(o.a10cCpu, 10, "other");
  // The goniometer integers need values here because StoredHeader reverses these three along with
  // the floats in the kFloatSwapped form, apart from the other integers.
  o.nMagicNum = 1;
  o.nNumGonAxes = 3;
  o.nScanAxisNum = 2;
  SetText(o.a40cAxesNames, 40, "Omega Chi Phi");
  const float afVec[9] = {1, 0, 0, 0, 0, 1, 1, 0, 0};
  std::memcpy(o.a5x3fGonVecs, afVec, sizeof(afVec));
  Cimage_header oHeader;
  // StoredHeader changes the float form first and the byte order last, so the reader has to undo
  // them the other way round. On a little-endian machine the ratio 8.0 has the bytes 00 00 00 41;
  // kFloatVaxToIeee stores 00 42 00 00, and taking bytes 2, 3, 0 and 1 less one gives 00 00 00 41
  // back.
  korva_test::HeaderRead r = Read(StoredHeader(o, c.bSwapInts, c.eFloat), &oHeader);
  ASSERT_EQ(0, r.nStat);
  EXPECT_EQ("100", Value(oHeader, "SIZE1"));
  EXPECT_EQ("50", Value(oHeader, "SIZE2"));
  EXPECT_EQ(" 48.0000  26.5000 0.1000 0.1000", Value(oHeader, "KV_SPATIAL_DISTORTION_INFO"));
  EXPECT_EQ(" 1.000000  1.541800", Value(oHeader, "SOURCE_WAVELENGTH"));
  EXPECT_EQ(" 8.0000", Value(oHeader, "KORVA_COMPRESSION_RATIO"));
  EXPECT_EQ("3", Value(oHeader, "CRYSTAL_GONIO_NUM_VALUES"));  // goniometer integers
  // An exclusive or: the file is big-endian if the machine is and nothing was reversed, or if the
  // machine is little-endian and the integers were reversed. The float form has no part in it, so
  // "swapped_floats" still reports the machine's order.
  bool bBig = (nGetByteOrderCPU() == eCPU_big_endian) != c.bSwapInts;
  EXPECT_EQ(bBig ? "big_endian" : "little_endian", Value(oHeader, "BYTE_ORDER"));
  // The converted header is kept for a later write.
  EXPECT_EQ(100, g_oKorvaHeader.a2nPix_num[0]);
  // Compared in the machine's form: a global that kept the stored words would fail here in the
  // five cases other than "native".
  EXPECT_FLOAT_EQ(0.1f, g_oKorvaHeader.a2fPix_size[0]);
  EXPECT_FLOAT_EQ(1.5418f, g_oKorvaHeader.fWave);
}

// "other_order_vax" combines both conversions, which shows that the float form is still found
// after the byte order has been corrected.
INSTANTIATE_TEST_SUITE_P(
    Forms, KorvaFormTest,
    ::testing::Values(FormCase{"native", false, korva_test::kFloatNative},
                      FormCase{"other_order", true, korva_test::kFloatNative},
                      FormCase{"ieee_to_vax", false, korva_test::kFloatIeeeToVax},
                      FormCase{"vax_to_ieee", false, korva_test::kFloatVaxToIeee},
                      FormCase{"swapped_floats", false, korva_test::kFloatSwapped},
                      FormCase{"other_order_vax", true, korva_test::kFloatVaxToIeee}),
    [](const ::testing::TestParamInfo<FormCase>& i) { return std::string(i.param.pcName); });

TEST_F(KorvaHeaderTest, UnknownByteOrderLeavesEmptyHeader) {
  // Both widths are implausible in either byte order: 0 reads the same reversed, and 10001
  // (0x2711) reversed is 0x11270000, far larger still. Status 1 stands for this failure, as
  // against 2 for an unknown float form.
  for (int nCount : {0, 10001}) {
    KORVA_header o = MakeHeader(100, 50);
    o.a2nPix_num[0] = nCount;
    // The global keeps what earlier tests read, so the check is against a snapshot and not against
    // zeros. A header that is refused at this stage must leave it unchanged byte for byte.
    KORVA_header oBefore = g_oKorvaHeader;
    Cimage_header oHeader;
    EXPECT_EQ(1, Read(o, &oHeader).nStat);
    std::vector<Cstring> vecKeys;
    oHeader.nFindKeywordMask("*", vecKeys);
    EXPECT_TRUE(vecKeys.empty());
    EXPECT_EQ(0, std::memcmp(&oBefore, &g_oKorvaHeader, sizeof(oBefore)));
  }
  // With the ignore variable: the warning, status 0, still no keywords.
  ScopedEnv oIgnore("POMRIX_KORVA_IGNORE", "yes");
  KORVA_header o = MakeHeader(100, 50);
  o.a2nPix_num[0] = 0;
  Cimage_header oHeader;
  std::string sOut;
  // With the variable set, status 0 does not mean that the header was filled; a caller has to
  // check for keywords such as SIZE1 itself.
  EXPECT_EQ(0, Read(o, &oHeader, 1024, "", &sOut).nStat);
  EXPECT_NE(std::string::npos,
            sOut.find("Warning in korva, error reading header, but ignored!\n"));
  std::vector<Cstring> vecKeys;
  oHeader.nFindKeywordMask("*", vecKeys);
  EXPECT_TRUE(vecKeys.empty());
}

TEST_F(KorvaHeaderTest, UnknownFloatFormFailsWhateverTheRecordLength) {
  KORVA_header o = MakeHeader(100, 50);
  // Traced on a little-endian machine, 5.0 is 0x40A00000. The three conversions turn it into
  // 0xA0400001 (tiny and negative), 0xFF0040A0 (huge and negative) and 0x0000A040 (almost zero),
  // so none of them yields a believable pixel size.
  o.a2fPix_size[0] = 5.0f;  // no conversion brings it into 0.04..1
  // The longer record shows that the rest of the first record is skipped even though the float
  // form is unknown: the unit stands at 3000, just as it would after a good header.
  for (int nRecord : {1024, 3000}) {
    o.a2nRecord[0] = nRecord;
    Cimage_header oHeader;
    korva_test::HeaderRead r = Read(o, &oHeader, nRecord);
    EXPECT_EQ(2, r.nStat) << nRecord;
    EXPECT_EQ(nRecord, r.lPos);
    EXPECT_EQ("100", Value(oHeader, "SIZE1"));  // keywords written from the floats as stored
  }
  ScopedEnv oIgnore("POMRIX_KORVA_IGNORE", "1");
  Cimage_header oHeader;
  o.a2nRecord[0] = 1024;
  std::string sOut;
  EXPECT_EQ(0, Read(o, &oHeader, 1024, "", &sOut).nStat);
  EXPECT_EQ("Warning in korva, error reading header, but ignored!\n", sOut);
  EXPECT_FLOAT_EQ(5.0f, g_oKorvaHeader.a2fPix_size[0]);  // updated as on success
}

TEST_F(KorvaHeaderTest, OtherIgnoreVariableHasNoEffect) {
  // The width of 0 is the same failure as in UnknownByteOrderLeavesEmptyHeader, but here the
  // status has to stay 1, since the variable set is not the one this reader heeds.
  ScopedEnv oIgnore("POMRIX_SIEMENS_IGNORE", "1");
  KORVA_header o = MakeHeader(100, 50);
  o.a2nPix_num[0] = 0;
  Cimage_header oHeader;
  EXPECT_EQ(1, Read(o, &oHeader).nStat);
}

TEST_F(KorvaHeaderTest, ShortFileFailsBeforeRecognition) {
  KORVA_header o = MakeHeader(100, 50);
  std::string sPath = m_oDir.file("short.img");
  // 700 bytes are enough for the 512-byte block that ReadHeader hands over, but hold just 188 of
  // the 512 bytes the reader still needs to complete the header.
  ASSERT_TRUE(WriteFile(sPath, std::string(reinterpret_cast<const char*>(&o), 700)));
  KORVA_header oBefore = g_oKorvaHeader;
  Cimage_header oHeader;
  // Both streams are caught and dropped, so the test makes no demand on any messages printed while
  // the short read fails. The exact status is left open as well; it must merely differ from 0.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  korva_test::HeaderRead r = ReadHeader(sPath, &oHeader);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_NE(0, r.nStat);
  std::vector<Cstring> vecKeys;
  oHeader.nFindKeywordMask("*", vecKeys);
  EXPECT_TRUE(vecKeys.empty());
  EXPECT_EQ(0, std::memcmp(&oBefore, &g_oKorvaHeader, sizeof(oBefore)));
}

TEST_F(KorvaHeaderTest, SkipsRestOfFirstRecord) {
  // 800 is shorter than the header itself, so nothing is left to skip and the unit stays at 1024.
  // In the last case the reader gets a null block and has to fetch the first 512 bytes itself, yet
  // must end at the same place.
  struct {
    int nRecord;
    bool bWithBlock;
  } aCases[] = {{1024, true}, {3000, true}, {800, true}, {3000, false}};
  for (const auto& c : aCases) {
    KORVA_header o = MakeHeader(100, 50);
    o.a2nRecord[0] = c.nRecord;
    std::string sPath = m_oDir.file("rec.img");
    // The 200 extra bytes let a skip that goes too far show up in the position; without them the
    // read would stop at the end of the file and could look right.
    ASSERT_TRUE(WriteFile(sPath, FileBytes(o, c.nRecord) + std::string(200, 'x')));
    Cimage_header oHeader;
    korva_test::HeaderRead r = ReadHeader(sPath, &oHeader, "", c.bWithBlock);
    EXPECT_EQ(0, r.nStat) << c.nRecord;
    EXPECT_EQ(c.nRecord > 1024 ? c.nRecord : 1024, r.lPos) << c.nRecord;
  }
  // A record longer than the file: the skip fails with the read's status.
  KORVA_header o = MakeHeader(100, 50);
  // The huge length stands in the header alone. FileBytes is given 1024 below, because passing
  // this value on would ask for about two billion bytes of padding.
  o.a2nRecord[0] = 2000000000;
  Cimage_header oHeader;
  std::string sPath = m_oDir.file("long.img");
  ASSERT_TRUE(WriteFile(sPath, FileBytes(o, 1024) + std::string(5000, 'x')));
  testing::internal::CaptureStderr();
  korva_test::HeaderRead r = ReadHeader(sPath, &oHeader);
  testing::internal::GetCapturedStderr();
  EXPECT_NE(0, r.nStat);
  // The whole file is 1024 + 5000 = 6024 bytes, so the failed skip has read up to its end.
  EXPECT_EQ(6024, r.lPos);
}

// ------------------------------------------------------------ keyword map

TEST_F(KorvaHeaderTest, WritesTheKeywordMap) {
  // The expected strings below follow from MakeHeader's values, so a change there has to be
  // carried over here and into the other tests that rely on its defaults.
  KORVA_header o = MakeHeader(100, 50);
  Cimage_header oHeader;
  oHeader.nReplaceValue(Cstring("SIZE1"), "999");  // an earlier value is replaced
  std::string sOut;
  ASSERT_EQ(0, ReadNative(o, &oHeader, &sOut).nStat);
  // An ordinary header is read without printing anything; later tests compare the whole output
  // with a single warning and rely on this.
  EXPECT_EQ("", sOut);
  // Some values are derived: the detector size is 100 and 50 pixels times 0.1, the saturation
  // 262136 is 8 times 32767, and the exposure of 1.5 is written as 90 in ROTATION, sixty times as
  // much. The optics type "mirrors" is the X-ray memo, as the monochromator is "None". Leading
  // blanks belong to the written number format and are compared too.
  const char* const apcExpected[][2] = {
      {"ORIGINAL_IMAGE_FORMAT", "KORVA"},
      {"TYPE", "mad"},
      {"DIM", "2"},
      {"SIZE1", "100"},
      {"SIZE2", "50"},
      {"Data_type", "unsigned short int"},
      {"COMPRESSION", "KORVA"},
      {"BYTE_ORDER", "big_endian"},
      {"VIZIZEVOR_ORIENTATION", "-X-Y"},
      {"SATURATED_VALUE", "262136"},
      {"KORVA_COMPRESSION_RATIO", " 8.0000"},
      {"KORVA_RECORD_SIZE", "1024"},
      {"KORVA_READ_START", "0"},
      {"KORVA_READ_LINES", "50"},
      {"KORVA_DETNUM", "1"},
      {"DETECTOR_TYPE", "KORVA"},
      {"KV_CREATE_DATE", "01-Jan-2001"},
      {"DETECTOR_NUMBER", "1"},
      {"DETECTOR_NAMES", "KV_"},
      {"KV_DETECTOR_DIMENSIONS", "100 50"},
      {"KV_DETECTOR_SIZE", " 10.00000  5.00000"},
      {"KV_DETECTOR_DESCRIPTION", "KORVA conversion"},
      {"KV_DETECTOR_VECTORS", "1 0 0 0 1 0"},
      {"KV_DETECTOR_REFINE_FLAGS", "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0"},
      {"KV_GONIO_NUM_VALUES", "6"},
      {"KV_GONIO_UNITS", "deg deg deg mm mm mm"},
      {"KV_GONIO_NAMES", "RotZ RotX/Swing RotY TransX TransY TransZ/Dist"},
      {"KV_GONIO_VECTORS", "0 0 1 -1 0 0 0 1 0 1 0 0 0 1 0 0 0 -1"},
      {"KV_GONIO_VALUES", "0.000  3.000 0.000 0.000 0.000  100.000"},
      {"KV_NONUNF_TYPE", "None"},
      {"KV_SPATIAL_DISTORTION_TYPE", "Simple_spatial"},
      {"KV_SPATIAL_DISTORTION_INFO", " 48.0000  26.5000 0.1000 0.1000"},
      {"KV_SPATIAL_BEAM_POSITION", " 48.0000  26.5000"},
      {"KV_SPATIAL_DISTORTION_VECTORS", "0 1 -1 0"},
      {"OPTICS_TYPE", "mirrors"},
      {"OPTICS_ANGLE", "0.0000"},
      {"OPTICS_COLLIMATOR", "0.5mm"},
      {"OPTICS_FILTER", "Ni"},
      {"SOURCE_WAVELENGTH", " 1.000000  1.541800"},
      {"SOURCE_POLARZ", "0.5 1 0 0"},
      {"SOURCE_SPECTRAL_DISPERSION", "0.0002 0.0002"},
      {"SOURCE_CROSSFIRE", "0.0002 0.0002 0.0 0.0"},
      {"SOURCE_SIZE", "0.0 0.0 0.0 0.0"},
      {"SOURCE_VECTORS", "0 0 1 0 1 0 1 0 0"},
      {"SOURCE_VALUES", "0 0"},
      {"SOURCE_REFINE_FLAGS", "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0"},
      {"SOURCE_VOLTAGE", " 50.0000"},
      {"SOURCE_AMPERAGE", " 100.0000"},
      {"SOURCE_FOCUS", "Fine"},
      {"CRYSTAL_GONIO_NUM_VALUES", "3"},
      {"CRYSTAL_GONIO_NAMES", "Omega Chi Phi"},
      {"CRYSTAL_GONIO_UNITS", "deg deg deg"},
      {"CRYSTAL_GONIO_VECTORS", "1 0 0 0 0 1 1 0 0"},
      {"CRYSTAL_GONIO_VALUES", " 1.000  2.000  5.000"},
      {"CRYSTAL_GONIO_DESCRIPTION", "Eulerian 3-circle"},
      {"CRYSTAL_UNIT_CELL", " 10.000  20.000  30.000  90.000  95.000  100.000"},
      {"ROTATION", " 10.000  11.500  1.500  90.000  2.000 0.000 0.000 0.000 0.000 0.000"},
      {"SCAN_ROTATION", " 10.000  11.500  1.500  90.000  2.000 0.000 0.000 0.000 0.000 0.000"},
      {"ROTATION_AXIS_NAME", "phi"},
      {"SCAN_ROTATION_AXIS_NAME", "phi"},
      {"SCAN_SEQ_INFO", "7 1 0"},
  };
  for (const auto& a : apcExpected) EXPECT_EQ(a[1], Value(oHeader, a[0])) << a[0];
  // Kept out of the table because the directory is known at run time only. The stored template is
  // empty, so the four digits of the file name are replaced by question marks.
  EXPECT_EQ(m_oDir.file("image_????.img"), Value(oHeader, "SCAN_TEMPLATE"));
  EXPECT_EQ("<absent>", Value(oHeader, "VUREZAZEVEZ_OBLIQUE"));
  EXPECT_EQ("<absent>", Value(oHeader, "CRYSTAL_GONIO_NUM_SHADOWS"));
  // Phi axis at omega 1, chi 2: close to the laboratory x axis.
  std::vector<float> v = Floats(oHeader, "ROTATION_VECTOR", 3);
  // Chi 2 turns (1 0 0) about z to an x component of cos 2 = 0.9994, and omega about x leaves that
  // unchanged, hence the tolerance of 0.01.
  EXPECT_NEAR(1.0f, v[0], 0.01f);
  EXPECT_EQ(Value(oHeader, "ROTATION_VECTOR"), Value(oHeader, "SCAN_ROTATION_VECTOR"));
}

TEST_F(KorvaHeaderTest, PixelByteOrderFromComputerField) {
  // "IRIS" and "PC" settle the pixel order by themselves, and "PC" is also found inside a longer
  // text such as "my PC". Any expectation for "VMS" depends on the machine, since there the order
  // recognised from the header decides.
  const bool bLittle = nGetByteOrderCPU() == eCPU_little_endian;
  struct {
    const char* pcCpu;
    bool bOtherOrder;
    const char* pcExpected;
  } aCases[] = {
      {"IRIS", false, "big_endian"},
      {"PC", false, "big_endian"},
      {"my PC", true, "big_endian"},
      {"VMS", false, bLittle ? "little_endian" : "big_endian"},
      {"VMS", true, bLittle ? "big_endian" : "little_endian"},
  };
  for (const auto& c : aCases) {
    KORVA_header o = MakeHeader();
    SetText(o.a10cCpu, 10, c.pcCpu);
    Cimage_header oHeader;
    ASSERT_EQ(0, Read(StoredHeader(o, c.bOtherOrder, korva_test::kFloatNative), &oHeader).nStat);
    EXPECT_EQ(c.pcExpected, Value(oHeader, "BYTE_ORDER")) << c.pcCpu << c.bOtherOrder;
  }
}

// When both sizes are equal and lie around 0.105, the first becomes 0.1017 and the second is kept:
// 100 x 0.1017 = 10.17, while 50 x 0.105 = 5.25. The values 0.104 and 0.106 are still corrected;
// 0.1 is not, nor is 0.105 when the other size differs.
TEST_F(KorvaHeaderTest, PixelSizeCorrection) {
  struct {
    float fPx, fPy;
    const char* pcSize;
    const char* pcInfo;
  } aCases[] = {
      {0.105f, 0.105f, " 10.17000  5.25000", " 48.0000  26.5000 0.1017 0.1050"},
      {0.104f, 0.104f, " 10.17000  5.20000", " 48.0000  26.5000 0.1017 0.1040"},
      {0.106f, 0.106f, " 10.17000  5.30000", " 48.0000  26.5000 0.1017 0.1060"},
      {0.1f, 0.1f, " 10.00000  5.00000", " 48.0000  26.5000 0.1000 0.1000"},
      {0.105f, 0.1f, " 10.50000  5.00000", " 48.0000  26.5000 0.1050 0.1000"},
  };
  for (const auto& c : aCases) {
    KORVA_header o = MakeHeader(100, 50);
    o.a2fPix_size[0] = c.fPx;
    o.a2fPix_size[1] = c.fPy;
    Cimage_header oHeader;
    ASSERT_EQ(0, ReadNative(o, &oHeader).nStat);
    EXPECT_EQ(c.pcSize, Value(oHeader, "KV_DETECTOR_SIZE")) << c.fPx;
    EXPECT_EQ(c.pcInfo, Value(oHeader, "KV_SPATIAL_DISTORTION_INFO")) << c.fPx;
  }
}

// The figures are 8 x 32767 = 262136 and 32 x 32766 = 1048512. Ratios 16 and 1 get the value for
// 32 together with a warning, so an unexpected ratio does not fail the read.
TEST_F(KorvaHeaderTest, SaturationFromRatio) {
  struct {
    float fRatio;
    const char* pcSat;
    bool bWarning;
  } aCases[] = {{8, "262136", false}, {32, "1048512", false}, {16, "1048512", true},
                {1, "1048512", true}};
  for (const auto& c : aCases) {
    KORVA_header o = MakeHeader();
    o.fRatio = c.fRatio;
    Cimage_header oHeader;
    std::string sOut;
    ASSERT_EQ(0, ReadNative(o, &oHeader, &sOut).nStat);
    EXPECT_EQ(c.pcSat, Value(oHeader, "SATURATED_VALUE"));
    // Comparing the position with 0 asks for the warning at the very start of the output; for a
    // quiet read find returns npos and the comparison is false.
    EXPECT_EQ(c.bWarning, sOut.find("WARNING, assuming KORVA IV image, fRatio: ") == 0) << sOut;
  }
}

// The keyword needs both the "KORVA-CS" device and a wavelength strictly between 2.28 and 2.3. A
// distance of 130 adds a last pair "0 0.0093", which 127.4 does not; the blank at the end of the
// shorter text is part of the value.
TEST_F(KorvaHeaderTest, ObliqueIncidenceOnCurvedPlate) {
  struct {
    const char* pcDevice;
    float fWave, fCamera;
    const char* pcExpected;
  } aCases[] = {
      {"KORVA-CS", 2.29f, 127.4f, "5 0 0.08938 0 0.07258 0 0.0008448 0 0.03777 "},
      {"KORVA-CS", 2.29f, 100.0f, "5 0 0.08938 0 0.07258 0 0.0008448 0 0.03777 "},
      {"KORVA-CS", 2.29f, 130.0f, "5 0 0.08938 0 0.07258 0 0.0008448 0 0.03777 0 0.0093"},
      {"KORVA-CS", 2.28f, 100.0f, "<absent>"},
      {"KORVA-CS", 2.3f, 100.0f, "<absent>"},
      {"KORVA", 2.29f, 100.0f, "<absent>"},
  };
  for (const auto& c : aCases) {
    KORVA_header o = MakeHeader();
    SetText(o.a10cDevice, 10, c.pcDevice);
    o.fWave = c.fWave;
    o.fCamera = c.fCamera;
    Cimage_header oHeader;
    ASSERT_EQ(0, ReadNative(o, &oHeader).nStat);
    EXPECT_EQ(c.pcExpected, Value(oHeader, "VUREZAZEVEZ_OBLIQUE")) << c.fWave << " " << c.fCamera;
  }
}

// The polarisation follows the wavelength and not the angle: the last row has angle 0 and still
// gets the 0.3698 of the row with angle 40. The angle just decides whether the header's
// monochromator counts at all. Names from the header come out in lower case, while the override
// keeps its spelling.
TEST_F(KorvaHeaderTest, PolarisationFromWavelengthAndMonochromator) {
  struct {
    float fWave;
    const char* pcMono;
    float fAngle;
    const char* pcEnv;
    const char* pcPolarz;
    const char* pcOptics;
  } aCases[] = {
      {1.542f, "Graphite", 26.6f, nullptr, "0.4442 1 0 0", "graphite"},
      {0.717f, "graphite 002", 12.0f, nullptr, "0.4886 1 0 0", "graphite 002"},
      {2.29f, "GRAPHITE", 40.0f, nullptr, "0.3698 1 0 0", "graphite"},
      {1.542f, "Graphite", 0.0f, nullptr, "0.5 1 0 0", "mirrors"},  // no angle: X-ray memo
      {1.542f, "none graphite", 26.6f, nullptr, "0.5 1 0 0", "mirrors"},
      {1.542f, "Multilayer", 1.0f, nullptr, "0.5 1 0 0", "multilayer"},
      {1.0f, "Graphite", 26.6f, nullptr, "0.95 1 0 0", "graphite"},
      {2.29f, "None", 0.0f, "Graphite", "0.3698 1 0 0", "Graphite"},  // lookup override
  };
  for (const auto& c : aCases) {
    // Declared inside the loop so that an override ends with its own row and cannot reach the next
    // one or the wavelength check after the loop.
    ScopedEnv oEnv("OPTICS_TYPE", c.pcEnv);
    KORVA_header o = MakeHeader();
    o.fWave = c.fWave;
    SetText(o.a20cMonochro, 20, c.pcMono);
    o.fMono_2 = c.fAngle;
    Cimage_header oHeader;
    ASSERT_EQ(0, ReadNative(o, &oHeader).nStat);
    EXPECT_EQ(c.pcPolarz, Value(oHeader, "SOURCE_POLARZ")) << c.fWave << " " << c.pcMono;
    EXPECT_EQ(c.pcOptics, Value(oHeader, "OPTICS_TYPE")) << c.pcMono;
  }
  // A wavelength that is not positive is taken as 1.54178.
  KORVA_header o = MakeHeader();
  o.fWave = 0.0f;
  Cimage_header oHeader;
  ASSERT_EQ(0, ReadNative(o, &oHeader).nStat);
  EXPECT_EQ(" 1.000000  1.541780", Value(oHeader, "SOURCE_WAVELENGTH"));
}

TEST_F(KorvaHeaderTest, MissingBeamPositionTakesHalfTheSize) {
  // Odd sizes show the rounding: half of 101 and 51 is cut to 50 and 25, not 50.5 and 25.5. A zero
  // and a negative coordinate both count as missing.
  KORVA_header o = MakeHeader(101, 51);
  o.a2fXray[0] = 0.0f;
  o.a2fXray[1] = -3.0f;
  Cimage_header oHeader;
  ASSERT_EQ(0, ReadNative(o, &oHeader).nStat);
  EXPECT_EQ(" 50.0000  25.0000", Value(oHeader, "KV_SPATIAL_BEAM_POSITION"));
  EXPECT_EQ(" 50.0000  25.0000 0.1000 0.1000", Value(oHeader, "KV_SPATIAL_DISTORTION_INFO"));
}

// ------------------------------------------------------------ goniometers

KORVA_header StoredGonioHeader(int nAxes, int nScan) {
  // Three axes with their own start and end angles, so a test can tell which one was taken as the
  // scan axis. nScan counts from 0: with 2 the scan is phi from 30 to 32.5, with 0 it is omega
  // from 10 to 20.
  KORVA_header o = MakeHeader();
  // Makes the reader turn to the stored axes; MakeHeader leaves this at 0, which leads to the
  // default goniometer.
  o.nMagicNum = 1;
  o.nNumGonAxes = nAxes;
  o.nScanAxisNum = nScan;
  SetText(o.a40cAxesNames, 40, "Omega Chi Phi");
  const float afVec[9] = {1, 0, 0, 0, 0, 1, 1, 0, 0};
  std::memcpy(o.a5x3fGonVecs, afVec, sizeof(afVec));
  const float afStart[3] = {10, 90, 30};
  const float afEnd[3] = {20, 91, 32.5f};
  std::memcpy(o.a5fGonStart, afStart, sizeof(afStart));
  std::memcpy(o.a5fGonEnd, afEnd, sizeof(afEnd));
  return o;
}

TEST_F(KorvaHeaderTest, StoredGoniometerAccepted) {
  KORVA_header o = StoredGonioHeader(3, 2);
  // A non-zero offset is reported but not applied: chi is still written as 90.000 below, not
  // 90.500.
  o.a5fGonOffset[1] = 0.5f;
  SetText(o.a80cMemo, 80, "QuaterChi Goniometer");
  Cimage_header oHeader;
  std::string sOut;
  ASSERT_EQ(0, ReadNative(o, &oHeader, &sOut).nStat);
  EXPECT_EQ("WARNING in korva(), unexpected non-zero offset\n"
            "        for axis 1 (range 0-4).  Offset is 0.5\n",
            sOut);
  EXPECT_EQ("3", Value(oHeader, "CRYSTAL_GONIO_NUM_VALUES"));
  EXPECT_EQ("Omega Chi Phi", Value(oHeader, "CRYSTAL_GONIO_NAMES"));
  EXPECT_EQ("deg deg deg", Value(oHeader, "CRYSTAL_GONIO_UNITS"));
  EXPECT_EQ(" 1.0000 0.0000 0.0000 0.0000 0.0000  1.0000  1.0000 0.0000 0.0000",
            Value(oHeader, "CRYSTAL_GONIO_VECTORS"));
  // The scan axis is written as 0 instead of its start angle of 30, because ROTATION already
  // carries the range from 30 to 32.5.
  EXPECT_EQ(" 10.000  90.000 0.000", Value(oHeader, "CRYSTAL_GONIO_VALUES"));
  EXPECT_EQ("QuaterChi Goniometer", Value(oHeader, "CRYSTAL_GONIO_DESCRIPTION"));
  EXPECT_EQ(" 30.000  32.500  2.500  90.000  2.000 0.000 0.000 0.000 0.000 0.000",
            Value(oHeader, "ROTATION"));
  EXPECT_EQ("Phi", Value(oHeader, "ROTATION_AXIS_NAME"));
  EXPECT_EQ("Phi", Value(oHeader, "SCAN_ROTATION_AXIS_NAME"));
  // Phi (1 0 0) turned by chi 90 about z, then by omega 10 about x.
  std::vector<float> v = Floats(oHeader, "ROTATION_VECTOR", 3);
  // Chi 90 takes (1 0 0) to (0 1 0), and omega 10 then gives (0, cos 10, sin 10) = (0, 0.9848,
  // 0.1736) in size. The absolute values leave the sense of rotation open.
  EXPECT_NEAR(0.0f, v[0], 1e-4f);
  EXPECT_NEAR(0.9848f, std::fabs(v[1]), 1e-4f);
  EXPECT_NEAR(0.1736f, std::fabs(v[2]), 1e-4f);
  EXPECT_EQ("<absent>", Value(oHeader, "CRYSTAL_UNIT_CELL"));
}

// The header's arrays have room for five axes, so 6 is refused as well as 11, and 0 too. The scan
// axis counts from 0 and must lie below the number of axes, hence 3 is refused for three axes. A
// refusal costs a warning, not the read: the default goniometer takes over with status 0.
TEST_F(KorvaHeaderTest, StoredGoniometerRejected) {
  struct {
    int nAxes, nScan;
    const char* pcWarning;
  } aCases[] = {
      {11, 0, "WARNING in korva(), too many goniometer axes: 11, reset to 10.\n\n"},
      {6, 0, "WARNING in korva(), too many goniometer axes: 6, reset to 10.\n\n"},
      {0, 0, "WARNING in korva(), too many goniometer axes: 0, reset to 10.\n\n"},
      {3, 10, "WARNING in korva(), bogus Scan Axis Num in binary header: 10.\n\n"},
      {3, -1, "WARNING in korva(), bogus Scan Axis Num in binary header: -1.\n\n"},
      {3, 3, "WARNING in korva(), bogus Scan Axis Num in binary header: 3.\n\n"},
  };
  for (const auto& c : aCases) {
    KORVA_header o = StoredGonioHeader(c.nAxes, c.nScan);
    // On this device the default scan axis is "omega" in lower case, which tells the default
    // goniometer from the stored one, whose name would be "Omega".
    SetText(o.a10cDevice, 10, "KORVA-CS");
    Cimage_header oHeader;
    std::string sOut;
    ASSERT_EQ(0, ReadNative(o, &oHeader, &sOut).nStat);
    EXPECT_EQ(c.pcWarning, sOut);
    EXPECT_EQ("Omega Chi Phi", Value(oHeader, "CRYSTAL_GONIO_NAMES"));
    EXPECT_EQ("Eulerian 3-circle", Value(oHeader, "CRYSTAL_GONIO_DESCRIPTION"));
    EXPECT_EQ("omega", Value(oHeader, "ROTATION_AXIS_NAME"));
    // A refused goniometer also suppresses the shadow rows, although this device gets 27 of them
    // when the header has no stored goniometer.
    EXPECT_EQ("<absent>", Value(oHeader, "CRYSTAL_GONIO_NUM_SHADOWS"));
  }
}

// The memo selects the set: 27 rows as a rule, 77 for the "SOLEN" memo, and none for a stored
// goniometer whose memo names "SinglePhi Goniometer". A plain "KORVA" device has no shadows.
TEST_F(KorvaHeaderTest, ShadowRowsForCurvedPlate) {
  struct {
    const char* pcDevice;
    const char* pcMemo;
    bool bStored;
    const char* pcShadows;
  } aCases[] = {
      {"KORVA-CS", "memo", false, "27"},
      {"KORVA-CS", "  MOVA SOLEN", false, "77"},
      {"KORVA-CS", "memo SinglePhi Goniometer", true, "<absent>"},
      {"KORVA-CS", "memo", true, "27"},
      {"KORVA", "memo", false, "<absent>"},
  };
  for (const auto& c : aCases) {
    KORVA_header o = c.bStored ? StoredGonioHeader(3, 0) : MakeHeader();
    SetText(o.a10cDevice, 10, c.pcDevice);
    SetText(o.a80cMemo, 80, c.pcMemo);
    Cimage_header oHeader;
    ASSERT_EQ(0, ReadNative(o, &oHeader).nStat);
    EXPECT_EQ(c.pcShadows, Value(oHeader, "CRYSTAL_GONIO_NUM_SHADOWS")) << c.pcMemo;
  }
}

// The curved plate scans omega, so the angle 5 from a3fPhi[0] stands first and circle 1 last; the
// flat device has them the other way round. The "SOLEN" memo puts 0 in place of that 5, and on the
// curved plate also reverses the sign of the phi vector. Setting the environment variable has the
// same effect as the memo there.
TEST_F(KorvaHeaderTest, DefaultGoniometerVariants) {
  struct {
    const char* pcDevice;
    const char* pcMemo;
    const char* pcTernEnv;
    const char* pcVectors;
    const char* pcValues;
    const char* pcAxis;
  } aCases[] = {
      {"KORVA", "memo", nullptr, "1 0 0 0 0 1 1 0 0", " 1.000  2.000  5.000", "phi"},
      {"KORVA-CS", "memo", nullptr, "-1 0 0 0 0 -1 -1 0 0", " 5.000  2.000  1.000", "omega"},
      {"KORVA-CS", "MOVA SOLEN", nullptr, "-1 0 0 0 0 1 1 0 0", "0.000  2.000  1.000", "omega"},
      {"KORVA-CS", "memo", "1", "-1 0 0 0 0 1 1 0 0", "0.000  2.000  1.000", "omega"},
      {"KORVA", "MOVA SOLEN", nullptr, "1 0 0 0 0 1 1 0 0", " 1.000  2.000 0.000", "phi"},
  };
  for (const auto& c : aCases) {
    ScopedEnv oTern("POMRIX_IMAGE_TERN_SOLEN", c.pcTernEnv);
    KORVA_header o = MakeHeader();
    SetText(o.a10cDevice, 10, c.pcDevice);
    SetText(o.a80cMemo, 80, c.pcMemo);
    Cimage_header oHeader;
    ASSERT_EQ(0, ReadNative(o, &oHeader).nStat);
    EXPECT_EQ(c.pcVectors, Value(oHeader, "CRYSTAL_GONIO_VECTORS")) << c.pcDevice << c.pcMemo;
    EXPECT_EQ(c.pcValues, Value(oHeader, "CRYSTAL_GONIO_VALUES")) << c.pcDevice << c.pcMemo;
    EXPECT_EQ(c.pcAxis, Value(oHeader, "ROTATION_AXIS_NAME"));
    // Swing angle 0 on the curved plate.
    EXPECT_EQ(std::string(c.pcDevice) == "KORVA-CS" ? "0.000 0.000 0.000 0.000 0.000  100.000"
                                                     : "0.000  3.000 0.000 0.000 0.000  100.000",
              Value(oHeader, "KV_GONIO_VALUES"));
  }
}

// ------------------------------------------------------------ scan template

TEST_F(KorvaHeaderTest, StoredScanTemplate) {
  // A stored template without a directory is completed with the current one. The expected text
  // joins the two without a separator, so the result of sGetCWD has to end in one.
  Cstring sCwd = sGetCWD();
  struct {
    const char* pcStored;
    const char* pcFile;
    std::string sTemplate;
    const char* pcSeq;
  } aCases[] = {
      {"/data/x_????.img", "/other/x_0042.img", "/data/x_????.img", "42 1 0"},
      {"/data/x_????.img", "/other/y_0042.img", "/other/y_????.img", "42 1 0"},
      {"x_????.img", "/other/x_0042.img", std::string(sCwd.string()) + "x_????.img", "42 1 0"},
      {"/d/x_##??.img", "/o/x_1234.img", "/d/x_##??.img", "1234 1 0"},
      {"/d/x????.img", "/o/x-042.img", "/d/x????.img", "-42 1 0"},
      {"/d/long_x_????.img", "/o/x_0042.img", "/o/x_????.img", "42 1 0"},  // name too short
      {"/d/x_0042.img", "/o/x_0042.img", "/o/x_????.img", "42 1 0"},       // no "?"
  };
  for (const auto& c : aCases) {
    KORVA_header o = MakeHeader();
    SetText(o.a204cScanTemplate, 204, c.pcStored);
    Cimage_header oHeader;
    // Read writes its usual image_0007.img; pcFile is passed as the name alone and need not exist.
    ASSERT_EQ(0, Read(o, &oHeader, 1024, c.pcFile).nStat);
    EXPECT_EQ(c.sTemplate, Value(oHeader, "SCAN_TEMPLATE")) << c.pcStored << " " << c.pcFile;
    EXPECT_EQ(c.pcSeq, Value(oHeader, "SCAN_SEQ_INFO")) << c.pcStored << " " << c.pcFile;
  }
}

TEST_F(KorvaHeaderTest, TemplateMatchNeverReadsBeforeTheName) {
  // An odd start value, to show that a failed match leaves the output untouched.
  int nSeq = -7;
  // The template has twelve characters and the name ten, so comparing them from the end would run
  // past the start of the name unless the lengths are checked.
  EXPECT_FALSE(bKorvaTemplateMatches("abc_????.img", "c_0001.img", &nSeq));
  EXPECT_EQ(-7, nSeq);
  EXPECT_FALSE(bKorvaTemplateMatches("????", "", &nSeq));
  EXPECT_FALSE(bKorvaTemplateMatches("", "x", &nSeq));
  EXPECT_TRUE(bKorvaTemplateMatches("????", "0815", &nSeq));
  // The digits are read as decimal in spite of the leading zero; an octal reading would stop at
  // the 8 and give 0.
  EXPECT_EQ(815, nSeq);
}

// ------------------------------------------------------------ recognition

TEST_F(KorvaHeaderTest, RecognisedThroughImageHeaderRead) {
  KORVA_header o = MakeHeader(64, 32);
  // Both longer than the header and longer than a line of 64 x 2 = 128 bytes, so FileBytes pads
  // the first record and the lines alike.
  o.a2nRecord[0] = 2048;
  std::string sPath = m_oDir.file("scan_0003.img");
  std::vector<uint16_t> vecWords(64 * 32, 0);
  // Reversed on a little-endian machine and left alone on a big-endian one, so the file is
  // big-endian wherever the test runs.
  ASSERT_TRUE(WriteFile(sPath, FileBytes(StoredHeader(o, nGetByteOrderCPU() == eCPU_little_endian,
                                                      korva_test::kFloatNative),
                                         2048, vecWords, 64, 32)));
  // Opened by hand because ReadHeader calls the KORVA reader directly, and this test has to go
  // through Cimage_header::nRead from the start of the file.
  int nUnit = 1;
  int nLen = static_cast<int>(sPath.size());
  int nStat = 0;
  dskbor(&nUnit, sPath.c_str(), &nLen, &nStat);
  ASSERT_EQ(0, nStat);
  Cimage_header oHeader;
  EXPECT_EQ(0, oHeader.nRead(&nUnit, Cstring(sPath.c_str())));
  FILE* pf = pFdskfile(&nUnit);
  // The unit must stand at the first line record, ready for the pixel data. The position is taken
  // before the unit is closed, while its FILE is still open.
  EXPECT_EQ(2048, pf ? std::ftell(pf) : -1);
  int nClose = 0;
  dskbcr(&nUnit, &nClose);
  EXPECT_EQ("64", Value(oHeader, "SIZE1"));
  EXPECT_EQ("32", Value(oHeader, "SIZE2"));
  EXPECT_EQ("KORVA", Value(oHeader, "COMPRESSION"));
  EXPECT_EQ(m_oDir.file("scan_????.img"), Value(oHeader, "SCAN_TEMPLATE"));
  // Without the conversion the global would hold 0x00080000 = 524288 here on a little-endian
  // machine.
  EXPECT_EQ(2048, g_oKorvaHeader.a2nRecord[0]);
}

}  // namespace
