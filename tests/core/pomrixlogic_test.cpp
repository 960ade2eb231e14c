// Comparison predicates, used through their pointer types as the selections
// hold them.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

#include "Cstring.h"
#include "pomrixlogic.h"

namespace {

// The six ordering predicates in a fixed order, with the expected results
// for a < b, a == b, a > b and a NaN operand.
struct OrderingRow {
  const char* pcName;
  // Each bare predicate name in the table is an overload set; the pointer type of the field it
  // initialises picks the float, integer or string version.
  y_prbLOGIC_F_F pfF;
  y_prbLOGIC_N_N pfN;
  y_prbLOGIC_S_S pfS;
  // Expected results by operand order; bNaNCase is checked with the float version only.
  bool bLessCase, bEqualCase, bGreaterCase, bNaNCase;
};

const OrderingRow kRows[] = {
    {"bEqual", bEqual, bEqual, bEqual, false, true, false, false},
    {"bNotEqual", bNotEqual, bNotEqual, bNotEqual, true, false, true, true},
    {"bGreaterEqual", bGreaterEqual, bGreaterEqual, bGreaterEqual, false, true, true, false},
    {"bGreater", bGreater, bGreater, bGreater, false, false, true, false},
    {"bLess", bLess, bLess, bLess, true, false, false, false},
    {"bLessEqual", bLessEqual, bLessEqual, bLessEqual, true, true, false, false},
};

TEST(Pomrixlogic, OrderingPredicates) {
  const float fNaN = std::numeric_limits<float>::quiet_NaN();
  for (const OrderingRow& r : kRows) {
    SCOPED_TRACE(r.pcName);
    EXPECT_EQ(r.pfF(1.0f, 2.0f), r.bLessCase);
    EXPECT_EQ(r.pfF(2.0f, 2.0f), r.bEqualCase);
    EXPECT_EQ(r.pfF(2.0f, 1.0f), r.bGreaterCase);
    // Exact: values one step apart are not equal.
    EXPECT_EQ(r.pfF(1.0f, std::nextafter(1.0f, 2.0f)), r.bLessCase);
    // NaN is unordered, so only bNotEqual holds. A bLessEqual written as !(a > b) would return
    // true here and fail its row.
    EXPECT_EQ(r.pfF(fNaN, 1.0f), r.bNaNCase);
    EXPECT_EQ(r.pfF(1.0f, fNaN), r.bNaNCase);
    // Holds even for NaN against itself: bEqual is false and bNotEqual true.
    EXPECT_EQ(r.pfF(fNaN, fNaN), r.bNaNCase);

    // Mixed signs: compared as unsigned, -3 would be the larger value and the order would flip.
    EXPECT_EQ(r.pfN(-3, 2), r.bLessCase);
    EXPECT_EQ(r.pfN(7, 7), r.bEqualCase);
    EXPECT_EQ(r.pfN(2, -3), r.bGreaterCase);

    EXPECT_EQ(r.pfS("ABC", "ABD"), r.bLessCase);
    EXPECT_EQ(r.pfS("ABC", "ABC"), r.bEqualCase);
    // With an equal prefix the longer string is the greater.
    EXPECT_EQ(r.pfS("ABCD", "ABC"), r.bGreaterCase);
    // Bytes compare as unsigned values.
    EXPECT_EQ(r.pfS("z", "\xe9"), r.bLessCase);
  }
}

TEST(Pomrixlogic, BitPredicates) {
  struct {
    int a, b;
    bool bAndResult, bOrResult;
  } cases[] = {
      {4, 2, false, true}, {6, 2, true, true}, {0, 0, false, false},
      {0, 1, false, true}, {-1, 1, true, true}, {INT_MIN, INT_MIN, true, true},
  };
  // Both test bits, not truth values: 4 & 2 is 0, so false, although both operands are nonzero; 6
  // & 2 is 2, so true. INT_MIN & INT_MIN is negative, so a result tested with > 0 would fail.
  y_prbLOGIC_N_N pfAnd = bAnd;
  y_prbLOGIC_N_N pfOr = bOr;
  for (const auto& c : cases) {
    EXPECT_EQ(pfAnd(c.a, c.b), c.bAndResult) << c.a << " & " << c.b;
    EXPECT_EQ(pfOr(c.a, c.b), c.bOrResult) << c.a << " | " << c.b;
  }
}

TEST(Pomrixlogic, RegularPredicates) {
  y_prbLOGIC_S_S pfMatch = bEqualRegular;
  y_prbLOGIC_S_S pfNoMatch = bNotEqualRegular;
  struct {
    const char* pcString;
    // The pattern is the second operand; "*" also matches an empty run, while "?" needs one
    // character.
    const char* pcPattern;
    bool bMatch;
  } cases[] = {
      {"CRYSTAL_UNIT_CELL", "CRYSTAL_*", true},
      {"SOURCE_VECTORS", "CRYSTAL_*", false},
      {"abc", "a?c", true},
      {"abc", "abc", true},
      {"", "*", true},
      {"", "?", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pfMatch(c.pcString, c.pcPattern), c.bMatch) << c.pcString << " ~ " << c.pcPattern;
    // The negated predicate must be the exact complement, so one expected column serves both.
    EXPECT_EQ(pfNoMatch(c.pcString, c.pcPattern), !c.bMatch) << c.pcString << " ~ " << c.pcPattern;
  }
}

}  // namespace
