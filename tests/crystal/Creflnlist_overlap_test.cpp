// Reflection list: overlap groups by box and by spot ellipse, the same-image
// test and the removal of overlapped reflections.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Creflnlist.h"

namespace {

struct Spot {
  float x, y, rot;
};

// A list with observed positions, calculated rotation ranges and, with
// bEllipse, circular spot ellipses of radius 2.
void Fill(Creflnlist& oList, const std::vector<Spot>& aoSpots, bool bEllipse) {
  const char* apc[] = {"fObs_pixel0", "fObs_pixel1", "fObs_rot_mid", "fCalc_rot_start",
                       "fCalc_rot_end", "fCalc_rot_mid"};
  // The fields must exist before any reflection is built, because the m_nFI_ members used below
  // give valid positions only for fields the list already has.
  for (const char* pc : apc) oList.nExpandGetField(pc);
  if (bEllipse) {
    const char* apcE[] = {"fEllipsoidA00", "fEllipsoidA01", "fEllipsoidA11",
                          "fEllipsoidb0",  "fEllipsoidb1",  "fEllipsoidc"};
    for (const char* pc : apcE) oList.nExpandGetField(pc);
  }
  for (const Spot& s : aoSpots) {
    Crefln o(&oList);
    o.vSetField(oList.m_nFI_fObsPx0, s.x);
    o.vSetField(oList.m_nFI_fObsPx1, s.y);
    o.vSetField(oList.m_nFI_fObsRotMid, s.rot);
    o.vSetField(oList.m_nFI_fCalcRotStart, s.rot - 0.1f);
    o.vSetField(oList.m_nFI_fCalcRotEnd, s.rot + 0.1f);
    o.vSetField(oList.m_nFI_fCalcRotMid, s.rot);
    if (bEllipse) {
      // With this matrix the form is 0.25 (x² + y²), which reaches 1 at radius 2. Zero b and c
      // keep the ellipse centred on the spot, and the first argument true stores the values rather
      // than reading them.
      double adA[4] = {0.25, 0, 0, 0.25}, adb[2] = {0, 0}, dc = 0;
      o.nPutGetEllipse(true, adA, adb, &dc);
    }
    oList.nInsert(&o);
  }
}

// Joins one integer field over the whole list in list order. Each value is followed by a space, so
// the expected strings end in one too.
std::string Field(const Creflnlist& oList, const char* pcName) {
  int nFI = oList.nGetFieldIndex(pcName);
  std::string s;
  for (int i = 0; i < oList.nGetNumReflns(); i++) s += std::to_string(oList[i].nGetField(nFI)) + " ";
  return s;
}

}  // namespace

TEST(CreflnlistOverlapTest, BoxGroups) {
  Creflnlist oList;
  // A-B and B-C overlap (B-C at exactly the box width), A-C do not; E
  // overlaps all three; D is far away.
  Fill(oList, {{0, 0, 0.5f}, {3, 0, 0.5f}, {7, 0, 0.5f}, {100, 100, 0.5f}, {3, 3, 0.5f}}, false);
  testing::internal::CaptureStdout();
  // The result counts the reflections that overlap another: A, B, C and E, but not D.
  EXPECT_EQ(4, oList.nOverlapCheck(4.0, 1.0, 0.0, true));
  testing::internal::GetCapturedStdout();
  // Groups are transitive: A and C are 7 apart but share head 0 through B and E. D overlaps
  // nothing and is its own head, 3.
  EXPECT_EQ("0 0 0 3 0 ", Field(oList, "nMergeHead"));
  EXPECT_EQ("3 3 3 0 3 ", Field(oList, "nNonunf_flag"));
  // The chain runs from the head through every member.
  int nFINext = oList.nGetFieldIndex("nMergeNext");
  int nMembers = 1;
  // nMergeNext holds the index of the next member, and -1 ends the chain. The count starts at 1
  // for the head itself.
  for (int k = oList[0].nGetField(nFINext); k != -1; k = oList[k].nGetField(nFINext)) nMembers++;
  EXPECT_EQ(4, nMembers);

  // Rotation apart: no overlap.
  Creflnlist oApart;
  // The spots are 1 apart in x and y, well inside the box of 4, so the 5 degrees between their
  // rotations must be what separates them.
  Fill(oApart, {{0, 0, 0.5f}, {1, 1, 5.5f}}, false);
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, oApart.nOverlapCheck(4.0, 1.0, 0.0, true));
  testing::internal::GetCapturedStdout();
  // The flag field is added only once an overlap is found, so here it must still be absent.
  EXPECT_EQ(-1, oApart.nGetFieldIndex("nNonunf_flag"));
}

TEST(CreflnlistOverlapTest, Failures) {
  Creflnlist oEmpty;
  Fill(oEmpty, {}, false);
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, oEmpty.nOverlapCheck(4.0, 1.0, 0.0, false));
  Creflnlist oList;
  Fill(oList, {{0, 0, 0.5f}}, false);
  EXPECT_EQ(-1, oList.nOverlapCheck(0.0, 1.0, 0.0, false));
  Creflnlist oNoPos;
  oNoPos.nInsert(1, 1, 1);
  EXPECT_EQ(-1, oNoPos.nOverlapCheck(4.0, 1.0, 0.0, false));
  // Two integers first select the ellipse form of the check, where 0 and 1 are the indices of the
  // head and next fields. Written as 0.0 and 1.0 they would mean box sizes.
  EXPECT_EQ(-1, oList.nOverlapCheck(0, 1, 1.0, -999.0));  // no ellipse fields
  std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, sOut.find("no reflections found in the list."));
  EXPECT_NE(std::string::npos, sOut.find("a test difference is zero or negative."));
  EXPECT_NE(std::string::npos, sOut.find("ERROR, overlap field -1 is not valid!\n"));
}

TEST(CreflnlistOverlapTest, SameFrame) {
  Creflnlist oList;
  Fill(oList, {{0, 0, 0.25f}, {0, 0, 0.75f}}, false);
  // Rotation ranges 0.15 - 0.35 and 0.65 - 0.85: the gap middle 0.5.
  EXPECT_FALSE(oList.bTwoReflnsOnSameFrame(0, 1, 0.0, 0.5));
  EXPECT_FALSE(oList.bTwoReflnsOnSameFrame(1, 0, 0.0, 0.5));
  EXPECT_TRUE(oList.bTwoReflnsOnSameFrame(0, 1, 0.0, 1.0));
  EXPECT_TRUE(oList.bTwoReflnsOnSameFrame(0, 0, 0.0, 0.5));
}

TEST(CreflnlistOverlapTest, EllipseGroupsAndRemoval) {
  Creflnlist oList;
  // Two circles of radius 2 touch at a distance of 4. The last three spots lie within about 2.6 of
  // each other, while the first is at least 7.5 from the rest.
  Fill(oList, {{10, 0, 0.5f}, {0, 0, 0.5f}, {1.5f, 0, 0.5f}, {2.5f, 0.5f, 0.5f}}, true);
  int nHead = oList.nExpandGetField("nHeadX");
  int nNext = oList.nExpandGetField("nNextX");
  // The ellipse form writes to the fields the caller names, here nHeadX and nNextX. The isolated
  // spot keeps its own index 0 as head; the others get 1.
  EXPECT_EQ(3, oList.nOverlapCheck(nHead, nNext, 1.0, -999.0));
  EXPECT_EQ("0 1 1 1 ", Field(oList, "nHeadX"));

  testing::internal::CaptureStdout();
  // An argument of 0.0 removes nothing, so the same list can be used again for the real removal.
  oList.vRemoveOverlapReflns(0.0);
  EXPECT_EQ(4, oList.nGetNumReflns());
  // Of the three overlapped spots one stays, which makes two deletions. The survivor is the
  // group's first, at x = 0, next to the isolated spot at x = 10.
  oList.vRemoveOverlapReflns(1.0);
  std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, sOut.find("\nFound 3 overlapped reflections.\n"));
  EXPECT_NE(std::string::npos, sOut.find("Deleted 2 overlapped reflections"));
  ASSERT_EQ(2, oList.nGetNumReflns());
  EXPECT_EQ(10.0f, oList[0].fGetField(oList.m_nFI_fObsPx0));
  EXPECT_EQ(0.0f, oList[1].fGetField(oList.m_nFI_fObsPx0));
}
