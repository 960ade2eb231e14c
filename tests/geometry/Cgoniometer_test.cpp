// Tests of the goniometer: header reading and writing, rotation matrices,
// lab axis directions, translations, limits and the offset table.
#include "Cgoniometer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Cimage_header.h"
#include "test_support.h"

using pomrix_test::ScopedEnv;

namespace {

// The guards in SetUp cover exactly the names in this list, joined to each prefix there. A test
// that starts to use a further keyword or prefix has to add it, otherwise a variable set in the
// caller's environment could stand in for the header value under test.
const char* const kKeywords[] = {
    "GONIO_KEY",         "GONIO_NUM_VALUES", "GONIO_NAMES",
    "GONIO_UNITS",       "GONIO_VECTORS",    "GONIO_DESCRIPTION",
    "GONIO_VALUES",      "GONIO_VALUES_MIN", "GONIO_VALUES_MAX",
    "GONIO_COLLISION_OFFSET", "GONIO_OFFSET_TABLE_ENTRIES", "GONIO_OFFSET_TABLE_ROT_AXIS",
    "GONIO_OFFSET_TABLE_OFFSET", "GONIO_OFFSET_TABLE_GONIO"};

// Header lookups read the environment first: make sure none of the
// keywords these tests use is set there.
class GonioTest : public ::testing::Test {
 protected:
  // Three prefixes times fourteen keywords give 42 guards, made before the test body runs and so
  // before any Cgoniometer reads a header.
  void SetUp() override {
    for (const char* pcPrefix : {"CRYSTAL_", "D1_", "SCAN_CRYSTAL_"})
      for (const char* pcKey : kKeywords)
        m_vecEnv.emplace_back(new ScopedEnv(std::string(pcPrefix) + pcKey, nullptr));
  }
  // Held as a fixture member so the guards last through the whole test body. The pointers keep
  // each guard at a fixed address while the vector grows.
  std::vector<std::unique_ptr<ScopedEnv>> m_vecEnv;
};

// Header texts for one goniometer, blank-separated: one word per axis in names, units and values,
// three numbers per axis in the vectors. Axis i therefore owns vector elements 3i to 3i+2.
struct AxisSpec {
  const char* pcNames;
  const char* pcUnits;
  const char* pcVectors;
  const char* pcValues;
};

// The count is passed apart from the texts and nothing here compares the two, which lets the
// failure tests write a count that disagrees with the lists. Calling it again with the same prefix
// replaces these five keywords and leaves other keywords in the header alone.
void vFill(Cimage_header& oHeader, const std::string& sPre, int nNum, const AxisSpec& oSpec) {
  oHeader.nReplaceValue((sPre + "GONIO_NUM_VALUES").c_str(), nNum);
  oHeader.nReplaceValue((sPre + "GONIO_NAMES").c_str(), oSpec.pcNames);
  oHeader.nReplaceValue((sPre + "GONIO_UNITS").c_str(), oSpec.pcUnits);
  oHeader.nReplaceValue((sPre + "GONIO_VECTORS").c_str(), oSpec.pcVectors);
  oHeader.nReplaceValue((sPre + "GONIO_VALUES").c_str(), oSpec.pcValues);
}

// The check inside is a non-fatal EXPECT, so a missing keyword is reported by name and the test
// goes on with whatever s then holds.
Cstring sValue(Cimage_header& oHeader, const char* pcKeyword) {
  Cstring s;
  EXPECT_EQ(0, oHeader.nGetValue(Cstring(pcKeyword), &s)) << pcKeyword;
  return s;
}

// Independent rotation of v by dAngle degrees about the unit axis k.
void vRotate(double dAngle, const double* k, const double* v, double* out) {
  // Rodrigues' formula, written out here so that the expected values do not come from the class
  // under test. For 90 degrees about k = (0,0,1) and v = (1,0,0): dot = 0, cr = (0,1,0), and the
  // result is (0,1,0) up to rounding. A positive angle is thus counterclockwise seen from the tip
  // of k. The axis must have length 1, since k is not normalized here.
  const double a = dAngle * 3.141592653589793 / 180.0;
  const double c = std::cos(a), s = std::sin(a);
  const double dot = k[0] * v[0] + k[1] * v[1] + k[2] * v[2];
  const double cr[3] = {k[1] * v[2] - k[2] * v[1], k[2] * v[0] - k[0] * v[2],
                        k[0] * v[1] - k[1] * v[0]};
  for (int i = 0; i < 3; ++i) out[i] = v[i] * c + cr[i] * s + k[i] * dot * (1.0 - c);
}

// The matrix is stored by columns: m[0..2] is the image of the x axis, m[3..5] of y and m[6..8] of
// z. The array out must not be v itself, because out[0] is written before v[0] is read for the
// next row.
void vMatVec(const double* m, const double* v, double* out) {
  for (int i = 0; i < 3; ++i) out[i] = m[i] * v[0] + m[i + 3] * v[1] + m[i + 6] * v[2];
}

// ----------------------------------------------------------- header round trip

struct RoundTripCase {
  int nNum;
  AxisSpec oSpec;
  eGoniometer_types eType;
  // Number of axes with the unit deg. The test expects the remaining nNum - nRot axes to be
  // counted as translations.
  int nRot;
};

class GonioRoundTrip : public GonioTest,
                       public ::testing::WithParamInterface<RoundTripCase> {};

// Reads a header, writes it out, reads that and writes again. The first comparison allows for the
// rounding of the written text; the second one, between the two texts, allows no difference.
TEST_P(GonioRoundTrip, ReadWriteRead) {
  const RoundTripCase& c = GetParam();
  Cimage_header oHeader;
  vFill(oHeader, "CRYSTAL_", c.nNum, c.oSpec);
  oHeader.nReplaceValue(Cstring("CRYSTAL_GONIO_DESCRIPTION"), "Test stage");
  Cgoniometer oFirst(oHeader, "CRYSTAL_");
  ASSERT_TRUE(oFirst.bIsAvailable());
  EXPECT_EQ(eGoniometer_not_ready_to_move_state, oFirst.m_eThe_State);
  EXPECT_EQ(c.eType, oFirst.m_eThe_Type);
  EXPECT_EQ(c.nNum, oFirst.nGetNumValues());
  EXPECT_EQ(c.nRot, oFirst.m_nNumRotValues);
  EXPECT_EQ(c.nNum - c.nRot, oFirst.m_nNumTransValues);
  EXPECT_STREQ("Test stage", oFirst.m_sDescription.string());

  // The writer leaves the count to the header it writes into.
  Cimage_header oOut;
  oOut.nReplaceValue(Cstring("CRYSTAL_GONIO_NUM_VALUES"), c.nNum);
  EXPECT_EQ(0, oFirst.nUpdateHeader(&oOut, "CRYSTAL_"));
  Cgoniometer oSecond(oOut, "CRYSTAL_");
  // Fatal on purpose: the loop below indexes the per-axis arrays of both objects, which makes
  // sense only if both reads were completed.
  ASSERT_TRUE(oSecond.bIsAvailable());
  for (int i = 0; i < c.nNum; ++i) {
    EXPECT_EQ(oFirst.m_psName[i], oSecond.m_psName[i]);
    EXPECT_EQ(oFirst.m_psUnits[i], oSecond.m_psUnits[i]);
    // The tolerances are half a unit in the last written digit: datum values are written with four
    // decimals, so rounding moves them by at most 0.00005, and vector elements with five, so by at
    // most 0.000005.
    EXPECT_NEAR(oFirst.m_pfDatumValue[i], oSecond.m_pfDatumValue[i], 5e-5);
    for (int j = 0; j < 3; ++j)
      EXPECT_NEAR(oFirst.m_pfVector[3 * i + j], oSecond.m_pfVector[3 * i + j], 5e-6);
  }
  EXPECT_EQ(oFirst.m_sDescription, oSecond.m_sDescription);
  EXPECT_EQ(c.eType, oSecond.m_eThe_Type);

  // A third pass writes exactly the same text.
  Cimage_header oOut2;
  // The values in oSecond were already rounded to the written digits, so formatting them once more
  // has to reproduce the text. A difference here would mean that headers drift each time they are
  // read and saved.
  oOut2.nReplaceValue(Cstring("CRYSTAL_GONIO_NUM_VALUES"), c.nNum);
  EXPECT_EQ(0, oSecond.nUpdateHeader(&oOut2, "CRYSTAL_"));
  for (const char* pcKey : {"CRYSTAL_GONIO_NAMES", "CRYSTAL_GONIO_UNITS",
                            "CRYSTAL_GONIO_VECTORS", "CRYSTAL_GONIO_VALUES",
                            "CRYSTAL_GONIO_DESCRIPTION"})
    EXPECT_EQ(sValue(oOut, pcKey), sValue(oOut2, pcKey)) << pcKey;
}

// One deg axis gives the single type and three deg axes the eulerian type. The five-axis case
// mixes two deg axes with three mm axes and gives type other, with nRot = 2 and so three
// translations. Negative values, fractions and vector elements that are not whole numbers are
// included to exercise the number formatting.
INSTANTIATE_TEST_SUITE_P(
    Axes, GonioRoundTrip,
    ::testing::Values(
        RoundTripCase{1, {"Phi", "deg", "0 0 1", "12.5"}, eGoniometer_single_type, 1},
        RoundTripCase{3,
                      {"Omega Chi Phi", "deg deg deg", "0 0 1 1 0 0 0 0.6 0.8",
                       "10 -45.25 0.5"},
                      eGoniometer_eulerian_type, 3},
        RoundTripCase{5,
                      {"RotZ Swing TransX TransY Dist", "deg deg mm mm mm",
                       "0 0 1 -1 0 0 1 0 0 0 1 0 0 0 -1", "1 2 3 -4 100.125"},
                      eGoniometer_other_type, 2}));

TEST_F(GonioTest, WrittenTextsAndPrefixes) {
  // The relative prefix starts at "CRYSTAL_": names, units and vectors go
  // there, the datum values under the full prefix.
  Cimage_header oHeader;
  // The value text "x" under CRYSTAL_ is not a number. If the datum values were looked up under
  // the relative prefix instead of the full one, the read would fail and the ASSERT below would
  // stop the test.
  vFill(oHeader, "CRYSTAL_", 3, {"Omega Chi Phi", "deg deg deg", "0 0 1 1 0 0 0 -0.6 0.8", "x"});
  oHeader.nReplaceValue(Cstring("SCAN_CRYSTAL_GONIO_VALUES"), "10 -1.5 0.25");
  Cgoniometer oGonio(oHeader, "SCAN_CRYSTAL_");
  ASSERT_TRUE(oGonio.bIsAvailable());
  EXPECT_STREQ("SCAN_CRYSTAL_", oGonio.m_sPrefix.string());
  EXPECT_STREQ("CRYSTAL_", oGonio.m_sRelPrefix.string());
  EXPECT_FLOAT_EQ(-1.5f, oGonio.m_pfDatumValue[1]);

  // This header starts without a count, and the update still has to return 0 and leave the count
  // unset.
  Cimage_header oOut;
  EXPECT_EQ(0, oGonio.nUpdateHeader(&oOut, "SCAN_CRYSTAL_"));
  EXPECT_STREQ("Omega Chi Phi", sValue(oOut, "CRYSTAL_GONIO_NAMES").string());
  EXPECT_STREQ("deg deg deg", sValue(oOut, "CRYSTAL_GONIO_UNITS").string());
  // The text is compared character by character, including double blanks and the blank at the end.
  // Elements 0 and 1 come out with one decimal, -0.6 and 0.8 with five. A change in the number
  // formatting shows up here even if the values still read back correctly.
  EXPECT_STREQ("0.0 0.0  1.0  1.0 0.0 0.0 0.0 -0.60000 0.80000 ",
               sValue(oOut, "CRYSTAL_GONIO_VECTORS").string());
  EXPECT_STREQ(" 10.0000  -1.5000 0.2500", sValue(oOut, "SCAN_CRYSTAL_GONIO_VALUES").string());
  // The input header had no description, so this is the text the goniometer supplies itself.
  EXPECT_STREQ("UNKNOWN", sValue(oOut, "CRYSTAL_GONIO_DESCRIPTION").string());
  // Count, limits and offsets are not written.
  EXPECT_FALSE(oOut.bKeywordExists("CRYSTAL_GONIO_NUM_VALUES"));
  EXPECT_FALSE(oOut.bKeywordExists("SCAN_CRYSTAL_GONIO_VALUES_MIN"));
  EXPECT_FALSE(oOut.bKeywordExists("SCAN_CRYSTAL_GONIO_COLLISION_OFFSET"));
}

// ------------------------------------------------------------- failures

struct BadHeaderCase {
  // Used only to label failure messages; the check does not depend on it.
  const char* pcName;
  const char* pcNum;  // null: keyword absent
  AxisSpec oSpec;
  // Null when the case needs no further keyword; pcExtraValue is then not used.
  const char* pcExtraKey;
  const char* pcExtraValue;
  // Searched for as a substring, so other output before or after it does not matter.
  const char* pcMessage;  // expected somewhere in the output
  bool bNotValid;         // the "object not valid" line follows
};

class GonioBadHeader : public GonioTest, public ::testing::WithParamInterface<BadHeaderCase> {};

TEST_P(GonioBadHeader, RefusedWithMessage) {
  const BadHeaderCase& c = GetParam();
  Cimage_header oHeader;
  vFill(oHeader, "CRYSTAL_", 3, c.oSpec);
  // vFill has just written a valid count of 3. It is replaced as text, which lets a case supply -3
  // or 2000000000, or it is deleted to test the absent keyword.
  if (c.pcNum)
    oHeader.nReplaceValue(Cstring("CRYSTAL_GONIO_NUM_VALUES"), c.pcNum);
  else
    oHeader.nDelete("CRYSTAL_GONIO_NUM_VALUES");
  if (c.pcExtraKey) oHeader.nReplaceValue(Cstring(c.pcExtraKey), c.pcExtraValue);
  ::testing::internal::CaptureStdout();
  // The constructor has no return value, so a refusal can be seen only in the object's state and
  // in what it prints. The capture is wrapped tightly around it to hold nothing but its output.
  Cgoniometer oGonio(oHeader, "CRYSTAL_");
  const std::string sOut = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(oGonio.bIsAvailable()) << c.pcName;
  EXPECT_EQ(eGoniometer_unknown_state, oGonio.m_eThe_State);
  EXPECT_NE(std::string::npos, sOut.find(c.pcMessage)) << c.pcName << ": " << sOut;
  // Compared in both directions: a case with bNotValid false fails if the line does appear.
  const bool bNotValid =
      sOut.find("ERROR Cgoniometer::nInitValues(Cimage_header,...): object not valid!\n") !=
      std::string::npos;
  EXPECT_EQ(c.bNotValid, bNotValid) << c.pcName << ": " << sOut;
}

// Valid by itself with a count of 3. The cases that use it are refused because of their count or
// their extra keyword, not because of these texts.
const AxisSpec kGood3 = {"Omega Chi Phi", "deg deg deg", "0 0 1 1 0 0 0 0 1", "1 2 3"};

// Count 4 asks for 12 vector elements where kGood3 has 9. Eleven sets of one entry make only 11
// entries, far below the 50 the table holds, so it is the limit of ten sets that refuses them. In
// "2 4" the first set fits three axes and the second does not. Set numbers in the messages start
// at 1, vector numbers at 0: the zero vector in "VECTORS 1" is that of Chi, the second axis.
INSTANTIATE_TEST_SUITE_P(
    Cases, GonioBadHeader,
    ::testing::Values(
        BadHeaderCase{"missing count", nullptr, kGood3, nullptr, nullptr,
                      "Cgoniometer ERROR: reading CRYSTAL_GONIO_NUM_VALUES keyword!\n", false},
        BadHeaderCase{"database key", "3", kGood3, "CRYSTAL_GONIO_KEY", "17",
                      "Cgoniometer ERROR: cannot use database key yet!\n", true},
        BadHeaderCase{"zero vector", "3", {"Omega Chi Phi", "deg deg deg", "0 0 1 0 0 0 0 0 1", "1 2 3"},
                      nullptr, nullptr,
                      "ERROR Cgoniometer: the vector CRYSTAL_GONIO_VECTORS 1 length <= 0 [0, 0, 0]!\n",
                      true},
        BadHeaderCase{"too few names", "3", {"Omega Chi", "deg deg deg", "0 0 1 1 0 0 0 0 1", "1 2 3"},
                      nullptr, nullptr,
                      "Cgoniometer ERROR: reading CRYSTAL_GONIO_NAMES keyword!\n", true},
        BadHeaderCase{"too few values", "3", {"Omega Chi Phi", "deg deg deg", "0 0 1 1 0 0 0 0 1", "1 2"},
                      nullptr, nullptr,
                      "ERROR Cgoniometer: reading CRYSTAL_GONIO_VALUES keyword!\n", true},
        BadHeaderCase{"a vector element not a number", "3",
                      {"Omega Chi Phi", "deg deg deg", "0 0 1 1 0 0 0 0 abc", "1 2 3"},
                      nullptr, nullptr,
                      "Cgoniometer ERROR: reading CRYSTAL_GONIO_VECTORS keyword!\n", true},
        BadHeaderCase{"a value not a number", "3",
                      {"Omega Chi Phi", "deg deg deg", "0 0 1 1 0 0 0 0 1", "1 2 n/a"},
                      nullptr, nullptr,
                      "ERROR Cgoniometer: reading CRYSTAL_GONIO_VALUES keyword!\n", true},
        BadHeaderCase{"count above the vectors", "4", kGood3, nullptr, nullptr,
                      "Cgoniometer ERROR: reading CRYSTAL_GONIO_VECTORS keyword!\n", true},
        BadHeaderCase{"huge count", "2000000000", kGood3, nullptr, nullptr,
                      "CRYSTAL_GONIO_NUM_VALUES value 2000000000 is not in 0 to 100!\n", true},
        BadHeaderCase{"negative count", "-3", kGood3, nullptr, nullptr,
                      "CRYSTAL_GONIO_NUM_VALUES value -3 is not in 0 to 100!\n", true},
        BadHeaderCase{"eleven offset sets", "3", kGood3, "CRYSTAL_GONIO_OFFSET_TABLE_ENTRIES",
                      "1 1 1 1 1 1 1 1 1 1 1", "holds more than 10 sets!\n", true},
        BadHeaderCase{"offset set longer than the axes", "3", kGood3,
                      "CRYSTAL_GONIO_OFFSET_TABLE_ENTRIES", "2 4",
                      "CRYSTAL_GONIO_OFFSET_TABLE_ENTRIES set 2 has 4 entries, not 1 to 3!\n",
                      true},
        BadHeaderCase{"negative offset set", "3", kGood3, "CRYSTAL_GONIO_OFFSET_TABLE_ENTRIES",
                      "-2", "set 1 has -2 entries", true},
        BadHeaderCase{"offset lists missing", "3", kGood3, "CRYSTAL_GONIO_OFFSET_TABLE_ENTRIES",
                      "3", "object not valid", true}));

TEST_F(GonioTest, TooManyOffsetEntriesInAll) {
  // Ten sets of six entries on a six-axis goniometer: 60 entries, the table
  // holds 50.
  Cimage_header oHeader;
  vFill(oHeader, "D1_", 6,
        {"A B C D E F", "deg deg deg mm mm mm", "0 0 1 1 0 0 0 1 0 1 0 0 0 1 0 0 0 1",
         "0 0 0 0 0 0"});
  // Ten sets are within the set limit and six entries are within the six axes, so the total of 60
  // is the only count that is too high.
  oHeader.nReplaceValue(Cstring("D1_GONIO_OFFSET_TABLE_ENTRIES"), "6 6 6 6 6 6 6 6 6 6");
  std::string sList;
  for (int i = 0; i < 60; ++i) sList += "0 ";
  // This list has one number per set, ten in all, while the offset and goniometer lists have one
  // number per entry, 60 in all. Full lengths are given so that a short list cannot be the reason
  // for the refusal.
  oHeader.nReplaceValue(Cstring("D1_GONIO_OFFSET_TABLE_ROT_AXIS"), "1 1 1 1 1 1 1 1 1 1");
  oHeader.nReplaceValue(Cstring("D1_GONIO_OFFSET_TABLE_OFFSET"), sList.c_str());
  oHeader.nReplaceValue(Cstring("D1_GONIO_OFFSET_TABLE_GONIO"), sList.c_str());
  ::testing::internal::CaptureStdout();
  Cgoniometer oGonio(oHeader, "D1_");
  const std::string sOut = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(oGonio.bIsAvailable());
  EXPECT_NE(std::string::npos,
            sOut.find("D1_GONIO_OFFSET_TABLE_ENTRIES holds 60 entries, more than 50!"));
  // After a refused read the table must look empty: an entry count of 0 in the first slot means
  // that no set is stored.
  EXPECT_EQ(0, oGonio.m_anGonioOffsetTableEntries[0]);
}

TEST_F(GonioTest, HeaderStatesAndTypes) {
  Cimage_header oEmpty;
  oEmpty.nEmpty();
  ::testing::internal::CaptureStdout();
  Cgoniometer oNoHeader(oEmpty, "CRYSTAL_");
  std::string sOut = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(oNoHeader.bIsAvailable());
  EXPECT_NE(std::string::npos,
            sOut.find("Cgoniometer ERROR: image header is not valid.  Cannot construct "
                      "goniometer!\n"));

  // Two axes give type other; a count of 0 an available goniometer without axes.
  Cimage_header oTwo;
  // Both axes are rotations, which shows that type other is not reserved for goniometers with
  // translations.
  vFill(oTwo, "CRYSTAL_", 2, {"Omega Phi", "deg deg", "0 0 1 0 1 0", "0 0"});
  EXPECT_EQ(eGoniometer_other_type, Cgoniometer(oTwo, "CRYSTAL_").m_eThe_Type);
  Cimage_header oZero;
  vFill(oZero, "CRYSTAL_", 0, {"", "", "", ""});
  Cgoniometer oNone(oZero, "CRYSTAL_");
  EXPECT_TRUE(oNone.bIsAvailable());
  EXPECT_EQ(eGoniometer_other_type, oNone.m_eThe_Type);
  EXPECT_EQ(0, oNone.nGetNumValues());
  // The 7s are markers: a call that fails must leave the caller's vector as it was.
  float afVec[3] = {7, 7, 7};
  EXPECT_EQ(-1, oNone.nGetRotVector(0, afVec));
  EXPECT_EQ(7.0f, afVec[0]);

  // Built from arrays: complete but not available, type other.
  const float afAxes[6] = {0, 0, 1, 1, 0, 0};
  const float afValues[2] = {5, 6};
  const Cstring asNames[2] = {"Omega", "Chi"};
  const Cstring asUnits[2] = {"deg", "mm"};
  Cgoniometer oArrays(2, afAxes, afValues, asNames, asUnits);
  EXPECT_FALSE(oArrays.bIsAvailable());
  EXPECT_EQ(eGoniometer_other_type, oArrays.m_eThe_Type);
  // Chi has the unit mm here, so it is not counted as a rotation in spite of its name.
  EXPECT_EQ(1, oArrays.m_nNumRotValues);
  // The values passed in become the current values too. An axis read from a header has no known
  // current value until one is set, as the Listing test shows.
  EXPECT_EQ(6.0f, oArrays.m_pfCurrentValue[1]);
  // -9999 stands for a limit that is not known.
  EXPECT_EQ(-9999.0f, oArrays.m_pfHardwareMinLimit[0]);
}

// --------------------------------------------------------------- rotations

class GonioRotation : public GonioTest {
 protected:
  // The base SetUp has to be called explicitly, since this override hides it; without the call the
  // environment guards would be missing for the rotation tests.
  void SetUp() override {
    GonioTest::SetUp();
    m_oHeader.reset(new Cimage_header);
  }
  // Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
  // that returns one. A test may call this more than once: the shared header then has its five
  // axis keywords replaced before the next goniometer is read.
  std::unique_ptr<Cgoniometer> poMake(int nNum, const AxisSpec& oSpec) {
    vFill(*m_oHeader, "CRYSTAL_", nNum, oSpec);
    std::unique_ptr<Cgoniometer> po(new Cgoniometer(*m_oHeader, "CRYSTAL_"));
    EXPECT_TRUE(po->bIsAvailable());
    return po;
  }
  std::unique_ptr<Cimage_header> m_oHeader;
};

// Applies the axes in sequence: the last listed first.
void vSequential(const Cgoniometer& oGonio, const std::vector<int>& vecAxes,
                 const std::vector<double>& vecAngles, const double* v, double* out) {
  double adCur[3] = {v[0], v[1], v[2]};
  // The size is cast to int before 1 is taken off. For an empty list k then starts at -1 and the
  // loop is skipped, where an unsigned size would wrap round to a huge index.
  for (int k = static_cast<int>(vecAxes.size()) - 1; k >= 0; --k) {
    const float* pf = &oGonio.m_pfVector[3 * vecAxes[k]];
    const double adAxis[3] = {pf[0], pf[1], pf[2]};
    double adNext[3];
    vRotate(vecAngles[k], adAxis, adCur, adNext);
    for (int i = 0; i < 3; ++i) adCur[i] = adNext[i];
  }
  for (int i = 0; i < 3; ++i) out[i] = adCur[i];
}

TEST_F(GonioRotation, MatrixMatchesSequentialApplication) {
  auto po = poMake(3, {"Omega Chi Phi", "deg deg deg", "0 0 1 0 1 0 1 0 0", "11 22 33"});
  const double v[3] = {0.3, -0.5, 0.8};
  // Each row sets one angle to 0 and turns the other two, so each pair of axes has its order
  // checked: Omega with Chi, Chi with Phi, and Omega with Phi.
  struct {
    double a0, a1, a2;
  } aoAngles[] = {{30, 40, 0}, {0, 40, 50}, {30, 0, -70}};
  for (const auto& a : aoAngles) {
    double adM[9], adGot[3], adWant[3];
    po->vCalcGetRotMatrix(adM, -1, a.a0, a.a1, a.a2, 0.0);
    vMatVec(adM, v, adGot);
    vSequential(*po, {0, 1, 2}, {a.a0, a.a1, a.a2}, v, adWant);
    // A tolerance this small works because the axis elements are 0 and 1, which float holds
    // exactly. Axes such as (0.6, 0, 0.8) would bring in float rounding far above 1e-12.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(adWant[i], adGot[i], 1e-12);
    // The float overload is the double one rounded.
    float afM[9];
    po->vCalcGetRotMatrix(afM, -1, static_cast<float>(a.a0), static_cast<float>(a.a1),
                          static_cast<float>(a.a2), 0.0f);
    // Exact equality is possible because the angles are whole numbers, so the cast to float passes
    // the same angles to both overloads.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(static_cast<float>(adM[i]), afM[i]);
  }
  // -999 takes the datum values.
  double adM[9], adD[9];
  po->vCalcGetRotMatrix(adM, -1, -999, -999, -999, -999);
  // The datum values from the header written out as angles. There is no fourth axis here, so the
  // last slot gets 0.
  po->vCalcGetRotMatrix(adD, -1, 11, 22, 33, 0);
  for (int i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ(adD[i], adM[i]);
}

TEST_F(GonioRotation, FourAxesAndIdentitySlots) {
  // All four angles come from the datum values through -999, and the expected vector applies D at
  // 8 degrees first, then C, B and finally A at 5.
  auto po4 = poMake(4, {"A B C D", "deg deg deg deg", "0 0 1 1 0 0 0 1 0 0 0 1", "5 6 7 8"});
  const double v[3] = {0.1, 0.7, -0.2};
  double adM[9], adGot[3], adWant[3];
  po4->vCalcGetRotMatrix(adM, -1, -999, -999, -999, -999);
  vMatVec(adM, v, adGot);
  vSequential(*po4, {0, 1, 2, 3}, {5, 6, 7, 8}, v, adWant);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(adWant[i], adGot[i], 1e-12);

  // deg deg mm: the third slot is the identity whatever its angle.
  auto po2 = poMake(3, {"Omega Chi Dist", "deg deg mm", "0 0 1 1 0 0 0 0 1", "0 0 100"});
  // 45 and 55 are passed for a translation axis and for an axis that does not exist. If either one
  // turned the matrix, the comparison with the first two axes alone would fail.
  po2->vCalcGetRotMatrix(adM, -1, 25, 35, 45, 55);
  vMatVec(adM, v, adGot);
  vSequential(*po2, {0, 1}, {25, 35}, v, adWant);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(adWant[i], adGot[i], 1e-12);
}

TEST_F(GonioRotation, RotVectorTurnedByOuterAxes) {
  // Three rotation axes and two translations, and four rotation axes (where
  // the first axis is applied outside the three slots).
  auto po4 = poMake(4, {"Omega Kappa Phi Mu", "deg deg deg deg",
                        "0 0 1 0.6 0 0.8 0 0 1 0 1 0", "-40 25 60 15"});
  // Axis k is carried along by the axes listed before it, at their datum angles, and not by itself
  // or by later ones. For k = 2 the stored Phi axis (0,0,1) is turned by 25 degrees about Kappa
  // and then by -40 about Omega. For k = 0 the lists are empty and the stored vector is expected
  // back.
  for (int k = 0; k < 4; ++k) {
    float afVec[3];
    ASSERT_EQ(0, po4->nGetRotVector(k, afVec)) << k;
    const float* pf = &po4->m_pfVector[3 * k];
    const double adAxis[3] = {pf[0], pf[1], pf[2]};
    std::vector<int> vecAxes;
    std::vector<double> vecAngles;
    for (int i = 0; i < k; ++i) {
      vecAxes.push_back(i);
      vecAngles.push_back(po4->m_pfDatumValue[i]);
    }
    double adWant[3];
    vSequential(*po4, vecAxes, vecAngles, adAxis, adWant);
    // The result is a float vector and 0.6 and 0.8 are not exact in float, hence the wider
    // tolerance than for the double matrices.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(adWant[i], afVec[i], 2e-6) << "four axes " << k;
  }

  auto po = poMake(5, {"Omega Kappa Phi X Y", "deg deg deg mm mm",
                       "0 0 1 0.6 0 0.8 0 0 1 1 0 0 0 1 0", "30 -50 70 1 2"});
  // k runs one past the rotations: k = 3 is the translation axis X, which is expected to be turned
  // by all three rotation axes.
  for (int k = 0; k < 4; ++k) {
    float afVec[3];
    ASSERT_EQ(0, po->nGetRotVector(k, afVec)) << k;
    const float* pf = &po->m_pfVector[3 * k];
    const double adAxis[3] = {pf[0], pf[1], pf[2]};
    std::vector<int> vecAxes;
    std::vector<double> vecAngles;
    for (int i = 0; i < k && i < 3; ++i) {
      vecAxes.push_back(i);
      vecAngles.push_back(po->m_pfDatumValue[i]);
    }
    double adWant[3];
    vSequential(*po, vecAxes, vecAngles, adAxis, adWant);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(adWant[i], afVec[i], 2e-6) << k;
  }
  // Marker values again: neither index below may change the vector.
  float afVec[3] = {9, 9, 9};
  EXPECT_EQ(-1, po->nGetRotVector(4, afVec));  // five axes, but above 3
  EXPECT_EQ(-1, po->nGetRotVector(-1, afVec));
  EXPECT_EQ(9.0f, afVec[0]);

  float afByName[3], afByNum[3];
  // The lookup by name ignores case here: "phi" finds the axis "Phi". The limit and distance
  // lookups tested further down are case-sensitive.
  ASSERT_EQ(0, po->nGetRotVector(Cstring("phi"), afByName));
  po->nGetRotVector(2, afByNum);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(afByNum[i], afByName[i]);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(-1, po->nGetRotVector(Cstring("Chi"), afByName));
  EXPECT_EQ("ERROR:  Could not find rotation vector 'Chi'\n",
            ::testing::internal::GetCapturedStdout());
}

TEST_F(GonioRotation, NamesAndDatumAccess) {
  auto po = poMake(3, {"Omega Chi Phi", "deg deg deg", "0 0 1 1 0 0 0 0 1", "1 2 3"});
  EXPECT_STREQ("Illegal axis", po->sGetName(-1).string());
  EXPECT_STREQ("Illegal axis", po->sGetName(3).string());
  EXPECT_STREQ("Chi", po->sGetName(1).string());
  EXPECT_EQ(2, po->nGetNum("phi"));
  EXPECT_EQ(-1, po->nGetNum("kappa"));
  // Five elements, so that asking for five values stays inside the buffer and a write beyond the
  // third value can be noticed.
  float afBuf[5] = {0, 0, 0, 0, 0};
  // The return value is the number of axes minus the number asked for: 3 - 2 = 1 here and 3 - 5 =
  // -2 below. In neither case are more values copied than were asked for or than exist.
  EXPECT_EQ(1, po->nGetDatum(2, afBuf));
  EXPECT_EQ(2.0f, afBuf[1]);
  EXPECT_EQ(0.0f, afBuf[2]);
  EXPECT_EQ(-2, po->nGetDatum(5, afBuf));
  EXPECT_EQ(3.0f, afBuf[2]);
  EXPECT_EQ(0.0f, afBuf[3]);
  const double adSet[3] = {7, 8, 9};
  EXPECT_EQ(0, po->nSetDatum(3, adSet));
  EXPECT_EQ(9.0f, po->m_pfDatumValue[2]);
  double adVec[9];
  EXPECT_EQ(0, po->nGetVectors(3, adVec));
  // Element 3 is the x component of the second axis, Chi, whose vector is (1,0,0).
  EXPECT_EQ(1.0, adVec[3]);
}

// ------------------------------------------------ translations and names

TEST_F(GonioTest, TranslationsDistanceAndSwing) {
  Cimage_header oHeader;
  vFill(oHeader, "D1_", 6,
        {"RotZ RotX/Swing RotY TransX TransY TransZ/Dist", "deg deg deg mm mm mm",
         "0 0 1 -1 0 0 0 1 0 1 0 0 0 1 0 0 0 -1", "0 12.5 0 1 2 150"});
  Cgoniometer oGonio(oHeader, "D1_");
  ASSERT_TRUE(oGonio.bIsAvailable());
  float afT[3];
  // Sum of value times axis over the translations: 1 * (1,0,0) + 2 * (0,1,0) + 150 * (0,0,-1) =
  // (1, 2, -150). The rotation axes add nothing, although RotX/Swing has the value 12.5.
  EXPECT_EQ(0, oGonio.nCalcGetTransVector(afT));
  EXPECT_FLOAT_EQ(1.0f, afT[0]);
  EXPECT_FLOAT_EQ(2.0f, afT[1]);
  EXPECT_FLOAT_EQ(-150.0f, afT[2]);
  double adD[3];
  // The index counts translation axes only, from 0. Index 2 is the sixth axis, TransZ/Dist, and
  // the derivative with respect to its value is its vector (0,0,-1). Index 3 does not exist: the
  // call returns 1 and sets the result to zero.
  EXPECT_EQ(0, oGonio.nCalcGetTransVectorDeriv(2, adD));
  EXPECT_EQ(-1.0, adD[2]);
  EXPECT_EQ(1, oGonio.nCalcGetTransVectorDeriv(3, adD));
  EXPECT_EQ(0.0, adD[2]);

  EXPECT_FLOAT_EQ(150.0f, oGonio.fGetDistance());
  EXPECT_FLOAT_EQ(12.5f, oGonio.fGetSwing());
  const float afIn[3] = {3, -4, -200};
  // A translation of two elements is refused. With three, the axis values that produce the vector
  // are worked out: the third axis points along -z, so z = -200 gives a distance of +200.
  EXPECT_EQ(1, oGonio.nSetTransVector(2, afIn));
  EXPECT_EQ(0, oGonio.nSetTransVector(3, afIn));
  EXPECT_FLOAT_EQ(200.0f, oGonio.fGetDistance());
  EXPECT_EQ(0, oGonio.nCalcGetTransVector(afT));
  EXPECT_FLOAT_EQ(-4.0f, afT[1]);

  // Two translation axes along the same line cannot take a 3D translation.
  Cimage_header oFlat;
  // X and Z both point along x, so the three axis vectors do not span space and no set of axis
  // values can be solved for. The stored values must survive the failed call.
  vFill(oFlat, "D1_", 3, {"X Y Z", "mm mm mm", "1 0 0 0 1 0 1 0 0", "1 2 3"});
  Cgoniometer oSingular(oFlat, "D1_");
  ASSERT_TRUE(oSingular.bIsAvailable());
  EXPECT_EQ(1, oSingular.nSetTransVector(3, afIn));
  EXPECT_EQ(3.0f, oSingular.m_pfDatumValue[2]);

  // Name fragments are case-sensitive substrings; the first match counts.
  struct {
    // The axis values are 1 and 2, so an expected 1 means that the first axis was found, 2 the
    // second, and 0 that no name matched.
    const char* pcNames;
    float fDist, fSwing;
  } aoNames[] = {{"2Theta Distance", 2, 1}, {"Swing distance", 2, 1}, {"Omega DIST", 0, 0}};
  for (const auto& c : aoNames) {
    Cimage_header oH;
    vFill(oH, "D1_", 2, {c.pcNames, "deg mm", "0 0 1 0 0 1", "1 2"});
    Cgoniometer oG(oH, "D1_");
    EXPECT_EQ(c.fDist, oG.fGetDistance()) << c.pcNames;
    EXPECT_EQ(c.fSwing, oG.fGetSwing()) << c.pcNames;
    // Setting the distance reports 1 exactly where no axis name matched, and 0 where one did.
    EXPECT_EQ(c.fDist == 0 ? 1 : 0, oG.nSetDistance(9)) << c.pcNames;
  }
}

TEST_F(GonioTest, HardwareLimitsAndCollisionOffsets) {
  Cimage_header oHeader;
  vFill(oHeader, "CRYSTAL_", 3, {"Omega Chi Phi", "deg deg deg", "0 0 1 1 0 0 0 0 1", "0 0 0"});
  // Omega has two usable limits. Chi has them in reverse order, 50 and -50. Phi has a maximum but
  // -9999, unknown, as its minimum.
  oHeader.nReplaceValue(Cstring("CRYSTAL_GONIO_VALUES_MIN"), "-180 50 -9999");
  oHeader.nReplaceValue(Cstring("CRYSTAL_GONIO_VALUES_MAX"), "180 -50 360");
  oHeader.nReplaceValue(Cstring("CRYSTAL_GONIO_COLLISION_OFFSET"), "-9999 4.5 0");
  Cgoniometer oGonio(oHeader, "CRYSTAL_");
  ASSERT_TRUE(oGonio.bIsAvailable());
  float fMin = 1, fMax = 1;
  // Part of a name is enough: "mega" finds Omega.
  EXPECT_TRUE(oGonio.bGetHardwareLimits("mega", fMin, fMax));
  EXPECT_EQ(-180.0f, fMin);
  EXPECT_EQ(180.0f, fMax);
  CSegment oSeg;
  EXPECT_TRUE(oGonio.bGetHardwareLimits("Chi", oSeg));
  // The reversed pair 50 and -50 is returned in ascending order.
  EXPECT_EQ(-50.0, oSeg.m_dBeg);
  EXPECT_EQ(50.0, oSeg.m_dEnd);
  EXPECT_FALSE(oGonio.bGetHardwareLimits("Phi", fMin, fMax));  // one limit unknown
  EXPECT_FALSE(oGonio.bGetHardwareLimits("Kappa", fMin, fMax));
  EXPECT_FALSE(oGonio.bGetHardwareLimits("chi", fMin, fMax));  // case-sensitive
  float fOff = 0;
  // An offset of -9999 means unknown, just as for the limits, and the lookup returns false.
  EXPECT_FALSE(oGonio.bGetCollisionOffset("Omega", fOff));
  EXPECT_TRUE(oGonio.bGetCollisionOffset("Chi", fOff));
  EXPECT_EQ(4.5f, fOff);

  // Without the optional keywords every limit stays unknown.
  Cimage_header oPlain;
  vFill(oPlain, "CRYSTAL_", 1, {"Phi", "deg", "0 0 1", "0"});
  Cgoniometer oNoLimits(oPlain, "CRYSTAL_");
  EXPECT_FALSE(oNoLimits.bGetHardwareLimits("Phi", fMin, fMax));
  EXPECT_EQ(-9999.0f, oNoLimits.m_pfHardwareMaxLimit[0]);
}

// Optional limit and offset arrays that are short or hold an element that is
// not a number count as absent: every entry keeps -9999.  Offset-table lists
// of that kind fail the read.
TEST_F(GonioTest, BadOptionalArraysKeepTheDefaults) {
  // Not a number at the end, too few values, and not a number at the start. In the first two texts
  // -180 and 50 can be read, yet they must not be kept: an array is taken over whole or not at
  // all.
  for (const char* pcBad : {"-180 50 x", "-180 50", "low 50 60"}) {
    SCOPED_TRACE(pcBad);
    Cimage_header oHeader;
    vFill(oHeader, "CRYSTAL_", 3, {"Omega Chi Phi", "deg deg deg", "0 0 1 1 0 0 0 0 1", "0 0 0"});
    for (const char* pcKey :
         {"CRYSTAL_GONIO_VALUES_MIN", "CRYSTAL_GONIO_VALUES_MAX", "CRYSTAL_GONIO_COLLISION_OFFSET"})
      oHeader.nReplaceValue(Cstring(pcKey), pcBad);
    Cgoniometer oGonio(oHeader, "CRYSTAL_");
    // A bad optional array must not make the goniometer unavailable.
    ASSERT_TRUE(oGonio.bIsAvailable());
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(-9999.0f, oGonio.m_pfHardwareMinLimit[i]);
      EXPECT_EQ(-9999.0f, oGonio.m_pfHardwareMaxLimit[i]);
      EXPECT_EQ(-9999.0f, oGonio.m_pfDatumCollisionOffset[i]);
    }
  }
  const struct {
    const char* pcRotAxis;
    const char* pcOffset;
    // Each row spoils exactly one of the three lists and keeps the other two valid, so a check
    // that is missing for one list makes its row fail.
    const char* pcGonio;
  } aTables[] = {{"x", "0 1 2", "0 0 0"}, {"1", "0 1 two", "0 0 0"}, {"1", "0 1 2", "0 0 ?"}};
  for (const auto& c : aTables) {
    SCOPED_TRACE(std::string(c.pcRotAxis) + " / " + c.pcOffset + " / " + c.pcGonio);
    Cimage_header oHeader;
    vFill(oHeader, "CRYSTAL_", 3, {"Omega Chi Phi", "deg deg deg", "0 0 1 1 0 0 0 0 1", "0 0 0"});
    oHeader.nReplaceValue(Cstring("CRYSTAL_GONIO_OFFSET_TABLE_ENTRIES"), "3");
    oHeader.nReplaceValue(Cstring("CRYSTAL_GONIO_OFFSET_TABLE_ROT_AXIS"), c.pcRotAxis);
    oHeader.nReplaceValue(Cstring("CRYSTAL_GONIO_OFFSET_TABLE_OFFSET"), c.pcOffset);
    oHeader.nReplaceValue(Cstring("CRYSTAL_GONIO_OFFSET_TABLE_GONIO"), c.pcGonio);
    ::testing::internal::CaptureStdout();
    // The output is captured only to keep the expected error messages out of the test log.
    Cgoniometer oGonio(oHeader, "CRYSTAL_");
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(oGonio.bIsAvailable());
    EXPECT_EQ(0, oGonio.m_anGonioOffsetTableEntries[0]);
  }
}

TEST_F(GonioTest, DiffAndReconcile) {
  const float afAxes[6] = {0, 0, 1, 1, 0, 0};
  const float afA[2] = {10, 20}, afB[2] = {1, 2}, afC[2] = {4, 8};
  const Cstring asNames[2] = {"Omega", "Chi"};
  const Cstring asUnits[2] = {"deg", "deg"};
  // oShort takes just the first element or vector of the longer arrays, which gives a goniometer
  // with a different number of axes.
  Cgoniometer oA(2, afAxes, afA, asNames, asUnits), oB(2, afAxes, afB, asNames, asUnits),
      oC(2, afAxes, afC, asNames, asUnits), oShort(1, afAxes, afC, asNames, asUnits);
  // Adds the difference of the two arguments to the object's own datum values: 10 + (1 - 4) = 7
  // and 20 + (2 - 8) = 14. The object is changed in place, so the refused call below is checked
  // against 7 and not against 10.
  EXPECT_EQ(0, oA.nDiff(oB, oC));
  EXPECT_EQ(7.0f, oA.m_pfDatumValue[0]);
  EXPECT_EQ(14.0f, oA.m_pfDatumValue[1]);
  EXPECT_EQ(1, oA.nDiff(oB, oShort));
  EXPECT_EQ(7.0f, oA.m_pfDatumValue[0]);
  EXPECT_EQ(1, oA.nReconcileHeaderWithImageGoniometer(&oShort));
  // The vector is changed in oB alone, so finding 0.5 in oA afterwards shows that the axis vectors
  // are copied from the argument.
  oB.m_pfVector[0] = 0.5f;
  EXPECT_EQ(0, oA.nReconcileHeaderWithImageGoniometer(&oB));
  EXPECT_EQ(0.5f, oA.m_pfVector[0]);
}

// ------------------------------------------------------------- offset table

TEST_F(GonioTest, OffsetTableSaveFindApply) {
  const float afAxes[9] = {0, 0, 1, 1, 0, 0, 0, 0, 1};
  const float afValues[3] = {10, 20, 30};
  const Cstring asNames[3] = {"Omega", "Chi", "Phi"};
  const Cstring asUnits[3] = {"deg", "deg", "deg"};
  Cgoniometer oGonio(3, afAxes, afValues, asNames, asUnits);

  double dOff = 5;
  // A null datum pointer stands for the goniometer's own values, here 10, 20, 30. When no set is
  // found dOff is set to 0, so the 5 put in before does not survive.
  EXPECT_EQ(1, oGonio.nGetGonioRotOffset(nullptr, 0, dOff));
  EXPECT_EQ(0.0, dOff);
  EXPECT_EQ(0, oGonio.nSaveGonioRotOffset(nullptr, 0, 3, 0.25));
  EXPECT_EQ(3, oGonio.m_anGonioOffsetTableEntries[0]);
  // Axis numbers are stored counting from 1 but passed to the methods counting from 0.
  EXPECT_EQ(1, oGonio.m_anGonioOffsetTableRotAxis[0]);
  EXPECT_EQ(0, oGonio.nGetGonioRotOffset(nullptr, 0, dOff));
  EXPECT_EQ(0.25, dOff);
  // Another rotation axis has a set of its own.
  EXPECT_EQ(1, oGonio.nGetGonioRotOffset(nullptr, 1, dOff));
  const double adOffs[3] = {0, 1.5, -2};
  // The values and axis match the set saved above, so that set is filled in and no new one is
  // begun. The 0 given for axis 0 does not overwrite its 0.25. The cast is needed because the
  // parameter is not const.
  EXPECT_EQ(0, oGonio.nSaveGonioOffsets(nullptr, 0, 3, const_cast<double*>(adOffs)));
  EXPECT_EQ(0.25, oGonio.m_afGonioOffsetTableOffset[0]);  // own axis kept
  EXPECT_EQ(1.5, oGonio.m_afGonioOffsetTableOffset[1]);

  // Matching within 0.001 of each stored value, the boundary included.
  struct {
    // The rows with 0.001 and -0.001 test the boundary itself: with a datum of 0 the difference is
    // exactly the stored number. Near 30 the float rounding of the datum would hide it, so those
    // rows stay a little inside or outside.
    double dStored;
    float fDatum;
    int nExpect;
  } aoMatch[] = {{30.0, 30.0009f, 0}, {30.0, 29.9991f, 0}, {30.0, 30.0011f, 1},
                 {30.0, 29.9989f, 1}, {0.001, 0.0f, 0},    {-0.001, 0.0f, 0}};
  for (const auto& c : aoMatch) {
    // Changes the third stored value of set 0 directly; it has to be put back to 30 after the
    // loop, because the checks that follow look this set up again.
    oGonio.m_afGonioOffsetTableGonio[2] = c.dStored;
    float afDatum[3] = {10, 20, c.fDatum};
    int nSet = -1, nPoint = -1;
    EXPECT_EQ(c.nExpect, oGonio.nFindGonioOffsets(afDatum, 0, nSet, nPoint)) << c.dStored;
    // nExpect doubles as the set number: 0 is the matching set and 1 the first free one. The free
    // entry index is then 3, behind the three entries of set 0.
    EXPECT_EQ(c.nExpect, nSet);  // no match: the first free set
    EXPECT_EQ(c.nExpect ? 3 : 0, nPoint);
  }
  oGonio.m_afGonioOffsetTableGonio[2] = 30.0;

  // Applying the set adds its offsets to the values given.
  float afDatum[3] = {10, 20, 30};
  EXPECT_EQ(0, oGonio.nApplyAllGonioOffsets(afDatum, 0));
  EXPECT_EQ(10.25f, afDatum[0]);
  EXPECT_EQ(21.5f, afDatum[1]);
  EXPECT_EQ(28.0f, afDatum[2]);
  // The array was changed in place to 10.25, 21.5, 28, which is further than 0.001 from the stored
  // 10, 20, 30. A second call therefore finds no set and cannot add the offsets twice.
  EXPECT_EQ(1, oGonio.nApplyAllGonioOffsets(afDatum, 0));  // no longer matches

  // The rotation matrix applies the set only when an axis number is given.
  double adWith[9], adWithout[9], adShifted[9];
  // Axis number 0 selects set 0 by the datum values, so the matrix must be the one for 10 + 0.25,
  // 20 + 1.5 and 30 - 2 degrees.
  oGonio.vCalcGetRotMatrix(adWith, 0, -999, -999, -999, -999);
  oGonio.vCalcGetRotMatrix(adWithout, -1, -999, -999, -999, -999);
  oGonio.vCalcGetRotMatrix(adShifted, -1, 10.25, 21.5, 28.0, 0);
  for (int i = 0; i < 9; ++i) {
    EXPECT_NEAR(adShifted[i], adWith[i], 1e-12);
  }
  double adPlain[9];
  oGonio.vCalcGetRotMatrix(adPlain, -1, 10, 20, 30, 0);
  for (int i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ(adPlain[i], adWithout[i]);

  // Ten sets fill the table; an eleventh cannot be stored.
  for (int k = 1; k < 10; ++k) {
    // First values 101 to 109 are further apart than the matching tolerance, so each call opens a
    // new set behind set 0. Ten sets of three use 30 entries, so the eleventh is refused for the
    // number of sets and not for want of entries.
    float afAt[3] = {static_cast<float>(100 + k), 0, 0};
    EXPECT_EQ(0, oGonio.nSaveGonioRotOffset(afAt, 0, 3, k)) << k;
  }
  float afEleventh[3] = {500, 0, 0};
  EXPECT_EQ(1, oGonio.nSaveGonioRotOffset(afEleventh, 0, 3, 1.0));
  EXPECT_EQ(1, oGonio.nSaveGonioOffsets(afEleventh, 0, 3, const_cast<double*>(adOffs)));
  EXPECT_EQ(0, oGonio.m_anGonioOffsetTableEntries[10]);
  // An existing set can still be changed.
  float afNinth[3] = {109, 0, 0};
  EXPECT_EQ(0, oGonio.nSaveGonioRotOffset(afNinth, 0, 3, -3.0));
  EXPECT_EQ(0, oGonio.nGetGonioRotOffset(afNinth, 0, dOff));
  EXPECT_EQ(-3.0, dOff);
}

TEST_F(GonioTest, OffsetTableRefusesSetsThatDoNotFit) {
  const float afAxes[6] = {0, 0, 1, 1, 0, 0};
  const float afValues[2] = {1, 2};
  const Cstring asNames[2] = {"Omega", "Phi"};
  const Cstring asUnits[2] = {"deg", "deg"};
  Cgoniometer oGonio(2, afAxes, afValues, asNames, asUnits);
  // Longer than the two axes, so that the request for five entries below stays within this array.
  float afDatum[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(1, oGonio.nSaveGonioRotOffset(afDatum, 0, 5, 1.0));   // more entries than axes
  // A set of two entries has the axes 0 and 1, so 2 is just outside it.
  EXPECT_EQ(1, oGonio.nSaveGonioRotOffset(afDatum, 2, 2, 1.0));   // axis outside the set
  EXPECT_EQ(1, oGonio.nSaveGonioRotOffset(afDatum, -1, 2, 1.0));
  EXPECT_EQ(1, oGonio.nSaveGonioRotOffset(afDatum, 0, 0, 1.0));
  EXPECT_EQ(0, oGonio.m_anGonioOffsetTableEntries[0]);
  // Sets of six entries: eight fill 48 of the 50 entries, a ninth does not fit.
  const float afAxes6[18] = {0, 0, 1, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
  const float afValues6[6] = {0, 0, 0, 0, 0, 0};
  const Cstring asNames6[6] = {"A", "B", "C", "X", "Y", "Z"};
  const Cstring asUnits6[6] = {"deg", "deg", "deg", "mm", "mm", "mm"};
  Cgoniometer oSix(6, afAxes6, afValues6, asNames6, asUnits6);
  for (int k = 0; k < 8; ++k) {
    // The first value k makes the eight sets different; with equal values the calls would keep
    // changing the same set and the table would never fill.
    float afAt[6] = {static_cast<float>(k), 0, 0, 0, 0, 0};
    EXPECT_EQ(0, oSix.nSaveGonioRotOffset(afAt, 1, 6, 0.5)) << k;
  }
  float afMore[6] = {99, 0, 0, 0, 0, 0};
  EXPECT_EQ(1, oSix.nSaveGonioRotOffset(afMore, 1, 6, 0.5));
  EXPECT_EQ(0, oSix.m_anGonioOffsetTableEntries[8]);
  // 48 + 6 = 54 was too many, but 48 + 2 = 50 fills the table exactly. The refused call must not
  // have used up any entries.
  EXPECT_EQ(0, oSix.nSaveGonioRotOffset(afMore, 1, 2, 0.5));  // two entries still fit
}

TEST_F(GonioTest, OffsetTableThroughTheHeader) {
  Cimage_header oHeader;
  vFill(oHeader, "CRYSTAL_", 3, {"Omega Chi Phi", "deg deg deg", "0 0 1 1 0 0 0 0 1", "10 20 30"});
  Cgoniometer oGonio(oHeader, "CRYSTAL_");
  ASSERT_TRUE(oGonio.bIsAvailable());
  EXPECT_EQ(0, oGonio.m_anGonioOffsetTableEntries[0]);
  EXPECT_EQ(0, oGonio.nSaveGonioRotOffset(nullptr, 2, 3, 1.25));
  float afOther[2] = {5, 6};
  // A set may cover fewer entries than there are axes: this one holds two on a three-axis
  // goniometer.
  EXPECT_EQ(0, oGonio.nSaveGonioRotOffset(afOther, 0, 2, -0.5));
  EXPECT_EQ(0, oGonio.nSaveOffsets(&oHeader));
  // The sets are written one behind the other with no separator. The entry counts 3 and 2 are what
  // tells a reader where to split the five offsets and the five goniometer values that follow. The
  // axis numbers passed as 2 and 0 are written as 3 and 1.
  EXPECT_STREQ("3 2", sValue(oHeader, "CRYSTAL_GONIO_OFFSET_TABLE_ENTRIES").string());
  EXPECT_STREQ("3 1", sValue(oHeader, "CRYSTAL_GONIO_OFFSET_TABLE_ROT_AXIS").string());
  EXPECT_STREQ("0.0000 0.0000  1.2500 -0.5000 0.0000",
               sValue(oHeader, "CRYSTAL_GONIO_OFFSET_TABLE_OFFSET").string());
  EXPECT_STREQ(" 10.0000  20.0000  30.0000  5.0000  6.0000",
               sValue(oHeader, "CRYSTAL_GONIO_OFFSET_TABLE_GONIO").string());

  Cgoniometer oAgain(oHeader, "CRYSTAL_");
  ASSERT_TRUE(oAgain.bIsAvailable());
  EXPECT_EQ(3, oAgain.m_anGonioOffsetTableEntries[0]);
  EXPECT_EQ(2, oAgain.m_anGonioOffsetTableEntries[1]);
  // The slot behind the last set must hold 0, which marks the end of the table.
  EXPECT_EQ(0, oAgain.m_anGonioOffsetTableEntries[2]);
  double dOff = 0;
  // Null now means the datum values of oAgain. They were read from the same header as 10, 20, 30
  // and so match the first set.
  EXPECT_EQ(0, oAgain.nGetGonioRotOffset(nullptr, 2, dOff));
  EXPECT_EQ(1.25, dOff);
  EXPECT_EQ(0, oAgain.nGetGonioRotOffset(afOther, 0, dOff));
  EXPECT_EQ(-0.5, dOff);

  // An empty table removes the four keywords.
  Cgoniometer oEmpty;
  // The keywords to remove are built from the relative prefix. This goniometer was not read from a
  // header, so the prefix is set by hand.
  oEmpty.m_sRelPrefix = "CRYSTAL_";
  EXPECT_EQ(0, oEmpty.nSaveOffsets(&oHeader));
  for (const char* pcKey : {"CRYSTAL_GONIO_OFFSET_TABLE_ENTRIES", "CRYSTAL_GONIO_OFFSET_TABLE_ROT_AXIS",
                            "CRYSTAL_GONIO_OFFSET_TABLE_OFFSET", "CRYSTAL_GONIO_OFFSET_TABLE_GONIO"})
    EXPECT_FALSE(oHeader.bKeywordExists(pcKey)) << pcKey;
}

TEST_F(GonioTest, Listing) {
  Cimage_header oHeader;
  vFill(oHeader, "CRYSTAL_", 2, {"AVeryLongAxisName Phi", "deg mm", "0 0 1 1 0 0", "10 -2.5"});
  Cgoniometer oGonio(oHeader, "CRYSTAL_");
  // Gives the second axis a current value and leaves the first without one, so the listing shows
  // both a number and the word Unknown.
  oGonio.m_pfCurrentValue[1] = 3.0f;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(0, oGonio.nList(0));
  const std::string sOut = ::testing::internal::GetCapturedStdout();
  const std::string sLine(69, '=');
  // The name column is 13 characters wide: AVeryLongAxisName is cut to AVeryLongAxis, and Phi is
  // padded on the left with ten blanks. Rules of 69 signs stand above and below the rows. The
  // comparison is exact, so a change to a width or a blank in the listing has to be made here as
  // well.
  const std::string sWant =
      "\nCRYSTAL_ Goniometer listing: \n\n"
      "        Description: UNKNOWN\n"
      "   Number of values: 2\n\n"
      "         Name    Datum   Current  Units   Vector\n" +
      sLine + "\n" +
      "AVeryLongAxis   10.000   Unknown    deg   (  0.000,   0.000,   1.000)\n"
      "          Phi   -2.500     3.000     mm   (  1.000,   0.000,   0.000)\n" +
      sLine + "\n";
  EXPECT_EQ(sWant, sOut);
}

}  // namespace
