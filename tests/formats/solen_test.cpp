// Built-in goniometer shadow rows of the curved-plate instrument: the rows'
// texts and structure, and when they are written into a header.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Cimage_header.h"
#include "solen.h"
#include "test_support.h"

using pomrix_test::ScopedEnv;

namespace {

// Checks the built-in rows from pcSolenShadowRow and what vSetHeaderSolenShadowInfo puts into a
// header. Small helpers split a row into tokens, read a keyword back as text and build a row's
// keyword from its number. Sample rows are compared as whole strings, then each row of both tables
// is checked token by token. The last test compares header rows with pcSolenShadowRow itself, so
// the writer is judged against the table and not against a second copy of its text.
std::vector<std::string> Tokens(const char* pc) {
  std::istringstream oIn(pc);
  std::vector<std::string> v;
  std::string s;
  while (oIn >> s) v.push_back(s);
  return v;
}

// A failed lookup gives a text of its own, so a missing keyword cannot be mistaken for one that is
// present but empty.
std::string Value(Cimage_header& oHeader, const std::string& sKey) {
  Cstring s;
  if (oHeader.nGetValue(Cstring(sKey.c_str()), &s) != 0) return "<absent>";
  return s.string();
}

std::string ShadowKey(int n) { return "CRYSTAL_GONIO_SHADOW_" + std::to_string(n); }

// Whole strings pin what the token checks leave open, such as the fourth and fifth tokens of the
// standard rows: "344 345" in row 1, "10 10.0" in row 10. The spelling counts, not just the
// number.
TEST(SolenShadowRows, RowsWrittenOut) {
  EXPECT_STREQ("0 -999 999 344 345 -999 999 150 22.166667 126 128 -1 2 0.1 0.1 "
               "3078 0 2587 567 913 567 706 0",
               pcSolenShadowRow(false, 1));
  EXPECT_STREQ("0 -999 999 10 10.0 -999 999 -30 22.166667 126 128 -1 2 0.1 0.1 "
               "2319 0 2191 1114 1418 1112 1405 795 1523 691 1407 0",
               pcSolenShadowRow(false, 10));
  EXPECT_STREQ("0 -999 999 54 54 -999 999 -20 22.166667 126 128 -1 2 0.1 0.1 "
               "2090 850 2020 1080 1340 1080 920 850",
               pcSolenShadowRow(false, 27));
  EXPECT_STREQ("0 -999 999 45.0 45.0 1 9 113.5 22.166667 126 128 -1 2 0.1 0.1 4516 0 3721 1229 "
               "2318 1324 2141 1485 1824 1340 1685 1055 1337 698 1081 543 821 0",
               pcSolenShadowRow(true, 1));
  EXPECT_STREQ("0 -999 999 45.0 45.0 -1 1 113.5 22.166667 126 128 -1 2 0.1 0.1 "
               "4328 0 3462 1200 1708 1194 754 0",
               pcSolenShadowRow(true, 37));
  EXPECT_STREQ("1 -999 999 45.0 45.0 -1 1 113.5 22.166667 126 128 -1 2 0.1 0.1 "
               "1966 1194 112 0 0 0 0 0",
               pcSolenShadowRow(true, 38));
  // Row numbers start at 1, so 0 and the number after the last row (28 of 27, 78 of 77) give a
  // null pointer, not an empty text.
  EXPECT_EQ(nullptr, pcSolenShadowRow(false, 0));
  EXPECT_EQ(nullptr, pcSolenShadowRow(false, 28));
  EXPECT_EQ(nullptr, pcSolenShadowRow(true, 78));
}

// Every row of both tables keeps the common fields and a usable outline;
// the TERN rows follow the table's shapes, phi ranges and vertex counts.
TEST(SolenShadowRows, TableStructure) {
  for (int bTern = 0; bTern < 2; ++bTern) {
    int nRows = bTern ? g_nSolenTernShadowRows : g_nSolenStandardShadowRows;
    for (int r = 1; r <= nRows; ++r) {
      SCOPED_TRACE((bTern ? "tern row " : "standard row ") + std::to_string(r));
      std::vector<std::string> v = Tokens(pcSolenShadowRow(bTern != 0, r));
      // Ends the test on a short row, before the fixed indices below could run past the vector.
      ASSERT_GE(v.size(), 20u);
      EXPECT_EQ("-999", v[1]);
      EXPECT_EQ("999", v[2]);
      EXPECT_EQ("22.166667", v[8]);
      EXPECT_EQ("126", v[9]);
      EXPECT_EQ("128", v[10]);
      EXPECT_EQ("-1", v[11]);
      EXPECT_EQ("2", v[12]);
      EXPECT_EQ("0.1", v[13]);
      EXPECT_EQ("0.1", v[14]);
      // The first 15 tokens are fixed fields and the rest is the outline: standard row 1 has 23
      // tokens, so 8 coordinates or 4 vertices.
      const size_t nCoords = v.size() - 15;
      if (!bTern) {
        EXPECT_EQ("0", v[0]);
        EXPECT_EQ("-999", v[5]);
        EXPECT_EQ("999", v[6]);
        EXPECT_EQ(0u, nCoords % 2);
        EXPECT_GE(nCoords / 2, 3u);
        continue;
      }
      EXPECT_EQ("45.0", v[3]);
      EXPECT_EQ("45.0", v[4]);
      EXPECT_EQ("113.5", v[7]);
      // Each of these rows shares its phi range with a polygon row: 38 and 39 with 37, 41 with 40,
      // 43 with 42, 46 with 45.
      const bool bCircle = (r == 38 || r == 39 || r == 41 || r == 43 || r == 46);
      EXPECT_EQ(bCircle ? "1" : "0", v[0]);
      int nPhi0 = 0, nPhi1 = 0;
      if (r <= 36) {
        // These rows lie between the multiples of ten: row 1 covers 1 to 9, row 36 covers 351 to
        // 359. The later rows cover the multiples themselves, one either side.
        nPhi0 = 10 * (r - 1) + 1;
        nPhi1 = nPhi0 + 8;
      } else if (r <= 39) {
        nPhi0 = -1;
        nPhi1 = 1;
      } else if (r <= 41) {
        nPhi0 = 9;
        nPhi1 = 11;
      } else if (r <= 43) {
        nPhi0 = 19;
        nPhi1 = 21;
      } else if (r == 44) {
        nPhi0 = 29;
        nPhi1 = 31;
      } else if (r <= 46) {
        nPhi0 = 39;
        nPhi1 = 41;
      } else {
        // Row 47 gives 49 to 51, and row 77, the last, 349 to 351.
        nPhi0 = 10 * (r - 42) - 1;
        nPhi1 = 10 * (r - 42) + 1;
      }
      EXPECT_EQ(std::to_string(nPhi0), v[5]);
      EXPECT_EQ(std::to_string(nPhi1), v[6]);
      if (bCircle) {
        // A circle uses only v[15] to v[17]; the five places after them must be zero.
        ASSERT_EQ(8u, nCoords);
        EXPECT_EQ("0", v[18]);
        for (size_t i = 19; i < v.size(); ++i) EXPECT_EQ("0", v[i]);
        continue;
      }
      ASSERT_EQ(0u, nCoords % 2);
      size_t nVertices = nCoords / 2;
      if (r <= 36) {
        EXPECT_GE(nVertices, 6u);
        EXPECT_LE(nVertices, 16u);
      } else if (r == 37) {
        EXPECT_EQ(4u, nVertices);
      } else {
        EXPECT_GE(nVertices, 5u);
        EXPECT_LE(nVertices, 19u);
      }
    }
  }
  // The loop skips a circle's three non-zero values, so one such row is compared in full.
  EXPECT_EQ(std::string("1 -999 999 45.0 45.0 39 41 113.5 22.166667 126 128 -1 2 0.1 0.1 ") +
                "2614 1375 125 0 0 0 0 0",
            pcSolenShadowRow(true, 46));
}

TEST(SolenShadowRows, WrittenOnlyWithoutPositiveCount) {
  // Must precede the lookups below, since a count in the caller's environment would override those
  // set in the headers.
  ScopedEnv oEnv("CRYSTAL_GONIO_NUM_SHADOWS", nullptr);
  // An existing positive count is left alone with its rows.
  Cimage_header oKeep;
  oKeep.nReplaceValue(Cstring("CRYSTAL_GONIO_NUM_SHADOWS"), 3);
  oKeep.nReplaceValue(Cstring(ShadowKey(1).c_str()), "mine");
  vSetHeaderSolenShadowInfo(&oKeep, false);
  EXPECT_EQ("3", Value(oKeep, "CRYSTAL_GONIO_NUM_SHADOWS"));
  EXPECT_EQ("mine", Value(oKeep, ShadowKey(1)));
  EXPECT_EQ("<absent>", Value(oKeep, ShadowKey(2)));

  struct {
    const char* pcCount;  // null: absent
    bool bTern;
    int nRows;
  } aCases[] = {{nullptr, false, 27}, {"0", false, 27}, {"-1", true, 77}, {"", true, 77}};
  for (const auto& c : aCases) {
    Cimage_header oHeader;
    if (c.pcCount) oHeader.nReplaceValue(Cstring("CRYSTAL_GONIO_NUM_SHADOWS"), c.pcCount);
    // One row past the table must survive, as the writer replaces its own rows and deletes none
    // beyond them.
    oHeader.nReplaceValue(Cstring(ShadowKey(c.nRows + 1).c_str()), "beyond");
    oHeader.nReplaceValue(Cstring(ShadowKey(1).c_str()), "old");
    vSetHeaderSolenShadowInfo(&oHeader, c.bTern);
    EXPECT_EQ(std::to_string(c.nRows), Value(oHeader, "CRYSTAL_GONIO_NUM_SHADOWS"));
    EXPECT_EQ(pcSolenShadowRow(c.bTern, 1), Value(oHeader, ShadowKey(1)));
    EXPECT_EQ(pcSolenShadowRow(c.bTern, c.nRows), Value(oHeader, ShadowKey(c.nRows)));
    EXPECT_EQ("beyond", Value(oHeader, ShadowKey(c.nRows + 1)));
    // A second call changes nothing: the count is now positive.
    Cimage_header oBefore(oHeader);
    // Asking for the other table makes a rewrite visible: the count would change between 27 and
    // 77.
    vSetHeaderSolenShadowInfo(&oHeader, !c.bTern);
    Cstring sA, sB;
    oBefore.nParse(sA, true);
    oHeader.nParse(sB, true);
    EXPECT_EQ(std::string(sA.string()), std::string(sB.string()));
  }

  // The count is a header lookup: the environment variable wins.
  ScopedEnv oSet("CRYSTAL_GONIO_NUM_SHADOWS", "2");
  Cimage_header oEnvHeader;
  vSetHeaderSolenShadowInfo(&oEnvHeader, false);
  EXPECT_EQ("<absent>", Value(oEnvHeader, ShadowKey(1)));
}

}  // namespace
