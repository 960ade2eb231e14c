// The model of CBFlib's tree that the framing check sums the CIF text's cost
// with: what CBFlib merges (data blocks, save frames, categories, columns
// and loop rows, in any letter case) costs as what it makes of it; texts
// that repeat one node are refused however they spread it, the same counts
// without repeats pass; full imgCIF headers read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <cbf.h>
#include <cbf_tree.h>

#include "Cimage.h"
#include "cbf_byteoffset.h"
#include "cbf_framing.h"
#include "cbf_test_helpers.h"
#include "test_support.h"

using pomrix_test::Bytes;
using pomrix_test::ByteOffsetEncoded;
using pomrix_test::Captured;
using pomrix_test::kCbfReaderEnvNames;
using pomrix_test::MiniCbf;
using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;
using pomrix_test::WriteFile;

namespace {

const std::string& Mini() {
  static const std::string s = MiniCbf(ByteOffsetEncoded({1, 2, 300}), 3);
  return s;
}

// The verdict on a small frame with the text after its section, and what
// the file's CIF text costs.
eCbfFraming Check(const std::string& sText, long long* pllCost = nullptr) {
  const std::vector<uint8_t> vec = Bytes(Mini() + sText);
  std::vector<tCbfSection> vecSections;
  long long llCost = 0;
  const eCbfFraming e = eCbfCheckFraming(vec.data(), vec.size(), &vecSections, nullptr, &llCost);
  if (pllCost != nullptr) *pllCost = llCost;
  return e;
}

long long Cost(const std::string& sText) {
  long long ll = 0;
  EXPECT_EQ(Check(sText, &ll), eCbfFramingGood);
  return ll;
}

// The text fn(i) for i in [0, n), joined.
template <class tFn>
std::string Joined(long n, tFn fn) {
  std::string s;
  for (long i = 0; i < n; ++i) s += fn(i);
  return s;
}

std::string Num(long n) { return std::to_string(n); }

// n data names of category c, new ones (numbered from nFirst), each with a
// value.
std::string Names(const std::string& sCategory, long nFirst, long n) {
  return Joined(n, [&](long i) { return "_" + sCategory + ".i" + Num(nFirst + i) + " 1\r\n"; });
}

// What CBFlib's parser makes of a text: its nodes by kind, and the rows of
// its columns.
struct Tree {
  int nStatus = -1;
  long nBlocks = 0, nFrames = 0, nCategories = 0, nColumns = 0, nRows = 0;
};

void Count(const cbf_node* p, Tree* pt) {
  if (p->type == CBF_COLUMN) {
    ++pt->nColumns;
    pt->nRows += p->children;
    return;
  }
  if (p->type == CBF_DATABLOCK) ++pt->nBlocks;
  if (p->type == CBF_SAVEFRAME) ++pt->nFrames;
  if (p->type == CBF_CATEGORY) ++pt->nCategories;
  for (unsigned int i = 0; i < p->children; ++i) Count(p->child[i], pt);
}

Tree CbflibTree(const TempDir& dir, const std::string& sText) {
  Tree t;
  const std::string path = dir.file("tree.cbf");
  EXPECT_TRUE(WriteFile(path, Mini() + sText));
  cbf_handle h = nullptr;
  if (cbf_make_handle(&h) != 0) return t;
  FILE* pFile = std::fopen(path.c_str(), "rb");
  testing::internal::CaptureStderr();
  t.nStatus = pFile != nullptr ? cbf_read_widefile(h, pFile, MSG_NODIGEST) : -1;
  testing::internal::GetCapturedStderr();
  cbf_node* pRoot = nullptr;
  if (t.nStatus == 0 && cbf_find_parent(&pRoot, h->node, CBF_ROOT) == 0) Count(pRoot, &t);
  cbf_free_handle(h);
  return t;
}

}  // namespace

// Each rule of the model on a text CBFlib merges, against the text of what
// CBFlib makes of it (the same nodes, said once) and against a text of as
// many nodes that it does not merge.  CBFlib's tree shows what it merged:
// the merged text has the nodes of the one said once, the other many more.
// The merged text costs as the one said once (its repeated headers and
// warnings aside), many times more than the one it does not merge.
TEST(CbfTreeCost, RepeatsCostWhatCbflibMakesOfThem) {
  TempDir dir;
  const long n = 40;  // repeats of 40 new data names (or of kRows loop rows) each
  const long kRows = 8000;
  const struct {
    const char* pcName;
    std::string sMerged, sOnce, sApart;
  } kCases[] = {
      {"data blocks of one name",
       Joined(n, [&](long b) { return "data_x\r\n" + Names("c", b * n, n); }),
       "data_x\r\n" + Names("c", 0, n * n),
       Joined(n, [&](long b) { return "data_x" + Num(b) + "\r\n" + Names("c", b * n, n); })},
      {"data blocks of one name in any letter case",
       Joined(n, [&](long b) { return (b % 2 ? "DATA_X\r\n" : "data_x\r\n") + Names("c", b * n, n); }),
       "data_x\r\n" + Names("c", 0, n * n),
       Joined(n, [&](long b) { return "data_x" + Num(b) + "\r\n" + Names("c", b * n, n); })},
      {"save frames of one name in one block",
       Joined(n, [&](long f) { return "save_s\r\n" + Names("c", f * n, n) + "save_\r\n"; }),
       "save_s\r\n" + Names("c", 0, n * n) + "save_\r\n",
       Joined(n, [&](long f) { return "save_s" + Num(f) + "\r\n" + Names("c", f * n, n) + "save_\r\n"; })},
      {"save frames of one name in any letter case",
       Joined(n, [&](long f) { return (f % 2 ? "SAVE_S\r\n" : "save_s\r\n") + Names("c", f * n, n) + "save_\r\n"; }),
       "save_s\r\n" + Names("c", 0, n * n) + "save_\r\n",
       Joined(n, [&](long f) { return "data_b" + Num(f) + "\r\nsave_s\r\n" + Names("c", f * n, n) + "save_\r\n"; })},
      {"a category named between others, in any letter case",
       Joined(n, [&](long k) { return Names(k % 2 ? "C" : "c", k * n, n) + "_o" + Num(k) + ".x 1\r\n"; }),
       Names("c", 0, n * n) + Joined(n, [&](long k) { return "_o" + Num(k) + ".x 1\r\n"; }),
       Joined(n, [&](long k) { return Names("c" + Num(k), k * n, n) + "_o" + Num(k) + ".x 1\r\n"; })},
      {"loops of one column, in any letter case",
       Joined(n, [&](long l) {
         return std::string(l % 2 ? "loop_\r\n_L.A\r\n" : "loop_\r\n_l.a\r\n") +
                Joined(kRows, [](long i) { return Num(i) + "\r\n"; });
       }),
       "loop_\r\n_l.a\r\n" + Joined(n * kRows, [](long i) { return Num(i % kRows) + "\r\n"; }),
       Joined(n, [&](long l) {
         return "loop_\r\n_l" + Num(l) + ".a\r\n" + Joined(kRows, [](long i) { return Num(i) + "\r\n"; });
       })},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pcName);
    const Tree tMerged = CbflibTree(dir, c.sMerged), tOnce = CbflibTree(dir, c.sOnce),
               tApart = CbflibTree(dir, c.sApart);
    ASSERT_EQ(tMerged.nStatus, 0);
    EXPECT_EQ(tMerged.nBlocks, tOnce.nBlocks);
    EXPECT_EQ(tMerged.nFrames, tOnce.nFrames);
    EXPECT_EQ(tMerged.nCategories, tOnce.nCategories);
    EXPECT_EQ(tMerged.nColumns, tOnce.nColumns);
    EXPECT_EQ(tMerged.nRows, tOnce.nRows);
    EXPECT_GT(tApart.nBlocks + tApart.nFrames + tApart.nCategories + tApart.nColumns,
              tOnce.nBlocks + tOnce.nFrames + tOnce.nCategories + tOnce.nColumns + n / 2);
    const double dMerged = static_cast<double>(Cost(c.sMerged));
    const double dOnce = static_cast<double>(Cost(c.sOnce));
    const double dApart = static_cast<double>(Cost(c.sApart));
    EXPECT_NEAR(dMerged / dOnce, 1.0, 0.1);
    EXPECT_GT(dMerged, 3 * dApart);
  }
}

// Names CBFlib compares in any letter case: a text costs the same whatever
// the case of its block, frame, category and column names.
TEST(CbfTreeCost, NamesCostTheSameInAnyLetterCase) {
  const std::string sText = "data_Block\r\n_Cat.Col 1\r\n_cat.col2 2\r\nsave_Frame\r\n_f.a 1\r\nsave_\r\n"
                            "loop_\r\n_Loop.A\r\n_loop.b\r\n1 2\r\n3 4\r\n_Item 5\r\ndata_block\r\n_CAT.COL 6\r\n"
                            "save_FRAME\r\n_F.A 7\r\nsave_\r\nloop_\r\n_LOOP.a\r\n8\r\n";
  std::string sUpper = sText, sLower = sText;
  for (char& c : sUpper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (char& c : sLower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const long long llCost = Cost(sText);
  EXPECT_EQ(Cost(sUpper), llCost);
  EXPECT_EQ(Cost(sLower), llCost);
  // Names that differ make other nodes, with no duplicate block to warn of.
  std::string sOther = sText;
  sOther.replace(sOther.find("data_block"), 10, "data_other");
  EXPECT_LT(Cost(sOther), llCost);
}

// The rules that are not repeats of one node, each against what CBFlib
// makes: its tree of the text, and the cost of a text of the same nodes.
TEST(CbfTreeCost, CbflibsOtherRulesAreFollowed) {
  TempDir dir;
  const long n = 1500;
  // An item without a category is a category of its own each time, even of
  // one name: the data names after it look through all of them.
  const std::string sItems = Joined(n, [](long) { return std::string("_x 1\r\n"); });
  const std::string sAfter = Joined(20, [](long k) { return "_c" + Num(k) + ".y 1\r\n"; });
  EXPECT_EQ(CbflibTree(dir, sItems).nCategories, n + 1);  // and the frame's "array_data"
  EXPECT_GT(Cost(sItems + sAfter) - Cost(sItems) - Cost(sAfter), 20 * n * kCbfCifChildCost);
  // A data name after a loop replaces the first row of its column: CBFlib
  // adds no row, and the category's rows stay complete.
  const std::string sLoop = "loop_\r\n_l.a\r\n_l.b\r\n1 2\r\n3 4\r\n";
  EXPECT_EQ(CbflibTree(dir, sLoop + "_l.a 9\r\n_z.z 1\r\n").nRows,
            CbflibTree(dir, sLoop + "_z.z 1\r\n").nRows);
  EXPECT_LT(Cost(sLoop + "_l.a 9\r\n_z.z 1\r\n"), Cost(sLoop + "5\r\n_z.z 1\r\n"));
  // The same loop column named again in a loop takes every other value.
  EXPECT_EQ(CbflibTree(dir, "loop_\r\n_l.a\r\n_L.A\r\n1 2 3 4\r\n").nColumns, 2);  // and "data"
  // "stop_" in a loop is one more value, "global_" after a value a value
  // without a data name (a warning).
  EXPECT_EQ(CbflibTree(dir, sLoop + "stop_ 5\r\n").nRows, CbflibTree(dir, sLoop + "5 6\r\n").nRows);
  EXPECT_EQ(Cost(sLoop + "stop_ 5\r\n"), Cost(sLoop + "xyzw_ 5\r\n"));
  EXPECT_GE(Cost("_g.v 1\r\nglobal_\r\n") - Cost("_g.v 1\r\n"), kCbfCifMessageCost);
  // Save frames of one name in two blocks are two frames; a block named in
  // a save frame left open is made in that frame.
  const Tree tTwo = CbflibTree(dir, "data_a\r\nsave_s\r\n_f.a 1\r\nsave_\r\ndata_b\r\nsave_s\r\n_f.a 1\r\nsave_\r\n");
  EXPECT_EQ(tTwo.nFrames, 2);
  const std::string sOpen = "save_s\r\n_f.a 1\r\ndata_n\r\n" + Names("c", 0, 300);
  const std::string sClosed = "save_s\r\n_f.a 1\r\nsave_\r\ndata_n\r\n" + Names("c", 0, 300);
  EXPECT_EQ(CbflibTree(dir, sOpen).nBlocks, CbflibTree(dir, sClosed).nBlocks);
  EXPECT_NEAR(static_cast<double>(Cost(sOpen)) / static_cast<double>(Cost(sClosed)), 1.0, 0.05);
  // Categories of one name in a block and in its save frame are two.
  EXPECT_EQ(CbflibTree(dir, "_c.a 1\r\nsave_s\r\n_c.a 1\r\nsave_\r\n").nCategories, 3);
}

// The repeated shapes that once passed the budget while CBFlib parsed them
// for seconds or a minute, at sizes of a few MB at most: refused, where
// the same counts spread over nodes CBFlib does not merge pass.
TEST(CbfTreeCost, RepeatedShapesBeyondTheBudgetAreRefused) {
  const struct {
    const char* pcName;
    long nRepeats, nEach;
    std::string (*pfnRepeated)(long, long);
    std::string (*pfnApart)(long, long);
  } kShapes[] = {
      {"blocks of one name", 1000, 100,
       [](long b, long k) { return "data_x\r\n" + Names("c", b * k, k); },
       [](long b, long k) { return "data_x" + Num(b) + "\r\n" + Names("c", b * k, k); }},
      {"blocks of one name, few data names in each", 5000, 10,
       [](long b, long k) { return "data_x\r\n" + Names("c", b * k, k); },
       [](long b, long k) { return "data_x" + Num(b) + "\r\n" + Names("c", b * k, k); }},
      {"save frames of one name", 600, 100,
       [](long f, long k) { return "save_s\r\n" + Names("c", f * k, k) + "save_\r\n"; },
       [](long f, long k) { return "save_s" + Num(f) + "\r\n" + Names("c", f * k, k) + "save_\r\n"; }},
      {"loops of one column", 800, 1000,
       [](long, long k) { return "loop_\r\n_l.a\r\n" + Joined(k, [](long i) { return Num(i) + "\r\n"; }); },
       [](long l, long k) {
         return "loop_\r\n_l" + Num(l) + ".a\r\n" + Joined(k, [](long i) { return Num(i) + "\r\n"; });
       }},
  };
  for (const auto& c : kShapes) {
    SCOPED_TRACE(c.pcName);
    std::string sRepeated, sApart;
    for (long i = 0; i < c.nRepeats; ++i) {
      sRepeated += c.pfnRepeated(i, c.nEach);
      sApart += c.pfnApart(i, c.nEach);
    }
    ASSERT_LT(sRepeated.size(), 5000000u);
    EXPECT_EQ(Check(sRepeated), eCbfFramingCostlyCif);
    EXPECT_EQ(Check(sApart), eCbfFramingGood);
  }
}

// A full imgCIF header after the frame's text field (the reader takes the
// image size from the text before it): 40 categories of 400 data names,
// loops of the scan's frames and axes of thousands of rows.  Far within the
// budget; the frame reads as it does without it.
TEST(CbfTreeCost, FullImgcifHeadersRead) {
  std::vector<std::unique_ptr<ScopedEnv>> vecEnv;
  for (const char* pcName : kCbfReaderEnvNames) vecEnv.emplace_back(new ScopedEnv(pcName, nullptr));
  TempDir dir;
  const std::string path = dir.file("full.cbf");
  std::vector<int32_t> vecCounts(64 * 48);
  for (size_t i = 0; i < vecCounts.size(); ++i) vecCounts[i] = static_cast<int32_t>(i % 977);
  ASSERT_TRUE(pomrix_test::CbflibWrite(path, vecCounts, 64, 48));
  std::string sHeader = "\r\n";
  const char* const apcCategories[] = {
      "diffrn", "diffrn_source", "diffrn_radiation", "diffrn_radiation_wavelength", "diffrn_detector",
      "diffrn_detector_element", "diffrn_measurement", "diffrn_scan", "diffrn_data_frame",
      "array_structure", "array_intensities", "array_element_size", "array_structure_list_axis",
      "axis", "diffrn_measurement_axis", "diffrn_scan_axis", "entry", "audit", "audit_conform",
      "computing", "exptl_crystal", "cell", "symmetry", "refine", "reflns", "diffrn_reflns",
      "diffrn_orient_matrix", "diffrn_attenuator", "diffrn_standards", "array_structure_list",
      "variant", "map", "map_segment", "array_data_external_data", "diffrn_detector_axis",
      "diffrn_radiation_source", "pdbx_diffrn_detector", "software", "citation", "database"};
  for (const char* pc : apcCategories)
    for (int i = 0; i < 10; ++i)
      sHeader += "_" + std::string(pc) + ".item_" + Num(i) + " 'value " + Num(i) + "'\r\n";
  sHeader += "loop_\r\n_diffrn_scan_frame.frame_id\r\n_diffrn_scan_frame.frame_number\r\n"
             "_diffrn_scan_frame.integration_time\r\n_diffrn_scan_frame.scan_id\r\n";
  for (int i = 0; i < 3600; ++i) sHeader += "FRAME" + Num(i) + " " + Num(i + 1) + " 0.1 SCAN1\r\n";
  sHeader += "loop_\r\n_diffrn_scan_frame_axis.frame_id\r\n_diffrn_scan_frame_axis.axis_id\r\n"
             "_diffrn_scan_frame_axis.angle\r\n_diffrn_scan_frame_axis.displacement\r\n";
  for (int i = 0; i < 7200; ++i) sHeader += "FRAME" + Num(i / 2) + " AXIS" + Num(i % 2) + " 0.5 0.0\r\n";
  sHeader += "loop_\r\n_axis_setting.id\r\n_axis_setting.type\r\n_axis_setting.equipment\r\n"
             "_axis_setting.depends_on\r\n_axis_setting.vector[1]\r\n_axis_setting.vector[2]\r\n"
             "_axis_setting.vector[3]\r\n_axis_setting.offset[1]\r\n_axis_setting.offset[2]\r\n"
             "_axis_setting.offset[3]\r\n";
  for (int i = 0; i < 12; ++i) sHeader += "AXIS" + Num(i) + " rotation goniometer . 1 0 0 0 0 0\r\n";
  // The frame as written, read first.
  Cimage oBare;
  int nStat = -1;
  std::string sOut = Captured([&] { nStat = oBare.nRead(Cstring(path.c_str())); });
  ASSERT_EQ(nStat, 0) << sOut;
  const std::string sFile = pomrix_test::ReadFile(path) + sHeader;
  ASSERT_TRUE(WriteFile(path, sFile));

  const std::vector<uint8_t> vec = Bytes(sFile);
  std::vector<tCbfSection> vecSections;
  long long llCost = 0;
  ASSERT_EQ(eCbfCheckFraming(vec.data(), vec.size(), &vecSections, nullptr, &llCost), eCbfFramingGood);
  EXPECT_LT(llCost, kCbfCifBudget / 20);
  Cimage oImage;
  nStat = -1;
  sOut = Captured([&] { nStat = oImage.nRead(Cstring(path.c_str())); });
  ASSERT_EQ(nStat, 0) << sOut;
  ASSERT_EQ(oImage.m_nDim[0], 64);
  ASSERT_EQ(oImage.m_nDim[1], 48);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x)
      ASSERT_EQ((oImage.*oImage.prfGetPixel)(x, y), (oBare.*oBare.prfGetPixel)(x, y)) << x << " " << y;
}

namespace {

// The deepest data block or save frame of CBFlib's tree of a text, counted
// from the file (a block of the file is 1 deep).
long Deepest(const cbf_node* p, long nDepth) {
  const bool bContainer = p->type == CBF_DATABLOCK || p->type == CBF_SAVEFRAME;
  const long nHere = bContainer ? nDepth + 1 : nDepth;
  long nDeepest = bContainer ? nHere : 0;
  if (p->type == CBF_COLUMN) return nDeepest;
  for (unsigned int i = 0; i < p->children; ++i) nDeepest = std::max(nDeepest, Deepest(p->child[i], nHere));
  return nDeepest;
}

long CbflibDeepest(const TempDir& dir, const std::string& sText) {
  const std::string path = dir.file("deep.cbf");
  EXPECT_TRUE(WriteFile(path, Mini() + sText));
  cbf_handle h = nullptr;
  if (cbf_make_handle(&h) != 0) return -1;
  FILE* pFile = std::fopen(path.c_str(), "rb");
  testing::internal::CaptureStderr();
  const int nStatus = pFile != nullptr ? cbf_read_widefile(h, pFile, MSG_NODIGEST) : -1;
  testing::internal::GetCapturedStderr();
  cbf_node* pRoot = nullptr;
  long nDeepest = -1;
  if (nStatus == 0 && cbf_find_parent(&pRoot, h->node, CBF_ROOT) == 0) nDeepest = Deepest(pRoot, 0);
  cbf_free_handle(h);
  return nDeepest;
}

// A save frame left open in the block before each of n data blocks, so
// that each is made one level deeper than the one before: the deepest is
// a frame 2 n deep (and its block 2 n + 1) after the blocks named from
// nFirst on.
std::string OpenChain(long n, long nFirst = 0) {
  return Joined(n, [&](long i) {
    return "save_s" + Num(i) + "\r\n_s.i " + Num(i) + "\r\ndata_b" + Num(nFirst + i) + "\r\n";
  });
}

}  // namespace

// Data blocks made in save frames left open nest as deep as the text goes
// on, in whatever way it reaches each level: the depth the model follows
// is that of CBFlib's tree, and beyond 1000 the text is refused.  Blocks
// after a closed frame, and frames after frames, stay where they are.
TEST(CbfTreeCost, NestingIsFollowedAsCbflibNestsAndRefusedBeyondItsLimit) {
  TempDir dir;
  const long n = kCbfDeepestNesting;
  const struct {
    const char* pcName;
    std::string sAtTheLimit, sOneDeeper;
  } kCases[] = {
      // The frame's block is 1 deep; each pair of a frame and its block
      // two more.
      {"a chain of blocks in frames left open", OpenChain(n / 2 - 1) + "save_z\r\n_z.a 1\r\nsave_\r\n",
       OpenChain(n / 2)},
      // The chain walked again from the top by its names finds each frame
      // and block again, one level further each time.
      {"the same chain walked down again by its names",
       OpenChain(200) + "data_image_1\r\n" + OpenChain(n / 2 - 1) + "save_z\r\n_z.a 1\r\nsave_\r\n",
       OpenChain(200) + "data_image_1\r\n" + OpenChain(n / 2)},
      // A block after a frame that was closed is a block of the file: a
      // chain begun after it starts from there.
      {"blocks after closed frames start again at the top",
       Joined(3000, [](long i) { return "save_c" + Num(i) + "\r\n_c.a 1\r\nsave_\r\ndata_t" + Num(i) + "\r\n"; }) +
           OpenChain(n / 2 - 1, 5000) + "save_z\r\n_z.a 1\r\nsave_\r\n",
       Joined(3000, [](long i) { return "save_c" + Num(i) + "\r\n_c.a 1\r\nsave_\r\ndata_t" + Num(i) + "\r\n"; }) +
           OpenChain(n / 2, 5000)},
      // Frames left open one after another are frames of one block.
      {"frames after frames left open",
       Joined(5000, [](long i) { return "save_f" + Num(i) + "\r\n_f.a 1\r\n"; }) + "save_\r\n" +
           OpenChain(n / 2 - 1) + "save_z\r\n_z.a 1\r\nsave_\r\n",
       Joined(5000, [](long i) { return "save_f" + Num(i) + "\r\n_f.a 1\r\n"; }) + "save_\r\n" + OpenChain(n / 2)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pcName);
    EXPECT_EQ(CbflibDeepest(dir, c.sAtTheLimit), n);
    EXPECT_EQ(CbflibDeepest(dir, c.sOneDeeper), n + 1);
    EXPECT_EQ(Check(c.sAtTheLimit), eCbfFramingGood);
    EXPECT_EQ(Check(c.sOneDeeper), eCbfFramingDeepNesting);
  }
  // CBFlib walks up to the root from each block, through every level above
  // it: the walks of a chain cost with the square of its depth, all else
  // with its length.
  const long long llCost200 = Cost(OpenChain(200)), llCost400 = Cost(OpenChain(400));
  const double dSteps = 400.0 * 400 - 2 * 200.0 * 200;
  EXPECT_NEAR(static_cast<double>(llCost400 - 2 * llCost200) / (dSteps * kCbfCifDepthCost), 1.0, 0.05);
}

// The frame the reader once lost the batch on: a frame followed by 30,000
// save frames left open, each of one data item and followed by a data
// block; CBFlib nests them 60,000 deep and overflows its stack releasing
// them.  Refused before CBFlib sees it.
TEST(CbfTreeCost, ThirtyThousandBlocksInFramesLeftOpenAreRefused) {
  std::vector<std::unique_ptr<ScopedEnv>> vecEnv;
  for (const char* pcName : kCbfReaderEnvNames) vecEnv.emplace_back(new ScopedEnv(pcName, nullptr));
  TempDir dir;
  const std::string path = dir.file("nested.cbf");
  std::vector<int32_t> vecCounts(64 * 48, 9);
  ASSERT_TRUE(pomrix_test::CbflibWrite(path, vecCounts, 64, 48));
  ASSERT_TRUE(WriteFile(path, pomrix_test::ReadFile(path) + OpenChain(30000)));
  Cimage oImage;
  int nStat = 0;
  const std::string sOut = Captured([&] { nStat = oImage.nRead(Cstring(path.c_str())); });
  EXPECT_NE(nStat, 0);
  EXPECT_NE(sOut.find("ERROR in cbfpomrix: data blocks and save frames nested more than 1000 deep "
                      "(data blocks after save frames left open) in file " + path + "!\n"),
            std::string::npos)
      << sOut;
}

// A binary section costs its value and each line of its MIME header beyond
// the bytes it holds; one whose header gives no size a message more
// (CBFlib warns of it).
TEST(CbfTreeCost, BinarySectionsCostTheirValuesAndHeaderLines) {
  const long n = 2000;
  const std::string sEnd = std::string("\r\n\x0c\x1a\x04\xd5", 6);
  auto fnSection = [&](const std::string& sFields, const std::string& sSize) {
    return ";\r\n--CIF-BINARY-FORMAT-SECTION--\r\n" + sFields +
           "Content-Transfer-Encoding: BINARY\r\nX-Binary-Size: " + sSize + "\r\n" + sEnd +
           std::string(sSize == "0" ? 0 : 1, 'x') + "\r\n--CIF-BINARY-FORMAT-SECTION----\r\n;\r\n";
  };
  const std::string sFields = "X-Binary-ID: 1\r\nX-Binary-Element-Byte-Order: LITTLE_ENDIAN\r\n";
  const std::string sLoop = "loop_\r\n_b.data\r\n";
  const std::string sValues = sLoop + Joined(n, [](long) { return std::string("1\r\n"); });
  const std::string sSections = sLoop + Joined(n, [&](long) { return fnSection("", "1"); });
  const std::string sFuller = sLoop + Joined(n, [&](long) { return fnSection(sFields, "1"); });
  const std::string sNoSize = sLoop + Joined(n, [&](long) { return fnSection("", "0"); });
  const long long llValues = Cost(sValues), llSections = Cost(sSections);
  // A section's value and its four lines (boundary, two fields, empty).
  EXPECT_GE(llSections - llValues, n * (kCbfCifSectionCost + 4 * kCbfCifHeaderLineCost));
  EXPECT_EQ(Cost(sFuller) - llSections,
            n * (2 * kCbfCifHeaderLineCost + static_cast<long long>(sFields.size()) * kCbfCifSkipCost));
  EXPECT_EQ(Cost(sNoSize) - llSections, n * kCbfCifMessageCost);
}
