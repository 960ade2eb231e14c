// Keyword store of Cimage_header: typed get, add, replace and delete, the
// environment override of every lookup, masks, dictionaries and utilities.

#include "Cimage_header.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Stringreg.h"
#include "pomrixsys_files.h"

// Keeps a header's keywords as text in a sorted map and converts between that text and typed
// values. Every read ends in the Cstring form of nGetValue, which lets an environment variable of
// the same name win and expands symbols through m_oSymbols; the typed and array forms then scan
// the returned text. Every write turns its value into text and ends in nAddValue, with
// nReplaceValue deleting the old entry first. Masks and dictionaries are built on the same calls.
// Because a read can store the override, it may change the map, so loops that walk the map collect
// what they need before calling nGetValue.
int Cimage_header::ms_nVerbose = 1;

namespace {

// The ranges are spelled out rather than left to isalnum, so the accepted set does not change with
// the locale.
bool bIsKeywordChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '_';
}

// Skips the blanks, line feeds and tabs that every number lookup ignores.
const char* pcSkipLeading(const char* pc) {
  while (*pc == ' ' || *pc == '\n' || *pc == '\t') ++pc;
  return pc;
}

// The text after the next blank, or the empty end when there is none.
const char* pcAfterNextBlank(const char* pc) {
  // Only a blank ends an element here, which matches the single blank the joins write; a run of
  // blanks is passed by the pcSkipLeading call that follows. Without a further blank the result is
  // the terminator, so the next scan sees empty text and reports the end of the list.
  const char* pcBlank = std::strchr(pc, ' ');
  return pcBlank ? pcBlank + 1 : pc + std::strlen(pc);
}

// Scanners of one number with the C library's conventions: 1 when converted,
// 0 when the text does not begin with a number, EOF when it is empty.
int nScan(const char* pc, int* pnValue) {
  // Read wide and clamp, so an out-of-range count cannot wrap around.
  long long ll = 0;
  // Only the leading number counts: "12.7" gives 12. The target is written just on a conversion,
  // so a caller's default survives a failed scan.
  int nStat = std::sscanf(pc, "%lld", &ll);
  if (nStat == 1) {
    // For example "3000000000" is stored as INT_MAX, 2147483647, instead of wrapping to a negative
    // number.
    if (ll > INT_MAX) ll = INT_MAX;
    if (ll < INT_MIN) ll = INT_MIN;
    *pnValue = static_cast<int>(ll);
  }
  return nStat;
}
int nScan(const char* pc, long* plValue) { return std::sscanf(pc, "%ld", plValue); }
int nScan(const char* pc, float* pfValue) { return std::sscanf(pc, "%f", pfValue); }
int nScan(const char* pc, double* pdValue) { return std::sscanf(pc, "%lf", pdValue); }

// Text forms of the values written by nAddValue.
Cstring sText(bool b) { return Cstring(b ? "t" : "f"); }
// The cast selects the Cstring constructor for long, the one the long form uses, so both integer
// types are written alike.
Cstring sText(int n) { return Cstring(static_cast<long>(n)); }
Cstring sText(long l) { return Cstring(l); }
// The 4 stands where the nDec overloads pass their number of decimals. A caller that needs finer
// values must use those overloads, since the header keeps only this text.
Cstring sText(float f) { return Cstring(static_cast<double>(f), 0, 4); }
Cstring sText(double d) { return Cstring(d, 0, 4); }
Cstring sText(const Cstring& s) { return s; }

// The joins gather their text first and make the string once: appending to
// a string above the pooled buffer sizes moves the whole string each time.
template <typename T>
Cstring sJoin(int nNum, const T* ptValues) {
  // Elements are separated by one blank with none at either end, so {1, 2, 3} becomes "1 2 3", the
  // layout the array lookups step through. A count of zero or less gives an empty text.
  std::string sValue;
  for (int i = 0; i < nNum; ++i) {
    if (i > 0) sValue += ' ';
    sValue += sText(ptValues[i]).string();
  }
  return Cstring(sValue.c_str());
}

// As sJoin, but each integer is formatted with the width nWid. Blanks used as padding do no harm
// on reading, because the array lookups skip leading blanks before each number.
template <typename T>
Cstring sJoinWidth(int nNum, const T* ptValues, int nWid) {
  std::string sValue;
  for (int i = 0; i < nNum; ++i) {
    if (i > 0) sValue += ' ';
    sValue += Cstring(static_cast<long>(ptValues[i]), nWid).string();
  }
  return Cstring(sValue.c_str());
}

// As sJoin, with nDec in place of the fixed 4 decimals. Floats are widened to double first, so
// float and double arrays share one formatting path.
template <typename T>
Cstring sJoinDecimals(int nNum, const T* ptValues, int nDec) {
  std::string sValue;
  for (int i = 0; i < nNum; ++i) {
    if (i > 0) sValue += ' ';
    sValue += Cstring(static_cast<double>(ptValues[i]), 0, nDec).string();
  }
  return Cstring(sValue.c_str());
}

}  // namespace

// ------------------------------------------------------------ construction

void Cimage_header::vInitValues() {
  // A fresh header counts as available although it holds no keywords; only nEmpty sets the empty
  // state. The symbols are reset together with the keywords, because lookups expand values through
  // them.
  m_oKeywords.clear();
  m_sFilename = "";
  m_nLength = 0;
  m_nFindKeyword = 0;
  m_bAllowEnvironmentOverride = true;
  m_eThe_State = eImage_header_available_state;
  m_oSymbols.vReset();
}

Cimage_header::Cimage_header() { vInitValues(); }

// A copy takes the keywords, symbols and state but starts with the environment override switched
// on and the find position at 0, whatever the source had. Assignment differs: it leaves both of
// those as they are in the target.
Cimage_header::Cimage_header(const Cimage_header& oOther)
    : m_oKeywords(oOther.m_oKeywords),
      m_sFilename(oOther.m_sFilename),
      m_nLength(oOther.m_nLength),
      m_nFindKeyword(0),
      m_bAllowEnvironmentOverride(true),
      m_eThe_State(oOther.m_eThe_State),
      m_oSymbols(oOther.m_oSymbols) {}

Cimage_header::~Cimage_header() {}

Cimage_header& Cimage_header::operator=(const Cimage_header& oOther) {
  // On self-assignment there is nothing to copy. The override flag and find position are left out
  // on purpose of this list only in the sense that the target keeps its own; a new field must be
  // added here and in the copy constructor.
  if (this != &oOther) {
    m_oKeywords = oOther.m_oKeywords;
    m_eThe_State = oOther.m_eThe_State;
    m_sFilename = oOther.m_sFilename;
    m_nLength = oOther.m_nLength;
    m_oSymbols = oOther.m_oSymbols;
  }
  return *this;
}

// Drops the contents but keeps the file name, the length and the override flag, unlike
// vInitValues, which resets them.
int Cimage_header::nEmpty() {
  m_oKeywords.clear();
  m_oSymbols.vReset();
  m_eThe_State = eImage_header_empty_state;
  return 0;
}

// ------------------------------------------------------------------ lookup

bool Cimage_header::bKeywordExists(const Cstring& rsKeyword) const {
  return m_oKeywords.find(rsKeyword) != m_oKeywords.end();
}

// The base of all lookups: returns 0 when found and 2 when the keyword is absent, leaving *psValue
// untouched in that case. The caller receives the text with symbols expanded, while the map keeps
// it unexpanded.
int Cimage_header::nGetValue(const Cstring& rsKeyword, Cstring* psValue) {
  Cstring sEnv;
  // With the override switched off sEnv stays empty and the map decides. A variable set to empty
  // text counts as not set.
  if (m_bAllowEnvironmentOverride) sEnv = sGetEnv(rsKeyword);
  if (sEnv.length() > 0) {
    // The override wins and is kept in the header, unexpanded.
    *psValue = m_oSymbols.sTrans(sEnv);
    // From here on the header itself carries the override, so a later copy or a mask search sees
    // it too. This also makes the lookup a modifying call that invalidates iterators to the
    // keyword's entry.
    nReplaceValue(rsKeyword, sEnv);
    return 0;
  }
  tKeywordMap::const_iterator it = m_oKeywords.find(rsKeyword);
  if (it == m_oKeywords.end()) return 2;
  *psValue = m_oSymbols.sTrans(it->second);
  return 0;
}

// Both lookups run even when the first fails, so *pnDim1 may be set although the result is
// non-zero. An absent keyword adds 2 to the sum.
int Cimage_header::nGetDimensions(int* pnDim0, int* pnDim1) {
  int nStat = nGetValue(ms_sSize1, pnDim0);
  return nStat + nGetValue(ms_sSize2, pnDim1);
}

int Cimage_header::nGetImageSize() {
  int nDim0 = 0, nDim1 = 0;
  nGetValue(ms_sSize1, &nDim0);
  nGetValue(ms_sSize2, &nDim1);
  // Counts two bytes for each pixel whatever the data type, plus m_nLength; an absent dimension
  // stays 0 and leaves just m_nLength. The 2LL makes the product 64 bits wide: 40000 x 40000 gives
  // 3200000000, which the clamp below returns as INT_MAX.
  long long llSize = 2LL * nDim0 * nDim1 + m_nLength;
  if (llSize > INT_MAX) llSize = INT_MAX;
  if (llSize < INT_MIN) llSize = INT_MIN;
  return static_cast<int>(llSize);
}

eImage_data_types Cimage_header::eGetImageDataType() {
  static const struct {
    const char* pcName;
    eImage_data_types eType;
  } s_astTypes[] = {{"signed char", eImage_byte},
                    {"unsigned char", eImage_ubyte},
                    {"short int", eImage_I2},
                    {"long int", eImage_I4},
                    {"unsigned short int", eImage_uI2},
                    {"unsigned long int", eImage_uI4},
                    {"float IEEE", eImage_realIEEE},
                    {"Compressed", eImage_compressed}};
  Cstring sType;
  // An absent keyword and a text outside the table both give eImage_other_type, so the caller
  // cannot tell them apart from this result.
  if (nGetValue(ms_sDataType, &sType) != 0) return eImage_other_type;
  for (const auto& stType : s_astTypes)
    if (sType == stType.pcName) return stType.eType;
  return eImage_other_type;
}

// ----------------------------------------------------------- typed lookups

int Cimage_header::nGetValue(const Cstring& rsKeyword, bool* pbValue) {
  Cstring sValue;
  int nStat = nGetValue(rsKeyword, &sValue);
  if (nStat != 0) return nStat;
  // Only the first letter after the white space decides, in either case: "T", "true" and "TRUE"
  // are all true. Any other start, such as "1", returns 1 and leaves *pbValue alone.
  sValue.downcase();
  const char* pc = pcSkipLeading(sValue.string());
  if (*pc == 't') {
    *pbValue = true;
    return 0;
  }
  if (*pc == 'f') {
    *pbValue = false;
    return 0;
  }
  return 1;
}

namespace {

// Passes on the 2 of an absent keyword and returns EOF when the value is empty; *ptValue is
// written only when a number was converted.
template <typename T>
int nGetScalar(Cimage_header& oHeader, const Cstring& rsKeyword, T* ptValue) {
  Cstring sValue;
  int nStat = oHeader.nGetValue(rsKeyword, &sValue);
  if (nStat != 0) return nStat;
  nStat = nScan(pcSkipLeading(sValue.string()), ptValue);
  return nStat == 1 ? 0 : nStat;
}

// Scans the numbers of one value in turn for the array lookups, each with
// the scanners above but on its own text: the white space before it, its
// characters and the one character that ends it, which is all that a scan
// of the rest of the value looks at (the C library's scanners measure the
// whole text they are given first, so scanning every number of a long value
// on the rest of it would cost its length times its numbers).  A scan from
// within the white space before the number scanned last scans that number
// again, so its outcome is reused.
template <typename T>
class CnumberScan {
 public:
  // rsValue must outlive the scans.
  explicit CnumberScan(const Cstring& rsValue)
      : m_pcText(rsValue.string()), m_nText(std::strlen(rsValue.string())) {}
  const char* pcText() const { return m_pcText; }
  // As nScan(pc, ptValue) for pc within the text, a position at or after
  // the one of the scan before.
  int nScanAt(const char* pc, T* ptValue) {
    size_t nStart = static_cast<size_t>(pc - m_pcText);
    // A position at or before the start of the last number can only lie in the white space ahead
    // of it, because positions never go back. For "\r 5" the first scan passes the return and the
    // blank and reads 5 at position 2; the next call arrives at position 2 and reuses that 5.
    if (!m_bScanned || nStart > m_nStart) {
      while (nStart < m_nText && bSpace(m_pcText[nStart])) ++nStart;
    } else {
      nStart = m_nStart;  // only white space lies between pc and it
    }
    if (!m_bScanned || nStart != m_nStart) {
      // In "10  20" the first scan cuts out "10 " and the second, starting at position 4, cuts out
      // "20". At the end of the text the cut is empty, and nScan then reports EOF.
      size_t nEnd = nStart;
      while (nEnd < m_nText && !bSpace(m_pcText[nEnd])) ++nEnd;
      // The number's text, with the character that ends it.
      const size_t nCut = nEnd < m_nText ? nEnd + 1 : nEnd;
      const std::string sNumber(m_pcText + nStart, nCut - nStart);
      m_nStat = nScan(sNumber.c_str(), &m_tValue);
      m_nStart = nStart;
      m_bScanned = true;
    }
    // The cached value is handed out only after a conversion, so a failed scan leaves the caller's
    // element as it was.
    if (m_nStat == 1) *ptValue = m_tValue;
    return m_nStat;
  }

 private:
  // The cast is needed because isspace is undefined for negative values, which a plain char above
  // 127 can have.
  static bool bSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
  // Points into the string given to the constructor; the class keeps no copy of the text.
  const char* const m_pcText;
  const size_t m_nText;
  // Needed beside m_nStart because 0 is also a real start position, so it cannot mean that nothing
  // was scanned yet.
  bool m_bScanned = false;
  size_t m_nStart = 0;
  // Outcome of the last scan as nScan returned it; m_tValue is meaningful only when this is 1.
  int m_nStat = 0;
  T m_tValue{};
};

// Writes straight into the caller's array, so elements converted before a failure stay there.
// Asking for 3 numbers of "1 2" stores 1 and 2, then the third scan meets the end and returns EOF.
// Use nGetWholeArray where a partly filled array must not occur.
template <typename T>
int nGetArray(Cimage_header& oHeader, const Cstring& rsKeyword, int nNum, T* ptValue) {
  Cstring sValue;
  int nStat = oHeader.nGetValue(rsKeyword, &sValue);
  if (nStat != 0) return nStat;
  CnumberScan<T> oScan(sValue);
  const char* pc = oScan.pcText();
  for (int i = 0; i < nNum; ++i) {
    pc = pcSkipLeading(pc);
    nStat = oScan.nScanAt(pc, &ptValue[i]);
    if (nStat != 1) return nStat;
    pc = pcAfterNextBlank(pc);
  }
  return 0;
}

// All or nothing: numbers go to a temporary vector and reach ptValue only when all nNum were
// converted. Returns 2 for an absent keyword, -1 when the value is too short and 1 when an element
// is not a number.
template <typename T>
int nGetWholeArrayOf(Cimage_header& oHeader, const Cstring& rsKeyword, int nNum, T* ptValue) {
  Cstring sValue;
  const int nStat = oHeader.nGetValue(rsKeyword, &sValue);
  if (nStat != 0) return nStat;
  if (nNum <= 0) return 0;
  // Every element takes at least one character.
  if (static_cast<long long>(nNum) > static_cast<long long>(sValue.length())) return -1;
  // The length test above keeps this allocation no larger than the text itself, however large a
  // count the caller took from a file. For "1 2" a count of 4 fails that test (3 characters),
  // while a count of 3 passes it and fails in the loop, where the third element finds the end.
  std::vector<T> vecValues(static_cast<size_t>(nNum));
  CnumberScan<T> oScan(sValue);
  const char* pc = oScan.pcText();
  for (int i = 0; i < nNum; ++i) {
    pc = pcSkipLeading(pc);
    if (*pc == '\0') return -1;
    if (oScan.nScanAt(pc, &vecValues[static_cast<size_t>(i)]) != 1) return 1;
    pc = pcAfterNextBlank(pc);
  }
  std::copy(vecValues.begin(), vecValues.end(), ptValue);
  return 0;
}

}  // namespace

int Cimage_header::nGetWholeArray(const Cstring& rsKeyword, int nNum, int* pnValue) {
  return nGetWholeArrayOf(*this, rsKeyword, nNum, pnValue);
}
int Cimage_header::nGetWholeArray(const Cstring& rsKeyword, int nNum, long* plValue) {
  return nGetWholeArrayOf(*this, rsKeyword, nNum, plValue);
}
int Cimage_header::nGetWholeArray(const Cstring& rsKeyword, int nNum, float* pfValue) {
  return nGetWholeArrayOf(*this, rsKeyword, nNum, pfValue);
}
int Cimage_header::nGetWholeArray(const Cstring& rsKeyword, int nNum, double* pdValue) {
  return nGetWholeArrayOf(*this, rsKeyword, nNum, pdValue);
}

int Cimage_header::nGetValue(const Cstring& rsKeyword, int* pnValue) {
  return nGetScalar(*this, rsKeyword, pnValue);
}
int Cimage_header::nGetValue(const Cstring& rsKeyword, long* plValue) {
  return nGetScalar(*this, rsKeyword, plValue);
}
int Cimage_header::nGetValue(const Cstring& rsKeyword, float* pfValue) {
  return nGetScalar(*this, rsKeyword, pfValue);
}
int Cimage_header::nGetValue(const Cstring& rsKeyword, double* pdValue) {
  return nGetScalar(*this, rsKeyword, pdValue);
}
int Cimage_header::nGetValue(const Cstring& rsKeyword, int nNum, int* pnValue) {
  return nGetArray(*this, rsKeyword, nNum, pnValue);
}
int Cimage_header::nGetValue(const Cstring& rsKeyword, int nNum, long* plValue) {
  return nGetArray(*this, rsKeyword, nNum, plValue);
}
int Cimage_header::nGetValue(const Cstring& rsKeyword, int nNum, float* pfValue) {
  return nGetArray(*this, rsKeyword, nNum, pfValue);
}
int Cimage_header::nGetValue(const Cstring& rsKeyword, int nNum, double* pdValue) {
  return nGetArray(*this, rsKeyword, nNum, pdValue);
}

// Returns the words found minus the words wanted: 0 for all, -2 when 2 of 4 were there, with the
// found ones stored. A positive result comes from the lookup and means the keyword is absent.
int Cimage_header::nGetValue(const Cstring& rsKeyword, int nNum, Cstring* psValue) {
  Cstring sValue;
  int nStat = nGetValue(rsKeyword, &sValue);
  if (nStat != 0) return nStat;
  const char* pc = sValue.string();
  int nFound = 0;
  for (int i = 0; i < nNum; ++i) {
    pc = pcSkipLeading(pc);
    if (*pc == '\0') break;
    const char* pcBlank = std::strchr(pc, ' ');
    if (pcBlank) {
      // The word runs up to the next blank only, so a tab inside it is kept. It is never empty,
      // because pcSkipLeading has already passed any blanks; the blank left at pc is skipped on
      // the next turn.
      psValue[i].assign(pc, static_cast<int>(pcBlank - pc));
      pc = pcBlank;
    } else {
      psValue[i] = pc;
      pc += std::strlen(pc);
    }
    ++nFound;
  }
  return nFound - (nNum > 0 ? nNum : 0);
}

int Cimage_header::nGetValue(const Cstring& rsKeyword, int nNum, bool* pbValue) {
  Cstring sValue;
  int nStat = nGetValue(rsKeyword, &sValue);
  if (nStat != 0) return nStat;
  sValue.downcase();
  const char* pc = sValue.string();
  for (int i = 0; i < nNum; ++i) {
    pc = pcSkipLeading(pc);
    // Running out of text lands on the terminator, which is neither letter, so a list that is too
    // short returns 1 with the earlier elements already written.
    if (*pc == 't')
      pbValue[i] = true;
    else if (*pc == 'f')
      pbValue[i] = false;
    else
      return 1;
    pc = pcAfterNextBlank(pc);
  }
  return 0;
}

int Cimage_header::nGetValue(const Cstring& rsKeyword, std::vector<int>& vecValues,
                             const char* pcSeparators) {
  Cstring sValue;
  if (nGetValue(rsKeyword, &sValue) != 0) return 1;
  // Unlike the array lookups, the count comes from the text and the separators from the caller.
  // Every failure, an absent keyword included, is reduced to 1.
  return sValue.nListToVector(vecValues, pcSeparators) == 0 ? 0 : 1;
}

int Cimage_header::nGetValue(const Cstring& rsKeyword, std::vector<double>& vecValues,
                             const char* pcSeparators) {
  Cstring sValue;
  if (nGetValue(rsKeyword, &sValue) != 0) return 1;
  return sValue.nListToVector(vecValues, pcSeparators) == 0 ? 0 : 1;
}

// ------------------------------------------------------- adding, replacing

int Cimage_header::nAddValue(const Cstring& rsKeyword, const Cstring& rsValue) {
  // The refusals have distinct codes: 1 for a character outside letters, digits and "_", 2 for an
  // empty keyword, 4 for a ";" in the value. An empty keyword passes this loop untouched and is
  // caught by the length test after it.
  const char* pc = rsKeyword.string();
  for (int i = 0; i < rsKeyword.length(); ++i)
    if (!bIsKeywordChar(pc[i])) return 1;
  if (rsKeyword.length() == 0) {
    std::printf("ERROR in Cimage_header, sKeyword too short!\n");
    return 2;
  }
  if (rsValue.contains(';')) return 4;
  // An insert does not overwrite an entry that is already there; to change a value use
  // nReplaceValue.
  m_oKeywords.insert(tKeywordMap::value_type(rsKeyword, rsValue));
  return 0;
}

// Without this overload a string literal would be stored as a bool, because C++ prefers the
// conversion from pointer to bool over building a Cstring. A null pointer is stored as empty text.
int Cimage_header::nAddValue(const Cstring& rsKeyword, const char* pcValue) {
  return nAddValue(rsKeyword, Cstring(pcValue ? pcValue : ""));
}
int Cimage_header::nAddValue(const Cstring& rsKeyword, bool bValue) {
  return nAddValue(rsKeyword, sText(bValue));
}
int Cimage_header::nAddValue(const Cstring& rsKeyword, int nValue) {
  return nAddValue(rsKeyword, sText(nValue));
}
int Cimage_header::nAddValue(const Cstring& rsKeyword, long lValue) {
  return nAddValue(rsKeyword, sText(lValue));
}
// The type of the value decides what the last int means: with an integer value it is a width, with
// a float or double a number of decimals. Changing a variable's type therefore changes the meaning
// of the call without an error.
int Cimage_header::nAddValue(const Cstring& rsKeyword, int nValue, int nWid) {
  return nAddValue(rsKeyword, Cstring(static_cast<long>(nValue), nWid));
}
int Cimage_header::nAddValue(const Cstring& rsKeyword, long lValue, int nWid) {
  return nAddValue(rsKeyword, Cstring(lValue, nWid));
}
int Cimage_header::nAddValue(const Cstring& rsKeyword, float fValue) {
  return nAddValue(rsKeyword, sText(fValue));
}
int Cimage_header::nAddValue(const Cstring& rsKeyword, double dValue) {
  return nAddValue(rsKeyword, sText(dValue));
}
int Cimage_header::nAddValue(const Cstring& rsKeyword, float fValue, int nDec) {
  return nAddValue(rsKeyword, Cstring(static_cast<double>(fValue), 0, nDec));
}
int Cimage_header::nAddValue(const Cstring& rsKeyword, double dValue, int nDec) {
  return nAddValue(rsKeyword, Cstring(dValue, 0, nDec));
}
// Written as "t f t", the letters the bool array lookup tests for.
int Cimage_header::nAddValue(const Cstring& rsKeyword, int nNum, const bool* pbValue) {
  return nAddValue(rsKeyword, sJoin(nNum, pbValue));
}
int Cimage_header::nAddValue(const Cstring& rsKeyword, int nNum, const int* pnValue) {
  return nAddValue(rsKeyword, sJoin(nNum, pnValue));
}
int Cimage_header::nAddValue(const Cstring& rsKeyword, int nNum, const long* plValue) {
  return nAddValue(rsKeyword, sJoin(nNum, plValue));
}
int Cimage_header::nAddValue(const Cstring& rsKeyword, int nNum, const float* pfValue) {
  return nAddValue(rsKeyword, sJoin(nNum, pfValue));
}
int Cimage_header::nAddValue(const Cstring& rsKeyword, int nNum, const double* pdValue) {
  return nAddValue(rsKeyword, sJoin(nNum, pdValue));
}
// The elements are not quoted, so one that holds a blank comes back as several: {"a b", "c"} is
// stored as "a b c" and read as three words.
int Cimage_header::nAddValue(const Cstring& rsKeyword, int nNum, const Cstring* psValue) {
  return nAddValue(rsKeyword, sJoin(nNum, psValue));
}
int Cimage_header::nAddValue(const Cstring& rsKeyword, int nNum, const int* pnValue,
                             int nWid) {
  return nAddValue(rsKeyword, sJoinWidth(nNum, pnValue, nWid));
}
int Cimage_header::nAddValue(const Cstring& rsKeyword, int nNum, const float* pfValue,
                             int nDec) {
  return nAddValue(rsKeyword, sJoinDecimals(nNum, pfValue, nDec));
}
int Cimage_header::nAddValue(const Cstring& rsKeyword, int nNum, const double* pdValue,
                             int nDec) {
  return nAddValue(rsKeyword, sJoinDecimals(nNum, pdValue, nDec));
}

int Cimage_header::nReplaceValue(const Cstring& rsKeyword, const Cstring& rsValue) {
  // Take a copy first: the value may live in the entry that is deleted.
  Cstring sValue(rsValue);
  // nDelete returns 1 once nothing is left under the keyword, which ends the loop.
  while (nDelete(rsKeyword) == 0) {
  }
  return nAddValue(rsKeyword, sValue);
}

// Needed for the same reason as in nAddValue: a literal would otherwise select the bool overload.
int Cimage_header::nReplaceValue(const Cstring& rsKeyword, const char* pcValue) {
  return nReplaceValue(rsKeyword, Cstring(pcValue ? pcValue : ""));
}
int Cimage_header::nReplaceValue(const Cstring& rsKeyword, bool bValue) {
  return nReplaceValue(rsKeyword, sText(bValue));
}
int Cimage_header::nReplaceValue(const Cstring& rsKeyword, int nValue) {
  return nReplaceValue(rsKeyword, sText(nValue));
}
int Cimage_header::nReplaceValue(const Cstring& rsKeyword, long lValue) {
  return nReplaceValue(rsKeyword, sText(lValue));
}
// As in nAddValue, the last int is a width for integers and a number of decimals for
// floating-point values.
int Cimage_header::nReplaceValue(const Cstring& rsKeyword, int nValue, int nWid) {
  return nReplaceValue(rsKeyword, Cstring(static_cast<long>(nValue), nWid));
}
int Cimage_header::nReplaceValue(const Cstring& rsKeyword, long lValue, int nWid) {
  return nReplaceValue(rsKeyword, Cstring(lValue, nWid));
}
int Cimage_header::nReplaceValue(const Cstring& rsKeyword, float fValue) {
  return nReplaceValue(rsKeyword, sText(fValue));
}
int Cimage_header::nReplaceValue(const Cstring& rsKeyword, double dValue) {
  return nReplaceValue(rsKeyword, sText(dValue));
}
int Cimage_header::nReplaceValue(const Cstring& rsKeyword, float fValue, int nDec) {
  return nReplaceValue(rsKeyword, Cstring(static_cast<double>(fValue), 0, nDec));
}
int Cimage_header::nReplaceValue(const Cstring& rsKeyword, double dValue, int nDec) {
  return nReplaceValue(rsKeyword, Cstring(dValue, 0, nDec));
}
int Cimage_header::nReplaceValue(const Cstring& rsKeyword, int nNum, const bool* pbValue) {
  return nReplaceValue(rsKeyword, sJoin(nNum, pbValue));
}
int Cimage_header::nReplaceValue(const Cstring& rsKeyword, int nNum, const int* pnValue) {
  return nReplaceValue(rsKeyword, sJoin(nNum, pnValue));
}
int Cimage_header::nReplaceValue(const Cstring& rsKeyword, int nNum, const long* plValue) {
  return nReplaceValue(rsKeyword, sJoin(nNum, plValue));
}
int Cimage_header::nReplaceValue(const Cstring& rsKeyword, int nNum, const float* pfValue) {
  return nReplaceValue(rsKeyword, sJoin(nNum, pfValue));
}
int Cimage_header::nReplaceValue(const Cstring& rsKeyword, int nNum, const double* pdValue) {
  return nReplaceValue(rsKeyword, sJoin(nNum, pdValue));
}
int Cimage_header::nReplaceValue(const Cstring& rsKeyword, int nNum,
                                 const Cstring* psValue) {
  return nReplaceValue(rsKeyword, sJoin(nNum, psValue));
}
int Cimage_header::nReplaceValue(const Cstring& rsKeyword, int nNum, const int* pnValue,
                                 int nWid) {
  return nReplaceValue(rsKeyword, sJoinWidth(nNum, pnValue, nWid));
}
int Cimage_header::nReplaceValue(const Cstring& rsKeyword, int nNum, const float* pfValue,
                                 int nDec) {
  return nReplaceValue(rsKeyword, sJoinDecimals(nNum, pfValue, nDec));
}
int Cimage_header::nReplaceValue(const Cstring& rsKeyword, int nNum, const double* pdValue,
                                 int nDec) {
  return nReplaceValue(rsKeyword, sJoinDecimals(nNum, pdValue, nDec));
}

// Returns 1 when there was nothing to delete; nDeleteMask ignores that, so naming a keyword twice
// is harmless there.
int Cimage_header::nDelete(const Cstring& rsKeyword) {
  return m_oKeywords.erase(rsKeyword) > 0 ? 0 : 1;
}

// ------------------------------------------------------------------- masks

namespace {

// The ";"-separated masks of a mask text, in order.
std::vector<Cstring> vecSplitMasks(const Cstring& rsMasks) {
  // "A*;B" gives "A*" and "B". There is always one mask more than there are semicolons, so a
  // trailing ";" adds an empty mask and an empty text yields a single empty one.
  std::vector<Cstring> vecMasks;
  const char* pc = rsMasks.string();
  const char* pcEnd = pc + rsMasks.length();
  while (true) {
    const char* pcSemi = static_cast<const char*>(std::memchr(pc, ';', pcEnd - pc));
    if (!pcSemi) {
      vecMasks.push_back(Cstring(pc, static_cast<int>(pcEnd - pc)));
      break;
    }
    vecMasks.push_back(Cstring(pc, static_cast<int>(pcSemi - pc)));
    pc = pcSemi + 1;
  }
  return vecMasks;
}

// The text of a mask before its first "*" (the whole mask without one).
Cstring sMaskPrefix(const Cstring& rsMask) {
  // This fixed part lets the searches start inside the sorted map instead of at its beginning; a
  // mask that starts with "*" has an empty prefix and visits every keyword.
  int nStar = rsMask.find('*');
  return nStar < 0 ? rsMask : rsMask.before(nStar);
}

// The length test comes first so that memcmp does not read past a shorter text.
bool bStartsWith(const Cstring& rsText, const Cstring& rsPrefix) {
  return rsText.length() >= rsPrefix.length() &&
         std::memcmp(rsText.string(), rsPrefix.string(), rsPrefix.length()) == 0;
}

}  // namespace

// For each mask the walk starts at the first keyword not below the prefix and stops at the first
// one without it, which relies on the map keeping keywords of one prefix together. nParse, which
// returns 0 on a match, then checks the whole mask. A keyword that fits two masks, as "AB" does
// "A*;AB*", is listed twice.
int Cimage_header::nFindKeywordMask(const Cstring& rsMask, std::vector<Cstring>& vecKeywords) {
  vecKeywords.clear();
  Stringreg oReg;
  for (const Cstring& sMask : vecSplitMasks(rsMask)) {
    Cstring sPrefix = sMaskPrefix(sMask);
    for (tKeywordMap::const_iterator it = m_oKeywords.lower_bound(sPrefix);
         it != m_oKeywords.end() && bStartsWith(it->first, sPrefix); ++it) {
      if (oReg.nParse(it->first, sMask) == 0) vecKeywords.push_back(it->first);
    }
  }
  return 0;
}

int Cimage_header::nDeleteMask(const Cstring& rsMask) {
  // The names are collected first, since deleting during the walk would invalidate the iterator
  // that stands on the deleted entry.
  std::vector<Cstring> vecKeywords;
  nFindKeywordMask(rsMask, vecKeywords);
  for (const Cstring& sKeyword : vecKeywords) nDelete(sKeyword);
  return 0;
}

int Cimage_header::nCopyMask(Cimage_header& oSource, const Cstring& rsMask) {
  // Every value of a header may be copied: their expansions share one
  // budget, as in a read.
  CsymbolReadBudget oSymbols;
  std::vector<Cstring> vecKeywords;
  // Names are gathered before any value is read, because nGetValue may replace entries of the
  // source when an override applies. The values copied are the expanded ones. The first failing
  // lookup returns 1, and the keywords copied before it remain.
  oSource.nFindKeywordMask(rsMask, vecKeywords);
  for (const Cstring& sKeyword : vecKeywords) {
    Cstring sValue;
    if (oSource.nGetValue(sKeyword, &sValue) != 0) return 1;
    nReplaceValue(sKeyword, sValue);
  }
  return 0;
}

int Cimage_header::nCopyMask(const Cstring& rsText, const Cstring& rsMask) {
  Cimage_header oSource(rsText.string());
  return nCopyMask(oSource, rsMask);
}

int Cimage_header::nCopyMask(Cimage_header& oSource, const Cstring& rsMasks,
                             const Cstring& rsPrefixOut) {
  // Collect first: the source may be this header.
  std::vector<std::pair<Cstring, Cstring> > vecCopies;
  Stringreg oReg;
  for (const Cstring& sMask : vecSplitMasks(rsMasks)) {
    Cstring sPrefix = sMaskPrefix(sMask);
    for (tKeywordMap::const_iterator it = oSource.m_oKeywords.lower_bound(sPrefix);
         it != oSource.m_oKeywords.end() && bStartsWith(it->first, sPrefix); ++it) {
      if (oReg.nParse(it->first, sMask) != 0) continue;
      Cstring sNew(rsPrefixOut);
      // The prefix of the mask is exchanged for rsPrefixOut: with mask "SCAN_*" and new prefix
      // "OLD_", "SCAN_ROT" becomes "OLD_ROT". A mask without "*" is all prefix, so its copy is
      // named rsPrefixOut alone.
      sNew += it->first.from(sPrefix.length());
      // Takes the stored text directly, so this overload copies values unexpanded and without the
      // environment override, unlike the other two-header copy.
      vecCopies.push_back(std::make_pair(sNew, it->second));
    }
  }
  for (const auto& oCopy : vecCopies) nReplaceValue(oCopy.first, oCopy.second);
  return 0;
}

// ------------------------------------------------------------- dictionaries

namespace {

// Full member keyword of a dictionary entry name.
Cstring sDictionaryKeyword(const Cstring& rsDictionary, const Cstring& rsName, int nIndex,
                           const Cstring& rsPrefix) {
  Cstring sHead;
  Cstring sRest(rsName);
  // A leading "*" stands for rsPrefix and the first "*" after it for the index. With dictionary
  // "D", name "*GAIN*", prefix "P_" and index 3 the result is "D_P_GAIN3". A name without "*"
  // ignores both prefix and index.
  if (rsName.GetAt(0) == '*') {
    sHead = rsPrefix;
    sRest = rsName.from(1);
  }
  int nStar = sRest.find('*');
  if (nStar >= 0) sRest.replace(nStar, 1, Cstring(static_cast<long>(nIndex)));
  return rsDictionary + "_" + sHead + sRest;
}

}  // namespace

int Cimage_header::nReplaceValueDictionary(Cstring sDictionary, Cstring sName, Cstring sValue,
                                           int nIndex, Cstring sPrefix) {
  // This name would address the dictionary's own member list, so it is refused.
  if (sName == "NAMES") return 1;
  Cstring sKeyword = sDictionaryKeyword(sDictionary, sName, nIndex, sPrefix);
  Cstring sNamesKeyword = sDictionary + "_NAMES";
  Cstring sNames;
  if (nGetValue(sNamesKeyword, &sNames) != 0) sNames = "";
  if (!sNames.contains(sKeyword)) {
    // The list holds full keywords, dictionary name included, separated by blanks; the readers
    // split it at blanks and look the names up as they stand.
    if (sNames.length() > 0) sNames += ' ';
    sNames += sKeyword;
    nReplaceValue(sNamesKeyword, sNames);
  }
  return nReplaceValue(sKeyword, sValue);
}

int Cimage_header::nReplaceValueDictionary(Cstring sDictionary, Cstring sName, double dValue,
                                           int nIndex, Cstring sPrefix) {
  return nReplaceValueDictionary(sDictionary, sName, Cstring(dValue, 0, 4), nIndex, sPrefix);
}

int Cimage_header::nReplaceValueDictionary(Cstring sDictionary, Cstring sName, int nValue,
                                           int nIndex, Cstring sPrefix) {
  return nReplaceValueDictionary(sDictionary, sName, Cstring(static_cast<long>(nValue)),
                                 nIndex, sPrefix);
}

int Cimage_header::nGetValueDictionary(Cstring sDictionary, Cstring sName, Cstring& sValue,
                                       int nIndex, Cstring sPrefix) {
  Cstring sKeyword = sDictionaryKeyword(sDictionary, sName, nIndex, sPrefix);
  Cstring sNames;
  // The member list is the authority: a keyword that is in the header but not in the list counts
  // as absent. Without a list at all the result is 1 as well.
  if (nGetValue(sDictionary + "_NAMES", &sNames) != 0) return 1;
  if (!sNames.contains(sKeyword)) return 1;
  return nGetValue(sKeyword, &sValue);
}

int Cimage_header::nGetValueDictionary(Cstring sDictionary, Cstring sName, double& dValue,
                                       int nIndex, Cstring sPrefix) {
  Cstring sValue;
  if (nGetValueDictionary(sDictionary, sName, sValue, nIndex, sPrefix) != 0) return 1;
  // dValue is written only on a conversion, so a default set by the caller survives a failure.
  return std::sscanf(sValue.string(), "%lf", &dValue) == 1 ? 0 : 1;
}

int Cimage_header::nGetValueDictionary(Cstring sDictionary, Cstring sName, int& nValue,
                                       int nIndex, Cstring sPrefix) {
  Cstring sValue;
  if (nGetValueDictionary(sDictionary, sName, sValue, nIndex, sPrefix) != 0) return 1;
  return nScan(sValue.string(), &nValue) == 1 ? 0 : 1;
}

int Cimage_header::nGetDictionaryNames(Cstring sDictionary, std::vector<Cstring>& vecNames) {
  Cstring sNames;
  if (nGetValue(sDictionary + "_NAMES", &sNames) != 0) return 1;
  // Cleared only after the list was found, so on a result of 1 the caller's vector keeps its
  // contents. The names returned are full keywords, ready for nGetValue.
  vecNames.clear();
  sNames.nListToVector(vecNames, " ");
  return 0;
}

int Cimage_header::nClearDictionary(Cstring sDictionary, Cstring sPattern) {
  Cstring sNamesKeyword = sDictionary + "_NAMES";
  Cstring sNames;
  if (nGetValue(sNamesKeyword, &sNames) != 0) return 1;
  std::vector<Cstring> vecNames;
  sNames.nListToVector(vecNames, " ");
  // No "_" is put between the two parts, so the pattern must cover it: dictionary "D" with pattern
  // "_*" matches every member, such as "D_GAIN".
  Cstring sMask = sDictionary + sPattern;
  Cstring sRemaining;
  Stringreg oReg;
  for (const Cstring& sMember : vecNames) {
    if (oReg.nParse(sMember, sMask) == 0) {
      nDelete(sMember);
    } else {
      sRemaining += sMember;
      sRemaining += ' ';
    }
  }
  // The list stays in the header even when every member is gone; nGetDictionaryNames then still
  // returns 0, with no names.
  nReplaceValue(sNamesKeyword, sRemaining);
  return 0;
}

// ---------------------------------------------------------------- utilities

bool Cimage_header::bIsKeywordValid(const Cstring& rsKeyword) {
  int nLen = rsKeyword.length();
  // Stricter than nAddValue, which sets no upper limit on the length.
  if (nLen < 1 || nLen > 32) return false;
  const char* pc = rsKeyword.string();
  for (int i = 0; i < nLen; ++i)
    if (!bIsKeywordChar(pc[i])) return false;
  return true;
}

bool Cimage_header::bIsValueValid(const Cstring& rsValue) {
  return !rsValue.contains('{') && !rsValue.contains('}') && !rsValue.contains(';');
}

void Cimage_header::vHeapSort(int nNum, Cstring** ppsStrings) {
  // Heapsort over the 1-based positions 1..n of the array.
  if (nNum < 2 || ppsStrings == nullptr) return;
  // Maps position k to element k - 1 and returns a reference, so that the children of k are simply
  // 2k and 2k + 1. Only the pointers move; the strings stay where they are.
  auto at = [ppsStrings](int k) -> Cstring*& { return ppsStrings[k - 1]; };
  // Compares bytes, so upper case sorts before lower case in ASCII. Equal strings may end up in
  // either order.
  auto less = [](const Cstring* a, const Cstring* b) {
    return std::strcmp(a->string(), b->string()) < 0;
  };
  // While l is above 1 each pass sifts one parent down, from n/2 to 1, until the largest string is
  // at the root. After that l stays 1 and each pass shrinks the heap by one.
  int l = (nNum >> 1) + 1;
  int ir = nNum;
  for (;;) {
    Cstring* psHold;
    if (l > 1) {
      psHold = at(--l);
    } else {
      // The root, the largest left, goes to the end of the heap, and the string it displaces is
      // sifted down from the top. When one position remains, the held string belongs there and the
      // sort is finished.
      psHold = at(ir);
      at(ir) = at(1);
      if (--ir == 1) {
        at(1) = psHold;
        break;
      }
    }
    int i = l;
    int j = l + l;
    while (j <= ir) {
      // Picks the larger child; the test j < ir keeps the comparison off positions that are
      // already sorted or beyond the array.
      if (j < ir && less(at(j), at(j + 1))) j++;
      if (less(psHold, at(j))) {
        // The child moves up and leaves a gap at j; the held string is written once, when its
        // place is found. For {C, A, B} the passes give C A B, then B A C, then A B C.
        at(i) = at(j);
        i = j;
        j <<= 1;
      } else {
        break;
      }
    }
    at(i) = psHold;
  }
}
