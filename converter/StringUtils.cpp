// Trimming and list splitting on standard strings.
#include "StringUtils.h"

#include <cctype>

namespace {

// Edits strings in place: brace stripping and value extraction trim blanks first, then ask the
// brace matcher where the group opened at index 0 ends.
const char* const s_pcBlanks = " \t\n";

}  // namespace

void StripLeadingWhitespace(std::string& s) {
  const std::string::size_type nFirst = s.find_first_not_of(s_pcBlanks);
  if (nFirst == std::string::npos)
    s.clear();
  else
    s.erase(0, nFirst);
}

void StripTrailingWhitespace(std::string& s) {
  const std::string::size_type nLast = s.find_last_not_of(s_pcBlanks);
  if (nLast == std::string::npos)
    s.clear();
  else
    s.erase(nLast + 1);
}

void StripWhitespace(std::string& s) {
  StripTrailingWhitespace(s);
  StripLeadingWhitespace(s);
}

int FindMatchingCurlyBrace(const std::string& s, int nPos) {
  if (nPos < 0) return -1;
  // The character at nPos counts as the open brace without being checked; the search starts after
  // it.
  int nDepth = 1;
  std::string::size_type nAt = static_cast<std::string::size_type>(nPos);
  while (nDepth > 0) {
    nAt = s.find_first_of("{}", nAt + 1);
    if (nAt == std::string::npos) return -1;
    if (s[nAt] == '}')
      --nDepth;
    else
      ++nDepth;
  }
  return static_cast<int>(nAt);
}

void StripCurlyBraces(std::string& s) {
  StripWhitespace(s);
  while (!s.empty() && s[0] == '{' &&
         FindMatchingCurlyBrace(s, 0) == static_cast<int>(s.size()) - 1) {
    // "{{a} {b}}" loses its outer pair, but "{a} {b}" stays: its first brace closes at 2, not at
    // 6.
    s = s.substr(1, s.size() - 2);
    StripWhitespace(s);
  }
}

std::string ExtractFirstValue(std::string& s) {
  StripWhitespace(s);
  std::string sValue;
  if (!s.empty() && s[0] == '{') {
    const int nClose = FindMatchingCurlyBrace(s, 0);
    if (nClose >= 0) {
      sValue = s.substr(1, static_cast<std::string::size_type>(nClose) - 1);
      s.erase(0, static_cast<std::string::size_type>(nClose) + 1);
    }
    // With no matching brace the value is empty and s keeps its trimmed text; "{}" also gives an
    // empty value but is removed.
    return sValue;
  }
  std::string::size_type nAt = 0;
  while (nAt < s.size() && !std::isspace(static_cast<unsigned char>(s[nAt]))) ++nAt;
  if (nAt == s.size()) {
    sValue.swap(s);
    s.clear();
  } else {
    sValue = s.substr(0, nAt);
    // Drops one separator with the value; the next call trims further blanks.
    s.erase(0, nAt + 1);
  }
  return sValue;
}
