// Reading a fixed count of numbers from one header keyword, all or nothing.
//
// The header's own array lookups store the elements they convert and stop,
// with status 0, at the first element that is not a number, so a value such
// as "1000 n/a" leaves the later outputs untouched.  The geometry objects
// read their arrays through nGetHeaderArray instead: an array that is short
// or holds an element that is not a number is a failed read, exactly like an
// absent keyword, and the outputs are not touched at all (so optional arrays
// keep their defaults).  Elements are taken as the header takes them:
// leading blanks, line feeds and tabs skipped, one number scanned, the text
// going on after the next blank.
#pragma once

#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Cimage_header.h"
#include "Cstring.h"

namespace geometry_header {

inline const char* pcSkipLeading(const char* pc) {
  while (*pc == ' ' || *pc == '\n' || *pc == '\t') ++pc;
  return pc;
}

inline const char* pcAfterNextBlank(const char* pc) {
  const char* pcBlank = std::strchr(pc, ' ');
  return pcBlank ? pcBlank + 1 : pc + std::strlen(pc);
}

// 1 when one number was converted.
inline int nScanOne(const char* pc, int* pn) {
  long long ll = 0;
  if (std::sscanf(pc, "%lld", &ll) != 1) return 0;
  if (ll > INT_MAX) ll = INT_MAX;
  if (ll < INT_MIN) ll = INT_MIN;
  *pn = static_cast<int>(ll);
  return 1;
}
inline int nScanOne(const char* pc, long* pl) { return std::sscanf(pc, "%ld", pl) == 1; }
inline int nScanOne(const char* pc, float* pf) { return std::sscanf(pc, "%f", pf) == 1; }
inline int nScanOne(const char* pc, double* pd) { return std::sscanf(pc, "%lf", pd) == 1; }

}  // namespace geometry_header

// Status: the lookup's own status when the keyword cannot be read (2 when
// absent), -1 when the value holds fewer than nNum elements, 1 when an
// element is not a number, 0 when all nNum were converted (also for nNum of
// 0 or less).  Only on 0 are the outputs written.
template <typename T>
int nGetHeaderArray(Cimage_header& oHeader, const Cstring& sKeyword, int nNum, T* ptValue) {
  Cstring sValue;
  const int nStat = oHeader.nGetValue(sKeyword, &sValue);
  if (nStat != 0) return nStat;
  if (nNum <= 0) return 0;
  // Every element takes at least one character.
  if (static_cast<long long>(nNum) > static_cast<long long>(sValue.length())) return -1;
  std::vector<T> vecValues(static_cast<size_t>(nNum));
  const char* pc = sValue.string();
  for (int i = 0; i < nNum; ++i) {
    pc = geometry_header::pcSkipLeading(pc);
    if (*pc == '\0') return -1;
    if (!geometry_header::nScanOne(pc, &vecValues[static_cast<size_t>(i)])) return 1;
    pc = geometry_header::pcAfterNextBlank(pc);
  }
  for (int i = 0; i < nNum; ++i) ptValue[i] = vecValues[static_cast<size_t>(i)];
  return 0;
}
