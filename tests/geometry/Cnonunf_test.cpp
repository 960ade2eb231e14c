// Nonuniformity, dark and mask correction: reading from headers and image
// names, the factor functions, and the corrections of images, pixels and
// shoeboxes.

#include "Cnonunf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "C3Ddata.h"
#include "CImageWait.h"
#include "Cimage.h"
#include "ImagePool.h"
#include "test_support.h"

using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;

namespace {

// Shared base of the tests below: it gives each test an environment without the listed variables,
// a private directory for image files and a way to write small native images. Objects made in a
// test body are destroyed before this fixture's destructor runs, so their image references are
// back in the pool by then.
class NonunfTest : public ::testing::Test {
 protected:
  NonunfTest() {
    // Covers the three keywords both bare and with the D1_ prefix, six names in all, because the
    // header tests use both spellings.
    for (const char* pcPre : {"", "D1_"})
      for (const char* pc : {"NONUNF_TYPE", "NONUNF_INFO", "NONUNF_KEY"})
        m_vecEnv.emplace_back(new ScopedEnv(std::string(pcPre) + pc, nullptr));
    // Many of these names are also header keywords that the tests write. Clearing them keeps a
    // value set in the developer's shell from deciding a result.
    for (const char* pc :
         {"NONUNF_FLAG1", "NONUNF_FLAG2", "NONUNF_FLAG3", "NONUNF_FLAG4", "NONUNF_DENOMINATOR",
          "NONUNF_NUMERATOR", "POMRIX_NONUNF_OKVALUE", "DETECTOR_NAMES", "MARCCD_DETECTOR_SIZE",
          "SIZE1", "SIZE2", "Data_type", "TYPE", "DIM", "COMPRESSION", "BYTE_ORDER",
          "SATURATED_VALUE", "POMRIX_IMAGE_APPLYMASK", "POMRIX_OVERWRITE", "HEADER_BYTES",
          "FILENAME", "SCAN_TEMPLATE", "SCAN_SEQ_INFO", "SCAN_KEY", "SCAN_ROTATION",
          "SCAN_OSC_START", "SCAN_MODE", "CRYSTAL_GONIO_NUM_SHADOWS", "POMRIX_CBF_PIXDATATYPE",
          "NDIR"})
      m_vecEnv.emplace_back(new ScopedEnv(pc, nullptr));
    g_poGetImageWaitObjectPtr(2);
  }
  // The pool is a single instance that outlives each test. Collecting here, in the destructor
  // body, happens before the members go, so unreferenced images are dropped while m_oDir still
  // exists and do not carry over into the next test.
  ~NonunfTest() override { CImagePool::poGetInstance()->vCollectGarbage(); }

  // Writes a native image of the given values (row by row) and keywords.
  std::string Write(const std::string& sLeaf, int nDim0, int nDim1, eImage_data_types eType,
                    const std::vector<float>& vecValues,
                    const std::vector<std::pair<const char*, const char*>>& vecKeys = {}) {
    Cimage oImage(nDim0, nDim1, eType, Cstring("mem"));
    // The first dimension runs fastest: with nDim0 = 2, value 2 goes to pixel (0, 1) and value 3
    // to (1, 1). Expected values in the tests rely on this order. A list shorter than the image
    // would leave the remaining pixels unset.
    for (size_t i = 0; i < vecValues.size(); i++)
      (oImage.*oImage.prnSetPixel)(static_cast<int>(i) % nDim0, static_cast<int>(i) / nDim0,
                                   vecValues[i]);
    // Keywords go into the header before nWrite, so they are in the file when a correction object
    // later reads it back.
    for (const auto& o : vecKeys) oImage.m_oHeader.nReplaceValue(Cstring(o.first), o.second);
    std::string sName = m_oDir.file(sLeaf);
    // A non-fatal check is used because the fatal ASSERT macros can only be used in functions that
    // return void, and this one returns the file name.
    EXPECT_EQ(0, oImage.nWrite(Cstring(sName.c_str())));
    return sName;
  }
  TempDir m_oDir;
  // Members are destroyed in reverse order, so these guards go before the directory. They are held
  // by pointer so that growth of the vector moves only the pointers and leaves the guards
  // themselves in place.
  std::vector<std::unique_ptr<ScopedEnv>> m_vecEnv;
};

// Runs f with standard output captured, stores the text in *psOut and passes on f's result. The
// text replaces what *psOut held, so it has to be checked before the next call. Calls must not be
// nested, since googletest allows one stdout capture at a time, and f must return a value, as a
// void result could not be stored in r.
template <class F>
auto Captured(std::string* psOut, F f) -> decltype(f()) {
  testing::internal::CaptureStdout();
  auto r = f();
  *psOut = testing::internal::GetCapturedStdout();
  return r;
}

// Builds the header keywords of a nonuniformity image. A null argument leaves its keyword out
// altogether, which the tests need to tell an absent keyword from one that is zero. Only the
// pointers are stored, so the strings must live until Write has used them; the callers pass
// literals.
std::vector<std::pair<const char*, const char*>> Flags(const char* pcFlag1,
                                                       const char* pcDenominator,
                                                       const char* pcNumerator) {
  std::vector<std::pair<const char*, const char*>> v = {
      {"NONUNF_FLAG2", "0"}, {"NONUNF_FLAG3", "0"}, {"NONUNF_FLAG4", "0"}};
  if (pcFlag1) v.push_back({"NONUNF_FLAG1", pcFlag1});
  if (pcDenominator) v.push_back({"NONUNF_DENOMINATOR", pcDenominator});
  if (pcNumerator) v.push_back({"NONUNF_NUMERATOR", pcNumerator});
  return v;
}

// An object built without arguments stays in the unknown state, where the factor is 0 and pixel
// (0, 0) counts as bad. The second half builds another object with the variable set, because the
// OK value is checked right after construction.
TEST_F(NonunfTest, InitialValuesAndOkValueFromTheEnvironment) {
  Cnonunf o;
  EXPECT_EQ(eNonunf_unknown_state, o.m_eThe_State);
  EXPECT_STREQ("Unknown", o.m_sNonunf_key.string());
  EXPECT_EQ(-99999.0f, o.fGetBadFlag());
  EXPECT_EQ(1.0f, o.m_fMinRawPixOKValue);
  EXPECT_EQ(32767.0f, o.m_fMaxFactorLimit);
  EXPECT_EQ(0.0f, o.fGetNonunfFactor(0, 0));
  EXPECT_EQ(CImagePool::poGetInstance(), o.m_pImagePool);
  EXPECT_TRUE(o.bPixelIsBad(0, 0));
  ScopedEnv oOK("POMRIX_NONUNF_OKVALUE", "5");
  std::string sOut;
  std::unique_ptr<Cnonunf> po(Captured(&sOut, [] { return new Cnonunf; }));
  EXPECT_EQ(5.0f, po->m_fMinRawPixOKValue);
  // The whole text is compared, so the wording, the line order and the number format (5, not 5.0)
  // are all fixed by this check.
  EXPECT_EQ("INFO: Min raw image pixel OK value in image file: 5\nNOTE: nonunf/mask min value "
            "is kept at 1.\n",
            sOut);
}

// Checks which state the header constructor reaches for each type and info text, and which message
// explains a failure. The constructor reports failure only through the state and the printed text,
// so both are checked.
TEST_F(NonunfTest, HeaderReaderStates) {
  const struct {
    const char* pcType;  // nullptr: absent
    const char* pcInfo;  // nullptr: absent
    eNonunf_states eState;
    float fFactor;
    const char* pcMessage;
  } aCases[] = {
      {"None", nullptr, eNonunf_none_state, 1.0f, "D1_NONUNF_TYPE: >>None<<\n"},
      {"Unknown", nullptr, eNonunf_unknown_state, 0.0f, nullptr},
      {"Simple_scale", "1.25", eNonunf_simple_scale_state, 1.25f, nullptr},
      {"Simple_scale", nullptr, eNonunf_unknown_state, 0.0f,
       "Cnonunf: error reading D1_NONUNF_INFO from header!\n"},
      {"Simple_mask", nullptr, eNonunf_unknown_state, 0.0f,
       "Cnonunf: error reading simple Mask/Nonunf file name from header!\n"},
      {"Dark_nonunf", "one", eNonunf_unknown_state, 0.0f,
       "Cnonunf: error reading Nonunf and Dark file names from header!\n"},
      {"Dark_dcoffset_nonunf", "a b", eNonunf_unknown_state, 0.0f,
       "Cnonunf: error reading Nonunf, Dark and DCoffset file names from header!\n"},
      {"Bogus", nullptr, eNonunf_unknown_state, 0.0f, "Cnonunf: invalid D1_NONUNF_INFO in header!\n"},
      {nullptr, nullptr, eNonunf_unknown_state, 0.0f, "CNonunf ERROR: reading D1_NONUNF_TYPE keyword!\n"},
  };
  // A fresh header per row keeps keywords of one row from reaching the next, which matters for the
  // rows that leave a keyword out.
  for (const auto& c : aCases) {
    Cimage_header oH;
    oH.nReplaceValue("DETECTOR_NAMES", "D1_ D2_");  // the empty prefix takes D1_
    if (c.pcType) oH.nReplaceValue("D1_NONUNF_TYPE", c.pcType);
    if (c.pcInfo) oH.nReplaceValue("D1_NONUNF_INFO", c.pcInfo);
    std::string sOut;
    std::unique_ptr<Cnonunf> po(
        Captured(&sOut, [&] { return new Cnonunf(oH, Cstring("")); }));
    // A std::string must not be built from a null pointer, so the row without a type gets a label
    // of its own for the failure text.
    std::string sType = c.pcType ? c.pcType : "(none)";
    EXPECT_EQ(c.eState, po->m_eThe_State) << sType;
    // The position is arbitrary: no row loads an image, so the factor comes from the state alone.
    // It is 1 for none, 0 for unknown and the number in the info text for a simple scale.
    EXPECT_FLOAT_EQ(c.fFactor, po->fGetNonunfFactor(3, 4)) << sType;
    if (c.pcMessage) {
      EXPECT_NE(std::string::npos, sOut.find(c.pcMessage)) << sType << sOut;
    }
    // This line is expected in every row, including those that fail, so the OK value is reported
    // whatever state is reached.
    EXPECT_NE(std::string::npos,
              sOut.find("Min raw image pixel OK value in mask/nonunf/image file: 1\n"));
  }

  // A database key or an unusable header ends unknown after reading.
  Cimage_header oH;
  // This header has no DETECTOR_NAMES, so the keywords are written and found without a prefix.
  oH.nReplaceValue("NONUNF_TYPE", "None");
  oH.nReplaceValue("NONUNF_KEY", "k");
  oH.nReplaceValue("POMRIX_NONUNF_OKVALUE", "3");
  std::string sOut;
  std::unique_ptr<Cnonunf> po(Captured(&sOut, [&] { return new Cnonunf(oH, Cstring("")); }));
  EXPECT_EQ(eNonunf_unknown_state, po->m_eThe_State);
  EXPECT_NE(std::string::npos, sOut.find("Cnonunf ERROR: cannot use database key yet!\n"));
  EXPECT_NE(std::string::npos,
            sOut.find("Min raw image pixel OK value in mask/nonunf/image file: 3\n"));
  // Only the key is removed. The same header now gives the none state, which shows that the key
  // alone forced the unknown state before, and the OK value of 3 is still taken from it.
  oH.nDelete("NONUNF_KEY");
  po.reset(Captured(&sOut, [&] { return new Cnonunf(oH, Cstring("")); }));
  EXPECT_EQ(eNonunf_none_state, po->m_eThe_State);
  EXPECT_EQ(3.0f, po->m_fMinRawPixOKValue);
  // The keywords are still present, so the unknown state that follows comes from the header's own
  // state and not from its contents.
  oH.vSetState(eImage_header_unknown_state);
  po.reset(Captured(&sOut, [&] { return new Cnonunf(oH, Cstring("")); }));
  EXPECT_EQ(eNonunf_unknown_state, po->m_eThe_State);
  EXPECT_NE(std::string::npos, sOut.find("Cnonunf ERROR: image header is not valid.  Cannot "
                                         "construct mask/nonunf object!\n"));
}

TEST_F(NonunfTest, DarkNonunfFactorsFlagsAndImageCorrection) {
  // Nonuniformity 500, 0, 65535 (flagged), 2000; dark 100 everywhere.
  std::string sN = Write("n.img", 2, 2, eImage_uI2, {500, 0, 65535, 2000},
                         Flags("65535", "1000", nullptr));
  // The last dark value is 1100, above the raw 1000 used further down, so that the subtraction
  // goes below zero at pixel (1, 1).
  std::string sD = Write("d.img", 2, 2, eImage_uI2, {100, 100, 100, 1100});
  std::string sOut;
  std::unique_ptr<Cnonunf> po(Captured(&sOut, [&] {
    return new Cnonunf(Cstring(sN.c_str()), Cstring(sD.c_str()));
  }));
  ASSERT_EQ(eNonunf_dark_nonunf_state, po->m_eThe_State);
  EXPECT_NE(std::string::npos, sOut.find("...reading nonunf and dark image files...\n"));
  // The two bad pixels are the stored 0 and the 65535 that matches NONUNF_FLAG1.
  EXPECT_NE(std::string::npos,
            sOut.find("There were 4 pixels, with 2 bad pixels in the nonunf file.\n"));
  EXPECT_FLOAT_EQ(0.5f, po->fGetNonunfFactor(0, 0));
  EXPECT_EQ(-99999.0f, po->fGetNonunfFactor(1, 0));
  EXPECT_EQ(-99999.0f, po->fGetNonunfFactor(0, 1));  // the flag became 0
  EXPECT_FLOAT_EQ(2.0f, po->fGetNonunfFactor(1, 1));
  EXPECT_FALSE(po->bPixelIsBad(0, 0));
  EXPECT_TRUE(po->bPixelIsBad(1, 0));
  // A position outside the 2 x 2 image is reported as bad.
  EXPECT_TRUE(po->bPixelIsBad(5, 5));

  // Image: 1000 everywhere; the last pixel has dark 1100.
  Cimage oImage(2, 2, eImage_uI2, Cstring("img"));
  for (int i = 0; i < 4; i++) oImage.m_The_Data.pui[i] = 1000;
  EXPECT_EQ(0, po->nCorrectImage(&oImage));
  EXPECT_EQ(450, oImage.m_The_Data.pui[0]);  // 0.5 x 900
  EXPECT_EQ(0, oImage.m_The_Data.pui[1]);    // bad pixel
  EXPECT_EQ(0, oImage.m_The_Data.pui[2]);
  // The arithmetic gives (1000 - 1100) x 2 = -200, which an unsigned 16-bit pixel cannot hold,
  // hence the limit at 0.
  EXPECT_EQ(0, oImage.m_The_Data.pui[3]);    // negative becomes 0
  Cimage oWide(2, 2, eImage_realIEEE, Cstring("f"));
  EXPECT_EQ(-1, Captured(&sOut, [&] { return po->nCorrectImage(&oWide); }));
  EXPECT_EQ("WARNING in Cnonunf::nCorrectImage(), unsupported image data type!\n", sOut);
  // The data type is accepted here, but 3 x 2 does not match the 2 x 2 nonuniformity image, which
  // also gives -1.
  Cimage oOther(3, 2, eImage_uI2, Cstring("o"));
  EXPECT_EQ(-1, Captured(&sOut, [&] { return po->nCorrectImage(&oOther); }));

  // Pixels: (p - dark) x factor below saturation; bad factor gives the flag.
  Cimage oPix(2, 2, eImage_uI2, Cstring("p"));
  oPix.m_The_Data.pui[0] = 300;
  oPix.m_The_Data.pui[3] = 65535;
  float fValue = 1.0f;
  EXPECT_EQ(0, po->nCorrectPixel(0, 0, &oPix, &fValue, true));
  // (300 - 100) x 0.5 = 100.
  EXPECT_FLOAT_EQ(100.0f, fValue);
  EXPECT_EQ(1, po->nCorrectPixel(1, 0, &oPix, &fValue, true));
  EXPECT_EQ(-99999.0f, fValue);
  // fValue still holds the bad flag from the call before, so the 0 checked next was written by
  // this call. A saturated pixel returns status 0, the same as a corrected one.
  EXPECT_EQ(0, po->nCorrectPixel(1, 1, &oPix, &fValue, true));  // saturated
  EXPECT_EQ(0.0f, fValue);
  // Column 2 lies outside the image, which has its own status, 3, apart from the 1 of a bad
  // factor.
  EXPECT_EQ(3, po->nCorrectPixel(2, 0, &oPix, &fValue, true));

  EXPECT_EQ(0, Captured(&sOut, [&] { return po->nList(); }));
  // An object built from file names has no key, so the listing shows the initial Unknown beside a
  // state that is known.
  EXPECT_EQ("Nonunf key:  Unknown\nNonunf state: Minimum raw (before correction) pixel value "
            "that is still OK: 1\nDark_nonunf\nNonunf image and dark image will be used\n"
            "Non-uniformity image is: " + sN + "\nDark image is: " + sD + "\n",
            sOut);

  // The worked example: 1000, dark 100, nonuniformity 2000, denominator 1000.
  std::string sN2 = Write("n2.img", 1, 1, eImage_uI2, {2000}, Flags("0", "1000", nullptr));
  std::string sD2 = Write("d2.img", 1, 1, eImage_uI2, {100});
  std::unique_ptr<Cnonunf> po2(Captured(&sOut, [&] {
    return new Cnonunf(Cstring(sN2.c_str()), Cstring(sD2.c_str()));
  }));
  Cimage oOne(1, 1, eImage_uI2, Cstring("one"));
  oOne.m_The_Data.pui[0] = 1000;
  // (1000 - 100) x 2000 / 1000 = 1800.
  EXPECT_EQ(0, po2->nCorrectImage(&oOne));
  EXPECT_EQ(1800, oOne.m_The_Data.pui[0]);
}

// Checks which combinations of flag, denominator and numerator are accepted. Flag 1 is required,
// the denominator and numerator exclude each other, and a zero denominator or a negative numerator
// is refused. With a numerator the division is the other way round: 1000 / 500 = 2.
TEST_F(NonunfTest, DarkNonunfHeaderInformationErrors) {
  const struct {
    const char* pcFlag1;
    const char* pcDenominator;
    const char* pcNumerator;
    bool bError;
    float fFactorOf500;
  } aCases[] = {
      {"0", "1000", "2", true, 0},
      {nullptr, "1000", nullptr, true, 0},
      {"0", "0", nullptr, true, 0},
      {"0", nullptr, "-1", true, 0},
      {"0", nullptr, "1000", false, 2.0f},  // numerator / value
      {"0", nullptr, nullptr, false, 0.0f},  // neither: numerator 0
  };
  int n = 0;
  for (const auto& c : aCases) {
    std::string sN = Write("e" + std::to_string(n) + ".img", 1, 1, eImage_uI2, {500},
                           Flags(c.pcFlag1, c.pcDenominator, c.pcNumerator));
    // The counter is raised here, after both names of the pair have used it, so the number in the
    // failure messages below is the row index plus one.
    std::string sD = Write("f" + std::to_string(n++) + ".img", 1, 1, eImage_uI2, {0});
    std::string sOut;
    Cnonunf o(Cstring(sN.c_str()), Cstring(""));  // the dark image cannot be read
    EXPECT_EQ(eNonunf_unknown_state, o.m_eThe_State);
    // The object whose constructor failed is initialised again with readable files, so a failed
    // construction does not prevent a later nInitValues.
    int nStat = Captured(&sOut, [&] { return o.nInitValues(Cstring(sN.c_str()), Cstring(sD.c_str())); });
    // The status is 0 for rows with bad header information too, since the files themselves could
    // be read. A caller has to look at m_eThe_State to know whether the object is usable.
    EXPECT_EQ(0, nStat) << n;
    if (c.bError) {
      EXPECT_EQ(eNonunf_unknown_state, o.m_eThe_State) << n;
      EXPECT_NE(std::string::npos, sOut.find("Error with mask/non-uniformity image header info!\n"));
    } else {
      EXPECT_EQ(eNonunf_dark_nonunf_state, o.m_eThe_State) << n;
      EXPECT_FLOAT_EQ(c.fFactorOf500, o.fGetNonunfFactor(0, 0)) << n;
    }
  }
  std::string sOut;
  Cnonunf o;
  // Files that cannot be read do give a non-zero status, unlike the header errors above.
  EXPECT_EQ(1, Captured(&sOut, [&] {
              return o.nInitValues(Cstring(m_oDir.file("x.img").c_str()),
                                   Cstring(m_oDir.file("y.img").c_str()));
            }));
  EXPECT_NE(std::string::npos, sOut.find("Error reading one or more mask/non-uniformity files\n"));
}

// Builds two objects from one header whose file names contain a variable reference, then counts
// the references on the shared nonuniformity image as the objects come and go.
TEST_F(NonunfTest, ThreeNamesFromAHeaderAndPoolSharing) {
  std::string sN = Write("n.img", 2, 1, eImage_uI2, {1000, 1000}, Flags("0", "1000", nullptr));
  std::string sD = Write("d.img", 2, 1, eImage_uI2, {10, 10});
  std::string sO = Write("o.img", 2, 1, eImage_uI2, {0, 0});
  // The fixture cleared NDIR at the start; this guard sets it for this test and is destroyed
  // before the fixture's own guard for that name.
  ScopedEnv oDir("NDIR", m_oDir.path().c_str());
  Cimage_header oH;
  oH.nReplaceValue("NONUNF_TYPE", "Dark_dcoffset_nonunf");
  oH.nReplaceValue("NONUNF_INFO", "$(NDIR)/n.img $(NDIR)/d.img $(NDIR)/o.img");
  std::string sOut;
  std::unique_ptr<Cnonunf> po(Captured(&sOut, [&] { return new Cnonunf(oH, Cstring("")); }));
  ASSERT_EQ(eNonunf_dark_dcoffset_nonunf_state, po->m_eThe_State);
  EXPECT_NE(std::string::npos, sOut.find("...reading nonunf, dark and DCoffset image files...\n"));
  Cimage oImage(2, 1, eImage_uI2, Cstring("i"));
  // The object is fully built in this state, yet image correction returns 1.
  EXPECT_EQ(1, po->nCorrectImage(&oImage));
  // A second object shares the pooled images; both give their reference back
  // under the name they used, also for names with "$(" references.
  Cimage* poN = po->m_poNonunfImage;
  std::unique_ptr<Cnonunf> po2(Captured(&sOut, [&] { return new Cnonunf(oH, Cstring("")); }));
  // Equal pointers prove that the second object got the image from the pool and did not load its
  // own copy.
  EXPECT_EQ(poN, po2->m_poNonunfImage);
  EXPECT_EQ(2, poN->m_nRef);
  po2.reset();
  EXPECT_EQ(1, poN->m_nRef);
  po.reset();
  // poN is read after both owners are gone. This depends on the pool keeping an image whose count
  // is 0 until garbage is collected, which the fixture does only at the end of the test.
  EXPECT_EQ(0, poN->m_nRef);
}

// In a mask, 0 marks a bad pixel and another value a good one. The value is no multiplier: under
// mask value 3 a pixel of 50 stays 50.
TEST_F(NonunfTest, SimpleMaskFromAFileAndImageCorrection) {
  std::string sM = Write("m.img", 2, 2, eImage_uI2, {1, 0, 3, 0});
  // Set to a known value so that the later checks can show that reading a mask leaves the variable
  // as it was, on success as well as on failure.
  ScopedEnv oCbf("POMRIX_CBF_PIXDATATYPE", "7");
  std::string sOut;
  std::unique_ptr<Cnonunf> po(Captured(&sOut, [&] { return new Cnonunf(Cstring(sM.c_str())); }));
  ASSERT_EQ(eNonunf_simple_mask_state, po->m_eThe_State);
  EXPECT_STREQ("7", getenv("POMRIX_CBF_PIXDATATYPE"));
  EXPECT_NE(std::string::npos, sOut.find("...reading mask file: " + sM + " ...\n"));
  // The factor is 1 even at a masked pixel, so it cannot be used to find bad pixels in this state;
  // bPixelIsBad and fGetMaskValue can.
  EXPECT_FLOAT_EQ(1.0f, po->fGetNonunfFactor(1, 0));
  EXPECT_EQ(3.0f, po->fGetMaskValue(0, 1));
  EXPECT_TRUE(po->bPixelIsBad(1, 0));
  EXPECT_FALSE(po->bPixelIsBad(0, 0));

  Cimage oU(2, 2, eImage_uI2, Cstring("u"));
  for (int i = 0; i < 4; i++) oU.m_The_Data.pui[i] = 50;
  EXPECT_EQ(0, po->nCorrectImage(&oU));
  EXPECT_EQ(50, oU.m_The_Data.pui[0]);
  EXPECT_EQ(0, oU.m_The_Data.pui[1]);
  EXPECT_EQ(50, oU.m_The_Data.pui[2]);
  EXPECT_EQ(0, oU.m_The_Data.pui[3]);
  // Floating-point images are accepted with a mask, although the dark and nonuniformity state
  // refuses them.
  Cimage oF(2, 2, eImage_realIEEE, Cstring("f"));
  for (int i = 0; i < 4; i++) oF.m_The_Data.pf[i] = 2.5f;
  EXPECT_EQ(0, po->nCorrectImage(&oF));
  EXPECT_EQ(2.5f, oF.m_The_Data.pf[0]);
  EXPECT_EQ(0.0f, oF.m_The_Data.pf[3]);
  Cimage oSmall(1, 1, eImage_uI2, Cstring("s"));
  EXPECT_EQ(-1, Captured(&sOut, [&] { return po->nCorrectImage(&oSmall); }));

  // The pixel correction does not consult the mask.
  float fValue = 0;
  // The 0 is the raw value left by the image correction above, not the effect of the mask; the
  // returned status says the pixel is good.
  EXPECT_EQ(0, po->nCorrectPixel(1, 0, &oU, &fValue, false));
  EXPECT_EQ(0.0f, fValue);
  EXPECT_EQ(0, po->nCorrectPixel(0, 0, &oU, &fValue, false));
  EXPECT_EQ(50.0f, fValue);

  // A name that cannot be read: unknown, the variable still restored.
  std::unique_ptr<Cnonunf> poBad(
      Captured(&sOut, [&] { return new Cnonunf(Cstring(m_oDir.file("none.img").c_str())); }));
  EXPECT_EQ(eNonunf_unknown_state, poBad->m_eThe_State);
  EXPECT_NE(std::string::npos, sOut.find("ERROR with mask/non-uniformity image header info!\n"));
  EXPECT_STREQ("7", getenv("POMRIX_CBF_PIXDATATYPE"));
}

// The info text FirstScanImage is replaced by the first image name of the scan. The first number
// of SCAN_SEQ_INFO fills the question marks of the template, so 1 gives s_001.img and 2 gives
// s_002.img.
TEST_F(NonunfTest, SimpleMaskFromTheFirstScanImage) {
  Write("s_001.img", 2, 1, eImage_uI2, {4, 0});
  Cimage_header oH;
  oH.nReplaceValue("SCAN_TEMPLATE", m_oDir.file("s_???.img").c_str());
  oH.nReplaceValue("SCAN_SEQ_INFO", "1 1 10");
  oH.nReplaceValue("NONUNF_TYPE", "Simple_mask");
  oH.nReplaceValue("NONUNF_INFO", "FirstScanImage");
  std::string sOut;
  std::unique_ptr<Cnonunf> po(Captured(&sOut, [&] { return new Cnonunf(oH, Cstring("")); }));
  ASSERT_EQ(eNonunf_simple_mask_state, po->m_eThe_State);
  EXPECT_NE(std::string::npos, sOut.find("INFO in Cnonunf: using\n     " +
                                         m_oDir.file("s_001.img") +
                                         "\n     as the simple mask/nonunf file, was "
                                         "FirstScanImage.\n"));
  // The value 4 is the one written to s_001.img, so the file named in the message is also the one
  // that was read.
  EXPECT_EQ(4.0f, po->fGetMaskValue(0, 0));

  // "None" without a header: the warning names "None".
  Cnonunf o;
  EXPECT_EQ(1, Captured(&sOut, [&] { return o.nInitValues(Cstring("None"), nullptr); }));
  EXPECT_EQ(eNonunf_unknown_state, o.m_eThe_State);
  EXPECT_NE(std::string::npos, sOut.find("WARNING in Cnonunf: mask file None not available.\n"));
  // A scan whose first image is missing.
  oH.nReplaceValue("SCAN_SEQ_INFO", "2 1 10");
  // The same name None now comes with a header, so the scan's first image is tried and the warning
  // names that file instead.
  EXPECT_EQ(1, Captured(&sOut, [&] { return o.nInitValues(Cstring("None"), &oH); }));
  EXPECT_NE(std::string::npos, sOut.find("WARNING in Cnonunf: mask file " +
                                         m_oDir.file("s_002.img") + " not available.\n"));
}

// Checks the conversion of a 32-bit mask to 16 bits, and the clearing of small marker values in
// masks of certain MAR detectors.
TEST_F(NonunfTest, SimpleMaskDataTypesAndMarInactivePixels) {
  std::string sOut;
  {  // A 32-bit integer mask is converted.
    std::string sM = Write("i4.img", 2, 1, eImage_I4, {5, 0});
    std::unique_ptr<Cnonunf> po(Captured(&sOut, [&] { return new Cnonunf(Cstring(sM.c_str())); }));
    EXPECT_EQ(eNonunf_simple_mask_state, po->m_eThe_State);
    EXPECT_EQ(eImage_uI2, po->m_poNonunfImage->nGetDataType());
    EXPECT_NE(std::string::npos, sOut.find("      ... conversion successful.\n"));
  }
  // The rows vary one condition at a time: the detector name must be MARCCD_ or MARIP_, the size
  // absent or small (180 passes, 225 and 300 do not), and the marker in column 0 small (7 passes,
  // 200 does not).
  const struct {
    const char* pcDetNames;
    const char* pcSize;  // nullptr: absent
    float fP0;
    bool bZeroed;
  } aCases[] = {
      {"MARCCD_", nullptr, 7, true}, {"MARIP_", "180", 7, true}, {"MARCCD_", "225", 7, false},
      {"MARCCD_", "300", 7, false},  {"MAR_", nullptr, 7, false}, {"MARCCD_", nullptr, 200, false},
  };
  int n = 0;
  for (const auto& c : aCases) {
    std::vector<std::pair<const char*, const char*>> vecKeys = {{"DETECTOR_NAMES", c.pcDetNames}};
    if (c.pcSize) vecKeys.push_back({"MARCCD_DETECTOR_SIZE", c.pcSize});
    // Column 0 of rows 0 to 2 holds the marker; other pixels 3 and 500.
    std::string sM = Write("mar" + std::to_string(n++) + ".img", 2, 3, eImage_uI2,
                           {c.fP0, 3, c.fP0, 500, c.fP0, 3}, vecKeys);
    std::unique_ptr<Cnonunf> po(Captured(&sOut, [&] { return new Cnonunf(Cstring(sM.c_str())); }));
    ASSERT_EQ(eNonunf_simple_mask_state, po->m_eThe_State);
    // Clearing covers the whole mask and not just column 0: once the marker 7 is recognised, the 3
    // in column 1 becomes 0 as well, while 500 stays above the limit.
    EXPECT_EQ(c.bZeroed ? 0.0f : 3.0f, po->fGetMaskValue(1, 0)) << n;
    EXPECT_EQ(c.bZeroed ? 0.0f : c.fP0, po->fGetMaskValue(0, 0)) << n;
    EXPECT_EQ(500.0f, po->fGetMaskValue(1, 1)) << n;
    // Compares two truth values, so the message must appear in the rows that are cleared and be
    // absent from the others.
    EXPECT_EQ(c.bZeroed, sOut.find("INFO: MAR image with non-zero inactive pixels.\n      "
                                   "Setting values <= 7 to 0 in the mask file.\n") !=
                             std::string::npos)
        << n;
  }
}

// A floating-point mask is not converted like the 32-bit integer one; the constructor ends the
// process with status 255. EXPECT_EXIT runs the statement in a child process, so the test program
// itself goes on.
TEST_F(NonunfTest, SimpleMaskOfAnotherTypeEndsTheProcess) {
  std::string sM = Write("f.img", 2, 1, eImage_realIEEE, {1, 1});
  EXPECT_EXIT({ Cnonunf o(Cstring(sM.c_str())); }, ::testing::ExitedWithCode(255),
              "");
}

// Corrects a shoebox, a stack of small pixel areas, one per layer. Each value is reduced by the
// dark value and multiplied by the pixel factor and the layer factor; bad, low and saturated
// values take paths of their own.
TEST_F(NonunfTest, ShoeboxCorrection) {
  std::string sN = Write("n.img", 4, 1, eImage_uI2, {1000, 0, 2000, 1000},
                         Flags("0", "1000", nullptr));
  std::string sD = Write("d.img", 4, 1, eImage_uI2, {10, 10, 10, 10});
  std::string sOut;
  std::unique_ptr<Cnonunf> po(Captured(&sOut, [&] {
    return new Cnonunf(Cstring(sN.c_str()), Cstring(sD.c_str()));
  }));
  ASSERT_EQ(eNonunf_dark_nonunf_state, po->m_eThe_State);
  Cimage oImage(4, 1, eImage_uI2, Cstring("img"));
  // Sets the limit that the 60000 in the shoebox has to reach to count as saturated.
  oImage.m_fSatVal = 60000.0f;

  // Shoebox of 2 x 1 pixels at image column 1, 5 layers.
  C3Ddata oBox(2, 1, 5, 1, 0, 0, e3Ddata_float);
  oBox.m_poImage = &oImage;
  // The shoebox starts at image column 1, so index 2k + i is box column i of layer k and belongs
  // to image column 1 + i. All values in box column 0 therefore meet the zero nonuniformity value.
  for (int k = 0; k < 5; k++) {
    oBox.m_pfData[2 * k] = 100.0f;      // column 1: bad factor
    oBox.m_pfData[2 * k + 1] = 110.0f;  // column 2: factor 2
  }
  oBox.m_pfData[3] = 0.5f;      // below the OK value
  oBox.m_pfData[5] = 60000.0f;  // saturated
  float afLayer[5] = {1, 1, 1, 1, 0.5f};
  int nStat = po->nCorrect3Ddata(&oBox, afLayer);
  // The status is a sum of flags. Five bad pixels still add the bad flag once, and the saturated
  // pixel adds the other.
  EXPECT_EQ(Cnonunf::ms_nBadPixFlag + Cnonunf::ms_nSatPixFlag, nStat);
  for (int k = 0; k < 5; k++) EXPECT_EQ(-99999.0f, oBox.m_pfData[2 * k]) << k;
  // (110 - 10) x 2 x 1 = 200 in layer 0.
  EXPECT_FLOAT_EQ(200.0f, oBox.m_pfData[1]);
  EXPECT_EQ(-99999.0f, oBox.m_pfData[3]);
  // A saturated value is left as it was, without dark subtraction or factors, so it can still be
  // recognised.
  EXPECT_EQ(60000.0f, oBox.m_pfData[5]);
  // Index 9 is box column 1 of layer 4: (110 - 10) x 2 x 0.5 = 100.
  EXPECT_FLOAT_EQ(100.0f, oBox.m_pfData[9]);  // layer factor 0.5

  // None state: low values become the flag but are not counted.
  Cimage_header oH;
  oH.nReplaceValue("NONUNF_TYPE", "None");
  std::unique_ptr<Cnonunf> poNone(Captured(&sOut, [&] { return new Cnonunf(oH, Cstring("")); }));
  C3Ddata oSmall(1, 1, 2, 0, 0, 0, e3Ddata_float);
  oSmall.m_poImage = &oImage;
  oSmall.m_pfData[0] = 0.0f;
  oSmall.m_pfData[1] = 5.0f;
  // A null pointer for the layer factors means no scaling by layer, so the 5 stays 5. The status
  // stays 0 although one value was replaced by the flag.
  EXPECT_EQ(0, poNone->nCorrect3Ddata(&oSmall, nullptr));
  EXPECT_EQ(-99999.0f, oSmall.m_pfData[0]);
  EXPECT_EQ(5.0f, oSmall.m_pfData[1]);

  // Unknown state, and a 16-bit shoebox without an image.
  Cnonunf oUnknown;
  EXPECT_EQ(1, Captured(&sOut, [&] { return oUnknown.nCorrect3Ddata(&oSmall, nullptr); }));
  EXPECT_EQ("Cnonunf::nCorrect3Ddata - unknown nonunf state!\n", sOut);
  C3Ddata oUShort(1, 1, 1, 0, 0, 0, e3Ddata_ushort);
  EXPECT_EQ(4, Captured(&sOut, [&] { return poNone->nCorrect3Ddata(&oUShort, nullptr); }));
}

// With a mask there is neither a dark value nor a pixel factor, so only the layer factor changes
// good pixels. The shoebox starts as 16-bit data and is turned into floating point in place.
TEST_F(NonunfTest, ShoeboxCorrectionWithAMask) {
  std::string sM = Write("m.img", 2, 1, eImage_uI2, {0, 3});
  std::string sOut;
  std::unique_ptr<Cnonunf> po(Captured(&sOut, [&] { return new Cnonunf(Cstring(sM.c_str())); }));
  Cimage oImage(2, 1, eImage_uI2, Cstring("img"));
  C3Ddata oBox(2, 1, 2, 0, 0, 0, e3Ddata_ushort);
  oBox.m_poImage = &oImage;
  oBox.m_puiData[0] = 10;
  oBox.m_puiData[1] = 20;
  oBox.m_puiData[2] = 30;
  oBox.m_puiData[3] = 40;
  float afLayer[2] = {1.0f, 2.0f};
  EXPECT_EQ(Cnonunf::ms_nBadPixFlag, po->nCorrect3Ddata(&oBox, afLayer));
  // This check is fatal because the lines after it read m_pfData, which holds the result only once
  // the type has changed.
  ASSERT_EQ(e3Ddata_float, oBox.m_eType);
  EXPECT_EQ(-99999.0f, oBox.m_pfData[0]);
  EXPECT_EQ(20.0f, oBox.m_pfData[1]);
  EXPECT_EQ(-99999.0f, oBox.m_pfData[2]);
  // 40 in layer 1 times the layer factor 2 gives 80; the mask value 3 plays no part.
  EXPECT_EQ(80.0f, oBox.m_pfData[3]);
}

// Checks the statuses and messages of the simple scale and unknown states. In the scale state the
// pixel call returns 2 and hands back the raw 9, not 18.
TEST_F(NonunfTest, PixelCorrectionOfOtherStates) {
  Cimage oImage(1, 1, eImage_uI2, Cstring("img"));
  oImage.m_The_Data.pui[0] = 9;
  Cimage_header oH;
  oH.nReplaceValue("NONUNF_TYPE", "Simple_scale");
  oH.nReplaceValue("NONUNF_INFO", "2");
  std::string sOut;
  std::unique_ptr<Cnonunf> po(Captured(&sOut, [&] { return new Cnonunf(oH, Cstring("")); }));
  float fValue = 0;
  EXPECT_EQ(2, Captured(&sOut, [&] { return po->nCorrectPixel(0, 0, &oImage, &fValue, true); }));
  EXPECT_EQ("Cnonunf::correct simple not implemented yet!\n", sOut);
  EXPECT_EQ(9.0f, fValue);
  EXPECT_EQ(1, po->nCorrectImage(&oImage));
  EXPECT_FALSE(po->bPixelIsBad(0, 0));
  Captured(&sOut, [&] { return po->nList(); });
  EXPECT_NE(std::string::npos, sOut.find("\nSimple_scale: 2\n"));
  // The unknown state returns 1 from both corrections, and each message names its own method, so
  // the output shows which call was refused.
  Cnonunf oUnknown;
  EXPECT_EQ(1, Captured(&sOut, [&] { return oUnknown.nCorrectPixel(0, 0, &oImage, &fValue, true); }));
  EXPECT_EQ("Cnonunf::nCorrectPixel - unknown nonunf state!\n", sOut);
  EXPECT_EQ(1, Captured(&sOut, [&] { return oUnknown.nCorrectImage(&oImage); }));
  EXPECT_EQ("Cnonunf::nCorrectImage - unknown nonunf state!\n", sOut);
}

}  // namespace
