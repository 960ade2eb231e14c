// Comparison predicates.
#include "pomrixlogic.h"

// Zeros of either sign compare equal here, since no bit patterns are compared.
bool bEqual(float a, float b) { return a == b; }
bool bNotEqual(float a, float b) { return a != b; }
// Not the negation of bLess: with a NaN operand both are false, so one cannot replace the other.
bool bGreaterEqual(float a, float b) { return a >= b; }
bool bGreater(float a, float b) { return a > b; }
bool bLess(float a, float b) { return a < b; }
bool bLessEqual(float a, float b) { return a <= b; }

bool bEqual(int a, int b) { return a == b; }
bool bNotEqual(int a, int b) { return a != b; }
bool bGreaterEqual(int a, int b) { return a >= b; }
bool bGreater(int a, int b) { return a > b; }
bool bLess(int a, int b) { return a < b; }
bool bLessEqual(int a, int b) { return a <= b; }
// Bitwise, not logical: 6 and 3 give 2, so true, while 4 and 3 give 0, so false though both are
// nonzero.
bool bAnd(int a, int b) { return (a & b) != 0; }
// Unlike bAnd, this agrees with the logical operator, as a | b is 0 only when both are 0.
bool bOr(int a, int b) { return (a | b) != 0; }

bool bEqual(const Cstring& a, const Cstring& b) { return a.compare(b) == 0; }
bool bNotEqual(const Cstring& a, const Cstring& b) { return a.compare(b) != 0; }
bool bGreaterEqual(const Cstring& a, const Cstring& b) { return a.compare(b) >= 0; }
bool bGreater(const Cstring& a, const Cstring& b) { return a.compare(b) > 0; }
bool bLess(const Cstring& a, const Cstring& b) { return a.compare(b) < 0; }
bool bLessEqual(const Cstring& a, const Cstring& b) { return a.compare(b) <= 0; }
// The operands are not interchangeable: only b is taken as the pattern.
bool bEqualRegular(const Cstring& a, const Cstring& b) { return a.bRegularMatch(b); }
bool bNotEqualRegular(const Cstring& a, const Cstring& b) { return !a.bRegularMatch(b); }
