// Tests of merging reflection lists by field name, resolution from the cell,
// re-indexing and the spot edits.

#include <gtest/gtest.h>

#include "Ccrystal.h"
#include "Cimage_header.h"
#include "Crefln.h"
#include "Creflnlist.h"

namespace {

// A list with nH, nK, nL, fIntensity, fSigmaI and the named float fields.
void vAddFloats(Creflnlist& o, std::initializer_list<const char*> lst) {
  for (const char* pc : lst) o.nExpandGetField(Cstring(pc), eReflnField_float_type);
}

// A field index below 0 leaves that field unset, so the defaults build a reflection with just
// indices, intensity and sigma. Callers look up or expand the position fields first and pass their
// indices here.
int nAdd(Creflnlist& o, int h, int k, int l, float fI, float fSig, int nPx0Field = -1, float fPx0 = 0,
         int nPx1Field = -1, float fPx1 = 0) {
  Crefln oR(&o, h, k, l);
  oR.vSetIntensity(fI);
  oR.vSetSigmaI(fSig);
  if (nPx0Field >= 0) oR.vSetField(nPx0Field, fPx0);
  if (nPx1Field >= 0) oR.vSetField(nPx1Field, fPx1);
  return o.nInsert(&oR);
}

TEST(CreflnlistMerge, InsertListByFieldName) {
  Creflnlist oFrom;
  vAddFloats(oFrom, {"fObs_pixel0"});
  oFrom.nExpandGetField(Cstring("nExtra"), eReflnField_int_type);
  // Field positions belong to one list, so the index is looked up by name again in oTo below; the
  // merge has to match fields by name, not by position.
  int nPx = oFrom.nGetFieldIndex(Cstring("fObs_pixel0"));
  nAdd(oFrom, 1, 2, 3, 100.0f, 10.0f, nPx, 55.0f);
  nAdd(oFrom, -4, 5, 6, 200.0f, 20.0f, nPx, 66.0f);
  // Mark 1 keeps the second reflection out of the default merge and makes it the one that the
  // select array picks later.
  oFrom[1].m_nSelect = 1;

  Creflnlist oTo;
  vAddFloats(oTo, {"fObs_pixel0", "fResolution"});
  nAdd(oTo, 9, 9, 9, 1.0f, 1.0f);
  ASSERT_EQ(0, oTo.nInsertListFrom(oFrom));
  ASSERT_EQ(2, oTo.nGetNumReflns());  // only select mark 0 is taken
  int nRes = oTo.nGetFieldIndex(Cstring("fResolution"));
  int nPxTo = oTo.nGetFieldIndex(Cstring("fObs_pixel0"));
  EXPECT_EQ(1, oTo[1].nGetH());
  EXPECT_EQ(3, oTo[1].nGetL());
  EXPECT_FLOAT_EQ(100.0f, oTo[1].fGetIntensity());
  EXPECT_FLOAT_EQ(10.0f, oTo[1].fGetSigmaI());
  EXPECT_FLOAT_EQ(55.0f, oTo[1].fGetField(nPxTo));
  // oFrom has no fResolution, so the merged reflection gets the unset value -999 there.
  EXPECT_FLOAT_EQ(-999.0f, oTo[1].fGetField(nRes));
  // The merge leaves a map from the target's float fields to the source's; -1 stands for a field
  // that the source does not have.
  EXPECT_EQ(-1, oTo.m_pnFloatFieldsRelative[nRes]);

  // A select array whose last byte is 1 takes the reflections marked 1.
  std::vector<char> vecSel(oFrom.m_pcSelect, oFrom.m_pcSelect + oFrom.m_nTotalFieldsPlus1);
  // The array holds m_nTotalFieldsPlus1 bytes, and the last one is the select mark a reflection
  // must carry to be taken. The others are copied from oFrom unchanged.
  vecSel.back() = 1;
  // Just (-4, 5, 6) carries mark 1, so the count goes from 2 to 3 and the new reflection lands at
  // index 2. Taking both would give 4.
  ASSERT_EQ(0, oTo.nInsertListFrom(oFrom, vecSel.data()));
  ASSERT_EQ(3, oTo.nGetNumReflns());
  EXPECT_EQ(-4, oTo[2].nGetH());
  EXPECT_FLOAT_EQ(66.0f, oTo[2].fGetField(nPxTo));

  // Expanding by the other list's schema adds the missing field.
  EXPECT_LT(oTo.nGetFieldIndex(Cstring("nExtra")), 0);
  // This call changes the schema alone; before it, the two merges had not brought nExtra into oTo.
  EXPECT_EQ(0, oTo.nExpandRefln(oFrom));
  EXPECT_GE(oTo.nGetFieldIndex(Cstring("nExtra"), eReflnField_int_type), 0);
}

TEST(CreflnlistMerge, ResolutionFromCell) {
  Creflnlist o;
  nAdd(o, 1, 0, 0, 1, 1);
  nAdd(o, 0, 0, 0, 1, 1);
  Ccrystal oUnknown;
  EXPECT_EQ(-1, o.nAddResol(oUnknown));
  int nRes = o.nGetFieldIndex(Cstring("fResolution"));
  EXPECT_GE(nRes, 0);  // added even for an unusable crystal
  Ccrystal oCrystal;
  oCrystal.vSetCell(50, 50, 50, 90, 90, 90);
  oCrystal.m_eThe_State = eCrystal_notrefined_state;
  EXPECT_EQ(0, o.nAddResol(oCrystal));
  // In a cubic cell d = a / sqrt(h² + k² + l²), so (1, 0, 0) gives 50 / 1 = 50. For (0, 0, 0) the
  // divisor is zero, and the large value 99999.99 is stored instead.
  EXPECT_FLOAT_EQ(50.0f, o[0].fGetField(nRes));
  EXPECT_FLOAT_EQ(99999.99f, o[1].fGetField(nRes));

  Cimage_header oHeader;
  // A header in the unknown state describes no detector to calculate from, so the call must report
  // -1.
  oHeader.vSetState(eImage_header_unknown_state);
  EXPECT_EQ(-1, o.nAddDetResol(&oHeader));
}

TEST(CreflnlistMerge, Reindex) {
  Creflnlist o;
  nAdd(o, 1, 2, 3, 1, 1);
  // The matrix swaps h and k and negates l, taking (1, 2, 3) to (2, 1, -3). It is symmetric, so
  // reading it by rows or by columns gives the same result. The list takes doubles and the single
  // reflection floats, and the two must agree.
  const double a9d[9] = {0, 1, 0, 1, 0, 0, 0, 0, -1};
  EXPECT_EQ(0, o.nReindex(a9d));
  Crefln oRef(&o, 1, 2, 3);
  const float a9f[9] = {0, 1, 0, 1, 0, 0, 0, 0, -1};
  oRef.vReindex(a9f);
  EXPECT_EQ(oRef.nGetH(), o[0].nGetH());
  EXPECT_EQ(oRef.nGetK(), o[0].nGetK());
  EXPECT_EQ(oRef.nGetL(), o[0].nGetL());
}

TEST(CreflnlistMerge, DeleteNearestSpot) {
  struct Row {
    float x, y;
    // Distances from the point (100, 100) are about 20.6, 20 and 25. The first two are near enough
    // to be deleted, while the third returns -1 and leaves the list as it was.
    int nExpected;
  } a[] = {{110, 118, 0}, {120, 100, 0}, {125, 100, -1}};
  for (const Row& r : a) {
    Creflnlist o;
    vAddFloats(o, {"fObs_pixel0", "fObs_pixel1"});
    nAdd(o, 1, 1, 1, 1, 1, o.m_nFI_fObsPx0, r.x, o.m_nFI_fObsPx1, r.y);
    // Inserting does not mark the list as changed, so the flag seen after nDeleteSpot comes from
    // the deletion alone.
    EXPECT_FALSE(o.bNeedsSaving());
    EXPECT_EQ(r.nExpected, o.nDeleteSpot(100, 100)) << r.x << " " << r.y;
    EXPECT_EQ(r.nExpected < 0 ? 1 : 0, o.nGetNumReflns());
    EXPECT_EQ(r.nExpected >= 0, o.bNeedsSaving());
  }
  // Equal distances: the earlier reflection wins.
  Creflnlist o;
  vAddFloats(o, {"fObs_pixel0", "fObs_pixel1"});
  // Both spots lie 5 from x = 100, one on each side. The h = 1 spot is found and deleted first,
  // which leaves h = 2 at index 0.
  nAdd(o, 1, 0, 0, 1, 1, o.m_nFI_fObsPx0, 105, o.m_nFI_fObsPx1, 100);
  nAdd(o, 2, 0, 0, 1, 1, o.m_nFI_fObsPx0, 95, o.m_nFI_fObsPx1, 100);
  EXPECT_EQ(1, o.poGetClosestRefln(100, 100)->nGetH());
  // A second field index of -1 restricts the search to the first field: 96 is 1 from 95 and 9 from
  // 105, and the y argument 0 plays no part.
  EXPECT_EQ(2, o.poGetClosestRefln(96, 0, o.m_nFI_fObsPx0, -1)->nGetH());
  EXPECT_EQ(nullptr, o.poGetClosestRefln(1000, 1000));
  EXPECT_EQ(0, o.nDeleteSpot(100, 100));
  EXPECT_EQ(2, o[0].nGetH());
  // Without position fields there is nothing to measure, so deleting returns -1 and searching
  // returns null, even at (0, 0).
  Creflnlist oNoPos;
  nAdd(oNoPos, 1, 0, 0, 1, 1);
  EXPECT_EQ(-1, oNoPos.nDeleteSpot(0, 0));
  EXPECT_EQ(nullptr, oNoPos.poGetClosestRefln(0, 0));
}

TEST(CreflnlistMerge, AddSpot) {
  Creflnlist o;
  vAddFloats(o, {"fCalc_pixel0", "fCalc_pixel1", "fCalc_rot_width", "fCalc_rot_start", "fCalc_rot_end",
                 "fCalc_rot_mid", "fDetResolution"});
  nAdd(o, 5, 5, 5, 1, 1);
  // The arguments are x, y, intensity, sigma, resolution, rotation middle and rotation width. The
  // range is the middle plus and minus half the width: 10 - 0.25 = 9.75 and 10 + 0.25 = 10.25.
  o.vAddSpot(12.0f, 13.0f, 500.0f, 25.0f, 2.5f, 10.0f, 0.5f);
  ASSERT_EQ(2, o.nGetNumReflns());
  // The new spot goes in at the front with indices 0, ahead of the (5, 5, 5) reflection that was
  // there before.
  const Crefln& r = o[0];
  EXPECT_EQ(0, r.nGetH());
  EXPECT_FLOAT_EQ(500.0f, r.fGetIntensity());
  EXPECT_FLOAT_EQ(25.0f, r.fGetSigmaI());
  EXPECT_FLOAT_EQ(12.0f, r.fGetField(o.m_nFI_fCalcPx0));
  EXPECT_FLOAT_EQ(13.0f, r.fGetField(o.m_nFI_fCalcPx1));
  EXPECT_FLOAT_EQ(9.75f, r.fGetField(o.m_nFI_fCalcRotStart));
  EXPECT_FLOAT_EQ(10.25f, r.fGetField(o.m_nFI_fCalcRotEnd));
  EXPECT_FLOAT_EQ(10.0f, r.fGetField(o.m_nFI_fCalcRotMid));
  EXPECT_FLOAT_EQ(2.5f, r.fGetField(o.m_nFI_fDetResolution));
  EXPECT_TRUE(o.bNeedsSaving());
  o.NeedsSaving(false);
  // A list without calculated position fields takes no spot, and its changed flag stays clear.
  Creflnlist oNoPos;
  oNoPos.vAddSpot(1, 2, 3, 4, 5, 6, 7);
  EXPECT_EQ(0, oNoPos.nGetNumReflns());
  EXPECT_FALSE(oNoPos.bNeedsSaving());

  o.LoadViewOptions("red", "green", "blue", "circle", "cross");
  EXPECT_STREQ("blue", o.m_csAfterColor.string());
  EXPECT_STREQ("cross", o.m_csCalShape.string());
}

}  // namespace
