// Conversions into int of numbers that come from outside (header values,
// file fields): every value, however large, NaN included, gives an int, so
// that no conversion or later step is undefined.
#pragma once

#include <climits>

// An int for a wider integer: values beyond the int range give INT_MAX or
// INT_MIN.
inline int nClampToInt(long long llValue) {
  if (llValue > INT_MAX) return INT_MAX;
  if (llValue < INT_MIN) return INT_MIN;
  return static_cast<int>(llValue);
}

// Truncates toward zero into an int; values beyond the int range give
// INT_MAX or INT_MIN, NaN gives 0.
inline int nTruncToInt(double dValue) {
  if (!(dValue == dValue)) return 0;
  if (dValue >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (dValue <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(dValue);
}
