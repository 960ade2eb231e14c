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

// True when a name holds a "$(" reference and names an entry of the file
// system as it is written (lstat finds it: a file, a folder, a FIFO, a link
// even when it leads nowhere). Such a name is that entry, not its
// expansion: a file whose name holds "$(" (as a folder listing or "*"
// gives it) is read as it is named, never the file its expansion would
// point at elsewhere.
bool bNameExistsAsWritten(const Cstring& rsName);

// The name an input file is opened by: rsName itself when
// bNameExistsAsWritten, else its expansion by sTransSymbol (with its
// warnings). An image read decides this once for its name; header values,
// templates and the library's own names are expanded as they are.
Cstring sInputFileName(const Cstring& rsName);

// The bound on what the files that one read reads make it expand. While
// an object of this class lives, the lookups of header values
// (CsymbolLookups::sTrans) of every header substitute at most
// kTransSymbolReadBytes in all, so that a file of many values, or of values
// looked up many times, cannot make many times the bound of one text. Past
// that, a value that would take more than is left is given back
// unexpanded, and "WARNING in sTransSymbol: the values substituted into
// this header pass 16777216 bytes, values left unexpanded!" is written once
// for the read. An object made while another lives adds nothing: it shares
// the budget of the first (a header read within an image read, a mask
// built within it). The library opens one for each image read, header read
// and mask build; a lookup outside all of them is bounded by
// kTransSymbolMaxBytes alone, so that a program's own lookups of a value
// that expands within that bound always expand.
constexpr size_t kTransSymbolReadBytes = 16 * kTransSymbolMaxBytes;
class CsymbolReadBudget {
 public:
  CsymbolReadBudget();
  ~CsymbolReadBudget();
  CsymbolReadBudget(const CsymbolReadBudget&) = delete;
  CsymbolReadBudget& operator=(const CsymbolReadBudget&) = delete;

  // The budget of the read going on (the first object that lives); null
  // outside every read.
  static CsymbolReadBudget* poCurrent();
  // The bytes the read may still substitute.
  size_t nLeft() const { return m_nLeft; }

 private:
  friend class CsymbolLookups;

  bool m_bFirst;  // this object holds the budget
  size_t m_nLeft = kTransSymbolReadBytes;
  bool m_bSpentWarned = false;
};

// The expansions of the texts of one holder (an image header's values):
// within the budget of the read going on, if any, and with the warnings of
// sTransSymbol written once for each text, however often it is expanded.
class CsymbolLookups {
 public:
  Cstring sTrans(const Cstring& rsText);
  void vReset();

 private:
  // True the first time a text gives the warning of that kind.
  bool bFirstWarning(const Cstring& rsText, int nKind);

  std::set<std::pair<size_t, int>> m_setWarned;  // hashes of the texts warned of, and the kind
};
