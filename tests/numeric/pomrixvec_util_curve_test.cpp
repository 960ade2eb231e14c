// Splines, inverse tables, envelopes, integer maps, rounding, plot files and
// the skipped-argument test.
#include "pomrixvec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Elements are added one by one, so an empty vector gives an array to which nothing was added. The
// case tables rely on this for their empty inputs.
itr<double> afOf(const std::vector<double>& a) {
  itr<double> af;
  for (double d : a) af.add(d);
  return af;
}

// Copies size() consecutive elements starting at the public pointer d, so the result stays valid
// when the array later changes.
std::vector<double> aOf(const itr<double>& af) {
  return std::vector<double>(af.d, af.d + af.size());
}

std::vector<int> anOf(const itr<int>& an) { return std::vector<int>(an.d, an.d + an.size()); }

// ASSERT_EQ returns from this helper only: a size mismatch skips the element loop, which would
// otherwise read past the shorter vector, but the calling test goes on with its next case. A
// tolerance of 0 demands exact equality.
void ExpectNear(const std::vector<double>& a, const std::vector<double>& b, double dTol,
                const char* pcWhat) {
  ASSERT_EQ(a.size(), b.size()) << pcWhat;
  for (size_t i = 0; i < a.size(); i++) EXPECT_NEAR(a[i], b[i], dTol) << pcWhat << " [" << i << "]";
}

TEST(Spline, ReproducesCubicsAndNaturalEnds) {
  // A cubic with its exact end slopes is reproduced exactly.
  auto f = [](double x) { return x * x * x - 2 * x + 1; };
  // The exact first derivative supplies the end slopes. The second derivative is 6x, which is what
  // the table y2 must hold at each knot, for example 21 at x = 3.5.
  auto fp = [](double x) { return 3 * x * x - 2; };
  std::vector<double> x = {0, 0.5, 1.5, 2, 3.5}, y, y2(5);
  for (double d : x) y.push_back(f(d));
  ASSERT_EQ(nSplineCompute(x.data(), y.data(), 5, fp(0), fp(3.5), y2.data()), 0);
  for (int i = 0; i < 5; i++) EXPECT_NEAR(y2[i], 6 * x[i], 1e-9);
  for (double t : {0.1, 0.7, 1.9, 3.0}) {
    // Finds the interval with x[k] < t <= x[k + 1]; t = 1.9 stops at k = 2, between 1.5 and 2. The
    // search has no bound of its own, so every t must stay at or below the last knot, 3.5.
    int k = 0;
    while (x[k + 1] < t) k++;
    EXPECT_NEAR(fSplineCalc(t, x[k], y[k], y2[k], x[k + 1], y[k + 1], y2[k + 1]), f(t), 1e-9);
    // The ends may be given in either order.
    EXPECT_NEAR(fSplineCalc(t, x[k + 1], y[k + 1], y2[k + 1], x[k], y[k], y2[k]), f(t), 1e-9);
  }
  // Natural ends: zero second derivative at both ends; a straight line stays
  // straight.
  std::vector<double> yl = {1, 2, 4, 5, 8};  // y = 2x + 1
  for (size_t i = 0; i < yl.size(); i++) yl[i] = 2 * x[i] + 1;
  // An end slope of 1e30 is a request for a natural end, not a real slope.
  ASSERT_EQ(nSplineCompute(x.data(), yl.data(), 5, 1e30, 1e30, y2.data()), 0);
  for (double d : y2) EXPECT_NEAR(d, 0.0, 1e-12);
  std::vector<double> yq = {0, 1, 0};
  std::vector<double> xq = {0, 1, 2}, y2q(3);
  nSplineCompute(xq.data(), yq.data(), 3, 1e30, 1e30, y2q.data());
  EXPECT_EQ(y2q[0], 0.0);
  EXPECT_EQ(y2q[2], 0.0);
  // With unit spacing and zero ends, the middle equation is 4 * y2[1] = 6 * (0 - 2 * 1 + 0) = -12,
  // hence -3.
  EXPECT_NEAR(y2q[1], -3.0, 1e-12);
  // Degenerate sizes and intervals.
  double dOne = 5.0, dY2 = 9.0;
  EXPECT_EQ(nSplineCompute(&dOne, &dOne, 1, 0, 0, &dY2), 0);
  EXPECT_EQ(dY2, 0.0);
  // With no points the call must succeed without touching any of the null arrays.
  EXPECT_EQ(nSplineCompute(nullptr, nullptr, 0, 0, 0, nullptr), 0);
  // Both ends lie at x = 1, so dividing by the interval width would fail; the common ordinate 3 is
  // expected instead.
  EXPECT_EQ(fSplineCalc(1.0, 1.0, 3.0, 0.0, 1.0, 3.0, 0.0), 3.0);
}

TEST(InvFunc, TablesAndFailures) {
  // The table aY is sampled at dStartX + i * dStepX, and aX lists the interpolated x for y =
  // dStartY, dStartY + dStepY and so on. In "rising, grid", y = 1 lies half way between 0 and 2,
  // so x = 10 + 0.5 * 0.5 = 10.25. Values of y below the table take the x of its nearest end. With
  // the start above the end, the expected list climbs from y = 1 to 2.5, one step short of the
  // table's maximum 3.
  struct Case {
    const char* pcName;
    std::vector<double> aY;
    double dStartX, dStepX, dStartY, dEndY, dStepY;
    bool bForce;
    int nResult;
    std::vector<double> aX;
    std::vector<double> aYAfter;  // the table after the call
  } aCases[] = {
      {"rising", {0, 1, 2, 3}, 0, 1, 0.5, 2.5, 1, false, 0, {0.5, 1.5}, {0, 1, 2, 3}},
      {"rising, grid", {0, 2, 4}, 10, 0.5, 1, 4, 1, false, 0, {10.25, 10.5, 10.75}, {0, 2, 4}},
      {"falling", {3, 2, 1, 0}, 0, 1, 0.5, 2.5, 1, false, 0, {2.5, 1.5}, {3, 2, 1, 0}},
      {"beyond the ends", {1, 2, 3}, 0, 1, 0, 4.5, 1.5, false, 0, {0, 0.5, 2}, {1, 2, 3}},
      {"not monotonic", {0, 2, 1, 3}, 0, 1, 0, 3, 1, false, 1, {}, {0, 2, 1, 3}},
      {"forced rising", {0, 2, 1, 3}, 0, 1, 0.5, 3, 1, true, 0, {0.25, 0.75, 2.5},
       {0, 2, 2, 3}},
      {"forced falling (tie)", {3, 1, 2, 0}, 0, 1, 0.5, 2.5, 1, true, 0, {2.5, 0.75},
       {3, 1, 1, 0}},
      {"empty", {}, 0, 1, 0, 1, 1, false, 1, {}, {}},
      {"single value", {2}, 5, 1, 0, 3, 1, false, 0, {5, 5, 5}, {2}},
      {"start above end", {0, 1, 2, 3}, 0, 1, 1, 0, 0.5, false, 0, {1, 1.5, 2, 2.5}, {0, 1, 2, 3}},
      {"zero step", {0, 1}, 0, 1, 0, 1, 0, false, 1, {}, {0, 1}},
  };
  for (const Case& c : aCases) {
    itr<double> afY = afOf(c.aY);
    // The stale values 99 show whether the call really replaces the output.
    itr<double> afX = afOf({99, 99});
    EXPECT_EQ(nInvFunc(c.dStartX, c.dStepX, afY, c.dStartY, c.dEndY, c.dStepY, afX, c.bForce),
              c.nResult)
        << c.pcName;
    // A failure on a table with values must also empty the output. For the empty table only the
    // return code is checked, so the output contents are left open there.
    if (c.nResult == 0 || c.aY.size() > 0) ExpectNear(aOf(afX), c.aX, 1e-12, c.pcName);
    // Exact comparison: only the forced cases may alter the table, where {0, 2, 1, 3} becomes {0,
    // 2, 2, 3}.
    ExpectNear(aOf(afY), c.aYAfter, 0, c.pcName);
  }
}

TEST(Envelope, UpperAndLower) {
  // Mode 0 raises dips to the straight line between neighbouring tops, mode 1 mirrors this for the
  // lower side. In "by x" the tops are (1, 5) and (5, 4), so the dip at x = 4 becomes 5 - 3/4 =
  // 4.25. An upper limit of -1 means the last element; outside the limits values are copied
  // unchanged.
  struct Case {
    const char* pcName;
    int nMode;
    std::vector<double> aY;
    int nLower, nUpper;
    std::vector<double> aX;  // empty: by index
    std::vector<double> aOut;
  } aCases[] = {
      {"secondary top", 0, {0, 5, 2, 4, 1}, 0, -1, {}, {0, 5, 4.5, 4, 1}},
      {"by x", 0, {0, 5, 2, 4, 1}, 0, -1, {0, 1, 4, 5, 6}, {0, 5, 4.25, 4, 1}},
      {"left side", 0, {3, 1, 2, 6, 0}, 0, -1, {}, {3, 4, 5, 6, 0}},
      {"long rise", 0, {9, 1, 2, 3, 0}, 0, -1, {}, {9, 7, 5, 3, 0}},
      {"lower", 1, {0, -5, -2, -4, -1}, 0, -1, {}, {0, -5, -4.5, -4, -1}},
      {"range", 0, {1, 0, 5, 2, 4, 1, 9}, 1, 5, {}, {1, 0, 5, 4.5, 4, 1, 9}},
      {"already monotone", 0, {1, 2, 3, 2, 1}, 0, -1, {}, {1, 2, 3, 2, 1}},
      {"single", 0, {4}, 0, -1, {}, {4}},
  };
  for (const Case& c : aCases) {
    itr<double> afIn = afOf(c.aY), afOut;
    itr<double> afX = afOf(c.aX);
    EXPECT_EQ(nUpperLowerEnvelope(c.nMode, afIn, afOut, c.nLower, c.nUpper,
                                  c.aX.empty() ? nullptr : &afX),
              0);
    ExpectNear(aOf(afOut), c.aOut, 1e-12, c.pcName);
  }
  // Empty input writes nothing; the output may be the input array.
  itr<double> afEmpty, afOut = afOf({7});
  EXPECT_EQ(nUpperLowerEnvelope(0, afEmpty, afOut, 0, -1, nullptr), 0);
  EXPECT_EQ(aOf(afOut), (std::vector<double>{7}));
  itr<double> afSame = afOf({0, 5, 2, 4, 1});
  nUpperLowerEnvelope(0, afSame, afSame, 0, -1, nullptr);
  ExpectNear(aOf(afSame), {0, 5, 4.5, 4, 1}, 1e-12, "in place");
}

TEST(Mapping, OneToManyLists) {
  itr<int> anMap, anTo;
  EXPECT_EQ(nAddToMapping(anMap, 0, 1, false), 1);  // empty array
  EXPECT_EQ(nGetMapping(anMap, 0, anTo, false), 1);
  ASSERT_EQ(nCreateMapping(anMap, 3), 0);
  EXPECT_EQ(anOf(anMap), (std::vector<int>{3, -1, -1, -1}));
  EXPECT_EQ(nAddToMapping(anMap, 1, 7, false), 0);
  EXPECT_EQ(nAddToMapping(anMap, 1, 9, false), 0);
  EXPECT_EQ(nAddToMapping(anMap, 1, 7, true), 0);  // already there: no change
  EXPECT_EQ(nAddToMapping(anMap, 2, 7, true), 0);
  // Element 0 is the number of keys, elements 1 to 3 are the list heads of keys 0 to 2, and -1
  // ends a list. Pairs of (next position, value) follow. Key 1 starts at 6, which holds 9 and
  // leads to 4, which holds 7, so the newest value comes first. Key 2 gets its own 7 because the
  // duplicate check looks at one key's list only.
  EXPECT_EQ(anOf(anMap), (std::vector<int>{3, -1, 6, 8, -1, 7, 4, 9, -1, 7}));
  const std::vector<int> anBefore = anOf(anMap);
  EXPECT_EQ(nAddToMapping(anMap, 3, 1, false), 1);
  EXPECT_EQ(nAddToMapping(anMap, -1, 1, false), 1);
  EXPECT_EQ(anOf(anMap), anBefore);

  struct Case {
    int nKey;
    bool bFIFO;
    int nResult;
    std::vector<int> anValues;
  } aCases[] = {{1, false, 0, {9, 7}}, {1, true, 0, {7, 9}}, {2, false, 0, {7}},
                {0, false, 0, {}},     {3, false, 1, {5}},   {-1, true, 1, {5}}};
  for (const Case& c : aCases) {
    // The leftover 5 tells the outcomes apart: a valid key without values empties the list, while
    // a bad key leaves it alone.
    anTo.clear();
    anTo.add(5);
    EXPECT_EQ(nGetMapping(anMap, c.nKey, anTo, c.bFIFO), c.nResult) << c.nKey;
    EXPECT_EQ(anOf(anTo), c.anValues) << c.nKey;
  }
  // A damaged node position ends the walk instead of leaving the array.
  anMap.d[8] = 1000;
  // Key 1 now goes from 6 to 7, where the pair reads as next 9 and value 1000. A pair at 9 would
  // need element 10 of a ten-element array, and its next position is 7 again, so the walk needs
  // both a range check and a limit on steps.
  anMap.d[6] = 7;  // a node pointing at itself... within the array, guarded
  EXPECT_EQ(nGetMapping(anMap, 1, anTo, false), 0);
  EXPECT_LE(anTo.size(), anMap.size());
}

TEST(Rounding, ModesAndMultiples) {
  // Mode 0 rounds to nearest with halves away from zero, mode 1 away from zero, mode 2 towards
  // zero. Negative digits round left of the point: -2 means hundreds. The value 2.375 is exact in
  // binary, so it is a true half.
  struct Case {
    double dIn;
    int nDigits;
    int nMode;
    double dOut;
  } aCases[] = {{2.375, 2, 0, 2.38},  {-2.375, 2, 0, -2.38}, {-2.341, 2, 1, -2.35},
                {-2.349, 2, 2, -2.34}, {0.0, 3, 1, 0.0},     {2.5, 0, 0, 3.0},
                {2.4, 0, 0, 2.0},     {-0.5, 0, 0, -1.0},    {1234.0, -2, 0, 1200.0},
                {1250.0, -2, 0, 1300.0}, {7.1, 0, 1, 8.0},   {7.9, 0, 2, 7.0}};
  for (const Case& c : aCases)
    EXPECT_NEAR(dRoundOff(c.dIn, c.nDigits, static_cast<POMRIX_WORD>(c.nMode)), c.dOut, 1e-12)
        << c.dIn << " " << c.nDigits << " " << c.nMode;

  EXPECT_EQ(dGetNearestMultipleInteger(17.0, 5, 0), 15.0);
  EXPECT_EQ(dGetNearestMultipleInteger(17.0, 5, 1), 20.0);
  // A multiple of zero returns the input unchanged, which avoids a division by zero.
  EXPECT_EQ(dGetNearestMultipleInteger(17.0, 0, 0), 17.0);
  EXPECT_EQ(dGetNearestMultipleInteger(-17.5, 5, 0), -20.0);

  // On a tie, mode 0 takes the candidate listed first, mode 1 the larger and mode 2 the smaller.
  // Without candidates the value itself is rounded, and results outside the int range are clamped
  // to its limits.
  struct NearCase {
    double dIn;
    std::vector<int> an;
    int nMode;
    int nOut;
  } aNear[] = {{2.5, {2, 3}, 1, 3},      {2.5, {2, 3}, 2, 2},   {2.5, {2, 3}, 0, 2},
               {2.5, {3, 2}, 0, 3},      {2.5, {3, 2}, 2, 2},   {9.0, {1, 5, 8, 20}, 0, 8},
               {-4.0, {1, -3, -6}, 0, -3}, {2.5, {}, 0, 3},     {2.5, {}, 2, 2},
               {1e20, {}, 0, 2147483647}, {-1e20, {}, 0, -2147483647 - 1}};
  for (NearCase& c : aNear)
    EXPECT_EQ(nGetNearestIntFromVector(c.dIn, c.an, static_cast<POMRIX_WORD>(c.nMode)), c.nOut)
        << c.dIn << " mode " << c.nMode;
}

TEST(Plot, WritesAndAppendsCurves) {
  pomrix_test::TempDir oDir;
  const std::string sFile = oDir.file("curve.plt");
  itr<double> afY = afOf({1.5, -2}), afX = afOf({10, 20});
  // Nothing remembered yet: an empty name cannot be opened.
  EXPECT_EQ(nPlot("", afY, &afX), 1);
  // Both failures hold only while no name has been remembered, so these calls must precede every
  // successful plot in the process.
  EXPECT_EQ(nPlot(nullptr, afY, 0.0, 1.0), 1);
  ASSERT_EQ(nPlot(sFile.c_str(), afY, &afX), 0);
  // The null name appends to the remembered file after a blank line, and the null x array makes
  // the index the abscissa.
  ASSERT_EQ(nPlot(nullptr, afY, nullptr), 0);
  EXPECT_EQ(pomrix_test::ReadFile(sFile),
            "10.000000 1.500000\n20.000000 -2.000000\n\n0.000000 1.500000\n1.000000 -2.000000\n");
  // The start-and-step writer remembers its own name and appends without a
  // blank line.
  const std::string sFile2 = oDir.file("grid.plt");
  ASSERT_EQ(nPlot(sFile2.c_str(), afY, 0.5, 0.25), 0);
  ASSERT_EQ(nPlot("", afY, 1.0, 1.0), 0);
  EXPECT_EQ(pomrix_test::ReadFile(sFile2),
            "0.500000 1.500000\n0.750000 -2.000000\n1.000000 1.500000\n2.000000 -2.000000\n");
  // A new name truncates.
  ASSERT_EQ(nPlot(sFile.c_str(), afY, 3.0, 0.0), 0);
  EXPECT_EQ(pomrix_test::ReadFile(sFile), "3.000000 1.500000\n3.000000 -2.000000\n");
  EXPECT_EQ(nPlot(oDir.file("no/such/dir.plt").c_str(), afY, nullptr), 1);
}

TEST(CommandLine, SkippedArguments) {
  // Only an empty argument or a lone backslash is skipped. In source form "\\" is one character,
  // so "\\\\" is two and is kept.
  struct Case {
    const char* pcArg;
    bool bSkip;
  } aCases[] = {{"", true}, {"\\", true}, {"\\\\", false}, {"-a", false}, {"x\\", false}};
  for (const Case& c : aCases) {
    CaptureStdout();
    EXPECT_EQ(bIsSkipCommandLineArgument(c.pcArg), c.bSkip) << c.pcArg;
    EXPECT_EQ(GetCapturedStdout(), c.bSkip ? "\n--------- Skipping argument --------\n" : "")
        << c.pcArg;
  }
}

}  // namespace
