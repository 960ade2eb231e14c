// Wildcard matcher: matches, captured variables, white-space runs and
// numbers, the record limits and the print format.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Cstring.h"
#include "Stringreg.h"

namespace {

struct Num {
  int type;
  double value;
};

struct MatchCase {
  std::string sPattern;
  std::string sString;
  int nResult;
  std::vector<std::string> asVars;    // checked when the match succeeds
  std::vector<Num> aoNums;            // checked when the match succeeds
  std::vector<int> anWhiteLens;       // checked when the match succeeds
};

std::string sRepeat(const char* pc, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += pc;
  return s;
}

std::string sNumberList(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += (i > 1 ? "," : "") + std::to_string(i);
  return s;
}

std::string sHashList(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += (i > 1 ? ",#" : "#");
  return s;
}

const std::vector<MatchCase>& MatchTable() {
  static const std::vector<MatchCase> table = {
      {"CRYSTAL_*", "CRYSTAL_UNIT_CELL", 0, {"UNIT_CELL"}, {}, {}},
      {"CRYSTAL_*", "SOURCE_VECTORS", 1, {}, {}, {}},
      {"*_KEY", "SCAN_KEY", 0, {"SCAN"}, {}, {}},
      // The "*" first stops at the first "_", then backtracks.
      {"*_KEY", "A_B_KEY", 0, {"A_B"}, {}, {}},
      {"A*B", "AxxBxxB", 0, {"xxBxx"}, {}, {}},
      {"A*B", "AxxBxxC", 1, {}, {}, {}},
      // Shortest first.
      {"*=*", "a=b=c", 0, {"a", "b=c"}, {}, {}},
      {"?", "", 1, {}, {}, {}},
      {"*", "", 0, {""}, {}, {}},
      {"?x?", "axb", 0, {"a", "b"}, {}, {}},
      {"abc", "abcd", 1, {}, {}, {}},
      {"abcd", "abc", 1, {}, {}, {}},
      {"X#Y", "X12.5Y", 0, {}, {{0, 12.5}}, {}},
      {"X#Y", "X-42Y", 0, {}, {{1, -42}}, {}},
      {"X#Y", "X.Y", 1, {}, {}, {}},
      {"X#Y", "X+Y", 1, {}, {}, {}},
      {"#", "1234567890123456789", 0, {}, {{1, 1234567890123456789.0}}, {}},
      {"#", "12345678901234567890", 1, {}, {}, {}},  // 20 characters
      {"#", "9999999999999999999", 1, {}, {}, {}},   // does not fit a long
      // A "*" before a number; the number count is restored on backtracking.
      {"*#x", "a1b2x", 0, {"a1b"}, {{1, 2}}, {}},
      {"*.#", "ab 12", 0, {"ab"}, {{1, 12}}, {1}},
      // "." is a run of white space, possibly empty, never a literal dot.
      {"a.b", "a.b", 1, {}, {}, {}},
      {"a.b", "ab", 0, {}, {}, {0}},
      {"a.b", "a \t\r\nb", 0, {}, {}, {4}},
      {"*.=*", "key  =value", 0, {"key", "value"}, {}, {2}},
      // A backslash makes the next character literal.
      {"\\*x", "*x", 0, {}, {}, {}},
      {"\\*x", "ax", 1, {}, {}, {}},
      {"a\\.b", "a.b", 0, {}, {}, {}},
      {"*\\?", "what?", 0, {"what"}, {}, {}},
      // "**" and "*?" are refused whatever the string.
      {"**", "abc", 1, {}, {}, {}},
      {"*?", "abc", 1, {}, {}, {}},
      {"a*?b", "axxb", 1, {}, {}, {}},
      // At most ten variables: a tenth only as a final "*".
      {sRepeat("?", 10), "abcdefghij", 1, {}, {}, {}},
      {sRepeat("?", 9), "abcdefghi", 0,
       {"a", "b", "c", "d", "e", "f", "g", "h", "i"}, {}, {}},
      {sRepeat("?", 9) + "*", "abcdefghijkl", 0,
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "jkl"}, {}, {}},
      {sRepeat("?", 9) + "*", "abcdefghi", 0,
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", ""}, {}, {}},
      {sRepeat("?", 9) + "*", "abcdefgh", 1, {}, {}, {}},
      // At most ten white-space runs and ten numbers.
      {"a" + sRepeat(".", 10) + "b", "ab", 0, {}, {}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"a" + sRepeat(".", 11) + "b", "ab", 1, {}, {}, {}},
      {sHashList(10), sNumberList(10), 0, {},
       {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}, {1, 8}, {1, 9}, {1, 10}}, {}},
      {sHashList(11), sNumberList(11), 1, {}, {}, {}},
      // Many "*" that can each stop at almost every character: the answers
      // stay those of shortest-first matching.
      {"*a*a*a*a*b", sRepeat("a", 200), 1, {}, {}, {}},
      {"*a*a*a*a*b", sRepeat("a", 200) + "b", 0, {"", "", "", "", sRepeat("a", 196)}, {}, {}},
      {"*a*a*a*ab", sRepeat("a", 150) + "b", 0, {"", "", "", sRepeat("a", 146)}, {}, {}},
      {"x*a*a*a*a*a*a*a*a*b", "x" + sRepeat("a", 200), 1, {}, {}, {}},
      {"*.*.*.*.*x", sRepeat(" ", 200), 1, {}, {}, {}},
      {"*.*.*=", sRepeat("  a", 60) + "=", 0, {"", "a", sRepeat("  a", 59).substr(2)}, {}, {2, 2}},
      {"*#*#*#*#y", sRepeat("1", 200), 1, {}, {}, {}},
      {"*#*#z", sRepeat("1x", 100) + "1z", 0, {"", "x" + sRepeat("1x", 99)}, {{1, 1}, {1, 1}}, {}},
  };
  return table;
}

TEST(Stringreg, MatchTable) {
  Stringreg oReg;
  for (const MatchCase& c : MatchTable()) {
    SCOPED_TRACE("pattern '" + c.sPattern + "' string '" + c.sString + "'");
    ASSERT_EQ(oReg.nParse(Cstring(c.sString.c_str()), Cstring(c.sPattern.c_str())),
              c.nResult);
    EXPECT_EQ(std::string(oReg.strreg_str.string()), c.sString);
    if (c.nResult != 0) continue;
    ASSERT_EQ(oReg.strreg_loc, static_cast<int>(c.asVars.size()));
    for (size_t i = 0; i < c.asVars.size(); ++i) {
      Cstring sVar("<");
      EXPECT_EQ(oReg.nLoadString(static_cast<int>(i), sVar), 0);
      EXPECT_EQ(std::string(sVar.string()), "<" + c.asVars[i]);
    }
    if (oReg.strreg_loc < Stringreg::kMaxRecords) {
      EXPECT_EQ(oReg.strreg_locs[oReg.strreg_loc], -1);
    }
    ASSERT_EQ(oReg.strreg_nums_ct, static_cast<int>(c.aoNums.size()));
    for (size_t i = 0; i < c.aoNums.size(); ++i) {
      EXPECT_EQ(oReg.strreg_nums[i].type, c.aoNums[i].type);
      if (c.aoNums[i].type == 0)
        EXPECT_EQ(oReg.strreg_nums[i].d, c.aoNums[i].value);
      else
        EXPECT_EQ(static_cast<double>(oReg.strreg_nums[i].l), c.aoNums[i].value);
    }
    ASSERT_EQ(oReg.strwht_loc, static_cast<int>(c.anWhiteLens.size()));
    for (size_t i = 0; i < c.anWhiteLens.size(); ++i)
      EXPECT_EQ(oReg.strwht_lens[i], c.anWhiteLens[i]);
    EXPECT_EQ(oReg.nGetPatternStart(), 0);
    EXPECT_EQ(Cstring(c.sString.c_str()).bRegularMatch(Cstring(c.sPattern.c_str())), true);
  }
}

// Patterns whose "*" can stop almost everywhere are settled in polynomial
// time, even against long strings (a plain backtracking walk would try
// every way of cutting the string).
TEST(Stringreg, ManyStarsOnLongStringsAreQuick) {
  const std::string sLong = sRepeat("a", 2000);
  const auto tStart = std::chrono::steady_clock::now();
  Stringreg oReg;
  EXPECT_EQ(oReg.nParse(Cstring(sLong.c_str()), Cstring("*a*a*a*a*a*a*a*a*b")), 1);
  EXPECT_EQ(oReg.nParse(Cstring((sLong + "b").c_str()), Cstring("*a*a*a*a*a*a*a*a*b")), 0);
  EXPECT_EQ(oReg.strreg_lens[8], 1992);
  EXPECT_EQ(oReg.nParse(Cstring(sRepeat(" ", 2000).c_str()), Cstring("*.*.*.*.*.*.*x")), 1);
  const double dSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
  EXPECT_LT(dSeconds, 2.0);
}

TEST(Stringreg, RegularMatchAgreesWithParse) {
  for (const MatchCase& c : MatchTable())
    EXPECT_EQ(Cstring(c.sString.c_str()).bRegularMatch(Cstring(c.sPattern.c_str())),
              c.nResult == 0)
        << c.sPattern << " / " << c.sString;
}

TEST(Stringreg, Print) {
  Stringreg oReg;
  ASSERT_EQ(oReg.nParse("ab=cd", "*=*"), 0);
  struct {
    const char* pcFormat;
    int nResult;
    const char* pcText;  // checked when the result is 0
  } cases[] = {
      {"%2%1", 0, "cdab"},
      {"*-?", 0, "ab-cd"},
      {"[%0]", 0, "[ab=cd]"},
      {"100%1", 0, "100ab"},
      {"%3", 1, ""},
      {"***", 1, ""},  // a third variable in order does not exist
      {"%.", 1, ""},   // nor a white-space run
      {"%#0", 1, ""},  // nor a number
      {"%x", 1, ""},
      {"ab%", 1, ""},
  };
  for (const auto& c : cases) {
    Cstring sBuf("old");
    EXPECT_EQ(oReg.nPrint(c.pcFormat, sBuf), c.nResult) << c.pcFormat;
    if (c.nResult == 0) {
      EXPECT_STREQ(sBuf.string(), c.pcText) << c.pcFormat;
    }
  }

  ASSERT_EQ(oReg.nParse("N 12.5 7", "N.#.#"), 0);
  Cstring sBuf;
  EXPECT_EQ(oReg.nPrint("%#0|%#1|%.|%.|", sBuf), 0);
  EXPECT_STREQ(sBuf.string(), "12.500000|7| | |");
  EXPECT_EQ(oReg.nPrint("%#2", sBuf), 1);
  EXPECT_EQ(oReg.nPrint("%.%.%.", sBuf), 1);

  // The format and the output may be the same string.
  ASSERT_EQ(oReg.nParse("ab=cd", "*=*"), 0);
  Cstring sSame("%2=%1");
  EXPECT_EQ(oReg.nPrint(sSame, sSame), 0);
  EXPECT_STREQ(sSame.string(), "cd=ab");
}

TEST(Stringreg, LoadNumbersAndVariables) {
  Stringreg oReg;
  ASSERT_EQ(oReg.nParse("-2.7 12.5 42 1234567890123", "#.#.#.#"), 0);
  int n = 99;
  float f = 0;
  EXPECT_EQ(oReg.nLoadInt(0, n), 0);
  EXPECT_EQ(n, -2);  // truncated toward zero
  EXPECT_EQ(oReg.nLoadInt(1, n), 0);
  EXPECT_EQ(n, 12);
  EXPECT_EQ(oReg.nLoadFloat(1, f), 0);
  EXPECT_EQ(f, 12.5f);
  EXPECT_EQ(oReg.nLoadFloat(2, f), 0);
  EXPECT_EQ(f, 42.0f);
  n = 5;
  EXPECT_EQ(oReg.nLoadInt(3, n), 1);  // does not fit an int
  EXPECT_EQ(n, 5);
  EXPECT_EQ(oReg.nLoadInt(4, n), 1);
  EXPECT_EQ(oReg.nLoadFloat(4, f), 1);
  EXPECT_EQ(oReg.nLoadInt(-1, n), 1);
  Cstring s;
  EXPECT_EQ(oReg.nLoadString(0, s), 1);  // no variables
  EXPECT_EQ(oReg.nLoadString(-1, s), 1);
  EXPECT_STREQ(s.string(), "");
}

TEST(Stringreg, NewObjectAndPatternStart) {
  Stringreg oReg;
  EXPECT_EQ(oReg.first_pat_loc, 0);
  EXPECT_EQ(oReg.strreg_loc, 0);
  EXPECT_EQ(oReg.nGetPatternStart(), 0);
  ASSERT_EQ(oReg.nParse("abcdef", "abc*"), 0);
  EXPECT_EQ(oReg.nGetPatternStart(), 0);
  EXPECT_EQ(oReg.strreg_locs[0], 3);
}

}  // namespace
