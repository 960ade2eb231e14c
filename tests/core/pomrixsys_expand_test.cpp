// "$(" expansion of texts: the result against the recursive definition,
// the warnings and the bounds on the values substituted.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pomrixsys.h"
#include "test_support.h"

using pomrix_test::ScopedEnv;

namespace {

std::string S(const Cstring& s) { return std::string(s.string()); }

TEST(TransSymbol, Table) {
  ScopedEnv home("HOME", "/home/u");
  ScopedEnv a("PXT_A", "1");
  ScopedEnv b("PXT_B", "2");
  ScopedEnv empty("PXT_EMPTY", "");
  ScopedEnv unset("PXT_UNSET", nullptr);
  ScopedEnv d("D", nullptr);
  ScopedEnv inner("PXT_N", "B");        // $(PXT_$(PXT_N)) -> $(PXT_B) -> 2
  ScopedEnv value("PXT_V", "$(PXT_A)");  // a value is not scanned again
  ScopedEnv paren("PXT_P", "x)y");

  struct Case {
    const char* in;
    const char* out;
    bool warns;
  };
  const Case cases[] = {
      {"plain/name.img", "plain/name.img", false},
      {"$(HOME)/x", "/home/u/x", false},
      {"$(D)/x", "D/x", false},
      {"a$(PXT_A)b$(PXT_B)c", "a1b2c", false},
      {"$(PXT_$(PXT_N))", "2", false},
      {"$(PXT_UNSET)", "PXT_UNSET", false},
      {"$(PXT_EMPTY)/f", "PXT_EMPTY/f", false},
      {"$(PXT_V)", "$(PXT_A)", false},
      {"$()", "", false},
      {"$(HOME", "$(HOME", true},
      // Only the unclosed reference stays as it is; the one before it, which
      // finds its ")", is still replaced.
      {"x$(PXT_A)y$(HOME", "x1y$(HOME", true},
      {"$($(PXT_A)", "$($(PXT_A)", true},
      // The later reference is expanded first; its ")" then closes the
      // earlier one: $(PXT_A$(PXT_P)) looks up PXT_Ax and keeps "y)".
      {"$(PXT_A$(PXT_P))", "PXT_Axy)", false},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    const std::string got = S(sTransSymbol(c.in));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, c.out) << c.in;
    EXPECT_EQ(out, c.warns ? "WARNING in sTransSymbol: no ')' found!\n" : "") << c.in;
  }
}

TEST(TransSymbol, ManyReferencesDoNotRecurseDeeply) {
  ScopedEnv a("PXT_A", "q");
  std::string in;
  for (int i = 0; i < 200000; ++i) in += "$(PXT_A)";
  const std::string got = S(sTransSymbol(in.c_str()));
  EXPECT_EQ(got, std::string(200000, 'q'));
}

// The expansion by its definition, recursively: the text after the first
// "$(" is expanded first; its first ")" ends the name. Each byte of a result
// is marked with where it comes from (the text, or a variable's value), so
// that the bytes of values that end in the expansion can be counted; the
// warnings are counted on the way.
struct tMarked {
  std::string s;
  std::string sFromValue;  // one flag a byte: 1 for a byte of a value
  size_t nAll = 0;         // bytes of every value substituted on the way
};
tMarked oExpandedByDefinition(const std::string& t, int* pnWarnings) {
  const size_t p = t.find("$(");
  if (p == std::string::npos) return tMarked{t, std::string(t.size(), 0), 0};
  const tMarked r = oExpandedByDefinition(t.substr(p + 2), pnWarnings);
  const size_t c = r.s.find(')');
  if (c == std::string::npos) {
    ++*pnWarnings;
    return tMarked{t, std::string(t.size(), 0), r.nAll};
  }
  const std::string sName = r.s.substr(0, c);
  const char* pcValue = std::getenv(sName.c_str());
  const bool bSet = sName.find('=') == std::string::npos && pcValue != nullptr && *pcValue != 0;
  tMarked o{t.substr(0, p), std::string(p, 0), r.nAll};
  if (bSet) {
    o.s += pcValue;
    o.sFromValue += std::string(std::strlen(pcValue), 1);
    o.nAll += std::strlen(pcValue);
  } else {
    o.s += sName;
    o.sFromValue += r.sFromValue.substr(0, c);
  }
  o.s += r.s.substr(c + 1);
  o.sFromValue += r.sFromValue.substr(c + 1);
  return o;
}
std::string sExpandedByDefinition(const std::string& t, int* pnWarnings, size_t* pnSubstituted,
                                  size_t* pnAllSubstituted = nullptr) {
  const tMarked o = oExpandedByDefinition(t, pnWarnings);
  *pnSubstituted = static_cast<size_t>(std::count(o.sFromValue.begin(), o.sFromValue.end(), 1));
  if (pnAllSubstituted != nullptr) *pnAllSubstituted = o.nAll;
  return o.s;
}

const char kUnclosed[] = "WARNING in sTransSymbol: no ')' found!\n";
const char kOverBound[] =
    "WARNING in sTransSymbol: the values substituted pass 1048576 bytes, text left unexpanded!\n";

// Random texts of references, parentheses and names, some set (to values
// holding references and parentheses of their own, or making names), give
// the result of the definition and one warning when the definition gives
// any; with a bound on the values in the expansion, the definition's result
// when they fit and the text as given when they do not. Values substituted
// on the way into parts given back as written or into names of set
// variables do not count.
TEST(TransSymbol, RandomTextsFollowTheDefinition) {
  ScopedEnv a("A", "1");
  ScopedEnv b("B", "x)y");
  ScopedEnv ab("AB", "$(");
  ScopedEnv under("_", "");
  ScopedEnv xx("xx", "$(A))");
  ScopedEnv bb("BB", "B");  // $(A$(BB)) looks up AB
  ScopedEnv unset1("x", nullptr);
  ScopedEnv unset2("Ax", nullptr);
  const char* const apcTokens[] = {"$(", "$(", ")", ")", "$", "(", "A", "B", "_", "x"};
  unsigned int uSeed = 12345;
  int nOver = 0, nExact = 0, nDiscardedFit = 0;
  for (int nCase = 0; nCase < 22000; ++nCase) {
    // Short texts, then longer ones with deeper nesting.
    std::string sIn;
    const int nTokens = static_cast<int>(rand_r(&uSeed) % (nCase < 20000 ? 16 : 400));
    for (int i = 0; i < nTokens; ++i) sIn += apcTokens[rand_r(&uSeed) % 10];
    int nWarnings = 0;
    size_t nSubstituted = 0, nAll = 0;
    const std::string sWant = sExpandedByDefinition(sIn, &nWarnings, &nSubstituted, &nAll);
    testing::internal::CaptureStdout();
    const std::string sGot = S(sTransSymbol(sIn.c_str()));
    const std::string sOut = testing::internal::GetCapturedStdout();
    ASSERT_EQ(sGot, sWant) << sIn;
    ASSERT_EQ(sOut, nWarnings > 0 ? kUnclosed : "") << sIn;

    const size_t nBound = rand_r(&uSeed) % ((nCase % 2 == 0 ? nSubstituted : nAll) + 2);
    testing::internal::CaptureStdout();
    const tTransSymbolResult oBounded = tTransSymbolBounded(sIn.c_str(), nBound);
    ASSERT_EQ(testing::internal::GetCapturedStdout(), "") << sIn;
    const bool bOver = nSubstituted > nBound;
    ASSERT_EQ(oBounded.bOverBound, bOver) << sIn << " within " << nBound;
    ASSERT_EQ(S(oBounded.sText), bOver ? sIn : sWant) << sIn << " within " << nBound;
    ASSERT_EQ(oBounded.nSubstituted, bOver ? 0 : nSubstituted) << sIn;
    ASSERT_EQ(oBounded.bUnclosed, !bOver && nWarnings > 0) << sIn;
    (bOver ? nOver : nExact) += nSubstituted > 0 && nBound + 1 >= nSubstituted;
    nDiscardedFit += !bOver && nBound < nAll;
  }
  // Both sides of the bound are reached, at the byte, and texts fit that
  // would not if every value substituted counted.
  EXPECT_GT(nOver, 100);
  EXPECT_GT(nExact, 100);
  EXPECT_GT(nDiscardedFit, 100);
}

// Long texts of unclosed references: the text comes back unchanged with one
// warning; where a last reference is closed, every second one takes a name
// ending at that ")", and the many unclosed ones still warn once.
TEST(TransSymbol, LongUnclosedReferences) {
  ScopedEnv a("a", nullptr);
  std::string sOpen;
  for (int i = 0; i < 50000; ++i) sOpen += "$(";
  testing::internal::CaptureStdout();
  EXPECT_EQ(S(sTransSymbol(sOpen.c_str())), sOpen);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kUnclosed);

  const std::string sClosed = sOpen.substr(0, 2000) + "$(a)";
  int nWarnings = 0;
  size_t nSubstituted = 0;
  const std::string sWant = sExpandedByDefinition(sClosed, &nWarnings, &nSubstituted);
  testing::internal::CaptureStdout();
  EXPECT_EQ(S(sTransSymbol(sClosed.c_str())), sWant);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kUnclosed);
  EXPECT_EQ(nWarnings, 500);
}

// The bound of sTransSymbol: values of 1 MiB in all in the expansion, one
// byte more leaves the text as given with one warning; so do values that
// pass it through a name built by an inner reference, or many small ones.
// Only the values that end in the expansion count: not one substituted into
// a part given back as written (an unclosed "$(" before it), nor one that
// becomes the name of a set variable; one in the name of an unset variable
// stays, and counts.
TEST(TransSymbol, ValuesSubstitutedAreBounded) {
  const std::string sKiB(1024, 'v');
  const std::string sBig(600000, 'b');
  ScopedEnv kib("PXT_KIB", sKiB.c_str());
  ScopedEnv one("PXT_ONE", "w");
  ScopedEnv name("PXT_NAME", "KIB");
  ScopedEnv unset("PXT_UNSET", nullptr);
  ScopedEnv x("PXT_X", sBig.c_str());
  ScopedEnv big("PXT_BIG", sBig.c_str());
  std::string sAll, sWant;
  for (int i = 0; i < 1024; ++i) sAll += "$(PXT_KIB)/", sWant += sKiB + "/";
  struct Case {
    std::string sIn;
    std::string sOut;  // empty: left as given
    const char* pcWarning;
  };
  const std::string sOne(kTransSymbolMaxBytes, 'w');
  std::string sOnes;
  for (size_t i = 0; i <= kTransSymbolMaxBytes; ++i) sOnes += "$(PXT_ONE)";
  const std::string sMiBLess1K = sAll.substr(10);  // 1023 KiB of values
  const Case cases[] = {
      {sAll, sWant, ""},
      {sAll + "$(PXT_ONE)", "", kOverBound},
      {"$(PXT_ONE)" + sAll, "", kOverBound},
      // PXT_NAME's 3 bytes make a name, then 1 KiB ends in the expansion.
      {sMiBLess1K + "$(PXT_$(PXT_NAME))", sWant.substr(1024) + sKiB, ""},
      {sMiBLess1K + "$(PXT_$(PXT_NAME))$(PXT_ONE)", "", kOverBound},
      {sAll.substr(11) + "$(PXT_UNSET)$(PXT_ONE)", sWant.substr(1025) + "PXT_UNSETw", ""},
      {sMiBLess1K + "$(PXT_UNSET$(PXT_KIB))", sWant.substr(1024) + "PXT_UNSET" + sKiB, ""},
      {sMiBLess1K + "$(PXT_UNSET$(PXT_KIB))$(PXT_ONE)", "", kOverBound},
      {sOnes.substr(10), sOne, ""},
      {sOnes, "", kOverBound},
      // BIG's value goes with the part given back as written.
      {"$(PXT_X)$($(PXT_BIG)", sBig + "$($(PXT_BIG)", kUnclosed},
      {"$($(PXT_BIG)$(PXT_X)", "$($(PXT_BIG)$(PXT_X)", kUnclosed},
      {"$(PXT_X)$(PXT_X)$($(PXT_BIG)", "", kOverBound},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    const std::string sGot = S(sTransSymbol(c.sIn.c_str()));
    const std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(sGot, c.sOut.empty() ? c.sIn : c.sOut) << c.sIn.size();
    EXPECT_EQ(sOut, c.pcWarning) << c.sIn.size();
  }
}

// On its way the expansion may hold many times the bound (values that a
// "$(" before them gives back as written): 65,536 references to a 64 KiB
// value make 4 GiB in one part, which neither wraps to a short name nor is
// built. Closed by a ")", it is the name of no variable and stays, so the
// text passes the bound; under an unclosed "$(" it is given back.
TEST(TransSymbol, PartsFarBeyondTheBound) {
  const std::string sK(65536, 'k');
  ScopedEnv k("PXT_K", sK.c_str());
  std::string sRefs;
  for (int i = 0; i < 65536; ++i) sRefs += "$(PXT_K)";
  struct Case {
    std::string sIn;
    const char* pcWarning;
  };
  const Case cases[] = {
      {"$(" + sRefs + ")", kOverBound},
      {"$(" + sRefs, kUnclosed},
      {"$($(" + sRefs + ")", kUnclosed},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    const std::string sGot = S(sTransSymbol(c.sIn.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.pcWarning);
    EXPECT_TRUE(sGot == c.sIn) << sGot.size();
  }
}

}  // namespace
