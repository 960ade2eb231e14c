// Post-integration analysis, file parts and output: part ranges from cut
// points, part file names, writing and merging parts, axial reflections.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Cimage_header.h"
#include "Cprofit2DSlices.h"
#include "Crefln.h"
#include "Creflnlist.h"
#include "test_support.h"

namespace {

using pomrix_test::FileExists;
using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;
using pomrix_test::WriteFile;

// VAZIREDE_CUTPOINTS holds a count followed by that many numbers, read as pairs of an integrate
// index and a partial index. Refused input gives -1, and the ranges are then not checked.
TEST(FilePartsTest, CutPointsToRanges) {
  ScopedEnv oEnv("VAZIREDE_CUTPOINTS", nullptr);
  const char* pcCuts = "8 0 0 100 300 200 600 300 900";
  struct Case {
    const char* pcValue;  // null: keyword absent
    int nMax, nParts;
  };
  // With a size of 150 the split passes over cut point 100 and falls at the pair 200 and 600,
  // giving two parts. The other rows give -1: sizes 300 and 1000 against cut points that end at
  // 300, size zero, an odd count, a single pair, a count of 10 with only six numbers behind it, a
  // count close to the int limit, and no keyword.
  const Case aCases[] = {{pcCuts, 150, 2},     {pcCuts, 300, -1},
                         {pcCuts, 1000, -1},   {pcCuts, 0, -1},
                         {"7 0 0 100 300 200 600 300", 150, -1},
                         {"2 0 0", 150, -1},   {"10 0 0 100 300 200 600", 150, -1},
                         {"2147483646 0 0", 1, -1}, {nullptr, 150, -1}};
  for (const Case& c : aCases) {
    std::string sText = "SIZE1=1;\n";
    if (c.pcValue) sText += std::string("VAZIREDE_CUTPOINTS=") + c.pcValue + ";\n";
    Cimage_header oHeader(sText.c_str());
    Cprofit2DSlices o;
    // Binary + on these lists appends in place, so the object starts with one old range. If the
    // split added to it instead of replacing it, the size check of 2 below would fail.
    o.m_anIntegrateFilePartStart + 7;  // stale ranges are dropped
    EXPECT_EQ(o.nSplitFileProcessSize(oHeader, c.nMax), c.nParts) << sText << " " << c.nMax;
    if (c.nParts < 0) continue;
    ASSERT_EQ(o.m_anIntegrateFilePartStart.size(), 2);
    // Rows are integrate start, integrate end, partial start and partial end. Ends are inclusive,
    // so the cut at 200 and 600 closes part 0 at 199 and 599. The last ends, 399 and 1799, lie
    // past the last cut point (300 and 900), not on it.
    const int anExpected[4][2] = {{0, 200}, {199, 399}, {0, 600}, {599, 1799}};
    for (int n = 0; n < 2; n++) {
      EXPECT_EQ(o.m_anIntegrateFilePartStart[n], anExpected[0][n]);
      EXPECT_EQ(o.m_anIntegrateFilePartEnd[n], anExpected[1][n]);
      EXPECT_EQ(o.m_anPartialFilePartStart[n], anExpected[2][n]);
      EXPECT_EQ(o.m_anPartialFilePartEnd[n], anExpected[3][n]);
    }
  }
  Cprofit2DSlices o;
  TempDir oDir;
  Cstring sMissing(oDir.file("none.head").c_str());
  testing::internal::CaptureStdout();
  // The overload that takes a file name reports a header that does not exist with the same -1 as
  // unusable cut points.
  EXPECT_EQ(o.nSplitFileProcessSize(sMissing, 150), -1);
  testing::internal::GetCapturedStdout();
}

// The prefix goes in front of the base name, after the last slash, so parts stay in the directory
// of the full file. Two negative numbers are special: -1 returns the name unchanged and -2 gives a
// wildcard pattern for the parts.
TEST(FilePartsTest, PartNames) {
  Cprofit2DSlices o;
  Cstring sName("/data/run1/integrate.ref");
  const struct { int nPart; const char* pcName; } aCases[] = {
      {3, "/data/run1/Part3_integrate.ref"},
      {-2, "/data/run1/Part*_integrate.ref"},
      {-1, "/data/run1/integrate.ref"},
      {0, "/data/run1/Part0_integrate.ref"}};
  for (const auto& c : aCases)
    EXPECT_STREQ(o.sCreatePartName(sName, c.nPart).string(), c.pcName) << c.nPart;
}

// Integrate and partial lists of one part: reflection (h, 1, 1) for each h,
// two slices each; reflection nRemoved is marked as removed and its slices
// as not contributing.
void vMakePart(Cprofit2DSlices& o, const std::vector<int>& anH, int nRemoved) {
  // Frees the lists of an earlier call, so the helper can be used repeatedly on one object. Both
  // pointers are stale until the new lists are assigned near the end; nothing in between may read
  // them.
  delete o.m_poIntegrate;
  delete o.m_poPartial;
  Creflnlist* poInt = new Creflnlist;
  const int nX = poInt->nExpandGetField(Cstring("fObs_pixel0"));
  const int nY = poInt->nExpandGetField(Cstring("fObs_pixel1"));
  Creflnlist* poPart = new Creflnlist;
  // The order here must match afVal below, because both are walked with the same index.
  const char* apcEllipse[6] = {"fEllipsoidA00", "fEllipsoidA01", "fEllipsoidA11",
                               "fEllipsoidb0",  "fEllipsoidb1",  "fEllipsoidc"};
  int anE[6];
  for (int i = 0; i < 6; i++) anE[i] = poPart->nExpandGetField(Cstring(apcEllipse[i]));
  -o.m_anPartialStart;
  -o.m_anPartialEnd;
  for (int h : anH) {
    Crefln oR(poInt, h, 1, 1);
    oR.vSetIntensity(10.0f * h);
    // Pixel 0 carries h, so the reflection with h = 1 lies at 101 and its ellipsoid row can be
    // checked against 101.5.
    oR.vSetField(nX, 100.0f + h);
    oR.vSetField(nY, 200.0f);
    poInt->nInsert(&oR);
    // Slice ranges are inclusive: the first reflection owns slices 0 to 1, the second 2 to 3. The
    // start has to be taken before its slices are inserted and the end after them.
    o.m_anPartialStart + poPart->nGetNumReflns();
    for (int s = 0; s < 2; s++) {
      Crefln oS(poPart, h, 1, 1);
      oS.vSetIntensity(static_cast<float>(s));
      // A circle of radius 2 (diameter 4) around the spot centre.
      const float afVal[6] = {0.25f, 0, 0.25f, 0, 0, 0};
      // With A00 and A11 at 0.25 and the rest zero, the boundary is 0.25 r^2 = 1, hence r = 2.
      for (int i = 0; i < 6; i++) oS.vSetField(anE[i], afVal[i]);
      poPart->nInsert(&oS);
    }
    o.m_anPartialEnd + (poPart->nGetNumReflns() - 1);
  }
  o.m_poIntegrate = poInt;
  o.m_poPartial = poPart;
  // Reflections were inserted in the order of anH, so index j serves both. An nRemoved that is not
  // in anH, such as 0, marks nothing.
  for (int j = 0; j < poInt->nGetNumReflns(); j++) {
    if (anH[j] != nRemoved) continue;
    (*poInt)[j].m_nSelect = 1;
    for (int p = o.m_anPartialStart[j]; p <= o.m_anPartialEnd[j]; p++) (*poPart)[p].m_nSelect = 1;
  }
}

// Returns h in file order. That is enough to identify the reflections of vMakePart, where k and l
// are always 1.
std::vector<int> anReadH(const std::string& sPath) {
  Creflnlist oList{Cstring(sPath.c_str())};
  std::vector<int> an;
  for (int i = 0; i < oList.nGetNumReflns(); i++) an.push_back(oList[i].nGetH());
  return an;
}

class WritePartsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_o.m_sIntegrate = Cstring(m_oDir.file("int.ref").c_str());
    m_o.m_sPartial = Cstring(m_oDir.file("part.ref").c_str());
    m_o.m_sEllipsoid = Cstring(m_oDir.file("ell.ref").c_str());
    for (int n = 0; n < 2; n++) {
      // The merge test passes with all bounds at 0: what matters is that two entries announce
      // parts 0 and 1.
      m_o.m_anIntegrateFilePartStart + 0;
      m_o.m_anIntegrateFilePartEnd + 0;
    }
  }
  // Each call replaces the lists in m_o, so several parts pass through one object in turn and
  // afterwards exist only as files.
  void vWritePart(int nPart, const std::vector<int>& anH, int nRemoved) {
    vMakePart(m_o, anH, nRemoved);
    testing::internal::CaptureStdout();
    EXPECT_EQ(m_o.nWrite(nPart, true, true, true), 0);
    testing::internal::GetCapturedStdout();
  }
  // Members are destroyed in reverse order: m_o goes first, then the directory, and the
  // environment settings last.
  ScopedEnv m_oOverwrite{"POMRIX_OVERWRITE", nullptr};
  ScopedEnv m_oVersioning{"POMRIX_FILE_VERSIONING", nullptr};
  TempDir m_oDir;
  Cprofit2DSlices m_o;
};

TEST_F(WritePartsTest, WritesAndMergesParts) {
  // (Reflection files shorter than 199 bytes cannot be read: a few
  // reflections per part.)
  vWritePart(0, {1, 2, 3, 4}, 2);
  vWritePart(1, {5, 6, 7, 8}, 6);
  // Removal acts differently per file: reflection 2 is missing from the integrate file, but its
  // slices stay in the partial file (4 x 2 = 8 rows). The ellipsoid file leaves such slices out.
  EXPECT_EQ(anReadH(m_oDir.file("Part0_int.ref")), (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(anReadH(m_oDir.file("Part0_part.ref")), (std::vector<int>{1, 1, 2, 2, 3, 3, 4, 4}));
  EXPECT_EQ(anReadH(m_oDir.file("Part1_ell.ref")), (std::vector<int>{5, 5, 7, 7, 8, 8}));
  {
    // Ellipsoid file: the spot centre of the integrate reflection moved to
    // the axial form's centre (+0.5), axes 2 and 2, rotation width 0.01.
    Creflnlist oEll{Cstring(m_oDir.file("Part0_ell.ref").c_str())};
    // Three kept reflections with two slices each; row 0 belongs to h = 1.
    ASSERT_EQ(oEll.nGetNumReflns(), 6);
    const struct { const char* pc; float f; } aFields[] = {
        {"fObs_pixel0", 101.5f}, {"fObs_pixel1", 200.5f}, {"fEllipseAxisMajor", 2.0f},
        {"fEllipseAxisMinor", 2.0f}, {"fObs_rot_width", 0.01f}};
    for (const auto& f : aFields) {
      const int n = oEll.nGetFieldIndex(Cstring(f.pc));
      ASSERT_GE(n, 0) << f.pc;
      EXPECT_NEAR(oEll[0].fGetField(n), f.f, 1e-4) << f.pc;
    }
  }
  // A file that only looks like a part file is left alone.
  ASSERT_TRUE(WriteFile(m_oDir.file("Part_old_int.ref"), "keep"));

  testing::internal::CaptureStdout();
  EXPECT_EQ(m_o.nWriteParts(true, true, true), 0);
  testing::internal::GetCapturedStdout();
  // Merging gives up the lists in memory, so the results must be read back from the merged files
  // afterwards.
  EXPECT_EQ(m_o.m_poIntegrate, nullptr);
  EXPECT_EQ(m_o.m_poPartial, nullptr);
  EXPECT_EQ(anReadH(m_oDir.file("int.ref")), (std::vector<int>{1, 3, 4, 5, 7, 8}));
  // Two parts of four reflections with two slices each, including those of the removed
  // reflections.
  EXPECT_EQ(anReadH(m_oDir.file("part.ref")).size(), 16u);
  EXPECT_EQ(anReadH(m_oDir.file("ell.ref")), (std::vector<int>{1, 1, 3, 3, 4, 4, 5, 5, 7, 7, 8, 8}));
  for (const char* pc : {"Part0_int.ref", "Part1_int.ref", "Part0_part.ref", "Part1_ell.ref"})
    EXPECT_FALSE(FileExists(m_oDir.file(pc))) << pc;
  // This name also fits the wildcard Part*_int.ref, so matching by pattern alone would pick it up;
  // a part number is needed too.
  EXPECT_TRUE(FileExists(m_oDir.file("Part_old_int.ref")));
}

TEST_F(WritePartsTest, SinglePartOrMissingPartKeepsEverything) {
  // SetUp announced two parts, so writing only part 0 leaves part 1 missing.
  vWritePart(0, {1, 2, 3, 4}, 0);
  // A missing part: nothing merged, the written parts stay.
  testing::internal::CaptureStdout();
  // A missing part is not reported as an error: the return value is still 0.
  EXPECT_EQ(m_o.nWriteParts(true, false, false), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(FileExists(m_oDir.file("int.ref")));
  EXPECT_TRUE(FileExists(m_oDir.file("Part0_int.ref")));

  // A single part: nothing happens, the lists stay.
  vMakePart(m_o, {1}, 0);
  -m_o.m_anIntegrateFilePartStart;
  // The list was just emptied by unary minus, so this leaves one part. The end list still has two
  // entries, which means the start list alone announces the single part here.
  m_o.m_anIntegrateFilePartStart + 0;
  EXPECT_EQ(m_o.nWriteParts(true, true, true), 0);
  EXPECT_NE(m_o.m_poIntegrate, nullptr);
  EXPECT_FALSE(FileExists(m_oDir.file("int.ref")));
}

TEST(AxialTest, ExtractsPrintsAndWrites) {
  TempDir oDir;
  // The prefix is joined to axial.ref as plain text, so the slash must be part of it; the later
  // prefix ending in none_ gives none_axial.ref.
  ScopedEnv oPrefix("POMRIX_PREFIX", (oDir.path() + "/").c_str());
  ScopedEnv oOverwrite("POMRIX_OVERWRITE", nullptr);
  Cprofit2DSlices o;
  Creflnlist* poInt = new Creflnlist;
  const int nRot = poInt->nExpandGetField(Cstring("fObs_rot_mid"));
  // (1 1 0) has two nonzero indices and is not axial. (0 0 0) fits all three axis groups, which
  // makes it the special case of this list.
  const int aanHKL[5][3] = {{1, 1, 0}, {0, 0, 0}, {2, 0, 0}, {0, -3, 0}, {0, 0, 4}};
  for (const auto& a : aanHKL) {
    Crefln oR(poInt, a[0], a[1], a[2]);
    oR.vSetIntensity(500.0f);
    oR.vSetSigmaI(0.5f);
    oR.vSetField(nRot, 12.5f);
    poInt->nInsert(&oR);
  }
  // Nonzero marks left from earlier work must neither hide a reflection from the search nor
  // survive it; all five are expected to be 0 afterwards.
  for (int j = 0; j < 5; j++) (*poInt)[j].m_nSelect = 3;
  o.m_poIntegrate = poInt;

  testing::internal::CaptureStdout();
  EXPECT_EQ(o.nPrintAxial(true), 0);
  const std::string sOut = testing::internal::GetCapturedStdout();
  for (int j = 0; j < 5; j++) EXPECT_EQ((*poInt)[j].m_nSelect, 0) << j;
  ASSERT_NE(o.m_poAxialRefs, nullptr);
  EXPECT_EQ(o.m_poAxialRefs->nGetNumReflns(), 4);
  const std::string sDash = "--------------------------------------------------------------\n";
  // Sigma below 1 counts as 1; no pixel fields in the list: 0.
  const std::string sRow000 = "    0     0     0       500        0  500.0     0     0  12.50\n";
  // The rows come axis by axis, h00, 0k0, then 00l, so (0 0 0) is printed three times although the
  // extracted list holds it once. Sigma 0.5 prints as 0 and I/sigI is 500 / 1, not 500 / 0.5 =
  // 1000.
  const std::string sExpected =
      "\nh00, 0k0, 00l (axial) reflections. Examine them for systematic absences.\n" + sDash +
      "    h     k     l Intensity SigmaInt I/sigI  Pix0  Pix1  Angle\n" + sDash + sRow000 +
      "    2     0     0       500        0  500.0     0     0  12.50\n" + sRow000 +
      "    0    -3     0       500        0  500.0     0     0  12.50\n" + sRow000 +
      "    0     0     4       500        0  500.0     0     0  12.50\n" + sDash;
  // Only the beginning and the end of the output are compared, so messages printed in between
  // while the file is written do not matter.
  EXPECT_EQ(sOut.substr(0, sExpected.size()), sExpected);
  const std::string sInfo =
      "INFO: Use qmdisplay and File>Read refln list ... to view these axial reflns.\n\n";
  EXPECT_EQ(sOut.substr(sOut.size() - sInfo.size()), sInfo);
  EXPECT_EQ(anReadH(oDir.file("axial.ref")).size(), 4u);

  // No axial reflections: the note, and no file.
  Cprofit2DSlices oNone;
  Creflnlist* poOther = new Creflnlist;
  Crefln oR(poOther, 1, 2, 3);
  poOther->nInsert(&oR);
  oNone.m_poIntegrate = poOther;
  ScopedEnv oPrefix2("POMRIX_PREFIX", (oDir.path() + "/none_").c_str());
  testing::internal::CaptureStdout();
  oNone.nPrintAxial(true);
  const std::string sNone = testing::internal::GetCapturedStdout();
  // Searching for the dashes and the note as one string also proves that no row was printed
  // between them.
  EXPECT_NE(sNone.find(sDash + "INFO: There were no axial reflns in the integrated results.\n\n"),
            std::string::npos)
      << sNone;
  EXPECT_FALSE(FileExists(oDir.file("none_axial.ref")));
}

}  // namespace
