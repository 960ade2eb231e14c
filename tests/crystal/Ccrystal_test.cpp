// Tests of the crystal: header keywords, twin laws, residual records and
// the cell geometry.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "Ccrystal.h"
#include "Cimage_header.h"
#include "Crefln.h"
#include "pomrixvec.h"
#include "test_support.h"

namespace {

// Turns a failed lookup into the text "<absent>", so one string comparison can check either the
// exact stored text of a keyword or that the keyword is missing.
std::string sValue(Cimage_header& oHeader, const char* pcKeyword) {
  Cstring s;
  if (oHeader.nGetValue(Cstring(pcKeyword), &s) != 0) return "<absent>";
  return s.string();
}

// Puts in the four keywords the tests below treat as the smallest readable crystal. The prefix
// picks the component: "CRYSTAL_" is component 1 and "CRYSTAL_2_" is component 2. Existing values
// are replaced, so calling it again resets these four and leaves other keywords alone.
void vAddBasic(Cimage_header& oHeader, const char* pcPrefix = "CRYSTAL_") {
  std::string s(pcPrefix);
  oHeader.nReplaceValue(Cstring((s + "UNIT_CELL").c_str()), "10 20 30 90 90 90");
  oHeader.nReplaceValue(Cstring((s + "ORIENT_ANGLES").c_str()), "1 2 3");
  oHeader.nReplaceValue(Cstring((s + "MOSAICITY").c_str()), "0.0");
  oHeader.nReplaceValue(Cstring((s + "SPACEGROUP").c_str()), "19");
}

TEST(Ccrystal, DefaultsAndKeywordNames) {
  Ccrystal o;
  EXPECT_EQ(eCrystal_unknown_state, o.m_eThe_State);
  EXPECT_DOUBLE_EQ(0.3, o.fGetMosaicity());
  EXPECT_STREQ("unknown", o.m_sDescription.string());
  EXPECT_EQ(1, o.m_nTwin);
  ASSERT_NE(nullptr, o.m_poSpacegroup);
  EXPECT_EQ(-1, o.m_poSpacegroup->nGet());
  EXPECT_DOUBLE_EQ(1.0, o.m_fOrientVectors[1][1]);
  EXPECT_STREQ("CRYSTAL_", Ccrystal::ms_sCrystalPrefix.string());

  struct Row {
    int nTwin;
    const char* pcCell;
    const char* pcRecip;
  } a[] = {{1, "CRYSTAL_UNIT_CELL", "CRYSTAL_RECIP_SHIFT"},
           {2, "CRYSTAL_2_UNIT_CELL", "CRYSTAL_2_RECIP_SHIFT"},
           {0, "CRYSTAL_0_UNIT_CELL", "CRYSTAL_0_RECIP_SHIFT"}};
  // The keyword names are static members that nLoadKeywords rewrites, so loading a component
  // through one crystal changes the names seen through every other. Component 1 is the special
  // case without a number in its names; 0 and 2 both carry theirs.
  for (const Row& r : a) {
    o.nLoadKeywords(r.nTwin);
    EXPECT_STREQ(r.pcCell, Ccrystal::ms_sCrystalXUnitCell.string());
    EXPECT_STREQ(r.pcRecip, Ccrystal::ms_sCrystalXRecipShift.string());
  }
  // The static names outlive this test, so they are put back to component 1 before it ends.
  o.nLoadKeywords(1);
}

TEST(Ccrystal, ReadsComponentFromHeader) {
  pomrix_test::ScopedEnv oEnv1("CRYSTAL_UNIT_CELL", nullptr);
  pomrix_test::ScopedEnv oEnv2("CRYSTAL_MOSAICITY", nullptr);
  Cimage_header oHeader;
  vAddBasic(oHeader);
  Ccrystal o(oHeader, 1);
  EXPECT_EQ(eCrystal_notrefined_state, o.m_eThe_State);
  // vAddBasic stores a mosaicity of 0.0, yet the crystal reports its default 0.3: a zero in the
  // header does not replace the default.
  EXPECT_DOUBLE_EQ(0.3, o.fGetMosaicity());
  EXPECT_STREQ("P212121", o.m_poSpacegroup->sGetName().string());
  // With three right angles the volume is just the product of the edges, 10 * 20 * 30 = 6000.
  EXPECT_NEAR(6000.0, o.m_fVolume, 1e-9);
  EXPECT_DOUBLE_EQ(2.0, o.m_fOrientAngles[1]);
  EXPECT_EQ(1, o.m_nTwins);

  // Mosaicity is a required keyword even though its value may be zero. The constructor can only
  // show the failure through the unknown state, while nInitValues called directly also returns 1.
  oHeader.nDelete(Cstring("CRYSTAL_MOSAICITY"));
  Ccrystal oBad(oHeader, 1);
  EXPECT_EQ(eCrystal_unknown_state, oBad.m_eThe_State);
  EXPECT_EQ(1, oBad.nInitValues(oHeader, 1));

  Cimage_header oThree;
  vAddBasic(oThree);
  // One to three numbers are accepted under this keyword. With three, each keeps its own place in
  // the array.
  oThree.nReplaceValue(Cstring("CRYSTAL_MOSAICITY"), "0.4 0.01 0.02");
  Ccrystal o3(oThree);
  double a3d[3];
  o3.vGetMosaicity(a3d);
  EXPECT_DOUBLE_EQ(0.4, a3d[0]);
  EXPECT_DOUBLE_EQ(0.01, a3d[1]);
  EXPECT_DOUBLE_EQ(0.02, a3d[2]);

  Cimage_header oKeyed;
  vAddBasic(oKeyed);
  // All four basic keywords are present here, so the unknown state comes from the additional key
  // alone.
  oKeyed.nReplaceValue(Cstring("CRYSTAL_KEY"), "abc");
  Ccrystal oK(oKeyed);
  EXPECT_EQ(eCrystal_unknown_state, oK.m_eThe_State);

  Cimage_header oInvalid;
  oInvalid.vSetState(eImage_header_unknown_state);
  Ccrystal oI(oInvalid);
  EXPECT_EQ(eCrystal_unknown_state, oI.m_eThe_State);
}

TEST(Ccrystal, TwinLawCountsAndComponents) {
  Cimage_header oHeader;
  vAddBasic(oHeader);
  // A count of zero is a legal value, so the crystal is still read in full.
  oHeader.nReplaceValue(Cstring("CRYSTAL_NUM_TWIN_LAWS"), "0");
  Ccrystal o0(oHeader);
  EXPECT_EQ(eCrystal_notrefined_state, o0.m_eThe_State);
  EXPECT_EQ(0, o0.m_nTwinLaws);

  oHeader.nReplaceValue(Cstring("CRYSTAL_NUM_TWIN_LAWS"), "2");
  // Two laws need (2 + 1) * 3 = 9 numbers, because row 0 of the shifts comes ahead of the rows of
  // laws 1 and 2. Element [2][2] is therefore the ninth number, at 2 * 3 + 2 = 8 counted from
  // zero.
  oHeader.nReplaceValue(Cstring("CRYSTAL_RECIP_SHIFT"), "1 2 3 4 5 6 7 8 9");
  Ccrystal o2(oHeader);
  EXPECT_EQ(2, o2.m_nTwinLaws);
  EXPECT_DOUBLE_EQ(9.0, o2.m_aa3fRecipShift[2][2]);
  EXPECT_EQ(2, o2.m_nMaxTwinLaws);

  // Counts beyond the three laws the object holds are clamped.
  oHeader.nReplaceValue(Cstring("CRYSTAL_NUM_TWIN_LAWS"), "7");
  Ccrystal o7(oHeader);
  EXPECT_EQ(3, o7.m_nTwinLaws);

  oHeader.nReplaceValue(Cstring("CRYSTAL_NUM_TWIN_LAWS"), "1");
  oHeader.nReplaceValue(Cstring("CRYSTAL_TWINLAWS"), "0 0 180");
  oHeader.nReplaceValue(Cstring("CRYSTAL_TWINFRACTION"), "0.25");
  Ccrystal o1(oHeader);
  EXPECT_EQ(1, o1.m_nTwinLaws);
  // Laws are numbered from 1 but their angles and fractions are stored from index 0, so law 1 sits
  // in row 0. The shifts differ: law 1 has row 1 there.
  EXPECT_DOUBLE_EQ(180.0, o1.m_aa3fTwinLaw[0][2]);
  EXPECT_DOUBLE_EQ(0.25, o1.m_afTwinFraction[0]);

  vAddBasic(oHeader, "CRYSTAL_2_");
  // The cell is made different from that of component 1, so reading the wrong component would give
  // 10 instead of 11.
  oHeader.nReplaceValue(Cstring("CRYSTAL_2_UNIT_CELL"), "11 12 13 90 90 90");
  Ccrystal oC2(oHeader, 2);
  EXPECT_EQ(eCrystal_notrefined_state, oC2.m_eThe_State);
  EXPECT_DOUBLE_EQ(11.0, oC2.m_fCell[0]);
  EXPECT_EQ(2, oC2.m_nTwins);
  // Component 3 has no keywords yet. The same read is repeated after the update below and must
  // then succeed.
  Ccrystal oC3(oHeader, 3);
  EXPECT_EQ(eCrystal_unknown_state, oC3.m_eThe_State);

  // Writing component 0 appends component 3.
  Ccrystal oNew(oC2);
  oNew.m_nTwin = 0;
  // Components 1 and 2 are taken, so the next number is 3. The object's own m_nTwin changes from 0
  // to that number as part of the update.
  EXPECT_EQ(0, oNew.nUpdateHeader(&oHeader));
  EXPECT_EQ(3, oNew.m_nTwin);
  EXPECT_EQ(" 11.0000  12.0000  13.0000  90.0000  90.0000  90.0000", sValue(oHeader, "CRYSTAL_3_UNIT_CELL"));
  Ccrystal oC3b(oHeader, 3);
  EXPECT_EQ(eCrystal_notrefined_state, oC3b.m_eThe_State);
}

TEST(Ccrystal, HeaderRoundTrip) {
  Ccrystal o;
  o.vSetCell(10.5, 20.25, 30.0, 90.0, 101.5, 90.0);
  o.vSetOrientAngles(-12.5, 0.5, 3.0);
  o.vSetMosaicity(0.45, 0.002, 0.1);
  // The space group is a raw pointer replaced by hand, so the old object is deleted first or it
  // would leak. The new one is left with the crystal, and the test does not delete it.
  delete o.m_poSpacegroup;
  o.m_poSpacegroup = new Cspacegroup(4);
  o.m_sDescription = "my crystal";
  double a3dLaw[3] = {0.0, 0.0, 180.0};
  // The last argument tells the form of the law: false for three angles, true for a matrix of nine
  // numbers.
  o.vSetTwinLaw(1, a3dLaw, false);
  o.m_afTwinFraction[0] = 0.3;
  double a3dShift[3] = {0.0, 0.01, -0.02};
  o.vSetRecipShift(1, a3dShift);
  Cimage_header oHeader;
  EXPECT_EQ(0, o.nUpdateHeader(&oHeader));
  EXPECT_EQ(" 10.5000  20.2500  30.0000  90.0000  101.5000  90.0000", sValue(oHeader, "CRYSTAL_UNIT_CELL"));
  // In these texts a number of magnitude 1 or more brings a leading blank of its own besides the
  // separator. That is why 0.5000 follows one blank and 3.0000 follows two. The expected strings
  // must keep this spacing.
  EXPECT_EQ(" -12.5000 0.5000  3.0000", sValue(oHeader, "CRYSTAL_ORIENT_ANGLES"));
  EXPECT_EQ("0.4500 0.0020 0.1000", sValue(oHeader, "CRYSTAL_MOSAICITY"));
  EXPECT_EQ("4", sValue(oHeader, "CRYSTAL_SPACEGROUP"));
  EXPECT_EQ("my crystal", sValue(oHeader, "CRYSTAL_DESCRIPTION"));
  EXPECT_EQ("1", sValue(oHeader, "CRYSTAL_NUM_TWIN_LAWS"));
  EXPECT_EQ("0.0000 0.0000  180.0000", sValue(oHeader, "CRYSTAL_TWINLAWS"));
  EXPECT_EQ("0.3000", sValue(oHeader, "CRYSTAL_TWINFRACTION"));
  // One law gives (1 + 1) * 3 = 6 numbers. The first three are row 0, which was never set, and the
  // shift of law 1 follows.
  EXPECT_EQ("0.0000 0.0000 0.0000 0.0000 0.0100 -0.0200", sValue(oHeader, "CRYSTAL_RECIP_SHIFT"));
  // The orientation vectors were left at their defaults, and no keyword is written for them.
  EXPECT_EQ("<absent>", sValue(oHeader, "CRYSTAL_ORIENT_VECTORS"));

  Ccrystal oBack(oHeader);
  EXPECT_EQ(eCrystal_notrefined_state, oBack.m_eThe_State);
  // Exact comparison is possible because each cell value chosen above fits in the four decimals of
  // the text. A value such as 20.25003 would come back as 20.25.
  for (int i = 0; i < 6; i++) EXPECT_DOUBLE_EQ(o.m_fCell[i], oBack.m_fCell[i]);
  EXPECT_DOUBLE_EQ(-12.5, oBack.m_fOrientAngles[0]);
  // The second argument of vSetMosaicity ends up in this member, so the middle number of the
  // keyword has to come back here.
  EXPECT_DOUBLE_EQ(0.002, oBack.m_fEffictiveSpectralDispersion);
  EXPECT_STREQ("P21", oBack.m_poSpacegroup->sGetName().string());
  EXPECT_DOUBLE_EQ(-0.02, oBack.m_aa3fRecipShift[1][2]);

  // No twin laws: the count keyword goes, the laws stay.
  oBack.nClearTwinLaw(1);
  EXPECT_EQ(0, oBack.m_nTwinLaws);
  // The same header is used again, so the count written earlier has to be deleted and not merely
  // left out. A reader would otherwise still find one law.
  oBack.nUpdateHeader(&oHeader);
  EXPECT_EQ("<absent>", sValue(oHeader, "CRYSTAL_NUM_TWIN_LAWS"));
  EXPECT_EQ("0.0000 0.0000  180.0000", sValue(oHeader, "CRYSTAL_TWINLAWS"));

  float a6fCellSig[6] = {0.01f, 0.02f, 0.03f, 0.1f, 0.2f, 0.3f};
  float a3fRotSig[3] = {0.5f, 0.5f, 0.5f};
  float a3fMosSig[3] = {0.01f, 0.0f, 0.0f};
  // Six sigmas for one law, laid out like the shifts themselves: three for row 0, then three for
  // law 1.
  float a6fShiftSig[6] = {0, 0, 0, 0.001f, 0.001f, 0.001f};
  o.nUpdateHeaderSigmaValues(&oHeader, a6fCellSig, a3fRotSig, a3fMosSig, a6fShiftSig, a3fRotSig, a3fMosSig);
  // The cell sigmas are written with five decimals, the other sigmas with four.
  EXPECT_EQ("0.01000 0.02000 0.03000 0.10000 0.20000 0.30000", sValue(oHeader, "CRYSTAL_UNIT_CELL_SIGMA"));
  EXPECT_EQ("0.5000 0.5000 0.5000", sValue(oHeader, "CRYSTAL_ORIENT_ANGLES_SIGMA"));
  // One law has one fraction, so just the first number of the array passed in is written.
  EXPECT_EQ("0.0100", sValue(oHeader, "CRYSTAL_TWINFRACTION_SIGMA"));
  EXPECT_EQ("0.0000 0.0000 0.0000 0.0010 0.0010 0.0010", sValue(oHeader, "CRYSTAL_RECIP_SHIFT_SIGMA"));
}

TEST(Ccrystal, CopyCarriesKeywordsOnly) {
  Ccrystal o;
  o.vSetCell(50, 50, 50, 90, 90, 90);
  // Row 0 is changed to 0, 1 so that a copied vector can be told from a default one: the copy is
  // expected to have 1.0 at [0][0], where the source has 0.0.
  o.m_fOrientVectors[0][0] = 0.0;
  o.m_fOrientVectors[0][1] = 1.0;
  // The key is another member that the copy does not receive and starts with empty.
  o.m_sCrystal_key = "key";
  o.m_nTwin = 2;
  o.m_nTwins = 4;
  Ccrystal oCopy(o);
  // Making a copy must not disturb the component number of the source.
  EXPECT_EQ(2, o.m_nTwin);
  EXPECT_EQ(2, oCopy.m_nTwin);
  EXPECT_EQ(4, oCopy.m_nTwins);
  EXPECT_DOUBLE_EQ(50.0, oCopy.m_fCell[0]);
  EXPECT_DOUBLE_EQ(1.0, oCopy.m_fOrientVectors[0][0]);
  EXPECT_STREQ("", oCopy.m_sCrystal_key.string());
  Ccrystal oAssigned;
  oAssigned = o;
  EXPECT_DOUBLE_EQ(50.0, oAssigned.m_fCell[2]);
}

TEST(Ccrystal, ResidualRecords) {
  Cimage_header oHeader;
  Ccrystal o;
  // Each array has its own range of values, so the first number read back shows which record was
  // found.
  double a7d1[7] = {1, 2, 3, 4, 5, 6, 7};
  double a7d2[7] = {11, 12, 13, 14, 15, 16, 17};
  double a7d3[7] = {21, 22, 23, 24, 25, 26, 27};
  EXPECT_EQ(0, o.nGetSetResidValues(oHeader, 1, 0, a7d1, 1));
  EXPECT_EQ(0, o.nGetSetResidValues(oHeader, 2, 0, a7d2, 1));
  // A second record under the pair 1, 0 is accepted without replacing the first. The read further
  // down still returns 1, not 21, so the earliest match wins.
  EXPECT_EQ(0, o.nGetSetResidValues(oHeader, 1, 0, a7d3, 1));
  double a7dOut[7];
  EXPECT_EQ(0, o.nGetSetResidValues(oHeader, 2, 0, a7dOut, 0));
  EXPECT_DOUBLE_EQ(11.0, a7dOut[0]);
  EXPECT_DOUBLE_EQ(17.0, a7dOut[6]);
  EXPECT_EQ(0, o.nGetSetResidValues(oHeader, 1, 0, a7dOut, 0));
  EXPECT_DOUBLE_EQ(1.0, a7dOut[0]);
  // When no record matches, the call returns 1 and fills the output with -1 instead of leaving the
  // old numbers in it.
  EXPECT_EQ(1, o.nGetSetResidValues(oHeader, 3, 0, a7dOut, 0));
  EXPECT_DOUBLE_EQ(-1.0, a7dOut[3]);
  // The list holds at most 200 numbers: a record that does not fit is refused.
  for (int i = 3; i < 20; i++) EXPECT_EQ(0, o.nGetSetResidValues(oHeader, 5, i, a7d1, 1)) << i;
  // A record takes two indices, a count and seven values, 3 + 7 = 10 numbers. The three stored at
  // the top and the seventeen of the loop make 20 * 10 = 200, so the list is exactly full before
  // this call.
  EXPECT_EQ(1, o.nGetSetResidValues(oHeader, 5, 99, a7d1, 1));
  // A record announcing more values than the caller's array holds is refused.
  Cimage_header oLong;
  // The third number is the count: nine values are announced, while a7dOut has room for seven.
  oLong.nReplaceValue(Cstring("CRYSTAL_RESID_INFO"), "1 0 9 1 2 3 4 5 6 7 8 9");
  EXPECT_EQ(1, o.nGetSetResidValues(oLong, 1, 0, a7dOut, 0));
  // The last argument selects the action: 1 stores, 0 reads, and -1 removes the whole keyword with
  // the records of every component.
  EXPECT_EQ(0, o.nGetSetResidValues(oHeader, 0, 0, a7dOut, -1));
  EXPECT_EQ("<absent>", sValue(oHeader, "CRYSTAL_RESID_INFO"));
}

TEST(Ccrystal, CellKnownAnswers) {
  // The oblique rows follow from sin 120 = sqrt(3)/2. For the second, V = 10 * 20 * 30 * 0.8660 =
  // 5196.15, a* = 1 / (10 * 0.8660) = 0.11547 and c* = 1 / (30 * 0.8660) = 0.03849. The axis along
  // the unique direction stays at 1/20, and the oblique reciprocal angle is 180 - 120 = 60.
  struct Row {
    double a6dCell[6];
    double dVolume;
    double a6dRecip[6];
  } a[] = {
      {{10, 10, 10, 90, 90, 90}, 1000.0, {0.1, 0.1, 0.1, 90, 90, 90}},
      {{10, 20, 30, 90, 120, 90}, 6000.0 * std::sqrt(3.0) / 2.0,
       {0.2 / std::sqrt(3.0), 0.05, 1.0 / (15.0 * std::sqrt(3.0)), 90, 60, 90}},
      {{10, 10, 20, 90, 90, 120}, 2000.0 * std::sqrt(3.0) / 2.0,
       {0.2 / std::sqrt(3.0), 0.2 / std::sqrt(3.0), 0.05, 90, 90, 60}},
  };
  for (const Row& r : a) {
    Ccrystal o;
    o.vSetCell(r.a6dCell);
    EXPECT_NEAR(r.dVolume, o.m_fVolume, 1e-9);
    EXPECT_NEAR(1.0 / r.dVolume, o.m_fRecipVol, 1e-12);
    double a6d[6];
    o.vGetRecipCell(a6d);
    for (int i = 0; i < 6; i++) EXPECT_NEAR(r.a6dRecip[i], a6d[i], 1e-9) << i;
    // The reciprocal of the reciprocal is the real cell again.
    Ccrystal oR;
    // Setting the reciprocal cell must fill in the real cell, the volume and the stored reciprocal
    // cell, so all three are checked without another call in between.
    oR.vSetRecipCell(a6d);
    for (int i = 0; i < 6; i++) EXPECT_NEAR(r.a6dCell[i], oR.m_fCell[i], 1e-9) << i;
    EXPECT_NEAR(r.dVolume, oR.m_fVolume, 1e-6);
    for (int i = 0; i < 6; i++) EXPECT_NEAR(r.a6dRecip[i], oR.m_fRecipCell[i], 1e-12);
    float a6fReal[6], a6fRecip[6];
    for (int i = 0; i < 6; i++) a6fRecip[i] = static_cast<float>(a6d[i]);
    EXPECT_EQ(0, o.nCalcGetRealCell(a6fRecip, a6fReal));
    // The arrays are single precision here, so the tolerance is relative: 0.01 for an edge of 10
    // and 0.09 for an angle of 90.
    for (int i = 0; i < 6; i++) EXPECT_NEAR(r.a6dCell[i], a6fReal[i], 1e-3 * r.a6dCell[i]) << i;
  }
  Ccrystal oBad;
  // Three angles of 130 add up to 390, more than a full turn, so no such cell exists. Under the
  // root of the volume formula stands 1 - 3 cos^2 + 2 cos^3 = 1 - 1.240 - 0.531, which is
  // negative. The volume is then reported as 0 and not as a NaN.
  oBad.vSetCell(10, 10, 10, 130, 130, 130);
  EXPECT_DOUBLE_EQ(0.0, oBad.fCalcVolume());
  EXPECT_EQ(2, oBad.nCalcRecipCell());
  EXPECT_EQ(2, oBad.nCalcBMatrix(1.0));
  double a9d[9];
  // This method signals the impossible cell with -1, where the two above return 2, and it clears
  // the output matrix.
  EXPECT_EQ(-1, oBad.nCalcGetRealMatrix(a9d));
  EXPECT_DOUBLE_EQ(0.0, a9d[0]);
  float a6fBadRecip[6] = {0.1f, 0.1f, 0.1f, 130, 130, 130}, a6fOut[6];
  EXPECT_EQ(1, oBad.nCalcGetRealCell(a6fBadRecip, a6fOut));
}

TEST(Ccrystal, BMatrixResolutionAndRealMatrix) {
  Ccrystal o;
  o.vSetCell(10, 10, 10, 90, 90, 90);
  EXPECT_EQ(0, o.nCalcBMatrix(1.5));
  double a9dB[9];
  o.vGetBMatrix(a9dB);
  // B is scaled by the wavelength: 1.5 * a* = 1.5 * 0.1 = 0.15. Indices 0, 4 and 8 are the
  // diagonal.
  for (int i = 0; i < 9; i++) EXPECT_NEAR((i % 4 == 0) ? 0.15 : 0.0, a9dB[i], 1e-12) << i;

  // Expected spacings by hand: for 1 2 3 in the 10, 20, 30 cell, 1/d^2 = 0.01 + 0.01 + 0.01 =
  // 0.03. In the oblique cells d is the edge times the sine of the angle, 10 * sin 120 = 5 sqrt(3)
  // for 1 0 0 and 30 * sin 120 = 15 sqrt(3) for 0 0 1.
  struct Row {
    double a6dCell[6];
    int h, k, l;
    double d;
  } a[] = {{{10, 10, 10, 90, 90, 90}, 1, 0, 0, 10.0},
           {{10, 10, 10, 90, 90, 90}, 1, 1, 0, 10.0 / std::sqrt(2.0)},
           {{10, 20, 30, 90, 90, 90}, 1, 2, 3, 1.0 / std::sqrt(0.03)},
           {{10, 10, 20, 90, 90, 120}, 1, 0, 0, 5.0 * std::sqrt(3.0)},
           {{10, 10, 20, 90, 90, 120}, 0, 0, 2, 10.0},
           {{10, 20, 30, 90, 120, 90}, 0, 0, 1, 15.0 * std::sqrt(3.0)}};
  for (const Row& r : a) {
    Ccrystal oC;
    oC.vSetCell(r.a6dCell);
    oC.nCalcBMatrix(1.0);
    Crefln oRefln(nullptr, r.h, r.k, r.l);
    EXPECT_NEAR(r.d, oC.dCalcGetResolution(&oRefln), 1e-9) << r.h << r.k << r.l;
    // The rows of the real basis are the axes a, b, c: their lengths are
    // the cell edges and the determinant is the volume.
    double a9dReal[9];
    ASSERT_EQ(0, oC.nCalcGetRealMatrix(a9dReal));
    for (int i = 0; i < 3; i++) {
      // The matrix is stored column by column, so row i is made of the elements i, i + 3 and i +
      // 6.
      double a3dRow[3] = {a9dReal[i], a9dReal[i + 3], a9dReal[i + 6]};
      EXPECT_NEAR(r.a6dCell[i], fLenVec3D(a3dRow), 1e-9);
    }
    // With a null second argument fInvMat3D serves just for its return value, the determinant. Its
    // sign counts too: a left-handed basis would give minus the volume.
    EXPECT_NEAR(oC.m_fVolume, fInvMat3D(a9dReal, nullptr), 1e-8);
  }
  // For 0 0 0 the spacing would be 1/0, so 0.0 is returned in its place.
  Crefln oZero(nullptr, 0, 0, 0);
  EXPECT_DOUBLE_EQ(0.0, o.dCalcGetResolution(&oZero));
}

TEST(Ccrystal, OrientationMatrixRoundTrip) {
  Ccrystal o;
  o.vSetCell(10, 10, 10, 90, 90, 90);
  o.nCalcBMatrix(1.0);
  double a9dB[9];
  o.vGetBMatrix(a9dB);
  Ccrystal oSet;
  // B alone is an orientation matrix with no rotation, so the cell must come back together with
  // three zero angles.
  EXPECT_EQ(0, oSet.nSetOrientMatrix(a9dB, 1.0));
  for (int i = 0; i < 3; i++) {
    EXPECT_NEAR(10.0, oSet.m_fCell[i], 1e-9);
    EXPECT_NEAR(90.0, oSet.m_fCell[i + 3], 1e-9);
    EXPECT_NEAR(0.0, oSet.m_fOrientAngles[i], 1e-9);
  }

  Ccrystal oT;
  // All edges and angles differ, so a swap of two axes or two angles cannot go unnoticed.
  oT.vSetCell(12, 15, 19, 80, 95, 105);
  oT.vSetOrientAngles(10.0, -20.0, 30.0);
  EXPECT_EQ(0, oT.nCalcOrientMatrix(1.2));
  double a9dO[9];
  oT.vGetOrientMatrix(a9dO);
  Ccrystal oBack;
  // The wavelength has to be the one used to build the matrix, because it scales all elements.
  // Read with 1.0 instead of 1.2, the edge of 12 would come back as 12 / 1.2 = 10.
  EXPECT_EQ(0, oBack.nSetOrientMatrix(a9dO, 1.2));
  for (int i = 0; i < 6; i++) EXPECT_NEAR(oT.m_fCell[i], oBack.m_fCell[i], 1e-8) << i;
  EXPECT_NEAR(10.0, oBack.m_fOrientAngles[0], 1e-8);
  EXPECT_NEAR(-20.0, oBack.m_fOrientAngles[1], 1e-8);
  EXPECT_NEAR(30.0, oBack.m_fOrientAngles[2], 1e-8);

  // The first three elements are zero, so the determinant is 0 and there is no cell to recover.
  double a9dSingular[9] = {0, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(1, oBack.nSetOrientMatrix(a9dSingular, 1.0));
  double a9dMirror[9] = {-0.1, 0, 0, 0, 0.1, 0, 0, 0, 0.1};  // improper: not a rotation times B
  EXPECT_EQ(1, oBack.nSetOrientMatrix(a9dMirror, 1.0));
}

TEST(Ccrystal, TransformationBetweenOrientations) {
  Ccrystal o;
  o.vSetCell(10, 10, 10, 90, 90, 90);
  o.nCalcOrientMatrix(1.0);
  double a3a3dSame[3][3];
  o.vGetOrientMatrix(&a3a3dSame[0][0]);
  double a9dT[9];
  EXPECT_NEAR(0.0, o.fCalcTransForOrientMatrix(a3a3dSame, a9dT), 1e-12);
  // The axes a and b are exchanged. This matrix is symmetric, so it means the same whether it is
  // read by rows or by columns.
  double a3a3dPerm[3][3] = {{0, 0.1, 0}, {0.1, 0, 0}, {0, 0, 0.1}};
  EXPECT_NEAR(0.0, o.fCalcTransForOrientMatrix(a3a3dPerm, a9dT), 1e-12);
  // The exchange shows up in the transformation: element 1 is one and the first diagonal element
  // is zero.
  EXPECT_DOUBLE_EQ(1.0, a9dT[1]);
  EXPECT_DOUBLE_EQ(0.0, a9dT[0]);
  double a3a3dOdd[3][3] = {{0.07, 0, 0}, {0, 0.1, 0}, {0, 0, 0.1}};
  // A marker that no transformation would contain. It must survive, since the output is not
  // written when no match is found.
  a9dT[0] = 42.0;
  // The ratio 0.07 / 0.1 is not close to a whole number, and the flat value 10.0 is returned for
  // it in place of a deviation.
  EXPECT_DOUBLE_EQ(10.0, o.fCalcTransForOrientMatrix(a3a3dOdd, a9dT));
  EXPECT_DOUBLE_EQ(42.0, a9dT[0]);
  double a3a3dDouble[3][3] = {{0.2, 0, 0}, {0, 0.1, 0}, {0, 0, 0.1}};
  // A doubled axis is not rejected with 10.0 but rated 1.0. The output matrix may be null when
  // just the rating is wanted.
  EXPECT_NEAR(1.0, o.fCalcTransForOrientMatrix(a3a3dDouble, nullptr), 1e-12);
}

TEST(Ccrystal, LinearScale) {
  Ccrystal o;
  o.vSetCell(10, 20, 30, 90, 90, 90);
  double dScale = 0.0;
  EXPECT_TRUE(o.bLinearScaleToVolumeScale(2.0, dScale));
  // The edges are doubled, so the volume grows by 2^3 = 8, and the scale handed back is the
  // inverse, 1/8 = 0.125.
  EXPECT_NEAR(0.125, dScale, 1e-12);
  EXPECT_DOUBLE_EQ(40.0, o.m_fCell[1]);
  EXPECT_TRUE(o.bLinearScaleToVolumeScale(1.0, dScale));
  EXPECT_DOUBLE_EQ(1.0, dScale);
  // A negative factor is refused before anything changes: dScale stays at 1.0 and the first edge
  // at 10 * 2 = 20.
  EXPECT_FALSE(o.bLinearScaleToVolumeScale(-1.0, dScale));
  EXPECT_DOUBLE_EQ(1.0, dScale);
  EXPECT_DOUBLE_EQ(20.0, o.m_fCell[0]);
}

TEST(Ccrystal, CountUnique) {
  // In a cubic cell of 10, d = 10 / sqrt(h^2 + k^2 + l^2), so d above 5 leaves sums 1, 2 and 3
  // with 6 + 12 + 8 = 26 reflections; 2 0 0 lies right on the limit and is out. Group 1 merges
  // Friedel mates to 13 unless nAnom is set, group 2 always does. Group 221 leaves one per type,
  // 3. Group 195 splits 111 from its mate, giving 4.
  struct Row {
    int nSpacegroup;
    int nAnom;
    int nExpected;
  } a[] = {{1, 0, 13}, {1, 1, 26}, {2, 0, 13}, {2, 1, 13}, {221, 0, 3}, {221, 1, 3}, {195, 1, 4}};
  for (const Row& r : a) {
    Ccrystal o;
    o.vSetCell(10, 10, 10, 90, 90, 90);
    delete o.m_poSpacegroup;
    o.m_poSpacegroup = new Cspacegroup(r.nSpacegroup);
    double dLower = 5.0, dUpper = 100.0;  // given the wrong way round
    int nCount = -1;
    EXPECT_EQ(0, o.nCountUnique(1, &dLower, &dUpper, &nCount, r.nAnom));
    // The limits are exchanged in the caller's own variables: the lower resolution limit is the
    // larger spacing.
    EXPECT_DOUBLE_EQ(100.0, dLower);
    EXPECT_DOUBLE_EQ(5.0, dUpper);
    EXPECT_EQ(r.nExpected, nCount) << r.nSpacegroup << " anom " << r.nAnom;
  }
  // Two shells: d in (7.5, 100) holds only the three pairs of type 100
  // (d 10); the ten pairs of types 110 and 111 lie in (5, 7.5).
  Ccrystal o;
  o.vSetCell(10, 10, 10, 90, 90, 90);
  delete o.m_poSpacegroup;
  o.m_poSpacegroup = new Cspacegroup(1);
  double a2dLower[2] = {100.0, 7.5}, a2dUpper[2] = {7.5, 5.0};
  int a2nCount[2];
  o.nCountUnique(2, a2dLower, a2dUpper, a2nCount, 0);
  EXPECT_EQ(3, a2nCount[0]);
  EXPECT_EQ(10, a2nCount[1]);
}

TEST(Ccrystal, DerivativesByClass) {
  // The count is the number of free cell parameters of the crystal system: six for triclinic, four
  // for monoclinic, three for orthorhombic, two for tetragonal, trigonal and hexagonal, one for
  // cubic. The number 232 lies beyond the 230 standard groups and counts two.
  struct Row {
    int nSpacegroup;
    int nParams;
  } a[] = {{1, 6}, {4, 4}, {19, 3}, {75, 2}, {150, 2}, {180, 2}, {232, 2}, {200, 1}};
  for (const Row& r : a) {
    Ccrystal o;
    // This cell has three different edges and an angle of 100, which the higher groups do not
    // allow. The counts must therefore come from the space group and not from the cell values.
    o.vSetCell(10, 11, 12, 90, 100, 90);
    delete o.m_poSpacegroup;
    o.m_poSpacegroup = new Cspacegroup(r.nSpacegroup);
    int nParams = -5;
    float a6a6f[6][6];
    o.nGetDerivVecs(nParams, a6a6f);
    EXPECT_EQ(r.nParams, nParams) << r.nSpacegroup;
    double a7a3a3d[7][3][3];
    int nParamsB = -5;
    EXPECT_EQ(0, o.nCalcGetBDeriv(a7a3a3d, &nParamsB, 1.0));
    EXPECT_EQ(r.nParams, nParamsB) << r.nSpacegroup;
  }
  // Without a space group number, as in a new crystal where it is -1, the parameter count is not
  // written and keeps its starting value.
  Ccrystal oU;
  oU.vSetCell(10, 11, 12, 90, 100, 90);
  int nParams = -5;
  float a6a6f[6][6];
  oU.nGetDerivVecs(nParams, a6a6f);
  EXPECT_EQ(-5, nParams);
}

// The analytic derivatives of B against central differences in the
// reciprocal cell parameters.
TEST(Ccrystal, BDerivativesMatchFiniteDifferences) {
  Ccrystal o;
  o.vSetCell(12, 15, 19, 80, 95, 105);
  delete o.m_poSpacegroup;
  o.m_poSpacegroup = new Cspacegroup(1);
  const double dWave = 1.3;
  double a7a3a3d[7][3][3];
  int nParams = 0;
  ASSERT_EQ(0, o.nCalcGetBDeriv(a7a3a3d, &nParams, dWave));
  EXPECT_EQ(6, nParams);
  double a6dRecip[6];
  o.vGetRecipCell(a6dRecip);
  for (int p = 0; p < 6; p++) {
    // Edges and angles need different steps: the reciprocal edges are below 0.1, the angles are in
    // degrees and near 90.
    double dStep = (p < 3) ? 1e-6 : 1e-4;
    double a6dP[6], a6dM[6];
    for (int i = 0; i < 6; i++) a6dP[i] = a6dM[i] = a6dRecip[i];
    a6dP[p] += dStep;
    a6dM[p] -= dStep;
    // The shifted cells are built from reciprocal parameters because these are the variables of
    // the derivatives. Changing a real edge would move several of them at once.
    Ccrystal oP, oM;
    oP.vSetRecipCell(a6dP);
    oM.vSetRecipCell(a6dM);
    oP.nCalcBMatrix(dWave);
    oM.nCalcBMatrix(dWave);
    for (int i = 0; i < 9; i++) {
      double dNum = ((&oP.m_fBMatrix[0][0])[i] - (&oM.m_fBMatrix[0][0])[i]) / (2.0 * dStep);
      // Entry p + 1 belongs to parameter p, so entry 0 is not part of this comparison. Both
      // matrices are walked as nine numbers in the same storage order, so the element index needs
      // no conversion.
      EXPECT_NEAR(dNum, (&a7a3a3d[p + 1][0][0])[i], 1e-6) << "param " << p << " element " << i;
    }
  }
  float a7a3a3f[7][3][3];
  EXPECT_EQ(0, o.nCalcGetBDeriv(a7a3a3f, &nParams, 1.3f));
  EXPECT_NEAR(a7a3a3d[5][2][0], a7a3a3f[5][2][0], 1e-6);
}

TEST(Ccrystal, RealCellSigmas) {
  Ccrystal o;
  o.vSetCell(10, 20, 30, 90, 90, 90);
  float a6fRecip[6], a6fReal[6], a6fRealSig[6];
  o.vGetRecipCell(a6fRecip);
  float a6fSig[6] = {0.001f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  EXPECT_EQ(0, o.nCalcGetRealCell(a6fRecip, a6fReal, 1.0, a6fSig, a6fRealSig));
  // a = 1 / a*: sigma(a) = sigma(a*) / a*^2 = 0.1.
  EXPECT_NEAR(0.1, a6fRealSig[0], 1e-4);
  // With right angles b does not depend on a*, so none of the error may leak into it.
  EXPECT_NEAR(0.0, a6fRealSig[1], 1e-6);
  float a6fSigAng[6] = {0, 0, 0, 0.1f, 0.0f, 0.0f};
  EXPECT_EQ(0, o.nCalcGetRealCell(a6fRecip, a6fReal, 1.0, a6fSigAng, a6fRealSig));
  // When the other two angles are 90, alpha = 180 - alpha*, so the sigma of 0.1 passes through
  // unchanged.
  EXPECT_NEAR(0.1, a6fRealSig[3], 1e-4);
  EXPECT_NEAR(0.0, a6fRealSig[4], 1e-6);
}

TEST(Ccrystal, TwinLaws) {
  Ccrystal o;
  o.vSetCell(10, 10, 10, 90, 90, 90);
  o.nCalcOrientMatrix(1.0);
  double a3dIgnored[3] = {1, 2, 3};
  // Three laws is the limit, so number 4 is ignored and the count stays at zero.
  o.vSetTwinLaw(4, a3dIgnored, false);
  EXPECT_EQ(0, o.m_nTwinLaws);
  double a3dLaw[3] = {10.0, 20.0, 30.0};
  // Setting law 2 on an empty crystal raises the count straight to 2, so law 1 counts as present
  // before it is given a value.
  o.vSetTwinLaw(2, a3dLaw, false);
  EXPECT_EQ(2, o.m_nTwinLaws);
  double a9dMat[9];
  // Law 2 is fetched as a matrix and stored as law 1, which forces a conversion back into angles.
  // The original 10, 20, 30 must reappear in row 0.
  o.nGetTwinLaw(2, a9dMat, true);
  o.vSetTwinLaw(1, a9dMat, true);
  EXPECT_NEAR(10.0, o.m_aa3fTwinLaw[0][0], 1e-9);
  EXPECT_NEAR(30.0, o.m_aa3fTwinLaw[0][2], 1e-9);
  // Law 0 stands for the untwinned orientation and gives the identity matrix.
  o.nGetTwinLaw(0, a9dMat, true);
  EXPECT_DOUBLE_EQ(1.0, a9dMat[4]);
  double a3dAngles[3];
  // A number past the count gives zero angles and not leftover contents of the array.
  o.nGetTwinLaw(5, a3dAngles, false);
  EXPECT_DOUBLE_EQ(0.0, a3dAngles[1]);

  o.m_afTwinFraction[1] = 0.4;
  double a3dShift[3] = {0.1, 0.2, 0.3};
  o.vSetRecipShift(2, a3dShift);
  // Removing law 1 moves law 2 down together with its fraction and its shift. The three belong
  // together, so each is checked in its new place.
  o.nClearTwinLaw(1);
  EXPECT_EQ(1, o.m_nTwinLaws);
  EXPECT_DOUBLE_EQ(20.0, o.m_aa3fTwinLaw[0][1]);
  EXPECT_DOUBLE_EQ(0.4, o.m_afTwinFraction[0]);
  double a3dOut[3] = {9, 9, 9};
  o.nGetRecipShift(1, a3dOut);
  EXPECT_DOUBLE_EQ(0.3, a3dOut[2]);
  a3dOut[0] = 9;
  o.nGetRecipShift(2, a3dOut);  // beyond the count: untouched
  EXPECT_DOUBLE_EQ(9.0, a3dOut[0]);
  // There is just one law left, so clearing number 3 must change nothing.
  o.nClearTwinLaw(3);
  EXPECT_EQ(1, o.m_nTwinLaws);

  // A half-turn about c is the reciprocal direction 001.
  double a3dHalf[3] = {0.0, 0.0, 180.0};
  o.vSetTwinLaw(1, a3dHalf, false);
  double dRot = 0, dErr = 0;
  int a3nHKL[3];
  // The null argument is an output the caller does not want; angle, error and indices are still
  // filled in.
  EXPECT_EQ(0, o.nGetTwinLawRotAndVector(1, 2, &dRot, &dErr, nullptr, a3nHKL));
  EXPECT_NEAR(180.0, dRot, 1e-9);
  EXPECT_NEAR(0.0, dErr, 1e-9);
  EXPECT_EQ(0, a3nHKL[0]);
  EXPECT_EQ(0, a3nHKL[1]);
  EXPECT_EQ(1, a3nHKL[2]);
  // A turn about -a: the triple is negated and the angle becomes 360 - angle.
  double a3dAboutA[3] = {-60.0, 0.0, 0.0};
  o.vSetTwinLaw(1, a3dAboutA, false);
  o.nGetTwinLawRotAndVector(1, 2, &dRot, &dErr, nullptr, a3nHKL);
  EXPECT_EQ(1, a3nHKL[0]);
  // Here -60 about a equals 60 about -a. Turning the axis round to 1 0 0 makes it 360 - 60 = 300.
  EXPECT_NEAR(300.0, dRot, 1e-9);

  double a3a3a3d[3][3][3];
  EXPECT_EQ(0, o.nCalcTwinLawDeriv(1, a3a3a3d));
  EXPECT_EQ(0, o.nCalcGetRotDeriv(a3a3a3d));
}

}  // namespace
