// NQSString: searching, cutting, editing, splitting, stream reading, file-name
// parts and number parsing.
#include "Cstring.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <string>

namespace {

// The separator set is a counted byte range searched with memchr, so a NUL byte inside it is an
// ordinary separator. With nSeps equal to 0 nothing separates and the whole text is one token.
bool bIsSeparator(char c, const char* pcSeps, size_t nSeps) {
  return nSeps > 0 && std::memchr(pcSeps, c, nSeps) != nullptr;
}

// Tokens of [pc, pc + n): maximal runs of characters that are not separators.
template <typename Fn>
void vForEachToken(const char* pc, size_t n, const char* pcSeps, size_t nSeps, Fn pfnToken) {
  // A run of separators is skipped before a token starts, so pfnToken gets no empty token: "a,,b"
  // cut at "," reports (offset 0, length 1) and (offset 3, length 1). The pointer handed over
  // points into the caller's text, where no NUL marks the token's end, so the callback has to use
  // the length.
  size_t i = 0;
  while (i < n) {
    while (i < n && bIsSeparator(pc[i], pcSeps, nSeps)) ++i;
    if (i >= n) break;
    size_t j = i;
    while (j < n && !bIsSeparator(pc[j], pcSeps, nSeps)) ++j;
    pfnToken(pc + i, j - i);
    i = j;
  }
}

// Base-10 integer from the leading sign and digits of a token (0 when it does
// not begin with a number); values beyond int are clamped.
int nTokenToInt(const NQSString& s) {
  // strtol saturates at the limits of long, and the two tests below then narrow the result to int
  // without wrapping. Text after the digits is ignored: "12abc" gives 12.
  long l = std::strtol(s.string(), nullptr, 10);
  if (l > INT_MAX) return INT_MAX;
  if (l < INT_MIN) return INT_MIN;
  return static_cast<int>(l);
}

// True for an empty string as well; bParseFloat relies on the scan that follows to turn that case
// down.
bool bAllIn(const NQSString& s, const char* pcAllowed) {
  for (int i = 0; i < s.length(); ++i) {
    char c = s.GetAt(i);
    // strchr also matches the terminator of pcAllowed, so a NUL byte stored in the string has to
    // be refused separately.
    if (c == '\0' || std::strchr(pcAllowed, c) == nullptr) return false;
  }
  return true;
}

// Leading white space is skipped and whatever follows the number is ignored, so "1.5 2" yields
// 1.5. A text without a leading number, the empty one included, gives false.
bool bScanFloat(const char* pc, float& f) { return std::sscanf(pc, "%f", &f) == 1; }

// Common core of split and splitcount. When counting, sPieces is not touched and may be null, and
// nMaxPieces has no effect. For "a,b,,c" cut at "," counting gives 3, while splitting with
// nMaxPieces 2 stores "a" and "b" and returns 2.
int nSplit(const NQSString& sString, NQSString* sPieces, int nMaxPieces, const char* pcSeps,
           size_t nSeps, bool bCountOnly) {
  const char* pc = sString.string();
  size_t n = static_cast<size_t>(sString.length());
  size_t i = 0;
  while (i < n && bIsSeparator(pc[i], pcSeps, nSeps)) ++i;
  if (i >= n) return 0;
  // The limit is tested below after a piece has been stored, so a limit of 0 or less must be
  // turned away here or sPieces[0] would be written.
  if (!bCountOnly && nMaxPieces <= 0) return 0;
  int nCount = 0;
  for (;;) {
    while (i < n && bIsSeparator(pc[i], pcSeps, nSeps)) ++i;
    if (i >= n) break;
    size_t j = i;
    while (j < n && !bIsSeparator(pc[j], pcSeps, nSeps)) ++j;
    if (!bCountOnly) sPieces[nCount].assign(sString, static_cast<int>(i), static_cast<int>(j - i));
    ++nCount;
    if (j >= n) break;  // no separator follows: the rest was the last piece
    // Steps over the separator that ended the piece; j is below n here, so i stays at or below n.
    i = j + 1;
    if (!bCountOnly && nCount >= nMaxPieces) break;
  }
  return nCount;
}

}  // namespace

// ---------------------------------------------------------------------------
// Searching
// ---------------------------------------------------------------------------

int NQSString::nFindBytes(const char* pc, size_t nCount, int nPosition) const {
  // An empty search text is found nowhere, and the start must lie on an existing character, so
  // searching an empty string gives -1 whatever the position.
  if (nCount == 0 || nPosition < 0 || static_cast<size_t>(nPosition) >= m_Length) return -1;
  // Guards the unsigned subtraction below: nLast cannot wrap and is at least nPosition. For "ab"
  // in "abcab" nLast is 3, the last place where two bytes still fit.
  if (m_Length - static_cast<size_t>(nPosition) < nCount) return -1;
  size_t nLast = m_Length - nCount;
  for (size_t i = static_cast<size_t>(nPosition); i <= nLast; ++i)
    if (m_pcString[i] == pc[0] && std::memcmp(m_pcString + i, pc, nCount) == 0) return static_cast<int>(i);
  return -1;
}

// nPosition limits where a match may start, not where it ends. Searching "ab" in "abcab" from 3
// finds 3, although that match reaches position 4; from 2 it finds 0.
int NQSString::nReverseFindBytes(const char* pc, size_t nCount, int nPosition) const {
  if (nCount == 0 || m_Length == 0) return -1;
  // Only -1 stands for the last character; other negative positions are refused by the next test.
  if (nPosition == -1) nPosition = static_cast<int>(m_Length) - 1;
  if (nPosition < 0 || static_cast<size_t>(nPosition) >= m_Length) return -1;
  if (nCount > m_Length) return -1;
  size_t nStart = static_cast<size_t>(nPosition);
  // Moves the start back to the last place where the whole text fits, which keeps memcmp inside
  // the characters.
  if (nStart > m_Length - nCount) nStart = m_Length - nCount;
  // The index is unsigned, so it is tested before it is decremented: the body sees nStart down to
  // 0 and the loop then ends, where a test for i >= 0 would hold forever.
  for (size_t i = nStart + 1; i-- > 0;)
    if (std::memcmp(m_pcString + i, pc, nCount) == 0) return static_cast<int>(i);
  return -1;
}

// The character is searched as a one-byte text. Searching for NUL finds a NUL stored among the
// characters, not the terminator, which lies beyond m_Length.
int NQSString::find(char c, int nPosition) const { return nFindBytes(&c, 1, nPosition); }

int NQSString::find(const char* pc, int nPosition, int nLength) const {
  if (!pc) return -1;
  // strnlen stops at nLength bytes, so pc needs no terminator when a length is given. A length of
  // 0 makes the text empty and the search fails.
  size_t nCount = (nLength < 0) ? std::strlen(pc) : strnlen(pc, static_cast<size_t>(nLength));
  return nFindBytes(pc, nCount, nPosition);
}

int NQSString::find(const NQSString& s, int nPosition) const {
  // Uses the stored length, so NUL bytes inside s take part in the match, unlike in the pointer
  // overload.
  return nFindBytes(s.m_pcString, s.m_Length, nPosition);
}

int NQSString::nReverseFind(char c, int nPosition) const { return nReverseFindBytes(&c, 1, nPosition); }

int NQSString::nReverseFind(const char* pc, int nPosition, int nLength) const {
  if (!pc) return -1;
  size_t nCount = (nLength < 0) ? std::strlen(pc) : strnlen(pc, static_cast<size_t>(nLength));
  return nReverseFindBytes(pc, nCount, nPosition);
}

int NQSString::nReverseFind(const NQSString& s, int nPosition) const {
  return nReverseFindBytes(s.m_pcString, s.m_Length, nPosition);
}

int NQSString::index(char c) const { return find(c, 0); }
int NQSString::index(const char* pc) const { return find(pc, 0, -1); }
int NQSString::index(const NQSString& s) const { return find(s, 0); }
bool NQSString::contains(char c) const { return index(c) != -1; }
// False for a null pointer and for "", since neither is ever found.
bool NQSString::contains(const char* pc) const { return index(pc) != -1; }
bool NQSString::contains(const NQSString& s) const { return index(s) != -1; }

// ---------------------------------------------------------------------------
// Cutting
// ---------------------------------------------------------------------------

NQSString NQSString::through(char c) const {
  int i = find(c, 0);
  return (i < 0) ? NQSString() : NQSString(*this, 0, i + 1);
}
NQSString NQSString::through(const char* pc) const {
  int i = index(pc);
  // For a null pc index returns -1, so strlen is not reached with it.
  return (i < 0) ? NQSString() : NQSString(*this, 0, i + static_cast<int>(std::strlen(pc)));
}
NQSString NQSString::through(const NQSString& s) const {
  int i = index(s);
  return (i < 0) ? NQSString() : NQSString(*this, 0, i + s.length());
}

NQSString NQSString::right(char c) const {
  int i = find(c, 0);
  return (i < 0) ? NQSString() : NQSString(*this, i + 1, -1);
}
NQSString NQSString::right(const char* pc) const {
  int i = index(pc);
  return (i < 0) ? NQSString() : NQSString(*this, i + static_cast<int>(std::strlen(pc)), -1);
}
NQSString NQSString::right(const NQSString& s) const {
  int i = index(s);
  return (i < 0) ? NQSString() : NQSString(*this, i + s.length(), -1);
}

NQSString NQSString::after(char c) const { return right(c); }
NQSString NQSString::after(const char* pc) const { return right(pc); }
NQSString NQSString::after(const NQSString& s) const { return right(s); }

NQSString NQSString::left(char c) const {
  int i = find(c, 0);
  return (i < 0) ? NQSString(*this) : NQSString(*this, 0, i);
}
NQSString NQSString::left(const char* pc) const {
  int i = index(pc);
  return (i < 0) ? NQSString(*this) : NQSString(*this, 0, i);
}
NQSString NQSString::left(const NQSString& s) const {
  int i = index(s);
  return (i < 0) ? NQSString(*this) : NQSString(*this, 0, i);
}

NQSString NQSString::before(char c) const { return left(c); }
NQSString NQSString::before(const char* pc) const { return left(pc); }
NQSString NQSString::before(const NQSString& s) const { return left(s); }

NQSString NQSString::from(const char* pc) const {
  // An absent text is position -1, which ends the process for a non-empty
  // string.
  return NQSString(*this, index(pc), -1);
}

NQSString NQSString::Right(int n) const {
  if (n <= 0 || static_cast<size_t>(n) > m_Length) return NQSString();
  return NQSString(*this, static_cast<int>(m_Length) - n, -1);
}

// ---------------------------------------------------------------------------
// Editing in place
// ---------------------------------------------------------------------------

NQSString& NQSString::remove(int nPosition, int nLength) {
  if (nPosition < 0 || static_cast<size_t>(nPosition) >= m_Length) return *this;
  size_t nPos = static_cast<size_t>(nPosition);
  size_t nAvail = m_Length - nPos;
  // A count reaching past the end is cut to what is there, whereas replace refuses such a range.
  size_t nCount = (nLength < 0 || static_cast<size_t>(nLength) > nAvail) ? nAvail : static_cast<size_t>(nLength);
  // Source and target may overlap, hence memmove. remove(1, 2) on "abcde" has nAvail 4 and moves
  // the two bytes "de" to position 1, giving "ade". The buffer keeps its size.
  std::memmove(m_pcString + nPos, m_pcString + nPos + nCount, nAvail - nCount);
  m_Length -= nCount;
  m_pcString[m_Length] = '\0';
  return *this;
}

NQSString& NQSString::remove(char c) {
  // Compacts in place: the write index j does not pass the read index i, so no unread character is
  // overwritten.
  size_t j = 0;
  for (size_t i = 0; i < m_Length; ++i)
    if (m_pcString[i] != c) m_pcString[j++] = m_pcString[i];
  m_Length = j;
  m_pcString[m_Length] = '\0';
  return *this;
}

NQSString& NQSString::replace(int nPosition, int nLength, NQSString sNew) {
  // A negative count is refused like a count of 0.
  if (nPosition < 0 || nLength <= 0) return *this;
  // The sum is formed in long long because two large int values could overflow. A range not wholly
  // inside the string leaves it unchanged.
  if (static_cast<long long>(nPosition) + nLength > static_cast<long long>(m_Length)) return *this;
  // The new text is put together in a separate string, so this string's characters stay readable
  // until the final assign.
  NQSString sResult(*this, 0, nPosition);
  sResult.append(sNew, 0, -1);
  sResult.append(*this, nPosition + nLength, -1);
  return assign(sResult, 0, -1);
}

NQSString& NQSString::replace(NQSString sToFind, int nStart, NQSString sNew) {
  // Replaces just the first occurrence at or after nStart. An empty sToFind is not found, so the
  // string stays as it is.
  int i = find(sToFind, nStart);
  if (i < 0) return *this;
  return replace(i, sToFind.length(), sNew);
}

NQSString& NQSString::upcase() {
  // toupper is defined for unsigned char values and EOF, so characters with a negative char value
  // need the inner cast. The mapping follows the current C locale.
  for (size_t i = 0; i < m_Length; ++i)
    m_pcString[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(m_pcString[i])));
  return *this;
}

NQSString& NQSString::downcase() {
  for (size_t i = 0; i < m_Length; ++i)
    m_pcString[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(m_pcString[i])));
  return *this;
}

// ---------------------------------------------------------------------------
// Splitting and building
// ---------------------------------------------------------------------------

int split(const NQSString& sString, NQSString* sPieces, int nMaxPieces, const NQSString& sSeparators) {
  return nSplit(sString, sPieces, nMaxPieces, sSeparators.string(),
                static_cast<size_t>(sSeparators.length()), false);
}

int split(const NQSString& sString, NQSString* sPieces, int nMaxPieces, const char* pcSeparators) {
  // A null separator list acts as an empty one: a non-empty string then comes back as a single
  // piece.
  const char* pc = pcSeparators ? pcSeparators : "";
  return nSplit(sString, sPieces, nMaxPieces, pc, std::strlen(pc), false);
}

int splitcount(const NQSString& sString, const NQSString& sSeparators) {
  return nSplit(sString, nullptr, 0, sSeparators.string(), static_cast<size_t>(sSeparators.length()), true);
}

int splitcount(const NQSString& sString, const char* pcSeparators) {
  const char* pc = pcSeparators ? pcSeparators : "";
  return nSplit(sString, nullptr, 0, pc, std::strlen(pc), true);
}

NQSString replicate(const char* pc, int nRepetitions) {
  NQSString s(pc);
  if (nRepetitions <= 1) return s;
  // A separate copy of the unit is needed because s grows in the loop; appending s to itself would
  // double it each round.
  NQSString sOnce(s);
  for (int i = 1; i < nRepetitions; ++i) s.append(sOnce, 0, -1);
  return s;
}

NQSString replicate(char c, int nRepetitions) { return NQSString(c, nRepetitions); }

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

std::istream& operator>>(std::istream& oIstream, NQSString& sIn) {
  // Emptied first, so a read that finds no word leaves an empty string and not the previous word.
  sIn.assign("", -1);
  char c = '\0';
  for (;;) {
    if (!oIstream.get(c)) return oIstream;  // failed before a word began
    if (!std::isspace(static_cast<unsigned char>(c))) break;
  }
  std::string sWord(1, c);
  for (;;) {
    // Only failbit is removed below; eofbit stays, so the next extraction fails and a loop such as
    // while (in >> s) ends after the last word.
    if (!oIstream.get(c)) {
      // The word ended with the stream: keep the stream usable for the test
      // that follows, as the standard extractor does.
      oIstream.clear(oIstream.rdstate() & ~std::ios::failbit);
      break;
    }
    if (std::isspace(static_cast<unsigned char>(c))) {
      // Other white space that ends a word is consumed. With the newline put back, a getline after
      // the word "ab" in "ab\ncd" reads the empty rest of that line.
      if (c == '\n') oIstream.unget();
      break;
    }
    sWord.push_back(c);
  }
  sIn.vAssignBytes(sWord.data(), sWord.size());
  return oIstream;
}

std::istream& getline(std::istream& oIstream, NQSString& sIn, char cDelimiter) {
  sIn.assign("", -1);
  std::string sLine;
  char c = '\0';
  // Tells an empty line from no line at all. For "a\n" the first call yields "a"; the second reads
  // nothing, keeps failbit and so ends a reading loop.
  bool bAny = false;
  for (;;) {
    if (!oIstream.get(c)) {
      // A last line without a delimiter is still a line.
      if (bAny) oIstream.clear(oIstream.rdstate() & ~std::ios::failbit);
      break;
    }
    bAny = true;
    if (c == cDelimiter) break;
    sLine.push_back(c);
  }
  sIn.vAssignBytes(sLine.data(), sLine.size());
  return oIstream;
}

int NQSString::nRead(FILE* pFIn) {
  assign("", -1);
  // feof reports the end only after a read has run into it. After a last line that ends in a
  // newline, the next call therefore returns 0 with an empty string, and the one after that
  // returns 1.
  if (!pFIn || std::feof(pFIn) || std::ferror(pFIn)) return 1;
  // The pieces are gathered and the line assigned once (see operator>>).
  // A piece holding a NUL byte contributes the bytes before it.
  std::string sLine;
  // fgets delivers at most 48 characters at a time, so a line of 100 characters plus newline
  // arrives as pieces of 48, 48 and 5.
  char acPiece[49];
  int nStat = 0;
  for (;;) {
    if (!std::fgets(acPiece, sizeof(acPiece), pFIn)) {
      if (std::ferror(pFIn)) nStat = 1;
      break;  // end of file, or the error after what was read
    }
    size_t n = std::strlen(acPiece);
    sLine.append(acPiece, n);
    // A piece without a newline is either part of a longer line or the end of the file; another
    // fgets decides which.
    if (n > 0 && acPiece[n - 1] == '\n') break;
  }
  vAssignBytes(sLine.data(), sLine.size());
  return nStat;
}

// ---------------------------------------------------------------------------
// File-name parts
// ---------------------------------------------------------------------------

namespace {
// The larger index wins, so mixed separators work: "a/b\c" gives 3. Without a separator both
// searches give -1, and so does this.
int nLastSeparator(const NQSString& s) {
  int a = s.nReverseFind('/', -1);
  int b = s.nReverseFind('\\', -1);
  return a > b ? a : b;
}
}  // namespace

NQSString NQSString::sGetFilePath() const {
  int i = nLastSeparator(*this);
  return (i < 0) ? NQSString() : NQSString(*this, 0, i);
}

NQSString NQSString::sGetFileExt() const {
  int i = nReverseFind('.', -1);
  return (i < 0) ? NQSString() : NQSString(*this, i + 1, -1);
}

NQSString NQSString::sGetFileName() const {
  int i = nLastSeparator(*this);
  return (i < 0) ? NQSString(*this) : NQSString(*this, i + 1, -1);
}

NQSString NQSString::sGetFileTitle() const {
  // The directory is cut off first, so a dot in it cannot be taken for the extension:
  // "dir.x/a.tar.gz" gives "a.tar".
  NQSString sName = sGetFileName();
  int i = sName.nReverseFind('.', -1);
  return (i < 0) ? sName : NQSString(sName, 0, i);
}

void NQSString::vAbbreviateFilePath(int cnMaxNumberOfFilePathChars) {
  int nMax = cnMaxNumberOfFilePathChars;
  int nHalf = nMax / 2;
  // Limits below 6 leave the string alone, as the first half must have room for the three dots.
  if (nHalf <= 2 || static_cast<long long>(m_Length) <= nMax) return;
  // The result has exactly nMax characters: for a limit of 11, nHalf is 5, so the first 2
  // characters, three dots and the last 6 are kept.
  NQSString sShort(*this, 0, nHalf - 3);
  sShort.append('.', 3);
  sShort.append(*this, static_cast<int>(m_Length) - (nMax - nHalf), -1);
  assign(sShort, 0, -1);
}

// ---------------------------------------------------------------------------
// Conversions
// ---------------------------------------------------------------------------

int NQSString::nListToVector(std::vector<NQSString>& saArray, const char* pcListSeparators) const {
  saArray.clear();
  const char* pcSeps = pcListSeparators ? pcListSeparators : "";
  vForEachToken(m_pcString, m_Length, pcSeps, std::strlen(pcSeps), [&](const char* pc, size_t n) {
    // The token's pointer is turned back into a position in this string, so the copy is made by
    // length and gets its own terminator.
    saArray.push_back(NQSString(*this, static_cast<int>(pc - m_pcString), static_cast<int>(n)));
  });
  // Returns -1 for an empty string or one made of separators alone; the numeric overloads pass
  // this status on.
  return saArray.empty() ? -1 : 0;
}

int NQSString::nListToVector(std::vector<int>& naArray, const char* pcListSeparators) const {
  std::vector<NQSString> as;
  naArray.clear();
  int nStat = nListToVector(as, pcListSeparators);
  // Each token yields one element, so indices match those of the text list; a token that is not a
  // number counts as 0.
  for (const NQSString& s : as) naArray.push_back(nTokenToInt(s));
  return nStat;
}

int NQSString::nListToVector(std::vector<double>& daArray, const char* pcListSeparators) const {
  std::vector<NQSString> as;
  daArray.clear();
  int nStat = nListToVector(as, pcListSeparators);
  for (const NQSString& s : as) daArray.push_back(std::strtod(s.string(), nullptr));
  return nStat;
}

int NQSString::nListToVector(std::vector<double>& daArray, char cListSeparator) const {
  // A NUL separator makes this an empty list, so the whole string becomes one token.
  char acSeps[2] = {cListSeparator, '\0'};
  return nListToVector(daArray, acSeps);
}

int NQSString::nListToVectorOfPairs(std::vector<std::pair<int, int> >& vecPairsOfInts,
                                    const char* pcListSeparators, const char* pcPairSeparators) const {
  vecPairsOfInts.clear();
  std::vector<NQSString> asItems;
  if (nListToVector(asItems, pcListSeparators) != 0) return 1;
  // An item with neither one nor two numbers repeats the pair before it, or (-1, -1) if it comes
  // first. With "," and "-", the list "1-3,5,1-2-3" gives (1,3), (5,5), (5,5).
  std::pair<int, int> oPrev(-1, -1);
  for (const NQSString& sItem : asItems) {
    std::vector<int> anNumbers;
    sItem.nListToVector(anNumbers, pcPairSeparators);
    if (anNumbers.size() == 1)
      oPrev = std::make_pair(anNumbers[0], anNumbers[0]);
    else if (anNumbers.size() == 2)
      oPrev = std::make_pair(anNumbers[0], anNumbers[1]);
    vecPairsOfInts.push_back(oPrev);
  }
  return 0;
}

// Checks characters, not the form of a number: digits and dots anywhere, a minus sign only in
// front. "1.2.3" and "-" pass, while "+1" and "1e5" do not.
bool NQSString::bIsNumeric() const {
  if (m_Length == 0) return false;
  for (size_t i = 0; i < m_Length; ++i) {
    char c = m_pcString[i];
    if ((c >= '0' && c <= '9') || c == '.') continue;
    if (c == '-' && i == 0) continue;
    return false;
  }
  return true;
}

bool NQSString::bParseFloat(float& fFloat) const {
  // fFloat is written only on success, so a caller's default survives a false result.
  float f = 0.0f;
  // The character test comes first because sscanf alone would accept "12abc" or "inf".
  if (bAllIn(*this, "\t\n\r .0123456789e+-")) {
    if (bScanFloat(m_pcString, f)) {
      fFloat = f;
      return true;
    }
    return false;
  }
  if (bAllIn(*this, "\t\n\r0123456789.+-/") && contains('/')) {
    float fNum = 0.0f, fDen = 0.0f;
    // Both cuts are made at the first slash, so "3/4" is read as 3 and 4 and gives 0.75. Blanks
    // and exponents are not allowed in this form.
    NQSString sNum = before('/');
    NQSString sDen = after('/');
    // A zero denominator gives no number.
    if (bScanFloat(sNum.string(), fNum) && bScanFloat(sDen.string(), fDen) && fDen != 0.0f) {
      fFloat = fNum / fDen;
      return true;
    }
  }
  return false;
}

bool NQSString::bMakeFloat(float fFloat, float fRoundError, int nMaxNumer, int nMaxDenom) {
  char acText[64];
  double dFloor = std::floor(static_cast<double>(fFloat));
  // Whole numbers and fractions are written with "%d": only values within
  // the int range are tried.
  if (std::isfinite(dFloor) && dFloor >= INT_MIN && dFloor + 1.0 <= INT_MAX) {
    int nF = static_cast<int>(dFloor);
    // The whole number below is tried first, then the one above: 2.999 with an error of 0.01
    // misses 2 but is within reach of 3 and is written "3".
    if (std::fabs(fFloat - dFloor) < fRoundError) {
      std::snprintf(acText, sizeof(acText), "%d", nF);
      assign(acText, -1);
      return true;
    }
    if (std::fabs(fFloat - (dFloor + 1.0)) < fRoundError) {
      std::snprintf(acText, sizeof(acText), "%d", nF + 1);
      assign(acText, -1);
      return true;
    }
    bool bFound = false;
    int nBestNum = 0, nBestDen = 0;
    long long llBestSum = 0;
    // Tries every numerator with every denominator, so the time grows with the product of the two
    // limits. The long long counters can step past INT_MAX without overflow. Denominators start at
    // 2, as whole numbers were handled above.
    for (long long nNum = -static_cast<long long>(nMaxNumer); nNum <= nMaxNumer; ++nNum) {
      for (long long nDen = 2; nDen <= nMaxDenom; ++nDen) {
        if (std::fabs(static_cast<double>(nNum) / static_cast<double>(nDen) - fFloat) < fRoundError) {
          // Among the fractions within fRoundError the smallest sum wins, not the closest value.
          // For 0.5 the sum of 1/2 is 3 and that of 2/4 is 6, so the reduced form is chosen; on a
          // tie the first one found stays.
          long long llSum = std::llabs(nNum) + nDen;
          if (!bFound || llSum < llBestSum) {
            bFound = true;
            nBestNum = static_cast<int>(nNum);
            nBestDen = static_cast<int>(nDen);
            llBestSum = llSum;
          }
        }
      }
    }
    if (bFound) {
      std::snprintf(acText, sizeof(acText), "%d/%d", nBestNum, nBestDen);
      assign(acText, -1);
      return true;
    }
  }
  // The string is set even though false is returned: infinities, NaN, values outside the int range
  // and values without a matching fraction are written with three decimals, padded to six
  // characters, as in " 0.123".
  std::snprintf(acText, sizeof(acText), "%6.3f", static_cast<double>(fFloat));
  assign(acText, -1);
  return false;
}
