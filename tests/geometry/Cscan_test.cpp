// The scan: image names from the template and back, header reading and
// writing, rotations per image, datum lists and the scan's own correction.

#include "Cscan.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Cimage.h"
#include "Cimage_header.h"
#include "Cnonunf.h"
#include "ImagePool.h"
#include "test_support.h"

using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;

namespace {

// Guards the scan, rotation, image and correction keywords for the length of one test, so that a
// scan built from a header sees what the test put there. The tests go from names and numbers to
// headers, datum lists, reading and the scan's correction.
class ScanTest : public ::testing::Test {
 protected:
  // Scan keywords are guarded bare and with D_, the two prefixes these tests use. The second list
  // holds the keywords that take no prefix here.
  ScanTest() {
    for (const char* pcPre : {"", "D_"})
      for (const char* pc :
           {"SCAN_TEMPLATE", "SCAN_KEY", "SCAN_SEQ_INFO", "SCAN_WAVELENGTH",
            "SCAN_WAVELENGTH_OPTIONS", "SCAN_CRYS_RELZERO", "SCAN_DET_RELZERO", "SCAN_MODE",
            "SCAN_DETECTOR_OPTIONS", "SCAN_ROTATION", "SCAN_ROTATION_VECTOR",
            "SCAN_ROTATION_AXIS_NAME", "SCAN_ROTATION_LIMITS", "SCAN_OSC_START",
            "SCAN_OSC_RANGE"})
        m_vecEnv.emplace_back(new ScopedEnv(std::string(pcPre) + pc, nullptr));
    for (const char* pc : {"FILENAME", "BM19_ROTATION_START", "ID19_ROTATION_START", "SIZE1",
                           "SIZE2", "Data_type", "TYPE", "DIM", "COMPRESSION", "BYTE_ORDER",
                           "SATURATED_VALUE", "POMRIX_IMAGE_APPLYMASK", "POMRIX_OVERWRITE",
                           "HEADER_BYTES", "NONUNF_TYPE", "NONUNF_INFO", "DETECTOR_NAMES",
                           "POMRIX_NONUNF_OKVALUE"})
      m_vecEnv.emplace_back(new ScopedEnv(pc, nullptr));
  }
  std::vector<std::unique_ptr<ScopedEnv>> m_vecEnv;
};

// Runs f, stores its output in psOut and passes its result on. The result is kept in a variable
// while the capture ends, so f must return something; tests that need a scan afterwards let f
// return a new one.
template <class F>
auto Captured(std::string* psOut, F f) -> decltype(f()) {
  testing::internal::CaptureStdout();
  auto r = f();
  *psOut = testing::internal::GetCapturedStdout();
  return r;
}

const char* const kWarning = "WARNING: Cscan not enough ?'s in m_sFileTemplate!\n";

TEST_F(ScanTest, ImageNamesFromTheTemplate) {
  // Digits fill the placeholders from the right, padded with zeros. 1234 in three places keeps 234
  // and warns; -5 puts its sign in the first place, while -123 needs all three for digits.
  // Placeholders need not be adjacent: 12 in a#b# gives a1b2. Without any, the name stays as it
  // is, with the warning. The lowest int ends in 48, and its magnitude does not fit an int, so
  // plain negation would not do.
  const struct {
    const char* pcTemplate;
    int nSeq;
    const char* pcName;
    bool bWarn;
  } aCases[] = {
      {"/d/img_???.osc", 7, "/d/img_007.osc", false},
      {"/d/img_???.osc", 1234, "/d/img_234.osc", true},
      {"/d/img_???.osc", -5, "/d/img_-05.osc", false},
      {"/d/img_???.osc", -123, "/d/img_123.osc", true},  // no room for the sign
      {"/d/img_???.osc", 0, "/d/img_000.osc", false},
      {"a#b#", 12, "a1b2", false},
      {"plain.img", 3, "plain.img", true},
      {"x_??", -2147483647 - 1, "x_48", true},
  };
  for (const auto& c : aCases) {
    Cscan oScan(Cstring(c.pcTemplate), c.nSeq, 1);
    std::string sOut;
    Cstring sName = Captured(&sOut, [&] { return oScan.sGetImageName(); });
    EXPECT_STREQ(c.pcName, sName.string()) << c.pcTemplate << " " << c.nSeq;
    // The output is compared whole, so a name that fits must print nothing at all.
    EXPECT_EQ(c.bWarn ? std::string(kWarning) : std::string(), sOut) << c.nSeq;
  }
  // A number given names that image and leaves the current one alone.
  Cscan oScan(Cstring("f_###.img"), 5, 2);
  EXPECT_STREQ("f_042.img", oScan.sGetImageName(42).string());
  EXPECT_EQ(5, oScan.nGetSeqNum());
  Cstring sName;
  EXPECT_EQ(0, oScan.nGetImageName(&sName));
  EXPECT_STREQ("f_005.img", sName.string());
  oScan.vNextSeqNum();
  // The step is 2, so the number after 5 is 7; the call for image 42 has not moved it.
  EXPECT_STREQ("f_007.img", oScan.sGetImageName().string());
}

// A start and step from a header may be any int: the numbers of the next,
// the previous and the n-th image are formed in 64 bits and stop at the
// ends of the int range.
TEST_F(ScanTest, SequenceArithmeticStopsAtTheEndsOfTheIntRange) {
  const int kMax = 2147483647, kMin = -2147483647 - 1;
  // The next number would be kMax + 1 and stops at kMax. The n-th image is start + n * step,
  // counted from the start and not from the current number, so image 0 is still kMax - 1 after the
  // move.
  Cscan oUp(Cstring("x_??????????.img"), kMax - 1, 2);
  oUp.vNextSeqNum();
  EXPECT_EQ(kMax, oUp.nGetSeqNum());
  EXPECT_EQ(kMax, oUp.nSeqNumOfImage(3));
  EXPECT_EQ(kMax - 1, oUp.nSeqNumOfImage(0));
  // A negative n is accepted: twice kMin added to the start lies far below the range and stops at
  // kMin.
  EXPECT_EQ(kMin, oUp.nSeqNumOfImage(kMin));
  oUp.vSetImgNum(kMax);
  EXPECT_EQ(kMax, oUp.nGetSeqNum());
  // Start and step are opposite numbers here, so image 1 is exactly 0. One step back, by contrast,
  // leaves the range and stops at kMin.
  Cscan oDown(Cstring("x_??????????.img"), kMin + 1, kMax);
  oDown.vPrevSeqNum();
  EXPECT_EQ(kMin, oDown.nGetSeqNum());
  EXPECT_EQ(0, oDown.nSeqNumOfImage(1));
  EXPECT_EQ(kMin, oDown.nSeqNumOfImage(-1));
  oDown.vSetImgNum(-1);
  EXPECT_EQ(kMin, oDown.nGetSeqNum());
}

TEST_F(ScanTest, SequenceNumberFromAName) {
  Cscan oScan(Cstring("/data/img_???.osc"), 1, 1);
  // The directory is ignored, but the rest of the name must match the template in text and length;
  // otherwise the result is -99999. The first place may hold a letter worth ten or more, so a42 is
  // 10 * 100 + 42 = 1042, or a minus sign. A letter in a later place is refused. A name still
  // holding its question marks gives 0.
  const struct {
    const char* pcName;
    int nSeq;
  } aCases[] = {
      {"img_042.osc", 42},        {"/elsewhere/img_042.osc", 42}, {"img_a42.osc", 1042},
      {"img_-42.osc", -42},       {"xmg_042.osc", -99999},        {"img_042.osc2", -99999},
      {"img_0A2.osc", -99999},    {"img_???.osc", 0},             {"img_42.osc", -99999},
  };
  for (const auto& c : aCases)
    EXPECT_EQ(c.nSeq, oScan.nGetSeqNum(Cstring(c.pcName))) << c.pcName;
}

TEST_F(ScanTest, HeaderReadingAndRotationPerImage) {
  Cimage_header oH;
  oH.nReplaceValue("SCAN_TEMPLATE", "/d/s_???.img");
  // First number, step and number of images.
  oH.nReplaceValue("SCAN_SEQ_INFO", "1 1 180");
  // Start 0, end 180, increment 1 and exposure time 30, followed by the remaining six rotation
  // values.
  oH.nReplaceValue("SCAN_ROTATION", "0 180 1 30 1 0 0 100 0 0");
  oH.nReplaceValue("SCAN_WAVELENGTH", "1.5418");
  oH.nReplaceValue("SCAN_WAVELENGTH_OPTIONS", "2 1");
  oH.nReplaceValue("SCAN_MODE", "Still_Open");
  oH.nReplaceValue("SCAN_DETECTOR_OPTIONS", "bin2");
  // The list leads with its own length, so 2 announces the values 0.5 and 1.5.
  oH.nReplaceValue("SCAN_CRYS_RELZERO", "2 0.5 1.5");
  oH.nReplaceValue("SCAN_DET_RELZERO", "3 1 2");  // too few values: list stays empty
  Cscan oScan(oH, Cstring(""));
  ASSERT_TRUE(oScan.bIsAvailable());
  EXPECT_STREQ("/d/s_???.img", oScan.sGetTemplate().string());
  EXPECT_EQ(1, oScan.m_nFileStartSeqNum);
  EXPECT_EQ(1, oScan.nGetSeqNum());
  EXPECT_EQ(180, oScan.nGetSeqNumImages());
  EXPECT_FLOAT_EQ(1.5418f, oScan.fGetWavelength());
  int nOpt = 0, nOptimize = 0;
  oScan.vGetWavelengthOpts(&nOpt, &nOptimize);
  EXPECT_EQ(2, nOpt);
  EXPECT_EQ(1, nOptimize);
  EXPECT_EQ(eScanMode_StillOpen, oScan.eGetMode());
  EXPECT_STREQ("bin2", oScan.sGetDetectorOptions().string());
  // An ASSERT, since the two elements are read next.
  ASSERT_EQ(2, oScan.m_nNumCrysDatum);
  EXPECT_FLOAT_EQ(0.5f, oScan.m_pfCrysDatum[0]);
  EXPECT_FLOAT_EQ(1.5f, oScan.m_pfCrysDatum[1]);
  EXPECT_EQ(0, oScan.m_nNumDetDatum);

  // Image 10 lies nine increments after image 1: it starts at 0 + 9 * 1 = 9 and ends one increment
  // later.
  EXPECT_FLOAT_EQ(9.0f, oScan.fCalcGetRotStart(10));
  EXPECT_FLOAT_EQ(10.0f, oScan.fCalcGetRotEnd(10));
  // The rotation range gives the count: (180 - 0) / 1.
  EXPECT_EQ(180, oScan.nGetNumImages());
  // A rotation built for one image must carry the same angles as the scan computes for it.
  Crotation oRot(&oScan, 10);
  EXPECT_FLOAT_EQ(9.0f, oRot.fGetRotStart());
  EXPECT_FLOAT_EQ(10.0f, oRot.fGetRotEnd());
  oScan.vSetSeqInc(2);
  // With step 2, image 10 is (10 - 1) / 2 = 4 whole steps from the start; the remainder is
  // dropped.
  EXPECT_FLOAT_EQ(4.0f, oScan.fCalcGetRotStart(10));
  oScan.vSetSeqInc(0);
  // A step of 0 cannot be divided by, so the rotation start is returned.
  EXPECT_FLOAT_EQ(0.0f, oScan.fCalcGetRotStart(10));

  // Increment 0: the recorded number of images, 1 when that is negative.
  Crotation oStill;
  oScan.nSetRotation(oStill);
  EXPECT_EQ(180, oScan.nGetNumImages());
  oScan.vSetNumImgs(-3);
  EXPECT_EQ(1, oScan.nGetNumImages());
}

TEST_F(ScanTest, HeaderFallbacksAndFailures) {
  {  // FILENAME gives the template.
    Cimage_header oH;
    // The name takes the place of a missing SCAN_TEMPLATE.
    oH.nReplaceValue("FILENAME", "/data/x_001.img");
    oH.nReplaceValue("SCAN_SEQ_INFO", "1 1 10");
    Cscan oScan(oH, Cstring(""));
    EXPECT_TRUE(oScan.bIsAvailable());
    // Compared with the helper for three digits and then with the literal text, so a change in the
    // helper shows up as well.
    EXPECT_STREQ(sBuildScanTemplate(Cstring("/data/x_001.img"), 3).string(),
                 oScan.sGetTemplate().string());
    EXPECT_STREQ("/data/x_???.img", oScan.sGetTemplate().string());
  }
  {  // Mode texts are case-sensitive; missing sequence information.
    Cimage_header oH;
    oH.nReplaceValue("D_SCAN_TEMPLATE", "t_???");
    // Differs from the accepted Still_Open in case alone and must read as unknown. The mode does
    // not decide availability; the absent sequence information does.
    oH.nReplaceValue("D_SCAN_MODE", "still_open");
    std::string sOut;
    // The scan is made on the heap so that it outlives the capture; the unique_ptr takes
    // ownership.
    std::unique_ptr<Cscan> po(Captured(&sOut, [&] { return new Cscan(oH, Cstring("D_")); }));
    EXPECT_FALSE(po->bIsAvailable());
    EXPECT_EQ(eScanMode_Unknown, po->eGetMode());
    EXPECT_NE(std::string::npos, sOut.find("Cscan WARNING: no D_SCAN_SEQ_INFO keyword!\n"));
  }
  {  // Neither template nor file name.
    Cimage_header oH;
    // Sequence information is present, so the missing name is the reason the scan is unavailable.
    oH.nReplaceValue("SCAN_SEQ_INFO", "1 1 10");
    std::string sOut;
    std::unique_ptr<Cscan> po(Captured(&sOut, [&] { return new Cscan(oH, Cstring("")); }));
    EXPECT_FALSE(po->bIsAvailable());
    // Both warnings are searched as one text, which fixes their order: the template is tried
    // before the file name.
    EXPECT_NE(std::string::npos, sOut.find("Cscan WARNING: no SCAN_TEMPLATE keyword!\n"
                                           "Cscan WARNING: no FILENAME keyword!\n"));
  }
  {  // A database key: unknown, with its default rotation.
    Cimage_header oH;
    oH.nReplaceValue("SCAN_TEMPLATE", "t_???");
    oH.nReplaceValue("SCAN_SEQ_INFO", "1 1 10");
    // Template and sequence information are good, so the key alone makes the scan unavailable.
    oH.nReplaceValue("SCAN_KEY", "k");
    std::string sOut;
    std::unique_ptr<Cscan> po(Captured(&sOut, [&] { return new Cscan(oH, Cstring("")); }));
    EXPECT_FALSE(po->bIsAvailable());
    // Even a refused scan owns a rotation object, so callers may follow the pointer, though that
    // rotation is unavailable.
    ASSERT_NE(nullptr, po->m_poRotation);
    EXPECT_FALSE(po->m_poRotation->bIsAvailable());
    // The whole output is compared: once a key is found, no other message may follow.
    EXPECT_EQ("Cscan ERROR: cannot use database key yet!\n", sOut);
  }
  {  // A header that is not available.
    Cimage_header oH;
    // Puts the header itself into the unknown state, which the constructor must refuse before it
    // looks at any keyword.
    oH.vSetState(eImage_header_unknown_state);
    std::string sOut;
    std::unique_ptr<Cscan> po(Captured(&sOut, [&] { return new Cscan(oH, Cstring("")); }));
    EXPECT_FALSE(po->bIsAvailable());
    EXPECT_EQ("Cscan ERROR: image header is not valid.  Cannot construct scan!\n", sOut);
  }
}

// Arrays that are short or hold an element that is not a number are failed
// reads: mandatory ones leave the scan unavailable, optional ones keep their
// defaults whole.
TEST_F(ScanTest, BadArraysAreFailedReads) {
  // The two flags are independent: a bad rotation leaves the scan available, and bad sequence
  // information leaves the rotation available.
  const struct {
    const char* pcKey;
    const char* pcValue;
    bool bAvailable;
    bool bRotation;
  } aCases[] = {
      {"SCAN_SEQ_INFO", "1 1 many", false, true},
      {"SCAN_SEQ_INFO", "1 1", false, true},
      {"SCAN_CRYS_RELZERO", "2 0.5 x", true, true},
      {"SCAN_CRYS_RELZERO", "two 0.5 1", true, true},
      {"SCAN_WAVELENGTH_OPTIONS", "1 x", true, true},
      {"SCAN_ROTATION", "10 100 0.5 20 1 2 3 50 4 abc", true, false},
      {"SCAN_ROTATION", "10 100 0.5", true, false},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(std::string(c.pcKey) + " = " + c.pcValue);
    Cimage_header oH;
    oH.nReplaceValue("SCAN_TEMPLATE", "t_???");
    oH.nReplaceValue("SCAN_SEQ_INFO", "1 1 10");
    oH.nReplaceValue("SCAN_ROTATION", "0 1 1 10 0 0 0 0 0 0");
    // The three base values are good; the row's own key is set last and replaces one of them or
    // adds an optional array.
    oH.nReplaceValue(c.pcKey, c.pcValue);
    std::string sOut;
    std::unique_ptr<Cscan> po(Captured(&sOut, [&] { return new Cscan(oH, Cstring("")); }));
    EXPECT_EQ(c.bAvailable, po->bIsAvailable());
    ASSERT_NE(nullptr, po->m_poRotation);
    EXPECT_EQ(c.bRotation, po->m_poRotation->bIsAvailable());
    // The defaults must hold on every row. For "2 0.5 x" this shows that the good first value is
    // not kept either: the length is 0 and no array is left behind.
    EXPECT_EQ(0, po->m_nNumCrysDatum);
    EXPECT_EQ(nullptr, po->m_pfCrysDatum);
    EXPECT_EQ(0, po->m_nWavelengthOption);
    EXPECT_EQ(0, po->m_nWavelengthOptimize);
    if (!c.bAvailable) {
      // An unreadable array is reported in the same words as a missing keyword.
      EXPECT_NE(std::string::npos, sOut.find("Cscan WARNING: no SCAN_SEQ_INFO keyword!\n"));
    }
  }
}

// Writing into or deleting from no header is refused, as for the other
// geometry objects.
TEST_F(ScanTest, NoHeaderToWriteInto) {
  Cscan oScan(Cstring("/d/s_???.img"), 1, 1);
  // A null header gives -1. The deletion below has no result to check; it passes by returning.
  EXPECT_EQ(-1, oScan.nUpdateHeader(nullptr, Cstring("")));
  oScan.vDeleteFromHeader(nullptr, Cstring("D_"));
}

TEST_F(ScanTest, WritingReadingBackAndDeleting) {
  Cscan oScan(Cstring("/d/s_???.img"), 3, 2);
  oScan.vSetNumImgs(90);
  oScan.vSetWavelength(0.71073f);
  oScan.vSetWavelengthOpts(1, 0);
  oScan.vSetMode(eScanMode_ScanClosed);
  float afCrys[2] = {0.5f, 1.5f};
  // The result is the number of lists left empty, here one, since there are no detector values.
  EXPECT_EQ(1, oScan.nSetDatum(2, afCrys, 0, nullptr));
  float afRot[10] = {10, 100, 0.5f, 20, 1, 2, 3, 50, 4, 5};
  oScan.nSetRotation(Crotation(afRot));

  Cimage_header oH;
  // Two keywords the scan does not write itself. They are planted so that the update can be seen
  // to remove them.
  oH.nReplaceValue("D_SCAN_DEZINGER_IMAGE", "x");
  oH.nReplaceValue("D_SCAN_DET_BINMODE", "y");
  EXPECT_EQ(0, oScan.nUpdateHeader(&oH, Cstring("D_")));
  Cstring s;
  // Returns a marker for an absent keyword, so present and absent keys can be checked with the
  // same comparison.
  auto value = [&](const char* pc) {
    return oH.nGetValue(Cstring(pc), &s) == 0 ? std::string(s.string()) : std::string("<none>");
  };
  EXPECT_EQ("/d/s_???.img", value("D_SCAN_TEMPLATE"));
  // Start, step and number of images.
  EXPECT_EQ("3 2 90", value("D_SCAN_SEQ_INFO"));
  EXPECT_EQ("0.710730", value("D_SCAN_WAVELENGTH"));
  EXPECT_EQ("1 0", value("D_SCAN_WAVELENGTH_OPTIONS"));
  // The length goes first and is written as a real number like the values. The comparison includes
  // the spacing, so a change of number format fails here.
  EXPECT_EQ(" 2.000 0.500  1.500", value("D_SCAN_CRYS_RELZERO"));
  // An empty list is still written, as its length of zero.
  EXPECT_EQ("0.000", value("D_SCAN_DET_RELZERO"));
  EXPECT_EQ("Scan_Closed", value("D_SCAN_MODE"));
  // No detector options were set, and None stands in for them.
  EXPECT_EQ("None", value("D_SCAN_DETECTOR_OPTIONS"));
  EXPECT_EQ("<none>", value("D_SCAN_DEZINGER_IMAGE"));
  EXPECT_EQ("<none>", value("D_SCAN_DET_BINMODE"));
  EXPECT_NE("<none>", value("D_SCAN_ROTATION"));

  // Reads the keywords just written under the same prefix, to show that writer and reader agree on
  // order and format.
  Cscan oBack(oH, Cstring("D_"));
  ASSERT_TRUE(oBack.bIsAvailable());
  EXPECT_EQ(3, oBack.m_nFileStartSeqNum);
  EXPECT_EQ(2, oBack.nGetSeqInc());
  EXPECT_EQ(eScanMode_ScanClosed, oBack.eGetMode());
  ASSERT_EQ(2, oBack.m_nNumCrysDatum);
  EXPECT_FLOAT_EQ(1.5f, oBack.m_pfCrysDatum[1]);
  EXPECT_FLOAT_EQ(10.0f, oBack.m_poRotation->fGetRotStart());
  EXPECT_FLOAT_EQ(0.5f, oBack.m_poRotation->fGetIncrement());

  // A mode outside the table is written as unknown.
  oScan.vSetMode(static_cast<eScan_modes>(7));
  oScan.nUpdateHeader(&oH, Cstring("D_"));
  EXPECT_EQ("Scan_Unknown", value("D_SCAN_MODE"));

  // Added just before deletion, because the scan does not write this keyword.
  oH.nReplaceValue("D_SCAN_KEY", "k");
  oScan.vDeleteFromHeader(&oH, Cstring("D_"));
  for (const char* pc : {"D_SCAN_TEMPLATE", "D_SCAN_SEQ_INFO", "D_SCAN_WAVELENGTH",
                         "D_SCAN_CRYS_RELZERO", "D_SCAN_DET_RELZERO", "D_SCAN_MODE",
                         "D_SCAN_DETECTOR_OPTIONS", "D_SCAN_ROTATION"})
    EXPECT_EQ("<none>", value(pc)) << pc;
  // Deletion leaves two keywords in place, the wavelength options and the key. Code that reuses a
  // header must expect them to remain.
  EXPECT_EQ("1 0", value("D_SCAN_WAVELENGTH_OPTIONS"));
  EXPECT_EQ("k", value("D_SCAN_KEY"));
}

TEST_F(ScanTest, DatumLists) {
  Cscan oScan;
  float afC[3] = {1, 2, 3}, afD[2] = {4, 5};
  // A length of 0 leaves its list empty even when an array is passed; both are empty here, so the
  // result is 2.
  EXPECT_EQ(2, oScan.nSetDatum(0, afC, 0, afD));
  EXPECT_EQ(0, oScan.nSetDatum(3, afC, 2, afD));
  float afOutC[3] = {0}, afOutD[3] = {0};
  // On entry the counts give the room in the arrays, on return the number of values copied.
  int nC = 1, nD = 1;
  // A result of 1 stands for too little room for the crystal list and 2 for the detector list; 3
  // is both. What fits is still copied.
  EXPECT_EQ(3, oScan.nGetDatum(&nC, afOutC, &nD, afOutD));
  EXPECT_EQ(1, nC);
  EXPECT_EQ(1, nD);
  EXPECT_EQ(1.0f, afOutC[0]);
  EXPECT_EQ(4.0f, afOutD[0]);
  nC = 3;
  nD = 1;
  // Three places are enough for the crystal list, so just the detector part, 2, remains.
  EXPECT_EQ(2, oScan.nGetDatum(&nC, afOutC, &nD, afOutD));
  EXPECT_EQ(3, nC);
  EXPECT_EQ(3.0f, afOutC[2]);
  nC = 3;
  nD = 3;
  EXPECT_EQ(0, oScan.nGetDatum(&nC, afOutC, &nD, afOutD));
  // Room for three but two values stored: the count comes back as 2.
  EXPECT_EQ(2, nD);
  // A shorter list reuses the array.
  float afOne[1] = {9};
  EXPECT_EQ(1, oScan.nSetDatum(1, afOne, 0, nullptr));
  // The length must drop to 1 with the array, or the old second and third values would still count
  // as part of the list.
  EXPECT_EQ(1, oScan.m_nNumCrysDatum);
  EXPECT_EQ(9.0f, oScan.m_pfCrysDatum[0]);
}

TEST_F(ScanTest, ReadingImagesAndListing) {
  TempDir oDir;
  Cimage oOut(2, 2, eImage_uI2, Cstring("mem"));
  oOut.m_The_Data.pui[0] = 17;
  ASSERT_EQ(0, oOut.nWrite(Cstring(oDir.file("r_004.img").c_str())));
  // The scan starts at 4, so its first name is r_004.img, the file just written.
  Cscan oScan(Cstring((oDir.path() + "/r_???.img").c_str()), 4, 1);
  Cimage oIn;
  EXPECT_EQ(0, oScan.nGetImage(&oIn));
  EXPECT_EQ(17, oIn.m_The_Data.pui[0]);
  // A null image is refused with -1 before anything is read.
  EXPECT_EQ(-1, oScan.nGetImage(nullptr));
  // Moves to image 5, which has no file. The read must fail, but the exact code is left open.
  oScan.vNextSeqNum();
  std::string sOut;
  EXPECT_NE(0, Captured(&sOut, [&] { return oScan.nGetImage(&oIn); }));

  EXPECT_EQ(0, Captured(&sOut, [&] { return oScan.nList(); }));
  EXPECT_EQ(0u, sOut.find("Scan key:  unknown\n"));
  EXPECT_NE(std::string::npos, sOut.find("\nRotation list:\n"));
  // The listing gives the start of the scan, 4, although the current number is already 5.
  EXPECT_NE(std::string::npos,
            sOut.find("Template: " + oDir.path() + "/r_???.img\n   Start: 4\n    Step: 1\n"));
}

// Follows the reference count of one pooled mask image while a scan takes, replaces and releases
// its copy of a correction. A missed release would keep the image in use, and one too many would
// free it under its other holder.
TEST_F(ScanTest, OwnCorrectionCopyKeepsPoolCountsBalanced) {
  TempDir oDir;
  Cimage oMask(2, 2, eImage_uI2, Cstring("mem"));
  for (int i = 0; i < 4; i++) oMask.m_The_Data.pui[i] = 1;
  std::string sMask = oDir.file("mask.img");
  ASSERT_EQ(0, oMask.nWrite(Cstring(sMask.c_str())));
  std::string sOut;
  {
    std::unique_ptr<Cnonunf> poNonunf(
        Captured(&sOut, [&] { return new Cnonunf(Cstring(sMask.c_str())); }));
    // An ASSERT, because the image pointer is used next.
    ASSERT_EQ(eNonunf_simple_mask_state, poNonunf->m_eThe_State);
    // Borrowed, not owned: valid while poNonunf holds its reference.
    Cimage* poPooled = poNonunf->m_poNonunfImage;
    EXPECT_EQ(1, poPooled->m_nRef);
    {
      Cscan oScan;
      EXPECT_EQ(0, oScan.nSetNonunf(*poNonunf));
      EXPECT_TRUE(oScan.m_bNewNonunf);
      // The copy shares the pooled image instead of loading another, so the count rises from 1 to
      // 2.
      EXPECT_EQ(poPooled, oScan.m_poNonunf->m_poNonunfImage);
      EXPECT_EQ(2, poPooled->m_nRef);
      EXPECT_EQ(0, oScan.nSetNonunf(*poNonunf));  // replaces the first copy
      // Still 2: the new copy adds a reference and the replaced one gives its own back.
      EXPECT_EQ(2, poPooled->m_nRef);
    }
    // The scan has gone out of scope and has returned its reference; the original correction holds
    // the last one.
    EXPECT_EQ(1, poPooled->m_nRef);
  }
  Cscan oScan;
  Cnonunf oUnknown;
  // A correction in its initial state is reported with 1 and a message, yet the scan still has a
  // correction object afterwards, so the pointer can be followed.
  EXPECT_EQ(1, Captured(&sOut, [&] { return oScan.nSetNonunf(oUnknown); }));
  EXPECT_EQ("Cscan::nSetNonunf error!\n", sOut);
  EXPECT_NE(nullptr, oScan.m_poNonunf);
  // Called after the inner block has destroyed the correction, so the test no longer holds the
  // mask when the pool is cleared out. The pool is one shared instance and outlives the test.
  CImagePool::poGetInstance()->vCollectGarbage();
}

}  // namespace
