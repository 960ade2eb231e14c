// Tests of the source and its wavelength list: header reading and writing,
// the K-alpha doublet expansion, S0 and its derivatives.
#include "Csource.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Cimage_header.h"
#include "Cwavelength.h"
#include "test_support.h"

using pomrix_test::ScopedEnv;

namespace {

// Each test starts with a ScopedEnv holding a null value for ten header keywords, so that what a
// test reads depends on the header it fills. A test that uses a new prefix or keyword needs it
// added to the list in SetUp.
class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* pcKey :
         {"SOURCE_WAVELENGTH", "SOURCE_WAVELENGTH_KEY", "SOURCE_KEY", "SOURCE_VECTORS",
          "SOURCE_VALUES", "SOURCE_POLARZ", "SOURCE_SPECTRAL_DISPERSION", "SOURCE_CROSSFIRE",
          "SOURCE_SIZE", "X_WAVELENGTH"})
      m_vecEnv.emplace_back(new ScopedEnv(pcKey, nullptr));
  }
  // The guards must outlast SetUp: gtest builds a new fixture object for each test, so they end
  // with the test that made them.
  std::vector<std::unique_ptr<ScopedEnv>> m_vecEnv;
};

// The list form of the header: each float in the string class's format,
// separated by one blank.
std::string sList(std::initializer_list<float> afValues, int nDec) {
  std::string s;
  for (float f : afValues) {
    if (!s.empty()) s += " ";
    // The expected text goes through the same Cstring formatting as the class under test, so a
    // comparison checks values and number of decimals, not the layout of a float.
    s += Cstring(f, 0, nDec).string();
  }
  return s;
}

// gtest allows ASSERT macros only in functions that return void, hence EXPECT here: a missing
// keyword fails the test, names the key and still returns a string.
std::string sValue(Cimage_header& oHeader, const char* pcKey) {
  Cstring s;
  EXPECT_EQ(0, oHeader.nGetValue(Cstring(pcKey), &s)) << pcKey;
  return s.string();
}

// The five keywords a source needs to become available. The optional vectors and values are left
// out, and a test spoils or extends this header by replacing single keywords afterwards.
void vFillSource(Cimage_header& oHeader) {
  oHeader.nReplaceValue(Cstring("SOURCE_WAVELENGTH"), "1 0.5");
  oHeader.nReplaceValue(Cstring("SOURCE_POLARZ"), "0.8 0 2 0");
  oHeader.nReplaceValue(Cstring("SOURCE_SPECTRAL_DISPERSION"), "0.0002 0.0003");
  oHeader.nReplaceValue(Cstring("SOURCE_CROSSFIRE"), "0.1 0.2 0.3 0.4");
  oHeader.nReplaceValue(Cstring("SOURCE_SIZE"), "1 2 3 4");
}

// -------------------------------------------------------------- wavelength

struct WaveCase {
  // A count followed by that many wavelengths, as one header string.
  const char* pcValue;
  // Allows a single wavelength near a known doublet to be expanded: "1 1.5418" gives three values
  // when true and one when false.
  bool bCheck;
  eWavelength_types eType;
  // Its size is also the expected m_nAlloc, so an empty list demands that nothing was stored.
  std::vector<float> vecExpected;
};

TEST_F(SourceTest, WavelengthFromHeaderTable) {
  // Three rules are easy to miss here. The count is cut to an integer, so "1.9 2.29" is one
  // wavelength. A non-positive value becomes 1.0, which matches no doublet and stays alone. A list
  // of two is never expanded, even when it holds the doublet itself. In an expanded list the given
  // value stays first, followed by the two lines.
  const WaveCase aoCases[] = {
      {"1 1.5418", true, eWavelength_single_type, {1.5418f, 1.5405f, 1.5443f}},
      {"1 1.5418", false, eWavelength_single_type, {1.5418f}},
      {"1 1.54049", true, eWavelength_single_type, {1.54049f, 1.5405f, 1.5443f}},
      {"1 0.7107", true, eWavelength_single_type, {0.7107f, 0.70926f, 0.71354f}},
      {"1 1.0", true, eWavelength_single_type, {1.0f}},
      {"1.9 2.29", true, eWavelength_single_type, {2.29f, 2.2896f, 2.2935f}},
      {"2 1.5405 1.5443", true, eWavelength_multiple_type, {1.5405f, 1.5443f}},
      {"1 -2", true, eWavelength_single_type, {1.0f}},
      {"3 1.0 2.0", true, eWavelength_unknown_type, {}},  // too few values
      {"1", true, eWavelength_unknown_type, {}},
      {"0 1.0", true, eWavelength_unknown_type, {}},       // no usable count
      {"2000000000 1 2", true, eWavelength_unknown_type, {}},
      {"1 abc", true, eWavelength_unknown_type, {}},         // not a number
      {"2 1.5405 n/a", true, eWavelength_unknown_type, {}},
      {"one 1.5", true, eWavelength_unknown_type, {}},
  };
  for (const WaveCase& oCase : aoCases) {
    SCOPED_TRACE(oCase.pcValue);
    Cimage_header oHeader;
    oHeader.nReplaceValue(Cstring("X_WAVELENGTH"), oCase.pcValue);
    testing::internal::CaptureStdout();
    Cwavelength oWave(oHeader, "X_", oCase.bCheck);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(oCase.eType, oWave.m_eThe_Type);
    // Stops the test on a wrong count, since the loop below indexes by the expected size.
    ASSERT_EQ(static_cast<int>(oCase.vecExpected.size()), oWave.m_nAlloc);
    for (size_t i = 0; i < oCase.vecExpected.size(); ++i)
      EXPECT_FLOAT_EQ(oCase.vecExpected[i], oWave.fGetWavelength(static_cast<int>(i)));
    // One past the last index must give 0; for the refused rows this is index 0 of an empty list.
    EXPECT_EQ(0.0f, oWave.fGetWavelength(oWave.m_nAlloc));
  }
}

TEST_F(SourceTest, WavelengthResetsNonPositiveValues) {
  // Two of the three values are not positive, so two resets are expected.
  const float afIn[3] = {1.2f, 0.0f, -3.0f};
  testing::internal::CaptureStdout();
  Cwavelength oWave(3, afIn);
  const std::string sOut = testing::internal::GetCapturedStdout();
  // Counts messages by length: the division drops any remainder, so 2 means room for two whole
  // messages and not for a third.
  EXPECT_EQ(2u, sOut.size() / std::string("\n\n\nERROR - wavelength <= 0.0! Reset to to 1 "
                                          "Angstrom!\n\n\n").size());
  EXPECT_NE(std::string::npos, sOut.find("ERROR - wavelength <= 0.0! Reset to to 1 Angstrom!"));
  EXPECT_EQ(eWavelength_multiple_type, oWave.m_eThe_Type);
  EXPECT_FLOAT_EQ(1.2f, oWave.fGetWavelength(0));
  EXPECT_FLOAT_EQ(1.0f, oWave.fGetWavelength(1));
  EXPECT_FLOAT_EQ(1.0f, oWave.fGetWavelength(2));

  // A shorter list overwrites the first values and keeps the count; a longer
  // one replaces the list.
  const float afTwo[2] = {5.0f, 6.0f};
  EXPECT_EQ(0, oWave.nSetWavelengths(2, afTwo));
  EXPECT_EQ(3, oWave.m_nAlloc);
  EXPECT_FLOAT_EQ(6.0f, oWave.fGetWavelength(1));
  // The list is now 5, 6, 1: the last value is the earlier reset of -3, left over because two
  // values were written into three places.
  EXPECT_FLOAT_EQ(1.0f, oWave.fGetWavelength(2));
  const float afFour[4] = {1, 2, 3, 4};
  oWave.nSetWavelengths(4, afFour);
  EXPECT_EQ(4, oWave.m_nAlloc);
  EXPECT_EQ(1, oWave.nSetWavelength(9.0f));  // type multiple
  // The value is stored in the first place although the call returned 1 and not 0, so that status
  // does not mean the list was left alone.
  EXPECT_FLOAT_EQ(9.0f, oWave.fGetWavelength(0));

  // The single-value constructor keeps what it is given and expands Mo.
  Cwavelength oMo(0.71f);
  // 0.71 is not exactly 0.7107 but close enough to be expanded to three values.
  EXPECT_EQ(3, oMo.m_nAlloc);
  EXPECT_EQ(eWavelength_single_type, oMo.m_eThe_Type);
  Cwavelength oDefault;
  EXPECT_EQ(eWavelength_unknown_type, oDefault.m_eThe_Type);
  // An unknown wavelength still has one entry here, so m_nAlloc alone does not tell whether the
  // wavelength is known; the type does.
  EXPECT_EQ(1, oDefault.m_nAlloc);
}

TEST_F(SourceTest, WavelengthWritesCountAndValues) {
  Cimage_header oHeader;
  oHeader.nReplaceValue(Cstring("X_WAVELENGTH"), "2 1.5405 1.5443");
  Cwavelength oWave(oHeader, "X_", true);
  Cimage_header oOut;
  EXPECT_EQ(0, oWave.nUpdateHeader(&oOut, "Y_"));
  // The count is written as a float with the same six decimals as the values, hence 2.0f at the
  // head of the list.
  EXPECT_EQ(sList({2.0f, 1.5405f, 1.5443f}, 6), sValue(oOut, "Y_WAVELENGTH"));

  // The valid "2 1.5405 1.5443" is still in the header: the presence of a key alone makes the
  // constructor refuse it and store nothing.
  oHeader.nReplaceValue(Cstring("X_WAVELENGTH_KEY"), "7");
  testing::internal::CaptureStdout();
  Cwavelength oKeyed(oHeader, "X_", true);
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStdout().find("cannot use database key yet!"));
  EXPECT_EQ(eWavelength_unknown_type, oKeyed.m_eThe_Type);
  EXPECT_EQ(0, oKeyed.m_nAlloc);
}

// ------------------------------------------------------------------ source

TEST_F(SourceTest, SourceHeaderRoundTrip) {
  Cimage_header oHeader;
  vFillSource(oHeader);
  // The first vector has length 2 and must be written back as 0 0 2, so reading does not normalise
  // it.
  oHeader.nReplaceValue(Cstring("SOURCE_VECTORS"), "0 0 2 0 1 0 1 0 0");
  oHeader.nReplaceValue(Cstring("SOURCE_VALUES"), "0.25 -0.5");
  Csource oSource(oHeader);
  EXPECT_TRUE(oSource.bIsAvailable());
  EXPECT_EQ(eSource_notrefined_state, oSource.m_eThe_State);
  EXPECT_FLOAT_EQ(0.5f, oSource.fGetWavelength(0));
  EXPECT_FLOAT_EQ(-0.5f, oSource.fGetRotation(1));
  EXPECT_FLOAT_EQ(0.0002f, oSource.fGetSpectralDispersion());

  Cimage_header oOut;
  EXPECT_EQ(0, oSource.nUpdateHeader(&oOut));
  EXPECT_EQ(sList({1.0f, 0.5f}, 6), sValue(oOut, "SOURCE_WAVELENGTH"));
  EXPECT_EQ(sList({0, 0, 2, 0, 1, 0, 1, 0, 0}, 3), sValue(oOut, "SOURCE_VECTORS"));
  EXPECT_EQ(sList({0.25f, -0.5f}, 4), sValue(oOut, "SOURCE_VALUES"));
  // The direction 0 2 0 comes back unscaled because nothing has called vGetPolarz, which rescales
  // the member itself.
  EXPECT_EQ(sList({0.8f, 0, 2, 0}, 4), sValue(oOut, "SOURCE_POLARZ"));
  EXPECT_EQ(sList({0.0002f, 0.0003f}, 5), sValue(oOut, "SOURCE_SPECTRAL_DISPERSION"));
  EXPECT_EQ(sList({0.1f, 0.2f, 0.3f, 0.4f}, 4), sValue(oOut, "SOURCE_CROSSFIRE"));
  EXPECT_EQ(sList({1, 2, 3, 4}, 4), sValue(oOut, "SOURCE_SIZE"));

  // Reading the written header gives the same source back.
  Csource oAgain(oOut);
  EXPECT_TRUE(oAgain.bIsAvailable());
  Cimage_header oOut2;
  oAgain.nUpdateHeader(&oOut2);
  for (const char* pcKey : {"SOURCE_WAVELENGTH", "SOURCE_VECTORS", "SOURCE_VALUES",
                            "SOURCE_POLARZ", "SOURCE_SIZE"})
    EXPECT_EQ(sValue(oOut, pcKey), sValue(oOut2, pcKey)) << pcKey;

  EXPECT_EQ(-1, oSource.nUpdateHeader(nullptr));
  Cimage_header oEmpty;
  // A new header accepts the update above; after nEmpty it is refused with the same -1 as a null
  // pointer.
  oEmpty.nEmpty();
  EXPECT_EQ(-1, oSource.nUpdateHeader(&oEmpty));
}

TEST_F(SourceTest, SourceWithoutKeywordsIsUnknown) {
  Cimage_header oHeader;
  testing::internal::CaptureStdout();
  Csource oSource(oHeader);
  const std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(oSource.bIsAvailable());
  EXPECT_NE(std::string::npos, sOut.find("Csource WARNING: cannot construct wavelength!\n"));
  size_t nCount = 0;
  for (size_t n = sOut.find("Csource WARNING: no "); n != std::string::npos;
       n = sOut.find("Csource WARNING: no ", n + 1))
    ++nCount;
  // Polarization, dispersion, crossfire and size. The wavelength has its own message, and the
  // optional vectors and values are not counted.
  EXPECT_EQ(4u, nCount);
  EXPECT_NE(std::string::npos, sOut.find("Csource WARNING: no SOURCE_SIZE keyword!\n"));
  double a3dS0[3];
  // An unavailable source still answers with the default beam along +z.
  oSource.vCalcGetS0(a3dS0);
  EXPECT_DOUBLE_EQ(0.0, a3dS0[0]);
  EXPECT_DOUBLE_EQ(0.0, a3dS0[1]);
  EXPECT_DOUBLE_EQ(1.0, a3dS0[2]);

  Cimage_header oKeyed;
  vFillSource(oKeyed);
  oKeyed.nReplaceValue(Cstring("SOURCE_KEY"), "abc");
  testing::internal::CaptureStdout();
  Csource oRefused(oKeyed);
  // The header is otherwise complete, and comparing the whole output shows that the key stops the
  // constructor before any other message.
  EXPECT_EQ("Csource ERROR: cannot use database key yet!\n",
            testing::internal::GetCapturedStdout());
  EXPECT_FALSE(oRefused.bIsAvailable());

  Cimage_header oBad;
  oBad.nEmpty();
  testing::internal::CaptureStdout();
  Csource oInvalid(oBad);
  EXPECT_EQ("Csource ERROR: image header is not valid.  Cannot construct source!\n",
            testing::internal::GetCapturedStdout());
}

// A mandatory array that is short or holds an element that is not a number
// leaves the source unavailable, like a missing one; the optional vectors and
// angles keep their defaults whole.
TEST_F(SourceTest, BadArraysAreFailedReads) {
  const struct {
    const char* pcKey;
    const char* pcValue;
    const char* pcWarning;
  } aoCases[] = {
      {"SOURCE_POLARZ", "0.8 0 2 x", "Csource WARNING: no SOURCE_POLARZ keyword!\n"},
      {"SOURCE_SPECTRAL_DISPERSION", "0.0002", "no SOURCE_SPECTRAL_DISPERSION keyword"},
      {"SOURCE_CROSSFIRE", "0.1 0.2 0.3 wide", "no SOURCE_CROSSFIRE keyword"},
      {"SOURCE_SIZE", "1 2 3 ?", "no SOURCE_SIZE keyword"},
      {"SOURCE_WAVELENGTH", "1 abc", "Csource WARNING: cannot construct wavelength!\n"},
  };
  for (const auto& oCase : aoCases) {
    SCOPED_TRACE(oCase.pcKey);
    Cimage_header oHeader;
    vFillSource(oHeader);
    // Just one keyword of a complete header is spoiled, so the failure can come from nothing else.
    oHeader.nReplaceValue(Cstring(oCase.pcKey), oCase.pcValue);
    testing::internal::CaptureStdout();
    Csource oSource(oHeader);
    const std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(oSource.bIsAvailable());
    EXPECT_NE(std::string::npos, sOut.find(oCase.pcWarning));
  }
  Cimage_header oHeader;
  vFillSource(oHeader);
  // The bad element is the last of nine: the eight good numbers before it must not be stored
  // either. Likewise the 5 in "5 y" must not reach the first rotation.
  oHeader.nReplaceValue(Cstring("SOURCE_VECTORS"), "0 1 0 1 0 0 0 0 x");
  oHeader.nReplaceValue(Cstring("SOURCE_VALUES"), "5 y");
  Csource oSource(oHeader);
  Csource oDefault;
  ASSERT_TRUE(oSource.bIsAvailable());
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      EXPECT_EQ(oDefault.m_a3x3fVector[i][j], oSource.m_a3x3fVector[i][j]) << i << j;
  EXPECT_EQ(0.0f, oSource.m_a2fRotation[0]);
  EXPECT_EQ(0.0f, oSource.m_a2fRotation[1]);
}

TEST_F(SourceTest, S0RotationsAndDerivatives) {
  Csource oSource;
  // Length 2 tells the two getters apart: vCalcGetS0 returns a unit vector, vCalcGetUnrotatedS0
  // the stored one.
  oSource.m_a3x3fVector[0][2] = 2.0f;  // beam (0, 0, 2)
  double a3dS0[3], a3dRaw[3];
  oSource.vCalcGetS0(a3dS0);
  oSource.vCalcGetUnrotatedS0(a3dRaw);
  EXPECT_DOUBLE_EQ(1.0, a3dS0[2]);
  EXPECT_DOUBLE_EQ(2.0, a3dRaw[2]);

  // 90 degrees about y turns +z into +x; then about x nothing more.
  oSource.vSetRotation(90.0f, 0.0f);
  // Two 3 x 3 matrices, one per rotation, each stored column by column. Row i, column j of
  // rotation k is at 9 * k + i + 3 * j; for k = 1, i = 2, j = 1 that is 14.
  double a18dDeriv[18];
  oSource.vCalcGetS0(a3dS0, a18dDeriv);
  EXPECT_NEAR(1.0, a3dS0[0], 1e-12);
  EXPECT_NEAR(0.0, a3dS0[2], 1e-12);

  // Derivatives against finite differences (per degree).
  oSource.vSetRotation(3.0f, -2.0f);
  oSource.vCalcGetS0(a3dS0, a18dDeriv);
  const double adBeam[3] = {0.0, 0.0, 2.0};
  for (int k = 0; k < 2; ++k) {
    // Must equal the 0.001f steps below, because the difference quotient divides by 2 * dH.
    const double dH = 1e-3;
    double a3dPlus[3], a3dMinus[3];
    Csource oP, oM;
    oP.m_a3x3fVector[0][2] = oM.m_a3x3fVector[0][2] = 1.0f;
    // Moves rotation k alone: for k = 0 the pair is (3.001, -2) and (2.999, -2).
    oP.vSetRotation(3.0f + (k == 0 ? 0.001f : 0.0f), -2.0f + (k == 1 ? 0.001f : 0.0f));
    oM.vSetRotation(3.0f - (k == 0 ? 0.001f : 0.0f), -2.0f - (k == 1 ? 0.001f : 0.0f));
    oP.vCalcGetS0(a3dPlus);
    oM.vCalcGetS0(a3dMinus);
    for (int i = 0; i < 3; ++i) {
      double dDeriv = 0.0;
      // The matrix acts on the stored beam of length 2, while oP and oM give unit vectors; the
      // factor 0.5 divides that length out.
      for (int j = 0; j < 3; ++j) dDeriv += a18dDeriv[9 * k + i + 3 * j] * adBeam[j] * 0.5;
      // The largest derivative is about pi / 180 = 0.0175, so the tolerance is near one percent of
      // it, and a result per radian would fail.
      EXPECT_NEAR((a3dPlus[i] - a3dMinus[i]) / (2 * dH), dDeriv, 2e-4) << k << " " << i;
    }
  }
  float a3fS0[3], a18fDeriv[18];
  // The float overload is compared with the last double results, so oSource must not change
  // between the two calls.
  oSource.vCalcGetS0(a3fS0, a18fDeriv);
  for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(static_cast<float>(a3dS0[i]), a3fS0[i]);
  for (int i = 0; i < 18; ++i) EXPECT_FLOAT_EQ(static_cast<float>(a18dDeriv[i]), a18fDeriv[i]);
}

TEST_F(SourceTest, DiffPolarisationAndListing) {
  Csource oThis, oAdd, oSub;
  oAdd.vSetRotation(1.0f, 2.0f);
  oSub.vSetRotation(0.5f, 0.5f);
  // The first argument minus the second, per rotation: 1 - 0.5 = 0.5 and 2 - 0.5 = 1.5.
  EXPECT_EQ(0, oThis.nDiff(oAdd, oSub));
  EXPECT_FLOAT_EQ(0.5f, oThis.fGetRotation(0));
  EXPECT_FLOAT_EQ(1.5f, oThis.fGetRotation(1));

  oThis.m_a4fPolarz[1] = 0.0f;
  // Gives the polarization direction length 3; the first element is not part of it and keeps its
  // 0.5.
  oThis.m_a4fPolarz[2] = 3.0f;
  float a4fPol[4];
  oThis.vGetPolarz(a4fPol);
  EXPECT_FLOAT_EQ(0.5f, a4fPol[0]);
  EXPECT_FLOAT_EQ(1.0f, a4fPol[2]);
  // vGetPolarz changes the object as well as the output array, which is why the listing below
  // prints 1 and not 3.
  EXPECT_FLOAT_EQ(1.0f, oThis.m_a4fPolarz[2]);

  testing::internal::CaptureStdout();
  oThis.nList(1);
  const std::string sShort = testing::internal::GetCapturedStdout();
  // Position 0 means that nothing is printed before the heading.
  EXPECT_EQ(0u, sShort.find("\nSource listing: \n\n Wavelength:      UNKNOWN!\n"));
  EXPECT_NE(std::string::npos, sShort.find("       Polarization: 0.5, 0, 1, 0\n"));
  EXPECT_EQ(std::string::npos, sShort.find("Direction vector"));
  testing::internal::CaptureStdout();
  oThis.nList(0);
  const std::string sLong = testing::internal::GetCapturedStdout();
  // The rotations are 0.5 and 1.5 by now, so the full listing shows the unrotated vector.
  EXPECT_NE(std::string::npos, sLong.find("   Direction vector: 0, 0, 1\n"));
  EXPECT_NE(std::string::npos, sLong.find("               Size: 0, 0, 0, 0\n"));
  EXPECT_NE(std::string::npos, sLong.find("          Intensity: 0\n"));
}

}  // namespace
