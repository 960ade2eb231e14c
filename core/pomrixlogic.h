// Comparison predicates, one signature per value kind, and the pointer types
// through which selections hold them.  Floating-point comparisons are exact
// (a NaN makes every predicate false except bNotEqual); strings compare
// byte-wise, and the regular forms match the first string against the
// second as a wildcard pattern.
#pragma once

#include "Cstring.h"

typedef bool (*y_prbLOGIC_F_F)(float, float);
typedef bool (*y_prbLOGIC_N_N)(int, int);
typedef bool (*y_prbLOGIC_S_S)(const Cstring&, const Cstring&);

bool bEqual(float a, float b);
bool bNotEqual(float a, float b);
bool bGreaterEqual(float a, float b);
bool bGreater(float a, float b);
bool bLess(float a, float b);
bool bLessEqual(float a, float b);

bool bEqual(int a, int b);
bool bNotEqual(int a, int b);
bool bGreaterEqual(int a, int b);
bool bGreater(int a, int b);
bool bLess(int a, int b);
bool bLessEqual(int a, int b);
bool bAnd(int a, int b);  // a & b is not 0
bool bOr(int a, int b);   // a | b is not 0

bool bEqual(const Cstring& a, const Cstring& b);
bool bNotEqual(const Cstring& a, const Cstring& b);
bool bGreaterEqual(const Cstring& a, const Cstring& b);
bool bGreater(const Cstring& a, const Cstring& b);
bool bLess(const Cstring& a, const Cstring& b);
bool bLessEqual(const Cstring& a, const Cstring& b);
bool bEqualRegular(const Cstring& a, const Cstring& b);     // a matches pattern b
bool bNotEqualRegular(const Cstring& a, const Cstring& b);  // a does not match b
