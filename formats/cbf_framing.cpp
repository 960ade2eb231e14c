// The framing check of CBF binary sections.
#include "cbf_framing.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include "cbf_encoding.h"
#include "cbf_md5.h"
#include "cbf_tree_cost.h"

namespace {

const char kBoundary[] = "--CIF-BINARY-FORMAT-SECTION--";
constexpr size_t kBoundaryLen = sizeof(kBoundary) - 1;
const char kClosingBoundary[] = "--CIF-BINARY-FORMAT-SECTION----";
constexpr size_t kClosingBoundaryLen = sizeof(kClosingBoundary) - 1;
const uint8_t kStartMarker[4] = {0x0c, 0x1a, 0x04, 0xd5};

std::string sTrim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
    --e;
  return s.substr(b, e - b);
}

std::string sUnquote(const std::string& s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

bool bSameNoCase(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char ca = a[i], cb = b[i];
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<char>(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<char>(cb - 'A' + 'a');
    if (ca != cb) return false;
  }
  return true;
}

// A plain decimal number of at most 18 digits, with or without a leading
// "+" (as CBFlib reads it); -1 when the text is not one.
long long llDecimal(const std::string& s) {
  std::string t = sTrim(s);
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  if (t.empty() || t.size() > 18) return -1;
  long long ll = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return -1;
    ll = ll * 10 + (c - '0');
  }
  return ll;
}

// The conversions parameter of a Content-Type value, unquoted.
std::string sConversions(const std::string& sValue) {
  std::string sLower(sValue);
  for (char& c : sLower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  size_t n = sLower.find("conversions=");
  if (n == std::string::npos) return std::string();
  std::string sRest = sValue.substr(n + std::strlen("conversions="));
  if (!sRest.empty() && sRest[0] == '"') {
    size_t nEnd = sRest.find('"', 1);
    return nEnd == std::string::npos ? sRest.substr(1) : sRest.substr(1, nEnd - 1);
  }
  size_t nEnd = sRest.find_first_of(" \t\r\n;");
  return sTrim(sRest.substr(0, nEnd));
}

// Stores one header field; false when a count or size in it is not a plain
// number.
bool bTakeField(const std::string& sName, const std::string& sRawValue, tCbfSection* ps,
                bool* pbEncodingSeen) {
  const std::string sValue = sTrim(sRawValue);
  if (bSameNoCase(sName, "Content-Type")) {
    ps->sConversions = sConversions(sValue);
  } else if (bSameNoCase(sName, "Content-Transfer-Encoding")) {
    ps->sEncoding = sValue;
    ps->bBinaryEncoding = bSameNoCase(sValue, "BINARY");
    *pbEncodingSeen = true;
  } else if (bSameNoCase(sName, "X-Binary-Size")) {
    ps->llSize = llDecimal(sValue);
    if (ps->llSize < 0) return false;
  } else if (bSameNoCase(sName, "X-Binary-ID")) {
    ps->llId = llDecimal(sValue);
    if (ps->llId < 0) return false;
  } else if (bSameNoCase(sName, "X-Binary-Number-of-Elements")) {
    ps->llElements = llDecimal(sValue);
    if (ps->llElements < 0) return false;
  } else if (bSameNoCase(sName, "X-Binary-Size-Fastest-Dimension")) {
    ps->llFast = llDecimal(sValue);
    if (ps->llFast < 0) return false;
  } else if (bSameNoCase(sName, "X-Binary-Size-Second-Dimension")) {
    ps->llMid = llDecimal(sValue);
    if (ps->llMid < 0) return false;
  } else if (bSameNoCase(sName, "X-Binary-Size-Third-Dimension")) {
    ps->llSlow = llDecimal(sValue);
    if (ps->llSlow < 0) return false;
  } else if (bSameNoCase(sName, "X-Binary-Size-Padding")) {
    ps->llPadding = llDecimal(sValue);
    if (ps->llPadding < 0) return false;
  } else if (bSameNoCase(sName, "X-Binary-Element-Type")) {
    ps->sElementType = sUnquote(sValue);
  } else if (bSameNoCase(sName, "X-Binary-Element-Byte-Order")) {
    ps->sByteOrder = sValue;
  } else if (bSameNoCase(sName, "Content-MD5")) {
    ps->sMd5 = sValue;
  }
  return true;
}

// A character of a MIME field name: any printable one but the colon.
bool bNameChar(uint8_t c) { return c > 0x20 && c < 0x7f && c != ':'; }

}  // namespace

namespace {

// The longest MIME header line or field value taken: a header that runs on
// without its line ends is damage, not text to be held in memory.
constexpr size_t kLongestHeaderText = 65536;

// The bytes of a word kept for the model of CBFlib's tree: a data name,
// or a data block or save frame name after its "data_" or "save_", one
// byte longer than the longest taken.
constexpr size_t kLongestWord = 5 + kCbfLongestName + 1;

// White space as CBFlib's parser takes it after a ";" and in the line that
// ends a MIME header.
bool bWhiteSpace(uint8_t c) { return c == ' ' || c == '\t' || (c >= '\n' && c <= '\r'); }

uint8_t cLower(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c - 'A' + 'a') : c; }

// Follows a file's text the way CBFlib's parser meets it, fed the bytes in
// order, and checks the framing of each binary section on the way:
//  - NUL bytes are dropped from the text, as CBFlib drops them;
//  - the CIF text, where a line that starts with ";" opens a text field;
//  - a text field, which a line starting with ";" and white space (or the
//    end of the file) closes; a line that is the boundary, in any letter
//    case, opens a section; any other line that starts with the boundary
//    text is one CBFlib fails on;
//  - the MIME header, "Name: value" lines (no control characters in them)
//    and their continuation lines, up to a line of nothing but blanks;
//  - a binary section's start marker after its header: up to the first
//    0xd5, blanks, line ends and the marker's other bytes only; then its
//    X-Binary-Size data bytes, which the caller skips;
//  - after the data, CBFlib skips padding and all up to the first "----",
//    the end of the closing boundary "--CIF-BINARY-FORMAT-SECTION----";
//  - an encoded section's text: CBFlib skips as many bytes as it reckons
//    the section's encoded size to be, then all up to the first "----";
//  - after a section, CBFlib skips the rest of its text field, whatever it
//    holds, up to the line starting with ";" and white space that ends it.
// A start marker 0c 1a 04 d5 in the text that does not begin a section's
// data is damage: binary data CBFlib's parser would read as text.  Lines
// end at CR, LF, CR LF or LF CR.  On the way the rescan cost of each text
// field's text is summed (see tCbfTextRange), the CIF text is split into
// CBFlib's tokens to measure its names and to sum what they cost CBFlib's
// parser (see kCbfCifBudget), and a text field's 0x04 or 0x1a is noted,
// which a later 0xd5 turns into an old-style binary value.
class CframingScan {
 public:
  CframingScan(long long llFileBytes, std::vector<tCbfSection>* pvecSections,
               std::vector<tCbfTextRange>* pvecCostly)
      : m_llFileBytes(llFileBytes), m_pvecSections(pvecSections), m_pvecCostly(pvecCostly) {}

  // The file offset of the next byte wanted; past a section's data once its
  // start marker has been taken.
  long long llNext() const { return m_llNext; }
  bool bDamaged() const { return m_eVerdict != eCbfFramingGood; }

  // Takes the bytes pc[0, n) at llNext(): all of them, or those up to the
  // end of a start marker or the first damage.
  void vTake(const uint8_t* pc, size_t n);

  // The verdict once every byte up to the end of the file has been taken.
  eCbfFraming eEnd() {
    // An encoded section's text the end of the file ends (CBFlib fails on
    // the field left open).
    if (!bDamaged() && (m_eState == kEncodedSkip || (m_eState == kAfterData && m_bEncodedEnd))) {
      vEncodedTextEnd(m_llFileBytes);
      m_eState = kFieldRest;
    }
    if (!bDamaged() && (m_eState == kHeader || m_eState == kMarker || m_eState == kAfterData))
      m_eVerdict = eCbfFramingDamaged;  // a header, marker or closing boundary missing
    // A field the end of the file closes (or leaves open) is parsed all the same.
    if (!bDamaged() && m_eState == kField)
      vFieldTextEnd(m_bSemicolon ? m_llLineStart : m_llFileBytes);
    if (!bDamaged() && m_eState == kEncoded)
      vEncodedTextEnd(m_bSemicolon ? m_llLineStart : m_llFileBytes);
    // A word the end of the file ends: a "_" alone after a "loop_", or a
    // loop's first data name.
    if (!bDamaged() && m_eState == kText && m_eToken == kWord) {
      if (m_bLoopOpen) return m_eVerdict = eCbfFramingBadLoop;
      vWordEnd();
    }
    // CBFlib checks the last element's category when the text ends.
    if (!bDamaged()) {
      m_oTreeCost.vEnd();
      vCheckCost();
    }
    return m_eVerdict;
  }

  // What the CIF text taken so far costs CBFlib's parser.
  long long llCifCost() const { return m_oTreeCost.llCost(); }

 private:
  enum eState { kText, kField, kEncoded, kHeader, kMarker, kEncodedSkip, kAfterData, kFieldRest };

  void vDamage(eCbfFraming e = eCbfFramingDamaged) { m_eVerdict = e; }
  // Follows the start marker's bytes in the text; true when c ends one.
  bool bMarkerEnds(uint8_t c) {
    m_nMarker = c == kStartMarker[m_nMarker] ? m_nMarker + 1 : (c == kStartMarker[0] ? 1 : 0);
    return m_nMarker == sizeof(kStartMarker);
  }
  // True when c is the 0xd5 up to which CBFlib reads an old-style binary
  // value begun in a text field before it (a whole start marker in the text
  // is damage of its own, found first).
  bool bOldBinaryEnds(uint8_t c) const { return m_bOldBinaryStart && c == kStartMarker[3]; }
  // One byte (not NUL) of CIF text, of a text field or of an encoded section.
  void vTextByte(uint8_t c, long long llAt);
  // One byte (not NUL) of CIF text outside text fields, split into tokens.
  void vCifByte(uint8_t c);
  // The word being read has ended.
  void vWordEnd();
  // The word being read starts with the five bytes pc (in lower case).
  bool bPrefix(const char* pc) const {
    return m_nWord >= sizeof(m_acPrefix) && std::memcmp(m_acPrefix, pc, sizeof(m_acPrefix)) == 0;
  }
  // A ";" at the start of a line of a text field, then c: true when they
  // close the field (c is then taken as CIF text).
  bool bFieldCloses(uint8_t c);
  // The text of a field whose rescan cost is being summed ends at llEnd.
  void vFieldTextEnd(long long llEnd);
  // The text of the encoded section being followed ends at llEnd.  No
  // encoding holds more than 4 bytes in a character (a word of 8 bytes is
  // at least one digit and a blank): a larger size is not in the text.
  void vEncodedTextEnd(long long llEnd) {
    tCbfSection& r = (*m_pvecSections)[m_nEncoded];
    llEnd = std::max(llEnd, static_cast<long long>(r.nTextStart));
    r.nTextEnd = static_cast<size_t>(llEnd);
    m_bEncodedEnd = false;
    const long long llText = llEnd - static_cast<long long>(r.nTextStart);
    if (r.llSize > 4 * llText + 64) vDamage(eCbfFramingSizeDoesNotFit);
  }
  // One byte (not NUL) after an encoded section's skipped text, where
  // CBFlib looks for the "----" that ends it: followed through the closing
  // boundary it may end, so that the text ends where that begins.
  void vEncodedEndByte(uint8_t c, long long llAt);
  // The tokens of the CIF text fed to the model of CBFlib's tree, which
  // sums what they cost CBFlib's parser (see kCbfCifBudget); text beyond
  // the budget is refused.
  void vCostWord();
  void vCostValue();
  void vCheckCost() {
    if (m_oTreeCost.llDeepest() > kCbfDeepestNesting)
      vDamage(eCbfFramingDeepNesting);
    else if (m_oTreeCost.llCost() > kCbfCifBudget)
      vDamage(eCbfFramingCostlyCif);
  }
  // A section whose MIME header has ended: CBFlib parses the header and
  // keeps the section's value.
  void vCostSection() {
    m_oTreeCost.vBinarySection(m_tSection.llSize <= 0);
    vCheckCost();
  }
  // Bytes CBFlib reads past without parsing them: a MIME header's and its
  // start marker's, those after a section's data (or its encoded text) up
  // to its "----", the rest of its field, NUL bytes of the text.
  void vSkipped(long long ll) {
    m_oTreeCost.vSkippedBytes(ll);
    vCheckCost();
  }
  // One byte (not NUL) of a MIME header; false when it is to be taken again
  // in the state the header's end leads to.
  bool bHeaderByte(uint8_t c, long long llAt);
  void vHeaderLine();
  void vHeaderEnd();

  const long long m_llFileBytes;
  std::vector<tCbfSection>* const m_pvecSections;
  std::vector<tCbfTextRange>* const m_pvecCostly;
  eCbfFraming m_eVerdict = eCbfFramingGood;
  eState m_eState = kText;
  long long m_llNext = 0;
  // Text: at the start of a line; the offset of its first byte; the
  // boundary characters the line starts with (-1 when it starts
  // otherwise); a ";" that starts a line of a field, waiting for the byte
  // after it; the start marker's bytes just seen.
  bool m_bLineStart = true;
  long long m_llLineStart = 0;
  int m_nBoundary = -1;
  bool m_bSemicolon = false;
  size_t m_nMarker = 0;
  // The text field's first byte and the rescan cost of its text so far
  // (summed up to kCbfCostlyField); -1 when it is not being summed.
  long long m_llFieldStart = -1;
  long long m_llFieldCost = 0;
  // Header: the line so far, the line end waiting for its pair, the field
  // being read.
  tCbfSection m_tSection;
  bool m_bBoundaryLine = false;
  bool m_bContinuation = false;  // the line so far continues a field
  uint8_t m_cLineEnd = 0;
  std::string m_sLine;
  std::string m_sName, m_sValue;
  bool m_bField = false;
  bool m_bEncodingSeen = false;
  // The encoded section whose text is being followed: its index; the line
  // end that ends its header (CBFlib counts its text from the byte after
  // that line end's first byte) and the offset its skip reaches.
  size_t m_nEncoded = 0;
  long long m_llLineEndAt = 0;
  long long m_llSkipEnd = 0;
  // After the data: the dashes in a row.  After an encoded section's
  // skipped text (m_bEncodedEnd): also where the first of them stands, and
  // the bytes of the closing boundary matched so far and where they start.
  int m_nDashes = 0;
  bool m_bEncodedEnd = false;
  long long m_llDashStart = 0;
  size_t m_nClosing = 0;
  long long m_llClosingStart = 0;
  long long m_llPreviousAt = 0;
  // CIF text: the token being read, for a quoted string its quote and
  // whether the byte before was that quote (white space then closes it);
  // for any other token its bytes so far and its first five bytes in
  // lower case (whether it is a data name, a block or a frame name).
  enum eToken { kBetween, kWord, kQuoted, kComment };
  eToken m_eToken = kBetween;
  uint8_t m_cQuote = 0;
  bool m_bQuote = false;
  size_t m_nWord = 0;
  char m_acPrefix[5] = {0, 0, 0, 0, 0};
  // A "loop_" whose first data name has not come yet, or is being read:
  // CBFlib takes a "_" alone, or one followed by ".", for a value.
  bool m_bLoopOpen = false;
  // The word being read is a loop's first data name; it holds a ".".
  bool m_bLoopName = false;
  bool m_bWordDot = false;
  // A save frame is open: a "save_" with a name came, and none without.
  bool m_bSaveFrame = false;
  // A 0x04 or 0x1a in a text field: CBFlib reads on from there to the next
  // 0xd5 as an old-style binary value.
  bool m_bOldBinaryStart = false;
  // The word being read, up to kLongestWord bytes (a longer data name,
  // block or frame name is refused before it ends); the model of CBFlib's
  // tree it is fed to, which sums what the text costs CBFlib's parser.
  std::string m_sWord;
  CcbfTreeCost m_oTreeCost;
};

void CframingScan::vCostValue() {
  m_oTreeCost.vValue();
  vCheckCost();
}

void CframingScan::vCostWord() {
  // CBFlib takes "_" alone, and a word starting "_.", for a value.
  if (m_acPrefix[0] == '_' && m_nWord >= 2 && m_acPrefix[1] != '.') {
    m_oTreeCost.vDataName(m_sWord);
  } else if (bPrefix("data_")) {
    m_oTreeCost.vDataBlock(m_sWord.substr(sizeof(m_acPrefix)));
  } else if (bPrefix("save_")) {
    if (m_nWord > sizeof(m_acPrefix))
      m_oTreeCost.vSaveFrame(m_sWord.substr(sizeof(m_acPrefix)));
    else
      m_oTreeCost.vSaveFrameEnd();
  } else if (m_nWord == sizeof(m_acPrefix) && bPrefix("loop_")) {
    m_oTreeCost.vLoop();
  } else {
    m_oTreeCost.vValue();
  }
  vCheckCost();
}

void CframingScan::vEncodedEndByte(uint8_t c, long long llAt) {
  // The closing boundary's dashes are its only repeated bytes: a byte that
  // breaks a match restarts it at the dashes just before, if any.
  if (cLower(c) == cLower(static_cast<uint8_t>(kClosingBoundary[m_nClosing]))) {
    if (m_nClosing == 0) m_llClosingStart = llAt;
    ++m_nClosing;
  } else if (c == '-' && m_nClosing > 0 && kClosingBoundary[m_nClosing - 1] == '-') {
    m_nClosing = 2;
    m_llClosingStart = m_llPreviousAt;
  } else if (c == '-') {
    m_nClosing = 1;
    m_llClosingStart = llAt;
  } else {
    m_nClosing = 0;
  }
  m_llPreviousAt = llAt;
  m_nDashes = c == '-' ? m_nDashes + 1 : 0;
  if (m_nDashes == 1) m_llDashStart = llAt;
  if (m_nDashes < 4) return;
  vEncodedTextEnd(m_nClosing == kClosingBoundaryLen ? m_llClosingStart : m_llDashStart);
  m_eState = kFieldRest;
  m_bLineStart = false;
  m_bSemicolon = false;
}

void CframingScan::vFieldTextEnd(long long llEnd) {
  if (m_llFieldStart >= 0 && m_llFieldCost >= kCbfCostlyField && m_pvecCostly != nullptr &&
      llEnd > m_llFieldStart)
    m_pvecCostly->push_back(tCbfTextRange{m_llFieldStart, llEnd});
  m_llFieldStart = -1;
  m_llFieldCost = 0;
}

bool CframingScan::bFieldCloses(uint8_t c) {
  m_bSemicolon = false;
  if (!bWhiteSpace(c)) return false;
  if (m_eState == kField) vFieldTextEnd(m_llLineStart);
  if (m_eState == kEncoded) vEncodedTextEnd(m_llLineStart);
  // The rest of a section's field is not followed for start markers: one
  // may begin at c.
  if (m_eState == kFieldRest) m_nMarker = c == kStartMarker[0] ? 1 : 0;
  m_eState = kText;
  m_eToken = kBetween;
  return true;
}

void CframingScan::vWordEnd() {
  if (m_bLoopName) {
    m_bLoopName = false;
    if (m_bSaveFrame && !m_bWordDot) return vDamage(eCbfFramingSaveFrameLoop);
  }
  if (bPrefix("save_")) m_bSaveFrame = m_nWord > sizeof(m_acPrefix);
  m_bLoopOpen = m_nWord == sizeof(m_acPrefix) && bPrefix("loop_");
  vCostWord();
}

void CframingScan::vCifByte(uint8_t c) {
  const bool bLineEnd = c == '\r' || c == '\n';
  switch (m_eToken) {
    case kComment:
      if (bLineEnd) m_eToken = kBetween;
      return;
    case kQuoted:
      // A quoted string ends at its quote followed by white space, or with
      // its line.
      if (bLineEnd || (m_bQuote && bWhiteSpace(c))) {
        m_eToken = kBetween;
        return;
      }
      m_bQuote = c == m_cQuote;
      return;
    case kWord:
      if (bWhiteSpace(c)) {
        m_eToken = kBetween;
        if (m_bLoopOpen) return vDamage(eCbfFramingBadLoop);  // a "_" alone
        return vWordEnd();
      }
      break;
    case kBetween:
      if (bWhiteSpace(c)) return;
      if (c == '#') {
        m_eToken = kComment;
        return;
      }
      if (m_bLoopOpen && c != '_') return vDamage(eCbfFramingBadLoop);
      if (c == '\'' || c == '"') {
        m_eToken = kQuoted;
        m_cQuote = c;
        m_bQuote = false;
        return vCostValue();
      }
      m_eToken = kWord;
      m_nWord = 0;
      m_sWord.clear();
      m_bWordDot = false;
      break;
  }
  if (c == '.') m_bWordDot = true;
  if (m_nWord < sizeof(m_acPrefix)) m_acPrefix[m_nWord] = static_cast<char>(cLower(c));
  ++m_nWord;
  if (m_sWord.size() < kLongestWord) m_sWord.push_back(static_cast<char>(c));
  if (m_bLoopOpen && m_nWord == 2) {
    if (c == '.') return vDamage(eCbfFramingBadLoop);
    m_bLoopOpen = false;
    m_bLoopName = true;
  }
  // "loop_" with more glued to it.
  if (m_nWord == sizeof(m_acPrefix) + 1 && bPrefix("loop_")) return vDamage(eCbfFramingBadLoop);
  // A data name counts its "_"; a block or frame name comes after its
  // five-byte "data_" or "save_".
  const bool bTooLong = m_acPrefix[0] == '_'
                            ? m_nWord > kCbfLongestName
                            : m_nWord > sizeof(m_acPrefix) + kCbfLongestName &&
                                  (bPrefix("data_") || bPrefix("save_"));
  if (bTooLong) vDamage(eCbfFramingLongName);
}

void CframingScan::vTextByte(uint8_t c, long long llAt) {
  if (bMarkerEnds(c)) return vDamage();  // binary data in the text
  // CBFlib's lexer takes the CIF text and a text field's byte by byte.
  if (m_eState == kText) {
    m_oTreeCost.vTextByte();
  } else if (m_eState == kField) {
    m_oTreeCost.vFieldByte();
  } else {
    m_oTreeCost.vSkippedBytes(1);
  }
  vCheckCost();
  if (bDamaged()) return;
  // CBFlib warns about each control character but tab and line ends (VT
  // and FF in comments only; counted everywhere) and each byte above 0x7e
  // of the CIF text and of a text field.
  if (((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c > 0x7e) && m_eState != kEncoded) {
    m_oTreeCost.vInvalidByte();
    vCheckCost();
    if (bDamaged()) return;
  }
  if (bOldBinaryEnds(c)) return vDamage(eCbfFramingOldBinary);
  if (m_bSemicolon && bFieldCloses(c)) {
    m_bLineStart = c == '\r' || c == '\n';
    return;
  }
  if (m_bLineStart) {
    m_bLineStart = false;
    m_llLineStart = llAt;
    m_nBoundary = -1;
    if (c == ';') {
      if (m_eState != kText) {
        // It closes the field if white space follows.
        m_bSemicolon = true;
        return;
      }
      // A text field is a value: no data name after a "loop_".
      if (m_bLoopOpen) return vDamage(eCbfFramingBadLoop);
      m_eState = kField;
      m_llFieldStart = llAt + 1;
      m_llFieldCost = 0;
      return vCostValue();
    }
    if (m_eState != kText && c == '-') m_nBoundary = 0;
  }
  if (c == '\r' || c == '\n') m_bLineStart = true;
  if (m_eState == kText) return vCifByte(c);
  if (m_eState == kField && (c == 0x04 || c == 0x1a)) m_bOldBinaryStart = true;
  // CBFlib rescans the field's text from its start at each of its dashes.
  if (c == '-' && m_eState == kField && m_llFieldCost < kCbfCostlyField)
    m_llFieldCost += llAt - m_llFieldStart;
  if (m_nBoundary < 0) return;
  const size_t nSeen = static_cast<size_t>(m_nBoundary);
  if (nSeen < kBoundaryLen) {
    m_nBoundary = cLower(c) == cLower(static_cast<uint8_t>(kBoundary[nSeen])) ? m_nBoundary + 1 : -1;
    return;
  }
  m_nBoundary = -1;
  if (m_eState == kEncoded) {
    // The boundary that ends the text of an unknown encoding.
    vEncodedTextEnd(m_llLineStart);
    m_eState = kFieldRest;
    return;
  }
  if (c != '\r' && c != '\n') return vDamage();
  // The boundary line: a MIME header follows.  The field's text ends before it.
  vFieldTextEnd(m_llLineStart);
  m_eState = kHeader;
  m_tSection = tCbfSection();
  m_tSection.nBoundary = static_cast<size_t>(m_llLineStart);
  m_tSection.nAfterBoundary = static_cast<size_t>(llAt + 1);
  m_bBoundaryLine = true;
  m_cLineEnd = c;
  m_nMarker = 0;
  m_sLine.clear();
  m_bField = false;
  m_bEncodingSeen = false;
}

bool CframingScan::bHeaderByte(uint8_t c, long long llAt) {
  if (m_cLineEnd != 0) {
    // CR LF and LF CR end a line together.
    const bool bPair = (m_cLineEnd == '\r' && c == '\n') || (m_cLineEnd == '\n' && c == '\r');
    m_cLineEnd = 0;
    // The line that ended is the boundary line, a header line or the one
    // that ends the header; what follows it starts at c, or after c when
    // c is the second byte of its line end.
    const size_t nNext = static_cast<size_t>(bPair ? llAt + 1 : llAt);
    vHeaderLine();
    if (!bDamaged() && (m_eState == kEncodedSkip || m_eState == kEncoded))
      (*m_pvecSections)[m_nEncoded].nTextStart = nNext;
    if (bPair || bDamaged()) return true;
    if (m_eState != kHeader) return false;
  }
  if (c == '\r' || c == '\n') {
    m_cLineEnd = c;
    m_llLineEndAt = llAt;
    m_nMarker = 0;
    return true;
  }
  if (m_sLine.empty()) m_bContinuation = c == ' ' || c == '\t';
  // A control character in a field's line (VT and FF wait for the line's
  // end: a line of nothing else ends the header), or a start marker
  // anywhere: binary data in the header.
  if (bMarkerEnds(c) || (c < 0x20 && c != '\t' && c != '\v' && c != '\f' && !m_bContinuation) ||
      m_sLine.size() >= kLongestHeaderText) {
    vDamage();
    return true;
  }
  if (bOldBinaryEnds(c)) {
    vDamage(eCbfFramingOldBinary);
    return true;
  }
  m_sLine.push_back(static_cast<char>(c));
  return true;
}

void CframingScan::vHeaderLine() {
  m_oTreeCost.vHeaderLine();
  vCheckCost();
  if (bDamaged()) return;
  if (m_bBoundaryLine) {
    m_bBoundaryLine = false;
    return;
  }
  std::string sLine;
  sLine.swap(m_sLine);
  if (sLine.find_first_not_of(" \t\v\f") == std::string::npos) return vHeaderEnd();
  if (sLine[0] == ' ' || sLine[0] == '\t') {
    // A continuation of the field before.
    if (!m_bField || m_sValue.size() + sLine.size() > kLongestHeaderText) return vDamage();
    m_sValue += sLine;
    return;
  }
  if (sLine.find_first_of("\v\f") != std::string::npos) return vDamage();
  if (m_bField && !bTakeField(m_sName, m_sValue, &m_tSection, &m_bEncodingSeen)) return vDamage();
  size_t nColon = 0;
  while (nColon < sLine.size() && bNameChar(static_cast<uint8_t>(sLine[nColon]))) ++nColon;
  if (nColon == 0 || nColon >= sLine.size() || sLine[nColon] != ':') return vDamage();
  m_sName.assign(sLine, 0, nColon);
  m_sValue.assign(sLine, nColon + 1, std::string::npos);
  m_bField = true;
}

void CframingScan::vHeaderEnd() {
  if (m_bField && !bTakeField(m_sName, m_sValue, &m_tSection, &m_bEncodingSeen)) return vDamage();
  if (!m_bEncodingSeen) return vDamage();
  if (m_tSection.bBinaryEncoding) {
    // Binary data starts after the marker right after the header, and only there.
    if (m_tSection.llSize < 0) return vDamage();
    m_eState = kMarker;
    m_nMarker = 0;
    return;
  }
  // CBFlib skips the bytes it reckons the encoded text to take, counted
  // from the byte after the first byte of the empty line's line end.
  long long llSkip = -1;
  const long long llSize = std::max(m_tSection.llSize, 0LL);
  switch (eCbfEncodingOf(m_tSection.sEncoding)) {
    case eCbfEncoding::kBase32k: llSkip = llSize / 15 * 16 + llSize % 15 * 16 / 15; break;
    case eCbfEncoding::kBase64: llSkip = llSize / 3 * 4 + llSize % 3 * 4 / 3; break;
    case eCbfEncoding::kQuotedPrintable: llSkip = llSize; break;
    case eCbfEncoding::kBase8:
    case eCbfEncoding::kBase10:
    case eCbfEncoding::kBase16: llSkip = llSize / 4; break;
    default: break;
  }
  const long long llFrom = m_llLineEndAt + 1;
  if (llSkip > m_llFileBytes - llFrom) return vDamage(eCbfFramingSizeDoesNotFit);
  m_nEncoded = m_pvecSections->size();
  m_pvecSections->push_back(m_tSection);
  vCostSection();
  if (bDamaged()) return;
  m_nMarker = 0;
  if (llSkip >= 0) {
    m_eState = kEncodedSkip;
    m_llSkipEnd = llFrom + llSkip;
    return;
  }
  // An encoding CBFlib does not know it fails on: its text is followed
  // line by line as a field's, up to a boundary line.
  m_eState = kEncoded;
  m_bLineStart = true;
}

void CframingScan::vTake(const uint8_t* pc, size_t n) {
  size_t i = 0;
  while (i < n && !bDamaged()) {
    const long long llAt = m_llNext + static_cast<long long>(i);
    if (m_eState == kEncodedSkip) {
      // The encoded text CBFlib skips, NUL bytes and all; a 0xd5 in it
      // still ends an old-style binary value begun before.
      if (llAt >= m_llSkipEnd) {
        m_eState = kAfterData;
        m_bEncodedEnd = true;
        m_nDashes = 0;
        m_nClosing = 0;
        continue;
      }
      const size_t nSkip =
          static_cast<size_t>(std::min<long long>(m_llSkipEnd - llAt, static_cast<long long>(n - i)));
      if (m_bOldBinaryStart && std::memchr(pc + i, kStartMarker[3], nSkip) != nullptr)
        vDamage(eCbfFramingOldBinary);
      i += nSkip;
      continue;
    }
    // CBFlib drops NUL bytes from the text; the start marker is no text
    // (and the bytes after the data have their own loop).
    if (pc[i] == 0 && m_eState != kMarker && m_eState != kAfterData) {
      ++i;
      vSkipped(1);
      continue;
    }
    switch (m_eState) {
      case kText:
      case kField:
      case kEncoded:
        vTextByte(pc[i], llAt);
        ++i;
        break;
      case kEncodedSkip:
        break;  // taken above
      case kHeader:
        if (bHeaderByte(pc[i], llAt)) {
          ++i;
          vSkipped(1);
        }
        break;
      case kMarker: {
        // CBFlib takes the bytes up to the first 0xd5 as the marker.
        const uint8_t c = pc[i++];
        vSkipped(1);
        if (bDamaged()) break;
        if (bOldBinaryEnds(c)) {
          vDamage(eCbfFramingOldBinary);
          break;
        }
        if (c != kStartMarker[3]) {
          if (!bWhiteSpace(c) && c != kStartMarker[1] && c != kStartMarker[2]) vDamage();
          break;
        }
        m_tSection.bHasData = true;
        m_tSection.nDataStart = static_cast<size_t>(llAt + 1);
        if (m_tSection.llSize > m_llFileBytes ||
            llAt + 1 > m_llFileBytes - m_tSection.llSize) {
          vDamage(eCbfFramingSizeDoesNotFit);
          break;
        }
        m_pvecSections->push_back(m_tSection);
        vCostSection();
        if (bDamaged()) break;
        // The data is not text: the caller goes on after it.
        m_eState = kAfterData;
        m_nDashes = 0;
        m_llNext = llAt + 1 + m_tSection.llSize;
        return;
      }
      case kAfterData: {
        if (m_bEncodedEnd) {
          // The end of an encoded section's text, byte by byte.
          const uint8_t c = pc[i++];
          vSkipped(1);
          if (bDamaged()) break;
          if (c == 0) break;
          if (bOldBinaryEnds(c)) {
            vDamage(eCbfFramingOldBinary);
            break;
          }
          vEncodedEndByte(c, llAt);
          break;
        }
        // Padding and whatever else up to the first "----" (NULs dropped).
        if (m_nDashes == 0) {
          const void* pv = std::memchr(pc + i, '-', n - i);
          const size_t nDash = pv ? static_cast<size_t>(static_cast<const uint8_t*>(pv) - pc) : n;
          vSkipped(static_cast<long long>(nDash - i));
          i = nDash;
          if (i == n) break;
        }
        const uint8_t c = pc[i++];
        vSkipped(1);
        if (c == 0 || bDamaged()) break;
        m_nDashes = c == '-' ? m_nDashes + 1 : 0;
        if (m_nDashes == 4) {
          m_eState = kFieldRest;
          m_bLineStart = false;
          m_bSemicolon = false;
        }
        break;
      }
      case kFieldRest: {
        // Up to the ";" that starts a line and is followed by white space.
        const uint8_t c = pc[i++];
        vSkipped(1);
        if (bDamaged()) break;
        if (bOldBinaryEnds(c)) {
          vDamage(eCbfFramingOldBinary);
          break;
        }
        if (m_bSemicolon && bFieldCloses(c)) {
          m_bLineStart = c == '\r' || c == '\n';
          break;
        }
        m_bSemicolon = m_bLineStart && c == ';';
        m_bLineStart = c == '\r' || c == '\n';
        break;
      }
    }
  }
  m_llNext += static_cast<long long>(i);
}

constexpr size_t kFramingPiece = 65536;

}  // namespace

const char* pcCbfFramingText(eCbfFraming e) {
  switch (e) {
    case eCbfFramingGood:
      return "sound binary section framing";
    case eCbfFramingDamaged:
      return "damaged binary section framing";
    case eCbfFramingSizeDoesNotFit:
      return "binary section size does not fit";
    case eCbfFramingLongName:
      return "data name, data block or save frame name longer than 75 characters";
    case eCbfFramingOldBinary:
      return "old-style binary section start (0x04 or 0x1a) in a text field";
    case eCbfFramingBadLoop:
      return "loop_ without a data name after it";
    case eCbfFramingSaveFrameLoop:
      return "loop in a save frame whose first data name has no category";
    case eCbfFramingCostlyCif:
      return "CIF text beyond what CBFlib parses in a second (data names, data blocks, save "
             "frames, loop rows, values, invalid characters, binary sections)";
    case eCbfFramingDeepNesting:
      return "data blocks and save frames nested more than 1000 deep (data blocks after save "
             "frames left open)";
  }
  return "damaged binary section framing";
}

eCbfFraming eCbfCheckFraming(const uint8_t* pcFile, size_t nFile,
                             std::vector<tCbfSection>* pvecSections,
                             std::vector<tCbfTextRange>* pvecCostlyText, long long* pllCifCost) {
  if (pcFile == nullptr) nFile = 0;
  const long long llFileBytes = static_cast<long long>(nFile);
  CframingScan oScan(llFileBytes, pvecSections, pvecCostlyText);
  while (!oScan.bDamaged() && oScan.llNext() < llFileBytes) {
    const size_t nAt = static_cast<size_t>(oScan.llNext());
    oScan.vTake(pcFile + nAt, std::min(kFramingPiece, nFile - nAt));
  }
  const eCbfFraming e = oScan.eEnd();
  if (pllCifCost != nullptr) *pllCifCost = oScan.llCifCost();
  return e;
}

eCbfFraming eCbfCheckFileFraming(int nFd, long long llFileBytes,
                                 std::vector<tCbfSection>* pvecSections,
                                 std::vector<tCbfTextRange>* pvecCostlyText) {
  CframingScan oScan(llFileBytes, pvecSections, pvecCostlyText);
  std::vector<uint8_t> vecPiece(kFramingPiece);
  // The piece read last, [llPieceAt, llPieceAt + nPiece): the scan goes on
  // in it after a section's data that ends within it (a file of many small
  // sections is read once, not a piece for each section).
  long long llPieceAt = -1;
  size_t nPiece = 0;
  while (!oScan.bDamaged() && oScan.llNext() < llFileBytes) {
    const long long llAt = oScan.llNext();
    if (llPieceAt < 0 || llAt < llPieceAt || llAt >= llPieceAt + static_cast<long long>(nPiece)) {
      const size_t nWant = static_cast<size_t>(
          std::min<long long>(static_cast<long long>(kFramingPiece), llFileBytes - llAt));
      const size_t nGot = nCbfReadAt(nFd, llAt, vecPiece.data(), nWant);
      if (nGot != nWant) return eCbfFramingDamaged;  // the file is shorter than it was
      llPieceAt = llAt;
      nPiece = nGot;
    }
    const size_t nFrom = static_cast<size_t>(llAt - llPieceAt);
    oScan.vTake(vecPiece.data() + nFrom, nPiece - nFrom);
  }
  return oScan.eEnd();
}

// ---- the stream CBFlib's parser reads --------------------------------------------

struct CcbfParserStream::tCookie {
  int nFd = -1;
  long long llPos = 0;
  long long llEnd = 0;  // where the stream ends
  std::vector<tCbfTextRange> vecMasked;  // in file order, apart
  bool bClosed = false;
};

namespace {

std::atomic<int> g_nOpenParserStreams{0};

ssize_t nCookieRead(void* pv, char* pcBuffer, size_t nWant) {
  auto* p = static_cast<CcbfParserStream::tCookie*>(pv);
  if (p->llPos >= p->llEnd) return 0;
  nWant = static_cast<size_t>(std::min<long long>(static_cast<long long>(nWant), p->llEnd - p->llPos));
  const size_t nGot = nCbfReadAt(p->nFd, p->llPos, reinterpret_cast<uint8_t*>(pcBuffer), nWant);
  const long long llFrom = p->llPos, llTo = p->llPos + static_cast<long long>(nGot);
  // The first range that ends after llFrom, and each after it that starts
  // before llTo.
  auto it = std::upper_bound(p->vecMasked.begin(), p->vecMasked.end(), llFrom,
                             [](long long ll, const tCbfTextRange& r) { return ll < r.llEnd; });
  for (; it != p->vecMasked.end() && it->llBegin < llTo; ++it) {
    const long long llBegin = std::max(it->llBegin, llFrom), llEnd = std::min(it->llEnd, llTo);
    for (long long ll = llBegin; ll < llEnd; ++ll) {
      char& c = pcBuffer[ll - llFrom];
      if (c == '-') c = '+';
    }
  }
  p->llPos = llTo;
  return static_cast<ssize_t>(nGot);
}

int nCookieSeek(void* pv, off64_t* pllOffset, int nWhence) {
  auto* p = static_cast<CcbfParserStream::tCookie*>(pv);
  long long llBase = 0;
  if (nWhence == SEEK_CUR) {
    llBase = p->llPos;
  } else if (nWhence == SEEK_END) {
    llBase = p->llEnd;
  } else if (nWhence != SEEK_SET) {
    return -1;
  }
  const long long llOffset = static_cast<long long>(*pllOffset);
  if ((llOffset < 0 && llBase < -llOffset) ||
      (llOffset > 0 && llBase > std::numeric_limits<long long>::max() - llOffset))
    return -1;
  p->llPos = llBase + llOffset;
  *pllOffset = static_cast<off64_t>(p->llPos);
  return 0;
}

int nCookieClose(void* pv) {
  static_cast<CcbfParserStream::tCookie*>(pv)->bClosed = true;
  --g_nOpenParserStreams;
  return 0;
}

}  // namespace

CcbfParserStream::CcbfParserStream() = default;
CcbfParserStream::~CcbfParserStream() { vClose(); }

FILE* CcbfParserStream::pOpen(int nFd, const std::vector<tCbfTextRange>& vecMasked, long long llEnd) {
  vClose();
  std::unique_ptr<tCookie> poCookie(new tCookie);
  poCookie->nFd = nFd;
  poCookie->llEnd = llEnd > 0 ? llEnd : 0;
  poCookie->vecMasked = vecMasked;
  cookie_io_functions_t tIo;
  tIo.read = nCookieRead;
  tIo.write = nullptr;
  tIo.seek = nCookieSeek;
  tIo.close = nCookieClose;
  FILE* pFile = fopencookie(poCookie.get(), "rb", tIo);
  if (pFile == nullptr) return nullptr;
  ++g_nOpenParserStreams;
  m_pFile = pFile;
  m_poCookie = std::move(poCookie);
  return pFile;
}

int CcbfParserStream::nOpenStreams() { return g_nOpenParserStreams; }

void CcbfParserStream::vClose() {
  if (m_pFile != nullptr && m_poCookie && !m_poCookie->bClosed) std::fclose(m_pFile);
  m_pFile = nullptr;
  m_poCookie.reset();
}
