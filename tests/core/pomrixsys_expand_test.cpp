// "$(" expansion of texts: the result against the recursive definition,
// the warnings and the bounds on the values substituted.

#include <gtest/gtest.h>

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
// "$(" is expanded first; its first ")" ends the name. Counts the warnings
// and the bytes of the values substituted on the way.
std::string sExpandedByDefinition(const std::string& t, int* pnWarnings, size_t* pnSubstituted) {
  const size_t p = t.find("$(");
  if (p == std::string::npos) return t;
  const std::string r = sExpandedByDefinition(t.substr(p + 2), pnWarnings, pnSubstituted);
  const size_t c = r.find(')');
  if (c == std::string::npos) {
    ++*pnWarnings;
    return t;
  }
  const std::string sName = r.substr(0, c);
  const char* pcValue = std::getenv(sName.c_str());
  const bool bSet = sName.find('=') == std::string::npos && pcValue != nullptr && *pcValue != 0;
  if (bSet) *pnSubstituted += std::strlen(pcValue);
  return t.substr(0, p) + (bSet ? std::string(pcValue) : sName) + r.substr(c + 1);
}

const char kUnclosed[] = "WARNING in sTransSymbol: no ')' found!\n";
const char kOverBound[] =
    "WARNING in sTransSymbol: the values substituted pass 1048576 bytes, text left unexpanded!\n";

// Random texts of references, parentheses and names, some set (to values
// holding references and parentheses of their own), give the result of the
// definition and one warning when the definition gives any; with a bound
// on the values substituted, the definition's result when its
// substitutions fit and the text as given when they do not.
TEST(TransSymbol, RandomTextsFollowTheDefinition) {
  ScopedEnv a("A", "1");
  ScopedEnv b("B", "x)y");
  ScopedEnv ab("AB", "$(");
  ScopedEnv under("_", "");
  ScopedEnv xx("xx", "$(A))");
  ScopedEnv unset1("x", nullptr);
  ScopedEnv unset2("Ax", nullptr);
  const char* const apcTokens[] = {"$(", "$(", ")", ")", "$", "(", "A", "B", "_", "x"};
  unsigned int uSeed = 12345;
  int nOver = 0, nExact = 0;
  for (int nCase = 0; nCase < 22000; ++nCase) {
    // Short texts, then longer ones with deeper nesting.
    std::string sIn;
    const int nTokens = static_cast<int>(rand_r(&uSeed) % (nCase < 20000 ? 16 : 400));
    for (int i = 0; i < nTokens; ++i) sIn += apcTokens[rand_r(&uSeed) % 10];
    int nWarnings = 0;
    size_t nSubstituted = 0;
    const std::string sWant = sExpandedByDefinition(sIn, &nWarnings, &nSubstituted);
    testing::internal::CaptureStdout();
    const std::string sGot = S(sTransSymbol(sIn.c_str()));
    const std::string sOut = testing::internal::GetCapturedStdout();
    ASSERT_EQ(sGot, sWant) << sIn;
    ASSERT_EQ(sOut, nWarnings > 0 ? kUnclosed : "") << sIn;

    const size_t nBound = rand_r(&uSeed) % (nSubstituted + 2);
    testing::internal::CaptureStdout();
    const tTransSymbolResult oBounded = tTransSymbolBounded(sIn.c_str(), nBound);
    ASSERT_EQ(testing::internal::GetCapturedStdout(), "") << sIn;
    const bool bOver = nSubstituted > nBound;
    ASSERT_EQ(oBounded.bOverBound, bOver) << sIn << " within " << nBound;
    ASSERT_EQ(S(oBounded.sText), bOver ? sIn : sWant) << sIn << " within " << nBound;
    ASSERT_EQ(oBounded.nSubstituted, bOver ? 0 : nSubstituted) << sIn;
    ASSERT_EQ(oBounded.bUnclosed, !bOver && nWarnings > 0) << sIn;
    (bOver ? nOver : nExact) += nSubstituted > 0 && nBound + 1 >= nSubstituted;
  }
  // Both sides of the bound are reached, at the byte.
  EXPECT_GT(nOver, 100);
  EXPECT_GT(nExact, 100);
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

// The bound of sTransSymbol: values of 1 MiB in all are substituted, one
// byte more leaves the text as given with one warning; so do values that
// pass it through a name built by an inner reference, or many small ones.
TEST(TransSymbol, ValuesSubstitutedAreBounded) {
  const std::string sKiB(1024, 'v');
  ScopedEnv kib("PXT_KIB", sKiB.c_str());
  ScopedEnv one("PXT_ONE", "w");
  ScopedEnv name("PXT_NAME", "KIB");
  ScopedEnv unset("PXT_UNSET", nullptr);
  std::string sAll, sWant;
  for (int i = 0; i < 1024; ++i) sAll += "$(PXT_KIB)/", sWant += sKiB + "/";
  struct Case {
    std::string sIn;
    std::string sOut;  // empty: left as given
  };
  const std::string sOne(kTransSymbolMaxBytes, 'w');
  std::string sOnes;
  for (size_t i = 0; i <= kTransSymbolMaxBytes; ++i) sOnes += "$(PXT_ONE)";
  const Case cases[] = {
      {sAll, sWant},
      {sAll + "$(PXT_ONE)", ""},
      {"$(PXT_ONE)" + sAll, ""},
      {sAll.substr(10) + "$(PXT_$(PXT_NAME))", ""},  // 3 bytes of PXT_NAME, then 1 KiB
      {sAll.substr(11) + "$(PXT_UNSET)$(PXT_ONE)", sWant.substr(1025) + "PXT_UNSETw"},
      {sOnes.substr(10), sOne},
      {sOnes, ""},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    const std::string sGot = S(sTransSymbol(c.sIn.c_str()));
    const std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(sGot, c.sOut.empty() ? c.sIn : c.sOut) << c.sIn.size();
    EXPECT_EQ(sOut, c.sOut.empty() ? kOverBound : "") << c.sIn.size();
  }
}

}  // namespace
