// Comparators for qsort and the quicksort that reorders parallel arrays.
#include "pomrixvec_util.h"

#include <cstdint>

// Supplies ordering functions for qsort and a quicksort that moves elements solely through a
// caller-supplied swap. The plain comparators read the values themselves, while the relative ones
// receive int indices and look the keys up in the global arrays below, which must be set before
// sorting. Pairing qsortswap with qsort_swap_arrays reorders several arrays in step, the first
// registered one being the array sorted. As all this context is global, two sorts relying on the
// same globals must not overlap.
float* g_pfCmpFloats = nullptr;
double* g_pfCmpDoubles = nullptr;
int* g_pnCmpInts = nullptr;
Cstring* g_psCmpCstrings = nullptr;
float g_fCmpFloatsTol = 0.0f;
double g_fCmpDoublesTol = 0.0;

// Entry k here and entry k of g_anSwapSizes describe one array: its start and its element size in
// bytes.
itr<void*> g_apvSwapPointers;
itr<int> g_anSwapSizes;

namespace {

// Greater gives 1, any other difference (NaN included) -1, equal 0.
template <typename T>
int nCompare(T a, T b) {
  // Comparing instead of subtracting avoids int overflow, as with 2000000000 and -2000000000.
  if (a > b) return 1;
  if (a != b) return -1;
  return 0;
}

template <typename T>
T tAt(const void* pv) {
  return *static_cast<const T*>(pv);
}

}  // namespace

int float_cmp(const void* pv1, const void* pv2) {
  return nCompare(tAt<float>(pv1), tAt<float>(pv2));
}

int double_cmp(const void* pv1, const void* pv2) {
  return nCompare(tAt<double>(pv1), tAt<double>(pv2));
}

int int_cmp(const void* pv1, const void* pv2) {
  return nCompare(tAt<int>(pv1), tAt<int>(pv2));
}

int unsigned_short_int_cmp(const void* pv1, const void* pv2) {
  return nCompare(tAt<unsigned short>(pv1), tAt<unsigned short>(pv2));
}

int float_cmp_rel(const void* pv1, const void* pv2) {
  return nCompare(g_pfCmpFloats[tAt<int>(pv1)], g_pfCmpFloats[tAt<int>(pv2)]);
}

int double_cmp_rel(const void* pv1, const void* pv2) {
  return nCompare(g_pfCmpDoubles[tAt<int>(pv1)], g_pfCmpDoubles[tAt<int>(pv2)]);
}

int int_cmp_rel(const void* pv1, const void* pv2) {
  return nCompare(g_pnCmpInts[tAt<int>(pv1)], g_pnCmpInts[tAt<int>(pv2)]);
}

int int_cmp_rel_2(const void* pv1, const void* pv2) {
  const int n1 = tAt<int>(pv1);
  const int n2 = tAt<int>(pv2);
  // Equal keys fall back to the index, so the result does not depend on how qsort treats ties:
  // keys {5, 3, 5} always give the order 1, 0, 2.
  const int nKey = nCompare(g_pnCmpInts[n1], g_pnCmpInts[n2]);
  return nKey != 0 ? nKey : nCompare(n1, n2);
}

int Cstring_cmp_rel(const void* pv1, const void* pv2) {
  const int n = g_psCmpCstrings[tAt<int>(pv1)].compare(g_psCmpCstrings[tAt<int>(pv2)]);
  return n > 0 ? 1 : (n < 0 ? -1 : 0);
}

int float_cmp_tol(const void* pv1, const void* pv2) {
  const float a = tAt<float>(pv1);
  const float b = tAt<float>(pv2);
  // With a tolerance of 0.5, 1.4 and 1.0 count as equal, while 1.6 is greater than 1.0.
  if (a > b + g_fCmpFloatsTol) return 1;
  if (b - g_fCmpFloatsTol > a) return -1;
  return 0;
}

int double_cmp_tol(const void* pv1, const void* pv2) {
  const double a = tAt<double>(pv1);
  const double b = tAt<double>(pv2);
  if (a > b + g_fCmpDoublesTol) return 1;
  if (b - g_fCmpDoublesTol > a) return -1;
  return 0;
}

void qsortswap(void* base, size_t num, size_t width,
               int (*compare)(const void*, const void*),
               int (*myswap)(const void*, const void*, size_t)) {
  // Also keeps num - 1 below from wrapping around when num is 0.
  if (num < 2 || width == 0) return;
  // The smaller part is always sorted first and the larger one deferred, so
  // the stack never holds more entries than the bits of a count.
  const int nStack = 8 * static_cast<int>(sizeof(size_t));
  char* lostk[8 * sizeof(size_t)];
  char* histk[8 * sizeof(size_t)];
  int stkptr = 0;
  const ptrdiff_t w = static_cast<ptrdiff_t>(width);
  char* lo = static_cast<char*>(base);
  char* hi = lo + (num - 1) * width;

  for (;;) {
    // Partition [lo, hi] around its middle element, moved to lo.
    const size_t nCount = static_cast<size_t>(hi - lo) / width + 1;
    char* mid = lo + (nCount >> 1) * width;
    // The pivot stays at lo throughout the partition, so both scans can compare against that
    // address while other elements move.
    myswap(mid, lo, width);
    char* loguy = lo;
    char* higuy = hi + w;
    for (;;) {
      do {
        loguy += w;
      } while (loguy <= hi && compare(loguy, lo) <= 0);
      do {
        higuy -= w;
      } while (higuy > lo && compare(higuy, lo) >= 0);
      // Once the scans cross, anything strictly between higuy and loguy equals the pivot and
      // belongs to neither part. An array of equal elements is therefore finished in one pass.
      if (higuy < loguy) break;
      myswap(loguy, higuy, width);
    }
    // Puts the pivot in its final place. If nothing is smaller, higuy is lo, so myswap must cope
    // with two identical addresses.
    myswap(lo, higuy, width);

    // Left part [lo, higuy - 1 element], right part [loguy, hi].
    const bool bLeftMany = (higuy - lo) > w;
    const bool bRightMany = loguy < hi;
    char* pcNextLo = nullptr;
    char* pcNextHi = nullptr;
    if ((higuy - lo) - 1 < hi - loguy) {
      if (bRightMany && stkptr < nStack) {
        lostk[stkptr] = loguy;
        histk[stkptr] = hi;
        ++stkptr;
      }
      if (bLeftMany) {
        pcNextLo = lo;
        pcNextHi = higuy - w;
      }
    } else {
      if (bLeftMany && stkptr < nStack) {
        lostk[stkptr] = lo;
        histk[stkptr] = higuy - w;
        ++stkptr;
      }
      if (bRightMany) {
        pcNextLo = loguy;
        pcNextHi = hi;
      }
    }
    // The smaller part needed no work, so the most recently deferred one is taken; an empty stack
    // means the sort is complete.
    if (pcNextLo == nullptr) {
      if (stkptr == 0) return;
      --stkptr;
      pcNextLo = lostk[stkptr];
      pcNextHi = histk[stkptr];
    }
    lo = pcNextLo;
    hi = pcNextHi;
  }
}

int qsort_swap_arrays(const void* elem1, const void* elem2, size_t /*width*/) {
  int nArrays = g_anSwapSizes.size();
  if (g_apvSwapPointers.size() < nArrays) nArrays = g_apvSwapPointers.size();
  if (nArrays < 1 || g_anSwapSizes.d[0] <= 0) return 0;  // nothing registered
  const char* pcBase0 = static_cast<const char*>(g_apvSwapPointers.d[0]);
  const ptrdiff_t nSize0 = g_anSwapSizes.d[0];
  // The address becomes an index through array 0, so the sort must run on that array with its
  // registered size. An offset of 12 with size 4 is index 3, which in an array of 8-byte elements
  // selects bytes 24 to 31.
  const ptrdiff_t nIndex1 = (static_cast<const char*>(elem1) - pcBase0) / nSize0;
  const ptrdiff_t nIndex2 = (static_cast<const char*>(elem2) - pcBase0) / nSize0;
  if (nIndex1 == nIndex2) return 0;
  for (int k = 0; k < nArrays; k++) {
    const ptrdiff_t nSize = g_anSwapSizes.d[k];
    if (nSize <= 0) continue;
    char* pc = static_cast<char*>(g_apvSwapPointers.d[k]);
    char* pc1 = pc + nIndex1 * nSize;
    char* pc2 = pc + nIndex2 * nSize;
    // Swapping byte by byte works for any element size without knowing the type.
    for (ptrdiff_t b = 0; b < nSize; b++) {
      const char c = pc1[b];
      pc1[b] = pc2[b];
      pc2[b] = c;
    }
  }
  return 0;
}
