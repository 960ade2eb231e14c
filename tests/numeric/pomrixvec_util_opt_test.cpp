// Reverse-communication optimisers: simplex, multi-start driver, bisection.
#include "pomrixvec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

itr<double> afOf(const std::vector<double>& a) {
  itr<double> af;
  for (double d : a) af.add(d);
  return af;
}

std::vector<double> aOf(const itr<double>& af) {
  return std::vector<double>(af.d, af.d + af.size());
}

double fBowl(const std::vector<double>& p) {
  return (p[0] - 1) * (p[0] - 1) + (p[1] + 2) * (p[1] + 2) + 0.01;
}

TEST(Simplex, ConvergesOnTheMinimumAlongItsVertices) {
  // Two step sizes give two vertices: the simplex searches the line through
  // them.  The start value (taken for vertex 0) is made the worst, so vertex
  // 0 is soon replaced by evaluated points.
  int nTested = 0;
  for (unsigned nSeed = 1; nSeed <= 12; nSeed++) {
    srand(nSeed);
    itr<double> afStep = afOf({1.0, 0.5});
    itr<double> afDelta;
    int nStatus = nSimplexRun(1e9, afDelta, &afStep);
    const std::vector<double> v = aOf(m_aafParamPointVectors);
    if (v[0] == v[2] && v[1] == v[3]) continue;  // both vertices at one corner
    nTested++;
    int nEvals = 0;
    while (nStatus == 0 && nEvals++ < 10000) nStatus = nSimplexRun(fBowl(aOf(afDelta)), afDelta, nullptr);
    ASSERT_EQ(nStatus, 1) << nSeed;
    // The minimum of the bowl on the line through the two vertices.
    const double d0 = v[2] - v[0], d1 = v[3] - v[1];
    const double t = ((1 - v[0]) * d0 + (-2 - v[1]) * d1) / (d0 * d0 + d1 * d1);
    const std::vector<double> aLineMin = {v[0] + t * d0, v[1] + t * d1};
    const std::vector<double> aResult = aOf(afDelta);
    EXPECT_NEAR((aResult[0] - v[0]) * d1 - (aResult[1] - v[1]) * d0, 0.0, 1e-9) << nSeed;
    // Two vertices also meet the relative test when they straddle the
    // minimum at nearly equal values, so the result lies near it in value.
    EXPECT_LT(fBowl(aResult), fBowl(aLineMin) * 1.1) << nSeed;
    EXPECT_LT(fBowl(aResult), 1.01 * std::min(fBowl({v[0], v[1]}), fBowl({v[2], v[3]}))) << nSeed;
  }
  EXPECT_GE(nTested, 3);
}

TEST(Simplex, VerticesAndImmediateConvergence) {
  srand(3);
  itr<double> afStep = afOf({2.0, 0.5});
  itr<double> afDelta;
  // N + 1 vertices of random signs times the steps; vertex 0 takes the start
  // value and vertex 1 is handed out.
  ASSERT_EQ(nSimplexRun(5.0, afDelta, &afStep), 0);
  ASSERT_EQ(m_aafParamPointVectors.size(), 6);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(std::fabs(m_aafParamPointVectors[2 * i]), 2.0);
    EXPECT_EQ(std::fabs(m_aafParamPointVectors[2 * i + 1]), 0.5);
  }
  const std::vector<double> v = aOf(m_aafParamPointVectors);
  EXPECT_EQ(aOf(afDelta), (std::vector<double>{v[2], v[3]}));
  // Equal values that are not 0: converged at once, with vertex 0.
  ASSERT_EQ(nSimplexRun(5.0, afDelta, nullptr), 1);
  EXPECT_EQ(aOf(afDelta), (std::vector<double>{v[0], v[1]}));
}

TEST(Simplex, ReflectionExpansionContractionAndShrink) {
  itr<double> afStep = afOf({1.0, 1.0});
  itr<double> afDelta;
  srand(5);
  ASSERT_EQ(nSimplexRun(1.0, afDelta, &afStep), 0);
  const std::vector<double> v = aOf(m_aafParamPointVectors);
  auto aAt = [&v](double a, double b) {  // a vertex0 + b vertex1
    return std::vector<double>{a * v[0] + b * v[2], a * v[1] + b * v[3]};
  };
  auto vExpect = [&afDelta](const std::vector<double>& a) {
    ASSERT_EQ(afDelta.size(), 2);
    EXPECT_NEAR(afDelta[0], a[0], 1e-12);
    EXPECT_NEAR(afDelta[1], a[1], 1e-12);
  };
  // Vertex 1 (value 4) is worst: reflected through vertex 0.
  ASSERT_EQ(nSimplexRun(4.0, afDelta, nullptr), 0);
  vExpect(aAt(2, -1));
  // Better than every vertex: it replaces vertex 1, and the expansion is
  // tried with factor -2 on the vertex now in the worst place.
  ASSERT_EQ(nSimplexRun(0.5, afDelta, nullptr), 0);
  const std::vector<double> r = aAt(2, -1);
  vExpect({3 * v[0] - 2 * r[0], 3 * v[1] - 2 * r[1]});
  // A poor expansion is dropped; vertex 0 (value 1) is now worst and
  // reflected through the accepted point.
  ASSERT_EQ(nSimplexRun(100.0, afDelta, nullptr), 0);
  vExpect({2 * r[0] - v[0], 2 * r[1] - v[1]});
  // Worse than the other vertex: contraction halfway to it.
  ASSERT_EQ(nSimplexRun(50.0, afDelta, nullptr), 0);
  vExpect({0.5 * (v[0] + r[0]), 0.5 * (v[1] + r[1])});
  // Still no better: shrink toward the best and collect again from vertex 0.
  ASSERT_EQ(nSimplexRun(60.0, afDelta, nullptr), 0);
  EXPECT_EQ(m_nSimplexState1, 0);
  vExpect({0.5 * (v[0] + r[0]), 0.5 * (v[1] + r[1])});
  ASSERT_EQ(nSimplexRun(0.7, afDelta, nullptr), 0);
  vExpect(r);
}

TEST(Simplex, FailuresAndZeroValues) {
  itr<double> afDelta;
  itr<double> afStep = afOf({1.0, 1.0});
  // All values 0: the relative test is not met and a reflection follows.
  ASSERT_EQ(nSimplexRun(0.0, afDelta, &afStep), 0);
  EXPECT_EQ(nSimplexRun(0.0, afDelta, nullptr), 0);
  EXPECT_EQ(m_nSimplexState1, 1);
  EXPECT_EQ(m_nSimplexState2, 1);
  // Every vertex 1e10 or more: failed, zeros handed back.
  ASSERT_EQ(nSimplexRun(1e10, afDelta, &afStep), 0);
  EXPECT_EQ(nSimplexRun(2e10, afDelta, nullptr), 2);
  EXPECT_EQ(aOf(afDelta), (std::vector<double>{0.0, 0.0}));
  // Fewer than two step sizes cannot form a trial point.
  for (const std::vector<double>& a : {std::vector<double>{}, std::vector<double>{1.0}}) {
    itr<double> afFew = afOf(a);
    EXPECT_EQ(nSimplexRun(1.0, afDelta, &afFew), 2);
    EXPECT_EQ(nSimplexRun(1.0, afDelta, nullptr), 2);
  }
  // The steps may be given in the array that receives the points.
  itr<double> afSame = afOf({1.0, 2.0});
  EXPECT_EQ(nSimplexRun(1.0, afSame, &afSame), 0);
  EXPECT_EQ(std::fabs(afSame[1]), 2.0);
}

TEST(MultiOptimize, BatchesOfTrials) {
  double fValue = 0;
  itr<double> afParams;
  // Bad set-ups.
  EXPECT_EQ(nMultiOptimize(fValue, afParams, true, 2, 3, 1, 1), 2);
  EXPECT_EQ(nMultiOptimize(fValue, afParams, true, 2, 0, 1, 1), 2);

  ASSERT_EQ(nMultiOptimize(fValue, afParams, true, 2, 1, 1, 1), 0);
  itr<double> afEmpty;
  EXPECT_EQ(nMultiOptimize(fValue, afEmpty, true, 0, 0, 0, 0), 2);
  afParams = afOf({1.0, 2.0});
  EXPECT_EQ(nMultiOptimize(fValue, afParams, true, 0, 0, 0, 0), 0);  // collected
  EXPECT_EQ(nMultiOptimize(fValue, afParams, true, 0, 0, 0, 0), 0);  // handed out
  EXPECT_EQ(aOf(afParams), (std::vector<double>{1.0, 2.0}));
  fValue = 7.0;
  afParams = afOf({1.5, 2.5});
  EXPECT_EQ(nMultiOptimize(fValue, afParams, true, 0, 0, 0, 0), 0);
  EXPECT_EQ(aOf(afParams), (std::vector<double>{1.0, 2.0}));
  fValue = 3.0;
  afParams = afOf({0.5, 1.5});
  EXPECT_EQ(nMultiOptimize(fValue, afParams, true, 0, 0, 0, 0), 1);
  EXPECT_EQ(fValue, 3.0);
  EXPECT_EQ(aOf(afParams), (std::vector<double>{0.5, 1.5}));

  // Maximising over two start solutions, two trials, two slots, printing.
  ASSERT_EQ(nMultiOptimize(fValue, afEmpty, false, 2, 2, 2, 2), 0);
  afParams = afOf({0.0});
  ASSERT_EQ(nMultiOptimize(fValue, afParams, false, 0, 0, 0, 0), 0);
  afParams = afOf({10.0});
  ASSERT_EQ(nMultiOptimize(fValue, afParams, false, 0, 0, 0, 0), 0);
  afParams = afOf({99.0});
  ASSERT_EQ(nMultiOptimize(fValue, afParams, false, 0, 0, 0, 0), 0);
  // Hand-outs: 0, 0, 10, 10 in the first trial; results reported for each.
  std::vector<double> aOut;
  const double adResults[] = {1.0, 5.0, 2.0, 4.0};
  const double adPoints[] = {0.1, 0.2, 10.1, 10.2};
  m_bMultiOptimizePrint = true;
  CaptureStdout();
  for (int i = 0; i < 4; i++) {
    aOut.push_back(afParams[0]);
    fValue = adResults[i];
    afParams = afOf({adPoints[i]});
    ASSERT_EQ(nMultiOptimize(fValue, afParams, false, 0, 0, 0, 0), 0) << i;
  }
  const std::string sOut = GetCapturedStdout();
  m_bMultiOptimizePrint = false;
  EXPECT_EQ(aOut, (std::vector<double>{0.0, 0.0, 10.0, 10.0}));
  EXPECT_EQ(sOut,
            "Trial [0] Slot [0]     1.00 [    0.10 ]\n"
            "Trial [0] Slot [1]     5.00 [    0.20 ]\n"
            "Trial [0] Slot [0]     2.00 [   10.10 ]\n"
            "Trial [0] Slot [0]     4.00 [   10.20 ]\n");
  // The second trial starts from the slots: 10.2 and 0.2.
  EXPECT_EQ(afParams[0], 10.2);
  for (int i = 0; i < 3; i++) {
    fValue = 0.0;
    ASSERT_EQ(nMultiOptimize(fValue, afParams, false, 0, 0, 0, 0), 0);
  }
  EXPECT_EQ(afParams[0], 0.2);
  fValue = 6.0;
  afParams = afOf({0.3});
  EXPECT_EQ(nMultiOptimize(fValue, afParams, false, 0, 0, 0, 0), 1);
  EXPECT_EQ(fValue, 6.0);
  EXPECT_EQ(afParams[0], 0.3);
  // A parameter vector of another size is refused.
  ASSERT_EQ(nMultiOptimize(fValue, afEmpty, false, 1, 1, 1, 2), 0);
  afParams = afOf({1.0, 2.0});
  ASSERT_EQ(nMultiOptimize(fValue, afParams, false, 0, 0, 0, 0), 0);
  afParams = afOf({1.0});
  EXPECT_EQ(nMultiOptimize(fValue, afParams, false, 0, 0, 0, 0), 2);
}

TEST(MultiOptimize, NearResultsReplaceTheirSlot) {
  double fValue = 0;
  itr<double> afParams;
  m_fMultiOptimizeMaxDist = 1.0;
  ASSERT_EQ(nMultiOptimize(fValue, afParams, true, 3, 2, 1, 1), 0);
  afParams = afOf({0.0});
  ASSERT_EQ(nMultiOptimize(fValue, afParams, true, 0, 0, 0, 0), 0);
  ASSERT_EQ(nMultiOptimize(fValue, afParams, true, 0, 0, 0, 0), 0);
  // 5.0 at x 0, then 4.0 at x 0.5 (near: replaces it), then 9.0 at x 5 (a new slot).
  const double adResults[] = {5.0, 4.0, 9.0};
  const double adPoints[] = {0.0, 0.5, 5.0};
  int nStatus = 0;
  for (int i = 0; i < 3; i++) {
    fValue = adResults[i];
    afParams = afOf({adPoints[i]});
    nStatus = nMultiOptimize(fValue, afParams, true, 0, 0, 0, 0);
  }
  m_fMultiOptimizeMaxDist = 0.0;
  EXPECT_EQ(nStatus, 1);
  EXPECT_EQ(aOf(m_afMultiOptimizeBestValues), (std::vector<double>{4.0, 9.0}));
  EXPECT_EQ(fValue, 4.0);
  EXPECT_EQ(afParams[0], 0.5);
}

TEST(Bisection, SequencesAndBracketing) {
  struct Case {
    const char* pcName;
    std::function<double(double)> fn;
    double dMin, dMax, dTarget, dTol;
    std::vector<double> aTests;  // fTest values handed out
    int nEnd;
    double dAnswer;
  } aCases[] = {
      {"identity", [](double x) { return x; }, 0, 10, 5, 1, {0, 10, 5, 2.5, 3.75, 4.375}, 1, 4.375},
      {"decreasing", [](double x) { return -x; }, 0, 10, -5, 1, {0, 10, 5, 7.5, 6.25, 5.625}, 1,
       5.625},
      {"not bracketed", [](double x) { return x; }, 0, 10, 11, 1, {0, 10}, 2, 10},
  };
  for (const Case& c : aCases) {
    int nState = 0;
    double fTest = -1, fResult = 0;
    std::vector<double> aTests;
    int nStatus;
    while ((nStatus = nBisection(nState, c.dMin, c.dMax, fTest, fResult, c.dTarget, c.dTol)) == 0) {
      aTests.push_back(fTest);
      fResult = c.fn(fTest);
      ASSERT_LT(aTests.size(), 100u);
    }
    EXPECT_EQ(nStatus, c.nEnd) << c.pcName;
    EXPECT_EQ(aTests, c.aTests) << c.pcName;
    EXPECT_EQ(fTest, c.dAnswer) << c.pcName;
  }
  // Bisection of x^3 = 2 to a fine tolerance.
  int nState = 0;
  double fTest = 0, fResult = 0;
  while (nBisection(nState, 0, 2, fTest, fResult, 2.0, 1e-9) == 0) fResult = fTest * fTest * fTest;
  EXPECT_NEAR(fTest, std::cbrt(2.0), 1e-8);
}

}  // namespace
