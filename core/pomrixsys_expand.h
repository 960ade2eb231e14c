// Expansion of "$(" NAME ")" references to environment variables in texts
// (file names, header values), and the bounds on what it makes.
#pragma once

#include <cstddef>
#include <set>
#include <utility>

#include "Cstring.h"

// The text with every "$(" NAME ")" reference replaced by the value of the
// environment variable NAME, or by NAME itself when it is unset or empty.
// The text after a reference is expanded before the reference itself, so a
// name may be built from an inner reference ($(A$(B))). A "$(" whose
// remainder holds no ")" gives that part of the text back unchanged; one
// "WARNING in sTransSymbol: no ')' found!" is written for the text, however
// many of its references are unclosed.
//
// The expansion of one text holds at most kTransSymbolMaxBytes of
// variables' values (a value whose part of the text is given back as
// written, or that becomes part of the name of a set variable, is not in
// it): a text whose expansion would hold more is given back as it is,
// unexpanded, with "WARNING in sTransSymbol: the values substituted pass
// 1048576 bytes, text left unexpanded!" (then no other warning). Time and
// memory grow with the text, its references and the result, not with the
// values substituted.
Cstring sTransSymbol(const Cstring& rsStringIn);

constexpr size_t kTransSymbolMaxBytes = 1048576;

// The expansion of sTransSymbol with the values in it bounded by nMaxBytes;
// it writes nothing, it reports.
struct tTransSymbolResult {
  Cstring sText;            // the expansion; the text as given when bOverBound
  size_t nSubstituted = 0;  // bytes of values in the expansion (0 when bOverBound)
  bool bUnclosed = false;   // some "$(" found no ")" (false when bOverBound)
  bool bOverBound = false;  // the values would pass nMaxBytes: nothing substituted
};
tTransSymbolResult tTransSymbolBounded(const Cstring& rsText, size_t nMaxBytes);

// The expansions of the texts of one holder (an image header's values):
// together they substitute at most kTransSymbolHeaderBytes, so that a holder
// of many values cannot make many times the bound of one. Past that, a
// value that would take more than is left is given back unexpanded, and
// "WARNING in sTransSymbol: the values substituted into this header pass
// 16777216 bytes, values left unexpanded!" is written once. The warnings of
// sTransSymbol are written once for each text, however often it is expanded.
constexpr size_t kTransSymbolHeaderBytes = 16 * kTransSymbolMaxBytes;
class CsymbolBudget {
 public:
  Cstring sTrans(const Cstring& rsText);
  void vReset();

 private:
  // True the first time a text gives the warning of that kind.
  bool bFirstWarning(const Cstring& rsText, int nKind);

  size_t m_nLeft = kTransSymbolHeaderBytes;
  bool m_bSpentWarned = false;
  std::set<std::pair<size_t, int>> m_setWarned;  // hashes of the texts warned of, and the kind
};
