// Stringreg: matches a whole string against a wildcard pattern and records
// what the wildcards matched.
//
// Pattern elements:
//   ?   any one character (recorded as a variable of length 1)
//   *   any run of characters, shortest first (recorded as a variable); may
//       not be followed directly by "*" or "?"
//   #   a number: a run of 1 to 19 of "0123456789.-+" (not a lone "."),
//       read as a double when it holds a ".", else as a long
//   .   a run, possibly empty, of tab, newline, carriage return and blank
//   \   makes the next pattern character a literal
// Any other character matches itself.  At most 10 variables, 10 white-space
// runs and 10 numbers are recorded per match.
#pragma once

#include "Cstring.h"

struct strreg_num {
  int type;  // 1 = integer (l), 0 = floating point (d)
  union {
    double d;
    long l;
  };
};

class Stringreg {
 public:
  static const int kMaxRecords = 10;

  int strreg_locs[kMaxRecords];  // start of each variable
  int strreg_lens[kMaxRecords];  // length of each variable
  int strwht_locs[kMaxRecords];  // start of each white-space run
  int strwht_lens[kMaxRecords];  // length of each white-space run
  strreg_num strreg_nums[kMaxRecords];
  int strreg_nums_ct;  // numbers recorded
  int strreg_loc;      // variables recorded
  int strwht_loc;      // white-space runs recorded
  int first_pat_loc;   // where a leading literal of the pattern matched
  Cstring strreg_str;  // the string last matched

  Stringreg();

  // 0 when the whole string matches the whole pattern; 1 when it does not,
  // when the pattern holds "**" or "*?", or when a record limit is exceeded.
  int nParse(const Cstring& sString, const Cstring& sPat);

  // Appends the text of variable nVarnum; 1 when there is no such variable.
  int nLoadString(int nVarnum, Cstring& sBuf);
  // Number nVarnum as an int (truncated toward zero) or a float; 1 when
  // there is no such number (or it does not fit an int).
  int nLoadInt(int nVarnum, int& nValue);
  int nLoadFloat(int nVarnum, float& fValue);

  // Builds sBuf from a format referring to the last match: "*" or "?" the
  // next variable, "%." the next white-space run, "%#d" number d, "%0" the
  // whole string, "%d" (1 to 9) variable d - 1; 1 on a bad reference.
  int nPrint(const Cstring& sFormat, Cstring& sBuf);

  // Where the matched text begins.
  int nGetPatternStart();

 private:
  void vRecordVariable(int nStart, int nLength);
};
