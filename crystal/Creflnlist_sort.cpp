// Reflection list: sort indices (heap and radix kernels, one- and two-field
// sorts) and bisection searches through an index.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Creflnlist.h"

namespace {

// Heap sort of an index array (n entries, 1-based positions inside), in
// ascending order of the keys that bLess compares.
template <class Less>
void vIndexHeap(int* pnIndex, int n, Less bLess) {
  // An index of zero or one entry is already in order, and the loop below relies on at least two.
  if (n < 2) return;
  // With positions counted from 1 the children of entry i are simply 2i and 2i + 1.
  auto at = [pnIndex](int i) -> int& { return pnIndex[i - 1]; };
  int l = n / 2 + 1;
  int ir = n;
  for (;;) {
    int nTaken;
    // While l is above 1 the loop builds the heap from the last parent down to the root. After
    // that l stays 1 and each round takes the largest entry off the top.
    if (l > 1) {
      --l;
      nTaken = at(l);
    } else {
      // The root, the largest entry left, goes to the end of the range, and the entry it displaces
      // is sifted into the heap that is one shorter. When a single place remains the entry is
      // written there and the sort is done.
      nTaken = at(ir);
      at(ir) = at(1);
      if (--ir == 1) {
        at(1) = nTaken;
        return;
      }
    }
    int i = l;
    int j = l + l;
    while (j <= ir) {
      // Follows the larger child, so that the one moved up is not smaller than its sibling. The
      // test j < ir protects the last parent, which may have one child only.
      if (j < ir && bLess(at(j), at(j + 1))) j++;
      if (bLess(nTaken, at(j))) {
        at(i) = at(j);
        i = j;
        j <<= 1;
      } else {
        break;
      }
    }
    at(i) = nTaken;
  }
}

// Stable counting pass of the index by one byte key per entry.
void vCountingPass(std::vector<int>& anIndex, std::vector<int>& anScratch,
                   const std::vector<unsigned char>& acKeys) {
  // Counts are stored one place higher than their key, so after the running sum anCount[c] is the
  // first output position of key c. For the keys 2, 0, 2 the sums give start 0 for key 0 and start
  // 1 for key 2, and the two entries with key 2 land at 1 and 2.
  size_t anCount[257];
  std::memset(anCount, 0, sizeof(anCount));
  for (size_t i = 0; i < anIndex.size(); i++) anCount[acKeys[i] + 1]++;
  for (int c = 0; c < 256; c++) anCount[c + 1] += anCount[c];
  // Reading the entries from front to back keeps equal keys in their earlier order. The radix sort
  // depends on this, since later passes must not disturb what earlier ones arranged.
  for (size_t i = 0; i < anIndex.size(); i++) anScratch[anCount[acKeys[i]]++] = anIndex[i];
  // The scratch array must be as long as the index, because the two change roles with each pass.
  anIndex.swap(anScratch);
}

}  // namespace

// Prepares the index of a kernel: fills it with nFirstRefln + i, or checks
// the reordering form.  Returns the number of entries to sort, or -1 when
// there is nothing to do.
static int nPrepareIndex(int nCount, int* pnIndex, int nFirstRefln, int nNumReflns,
                         bool bUseIndexOrder, bool bHeap) {
  if (pnIndex == NULL) return -1;
  // In the reordering form the caller's entries are kept and only their number is needed, so the
  // count must be given explicitly.
  if (bUseIndexOrder) {
    if (nNumReflns <= 0) return -1;
    // The heap kernels start at the front of the array; a different start in this form ends the
    // whole program with exit code 1.
    if (nFirstRefln != 0 && bHeap) {
      printf("Mode Not supported yet in vSort????Heap()\n");
      std::exit(1);
    }
    return nNumReflns;
  }
  if (nFirstRefln < 0) nFirstRefln = 0;
  // A count that is zero, negative or too large means "up to the end of the list": with 10
  // reflections, start 4 and count 0, six entries 4 to 9 are made.
  if (nNumReflns <= 0 || nNumReflns > nCount - nFirstRefln) nNumReflns = nCount - nFirstRefln;
  if (nNumReflns <= 0) return -1;
  for (int i = 0; i < nNumReflns; i++) pnIndex[i] = nFirstRefln + i;
  return nNumReflns;
}

// Guards the sorts and searches against an index outside the fields of its type; an unknown type
// fails as well.
static bool bFieldOk(const Creflnlist& oList, eReflnFieldType eType, int nField) {
  if (nField < 0) return false;
  if (eType == eReflnField_int_type) return nField < oList.m_nIntReflnFields;
  if (eType == eReflnField_float_type) return nField < oList.m_nFloatReflnFields;
  if (eType == eReflnField_Cstring_type) return nField < oList.m_nCstringReflnFields;
  return false;
}

// Chooses the key for the heap: 0 float, 1 int, 2 string, otherwise the absolute float value. It
// checks nothing itself, so the callers must have verified the field and filled the index. Entries
// with equal keys may end in any order.
void Creflnlist::vHeapSort(int nKind, int nField, int* pnIndex, int nNum) {
  Crefln** ppo = m_ppoTheReflns;
  switch (nKind) {
    case 0:
      vIndexHeap(pnIndex, nNum, [ppo, nField](int a, int b) {
        return ppo[a]->fGetField(nField) < ppo[b]->fGetField(nField);
      });
      break;
    case 1:
      vIndexHeap(pnIndex, nNum, [ppo, nField](int a, int b) {
        return ppo[a]->nGetField(nField) < ppo[b]->nGetField(nField);
      });
      break;
    case 2:
      vIndexHeap(pnIndex, nNum, [ppo, nField](int a, int b) {
        return std::strcmp(ppo[a]->pcGetField(nField), ppo[b]->pcGetField(nField)) < 0;
      });
      break;
    default:
      vIndexHeap(pnIndex, nNum, [ppo, nField](int a, int b) {
        return std::fabs(ppo[a]->fGetField(nField)) < std::fabs(ppo[b]->fGetField(nField));
      });
      break;
  }
}

// Sorts positions, not reflections: pnIndex[0] becomes the list position of the smallest value.
// With an invalid field the index is left untouched, so it must not be taken as filled in that
// case.
void Creflnlist::vSortFloatHeap(int nField, int* pnIndex, int nFirstRefln, int nNumReflns,
                                bool bUseIndexOrder) {
  if (!bFieldOk(*this, eReflnField_float_type, nField)) return;
  int n = nPrepareIndex(m_nNumReflns, pnIndex, nFirstRefln, nNumReflns, bUseIndexOrder, true);
  if (n > 1) vHeapSort(0, nField, pnIndex, n);
}

void Creflnlist::vSortIntHeap(int nField, int* pnIndex, int nFirstRefln, int nNumReflns,
                              bool bUseIndexOrder) {
  if (!bFieldOk(*this, eReflnField_int_type, nField)) return;
  int n = nPrepareIndex(m_nNumReflns, pnIndex, nFirstRefln, nNumReflns, bUseIndexOrder, true);
  if (n > 1) vHeapSort(1, nField, pnIndex, n);
}

// Orders by strcmp, which puts "10" before "9", unlike the right-adjusted radix sort.
void Creflnlist::vSortStringHeap(int nField, int* pnIndex, int nFirstRefln, int nNumReflns,
                                 bool bUseIndexOrder) {
  if (!bFieldOk(*this, eReflnField_Cstring_type, nField)) return;
  int n = nPrepareIndex(m_nNumReflns, pnIndex, nFirstRefln, nNumReflns, bUseIndexOrder, true);
  if (n > 1) vHeapSort(2, nField, pnIndex, n);
}

// Covers the whole list and has no range or reordering form. Values such as -3 and 3 compare as
// equal.
void Creflnlist::vSortAbsFloatHeap(int nField, int* pnIndex) {
  if (!bFieldOk(*this, eReflnField_float_type, nField)) return;
  int n = nPrepareIndex(m_nNumReflns, pnIndex, 0, 0, false, true);
  if (n > 1) vHeapSort(3, nField, pnIndex, n);
}

// Radix sort with four buckets, taking two bits of the value per pass from the lowest upwards. The
// bits are read as unsigned, so negative values come after the non-negative ones.
void Creflnlist::vSortIntRadix(int nField, int* pnIndex, int nFirstRefln, int nNumReflns) {
  if (!bFieldOk(*this, eReflnField_int_type, nField)) return;
  int n = nPrepareIndex(m_nNumReflns, pnIndex, nFirstRefln, nNumReflns, false, false);
  if (n < 2) return;
  std::vector<int> aanBucket[4];
  // One bucket may receive the whole index, so each one reserves room for n entries.
  for (int b = 0; b < 4; b++) aanBucket[b].reserve(static_cast<size_t>(n));
  int nShift = 0;
  for (;;) {
    uint32_t uMax = 0;
    for (int b = 0; b < 4; b++) aanBucket[b].clear();
    for (int i = 0; i < n; i++) {
      uint32_t u = static_cast<uint32_t>(m_ppoTheReflns[pnIndex[i]]->nGetField(nField));
      if (u > uMax) uMax = u;
      aanBucket[(u >> nShift) & 3u].push_back(pnIndex[i]);
    }
    int k = 0;
    // Emptying the buckets in order, each from front to back, keeps the order of the previous
    // passes among equal digits.
    for (int b = 0; b < 4; b++)
      for (size_t i = 0; i < aanBucket[b].size(); i++) pnIndex[k++] = aanBucket[b][i];
    nShift += 2;
    // Stops once no value has bits left. With a largest value of 9, two bits are not enough (4 > 9
    // fails) but four are (16 > 9), so two passes are made. The limit of 32 prevents shifting a
    // 32-bit value by its full width.
    if (nShift >= 32 || (static_cast<uint64_t>(1) << nShift) > uMax) break;
  }
}

// String radix sort: one stable pass per character position, keys the byte
// values (0 where a string has no character at the position).
static void vStringRadix(Crefln** ppo, int nField, int* pnIndex, int n, bool bRightAdjusted) {
  // Also catches the -1 that nPrepareIndex returns when there is nothing to sort.
  if (n < 2) return;
  std::vector<int> anIndex(pnIndex, pnIndex + n);
  std::vector<int> anScratch(static_cast<size_t>(n));
  std::vector<unsigned char> acKeys(static_cast<size_t>(n));
  // The longest string sets the number of passes.
  int nMaxLen = 0;
  for (int i = 0; i < n; i++) {
    int nLen = static_cast<int>(std::strlen(ppo[pnIndex[i]]->pcGetField(nField)));
    if (nLen > nMaxLen) nMaxLen = nLen;
  }
  for (int p = 0; p < nMaxLen; p++) {
    for (int i = 0; i < n; i++) {
      const char* pc = ppo[anIndex[i]]->pcGetField(nField);
      int nLen = static_cast<int>(std::strlen(pc));
      // Passes run from the last character to the first. Left-adjusted, short strings are padded
      // behind, which gives the order of strcmp. Right-adjusted, the last characters are lined up
      // and the padding lies in front, so "9" has key 0 where "10" has '1' and sorts first, as
      // numbers would.
      int nPos = bRightAdjusted ? nLen - 1 - p : nMaxLen - 1 - p;
      acKeys[i] = (nPos >= 0 && nPos < nLen) ? static_cast<unsigned char>(pc[nPos]) : 0;
    }
    vCountingPass(anIndex, anScratch, acKeys);
  }
  // The passes swap the working arrays, so the result has to be copied back to the caller.
  std::memcpy(pnIndex, anIndex.data(), sizeof(int) * static_cast<size_t>(n));
}

void Creflnlist::vSortStringRadix(int nField, int* pnIndex, int nFirstRefln, int nNumReflns) {
  if (!bFieldOk(*this, eReflnField_Cstring_type, nField)) return;
  int n = nPrepareIndex(m_nNumReflns, pnIndex, nFirstRefln, nNumReflns, false, false);
  vStringRadix(m_ppoTheReflns, nField, pnIndex, n, false);
}

// Right-adjusted form; with bUseInputIndexArray it rearranges the entries already in pnIndex,
// which vSort2 uses for its runs.
void Creflnlist::vSortStringRadixRightAdjusted(int nField, int* pnIndex, int nFirstRefln,
                                               int nNumReflns, bool bUseInputIndexArray) {
  if (!bFieldOk(*this, eReflnField_Cstring_type, nField)) return;
  int n = nPrepareIndex(m_nNumReflns, pnIndex, nFirstRefln, nNumReflns, bUseInputIndexArray,
                        false);
  vStringRadix(m_ppoTheReflns, nField, pnIndex, n, true);
}

// Sorts the whole list by one field. Without an array from the caller, the list's own sort index
// is replaced and stays owned by the list, which makes earlier pointers to it invalid. An array
// from the caller needs room for each reflection.
void Creflnlist::vSort(eReflnFieldType eType, int nField, int* pnIndexIn) {
  int* pnIndex = pnIndexIn;
  if (pnIndex == NULL) {
    delete[] m_pnSortIndex;
    m_pnSortIndex = new int[static_cast<size_t>(m_nNumReflns) + 1];
    // One entry more than the list is allocated and set to zero, so an empty list also gets a
    // valid index.
    m_pnSortIndex[m_nNumReflns] = 0;
    pnIndex = m_pnSortIndex;
  }
  if (m_nNumReflns <= 0) return;
  if (eType == eReflnField_int_type)
    vSortIntHeap(nField, pnIndex);
  else if (eType == eReflnField_float_type)
    vSortFloatHeap(nField, pnIndex);
  else if (eType == eReflnField_Cstring_type)
    vSortStringRadixRightAdjusted(nField, pnIndex);
}

// Sorts by the first field, then sorts each run of equal first values by the second field.
void Creflnlist::vSort2(eReflnFieldType eType1, int nField1, eReflnFieldType eType2, int nField2,
                        int* pnIndexIn) {
  vSort(eType1, nField1, pnIndexIn);
  int* pnIndex = pnIndexIn ? pnIndexIn : m_pnSortIndex;
  const int n = m_nNumReflns;
  // The first sort has already happened, so an invalid second field leaves the order of the first
  // field.
  if (n < 2 || !bFieldOk(*this, eType1, nField1) || !bFieldOk(*this, eType2, nField2)) return;
  auto bSameFirst = [&](int a, int b) {
    const Crefln* pa = m_ppoTheReflns[a];
    const Crefln* pb = m_ppoTheReflns[b];
    if (eType1 == eReflnField_int_type) return pa->nGetField(nField1) == pb->nGetField(nField1);
    if (eType1 == eReflnField_float_type)
      return pa->fGetField(nField1) == pb->fGetField(nField1);
    return std::strcmp(pa->pcGetField(nField1), pb->pcGetField(nField1)) == 0;
  };
  std::vector<int> anRun;
  int s = 0;
  // x goes one step past the end so that the last run is closed too. For the first values 1, 1, 2
  // the run 0 to 1 is sorted at x = 2, and the single entry closed at x = 3 needs nothing.
  for (int x = 1; x <= n; x++) {
    if (x < n && bSameFirst(pnIndex[x], pnIndex[x - 1])) continue;
    int nLen = x - s;
    if (nLen >= 2) {
      // The kernels rearrange an array from its front, so the run is copied out, sorted by itself
      // and written back to its place.
      anRun.assign(pnIndex + s, pnIndex + x);
      if (eType2 == eReflnField_float_type)
        vSortFloatHeap(nField2, anRun.data(), 0, nLen, true);
      else if (eType2 == eReflnField_int_type)
        vSortIntHeap(nField2, anRun.data(), 0, nLen, true);
      else
        vSortStringRadixRightAdjusted(nField2, anRun.data(), 0, nLen, true);
      std::memcpy(pnIndex + s, anRun.data(), sizeof(int) * static_cast<size_t>(nLen));
    }
    s = x;
  }
}

// The list takes over the array and later releases it with delete[], so it must come from new[]
// and the caller must not free it.
void Creflnlist::vSetExternalSortIndex(int* pnSortIndex) {
  // Passing the present index again must not release it, hence the early return.
  if (pnSortIndex == m_pnSortIndex) return;
  delete[] m_pnSortIndex;
  m_pnSortIndex = pnSortIndex;
}

// ---------------------------------------------------------------------------
// Searches: positions in the order of pnIndex (else the sort index, else
// list order).
// ---------------------------------------------------------------------------

namespace {

// Bisection shared by the int and string searches; nCmp(p) compares the
// sought value with the value at position p (negative: sought is smaller).
template <class Cmp>
int nFindExact(int n, bool bFindFirstGreater, Cmp nCmp) {
  // Returns the position of the first equal entry or -1. With bFindFirstGreater it returns the
  // first position whose value is greater than the sought one, which is n when there is none.
  if (n <= 0) return bFindFirstGreater ? 0 : -1;
  int lo = 0, hi = n - 1;
  // The two end tests make sure the sought value lies between the first and last entry, which the
  // bisection needs.
  if (nCmp(hi) > 0) return bFindFirstGreater ? n : -1;
  if (nCmp(lo) < 0) return bFindFirstGreater ? 0 : -1;
  // Keeps the entry at lo no greater than the sought value. For 10, 20, 30, 40 and sought 25, mid
  // = 1 finds 30 too large and sets hi = 1, then mid = 0 finds 20 small enough and sets lo = 1.
  // The result is -1, or position 2 for the first greater.
  while (lo != hi && nCmp(lo) != 0) {
    int mid = (lo + hi) / 2;
    if (nCmp(mid + 1) < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  // Steps over the duplicates that follow: in 5, 5, 7 a search for 5 returns 2.
  if (bFindFirstGreater) {
    while (lo + 1 < n && nCmp(lo + 1) >= 0) lo++;
    return lo + 1;
  }
  // The bisection may stop at any of several equal entries, so the first one is reached by
  // stepping back.
  if (nCmp(lo) != 0) return -1;
  while (lo > 0 && nCmp(lo - 1) == 0) lo--;
  return lo;
}

}  // namespace

// The entries must be in ascending order of this field. When neither the caller nor the list has
// an index, the list itself must be in that order.
int Creflnlist::nFindFirst(int nField, int nValue, int* pnIndex, bool bFindFirstGreater) {
  if (pnIndex == NULL) pnIndex = m_pnSortIndex;
  if (!bFieldOk(*this, eReflnField_int_type, nField)) return bFindFirstGreater ? 0 : -1;
  Crefln** ppo = m_ppoTheReflns;
  return nFindExact(m_nNumReflns, bFindFirstGreater, [=](int p) {
    int v = ppo[pnIndex ? pnIndex[p] : p]->nGetField(nField);
    return (nValue < v) ? -1 : (nValue > v ? 1 : 0);
  });
}

// Compares with strcmp, so the index must be in that order, as vSortStringHeap and
// vSortStringRadix make it. The right-adjusted order can differ from it when the strings have
// different lengths.
int Creflnlist::nFindFirst(int nField, const Cstring& sValue, int* pnIndex,
                           bool bFindFirstGreater) {
  if (pnIndex == NULL) pnIndex = m_pnSortIndex;
  if (!bFieldOk(*this, eReflnField_Cstring_type, nField)) return bFindFirstGreater ? 0 : -1;
  Crefln** ppo = m_ppoTheReflns;
  const char* pcValue = sValue.string();
  return nFindExact(m_nNumReflns, bFindFirstGreater, [=](int p) {
    int c = std::strcmp(pcValue, ppo[pnIndex ? pnIndex[p] : p]->pcGetField(nField));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  });
}

// Like the other searches, but values within fTol of the sought one count as equal.
int Creflnlist::nFindFirst(int nField, double fValue, double fTol, int* pnIndex,
                           bool bFindFirstGreater) {
  if (pnIndex == NULL) pnIndex = m_pnSortIndex;
  const int n = m_nNumReflns;
  if (n <= 0 || !bFieldOk(*this, eReflnField_float_type, nField))
    return bFindFirstGreater ? 0 : -1;
  Crefln** ppo = m_ppoTheReflns;
  auto value = [=](int p) -> double {
    return static_cast<double>(ppo[pnIndex ? pnIndex[p] : p]->fGetField(nField));
  };
  // The difference is rounded to single precision before it is held against the tolerance.
  auto diff = [&](int p) -> double {
    return static_cast<double>(static_cast<float>(std::fabs(value(p) - fValue)));
  };
  int lo = 0, hi = n - 1;
  if (value(hi) < fValue - fTol) return bFindFirstGreater ? n : -1;
  if (value(lo) > fValue + fTol) return bFindFirstGreater ? 0 : -1;
  // Stops early at an entry strictly inside the tolerance. With a tolerance of 0 this cannot
  // happen, and the bisection runs until one entry is left.
  while (lo != hi && !(diff(lo) < fTol)) {
    int mid = (lo + hi) / 2;
    if (fValue + fTol < value(mid + 1))
      hi = mid;
    else
      lo = mid + 1;
  }
  // For 1.0, 2.0, 2.05, 3.0, sought 2.0 and tolerance 0.1, the bisection stops at position 2.
  // Stepping forward finds 3.0 outside, so the first greater is 3; the plain search steps back to
  // position 1.
  if (bFindFirstGreater) {
    while (lo + 1 < n && diff(lo + 1) <= fTol) lo++;
    return lo + 1;
  }
  // A difference equal to the tolerance still counts, which lets a tolerance of 0 find exact
  // values.
  if (!(diff(lo) <= fTol)) return -1;
  while (lo > 0 && diff(lo - 1) <= fTol) lo--;
  return lo;
}
