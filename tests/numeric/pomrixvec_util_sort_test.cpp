// Comparators, index sorts and the parallel-array quicksort.
#include "pomrixvec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

namespace {

// Tests the comparison callbacks and the two ways of sorting with them: index arrays sorted by
// qsort through global key pointers, and qsortswap, which exchanges elements through a caller's
// swap callback. The relative and tolerance comparators read globals that must be set before the
// sort, and the tests reset them afterwards. qsort_swap_arrays likewise works on global lists of
// array pointers and element sizes, exchanging the same two rows in each registered array. The
// recording and counting callbacks expose what qsortswap calls, and its results are compared with
// std::sort or traced back to the original rows.
TEST(Comparators, DirectAndToleranceForms) {
  const float fNaN = std::numeric_limits<float>::quiet_NaN();
  const double dNaN = std::numeric_limits<double>::quiet_NaN();
  // A NaN on either side gives -1, whichever way round the arguments are, so these comparators
  // define no consistent order for data holding NaN.
  struct FloatCase {
    float a, b;
    int nCmp;
  } aFloat[] = {{1, 2, -1}, {2, 1, 1}, {3, 3, 0}, {fNaN, 1, -1}, {1, fNaN, -1}, {fNaN, fNaN, -1}};
  for (const auto& c : aFloat) {
    EXPECT_EQ(float_cmp(&c.a, &c.b), c.nCmp) << c.a << " " << c.b;
    const double da = c.a, db = c.b;
    EXPECT_EQ(double_cmp(&da, &db), c.nCmp) << c.a << " " << c.b;
  }
  const int n1 = -5, n2 = 7;
  EXPECT_EQ(int_cmp(&n1, &n2), -1);
  EXPECT_EQ(int_cmp(&n2, &n1), 1);
  EXPECT_EQ(int_cmp(&n1, &n1), 0);
  // 65535 would compare as -1 if the keys were read as signed 16-bit values.
  const unsigned short u1 = 65535, u2 = 1;
  EXPECT_EQ(unsigned_short_int_cmp(&u1, &u2), 1);
  EXPECT_EQ(unsigned_short_int_cmp(&u2, &u1), -1);
  EXPECT_EQ(unsigned_short_int_cmp(&u2, &u2), 0);

  // A difference within the tolerance counts as equal: 1.0 and 1.4 differ by 0.4, 1.0 and 1.6 by
  // 0.6. Such equality is not transitive, as 1.0 matches 1.4 and 1.4 matches 1.8 but 1.0 does not
  // match 1.8. NaN gives 0 here, unlike the direct form.
  struct TolCase {
    double dTol, a, b;
    int nCmp;
  } aTol[] = {{0.5, 1.0, 1.4, 0}, {0.5, 1.4, 1.0, 0}, {0.5, 1.0, 1.6, -1}, {0.5, 1.6, 1.0, 1},
              {0.0, 1.0, 1.4, -1}, {0.0, 1.4, 1.0, 1}, {0.0, 2.0, 2.0, 0}, {0.5, dNaN, 1.0, 0}};
  for (const auto& c : aTol) {
    g_fCmpFloatsTol = static_cast<float>(c.dTol);
    g_fCmpDoublesTol = c.dTol;
    const float fa = static_cast<float>(c.a), fb = static_cast<float>(c.b);
    EXPECT_EQ(float_cmp_tol(&fa, &fb), c.nCmp) << c.dTol << " " << c.a << " " << c.b;
    EXPECT_EQ(double_cmp_tol(&c.a, &c.b), c.nCmp) << c.dTol << " " << c.a << " " << c.b;
  }
  g_fCmpFloatsTol = 0.0f;
  g_fCmpDoublesTol = 0.0;
}

TEST(Comparators, IndexSortsThroughKeyGlobals) {
  // Equal keys ordered by index with the _2 form.
  int anKeys[] = {5, 3, 5, 1, 3};
  g_pnCmpInts = anKeys;
  int anIdx[] = {0, 1, 2, 3, 4};
  qsort(anIdx, 5, sizeof(int), int_cmp_rel_2);
  EXPECT_EQ(std::vector<int>(anIdx, anIdx + 5), (std::vector<int>{3, 1, 4, 0, 2}));
  // Starting from descending indices shows that ties are settled by index and not by the initial
  // order: items 0 and 2 share key 5 and end up as 0, 2.
  int anIdx3[] = {2, 1, 0};
  qsort(anIdx3, 3, sizeof(int), int_cmp_rel_2);
  EXPECT_EQ(std::vector<int>(anIdx3, anIdx3 + 3), (std::vector<int>{1, 0, 2}));
  int anIdxRel[] = {0, 1, 2, 3, 4};
  qsort(anIdxRel, 5, sizeof(int), int_cmp_rel);
  // int_cmp_rel leaves ties open and qsort is not stable, so only the order of the keys can be
  // checked.
  for (int i = 1; i < 5; i++) EXPECT_LE(anKeys[anIdxRel[i - 1]], anKeys[anIdxRel[i]]);

  float afKeys[] = {2.5f, -1.0f, 0.5f};
  double adKeys[] = {2.5, -1.0, 0.5};
  Cstring asKeys[] = {Cstring("pear"), Cstring("apple"), Cstring("fig")};
  g_pfCmpFloats = afKeys;
  g_pfCmpDoubles = adKeys;
  g_psCmpCstrings = asKeys;
  struct Case {
    int (*pfn)(const void*, const void*);
    std::vector<int> anSorted;
  } aCases[] = {{float_cmp_rel, {1, 2, 0}}, {double_cmp_rel, {1, 2, 0}},
                {Cstring_cmp_rel, {1, 2, 0}}};
  for (const Case& c : aCases) {
    int an[] = {0, 1, 2};
    qsort(an, 3, sizeof(int), c.pfn);
    EXPECT_EQ(std::vector<int>(an, an + 3), c.anSorted);
  }
  // The key arrays are locals of this test; clearing the globals keeps them from pointing at dead
  // stack memory.
  g_pnCmpInts = nullptr;
  g_pfCmpFloats = nullptr;
  g_pfCmpDoubles = nullptr;
  g_psCmpCstrings = nullptr;
}

// Records every swap and swaps plain ints.
std::vector<std::pair<int, int>> g_aSwaps;
// Start of the array being sorted, used to turn callback pointers into element indices. It must be
// set before each sort that uses nRecordingSwap.
int* g_pnSwapBase = nullptr;
int nRecordingSwap(const void* p1, const void* p2, size_t) {
  int* pn1 = const_cast<int*>(static_cast<const int*>(p1));
  int* pn2 = const_cast<int*>(static_cast<const int*>(p2));
  g_aSwaps.push_back({static_cast<int>(pn1 - g_pnSwapBase), static_cast<int>(pn2 - g_pnSwapBase)});
  std::swap(*pn1, *pn2);
  return 0;
}
int g_nCompares = 0;
int nCountingCmp(const void* p1, const void* p2) {
  g_nCompares++;
  return int_cmp(p1, p2);
}

TEST(Qsortswap, CallbackOrderAndDegenerateSizes) {
  int an[] = {2, 1};
  g_pnSwapBase = an;
  g_aSwaps.clear();
  // The exact sequence is part of the check. The second call, {0, 0}, swaps an element with
  // itself, so a swap callback must cope with both pointers being equal.
  qsortswap(an, 2, sizeof(int), int_cmp, nRecordingSwap);
  EXPECT_EQ(g_aSwaps, (std::vector<std::pair<int, int>>{{1, 0}, {0, 0}}));
  EXPECT_EQ(an[0], 1);
  EXPECT_EQ(an[1], 2);

  // The values are out of order on purpose: with a count of 0 or 1, or an element size of 0,
  // neither callback may run.
  int anOne[] = {7, 3};
  g_pnSwapBase = anOne;
  g_aSwaps.clear();
  g_nCompares = 0;
  qsortswap(anOne, 1, sizeof(int), nCountingCmp, nRecordingSwap);
  qsortswap(anOne, 2, 0, nCountingCmp, nRecordingSwap);
  qsortswap(anOne, 0, sizeof(int), nCountingCmp, nRecordingSwap);
  EXPECT_TRUE(g_aSwaps.empty());
  EXPECT_EQ(g_nCompares, 0);
  EXPECT_EQ(anOne[0], 7);
}

TEST(Qsortswap, SortsAgainstReferenceForManyShapes) {
  // A small generator with a fixed seed gives the same data on every platform. Unsigned arithmetic
  // wraps by definition, and the shift drops the low bits, which vary least.
  unsigned nSeed = 12345;
  auto nRand = [&nSeed](int nMod) {
    nSeed = nSeed * 1103515245u + 12345u;
    return static_cast<int>((nSeed >> 8) % static_cast<unsigned>(nMod));
  };
  for (int nSize : {2, 3, 4, 5, 7, 16, 33, 100, 1000}) {
    for (int nShape = 0; nShape < 5; nShape++) {
      std::vector<int> a(nSize);
      for (int i = 0; i < nSize; i++) {
        switch (nShape) {
          case 0: a[i] = nRand(1000000); break;  // random
          case 1: a[i] = nRand(3); break;        // many ties
          case 2: a[i] = i; break;               // sorted
          case 3: a[i] = nSize - i; break;       // reversed
          default: a[i] = 4; break;              // all equal
        }
      }
      std::vector<int> aRef = a;
      std::sort(aRef.begin(), aRef.end());
      g_pnSwapBase = a.data();
      g_aSwaps.clear();
      qsortswap(a.data(), a.size(), sizeof(int), int_cmp, nRecordingSwap);
      EXPECT_EQ(a, aRef) << "size " << nSize << " shape " << nShape;
    }
  }
}

TEST(Qsortswap, ParallelArraysFollowTheKeys) {
  double adKeys[] = {3.0, 1.0, 2.0};
  int anComp[] = {30, 10, 20};
  char acComp[] = {'c', 'a', 'b'};
  g_apvSwapPointers.clear();
  g_anSwapSizes.clear();
  // The keys must be registered along with their companions, because the callback moves only what
  // is in the lists. Pointer and size are paired by position.
  g_apvSwapPointers.add(adKeys);
  g_anSwapSizes.add(sizeof(double));
  g_apvSwapPointers.add(anComp);
  g_anSwapSizes.add(sizeof(int));
  g_apvSwapPointers.add(acComp);
  g_anSwapSizes.add(sizeof(char));
  qsortswap(adKeys, 3, sizeof(double), double_cmp, qsort_swap_arrays);
  EXPECT_EQ(std::vector<double>(adKeys, adKeys + 3), (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_EQ(std::vector<int>(anComp, anComp + 3), (std::vector<int>{10, 20, 30}));
  EXPECT_EQ(std::string(acComp, 3), "abc");

  // A larger sort with ties keeps every row together.
  const int n = 257;
  std::vector<float> afKeys(n);
  std::vector<int> anRows(n);
  for (int i = 0; i < n; i++) {
    // 257 rows share 19 distinct keys, so each key occurs 13 or 14 times.
    afKeys[i] = static_cast<float>((i * 37) % 19);
    anRows[i] = i;
  }
  const std::vector<float> afOrig = afKeys;
  g_apvSwapPointers.clear();
  g_anSwapSizes.clear();
  g_apvSwapPointers.add(afKeys.data());
  g_anSwapSizes.add(sizeof(float));
  g_apvSwapPointers.add(anRows.data());
  g_anSwapSizes.add(sizeof(int));
  qsortswap(afKeys.data(), n, sizeof(float), float_cmp, qsort_swap_arrays);
  EXPECT_TRUE(std::is_sorted(afKeys.begin(), afKeys.end()));
  std::vector<int> anSeen(n, 0);
  for (int i = 0; i < n; i++) {
    // anRows[i] names the row's original position, so its key must be the one found there. The
    // count of anSeen below also rules out a row that was duplicated or lost.
    EXPECT_EQ(afKeys[i], afOrig[anRows[i]]);
    anSeen[anRows[i]]++;
  }
  EXPECT_EQ(std::count(anSeen.begin(), anSeen.end(), 1), n);

  // An empty registry makes the callback do nothing.
  g_apvSwapPointers.clear();
  g_anSwapSizes.clear();
  int an[] = {2, 1};
  EXPECT_EQ(qsort_swap_arrays(&an[0], &an[1], sizeof(int)), 0);
  EXPECT_EQ(an[0], 2);
}

}  // namespace
