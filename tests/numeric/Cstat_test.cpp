// Statistics accumulator: element statistics over the included values,
// outlier marking, raw mode, copies and the random deviates.
#include "Cstat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

struct Elem {
  double x;
  double w;
  bool bIn;
};

void vFill(Cstat& st, const std::vector<Elem>& a) {
  for (const Elem& e : a) st.vAdd(e.x, e.w, e.bIn);
}

void vFill(Cstat& st, const std::vector<double>& a) {
  for (double d : a) st.vAdd(d, 1.0, true);
}

std::vector<bool> abMarks(Cstat& st) {
  std::vector<bool> ab;
  for (int i = 0; i < st.nSize(); i++) ab.push_back(st.bIsMarked(i));
  return ab;
}

TEST(Cstat, StatisticsOfKnownSamples) {
  struct Case {
    const char* pcName;
    std::vector<Elem> a;
    double dAvg, dSd, dMin, dMax;
  } aCases[] = {
      {"textbook sample",
       {{2, 1, 1}, {4, 1, 1}, {4, 1, 1}, {4, 1, 1}, {5, 1, 1}, {5, 1, 1}, {7, 1, 1}, {9, 1, 1}},
       5.0, std::sqrt(32.0 / 7.0), 2, 9},
      {"one excluded", {{1, 1, 1}, {2, 1, 1}, {3, 1, 0}}, 1.5, 0.70710678, 1, 2},
      // The average is weighted, the deviation is not.
      {"weighted", {{1, 3, 1}, {5, 1, 1}}, 2.0, std::sqrt(8.0), 1, 5},
      {"single value", {{4, 1, 1}}, 4.0, 0.0, 4, 4},
      {"none included", {{4, 1, 0}, {6, 1, 0}}, 0.0, 0.0, 0, 0},
      {"empty", {}, 0.0, 0.0, 0, 0},
      // Equal values whose sums do not cancel exactly still give 0, not NaN.
      {"equal values", {{0.1, 1, 1}, {0.1, 1, 1}, {0.1, 1, 1}}, 0.1, 0.0, 0.1, 0.1},
      {"ties keep the first", {{3, 1, 1}, {-1, 1, 1}, {-1, 1, 1}, {3, 1, 1}}, 1.0,
       std::sqrt(16.0 / 3.0), -1, 3},
  };
  for (const Case& c : aCases) {
    Cstat st(0, 16);
    vFill(st, c.a);
    EXPECT_NEAR(st.fStandardDeviation(true), c.dSd, 1e-7) << c.pcName;
    EXPECT_NEAR(st.fAverage(false), c.dAvg, 1e-12) << c.pcName;
    EXPECT_NEAR(st.fAverage(true), c.dAvg, 1e-12) << c.pcName;
    EXPECT_NEAR(st.fStandardDeviation(false), c.dSd, 1e-7) << c.pcName;
    EXPECT_DOUBLE_EQ(st.fMin(), c.dMin) << c.pcName;
    EXPECT_DOUBLE_EQ(st.fMax(), c.dMax) << c.pcName;
  }
  Cstat st;
  vFill(st, {{3, 1, 1}, {-1, 1, 1}, {-1, 1, 1}, {3, 1, 1}});
  EXPECT_EQ(st.nMin(), 1);
  EXPECT_EQ(st.nMax(), 0);
}

TEST(Cstat, CachedValuesChangeOnlyOnRecompute) {
  Cstat st;
  vFill(st, {1.0, 3.0});
  EXPECT_DOUBLE_EQ(st.fAverage(true), 2.0);
  st.vAdd(8.0, 1.0, true);
  EXPECT_DOUBLE_EQ(st.fAverage(false), 2.0);
  EXPECT_DOUBLE_EQ(st.fAverage(true), 4.0);
}

TEST(Cstat, AccessorsMarkersAndGrowth) {
  Cstat st(0, 16);
  for (int i = 0; i < 40; i++) st.vAdd(i, 1.0, true);
  ASSERT_EQ(st.nSize(), 40);
  EXPECT_DOUBLE_EQ(st.fGet(39), 39.0);
  EXPECT_DOUBLE_EQ(st.fAverage(true), 19.5);
  // Out of range reaches the shared error slot.
  EXPECT_EQ(&st.fGet(40), &Cstat::ms_fErrRef);
  EXPECT_EQ(&st.fGet(-1), &Cstat::ms_fErrRef);
  EXPECT_FALSE(st.bIsMarked(40));

  Cstat st3;
  vFill(st3, {1, 2, 3});
  EXPECT_FALSE(st3.bMark(true, 7));
  EXPECT_FALSE(st3.bMark(true, -2));
  EXPECT_EQ(abMarks(st3), (std::vector<bool>{true, true, true}));
  EXPECT_TRUE(st3.bMark(false, 1));
  EXPECT_FALSE(st3.bMark(false, 1));
  EXPECT_TRUE(st3.bMark(false, -1));
  EXPECT_EQ(abMarks(st3), (std::vector<bool>{false, false, false}));
  st3.vClear();
  EXPECT_EQ(st3.nSize(), 0);

  // Storage asked for at construction is usable at once.
  Cstat stBig(100, 16);
  EXPECT_EQ(stBig.nSize(), 0);
  stBig.vAdd(5.0, 1.0, true);
  EXPECT_DOUBLE_EQ(stBig.fAverage(true), 5.0);
}

TEST(Cstat, MarkStatTests) {
  const std::vector<double> a = {1, 2, 3, 4, 100};
  struct Case {
    bool bMark;
    Cstat::eMarkTest eTest;
    double fVal;
    std::vector<bool> abStart;
    int nResult;
    std::vector<bool> abEnd;
  } aCases[] = {
      // avg 22, sd 43.62: only 100 lies beyond 1.5 sd.
      {false, Cstat::S_ABOVE, 1.5, {1, 1, 1, 1, 1}, 1, {1, 1, 1, 1, 0}},
      {false, Cstat::S_BELOW, 0.4, {1, 1, 1, 1, 1}, 4, {0, 0, 0, 0, 1}},
      {false, Cstat::S_ABOVEBELOW, 0.4, {1, 1, 1, 1, 1}, 5, {0, 0, 0, 0, 0}},
      {false, Cstat::V_ABOVE, 3, {1, 1, 1, 1, 1}, 2, {1, 1, 1, 0, 0}},
      {false, Cstat::V_BELOW, 3, {1, 1, 1, 1, 1}, 2, {0, 0, 1, 1, 1}},
      // Only candidates (elements in the opposite state) change.
      {true, Cstat::V_ABOVE, 2.5, {0, 0, 1, 0, 1}, 1, {0, 0, 1, 1, 1}},
      {false, Cstat::ALL, 0, {1, 1, 1, 1, 1}, 5, {0, 0, 0, 0, 0}},
      {false, Cstat::ALL, 0, {0, 0, 0, 0, 0}, 0, {0, 0, 0, 0, 0}},
      {true, Cstat::ALL, 0, {0, 1, 0, 1, 1}, 2, {1, 1, 1, 1, 1}},
      // One pass excludes 100; the second (avg 2.5, sd 1.291) changes nothing.
      {false, Cstat::S_ABOVEBELOW_ITER, 1.5, {1, 1, 1, 1, 1}, 1, {1, 1, 1, 1, 0}},
      // Proportion tests with fVal below 1: one slot, the most extreme.
      {false, Cstat::P_ABOVE, 0.5, {1, 1, 1, 1, 1}, 1, {1, 1, 1, 1, 0}},
      {false, Cstat::P_BELOW, 0.0, {1, 1, 1, 1, 1}, 1, {0, 1, 1, 1, 1}},
      {false, Cstat::P_ABOVE, 0.5, {1, 1, 1, 1, 0}, 1, {1, 1, 1, 0, 0}},
      // From fVal 1 on the slots outnumber the elements: every candidate.
      {false, Cstat::P_ABOVE, 1.0, {1, 0, 1, 1, 1}, 4, {0, 0, 0, 0, 0}},
      // A negative fVal leaves no slot.
      {false, Cstat::P_ABOVE, -2.0, {1, 1, 1, 1, 1}, 0, {1, 1, 1, 1, 1}},
      {false, static_cast<Cstat::eMarkTest>(9), 0, {1, 1, 1, 1, 1}, 0, {1, 1, 1, 1, 1}},
  };
  int nCase = 0;
  for (const Case& c : aCases) {
    Cstat st;
    for (size_t i = 0; i < a.size(); i++) st.vAdd(a[i], 1.0, c.abStart[i]);
    EXPECT_EQ(st.nMarkStat(c.bMark, c.eTest, c.fVal), c.nResult) << "case " << nCase;
    EXPECT_EQ(abMarks(st), c.abEnd) << "case " << nCase;
    nCase++;
  }
}

TEST(Cstat, IterativeRejectionReadmitsValuesWithinFinalLimits) {
  struct Case {
    std::vector<double> a;
    std::vector<bool> abStart;
    double fVal;
    int nResult;
    std::vector<bool> abEnd;
  } aCases[] = {
      // Passes: (avg 8.4, sd 7.34) excludes 17 and 1; (8, 6.56) excludes 15;
      // (4.5, 3.54) nothing.  1 lies within the final limits and returns.
      {{15, 17, 7, 2, 1}, {1, 1, 1, 1, 1}, 1.0, 2, {0, 0, 1, 1, 1}},
      // (12, 8.60) excludes 0 and 24; (12, 2) leaves 10 and 14 at the limit.
      {{0, 10, 12, 14, 24}, {1, 1, 1, 1, 1}, 1.0, 2, {0, 1, 1, 1, 0}},
      // Excluded beforehand: parked, neither in the statistics nor changed.
      {{1, 2, 3, 4, 100, 3}, {1, 1, 1, 1, 1, 0}, 1.5, 1, {1, 1, 1, 1, 0, 0}},
  };
  for (const Case& c : aCases) {
    Cstat st;
    for (size_t i = 0; i < c.a.size(); i++) st.vAdd(c.a[i], 1.0, c.abStart[i]);
    EXPECT_EQ(st.nMarkStat(false, Cstat::S_ABOVEBELOW_ITER, c.fVal), c.nResult);
    EXPECT_EQ(abMarks(st), c.abEnd);
  }
}

TEST(Cstat, ProportionKeepsFirstOfEqualValues) {
  Cstat st;
  for (double d : {5.0, 9.0, 9.0, 1.0}) st.vAdd(d, 1.0, true);
  EXPECT_EQ(st.nMarkStat(false, Cstat::P_ABOVE, 0.3), 1);
  EXPECT_EQ(abMarks(st), (std::vector<bool>{1, 0, 1, 1}));
}

TEST(Cstat, RawMode) {
  Cstat st(0, 16);
  st.vClearRaw();
  EXPECT_EQ(st.fAverageRaw(), 0.0);
  EXPECT_EQ(st.fStandardDeviationRaw(), 0.0);
  st.vAddRaw(1, 1);
  EXPECT_EQ(st.fStandardDeviationRaw(), 0.0);
  st.vAddRaw(3, 3);
  EXPECT_DOUBLE_EQ(st.fAverageRaw(), 2.5);
  EXPECT_NEAR(st.fStandardDeviationRaw(), 1.41421356, 1e-7);
  EXPECT_NEAR(st.fSigmaRaw(), 1.41421356, 1e-7);
  EXPECT_EQ(st.nSize(), 2);
  st.vClearRaw();
  EXPECT_EQ(st.fAverageRaw(), 0.0);
  EXPECT_EQ(st.fStandardDeviationRaw(), 0.0);
  // Zero weights: the average is 0 rather than a division by zero.
  st.vAddRaw(4, 0);
  st.vAddRaw(4, 0);
  EXPECT_EQ(st.fAverageRaw(), 0.0);
  EXPECT_EQ(st.fStandardDeviationRaw(), 0.0);
}

TEST(Cstat, CopiesAndCovariance) {
  Cstat st;
  vFill(st, {{1, 2, 1}, {2, 3, 0}, {3, 4, 1}});
  Cstat stMarked(st, true, 16);
  ASSERT_EQ(stMarked.nSize(), 2);
  EXPECT_DOUBLE_EQ(stMarked.fGet(1), 3.0);
  EXPECT_TRUE(stMarked.bIsMarked(0) && stMarked.bIsMarked(1));
  EXPECT_DOUBLE_EQ(stMarked.fAverage(true), 2.0);  // weights 1

  Cstat stFull(st, false, 16);
  ASSERT_EQ(stFull.nSize(), 3);
  EXPECT_EQ(abMarks(stFull), (std::vector<bool>{true, false, true}));
  EXPECT_DOUBLE_EQ(stFull.fAverage(true), st.fAverage(true));
  stFull = stMarked;
  EXPECT_EQ(stFull.nSize(), 2);
  stFull.roCopy(stFull, false);
  EXPECT_EQ(stFull.nSize(), 2);

  Cstat stX, stY;
  vFill(stX, {1, 2, 3, 4});
  vFill(stY, {2, 4, 6, 9});
  // avg x 2.5, avg y 5.25: (-1.5)(-3.25) + (-0.5)(-1.25) + (0.5)(0.75) + (1.5)(3.75)
  EXPECT_DOUBLE_EQ(stX.fCovariance(stY), 11.5);
  stX.bMark(false, 3);  // avg x 2: (-1)(-3.25) + 0 + (1)(0.75)
  EXPECT_DOUBLE_EQ(stX.fCovariance(stY), 4.0);
  Cstat stEmpty;
  EXPECT_EQ(stEmpty.fCovariance(stY), 0.0);
}

TEST(Cstat, GammaLogarithm) {
  Cstat st;
  EXPECT_NEAR(st.fGamma(1.0), 0.0, 1e-9);
  EXPECT_NEAR(st.fGamma(2.0), 0.0, 1e-9);
  EXPECT_NEAR(st.fGamma(5.0), std::log(24.0), 1e-9);
  EXPECT_NEAR(st.fGamma(0.5), std::log(std::sqrt(3.14159265358979)), 1e-9);
  EXPECT_NEAR(st.fGamma(101.0), std::lgamma(101.0), 1e-8);
}

TEST(Cstat, UniformDeviatesRestartWithNegativeSeed) {
  Cstat st;
  std::vector<double> a1, a2;
  a1.push_back(st.fUniformDeviate(-7));
  for (int i = 0; i < 200; i++) a1.push_back(st.fUniformDeviate(5));
  a2.push_back(st.fUniformDeviate(-7));
  for (int i = 0; i < 200; i++) a2.push_back(st.fUniformDeviate(0));
  EXPECT_EQ(a1, a2);
  double dSum = 0;
  for (double d : a1) {
    EXPECT_GT(d, 0.0);
    EXPECT_LT(d, 1.0);
    dSum += d;
  }
  EXPECT_NEAR(dSum / a1.size(), 0.5, 0.06);
  // The minimal-standard generator from seed 1 without shuffling would give
  // 16807 / 2147483647 first; the shuffle table makes the sequences differ
  // from seed to seed.
  EXPECT_NE(st.fUniformDeviate(-1), st.fUniformDeviate(-2));
  // The extreme negative seed is usable.
  const double d = st.fUniformDeviate(-2147483647 - 1);
  EXPECT_GT(d, 0.0);
  EXPECT_LT(d, 1.0);
}

TEST(Cstat, NormalAndPoissonDeviatesHaveTheirMoments) {
  Cstat st;
  st.fUniformDeviate(-3);
  // Normal: the first call of a pair caches the second deviate, the next call
  // uses it with its own arguments.
  Cstat stN;
  for (int i = 0; i < 20000; i++) stN.vAdd(st.fNormalDeviate(10.0, 2.0), 1.0, true);
  EXPECT_NEAR(stN.fAverage(true), 10.0, 0.06);
  EXPECT_NEAR(stN.fStandardDeviation(true), 2.0, 0.06);

  for (double dMean : {0.5, 5.0, 50.0, 1000.0}) {
    Cstat stP;
    for (int i = 0; i < 20000; i++) {
      const double d = st.fPoissonDeviate(dMean);
      ASSERT_EQ(d, std::floor(d));
      ASSERT_GE(d, 0.0);
      stP.vAdd(d, 1.0, true);
    }
    EXPECT_NEAR(stP.fAverage(true), dMean, 4 * std::sqrt(dMean / 20000.0)) << dMean;
    EXPECT_NEAR(stP.fStandardDeviation(true), std::sqrt(dMean), 0.05 * std::sqrt(dMean))
        << dMean;
  }
  EXPECT_EQ(st.fPoissonDeviate(0.0), 0.0);
}

}  // namespace
